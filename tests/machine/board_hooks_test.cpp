// The board hooks over hand-made stores and the host board settings service:
// the settings overlay on reads, the report of written bytes, the two answering
// get hooks and the "BootFlow" guard, with exactly sized heap buffers so that
// AddressSanitizer catches any write past the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "state/driver.h"
#include "driver/get_hook_chain.h"
#include "host/board.h"
#include "host/platform.h"
#include "services/board_hooks.h"
#include "store/lookup.h"
#include "support/image_builder.h"

namespace {

// Checks how board-specific hooks change variable reads and writes, using a small driver built
// over a hand-made store. A test puts variables into the image, calls Build to turn it into the
// driver's store, and then either reads through GetVariable, which reaches the get hooks by the
// driver's hook chain, or calls a set or post-set hook directly. The host board service holds the
// answers a test gives it and logs the calls it receives, so both the returned bytes and the
// traffic can be checked. Buffers are filled with 0xA5 beforehand, so bytes that a hook left alone
// can be recognised.
constexpr UINT64 kRow1 = 0x800000000000700Bull;   // "Setup" 0xCB5
constexpr UINT64 kRow2 = 0x800000000000700Cull;   // "Setup" 0xCB6
constexpr UINT64 kRow14 = 0x8000000100007009ull;  // "Setup" 0xCAA
constexpr UINT64 kRow15 = 0x8000000000007011ull;  // "Setup" 0xCB7
constexpr UINT64 kRow19 = 0x8000000000007017ull;  // "Setup" 0xCBC
constexpr UINT64 kRowSa11 = 0x8000000000007006ull;  // "SaSetup" 0xFB, 0x1F bytes

// Larger than the highest "Setup" offset listed above, 0xCBC, so those rows fall inside the stored
// data.
constexpr size_t kSetupSize = 0xD00;

// Neighbouring bytes differ by 7 modulo 256, so data copied from an offset that is one off does
// not match. Seed 3, for example, gives 3, 10, 17.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// A driver over one non-volatile store built by hand, on a host firmware that
// may carry the board service.
struct BoardFixture {
  host::Firmware fw;
  host::BoardSettings board;
  ImageBuilder image{0x10000};
  // Value-initialised, so whatever Build does not set starts as zero or null.
  Driver d{};

  void Build(bool withService = true) {
    d.Platform = fw.Ops();
    d.Store.List.Entries[0] = image.Store(VARSTORE_NON_VOLATILE);
    d.Store.List.Count = 1;
    // Points into this fixture's own driver, so a copy of a built fixture would still refer to the
    // original's store.
    d.Store.List.NvStore = &d.Store.List.Entries[0];
    // This pointer is how GetVariable gets to the get hooks; the hooks for writes are called
    // directly by their tests.
    d.Store.GetHookChain = GetHookChain;
    // The hooks find the service through the SMM configuration tables, so leaving out this install
    // is all it takes to test a board without one.
    if (withService) fw.SmmTables().Install(BOARD_SETTINGS_SERVICE_GUID, board.Service());
  }
  // Has to come before Build, which makes the store from the image. A variable put with the
  // default flags reads back with attributes 0x07.
  void Put(std::u16string_view name, const EFI_GUID& guid, const Bytes& data, uint8_t flags = NVAR_FLAG_RUNTIME) {
    image.Head(name, guid, flags, data);
  }
};

// GetVariable into a heap buffer of exactly `room` bytes.
struct Read {
  EFI_STATUS status;
  UINT32 attributes;
  // The size GetVariable left behind, which may be larger than the buffer when the call reports
  // that it is too small.
  UINTN size;
  Bytes data;
};
// The preset attributes and the 0xA5 fill show afterwards whether the call wrote to either.
Read Get(Driver& d, const CHAR16* name, const EFI_GUID& guid, size_t room, UINT32 presetAttributes = 0xDEAD) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[room ? room : 1]);
  std::memset(buffer.get(), 0xA5, room ? room : 1);
  Read r{};
  r.attributes = presetAttributes;
  r.size = room;
  r.status = GetVariable(d, name, &guid, &r.attributes, &r.size, room ? buffer.get() : nullptr);
  // Takes the whole buffer, not the returned size: that keeps the bytes past the answer available
  // for checking, and avoids reading beyond the buffer when the returned size is larger than room.
  r.data.assign(buffer.get(), buffer.get() + room);
  return r;
}

