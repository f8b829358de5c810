// Argument parsing, help texts, dispatch, and the image session every command
// shares: open and lock the file, read it, find the store, boot the driver.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "smmvar/check.h"
#include "smmvar/decode.h"
#include "smmvar/mount.h"
#include "smmvar/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

namespace {

// The parser reads this table as well as the help: a non-null arg makes RunTool take a value,
// either after "=" or from the next word.
struct OptSpec {
  const char* name;  // "--guid"
  const char* arg;   // "G", or null for a flag
  const char* help;
};

// One row per command. A name with a space is matched against two words of the command line,
// minArgs and maxArgs bound the positional arguments only, and run's result becomes the exit
// status.
struct CommandSpec {
  const char* name;  // "list", "boot order"
  const char* usage;
  const char* summary;
  std::vector<OptSpec> options;
  int minArgs, maxArgs;
  int (*run)(Ctx&);
  const char* details;
};

const OptSpec kGuid{"--guid", "G", "vendor GUID, registry form or a friendly name (global, db, defaults ...)"};
const OptSpec kJson{"--json", nullptr, "print JSON (the shapes are in docs/smmvar.md)"};
// Commands that offer --runtime or --locked only list them in their options; BootDriver acts on
// both right after the boot.
const OptSpec kRuntime{"--runtime", nullptr, "send COMM_EXIT_BOOT_SERVICES first: run the request at OS runtime"};
const OptSpec kLocked{"--locked", nullptr, "signal ready-to-lock first: run the request after the lock"};

// Accepted before and after the command word. RunTool tries this table before the command's own
// options, so the --json entry in a command's row serves its help text. The entries are copies, so
// kJson has to be defined above.
const std::vector<OptSpec> kGlobalOptions = {
    {"--image", "FILE", "the image (default: $SMMVAR_IMAGE, else ./nvram.img, made from the sample on first use)"},
    {"--area", "OFFSET", "the store area to use when a ROM holds several"},
    {"--wait", "SECONDS", "how long to wait while another command holds the image (default 10; 0: not at all)"},
    kJson,
    {"--help", nullptr, "this help, or a command's help"},
};

// Built on the first call and not changed afterwards, so a pointer to an entry stays valid. The
// rows appear in the general help in this order.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> kCommands = {
      {"create", "create FILE [--size N] [--single-area] [--from-json LAYOUT] [--force]", "make a formatted store region",
       {{"--size", "N", "bytes per area (default 0x20000; K and M suffixes accepted)"},
        {"--single-area", nullptr, "one area instead of a main and a backup area"},
        {"--from-json", "LAYOUT", "variables and defaults stores to put in (format in docs/smmvar.md)"},
        {"--force", nullptr, "replace FILE if it exists"}},
       1, 1, CmdCreate,
       "The region is formatted as the driver formats it: a firmware volume header and the raw store\n"
       "file in each area, the first area in use, the second erased.  With --from-json the defaults\n"
       "stores go into a factory defaults file that the driver's own reset installs on the first boot,\n"
       "and the variables are written through SetVariable."},
      {"list", "list [--store S] [--verbose] [--json] [--runtime] [--locked]", "every variable, like dmpstore",
       {{"--store", "S", "only variables of store S: main, StdDefaults, MfgDefaults, volatile"},
        {"--verbose", nullptr, "add a hex dump and a decoded view of well-known variables"}, kJson, kRuntime, kLocked},
       0, 0, CmdList, "Lists name, GUID, attributes, size and store of every variable the driver enumerates."},
      {"get", "get NAME [--guid G] [--out FILE | --hex | --raw | --utf16] [--json]", "read one variable",
       {kGuid, {"--out", "FILE", "write the value to FILE"}, {"--hex", nullptr, "print the value as hex digits"},
        {"--raw", nullptr, "write the value's bytes to stdout"}, {"--utf16", nullptr, "print the value as a UTF-16 string"},
        kJson, kRuntime, kLocked},
       1, 1, CmdGet,
       "Without --guid the variable is looked up by name among all GUIDs; a name under several GUIDs\n"
       "needs --guid.  Without an output option the value is printed as a hex dump."},
      {"set", "set NAME [--guid G] [--attrs A] (--data-hex H | --data-file F | --string S | --utf16 S | --auth FILE) [--append]",
       "write one variable",
       {kGuid, {"--attrs", "A", "attributes: NV,BS,RT,HR,AW,AT,AP or a number; required, except with --auth (NV,BS,RT)"},
        {"--data-hex", "H", "the value as hex digits"}, {"--data-file", "F", "the value is the contents of F"},
        {"--string", "S", "the value is S as bytes, with a terminating NUL"},
        {"--utf16", "S", "the value is S in UCS-2, with a terminating 0x0000"},
        {"--auth", "FILE", "the value is a signed .auth file (EFI_VARIABLE_AUTHENTICATION_2 + data); written with AT added"},
        {"--append", nullptr, "append to the value (adds AP)"}, kRuntime, kLocked},
       1, 1, CmdSet,
       "Without --guid an existing variable of that name (under one GUID only) is rewritten; a new one\n"
       "goes under EFI_GLOBAL_VARIABLE."},
      {"delete", "delete NAME [--guid G] [--auth FILE]", "delete one variable",
       {kGuid, {"--auth", "FILE", "a signed .auth file with an empty payload, for authenticated variables"}, kRuntime, kLocked},
       1, 1, CmdDelete, ""},
      {"info", "info [--json]", "storage information and the image's layout", {kJson}, 0, 0, CmdInfo,
       "QueryVariableInfo for the non-volatile and the volatile store, then the areas with their state\n"
       "bytes, header sizes, live, superseded and deleted bytes, GUID table use and the defaults stores."},
      {"check", "check [--repair [--rollback]] [--json]", "verify an image, every problem with its offset",
       {{"--repair", nullptr, "rebuild a damaged area header, run the driver's recovery and compaction, then check again"},
        {"--rollback", nullptr, "with --repair: also where that loses the newest records (an older area, or a format)"}, kJson},
       0, 0, CmdCheck,
       "Exit status 0 only for a sound image (traces of an interrupted write, which the driver recovers,\n"
       "are listed as notes); problems give 1 (check) and bad input 2.  --repair works on a copy of the\n"
       "image and replaces the file with it in one step."},
      {"compact", "compact", "compact the main store", {}, 0, 0, CmdCompact, ""},
      {"reset-defaults", "reset-defaults", "boot once with STORE_FLAG_RESET_DEFAULTS, as a firmware's \"load defaults\"",
       {}, 0, 0, CmdResetDefaults, ""},
      {"export", "export DIR", "write every variable as an efivarfs file (Name-GUID: attributes + data)", {}, 1, 1,
       CmdExport, ""},
      {"import", "import DIR", "write every efivarfs file of DIR through SetVariable", {}, 1, 1, CmdImport,
       "Each refusal is reported with the variable's name; exit status 1 if any was refused."},
      {"secureboot status", "secureboot status [--json]", "Secure Boot mode and the keys of PK, KEK, db and dbx", {kJson},
       0, 0, CmdSecureBootStatus, ""},
      {"secureboot enroll", "secureboot enroll (--pk | --kek | --db | --dbx) FILE [--append]", "enroll a key",
       {{"--pk", nullptr, "FILE goes into PK"}, {"--kek", nullptr, "FILE goes into KEK"}, {"--db", nullptr, "FILE goes into db"},
        {"--dbx", nullptr, "FILE goes into dbx"}, {"--append", nullptr, "append (db and dbx)"},
        {"--owner", "G", "owner GUID of the entry made from a certificate"}},
       1, 1, CmdSecureBootEnroll,
       "FILE is a signed .auth file, or, while the store allows unsigned key writes (setup mode), a\n"
       "certificate (PEM or DER) or an EFI_SIGNATURE_LIST (.esl), for which the tool makes the\n"
       "authenticated write itself."},
      {"boot list", "boot list [--json]", "BootOrder, BootNext, BootCurrent and the load options", {kJson}, 0, 0,
       CmdBootList, ""},
      {"boot order", "boot order N,N...", "set BootOrder (hex option numbers)", {}, 1, 1, CmdBootOrder, ""},
      {"boot next", "boot next N", "set BootNext", {}, 1, 1, CmdBootNext, ""},
      {"boot delete", "boot delete N", "delete Boot#### and take it out of BootOrder", {}, 1, 1, CmdBootDelete, ""},
      {"map", "map [--svg FILE] [--json]", "a picture of the store area",
       {{"--svg", "FILE", "write an SVG picture to FILE"}, kJson}, 0, 0, CmdMap, ""},
      {"find", "find ROM [--json]", "the store areas inside a flash ROM", {kJson}, 1, 1, CmdFind, ""},
      {"mount", "mount DIR [--boot-time] [--read-only] [--locked] [--foreground]",
       "the image's variables as a live efivarfs at DIR, for efibootmgr, efivar and mokutil",
       {{"--boot-time", nullptr, "do not send COMM_EXIT_BOOT_SERVICES: every variable visible, the boot-time rules"},
        {"--read-only", nullptr, "refuse every change; nothing is written to the image"}, kLocked,
        {"--foreground", nullptr, "serve from this process until DIR is unmounted"}},
       1, 1, CmdMount,
       "Boots the driver over the image and keeps it running behind DIR until 'smmvar umount DIR'\n"
       "(or fusermount3 -u DIR) powers it off.  Every file operation is a request through the\n"
       "communication buffer; accepted changes are written to the image at once.  The Linux tools\n"
       "read such a directory through $EFIVARFS_PATH:  EFIVARFS_PATH=DIR/ efibootmgr -v"},
      {"umount", "umount DIR", "unmount an smmvar mount and wait until its driver is off", {}, 1, 1, CmdUmount, ""},
      {"session", "session [SCRIPT] [--strict] [--no-write] [--json]", "boot once and run one request per line",
       {{"--strict", nullptr, "stop at the first line that cannot be run (exit 2)"},
        {"--no-write", nullptr, "leave the image file as it was (the driver still writes its flash)"}, kJson},
       0, 1, CmdSession,
       "Requests come from SCRIPT or standard input; each prints one JSON object.  At a terminal\n"
       "without SCRIPT an interactive prompt prints readable lines instead (--json forces JSON).\n"
       "Type 'help' for the requests; they are described in docs/smmvar.md."},
  };
  return kCommands;
}

