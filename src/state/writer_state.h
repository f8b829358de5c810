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
  // The erase of the partner area ahead of need (writer/flash_device.h): the
  // offset into BackupArea of the next block to look at and the end of that
  // work (nothing pending while EraseAhead >= EraseAheadEnd), the size of
  // each area as the last load or rewrite gave it, and how far into the area
  // in use the writes since then have reached below its GuidTable.
  UINT64 EraseAhead;
  UINT64 EraseAheadEnd;
  UINT64 AreaSize;
  UINT64 FilledTo;
};
static_assert(offsetof(FlashStoreDevice, Ops) == 0);
static_assert(offsetof(FlashStoreDevice, BackupArea) == 72);
static_assert(offsetof(FlashStoreDevice, FlashOffset) == 80);
static_assert(offsetof(FlashStoreDevice, MainArea) == 88);
static_assert(offsetof(FlashStoreDevice, Flash) == 96);
static_assert(offsetof(FlashStoreDevice, EraseAhead) == 104);
static_assert(offsetof(FlashStoreDevice, EraseAheadEnd) == 112);
static_assert(offsetof(FlashStoreDevice, AreaSize) == 120);
static_assert(offsetof(FlashStoreDevice, FilledTo) == 128);

// What the writer keeps about one writable store between requests
// (writer/store_track.h), for the image it was made for.
struct StoreTrack {
  // The image and the free pointer the track is in step with; any other
  // (the store re-opened, or changed by anything but the writer) starts it afresh.
  UINT8* Begin;
  UINT64 Size;
  UINT32 HeaderSize;
  INT16 GuidCount;
  UINT16 LastRecordSize;
  UINT8* FreePtr;
  // The free space: verified since the last change the writer did not make,
  // and then whether it was all erased.
  bool FreeSpaceVerified;
  bool FreeSpaceClean;
  // The live figures: what a compaction of the store would leave.
  bool FiguresKnown;   // counted since the track started
  bool FiguresExact;   // false: a store with two live heads of one variable, or
                       // one the count could not finish; QueryVariableInfo then measures
  UINT64 LiveBytes;    // bytes of the records a compaction would write
  UINT32 LiveGuids;    // GuidTable entries those records would use
  UINT32 Oversized;    // variables whose copy would not fit a record
  // Per GuidTable index: the first index holding the same GUID
  // (STORE_TRACK_NO_INDEX until known), and live variables naming it.
  UINT16 GuidFirst[GUID_TABLE_MAX_ENTRIES];
  UINT32 GuidUsers[GUID_TABLE_MAX_ENTRIES];
};
inline constexpr UINT16 STORE_TRACK_NO_INDEX = 0xFFFF;

// Which of the two stores the writer keeps tracks and changed ranges of
// `store` is: 0 the main store, 1 the volatile store, -1 any other.
inline int TrackedStoreSlot(const StoreList& list, const VarStore* store) {
  if (store == nullptr) return -1;
  return store == list.NvStore ? 0 : store == list.VolatileStore ? 1 : -1;
}

// The bytes of one store image changed since it was last copied to the peer
// (writer/copy_back.h), for the image they were noted for.
inline constexpr UINT32 CHANGED_RANGES_MAX = 8;
struct ChangedRange {
  UINT64 Offset;
  UINT64 Length;
};
struct ChangedRanges {
  UINT8* Begin;  // the image the ranges are of: another image is not known
  UINT64 Size;
  bool Known;    // false: the image was replaced, or never copied; all of it may differ
  UINT32 Count;
  ChangedRange Ranges[CHANGED_RANGES_MAX];
};

struct WriterState {
  // ScratchPool in-use bits: bit i for buffer i (the pool itself is in the StoreList).
  UINT8 ScratchInUse = 0;
  // The main store's flash device, when the main store is backed by flash.
  FlashStoreDevice FlashDevice = {};
  // A store whose rewrite on its single area kept failing: its image in
  // memory holds the variables, the area does not (writer/compaction.h).
  VarStore* UnwrittenStore = nullptr;

  // The tracks of the main store (0) and of the volatile store (1).
  StoreTrack Tracks[2] = {};
  // What changed in the same two images since the peer's copies were made.
  ChangedRanges PeerChanges[2] = {};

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
