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
//
// Environment (docs/RELIABILITY.md): SMMVAR_RELIABILITY_SEEDS (seeds 1..n, 2),
// SMMVAR_RELIABILITY_SEED (only that seed), SMMVAR_RELIABILITY_OPS (operations
// per workload, 200), SMMVAR_RELIABILITY_STEP (cut every n-th programmed byte,
// 127; 1 cuts at every byte), SMMVAR_RELIABILITY_REWRITE_STEP (the same inside
// an operation that rewrites the store, 29), SMMVAR_RELIABILITY_TEAR_STEP (tear
// every n-th Write call at random, 7), SMMVAR_RELIABILITY_OP (only cuts inside
// that operation), SMMVAR_RELIABILITY_AFTER (operations run after a cut, 3),
// SMMVAR_RELIABILITY_DEPTH (cuts inside the start-ups that follow, 2),
// SMMVAR_RELIABILITY_REPEAT (start-ups a tear is repeated over, 8).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "workload.h"

namespace reliability {
namespace {

struct Settings {
  uint64_t firstSeed, lastSeed;
  int ops;
  uint64_t step;
  uint64_t rewriteStep;
  uint64_t tearStep;
  int64_t onlyOp;
  int after;
  int depth;
  int repeat;
  static Settings FromEnvironment() {
    Settings s;
    uint64_t seeds = EnvOr("SMMVAR_RELIABILITY_SEEDS", 2);
    s.firstSeed = EnvOr("SMMVAR_RELIABILITY_SEED", 0);
    s.lastSeed = s.firstSeed != 0 ? s.firstSeed : seeds;
    if (s.firstSeed == 0) s.firstSeed = 1;
    s.ops = int(EnvOr("SMMVAR_RELIABILITY_OPS", 200));
    s.step = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_STEP", 127));
    s.rewriteStep = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_REWRITE_STEP", 29));
    s.tearStep = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_TEAR_STEP", 7));
    s.onlyOp = std::getenv("SMMVAR_RELIABILITY_OP") ? int64_t(EnvOr("SMMVAR_RELIABILITY_OP", 0)) : -1;
    s.after = int(EnvOr("SMMVAR_RELIABILITY_AFTER", 3));
    s.depth = int(EnvOr("SMMVAR_RELIABILITY_DEPTH", 2));
    s.repeat = int(EnvOr("SMMVAR_RELIABILITY_REPEAT", 8));
    return s;
  }
};

// What the reference run recorded about one operation.
struct Step {
  std::vector<uint8_t> flashBefore;
  Model before, after;
  EFI_STATUS status;
  uint64_t programmed, erasedBlocks;
  std::vector<WriteCall> writes;
};

struct Totals {
  uint64_t cuts = 0, cutsLanded = 0, keptOld = 0, tookNew = 0, ops = 0, compactions = 0, linkCuts = 0;
  uint64_t tornAtRandom = 0;  // of the cuts: Writes and erased blocks torn at random
  StartUpCutTotals startUps;
};


class PowerLoss : public ::testing::TestWithParam<WorkloadShape> {
 protected:
  Settings settings_ = Settings::FromEnvironment();
  Totals totals_;
  int failures_ = 0;

  void Fail(uint64_t seed, size_t opIndex, const Workload& w, const CutChain& cuts, const std::string& what) {
    if (++failures_ > 12) return;  // the first ones tell the story
    std::string where = "workload " + std::string(GetParam().name) + ", seed " + std::to_string(seed) + ", op " +
                        std::to_string(opIndex) + " (" + Describe(w, w.ops[opIndex]) + ")";
    if (!cuts.empty()) where += ", " + ChainText(cuts);
    std::string replay = "SMMVAR_RELIABILITY_SEED=" + std::to_string(seed) +
                         " SMMVAR_RELIABILITY_OP=" + std::to_string(opIndex) +
                         " SMMVAR_RELIABILITY_OPS=" + std::to_string(settings_.ops) +
                         " SMMVAR_RELIABILITY_STEP=" + std::to_string(settings_.step) +
                         " SMMVAR_RELIABILITY_REWRITE_STEP=" + std::to_string(settings_.rewriteStep) +
                         " SMMVAR_RELIABILITY_TEAR_STEP=" + std::to_string(settings_.tearStep) +
                         " SMMVAR_RELIABILITY_DEPTH=" + std::to_string(settings_.depth) +
                         " SMMVAR_RELIABILITY_REPEAT=" + std::to_string(settings_.repeat);
    ADD_FAILURE() << where << ":" << what << "\n  replay: " << replay
                  << " build/tests/reliability_tests --gtest_filter='*" << GetParam().name << "*'";
  }

