// The write path of the running driver: CoreSetVariable, and a whole
// SetVariable (and GetVariable) through the communication buffer as the
// operating system's calls arrive: the SMI, the private copies, the pipeline,
// the core write and the copy-back of the image to the peer.  The store is
// never put back: when it fills, the core write compacts it, and that cost is
// spread over the writes as it is in service (on flash, `erases` per write
// shows how often).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/comm_buffer.h"
#include "driver/startup.h"
#include "rigs.h"
#include "services/core_write.h"
#include "store/name_index.h"
#include "writer/query_info.h"
#include "store/scan.h"
#include "support/write_path.h"
#include "writer/compaction.h"
#include "writer/flash_device.h"

namespace bench {
namespace {

constexpr uint64_t kStoreSize = 64 * 1024;
constexpr EFI_GUID kVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// The WritePath fixture (stores, lock list, handler, validator, peer), with the
// main store moved onto the flash model when asked: the areas are formatted by
// the first LoadArea and the image mirrors the area in use.
struct DriverRig {
  WritePath w;
  std::vector<uint8_t> region;
  std::unique_ptr<host::Flash> flash;

  explicit DriverRig(Medium medium, uint64_t size = kStoreSize) : w(Options(size)) {
    if (medium != Medium::Flash) return;
    region.assign(2 * size, 0xFF);
    flash = std::make_unique<host::Flash>(region.data(), kFlashBase, 2 * size);
    Driver& d = w.d;
    VarStore& nv = w.Nv();
    InitFlashStoreDevice(d.Writer.FlashDevice, kFlashBase, kFlashBase + size, flash->Access());
    UINT32 headerSize = 0;
    if (EFI_ERROR(d.Writer.FlashDevice.Ops.LoadArea(d, &d.Writer.FlashDevice.Ops, nv.Begin, nv.Size, false,
                                                    &headerSize)))
      throw std::runtime_error("LoadArea failed");
    nv.HeaderSize = headerSize;
    nv.Device = &d.Writer.FlashDevice.Ops;
    ScanStore(nv);
    LocateFreeSpace(nv);
    d.Startup.Peer.PeerNvHeaderSize = headerSize;  // the peer's copy keeps being mirrored
    RebuildNameIndex(d);
  }
  static WritePathOptions Options(uint64_t size) {
    WritePathOptions o;
    o.NvSize = size;
    o.VolatileSize = 0x10000;
    return o;
  }
};

// A SET or GET request as the peer lays it out: header, name, value.
Bytes VariableRequest(UINT64 command, const std::u16string& name, UINT32 attributes, const Bytes& data) {
  Bytes n = NameBytes(name);
  CommVariableHeader h{};
  h.Command = command;
  h.Guid = kVendor;
  h.Attributes = attributes;
  h.NameSize = n.size();
  h.DataSize = data.size();
  Bytes b(sizeof h + n.size() + data.size(), 0);
  std::memcpy(b.data(), &h, sizeof h);
  std::memcpy(b.data() + sizeof h, n.data(), n.size());
  if (!data.empty()) std::memcpy(b.data() + sizeof h + n.size(), data.data(), data.size());
  return b;
}

// CoreSetVariable of one variable with a changing value.  Args: medium, data
// size, store size in KiB.  The variable's update chain grows until the store
// is compacted: a store that holds longer chains shows whether an update
// walks its chain.
void BM_CoreSetVariableUpdate(benchmark::State& state) {
  DriverRig r(Medium(state.range(0)), uint64_t(state.range(2)) * 1024);
  size_t dataSize = size_t(state.range(1));
  Bytes values[2] = {Value(dataSize, 1), Value(dataSize, 2)};
  const CHAR16* name = u"Setup";
  FlashTotals before = TotalsOf(r.flash.get());
  uint64_t i = 0;
  for (auto _ : state) {
    const Bytes& v = values[++i & 1];
    EFI_STATUS st = CoreSetVariable(r.w.d, name, &kVendor, kNvBsRt, v.size(), v.data());
    if (!Check(state, st, EFI_SUCCESS, "CoreSetVariable")) return;
  }
  if (r.flash) SetFlashCounters(state, TotalsOf(r.flash.get()) - before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreSetVariableUpdate)
    ->ArgNames({"flash", "data", "KiB"})
    ->ArgsProduct({{0, 1}, {16, 1024}, {64}})
    ->Args({0, 16, 512});

// A new variable created and deleted again (two CoreSetVariable calls), among
// 100 others: the store fills with deleted heads and is compacted now and then.
void BM_CoreSetVariableCreateDelete(benchmark::State& state) {
  DriverRig r(Medium(state.range(0)));
  for (uint32_t i = 0; i < 100; ++i) {
    VarName v = NthVariable(i);
    Bytes data = Value(32, i);
    if (CoreSetVariable(r.w.d, reinterpret_cast<const CHAR16*>(v.name.c_str()), &kVendor, kNvBsRt, data.size(),
                        data.data()) != EFI_SUCCESS) {
      state.SkipWithError("cannot fill the store");
      return;
    }
  }
  Bytes data = Value(32, 7);
  const CHAR16* name = u"Scratch0001";
  FlashTotals before = TotalsOf(r.flash.get());
  for (auto _ : state) {
    EFI_STATUS st = CoreSetVariable(r.w.d, name, &kVendor, kNvBsRt, data.size(), data.data());
    if (!Check(state, st, EFI_SUCCESS, "CoreSetVariable (create)")) return;
    st = CoreSetVariable(r.w.d, name, &kVendor, kNvBsRt, 0, nullptr);
    if (!Check(state, st, EFI_SUCCESS, "CoreSetVariable (delete)")) return;
  }
  if (r.flash) SetFlashCounters(state, TotalsOf(r.flash.get()) - before);
}
BENCHMARK(BM_CoreSetVariableCreateDelete)->ArgName("flash")->Arg(0)->Arg(1);

// SetVariable through the communication buffer: the request is laid out once;
// each call rewrites its command field, which the handler overwrites with the
// status.  Args: medium, data size.
void BM_SetVariableThroughCommBuffer(benchmark::State& state) {
  DriverRig r(Medium(state.range(0)));
  size_t dataSize = size_t(state.range(1));
  Bytes requests[2] = {VariableRequest(COMM_SET_VARIABLE, u"Setup", kNvBsRt, Value(dataSize, 1)),
                       VariableRequest(COMM_SET_VARIABLE, u"Setup", kNvBsRt, Value(dataSize, 2))};
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[requests[0].size()]);
  FlashTotals before = TotalsOf(r.flash.get());
  uint64_t i = 0;
  for (auto _ : state) {
    const Bytes& req = requests[++i & 1];
    std::memcpy(buffer.get(), req.data(), req.size());
    UINTN size = req.size();
    (void)r.w.fw.RaiseSmi(DRIVER_GUID, buffer.get(), &size);
    UINT64 status;
    std::memcpy(&status, buffer.get(), 8);
    if (!Check(state, status, EFI_SUCCESS, "COMM_SET_VARIABLE")) return;
  }
  if (r.flash) SetFlashCounters(state, TotalsOf(r.flash.get()) - before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetVariableThroughCommBuffer)->ArgNames({"flash", "data"})->ArgsProduct({{0, 1}, {16, 1024}});

// GetVariable through the communication buffer, for comparison.  Arg: data size.
void BM_GetVariableThroughCommBuffer(benchmark::State& state) {
  DriverRig r(Medium::Memory);
  size_t dataSize = size_t(state.range(0));
  Bytes value = Value(dataSize, 3);
  if (CoreSetVariable(r.w.d, u"Setup", &kVendor, kNvBsRt, value.size(), value.data()) != EFI_SUCCESS) {
    state.SkipWithError("cannot create the variable");
    return;
  }
  Bytes req = VariableRequest(COMM_GET_VARIABLE, u"Setup", 0, Bytes(dataSize, 0));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[req.size()]);
  std::memcpy(buffer.get(), req.data(), req.size());
  for (auto _ : state) {
    // The handler wrote the status, the attributes and the size: the header again.
    std::memcpy(buffer.get(), req.data(), sizeof(CommVariableHeader));
    UINTN size = req.size();
    (void)r.w.fw.RaiseSmi(DRIVER_GUID, buffer.get(), &size);
    UINT64 status;
    std::memcpy(&status, buffer.get(), 8);
    if (!Check(state, status, EFI_SUCCESS, "COMM_GET_VARIABLE")) return;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVariableThroughCommBuffer)->ArgName("data")->Arg(16)->Arg(1024);

// QueryVariableInfo of the non-volatile store holding `vars` variables, each
// updated a few times: it measures a compacted copy on every call.
void BM_QueryVariableInfo(benchmark::State& state) {
  DriverRig r(Medium::Memory);
  uint32_t vars = uint32_t(state.range(0));
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t i = 0; i < vars; ++i) {
      VarName v = NthVariable(i);
      Bytes data = Value(24, i + round);
      if (CoreSetVariable(r.w.d, reinterpret_cast<const CHAR16*>(v.name.c_str()), &kVendor, kNvBsRt,
                          data.size(), data.data()) != EFI_SUCCESS) {
        state.SkipWithError("cannot fill the store");
        return;
      }
    }
  }
  for (auto _ : state) {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EFI_STATUS st = QueryVariableInfo(r.w.d, kNvBsRt, &maximum, &remaining, &largest);
    if (!Check(state, st, EFI_SUCCESS, "QueryVariableInfo")) return;
    benchmark::DoNotOptimize(remaining);
  }
}
BENCHMARK(BM_QueryVariableInfo)->ArgName("vars")->Arg(16)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
