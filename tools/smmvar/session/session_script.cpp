#include "smmvar/session/session_script.h"

#include <map>
#include <vector>

#include "smmvar/image/image_file.h"

namespace smmvar {

namespace {

struct Word {
  std::string text;
  bool quoted = false;
};

bool SplitWords(std::string_view line, std::vector<Word>& words, std::string& reason) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') return true;  // the rest of the line is a comment
    Word w;
    if (c == '"') {
      w.quoted = true;
      for (++i;; ++i) {
        if (i >= line.size()) {
          reason = "a quoted word is not closed";
          return false;
        }
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        w.text += line[i];
      }
      ++i;
      if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        reason = "a quoted word must be followed by a blank";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w.text += line[i++];
    }
    words.push_back(std::move(w));
  }
  return true;
}

// The options a verb takes: name -> whether it has a value.
struct VerbSpec {
  const char* word;
  SessionVerb verb;
  int minArgs, maxArgs;
  std::map<std::string, bool> options;
  const char* usage;
};

const std::vector<VerbSpec>& Verbs() {
  static const std::vector<VerbSpec> kVerbs = {
      {"get", SessionVerb::Get, 2, 2, {{"--size", true}, {"--no-buffer", false}, {"--no-attributes", false}, {"--smm", false}},
       "get NAME GUID [--size N] [--no-buffer] [--no-attributes] [--smm]"},
      {"next", SessionVerb::Next, 0, 2, {{"--size", true}, {"--smm", false}}, "next [NAME GUID] [--size N] [--smm]"},
      {"set", SessionVerb::Set, 4, 4, {{"--smm", false}}, "set NAME GUID ATTRS (HEX | @FILE) [--smm]"},
      {"delete", SessionVerb::Delete, 2, 3, {{"--smm", false}}, "delete NAME GUID [ATTRS] [--smm]"},
      {"query", SessionVerb::Query, 1, 1, {{"--smm", false}}, "query ATTRS [--smm]"},
      {"lock", SessionVerb::Lock, 2, 2, {}, "lock NAME GUID"},
      {"raw", SessionVerb::Raw, 1, 1 << 20, {{"--align", true}}, "raw HEX... [--align K]"},
      {"ready-to-lock", SessionVerb::ReadyToLock, 0, 0, {}, "ready-to-lock"},
      {"exit-boot-services", SessionVerb::ExitBootServices, 0, 0, {}, "exit-boot-services"},
      {"allow-all", SessionVerb::AllowAll, 1, 1, {}, "allow-all on|off"},
      {"reboot", SessionVerb::Reboot, 0, 0, {}, "reboot"},
      {"help", SessionVerb::Help, 0, 0, {}, "help"},
      {"quit", SessionVerb::Quit, 0, 0, {}, "quit"},
  };
  return kVerbs;
}

bool ParseName(const std::string& text, std::u16string& out, std::string& reason) {
  if (!Utf8ToName(text, out, reason)) {
    reason = "NAME: " + reason;
    return false;
  }
  return true;
}

bool ParseBufferSize(const std::string& text, uint64_t& out, std::string& reason) {
  if (!ParseSize(text, out, reason)) {
    reason = "--size: " + reason;
    return false;
  }
  return true;
}

}  // namespace

