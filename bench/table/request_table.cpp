// The request table: what each request of the operating system costs at three
// store sizes, and the ratios the performance goals are judged by, measured in
// one run.
//
//   build-release/bench/smmvar_bench_table            # the tables, in Markdown
//   build-release/bench/smmvar_bench_table --quick    # a short run (ctest)
//   build-release/bench/smmvar_bench_table --ratios   # the goals' other ratios alone
//   build-release/bench/smmvar_bench_table --only set-update --size 2 --count 200
//                                                     # one request, for callgrind
//   build-release/bench/smmvar_bench_table --long-run [--runs 3] [--trace FILE]
//                                                     # the long run alone; FILE gets
//                                                     # every update of every run (CSV)
//
// Every request goes through the communication buffer of a booted host::Machine
// whose flash model holds two areas in memory, as the peer sends it: GetVariable
// (a hit and a miss), one GetNextVariableName step, SetVariable (an update, a
// create, a delete) and QueryVariableInfo.  The stores hold 20, 200 and 2,000
// variables (names as firmware uses them, 32-byte values, five vendor GUIDs) in
// areas of 64 KiB, 512 KiB and 4 MiB, with a "StdDefaults" of 16 defaults.
//
// Each request is timed by the wall clock, with the thread's CPU clock beside
// it (see "clocks" below); the table shows the median of each request, the
// 99.9th percentile of its CPU time, and a write that compacts the store
// apart.  Beside each write stands its modelled flash time: the bytes the
// flash model programmed and the blocks it erased, on a typical SPI NOR part
// (a 256-byte page programmed in about 0.7 ms, a 4 KiB sector erased in about
// 45 ms), charged by the byte programmed and by the sector erased.  The
// requests run again after ExitBootServices, as the operating system sends
// them (runtime-only mode; the name index stays).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/comm_buffer.h"
#include "host/machine.h"
#include "platform/mem.h"
#include "rigs.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "support/area_bytes.h"
#include "support/image_builder.h"
#include "writer/compaction.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"

namespace bench {
namespace {

// ---- the flash model's time ----------------------------------------------------------

constexpr double kPageProgramNs = 0.7e6;  // a 256-byte page
constexpr double kPageBytes = 256;
constexpr double kSectorEraseNs = 45e6;   // a 4 KiB sector

double FlashNs(uint64_t programmed, uint64_t erasedBlocks) {
  return double(programmed) * kPageProgramNs / kPageBytes + double(erasedBlocks) * kSectorEraseNs;
}

// ---- clocks -----------------------------------------------------------------------------
//
// A request is timed by the wall clock (steady_clock, read in a few
// nanoseconds) and by the thread's CPU clock, read around it.  The wall time
// gives the median of a request: a request the scheduler preempted now and
// then does not move it.  The CPU time gives the largest single request: it
// leaves out the time the thread did not run, though it is too coarse (and
// too slow to read, on some machines half a microsecond) for a median of
// requests of a few hundred nanoseconds.

uint64_t WallNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint64_t CpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// What reading a clock twice costs, subtracted from every sample.
uint64_t CostOf(uint64_t (*clock)()) {
  std::vector<uint64_t> d;
  for (int i = 0; i < 2001; ++i) {
    uint64_t a = clock();
    uint64_t b = clock();
    d.push_back(b - a);
  }
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  return d[d.size() / 2];
}

std::string Duration(double ns) {
  char b[32];
  if (ns < 1e3) std::snprintf(b, sizeof b, "%.0f ns", ns);
  else if (ns < 1e4) std::snprintf(b, sizeof b, "%.2f µs", ns / 1e3);
  else if (ns < 1e6) std::snprintf(b, sizeof b, "%.1f µs", ns / 1e3);
  else if (ns < 1e7) std::snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
  else std::snprintf(b, sizeof b, "%.1f ms", ns / 1e6);
  return b;
}

std::string Ratio(double r) {
  char b[32];
  std::snprintf(b, sizeof b, r < 10 ? "%.2f" : "%.0f", r);
  return b;
}

// The value below which a share `q` of the values lies (0.5: the median).
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

[[noreturn]] void Unexpected(const char* what, EFI_STATUS got) {
  char b[128];
  std::snprintf(b, sizeof b, "%s answered 0x%llx", what, static_cast<unsigned long long>(got));
  throw std::runtime_error(b);
}

// ---- the machine ----------------------------------------------------------------------------

constexpr EFI_GUID kMissGuid = {0x0BAD0BAD, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

// The n-th variable of the stores: NthVariable's names, under four vendor
// GUIDs (a variable of an unknown name may not be written under the UEFI
// global GUID, which NthVariable hands out too).
VarName Var(uint32_t n) {
  VarName v = NthVariable(n);
  if (n % 5 == 0) v.guid = NthVariable(n + 1).guid;
  return v;
}

// A request buffer as the peer lays it out, 8-byte aligned.
struct Request {
  std::vector<uint64_t> words;
  size_t size = 0;
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
};

Request VariableRequest(UINT64 command, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                        const bench::Bytes& data, size_t room = 0) {
  Request r;
  const size_t nameSize = 2 * (name.size() + 1);
  const size_t dataSize = command == COMM_GET_VARIABLE ? room : data.size();
  r.size = sizeof(CommVariableHeader) + nameSize + dataSize;
  r.words.assign((r.size + 7) / 8, 0);
  CommVariableHeader h{};
  h.Command = command;
  h.Guid = guid;
  h.Attributes = attributes;
  h.NameSize = nameSize;
  h.DataSize = dataSize;
  std::memcpy(r.Bytes(), &h, sizeof h);
  std::memcpy(r.Bytes() + sizeof h, name.c_str(), nameSize);
  if (command != COMM_GET_VARIABLE && !data.empty())
    std::memcpy(r.Bytes() + sizeof h + nameSize, data.data(), data.size());
  return r;
}

// The records of a store area: "StdDefaults" holding `defaults` defaults,
// then `vars` variables of 32 bytes (Var 0 .. vars-1).
bench::Bytes AreaWith(uint32_t vars, uint32_t defaults, uint64_t areaSize, size_t valueSize = 32) {
  ImageBuilder inner(std::max<size_t>(0x800, size_t(defaults) * 64 + 0x400));
  for (uint32_t i = 0; i < defaults; ++i) {
    VarName v = Var(i);
    inner.Head(v.name, v.guid, NVAR_FLAG_RUNTIME, Value(32, 1000 + i));
  }
  ImageBuilder records(areaSize, kAreaPrefixSize);
  records.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, NVAR_FLAG_RUNTIME, inner.Copy());
  for (uint32_t i = 0; i < vars; ++i) {
    VarName v = Var(i);
    records.Head(v.name, v.guid, NVAR_FLAG_RUNTIME, Value(valueSize, i));
  }
  bench::Bytes area = records.Copy();
  PutAreaHeader(area.data(), area.size(), 0xF0);
  return area;
}

// A booted machine over a flash region held in memory: the main area with the
// records above, an erased backup area.
struct MachineRig {
  std::vector<uint8_t> region;
  std::unique_ptr<host::Machine> m;

