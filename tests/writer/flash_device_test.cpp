// The flash store device: byte operations, erase of unaligned ranges, area
// selection, verification and the power-safe whole-store rewrite.
#include <gtest/gtest.h>

#include "flash_fixture.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"

namespace {

using flashtest::AreaBytes;
using flashtest::FlashRig;
using flashtest::kPrefix;
using flashtest::Pattern;
using Op = host::Flash::Op;

constexpr UINT32 kErrorType = 0x80000002;

std::vector<uint8_t> Blank(size_t n) { return std::vector<uint8_t>(n, 0xFF); }

// ---- byte operations ----

TEST(FlashDevice, ZeroLengthOperationsTouchNothing) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(64, 1)));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  rig.Flash().ResetCounters();
  const StoreDevice* dev = rig.Dev();
  uint8_t b = 0;
  EXPECT_TRUE(dev->WriteBytes(rig.D(), dev, rig.ImageData() + 100, 0, &b));
  EXPECT_TRUE(dev->EraseRange(rig.D(), dev, rig.ImageData() + 100, 0));
  EXPECT_TRUE(FlashProgram(rig.D(), rig.Flash().Access(), rig.MainAddress(), 0, &b));
  EXPECT_TRUE(FlashEraseRange(rig.D(), rig.Flash().Access(), rig.MainAddress() + 5, 0));
  for (int op = 0; op < host::Flash::kOpCount; ++op) EXPECT_EQ(rig.Flash().Stats().Calls[op], 0u);
}

TEST(FlashDevice, WriteBytesProgramsTheFlashThenTheImage) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, {}));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  const StoreDevice* dev = rig.Dev();
  const uint8_t rec[4] = {0x4E, 0x56, 0x41, 0x52};
  ASSERT_TRUE(dev->BeginWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize()));
  ASSERT_TRUE(dev->WriteBytes(rig.D(), dev, rig.ImageData() + 200, 4, rec));
  ASSERT_TRUE(dev->EndWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize()));
  EXPECT_EQ(rig.Flash().Peek(rig.MainAddress() + 203), 0x52);
  EXPECT_EQ(rig.Image()[203], 0x52);
  EXPECT_FALSE(rig.Flash().WritesEnabled());
}

TEST(FlashDevice, FailedWriteLeavesTheImageShowingTheFlash) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, {}));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  const StoreDevice* dev = rig.Dev();
  // Half of the bytes reach the flash before the part gives up.
  rig.Flash().FailAfterProgrammedBytes(2);
  const uint8_t rec[4] = {0x01, 0x02, 0x03, 0x04};
  ASSERT_TRUE(dev->BeginWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize()));
  EXPECT_FALSE(dev->WriteBytes(rig.D(), dev, rig.ImageData() + 300, 4, rec));
  (void)dev->EndWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize());
  EXPECT_EQ(std::vector<uint8_t>(rig.Image().begin() + 300, rig.Image().begin() + 304),
            (std::vector<uint8_t>{0x01, 0x02, 0xFF, 0xFF}));
  EXPECT_EQ(rig.AreaOnFlash(rig.MainAddress()), rig.Image());
  EXPECT_EQ(rig.Status().Count(kErrorType, STATUS_FLASH_UPDATE_FAILED), 1u);
}

TEST(FlashDevice, EnableWritesFailureIsReported) {
  FlashRig rig;
  rig.Flash().FailCall(Op::EnableWrites, 1);
  const StoreDevice* dev = rig.Dev();
  EXPECT_FALSE(dev->BeginWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize()));
  EXPECT_EQ(rig.Status().Count(kErrorType, STATUS_FLASH_UPDATE_FAILED), 1u);
  // Not after the end of boot services.
  rig.D().BootServicesEnded = true;
  rig.Flash().FailCall(Op::EnableWrites, 1);
  EXPECT_FALSE(dev->BeginWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize()));
  EXPECT_EQ(rig.Status().Count(kErrorType, STATUS_FLASH_UPDATE_FAILED), 1u);
}

// ---- erasing ----

TEST(FlashDevice, UnalignedEraseSavesAndRestoresTheRestOfBothBlocks) {
  FlashRig rig;
  auto bytes = Pattern(2 * rig.AreaSize(), 3);
  rig.Place(rig.MainAddress(), bytes);
  FlashAccess* fa = rig.Flash().Access();
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  rig.Flash().ResetCounters();
  ASSERT_TRUE(FlashEraseRange(rig.D(), fa, rig.MainAddress() + 4000, 100));
  const auto& s = rig.Flash().Stats();
  EXPECT_EQ(s.BlocksErased, 2u);
  // The saved bytes are read once to save them and once more to verify them
  // after they were programmed back.
  EXPECT_EQ(s.BytesRead, 2 * (4000u + 4092u));
  EXPECT_EQ(s.BytesProgrammed, 4000u + 4092u);
  auto after = rig.Flash().Snapshot();
  for (size_t i = 0; i < after.size(); ++i) {
    uint8_t want = (i >= 4000 && i < 4100) ? 0xFF : bytes[i];
    ASSERT_EQ(after[i], want) << "byte " << i;
  }
  EXPECT_EQ(rig.D().Writer.ScratchInUse, 0);  // the buffer went back

  // With every scratch buffer taken there is nowhere to save the block: refused.
  UINT8* a = ScratchTake(rig.D(), 1);
  UINT8* b = ScratchTake(rig.D(), 1);
  UINT8* c = ScratchTake(rig.D(), 1);
  ASSERT_TRUE(a && b && c);
  rig.Flash().ResetCounters();
  EXPECT_FALSE(FlashEraseRange(rig.D(), fa, rig.MainAddress() + 4000, 100));
  EXPECT_EQ(rig.Flash().Stats().CallsOf(Op::Erase), 0u);
  // An aligned erase of whole blocks needs no buffer.
  EXPECT_TRUE(FlashEraseRange(rig.D(), fa, rig.MainAddress() + 8192, 4096));
  ScratchGive(rig.D(), a), ScratchGive(rig.D(), b), ScratchGive(rig.D(), c);
}

