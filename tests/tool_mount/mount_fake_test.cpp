// `smmvar mount` through the kernel, over the tool tests' fake driver: the
// FUSE binding, the command's options and its lock, plain system calls and
// the Linux tools.  (mount_machine_test.cpp does the same over the real
// driver booted in the host machine.)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "mount_fixture.h"
#include "smmvar/decode.h"
#include "smmvar/json.h"
#include "state/varstore.h"

using namespace smmvar;

namespace {

const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const char* kVendor = "5a6b7c8d-1e2f-4a3b-9c0d-1e2f3a4b5c6d";
const char* kDeployment = "97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6";

Bytes Content(uint32_t attributes, Bytes data) { return EfivarfsEncode(attributes, data); }

// write(2) of the whole content on a file opened for writing: 0 or errno.
int WriteWhole(const std::string& path, const Bytes& content, int flags = O_WRONLY) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, content.data(), content.size());
  int err = n < 0 ? errno : (size_t(n) == content.size() ? 0 : EIO);
  ::close(fd);
  return err;
}

// A file descriptor closed on every path, so that a failed assertion leaves
// no file of the mount open (it could not be unmounted then).
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  operator int() const { return fd; }
};

class MountOverFake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!LiveMount::FuseAvailable(why)) GTEST_SKIP() << why;
    image = dir.Path("nvram.img");
    mnt = dir.Path("efivars");
    ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0755));
    RunResult r = RunSmmvar(&host, {"info"}, image);  // the sample image
    ASSERT_EQ(0, r.code) << r.err;
  }
  std::string F(const std::string& name, const char* guid = kGlobal) { return mnt + "/" + name + "-" + guid; }
  RunResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--image", image});
    return RunSmmvar(&host, args, image);
  }
  int Sets() { return host.requests[0xC000000000000002ull]; }

  ScratchDir dir;
  FakeDriverHost host;
  std::string image, mnt;
  LiveMount mount{host};  // last: unmounted before the rest goes
};

}  // namespace

