#include "writer/compaction.h"

#include "driver/driver.h"
#include "platform/mem.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/record.h"
#include "store/scan.h"
#include "writer/device.h"
#include "writer/flash_device.h"
#include "writer/memory_device.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"

// ---- scratch stores and the free pointer ------------------------------------------------

EFI_STATUS CreateScratchStore(Driver& d, VarStore& store, UINT64 size, UINT32 headerSize, UINT8 kind) {
  UINT8* buffer = ScratchTake(d, size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  store = VarStore{};
  store.Begin = buffer;
  store.Size = size;
  SetMem(buffer, size, 0xFF);
  store.Kind = kind;
  store.Device = &MemoryStoreDevice;
  store.HeaderSize = headerSize;
  ScanStore(store);
  return EFI_SUCCESS;
}

void LocateFreeSpace(VarStore& store) {
  UINT8* first = store.FirstRecord;
  if (!IsWellFormedRecord(first, store)) return;  // empty
  UINT8* last = first;
  UINT32 largest = 0;
  for (UINT8* r = first; r != nullptr; r = NextRecord(r, store)) {
    last = r;
    if ((RecordFlags(r) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY)) == 0 && r[NVAR_GUID_OFFSET] > largest)
      largest = r[NVAR_GUID_OFFSET];
  }
  store.GuidCount = INT16(largest + 1);
  store.LastRecordSize = RecordSize(last);
  store.FreePtr = last + RecordSize(last);
  // One record header whose record never became well-formed is stepped over.
  UINT8* end = store.Begin + store.Size;
  if (store.FreePtr + sizeof(NvarHeader) > end) return;
  UINT16 size = RecordSize(store.FreePtr);
  UINT8* slot = store.GuidTableTop - GUID_TABLE_ENTRY_SIZE * UINT64(store.GuidCount);
  // A Size below the smallest record is not stepped over: no walk would step over
  // it either, and records written behind it would be lost to every walk.
  if (size != 0xFFFF && size >= NVAR_MIN_SIZE && slot >= store.FreePtr &&
      size <= UINT64(slot - store.FreePtr)) {
    store.FreePtr += size;
    store.LastRecordSize = UINT16(store.LastRecordSize + size);
  }
}

