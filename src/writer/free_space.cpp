// The free pointer of a writable store and whether its free space is clean
// (see writer/compaction.h).
#include "platform/mem.h"
#include "store/record.h"
#include "store/scan.h"
#include "writer/compaction.h"

void LocateFreeSpace(VarStore& store, WalkMemo* memo) {
  UINT8* first = store.FirstRecord;
  if (!IsWellFormedRecord(first, store)) return;  // empty
  WalkMemo own = {};
  if (memo == nullptr) memo = &own;
  UINT8* last = first;
  UINT32 largest = 0;
  // Nothing writes the store during the loop: its walks share what they find.
  for (UINT8* r = first; r != nullptr; r = NextRecord(r, store, memo)) {
    last = r;
    UINT32 index;
    if (RecordGuidIndex(r, &index) && index > largest) largest = index;
  }
  store.GuidCount = INT16(largest + 1);
  store.LastRecordSize = RecordSize(last);
  store.FreePtr = last + RecordSize(last);
  // One record header whose record never became well-formed is stepped over.
  UINT8* end = store.Begin + store.Size;
  if (store.FreePtr + sizeof(NvarHeader) > end) return;
  UINT16 size = RecordSize(store.FreePtr);
  const UINT8* slot = GuidTableEntry(store, UINT64(store.GuidCount));
  // A Size below the smallest record is not stepped over: no walk would step over
  // it either, and records written behind it would be lost to every walk.
  if (size != 0xFFFF && size >= NVAR_MIN_SIZE && slot != nullptr && slot >= store.FreePtr &&
      size <= UINT64(slot - store.FreePtr)) {
    store.FreePtr += size;
    store.LastRecordSize = UINT16(store.LastRecordSize + size);
    return;
  }
  // A damaged record behind the last one (its Signature arrived, so no write
  // was cut short there): the free space begins where the erased bytes up to
  // the next GUID slot begin, behind it.  Records written there are found by
  // the walk, which looks past the damage, and the damaged bytes stay as
  // they are until a compaction.
  if (ReadU32(store.FreePtr) != NVAR_SIGNATURE || slot == nullptr || slot <= store.FreePtr) return;
  const UINT8* free = slot;
  while (free > store.FreePtr && free[-1] == 0xFF) --free;
  const UINT64 gap = UINT64(free - store.FreePtr);
  if (free == store.FreePtr || store.LastRecordSize + gap > NVAR_MAX_SIZE) return;
  store.FreePtr += gap;
  store.LastRecordSize = UINT16(store.LastRecordSize + gap);
}

bool FreePointerSound(const VarStore& store) {
  const UINT8* end = store.Begin + store.Size;
  if (store.FreePtr == nullptr || store.FreePtr < store.Begin) return false;
  // Does LastRecordSize lead back to a sound record?
  if (store.LastRecordSize != 0) {
    if (UINT64(store.FreePtr - store.Begin) < store.LastRecordSize) return false;
    if (!IsWellFormedRecord(store.FreePtr - store.LastRecordSize, store)) return false;
  }
  // A blank header at the free pointer?
  if (store.FreePtr + sizeof(NvarHeader) > end) return false;
  if (!IsErased(store.FreePtr, offsetof(NvarHeader, Next))) return false;  // Signature and Size
  // A blank next GuidTable slot?
  const UINT8* slot = GuidTableEntry(store, store.GuidCount < 0 ? 0 : UINT64(store.GuidCount));
  return slot != nullptr && IsErased(slot, 4);
}

bool StoreFreeSpaceClean(const VarStore& store) {
  if (!FreePointerSound(store)) return false;
  // The whole free space, up to the lowest GuidTable entry in use, must be
  // erased as well.  Flash only clears bits and writes are not read back: a
  // record or GuidTable entry programmed over bits cleared earlier (damage, or
  // bytes a failed write left deep in the free space) is not the one written,
  // although the image shows it so until the next restart.  Such a store is
  // rewritten by compaction instead.
  const UINT8* end = store.Begin + store.Size;
  const UINT8* slot = GuidTableEntry(store, store.GuidCount < 0 ? 0 : UINT64(store.GuidCount));
  const UINT8* freeEnd = slot + GUID_TABLE_ENTRY_SIZE < end ? slot + GUID_TABLE_ENTRY_SIZE : end;
  return freeEnd <= store.FreePtr || IsErased(store.FreePtr, UINT64(freeEnd - store.FreePtr));
}
