// StoreTrack: what the writer keeps about the main and the volatile store
// between requests, so that no request but a compaction has to look at a
// whole store (the fields: state/writer_state.h).
//
//  - The free space.  It is verified erased once, by the full check of
//    StoreFreeSpaceClean: at the first write after start-up, after a
//    compaction and after a failed write.  From then on only the record writer programs it,
//    and each record only where its bytes (and its GuidTable slot) are found
//    erased just before, so the space behind the free pointer stays as it was
//    verified.  A write therefore checks only what it will program, and a
//    deletion, which programs no free space, checks nothing.  No record is
//    ever programmed over bits already cleared: the guarantee of the full
//    check before every write, kept at the cost of the record's own bytes.
//
//  - The live figures: the bytes and GuidTable entries of the records a
//    compaction would write (each variable once, its newest value in one
//    head record), counted when the store is opened and after every
//    compaction, recovery and replacement, and kept through every write and
//    deletion of the core write.  QueryVariableInfo answers from them what it
//    would measure on a compacted copy; where the figures cannot tell (a store
//    holding two live heads of one variable, a value that would not fit one
//    record, a copy so full that its last records might not fit) it still
//    measures one.
//
// A track belongs to one image, header and free pointer.  A store that was
// re-opened, or changed by anything but the writer, no longer matches its
// track: the track starts afresh, the free space is verified at the next
// write and the figures are counted at the next query.
#pragma once

#include "state/writer_state.h"

struct Driver;

// The track of the main or the volatile store, brought in step with its image
// (started afresh when it was made for another); null for any other store.
StoreTrack* TrackOf(Driver& d, const VarStore& store);

// After the record writer wrote into `store` (its track taken with TrackOf
// before the write; null for an untracked store): the track follows the free
// pointer, and a failed write leaves the free space to be verified again.
void TrackWritten(StoreTrack* track, const VarStore& store, bool succeeded);

// After a store was opened or rewritten: its free space is verified and its
// figures counted now.
void TrackReopened(Driver& d, const VarStore& store);
// Both writable stores of the list, as start-up leaves them: their figures
// counted now, their free space verified at the first write.
void TrackStores(Driver& d);

// Whether records may be written in place: the free space as last verified
// (verified now when it is not), and the record below the free pointer, the
// blank header at it and the next GuidTable slot as StoreFreeSpaceClean wants them.
bool FreeSpaceWritable(Driver& d, const VarStore& store);
// The writer found programmed bytes where a record was to go: the free space
// is not clean, and the next write compacts.
void FreeSpaceFoundDirty(Driver& d, const VarStore& store);

// One variable's part of the live figures: the head record a compaction would
// write for it, and the GuidTable entry it names.
struct LiveShare {
  bool Counted;     // a compaction copies it (its name can be given to a caller)
  bool Unreadable;  // its value cannot be located: a compaction would fail
  bool Oversized;   // its copy would not fit the Size field
  UINT64 Bytes;
  bool NamesGuidEntry;  // the GUID is a GuidTable entry (not stored in the record)
  UINT8 GuidIndex;      // then its index
};
// The share of the variable whose live head is `head` and current chain end `end`.
LiveShare LiveShareOf(const UINT8* head, const UINT8* end, const VarStore& store);
// The core write's changes: a variable created, deleted, or given a new value.
void FiguresAdd(Driver& d, const VarStore& store, const LiveShare& share);
void FiguresRemove(Driver& d, const VarStore& store, const LiveShare& share);

// QueryVariableInfo's remaining storage from the figures: the free space a
// compaction would leave, less its GuidTable, one more entry and the blank
// header kept at the free pointer.  False when
// the figures cannot tell; the caller then measures a compacted copy.
bool RemainingFromFigures(Driver& d, const VarStore& store, UINT64* remaining);
