// Scenarios of the code that repairs or moves the store: formatting an erased
// or damaged region, taking over an area placed by an outside producer (at
// start-up and under a running driver), completing an interrupted link, the
// recovery after a failed rewrite, and SwitchFlashAreas.  Each lays out the
// flash, runs its procedure (the part where a cut is armed is marked), and
// says what the store may show afterwards, whole or cut.  The sweep
// (recovery_cut_test.cpp) cuts every flash call of each; the soak
// (torture_test.cpp) cuts them at random.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workload.h"

namespace reliability {

// What each variable may hold after the cuts: its allowed values, nullopt
// for absent.  A variable the map does not name must be absent.
using Allowed = std::map<int, std::vector<std::optional<Bytes>>>;

struct Scenario {
  const char* name;
  bool twoAreas = true;
  int regionAreas = 2;
  // Cuts at programmed bytes (off where the procedure itself uses the byte budget).
  bool byteCuts = true;
  // Lays out the flash of a fresh machine; answers what may stand afterwards.
  std::function<Allowed(Machine&, const Workload&)> setUp;
  // The procedure: `cutFromHere` is called where the part that is cut begins.
  std::function<void(Machine&, const Workload&, const std::function<void()>& cutFromHere)> run;
  // The areas the start-ups after the procedure are handed (default: the first two, or one).
  std::function<void(Machine&)> afterwards;
};

const std::vector<Scenario>& RecoveryScenarios();

// One scenario on a machine of its own.
class ScenarioRun {
 public:
  explicit ScenarioRun(const Scenario& scenario);
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;

  // What the procedure does without a cut, from where its cut part begins.
  struct Footprint {
    uint64_t writes = 0, programmed = 0, blocks = 0;
  };
  Footprint Reference();
  // The procedure over the initial flash with `cut` armed; answers whether the power went.
  bool RunWithCut(const Cut& cut);
  // The checks of the state `flash`: the start-up succeeds and shows only
  // what the scenario allows, a write (tagged `probe`) goes through and the
  // next start-up shows the same.  Answers the problems ("" when none) and
  // sets the first start-up's flash calls.
  std::string Check(const std::vector<uint8_t>& flash, uint8_t probe, StartUpCalls* calls);

  Machine& M() { return m_; }
  const Scenario& Sc() const { return sc_; }

 private:
  void HandOverFirstAreas();
  void RunProcedure(const Cut* cut, const std::function<void()>& atStart);

  const Scenario& sc_;
  Workload w_;
  Machine m_;
  Allowed allowed_;
  std::vector<uint8_t> initial_;
};

}  // namespace reliability
