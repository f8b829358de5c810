// A damaged record loses at most itself.  Every record of stores of several
// shapes has its Size, Next and Flags fields and bytes of its signature
// damaged in turn (a table of damage kinds); after each damage the driver
// starts, every variable is read and enumerated, a variable is written, the
// store is compacted and the driver starts again.  Each time, every variable
// but the damaged record's own holds its value; that one is absent, or holds
// its newest value or an older one (a copy the store still has).  Values that
// hold a record signature and a plausible header never become variables.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "platform/mem.h"
#include "state/varstore.h"
#include "store/record.h"
#include "store/scan.h"
#include "support/area_bytes.h"
#include "support/image_builder.h"
#include "writer/compaction.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"
#include "workload.h"

namespace reliability {
namespace {

constexpr uint64_t kArea = 0x4000;
constexpr EFI_GUID kVendor = {0x5A5A0029, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kPlain = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A value that holds two complete records of its own and a lone plausible
// header: no walk may take them for variables.
Bytes WithRecordsInside(uint8_t fill) {
  Bytes v(12, fill);
  for (int i = 0; i < 2; ++i) {
    const Bytes inner = {'N', 'V', 'A', 'R', 20, 0, 0xFF, 0xFF, 0xFF, 0x83, 0, 'P', 'h', uint8_t('0' + i), 0, 1, 2, 3, 4, 5};
    v.insert(v.end(), inner.begin(), inner.end());
  }
  const Bytes lone = {'N', 'V', 'A', 'R', 0x40, 0, 0xFF, 0xFF, 0xFF, 0x83, 0, 'Q', 0};
  v.insert(v.end(), lone.begin(), lone.end());
  v.insert(v.end(), 7, fill);
  return v;
}

Bytes ValueOf(int var, int version) {
  Bytes v(size_t(3 + (var * 7 + version * 5) % 37), 0);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(var * 16 + version + i);
  return v;
}

// A store to damage: the machine's flash with it in place, the variables,
// what they hold and every value each held before.
struct Store {
  Workload w;
  Model model;
  std::map<int, std::set<Bytes>> history;
  // Variables that live or die with another one (the defaults of a
  // defaults store go with the variable that holds it).
  std::map<int, int> partOf;
  std::vector<uint8_t> flash;
  uint64_t area = 0;  // the area in use, from the region's base
};

int AddVar(Store& s, const std::u16string& name, UINT32 attributes = kPlain, const EFI_GUID& guid = kVendor) {
  s.w.vars.push_back({name, guid, attributes});
  return int(s.w.vars.size() - 1);
}

void Hold(Store& s, int var, const Bytes& value) {
  if (s.model.count(var)) s.history[var].insert(s.model[var]);
  s.model[var] = value;
}

void Run(Machine& m, Store& s, Op op) {
  ASSERT_EQ(m.Apply(s.w, op), EFI_SUCCESS) << Describe(s.w, op);
  Model before = s.model;
  ApplyToModel(op, s.model);
  for (const auto& [var, value] : before)
    if (!s.model.count(var) || s.model[var] != value) s.history[var].insert(value);
}

// Chains of updates written by the driver: creates, updates, appends, a delete.
void WriteChains(Machine& m, Store& s) {
  for (int i = 0; i < 12; ++i) AddVar(s, u"Var" + std::u16string(1, char16_t('A' + i)));
  for (int i = 0; i < 12; ++i) Run(m, s, {Op::Set, i, i == 5 ? WithRecordsInside(0x11) : ValueOf(i, 0)});
  for (int round = 1; round <= 3; ++round)
    for (int i = 0; i < 12; i += 1 + round) Run(m, s, {Op::Set, i, i == 5 ? WithRecordsInside(uint8_t(round)) : ValueOf(i, round)});
  for (int i = 1; i < 12; i += 4) Run(m, s, {Op::Append, i, {0xA0, uint8_t(i)}});
  Run(m, s, {Op::Delete, 10, {}});
}

Store DriverWritten(bool compacted) {
  Store s;
  Machine m(kArea);
  EXPECT_EQ(m.Boot(), EFI_SUCCESS);
  WriteChains(m, s);
  if (compacted) {
    Driver& d = m.D();
    VarStore& nv = *d.Store.List.NvStore;
    VarStore image = {};
    EXPECT_EQ(BuildCompactedStore(d, nv, nullptr, nullptr, image, nullptr), EFI_SUCCESS);
    EXPECT_EQ(CommitCompactedStore(d, nv, image, nv.Device), EFI_SUCCESS);
    ScratchGive(d, image.Begin);
    for (int i = 0; i < 12; i += 3) Run(m, s, {Op::Set, i, ValueOf(i, 9)});
  }
  s.flash = m.Flash().Snapshot();
  // The area in use: its state byte, the last of its headers, reads 0xF0.
  for (int a = 0; a < 2; ++a)
    if (s.flash[m.Area(a) - m.Area(0) + kAreaPrefixSize - 1] == 0xF0) s.area = m.Area(a) - m.Area(0);
  return s;
}

// An area laid out by the builder: the area header, then the records.
void Place(Store& s, ImageBuilder& b) {
  Machine m(kArea);
  s.flash = m.Flash().Snapshot();
  std::vector<uint8_t> header = AreaImage(kArea, 0xF0);
  std::copy(header.begin(), header.begin() + long(kAreaPrefixSize), b.Data());
  std::copy(b.Data(), b.Data() + kArea, s.flash.begin());
}

// Authenticated heads and continuations with their trailers, beside plain records.
Store Authenticated() {
  Store s;
  ImageBuilder b(kArea, kAreaPrefixSize);
  std::array<uint8_t, 32> digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = uint8_t(0x30 + i);
  for (int i = 0; i < 8; ++i) {
    const bool auth = i % 2 == 0;
    const std::u16string name = u"Auth" + std::u16string(1, char16_t('0' + i));
    const int var = AddVar(s, name, auth ? kPlain | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS : kPlain);
    RecordOptions head;
    if (auth) head.trailer = Trailer::AuthHead(0x20, 100 + i, digest);
    const Bytes first = i == 4 ? WithRecordsInside(0x44) : ValueOf(i, 0);
    const Rec& h = b.Head(name, kVendor, NVAR_FLAG_RUNTIME | (auth ? NVAR_FLAG_AUTH_WRITE : 0), first, head);
    Hold(s, var, first);
    for (int u = 1; u <= i % 3; ++u) {
      RecordOptions cont;
      if (auth) cont.trailer = Trailer::AuthContinuation(200 + u);
      b.Update(h, ValueOf(i, u), auth ? NVAR_FLAG_AUTH_WRITE : 0, cont);
      Hold(s, var, ValueOf(i, u));
    }
  }
  Place(s, b);
  return s;
}

// The main store holding "StdDefaults" with a store of defaults nested in its
// value: defaults shown where the main store has no record of its own.
Store Defaults() {
  Store s;
  ImageBuilder nested(0x300);
  ImageBuilder b(kArea, kAreaPrefixSize);
  const int std = AddVar(s, u"StdDefaults", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                         DEFAULTS_VENDOR_GUID);
  for (int i = 0; i < 6; ++i) {
    const std::u16string name = u"Def" + std::u16string(1, char16_t('0' + i));
    const int var = AddVar(s, name);
    nested.Head(name, kVendor, NVAR_FLAG_RUNTIME, ValueOf(20 + i, 0));
    s.model[var] = ValueOf(20 + i, 0);
    s.partOf[var] = std;
  }
  b.Head(u"Early", kVendor, NVAR_FLAG_RUNTIME, ValueOf(1, 1));
  Hold(s, AddVar(s, u"Early"), ValueOf(1, 1));
  b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, nested.Copy());
  Hold(s, std, nested.Copy());
  // A variable of its own over two of the defaults, one updated.
  for (int i : {1, 4}) {
    const std::u16string name = u"Def" + std::u16string(1, char16_t('0' + i));
    const Rec& h = b.Head(name, kVendor, NVAR_FLAG_RUNTIME, ValueOf(30 + i, 0));
    s.partOf.erase(1 + i);
    s.history[1 + i].insert(s.model[1 + i]);  // its default shows when its own record is lost
    s.model[1 + i] = ValueOf(30 + i, 0);
    if (i == 4) {
      b.Update(h, ValueOf(30 + i, 1));
      Hold(s, 1 + i, ValueOf(30 + i, 1));
    }
  }
  for (int i = 0; i < 4; ++i) {
    const std::u16string name = u"Late" + std::u16string(1, char16_t('0' + i));
    const int var = AddVar(s, name);
    const Rec& h = b.Head(name, kVendor, NVAR_FLAG_RUNTIME, ValueOf(40 + i, 0));
    Hold(s, var, ValueOf(40 + i, 0));
    if (i % 2) {
      b.Update(h, ValueOf(40 + i, 1));
      Hold(s, var, ValueOf(40 + i, 1));
    }
  }
  Place(s, b);
  return s;
}

// One kind of damage to one record: the bytes at offset..offset+n of the
// record replaced by what `change` makes of them.
struct Damage {
  const char* field;
  const char* kind;
  size_t offset;
  size_t length;
  std::function<void(uint8_t*)> change;
};

const Damage kDamage[] = {
    {"Size", "0xFFFF", 4, 2, [](uint8_t* p) { WriteU16(p, 0xFFFF); }},
    {"Size", "0", 4, 2, [](uint8_t* p) { WriteU16(p, 0); }},
    {"Size", "one more", 4, 2, [](uint8_t* p) { WriteU16(p, uint16_t(ReadU16(p) + 1)); }},
    {"Size", "one less", 4, 2, [](uint8_t* p) { WriteU16(p, uint16_t(ReadU16(p) - 1)); }},
    {"Size", "shorter than a header", 4, 2, [](uint8_t* p) { WriteU16(p, 6); }},
    {"Size", "high bit flipped", 4, 2, [](uint8_t* p) { WriteU16(p, uint16_t(ReadU16(p) ^ 0x0400)); }},
    {"Next", "0", 6, 3, [](uint8_t* p) { WriteU24(p, 0); }},
    {"Next", "bit flipped", 6, 3, [](uint8_t* p) { WriteU24(p, ReadU24(p) ^ 0x000010); }},
    {"Next", "none", 6, 3, [](uint8_t* p) { WriteU24(p, NVAR_NEXT_NONE); }},
    {"Flags", "valid bit flipped", 9, 1, [](uint8_t* p) { *p ^= NVAR_FLAG_VALID; }},
    {"Flags", "data-only bit flipped", 9, 1, [](uint8_t* p) { *p ^= NVAR_FLAG_DATA_ONLY; }},
    {"Flags", "trailer bit flipped", 9, 1, [](uint8_t* p) { *p ^= NVAR_FLAG_EXT_HEADER; }},
    {"Flags", "0xFF", 9, 1, [](uint8_t* p) { *p = 0xFF; }},
    {"Flags", "0", 9, 1, [](uint8_t* p) { *p = 0; }},
    {"Signature", "first byte 0", 0, 1, [](uint8_t* p) { *p = 0; }},
    {"Signature", "third byte flipped", 2, 1, [](uint8_t* p) { *p ^= 0xFF; }},
    {"Signature", "erased", 0, 4, [](uint8_t* p) { WriteU32(p, 0xFFFFFFFF); }},
};

// The records of the area in use, each with the variable it belongs to (-1:
// none) and whether it is a live head.
std::vector<std::tuple<uint64_t, int, bool>> RecordsOf(Store& s) {
  VarStore v = {};
  v.Begin = s.flash.data() + s.area;
  v.Size = kArea;
  v.HeaderSize = uint32_t(kAreaPrefixSize);
  v.Kind = VARSTORE_NON_VOLATILE;
  ScanStore(v);
  LocateFreeSpace(v);
  std::map<uint64_t, int> owner;
  std::vector<uint64_t> all;
  RecordStep step;
  for (bool more = FirstRecordStep(v, &step); more; more = NextRecordStep(v, &step)) {
    EXPECT_TRUE(step.WellFormed) << "the undamaged store holds debris at " << step.Offset;
    all.push_back(step.Offset);
  }
  for (uint64_t off : all) {
    UINT8* h = v.Begin + off;
    if (RecordFlags(h) & NVAR_FLAG_DATA_ONLY) continue;
    int var = -1;
    for (size_t i = 0; i < s.w.vars.size(); ++i)
      if (MatchVariable(h, reinterpret_cast<const CHAR16*>(s.w.vars[i].name.c_str()), &s.w.vars[i].guid, nullptr, v))
        var = int(i);
    for (UINT8* r = h;; r += RecordNext(r)) {
      owner[uint64_t(r - v.Begin)] = var;
      if (RecordNext(r) == NVAR_NEXT_NONE || !IsWellFormedRecord(r + RecordNext(r), v)) break;
    }
  }
  std::vector<std::tuple<uint64_t, int, bool>> out;
  for (uint64_t off : all) out.push_back({off, owner.count(off) ? owner[off] : -1, IsLiveHead(v.Begin + off)});
  return out;
}

struct Figures {
  uint64_t cases = 0, lostBeyond = 0, damagedLost = 0, damagedOlder = 0, damagedNewest = 0, misnamed = 0;
};

// What the driver shows against the store's model: "" when every variable but
// `damaged` (and those part of it) holds its value and that one is absent or
// holds one of its values.  Counts beyond the damaged variable go into lostBeyond.
std::string Judge(const Store& s, int damaged, const Model& seen, std::string problems, bool flags, Figures& f,
                  const char* when) {
  std::string out;
  auto ofDamaged = [&](int var) {
    if (var == damaged) return true;
    auto p = s.partOf.find(var);
    return p != s.partOf.end() && p->second == damaged;
  };
  for (size_t i = 0; i < s.w.vars.size(); ++i) {
    const int var = int(i);
    auto want = s.model.find(var);
    auto got = seen.find(var);
    const std::optional<Bytes> w = want == s.model.end() ? std::nullopt : std::optional<Bytes>(want->second);
    const std::optional<Bytes> g = got == seen.end() ? std::nullopt : std::optional<Bytes>(got->second);
    if (w == g) continue;
    if (ofDamaged(var) || damaged < 0) {
      auto h = s.history.find(var);
      if (!g || (h != s.history.end() && h->second.count(*g))) continue;
      // A damaged record read in place of its variable's value: lost all the same.
      if (var == damaged) continue;
    }
    ++f.lostBeyond;
    out += std::string("\n  ") + when + ": " + Narrow(s.w.vars[i].name) + " holds " + ValueText(g) + ", not " + ValueText(w);
  }
  // A damaged Flags byte may make its record read under another name (its
  // name read from elsewhere in it); no other damage shows a name that is not there.
  for (size_t at = 0; (at = problems.find("unknown variable", at)) != std::string::npos; ++at)
    if (flags) ++f.misnamed;
  if (!flags && !problems.empty()) out += std::string("\n  ") + when + ":" + problems;
  return out;
}

void Sweep(const char* shape, Store s, Figures& total) {
  const auto records = RecordsOf(s);
  ASSERT_GE(records.size(), 10u);
  {  // Undamaged, the store shows its variables and nothing else (no record inside a value).
    Machine m(kArea);
    m.Flash().Restore(s.flash);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS) << shape;
    std::string problems;
    EXPECT_EQ(CompareModels(s.w, s.model, m.Observe(s.w, &problems)), "") << shape;
    EXPECT_EQ(problems, "") << shape;
  }
  const int probe = AddVar(s, u"Probe");
  for (size_t r = 0; r < records.size(); ++r) {
    const auto [offset, owner, liveHead] = records[r];
    for (const Damage& dmg : kDamage) {
      std::vector<uint8_t> flash = s.flash;
      uint8_t* at = flash.data() + s.area + offset + dmg.offset;
      const std::vector<uint8_t> before(at, at + dmg.length);
      dmg.change(at);
      if (std::equal(before.begin(), before.end(), at)) continue;  // no change to this record
      const std::string where = std::string(shape) + ": record " + std::to_string(r) + " at " +
                                std::to_string(offset) + ", " + dmg.field + " " + dmg.kind;
      const bool flags = std::string(dmg.field) == "Flags";
      Figures f;
      std::string failures;
      Machine m(kArea);
      m.Flash().Restore(flash);
      ASSERT_EQ(m.Boot(), EFI_SUCCESS) << where;
      std::string problems;
      const Model started = m.Observe(s.w, &problems);
      failures += Judge(s, owner, started, problems, flags, f, "start-up");

      // A write of another variable.
      Store after = s;
      problems.clear();
      EXPECT_EQ(m.Apply(s.w, {Op::Set, probe, {0x29, uint8_t(r)}}), EFI_SUCCESS) << where;
      after.model[probe] = {0x29, uint8_t(r)};
      Model written = m.Observe(s.w, &problems);
      failures += Judge(after, owner, written, problems, flags, f, "after a write");

      // A compaction keeps what the walk found.
      problems.clear();
      Driver& d = m.D();
      VarStore& nv = *d.Store.List.NvStore;
      VarStore image = {};
      host::StatusCodes& codes = static_cast<host::Firmware*>(d.Platform->Context)->StatusCodeLog();
      EXPECT_EQ(BuildCompactedStore(d, nv, nullptr, nullptr, image, nullptr), EFI_SUCCESS) << where;
      EXPECT_EQ(CommitCompactedStore(d, nv, image, nv.Device), EFI_SUCCESS) << where;
      ScratchGive(d, image.Begin);
      const Model compacted = m.Observe(s.w, &problems);
      if (compacted != written) failures += "\n  the compaction changed what the store shows";
      // Since the start-up: a loss is reported only for a damaged live head
      // (or a record that damaged Flags make one), and always for one whose
      // variable a rewrite dropped, unless the damage left what a deletion,
      // a continuation or a write cut short leaves (no walk can tell those
      // apart from their sound forms).
      const size_t reported = codes.Count(EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_VARIABLE_LOST);
      const bool looksSound = flags || std::string(dmg.kind) == "erased";
      if (reported != 0 && !liveHead && !flags) failures += "\n  a loss is reported for a record that is no live head";
      if (liveHead && !looksSound && s.model.count(owner) && !compacted.count(owner) && reported == 0)
        failures += "\n  the variable lost is not reported";

      // A restart shows what the compaction kept.
      problems.clear();
      ASSERT_EQ(m.Boot(), EFI_SUCCESS) << where;
      const Model restarted = m.Observe(s.w, &problems);
      if (restarted != compacted) failures += "\n  the restart changed what the store shows";
      failures += Judge(after, owner, restarted, problems, flags, f, "after the restart");

      EXPECT_EQ(failures, "") << where;
      ++total.cases;
      total.lostBeyond += f.lostBeyond;
      total.misnamed += f.misnamed ? 1 : 0;
      if (owner >= 0) {
        auto g = restarted.find(owner);
        auto w = s.model.find(owner);
        if (g == restarted.end()) {
          total.damagedLost += w != s.model.end();
        } else if (w != s.model.end() && g->second == w->second) {
          ++total.damagedNewest;
        } else {
          ++total.damagedOlder;
        }
      }
    }
  }
}

TEST(Damage, ADamagedRecordLosesAtMostItself) {
  Figures f;
  uint64_t records = 0;
  struct Shape {
    const char* name;
    std::function<Store()> make;
  };
  const Shape shapes[] = {
      {"chains of updates", [] { return DriverWritten(false); }},
      {"after a compaction into the other area", [] { return DriverWritten(true); }},
      {"authenticated records", Authenticated},
      {"nested defaults store", Defaults},
  };
  for (const Shape& shape : shapes) {
    Store s = shape.make();
    records += RecordsOf(s).size();
    Sweep(shape.name, std::move(s), f);
  }
  EXPECT_EQ(f.lostBeyond, 0u);
  std::printf("[ figures  ] damage: %zu stores, %" PRIu64 " records, 4 fields, %zu damage kinds, %" PRIu64
              " cases; variables lost beyond the damaged one: %" PRIu64 "; the damaged one lost %" PRIu64
              ", older value %" PRIu64 ", newest value %" PRIu64 "; read under another name (Flags) %" PRIu64 "\n",
              std::size(shapes), records, std::size(kDamage), f.cases, f.lostBeyond, f.damagedLost, f.damagedOlder,
              f.damagedNewest, f.misnamed);
}

}  // namespace
}  // namespace reliability
