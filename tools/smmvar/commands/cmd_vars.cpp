// The commands on single variables and on all of them: list, get, set,
// delete, export, import.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "smmvar/views/decode.h"
#include "smmvar/views/names.h"
#include "smmvar/base/progress.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/views/secureboot.h"
#include "smmvar/commands/tool_internal.h"
#include "smmvar/commands/ovmf_image.h"
#include "state/varstore.h"
#include "writer/protected_lists.h"

namespace smmvar {

namespace {

// Why the driver refused a write: the check it reported, or, for a variable
// larger than the store holds, the largest size it takes.
std::string SetRefusalHint(ImageSession& s, std::u16string_view name, uint32_t attrs, const Bytes& data, EFI_STATUS st,
                           const Refusal& why) {
  if (!why.text.empty()) return Because(why);
  if (st == EFI_OUT_OF_RESOURCES) {
    VariableInfo info;
    const uint64_t size = 2 * (name.size() + 1) + data.size();
    if (s.client->QueryVariableInfo(attrs & 0x0F, info) == EFI_SUCCESS && size > info.maximumVariableSize)
      return " (name and data take " + std::to_string(size) + " bytes; the largest variable this store holds is " +
             std::to_string(info.maximumVariableSize) + " bytes)";
  }
  return "";
}

// The attributes of a write without --attrs: an existing variable's own, a
// standard variable's standard ones, else NV,BS,RT (as efivar gives).
uint32_t DefaultAttributes(ImageSession& s, std::u16string_view name, const EFI_GUID& g) {
  uint32_t existing = 0;
  Bytes old;
  if (s.client->GetVariable(name, g, &existing, old) == EFI_SUCCESS) return existing;
  std::vector<uint32_t> standard = StandardAttributes(name, g);
  if (!standard.empty()) return standard.front();
  return EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
}

void VariableJson(JsonWriter& j, std::u16string_view name, const EFI_GUID& g, uint32_t attrs, const Bytes& data) {
  j.Field("name", Ucs2ToUtf8(name)).Field("guid", GuidText(g));
  std::string friendly = GuidFriendlyName(g);
  if (!friendly.empty()) j.Field("guidName", friendly);
  j.Field("attributes", AttributesText(attrs)).Field("attributesValue", attrs).Field("size", uint64_t(data.size()));
}

}  // namespace

// ---- list -------------------------------------------------------------------------------

int CmdList(Ctx& c) {
  std::string storeFilter = ToLower(c.args.Get("--store"));
  if (c.args.Has("--store") && storeFilter != "main" && storeFilter != "stddefaults" && storeFilter != "mfgdefaults" &&
      storeFilter != "volatile")
    return c.Usage("--store: '" + c.args.Get("--store") + "' is not a store (main, StdDefaults, MfgDefaults, volatile)");
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  std::vector<VariableName> names;
  EFI_STATUS st = s.client->ListVariables(names);
  if (EFI_ERROR(st)) return c.Refused(st, "GetNextVariableName");
  const bool verbose = c.args.Has("--verbose");
  JsonWriter j;
  if (c.json) j.BeginObject().Field("image", s.path).Key("variables").BeginArray();
  size_t shown = 0;
  const StoreLocator stores(s);
  for (const VariableName& v : names) {
    uint32_t attrs = 0;
    Bytes data;
    st = s.client->GetVariable(v.name, v.guid, &attrs, data);
    if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Describe(v.name, v.guid));
    std::string store = stores.Of(v, attrs);
    if (!storeFilter.empty() && ToLower(store) != storeFilter) continue;
    ++shown;
    DecodedView decoded = verbose ? DecodeKnownVariable(v.name, v.guid, data) : DecodedView{};
    if (c.json) {
      j.BeginObject();
      VariableJson(j, v.name, v.guid, attrs, data);
      j.Field("store", store);
      if (verbose) {
        j.Field("data", HexString(data)).Key("decoded").Value(decoded.fields);
      }
      j.EndObject();
      continue;
    }
    c.out() << "Variable " << AttributesText(attrs) << " " << GuidDisplay(v.guid) << ":" << Ucs2ToUtf8(v.name)
            << "  DataSize = " << Hex(data.size()) << "  [" << store << "]\n";
    if (verbose) {
      for (const std::string& d : decoded.lines) c.out() << "  = " << d << "\n";
      c.out() << HexDump(data);
    }
  }
  if (c.json) {
    j.EndArray().EndObject();
    c.out() << j.str();
  } else {
    c.out() << shown << " variable(s)\n";
  }
  return kExitOk;
}

// ---- get ----------------------------------------------------------------------------------

