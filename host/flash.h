// host::Flash: a NOR flash region held in an image file, behind the FlashAccess table.
//
// Fault model (what the part does, and what a test can make it do):
//   - Erase sets to 0xFF every 4 KiB block that the range touches (blocks are
//     counted from flash address 0; the base is block-aligned).
//   - Write only clears bits: programming a 1 over a 0 leaves the 0.  Such
//     bytes are counted (RefusedBitSets) so a test can show the driver never
//     relies on setting a bit.
//   - Erase and Write need EnableWrites first; while writes are disabled they
//     answer EFI_WRITE_PROTECTED and change nothing.
//   - An address range outside the region answers EFI_INVALID_PARAMETER.
//   - Every Write and Erase reaches the file as it happens (pwrite per call), so
//     a process that dies leaves the file as the flash would be.  A flash over
//     caller-owned memory instead of a file works in that memory itself (no
//     copy of it is kept), so the caller sees the bytes the part holds at any
//     moment, and hands each changed range to the caller's Keep hook, if any.
//   - When the file (or the Keep hook) does not take a change, the call fails
//     with EFI_DEVICE_ERROR and the part stops as at a power cut there: what
//     lies behind it (file or memory) holds every change up to that one.
//   - FailCall(op, n): the n-th next call of that kind fails with no effect; with
//     `applied` it takes effect and then reports the failure (a program whose
//     verification failed although the bytes landed).
//   - FailAfterProgrammedBytes(n): the Write that reaches n more programmed bytes
//     programs only those and fails; the part stays powered.
//   - Power cuts: at the n-th next call of a kind (that call does nothing), after
//     n more programmed bytes (the rest of that Write is not programmed; with
//     `torn` the byte at the cut loses only the lowest of the bits it should
//     have lost, when it was to lose more than one), or after n more erased
//     blocks.  After a cut every call fails with EFI_DEVICE_ERROR until PowerOn().
//   - Torn calls at random, for a part that programs or erases all its cells at
//     once and stops anywhere:
//       CutPowerInsideWrite(n, seed): the n-th next Write leaves a random subset
//       of the bits it was to clear cleared, over its whole range (every other
//       bit as it was), then the power goes;
//       CutPowerInsideErase(n, seed): the erase erases n more blocks, then the
//       power goes inside the next one, which is left with a random set of its
//       cleared bits raised (the blocks behind it as they were).
//     The draw comes from `seed` alone: the same seed over the same contents
//     leaves the same bits.  Per call a share q in [0, 1] is drawn first, then
//     each bit concerned changes with probability q, so that tears that have
//     barely begun and tears that have nearly finished come up as often as
//     half-way ones.
//   - Counters of bytes read, bytes programmed, blocks erased and calls by kind
//     (calls made while the power is off are not counted: the part never saw them).
//
// Several flashes can live in one process: each takes one of kMaxFlashes slots
// whose FlashAccess table reaches it without a context argument.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "writer/flash_access.h"

namespace host {

class Firmware;

class Flash {
 public:
  static constexpr uint64_t kBlockSize = FLASH_BLOCK_SIZE;
  static constexpr int kMaxFlashes = 32;

  enum class Op { Read = 0, Erase, Write, EnableWrites, DisableWrites };
  static constexpr int kOpCount = 5;

  struct Counters {
    uint64_t BytesRead = 0;
    uint64_t BytesProgrammed = 0;
    uint64_t BlocksErased = 0;
    uint64_t RefusedBitSets = 0;  // bytes where a Write asked for a 1 over a 0
    uint64_t Calls[kOpCount] = {};
    uint64_t CallsOf(Op op) const { return Calls[int(op)]; }
  };

  // Opens the image file at `path`, creating it erased (all 0xFF) when it is
  // missing or empty; an existing file must be `size` bytes.  The region is
  // mapped at flash address `base` (block-aligned).  Throws std::runtime_error.
  Flash(std::string path, uint64_t base, uint64_t size);
  // Called after a program or erase reached the caller's memory, with the
  // range it changed there (offset into the region, length), in the order the
  // part executed them; false when the change could not be kept.
  using KeepHook = std::function<bool(uint64_t offset, uint64_t length)>;
  // The region is held in `size` bytes of the caller's memory at `memory`
  // (which must outlive the flash): its contents are the part's at power-on,
  // and every program and erase reaches it, then `keep`, as it happens.
  Flash(uint8_t* memory, uint64_t base, uint64_t size, KeepHook keep = {});
  ~Flash();
  Flash(const Flash&) = delete;
  Flash& operator=(const Flash&) = delete;

  // The table the driver calls, and the protocol interface that yields it.
  FlashAccess* Access();
  FlashAccessProtocol* Protocol();
  // Installs the protocol (FLASH_ACCESS_PROTOCOL_GUID) on a new handle of the
  // firmware's SMM protocol database, where the driver locates it.
  EFI_HANDLE InstallInto(Firmware& firmware);

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }  // empty over memory

  // The caller's memory is a private mapping of the open file `fd`, the
  // region's first byte at file offset `offset`.  A Read into memory that
  // `mappable` accepts (and a PeekRange told so) then maps the file's pages
  // there for every whole page no program or erase has changed, instead of
  // copying them: the reader's pages are read from the file when first used.
  using Mappable = std::function<bool(const void* p, uint64_t length)>;
  void MapReadsFrom(int fd, uint64_t offset, Mappable mappable);
  // Whether a program or erase changed the memory since MapReadsFrom.
  bool ChangedMappedPages() const { return changedAny_; }

