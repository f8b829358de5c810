// The soak: stores of random shapes living through power cuts at random.
//
// Each case is drawn from a seed of its own.  Most cases are a workload
// (workload.h; one in four with everything, rich_workload.h) on a store of a
// random shape: as it runs, an operation now and then loses the power at a
// random point (after a random number of its programmed bytes, torn or not;
// at or inside a random Write call; after or inside a random erased block),
// and up to three of the start-ups after it
// lose the power too (at a random one of their flash calls, or the same tear
// repeated over several start-ups).  Then every variable must hold its value
// from before the operation except the one being written, which holds its old
// or its new value (or, for a PK change, the PK new and the mode not yet);
// the workload goes on from there, with restarts now and
// then, checked after every operation.  Every fourth case is one of the
// recovery scenarios (recovery_scenarios.h) instead, cut at a random point of
// its procedure and of the start-ups after it.
//
// Environment: SMMVAR_TORTURE_SECONDS (how long to go on, 3), SMMVAR_TORTURE_SEED
// (the first case's seed, 1; the k-th case takes seed + k), SMMVAR_TORTURE_CASES
// (at most this many cases).  A failure names its case's seed:
// SMMVAR_TORTURE_SEED=<seed> SMMVAR_TORTURE_CASES=1 replays exactly that case.
// `make torture` runs this for as long as asked, in several processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "recovery_scenarios.h"
#include "workload.h"

namespace reliability {
namespace {

struct Totals {
  uint64_t cases = 0, scenarioCases = 0, everything = 0, ops = 0, cuts = 0, tears = 0, startUpCuts = 0, repeats = 0;
};

// What one operation, or one start-up, did to the flash.
struct Footprint {
  uint64_t programmed = 0, writes = 0, blocks = 0;
};

class Case {
 public:
  Case(uint64_t seed, Totals& totals) : seed_(seed), rng_(seed), totals_(totals) {}

  // "" when the case passed; else what failed.
  std::string Run() { return seed_ % 4 == 0 ? Scenario() : Workload(); }

 private:
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  // A random cut inside something whose footprint is known.
  Cut RandomCut(const Footprint& f, bool byteCuts) {
    for (;;) {
      switch (Below(6)) {
        case 0:
          if (byteCuts && f.programmed != 0) return {Cut::Bytes, Below(f.programmed)};
          break;
        case 1:
          if (byteCuts && f.programmed != 0) return {Cut::TornBytes, Below(f.programmed)};
          break;
        case 2:
          if (f.writes != 0) return {Cut::AtWrite, 1 + Below(f.writes)};
          break;
        case 3:
        case 4:
          if (f.writes != 0) return {Cut::TornWrite, 1 + Below(f.writes), rng_()};
          break;
        default:
          if (f.blocks != 0) return Below(2) ? Cut{Cut::Blocks, Below(f.blocks)} : Cut{Cut::TornBlock, Below(f.blocks), rng_()};
          break;
      }
      if (f.writes == 0 && f.blocks == 0 && !(byteCuts && f.programmed != 0)) return {Cut::AtWrite, 1};
    }
  }

  // Up to three start-ups over `flash`, each losing the power at a random one
  // of its flash calls (a tear now and then repeated over several start-ups);
  // answers the flash they leave and adds their cuts to `chain`.
  std::vector<uint8_t> CutStartUps(Machine& m, std::vector<uint8_t> flash, CutChain& chain) {
    for (uint64_t depth = Below(4); depth > 0; --depth) {
      m.Flash().Restore(flash);
      m.ClearLog();
      uint64_t b0 = m.Flash().Stats().BlocksErased;
      (void)m.Boot();
      Footprint f{0, m.Writes().size(), m.Flash().Stats().BlocksErased - b0};
      if (f.writes == 0 && f.blocks == 0) break;  // this start-up writes nothing
      Cut cut = RandomCut(f, false);
      m.Flash().Restore(flash);
      uint64_t times = IsTear(cut) && Below(3) == 0 ? 2 + Below(8) : 1;
      for (uint64_t r = 0; r < times; ++r) {
        if (r > 0) cut.seed = rng_();
        (void)m.Boot(&cut);
        chain.push_back(cut);
        ++totals_.startUpCuts;
      }
      if (times > 1) ++totals_.repeats;
      flash = m.Flash().Snapshot();
    }
    return flash;
  }

