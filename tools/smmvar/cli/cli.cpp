// Argument parsing, help texts, dispatch, and the image session every command
// shares: open and lock the file, read it, find the store, boot the driver.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "smmvar/views/check.h"
#include "smmvar/cli/commands.h"
#include "smmvar/views/decode.h"
#include "smmvar/mount/mount.h"
#include "smmvar/views/names.h"
#include "smmvar/commands/tool_internal.h"
#include "smmvar/commands/ovmf_image.h"
#include "state/varstore.h"

namespace smmvar {

namespace {

// --json as given anywhere before "--": known before the words are parsed, so
// that a usage error is JSON too.
bool AsksForJson(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    if (a == "--") break;
    if (a == "--json" || a == "-j") return true;
  }
  return false;
}

const OptSpec* FindOpt(const std::vector<OptSpec>& v, const std::string& word) {
  for (const OptSpec& s : v)
    if (word == s.name || (s.shortName && word.size() == 2 && word[0] == '-' && word[1] == s.shortName)) return &s;
  return nullptr;
}

std::vector<std::string> OptionNames(const std::vector<OptSpec>& a, const std::vector<OptSpec>& b) {
  std::vector<std::string> names;
  for (const auto* v : {&a, &b})
    for (const OptSpec& s : *v) names.push_back(s.name);
  return names;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates, const std::string& prefix = "") {
  const std::string s = Suggest(word, candidates);
  return s.empty() ? "" : "; did you mean '" + prefix + s + "'?";
}

}  // namespace

// ---- context ------------------------------------------------------------------------

void Ctx::ErrorObject(const std::string& status, std::optional<EFI_STATUS> value, const std::string& reason,
                      const Refusal* why) {
  JsonWriter j;
  j.BeginObject().Field("status", status);
  if (value) j.Field("statusValue", uint64_t(*value));
  else j.Key("statusValue").Null();
  j.Field("reason", reason);
  if (why && !why->check.empty()) {
    j.Field("check", why->check);
    for (const auto& d : why->details) j.Field(d.first, d.second);
  }
  if (file && !file->Failure().empty()) j.Field("fileFailure", file->Failure());
  j.EndObject();
  err() << j.Line();
}

std::string Because(const Refusal& why) { return why.text.empty() ? "" : ": " + why.text; }

int Ctx::Fail(EFI_STATUS status, const std::string& reason, int code, const Refusal* why) {
  if (json) {
    ErrorObject(StatusName(status), status, reason, why);
    return code;
  }
  err() << "smmvar: " << StatusName(status) << ": " << reason << "\n";
  // The file refused a change of the flash: the driver's answer above is the
  // consequence, this the cause.
  if (file && !file->Failure().empty())
    err() << "smmvar: " << file->Failure() << "; the image holds every change before that one, as a power cut "
          << "there leaves the flash, and the next boot recovers it\n";
  return code;
}

int Ctx::HostFail(const std::string& reason, EFI_STATUS status) {
  if (json) {
    ErrorObject(StatusName(status), status, reason, nullptr);
    return kExitUsage;
  }
  err() << "smmvar: " << reason << "\n";
  return kExitUsage;
}

int Ctx::Usage(const std::string& reason) {
  if (json) {
    ErrorObject("usage", std::nullopt, reason, nullptr);
    return kExitUsage;
  }
  err() << "smmvar: usage: " << reason << "\n";
  err() << "(see 'smmvar " << (command.empty() ? "" : command + " ") << "--help')\n";
  return kExitUsage;
}

void Ctx::Message(const char* kind, const std::string& prefix, const std::string& text) {
  if (json) {
    JsonWriter j;
    j.BeginObject().Field(kind, text).EndObject();
    err() << j.Line();
    return;
  }
  err() << "smmvar: " << prefix << text << "\n";
}

// ---- dispatch -------------------------------------------------------------------------

