// The image entry of smmvar.efi.
//
// Start-up, in order; a failure prints why and ends the load with its status:
//   1. refuse a second copy of the driver (its marker protocol is installed);
//   2. the driver's own image becomes the private range;
//   3. the store region: in the platform's flash right below the
//      firmware's own variable volume (cfi_flash.cpp), registered as
//      runtime memory-mapped I/O, or else the store image file
//      (flash_file.cpp); then the request buffer (runtime-services data,
//      sized over a store area), the one buffer every request uses;
//   4. the firmware's own variable services are kept, and "NvramMailBox" is
//      written through them, as the peer of an SMM variable driver would
//      (it names no peer stores: the firmware's own driver keeps its
//      variables in a format of its own, so nothing is copied back to it);
//   5. the flash-access and buffer-validation protocols and the signature
//      service (secure_boot.cpp) are installed, and the core's image entry
//      runs over the platform table;
//   6. the SMM ready-to-lock point is signalled: the shell that loads the
//      driver runs long after the platform passed it;
//   7. the exit-boot-services and virtual-address-change events, then the
//      four variable slots of the runtime-services table (with the image
//      file they go back to the firmware's own at ExitBootServices; with
//      the flash the driver serves the operating system), and the Secure
//      Boot mode variables;
//   8. the marker protocol, and one line with what is served.
#include "console.h"
#include "driver/startup.h"
#include "driver/virtual_map.h"
#include "firmware.h"
#include "platform/mem.h"
#include "secure_boot.h"
#include "store/lookup.h"

Firmware* gFirmware = nullptr;

