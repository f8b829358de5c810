// boot list / order / next / delete: the boot manager's variables, as
// efibootmgr shows and changes them.
#include "smmvar/decode.h"
#include "smmvar/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

namespace {

// WriteBootVariable takes no other attributes, so a modified option is written back with these as
// well.
constexpr uint32_t kBootAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A 16-bit global variable (BootNext, BootCurrent); nullopt when absent.
int ReadU16Var(Ctx& c, ImageSession& s, const char16_t* name, std::optional<uint16_t>& out) {
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(name, kGlobalVariableGuid, nullptr, d);
  // Absence is no failure: out is left as it was, which is nullopt as long as the caller passes it
  // in empty.
  if (st == EFI_NOT_FOUND) return kExitOk;
  if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(name));
  // The value is little-endian: bytes 34 12 give 0x1234. A value of another length leaves out
  // untouched, and the caller sees it as absent.
  if (d.size() == 2) out = uint16_t(d[0] | d[1] << 8);
  return kExitOk;
}

int ReadBootOrder(Ctx& c, ImageSession& s, std::vector<uint16_t>& order, bool& present) {
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(u"BootOrder", kGlobalVariableGuid, nullptr, d);
  // Kept apart from an empty order so that boot list can print "(none)". When the variable is
  // absent, order is not touched, and callers pass it in empty.
  present = st != EFI_NOT_FOUND;
  if (!present) return kExitOk;
  if (EFI_ERROR(st)) return c.Refused(st, "GetVariable BootOrder");
  // The value is a packed row of 16-bit numbers, so an odd byte count cannot be split into
  // entries.
  if (!ParseU16List(d, order)) return c.Fail(EFI_VOLUME_CORRUPTED, "BootOrder has an odd size", kExitUsage);
  return kExitOk;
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
    j.Key("bootOrder").BeginArray();
    for (uint16_t n : order) j.String(hex4(n));
    j.EndArray().Key("options").BeginArray();
    for (const Opt& o : opts) {
      j.BeginObject().Field("number", hex4(o.number)).Field("name", Ucs2ToUtf8(BootVariableName(o.number)));
      if (!o.parsed) {
        j.Field("error", o.reason).EndObject();
        continue;
      }
      j.Field("attributes", o.option.attributes).Field("active", (o.option.attributes & LOAD_OPTION_ACTIVE) != 0);
      j.Field("description", Ucs2ToUtf8(o.option.description)).Field("path", DevicePathText(o.option.filePathList));
      j.Field("optionalData", HexString(o.option.optionalData)).EndObject();
    }
    j.EndArray().EndObject();
    c.out() << j.str();
    return kExitOk;
  }
  if (current) c.out() << "BootCurrent: " << hex4(*current) << "\n";
  if (next) c.out() << "BootNext: " << hex4(*next) << "\n";
  c.out() << "BootOrder: " << (hasOrder ? U16ListText(order) : "(none)") << "\n";
  for (const Opt& o : opts) {
    c.out() << Ucs2ToUtf8(BootVariableName(o.number));
    if (!o.parsed) {
      c.out() << "  (not a load option: " << o.reason << ")\n";
      continue;
    }
    c.out() << ((o.option.attributes & LOAD_OPTION_ACTIVE) ? "* " : "  ") << Ucs2ToUtf8(o.option.description) << "\t"
            << DevicePathText(o.option.filePathList);
    if (!o.option.optionalData.empty()) c.out() << "\t" << HexString(o.option.optionalData);
    c.out() << "\n";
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
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  for (uint16_t n : order) {
    Bytes d;
    EFI_STATUS st = s.client->GetVariable(BootVariableName(n), kGlobalVariableGuid, nullptr, d);
    if (st == EFI_NOT_FOUND) c.err() << "smmvar: warning: " << Ucs2ToUtf8(BootVariableName(n)) << " does not exist\n";
  }
  EFI_STATUS st = s.client->SetVariable(u"BootOrder", kGlobalVariableGuid, kBootAttrs, EncodeU16List(order));
  if (EFI_ERROR(st)) return c.Refused(st, "SetVariable BootOrder; the image was not changed");
  return kExitOk;
}

int CmdBootNext(Ctx& c) {
  uint16_t n;
  std::string reason;
  if (!ParseBootNumber(c.args.positional[0], n, reason)) return c.Usage(reason);
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(BootVariableName(n), kGlobalVariableGuid, nullptr, d);
  if (EFI_ERROR(st)) return c.Refused(st, Ucs2ToUtf8(BootVariableName(n)) + " does not exist");
  st = s.client->SetVariable(u"BootNext", kGlobalVariableGuid, kBootAttrs, EncodeU16List({n}));
  if (EFI_ERROR(st)) return c.Refused(st, "SetVariable BootNext; the image was not changed");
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
    st = s.client->SetVariable(u"BootOrder", kGlobalVariableGuid, kBootAttrs, EncodeU16List(order));
    if (EFI_ERROR(st))
      return c.Refused(st, Ucs2ToUtf8(BootVariableName(n)) + " is deleted, but rewriting BootOrder without " +
                               U16ListText({n}) + " was refused; BootOrder still lists it");
  }
  return kExitOk;
}

}  // namespace smmvar
