// FlashAccess: the platform's flash service, as the flash device calls it.
//
// Reached through the flash-access protocol 00FED7C6-AD32-4793-8194-D2D241A33F10,
// whose first function stores the FlashAccess pointer in its out-argument.
// Addresses are flash addresses.  The device relies on:
//   Read    copies flash bytes into memory;
//   Erase   sets to 0xFF every 4 KiB block that the range touches;
//   Write   programs bytes: bits only go from 1 to 0;
//   EnableWrites / DisableWrites open and close the part for Erase and Write.
// Entry 3 is not used.
#pragma once

#include "platform/uefi.h"

inline constexpr EFI_GUID FLASH_ACCESS_PROTOCOL_GUID = {
    0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};

inline constexpr UINT64 FLASH_BLOCK_SIZE = 4096;

struct FlashAccess {
  EFI_STATUS(EFIAPI* Read)(UINT64 address, UINT64 length, void* buffer);
  EFI_STATUS(EFIAPI* Erase)(UINT64 address, UINT64 length);
  EFI_STATUS(EFIAPI* Write)(UINT64 address, UINT64 length, const void* buffer);
  void* Unused;
  EFI_STATUS(EFIAPI* EnableWrites)();
  EFI_STATUS(EFIAPI* DisableWrites)();
};
static_assert(sizeof(FlashAccess) == 48);
static_assert(offsetof(FlashAccess, Erase) == 8);
static_assert(offsetof(FlashAccess, Write) == 16);
static_assert(offsetof(FlashAccess, EnableWrites) == 32);
static_assert(offsetof(FlashAccess, DisableWrites) == 40);

// The protocol interface: its first function is GetFlashAccess.
struct FlashAccessProtocol {
  EFI_STATUS(EFIAPI* GetFlashAccess)(FlashAccess** flash);
};
