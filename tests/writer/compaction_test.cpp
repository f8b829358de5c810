// Compaction, recovery after the flash changed underneath, and the reset to defaults,
// on a main store over flash with its defaults store and a volatile store.
#include <gtest/gtest.h>

#include <functional>

#include "flash_fixture.h"
#include "store/name_index.h"
#include "support/host_checks.h"
#include "support/image_builder.h"
#include "writer/scratch.h"
#include "writer_fixture.h"

namespace {

using flashtest::AreaBytes;
using flashtest::FlashRig;
using flashtest::kPrefix;
using writertest::Bytes;
using writertest::Listing;
using writertest::MemStore;
using writertest::Put;
using writertest::Update;
using writertest::Value;
using writertest::WriterRig;
using Op = host::Flash::Op;
using Names = std::vector<std::string>;

const EFI_GUID& kGlobal = EFI_GLOBAL_VARIABLE;

// A defaults store image holding the given one-byte variables under kGuid0.
Bytes DefaultsImage(std::initializer_list<std::pair<std::u16string, uint8_t>> vars, const EFI_GUID& guid = kGuid0) {
  ImageBuilder b(512);
  for (auto& [name, value] : vars) b.Head(name, guid, 0, {value});
  return b.Copy();
}

// The StoreList as start-up builds it without flags: main, "StdDefaults" (when the
// main store holds it), volatile; and a NameIndex.
class Stores {
 public:
  Stores() {
    rig.Place(rig.MainAddress(), AreaBytes(0xF0, {}));
    Boot();
  }

  // Loads the main store from the flash and builds the list.
  EFI_STATUS Boot() {
    rig.Boot();
    UINT32 headerSize = 0;
    EFI_STATUS s = rig.Load(false, &headerSize);
    StoreList& l = D().Store.List;
    l.Count = 0;
    VarStore m{};
    m.Begin = rig.ImageData();
    m.Size = rig.AreaSize();
    m.HeaderSize = headerSize;
    m.Kind = VARSTORE_NON_VOLATILE;
    m.Device = rig.Dev();
    ScanStore(m);
    l.Entries[l.Count++] = m;
    l.NvStore = &l.Entries[0];
    if (FindDefaultsStore(u"StdDefaults", l.Entries[0], l.Entries[l.Count]) != nullptr) ++l.Count;
    l.Entries[l.Count] = volatileStore.S();
    l.VolatileStore = &l.Entries[l.Count];
    ++l.Count;
    LocateFreeSpace(l.Entries[0]);
    if (ActiveNameIndex(D()) == nullptr) {
      EXPECT_TRUE(NameIndexCreate(D()));
    }
    RebuildNameIndex(D());
    return s;
  }

  Driver& D() { return rig.D(); }
  VarStore& Main() { return *D().Store.List.NvStore; }
  VarStore* DefaultsEntry() {
    StoreList& l = D().Store.List;
    for (UINT32 i = 0; i < l.Count; ++i)
      if (l.Entries[i].Kind == 0x07) return &l.Entries[i];
    return nullptr;
  }
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID& guid, const Bytes& data) {
    if (FindVariableInStore(name, &guid, nullptr, Main()) != nullptr) return Update(D(), Main(), name, guid, data);
    return Put(D(), Main(), name, guid, data);
  }
  EFI_STATUS Compact() {
    VarStore fresh;
    EFI_STATUS s = BuildCompactedStore(D(), Main(), nullptr, nullptr, fresh, nullptr);
    if (EFI_ERROR(s)) return s;
    s = CommitCompactedStore(D(), Main(), fresh, Main().Device);
    ScratchGive(D(), fresh.Begin);
    return s;
  }
  // The variables the main store holds, after a reload from the flash.
  Names Reloaded() {
    EXPECT_FALSE(EFI_ERROR(Boot()));
    return Listing(Main());
  }

  FlashRig rig;
  MemStore volatileStore{4096, 0};
};

// ---- free space -------------------------------------------------------------------------

