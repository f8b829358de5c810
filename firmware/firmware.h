// The firmware layer of smmvar.efi: the driver core hosted by a UEFI firmware's
// DXE phase, loaded as a runtime driver (from the UEFI Shell with `load`, or
// early by the boot manager from a Driver#### option).
//
// There is no SMM here.  The layer stands in for what an SMM platform gives
// the core, built on the boot services:
//   - SMM pool and pages are runtime-services data, taken from the boot
//     services before their end (nothing is allocated after it);
//   - the SMM protocol database, its notifications and the SMM configuration
//     table are small private tables of this object;
//   - the one private range the core is told about (in place of SMRAM) is the
//     driver's own loaded image, which holds every table and this object;
//   - a software SMI is a direct call of the handler the core registered,
//     made by the layer's runtime-services slots (variable_services.cpp);
//   - the flash is the store image file (flash_file.cpp), reached through the
//     flash-access protocol the core locates;
//   - the store hand-over block sits in a HOB list of the layer's own.
// The non-SMM runtime services the core calls at start-up are the firmware's
// own variable services, as they stood before this driver replaced them.
//
// All state lives in the one Firmware object; the published EFIAPI entry
// points that receive no context (the flash-access and buffer-validation
// tables, the runtime-services slots) reach it through gFirmware.
#pragma once

#include "driver/comm_buffer.h"
#include "state/driver.h"
#include "platform/platform.h"
#include "uefi_boot.h"
#include "writer/flash_access.h"
#include "writer/init_stores.h"

// ---- the flash: the store region -----------------------------------------------------------
// Either the platform's CFI flash part (cfi_flash.cpp), where the region lies
// right below the firmware's own variable area, or the store image file
// (flash_file.cpp), which only serves until boot services end.
struct StoreRegion {
  UINT64 Base = 0;                    // flash address of the region's first byte
  UINT64 Size = 0;                    // bytes of the region
  UINT64 AreaSize = 0;                // bytes per store area
  bool TwoAreas = false;              // a main/backup pair back to back, else one area
  EFI_FILE_PROTOCOL* File = nullptr;  // the image file, open for reading and writing while the driver serves
  volatile UINT8* Mapped = nullptr;   // the CFI part: Base under the current address map
};

// ---- the four variable slots of the runtime-services table -----------------------------
struct VariableSlots {
  decltype(EFI_RUNTIME_SERVICES::GetVariable) GetVariable = nullptr;
  decltype(EFI_RUNTIME_SERVICES::GetNextVariableName) GetNextVariableName = nullptr;
  decltype(EFI_RUNTIME_SERVICES::SetVariable) SetVariable = nullptr;
  decltype(EFI_RUNTIME_SERVICES::QueryVariableInfo) QueryVariableInfo = nullptr;
};

// ---- what stands in for SMM ---------------------------------------------------------------
// One entry of the private protocol database or configuration table.
struct GuidEntry {
  EFI_GUID Guid;
  void* Pointer;
};
struct ProtocolNotifyEntry {
  EFI_GUID Guid;
  ProtocolNotifyFn Notify;
};
// The core installs three protocols and one table and waits for two protocols;
// the layer installs three (flash access, buffer validation, ready-to-lock).
inline constexpr UINTN PRIVATE_TABLE_CAPACITY = 8;

// The HOB list: the store hand-over block, padded to a multiple of 8 bytes
// as every HOB is, then the end of the list.
inline constexpr UINT16 STORE_HOB_LENGTH = (sizeof(StoreHob) + 7) & ~7u;
struct HobList {
  alignas(8) UINT8 Bytes[STORE_HOB_LENGTH + HOB_HEADER_SIZE];
};

struct Firmware {
  // ---- the firmware around the driver ----
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
  EFI_STATUS_CODE_PROTOCOL* StatusCode = nullptr;  // null when the firmware has none
  SmramRange PrivateRange = {};                     // the driver's loaded image

  StoreRegion Flash;
  HobList Hobs = {};

