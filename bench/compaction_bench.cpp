// Compaction of a fragmented store: the copy alone (what QueryVariableInfo
// pays on every call) and the copy with its commit through the store's device
// (what a write into a full store pays), on memory and on the flash model.
#include <benchmark/benchmark.h>

#include "rigs.h"
#include "writer/compaction.h"
#include "writer/scratch.h"

namespace bench {
namespace {

// A fragmented store of `kib` KiB: size/512 variables of 32 bytes, updated
// until full, every seventh deleted; the index on, as the running driver has it.
struct FragmentedRig {
  StoreRig rig;
  uint32_t live;
  FragmentedRig(Medium medium, uint64_t kib) : rig(medium, kib * 1024) {
    live = rig.Fill(uint32_t(kib * 2), 32);
    rig.Fragment(live, 32, 3);
    rig.EnableIndex();
  }
};

// BuildCompactedStore with no filter into a scratch store, given back.  Arg: KiB.
void BM_BuildCompactedStore(benchmark::State& state) {
  FragmentedRig f(Medium::Memory, uint64_t(state.range(0)));
  uint64_t used = 0;
  for (auto _ : state) {
    VarStore copy{};
    EFI_STATUS st = BuildCompactedStore(f.rig.D(), f.rig.S(), nullptr, nullptr, copy, nullptr);
    if (!Check(state, st, EFI_SUCCESS, "BuildCompactedStore")) return;
    used = uint64_t(copy.FreePtr - copy.Begin);
    ScratchGive(f.rig.D(), copy.Begin);
  }
  state.counters["used_before"] = double(f.rig.S().FreePtr - f.rig.S().Begin);
  state.counters["used_after"] = double(used);
  state.counters["vars"] = double(f.live - (f.live + 6) / 7);
}
BENCHMARK(BM_BuildCompactedStore)->ArgName("KiB")->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

// BuildCompactedStore then CommitCompactedStore (on flash: BeginRewrite of the
// other area, every record programmed, EndRewrite), the fragmented store put
// back with the timer stopped before each pass.  Args: medium, KiB.
void BM_CompactAndCommit(benchmark::State& state) {
  FragmentedRig f(Medium(state.range(0)), uint64_t(state.range(1)));
  StoreRig::Saved fragmented = f.rig.Save();
  FlashTotals during;
  for (auto _ : state) {
    state.PauseTiming();
    f.rig.Restore(fragmented);
    FlashTotals t0 = TotalsOf(f.rig.Flash());
    state.ResumeTiming();
    VarStore copy{};
    EFI_STATUS st = BuildCompactedStore(f.rig.D(), f.rig.S(), nullptr, nullptr, copy, nullptr);
    if (!Check(state, st, EFI_SUCCESS, "BuildCompactedStore")) return;
    st = CommitCompactedStore(f.rig.D(), f.rig.S(), copy, f.rig.S().Device);
    ScratchGive(f.rig.D(), copy.Begin);
    if (!Check(state, st, EFI_SUCCESS, "CommitCompactedStore")) return;
    during = during + (TotalsOf(f.rig.Flash()) - t0);
  }
  if (f.rig.Flash()) SetFlashCounters(state, during);
  state.counters["used_after"] = double(f.rig.S().FreePtr - f.rig.S().Begin);
}
BENCHMARK(BM_CompactAndCommit)
    ->ArgNames({"flash", "KiB"})
    ->ArgsProduct({{0, 1}, {64, 512}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
