/*
 * Serves flash reads, erases, programs and write switches from an array of cells, with faults
 * injected on request. A driver's call enters a thunk bound to one slot, goes to the Do method of
 * the Flash in that slot, and passes Enter, which counts it and springs a pending call fault. The
 * work is done on bytes_, changes go out through Persist to the file or the keep hook, and Leave
 * settles the status. Byte and block budgets are checked inside the write and erase loops instead.
 * Once the power is off, Enter refuses calls until PowerOn.
 */
#include "host/flash.h"

#include "host/file_pages.h"

#include "host/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

namespace host {

// ---- slots: a FlashAccess table per flash, reaching it without a context -------------

namespace {

// Null marks a free slot. The thunks dereference their entry without a test, so a table may be
// called only while its Flash lives.
Flash* gSlots[Flash::kMaxFlashes] = {};

// The table's functions carry no context argument, so the slot number is a template parameter and
// each N gets functions of its own. The slot is looked up at call time, which lets the tables
// exist before the flashes do.
template <int N>
struct Thunks {
  static EFI_STATUS EFIAPI Read(UINT64 a, UINT64 l, void* b) { return gSlots[N]->DoRead(a, l, b); }
  static EFI_STATUS EFIAPI Erase(UINT64 a, UINT64 l) { return gSlots[N]->DoErase(a, l); }
  static EFI_STATUS EFIAPI Write(UINT64 a, UINT64 l, const void* b) { return gSlots[N]->DoWrite(a, l, b); }
  static EFI_STATUS EFIAPI Enable() { return gSlots[N]->DoEnable(); }
  static EFI_STATUS EFIAPI Disable() { return gSlots[N]->DoDisable(); }
  static EFI_STATUS EFIAPI Get(FlashAccess** out) {
    if (out == nullptr) return EFI_INVALID_PARAMETER;
    *out = gSlots[N]->AccessTable();
    return EFI_SUCCESS;
  }
};

template <int... N>
constexpr auto MakeTables(std::integer_sequence<int, N...>) {
  struct Tables {
    FlashAccess access[sizeof...(N)];
    FlashAccessProtocol protocol[sizeof...(N)];
  };
  // Entry i of both arrays is built from the thunks of slot i; TakeSlot relies on this when it
  // uses one index for the slot and its tables.
  return Tables{{FlashAccess{Thunks<N>::Read, Thunks<N>::Erase, Thunks<N>::Write, nullptr,
                             Thunks<N>::Enable, Thunks<N>::Disable}...},
                {FlashAccessProtocol{Thunks<N>::Get}...}};
}

auto gTables = MakeTables(std::make_integer_sequence<int, Flash::kMaxFlashes>());

// What a torn call changes, drawn from its seed alone: first the share q of
// the bits concerned, then each bit with probability q.
class TearDraw {
 public:
  // The share must be the first number drawn, which needs rng_ declared before share_: members are
  // initialised in declaration order.
  explicit TearDraw(uint64_t seed) : rng_(seed), share_(Unit()) {}
  // Eight numbers are drawn per byte whatever the byte holds, so the mask at a given position
  // depends on the seed and the position alone.
  uint8_t Mask() {
    uint8_t mask = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (Unit() < share_) mask = uint8_t(mask | 1u << bit);
    return mask;
  }

 private:
  // Uniform in [0, 1), from the generator's bits rather than a distribution
  // class, so that a seed leaves the same bits with every standard library.
  double Unit() { return double(rng_() >> 11) * 0x1.0p-53; }
  std::mt19937_64 rng_;
  double share_;
};

}  // namespace

// ---- life ------------------------------------------------------------------------------

Flash::Flash(std::string path, uint64_t base, uint64_t size)
    : path_(std::move(path)), base_(base), size_(size), own_(size, 0xFF), bytes_(own_.data()) {
  // The last test rejects a region whose end would wrap past 2^64.
  if (size == 0 || base % kBlockSize != 0 || base + size < base)
    throw std::runtime_error("flash: base must be block-aligned and the size nonzero");
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd_ < 0) throw std::runtime_error("flash: cannot open " + path_);
  struct stat st {};
  // A constructor that throws gets no destructor call, so the failing paths from here on close fd_
  // themselves, as TakeSlot does.
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    throw std::runtime_error("flash: cannot stat " + path_);
  }
  if (st.st_size == 0) {
    if (!Persist(0, size_)) {  // a new part comes erased
      ::close(fd_);
      throw std::runtime_error("flash: cannot write " + path_);
    }
  } else if (uint64_t(st.st_size) != size_) {
    ::close(fd_);
    throw std::runtime_error("flash: " + path_ + " does not hold " + std::to_string(size_) + " bytes");
  } else if (::pread(fd_, bytes_, size_, 0) != ssize_t(size_)) {
    ::close(fd_);
    throw std::runtime_error("flash: cannot read " + path_);
  }
  TakeSlot();
}

