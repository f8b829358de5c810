// Shared by the command files: the parsed arguments, the command context,
// opening an image and booting the driver over it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "smmvar/machine/client.h"
#include "smmvar/image/image.h"
#include "smmvar/image/image_file.h"
#include "smmvar/base/json.h"
#include "smmvar/commands/tool.h"

namespace smmvar {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--name" -> value ("" for flags)
  bool Has(const std::string& n) const { return options.count(n) != 0; }
  std::string Get(const std::string& n) const {
    auto it = options.find(n);
    return it == options.end() ? std::string() : it->second;
  }
};

// What the driver told of the check that refused a request (refusal.h): its
// name and details, for the message and the JSON error object.
struct Refusal {
  std::string check;  // "signer", "timestamp" ...; empty: the driver named none
  std::string text;   // one clause: "signed by /CN=x, which is no key of KEK or PK"
  std::vector<std::pair<std::string, std::string>> details;  // JSON fields
};

// ": text" of a refusal whose check the driver named, else nothing: what a
// message puts behind the request it names.
std::string Because(const Refusal& why);

struct Ctx {
  ToolEnv& env;
  std::string command;  // "list", "boot order" ...
  Args args;
  std::string imagePath;
  bool imageIsDefault = false;  // neither --image nor $SMMVAR_IMAGE
  std::optional<uint64_t> area;
  bool json = false;
  std::optional<uint64_t> areaSize;  // --area-size: the region named, not found
  bool singleArea = false;           // --single-area
  double waitSeconds = 10;  // --wait: how long a held lock on the image is waited for
  const ImageFile* file = nullptr;  // the image the command holds, once opened
  // An image that another program cut short while the command read it
  // (ImageFile::Shrank): set when its session closes, reported by RunTool.
  std::string shrankImage;

  std::ostream& out() { return *env.out; }
  std::ostream& err() { return *env.err; }
  // Prints "smmvar: STATUS: reason" (with --json an object on the error
  // stream: status, statusValue, reason) and answers code.
  int Fail(EFI_STATUS status, const std::string& reason, int code, const Refusal* why = nullptr);
  // A host error (a file that cannot be opened or read), in the host's
  // words: "smmvar: typo.img: No such file or directory"; with --json the
  // error object names status as every error object does.  Exit 2.
  int HostFail(const std::string& reason, EFI_STATUS status = EFI_NOT_FOUND);
  // A usage error: "smmvar: usage: reason"; exit 2.
  int Usage(const std::string& reason);
  // A driver's answer to a request: exit 1 with the status and reason.
  int Refused(EFI_STATUS status, const std::string& reason, const Refusal* why = nullptr) {
    return Fail(status, reason, kExitRefused, why);
  }
  // "smmvar: warning: text" and "smmvar: text" on the error stream (objects with --json).
  void Warn(const std::string& text) { Message("warning", "warning: ", text); }
  void Note(const std::string& text) { Message("note", "", text); }

 private:
  void Message(const char* kind, const std::string& prefix, const std::string& text);
  void ErrorObject(const std::string& status, std::optional<EFI_STATUS> value, const std::string& reason,
                   const Refusal* why);
};

// An image file opened and locked for one command, its bytes, and the driver
// booted over them.  The members go in reverse order: the driver is off
// before the file and its lock are let go.
struct ImageSession {
  ImageSession() = default;
  ImageSession(const ImageSession&) = delete;
  ImageSession& operator=(const ImageSession&) = delete;
  // The command's context stops naming this file once it is closed.
  ~ImageSession() {
    if (ctx && ctx->file == &file) {
      if (file.Shrank()) ctx->shrankImage = file.Path();
      ctx->file = nullptr;
    }
  }
  Ctx* ctx = nullptr;  // the command that opened it (OpenImage)
  std::string path;
  ImageFile file;
  // The file as read.  Under a writing boot they are the driver's flash, and
  // every change reaches the file at once (image_file.h); otherwise the
  // driver's changes (session --no-write) stay here.
  ImageBytes bytes;
  StoreRegion region;
  // The stores of `bytes` as the check of a read-only boot walked them (none
  // under a writing boot, whose bytes change): see Stores.
  std::optional<ActiveStores> checkedStores;
  std::unique_ptr<BootedDriver> driver;
  std::unique_ptr<Client> client;
  // The boot request over bytes: the file is the sink when it is open for writing.
  BootRequest Request(uint32_t storeFlags, const Bytes* defaultsFile = nullptr);
  // The image's stores: those the read-only boot's check walked, else walked
  // now into `fresh`.  Null, with the reason, when no area is valid.
  const ActiveStores* Stores(std::optional<ActiveStores>& fresh, std::string& reason) const;
};

// How a command uses its image.
enum class ImageUse {
  Read,         // reads only: a shared lock, the file opened read-only
  Write,        // changes it: an exclusive lock, the file opened for writing
  ReadHolding,  // reads only, but keeps every other command out (mount --read-only)
};
// Opens, locks, reads and locates the image (creating the default image from
// the sample when it is missing).  A lock held by another command is waited
// for (--wait), a mount's not at all.  0 or an exit code.
int OpenImage(Ctx& c, ImageSession& s, ImageUse use);
// Takes the lock on an open image file, waiting as --wait says.  0 or an exit code.
int LockImage(Ctx& c, ImageFile& file, bool exclusive);
// Boots the driver over the session's bytes; applies --locked and --runtime
// when the command takes them.  0 or an exit code.
int BootDriver(Ctx& c, ImageSession& s, uint32_t storeFlags, const Bytes* defaultsFile = nullptr);
// Makes a new image file from a layout (used by create and the default
// image): built in memory, then put at path in one step (PublishFile).
// replace: over the file there, whose lock the caller holds; else only when
// path does not exist yet (existed: it did, and was left alone).
int CreateImageFile(Ctx& c, const ImageLayout& layout, const std::string& path, bool replace, bool& existed);

