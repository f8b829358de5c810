/*
 * Sends a variable write to the driver and, when it is refused, turns the driver's status codes
 * into a reason a user can act on. SetVariableExplained empties the queue of codes, makes the
 * write and hands the first code that RefusalCheck knows to Explain. Without that emptying, a code
 * of the boot or of an earlier request could be taken for the cause. Explain gathers the facts for
 * its text from the write's own descriptor, from the record in the image or by asking the driver.
 * To name what the squeeze would drop, it repeats the write on a private copy of the image.
 */
#include "smmvar/commands/refusal.h"

#include <ctime>
#include <memory>
#include <set>

#include "host/crypto_service.h"
#include "secureboot/auth_write.h"
#include "secureboot/predicates.h"
#include "smmvar/base/bytes.h"
#include "smmvar/views/decode.h"
#include "smmvar/views/names.h"
#include "smmvar/views/secureboot.h"
#include "writer/record_writer.h"
#include "writer/status_codes.h"

namespace smmvar {

namespace {

// gmtime_r gives UTC whatever the host's time zone: 86400 becomes "1970-01-02 00:00:00 UTC".
std::string SecondsText(uint64_t seconds) {
  const std::time_t t = std::time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The timestamp of a time-based descriptor at the start of data.
std::string DescriptorTime(const Bytes& data) {
  if (data.size() < 16) return "(none)";
  char buf[40];
  // Prints the raw fields unchecked, so an invalid time shows as it was sent: the bytes E8 07 00
  // 0F at the start print as 2024-00-15.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u UTC", U16(data.data()), data[2], data[3], data[4], data[5],
                data[6]);
  return buf;
}

// The first field of a descriptor's EFI_TIME that is out of its range, with
// what it holds ("Month 0"); empty when every field is in range.
std::string BadTimeField(const Bytes& data) {
  if (data.size() < 16) return "(none)";
  struct Field {
    const char* name;
    uint32_t value, low, high;
  } fields[] = {
      {"Year", U16(data.data()), 1970, 0xFFFF}, {"Month", data[2], 1, 12},      {"Day", data[3], 1, 31},
      {"Hour", data[4], 0, 23},               {"Minute", data[5], 0, 59},     {"Second", data[6], 0, 60},
      {"Pad1", data[7], 0, 0},                {"Nanosecond", U32(data.data() + 8), 0, 0},
      {"TimeZone", U16(data.data() + 12), 0, 0}, {"Daylight", data[14], 0, 0}, {"Pad2", data[15], 0, 0},
  };
  // Stops at the first bad field in table order, so a time with both Month 0 and Day 0 gives only
  // "Month 0", the text Explain compares with.
  for (const Field& f : fields)
    if (f.value < f.low || f.value > f.high) return std::string(f.name) + " " + std::to_string(f.value);
  return {};
}

// The Stamp of the variable's record in the image: the timestamp of its last
// accepted time-based write, in seconds since 1970.
std::optional<uint64_t> StoredStamp(ImageSession& s, std::u16string_view name, const EFI_GUID& guid) {
  // Reads the stamp from the record in the image, not through the driver. No result means that the
  // store did not open or does not hold the variable, and Explain then writes "unknown".
  StoreSummary sum;
  uint64_t areaOffset;
  std::string reason;
  if (!OpenActiveStore(s.bytes, s.region, sum, areaOffset, reason)) return std::nullopt;
  for (const VariableView& v : sum.variables)
    if (v.name == name && SameGuid(v.guid, guid)) {
      AuthState state{};
      ReadRecordAuthInfo(sum.store.Begin + v.headOffset, &sum.store, &state);
      return state.Stamp;
    }
  return std::nullopt;
}

// Who signed the write, from its descriptor's SignedData.
std::string Signer(const Bytes& data) {
  if (data.size() < AUTH2_MIN_SIZE) return {};
  const uint32_t dwLength = U32(data.data() + AUTH2_DWLENGTH_OFFSET);
  // dwLength counts from the end of the 16-byte timestamp: in 2000 bytes of data it may reach
  // 1984. At the minimum there is no SignedData behind the header, and the empty result makes
  // Explain say that the write carries no signature.
  if (dwLength <= AUTH2_MIN_DWLENGTH || dwLength > data.size() - 16) return {};
  return host::SignerDescription(data.data() + AUTH2_CERT_DATA_OFFSET, dwLength - AUTH2_MIN_DWLENGTH);
}

// The subjects of the certificates of a key database, for the message.
std::string KeySubjects(ImageSession& s, const char16_t* name, const EFI_GUID& guid) {
  Bytes d;
  // Three answers stand in for a list of subjects: "none" when the variable cannot be read,
  // "unreadable" when its lists do not parse, and "no certificate" when they hold, for example,
  // only hashes.
  if (s.client->GetVariable(name, guid, nullptr, d) != EFI_SUCCESS) return "none";
  std::vector<SignatureEntry> entries;
  std::string reason, out;
  if (!ParseSignatureLists(d, entries, reason)) return "unreadable";
  for (const SignatureEntry& e : entries) {
    std::string subject;
    if (SameGuid(e.type, kCertX509Guid) && CertificateSubject(e.data, subject)) out += (out.empty() ? "" : ", ") + subject;
  }
  return out.empty() ? "no certificate" : out;
}

// The variables the driver's squeeze would drop to make room for the write:
// the same write on a private copy of the image, in memory, in the same phase,
// with the squeeze let through; what was listed before it and not after.
// False when the copy could not be booted or the write fails there as well.
bool SqueezeDrops(ImageSession& s, std::u16string_view name, const EFI_GUID& guid, uint32_t attributes,
                  const Bytes& data, std::vector<VariableName>& dropped) {
  dropped.clear();
  if (s.ctx == nullptr || s.ctx->env.host == nullptr) return false;
  // The copy is declared before the driver and the client, so it outlives both, and the trial
  // write does not touch s.bytes.
  Bytes copy(s.bytes.begin(), s.bytes.end());
  BootRequest request;
  request.flash = copy;
  request.region = s.region;
  request.storeFlags = STORE_FLAG_MEMORY_ONLY;
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason;
  std::unique_ptr<BootedDriver> driver = s.ctx->env.host->Boot(request, status, reason);
  if (!driver) return false;
  Client client(driver->Comm());
  // Brings the copy to the phase the command asked for, since the driver's answer can depend on
  // it; ready-to-lock comes before the end of boot services.
  if (s.ctx->args.Has("--locked") && EFI_ERROR(client.ReadyToLock())) return false;
  if (s.ctx->args.Has("--runtime") && EFI_ERROR(client.ExitBootServices())) return false;
  std::vector<VariableName> before, after;
  // The || chain fixes the order: list, write, list again. A failed step ends it with dropped
  // still empty.
  if (EFI_ERROR(client.ListVariables(before)) || EFI_ERROR(client.SetVariable(name, guid, attributes, data)) ||
      EFI_ERROR(client.ListVariables(after)))
    return false;
  // Only variables listed before the write are looked at, so the one just written is not counted
  // when it is new.
  std::set<VariableKey> kept;
  for (const VariableName& v : after) kept.insert(KeyOf(v.name, v.guid));
  for (const VariableName& v : before)
    if (!kept.count(KeyOf(v.name, v.guid))) dropped.push_back(v);
  return true;
}

}  // namespace

// An empty result means that the code is no refusal known here, and the callers test for that.
// STATUS_SQUEEZE_DROPPED comes with the refusal type but has no case, so it is not taken for a
// failed check.
std::string RefusalCheck(const BootedDriver::StatusCode& code) {
  if (code.type != STATUS_REFUSAL_TYPE) return {};
  switch (code.value) {
    case STATUS_REFUSED_ATTRIBUTES:
    case STATUS_REFUSED_NAME_ATTRIBUTES: return "attributes";
    case STATUS_REFUSED_STORED_ATTRIBUTES: return "stored-attributes";
    case STATUS_REFUSED_SIGNER: return "signer";
    case STATUS_REFUSED_TIMESTAMP: return "timestamp";
    case STATUS_REFUSED_TIME_FIELDS: return "timestamp-fields";
    case STATUS_REFUSED_DEFAULTS_APPEND: return "defaults-append";
    case STATUS_REFUSED_LOCK_LIST: return "lock-list";
    case STATUS_REFUSED_MOR_LOCK: return "mor-lock";
    case STATUS_REFUSED_READ_ONLY: return "read-only";
    case STATUS_REFUSED_SQUEEZE: return "squeeze";
  }
  return {};
}

std::string FirstRefusalCheck(const std::vector<BootedDriver::StatusCode>& codes) {
  for (const BootedDriver::StatusCode& c : codes)
    if (std::string check = RefusalCheck(c); !check.empty()) return check;
  return {};
}

// PK and KEK both answer to PK, and the image databases and OS recovery variables to KEK or PK.
// Any other variable is described by the key that signed it first.
std::string RequiredSigners(ImageSession& s, std::u16string_view name, const EFI_GUID& guid) {
  const std::u16string n(name);
  switch (ClassifyAuthVariable(n.c_str(), &guid)) {
    case CLASS_PK:
    case CLASS_KEK:
      return "the platform key (PK: " + KeySubjects(s, u"PK", kGlobalVariableGuid) + ")";
    case CLASS_IMAGE_DB:
    case CLASS_OS_RECOVERY:
      return "a key of KEK or PK (KEK: " + KeySubjects(s, u"KEK", kGlobalVariableGuid) +
             "; PK: " + KeySubjects(s, u"PK", kGlobalVariableGuid) + ")";
    default:
      return "the key that signed " + ShownName(name) + " first";
  }
}

namespace {

// Fills text for the user and, where a check has values worth passing on, details as pairs of name
// and value; the other checks leave details empty.
Refusal Explain(uint32_t check, ImageSession& s, std::u16string_view name, const EFI_GUID& guid, uint32_t attrs,
                const Bytes& data) {
  Refusal r;
  r.check = RefusalCheck({STATUS_REFUSAL_TYPE, check});
  const std::string shown = ShownName(name);
  switch (check) {
    case STATUS_REFUSED_NAME_ATTRIBUTES: {
      std::string wanted;
      for (uint32_t a : StandardAttributes(name, guid)) wanted += (wanted.empty() ? "" : " or ") + AttributesText(a);
      // No attributes for this name means that the standard does not define it under this GUID,
      // which is a different mistake from wrong attributes and gets its own text.
      if (wanted.empty()) {
        r.text = GuidDisplay(guid) + " holds only the variables the UEFI standard defines, and " + shown +
                 " is none of them: a vendor's variable needs its vendor's GUID";
        break;
      }
      // The append bit says how to write and is no attribute of a stored variable, so it is masked
      // out: 0x67 is shown as 0x27.
      r.text = shown + " is a variable of the UEFI standard and takes " + wanted + ", not " +
               AttributesText(attrs & ~EFI_VARIABLE_APPEND_WRITE);
      r.details = {{"required", wanted}};
      break;
    }
    case STATUS_REFUSED_ATTRIBUTES: {
      std::string rule;
      // The first rule that fits is the one named: 0x84 has RT without BS too, but is reported for
      // its bit 0x80. The last text covers what the tests before it do not explain.
      if (attrs & ~0x7Fu) rule = "bits beyond AP are not attributes";
      else if ((attrs & EFI_VARIABLE_RUNTIME_ACCESS) && !(attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS)) rule = "RT needs BS";
      else if (attrs & EFI_VARIABLE_HARDWARE_ERROR_RECORD) rule = "HR is for the HwErrRec#### records under hwerr only";
      else rule = "after ExitBootServices only non-volatile variables with runtime access are written";
      r.text = "no variable takes " + AttributesText(attrs) + " now: " + rule;
      break;
    }
    case STATUS_REFUSED_STORED_ATTRIBUTES: {
      uint32_t stored = 0;
      Bytes old;
      // Asks the driver for the stored attributes. If it does not return the variable, the text
      // stays general and details stays empty.
      const bool found = s.client->GetVariable(name, guid, &stored, old) == EFI_SUCCESS;
      r.text = found ? "the stored variable has " + AttributesText(stored) + " and a write must keep them (delete it first to change them)"
                     : "a write must keep the stored variable's attributes (delete it first to change them)";
      if (found) r.details = {{"storedAttributes", AttributesText(stored)}};
      break;
    }
    case STATUS_REFUSED_SIGNER: {
      const std::string keys = RequiredSigners(s, name, guid);
      const std::string signer = Signer(data);
      r.text = signer.empty() ? "the write carries no signature, and it must be signed by " + keys
                              : "signed by " + signer + ", which is not " + keys;
      r.details = {{"signer", signer}};
      break;
    }
    case STATUS_REFUSED_TIMESTAMP: {
      std::optional<uint64_t> stored = StoredStamp(s, name, guid);
      const std::string storedText = stored ? SecondsText(*stored) : "unknown";
      r.text = "its timestamp " + DescriptorTime(data) + " is not later than the stored one, " + storedText +
               " (a replayed or older write)";
      r.details = {{"timestamp", DescriptorTime(data)}, {"storedTimestamp", storedText}};
      break;
    }
    case STATUS_REFUSED_TIME_FIELDS: {
      const std::string field = BadTimeField(data);
      r.text = "its timestamp " + DescriptorTime(data) + " is no valid time" + (field.empty() ? "" : ": it has " + field);
      // sbvarsign fills the month from gmtime() counted from 0.
      if (field == "Month 0")
        r.text += ", as sbvarsign writes in January; sign it with sign-efi-sig-list, or with a timestamp given";
      r.details = {{"timestamp", DescriptorTime(data)}, {"field", field}};
      break;
    }
    case STATUS_REFUSED_DEFAULTS_APPEND:
      r.text = shown + " holds a defaults store, which is written whole and never appended to";
      break;
    case STATUS_REFUSED_LOCK_LIST:
      r.text = shown + " is on the variable lock list: after ready-to-lock only SMM code writes it";
      break;
    case STATUS_REFUSED_MOR_LOCK:
      r.text = "the memory-overwrite-request lock holds: the MOR variables change only with the lock's key, until the next boot";
      break;
    case STATUS_REFUSED_READ_ONLY:
      r.text = shown + " is made by the firmware once per boot and read-only after that";
      break;
    case STATUS_REFUSED_SQUEEZE: {
      std::vector<VariableName> dropped;
      // Names are given only when the trial write on the copy worked and something was gone after
      // it; otherwise the text is general and there is no wouldDrop.
      if (!SqueezeDrops(s, name, guid, attrs, data, dropped) || dropped.empty()) {
        r.text = "the store is full, and only the squeeze, which drops variables, would make room (the tool lets "
                 "it do that only with --allow-squeeze)";
        break;
      }
      std::string list, all;
      // The text names at most 8 variables while details has them all: 11 dropped ones give 8
      // names and " and 3 more".
      constexpr size_t kShown = 8;
      for (size_t i = 0; i < dropped.size(); ++i) {
        const std::string one = Describe(dropped[i].name, dropped[i].guid);
        all += (i ? ", " : "") + one;
        if (i < kShown) list += (i ? ", " : "") + one;
      }
      if (dropped.size() > kShown) list += " and " + std::to_string(dropped.size() - kShown) + " more";
      r.text = "the store is full: the write fits only if the squeeze drops " + std::to_string(dropped.size()) +
               " other variable" + (dropped.size() == 1 ? "" : "s") + " (" + list +
               "), which the tool lets it do only with --allow-squeeze";
      r.details = {{"wouldDrop", all}};
      break;
    }
  }
  return r;
}

}  // namespace

// s needs a booted driver and client. why is emptied first and filled only for a refusal that
// RefusalCheck knows, so after an error it may still be empty, and the status is then all there is
// to show.
EFI_STATUS SetVariableExplained(ImageSession& s, std::u16string_view name, const EFI_GUID& guid, uint32_t attributes,
                                const Bytes& data, Refusal& why) {
  why = {};
  (void)s.driver->TakeStatusCodes();  // those of the boot and of earlier requests
  const EFI_STATUS status = s.client->SetVariable(name, guid, attributes, data);
  if (!EFI_ERROR(status)) {
    // With --allow-squeeze the driver may have dropped variables for it: one report each.
    size_t dropped = 0;
    for (const BootedDriver::StatusCode& code : s.driver->TakeStatusCodes())
      dropped += code.type == STATUS_REFUSAL_TYPE && code.value == STATUS_SQUEEZE_DROPPED;
    if (dropped != 0 && s.ctx != nullptr)
      s.ctx->Warn("the store was full: the squeeze dropped " + std::to_string(dropped) + " other variable" +
                  (dropped == 1 ? "" : "s") + " to make room for " + Describe(name, guid));
    return status;
  }
  // The first refusal reported is the check that ended the request.
  for (const BootedDriver::StatusCode& code : s.driver->TakeStatusCodes())
    if (!RefusalCheck(code).empty()) {
      why = Explain(code.value, s, name, guid, attributes, data);
      // Explain may send requests of its own, and only the first refusal counts, so the loop ends
      // here.
      break;
    }
  return status;
}

}  // namespace smmvar
