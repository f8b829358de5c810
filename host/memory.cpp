#include "host/memory.h"

#include "host/file_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif

#if defined(HOST_ASAN)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) __asan_poison_memory_region((p), (n))
#define UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
// Does nothing but still uses both arguments, so callers get no warnings about unused values.
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace host {
namespace {

constexpr size_t kPoolAlign = 16;
// Carved behind each SMM pool block and left poisoned, so a short overrun lands here and not in
// the next block.
constexpr size_t kPoolRedZone = 32;
// Fresh and freed memory get different patterns, so a read of uninitialised or released bytes
// shows which of the two it was.
constexpr uint8_t kFreshFill = 0xCC;
constexpr uint8_t kFreedFill = 0xDD;

// SMM memory is runtime code or data, as in PI's SMM core.
constexpr bool SmmMemoryType(UINT32 type) { return type == 5 || type == EfiRuntimeServicesData; }

// Works for any nonzero `a`, not just powers of two: AlignUp(33, 16) = 48 / 16 * 16 = 48.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

std::string Hex(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

std::string Describe(const BlockInfo& b) {
  return std::string(MemKindName(b.Kind)) + " block #" + std::to_string(b.Serial) + " of " +
         std::to_string(b.Size) + " bytes at " + Hex(b.Address);
}

}  // namespace

const char* MemKindName(MemKind kind) {
  switch (kind) {
    case MemKind::SmmPool: return "SMM pool";
    case MemKind::SmmPages: return "SMM pages";
    case MemKind::BootPool: return "boot-services pool";
  }
  return "?";
}

Memory::Memory(size_t smramSize, FaultLog* faults) : faults_(faults) {
  // A caller without a log gets a private one, so the other methods use faults_ without a null
  // check.
  if (!faults_) {
    ownFaults_ = std::make_unique<FaultLog>();
    faults_ = ownFaults_.get();
  }
  // At least two pages: the guard page and one that can be handed out.
  arenaSize_ = AlignUp(smramSize < 2 * kPageSize ? 2 * kPageSize : smramSize, kPageSize);
  void* p = mmap(nullptr, arenaSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "host: cannot reserve %zu bytes of simulated SMRAM\n", arenaSize_);
    std::abort();
  }
  arena_ = static_cast<uint8_t*>(p);
  POISON(arena_, arenaSize_);
  // The first page is never handed out: it guards the first block from below.
  free_[kPageSize] = arenaSize_ - kPageSize;
  cursor_ = kPageSize;
}

Memory::~Memory() {
  for (auto& [addr, live] : live_) {
    if (live.Info.Kind == MemKind::BootPool) std::free(live.Info.Address);
  }
  // The shadow of a mapping outlives it: clear it, or whatever is mapped here
  // next would look poisoned.
  UNPOISON(arena_, arenaSize_);
  ForgetFilePages(arena_, arenaSize_);  // a flash read may have mapped a file's pages here
  munmap(arena_, arenaSize_);
}

bool Memory::InSmram(const void* p, size_t n) const {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto base = reinterpret_cast<uintptr_t>(arena_);
  if (a < base || a - base >= arenaSize_) return false;
  // Compares with the room left behind `p` instead of adding n to an address, so a huge n cannot
  // wrap around and pass.
  return n <= arenaSize_ - (a - base);
}

bool Memory::OverlapsSmram(const void* p, size_t n) const {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto base = reinterpret_cast<uintptr_t>(arena_);
  if (n == 0) return false;
  // A range that wraps past the top of the address space is no buffer; count
  // it as overlapping, so a check built on this refuses it.
  if (a + n < a) return true;
  uintptr_t end = a + n;
  // Both ranges are half open: a buffer that ends exactly where the arena begins does not overlap
  // it.
  return a < base + arenaSize_ && end > base;
}

// ---- injection ----------------------------------------------------------------------

void Memory::FailNthAllocation(uint64_t n, MemKindMask kinds) {
  // n counts matching requests from this call on, 1 being the next one; 0 disarms the injection.
  failArmed_ = n > 0;
  failSticky_ = false;
  failKinds_ = kinds;
  failCountdown_ = n;
  injected_ = 0;
}

void Memory::FailAllocationsFrom(uint64_t n, MemKindMask kinds) {
  FailNthAllocation(n, kinds);
  // Set after the call, which clears it.
  failSticky_ = true;
}

void Memory::StopFailing() { failArmed_ = false; }

bool Memory::ShouldFail(MemKind kind) {
  // Requests are counted even when no failure is armed or the kind is not selected.
  requests_ += 1;
  kindRequests_[size_t(kind)] += 1;
  if (!failArmed_ || !(failKinds_ & MaskOf(kind))) return false;
  // With n = 3 the countdown goes 3, 2, 1 and the third matching request fails. It then rests at
  // 1, so in sticky mode every later match fails as well.
  if (failCountdown_ > 1) {
    failCountdown_ -= 1;
    return false;
  }
  injected_ += 1;
  if (!failSticky_) failArmed_ = false;
  return true;
}

// ---- the SMRAM arena ----------------------------------------------------------------

bool Memory::CarveArena(size_t length, size_t align, Carve* out) {
  // Next fit: start at the first free range at or after the cursor, then wrap.
  auto tryRange = [&](std::map<size_t, size_t>::iterator it) {
    size_t o = it->first, l = it->second;
    size_t a = AlignUp(o, align);
    // The first test catches an AlignUp that wrapped, the others that the range is too short. Take
    // a range at 0x1010 of 0x3000 bytes and a request for 0x2000 aligned to 0x1000: a = 0x2000,
    // 0xFF0 bytes stay free in front and 0x10 behind.
    if (a < o || a - o > l || length > l - (a - o)) return false;
    // Invalidates `it`: `o` and `l` were copied out for that reason, and the loops below must
    // return at once on success.
    free_.erase(it);
    if (a > o) free_[o] = a - o;
    if (a + length < o + l) free_[a + length] = o + l - (a + length);
    *out = {a, length};
    // Moving on past the carved range puts off the reuse of freed memory, so stale pointers meet
    // poisoned bytes for longer.
    cursor_ = a + length;
    return true;
  };
  for (auto it = free_.lower_bound(cursor_); it != free_.end(); ++it)
    if (tryRange(it)) return true;
  // Also reaches a range that starts before the cursor and extends past it, which lower_bound
  // skipped.
  for (auto it = free_.begin(); it != free_.end() && it->first < cursor_; ++it)
    if (tryRange(it)) return true;
  return false;
}

void Memory::ReturnArena(Carve c) {
  auto [it, inserted] = free_.emplace(c.Offset, c.Length);
  (void)inserted;
  auto next = std::next(it);
  // Keeps free ranges from touching, or large requests would fail on split space. With 0x1000 to
  // 0x2000 and 0x3000 to 0x4000 free, returning 0x2000 to 0x3000 first joins the upper range, then
  // the lower one. The backward merge comes last because it erases `it`.
  if (next != free_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      free_.erase(it);
    }
  }
}