int CmdHelp(Ctx& c) {
  const std::vector<std::string>& p = c.args.positional;
  if (p.empty()) {
    c.out() << (c.json ? HelpJson() : ToolHelp());
    return kExitOk;
  }
  std::string name = p[0] + (p.size() > 1 ? " " + p[1] : "");
  if (const CommandSpec* cmd = FindCommand(name); cmd && !cmd->hidden) {
    c.out() << (c.json ? HelpJson(cmd) : CommandHelp(*cmd));
    return kExitOk;
  }
  if (p.size() == 1 && IsCommandGroup(p[0])) {
    c.out() << GroupHelp(p[0]);
    return kExitOk;
  }
  const bool group = IsCommandGroup(p[0]);
  return c.Usage("no command '" + name + "'" +
                 (group && p.size() > 1 ? DidYouMean(p[1], GroupWords(p[0]), p[0] + " ") : DidYouMean(p[0], FirstWords())));
}

int RunTool(const std::vector<std::string>& argv, ToolEnv& env) {
  Ctx c{env, "", {}, "", false, std::nullopt, AsksForJson(argv)};
  // Global options, then the command word(s), then its arguments; global
  // options are also accepted after the command.
  size_t i = 0;
  bool help = false, version = false;
  bool json = false;  // --json as an option (c.json guesses it for the errors found while parsing)
  std::string image;
  std::optional<std::string> areaText, areaSizeText, waitText;
  // 1: consumed, 0: not a global option, -1: error (already reported)
  auto takeGlobal = [&](const std::string& a, size_t& k) -> int {
    std::string n = a, v;
    bool inlineValue = false;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      n = a.substr(0, a.find('='));
      v = a.substr(a.find('=') + 1);
      inlineValue = true;
    }
    const OptSpec* s = FindOpt(GlobalOptions(), n);
    if (!s) return 0;
    if (s->arg && !inlineValue) {
      if (k + 1 >= argv.size()) return c.Usage(std::string(s->name) + " needs a value (" + s->arg + ")"), -1;
      v = argv[++k];
    }
    const std::string name = s->name;
    if (name == "--help") help = true;
    else if (name == "--version") version = true;
    else if (name == "--json") c.json = json = true;
    else if (name == "--image") image = v;
    else if (name == "--area") areaText = v;
    else if (name == "--area-size") areaSizeText = v;
    else if (name == "--single-area") c.singleArea = true;
    else if (name == "--wait") waitText = v;
    else if (name == "--force") c.args.options[name] = v;
    return 1;
  };
  for (; i < argv.size(); ++i) {
    int r = takeGlobal(argv[i], i);
    if (r < 0) return kExitUsage;
    if (r == 0) break;
  }
  if (i >= argv.size()) {
    if (version) {
      if (c.json) {
        JsonWriter j;
        j.BeginObject().Field("version", VersionText().substr(VersionText().find(' ') + 1)).EndObject();
        c.out() << j.str();
      } else {
        c.out() << VersionText() << "\n";
      }
      return kExitOk;
    }
    if (help) {
      c.out() << (c.json ? HelpJson() : ToolHelp());
      return kExitOk;
    }
    if (!c.json) c.err() << ToolHelp() << "\n";
    return c.Usage("no command given");
  }
  const std::string word = argv[i];
  if (word.size() > 1 && word[0] == '-')
    return c.Usage("unknown option " + word + DidYouMean(word, OptionNames(GlobalOptions(), {})));
  const CommandSpec* cmd = FindCommand(word);
  if (!cmd && IsCommandGroup(word)) {
    // "boot --help" and "help boot" ask for the group's help; a bare "boot" is missing its command.
    if (i + 1 >= argv.size() || argv[i + 1] == "--help" || argv[i + 1] == "-h" || help) {
      if (i + 1 < argv.size() || help) {
        c.out() << GroupHelp(word);
        return kExitOk;
      }
      if (!c.json) c.err() << GroupHelp(word) << "\n";
      return c.Usage("'" + word + "' needs a command");
    }
    cmd = FindCommand(word + " " + argv[i + 1]);
    if (!cmd)
      return c.Usage("unknown command '" + word + " " + argv[i + 1] + "'" + DidYouMean(argv[i + 1], GroupWords(word), word + " "));
  }
  if (!cmd) return c.Usage("unknown command '" + word + "'" + DidYouMean(word, FirstWords()));
  c.command = cmd->name;
  i += std::string(cmd->name).find(' ') != std::string::npos ? 2 : 1;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (cmd->hidden) {  // every word is an operand
      c.args.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      for (++i; i < argv.size(); ++i) c.args.positional.push_back(argv[i]);
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      int r = takeGlobal(a, i);
      if (r < 0) return kExitUsage;
      if (r > 0) continue;
      std::string n = a, v;
      bool inlineValue = false;
      if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
        n = a.substr(0, a.find('='));
        v = a.substr(a.find('=') + 1);
        inlineValue = true;
      }
      const OptSpec* s = FindOpt(cmd->options, n);
      if (!s)
        return c.Usage("unknown option " + n + " for " + c.command + DidYouMean(n, OptionNames(cmd->options, GlobalOptions())));
      if (s->arg && !inlineValue) {
        if (i + 1 >= argv.size()) return c.Usage(std::string(s->name) + " needs a value (" + s->arg + ")");
        v = argv[++i];
      } else if (!s->arg && inlineValue) {
        return c.Usage(std::string(s->name) + " takes no value");
      }
      c.args.options[s->name] = v;
      continue;
    }
    c.args.positional.push_back(a);
  }
  if (help) {
    c.out() << (c.json ? HelpJson(cmd) : CommandHelp(*cmd));
    return kExitOk;
  }
  int n = int(c.args.positional.size());
  if (n < cmd->minArgs || n > cmd->maxArgs)
    return c.Usage(std::string(n < cmd->minArgs ? "missing arguments" : "too many arguments") + ": smmvar " + cmd->usage);
  // A value that reads "--json" (set X --string --json) asked for nothing.
  c.json = json;
  if (areaText) {
    uint64_t v;
    std::string reason;
    if (!ParseSize(*areaText, v, reason)) return c.Usage("--area: " + reason);
    c.area = v;
  }
  if (areaSizeText) {
    uint64_t v;
    std::string reason;
    if (!ParseSize(*areaSizeText, v, reason)) return c.Usage("--area-size: " + reason);
    if (!c.area) return c.Usage("--area-size goes with --area OFFSET (where the region starts)");
    if (v < 0x1000 || v % 0x1000 || v > 0x1000000)
      return c.Usage("--area-size: " + Hex(v) + " is not a multiple of 4 KiB between 4 KiB and 16 MiB");
    c.areaSize = v;
  }
  if (waitText) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(waitText->c_str(), &end);
    if (waitText->empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0)
      return c.Usage("--wait: '" + *waitText + "' is not a number of seconds (0 or more)");
    c.waitSeconds = v;
  }
  if (!image.empty()) {
    c.imagePath = image;
  } else if (auto e = env.getEnv ? env.getEnv("SMMVAR_IMAGE") : std::nullopt; e && !e->empty()) {
    c.imagePath = *e;
  } else {
    c.imagePath = env.defaultImage;
    c.imageIsDefault = true;
  }
  const int code = cmd->run(c);
  if (!c.shrankImage.empty())
    return c.Fail(EFI_MEDIA_CHANGED, c.shrankImage + " was cut short by another program while this command read it (the bytes "
                                     "past its new end were read as erased): what was shown is not the image as it is; "
                                     "the file was not written", kExitUsage);
  return code;
}

