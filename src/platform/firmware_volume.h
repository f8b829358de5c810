// EFI_FIRMWARE_VOLUME2_PROTOCOL, as PI (volume 3) lays it out.
//
// The driver reads one raw section of a file through ReadSection; the other
// members are kept with generic pointer types only to hold the table's layout.
#pragma once

#include "platform/uefi.h"

using EFI_SECTION_TYPE = UINT8;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

// ReadSection: with *Buffer null the service allocates the buffer from the
// boot-services pool (the caller gives it back with FreePool) and sets
// *BufferSize; with a caller's buffer smaller than the section, the section
// is cut to *BufferSize bytes and EFI_WARN_BUFFER_TOO_SMALL answered.
using EFI_FV_READ_SECTION = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                void** Buffer, UINTN* BufferSize,
                                                UINT32* AuthenticationStatus);
using EFI_FV_UNUSED_FN = EFI_STATUS(EFIAPI*)();

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_UNUSED_FN GetVolumeAttributes;
  EFI_FV_UNUSED_FN SetVolumeAttributes;
  EFI_FV_UNUSED_FN ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_UNUSED_FN WriteFile;
  EFI_FV_UNUSED_FN GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_UNUSED_FN GetInfo;
  EFI_FV_UNUSED_FN SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
