// Area header layout, state bytes, the choice between two areas, and the memory device.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "state/driver.h"
#include "platform/mem.h"
#include "writer/area.h"
#include "writer/memory_device.h"

namespace {

// A 512-byte image with a volume header (ExtHeaderOffset `ext`, ExtHeaderSize `extSize`)
// and the state byte set to `stored`.
std::vector<uint8_t> AreaImage(uint16_t ext = 0, uint32_t extSize = 0, uint8_t stored = 0xF0,
                               uint64_t fvLength = 512) {
  std::vector<uint8_t> img(512, 0xFF);
  WriteU64(&img[32], fvLength);
  WriteU32(&img[40], AREA_FV_SIGNATURE);
  WriteU16(&img[48], 72);
  WriteU16(&img[52], ext);
  if (ext != 0) WriteU32(&img[ext + 16], extSize);
  // The length is derived from the fields just written, so this must follow them. For a layout
  // that is refused it is 0 and no state byte is stored; otherwise the state is the last of the 24
  // bytes behind the volume header, at 72 + 23 = 95 without an extended header.
  uint32_t h = AreaHeaderLength(img.data());
  if (h != 0) img[h + 23] = stored;
  return img;
}

// The expected length is ext + extSize rounded up to a multiple of 8: 72 + 21 = 93 gives 96, and
// 212 + 160 = 372 gives 376. The refused cases sit just outside the limits: sizes 19 and 161,
// offsets 71 and 213. Offset 0 means no extended header and gives 72.
TEST(AreaHeader, LengthFollowsTheExtendedHeader) {
  struct Case {
    uint16_t ext;
    uint32_t extSize;
    uint32_t want;
  } cases[] = {
      {0, 0, 72},      {72, 20, 96},    {72, 21, 96},  {72, 19, 0},  {72, 160, 232},
      {72, 161, 0},    {212, 160, 376}, {213, 20, 0},  {71, 20, 0},  {100, 20, 120},
  };
  for (const Case& c : cases) {
    auto img = AreaImage(c.ext, c.extSize);
    EXPECT_EQ(AreaHeaderLength(img.data()), c.want) << "ext " << c.ext << " size " << c.extSize;
  }
}

TEST(AreaHeader, NeedsTheSignatureAndHeaderLength72) {
  auto img = AreaImage();
  EXPECT_EQ(AreaHeaderLength(img.data()), 72u);
  img[40] = 'X';
  EXPECT_EQ(AreaHeaderLength(img.data()), 0u);
  // The stored byte is still 0xF0, but without a recognised header it is not consulted.
  EXPECT_EQ(AreaState(img.data()), AREA_INVALID);
  img = AreaImage();
  WriteU16(&img[48], 73);
  EXPECT_EQ(AreaHeaderLength(img.data()), 0u);
}

// Programming flash can only clear bits, so a state gains bits as its stored byte loses them: 0xF8
// reads as 0x07 and 0xF0 as 0x0F.
TEST(AreaState, StoredByteIsInverted) {
  struct Case {
    uint8_t stored;
    uint8_t state;
    bool valid;
  } cases[] = {
      {0xF8, AREA_AS_BUILT, true},       {0xF0, AREA_IN_USE, true},
      {0xFC, AREA_BEING_WRITTEN, false}, {0xE0, AREA_RETIRED, true},
      {0xFF, AREA_INVALID, false},       {0xC0, 0x3F, false},  // header-invalid bit set
      {0x00, 0xFF, false},
  };
  for (const Case& c : cases) {
    auto img = AreaImage(0, 0, c.stored);
    EXPECT_EQ(AreaState(img.data()), c.state) << std::hex << int(c.stored);
    EXPECT_EQ(AreaStateValid(c.state), c.valid) << std::hex << int(c.stored);
  }
  // With an extended header the state byte moves along.
  auto img = AreaImage(72, 20, 0xF8);
  // Checks the helper first: the state byte must be at 119, not 95, for the next check to mean
  // anything.
  EXPECT_EQ(img[96 + 23], 0xF8);
  EXPECT_EQ(AreaState(img.data()), AREA_AS_BUILT);
}

// With one valid area that one is chosen, and with none the result is false. When both are valid,
// AREA_AS_BUILT beats AREA_IN_USE, which beats AREA_RETIRED; two areas in use go to the main one.
TEST(AreaChoice, PreferMainArea) {
  struct Case {
    uint8_t main, backup;
    bool useMain, backupValid;
  } cases[] = {
      {AREA_IN_USE, AREA_IN_USE, true, true},      {AREA_RETIRED, AREA_IN_USE, false, true},
      {AREA_IN_USE, AREA_RETIRED, true, true},     {AREA_IN_USE, AREA_AS_BUILT, false, true},
      {AREA_AS_BUILT, AREA_IN_USE, true, true},    {AREA_INVALID, AREA_INVALID, false, false},
      {AREA_INVALID, AREA_IN_USE, false, true},    {AREA_IN_USE, AREA_INVALID, true, false},
      {AREA_BEING_WRITTEN, AREA_IN_USE, false, true}, {AREA_RETIRED, AREA_BEING_WRITTEN, true, false},
      {AREA_RETIRED, AREA_AS_BUILT, false, true},  {AREA_AS_BUILT, AREA_RETIRED, true, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves the output unset fails
    // the case.
    bool backupValid = !c.backupValid;
    EXPECT_EQ(PreferMainArea(c.main, c.backup, &backupValid), c.useMain)
        << std::hex << int(c.main) << " " << int(c.backup);
    EXPECT_EQ(backupValid, c.backupValid);
  }
}

// The function only reports where the byte is and what to write there. The image keeps 0xFC after
// the first call, which is why the second can still arrive at 0xF0 instead of 0xE0.
TEST(AreaChoice, ComputeStateByteAddsBits) {
  auto img = AreaImage(0, 0, 0xFC);
  UINT8* at = nullptr;
  UINT8 byte = 0;
  ASSERT_EQ(ComputeStateByte(img.data(), AREA_BITS_RETIRE, &at, &byte), EFI_SUCCESS);
  EXPECT_EQ(at, img.data() + 95);
  // 0xFC stands for state 0x03; the added bits make it 0x1F, stored as 0xE0.
  EXPECT_EQ(byte, 0xE0);
  ASSERT_EQ(ComputeStateByte(img.data(), AREA_BITS_COMMIT, &at, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0xF0);
  img[95] = 0xF8;
  ASSERT_EQ(ComputeStateByte(img.data(), AREA_BITS_TAKE_INTO_USE, &at, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0xF0);
  // Breaks the signature: with no header length there is no place for a state byte.
  img[40] = 0;
  EXPECT_EQ(ComputeStateByte(img.data(), AREA_BITS_COMMIT, &at, &byte), EFI_DEVICE_ERROR);
}

// ---- the memory device ----

struct Recorder {
  std::vector<std::pair<UINT32, UINT32>> codes;
  // Static so that it fits a plain function pointer; the Recorder comes back through the context
  // pointer set in PlatformOps.
  static void Report(void* ctx, UINT32 type, UINT32 value) {
    static_cast<Recorder*>(ctx)->codes.push_back({type, value});
  }
};

// The write lands inside the erased range, so the result shows both steps: bytes 4 to 11 become
// 0xFF, then 6 to 8 take 1, 2, 3, and everything outside stays 0x00.
TEST(MemoryDevice, ByteOperationsChangeOnlyTheImage) {
  Driver d;
  const StoreDevice* dev = &MemoryStoreDevice;
  std::vector<uint8_t> img(64, 0x00);
  EXPECT_TRUE(dev->BeginWrite(d, dev, img.data(), img.size()));
  EXPECT_TRUE(dev->EraseRange(d, dev, img.data() + 4, 8));
  const uint8_t src[3] = {1, 2, 3};
  EXPECT_TRUE(dev->WriteBytes(d, dev, img.data() + 6, 3, src));
  EXPECT_TRUE(dev->EndWrite(d, dev, img.data(), img.size()));
  std::vector<uint8_t> want(64, 0x00);
  for (int i = 4; i < 12; ++i) want[i] = 0xFF;
  want[6] = 1, want[7] = 2, want[8] = 3;
  EXPECT_EQ(img, want);
  // An arbitrary marker that shows LoadArea leaves the caller's header size alone.
  UINT32 header = 1234;
  EXPECT_EQ(dev->LoadArea(d, dev, img.data(), img.size(), false, &header), EFI_SUCCESS);
  EXPECT_EQ(header, 1234u);
  EXPECT_EQ(dev->VerifyArea(d, dev, img.data()), EFI_SUCCESS);
  EXPECT_EQ(dev->EndRewrite(d, dev, true, img.data()), EFI_SUCCESS);
  EXPECT_EQ(dev->ConvertPointers(d, dev, img.data()), EFI_SUCCESS);
  EXPECT_EQ(img, want);
}

TEST(MemoryDevice, BeginRewriteKeepsTheHeadersAndBlanksTheRest) {
  Recorder rec;
  PlatformOps ops{};
  ops.Context = &rec;
  ops.ReportStatusCode = Recorder::Report;
  Driver d;
  d.Platform = &ops;
  const StoreDevice* dev = &MemoryStoreDevice;

  // With an area header: the first 72 + 24 bytes stay.
  auto img = AreaImage();
  // Filled with something other than 0xFF, since otherwise the blanking could not be told from
  // doing nothing.
  for (size_t i = 96; i < img.size(); ++i) img[i] = 0x11;
  auto before = img;
  ASSERT_EQ(dev->BeginRewrite(d, dev, img.data(), img.size()), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 96, before.begin()));
  EXPECT_TRUE(std::all_of(img.begin() + 96, img.end(), [](uint8_t b) { return b == 0xFF; }));

  // Without one: the whole image.
  std::vector<uint8_t> plain(100, 0x22);
  // 0x22 bytes hold no volume signature, so the header length is 0 and nothing is kept.
  ASSERT_EQ(dev->BeginRewrite(d, dev, plain.data(), plain.size()), EFI_SUCCESS);
  EXPECT_EQ(plain, std::vector<uint8_t>(100, 0xFF));

  // One code for each of the two rewrites so far, with or without a header.
  ASSERT_EQ(rec.codes.size(), 2u);
  EXPECT_EQ(rec.codes[0], (std::pair<UINT32, UINT32>{0x00000001, 0x03108001}));
  d.BootServicesEnded = true;
  ASSERT_EQ(dev->BeginRewrite(d, dev, plain.data(), plain.size()), EFI_SUCCESS);
  EXPECT_EQ(rec.codes.size(), 2u);  // no progress code after the end of boot services
}

}  // namespace