  // The reference run: each operation from a fresh start-up over the flash the
  // previous one left, as every cut run starts it, so that the bytes and Write
  // calls recorded here are the ones a cut run meets.
  std::vector<Step> Reference(Machine& m, const Workload& w, uint64_t seed) {
    std::vector<Step> steps;
    EXPECT_EQ(m.Boot(), EFI_SUCCESS) << "the erased flash is formatted at the first start-up";
    Model model;
    for (size_t i = 0; i < w.ops.size(); ++i) {
      Step s;
      s.flashBefore = m.Flash().Snapshot();
      s.before = model;
      ApplyToModel(w.ops[i], model);
      s.after = model;
      if (i != 0 && m.Boot() != EFI_SUCCESS) Fail(seed, i, w, {}, "\n  the start-up failed");
      m.ClearLog();
      auto c0 = m.Flash().Stats();
      s.status = m.Apply(w, w.ops[i]);
      auto c1 = m.Flash().Stats();
      s.writes = m.Writes();
      s.programmed = c1.BytesProgrammed - c0.BytesProgrammed;
      s.erasedBlocks = c1.BlocksErased - c0.BlocksErased;
      if (s.erasedBlocks != 0) ++totals_.compactions;
      if (s.status != ExpectedStatus(w.ops[i], s.before))
        Fail(seed, i, w, {}, "\n  answered " + std::to_string(s.status) + " without a power cut");
      std::string problems;
      Model seen = m.Observe(w, &problems);
      problems += CompareModels(w, s.after, seen);
      if (!problems.empty()) Fail(seed, i, w, {}, problems);
      steps.push_back(std::move(s));
    }
    return steps;
  }

  // The same workload through one driver that never restarts, then one start-up.
  void Continuous(const Workload& w, uint64_t seed) {
    Machine m(GetParam().areaSize);
    EXPECT_EQ(m.Boot(), EFI_SUCCESS);
    Model model;
    for (size_t i = 0; i < w.ops.size(); ++i) {
      EFI_STATUS expected = ExpectedStatus(w.ops[i], model);
      ApplyToModel(w.ops[i], model);
      EFI_STATUS st = m.Apply(w, w.ops[i]);
      std::string problems;
      if (st != expected) problems += "\n  answered " + std::to_string(st) + " without a power cut";
      Model seen = m.Observe(w, &problems);
      problems += CompareModels(w, model, seen);
      if (!problems.empty()) return Fail(seed, i, w, {}, " (one running driver)" + problems);
    }
    std::string problems;
    if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) problems += "\n  the start-up answered " + std::to_string(b);
    Model seen = m.Observe(w, &problems);
    problems += CompareModels(w, model, seen);
    if (!problems.empty()) Fail(seed, w.ops.size() - 1, w, {}, " (one running driver, restarted)" + problems);
  }

