#include "host/platform.h"

#include <cstring>

namespace host {
namespace {

Firmware& F(void* ctx) { return *Firmware::From(ctx); }

}  // namespace

// The PlatformOps entries: each finds its firmware through the context.
namespace thunk {

// ---- SMM services table ----

EFI_STATUS SmmAllocatePool(void* ctx, EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  return F(ctx).Mem().AllocatePool(MemKind::SmmPool, type, size, buffer);
}
EFI_STATUS SmmFreePool(void* ctx, void* buffer) { return F(ctx).Mem().FreePool(MemKind::SmmPool, buffer); }
EFI_STATUS SmmAllocatePages(void* ctx, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* address) {
  return F(ctx).Mem().AllocatePages(type, pages, address);
}
EFI_STATUS SmmFreePages(void* ctx, EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  return F(ctx).Mem().FreePages(address, pages);
}
// The databases take the GUID by reference, so a null pointer has to be turned away before it is
// dereferenced; the other GUID thunks that dereference do the same.
EFI_STATUS SmmLocateProtocol(void* ctx, const EFI_GUID* protocol, void** interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return F(ctx).Smm().Locate(*protocol, interface);
}
EFI_STATUS SmmRegisterProtocolNotify(void* ctx, const EFI_GUID* protocol, ProtocolNotifyFn notify) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return F(ctx).Smm().RegisterNotify(*protocol, notify);
}
EFI_STATUS SmmInstallProtocolInterface(void* ctx, EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return F(ctx).Smm().Install(handle, *protocol, interface);
}
EFI_STATUS SmiHandlerRegister(void* ctx, SmiHandlerFn handler, const EFI_GUID* handlerGuid,
                              EFI_HANDLE* dispatchHandle) {
  return F(ctx).Smi().Register(handler, handlerGuid, dispatchHandle);
}
EFI_STATUS SmmInstallConfigurationTable(void* ctx, const EFI_GUID* guid, void* table, UINTN size) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return F(ctx).SmmTables().Install(*guid, table, size);
}
void* SmmFindConfigurationTable(void* ctx, const EFI_GUID* guid) {
  return guid ? F(ctx).SmmTables().Find(*guid) : nullptr;
}

// ---- SMM base and access ----

bool InSmm(void* ctx) { return F(ctx).InSmm(); }
// The answer is the number of ranges that exist, not the number written. With null or a capacity
// of 0 nothing is stored and 1 still comes back, so a caller can ask for the count first.
UINTN GetSmramRanges(void* ctx, SmramRange* ranges, UINTN capacity) {
  Memory& m = F(ctx).Mem();
  if (ranges != nullptr && capacity >= 1)
    ranges[0] = {reinterpret_cast<uintptr_t>(m.SmramBase()), UINT64(m.SmramSize())};
  return 1;
}

// ---- system configuration table and DXE services ----

void* FindSystemConfigurationTable(void* ctx, const EFI_GUID* guid) {
  return guid ? F(ctx).SystemTables().Find(*guid) : nullptr;
}
EFI_STATUS GetMemorySpaceDescriptor(void* ctx, EFI_PHYSICAL_ADDRESS address, EFI_PHYSICAL_ADDRESS* base,
                                    UINT64* length) {
  Firmware& fw = F(ctx);
  if (base == nullptr || length == nullptr) return EFI_INVALID_PARAMETER;
  // The table's presence decides whether the service exists at all, so removing it gives
  // EFI_UNSUPPORTED even for an address that MemorySpace() knows.
  if (fw.SystemTables().Find(DXE_SERVICES_TABLE_GUID) == nullptr) return EFI_UNSUPPORTED;
  MemorySpaceRegion r;
  EFI_STATUS s = fw.MemorySpace().GetDescriptor(address, &r);
  // Leaving here keeps the caller's base and length untouched when no region holds the address.
  if (s != EFI_SUCCESS) return s;
  *base = r.Base;
  *length = r.Length;
  return EFI_SUCCESS;
}

// ---- boot services ----