TEST(FreeSpace, LocateFreeSpaceAndCleanliness) {
  {  // an empty store
    MemStore m(1024);
    LocateFreeSpace(m.S());
    EXPECT_EQ(m.S().GuidCount, 0);
    EXPECT_EQ(m.S().FreePtr, m.S().FirstRecord);
    EXPECT_TRUE(StoreFreeSpaceClean(m.S()));
  }
  {  // every GUID inline: GuidCount is still 1
    ImageBuilder b(1024);
    b.Head(u"A", kGuid0, 0, {1}, RecordOptions{.guidForm = GuidForm::Inline});
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    LocateFreeSpace(s);
    EXPECT_EQ(s.GuidCount, 1);
    EXPECT_EQ(size_t(s.FreePtr - s.Begin), b.Cursor());
  }
  {  // the last record has its header but no signature: FreePtr goes behind it
    ImageBuilder b(1024);
    b.AddGuid(kGuid0);
    b.AddGuid(kGuid1);
    b.Head(u"A", kGuid1, 0, {1});
    const Rec& torn = b.Head(u"B", kGuid0, 0, {2, 3}, RecordOptions{.signature = false});
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    LocateFreeSpace(s);
    EXPECT_EQ(s.FreePtr, s.Begin + torn.offset + torn.size);
    EXPECT_EQ(s.GuidCount, 2);  // index 1 is the largest one used
    EXPECT_EQ(s.LastRecordSize, 14 + torn.size);
    EXPECT_TRUE(StoreFreeSpaceClean(s));
  }
  {  // a damaged record behind the last one: FreePtr goes behind it, never onto the damage
    ImageBuilder b(1024);
    b.Head(u"A", kGuid0, 0, {1});
    const Rec& damaged = b.Head(u"B", kGuid0, 0, {2, 3}, RecordOptions{.size = 0xFFFF});
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    LocateFreeSpace(s);
    EXPECT_EQ(s.FreePtr, s.Begin + damaged.offset + damaged.size);
    EXPECT_TRUE(FreePointerSound(s));
    EXPECT_TRUE(StoreFreeSpaceClean(s));
    // A record written there is found by the walks, past the damage, and after a re-opening.
    WriterRig rig;
    MemStore m(1024);
    std::memcpy(m.Data(), b.Data(), 1024);
    ScanStore(m.S());
    LocateFreeSpace(m.S());
    ASSERT_EQ(Put(rig.d, m.S(), u"C", kGuid0, {4}), EFI_SUCCESS);
    EXPECT_EQ(size_t(m.S().FreePtr - m.S().Begin) - damaged.offset - damaged.size, 14u);  // appended behind it: no compaction
    for (int reopened = 0; reopened < 2; ++reopened) {
      EXPECT_NE(FindVariableInStore(u"A", &kGuid0, nullptr, m.S()), nullptr) << reopened;
      EXPECT_NE(FindVariableInStore(u"C", &kGuid0, nullptr, m.S()), nullptr) << reopened;
      ScanStore(m.S());
      LocateFreeSpace(m.S());
    }
  }
  {  // debris at the free pointer, or in the next GUID slot
    WriterRig rig;
    MemStore m(1024);
    ASSERT_EQ(Put(rig.d, m.S(), u"A", kGuid0, {1}), EFI_SUCCESS);
    EXPECT_TRUE(StoreFreeSpaceClean(m.S()));
    m.S().FreePtr[5] = 0x00;
    EXPECT_FALSE(StoreFreeSpaceClean(m.S()));
    m.S().FreePtr[5] = 0xFF;
    (m.S().GuidTableTop - 16)[2] = 0x12;  // slot 1
    EXPECT_FALSE(StoreFreeSpaceClean(m.S()));
    (m.S().GuidTableTop - 16)[2] = 0xFF;
    m.S().LastRecordSize = 3;  // does not lead back to a record
    EXPECT_FALSE(StoreFreeSpaceClean(m.S()));
  }
}

// ---- compaction -------------------------------------------------------------------------

TEST(Compaction, KeepsTheNewestValueOfEachLiveVariable) {
  Stores t;
  Driver& d = t.D();
  ASSERT_EQ(t.Set(u"Gone", kGuid1, {0xEE}), EFI_SUCCESS);  // the only user of kGuid1
  ASSERT_EQ(t.Set(u"Setup", kGuid0, {0}), EFI_SUCCESS);
  for (uint8_t i = 1; i <= 9; ++i) ASSERT_EQ(t.Set(u"Setup", kGuid0, {i, i}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"StdDefaults", DEFAULTS_VENDOR_GUID, DefaultsImage({{u"Setup", 0xD0}, {u"Lang", 0xD1}})),
            EFI_SUCCESS);
  ASSERT_TRUE(writertest::Delete(d, t.Main(), u"Gone", kGuid1));
  ASSERT_FALSE(EFI_ERROR(t.Boot()));  // the list now has its defaults store
  ASSERT_NE(t.DefaultsEntry(), nullptr);
  UINT8* oldSetup = FindVariableInStore(u"Setup", &kGuid0, nullptr, t.Main());
  uint64_t areaBefore = t.rig.Device().MainArea;
  d.Store.List.NextNameStoreIndex = 2;
  auto before = t.rig.Fw().Snapshot();

  ASSERT_EQ(t.Compact(), EFI_SUCCESS);
  EXPECT_NO_LEAKS_SINCE(t.rig.Fw(), before);
  EXPECT_EQ(d.Writer.ScratchInUse, 0);

  VarStore& m = t.Main();
  // One head record each, the newest value, in copy order.
  UINT8* setup = m.Begin + m.HeaderSize;
  EXPECT_EQ(ReadU24(setup + 6), NVAR_NEXT_NONE);
  Names listing = Listing(m);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0], "Setup:0909");
  EXPECT_EQ(listing[1].substr(0, 12), "StdDefaults:");
  int records = 0;
  for (UINT8* r = m.FirstRecord; r; r = NextRecord(r, m)) ++records;
  EXPECT_EQ(records, 2);
  // The GuidTable is rebuilt in order of first use; kGuid1 is gone.
  EXPECT_EQ(m.GuidCount, 2);
  EXPECT_TRUE(GuidEquals(m.GuidTableTop, &kGuid0));
  EXPECT_TRUE(GuidEquals(m.GuidTableTop - 16, &DEFAULTS_VENDOR_GUID));
  // The defaults store views the data inside the new image.
  VarStore* defaults = t.DefaultsEntry();
  UINTN nameSize = 0;
  UINT8* std = FindVariableInStore(u"StdDefaults", &DEFAULTS_VENDOR_GUID, &nameSize, m);
  EXPECT_EQ(defaults->Begin, GetVariableData(std, nameSize, nullptr, m));
  EXPECT_EQ(Value(*defaults, u"Lang", kGuid0), Bytes{0xD1});
  // The NameIndex points at the new records; the enumeration restarts.
  VarStore* found = nullptr;
  bool incomplete = true;
  NameIndexNode* node = NameIndexLookup(d, u"Setup", &kGuid0, nullptr, &found, &incomplete);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Record, setup);
  EXPECT_NE(node->Record, oldSetup);
  EXPECT_EQ(found, &m);
  EXPECT_EQ(d.Store.List.NextNameStoreIndex, 0u);
  // The other area was written, and a reload shows the same.
  EXPECT_NE(t.rig.Device().MainArea, areaBefore);
  EXPECT_EQ(t.rig.AreaOnFlash(t.rig.Device().MainArea), t.rig.Image());
  EXPECT_EQ(t.Reloaded(), listing);
}

