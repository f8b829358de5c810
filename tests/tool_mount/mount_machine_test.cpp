// `smmvar mount` over the real driver booted in the simulated machine (the
// smmvar binary's MachineHost): that a write the driver's own rules refuse
// reaches the Linux tools as efivarfs's errno and leaves the image as it was,
// and that the tool's other commands go to the mount.  (mount_hosts_test.cpp
// runs the Linux tools over this driver and over the tool tests' fake alike.)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "mount_fixture.h"
#include "smmvar/views/decode.h"
#include "smmvar/base/json.h"
#include "smmvar/machine/machine_host.h"
#include "support/secureboot_kit.h"

using namespace smmvar;

namespace {

class MountOverMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rig.Ready(why)) GTEST_SKIP() << why;
  }
  std::string F(const std::string& name, const char* guid = kGlobal) { return rig.F(name, guid); }
  RunResult Tool(std::vector<std::string> args) { return rig.Tool(std::move(args)); }

  MachineHost host;  // the smmvar binary's own
  MountRig rig{host};
  ScratchDir& dir = rig.dir;
  const std::string& image = rig.image;
  const std::string& mnt = rig.mnt;
  LiveMount& mount = rig.mount;
};

}  // namespace

TEST_F(MountOverMachine, WritesTheDriverRefusesFailWithEfivarfsErrnoAndLeaveTheImage) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  const Bytes before = ReadBytes(image);
  const Bytes setupMode = ReadBytes(F("SetupMode"));
  ASSERT_EQ(Content(0x06, {1}), setupMode);

  // A read-only Secure Boot variable.  At runtime its volatile write is
  // refused before its name is looked at (EFI_INVALID_PARAMETER); its
  // deletion, the immutable flag cleared, meets the read-only rule
  // (EFI_WRITE_PROTECTED).  (The boot-time view shows the write refused as
  // read-only too.)
  EXPECT_EQ(EINVAL, WriteAsLibefivar(F("SetupMode"), Content(0x06, {0})));
  {
    int fd = ::open(F("SetupMode").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(0, SetImmutable(fd, false));
    errno = 0;
    EXPECT_NE(0, ::unlink(F("SetupMode").c_str()));
    EXPECT_EQ(EPERM, errno);
    ::close(fd);
  }
  // An attribute change from non-volatile to volatile: EFI_INVALID_PARAMETER.
  EXPECT_EQ(EINVAL, WriteAsLibefivar(F("Timeout"), Content(0x06, {9, 0})));
  // More than the store can hold: EFI_OUT_OF_RESOURCES.
  EXPECT_EQ(ENOSPC, WriteAsLibefivar(F("Huge", kVendor), Content(0x07, Bytes(0x30000, 0xA5))));
  // A boot-services-only variable at runtime.
  EXPECT_EQ(EINVAL, WriteAsLibefivar(F("Late", kVendor), Content(0x03, {1})));
  // The same refusals through the real client, which reports the errno's text.
  WriteBytes(dir.Path("nine"), {9, 0});
  RunResult r = RunWithEfivarfs(mnt, std::string("efivar -n ") + kGlobal + "-Timeout -w -t 6 -f " + dir.Path("nine"));
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.err.find(std::strerror(EINVAL))) << r.out << r.err;
  WriteBytes(dir.Path("huge"), Bytes(0x30000, 0xA5));
  r = RunWithEfivarfs(mnt, std::string("efivar -n ") + kVendor + "-Huge -w -t 7 -f " + dir.Path("huge"));
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.err.find(std::strerror(ENOSPC))) << r.out << r.err;

  EXPECT_EQ(setupMode, ReadBytes(F("SetupMode")));
  EXPECT_EQ(Content(0x07, {5, 0}), ReadBytes(F("Timeout")));
  struct stat st;
  bool hugeHoldsData = ::stat(F("Huge", kVendor).c_str(), &st) == 0 && st.st_size > 0;
  EXPECT_FALSE(hugeHoldsData);
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(MountOverMachine, TheBootTimeViewRefusesTheReadOnlySecureBootVariables) {
  ASSERT_TRUE(mount.Mount(image, mnt, {"--boot-time"})) << mount.MountResult().err;
  // A read-only Secure Boot variable that exists: EFI_WRITE_PROTECTED, to
  // the real client as to a plain write, and the image keeps its bytes.
  const Bytes before = ReadBytes(image);
  EXPECT_EQ(EPERM, WriteAsLibefivar(F("SetupMode"), Content(0x06, {0})));
  WriteBytes(dir.Path("zero"), {0});
  RunResult r = RunWithEfivarfs(mnt, std::string("efivar -n ") + kGlobal + "-SetupMode -w -t 6 -f " + dir.Path("zero"));
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.err.find(std::strerror(EPERM))) << r.out << r.err;
  EXPECT_EQ(Content(0x06, {1}), ReadBytes(F("SetupMode")));
  EXPECT_EQ(before, ReadBytes(image));
  ASSERT_EQ(0, mount.Unmount().code);
}