Flash::Flash(uint8_t* memory, uint64_t base, uint64_t size, KeepHook keep)
    : base_(base), size_(size), memory_(memory), keep_(std::move(keep)), bytes_(memory) {
  if (memory == nullptr || size == 0 || base % kBlockSize != 0 || base + size < base)
    throw std::runtime_error("flash: memory needed, base must be block-aligned and the size nonzero");
  TakeSlot();
}

// Takes the lowest free slot and points this flash at that slot's ready-made tables. Both
// constructors call it last, so that an earlier throw cannot leave a slot pointing at a dead
// object.
void Flash::TakeSlot() {
  for (int i = 0; i < kMaxFlashes; ++i) {
    if (gSlots[i] == nullptr) {
      gSlots[i] = this;
      slot_ = i;
      break;
    }
  }
  if (slot_ < 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("flash: too many flashes in one process");
  }
  access_ = &gTables.access[slot_];
  protocol_ = &gTables.protocol[slot_];
}

Flash::~Flash() {
  if (slot_ >= 0) gSlots[slot_] = nullptr;
  if (fd_ >= 0) ::close(fd_);
}

FlashAccess* Flash::Access() { return access_; }

EFI_HANDLE Flash::InstallInto(Firmware& firmware) {
  return firmware.Smm().InstallNew(FLASH_ACCESS_PROTOCOL_GUID, protocol_);
}
FlashAccessProtocol* Flash::Protocol() { return protocol_; }

bool Flash::Persist(uint64_t offset, uint64_t length) {
  if (mapFd_ >= 0 && length != 0) {  // pages a later mapped read must copy, not map
    // Pages are marked before the lost_ test because the cells have already changed by now,
    // whether or not the change is kept.
    changedAny_ = true;
    // Pages are counted in the file, not in the region: with mapOffset_ 0x800, two bytes at offset
    // 0x7FF lie at 0xFFF and 0x1000 of the file and mark pages 0 and 1.
    const uint64_t first = (mapOffset_ + offset) / kFilePageSize, last = (mapOffset_ + offset + length - 1) / kFilePageSize;
    for (uint64_t pg = first; pg <= last && pg < changedPages_.size(); ++pg) changedPages_[pg] = true;
  }
  // After a lost change nothing later may land behind it: the file keeps the
  // order of the part's operations.
  if (lost_) return false;
  if (length == 0) return true;
  bool kept;
  if (memory_ != nullptr) {
    // The part works in the caller's memory itself: the change is there already.
    kept = !keep_ || keep_(offset, length);
  } else {
    // A short write counts as a refusal, just like an error.
    kept = ::pwrite(fd_, bytes_ + offset, length, off_t(offset)) == ssize_t(length);
  }
  if (!kept) {
    // lost_ stops later changes in this method, while Cut makes later calls fail in Enter; PowerOn
    // lifts both.
    lost_ = true;
    Cut();
  }
  return kept;
}

// ---- direct views ------------------------------------------------------------------------

void Flash::Restore(const std::vector<uint8_t>& contents) {
  if (contents.size() != size_) throw std::runtime_error("flash: restore of the wrong size");
  std::memcpy(bytes_, contents.data(), size_);
  if (!Persist(0, size_)) throw std::runtime_error("flash: cannot write " + (path_.empty() ? "the memory" : path_));
}

uint8_t Flash::Peek(uint64_t address) const {
  if (!InRange(address, 1)) throw std::out_of_range("flash: peek outside the region");
  return bytes_[address - base_];
}

void Flash::PeekRange(uint64_t address, void* out, uint64_t n, bool mayMap) const {
  if (!InRange(address, n)) throw std::out_of_range("flash: peek outside the region");
  CopyOut(address - base_, n, out, mayMap);
}

