// boot list / order / next / delete / add / modify / timeout: the boot
// manager's variables, as efibootmgr shows and changes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "smmvar/views/decode.h"
#include "smmvar/views/disk_partition.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/commands/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

namespace {

constexpr uint32_t kBootAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A 16-bit global variable (BootNext, BootCurrent); nullopt when absent.
int ReadU16Var(Ctx& c, ImageSession& s, const char16_t* name, std::optional<uint16_t>& out) {
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(name, kGlobalVariableGuid, nullptr, d);
  if (st == EFI_NOT_FOUND) return kExitOk;
  if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(name));
  if (d.size() == 2) out = uint16_t(d[0] | d[1] << 8);
  return kExitOk;
}

int ReadBootOrder(Ctx& c, ImageSession& s, std::vector<uint16_t>& order, bool& present) {
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(u"BootOrder", kGlobalVariableGuid, nullptr, d);
  present = st != EFI_NOT_FOUND;
  if (!present) return kExitOk;
  if (EFI_ERROR(st)) return c.Refused(st, "GetVariable BootOrder");
  if (!ParseU16List(d, order)) return c.Fail(EFI_VOLUME_CORRUPTED, "BootOrder has an odd size", kExitUsage);
  return kExitOk;
}

// One write of a boot manager variable (NV,BS,RT under EFI_GLOBAL_VARIABLE);
// 0, or the exit code of a refusal, which says what `what` was.
int WriteBootVariable(Ctx& c, ImageSession& s, std::u16string_view name, const Bytes& data, const std::string& what) {
  Refusal why;
  EFI_STATUS st = SetVariableExplained(s, name, kGlobalVariableGuid, kBootAttrs, data, why);
  if (EFI_ERROR(st)) return c.Refused(st, what + Because(why), &why);
  return kExitOk;
}

// With --json: the order written.
void PrintBootOrder(Ctx& c, const std::vector<uint16_t>& order) {
  if (!c.json) return;
  JsonWriter j;
  j.BeginObject().Key("bootOrder").BeginArray();
  for (uint16_t n : order) j.String(U16ListText({n}));
  j.EndArray().EndObject();
  c.out() << j.str();
}

// The load option Boot#### as stored; EFI_NOT_FOUND when absent, exit 1 for a
// value that is not a load option.
int ReadLoadOption(Ctx& c, ImageSession& s, uint16_t n, LoadOption& option) {
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(BootVariableName(n), kGlobalVariableGuid, nullptr, d);
  if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(BootVariableName(n)));
  std::string reason;
  if (!ParseLoadOption(d, option, reason))
    return c.Fail(EFI_VOLUME_CORRUPTED, Ucs2ToUtf8(BootVariableName(n)) + " is not a load option: " + reason, kExitRefused);
  return kExitOk;
}

// A loader path as efibootmgr writes it into File(): '\' separators and a
// leading '\'.
std::string LoaderPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  if (path.empty() || path[0] != '\\') path.insert(path.begin(), '\\');
  return path;
}

// One option as boot list shows it: a JSON object's fields, or a line like efibootmgr -v's.
void OptionJson(JsonWriter& j, uint16_t n, const LoadOption& o) {
  j.Field("number", U16ListText({n})).Field("name", Ucs2ToUtf8(BootVariableName(n)));
  j.Field("attributes", o.attributes).Field("active", (o.attributes & LOAD_OPTION_ACTIVE) != 0);
  j.Field("description", Ucs2ToUtf8(o.description)).Field("path", DevicePathText(o.filePathList));
  j.Field("optionalData", HexString(o.optionalData));
}

std::string OptionLine(uint16_t n, const LoadOption& o) {
  std::string line = Ucs2ToUtf8(BootVariableName(n)) + ((o.attributes & LOAD_OPTION_ACTIVE) ? "* " : "  ") +
                     Ucs2ToUtf8(o.description) + "\t" + DevicePathText(o.filePathList);
  if (!o.optionalData.empty()) line += "\t" + HexString(o.optionalData);
  return line + "\n";
}

// What boot add and boot modify print: the option (and the order add wrote).
void PrintOption(Ctx& c, uint16_t n, const LoadOption& o, const std::vector<uint16_t>* order) {
  if (!c.json) {
    c.out() << OptionLine(n, o);
    return;
  }
  JsonWriter j;
  j.BeginObject();
  OptionJson(j, n, o);
  if (order) {
    j.Key("bootOrder").BeginArray();
    for (uint16_t x : *order) j.String(U16ListText({x}));
    j.EndArray();
  }
  j.EndObject();
  c.out() << j.str();
}

}  // namespace

