// An erased store region inside a ROM (a board before its first boot),
// through the binary: create --in formats it in place, as that first boot
// does, and --area OFFSET --area-size N names it for any command.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "binary_fixture.h"
#include "smmvar/image/image.h"
#include "smmvar/commands/tool.h"

using namespace bintest;
using namespace smmvar;

namespace {

constexpr uint64_t kRegion = 0x30000, kArea = 0x10000;

class ErasedRegion : public SmmvarBinary {
 protected:
  // A ROM of noise, the erased region (two areas), and a volume of 0x5A behind it.
  std::string Rom(const std::string& name, const Bytes& tail = Bytes(0x10000, 0x5A)) {
    std::mt19937 g(7);
    Bytes rom(kRegion);
    for (auto& b : rom) b = uint8_t(g());
    rom.insert(rom.end(), 2 * kArea, 0xFF);
    rom.insert(rom.end(), tail.begin(), tail.end());
    WriteBytes(P(name), rom);
    return P(name);
  }
  // Whether the bytes outside [from, to) are those of before.
  static bool OnlyChangedIn(const Bytes& before, const Bytes& after, uint64_t from, uint64_t to) {
    return before.size() == after.size() && std::equal(before.begin(), before.begin() + long(from), after.begin()) &&
           std::equal(before.begin() + long(to), before.end(), after.begin() + long(to));
  }
};

}  // namespace

TEST_F(ErasedRegion, CreateInFormatsTheRegionInPlaceAndTheRomIsAStoreFromThenOn) {
  const std::string rom = Rom("board.rom");
  const Bytes before = ReadBytes(rom);
  RunResult r = On(rom, "list");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "a store region that is still erased is named with --area OFFSET --area-size N")) << r.err;

  r = Run("create --in " + rom + " --at 0x30000 --size 64K");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("formatted the region at 0x00030000 of " + rom + ": 2 area(s) of 0x10000 bytes\n", r.out);
  EXPECT_TRUE(OnlyChangedIn(before, ReadBytes(rom), kRegion, kRegion + 2 * kArea));
  // The pair is found without naming it: the first area in use, its partner retired.
  JsonValue found = Json("", "find " + rom);
  ASSERT_EQ(2u, found.Find("areas")->items.size());
  EXPECT_EQ("in use", found.Find("areas")->items[0].Find("state")->text);
  EXPECT_EQ("retired", found.Find("areas")->items[1].Find("state")->text);
  ASSERT_EQ(0, On(rom, std::string("set Serial --guid ") + kVendor + " --string SN-1").code);
  EXPECT_EQ("SN-1\n", On(rom, "get Serial --string").out);
  EXPECT_EQ(0, On(rom, "check").code) << On(rom, "check").out;
  EXPECT_TRUE(OnlyChangedIn(before, ReadBytes(rom), kRegion, kRegion + 2 * kArea));

  // A region that is not erased, or does not fit, is left alone.
  const Bytes formatted = ReadBytes(rom);
  struct Bad {
    std::string args, message;
  } bad[] = {
      {"--at 0x30000 --size 64K", "the byte at 0x30000 is programmed"},
      {"--at 0x48000 --size 64K", "reaches past its end"},  // also over the 0x5A volume
      {"--at 0x30800 --size 64K", "is not on a 4 KiB flash block"},
      {"--at 0x50000 --size 64K --single-area", "the byte at 0x50000 is programmed (0x5A)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args);
    r = Run("create --in " + rom + " " + b.args);
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Has(r.err, b.message)) << r.err;
    EXPECT_EQ(formatted, ReadBytes(rom));
  }
  EXPECT_EQ(2, Run("create " + P("x.img") + " --in " + rom + " --at 0x30000").code);  // a FILE or --in, not both
}

