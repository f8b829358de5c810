// secureboot keygen / sign / delete-pk / mok, and enroll --from and the
// image hashes of enroll: a key set and its signed updates made, sent and
// read back with no tool but this one.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "smmvar/views/decode.h"
#include "smmvar/commands/keys.h"
#include "smmvar/commands/ovmf_image.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/views/secureboot.h"
#include "smmvar/views/shim_view.h"
#include "smmvar/commands/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

namespace {

constexpr uint32_t kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// --time T, else now.
int TimeArgument(Ctx& c, EFI_TIME& t) {
  if (!c.args.Has("--time")) {
    t = NowAsEfiTime();
    return kExitOk;
  }
  std::string reason;
  if (!ParseEfiTimeText(c.args.Get("--time"), t, reason)) return c.Usage("--time: " + reason);
  return kExitOk;
}

// The GUID of a key variable (PK, KEK: global; db, dbx, dbt, dbr: the image
// security database), else --guid, else a standard variable's.
int KeyVariableGuid(Ctx& c, const std::u16string& name, EFI_GUID& guid) {
  std::string reason;
  if (c.args.Has("--guid")) {
    if (!ParseGuid(c.args.Get("--guid"), guid, reason)) return c.Usage("--guid: " + reason);
    return kExitOk;
  }
  if (name == u"PK" || name == u"KEK") guid = kGlobalVariableGuid;
  else if (name == u"db" || name == u"dbx" || name == u"dbt" || name == u"dbr") guid = kImageSecurityDatabaseGuid;
  else return c.Usage(Ucs2ToUtf8(name) + " is no key database (PK, KEK, db, dbx, dbt, dbr): give its --guid");
  return kExitOk;
}

bool ReadSetupMode(ImageSession& s, uint8_t& mode) {
  Bytes d;
  if (EFI_ERROR(s.client->GetVariable(u"SetupMode", kGlobalVariableGuid, nullptr, d)) || d.size() != 1) return false;
  mode = d[0];
  return true;
}

Bytes ImageHashList(const Bytes& digest, const EFI_GUID& owner) { return EncodeSignatureList(kCertSha256Guid, owner, digest); }

int WriteNewFile(Ctx& c, const std::string& path, const Bytes& data) {
  bool existed = false;
  std::string reason;
  if (!PublishFile(path, data, false, existed, reason))
    return c.Fail(EFI_ACCESS_DENIED, existed ? path + " exists; nothing was written over it" : reason, kExitUsage);
  return kExitOk;
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

bool InUserMode(ImageSession& s) {
  uint8_t mode = 1;
  return ReadSetupMode(s, mode) && mode == 0;
}

std::string UserModeAdvice() {
  return "; the image is in user mode (a PK is enrolled): key writes must be signed ('smmvar secureboot sign VAR "
         "FILE --key K --cert C': PK and KEK by the PK, db and dbx by a KEK), or PK removed first ('smmvar "
         "secureboot delete-pk --auth noPK.auth'); a key set goes in as db, dbx, KEK, and PK last, since PK ends "
         "setup mode";
}

// ---- keygen ----------------------------------------------------------------------------------

int CmdSecureBootKeygen(Ctx& c) {
  const std::string dir = c.args.positional[0];
  if (!c.args.Has("--cn") || c.args.Get("--cn").empty()) return c.Usage("give --cn NAME: the certificates' common name");
  const std::string cn = c.args.Get("--cn");
  std::string reason;
  uint64_t days = 3650;
  if (c.args.Has("--days") && (!ParseSize(c.args.Get("--days"), days, reason) || days == 0 || days > 36500))
    return c.Usage("--days: a number of days from 1 to 36500");
  EFI_GUID owner{};
  if (c.args.Has("--owner")) {
    if (!ParseGuid(c.args.Get("--owner"), owner, reason)) return c.Usage("--owner: " + reason);
  } else {
    RAND_bytes(reinterpret_cast<unsigned char*>(&owner), sizeof owner);
    owner.Data3 = uint16_t((owner.Data3 & 0x0FFF) | 0x4000);  // a random (version 4) GUID
    owner.Data4[0] = uint8_t((owner.Data4[0] & 0x3F) | 0x80);
  }
  EFI_TIME t;
  if (int r = TimeArgument(c, t)) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return c.Fail(EFI_ACCESS_DENIED, dir + ": " + std::strerror(errno), kExitUsage);
  struct Key {
    const char* name;
    KeyPairFiles pair;
    Bytes esl;
  } keys[] = {{"PK", {}, {}}, {"KEK", {}, {}}, {"db", {}, {}}};
  for (Key& k : keys) {
    if (!MakeKeyPair(cn + " " + k.name, int(days), k.pair, reason)) return c.Fail(EFI_DEVICE_ERROR, reason, kExitUsage);
    k.esl = EncodeSignatureList(kCertX509Guid, owner, k.pair.certDer);
  }
  // The updates for a machine in user mode: each key signed by the one above it.
  struct Update {
    const char* file;
    const char16_t* var;
    EFI_GUID guid;
    const Key* payload;  // null: an empty update (PK removed)
    const Key* signer;
  } updates[] = {{"PK.auth", u"PK", kGlobalVariableGuid, &keys[0], &keys[0]},
                 {"KEK.auth", u"KEK", kGlobalVariableGuid, &keys[1], &keys[0]},
                 {"db.auth", u"db", kImageSecurityDatabaseGuid, &keys[2], &keys[1]},
                 {"noPK.auth", u"PK", kGlobalVariableGuid, nullptr, &keys[0]}};
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Key& k : keys) {
    const std::string stem = dir + "/" + k.name;
    files.push_back({stem + ".key", AsBytes(k.pair.keyPem)});
    files.push_back({stem + ".crt", AsBytes(k.pair.certPem)});
    files.push_back({stem + ".cer", k.pair.certDer});
    files.push_back({stem + ".esl", k.esl});
  }
  for (const Update& u : updates) {
    Bytes auth;
    if (!SignVariableUpdate(u.var, u.guid, kKeyAttributes, t, u.payload ? u.payload->esl : Bytes{}, AsBytes(u.signer->pair.keyPem),
                            u.signer->pair.certDer, auth, reason))
      return c.Fail(EFI_DEVICE_ERROR, reason, kExitUsage);
    files.push_back({dir + "/" + u.file, auth});
  }
  files.push_back({dir + "/GUID.txt", AsBytes(GuidTextLower(owner) + "\n")});
  for (const auto& [path, data] : files)
    if (::access(path.c_str(), F_OK) == 0)
      return c.Fail(EFI_ACCESS_DENIED, path + " exists; keygen writes a new key set only, nothing was written", kExitUsage);
  for (const auto& [path, data] : files) {
    if (int r = WriteNewFile(c, path, data)) return r;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".key") == 0) ::chmod(path.c_str(), 0600);
  }
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("directory", dir).Field("owner", GuidText(owner)).Key("files").BeginArray();
    for (const auto& f : files) j.String(f.first);
    j.EndArray().EndObject();
    c.out() << j.str();
  } else {
    for (const auto& f : files) c.out() << "wrote " << f.first << "\n";
    c.out() << "setup mode: smmvar secureboot enroll --db " << dir << "/db.esl; --kek " << dir << "/KEK.esl; --pk " << dir
            << "/PK.esl (PK last)\n"
            << "user mode:  the .auth files, as sent by 'smmvar secureboot enroll --db " << dir << "/db.auth' ...\n";
  }
  return kExitOk;
}

