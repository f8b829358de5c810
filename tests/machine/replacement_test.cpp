// The store replacement service and the runtime-access switch, called through
// the published protocol and configuration table as other SMM code calls them.
#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "store/scan.h"
#include "writer/scratch.h"

namespace machinetest {
namespace {

const EFI_GUID kVendor = kGuid0;
// Areas 0 and 1 hold the store at boot. A new main and backup of twice the size need four more, 2
// to 3 and 4 to 5, so six is the smallest count that fits the largest switch tested here.
constexpr UINT64 kRegionAreas = 6;  // room for the two areas in use and new ones

Trailer AuthTrailer(uint64_t stamp) {
  // The digest stays all zero. The records differ only in their stamp, 100 for the old store and
  // 200 for the producer's.
  std::array<uint8_t, 32> digest{};
  return Trailer::AuthHead(0x20, stamp, digest);
}

// A main store holding the protected variables and one that is not.
Bytes ProtectedStore() {
  // BootOrder holds the little-endian 16-bit numbers 1 and 3, so Boot0001 and Boot0003 are
  // referenced and Boot0002 is not. That lets a test tell carrying the listed options from
  // carrying every Boot record. Plain stands for everything that must not be carried.
  ImageBuilder b(kAreaSize, kPrefix);
  RecordOptions auth;
  auth.trailer = AuthTrailer(100);
  const uint8_t authFlags = NVAR_FLAG_RUNTIME | NVAR_FLAG_AUTH_WRITE;
  b.Head(u"PK", EFI_GLOBAL_VARIABLE, authFlags, Str("old-pk"), auth);
  b.Head(u"KEK", EFI_GLOBAL_VARIABLE, authFlags, Str("old-kek"), auth);
  b.Head(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, authFlags, Str("old-db"), auth);
  b.Head(u"BootOrder", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, {0x01, 0x00, 0x03, 0x00});
  b.Head(u"Boot0001", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Str("option 1"));
  b.Head(u"Boot0003", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Str("option 3"));
  b.Head(u"Boot0002", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Str("not listed"));
  b.Head(u"Plain", kVendor, NVAR_FLAG_RUNTIME, Str("unprotected"));
  return AreaBytes(b);
}

// The area an outside producer places: its own "KEK" and a variable of its own.
Bytes ProducerArea(uint64_t size, uint8_t stored = 0xF8) {
  // KEK also exists in ProtectedStore() with another value, which shows who wins a conflict; Fresh
  // exists only here. The switch tests keep the default state byte 0xF8, while the merge tests
  // pass 0xF0.
  ImageBuilder b(size, kPrefix);
  b.Head(u"KEK", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME | NVAR_FLAG_AUTH_WRITE, Str("new-kek"),
         RecordOptions{.trailer = AuthTrailer(200)});
  b.Head(u"Fresh", kVendor, NVAR_FLAG_RUNTIME, Str("from the producer"));
  return AreaBytes(b, stored);
}

// Each test gets a booted machine whose main store is ProtectedStore() in area 0, an erased backup
// in area 1 and erased flash behind them. Tests poke a candidate area into that free flash, call
// the service through Switch() or Merge(), then check the result through a client, the in-memory
// image and the raw flash.
class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes region = Region(ProtectedStore());
    // Region() yields only two areas. The file is padded with 0xFF to 0x60000 bytes so that areas
    // 2 to 5 start out erased, and FlashSize below has to name the same length.
    region.resize(kRegionAreas * kAreaSize, 0xFF);
    image_.Write(region);
    host::MachineOptions o = Options(image_);
    o.FlashSize = kRegionAreas * kAreaSize;
    m_ = std::make_unique<host::Machine>(o);
    ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
    svc_ = m_->StoreReplacement();
    ASSERT_NE(svc_, nullptr);
  }
  // Turns an area index into the flash address the service expects: index 2 gives FlashBase +
  // 0x20000, the first byte behind the areas in use.
  UINT64 Area(UINT64 index) const { return m_->Options().FlashBase + index * kAreaSize; }
  CommClient Client() { return CommClient(*m_); }
  // The protocol call carries no reference to a machine, so Select() comes first here and before
  // the other direct calls in this file.
  EFI_STATUS Switch(UINT64 main, UINT64 backup, UINT64 size) {
    m_->Select();
    return svc_->SwitchFlashAreas(svc_, main, backup, size);
  }
  // The merge happens in place: on success the caller's `image` holds the result.
  EFI_STATUS Merge(Bytes& image, bool writeBack) {
    m_->Select();
    return svc_->MergeIntoImage(svc_, image.data(), image.size(), writeBack);
  }
  // Returns a copy, so a snapshot taken before a switch can still be compared after the driver has
  // changed or moved its image.
  Bytes MainImage() {
    const VarStore& nv = *m_->D().Store.List.NvStore;
    return Bytes(nv.Begin, nv.Begin + nv.Size);
  }