TEST_F(ErasedRegion, TheFirstBootInstallsTheRomsDefaultsAndARefusedLayoutChangesNothing) {
  // A factory defaults file in a volume of its own behind the region.
  ImageLayout defaults;
  defaults.hasStdDefaults = true;
  defaults.stdDefaults = {{u"Lang", kGlobalVariableGuid, 0x07, Bytes{'d', 'e', 'u'}}};
  Bytes file;
  std::string reason;
  ASSERT_TRUE(BuildDefaultsFile(defaults, file, reason)) << reason;
  Bytes volume = FormatArea(0x4000);
  std::fill(volume.begin() + 72, volume.end(), 0xFF);
  const EFI_GUID name = kDefaultsFileGuid;
  std::memcpy(&volume[72], &name, 16);
  volume[72 + 16] = 0, volume[72 + 17] = 0xAA, volume[72 + 18] = 0x02, volume[72 + 19] = 0;
  const uint32_t fileSize = 24 + 4 + uint32_t(file.size()), sectionSize = 4 + uint32_t(file.size());
  for (int i = 0; i < 3; ++i) volume[72 + 20 + i] = uint8_t(fileSize >> (8 * i)), volume[72 + 24 + i] = uint8_t(sectionSize >> (8 * i));
  volume[72 + 23] = 0xF8, volume[72 + 27] = 0x19;  // EFI_SECTION_RAW
  std::copy(file.begin(), file.end(), volume.begin() + 72 + 28);
  const std::string rom = Rom("board.rom", volume);
  const Bytes before = ReadBytes(rom);

  // A layout the driver refuses (a vendor name under the global GUID) is
  // tried first and changes nothing.
  const std::string layout = R"({"variables": [{"name": "Vendorish", "guid": "global", "hex": "01"}]})";
  WriteBytes(P("bad.json"), Bytes(layout.begin(), layout.end()));
  RunResult r = Run("create --in " + rom + " --at 0x30000 --size 64K --from-json " + P("bad.json"));
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "writing 'Vendorish' (global): global holds only the variables the UEFI standard defines, and "
                         "'Vendorish' is none of them: a vendor's variable needs its vendor's GUID; " + rom + " was not changed"))
      << r.err;
  EXPECT_EQ(before, ReadBytes(rom));

  // The first boot over the new region installs the ROM's defaults.
  ASSERT_EQ(0, Run("create --in " + rom + " --at 0x30000 --size 64K").code);
  EXPECT_TRUE(Has(On(rom, "list").out, "global:Lang  DataSize = 0x3  [StdDefaults]")) << On(rom, "list").out;
  EXPECT_TRUE(OnlyChangedIn(before, ReadBytes(rom), kRegion, kRegion + 2 * kArea));
}

TEST_F(ErasedRegion, AreaAndAreaSizeNameTheRegionForAnyCommand) {
  const std::string rom = Rom("board.rom");
  const Bytes before = ReadBytes(rom);
  const std::string named = "--area 0x30000 --area-size 64K ";
  // A reading command boots memory-only and says what an erased region is.
  RunResult r = On(rom, named + "list");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "the region is erased, as before a board's first boot: a command that writes formats it")) << r.err;
  EXPECT_EQ(before, ReadBytes(rom));
  // A writing command's boot formats it, as the driver's first boot does.
  ASSERT_EQ(0, On(rom, named + "set Serial --guid " + std::string(kVendor) + " --string SN-2").code);
  EXPECT_EQ("SN-2\n", On(rom, named + "get Serial --string").out);
  EXPECT_EQ("SN-2\n", On(rom, "get Serial --string").out);  // and the ROM now holds a store found by itself
  EXPECT_EQ(0, On(rom, named + "check").code);
  EXPECT_TRUE(OnlyChangedIn(before, ReadBytes(rom), kRegion, kRegion + 2 * kArea));

  // One area with --single-area: the bytes behind it stay as they were.
  const std::string one = Rom("one.rom");
  const Bytes oneBefore = ReadBytes(one);
  ASSERT_EQ(0, On(one, "--area 0x30000 --area-size 64K --single-area set Serial --guid " + std::string(kVendor) + " --string x").code);
  EXPECT_TRUE(OnlyChangedIn(oneBefore, ReadBytes(one), kRegion, kRegion + kArea));
  // Bad names of a region.
  EXPECT_EQ(2, On(rom, "--area-size 64K list").code);                 // without --area
  EXPECT_EQ(2, On(rom, "--area 0x48000 --area-size 64K list").code);  // past the end
  EXPECT_EQ(2, On(rom, "--area 0x30000 --area-size 1000 list").code); // not whole 4 KiB blocks
}

// The driver erases the retired area ahead of its next rewrite once the area
// in use is half full; in a ROM a wholly erased partner would read as free
// flash, and the tool would take the region for one area and rewrite it in
// place.  Through compactions back and forth the pair stays found, and every
// variable holds its last value.
TEST_F(ErasedRegion, ThePairStaysFoundThroughTheEraseAheadOfItsCompactions) {
  const std::string rom = Rom("board.rom");
  const Bytes before = ReadBytes(rom);
  ASSERT_EQ(0, Run("create --in " + rom + " --at 0x30000 --size 64K").code);
  std::set<uint64_t> served;
  std::string last[4];
  for (int i = 0; i < 140; ++i) {
    last[i % 4] = std::string(900, char('a' + i % 26)) + std::to_string(i);
    ASSERT_EQ(0, On(rom, "set V" + std::to_string(i % 4) + " --guid " + kVendor + " --string " + last[i % 4]).code) << i;
    if (i % 10 != 9) continue;
    JsonValue layout = *Json(rom, "info").Find("layout");
    ASSERT_EQ(2u, layout.Find("areas")->items.size()) << "after write " << i;
    for (const JsonValue& a : layout.Find("areas")->items)
      if (a.Find("inUse")->boolean) served.insert(uint64_t(a.Find("offset")->number));
  }
  EXPECT_EQ(2u, served.size()) << "the compactions alternate between the two areas";
  for (int v = 0; v < 4; ++v) EXPECT_EQ(last[v] + "\n", On(rom, "get V" + std::to_string(v) + " --string").out) << v;
  EXPECT_EQ(0, On(rom, "check").code) << On(rom, "check").out;
  EXPECT_TRUE(OnlyChangedIn(before, ReadBytes(rom), kRegion, kRegion + 2 * kArea));
}
