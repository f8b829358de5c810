// The back end of the bash completion (share/smmvar.bash-completion):
//
//   smmvar __complete WORD... CURRENT
//
// prints the words that may stand where CURRENT is, one per line, given the
// words before it; "@file" or "@dir" when a file or directory name goes
// there (the shell completes those).  Variable and boot option names come
// from the image the words name (--image, else $SMMVAR_IMAGE, else
// ./nvram.img when it exists), read by a memory-only boot that waits for no
// lock.  It prints nothing it cannot know, and never an error.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "smmvar/cli/commands.h"
#include "smmvar/views/decode.h"
#include "smmvar/commands/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

namespace {

const OptSpec* OptionOf(const std::vector<OptSpec>& options, const std::string& word) {
  for (const OptSpec& s : options)
    if (word == s.name || (s.shortName && word == std::string("-") + s.shortName)) return &s;
  return nullptr;
}

// What goes behind an option that takes a value.
std::vector<std::string> ValuesOf(const OptSpec& s) {
  const std::string name = s.name, arg = s.arg;
  if (name == "--guid" || name == "--owner") {
    std::vector<std::string> v;
    for (const FriendlyGuid& g : FriendlyGuids()) v.push_back(g.name);
    for (const EfivarGuidName& g : EfivarGuidNames())
      if (std::find(v.begin(), v.end(), g.name) == v.end()) v.push_back(g.name);  // "global" is both
    return v;
  }
  if (name == "--attrs") return {"NV,BS,RT", "NV,BS", "BS,RT", "NV,BS,RT,AT"};
  if (name == "--store") return {"main", "StdDefaults", "MfgDefaults", "volatile"};
  if (arg == "FILE" || arg == "F" || arg == "LAYOUT" || arg == "IMG" || arg == "ROM") return {"@file"};
  if (arg == "DIR") return {"@dir"};
  return {};
}

// The variables (or the boot option numbers) of the image the words name;
// for a word begun as GUID:, the names under that GUID in that form.
std::vector<std::string> ImageNames(Ctx& c, const std::string& image, bool bootNumbers, const std::string& current) {
  std::optional<EFI_GUID> only;
  std::string prefix;
  if (size_t colon = current.find(':'); !bootNumbers && colon != std::string::npos) {
    EFI_GUID g;
    std::string reason;
    if (ParseGuid(current.substr(0, colon), g, reason)) only = g, prefix = current.substr(0, colon + 1);
  }
  std::string path = image;
  if (path.empty())
    if (auto e = c.env.getEnv ? c.env.getEnv("SMMVAR_IMAGE") : std::nullopt; e && !e->empty()) path = *e;
  if (path.empty()) path = c.env.defaultImage;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};  // completion makes no image
  std::ostringstream quiet;
  std::ostream* err = c.env.err;
  c.env.err = &quiet;
  c.imagePath = path;
  c.imageIsDefault = false;
  c.waitSeconds = 0;
  c.json = false;
  std::set<std::string> names;
  {
    ImageSession s;
    std::vector<VariableName> vars;
    if (OpenImage(c, s, ImageUse::Read) == 0 && BootDriver(c, s, STORE_FLAG_MEMORY_ONLY) == 0 &&
        s.client->ListVariables(vars) == EFI_SUCCESS)
      for (const VariableName& v : vars) {
        uint16_t n;
        if (!bootNumbers && (!only || SameGuid(*only, v.guid))) names.insert(prefix + Ucs2ToUtf8(v.name));
        else if (SameGuid(v.guid, kGlobalVariableGuid) && IsBootOptionName(v.name, &n)) names.insert(U16ListText({n}));
      }
  }
  c.env.err = err;
  return {names.begin(), names.end()};
}

}  // namespace

int CmdComplete(Ctx& c) {
  std::vector<std::string> words = c.args.positional;
  if (words.empty()) words.push_back("");
  const std::string current = words.back();
  words.pop_back();
  std::string image;
  std::vector<std::string> commandWords;
  const CommandSpec* cmd = nullptr;
  const OptSpec* pending = nullptr;  // the option whose value is being typed
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    pending = nullptr;
    const OptSpec* o = OptionOf(GlobalOptions(), w);
    if (!o && cmd) o = OptionOf(cmd->options, w);
    if (o && o->arg) {
      if (i + 1 == words.size()) {
        pending = o;
        break;
      }
      if (std::string(o->name) == "--image") image = words[i + 1];
      ++i;
      continue;
    }
    if (o || (!w.empty() && w[0] == '-')) continue;
    if (!cmd) {
      commandWords.push_back(w);
      std::string name = commandWords.size() == 1 ? w : commandWords[0] + " " + w;
      cmd = FindCommand(name);
      if (!cmd && !IsCommandGroup(commandWords[0])) return kExitOk;  // an unknown command
    }
  }
  std::vector<std::string> out;
  if (pending) {
    out = ValuesOf(*pending);
  } else if (!current.empty() && current[0] == '-') {
    for (const OptSpec& s : GlobalOptions()) out.push_back(s.name);
    if (cmd)
      for (const OptSpec& s : cmd->options) out.push_back(s.name);
  } else if (!cmd && commandWords.empty()) {
    out = FirstWords();
  } else if (!cmd) {
    out = GroupWords(commandWords[0]);
  } else {
    switch (cmd->operands) {
      case Operands::VariableName: out = ImageNames(c, image, false, current); break;
      case Operands::BootNumber: out = ImageNames(c, image, true, current); break;
      case Operands::File:
      case Operands::Images: out = {"@file"}; break;
      case Operands::Directory: out = {"@dir"}; break;
      case Operands::Command: out = FirstWords(); break;
      case Operands::None: break;
    }
  }
  for (const std::string& w : out) c.out() << w << "\n";
  return kExitOk;
}

}  // namespace smmvar
