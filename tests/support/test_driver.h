// TestDriver: a Driver standing on its own simulated firmware, for tests of every subsystem.
//
//   TestDriver td;                       // td.d.Platform is td.fw.Ops()
//   VarStore& main = td.AddStore(builder.Store(VARSTORE_NON_VOLATILE));
//   td.SetNvStore(main);
//   auto before = td.fw.Snapshot();  ...  EXPECT_NO_LEAKS_SINCE(td.fw, before);
//
// The StoreList is filled by hand from store images the test owns (ImageBuilder);
// their images must outlive the driver's use of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/driver.h"
#include "host/platform.h"

class TestDriver {
 public:
  explicit TestDriver(host::FirmwareOptions options = {});
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  host::Firmware fw;
  Driver d;

  // Appends a store to the StoreList and answers its entry.
  VarStore& AddStore(const VarStore& store);
  // Names the main non-volatile and the volatile store among the entries.
  void SetNvStore(VarStore& store) { d.Store.List.NvStore = &store; }
  void SetVolatileStore(VarStore& store) { d.Store.List.VolatileStore = &store; }

  // Make the n-th allocation from now on fail (1 = the next one).
  void FailAllocationAfter(unsigned n) { fw.Mem().FailNthAllocation(n); }
};