  std::string Where(const CutChain& chain) const {
    return "case seed " + std::to_string(seed_) + (chain.empty() ? "" : ", " + ChainText(chain));
  }

  // ---- a workload with cuts at random ----

  std::string Workload() {
    WorkloadShape shape;
    const uint64_t areas[] = {0x1000, 0x2000, 0x4000};
    shape.name = "random";
    shape.areaSize = areas[Below(3)];
    shape.vars = 2 + int(Below(11));
    // The live values of plain variables always fit the store with room to
    // spare: their model is a plain map, so no write may need the squeeze.
    const size_t room = (shape.areaSize - 600) / size_t(shape.vars) - 48;
    shape.maxValue = std::max<size_t>(8, room / 2 + Below(room / 2));
    shape.maxAppend = 1 + Below(std::max<size_t>(1, shape.maxValue / 3));
    // One workload in four has everything (rich_workload.h), in a store of
    // two or four blocks that it drives into the squeeze.
    shape.everything = Below(4) == 0;
    if (shape.everything) {
      shape.areaSize = 0x2000 << Below(2);
      shape.maxValue = shape.areaSize / 4;
      shape.maxAppend = 1 + Below(120);
    }
    const int ops = 30 + int(Below(170));
    const uint64_t cutPercent = 5 + Below(25);
    const reliability::Workload w = MakeWorkload(shape, seed_, ops);
    if (shape.everything) ++totals_.everything;

    Machine m(shape.areaSize);
    m.UseSecureBoot(shape.everything);
    m.PlaceInitialFlash(w);
    if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) return Where({}) + ": the first start-up answered " + std::to_string(b);
    Model model = w.initial;
    for (size_t i = 0; i < w.ops.size(); ++i) {
      const Op& op = w.ops[i];
      const Model before = model;
      const Outcome outcome = Expect(w, op, before);
      const Model& after = outcome.after;
      const EFI_STATUS expected = outcome.status;
      const std::string what = ", op " + std::to_string(i) + " (" + Describe(w, op) + ")";
      ++totals_.ops;

      if (Below(100) >= cutPercent) {
        EFI_STATUS st = m.Apply(w, op);
        std::string problems;
        if (st != expected) problems += "\n  answered " + std::to_string(st) + ", expected " + std::to_string(expected);
        model = after;
        if (Below(10) == 0) {
          if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) problems += "\n  a restart answered " + std::to_string(b);
        }
        problems += CompareModels(w, model, m.Observe(w, &problems));
        if (!problems.empty()) return Where({}) + what + ":" + problems;
        continue;
      }