int CmdBootList(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  std::vector<uint16_t> order;
  bool hasOrder;
  std::optional<uint16_t> next, current;
  if (int r = ReadBootOrder(c, s, order, hasOrder)) return r;
  if (int r = ReadU16Var(c, s, u"BootNext", next)) return r;
  if (int r = ReadU16Var(c, s, u"BootCurrent", current)) return r;
  std::optional<uint16_t> timeout;
  if (int r = ReadU16Var(c, s, u"Timeout", timeout)) return r;
  std::vector<VariableName> names;
  EFI_STATUS st = s.client->ListVariables(names);
  if (EFI_ERROR(st)) return c.Refused(st, "GetNextVariableName");
  struct Opt {
    uint16_t number;
    bool parsed;
    LoadOption option;
    std::string reason;
  };
  std::vector<Opt> opts;
  for (const VariableName& v : names) {
    uint16_t n;
    if (!SameGuid(v.guid, kGlobalVariableGuid) || !IsBootOptionName(v.name, &n)) continue;
    bool dup = false;
    for (const Opt& o : opts) dup |= o.number == n;
    if (dup) continue;
    Bytes d;
    st = s.client->GetVariable(v.name, v.guid, nullptr, d);
    if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(v.name));
    Opt o{n, false, {}, {}};
    o.parsed = ParseLoadOption(d, o.option, o.reason);
    opts.push_back(std::move(o));
  }
  std::sort(opts.begin(), opts.end(), [](const Opt& a, const Opt& b) { return a.number < b.number; });
  auto hex4 = [](uint16_t v) { return U16ListText({v}); };
  if (c.json) {
    JsonWriter j;
    j.BeginObject();
    if (current) j.Field("bootCurrent", hex4(*current));
    else j.Key("bootCurrent").Null();
    if (next) j.Field("bootNext", hex4(*next));
    else j.Key("bootNext").Null();
    if (timeout) j.Field("timeout", uint32_t(*timeout));
    else j.Key("timeout").Null();
    j.Key("bootOrder").BeginArray();
    for (uint16_t n : order) j.String(hex4(n));
    j.EndArray().Key("options").BeginArray();
    for (const Opt& o : opts) {
      j.BeginObject();
      if (!o.parsed) {
        j.Field("number", hex4(o.number)).Field("name", Ucs2ToUtf8(BootVariableName(o.number)));
        j.Field("error", o.reason).EndObject();
        continue;
      }
      OptionJson(j, o.number, o.option);
      j.EndObject();
    }
    j.EndArray().EndObject();
    c.out() << j.str();
    return kExitOk;
  }
  if (current) c.out() << "BootCurrent: " << hex4(*current) << "\n";
  if (next) c.out() << "BootNext: " << hex4(*next) << "\n";
  if (timeout) c.out() << "Timeout: " << *timeout << " seconds\n";
  c.out() << "BootOrder: " << (hasOrder ? U16ListText(order) : "(none)") << "\n";
  for (const Opt& o : opts) {
    if (!o.parsed) c.out() << Ucs2ToUtf8(BootVariableName(o.number)) << "  (not a load option: " << o.reason << ")\n";
    else c.out() << OptionLine(o.number, o.option);
  }
  return kExitOk;
}

int CmdBootOrder(Ctx& c) {
  std::vector<uint16_t> order;
  for (const std::string& part : Split(c.args.positional[0], ',')) {
    uint16_t n;
    std::string reason;
    if (!ParseBootNumber(part, n, reason)) return c.Usage(reason);
    order.push_back(n);
  }
  const bool force = c.args.Has("--force");
  std::set<uint16_t> seen;
  for (uint16_t n : order)
    if (!seen.insert(n).second && !force)
      return c.Usage(U16ListText({n}) + " appears twice in the order (--force writes it so)");
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  std::vector<uint16_t> missing;
  for (uint16_t n : order) {
    Bytes d;
    EFI_STATUS st = s.client->GetVariable(BootVariableName(n), kGlobalVariableGuid, nullptr, d);
    if (st == EFI_NOT_FOUND) missing.push_back(n);
    else if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(BootVariableName(n)));
  }
  if (!missing.empty() && !force)
    return c.Fail(EFI_NOT_FOUND, "no load option " + U16ListText(missing) + " (Boot#### missing; --force writes the order anyway); "
                  "the image was not changed", kExitRefused);
  for (uint16_t n : missing) c.Warn(Ucs2ToUtf8(BootVariableName(n)) + " does not exist");
  if (int r = WriteBootVariable(c, s, u"BootOrder", EncodeU16List(order), "SetVariable BootOrder; the image was not changed"))
    return r;
  PrintBootOrder(c, order);
  return kExitOk;
}

