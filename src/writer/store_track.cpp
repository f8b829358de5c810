// StoreTrack (see writer/store_track.h).
#include "writer/store_track.h"

#include "state/driver.h"
#include "store/record.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/head_table.h"
#include "writer/query_info.h"
#include "writer/record_writer.h"

namespace {

constexpr UINT32 AUTH_ATTRIBUTES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool InStep(const StoreTrack& t, const VarStore& s) {
  return t.Begin == s.Begin && t.Size == s.Size && t.HeaderSize == s.HeaderSize &&
         t.FreePtr == s.FreePtr && t.GuidCount == s.GuidCount && t.LastRecordSize == s.LastRecordSize;
}

void FollowFreePointer(StoreTrack& t, const VarStore& s) {
  t.FreePtr = s.FreePtr;
  t.GuidCount = s.GuidCount;
  t.LastRecordSize = s.LastRecordSize;
}

void StartAfresh(StoreTrack& t, const VarStore& s) {
  t = StoreTrack{};
  t.Begin = s.Begin;
  t.Size = s.Size;
  t.HeaderSize = s.HeaderSize;
  FollowFreePointer(t, s);
}

// The first GuidTable index that holds the same GUID as index `i`: a
// compacted copy keeps one entry per GUID.  Entries named by live records
// never change, so the answer is kept.
UINT32 FirstIndexOf(StoreTrack& t, const VarStore& s, UINT32 i) {
  if (t.GuidFirst[i] != STORE_TRACK_NO_INDEX) return t.GuidFirst[i];
  const UINT8* entry = GuidTableEntry(s, i);
  UINT32 first = i;
  for (UINT32 j = 0; entry != nullptr && j < GUID_TABLE_MAX_ENTRIES; ++j) {
    if (t.GuidFirst[j] != j) continue;  // only the first index of each GUID seen so far
    const UINT8* other = GuidTableEntry(s, j);
    if (other != nullptr && GuidEquals(entry, other)) {
      first = j;
      break;
    }
  }
  t.GuidFirst[i] = UINT16(first);
  return first;
}

void Add(StoreTrack& t, const VarStore& s, const LiveShare& share) {
  if (share.Unreadable) t.FiguresExact = false;
  if (!share.Counted) return;
  t.LiveBytes += share.Bytes;
  if (share.Oversized) ++t.Oversized;
  if (share.NamesGuidEntry && t.GuidUsers[FirstIndexOf(t, s, share.GuidIndex)]++ == 0) ++t.LiveGuids;
}

void Remove(StoreTrack& t, const VarStore& s, const LiveShare& share) {
  if (!share.Counted || share.Unreadable) return;
  t.LiveBytes -= share.Bytes;
  if (share.Oversized) --t.Oversized;
  if (share.NamesGuidEntry && --t.GuidUsers[FirstIndexOf(t, s, share.GuidIndex)] == 0) --t.LiveGuids;
}

// Counts the figures of the store from its records: one walk, each variable
// once (a second live head of one variable leaves the figures inexact).
void Count(Driver& d, const VarStore& s, StoreTrack& t) {
  t.FiguresKnown = true;
  t.FiguresExact = true;
  t.LiveBytes = 0;
  t.LiveGuids = 0;
  t.Oversized = 0;
  for (UINT16& first : t.GuidFirst) first = STORE_TRACK_NO_INDEX;
  for (UINT32& users : t.GuidUsers) users = 0;
  HeadTable heads;
  // Its heads lie in the records written so far.
  if (!heads.Open(d, s, BytesWritten(s))) {
    t.FiguresExact = false;  // no scratch buffer: the query measures, as it can
    return;
  }
  for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) {
    const LiveShare share = LiveShareOf(h, ChainEnd(h, s), s);
    if (!share.Counted) continue;
    UINT32 hash;
    if (!RecordNameGuidHash(h, s, &hash) || heads.Entered(hash, h) || !heads.Add(hash, h)) {
      t.FiguresExact = false;  // a second head of one variable, or too many heads to tell
      break;
    }
    Add(t, s, share);
  }
  heads.Close();
}

}  // namespace

StoreTrack* TrackOf(Driver& d, const VarStore& store) {
  const int slot = TrackedStoreSlot(d.Store.List, &store);
  if (slot < 0) return nullptr;
  StoreTrack* t = &d.Writer.Tracks[slot];
  if (!InStep(*t, store)) StartAfresh(*t, store);
  return t;
}

void TrackWritten(StoreTrack* track, const VarStore& store, bool succeeded) {
  if (track == nullptr) return;
  FollowFreePointer(*track, store);
  // What a failed write left behind the free pointer is looked at anew.
  if (!succeeded) track->FreeSpaceVerified = false;
}