namespace {

// Installed on the driver's image handle once it serves, so that a second load is refused.
constexpr EFI_GUID SMMVAR_LOADED_GUID = {
    0xDB29F4F5, 0xFEDA, 0x4A84, {0x95, 0xFD, 0xE6, 0xAC, 0x78, 0xDA, 0x1C, 0x35}};

constexpr const CHAR16* DEFAULT_IMAGE_PATH = u"\\nvram.img";

constinit Firmware TheFirmware;

void Say(const Firmware& fw, const CHAR16* what, EFI_STATUS status) {
  ConsoleLine line;
  line.Text(u"smmvar: ").Text(what);
  if (status != EFI_SUCCESS) line.Text(u": ").Status(status);
  line.Print(*fw.SystemTable);
}

// The image file: a load option holding its path (the optional data of the
// Driver#### option that loaded the driver), else \nvram.img.  The shell's
// `load` passes no options.
const CHAR16* ImagePath(const EFI_LOADED_IMAGE_PROTOCOL& image) {
  const auto* option = static_cast<const CHAR16*>(image.LoadOptions);
  const UINT32 size = image.LoadOptionsSize;
  if (option != nullptr && size >= 4 && option[0] != 0 && NameSize(option, size) <= size) return option;
  return DEFAULT_IMAGE_PATH;
}

// UEFI's memory attributes table, which tells the operating system how to
// map each page of runtime code and data.
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTES_TABLE_GUID = {
    0xDCFA911D, 0x26EB, 0x469F, {0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20}};
constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
constexpr UINT64 EFI_PAGE_SIZE = 4096;
constexpr UINT32 EFI_RUNTIME_SERVICES_CODE = 5;  // EfiRuntimeServicesCode

// The firmware records the code sections of runtime images loaded before
// the end of DXE only; an image loaded later (from a Driver#### option or the
// shell) lies in runtime code memory the table marks EFI_MEMORY_XP, so the
// operating system would map the driver's code non-executable.  Nothing
// changes the table after ExitBootServices: here the entries that cover the
// driver's image lose EFI_MEMORY_XP (pages of its entries that are not the
// driver's are runtime code of the firmware's as well).
void LetTheImageExecute(Firmware& fw) {
  const EFI_SYSTEM_TABLE& st = *fw.SystemTable;
  UINT8* table = nullptr;
  for (UINTN i = 0; i < st.NumberOfTableEntries; ++i) {
    if (GuidEquals(&st.ConfigurationTable[i].VendorGuid, &EFI_MEMORY_ATTRIBUTES_TABLE_GUID))
      table = static_cast<UINT8*>(st.ConfigurationTable[i].VendorTable);
  }
  if (table == nullptr) return;
  const UINT32 count = ReadU32(table + 4);
  const UINT32 size = ReadU32(table + 8);
  const UINT64 first = fw.PrivateRange.PhysicalStart;
  const UINT64 end = first + fw.PrivateRange.PhysicalSize;
  if (size < 40) return;
  for (UINT32 i = 0; i < count; ++i) {
    UINT8* entry = table + 16 + UINTN(i) * size;  // EFI_MEMORY_DESCRIPTOR
    const UINT64 start = ReadU64(entry + 8);
    const UINT64 stop = start + ReadU64(entry + 24) * EFI_PAGE_SIZE;
    if (ReadU32(entry) != EFI_RUNTIME_SERVICES_CODE || stop <= first || start >= end) continue;
    WriteU64(entry + 32, ReadU64(entry + 32) & ~EFI_MEMORY_XP);
  }
}

// The core learns of the end of boot services through its own request; from
// here on the layer calls no boot service and reports no status code.
void EFIAPI OnExitBootServices(EFI_EVENT, void* context) {
  Firmware& fw = *static_cast<Firmware*>(context);
  (void)SendExitBootServices(fw);
  if (fw.Flash.File == nullptr) LetTheImageExecute(fw);
  // The image file is out of reach from here on; the platform's flash is not.
  if (fw.Flash.File != nullptr) RestoreVariableServices(fw);
  fw.BootServicesEnded = true;
  fw.BootServices = nullptr;
  fw.StatusCode = nullptr;
}

// ---- the new address map ----
// The runtime ConvertPointer service is read once the notification starts
// (the table's own pointer is converted last).
EFI_STATUS ConvertOne(void* context, void** pointer) {
  return (*static_cast<ConvertPointerFn*>(context))(0, pointer);
}

template <typename T>
void ConvertSlot(ConvertPointerFn& convert, T** slot) {
  void* p = const_cast<void*>(static_cast<const void*>(*slot));
  if (p != nullptr && !EFI_ERROR(convert(0, &p))) *slot = static_cast<T*>(p);
}

template <typename F>
void ConvertFunction(ConvertPointerFn& convert, F* slot) {
  void* p = nullptr;
  CopyMem(&p, slot, sizeof p);
  if (p != nullptr && !EFI_ERROR(convert(0, &p))) CopyMem(slot, &p, sizeof p);
}

// SetVirtualAddressMap: the core converts its state (and the platform table,
// fw.Ops); the layer converts what it keeps itself.  Everything runs under
// the old map; nothing converted is used before the notification returns.
void EFIAPI OnVirtualAddressChange(EFI_EVENT, void* context) {
  Firmware& fw = *static_cast<Firmware*>(context);
  ConvertPointerFn convert = fw.RuntimeServices->ConvertPointer;
  (void)ConvertDriverPointers(fw.Core, ConvertOne, &convert);
  ConvertCfiPointers(fw, convert);
  ConvertSignatureService(convert);
  ConvertSlot(convert, &fw.RequestBuffer);
  ConvertSlot(convert, &fw.RuntimePool);
  ConvertFunction(convert, &fw.Handler);
  void* range = reinterpret_cast<void*>(UINTN(fw.PrivateRange.PhysicalStart));
  if (range != nullptr && !EFI_ERROR(convert(0, &range))) fw.PrivateRange.PhysicalStart = reinterpret_cast<UINTN>(range);
  for (UINTN i = 0; i < fw.ProtocolCount; ++i) ConvertSlot(convert, &fw.Protocols[i].Pointer);
  for (UINTN i = 0; i < fw.NotifyCount; ++i) ConvertFunction(convert, &fw.Notifies[i].Notify);
  for (UINTN i = 0; i < fw.TableCount; ++i) ConvertSlot(convert, &fw.Tables[i].Pointer);
  ConvertSlot(convert, &fw.SystemTable);
  ConvertSlot(convert, &fw.RuntimeServices);
  ConvertSlot(convert, &gFirmware);
}

// Room for the largest request: a value as large as a whole store area, its
// name and the request header.  The runtime pool holds the core's private
// copies of two such requests' names and data, and what the signature service
// takes for one verification of a signed update (about 25 KiB for a chain of
// three certificates, every block counted as if none were given back before
// the end of the call, as the pool gives them back).
constexpr UINTN REQUEST_OVERHEAD = 4096;
constexpr UINTN RUNTIME_POOL_REQUESTS = 2;
constexpr UINTN SIGNATURE_SERVICE_RESERVE = 64 * 1024;

EFI_STATUS SetAsideRequestBuffer(Firmware& fw) {
  const UINTN capacity = UINTN(fw.Flash.AreaSize) + REQUEST_OVERHEAD;
  // and the block headers
  const UINTN pool = RUNTIME_POOL_REQUESTS * capacity + SIGNATURE_SERVICE_RESERVE + REQUEST_OVERHEAD;
  void* buffer = nullptr;
  void* arena = nullptr;
  EFI_STATUS s = fw.BootServices->AllocatePool(EfiRuntimeServicesData, capacity, &buffer);
  if (!EFI_ERROR(s)) {
    s = fw.BootServices->AllocatePool(EfiRuntimeServicesData, pool, &arena);
    if (EFI_ERROR(s)) (void)fw.BootServices->FreePool(buffer);
  }
  if (EFI_ERROR(s)) {
    Say(fw, u"no room for the request buffer", s);
    return s;
  }
  fw.RequestBuffer = static_cast<UINT8*>(buffer);
  fw.RequestCapacity = capacity;
  fw.RuntimePool = static_cast<UINT8*>(arena);
  fw.RuntimePoolSize = pool;
  return EFI_SUCCESS;
}

// Steps 4 and 5.
EFI_STATUS StartCore(Firmware& fw) {
  fw.FirmwareSlots = ReadVariableSlots(*fw.RuntimeServices);
  MailBoxData mailbox = {};
  EFI_STATUS s = fw.FirmwareSlots.SetVariable(const_cast<CHAR16*>(MAILBOX_VARIABLE_NAME),
                                              const_cast<EFI_GUID*>(&DRIVER_GUID), EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                              sizeof mailbox, &mailbox);
  if (EFI_ERROR(s)) {
    Say(fw, u"the firmware's variable services refused \"NvramMailBox\"", s);
    return s;
  }
  void* status = nullptr;
  if (!EFI_ERROR(fw.BootServices->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &status)))
    fw.StatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(status);
  const FlashAccessProtocol* flash = fw.Flash.File != nullptr ? &FileFlashAccess : &CfiFlashAccess;
  s = InstallPrivateProtocol(fw, FLASH_ACCESS_PROTOCOL_GUID, const_cast<FlashAccessProtocol*>(flash));
  if (!EFI_ERROR(s)) {
    s = InstallPrivateProtocol(fw, COMM_BUFFER_VALIDATOR_PROTOCOL_GUID,
                               const_cast<CommBufferValidatorProtocol*>(&PrivateRangeValidator));
  }
  if (!EFI_ERROR(s)) s = InstallSignatureService(fw);
  if (EFI_ERROR(s)) return s;
  fw.Ops = MakePlatformOps(fw);
  fw.Core.Platform = &fw.Ops;
  s = VariableImageEntry(fw.Core, fw.ImageHandle);
  if (EFI_ERROR(s)) {
    // The driver deletes the mailbox itself once it has read it; a start-up that ended earlier leaves it.
    (void)fw.FirmwareSlots.SetVariable(const_cast<CHAR16*>(MAILBOX_VARIABLE_NAME),
                                       const_cast<EFI_GUID*>(&DRIVER_GUID), 0, 0, nullptr);
    Say(fw, u"the driver did not start", s);
    return s;
  }
  if (fw.Handler == nullptr) {
    Say(fw, u"the driver registered no communication handler", EFI_NOT_STARTED);
    return EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}

void PrintServing(Firmware& fw, const CHAR16* path) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  const EFI_STATUS s = fw.RuntimeServices->QueryVariableInfo(
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, &maximum,
      &remaining, &largest);
  ConsoleLine line;
  line.Text(u"smmvar: serving the variables of ");
  if (fw.Flash.File != nullptr) {
    line.Text(path);
  } else {
    line.Text(u"the flash at ").Hex(fw.Flash.Base);
  }
  line.Text(fw.Flash.TwoAreas ? u", two areas of " : u", one area of ").Hex(fw.Flash.AreaSize).Text(u" bytes");
  if (EFI_ERROR(s)) {
    line.Text(u"; QueryVariableInfo: ").Status(s);
  } else {
    line.Text(u"; non-volatile store ").Hex(maximum).Text(u" bytes, ").Hex(remaining).Text(u" remaining");
  }
  line.Print(*fw.SystemTable);
}

