// Memory: the simulated SMRAM and the boot-services pool, with accounting.
//
// SMRAM is one arena reserved with mmap at construction; SMM pool blocks and
// SMM pages are carved from it, so that an address tells whether a buffer is
// SMRAM (what a communication-buffer validator must refuse) or not.  The
// boot-services pool is ordinary heap memory, outside the arena.
//
// Every block handed out is recorded with a serial number, its kind and its
// size until it is given back, so a test can take a Snapshot() before an
// operation and ask afterwards which blocks the operation left outstanding
// (OutstandingSince / LeakReport).  Misuse is recorded in the FaultLog and
// answered with an error status: a free of a pointer that is no block, a
// block freed twice or with the wrong service, pages freed with a different
// count.
//
// Failure injection: FailNthAllocation(n) makes the n-th allocation from
// then on answer EFI_OUT_OF_RESOURCES (once); FailAllocationsFrom(n) makes
// that one and every later one fail.  Both may be limited to some kinds.
//
// Under AddressSanitizer the arena is poisoned except for the blocks in use:
// every block is followed by a poisoned red zone (pages by a whole guard
// page), freed blocks are poisoned again, and freed space is reused as late
// as possible (next fit), so overruns and use after free inside SMRAM are
// reported like those of the heap.  New blocks are filled with 0xCC and
// freed ones with 0xDD, so that reliance on zeroed memory shows without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/faults.h"
#include "platform/uefi.h"

namespace host {

enum class MemKind : uint8_t { SmmPool = 0, SmmPages = 1, BootPool = 2 };
inline constexpr size_t kMemKindCount = 3;
const char* MemKindName(MemKind kind);

// A set of kinds, for failure injection and queries.
using MemKindMask = unsigned;
inline constexpr MemKindMask kSmmPool = 1u << 0;
inline constexpr MemKindMask kSmmPages = 1u << 1;
inline constexpr MemKindMask kBootPool = 1u << 2;
inline constexpr MemKindMask kAnyMemory = kSmmPool | kSmmPages | kBootPool;
constexpr MemKindMask MaskOf(MemKind kind) { return 1u << unsigned(kind); }

inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kDefaultSmramSize = size_t(32) << 20;

struct BlockInfo {
  uint64_t Serial;       // allocation number, 1 for the first allocation ever made
  MemKind Kind;
  UINT32 MemoryType;     // EFI_MEMORY_TYPE asked for
  uint8_t* Address;      // what the caller got
  size_t Size;           // bytes asked for; pages * 4096 for pages
};

struct MemorySnapshot {
  uint64_t Serial = 0;  // serial of the last allocation before the snapshot
  size_t Faults = 0;    // FaultLog entries before the snapshot
  size_t Blocks[kMemKindCount] = {};
  size_t Bytes[kMemKindCount] = {};
};

class Memory {
 public:
  // `faults` receives misuse reports; null: the Memory keeps its own log.
  explicit Memory(size_t smramSize = kDefaultSmramSize, FaultLog* faults = nullptr);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Whether SMM page allocations are filled with 0xCC, and freed ones with
  // 0xDD (on by default).  Off, the pages of a large allocation that the
  // driver never touches are never touched at all: the process's memory
  // follows what the driver uses, not what it reserves (the smmvar tool).
  void SetPageFill(bool fill) { pageFill_ = fill; }

  // ---- the services ----
  // SMM pool (from SMRAM, `kind` SmmPool) or boot-services pool (`kind` BootPool).
  // SMM memory takes only EfiRuntimeServicesCode/Data, as PI's SMM core does.
  EFI_STATUS AllocatePool(MemKind kind, UINT32 memoryType, size_t size, void** buffer);
  EFI_STATUS FreePool(MemKind kind, void* buffer);
  EFI_STATUS AllocatePages(UINT32 memoryType, size_t pages, EFI_PHYSICAL_ADDRESS* address);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS address, size_t pages);

  // ---- SMRAM ----
  uint8_t* SmramBase() const { return arena_; }
  size_t SmramSize() const { return arenaSize_; }
  // True when [p, p + n) lies wholly inside SMRAM / shares a byte with it
  // (a range that wraps past the top of the address space counts as overlapping).
  bool InSmram(const void* p, size_t n = 1) const;
  bool OverlapsSmram(const void* p, size_t n) const;

  // ---- accounting ----
  MemorySnapshot Snapshot() const;
  // Blocks allocated after the snapshot and not given back, oldest first.
  std::vector<BlockInfo> OutstandingSince(const MemorySnapshot& snapshot) const;
  // Empty when nothing allocated since the snapshot is outstanding and no
  // fault was recorded since; otherwise a readable list of both.
  std::string LeakReport(const MemorySnapshot& snapshot) const;
  size_t OutstandingBlocks(MemKind kind) const { return blocks_[size_t(kind)]; }
  size_t OutstandingBytes(MemKind kind) const { return bytes_[size_t(kind)]; }
  // The block that holds address p, or null.
  const BlockInfo* FindBlock(const void* p) const;
  // Allocation requests made so far, failed ones included.
  uint64_t Requests() const { return requests_; }
  uint64_t Requests(MemKind kind) const { return kindRequests_[size_t(kind)]; }
  FaultLog& Faults() const { return *faults_; }

  // ---- failure injection ----
  // n counts allocation requests of the given kinds from this call on; 1 is the next one.
  void FailNthAllocation(uint64_t n, MemKindMask kinds = kAnyMemory);
  void FailAllocationsFrom(uint64_t n, MemKindMask kinds = kAnyMemory);
  void StopFailing();
  // Allocations refused by injection since the last FailNth / FailFrom call.
  uint64_t InjectedFailures() const { return injected_; }

 private:
  bool pageFill_ = true;
  struct Carve {
    size_t Offset;  // in the arena
    size_t Length;
  };
  struct Live {
    BlockInfo Info;
    Carve Region;  // what goes back to the free space (SMRAM blocks only)
  };

  bool ShouldFail(MemKind kind);
  bool CarveArena(size_t length, size_t align, Carve* out);
  void ReturnArena(Carve c);
  void Track(MemKind kind, UINT32 type, uint8_t* address, size_t size, Carve region);
  Live* Lookup(const void* p);

  uint8_t* arena_ = nullptr;
  size_t arenaSize_ = 0;
  std::map<size_t, size_t> free_;  // arena offset -> length, coalesced
  size_t cursor_ = 0;              // next-fit position
  std::map<uintptr_t, Live> live_;  // by address

  uint64_t serial_ = 0;
  uint64_t requests_ = 0;
  uint64_t kindRequests_[kMemKindCount] = {};
  size_t blocks_[kMemKindCount] = {};
  size_t bytes_[kMemKindCount] = {};

  bool failArmed_ = false;
  bool failSticky_ = false;
  MemKindMask failKinds_ = 0;
  uint64_t failCountdown_ = 0;
  uint64_t injected_ = 0;

  std::unique_ptr<FaultLog> ownFaults_;
  FaultLog* faults_;
};

}  // namespace host
