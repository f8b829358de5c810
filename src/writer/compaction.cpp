// Copying a store's live variables, and committing a compacted image over a
// store (see writer/compaction.h).
#include "writer/compaction.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "writer/copy_back.h"
#include "writer/flash_device.h"
#include "writer/head_table.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"
#include "writer/store_track.h"

namespace {

// Whether the target holds the variable, as CopyVariable asks it: its first
// live head there, and a value that can be read from it.
bool TargetHolds(const HeadTable& table, const VarStore& target, UINT32 hash, const CHAR16* name,
                 const EFI_GUID* guid) {
  UINTN nameSize = 0;
  UINT8* head = table.Full() ? FindVariableInStore(name, guid, &nameSize, target)
                             : table.Find(hash, name, guid, &nameSize);
  return head != nullptr && GetVariableData(head, nameSize, nullptr, target) != nullptr;
}

}  // namespace

// One walk of the source: each live head that can be named is copied from
// the record the walk found, its newest value read in place, unless the
// target already holds the variable.  The copies and the answers are those of
// enumerating the source and copying each name with CopyVariable, which looks
// every variable up again in both stores; the walk does without.
EFI_STATUS CopyVariables(Driver& d, VarStore& fromStore, VarStore& toStore, KeepFilterFn keepFilter,
                         const void* filterContext, const CarryOverHook* carryOverHooks) {
  CHAR16* name = reinterpret_cast<CHAR16*>(ScratchTake(d, fromStore.Size));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  // The target's heads: those it holds, then each copy written.
  HeadTable target;
  bool opened = false;
  EFI_STATUS status = EFI_SUCCESS;
  for (UINT8* h = FirstVariable(fromStore); h != nullptr; h = NextVariable(h, fromStore)) {
    HeadName named;
    if (!ReadHeadName(h, fromStore, name, &named)) continue;
    const UINT64 chars = named.Chars;
    EFI_GUID guid;
    CopyMem(&guid, named.Guid, sizeof guid);
    if (keepFilter != nullptr && !keepFilter(d, filterContext, name, &guid)) continue;
    // The table of the target's heads is made once a variable is to be copied.
    if (!opened) {
      if (!target.Open(d, toStore)) {
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      target.EnterLiveHeads();
      opened = true;
    }
    const UINT32 hash = named.Hash;
    if (TargetHolds(target, toStore, hash, name, &guid)) continue;  // it is not copied again
    UINT32 attributes = 0;
    (void)RecordAttributes(h, fromStore, &attributes);  // h is a live head of the store
    UINTN size = 0;
    const UINTN nameBytes = (RecordFlags(h) & NVAR_FLAG_ASCII_NAME) ? chars + 1 : 2 * (chars + 1);
    const UINT8* value = GetVariableData(h, nameBytes, &size, fromStore);
    if (value == nullptr) {
      // A damaged head whose value cannot be located: no copy of it can be
      // made, and the variables behind it are copied all the same.
      ReportStatus(d, EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_VARIABLE_LOST);
      continue;
    }
    UINT8* record = toStore.FreePtr;
    status = WriteCopyOf(d, name, &guid, attributes, size, value, h, fromStore, toStore);
    if (EFI_ERROR(status)) break;
    (void)target.Add(hash, record);  // a full table shows in TargetHolds
  }
  target.Close();
  // The name buffer goes back before the carry-over hooks run: a hook may
  // need a scratch buffer of its own besides the one each copy takes.
  ScratchGive(d, name);
  if (EFI_ERROR(status)) return status;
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
  NoteImageReplaced(d, store);
  d.Store.List.NextNameStoreIndex = 0;
  if (&store == d.Store.List.NvStore) RelocateDefaultsStores(d);
  RebuildNameIndex(d);
  TrackReopened(d, store);
}

namespace {

// One rewrite of `store` from imageStore: BeginRewrite, every variable through
// the device, EndRewrite.  With two flash areas a failure leaves the device on
// the old area, which the caller reloads.
EFI_STATUS RewriteFromImage(Driver& d, VarStore& store, VarStore& imageStore,
                            const StoreDevice* device) {
  NoteImageReplaced(d, store);  // whatever the rewrite leaves, the peer's copy is made whole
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

namespace {

// Reports each variable a rewrite of `store` loses to damage: a live head
// the walk steps over as debris although its signature arrived (a write cut
// short is no variable yet).  A damaged continuation loses nothing: its
// chain ends before it, at the newest intact value, which the copy keeps.
void ReportDamagedHeads(Driver& d, const VarStore& store) {
  RecordStep step;
  for (bool more = FirstRecordStep(store, &step); more; more = NextRecordStep(store, &step)) {
    if (step.WellFormed || step.Size < sizeof(NvarHeader)) continue;
    const UINT8* r = store.Begin + step.Offset;
    const UINT32 signature = RecordSignature(r);
    if (signature != NVAR_SIGNATURE && (signature & NVAR_SIGNATURE) == NVAR_SIGNATURE) continue;
    const UINT8 flags = RecordFlags(r);
    if (flags != 0xFF && IsLiveHead(r))
      ReportStatus(d, EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_VARIABLE_LOST);
  }
}

}  // namespace

EFI_STATUS CommitCompactedStore(Driver& d, VarStore& store, VarStore& imageStore,
                                const StoreDevice* device) {
  if (device == nullptr) return EFI_UNSUPPORTED;
  ReportDamagedHeads(d, store);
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
