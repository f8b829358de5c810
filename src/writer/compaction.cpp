// Copying a store's live variables, and committing a compacted image over a
// store (see writer/compaction.h).
#include "writer/compaction.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "writer/flash_device.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"

EFI_STATUS CopyVariables(Driver& d, VarStore& fromStore, VarStore& toStore, KeepFilterFn keepFilter,
                         const void* filterContext, const CarryOverHook* carryOverHooks) {
  CHAR16* name = reinterpret_cast<CHAR16*>(ScratchTake(d, fromStore.Size));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  name[0] = 0;
  EFI_GUID guid = {};
  EFI_STATUS enumerated;
  // The copy walks the source with the enumeration of GetNextVariableName; a
  // caller's enumeration of the same store resumes where it was afterwards.
  UINT8* cursor = fromStore.EnumCursor;
  for (;;) {
    UINTN nameSize = fromStore.Size;
    enumerated = NextVariableNameInStore(&nameSize, name, &guid, fromStore);
    if (EFI_ERROR(enumerated)) break;
    if (keepFilter != nullptr && !keepFilter(d, filterContext, name, &guid)) continue;
    EFI_STATUS copied = CopyVariable(d, name, &guid, fromStore, toStore);
    // A variable that vanished or already exists never stops a copy.
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND && copied != EFI_ALREADY_STARTED) {
      fromStore.EnumCursor = cursor;
      ScratchGive(d, name);
      return copied;
    }
  }
  fromStore.EnumCursor = cursor;
  // The name buffer goes back before the carry-over hooks run: a hook may
  // need a scratch buffer of its own besides the one each copy takes.
  ScratchGive(d, name);
  if (enumerated != EFI_NOT_FOUND && enumerated != EFI_ALREADY_STARTED) return enumerated;
  if (carryOverHooks == nullptr) return EFI_SUCCESS;
  const CarryOverStores stores = {&fromStore, &toStore, filterContext};
  return RunCarryOverHooks(d, carryOverHooks, &stores, GetFromSourceStore, CopyToTargetStore);
}

EFI_STATUS BuildCompactedStore(Driver& d, VarStore& store, KeepFilterFn keepFilter,
                               const void* filterContext, VarStore& newStore,
                               const CarryOverHook* carryOverHooks) {
  EFI_STATUS s = CreateScratchStore(d, newStore, store.Size, store.HeaderSize, store.Kind);
  if (EFI_ERROR(s)) return s;
  s = CopyVariables(d, store, newStore, keepFilter, filterContext, carryOverHooks);
  if (EFI_ERROR(s)) ScratchGive(d, newStore.Begin);
  return s;
}

void AfterStoreReshaped(Driver& d, const VarStore& store) {
  d.Store.List.NextNameStoreIndex = 0;
  if (&store == d.Store.List.NvStore) RelocateDefaultsStores(d);
  RebuildNameIndex(d);
}

namespace {

// One rewrite of `store` from imageStore: BeginRewrite, every variable through
// the device, EndRewrite.  With two flash areas a failure leaves the device on
// the old area, which the caller reloads.
EFI_STATUS RewriteFromImage(Driver& d, VarStore& store, VarStore& imageStore,
                            const StoreDevice* device) {
  EFI_STATUS begun = device->BeginRewrite(d, device, store.Begin, store.Size);
  if (EFI_ERROR(begun)) return begun;
  ScanStore(store);  // empty now
  EFI_STATUS copied = CopyVariables(d, imageStore, store, nullptr, nullptr, nullptr);
  EFI_STATUS committed = device->EndRewrite(d, device, EFI_ERROR(copied), store.Begin);
  if (EFI_ERROR(copied)) return copied;  // the device went back to the old area
  if (EFI_ERROR(committed)) {
    // The commit failed: back to the old area.  The commit's error is the answer.
    (void)device->EndRewrite(d, device, true, store.Begin);
    return committed;
  }
  return EFI_SUCCESS;
}

// A device whose failed rewrite leaves the old content in service: two flash areas.
bool RewriteKeepsOldArea(const StoreDevice* device) {
  return IsFlashStoreDevice(device) &&
         reinterpret_cast<const FlashStoreDevice*>(device)->BackupArea != 0;
}

}  // namespace

EFI_STATUS CommitCompactedStore(Driver& d, VarStore& store, VarStore& imageStore,
                                const StoreDevice* device) {
  if (device == nullptr) return EFI_UNSUPPORTED;
  if (RewriteKeepsOldArea(device)) {
    EFI_STATUS s = RewriteFromImage(d, store, imageStore, device);
    if (EFI_ERROR(s)) {
      // The device went back to the old area, which the flash prefers
      // whichever Write failed (retired or not, its partner was never
      // marked): the image shows the old store again.  Left half-written, it
      // would be served as it is, and a recovery would write what it holds
      // (the value being written among it) back as variables it had lost.
      // Without repairs: should no area read valid, the recovery that
      // follows decides.
      (void)device->LoadArea(d, device, store.Begin, store.Size, true, &store.HeaderSize);
      ScanStore(store);
      LocateFreeSpace(store);
    }
    AfterStoreReshaped(d, store);
    return s;
  }
  // One area (or a memory store) holds the only copy, and a failed rewrite
  // has already erased it: the compacted image is the content now, and the
  // area is programmed from it again.
  EFI_STATUS s = EFI_DEVICE_ERROR;
  for (UINT32 attempt = 0; attempt < SINGLE_AREA_REWRITE_ATTEMPTS; ++attempt) {
    s = RewriteFromImage(d, store, imageStore, device);
    if (!EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // The medium keeps failing: the store is served from the image in
    // memory, and the next write to it programs the area again first
    // (CheckAndRecoverStore).  What was written since then may not survive a
    // restart; the error says so.
    const UINT64 h = store.HeaderSize < store.Size ? store.HeaderSize : store.Size;
    CopyMem(store.Begin + h, imageStore.Begin + h, store.Size - h);
    ScanStore(store);
    LocateFreeSpace(store);
    d.Writer.UnwrittenStore = &store;
  } else if (d.Writer.UnwrittenStore == &store) {
    d.Writer.UnwrittenStore = nullptr;
  }
  AfterStoreReshaped(d, store);
  return s;
}
