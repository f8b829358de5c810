/*
 * Runs a seeded workload through simulated machines and holds each status, the variables read back
 * and the raw flash against a model computed by Expect. Reference leaves one Step per operation;
 * after a fault, Classify matches what the store shows with that Step's states, ModelOf fetches
 * the matching one, and GoesOn carries the workload on from there. Machines need their initial
 * flash and a Boot before an operation is applied. Fail turns a mismatch into a message with its
 * replay command.
 */
#include "sweep.h"

#include <cstdlib>

namespace reliability {

// SEEDS counts only while SEED is unset or 0: SEEDS=5 gives seeds 1 to 5, whereas SEED=7 gives 7
// to 7 whatever SEEDS says.
SweepSettings SweepSettings::FromEnvironment(int shapeSeeds) {
  SweepSettings s;
  uint64_t seeds = EnvOr("SMMVAR_RELIABILITY_SEEDS", uint64_t(shapeSeeds));
  s.firstSeed = EnvOr("SMMVAR_RELIABILITY_SEED", 0);
  // Settled before a firstSeed of 0 becomes 1; the other way round, lastSeed would be 1 and SEEDS
  // would have no effect.
  s.lastSeed = s.firstSeed != 0 ? s.firstSeed : seeds;
  if (s.firstSeed == 0) s.firstSeed = 1;
  s.ops = int(EnvOr("SMMVAR_RELIABILITY_OPS", 200));
  // Operation 0 can be asked for, so the variable's presence is tested apart from its value.
  s.onlyOp = std::getenv("SMMVAR_RELIABILITY_OP") ? int64_t(EnvOr("SMMVAR_RELIABILITY_OP", 0)) : -1;
  s.after = int(EnvOr("SMMVAR_RELIABILITY_AFTER", 3));
  s.nameIndex = EnvOr("SMMVAR_RELIABILITY_INDEX", 1) != 0;
  return s;
}

std::string SweepSettings::Replay(uint64_t seed, size_t op) const {
  return "SMMVAR_RELIABILITY_SEED=" + std::to_string(seed) + " SMMVAR_RELIABILITY_OP=" + std::to_string(op) +
         " SMMVAR_RELIABILITY_OPS=" + std::to_string(ops) + (nameIndex ? "" : " SMMVAR_RELIABILITY_INDEX=0");
}

// steps[i] belongs to w.ops[i], so steps must not be longer than w.ops. The counters overlap: a
// refused signed update adds to ops, signedUpdates and refusedUpdates.
void WorkloadCounts::Add(const Workload& w, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    ++ops;
    if (s.erasedBlocks != 0) ++compactions;
    if (s.squeezed) ++squeezes;
    if (s.between) ++twoRecords;
    if (s.status == EFI_OUT_OF_RESOURCES) ++outOfResources;
    if (w.ops[i].kind == Op::ResetDefaults) ++resets;
    if (w.ops[i].kind == Op::Signed) {
      ++signedUpdates;
      if (EFI_ERROR(s.status)) ++refusedUpdates;
    }
  }
}

std::string WorkloadCounts::Text() const {
  std::string t = std::to_string(ops) + " ops, " + std::to_string(compactions) + " compactions";
  if (signedUpdates + resets + squeezes + outOfResources != 0)
    t += " (" + std::to_string(squeezes) + (squeezes == 1 ? " squeeze), " : " squeezes), ") + std::to_string(outOfResources) +
         " out of resources, " + std::to_string(resets) + " resets to defaults, " + std::to_string(signedUpdates) +
         " signed updates (" + std::to_string(refusedUpdates) + " refused, " + std::to_string(twoRecords) +
         " PK changes with the mode)";
  return t;
}

// Both switches are set before the machine is handed out because Boot acts on them. No driver runs
// on it yet.
std::unique_ptr<Machine> WorkloadSweep::NewMachine(bool twoAreas) const {
  auto m = std::make_unique<Machine>(GetParam().areaSize, twoAreas);
  m->UseSecureBoot(GetParam().everything);
  m->UseNameIndex(settings_.nameIndex);
  return m;
}

