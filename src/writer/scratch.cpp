/*
 * Hands out equal slices of one pool, where bit i of ScratchInUse marks slice i as taken until its
 * start address is given back.
 */
#include "writer/scratch.h"

#include "state/driver.h"

UINT64 ScratchBufferSize(const Driver& d) {
  const StoreList& list = d.Store.List;
  return list.ScratchBase == nullptr ? 0 : list.ScratchSize / SCRATCH_BUFFER_COUNT;
}

UINT8* ScratchTake(Driver& d, UINT64 minSize) {
  StoreList& list = d.Store.List;
  if (list.ScratchBase == nullptr) return nullptr;
  UINT64 each = list.ScratchSize / SCRATCH_BUFFER_COUNT;
  // Slices are not joined, so a larger request fails even when all are free.
  if (minSize > each) return nullptr;
  for (UINT32 i = 0; i < SCRATCH_BUFFER_COUNT; ++i) {
    UINT8 bit = UINT8(1u << i);
    if ((d.Writer.ScratchInUse & bit) == 0) {
      d.Writer.ScratchInUse |= bit;
      return list.ScratchBase + i * each;
    }
  }
  return nullptr;
}

void ScratchGive(Driver& d, const void* buffer) {
  StoreList& list = d.Store.List;
  if (list.ScratchBase == nullptr || buffer == nullptr) return;
  UINT64 each = list.ScratchSize / SCRATCH_BUFFER_COUNT;
  for (UINT32 i = 0; i < SCRATCH_BUFFER_COUNT; ++i) {
    // Only a slice's exact start matches; a pointer further in leaves it taken.
    if (buffer == list.ScratchBase + i * each) {
      d.Writer.ScratchInUse &= UINT8(~(1u << i));
      return;
    }
  }
}
