// Fuzz target: authenticated writes (EFI_VARIABLE_AUTHENTICATION_2 and its
// PKCS #7 SignedData) through the published SetVariable or the
// communication buffer, checked by the host's signature service on OpenSSL.
//
// Input: byte 0 selects the write, the rest is the variable's data (the
// descriptor, then the payload), copied to a heap block of exactly its size:
//   bits 0-2: the variable: "PK", "KEK", "db", "dbx", "FuzzAuth" (a time-based
//             vendor variable bound to its signer), "FuzzNew" (the same, not
//             yet written), "OsRecovery0001", "dbr";
//   0x08 EFI_VARIABLE_APPEND_WRITE; 0x10 setup mode (no key enrolled) instead
//   of user mode; 0x20 without EFI_VARIABLE_NON_VOLATILE; 0x40 through the
//   communication buffer; 0x80 after the end of boot services.
// The attributes are otherwise NV|BS|RT|TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
// as the signing tools sign them.
//
// One driver (the WritePath fixture, with the certificate pool and the real
// signature service) serves the run; it is put back before every input to one
// of two states: nothing enrolled, or PK, KEK, db and "FuzzAuth" enrolled from
// fuzz/auth/ (made with fuzz/make-auth-seeds.sh, like the seed corpus).
// Besides memory errors the target aborts when an input leaves SMM memory or a
// scratch buffer behind, when a refused write changed any variable, when an
// accepted write changed a variable other than its own (the Secure Boot mode
// variables aside), and when the variable does not then hold what the write
// stored: the payload; for an append the old value followed by the payload
// (key databases: less the entries they already held).
//   build-fuzz/fuzz/auth_write_fuzz -max_len=8192 fuzz/corpus/auth_write
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/comm_buffer.h"
#include "driver/startup.h"
#include "services/secure_boot_hooks.h"
#include "secureboot/predicates.h"
#include "services/set_variable.h"
#include "store/lookup.h"
#include "support/write_path.h"
#include "write_path_snapshot.h"