TEST(FlashDevice, EraseFailuresAreReportedEvenAfterBootServices) {
  FlashRig rig;
  rig.D().BootServicesEnded = true;
  FlashAccess* fa = rig.Flash().Access();
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  rig.Flash().FailCall(Op::Erase, 1);
  EXPECT_FALSE(FlashEraseRange(rig.D(), fa, rig.MainAddress(), 4096));
  rig.Flash().FailCall(Op::Write, 1);  // the re-programming of the saved head
  EXPECT_FALSE(FlashEraseRange(rig.D(), fa, rig.MainAddress() + 10, 10));
  EXPECT_EQ(rig.Status().Count(kErrorType, STATUS_FLASH_UPDATE_FAILED), 2u);
  // A failed read of the saved bytes gives false without a report.
  rig.Flash().FailCall(Op::Read, 1);
  EXPECT_FALSE(FlashEraseRange(rig.D(), fa, rig.MainAddress() + 10, 10));
  EXPECT_EQ(rig.Status().Count(kErrorType, STATUS_FLASH_UPDATE_FAILED), 2u);
  EXPECT_EQ(rig.D().Writer.ScratchInUse, 0);
}

TEST(FlashDevice, EraseRangeSkipsBlankRangesAndMirrorsTheImage) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(300, 9)));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  const StoreDevice* dev = rig.Dev();
  rig.Flash().ResetCounters();
  ASSERT_TRUE(dev->BeginWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize()));
  EXPECT_TRUE(dev->EraseRange(rig.D(), dev, rig.ImageData() + 1000, 500));  // blank already
  EXPECT_EQ(rig.Flash().Stats().CallsOf(Op::Erase), 0u);
  EXPECT_TRUE(dev->EraseRange(rig.D(), dev, rig.ImageData() + kPrefix, 300));
  EXPECT_EQ(rig.Flash().Stats().CallsOf(Op::Erase), 1u);
  EXPECT_EQ(std::vector<uint8_t>(rig.Image().begin() + kPrefix, rig.Image().begin() + kPrefix + 300),
            Blank(300));
  EXPECT_EQ(rig.Flash().Peek(rig.MainAddress() + kPrefix), 0xFF);
  EXPECT_EQ(rig.Image()[95], 0xF0);  // the header in front of the range came back
  EXPECT_EQ(rig.Flash().Peek(rig.MainAddress() + 95), 0xF0);

  // A failed erase re-reads the range: the image shows what the flash holds.
  rig.Place(rig.MainAddress() + kPrefix, Pattern(300, 9));
  rig.Image()[kPrefix] = 0x00;  // the image differs, so the erase is attempted
  rig.Flash().FailCall(Op::Erase, 1);
  EXPECT_FALSE(dev->EraseRange(rig.D(), dev, rig.ImageData() + kPrefix, 300));
  EXPECT_EQ(std::vector<uint8_t>(rig.Image().begin() + kPrefix, rig.Image().begin() + kPrefix + 300),
            Pattern(300, 9));
  (void)dev->EndWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize());
}

// ---- choosing and loading an area ----

