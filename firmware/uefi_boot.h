// The UEFI boot-time tables and protocols the firmware layer uses: the system
// table, the boot services, the loaded-image, simple-file-system, file,
// and text-output protocols, and PI's status-code protocol.
//
// Laid out as the UEFI 2.x and PI 1.x standards define them.  Slots the layer
// never calls keep the generic EFI_UNUSED_SERVICE type, only to hold the
// table's layout; the runtime-services table is the core's
// (platform/runtime_services.h).
#pragma once

#include "platform/runtime_services.h"
#include "platform/uefi.h"

using EFI_EVENT = void*;
using EFI_TPL = UINTN;

// A larger value is a higher priority: a queued event notification runs only once the current
// level drops below the notification's own. Work at TPL_CALLBACK therefore holds back
// notifications at 8 or lower, while TPL_NOTIFY ones at 16 can still interrupt it.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// The fixed UINT32 base keeps these enums four bytes wide, as the firmware's calling convention
// expects. With AllocateAnyPages the address passed in is ignored and serves only as output.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages = 0 };
// With ByProtocol the searchKey argument of LocateHandleBuffer is ignored, which is why callers
// can pass null for it.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { ByProtocol = 2 };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT event, void* context);

// ---- the boot services ------------------------------------------------------------------
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL newTpl);
  void(EFIAPI* RestoreTPL)(EFI_TPL oldTpl);
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* memoryMapSize, void* memoryMap, UINTN* mapKey, UINTN* descriptorSize,
                                   UINT32* descriptorVersion);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE poolType, UINTN size, void** buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* buffer);
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                  void* notifyContext, EFI_EVENT* event);
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_UNUSED_SERVICE SignalEvent;
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                               EFI_INTERFACE_TYPE interfaceType, void* interface);
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  void* Reserved;
  EFI_UNUSED_SERVICE RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE imageHandle, UINTN mapKey);
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_UNUSED_SERVICE Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                         void* searchKey, UINTN* count, EFI_HANDLE** buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_STATUS(EFIAPI* CalculateCrc32)(const void* data, UINTN dataSize, UINT32* crc32);
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  EFI_UNUSED_SERVICE CreateEventEx;
};
// After the 24-byte header each slot takes 8 bytes, so slot n lies at 24 + 8n: AllocatePages is
// slot 2, at 40, and CalculateCrc32 is slot 40, at 344. The 44 slots give the total of 376. A slot
// added or lost shifts all that follow, and a call would then land in the wrong service.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// ---- console output ---------------------------------------------------------------------
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  // Only the leading members are declared, so this type is for use through the firmware's pointer;
  // its sizeof is not the size of the real protocol.
  EFI_UNUSED_SERVICE Reset;
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
};

// ---- the system table -------------------------------------------------------------------
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
// The system table points to an array of these, so the size is also the stride: entry 3 starts at
// byte 72.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes of padding follow this field, since the next handle needs 8-byte alignment: the
  // revision is at 32 and ConsoleInHandle at 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Installing a configuration table can change both this count and the array pointer below, so
  // read them together at each search instead of keeping copies.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// ---- the loaded image -------------------------------------------------------------------
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;  // the device the image was loaded from
  void* FilePath;
  void* Reserved;
  // The options are raw bytes with no promised terminator, so a reader must stop at this size; as
  // UTF-16 text, 10 bytes hold 5 characters.
  UINT32 LoadOptionsSize;   // bytes
  void* LoadOptions;
  void* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_UNUSED_SERVICE Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);

// ---- files --------------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Open accepts read alone or read together with write (1 | 2 = 3); write alone is not a valid
// mode.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// SetPosition to this moves to the end of the file.
inline constexpr UINT64 EFI_FILE_POSITION_END = 0xFFFFFFFFFFFFFFFFull;

// Each open handle keeps its own byte position, which Read and Write start from and advance.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  // The name is resolved relative to self, which may be a directory such as the volume's root. The
  // new handle is independent of self and needs its own Close.
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** newHandle, const CHAR16* fileName,
                           UINT64 openMode, UINT64 attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
  EFI_UNUSED_SERVICE Delete;
  // bufferSize is in and out: the room on entry, the bytes read on return. At the end of the file
  // the call succeeds with 0 bytes, so a short read shows only in this count.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* bufferSize, void* buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* self, UINTN* bufferSize, const void* buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* self, UINT64* position);
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* self, UINT64 position);
  EFI_UNUSED_SERVICE GetInfo;
  EFI_UNUSED_SERVICE SetInfo;
  // Written data may sit in the file system's cache until this pushes it to the device.
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* self);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 40);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  // The root directory is returned as an open file handle, which the caller must Close.
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};

// ---- PI's status-code runtime protocol --------------------------------------------------
inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                                       const void* data);
};

// ---- PI's DXE services: the GCD memory space ----------------------------------------------
// (its table is found in the system configuration table under DXE_SERVICES_TABLE_GUID)
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
};
enum EFI_GCD_ALLOCATE_TYPE : UINT32 { EfiGcdAllocateAddress = 4 };

inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* AddMemorySpace)(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                     UINT64 capabilities);
  EFI_STATUS(EFIAPI* AllocateMemorySpace)(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type,
                                          UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS* base,
                                          EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  EFI_UNUSED_SERVICE FreeMemorySpace;
  EFI_UNUSED_SERVICE RemoveMemorySpace;
  EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS base,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
  EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
};
static_assert(offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 24);
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64);

// ---- PI's firmware volume block protocol (far enough to learn a volume's address) --------
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID = {
    0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};
// The file system of a volume that holds the platform's own variables.
inline constexpr EFI_GUID EFI_SYSTEM_NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_UNUSED_SERVICE GetAttributes;
  EFI_UNUSED_SERVICE SetAttributes;
  EFI_STATUS(EFIAPI* GetPhysicalAddress)(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* self, EFI_PHYSICAL_ADDRESS* address);
};