std::string ToolHelp() {
  std::ostringstream o;
  o << "usage: smmvar [--image FILE] [--area OFFSET] [--wait SECONDS] COMMAND [ARGS]\n\n"
       "Inspect, edit, check and enroll keys in flash images of the smmvar variable store.\n"
       "Every command that reads or writes variables boots the variable driver over the image and\n"
       "talks to it through its communication buffer, as the operating system does.\n\ncommands:\n";
  for (const CommandSpec& c : Commands()) {
    std::string n = c.name;
    // Pads the name to 19 columns: "find" gets 15 spaces, and a name of 19 or more characters
    // still gets one.
    o << "  " << n << std::string(n.size() < 19 ? 19 - n.size() : 1, ' ') << c.summary << "\n";
  }
  o << "\noptions:\n";
  for (const OptSpec& s : kGlobalOptions)
    o << "  " << s.name << (s.arg ? std::string(" ") + s.arg : "") << "\n      " << s.help << "\n";
  o << "\nexit status: 0 success, 1 refused by the driver, 2 bad usage or unreadable input.\n"
       "See 'smmvar COMMAND --help' and docs/smmvar.md.\n";
  return o.str();
}

std::string CommandHelp(const CommandSpec& c) {
  std::ostringstream o;
  std::string summary = c.summary;
  // The cast matters because toupper is undefined for negative char values.
  if (!summary.empty()) summary[0] = char(std::toupper(static_cast<unsigned char>(summary[0])));
  o << "usage: smmvar " << c.usage << "\n\n" << summary << ".\n";
  if (c.details && *c.details) o << "\n" << c.details << "\n";
  if (!c.options.empty()) {
    o << "\noptions:\n";
    for (const OptSpec& s : c.options)
      o << "  " << s.name << (s.arg ? std::string(" ") + s.arg : "") << "\n      " << s.help << "\n";
  }
  return o.str();
}