int CmdGet(Ctx& c) {
  int outputs = c.args.Has("--out") + c.args.Has("--hex") + c.args.Has("--raw") + c.args.Has("--string") +
                c.args.Has("--utf16") + c.json;
  if (outputs > 1) return c.Usage("give only one of --out, --hex, --raw, --string, --utf16, --json");
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  std::u16string name;
  EFI_GUID guid;
  if (int r = ResolveVariable(c, s, c.args.positional[0], false, name, guid)) return r;
  uint32_t attrs = 0;
  Bytes data;
  EFI_STATUS st = s.client->GetVariable(name, guid, &attrs, data);
  if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Describe(name, guid));
  std::string reason;
  if (c.args.Has("--out")) {
    if (!WriteFile(c.args.Get("--out"), data, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  } else if (c.args.Has("--hex")) {
    c.out() << HexString(data) << "\n";
  } else if (c.args.Has("--raw")) {
    c.out().write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  } else if (c.args.Has("--string")) {
    std::string text;
    if (!AsciiText(data, text, reason)) return c.Fail(EFI_INVALID_PARAMETER, reason + "; --hex shows it", kExitUsage);
    c.out() << text << "\n";
  } else if (c.args.Has("--utf16")) {
    if (data.size() % 2) return c.Fail(EFI_INVALID_PARAMETER, "the value has an odd size (" + std::to_string(data.size()) + " bytes): not UTF-16", kExitUsage);
    c.out() << Ucs2ToUtf8(Ucs2FromBytes(data.data(), data.size())) << "\n";
  } else if (c.json) {
    JsonWriter j;
    j.BeginObject();
    VariableJson(j, name, guid, attrs, data);
    j.Field("data", HexString(data)).Key("decoded").Value(DecodeKnownVariable(name, guid, data).fields);
    j.EndObject();
    c.out() << j.str();
  } else {
    c.out() << "Variable " << AttributesText(attrs) << " " << GuidDisplay(guid) << ":" << Ucs2ToUtf8(name)
            << "  DataSize = " << Hex(data.size()) << "\n"
            << HexDump(data);
  }
  return kExitOk;
}

// ---- set, delete --------------------------------------------------------------------------

int CmdSet(Ctx& c) {
  std::optional<uint32_t> given;
  std::string reason;
  if (c.args.Has("--attrs")) {
    uint32_t a;
    if (!ParseAttributes(c.args.Get("--attrs"), a, reason)) return c.Usage("--attrs: " + reason);
    given = a;
  }
  Bytes data;
  bool isAuth = false;
  if (int r = ReadDataArgument(c, data, isAuth, true)) return r;
  // SetVariable with no data deletes: that is asked for by name.
  if (data.empty() && !c.args.Has("--append"))
    return c.Usage("an empty value would delete " + c.args.positional[0] + ": 'smmvar delete " + c.args.positional[0] +
                   "' deletes it (with --append, an empty value changes nothing)");
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  std::u16string name;
  EFI_GUID guid;
  if (int r = ResolveVariable(c, s, c.args.positional[0], true, name, guid)) return r;
  uint32_t attrs = given ? *given : DefaultAttributes(s, name, guid);
  if (isAuth) attrs |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if (c.args.Has("--append")) attrs |= EFI_VARIABLE_APPEND_WRITE;
  Refusal why;
  EFI_STATUS st = SetVariableExplained(s, name, guid, attrs, data, why);
  if (EFI_ERROR(st))
    return c.Refused(st, "SetVariable " + Describe(name, guid) + " with " + AttributesText(attrs) +
                             SetRefusalHint(s, name, attrs, data, st, why) + "; the image was not changed", &why);
  // A variable with boot-service access but without NV lives in the volatile
  // store of this one boot: the image never holds it.
  const bool stores = !data.empty() || (attrs & EFI_VARIABLE_APPEND_WRITE);
  if (stores && (attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS) && !(attrs & EFI_VARIABLE_NON_VOLATILE))
    c.Warn(Describe(name, guid) + " was written without NV: a volatile variable lives only in the boot of this "
           "command, and no later command sees it (--attrs NV," + AttributesText(attrs) + " keeps it in the image)");
  if (c.json) {
    JsonWriter j;
    j.BeginObject();
    VariableJson(j, name, guid, attrs, data);
    j.EndObject();
    c.out() << j.str();
  }
  return kExitOk;
}

int CmdDelete(Ctx& c) {
  ImageSession s;
  Bytes data;
  bool isAuth = false;
  if (c.args.Has("--auth")) {
    std::string reason;
    if (!ReadFile(c.args.Get("--auth"), data, reason)) return c.HostFail(reason);
    isAuth = true;
  }
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  std::u16string name;
  EFI_GUID guid;
  if (int r = ResolveVariable(c, s, c.args.positional[0], false, name, guid)) return r;
  uint32_t attrs = 0;
  uint32_t stored = 0;
  Bytes old;
  const bool exists = s.client->GetVariable(name, guid, &stored, old) == EFI_SUCCESS;
  if (isAuth) {
    // An authenticated variable is deleted by a signed write of its own
    // attributes with an empty payload.
    if (!exists) return c.Refused(EFI_NOT_FOUND, "GetVariable " + Describe(name, guid));
    attrs = stored | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  }
  Refusal why;
  EFI_STATUS st = SetVariableExplained(s, name, guid, attrs, data, why);
  const bool authenticated = exists && (stored & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                                  EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS));
  if (EFI_ERROR(st) && why.check.empty() && !isAuth && authenticated) {
    // The driver takes no unsigned deletion of an authenticated variable.
    why.check = "signer";
    why.text = ShownName(name) + " is an authenticated variable: it is deleted by a write with an empty payload "
               "signed by " + RequiredSigners(s, name, guid) + ", given with --auth FILE";
  }
  if (EFI_ERROR(st)) return c.Refused(st, "deleting " + Describe(name, guid) + Because(why) + "; the image was not changed", &why);
  // Without its platform key the machine is in setup mode.
  const bool pk = name == u"PK" && SameGuid(guid, kGlobalVariableGuid);
  Bytes mode;
  const bool setupMode = pk && s.client->GetVariable(u"SetupMode", kGlobalVariableGuid, nullptr, mode) == EFI_SUCCESS &&
                         mode.size() == 1 && mode[0] == 1;
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("deleted", Ucs2ToUtf8(name)).Field("guid", GuidText(guid));
    if (pk) j.Field("setupMode", setupMode);
    j.EndObject();
    c.out() << j.str();
  } else if (setupMode) {
    c.out() << "deleted PK: the machine is now in setup mode (SetupMode is 1): the key variables take "
               "unsigned writes until a platform key is enrolled\n";
  }
  return kExitOk;
}