struct LoadCase {
  const char* name;
  uint8_t mainStored, backupStored;  // 0 = erased area
  bool noRepair;
  EFI_STATUS want;
  int loaded;                        // 0 main, 1 backup, -1 formatted empty
  uint8_t mainAfter, backupAfter;    // stored state bytes on flash afterwards
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadAreaTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadAreaTable, ChoosesAndMarks) {
  const LoadCase& c = GetParam();
  FlashRig rig;
  auto mainRecords = Pattern(200, 0x10), backupRecords = Pattern(200, 0x20);
  if (c.mainStored) rig.Place(rig.MainAddress(), AreaBytes(c.mainStored, mainRecords));
  if (c.backupStored) rig.Place(rig.BackupAddress(), AreaBytes(c.backupStored, backupRecords));
  UINT32 headerSize = 0;
  EXPECT_EQ(rig.Load(c.noRepair, &headerSize), c.want);

  auto area = rig.RecordArea();
  std::vector<uint8_t> head(area.begin(), area.begin() + 200);
  if (c.loaded == 0) {
    EXPECT_EQ(head, mainRecords);
  } else if (c.loaded == 1) {
    EXPECT_EQ(head, backupRecords);
  } else if (c.loaded == -1) {
    EXPECT_EQ(area, Blank(area.size()));
  }
  if (c.loaded >= 0 || c.want == EFI_WARN_WRITE_FAILURE) {
    EXPECT_EQ(headerSize, kPrefix);
    uint64_t expectMain = c.loaded == 1 ? rig.BackupAddress() : rig.MainAddress();
    if (c.loaded == -1) expectMain = rig.Device().MainArea;
    EXPECT_EQ(rig.Device().MainArea, expectMain);
    EXPECT_EQ(rig.Device().FlashOffset, INT64(rig.Device().MainArea - UINT64(UINTN(rig.ImageData()))));
  }
  EXPECT_EQ(rig.StoredStateOnFlash(rig.MainAddress()), c.mainAfter) << c.name;
  EXPECT_EQ(rig.StoredStateOnFlash(rig.BackupAddress()), c.backupAfter) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    FlashDevice, LoadAreaTable,
    ::testing::Values(
        LoadCase{"in_use_alone", 0xF0, 0, false, EFI_SUCCESS, 0, 0xF0, 0xFF},
        LoadCase{"both_in_use_main_wins", 0xF0, 0xF0, false, EFI_SUCCESS, 0, 0xF0, 0xF0},
        LoadCase{"retired_main_backup_in_use", 0xE0, 0xF0, false, EFI_SUCCESS, 1, 0xE0, 0xF0},
        LoadCase{"in_use_main_retired_backup", 0xF0, 0xE0, false, EFI_SUCCESS, 0, 0xF0, 0xE0},
        // A producer's area beside the one in service: taken into use, the partner retired.
        LoadCase{"as_built_backup", 0xF0, 0xF8, false, EFI_WARN_STALE_DATA, 1, 0xE0, 0xF0},
        LoadCase{"as_built_main", 0xF8, 0xF0, false, EFI_WARN_STALE_DATA, 0, 0xF0, 0xE0},
        LoadCase{"as_built_alone", 0xF8, 0, false, EFI_WARN_STALE_DATA, 0, 0xF0, 0xFF},
        LoadCase{"as_built_no_repair", 0xF0, 0xF8, true, EFI_SUCCESS, 1, 0xF0, 0xF8},
        LoadCase{"being_written_backup_ignored", 0xF0, 0xFC, false, EFI_SUCCESS, 0, 0xF0, 0xFC},
        // Neither valid: formatted, one empty area in use and the other retired.
        LoadCase{"both_erased_formats", 0, 0, false, EFI_WARN_WRITE_FAILURE, -1, 0xE0, 0xF0},
        LoadCase{"both_erased_no_repair", 0, 0, true, EFI_VOLUME_CORRUPTED, -2, 0xFF, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashDevice, LoadAreaWithNoRepairWritesNothing) {
  FlashRig rig;
  rig.Flash().ResetCounters();
  EXPECT_EQ(rig.Load(/*noRepair=*/true), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(rig.Flash().Stats().BytesProgrammed, 0u);
  EXPECT_EQ(rig.Flash().Stats().BlocksErased, 0u);
}

TEST(FlashDevice, LoadAreaRefusesSmallImagesAndAWrongLength) {
  {
    FlashRig rig;
    rig.Place(rig.MainAddress(), AreaBytes(0xF0, {}));
    EXPECT_EQ(rig.Dev()->LoadArea(rig.D(), rig.Dev(), rig.ImageData(), 255, false, nullptr),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(rig.Dev()->LoadArea(rig.D(), rig.Dev(), rig.ImageData(), 511, false, nullptr),
              EFI_OUT_OF_RESOURCES);
  }
  {
    FlashRig rig(flashtest::kAreaSize, /*twoAreas=*/false);
    rig.Place(rig.MainAddress(), AreaBytes(0xF0, {}, 511));
    EXPECT_EQ(rig.Dev()->LoadArea(rig.D(), rig.Dev(), rig.ImageData(), 511, false, nullptr), EFI_SUCCESS);
  }
  {
    FlashRig rig;
    auto a = AreaBytes(0xF0, {});
    WriteU64(&a[32], rig.AreaSize() / 2);  // FvLength differs from the size
    rig.Place(rig.MainAddress(), a);
    EXPECT_EQ(rig.Load(), EFI_INVALID_PARAMETER);
  }
}

TEST(FlashDevice, LoadAreaReadsAStateBytePushedPastTheFirst256Bytes) {
  FlashRig rig;
  // Extended header at 212 of 160 bytes: header length 376, state byte at 399.
  auto a = AreaBytes(0xFF, {});
  WriteU16(&a[52], 212);
  WriteU32(&a[212 + 16], 160);
  a[399] = 0xF0;
  rig.Place(rig.BackupAddress(), a);
  rig.Place(rig.MainAddress(), AreaBytes(0xE0, Pattern(50, 1)));  // retired
  UINT32 headerSize = 0;
  EXPECT_EQ(rig.Load(false, &headerSize), EFI_SUCCESS);
  EXPECT_EQ(rig.Device().MainArea, rig.BackupAddress());
  EXPECT_EQ(headerSize, 400u);
}

TEST(FlashDevice, TakeoverCutBetweenRetireAndMarkStillChoosesTheNewArea) {
  FlashRig rig;
  auto oldRecords = Pattern(100, 0x30), newRecords = Pattern(100, 0x40);
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, oldRecords));
  rig.Place(rig.BackupAddress(), AreaBytes(0xF8, newRecords));
  rig.Flash().CutPowerAtCall(Op::Write, 2);  // the retire goes through, the mark does not
  EXPECT_EQ(rig.Load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig.StoredStateOnFlash(rig.MainAddress()), 0xE0);
  EXPECT_EQ(rig.StoredStateOnFlash(rig.BackupAddress()), 0xF8);

  rig.Reboot();
  EXPECT_EQ(rig.Load(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(std::vector<uint8_t>(rig.Image().begin() + kPrefix, rig.Image().begin() + kPrefix + 100),
            newRecords);
  EXPECT_EQ(rig.StoredStateOnFlash(rig.BackupAddress()), 0xF0);
  rig.Boot();
  EXPECT_EQ(rig.Load(), EFI_SUCCESS);  // and it stays chosen
  EXPECT_EQ(rig.Device().MainArea, rig.BackupAddress());
}

TEST(FlashDevice, ConvertPointersFollowsAMovedImage) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(40, 4)));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  std::vector<uint8_t> moved = rig.Image();
  const StoreDevice* dev = rig.Dev();
  ASSERT_EQ(dev->ConvertPointers(rig.D(), dev, moved.data()), EFI_SUCCESS);
  EXPECT_EQ(rig.Device().MainArea, rig.MainAddress());
  const uint8_t b = 0x00;
  ASSERT_TRUE(dev->BeginWrite(rig.D(), dev, moved.data(), moved.size()));
  ASSERT_TRUE(dev->WriteBytes(rig.D(), dev, moved.data() + 1000, 1, &b));
  (void)dev->EndWrite(rig.D(), dev, moved.data(), moved.size());
  EXPECT_EQ(rig.Flash().Peek(rig.MainAddress() + 1000), 0x00);
  EXPECT_EQ(moved[1000], 0x00);
}

// ---- verification ----

TEST(FlashDevice, VerifyAreaTellsAProducersAreaFromDamage) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(10, 1)));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  const StoreDevice* dev = rig.Dev();
  EXPECT_EQ(dev->VerifyArea(rig.D(), dev, rig.ImageData()), EFI_SUCCESS);

  // A producer placed an area beside it.
  rig.Place(rig.BackupAddress(), AreaBytes(0xF8, {}));
  EXPECT_EQ(dev->VerifyArea(rig.D(), dev, rig.ImageData()), EFI_MEDIA_CHANGED);
  // ... or over it.
  rig.Place(rig.BackupAddress(), Blank(rig.AreaSize()));
  rig.Place(rig.MainAddress(), AreaBytes(0xF8, {}));
  EXPECT_EQ(dev->VerifyArea(rig.D(), dev, rig.ImageData()), EFI_MEDIA_CHANGED);
  // The main area erased underneath, the backup not a producer's: corrupted.
  rig.Place(rig.MainAddress(), Blank(rig.AreaSize()));
  EXPECT_EQ(dev->VerifyArea(rig.D(), dev, rig.ImageData()), EFI_VOLUME_CORRUPTED);
  // The image itself without a header, or in a state without data: refused.
  rig.Image()[95] = 0xFC;
  EXPECT_EQ(dev->VerifyArea(rig.D(), dev, rig.ImageData()), EFI_INVALID_PARAMETER);
  rig.Image()[40] = 0;
  EXPECT_EQ(dev->VerifyArea(rig.D(), dev, rig.ImageData()), EFI_INVALID_PARAMETER);
}