  // Declared before m_ so that it is destroyed after it: the machine is gone by the time the flash
  // file is unlinked.
  TempImage image_;
  std::unique_ptr<host::Machine> m_;
  const StoreReplacementProtocol* svc_ = nullptr;
};

TEST_F(Replacement, NewAreasOutsideTheWindowOrNotPreparedAreRefusedAndChangeNothing) {
  // Area 2 gets a main area that would be accepted, so the cases that use it can fail only on
  // their backup or their size.
  m_->FlashPart()->Poke(Area(2), ProducerArea(kAreaSize).data(), kAreaSize);
  const UINT64 end = m_->Options().FlashBase + kRegionAreas * kAreaSize;
  Bytes notErased(kAreaSize, 0xFF);
  // A single programmed byte in the whole area is enough to make it unfit as a backup.
  notErased[100] = 0;
  m_->FlashPart()->Poke(Area(3), notErased.data(), kAreaSize);
  ImageBuilder none(kAreaSize, kPrefix);
  const Bytes empty = AreaBytes(none, 0xF8);  // a store area without records: erased behind its header
  m_->FlashPart()->Poke(Area(4), empty.data(), kAreaSize);
  struct Case {
    const char* what;
    UINT64 main, backup, size;
    EFI_STATUS expected;
  };
  // The first case ends at end + 1. In the wrapping case the start 0xFFFFFFFFFFFFFFF5 plus 0x10000
  // comes to 0xFFF5, which a plain comparison of the end address would let through. The
  // overlapping backup starts 0x1000 into area 4, behind the header, and reaches into erased area
  // 5, so all its bytes are erased and only the overlap can refuse it.
  const Case cases[] = {
      {"main one byte past the window", end - kAreaSize + 1, 0, kAreaSize, EFI_SECURITY_VIOLATION},
      {"main below the window", m_->Options().FlashBase - kAreaSize, 0, kAreaSize, EFI_SECURITY_VIOLATION},
      {"backup past the window", Area(2), end, kAreaSize, EFI_SECURITY_VIOLATION},
      {"main wraps", ~UINT64(0) - 10, 0, kAreaSize, EFI_SECURITY_VIOLATION},
      {"backup not erased", Area(2), Area(3), kAreaSize, EFI_SECURITY_VIOLATION},
      {"main is no store area", Area(5), 0, kAreaSize, EFI_SECURITY_VIOLATION},
      {"backup overlaps main", Area(4), Area(4) + 0x1000, kAreaSize, EFI_SECURITY_VIOLATION},
      {"size 0", Area(2), 0, 0, EFI_INVALID_PARAMETER},
  };
  const FlashStoreDevice before = m_->D().Writer.FlashDevice;
  const Bytes image = MainImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Switch(c.main, c.backup, c.size), c.expected);
    EXPECT_EQ(m_->D().Writer.FlashDevice.MainArea, before.MainArea);
    EXPECT_EQ(m_->D().Writer.FlashDevice.BackupArea, before.BackupArea);
    EXPECT_EQ(MainImage(), image);
  }
  // A refused call must not leave a scratch buffer claimed, or later operations would find fewer
  // of them.
  EXPECT_EQ(m_->D().Writer.ScratchInUse, 0);
  EXPECT_EQ(Client().Get(u"Plain", kVendor).data, Str("unprotected"));
}

