// NameIndex and FindVariable (see store/name_index.h for the invariants).
#include "store/name_index.h"

#include <new>

#include "platform/ucs2.h"
#include "state/driver.h"
#include "store/record.h"
#include "store/scan.h"

namespace {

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

// Characters 1..7 of a head record's stored name, ended by 0; characters are read
// only inside the record (a name without terminator there ends at the record's end).
void FillPrefix(UINT16* prefix, const UINT8* record, const VarStore& store) {
  SetMem(prefix, sizeof(UINT16) * (NAME_INDEX_PREFIX_CHARS + 1), 0);
  UINT32 size = RecordExtent(record, store);
  UINT32 offset = RecordNameOffset(record);
  if (size == 0 || offset >= size) return;
  bool ascii = RecordFlags(record) & NVAR_FLAG_ASCII_NAME;
  UINT32 unit = ascii ? 1 : 2;
  const UINT8* name = record + offset;
  UINT64 remaining = size - offset;
  for (UINT32 i = 0; i < NAME_INDEX_PREFIX_CHARS + 1; ++i) {
    if ((i + 1) * unit > remaining) return;
    UINT16 c = ascii ? name[i] : ReadU16(name + 2 * i);
    if (c == 0) return;
    if (i >= 1) prefix[i - 1] = c;
  }
}

// Whether a node's prefix fits `name`: the name's characters from 1 on equal the
// prefix for its whole length; the name may go on, but may not end inside it.
bool PrefixFits(const NameIndexNode* node, const CHAR16* name) {
  if (NameChar(name, 0) == 0) return node->Prefix[0] == 0;  // never read past an empty name
  for (UINT32 k = 0; k < NAME_INDEX_PREFIX_CHARS; ++k) {
    UINT16 p = node->Prefix[k];
    if (p == 0) return true;
    // name[k] matched a nonzero prefix character (or is name[0]), so name[k + 1] exists.
    if (NameChar(name, k + 1) != p) return false;
  }
  return true;
}

void ListAppend(NameIndexNode*& head, NameIndexNode*& tail, NameIndexNode* node) {
  node->Next = nullptr;
  node->Prev = tail;
  if (tail != nullptr) tail->Next = node;
  else head = node;
  tail = node;
}

void ListUnlink(NameIndexNode*& head, NameIndexNode*& tail, NameIndexNode* node) {
  if (node->Prev != nullptr) node->Prev->Next = node->Next;
  else head = node->Next;
  if (node->Next != nullptr) node->Next->Prev = node->Prev;
  else tail = node->Prev;
  node->Next = node->Prev = nullptr;
}

// A node from the untouched part of the area, else the free list's tail, else none.
NameIndexNode* TakeNode(NameIndex& ix) {
  if (ix.NodeAreaUsed + sizeof(NameIndexNode) <= ix.NodeAreaSize) {
    void* at = ix.NodeArea + ix.NodeAreaUsed;
    ix.NodeAreaUsed += sizeof(NameIndexNode);
    return new (at) NameIndexNode{};
  }
  NameIndexNode* node = ix.FreeTail;
  if (node == nullptr) return nullptr;
  ListUnlink(ix.FreeHead, ix.FreeTail, node);
  --ix.FreeCount;
  return node;
}

void PointNodeAt(NameIndexNode* node, UINT8* record, UINT32 storeIndex) {
  node->Record = record;
  node->Newest = nullptr;
  node->StoreIndex = storeIndex;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------

bool NameIndexCreate(Driver& d) {
  const PlatformOps* p = d.Platform;
  if (p == nullptr || p->SmmAllocatePages == nullptr) return false;
  EFI_PHYSICAL_ADDRESS area = 0;
  EFI_STATUS s =
      p->SmmAllocatePages(p->Context, EfiRuntimeServicesData, NAME_INDEX_AREA_SIZE / 4096, &area);
  if (EFI_ERROR(s) || area == 0) return false;  // the driver runs without an index
  NameIndex& ix = d.Store.IndexStorage;
  ix = NameIndex{};
  ix.NodeArea = reinterpret_cast<UINT8*>(area);
  ix.NodeAreaSize = NAME_INDEX_AREA_SIZE;
  d.Store.Index = &ix;
  return true;
}

void NameIndexSwitchOff(Driver& d) { d.Store.Index = nullptr; }

NameIndex* ActiveNameIndex(Driver& d) { return d.Store.Index; }

// ---- buckets ------------------------------------------------------------------

UINT32 NameIndexBucketOf(CHAR16 first) {
  if (first >= u'A' && first <= u'Z') return UINT32(first - u'A');
  if (first >= u'a' && first <= u'z') return UINT32(first - u'a');
  return NAME_INDEX_OTHER_BUCKET;
}

UINT32 NameIndexBucket(const UINT8* record, const VarStore& store) {
  UINT32 size = RecordExtent(record, store);
  UINT32 offset = RecordNameOffset(record);
  if (size == 0 || offset >= size) return NAME_INDEX_OTHER_BUCKET;
  if (RecordFlags(record) & NVAR_FLAG_ASCII_NAME) return NameIndexBucketOf(record[offset]);
  if (size - offset < 2) return NAME_INDEX_OTHER_BUCKET;
  return NameIndexBucketOf(ReadU16(record + offset));
}

// ---- operations ---------------------------------------------------------------

namespace {

// Which nodes a lookup may answer: any, or only those of volatile (or of
// non-volatile) stores.
enum class Volatility { Any, Volatile, NonVolatile };

// NameIndexLookup, restricted to nodes of one volatility when asked.
//
// A name and GUID held by a volatile and by a non-volatile store are two
// variables with a node each.  The rebuild enters the later store's node
// first, yet the first copy is the earliest store's, as the list search finds
// it: so a hit outside the list's first store does not end the walk while an
// earlier store's node may still follow.
NameIndexNode* Lookup(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                      VarStore** store, bool* incomplete, Volatility volatility) {
  NameIndex* ix = d.Store.Index;
  if (incomplete != nullptr) *incomplete = true;  // no index: it cannot answer
  if (ix == nullptr || name == nullptr || guid == nullptr) return nullptr;
  NameBucket& bucket = ix->Buckets[NameIndexBucketOf(NameChar(name, 0))];
  bool staleSeen = false;
  UINT64 visited = 0;
  NameIndexNode* found = nullptr;
  VarStore* foundStore = nullptr;
  UINTN foundNameSize = 0;
  for (NameIndexNode* node = bucket.Head; node != nullptr; node = node->Next) {
    ++visited;
    if (!PrefixFits(node, name)) continue;
    VarStore* s = NodeStore(d, node);
    if (s == nullptr || !IsWellFormedRecord(node->Record, *s)) {
      staleSeen = true;  // the image changed under the node
      continue;
    }
    if (volatility != Volatility::Any &&
        ((s->Kind & VARSTORE_NON_VOLATILE) != 0) != (volatility == Volatility::NonVolatile))
      continue;
    if (found != nullptr && node->StoreIndex >= found->StoreIndex) continue;
    UINTN ns = 0;
    if (!MatchVariable(node->Record, name, guid, &ns, *s)) continue;
    found = node;
    foundStore = s;
    foundNameSize = ns;
    if (found->StoreIndex == 0) break;  // no store comes earlier
  }
  if (found == nullptr) {
    if (incomplete != nullptr) *incomplete = staleSeen || visited < bucket.Count;
    return nullptr;
  }
  // Continuation records written since the last lookup move the cached chain end forward.
  UINT8* end = ChainEnd(found->Newest != nullptr ? found->Newest : found->Record, *foundStore);
  if (end == nullptr) end = ChainEnd(found->Record, *foundStore);
  found->Newest = end;
  if (nameSize != nullptr) *nameSize = foundNameSize;
  if (store != nullptr) *store = foundStore;
  if (incomplete != nullptr) *incomplete = false;
  return found;
}

}  // namespace

NameIndexNode* NameIndexLookup(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                               VarStore** store, bool* incomplete) {
  return Lookup(d, name, guid, nameSize, store, incomplete, Volatility::Any);
}

void NameIndexInsert(Driver& d, UINT8* record, VarStore& store) {
  NameIndex* ix = d.Store.Index;
  UINT32 storeIndex;
  if (ix == nullptr || !StoreIndexOf(d, store, &storeIndex)) return;
  UINT32 b = NameIndexBucket(record, store);
  NameBucket& bucket = ix->Buckets[b];
  NameIndexNode* node = TakeNode(*ix);
  if (node != nullptr) {
    PointNodeAt(node, record, storeIndex);
    FillPrefix(node->Prefix, record, store);
    node->Bucket = b;
    ListAppend(bucket.Head, bucket.Tail, node);
  }
  // Counted with or without a node: a miss over fewer nodes than Count is incomplete.
  ++bucket.Count;
}

void NameIndexUpdate(Driver& d, UINT8* record, VarStore& store) {
  NameIndex* ix = d.Store.Index;
  UINT32 storeIndex;
  if (ix == nullptr || !StoreIndexOf(d, store, &storeIndex)) return;
  NameBucket& bucket = ix->Buckets[NameIndexBucket(record, store)];
  for (NameIndexNode* node = bucket.Head; node != nullptr; node = node->Next) {
    VarStore* s = NodeStore(d, node);
    if (s == nullptr || !IsWellFormedRecord(node->Record, *s)) continue;
    if (SameVariable(node->Record, *s, record, store)) {
      PointNodeAt(node, record, storeIndex);
      return;
    }
  }
  NameIndexInsert(d, record, store);
}

void NameIndexRelease(Driver& d, NameIndexNode* node) {
  NameIndex* ix = d.Store.Index;
  if (ix == nullptr || node == nullptr || node->Bucket >= NAME_INDEX_BUCKETS) return;
  NameBucket& bucket = ix->Buckets[node->Bucket];
  ListUnlink(bucket.Head, bucket.Tail, node);
  if (bucket.Count != 0) --bucket.Count;
  ListAppend(ix->FreeHead, ix->FreeTail, node);
  ++ix->FreeCount;
}

void NameIndexRemove(Driver& d, const CHAR16* name, const EFI_GUID* guid, VarStore& store) {
  // The node of the variable deleted from `store`, not that of a namesake of the
  // other volatility.
  NameIndexNode* node =
      Lookup(d, name, guid, nullptr, nullptr, nullptr,
             (store.Kind & VARSTORE_NON_VOLATILE) ? Volatility::NonVolatile : Volatility::Volatile);
  if (node == nullptr) return;
  if (store.Kind & VARSTORE_NON_VOLATILE) {
    // A non-volatile default of the variable becomes visible again.
    VarStore* entries = d.Store.List.Entries;
    for (UINT32 i = 0; i < ListCount(d); ++i) {
      VarStore& s = entries[i];
      if (&s == &store) continue;
      UINT8 both = VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS;
      if ((s.Kind & both) != both) continue;
      UINT8* h = FindVariableInStore(name, guid, nullptr, s);
      if (h != nullptr) {
        PointNodeAt(node, h, i);
        return;
      }
    }
  }
  NameIndexRelease(d, node);
}

void RebuildNameIndex(Driver& d) {
  NameIndex* ix = d.Store.Index;
  if (ix == nullptr) return;
  for (NameBucket& b : ix->Buckets) b = NameBucket{};
  ix->FreeCount = 0;
  ix->FreeHead = ix->FreeTail = nullptr;
  ix->NodeAreaUsed = 0;
  // From the last store to the first: the copy in the earliest store replaces the
  // node entered for a later one.
  for (UINT32 i = ListCount(d); i-- > 0;) {
    VarStore& s = d.Store.List.Entries[i];
    for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s))
      NameIndexUpdate(d, h, s);
  }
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
  UINT32 start = 0;

  if (name != nullptr && guid != nullptr && d.Store.Index != nullptr) {
    bool incomplete = true;
    VarStore* s = nullptr;
    NameIndexNode* node = NameIndexLookup(d, name, guid, &ns, &s, &incomplete);
    if (node != nullptr && !IsLiveHead(node->Record)) {
      // A node left on a deleted head answers nothing; the stores do.
      node = nullptr;
      incomplete = true;
    }
    if (node != nullptr) {
      found = true;
      fh = node->Record;
      fe = node->Newest;
      fs = s;
      if (!wantWritable || !(s->Kind & VARSTORE_DEFAULTS)) {
        wh = fh;
        we = fe;
        ws = fs;
        searchList = false;
      } else {
        start = node->StoreIndex + 1;  // the writable copy lies in a later store
      }
    } else if (!incomplete) {
      searchList = false;  // a trusted miss: no store holds the variable
    }
  }

  if (searchList && name != nullptr && guid != nullptr) {
    for (UINT32 i = start; i < ListCount(d); ++i) {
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
