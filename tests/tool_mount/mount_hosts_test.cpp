// `smmvar mount` with the Linux tools as its clients, over both hosts: the
// tool tests' fake driver and the real driver booted in the simulated machine
// (the smmvar binary's MachineHost).  What efibootmgr, efivar and mokutil see
// and may change must be the same over either; what only one host can show
// is in mount_fake_test.cpp and mount_machine_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "fake_driver.h"
#include "mount_fixture.h"
#include "smmvar/machine/machine_host.h"
#include "support/secureboot_kit.h"

using namespace smmvar;

namespace {

enum class Host { Fake, Machine };

std::string HostName(const ::testing::TestParamInfo<Host>& info) {
  return info.param == Host::Fake ? "Fake" : "Machine";
}

class MountOverEitherHost : public ::testing::TestWithParam<Host> {
 protected:
  void SetUp() override {
    std::string why;
    if (!rig.Ready(why)) GTEST_SKIP() << why;
  }

  // The Secure Boot state the next boot comes up in: setup mode (no platform
  // key) or user mode (one enrolled).  The fake is told what its boot leaves
  // in the volatile store; the real driver is given a PK.
  void BootInSetupMode() {
    if (GetParam() == Host::Fake)
      fake.volatileAtBoot = {{u"SetupMode", kGlobalVariableGuid, 0x06, {1}},
                             {u"SecureBoot", kGlobalVariableGuid, 0x06, {0}}};
  }
  void BootInUserMode() {
    if (GetParam() == Host::Fake) {
      fake.volatileAtBoot = {{u"SetupMode", kGlobalVariableGuid, 0x06, {0}},
                             {u"SecureBoot", kGlobalVariableGuid, 0x06, {1}}};
      return;
    }
    const sbtest::KeyPair& pk = kit.SelfSigned("PK");
    RunResult r = rig.Tool({"secureboot", "enroll", "--pk", pk.CertPath});
    ASSERT_EQ(0, r.code) << r.err;
  }

  FakeDriverHost fake;
  MachineHost machine;  // the smmvar binary's own
  MountRig rig{GetParam() == Host::Fake ? static_cast<DriverHost&>(fake) : machine};
  sbtest::SecureBootKit kit;
};

}  // namespace

TEST_P(MountOverEitherHost, EfibootmgrListsAndChangesTheBootEntries) {
  ASSERT_TRUE(rig.mount.Mount(rig.image, rig.mnt)) << rig.mount.MountResult().err;
  RunResult r = RunWithEfivarfs(rig.mnt, "efibootmgr -v");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0001,0002")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Boot0001* Linux Boot Manager")) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("HD(1,GPT,3c9a1e2b-7d4f-4e21-8b5a-6c0d9e1f2a3b,0x800,0x100000)/"
                       "File(\\EFI\\systemd\\systemd-bootx64.efi)"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Boot0002* UEFI PXEv4 (MAC:525400123456)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("MAC(525400123456,1)")) << r.out;

  r = RunWithEfivarfs(rig.mnt, "efibootmgr -o 2,1");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunWithEfivarfs(rig.mnt, "efibootmgr -n 2");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunWithEfivarfs(rig.mnt, "efibootmgr");
  EXPECT_NE(std::string::npos, r.out.find("BootNext: 0002")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001")) << r.out;
  // A deleted entry (unlink through libefivar) leaves BootOrder too.
  const Bytes pxe = ReadBytes(rig.F("Boot0002"));
  r = RunWithEfivarfs(rig.mnt, "efibootmgr -b 3 -B");
  EXPECT_NE(0, r.code);  // there is no Boot0003
  ASSERT_EQ(0, WriteAsLibefivar(rig.F("Boot0003"), pxe));
  r = RunWithEfivarfs(rig.mnt, "efibootmgr -o 2,1,3");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunWithEfivarfs(rig.mnt, "efibootmgr -b 3 -B");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001\n")) << r.out;
  ASSERT_EQ(0, rig.mount.Unmount().code);

  // A new boot over the image, as the tool's own commands do.
  r = rig.Tool({"boot", "list"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootNext: 0002")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001")) << r.out;
  EXPECT_EQ("02000100\n", rig.Tool({"get", "BootOrder", "--hex"}).out);
  EXPECT_EQ("0200\n", rig.Tool({"get", "BootNext", "--hex"}).out);
  EXPECT_NE(0, rig.Tool({"get", "Boot0003", "--hex"}).code);
}

