// Driver-wide state of the writer subsystem: the ScratchPool in-use bits and the flash device.
// One instance lives inside Driver (state/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"
#include "state/store_device.h"
#include "state/varstore.h"

struct FlashAccess;

// The flash StoreDevice's own fields: the pair of areas it writes and the
// flash-access operations.  What the device does with them, and the order that
// keeps a rewrite safe against power loss: writer/flash_device.h.
struct FlashStoreDevice {
  StoreDevice Ops;     // first: one pointer serves as the device and as its table
  UINT64 BackupArea;   // flash address of the second area; 0 with one area
  INT64 FlashOffset;   // MainArea minus the image address (flash address = image address + it)
  UINT64 MainArea;     // flash address of the area in use
  FlashAccess* Flash;  // the flash-access operations
};
static_assert(offsetof(FlashStoreDevice, Ops) == 0);
static_assert(offsetof(FlashStoreDevice, BackupArea) == 72);
static_assert(offsetof(FlashStoreDevice, FlashOffset) == 80);
static_assert(offsetof(FlashStoreDevice, MainArea) == 88);
static_assert(offsetof(FlashStoreDevice, Flash) == 96);

struct WriterState {
  // ScratchPool in-use bits: bit i for buffer i (the pool itself is in the StoreList).
  UINT8 ScratchInUse = 0;
  // The main store's flash device, when the main store is backed by flash.
  FlashStoreDevice FlashDevice = {};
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