EFI_STATUS LocateProtocol(void* ctx, const EFI_GUID* protocol, void** interface) {
  Firmware& fw = F(ctx);
  // The gate comes before the argument checks, so a late call is recorded as a fault even when its
  // arguments are bad too.
  if (!fw.BootServiceCall("LocateProtocol")) return EFI_UNSUPPORTED;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return fw.Boot().Locate(*protocol, interface);
}
EFI_STATUS FreePool(void* ctx, void* buffer) {
  Firmware& fw = F(ctx);
  if (!fw.BootServiceCall("FreePool")) return EFI_UNSUPPORTED;
  return fw.Mem().FreePool(MemKind::BootPool, buffer);
}
EFI_STATUS LocateHandleBuffer(void* ctx, const EFI_GUID* protocol, UINTN* count, EFI_HANDLE** handles) {
  Firmware& fw = F(ctx);
  if (!fw.BootServiceCall("LocateHandleBuffer")) return EFI_UNSUPPORTED;
  if (protocol == nullptr || count == nullptr || handles == nullptr) return EFI_INVALID_PARAMETER;
  // The outputs are cleared before anything can fail, so both the not-found and the out-of-memory
  // return leave a count of 0 and a null array.
  std::vector<EFI_HANDLE> found = fw.Boot().HandlesFor(*protocol);
  *count = 0;
  *handles = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  void* array;
  // The caller owns this array and gives it back through the FreePool thunk, which frees BootPool
  // blocks; another kind here would make that free a fault. Three handles of 8 bytes take a
  // 24-byte block, which counts as outstanding until then.
  EFI_STATUS s = fw.Mem().AllocatePool(MemKind::BootPool, EfiBootServicesData, found.size() * sizeof(EFI_HANDLE),
                                       &array);
  if (s != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(array, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = found.size();
  *handles = static_cast<EFI_HANDLE*>(array);
  return EFI_SUCCESS;
}
EFI_STATUS HandleProtocol(void* ctx, EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  Firmware& fw = F(ctx);
  if (!fw.BootServiceCall("HandleProtocol")) return EFI_UNSUPPORTED;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return fw.Boot().HandleProtocol(handle, *protocol, interface);
}

// ---- non-SMM runtime services ----

EFI_STATUS RuntimeGetVariable(void* ctx, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                              UINTN* dataSize, void* data) {
  return F(ctx).Runtime().Get(name, guid, attributes, dataSize, data);
}
EFI_STATUS RuntimeSetVariable(void* ctx, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                              UINTN dataSize, const void* data) {
  return F(ctx).Runtime().Set(name, guid, attributes, dataSize, data);
}

// ---- status codes and port I/O ----

void ReportStatusCode(void* ctx, UINT32 type, UINT32 value) {
  Firmware& fw = F(ctx);
  // The current SMM state is logged with the code, so a log entry tells in which mode it was
  // reported.
  fw.StatusCodeLog().Report(type, value, fw.InSmm());
}
UINT8 IoRead8(void* ctx, UINT16 port) { return F(ctx).Ports().Read8(port); }
void IoWrite8(void* ctx, UINT16 port, UINT8 value) { F(ctx).Ports().Write8(port, value); }

}  // namespace thunk

Firmware::Firmware(FirmwareOptions options) : mem_(options.SmramSize, &faults_) {
  mem_.SetPageFill(options.PageFill);
  ops_ = PlatformOps{
      this,
      thunk::SmmAllocatePool,
      thunk::SmmFreePool,
      thunk::SmmAllocatePages,
      thunk::SmmFreePages,
      thunk::SmmLocateProtocol,
      thunk::SmmRegisterProtocolNotify,
      thunk::SmmInstallProtocolInterface,
      thunk::SmiHandlerRegister,
      thunk::SmmInstallConfigurationTable,
      thunk::SmmFindConfigurationTable,
      thunk::InSmm,
      thunk::GetSmramRanges,
      thunk::FindSystemConfigurationTable,
      thunk::GetMemorySpaceDescriptor,
      thunk::LocateProtocol,
      thunk::FreePool,
      thunk::LocateHandleBuffer,
      thunk::HandleProtocol,
      thunk::RuntimeGetVariable,
      thunk::RuntimeSetVariable,
      thunk::ReportStatusCode,
      thunk::IoRead8,
      thunk::IoWrite8,
  };
  systemTables_.Install(DXE_SERVICES_TABLE_GUID, &dxeServices_, sizeof dxeServices_);
}

Firmware::~Firmware() = default;

FirmwareVolume& Firmware::AddFirmwareVolume() {
  volumes_.push_back(std::make_unique<FirmwareVolume>(*this));
  // Volumes are held by pointer, so this reference stays valid when volumes_ grows with later
  // calls.
  FirmwareVolume& fv = *volumes_.back();
  fv.handle_ = boot_.InstallNew(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, fv.Protocol());
  return fv;
}

uint8_t* Firmware::InstallHobList(const std::vector<uint8_t>& list) {
  // Assigning may move the buffer, so a pointer from an earlier call must not be used after this
  // one.
  hobList_ = list;
  if (hobList_.empty()) {
    // An empty list is installed as null, in line with HobList(), instead of whatever data() gives
    // for an empty vector.
    systemTables_.Install(EFI_HOB_LIST_GUID, nullptr);
    return nullptr;
  }
  systemTables_.Install(EFI_HOB_LIST_GUID, hobList_.data());
  return hobList_.data();
}

void Firmware::ExitBootServices() {
  if (bootServicesEnded_) return;
  // The flag is set before the protocol is installed, so a notification run by the install that
  // still calls a boot service is recorded as a fault. A second call returns above and installs
  // nothing.
  bootServicesEnded_ = true;
  smm_.InstallNew(SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, nullptr);
}

bool Firmware::BootServiceCall(const char* service) {
  if (!bootServicesEnded_) return true;
  faults_.Record(std::string("boot service ") + service + " called after ExitBootServices");
  return false;
}

}  // namespace host