// ---- the image session -------------------------------------------------------------------

namespace {

// Who holds the lock on an image: a mount of it (from the mount table), and
// the processes the kernel names as holders.
struct LockHolder {
  std::string mountDir;
  std::vector<pid_t> pids;
};

LockHolder FindLockHolder(const ImageFile& file) {
  LockHolder h;
  MountTableEntry m;
  if (FindMountOfImage(file.Path(), m)) h.mountDir = m.mountPoint;
  h.pids = file.LockHolders();
  return h;
}

std::string ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string PidsText(const std::vector<pid_t>& pids) {
  std::string t;
  for (pid_t p : pids) t += (t.empty() ? "" : ", ") + std::to_string(p);
  return (pids.size() == 1 ? "pid " : "pids ") + t;
}

// "in use by another smmvar process (pid 4242)"
std::string InUseText(const LockHolder& h) {
  if (h.pids.empty()) return "in use by another process";
  const std::string name = ProcessName(h.pids.front());
  if (name == "smmvar") return "in use by another smmvar process (" + PidsText(h.pids) + ")";
  return "in use by another process (" + PidsText(h.pids) + (name.empty() ? "" : ", " + name) + ")";
}

std::string SecondsText(double s) {
  std::ostringstream o;
  o << s << " s";
  return o.str();
}

}  // namespace