TEST_F(MountOverMachine, OtherCommandsAreSentToTheMountWhichKeepsEveryWrite) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  EXPECT_EQ(0, WriteAsLibefivar(F("Timeout"), Content(0x07, {3, 0})));
  // Neither writers nor readers change or read the image under the mount:
  // they are refused at once, with the mount's directory.
  const Bytes mounted = ReadBytes(image);
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"set", "Timeout", "--attrs", "NV,BS,RT", "--data-hex", "0700"}, {"boot", "order", "2"}, {"get", "Timeout"},
           {"--wait", "30", "compact"}}) {
    RunResult r = Tool(cmd);
    EXPECT_EQ(2, r.code) << cmd[0];
    EXPECT_NE(std::string::npos, r.err.find(image + " is mounted at " + mnt)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("or unmount it first with 'smmvar umount " + mnt + "'")) << r.err;
  }
  EXPECT_NE(std::string::npos, Tool({"set", "X", "--attrs", "NV,BS", "--string", "x"}).err.find("write through the mount"));
  EXPECT_EQ(mounted, ReadBytes(image));
  // The mount goes on taking writes, each on disk when its write(2) returns.
  EXPECT_EQ(0, WriteAsLibefivar(F("BootOrder"), Content(0x07, {2, 0, 1, 0})));
  EXPECT_EQ(0, WriteAsLibefivar(F("Late", kVendor), Content(0x07, {9})));
  EXPECT_EQ(0, ::unlink(F("Boot0002").c_str()));
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ("0300\n", Tool({"get", "Timeout", "--hex"}).out);
  EXPECT_EQ("02000100\n", Tool({"get", "BootOrder", "--hex"}).out);
  EXPECT_EQ("09\n", Tool({"get", "Late", "--guid", kVendor, "--hex"}).out);
  EXPECT_EQ(1, Tool({"get", "Boot0002"}).code);
  EXPECT_EQ(0, Tool({"check"}).code);
}

// The kernel keeps names and attributes between requests; every change made
// through the mount shows in the next stat at once: a value grown or shrunk,
// appended to (the file grows by the data alone, which the kernel cannot know),
// a variable removed and made again.
TEST_F(MountOverMachine, TheKernelsCachedAttributesFollowTheMountsOwnWrites) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  auto size = [&](const std::string& path) -> long {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -long(errno);
  };
  const std::string late = F("Late", kVendor);
  EXPECT_EQ(0, WriteAsLibefivar(late, Content(0x07, {1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(10, size(late));
  EXPECT_EQ(10, size(late)) << "asked again: the same";
  EXPECT_EQ(0, WriteAsLibefivar(late, Content(0x07, {9})));
  EXPECT_EQ(5, size(late));
  {
    // An append: the file grows by the data, not by the whole write.
    int ro = ::open(late.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0) << std::strerror(errno);
    EXPECT_EQ(0, SetImmutable(ro, false));
    ::close(ro);
    int fd = ::open(late.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const Bytes more = Content(0x47, {8, 8});
    EXPECT_EQ(ssize_t(more.size()), ::write(fd, more.data(), more.size())) << std::strerror(errno);
    ::close(fd);
  }
  EXPECT_EQ(7, size(late));
  EXPECT_EQ(0, WriteAsLibefivar(F("BootOrder"), Content(0x07, {2, 0, 1, 0, 3, 0})));
  EXPECT_EQ(10, size(F("BootOrder")));
  {
    int fd = ::open(late.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(0, SetImmutable(fd, false));
    ::close(fd);
  }
  EXPECT_EQ(0, ::unlink(late.c_str())) << std::strerror(errno);
  EXPECT_EQ(-ENOENT, size(late));
  EXPECT_EQ(0, WriteAsLibefivar(late, Content(0x07, {7, 7})));
  EXPECT_EQ(6, size(late));
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ("0707\n", Tool({"get", "Late", "--guid", kVendor, "--hex"}).out);
}
