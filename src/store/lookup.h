// The read-side variable services: GetVariable with its get hooks, the hook-free
// read used by policy code, and name enumeration across the StoreList.
//
// Runtime-only mode (RuntimeOnly(d)): variables whose head lacks
// NVAR_FLAG_RUNTIME are hidden from reads and enumeration.
//
// Enumeration state kept between calls:
//  - StoreList.NextNameStoreIndex: the store the last GetNextVariableName answer
//    came from, so that the next call resumes there (0 when an enumeration starts
//    with an empty name or runs out);
//  - VarStore.EnumCursor: the record last returned from that store, so that
//    passing back the name just given needs no search (none when the store's
//    enumeration ends or the store is re-scanned).
#pragma once

#include "platform/ucs2.h"
#include "store/scan.h"

struct Driver;

// GetVariable as published: the get hooks in order, then GetVariableInternal.
[[nodiscard]] EFI_STATUS GetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                     UINT32* attributes, UINTN* dataSize, void* data);

// GetVariable without hooks, over the StoreList: the first copy's current value.
[[nodiscard]] EFI_STATUS GetVariableInternal(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                             UINT32* attributes, UINTN* dataSize, void* data);

// GetNextVariableName as published.  nameSize is the size in bytes of the
// caller's buffer `name`; nothing outside those bytes is read or written.
[[nodiscard]] EFI_STATUS GetNextVariableName(Driver& d, UINTN* nameSize, CHAR16* name,
                                             EFI_GUID* guid);

// Enumeration across `count` stores.  index (optional) is the store to resume in,
// updated to the store the answer came from (0 once the enumeration runs out).
// d (optional): the driver whose StoreList entries `stores` are; its name index
// then finds a given name and tells which names an earlier store holds, so that
// a step costs the same whatever the size of the stores before it.
[[nodiscard]] EFI_STATUS NextVariableName(Driver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid,
                                          UINT32 count, VarStore* stores, UINT32* index,
                                          bool runtimeOnly);

// The live head that follows the variable `name` (or the first one for an empty
// name) in one store.  EFI_INVALID_PARAMETER when the given name is not there.
[[nodiscard]] EFI_STATUS FindNextVariableInStore(const CHAR16* name, const EFI_GUID* guid,
                                                 VarStore& store, bool runtimeOnly, UINT8** record);

// Writes the name and GUID of `record` (or of the next live head whose stored name
// is terminated) for the caller, and makes it the store's EnumCursor.
[[nodiscard]] EFI_STATUS EmitVariableName(UINT8* record, CHAR16* name, UINTN* nameSize,
                                          EFI_GUID* guid, VarStore& store, bool runtimeOnly);

// Enumeration of one store (every variable visible), for compaction and policy code.
[[nodiscard]] EFI_STATUS NextVariableNameInStore(UINTN* nameSize, CHAR16* name, EFI_GUID* guid,
                                                 VarStore& store);

// ---- published entries (UEFI calling convention, through gDriver) ----
EFI_STATUS EFIAPI GetVariableEntry(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                   UINTN* dataSize, void* data);
EFI_STATUS EFIAPI GetNextVariableNameEntry(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