int CmdBootNext(Ctx& c) {
  if (c.args.Has("--delete") != c.args.positional.empty()) return c.Usage("give N, or --delete to remove BootNext");
  if (c.args.Has("--delete")) return DeleteBootNext(c);
  uint16_t n;
  std::string reason;
  if (!ParseBootNumber(c.args.positional[0], n, reason)) return c.Usage(reason);
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(BootVariableName(n), kGlobalVariableGuid, nullptr, d);
  if (EFI_ERROR(st)) return c.Refused(st, Ucs2ToUtf8(BootVariableName(n)) + " does not exist");
  if (int r = WriteBootVariable(c, s, u"BootNext", EncodeU16List({n}), "SetVariable BootNext; the image was not changed")) return r;
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("bootNext", U16ListText({n})).EndObject();
    c.out() << j.str();
  }
  return kExitOk;
}

int CmdBootDelete(Ctx& c) {
  uint16_t n;
  std::string reason;
  if (!ParseBootNumber(c.args.positional[0], n, reason)) return c.Usage(reason);
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  EFI_STATUS st = s.client->DeleteVariable(BootVariableName(n), kGlobalVariableGuid);
  if (EFI_ERROR(st)) return c.Refused(st, "deleting " + Ucs2ToUtf8(BootVariableName(n)) + "; the image was not changed");
  std::vector<uint16_t> order;
  bool hasOrder;
  if (int r = ReadBootOrder(c, s, order, hasOrder)) return r;
  if (hasOrder && std::find(order.begin(), order.end(), n) != order.end()) {
    order.erase(std::remove(order.begin(), order.end(), n), order.end());
    if (int r = WriteBootVariable(c, s, u"BootOrder", EncodeU16List(order),
                                  Ucs2ToUtf8(BootVariableName(n)) + " is deleted, but rewriting BootOrder without " +
                                      U16ListText({n}) + " was refused (BootOrder still lists it)"))
      return r;
  }
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("deleted", Ucs2ToUtf8(BootVariableName(n))).Key("bootOrder").BeginArray();
    for (uint16_t o : order) j.String(U16ListText({o}));
    j.EndArray().EndObject();
    c.out() << j.str();
  }
  return kExitOk;
}

// ---- add, modify, timeout ------------------------------------------------------------

