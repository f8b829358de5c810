// Record writes: WriteNewRecord (a new variable) and UpdateVariableData (a
// continuation record) on the memory device and on the NOR flash model.  On
// flash the counters give what each write costs the part: bytes programmed,
// blocks erased, Write and Erase calls.
//
// The 512 KiB store fills as the loop runs; when it refuses a record the
// timer stops, the store is put back to its starting state and the write is
// repeated, so every timed write is an in-place append.
#include <benchmark/benchmark.h>

#include <vector>

#include "rigs.h"
#include "store/scan.h"
#include "writer/record_writer.h"

namespace bench {
namespace {

constexpr uint64_t kStoreSize = 512 * 1024;
constexpr uint32_t kNames = 16384;  // more than a 512 KiB store holds at 16 bytes each

// Args: medium (0 memory, 1 flash), data size.
void BM_WriteNewRecord(benchmark::State& state) {
  StoreRig rig(Medium(state.range(0)), kStoreSize);
  size_t dataSize = size_t(state.range(1));
  std::vector<VarName> names;
  for (uint32_t i = 0; i < kNames; ++i) names.push_back(NthVariable(i));
  Bytes data = Value(dataSize, 7);
  StoreRig::Saved empty = rig.Save();
  uint32_t next = 0;
  uint64_t restores = 0;
  FlashTotals before = TotalsOf(rig.Flash());
  for (auto _ : state) {
    for (;;) {
      const VarName& v = names[next];
      EFI_STATUS st = WriteNewRecord(rig.D(), reinterpret_cast<const CHAR16*>(v.name.c_str()), &v.guid, kNvBsRt,
                                     data.size(), data.data(), rig.S(), nullptr, nullptr, nullptr, 0);
      if (st == EFI_SUCCESS) break;
      if (!Check(state, st, EFI_OUT_OF_RESOURCES, "WriteNewRecord")) return;
      if (next == 0) {
        state.SkipWithError("the empty store refused a record");
        return;
      }
      state.PauseTiming();
      rig.Restore(empty);  // the flash model's direct view: not counted
      next = 0;
      ++restores;
      state.ResumeTiming();
    }
    next = (next + 1) % kNames;
  }
  if (rig.Flash()) SetFlashCounters(state, TotalsOf(rig.Flash()) - before);
  state.counters["refills"] = double(restores);
  state.SetBytesProcessed(state.iterations() * int64_t(dataSize));
}
BENCHMARK(BM_WriteNewRecord)->ArgNames({"flash", "data"})->ArgsProduct({{0, 1}, {16, 1024, 8192}});

// One variable updated again and again with a changing value.  Args: medium, data size.
void BM_UpdateVariableData(benchmark::State& state) {
  StoreRig rig(Medium(state.range(0)), kStoreSize);
  size_t dataSize = size_t(state.range(1));
  VarName v = NthVariable(5);
  const CHAR16* name = reinterpret_cast<const CHAR16*>(v.name.c_str());
  Bytes values[2] = {Value(dataSize, 1), Value(dataSize, 2)};
  if (rig.Fill(1, dataSize, 5) != 1) {
    state.SkipWithError("cannot create the variable");
    return;
  }
  StoreRig::Saved start = rig.Save();
  UINTN nameSize = 0;
  UINT8* head = FindVariableInStore(name, &v.guid, &nameSize, rig.S());
  UINT8* tail = head;
  uint64_t i = 0;
  uint64_t restores = 0;
  FlashTotals before = TotalsOf(rig.Flash());
  for (auto _ : state) {
    for (;;) {
      const Bytes& data = values[++i & 1];
      UINT8* record = rig.S().FreePtr;
      EFI_STATUS st = UpdateVariableData(rig.D(), head, nameSize, kNvBsRt, data.size(), data.data(), tail, nullptr,
                                         rig.S(), rig.S().Device);
      if (st == EFI_SUCCESS) {
        tail = record;  // the continuation just written ends the chain
        break;
      }
      if (!Check(state, st, EFI_OUT_OF_RESOURCES, "UpdateVariableData")) return;
      state.PauseTiming();
      rig.Restore(start);
      head = FindVariableInStore(name, &v.guid, &nameSize, rig.S());
      tail = head;
      ++restores;
      state.ResumeTiming();
    }
  }
  if (rig.Flash()) SetFlashCounters(state, TotalsOf(rig.Flash()) - before);
  state.counters["refills"] = double(restores);
  state.SetBytesProcessed(state.iterations() * int64_t(dataSize));
}
BENCHMARK(BM_UpdateVariableData)->ArgNames({"flash", "data"})->ArgsProduct({{0, 1}, {16, 1024, 8192}});

// An update that brings the current value again: compared, nothing written.
void BM_UpdateIdenticalValue(benchmark::State& state) {
  StoreRig rig(Medium(state.range(0)), kStoreSize);
  size_t dataSize = size_t(state.range(1));
  VarName v = NthVariable(5);
  const CHAR16* name = reinterpret_cast<const CHAR16*>(v.name.c_str());
  if (rig.Fill(1, dataSize, 5) != 1) {
    state.SkipWithError("cannot create the variable");
    return;
  }
  Bytes same = Value(dataSize, 5);  // what Fill wrote
  UINTN nameSize = 0;
  UINT8* head = FindVariableInStore(name, &v.guid, &nameSize, rig.S());
  UINT8* freePtr = rig.S().FreePtr;
  FlashTotals before = TotalsOf(rig.Flash());
  for (auto _ : state) {
    EFI_STATUS st = UpdateVariableData(rig.D(), head, nameSize, kNvBsRt, same.size(), same.data(), head, nullptr,
                                       rig.S(), rig.S().Device);
    if (!Check(state, st, EFI_SUCCESS, "UpdateVariableData")) return;
  }
  if (rig.S().FreePtr != freePtr) state.SkipWithError("an identical value was written");
  if (rig.Flash()) SetFlashCounters(state, TotalsOf(rig.Flash()) - before);
}
BENCHMARK(BM_UpdateIdenticalValue)->ArgNames({"flash", "data"})->ArgsProduct({{0, 1}, {16, 8192}});

}  // namespace
}  // namespace bench