// Matches the whole name, without abbreviations. The result points into v, so v must outlive it.
const OptSpec* FindOpt(const std::vector<OptSpec>& v, const std::string& n) {
  for (const OptSpec& s : v)
    if (n == s.name) return &s;
  return nullptr;
}

}  // namespace

// ---- context ------------------------------------------------------------------------

int Ctx::Fail(EFI_STATUS status, const std::string& reason, int code) {
  // Hands the exit code back, so a caller can report and leave with "return c.Fail(...)".
  err() << "smmvar: " << StatusName(status) << ": " << reason << "\n";
  // The file refused a change of the flash: the driver's answer above is the
  // consequence, this the cause.
  if (file && !file->Failure().empty())
    err() << "smmvar: " << file->Failure() << "; the image holds every change before that one, as a power cut "
          << "there leaves the flash, and the next boot recovers it\n";
  return code;
}

int Ctx::Usage(const std::string& reason) {
  err() << "smmvar: " << StatusName(EFI_INVALID_PARAMETER) << ": " << reason << "\n";
  // Before the command is known the hint reads 'smmvar --help', afterwards for example 'smmvar get
  // --help'. RunTool therefore sets command before it parses the command's arguments.
  err() << "(see 'smmvar " << (command.empty() ? "" : command + " ") << "--help')\n";
  return kExitUsage;
}

