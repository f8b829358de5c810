// Driver-wide state of the store subsystem: the StoreList, the NameIndex and the VariableLockList.
// One instance lives inside Driver (state/driver.h); nothing here is global.
// The NameIndex's operations and invariants: store/name_index.h.
#pragma once

#include "platform/uefi.h"
#include "state/varstore.h"

struct Driver;

// ---- the NameIndex's storage ----
//
// One node per copy of a variable (its live head in one store of the list),
// in chains by the hash of its name and GUID.  The node area is sized at
// start-up from the stores it indexes: one node per NAME_INDEX_BYTES_PER_NODE
// bytes of their images (at least NAME_INDEX_MIN_NODES), and a bucket for
// every two nodes, rounded up to a power of two.  Of those buckets only as
// many are in use as the records found at start-up call for (four for every
// head their bytes could hold at NAME_INDEX_BYTES_PER_NODE bytes each); the
// table doubles them in place whenever they number fewer than four per node
// in use, as far as the room allows, so a large store of few variables
// touches few pages of its bucket array and chains stay short as a store
// gains variables.  That takes 36 to 40 bytes
// of SMRAM per node: about 2.5 MiB for a 4 MiB main store with its 64 KiB
// volatile store, 72 KiB for a 64 KiB one.  A store of smaller variables
// that runs out of nodes moves the index into an area of twice the nodes
// (the old area is given back once the nodes are moved), up to one node per
// NVAR_MIN_SIZE bytes of the stores, the most live heads they can hold:
// at most about 14 MiB for a 4 MiB main store with its 64 KiB volatile store,
// briefly with the previous area beside it.  Only when SMRAM refuses the pages
// are copies entered without a node; their buckets then answer through the
// stores.

inline constexpr UINT64 NAME_INDEX_BYTES_PER_NODE = 64;
inline constexpr UINT64 NAME_INDEX_MIN_NODES = 1024;
inline constexpr UINT32 NAME_INDEX_NO_NODE = 0;  // nodes are numbered from 1

struct NameIndexNode {
  UINT8* Record;      // the variable's head record in one store
  UINT8* Newest;      // cached chain end of Record; null until first looked up
  UINT32 Next;        // the next node of the chain, or of the free list
  UINT32 Hash;        // NameGuidHash of Record's name and GUID
  UINT32 StoreIndex;  // index of Record's store in the StoreList's Entries
  UINT32 Reserved;
};
static_assert(sizeof(NameIndexNode) == 32);
static_assert(offsetof(NameIndexNode, Record) == 0);
static_assert(offsetof(NameIndexNode, Newest) == 8);
static_assert(offsetof(NameIndexNode, Next) == 16);
static_assert(offsetof(NameIndexNode, Hash) == 20);
static_assert(offsetof(NameIndexNode, StoreIndex) == 24);

struct NameBucket {
  UINT32 Head;   // first node of the chain, NAME_INDEX_NO_NODE when empty
  UINT32 Count;  // copies entered into this bucket, with or without a node
};
static_assert(sizeof(NameBucket) == 8);

struct NameIndex {
  NameBucket* Buckets;  // BucketMask + 1 buckets in use, a power of two
  UINT32 BucketMask;
  UINT32 NodeCount;      // nodes in the area; node n is Nodes[n - 1]
  NameIndexNode* Nodes;
  UINT32 NodesUsed;      // nodes handed out from the area so far
  UINT32 FreeHead;       // nodes given back by removals
  UINT32 FreeCount;
  UINT32 BucketCapacity;  // buckets the area has room for; BucketMask + 1 of them in use
  UINT8* Area;           // the SMM pages holding the buckets and the nodes
  UINT64 AreaPages;
};

// A get hook: GetVariable's five arguments; EFI_UNSUPPORTED leaves the request to
// the next hook, any other answer is GetVariable's answer.
using GetHook = EFI_STATUS (*)(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                               UINT32* attributes, UINTN* dataSize, void* data);

struct StoreState {
  // The stores in search order; cleared at start-up, filled by InitStores.
  StoreList List = {};

  // The NameIndex's buckets and free list; in use only while Index points at it.
  NameIndex IndexStorage = {};
  // The NameIndex, or null: no node area was granted, or the index was switched off.
  NameIndex* Index = nullptr;

  // VariableLockList: VARIABLE_LOCK_LIST_SIZE bytes of SMM pool, null until allocated.
  UINT8* VariableLockList = nullptr;
  // False only while SmmSetVariable runs: SMM drivers are exempt from the lock list.
  bool LockListEnforced = true;

  // The defaults variable each StoreList entry was opened over ("MfgDefaults" or
  // "StdDefaults"), null for every other entry.  A defaults store is only in the
  // list when its variable was found, so its position alone does not tell which
  // one it is.
  const CHAR16* DefaultsNames[STORE_LIST_CAPACITY] = {};

  // GetHookChain: a constant, ordered table of get hooks ended by a null entry,
  // fixed at build time by the driver start-up; null means no hooks.
  const GetHook* GetHookChain = nullptr;
};
