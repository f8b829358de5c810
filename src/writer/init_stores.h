// Store initialisation at start-up: the store hand-over block, the ScratchPool,
// the main store over the flash region (or in memory only), its defaults reset,
// the defaults stores nested in it, the volatile store and the NameIndex.
//
// The resulting StoreList orders (a defaults store only when its variable is
// found in the main store; the volatile store always last):
//
//   | StoreFlags                          | Entries                                         |
//   |-------------------------------------|-------------------------------------------------|
//   | DEFAULTS_FIRST clear, MFG clear     | main (0x01), StdDefaults (0x07), volatile       |
//   | DEFAULTS_FIRST clear, MFG set       | MfgDefaults, main (0x05), StdDefaults, volatile |
//   | DEFAULTS_FIRST set                  | [MfgDefaults,] StdDefaults, main (0x05), volatile |
#pragma once

#include "platform/uefi.h"
#include "state/varstore.h"
#include "store/scan.h"

struct Driver;

// The store hand-over block: a GUID-extension HOB (type 4) named STORE_HOB_GUID.
inline constexpr EFI_GUID STORE_HOB_GUID = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
inline constexpr UINT16 HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 HOB_TYPE_END_OF_LIST = 0xFFFF;
inline constexpr UINT16 HOB_HEADER_SIZE = 8;

struct __attribute__((packed)) StoreHob {
  UINT16 Type;    // HOB_TYPE_GUID_EXTENSION
  UINT16 Length;  // of the whole block
  UINT32 Reserved;
  EFI_GUID Name;      // STORE_HOB_GUID
  UINT64 MainArea;    // flash address of the first area; must not be 0
  UINT64 BackupArea;  // flash address of the second area; 0 when there is none
  UINT32 Size;        // bytes per area; must not be 0
  UINT32 Unused;      // not read
  UINT32 StoreFlags;  // STORE_FLAG_*; STORE_FLAG_RESET_DEFAULTS cleared once acted on
};
static_assert(sizeof(StoreHob) == 52);
static_assert(offsetof(StoreHob, Type) == 0);
static_assert(offsetof(StoreHob, Length) == 2);
static_assert(offsetof(StoreHob, Reserved) == 4);
static_assert(offsetof(StoreHob, Name) == 8);
static_assert(offsetof(StoreHob, MainArea) == 24);
static_assert(offsetof(StoreHob, BackupArea) == 32);
static_assert(offsetof(StoreHob, Size) == 40);
static_assert(offsetof(StoreHob, Unused) == 44);
static_assert(offsetof(StoreHob, StoreFlags) == 48);

// Sizes.
inline constexpr UINT64 VOLATILE_STORE_SIZE = 0x10000;
inline constexpr UINT64 MEMORY_STORE_SIZE = 0x30000;  // the main store without a hand-over block
inline constexpr UINT64 SCRATCH_MIN_SIZE = 0x10000;   // each scratch buffer holds at least this
inline constexpr UINT32 DEFAULTS_RESET_MODE = 3;      // keep what has no default, and the protected

// The first StoreHob of the HOB list that the image entry found; null without
// one (or without a HOB list).  A block too short to hold the StoreHob fields
// does not count as one.
StoreHob* FindStoreHob(Driver& d);

// Builds every store and the StoreList.  Errors end start-up.
[[nodiscard]] EFI_STATUS InitStores(Driver& d);

// The main store over the region the block names (or in memory only), its
// defaults reset when asked for or when "StdDefaults" is missing, then BuildStoreList.
[[nodiscard]] EFI_STATUS InitMainStore(Driver& d, StoreHob* hob);

// Orders the defaults stores and the main store in the StoreList (by
// StoreFlags) and completes the main store's opening (LocateFreeSpace).
// stdDefaults (optional): what FindDefaultsStore found of "StdDefaults" in
// `main` as it is now (found: its view, else not found), in place of a walk
// that would find the same.
struct DefaultsProbe {
  bool Found;
  VarStore View;
  WalkMemo Walked;  // what the probe's walks found of the free space
};
void BuildStoreList(Driver& d, const VarStore& main, const DefaultsProbe* stdDefaults = nullptr);

// ---- shared with the store replacement ----

// SMM pages (EfiRuntimeServicesData) for `bytes` bytes, or null; and their release.
UINT8* AllocateStorePages(Driver& d, UINT64 bytes);
void FreeStorePages(Driver& d, UINT8* base, UINT64 bytes);
// A ScratchPool of three buffers of bufferSize bytes (its total must fit 32 bits),
// and its release.  No buffer may be in use while the pool is released.
[[nodiscard]] EFI_STATUS CreateScratchPool(Driver& d, UINT64 bufferSize);
void ReleaseScratchPool(Driver& d);