// A load that ends in failure gives back the request buffer and the flash.
void GiveUp(Firmware& fw) {
  if (fw.RequestBuffer != nullptr) (void)fw.BootServices->FreePool(fw.RequestBuffer);
  if (fw.RuntimePool != nullptr) (void)fw.BootServices->FreePool(fw.RuntimePool);
  fw.RequestBuffer = nullptr;
  fw.RequestCapacity = 0;
  fw.RuntimePool = nullptr;
  fw.RuntimePoolSize = 0;
  CloseFlashFile(fw);
}

EFI_STATUS Start(Firmware& fw) {
  EFI_BOOT_SERVICES& bs = *fw.BootServices;
  void* marker = nullptr;
  if (!EFI_ERROR(bs.LocateProtocol(&SMMVAR_LOADED_GUID, nullptr, &marker))) {
    Say(fw, u"already loaded", EFI_ALREADY_STARTED);
    return EFI_ALREADY_STARTED;
  }
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  EFI_STATUS s = bs.HandleProtocol(fw.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&image));
  if (EFI_ERROR(s)) {
    Say(fw, u"no loaded-image protocol on the driver's handle", s);
    return s;
  }
  fw.PrivateRange = {reinterpret_cast<UINTN>(image->ImageBase), image->ImageSize};
  // The platform's flash first; the image file only where it holds no store region.
  const CHAR16* path = ImagePath(*image);
  s = OpenCfiFlash(fw);
  if (s == EFI_NOT_FOUND) {
    if (EFI_ERROR(s = OpenFlashFile(fw, image->DeviceHandle, path))) return s;
  } else if (EFI_ERROR(s)) {
    Say(fw, u"the store region in the flash cannot be mapped for runtime calls", s);
    return s;
  }
  if (EFI_ERROR(s = SetAsideRequestBuffer(fw))) {
    CloseFlashFile(fw);
    return s;
  }
  if (EFI_ERROR(s = StartCore(fw))) {
    GiveUp(fw);
    return s;
  }
  (void)InstallPrivateProtocol(fw, SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);  // only the notifications matter
  s = bs.CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, &fw, &fw.ExitBootServicesEvent);
  if (EFI_ERROR(s)) {
    Say(fw, u"cannot create the exit-boot-services event", s);
    GiveUp(fw);
    return s;
  }
  s = bs.CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, &fw,
                     &fw.VirtualAddressEvent);
  if (EFI_ERROR(s)) {
    Say(fw, u"cannot create the virtual-address-change event", s);
    (void)bs.CloseEvent(fw.ExitBootServicesEvent);
    GiveUp(fw);
    return s;
  }
  InstallVariableServices(fw);
  CreateSecureBootModeVariables(fw);
  EFI_HANDLE handle = fw.ImageHandle;
  // The marker only guards against a second load; the driver serves without it.
  (void)bs.InstallProtocolInterface(&handle, &SMMVAR_LOADED_GUID, EFI_NATIVE_INTERFACE, &fw);
  PrintServing(fw, path);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  Firmware& fw = TheFirmware;
  gFirmware = &fw;
  fw.ImageHandle = imageHandle;
  fw.SystemTable = systemTable;
  fw.BootServices = systemTable->BootServices;
  fw.RuntimeServices = systemTable->RuntimeServices;
  return Start(fw);
}