void Flash::MapReadsFrom(int fd, uint64_t offset, Mappable mappable) {
  if (memory_ == nullptr) return;  // a flash over its own file reads its own cells
  mapFd_ = fd;
  mapOffset_ = offset;
  mappable_ = std::move(mappable);
  // One entry per page from the start of the file, rounded up: offset 0x1800 with size 0x2000 ends
  // at 0x3800 and takes four entries. Marks from an earlier call are dropped.
  changedPages_.assign(size_t((offset + size_ + kFilePageSize - 1) / kFilePageSize), false);
}

void Flash::CopyOut(uint64_t offset, uint64_t n, void* out, bool mayMap) const {
  // Mapping pays off for large reads only: each mapping is a system call.
  constexpr uint64_t kMapAtLeast = 16 * kFilePageSize;
  uint8_t* to = static_cast<uint8_t*>(out);
  const uint64_t P = kFilePageSize;
  const uint64_t fileAt = mapOffset_ + offset;
  // Mappings come in whole pages, so source and destination must lie equally far from a page
  // boundary. The subtraction may wrap without harm, since the page size divides 2^64.
  if (mapFd_ < 0 || !mayMap || n < kMapAtLeast || (fileAt - reinterpret_cast<uintptr_t>(to)) % P != 0) {
    if (n != 0) std::memcpy(to, bytes_ + offset, n);
    return;
  }
  // Up to the first whole page, then page runs, then the rest.
  const uint64_t head = (P - reinterpret_cast<uintptr_t>(to) % P) % P;
  // For a destination ending in 0xF00 the head is 0x100 bytes, for an aligned one 0. It cannot
  // exceed n, which is at least 16 pages here.
  std::memcpy(to, bytes_ + offset, head);
  uint64_t done = head;
  while (n - done >= P) {
    const uint64_t page = (fileAt + done) / P;
    uint64_t run = 0;
    if (!changedPages_[page])
      while (n - done - run >= P && !changedPages_[page + run / P]) run += P;
    // The file's pages may stand in for the cells only while unmarked. If the mapping is refused,
    // the whole run is copied from the cells below.
    if (run != 0 && MapFilePages(to + done, run, mapFd_, fileAt + done) != nullptr) {
      done += run;
      continue;
    }
    const uint64_t copy = run != 0 ? run : P;  // a changed page, or a mapping refused
    std::memcpy(to + done, bytes_ + offset + done, copy);
    done += copy;
  }
  // Less than a page is left; mapping it would replace bytes behind the caller's range.
  std::memcpy(to + done, bytes_ + offset + done, n - done);
}

void Flash::Poke(uint64_t address, const void* in, uint64_t n) {
  if (!InRange(address, n)) throw std::out_of_range("flash: poke outside the region");
  std::memcpy(bytes_ + (address - base_), in, n);
  if (!Persist(address - base_, n)) throw std::runtime_error("flash: cannot write " + (path_.empty() ? "the memory" : path_));
}

// ---- faults ------------------------------------------------------------------------------

void Flash::FailCall(Op op, uint64_t nth, EFI_STATUS status, bool applied) {
  // One call fault is held per kind of call, so a new one replaces the pending one, also when set
  // by CutPowerAtCall or CutPowerInsideWrite. An nth of 0 disarms it.
  callFaults_[int(op)] = CallFault{nth > 0, nth, false, status, applied};
}

void Flash::CutPowerAtCall(Op op, uint64_t nth) {
  callFaults_[int(op)] = CallFault{nth > 0, nth, true, EFI_DEVICE_ERROR, false};
}

void Flash::CutPowerAfterProgrammedBytes(uint64_t n, bool torn) {
  // The byte budget is shared with FailAfterProgrammedBytes: the later call wins, and
  // byteCutPowersOff_ tells the two apart.
  byteCutArmed_ = true;
  byteBudget_ = n;
  tornByte_ = torn;
  byteCutPowersOff_ = true;
}

void Flash::FailAfterProgrammedBytes(uint64_t n, bool torn) {
  byteCutArmed_ = true;
  byteBudget_ = n;
  tornByte_ = torn;
  byteCutPowersOff_ = false;
}

void Flash::CutPowerAfterErasedBlocks(uint64_t n) {
  blockCutArmed_ = true;
  blockBudget_ = n;
  // Drops a tear armed earlier by CutPowerInsideErase, which uses the same block budget.
  blockTear_ = false;
}

void Flash::CutPowerInsideWrite(uint64_t nth, uint64_t seed) {
  CallFault f;
  f.armed = nth > 0;
  f.countdown = nth;
  f.tear = true;
  f.seed = seed;
  callFaults_[int(Op::Write)] = f;
}

