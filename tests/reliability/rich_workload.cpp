#include "rich_workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <unistd.h>

#include "platform/mem.h"
#include "secureboot/secureboot_guids.h"
#include "services/secure_boot_hooks.h"
#include "state/varstore.h"
#include "support/area_bytes.h"
#include "support/image_builder.h"
#include "support/secureboot_kit.h"
#include "writer/record_writer.h"

namespace reliability {

namespace {

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kTimeBased = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

constexpr EFI_GUID kAuthVendorGuid = {0xA0710001, 0x5EED, 0x4C0D, {0x9A, 0x11, 0x0B, 0x5E, 0x55, 0xED, 0x00, 0x01}};
constexpr EFI_GUID kDefaultsGuid = {0xA0710002, 0x5EED, 0x4C0D, {0x9A, 0x11, 0x0B, 0x5E, 0x55, 0xED, 0x00, 0x02}};
constexpr EFI_GUID kPlainGuid = {0xA0710003, 0x5EED, 0x4C0D, {0x9A, 0x11, 0x0B, 0x5E, 0x55, 0xED, 0x00, 0x03}};
constexpr EFI_GUID kOwner = {0xA0710004, 0x5EED, 0x4C0D, {0x9A, 0x11, 0x0B, 0x5E, 0x55, 0xED, 0x00, 0x04}};
// The platform's namespaces that every rebuild keeps ("*" in the carry-over
// list), and the one the squeeze keeps besides the global variables.
constexpr EFI_GUID kCarriedVendorGuid = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr EFI_GUID kSqueezeVendorGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

// Timestamps: update slot k at 2024-01-01 k:00:00, append j half an hour later.
constexpr uint64_t kFirstSecond = 1704067200;
constexpr int kSlots = 16;
constexpr int kAppends = 12;
uint64_t SlotSeconds(int k) { return kFirstSecond + uint64_t(k) * 3600; }
uint64_t AppendSeconds(int j) { return SlotSeconds(j) + 1800; }

std::string TimestampText(uint64_t seconds) {
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// ---- the variables ---------------------------------------------------------------

// Variable indices (and the facts behind them) of every workload with everything.
enum : int {
  kStdDefaults, kDeploymentMode, kSetupMode, kPk, kKek, kDb, kVendorAuth,
  kBootOrder, kBoot1, kBoot2, kBoot3,
  kLang, kMode, kKept,                     // with defaults; "Kept" is carried over by every rebuild
  kCfg0, kCfg1, kCfg2, kCfg3, kCfg4,       // plain, dropped by the squeeze
  kKeep,                                   // plain, kept by the squeeze
  kStampPk, kStampKek, kStampDb, kStampVendor,
  kOwnBootOrder, kOwnBoot1, kOwnBoot2, kOwnLang, kOwnMode, kOwnKept,
  kVendorSigner,
  kVarCount
};

const Bytes kBootOrderDefault = {1, 0, 2, 0};

// The defaults store: BootOrder and two of its options, and the three vendor variables.
Bytes DefaultsImage(const std::vector<Var>& vars, std::vector<std::optional<Bytes>>& defaults) {
  defaults.assign(vars.size(), std::nullopt);
  defaults[kBootOrder] = kBootOrderDefault;
  defaults[kBoot1] = Bytes{'d', 'e', 'f', 'a', 'u', 'l', 't', ' ', '1'};
  defaults[kBoot2] = Bytes{'d', 'e', 'f', 'a', 'u', 'l', 't', ' ', 'o', 'p', 't', 'i', 'o', 'n', ' ', '2'};
  defaults[kLang] = Bytes{'e', 'n', '-', 'U', 'S', 0};
  defaults[kMode] = Bytes{3};
  defaults[kKept] = Bytes{0x4B, 0x45, 0x50, 0x54};
  ImageBuilder b(0x200);
  for (size_t v = 0; v < vars.size(); ++v)
    if (defaults[v])
      b.Head(vars[v].name, vars[v].guid, (vars[v].attributes & EFI_VARIABLE_RUNTIME_ACCESS) ? NVAR_FLAG_RUNTIME : 0,
             *defaults[v]);
  return b.Copy();
}

std::shared_ptr<RichFacts> MakeFacts(const WorkloadShape& shape, std::vector<Var>& vars) {
  auto var = [](const char16_t* name, const EFI_GUID& guid, UINT32 attributes) { return Var{name, guid, attributes}; };
  auto fact = [](const char16_t* name, Var::Role role, int of) { return Var{name, kOwner, 0, role, of}; };
  vars = {
      var(u"StdDefaults", DEFAULTS_VENDOR_GUID, kNvBsRt),
      var(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, kNvBsRt),
      Var{u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
          Var::Unchecked},
      var(u"PK", EFI_GLOBAL_VARIABLE, kTimeBased),
      var(u"KEK", EFI_GLOBAL_VARIABLE, kTimeBased),
      var(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeBased),
      var(u"AuthVendor", kAuthVendorGuid, kTimeBased),
      var(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt),
      var(u"Boot0001", EFI_GLOBAL_VARIABLE, kNvBsRt),
      var(u"Boot0002", EFI_GLOBAL_VARIABLE, kNvBsRt),
      var(u"Boot0003", EFI_GLOBAL_VARIABLE, kNvBsRt),
      var(u"Lang", kDefaultsGuid, kNvBsRt),
      var(u"Mode", kDefaultsGuid, kNvBs),
      var(u"Kept", kCarriedVendorGuid, kNvBsRt),
      var(u"Cfg0", kPlainGuid, kNvBs),
      var(u"Cfg1", kPlainGuid, kNvBsRt),
      var(u"Cfg2", kPlainGuid, kNvBsRt),
      var(u"Cfg3", kPlainGuid, kNvBs),
      var(u"Cfg4", kPlainGuid, kNvBsRt),
      var(u"Keep", kSqueezeVendorGuid, kNvBsRt),
      fact(u"stamp of PK", Var::StampOf, kPk),
      fact(u"stamp of KEK", Var::StampOf, kKek),
      fact(u"stamp of db", Var::StampOf, kDb),
      fact(u"stamp of AuthVendor", Var::StampOf, kVendorAuth),
      fact(u"record of BootOrder", Var::RecordOf, kBootOrder),
      fact(u"record of Boot0001", Var::RecordOf, kBoot1),
      fact(u"record of Boot0002", Var::RecordOf, kBoot2),
      fact(u"record of Lang", Var::RecordOf, kLang),
      fact(u"record of Mode", Var::RecordOf, kMode),
      fact(u"record of Kept", Var::RecordOf, kKept),
      fact(u"signer of AuthVendor", Var::Hidden, kVendorAuth),
  };
  auto f = std::make_shared<RichFacts>();
  f->areaSize = shape.areaSize;
  f->headerSize = kAreaPrefixSize;
  f->stdDefaults = kStdDefaults;
  f->deploymentMode = kDeploymentMode;
  f->pk = kPk;
  f->kek = kKek;
  f->db = kDb;
  f->vendorAuth = kVendorAuth;
  f->bootOrder = kBootOrder;
  f->vendorSigner = kVendorSigner;
  DefaultsImage(vars, f->defaults);
  f->stampOf.assign(vars.size(), -1);
  f->ownRecordOf.assign(vars.size(), -1);
  for (int v = kStampPk; v < kVarCount; ++v) {
    if (vars[size_t(v)].role == Var::StampOf) f->stampOf[size_t(vars[size_t(v)].of)] = v;
    if (vars[size_t(v)].role == Var::RecordOf) f->ownRecordOf[size_t(vars[size_t(v)].of)] = v;
  }
  f->carriedOver.assign(vars.size(), false);
  f->keptBySqueeze.assign(vars.size(), false);
  for (int v : {kPk, kKek, kDb, kDeploymentMode, kKept}) f->carriedOver[size_t(v)] = true;
  // The squeeze keeps the global variables, its vendor's, and the
  // authenticated ones (no caller deletes those without a signed write).
  for (size_t v = 0; v < vars.size(); ++v)
    f->keptBySqueeze[v] = vars[v].role == Var::Variable &&
                          (std::memcmp(&vars[v].guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)) == 0 ||
                           std::memcmp(&vars[v].guid, &kSqueezeVendorGuid, sizeof(EFI_GUID)) == 0 ||
                           (vars[v].attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0);
  return f;
}

// ---- the signed updates ------------------------------------------------------------

// An EFI_CERT_SHA256_GUID signature list of `n` entries, each hash drawn from `rng`.
Bytes HashList(int n, std::mt19937_64& rng) {
  constexpr uint32_t kEntry = 16 + 32;
  Bytes list(28 + size_t(n) * kEntry);
  std::memcpy(list.data(), &EFI_CERT_SHA256_GUID, 16);
  WriteU32(list.data() + 16, uint32_t(list.size()));
  WriteU32(list.data() + 20, 0);
  WriteU32(list.data() + 24, kEntry);
  for (int i = 0; i < n; ++i) {
    uint8_t* e = list.data() + 28 + size_t(i) * kEntry;
    std::memcpy(e, &kOwner, 16);
    for (int b = 0; b < 32; ++b) e[16 + b] = uint8_t(rng());
  }
  return list;
}

Bytes RandomBytes(size_t n, std::mt19937_64& rng) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// What a workload may send of one variable, by slot: the update signed by the
// right key, by the PK (db only), by a stranger, and a removal.
struct Slot {
  const SignedUpdate* update = nullptr;
  const SignedUpdate* byPk = nullptr;
  const SignedUpdate* stranger = nullptr;
  const SignedUpdate* removal = nullptr;
};

struct Pool {
  Bytes certs[kSignerCount];
  std::vector<SignedUpdate> all;  // never resized once the pointers below are taken
  Slot slots[kVarCount][kSlots];
  const SignedUpdate* appends[kVarCount][kAppends] = {};
};

// What is to be signed: every update of the pool in a fixed order, its
// payload drawn from a fixed seed.  `pkEsl` and `kekEsl` hold the two
// certificates' signature lists, which exist once the keys do.
struct Planned {
  SignedUpdate u;
  const char* name;
  const EFI_GUID* guid;
  int esl;  // 0: the payload as drawn, 1: the PK's list, 2: the KEK's
};

std::vector<Planned> Plan() {
  std::vector<Planned> plan;
  std::mt19937_64 rng(0x5EED);
  auto add = [&](int var, const char* name, const EFI_GUID& guid, bool append, uint64_t seconds, Signer signer,
                 Bytes payload, int esl, std::string what) {
    plan.push_back({SignedUpdate{var, append, seconds, signer, std::move(payload), {}, std::move(what)}, name, &guid,
                    esl});
  };
  for (int k = 0; k < kSlots; ++k) {
    const uint64_t t = SlotSeconds(k);
    add(kPk, "PK", EFI_GLOBAL_VARIABLE, false, t, kSignerPk, {}, 1, "PK");
    add(kPk, "PK", EFI_GLOBAL_VARIABLE, false, t, kSignerPk, {}, 0, "removal");
    add(kPk, "PK", EFI_GLOBAL_VARIABLE, false, t, kSignerStranger, {}, 1, "PK");
    add(kKek, "KEK", EFI_GLOBAL_VARIABLE, false, t, kSignerPk, {}, 2, "KEK");
    add(kKek, "KEK", EFI_GLOBAL_VARIABLE, false, t, kSignerStranger, {}, 2, "KEK");
    const Bytes dbList = HashList(1 + k % 3, rng);
    add(kDb, "db", EFI_IMAGE_SECURITY_DATABASE_GUID, false, t, kSignerKek, dbList, 0, "hashes");
    add(kDb, "db", EFI_IMAGE_SECURITY_DATABASE_GUID, false, t, kSignerPk, dbList, 0, "hashes");
    add(kDb, "db", EFI_IMAGE_SECURITY_DATABASE_GUID, false, t, kSignerStranger, dbList, 0, "hashes");
    const Bytes value = RandomBytes(16 + rng() % 180, rng);
    add(kVendorAuth, "AuthVendor", kAuthVendorGuid, false, t, kSignerVendor, value, 0, "value");
    add(kVendorAuth, "AuthVendor", kAuthVendorGuid, false, t, kSignerVendor, {}, 0, "removal");
    add(kVendorAuth, "AuthVendor", kAuthVendorGuid, false, t, kSignerStranger, value, 0, "value");
  }
  for (int j = 0; j < kAppends; ++j) {
    const uint64_t t = AppendSeconds(j);
    add(kKek, "KEK", EFI_GLOBAL_VARIABLE, true, t, kSignerPk, HashList(1, rng), 0, "hashes");
    add(kDb, "db", EFI_IMAGE_SECURITY_DATABASE_GUID, true, t, kSignerKek, HashList(1 + j % 2, rng), 0, "hashes");
    add(kVendorAuth, "AuthVendor", kAuthVendorGuid, true, t, kSignerVendor, RandomBytes(8 + rng() % 56, rng), 0,
        "bytes");
  }
  return plan;
}

// FNV-1a over what the plan holds, to name the signed copy of exactly this plan.
uint64_t PlanDigest(const std::vector<Planned>& plan) {
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&](const void* data, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 0x100000001B3ull;
  };
  for (const Planned& q : plan) {
    const uint64_t fields[] = {uint64_t(q.u.var), q.u.append, q.u.seconds, q.u.signer, uint64_t(q.esl)};
    mix(fields, sizeof fields);
    mix(q.name, std::strlen(q.name));
    mix(q.u.payload.data(), q.u.payload.size());
  }
  return h;
}

// Makes the keys and signs every update of the plan with sign-efi-sig-list in
// one shell run, into `dir`: u<n>.auth, the certificates (cert<signer>.der)
// and the two signature lists (pk.esl, kek.esl).  False on a failure (reported).
bool SignPlan(const std::vector<Planned>& plan, const std::string& dir) {
  sbtest::SecureBootKit kit;
  const sbtest::KeyPair pk = kit.SelfSigned("PK", "/CN=Reliability PK/", "-addext basicConstraints=critical,CA:TRUE");
  const sbtest::KeyPair kek = kit.IssuedBy("KEK", pk, "/CN=Reliability KEK/");
  const sbtest::KeyPair vendor = kit.SelfSigned("vendor", "/CN=Reliability vendor/");
  const sbtest::KeyPair stranger = kit.SelfSigned("stranger", "/CN=Reliability stranger/");
  const sbtest::KeyPair* keys[kSignerCount] = {&pk, &kek, &vendor, &stranger};
  const Bytes esls[3] = {{}, kit.CertToEsl(pk, kOwner), kit.CertToEsl(kek, kOwner)};
  std::string script = "set -e\n";
  for (size_t i = 0; i < plan.size(); ++i) {
    const Planned& q = plan[i];
    const std::string n = std::to_string(i);
    sbtest::WriteFile(kit.Path("u" + n + ".in"), q.esl != 0 ? esls[q.esl] : q.u.payload);
    script += "sign-efi-sig-list" + std::string(q.u.append ? " -a" : "") + " -g " + sbtest::GuidToString(*q.guid) +
              " -t '" + TimestampText(q.u.seconds) + "' -k '" + keys[q.u.signer]->KeyPath + "' -c '" +
              keys[q.u.signer]->CertPath + "' " + q.name + " u" + n + ".in '" + dir + "/u" + n + ".auth' >/dev/null\n";
  }
  for (int s = 0; s < kSignerCount; ++s) sbtest::WriteFile(dir + "/cert" + std::to_string(s) + ".der", keys[s]->CertDer);
  sbtest::WriteFile(dir + "/pk.esl", esls[1]);
  sbtest::WriteFile(dir + "/kek.esl", esls[2]);
  sbtest::WriteFile(kit.Path("sign.sh"), Bytes(script.begin(), script.end()));
  return kit.Run("sh sign.sh");
}

// The pool of signed updates.  Signing (mostly making the keys) takes
// seconds, so the first test program to need a plan signs it into the build
// tree, in a directory named by the plan's digest, and the others read it.
const Pool& ThePool() {
  static const Pool* pool = [] {
    auto* p = new Pool();
    const std::vector<Planned> plan = Plan();
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", (unsigned long long)PlanDigest(plan));
    const std::string dir = std::string(SMMVAR_BINARY_DIR) + "/tests/reliability-signed-updates-" + digest;
    if (!std::filesystem::exists(dir + "/done")) {
      const std::string fresh = dir + ".making-" + std::to_string(::getpid());
      std::filesystem::create_directories(fresh);
      if (!SignPlan(plan, fresh)) return p;
      sbtest::WriteFile(fresh + "/done", {});
      std::error_code taken;  // another program may have signed it first: either copy will do
      std::filesystem::rename(fresh, dir, taken);
      if (taken) std::filesystem::remove_all(fresh);
    }
    for (int s = 0; s < kSignerCount; ++s) p->certs[s] = sbtest::ReadFile(dir + "/cert" + std::to_string(s) + ".der");
    const Bytes esls[3] = {{}, sbtest::ReadFile(dir + "/pk.esl"), sbtest::ReadFile(dir + "/kek.esl")};
    p->all.reserve(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      p->all.push_back(plan[i].u);
      if (plan[i].esl != 0) p->all.back().payload = esls[plan[i].esl];
      p->all.back().auth = sbtest::ReadFile(dir + "/u" + std::to_string(i) + ".auth");
      EXPECT_FALSE(p->all.back().auth.empty()) << "no signed update " << i << " in " << dir;
    }
    // The slots, in the order Plan made them.
    size_t i = 0;
    for (int k = 0; k < kSlots; ++k) {
      p->slots[kPk][k] = {&p->all[i], nullptr, &p->all[i + 2], &p->all[i + 1]};
      p->slots[kKek][k] = {&p->all[i + 3], nullptr, &p->all[i + 4], nullptr};
      p->slots[kDb][k] = {&p->all[i + 5], &p->all[i + 6], &p->all[i + 7], nullptr};
      p->slots[kVendorAuth][k] = {&p->all[i + 8], nullptr, &p->all[i + 10], &p->all[i + 9]};
      i += 11;
    }
    for (int j = 0; j < kAppends; ++j, i += 3) {
      p->appends[kKek][j] = &p->all[i];
      p->appends[kDb][j] = &p->all[i + 1];
      p->appends[kVendorAuth][j] = &p->all[i + 2];
    }
    return p;
  }();
  return *pool;
}

// ---- the model ---------------------------------------------------------------------

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Bytes U64Bytes(uint64_t v) {
  Bytes b(8);
  WriteU64(b.data(), v);
  return b;
}

// The rules of a workload with everything over one model.
class Rules {
 public:
  Rules(const Workload& w, Model m) : w_(w), f_(*w.rich), m_(std::move(m)) {}