// ---- whole-store rewrite ----

// Rewrites the record area with `records` in chunks, as the copy of a compaction does.
EFI_STATUS Rewrite(FlashRig& rig, const std::vector<uint8_t>& records, size_t chunk = 64) {
  const StoreDevice* dev = rig.Dev();
  Driver& d = rig.D();
  EFI_STATUS s = dev->BeginRewrite(d, dev, rig.ImageData(), rig.AreaSize());
  if (EFI_ERROR(s)) return s;
  bool failed = false;
  for (size_t off = 0; off < records.size() && !failed; off += chunk) {
    size_t n = std::min(chunk, records.size() - off);
    if (!dev->BeginWrite(d, dev, rig.ImageData(), rig.AreaSize())) failed = true;
    else if (!dev->WriteBytes(d, dev, rig.ImageData() + kPrefix + off, n, &records[off])) failed = true;
    (void)dev->EndWrite(d, dev, rig.ImageData(), rig.AreaSize());
  }
  EFI_STATUS e = dev->EndRewrite(d, dev, failed, rig.ImageData());
  if (failed) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(e)) {
    (void)dev->EndRewrite(d, dev, true, rig.ImageData());
    return e;
  }
  return EFI_SUCCESS;
}

TEST(FlashDevice, RewriteAlternatesAreasAndRetiresTheOldOne) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(300, 1)));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  auto next = Pattern(500, 2);
  ASSERT_EQ(Rewrite(rig, next), EFI_SUCCESS);
  EXPECT_EQ(rig.Device().MainArea, rig.BackupAddress());
  EXPECT_EQ(rig.StoredStateOnFlash(rig.MainAddress()), 0xE0);
  EXPECT_EQ(rig.StoredStateOnFlash(rig.BackupAddress()), 0xF0);
  EXPECT_EQ(rig.Image()[95], 0xF0);
  EXPECT_EQ(rig.AreaOnFlash(rig.BackupAddress()), rig.Image());
  EXPECT_EQ(rig.Status().Count(0x00000001, STATUS_REWRITE_STARTED), 1u);

  ASSERT_EQ(Rewrite(rig, Pattern(100, 3)), EFI_SUCCESS);  // and back again
  EXPECT_EQ(rig.Device().MainArea, rig.MainAddress());
  EXPECT_EQ(rig.StoredStateOnFlash(rig.BackupAddress()), 0xE0);
  EXPECT_EQ(rig.AreaOnFlash(rig.MainAddress()), rig.Image());
  EXPECT_EQ(rig.Flash().Stats().RefusedBitSets, 0u);
}

TEST(FlashDevice, FailedRewriteMovesBackToTheOldArea) {
  FlashRig rig;
  auto old = Pattern(300, 1);
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, old));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  rig.Flash().FailCall(Op::Write, 3);  // header, first chunk, then a failure
  EXPECT_EQ(Rewrite(rig, Pattern(500, 2)), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig.Device().MainArea, rig.MainAddress());
  EXPECT_EQ(rig.StoredStateOnFlash(rig.MainAddress()), 0xF0);
  EXPECT_EQ(rig.StoredStateOnFlash(rig.BackupAddress()), 0xFC);
  // The image is out of step; VerifyArea says so and a reload gives the old content.
  EXPECT_EQ(rig.Dev()->VerifyArea(rig.D(), rig.Dev(), rig.ImageData()), EFI_INVALID_PARAMETER);
  rig.Boot();
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(rig.Image().begin() + kPrefix, rig.Image().begin() + kPrefix + 300), old);
}

