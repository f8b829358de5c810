// Power loss during a seeded workload of creates, updates, appends and deletes
// over a flash store with two areas, checked against a plain map model.
//
// The workload first runs through one driver that never restarts, checked
// after every operation.  A reference run then takes it operation by
// operation, each from a fresh start-up, and records the flash contents before
// each operation, the bytes it programmed, the blocks it erased and its Write
// calls.  Then, for every cut point, the flash is put back to the
// contents before the operation the cut falls in, the driver boots from it, the
// power is cut at that point (after k programmed bytes of the operation,
// leaving the byte at the cut half-programmed every other time, or after k
// erased blocks), and the driver boots again.  It must then show every
// variable as the model held it before the operation, except the variable being
// written, which may hold its old or its new value; the next operations must go
// through as on a store that never lost power, and survive one more start-up.
// A cut right after an operation's last programmed byte must keep its new value.
// Cut points inside the 3-byte link of a continuation are counted apart;
// link_cut_test.cpp shows them case by case.  Besides the cuts at a programmed
// byte, every n-th Write call of the workload is torn at random (a random
// subset of its bits over its whole range) and every erased block is torn at
// random (a random set of its bits raised), each from a seed of its own.
//
// The start-up after a cut may itself write (it completes an interrupted
// link): then each of its Write calls and erased blocks is cut in turn, before
// it and torn at random, and the start-up after that is cut the same way, two
// cuts deep; each tear is also repeated, start-up after start-up, with a fresh
// draw each time.  The state must still be the old or the new one.
//
// Every start-up is the driver's own (InitStores over the store hand-over
// block, on a fresh firmware) and every operation goes through SetVariable.
// The shapes with everything (rich_workload.h) mix authenticated variables,
// defaults, the squeeze and resets of the defaults; a PK change writes two
// records, so a cut may also leave the PK changed and the mode not yet.
//
// Environment (docs/RELIABILITY.md): those of sweep.h, SMMVAR_RELIABILITY_STEP
// (cut every n-th programmed byte, 127; 1 cuts at every byte),
// SMMVAR_RELIABILITY_REWRITE_STEP (the same inside an operation that rewrites
// the store, 29), SMMVAR_RELIABILITY_TEAR_STEP (tear every n-th Write call at
// random, 7; the shape with everything: 211 and 13), SMMVAR_RELIABILITY_DEPTH
// (cuts inside the start-ups that follow, 2), SMMVAR_RELIABILITY_REPEAT
// (start-ups a tear is repeated over, 8).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "sweep.h"
#include "workload.h"

namespace reliability {
namespace {

struct CutSettings {
  uint64_t step;
  uint64_t rewriteStep;
  uint64_t tearStep;
  int depth;
  int repeat;
  static CutSettings FromEnvironment(const WorkloadShape& shape) {
    CutSettings s;
    s.step = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_STEP", shape.step));
    s.rewriteStep = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_REWRITE_STEP", shape.rewriteStep));
    s.tearStep = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_TEAR_STEP", shape.tearStep));
    s.depth = int(EnvOr("SMMVAR_RELIABILITY_DEPTH", 2));
    s.repeat = int(EnvOr("SMMVAR_RELIABILITY_REPEAT", 8));
    return s;
  }
};

struct Totals {
  WorkloadCounts workloads;
  uint64_t cuts = 0, cutsLanded = 0, keptOld = 0, tookNew = 0, between = 0, linkCuts = 0;
  uint64_t tornAtRandom = 0;  // of the cuts: Writes and erased blocks torn at random
  StartUpCutTotals startUps;
};

class PowerLoss : public WorkloadSweep {
 protected:
  CutSettings cuts_ = CutSettings::FromEnvironment(GetParam());
  Totals totals_;

  std::string ReplayEnvironment() const override {
    return " SMMVAR_RELIABILITY_STEP=" + std::to_string(cuts_.step) +
           " SMMVAR_RELIABILITY_REWRITE_STEP=" + std::to_string(cuts_.rewriteStep) +
           " SMMVAR_RELIABILITY_TEAR_STEP=" + std::to_string(cuts_.tearStep) +
           " SMMVAR_RELIABILITY_DEPTH=" + std::to_string(cuts_.depth) +
           " SMMVAR_RELIABILITY_REPEAT=" + std::to_string(cuts_.repeat);
  }