// ---- dispatch -------------------------------------------------------------------------

int RunTool(const std::vector<std::string>& argv, ToolEnv& env) {
  // Parsing comes in three stages: global options up to the first other word, the command name,
  // then options and positional arguments mixed. The texts of --area and --wait are converted only
  // after that, so their errors can name the command.
  Ctx c{env, "", {}, "", false, std::nullopt, false};
  // Global options, then the command word(s), then its arguments; global
  // options are also accepted after the command.
  size_t i = 0;
  bool help = false;
  std::string image;
  std::optional<std::string> areaText, waitText;
  // Shared by both parsing loops. When the value is a separate word, k moves onto it, and the
  // caller's own increment then steps past it.
  auto takeGlobal = [&](const std::string& a, size_t& k) -> int {
    // 1: consumed, 0: not a global option, -1: error
    std::string n = a, v;
    bool inlineValue = false;
    // Splits at the first "=", so "--image=a=b" sets the image to "a=b".
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      n = a.substr(0, a.find('='));
      v = a.substr(a.find('=') + 1);
      inlineValue = true;
    }
    const OptSpec* s = FindOpt(kGlobalOptions, n);
    if (!s) return 0;
    if (s->arg && !inlineValue) {
      // k has not moved yet, so the caller can still name the option that lacks its value.
      if (k + 1 >= argv.size()) return -1;
      v = argv[++k];
    }
    if (n == "--help") help = true;
    else if (n == "--json") c.json = true;
    else if (n == "--image") image = v;
    else if (n == "--area") areaText = v;
    else if (n == "--wait") waitText = v;
    return 1;
  };
  // With "--area 0x100 list" the first turn takes two words, and the second stops at "list", which
  // becomes the command word.
  for (; i < argv.size(); ++i) {
    int r = takeGlobal(argv[i], i);
    if (r < 0) return c.Usage(argv[i] + " needs a value");
    if (r == 0) break;
  }
  if (i >= argv.size()) {
    // Help that was asked for goes to standard output with success. The same text for a missing
    // command goes to the error stream with a usage error.
    if (help) {
      c.out() << ToolHelp();
      return kExitOk;
    }
    c.err() << ToolHelp();
    return c.Usage("no command given");
  }
  const CommandSpec* cmd = nullptr;
  std::string word = argv[i];
  // A two-word command needs both words: "boot" followed by "order" selects "boot order", while
  // "boot" alone matches no row and is handled below.
  for (const CommandSpec& s : Commands()) {
    std::string n = s.name;
    if (n == word) cmd = &s;
    else if (n.rfind(word + " ", 0) == 0 && i + 1 < argv.size() && n == word + " " + argv[i + 1]) cmd = &s;
  }
  if (!cmd) {
    // The first words of the two-word commands are listed here by hand; a new family of them has
    // to be added for its bare word to print the usage lines.
    bool group = word == "boot" || word == "secureboot";
    if (group && (i + 1 >= argv.size() || argv[i + 1] == "--help")) {
      // "boot --help" asks for the usage; a bare "boot" is missing its command.
      bool asked = i + 1 < argv.size();
      std::ostream& o = asked ? c.out() : c.err();
      o << "usage:\n";
      for (const CommandSpec& s : Commands())
        if (std::string(s.name).rfind(word + " ", 0) == 0) o << "  smmvar " << s.usage << "\n";
      return asked ? kExitOk : kExitUsage;
    }
    c.command = "";
    return c.Usage("unknown command '" + (group && i + 1 < argv.size() ? word + " " + argv[i + 1] : word) + "'");
  }
  c.command = cmd->name;
  // Skips as many words as the command name took up.
  i += std::string(cmd->name).find(' ') != std::string::npos ? 2 : 1;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Everything behind "--" is positional, which is the way to pass a name that starts with a
    // dash.
    if (a == "--") {
      for (++i; i < argv.size(); ++i) c.args.positional.push_back(argv[i]);
      break;
    }
    // A single "-" is an ordinary argument, not an option.
    if (a.size() > 1 && a[0] == '-' && a != "-") {
      // a refers to the option's own word and keeps doing so when i moves on to its value.
      int r = takeGlobal(a, i);
      if (r < 0) return c.Usage(a + " needs a value");
      if (r > 0) continue;
      std::string n = a, v;
      bool inlineValue = false;
      if (a.find('=') != std::string::npos) {
        n = a.substr(0, a.find('='));
        v = a.substr(a.find('=') + 1);
        inlineValue = true;
      }
      const OptSpec* s = FindOpt(cmd->options, n);
      if (!s) return c.Usage("unknown option " + n + " for " + c.command);
      // The next word becomes the value whatever it looks like, so "--string --append" writes the
      // text "--append" and does not turn on appending.
      if (s->arg && !inlineValue) {
        if (i + 1 >= argv.size()) return c.Usage(n + " needs a value (" + s->arg + ")");
        v = argv[++i];
      } else if (!s->arg && inlineValue) {
        return c.Usage(n + " takes no value");
      }
      // A flag is stored with an empty value and counts by its presence. If an option is repeated,
      // the last value stays.
      c.args.options[n] = v;
      continue;
    }
    c.args.positional.push_back(a);
  }
  // Comes before the argument count, so "get --help" works without a NAME.
  if (help) {
    c.out() << CommandHelp(*cmd);
    return kExitOk;
  }
  int n = int(c.args.positional.size());
  if (n < cmd->minArgs || n > cmd->maxArgs)
    return c.Usage(std::string(n < cmd->minArgs ? "missing arguments" : "too many arguments") + ": smmvar " + cmd->usage);
  if (areaText) {
    uint64_t v;
    std::string reason;
    if (!ParseSize(*areaText, v, reason)) return c.Usage("--area: " + reason);
    c.area = v;
  }
  if (waitText) {
    char* end = nullptr;
    // strtod does not clear errno, so it is reset to tell an out-of-range number from an older
    // error.
    errno = 0;
    const double v = std::strtod(waitText->c_str(), &end);
    // "10s" fails on the rest behind the number, "inf" and "nan" on the finite test, and "1e999"
    // on errno.
    if (waitText->empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0)
      return c.Usage("--wait: '" + *waitText + "' is not a number of seconds (0 or more)");
    c.waitSeconds = v;
  }
  // --image wins over the environment variable, which wins over the default path; an empty value
  // counts as not given. Only the default path sets imageIsDefault, which lets OpenImage create a
  // missing file.
  if (!image.empty()) {
    c.imagePath = image;
  } else if (auto e = env.getEnv ? env.getEnv("SMMVAR_IMAGE") : std::nullopt; e && !e->empty()) {
    c.imagePath = *e;
  } else {
    c.imagePath = env.defaultImage;
    c.imageIsDefault = true;
  }
  return cmd->run(c);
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
  // mountDir stays empty when the mount table shows no mount of this image, and LockImage then
  // goes on waiting.
  if (FindMountOfImage(file.Path(), m)) h.mountDir = m.mountPoint;
  h.pids = file.LockHolders();
  return h;
}

