// Compaction, recovery and defaults reset: rebuilding a store from its live
// variables.
//
// Records are only appended, so a store fills with superseded continuations and
// deleted heads.  Compaction copies every live variable, newest value only, into
// a scratch image (the GuidTable rebuilt in copy order) and writes that image
// back over the store through BeginRewrite / EndRewrite; with two flash areas
// each commit writes the other area.  The same copy recovers a store whose flash
// changed underneath, resets the main store to its defaults and serves the store
// replacement service.
//
// After a store's image changed shape every record address, EnumCursor and
// NameIndex entry taken before is stale: the store is re-scanned,
// NextNameStoreIndex restarts at 0, the defaults stores are re-opened over the
// main store (RelocateDefaultsStores) and the NameIndex is rebuilt.
//
// The family lives in five files, one concern each: scratch_store.cpp (stores
// over a scratch buffer), free_space.cpp (where the free space starts and
// whether it is clean), compaction.cpp (copying and committing),
// recovery.cpp (CheckAndRecoverStore) and defaults_reset.cpp (the defaults
// stores and the reset to defaults).
//
// Scratch buffers: a compaction holds all three at its deepest point (the
// image, the name buffer of CopyVariables, the value buffer of CopyVariable;
// during the carry-over hooks the name buffer is back and the "BootOrder"
// being carried holds one instead); every one is given back on every path.
#pragma once

#include "platform/firmware_volume.h"
#include "state/varstore.h"
#include "store/scan.h"
#include "writer/protected_lists.h"

struct Driver;

// ---- scratch stores (scratch_store.cpp) ----

// An empty store over a scratch buffer of `size` bytes erased to 0xFF (no area
// header), on the memory device.  EFI_OUT_OF_RESOURCES when no buffer is free.
[[nodiscard]] EFI_STATUS CreateScratchStore(Driver& d, VarStore& store, UINT64 size,
                                            UINT32 headerSize, UINT8 kind);

// A scratch store holding a copy of the store's whole image, opened
// (ScanStore, LocateFreeSpace).  EFI_OUT_OF_RESOURCES when no buffer is free.
[[nodiscard]] EFI_STATUS CopyToScratchStore(Driver& d, const VarStore& store, VarStore& copy);

// ---- the free space (free_space.cpp) ----

// Completes the opening of a writable store after ScanStore: FreePtr behind the
// last record (and behind one record header whose record never became
// well-formed), GuidCount from the indexes the records use, LastRecordSize.
// *memo, when given, holds what earlier walks over the store as it is found
// (zero: nothing), and then what its own walks last found (store/scan.h).
void LocateFreeSpace(VarStore& store, WalkMemo* memo = nullptr);

// Whether the store can take a record in place: the record below FreePtr is
// sound, a blank header stands at FreePtr, the next GuidTable slot is blank and
// every byte between FreePtr and the lowest GuidTable entry in use is erased.
// The core write asks it once and then keeps the answer (writer/store_track.h).
bool StoreFreeSpaceClean(const VarStore& store);
// The first three of those: what a store whose free space is known erased
// must still show at its free pointer.
bool FreePointerSound(const VarStore& store);

// ---- copying and committing (compaction.cpp) ----

// Copies the live variables of fromStore that keepFilter (optional) keeps into
// toStore, where toStore lacks them, then runs carryOverHooks (optional) over
// the two stores (CarryOverStores, with filterContext).
[[nodiscard]] EFI_STATUS CopyVariables(Driver& d, VarStore& fromStore, VarStore& toStore,
                                       KeepFilterFn keepFilter, const void* filterContext,
                                       const CarryOverHook* carryOverHooks);

// A compacted copy of `store` in a scratch store; on success the caller owns
// newStore's buffer (ScratchGive(d, newStore.Begin)).
[[nodiscard]] EFI_STATUS BuildCompactedStore(Driver& d, VarStore& store, KeepFilterFn keepFilter,
                                             const void* filterContext, VarStore& newStore,
                                             const CarryOverHook* carryOverHooks);

// Rewrites `store` through `device` with every variable of imageStore (which must
// not share the store's image).  With two flash areas a failure leaves the old
// area in service, and the store is reloaded from it: it holds what it held
// before, and the half-written copy is never taken for it.  With one area, or in memory, the
// rewrite is tried SINGLE_AREA_REWRITE_ATTEMPTS times; when every attempt
// fails the store is served from imageStore's content in memory, the error is
// answered, and the next CheckAndRecoverStore programs the area again.
[[nodiscard]] EFI_STATUS CommitCompactedStore(Driver& d, VarStore& store, VarStore& imageStore,
                                              const StoreDevice* device);
inline constexpr UINT32 SINGLE_AREA_REWRITE_ATTEMPTS = 3;

// After `store`'s image changed shape, everything that held addresses into it
// follows: the enumeration restarts in the first store, the defaults stores
// are re-opened when it is the main store, the NameIndex is rebuilt, and the
// store's free space and live figures are taken anew (writer/store_track.h).
void AfterStoreReshaped(Driver& d, const VarStore& store);

// ---- recovery (recovery.cpp) ----

// Checks that the store still matches its medium; when it does not, reloads it
// from the area the flash now prefers and writes back what the reload lacks.
// A store whose last single-area rewrite kept failing is rewritten from its
// image instead (EFI_WARN_WRITE_FAILURE once that succeeded).
// EFI_SUCCESS, EFI_WARN_STALE_DATA (an outside producer placed a new area: only
// the protected variables were carried into it), EFI_WARN_WRITE_FAILURE (the
// store was reloaded and rebuilt), or an error.
[[nodiscard]] EFI_STATUS CheckAndRecoverStore(Driver& d, VarStore* store);

// ---- defaults (defaults_reset.cpp) ----

// Rebuilds the store so that variables with a default fall back to it, while
// variables without a default, protected variables and the boot order survive.
// defaultsFromFirmware: the defaults come from the defaults file in a firmware
// volume instead of the store's own "StdDefaults" and "MfgDefaults".
// *committed (optional) is set when the reset went as far as committing a
// rebuilt store (whether or not that succeeded): only then may the store have changed.
[[nodiscard]] EFI_STATUS ResetToDefaults(Driver& d, VarStore& store, bool defaultsFromFirmware,
                                         UINT32 mode, bool* committed = nullptr);

// Re-opens the defaults stores of the StoreList over the current image of NvStore.
void RelocateDefaultsStores(Driver& d);

// The firmware file holding the factory defaults as a raw section.
inline constexpr EFI_GUID DEFAULTS_FILE_GUID = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
