// smmvar: inspect, edit, check and enroll keys in flash images of the
// variable store.  See docs/smmvar.md.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "smmvar/machine/machine_host.h"
#include "smmvar/commands/tool.h"

int main(int argc, char** argv) {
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
  // Every command that needs the driver boots it on the simulated machine.
  smmvar::MachineHost host;
  env.host = &host;
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = smmvar::RunTool(args, env);
  std::cout.flush();
  return code;
}
