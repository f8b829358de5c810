// boot add builds the load option efibootmgr builds for the same partition:
// a GPT disk image made by sgdisk, attached as a loop device for efibootmgr
// on a mount of the image, and given as a file to smmvar boot add; both
// options carry the same file path list.  Skipped where the machine cannot
// attach loop devices or mount FUSE file systems (it needs root).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mount_fixture.h"
#include "smmvar/views/decode.h"
#include "smmvar/base/json.h"

using namespace smmvar;

namespace {

LoadOption OptionOf(const std::string& dir, const std::string& name) {
  RunResult r = RunBinaryIn(dir, "get " + name + " --hex");
  LoadOption o;
  Bytes bytes;
  std::string reason;
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(ParseHexBytes(r.out, bytes, reason) && ParseLoadOption(bytes, o, reason)) << reason;
  return o;
}

}  // namespace

TEST(BootAdd, TheSameFilePathAsEfibootmgrBuildsFromTheDisk) {
  std::string why;
  if (!LiveMount::FuseAvailable(why)) GTEST_SKIP() << why;
  if (std::system("command -v sgdisk >/dev/null && command -v losetup >/dev/null") != 0) GTEST_SKIP() << "no sgdisk or losetup";
  ScratchDir dir;
  const std::string disk = dir.Path("disk.img"), mnt = dir.Path("efivars");
  ASSERT_EQ(0, std::system(("truncate -s 8M " + disk + " && sgdisk -n 1:2048:+2M -t 1:ef00 -n 2:0:0 " + disk + " >/dev/null").c_str()));
  LoopDevice loop(disk);
  if (loop.device.empty()) GTEST_SKIP() << loop.why;
  const std::string device = loop.device;

  ASSERT_EQ(0, RunBinaryIn(dir.Dir(), "list").code);  // ./nvram.img from the sample
  RunResult r = RunBinaryIn(dir.Dir(), "boot add --label ours --loader /EFI/debian/shimx64.efi --disk-image " + disk + " --part 2");
  ASSERT_EQ(0, r.code) << r.err;
  ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0755));
  r = RunBinaryIn(dir.Dir(), "mount " + mnt);
  ASSERT_EQ(0, r.code) << r.err;
  RunResult made = RunWithEfivarfs(mnt, "efibootmgr -c -d " + device + " -p 2 -L theirs -l '\\EFI\\debian\\shimx64.efi'");
  RunResult shown = RunWithEfivarfs(mnt, "efibootmgr -v");
  r = RunBinaryIn(dir.Dir(), "umount " + mnt);
  ASSERT_EQ(0, r.code) << r.err;
  ASSERT_EQ(0, made.code) << made.out << made.err;

  // efibootmgr -c made Boot0003 (the sample has 0001 and 0002, boot add made 0000).
  const LoadOption ours = OptionOf(dir.Dir(), "Boot0000"), theirs = OptionOf(dir.Dir(), "Boot0003");
  EXPECT_EQ(u"theirs", theirs.description);
  EXPECT_EQ(DevicePathText(theirs.filePathList), DevicePathText(ours.filePathList));
  EXPECT_EQ(theirs.filePathList, ours.filePathList);
  EXPECT_EQ(theirs.attributes, ours.attributes);
  // And efibootmgr reads ours as it reads its own.
  EXPECT_NE(std::string::npos, shown.out.find("Boot0000* ours\tHD(2,GPT,")) << shown.out;
}
