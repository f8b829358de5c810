// Shared UEFI types and values used across the driver core.
//
// Everything here follows the UEFI and PI specifications' own spelling and
// numeric values, so that tables, status codes and attribute bits read the
// same as in any firmware.  The core is freestanding: only <cstdint> and
// <cstddef> are used.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT16 = int16_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using BOOLEAN = bool;
// UCS-2 code unit. char16_t lets names be written as u"BootOrder".
using CHAR16 = char16_t;
using EFI_STATUS = uint64_t;
using EFI_HANDLE = void*;
using EFI_PHYSICAL_ADDRESS = uint64_t;

static_assert(sizeof(void*) == 8, "the driver and its shared layouts assume 64-bit addresses");

// ---- status codes ---------------------------------------------------------
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EfiErr(uint64_t code) { return EFI_ERROR_BIT | code; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErr(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErr(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErr(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErr(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErr(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErr(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErr(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErr(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErr(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErr(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErr(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErr(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErr(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErr(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErr(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErr(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErr(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErr(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErr(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErr(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErr(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErr(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErr(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErr(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErr(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErr(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErr(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErr(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErr(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErr(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErr(33);

inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
// A store was reloaded from its medium: every record address taken before is stale.
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;

constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

// ---- GUIDs ----------------------------------------------------------------
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data4) == 8);

// GUIDs are compared as 16 bytes.
inline bool GuidEquals(const void* a, const void* b) {
  return __builtin_memcmp(a, b, sizeof(EFI_GUID)) == 0;
}

// Vendor GUIDs the UEFI specification defines for its own variables.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
inline constexpr EFI_GUID EFI_HARDWARE_ERROR_VARIABLE = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

// ---- variable attributes --------------------------------------------------
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// ---- memory types used by the driver ---------------------------------------
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiBootServicesData = 4,
  EfiRuntimeServicesData = 6,
};

// ---- EFI_TIME -------------------------------------------------------------
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