// `size` is what was asked for and what the totals count; `region` is the whole carve with padding
// and red zone or guard page, needed to give it back. Boot pool blocks pass an empty region.
void Memory::Track(MemKind kind, UINT32 type, uint8_t* address, size_t size, Carve region) {
  serial_ += 1;
  live_[reinterpret_cast<uintptr_t>(address)] = Live{{serial_, kind, type, address, size}, region};
  blocks_[size_t(kind)] += 1;
  bytes_[size_t(kind)] += size;
}

Memory::Live* Memory::Lookup(const void* p) {
  auto it = live_.find(reinterpret_cast<uintptr_t>(p));
  return it == live_.end() ? nullptr : &it->second;
}

const BlockInfo* Memory::FindBlock(const void* p) const {
  auto a = reinterpret_cast<uintptr_t>(p);
  // Finds the first block above `p`; the one before it is the only candidate to contain `p`. A
  // zero-sized block counts as one byte, so its own address still finds it.
  auto it = live_.upper_bound(a);
  if (it == live_.begin()) return nullptr;
  --it;
  const BlockInfo& b = it->second.Info;
  size_t span = b.Size ? b.Size : 1;
  return a - it->first < span ? &b : nullptr;
}

// ---- the services -------------------------------------------------------------------

EFI_STATUS Memory::AllocatePool(MemKind kind, UINT32 memoryType, size_t size, void** buffer) {
  if (buffer == nullptr || kind == MemKind::SmmPages) return EFI_INVALID_PARAMETER;
  if (kind == MemKind::SmmPool && !SmmMemoryType(memoryType)) return EFI_INVALID_PARAMETER;
  // Comes after the parameter checks, so a malformed request is not counted and does not use up an
  // armed failure.
  if (ShouldFail(kind)) return EFI_OUT_OF_RESOURCES;
  if (kind == MemKind::BootPool) {
    // malloc(0) may answer null, which would look like exhausted memory.
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(p, kFreshFill, size);
    Track(kind, memoryType, static_cast<uint8_t*>(p), size, {0, 0});
    *buffer = p;
    return EFI_SUCCESS;
  }
  // Bounds the size before rounding and red zone are added, so the sum below cannot wrap.
  if (size > arenaSize_) return EFI_OUT_OF_RESOURCES;
  Carve c;
  if (!CarveArena(AlignUp(size ? size : 1, kPoolAlign) + kPoolRedZone, kPoolAlign, &c))
    return EFI_OUT_OF_RESOURCES;
  uint8_t* p = arena_ + c.Offset;
  // Opens exactly the requested bytes, and before the fill, which would itself be reported
  // otherwise. A 10-byte request carves 16 + 32 = 48 bytes, and the last 38 stay poisoned.
  UNPOISON(p, size);
  std::memset(p, kFreshFill, size);
  Track(kind, memoryType, p, size, c);
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(MemKind kind, void* buffer) {
  const char* service = kind == MemKind::BootPool ? "FreePool" : "SmmFreePool";
  if (buffer == nullptr) {
    faults_->Record(std::string(service) + " of a null pointer");
    return EFI_INVALID_PARAMETER;
  }
  Live* live = Lookup(buffer);
  if (live == nullptr) {
    const BlockInfo* inside = FindBlock(buffer);
    faults_->Record(std::string(service) + " of " + Hex(buffer) + ", " +
                    (inside ? "inside " + Describe(*inside) : "which is no allocated block (freed twice?)"));
    return EFI_INVALID_PARAMETER;
  }
  // A block released through the wrong service stays allocated and still counts as outstanding.
  if (live->Info.Kind != kind) {
    faults_->Record(std::string(service) + " of " + Describe(live->Info));
    return EFI_INVALID_PARAMETER;
  }
  // Copied out because the erase below destroys what `live` points to.
  BlockInfo b = live->Info;
  Carve c = live->Region;
  live_.erase(reinterpret_cast<uintptr_t>(buffer));
  blocks_[size_t(kind)] -= 1;
  bytes_[size_t(kind)] -= b.Size;
  std::memset(b.Address, kFreedFill, b.Size);
  if (kind == MemKind::BootPool) {
    std::free(b.Address);
  } else {
    POISON(b.Address, b.Size);
    ReturnArena(c);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(UINT32 memoryType, size_t pages, EFI_PHYSICAL_ADDRESS* address) {
  if (address == nullptr || pages == 0 || !SmmMemoryType(memoryType)) return EFI_INVALID_PARAMETER;
  if (ShouldFail(MemKind::SmmPages)) return EFI_OUT_OF_RESOURCES;
  if (pages >= arenaSize_ / kPageSize) return EFI_OUT_OF_RESOURCES;
  size_t bytes = pages * kPageSize;
  Carve c;
  // One poisoned guard page follows every page allocation.
  if (!CarveArena(bytes + kPageSize, kPageSize, &c)) return EFI_OUT_OF_RESOURCES;
  uint8_t* p = arena_ + c.Offset;
  UNPOISON(p, bytes);
  if (pageFill_) std::memset(p, kFreshFill, bytes);
  Track(MemKind::SmmPages, memoryType, p, bytes, c);
  *address = reinterpret_cast<uintptr_t>(p);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS address, size_t pages) {
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  Live* live = Lookup(p);
  if (live == nullptr || live->Info.Kind != MemKind::SmmPages) {
    const BlockInfo* inside = FindBlock(p);
    faults_->Record("SmmFreePages of " + Hex(p) + ", " +
                    (inside ? (inside->Address == p ? "which is an " : "inside ") + Describe(*inside)
                            : "which is no page allocation (freed twice?)"));
    return EFI_NOT_FOUND;
  }
  if (pages * kPageSize != live->Info.Size) {
    faults_->Record("SmmFreePages of " + std::to_string(pages) + " pages for " + Describe(live->Info));
    return EFI_INVALID_PARAMETER;
  }
  BlockInfo b = live->Info;
  Carve c = live->Region;
  live_.erase(reinterpret_cast<uintptr_t>(p));
  blocks_[size_t(MemKind::SmmPages)] -= 1;
  bytes_[size_t(MemKind::SmmPages)] -= b.Size;
  if (pageFill_) std::memset(b.Address, kFreedFill, b.Size);
  POISON(b.Address, b.Size);
  ReturnArena(c);
  return EFI_SUCCESS;
}

// ---- accounting ---------------------------------------------------------------------

MemorySnapshot Memory::Snapshot() const {
  MemorySnapshot s;
  s.Serial = serial_;
  s.Faults = faults_->Count();
  for (size_t k = 0; k < kMemKindCount; ++k) {
    s.Blocks[k] = blocks_[k];
    s.Bytes[k] = bytes_[k];
  }
  return s;
}

std::vector<BlockInfo> Memory::OutstandingSince(const MemorySnapshot& snapshot) const {
  std::vector<BlockInfo> out;
  for (const auto& [addr, live] : live_)
    if (live.Info.Serial > snapshot.Serial) out.push_back(live.Info);
  // live_ is ordered by address; sorting by serial gives the order of allocation.
  std::sort(out.begin(), out.end(), [](const BlockInfo& a, const BlockInfo& b) { return a.Serial < b.Serial; });
  return out;
}

std::string Memory::LeakReport(const MemorySnapshot& snapshot) const {
  std::string r;
  for (const BlockInfo& b : OutstandingSince(snapshot)) r += "  leaked: " + Describe(b) + "\n";
  const auto& f = faults_->Entries();
  // The snapshot's fault count is the index of the first fault logged after it. With no leaks and
  // no new faults the report is empty.
  for (size_t i = snapshot.Faults; i < f.size(); ++i) r += "  fault: " + f[i] + "\n";
  return r;
}

}  // namespace host
