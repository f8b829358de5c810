// run: a command run against the image as against a machine's firmware.
//
// The driver boots over the image as for mount (the runtime view unless
// --boot-time; --read-only boots it memory-only), this process moves into a
// private mount namespace (run_namespace.h), mounts the image's variables at
// /sys/firmware/efi/efivars there and runs the command in it, serving its
// requests until it ends; then the mount goes, with the namespace, and the
// driver powers off.  Nothing outside the command and its children sees the
// mount.  Its exit status is the command's (128 + N for a signal N).
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "smmvar/mount/mount.h"
#include "smmvar/mount/run_namespace.h"
#include "smmvar/commands/tool_internal.h"

namespace smmvar {

int CmdRun(Ctx& c) {
#ifndef SMMVAR_HAVE_FUSE
  return c.Fail(EFI_UNSUPPORTED, "this build of smmvar has no FUSE (libfuse3 was not found when it was configured)", kExitUsage);
#else
  if (c.args.positional.empty()) return c.Usage("give the command after --: smmvar run -- efibootmgr -v");
  const bool readOnly = c.args.Has("--read-only");
  ImageSession s;
  if (int r = BootForMount(c, s, readOnly)) return r;
  std::string reason;
  if (!EnterRunNamespace(reason) || !ShowMountAsEfivarfs(kMountFsType, reason))
    return c.Fail(EFI_ACCESS_DENIED, "run: " + reason, kExitUsage);
  ImageMount mounted;
  if (!MountImageVariables(s, kRunEfivarsDir, readOnly, false, mounted, reason))
    return c.Fail(EFI_ACCESS_DENIED, "run: " + reason, kExitUsage);

  c.out().flush();
  c.err().flush();
  std::vector<char*> argv;
  for (std::string& a : c.args.positional) argv.push_back(a.data());
  argv.push_back(nullptr);
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) return c.Fail(EFI_OUT_OF_RESOURCES, std::string("pipe: ") + std::strerror(errno), kExitUsage);
  const pid_t pid = ::fork();
  if (pid < 0) return c.Fail(EFI_OUT_OF_RESOURCES, std::string("fork: ") + std::strerror(errno), kExitUsage);
  if (pid == 0) {
    ::close(failed[0]);
    // libefivar takes a directory of another file system type when
    // $EFIVARFS_PATH names it.
    ::setenv("EFIVARFS_PATH", (std::string(kRunEfivarsDir) + "/").c_str(), 1);
    ::execvp(argv[0], argv.data());
    const int e = errno;
    [[maybe_unused]] ssize_t w = ::write(failed[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(failed[1]);
  // Like system(3): the terminal's interrupt is the command's to answer.
  struct sigaction ignore {}, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  int status = 0;
  std::thread waiter([&] {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The mount goes once the command has: that ends the serving loop.
    ::umount2(kRunEfivarsDir, MNT_DETACH);
  });
  const int served = mounted.mount.Serve();
  waiter.join();
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  int execError = 0;
  const bool execFailed = ::read(failed[0], &execError, sizeof execError) == ssize_t(sizeof execError);
  ::close(failed[0]);
  if (execFailed) {
    c.err() << "smmvar: " << c.args.positional[0] << ": " << std::strerror(execError) << "\n";
    return 127;
  }
  if (served != 0) c.Warn(std::string("serving the mount: ") + std::strerror(served));
  if (!s.file.Failure().empty()) c.Warn(s.path + ": " + s.file.Failure());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitUsage;
#endif
}

}  // namespace smmvar