// ---- sign ------------------------------------------------------------------------------------

int CmdSecureBootSign(Ctx& c) {
  std::u16string name;
  std::string reason;
  if (!Utf8ToUcs2(c.args.positional[0], name, reason) || name.empty()) return c.Usage("VAR: " + reason);
  EFI_GUID guid;
  if (int r = KeyVariableGuid(c, name, guid)) return r;
  if (!c.args.Has("--key") || !c.args.Has("--cert")) return c.Usage("give --key K and --cert C: the signer");
  Bytes key, cert;
  if (!ReadFile(c.args.Get("--key"), key, reason) || !ReadFile(c.args.Get("--cert"), cert, reason))
    return c.HostFail(reason);
  EFI_GUID owner = kToolOwnerGuid;
  if (c.args.Has("--owner") && !ParseGuid(c.args.Get("--owner"), owner, reason)) return c.Usage("--owner: " + reason);
  // The payload: an EFI_SIGNATURE_LIST, a certificate (made one), the hash of an image, or nothing (a deletion).
  Bytes payload;
  if (c.args.Has("--hash")) {
    if (c.args.positional.size() > 1) return c.Usage("give FILE or --hash IMAGE, not both");
    Bytes image, digest;
    if (!ReadFile(c.args.Get("--hash"), image, reason)) return c.HostFail(reason);
    if (!AuthenticodeSha256(image, digest, reason)) return c.Fail(EFI_INVALID_PARAMETER, c.args.Get("--hash") + ": " + reason, kExitUsage);
    payload = ImageHashList(digest, owner);
  } else if (c.args.positional.size() > 1) {
    Bytes file, der;
    std::vector<SignatureEntry> entries;
    if (!ReadFile(c.args.positional[1], file, reason)) return c.HostFail(reason);
    if (ParseSignatureLists(file, entries, reason) && !entries.empty()) payload = file;
    else if (CertificateDer(file, der)) payload = EncodeSignatureList(kCertX509Guid, owner, der);
    else return c.Fail(EFI_INVALID_PARAMETER, c.args.positional[1] + " is neither an EFI_SIGNATURE_LIST nor a certificate (PEM or DER)", kExitUsage);
  }
  EFI_TIME t;
  if (int r = TimeArgument(c, t)) return r;
  uint32_t attrs = kKeyAttributes;
  if (c.args.Has("--append")) attrs |= EFI_VARIABLE_APPEND_WRITE;
  Bytes auth;
  if (!SignVariableUpdate(name, guid, attrs, t, payload, key, cert, auth, reason))
    return c.Fail(EFI_INVALID_PARAMETER, reason, kExitUsage);
  const std::string out = c.args.Has("--out") ? c.args.Get("--out") : c.args.positional[0] + ".auth";
  if (!WriteFile(out, auth, reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("file", out).Field("variable", c.args.positional[0]).Field("guid", GuidText(guid));
    j.Field("attributes", AttributesText(attrs)).Field("payloadSize", uint64_t(payload.size())).Field("size", uint64_t(auth.size()));
    j.EndObject();
    c.out() << j.str();
  } else {
    c.out() << "wrote " << out << ": " << (payload.empty() ? "an empty update (a deletion)" : std::to_string(payload.size()) + " bytes")
            << " of " << c.args.positional[0] << ", " << AttributesText(attrs) << "\n";
  }
  return kExitOk;
}

// ---- delete-pk -------------------------------------------------------------------------------

int CmdSecureBootDeletePk(Ctx& c) {
  if (!c.args.Has("--auth")) return c.Usage("give --auth FILE: an empty update of PK signed by the PK");
  Bytes auth;
  std::string reason;
  const std::string file = c.args.Get("--auth");
  if (!ReadFile(file, auth, reason)) return c.HostFail(reason);
  if (!LooksLikeAuthFile(auth))
    return c.Fail(EFI_INVALID_PARAMETER, file + " is no signed .auth file ('smmvar secureboot sign PK --key PK.key --cert PK.crt --out noPK.auth' makes one)", kExitUsage);
  const uint32_t len = uint32_t(auth[16] | auth[17] << 8 | auth[18] << 16 | uint32_t(auth[19]) << 24);
  if (16 + uint64_t(len) != auth.size())
    return c.Fail(EFI_INVALID_PARAMETER, file + " carries a new PK (" + std::to_string(auth.size() - 16 - len) +
                                             " bytes), not its removal: 'secureboot enroll --pk' sends it", kExitUsage);
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  Bytes pk;
  if (s.client->GetVariable(u"PK", kGlobalVariableGuid, nullptr, pk) == EFI_NOT_FOUND)
    return c.Refused(EFI_NOT_FOUND, "no PK is enrolled: the image is in setup mode already; nothing was changed");
  Refusal why;
  EFI_STATUS st = SetVariableExplained(s, u"PK", kGlobalVariableGuid, kKeyAttributes, auth, why);
  if (EFI_ERROR(st))
    return c.Refused(st, "deleting PK with " + file + Because(why) +
                             " (a PK is removed by an empty update signed by the PK itself, with a timestamp later "
                             "than the stored one); the image was not changed", &why);
  uint8_t mode = 0;
  const bool known = ReadSetupMode(s, mode);
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("deleted", "PK");
    if (known) j.Field("setupMode", uint32_t(mode));
    j.EndObject();
    c.out() << j.str();
  } else {
    c.out() << "deleted PK: the image is in " << (known && mode == 1 ? "setup mode (SetupMode 1)" : "the mode SetupMode tells")
            << "; key writes need no signature until a PK is enrolled again\n";
  }
  return kExitOk;
}

