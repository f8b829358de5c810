// TestDriver: a Driver standing on its own platform, for tests of every subsystem.
//
// Until the simulated firmware (host/) is there, the platform is only heap
// memory: SMM pool and pages come from the C++ heap (pages 4 KiB aligned), every
// outstanding block is recorded and given back when the TestDriver goes, and
// the Nth allocation can be made to fail.  All other platform operations are
// absent (null); code under test that needs them needs the host firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "driver/driver.h"

class TestDriver {
 public:
  TestDriver();
  ~TestDriver();
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  Driver d;

  // Appends a store to the StoreList (its image must outlive the driver's use of it)
  // and answers its entry.
  VarStore& AddStore(const VarStore& store);
  // Names the main non-volatile and the volatile store among the entries.
  void SetNvStore(VarStore& store) { d.Store.List.NvStore = &store; }
  void SetVolatileStore(VarStore& store) { d.Store.List.VolatileStore = &store; }

  // Blocks handed out and not given back.
  size_t OutstandingBlocks() const { return blocks_.size(); }
  // Make the allocation `n` calls from now fail (1 = the next one); 0 disarms.
  void FailAllocationAfter(unsigned n) { failCountdown_ = n; }

 private:
  static EFI_STATUS AllocatePool(void* ctx, EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  static EFI_STATUS FreePool(void* ctx, void* buffer);
  static EFI_STATUS AllocatePages(void* ctx, EFI_MEMORY_TYPE type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* address);
  static EFI_STATUS FreePages(void* ctx, EFI_PHYSICAL_ADDRESS address, UINTN pages);
  bool ShouldFail();

  PlatformOps ops_{};
  std::map<void*, size_t> blocks_;
  unsigned failCountdown_ = 0;
};