// ---- the settings overlay ----------------------------------------------------

TEST(BoardSettingsOverlay, ServiceValuesOfTheRightSizeAreLaidOverTheStoredBytes) {
  BoardFixture f;
  Bytes setup = Pattern(kSetupSize, 3);
  f.Put(u"Setup", BOARD_SETUP_GUID, setup);
  f.Build();
  f.board.SetValue(kRow1, {0x5A});
  f.board.SetValue(kRow14, {0x77});
  // This row holds one byte and the service offers two. Copying them would also overwrite offset
  // 0xCB7, which belongs to row 15.
  f.board.SetValue(kRow2, {0x11, 0x22});      // not the row's size: ignored
  f.board.SetGetStatus(kRow15, EFI_NOT_FOUND);  // an error skips the row

  Read r = Get(f.d, u"Setup", BOARD_SETUP_GUID, kSetupSize);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, kSetupSize);
  EXPECT_EQ(r.attributes, 0x07u);
  // Starts from the stored bytes and changes two of them, so the comparison also proves that rows
  // 2 and 15 left their bytes alone.
  Bytes expected = setup;
  expected[0xCB5] = 0x5A;
  expected[0xCAA] = 0x77;
  EXPECT_EQ(r.data, expected);

  // Every "Setup" row was asked, in table order (rows 1, 2, 14 to 19).
  std::vector<UINT64> asked;
  for (const auto& c : f.board.Calls()) asked.push_back(c.BoardSettingId);
  // The rows with a wrong size or an error are in the list too: a row that gives nothing does not
  // stop the ones after it.
  EXPECT_EQ(asked, (std::vector<UINT64>{kRow1, kRow2, kRow14, kRow15, 0x8000000000007012ull, 0x8000000000007013ull,
                                        0x8000000000007014ull, kRow19}));
}

TEST(BoardSettingsOverlay, ARowOf31BytesIsCopiedWhole) {
  BoardFixture f;
  Bytes sa = Pattern(0x400, 9);
  f.Put(u"SaSetup", BOARD_SA_SETUP_GUID, sa);
  f.Build();
  // The row takes 0x1F bytes at 0xFB, so offsets 0xFB to 0x119 are replaced and the rest of the
  // 0x400 bytes stays as stored.
  Bytes value = Pattern(0x1F, 0x80);
  f.board.SetValue(kRowSa11, value);
  Read r = Get(f.d, u"SaSetup", BOARD_SA_SETUP_GUID, sa.size());
  ASSERT_EQ(r.status, EFI_SUCCESS);
  Bytes expected = sa;
  std::copy(value.begin(), value.end(), expected.begin() + 0xFB);
  EXPECT_EQ(r.data, expected);
}

// Cases in which the stored value comes back untouched.
struct PlainCase {
  const char* what;
  bool service;
  size_t storedSize;  // "Setup"'s stored size
  const CHAR16* name;
  EFI_GUID guid;
};