  // One cut inside operation i, then the start-ups after it and the checks.
  void CutAndRecover(Machine& m, const Workload& w, const std::vector<Step>& steps, uint64_t seed, size_t i,
                     const Cut& cut) {
    const Step& s = steps[i];
    ++totals_.cuts;
    if (IsTear(cut)) ++totals_.tornAtRandom;
    m.Flash().Restore(s.flashBefore);
    if (EFI_STATUS st = m.Boot(); st != EFI_SUCCESS) {
      Fail(seed, i, w, {cut}, "\n  the start-up before the operation answered " + std::to_string(st));
      return;
    }
    uint64_t refused = m.Flash().Stats().RefusedBitSets;
    cut.Arm(m.Flash());
    EFI_STATUS st = m.Apply(w, w.ops[i]);
    bool landed = m.Flash().PoweredOff();
    if (landed) ++totals_.cutsLanded;
    if (!landed && st != s.status) {
      Fail(seed, i, w, {cut}, "\n  the power stayed on, yet the operation answered " + std::to_string(st));
      return;
    }
    StateCheck check = [&](const std::vector<uint8_t>& flash, const CutChain& chain) {
      return AfterCuts(m, w, s, seed, i, chain, landed, refused, flash);
    };
    (void)CheckAndCutStartUps(m, m.Flash().Snapshot(), {cut}, {settings_.depth, settings_.repeat},
                              TearSeed(seed, i), check, totals_.startUps);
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
    std::string asOld = CompareModels(w, s.before, seen);
    std::string asNew = CompareModels(w, s.after, seen);
    Model model;
    const bool first = chain.size() == 1;
    if (asOld.empty()) {
      model = s.before;
      if (first) ++totals_.keptOld;
    } else if (asNew.empty()) {
      model = s.after;
      if (first) ++totals_.tookNew;
    } else {
      problems += "\n  neither the state before nor the state after the operation; against before:" + asOld +
                  "\n  against after:" + asNew;
    }
    if (!landed && !asNew.empty()) problems += "\n  the operation completed, but its value is not shown";
    if (m.Flash().Stats().RefusedBitSets != refused)
      problems += "\n  a program asked the flash to set a bit back to 1";
    if (!problems.empty()) {
      Fail(seed, i, w, chain, problems);
      return std::nullopt;
    }

    // The store goes on as if nothing happened: the operation again (its
    // outcome is now known), then the next ones, then one more start-up.
    for (size_t j = i; j < w.ops.size() && j <= i + size_t(settings_.after); ++j) {
      if (j == i && model == s.after) continue;
      EFI_STATUS expected = ExpectedStatus(w.ops[j], model);
      ApplyToModel(w.ops[j], model);
      EFI_STATUS got = m.Apply(w, w.ops[j]);
      std::string later;
      if (got != expected) later += "\n  answered " + std::to_string(got) + ", expected " + std::to_string(expected);
      Model now = m.Observe(w, &later);
      later += CompareModels(w, model, now);
      if (!later.empty()) {
        Fail(seed, i, w, chain, "\n  op " + std::to_string(j) + " after the restart (" + Describe(w, w.ops[j]) +
                                    "):" + later);
        return std::nullopt;
      }
    }
    std::string last;
    if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) last += "\n  the second start-up answered " + std::to_string(b);
    Model now = m.Observe(w, &last);
    last += CompareModels(w, model, now);
    if (!last.empty()) {
      Fail(seed, i, w, chain, "\n  after the writes that followed and a restart:" + last);
      return std::nullopt;
    }

    return StartUpCalls{bootWrites, bootBlocks};
  }

  void RunSeed(uint64_t seed) {
    int failuresBefore = failures_;
    Workload w = MakeWorkload(GetParam(), seed, settings_.ops);
    Continuous(w, seed);
    Machine m(GetParam().areaSize);
    std::vector<Step> steps = Reference(m, w, seed);
    if (failures_ != failuresBefore) return;  // cuts would only repeat what failed without one
    totals_.ops += steps.size();
    uint64_t global = 0;       // programmed bytes before the current operation
    uint64_t globalCalls = 0;  // Write calls before the current operation
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      bool wanted = settings_.onlyOp < 0 || size_t(settings_.onlyOp) == i;
      // Cut points c = step, 2 step, ... over the whole workload's programmed
      // bytes; closer together inside an operation that rewrites the store.
      uint64_t step = s.erasedBlocks != 0 ? settings_.rewriteStep : settings_.step;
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
      for (uint64_t k = (globalCalls / settings_.tearStep + 1) * settings_.tearStep;
           wanted && k <= globalCalls + calls; k += settings_.tearStep)
        CutAndRecover(m, w, steps, seed, i, {Cut::TornWrite, k - globalCalls, TearSeed(seed, i, k - globalCalls)});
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
  EXPECT_GT(totals_.compactions, 0u) << "the workload never filled the store: no rewrite was cut";
  EXPECT_GT(totals_.cutsLanded, 0u);
  RecordProperty("cuts", std::to_string(totals_.cuts));
  std::printf("[ figures  ] %s: seeds %llu-%llu, %llu ops, %llu compactions, %llu cut points (%llu landed, "
              "%llu torn at random), %llu kept the old value, %llu the new; %llu of the cuts inside a "
              "continuation's link; %llu cuts inside the start-ups that followed, %llu tears repeated %d times\n",
              GetParam().name, (unsigned long long)settings_.firstSeed, (unsigned long long)settings_.lastSeed,
              (unsigned long long)totals_.ops, (unsigned long long)totals_.compactions,
              (unsigned long long)totals_.cuts, (unsigned long long)totals_.cutsLanded,
              (unsigned long long)totals_.tornAtRandom, (unsigned long long)totals_.keptOld,
              (unsigned long long)totals_.tookNew, (unsigned long long)totals_.linkCuts,
              (unsigned long long)totals_.startUps.cuts, (unsigned long long)totals_.startUps.repeatedTears,
              settings_.repeat);
}

// Small areas compact every few dozen writes; larger values fill a larger area.
const WorkloadShape kShapes[] = {
    {"small_area", 0x1000, 8, 300, 48},
    {"large_values", 0x4000, 8, 1500, 200},
};

INSTANTIATE_TEST_SUITE_P(Reliability, PowerLoss, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