      // The operation once without a cut, to learn what it does; then again with one.
      const std::vector<uint8_t> flashBefore = m.Flash().Snapshot();
      m.ClearLog();
      const auto c0 = m.Flash().Stats();
      (void)m.Apply(w, op);
      const auto c1 = m.Flash().Stats();
      Footprint f{c1.BytesProgrammed - c0.BytesProgrammed, m.Writes().size(), c1.BlocksErased - c0.BlocksErased};
      m.Flash().Restore(flashBefore);
      if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) return Where({}) + what + ": a restart answered " + std::to_string(b);
      CutChain chain{RandomCut(f, true)};
      ++totals_.cuts;
      if (IsTear(chain[0])) ++totals_.tears;
      const EFI_STATUS st = m.Apply(w, op, [&] { chain[0].Arm(m.Flash()); });
      const bool landed = m.Flash().PoweredOff();
      std::string problems;
      if (!landed && st != expected) problems += "\n  the power stayed on, yet the operation answered " + std::to_string(st);
      const std::vector<uint8_t> flash = CutStartUps(m, m.Flash().Snapshot(), chain);
      m.Flash().Restore(flash);
      if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) problems += "\n  the start-up answered " + std::to_string(b);
      Model seen = m.Observe(w, &problems);
      std::string asOld = CompareModels(w, before, seen);
      std::string asNew = CompareModels(w, after, seen);
      if (asOld.empty()) {
        model = before;
      } else if (asNew.empty()) {
        model = after;
      } else if (outcome.between && CompareModels(w, *outcome.between, seen).empty()) {
        model = *outcome.between;  // the PK changed, the mode not yet
      } else {
        problems += "\n  neither the state before nor the state after the operation; against before:" + asOld +
                    "\n  against after:" + asNew;
      }
      if (!landed && !asNew.empty()) problems += "\n  the operation completed, but its value is not shown";
      if (!problems.empty()) return Where(chain) + what + ":" + problems;
    }
    std::string problems;
    if (EFI_STATUS b = m.Boot(); b != EFI_SUCCESS) problems += "\n  the last start-up answered " + std::to_string(b);
    problems += CompareModels(w, model, m.Observe(w, &problems));
    if (m.Flash().Stats().RefusedBitSets != 0) problems += "\n  a program asked the flash to set a bit back to 1";
    return problems.empty() ? "" : Where({}) + ", at the end:" + problems;
  }

  // ---- one recovery scenario with cuts at random ----

  std::string Scenario() {
    const auto& scenarios = RecoveryScenarios();
    const reliability::Scenario& sc = scenarios[Below(scenarios.size())];
    ++totals_.scenarioCases;
    ScenarioRun run(sc);
    const ScenarioRun::Footprint r = run.Reference();
    CutChain chain{RandomCut({r.programmed, r.writes, r.blocks}, sc.byteCuts)};
    ++totals_.cuts;
    if (IsTear(chain[0])) ++totals_.tears;
    const std::string where = std::string(", scenario ") + sc.name;
    if (!run.RunWithCut(chain[0])) return Where(chain) + where + ": the cut did not land";
    const std::vector<uint8_t> flash = CutStartUps(run.M(), run.M().Flash().Snapshot(), chain);
    std::string problems = run.Check(flash, uint8_t(chain.size()), nullptr);
    return problems.empty() ? "" : Where(chain) + where + ":" + problems;
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  Totals& totals_;
};

TEST(Torture, RandomCutsInRandomStoresNeverLoseAVariable) {
  const uint64_t seconds = EnvOr("SMMVAR_TORTURE_SECONDS", 3);
  const uint64_t first = EnvOr("SMMVAR_TORTURE_SEED", 1);
  const uint64_t cases = EnvOr("SMMVAR_TORTURE_CASES", ~uint64_t(0));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Totals totals;
  int failures = 0;
  for (uint64_t k = 0; k < cases && (k == 0 || std::chrono::steady_clock::now() < end); ++k) {
    const uint64_t seed = first + k;
    std::string failure = Case(seed, totals).Run();
    ++totals.cases;
    if (failure.empty()) continue;
    ADD_FAILURE() << failure << "\n  replay: SMMVAR_TORTURE_SEED=" << seed
                  << " SMMVAR_TORTURE_CASES=1 build/tests/reliability_tests --gtest_filter='Torture.*'";
    if (++failures >= 5) break;
  }
  std::printf("[ figures  ] torture: seeds %llu-%llu, %llu cases (%llu recovery scenarios, %llu workloads with "
              "everything), %llu ops, %llu cuts (%llu torn at random), %llu cuts inside the start-ups that followed "
              "(%llu repeated tears)\n",
              (unsigned long long)first, (unsigned long long)(first + totals.cases - 1),
              (unsigned long long)totals.cases, (unsigned long long)totals.scenarioCases,
              (unsigned long long)totals.everything,
              (unsigned long long)totals.ops, (unsigned long long)totals.cuts, (unsigned long long)totals.tears,
              (unsigned long long)totals.startUpCuts, (unsigned long long)totals.repeats);
}

}  // namespace
}  // namespace reliability
