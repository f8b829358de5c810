// What only separate processes show: `smmvar mount DIR` returns once DIR is
// mounted and a background process serves it; `smmvar umount DIR` returns
// once that process's driver is off; a termination signal unmounts too; a
// start that fails is reported by the command itself.  The smmvar binary,
// run as a user runs it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>

#include "mount_fixture.h"
#include "smmvar/image/image_file.h"
#include "smmvar/mount/mount.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The image is locked while a mount's driver runs: the pid holding the lock, or 0.
pid_t LockHolder(const std::string& image) {
  smmvar::ImageFile file;
  std::string reason;
  if (!file.Open(image, false, reason)) return 0;
  std::vector<pid_t> pids = file.LockHolders();
  return pids.empty() ? 0 : pids.front();
}

bool Mounted(const std::string& dir) {
  smmvar::MountTableEntry m;
  return smmvar::FindMountEntry(dir, m) && m.fsType == smmvar::kMountFsType;
}

class MountDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!LiveMount::FuseAvailable(why)) GTEST_SKIP() << why;
    image = dir.Path("nvram.img");
    mnt = dir.Path("efivars");
    ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0755));
    RunResult r = Cli("info");  // ./nvram.img from the built-in sample
    ASSERT_EQ(0, r.code) << r.err;
  }
  void TearDown() override {
    if (Mounted(mnt)) ::system(("fusermount3 -u " + mnt).c_str());
  }
  // The binary in the scratch directory.
  RunResult Cli(const std::string& args) {
    std::string cmd = "cd " + dir.Dir() + " && " + SMMVAR_TOOL_BINARY + " " + args + " >" +
                      dir.Path("out") + " 2>" + dir.Path("err") + " </dev/null";
    int st = std::system(cmd.c_str());
    RunResult r;
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = Slurp(dir.Path("out"));
    r.err = Slurp(dir.Path("err"));
    return r;
  }
  ScratchDir dir;
  std::string image, mnt;
};

}  // namespace

TEST_F(MountDaemon, MountReturnsWhileTheMountIsServedAndUmountWaitsForThePowerOff) {
  RunResult r = Cli("mount " + mnt);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("mounted " + image + " at " + mnt + " (runtime view)")) << r.out;
  // The command has returned; its background process serves the mount.
  smmvar::MountTableEntry m;
  ASSERT_TRUE(smmvar::FindMountEntry(mnt, m));
  EXPECT_EQ("fuse.smmvar", m.fsType);
  EXPECT_EQ("smmvar:" + image, m.source);
  pid_t server = LockHolder(image);
  EXPECT_GT(server, 0);

  r = RunWithEfivarfs(mnt, "efibootmgr -o 2,1");
  EXPECT_EQ(0, r.code) << r.err;
  // One image, one running driver.
  std::string other = dir.Path("other");
  ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
  r = Cli("mount " + other);
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("mounted already")) << r.err;
  EXPECT_FALSE(Mounted(other));

  r = Cli("umount " + mnt);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_FALSE(Mounted(mnt));
  // umount returned after the driver was off: its process has let the image go.
  EXPECT_EQ(0, LockHolder(image));
  r = Cli("boot list");
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001")) << r.out << r.err;
}

TEST_F(MountDaemon, ATerminationSignalUnmountsAndPowersOff) {
  ASSERT_EQ(0, Cli("mount " + mnt + " --boot-time").code);
  pid_t server = LockHolder(image);
  ASSERT_GT(server, 0);
  ASSERT_EQ(0, ::kill(server, SIGTERM));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((Mounted(mnt) || LockHolder(image) != 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Mounted(mnt));
  EXPECT_EQ(0, LockHolder(image));
}

TEST_F(MountDaemon, AStartThatFailsIsReportedByTheCommand) {
  // Not a store: the background process ends before mounting, with its reason.
  WriteBytes(dir.Path("junk.img"), smmvar::Bytes(0x20000, 0x5A));
  RunResult r = Cli("--image " + dir.Path("junk.img") + " mount " + mnt);
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("junk.img")) << r.err;
  EXPECT_FALSE(Mounted(mnt));
  r = Cli("mount " + dir.Path("nowhere"));
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("not a directory")) << r.err;
  r = Cli("umount " + mnt);
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("not an smmvar mount")) << r.err;
}