  // One cut inside operation i, then the start-ups after it and the checks.
  void CutAndRecover(Machine& m, const Workload& w, const std::vector<Step>& steps, uint64_t seed, size_t i,
                     const Cut& cut) {
    const Step& s = steps[i];
    ++totals_.cuts;
    if (IsTear(cut)) ++totals_.tornAtRandom;
    m.Flash().Restore(s.flashBefore);
    if (EFI_STATUS st = m.Boot(); st != EFI_SUCCESS) {
      Fail(seed, i, w, ChainText({cut}), "\n  the start-up before the operation answered " + std::to_string(st));
      return;
    }
    uint64_t refused = m.Flash().Stats().RefusedBitSets;
    EFI_STATUS st = m.Apply(w, w.ops[i], [&] { cut.Arm(m.Flash()); });
    bool landed = m.Flash().PoweredOff();
    if (landed) ++totals_.cutsLanded;
    if (!landed && st != s.status) {
      Fail(seed, i, w, ChainText({cut}), "\n  the power stayed on, yet the operation answered " + std::to_string(st));
      return;
    }
    StateCheck check = [&](const std::vector<uint8_t>& flash, const CutChain& chain) {
      return AfterCuts(m, w, s, seed, i, chain, landed, refused, flash);
    };
    (void)CheckAndCutStartUps(m, m.Flash().Snapshot(), {cut}, {cuts_.depth, cuts_.repeat}, TearSeed(seed, i), check,
                              totals_.startUps);
  }

  // The flash as a chain of cuts left it: a start-up, the checks and the
  // operations that follow.  Answers the start-up's flash calls, or nothing
  // after a failure.
  std::optional<StartUpCalls> AfterCuts(Machine& m, const Workload& w, const Step& s, uint64_t seed, size_t i,
                                        const CutChain& chain, bool landed, uint64_t refused,
                                        const std::vector<uint8_t>& flash) {
    m.Flash().Restore(flash);
    m.ClearLog();
    uint64_t erased0 = m.Flash().Stats().BlocksErased;
    std::string problems;
    if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) problems += "\n  the start-up answered " + std::to_string(b);
    const uint64_t bootWrites = m.Writes().size();
    const uint64_t bootBlocks = m.Flash().Stats().BlocksErased - erased0;
    Model seen = m.Observe(w, &problems);

    // Old or new for the variable being written; everything else as before.
    std::optional<Held> held = Classify(w, s, seen, &problems);
    if (held && chain.size() == 1) {
      if (*held == Held::Old) ++totals_.keptOld;
      if (*held == Held::New) ++totals_.tookNew;
      if (*held == Held::Between) ++totals_.between;
    }
    if (!landed && held && *held != Held::New) problems += "\n  the operation completed, but its value is not shown";
    if (m.Flash().Stats().RefusedBitSets != refused)
      problems += "\n  a program asked the flash to set a bit back to 1";
    if (!problems.empty()) {
      Fail(seed, i, w, ChainText(chain), problems);
      return std::nullopt;
    }
    // The store goes on as if nothing happened.
    if (!GoesOn(m, w, s, seed, i, ChainText(chain), ModelOf(s, *held))) return std::nullopt;
    return StartUpCalls{bootWrites, bootBlocks};
  }

