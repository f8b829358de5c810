// The store replacement service and the runtime-access switch.
//
// Other SMM code that has prepared a new store image, or written new flash
// areas, moves the variable store there without losing the protected
// variables (the CarryOverList variables, "BootOrder" and the boot options it
// lists): MergeIntoImage merges them into a caller's image (and may write it
// over the main store); SwitchFlashAreas points the main store at new areas,
// reloads it from there and carries them over.  In both the caller's image
// wins: a protected variable is copied only where the new image lacks it.
//
// SwitchFlashAreas keeps the store whole on every path: when the new areas
// cannot be loaded, the old area addresses and the old content come back, and
// the defaults stores and the NameIndex are re-opened over them.
#pragma once

#include "platform/uefi.h"

struct Driver;

inline constexpr EFI_GUID STORE_REPLACEMENT_PROTOCOL_GUID = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};
// The 8-byte SMM configuration table holding the address of SetRuntimeAccessRequired.
inline constexpr EFI_GUID RUNTIME_ACCESS_CONTROL_GUID = {
    0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};
// The raw file that spans the record area of a store area.
inline constexpr EFI_GUID NVRAM_FILE_GUID = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;

// Two operations in this order; each takes the protocol pointer first and ignores it.
struct StoreReplacementProtocol {
  // Laid out by hand: clang-format would break each member before its parameter list.
  // clang-format off
  EFI_STATUS(EFIAPI* MergeIntoImage)(const StoreReplacementProtocol* self, UINT8* image,
                                     UINT64 size, BOOLEAN writeBack);
  EFI_STATUS(EFIAPI* SwitchFlashAreas)(const StoreReplacementProtocol* self, UINT64 newMainArea,
                                       UINT64 newBackupArea, UINT64 size);
  // clang-format on
};
static_assert(offsetof(StoreReplacementProtocol, MergeIntoImage) == 0);
static_assert(offsetof(StoreReplacementProtocol, SwitchFlashAreas) == 8);

// The RuntimeAccessControl table: 8 bytes, the address of the switch.
struct RuntimeAccessControlTable {
  EFI_STATUS(EFIAPI* SetRuntimeAccessRequired)(BOOLEAN allowAll);
};
static_assert(sizeof(RuntimeAccessControlTable) == 8);

// The published tables (through gDriver).
extern const StoreReplacementProtocol StoreReplacementServices;
extern const RuntimeAccessControlTable RuntimeAccessControl;

// Merges the protected variables of the main store into the caller's store
// image where it lacks them; with writeBack, rewrites the main store from the
// merged image.  The image must carry a valid area header whose FvLength is size,
// and must not share a byte with the driver's store images or scratch pool
// (EFI_INVALID_PARAMETER).
[[nodiscard]] EFI_STATUS MergeIntoImage(Driver& d, UINT8* image, UINT64 size, bool writeBack);

// Moves the main store to new flash areas the caller has written (newBackupArea
// 0 for none), both inside the flash window.
[[nodiscard]] EFI_STATUS SwitchFlashAreas(Driver& d, UINT64 newMainArea, UINT64 newBackupArea,
                                          UINT64 size);

// allowAll true: variables without the runtime flag stay visible after the end
// of boot services; false: they are hidden again.  Always EFI_SUCCESS.
[[nodiscard]] EFI_STATUS SetRuntimeAccessRequired(Driver& d, bool allowAll);
