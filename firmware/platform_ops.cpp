// The PlatformOps table of smmvar.efi, over the UEFI boot services (see firmware.h).
#include "driver/startup.h"
#include "firmware.h"
#include "platform/mem.h"

namespace {

Firmware& Fw(void* ctx) { return *static_cast<Firmware*>(ctx); }

// ---- memory ------------------------------------------------------------------------------
// Whatever type the core asks for, its memory is runtime-services data: the
// driver serves the operating system, whose memory map must leave every page
// of it alone.  Once boot services have ended, pool comes from the runtime
// pool set aside at load (the core only takes pool for the length of one
// request then), and pages are not to be had.

// A block of the runtime pool: this header, then the caller's bytes.  Blocks
// are taken from the top; a freed block is given back once every block above
// it is free too, so the pool behaves as the stack of scoped copies it serves.
struct RuntimeBlock {
  UINT32 Size;      // bytes after the header, a multiple of 16
  UINT32 Free;      // 1 once freed
  UINT64 Previous;  // RuntimePoolTop before this block was taken
};
static_assert(sizeof(RuntimeBlock) == 16);

RuntimeBlock* BlockAt(Firmware& fw, UINTN top) {
  return reinterpret_cast<RuntimeBlock*>(fw.RuntimePool + (top - 1));
}

EFI_STATUS RuntimePoolAllocate(Firmware& fw, UINTN size, void** buffer) {
  const UINTN need = (size + 15) & ~UINTN(15);
  if (need < size || need > 0xFFFFFFFFu || fw.RuntimePool == nullptr ||
      fw.RuntimePoolSize - fw.RuntimePoolUsed < need + sizeof(RuntimeBlock))
    return EFI_OUT_OF_RESOURCES;
  const UINTN at = fw.RuntimePoolUsed;
  auto* block = reinterpret_cast<RuntimeBlock*>(fw.RuntimePool + at);
  *block = {UINT32(need), 0, fw.RuntimePoolTop};
  fw.RuntimePoolTop = at + 1;
  fw.RuntimePoolUsed = at + sizeof(RuntimeBlock) + need;
  *buffer = block + 1;
  return EFI_SUCCESS;
}

bool InRuntimePool(const Firmware& fw, const void* buffer) {
  const auto* p = static_cast<const UINT8*>(buffer);
  return fw.RuntimePool != nullptr && p >= fw.RuntimePool + sizeof(RuntimeBlock) &&
         p < fw.RuntimePool + fw.RuntimePoolUsed;
}

EFI_STATUS RuntimePoolFree(Firmware& fw, void* buffer) {
  RuntimeBlock* block = static_cast<RuntimeBlock*>(buffer) - 1;
  if (block->Free != 0) return EFI_INVALID_PARAMETER;
  block->Free = 1;
  while (fw.RuntimePoolTop != 0 && BlockAt(fw, fw.RuntimePoolTop)->Free != 0) {
    fw.RuntimePoolUsed = fw.RuntimePoolTop - 1;
    fw.RuntimePoolTop = BlockAt(fw, fw.RuntimePoolTop)->Previous;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AllocatePool(void* ctx, EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  Firmware& fw = Fw(ctx);
  if (fw.BootServicesEnded) return RuntimePoolAllocate(fw, size, buffer);
  return fw.BootServices->AllocatePool(EfiRuntimeServicesData, size, buffer);
}

EFI_STATUS FreePool(void* ctx, void* buffer) {
  Firmware& fw = Fw(ctx);
  if (InRuntimePool(fw, buffer)) return RuntimePoolFree(fw, buffer);
  if (fw.BootServicesEnded) return EFI_UNSUPPORTED;  // stays allocated: the memory is the OS's to keep away from
  return fw.BootServices->FreePool(buffer);
}

EFI_STATUS AllocatePages(void* ctx, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS* address) {
  Firmware& fw = Fw(ctx);
  if (fw.BootServicesEnded) return EFI_OUT_OF_RESOURCES;
  return fw.BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, address);
}

EFI_STATUS FreePages(void* ctx, EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  Firmware& fw = Fw(ctx);
  if (fw.BootServicesEnded) return EFI_UNSUPPORTED;
  return fw.BootServices->FreePages(address, pages);
}

// ---- the private protocol database and configuration table -------------------------------

void* Find(const GuidEntry* entries, UINTN count, const EFI_GUID* guid) {
  for (UINTN i = 0; i < count; ++i) {
    if (GuidEquals(&entries[i].Guid, guid)) return entries[i].Pointer;
  }
  return nullptr;
}

EFI_STATUS SmmLocateProtocol(void* ctx, const EFI_GUID* protocol, void** interface) {
  Firmware& fw = Fw(ctx);
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = Find(fw.Protocols, fw.ProtocolCount, protocol);
  return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS SmmRegisterProtocolNotify(void* ctx, const EFI_GUID* protocol, ProtocolNotifyFn notify) {
  Firmware& fw = Fw(ctx);
  if (protocol == nullptr || notify == nullptr) return EFI_INVALID_PARAMETER;
  if (fw.NotifyCount == PRIVATE_TABLE_CAPACITY) return EFI_OUT_OF_RESOURCES;
  fw.Notifies[fw.NotifyCount++] = {*protocol, notify};
  return EFI_SUCCESS;
}

EFI_STATUS SmmInstallProtocolInterface(void* ctx, EFI_HANDLE* handle, const EFI_GUID* protocol,
                                       void* interface) {
  Firmware& fw = Fw(ctx);
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  // One handle carries everything installed here.
  if (*handle == nullptr) *handle = &fw.Protocols;
  return InstallPrivateProtocol(fw, *protocol, interface);
}

EFI_STATUS SmiHandlerRegister(void* ctx, SmiHandlerFn handler, const EFI_GUID* handlerGuid,
                              EFI_HANDLE* dispatchHandle) {
  Firmware& fw = Fw(ctx);
  if (handler == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  // Requests are delivered only under the driver's GUID, to one handler.
  if (handlerGuid == nullptr || !GuidEquals(handlerGuid, &DRIVER_GUID)) return EFI_UNSUPPORTED;
  if (fw.Handler != nullptr) return EFI_ALREADY_STARTED;
  fw.Handler = handler;
  *dispatchHandle = &fw.Handler;
  return EFI_SUCCESS;
}

EFI_STATUS SmmInstallConfigurationTable(void* ctx, const EFI_GUID* guid, void* table, UINTN) {
  Firmware& fw = Fw(ctx);
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < fw.TableCount; ++i) {
    if (GuidEquals(&fw.Tables[i].Guid, guid)) {
      fw.Tables[i].Pointer = table;
      return EFI_SUCCESS;
    }
  }
  if (fw.TableCount == PRIVATE_TABLE_CAPACITY) return EFI_OUT_OF_RESOURCES;
  fw.Tables[fw.TableCount++] = {*guid, table};
  return EFI_SUCCESS;
}

void* SmmFindConfigurationTable(void* ctx, const EFI_GUID* guid) {
  Firmware& fw = Fw(ctx);
  return Find(fw.Tables, fw.TableCount, guid);
}

// ---- the private range in place of SMRAM ----------------------------------------------------

bool InSmm(void*) { return false; }

UINTN GetSmramRanges(void* ctx, SmramRange* ranges, UINTN capacity) {
  if (ranges != nullptr && capacity >= 1) ranges[0] = Fw(ctx).PrivateRange;
  return 1;
}

// ---- the system configuration table and the memory space ----------------------------------

// The store hand-over block is in the layer's own HOB list; everything else
// comes from the firmware's table.
void* FindSystemConfigurationTable(void* ctx, const EFI_GUID* guid) {
  Firmware& fw = Fw(ctx);
  if (GuidEquals(guid, &EFI_HOB_LIST_GUID)) return fw.Hobs.Bytes;
  const EFI_SYSTEM_TABLE& st = *fw.SystemTable;
  for (UINTN i = 0; i < st.NumberOfTableEntries; ++i) {
    if (GuidEquals(&st.ConfigurationTable[i].VendorGuid, guid)) return st.ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

// The one flash region the driver may use is the store region the layer found.
EFI_STATUS GetMemorySpaceDescriptor(void* ctx, EFI_PHYSICAL_ADDRESS address, EFI_PHYSICAL_ADDRESS* base,
                                    UINT64* length) {
  const StoreRegion& f = Fw(ctx).Flash;
  if (address < f.Base || address - f.Base >= f.Size) return EFI_NOT_FOUND;
  *base = f.Base;
  *length = f.Size;
  return EFI_SUCCESS;
}

// ---- boot services ------------------------------------------------------------------------

EFI_STATUS LocateProtocol(void* ctx, const EFI_GUID* protocol, void** interface) {
  Firmware& fw = Fw(ctx);
  if (fw.BootServicesEnded) return EFI_NOT_FOUND;
  return fw.BootServices->LocateProtocol(protocol, nullptr, interface);
}

EFI_STATUS LocateHandleBuffer(void* ctx, const EFI_GUID* protocol, UINTN* count, EFI_HANDLE** handles) {
  Firmware& fw = Fw(ctx);
  if (fw.BootServicesEnded) return EFI_NOT_FOUND;
  return fw.BootServices->LocateHandleBuffer(ByProtocol, protocol, nullptr, count, handles);
}

EFI_STATUS HandleProtocol(void* ctx, EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  Firmware& fw = Fw(ctx);
  if (fw.BootServicesEnded) return EFI_UNSUPPORTED;
  return fw.BootServices->HandleProtocol(handle, protocol, interface);
}

// ---- the firmware's own variable services, as they were before this driver ----------------

// Called by the core's start-up only; after ExitBootServices they are not
// reached (the firmware's own driver may no longer be mapped for this one).
EFI_STATUS RuntimeGetVariable(void* ctx, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                              UINTN* dataSize, void* data) {
  const VariableSlots& own = Fw(ctx).FirmwareSlots;
  if (own.GetVariable == nullptr || Fw(ctx).BootServicesEnded) return EFI_NOT_FOUND;
  return own.GetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(guid), attributes, dataSize, data);
}

EFI_STATUS RuntimeSetVariable(void* ctx, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                              UINTN dataSize, const void* data) {
  const VariableSlots& own = Fw(ctx).FirmwareSlots;
  if (own.SetVariable == nullptr || Fw(ctx).BootServicesEnded) return EFI_NOT_FOUND;
  return own.SetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(guid), attributes, dataSize,
                         const_cast<void*>(data));
}

// ---- status codes ---------------------------------------------------------------------------

// The firmware's status-code protocol is a boot-time one: it is forgotten at
// ExitBootServices (entry.cpp) and nothing is reported after it.
void ReportStatusCode(void* ctx, UINT32 type, UINT32 value) {
  EFI_STATUS_CODE_PROTOCOL* sc = Fw(ctx).BootServicesEnded ? nullptr : Fw(ctx).StatusCode;
  if (sc != nullptr) (void)sc->ReportStatusCode(type, value, 0, &DRIVER_GUID, nullptr);  // never looked at
}

// ---- port I/O -------------------------------------------------------------------------------
// Only the real-time clock's CMOS (index and data port), which every PC has,
// reaches the hardware, and only before ExitBootServices: from then on the
// operating system owns the RTC and its index register, and a runtime call
// that moved the index would break its own sequence.  Then the CMOS reads as
// 0 (so the set-up key switch reads as locked) and writes go nowhere.  The
// Super I/O sequence and the delay port belong to one board; on any other
// machine they would change a chip the driver knows nothing of, so here
// they behave as on a board without that chip: writes go nowhere and reads
// answer 0xFF.
constexpr UINT16 CMOS_INDEX = 0x70;
constexpr UINT16 CMOS_DATA = 0x71;

UINT8 IoRead8(void* ctx, UINT16 port) {
  if (port != CMOS_INDEX && port != CMOS_DATA) return 0xFF;
  if (Fw(ctx).BootServicesEnded) return 0;
  UINT8 value;
  __asm__ __volatile__("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void IoWrite8(void* ctx, UINT16 port, UINT8 value) {
  if (port != CMOS_INDEX && port != CMOS_DATA) return;
  if (Fw(ctx).BootServicesEnded) return;
  __asm__ __volatile__("outb %0, %1" : : "a"(value), "Nd"(port));
}

// ---- the buffer-validation service ----------------------------------------------------------

// A buffer the driver may use lies wholly outside the driver's own image.
EFI_STATUS EFIAPI ValidateBuffer(const void* buffer, UINT64 size) {
  const UINT64 address = reinterpret_cast<UINTN>(buffer);
  if (address == 0) return EFI_INVALID_PARAMETER;
  if (size != 0 && address + (size - 1) < address) return EFI_INVALID_PARAMETER;  // wraps
  const SmramRange& r = gFirmware->PrivateRange;
  const UINT64 last = size == 0 ? address : address + (size - 1);
  if (r.PhysicalSize != 0 && address <= r.PhysicalStart + (r.PhysicalSize - 1) && last >= r.PhysicalStart)
    return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

}  // namespace

const CommBufferValidatorProtocol PrivateRangeValidator = {ValidateBuffer};

EFI_STATUS InstallPrivateProtocol(Firmware& fw, const EFI_GUID& guid, void* interface) {
  if (fw.ProtocolCount == PRIVATE_TABLE_CAPACITY) return EFI_OUT_OF_RESOURCES;
  fw.Protocols[fw.ProtocolCount++] = {guid, interface};
  for (UINTN i = 0; i < fw.NotifyCount; ++i) {
    if (GuidEquals(&fw.Notifies[i].Guid, &guid)) (void)fw.Notifies[i].Notify(&guid, interface, &fw.Protocols);
  }
  return EFI_SUCCESS;
}

PlatformOps MakePlatformOps(Firmware& fw) {
  PlatformOps ops = {};
  ops.Context = &fw;
  ops.SmmAllocatePool = AllocatePool;
  ops.SmmFreePool = FreePool;
  ops.SmmAllocatePages = AllocatePages;
  ops.SmmFreePages = FreePages;
  ops.SmmLocateProtocol = SmmLocateProtocol;
  ops.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  ops.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  ops.SmiHandlerRegister = SmiHandlerRegister;
  ops.SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  ops.SmmFindConfigurationTable = SmmFindConfigurationTable;
  ops.InSmm = InSmm;
  ops.GetSmramRanges = GetSmramRanges;
  ops.FindSystemConfigurationTable = FindSystemConfigurationTable;
  ops.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  ops.LocateProtocol = LocateProtocol;
  ops.FreePool = FreePool;
  ops.LocateHandleBuffer = LocateHandleBuffer;
  ops.HandleProtocol = HandleProtocol;
  ops.RuntimeGetVariable = RuntimeGetVariable;
  ops.RuntimeSetVariable = RuntimeSetVariable;
  ops.ReportStatusCode = ReportStatusCode;
  ops.IoRead8 = IoRead8;
  ops.IoWrite8 = IoWrite8;
  return ops;
}