void Flash::CutPowerInsideErase(uint64_t n, uint64_t seed) {
  blockCutArmed_ = true;
  // Counts whole blocks erased before the tear, so 0 tears the very next block, whereas nth in
  // CutPowerInsideWrite starts at 1.
  blockBudget_ = n;
  blockTear_ = true;
  blockTearSeed_ = seed;
}

// Does not bring the power back; only PowerOn does.
void Flash::ClearFaults() {
  for (auto& f : callFaults_) f = CallFault();
  byteCutArmed_ = false;
  blockCutArmed_ = false;
  blockTear_ = false;
  tearing_ = false;
}

void Flash::PowerOn() {
  ClearFaults();
  poweredOff_ = false;
  lost_ = false;
  writesEnabled_ = false;
}

// ---- the calls ---------------------------------------------------------------------------

bool Flash::InRange(uint64_t address, uint64_t length) const {
  if (address < base_) return false;
  uint64_t off = address - base_;
  // Comparing with the room left avoids an overflowing sum, and the first test keeps size_ - off
  // from wrapping. With size 0x2000, offset 0x1FFF leaves room for 1 byte, so a length of 2 fails;
  // length 0 at the very end passes.
  return off <= size_ && length <= size_ - off;
}

EFI_STATUS Flash::Enter(Op op) {
  if (poweredOff_) return EFI_DEVICE_ERROR;
  stats_.Calls[int(op)]++;
  CallFault& f = callFaults_[int(op)];
  // The countdown moves before the body checks its arguments, so a call refused for a bad range
  // uses up a count too.
  if (f.armed && --f.countdown == 0) {
    f.armed = false;
    if (f.tear) {
      tearing_ = true;
      tearSeed_ = f.seed;
      return EFI_SUCCESS;
    }
    if (f.cut) {
      Cut();
      return EFI_DEVICE_ERROR;
    }
    if (f.applied) {
      // The body now runs normally and Leave replaces its success with this status; an error of
      // the body's own takes precedence.
      failAfter_ = f.status;
      return EFI_SUCCESS;
    }
    return f.status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Flash::DoRead(uint64_t address, uint64_t length, void* buffer) {
  // The body has many early returns; wrapping it sends them all through Leave, which also clears
  // failAfter_ so that it cannot leak into the next call.
  return Leave(DoReadBody(address, length, buffer));
}

EFI_STATUS Flash::DoReadBody(uint64_t address, uint64_t length, void* buffer) {
  EFI_STATUS s = Enter(Op::Read);
  if (EFI_ERROR(s)) return s;
  if (buffer == nullptr && length != 0) return EFI_INVALID_PARAMETER;
  if (!InRange(address, length)) return EFI_INVALID_PARAMETER;
  // mappable_ is tested first because calling an empty std::function throws.
  CopyOut(address - base_, length, buffer, mappable_ && mappable_(buffer, length));
  stats_.BytesRead += length;
  return EFI_SUCCESS;
}

EFI_STATUS Flash::DoErase(uint64_t address, uint64_t length) { return Leave(DoEraseBody(address, length)); }

EFI_STATUS Flash::DoEraseBody(uint64_t address, uint64_t length) {
  EFI_STATUS s = Enter(Op::Erase);
  if (EFI_ERROR(s)) return s;
  if (!writesEnabled_) return EFI_WRITE_PROTECTED;
  if (!InRange(address, length)) return EFI_INVALID_PARAMETER;
  if (length == 0) return EFI_SUCCESS;
  // Rounds down to a block start: with 4 KiB blocks, two bytes at 0x1FFF erase the blocks at
  // 0x1000 and 0x2000.
  uint64_t first = (address / kBlockSize) * kBlockSize;
  uint64_t end = address + length;  // exclusive
  for (uint64_t b = first; b < end; b += kBlockSize) {
    // A block that the range touches lies inside the region: the base is
    // block-aligned, but the region's end need not be.
    uint64_t lo = b - base_;
    uint64_t n = std::min<uint64_t>(kBlockSize, size_ - lo);
    if (blockCutArmed_) {
      // The budget is tested before the block is touched: with 2 left, an erase of three blocks
      // completes two and stops at the third.
      if (blockBudget_ == 0) {
        if (blockTear_) {
          // The power goes part way through this block: some cleared bits are raised.
          TearDraw draw(blockTearSeed_);
          for (uint64_t i = 0; i < n; ++i) bytes_[lo + i] = uint8_t(bytes_[lo + i] | draw.Mask());
          Persist(lo, n);
        }
        blockCutArmed_ = false;
        Cut();
        return EFI_DEVICE_ERROR;
      }
      --blockBudget_;
    }
    std::memset(bytes_ + lo, 0xFF, n);
    Persist(lo, n);
    stats_.BlocksErased++;
  }
  // A budget used up with the call cuts between calls; a tear waits for the next block.
  if (blockCutArmed_ && blockBudget_ == 0 && !blockTear_) Cut();
  return EFI_SUCCESS;
}

EFI_STATUS Flash::DoWrite(uint64_t address, uint64_t length, const void* buffer) {
  return Leave(DoWriteBody(address, length, buffer));
}

EFI_STATUS Flash::DoWriteBody(uint64_t address, uint64_t length, const void* buffer) {
  EFI_STATUS s = Enter(Op::Write);
  const bool tear = std::exchange(tearing_, false);  // a refused call tears nothing
  if (EFI_ERROR(s)) return s;
  if (!writesEnabled_) return EFI_WRITE_PROTECTED;
  if (buffer == nullptr && length != 0) return EFI_INVALID_PARAMETER;
  if (!InRange(address, length)) return EFI_INVALID_PARAMETER;
  const uint8_t* src = static_cast<const uint8_t*>(buffer);
  uint64_t off = address - base_;
  if (tear) {
    // A random subset of the bits to clear, anywhere in the range, is cleared.
    TearDraw draw(tearSeed_);
    for (uint64_t i = 0; i < length; ++i) {
      uint8_t& cell = bytes_[off + i];
      if (src[i] & ~cell) stats_.RefusedBitSets++;
      // Cell 0xF0 with source 0x3C is to lose 0xC0; a mask of 0x55 lets only 0x40 go, which leaves
      // 0xB0.
      cell = uint8_t(cell & ~(cell & ~src[i] & draw.Mask()));
    }
    stats_.BytesProgrammed += length;
    Persist(off, length);
    Cut();
    return EFI_DEVICE_ERROR;
  }
  uint64_t done = 0;
  bool cut = false;
  for (; done < length; ++done) {
    uint8_t& cell = bytes_[off + done];
    uint8_t want = src[done];
    if (byteCutArmed_) {
      // With 3 bytes left, a Write of five programs bytes 0 to 2 and stops at byte 3. Bytes that
      // already hold the wanted value use up budget too.
      if (byteBudget_ == 0) {
        if (tornByte_) {
          // The cut lands inside this byte: only the lowest of the bits it was
          // to lose is cleared, and only when it was to lose more than one.
          uint8_t lose = cell & uint8_t(~want);
          // The test is nonzero only when two or more bits are set, and lose & -lose picks the
          // lowest. Cell 0xFF with want 0xF9 is to lose 0x06, loses 0x02 and becomes 0xFD.
          // Clearing a sole bit would complete the byte.
          if (lose & (lose - 1)) cell = uint8_t(cell & ~(lose & -lose));
        }
        cut = true;
        break;
      }
      --byteBudget_;
    }
    if (want & ~cell) stats_.RefusedBitSets++;
    cell &= want;
    stats_.BytesProgrammed++;
  }
  // The torn byte was not counted in done but may have changed, so the range is extended by one to
  // include it.
  Persist(off, cut && tornByte_ ? std::min(done + 1, length) : done);
  if (cut) {
    byteCutArmed_ = false;
    if (byteCutPowersOff_) Cut();
    return EFI_DEVICE_ERROR;
  }
  // A budget spent exactly at the end lets this Write succeed and cuts the power behind it.
  // Without a power cut it stays armed at 0, and the next byte to be programmed fails.
  if (byteCutArmed_ && byteBudget_ == 0 && byteCutPowersOff_) Cut();
  return EFI_SUCCESS;
}

EFI_STATUS Flash::DoEnable() {
  EFI_STATUS s = Enter(Op::EnableWrites);
  if (EFI_ERROR(s)) return s;
  // Under a fault set with applied, writes become enabled although the call reports failure.
  writesEnabled_ = true;
  return Leave(EFI_SUCCESS);
}

EFI_STATUS Flash::DoDisable() {
  EFI_STATUS s = Enter(Op::DisableWrites);
  // A failure injected here leaves writes enabled if they were.
  if (EFI_ERROR(s)) return s;
  writesEnabled_ = false;
  return Leave(EFI_SUCCESS);
}

}  // namespace host