TEST_F(Replacement, AnAsBuiltAreaIsTakenOverAndTheProtectedVariablesCarriedWhereItLacksThem) {
  m_->FlashPart()->Poke(Area(2), ProducerArea(kAreaSize).data(), kAreaSize);
  ASSERT_EQ(Switch(Area(2), Area(3), kAreaSize), EFI_SUCCESS);
  EXPECT_EQ(m_->D().Writer.FlashDevice.MainArea, Area(2));
  EXPECT_EQ(m_->D().Writer.FlashDevice.BackupArea, Area(3));
  // Taken after the switch and before the next write, so it serves twice: for the new area's
  // state, and as the reference for the untouched old areas below.
  Bytes flash = m_->FlashBytes();
  EXPECT_EQ(AreaState(flash.data() + 2 * kAreaSize), AREA_IN_USE);

  CommClient c = Client();
  EXPECT_EQ(c.Get(u"KEK", EFI_GLOBAL_VARIABLE).data, Str("new-kek"));  // the new area's own value wins
  EXPECT_EQ(c.Get(u"Fresh", kVendor).data, Str("from the producer"));
  CommGet pk = c.Get(u"PK", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(pk.data, Str("old-pk"));
  // 0x27 is NV_BS_RT (0x07) plus the 0x20 stored in the trailer: the carried record keeps its
  // authenticated attribute, not just its data.
  EXPECT_EQ(pk.attributes, 0x27u);
  EXPECT_EQ(c.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).data, Str("old-db"));
  EXPECT_EQ(c.Get(u"BootOrder", EFI_GLOBAL_VARIABLE).data, (Bytes{1, 0, 3, 0}));
  EXPECT_EQ(c.Get(u"Boot0001", EFI_GLOBAL_VARIABLE).data, Str("option 1"));
  EXPECT_EQ(c.Get(u"Boot0003", EFI_GLOBAL_VARIABLE).data, Str("option 3"));
  EXPECT_EQ(c.Get(u"Boot0002", EFI_GLOBAL_VARIABLE).status, EFI_NOT_FOUND);
  EXPECT_EQ(c.Get(u"Plain", kVendor).status, EFI_NOT_FOUND);
  // The peer got both new images.
  EXPECT_EQ(m_->PeerDriver()->SyncFlags()[1], PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE);
  EXPECT_EQ(m_->PeerDriver()->NvBytes(), MainImage());

  // The old areas are no longer touched; the next boot, handed the new areas, keeps it all.
  ASSERT_EQ(c.Set(u"After", kVendor, NV_BS_RT, Str("switch")), EFI_SUCCESS);
  Bytes now = m_->FlashBytes();
  // The first 0x20000 bytes are the old main and backup. Were a write still going to either, they
  // would differ from the snapshot.
  EXPECT_EQ(Bytes(now.begin(), now.begin() + 2 * kAreaSize), Bytes(flash.begin(), flash.begin() + 2 * kAreaSize));
  // The boot takes the main area's place from the options, so the test has to point it at area 2;
  // otherwise it would start from the old store.
  m_->Options().MainOffset = 2 * kAreaSize;
  ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
  EXPECT_EQ(Client().Get(u"After", kVendor).data, Str("switch"));
  EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).data, Str("old-pk"));
}

TEST_F(Replacement, ABackupOf0LeavesTheStoreWithOneArea) {
  m_->FlashPart()->Poke(Area(2), ProducerArea(kAreaSize).data(), kAreaSize);
  // An address of 0 means no backup area. The store must then still take writes, which the Set
  // below shows.
  ASSERT_EQ(Switch(Area(2), 0, kAreaSize), EFI_SUCCESS);
  EXPECT_EQ(m_->D().Writer.FlashDevice.BackupArea, 0u);
  CommClient c = Client();
  ASSERT_EQ(c.Set(u"One", kVendor, NV_BS_RT, Str("area")), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"One", kVendor).data, Str("area"));
}

