// VariableLockList: variables that SetVariable refuses once ready-to-lock is reached.
//
// One VARIABLE_LOCK_LIST_SIZE-byte block of SMM pool, allocated at start-up:
//   0   u64 NextFree     address of the next free entry; initially the block + 24
//   8   u64 Limit        VARIABLE_LOCK_LIST_LIMIT: entries end by the block + Limit
//   16  u64 EntryCount   number of entries
//   24  entries, back to back:
//         0  u64 EntrySize   24 + name size, aligned up to 8; the next entry is that far on
//         8  EFI_GUID        vendor GUID
//         24 UCS-2 name with its terminator
// Entries are only added (until ready-to-lock), never removed; duplicates are kept.
#pragma once

#include "platform/uefi.h"

struct Driver;

inline constexpr UINT64 VARIABLE_LOCK_LIST_SIZE = 0x18000;
inline constexpr UINT64 VARIABLE_LOCK_LIST_LIMIT = 0x17FE8;

struct VariableLockListHeader {
  UINT64 NextFree;
  UINT64 Limit;
  UINT64 EntryCount;
};
static_assert(sizeof(VariableLockListHeader) == 24);
static_assert(offsetof(VariableLockListHeader, NextFree) == 0);
static_assert(offsetof(VariableLockListHeader, Limit) == 8);
static_assert(offsetof(VariableLockListHeader, EntryCount) == 16);

struct VariableLockEntryHeader {
  UINT64 EntrySize;
  EFI_GUID Guid;
};
static_assert(sizeof(VariableLockEntryHeader) == 24);
static_assert(offsetof(VariableLockEntryHeader, Guid) == 8);

// Allocates the list from SMM pool (EfiRuntimeServicesData) and sets up its header.
[[nodiscard]] EFI_STATUS InitVariableLockList(Driver& d);

// Adds (name, guid) to the list; refused after ready-to-lock.
[[nodiscard]] EFI_STATUS RequestVariableLock(Driver& d, const CHAR16* name, const EFI_GUID* guid);

// EFI_WRITE_PROTECTED when the list is enforced and holds (name, guid); else EFI_SUCCESS.
[[nodiscard]] EFI_STATUS CheckVariableLockList(Driver& d, const CHAR16* name, const EFI_GUID* guid);
