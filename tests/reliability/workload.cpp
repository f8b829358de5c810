/*
 * Generates reproducible sequences of variable operations, predicts their results in a plain map,
 * and drives the real driver over a simulated flash to compare the two. An operation goes from
 * MakeWorkload through Expect for the prediction and Machine::Apply for the real call; Observe
 * then reads the store back and CompareModels lists the differences. A Cut is armed on the flash
 * to take the power away part way, and CheckAndCutStartUps repeats that inside the start-ups that
 * follow. The driver's flash calls reach their machine through gActive, which Boot and Apply set,
 * so a machine must be booted before it is used.
 */
#include "workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

#include "host/crypto_service.h"
#include "host/hob.h"
#include "platform/mem.h"
#include "rich_workload.h"
#include "secureboot/secureboot_guids.h"
#include "secureboot/x509.h"
#include "services/secure_boot_hooks.h"
#include "services/set_variable.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "support/area_bytes.h"
#include "writer/init_stores.h"
#include "writer/record_writer.h"

namespace reliability {

namespace {

constexpr uint64_t kBase = 0xFF800000;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Vendor GUIDs only: the attribute rules of the standard UEFI variables do not
// apply to them, so any value of any size is accepted.
constexpr EFI_GUID kGuids[3] = {
    {0x4DFBBAAB, 0x1392, 0x4FDE, {0xAB, 0xB8, 0xC4, 0x1C, 0xC5, 0xAD, 0x7D, 0x5D}},
    {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}},
    {0xA1A1A1A1, 0xB2B2, 0xC3C3, {0xD4, 0xD4, 0xE5, 0xE5, 0xF6, 0xF6, 0x07, 0x07}},
};

// MakeWorkload finds the repeated names by position, 10 for the second "Lang" and 13 for the
// second "Setup", to give them another GUID. Moving entries means changing those numbers too.
const char* const kNames[] = {"Boot0000", "Boot0001", "BootOrder", "Setup",      "Lang",  "ConOut",
                              "Timeout",  "OemCfg",   "_Board",    "Key0001",    "Lang",  "Boot0002",
                              "SetupX",   "Setup",    "MemCfg",    "Driver0000"};

std::optional<Bytes> Lookup(const Model& m, int var) {
  auto it = m.find(var);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The machine whose flash the interposed table reaches: one runs at a time.
Machine* gActive = nullptr;

EFI_STATUS EFIAPI LoggedRead(UINT64 a, UINT64 n, void* b) { return gActive->Flash().DoRead(a, n, b); }
EFI_STATUS EFIAPI LoggedErase(UINT64 a, UINT64 n) { return gActive->Flash().DoErase(a, n); }
// Logged before the flash acts, so a Write that the power cut stops is in the log as well.
EFI_STATUS EFIAPI LoggedWrite(UINT64 a, UINT64 n, const void* b) {
  gActive->LogWrite(a, n);
  return gActive->Flash().DoWrite(a, n, b);
}
EFI_STATUS EFIAPI LoggedEnable() { return gActive->Flash().DoEnable(); }
EFI_STATUS EFIAPI LoggedDisable() { return gActive->Flash().DoDisable(); }
FlashAccess gLoggedAccess = {LoggedRead, LoggedErase, LoggedWrite, nullptr, LoggedEnable, LoggedDisable};
EFI_STATUS EFIAPI LoggedGetFlashAccess(FlashAccess** flash) {
  *flash = &gLoggedAccess;
  return EFI_SUCCESS;
}

}  // namespace

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

std::string Hex(const Bytes& b, size_t max) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size() && i < max; ++i) out += {digits[b[i] >> 4], digits[b[i] & 15]};
  if (b.size() > max) out += "..";
  return out + " (" + std::to_string(b.size()) + " bytes)";
}

std::string ValueText(const std::optional<Bytes>& v) { return v ? Hex(*v) : std::string("absent"); }

// Base 0 lets strtoull take "0x10" as 16 and "010" as 8. An empty variable gives the fallback, but
// text that is no number gives 0.
uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 0) : fallback;
}

// ---- workloads ---------------------------------------------------------------------