TEST_P(MountOverEitherHost, EfivarListsWhatTheRuntimeListShowsAndCreatesVariables) {
  RunResult r = rig.Tool({"list", "--runtime", "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  std::set<std::string> want = EfivarNames(r.out);
  ASSERT_FALSE(want.empty());
  ASSERT_TRUE(rig.mount.Mount(rig.image, rig.mnt)) << rig.mount.MountResult().err;
  r = RunWithEfivarfs(rig.mnt, "efivar -l");
  ASSERT_EQ(0, r.code) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(want, std::set<std::string>(lines.begin(), lines.end())) << r.out;
  // Boot-services-only variables are not there at runtime.
  EXPECT_EQ(0u, want.count(std::string(kVendor) + "-BoardSerial"));

  const std::string guid = "12345678-1234-1234-1234-123456789abc";
  WriteBytes(rig.dir.Path("value"), {'h', 'e', 'l', 'l', 'o'});
  r = RunWithEfivarfs(rig.mnt, "efivar -n " + guid + "-Greeting -w -t 7 -f " + rig.dir.Path("value"));
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ(Content(0x07, {'h', 'e', 'l', 'l', 'o'}), ReadBytes(rig.mnt + "/Greeting-" + guid));
  r = RunWithEfivarfs(rig.mnt, "efivar -n " + guid + "-Greeting -p");
  EXPECT_NE(std::string::npos, r.out.find("hello")) << r.out << r.err;
  ASSERT_EQ(0, rig.mount.Unmount().code);
  EXPECT_EQ("68656c6c6f\n", rig.Tool({"get", "Greeting", "--guid", guid, "--hex"}).out);
  r = rig.Tool({"get", "Greeting", "--guid", guid, "--json"});
  EXPECT_NE(std::string::npos, r.out.find("\"attributes\": \"NV,BS,RT\"")) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"data\": \"68656c6c6f\"")) << r.out;
}

TEST_P(MountOverEitherHost, MokutilReportsTheSecureBootState) {
  BootInSetupMode();
  ASSERT_TRUE(rig.mount.Mount(rig.image, rig.mnt)) << rig.mount.MountResult().err;
  RunResult r = RunWithEfivarfs(rig.mnt, "mokutil --sb-state");
  EXPECT_NE(std::string::npos, r.out.find("SecureBoot disabled")) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Platform is in Setup Mode")) << r.out << r.err;
  EXPECT_EQ(Content(0x06, {1}), ReadBytes(rig.F("SetupMode")));
  ASSERT_EQ(0, rig.mount.Unmount().code);

  BootInUserMode();
  ASSERT_TRUE(rig.mount.Mount(rig.image, rig.mnt)) << rig.mount.MountResult().err;
  r = RunWithEfivarfs(rig.mnt, "mokutil --sb-state");
  EXPECT_NE(std::string::npos, r.out.find("SecureBoot enabled")) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Setup Mode")) << r.out;
}

TEST_P(MountOverEitherHost, AReadOnlyMountChangesNoByte) {
  const Bytes before = ReadBytes(rig.image);
  ASSERT_TRUE(rig.mount.Mount(rig.image, rig.mnt, {"--read-only"})) << rig.mount.MountResult().err;
  RunResult r = RunWithEfivarfs(rig.mnt, "efibootmgr -o 2,1");
  EXPECT_NE(0, r.code);
  r = RunWithEfivarfs(rig.mnt, "efibootmgr -v");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0001,0002")) << r.out;
  EXPECT_EQ(EROFS, WriteWhole(rig.F("BootOrder"), Content(0x07, {2, 0})));
  EXPECT_EQ(EROFS, WriteAsLibefivar(rig.F("BootOrder"), Content(0x07, {2, 0, 1, 0})));
  for (const char* option : {"Boot0001", "Boot0002"}) {
    errno = 0;
    EXPECT_NE(0, ::unlink(rig.F(option).c_str())) << option;
    EXPECT_EQ(EROFS, errno) << option;
  }
  EXPECT_EQ(EROFS, WriteWhole(rig.F("New", kVendor), Content(0x07, {1}), O_WRONLY | O_CREAT));
  EXPECT_EQ(Content(0x07, {1, 0, 2, 0}), ReadBytes(rig.F("BootOrder")));
  ASSERT_EQ(0, rig.mount.Unmount().code);
  EXPECT_EQ(before, ReadBytes(rig.image));
}

TEST_P(MountOverEitherHost, TheBootTimeViewShowsEveryVariableAndOneImageMountsOnce) {
  ASSERT_TRUE(rig.mount.Mount(rig.image, rig.mnt, {"--boot-time"})) << rig.mount.MountResult().err;
  EXPECT_EQ(Content(0x03, {'S', 'N', '-', '0', '0', '4', '2', 0}),
            ReadBytes(rig.F("BoardSerial", kVendor)));
  // The same image elsewhere: refused while this mount's driver runs.
  std::string other = rig.dir.Path("other");
  ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
  RunResult r = rig.Tool({"mount", other, "--foreground"});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("mounted already")) << r.err;
  // The same mount point again.
  r = rig.Tool({"mount", rig.mnt, "--foreground"});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("an smmvar mount already")) << r.err;
  // umount of something that is not a mount.
  r = rig.Tool({"umount", other});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("not an smmvar mount")) << r.err;
  // Before the end of boot services a boot-services-only variable may be made.
  EXPECT_EQ(0, WriteAsLibefivar(rig.F("Early", kVendor), Content(0x03, {1})));
  ASSERT_EQ(0, rig.mount.Unmount().code);
  EXPECT_EQ("01\n", rig.Tool({"get", "Early", "--guid", kVendor, "--hex"}).out);
}

INSTANTIATE_TEST_SUITE_P(Hosts, MountOverEitherHost, ::testing::Values(Host::Fake, Host::Machine),
                         HostName);
