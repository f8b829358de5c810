/*
 * Runs the tool in two ways and returns both as a RunResult. RunSmmvar calls the command layer
 * inside the test process with string streams and an empty environment. RunBinary and RunBinaryIn
 * build a command line that RunShell gives to the shell, with both outputs sent to files in a
 * scratch directory and read back before it is removed. Command text reaches the shell as it
 * stands, so callers must quote it themselves.
 */
#include "tool_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

ScratchDir::ScratchDir() {
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/smmvar-tool-XXXXXX";
  char* d = ::mkdtemp(tmpl.data());
  dir_ = d ? d : "/tmp";
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Make read-only files removable again before removing the directory.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

RunResult RunSmmvar(smmvar::DriverHost* host, const std::vector<std::string>& args, const std::string& defaultImage,
                    bool terminal) {
  std::ostringstream out, err;
  smmvar::ToolEnv env;
  env.out = &out;
  env.err = &err;
  env.host = host;
  env.getEnv = [](const std::string&) { return std::nullopt; };
  env.stderrTerminal = terminal;
  env.defaultImage = defaultImage;
  RunResult r;
  r.code = smmvar::RunTool(args, env);
  r.out = out.str();
  r.err = err.str();
  return r;
}

static std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult RunBinary(const std::string& args) { return RunBinaryIn("", args); }

RunResult RunBinaryIn(const std::string& dir, const std::string& args, const std::string& env) {
  // The env assignments take effect only together with a directory; with an empty one the whole
  // prefix is left out.
  return RunShell((dir.empty() ? std::string() : "cd '" + dir + "' && env -u SMMVAR_IMAGE " + env + " ") +
                  std::string(SMMVAR_TOOL_BINARY) + " " + args);
}

RunResult RunShell(const std::string& command) {
  ScratchDir d;
  // The braces make the redirections cover the whole command, including a cd or a pipeline in it.
  std::string cmd = "{ " + command + "; } >" + d.Path("out") + " 2>" + d.Path("err");
  int st = std::system(cmd.c_str());
  RunResult r;
  // The code stays -1 when the shell itself did not exit normally.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(d.Path("out"));
  r.err = Slurp(d.Path("err"));
  return r;
}

smmvar::Bytes ReadBytes(const std::string& path) {
  std::string s = Slurp(path);
  return smmvar::Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const smmvar::Bytes& data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
