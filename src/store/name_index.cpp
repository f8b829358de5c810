// NameIndex and FindVariable (see store/name_index.h for the invariants).
#include "store/name_index.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "store/record.h"
#include "store/scan.h"

namespace {

constexpr UINT64 PAGE_SIZE = 4096;

inline UINT32 ListCount(const Driver& d) {
  UINT32 n = d.Store.List.Count;
  return n < STORE_LIST_CAPACITY ? n : STORE_LIST_CAPACITY;
}

// The index of `store` among the StoreList's entries; false for a store outside the list.
bool StoreIndexOf(Driver& d, const VarStore& store, UINT32* index) {
  const VarStore* entries = d.Store.List.Entries;
  for (UINT32 i = 0; i < ListCount(d); ++i) {
    if (&entries[i] == &store) {
      *index = i;
      return true;
    }
  }
  return false;
}

// The store a node's record lives in; null when StoreIndex names no entry.
VarStore* NodeStore(Driver& d, const NameIndexNode* node) {
  if (node->StoreIndex >= ListCount(d)) return nullptr;
  return &d.Store.List.Entries[node->StoreIndex];
}

inline NameIndexNode* NodeAt(NameIndex& ix, UINT32 n) {
  return n == NAME_INDEX_NO_NODE ? nullptr : &ix.Nodes[n - 1];
}
inline UINT32 NumberOf(const NameIndex& ix, const NameIndexNode* node) {
  return UINT32(node - ix.Nodes) + 1;
}
inline NameBucket& BucketOf(NameIndex& ix, UINT32 hash) { return ix.Buckets[hash & ix.BucketMask]; }

// Appends a node at the end of its chain: a chain keeps the order in which
// copies were entered, so that of two copies in one store the one a walk of
// the store meets first is met first.
void Append(NameIndex& ix, NameBucket& bucket, NameIndexNode* node) {
  node->Next = NAME_INDEX_NO_NODE;
  const UINT32 n = NumberOf(ix, node);
  if (bucket.Head == NAME_INDEX_NO_NODE) {
    bucket.Head = n;
    return;
  }
  NameIndexNode* last = NodeAt(ix, bucket.Head);
  while (last->Next != NAME_INDEX_NO_NODE) last = NodeAt(ix, last->Next);
  last->Next = n;
}

// The most nodes the stores of the list can ever need: one per live head, and
// no record is shorter than NVAR_MIN_SIZE bytes.  Node numbers are 32 bits.
UINT64 NodeLimit(const Driver& d) {
  // A defaults store lies inside the main store's image, its heads inside a
  // record of that image.
  UINT64 bytes = 0, stores = 0;
  for (UINT32 i = 0; i < ListCount(d); ++i) {
    const VarStore& s = d.Store.List.Entries[i];
    ++stores;
    if (!(s.Kind & VARSTORE_DEFAULTS)) bytes += s.Size;
  }
  UINT64 nodes = bytes / NVAR_MIN_SIZE + stores;
  if (nodes < NAME_INDEX_MIN_NODES) nodes = NAME_INDEX_MIN_NODES;
  return nodes > 0x7FFFFFFF ? 0x7FFFFFFF : nodes;
}

// The buckets for `nodes` nodes: a power of two, about one for every two nodes.
UINT64 BucketsFor(UINT64 nodes) {
  UINT64 buckets = 1;
  while (2 * buckets < nodes) buckets *= 2;
  return buckets;
}

UINT64 PagesFor(UINT64 buckets, UINT64 nodes) {
  return (buckets * sizeof(NameBucket) + nodes * sizeof(NameIndexNode) + PAGE_SIZE - 1) / PAGE_SIZE;
}

// Points the index at a fresh area of `pages` pages with room for `capacity`
// buckets, `buckets` of them in use (all empty), and `nodes` nodes (none
// handed out).  Only the buckets in use are written: the rest of the room is
// first touched when the table doubles into it.
void LayOut(NameIndex& ix, EFI_PHYSICAL_ADDRESS area, UINT64 pages, UINT64 capacity, UINT64 buckets,
            UINT64 nodes) {
  ix = NameIndex{};
  ix.Area = reinterpret_cast<UINT8*>(area);
  ix.AreaPages = pages;
  ix.Buckets = reinterpret_cast<NameBucket*>(ix.Area);
  ix.BucketMask = UINT32(buckets - 1);
  ix.BucketCapacity = UINT32(capacity);
  ix.Nodes = reinterpret_cast<NameIndexNode*>(ix.Area + capacity * sizeof(NameBucket));
  ix.NodeCount = UINT32(nodes);
  SetMem(ix.Buckets, buckets * sizeof(NameBucket), 0);
}

// Chains stay short while the buckets in use number at least this many
// times the nodes in use (the area's room allows it until about one node in
// eight of the area is in use).
constexpr UINT64 BUCKETS_PER_NODE_IN_USE = 4;

// The buckets to start with: BUCKETS_PER_NODE_IN_USE for every head the
// written bytes of the stores could hold at NAME_INDEX_BYTES_PER_NODE bytes
// each (at least NAME_INDEX_MIN_NODES), at most the room of the area.
UINT64 FirstBuckets(const Driver& d, UINT64 capacity) {
  UINT64 written = 0;
  for (UINT32 i = 0; i < ListCount(d); ++i) {
    const VarStore& s = d.Store.List.Entries[i];
    if (s.Kind & VARSTORE_DEFAULTS) continue;
    written += BytesWritten(s);
  }
  UINT64 nodes = written / NAME_INDEX_BYTES_PER_NODE;
  if (nodes < NAME_INDEX_MIN_NODES) nodes = NAME_INDEX_MIN_NODES;
  UINT64 buckets = 1;
  while (buckets < capacity && buckets < BUCKETS_PER_NODE_IN_USE * nodes) buckets *= 2;
  return buckets;
}

// Doubles the buckets in use, in place, when they number fewer than
// BUCKETS_PER_NODE_IN_USE times the nodes in use and the area has room: each chain splits into two by one more bit of
// its hashes, every node keeping its place relative to the others of its new
// chain.  Copies counted without a node are counted in both halves, so that
// both stay incomplete.
void SplitBucketsIfLoaded(NameIndex& ix) {
  const UINT64 buckets = UINT64(ix.BucketMask) + 1;
  const UINT64 inUse = ix.NodesUsed - ix.FreeCount;
  if (BUCKETS_PER_NODE_IN_USE * inUse <= buckets || 2 * buckets > ix.BucketCapacity) return;
  SetMem(ix.Buckets + buckets, buckets * sizeof(NameBucket), 0);
  ix.BucketMask = UINT32(2 * buckets - 1);
  for (UINT64 b = 0; b < buckets; ++b) {
    NameBucket* const halves[2] = {&ix.Buckets[b], &ix.Buckets[b + buckets]};
    UINT32 n = halves[0]->Head;
    const UINT32 counted = halves[0]->Count;
    *halves[0] = NameBucket{};
    NameIndexNode* tails[2] = {nullptr, nullptr};
    UINT32 inChain = 0;
    while (n != NAME_INDEX_NO_NODE) {
      NameIndexNode* node = NodeAt(ix, n);
      const UINT32 next = node->Next;
      const int half = (node->Hash & buckets) != 0 ? 1 : 0;
      node->Next = NAME_INDEX_NO_NODE;
      if (tails[half] == nullptr) halves[half]->Head = n;
      else tails[half]->Next = n;
      tails[half] = node;
      ++halves[half]->Count;
      ++inChain;
      n = next;
    }
    const UINT32 without = counted > inChain ? counted - inChain : 0;
    halves[0]->Count += without;
    halves[1]->Count += without;
  }
}

// Moves the index into an area of twice the nodes (at most NodeLimit), with
// room for buckets to match: every node keeps its number, every bucket its
// chain and count (the buckets in use double later, as the nodes fill).
// False when the index is at its limit or the pages are refused; the index is
// then unchanged.
bool Grow(Driver& d, NameIndex& ix) {
  const PlatformOps* p = d.Platform;
  const UINT64 limit = NodeLimit(d);
  if (p == nullptr || p->SmmAllocatePages == nullptr || ix.NodeCount >= limit) return false;
  UINT64 nodes = 2 * UINT64(ix.NodeCount);
  if (nodes > limit) nodes = limit;
  const UINT64 oldBuckets = UINT64(ix.BucketMask) + 1;
  UINT64 capacity = BucketsFor(nodes);
  if (capacity < oldBuckets) capacity = oldBuckets;
  const UINT64 pages = PagesFor(capacity, nodes);
  EFI_PHYSICAL_ADDRESS area = 0;
  EFI_STATUS s = p->SmmAllocatePages(p->Context, EfiRuntimeServicesData, pages, &area);
  if (EFI_ERROR(s) || area == 0) return false;

  const NameIndex old = ix;
  LayOut(ix, area, pages, capacity, oldBuckets, nodes);
  CopyMem(ix.Buckets, old.Buckets, oldBuckets * sizeof(NameBucket));
  CopyMem(ix.Nodes, old.Nodes, UINT64(old.NodesUsed) * sizeof(NameIndexNode));
  ix.NodesUsed = old.NodesUsed;
  ix.FreeHead = old.FreeHead;
  ix.FreeCount = old.FreeCount;
  // Pages that will not go back stay taken; the new area serves either way.
  if (p->SmmFreePages != nullptr)
    (void)p->SmmFreePages(p->Context, reinterpret_cast<UINTN>(old.Area), old.AreaPages);
  return true;
}

// A node from the untouched part of the area, else from the free list, else
// from a grown area; none when the index cannot grow.
NameIndexNode* TakeNode(Driver& d, NameIndex& ix) {
  NameIndexNode* node = nullptr;
  if (ix.NodesUsed >= ix.NodeCount && ix.FreeHead == NAME_INDEX_NO_NODE) (void)Grow(d, ix);
  if (ix.NodesUsed < ix.NodeCount) {
    node = &ix.Nodes[ix.NodesUsed++];
  } else {
    node = NodeAt(ix, ix.FreeHead);
    if (node == nullptr) return nullptr;
    ix.FreeHead = node->Next;
    --ix.FreeCount;
  }
  *node = NameIndexNode{};
  return node;
}

void InsertAt(Driver& d, NameIndex& ix, UINT8* record, UINT32 hash, UINT32 storeIndex) {
  if (NameIndexNode* node = TakeNode(d, ix)) {
    NameBucket& bucket = BucketOf(ix, hash);  // after TakeNode, which may grow the table
    node->Record = record;
    node->Hash = hash;
    node->StoreIndex = storeIndex;
    Append(ix, bucket, node);
    ++bucket.Count;
    SplitBucketsIfLoaded(ix);
    return;
  }
  // Counted without a node: a chain shorter than its Count is incomplete.
  ++BucketOf(ix, hash).Count;
}

// NameIndexUpdate for a store known to be entry `storeIndex`.
void UpdateAt(Driver& d, NameIndex& ix, UINT8* record, VarStore& store, UINT32 storeIndex) {
  UINT32 hash;
  if (!RecordNameGuidHash(record, store, &hash)) return;  // no name and GUID can match it
  NameBucket& bucket = BucketOf(ix, hash);
  for (NameIndexNode* node = NodeAt(ix, bucket.Head); node != nullptr; node = NodeAt(ix, node->Next)) {
    if (node->Hash != hash || node->StoreIndex != storeIndex) continue;
    if (IsWellFormedRecord(node->Record, store) && SameVariable(node->Record, store, record, store)) {
      node->Record = record;
      node->Newest = nullptr;
      return;
    }
  }
  InsertAt(d, ix, record, hash, storeIndex);
}

// The chain end of a node's record, from the cached one on; the cache follows.
// Continuation records written since the last lookup move it forward.
UINT8* Refresh(NameIndexNode* node, const VarStore& store) {
  UINT8* end = ChainEnd(node->Newest != nullptr ? node->Newest : node->Record, store);
  if (end == nullptr) end = ChainEnd(node->Record, store);
  node->Newest = end;
  return end;
}

// What one walk of a chain found for a name and GUID.
struct ChainScan {
  NameIndexNode* First = nullptr;  // the copy in the earliest store
  VarStore* FirstStore = nullptr;
  UINTN FirstNameSize = 0;
  NameIndexNode* Writable = nullptr;  // the copy in the earliest store without VARSTORE_DEFAULTS
  VarStore* WritableStore = nullptr;
  // The chain may lack a copy (the bucket counts copies without a node), or a
  // node of the same hash no longer stands on a live head: the stores answer.
  bool Incomplete = false;
};

ChainScan Scan(Driver& d, NameIndex& ix, const CHAR16* name, const EFI_GUID* guid) {
  ChainScan r;
  const UINT32 hash = NameGuidHash(name, guid);
  NameBucket& bucket = BucketOf(ix, hash);
  UINT64 visited = 0;
  for (NameIndexNode* node = NodeAt(ix, bucket.Head); node != nullptr; node = NodeAt(ix, node->Next)) {
    ++visited;
    if (node->Hash != hash) continue;
    VarStore* s = NodeStore(d, node);
    if (s == nullptr || !IsWellFormedRecord(node->Record, *s) || !IsLiveHead(node->Record)) {
      r.Incomplete = true;  // the image changed under the node
      continue;
    }
    UINTN ns = 0;
    if (!MatchVariable(node->Record, name, guid, &ns, *s)) continue;
    if (r.First == nullptr || node->StoreIndex < r.First->StoreIndex) {
      r.First = node;
      r.FirstStore = s;
      r.FirstNameSize = ns;
    }
    if (!(s->Kind & VARSTORE_DEFAULTS) &&
        (r.Writable == nullptr || node->StoreIndex < r.Writable->StoreIndex)) {
      r.Writable = node;
      r.WritableStore = s;
    }
  }
  if (visited < bucket.Count) r.Incomplete = true;
  return r;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------

bool NameIndexCreate(Driver& d) {
  const PlatformOps* p = d.Platform;
  if (p == nullptr || p->SmmAllocatePages == nullptr) return false;
  // One node per NAME_INDEX_BYTES_PER_NODE bytes of the stores the index
  // covers; a defaults store lies inside the main store's image.
  UINT64 bytes = 0;
  for (UINT32 i = 0; i < ListCount(d); ++i) {
    const VarStore& s = d.Store.List.Entries[i];
    if (!(s.Kind & VARSTORE_DEFAULTS)) bytes += s.Size;
  }
  UINT64 nodes = bytes / NAME_INDEX_BYTES_PER_NODE;
  if (nodes < NAME_INDEX_MIN_NODES) nodes = NAME_INDEX_MIN_NODES;
  if (nodes > NodeLimit(d)) nodes = NodeLimit(d);
  const UINT64 capacity = BucketsFor(nodes);
  const UINT64 pages = PagesFor(capacity, nodes);
  EFI_PHYSICAL_ADDRESS area = 0;
  EFI_STATUS s = p->SmmAllocatePages(p->Context, EfiRuntimeServicesData, pages, &area);
  if (EFI_ERROR(s) || area == 0) return false;  // the driver runs without an index

  NameIndex& ix = d.Store.IndexStorage;
  if (ix.Area != nullptr && p->SmmFreePages != nullptr) {
    // Pages that will not go back stay taken; the new area serves either way.
    (void)p->SmmFreePages(p->Context, reinterpret_cast<UINTN>(ix.Area), ix.AreaPages);
  }
  LayOut(ix, area, pages, capacity, FirstBuckets(d, capacity), nodes);
  d.Store.Index = &ix;
  return true;
}

void NameIndexSwitchOff(Driver& d) { d.Store.Index = nullptr; }

NameIndex* ActiveNameIndex(Driver& d) { return d.Store.Index; }

// ---- operations ---------------------------------------------------------------

NameIndexNode* NameIndexLookup(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                               VarStore** store, bool* incomplete) {
  NameIndex* ix = d.Store.Index;
  if (incomplete != nullptr) *incomplete = true;  // no index: it cannot answer
  if (ix == nullptr || name == nullptr || guid == nullptr) return nullptr;
  ChainScan r = Scan(d, *ix, name, guid);
  if (incomplete != nullptr) *incomplete = r.Incomplete;
  if (r.Incomplete || r.First == nullptr) return nullptr;
  Refresh(r.First, *r.FirstStore);
  if (nameSize != nullptr) *nameSize = r.FirstNameSize;
  if (store != nullptr) *store = r.FirstStore;
  return r.First;
}

void NameIndexInsert(Driver& d, UINT8* record, VarStore& store) {
  NameIndex* ix = d.Store.Index;
  UINT32 storeIndex, hash;
  if (ix == nullptr || !StoreIndexOf(d, store, &storeIndex)) return;
  if (!RecordNameGuidHash(record, store, &hash)) return;  // no name and GUID can match it
  InsertAt(d, *ix, record, hash, storeIndex);
}

void NameIndexUpdate(Driver& d, UINT8* record, VarStore& store) {
  NameIndex* ix = d.Store.Index;
  UINT32 storeIndex;
  if (ix == nullptr || !StoreIndexOf(d, store, &storeIndex)) return;
  UpdateAt(d, *ix, record, store, storeIndex);
}

void NameIndexRelease(Driver& d, NameIndexNode* node) {
  NameIndex* ix = d.Store.Index;
  if (ix == nullptr || node == nullptr) return;
  NameBucket& bucket = BucketOf(*ix, node->Hash);
  const UINT32 n = NumberOf(*ix, node);
  if (bucket.Head == n) {
    bucket.Head = node->Next;
  } else {
    NameIndexNode* prev = NodeAt(*ix, bucket.Head);
    while (prev != nullptr && prev->Next != n) prev = NodeAt(*ix, prev->Next);
    if (prev == nullptr) return;  // not in its chain: nothing to take out
    prev->Next = node->Next;
  }
  if (bucket.Count != 0) --bucket.Count;
  node->Next = ix->FreeHead;
  ix->FreeHead = n;
  ++ix->FreeCount;
}

void NameIndexRemove(Driver& d, const CHAR16* name, const EFI_GUID* guid, VarStore& store) {
  NameIndex* ix = d.Store.Index;
  UINT32 storeIndex;
  if (ix == nullptr || name == nullptr || guid == nullptr || !StoreIndexOf(d, store, &storeIndex))
    return;
  // The node of the copy deleted from `store`; the variable's copies in other
  // stores (a default, a namesake of the other volatility) keep theirs.
  const UINT32 hash = NameGuidHash(name, guid);
  NameBucket& bucket = BucketOf(*ix, hash);
  for (NameIndexNode* node = NodeAt(*ix, bucket.Head); node != nullptr; node = NodeAt(*ix, node->Next)) {
    if (node->Hash != hash || node->StoreIndex != storeIndex) continue;
    if (IsWellFormedRecord(node->Record, store) && MatchVariable(node->Record, name, guid, nullptr, store)) {
      NameIndexRelease(d, node);
      return;
    }
  }
}

void RebuildNameIndex(Driver& d) {
  NameIndex* ix = d.Store.Index;
  if (ix == nullptr) return;
  SetMem(ix->Buckets, (UINT64(ix->BucketMask) + 1) * sizeof(NameBucket), 0);
  ix->NodesUsed = 0;
  ix->FreeHead = NAME_INDEX_NO_NODE;
  ix->FreeCount = 0;
  // One walk of each store; every head finds its chain by its hash.
  for (UINT32 i = 0; i < ListCount(d); ++i) {
    VarStore& s = d.Store.List.Entries[i];
    for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) UpdateAt(d, *ix, h, s, i);
  }
}

bool NameIndexHeldBefore(Driver& d, const UINT8* record, UINT32 storeIndex, bool* answered) {
  *answered = false;
  NameIndex* ix = d.Store.Index;
  if (ix == nullptr || storeIndex >= ListCount(d)) return false;
  const VarStore& store = d.Store.List.Entries[storeIndex];
  UINT32 hash;
  if (!RecordNameGuidHash(record, store, &hash)) {
    *answered = true;  // no record is the same variable as one without a name and GUID
    return false;
  }
  NameBucket& bucket = BucketOf(*ix, hash);
  UINT64 visited = 0;
  for (NameIndexNode* node = NodeAt(*ix, bucket.Head); node != nullptr; node = NodeAt(*ix, node->Next)) {
    ++visited;
    if (node->Hash != hash || node->StoreIndex >= storeIndex) continue;
    const VarStore& earlier = d.Store.List.Entries[node->StoreIndex];
    if (!IsWellFormedRecord(node->Record, earlier) || !IsLiveHead(node->Record)) return false;
    if (SameVariable(node->Record, earlier, record, store)) {
      *answered = true;
      return true;
    }
  }
  *answered = visited >= bucket.Count;
  return false;
}

UINT8* NameIndexFindInStore(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 storeIndex,
                            bool* answered) {
  *answered = false;
  NameIndex* ix = d.Store.Index;
  if (ix == nullptr || name == nullptr || guid == nullptr || storeIndex >= ListCount(d))
    return nullptr;
  const VarStore& store = d.Store.List.Entries[storeIndex];
  const UINT32 hash = NameGuidHash(name, guid);
  NameBucket& bucket = BucketOf(*ix, hash);
  UINT64 visited = 0;
  for (NameIndexNode* node = NodeAt(*ix, bucket.Head); node != nullptr; node = NodeAt(*ix, node->Next)) {
    ++visited;
    if (node->Hash != hash || node->StoreIndex != storeIndex) continue;
    if (!IsWellFormedRecord(node->Record, store) || !IsLiveHead(node->Record)) return nullptr;
    if (MatchVariable(node->Record, name, guid, nullptr, store)) {
      *answered = true;
      return node->Record;
    }
  }
  *answered = visited >= bucket.Count;
  return nullptr;
}

// ---- FindVariable -------------------------------------------------------------

bool FindVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                  UINT8** firstHead, UINT8** firstEnd, VarStore** firstStore, UINT8** writableHead,
                  UINT8** writableEnd, VarStore** writableStore) {
  bool wantWritable = writableHead != nullptr || writableEnd != nullptr || writableStore != nullptr;
  UINTN ns = 0;
  UINT8 *fh = nullptr, *fe = nullptr, *wh = nullptr, *we = nullptr;
  VarStore *fs = nullptr, *ws = nullptr;
  bool found = false;
  bool searchList = true;

  if (name != nullptr && guid != nullptr && d.Store.Index != nullptr) {
    ChainScan r = Scan(d, *d.Store.Index, name, guid);
    if (!r.Incomplete) {
      // The chain holds every copy: its answer is the walk's.
      searchList = false;
      if (r.First != nullptr) {
        found = true;
        ns = r.FirstNameSize;
        fh = r.First->Record;
        fe = Refresh(r.First, *r.FirstStore);
        fs = r.FirstStore;
        if (wantWritable && r.Writable != nullptr) {
          wh = r.Writable->Record;
          we = r.Writable == r.First ? fe : Refresh(r.Writable, *r.WritableStore);
          ws = r.WritableStore;
        }
      }
    }
  }

  if (searchList && name != nullptr && guid != nullptr) {
    for (UINT32 i = 0; i < ListCount(d); ++i) {
      VarStore& s = d.Store.List.Entries[i];
      if (found && (s.Kind & VARSTORE_DEFAULTS)) continue;  // defaults are no writable copy
      UINTN n = 0;
      UINT8* h = FindVariableInStore(name, guid, &n, s);
      if (h == nullptr) continue;
      if (!found) {
        found = true;
        ns = n;
        fh = h;
        fe = ChainEnd(h, s);
        fs = &s;
        if (!wantWritable) break;
        if (s.Kind & VARSTORE_DEFAULTS) continue;
        wh = fh;
        we = fe;
        ws = fs;
        break;
      }
      wh = h;
      we = ChainEnd(h, s);
      ws = &s;
      break;
    }
  }

  if (!found) {
    ns = 0;
    fh = fe = wh = we = nullptr;
    fs = ws = nullptr;
  }
  if (nameSize != nullptr) *nameSize = ns;
  if (firstHead != nullptr) *firstHead = fh;
  if (firstEnd != nullptr) *firstEnd = fe;
  if (firstStore != nullptr) *firstStore = fs;
  if (writableHead != nullptr) *writableHead = wh;
  if (writableEnd != nullptr) *writableEnd = we;
  if (writableStore != nullptr) *writableStore = ws;
  return found;
}