  MachineRig(uint32_t vars, uint64_t areaSize, uint32_t defaults = 16, UINT32 storeFlags = 0,
             size_t valueSize = 32) {
    region = AreaWith(vars, defaults, areaSize, valueSize);
    region.resize(2 * areaSize, 0xFF);
    host::MachineOptions o;
    o.FlashMemory = region.data();
    o.AreaSize = UINT32(areaSize);
    o.StoreFlags = storeFlags;
    o.SmramSize = size_t(96) << 20;
    m = std::make_unique<host::Machine>(o);
    if (EFI_STATUS st = m->Boot(); st != EFI_SUCCESS) Unexpected("the boot", st);
  }

  // Sends a request; answers the status the driver wrote.
  EFI_STATUS Send(Request& r) {
    UINTN size = r.size;
    const UINT64 command = r.words[0];
    (void)m->Communicate(r.words.data(), &size);
    return r.words[0] == command ? EFI_NO_RESPONSE : r.words[0];
  }
  host::Flash& Flash() { return *m->FlashPart(); }
};

// ---- one request, many times ------------------------------------------------------------------

struct Sample {
  double wallNs;
  double cpuNs;
  double flashNs;
  // The request moved the store to the other area: it compacted the store.
  // (An ordinary write may erase a block of the retired area ahead of need.)
  bool compacted;
};

struct Series {
  std::vector<Sample> samples;
  // A quantile of a field over the requests that did (or did not) compact.
  double Quantile(double Sample::*field, double q, bool compacting = false) const {
    std::vector<double> v;
    for (const Sample& s : samples)
      if (s.compacted == compacting) v.push_back(s.*field);
    return bench::Quantile(v, q);
  }
  double MedianWall() const { return Quantile(&Sample::wallNs, 0.5); }
  double MedianFlash() const { return Quantile(&Sample::flashNs, 0.5); }
  size_t Compactions() const {
    size_t n = 0;
    for (const Sample& s : samples) n += s.compacted;
    return n;
  }
};

uint64_t gWallCost = 0;
uint64_t gCpuCost = 0;

// One request, timed, with the flash time it took.
Sample TimeOne(MachineRig& rig, const std::function<EFI_STATUS(uint32_t)>& request, uint32_t k,
               EFI_STATUS expected) {
  const auto before = rig.Flash().Stats();
  const UINT64 areaBefore = rig.m->D().Writer.FlashDevice.MainArea;
  const uint64_t c0 = CpuNs();
  const uint64_t w0 = WallNs();
  EFI_STATUS st = request(k);
  const uint64_t w1 = WallNs();
  const uint64_t c1 = CpuNs();
  if (st != expected) Unexpected("a request", st);
  const auto after = rig.Flash().Stats();
  auto less = [](uint64_t d, uint64_t cost) { return double(d > cost ? d - cost : 0); };
  return {less(w1 - w0, gWallCost), less(c1 - c0, gCpuCost + gWallCost),
          FlashNs(after.BytesProgrammed - before.BytesProgrammed, after.BlocksErased - before.BlocksErased),
          rig.m->D().Writer.FlashDevice.MainArea != areaBefore};
}

// ---- the requests --------------------------------------------------------------------------------

enum Kind { GetHit, GetMiss, NextStep, SetUpdate, SetCreate, SetDelete, Query, kKinds };
const char* const kKindNames[kKinds] = {"GetVariable, hit",      "GetVariable, miss",
                                        "GetNextVariableName, one step", "SetVariable, update",
                                        "SetVariable, create",   "SetVariable, delete",
                                        "QueryVariableInfo"};
const char* const kKindKeys[kKinds] = {"get-hit",    "get-miss",   "next",  "set-update",
                                       "set-create", "set-delete", "query"};

struct Config {
  uint32_t vars;
  uint64_t areaSize;
  const char* label;
  size_t valueSize;
};
constexpr int kSizes = 4;
const Config kConfigs[kSizes] = {
    {20, 64 * 1024, "20 vars, 64 KiB", 32},
    {200, 512 * 1024, "200 vars, 512 KiB", 32},
    {2000, 4 * 1024 * 1024, "2,000 vars, 4 MiB", 32},
    {150000, 4 * 1024 * 1024, "150,000 one-byte vars, 4 MiB", 1},
};

// The requests of one kind against a booted rig of `vars` variables.  Each
// call of the function sends request k.
std::function<EFI_STATUS(uint32_t)> RequestOf(Kind kind, MachineRig& rig, uint32_t vars, size_t valueSize = 32) {
  auto shared = [](Request r) { return std::make_shared<Request>(std::move(r)); };
  const uint32_t stride = 7919;  // a prime: every variable in turn, in no order
  switch (kind) {
    case GetHit: {
      auto reqs = std::make_shared<std::vector<Request>>();
      for (uint32_t i = 0; i < vars; ++i) {
        VarName v = Var(i);
        reqs->push_back(VariableRequest(COMM_GET_VARIABLE, v.name, v.guid, 0, {}, 64));
      }
      return [&rig, reqs, vars, stride](uint32_t k) {
        Request& r = (*reqs)[(k * stride) % vars];
        r.words[0] = COMM_GET_VARIABLE;
        reinterpret_cast<CommVariableHeader*>(r.Bytes())->DataSize = 64;
        return rig.Send(r);
      };
    }
    case GetMiss: {
      auto r = shared(VariableRequest(COMM_GET_VARIABLE, u"Boot9999", kMissGuid, 0, {}, 64));
      return [&rig, r](uint32_t) {
        r->words[0] = COMM_GET_VARIABLE;
        reinterpret_cast<CommVariableHeader*>(r->Bytes())->DataSize = 64;
        return rig.Send(*r);
      };
    }
    case NextStep: {
      // One enumeration kept going: the answer is the next request's name; the
      // step after the last name starts over.
      auto r = std::make_shared<Request>();
      r->size = sizeof(CommNextNameHeader) + 512;
      r->words.assign((r->size + 7) / 8, 0);
      return [&rig, r](uint32_t) {
        auto* h = reinterpret_cast<CommNextNameHeader*>(r->Bytes());
        h->Command = COMM_GET_NEXT_VARIABLE_NAME;
        h->NameSize = 512;
        EFI_STATUS s = rig.Send(*r);
        if (s == EFI_NOT_FOUND) {
          std::memset(r->Bytes() + sizeof(CommNextNameHeader), 0, 512);
          return EFI_SUCCESS;
        }
        return s;
      };
    }
    case SetUpdate: {
      auto reqs = std::make_shared<std::vector<Request>>();
      for (uint32_t i = 0; i < vars; ++i) {
        VarName v = Var(i);
        reqs->push_back(VariableRequest(COMM_SET_VARIABLE, v.name, v.guid, kNvBsRt, Value(valueSize, i)));
      }
      return [&rig, reqs, vars, stride, valueSize](uint32_t k) {
        Request& r = (*reqs)[(k * stride) % vars];
        r.words[0] = COMM_SET_VARIABLE;
        // A value the variable does not hold yet (with one byte: almost always).
        const size_t n = valueSize < 4 ? valueSize : 4;
        std::memcpy(r.Bytes() + r.size - n, &k, n);
        return rig.Send(r);
      };
    }
    case SetCreate:
    case SetDelete: {
      // Fresh variables, created by the create requests and deleted again, in
      // order, by the delete requests.
      const bool create = kind == SetCreate;
      return [&rig, create, valueSize](uint32_t k) {
        char16_t name[16];
        char text[16];
        std::snprintf(text, sizeof text, "Fresh%05u", k);
        for (int i = 0; i < 16; ++i) name[i] = char16_t(text[i]);
        VarName v = Var(k);
        Request r = VariableRequest(COMM_SET_VARIABLE, name, v.guid, create ? kNvBsRt : 0,
                                    create ? Value(valueSize, k) : bench::Bytes{});
        return rig.Send(r);
      };
    }
    case Query: {
      auto r = std::make_shared<Request>();
      r->size = sizeof(CommQueryInfoRequest);
      r->words.assign((r->size + 7) / 8, 0);
      return [&rig, r](uint32_t) {
        auto* q = reinterpret_cast<CommQueryInfoRequest*>(r->Bytes());
        q->Command = COMM_QUERY_VARIABLE_INFO;
        q->Attributes = kNvBsRt;
        return rig.Send(*r);
      };
    }
    default:
      break;
  }
  throw std::logic_error("no such request");
}

// ---- the table of requests × store sizes -------------------------------------------------------

struct Options {
  uint32_t count = 2000;
  double budgetNs = 1.5e9;
  uint32_t atLeast = 20;
};

// The requests of one kind at every size, interleaved: a block of requests at
// each size in turn, round after round, so that a disturbance of the machine
// falls on every size alike.  Each ratio between two sizes is the median of
// the ratios of their block medians in the same round (paired samples).
constexpr uint32_t kBlock = 16;

struct Interleaved {
  Series series[kSizes];
  std::vector<double> blockMedian[kSizes];  // wall time, per round
  double Ratio(int c, int base) const {
    std::vector<double> r;
    for (size_t i = 0; i < blockMedian[c].size() && i < blockMedian[base].size(); ++i)
      if (blockMedian[base][i] > 0) r.push_back(blockMedian[c][i] / blockMedian[base][i]);
    return bench::Quantile(r, 0.5);
  }
};

double BlockMedian(const std::vector<Sample>& v, size_t from) {
  std::vector<double> w;
  for (size_t i = from; i < v.size(); ++i)
    if (!v[i].compacted) w.push_back(v[i].wallNs);
  return bench::Quantile(w, 0.5);
}

// `one[c](k)` times request k at size c (one or more samples pushed to `into`).
void Interleave(const Options& opt, double budgetNs,
                const std::function<void(int c, uint32_t k, Interleaved& into)>& one, Interleaved& into) {
  double spent = 0;
  uint32_t k = 1;
  for (uint32_t round = 0; k <= opt.count && (spent < budgetNs || k <= opt.atLeast); ++round) {
    for (int c = 0; c < kSizes; ++c) {
      const size_t from = into.series[c].samples.size();
      for (uint32_t i = 0; i < kBlock; ++i) one(c, k + i, into);
      into.blockMedian[c].push_back(BlockMedian(into.series[c].samples, from));
      for (size_t i = from; i < into.series[c].samples.size(); ++i) spent += into.series[c].samples[i].wallNs;
    }
    k += kBlock;
  }
}

void RequestTable(const Options& opt) {
  Interleaved cells[kKinds];
  Interleaved deletes;
  Sample compaction[kSizes] = {};
  uint64_t copiedBytes[kSizes] = {};
  constexpr int kRuntimeKinds = 3;
  const Kind kRuntime[kRuntimeKinds] = {GetHit, GetMiss, SetUpdate};
  Interleaved runtime[kRuntimeKinds];
  std::unique_ptr<MachineRig> rigs[kSizes];
  for (int c = 0; c < kSizes; ++c) {
    const Config& cfg = kConfigs[c];
    rigs[c] = std::make_unique<MachineRig>(cfg.vars, cfg.areaSize, 16, 0, cfg.valueSize);
  }
  const double budget = opt.budgetNs * 3 / kSizes;  // for every size together
  for (int k = 0; k < kKinds; ++k) try {
    if (k == SetDelete) continue;  // measured in pairs with the creates
    const EFI_STATUS expected = k == GetMiss ? EFI_NOT_FOUND : EFI_SUCCESS;
    std::function<EFI_STATUS(uint32_t)> req[kSizes], del[kSizes];
    for (int c = 0; c < kSizes; ++c) {
      req[c] = RequestOf(Kind(k), *rigs[c], kConfigs[c].vars, kConfigs[c].valueSize);
      if (k == SetCreate) del[c] = RequestOf(SetDelete, *rigs[c], kConfigs[c].vars, kConfigs[c].valueSize);
      else if (EFI_STATUS st = req[c](0); st != expected) Unexpected("the warm-up request", st);
    }
    if (k == SetCreate) {
      // Creates and deletes alternate, so that the store keeps its size.
      Interleave(opt, budget, [&](int c, uint32_t i, Interleaved& into) {
        into.series[c].samples.push_back(TimeOne(*rigs[c], req[c], i, EFI_SUCCESS));
        deletes.series[c].samples.push_back(TimeOne(*rigs[c], del[c], i, EFI_SUCCESS));
      }, cells[k]);
      for (int c = 0; c < kSizes; ++c)
        for (size_t from = 0; from < deletes.series[c].samples.size(); from += kBlock) {
          std::vector<Sample> block(deletes.series[c].samples.begin() + long(from),
                                    deletes.series[c].samples.begin() +
                                        long(std::min(from + kBlock, deletes.series[c].samples.size())));
          deletes.blockMedian[c].push_back(BlockMedian(block, 0));
        }
      cells[SetDelete] = deletes;
      continue;
    }
    Interleave(opt, budget, [&](int c, uint32_t i, Interleaved& into) {
      into.series[c].samples.push_back(TimeOne(*rigs[c], req[c], i, expected));
    }, cells[k]);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(kKindNames[k]) + ": " + e.what());
  }
  for (int c = 0; c < kSizes; ++c) {
    // Updates until two have compacted the store: the first may find the
    // other area blank, the second finds the area the first one retired.
    // The worst of the two (by its flash time) is shown.
    MachineRig& rig = *rigs[c];
    auto update = RequestOf(SetUpdate, rig, kConfigs[c].vars, kConfigs[c].valueSize);
    compaction[c] = {};
    for (uint32_t k = 1, compactions = 0; compactions < 2; ++k) {
      const Sample one = TimeOne(rig, update, k, EFI_SUCCESS);
      if (one.compacted) {
        ++compactions;
        if (one.flashNs >= compaction[c].flashNs) compaction[c] = one;
      }
      if (k > 10000000) throw std::runtime_error("the store never compacts");
    }
    // The live records the compaction copied: what the new area holds.
    const VarStore* nv = rig.m->D().Store.List.NvStore;
    copiedBytes[c] = uint64_t(nv->FreePtr - nv->Begin);
    // The operating system's requests: after ExitBootServices.
    if (EFI_STATUS ended = rig.m->ExitBootServices(); ended != EFI_SUCCESS) Unexpected("ExitBootServices", ended);
  }
  for (int r = 0; r < kRuntimeKinds; ++r) {
    const Kind kind = kRuntime[r];
    const EFI_STATUS expected = kind == GetMiss ? EFI_NOT_FOUND : EFI_SUCCESS;
    std::function<EFI_STATUS(uint32_t)> req[kSizes];
    for (int c = 0; c < kSizes; ++c) {
      req[c] = RequestOf(kind, *rigs[c], kConfigs[c].vars, kConfigs[c].valueSize);
      if (EFI_STATUS st = req[c](0); st != expected) Unexpected("the warm-up request", st);
    }
    Interleave(opt, budget / 4, [&](int c, uint32_t i, Interleaved& into) {
      into.series[c].samples.push_back(TimeOne(*rigs[c], req[c], i, expected));
    }, runtime[r]);
  }

