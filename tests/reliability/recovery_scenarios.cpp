#include "recovery_scenarios.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/area_bytes.h"
#include "writer/replacement.h"

namespace reliability {
namespace {

constexpr uint64_t kArea = 0x1000;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// The variables of every scenario.
enum VarIndex { kCounter, kSetup, kBootOrder, kBoot0001, kConOut, kFresh, kProducer, kProbe };
Workload Variables() {
  Workload w;
  w.vars = {
      {u"Counter", kVendor, kNvBsRt},   {u"Setup", kVendor, kNvBsRt},     {u"BootOrder", kGlobal, kNvBsRt},
      {u"Boot0001", kGlobal, kNvBsRt},  {u"ConOut", kGlobal, kNvBsRt},    {u"Fresh", kVendor, kNvBsRt},
      {u"Producer", kVendor, kNvBsRt},  {u"Probe", kVendor, kNvBsRt},
  };
  return w;
}

const Bytes kBootOrderValue = {1, 0};
const Bytes kBootOptionValue = {1, 0, 0, 0, 4, 0, 'L', 0, 0, 0, 0x7F, 0xFF, 4, 0};
const Bytes kConOutValue = {2, 1, 12, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};

std::string Disallowed(const Workload& w, const Allowed& allowed, const Model& seen) {
  std::string out;
  for (size_t v = 0; v < w.vars.size(); ++v) {
    auto it = seen.find(int(v));
    std::optional<Bytes> value = it == seen.end() ? std::nullopt : std::optional<Bytes>(it->second);
    auto a = allowed.find(int(v));
    bool ok = a == allowed.end() ? !value : std::find(a->second.begin(), a->second.end(), value) != a->second.end();
    if (ok) continue;
    out += "\n  \"" + Narrow(w.vars[v].name) + "\" holds " + ValueText(value) + "; allowed:";
    if (a == allowed.end()) out += " absent";
    for (size_t k = 0; a != allowed.end() && k < a->second.size(); ++k) out += (k ? " or " : " ") + ValueText(a->second[k]);
  }
  return out;
}

// A store area as an outside producer places it: the producer's header with
// the given stored state byte, records holding `values` (written by a driver
// over a scratch region, as the same format), the GuidTable at its end.
Bytes ProducerArea(const Workload& w, const Model& values, uint8_t stored) {
  Machine scratch(kArea);
  EXPECT_EQ(scratch.Boot(), EFI_SUCCESS);
  for (const auto& [var, value] : values) EXPECT_EQ(scratch.Apply(w, {Op::Set, var, value}), EFI_SUCCESS);
  Bytes area(kArea);
  scratch.Flash().PeekRange(scratch.D().Writer.FlashDevice.MainArea, area.data(), kArea);
  PutAreaHeader(area.data(), kArea, stored);
  return area;
}

constexpr uint8_t kStoredInUse = 0xF0;
constexpr uint8_t kStoredAsBuilt = 0xF8;

Model Protected() {
  return {{kBootOrder, kBootOrderValue}, {kBoot0001, kBootOptionValue}, {kConOut, kConOutValue}};
}

Model With(Model m, const Model& more) {
  for (const auto& [var, value] : more) m[var] = value;
  return m;
}

Allowed Exactly(const Model& m) {
  Allowed a;
  for (const auto& [var, value] : m) a[var] = {value};
  return a;
}

// The variables carried into a new area where it lacks them: a cut before
// the carry-over completed leaves the new area as its producer placed it, and
// a start-up takes such an area over as it is.
Allowed MaybeCarried(Allowed a, const Model& carried) {
  for (const auto& [var, value] : carried)
    if (a.count(var) == 0) a[var] = {std::nullopt, value};
  return a;
}

// ---- scenarios ----------------------------------------------------------------------------

void Place(Machine& m, int area, const Bytes& bytes) { m.Flash().Poke(m.Area(area), bytes.data(), bytes.size()); }

// A start-up that is cut.
void BootCut(Machine& m, const Workload&, const std::function<void()>& cutFromHere) { (void)m.Boot(cutFromHere); }

const Model kOld = {{kCounter, {1}}, {kSetup, {2, 2}}};
const Model kProducerValues = {{kCounter, {7, 7, 7}}, {kProducer, {9}}};
const Bytes kFreshValue(500, 0x3C);

// A store in area 0 with the protected variables and a few others.
Allowed InUseStore(Machine& m, const Workload& w, const Model& values) {
  Place(m, 0, ProducerArea(w, values, kStoredInUse));
  return Exactly(values);
}

// A store whose free space is nearly used up, with a superseded value that a
// compaction drops, so that the next write of "Fresh" compacts; the commit of
// that compaction fails at its retire byte (retireFails) or at its mark byte,
// without a cut, and the store is reloaded from the old area: the write and
// its commit are what is cut.  Without a cut "Fresh" stays absent, as the
// error says; a cut that tears the mark byte may leave the new area marked.
Allowed NearlyFull(Machine& m, const Workload& w) {
  EXPECT_EQ(m.Boot(), EFI_SUCCESS);
  Model values = With(kOld, Protected());
  values[kProducer] = Bytes(kArea - 1400, 0x5A);
  EXPECT_EQ(m.Apply(w, {Op::Set, kSetup, Bytes(600, 0x66)}), EFI_SUCCESS);
  for (const auto& [var, value] : values) EXPECT_EQ(m.Apply(w, {Op::Set, var, value}), EFI_SUCCESS);
  Allowed a = Exactly(values);
  a[kFresh] = {std::nullopt, kFreshValue};
  return a;
}
void FailedCommit(Machine& m, const Workload& w, const std::function<void()>& cutFromHere, bool retireFails) {
  (void)m.Boot();
  // The commit's programmed bytes end with the retire byte and then the mark byte.
  std::vector<uint8_t> before = m.Flash().Snapshot();
  uint64_t p0 = m.Flash().Stats().BytesProgrammed;
  uint64_t b0 = m.Flash().Stats().BlocksErased;
  EXPECT_EQ(m.Apply(w, {Op::Set, kFresh, kFreshValue}), EFI_SUCCESS);
  uint64_t programmed = m.Flash().Stats().BytesProgrammed - p0;
  EXPECT_NE(m.Flash().Stats().BlocksErased, b0) << "the write compacts";
  m.Flash().Restore(before);
  (void)m.Boot();
  m.Flash().FailAfterProgrammedBytes(programmed - (retireFails ? 2 : 1));
  cutFromHere();
  (void)m.Apply(w, {Op::Set, kFresh, kFreshValue});
}

void SwitchToAreas2And3(Machine& m, const Workload&, const std::function<void()>& cutFromHere) {
  (void)m.Boot();
  cutFromHere();
  (void)SwitchFlashAreas(m.D(), m.Area(2), m.Area(3), kArea);
}

}  // namespace

const std::vector<Scenario>& RecoveryScenarios() {
  static const std::vector<Scenario> kScenarios = {
    {"formatting_erased", true, 2, true, [](Machine&, const Workload&) { return Allowed{}; }, BootCut, nullptr},
    {"formatting_erased_one_area", false, 2, true, [](Machine&, const Workload&) { return Allowed{}; }, BootCut,
     nullptr},
    {"rebuilt_behind_damaged_state", true, 2, true,
     [](Machine& m, const Workload& w) {
       // A sound header over records whose state byte reads erased, and
       // garbage: the store is rebuilt into the other area, not formatted.
       Bytes area = ProducerArea(w, kOld, 0xFF);
       Place(m, 0, area);
       Bytes garbage(kArea);
       for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 151 + 7);
       Place(m, 1, garbage);
       return Exactly(kOld);
     },
     BootCut, nullptr},
    {"takeover_at_start_up", true, 2, true,
     [](Machine& m, const Workload& w) {
       InUseStore(m, w, With(kOld, Protected()));
       Place(m, 1, ProducerArea(w, kProducerValues, kStoredAsBuilt));
       // A start-up takes the producer's area as it is.
       return Exactly(kProducerValues);
     },
     BootCut, nullptr},
    {"takeover_at_start_up_partner_erased", true, 2, true,
     [](Machine& m, const Workload& w) {
       Place(m, 0, ProducerArea(w, kProducerValues, kStoredAsBuilt));
       return Exactly(kProducerValues);
     },
     BootCut, nullptr},
    {"link_completion", true, 2, true,
     [](Machine& m, const Workload& w) {
       // An update of "Counter" cut inside its link, one of the three bytes programmed.
       EXPECT_EQ(m.Boot(), EFI_SUCCESS);
       for (const auto& [var, value] : kOld) EXPECT_EQ(m.Apply(w, {Op::Set, var, value}), EFI_SUCCESS);
       std::vector<uint8_t> before = m.Flash().Snapshot();
       Op update{Op::Set, kCounter, {3, 3}};
       uint64_t p0 = m.Flash().Stats().BytesProgrammed;
       EXPECT_EQ(m.Apply(w, update), EFI_SUCCESS);
       uint64_t programmed = m.Flash().Stats().BytesProgrammed - p0;
       m.Flash().Restore(before);
       EXPECT_EQ(m.Boot(), EFI_SUCCESS);
       m.Flash().CutPowerAfterProgrammedBytes(programmed - 2);
       (void)m.Apply(w, update);
       EXPECT_TRUE(m.Flash().PoweredOff());
       Allowed a = Exactly(kOld);
       a[kCounter] = {Bytes{1}, Bytes{3, 3}};
       return a;
     },
     BootCut, nullptr},
    {"recovery_after_failed_retire", true, 2, false, NearlyFull,
     [](Machine& m, const Workload& w, const std::function<void()>& from) { FailedCommit(m, w, from, true); },
     nullptr},
    {"recovery_after_failed_mark", true, 2, false, NearlyFull,
     [](Machine& m, const Workload& w, const std::function<void()>& from) { FailedCommit(m, w, from, false); },
     nullptr},
    {"takeover_while_running", true, 2, true,
     [](Machine& m, const Workload& w) {
       InUseStore(m, w, With(kOld, Protected()));
       Allowed a = MaybeCarried(Exactly(kProducerValues), Protected());
       a[kFresh] = {std::nullopt, kFreshValue};
       return a;
     },
     [](Machine& m, const Workload& w, const std::function<void()>& cutFromHere) {
       (void)m.Boot();
       // The producer places its area while the driver runs; the next write notices.
       Place(m, 1, ProducerArea(w, kProducerValues, kStoredAsBuilt));
       cutFromHere();
       (void)m.Apply(w, {Op::Set, kFresh, kFreshValue});
     },
     nullptr},
    {"switch_flash_areas", true, 4, true,
     [](Machine& m, const Workload& w) {
       InUseStore(m, w, With(kOld, Protected()));
       Place(m, 2, ProducerArea(w, kProducerValues, kStoredAsBuilt));
       return MaybeCarried(Exactly(kProducerValues), Protected());
     },
     SwitchToAreas2And3, [](Machine& m) { m.HandOver(m.Area(2), m.Area(3)); }},
    {"switch_flash_areas_old_areas_after", true, 4, true,
     [](Machine& m, const Workload& w) {
       Allowed a = InUseStore(m, w, With(kOld, Protected()));
       Place(m, 2, ProducerArea(w, kProducerValues, kStoredAsBuilt));
       return a;  // the switch never writes the areas it leaves
     },
     SwitchToAreas2And3, nullptr},
  };
  return kScenarios;
}

