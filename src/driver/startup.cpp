// The image entry and VariableDriverEntry (see driver/startup.h).
//
// Order of the driver entry, and what an error in a step does:
//
//   | step | what                                                    | error            |
//   |------|---------------------------------------------------------|------------------|
//   | 3    | InitStores                                              | ends start-up    |
//   | 4    | InitSecureBoot                                          | (cannot fail)    |
//   | 5    | MorLockKey cleared                                      |                  |
//   | 6    | "NvramMailBox" read through the peer's runtime service  | ends start-up    |
//   | 7    | PeerStores and PeerSyncFlags from the mailbox           | copy-back off    |
//   | 8    | "NvramMailBox" deleted                                  | not looked at    |
//   | 9    | the peer's volatile image taken over                    | size: ends       |
//   | 10   | memory-only: the peer's NV image taken over             | size: ends       |
//   | 11   | RebuildNameIndex                                        |                  |
//   | 12   | VariableLockList                                        | ends start-up    |
//   | 14   | CommBufferHandler registered                            | ends start-up    |
//   | 15   | the peer's ready function (not called inside SMRAM)     | ends start-up    |
//   | 16   | OnReadyToLock registered                                | not looked at    |
//   | 17   | the SMM runtime-services table patched                  | skipped without  |
//   | 18   | three protocols installed on one new handle             | not looked at    |
//   | 19   | RuntimeAccessControl configuration table                | entry's result   |
//
// Nothing is served before step 14.  Every address the peer names (its
// StoreList and VarStore records, its two images, its sync bytes) is checked
// with PeerRangeIsSafe before it is touched; a range that fails is never read
// or written, and start-up goes on with copy-back disabled.
#include "driver/startup.h"

#include "driver/comm_buffer.h"
#include "driver/get_hook_chain.h"
#include "platform/mem.h"
#include "platform/runtime_services.h"
#include "secureboot/x509.h"
#include "services/secure_boot_hooks.h"
#include "services/set_variable.h"
#include "state/driver.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/init_stores.h"
#include "writer/query_info.h"
#include "writer/replacement.h"
#include "writer/store_track.h"

namespace {

// PI's EDKII_SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID.
constexpr EFI_GUID SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};

// Offsets of the peer's records that the driver reads (state/varstore.h layout).
constexpr UINT64 PEER_LIST_NV_STORE = offsetof(StoreList, NvStore);
constexpr UINT64 PEER_LIST_VOLATILE_STORE = offsetof(StoreList, VolatileStore);
constexpr UINT64 PEER_SYNC_FLAGS_SIZE = 2;

// ---- published tables -----------------------------------------------------------------
// Constant: the firmware's callers only read them.

constexpr VariableServicesProtocol SmmVariableServices = {
    GetVariableEntry,
    GetNextVariableNameEntry,
    SmmSetVariableEntry,
    QueryVariableInfoEntry,
};

constexpr VariableServicesProtocol DriverVariableServices = {
    GetVariableEntry,
    GetNextVariableNameEntry,
    SetVariableEntry,
    QueryVariableInfoEntry,
};

// ---- notifications --------------------------------------------------------------------

EFI_STATUS EFIAPI OnExitBootServicesNotify(const EFI_GUID*, void*, EFI_HANDLE) {
  if (gDriver != nullptr) gDriver->Startup.LibraryBootServicesEnded = true;
  return EFI_SUCCESS;
}

// ---- library set-up ----------------------------------------------------------------------

// The SMRAM ranges, into a pool buffer the driver keeps.
EFI_STATUS ReadSmramRanges(Driver& d) {
  const PlatformOps& p = *d.Platform;
  UINTN count = p.GetSmramRanges(p.Context, nullptr, 0);
  if (count == 0) return EFI_NOT_FOUND;
  void* buffer = nullptr;
  if (EFI_ERROR(p.SmmAllocatePool(p.Context, EfiRuntimeServicesData, count * sizeof(SmramRange),
                                  &buffer)))
    return EFI_OUT_OF_RESOURCES;
  auto* ranges = static_cast<SmramRange*>(buffer);
  UINTN filled = p.GetSmramRanges(p.Context, ranges, count);
  d.Startup.SmramRanges = ranges;
  d.Startup.SmramRangeCount = filled < count ? filled : count;
  return EFI_SUCCESS;
}

void FreeSmramRanges(Driver& d) {
  if (d.Startup.SmramRanges != nullptr)
    (void)d.Platform->SmmFreePool(d.Platform->Context, d.Startup.SmramRanges);
  d.Startup.SmramRanges = nullptr;
  d.Startup.SmramRangeCount = 0;
}