  const auto header = [](const char* extra) {
    std::printf("| Request |");
    for (const Config& cfg : kConfigs) std::printf(" %s |", cfg.label);
    std::printf("%s\n|---|", extra);
    for (int c = 0; c < kSizes; ++c) std::printf("---|");
    if (*extra) std::printf("---|---|");
    std::printf("\n");
  };
  const char* kRatioColumns = " 2,000 / 4 MiB ÷ 20 / 64 KiB | 150,000 one-byte ÷ 2,000, 4 MiB (goal ≤ 3) |";
  std::printf("### Requests through the communication buffer, flash model\n\n");
  std::printf("Time per request (median); for writes the modelled flash time of the request and the time\n");
  std::printf("as a share of it.  The sizes are measured interleaved, %u requests of each in turn; each\n", kBlock);
  std::printf("ratio is the median of the ratios of block medians of the same round.\n\n");
  header(kRatioColumns);
  for (int k = 0; k < kKinds; ++k) {
    std::printf("| %s |", kKindNames[k]);
    for (int c = 0; c < kSizes; ++c) {
      const Series& s = cells[k].series[c];
      double cpu = s.MedianWall();
      double flash = s.MedianFlash();
      if (flash > 0)
        std::printf(" %s · flash %s (%.1f %%) |", Duration(cpu).c_str(), Duration(flash).c_str(),
                    100.0 * cpu / flash);
      else
        std::printf(" %s |", Duration(cpu).c_str());
    }
    std::printf(" %s | %s |\n", Ratio(cells[k].Ratio(2, 0)).c_str(), Ratio(cells[k].Ratio(3, 2)).c_str());
  }
  std::printf("\nThe slow end of each request (CPU time, the 99.9th percentile of the requests that did not\n");
  std::printf("compact the store; its modelled flash time, the largest of any request), and the worst single\n");
  std::printf("request: a write that compacts the store, the worse of the first two as updates fill it, with its modelled flash\n");
  std::printf("time beside that of programming the live records it copies:\n\n");
  header("");
  for (int k = 0; k < kKinds; ++k) {
    std::printf("| %s |", kKindNames[k]);
    for (int c = 0; c < kSizes; ++c) {
      const Series& s = cells[k].series[c];
      double worstFlash = 0;
      for (const Sample& x : s.samples) worstFlash = std::max(worstFlash, x.flashNs);
      if (worstFlash > 0)
        std::printf(" %s · flash ≤ %s |", Duration(s.Quantile(&Sample::cpuNs, 0.999)).c_str(),
                    Duration(worstFlash).c_str());
      else
        std::printf(" %s |", Duration(s.Quantile(&Sample::cpuNs, 0.999)).c_str());
    }
    std::printf("\n");
  }
  std::printf("| **worst single request: SetVariable that compacts** |");
  for (int c = 0; c < kSizes; ++c)
    std::printf(" %s · flash %s |", Duration(compaction[c].cpuNs).c_str(), Duration(compaction[c].flashNs).c_str());
  std::printf("\n| programming the live records it copies |");
  for (int c = 0; c < kSizes; ++c) std::printf(" %s |", Duration(FlashNs(copiedBytes[c], 0)).c_str());
  std::printf("\n| ratio (goal at 4 MiB ≤ 2) |");
  for (int c = 0; c < kSizes; ++c)
    std::printf(" %s |", Ratio(compaction[c].flashNs / std::max(1.0, FlashNs(copiedBytes[c], 0))).c_str());
  std::printf("\n\n");

