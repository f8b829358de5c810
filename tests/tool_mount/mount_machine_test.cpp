// `smmvar mount` over the real driver booted in the simulated machine (the
// smmvar binary's MachineHost), with
// the Linux tools from Debian as the clients: what an operating system's
// efibootmgr, efivar and mokutil see and may change, and that a write the
// driver refuses reaches them as efivarfs's errno and leaves the image as it
// was.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "mount_fixture.h"
#include "smmvar/decode.h"
#include "smmvar/json.h"
#include "smmvar/machine_host.h"
#include "support/secureboot_kit.h"

using namespace smmvar;

namespace {

const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const char* kVendor = "5a6b7c8d-1e2f-4a3b-9c0d-1e2f3a4b5c6d";

Bytes Content(uint32_t attributes, Bytes data) { return EfivarfsEncode(attributes, data); }

// Sets or clears FS_IMMUTABLE_FL through a descriptor opened for reading, as
// chattr and libefivar do: 0 or errno.
int SetImmutable(int fd, bool on, long* before = nullptr) {
  long attrs = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0) return errno;
  if (before) *before = attrs;
  attrs = on ? attrs | long(FS_IMMUTABLE_FL) : attrs & ~long(FS_IMMUTABLE_FL);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &attrs) != 0 ? errno : 0;
}

// One write(2) of content, in libefivar's order: an existing file is opened
// for reading and its immutable flag cleared first, then it is opened for
// writing (created when missing) and written; the flag is put back after.
// 0 or the errno of the first failing call.  (Opening an immutable file for
// writing straight away fails on the flag alone, before the driver is asked.)
int WriteAsLibefivar(const std::string& path, const Bytes& content) {
  int rfd = ::open(path.c_str(), O_RDONLY);
  long before = 0;
  if (rfd >= 0)
    if (int e = SetImmutable(rfd, false, &before)) {
      ::close(rfd);
      return e;
    }
  int err = 0;
  int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (wfd < 0) {
    err = errno;
  } else {
    ssize_t n = ::write(wfd, content.data(), content.size());
    err = n < 0 ? errno : (size_t(n) == content.size() ? 0 : EIO);
    ::close(wfd);
  }
  if (rfd >= 0) {
    if (before & long(FS_IMMUTABLE_FL)) SetImmutable(rfd, true);
    ::close(rfd);
  }
  return err;
}

class MountOverMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!LiveMount::FuseAvailable(why)) GTEST_SKIP() << why;
    image = dir.Path("nvram.img");
    mnt = dir.Path("efivars");
    ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0755));
    // The built-in sample, installed by the driver's first boot.
    RunResult r = RunSmmvar(&host, {"info"}, image);
    ASSERT_EQ(0, r.code) << r.err;
  }
  std::string F(const std::string& name, const char* guid = kGlobal) { return mnt + "/" + name + "-" + guid; }
  RunResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--image", image});
    return RunSmmvar(&host, args, image);
  }

  ScratchDir dir;
  MachineHost host;  // the smmvar binary's own
  std::string image, mnt;
  LiveMount mount{host};  // last: unmounted before the rest goes
};

}  // namespace

TEST_F(MountOverMachine, EfibootmgrShowsTheBootEntriesAndItsChangesReachTheImage) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  RunResult r = RunWithEfivarfs(mnt, "efibootmgr -v");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0001,0002")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Boot0001* Linux Boot Manager")) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("HD(1,GPT,3c9a1e2b-7d4f-4e21-8b5a-6c0d9e1f2a3b,0x800,0x100000)/File(\\EFI\\systemd\\systemd-bootx64.efi)"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Boot0002* UEFI PXEv4 (MAC:525400123456)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("MAC(525400123456,1)")) << r.out;

  r = RunWithEfivarfs(mnt, "efibootmgr -o 2,1");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunWithEfivarfs(mnt, "efibootmgr -n 2");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunWithEfivarfs(mnt, "efibootmgr");
  EXPECT_NE(std::string::npos, r.out.find("BootNext: 0002")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001")) << r.out;
  // A deleted entry (unlink through libefivar) leaves BootOrder too.
  const Bytes pxe = ReadBytes(F("Boot0002"));
  r = RunWithEfivarfs(mnt, "efibootmgr -b 3 -B");
  EXPECT_NE(0, r.code);  // there is no Boot0003
  ASSERT_EQ(0, WriteAsLibefivar(F("Boot0003"), pxe));
  r = RunWithEfivarfs(mnt, "efibootmgr -o 2,1,3");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunWithEfivarfs(mnt, "efibootmgr -b 3 -B");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001\n")) << r.out;
  ASSERT_EQ(0, mount.Unmount().code);

  // A new boot over the image, as the tool's own commands do.
  r = Tool({"boot", "list"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootNext: 0002")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001")) << r.out;
  EXPECT_EQ("02000100\n", Tool({"get", "BootOrder", "--hex"}).out);
  EXPECT_EQ("0200\n", Tool({"get", "BootNext", "--hex"}).out);
  EXPECT_NE(0, Tool({"get", "Boot0003", "--hex"}).code);
}