TEST_F(Replacement, AnAreaTwiceTheSizeMovesTheImageAndGrowsThePool) {
  Bytes big = ProducerArea(2 * kAreaSize);
  m_->FlashPart()->Poke(Area(2), big.data(), big.size());
  // Kept only to compare addresses. The switch may give these pages back, so the pointer must not
  // be read through afterwards.
  const UINT8* oldBegin = m_->D().Store.List.NvStore->Begin;
  ASSERT_EQ(Switch(Area(2), Area(4), 2 * kAreaSize), EFI_SUCCESS);
  const StoreList& list = m_->D().Store.List;
  EXPECT_EQ(list.NvStore->Size, 2u * kAreaSize);
  EXPECT_NE(list.NvStore->Begin, oldBegin);
  // The scratch pool is three times the area size: 3 * 0x20000 = 0x60000 bytes here.
  EXPECT_EQ(list.ScratchSize, 3u * 2 * kAreaSize);
  EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).data, Str("old-pk"));
  EXPECT_EQ(Client().Set(u"Big", kVendor, NV_BS_RT, Bytes(0x8000, 4)), EFI_SUCCESS);
  // The peer's copy no longer matches in size: mirroring stopped at once.
  EXPECT_EQ(m_->PeerDriver()->SyncFlags()[0], 1);
  EXPECT_TRUE(m_->D().Startup.CopyBackDisabled);
}

TEST_F(Replacement, AStoreThatShrankGivesItsWholeImageBackWhenItGrowsAgain) {
  // The image keeps the pages it was given when the store shrinks; when it
  // later moves, all of them go back.
  Bytes half = ProducerArea(kAreaSize / 2);
  m_->FlashPart()->Poke(Area(2), half.data(), half.size());
  ASSERT_EQ(Switch(Area(2), 0, kAreaSize / 2), EFI_SUCCESS);
  ASSERT_EQ(m_->D().Store.List.NvStore->Size, kAreaSize / 2);
  // Counted after the shrink, when the store is 0x8000 bytes but its image still owns the pages
  // for 0x10000. Freeing by the current size would return only half of them.
  const size_t pagesBefore = m_->Fw().Mem().OutstandingBlocks(host::MemKind::SmmPages);

  Bytes big = ProducerArea(2 * kAreaSize);
  m_->FlashPart()->Poke(Area(4), big.data(), big.size());
  ASSERT_EQ(Switch(Area(4), 0, 2 * kAreaSize), EFI_SUCCESS);
  EXPECT_EQ(m_->D().Store.List.NvStore->Size, 2u * kAreaSize);
  // Checked along with the block count: giving back the wrong number of pages would show up as a
  // fault entry.
  EXPECT_TRUE(m_->Fw().Faults().Entries().empty());
  // The old image went back; a new image and a new pool took its place and the old pool's.
  EXPECT_EQ(m_->Fw().Mem().OutstandingBlocks(host::MemKind::SmmPages), pagesBefore);
  EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).data, Str("old-pk"));
}

TEST_F(Replacement, WhenTheNewAreasCannotBeLoadedTheOldAreasAndContentComeBack) {
  std::string plain = "unprotected";
  // The same size loads over the existing image, while the double size needs a larger one. The way
  // back differs, so both are tried.
  for (UINT64 size : {UINT64(kAreaSize), UINT64(2 * kAreaSize)}) {
    SCOPED_TRACE(size);
    // A store area by the file rule whose FvLength is not its size: LoadArea refuses it.
    Bytes bad = ProducerArea(size);
    // Offset 32 is the volume header's FvLength. For a 0x10000 area it now says 0x8000, which gets
    // past the first checks and fails only once the switch is under way.
    WriteU64(&bad[32], size / 2);
    m_->FlashPart()->Poke(Area(2), bad.data(), bad.size());
    const FlashStoreDevice before = m_->D().Writer.FlashDevice;
    // A copy of the descriptor, not of the image. Begin is deliberately not compared below, as the
    // content may come back at another address.
    const VarStore nvBefore = *m_->D().Store.List.NvStore;
    const Bytes image = MainImage();
    EXPECT_EQ(Switch(Area(2), 0, size), EFI_INVALID_PARAMETER);
    const VarStore& nv = *m_->D().Store.List.NvStore;
    EXPECT_EQ(m_->D().Writer.FlashDevice.MainArea, before.MainArea);
    EXPECT_EQ(m_->D().Writer.FlashDevice.BackupArea, before.BackupArea);
    EXPECT_EQ(nv.Size, nvBefore.Size);
    EXPECT_EQ(nv.HeaderSize, nvBefore.HeaderSize);
    EXPECT_EQ(MainImage(), image);
    EXPECT_EQ(m_->D().Writer.ScratchInUse, 0);
    // The store works on the old area as before.
    CommClient c = Client();
    EXPECT_EQ(c.Get(u"Plain", kVendor).data, Str(plain.c_str()));
    // The value changes on each pass, so the second pass and the final boot prove that the latest
    // write was kept, not just the original one.
    plain = "still here " + std::to_string(size);
    ASSERT_EQ(c.Set(u"Plain", kVendor, NV_BS_RT, Str(plain.c_str())), EFI_SUCCESS);
    EXPECT_EQ(c.Get(u"Plain", kVendor).data, Str(plain.c_str()));
    Bytes flash = m_->FlashBytes();
    // The refused area must stay byte for byte as it was placed, its state byte included.
    EXPECT_EQ(Bytes(flash.begin() + 2 * kAreaSize, flash.begin() + 2 * kAreaSize + bad.size()), bad);
  }
  // And after a power cycle over the old areas.
  ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
  EXPECT_EQ(Client().Get(u"Plain", kVendor).data, Str(plain.c_str()));
}