  bool Has(int v) const { return m_.count(v) != 0; }
  bool DefaultsOpen() const { return Has(f_.stdDefaults); }
  const Bytes* Default(int v) const {
    return DefaultsOpen() && f_.defaults[size_t(v)] ? &*f_.defaults[size_t(v)] : nullptr;
  }
  // Whether the main store holds a record of the variable (not only its default).
  bool OwnRecord(int v) const {
    const int own = f_.ownRecordOf[size_t(v)];
    return own < 0 ? Has(v) : Has(own);
  }
  uint64_t Stamp(int v) const {
    auto it = m_.find(f_.stampOf[size_t(v)]);
    return it == m_.end() ? 0 : ReadU64(it->second.data());
  }

  // Whether a write of the operation needed the squeeze.
  bool Squeezed() const { return squeezed_; }

  // The largest value of v that a compaction leaves room for (0: none).
  uint64_t Room(int v) const {
    const std::vector<int> records = RecordsBut(v);
    uint64_t room = 0;
    for (uint64_t step = f_.areaSize; step != 0; step /= 2)
      if (Fits(records, v, room + step)) room += step;
    return room;
  }

  // A new value of v in a record of its own, through the core write:
  // EFI_SUCCESS (with the squeeze when the compacted store lacks room for it)
  // or EFI_OUT_OF_RESOURCES with nothing changed.  existingSize and
  // requestSize are the sizes the squeeze's growth rule compares.
  EFI_STATUS Write(int v, const Bytes& value, uint64_t existingSize, uint64_t requestSize) {
    const std::vector<int> records = RecordsBut(v);
    if (!Fits(records, v, value.size())) {
      const bool protectedVar = f_.carriedOver[size_t(v)] || f_.keptBySqueeze[size_t(v)];
      const uint64_t growth = requestSize - existingSize;  // a shrinking write wraps: large
      if (growth >= 512 && requestSize >= 1024 && !protectedVar) return EFI_OUT_OF_RESOURCES;
      std::vector<int> kept;
      for (int u : records)
        if (KeptBySqueeze(u)) kept.push_back(u);
      if (!Fits(kept, v, value.size())) return EFI_OUT_OF_RESOURCES;
      for (int u : records)
        if (!KeptBySqueeze(u)) Drop(u);
      squeezed_ = true;
    }
    m_[v] = value;
    if (f_.ownRecordOf[size_t(v)] >= 0) m_[f_.ownRecordOf[size_t(v)]] = {1};
    ShowDefaults();  // "StdDefaults" itself may have been written
    return EFI_SUCCESS;
  }

