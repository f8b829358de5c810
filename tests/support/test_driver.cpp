/*
 * Ties a driver to its own simulated firmware and copies stores into a fixed-size list, throwing
 * once that is full.
 */
#include "support/test_driver.h"

#include <stdexcept>

TestDriver::TestDriver(host::FirmwareOptions options) : fw(options) { d.Platform = fw.Ops(); }

VarStore& TestDriver::AddStore(const VarStore& store) {
  StoreList& list = d.Store.List;
  if (list.Count >= STORE_LIST_CAPACITY) throw std::length_error("TestDriver: StoreList full");
  list.Entries[list.Count] = store;
  return list.Entries[list.Count++];
}