TEST(BoardSettingsOverlay, FallsThroughToTheStoredValue) {
  // With 0xCB5 bytes stored the last offset is 0xCB4, so row 1 at 0xCB5 begins just past the end.
  // Row 14 at 0xCAA is still inside, but the test gives the service no value for it.
  const PlainCase cases[] = {
      {"no board service", false, kSetupSize, u"Setup", BOARD_SETUP_GUID},
      {"rows lie beyond the stored data", true, 0xCB5, u"Setup", BOARD_SETUP_GUID},
      {"same name under another GUID", true, kSetupSize, u"Setup", kGuid1},
      {"a name in no row", true, kSetupSize, u"SetupX", BOARD_SETUP_GUID},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.what);
    BoardFixture f;
    Bytes stored = Pattern(c.storedSize, 1);
    f.Put(c.name, c.guid, stored);
    f.Build(c.service);
    // Set in each case, including the one without a service, so an overlay applied by mistake
    // would show up as 0x5A in the data.
    f.board.SetValue(kRow1, {0x5A});
    Read r = Get(f.d, c.name, c.guid, c.storedSize);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.data, stored);
  }
}

TEST(BoardSettingsOverlay, ABufferTooSmallFallsThroughWithTheNeededSizeAndNoOverrun) {
  BoardFixture f;
  f.Put(u"Setup", BOARD_SETUP_GUID, Pattern(kSetupSize, 3));
  f.Build();
  f.board.SetValue(kRow1, {0x5A});
  // The overlay's own read fails; GetVariable's own read must then still see
  // the caller's true buffer size (0x100 bytes), not the size needed.
  Read r = Get(f.d, u"Setup", BOARD_SETUP_GUID, 0x100);
  EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.size, kSetupSize);
  EXPECT_EQ(r.attributes, 0x07u);
  // Even the part that would have fitted is left unwritten when the buffer is too small.
  EXPECT_EQ(r.data, Bytes(0x100, 0xA5));

  // A size query with no buffer answers the same.
  UINTN size = 0;
  EXPECT_EQ(GetVariable(f.d, u"Setup", &BOARD_SETUP_GUID, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, kSetupSize);
}

// ---- the report of written bytes ------------------------------------------------------

