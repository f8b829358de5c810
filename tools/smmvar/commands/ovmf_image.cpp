// OVMF variable stores met by the commands (ovmf_image.h).
#include "smmvar/commands/ovmf_image.h"

#include <algorithm>

#include "smmvar/image/image_file.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/views/secureboot.h"

namespace smmvar {

// Compares the whole command text, so "boot list" matches and another boot subcommand does not.
// mount and run are absent because OpenOvmfImage admits them by their ImageUse.
bool ReadsOvmfStores(const std::string& command) {
  static const char* const kReaders[] = {"list", "get", "export", "secureboot status", "boot list", "diff", "complete"};
  return std::any_of(std::begin(kReaders), std::end(kReaders), [&](const char* n) { return command == n; });
}

namespace {

constexpr EFI_GUID kCertDbGuid = {0xD9BEE56E, 0x75DC, 0x49D9, {0xB4, 0xD7, 0xB5, 0x34, 0x21, 0x0F, 0x63, 0x7A}};
constexpr EFI_GUID kOvmfVendorKeysNvGuid = {0x9073E4E0, 0x60EC, 0x4B6E, {0x99, 0x03, 0x4C, 0x22, 0x3C, 0x26, 0x0F, 0x3C}};

}  // namespace

// Name and GUID must both match: a variable of the same name under another GUID is copied like the
// rest.
bool IsOvmfServiceVariable(const BuildVariable& v) {
  return (v.name == u"certdb" && SameGuid(v.guid, kCertDbGuid)) ||
         (v.name == u"VendorKeysNv" && SameGuid(v.guid, kOvmfVendorKeysNvGuid)) ||
         (v.name == u"SecureBootEnable" && SameGuid(v.guid, kSecureBootEnableGuid));
}

std::string OvmfServiceNote(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string list;
  // The names a, b, c come out as "a, b and c".
  for (size_t i = 0; i < names.size(); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return list + " (the state of OVMF's own variable service, which smmvar's driver keeps its own way) left out";
}

// left is appended to, not cleared. The ordering comes last, over the full list with the
// descriptors already in place.
std::vector<BuildVariable> OvmfRestoreVariables(const OvmfStore& store, std::vector<std::string>& left) {
  std::vector<BuildVariable> out;
  for (const OvmfVariable& v : store.variables) {
    if (IsOvmfServiceVariable(v.var)) {
      left.push_back(Ucs2ToUtf8(v.var.name));
      continue;
    }
    out.push_back(v.var);
    // The stored data has no descriptor, but a time-based authenticated write must begin with one.
    // It carries the variable's own timestamp, so the copy keeps that time.
    if (v.var.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
      Bytes d = UnsignedAuthDescriptor(v.timeStamp);
      d.insert(d.end(), v.var.data.begin(), v.var.data.end());
      out.back().data = std::move(d);
    }
  }
  OrderForRestore(out);
  return out;
}

// Reads the first store found and ignores further ones. reason can be filled on success too: it
// then holds the note on a store read only in part, so a caller should look at it either way.
bool ReadOvmfFile(const std::string& path, OvmfStore& out, std::string& reason) {
  Bytes bytes;
  if (!ReadFile(path, bytes, reason)) return false;
  const std::vector<uint64_t> at = FindOvmfStores(bytes);
  if (at.empty()) {
    reason = path + " holds no OVMF variable store (a firmware volume with a variable store header)";
    return false;
  }
  std::string partial;
  out = *ReadOvmfStore(bytes, at.front(), partial);
  reason = partial.empty() ? "" : path + ": " + partial;
  return true;
}

int OpenOvmfImage(Ctx& c, ImageSession& s, ImageUse use, const OvmfStore& store) {
  const std::string what = s.path + " is an " + store.FormatName() + ", not a store of smmvar's format";
  // mount --read-only and run --read-only serve the same memory-only view.
  const bool reads = (use == ImageUse::Read && ReadsOvmfStores(c.command)) ||
                     (use == ImageUse::ReadHolding && (c.command == "mount" || c.command == "run"));
  // Both refusals exit with kExitUsage, but the status differs: write-protected for a command that
  // writes, unsupported for one that does not serve this format.
  if (!reads) {
    const bool writes = use == ImageUse::Write;
    return c.Fail(writes ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED,
                  what + ": " + (writes ? "smmvar does not write this format; nothing was changed"
                                        : "'" + c.command + "' works on stores of smmvar's format only") +
                      " (list, get, export, secureboot status, boot list, diff, and mount and run with --read-only read it; "
                      "'smmvar -i NEW.img import " +
                      s.path + "' copies its variables into a store of smmvar's)",
                  kExitUsage);
  }
  // A store large enough for every variable twice over, in whole flash blocks.
  uint64_t bytes = 0;
  for (const OvmfVariable& v : store.variables) bytes += 64 + 2 * (v.var.name.size() + 1) + v.var.data.size() + 40;
  // Twice the estimate, rounded up to 0x1000 and held between 0x40000 and 0x1000000: 0x30001 bytes
  // double to 0x60002 and give 0x61000, while a small store gets 0x40000. A variable the driver
  // refuses for lack of room under the upper limit is named in the warnings below.
  const uint64_t areaSize = std::min<uint64_t>(std::max<uint64_t>(0x40000, (2 * bytes + 0xFFF) & ~uint64_t(0xFFF)), 0x1000000);
  // The copy is built in a session of its own, so s keeps its bytes and region when the boot
  // fails.
  ImageSession view;
  view.path = s.path;
  view.bytes = FormatArea(areaSize, AREA_IN_USE);
  view.region = {0, std::nullopt, areaSize, true};
  if (int r = BootDriver(c, view, 0)) return r;
  std::vector<std::string> left;
  // Each variable goes through the driver as a normal write. A refusal costs only that variable:
  // it is warned about and the loop goes on.
  for (const BuildVariable& v : OvmfRestoreVariables(store, left)) {
    Refusal why;
    EFI_STATUS st = SetVariableExplained(view, v.name, v.guid, v.attributes, RestoreData(v), why);
    if (EFI_ERROR(st))
      c.Warn(s.path + ": " + Describe(v.name, v.guid) + " is left out: the driver refused it (" + StatusName(st) +
             Because(why) + ")");
  }
  if (!left.empty()) c.Note(s.path + ": " + OvmfServiceNote(left));
  // The client talks through the driver and the driver works on view.bytes, so they end in that
  // order before the bytes move to s.
  view.client.reset();
  view.driver.reset();
  s.bytes = std::move(view.bytes);
  s.region = view.region;
  return kExitOk;
}

std::vector<OvmfStore> OvmfStoresOf(ByteSpan file) {
  std::vector<OvmfStore> out;
  std::string reason;
  // reason is dropped here: a store read only in part is listed with what was read.
  for (uint64_t at : FindOvmfStores(file)) out.push_back(*ReadOvmfStore(file, at, reason));
  return out;
}

std::string OvmfStoresText(const std::vector<OvmfStore>& stores) {
  std::string out;
  for (const OvmfStore& s : stores)
    out += s.FormatName() + " at " + Hex(s.volumeOffset, 8) + ": firmware volume of " + Hex(s.volumeLength) +
           " bytes, variable store of " + Hex(s.storeSize) + " bytes at " + Hex(s.storeOffset, 8) + ", " +
           std::to_string(s.variables.size()) + " variable(s), " + Hex(s.usedBytes) + " bytes used (" +
           std::to_string(s.deleted) + " deleted record(s)); smmvar reads it, does not write it\n";
  return out;
}

// The caller must have a JSON object open. The array is written even when there are no stores.
void OvmfStoresJson(JsonWriter& j, const std::vector<OvmfStore>& stores) {
  j.Key("ovmfStores").BeginArray();
  for (const OvmfStore& s : stores)
    j.BeginObject().Field("offset", s.volumeOffset).Field("size", s.volumeLength).Field("format", s.FormatName())
        .Field("storeOffset", s.storeOffset).Field("storeSize", uint64_t(s.storeSize))
        .Field("variables", uint64_t(s.variables.size())).Field("usedBytes", s.usedBytes)
        .Field("deletedRecords", uint64_t(s.deleted)).EndObject();
  j.EndArray();
}

}  // namespace smmvar
