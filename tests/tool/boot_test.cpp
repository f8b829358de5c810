// The boot manager's variables made and changed offline, through the binary:
// boot add from a GPT disk image or a device path text, boot modify, boot
// timeout, and a boot order that names each existing option once.
#include <gtest/gtest.h>

#include "binary_fixture.h"
#include "smmvar/views/decode.h"

using namespace bintest;
using namespace smmvar;

namespace {

// A 4 MiB disk image with two GPT partitions, made by sgdisk; the unique
// GUID, first sector and size of partition 1 as sgdisk reports them.
struct Disk {
  std::string path, guid;
  uint64_t first = 0, sectors = 0;
};

bool MakeDisk(const std::string& path, Disk& d, std::string& why) {
  if (std::system("command -v sgdisk >/dev/null") != 0) return why = "sgdisk (gdisk) is not installed", false;
  const std::string make = "truncate -s 4M '" + path + "' && sgdisk -n 1:2048:+1M -t 1:ef00 -n 2:0:0 '" + path + "' >/dev/null";
  if (std::system(make.c_str()) != 0) return why = "sgdisk could not partition " + path, false;
  RunResult info = RunShell("sgdisk -i 1 '" + path + "'");
  auto field = [&](const std::string& label) {
    size_t at = info.out.find(label);
    return at == std::string::npos ? std::string() : info.out.substr(at + label.size(), info.out.find('\n', at) - at - label.size());
  };
  d.path = path;
  d.guid = ToLower(field("Partition unique GUID: "));
  d.first = std::stoull(field("First sector: "));
  d.sectors = std::stoull(field("Partition size: "));
  return !d.guid.empty();
}

}  // namespace

TEST_F(SmmvarBinary, BootAddMakesAnOptionFromAGptDiskImageAsEfibootmgrDoes) {
  const std::string img = Sample();
  Disk disk;
  std::string why;
  if (!MakeDisk(P("disk.img"), disk, why)) GTEST_SKIP() << why;
  RunResult r = On(img, "boot add --label debian --loader /EFI/debian/shimx64.efi --disk-image " + disk.path + " --part 1");
  ASSERT_EQ(0, r.code) << r.err;
  // HD(partition, GPT, the partition's unique GUID, first LBA, size)/File(\path).
  const std::string path = "HD(1,GPT," + disk.guid + "," + ToLower(Hex(disk.first)) + "," + ToLower(Hex(disk.sectors)) +
                           ")/File(\\EFI\\debian\\shimx64.efi)";
  EXPECT_EQ("Boot0000* debian\t" + path + "\n", r.out);
  // The lowest free number, first in BootOrder.
  r = On(img, "boot list");
  EXPECT_TRUE(Has(r.out, "BootOrder: 0000,0001,0002\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Boot0000* debian\t" + path + "\n")) << r.out;
  // Partition 2 exists too; partition 3 does not, and a file without a GPT is no disk.
  EXPECT_EQ(0, On(img, "boot add -L second -l /EFI/x.efi -d " + disk.path + " -p 2").code);
  EXPECT_TRUE(Has(On(img, "boot list").out, "Boot0003* second\tHD(2,GPT,")) << On(img, "boot list").out;
  const Bytes before = ReadBytes(img);
  struct Bad {
    std::string args, message;
  } bad[] = {
      {"--disk-image " + disk.path + " --part 3", "GPT partition 3 is unused"},
      {"--disk-image " + img + " --part 1", "no GUID partition table"},
      {"--disk-image " + disk.path, "--disk-image and --part go together"},
      {"--disk-image " + disk.path + " --part 1 --device-path 'PciRoot(0x0)'", "give either --disk-image and --part or --device-path"},
      {"--device-path 'PciRoot(0x0)/Bogus(1)'", "'Bogus(...)' is not a device path node"},
      {"--device-path 'Pci(0x1)'", "Pci() takes 2 argument(s), not 1"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args);
    r = On(img, "boot add --label x --loader /x.efi " + b.args);
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Has(r.err, b.message)) << r.err;
  }
  // A GPT whose header was damaged is refused, not read.
  Bytes damaged = ReadBytes(disk.path);
  damaged[512 + 40] ^= 1;
  WriteBytes(P("damaged.img"), damaged);
  r = On(img, "boot add --label x --loader /x.efi --disk-image " + P("damaged.img") + " --part 1");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "the GPT header's CRC32 is wrong")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
  }
  return ~c;
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A disk is read only as far as its partition table: a real disk's size is
// no flash part's.  A partition whose size wraps to 0 is refused.
TEST_F(SmmvarBinary, BootAddReadsADiskOfAnySizeOnlyAsFarAsItsTableAndRefusesAWrappingSize) {
  const std::string img = Sample();
  if (std::system("command -v sgdisk >/dev/null") != 0) GTEST_SKIP() << "sgdisk (gdisk) is not installed";
  const std::string big = P("big.disk");
  ASSERT_EQ(0, std::system(("truncate -s 1T '" + big + "' && sgdisk -n 1:2048:+1M -t 1:ef00 '" + big + "' >/dev/null").c_str()));
  RunResult r = On(img, "boot add --label big --loader /x.efi --disk-image " + big + " --part 1");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "HD(1,GPT,")) << r.out;
  Disk disk;
  std::string why;
  if (!MakeDisk(P("disk.img"), disk, why)) GTEST_SKIP() << why;
  // Partition 1 from LBA 0 to 2^64 - 1, both CRCs made right.
  Bytes d = ReadBytes(disk.path);
  const uint64_t entries = 512 * uint64_t(d[512 + 72]);  // LBA 2, as sgdisk puts them
  const uint32_t count = d[512 + 80] | d[512 + 81] << 8, size = d[512 + 84];
  Put64(d, size_t(entries + 32), 0);
  Put64(d, size_t(entries + 40), UINT64_MAX);
  Put32(d, 512 + 88, Crc32(d.data() + entries, size_t(count) * size));
  Put32(d, 512 + 16, 0);
  Put32(d, 512 + 16, Crc32(d.data() + 512, 92));
  WriteBytes(P("wraps.img"), d);
  const Bytes before = ReadBytes(img);
  r = On(img, "boot add --label x --loader /x.efi --disk-image " + P("wraps.img") + " --part 1");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "GPT partition 1 spans 2^64 blocks")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
}