TEST(FlashDevice, RewritingAnAreaThatSharesABlockKeepsItsPartner) {
  // 0x3800-byte areas: the backup starts in the middle of the main area's last block.
  FlashRig rig(0x3800);
  auto old = Pattern(0x3800 - kPrefix - 16, 1);
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, old, 0x3800));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  auto mainBefore = rig.AreaOnFlash(rig.MainAddress());
  ASSERT_EQ(Rewrite(rig, Pattern(700, 2)), EFI_SUCCESS);
  auto mainAfter = rig.AreaOnFlash(rig.MainAddress());
  mainBefore[95] = 0xE0;  // only its state byte changed: retired
  EXPECT_EQ(mainAfter, mainBefore);
  EXPECT_EQ(rig.AreaOnFlash(rig.BackupAddress()), rig.Image());
  ASSERT_EQ(Rewrite(rig, Pattern(300, 3)), EFI_SUCCESS);  // and back into the main area
  EXPECT_EQ(rig.AreaOnFlash(rig.MainAddress()), rig.Image());
  EXPECT_EQ(rig.StoredStateOnFlash(rig.BackupAddress()), 0xE0);
  EXPECT_EQ(rig.D().Writer.ScratchInUse, 0);
}

// ---- erasing the partner ahead of need ----

// One write of `bytes` into the record area at `offset`, as a request makes it.
bool WriteAt(FlashRig& rig, size_t offset, const std::vector<uint8_t>& bytes) {
  const StoreDevice* dev = rig.Dev();
  bool ok = dev->BeginWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize()) &&
            dev->WriteBytes(rig.D(), dev, rig.ImageData() + kPrefix + offset, bytes.size(), bytes.data());
  (void)dev->EndWrite(rig.D(), dev, rig.ImageData(), rig.AreaSize());
  return ok;
}

// Half of the area below the GuidTable's share (an eighth of so small an
// area), as an offset into the record area: where the erase ahead starts.
constexpr size_t kHalfFilled = (flashtest::kAreaSize - flashtest::kAreaSize / 8) / 2 - kPrefix;

// The retired area stays whole while the area in use is less than half
// filled; then each write erases at most one block of it (its signature first,
// so that it is no area from the first step on), blank blocks are skipped, the
// first block is kept (its header marks the pair), and the next rewrite erases
// only that block inside its request.  An area in use or an outside producer's
// is never erased.
TEST(FlashDevice, RetiredAreaIsErasedAheadOfNeed) {
  FlashRig rig;
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(300, 1)));
  const auto retiredBytes = AreaBytes(0xE0, Pattern(0x3000 - kPrefix - 16, 9));  // three blocks, the fourth blank
  rig.Place(rig.BackupAddress(), retiredBytes);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  for (size_t at = 300; at + 100 <= kHalfFilled; at += 100) ASSERT_TRUE(WriteAt(rig, at, Pattern(100, 2)));
  EXPECT_EQ(rig.AreaOnFlash(rig.BackupAddress()), retiredBytes) << "kept while the area in use is not half filled";
  EXPECT_EQ(rig.Flash().Stats().BlocksErased, 0u);

  ASSERT_TRUE(WriteAt(rig, kHalfFilled - 20, Pattern(40, 3)));
  auto backup = rig.AreaOnFlash(rig.BackupAddress());
  EXPECT_EQ(ReadU32(backup.data() + 40), 0u) << "the first step clears the signature";
  EXPECT_EQ(std::vector<uint8_t>(backup.begin() + 44, backup.end()),
            std::vector<uint8_t>(retiredBytes.begin() + 44, retiredBytes.end()));

  for (int i = 0; i < 6; ++i) {
    const uint64_t before = rig.Flash().Stats().BlocksErased;
    ASSERT_TRUE(WriteAt(rig, kHalfFilled + 20 + 20 * i, Pattern(20, uint8_t(4 + i))));
    EXPECT_LE(rig.Flash().Stats().BlocksErased - before, 1u) << "at most a block per write";
  }
  backup = rig.AreaOnFlash(rig.BackupAddress());
  EXPECT_EQ(ReadU32(backup.data() + 40), 0u);
  EXPECT_EQ(std::vector<uint8_t>(backup.begin() + 44, backup.begin() + 0x1000),
            std::vector<uint8_t>(retiredBytes.begin() + 44, retiredBytes.begin() + 0x1000))
      << "the first block keeps the header, its signature cleared";
  EXPECT_EQ(std::vector<uint8_t>(backup.begin() + 0x1000, backup.end()), Blank(rig.AreaSize() - 0x1000));
  EXPECT_EQ(rig.Flash().Stats().BlocksErased, 2u) << "neither the first nor the blank block is erased";

  const uint64_t before = rig.Flash().Stats().BlocksErased;
  ASSERT_EQ(Rewrite(rig, Pattern(7200, 5)), EFI_SUCCESS);
  EXPECT_EQ(rig.Flash().Stats().BlocksErased, before + 1) << "the rewrite erases only the first block";
  EXPECT_EQ(rig.Device().MainArea, rig.BackupAddress());
  EXPECT_EQ(rig.AreaOnFlash(rig.BackupAddress()), rig.Image());
  EXPECT_EQ(rig.StoredStateOnFlash(rig.MainAddress()), 0xE0);

  // The rewrite filled the new area past half: the old one is next, but an
  // outside producer's area placed there stops the work.
  const auto produced = AreaBytes(0xF8, Pattern(200, 6));
  rig.Place(rig.MainAddress(), produced);
  ASSERT_TRUE(WriteAt(rig, 7200, Pattern(20, 7)));
  ASSERT_TRUE(WriteAt(rig, 7220, Pattern(20, 8)));
  EXPECT_EQ(rig.AreaOnFlash(rig.MainAddress()), produced);
  EXPECT_GE(rig.Device().EraseAhead, rig.Device().EraseAheadEnd) << "nothing more pending";
}