namespace {

// Starts the track of `store` afresh, its figures counted now and its free
// space verified now or, with `verify` false, at the first write (a boot
// that only reads never reads the free space whole).
void Reopen(Driver& d, const VarStore& store, bool verify) {
  StoreTrack* t = TrackOf(d, store);
  if (t == nullptr) return;
  StartAfresh(*t, store);
  if (verify) {
    t->FreeSpaceClean = StoreFreeSpaceClean(store);
    t->FreeSpaceVerified = true;
  }
  Count(d, store, *t);
}

}  // namespace

void TrackReopened(Driver& d, const VarStore& store) { Reopen(d, store, true); }

void TrackStores(Driver& d) {
  if (const VarStore* nv = d.Store.List.NvStore) Reopen(d, *nv, false);
  if (const VarStore* vol = d.Store.List.VolatileStore) Reopen(d, *vol, false);
}

bool FreeSpaceWritable(Driver& d, const VarStore& store) {
  StoreTrack* t = TrackOf(d, store);
  if (t == nullptr) return StoreFreeSpaceClean(store);
  if (!t->FreeSpaceVerified) {
    t->FreeSpaceClean = StoreFreeSpaceClean(store);
    t->FreeSpaceVerified = true;
  }
  return t->FreeSpaceClean && FreePointerSound(store);
}

void FreeSpaceFoundDirty(Driver& d, const VarStore& store) {
  if (StoreTrack* t = TrackOf(d, store)) {
    t->FreeSpaceVerified = true;
    t->FreeSpaceClean = false;
  }
}

LiveShare LiveShareOf(const UINT8* head, const UINT8* end, const VarStore& store) {
  LiveShare share = {};
  UINT64 chars = 0;
  if (!StoredNameChars(head, store, &chars)) return share;  // a compaction steps over it
  share.Counted = true;
  // The copy's name form follows its characters, whatever form the head has.
  const bool ascii = RecordFlags(head) & NVAR_FLAG_ASCII_NAME;
  StoredName name = {chars, true};
  const UINT8* stored = head + RecordNameOffset(head);
  for (UINT64 i = 0; !ascii && i < chars; ++i)
    if (ReadU16(stored + 2 * i) >= 0x100) name.Narrow = false;
  UINTN dataSize = 0;
  const UINTN storedBytes = ascii ? chars + 1 : 2 * (chars + 1);
  if (end == nullptr ||
      GetVariableData(const_cast<UINT8*>(end), storedBytes, &dataSize, store) == nullptr) {
    share.Unreadable = true;
    return share;
  }
  UINT32 attributes = 0;
  (void)RecordAttributes(head, store, &attributes);  // a live head of the store has them
  const bool inlineGuid = (RecordFlags(head) & NVAR_FLAG_GUID) != 0;
  share.Bytes = HeadRecordSize(name, inlineGuid, 0, dataSize, (attributes & AUTH_ATTRIBUTES) != 0);
  share.Oversized = share.Bytes > NVAR_MAX_SIZE;
  UINT32 index;
  if (RecordGuidIndex(head, &index)) {
    share.NamesGuidEntry = true;
    share.GuidIndex = UINT8(index);
  }
  return share;
}

void FiguresAdd(Driver& d, const VarStore& store, const LiveShare& share) {
  StoreTrack* t = TrackOf(d, store);
  if (t != nullptr && t->FiguresKnown) Add(*t, store, share);
}

void FiguresRemove(Driver& d, const VarStore& store, const LiveShare& share) {
  StoreTrack* t = TrackOf(d, store);
  if (t != nullptr && t->FiguresKnown) Remove(*t, store, share);
}

bool RemainingFromFigures(Driver& d, const VarStore& store, UINT64* remaining) {
  StoreTrack* t = TrackOf(d, store);
  if (t == nullptr) return false;
  if (!t->FiguresKnown) Count(d, store, *t);
  if (!t->FiguresExact || t->Oversized != 0) return false;
  const INT64 free = INT64(store.Size) - INT64(store.HeaderSize) - INT64(t->LiveBytes) -
                     INT64(GUID_TABLE_ENTRY_SIZE) * (INT64(t->LiveGuids) + 1);
  // A copy's record fits while 10 bytes stay free behind it, and 16 more for a
  // GUID stored in the record that the copy's table lacks: once the figures
  // leave fewer than 26, whether every record fits depends on their order, and
  // a compacted copy is measured.
  if (free < INT64(QUERY_LARGEST_RECORD_HEADER)) return false;
  // Less the blank header the record writer keeps at the free pointer, as
  // the measure of a copy has it.
  *remaining = UINT64(free) - sizeof(NvarHeader);
  return true;
}
