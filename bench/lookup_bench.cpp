// Reads: GetVariable through the name index against the store walk, for hits
// and misses, and a whole enumeration with GetNextVariableName.
#include <benchmark/benchmark.h>

#include <vector>

#include "rigs.h"
#include "store/lookup.h"
#include "store/name_index.h"

namespace bench {
namespace {

constexpr size_t kDataSize = 32;

// A 512 KiB memory store holding `count` variables, index on or off.
struct ReadRig {
  StoreRig rig{Medium::Memory, 512 * 1024};
  std::vector<VarName> names;
  ReadRig(uint32_t count, bool index) {
    uint32_t n = rig.Fill(count, kDataSize);
    for (uint32_t i = 0; i < n; ++i) names.push_back(NthVariable(i));
    if (index) rig.EnableIndex();
  }
};

// GetVariable of every variable in turn (a stride through the store, so that
// both early and late records are read).  Args: variables, index.
void BM_GetVariable(benchmark::State& state) {
  ReadRig r(uint32_t(state.range(0)), state.range(1) != 0);
  if (r.names.size() != size_t(state.range(0))) {
    state.SkipWithError("store too small for the variables asked for");
    return;
  }
  Bytes buffer(kDataSize);
  size_t i = 0;
  for (auto _ : state) {
    const VarName& v = r.names[i];
    i = (i + 97) % r.names.size();
    UINTN size = buffer.size();
    UINT32 attributes = 0;
    EFI_STATUS st = GetVariable(r.rig.D(), reinterpret_cast<const CHAR16*>(v.name.c_str()), &v.guid, &attributes,
                                &size, buffer.data());
    if (!Check(state, st, EFI_SUCCESS, "GetVariable")) break;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVariable)
    ->ArgNames({"vars", "index"})
    ->ArgsProduct({{16, 256, 1024, 4096}, {0, 1}});

// GetVariable of a name no store holds, in a populated bucket: the index
// answers from the bucket count, the walk visits every record.
void BM_GetVariableMiss(benchmark::State& state) {
  ReadRig r(uint32_t(state.range(0)), state.range(1) != 0);
  VarName missing = NthVariable(1u << 20);
  Bytes buffer(kDataSize);
  for (auto _ : state) {
    UINTN size = buffer.size();
    EFI_STATUS st = GetVariable(r.rig.D(), reinterpret_cast<const CHAR16*>(missing.name.c_str()), &missing.guid,
                                nullptr, &size, buffer.data());
    if (!Check(state, st, EFI_NOT_FOUND, "GetVariable")) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVariableMiss)->ArgNames({"vars", "index"})->ArgsProduct({{256, 1024, 4096}, {0, 1}});

// One whole enumeration: GetNextVariableName from the empty name to
// EFI_NOT_FOUND, passing back each name as a caller does.  Items are names.
void BM_EnumerateAll(benchmark::State& state) {
  ReadRig r(uint32_t(state.range(0)), true);
  std::vector<CHAR16> name(512, 0);
  uint64_t names = 0;
  for (auto _ : state) {
    name[0] = 0;
    EFI_GUID guid{};
    uint64_t seen = 0;
    for (;;) {
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS st = GetNextVariableName(r.rig.D(), &size, name.data(), &guid);
      if (st == EFI_NOT_FOUND) break;
      if (!Check(state, st, EFI_SUCCESS, "GetNextVariableName")) return;
      ++seen;
    }
    if (seen != r.names.size()) {
      state.SkipWithError("enumeration did not yield every variable once");
      return;
    }
    names += seen;
  }
  state.SetItemsProcessed(int64_t(names));
}
BENCHMARK(BM_EnumerateAll)->ArgName("vars")->Arg(256)->Arg(1024)->Arg(4096);

// RebuildNameIndex, which start-up and every compaction run.
void BM_RebuildNameIndex(benchmark::State& state) {
  ReadRig r(uint32_t(state.range(0)), true);
  for (auto _ : state) {
    RebuildNameIndex(r.rig.D());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(r.names.size()));
}
BENCHMARK(BM_RebuildNameIndex)->ArgName("vars")->Arg(256)->Arg(1024)->Arg(4096);

}  // namespace
}  // namespace bench