bool InsideSmram(const Driver& d, UINT64 address, UINT64 size) {
  for (UINTN i = 0; i < d.Startup.SmramRangeCount; ++i) {
    const SmramRange& r = d.Startup.SmramRanges[i];
    if (address >= r.PhysicalStart && size <= r.PhysicalSize &&
        address - r.PhysicalStart <= r.PhysicalSize - size)
      return true;
  }
  return false;
}

EFI_STATUS LibrarySetUp(Driver& d) {
  const PlatformOps& p = *d.Platform;
  // 1-2: the SMM services, boot services and runtime services are the platform table.
  // 3: the SMRAM ranges decide what the peer may name.
  EFI_STATUS s = ReadSmramRanges(d);
  if (EFI_ERROR(s)) return s;
  // 4: the HOB list, where store initialisation finds the store hand-over block.
  d.Startup.HobList = p.FindSystemConfigurationTable(p.Context, &EFI_HOB_LIST_GUID);
  // 5: the delay timer is calibrated by the platform; the variable logic needs no delay of its own.
  // 6: the SMM copy of the runtime-services table.  When the SMM configuration
  // table has none, the only other copy is the system table's, outside SMM:
  // it must never receive SMM addresses, so nothing is patched then.
  d.Startup.RuntimeServices = static_cast<EFI_RUNTIME_SERVICES*>(
      p.SmmFindConfigurationTable(p.Context, &SMM_RUNTIME_SERVICES_TABLE_GUID));
  // 7: the certificate parser's pool (without it every parse fails) and the
  // library's own exit-boot-services flag (without the notification the flag
  // stays clear, and the variable logic does not read it).
  (void)CertPoolCreate(d);
  if (p.InSmm(p.Context))
    (void)p.SmmRegisterProtocolNotify(p.Context, &SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID,
                                      OnExitBootServicesNotify);
  // 8: the buffer validator; without it the communication handler ignores every request.
  void* validator = nullptr;
  if (!EFI_ERROR(p.SmmLocateProtocol(p.Context, &COMM_BUFFER_VALIDATOR_PROTOCOL_GUID, &validator)))
    d.Startup.CommBufferValidator = static_cast<const CommBufferValidatorProtocol*>(validator);
  // 9: the DXE services are reached through the platform table (GetMemorySpaceDescriptor).
  return EFI_SUCCESS;
}

// ---- the hand-over from the peer --------------------------------------------------------

// What the peer's records said, before it is trusted.
struct PeerHandOver {
  bool RecordsRead = false;  // the StoreList and both VarStore records could be read
  bool NvImageSafe = false;  // [PeerNvBegin, + PeerNvSize) may be read and written
  bool VolatileImageSafe = false;
  bool SyncFlagsSafe = false;
  PeerStores Stores;
  UINT8* SyncFlags = nullptr;
};

PeerHandOver ReadPeerRecords(const Driver& d, const MailBoxData& mailbox) {
  PeerHandOver h;
  h.SyncFlagsSafe = PeerRangeIsSafe(d, mailbox.PeerSyncFlags, PEER_SYNC_FLAGS_SIZE);
  h.SyncFlags = reinterpret_cast<UINT8*>(mailbox.PeerSyncFlags);
  if (!PeerRangeIsSafe(d, mailbox.PeerStoreList, sizeof(StoreList))) return h;
  const UINT8* list = reinterpret_cast<const UINT8*>(mailbox.PeerStoreList);
  UINT64 nv = ReadU64(list + PEER_LIST_NV_STORE);
  UINT64 vol = ReadU64(list + PEER_LIST_VOLATILE_STORE);
  if (!PeerRangeIsSafe(d, nv, sizeof(VarStore)) || !PeerRangeIsSafe(d, vol, sizeof(VarStore)))
    return h;
  const UINT8* nvStore = reinterpret_cast<const UINT8*>(nv);
  const UINT8* volStore = reinterpret_cast<const UINT8*>(vol);
  h.Stores.PeerNvBegin = reinterpret_cast<UINT8*>(ReadU64(nvStore + offsetof(VarStore, Begin)));
  h.Stores.PeerNvSize = ReadU64(nvStore + offsetof(VarStore, Size));
  h.Stores.PeerNvHeaderSize = ReadU32(nvStore + offsetof(VarStore, HeaderSize));
  h.Stores.PeerVolatileBegin =
      reinterpret_cast<UINT8*>(ReadU64(volStore + offsetof(VarStore, Begin)));
  h.Stores.PeerVolatileSize = ReadU64(volStore + offsetof(VarStore, Size));
  h.RecordsRead = true;
  h.NvImageSafe =
      PeerRangeIsSafe(d, reinterpret_cast<uintptr_t>(h.Stores.PeerNvBegin), h.Stores.PeerNvSize);
  h.VolatileImageSafe = PeerRangeIsSafe(d, reinterpret_cast<uintptr_t>(h.Stores.PeerVolatileBegin),
                                        h.Stores.PeerVolatileSize);
  return h;
}

