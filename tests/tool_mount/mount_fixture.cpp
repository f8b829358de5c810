/*
 * Runs the smmvar mount command inside the test process and gives the tests helpers to work on the
 * mounted files. The command runs in the foreground on a thread of its own, over the test's driver
 * host, while the test thread watches the mount table to learn when the mount is up. Unmounting
 * makes the command return, and joining the thread then yields its result. Other helpers run shell
 * commands against the mount, write files in one call or the way libefivar does, and attach loop
 * devices.
 */
#include "mount_fixture.h"

#include "smmvar/base/json.h"
#include "smmvar/base/text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "smmvar/mount/mount.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsOurMount(const std::string& dir) {
  smmvar::MountTableEntry m;
  return smmvar::FindMountEntry(dir, m) && m.fsType == smmvar::kMountFsType;
}

}  // namespace

bool LiveMount::FuseAvailable(std::string& why) {
  if (!smmvar::MountSupported()) {
    why = "this build has no FUSE (libfuse3 was not found when it was configured)";
    return false;
  }
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why = "/dev/fuse cannot be opened here, so no FUSE file system can be mounted";
    return false;
  }
  ::close(fd);
  return true;
}

// Destroying a std::thread that is still joinable ends the process, so a test that stops early is
// unmounted and joined here.
LiveMount::~LiveMount() {
  if (thread_.joinable()) Unmount();
}

bool LiveMount::Mount(const std::string& image, const std::string& dir, const std::vector<std::string>& extra) {
  image_ = image;
  dir_ = dir;
  std::vector<std::string> args = {"--image", image, "mount", dir, "--foreground"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Cleared before the thread starts; clearing it later could wipe out the end of a command that
  // failed at once.
  done_ = false;
  thread_ = std::thread([this, args] {
    // The result is stored before done_ is set, so whoever sees done_ finds the command finished.
    result_ = RunSmmvar(&host_, args, image_);
    done_ = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsOurMount(dir)) return true;
    if (done_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // At the deadline the command may still be serving a late mount. Unmounting lets it return,
  // which the join below waits for.
  if (!done_) ::system(("fusermount3 -u " + dir + " 2>/dev/null").c_str());
  thread_.join();
  return false;
}

// Call once after a Mount that returned true: each path here joins the thread, and a failed Mount
// has joined it already. The result is that of the mount command, not of umount.
RunResult LiveMount::Unmount() {
  if (done_) {  // the mount ended by itself
    thread_.join();
    return result_;
  }
  RunResult u = RunSmmvar(&host_, {"umount", dir_}, image_);
  // The lazy unmount detaches the directory even with files open, so the join is not held up by
  // them.
  if (u.code != 0) {
    ADD_FAILURE() << "smmvar umount " << dir_ << ": " << u.err;
    ::system(("fusermount3 -u -z " + dir_ + " 2>/dev/null").c_str());
  }
  thread_.join();
  return result_;
}

RunResult RunWithEfivarfs(const std::string& dir, const std::string& command) {
  ScratchDir d;
  std::string cmd = "EFIVARFS_PATH='" + dir + "/' " + command + " >" + d.Path("out") + " 2>" + d.Path("err") + " </dev/null";
  int st = std::system(cmd.c_str());
  RunResult r;
  // -1 stands for a shell that did not exit normally, such as one ended by a signal.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(d.Path("out"));
  r.err = Slurp(d.Path("err"));
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Entries read guid-name, the reverse of the file names, with the GUID in lower case so that sets
// from different sources compare equal.
std::set<std::string> EfivarNames(const std::string& listJson) {
  smmvar::JsonValue doc;
  std::string reason;
  std::set<std::string> out;
  EXPECT_TRUE(smmvar::ParseJson(listJson, doc, reason)) << reason;
  if (const smmvar::JsonValue* vars = doc.Find("variables"))
    for (const smmvar::JsonValue& v : vars->items)
      out.insert(smmvar::ToLower(v.Find("guid")->text) + "-" + v.Find("name")->text);
  return out;
}

// Uses a single write, since each write to an efivarfs file is a complete SetVariable. A short
// write becomes EIO, and errno is saved before close can change it.
int WriteWhole(const std::string& path, const smmvar::Bytes& content, int flags) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, content.data(), content.size());
  int err = n < 0 ? errno : (size_t(n) == content.size() ? 0 : EIO);
  ::close(fd);
  return err;
}

int SetImmutable(int fd, bool on, long* before) {
  long attrs = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0) return errno;
  if (before) *before = attrs;
  // Changes the one bit and keeps the other flags as they were read.
  attrs = on ? attrs | long(FS_IMMUTABLE_FL) : attrs & ~long(FS_IMMUTABLE_FL);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &attrs) != 0 ? errno : 0;
}

// The flag must be cleared before the file is opened for writing, because an immutable file
// refuses that open with EPERM. A file that does not exist yet leaves rfd negative, and the flag
// steps are skipped.
int WriteAsLibefivar(const std::string& path, const smmvar::Bytes& content) {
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
    // Restored only where it was set before, so a boot manager variable does not become immutable
    // through being written.
    if (before & long(FS_IMMUTABLE_FL)) SetImmutable(rfd, true);
    ::close(rfd);
  }
  return err;
}

// Returns false just for missing FUSE, which callers turn into a skip; a failed mkdir or sample
// image is recorded as a test failure instead.
bool MountRig::Ready(std::string& why) {
  if (!LiveMount::FuseAvailable(why)) return false;
  image = dir.Path("nvram.img");
  mnt = dir.Path("efivars");
  EXPECT_EQ(0, ::mkdir(mnt.c_str(), 0755));
  RunResult r = RunSmmvar(&host, {"info"}, image);  // the sample image
  EXPECT_EQ(0, r.code) << r.err;
  return true;
}

RunResult MountRig::Tool(std::vector<std::string> args) {
  args.insert(args.begin(), {"--image", image});
  return RunSmmvar(&host, args, image);
}

// Sets either device or why, so an empty device tells the caller to skip. losetup's "/dev/loop0\n"
// is cut at the newline.
LoopDevice::LoopDevice(const std::string& image) {
  RunResult loop = RunShell("losetup -f --show " + image);
  if (loop.code != 0) why = "cannot attach a loop device: " + loop.err;
  else device = loop.out.substr(0, loop.out.find('\n'));
}

LoopDevice::~LoopDevice() {
  if (!device.empty()) (void)std::system(("losetup -d " + device).c_str());
}
