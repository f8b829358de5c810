// The smmvar tool's commands as a user runs them, but in-process: one
// command, boot of the driver over the image file included, on the host
// machine (MachineHost), over an image of N variables made by create.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "smmvar/machine_host.h"
#include "smmvar/tool.h"

namespace {

// A temporary directory holding an image of `count` vendor variables.
class ToolRig {
 public:
  explicit ToolRig(int count) {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/smmvar-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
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

}  // namespace
