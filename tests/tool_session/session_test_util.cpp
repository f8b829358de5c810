/*
 * Runs the tool inside the test process over string streams and takes its output apart for the
 * assertions. A scratch directory supplies the image path for the arguments; the output is kept
 * whole, split into lines and, in JSON mode, parsed line by line for the field readers. A failed
 * image write, file read or parse is recorded with EXPECT, so the calling test goes on.
 */
#include "session_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "smmvar/image/image_file.h"
#include "smmvar/commands/tool.h"

SessionScratch::SessionScratch() {
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/smmvar-session-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  char* d = ::mkdtemp(tmpl.data());
  dir_ = d ? d : "/tmp";
}

SessionScratch::~SessionScratch() {
  std::error_code ec;
  // Owner rights come back first: remove_all cannot empty a directory that lacks write permission.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

std::string SessionScratch::Image(const std::string& name) const {
  smmvar::Bytes img = smmvar::FormatArea(0x10000);
  img.resize(2 * 0x10000, 0xFF);  // the backup area never written
  std::string reason;
  EXPECT_TRUE(smmvar::WriteFile(Path(name), img, reason)) << reason;
  return Path(name);
}

std::string SessionScratch::Write(const std::string& name, const std::string& text) const {
  std::ofstream o(Path(name), std::ios::binary | std::ios::trunc);
  o << text;
  return Path(name);
}

SessionRun RunSession(smmvar::DriverHost* host, const std::vector<std::string>& args, const std::string& input,
                      bool stdinTerminal, bool json) {
  std::ostringstream out, err;
  std::istringstream in(input);
  smmvar::ToolEnv env;
  env.out = &out;
  env.err = &err;
  env.in = &in;
  env.stdinTerminal = stdinTerminal;
  env.host = host;
  // Every lookup finds nothing, so the tester's own environment cannot change a result through
  // this hook.
  env.getEnv = [](const std::string&) { return std::nullopt; };
  SessionRun r;
  r.code = smmvar::RunTool(args, env);
  r.out = out.str();
  r.err = err.str();
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    r.lines.push_back(l);
    if (!json) continue;
    smmvar::JsonValue v;
    std::string reason;
    EXPECT_TRUE(smmvar::ParseJson(l, v, reason)) << "not a JSON line: " << l << " (" << reason << ")";
    // Pushed even after a failed parse, so that objects[i] still belongs to lines[i].
    r.objects.push_back(v);
  }
  return r;
}

std::string Str(const smmvar::JsonValue& v, const std::string& key) {
  const smmvar::JsonValue* f = v.Find(key);
  // A field of another type reads as absent.
  return f && f->IsString() ? f->text : "";
}

double Num(const smmvar::JsonValue& v, const std::string& key) {
  const smmvar::JsonValue* f = v.Find(key);
  return f && f->IsNumber() ? f->number : -1;
}

bool Has(const smmvar::JsonValue& v, const std::string& key) { return v.Find(key) != nullptr; }

std::string RawNumber(const std::string& line, const std::string& key) {
  // The match needs exactly one space after the colon. A statusValue of 9223372036854775813 comes
  // back digit for digit, where a double would round it to 9223372036854775808.
  std::string k = "\"" + key + "\": ";
  size_t at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  size_t end = at;
  while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
  return line.substr(at, end - at);
}

smmvar::Bytes ReadBytes(const std::string& path) {
  smmvar::Bytes b;
  std::string reason;
  EXPECT_TRUE(smmvar::ReadFile(path, b, reason)) << reason;
  return b;
}