// ---- mok -------------------------------------------------------------------------------------

int CmdSecureBootMok(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  // The stored variables (boot-time only), else their runtime mirrors.
  struct Var {
    const char* key;
    const char16_t* name;
    const char16_t* mirror;
    const char* title;
  } vars[] = {{"MokList", u"MokList", u"MokListRT", "enrolled keys (mokutil --list-enrolled)"},
              {"MokListX", u"MokListX", u"MokListXRT", "excluded keys (mokutil --list-excluded)"},
              {"SbatLevel", u"SbatLevel", u"SbatLevelRT", "SBAT revocations (mokutil --list-sbat-revocations)"}};
  JsonWriter j;
  j.BeginObject();
  for (const Var& v : vars) {
    Bytes d;
    const char16_t* found = v.name;
    EFI_STATUS st = s.client->GetVariable(v.name, kShimLockGuid, nullptr, d);
    if (st == EFI_NOT_FOUND) st = s.client->GetVariable(found = v.mirror, kShimLockGuid, nullptr, d);
    if (st == EFI_NOT_FOUND) {
      if (c.json) j.Key(v.key).Null();
      else c.out() << v.key << ": (absent)\n";
      continue;
    }
    if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Ucs2ToUtf8(found));
    const DecodedView view = DecodeKnownVariable(found, kShimLockGuid, d);
    if (c.json) {
      j.Key(v.key).Value(view.fields);
    } else {
      c.out() << Ucs2ToUtf8(found) << ": " << v.title << "\n";
      for (const std::string& line : view.lines) c.out() << "  " << line << "\n";
    }
  }
  j.EndObject();
  if (c.json) c.out() << j.str();
  return kExitOk;
}