  // The variable's record deleted: its default shows again, if it has one.
  void Drop(int v) {
    m_.erase(v);
    if (f_.stampOf[size_t(v)] >= 0) m_.erase(f_.stampOf[size_t(v)]);
    if (f_.ownRecordOf[size_t(v)] >= 0) m_.erase(f_.ownRecordOf[size_t(v)]);
    if (v == f_.vendorAuth) m_.erase(f_.vendorSigner);
    ShowDefaults();
  }

  // A variable without a record of its own shows its default while "StdDefaults" is there.
  void ShowDefaults() {
    for (size_t v = 0; v < w_.vars.size(); ++v) {
      if (f_.ownRecordOf[v] < 0 || OwnRecord(int(v))) continue;
      if (const Bytes* def = Default(int(v))) {
        m_[int(v)] = *def;
      } else {
        m_.erase(int(v));
      }
    }
  }

  Outcome Plain(const Op& op) {
    const Model before = m_;
    const int v = op.var;
    const Bytes* def = Default(v);
    const bool own = OwnRecord(v);
    EFI_STATUS status = EFI_SUCCESS;
    switch (op.kind) {
      case Op::Set:
        if ((!own && def != nullptr && *def == op.data) || (own && m_[v] == op.data)) break;  // nothing to store
        status = Write(v, op.data, own ? m_[v].size() : (def ? def->size() : 0), op.data.size());
        break;
      case Op::Append: {
        Bytes value = own ? m_[v] : (def ? *def : Bytes{});
        const uint64_t existing = value.size();
        value.insert(value.end(), op.data.begin(), op.data.end());
        status = Write(v, value, existing, op.data.size());
        break;
      }
      case Op::Delete:
        if (w_.vars[size_t(v)].attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
          status = EFI_SECURITY_VIOLATION;  // time-based, but no descriptor
        } else if (own) {
          Drop(v);
        } else {
          status = EFI_NOT_FOUND;  // a default cannot be deleted
        }
        break;
      default:
        break;
    }
    if (EFI_ERROR(status)) m_ = before;
    return {status, m_, std::nullopt};
  }