TEST_F(SmmvarBinary, BootAddFromTheTextBootListPrintsModifyAndTimeout) {
  const std::string img = Sample();
  // Boot0001's device path as boot list prints it, given back: the same bytes.
  JsonValue listed = Json(img, "boot list");
  const std::string path = Find(*listed.Find("options"), "number", "0001")->Find("path")->text;
  const std::string device = path.substr(0, path.rfind("/File("));
  RunResult r = On(img, "boot add --label copy --loader '\\EFI\\systemd\\systemd-bootx64.efi' --device-path '" + device +
                            "' --optional-data 0102 --inactive --json");
  ASSERT_EQ(0, r.code) << r.err;
  JsonValue added;
  std::string reason;
  ASSERT_TRUE(ParseJson(r.out, added, reason)) << reason;
  EXPECT_EQ("0000", added.Find("number")->text);
  EXPECT_FALSE(added.Find("active")->boolean);
  EXPECT_EQ("0102", added.Find("optionalData")->text);
  LoadOption original, copy;
  Bytes a, b;
  ASSERT_TRUE(ParseHexBytes(Json(img, "get Boot0001").Find("data")->text, a, reason));
  ASSERT_TRUE(ParseHexBytes(Json(img, "get Boot0000").Find("data")->text, b, reason));
  ASSERT_TRUE(ParseLoadOption(a, original, reason) && ParseLoadOption(b, copy, reason)) << reason;
  EXPECT_EQ(original.filePathList, copy.filePathList);
  EXPECT_EQ(0u, copy.attributes);

  // modify: the description and the active flag; the rest stays.
  ASSERT_EQ(0, On(img, "boot modify 0 --active --label 'Linux (copy)'").code);
  r = On(img, "boot list");
  EXPECT_TRUE(Has(r.out, "Boot0000* Linux (copy)\t" + path + "\t0102\n")) << r.out;
  ASSERT_EQ(0, On(img, "boot modify Boot0002 --inactive").code);
  EXPECT_TRUE(Has(On(img, "boot list").out, "Boot0002  UEFI PXEv4")) << On(img, "boot list").out;
  EXPECT_EQ(2, On(img, "boot modify 2").code);  // nothing to change
  EXPECT_EQ(1, On(img, "boot modify 9 --active").code);  // no Boot0009

  // timeout: shown by boot list as efibootmgr shows it, and in JSON.
  EXPECT_TRUE(Has(On(img, "boot list").out, "Timeout: 5 seconds\nBootOrder: ")) << On(img, "boot list").out;
  ASSERT_EQ(0, On(img, "boot timeout 12").code);
  EXPECT_EQ("0c00\n", On(img, "get Timeout --hex").out);
  EXPECT_EQ(12u, Num(Json(img, "boot list"), {"timeout"}));
  EXPECT_EQ(2, On(img, "boot timeout 70000").code);
}

TEST_F(SmmvarBinary, BootOrderNamesEachExistingOptionOnceUnlessForced) {
  const std::string img = Sample();
  const Bytes before = ReadBytes(img);
  RunResult r = On(img, "boot order 1,1");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "0001 appears twice in the order (--force writes it so)")) << r.err;
  r = On(img, "boot order 2,7,1");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_NOT_FOUND: no load option 0007")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
  r = On(img, "boot order 2,7,1 --force");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.err, "warning: Boot0007 does not exist")) << r.err;
  EXPECT_EQ("020007000100\n", On(img, "get BootOrder --hex").out);
  ASSERT_EQ(0, On(img, "boot order 1,1 --force").code);
  EXPECT_EQ("01000100\n", On(img, "get BootOrder --hex").out);
}
