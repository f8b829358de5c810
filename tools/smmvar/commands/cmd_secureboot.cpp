// secureboot status / enroll: the Secure Boot mode variables and the key
// databases PK, KEK, db and dbx.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "smmvar/views/decode.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/views/secureboot.h"
#include "smmvar/commands/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

// ---- certificates and descriptors ---------------------------------------------------------

std::string Sha256Hex(const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexString(md, len);
}

bool CertificateSubject(const Bytes& der, std::string& subject) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  if (!x) return false;
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x.get()), buf, sizeof buf);
  subject = buf;
  return true;
}

bool CertificateDer(const Bytes& file, Bytes& der) {
  const unsigned char* p = file.data();
  if (X509* x = d2i_X509(nullptr, &p, long(file.size()))) {
    X509_free(x);
    der = file;
    return true;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(file.data(), int(file.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) return false;
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return false;
  der.resize(size_t(n));
  unsigned char* out = der.data();
  i2d_X509(x.get(), &out);
  return true;
}

bool LooksLikeAuthFile(const Bytes& f) {
  // EFI_TIME (16 bytes), then WIN_CERTIFICATE_UEFI_GUID: dwLength, wRevision,
  // wCertificateType 0x0EF1, CertType EFI_CERT_TYPE_PKCS7_GUID.
  if (f.size() < 40) return false;
  uint32_t len = uint32_t(f[16]) | uint32_t(f[17]) << 8 | uint32_t(f[18]) << 16 | uint32_t(f[19]) << 24;
  uint16_t type = uint16_t(f[22] | f[23] << 8);
  return type == 0x0EF1 && len >= 24 && len <= f.size() - 16 && std::memcmp(f.data() + 24, &kCertPkcs7Guid, 16) == 0;
}

Bytes UnsignedAuthDescriptor(const EFI_TIME& t) {
  Bytes d(16 + 24, 0);
  std::memcpy(d.data(), &t, sizeof t);
  uint32_t len = 24;  // the certificate header alone: no SignedData
  std::memcpy(d.data() + 16, &len, 4);
  d[20] = 0x00, d[21] = 0x02;  // wRevision 0x0200
  d[22] = 0xF1, d[23] = 0x0E;  // WIN_CERT_TYPE_EFI_GUID
  std::memcpy(d.data() + 24, &kCertPkcs7Guid, 16);
  return d;
}

EFI_TIME NowAsEfiTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  EFI_TIME t{};
  t.Year = uint16_t(tm.tm_year + 1900);
  t.Month = uint8_t(tm.tm_mon + 1);
  t.Day = uint8_t(tm.tm_mday);
  t.Hour = uint8_t(tm.tm_hour);
  t.Minute = uint8_t(tm.tm_min);
  t.Second = uint8_t(tm.tm_sec);
  return t;
}

// ---- status ----------------------------------------------------------------------------------

int CmdSecureBootStatus(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  struct Flag {
    const char* key;
    const char16_t* name;
    EFI_GUID guid;
    std::optional<uint8_t> value;
  } flags[] = {
      {"setupMode", u"SetupMode", kGlobalVariableGuid, {}},
      {"secureBoot", u"SecureBoot", kGlobalVariableGuid, {}},
      {"deploymentModeNv", u"DeploymentModeNv", kDeploymentModeGuid, {}},
      {"vendorKeys", u"VendorKeys", kGlobalVariableGuid, {}},
      {"auditMode", u"AuditMode", kGlobalVariableGuid, {}},
      {"deployedMode", u"DeployedMode", kGlobalVariableGuid, {}},
  };
  for (Flag& f : flags) {
    Bytes d;
    EFI_STATUS st = s.client->GetVariable(f.name, f.guid, nullptr, d);
    if (st == EFI_NOT_FOUND) continue;
    if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(f.name));
    if (d.size() == 1) f.value = d[0];
  }
  struct Db {
    const char* key;
    const char16_t* name;
    EFI_GUID guid;
    bool present = false;
    std::vector<SignatureEntry> entries;
    std::string error;
  } dbs[] = {{"PK", u"PK", kGlobalVariableGuid},
             {"KEK", u"KEK", kGlobalVariableGuid},
             {"db", u"db", kImageSecurityDatabaseGuid},
             {"dbx", u"dbx", kImageSecurityDatabaseGuid}};
  for (Db& db : dbs) {
    Bytes d;
    EFI_STATUS st = s.client->GetVariable(db.name, db.guid, nullptr, d);
    if (st == EFI_NOT_FOUND) continue;
    if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(db.name));
    db.present = true;
    if (!ParseSignatureLists(d, db.entries, db.error)) db.entries.clear();
  }
  auto entryInfo = [](const SignatureEntry& e, std::string& subject, std::string& sha) {
    subject.clear();
    if (SameGuid(e.type, kCertX509Guid)) {
      if (!CertificateSubject(e.data, subject)) subject = "(not a parsable certificate)";
      sha = Sha256Hex(e.data);
    } else if (SameGuid(e.type, kCertSha256Guid)) {
      sha = HexString(e.data);  // the entry is itself a SHA-256 digest
    } else {
      sha = Sha256Hex(e.data);
    }
  };
  if (c.json) {
    JsonWriter j;
    j.BeginObject();
    for (const Flag& f : flags) {
      if (f.value) j.Field(f.key, uint32_t(*f.value));
      else j.Key(f.key).Null();
    }
    j.Key("databases").BeginArray();
    for (const Db& db : dbs) {
      j.BeginObject().Field("name", db.key).Field("present", db.present);
      if (!db.error.empty()) j.Field("error", db.error);
      j.Key("entries").BeginArray();
      for (const SignatureEntry& e : db.entries) {
        std::string subject, sha;
        entryInfo(e, subject, sha);
        j.BeginObject().Field("type", SignatureTypeName(e.type)).Field("owner", GuidText(e.owner));
        if (!subject.empty()) j.Field("subject", subject);
        j.Field("sha256", sha).EndObject();
      }
      j.EndArray().EndObject();
    }
    j.EndArray().EndObject();
    c.out() << j.str();
    return kExitOk;
  }
  for (const Flag& f : flags)
    c.out() << Ucs2ToUtf8(f.name) << ": " << (f.value ? std::to_string(*f.value) : "(absent)") << "\n";
  for (const Db& db : dbs) {
    c.out() << db.key << ": ";
    if (!db.present) {
      c.out() << "(absent)\n";
      continue;
    }
    if (!db.error.empty()) {
      c.out() << "(" << db.error << ")\n";
      continue;
    }
    c.out() << db.entries.size() << " entr" << (db.entries.size() == 1 ? "y" : "ies") << "\n";
    for (const SignatureEntry& e : db.entries) {
      std::string subject, sha;
      entryInfo(e, subject, sha);
      c.out() << "  " << SignatureTypeName(e.type) << "  owner " << GuidText(e.owner) << "\n";
      if (!subject.empty()) c.out() << "    subject " << subject << "\n";
      c.out() << "    sha256  " << sha << "\n";
    }
  }
  return kExitOk;
}

