// Boot entries as efibootmgr makes them, through the smmvar binary: MBR
// partitions, UCS-2 optional data, the duplicate check of boot add, boot next
// --delete and boot dedupe.
#include <gtest/gtest.h>

#include "binary_fixture.h"
#include "mbr_disk.h"

using namespace smmvar;
using namespace bintest;

namespace {

// Every test gets a fresh sample image in img and an MBR disk at disk.img. The commands of one
// test run on the same img, so a successful one leaves its change for the next, and a refused one
// is checked by comparing the image's bytes before and after.
class BootEntries : public SmmvarBinary {
 protected:
  void SetUp() override {
    img = Sample();
    WriteBytes(P("disk.img"), MbrDisk());
  }
  std::string img;
};

TEST_F(BootEntries, MbrPartitionsPrimaryAndLogicalGetTheirHdNodes) {
  struct Case {
    const char* part;
    const char* path;
  } cases[] = {{"1", "HD(1,MBR,0x12345678,0x800,0x1000)/File(\\EFI\\debian\\grubx64.efi)"},
               {"5", "HD(5,MBR,0x12345678,0x2800,0x800)/File(\\EFI\\debian\\grubx64.efi)"},
               {"6", "HD(6,MBR,0x12345678,0x3800,0x800)/File(\\EFI\\debian\\grubx64.efi)"}};
  // All three adds go into the same img with one label and loader. They differ in the HD node, so
  // the duplicate check, which compares path and optional data, lets each through.
  for (const Case& k : cases) {
    RunResult r = On(img, std::string("boot add -L d -l /EFI/debian/grubx64.efi --disk-image ") + P("disk.img") + " --part " + k.part +
                              " --json");
    ASSERT_EQ(0, r.code) << k.part << ": " << r.err;
    JsonValue j;
    std::string reason;
    ASSERT_TRUE(ParseJson(r.out, j, reason)) << reason;
    EXPECT_EQ(k.path, j.Find("path")->text) << k.part;
  }
  struct Bad {
    const char* part;
    const char* reason;
  } bad[] = {{"3", "MBR partition 3 is unused"},
             {"2", "MBR partition 2 is the extended partition; its logical ones are 5, 6 ..."},
             {"7", "the MBR has 2 logical partition(s), 5 to 6"}};
  // Taken after the adds above, which did change img. The comparison at the end of the test covers
  // every refused run in between, those on the protective and blank disks too.
  const Bytes before = ReadBytes(img);
  for (const Bad& k : bad) {
    RunResult r = On(img, std::string("boot add -L d -l x.efi --disk-image ") + P("disk.img") + " --part " + k.part);
    EXPECT_EQ(2, r.code) << k.part;
    EXPECT_TRUE(Has(r.err, k.reason)) << k.part << ": " << r.err;
  }
  // A protective MBR with no GPT behind it is no MBR disk.
  Bytes disk = MbrDisk();
  // The partition table starts at byte 446 and an entry's type is its byte 4, so this turns the
  // first entry into type 0xEE.
  disk[446 + 4] = 0xEE;
  WriteBytes(P("protective.img"), disk);
  RunResult r = On(img, "boot add -L d -l x.efi --disk-image " + P("protective.img") + " --part 1");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "a protective MBR (type 0xEE) without a sound GPT behind it")) << r.err;
  WriteBytes(P("blank.img"), Bytes(1 << 20, 0));
  r = On(img, "boot add -L d -l x.efi --disk-image " + P("blank.img") + " --part 1");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "no partition table")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
}

TEST_F(BootEntries, UnicodeDataAndTheDuplicateCheck) {
  RunResult r = On(img, "boot add -L Linux -l /vmlinuz -u 'root=/dev/sda2 quiet'");
  ASSERT_EQ(0, r.code) << r.err;
  JsonValue list = Json(img, "boot list");
  const JsonValue* added = Find(*list.Find("options"), "description", "Linux");
  ASSERT_NE(nullptr, added);
  // UCS-2, no terminator: the bytes efibootmgr -u writes.
  EXPECT_EQ(HexString(Ucs2Bytes(u"root=/dev/sda2 quiet", false)), added->Find("optionalData")->text);
  // The same path and data again: refused, nothing written; --force adds it.
  const Bytes before = ReadBytes(img);
  // Only the label differs from the first add, so this shows that a new label does not make a new
  // option. The exit code is 1, not the 2 of a malformed command line.
  r = On(img, "boot add -L Again -l /vmlinuz -u 'root=/dev/sda2 quiet'");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "Boot0000 ('Linux') has that path and optional data already (--force adds another)")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
  // Other optional data is another option.
  EXPECT_EQ(0, On(img, "boot add -L Single -l /vmlinuz -u 'root=/dev/sda2 single'").code);
  EXPECT_EQ(0, On(img, "boot add -L Again -l /vmlinuz -u 'root=/dev/sda2 quiet' --force").code);
  // -u and --optional-data both supply the optional data, so giving the two together is a usage
  // error.
  r = On(img, "boot add -L x -l /vmlinuz -u a --optional-data 00");
  EXPECT_EQ(2, r.code);
}

TEST_F(BootEntries, BootNextDeleteAndDedupe) {
  ASSERT_EQ(0, On(img, "boot next 2").code);
  RunResult r = On(img, "boot next --delete");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_FALSE(Has(On(img, "boot list").out, "BootNext"));
  r = On(img, "boot next --delete");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "BootNext is not set; nothing was changed")) << r.err;
  EXPECT_EQ(2, On(img, "boot next 2 --delete").code);
  EXPECT_EQ(2, On(img, "boot next").code);

  // --force is needed because an order with repeats is refused without it. Dedupe keeps the first
  // 2 and the first 1 of 2,1,2,1,2 and drops the other three.
  ASSERT_EQ(0, On(img, "boot order 2,1,2,1,2 --force").code);
  r = On(img, "boot dedupe");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("BootOrder: 0002,0001 (3 repeated number(s) removed)\n", r.out);
  // Each number is stored as 16 bits, low byte first, so 0002 reads 0200 in hex.
  EXPECT_EQ("0200 0100", [&] {
    std::string h = On(img, "get BootOrder --hex").out;
    return h.substr(0, 4) + " " + h.substr(4, 4);
  }());
  // A second run finds no repeats left and still succeeds, reporting 0.
  EXPECT_EQ(0u, Num(Json(img, "boot dedupe"), {"removed"}));
}

}  // namespace