// Two valid areas in use (main wins) or a start-up without repairs: nothing
// is erased ahead; neither is the block an area shares with its partner.
TEST(FlashDevice, EraseAheadLeavesAnAreaInUseAndASharedBlockAlone) {
  {
    FlashRig rig;
    const auto other = AreaBytes(0xF0, Pattern(200, 2));
    rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(300, 1)));
    rig.Place(rig.BackupAddress(), other);
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    ASSERT_TRUE(WriteAt(rig, kHalfFilled, Pattern(40, 3)));
    EXPECT_EQ(rig.AreaOnFlash(rig.BackupAddress()), other);
  }
  {
    // 0x3800-byte areas: the backup starts in the middle of the main area's last block.
    FlashRig rig(0x3800);
    rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(300, 1), 0x3800));
    rig.Place(rig.BackupAddress(), AreaBytes(0xE0, Pattern(0x3800 - kPrefix - 16, 2), 0x3800));
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    const size_t half = (0x3800 - 0x3800 / 8) / 2 - kPrefix;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(WriteAt(rig, half + 20 * i, Pattern(20, uint8_t(3 + i))));
    auto backup = rig.AreaOnFlash(rig.BackupAddress());
    EXPECT_EQ(std::vector<uint8_t>(backup.begin() + 0x800, backup.end()), Blank(0x3000)) << "its whole blocks";
    EXPECT_NE(std::vector<uint8_t>(backup.begin(), backup.begin() + 0x800), Blank(0x800))
        << "the shared block is the rewrite's";
    EXPECT_EQ(rig.D().Writer.ScratchInUse, 0);
  }
}

// ---- a store whose area in use lost its header ----

// Records as the walk finds them: a record signature first.
std::vector<uint8_t> Records(size_t n, uint8_t seed) {
  auto r = Pattern(n, seed);
  const uint8_t nvar[4] = {'N', 'V', 'A', 'R'};
  std::copy(nvar, nvar + 4, r.begin());
  return r;
}

// Damage to the area at `area` of `bytes`: 0 its HeaderLength, 1 its state
// byte, 2 a bit of its signature, 3 its signature cleared (as every erase
// starts), 4 an unfinished rewrite (state 0xFC).
std::vector<uint8_t> Damaged(std::vector<uint8_t> bytes, int how) {
  switch (how) {
    case 0: bytes[48] = 0x00; break;
    case 1: bytes[95] = 0x00; break;
    case 2: bytes[40] &= 0xFE; break;
    case 3: std::fill(bytes.begin() + 40, bytes.begin() + 44, 0x00); break;
    case 4: bytes[95] = 0xFC; break;
  }
  return bytes;
}

struct RebuildCase {
  const char* name;
  int mainDamage, backupDamage;  // -1: erased area
  bool twoAreas;
  EFI_STATUS want;
  int from;  // the area whose records are served: 0 main, 1 backup, -1 none
};
void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }
class RebuildTable : public ::testing::TestWithParam<RebuildCase> {};

// No valid area, records behind a damaged header: the start-up rebuilds the
// store into the partner and never formats an area that holds records.
TEST_P(RebuildTable, RebuildsIntoThePartnerOrFormatsNothing) {
  const RebuildCase& c = GetParam();
  FlashRig rig(flashtest::kAreaSize, c.twoAreas);
  const auto mainRecords = Records(900, 0x10), backupRecords = Records(700, 0x20);
  if (c.mainDamage >= 0) rig.Place(rig.MainAddress(), Damaged(AreaBytes(0xF0, mainRecords), c.mainDamage));
  if (c.backupDamage >= 0) rig.Place(rig.BackupAddress(), Damaged(AreaBytes(0xE0, backupRecords), c.backupDamage));
  const auto before = rig.Flash().Snapshot();
  UINT32 headerSize = 0;
  ASSERT_EQ(rig.Load(false, &headerSize), c.want);
  if (c.from < 0) {
    EXPECT_EQ(rig.Flash().Snapshot(), before) << "nothing written";
    return;
  }
  const uint64_t source = c.from == 0 ? rig.MainAddress() : rig.BackupAddress();
  const uint64_t target = c.from == 0 ? rig.BackupAddress() : rig.MainAddress();
  const auto& records = c.from == 0 ? mainRecords : backupRecords;
  EXPECT_EQ(rig.Device().MainArea, target);
  EXPECT_EQ(headerSize, kPrefix);
  EXPECT_EQ(rig.StoredStateOnFlash(target), 0xF0);
  EXPECT_EQ(rig.AreaOnFlash(target), rig.Image());
  auto want = Blank(rig.AreaSize() - kPrefix);
  std::copy(records.begin(), records.end(), want.begin());
  EXPECT_EQ(rig.RecordArea(), want);
  std::vector<uint8_t> given(before.begin() + long(source - rig.MainAddress()),
                            before.begin() + long(source - rig.MainAddress() + rig.AreaSize()));
  std::fill(given.begin() + 40, given.begin() + 44, 0x00);
  EXPECT_EQ(rig.AreaOnFlash(source), given) << "the damaged area is given up: its signature cleared, nothing else";
  rig.Boot();
  EXPECT_EQ(rig.Load(), EFI_SUCCESS) << "the rebuilt area is the one in use";
  EXPECT_EQ(rig.Device().MainArea, target);
}

