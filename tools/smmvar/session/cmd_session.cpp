// session: one boot, many requests.  The driver is booted once over the image
// and every line of the script (or of standard input) is one request; each
// prints one JSON object (or, at an interactive prompt, one readable line).
//
// The flash behaves as a machine's: what the driver wrote stays written, also
// across `reboot` (volatile variables are gone after it) and whatever the
// script does later.  The image file is that flash: each request's changes
// are on disk before its answer is printed, and the session holds the image
// for its whole run.  With --no-write the flash is a copy in memory and the
// file stays as it was.
#include <sys/stat.h>

#include <fstream>

#include "smmvar/session/session_runner.h"
#include "smmvar/commands/tool_internal.h"

namespace smmvar {

namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One line of at most `limit` bytes, its newline dropped; false at the end of
// the input.  tooLong: the line goes on past the limit (what was read of it
// is left in `line`).
bool ReadLine(std::istream& in, std::string& line, uint64_t limit, bool& tooLong) {
  line.clear();
  tooLong = false;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int ch = buf->sbumpc();
    if (ch == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return !line.empty();
    }
    if (ch == '\n') return true;
    if (line.size() >= limit) return tooLong = true;
    line.push_back(char(ch));
  }
}

// The line as printed in an error object: bytes that are not UTF-8 become '?',
// so that the object stays valid JSON.
std::string PrintableLine(const std::string& line) {
  std::u16string ignored;
  std::string reason;
  if (Utf8ToUcs2(line, ignored, reason)) return line;
  std::string s = line;
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) ch = '?';
  return s;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Powers the machine off and boots it again over the same flash bytes.
EFI_STATUS Reboot(Ctx& c, ImageSession& s, std::string& reason) {
  s.client.reset();
  s.driver.reset();
  EFI_STATUS status = EFI_SUCCESS;
  s.driver = c.env.host->Boot(s.Request(0), status, reason);
  if (!s.driver) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  s.client = std::make_unique<Client>(s.driver->Comm());
  return EFI_SUCCESS;
}

}  // namespace

int CmdSession(Ctx& c) {
  const bool strict = c.args.Has("--strict");
  const bool noWrite = c.args.Has("--no-write");
  const std::string script = c.args.positional.empty() ? "-" : c.args.positional[0];
  std::ifstream file;
  std::istream* in = c.env.in;
  std::string baseDir;
  if (script != "-") {
    file.open(script);
    if (!file) return c.Fail(EFI_NOT_FOUND, "cannot read the script " + script, kExitUsage);
    in = &file;
    baseDir = DirectoryOf(script);
  } else if (!in) {
    return c.Fail(EFI_NOT_FOUND, "no standard input to read requests from", kExitUsage);
  }
  const bool interactive = script == "-" && c.env.stdinTerminal;
  const bool json = c.json || !interactive;

  ImageSession s;
  if (!noWrite && !c.imageIsDefault && FileExists(c.imagePath) && !FileWritable(c.imagePath))
    return c.Fail(EFI_WRITE_PROTECTED, "the image " + c.imagePath + " is read-only; 'session --no-write' leaves the file as it is",
                  kExitUsage);
  if (int r = OpenImage(c, s, noWrite ? ImageUse::Read : ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  SessionRunner runner;
  runner.Attach(s.driver.get());

  auto emit = [&](const SessionResult& r) {
    c.out() << (json ? JsonLine(r) : ReadableLine(r));
    c.out().flush();
  };
  int code = kExitOk;
  size_t lineNo = 0, errors = 0;
  std::string line;
  for (bool done = false; !done;) {
    if (interactive) c.err() << "smmvar> " << std::flush;
    bool tooLong = false;
    if (!ReadLine(*in, line, kSessionMaxLine, tooLong)) {
      if (interactive) c.err() << "\n";  // the prompt's line, ended by end of input
      break;
    }
    ++lineNo;
    if (tooLong) {
      // Where the next line starts cannot be told without reading on
      // without end (a script of /dev/zero): the session stops here.
      SessionResult res;
      res.Number("line", lineNo).Text("error", "the line is longer than any request can be (" + std::to_string(kSessionMaxLine) +
                                                   " bytes): the session stops");
      emit(res);
      code = kExitUsage;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SessionRequest req;
    std::string reason;
    LineKind kind = ParseSessionLine(line, baseDir, req, reason);
    if (kind == LineKind::Blank) continue;
    SessionResult res;
    res.Number("line", lineNo);
    bool failed = false;
    if (kind == LineKind::Error) {
      res.Text("error", reason).Text("text", PrintableLine(line));
      failed = true;
    } else {
      res.Text("request", req.word);
      switch (req.verb) {
        case SessionVerb::Quit:
          done = true;
          continue;
        case SessionVerb::Help:
          c.err() << SessionHelp();
          continue;
        case SessionVerb::Reboot: {
          runner.Attach(nullptr);
          EFI_STATUS st = Reboot(c, s, reason);
          res.Status(st);
          if (EFI_ERROR(st)) {
            // Nothing can run without a driver: the session ends here.
            res.Text("reason", reason);
            emit(res);
            code = kExitRefused;
            done = true;
            continue;
          }
          runner.Attach(s.driver.get());
          break;
        }
        default:
          failed = !runner.Run(req, res, reason);
          if (failed) res.Text("error", reason);
      }
    }
    emit(res);
    if (failed) {
      ++errors;
      if (strict) {
        code = kExitUsage;
        break;
      }
    }
  }

  runner.Attach(nullptr);
  if (!s.file.Failure().empty()) return c.Fail(EFI_DEVICE_ERROR, "the session's writes stopped", kExitUsage);
  if (code == kExitOk && errors) code = kExitUsage;
  return code;
}

}  // namespace smmvar