int CmdBootAdd(Ctx& c) {
  if (!c.args.Has("--label")) return c.Usage("--label is required (the description the boot menu shows)");
  if (!c.args.Has("--loader")) return c.Usage("--loader is required (the path of the EFI program, as \\EFI\\debian\\grubx64.efi)");
  const bool fromDisk = c.args.Has("--disk-image") || c.args.Has("--part");
  if (fromDisk && c.args.Has("--device-path")) return c.Usage("give either --disk-image and --part or --device-path");
  if (fromDisk && !(c.args.Has("--disk-image") && c.args.Has("--part")))
    return c.Usage("--disk-image and --part go together (the disk and the partition number, from 1)");
  LoadOption o;
  o.attributes = c.args.Has("--inactive") ? 0 : LOAD_OPTION_ACTIVE;
  std::string reason;
  if (!Utf8ToUcs2(c.args.Get("--label"), o.description, reason)) return c.Usage("--label: " + reason);
  std::u16string loader;
  if (!Utf8ToUcs2(LoaderPath(c.args.Get("--loader")), loader, reason)) return c.Usage("--loader: " + reason);
  if (fromDisk) {
    uint64_t part = 0;
    if (!ParseSize(c.args.Get("--part"), part, reason) || part == 0 || part > 0xFFFFFFFF)
      return c.Usage("--part: '" + c.args.Get("--part") + "' is not a partition number (1, 2 ...)");
    // A disk of any size: only its partition table is read.
    const std::string& path = c.args.Get("--disk-image");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      reason = path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return c.HostFail(reason);
    }
    uint64_t size = uint64_t(st.st_size);
    if (S_ISBLK(st.st_mode)) {
      const off_t end = ::lseek(fd, 0, SEEK_END);
      size = end > 0 ? uint64_t(end) : 0;
    }
    const DiskReader read = [fd](uint64_t offset, size_t n, uint8_t* out) {
      for (size_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd, out + done, n - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
      }
      return true;
    };
    Bytes node;
    const bool found = DiskHardDriveNode(read, size, uint32_t(part), node, reason);
    ::close(fd);
    if (!found) return c.Fail(EFI_INVALID_PARAMETER, path + ": " + reason, kExitUsage);
    o.filePathList = node;
  } else if (c.args.Has("--device-path")) {
    if (!ParseDevicePathText(c.args.Get("--device-path"), o.filePathList, reason)) return c.Usage("--device-path: " + reason);
  }
  Bytes file = DevicePathFile(loader), end = DevicePathEnd();
  o.filePathList.insert(o.filePathList.end(), file.begin(), file.end());
  o.filePathList.insert(o.filePathList.end(), end.begin(), end.end());
  if (o.filePathList.size() > 0xFFFF) return c.Usage("the device path is longer than a load option holds (65535 bytes)");
  if (c.args.Has("--optional-data") && c.args.Has("--unicode"))
    return c.Usage("give --optional-data HEX or --unicode TEXT, not both");
  if (c.args.Has("--optional-data") && !ParseHexBytes(c.args.Get("--optional-data"), o.optionalData, reason))
    return c.Usage("--optional-data: " + reason);
  if (c.args.Has("--unicode") && !UnicodeOptionalData(c.args.Get("--unicode"), o.optionalData, reason))
    return c.Usage("--unicode: " + reason);

  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  // The lowest free number, as efibootmgr picks it.
  std::vector<VariableName> names;
  EFI_STATUS st = s.client->ListVariables(names);
  if (EFI_ERROR(st)) return c.Refused(st, "GetNextVariableName");
  std::set<uint16_t> used;
  for (const VariableName& v : names) {
    uint16_t n;
    if (SameGuid(v.guid, kGlobalVariableGuid) && IsBootOptionName(v.name, &n)) used.insert(n);
  }
  if (!c.args.Has("--force"))
    if (int r = RefuseDuplicateOption(c, s, o, used)) return r;
  uint32_t number = 0;
  while (number <= 0xFFFF && used.count(uint16_t(number))) ++number;
  if (number > 0xFFFF) return c.Refused(EFI_OUT_OF_RESOURCES, "every Boot#### number is in use");
  const uint16_t n = uint16_t(number);
  if (int r = WriteBootVariable(c, s, BootVariableName(n), EncodeLoadOption(o),
                                "SetVariable " + Ucs2ToUtf8(BootVariableName(n)) + "; the image was not changed"))
    return r;
  // New options go first in BootOrder, as efibootmgr puts them.
  std::vector<uint16_t> order;
  bool hasOrder;
  if (int r = ReadBootOrder(c, s, order, hasOrder)) return r;
  order.insert(order.begin(), n);
  if (int r = WriteBootVariable(c, s, u"BootOrder", EncodeU16List(order),
                                Ucs2ToUtf8(BootVariableName(n)) + " is written, but adding it to BootOrder was refused"))
    return r;
  PrintOption(c, n, o, &order);
  return kExitOk;
}

int CmdBootModify(Ctx& c) {
  uint16_t n;
  std::string reason;
  if (!ParseBootNumber(c.args.positional[0], n, reason)) return c.Usage(reason);
  if (c.args.Has("--active") && c.args.Has("--inactive")) return c.Usage("give --active or --inactive, not both");
  if (!c.args.Has("--label") && !c.args.Has("--active") && !c.args.Has("--inactive"))
    return c.Usage("nothing to change: give --label, --active or --inactive");
  std::u16string label;
  if (c.args.Has("--label") && !Utf8ToUcs2(c.args.Get("--label"), label, reason)) return c.Usage("--label: " + reason);
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  LoadOption o;
  if (int r = ReadLoadOption(c, s, n, o)) return r;
  if (c.args.Has("--label")) o.description = label;
  if (c.args.Has("--active")) o.attributes |= LOAD_OPTION_ACTIVE;
  if (c.args.Has("--inactive")) o.attributes &= ~LOAD_OPTION_ACTIVE;
  if (int r = WriteBootVariable(c, s, BootVariableName(n), EncodeLoadOption(o),
                                "SetVariable " + Ucs2ToUtf8(BootVariableName(n)) + "; the image was not changed"))
    return r;
  PrintOption(c, n, o, nullptr);
  return kExitOk;
}

int CmdBootTimeout(Ctx& c) {
  uint64_t seconds = 0;
  std::string reason;
  if (!ParseSize(c.args.positional[0], seconds, reason) || seconds > 0xFFFF)
    return c.Usage("'" + c.args.positional[0] + "' is not a number of seconds from 0 to 65535");
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  if (int r = WriteBootVariable(c, s, u"Timeout", EncodeU16List({uint16_t(seconds)}), "SetVariable Timeout; the image was not changed"))
    return r;
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("timeout", seconds).EndObject();
    c.out() << j.str();
  }
  return kExitOk;
}

}  // namespace smmvar
