// Opening a full store: ScanStore and LocateFreeSpace, as start-up, every
// recovery and every commit run them, over 64 KiB and 512 KiB stores.
#include <benchmark/benchmark.h>

#include "rigs.h"
#include "store/scan.h"
#include "writer/compaction.h"

namespace bench {
namespace {

// A full store: heads of size/512 variables, then continuation records until
// no record fits, every seventh variable deleted.  Arg: store size in KiB.
void BM_ScanFullStore(benchmark::State& state) {
  uint64_t size = uint64_t(state.range(0)) * 1024;
  StoreRig rig(Medium::Memory, size);
  uint32_t live = rig.Fill(uint32_t(size / 512), 32);
  rig.Fragment(live, 32, 1);
  VarStore& s = rig.S();
  UINT8* freePtr = s.FreePtr;
  uint64_t records = 0;
  for (UINT8* r = s.FirstRecord; r != nullptr; r = NextRecord(r, s)) ++records;
  for (auto _ : state) {
    ScanStore(s);
    LocateFreeSpace(s);
    benchmark::DoNotOptimize(s.FreePtr);
  }
  if (s.FreePtr != freePtr) state.SkipWithError("LocateFreeSpace moved the free pointer");
  state.counters["records"] = double(records);
  state.SetBytesProcessed(state.iterations() * int64_t(freePtr - s.Begin));
}
BENCHMARK(BM_ScanFullStore)->ArgName("KiB")->Arg(64)->Arg(512);

}  // namespace
}  // namespace bench
