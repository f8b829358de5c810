// `smmvar mount` through the kernel, over the tool tests' fake driver: the
// FUSE binding with plain system calls, the errno of every refusal the fake
// can be told to answer, and what the fake counts of the requests it was sent.
// (mount_hosts_test.cpp runs the Linux tools over this fake and over the real
// driver alike.)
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
#include "smmvar/views/decode.h"
#include "smmvar/base/json.h"
#include "state/varstore.h"

using namespace smmvar;

namespace {

const char* kDeployment = "97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6";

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
    if (!rig.Ready(why)) GTEST_SKIP() << why;
  }
  std::string F(const std::string& name, const char* guid = kGlobal) { return rig.F(name, guid); }
  RunResult Tool(std::vector<std::string> args) { return rig.Tool(std::move(args)); }
  int Sets() { return host.requests[0xC000000000000002ull]; }

  FakeDriverHost host;
  MountRig rig{host};
  const std::string& image = rig.image;
  const std::string& mnt = rig.mnt;
  LiveMount& mount = rig.mount;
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

TEST_F(MountOverFake, AReadOnlyMountBootsOverAPrivateCopyAndSendsNoWrite) {
  int sets = Sets();
  ASSERT_TRUE(mount.Mount(image, mnt, {"--read-only"})) << mount.MountResult().err;
  EXPECT_FALSE(host.bootHadSink.back());
  RunResult r = RunWithEfivarfs(mnt, "efibootmgr -o 2,1");
  EXPECT_NE(0, r.code);
  EXPECT_EQ(EROFS, WriteWhole(F("BootOrder"), Content(0x07, {2, 0})));
  ASSERT_EQ(0, mount.Unmount().code);
  EXPECT_EQ(sets, Sets());
}

TEST_F(MountOverFake, TheBootTimeViewNeverEndsBootServices) {
  ASSERT_TRUE(mount.Mount(image, mnt, {"--boot-time"})) << mount.MountResult().err;
  EXPECT_EQ(0u, host.requests[0xC000000000000005ull]);  // no COMM_EXIT_BOOT_SERVICES
  EXPECT_EQ(Content(0x03, {'S', 'N', '-', '0', '0', '4', '2', 0}), ReadBytes(F("BoardSerial", kVendor)));
}
