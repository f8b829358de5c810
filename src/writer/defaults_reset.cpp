// The defaults stores over the main store, and the reset of a store to its
// defaults, from the store itself or from the defaults file of a firmware
// volume (see writer/compaction.h).
#include "platform/mem.h"
#include "state/driver.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"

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
    const CHAR16* name =
        d.Store.DefaultsNames[i] != nullptr ? d.Store.DefaultsNames[i] : names[next];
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
  EFI_STATUS s =
      p->LocateHandleBuffer(p->Context, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &count, &handles);
  if (EFI_ERROR(s)) return s;
  s = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void* iface = nullptr;
    EFI_STATUS found =
        p->HandleProtocol(p->Context, handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &iface);
    if (EFI_ERROR(found) || iface == nullptr) {
      s = EFI_ERROR(found) ? found : EFI_NOT_FOUND;
      continue;
    }
    auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(iface);
    void* buffer = nullptr;
    UINTN bufferSize = 0;
    UINT32 authStatus = 0;
    s = fv->ReadSection(fv, &DEFAULTS_FILE_GUID, EFI_SECTION_RAW, 0, &buffer, &bufferSize,
                        &authStatus);
    if (!EFI_ERROR(s)) {
      *section = buffer;
      *size = bufferSize;
      break;
    }
  }
  // The service's buffers go back; nothing better can be done should that fail.
  if (handles != nullptr) (void)p->FreePool(p->Context, handles);
  return EFI_ERROR(s) ? s : EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ResetToDefaults(Driver& d, VarStore& store, bool defaultsFromFirmware, UINT32 mode, bool* committed) {
  if (committed != nullptr) *committed = false;
  ReportStatus(d, EFI_PROGRESS_CODE, STATUS_DEFAULTS_RESET, /*always=*/true);
  // Where the defaults come from.  The file is looked for first: without it
  // nothing is written, and no scratch store of the store's size is filled.
  VarStore file = {};
  void* section = nullptr;
  VarStore* source = &store;
  if (defaultsFromFirmware) {
    UINTN size = 0;
    EFI_STATUS found = ReadDefaultsFile(d, &section, &size);
    if (EFI_ERROR(found)) return found;  // no volume yields the file
    file.Begin = static_cast<UINT8*>(section);
    file.Size = size;
    file.HeaderSize = 0;
    file.Kind = VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED;
    file.Device = nullptr;
    ScanStore(file);
    source = &file;
  }
  VarStore fresh;
  EFI_STATUS s = CreateScratchStore(d, fresh, store.Size, store.HeaderSize, store.Kind);
  if (EFI_ERROR(s)) {
    if (section != nullptr) (void)d.Platform->FreePool(d.Platform->Context, section);  // as in ReadDefaultsFile
    return s;
  }
  CopyMem(fresh.Begin, store.Begin, store.HeaderSize < store.Size ? store.HeaderSize : store.Size);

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
  if (section != nullptr)
    (void)d.Platform->FreePool(d.Platform->Context, section);  // as in ReadDefaultsFile

  if (!EFI_ERROR(s) && fresh.FreePtr != fresh.FirstRecord) {
    // Nothing dropped (the copy is as long as the store's own records): nothing
    // is written.  The store's length is measured on a located copy of its
    // descriptor, since the caller may have opened it with ScanStore alone.
    VarStore located = store;
    ScanStore(located);
    LocateFreeSpace(located);
    bool unchanged =
        source == &store && (fresh.FreePtr - fresh.Begin) == (located.FreePtr - located.Begin);
    if (!unchanged) {
      if (committed != nullptr) *committed = true;
      s = CommitCompactedStore(d, store, fresh, store.Device);
    }
  }
  ScratchGive(d, fresh.Begin);
  return s;
}
