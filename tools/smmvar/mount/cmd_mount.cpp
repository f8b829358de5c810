// mount / umount: the image's variables as a live efivarfs.
//
// mount boots the driver over the image (with --read-only over a private
// copy in memory, so that not even start-up writes the file), sends
// COMM_EXIT_BOOT_SERVICES unless --boot-time, mounts the EfivarFs at DIR and
// serves it until DIR is unmounted; then the driver powers off.  The image
// file is the driver's flash: every change it makes is on disk before the
// write(2) that asked for it returns.
//
// Without --foreground the command returns once DIR is mounted and a
// background process serves it.  That process holds the exclusive lock on the
// image (image_file.h) for as long as its driver runs: other commands on the
// image, a second mount included, are refused with the mount's directory
// until it is unmounted, and umount waits on the lock until the driver is off.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "smmvar/mount/efivarfs.h"
#include "smmvar/mount/mount.h"
#include "state/varstore.h"
#ifdef SMMVAR_HAVE_FUSE
#include "smmvar/mount/mount_fuse.h"
#endif

extern char** environ;

namespace smmvar {

namespace {

bool RealPath(const std::string& p, std::string& out) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return false;
  out = buf;
  return true;
}

// The mount table escapes space, tab, newline and backslash as \ooo.
std::string UnescapeMountField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

#ifdef SMMVAR_HAVE_FUSE
int BootForMount(Ctx& c, ImageSession& s, bool readOnly) {
  if (int r = OpenImage(c, s, readOnly ? ImageUse::ReadHolding : ImageUse::Write)) return r;
  // The mount table names the image by its absolute path, which is how other
  // commands find the mount that holds it.
  std::string abs;
  if (RealPath(s.path, abs)) s.path = abs;
  // The host's boot plays the firmware up to the operating system (the
  // Secure Boot mode variables included); --runtime then ends boot services.
  if (!c.args.Has("--boot-time")) c.args.options["--runtime"] = "";
  return BootDriver(c, s, readOnly ? STORE_FLAG_MEMORY_ONLY : 0);
}

bool MountImageVariables(ImageSession& s, const std::string& dir, bool readOnly, bool handleSignals, ImageMount& m,
                         std::string& reason) {
  EfivarFs::Options o;
  o.readOnly = readOnly;
  // Each accepted change is on disk already; one the file refused made the
  // driver's request fail, and every later change is refused before it
  // reaches the driver.
  auto fileLost = [&s] { return s.file.Failure().empty() ? 0 : EIO; };
  m.fs = std::make_unique<EfivarFs>(*s.client, o, fileLost);
  m.fs->SetChangeGuard(fileLost);
  FuseMountOptions mo;
  mo.dir = dir;
  mo.source = kMountSourcePrefix + s.path;
  mo.readOnly = readOnly;
  mo.handleSignals = handleSignals;
  return m.mount.Mount(*m.fs, mo, reason);
}
#endif

namespace {

#ifdef SMMVAR_HAVE_FUSE
// Boots, mounts and serves; answers the exit code.  readyFd >= 0: a
// background process, which detaches from the terminal and writes one byte
// to readyFd once DIR is mounted.
int MountAndServe(Ctx& c, const std::string& dir, int readyFd) {
  const bool readOnly = c.args.Has("--read-only");
  ImageSession s;
  if (int r = BootForMount(c, s, readOnly)) return r;
  ImageMount mounted;
  std::string reason;
  if (!MountImageVariables(s, dir, readOnly, true, mounted, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("image", s.path).Field("mountPoint", dir);
    j.Field("view", c.args.Has("--boot-time") ? "boot-time" : "runtime").Field("readOnly", readOnly).EndObject();
    c.out() << j.str();
  } else {
    c.out() << "mounted " << s.path << " at " << dir << " ("
            << (c.args.Has("--boot-time") ? "boot-time view" : "runtime view") << (readOnly ? ", read-only" : "")
            << "); unmount with 'smmvar umount " << dir << "'\n";
  }
  c.out().flush();
  if (readyFd >= 0) {
    // The background process keeps no terminal and no caller's pipe open.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Not to hold any directory of the caller busy; "/" is always there.
    [[maybe_unused]] int ignored = ::chdir("/");
    char ok = 0;
    ssize_t w;
    do w = ::write(readyFd, &ok, 1);
    while (w < 0 && errno == EINTR);
    ::close(readyFd);
  }
  int r = mounted.mount.Serve();
  return r == 0 ? kExitOk : c.Fail(EFI_DEVICE_ERROR, std::string("serving the mount: ") + std::strerror(r), kExitUsage);
}
#endif

}  // namespace

bool MountSupported() {
#ifdef SMMVAR_HAVE_FUSE
  return true;
#else
  return false;
#endif
}

namespace {

// The last entry of /proc/self/mountinfo that `wanted` takes (the one on top).
template <typename Wanted>
bool FindMount(Wanted wanted, MountTableEntry& out) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    size_t sep = 0;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (f.size() < 5 || sep + 2 >= f.size()) continue;
    MountTableEntry e{UnescapeMountField(f[4]), f[sep + 1], UnescapeMountField(f[sep + 2])};
    if (!wanted(e)) continue;
    out = e;
    found = true;
  }
  return found;
}

}  // namespace