namespace {

constexpr EFI_GUID kVendor = {0xF0220001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr UINT32 kToolAttributes = 0x27;  // NV|BS|RT|TIME_BASED_AUTHENTICATED_WRITE_ACCESS

struct Target {
  const CHAR16* name;
  const EFI_GUID* guid;
  bool keyDatabase;  // an append merges away the entries it already holds
};
const Target kTargets[8] = {
    {u"PK", &EFI_GLOBAL_VARIABLE, true},
    {u"KEK", &EFI_GLOBAL_VARIABLE, true},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
    {u"FuzzAuth", &kVendor, false},
    {u"FuzzNew", &kVendor, false},
    {u"OsRecovery0001", &kVendor, false},
    {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
};

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "auth_write_fuzz: %s%s\n", what, detail.c_str());
  std::abort();
}

// Every variable as the stores hold it: (name, GUID bytes) -> attributes and value.
using Key = std::pair<std::u16string, std::string>;
struct Value {
  UINT32 attributes;
  Bytes data;
  bool operator==(const Value& o) const { return attributes == o.attributes && data == o.data; }
};
using Dump = std::map<Key, Value>;

Key KeyOf(const CHAR16* name, const EFI_GUID& guid) {
  return {std::u16string(reinterpret_cast<const char16_t*>(name)),
          std::string(reinterpret_cast<const char*>(&guid), sizeof guid)};
}

Dump DumpVariables(WritePath& w) {
  // Every variable, as before the end of boot services.
  const bool ended = w.d.BootServicesEnded;
  w.d.BootServicesEnded = false;
  Dump dump;
  std::vector<CHAR16> name(256, 0);
  EFI_GUID guid{};
  for (int n = 0; n < 256; ++n) {
    UINTN size = name.size() * sizeof(CHAR16);
    if (GetNextVariableName(w.d, &size, name.data(), &guid) != EFI_SUCCESS) break;
    Bytes value;
    UINT32 attributes = 0;
    if (w.Get(std::u16string(reinterpret_cast<const char16_t*>(name.data())), guid, &value, &attributes) !=
        EFI_SUCCESS)
      Broken("an enumerated variable does not read");
    dump[KeyOf(name.data(), guid)] = {attributes, value};
  }
  w.d.BootServicesEnded = ended;
  return dump;
}

// The variables the Secure Boot hooks keep in step with the keys.
bool IsModeVariable(const Key& k) {
  for (const char16_t* n : {u"SetupMode", u"DeploymentModeNv", u"VendorKeysNv", u"VendorKeys", u"SecureBoot"})
    if (k.first == n) return true;
  return false;
}

Bytes ReadAuthFile(const char* file) {
  std::ifstream in(std::string(SMMVAR_FUZZ_AUTH_DIR) + "/" + file, std::ios::binary);
  if (!in) Broken("cannot read fuzz/auth/", file);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Rig {
  WritePath w{Options()};
  WritePathSnapshot setup, user;
  Dump setupDump, userDump;

  static WritePathOptions Options() {
    WritePathOptions o;
    o.NvSize = 0x8000;
    o.VolatileSize = 0x2000;
    return o;
  }

  Rig() {
    InitSecureBoot(w.d);
    setup.Take(w);
    setupDump = DumpVariables(w);
    const struct {
      const char* file;
      const CHAR16* name;
      const EFI_GUID* guid;
    } kEnroll[] = {{"enroll-PK.auth", u"PK", &EFI_GLOBAL_VARIABLE},
                   {"enroll-KEK.auth", u"KEK", &EFI_GLOBAL_VARIABLE},
                   {"enroll-db.auth", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                   {"enroll-vendor.auth", u"FuzzAuth", &kVendor}};
    for (const auto& e : kEnroll) {
      Bytes auth = ReadAuthFile(e.file);
      if (SetVariable(w.d, e.name, e.guid, kToolAttributes, auth.size(), auth.data()) != EFI_SUCCESS)
        Broken("cannot enroll ", e.file);
    }
    if (!PkEnrolled(w.d)) Broken("PK is not enrolled");
    user.Take(w);
    userDump = DumpVariables(w);
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

// COMM_SET_VARIABLE in a buffer of exactly the request's size; the status it answers.
EFI_STATUS SetThroughBuffer(WritePath& w, const Target& t, UINT32 attributes, const uint8_t* data, size_t size) {
  const size_t nameSize = 2 * (std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(t.name)) + 1);
  const size_t total = sizeof(CommVariableHeader) + nameSize + size;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[total]);
  CommVariableHeader h{};
  h.Command = COMM_SET_VARIABLE;
  h.Guid = *t.guid;
  h.Attributes = attributes;
  h.NameSize = nameSize;
  h.DataSize = size;
  std::memcpy(buffer.get(), &h, sizeof h);
  std::memcpy(buffer.get() + sizeof h, t.name, nameSize);
  if (size != 0) std::memcpy(buffer.get() + sizeof h + nameSize, data, size);
  UINTN bufferSize = total;
  if (w.fw.RaiseSmi(DRIVER_GUID, buffer.get(), &bufferSize) != EFI_SUCCESS) Broken("the handler answered an error");
  UINT64 status;
  std::memcpy(&status, buffer.get(), sizeof status);
  return status;
}

std::string Describe(const Key& k) {
  std::string s;
  for (char16_t c : k.first) s += c < 0x80 ? char(c) : '?';
  return " \"" + s + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize < 1) return 0;
  Rig& rig = TheRig();
  WritePath& w = rig.w;
  const uint8_t selector = input[0];
  const bool setupMode = (selector & 0x10) != 0;
  (setupMode ? rig.setup : rig.user).Restore(w);
  const Dump& before = setupMode ? rig.setupDump : rig.userDump;
  if (selector & 0x80) w.d.BootServicesEnded = true;

  const Target& t = kTargets[selector & 7];
  const bool append = (selector & 0x08) != 0;
  UINT32 attributes = kToolAttributes | (append ? EFI_VARIABLE_APPEND_WRITE : 0);
  if (selector & 0x20) attributes &= ~UINT32(EFI_VARIABLE_NON_VOLATILE);
  const size_t size = inputSize - 1;
  std::unique_ptr<uint8_t[]> data(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(data.get(), input + 1, size);

  auto memory = w.fw.Snapshot();
  const EFI_STATUS status = (selector & 0x40) ? SetThroughBuffer(w, t, attributes, data.get(), size)
                                              : SetVariable(w.d, t.name, t.guid, attributes, size, data.get());
  if (w.d.Writer.ScratchInUse != 0) Broken("a scratch buffer left in use");
  std::string leaks = w.fw.LeakReport(memory);
  if (!leaks.empty()) Broken("SMM memory left allocated or misused: ", leaks);

  const Dump after = DumpVariables(w);
  const Key target = KeyOf(t.name, *t.guid);
  if (EFI_ERROR(status)) {
    if (after != before) Broken("a refused write changed the stores; status ", std::to_string(status));
    return 0;
  }
  for (const auto& [k, v] : after)
    if (k != target && !IsModeVariable(k) && (before.count(k) == 0 || !(before.at(k) == v)))
      Broken("an accepted write changed another variable:", Describe(k));
  for (const auto& [k, v] : before)
    if (k != target && !IsModeVariable(k) && after.count(k) == 0)
      Broken("an accepted write deleted another variable:", Describe(k));

  // What the write stored: the payload behind the descriptor.
  if (size < 20) Broken("an accepted write without a whole descriptor");
  uint32_t dwLength;
  std::memcpy(&dwLength, data.get() + 16, 4);
  const Bytes payload(data.get() + 16 + dwLength, data.get() + size);
  const auto was = before.find(target);
  const auto now = after.find(target);
  const UINT32 stored = attributes & ~UINT32(EFI_VARIABLE_APPEND_WRITE);
  if (!append) {
    if (payload.empty() ? now != after.end() : (now == after.end() || !(now->second == Value{stored, payload})))
      Broken("the variable does not hold the payload written:", Describe(target));
  } else if (was == before.end()) {
    if (!payload.empty() && (now == after.end() || now->second.data != payload))
      Broken("a new variable appended to does not hold the payload:", Describe(target));
  } else {
    const Bytes& old = was->second.data;
    Bytes joined = old;
    joined.insert(joined.end(), payload.begin(), payload.end());
    if (now == after.end() || now->second.data.size() < old.size() ||
        std::memcmp(now->second.data.data(), old.data(), old.size()) != 0 ||
        (t.keyDatabase ? now->second.data.size() > joined.size() : now->second.data != joined))
      Broken("an append does not keep the old value followed by the new data:", Describe(target));
  }
  if (PkEnrolled(w.d) != (after.count(KeyOf(u"PK", EFI_GLOBAL_VARIABLE)) != 0))
    Broken("PK enrolled and PK stored disagree");
  return 0;
}
