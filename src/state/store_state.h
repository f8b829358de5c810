// Driver-wide state of the store subsystem: the StoreList, the NameIndex and the VariableLockList.
// One instance lives inside Driver (state/driver.h); nothing here is global.
// The NameIndex's operations and invariants: store/name_index.h.
#pragma once

#include "platform/uefi.h"
#include "state/varstore.h"

struct Driver;

// ---- the NameIndex's storage ----

inline constexpr UINT32 NAME_INDEX_BUCKETS = 27;  // 26 letters, then everything else
inline constexpr UINT32 NAME_INDEX_OTHER_BUCKET = 26;
inline constexpr UINT64 NAME_INDEX_AREA_SIZE = 0x10000;  // 64 KiB of SMM pages
inline constexpr UINT32 NAME_INDEX_PREFIX_CHARS = 7;     // characters 1..7 of the name

struct NameIndexNode {
  NameIndexNode* Next;  // in the bucket or in the free list
  NameIndexNode* Prev;
  UINT8* Record;      // the variable's head record
  UINT8* Newest;      // cached chain end of Record; null until first looked up
  UINT32 StoreIndex;  // index of Record's store in the StoreList's Entries
  UINT16 Prefix[NAME_INDEX_PREFIX_CHARS + 1];  // characters 1..7 of the name, ended by 0
  UINT32 Bucket;  // the bucket the node is linked into (so that a release never
                  // re-reads an image that may have changed under the node)
};
static_assert(sizeof(NameIndexNode) == 56);
static_assert(offsetof(NameIndexNode, Next) == 0);
static_assert(offsetof(NameIndexNode, Prev) == 8);
static_assert(offsetof(NameIndexNode, Record) == 16);
static_assert(offsetof(NameIndexNode, Newest) == 24);
static_assert(offsetof(NameIndexNode, StoreIndex) == 32);
static_assert(offsetof(NameIndexNode, Prefix) == 36);
static_assert(offsetof(NameIndexNode, Bucket) == 52);
inline constexpr UINT64 NAME_INDEX_NODES = NAME_INDEX_AREA_SIZE / sizeof(NameIndexNode);
static_assert(NAME_INDEX_NODES == 1170);

struct NameBucket {
  UINT64 Count;  // variables entered into this bucket, with or without a node
  NameIndexNode* Head;
  NameIndexNode* Tail;
};

struct NameIndex {
  NameBucket Buckets[NAME_INDEX_BUCKETS];
  UINT64 FreeCount;  // nodes on the free list
  NameIndexNode* FreeHead;
  NameIndexNode* FreeTail;
  UINT8* NodeArea;      // NAME_INDEX_AREA_SIZE bytes of SMM pages
  UINT64 NodeAreaUsed;  // bytes of NodeArea handed out
  UINT64 NodeAreaSize;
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