TEST(BoardSettingsPostSet, ReportsTheWrittenBytesOfEveryRowInsideTheData) {
  struct Case {
    const char* what;
    UINT64 size;
    EFI_STATUS status;
    std::vector<UINT64> reported;
  };
  // The "Setup" rows in table order, which is the order in which the hook has to report them.
  const std::vector<UINT64> all = {kRow1, kRow2, kRow14, kRow15, 0x8000000000007012ull, 0x8000000000007013ull,
                                   0x8000000000007014ull, kRow19};
  // Row 19 lies at 0xCBC, so 0xCBD bytes just include it and 0xCBC bytes just miss it. With 0xCAB
  // bytes the last offset is 0xCAA, where row 14 lies, and the other rows start beyond that. EFI
  // warnings have the top bit clear, so they do not count as errors.
  const Case cases[] = {
      {"whole setup", 0xCBD, EFI_SUCCESS, all},
      {"a warning counts as success", 0xCBD, EFI_WARN_WRITE_FAILURE, all},
      {"ends before the last row", 0xCBC, EFI_SUCCESS, {all.begin(), all.end() - 1}},
      {"ends before every row but 14", 0xCAB, EFI_SUCCESS, {kRow14}},
      {"a failed write", 0xCBD, EFI_DEVICE_ERROR, {}},
      {"a deletion", 0, EFI_SUCCESS, {}},
  };
  Bytes data = Pattern(0xCBD, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardFixture f;
    f.Build();
    // The data buffer has its full length in each case; the size argument alone tells the hook how
    // much was written. The hook answers success even when the write it is told about failed.
    EXPECT_EQ(BoardSettingsPostSetHook(f.d, u"Setup", &BOARD_SETUP_GUID, 0x07, c.size, data.data(), c.status),
              EFI_SUCCESS);
    std::vector<UINT64> reported;
    for (const auto& call : f.board.CheckCalls()) {
      reported.push_back(call.BoardSettingId);
      ASSERT_EQ(call.Bytes.size(), call.Size);
      // Compares the reported bytes with the written data at the reported offset, so a right row
      // with wrong content also fails.
      EXPECT_EQ(call.Bytes, Bytes(data.begin() + call.Offset, data.begin() + call.Offset + call.Size));
    }
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(BoardSettingsPostSet, AWriteProtectedAnswerReadsTheSettingAgainAndChangesNothing) {
  BoardFixture f;
  f.Build();
  f.board.SetCheckStatus(kRow2, EFI_WRITE_PROTECTED);
  Bytes data = Pattern(0xCBD, 5);
  EXPECT_EQ(BoardSettingsPostSetHook(f.d, u"Setup", &BOARD_SETUP_GUID, 0x07, data.size(), data.data(), EFI_SUCCESS),
            EFI_SUCCESS);
  // The log mixes both kinds of call, with IsCheck telling a report from a read. The order
  // expected is report row 1, report row 2, read row 2 again because it was write-protected, then
  // go on with row 14.
  const auto& calls = f.board.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_TRUE(calls[0].IsCheck && calls[0].BoardSettingId == kRow1);
  EXPECT_TRUE(calls[1].IsCheck && calls[1].BoardSettingId == kRow2);
  EXPECT_TRUE(!calls[2].IsCheck && calls[2].BoardSettingId == kRow2);
  EXPECT_TRUE(calls[3].IsCheck && calls[3].BoardSettingId == kRow14);

  // Without a service nothing is called and the answer is still success.
  BoardFixture none;
  none.Build(false);
  EXPECT_EQ(BoardSettingsPostSetHook(none.d, u"Setup", &BOARD_SETUP_GUID, 0x07, data.size(), data.data(),
                                     EFI_SUCCESS),
            EFI_SUCCESS);
  // The fixture still owns a board object, but it was not installed, so an empty log shows that
  // the hook found no service.
  EXPECT_TRUE(none.board.Calls().empty());
}

// ---- "ZORVEXSetup" answered from "SaveZORVEXSetup" ------------------------------------

TEST(SavedSetupGetHook, AnswersBytes1To81OfTheSavedSetupWhileTheFlagIsSet) {
  BoardFixture f;
  Bytes saved = Pattern(163, 0x40);
  // Three stored bytes that differ from the saved copy, so an answer of 81 bytes cannot have come
  // from here.
  f.Put(u"ZORVEXSetup", ZORVEX_SETUP_GUID, {1, 2, 3});
  f.Put(u"VORNPSWFlagTable", VORN_PSW_FLAG_TABLE_GUID, {1, 0});
  f.Put(u"SaveZORVEXSetup", SAVE_ZORVEX_SETUP_GUID, saved, 0);
  f.Build();
  Read r = Get(f.d, u"ZORVEXSetup", ZORVEX_SETUP_GUID, 100);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 81u);
  EXPECT_EQ(r.attributes, 0x07u);
  // Byte 0 of the saved setup is skipped: the answer is the 81 bytes from offset 1 to offset 81.
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 81), Bytes(saved.begin() + 1, saved.begin() + 82));
  EXPECT_EQ(Bytes(r.data.begin() + 81, r.data.end()), Bytes(19, 0xA5));  // nothing past the answer
}

// No setup variable is stored under the requested name, so the size of 81 can come from the hook
// alone, and 80 is the largest buffer that has to be refused.
TEST(SavedSetupGetHook, ABufferSmallerThan81BytesGetsTheSizeNeededAndNothingWritten) {
  BoardFixture f;
  f.Put(u"VORNPSWFlagTable", VORN_PSW_FLAG_TABLE_GUID, {1, 0});
  f.Put(u"SaveZORVEXSetup", SAVE_ZORVEX_SETUP_GUID, Pattern(163, 0x40));
  f.Build();
  Read r = Get(f.d, u"ZORVEXSetup", ZORVEX_SETUP_GUID, 80);
  EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.size, 81u);
  EXPECT_EQ(r.attributes, 0x07u);
  EXPECT_EQ(r.data, Bytes(80, 0xA5));
}