// ---- one run -------------------------------------------------------------------------------

ScenarioRun::ScenarioRun(const Scenario& scenario)
    : sc_(scenario), w_(Variables()), m_(kArea, scenario.twoAreas, scenario.regionAreas) {
  HandOverFirstAreas();
  allowed_ = sc_.setUp(m_, w_);
  initial_ = m_.Flash().Snapshot();
}

void ScenarioRun::HandOverFirstAreas() { m_.HandOver(m_.Area(0), sc_.twoAreas ? m_.Area(1) : 0); }

void ScenarioRun::RunProcedure(const Cut* cut, const std::function<void()>& atStart) {
  m_.Flash().Restore(initial_);
  HandOverFirstAreas();
  sc_.run(m_, w_, [&] {
    if (atStart) atStart();
    if (cut != nullptr) cut->Arm(m_.Flash());
  });
  if (sc_.afterwards) sc_.afterwards(m_);
}

ScenarioRun::Footprint ScenarioRun::Reference() {
  Footprint f, start;
  RunProcedure(nullptr, [&] {
    start = {m_.Writes().size(), m_.Flash().Stats().BytesProgrammed, m_.Flash().Stats().BlocksErased};
  });
  f.writes = m_.Writes().size() - start.writes;
  f.programmed = m_.Flash().Stats().BytesProgrammed - start.programmed;
  f.blocks = m_.Flash().Stats().BlocksErased - start.blocks;
  return f;
}