  std::printf("After ExitBootServices (runtime-only mode, the name index kept), median:\n\n");
  header(kRatioColumns);
  for (int r = 0; r < kRuntimeKinds; ++r) {
    std::printf("| %s |", kKindNames[kRuntime[r]]);
    for (int c = 0; c < kSizes; ++c) std::printf(" %s |", Duration(runtime[r].series[c].MedianWall()).c_str());
    std::printf(" %s | %s |\n", Ratio(runtime[r].Ratio(2, 0)).c_str(), Ratio(runtime[r].Ratio(3, 2)).c_str());
  }
  std::printf("\n");
}

// ---- the goals' other ratios --------------------------------------------------------------------

// The CPU time of `f`: the fastest of `runs` runs (each a few tens of
// microseconds at least).  On a shared machine a run can only be slowed by
// the others' work (caches, a hypervisor taking the CPU away), never sped up,
// so the fastest run is the one least disturbed.
double TimeOf(int runs, const std::function<void()>& f) {
  double fastest = 0;
  for (int i = 0; i < runs; ++i) {
    uint64_t t0 = CpuNs();
    f();
    uint64_t t1 = CpuNs();
    const double t = double(t1 - t0 > gCpuCost ? t1 - t0 - gCpuCost : 0);
    if (i == 0 || t < fastest) fastest = t;
  }
  return fastest;
}

// A memory store of `vars` live variables of 32 bytes, each updated twice, in
// an image of 512 bytes per variable.
struct CompactionRig {
  StoreRig rig;
  explicit CompactionRig(uint32_t vars) : rig(Medium::Memory, uint64_t(vars) * 512) {
    rig.EnableIndex();
    if (rig.Fill(vars, 32) != vars) throw std::runtime_error("the compaction store is too small");
    Driver& d = rig.D();
    for (int round = 1; round <= 2; ++round) {
      for (uint32_t i = 0; i < vars; ++i) {
        VarName v = NthVariable(i);
        const CHAR16* name = reinterpret_cast<const CHAR16*>(v.name.c_str());
        UINTN nameSize = 0;
        UINT8 *head = nullptr, *end = nullptr;
        if (!FindVariable(d, name, &v.guid, &nameSize, &head, &end, nullptr, nullptr, nullptr, nullptr))
          throw std::runtime_error("a variable is missing");
        bench::Bytes data = Value(32, i + 7 * round);
        if (UpdateVariableData(d, head, nameSize, kNvBsRt, data.size(), data.data(), end, nullptr, rig.S(),
                               rig.S().Device) != EFI_SUCCESS)
          throw std::runtime_error("an update failed");
      }
    }
  }
};

void CompactionRatios(int runs) {
  const uint32_t sizes[] = {100, 1000, 10000};
  std::unique_ptr<CompactionRig> rigs[3];
  for (int i = 0; i < 3; ++i) rigs[i] = std::make_unique<CompactionRig>(sizes[i]);
  std::vector<uint8_t> to(rigs[1]->rig.S().Size);
  const auto copyOf = [](CompactionRig& c) {
    return [&c] {
      Driver& d = c.rig.D();
      VarStore image{};
      if (BuildCompactedStore(d, c.rig.S(), nullptr, nullptr, image, nullptr) != EFI_SUCCESS)
        throw std::runtime_error("the compaction failed");
      ScratchGive(d, image.Begin);
    };
  };
  // In rounds, a few runs of each size a round, so that the load of the
  // machine falls on every size alike; the fastest runs are those whose image
  // is in the caches, as the memcpy's is.
  double copy[3] = {};
  double memcpyAt1000 = 0;
  for (int round = 0; round < runs; ++round) {
    for (int i = 0; i < 3; ++i) {
      const double t = TimeOf(3, copyOf(*rigs[i]));
      if (round == 0 || t < copy[i]) copy[i] = t;
    }
    const double m = TimeOf(4, [&] {
      std::memcpy(to.data(), rigs[1]->rig.S().Begin, rigs[1]->rig.S().Size);
      benchmark::DoNotOptimize(to.data());
    });
    if (round == 0 || m < memcpyAt1000) memcpyAt1000 = m;
  }
  std::printf("### Compaction (the copy into scratch memory), memory store, 512 bytes of image per variable\n\n");
  std::printf("| live variables | copy | ratio to the row above |\n|---|---|---|\n");
  for (int i = 0; i < 3; ++i)
    std::printf("| %u | %s | %s |\n", sizes[i], Duration(copy[i]).c_str(),
                i == 0 ? "" : Ratio(copy[i] / copy[i - 1]).c_str());
  std::printf("\nAt 1,000 variables: memcpy of the 512,000-byte image %s; the copy is %s times that.\n\n",
              Duration(memcpyAt1000).c_str(), Ratio(copy[1] / memcpyAt1000).c_str());
}

struct KeyHash {
  size_t operator()(const std::pair<std::u16string, EFI_GUID>& k) const {
    size_t h = std::hash<std::u16string>()(k.first);
    uint64_t g[2];
    std::memcpy(g, &k.second, 16);
    return h ^ (g[0] * 0x9E3779B97F4A7C15ull) ^ (g[1] * 0xC2B2AE3D27D4EB4Full);
  }
};
struct KeyEq {
  bool operator()(const std::pair<std::u16string, EFI_GUID>& a, const std::pair<std::u16string, EFI_GUID>& b) const {
    return a.first == b.first && std::memcmp(&a.second, &b.second, 16) == 0;
  }
};

void IndexRatios(int rounds) {
  std::printf("### Name index: a hit against a hash map lookup of the same keys\n\n");
  std::printf("| variables | FindVariable hit | std::unordered_map find | ratio |\n|---|---|---|---|\n");
  for (uint32_t vars : {2000u, 10000u}) {
    StoreRig rig(Medium::Memory, uint64_t(vars) * 128);
    rig.EnableIndex();
    if (rig.Fill(vars, 32) != vars) throw std::runtime_error("the index store is too small");
    Driver& d = rig.D();
    std::vector<VarName> names;
    std::unordered_map<std::pair<std::u16string, EFI_GUID>, UINT8*, KeyHash, KeyEq> map;
    for (uint32_t i = 0; i < vars; ++i) {
      names.push_back(NthVariable(i));
      map[{names.back().name, names.back().guid}] = nullptr;
    }
    std::vector<uint32_t> order(vars);
    for (uint32_t i = 0; i < vars; ++i) order[i] = uint32_t((uint64_t(i) * 7919) % vars);
    double index = TimeOf(rounds, [&] {
      for (uint32_t i : order) {
        UINT8* head = nullptr;
        bool found = FindVariable(d, reinterpret_cast<const CHAR16*>(names[i].name.c_str()), &names[i].guid,
                                  nullptr, &head, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!found) throw std::runtime_error("a variable is missing from the index");
        benchmark::DoNotOptimize(head);
      }
    }) / vars;
    std::vector<std::pair<std::u16string, EFI_GUID>> keys;
    for (uint32_t i : order) keys.push_back({names[i].name, names[i].guid});
    double hashMap = TimeOf(rounds, [&] {
      for (const auto& key : keys) {
        auto it = map.find(key);
        benchmark::DoNotOptimize(it);
      }
    }) / vars;
    std::printf("| %u | %s | %s | %s |\n", vars, Duration(index).c_str(), Duration(hashMap).c_str(),
                Ratio(index / hashMap).c_str());
  }
  std::printf("\n");
}

// A whole enumeration through the buffer with "StdDefaults" ahead of the main
// store (STORE_FLAG_DEFAULTS_FIRST), whose names are then left out of the main
// store's part.
void EnumerationRatios(int runs) {
  std::printf("### Enumeration with D defaults ahead of the main store (2,000 variables, 4 MiB)\n\n");
  std::printf("| defaults D | whole enumeration | per name |\n|---|---|---|\n");
  double perName[2] = {};
  const uint32_t ds[] = {16, 1000};
  for (int i = 0; i < 2; ++i) {
    MachineRig rig(2000, 4 * 1024 * 1024, ds[i], STORE_FLAG_DEFAULTS_FIRST);
    auto step = RequestOf(NextStep, rig, 2000);
    uint32_t names = 0;
    double whole = TimeOf(runs, [&] {
      names = 0;
      Request r;
      r.size = sizeof(CommNextNameHeader) + 512;
      r.words.assign((r.size + 7) / 8, 0);
      for (;;) {
        auto* h = reinterpret_cast<CommNextNameHeader*>(r.Bytes());
        h->Command = COMM_GET_NEXT_VARIABLE_NAME;
        h->NameSize = 512;
        EFI_STATUS s = rig.Send(r);
        if (s == EFI_NOT_FOUND) break;
        if (s != EFI_SUCCESS) throw std::runtime_error("the enumeration failed");
        ++names;
      }
    });
    perName[i] = whole / names;
    std::printf("| %u | %s (%u names) | %s |\n", ds[i], Duration(whole).c_str(), names,
                Duration(perName[i]).c_str());
  }
  std::printf("\nPer name, D = 1,000 against D = 16: %s.\n\n", Ratio(perName[1] / perName[0]).c_str());
}

// Bytes the flash model programs for one update of a 32-byte value (a
// continuation record of 42 bytes and the link to it).
void UpdateBytes() {
  MachineRig rig(20, 64 * 1024);
  auto update = RequestOf(SetUpdate, rig, 20);
  (void)update(0);
  const auto before = rig.Flash().Stats();
  if (update(1) != EFI_SUCCESS) throw std::runtime_error("the update failed");
  const auto after = rig.Flash().Stats();
  const uint64_t programmed = after.BytesProgrammed - before.BytesProgrammed;
  const uint64_t erasedParts = 3;  // Next, left erased for a later link
  std::printf("### Bytes programmed by one update\n\n");
  std::printf("An update of a 32-byte value: a continuation record of 42 bytes (no data byte 0xFF), %llu of\n",
              static_cast<unsigned long long>(42 - erasedParts));
  std::printf("them not erased (its Next stays erased), and the 3-byte link: %llu bytes programmed (expected\n",
              static_cast<unsigned long long>(programmed));
  std::printf("%llu) in %llu Write calls.\n\n", static_cast<unsigned long long>(42 - erasedParts + 3),
              static_cast<unsigned long long>(after.CallsOf(host::Flash::Op::Write) -
                                              before.CallsOf(host::Flash::Op::Write)));
  if (programmed != 42 - erasedParts + 3) throw std::runtime_error("an update programmed erased bytes");
}

// A long run: `count` updates at 2,000 variables in 4 MiB, on one machine,
// the same sequence `runs` times, each on a fresh machine.  Nothing in the
// machine or the driver may grow with the run, and no update may cost far
// more than the others (the compactions apart).
//
// The thread's CPU clock also counts time the thread lost to the machine: an
// interrupt, or the hypervisor running something else on the virtual CPU,
// which no involuntary context switch shows.  Such a loss falls on a random
// update, a slow update of the code's own (memory touched for the first
// time, a table that grows, a log that moves) on the same update in every
// run.  So the goal is judged on the slowest of the per-update fastest of the
// runs; the raw slowest, and the slowest of the updates in which the thread
// was not preempted, stand beside it.
struct LongSample {
  float cpuNs;
  float wallNs;
  uint64_t startNs;     // the wall clock at its start, since the run's first update
  uint32_t minorFaults;
  uint32_t preempted;   // involuntary context switches
  uint32_t erasedBlocks;
  bool compacted;       // it moved the store to the other area
};

std::vector<LongSample> OneLongRun(uint32_t count) {
  std::vector<LongSample> out(count);  // touched here, not between two updates
  MachineRig rig(2000, 4 * 1024 * 1024);
  auto update = RequestOf(SetUpdate, rig, 2000);
  (void)update(0);
  const uint64_t start = WallNs();
  for (uint32_t k = 1; k <= count; ++k) {
    rusage r0, r1;
    const uint64_t erased = rig.Flash().Stats().BlocksErased;
    const uint64_t at = WallNs();
    getrusage(RUSAGE_THREAD, &r0);
    const Sample x = TimeOne(rig, update, k, EFI_SUCCESS);
    getrusage(RUSAGE_THREAD, &r1);
    out[k - 1] = {float(x.cpuNs), float(x.wallNs), at - start, uint32_t(r1.ru_minflt - r0.ru_minflt),
                  uint32_t(r1.ru_nivcsw - r0.ru_nivcsw), uint32_t(rig.Flash().Stats().BlocksErased - erased),
                  x.compacted};
  }
  return out;
}

void WriteLongRunTrace(const char* path, const std::vector<std::vector<LongSample>>& runs) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) throw std::runtime_error(std::string("cannot write ") + path);
  std::fprintf(f, "run,update,cpu_ns,wall_ns,start_ns,minor_faults,preempted,erased_blocks,compacted\n");
  for (size_t r = 0; r < runs.size(); ++r)
    for (size_t k = 0; k < runs[r].size(); ++k) {
      const LongSample& x = runs[r][k];
      std::fprintf(f, "%zu,%zu,%.0f,%.0f,%llu,%u,%u,%u,%d\n", r + 1, k + 1, double(x.cpuNs), double(x.wallNs),
                   static_cast<unsigned long long>(x.startNs), x.minorFaults, x.preempted, x.erasedBlocks,
                   int(x.compacted));
    }
  if (std::fclose(f) != 0) throw std::runtime_error(std::string("cannot write ") + path);
}

