// Addresses the peer names in "NvramMailBox" are checked before they are
// touched: a mailbox whose ranges point into the simulated SMRAM, or wrap
// around the address space, is never read or written; start-up goes on with
// copy-back disabled.  Canary bytes placed where the hostile addresses point
// show that nothing was read (a variable placed there never appears) and
// nothing was written (the bytes stay as they were).
#include <gtest/gtest.h>

#include <cstring>

#include "writer/copy_back.h"
#include "machine_fixture.h"

namespace machinetest {
namespace {

const EFI_GUID kVendor = kGuid1;

// A block of the firmware's SMRAM, as a hostile peer would name it.
struct SmramBlock {
  host::Machine& m;
  UINT8* p = nullptr;
  size_t size;
  SmramBlock(host::Machine& machine, size_t n) : m(machine), size(n) {
    void* q = nullptr;
    EXPECT_EQ(m.Fw().Mem().AllocatePool(host::MemKind::SmmPool, EfiRuntimeServicesData, n, &q), EFI_SUCCESS);
    p = static_cast<UINT8*>(q);
    std::memset(p, 0x5A, n);
  }
  Bytes Contents() const { return Bytes(p, p + size); }
};

void PublishMailBox(host::Machine& m, const MailBoxData& mailbox) {
  Bytes bytes(sizeof mailbox);
  std::memcpy(bytes.data(), &mailbox, sizeof mailbox);
  host::Peer::PublishBytes(m.Fw().Runtime(), bytes);
}

UINT64 Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A volatile image holding one variable, to be planted where a hostile mailbox points.
Bytes PlantedVolatile() {
  ImageBuilder b(host::Peer::kVolatileSize);
  b.Head(u"Planted", kVendor, NVAR_FLAG_RUNTIME, Str("stolen"));
  return b.Copy();
}

TEST(PeerRanges, AStoreListInsideSmramIsNeverReadAndCopyBackIsOff) {
  TempImage image;
  host::Machine m(Options(image));
  m.PowerOn();
  host::Peer& peer = *m.PeerDriver();
  // A complete, well-formed StoreList, but inside SMRAM.
  SmramBlock list(m, sizeof(StoreList));
  std::memcpy(list.p, &peer.List(), sizeof(StoreList));
  peer.SetVolatileImage(PlantedVolatile());
  MailBoxData mailbox = peer.MailBox();
  mailbox.PeerStoreList = Addr(list.p);
  PublishMailBox(m, mailbox);
  Bytes before = list.Contents();

  ASSERT_EQ(m.StartDriver(), EFI_SUCCESS);
  EXPECT_TRUE(m.D().Startup.CopyBackDisabled);
  EXPECT_EQ(m.D().Startup.PeerSyncFlags, nullptr);
  CommClient c(m);
  EXPECT_EQ(c.Get(u"Planted", kVendor).status, EFI_NOT_FOUND);  // the volatile image was not taken over
  ASSERT_EQ(c.Set(u"After", kVendor, BS_RT, Str("x")), EFI_SUCCESS);
  EXPECT_EQ(list.Contents(), before);
  EXPECT_EQ(peer.SyncFlags()[1], 0);  // nothing copied back
  EXPECT_EQ(peer.VolatileBytes(), PlantedVolatile());
}

TEST(PeerRanges, RangesIntoSmramOrWrappingAreNeverTouched) {
  enum Field { kNvRecord, kVolatileRecord, kNvImage, kVolatileImage, kSyncFlags };
  struct Case {
    const char* what;
    Field field;
    bool wrap;  // a range that wraps past the top of the address space, instead of one into SMRAM
  };
  const Case cases[] = {
      {"NV VarStore record in SMRAM", kNvRecord, false},
      {"volatile VarStore record in SMRAM", kVolatileRecord, false},
      {"NV image in SMRAM", kNvImage, false},
      {"volatile image in SMRAM", kVolatileImage, false},
      {"sync bytes in SMRAM", kSyncFlags, false},
      {"NV image wraps", kNvImage, true},
      {"volatile image wraps", kVolatileImage, true},
      {"sync bytes wrap", kSyncFlags, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempImage image;
    host::Machine m(Options(image));
    m.PowerOn();
    host::Peer& peer = *m.PeerDriver();
    StoreList& list = peer.List();
    MailBoxData mailbox = peer.MailBox();
    // The planted copy a hostile peer points at, inside SMRAM.
    SmramBlock smram(m, 0x20000);
    const UINT64 wrapping = ~UINT64(0) - 0x0FFF;  // 4 KiB below the top: every range here wraps
    VarStore* record = nullptr;
    switch (c.field) {
      case kNvRecord:
      case kVolatileRecord: {
        record = c.field == kNvRecord ? list.NvStore : list.VolatileStore;
        std::memcpy(smram.p, record, sizeof(VarStore));
        if (c.field == kNvRecord)
          list.NvStore = reinterpret_cast<VarStore*>(smram.p);
        else
          list.VolatileStore = reinterpret_cast<VarStore*>(smram.p);
        break;
      }
      case kNvImage:
        list.NvStore->Begin = c.wrap ? reinterpret_cast<UINT8*>(wrapping) : smram.p;
        break;
      case kVolatileImage: {
        Bytes planted = PlantedVolatile();
        std::memcpy(smram.p, planted.data(), planted.size());
        list.VolatileStore->Begin = c.wrap ? reinterpret_cast<UINT8*>(wrapping) : smram.p;
        break;
      }
      case kSyncFlags:
        mailbox.PeerSyncFlags = c.wrap ? ~UINT64(0) : Addr(smram.p);
        break;
    }
    PublishMailBox(m, mailbox);
    Bytes before = smram.Contents();

    ASSERT_EQ(m.StartDriver(), EFI_SUCCESS);
    EXPECT_TRUE(m.D().Startup.CopyBackDisabled);
    EXPECT_EQ(m.D().Startup.PeerSyncFlags, nullptr);
    EXPECT_EQ(m.D().Startup.Peer.PeerNvBegin, nullptr);
    EXPECT_EQ(m.D().Startup.Peer.PeerVolatileBegin, nullptr);
    CommClient client(m);
    EXPECT_EQ(client.Get(u"Planted", kVendor).status, EFI_NOT_FOUND);
    // Writes of both kinds and a deletion, each of which would copy back.
    ASSERT_EQ(client.Set(u"Nv", kVendor, NV_BS_RT, Str("n")), EFI_SUCCESS);
    ASSERT_EQ(client.Set(u"Vol", kVendor, BS_RT, Str("v")), EFI_SUCCESS);
    ASSERT_EQ(client.Delete(u"Nv", kVendor), EFI_SUCCESS);
    // Even the store replacement's copy-back, which skips the mirroring checks, finds nothing to write.
    CopyBackStores(m.D(), true, true);
    EXPECT_EQ(smram.Contents(), before);
    EXPECT_EQ(peer.SyncFlags()[0], 0);
    EXPECT_EQ(peer.SyncFlags()[1], 0);
  }
}

TEST(PeerRanges, AReadyFunctionInsideSmramIsNeverCalled) {
  // SMM code must not be sent to an SMRAM address of the peer's choosing; the
  // rest of a sound hand-over is taken as usual.
  TempImage image;
  host::Machine m(Options(image));
  m.PowerOn();
  host::Peer& peer = *m.PeerDriver();
  SmramBlock smram(m, 64);
  MailBoxData mailbox = peer.MailBox();
  mailbox.PeerReadyFunction = Addr(smram.p);
  PublishMailBox(m, mailbox);
  ASSERT_EQ(m.StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(peer.ReadyCalls(), 0u);
  EXPECT_FALSE(m.D().Startup.CopyBackDisabled);
  CommClient c(m);
  ASSERT_EQ(c.Set(u"Nv", kVendor, NV_BS_RT, Str("n")), EFI_SUCCESS);
  EXPECT_EQ(peer.SyncFlags()[1], PEER_SYNC_COPIED_NV);
}

TEST(PeerRanges, ASoundMailBoxMirrorsEveryWrite) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::Peer& peer = *m.PeerDriver();
  EXPECT_FALSE(m.D().Startup.CopyBackDisabled);
  EXPECT_EQ(m.D().Startup.Peer.PeerNvBegin, peer.NvImage());
  EXPECT_EQ(m.D().Startup.Peer.PeerVolatileBegin, peer.VolatileImage());
  EXPECT_EQ(m.D().Startup.PeerSyncFlags, peer.SyncFlags());

  CommClient c(m);
  ASSERT_EQ(c.Set(u"Nv", kVendor, NV_BS_RT, Str("n")), EFI_SUCCESS);
  EXPECT_EQ(peer.SyncFlags()[1], PEER_SYNC_COPIED_NV);
  const VarStore& nv = *m.D().Store.List.NvStore;
  EXPECT_EQ(peer.NvBytes(), Bytes(nv.Begin, nv.Begin + nv.Size));
  peer.SyncFlags()[1] = 0;
  ASSERT_EQ(c.Set(u"Vol", kVendor, BS_RT, Str("v")), EFI_SUCCESS);
  EXPECT_EQ(peer.SyncFlags()[1], PEER_SYNC_COPIED_VOLATILE);
  const VarStore& vol = *m.D().Store.List.VolatileStore;
  EXPECT_EQ(peer.VolatileBytes(), Bytes(vol.Begin, vol.Begin + vol.Size));
}

TEST(PeerRanges, PeerRangeIsSafeRefusesNullWrapsAndSmram) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  const Driver& d = m.D();
  UINT8 outside[16];
  const UINT64 smram = Addr(m.Fw().Mem().SmramBase());
  const UINT64 smramSize = m.Fw().Mem().SmramSize();
  EXPECT_TRUE(PeerRangeIsSafe(d, Addr(outside), sizeof outside));
  EXPECT_FALSE(PeerRangeIsSafe(d, 0, 16));
  EXPECT_FALSE(PeerRangeIsSafe(d, ~UINT64(0) - 7, 16));
  EXPECT_FALSE(PeerRangeIsSafe(d, smram, 1));
  EXPECT_FALSE(PeerRangeIsSafe(d, smram + smramSize - 1, 1));
  EXPECT_FALSE(PeerRangeIsSafe(d, smram - 8, 9));  // ends on SMRAM's first byte
  EXPECT_TRUE(PeerRangeIsSafe(d, smram - 8, 8));    // ends just before it
  EXPECT_TRUE(PeerRangeIsSafe(d, smram + smramSize, 8));
  EXPECT_FALSE(PeerRangeIsSafe(d, smram - 8, smramSize + 16));  // spans it
}

}  // namespace
}  // namespace machinetest