// ---- export, import ------------------------------------------------------------------------

// ---- saved variables going back in ----------------------------------------------------

bool IsDefaultsStoreVariable(const BuildVariable& v) { return IsDefaultsVariable(v.name.c_str(), &v.guid); }

void OrderForRestore(std::vector<BuildVariable>& vars) {
  auto rank = [](const BuildVariable& v) {
    if (IsDefaultsStoreVariable(v)) return 0;
    if (SameGuid(v.guid, kGlobalVariableGuid) && v.name == u"PK") return 2;
    return 1;
  };
  std::stable_sort(vars.begin(), vars.end(), [&](const BuildVariable& a, const BuildVariable& b) { return rank(a) < rank(b); });
}

Bytes RestoreData(const BuildVariable& v) {
  if (!(v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) || LooksLikeAuthFile(v.data)) return v.data;
  Bytes d = UnsignedAuthDescriptor(NowAsEfiTime());
  d.insert(d.end(), v.data.begin(), v.data.end());
  return d;
}

// ---- export, import ------------------------------------------------------------------------

int CmdExport(Ctx& c) {
  const std::string dir = c.args.positional[0];
  const bool all = c.args.Has("--all");
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  std::vector<VariableName> names;
  EFI_STATUS st = s.client->ListVariables(names);
  if (EFI_ERROR(st)) return c.Refused(st, "GetNextVariableName");
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return c.Fail(EFI_ACCESS_DENIED, "cannot make " + dir + ": " + std::strerror(errno), kExitUsage);
  Progress progress(c.err(), c.env.stderrTerminal, "export", names.size());
  size_t n = 0, done = 0;
  std::vector<std::string> files, skipped;
  for (const VariableName& v : names) {
    progress.Update(++done);
    uint32_t attrs;
    Bytes data;
    st = s.client->GetVariable(v.name, v.guid, &attrs, data);
    if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Describe(v.name, v.guid));
    // Whatever the name holds, the file stays in the directory.
    const std::string file = ExportFileName(v.name, v.guid);
    // Volatile variables are made anew at every boot (SetupMode, SecureBoot ...):
    // an image holds none of them.
    if (!(attrs & EFI_VARIABLE_NON_VOLATILE) && !all) {
      skipped.push_back(file);
      continue;
    }
    std::string reason;
    if (!WriteFile(dir + "/" + file, EfivarfsEncode(attrs, data), reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
    files.push_back(file);
    ++n;
  }
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("directory", dir).Key("files").BeginArray();
    for (const std::string& f : files) j.String(f);
    j.EndArray().Key("skipped").BeginArray();
    for (const std::string& f : skipped) j.String(f);
    j.EndArray().EndObject();
    c.out() << j.str();
  } else {
    c.out() << "exported " << n << " variable(s) to " << dir;
    if (!skipped.empty()) c.out() << "; " << skipped.size() << " volatile one(s) left out (--all exports them)";
    c.out() << "\n";
  }
  return kExitOk;
}

// Writes the variables read for import (in their restore order) and reports
// the refusals; skipped names the volatile files left out.
int ImportVariables(Ctx& c, const std::vector<BuildVariable>& items, const std::vector<std::string>& skipped);