// The name is empty if the process has ended in the meantime; InUseText then prints the number
// alone.
std::string ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Gives "pid 12" or "pids 12, 15". Callers test for an empty list first.
std::string PidsText(const std::vector<pid_t>& pids) {
  std::string t;
  for (pid_t p : pids) t += (t.empty() ? "" : ", ") + std::to_string(p);
  return (pids.size() == 1 ? "pid " : "pids ") + t;
}

// "in use by another smmvar process (pid 4242)"
std::string InUseText(const LockHolder& h) {
  // The kernel may name no holder, and then there is nothing to look up. Otherwise the first
  // process decides the wording, and all the numbers are printed.
  if (h.pids.empty()) return "in use by another process";
  const std::string name = ProcessName(h.pids.front());
  if (name == "smmvar") return "in use by another smmvar process (" + PidsText(h.pids) + ")";
  return "in use by another process (" + PidsText(h.pids) + (name.empty() ? "" : ", " + name) + ")";
}

// A stream prints 10 and 0.5 as they are, where std::to_string would add a tail of zeros.
std::string SecondsText(double s) {
  std::ostringstream o;
  o << s << " s";
  return o.str();
}

}  // namespace

// Lends out the session's own buffer and file, so the session must stay in place while the driver
// runs. Without a writable file the sink is null, and flash changes stay in memory.
BootRequest ImageSession::Request(uint32_t storeFlags, const Bytes* defaultsFile) {
  BootRequest r;
  r.flash = &bytes;
  r.sink = file.Writable() ? &file : nullptr;
  r.region = region;
  r.storeFlags = storeFlags;
  r.defaultsFile = defaultsFile;
  return r;
}

