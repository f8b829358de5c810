// The operations the driver takes from the firmware around it.
//
// In firmware these come from the SMM services table, the SMM base and access
// protocols, the boot services (before their end), the non-SMM runtime
// services, the HOB list, the DXE services table, the status-code protocol
// and byte-wide port I/O.  The core sees them only through this one table, so
// that the same core runs in SMM and, on a host, against simulated firmware
// (host/).  Every operation receives `Context` first.
//
// Services of other firmware components (flash access, signature
// verification, buffer validation, board settings, the peer driver) are not
// here: the driver finds them through LocateProtocol / the configuration
// tables, and their tables are declared next to the code that uses them.
#pragma once

#include "platform/uefi.h"

// An SMI handler as PI's SmiHandlerRegister takes it.
using SmiHandlerFn = EFI_STATUS(EFIAPI*)(EFI_HANDLE dispatchHandle, const void* context,
                                         void* commBuffer, UINTN* commBufferSize);
// Called once the protocol it waits for is installed.
using ProtocolNotifyFn = EFI_STATUS(EFIAPI*)(const EFI_GUID* protocol, void* interface,
                                             EFI_HANDLE handle);

// One SMRAM range as EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities reports it.
struct SmramRange {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 PhysicalSize;
};

struct PlatformOps {
  // Laid out by hand: clang-format would break each member before its parameter list.
  // clang-format off
  void* Context;

  // ---- SMM services table (EFI_SMM_SYSTEM_TABLE2) ----
  EFI_STATUS (*SmmAllocatePool)(void* ctx, EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  EFI_STATUS (*SmmFreePool)(void* ctx, void* buffer);
  EFI_STATUS (*SmmAllocatePages)(void* ctx, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* address);
  EFI_STATUS (*SmmFreePages)(void* ctx, EFI_PHYSICAL_ADDRESS address, UINTN pages);
  EFI_STATUS (*SmmLocateProtocol)(void* ctx, const EFI_GUID* protocol, void** interface);
  EFI_STATUS (*SmmRegisterProtocolNotify)(void* ctx, const EFI_GUID* protocol,
                                          ProtocolNotifyFn notify);
  EFI_STATUS (*SmmInstallProtocolInterface)(void* ctx, EFI_HANDLE* handle, const EFI_GUID* protocol,
                                            void* interface);
  EFI_STATUS (*SmiHandlerRegister)(void* ctx, SmiHandlerFn handler, const EFI_GUID* handlerGuid,
                                   EFI_HANDLE* dispatchHandle);
  EFI_STATUS (*SmmInstallConfigurationTable)(void* ctx, const EFI_GUID* guid, void* table,
                                             UINTN size);
  // SMM configuration table lookup: the table pointer, or null.
  void* (*SmmFindConfigurationTable)(void* ctx, const EFI_GUID* guid);

  // ---- SMM base and access protocols ----
  bool (*InSmm)(void* ctx);
  // Fills up to `capacity` ranges and answers how many SMRAM ranges exist.
  UINTN (*GetSmramRanges)(void* ctx, SmramRange* ranges, UINTN capacity);

  // ---- system configuration table (HOB list, DXE services) ----
  void* (*FindSystemConfigurationTable)(void* ctx, const EFI_GUID* guid);
  // DXE services GetMemorySpaceDescriptor: base and length of the region holding `address`.
  EFI_STATUS (*GetMemorySpaceDescriptor)(void* ctx, EFI_PHYSICAL_ADDRESS address,
                                         EFI_PHYSICAL_ADDRESS* base, UINT64* length);

  // ---- boot services, only before their end ----
  EFI_STATUS (*LocateProtocol)(void* ctx, const EFI_GUID* protocol, void** interface);
  EFI_STATUS (*FreePool)(void* ctx, void* buffer);
  // LocateHandleBuffer(ByProtocol): the handle array is allocated by the service (FreePool).
  EFI_STATUS (*LocateHandleBuffer)(void* ctx, const EFI_GUID* protocol, UINTN* count,
                                   EFI_HANDLE** handles);
  EFI_STATUS (*HandleProtocol)(void* ctx, EFI_HANDLE handle, const EFI_GUID* protocol,
                               void** interface);

  // ---- non-SMM runtime services, used at start-up for the hand-over variable ----
  EFI_STATUS (*RuntimeGetVariable)(void* ctx, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32* attributes, UINTN* dataSize, void* data);
  EFI_STATUS (*RuntimeSetVariable)(void* ctx, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32 attributes, UINTN dataSize, const void* data);

  // ---- status codes; the driver never depends on the result ----
  void (*ReportStatusCode)(void* ctx, UINT32 type, UINT32 value);

  // ---- byte-wide port I/O ----
  UINT8 (*IoRead8)(void* ctx, UINT16 port);
  void (*IoWrite8)(void* ctx, UINT16 port, UINT8 value);
  // clang-format on
};

// ---- well-known GUIDs of the platform ----
inline constexpr EFI_GUID EFI_HOB_LIST_GUID = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