// Copies the peer's image over one of the driver's stores and re-opens it.
void TakeOverImage(VarStore& store, const UINT8* peerImage) {
  CopyMem(store.Begin, peerImage, store.Size);
  ScanStore(store);
  LocateFreeSpace(store);
}

// Puts the variable services into the SMM copy of the runtime-services table,
// but only a table that lies wholly inside SMRAM.
void PatchRuntimeServices(Driver& d) {
  EFI_RUNTIME_SERVICES* rt = d.Startup.RuntimeServices;
  if (rt == nullptr || !InsideSmram(d, reinterpret_cast<uintptr_t>(rt), sizeof *rt)) return;
  rt->GetVariable = GetVariableEntry;
  rt->GetNextVariableName = GetNextVariableNameEntry;
  rt->SetVariable = SetVariableEntry;
  rt->QueryVariableInfo = QueryVariableInfoEntry;
}

}  // namespace

// ---- ranges named by the peer ------------------------------------------------------------

bool PeerRangeIsSafe(const Driver& d, UINT64 address, UINT64 size) {
  if (address == 0) return false;
  if (size != 0 && address + (size - 1) < address)
    return false;  // wraps past the top of the address space
  // Without the SMRAM ranges nothing can be told safe.
  if (d.Startup.SmramRanges == nullptr || d.Startup.SmramRangeCount == 0) return false;
  UINT64 last = size == 0 ? address : address + (size - 1);
  for (UINTN i = 0; i < d.Startup.SmramRangeCount; ++i) {
    const SmramRange& r = d.Startup.SmramRanges[i];
    if (r.PhysicalSize == 0) continue;
    UINT64 rLast = r.PhysicalStart + (r.PhysicalSize - 1);
    if (rLast < r.PhysicalStart) rLast = ~UINT64(0);
    if (address <= rLast && last >= r.PhysicalStart) return false;
  }
  if (const CommBufferValidatorProtocol* v = d.Startup.CommBufferValidator) {
    if (EFI_ERROR(v->ValidateBuffer(reinterpret_cast<const void*>(address), size))) return false;
  }
  return true;
}

// ---- the driver entry ---------------------------------------------------------------------

