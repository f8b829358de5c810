// EFI_RUNTIME_SERVICES as the UEFI specification lays it out, far enough for
// the driver to put its variable services into the SMM copy of the table.
// The slots the driver does not touch keep generic pointer types.
#pragma once

#include "platform/uefi.h"

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

using EFI_UNUSED_SERVICE = EFI_STATUS(EFIAPI*)();

struct EFI_RUNTIME_SERVICES {
  // Laid out by hand: clang-format would break each member before its parameter list.
  // clang-format off
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN memoryMapSize, UINTN descriptorSize,
                                           UINT32 descriptorVersion, void* virtualMap);
  // UEFI's ConvertPointer, for a runtime driver's virtual-address-change notification.
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN debugDisposition, void** address);
  EFI_STATUS(EFIAPI* GetVariable)(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                  UINTN* dataSize, void* data);
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS(EFIAPI* SetVariable)(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                  void* data);
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  void(EFIAPI* ResetSystem)(UINT32 resetType, EFI_STATUS resetStatus, UINTN dataSize, void* data);
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 attributes, UINT64* maximumStorageSize,
                                        UINT64* remainingStorageSize, UINT64* maximumVariableSize);
  // clang-format on
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 96);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 120);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);
