// Power lost inside the code that repairs or moves the store (the scenarios of
// recovery_scenarios.h), at every one of its flash calls.
//
// Each scenario runs its procedure once without a cut to learn its Write
// calls, programmed bytes and erased blocks.  Then, for each cut point of the
// procedure (every few programmed bytes, torn every other time; at every
// Write call; inside every Write call torn at random; after and inside every
// erased block), the flash is laid out again, the procedure runs and the
// power goes at that point.  After the cut the driver starts again, and that
// start-up's own flash calls are cut in turn, two cuts deep, each tear also
// repeated start-up after start-up (CheckAndCutStartUps).  Every state
// reached must start, show only what the scenario allows (each variable one
// of its allowed values, absence included), take a write, and show the same
// after one more start-up.
//
// Environment: SMMVAR_RELIABILITY_SEED (mixed into every tear, 1),
// SMMVAR_RELIABILITY_RECOVERY_STEP (cut every n-th programmed byte, 11),
// SMMVAR_RELIABILITY_TEARS (tears at random per call or block, 2),
// SMMVAR_RELIABILITY_DEPTH (2) and SMMVAR_RELIABILITY_REPEAT (8) as in
// power_loss_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "recovery_scenarios.h"

namespace reliability {
namespace {

class RecoveryCut : public ::testing::TestWithParam<Scenario> {
 protected:
  const Scenario& sc_ = GetParam();
  const uint64_t seed_ = EnvOr("SMMVAR_RELIABILITY_SEED", 1);
  const uint64_t step_ = std::max<uint64_t>(1, EnvOr("SMMVAR_RELIABILITY_RECOVERY_STEP", 11));
  const uint64_t tears_ = EnvOr("SMMVAR_RELIABILITY_TEARS", 2);
  const StartUpCutSettings startUps_{int(EnvOr("SMMVAR_RELIABILITY_DEPTH", 2)),
                                     int(EnvOr("SMMVAR_RELIABILITY_REPEAT", 8))};
  ScenarioRun run_{sc_};
  int failures_ = 0;
  StartUpCutTotals totals_;

  // The checks of one state, reported with the cuts that led to it.
  std::optional<StartUpCalls> Check(const std::vector<uint8_t>& flash, const CutChain& chain) {
    StartUpCalls calls;
    std::string problems = run_.Check(flash, uint8_t(chain.size()), &calls);
    if (problems.empty()) return calls;
    if (++failures_ <= 8)
      ADD_FAILURE() << sc_.name << ", " << (chain.empty() ? std::string("no cut") : ChainText(chain)) << ":"
                    << problems << "\n  replay: SMMVAR_RELIABILITY_SEED=" << seed_
                    << " SMMVAR_RELIABILITY_RECOVERY_STEP=" << step_ << " SMMVAR_RELIABILITY_TEARS=" << tears_
                    << " build/tests/reliability_tests --gtest_filter='*RecoveryCut*" << sc_.name << "'";
    return std::nullopt;
  }
};

TEST_P(RecoveryCut, EveryCutConvergesToWhatTheScenarioAllows) {
  // Without a cut: what the procedure does.
  const ScenarioRun::Footprint f = run_.Reference();
  ASSERT_GT(f.writes, 0u) << "the procedure writes nothing: there is nothing to cut";
  if (!Check(run_.M().Flash().Snapshot(), {})) return;

  std::vector<Cut> cuts;
  for (uint64_t c = step_; sc_.byteCuts && c < f.programmed; c += step_)
    cuts.push_back({(c / step_) % 2 ? Cut::TornBytes : Cut::Bytes, c});
  for (uint64_t k = 1; k <= f.writes; ++k) {
    cuts.push_back({Cut::AtWrite, k});
    for (uint64_t t = 0; t < tears_; ++t) cuts.push_back({Cut::TornWrite, k, TearSeed(seed_, k, t)});
  }
  for (uint64_t b = 0; b < f.blocks; ++b) {
    cuts.push_back({Cut::Blocks, b});
    for (uint64_t t = 0; t < tears_; ++t) cuts.push_back({Cut::TornBlock, b, TearSeed(seed_, 1000 + b, t)});
  }
  uint64_t tears = 0;
  StateCheck check = [&](const std::vector<uint8_t>& flash, const CutChain& chain) { return Check(flash, chain); };
  for (const Cut& cut : cuts) {
    if (!run_.RunWithCut(cut)) {
      ADD_FAILURE() << sc_.name << ", " << cut.Text() << ": the cut did not land, although the procedure "
                    << "without it got that far";
      ++failures_;
      continue;
    }
    if (IsTear(cut)) ++tears;
    (void)CheckAndCutStartUps(run_.M(), run_.M().Flash().Snapshot(), {cut}, startUps_,
                              TearSeed(seed_, cut.kind, cut.count, cut.seed), check, totals_);
    if (failures_ > 8) break;
  }
  EXPECT_EQ(failures_, 0);
  std::printf("[ figures  ] %s: %llu Write calls, %llu bytes, %llu erased blocks; %zu cut points (%llu torn at "
              "random); %llu cuts inside the start-ups that followed, %llu tears repeated %d times\n",
              sc_.name, (unsigned long long)f.writes, (unsigned long long)f.programmed,
              (unsigned long long)f.blocks, cuts.size(), (unsigned long long)tears,
              (unsigned long long)totals_.cuts, (unsigned long long)totals_.repeatedTears, startUps_.repeat);
}

INSTANTIATE_TEST_SUITE_P(Reliability, RecoveryCut, ::testing::ValuesIn(RecoveryScenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
