// smmvar run: the Linux tools of UEFI variables, unchanged, against an image
// whose variables the command sees at /sys/firmware/efi/efivars, in a mount
// namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "binary_fixture.h"
#include "mount_fixture.h"

using namespace smmvar;
using namespace bintest;

namespace {

class RunCommand : public SmmvarBinary {
 protected:
  void SetUp() override {
    std::string why;
    if (!LiveMount::FuseAvailable(why)) GTEST_SKIP() << why;
    img = Sample();
  }
  RunResult In(const std::string& command, const std::string& options = "") {
    return On(img, "run " + options + " -- " + command);
  }
  std::string img;
};

TEST_F(RunCommand, EfibootmgrAndEfivarReadAndWriteTheImage) {
  RunResult r = In("efibootmgr");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "BootOrder: 0001,0002")) << r.out;
  EXPECT_TRUE(Has(r.out, "Boot0001* Linux Boot Manager")) << r.out;
  // A write reaches the image, and the next command reads it back.
  r = In("efibootmgr -n 2");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("0200\n", On(img, "get BootNext --hex").out);
  r = In("efivar -l");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "8be4df61-93ca-11d2-aa0d-00e098032b8c-BootNext")) << r.out;
  r = In("efivar -p -n 8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "Attributes:")) << r.out;
  EXPECT_TRUE(Has(r.out, "05 00")) << r.out;
  // --read-only: a write is refused and nothing changes.
  const Bytes before = ReadBytes(img);
  r = In("efibootmgr -n 1", "--read-only");
  EXPECT_NE(0, r.code);
  EXPECT_EQ(before, ReadBytes(img));
}

TEST_F(RunCommand, EfitoolsAndMokutilSeeTheKeysAsOnAMachine) {
  // efi-readvar and efi-updatevar look for a mount of type efivarfs in 'mount -l'.
  RunResult r = In("sh -c 'mount -l | grep /sys/firmware/efi/efivars'");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "on /sys/firmware/efi/efivars type efivarfs")) << r.out;
  r = In("mokutil --sb-state");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "SecureBoot disabled")) << r.out;
  EXPECT_TRUE(Has(r.out, "Setup Mode")) << r.out;
  ASSERT_EQ(0, Run("secureboot keygen " + P("k") + " --cn Run --time '2024-03-01 10:00:00'").code);
  for (const char* var : {"db", "KEK", "PK"}) {
    r = In(std::string("efi-updatevar -f ") + P("k/") + var + ".auth " + var);
    ASSERT_EQ(0, r.code) << var << ": " << r.out << r.err;
  }
  EXPECT_TRUE(Has(On(img, "secureboot status").out, "SetupMode: 0"));
  r = In("efi-readvar -v db");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "CN=Run db")) << r.out;
  r = In("mokutil --sb-state");
  EXPECT_TRUE(Has(r.out, "SecureBoot enabled")) << r.out;
  r = In("mokutil --kek");
  EXPECT_TRUE(Has(r.out, "Subject: CN=Run KEK")) << r.out << r.err;
  // In user mode an unsigned key is refused, as firmware refuses it.
  r = In("efi-updatevar -f " + P("k/db.esl") + " db");
  EXPECT_NE(0, r.code);
}

TEST_F(RunCommand, TheMountIsTheCommandsAloneAndSoIsTheExitStatus) {
  // The test's own namespace never sees it, during the run or after it.
  // (Other tests' mounts come and go meanwhile: only the one at efivars counts.)
  RunResult r = In("sh -c 'grep -c \" /sys/firmware/efi/efivars .* fuse.smmvar \" /proc/self/mountinfo; "
                   "grep -c \" /sys/firmware/efi/efivars .* fuse.smmvar \" /proc/" + std::to_string(::getpid()) + "/mountinfo'");
  EXPECT_EQ("1\n0\n", r.out) << r.err;
  EXPECT_EQ(1, r.code);  // grep found nothing in the second
  // The host's /sys/firmware entries are still there beside efi.
  r = In("ls /sys/firmware");
  for (auto& e : std::filesystem::directory_iterator("/sys/firmware"))
    EXPECT_TRUE(Has(r.out, e.path().filename().string() + "\n")) << e.path() << "\n" << r.out;
  EXPECT_TRUE(Has(r.out, "efi\n")) << r.out;
  EXPECT_EQ(3, In("sh -c 'exit 3'").code);
  EXPECT_EQ(128 + 9, In("sh -c 'kill -9 $$'").code);
  r = In("no-such-program-here");
  EXPECT_EQ(127, r.code);
  EXPECT_EQ("smmvar: no-such-program-here: No such file or directory\n", r.err);
  r = On(img, "run");
  EXPECT_EQ(2, r.code);
  // The image is free again once the command ended.
  EXPECT_EQ(0, On(img, "set Timeout --data-hex 0700").code);
}

TEST_F(RunCommand, AnOvmfVarsFileIsServedReadOnly) {
  const char* ms = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
  if (!std::filesystem::exists(ms)) GTEST_SKIP() << ms << " is missing (ovmf)";
  std::filesystem::copy_file(ms, P("vars.fd"));
  const Bytes before = ReadBytes(P("vars.fd"));
  RunResult r = On(P("vars.fd"), "run --read-only -- efi-readvar -v KEK");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "CN=Microsoft Corporation KEK CA 2011")) << r.out;
  r = On(P("vars.fd"), "run -- efibootmgr");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "smmvar does not write this format")) << r.err;
  EXPECT_EQ(before, ReadBytes(P("vars.fd")));
}

TEST_F(RunCommand, WithoutRootInAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tests run as root here and in CI; this one drops to nobody";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
  std::filesystem::permissions(dir.Dir(), std::filesystem::perms::all);
  std::filesystem::permissions(img, std::filesystem::perms::owner_all | std::filesystem::perms::group_all |
                                        std::filesystem::perms::others_read | std::filesystem::perms::others_write);
  RunResult r = RunShell("cd " + dir.Dir() + " && setpriv --reuid=65534 --regid=65534 --clear-groups " SMMVAR_TOOL_BINARY " -i " +
                         img + " run -- efibootmgr");
  if (r.code == 2 && Has(r.err, "unprivileged user namespaces")) GTEST_SKIP() << r.err;
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "Boot0001* Linux Boot Manager")) << r.out;
}

}  // namespace
