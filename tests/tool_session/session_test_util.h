// Helpers of the session tests: a scratch directory with a store image, the
// tool run in-process with a script on its standard input, and the JSON lines
// it prints.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "smmvar/base/json.h"
#include "smmvar/machine/session.h"
#include "smmvar/base/text.h"

class SessionScratch {
 public:
  SessionScratch();
  ~SessionScratch();
  SessionScratch(const SessionScratch&) = delete;
  SessionScratch& operator=(const SessionScratch&) = delete;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A bare region of two formatted 64 KiB areas, the first in use.
  std::string Image(const std::string& name = "nvram.img") const;
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string dir_;
};

struct SessionRun {
  int code = -1;
  std::string out, err;
  // One parsed object per output line (lines that are not JSON fail the test).
  std::vector<smmvar::JsonValue> objects;
  std::vector<std::string> lines;
};

// `smmvar <args>` with `input` as standard input.  json: every output line
// must be a JSON object (false for the readable output of a prompt).
SessionRun RunSession(smmvar::DriverHost* host, const std::vector<std::string>& args, const std::string& input = "",
                      bool stdinTerminal = false, bool json = true);

// Field access on a parsed line; "" / -1 when absent.
std::string Str(const smmvar::JsonValue& v, const std::string& key);
double Num(const smmvar::JsonValue& v, const std::string& key);
bool Has(const smmvar::JsonValue& v, const std::string& key);
// The exact decimal text of a number field in a printed line (doubles cannot hold every u64).
std::string RawNumber(const std::string& line, const std::string& key);

smmvar::Bytes ReadBytes(const std::string& path);
