// Flash errors without a power cut, during seeded workloads (those of
// power_loss_test.cpp), over two areas and over one.
//
// The reference run (sweep.h) records every Write and Erase call of every
// operation.  Then, for every n-th Write call of the workload
// (SMMVAR_RELIABILITY_ERROR_STEP) and every Erase call, the flash is put back
// to its contents before the operation, the driver starts, and that call
// fails once (EFI_DEVICE_ERROR): every other time with no effect, every other
// time after its bytes landed or its blocks were erased (a program or erase
// whose verification failed).  The request answers an error or success; then:
//
//   - the running driver shows the state before the operation, the state
//     after it, or for a PK change the PK changed and the mode not yet, and
//     after a restart the store holds that same state;
//   - the status and the store agree: a request answered as without the
//     error leaves the new state; an error leaves the old one.  Two cases the
//     driver cannot make agree are allowed and counted apart (see
//     docs/RELIABILITY.md): the mode's record of a PK change fails after the
//     PK's landed (the error is reported, the PK change stands), and the last
//     Write of a record lands but reports a failure (the driver keeps what it
//     reads back and reports the part's failure).  A reset to defaults at
//     start-up has no caller: after an error in it the store is old or new;
//   - no program asked the flash to set a bit back to 1, and the store goes
//     on: the operation again unless it took effect, the next ones, a restart.
//
// Environment: those of sweep.h, SMMVAR_RELIABILITY_ERROR_STEP (fail every
// n-th Write call of the workload; by default the shape's tear step, 7 or 13;
// 1: every call).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "sweep.h"
#include "workload.h"

namespace reliability {
namespace {

struct Totals {
  WorkloadCounts workloads;
  uint64_t cases = 0, applied = 0, erases = 0, keptOld = 0, tookNew = 0, between = 0, landedButFailed = 0,
           recovered = 0;
};

class FlashErrors : public WorkloadSweep {
 protected:
  const uint64_t errorStep_ = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_ERROR_STEP", GetParam().tearStep));
  Totals totals_;

  std::string ReplayEnvironment() const override {
    return " SMMVAR_RELIABILITY_ERROR_STEP=" + std::to_string(errorStep_);
  }

  // Call n (of `kind`) of operation i fails once, with or without its effect.
  void FailAndCheck(Machine& m, const Workload& w, const std::vector<Step>& steps, uint64_t seed, size_t i,
                    host::Flash::Op kind, uint64_t n, bool applied, const std::string& areas) {
    const Step& s = steps[i];
    const Op& op = w.ops[i];
    const std::string where = areas + ", " + (kind == host::Flash::Op::Write ? "Write" : "Erase") + " call " +
                              std::to_string(n) + " of the operation fails" +
                              (applied ? " after it took effect" : " with no effect");
    ++totals_.cases;
    if (applied) ++totals_.applied;
    if (kind == host::Flash::Op::Erase) ++totals_.erases;
    m.Flash().Restore(s.flashBefore);
    if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS)
      return Fail(seed, i, w, where, "\n  the start-up before the operation answered " + std::to_string(b));
    const uint64_t refused = m.Flash().Stats().RefusedBitSets;
    uint64_t callsBefore = 0;
    const EFI_STATUS st = m.Apply(w, op, [&] {
      callsBefore = m.Flash().Stats().CallsOf(kind);
      m.Flash().FailCall(kind, n, EFI_DEVICE_ERROR, applied);
    });
    std::string problems;
    if (m.Flash().Stats().CallsOf(kind) - callsBefore < n)
      problems += "\n  the operation made fewer calls than without the error: the error never came";
    const std::optional<Held> running = Classify(w, s, m.Observe(w, &problems), &problems);
    if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) problems += "\n  the restart answered " + std::to_string(b);
    const std::optional<Held> held = Classify(w, s, m.Observe(w, &problems), &problems);
    if (running && held && *running != *held)
      problems += "\n  the running driver showed another state than the store holds after a restart";
    if (held) {
      const bool asWithout = st == s.status;
      if (*held == Held::Old) ++totals_.keptOld;
      if (*held == Held::New) ++totals_.tookNew;
      if (*held == Held::Between) ++totals_.between;
      if (asWithout && *held == Held::New && st == EFI_SUCCESS) ++totals_.recovered;
      if (op.kind == Op::ResetDefaults) {
        // Nobody is told: old or new will do.
      } else if (asWithout && *held != Held::New) {
        problems += "\n  answered " + std::to_string(st) + " as without the error, but the store holds the " +
                    (*held == Held::Old ? "old state" : "PK changed and the mode not yet");
      } else if (!asWithout && *held == Held::New) {
        if (applied) {
          ++totals_.landedButFailed;
        } else {
          problems += "\n  answered " + std::to_string(st) + ", but the store holds the new state";
        }
      }
    }
    if (m.Flash().Stats().RefusedBitSets != refused) problems += "\n  a program asked the flash to set a bit back to 1";
    if (!problems.empty()) return Fail(seed, i, w, where, problems);
    (void)GoesOn(m, w, s, seed, i, where, ModelOf(s, *held));
  }