void LongRun(uint32_t count, int runs, const char* trace) {
  std::vector<std::vector<LongSample>> all;
  for (int r = 0; r < runs; ++r) all.push_back(OneLongRun(count));
  if (trace != nullptr) WriteLongRunTrace(trace, all);
  // The runs are the same sequence: an update compacts in all of them or in none.
  std::vector<double> cpu, fastest;
  double slowest = 0, calm = 0, slowestCompaction = 0, slowestFastest = 0;
  uint32_t compactions = 0, slowestFastestAt = 0;
  uint64_t faulting = 0, preempted = 0;
  for (uint32_t k = 0; k < count; ++k) {
    double best = 0;
    for (int r = 0; r < runs; ++r) {
      const LongSample& x = all[size_t(r)][k];
      if (x.compacted != all[0][k].compacted) throw std::runtime_error("the runs of the long run differ");
      if (x.compacted) {
        slowestCompaction = std::max(slowestCompaction, double(x.cpuNs));
        continue;
      }
      cpu.push_back(x.cpuNs);
      slowest = std::max(slowest, double(x.cpuNs));
      if (x.preempted == 0) calm = std::max(calm, double(x.cpuNs));
      faulting += x.minorFaults != 0;
      preempted += x.preempted != 0;
      best = r == 0 ? x.cpuNs : std::min(best, double(x.cpuNs));
    }
    if (all[0][k].compacted) {
      ++compactions;
      continue;
    }
    fastest.push_back(best);
    if (best > slowestFastest) {
      slowestFastest = best;
      slowestFastestAt = k + 1;
    }
  }
  const double p99 = bench::Quantile(cpu, 0.99);
  const double p99Fastest = bench::Quantile(fastest, 0.99);
  std::printf("### A long run: %u updates at 2,000 variables, 4 MiB, %d runs\n\n", count, runs);
  std::printf("The same %u updates on %d fresh machines, CPU time of each update (the thread's CPU clock);\n",
              count, runs);
  std::printf("updates that compact the store apart.  The goal is judged on the slowest of the per-update\n");
  std::printf("fastest: for each update the fastest of its %d runs (a slow update of the code's own is slow\n",
              runs);
  std::printf("in every run, time the machine took from the thread falls on a random one), against the p99 of\n");
  std::printf("those.  The raw figures are of every update of every run.\n\n");
  std::printf("| p99 | p99.99 | slowest | slowest not preempted | slowest of the per-update fastest (update) | "
              "its p99 | ratio (goal ≤ 10) | raw ratio | compactions per run | slowest compaction |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::printf("| %s | %s | %s | %s | %s (%u) | %s | %s | %s | %u | %s |\n\n", Duration(p99).c_str(),
              Duration(bench::Quantile(cpu, 0.9999)).c_str(), Duration(slowest).c_str(), Duration(calm).c_str(),
              Duration(slowestFastest).c_str(), slowestFastestAt, Duration(p99Fastest).c_str(),
              Ratio(p99Fastest > 0 ? slowestFastest / p99Fastest : 0).c_str(),
              Ratio(p99 > 0 ? slowest / p99 : 0).c_str(), compactions, Duration(slowestCompaction).c_str());
  std::printf("Updates with a minor page fault: %llu; preempted (an involuntary context switch): %llu, of %zu.\n\n",
              static_cast<unsigned long long>(faulting), static_cast<unsigned long long>(preempted), cpu.size());
}

