// Rigs for the benchmarks: a driver on a host firmware whose main store lies in
// memory or on the NOR flash model, filled with variables the way a firmware
// fills its store, and saved / restored around operations that change it.
//
//   StoreRig rig(Medium::Flash, 64 * 1024);
//   rig.Fill(kFull, 32);             // distinct variables until the store is full
//   rig.EnableIndex();
//   StoreRig::Saved s = rig.Save();  // ... a destructive operation ...  rig.Restore(s);
//
// The main store is entry 0 of the StoreList and its NvStore; an empty 64 KiB
// volatile store follows it, as the running driver has it.  The scratch pool
// holds three buffers of the main store's size, as start-up sizes it.  The
// flash model holds its region in memory: what is timed is the driver and the
// model's NOR rules and counters, not an image file's system calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "state/driver.h"
#include "host/flash.h"
#include "support/test_driver.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

inline constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t kFull = UINT32_MAX;  // Fill: until the store refuses a record
inline constexpr uint64_t kFlashBase = 0xFF000000;
inline constexpr uint64_t kVolatileSize = 0x10000;

enum class Medium { Memory = 0, Flash = 1 };

// The n-th variable of a workload: names as firmware uses them ("Boot002A",
// "Setup0003", "_Oem0011" ...) spread over every bucket of the name index,
// under one of five vendor GUIDs.
struct VarName {
  std::u16string name;
  EFI_GUID guid;
};
VarName NthVariable(uint32_t n);

// `size` bytes of a value that differs with `seed`.
Bytes Value(size_t size, uint32_t seed);

class StoreRig {
 public:
  StoreRig(Medium medium, uint64_t size);
  StoreRig(const StoreRig&) = delete;
  StoreRig& operator=(const StoreRig&) = delete;

  Driver& D() { return td_.d; }
  host::Firmware& Fw() { return td_.fw; }
  VarStore& S() { return *td_.d.Store.List.NvStore; }
  host::Flash* Flash() { return flash_.get(); }  // null for a memory store
  Medium Kind() const { return medium_; }
  uint64_t Size() const { return size_; }

  // Creates `count` variables (NthVariable(first), NthVariable(first + 1) ...)
  // of `dataSize` bytes with WriteNewRecord; stops early when the store is full.
  // Answers how many were written.
  uint32_t Fill(uint32_t count, size_t dataSize, uint32_t first = 0);
  // Updates variables 0 .. live-1 in a seeded order with continuation records
  // until the store is full, then deletes every seventh one: the store a long
  // life of updates leaves behind.  Answers the updates written.
  uint32_t Fragment(uint32_t live, size_t dataSize, uint32_t seed);

  // The name index on (created on first use, rebuilt) or off (lookups walk the stores).
  void EnableIndex();
  void DisableIndex() { td_.d.Store.Index = nullptr; }

  // Opens the store again from its medium: LoadArea for flash, then ScanStore and
  // LocateFreeSpace, as start-up does; the index is rebuilt when it is on.
  void Reopen();

  // Everything a write changes: the image, the flash contents, the store
  // descriptor and the flash device.  Restore rebuilds the index when it is on.
  struct Saved {
    Bytes image;
    Bytes flash;
    VarStore store;
    FlashStoreDevice device;
  };
  Saved Save();
  void Restore(const Saved& saved);

 private:
  Medium medium_;
  uint64_t size_;
  std::vector<uint8_t> region_;  // the flash part's bytes (both areas)
  std::unique_ptr<host::Flash> flash_;
  TestDriver td_;
  std::unique_ptr<uint8_t[]> image_;
  std::unique_ptr<uint8_t[]> volatileImage_;
  std::vector<uint8_t> pool_;
  bool indexCreated_ = false;
};

// Flash counters per iteration, as benchmark counters; call after the loop with
// the totals the flash counted during it.
struct FlashTotals {
  uint64_t programmed = 0;
  uint64_t erased = 0;
  uint64_t writes = 0;
  uint64_t erases = 0;
};
FlashTotals TotalsOf(const host::Flash* flash);
FlashTotals operator-(const FlashTotals& a, const FlashTotals& b);
FlashTotals operator+(const FlashTotals& a, const FlashTotals& b);
// Sets "prog_B", "erase_blk", "writes" and "erases" per iteration (flash only).
void SetFlashCounters(benchmark::State& state, const FlashTotals& during);

// Stops the benchmark with the status in the message when `status` is not
// `expected`: a benchmark of an operation that fails measures nothing.
bool Check(benchmark::State& state, EFI_STATUS status, EFI_STATUS expected, const char* what);

}  // namespace bench