  // ---- the private SMM stand-ins ----
  GuidEntry Protocols[PRIVATE_TABLE_CAPACITY] = {};
  UINTN ProtocolCount = 0;
  ProtocolNotifyEntry Notifies[PRIVATE_TABLE_CAPACITY] = {};
  UINTN NotifyCount = 0;
  GuidEntry Tables[PRIVATE_TABLE_CAPACITY] = {};
  UINTN TableCount = 0;
  SmiHandlerFn Handler = nullptr;  // registered under DRIVER_GUID

  // ---- the runtime-services slots ----
  VariableSlots FirmwareSlots;  // the firmware's own, as found at load
  bool SlotsInstalled = false;
  EFI_EVENT ExitBootServicesEvent = nullptr;
  // Set for good at ExitBootServices: from then on no boot service is called
  // (BootServices and StatusCode are null).
  bool BootServicesEnded = false;
  EFI_EVENT VirtualAddressEvent = nullptr;

  // ---- the one request buffer (variable_services.cpp), runtime-services data ----
  UINT8* RequestBuffer = nullptr;
  UINTN RequestCapacity = 0;
  bool RequestBusy = false;

  // ---- the runtime pool (platform_ops.cpp), runtime-services data set aside at load ----
  // After ExitBootServices the core's pool requests (the private copies of a
  // request's name and data) are served from it, as SMM pool would serve them.
  UINT8* RuntimePool = nullptr;
  UINTN RuntimePoolSize = 0;
  UINTN RuntimePoolUsed = 0;  // bytes from the start in blocks, free or not
  UINTN RuntimePoolTop = 0;   // offset of the last block's header + 1; 0 without blocks

  PlatformOps Ops = {};
  Driver Core;
};

// UEFI's runtime ConvertPointer service.
using ConvertPointerFn = decltype(EFI_RUNTIME_SERVICES::ConvertPointer);

// The one Firmware, for entry points that receive no context.
extern Firmware* gFirmware;

// ---- the pieces (one file each) ---------------------------------------------------------

// platform_ops.cpp: the PlatformOps table over `fw`, and the private protocol
// installation (notifications of that protocol run at once).
PlatformOps MakePlatformOps(Firmware& fw);
[[nodiscard]] EFI_STATUS InstallPrivateProtocol(Firmware& fw, const EFI_GUID& guid, void* interface);
// The buffer-validation service the communication handler asks.
extern const CommBufferValidatorProtocol PrivateRangeValidator;

// flash_file.cpp: opens `path` on the volume of `device`, finds its store
// areas and fills the HOB list; the file stays open.  Prints why on failure.
[[nodiscard]] EFI_STATUS OpenFlashFile(Firmware& fw, EFI_HANDLE device, const CHAR16* path);
void CloseFlashFile(Firmware& fw);
// The flash-access protocol over the file.
extern const FlashAccessProtocol FileFlashAccess;
// EnableWrites and DisableWrites of a part without write protection.
EFI_STATUS EFIAPI NoWriteProtection();
// Flash addresses of the file: the first byte of the file is FLASH_BASE.
inline constexpr UINT64 FLASH_BASE = 0xFF000000;
// The HOB list's store hand-over block for the region found (both flash layers).
void FillHobList(Firmware& fw);

// cfi_flash.cpp: finds the store region in the platform's flash, right below
// the firmware's own variable area (its volume block protocol tells where
// that is), registers it as runtime memory-mapped I/O and fills the HOB
// list.  EFI_NOT_FOUND, silently, when the flash holds no store region.
[[nodiscard]] EFI_STATUS OpenCfiFlash(Firmware& fw);
// The flash-access protocol over the CFI part.
extern const FlashAccessProtocol CfiFlashAccess;
// SetVirtualAddressMap: the region's mapping.
void ConvertCfiPointers(Firmware& fw, ConvertPointerFn convert);

// variable_services.cpp: puts the four variable services (each a request
// through the core's communication handler) into the runtime-services table,
// and gives the firmware's own back; the table's CRC is recomputed each time.
// The request buffer must be set aside first.
void InstallVariableServices(Firmware& fw);
// The core's own exit-boot-services request (COMM_EXIT_BOOT_SERVICES), from
// the exit-boot-services notification; its status.
EFI_STATUS SendExitBootServices(Firmware& fw);
void RestoreVariableServices(Firmware& fw);
VariableSlots ReadVariableSlots(const EFI_RUNTIME_SERVICES& rt);