// ---- one request alone, for callgrind -----------------------------------------------------------

// callgrind --toggle-collect=bench::MeasuredRequests counts only what runs in here.
__attribute__((noinline)) void MeasuredRequests(const std::function<EFI_STATUS(uint32_t)>& request,
                                                uint32_t count, EFI_STATUS expected) {
  for (uint32_t k = 1; k <= count; ++k)
    if (request(k) != expected) throw std::runtime_error("a request answers an unexpected status");
}

// Compactions of a store of 1,000 variables (CompactionRig), `count` times.
int OnlyCompaction(uint32_t count) {
  CompactionRig c(1000);
  Driver& d = c.rig.D();
  MeasuredRequests(
      [&](uint32_t) {
        VarStore image{};
        EFI_STATUS built = BuildCompactedStore(d, c.rig.S(), nullptr, nullptr, image, nullptr);
        if (built == EFI_SUCCESS) ScratchGive(d, image.Begin);
        return built;
      },
      count, EFI_SUCCESS);
  std::printf("compaction of 1,000 variables: %u copies\n", count);
  return 0;
}

int OnlyOne(const std::string& key, int size, uint32_t count) {
  if (key == "compaction") return OnlyCompaction(count);
  int kind = -1;
  for (int k = 0; k < kKinds; ++k)
    if (key == kKindKeys[k]) kind = k;
  if (kind < 0 || size < 0 || size >= kSizes) {
    std::fprintf(stderr, "usage: --only {get-hit|get-miss|next|set-update|set-create|set-delete|query} "
                         "--size {0|1|2|3} --count N, or --only compaction --count N\n");
    return 2;
  }
  const Config& cfg = kConfigs[size];
  MachineRig rig(cfg.vars, cfg.areaSize, 16, 0, cfg.valueSize);
  if (kind == SetDelete) {
    // The variables to delete are created first, outside the measured part.
    auto create = RequestOf(SetCreate, rig, cfg.vars, cfg.valueSize);
    for (uint32_t k = 0; k <= count; ++k) (void)create(k);
  }
  auto request = RequestOf(Kind(kind), rig, cfg.vars, cfg.valueSize);
  const EFI_STATUS expected = kind == GetMiss ? EFI_NOT_FOUND : EFI_SUCCESS;
  (void)request(0);
  MeasuredRequests(request, count, expected);
  std::printf("%s at %s: %u requests\n", kKindNames[kind], cfg.label, count);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  bool quick = false;
  bool ratiosOnly = false;
  bool longOnly = false;
  int longRuns = 3;
  const char* trace = nullptr;
  std::string only;
  int size = -1;
  uint32_t count = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--ratios") ratiosOnly = true;
    else if (a == "--long-run") longOnly = true;
    else if (a == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) longRuns = std::atoi(argv[++i]);
    else if (a == "--trace" && i + 1 < argc) trace = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--size" && i + 1 < argc) size = std::atoi(argv[++i]);
    else if (a == "--count" && i + 1 < argc) count = uint32_t(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  try {
    gWallCost = CostOf(WallNs);
    gCpuCost = CostOf(CpuNs);
    if (!only.empty()) return OnlyOne(only, size, count);
    if (longOnly) {
      LongRun(quick ? 3000 : 300000, longRuns, trace);
      return 0;
    }
    Options opt;
    if (quick) {
      opt.count = 5;
      opt.budgetNs = 0;
      opt.atLeast = 5;
    }
    if (!ratiosOnly) RequestTable(opt);
    const int runs = quick ? 1 : 15;
    CompactionRatios(runs);
    IndexRatios(quick ? 1 : 20);
    EnumerationRatios(quick ? 1 : 3);
    UpdateBytes();
    LongRun(quick ? 3000 : 300000, longRuns, trace);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR OCCURRED: %s\n", e.what());
    return 1;
  }
  return 0;
}
