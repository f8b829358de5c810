// The smmvar command line over the simulated machine (the session tests'
// DriverHost on host::Machine), for the tests of what only a separate process
// shows: the mount served from the background, umount waiting for its
// driver, the end on a termination signal.  The tool's own binary does not
// boot the machine yet; once it does, these tests can run that one instead.
//
// Each boot's flash part is a file under $TMPDIR, named after the process
// (the background process of a mount boots after it has forked).
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "machine_host.h"
#include "smmvar/tool.h"

namespace {

class ScratchMachineHost : public smmvar::DriverHost {
 public:
  std::unique_ptr<smmvar::BootedDriver> Boot(const smmvar::BootRequest& request, EFI_STATUS& status,
                                             std::string& reason) override {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp ? tmp : "/tmp") + "/smmvar-flash-" + std::to_string(::getpid()) + "-" +
                       std::to_string(hosts_.size());
    hosts_.push_back(std::make_unique<MachineSessionHost>(path));
    return hosts_.back()->Boot(request, status, reason);
  }

 private:
  std::vector<std::unique_ptr<MachineSessionHost>> hosts_;
};

}  // namespace

int main(int argc, char** argv) {
  ScratchMachineHost host;
  smmvar::ToolEnv env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.in = &std::cin;
  env.stdinTerminal = ::isatty(0) == 1;
  env.getEnv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.stderrTerminal = ::isatty(2) == 1;
  env.host = &host;
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = smmvar::RunTool(args, env);
  std::cout.flush();
  return code;
}