  // Direct views for tests: no counters, no faults, no NOR rules.
  std::vector<uint8_t> Snapshot() const { return std::vector<uint8_t>(bytes_, bytes_ + size_); }
  void Restore(const std::vector<uint8_t>& contents);  // also reaches the file
  uint8_t Peek(uint64_t address) const;
  // mayMap: `out` is memory of the caller's own mapping that may be replaced
  // by the file's pages (see MapReadsFrom).
  void PeekRange(uint64_t address, void* out, uint64_t n, bool mayMap = false) const;
  void Poke(uint64_t address, const void* in, uint64_t n);  // as an outside producer would place bytes

  // Fault injection.  Counts start at 1 with the next call.
  void FailCall(Op op, uint64_t nth, EFI_STATUS status = EFI_DEVICE_ERROR, bool applied = false);
  void CutPowerAtCall(Op op, uint64_t nth);
  void CutPowerAfterProgrammedBytes(uint64_t n, bool torn = false);
  void FailAfterProgrammedBytes(uint64_t n, bool torn = false);
  void CutPowerAfterErasedBlocks(uint64_t n);
  void CutPowerInsideWrite(uint64_t nth, uint64_t seed);
  void CutPowerInsideErase(uint64_t n, uint64_t seed);
  void ClearFaults();
  bool PoweredOff() const { return poweredOff_; }
  // Power comes back: pending faults are dropped and writes are disabled again.
  void PowerOn();

  bool WritesEnabled() const { return writesEnabled_; }
  const Counters& Stats() const { return stats_; }
  void ResetCounters() { stats_ = Counters(); }

  // The calls behind the FlashAccess table (public for the slot thunks).
  EFI_STATUS DoRead(uint64_t address, uint64_t length, void* buffer);
  EFI_STATUS DoErase(uint64_t address, uint64_t length);
  EFI_STATUS DoWrite(uint64_t address, uint64_t length, const void* buffer);
  EFI_STATUS DoEnable();
  EFI_STATUS DoDisable();
  FlashAccess* AccessTable() const { return access_; }

 private:
  EFI_STATUS DoReadBody(uint64_t address, uint64_t length, void* buffer);
  EFI_STATUS DoEraseBody(uint64_t address, uint64_t length);
  EFI_STATUS DoWriteBody(uint64_t address, uint64_t length, const void* buffer);

 private:
  // Common start of every call: counts it and applies a pending failure or cut.
  // Answers EFI_SUCCESS when the call may go on.
  EFI_STATUS Enter(Op op);
  bool InRange(uint64_t address, uint64_t length) const;
  void TakeSlot();
  // False (and the part cut off) when the file or the Keep hook refused the bytes.
  bool Persist(uint64_t offset, uint64_t length);
  void Cut() { poweredOff_ = true; }
  // n bytes of the region from `offset` to `out`: mapped where MapReadsFrom allows, else copied.
  void CopyOut(uint64_t offset, uint64_t n, void* out, bool mayMap) const;

  std::string path_;
  uint64_t base_;
  uint64_t size_;
  int fd_ = -1;
  uint8_t* memory_ = nullptr;  // the caller's memory standing in for the file
  KeepHook keep_;
  bool lost_ = false;  // a change did not reach the file: nothing more does until PowerOn
  int slot_ = -1;
  std::vector<uint8_t> own_;   // the part's cells over a file
  uint8_t* bytes_ = nullptr;  // the cells: own_, or the caller's memory
  FlashAccess* access_ = nullptr;
  FlashAccessProtocol* protocol_ = nullptr;
  bool writesEnabled_ = false;
  bool poweredOff_ = false;
  Counters stats_;
  int mapFd_ = -1;  // MapReadsFrom
  uint64_t mapOffset_ = 0;
  Mappable mappable_;
  std::vector<bool> changedPages_;  // by page of the file: a change reached it since the mapping
  bool changedAny_ = false;

  struct CallFault {
    bool armed = false;
    uint64_t countdown = 0;  // calls still to pass before the fault
    bool cut = false;        // power cut rather than a failure
    EFI_STATUS status = EFI_DEVICE_ERROR;
    bool applied = false;    // the call takes effect, then fails
    bool tear = false;       // the call does a random part of its work, then the power goes
    uint64_t seed = 0;       // of the tear
  };
  EFI_STATUS failAfter_ = EFI_SUCCESS;  // the answer of a call that takes effect and then fails
  EFI_STATUS Leave(EFI_STATUS s) {
    EFI_STATUS late = failAfter_;
    failAfter_ = EFI_SUCCESS;
    if (lost_ && !EFI_ERROR(s)) return EFI_DEVICE_ERROR;
    return EFI_ERROR(s) ? s : (EFI_ERROR(late) ? late : s);
  }
  CallFault callFaults_[kOpCount];
  bool byteCutArmed_ = false;
  uint64_t byteBudget_ = 0;
  bool tornByte_ = false;
  bool byteCutPowersOff_ = true;
  bool blockCutArmed_ = false;
  uint64_t blockBudget_ = 0;
  bool blockTear_ = false;  // the block at the cut keeps a random set of bits raised
  uint64_t blockTearSeed_ = 0;
  bool tearing_ = false;    // the Write in progress is torn (set by Enter)
  uint64_t tearSeed_ = 0;
};

}  // namespace host