Workload MakeWorkload(const WorkloadShape& shape, uint64_t seed, int ops) {
  // The plain generator below keeps a model as it goes, because what it draws next depends on what
  // the variable holds.
  if (shape.everything) return MakeRichWorkload(shape, seed, ops);
  Workload w;
  constexpr int kNameCount = int(sizeof(kNames) / sizeof(kNames[0]));
  for (int i = 0; i < shape.vars; ++i) {
    Var v;
    for (const char* c = kNames[i % kNameCount]; *c; ++c) v.name.push_back(char16_t(*c));
    if (i >= kNameCount) v.name += char16_t(u'A' + i / kNameCount);
    // The same name under another GUID where the list repeats it ("Lang", "Setup").
    v.guid = kGuids[(i % kNameCount == 10 || i % kNameCount == 13) ? 1 : (i % 5 == 4 ? 2 : 0)];
    v.attributes = (i % 3 == 0) ? kNvBs : kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
    w.vars.push_back(v);
  }
  // Each draw advances this one generator, so an added or reordered draw changes the later
  // operations of a seed. ops only sets where the loop stops: 50 operations are the first 50 of
  // 200.
  std::mt19937_64 rng(seed);
  // max must not be 0. With max = 300, one value in four has 1 to 300 bytes and the others 1 to
  // 24. A value is never empty, since size 0 is how Apply asks for a delete.
  auto value = [&](size_t max) {
    // Mostly small values, now and then a large one.
    size_t n = 1 + rng() % ((rng() % 4 == 0) ? max : std::min<size_t>(max, 24));
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  Model model;
  for (int i = 0; i < ops; ++i) {
    Op op{Op::Set, int(rng() % w.vars.size()), {}};
    auto it = model.find(op.var);
    unsigned roll = unsigned(rng() % 100);
    // An absent variable gets 10% deletes, which must answer EFI_NOT_FOUND, 10% appends, which
    // create it, and 80% sets. A present one gets 40% new values, 25% appends, 20% deletes and 15%
    // rewrites of the same value.
    if (it == model.end()) {
      op.kind = roll < 10 ? Op::Delete : (roll < 20 ? Op::Append : Op::Set);
    } else if (roll < 40) {
      op.kind = Op::Set;
    } else if (roll < 65) {
      op.kind = Op::Append;
    } else if (roll < 85) {
      op.kind = Op::Delete;
    } else {
      op.kind = Op::Set;
      op.data = it->second;  // the value it holds already
    }
    // An append that would outgrow maxValue becomes a set of just the appended bytes: with
    // maxValue 300, 280 bytes held and 30 to append give a set of 30. This keeps the store from
    // filling beyond what the shape allows.
    if (op.kind == Op::Append) {
      op.data = value(shape.maxAppend);
      if (it != model.end() && it->second.size() + op.data.size() > shape.maxValue) op.kind = Op::Set;
    }
    if (op.kind == Op::Set && op.data.empty()) op.data = value(shape.maxValue);
    ApplyToModel(op, model);
    w.ops.push_back(std::move(op));
  }
  return w;
}

// An append to an absent variable creates it, because model[] inserts an empty value first.
// Deleting an absent one changes nothing; ExpectedStatus accounts for its answer.
void ApplyToModel(const Op& op, Model& model) {
  switch (op.kind) {
    case Op::Set:
      model[op.var] = op.data;
      break;
    case Op::Append: {
      Bytes& v = model[op.var];
      v.insert(v.end(), op.data.begin(), op.data.end());
      break;
    }
    case Op::Delete:
      model.erase(op.var);
      break;
    case Op::Signed:
    case Op::ResetDefaults:
      ADD_FAILURE() << "a plain model takes no signed update or reset of the defaults";
      break;
  }
}

// Running out of space is not expected here, so a plain workload's values must fit the store
// together.
EFI_STATUS ExpectedStatus(const Op& op, const Model& before) {
  if (op.kind == Op::Delete && before.count(op.var) == 0) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

Outcome Expect(const Workload& w, const Op& op, const Model& before) {
  if (w.rich != nullptr) return ExpectRich(w, op, before);
  Outcome o{ExpectedStatus(op, before), before, std::nullopt};
  ApplyToModel(op, o.after);
  return o;
}

// The table is indexed by kind, so its order must follow the enum. ResetDefaults has no entry
// there and names no variable, hence the early return.
std::string Describe(const Workload& w, const Op& op) {
  if (op.kind == Op::ResetDefaults) return "restart with the reset to defaults";
  const char* kinds[] = {"set", "append", "delete", "signed update of"};
  std::string s = std::string(kinds[op.kind]) + " \"" + Narrow(w.vars[size_t(op.var)].name) + "\"#" +
                  std::to_string(op.var);
  if (op.kind == Op::Signed) return s + " " + DescribeUpdate(*op.update);
  if (op.kind != Op::Delete) s += " " + Hex(op.data);
  return s;
}

// An empty result means agreement. An absent variable and one with an empty value differ, and
// hidden or unchecked variables are passed over even when the models disagree about them.
std::string CompareModels(const Workload& w, const Model& expected, const Model& seen) {
  std::string out;
  for (size_t v = 0; v < w.vars.size(); ++v) {
    const Var& var = w.vars[v];
    if (var.role == Var::Hidden || var.role == Var::Unchecked) continue;
    auto e = Lookup(expected, int(v));
    auto s = Lookup(seen, int(v));
    if (e != s)
      out += "\n  \"" + Narrow(var.name) + "\"#" + std::to_string(v) + ": holds " + ValueText(s) +
             ", expected " + ValueText(e);
  }
  return out;
}

// ---- cuts --------------------------------------------------------------------------------

void Cut::Arm(host::Flash& flash) const {
  // count is the number of the call for Write cuts, starting at 1, but the amount completed
  // beforehand for bytes and blocks: Blocks with 0 cuts before a block is erased. seed matters
  // only to TornWrite and TornBlock.
  switch (kind) {
    case Bytes: flash.CutPowerAfterProgrammedBytes(count, false); break;
    case TornBytes: flash.CutPowerAfterProgrammedBytes(count, true); break;
    case Blocks: flash.CutPowerAfterErasedBlocks(count); break;
    case AtWrite: flash.CutPowerAtCall(host::Flash::Op::Write, count); break;
    case TornWrite: flash.CutPowerInsideWrite(count, seed); break;
    case TornBlock: flash.CutPowerInsideErase(count, seed); break;
  }
}

std::string Cut::Text() const {
  char s[32];
  std::snprintf(s, sizeof s, "0x%016llx", (unsigned long long)seed);
  switch (kind) {
    case Bytes: return "after " + std::to_string(count) + " programmed bytes";
    case TornBytes: return "after " + std::to_string(count) + " programmed bytes, the next one torn";
    case Blocks: return "after " + std::to_string(count) + " erased blocks";
    case AtWrite: return "at Write call " + std::to_string(count);
    case TornWrite: return "inside Write call " + std::to_string(count) + ", torn at random (seed " + s + ")";
    case TornBlock:
      return "inside the erase of the block after " + std::to_string(count) + ", torn at random (seed " + s + ")";
  }
  return "";
}

// The state is mixed after each number, so their order counts. The result depends on nothing else,
// which lets a replay draw the same tears.
uint64_t TearSeed(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  // splitmix64 over the four numbers in turn.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t v : {a, b, c, d}) {
    x += v + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
  }
  return x;
}

std::string ChainText(const CutChain& chain) {
  std::string s;
  for (size_t k = 0; k < chain.size(); ++k)
    s += (k == 0 ? "power cut " : ", then in the start-up after it ") + chain[k].Text();
  return s;
}

// These two kinds pass a seed to the flash, so repeating them with new seeds gives different
// damage. TornBytes passes none.
bool IsTear(const Cut& cut) { return cut.kind == Cut::TornWrite || cut.kind == Cut::TornBlock; }

// Checks the start-up over `flash`, then cuts it at each Write and block that the check counted,
// and calls itself on what each cut leaves. Two writes and one block make six cuts, a plain and a
// torn one for each. If the chain begins with one cut and depth is 2, chains of one and two are
// cut further and chains of three are only checked. False ends the whole search.
bool CheckAndCutStartUps(Machine& m, const std::vector<uint8_t>& flash, const CutChain& chain,
                         const StartUpCutSettings& settings, uint64_t seed, const StateCheck& check,
                         StartUpCutTotals& totals) {
  std::optional<StartUpCalls> calls = check(flash, chain);
  if (!calls) return false;
  if (int(chain.size()) > settings.depth) return true;
  // Did the start-up write?  Then cut it, call by call.
  std::vector<Cut> cuts;
  for (uint64_t k = 1; k <= calls->writes; ++k) {
    cuts.push_back({Cut::AtWrite, k});
    cuts.push_back({Cut::TornWrite, k, TearSeed(seed, chain.size(), k)});
  }
  // Blocks count from 0, Writes from 1. The 1000 keeps the seeds of block tears apart from those
  // of Write tears while there are fewer than 1000 Writes.
  for (uint64_t b = 0; b < calls->blocks; ++b) {
    cuts.push_back({Cut::Blocks, b});
    cuts.push_back({Cut::TornBlock, b, TearSeed(seed, chain.size(), 1000 + b)});
  }
  for (const Cut& cut : cuts) {
    CutChain next = chain;
    next.push_back(cut);
    ++totals.cuts;
    m.Flash().Restore(flash);
    (void)m.Boot(&cut);  // the power goes during it
    // Without this test a cut that missed would pass as a survived one, since the start-up would
    // simply have completed.
    if (!m.Flash().PoweredOff()) {
      ADD_FAILURE() << ChainText(next) << ": the cut inside the start-up did not land, although the "
                    << "start-up without it made that call";
      return false;
    }
    if (!CheckAndCutStartUps(m, m.Flash().Snapshot(), next, settings, TearSeed(seed, uint64_t(cut.kind), cut.count), check, totals))
      return false;
    if (!IsTear(cut)) continue;
    // The same tear again and again: start-up after start-up, each one torn
    // at the same call (while it still makes that call), each a fresh draw.
    ++totals.repeatedTears;
    CutChain repeated = chain;
    for (int r = 0; r < settings.repeat; ++r) {
      Cut again = cut;
      again.seed = TearSeed(cut.seed, uint64_t(r));
      repeated.push_back(again);
    }
    // The cuts already in chain have left their mark in `flash`, so only the new ones are run.
    // Nothing is restored between them: each start-up meets the damage of the one before.
    m.Flash().Restore(flash);
    for (size_t r = chain.size(); r < repeated.size(); ++r) (void)m.Boot(&repeated[r]);
    if (!check(m.Flash().Snapshot(), repeated)) return false;
  }
  return true;
}

// ---- the machine ---------------------------------------------------------------------

// What lives only while the power is on: the firmware and the driver on it.
struct Machine::Run {
  host::Firmware fw{host::FirmwareOptions{size_t(1) << 20}};
  host::HostCryptoService crypto;
  Driver d;
  FlashAccessProtocol protocol{LoggedGetFlashAccess};
  // Read when the run is built, before Boot points gDriver at d, and put back while d still
  // exists.
  Driver* previous = gDriver;
  ~Run() { gDriver = previous; }
};

// A backupArea_ of 0 means there is none, yet the region spans at least two areas. readBuffer_ is
// as large as an area, so a value that fits the store fits it too. No driver exists until Boot.
Machine::Machine(uint64_t areaSize, bool twoAreas, int regionAreas)
    : areaSize_(areaSize),
      mainArea_(kBase),
      backupArea_(twoAreas ? kBase + areaSize : 0),
      region_(uint64_t(std::max(regionAreas, 2)) * areaSize, 0xFF),
      readBuffer_(areaSize) {
  flash_ = std::make_unique<host::Flash>(region_.data(), kBase, region_.size());
}

uint64_t Machine::Area(int n) const { return kBase + uint64_t(n) * areaSize_; }

void Machine::PlaceInitialFlash(const Workload& w) {
  std::vector<uint8_t> region(region_.size(), 0xFF);
  std::copy(w.firstArea.begin(), w.firstArea.end(), region.begin());
  flash_->Restore(region);
}

void Machine::HandOver(uint64_t mainArea, uint64_t backupArea) {
  mainArea_ = mainArea;
  backupArea_ = backupArea;
}

// The driver goes before the flash it works on. gActive is cleared only if it is this machine,
// since another may have booted since.
Machine::~Machine() {
  run_.reset();
  if (gActive == this) gActive = nullptr;
  flash_.reset();
}

EFI_STATUS Machine::Boot(const Cut* cutDuringStartUp) {
  return Boot([&] {
    if (cutDuringStartUp != nullptr) cutDuringStartUp->Arm(*flash_);
  });
}

// Order matters: the power comes back, then the cut is armed, so it can strike the first flash
// call of the start-up. Dropping the old Run loses what the driver held in memory, as a real
// restart does. gActive and gDriver must be set before InitStores runs on the flash.
EFI_STATUS Machine::Boot(const std::function<void()>& afterPowerOn, UINT32 storeFlags) {
  flash_->PowerOn();
  if (afterPowerOn) afterPowerOn();
  run_.reset();
  run_ = std::make_unique<Run>();
  gActive = this;
  Driver& d = run_->d;
  host::Firmware& fw = run_->fw;
  d.Platform = fw.Ops();
  gDriver = &d;

  // The store hand-over block: the areas it names now and the flags asked for.
  uint8_t hob[sizeof(StoreHob) - offsetof(StoreHob, MainArea)] = {};
  // Offsets count from MainArea, where the buffer starts: main area at 0, backup at 8, area size
  // at 16. Fields not written stay 0.
  WriteU64(hob + 0, mainArea_);
  WriteU64(hob + 8, backupArea_);
  WriteU32(hob + 16, uint32_t(areaSize_));
  WriteU32(hob + (offsetof(StoreHob, StoreFlags) - offsetof(StoreHob, MainArea)), storeFlags);
  host::HobListBuilder hobs;
  hobs.AddGuidExtension(STORE_HOB_GUID, hob, sizeof hob);
  d.Startup.HobList = fw.InstallHobList(hobs.Build());
  fw.Smm().InstallNew(FLASH_ACCESS_PROTOCOL_GUID, &run_->protocol);
  (void)fw.MemorySpace().Add(kBase, region_.size());  // the flash window

  if (secureBoot_) {
    fw.Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, run_->crypto.Interface());
    if (EFI_STATUS pool = CertPoolCreate(d); EFI_ERROR(pool)) return pool;
  }
  EFI_STATUS st = InitStores(d);
  if (EFI_ERROR(st)) return st;
  // Switched off after InitStores, which therefore runs the same way with either setting.
  if (!nameIndex_) NameIndexSwitchOff(d);
  if (secureBoot_) InitSecureBoot(d);
  return InitVariableLockList(d);
}

