// boot add on an MBR disk builds the load option efibootmgr builds: the disk
// attached as a loop device for efibootmgr, run through 'smmvar run', and
// given as a file to boot add; UCS-2 optional data (-u) on both.  Skipped
// where the machine cannot attach loop devices or mount FUSE file systems.
#include <gtest/gtest.h>

#include "binary_fixture.h"
#include "mbr_disk.h"
#include "mount_fixture.h"

using namespace smmvar;
using namespace bintest;

TEST_F(SmmvarBinary, BootAddOnAnMbrDiskIsWhatEfibootmgrAdds) {
  std::string why;
  if (!LiveMount::FuseAvailable(why)) GTEST_SKIP() << why;
  WriteBytes(P("disk.img"), MbrDisk());
  LoopDevice loop(P("disk.img"));
  if (loop.device.empty()) GTEST_SKIP() << loop.why;
  const std::string device = loop.device;
  const std::string img = Sample();
  RunResult r = On(img, "boot add -L ours -l /EFI/debian/grubx64.efi --disk-image " + P("disk.img") + " --part 1 -u 'root=/dev/sda1 ro'");
  ASSERT_EQ(0, r.code) << r.err;
  r = On(img, "run -- efibootmgr -c -d " + device + " -p 1 -L theirs -l '\\EFI\\debian\\grubx64.efi' -u 'root=/dev/sda1 ro'");
  ASSERT_EQ(0, r.code) << r.out << r.err;
  JsonValue list = Json(img, "boot list");
  const JsonValue* ours = Find(*list.Find("options"), "description", "ours");
  const JsonValue* theirs = Find(*list.Find("options"), "description", "theirs");
  ASSERT_TRUE(ours && theirs) << JsonWriter().Value(list).str();
  EXPECT_EQ("HD(1,MBR,0x12345678,0x800,0x1000)/File(\\EFI\\debian\\grubx64.efi)", theirs->Find("path")->text);
  EXPECT_EQ(theirs->Find("path")->text, ours->Find("path")->text);
  EXPECT_EQ(theirs->Find("optionalData")->text, ours->Find("optionalData")->text);
  EXPECT_EQ(theirs->Find("attributes")->number, ours->Find("attributes")->number);
}