  void RunSeed(uint64_t seed, bool twoAreas) {
    const int failuresBefore = failures_;
    const std::string areas = twoAreas ? "two areas" : "one area";
    Workload w = MakeWorkload(GetParam(), seed, settings_.ops);
    std::unique_ptr<Machine> machine = NewMachine(twoAreas);
    std::vector<Step> steps = Reference(*machine, w, seed);
    if (failures_ != failuresBefore) return;
    totals_.workloads.Add(w, steps);
    uint64_t globalCalls = 0;
    for (size_t i = 0; i < steps.size() && failures_ <= 12; ++i) {
      const uint64_t calls = steps[i].writes.size();
      for (uint64_t k = (globalCalls / errorStep_ + 1) * errorStep_; settings_.Wanted(i) && k <= globalCalls + calls;
           k += errorStep_)
        FailAndCheck(*machine, w, steps, seed, i, host::Flash::Op::Write, k - globalCalls, (k / errorStep_) % 2 == 0,
                     areas);
      for (uint64_t e = 1; settings_.Wanted(i) && e <= steps[i].eraseCalls; ++e)
        FailAndCheck(*machine, w, steps, seed, i, host::Flash::Op::Erase, e, e % 2 == 0, areas);
      globalCalls += calls;
    }
  }
};

TEST_P(FlashErrors, TheStatusAndTheStoreAgree) {
  for (bool twoAreas : {true, false})
    for (uint64_t seed = settings_.firstSeed; seed <= settings_.lastSeed; ++seed) RunSeed(seed, twoAreas);
  EXPECT_EQ(failures_, 0);
  EXPECT_GT(totals_.erases, 0u) << "no compaction: no erase failed";
  std::printf("[ figures  ] %s: seeds %llu-%llu over two areas and one, %s; %llu flash errors (%llu of them "
              "erases, %llu after the call took effect): %llu kept the old state, %llu the new (%llu answered "
              "success all the same, %llu reported the failure of a write that landed), %llu the PK changed "
              "and not yet the mode\n",
              GetParam().name, (unsigned long long)settings_.firstSeed, (unsigned long long)settings_.lastSeed,
              totals_.workloads.Text().c_str(), (unsigned long long)totals_.cases,
              (unsigned long long)totals_.erases, (unsigned long long)totals_.applied,
              (unsigned long long)totals_.keptOld, (unsigned long long)totals_.tookNew,
              (unsigned long long)totals_.recovered, (unsigned long long)totals_.landedButFailed,
              (unsigned long long)totals_.between);
}

INSTANTIATE_TEST_SUITE_P(Reliability, FlashErrors, ::testing::ValuesIn(kSweptShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