BootRequest ImageSession::Request(uint32_t storeFlags, const Bytes* defaultsFile) {
  BootRequest r;
  r.flashFile = bytes.PristineFile();
  r.flash = bytes.Mutable();
  r.sink = file.Writable() ? &file : nullptr;
  r.region = region;
  r.storeFlags = storeFlags;
  r.defaultsFile = defaultsFile;
  return r;
}

const ActiveStores* ImageSession::Stores(std::optional<ActiveStores>& fresh, std::string& reason) const {
  if (checkedStores) return &*checkedStores;
  fresh = OpenActiveStores(bytes, region, reason);
  return fresh ? &*fresh : nullptr;
}

int LockImage(Ctx& c, ImageFile& file, bool exclusive) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.waitSeconds));
  auto pause = std::chrono::milliseconds(2);
  bool told = false;
  for (;;) {
    std::string reason;
    switch (file.TryLock(exclusive, reason)) {
      case ImageFile::Lock::Taken:
        return kExitOk;
      case ImageFile::Lock::Failed:
        return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
      case ImageFile::Lock::Busy:
        break;
    }
    // A mount holds its image until it is unmounted: waiting would not help.
    LockHolder h = FindLockHolder(file);
    const std::string& dir = h.mountDir;
    if (!dir.empty()) {
      const std::string what = file.Path() + " is mounted" + (c.command == "mount" ? " already" : "") + " at " + dir +
                               (h.pids.empty() ? "" : " (smmvar " + PidsText(h.pids) + ")");
      if (c.command == "mount") return c.Fail(EFI_ALREADY_STARTED, what, kExitUsage);
      return c.Fail(EFI_ACCESS_DENIED,
                    what + ": " + (exclusive ? "write through the mount (the files in " + dir + ", or EFIVARFS_PATH=" + dir +
                                                   "/ efibootmgr ...)"
                                             : "read it through the mount (the files in " + dir + ", or EFIVARFS_PATH=" +
                                                   dir + "/ efivar -l)") +
                        " or unmount it first with 'smmvar umount " + dir + "'",
                    kExitUsage);
    }
    const auto now = Clock::now();
    if (now >= deadline)
      return c.Fail(EFI_TIMEOUT,
                    file.Path() + " is " + InUseText(h) +
                        (c.waitSeconds > 0 ? "; gave up after " + SecondsText(c.waitSeconds) + " (--wait SECONDS waits longer)"
                                           : " (--wait SECONDS waits for it)"),
                    kExitUsage);
    if (!told && c.env.stderrTerminal && now - start >= std::chrono::seconds(1)) {
      c.Note("waiting for " + file.Path() + ", " + InUseText(h));
      told = true;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

int OpenImage(Ctx& c, ImageSession& s, ImageUse use) {
  s.path = c.imagePath;
  struct stat st;
  if (::stat(s.path.c_str(), &st) != 0) {
    if (!c.imageIsDefault) return c.HostFail(s.path + ": " + std::strerror(errno));
    c.Note(s.path + " does not exist; making it from the built-in sample");
    // Another command may make it at the same moment: then theirs is used.
    bool existed = false;
    if (int r = CreateImageFile(c, SampleImageLayout(), s.path, false, existed); r && !existed) return r;
  } else if (!S_ISREG(st.st_mode)) {
    return c.Fail(EFI_INVALID_PARAMETER, "the image " + s.path + " is not a regular file", kExitUsage);
  }
  const bool writes = use == ImageUse::Write;
  std::string reason;
  if (writes && !FileWritable(s.path))
    return c.Fail(EFI_WRITE_PROTECTED, "the image " + s.path + " is read-only; nothing was changed", kExitUsage);
  if (!s.file.Open(s.path, writes, reason)) return c.HostFail(reason, EFI_ACCESS_DENIED);
  c.file = &s.file;
  s.ctx = &c;
  if (int r = LockImage(c, s.file, use != ImageUse::Read)) return r;
  if (!s.file.ReadAll(s.bytes, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  if (c.areaSize) {
    // A region named by its place and size, whatever its bytes hold (an
    // erased one, which the driver's first writing boot formats).
    const uint64_t areas = c.singleArea ? 1 : 2;
    if (*c.area > s.bytes.size() || areas * *c.areaSize > s.bytes.size() - *c.area)
      return c.Fail(EFI_INVALID_PARAMETER, s.path + ": " + std::to_string(areas) + " area(s) of " + Hex(*c.areaSize) +
                                               " bytes at " + Hex(*c.area) + " reach past its end (" + Hex(s.bytes.size()) + " bytes)",
                    kExitUsage);
    s.region = {*c.area, std::nullopt, *c.areaSize, false};
    if (!c.singleArea) s.region.backupOffset = *c.area + *c.areaSize;
    s.region.wholeFile = *c.area == 0 && areas * *c.areaSize == s.bytes.size();
    return kExitOk;
  }
  if (!LocateRegion(s.bytes, c.area, s.region, reason)) {
    std::string partial;
    if (!c.area)
      if (std::optional<OvmfStore> ovmf = ReadOvmfStore(s.bytes, 0, partial)) return OpenOvmfImage(c, s, use, *ovmf);
    return c.Fail(EFI_VOLUME_CORRUPTED, s.path + ": " + reason +
                                            " (a store region that is still erased is named with --area OFFSET --area-size N, "
                                            "or formatted with 'smmvar create --in ROM --at OFFSET')",
                  kExitUsage);
  }
  if (s.region.fileSize) {
    // Written over, the areas would not be where the headers put them: the
    // driver would build on whatever area the file still holds whole.
    const std::string misfit = MisfitText(s.path, s.region);
    if (writes && c.command != "check")
      return c.Fail(EFI_VOLUME_CORRUPTED, misfit + "; nothing was changed ('smmvar check --repair' restores the length "
                                                   "when the bytes missing or extra are erased ones)", kExitUsage);
    c.Warn(misfit + (s.bytes.size() < s.region.Span() ? "; the bytes missing are read as erased" : ""));
    if (s.bytes.size() < s.region.Span()) s.bytes.resize(s.region.Span(), 0xFF);
  }
  return kExitOk;
}

namespace {

// A writing boot over an image that needs repair would make its damage
// permanent: the driver's next compaction keeps only what it can read.
// Such a write is refused, naming the problems, unless --force.
// Whether every area of the region is erased: a board before its first boot,
// which that boot formats, not a damaged one.
bool RegionErased(const ImageSession& s) {
  bool erased = true;
  for (std::optional<uint64_t> off : {std::optional<uint64_t>(s.region.mainOffset), s.region.backupOffset})
    if (off) erased &= ReadAreaHeader(s.bytes, *off, s.region.areaSize).erased;
  return erased;
}

int RefuseDamagedImage(Ctx& c, const ImageSession& s) {
  if (RegionErased(s)) return kExitOk;
  const CheckReport rep = CheckImage(s.bytes, s.region);
  if (rep.sound()) return kExitOk;
  std::string problems;
  for (size_t i = 0; i < rep.problems.size() && i < 3; ++i)
    problems += (i ? "; " : "") + Hex(rep.problems[i].offset) + " " + rep.problems[i].kind + ": " + rep.problems[i].what;
  if (rep.problems.size() > 3) problems += "; and " + std::to_string(rep.problems.size() - 3) + " more";
  return c.Fail(EFI_VOLUME_CORRUPTED,
                s.path + " needs repair (" + std::to_string(rep.problems.size()) + " problem(s): " + problems +
                    "), and a write could make the damage permanent; nothing was changed (see 'smmvar check'; "
                    "'smmvar check --repair' keeps every variable it can read and names any it cannot; --force writes "
                    "all the same)",
                kExitUsage);
}

}  // namespace

int BootDriver(Ctx& c, ImageSession& s, uint32_t storeFlags, const Bytes* defaultsFile) {
  if (!c.env.host)
    return c.Fail(EFI_UNSUPPORTED, "this build of smmvar has no host machine to boot the driver; '" + c.command +
                                       "' needs it (find, check, map and create without --from-json do not)",
                  kExitUsage);
  // A boot that writes the file over the retired area the driver falls back
  // on would build on an older copy of the store, and its next compaction
  // would erase the newer records behind the damaged header.  check --repair
  // is the one writing command meant for such an image.
  if (s.file.Writable() && !(storeFlags & STORE_FLAG_MEMORY_ONLY) && c.command != "check")
    if (std::optional<uint64_t> damaged = DamagedAreaBehindRetired(s.bytes, s.region))
      return c.Fail(EFI_VOLUME_CORRUPTED,
                    s.path + ": the area at " + Hex(*damaged) + " holds records but is not valid (its header or state "
                             "byte is damaged), and the driver would serve the retired area, an older copy of the store; "
                             "nothing was changed (see 'smmvar check'; 'smmvar check --repair' rebuilds the damaged header)",
                    kExitUsage);
  if (s.file.Writable() && !(storeFlags & STORE_FLAG_MEMORY_ONLY) && c.command != "check" && !c.args.Has("--force"))
    if (int r = RefuseDamagedImage(c, s)) return r;
  // The tool edits images offline, where nobody needs the last resort: a
  // write that only the squeeze would make room for is refused, unless asked
  // for (a session runs the driver as a machine would).
  if (WritesVariables(c.command) && !c.args.Has("--allow-squeeze") && !(storeFlags & STORE_FLAG_MEMORY_ONLY))
    storeFlags |= STORE_FLAG_NO_SQUEEZE;
  s.checkedStores.reset();  // a walk of the bytes before this boot
  // A ROM carries its factory defaults file in one of its firmware volumes,
  // where the driver's defaults reset reads it; a bare region carries none.
  Bytes romDefaults;
  if (!defaultsFile && !s.region.wholeFile && FindDefaultsFile(s.bytes, romDefaults)) defaultsFile = &romDefaults;
  const bool readOnly = (storeFlags & STORE_FLAG_MEMORY_ONLY) != 0;
  // A command that only reads shows what the driver would serve after the
  // repairs of its start-up (a power cut inside an update's link completed
  // ...): the boot a writing command makes, over the bytes as read, a private
  // copy in memory (the file is open read-only: no boot writes it).  Without
  // a valid area a writing boot would format the copy: the memory-only boot
  // says why the driver cannot start instead.
  uint64_t active = 0;
  if (readOnly && !s.file.Writable() && ActiveArea(s.bytes, s.region, active)) storeFlags &= ~STORE_FLAG_MEMORY_ONLY;
  // The file as read is checked: damage is reported, not mended.  Its walk of
  // the stores serves the command while the driver leaves the bytes as they were.
  std::optional<CheckReport> asRead;
  if (readOnly) asRead = CheckImage(s.bytes, s.region);
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason;
  s.driver = c.env.host->Boot(s.Request(storeFlags, defaultsFile), status, reason);
  if (!s.driver) {
    const bool erased = RegionErased(s);
    if (readOnly && status == EFI_VOLUME_CORRUPTED && erased)
      reason += " (the region is erased, as before a board's first boot: a command that writes formats it as that boot "
                "does, or 'smmvar create --in ROM --at OFFSET --size N')";
    else if (readOnly && status == EFI_VOLUME_CORRUPTED)
      reason += " (the image needs repair: run 'smmvar check' and 'smmvar check --repair')";
    return c.Fail(status, "the driver did not start over " + s.path + ": " + reason, kExitUsage);
  }
  s.client = std::make_unique<Client>(s.driver->Comm());
  if (c.args.Has("--locked")) {
    EFI_STATUS r = s.client->ReadyToLock();
    if (EFI_ERROR(r)) return c.Refused(r, "signalling ready-to-lock");
  }
  if (c.args.Has("--runtime")) {
    EFI_STATUS r = s.client->ExitBootServices();
    if (EFI_ERROR(r)) return c.Refused(r, "COMM_EXIT_BOOT_SERVICES");
  }
  if (readOnly) {
    if (!asRead->sound())
      c.Warn(s.path + " needs repair (" + std::to_string(asRead->problems.size()) +
             " problem(s): see 'smmvar check'); shown as the driver serves it, the file left as it is");
    if (!s.driver->FlashChanged()) s.checkedStores = std::move(asRead->stores);  // else walked anew when asked
  }
  return kExitOk;
}

StoreLocator::StoreLocator(const ImageSession& s) {
  std::optional<ActiveStores> fresh;
  std::string reason;
  const ActiveStores* stores = s.Stores(fresh, reason);
  if (!stores) return;
  auto keys = [](const StoreSummary& sum) {
    std::set<VariableKey> k;
    for (const VariableView& x : sum.variables) k.insert(KeyOf(x.name, x.guid));
    return k;
  };
  stores_.push_back({"main", keys(stores->main)});
  for (const DefaultsStore& d : stores->defaults) stores_.push_back({d.name, keys(d.summary)});
}

std::string StoreLocator::Of(const VariableName& v, uint32_t attributes) const {
  if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) return "volatile";
  const VariableKey key = KeyOf(v.name, v.guid);
  for (const auto& [name, keys] : stores_)
    if (keys.count(key)) return name;
  return "main";
}

std::string ShownName(std::u16string_view name) {
  constexpr size_t kShown = 48;
  if (name.size() <= kShown) return "'" + Ucs2ToUtf8(name) + "'";
  return "'" + Ucs2ToUtf8(name.substr(0, kShown)) + "...' (" + std::to_string(name.size()) + " characters)";
}

std::string Describe(std::u16string_view name, const EFI_GUID& g) { return ShownName(name) + " (" + GuidDisplay(g) + ")"; }

int ResolveVariable(Ctx& c, ImageSession& s, const std::string& nameArg, bool creating, std::u16string& name,
                    EFI_GUID& guid) {
  std::string reason;
  if (c.args.Has("--guid")) {
    // With --guid the word is the name, whatever it looks like.
    if (!Utf8ToName(nameArg, name, reason)) return c.Usage("NAME: " + reason);
    if (name.empty()) return c.Usage("NAME must not be empty");
    if (!ParseGuid(c.args.Get("--guid"), guid, reason)) return c.Usage("--guid: " + reason);
    return kExitOk;
  }
  NameArgument arg;
  if (!ParseNameArgument(nameArg, arg, reason)) return c.Usage(reason);
  name = arg.name;
  if (arg.guid) {
    guid = *arg.guid;
    return kExitOk;
  }
  std::vector<VariableName> all;
  EFI_STATUS st = s.client->ListVariables(all);
  if (EFI_ERROR(st)) return c.Refused(st, "listing the variables to find '" + nameArg + "'");
  std::vector<EFI_GUID> found;
  for (const VariableName& v : all)
    if (v.name == name) {
      bool dup = false;
      for (const EFI_GUID& g : found) dup |= SameGuid(g, v.guid);
      if (!dup) found.push_back(v.guid);
    }
  if (found.size() == 1) {
    guid = found[0];
    return kExitOk;
  }
  if (found.empty() && creating) {
    if (std::optional<EFI_GUID> g = StandardGuidOf(name)) {
      guid = *g;
      return kExitOk;
    }
    return c.Usage("there is no variable " + ShownName(name) +
                   ", and it is not a variable of the UEFI standard: give its vendor's GUID with --guid G "
                   "(or write it NAME-GUID)");
  }
  if (found.empty()) return c.Refused(EFI_NOT_FOUND, "no variable named '" + nameArg + "'");
  std::string list;
  for (const EFI_GUID& g : found) list += " " + GuidDisplay(g);
  return c.Usage("'" + nameArg + "' exists under several GUIDs (" + list.substr(1) + "): give --guid, or write GUID:NAME");
}

bool RunProgram(const std::vector<std::string>& words, bool outputToStderr, std::string& reason) {
  std::vector<std::string> w = words;
  std::vector<char*> argv;
  for (std::string& x : w) argv.push_back(x.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return reason = std::string("fork: ") + std::strerror(errno), false;
  if (pid == 0) {
    if (outputToStderr) ::dup2(2, 1);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return reason = std::string("waiting for ") + words[0] + ": " + std::strerror(errno), false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  reason = "'" + words[0] + "' " + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "could not be run" : "failed");
  return false;
}

namespace {

// The private files alive, removed by a signal that ends the process (the
// value an editor holds is the user's alone, and /tmp outlives the tool).
constexpr int kPrivateSlots = 4;
constexpr int kCleanupSignals[] = {SIGTERM, SIGHUP, SIGINT};
char gPrivatePaths[kPrivateSlots][4096];
volatile sig_atomic_t gPrivateUsed[kPrivateSlots];
struct sigaction gPreviousActions[3];
int gPrivateAlive = 0;

void RemovePrivateFilesAndDie(int sig) {
  for (int i = 0; i < kPrivateSlots; ++i)
    if (gPrivateUsed[i]) ::unlink(gPrivatePaths[i]);
  ::signal(sig, SIG_DFL);  // then the signal's own end: the caller sees it
  ::raise(sig);
}

int HoldPrivatePath(const std::string& path) {
  if (path.size() >= sizeof gPrivatePaths[0]) return -1;
  for (int i = 0; i < kPrivateSlots; ++i)
    if (!gPrivateUsed[i]) {
      std::memcpy(gPrivatePaths[i], path.c_str(), path.size() + 1);
      gPrivateUsed[i] = 1;
      if (gPrivateAlive++ == 0)
        for (size_t k = 0; k < std::size(kCleanupSignals); ++k) {
          struct sigaction sa = {};
          sa.sa_handler = RemovePrivateFilesAndDie;
          sigemptyset(&sa.sa_mask);
          ::sigaction(kCleanupSignals[k], nullptr, &gPreviousActions[k]);
          // A signal the tool was started with ignored stays ignored (nohup).
          if (gPreviousActions[k].sa_handler != SIG_IGN) ::sigaction(kCleanupSignals[k], &sa, nullptr);
        }
      return i;
    }
  return -1;
}

void ReleasePrivatePath(int slot) {
  if (slot < 0) return;
  gPrivateUsed[slot] = 0;
  if (--gPrivateAlive == 0)
    for (size_t k = 0; k < std::size(kCleanupSignals); ++k) ::sigaction(kCleanupSignals[k], &gPreviousActions[k], nullptr);
}

}  // namespace

PrivateFile::PrivateFile(const ToolEnv& env, const std::string& what, const std::string& suffix, std::string& reason) {
  std::string dir = "/tmp";
  if (auto t = env.getEnv ? env.getEnv("TMPDIR") : std::nullopt; t && !t->empty()) dir = *t;
  std::string p = dir + "/smmvar-" + what + "-XXXXXX" + suffix;
  const int fd = ::mkstemps(p.data(), int(suffix.size()));  // mode 0600
  if (fd < 0) {
    reason = "cannot make a file in " + dir + ": " + std::strerror(errno);
    return;
  }
  ::close(fd);
  path = p;
  slot_ = HoldPrivatePath(path);
}

PrivateFile::~PrivateFile() {
  if (!path.empty()) ::unlink(path.c_str());
  ReleasePrivatePath(slot_);
}

int ReadDataArgument(Ctx& c, Bytes& data, bool& isAuth, bool required) {
  const char* kinds[] = {"--data-hex", "--data-file", "--string", "--utf16", "--auth"};
  int given = 0;
  for (const char* k : kinds) given += c.args.Has(k);
  if (given > 1) return c.Usage("give only one of --data-hex, --data-file, --string, --utf16, --auth");
  if (given == 0) {
    if (required) return c.Usage("the value is missing: give --data-hex, --data-file, --string, --utf16 or --auth");
    data.clear();
    return kExitOk;
  }
  if (c.args.Has("--nul") && !c.args.Has("--string")) return c.Usage("--nul goes with --string");
  std::string reason;
  isAuth = c.args.Has("--auth");
  if (c.args.Has("--data-hex")) {
    if (!ParseHexBytes(c.args.Get("--data-hex"), data, reason)) return c.Usage("--data-hex: " + reason);
  } else if (c.args.Has("--data-file") || isAuth) {
    std::string f = c.args.Get(isAuth ? "--auth" : "--data-file");
    if (!ReadFile(f, data, reason)) return c.HostFail(reason);
  } else if (c.args.Has("--string")) {
    std::string v = c.args.Get("--string");
    data.assign(v.begin(), v.end());
    if (c.args.Has("--nul")) data.push_back(0);
  } else {
    std::u16string u;
    if (!Utf8ToUcs2(c.args.Get("--utf16"), u, reason)) return c.Usage("--utf16: " + reason);
    data = Ucs2Bytes(u, true);
  }
  return kExitOk;
}

}  // namespace smmvar
