// A flash write that fails at each step of WriteNewRecord and UpdateVariableData:
// what the store then shows, whether the next write may go in place, and what a
// reload from the flash shows.
#include <gtest/gtest.h>

#include "flash_fixture.h"
#include "support/image_builder.h"
#include "writer/scratch.h"
#include "writer_fixture.h"

namespace {

using flashtest::AreaBytes;
using flashtest::FlashRig;
using flashtest::kPrefix;
using writertest::Bytes;
using writertest::Value;
using Op = host::Flash::Op;

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
const Bytes kOld{1, 2, 3};
const Bytes kNew{4, 5, 6, 7};

// The main store over the rig's flash: opened as start-up opens it.
VarStore OpenStore(FlashRig& rig) {
  VarStore s{};
  s.Begin = rig.ImageData();
  s.Size = rig.AreaSize();
  s.HeaderSize = kPrefix;
  s.Kind = VARSTORE_NON_VOLATILE;
  s.Device = rig.Dev();
  ScanStore(s);
  LocateFreeSpace(s);
  return s;
}

// The main store as start-up opens it after a restart: an interrupted link is
// completed before the store is scanned.
VarStore OpenAfterRestart(FlashRig& rig) {
  VarStore s{};
  s.Begin = rig.ImageData();
  s.Size = rig.AreaSize();
  s.HeaderSize = kPrefix;
  s.Kind = VARSTORE_NON_VOLATILE;
  s.Device = rig.Dev();
  EXPECT_EQ(CompleteInterruptedLink(rig.D(), s), EFI_SUCCESS);
  ScanStore(s);
  LocateFreeSpace(s);
  return s;
}

// A store holding "Old" = kOld under kGuid0, on flash.
struct OldStore {
  FlashRig rig;
  VarStore s;
  OldStore() {
    rig.Place(rig.MainAddress(), AreaBytes(0xF0, {}));
    EXPECT_EQ(rig.Load(), EFI_SUCCESS);
    s = OpenStore(rig);
    EXPECT_EQ(writertest::Put(rig.D(), s, u"Old", kGuid0, kOld), EFI_SUCCESS);
  }
};

enum class Writer { NewRecord, Update };

EFI_STATUS RunWriter(Writer w, OldStore& t) {
  AuthState auth{};
  auth.Stamp = 77;
  if (w == Writer::NewRecord) return writertest::Put(t.rig.D(), t.s, u"New", kGuid1, kNew, kAuth, &auth);
  return writertest::Update(t.rig.D(), t.s, u"Old", kGuid0, kNew);
}

struct FailureCase {
  const char* name;
  Writer writer;
  int call;      // the Write call of the operation that fails (1 = the first)
  int partial;   // bytes of that call that reach the flash; -1: none; -2: all, yet it fails
  bool shown;    // the new value is what the store shows (running and reloaded)
  bool clean;    // the running store may take the next write in place
  bool reloadClean;
};

// WriteNewRecord of an authenticated variable under a new GUID issues these
// Writes (the header's Signature and Next are erased, and not programmed):
//  1 Size, 2 Flags, 3 GUID slot, 4 GUID index, 5 name "New" and its NUL,
//  6 data, 7 ExtFlags, 8 Stamp, 9 KeyDigest, 10 ExtSize, 11 signature.
// UpdateVariableData: 1 Size, 2 Flags, 3 data, 4 signature, 5 link.
// Once the GUID slot is written, a reload counts it free (no record uses its
// index) but finds it not blank: the next write after the reload compacts.
const FailureCase kCases[] = {
    {"new_header", Writer::NewRecord, 1, -1, false, true, true},
    {"new_header_part", Writer::NewRecord, 1, 1, false, false, false},
    {"new_guid_slot", Writer::NewRecord, 3, -1, false, true, true},
    {"new_guid_slot_part", Writer::NewRecord, 3, 8, false, true, false},
    {"new_guid_index", Writer::NewRecord, 4, -1, false, true, false},
    {"new_name", Writer::NewRecord, 5, -1, false, true, false},
    {"new_data", Writer::NewRecord, 6, 2, false, true, false},
    {"new_trailer_stamp", Writer::NewRecord, 8, -1, false, true, false},
    {"new_trailer_size", Writer::NewRecord, 10, -1, false, true, false},
    {"new_signature", Writer::NewRecord, 11, -1, false, true, false},
    {"new_signature_part", Writer::NewRecord, 11, 2, false, true, false},
    {"new_signature_landed", Writer::NewRecord, 11, -2, true, true, true},
    {"update_header", Writer::Update, 1, -1, false, true, true},
    {"update_header_part", Writer::Update, 1, 1, false, false, false},
    {"update_data", Writer::Update, 3, 1, false, true, true},
    {"update_signature", Writer::Update, 4, -1, false, true, true},
    {"update_link", Writer::Update, 5, -1, false, false, true},
    // A link that reached the flash in part leaves the tail's Next neither none
    // nor the link; the writer programs it once more, which completes it.
    {"update_link_part", Writer::Update, 5, 1, true, true, true},
    {"update_link_part2", Writer::Update, 5, 2, true, true, true},
    {"update_link_landed", Writer::Update, 5, -2, true, true, true},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RecordFailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RecordFailureTable, StoreAndReloadAgree) {
  const FailureCase& c = GetParam();
  // Where each Write call of the operation starts, in programmed bytes.
  uint64_t startOfCall = 0;
  {
    OldStore probe;
    uint64_t before = probe.rig.Flash().Stats().BytesProgrammed;
    probe.rig.Flash().FailCall(Op::Write, c.call);
    RunWriter(c.writer, probe);
    startOfCall = probe.rig.Flash().Stats().BytesProgrammed - before;
  }
  OldStore t;
  UINT8* r = t.s.FreePtr;
  if (c.partial == -2) {
    t.rig.Flash().FailCall(Op::Write, c.call, EFI_DEVICE_ERROR, /*applied=*/true);
  } else if (c.partial == -1) {
    t.rig.Flash().FailCall(Op::Write, c.call);
  } else {
    t.rig.Flash().FailAfterProgrammedBytes(startOfCall + c.partial);
  }
  ASSERT_EQ(RunWriter(c.writer, t), EFI_DEVICE_ERROR);
  t.rig.Flash().ClearFaults();

  // The running store: the memory image mirrors the flash, byte for byte.
  EXPECT_EQ(t.rig.AreaOnFlash(t.rig.Device().MainArea), t.rig.Image());
  auto newName = c.writer == Writer::NewRecord ? u"New" : u"Old";
  const EFI_GUID& newGuid = c.writer == Writer::NewRecord ? kGuid1 : kGuid0;
  auto shown = Value(t.s, newName, newGuid);
  if (c.writer == Writer::NewRecord) {
    EXPECT_EQ(shown.has_value(), c.shown);
  } else {
    EXPECT_EQ(shown, c.shown ? kNew : kOld);
  }
  EXPECT_EQ(Value(t.s, u"Old", kGuid0), c.writer == Writer::Update && c.shown ? kNew : kOld);
  EXPECT_EQ(StoreFreeSpaceClean(t.s), c.clean);
  EXPECT_GE(t.s.FreePtr, r);

  // Where the store is clean, the next write goes in place and walks step over
  // whatever the failed write left.
  if (c.clean) {
    ASSERT_EQ(writertest::Put(t.rig.D(), t.s, u"Next", kGuid0, {9}), EFI_SUCCESS);
    EXPECT_EQ(Value(t.s, u"Next", kGuid0), Bytes{9});
  }

  // A reload from the flash shows the same.
  t.rig.Boot();
  ASSERT_EQ(t.rig.Load(), EFI_SUCCESS);
  VarStore again = OpenAfterRestart(t.rig);
  EXPECT_EQ(Value(again, u"Old", kGuid0), c.writer == Writer::Update && c.shown ? kNew : kOld);
  if (c.writer == Writer::NewRecord) {
    EXPECT_EQ(Value(again, u"New", kGuid1).has_value(), c.shown);
  }
  if (c.clean) {
    EXPECT_EQ(Value(again, u"Next", kGuid0), Bytes{9});
    EXPECT_EQ(again.FreePtr, t.s.FreePtr);
  }
  EXPECT_EQ(StoreFreeSpaceClean(again), c.reloadClean);
  EXPECT_EQ(t.rig.D().Writer.ScratchInUse, 0);
}

INSTANTIATE_TEST_SUITE_P(RecordWriter, RecordFailureTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A power cut while the three bytes of a continuation's link are programmed
// leaves the tail's Next partly programmed: pointing past the free pointer, it
// makes the tail no record.  Opened after the restart, the store shows the new
// value (the continuation was complete, so the link is completed) or, when no
// byte of the link landed, the old one; never an older value or no variable,
// and the other variables stay.  The area then holds exactly the bytes of the
// uninterrupted update.
TEST(RecordWriter, APowerCutInsideTheLinkLeavesTheOldOrTheNewValue) {
  const Bytes kMid{8, 8};
  struct Case {
    const char* what;
    bool tailIsContinuation;  // "Old" was updated once before: the link goes into a continuation
    int linkBytes;            // bytes of the link that land before the cut
    bool torn;                // the byte at the cut keeps some of the bits it was to lose
    bool showsNew;
  } cases[] = {
      {"head, nothing landed", false, 0, false, false},
      {"head, one byte", false, 1, false, true},
      {"head, second byte torn", false, 1, true, true},
      {"head, two bytes", false, 2, false, true},
      {"head, third byte torn", false, 2, true, true},
      {"continuation, nothing landed", true, 0, false, false},
      {"continuation, one byte", true, 1, false, true},
      {"continuation, two bytes", true, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&](OldStore& t) {
      ASSERT_EQ(writertest::Put(t.rig.D(), t.s, u"Other", kGuid1, {5}), EFI_SUCCESS);
      if (c.tailIsContinuation) {
        ASSERT_EQ(writertest::Update(t.rig.D(), t.s, u"Old", kGuid0, kMid), EFI_SUCCESS);
      }
    };
    // The uninterrupted update, and where its link write starts (the update's
    // writes are header, data, signature, link).
    OldStore reference;
    prepare(reference);
    uint64_t before = reference.rig.Flash().Stats().BytesProgrammed;
    ASSERT_EQ(writertest::Update(reference.rig.D(), reference.s, u"Old", kGuid0, kNew), EFI_SUCCESS);
    uint64_t linkStart = reference.rig.Flash().Stats().BytesProgrammed - before - 3;
    const auto uninterrupted = reference.rig.AreaOnFlash(reference.rig.Device().MainArea);

    OldStore t;
    prepare(t);
    t.rig.Flash().CutPowerAfterProgrammedBytes(linkStart + c.linkBytes, c.torn);
    ASSERT_EQ(writertest::Update(t.rig.D(), t.s, u"Old", kGuid0, kNew), EFI_DEVICE_ERROR);
    ASSERT_TRUE(t.rig.Flash().PoweredOff());

    t.rig.Reboot();
    ASSERT_EQ(t.rig.Load(), EFI_SUCCESS);
    VarStore again = OpenAfterRestart(t.rig);
    EXPECT_EQ(Value(again, u"Old", kGuid0), c.showsNew ? kNew : (c.tailIsContinuation ? kMid : kOld));
    EXPECT_EQ(Value(again, u"Other", kGuid1), Bytes{5});
    if (c.showsNew) {
      EXPECT_EQ(t.rig.AreaOnFlash(t.rig.Device().MainArea), uninterrupted);
      EXPECT_TRUE(StoreFreeSpaceClean(again));
    }
    EXPECT_EQ(t.rig.Image(), t.rig.AreaOnFlash(t.rig.Device().MainArea));
    EXPECT_EQ(t.rig.D().Writer.ScratchInUse, 0);
  }
}

// The power is cut after every programmed byte of a record write in turn, with
// and without a torn byte at the cut.  After the restart the written variable
// shows its old value (or is absent) until the write's last step, the new one
// once any byte of a continuation's link landed; the store's other variables
// are there, and the store takes the next write and keeps it.
TEST(RecordWriter, APowerCutAtAnyByteLeavesTheOldOrTheNewValue) {
  for (Writer writer : {Writer::NewRecord, Writer::Update}) {
    const bool update = writer == Writer::Update;
    auto prepare = [](OldStore& t) {
      ASSERT_EQ(writertest::Put(t.rig.D(), t.s, u"Other", kGuid2, {5}), EFI_SUCCESS);
    };
    // The uninterrupted write: how many bytes it programs, and where an
    // update's link starts (its last three bytes).
    uint64_t total = 0;
    {
      OldStore reference;
      prepare(reference);
      uint64_t before = reference.rig.Flash().Stats().BytesProgrammed;
      ASSERT_EQ(RunWriter(writer, reference), EFI_SUCCESS);
      total = reference.rig.Flash().Stats().BytesProgrammed - before;
    }
    const uint64_t linkStart = total - 3;
    for (uint64_t cut = 0; cut < total; ++cut) {
      for (bool torn : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (update ? "update" : "new record") << ", cut after " << cut
                                          << " bytes" << (torn ? ", torn" : ""));
        OldStore t;
        prepare(t);
        t.rig.Flash().CutPowerAfterProgrammedBytes(cut, torn);
        EXPECT_EQ(RunWriter(writer, t), EFI_DEVICE_ERROR);
        ASSERT_TRUE(t.rig.Flash().PoweredOff());

        t.rig.Reboot();
        ASSERT_EQ(t.rig.Load(), EFI_SUCCESS);
        VarStore s = OpenAfterRestart(t.rig);
        const bool showsNew = update && cut > linkStart;
        EXPECT_EQ(Value(s, u"Old", kGuid0), showsNew ? kNew : kOld);
        if (!update) {
          EXPECT_FALSE(Value(s, u"New", kGuid1).has_value());
        }
        EXPECT_EQ(Value(s, u"Other", kGuid2), Bytes{5});

        // The store goes on: in place where the space is clean, else through a
        // compaction, as the core write does.
        if (StoreFreeSpaceClean(s)) {
          ASSERT_EQ(writertest::Put(t.rig.D(), s, u"After", kGuid0, {9}), EFI_SUCCESS);
        } else {
          VarStore image{};
          ASSERT_EQ(BuildCompactedStore(t.rig.D(), s, nullptr, nullptr, image, nullptr), EFI_SUCCESS);
          ASSERT_EQ(writertest::Put(t.rig.D(), image, u"After", kGuid0, {9}), EFI_SUCCESS);
          EXPECT_EQ(CommitCompactedStore(t.rig.D(), s, image, s.Device), EFI_SUCCESS);
          ScratchGive(t.rig.D(), image.Begin);
        }
        t.rig.Boot();
        ASSERT_EQ(t.rig.Load(), EFI_SUCCESS);
        VarStore again = OpenAfterRestart(t.rig);
        EXPECT_EQ(Value(again, u"Old", kGuid0), showsNew ? kNew : kOld);
        EXPECT_EQ(Value(again, u"Other", kGuid2), Bytes{5});
        EXPECT_EQ(Value(again, u"After", kGuid0), Bytes{9});
        EXPECT_EQ(t.rig.D().Writer.ScratchInUse, 0);
      }
    }
  }
}

// The first record of an empty store loses its signature write: the writer
// gives its space up and the next record goes behind it.  That record, and
// every later one, must stay visible, running and after a reload, and a
// compaction must keep them.
TEST(RecordWriter, ARecordBehindAFirstRecordWithoutSignatureStaysVisible) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, {}));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  VarStore s = OpenStore(rig);
  rig.Flash().FailCall(Op::Write, 7);  // Size, Flags, GUID slot, index, "A" and its NUL, data, signature
  ASSERT_EQ(writertest::Put(rig.D(), s, u"A", kGuid0, kOld), EFI_DEVICE_ERROR);
  ASSERT_TRUE(StoreFreeSpaceClean(s));  // the invisible record is stepped over
  ASSERT_EQ(writertest::Put(rig.D(), s, u"B", kGuid0, kNew), EFI_SUCCESS);
  EXPECT_EQ(Value(s, u"B", kGuid0), kNew);
  EXPECT_FALSE(Value(s, u"A", kGuid0).has_value());

  rig.Boot();
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  VarStore again = OpenStore(rig);
  EXPECT_EQ(Value(again, u"B", kGuid0), kNew);
  EXPECT_TRUE(StoreFreeSpaceClean(again));
  VarStore copy{};
  ASSERT_EQ(BuildCompactedStore(rig.D(), again, nullptr, nullptr, copy, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Value(copy, u"B", kGuid0), kNew);
  ScratchGive(rig.D(), copy.Begin);
}

TEST(RecordWriter, AFailedFirstBeginWriteChangesNothing) {
  OldStore t;
  UINT8* freePtr = t.s.FreePtr;
  UINT16 last = t.s.LastRecordSize;
  INT16 guids = t.s.GuidCount;
  t.rig.Flash().ResetCounters();
  t.rig.Flash().FailCall(Op::EnableWrites, 1);
  EXPECT_EQ(RunWriter(Writer::NewRecord, t), EFI_DEVICE_ERROR);
  EXPECT_EQ(t.s.FreePtr, freePtr);
  EXPECT_EQ(t.s.LastRecordSize, last);
  EXPECT_EQ(t.s.GuidCount, guids);
  EXPECT_EQ(t.rig.Flash().Stats().CallsOf(Op::Write), 0u);
  EXPECT_TRUE(StoreFreeSpaceClean(t.s));
}

}  // namespace
