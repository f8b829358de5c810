// Helpers of the tool's tests: a scratch directory, running the command layer
// in-process, and running the smmvar binary as a user does.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "smmvar/image/image.h"
#include "smmvar/commands/tool.h"

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

// RunTool with the given host (may be null) and no $SMMVAR_IMAGE.
RunResult RunSmmvar(smmvar::DriverHost* host, const std::vector<std::string>& args,
                    const std::string& defaultImage = "nvram.img", bool terminal = false);
// The binary, through the shell; stdout and stderr captured.
RunResult RunBinary(const std::string& args);
// The same, run in `dir` with $SMMVAR_IMAGE unset, as a user runs it there;
// env: assignments (VAR=value ...) the binary runs with.
RunResult RunBinaryIn(const std::string& dir, const std::string& args, const std::string& env = "");

// A shell command; stdout and stderr captured.
RunResult RunShell(const std::string& command);

smmvar::Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const smmvar::Bytes& data);
