// NameIndex: a cache in SMM memory from name and GUID to a variable's head
// records, their stores and their current chain ends, and FindVariable, the
// lookup every service uses.
//
// The index is a hash table (state/store_state.h): every copy of a variable,
// its live head in one store of the StoreList, has a node in the chain of the
// hash of its name and GUID (NameGuidHash).  A lookup walks one chain; the
// first copy is the node of the earliest store, the writable copy the node of
// the earliest store without VARSTORE_DEFAULTS.  The answers are those of a
// walk of the stores in list order; the table only finds them without one.
//
// Invariants (kept between requests):
//  1. Each copy has at most one node: a store holding two live heads of one
//     variable (SameVariable) keeps the node on the later one.
//  2. A bucket's Count is at least the number of its nodes: copies entered
//     while no node was free and the index could not grow are counted without
//     one, so a chain shorter than its Count is "incomplete" and FindVariable
//     then searches the stores.
//  3. Nodes hold addresses inside store images: after an image is replaced the
//     index is rebuilt (or switched off) before the next lookup.  A node whose
//     record is no longer well-formed, or no longer a live head, is treated as
//     incomplete, and the stores answer.
#pragma once

#include "state/store_state.h"

struct Driver;

// ---- life cycle ----

// Sets the index up over a node area of SMM pages (EfiRuntimeServicesData)
// sized from the stores of the list (state/store_state.h); an area it had
// before is given back.  False when the pages are refused: the driver then
// runs without an index.  The caller runs RebuildNameIndex next.
bool NameIndexCreate(Driver& d);
// Switches the index off for good (tests compare the walk with it); the node area is not given back.
void NameIndexSwitchOff(Driver& d);
// The index, or null when there is none.
NameIndex* ActiveNameIndex(Driver& d);

// ---- operations (each does nothing while the index is absent) ----

// The node of the variable's first copy, or null.  On a hit *store is its
// store, nameSize the stored name's size, and the node's Newest is moved to the
// current chain end.  *incomplete tells that the chain may lack a copy (a stale
// node was seen, or the bucket counts copies without a node): the answer may
// then be wrong, and only a walk of the stores settles it.  Every output is optional.
NameIndexNode* NameIndexLookup(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                               VarStore** store, bool* incomplete);
// Enters a new copy's head record (a store outside the StoreList is ignored).
void NameIndexInsert(Driver& d, UINT8* record, VarStore& store);
// Re-points the node of the same variable in the same store at record, or inserts it.
void NameIndexUpdate(Driver& d, UINT8* record, VarStore& store);
// Takes a node out of its chain onto the free list.
void NameIndexRelease(Driver& d, NameIndexNode* node);
// After a deletion from store: the node of that store's copy goes; a copy in
// another store (a default) keeps its own and answers from then on.
void NameIndexRemove(Driver& d, const CHAR16* name, const EFI_GUID* guid, VarStore& store);
// Rebuilds the index from every store of the list: one walk of each store.
void RebuildNameIndex(Driver& d);

// Whether a store of the list before entry `storeIndex` holds a live head of
// the same variable as `record` (a live head of that entry).  False with
// *answered false when the index cannot tell.
bool NameIndexHeldBefore(Driver& d, const UINT8* record, UINT32 storeIndex, bool* answered);
// The live head of the variable in entry `storeIndex` of the list, or null;
// *answered false when the index cannot tell.
UINT8* NameIndexFindInStore(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 storeIndex,
                            bool* answered);

// Finds a variable: its first copy (in the earliest store of the list) and its
// writable copy (in the earliest store without VARSTORE_DEFAULTS).  Every output
// is optional; the writable copy is only searched when one of its outputs is
// given, a chain end only computed when asked for.  False when no store holds
// the variable.  When the first copy is found but no writable one, the writable
// head (and chain end, store) are set to null.
bool FindVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                  UINT8** firstHead, UINT8** firstEnd, VarStore** firstStore, UINT8** writableHead,
                  UINT8** writableEnd, VarStore** writableStore);