TEST(SavedSetupGetHook, AShortSavedSetupAnswersZerosBeyondItsEnd) {
  BoardFixture f;
  Bytes saved = Pattern(10, 0x40);
  // A flag table of one byte is enough, and 7 shows that a non-zero value other than 1 also turns
  // the hook on.
  f.Put(u"VORNPSWFlagTable", VORN_PSW_FLAG_TABLE_GUID, {7});
  f.Put(u"SaveZORVEXSetup", SAVE_ZORVEX_SETUP_GUID, saved);
  f.Build();
  Read r = Get(f.d, u"ZORVEXSetup", ZORVEX_SETUP_GUID, 81);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // Ten saved bytes leave nine after the first is skipped, and the remaining 72 of the 81 have to
  // be zero, not leftovers from the buffer.
  Bytes expected(saved.begin() + 1, saved.end());
  expected.resize(81, 0);
  EXPECT_EQ(r.data, expected);
}

TEST(SavedSetupGetHook, FallsThroughWhenItCannotAnswer) {
  struct Case {
    const char* what;
    // An empty optional means that the variable is not stored at all, which is a different case
    // from one with unsuitable content.
    std::optional<Bytes> flags;
    std::optional<Bytes> saved;
  };
  // The size limits are tested one byte above what is accepted: three bytes of flags against two,
  // and 164 saved bytes against 163.
  const Case cases[] = {
      {"flag byte 0 is 0", Bytes{0, 1}, Pattern(163, 1)},
      {"no flag table", std::nullopt, Pattern(163, 1)},
      {"flag table larger than 2 bytes", Bytes{1, 1, 1}, Pattern(163, 1)},
      {"no saved setup", Bytes{1, 0}, std::nullopt},
      {"saved setup larger than 163 bytes", Bytes{1, 0}, Pattern(164, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardFixture f;
    f.Put(u"ZORVEXSetup", ZORVEX_SETUP_GUID, {9, 8, 7});
    if (c.flags) f.Put(u"VORNPSWFlagTable", VORN_PSW_FLAG_TABLE_GUID, *c.flags);
    if (c.saved) f.Put(u"SaveZORVEXSetup", SAVE_ZORVEX_SETUP_GUID, *c.saved);
    f.Build();
    // The buffer fits the three stored bytes exactly. Had the hook answered, it would have asked
    // for 81 bytes and the read would have failed.
    Read r = Get(f.d, u"ZORVEXSetup", ZORVEX_SETUP_GUID, 3);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 3u);
    EXPECT_EQ(r.data, (Bytes{9, 8, 7}));
  }
}

// ---- "SIBoardItemControl" answered from "SIBoardFlagTable" -----------------------------

TEST(BoardItemControlGetHook, AnswersBytes2To32OfTheFlagTableLeavingSizeAndAttributes) {
  BoardFixture f;
  // Two leading bytes plus the 31 that are handed out. Byte 1 is the switch, so it is set
  // explicitly on the next line.
  Bytes table = Pattern(33, 0x10);
  table[1] = 1;
  f.Put(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, Pattern(31, 0x90));
  f.Put(u"SIBoardFlagTable", SI_BOARD_FLAG_TABLE_GUID, table);
  f.Build();
  Read r = Get(f.d, u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, 40, 0x1234);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // On success the size stays at the 40 passed in, although just 31 bytes were written, so a
  // caller cannot learn the length from it. The preset attributes stay as well.
  EXPECT_EQ(r.size, 40u);
  EXPECT_EQ(r.attributes, 0x1234u);
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 31), Bytes(table.begin() + 2, table.end()));
  EXPECT_EQ(Bytes(r.data.begin() + 31, r.data.end()), Bytes(9, 0xA5));
}