int CmdImport(Ctx& c) {
  const std::string dir = c.args.positional[0];
  std::vector<BuildVariable> items;
  std::vector<std::string> skipped;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file: an OVMF variable store (a virtual machine's VARS file).
    OvmfStore store;
    std::string reason;
    if (!ReadOvmfFile(dir, store, reason))
      return c.Fail(EFI_INVALID_PARAMETER, reason + "; import reads a directory of efivarfs files or an OVMF VARS file",
                    kExitUsage);
    if (!reason.empty()) c.Warn(reason);
    std::vector<std::string> left;
    items = OvmfRestoreVariables(store, left);
    if (!left.empty()) c.Note(dir + ": " + OvmfServiceNote(left));
    return ImportVariables(c, items, skipped);
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return c.HostFail(dir + ": " + std::strerror(errno));
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') files.push_back(e->d_name);
  ::closedir(d);
  std::sort(files.begin(), files.end());
  // Every file is read and named correctly before anything is written.
  for (const std::string& f : files) {
    BuildVariable it;
    std::string reason;
    Bytes raw;
    if (!ParseExportFileName(f, it.name, it.guid, reason)) return c.Fail(EFI_INVALID_PARAMETER, dir + ": " + reason, kExitUsage);
    if (!ReadFile(dir + "/" + f, raw, reason)) return c.HostFail(reason, EFI_ACCESS_DENIED);
    if (!EfivarfsDecode(raw, it.attributes, it.data, reason))
      return c.Fail(EFI_INVALID_PARAMETER, dir + "/" + f + ": " + reason, kExitUsage);
    if (!(it.attributes & EFI_VARIABLE_NON_VOLATILE)) {
      skipped.push_back(f);
      continue;
    }
    items.push_back(std::move(it));
  }
  if (!skipped.empty())
    c.Note("skipped " + std::to_string(skipped.size()) + " volatile variable(s) the firmware makes at every boot (" +
           [&] {
             std::string names;
             for (const std::string& f : skipped) names += (names.empty() ? "" : ", ") + f.substr(0, f.size() - 37);
             return names;
           }() +
           ")");
  OrderForRestore(items);
  return ImportVariables(c, items, skipped);
}

int ImportVariables(Ctx& c, const std::vector<BuildVariable>& items, const std::vector<std::string>& skipped) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  Progress progress(c.err(), c.env.stderrTerminal, "import", items.size());
  size_t ok = 0, n = 0;
  struct Refused {
    std::string file;
    EFI_STATUS status;
    std::string reason, check;
  };
  std::vector<Refused> refused;
  bool defaultsWritten = false;
  for (const BuildVariable& it : items) {
    const std::string file = ExportFileName(it.name, it.guid);
    // The driver opens the defaults stores at start-up: once they are in,
    // a new boot sees them, so that their variables go back into them.
    const bool isDefaults = IsDefaultsStoreVariable(it);
    if (defaultsWritten && !isDefaults) {
      defaultsWritten = false;
      s.client.reset();
      s.driver.reset();
      if (int r = BootDriver(c, s, 0)) return r;
    }
    Refusal why;
    EFI_STATUS st = SetVariableExplained(s, it.name, it.guid, it.attributes, RestoreData(it), why);
    defaultsWritten |= isDefaults && !EFI_ERROR(st);
    if (EFI_ERROR(st)) {
      refused.push_back({file, st, "SetVariable " + Describe(it.name, it.guid) + " with " + AttributesText(it.attributes) +
                                       " refused" + Because(why), why.check});
      if (!c.json) c.err() << "smmvar: " << StatusName(st) << ": " << file << ": " << refused.back().reason << "\n";
    } else {
      ++ok;
    }
    progress.Update(++n);
  }
  if (!s.file.Failure().empty())
    return c.Fail(EFI_DEVICE_ERROR, "importing into " + s.path + " stopped at a write the file refused", kExitUsage);
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("imported", uint64_t(ok)).Key("refused").BeginArray();
    for (const Refused& r : refused) {
      j.BeginObject().Field("file", r.file).Field("status", StatusName(r.status)).Field("statusValue", uint64_t(r.status));
      j.Field("reason", r.reason);
      if (!r.check.empty()) j.Field("check", r.check);
      j.EndObject();
    }
    j.EndArray().Key("skipped").BeginArray();
    for (const std::string& f : skipped) j.String(f);
    j.EndArray().EndObject();
    c.out() << j.str();
  } else {
    c.out() << "imported " << ok << " variable(s), " << refused.size() << " refused";
    if (!skipped.empty()) c.out() << ", " << skipped.size() << " volatile skipped";
    c.out() << "\n";
  }
  return refused.empty() ? kExitOk : kExitRefused;
}

}  // namespace smmvar
