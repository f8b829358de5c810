// The commands about the image as a whole: create, info, check, compact,
// reset-defaults, map, find; and the image specifications create reads.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "smmvar/views/check.h"
#include "smmvar/views/decode.h"
#include "smmvar/views/map.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/commands/tool_internal.h"
#include "smmvar/commands/ovmf_image.h"
#include "state/varstore.h"

namespace smmvar {

// ---- image specifications -----------------------------------------------------------

namespace {

// The keys of a variable in a layout, and those of an entry of list --json
// (--verbose), whose "data" is the value and whose other keys are ignored.
constexpr const char* kVariableKeys[] = {"name", "guid", "attributes", "hex", "string", "utf16", "u16",
                                         "data", "guidName", "attributesValue", "size", "store", "decoded"};

bool ParseSpecVariable(const JsonValue& v, BuildVariable& out, std::string& reason) {
  if (!v.IsObject()) return reason = "a variable must be an object", false;
  for (const auto& f : v.fields)
    if (std::find(std::begin(kVariableKeys), std::end(kVariableKeys), f.first) == std::end(kVariableKeys))
      return reason = "unknown key \"" + f.first + "\" in a variable", false;
  const JsonValue* name = v.Find("name");
  if (!name || !name->IsString() || name->text.empty()) return reason = "a variable needs a \"name\"", false;
  if (!Utf8ToName(name->text, out.name, reason)) return false;
  std::string where = "variable '" + name->text + "': ";
  out.guid = kGlobalVariableGuid;
  if (const JsonValue* g = v.Find("guid")) {
    if (!g->IsString() || !ParseGuid(g->text, out.guid, reason)) return reason = where + (g->IsString() ? reason : "\"guid\" must be a string"), false;
  }
  out.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (const JsonValue* a = v.Find("attributes")) {
    if (a->IsNumber()) out.attributes = uint32_t(a->number);
    else if (!a->IsString() || !ParseAttributes(a->text, out.attributes, reason)) return reason = where + reason, false;
  }
  int kinds = 0;
  for (const char* key : {"hex", "data"})
    if (const JsonValue* h = v.Find(key)) {
      ++kinds;
      if (!h->IsString() || !ParseHexBytes(h->text, out.data, reason))
        return reason = where + "\"" + key + "\": " + (h->IsString() ? reason : "must be a string of hex digits"), false;
    }
  if (const JsonValue* s = v.Find("string")) {
    ++kinds;
    if (!s->IsString()) return reason = where + "\"string\" must be a string", false;
    out.data.assign(s->text.begin(), s->text.end());
    out.data.push_back(0);
  }
  if (const JsonValue* s = v.Find("utf16")) {
    ++kinds;
    std::u16string u;
    if (!s->IsString() || !Utf8ToUcs2(s->text, u, reason)) return reason = where + "\"utf16\": " + reason, false;
    out.data = Ucs2Bytes(u, true);
  }
  if (const JsonValue* l = v.Find("u16")) {
    ++kinds;
    if (!l->IsArray()) return reason = where + "\"u16\" must be an array of numbers", false;
    std::vector<uint16_t> vals;
    for (const JsonValue& n : l->items) {
      if (!n.IsNumber() || n.number < 0 || n.number > 0xFFFF) return reason = where + "\"u16\" holds a value outside 0..65535", false;
      vals.push_back(uint16_t(n.number));
    }
    out.data = EncodeU16List(vals);
  }
  if (kinds > 1) return reason = where + "give only one of \"hex\", \"data\", \"string\", \"utf16\", \"u16\"", false;
  // An entry of list --json without --verbose names a value it does not hold.
  if (const JsonValue* size = v.Find("size"); kinds == 0 && size && size->IsNumber() && size->number > 0)
    return reason = where + "no value (\"data\"): 'list --json --verbose' prints the values", false;
  return true;
}



bool ParseVariableList(const JsonValue* list, std::vector<BuildVariable>& out, std::string& reason) {
  if (!list) return true;
  if (!list->IsArray()) return reason = "expected an array of variables", false;
  for (const JsonValue& v : list->items) {
    BuildVariable b;
    if (!ParseSpecVariable(v, b, reason)) return false;
    out.push_back(std::move(b));
  }
  return true;
}

BuildVariable Var(const char16_t* name, const EFI_GUID& g, uint32_t attrs, Bytes data) {
  return BuildVariable{name, g, attrs, std::move(data)};
}

}  // namespace

// What list --json printed: each entry goes to the store it came from.  A
// defaults store travels whole as its "StdDefaults" or "MfgDefaults"
// variable when the list holds it (so that defaults a main variable shadows
// are kept); else it is built from the entries list shows in it.  Volatile
// entries are left out: the machine makes its own at every boot.
bool ParseListedVariables(const JsonValue& list, ImageLayout& layout, std::string& reason) {
  std::vector<BuildVariable> stores, std, mfg;
  for (const JsonValue& v : list.items) {
    BuildVariable b;
    if (!ParseSpecVariable(v, b, reason)) return false;
    const JsonValue* store = v.Find("store");
    const std::string where = store && store->IsString() ? store->text : "main";
    if (where == "volatile") continue;
    if (where == "StdDefaults") std.push_back(std::move(b));
    else if (where == "MfgDefaults") mfg.push_back(std::move(b));
    else if (where != "main") return reason = "unknown store \"" + where + "\"", false;
    else if (IsDefaultsStoreVariable(b)) stores.push_back(std::move(b));
    else layout.variables.push_back(std::move(b));
  }
  for (BuildVariable& s : stores) {
    const bool isStd = s.name == u"StdDefaults";
    (isStd ? layout.stdDefaultsImage : layout.mfgDefaultsImage) = s.data;
    (isStd ? layout.hasStdDefaults : layout.hasMfgDefaults) = true;
  }
  if (!layout.hasStdDefaults && !std.empty()) layout.hasStdDefaults = true, layout.stdDefaults = std::move(std);
  if (!layout.hasMfgDefaults && !mfg.empty()) layout.hasMfgDefaults = true, layout.mfgDefaults = std::move(mfg);
  return true;
}

bool ParseImageLayout(const JsonValue& doc, ImageLayout& layout, std::string& reason) {
  if (!doc.IsObject()) return reason = "the layout must be a JSON object", false;
  // The output of list --json: {"image": ..., "variables": [...]}.
  if (const JsonValue* image = doc.Find("image"); image && doc.fields.size() == 2 && doc.Find("variables")) {
    if (!doc.Find("variables")->IsArray()) return reason = "\"variables\" must be an array", false;
    return ParseListedVariables(*doc.Find("variables"), layout, reason) || (reason = "\"variables\": " + reason, false);
  }
  for (const auto& f : doc.fields)
    if (f.first != "areaSize" && f.first != "singleArea" && f.first != "variables" && f.first != "defaults")
      return reason = "unknown key \"" + f.first + "\"", false;
  if (const JsonValue* a = doc.Find("areaSize")) {
    if (!a->IsNumber() || a->number <= 0) return reason = "\"areaSize\" must be a positive number", false;
    layout.areaSize = uint64_t(a->number);
  }
  if (const JsonValue* s = doc.Find("singleArea")) {
    if (s->type != JsonValue::Type::Bool) return reason = "\"singleArea\" must be true or false", false;
    layout.singleArea = s->boolean;
  }
  if (!ParseVariableList(doc.Find("variables"), layout.variables, reason)) return reason = "\"variables\": " + reason, false;
  if (const JsonValue* d = doc.Find("defaults")) {
    if (!d->IsObject()) return reason = "\"defaults\" must be an object", false;
    for (const auto& f : d->fields) {
      if (f.first == "StdDefaults") {
        layout.hasStdDefaults = true;
        if (!ParseVariableList(&f.second, layout.stdDefaults, reason)) return reason = "\"StdDefaults\": " + reason, false;
      } else if (f.first == "MfgDefaults") {
        layout.hasMfgDefaults = true;
        if (!ParseVariableList(&f.second, layout.mfgDefaults, reason)) return reason = "\"MfgDefaults\": " + reason, false;
      } else {
        return reason = "\"defaults\": unknown store \"" + f.first + "\" (StdDefaults or MfgDefaults)", false;
      }
    }
  }
  return true;
}

ImageLayout SampleImageLayout() {
  ImageLayout s;
  const uint32_t nvbsrt = 0x07, nvbs = 0x03;
  // A vendor GUID for the sample's board variables.
  const EFI_GUID vendor = {0x5A6B7C8D, 0x1E2F, 0x4A3B, {0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}};
  // "Setup": a board setup form's settings, as firmware keeps them.
  Bytes setup = {0x01, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x00,
                 0x03, 0x01, 0x00, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  s.hasStdDefaults = true;
  s.stdDefaults = {
      Var(u"Setup", vendor, nvbs, setup),
      Var(u"Lang", kGlobalVariableGuid, nvbsrt, {'e', 'n', 'g'}),
      Var(u"PlatformLang", kGlobalVariableGuid, nvbsrt, {'e', 'n', '-', 'U', 'S', 0}),
  };
  const EFI_GUID disk = {0x3C9A1E2B, 0x7D4F, 0x4E21, {0x8B, 0x5A, 0x6C, 0x0D, 0x9E, 0x1F, 0x2A, 0x3B}};
  LoadOption linux;
  linux.description = u"Linux Boot Manager";
  for (const Bytes& n : {DevicePathPciRoot(0), DevicePathPci(0x17, 0), DevicePathSata(0, 0xFFFF, 0),
                         DevicePathHardDrive(1, 0x800, 0x100000, disk), DevicePathFile(u"\\EFI\\systemd\\systemd-bootx64.efi"),
                         DevicePathEnd()})
    linux.filePathList.insert(linux.filePathList.end(), n.begin(), n.end());
  LoadOption pxe;
  pxe.description = u"UEFI PXEv4 (MAC:525400123456)";
  const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, zero[4] = {0, 0, 0, 0};
  for (const Bytes& n : {DevicePathPciRoot(0), DevicePathPci(0x1C, 0), DevicePathPci(0, 0), DevicePathMac(mac, 1),
                         DevicePathIPv4(zero, zero, 0, true), DevicePathEnd()})
    pxe.filePathList.insert(pxe.filePathList.end(), n.begin(), n.end());
  pxe.optionalData = {'N', 'B'};
  s.variables = {
      Var(u"Boot0001", kGlobalVariableGuid, nvbsrt, EncodeLoadOption(linux)),
      Var(u"Boot0002", kGlobalVariableGuid, nvbsrt, EncodeLoadOption(pxe)),
      Var(u"BootOrder", kGlobalVariableGuid, nvbsrt, EncodeU16List({1, 2})),
      Var(u"Timeout", kGlobalVariableGuid, nvbsrt, {5, 0}),
      Var(u"BoardSerial", vendor, nvbs, {'S', 'N', '-', '0', '0', '4', '2', 0}),
      // Secure Boot in setup mode: no PK, and the stored mode says setup.
      Var(u"DeploymentModeNv", kDeploymentModeGuid, nvbsrt, {1}),
  };
  return s;
}

bool BuildDefaultsFile(const ImageLayout& layout, Bytes& out, std::string& reason) {
  out.clear();
  std::vector<BuildVariable> outer;
  // The defaults variables themselves carry NV, BS and RT.
  const uint32_t attrs = 0x07;
  struct Store {
    bool present;
    const char16_t* name;
    const std::vector<BuildVariable>& variables;
    const std::optional<Bytes>& image;
  } stores[] = {{layout.hasStdDefaults, u"StdDefaults", layout.stdDefaults, layout.stdDefaultsImage},
                {layout.hasMfgDefaults, u"MfgDefaults", layout.mfgDefaults, layout.mfgDefaultsImage}};
  for (const Store& st : stores) {
    if (!st.present) continue;
    Bytes img;
    if (st.image) img = *st.image;
    else if (!BuildStoreImage(st.variables, 0, img, reason)) return reason = Ucs2ToUtf8(st.name) + ": " + reason, false;
    outer.push_back(Var(st.name, kDefaultsVendorGuid, attrs, img));
  }
  if (outer.empty()) return true;
  return BuildStoreImage(outer, 0, out, reason);
}

namespace {

int CheckAreaSize(Ctx& c, uint64_t size) {
  if (size < 0x1000 || size % 0x1000 || size > 0x1000000)
    return c.Usage("the area size " + Hex(size) + " must be a multiple of 4 KiB between 4 KiB and 16 MiB");
  return kExitOk;
}

// Formats the region of s at `at` (its areas as FormatArea makes them: the
// first in use, a second `backupState`, or erased when that is none), boots
// the driver over it as at a board's first boot (which installs the
// defaults file: the layout's, else a ROM's own) and writes the layout's
// variables.  Under a writing boot every change goes to the file as it is
// made.  `what` ends a refusal's message.
int BuildRegion(Ctx& c, ImageSession& s, const ImageLayout& layout, uint64_t at, std::optional<uint8_t> backupState,
                bool alwaysBoot, const std::string& what) {
  const uint64_t size = layout.areaSize;
  Bytes area = FormatArea(size, AREA_IN_USE);
  std::copy(area.begin(), area.end(), s.bytes.begin() + long(at));
  s.region = {at, std::nullopt, size, s.bytes.size() == (layout.singleArea ? 1 : 2) * size};
  if (!layout.singleArea) {
    s.region.backupOffset = at + size;
    if (backupState) {
      area = FormatArea(size, *backupState);
      std::copy(area.begin(), area.end(), s.bytes.begin() + long(at + size));
    }
  }
  if (s.file.Writable() && !s.file.Keep(at, s.bytes.data() + at, (layout.singleArea ? 1 : 2) * size))
    return c.Fail(EFI_DEVICE_ERROR, s.file.Failure(), kExitUsage);
  Bytes defaults;
  std::string reason;
  if (!BuildDefaultsFile(layout, defaults, reason)) return c.Usage("the defaults stores: " + reason);
  if (!alwaysBoot && layout.variables.empty() && defaults.empty()) return kExitOk;
  // The first boot installs the defaults file (the main store has no
  // "StdDefaults" yet); the variables go in through SetVariable.
  if (int r = BootDriver(c, s, 0, defaults.empty() ? nullptr : &defaults)) return r;
  std::vector<BuildVariable> ordered = layout.variables;
  OrderForRestore(ordered);
  for (const BuildVariable& v : ordered) {
    Refusal why;
    EFI_STATUS st = SetVariableExplained(s, v.name, v.guid, v.attributes, RestoreData(v), why);
    if (EFI_ERROR(st)) return c.Refused(st, "writing " + Describe(v.name, v.guid) + Because(why) + "; " + what, &why);
  }
  return kExitOk;
}

// create --in ROM --at OFFSET: the erased region of a ROM formatted in place.
// Nothing but the region's bytes changes; a layout whose variables the driver
// refuses is tried on a copy first, so that such a create changes nothing.
int CreateInRom(Ctx& c, const ImageLayout& layout, const std::string& rom, uint64_t at) {
  if (int r = CheckAreaSize(c, layout.areaSize)) return r;
  if (at % 0x1000) return c.Usage("--at: " + Hex(at) + " is not on a 4 KiB flash block");
  ImageSession s;
  std::string reason;
  s.path = rom;
  if (!FileWritable(rom)) return c.Fail(EFI_WRITE_PROTECTED, "the image " + rom + " is read-only; nothing was changed", kExitUsage);
  if (!s.file.Open(rom, true, reason)) return c.HostFail(reason);
  c.file = &s.file;
  s.ctx = &c;
  if (int r = LockImage(c, s.file, true)) return r;
  if (!s.file.ReadAll(s.bytes, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  const uint64_t span = (layout.singleArea ? 1 : 2) * layout.areaSize;
  if (at > s.bytes.size() || span > s.bytes.size() - at)
    return c.Fail(EFI_INVALID_PARAMETER, rom + ": the region " + Hex(at) + "+" + Hex(span) + " reaches past its end (" +
                                             Hex(s.bytes.size()) + " bytes)", kExitUsage);
  for (uint64_t i = at; i < at + span; ++i)
    if (s.bytes[i] != 0xFF)
      return c.Fail(EFI_ACCESS_DENIED, rom + ": the byte at " + Hex(i) + " is programmed (" + Hex(s.bytes[i], 2) +
                                           "): create --in formats an erased region only; nothing was changed", kExitUsage);
  {
    ImageSession trial;  // the same on a copy in memory: what the driver would refuse
    trial.path = rom;
    trial.bytes = s.bytes;
    if (int r = BuildRegion(c, trial, layout, at, AREA_RETIRED, true, rom + " was not changed")) return r;
  }
  // The second area carries a header too (retired, as a compaction leaves it),
  // so that the pair is found in the ROM without --area-size.
  return BuildRegion(c, s, layout, at, AREA_RETIRED, true, "the region holds the store as far as it got");
}

}  // namespace

int CreateImageFile(Ctx& c, const ImageLayout& layout, const std::string& path, bool replace, bool& existed) {
  existed = false;
  if (int r = CheckAreaSize(c, layout.areaSize)) return r;
  ImageSession s;
  s.path = path;
  s.bytes.assign((layout.singleArea ? 1 : 2) * layout.areaSize, 0xFF);  // the backup area stays erased
  if (int r = BuildRegion(c, s, layout, 0, std::nullopt, false, path + " was not created")) return r;
  std::string reason;
  if (!PublishFile(path, s.bytes, replace, existed, reason))
    return existed ? kExitUsage : c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);  // the caller says what an existing file means
  return kExitOk;
}

// ---- create -----------------------------------------------------------------------------

int CmdCreate(Ctx& c) {
  const bool inRom = c.args.Has("--in");
  if (inRom == !c.args.positional.empty()) return c.Usage("give FILE, or --in ROM --at OFFSET");
  if (inRom != c.args.Has("--at")) return c.Usage("--in ROM and --at OFFSET go together");
  if (inRom && c.args.Has("--force")) return c.Usage("--force replaces a file; --in formats an erased region of one");
  const std::string path = inRom ? c.args.Get("--in") : c.args.positional[0];
  ImageLayout layout;
  std::string reason;
  if (c.args.Has("--from-json")) {
    Bytes text;
    if (!ReadFile(c.args.Get("--from-json"), text, reason)) return c.HostFail(reason);
    JsonValue doc;
    if (!ParseJson(std::string(text.begin(), text.end()), doc, reason) || !ParseImageLayout(doc, layout, reason))
      return c.Fail(EFI_INVALID_PARAMETER, c.args.Get("--from-json") + ": " + reason, kExitUsage);
  }
  if (c.args.Has("--size") && !ParseSize(c.args.Get("--size"), layout.areaSize, reason)) return c.Usage("--size: " + reason);
  if (c.singleArea) layout.singleArea = true;
  if (inRom) {
    uint64_t at = 0;
    if (!ParseSize(c.args.Get("--at"), at, reason)) return c.Usage("--at: " + reason);
    if (int r = CreateInRom(c, layout, path, at)) return r;
    if (c.json) {
      JsonWriter j;
      j.BeginObject().Field("file", path).Field("offset", at).Field("areas", layout.singleArea ? 1 : 2);
      j.Field("areaSize", layout.areaSize).Field("variables", uint64_t(layout.variables.size())).EndObject();
      c.out() << j.str();
    } else {
      c.out() << "formatted the region at " << Hex(at, 8) << " of " << path << ": " << (layout.singleArea ? 1 : 2)
              << " area(s) of " << Hex(layout.areaSize) << " bytes\n";
    }
    return kExitOk;
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !c.args.Has("--force"))
    return c.Fail(EFI_ACCESS_DENIED, path + " exists; give --force to replace it", kExitUsage);
  // An image being replaced is locked first: a command still working on it
  // finishes, and a mount of it refuses the replacement.
  ImageFile old;
  if (exists) {
    if (!FileWritable(path))
      return c.Fail(EFI_WRITE_PROTECTED, path + " is read-only; it was not replaced", kExitUsage);
    if (!old.Open(path, false, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
    if (int r = LockImage(c, old, true)) return r;
  }
  bool existed = false;
  if (int r = CreateImageFile(c, layout, path, exists, existed))
    return existed ? c.Fail(EFI_ACCESS_DENIED, path + " exists; give --force to replace it", kExitUsage) : r;
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("file", path).Field("areas", layout.singleArea ? 1 : 2).Field("areaSize", layout.areaSize);
    j.Field("variables", uint64_t(layout.variables.size())).EndObject();
    c.out() << j.str();
  } else {
    c.out() << "created " << path << ": " << (layout.singleArea ? 1 : 2) << " area(s) of " << Hex(layout.areaSize) << " bytes\n";
  }
  return kExitOk;
}

// ---- layout: shared by info, check, map ------------------------------------------------------

namespace {

void LayoutJson(JsonWriter& j, const ImageSession& s) {
  j.Key("layout").BeginObject();
  j.Field("regionOffset", s.region.mainOffset).Field("areaSize", s.region.areaSize);
  uint64_t active = 0;
  bool hasActive = ActiveArea(s.bytes, s.region, active);
  j.Key("areas").BeginArray();
  std::vector<uint64_t> offs{s.region.mainOffset};
  if (s.region.backupOffset) offs.push_back(*s.region.backupOffset);
  for (uint64_t off : offs) {
    AreaHeader a = ReadAreaHeader(s.bytes, off, s.region.areaSize);
    j.BeginObject().Field("offset", off).Field("size", a.size).Field("storedState", uint32_t(a.storedState));
    j.Field("state", AreaStateName(a.state)).Field("valid", AreaStateValid(a.state)).Field("erased", a.erased);
    j.Field("headerSize", uint32_t(a.StoreHeaderSize())).Field("inUse", hasActive && active == off).EndObject();
  }
  j.EndArray();
  std::optional<ActiveStores> fresh;
  std::string reason;
  if (const ActiveStores* stores = s.Stores(fresh, reason)) {
    const uint64_t off = stores->areaOffset;
    auto store = [&](const StoreSummary& m) {
      j.Field("size", m.store.Size).Field("variables", uint64_t(m.variables.size()));
      j.Field("liveBytes", m.liveBytes).Field("supersededBytes", m.supersededBytes).Field("deletedBytes", m.deletedBytes);
      j.Field("debrisBytes", m.debrisBytes).Field("freeBytes", m.freeBytes);
      j.Field("guidSlotsUsed", m.guidSlotsUsed).Field("guidSlotsMax", uint32_t(GUID_TABLE_MAX_ENTRIES));
    };
    j.Key("main").BeginObject();
    j.Field("areaOffset", off);
    store(stores->main);
    j.EndObject();
    j.Key("defaults").BeginArray();
    for (const DefaultsStore& d : stores->defaults) {
      j.BeginObject().Field("name", d.name).Field("offset", off + d.offset);
      store(d.summary);
      j.EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
}

void LayoutText(std::ostream& o, const ImageSession& s) {
  uint64_t active = 0;
  bool hasActive = ActiveArea(s.bytes, s.region, active);
  o << "layout:\n";
  std::vector<uint64_t> offs{s.region.mainOffset};
  if (s.region.backupOffset) offs.push_back(*s.region.backupOffset);
  for (uint64_t off : offs) {
    AreaHeader a = ReadAreaHeader(s.bytes, off, s.region.areaSize);
    o << "  area at " << Hex(off, 8) << ", " << Hex(a.size) << " bytes: ";
    if (a.erased) o << "erased";
    else o << "state " << AreaStateName(a.state) << " (byte " << Hex(a.storedState, 2) << "), header " << a.StoreHeaderSize() << " bytes";
    if (hasActive && active == off) o << "  <- in use";
    o << "\n";
  }
  std::optional<ActiveStores> fresh;
  std::string reason;
  const ActiveStores* stores = s.Stores(fresh, reason);
  if (!stores) {
    o << "  " << reason << "\n";
    return;
  }
  const uint64_t off = stores->areaOffset;
  auto store = [&](const std::string& label, const StoreSummary& m) {
    o << "  " << label << ": " << m.variables.size() << " variables in " << m.store.Size << " bytes\n"
      << "    live " << m.liveBytes << ", superseded " << m.supersededBytes << ", deleted " << m.deletedBytes
      << ", debris " << m.debrisBytes << ", free " << m.freeBytes << " bytes\n"
      << "    GUID table: " << m.guidSlotsUsed << " of " << GUID_TABLE_MAX_ENTRIES << " slots\n";
  };
  store("main store", stores->main);
  for (const DefaultsStore& d : stores->defaults) store(d.name + " (at " + Hex(off + d.offset, 8) + ")", d.summary);
}

}  // namespace

// ---- info ---------------------------------------------------------------------------------

int CmdInfo(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  struct Q {
    const char* label;
    uint32_t attrs;
    VariableInfo info;
  } q[] = {{"nonVolatile", 0x07, {}}, {"volatile", 0x06, {}}};
  for (Q& x : q) {
    EFI_STATUS st = s.client->QueryVariableInfo(x.attrs, x.info);
    if (EFI_ERROR(st)) return c.Refused(st, std::string("QueryVariableInfo(") + AttributesText(x.attrs) + ")");
  }
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("image", s.path).Key("query").BeginObject();
    for (Q& x : q) {
      j.Key(x.label).BeginObject().Field("maximumStorageSize", x.info.maximumStorageSize);
      j.Field("remainingStorageSize", x.info.remainingStorageSize).Field("maximumVariableSize", x.info.maximumVariableSize).EndObject();
    }
    j.EndObject();
    LayoutJson(j, s);
    j.EndObject();
    c.out() << j.str();
    return kExitOk;
  }
  c.out() << "image: " << s.path << "\n";
  for (Q& x : q)
    c.out() << (x.attrs & 1 ? "non-volatile" : "volatile") << " store: " << x.info.maximumStorageSize << " bytes, "
            << x.info.remainingStorageSize << " remaining, largest variable " << x.info.maximumVariableSize << " bytes\n";
  LayoutText(c.out(), s);
  return kExitOk;
}

// ---- check ----------------------------------------------------------------------------------

namespace {

// Were the bytes of `file` from `present` on (read as erased) erased ones?
// They are where they lie in the free space of the area in use, or in an
// area whose bytes the file does hold are all erased.
bool MissingBytesWereErased(const Bytes& file, const StoreRegion& region, uint64_t present) {
  uint64_t active = 0;
  std::optional<StoreSummary> store;
  StoreSummary sum;
  std::string reason;
  if (OpenActiveStore(file, region, sum, active, reason)) store = std::move(sum);
  for (uint64_t area : {region.mainOffset, region.backupOffset.value_or(region.mainOffset)}) {
    const uint64_t end = area + region.areaSize;
    if (end <= present) continue;
    const uint64_t from = std::max(area, present);
    if (store && area == active) {
      for (const Range& r : store->ranges) {
        const uint64_t lo = area + r.offset, hi = lo + r.size;
        if (hi > from && lo < end && r.kind != RangeKind::Free) return false;
      }
    } else if (!std::all_of(file.begin() + long(area), file.begin() + long(from), [](uint8_t b) { return b == 0xFF; })) {
      return false;
    }
  }
  return true;
}

// check --repair: the header of the area with the newest records rebuilt
// (PlanRepair), then the driver's own recovery at start-up and a compaction,
// all over a copy of the image that then replaces the file in one step, so
// that a repair cut off anywhere leaves the file as it was.  rep: the check
// before, and after; repaired: the problems and readable variables before.
int RepairImage(Ctx& c, ImageSession& s, CheckReport& rep, std::optional<std::pair<uint64_t, uint64_t>>& repaired) {
  const RepairPlan plan = PlanRepair(s.bytes, s.region);
  if (!plan.refusal.empty() && !c.args.Has("--rollback"))
    return c.Refused(EFI_VOLUME_CORRUPTED, s.path + ": " + plan.refusal +
                                               "; nothing was changed ('smmvar check --repair --rollback' repairs it so all the same)");
  ImageSession work;  // no file behind it: the driver's flash is the copy alone
  work.path = s.path;
  work.bytes = s.bytes;
  work.region = s.region;
  if (s.region.fileSize) {
    // The length restored: the bytes missing are taken as erased ones (the
    // file was read so), the bytes extra dropped where they are erased;
    // then nothing else may be amiss, or the missing bytes held more.
    work.region.fileSize = 0;
    const auto extra = work.bytes.begin() + long(s.region.Span());
    if (!std::all_of(extra, work.bytes.end(), [](uint8_t b) { return b == 0xFF; }))
      return c.Refused(EFI_VOLUME_CORRUPTED, MisfitText(s.path, s.region) + ", which are not erased; nothing was changed");
    work.bytes.resize(s.region.Span(), 0xFF);
    if (!MissingBytesWereErased(work.bytes.Buffer(), work.region, s.region.fileSize))
      return c.Refused(EFI_VOLUME_CORRUPTED, MisfitText(s.path, s.region) + ", and they held more than erased bytes (records or "
                                                 "the GUID table of the area in use, or an area's older bytes): their values "
                                                 "cannot be told; nothing was changed");
  }
  ApplyRepair(plan, work.bytes.Buffer());
  // What the records hold that the repair is to keep: with the header rebuilt.
  const uint64_t variablesBefore = plan.area ? CheckImage(work.bytes, work.region).variables : rep.variables;
  // The variables of the main store, and those whose head record is damaged
  // past reading: the ones the repair keeps, and the ones it cannot save.
  auto label = [](const VariableView& v) { return "'" + Ucs2ToUtf8(v.name) + "' (" + GuidText(v.guid) + ")"; };
  auto mainVariables = [&](bool withDamaged) {
    std::map<VariableKey, std::string> named;
    std::string reason;
    if (std::optional<ActiveStores> st = OpenActiveStores(work.bytes, work.region, reason)) {
      for (const VariableView& v : st->main.variables) named[KeyOf(v.name, v.guid)] = label(v);
      if (withDamaged)
        for (const VariableView& v : DamagedHeads(st->main)) named.emplace(KeyOf(v.name, v.guid), label(v));
    }
    return named;
  };
  const std::map<VariableKey, std::string> found = mainVariables(true);
  if (int r = BootDriver(c, work, 0)) return r;
  EFI_STATUS st = work.driver->CompactMainStore();
  if (EFI_ERROR(st)) return c.Refused(st, "compacting the main store; " + s.path + " was not changed");
  work.client.reset();
  work.driver.reset();
  const std::map<VariableKey, std::string> kept = mainVariables(false);
  std::vector<std::string> lost;
  for (const auto& [key, name] : found)
    if (!kept.count(key)) lost.push_back(name);
  CheckReport after = CheckImage(work.bytes, work.region, c.env.host);
  std::string reason;
  if ((work.bytes != s.bytes || s.region.fileSize) && !ReplaceFile(s.path, work.bytes, reason))
    return c.Fail(EFI_ACCESS_DENIED, reason + "; " + s.path + " was not changed", kExitUsage);
  if (!c.json) {
    c.out() << "repaired: " << (plan.area ? plan.Summary() + "; " : "") << rep.problems.size() << " problem(s) before, "
            << after.problems.size() << " after";
    if (!rep.traces.empty()) c.out() << "; " << rep.traces.size() << " trace(s) of an interrupted write before, " << after.traces.size() << " after";
    c.out() << "; " << variablesBefore << " variable(s) readable before, " << after.variables << " kept\n";
    for (const std::string& name : lost)
      c.out() << "could not save " << name << ": its newest record is damaged and the store holds no intact copy\n";
  }
  for (const std::string& name : lost) c.Warn("the repair could not save " + name);
  repaired = {rep.problems.size(), variablesBefore};
  rep = std::move(after);
  return kExitOk;
}

}  // namespace

int CmdCheck(Ctx& c) {
  ImageSession s;
  const bool repair = c.args.Has("--repair");
  if (c.args.Has("--rollback") && !repair) return c.Usage("--rollback goes with --repair");
  if (int r = OpenImage(c, s, repair ? ImageUse::Write : ImageUse::Read)) return r;
  CheckReport rep = CheckImage(s.bytes, s.region, c.env.host);
  // A compaction also clears what interrupted writes left.
  std::optional<std::pair<uint64_t, uint64_t>> repaired;
  if (repair && !(rep.sound() && rep.traces.empty()))
    if (int r = RepairImage(c, s, rep, repaired)) return r;
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("image", s.path).Field("sound", rep.sound());
    if (rep.hasActiveArea) j.Field("activeArea", rep.activeArea);
    j.Field("records", rep.recordsChecked).Field("variables", rep.variables);
    if (repaired)
      j.Key("repaired").BeginObject().Field("problemsBefore", repaired->first).Field("variablesBefore", repaired->second).EndObject();
    for (const auto& [key, list] : {std::pair{"problems", &rep.problems}, std::pair{"traces", &rep.traces},
                                    std::pair{"notes", &rep.notes}}) {
      j.Key(key).BeginArray();
      for (const Finding& f : *list) j.BeginObject().Field("offset", f.offset).Field("kind", f.kind).Field("message", f.what).EndObject();
      j.EndArray();
    }
    j.EndObject();
    c.out() << j.str();
  } else {
    std::vector<std::pair<const Finding*, const char*>> lines;
    for (const Finding& f : rep.problems) lines.push_back({&f, f.kind.c_str()});
    for (const std::vector<Finding>* list : {&rep.traces, &rep.notes})
      for (const Finding& f : *list) lines.push_back({&f, "note"});
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first->offset < b.first->offset; });
    for (const auto& [f, label] : lines) c.out() << Hex(f->offset, 8) << "  " << label << ": " << f->what << "\n";
    const std::string traces = std::to_string(rep.traces.size()) + " trace(s) of an interrupted write";
    if (rep.sound())
      c.out() << s.path << ": sound" << (rep.traces.empty() ? "" : ", with " + traces) << " (" << rep.recordsChecked
              << " records, " << rep.variables << " variables)\n";
    else
      c.out() << s.path << ": " << rep.problems.size() << " problem(s)" << (rep.traces.empty() ? "" : " and " + traces) << "\n";
  }
  return rep.sound() ? kExitOk : kExitRefused;
}

// ---- compact, reset-defaults ------------------------------------------------------------------

int CmdCompact(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  EFI_STATUS st = s.driver->CompactMainStore();
  if (EFI_ERROR(st)) return c.Refused(st, "compacting the main store");
  StoreSummary sum;
  uint64_t off;
  std::string reason;
  if (OpenActiveStore(s.bytes, s.region, sum, off, reason)) {
    if (c.json) {
      JsonWriter j;
      j.BeginObject().Field("variables", uint64_t(sum.variables.size())).Field("freeBytes", sum.freeBytes).EndObject();
      c.out() << j.str();
    } else {
      c.out() << "compacted: " << sum.variables.size() << " variables, " << sum.freeBytes << " bytes free\n";
    }
  }
  return kExitOk;
}

int CmdResetDefaults(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  // The reset falls back to "StdDefaults" in the store, or, when the store has
  // none, to the factory defaults file of a ROM; with neither it would do
  // nothing at all, which is not what the user asked for.
  StoreSummary sum;
  uint64_t off;
  std::string reason;
  bool hasDefaults = false;
  if (OpenActiveStore(s.bytes, s.region, sum, off, reason))
    for (const DefaultsStore& d : OpenDefaultsStores(sum)) hasDefaults |= d.name == "StdDefaults";
  Bytes romDefaults;
  if (!hasDefaults && (s.region.wholeFile || !FindDefaultsFile(s.bytes, romDefaults)))
    return c.Refused(EFI_NOT_FOUND, "the main store has no \"StdDefaults\" and " + s.path +
                                        " carries no factory defaults file (" + GuidText(kDefaultsFileGuid) +
                                        "): there are no defaults to reset to; the image was not changed");
  if (int r = BootDriver(c, s, STORE_FLAG_RESET_DEFAULTS)) return r;
  const bool changed = s.file.Writes() != 0;
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("changed", changed).EndObject();
    c.out() << j.str();
  } else {
    c.out() << (changed ? "reset to defaults\n" : "reset to defaults: every variable already had its default; nothing was written\n");
  }
  return kExitOk;
}

// ---- map -------------------------------------------------------------------------------------

namespace {

// The PNG of an SVG file: rsvg-convert (librsvg2-bin), else ImageMagick's convert.
bool SvgToPng(const std::string& svg, const std::string& png, std::string& reason) {
  if (RunProgram({"rsvg-convert", "--format", "png", "--output", png, svg}, true, reason)) return true;
  std::string first = reason;
  if (RunProgram({"convert", svg, png}, true, reason)) return true;
  reason = "cannot draw the PNG: " + first + ", and " + reason +
           " (install librsvg2-bin, as scripts/install-deps.sh does, or ImageMagick)";
  return false;
}

}  // namespace

int CmdMap(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  const std::vector<MapArea> areas = RegionMapAreas(s.bytes, s.region);
  const MapArea* used = nullptr;
  for (const MapArea& a : areas)
    if (a.inUse && a.store) used = &a;
  if (!used) return c.Fail(EFI_VOLUME_CORRUPTED, s.path + ": no store area of the region is valid", kExitUsage);
  std::string reason;
  std::vector<std::string> wrote;
  if (c.args.Has("--svg") || c.args.Has("--png")) {
    const std::string svg = StoreMapSvg(areas, s.path + ": store region at " + Hex(s.region.mainOffset, 8));
    // The PNG is drawn from an SVG file: the one asked for, else a private one.
    std::string svgPath = c.args.Get("--svg");
    std::optional<PrivateFile> scratch;
    if (svgPath.empty()) {
      scratch.emplace(c.env, "map", ".svg", reason);
      if (scratch->path.empty()) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
      svgPath = scratch->path;
    } else {
      wrote.push_back(svgPath);
    }
    if (!WriteFile(svgPath, Bytes(svg.begin(), svg.end()), reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
    if (c.args.Has("--png")) {
      if (!SvgToPng(svgPath, c.args.Get("--png"), reason)) return c.Fail(EFI_UNSUPPORTED, reason, kExitUsage);
      wrote.push_back(c.args.Get("--png"));
    }
  }
  if (c.json) {
    JsonWriter j;
    auto ranges = [&](const MapArea& a) {
      j.Key("ranges").BeginArray();
      if (a.store)
        for (const MapRange& m : LabelledRanges(*a.store)) {
          j.BeginObject().Field("offset", a.offset + m.range.offset).Field("size", m.range.size);
          j.Field("kind", RangeKindName(m.range.kind));
          if (m.named) j.Field("name", Ucs2ToUtf8(m.name)).Field("guid", GuidText(m.guid));
          j.EndObject();
        }
      j.EndArray();
      // The defaults stores nested in the store, with their records.
      j.Key("defaults").BeginArray();
      for (const DefaultsStore& d : a.defaults) {
        j.BeginObject().Field("name", d.name).Field("offset", a.offset + d.offset).Field("size", d.summary.store.Size);
        j.Field("variables", uint64_t(d.summary.variables.size())).Key("records").BeginArray();
        for (const MapDefaultsRecord& r : DefaultsRecords(a, d)) {
          j.BeginObject().Field("offset", r.offset).Field("size", r.size).Field("kind", RangeKindName(r.kind));
          if (r.named) j.Field("name", Ucs2ToUtf8(r.name)).Field("guid", GuidText(r.guid));
          j.EndObject();
        }
        j.EndArray().EndObject();
      }
      j.EndArray();
    };
    j.BeginObject().Field("image", s.path).Field("areaOffset", used->offset).Field("size", used->size);
    ranges(*used);
    j.Key("areas").BeginArray();
    for (const MapArea& a : areas) {
      j.BeginObject().Field("offset", a.offset).Field("size", a.size).Field("state", a.state).Field("inUse", a.inUse);
      ranges(a);
      j.EndObject();
    }
    j.EndArray().Key("files").BeginArray();
    for (const std::string& f : wrote) j.String(f);
    j.EndArray().EndObject();
    c.out() << j.str();
  } else if (wrote.empty()) {
    c.out() << StoreMapText(areas);
  } else {
    for (const std::string& f : wrote) c.out() << "wrote " << f << "\n";
  }
  return kExitOk;
}

// ---- find ------------------------------------------------------------------------------------

// A firmware volume of the file that is no store area: another firmware's
// variable store beside the region (OVMF's, in a QEMU flash file), or code.
struct OtherVolume {
  uint64_t offset;
  uint64_t size;
  EFI_GUID fileSystem;
};

// Volume headers ("_FVH", a header length of at least 56 bytes and a length
// that fits the file) on 4 KiB boundaries outside the store areas.
std::vector<OtherVolume> FindOtherVolumes(const Bytes& bytes, const std::vector<AreaHeader>& areas) {
  std::vector<OtherVolume> found;
  for (uint64_t at = 0; at + 56 <= bytes.size(); at += 4096) {
    bool inArea = false;
    for (const AreaHeader& a : areas) inArea = inArea || (at >= a.offset && at < a.offset + a.size);
    if (inArea || ReadU32(bytes.data() + at + 40) != 0x4856465F) continue;
    const uint64_t length = ReadU64(bytes.data() + at + 32);
    const uint16_t header = ReadU16(bytes.data() + at + 48);
    if (header < 56 || length < header || length > bytes.size() - at) continue;
    OtherVolume v{at, length, {}};
    std::memcpy(&v.fileSystem, bytes.data() + at + 16, sizeof v.fileSystem);
    found.push_back(v);
    at += ((length + 4095) & ~uint64_t(4095)) - 4096;  // on behind the volume
  }
  return found;
}

int CmdFind(Ctx& c) {
  const std::string rom = c.args.positional[0];
  Bytes bytes;
  std::string reason;
  // A ROM is an image like any other: read under a shared lock.
  ImageFile file;
  if (!file.Open(rom, false, reason)) return c.HostFail(reason);
  if (int r = LockImage(c, file, false)) return r;
  if (!file.ReadAll(bytes, reason)) return c.Fail(EFI_NOT_FOUND, reason, kExitUsage);
  std::vector<AreaHeader> areas = FindStoreAreas(bytes);
  const std::vector<OvmfStore> ovmf = OvmfStoresOf(bytes);
  // The firmware volumes that are neither store areas nor OVMF's stores, which have lines of their own.
  std::vector<OtherVolume> others = FindOtherVolumes(bytes, areas);
  std::erase_if(others, [&](const OtherVolume& v) {
    return std::any_of(ovmf.begin(), ovmf.end(), [&](const OvmfStore& o) { return o.volumeOffset == v.offset; });
  });
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("file", rom).Field("fileSize", uint64_t(bytes.size())).Key("areas").BeginArray();
    for (const AreaHeader& a : areas)
      j.BeginObject().Field("offset", a.offset).Field("size", a.size).Field("state", AreaStateName(a.state))
          .Field("storedState", uint32_t(a.storedState)).Field("headerSize", a.StoreHeaderSize()).EndObject();
    j.EndArray();
    OvmfStoresJson(j, ovmf);
    j.Key("otherVolumes").BeginArray();
    for (const OtherVolume& v : others)
      j.BeginObject().Field("offset", v.offset).Field("size", v.size).Field("fileSystem", GuidText(v.fileSystem)).EndObject();
    j.EndArray().EndObject();
    c.out() << j.str();
  } else {
    for (const AreaHeader& a : areas)
      c.out() << "store area at " << Hex(a.offset, 8) << ", " << Hex(a.size) << " bytes, state " << AreaStateName(a.state)
              << ", header " << a.StoreHeaderSize() << " bytes\n";
    c.out() << OvmfStoresText(ovmf);
    for (const OtherVolume& v : others)
      c.out() << "firmware volume at " << Hex(v.offset, 8) << ", " << Hex(v.size) << " bytes, file system "
              << GuidText(v.fileSystem) << ": not a store of this format\n";
    if (areas.empty() && ovmf.empty()) c.out() << rom << ": no store area\n";
  }
  if (areas.empty() && !ovmf.empty()) return kExitOk;
  if (areas.empty()) return c.Fail(EFI_NOT_FOUND, rom + " holds no firmware volume with the raw store file " + GuidText(kNvramFileGuid), kExitUsage);
  return kExitOk;
}

}  // namespace smmvar