// ---- enroll ----------------------------------------------------------------------------------

int CmdSecureBootEnroll(Ctx& c) {
  struct Target {
    const char* option;
    const char16_t* name;
    EFI_GUID guid;
  } targets[] = {{"--pk", u"PK", kGlobalVariableGuid},
                 {"--kek", u"KEK", kGlobalVariableGuid},
                 {"--db", u"db", kImageSecurityDatabaseGuid},
                 {"--dbx", u"dbx", kImageSecurityDatabaseGuid}};
  const Target* t = nullptr;
  int given = 0;
  for (const Target& x : targets)
    if (c.args.Has(x.option)) t = &x, ++given;
  const int others = c.args.Has("--from") + c.args.Has("--db-hash") + c.args.Has("--dbx-hash");
  if (others) {
    if (others > 1 || given || !c.args.positional.empty())
      return c.Usage("--from, --db-hash and --dbx-hash go alone: without FILE and --pk, --kek, --db, --dbx");
    return c.args.Has("--from") ? EnrollFromStore(c) : EnrollImageHash(c, c.args.Has("--dbx-hash"));
  }
  if (given != 1 || c.args.positional.size() != 1)
    return c.Usage("give exactly one of --pk, --kek, --db, --dbx and FILE (or --from, --db-hash, --dbx-hash)");
  bool append = c.args.Has("--append");
  Bytes file;
  std::string reason;
  if (!ReadFile(c.args.positional[0], file, reason)) return c.HostFail(reason);
  EFI_GUID owner = kToolOwnerGuid;
  if (c.args.Has("--owner") && !ParseGuid(c.args.Get("--owner"), owner, reason)) return c.Usage("--owner: " + reason);
  Bytes data;
  std::vector<SignatureEntry> entries;
  Bytes der;
  if (LooksLikeAuthFile(file)) {
    data = file;  // signed elsewhere: sent as it is
  } else if (ParseSignatureLists(file, entries, reason) && !entries.empty()) {
    data = UnsignedAuthDescriptor(NowAsEfiTime());
    data.insert(data.end(), file.begin(), file.end());
  } else if (CertificateDer(file, der)) {
    data = UnsignedAuthDescriptor(NowAsEfiTime());
    Bytes esl = EncodeSignatureList(kCertX509Guid, owner, der);
    data.insert(data.end(), esl.begin(), esl.end());
  } else {
    return c.Fail(EFI_INVALID_PARAMETER, c.args.positional[0] + " is neither a signed .auth file, an EFI_SIGNATURE_LIST nor a certificate (PEM or DER)", kExitUsage);
  }
  uint32_t attrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if (append) attrs |= EFI_VARIABLE_APPEND_WRITE;
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  Refusal why;
  EFI_STATUS st = SetVariableExplained(s, t->name, t->guid, attrs, data, why);
  if (EFI_ERROR(st))
    return c.Refused(st, "enrolling " + Ucs2ToUtf8(t->name) + " from " + c.args.positional[0] + Because(why) +
                             (LooksLikeAuthFile(file) ? "" : " (unsigned writes are accepted in setup mode only)") +
                             (!LooksLikeAuthFile(file) && InUserMode(s) ? UserModeAdvice() : "") +
                             "; the image was not changed", &why);
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("enrolled", Ucs2ToUtf8(t->name)).Field("guid", GuidText(t->guid));
    j.Field("attributes", AttributesText(attrs)).Field("attributesValue", attrs).Field("size", uint64_t(data.size())).EndObject();
    c.out() << j.str();
  } else {
    c.out() << "enrolled " << Ucs2ToUtf8(t->name) << "\n";
  }
  return kExitOk;
}

}  // namespace smmvar