EFI_STATUS VariableDriverEntry(Driver& d, EFI_HANDLE imageHandle) {
  const PlatformOps& p = *d.Platform;
  d.Startup.ImageHandle = imageHandle;
  // 1, 13: the SMM service library is the platform table; nothing to initialise.
  // The get hooks this driver runs with.
  d.Store.GetHookChain = GetHookChain;

  // 2: the flash window is read afresh by store initialisation.
  d.Writer.FlashWindowBase = 0;
  d.Writer.FlashWindowLength = 0;

  // 3
  EFI_STATUS s = InitStores(d);
  if (EFI_ERROR(s)) return s;
  // 4
  InitSecureBoot(d);
  // 5
  d.Services.MorLockKey = 0;

  // 6: the hand-over variable.  A value of another size is no hand-over this driver understands.
  MailBoxData mailbox = {};
  UINTN size = sizeof mailbox;
  s = p.RuntimeGetVariable(p.Context, MAILBOX_VARIABLE_NAME, &DRIVER_GUID, nullptr, &size,
                           &mailbox);
  if (EFI_ERROR(s)) return s;
  if (size != sizeof mailbox) return EFI_INVALID_PARAMETER;

  // 7: the peer's stores, each range checked before it is read.
  PeerHandOver peer = ReadPeerRecords(d, mailbox);
  bool trusted =
      peer.RecordsRead && peer.NvImageSafe && peer.VolatileImageSafe && peer.SyncFlagsSafe;
  if (trusted) {
    d.Startup.Peer = peer.Stores;
    d.Startup.PeerSyncFlags = peer.SyncFlags;
  } else {
    // Nothing the peer named outside the checked ranges is kept, so that no
    // later copy-back can reach it.
    d.Startup.Peer = PeerStores{};
    d.Startup.PeerSyncFlags = nullptr;
    d.Startup.CopyBackDisabled = true;
  }

  // 8: the mailbox has been read; whether the peer's service deletes it
  // changes nothing here.
  (void)p.RuntimeSetVariable(p.Context, MAILBOX_VARIABLE_NAME, &DRIVER_GUID, 0, 0, nullptr);

  StoreList& list = d.Store.List;
  // 9: the variables the peer created so far.
  if (peer.RecordsRead) {
    VarStore& vol = *list.VolatileStore;
    if (peer.Stores.PeerVolatileSize != vol.Size) return EFI_INVALID_PARAMETER;
    if (peer.VolatileImageSafe) TakeOverImage(vol, peer.Stores.PeerVolatileBegin);
  }
  // 10: a memory-only store starts from the peer's image; a flash store was read from the flash.
  if (list.StoreFlags & STORE_FLAG_MEMORY_ONLY) {
    if (peer.RecordsRead) {
      VarStore& nv = *list.NvStore;
      if (peer.Stores.PeerNvSize != nv.Size) return EFI_INVALID_PARAMETER;
      if (peer.NvImageSafe) TakeOverImage(nv, peer.Stores.PeerNvBegin);
    }
    RelocateDefaultsStores(d);
  }
  // 11; the writer verifies the free space of the stores and counts their live figures.
  RebuildNameIndex(d);
  TrackStores(d);
  // 12
  s = InitVariableLockList(d);
  if (EFI_ERROR(s)) return s;

  // 14: from here on requests arrive.
  EFI_HANDLE dispatch = nullptr;
  s = p.SmiHandlerRegister(p.Context, CommBufferHandler, &DRIVER_GUID, &dispatch);
  if (EFI_ERROR(s)) return s;
  // 15: the peer's function is called only where the peer may name memory:
  // an address inside SMRAM (or none) is not called, and start-up goes on.
  if (PeerRangeIsSafe(d, mailbox.PeerReadyFunction, 1)) {
    s = reinterpret_cast<PeerReadyFunction>(mailbox.PeerReadyFunction)();
    if (EFI_ERROR(s)) return s;
  }
  // 16: should the SMM core refuse the notification, ready-to-lock is never
  // reached and the locks stay unarmed; start-up goes on.
  (void)p.SmmRegisterProtocolNotify(p.Context, &SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                    OnReadyToLockNotify);
  // 17
  PatchRuntimeServices(d);
  // 18: an interface the SMM core refuses is one its callers cannot find;
  // the others and the communication handler still serve.
  EFI_HANDLE handle = nullptr;
  (void)p.SmmInstallProtocolInterface(p.Context, &handle, &SMM_VARIABLE_PROTOCOL_GUID,
                                      const_cast<VariableServicesProtocol*>(&SmmVariableServices));
  (void)p.SmmInstallProtocolInterface(
      p.Context, &handle, &DRIVER_GUID,
      const_cast<VariableServicesProtocol*>(&DriverVariableServices));
  (void)p.SmmInstallProtocolInterface(
      p.Context, &handle, &STORE_REPLACEMENT_PROTOCOL_GUID,
      const_cast<StoreReplacementProtocol*>(&StoreReplacementServices));
  d.Startup.PublishedHandle = handle;
  // 19
  return p.SmmInstallConfigurationTable(
      p.Context, &RUNTIME_ACCESS_CONTROL_GUID,
      const_cast<RuntimeAccessControlTable*>(&RuntimeAccessControl), sizeof RuntimeAccessControl);
}

// ---- the image entry -----------------------------------------------------------------------

EFI_STATUS VariableImageEntry(Driver& d, EFI_HANDLE imageHandle) {
  gDriver = &d;
  // The library's exit requests have no path here: every step answers a status.
  EFI_STATUS s = LibrarySetUp(d);
  if (!EFI_ERROR(s)) s = VariableDriverEntry(d, imageHandle);
  if (EFI_ERROR(s)) {
    FreeSmramRanges(d);
    // The communication handler may already be registered (a failure from
    // the peer's ready function on), and after a late failure the runtime
    // table is patched and the protocols installed: every published entry
    // then answers EFI_NOT_READY, so a driver whose start-up failed serves nothing.
    d.Startup.CommBufferValidator = nullptr;
    d.StartUpFailed = true;
  }
  return s;
}