LineKind ParseSessionLine(std::string_view line, const std::string& baseDir, SessionRequest& out, std::string& reason) {
  std::vector<Word> words;
  if (!SplitWords(line, words, reason)) return LineKind::Error;
  if (words.empty()) return LineKind::Blank;
  const VerbSpec* verbSpec = nullptr;
  for (const VerbSpec& v : Verbs())
    if (!words[0].quoted && words[0].text == v.word) verbSpec = &v;
  if (!verbSpec) {
    reason = "unknown request '" + words[0].text + "' (try 'help')";
    return LineKind::Error;
  }
  SessionRequest r;
  r.verb = verbSpec->verb;
  r.word = verbSpec->word;
  std::vector<std::string> args;
  std::map<std::string, std::string> opts;
  for (size_t i = 1; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.quoted || w.text.rfind("--", 0) != 0) {
      args.push_back(w.text);
      continue;
    }
    std::string n = w.text, v;
    bool inlineValue = false;
    if (size_t eq = n.find('='); eq != std::string::npos) {
      v = n.substr(eq + 1);
      n = n.substr(0, eq);
      inlineValue = true;
    }
    auto o = verbSpec->options.find(n);
    if (o == verbSpec->options.end() && n == "--smm") {
      reason = std::string("--smm: ") + verbSpec->word + " has no entry in the SMM variable protocol";
      return LineKind::Error;
    }
    if (o == verbSpec->options.end()) {
      reason = verbSpec->word + std::string(" takes no option ") + n + ": " + verbSpec->usage;
      return LineKind::Error;
    }
    if (o->second && !inlineValue) {
      if (i + 1 >= words.size()) {
        reason = n + " needs a value";
        return LineKind::Error;
      }
      v = words[++i].text;
    } else if (!o->second && inlineValue) {
      reason = n + " takes no value";
      return LineKind::Error;
    }
    if (opts.count(n)) {
      reason = n + " is given twice";
      return LineKind::Error;
    }
    opts[n] = v;
  }
  if (int(args.size()) < verbSpec->minArgs || int(args.size()) > verbSpec->maxArgs) {
    reason = std::string(int(args.size()) < verbSpec->minArgs ? "missing arguments" : "too many arguments") + ": " + verbSpec->usage;
    return LineKind::Error;
  }
  r.smm = opts.count("--smm") != 0;
  r.noBuffer = opts.count("--no-buffer") != 0;
  r.noAttributes = opts.count("--no-attributes") != 0;
  if (opts.count("--size")) {
    uint64_t n;
    if (!ParseBufferSize(opts["--size"], n, reason)) return LineKind::Error;
    if (!r.noBuffer && n > kSessionMaxBuffer) {
      reason = "--size: at most " + Hex(kSessionMaxBuffer) + " bytes of buffer (or --no-buffer)";
      return LineKind::Error;
    }
    r.size = n;
  }

  // NAME GUID, the first two arguments of get, set, delete, lock and (both or none) next.
  const bool named = r.verb == SessionVerb::Get || r.verb == SessionVerb::Set || r.verb == SessionVerb::Delete ||
                     r.verb == SessionVerb::Lock || r.verb == SessionVerb::Next;
  if (named && r.verb == SessionVerb::Next && args.size() == 1) {
    reason = "next takes NAME and GUID together, or neither: " + std::string(verbSpec->usage);
    return LineKind::Error;
  }
  if (named && args.size() >= 2) {
    r.hasName = true;
    if (!ParseName(args[0], r.name, reason)) return LineKind::Error;
    if (!ParseGuid(args[1], r.guid, reason)) {
      reason = "GUID: " + reason;
      return LineKind::Error;
    }
  }

  switch (r.verb) {
    case SessionVerb::Get:
      // The communication buffer has no way to leave the attributes out: the
      // handler always passes the request's attributes field.
      if (r.noAttributes && !r.smm) {
        reason = "--no-attributes needs --smm: a communication-buffer request always carries the attributes field";
        return LineKind::Error;
      }
      break;
    case SessionVerb::Set: {
      if (!ParseAttributes(args[2], r.attributes, reason)) {
        reason = "ATTRS: " + reason;
        return LineKind::Error;
      }
      const std::string& d = args[3];
      if (!d.empty() && d[0] == '@') {
        std::string path = d.substr(1);
        if (path.empty()) {
          reason = "@FILE: no file named";
          return LineKind::Error;
        }
        if (path[0] != '/' && !baseDir.empty()) path = baseDir + "/" + path;
        if (!ReadFile(path, r.data, reason)) return LineKind::Error;
      } else if (!ParseHexBytes(d, r.data, reason)) {
        reason = "HEX: " + reason;
        return LineKind::Error;
      }
      if (r.data.size() > kSessionMaxBuffer) {
        reason = "the value is larger than " + Hex(kSessionMaxBuffer) + " bytes";
        return LineKind::Error;
      }
      break;
    }
    case SessionVerb::Delete:
      if (args.size() == 3 && !ParseAttributes(args[2], r.attributes, reason)) {
        reason = "ATTRS: " + reason;
        return LineKind::Error;
      }
      break;
    case SessionVerb::Query:
      if (!ParseAttributes(args[0], r.attributes, reason)) {
        reason = "ATTRS: " + reason;
        return LineKind::Error;
      }
      break;
    case SessionVerb::Raw: {
      for (const std::string& a : args) {
        Bytes part;
        if (!ParseHexBytes(a, part, reason)) {
          reason = "HEX: " + reason;
          return LineKind::Error;
        }
        r.data.insert(r.data.end(), part.begin(), part.end());
        if (r.data.size() > kSessionMaxBuffer) {
          reason = "the buffer is larger than " + Hex(kSessionMaxBuffer) + " bytes";
          return LineKind::Error;
        }
      }
      if (opts.count("--align")) {
        uint64_t k;
        if (!ParseSize(opts["--align"], k, reason) || k > 7) {
          reason = "--align: K is 0 to 7 (bytes past an 8-byte boundary)";
          return LineKind::Error;
        }
        r.align = unsigned(k);
      }
      break;
    }
    case SessionVerb::AllowAll:
      if (args[0] == "on") r.on = true;
      else if (args[0] == "off") r.on = false;
      else {
        reason = "allow-all takes on or off";
        return LineKind::Error;
      }
      break;
    default:
      break;
  }
  out = std::move(r);
  return LineKind::Request;
}

std::string SessionHelp() {
  std::string s = "requests (one per line; --smm: through the SMM variable protocol instead of the communication buffer):\n";
  for (const VerbSpec& v : Verbs()) s += "  " + std::string(v.usage) + "\n";
  s += "  # comment\n";
  return s;
}

}  // namespace smmvar
