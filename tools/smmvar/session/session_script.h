// The request language of `smmvar session`: one request per line.
//
//   get NAME GUID [--size N] [--no-buffer] [--no-attributes] [--smm]
//   next [NAME GUID] [--size N] [--smm]
//   set NAME GUID ATTRS (HEX | @FILE) [--smm]
//   delete NAME GUID [ATTRS] [--smm]
//   query ATTRS [--smm]
//   lock NAME GUID
//   raw HEX... [--align K]
//   ready-to-lock | exit-boot-services | allow-all on|off | reboot | help | quit
//   # a comment, and blank lines
//
// Words are separated by blanks; a word in double quotes may hold blanks and
// is never an option ("" is the empty word; \" and \\ inside quotes).  An
// unquoted word starting with # starts a comment.  Option values follow the
// option (--size 8) or an equals sign (--size=8).  NAME is UTF-8, GUID the
// registry form or a friendly name, ATTRS names (NV,BS,RT ...) or a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "smmvar/base/text.h"

namespace smmvar {

enum class SessionVerb {
  Get,
  Next,
  Set,
  Delete,
  Query,
  Lock,
  Raw,
  ReadyToLock,
  ExitBootServices,
  AllowAll,
  Reboot,
  Help,
  Quit,
};

struct SessionRequest {
  SessionVerb verb = SessionVerb::Help;
  std::string word;  // the verb as written: "get", "allow-all" ...
  bool smm = false;  // through the SMM variable protocol instead of the communication buffer
  // get, set, delete, lock; next when hasName
  bool hasName = false;
  std::u16string name;
  EFI_GUID guid{};
  // set, delete (0 unless given), query
  uint32_t attributes = 0;
  // set: the value (empty: none); raw: the whole buffer
  Bytes data;
  // get, next: the caller's buffer size (none: large enough)
  std::optional<uint64_t> size;
  bool noBuffer = false;      // get: no data buffer
  bool noAttributes = false;  // get: no attributes pointer
  unsigned align = 0;         // raw: bytes past an 8-byte boundary
  bool on = false;            // allow-all
};

// The largest buffer a request may ask the tool to allocate (--size, HEX).
inline constexpr uint64_t kSessionMaxBuffer = uint64_t(16) << 20;
// The longest line a request can be: the largest value in hex, and room for
// the rest of the request around it.  A longer line is no request.
inline constexpr uint64_t kSessionMaxLine = 2 * kSessionMaxBuffer + (uint64_t(64) << 10);

enum class LineKind { Blank, Request, Error };

// Parses one line.  baseDir is where @FILE paths are relative to (empty: the
// current directory).  Error: reason says why.
LineKind ParseSessionLine(std::string_view line, const std::string& baseDir, SessionRequest& out,
                          std::string& reason);

// The request summary printed by `help`.
std::string SessionHelp();

}  // namespace smmvar