  void RunSeed(uint64_t seed) {
    int failuresBefore = failures_;
    Workload w = MakeWorkload(GetParam(), seed, settings_.ops);
    Continuous(w, seed);
    std::unique_ptr<Machine> machine = NewMachine();
    Machine& m = *machine;
    std::vector<Step> steps = Reference(m, w, seed);
    if (failures_ != failuresBefore) return;  // cuts would only repeat what failed without one
    totals_.workloads.Add(w, steps);
    uint64_t global = 0;       // programmed bytes before the current operation
    uint64_t globalCalls = 0;  // Write calls before the current operation
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      bool wanted = settings_.Wanted(i);
      // Cut points c = step, 2 step, ... over the whole workload's programmed
      // bytes; closer together inside an operation that rewrites the store.
      uint64_t step = s.erasedBlocks != 0 ? cuts_.rewriteStep : cuts_.step;
      uint64_t first = (global / step + 1) * step;
      for (uint64_t c = first; wanted && c < global + s.programmed; c += step) {
        Cut cut{(c / step) % 2 ? Cut::TornBytes : Cut::Bytes, c - global};
        // Counted apart: a cut inside the 3-byte link of a continuation (link_cut_test.cpp).
        const WriteCall* call = WriteAtByte(s.writes, cut.count);
        if (call != nullptr && IsLinkWrite(*call, s.flashBefore)) ++totals_.linkCuts;
        CutAndRecover(m, w, steps, seed, i, cut);
      }
      // Right after the operation's last programmed byte: what it wrote must stay.
      if (wanted && s.programmed != 0) CutAndRecover(m, w, steps, seed, i, {Cut::Bytes, s.programmed});
      // Every tearStep-th Write call of the workload torn at random.
      const uint64_t calls = s.writes.size();
      for (uint64_t k = (globalCalls / cuts_.tearStep + 1) * cuts_.tearStep;
           wanted && k <= globalCalls + calls; k += cuts_.tearStep)
        CutAndRecover(m, w, steps, seed, i, {Cut::TornWrite, k - globalCalls, TearSeed(seed, i, k - globalCalls)});
      // An operation that writes two records (a PK change, then the mode):
      // before each of its Write calls, so that cuts fall between the two.
      for (uint64_t k = 1; wanted && s.between && k <= calls; ++k) CutAndRecover(m, w, steps, seed, i, {Cut::AtWrite, k});
      // Every erased block of the operation in turn, after it and torn at random.
      for (uint64_t b = 0; wanted && b < s.erasedBlocks; ++b) {
        CutAndRecover(m, w, steps, seed, i, {Cut::Blocks, b});
        CutAndRecover(m, w, steps, seed, i, {Cut::TornBlock, b, TearSeed(seed, i, 1000 + b)});
      }
      global += s.programmed;
      globalCalls += calls;
      if (failures_ > 12) return;
    }
  }
};

TEST_P(PowerLoss, EveryVariableHoldsItsOldOrNewValue) {
  for (uint64_t seed = settings_.firstSeed; seed <= settings_.lastSeed; ++seed) RunSeed(seed);
  EXPECT_EQ(failures_, 0);
  EXPECT_GT(totals_.workloads.compactions, 0u) << "the workload never filled the store: no rewrite was cut";
  EXPECT_GT(totals_.cutsLanded, 0u);
  if (GetParam().everything) {
    EXPECT_GT(totals_.workloads.squeezes, 0u) << "the store was never driven into the squeeze";
  }
  if (totals_.workloads.twoRecords != 0) {
    EXPECT_GT(totals_.between, 0u) << "no cut fell between a PK change and its mode";
  }
  RecordProperty("cuts", std::to_string(totals_.cuts));
  std::printf("[ figures  ] %s: seeds %llu-%llu, %s, %llu cut points (%llu landed, "
              "%llu torn at random), %llu kept the old value, %llu the new, %llu the PK changed and not yet "
              "the mode; %llu of the cuts inside a continuation's link; %llu cuts inside the start-ups that "
              "followed, %llu tears repeated %d times\n",
              GetParam().name, (unsigned long long)settings_.firstSeed, (unsigned long long)settings_.lastSeed,
              totals_.workloads.Text().c_str(), (unsigned long long)totals_.cuts, (unsigned long long)totals_.cutsLanded,
              (unsigned long long)totals_.tornAtRandom, (unsigned long long)totals_.keptOld,
              (unsigned long long)totals_.tookNew, (unsigned long long)totals_.between,
              (unsigned long long)totals_.linkCuts, (unsigned long long)totals_.startUps.cuts,
              (unsigned long long)totals_.startUps.repeatedTears, cuts_.repeat);
}

INSTANTIATE_TEST_SUITE_P(Reliability, PowerLoss, ::testing::ValuesIn(kSweptShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