namespace {

bool AllErased(const UINT8* p, UINT64 n) {
  UINT64 i = 0;
  if ((reinterpret_cast<UINTN>(p) & 7) == 0) {
    for (; i + 8 <= n; i += 8)
      if (ReadU64(p + i) != ~UINT64(0)) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

}  // namespace

bool StoreFreeSpaceClean(const VarStore& store) {
  const UINT8* end = store.Begin + store.Size;
  if (store.FreePtr == nullptr || store.FreePtr < store.Begin) return false;
  // Does LastRecordSize lead back to a sound record?
  if (store.LastRecordSize != 0) {
    if (UINT64(store.FreePtr - store.Begin) < store.LastRecordSize) return false;
    if (!IsWellFormedRecord(store.FreePtr - store.LastRecordSize, store)) return false;
  }
  // A blank header at the free pointer?
  if (store.FreePtr + sizeof(NvarHeader) > end) return false;
  if (ReadU32(store.FreePtr) != 0xFFFFFFFF || ReadU16(store.FreePtr + 4) != 0xFFFF) return false;
  // A blank next GuidTable slot?
  INT64 count = store.GuidCount < 0 ? 0 : store.GuidCount;
  const UINT8* slot = store.GuidTableTop - GUID_TABLE_ENTRY_SIZE * count;
  if (slot < store.Begin || slot + 4 > end) return false;
  if (ReadU32(slot) != 0xFFFFFFFF) return false;
  // The whole free space, up to the lowest GuidTable entry in use, must be
  // erased as well.  Flash only clears bits and writes are not read back: a
  // record or GuidTable entry programmed over bits cleared earlier (damage, or
  // bytes a failed write left deep in the free space) is not the one written,
  // although the image shows it so until the next restart.  Such a store is
  // rewritten by compaction instead.
  const UINT8* freeEnd = slot + GUID_TABLE_ENTRY_SIZE < end ? slot + GUID_TABLE_ENTRY_SIZE : end;
  return freeEnd <= store.FreePtr || AllErased(store.FreePtr, UINT64(freeEnd - store.FreePtr));
}

// ---- copying ------------------------------------------------------------------------------

EFI_STATUS CopyVariables(Driver& d, VarStore& fromStore, VarStore& toStore, KeepFilterFn keepFilter,
                         const void* filterContext, const CarryOverHook* carryOverHooks) {
  CHAR16* name = reinterpret_cast<CHAR16*>(ScratchTake(d, fromStore.Size));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  name[0] = 0;
  EFI_GUID guid = {};
  EFI_STATUS s;
  // The copy walks the source with the enumeration of GetNextVariableName; a
  // caller's enumeration of the same store resumes where it was afterwards.
  UINT8* cursor = fromStore.EnumCursor;
  for (;;) {
    UINTN nameSize = fromStore.Size;
    s = NextVariableNameInStore(&nameSize, name, &guid, fromStore);
    if (EFI_ERROR(s)) break;
    if (keepFilter != nullptr && !keepFilter(d, filterContext, name, &guid)) continue;
    EFI_STATUS c = CopyVariable(d, name, &guid, fromStore, toStore);
    // A variable that vanished or already exists never stops a copy.
    if (EFI_ERROR(c) && c != EFI_NOT_FOUND && c != EFI_ALREADY_STARTED) {
      fromStore.EnumCursor = cursor;
      ScratchGive(d, name);
      return c;
    }
  }
  fromStore.EnumCursor = cursor;
  // The name buffer goes back before the carry-over hooks run: a hook may
  // need a scratch buffer of its own besides the one each copy takes.
  ScratchGive(d, name);
  if (s != EFI_NOT_FOUND && s != EFI_ALREADY_STARTED) return s;
  s = EFI_SUCCESS;
  if (carryOverHooks != nullptr) {
    PublishCarryOverStores(d, &fromStore, &toStore);
    s = RunCarryOverHooks(d, carryOverHooks, GetFromSourceStore, CopyToTargetStore);
    PublishCarryOverStores(d, nullptr, nullptr);
  }
  return s;
}

EFI_STATUS BuildCompactedStore(Driver& d, VarStore& store, KeepFilterFn keepFilter, const void* filterContext,
                               VarStore& newStore, const CarryOverHook* carryOverHooks) {
  EFI_STATUS s = CreateScratchStore(d, newStore, store.Size, store.HeaderSize, store.Kind);
  if (EFI_ERROR(s)) return s;
  s = CopyVariables(d, store, newStore, keepFilter, filterContext, carryOverHooks);
  if (EFI_ERROR(s)) ScratchGive(d, newStore.Begin);
  return s;
}

namespace {

// Everything that held addresses into a store's image follows its new shape.
void AfterReshape(Driver& d, const VarStore& store) {
  d.Store.List.NextNameStoreIndex = 0;
  if (&store == d.Store.List.NvStore) RelocateDefaultsStores(d);
  RebuildNameIndex(d);
}

// One rewrite of `store` from imageStore: BeginRewrite, every variable through
// the device, EndRewrite.  With two flash areas a failure leaves the device on
// the old area, which the caller reloads.
EFI_STATUS RewriteFromImage(Driver& d, VarStore& store, VarStore& imageStore, const StoreDevice* device) {
  EFI_STATUS s = device->BeginRewrite(d, device, store.Begin, store.Size);
  if (EFI_ERROR(s)) return s;
  ScanStore(store);  // empty now
  EFI_STATUS r = CopyVariables(d, imageStore, store, nullptr, nullptr, nullptr);
  EFI_STATUS e = device->EndRewrite(d, device, EFI_ERROR(r), store.Begin);
  if (EFI_ERROR(r)) return r;  // the device went back to the old area
  if (EFI_ERROR(e)) {
    (void)device->EndRewrite(d, device, true, store.Begin);
    return e;
  }
  return EFI_SUCCESS;
}

// A device whose failed rewrite leaves the old content in service: two flash areas.
bool RewriteKeepsOldArea(const StoreDevice* device) {
  return IsFlashStoreDevice(device) &&
         reinterpret_cast<const FlashStoreDevice*>(device)->BackupArea != 0;
}

}  // namespace

EFI_STATUS CommitCompactedStore(Driver& d, VarStore& store, VarStore& imageStore, const StoreDevice* device) {
  if (device == nullptr) return EFI_UNSUPPORTED;
  if (RewriteKeepsOldArea(device)) {
    EFI_STATUS s = RewriteFromImage(d, store, imageStore, device);
    if (!EFI_ERROR(s)) AfterReshape(d, store);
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
  AfterReshape(d, store);
  return s;
}

// ---- recovery -----------------------------------------------------------------------------

namespace {

// A scratch store holding a copy of the store's whole image, opened.
EFI_STATUS CopyToScratchStore(Driver& d, const VarStore& store, VarStore& copy) {
  EFI_STATUS s = CreateScratchStore(d, copy, store.Size, store.HeaderSize, store.Kind);
  if (EFI_ERROR(s)) return s;
  CopyMem(copy.Begin, store.Begin, store.Size);
  ScanStore(copy);
  LocateFreeSpace(copy);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CheckAndRecoverStore(Driver& d, VarStore* store) {
  if (store == nullptr || store->Device == nullptr) return EFI_UNSUPPORTED;
  const StoreDevice* device = store->Device;
  if (d.Writer.UnwrittenStore == store) {
    // A single-area rewrite kept failing and the image, not the medium, holds
    // the variables: the area is programmed from a copy of the image again.
    VarStore image;
    EFI_STATUS s = CopyToScratchStore(d, *store, image);
    if (EFI_ERROR(s)) return s;
    s = CommitCompactedStore(d, *store, image, device);
    ScratchGive(d, image.Begin);
    return EFI_ERROR(s) ? s : EFI_WARN_WRITE_FAILURE;
  }
  EFI_STATUS v = device->VerifyArea(d, device, store->Begin);
  if (!EFI_ERROR(v)) return EFI_SUCCESS;
  bool mediaChanged = v == EFI_MEDIA_CHANGED;

  // The variables as the driver last knew them.
  VarStore old;
  EFI_STATUS s = CopyToScratchStore(d, *store, old);
  if (EFI_ERROR(s)) return s;

  // Reload from whichever area the flash now prefers (formatted if none is valid).
  EFI_STATUS l = device->LoadArea(d, device, store->Begin, store->Size, false, &store->HeaderSize);
  if (EFI_ERROR(l)) {
    ScratchGive(d, old.Begin);
    return l;
  }
  bool filtered = mediaChanged && l != EFI_WARN_WRITE_FAILURE;
  // The reloaded area is opened as start-up opens one: a continuation link that
  // a power cut interrupted is completed first.  Should that write fail, the
  // copy below still writes back what the store then lacks.
  (void)CompleteInterruptedLink(d, *store);
  ScanStore(*store);
  LocateFreeSpace(*store);

  if (filtered) {
    // An outside producer placed a new area: only the protected variables, the
    // boot order and its boot options come over, where the new area lacks them.
    s = CopyVariables(d, old, *store, AnyKeepFilter, RebuildKeepChain, RebuildCarryOverChain);
  } else {
    s = CopyVariables(d, old, *store, nullptr, nullptr, nullptr);
  }
  if (EFI_ERROR(s)) s = CommitCompactedStore(d, *store, old, device);
  ScratchGive(d, old.Begin);
  if (EFI_ERROR(s)) return s;
  AfterReshape(d, *store);
  return filtered ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE;
}

// ---- defaults -----------------------------------------------------------------------------

void RelocateDefaultsStores(Driver& d) {
  StoreList& list = d.Store.List;
  VarStore* nv = list.NvStore;
  if (nv == nullptr) return;
  const CHAR16* names[] = {u"MfgDefaults", u"StdDefaults"};
  UINT32 next = (list.StoreFlags & STORE_FLAG_MFG_DEFAULTS) ? 0 : 1;
  for (UINT32 i = 0; i < list.Count && i < STORE_LIST_CAPACITY && next < 2; ++i) {
    VarStore& e = list.Entries[i];
    if (e.Kind != (VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED)) continue;
    if (e.Begin < nv->Begin || e.Begin > nv->Begin + nv->Size) continue;
    // An entry opened over a known variable is re-opened over that one: with
    // "MfgDefaults" absent, the names in turn would give "StdDefaults"'s entry
    // the wrong name and empty it.
    const CHAR16* name = d.Store.DefaultsNames[i] != nullptr ? d.Store.DefaultsNames[i] : names[next];
    if (FindDefaultsStore(name, *nv, e) == nullptr) {
      // The defaults variable vanished: an empty store stands in its place.
      e.Begin = nv->Begin;
      e.Size = 0;
      ScanStore(e);
    }
    ++next;
  }
}

namespace {

// Reads the defaults file from the first firmware volume that holds it.  On
// success *section is the service's buffer (FreePool) and *size its size.
EFI_STATUS ReadDefaultsFile(Driver& d, void** section, UINTN* size) {
  const PlatformOps* p = d.Platform;
  if (p == nullptr || p->LocateHandleBuffer == nullptr || p->HandleProtocol == nullptr ||
      p->FreePool == nullptr)
    return EFI_UNSUPPORTED;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS s = p->LocateHandleBuffer(p->Context, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &count, &handles);
  if (EFI_ERROR(s)) return s;
  s = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void* iface = nullptr;
    EFI_STATUS h = p->HandleProtocol(p->Context, handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &iface);
    if (EFI_ERROR(h) || iface == nullptr) {
      s = EFI_ERROR(h) ? h : EFI_NOT_FOUND;
      continue;
    }
    auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(iface);
    void* buffer = nullptr;
    UINTN bufferSize = 0;
    UINT32 authStatus = 0;
    s = fv->ReadSection(fv, &DEFAULTS_FILE_GUID, EFI_SECTION_RAW, 0, &buffer, &bufferSize, &authStatus);
    if (!EFI_ERROR(s)) {
      *section = buffer;
      *size = bufferSize;
      break;
    }
  }
  if (handles != nullptr) (void)p->FreePool(p->Context, handles);
  return EFI_ERROR(s) ? s : EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ResetToDefaults(Driver& d, VarStore& store, bool defaultsFromFirmware, UINT32 mode) {
  ReportStatus(d, EFI_PROGRESS_CODE, STATUS_DEFAULTS_RESET, /*always=*/true);
  VarStore fresh;
  EFI_STATUS s = CreateScratchStore(d, fresh, store.Size, store.HeaderSize, store.Kind);
  if (EFI_ERROR(s)) return s;
  CopyMem(fresh.Begin, store.Begin, store.HeaderSize < store.Size ? store.HeaderSize : store.Size);

  // Where the defaults come from.
  VarStore file = {};
  void* section = nullptr;
  VarStore* source = &store;
  if (defaultsFromFirmware) {
    UINTN size = 0;
    s = ReadDefaultsFile(d, &section, &size);
    if (EFI_ERROR(s)) {
      ScratchGive(d, fresh.Begin);
      return s;  // no volume yields the file: nothing is written
    }
    file.Begin = static_cast<UINT8*>(section);
    file.Size = size;
    file.HeaderSize = 0;
    file.Kind = VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED;
    file.Device = nullptr;
    ScanStore(file);
    source = &file;
  }

  s = CopyVariable(d, u"StdDefaults", &DEFAULTS_VENDOR_GUID, *source, fresh);
  if (s == EFI_NOT_FOUND) s = EFI_SUCCESS;
  if (!EFI_ERROR(s)) {
    s = CopyVariable(d, u"MfgDefaults", &DEFAULTS_VENDOR_GUID, *source, fresh);
    if (s == EFI_NOT_FOUND) s = EFI_SUCCESS;
  }
  if (!EFI_ERROR(s)) {
    VarStore defaults;
    DefaultsResetArgument argument = {FindDefaultsStore(u"StdDefaults", *source, defaults), mode};
    s = CopyVariables(d, store, fresh, KeepForDefaultsReset, &argument,
                      (mode & DEFAULTS_RESET_KEEP_PROTECTED) ? RebuildCarryOverChain : nullptr);
  }
  if (section != nullptr) (void)d.Platform->FreePool(d.Platform->Context, section);

  if (!EFI_ERROR(s) && fresh.FreePtr != fresh.FirstRecord) {
    // Nothing dropped (the copy is as long as the store's own records): nothing
    // is written.  The store's length is measured on a located copy of its
    // descriptor, since the caller may have opened it with ScanStore alone.
    VarStore located = store;
    ScanStore(located);
    LocateFreeSpace(located);
    bool unchanged = source == &store && (fresh.FreePtr - fresh.Begin) == (located.FreePtr - located.Begin);
    if (!unchanged) s = CommitCompactedStore(d, store, fresh, store.Device);
  }
  ScratchGive(d, fresh.Begin);
  return s;
}