  Outcome Signed(const SignedUpdate& u) {
    const Model before = m_;
    const int v = u.var;
    const bool exists = OwnRecord(v);
    const uint64_t stamp = Stamp(v);
    auto refused = [&](EFI_STATUS s) { return Outcome{s, before, std::nullopt}; };
    // Timestamps: an update must be later than the stored one; an append keeps the later.
    if (!u.append && exists && u.seconds <= stamp) return refused(EFI_SECURITY_VIOLATION);
    const uint64_t newStamp = u.append && exists && stamp > u.seconds ? stamp : u.seconds;
    // Which key verifies it.
    const bool keyDatabase = v == f_.pk || v == f_.kek || v == f_.db;
    const Bytes& cert = f_.signerCert[u.signer];
    const bool pkEnrolled = OwnRecord(f_.pk);
    auto signedBy = [&](int holder) { return OwnRecord(holder) && Contains(m_.at(holder), cert); };
    if (keyDatabase && pkEnrolled) {
      const bool verified = v == f_.db ? signedBy(f_.kek) || signedBy(f_.pk) : signedBy(f_.pk);
      if (!verified) return refused(EFI_SECURITY_VIOLATION);
    }
    if (!keyDatabase && exists && m_.at(f_.vendorSigner) != Bytes{u.signer})
      return refused(EFI_SECURITY_VIOLATION);  // bound to its first signer

    EFI_STATUS status = EFI_SUCCESS;
    if (u.payload.empty() && !u.append) {  // a removal
      if (!exists) return refused(EFI_NOT_FOUND);
      Drop(v);
    } else {
      Bytes value = exists && u.append ? m_.at(v) : Bytes{};
      Bytes added = u.payload;
      // An append to a key database keeps only entries it does not hold yet;
      // the workload's lists are either all held or all new.
      if (u.append && keyDatabase && exists && Contains(value, Bytes(u.payload.begin() + 44, u.payload.begin() + 76))) {
        if (newStamp == stamp) return refused(EFI_SUCCESS);  // nothing new: nothing written
        added.clear();  // the later timestamp alone is recorded
      }
      const uint64_t existing = exists ? m_.at(v).size() : 0;
      value.insert(value.end(), added.begin(), added.end());
      status = Write(v, value, existing, added.size());
      if (EFI_ERROR(status)) return refused(status);
      m_[f_.stampOf[size_t(v)]] = U64Bytes(newStamp);
      if (!keyDatabase && !exists) m_[f_.vendorSigner] = {u.signer};
    }
    if (v != f_.pk) return {status, m_, std::nullopt};

    // The mode follows the PK: "DeploymentModeNv" is a second record.
    const uint8_t mode = Has(f_.deploymentMode) ? m_.at(f_.deploymentMode)[0] : uint8_t(SB_MODE_USER);
    const bool enrolled = OwnRecord(f_.pk);
    uint8_t target;
    if (enrolled && mode == SB_MODE_SETUP) {
      target = SB_MODE_USER;
    } else if (!enrolled && mode == SB_MODE_USER) {
      target = SB_MODE_SETUP;
    } else {
      return {status, m_, std::nullopt};
    }
    Outcome o{EFI_SUCCESS, {}, m_};
    o.status = Write(f_.deploymentMode, {target}, Has(f_.deploymentMode) ? 1 : 0, 1);
    o.after = m_;
    return o;
  }