bool FindMountEntry(const std::string& dir, MountTableEntry& out) {
  return FindMount([&](const MountTableEntry& e) { return e.mountPoint == dir; }, out);
}

bool FindMountOfImage(const std::string& path, MountTableEntry& out) {
  std::string abs;
  if (!RealPath(path, abs)) return false;
  const std::string source = kMountSourcePrefix + abs;
  return FindMount([&](const MountTableEntry& e) { return e.fsType == kMountFsType && e.source == source; }, out);
}

int CmdMount(Ctx& c) {
#ifndef SMMVAR_HAVE_FUSE
  return c.Fail(EFI_UNSUPPORTED, "this build of smmvar has no FUSE (libfuse3 was not found when it was configured, or SMMVAR_FUSE was off)",
                kExitUsage);
#else
  std::string dir;
  struct stat st;
  if (!RealPath(c.args.positional[0], dir) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return c.Fail(EFI_NOT_FOUND, "the mount point " + c.args.positional[0] + " is not a directory", kExitUsage);
  MountTableEntry m;
  if (FindMountEntry(dir, m) && m.fsType == kMountFsType)
    return c.Fail(EFI_ALREADY_STARTED, dir + " is an smmvar mount already (of " + m.source + ")", kExitUsage);
  if (c.args.Has("--foreground")) return MountAndServe(c, dir, -1);

  c.out().flush();
  c.err().flush();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return c.Fail(EFI_OUT_OF_RESOURCES, std::string("pipe: ") + std::strerror(errno), kExitUsage);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]), ::close(ready[1]);
    return c.Fail(EFI_OUT_OF_RESOURCES, std::string("fork: ") + std::strerror(errno), kExitUsage);
  }
  if (pid == 0) {
    // The background process: boots, mounts, tells the caller, serves.  It
    // ends here, never returning into the caller's code.
    ::close(ready[0]);
    ::setsid();
    int code = MountAndServe(c, dir, ready[1]);
    c.out().flush();
    c.err().flush();
    ::_exit(code);
  }
  ::close(ready[1]);
  char b;
  ssize_t n;
  do n = ::read(ready[0], &b, 1);
  while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  if (n == 1) return kExitOk;
  // The process ended before DIR was mounted; it said why on stderr.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : kExitUsage;
#endif
}

int CmdUmount(Ctx& c) {
  std::string dir;
  MountTableEntry m;
  if (!RealPath(c.args.positional[0], dir) || !FindMountEntry(dir, m) || m.fsType != kMountFsType)
    return c.Fail(EFI_NOT_FOUND, c.args.positional[0] + " is not an smmvar mount", kExitUsage);
  // Opened before the unmount: the lock that the serving process holds
  // until its driver is off.
  ImageFile image;
  std::string reason;
  if (m.source.rfind(kMountSourcePrefix, 0) == 0)
    (void)image.Open(m.source.substr(std::strlen(kMountSourcePrefix)), false, reason);  // gone: nothing to wait for

  const char* argv[] = {"fusermount3", "-u", "--", dir.c_str(), nullptr};
  pid_t pid;
  if (int e = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ))
    return c.Fail(EFI_NOT_FOUND, std::string("cannot run fusermount3: ") + std::strerror(e), kExitUsage);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return c.Fail(EFI_ACCESS_DENIED, "fusermount3 -u " + dir + " failed (is a file of it still open?)", kExitRefused);

  if (image.IsOpen()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (image.TryLock(true, reason) == ImageFile::Lock::Busy) {
      if (std::chrono::steady_clock::now() > deadline)
        return c.Fail(EFI_TIMEOUT, "unmounted " + dir + ", but its driver has not powered off within 30 s", kExitRefused);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("unmounted", dir).EndObject();
    c.out() << j.str();
  } else {
    c.out() << "unmounted " << dir << "\n";
  }
  return kExitOk;
}

}  // namespace smmvar