// Needs an earlier Boot, and the reference ends with the next one, which builds a new Driver.
Driver& Machine::D() { return run_->d; }

// A ResetDefaults operation is a restart with a flag, so its cut is armed by Boot after the power
// returns. Otherwise arm runs last, just before SetVariable. A delete is a call with size 0.
EFI_STATUS Machine::Apply(const Workload& w, const Op& op, const std::function<void()>& arm) {
  if (op.kind == Op::ResetDefaults) return Boot(arm, STORE_FLAG_RESET_DEFAULTS);
  // Set again because another machine may have run since this one booted, as when two take turns.
  gActive = this;
  const Var& v = w.vars[size_t(op.var)];
  UINT32 attributes = v.attributes | (op.kind == Op::Append ? EFI_VARIABLE_APPEND_WRITE : 0);
  if (op.kind == Op::Signed && op.update->append) attributes |= EFI_VARIABLE_APPEND_WRITE;
  UINTN size = op.kind == Op::Delete ? 0 : op.data.size();
  if (arm) arm();
  return SetVariable(D(), reinterpret_cast<const CHAR16*>(v.name.c_str()), &v.guid, attributes, size,
                     size == 0 ? nullptr : op.data.data());
}

// Reads the variables by name, then enumerates them and cross-checks the two lists. Oddities are
// appended to *problems and the model is returned all the same; an absent variable has no entry in
// it.
Model Machine::Observe(const Workload& w, std::string* problems) {
  Model m;
  Driver& d_ = D();
  Bytes& buffer = readBuffer_;
  for (size_t i = 0; i < w.vars.size(); ++i) {
    const Var& v = w.vars[i];
    // These entries describe another variable's record, which FindVariable locates inside the
    // driver. A timestamp becomes 8 bytes and mere presence becomes {1}, so CompareModels can
    // treat them like values.
    if (v.role == Var::StampOf || v.role == Var::RecordOf) {
      // The variable's records in the main store: their timestamp, or that there are any.
      const Var& of = w.vars[size_t(v.of)];
      UINT8* head = nullptr;
      VarStore* store = nullptr;
      if (FindVariable(d_, reinterpret_cast<const CHAR16*>(of.name.c_str()), &of.guid, nullptr, nullptr, nullptr,
                       nullptr, &head, nullptr, &store) &&
          head != nullptr) {
        if (v.role == Var::RecordOf) {
          m[int(i)] = {1};
          continue;
        }
        AuthState auth = {};
        ReadRecordAuthInfo(head, store, &auth);
        m[int(i)] = Bytes(8);
        WriteU64(m[int(i)].data(), auth.Stamp);
      }
      continue;
    }
    if (v.role != Var::Variable) continue;
    UINTN size = buffer.size();
    UINT32 attributes = 0;
    EFI_STATUS st = GetVariable(d_, reinterpret_cast<const CHAR16*>(v.name.c_str()), &v.guid, &attributes, &size,
                                buffer.data());
    if (st == EFI_NOT_FOUND) continue;
    if (st != EFI_SUCCESS) {
      *problems += "\n  GetVariable \"" + Narrow(v.name) + "\" answered " + std::to_string(st);
      continue;
    }
    // EFI_VARIABLE_APPEND_WRITE belongs to the call, so an appended variable must still show its
    // plain attributes.
    if (attributes != v.attributes)
      *problems += "\n  \"" + Narrow(v.name) + "\" has attributes " + std::to_string(attributes);
    m[int(i)] = Bytes(buffer.begin(), buffer.begin() + long(size));
  }
  // The enumeration yields exactly the variables the reads found, each once.
  std::set<int> seen;
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid{};
  // name and guid hold the previous answer, which is the input of the next call. The limit ends an
  // enumeration that goes round in circles.
  for (int n = 0;; ++n) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS st = GetNextVariableName(d_, &size, name.data(), &guid);
    if (st == EFI_NOT_FOUND) break;
    if (st != EFI_SUCCESS || n > 1000) {
      *problems += "\n  GetNextVariableName answered " + std::to_string(st) + " after " + std::to_string(n);
      break;
    }
    std::u16string got(reinterpret_cast<const char16_t*>(name.data()));
    int index = -1;
    for (size_t i = 0; i < w.vars.size(); ++i)
      if ((w.vars[i].role == Var::Variable || w.vars[i].role == Var::Unchecked) && w.vars[i].name == got &&
          std::memcmp(&w.vars[i].guid, &guid, sizeof guid) == 0)
        index = int(i);
    // Unchecked variables may appear or not. A hidden one matches no index and is reported as
    // unknown.
    if (index >= 0 && w.vars[size_t(index)].role == Var::Unchecked) continue;
    if (index < 0) {
      *problems += "\n  enumeration yields an unknown variable \"" + Narrow(got) + "\"";
    } else if (!seen.insert(index).second) {
      *problems += "\n  enumeration yields \"" + Narrow(got) + "\" twice";
    }
  }
  for (const auto& [var, value] : m)
    if (w.vars[size_t(var)].role == Var::Variable && seen.count(var) == 0)
      *problems += "\n  \"" + Narrow(w.vars[size_t(var)].name) + "\" is read but not enumerated";
  for (int var : seen)
    if (m.count(var) == 0)
      *problems += "\n  \"" + Narrow(w.vars[size_t(var)].name) + "\" is enumerated but not read";
  if (d_.Writer.ScratchInUse != 0)
    *problems += "\n  scratch buffers left in use: " + std::to_string(d_.Writer.ScratchInUse);
  return m;
}

