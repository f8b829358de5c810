// Scratch stores: stores over a ScratchPool buffer, on the memory device
// (see writer/compaction.h).
#include "platform/mem.h"
#include "state/driver.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/memory_device.h"
#include "writer/scratch.h"

// On success the caller holds a pool buffer and must return it with ScratchGive(d, store.Begin);
// on failure `store` is unchanged.
EFI_STATUS CreateScratchStore(Driver& d, VarStore& store, UINT64 size, UINT32 headerSize,
                              UINT8 kind) {
  UINT8* buffer = ScratchTake(d, size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  store = VarStore{};
  store.Begin = buffer;
  store.Size = size;
  // The pool hands buffers out uncleared, so leftover bytes must be erased before ScanStore reads
  // them.
  SetMem(buffer, size, 0xFF);
  store.Kind = kind;
  store.Device = &MemoryStoreDevice;
  store.HeaderSize = headerSize;
  ScanStore(store);
  return EFI_SUCCESS;
}

EFI_STATUS CopyToScratchStore(Driver& d, const VarStore& store, VarStore& copy) {
  EFI_STATUS s = CreateScratchStore(d, copy, store.Size, store.HeaderSize, store.Kind);
  if (EFI_ERROR(s)) return s;
  CopyMem(copy.Begin, store.Begin, store.Size);
  // Scanned again because the scan at creation saw only erased bytes, not the copied image.
  ScanStore(copy);
  LocateFreeSpace(copy);
  return EFI_SUCCESS;
}