bool ScenarioRun::RunWithCut(const Cut& cut) {
  RunProcedure(&cut, nullptr);
  return m_.Flash().PoweredOff();
}

std::string ScenarioRun::Check(const std::vector<uint8_t>& flash, uint8_t probe, StartUpCalls* calls) {
  m_.Flash().Restore(flash);
  m_.ClearLog();
  const uint64_t refused = m_.Flash().Stats().RefusedBitSets;
  const uint64_t erased0 = m_.Flash().Stats().BlocksErased;
  std::string problems;
  if (EFI_STATUS b = m_.Boot(); b != EFI_SUCCESS) problems += "\n  the start-up answered " + std::to_string(b);
  if (calls != nullptr) *calls = {m_.Writes().size(), m_.Flash().Stats().BlocksErased - erased0};
  Model seen = m_.Observe(w_, &problems);
  problems += Disallowed(w_, allowed_, seen);
  // The store takes a write, and the next start-up shows the same.
  Bytes value = {probe, 0x55};
  if (EFI_STATUS s = m_.Apply(w_, {Op::Set, kProbe, value}); s != EFI_SUCCESS)
    problems += "\n  a write after the start-up answered " + std::to_string(s);
  seen[kProbe] = value;
  if (EFI_STATUS b = m_.Boot(); b != EFI_SUCCESS) problems += "\n  the next start-up answered " + std::to_string(b);
  problems += CompareModels(w_, seen, m_.Observe(w_, &problems));
  if (m_.Flash().Stats().RefusedBitSets != refused) problems += "\n  a program asked the flash to set a bit back to 1";
  return problems;
}

}  // namespace reliability