TEST(Compaction, ADroppedDefaultsVariableLeavesAnEmptyDefaultsStore) {
  Stores t;
  ASSERT_EQ(t.Set(u"StdDefaults", DEFAULTS_VENDOR_GUID, DefaultsImage({{u"Setup", 1}})), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Other", kGuid0, {2}), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(t.Boot()));
  ASSERT_NE(t.DefaultsEntry(), nullptr);
  ASSERT_TRUE(writertest::Delete(t.D(), t.Main(), u"StdDefaults", DEFAULTS_VENDOR_GUID));
  ASSERT_EQ(t.Compact(), EFI_SUCCESS);
  VarStore* e = t.DefaultsEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Size, 0u);
  EXPECT_EQ(e->Begin, t.Main().Begin);
  EXPECT_EQ(FirstVariable(*e), nullptr);
  EXPECT_FALSE(Value(*e, u"Setup", kGuid0).has_value());
}

TEST(Compaction, CopyVariablesWithAFilterThatRefusesEverything) {
  WriterRig rig;
  MemStore from(4096), to(4096);
  ASSERT_EQ(Put(rig.d, from.S(), u"A", kGuid0, {1}), EFI_SUCCESS);
  auto before = to.Image();
  auto none = [](Driver&, const void*, const CHAR16*, const EFI_GUID*) { return false; };
  EXPECT_EQ(CopyVariables(rig.d, from.S(), to.S(), none, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(to.Image(), before);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
  // Without a name buffer nothing starts.
  UINT8* a = ScratchTake(rig.d, 1);
  UINT8* b = ScratchTake(rig.d, 1);
  UINT8* c = ScratchTake(rig.d, 1);
  EXPECT_EQ(CopyVariables(rig.d, from.S(), to.S(), nullptr, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  VarStore fresh;
  EXPECT_EQ(BuildCompactedStore(rig.d, from.S(), nullptr, nullptr, fresh, nullptr), EFI_OUT_OF_RESOURCES);
  ScratchGive(rig.d, a), ScratchGive(rig.d, b), ScratchGive(rig.d, c);
  // With one buffer taken elsewhere the copy of a single variable finds none:
  // the compacted image goes back with the failure.
  a = ScratchTake(rig.d, 1);
  EXPECT_EQ(BuildCompactedStore(rig.d, from.S(), nullptr, nullptr, fresh, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0x1);
  ScratchGive(rig.d, a);
  // A variable the destination holds keeps the destination's value.
  ASSERT_EQ(Put(rig.d, to.S(), u"A", kGuid0, {9}), EFI_SUCCESS);
  ASSERT_EQ(Put(rig.d, from.S(), u"B", kGuid0, {2}), EFI_SUCCESS);
  from.S().EnumCursor = from.S().FirstRecord;  // a caller's enumeration stands on "A"
  EXPECT_EQ(CopyVariables(rig.d, from.S(), to.S(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(from.S().EnumCursor, from.S().FirstRecord);
  EXPECT_EQ(Listing(to.S()), (Names{"A:09", "B:02"}));
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
}

TEST(Compaction, AFailedCommitIsRecoveredFromTheOldArea) {
  // The target's header and its state byte (BeginRewrite goes back to the old
  // area and shows it again), the first record, a later record (the commit
  // reloads the store from the old area): nothing is out of step, and the
  // next write's check finds nothing to do.
  const struct {
    int failAt;
    EFI_STATUS check;
  } kCases[] = {{1, EFI_SUCCESS}, {2, EFI_SUCCESS}, {3, EFI_SUCCESS}, {6, EFI_SUCCESS}};
  for (const auto& [failAt, check] : kCases) {
    Stores t;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(t.Set(u"V", NumberedGuid(i), {uint8_t(i)}), EFI_SUCCESS);
    Names before = Listing(t.Main());
    VarStore fresh;
    ASSERT_EQ(BuildCompactedStore(t.D(), t.Main(), nullptr, nullptr, fresh, nullptr), EFI_SUCCESS);
    t.rig.Flash().FailCall(Op::Write, failAt);
    EXPECT_EQ(CommitCompactedStore(t.D(), t.Main(), fresh, t.Main().Device), EFI_DEVICE_ERROR) << failAt;
    ScratchGive(t.D(), fresh.Begin);
    EXPECT_EQ(CheckAndRecoverStore(t.D(), &t.Main()), check) << failAt;
    EXPECT_EQ(Listing(t.Main()), before) << failAt;
    EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
    EXPECT_EQ(t.Reloaded(), before) << failAt;
  }
}

// ---- recovery -----------------------------------------------------------------------------

TEST(Recovery, AMemoryStorePassesWithoutReadingAnything) {
  WriterRig rig;
  MemStore m(1024);
  ASSERT_EQ(Put(rig.d, m.S(), u"A", kGuid0, {1}), EFI_SUCCESS);
  auto before = m.Image();
  EXPECT_EQ(CheckAndRecoverStore(rig.d, &m.S()), EFI_SUCCESS);
  EXPECT_EQ(m.Image(), before);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
  VarStore readOnly = m.S();
  readOnly.Device = nullptr;
  EXPECT_EQ(CheckAndRecoverStore(rig.d, &readOnly), EFI_UNSUPPORTED);
  EXPECT_EQ(CheckAndRecoverStore(rig.d, nullptr), EFI_UNSUPPORTED);
}

TEST(Recovery, AMatchingFlashStorePasses) {
  Stores t;
  ASSERT_EQ(t.Set(u"A", kGuid0, {1}), EFI_SUCCESS);
  t.rig.Flash().ResetCounters();
  EXPECT_EQ(CheckAndRecoverStore(t.D(), &t.Main()), EFI_SUCCESS);
  EXPECT_EQ(t.rig.Flash().Stats().BytesProgrammed, 0u);
  EXPECT_LE(t.rig.Flash().Stats().BytesRead, 10u);  // two state bytes and two signatures
}

// An area the way a producer outside the driver builds it: records made with the
// record writer in a scratch image, placed on the flash in state AREA_AS_BUILT.
Bytes ProducerArea(Driver& d, uint64_t size, const std::function<void(Driver&, VarStore&)>& fill) {
  Bytes area = AreaBytes(0xF8, {}, size);
  VarStore s{};
  s.Begin = area.data();
  s.Size = size;
  s.HeaderSize = kPrefix;
  s.Kind = VARSTORE_NON_VOLATILE;
  s.Device = &MemoryStoreDevice;
  ScanStore(s);
  fill(d, s);
  return area;
}

// The main store in service with protected and unprotected variables.
void FillInService(Stores& t) {
  ASSERT_EQ(t.Set(u"PK", kGlobal, {0x01}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"KEK", kGlobal, {0x02}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, {0x03}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"BootOrder", kGlobal, {0x01, 0x00}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Boot0001", kGlobal, {0x11}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Boot0002", kGlobal, {0x22}), EFI_SUCCESS);  // not in the order
  ASSERT_EQ(t.Set(u"Setup", kGuid0, {0x33}), EFI_SUCCESS);      // not protected
  ASSERT_EQ(t.Set(u"Timeout", kGlobal, {0x44}), EFI_SUCCESS);   // global, but not listed
}

void PlaceProducerBackup(Stores& t) {
  Bytes area = ProducerArea(t.D(), t.rig.AreaSize(), [](Driver& d, VarStore& s) {
    ASSERT_EQ(Put(d, s, u"KEK", kGlobal, {0xA2}), EFI_SUCCESS);  // the new area's own value wins
    ASSERT_EQ(Put(d, s, u"Setup", kGuid0, {0xA3}), EFI_SUCCESS);
  });
  t.rig.Place(t.rig.BackupAddress(), area);
}

const Names kAfterTakeover = {"KEK:a2",      "Setup:a3",    "PK:01", "db:03",
                              "BootOrder:0100", "Boot0001:11"};

TEST(Recovery, AProducersAreaGetsOnlyTheProtectedVariables) {
  Stores t;
  FillInService(t);
  PlaceProducerBackup(t);
  auto before = t.rig.Fw().Snapshot();
  t.D().Store.List.NextNameStoreIndex = 1;

  EXPECT_EQ(CheckAndRecoverStore(t.D(), &t.Main()), EFI_WARN_STALE_DATA);
  EXPECT_NO_LEAKS_SINCE(t.rig.Fw(), before);
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  EXPECT_EQ(Listing(t.Main()), kAfterTakeover);
  EXPECT_EQ(t.rig.Device().MainArea, t.rig.BackupAddress());
  EXPECT_EQ(t.rig.StoredStateOnFlash(t.rig.BackupAddress()), 0xF0);  // taken into use
  EXPECT_EQ(t.rig.StoredStateOnFlash(t.rig.MainAddress()), 0xE0);    // and the old one retired
  EXPECT_EQ(t.D().Store.List.NextNameStoreIndex, 0u);
  VarStore* found = nullptr;
  ASSERT_NE(NameIndexLookup(t.D(), u"PK", &kGlobal, nullptr, &found, nullptr), nullptr);
  EXPECT_EQ(found, &t.Main());

  // Boot, write a variable, boot again: the new content and the variable stay.
  EXPECT_EQ(t.Reloaded(), kAfterTakeover);
  ASSERT_EQ(t.Set(u"Written", kGuid0, {0x55}), EFI_SUCCESS);
  Names want = kAfterTakeover;
  want.push_back("Written:55");
  EXPECT_EQ(t.Reloaded(), want);
  EXPECT_EQ(t.rig.Device().MainArea, t.rig.BackupAddress());
}

TEST(Recovery, AProducersAreaFoundAtStartUpStaysChosen) {
  for (bool cutBetween : {false, true}) {
    Stores t;
    FillInService(t);
    PlaceProducerBackup(t);
    if (cutBetween) {
      // The start-up that takes the area into use loses power between retiring the
      // old area and marking the new one.
      t.rig.Flash().CutPowerAtCall(Op::Write, 2);
      EXPECT_EQ(t.Boot(), EFI_DEVICE_ERROR);
      EXPECT_EQ(t.rig.StoredStateOnFlash(t.rig.MainAddress()), 0xE0);
      EXPECT_EQ(t.rig.StoredStateOnFlash(t.rig.BackupAddress()), 0xF8);
      t.rig.Flash().PowerOn();
    }
    EXPECT_EQ(t.Boot(), EFI_WARN_STALE_DATA);
    EXPECT_EQ(Listing(t.Main()), (Names{"KEK:a2", "Setup:a3"}));
    ASSERT_EQ(t.Set(u"Written", kGuid0, {0x55}), EFI_SUCCESS);
    EXPECT_EQ(t.Reloaded(), (Names{"KEK:a2", "Setup:a3", "Written:55"})) << cutBetween;
    EXPECT_EQ(t.rig.Device().MainArea, t.rig.BackupAddress());
  }
}

TEST(Recovery, BothAreasInvalidFormatsAndWritesEverythingBack) {
  Stores t;
  FillInService(t);
  Names before = Listing(t.Main());
  auto snap = t.rig.Fw().Snapshot();
  t.rig.Place(t.rig.MainAddress(), Bytes(t.rig.AreaSize(), 0xFF));
  t.rig.Place(t.rig.BackupAddress(), Bytes(t.rig.AreaSize(), 0xFF));

  EXPECT_EQ(CheckAndRecoverStore(t.D(), &t.Main()), EFI_WARN_WRITE_FAILURE);
  EXPECT_NO_LEAKS_SINCE(t.rig.Fw(), snap);
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  EXPECT_EQ(Listing(t.Main()), before);
  EXPECT_EQ(t.rig.StoredStateOnFlash(t.rig.Device().MainArea), 0xF0);
  EXPECT_EQ(t.Reloaded(), before);
}

TEST(Recovery, AFailedWriteBackIsAnsweredByARewriteFromTheOldImage) {
  Stores t;
  FillInService(t);
  Names before = Listing(t.Main());
  t.rig.Place(t.rig.MainAddress(), Bytes(t.rig.AreaSize(), 0xFF));
  t.rig.Place(t.rig.BackupAddress(), Bytes(t.rig.AreaSize(), 0xFF));
  // Formatting programs two headers (each in two Writes, its state byte last)
  // and two state bytes; the seventh write is the first record written back.
  t.rig.Flash().FailCall(Op::Write, 7);
  uint64_t rewritesBefore = t.rig.Status().Count(0x00000001, 0x03108001);
  EXPECT_EQ(CheckAndRecoverStore(t.D(), &t.Main()), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(t.rig.Status().Count(0x00000001, 0x03108001), rewritesBefore + 2);  // format, then the rewrite
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  EXPECT_EQ(Listing(t.Main()), before);
  EXPECT_EQ(t.Reloaded(), before);
}

TEST(Recovery, AMainAreaDamagedUnderneathIsReloadedFromItsPartner) {
  Stores t;
  ASSERT_EQ(t.Set(u"A", kGuid0, {1}), EFI_SUCCESS);
  ASSERT_EQ(t.Compact(), EFI_SUCCESS);  // now in the backup area, the main one retired
  ASSERT_EQ(t.Set(u"B", kGuid0, {2}), EFI_SUCCESS);
  // The area in service loses its header: the retired partner is the only valid one.
  t.rig.Place(t.rig.Device().MainArea, Bytes(64, 0xFF));
  EXPECT_EQ(CheckAndRecoverStore(t.D(), &t.Main()), EFI_WARN_WRITE_FAILURE);
  // Its content comes back from the partner, and what the partner lacks from the old image.
  EXPECT_EQ(Listing(t.Main()), (Names{"A:01", "B:02"}));
  EXPECT_EQ(t.Reloaded(), (Names{"A:01", "B:02"}));
}

TEST(Recovery, AReloadedAreaWithAnInterruptedLinkShowsTheNewValue) {
  Stores t;
  ASSERT_EQ(t.Set(u"A", kGuid0, {1}), EFI_SUCCESS);  // the store's first record
  ASSERT_EQ(t.Set(u"Other", kGuid0, {5}), EFI_SUCCESS);
  // Where the link starts: a first attempt fails at it and changes nothing.
  t.rig.Flash().ResetCounters();
  t.rig.Flash().FailCall(Op::Write, 5);  // Size, Flags, data, signature, link
  ASSERT_EQ(t.Set(u"A", kGuid0, {2}), EFI_DEVICE_ERROR);
  uint64_t linkStart = t.rig.Flash().Stats().BytesProgrammed;
  t.rig.Flash().ClearFaults();
  ASSERT_EQ(t.Reloaded(), (Names{"A:01", "Other:05"}));
  // Power is lost after the first byte of the next attempt's link.
  t.rig.Flash().ResetCounters();
  t.rig.Flash().CutPowerAfterProgrammedBytes(linkStart + 1);
  ASSERT_EQ(t.Set(u"A", kGuid0, {3}), EFI_DEVICE_ERROR);
  t.rig.Flash().PowerOn();
  t.Boot();  // the image now holds what the flash holds
  // The area holding the interrupted link becomes the only valid one: the recovery reloads it.
  t.rig.Place(t.rig.BackupAddress(), t.rig.AreaOnFlash(t.rig.MainAddress()));
  const uint8_t retired = 0xE0;
  t.rig.Flash().Poke(t.rig.MainAddress() + 95, &retired, 1);

  EXPECT_EQ(CheckAndRecoverStore(t.D(), &t.Main()), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  EXPECT_EQ(Listing(t.Main()), (Names{"A:03", "Other:05"}));
  EXPECT_TRUE(StoreFreeSpaceClean(t.Main()));
  EXPECT_EQ(t.Reloaded(), (Names{"A:03", "Other:05"}));
}

// ---- reset to defaults ------------------------------------------------------------------

TEST(DefaultsReset, Mode3WithStdDefaultsPresent) {
  Stores t;
  Bytes defaults = [] {
    ImageBuilder b(512);
    b.Head(u"Setup", kGuid0, 0, {0xD0});
    b.Head(u"PK", kGlobal, 0, {0xD1});
    b.Head(u"BootOrder", kGlobal, 0, {0x09, 0x00});
    b.Head(u"Boot0001", kGlobal, 0, {0xD2});
    return b.Copy();
  }();
  ASSERT_EQ(t.Set(u"StdDefaults", DEFAULTS_VENDOR_GUID, defaults), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"MfgDefaults", DEFAULTS_VENDOR_GUID, DefaultsImage({{u"Setup", 0xE0}})), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Setup", kGuid0, {0x01}), EFI_SUCCESS);      // has a default: dropped
  ASSERT_EQ(t.Set(u"PK", kGlobal, {0x02}), EFI_SUCCESS);        // has one, but protected
  ASSERT_EQ(t.Set(u"Custom", kGuid1, {0x03}), EFI_SUCCESS);     // no default: kept
  ASSERT_EQ(t.Set(u"BootOrder", kGlobal, {0x01, 0x00}), EFI_SUCCESS);  // carried by the hook
  ASSERT_EQ(t.Set(u"Boot0001", kGlobal, {0x04}), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(t.Boot()));
  uint64_t area = t.rig.Device().MainArea;
  auto before = t.rig.Fw().Snapshot();

  EXPECT_EQ(ResetToDefaults(t.D(), t.Main(), false, 3), EFI_SUCCESS);
  EXPECT_NO_LEAKS_SINCE(t.rig.Fw(), before);
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  EXPECT_EQ(t.rig.Status().Count(0x00000001, 0x03108002), 1u);
  Names got = Listing(t.Main());
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].substr(0, 12), "StdDefaults:");
  EXPECT_EQ(got[1].substr(0, 12), "MfgDefaults:");
  EXPECT_EQ(Names(got.begin() + 2, got.end()), (Names{"PK:02", "Custom:03", "BootOrder:0100", "Boot0001:04"}));
  EXPECT_NE(t.rig.Device().MainArea, area);  // rewritten
  EXPECT_EQ(Value(*t.DefaultsEntry(), u"Setup", kGuid0), Bytes{0xD0});  // re-opened
  EXPECT_EQ(t.Reloaded(), got);
}

TEST(DefaultsReset, NothingDroppedNothingWritten) {
  Stores t;
  ASSERT_EQ(t.Set(u"StdDefaults", DEFAULTS_VENDOR_GUID, DefaultsImage({{u"Setup", 0xD0}})), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Custom", kGuid1, {0x03}), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(t.Boot()));
  // Opened as start-up opens it before the reset: ScanStore only.
  ScanStore(t.Main());
  t.rig.Flash().ResetCounters();
  uint64_t area = t.rig.Device().MainArea;
  EXPECT_EQ(ResetToDefaults(t.D(), t.Main(), false, 3), EFI_SUCCESS);
  EXPECT_EQ(t.rig.Flash().Stats().BytesProgrammed, 0u);
  EXPECT_EQ(t.rig.Flash().Stats().BlocksErased, 0u);
  EXPECT_EQ(t.rig.Device().MainArea, area);
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
}

TEST(DefaultsReset, FromTheDefaultsFileWhenStdDefaultsIsMissing) {
  Stores t;
  ASSERT_EQ(t.Set(u"Setup", kGuid0, {0x01}), EFI_SUCCESS);   // the file has a default for it
  ASSERT_EQ(t.Set(u"Custom", kGuid1, {0x03}), EFI_SUCCESS);  // no default
  ASSERT_EQ(t.Set(u"KEK", kGlobal, {0x05}), EFI_SUCCESS);    // no default either
  // A first volume without the file, then the one that has it.
  t.rig.Fw().AddFirmwareVolume();
  Bytes std = DefaultsImage({{u"Setup", 0xD0}});
  Bytes mfg = DefaultsImage({{u"Setup", 0xE0}});
  Bytes file = [&] {
    WriterRig rig;
    MemStore f(2048, VARSTORE_NON_VOLATILE);
    EXPECT_EQ(Put(rig.d, f.S(), u"StdDefaults", DEFAULTS_VENDOR_GUID, std), EFI_SUCCESS);
    EXPECT_EQ(Put(rig.d, f.S(), u"MfgDefaults", DEFAULTS_VENDOR_GUID, mfg), EFI_SUCCESS);
    return f.Image();
  }();
  t.rig.Fw().AddFirmwareVolume().AddRawFile(DEFAULTS_FILE_GUID, file);
  auto before = t.rig.Fw().Snapshot();

  EXPECT_EQ(ResetToDefaults(t.D(), t.Main(), true, 3), EFI_SUCCESS);
  EXPECT_NO_LEAKS_SINCE(t.rig.Fw(), before);  // the section and the handle buffer went back
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  Names got = Listing(t.Main());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].substr(0, 12), "StdDefaults:");
  EXPECT_EQ(got[1].substr(0, 12), "MfgDefaults:");
  EXPECT_EQ(Names(got.begin() + 2, got.end()), (Names{"Custom:03", "KEK:05"}));
  EXPECT_EQ(Value(t.Main(), u"StdDefaults", DEFAULTS_VENDOR_GUID), std);
  EXPECT_EQ(t.Reloaded(), got);
}

TEST(DefaultsReset, WithoutTheFileNothingIsWritten) {
  Stores t;
  ASSERT_EQ(t.Set(u"Setup", kGuid0, {0x01}), EFI_SUCCESS);
  t.rig.Fw().AddFirmwareVolume();
  t.rig.Flash().ResetCounters();
  auto before = t.rig.Fw().Snapshot();
  EXPECT_EQ(ResetToDefaults(t.D(), t.Main(), true, 3), EFI_NOT_FOUND);
  EXPECT_NO_LEAKS_SINCE(t.rig.Fw(), before);
  EXPECT_EQ(t.rig.Flash().Stats().BytesProgrammed, 0u);
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  EXPECT_EQ(Listing(t.Main()), (Names{"Setup:01"}));
}


// ---- power cuts and failures on every path -------------------------------------------------

// A compaction as the core write runs one: the live variables and the new one
// go into a scratch image that is then committed over the store.
EFI_STATUS CompactAdding(Stores& t, const CHAR16* name, const Bytes& data) {
  VarStore fresh;
  EFI_STATUS s = BuildCompactedStore(t.D(), t.Main(), nullptr, nullptr, fresh, nullptr);
  if (EFI_ERROR(s)) return s;
  s = Put(t.D(), fresh, name, kGuid2, data);
  if (!EFI_ERROR(s)) s = CommitCompactedStore(t.D(), t.Main(), fresh, t.Main().Device);
  ScratchGive(t.D(), fresh.Begin);
  return s;
}

void FillForCompaction(Stores& t) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.Set(u"V", NumberedGuid(i), {uint8_t(i)}), EFI_SUCCESS);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_EQ(t.Set(u"V", NumberedGuid(1), {0x10, i}), EFI_SUCCESS);
  ASSERT_TRUE(writertest::Delete(t.D(), t.Main(), u"V", NumberedGuid(3)));
}

TEST(Compaction, APowerCutAnywhereLeavesTheOldOrTheNewStore) {
  Names oldNames, newNames;
  uint64_t writes = 0, erases = 0;
  std::vector<uint64_t> starts;  // programmed bytes before each Write of the compaction
  {
    Stores t;
    FillForCompaction(t);
    oldNames = Listing(t.Main());
    for (uint64_t i = 1;; ++i) {
      Stores probe;
      FillForCompaction(probe);
      uint64_t base = probe.rig.Flash().Stats().BytesProgrammed;
      probe.rig.Flash().CutPowerAtCall(Op::Write, i);
      CompactAdding(probe, u"Added", {0xAD});
      if (!probe.rig.Flash().PoweredOff()) break;
      starts.push_back(probe.rig.Flash().Stats().BytesProgrammed - base);
    }
    t.rig.Flash().ResetCounters();
    ASSERT_EQ(CompactAdding(t, u"Added", {0xAD}), EFI_SUCCESS);
    newNames = Listing(t.Main());
    writes = t.rig.Flash().Stats().CallsOf(Op::Write);
    erases = t.rig.Flash().Stats().CallsOf(Op::Erase);
    starts.push_back(t.rig.Flash().Stats().BytesProgrammed);
  }
  ASSERT_NE(oldNames, newNames);
  ASSERT_EQ(starts.size(), writes + 1);

  struct Cut {
    Op op;
    uint64_t nth;
    int64_t bytes;  // >= 0: cut after this many bytes of the compaction, torn
  };
  std::vector<Cut> cuts;
  for (uint64_t i = 1; i <= writes; ++i) {
    cuts.push_back({Op::Write, i, -1});
    uint64_t len = starts[i] - starts[i - 1];
    if (len > 1) cuts.push_back({Op::Write, i, int64_t(starts[i - 1] + len / 2)});
  }
  for (uint64_t i = 1; i <= erases; ++i) cuts.push_back({Op::Erase, i, -1});

  for (const Cut& cut : cuts) {
    Stores t;
    FillForCompaction(t);
    SCOPED_TRACE(::testing::Message() << (cut.op == Op::Write ? "write " : "erase ") << cut.nth
                                      << (cut.bytes >= 0 ? " torn" : ""));
    if (cut.bytes >= 0) {
      t.rig.Flash().CutPowerAfterProgrammedBytes(uint64_t(cut.bytes), /*torn=*/true);
    } else {
      t.rig.Flash().CutPowerAtCall(cut.op, cut.nth);
    }
    CompactAdding(t, u"Added", {0xAD});
    ASSERT_TRUE(t.rig.Flash().PoweredOff());
    t.rig.Flash().PowerOn();
    Names got = t.Reloaded();
    EXPECT_TRUE(got == oldNames || got == newNames);
    // Until the mark of the new area (the last Write) the old store stays.
    if (cut.op == Op::Erase || cut.nth < writes) {
      EXPECT_EQ(got, oldNames);
    }
    // And the store goes on working.
    ASSERT_EQ(t.Set(u"After", kGuid0, {1}), EFI_SUCCESS);
    Names want = got;
    want.push_back("After:01");
    EXPECT_EQ(t.Reloaded(), want);
  }
}

// Every operation that borrows scratch buffers or firmware memory, failed at each
// flash call in turn and at each allocation: all of it comes back every time.
struct Maintenance {
  const char* name;
  std::function<void(Stores&)> setUp;
  std::function<EFI_STATUS(Stores&)> run;
};

void SetUpDefaults(Stores& t) {
  ASSERT_EQ(t.Set(u"StdDefaults", DEFAULTS_VENDOR_GUID, DefaultsImage({{u"Setup", 0xD0}})), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Setup", kGuid0, {0x01}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"BootOrder", kGlobal, {0x01, 0x00}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Boot0001", kGlobal, {0x11}), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(t.Boot()));
}

void SetUpDefaultsFile(Stores& t) {
  ASSERT_EQ(t.Set(u"Setup", kGuid0, {0x01}), EFI_SUCCESS);
  WriterRig rig;
  MemStore f(1024, VARSTORE_NON_VOLATILE);
  ASSERT_EQ(Put(rig.d, f.S(), u"StdDefaults", DEFAULTS_VENDOR_GUID, DefaultsImage({{u"Setup", 0xD0}})),
            EFI_SUCCESS);
  t.rig.Fw().AddFirmwareVolume();
  t.rig.Fw().AddFirmwareVolume().AddRawFile(DEFAULTS_FILE_GUID, f.Image());
}

const Maintenance kMaintenance[] = {
    {"compaction", FillForCompaction, [](Stores& t) { return CompactAdding(t, u"Added", {1}); }},
    {"recovery_after_producer",
     [](Stores& t) {
       FillInService(t);
       PlaceProducerBackup(t);
     },
     [](Stores& t) { return CheckAndRecoverStore(t.D(), &t.Main()); }},
    {"recovery_after_erase",
     [](Stores& t) {
       FillInService(t);
       t.rig.Place(t.rig.MainAddress(), Bytes(t.rig.AreaSize(), 0xFF));
     },
     [](Stores& t) { return CheckAndRecoverStore(t.D(), &t.Main()); }},
    {"defaults_reset", SetUpDefaults, [](Stores& t) { return ResetToDefaults(t.D(), t.Main(), false, 3); }},
    {"defaults_reset_from_file", SetUpDefaultsFile,
     [](Stores& t) { return ResetToDefaults(t.D(), t.Main(), true, 3); }},
};

void PrintTo(const Maintenance& m, std::ostream* os) { *os << m.name; }

class EveryPath : public ::testing::TestWithParam<Maintenance> {};

void ExpectAllGivenBack(Stores& t, const host::MemorySnapshot& before) {
  EXPECT_EQ(t.D().Writer.ScratchInUse, 0);
  EXPECT_NO_LEAKS_SINCE(t.rig.Fw(), before);
}

TEST_P(EveryPath, ScratchBuffersAndMemoryComeBack) {
  const Maintenance& m = GetParam();
  uint64_t calls[host::Flash::kOpCount] = {};
  size_t allocations = 0;
  {
    Stores t;
    m.setUp(t);
    t.rig.Flash().ResetCounters();
    auto before = t.rig.Fw().Snapshot();
    EXPECT_FALSE(EFI_ERROR(m.run(t)));
    for (int op = 0; op < host::Flash::kOpCount; ++op) calls[op] = t.rig.Flash().Stats().Calls[op];
    ExpectAllGivenBack(t, before);
    allocations = 4;  // the handle buffer, the section, and a margin
  }
  for (Op op : {Op::Read, Op::Erase, Op::Write, Op::EnableWrites}) {
    for (uint64_t n = 1; n <= calls[int(op)]; ++n) {
      Stores t;
      m.setUp(t);
      auto before = t.rig.Fw().Snapshot();
      t.rig.Flash().FailCall(op, n);
      SCOPED_TRACE(::testing::Message() << m.name << ": flash call kind " << int(op) << " #" << n);
      (void)m.run(t);
      ExpectAllGivenBack(t, before);
    }
  }
  for (size_t n = 1; n <= allocations; ++n) {
    Stores t;
    m.setUp(t);
    auto before = t.rig.Fw().Snapshot();
    t.rig.Fw().Mem().FailNthAllocation(n);
    SCOPED_TRACE(::testing::Message() << m.name << ": allocation #" << n);
    (void)m.run(t);
    t.rig.Fw().Mem().StopFailing();
    ExpectAllGivenBack(t, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Maintenance, EveryPath, ::testing::ValuesIn(kMaintenance),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