// The store a variable comes from, as far as the image bytes tell: "main",
// "StdDefaults", "MfgDefaults" or "volatile".  The image's stores are walked
// once, when it is made.
class StoreLocator {
 public:
  explicit StoreLocator(const ImageSession& s);
  std::string Of(const VariableName& v, uint32_t attributes) const;

 private:
  std::vector<std::pair<std::string, std::set<VariableKey>>> stores_;
};

// A variable as messages show it: 'Name' (guid), a name of thousands of
// characters cut so that the reason still fits on a line.
std::string Describe(std::u16string_view name, const EFI_GUID& g);
std::string ShownName(std::u16string_view name);

// Resolves NAME [--guid G] (names.h has the forms of NAME): with --guid or a
// GUID in the name, that GUID; without, the one variable of that name the
// driver lists.  creating: a name that exists nowhere may be a name of the
// UEFI standard, which gets its standard GUID.  0 or an exit code.
int ResolveVariable(Ctx& c, ImageSession& s, const std::string& nameArg, bool creating, std::u16string& name,
                    EFI_GUID& guid);

// Data from --data-hex / --data-file / --string / --utf16 / --auth.
int ReadDataArgument(Ctx& c, Bytes& data, bool& isAuth, bool required);

// Runs argv[0] with argv (found on $PATH, no shell) and waits for it; its
// standard output goes to the tool's standard error when outputToStderr.
// False with a reason ("could not be run", "failed") unless it ends with 0.
bool RunProgram(const std::vector<std::string>& argv, bool outputToStderr, std::string& reason);

// A new empty file only this user can read, in $TMPDIR (else /tmp), named
// smmvar-WHAT-XXXXXX plus suffix; removed when this goes, and when SIGTERM,
// SIGHUP or SIGINT ends the process first.  Empty path (with a reason) when
// it cannot be made.
struct PrivateFile {
  PrivateFile(const ToolEnv& env, const std::string& what, const std::string& suffix, std::string& reason);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  std::string path;

 private:
  int slot_ = -1;  // in the list a signal's handler removes
};

// The variable of a defaults store ("StdDefaults", "MfgDefaults" under the
// defaults GUID), by the driver's own rule.
bool IsDefaultsStoreVariable(const BuildVariable& v);

// Saved variables going back into a store (import, create --from-json): the
// defaults stores first, so that their variables come back in them, and PK
// last, since once it is enrolled the key databases take signed writes only.
void OrderForRestore(std::vector<BuildVariable>& vars);
// The data a saved variable is written with: an authenticated one's payload
// goes behind an unsigned time-based descriptor, as enroll sends keys in
// setup mode (data that starts with a descriptor goes as it is).
Bytes RestoreData(const BuildVariable& v);

// ---- the commands ------------------------------------------------------------------------
int CmdHelp(Ctx& c);
int CmdCreate(Ctx& c);
int CmdList(Ctx& c);
int CmdGet(Ctx& c);
int CmdSet(Ctx& c);
int CmdDelete(Ctx& c);
int CmdInfo(Ctx& c);
int CmdCheck(Ctx& c);
int CmdCompact(Ctx& c);
int CmdResetDefaults(Ctx& c);
int CmdExport(Ctx& c);
int CmdImport(Ctx& c);
int CmdSecureBootStatus(Ctx& c);
int CmdSecureBootEnroll(Ctx& c);
int CmdBootList(Ctx& c);
int CmdBootOrder(Ctx& c);
int CmdBootNext(Ctx& c);
int CmdBootDelete(Ctx& c);
int CmdBootAdd(Ctx& c);
int CmdBootModify(Ctx& c);
int CmdBootTimeout(Ctx& c);
int CmdMap(Ctx& c);
int CmdFind(Ctx& c);
int CmdSession(Ctx& c);
int CmdDiff(Ctx& c);
int CmdEdit(Ctx& c);
int CmdComplete(Ctx& c);
// cmd_keys.cpp: the key set commands, and enroll --from, --db-hash, --dbx-hash.
int CmdSecureBootKeygen(Ctx& c);
int CmdSecureBootSign(Ctx& c);
int CmdSecureBootDeletePk(Ctx& c);
int CmdSecureBootMok(Ctx& c);
int EnrollFromStore(Ctx& c);
int EnrollImageHash(Ctx& c, bool dbx);
// Whether the booted image is in user mode (SetupMode 0), and what a refused
// unsigned key write there is told: sign it, or remove PK; PK goes in last.
bool InUserMode(ImageSession& s);
std::string UserModeAdvice();
// cmd_boot_more.cpp: boot add's -u data and duplicate check, boot next --delete, boot dedupe.
struct LoadOption;
bool UnicodeOptionalData(const std::string& text, Bytes& out, std::string& reason);
int RefuseDuplicateOption(Ctx& c, ImageSession& s, const LoadOption& o, const std::set<uint16_t>& numbers);
int DeleteBootNext(Ctx& c);
int CmdBootDedupe(Ctx& c);
// cmd_run.cpp: a command with the image's variables at /sys/firmware/efi/efivars.
int CmdRun(Ctx& c);

}  // namespace smmvar