TEST_F(Replacement, MergeIntoImageWritesTheProtectedVariablesIntoTheCallersImage) {
  Bytes image = ProducerArea(kAreaSize, 0xF0);
  const Bytes mainBefore = MainImage();
  ASSERT_EQ(Merge(image, false), EFI_SUCCESS);
  EXPECT_EQ(MainImage(), mainBefore);  // the main store is left alone

  // The merged buffer is no store of the driver's, so a descriptor is built by hand. HeaderSize
  // makes the records start at byte 96, and ScanStore() has to run before any lookup.
  VarStore merged{};
  merged.Begin = image.data();
  merged.Size = image.size();
  merged.HeaderSize = kPrefix;
  merged.Kind = VARSTORE_NON_VOLATILE;
  ScanStore(merged);
  // Any failure yields empty bytes, so a missing variable compares equal to Bytes{}. Values longer
  // than 64 bytes would also look missing; those used here are shorter.
  auto valueOf = [&](const CHAR16* name, const EFI_GUID& guid) {
    Bytes out(64);
    UINTN size = out.size();
    if (GetVariableFromStore(name, &guid, nullptr, &size, out.data(), merged, nullptr) != EFI_SUCCESS) return Bytes{};
    out.resize(size);
    return out;
  };
  EXPECT_EQ(valueOf(u"KEK", EFI_GLOBAL_VARIABLE), Str("new-kek"));
  EXPECT_EQ(valueOf(u"PK", EFI_GLOBAL_VARIABLE), Str("old-pk"));
  EXPECT_EQ(valueOf(u"Boot0003", EFI_GLOBAL_VARIABLE), Str("option 3"));
  EXPECT_EQ(valueOf(u"Plain", kVendor), Bytes{});

  // With writeBack the main store is rewritten from the merged image.
  Bytes again = ProducerArea(kAreaSize, 0xF0);
  ASSERT_EQ(Merge(again, true), EFI_SUCCESS);
  CommClient c = Client();
  EXPECT_EQ(c.Get(u"KEK", EFI_GLOBAL_VARIABLE).data, Str("new-kek"));
  EXPECT_EQ(c.Get(u"Fresh", kVendor).data, Str("from the producer"));
  // The rewrite replaces the main store instead of adding to it, so what was not protected is
  // lost.
  EXPECT_EQ(c.Get(u"Plain", kVendor).status, EFI_NOT_FOUND);
  // The peer reads the rewritten store, not the old one.
  EXPECT_EQ(m_->PeerDriver()->SyncFlags()[1] & PEER_SYNC_COPIED_NV, PEER_SYNC_COPIED_NV);
  EXPECT_EQ(m_->PeerDriver()->NvBytes(), MainImage());
}

