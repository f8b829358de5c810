// Driver-wide state of the writer subsystem: the ScratchPool in-use bits and the flash device.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"
#include "writer/flash_device.h"

struct WriterState {
  // ScratchPool in-use bits: bit i for buffer i (the pool itself is in the StoreList).
  UINT8 ScratchInUse = 0;
  // The main store's flash device, when the main store is backed by flash.
  FlashStoreDevice FlashDevice = {};
};