// ---- enroll --from, --db-hash, --dbx-hash ------------------------------------------------------

int EnrollFromStore(Ctx& c) {
  const std::string from = c.args.Get("--from");
  struct Key {
    const char16_t* name;
    EFI_GUID guid;
    bool present = false;
    Bytes data;  // with its descriptor
  } keys[] = {{u"db", kImageSecurityDatabaseGuid}, {u"dbx", kImageSecurityDatabaseGuid},
              {u"KEK", kGlobalVariableGuid}, {u"PK", kGlobalVariableGuid}};  // PK last: it ends setup mode
  std::string reason;
  OvmfStore ovmf;
  Bytes head;
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return c.HostFail(from + ": " + std::strerror(errno));
  if (ReadOvmfFile(from, ovmf, reason)) {
    for (const OvmfVariable& v : ovmf.variables)
      for (Key& k : keys)
        if (v.var.name == k.name && SameGuid(v.var.guid, k.guid)) {
          k.present = true;
          k.data = UnsignedAuthDescriptor(v.timeStamp);
          k.data.insert(k.data.end(), v.var.data.begin(), v.var.data.end());
        }
  } else {
    // A store of this format: read through the driver, read-only.
    const std::string image = c.imagePath;
    const bool isDefault = c.imageIsDefault;
    c.imagePath = from;
    c.imageIsDefault = false;
    ImageSession src;
    int r = OpenImage(c, src, ImageUse::Read);
    if (!r) r = BootDriver(c, src, STORE_FLAG_MEMORY_ONLY);
    c.imagePath = image;
    c.imageIsDefault = isDefault;
    if (r) return r;
    for (Key& k : keys) {
      Bytes d;
      EFI_STATUS gs = src.client->GetVariable(k.name, k.guid, nullptr, d);
      if (gs == EFI_NOT_FOUND) continue;
      if (EFI_ERROR(gs)) return c.Refused(gs, from + ": GetVariable " + Ucs2ToUtf8(k.name));
      k.present = true;
      k.data = UnsignedAuthDescriptor(NowAsEfiTime());
      k.data.insert(k.data.end(), d.begin(), d.end());
    }
  }
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  const bool userMode = InUserMode(s);
  std::vector<std::string> enrolled;
  for (const Key& k : keys) {
    if (!k.present) continue;
    Refusal why;
    EFI_STATUS ws = SetVariableExplained(s, k.name, k.guid, kKeyAttributes, k.data, why);
    if (EFI_ERROR(ws))
      return c.Refused(ws, "enrolling " + Ucs2ToUtf8(k.name) + " from " + from + Because(why) +
                               (userMode ? UserModeAdvice() : "") +
                               (enrolled.empty() ? "; the image was not changed" : "; enrolled before it: " + [&] {
                                 std::string l;
                                 for (const std::string& e : enrolled) l += (l.empty() ? "" : ", ") + e;
                                 return l;
                               }()),
                       &why);
    enrolled.push_back(Ucs2ToUtf8(k.name));
  }
  if (enrolled.empty()) return c.Refused(EFI_NOT_FOUND, from + " holds none of PK, KEK, db, dbx; nothing was changed");
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("from", from).Key("enrolled").BeginArray();
    for (const std::string& e : enrolled) j.String(e);
    j.EndArray().EndObject();
    c.out() << j.str();
  } else {
    for (const std::string& e : enrolled) c.out() << "enrolled " << e << " from " << from << "\n";
  }
  return kExitOk;
}