// records must fit behind the header, and before the last 16 bytes if guid0 is given: in an area
// of 0x1000 the GUID starts at 0xFF0 and overwrites what is there.
std::vector<uint8_t> AreaImage(uint64_t size, uint8_t stored, const std::vector<uint8_t>& records,
                               const EFI_GUID* guid0) {
  std::vector<uint8_t> a(size, 0xFF);
  PutAreaHeader(a.data(), size, stored);
  std::copy(records.begin(), records.end(), a.begin() + kAreaPrefixSize);
  if (guid0 != nullptr) std::memcpy(&a[size - 16], guid0, 16);
  return a;
}

// Recognises three bytes written over erased ones, 6 bytes into a record that starts with NVAR:
// for a record at offset 0x100, a write at 0x106. flashBefore must predate the write, and a record
// created after that snapshot is not recognised. The first test also keeps the subtractions from
// wrapping.
bool IsLinkWrite(const WriteCall& call, const std::vector<uint8_t>& flashBefore) {
  if (call.length != 3 || call.address < kBase + 6) return false;
  uint64_t at = call.address - kBase;
  if (at + 3 > flashBefore.size()) return false;
  static const uint8_t kSignature[4] = {'N', 'V', 'A', 'R'};
  return std::memcmp(&flashBefore[at - 6], kSignature, 4) == 0 && flashBefore[at] == 0xFF &&
         flashBefore[at + 1] == 0xFF && flashBefore[at + 2] == 0xFF;
}

// k counts programmed bytes from 0 across the calls. With lengths 10, 3 and 20, k = 11 leaves 1
// after the first call and falls in the second; k = 33 is past the end and gives nullptr.
const WriteCall* WriteAtByte(const std::vector<WriteCall>& writes, uint64_t k) {
  for (const WriteCall& w : writes) {
    if (k < w.length) return &w;
    k -= w.length;
  }
  return nullptr;
}

}  // namespace reliability