INSTANTIATE_TEST_SUITE_P(
    FlashDevice, RebuildTable,
    ::testing::Values(
        RebuildCase{"header_length_partner_erased", 0, -1, true, EFI_SUCCESS, 0},
        RebuildCase{"state_byte_partner_erased", 1, -1, true, EFI_SUCCESS, 0},
        RebuildCase{"signature_bit_partner_erased", 2, -1, true, EFI_SUCCESS, 0},
        RebuildCase{"backup_damaged_main_erased", -1, 0, true, EFI_SUCCESS, 1},
        // The partner given up part way through its erase: its records are older.
        RebuildCase{"partner_signature_cleared", 0, 3, true, EFI_SUCCESS, 0},
        RebuildCase{"partner_never_taken_into_use", 1, 4, true, EFI_SUCCESS, 0},
        RebuildCase{"damaged_signature_beats_cleared", 2, 3, true, EFI_SUCCESS, 0},
        // Which is newer cannot be told, or there is nowhere to rebuild.
        RebuildCase{"both_damaged", 0, 1, true, EFI_VOLUME_CORRUPTED, -1},
        RebuildCase{"single_area", 0, -1, false, EFI_VOLUME_CORRUPTED, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A cut at any flash operation of the rebuild, whole or torn, leaves a
// region the next start-up rebuilds again: every record is served.
TEST(FlashDevice, ACutAnywhereInTheRebuildLosesNothing) {
  const auto records = Records(5000, 0x31);
  const auto stale = Records(0x3000 - kPrefix - 16, 0x42);  // the partner, older and given up
  auto setUp = [&](FlashRig& rig) {
    rig.Place(rig.MainAddress(), Damaged(AreaBytes(0xF0, records), 0));
    rig.Place(rig.BackupAddress(), Damaged(AreaBytes(0xE0, stale), 3));
  };
  auto want = Blank(flashtest::kAreaSize - kPrefix);
  std::copy(records.begin(), records.end(), want.begin());
  uint64_t writes = 0, erases = 0, blocks = 0;
  {
    FlashRig rig;
    setUp(rig);
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    ASSERT_EQ(rig.RecordArea(), want);
    writes = rig.Flash().Stats().CallsOf(Op::Write);
    erases = rig.Flash().Stats().CallsOf(Op::Erase);
    blocks = rig.Flash().Stats().BlocksErased;
  }
  ASSERT_GE(writes, 3u);
  ASSERT_EQ(blocks, 3u) << "the partner's blank block is not erased";
  struct Cut {
    Op op;
    uint64_t nth;
    bool torn;
  };
  std::vector<Cut> cuts;
  for (uint64_t i = 1; i <= writes; ++i) cuts.push_back({Op::Write, i, false}), cuts.push_back({Op::Write, i, true});
  for (uint64_t i = 1; i <= erases; ++i) cuts.push_back({Op::Erase, i, false});
  for (uint64_t i = 0; i < blocks; ++i) cuts.push_back({Op::Erase, i, true});  // inside block i
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(::testing::Message() << (cut.op == Op::Write ? "write " : "erase ") << cut.nth
                                      << (cut.torn ? " torn" : ""));
    FlashRig rig;
    setUp(rig);
    if (!cut.torn) rig.Flash().CutPowerAtCall(cut.op, cut.nth);
    else if (cut.op == Op::Write) rig.Flash().CutPowerInsideWrite(cut.nth, cut.nth * 7919);
    else rig.Flash().CutPowerInsideErase(cut.nth, cut.nth * 7919);
    (void)rig.Load();
    ASSERT_TRUE(rig.Flash().PoweredOff());
    rig.Reboot();
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    EXPECT_EQ(rig.RecordArea(), want);
    rig.Boot();
    ASSERT_EQ(rig.Load(), EFI_SUCCESS) << "and stays so";
    EXPECT_EQ(rig.RecordArea(), want);
  }
}

TEST(FlashDevice, SingleAreaRewriteErasesInPlace) {
  FlashRig rig(flashtest::kAreaSize, /*twoAreas=*/false);
  rig.Place(rig.MainAddress(), AreaBytes(0xF0, Pattern(300, 1)));
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  ASSERT_EQ(Rewrite(rig, Pattern(40, 5)), EFI_SUCCESS);
  EXPECT_EQ(rig.Device().MainArea, rig.MainAddress());
  EXPECT_EQ(rig.StoredStateOnFlash(rig.MainAddress()), 0xF0);
  EXPECT_EQ(rig.AreaOnFlash(rig.MainAddress()), rig.Image());

  // An image without a header is given one, in use.
  std::fill(rig.Image().begin(), rig.Image().end(), 0xFF);
  ASSERT_EQ(Rewrite(rig, Pattern(40, 6)), EFI_SUCCESS);
  EXPECT_EQ(AreaState(rig.ImageData()), AREA_IN_USE);
  EXPECT_EQ(rig.AreaOnFlash(rig.MainAddress()), rig.Image());
}

// The crash-safety table: a power cut at every flash Write and Erase call of a
// whole-store rewrite, and inside every Write, leaves exactly the old or exactly
// the new content, and the old one until the new area has been marked.
struct CrashCase {
  const char* name;
  bool oldAtBackup;      // the old content lies in the backup area
  bool staleRetired;     // the other area holds retired stale content, else erased
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class RewriteCrashTable : public ::testing::TestWithParam<CrashCase> {};

TEST_P(RewriteCrashTable, OldOrNewNeverAMix) {
  const CrashCase& c = GetParam();
  auto oldRecords = Pattern(700, 0x51);
  auto newRecords = Pattern(900, 0x62);
  auto staleRecords = Pattern(0x3000 - kPrefix - 16, 0x73);  // three blocks; the fourth blank
  auto oldImage = AreaBytes(0xF0, oldRecords);
  auto newArea = std::vector<uint8_t>(oldImage.begin() + kPrefix, oldImage.end());
  std::fill(newArea.begin(), newArea.end(), 0xFF);
  std::copy(newRecords.begin(), newRecords.end(), newArea.begin());
  auto oldArea = std::vector<uint8_t>(oldImage.begin() + kPrefix, oldImage.end());

  auto setUp = [&](FlashRig& rig) {
    uint64_t oldAt = c.oldAtBackup ? rig.BackupAddress() : rig.MainAddress();
    uint64_t otherAt = c.oldAtBackup ? rig.MainAddress() : rig.BackupAddress();
    rig.Place(oldAt, oldImage);
    rig.Place(otherAt, c.staleRetired ? AreaBytes(0xE0, staleRecords) : Blank(rig.AreaSize()));
    ASSERT_EQ(rig.Load(), EFI_SUCCESS);
    rig.Flash().ResetCounters();
  };

  // A run without a cut gives the number of calls and where each Write starts.
  std::vector<uint64_t> writeStarts;
  uint64_t writes = 0, erases = 0, erasedBlocks = 0;
  {
    FlashRig rig;
    setUp(rig);
    // Find the start of each Write by cutting at it, one run per call.
    for (uint64_t i = 1;; ++i) {
      FlashRig probe;
      setUp(probe);
      probe.Flash().CutPowerAtCall(Op::Write, i);
      Rewrite(probe, newRecords);
      if (!probe.Flash().PoweredOff()) break;
      writeStarts.push_back(probe.Flash().Stats().BytesProgrammed);
    }
    ASSERT_EQ(Rewrite(rig, newRecords), EFI_SUCCESS);
    writes = rig.Flash().Stats().CallsOf(Op::Write);
    erases = rig.Flash().Stats().CallsOf(Op::Erase);
    erasedBlocks = rig.Flash().Stats().BlocksErased;
    writeStarts.push_back(rig.Flash().Stats().BytesProgrammed);
  }
  ASSERT_EQ(writeStarts.size(), writes + 1);
  // Only the blocks that do not read blank are erased: none of an erased
  // partner, the three of the retired one that hold records.
  EXPECT_EQ(erasedBlocks, c.staleRetired ? 3u : 0u);

  // Every cut: where (call kind and number, or a byte count) and what is allowed.
  struct Cut {
    Op op;
    uint64_t nth;
    bool byByte;
    uint64_t bytes;
    bool torn;
    uint64_t blocks;  // for a cut inside an erase
  };
  std::vector<Cut> cuts;
  for (uint64_t i = 1; i <= writes; ++i) {
    cuts.push_back({Op::Write, i, false, 0, false, 0});
    uint64_t len = writeStarts[i] - writeStarts[i - 1];
    cuts.push_back({Op::Write, i, true, writeStarts[i - 1] + len / 2, true, 0});
    cuts.push_back({Op::Write, i, true, writeStarts[i - 1] + len / 2, false, 0});
  }
  for (uint64_t i = 1; i <= erases; ++i) cuts.push_back({Op::Erase, i, false, 0, false, 0});
  for (uint64_t blocks : {1, 3})  // inside the target's erase
    if (blocks <= erasedBlocks) cuts.push_back({Op::Erase, 0, false, 0, false, blocks});

  for (const Cut& cut : cuts) {
    FlashRig rig;
    setUp(rig);
    if (cut.blocks) rig.Flash().CutPowerAfterErasedBlocks(cut.blocks);
    else if (cut.byByte) rig.Flash().CutPowerAfterProgrammedBytes(cut.bytes, cut.torn);
    else rig.Flash().CutPowerAtCall(cut.op, cut.nth);
    Rewrite(rig, newRecords);
    uint64_t writesBeforeCut = rig.Flash().Stats().CallsOf(Op::Write);
    ASSERT_TRUE(rig.Flash().PoweredOff());

    rig.Reboot();
    EFI_STATUS s = rig.Load();
    ASSERT_FALSE(EFI_ERROR(s)) << std::hex << s;
    auto got = rig.RecordArea();
    bool isOld = got == oldArea, isNew = got == newArea;
    SCOPED_TRACE(::testing::Message() << c.name << ": cut at " << (cut.op == Op::Write ? "write " : "erase ")
                                      << cut.nth << (cut.byByte ? " by byte" : "") << (cut.torn ? " torn" : "")
                                      << " blocks " << cut.blocks);
    EXPECT_TRUE(isOld || isNew);
    // Until the last Write (the mark of the new area) has begun, the old content stays.
    if (writesBeforeCut < writes) {
      EXPECT_TRUE(isOld);
    }
    // The chosen area is valid and the other never wins on the next start either.
    rig.Boot();
    EXPECT_FALSE(EFI_ERROR(rig.Load()));
    EXPECT_EQ(rig.RecordArea(), got);
  }
}

INSTANTIATE_TEST_SUITE_P(FlashDevice, RewriteCrashTable,
                         ::testing::Values(CrashCase{"old_in_main_partner_erased", false, false},
                                           CrashCase{"old_in_main_partner_retired", false, true},
                                           CrashCase{"old_in_backup_partner_retired", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
