// The smmvar tool's commands as a user runs them, but in-process: one
// command, boot of the driver over the image file included, on the host
// machine (MachineHost), over an image of N variables made by create.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "smmvar/image/image.h"
#include "smmvar/image/image_file.h"
#include "smmvar/machine/machine_host.h"
#include "smmvar/image/store_builder.h"
#include "smmvar/commands/tool.h"

namespace {

std::string MakeTempDir() {
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/smmvar-bench-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

// A temporary directory holding an image of `count` vendor variables.
class ToolRig {
 public:
  // An image made by create from a layout: every variable written through the driver.
  explicit ToolRig(int count) {
    dir_ = MakeTempDir();
    std::string layout = R"({"areaSize": 1048576, "variables": [)";
    for (int i = 0; i < count; ++i) {
      char v[160];
      std::snprintf(v, sizeof v, R"(%s{"name": "Var%04d", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21", "attributes": "NV,BS", "hex": "%08x"})",
                    i ? ", " : "", i, i);
      layout += v;
    }
    layout += "]}";
    std::FILE* f = std::fopen((dir_ + "/layout.json").c_str(), "w");
    if (f) std::fputs(layout.c_str(), f), std::fclose(f);
    ok_ = f && Run({"create", Image(), "--from-json", dir_ + "/layout.json"}) == 0;
  }
  // The large image: `count` variables laid out as the driver's writer lays
  // out new ones (one head each, 32-byte values, five vendor GUIDs), in the
  // first of two areas of `areaSize` bytes, the second erased.  Built from
  // the bytes, so that its making does not depend on the driver's speed.
  ToolRig(int count, uint64_t areaSize) {
    dir_ = MakeTempDir();
    std::vector<smmvar::BuildVariable> vars;
    for (int i = 0; i < count; ++i) {
      smmvar::BuildVariable v;
      char name[16];
      std::snprintf(name, sizeof name, "Var%04d", i);
      v.name.assign(name, name + std::strlen(name));
      v.guid = {0x6D1C3A5E, 0x2F4B, 0x4C8A, {0x9E, 0x1D, 0x7B, 0x3A, 0x5C, 0x9F, 0x0E, uint8_t(0x21 + i % 5)}};
      v.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
      v.data.assign(32, uint8_t(i));
      vars.push_back(std::move(v));
    }
    smmvar::Bytes image = smmvar::FormatArea(areaSize);
    const size_t header = smmvar::FV_HEADER_LENGTH + smmvar::FFS_FILE_HEADER_SIZE;
    smmvar::Bytes store;
    std::string reason;
    if (!smmvar::BuildStoreImage(vars, areaSize - header, store, reason)) return;
    std::copy(store.begin(), store.end(), image.begin() + long(header));
    image.resize(2 * areaSize, 0xFF);
    ok_ = smmvar::WriteFile(Image(), image, reason);
  }
  ~ToolRig() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }
  std::string Image() const { return dir_ + "/bench.img"; }
  int Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    smmvar::ToolEnv env;
    env.out = &out;
    env.err = &err;
    env.host = &host_;
    env.getEnv = [](const std::string&) { return std::nullopt; };
    return smmvar::RunTool(args, env);
  }

 private:
  std::string dir_;
  smmvar::MachineHost host_;
  bool ok_ = false;
};

// list, and list --json --verbose (values and decoded views): every
// variable enumerated, read and placed in its store.
void BM_ToolList(benchmark::State& state) {
  ToolRig rig(int(state.range(0)));
  if (!rig.Ok()) return state.SkipWithError("create failed");
  const bool verbose = state.range(1) != 0;
  std::vector<std::string> args = {"--image", rig.Image(), "list"};
  if (verbose) args.insert(args.end(), {"--json", "--verbose"});
  for (auto _ : state)
    if (rig.Run(args) != 0) return state.SkipWithError("list failed");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ToolList)->ArgNames({"vars", "verbose"})->ArgsProduct({{100, 1000}, {0, 1}})->Unit(benchmark::kMillisecond);