// opIndex has to be below w.ops.size(), since the message describes that operation; a failure
// after the last one is reported under the last index.
void WorkloadSweep::Fail(uint64_t seed, size_t opIndex, const Workload& w, const std::string& where,
                         const std::string& what) {
  if (++failures_ > 12) return;  // the first ones tell the story
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string text = "workload " + std::string(GetParam().name) + ", seed " + std::to_string(seed) + ", op " +
                     std::to_string(opIndex) + " (" + Describe(w, w.ops[opIndex]) + ")";
  if (!where.empty()) text += ", " + where;
  ADD_FAILURE() << text << ":" << what << "\n  replay: " << settings_.Replay(seed, opIndex) << ReplayEnvironment()
                << " build/tests/reliability_tests --gtest_filter='" << test->test_suite_name() << ".*/"
                << GetParam().name << "'";
}

// Both machines take each operation in step, so their flash can be compared byte for byte. The
// first difference ends the run, because later operations would start from a state the model does
// not describe. A ResetDefaults operation still restarts the driver, inside Apply.
void WorkloadSweep::Continuous(const Workload& w, uint64_t seed) {
  std::unique_ptr<Machine> machines[2] = {NewMachine(), NewMachine()};
  machines[1]->UseNameIndex(!settings_.nameIndex);
  for (auto& m : machines) {
    m->PlaceInitialFlash(w);
    EXPECT_EQ(m->Boot(), EFI_SUCCESS);
  }
  Model model = w.initial;
  for (size_t i = 0; i < w.ops.size(); ++i) {
    const Outcome o = Expect(w, w.ops[i], model);
    model = o.after;
    for (auto& m : machines) {
      const std::string which = m == machines[0] ? " (one running driver" : " (one running driver, other index";
      EFI_STATUS st = m->Apply(w, w.ops[i]);
      std::string problems;
      if (st != o.status)
        problems += "\n  answered " + std::to_string(st) + ", expected " + std::to_string(o.status);
      Model seen = m->Observe(w, &problems);
      problems += CompareModels(w, model, seen);
      if (!problems.empty()) return Fail(seed, i, w, "", which + ")" + problems);
    }
    if (machines[0]->Flash().Snapshot() != machines[1]->Flash().Snapshot())
      return Fail(seed, i, w, "", " (one running driver) the flash with the NameIndex and without it differ");
  }
  for (auto& m : machines) {
    std::string problems;
    if (EFI_STATUS b = m->Boot(); b != EFI_SUCCESS) problems += "\n  the start-up answered " + std::to_string(b);
    Model seen = m->Observe(w, &problems);
    problems += CompareModels(w, model, seen);
    if (!problems.empty()) return Fail(seed, w.ops.size() - 1, w, "", " (one running driver, restarted)" + problems);
  }
}