int EnrollImageHash(Ctx& c, bool dbx) {
  const std::string option = dbx ? "--dbx-hash" : "--db-hash";
  const std::string path = c.args.Get(option);
  Bytes image, digest;
  std::string reason;
  if (!ReadFile(path, image, reason)) return c.HostFail(reason);
  if (!AuthenticodeSha256(image, digest, reason)) return c.Fail(EFI_INVALID_PARAMETER, path + ": " + reason, kExitUsage);
  EFI_GUID owner = kToolOwnerGuid;
  if (c.args.Has("--owner") && !ParseGuid(c.args.Get("--owner"), owner, reason)) return c.Usage("--owner: " + reason);
  Bytes data = UnsignedAuthDescriptor(NowAsEfiTime());
  const Bytes esl = ImageHashList(digest, owner);
  data.insert(data.end(), esl.begin(), esl.end());
  const char16_t* name = dbx ? u"dbx" : u"db";
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  const bool userMode = InUserMode(s);
  Refusal why;
  // Added to the list: an image hash joins what is there.
  EFI_STATUS st = SetVariableExplained(s, name, kImageSecurityDatabaseGuid, kKeyAttributes | EFI_VARIABLE_APPEND_WRITE, data, why);
  if (EFI_ERROR(st))
    return c.Refused(st, "adding the hash of " + path + " to " + Ucs2ToUtf8(name) + Because(why) +
                             (userMode ? UserModeAdvice() + " ('smmvar secureboot sign " + Ucs2ToUtf8(name) + " --hash " +
                                             path + " --append ...' signs this one)"
                                       : "") +
                             "; the image was not changed", &why);
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("enrolled", Ucs2ToUtf8(name)).Field("image", path).Field("sha256", HexString(digest)).EndObject();
    c.out() << j.str();
  } else {
    c.out() << "added to " << Ucs2ToUtf8(name) << ": sha256 " << HexString(digest) << " (" << path << ")\n";
  }
  return kExitOk;
}

}  // namespace smmvar