TEST_F(MountOverMachine, EfivarListsWhatTheRuntimeListShowsAndCreatesVariables) {
  RunResult r = Tool({"list", "--runtime", "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  std::set<std::string> want = EfivarNames(r.out);
  ASSERT_FALSE(want.empty());
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  r = RunWithEfivarfs(mnt, "efivar -l");
  ASSERT_EQ(0, r.code) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(want, std::set<std::string>(lines.begin(), lines.end())) << r.out;
  // Boot-services-only variables are not there at runtime.
  EXPECT_EQ(0u, want.count(std::string(kVendor) + "-BoardSerial"));

  WriteBytes(dir.Path("value"), {'h', 'e', 'l', 'l', 'o'});
  r = RunWithEfivarfs(mnt, "efivar -n 12345678-1234-1234-1234-123456789abc-Greeting -w -t 7 -f " + dir.Path("value"));
  EXPECT_EQ(0, r.code) << r.out << r.err;
  r = RunWithEfivarfs(mnt, "efivar -n 12345678-1234-1234-1234-123456789abc-Greeting -p");
  EXPECT_NE(std::string::npos, r.out.find("hello")) << r.out << r.err;
  ASSERT_EQ(0, mount.Unmount().code);
  r = Tool({"get", "Greeting", "--guid", "12345678-1234-1234-1234-123456789abc", "--json"});
  EXPECT_NE(std::string::npos, r.out.find("\"attributes\": \"NV,BS,RT\"")) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"data\": \"68656c6c6f\"")) << r.out;
}

TEST_F(MountOverMachine, MokutilReportsTheSecureBootStateTheStoreHolds) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  RunResult r = RunWithEfivarfs(mnt, "mokutil --sb-state");
  EXPECT_NE(std::string::npos, r.out.find("SecureBoot disabled")) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Platform is in Setup Mode")) << r.out << r.err;
  ASSERT_EQ(0, mount.Unmount().code);

  // Enrolled a PK, the store is in user mode: Secure Boot is on.
  sbtest::SecureBootKit kit;
  const sbtest::KeyPair& pk = kit.SelfSigned("PK");
  r = Tool({"secureboot", "enroll", "--pk", pk.CertPath});
  ASSERT_EQ(0, r.code) << r.err;
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  r = RunWithEfivarfs(mnt, "mokutil --sb-state");
  EXPECT_NE(std::string::npos, r.out.find("SecureBoot enabled")) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Setup Mode")) << r.out;
}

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

TEST_F(MountOverMachine, AReadOnlyMountChangesNoByte) {
  const Bytes before = ReadBytes(image);
  ASSERT_TRUE(mount.Mount(image, mnt, {"--read-only"})) << mount.MountResult().err;
  RunResult r = RunWithEfivarfs(mnt, "efibootmgr -o 2,1");
  EXPECT_NE(0, r.code);
  r = RunWithEfivarfs(mnt, "efibootmgr -v");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0001,0002")) << r.out;
  EXPECT_EQ(EROFS, WriteAsLibefivar(F("BootOrder"), Content(0x07, {2, 0, 1, 0})));
  EXPECT_NE(0, ::unlink(F("Boot0002").c_str()));
  EXPECT_EQ(EROFS, errno);
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(MountOverMachine, TheBootTimeViewShowsEveryVariableUnderTheBootTimeRules) {
  ASSERT_TRUE(mount.Mount(image, mnt, {"--boot-time"})) << mount.MountResult().err;
  EXPECT_EQ(Content(0x03, {'S', 'N', '-', '0', '0', '4', '2', 0}), ReadBytes(F("BoardSerial", kVendor)));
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
  // Before the end of boot services a boot-services-only variable may be made.
  EXPECT_EQ(0, WriteAsLibefivar(F("Early", kVendor), Content(0x03, {1})));
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ("01\n", Tool({"get", "Early", "--guid", kVendor, "--hex"}).out);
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