TEST(BoardItemControlGetHook, ABufferSmallerThan31BytesGetsTheSizeNeededAndNothingWritten) {
  BoardFixture f;
  // All bytes are 1, so the switch in byte 1 is on; the item control itself is not stored, which
  // leaves the hook as the source of the answer.
  f.Put(u"SIBoardFlagTable", SI_BOARD_FLAG_TABLE_GUID, Bytes(33, 1));
  f.Build();
  Read r = Get(f.d, u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, 30);
  EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
  // Unlike a successful read, a refused one does update the size, to the 31 bytes needed.
  EXPECT_EQ(r.size, 31u);
  EXPECT_EQ(r.data, Bytes(30, 0xA5));
}

TEST(BoardItemControlGetHook, FallsThroughWhileFlagByte1IsZeroOrTheTableIsMissing) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "byte 1 is 0" : "no flag table");
    BoardFixture f;
    f.Put(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, {4, 5, 6});
    // Byte 0 is 1 and byte 1 is 0, which shows that the second byte decides and the first does
    // not.
    if (present) f.Put(u"SIBoardFlagTable", SI_BOARD_FLAG_TABLE_GUID, Bytes{1, 0, 1, 1});
    f.Build();
    Read r = Get(f.d, u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, 3);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.data, (Bytes{4, 5, 6}));
  }
}

// ---- the "BootFlow" guard ---------------------------------------------------------

TEST(BootFlowSetHook, DropsTheValue6OnlyWhileTheItemControlStartsWith1And0) {
  struct Case {
    const char* what;
    std::optional<Bytes> control;
    Bytes value;
    // EFI_SUCCESS means the hook has dealt with the write and the value is dropped;
    // EFI_UNSUPPORTED means it declines and the write goes on as usual.
    EFI_STATUS expected;
  };
  // The value 6 is looked for in the first four bytes, little-endian: a fifth byte does not
  // matter, but three bytes are too few. The control must begin with 1 and 0 and be no longer than
  // 31 bytes.
  const Case cases[] = {
      {"6 dropped", Bytes{1, 0}, {6, 0, 0, 0}, EFI_SUCCESS},
      {"6 with trailing bytes dropped", Bytes{1, 0, 9}, {6, 0, 0, 0, 1}, EFI_SUCCESS},
      {"5 stored", Bytes{1, 0}, {5, 0, 0, 0}, EFI_UNSUPPORTED},
      {"6 in three bytes stored", Bytes{1, 0}, {6, 0, 0}, EFI_UNSUPPORTED},
      {"control 1 1", Bytes{1, 1}, {6, 0, 0, 0}, EFI_UNSUPPORTED},
      {"control 0 0", Bytes{0, 0}, {6, 0, 0, 0}, EFI_UNSUPPORTED},
      {"no control", std::nullopt, {6, 0, 0, 0}, EFI_UNSUPPORTED},
      {"control larger than 31 bytes", Bytes(32, 0), {6, 0, 0, 0}, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardFixture f;
    if (c.control) {
      Bytes control = *c.control;
      // Makes the 32-byte control begin with 1 and 0 like the accepted ones, so its length is the
      // one reason left for the hook to decline.
      if (control.size() == 32) control[0] = 1;
      f.Put(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, control);
    }
    f.Build();
    EXPECT_EQ(BootFlowSetHook(f.d, u"BootFlow", &BOOT_FLOW_GUID, 0x07, c.value.size(), c.value.data()), c.expected);
  }
  // The control here would let a 6 be dropped, so the three calls below are declined because of
  // the GUID, the case of the name, and the empty data of a deletion.
  BoardFixture other;
  other.Put(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, {1, 0});
  other.Build();
  const Bytes six = {6, 0, 0, 0};
  EXPECT_EQ(BootFlowSetHook(other.d, u"BootFlow", &kGuid0, 0x07, 4, six.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(BootFlowSetHook(other.d, u"bootflow", &BOOT_FLOW_GUID, 0x07, 4, six.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(BootFlowSetHook(other.d, u"BootFlow", &BOOT_FLOW_GUID, 0x07, 0, nullptr), EFI_UNSUPPORTED);
}

}  // namespace
