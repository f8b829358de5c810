// CopyBackStores: the peer's copies follow the chosen images, and mirroring
// stops for good when the images stop matching the peer's in size.
#include <gtest/gtest.h>

#include <vector>

#include "writer/copy_back.h"
#include "state/driver.h"

namespace {

// Builds a driver state whose store list points at two filled images and whose peer record points
// at two zeroed buffers of the same sizes, runs CopyBackStores on it and looks at what arrived on
// the peer's side. sync[1] collects a bit for each image copied, while sync[0] is set once the
// sizes disagree and mirroring is given up. A mismatch in one image holds back both copies, and a
// null sync pointer means there is no peer at all.
struct Peer {
  std::vector<UINT8> nvImage = std::vector<UINT8>(256, 0x11);
  std::vector<UINT8> volImage = std::vector<UINT8>(128, 0x22);
  std::vector<UINT8> peerNv = std::vector<UINT8>(256, 0);
  std::vector<UINT8> peerVol = std::vector<UINT8>(128, 0);
  UINT8 sync[2] = {0, 0};
  Driver d;

  // The driver gets raw pointers into this object's vectors, sync array and store list, so a Peer
  // has to be used in place and not copied.
  Peer() {
    StoreList& list = d.Store.List;
    list.Entries[0].Begin = nvImage.data();
    list.Entries[0].Size = nvImage.size();
    list.Entries[0].HeaderSize = 16;
    list.Entries[1].Begin = volImage.data();
    list.Entries[1].Size = volImage.size();
    list.Count = 2;
    list.NvStore = &list.Entries[0];
    list.VolatileStore = &list.Entries[1];
    d.Startup.Peer = {peerNv.data(), peerNv.size(), 16, peerVol.data(), peerVol.size()};
    d.Startup.PeerSyncFlags = sync;
  }
};

TEST(CopyBackStores, CopiesTheChosenImagesAndFlagsThem) {
  struct Case {
    bool nv, vol;
    UINT8 flags;
  } cases[] = {{true, false, 0x01}, {false, true, 0x02}, {true, true, 0x03}, {false, false, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flags));
    Peer p;
    CopyBackStores(p.d, c.nv, c.vol);
    EXPECT_EQ(p.sync[0], 0);
    EXPECT_EQ(p.sync[1], c.flags);
    // The images hold 0x11 and 0x22 and the peer's buffers start at zero, so equality can only
    // come from a copy.
    EXPECT_EQ(p.peerNv == p.nvImage, c.nv);
    EXPECT_EQ(p.peerVol == p.volImage, c.vol);
    EXPECT_FALSE(p.d.Startup.CopyBackDisabled);
  }
  // Bits the peer has not cleared yet stay set.
  Peer p;
  p.sync[1] = PEER_SYNC_COPIED_VOLATILE;
  CopyBackStores(p.d, true, false);
  // New bits are ORed in: 0x02 was pending, copying the NV image adds 0x01, and the result is
  // 0x03.
  EXPECT_EQ(p.sync[1], PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE);
}

TEST(CopyBackStores, SizeMismatchStopsMirroringAndCopiesNothing) {
  enum Field { NvSize, VolatileSize, NvHeaderSize };
  for (Field f : {NvSize, VolatileSize, NvHeaderSize}) {
    SCOPED_TRACE(int(f));
    Peer p;
    if (f == NvSize) p.d.Startup.Peer.PeerNvSize = 512;  // the store grew, as after a switch of areas
    if (f == VolatileSize) p.d.Startup.Peer.PeerVolatileSize = 64;
    if (f == NvHeaderSize) p.d.Startup.Peer.PeerNvHeaderSize = 0;
    CopyBackStores(p.d, true, true);
    EXPECT_TRUE(p.d.Startup.CopyBackDisabled);
    // The stop is signalled in the first sync byte, and the copied bits in the second stay clear
    // because neither image was sent.
    EXPECT_EQ(p.sync[0], 1);
    EXPECT_EQ(p.sync[1], 0);
    EXPECT_EQ(p.peerNv, std::vector<UINT8>(256, 0));
    EXPECT_EQ(p.peerVol, std::vector<UINT8>(128, 0));
  }
}

TEST(CopyBackStores, WithoutAPeerNothingHappens) {
  Peer p;
  p.d.Startup.PeerSyncFlags = nullptr;
  CopyBackStores(p.d, true, true);
  EXPECT_EQ(p.peerNv, std::vector<UINT8>(256, 0));
  // A missing peer differs from a mismatch: the call returns without setting the lasting stop.
  EXPECT_FALSE(p.d.Startup.CopyBackDisabled);
}

}  // namespace
