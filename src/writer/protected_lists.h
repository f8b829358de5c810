// Protected-name lists and defaults preservation: what survives when a store is
// built anew from an older image.
//
// The squeeze pass of the core write, the recovery of a store whose flash
// changed underneath, the replacement of a store and the reset to defaults all
// copy variables from an old image into a new store.  Keep filters decide which
// variables are copied; carry-over hooks, run once after the copy, bring over
// what the lists cannot name one by one ("BootOrder" and the boot options it
// lists).  Lists and chains are constant tables ended by an empty entry; their
// order is behaviour.
#pragma once

#include "state/varstore.h"

struct Driver;

// ---- name / GUID lists ------------------------------------------------------------------

// One entry of a NameGuidList; a list ends with an entry whose Name is null.
// The name "*" matches every name under the entry's GUID.
struct NameGuidEntry {
  const CHAR16* Name;
  EFI_GUID Guid;
};

// 15 entries: keys, Secure Boot and console settings ...
extern const NameGuidEntry CarryOverList[];
// 2 entries: every global variable, one vendor namespace.
extern const NameGuidEntry SqueezeKeepList[];

// True at the first entry that matches (GUID compared as 16 bytes, name exactly,
// or "*"); false for a missing name, GUID or list.
bool MatchNameGuidList(const NameGuidEntry* list, const CHAR16* name, const EFI_GUID* guid);

// ---- keep filters -------------------------------------------------------------------------

// A keep predicate: true when the variable is to be copied.
using KeepPredicate = bool (*)(Driver& d, const CHAR16* name, const EFI_GUID* guid);
// A keep filter as the copy loop calls it, with its context value.
using KeepFilterFn = bool (*)(Driver& d, const void* context, const CHAR16* name,
                              const EFI_GUID* guid);

bool InCarryOverList(Driver& d, const CHAR16* name, const EFI_GUID* guid);
bool InSqueezeKeepList(Driver& d, const CHAR16* name, const EFI_GUID* guid);
// "StdDefaults" / "MfgDefaults" themselves, or a variable some defaults store of
// the StoreList holds.
bool IsDefaultsOrHasDefault(Driver& d, const CHAR16* name, const EFI_GUID* guid);

// Keep chains (KeepPredicate tables ended by null).
extern const KeepPredicate RebuildKeepChain[];  // InCarryOverList
// InCarryOverList, InSqueezeKeepList, IsDefaultsOrHasDefault.
extern const KeepPredicate SqueezeKeepChain[];

// A KeepFilterFn whose context is a keep chain: true when any member keeps the variable.
bool AnyKeepFilter(Driver& d, const void* chain, const CHAR16* name, const EFI_GUID* guid);

inline constexpr UINT32 DEFAULTS_RESET_KEEP_WITHOUT_DEFAULT = 0x1;  // keep what the defaults lack
inline constexpr UINT32 DEFAULTS_RESET_KEEP_PROTECTED = 0x2;        // keep CarryOverList variables

// The argument of KeepForDefaultsReset.
struct DefaultsResetArgument {
  const VarStore* Defaults;  // the "StdDefaults" store, or null
  UINT32 Mode;               // DEFAULTS_RESET_* bits
};

// A KeepFilterFn whose context is a DefaultsResetArgument (null keeps everything
// but the defaults variables themselves).
bool KeepForDefaultsReset(Driver& d, const void* argument, const CHAR16* name,
                          const EFI_GUID* guid);

// True for "StdDefaults" and "MfgDefaults" under DEFAULTS_VENDOR_GUID.
bool IsDefaultsVariable(const CHAR16* name, const EFI_GUID* guid);

// ---- carry-over hooks ---------------------------------------------------------------------

// The copy a carry-over hook runs in, handed to the hook and through it to the
// accessors: the source and target stores, and the context the copy's keep
// filter is given (so that a caller's hook can honour the same choice).
struct CarryOverStores {
  VarStore* Source;
  VarStore* Target;
  const void* FilterContext;
};

// The accessors a carry-over hook is given.
using GetFromSourceFn = EFI_STATUS (*)(Driver& d, const CarryOverStores* stores, const CHAR16* name,
                                       const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                       void* data);
using CopyToTargetFn = EFI_STATUS (*)(Driver& d, const CarryOverStores* stores, const CHAR16* name,
                                      const EFI_GUID* guid);
// A carry-over hook; a chain is a table of them ended by null.
using CarryOverHook = EFI_STATUS (*)(Driver& d, const CarryOverStores* stores,
                                     GetFromSourceFn getFromSource, CopyToTargetFn copyToTarget);

extern const CarryOverHook RebuildCarryOverChain[];  // CarryOverBootOrder
extern const CarryOverHook SqueezeCarryOverChain[];  // CarryOverBootOrder

// Calls each hook in order with the stores of the copy; the first error ends
// the walk.  No chain: EFI_SUCCESS.
[[nodiscard]] EFI_STATUS RunCarryOverHooks(Driver& d, const CarryOverHook* chain,
                                           const CarryOverStores* stores,
                                           GetFromSourceFn getFromSource,
                                           CopyToTargetFn copyToTarget);

// Carries "BootOrder" and the boot options it lists ("Boot%04X").
[[nodiscard]] EFI_STATUS CarryOverBootOrder(Driver& d, const CarryOverStores* stores,
                                            GetFromSourceFn getFromSource,
                                            CopyToTargetFn copyToTarget);

// The accessors, over the stores of the copy the hook runs in.
// EFI_UNSUPPORTED without stores (no copy in progress).
[[nodiscard]] EFI_STATUS GetFromSourceStore(Driver& d, const CarryOverStores* stores,
                                            const CHAR16* name, const EFI_GUID* guid,
                                            UINT32* attributes, UINTN* dataSize, void* data);
[[nodiscard]] EFI_STATUS CopyToTargetStore(Driver& d, const CarryOverStores* stores,
                                           const CHAR16* name, const EFI_GUID* guid);