TEST_F(MountOverFake, SystemCallsSeeAnEfivarfs) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  std::set<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(mnt)) files.insert(e.path().filename().string());
  EXPECT_TRUE(files.count(std::string("Boot0001-") + kGlobal));
  EXPECT_TRUE(files.count(std::string("BootOrder-") + kGlobal));
  // The runtime view: boot-services-only variables are not there.
  EXPECT_FALSE(files.count(std::string("BoardSerial-") + kVendor));

  EXPECT_EQ(Content(0x07, {1, 0, 2, 0}), ReadBytes(F("BootOrder")));
  struct stat st;
  ASSERT_EQ(0, ::stat(F("BootOrder").c_str(), &st));
  EXPECT_EQ(8, st.st_size);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  EXPECT_EQ(0, WriteWhole(F("BootOrder"), Content(0x07, {2, 0, 1, 0})));
  EXPECT_EQ(Content(0x07, {2, 0, 1, 0}), ReadBytes(F("BootOrder")));
  // O_TRUNC, as a shell's '>' opens, is allowed and changes nothing by itself.
  EXPECT_EQ(0, WriteWhole(F("Timeout"), Content(0x07, {3, 0}), O_WRONLY | O_TRUNC));
  EXPECT_EQ(Content(0x07, {3, 0}), ReadBytes(F("Timeout")));

  // A new file: created empty, a variable from its first write.
  Bytes red = Content(0x07, {'r', 'e', 'd'});
  {
    Fd fd(::open(F("Color", kVendor).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(0, ::fstat(fd, &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(ssize_t(red.size()), ::write(fd, red.data(), red.size()));
  }
  EXPECT_EQ(red, ReadBytes(F("Color", kVendor)));
  // A name that is not Name-GUID cannot be made.
  EXPECT_EQ(EINVAL, WriteWhole(mnt + "/Color", red, O_WRONLY | O_CREAT));

  EXPECT_EQ(0, ::unlink(F("Boot0002").c_str()));
  EXPECT_NE(0, ::stat(F("Boot0002").c_str(), &st));
  EXPECT_EQ(ENOENT, errno);

  struct statfs sf;
  ASSERT_EQ(0, ::statfs(mnt.c_str(), &sf));
  EXPECT_EQ(0x65735546, sf.f_type);  // FUSE's own magic: the kernel fills it in
  EXPECT_GT(sf.f_blocks, 0u);

  RunResult r = mount.Unmount();
  EXPECT_EQ(0, r.code) << r.err;
  // What the mount accepted is in the image.
  r = Tool({"get", "BootOrder", "--hex"});
  EXPECT_EQ("02000100\n", r.out) << r.err;
  r = Tool({"get", "Color", "--guid", kVendor, "--hex"});
  EXPECT_EQ("726564\n", r.out) << r.err;
  EXPECT_NE(0, Tool({"get", "Boot0002", "--hex"}).code);
}

TEST_F(MountOverFake, RefusedWritesFailWithTheirErrnoAndChangeNothing) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  const Bytes before = ReadBytes(image);
  const std::pair<EFI_STATUS, int> cases[] = {
      {EFI_WRITE_PROTECTED, EPERM},    {EFI_SECURITY_VIOLATION, EACCES}, {EFI_OUT_OF_RESOURCES, ENOSPC},
      {EFI_INVALID_PARAMETER, EINVAL}, {EFI_NOT_FOUND, ENOENT},          {EFI_DEVICE_ERROR, EIO},
  };
  for (auto [status, err] : cases) {
    host.refuse[u"Timeout"] = status;
    EXPECT_EQ(err, WriteWhole(F("Timeout"), Content(0x07, {9, 0}))) << StatusName(status);
    errno = 0;
    EXPECT_NE(0, ::unlink(F("Timeout").c_str()));
    EXPECT_EQ(err, errno) << StatusName(status);
    EXPECT_EQ(Content(0x07, {5, 0}), ReadBytes(F("Timeout"))) << StatusName(status);
  }
  host.refuse.clear();
  // Refused before any request: too short, unknown attribute bits.
  int sets = Sets();
  EXPECT_EQ(EINVAL, WriteWhole(F("Timeout"), {7, 0}));
  EXPECT_EQ(EINVAL, WriteWhole(F("Timeout"), Content(0x107, {1, 0})));
  EXPECT_EQ(sets, Sets());
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(MountOverFake, TheImmutableFlagIsAnsweredAndKept) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  const std::string mode = F("DeploymentModeNv", kDeployment);
  Fd fd(::open(mode.c_str(), O_RDONLY));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  long flags = 0;
  ASSERT_EQ(0, ::ioctl(fd, FS_IOC_GETFLAGS, &flags)) << std::strerror(errno);
  EXPECT_EQ(FS_IMMUTABLE_FL, flags);
  EXPECT_EQ(EPERM, WriteWhole(mode, Content(0x07, {0})));
  EXPECT_NE(0, ::unlink(mode.c_str()));
  EXPECT_EQ(EPERM, errno);
  long other = FS_IMMUTABLE_FL | FS_APPEND_FL;
  EXPECT_NE(0, ::ioctl(fd, FS_IOC_SETFLAGS, &other));
  long none = 0;
  ASSERT_EQ(0, ::ioctl(fd, FS_IOC_SETFLAGS, &none)) << std::strerror(errno);
  ASSERT_EQ(0, ::ioctl(fd, FS_IOC_GETFLAGS, &flags));
  EXPECT_EQ(0, flags);
  EXPECT_EQ(0, WriteWhole(mode, Content(0x07, {0})));
  // The boot manager's variables come without the flag.
  Fd order(::open(F("BootOrder").c_str(), O_RDONLY));
  ASSERT_GE(order, 0);
  ASSERT_EQ(0, ::ioctl(order, FS_IOC_GETFLAGS, &flags));
  EXPECT_EQ(0, flags);
}

TEST_F(MountOverFake, EfibootmgrListsAndChangesTheBootEntries) {
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  RunResult r = RunWithEfivarfs(mnt, "efibootmgr -v");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0001,0002")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Boot0001* Linux Boot Manager")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("HD(1,GPT,3c9a1e2b-7d4f-4e21-8b5a-6c0d9e1f2a3b,0x800,0x100000)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("File(\\EFI\\systemd\\systemd-bootx64.efi)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Boot0002* UEFI PXEv4 (MAC:525400123456)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("MAC(525400123456,1)")) << r.out;
  r = RunWithEfivarfs(mnt, "efibootmgr -o 2,1");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunWithEfivarfs(mnt, "efibootmgr -n 2");
  EXPECT_EQ(0, r.code) << r.err;
  r = mount.Unmount();
  ASSERT_EQ(0, r.code) << r.err;
  r = Tool({"boot", "list"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BootOrder: 0002,0001")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("BootNext: 0002")) << r.out;
  EXPECT_EQ("0200\n", Tool({"get", "BootNext", "--hex"}).out);
}

TEST_F(MountOverFake, EfivarListsWhatTheRuntimeListShowsAndWritesNewVariables) {
  RunResult r = Tool({"list", "--runtime", "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  std::set<std::string> want = EfivarNames(r.out);
  ASSERT_FALSE(want.empty());
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  r = RunWithEfivarfs(mnt, "efivar -l");
  ASSERT_EQ(0, r.code) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(want, std::set<std::string>(lines.begin(), lines.end()));

  WriteBytes(dir.Path("value"), {'h', 'e', 'l', 'l', 'o'});
  r = RunWithEfivarfs(mnt, "efivar -n 12345678-1234-1234-1234-123456789abc-Test -w -t 7 -f " + dir.Path("value"));
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ(Content(0x07, {'h', 'e', 'l', 'l', 'o'}), ReadBytes(mnt + "/Test-12345678-1234-1234-1234-123456789abc"));
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ("68656c6c6f\n", Tool({"get", "Test", "--guid", "12345678-1234-1234-1234-123456789abc", "--hex"}).out);
}

TEST_F(MountOverFake, MokutilReadsTheSecureBootState) {
  // As a firmware's boot leaves them: setup mode, then user mode.
  host.volatileAtBoot = {{u"SetupMode", kGlobalVariableGuid, 0x06, {1}}, {u"SecureBoot", kGlobalVariableGuid, 0x06, {0}}};
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  RunResult r = RunWithEfivarfs(mnt, "mokutil --sb-state");
  EXPECT_NE(std::string::npos, r.out.find("SecureBoot disabled")) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Setup Mode")) << r.out << r.err;
  EXPECT_EQ(Content(0x06, {1}), ReadBytes(F("SetupMode")));
  ASSERT_EQ(0, mount.Unmount().code);
  host.volatileAtBoot = {{u"SetupMode", kGlobalVariableGuid, 0x06, {0}}, {u"SecureBoot", kGlobalVariableGuid, 0x06, {1}}};
  ASSERT_TRUE(mount.Mount(image, mnt)) << mount.MountResult().err;
  r = RunWithEfivarfs(mnt, "mokutil --sb-state");
  EXPECT_NE(std::string::npos, r.out.find("SecureBoot enabled")) << r.out << r.err;
}

TEST_F(MountOverFake, AReadOnlyMountBootsMemoryOnlyAndChangesNoByte) {
  const Bytes before = ReadBytes(image);
  int sets = Sets();
  ASSERT_TRUE(mount.Mount(image, mnt, {"--read-only"})) << mount.MountResult().err;
  EXPECT_TRUE(host.bootFlags.back() & STORE_FLAG_MEMORY_ONLY);
  RunResult r = RunWithEfivarfs(mnt, "efibootmgr -o 2,1");
  EXPECT_NE(0, r.code);
  EXPECT_EQ(EROFS, WriteWhole(F("BootOrder"), Content(0x07, {2, 0})));
  EXPECT_NE(0, ::unlink(F("Boot0001").c_str()));
  EXPECT_EQ(EROFS, errno);
  EXPECT_EQ(EROFS, WriteWhole(F("New", kVendor), Content(0x07, {1}), O_WRONLY | O_CREAT));
  EXPECT_EQ(Content(0x07, {1, 0, 2, 0}), ReadBytes(F("BootOrder")));
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ(sets, Sets());
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(MountOverFake, BootTimeShowsEveryVariableAndOneImageMountsOnce) {
  ASSERT_TRUE(mount.Mount(image, mnt, {"--boot-time"})) << mount.MountResult().err;
  EXPECT_EQ(0u, host.requests[0xC000000000000005ull]);  // no COMM_EXIT_BOOT_SERVICES
  EXPECT_EQ(Content(0x03, {'S', 'N', '-', '0', '0', '4', '2', 0}), ReadBytes(F("BoardSerial", kVendor)));
  // The same image elsewhere: refused while this mount's driver runs.
  std::string other = dir.Path("other");
  ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
  RunResult r = Tool({"mount", other, "--foreground"});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("mounted already")) << r.err;
  // The same mount point again.
  r = Tool({"mount", mnt, "--foreground"});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("an smmvar mount already")) << r.err;
  // umount of something that is not a mount.
  r = Tool({"umount", other});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("not an smmvar mount")) << r.err;
}
