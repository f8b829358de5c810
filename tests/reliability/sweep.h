// What the sweeps over seeded workloads share (power_loss_test.cpp cuts the
// power inside every operation, flash_error_test.cpp makes its flash calls
// fail): the settings from the environment, the run through one driver, the
// reference run that records what each operation does to the flash, and the
// checks of the state a fault left and of the operations that follow it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workload.h"

namespace reliability {

// Environment (docs/RELIABILITY.md): SMMVAR_RELIABILITY_SEEDS (seeds 1..n, 2),
// SMMVAR_RELIABILITY_SEED (only that seed), SMMVAR_RELIABILITY_OPS (operations
// per workload, 200), SMMVAR_RELIABILITY_OP (only faults inside that
// operation), SMMVAR_RELIABILITY_AFTER (operations run after a fault, 3),
// SMMVAR_RELIABILITY_INDEX (0: without the NameIndex; 1), and each sweep's own.
struct SweepSettings {
  uint64_t firstSeed, lastSeed;
  int ops;
  int64_t onlyOp;  // -1: every operation
  int after;
  bool nameIndex;  // SMMVAR_RELIABILITY_INDEX (1): 0 runs the driver without its NameIndex
  // `seeds`: the shape's number of seeds, unless the environment names them.
  static SweepSettings FromEnvironment(int seeds);
  bool Wanted(size_t op) const { return onlyOp < 0 || size_t(onlyOp) == op; }
  // The environment that replays the faults of op `op` of workload `seed`.
  std::string Replay(uint64_t seed, size_t op) const;
};

// What the reference run recorded about one operation.
struct Step {
  std::vector<uint8_t> flashBefore;
  Model before, after;
  std::optional<Model> between;  // Outcome::between
  bool squeezed;                 // Outcome::squeezed
  EFI_STATUS status;
  uint64_t programmed, erasedBlocks, eraseCalls;
  std::vector<WriteCall> writes;
};

// The workload shapes both sweeps run.  Small areas compact every few dozen
// writes; larger values fill a larger area.  The workload with everything
// drives its store into the squeeze and compacts every ten operations: its
// rewrites are cut less densely, and every 13th Write is torn or failed.
inline constexpr WorkloadShape kSweptShapes[] = {
    {"small_area", 0x1000, 8, 300, 48},
    {"large_values", 0x4000, 8, 1500, 200},
    {"everything", 0x2000, 0, 2000, 120, true, 1, 127, 211, 13},
};

// What the operations of the workloads a sweep ran did, for its figures.
struct WorkloadCounts {
  uint64_t ops = 0, compactions = 0, squeezes = 0, resets = 0, signedUpdates = 0, refusedUpdates = 0,
           outOfResources = 0, twoRecords = 0;
  void Add(const Workload& w, const std::vector<Step>& steps);
  std::string Text() const;
};

// Which state of its operation the store holds after a fault.
enum class Held { Old, Between, New };

class WorkloadSweep : public ::testing::TestWithParam<WorkloadShape> {
 protected:
  // A machine for the shape: its area size, the Secure Boot services for a
  // workload with everything, with or without the NameIndex.
  std::unique_ptr<Machine> NewMachine(bool twoAreas = true) const;

  // Reports a failure (the first dozen of a test) with what to replay it with.
  void Fail(uint64_t seed, size_t opIndex, const Workload& w, const std::string& where, const std::string& what);
  // The environment variables of the sweep beyond SweepSettings', for the replay.
  virtual std::string ReplayEnvironment() const = 0;

  // The workload through one driver that never restarts, checked after every
  // operation, then after a restart; once with the NameIndex and once
  // without, whose flash contents must agree after every operation.
  void Continuous(const Workload& w, uint64_t seed);
  // Each operation from a fresh start-up over the flash the previous one
  // left, as every fault run starts it, so that the flash calls recorded
  // here are the ones a fault run meets; beside it the same with the other
  // setting of the NameIndex, whose flash must not differ.
  std::vector<Step> Reference(Machine& m, const Workload& w, uint64_t seed);

  // Which of the operation's states `seen` is; nothing (and the differences
  // in *problems) when it is none of them.
  static std::optional<Held> Classify(const Workload& w, const Step& s, const Model& seen, std::string* problems);
  static const Model& ModelOf(const Step& s, Held held);
  // The store goes on from `model`, the state the fault in op i left: the
  // operation again unless its new value stands, the next settings_.after
  // ones, then a restart, each checked against the model.  False after a
  // failure (reported).
  bool GoesOn(Machine& m, const Workload& w, const Step& s, uint64_t seed, size_t i, const std::string& where,
              Model model);

  SweepSettings settings_ = SweepSettings::FromEnvironment(GetParam().seeds);
  int failures_ = 0;
};

}  // namespace reliability
