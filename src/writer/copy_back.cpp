#include "writer/copy_back.h"

#include "platform/mem.h"
#include "state/driver.h"

namespace {

// Whether the ranges are of the store's present image.
bool Known(const ChangedRanges& c, const VarStore& s) {
  return c.Known && c.Begin == s.Begin && c.Size == s.Size;
}

void StartKnown(ChangedRanges& c, const VarStore& s) {
  c = ChangedRanges{};
  c.Begin = s.Begin;
  c.Size = s.Size;
  c.Known = true;
}

void AddRange(ChangedRanges& c, UINT64 offset, UINT64 length) {
  UINT64 end = offset + length;
  // A range that touches one already noted joins it: a record's pieces are one range.
  for (UINT32 i = 0; i < c.Count; ++i) {
    ChangedRange& r = c.Ranges[i];
    if (offset <= r.Offset + r.Length && r.Offset <= end) {
      const UINT64 lo = offset < r.Offset ? offset : r.Offset;
      const UINT64 hi = end > r.Offset + r.Length ? end : r.Offset + r.Length;
      r = {lo, hi - lo};
      return;
    }
  }
  if (c.Count == CHANGED_RANGES_MAX) {
    // No room: the two ranges nearest each other become one.
    UINT32 a = 0, b = 1;
    UINT64 best = ~UINT64(0);
    for (UINT32 i = 0; i < c.Count; ++i) {
      for (UINT32 j = 0; j < c.Count; ++j) {
        const ChangedRange& x = c.Ranges[i];
        const ChangedRange& y = c.Ranges[j];
        if (i == j || x.Offset > y.Offset) continue;
        const UINT64 gap = y.Offset > x.Offset + x.Length ? y.Offset - (x.Offset + x.Length) : 0;
        if (gap < best) best = gap, a = i, b = j;
      }
    }
    ChangedRange& x = c.Ranges[a];
    const ChangedRange y = c.Ranges[b];
    const UINT64 hi = y.Offset + y.Length > x.Offset + x.Length ? y.Offset + y.Length : x.Offset + x.Length;
    x.Length = hi - x.Offset;
    c.Ranges[b] = c.Ranges[--c.Count];
  }
  c.Ranges[c.Count++] = {offset, length};
}

// Brings the peer's copy of one image up to date: the changed ranges, or
// the whole image when they are not known.
void CopyImage(ChangedRanges& c, const VarStore& s, UINT8* peer) {
  if (!Known(c, s)) {
    CopyMem(peer, s.Begin, s.Size);
  } else {
    for (UINT32 i = 0; i < c.Count; ++i)
      CopyMem(peer + c.Ranges[i].Offset, s.Begin + c.Ranges[i].Offset, c.Ranges[i].Length);
  }
  StartKnown(c, s);
}

// Whether the peer's copy of one image differs from it: the changed ranges
// tell, or, when they are not known, the copy is compared.
bool Differs(ChangedRanges& c, const VarStore& s, const UINT8* peer) {
  if (Known(c, s)) return c.Count != 0;
  if (CompareMem(peer, s.Begin, s.Size) != 0) return true;
  StartKnown(c, s);  // the copies match: from here on the changes tell
  return false;
}

}  // namespace

void NoteImageChange(Driver& d, const UINT8* at, UINT64 length) {
  const VarStore* const stores[] = {d.Store.List.NvStore, d.Store.List.VolatileStore};
  for (const VarStore* s : stores) {
    if (s == nullptr || at < s->Begin || at >= s->Begin + s->Size) continue;
    ChangedRanges& c = d.Writer.PeerChanges[TrackedStoreSlot(d.Store.List, s)];
    if (!Known(c, *s)) return;  // copied whole anyway
    const UINT64 offset = UINT64(at - s->Begin);
    AddRange(c, offset, length < s->Size - offset ? length : s->Size - offset);
    return;
  }
}

void NoteImageReplaced(Driver& d, const VarStore& store) {
  const int slot = TrackedStoreSlot(d.Store.List, &store);
  if (slot >= 0) d.Writer.PeerChanges[slot].Known = false;
}

void CopyBackStores(Driver& d, bool copyNv, bool copyVolatile) {
  StartupState& s = d.Startup;
  const VarStore* nv = d.Store.List.NvStore;
  const VarStore* vol = d.Store.List.VolatileStore;
  // No peer, or no store to copy from: nothing to mirror.
  if (s.PeerSyncFlags == nullptr || nv == nullptr || vol == nullptr) return;

  if (s.Peer.PeerNvSize != nv->Size || s.Peer.PeerVolatileSize != vol->Size ||
      s.Peer.PeerNvHeaderSize != nv->HeaderSize) {
    s.CopyBackDisabled = true;
    s.PeerSyncFlags[0] = 1;
    return;
  }
  if (copyNv && s.Peer.PeerNvBegin != nullptr) {
    s.PeerSyncFlags[1] |= PEER_SYNC_COPIED_NV;
    CopyImage(d.Writer.PeerChanges[0], *nv, s.Peer.PeerNvBegin);
  }
  if (copyVolatile && s.Peer.PeerVolatileBegin != nullptr) {
    s.PeerSyncFlags[1] |= PEER_SYNC_COPIED_VOLATILE;
    CopyImage(d.Writer.PeerChanges[1], *vol, s.Peer.PeerVolatileBegin);
  }
}

bool CopyBackAllowed(Driver& d) {
  StartupState& s = d.Startup;
  if (s.CopyBackDisabled) return false;
  // No peer handed its stores over: there is nothing to mirror.
  if (s.PeerSyncFlags == nullptr) return false;
  if (s.PeerSyncFlags[0] != 0) {  // the peer has stopped mirroring
    s.CopyBackDisabled = true;
    return false;
  }
  return true;
}

void CopyBackChangedStores(Driver& d) {
  if (!CopyBackAllowed(d)) return;
  const PeerStores& peer = d.Startup.Peer;
  const VarStore* nv = d.Store.List.NvStore;
  const VarStore* vol = d.Store.List.VolatileStore;
  if (nv == nullptr || vol == nullptr) return;
  if (peer.PeerNvSize != nv->Size || peer.PeerVolatileSize != vol->Size) {
    CopyBackStores(d, true, true);  // stops mirroring
    return;
  }
  const bool nvChanged =
      peer.PeerNvBegin != nullptr && Differs(d.Writer.PeerChanges[0], *nv, peer.PeerNvBegin);
  const bool volChanged = peer.PeerVolatileBegin != nullptr &&
                          Differs(d.Writer.PeerChanges[1], *vol, peer.PeerVolatileBegin);
  if (nvChanged || volChanged) CopyBackStores(d, nvChanged, volChanged);
}