// Failures are reported without leaving the loop, so the result has one Step per operation and its
// indices match w.ops.
std::vector<Step> WorkloadSweep::Reference(Machine& m, const Workload& w, uint64_t seed) {
  std::vector<Step> steps;
  // The same with the other setting of the index: the flash must not differ.
  std::unique_ptr<Machine> other = NewMachine(m.HasBackup());
  other->UseNameIndex(!settings_.nameIndex);
  for (Machine* x : {&m, other.get()}) {
    x->PlaceInitialFlash(w);
    EXPECT_EQ(x->Boot(), EFI_SUCCESS) << "the first start-up";
  }
  Model model = w.initial;
  for (size_t i = 0; i < w.ops.size(); ++i) {
    Step s;
    // Taken before the start-up below, so that restoring it and booting repeats the conditions
    // under which the operation is recorded.
    s.flashBefore = m.Flash().Snapshot();
    s.before = model;
    const Outcome o = Expect(w, w.ops[i], model);
    s.after = model = o.after;
    s.between = o.between;
    s.squeezed = o.squeezed;
    if (i != 0 && m.Boot() != EFI_SUCCESS) Fail(seed, i, w, "", "\n  the start-up failed");
    // Log and counters start after the start-up, so its flash calls are not charged to the
    // operation. A ResetDefaults operation boots inside Apply, and there they are.
    m.ClearLog();
    auto c0 = m.Flash().Stats();
    s.status = m.Apply(w, w.ops[i]);
    auto c1 = m.Flash().Stats();
    s.writes = m.Writes();
    s.programmed = c1.BytesProgrammed - c0.BytesProgrammed;
    s.erasedBlocks = c1.BlocksErased - c0.BlocksErased;
    s.eraseCalls = c1.CallsOf(host::Flash::Op::Erase) - c0.CallsOf(host::Flash::Op::Erase);
    if (s.status != o.status) Fail(seed, i, w, "", "\n  answered " + std::to_string(s.status) + " without a fault");
    if (i != 0) (void)other->Boot();
    (void)other->Apply(w, w.ops[i]);
    if (other->Flash().Snapshot() != m.Flash().Snapshot())
      Fail(seed, i, w, "", "\n  the flash with the NameIndex and without it differ");
    std::string problems;
    Model seen = m.Observe(w, &problems);
    problems += CompareModels(w, s.after, seen);
    if (!problems.empty()) Fail(seed, i, w, "", problems);
    steps.push_back(std::move(s));
  }
  return steps;
}

// Old is tried first, so an operation that changes nothing visible, such as a delete of an absent
// variable, counts as Old. For a value going from 1 to 2, reading 1 is Old, reading 2 is New, and
// reading 3 gives nullopt with both differences in *problems.
std::optional<Held> WorkloadSweep::Classify(const Workload& w, const Step& s, const Model& seen,
                                            std::string* problems) {
  const std::string asOld = CompareModels(w, s.before, seen);
  const std::string asNew = CompareModels(w, s.after, seen);
  if (asOld.empty()) return Held::Old;
  if (asNew.empty()) return Held::New;
  if (s.between && CompareModels(w, *s.between, seen).empty()) return Held::Between;
  *problems += "\n  neither the state before nor the state after the operation; against before:" + asOld +
               "\n  against after:" + asNew;
  return std::nullopt;
}

// Between needs s.between to hold a value, which Classify checks before answering it. The
// reference points into s.
const Model& WorkloadSweep::ModelOf(const Step& s, Held held) {
  return held == Held::Old ? s.before : (held == Held::New ? s.after : *s.between);
}

// With i = 5 and after = 3 the loop covers operations 5 to 8, or fewer at the end of the workload.
bool WorkloadSweep::GoesOn(Machine& m, const Workload& w, const Step& s, uint64_t seed, size_t i,
                           const std::string& where, Model model) {
  for (size_t j = i; j < w.ops.size() && j <= i + size_t(settings_.after); ++j) {
    // The new state already stands, so operation i is not repeated. Whole models are compared
    // here, hidden variables included, unlike in Classify.
    if (j == i && model == s.after) continue;
    const Outcome o = Expect(w, w.ops[j], model);
    model = o.after;
    EFI_STATUS got = m.Apply(w, w.ops[j]);
    std::string later;
    if (got != o.status) later += "\n  answered " + std::to_string(got) + ", expected " + std::to_string(o.status);
    Model now = m.Observe(w, &later);
    later += CompareModels(w, model, now);
    if (!later.empty()) {
      // Reported under i, not j, so that the replay command repeats the fault that led here.
      Fail(seed, i, w, where, "\n  op " + std::to_string(j) + " after the restart (" + Describe(w, w.ops[j]) + "):" + later);
      return false;
    }
  }
  std::string last;
  if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) last += "\n  the second start-up answered " + std::to_string(b);
  Model now = m.Observe(w, &last);
  last += CompareModels(w, model, now);
  if (!last.empty()) {
    Fail(seed, i, w, where, "\n  after the writes that followed and a restart:" + last);
    return false;
  }
  return true;
}

}  // namespace reliability