int LockImage(Ctx& c, ImageFile& file, bool exclusive) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Taken from a steady clock, so setting the system time neither shortens nor lengthens the wait.
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.waitSeconds));
  auto pause = std::chrono::milliseconds(2);
  bool told = false;
  // The lock is tried before the deadline is looked at, so a wait of 0 still makes one attempt.
  // Only a busy lock is tried again; any other failure returns at once.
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
    // Looked up anew in each turn, so a mount that appears during the wait ends it too.
    const std::string& dir = h.mountDir;
    if (!dir.empty()) {
      const std::string what = file.Path() + " is mounted" + (c.command == "mount" ? " already" : "") + " at " + dir +
                               (h.pids.empty() ? "" : " (smmvar " + PidsText(h.pids) + ")");
      // A second mount of the same image gets its own status; other commands are pointed to the
      // mounted directory instead.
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
    // Told once, after a full second and only at a terminal, so scripts and short waits see no
    // extra line.
    if (!told && c.env.stderrTerminal && now - start >= std::chrono::seconds(1)) {
      c.err() << "smmvar: waiting for " << file.Path() << ", " << InUseText(h) << "\n";
      told = true;
    }
    // The sleep is cut to the time left, so a last attempt follows when the deadline arrives.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    // The pauses run 2, 4, 8, 16, 32 and then 50 ms: a short command is noticed quickly, and a
    // long one does not keep the waiter busy.
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

// The steps build on each other: the file must exist and be a regular one before it is opened, be
// locked before it is read, and be read before the region is located. Each failure is reported
// here, so callers only pass on a nonzero result.
int OpenImage(Ctx& c, ImageSession& s, ImageUse use) {
  s.path = c.imagePath;
  struct stat st;
  if (::stat(s.path.c_str(), &st) != 0) {
    // Only the default path may be created; a path the user named and that is missing is more
    // likely a typing error.
    if (!c.imageIsDefault) return c.Fail(EFI_NOT_FOUND, "cannot open the image " + s.path + ": " + std::strerror(errno), kExitUsage);
    c.err() << "smmvar: " << s.path << " does not exist; making it from the built-in sample\n";
    // Another command may make it at the same moment: then theirs is used.
    bool existed = false;
    if (int r = CreateImageFile(c, SampleImageLayout(), s.path, false, existed); r && !existed) return r;
  } else if (!S_ISREG(st.st_mode)) {
    return c.Fail(EFI_INVALID_PARAMETER, "the image " + s.path + " is not a regular file", kExitUsage);
  }
  const bool writes = use == ImageUse::Write;
  std::string reason;
  // Tested ahead of the open so that a write-protected file gets its own status and the assurance
  // that nothing was changed.
  if (writes && !FileWritable(s.path))
    return c.Fail(EFI_WRITE_PROTECTED, "the image " + s.path + " is read-only; nothing was changed", kExitUsage);
  if (!s.file.Open(s.path, writes, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  // From here on Ctx::Fail can add a write failure of the file to its message. The pointer leads
  // into s, so s must live as long as c reports errors.
  c.file = &s.file;
  // The condition is wider than writes: any use other than Read takes the exclusive lock, even if
  // it leaves the file alone. Reading the bytes must wait for the lock, or another command could
  // change them halfway.
  if (int r = LockImage(c, s.file, use != ImageUse::Read)) return r;
  if (!s.file.ReadAll(s.bytes, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  if (!LocateRegion(s.bytes, c.area, s.region, reason))
    return c.Fail(EFI_VOLUME_CORRUPTED, s.path + ": " + reason, kExitUsage);
  return kExitOk;
}

int BootDriver(Ctx& c, ImageSession& s, uint32_t storeFlags, const Bytes* defaultsFile) {
  // Needs a session that OpenImage has filled. On success s holds the running driver and a client
  // on its communication buffer.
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
  // A ROM carries its factory defaults file in one of its firmware volumes,
  // where the driver's defaults reset reads it; a bare region carries none.
  Bytes romDefaults;
  // A defaults file from the caller takes precedence. romDefaults is declared outside this
  // statement because its address is handed on to Boot below.
  if (!defaultsFile && !s.region.wholeFile && FindDefaultsFile(s.bytes, romDefaults)) defaultsFile = &romDefaults;
  const bool readOnly = (storeFlags & STORE_FLAG_MEMORY_ONLY) != 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason;
  s.driver = c.env.host->Boot(s.Request(storeFlags, defaultsFile), status, reason);
  if (!s.driver) {
    // A read-only boot cannot mend the store, so here the message points to the commands that can.
    if (readOnly && status == EFI_VOLUME_CORRUPTED)
      reason += " (the image needs repair: run 'smmvar check' and 'smmvar check --repair')";
    return c.Fail(status, "the driver did not start over " + s.path + ": " + reason, kExitUsage);
  }
  s.client = std::make_unique<Client>(s.driver->Comm());
  if (readOnly) {
    // A read-only boot takes the store as it is (it writes not even its
    // flash): damage it would repair on a writing boot is reported, not mended.
    CheckReport rep = CheckImage(s.bytes, s.region);
    // The check ran without a host, so it looked at the bytes alone and did not boot a second
    // driver. Problems only cause a warning; the command still runs.
    if (!rep.sound())
      c.err() << "smmvar: warning: " << s.path << " needs repair (" << rep.problems.size()
              << " problem(s): see 'smmvar check'); shown as the driver reads it, unrepaired\n";
    else if (rep.interruptedLink)
      c.err() << "smmvar: note: " << s.path << " holds an update that a power cut interrupted (see 'smmvar check'): its "
              << "variable is shown as the flash holds it, older or missing, until the next command that writes completes it\n";
  }
  // With both options the lock is signalled first, since ready-to-lock belongs to the boot phase
  // that ExitBootServices ends.
  if (c.args.Has("--locked")) {
    EFI_STATUS r = s.client->ReadyToLock();
    if (EFI_ERROR(r)) return c.Refused(r, "signalling ready-to-lock");
  }
  if (c.args.Has("--runtime")) {
    EFI_STATUS r = s.client->ExitBootServices();
    if (EFI_ERROR(r)) return c.Refused(r, "COMM_EXIT_BOOT_SERVICES");
  }
  return kExitOk;
}

std::string StoreOf(const ImageSession& s, const VariableName& v, uint32_t attributes) {
  // Volatile variables have no record in the image, so the attribute alone decides and the store
  // need not be opened.
  if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) return "volatile";
  StoreSummary main;
  uint64_t off;
  std::string reason;
  if (!OpenActiveStore(s.bytes, s.region, main, off, reason)) return "main";
  // Name and GUID must both match, since one name can exist under several GUIDs.
  auto holds = [&](const StoreSummary& sum) {
    for (const VariableView& x : sum.variables)
      if (x.name == v.name && SameGuid(x.guid, v.guid)) return true;
    return false;
  };
  // The main store is asked first because its copy hides one in the defaults stores. A variable
  // found nowhere is also called "main", as is any variable when the store cannot be opened.
  if (holds(main)) return "main";
  for (const DefaultsStore& d : OpenDefaultsStores(main))
    if (holds(d.summary)) return d.name;
  return "main";
}

int ResolveVariable(Ctx& c, ImageSession& s, const std::string& nameArg, bool fallbackGlobal, std::u16string& name,
                    EFI_GUID& guid) {
  std::string reason;
  if (!Utf8ToName(nameArg, name, reason)) return c.Usage("NAME: " + reason);
  if (name.empty()) return c.Usage("NAME must not be empty");
  // A given GUID is taken without a lookup, so the variable need not exist; the request that
  // follows brings the driver's answer.
  if (c.args.Has("--guid")) {
    if (!ParseGuid(c.args.Get("--guid"), guid, reason)) return c.Usage("--guid: " + reason);
    return kExitOk;
  }
  std::vector<VariableName> all;
  EFI_STATUS st = s.client->ListVariables(all);
  if (EFI_ERROR(st)) return c.Refused(st, "listing the variables to find '" + nameArg + "'");
  std::vector<EFI_GUID> found;
  for (const VariableName& v : all)
    if (v.name == name) {
      // The same name and GUID may be listed more than once; counting GUIDs only once keeps that
      // from looking ambiguous.
      bool dup = false;
      for (const EFI_GUID& g : found) dup |= SameGuid(g, v.guid);
      if (!dup) found.push_back(v.guid);
    }
  if (found.size() == 1) {
    guid = found[0];
    return kExitOk;
  }
  // Lets a command that may create the variable go on with the global GUID; the others get
  // EFI_NOT_FOUND below.
  if (found.empty() && fallbackGlobal) {
    guid = kGlobalVariableGuid;
    return kExitOk;
  }
  if (found.empty()) return c.Refused(EFI_NOT_FOUND, "no variable named '" + nameArg + "'");
  std::string list;
  for (const EFI_GUID& g : found) list += " " + GuidDisplay(g);
  // At least two GUIDs are left at this point, so the list is not empty and substr(1) just drops
  // its leading space.
  return c.Usage("'" + nameArg + "' exists under several GUIDs (" + list.substr(1) + "): give --guid");
}

int ReadDataArgument(Ctx& c, Bytes& data, bool& isAuth, bool required) {
  const char* kinds[] = {"--data-hex", "--data-file", "--string", "--utf16", "--auth"};
  int given = 0;
  for (const char* k : kinds) given += c.args.Has(k);
  if (given > 1) return c.Usage("give only one of --data-hex, --data-file, --string, --utf16, --auth");
  // Without a value option data ends up empty and isAuth is not touched, so the caller has to
  // initialise it.
  if (given == 0) {
    if (required) return c.Usage("the value is missing: give --data-hex, --data-file, --string, --utf16 or --auth");
    data.clear();
    return kExitOk;
  }
  std::string reason;
  isAuth = c.args.Has("--auth");
  if (c.args.Has("--data-hex")) {
    if (!ParseHexBytes(c.args.Get("--data-hex"), data, reason)) return c.Usage("--data-hex: " + reason);
  } else if (c.args.Has("--data-file") || isAuth) {
    // Both options read a file the same way; isAuth tells the caller that the contents are a
    // signed payload.
    std::string f = c.args.Get(isAuth ? "--auth" : "--data-file");
    if (!ReadFile(f, data, reason)) return c.Fail(EFI_NOT_FOUND, reason, kExitUsage);
  } else if (c.args.Has("--string")) {
    // The terminator is part of the value: "ab" becomes the three bytes 61 62 00.
    std::string v = c.args.Get("--string");
    data.assign(v.begin(), v.end());
    data.push_back(0);
  } else {
    std::u16string u;
    // Two bytes per character and a two byte terminator, so "ab" becomes six bytes. Text that
    // cannot be converted to UCS-2 is a usage error.
    if (!Utf8ToUcs2(c.args.Get("--utf16"), u, reason)) return c.Usage("--utf16: " + reason);
    data = Ucs2Bytes(u, true);
  }
  return kExitOk;
}

}  // namespace smmvar