// get of one variable among N: the lookup by name (a walk of the names) and the boot.
void BM_ToolGet(benchmark::State& state) {
  ToolRig rig(int(state.range(0)));
  if (!rig.Ok()) return state.SkipWithError("create failed");
  for (auto _ : state)
    if (rig.Run({"--image", rig.Image(), "get", "Var0042", "--hex"}) != 0) return state.SkipWithError("get failed");
}
BENCHMARK(BM_ToolGet)->ArgName("vars")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// create --from-json of N one-byte variables in a 4 MiB store: every variable
// written through the driver, whose name index grows with them.  The time per
// variable stays flat from 37,500 to 150,000 variables.
void BM_ToolCreateOneByte(benchmark::State& state) {
  const int count = int(state.range(0));
  std::string dir = MakeTempDir();
  std::string layout = R"({"areaSize": 4194304, "variables": [)";
  for (int i = 0; i < count; ++i) {
    char v[160];
    std::snprintf(v, sizeof v, R"(%s{"name": "V%05X", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E%02X", "attributes": "NV,BS", "hex": "%02x"})",
                  i ? ", " : "", i, 0x21 + i % 5, i & 0xFF);
    layout += v;
  }
  layout += "]}";
  std::FILE* f = std::fopen((dir + "/layout.json").c_str(), "w");
  if (f) std::fputs(layout.c_str(), f), std::fclose(f);
  smmvar::MachineHost host;
  for (auto _ : state) {
    std::ostringstream out, err;
    smmvar::ToolEnv env;
    env.out = &out;
    env.err = &err;
    env.host = &host;
    env.getEnv = [](const std::string&) { return std::nullopt; };
    if (smmvar::RunTool({"create", dir + "/bench.img", "--force", "--from-json", dir + "/layout.json"}, env) != 0)
      return state.SkipWithError("create failed");
  }
  state.SetItemsProcessed(state.iterations() * count);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ToolCreateOneByte)->ArgName("vars")->Arg(37500)->Arg(75000)->Arg(150000)->Unit(benchmark::kMillisecond);

// The commands that read a whole image, on the large one: 2,000 variables in
// a 4 MiB store (two areas of 4 MiB).  Each is one command as a user runs it:
// the file read, the driver booted where the command boots it.
enum class LargeCommand { List, Get, Info, Check, Map };
void BM_ToolLarge(benchmark::State& state) {
  static ToolRig rig(2000, 4 << 20);  // made once for every command
  if (!rig.Ok()) return state.SkipWithError("the large image could not be made");
  std::vector<std::string> args = {"--image", rig.Image()};
  switch (LargeCommand(state.range(0))) {
    case LargeCommand::List: args.push_back("list"); break;
    case LargeCommand::Get: args.insert(args.end(), {"get", "Var1042", "--hex"}); break;
    case LargeCommand::Info: args.push_back("info"); break;
    case LargeCommand::Check: args.push_back("check"); break;
    case LargeCommand::Map: args.push_back("map"); break;
  }
  state.SetLabel(args[2]);
  for (auto _ : state)
    if (rig.Run(args) != 0) return state.SkipWithError((args[2] + " failed").c_str());
}
BENCHMARK(BM_ToolLarge)->ArgName("command")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// compact through the tool on the large image (2,000 variables, 4 MiB
// areas): the boot, the driver's compaction and the file's writes with the
// syncs that order them.  Each iteration compacts the store the previous one left.
void BM_ToolCompact(benchmark::State& state) {
  static ToolRig rig(2000, 4 << 20);
  if (!rig.Ok()) return state.SkipWithError("the large image could not be made");
  for (auto _ : state)
    if (rig.Run({"--image", rig.Image(), "compact"}) != 0) return state.SkipWithError("compact failed");
}
BENCHMARK(BM_ToolCompact)->Unit(benchmark::kMillisecond);

// get and list on a 32 MiB image (two 16 MiB areas) of 2,000 variables: the
// tool's cost against the size of the file (cat of it: BM_CatFile).
void BM_ToolHuge(benchmark::State& state) {
  static ToolRig rig(2000, 16 << 20);
  if (!rig.Ok()) return state.SkipWithError("the 32 MiB image could not be made");
  std::vector<std::string> args = {"--image", rig.Image()};
  if (state.range(0) == 0) args.insert(args.end(), {"get", "Var1042", "--hex"});
  else args.push_back("list");
  state.SetLabel(args[2]);
  for (auto _ : state)
    if (rig.Run(args) != 0) return state.SkipWithError((args[2] + " failed").c_str());
}
BENCHMARK(BM_ToolHuge)->ArgName("command")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Reading the same 32 MiB file as cat does (read(2) in 128 KiB pieces).
void BM_CatFile(benchmark::State& state) {
  static ToolRig rig(2000, 16 << 20);
  std::vector<char> buf(128 << 10);
  for (auto _ : state) {
    std::FILE* f = std::fopen(rig.Image().c_str(), "rb");
    if (!f) return state.SkipWithError("no image");
    size_t total = 0;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_CatFile)->Unit(benchmark::kMillisecond);

}  // namespace