TEST_F(Replacement, MergeIntoImageRefusesWhatIsNoStoreImage) {
  Bytes other = ProducerArea(2 * kAreaSize, 0xF0);
  // This image is well formed, only twice the main store's size, and so gets its own status. The
  // 100-byte image below also has the wrong size but reports corruption, so the header is judged
  // before the size.
  EXPECT_EQ(Merge(other, true), EFI_BAD_BUFFER_SIZE);
  Bytes noHeader(kAreaSize, 0xFF);
  EXPECT_EQ(Merge(noHeader, false), EFI_VOLUME_CORRUPTED);
  Bytes wrongLength = ProducerArea(kAreaSize, 0xF0);
  WriteU64(&wrongLength[32], kAreaSize + 1);
  EXPECT_EQ(Merge(wrongLength, false), EFI_VOLUME_CORRUPTED);
  // An image too short to hold an area header is not read past its end.
  Bytes tiny = ProducerArea(kAreaSize, 0xF0);
  tiny.resize(100);
  // The length field agrees with the buffer, so a mismatch there cannot be what refuses it.
  WriteU64(&tiny[32], 100);
  // After resize(100) the vector still owns its larger allocation, so a read past byte 100 would
  // go unnoticed in it. The copy is an array of its own.
  std::unique_ptr<uint8_t[]> exact = ExactCopy(tiny);
  m_->Select();
  EXPECT_EQ(svc_->MergeIntoImage(svc_, exact.get(), tiny.size(), false), EFI_VOLUME_CORRUPTED);
  m_->Select();
  EXPECT_EQ(svc_->MergeIntoImage(svc_, nullptr, kAreaSize, false), EFI_INVALID_PARAMETER);
}

TEST_F(Replacement, MergeIntoImageRefusesAnImageThatSharesBytesWithTheDriversOwn) {
  // Merging into (or rewriting the main store from) the driver's own memory
  // would write records into an image behind its device's back, or erase the
  // very image the rewrite copies from.
  const StoreList& list = m_->D().Store.List;
  VarStore& nv = *list.NvStore;
  const Bytes mainBefore = MainImage();
  const Bytes flashBefore = m_->FlashBytes();
  struct Case {
    const char* what;
    UINT8* image;
    UINT64 size;
  };
  // Every size equals the main store's, so no case is turned away for its size. The second one
  // starts 0x8000 into the image and ends 0x8000 behind it, which shows that a partial overlap is
  // enough.
  const Case cases[] = {
      {"the main image", nv.Begin, nv.Size},
      {"the main image's second half", nv.Begin + nv.Size / 2, nv.Size},
      {"the volatile image", list.VolatileStore->Begin, nv.Size},
      {"a scratch buffer", list.ScratchBase, nv.Size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool writeBack : {false, true}) {
      m_->Select();
      EXPECT_EQ(svc_->MergeIntoImage(svc_, c.image, c.size, writeBack), EFI_INVALID_PARAMETER);
    }
  }
  EXPECT_EQ(MainImage(), mainBefore);
  EXPECT_EQ(m_->FlashBytes(), flashBefore);
  EXPECT_EQ(Client().Get(u"Plain", kVendor).data, Str("unprotected"));
}

TEST_F(Replacement, SwitchFlashAreasNeedsAFlashStore) {
  // The second machine below uses the same image file, so the first one is shut down before it
  // starts.
  m_->PowerOff();
  host::MachineOptions o = Options(image_, STORE_FLAG_MEMORY_ONLY);
  o.FlashSize = kRegionAreas * kAreaSize;
  host::Machine m(o);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  const StoreReplacementProtocol* svc = m.StoreReplacement();
  m.Select();
  // The address lies inside the window, but area 2 is erased. The status shows that the kind of
  // store is checked before the area's content.
  EXPECT_EQ(svc->SwitchFlashAreas(svc, m.Options().FlashBase + 2 * kAreaSize, 0, kAreaSize), EFI_UNSUPPORTED);
}