  Outcome ResetDefaults() {
    if (!DefaultsOpen()) return {EFI_SUCCESS, m_, std::nullopt};  // no defaults, nothing is reset
    // Kept: what the defaults lack, and what every rebuild keeps; "BootOrder"
    // and the options it lists are carried over.
    std::set<int> carried;
    if (OwnRecord(f_.bootOrder)) {
      carried.insert(f_.bootOrder);
      const Bytes& order = m_.at(f_.bootOrder);
      for (size_t i = 0; i + 1 < order.size(); i += 2) {
        const std::u16string boot = BootName(ReadU16(order.data() + i));
        for (size_t u = 0; u < w_.vars.size(); ++u)
          if (w_.vars[u].role == Var::Variable && w_.vars[u].name == boot &&
              std::memcmp(&w_.vars[u].guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)) == 0)
            carried.insert(int(u));
      }
    }
    for (size_t u = 0; u < w_.vars.size(); ++u) {
      if (w_.vars[u].role != Var::Variable || !OwnRecord(int(u)) || !f_.defaults[u]) continue;
      if (!f_.carriedOver[u] && carried.count(int(u)) == 0) Drop(int(u));
    }
    return {EFI_SUCCESS, m_, std::nullopt};
  }

 private:
  static std::u16string BootName(uint16_t number) {
    static const char16_t* hex = u"0123456789ABCDEF";
    std::u16string s = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) s += hex[(number >> shift) & 0xF];
    return s;
  }

