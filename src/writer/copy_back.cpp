#include "writer/copy_back.h"

#include "platform/mem.h"
#include "state/driver.h"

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
    CopyMem(s.Peer.PeerNvBegin, nv->Begin, nv->Size);
  }
  if (copyVolatile && s.Peer.PeerVolatileBegin != nullptr) {
    s.PeerSyncFlags[1] |= PEER_SYNC_COPIED_VOLATILE;
    CopyMem(s.Peer.PeerVolatileBegin, vol->Begin, vol->Size);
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
      peer.PeerNvBegin != nullptr && CompareMem(peer.PeerNvBegin, nv->Begin, nv->Size) != 0;
  const bool volChanged = peer.PeerVolatileBegin != nullptr &&
                          CompareMem(peer.PeerVolatileBegin, vol->Begin, vol->Size) != 0;
  if (nvChanged || volChanged) CopyBackStores(d, nvChanged, volChanged);
}