TEST_F(Replacement, TheRuntimeAccessSwitchShowsBootServiceVariablesAfterBootServices) {
  CommClient c = Client();
  // NV_BS (0x03) lacks the runtime bit, so the variable is hidden once boot services have ended.
  ASSERT_EQ(c.Set(u"BsOnly", kVendor, NV_BS, Str("bs")), EFI_SUCCESS);
  ASSERT_EQ(m_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"BsOnly", kVendor).status, EFI_NOT_FOUND);
  const RuntimeAccessControlTable* control = m_->RuntimeAccess();
  ASSERT_NE(control, nullptr);
  m_->Select();
  EXPECT_EQ(control->SetRuntimeAccessRequired(true), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"BsOnly", kVendor).data, Str("bs"));
  m_->Select();
  // Switching back must hide the variable again: the setting works in both directions.
  EXPECT_EQ(control->SetRuntimeAccessRequired(false), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"BsOnly", kVendor).status, EFI_NOT_FOUND);
}

// ---- the defaults stores across a switch ---------------------------------------------------

// A store area holding "StdDefaults" with a default "OnlyStd" of `value`.
Bytes AreaWithDefaults(uint64_t size, const char* value, uint8_t stored) {
  // OnlyStd is not a record of the area itself. It sits in a headerless store image of 0x800 bytes
  // that forms the data of StdDefaults, so a client can read it only through a defaults store that
  // views the main image.
  ImageBuilder b(size, kPrefix);
  b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0,
         DefaultsImage({{u"OnlyStd", kVendor, NVAR_FLAG_RUNTIME, Str(value)}}));
  b.Head(u"Plain", kVendor, NVAR_FLAG_RUNTIME, Str("unprotected"));
  return AreaBytes(b, stored);
}

TEST(ReplacementDefaults, TheDefaultsStoresViewTheImageTheMainStoreHasAfterASwitch) {
  // The image moves to new pages when the new areas are larger: the
  // defaults stores must not keep viewing the pages given back.
  struct Case {
    const char* what;
    UINT64 size;
    bool loadable;      // the new main area passes LoadArea
    const char* value;  // what "OnlyStd" reads afterwards
  };
  const Case cases[] = {
      {"same size", kAreaSize, true, "new"},
      {"twice the size", 2 * kAreaSize, true, "new"},
      {"same size, not loadable", kAreaSize, false, "old"},
      {"twice the size, not loadable", 2 * kAreaSize, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempImage image;
    Bytes region = Region(AreaWithDefaults(kAreaSize, "old", 0xF0));
    region.resize(kRegionAreas * kAreaSize, 0xFF);
    image.Write(region);
    host::MachineOptions o = Options(image);
    o.FlashSize = kRegionAreas * kAreaSize;
    host::Machine m(o);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    // Confirms that the default is visible before the switch, so a later "old" means it was
    // restored.
    ASSERT_EQ(CommClient(m).Get(u"OnlyStd", kVendor).data, Str("old"));

    Bytes area = AreaWithDefaults(c.size, "new", 0xF8);
    if (!c.loadable) WriteU64(&area[32], c.size / 2);  // FvLength differs: LoadArea refuses it
    const UINT64 newMain = o.FlashBase + 2 * kAreaSize;
    m.FlashPart()->Poke(newMain, area.data(), area.size());
    const StoreReplacementProtocol* svc = m.StoreReplacement();
    m.Select();
    // Only success or failure matters here; the exact status of a refused load is checked in the
    // fixture's tests.
    EXPECT_EQ(svc->SwitchFlashAreas(svc, newMain, 0, c.size) == EFI_SUCCESS, c.loadable);

    const StoreList& list = m.D().Store.List;
    const VarStore& nv = *list.NvStore;
    // Each defaults entry must lie wholly within the current main image. An entry still pointing
    // into the pages of a moved image would fall outside these bounds. Kind is a bit mask, hence
    // the test with &.
    for (UINT32 i = 0; i < list.Count; ++i) {
      const VarStore& e = list.Entries[i];
      if (!(e.Kind & VARSTORE_DEFAULTS)) continue;
      EXPECT_GE(e.Begin, nv.Begin) << i;
      EXPECT_LE(e.Begin + e.Size, nv.Begin + nv.Size) << i;
    }
    // Reads through the views just checked, so it also catches an entry that is in bounds but
    // shows stale content, or one that is missing.
    EXPECT_EQ(CommClient(m).Get(u"OnlyStd", kVendor).data, Str(c.value));
    EXPECT_TRUE(m.Fw().Faults().Entries().empty());
  }
}

}  // namespace
}  // namespace machinetest