  // The variables the main store holds a record of, but v.
  std::vector<int> RecordsBut(int v) const {
    std::vector<int> records;
    for (size_t u = 0; u < w_.vars.size(); ++u)
      if (int(u) != v && w_.vars[u].role == Var::Variable && OwnRecord(int(u))) records.push_back(int(u));
    return records;
  }

  bool KeptBySqueeze(int u) const {
    return f_.carriedOver[size_t(u)] || f_.keptBySqueeze[size_t(u)] || u == f_.stdDefaults ||
           (DefaultsOpen() && f_.defaults[size_t(u)]);
  }

  uint64_t RecordSize(int v, uint64_t valueSize) const {
    const Var& var = w_.vars[size_t(v)];
    const bool authenticated = (var.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
    return HeadRecordSize(StoredNameOf(reinterpret_cast<const CHAR16*>(var.name.c_str())), false, 0, valueSize,
                          authenticated);
  }

  // Whether a compacted store of `records` has room for v's new record: the
  // records behind the area header, the GUID table at the end, and a blank
  // header and the next GUID slot kept free.
  bool Fits(const std::vector<int>& records, int v, uint64_t valueSize) const {
    std::set<std::string> guids;
    auto guidOf = [&](int u) {
      return std::string(reinterpret_cast<const char*>(&w_.vars[size_t(u)].guid), sizeof(EFI_GUID));
    };
    uint64_t used = f_.headerSize;
    for (int u : records) {
      used += RecordSize(u, m_.at(u).size());
      guids.insert(guidOf(u));
    }
    const uint64_t need = RecordSize(v, valueSize) + (guids.count(guidOf(v)) ? 0 : 16);
    const uint64_t reserved = 16 * (guids.size() + 1) + 10;
    return used + reserved <= f_.areaSize && need <= f_.areaSize - reserved - used;
  }

  const Workload& w_;
  const RichFacts& f_;
  Model m_;
  bool squeezed_ = false;
};

}  // namespace

