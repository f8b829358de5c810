// The private mount namespace of `smmvar run` (run_namespace.h).
#include "smmvar/mount/run_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace smmvar {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  return ::close(fd) == 0 && ok;
}

// uid and gid 0 of the new user namespace are the caller's own.
bool MapCallerToRoot(uid_t uid, gid_t gid, std::string& reason) {
  if (!WriteText("/proc/self/setgroups", "deny") && errno != ENOENT) return reason = Errno("/proc/self/setgroups"), false;
  if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return reason = Errno("/proc/self/uid_map"), false;
  if (!WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return reason = Errno("/proc/self/gid_map"), false;
  return true;
}

}  // namespace

bool EnterRunNamespace(std::string& reason) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return reason = Errno("unshare(CLONE_NEWNS)"), false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return reason = Errno("unshare(CLONE_NEWUSER | CLONE_NEWNS)") +
                      " (without root, run needs unprivileged user namespaces: sysctl kernel.unprivileged_userns_clone=1, "
                      "user.max_user_namespaces > 0)",
             false;
    if (!MapCallerToRoot(uid, gid, reason)) return false;
  }
  // Nothing mounted from here on reaches the host's namespace.  In a chroot
  // whose root is no mount point of its own, / cannot be made private
  // (EINVAL); the mount that holds /sys/firmware then is, which is all the
  // mounts below are made on.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
      (errno != EINVAL || ::mount(nullptr, "/sys", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
    return reason = Errno("making / private"), false;
  // The host's /sys/firmware stays reachable through a descriptor while a
  // tmpfs covers it; its entries are bound into the tmpfs again.
  const int host = ::open("/sys/firmware", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (host < 0) return reason = Errno("/sys/firmware"), false;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  if (DIR* d = ::opendir("/sys/firmware")) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        entries.push_back({e->d_name, e->d_type == DT_DIR});
    ::closedir(d);
  }
  if (::mount("tmpfs", "/sys/firmware", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) {
    ::close(host);
    return reason = Errno("mounting a tmpfs on /sys/firmware"), false;
  }
  bool hostEfi = false;
  for (const auto& [name, isDir] : entries) {
    const std::string to = "/sys/firmware/" + name;
    const std::string from = "/proc/self/fd/" + std::to_string(host) + "/" + name;
    if (isDir ? ::mkdir(to.c_str(), 0755) != 0 : !WriteText(to, "")) continue;
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) continue;  // left out, empty
    hostEfi |= name == "efi";
  }
  ::close(host);
  if (!hostEfi && ::mkdir("/sys/firmware/efi", 0755) != 0 && errno != EEXIST) return reason = Errno("/sys/firmware/efi"), false;
  struct stat st;
  if (::stat(kRunEfivarsDir, &st) != 0 && ::mkdir(kRunEfivarsDir, 0755) != 0)
    return reason = Errno(kRunEfivarsDir) + " (the host's /sys/firmware/efi has no efivars directory)", false;
  if (::mkdir(kRunPrivateDir, 0700) != 0) return reason = Errno(kRunPrivateDir), false;
  return true;
}

bool ShowMountAsEfivarfs(const std::string& fsType, std::string& reason) {
  std::set<std::string> programs;
  for (const char* p : {"/usr/bin/mount", "/bin/mount"}) {
    char real[PATH_MAX];
    if (::realpath(p, real)) programs.insert(real);
  }
  if (programs.empty()) return true;  // no mount program: nothing lists mounts by it
  const std::string realCopy = std::string(kRunPrivateDir) + "/mount";
  if (!WriteText(realCopy, "", 0755) ||
      ::mount(programs.begin()->c_str(), realCopy.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return reason = Errno("binding " + *programs.begin()), false;
  const std::string script = std::string(kRunPrivateDir) + "/mount-as-efivarfs";
  const std::string text =
      "#!/bin/sh\n"
      "# mount under 'smmvar run': the image's variables at " + std::string(kRunEfivarsDir) +
      " are listed as efivarfs, as the kernel's are.\n"
      "case \"$*\" in\n"
      "  ''|-l) " + realCopy + " \"$@\" | sed -e 's| on " + kRunEfivarsDir + " type " + fsType + " | on " + kRunEfivarsDir +
      " type efivarfs |'; exit 0 ;;\n"
      "esac\n"
      "exec " + realCopy + " \"$@\"\n";
  if (!WriteText(script, text, 0755)) return reason = Errno(script), false;
  for (const std::string& p : programs)
    if (::mount(script.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) return reason = Errno("covering " + p), false;
  return true;
}

}  // namespace smmvar
