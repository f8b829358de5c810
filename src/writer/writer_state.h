// Driver-wide state of the writer subsystem: the ScratchPool in-use bits and the flash device.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"
#include "store/varstore.h"
#include "writer/flash_device.h"

struct WriterState {
  // ScratchPool in-use bits: bit i for buffer i (the pool itself is in the StoreList).
  UINT8 ScratchInUse = 0;
  // The main store's flash device, when the main store is backed by flash.
  FlashStoreDevice FlashDevice = {};
  // The source and target stores of a copy, published to the carry-over
  // accessors only while one carry-over hook chain runs; null otherwise.
  VarStore* CarrySource = nullptr;
  VarStore* CarryTarget = nullptr;
  // A store whose rewrite on its single area kept failing: its image in
  // memory holds the variables, the area does not (writer/compaction.h).
  VarStore* UnwrittenStore = nullptr;

  // ---- store initialisation and replacement (writer/init_stores, writer/replacement) ----
  // The flash window: base and length of the memory-space descriptor that holds
  // the main area (and the backup area); both 0 when none is known.  New areas
  // offered to SwitchFlashAreas must lie inside it.
  UINT64 FlashWindowBase = 0;
  UINT64 FlashWindowLength = 0;
  // Bytes the main store's image pages were taken for.  A store that
  // SwitchFlashAreas shrank keeps its larger pages; they are given back whole.
  UINT64 MainImageBytes = 0;
};
