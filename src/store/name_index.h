// NameIndex: a cache in SMM memory from name and GUID to a variable's head
// record, its store and its current chain end, and FindVariable, the lookup
// every service uses.
//
// Invariants (kept between requests):
//  1. A node sits in the bucket of its record's first stored character
//     ('A'/'a' .. 'Z'/'z' give 0..25, anything else 26) and remembers that bucket.
//  2. After RebuildNameIndex each variable (SameVariable) has at most one node,
//     pointing at its copy in the earliest store of the list among stores of the
//     same volatility.
//  3. A bucket's Count is at least the number of its nodes: variables entered
//     while no node was free are counted without one, so a miss over fewer nodes
//     than Count is "incomplete" and FindVariable then searches the stores.
//  4. Nodes hold addresses inside store images: after an image is replaced the
//     index is rebuilt (or switched off) before the next lookup.  A node whose
//     record is no longer well-formed is treated as a miss with incomplete set.
#pragma once

#include "state/store_state.h"

struct Driver;

// ---- life cycle ----

// Sets the index up over a fresh 64 KiB node area of SMM pages (EfiRuntimeServicesData).
// False when the pages are refused: the driver then runs without an index.
// The caller runs RebuildNameIndex next.
bool NameIndexCreate(Driver& d);
// Switches the index off for good (at the end of boot services); the node area is not given back.
void NameIndexSwitchOff(Driver& d);
// The index, or null when there is none.
NameIndex* ActiveNameIndex(Driver& d);

// ---- operations (each does nothing while the index is absent) ----

// The bucket of a head record's first stored character (one-byte names zero-extended).
UINT32 NameIndexBucket(const UINT8* record, const VarStore& store);
// The bucket of a character.
UINT32 NameIndexBucketOf(CHAR16 first);

// The node of the variable, or null.  On a hit *store is its store, nameSize the
// stored name's size, and the node's Newest is moved to the current chain end.
// On a miss *incomplete tells that the index could not answer (a stale node was
// seen, or the bucket counts variables without node); when false the variable is
// in no store.  Every output is optional.
NameIndexNode* NameIndexLookup(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                               VarStore** store, bool* incomplete);
// Enters a new variable's head record (a store outside the StoreList is ignored).
void NameIndexInsert(Driver& d, UINT8* record, VarStore& store);
// Re-points the node of the same variable at record, or inserts it.
void NameIndexUpdate(Driver& d, UINT8* record, VarStore& store);
// Takes a node out of its bucket onto the free list.
void NameIndexRelease(Driver& d, NameIndexNode* node);
// After a deletion from store: the node moves to the variable's copy in a
// non-volatile defaults store (the default becomes visible again), or is released.
void NameIndexRemove(Driver& d, const CHAR16* name, const EFI_GUID* guid, VarStore& store);
// Rebuilds the index from every store of the list, the earliest store winning.
void RebuildNameIndex(Driver& d);

// Finds a variable: its first copy (in the earliest store of the list) and its
// writable copy (in the earliest store without VARSTORE_DEFAULTS).  Every output
// is optional; the writable copy is only searched when one of its outputs is
// given, a chain end only computed when asked for.  False when no store holds
// the variable.  When the first copy is found but no writable one, the writable
// head (and chain end, store) are set to null.
bool FindVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                  UINT8** firstHead, UINT8** firstEnd, VarStore** firstStore, UINT8** writableHead,
                  UINT8** writableEnd, VarStore** writableStore);