std::string DescribeUpdate(const SignedUpdate& u) {
  static const char* signers[] = {"the PK", "the KEK", "the vendor key", "a stranger"};
  return std::string(u.append ? "appending " : "of ") + u.what + " (" + std::to_string(u.payload.size()) +
         " bytes) at " + TimestampText(u.seconds) + ", signed by " + signers[u.signer];
}

Outcome ExpectRich(const Workload& w, const Op& op, const Model& before) {
  Rules rules(w, before);
  Outcome o = op.kind == Op::Signed          ? rules.Signed(*op.update)
              : op.kind == Op::ResetDefaults ? rules.ResetDefaults()
                                             : rules.Plain(op);
  o.squeezed = rules.Squeezed() && !EFI_ERROR(o.status);
  return o;
}

// ---- the workloads -----------------------------------------------------------------

Workload MakeRichWorkload(const WorkloadShape& shape, uint64_t seed, int ops) {
  const Pool& pool = ThePool();
  Workload w;
  auto facts = MakeFacts(shape, w.vars);
  for (int s = 0; s < kSignerCount; ++s) facts->signerCert[s] = pool.certs[s];
  w.rich = facts;
  // The first area holds "StdDefaults", as the factory image leaves it.
  std::vector<std::optional<Bytes>> defaults;
  ImageBuilder area(shape.areaSize, kAreaPrefixSize);
  area.Head(w.vars[kStdDefaults].name, w.vars[kStdDefaults].guid, NVAR_FLAG_RUNTIME, DefaultsImage(w.vars, defaults));
  w.firstArea = area.Copy();
  PutAreaHeader(w.firstArea.data(), w.firstArea.size(), 0xF0);  // in use
  w.initial[kStdDefaults] = DefaultsImage(w.vars, defaults);
  for (size_t v = 0; v < defaults.size(); ++v)
    if (defaults[v]) w.initial[int(v)] = *defaults[v];

  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  auto value = [&](size_t max) {
    size_t n = 1 + below((below(4) == 0) ? max : std::min<size_t>(max, 24));
    return RandomBytes(n, rng);
  };
  Model model = w.initial;
  int nextSlot[kVarCount] = {}, nextAppend[kVarCount] = {};
  auto push = [&](Op op) {
    model = Expect(w, op, model).after;
    w.ops.push_back(std::move(op));
  };

  while (int(w.ops.size()) < ops) {
    const unsigned roll = unsigned(below(100));
    if (roll < 30) {
      // A signed update of PK, KEK, db or the vendor variable.
      const int v = std::array<int, 4>{kPk, kKek, kDb, kVendorAuth}[below(4)];
      const Rules rules(w, model);
      const unsigned kind = unsigned(below(100));
      const SignedUpdate* u = nullptr;
      if (kind < 25 && v != kPk) {
        // An append; now and then one sent before.
        const int j = nextAppend[v] > 0 && below(5) == 0 ? int(below(uint64_t(nextAppend[v]))) : nextAppend[v]++;
        if (j < kAppends) u = pool.appends[v][j];
      } else if (kind < 38 && nextSlot[v] > 0) {
        u = pool.slots[v][below(uint64_t(nextSlot[v]))].update;  // a replay
      } else {
        int k = nextSlot[v];
        while (k < kSlots && rules.OwnRecord(v) && SlotSeconds(k) <= rules.Stamp(v)) ++k;
        if (k < kSlots) {
          nextSlot[v] = k + 1;
          const Slot& slot = pool.slots[v][k];
          if (kind < 50) {
            u = slot.stranger;
          } else if (kind < 65 && slot.removal != nullptr && rules.OwnRecord(v)) {
            u = slot.removal;
          } else if (kind < 75 && slot.byPk != nullptr) {
            u = slot.byPk;
          } else {
            u = slot.update;
          }
        }
      }
      if (u != nullptr) {
        push({Op::Signed, v, u->auth, u});
        continue;
      }
    }
    if (roll < 44) {
      // "BootOrder" and its options, two of them with defaults.
      const int v = int(kBootOrder + below(4));
      const unsigned kind = unsigned(below(100));
      if (v == kBootOrder && kind < 50) {
        Bytes order;
        for (uint16_t n : {1, 2, 3})
          if (below(3) != 0) order.insert(order.begin() + long(2 * below(order.size() / 2 + 1)), {uint8_t(n), 0});
        if (order.empty()) order = {3, 0};
        push({Op::Set, v, order});
      } else if (kind < 70) {
        push({Op::Set, v, v == kBootOrder ? kBootOrderDefault : value(120)});
      } else if (kind < 85) {
        push({Op::Delete, v, {}});
      } else {
        push({Op::Append, v, value(16)});
      }
      continue;
    }
    if (roll < 58) {
      // The variables with defaults: a value, the default's value, a delete, an append.
      const int v = int(kLang + below(3));
      const unsigned kind = unsigned(below(100));
      if (kind < 35) {
        push({Op::Set, v, value(64)});
      } else if (kind < 50) {
        push({Op::Set, v, *facts->defaults[size_t(v)]});
      } else if (kind < 75) {
        push({Op::Delete, v, {}});
      } else {
        push({Op::Append, v, value(16)});
      }
      continue;
    }
    if (roll < 95) {
      // Plain variables, some large enough to fill the store.
      const int v = int(kCfg0 + below(6));
      const unsigned kind = unsigned(below(100));
      const bool present = model.count(v) != 0;
      if (kind < 25 && v != kKeep) {
        // Just more than the room left, or the largest value: the store fills
        // until a write needs the squeeze (or is refused as too large).
        const uint64_t room = Rules(w, model).Room(v);
        push({Op::Set, v, RandomBytes(std::min<uint64_t>(shape.maxValue, room + 1 + below(100)), rng)});
      } else if (kind < 60 || !present) {
        push({Op::Set, v, value(shape.maxValue)});
      } else if (kind < 75 && model.at(v).size() + shape.maxAppend <= shape.maxValue) {
        push({Op::Append, v, value(shape.maxAppend)});
      } else {
        push({Op::Delete, v, {}});
      }
      continue;
    }
    if (roll < 97) {
      push({Op::ResetDefaults, -1, {}});
      continue;
    }
    // A plain delete of an authenticated variable is refused.
    push({Op::Delete, int(std::array<int, 4>{kPk, kKek, kDb, kVendorAuth}[below(4)]), {}});
  }
  return w;
}

}  // namespace reliability
