// The image file is the flash: what commands that meet on one image, and
// commands cut off anywhere, leave in it.
//
//   * concurrent writers (and readers) through the binary: every write that
//     answered 0 is there, and the image is sound;
//   * locks: a held lock is waited for, then reported with its holder; a
//     holder killed with SIGKILL leaves no lock behind;
//   * a session workload killed with SIGKILL at random points, many times;
//   * the tool's own file writes of a workload, recorded and replayed up to
//     every write and into each (a prefix, a random subset of its bits);
//   * check --repair cut off: the old file or the repaired one, nothing else.
// After a cut the image is sound as the cut left it (what the cut left is a
// trace of an interrupted write at most, which the driver recovers) and is
// booted as the tool boots it: every variable the cut request did not target
// is unchanged, the target is old or new, a further write succeeds, and after
// a compaction the image is sound still.  Seeds are printed;
// SMMVAR_DURABILITY_SEED=N replays one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "smmvar/views/check.h"
#include "smmvar/views/decode.h"
#include "smmvar/image/image_file.h"
#include "smmvar/base/json.h"
#include "smmvar/machine/machine_host.h"
#include "writer/area.h"
#include "tool_test_util.h"

extern char** environ;

using namespace smmvar;

namespace {

constexpr const char* kVendorText = "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21";
constexpr EFI_GUID kVendor = {0x6D1C3A5E, 0x2F4B, 0x4C8A, {0x9E, 0x1D, 0x7B, 0x3A, 0x5C, 0x9F, 0x0E, 0x21}};
constexpr uint32_t kNvBsRt = 0x07;

using Model = std::map<std::string, Bytes>;  // the vendor's variables, NV,BS,RT all

uint64_t Seed() {
  if (const char* s = std::getenv("SMMVAR_DURABILITY_SEED")) return std::strtoull(s, nullptr, 0);
  return std::random_device{}();
}

// ---- the smmvar binary as a child process ---------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<std::string> all = {SMMVAR_TOOL_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(0, e) << "posix_spawn " << argv[0];
  return e == 0 ? pid : -1;
}

// The exit code, or -1 for a process that did not exit by itself.
int Reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Text(const std::string& path) {
  Bytes b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

// ---- workloads --------------------------------------------------------------------------

struct Op {
  enum Kind { Set, Append, Delete } kind;
  std::string name;
  Bytes data;
};

void Apply(Model& m, const Op& op) {
  switch (op.kind) {
    case Op::Set: m[op.name] = op.data; break;
    case Op::Append: m[op.name].insert(m[op.name].end(), op.data.begin(), op.data.end()); break;
    case Op::Delete: m.erase(op.name); break;
  }
}

// Sets, updates, appends and deletes over six names, sized so that an 8 KiB
// store fills and compacts every few requests.
std::vector<Op> Workload(std::mt19937_64& rng, size_t n) {
  std::vector<Op> ops;
  Model m;
  auto bytes = [&](size_t lo, size_t hi) {
    Bytes b(std::uniform_int_distribution<size_t>(lo, hi)(rng));
    for (uint8_t& x : b) x = uint8_t(rng());
    return b;
  };
  while (ops.size() < n) {
    Op op{Op::Set, "V" + std::to_string(rng() % 6), {}};
    const unsigned pick = rng() % 10;
    const auto it = m.find(op.name);
    if (it != m.end() && pick < 2) op.kind = Op::Delete;
    else if (it != m.end() && pick < 5 && it->second.size() < 900) op.kind = Op::Append, op.data = bytes(1, 120);
    else op.data = bytes(1, 700);
    Apply(m, op);
    ops.push_back(op);
  }
  return ops;
}

std::string SessionLine(const Op& op) {
  if (op.kind == Op::Delete) return "delete " + op.name + " " + kVendorText;
  return "set " + op.name + " " + kVendorText + (op.kind == Op::Append ? " NV,BS,RT,AP " : " NV,BS,RT ") + HexString(op.data);
}

std::vector<std::string> CommandArgs(const Op& op) {
  if (op.kind == Op::Delete) return {"delete", op.name, "--guid", kVendorText};
  std::vector<std::string> a = {"set", op.name, "--guid", kVendorText, "--attrs", "NV,BS,RT", "--data-hex", HexString(op.data)};
  if (op.kind == Op::Append) a.push_back("--append");
  return a;
}

// ---- looking at an image as the tool boots it --------------------------------------------

struct Look {
  std::string failure;  // why the image could not be booted or looked at
  Model vars;           // the vendor's non-volatile variables the driver serves
  EFI_STATUS probe = EFI_NOT_STARTED;  // a further write after the boot
  Model compacted;      // the variables after a compaction, the probe left out
  CheckReport cut;      // of the image as the cut left it, before any boot
  CheckReport check;    // of the image after that compaction
};

// The vendor's non-volatile variables the driver serves (with `all`, every
// other non-volatile one too, as Name-GUID); empty with a reason.
std::string Variables(Client& c, Model& out, bool all = false) {
  std::vector<VariableName> names;
  EFI_STATUS st = c.ListVariables(names);
  if (EFI_ERROR(st)) return "GetNextVariableName: " + StatusName(st);
  for (const VariableName& v : names) {
    uint32_t attrs = 0;
    Bytes data;
    if (EFI_ERROR(st = c.GetVariable(v.name, v.guid, &attrs, data))) return "GetVariable " + Ucs2ToUtf8(v.name) + ": " + StatusName(st);
    if (!(attrs & EFI_VARIABLE_NON_VOLATILE)) continue;
    if (SameGuid(v.guid, kVendor)) out[Ucs2ToUtf8(v.name)] = data;
    else if (all) out[Ucs2ToUtf8(v.name) + "-" + GuidText(v.guid)] = data;
  }
  return "";
}

// A writing boot over the file, as the tool boots it (the driver's recovery
// runs, and its changes reach the file), its variables, one further write,
// then a compaction (which rewrites away what a cut left behind) and a check.
Look BootAndLook(const std::string& path, bool all = false) {
  Look l;
  std::string why;
  ImageFile file;
  Bytes bytes;
  StoreRegion region;
  if (!file.Open(path, true, why)) return l.failure = why, l;
  // Nothing holds the image: a killed command leaves no lock behind.
  if (file.TryLock(true, why) != ImageFile::Lock::Taken) return l.failure = "the image is still locked", l;
  if (!file.ReadAll(bytes, why) || !LocateRegion(bytes, std::nullopt, region, why)) return l.failure = why, l;
  MachineHost host;
  l.cut = CheckImage(bytes, region, &host);
  BootRequest req;
  req.flash = bytes;
  req.sink = &file;
  req.region = region;
  EFI_STATUS st;
  std::unique_ptr<BootedDriver> driver = host.Boot(req, st, why);
  if (!driver) return l.failure = "the driver did not start: " + why, l;
  Client c(driver->Comm());
  if (!(l.failure = Variables(c, l.vars, all)).empty()) return l;
  l.probe = c.SetVariable(u"Probe", kVendor, kNvBsRt, {0x5A});
  if (EFI_ERROR(st = driver->CompactMainStore())) return l.failure = "compacting: " + StatusName(st), l;
  if (!(l.failure = Variables(c, l.compacted, all)).empty()) return l;
  if (l.probe == EFI_SUCCESS && l.compacted["Probe"] != Bytes{0x5A}) l.probe = EFI_VOLUME_CORRUPTED;
  l.compacted.erase("Probe");
  driver.reset();
  l.check = CheckImage(bytes, region);
  return l;
}

std::string Show(const Model& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? "(absent)" : HexString(it->second);
}

// The image sound as the cut left it; every variable but the target as
// before; the target as before or after; a further write and a compaction
// keep them, and leave the image sound.
void ExpectOldOrNew(const Look& l, const Model& before, const Model& after, const std::set<std::string>& targets) {
  ASSERT_EQ("", l.failure);
  for (const Finding& f : l.cut.problems) ADD_FAILURE() << "as the cut left it: " << Hex(f.offset) << " " << f.kind << ": " << f.what;
  EXPECT_EQ(EFI_SUCCESS, l.probe) << "the write after the cut: " << StatusName(l.probe);
  std::set<std::string> names;
  for (const Model* m : {&before, &after, &l.vars})
    for (const auto& [n, v] : *m) names.insert(n);
  for (const std::string& n : names) {
    const std::string seen = Show(l.vars, n);
    if (targets.count(n)) {
      EXPECT_TRUE(seen == Show(before, n) || seen == Show(after, n))
          << "target " << n << " is neither old (" << Show(before, n) << ") nor new (" << Show(after, n) << "): " << seen;
    } else {
      EXPECT_EQ(Show(before, n), seen) << "untargeted " << n;
    }
  }
  EXPECT_EQ(l.vars, l.compacted) << "the compaction changed a variable";
  for (const Finding& f : l.check.problems) ADD_FAILURE() << "after compaction: " << Hex(f.offset) << " " << f.kind << ": " << f.what;
}
void ExpectOldOrNew(const Look& l, const Model& before, const Model& after, const std::string& target) {
  ExpectOldOrNew(l, before, after, std::set<std::string>{target});
}

// Every kind of command that writes, in a chain over an image whose store
// fills and compacts: sets (one that compacts), an append, a delete, two
// compactions back to back (the second erases an area holding the store's
// older copy), boot add, a key enrolled, an import, boot timeout, check
// --repair.  The image gets the variables the chain starts from.
struct WritingCommand {
  std::vector<std::string> args;
  bool compacts;  // rewrites the store
};

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.Path("img");
    RunResult r = Tool({"create", image, "--size", "0x2000"});
    ASSERT_EQ(0, r.code) << r.err;
  }
  RunResult Tool(std::vector<std::string> args, DriverHost* through = nullptr) {
    args.insert(args.begin(), {"--image", image});
    return RunSmmvar(through ? through : &host, args, image);
  }
  void Put(const std::string& name, const Bytes& value) {
    RunResult r = Tool({"set", name, "--guid", kVendorText, "--attrs", "NV,BS,RT", "--data-hex", HexString(value)});
    ASSERT_EQ(0, r.code) << r.err;
  }

  std::vector<WritingCommand> WritingChain() {
    for (int i = 0; i < 4; ++i) Put("V" + std::to_string(i), Bytes(40 + 30 * i, uint8_t(i)));
    for (uint8_t i = 0; i < 5; ++i) Put("V3", Bytes(600, uint8_t(0x30 + i)));  // superseded values: the big set compacts
    WriteBytes(dir.Path("hash.esl"), EncodeSignatureList(kCertSha256Guid, kVendor, Bytes(32, 0xAB)));
    std::filesystem::create_directory(dir.Path("in"));
    const std::string vendorLower = "-6d1c3a5e-2f4b-4c8a-9e1d-7b3a5c9f0e21";
    for (int i = 0; i < 2; ++i) WriteBytes(dir.Path("in/I" + std::to_string(i) + vendorLower), {0x07, 0, 0, 0, uint8_t(0xA0 + i), 0x55});
    const auto set = [](const std::string& n, size_t size, uint8_t v) {
      return std::vector<std::string>{"set", n, "--guid", kVendorText, "--attrs", "NV,BS,RT", "--data-hex", HexString(Bytes(size, v))};
    };
    std::vector<std::string> append = set("V1", 33, 0x11);
    append.push_back("--append");
    return {
        {set("V3", 900, 0x33), false},
        {{"compact"}, true},
        {{"compact"}, true},
        {set("V4", 100, 0x44), false},
        {append, false},
        {{"delete", "V2", "--guid", kVendorText}, false},
        {{"boot", "add", "--label", "x", "--loader", "/x.efi", "--device-path", "PciRoot(0x0)/Pci(0x1,0x0)"}, false},
        {{"secureboot", "enroll", "--db", dir.Path("hash.esl")}, false},
        {{"import", dir.Path("in")}, false},
        {{"boot", "timeout", "3"}, false},
        {set("V0", 1500, 0x10), false},
        {{"check", "--repair"}, true},
        {{"compact"}, true},
    };
  }

  ScratchDir dir;
  MachineHost host;
  std::string image;
};

// ---- commands that meet --------------------------------------------------------------------

struct Crowd {
  const char* label;
  int writers, readers;
};

class Concurrent : public Durability, public ::testing::WithParamInterface<Crowd> {};

TEST_P(Concurrent, EveryWriteThatAnsweredZeroIsThereAndTheImageIsSound) {
  const Crowd crowd = GetParam();
  // What the readers read, written before they start.
  for (int i = 0; i < crowd.readers; ++i) Put("R" + std::to_string(i), {uint8_t(i), 0xEE});
  std::vector<pid_t> pids;
  for (int i = 0; i < crowd.writers + crowd.readers; ++i) {
    const bool writer = i < crowd.writers;
    const std::string n = std::to_string(writer ? i : i - crowd.writers);
    std::vector<std::string> args = {"--image", image, "--wait", "120"};
    if (writer) args.insert(args.end(), {"set", "W" + n, "--guid", kVendorText, "--attrs", "NV,BS,RT", "--data-hex", HexString({uint8_t(i), 0x77})});
    else args.insert(args.end(), {"get", "R" + n, "--guid", kVendorText, "--hex"});
    pids.push_back(Spawn(args, dir.Path("out" + std::to_string(i)), dir.Path("err" + std::to_string(i))));
  }
  // With a long --wait every command gets its turn and answers 0.
  for (int i = 0; i < int(pids.size()); ++i) {
    const int code = Reap(pids[i]);
    EXPECT_EQ(0, code) << "process " << i << ": " << Text(dir.Path("err" + std::to_string(i)));
    if (code == 0 && i >= crowd.writers) {
      const std::string value = HexString({uint8_t(i - crowd.writers), 0xEE}) + "\n";
      EXPECT_EQ(value, Text(dir.Path("out" + std::to_string(i)))) << "reader " << i;
    }
  }
  for (int i = 0; i < crowd.writers; ++i) {
    RunResult r = Tool({"get", "W" + std::to_string(i), "--guid", kVendorText, "--hex"});
    EXPECT_EQ(HexString({uint8_t(i), 0x77}) + "\n", r.out) << "W" << i << ": " << r.err;
  }
  RunResult check = Tool({"check"});
  EXPECT_EQ(0, check.code) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("sound")) << check.out;
}

INSTANTIATE_TEST_SUITE_P(Tool, Concurrent,
                         ::testing::Values(Crowd{"twenty_writers", 20, 0}, Crowd{"writers_and_readers", 10, 10}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Durability, AHeldLockIsWaitedForThenReportedWithItsHolder) {
  Put("A", {1});
  std::optional<ImageFile> holder;
  holder.emplace();
  std::string why;
  ASSERT_TRUE(holder->Open(image, false, why)) << why;
  ASSERT_EQ(ImageFile::Lock::Taken, holder->TryLock(true, why)) << why;
  const std::string pid = "pid " + std::to_string(::getpid());
  // --wait 0: at once, naming the holder; a writer and a reader alike.
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"--wait", "0", "set", "A", "--guid", kVendorText, "--attrs", "NV,BS,RT", "--data-hex", "02"},
           {"--wait", "0", "get", "A", "--guid", kVendorText}}) {
    RunResult r = Tool(cmd);
    EXPECT_EQ(2, r.code) << cmd[2];
    EXPECT_NE(std::string::npos, r.err.find("EFI_TIMEOUT: " + image + " is in use by another process (" + pid)) << r.err;
  }
  {  // The same process through a second open description, sharing: still one holder.
    std::optional<ImageFile> reader[2];
    for (auto& h : reader) {
      h.emplace();
      ASSERT_TRUE(h->Open(image, false, why)) << why;
    }
    holder.reset();
    for (auto& h : reader) ASSERT_EQ(ImageFile::Lock::Taken, h->TryLock(false, why)) << why;
    RunResult one = Tool({"--wait", "0", "set", "A", "--guid", kVendorText, "--attrs", "NV,BS,RT", "--data-hex", "02"});
    EXPECT_EQ(2, one.code);
    EXPECT_NE(std::string::npos, one.err.find("in use by another process (" + pid + ", ")) << one.err;
    holder.emplace();
    ASSERT_TRUE(holder->Open(image, false, why)) << why;
    for (auto& h : reader) h.reset();
    ASSERT_EQ(ImageFile::Lock::Taken, holder->TryLock(true, why)) << why;
  }
  RunResult r = Tool({"--wait", "0.2", "get", "A", "--guid", kVendorText});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("gave up after 0.2 s (--wait SECONDS waits longer)")) << r.err;
  // Let go while a writer waits: it goes on and its write lands.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.reset();
  });
  r = Tool({"--wait", "30", "set", "A", "--guid", kVendorText, "--attrs", "NV,BS,RT", "--data-hex", "03"});
  release.join();
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ("03\n", Tool({"get", "A", "--guid", kVendorText, "--hex"}).out);
  // Readers share: a reader's lock keeps writers out, not other readers.
  holder.emplace();
  ASSERT_TRUE(holder->Open(image, false, why));
  ASSERT_EQ(ImageFile::Lock::Taken, holder->TryLock(false, why));
  EXPECT_EQ("03\n", Tool({"--wait", "0", "get", "A", "--guid", kVendorText, "--hex"}).out);
  EXPECT_EQ(2, Tool({"--wait", "0", "delete", "A", "--guid", kVendorText}).code);
  EXPECT_EQ(2, Tool({"--wait", "-1", "list"}).code);
}

TEST_F(Durability, AnImageLargerThanAnyFlashPartIsRefusedBeforeItIsRead) {
  // A sparse 1 GiB file: nothing of it is read, so the refusal is quick.
  const std::string big = dir.Path("big.img");
  WriteBytes(big, {});
  std::filesystem::resize_file(big, uint64_t(1) << 30);
  for (const std::string& cmd : {"--image " + big + " list", "--image " + big + " check", "find " + big,
                                 "--image " + image + " set X --guid " + std::string(kVendorText) +
                                     " --attrs NV,BS,RT --data-file " + big}) {
    RunResult r = RunBinary(cmd);
    EXPECT_EQ(2, r.code) << cmd;
    EXPECT_NE(std::string::npos, r.err.find(big + " holds 1073741824 bytes, more than any flash part (256 MiB)")) << r.err;
  }
  EXPECT_EQ(1, Tool({"get", "X", "--guid", kVendorText}).code);
}

// ---- commands cut off ------------------------------------------------------------------------

TEST_F(Durability, ASessionKilledAtRandomPointsLeavesEachVariableOldOrNew) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("SMMVAR_DURABILITY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::vector<Op> ops = Workload(rng, 150);
  std::string script;
  for (const Op& op : ops) script += SessionLine(op) + "\n";
  WriteBytes(dir.Path("script"), Bytes(script.begin(), script.end()));
  const Bytes fresh = ReadBytes(image);
  auto run = [&](std::optional<std::chrono::microseconds> killAfter) {
    WriteBytes(image, fresh);
    pid_t pid = Spawn({"--image", image, "session", dir.Path("script")}, dir.Path("out"), dir.Path("err"));
    if (killAfter) {
      std::this_thread::sleep_for(*killAfter);
      ::kill(pid, SIGKILL);
    }
    return Reap(pid);
  };
  // How long the whole workload takes: the kills land anywhere inside it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, run(std::nullopt)) << Text(dir.Path("err"));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  int cutInside = 0;
  for (int round = 0; round < 12; ++round) {
    const auto at = std::chrono::microseconds(rng() % uint64_t(whole.count() + 1));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(at.count()) + " us");
    run(at);
    // The requests that answered are done: each answer is printed after its
    // changes are on disk.  The next one was cut off somewhere.
    Model done;
    size_t answered = 0;
    std::istringstream out(Text(dir.Path("out")));
    for (std::string line; std::getline(out, line);) {
      JsonValue v;
      std::string why;
      if (!ParseJson(line, v, why)) break;  // a line cut off with the process
      const JsonValue* status = v.Find("status");
      ASSERT_TRUE(status) << line;
      if (status->text == "EFI_SUCCESS") Apply(done, ops[answered]);
      ++answered;
    }
    Model after = done;
    std::string target;
    if (answered < ops.size()) {
      Apply(after, ops[answered]);
      target = ops[answered].name;
      cutInside += answered > 0;
    }
    ExpectOldOrNew(BootAndLook(image), done, after, target);
    if (HasFailure()) return;
  }
  // The kills did land inside the workload, not only before or after it.
  EXPECT_GT(cutInside, 0);
}

// Records every range a command's driver hands to the image file, in order.
class RecordingHost : public DriverHost {
 public:
  struct Write {
    uint64_t offset;
    Bytes bytes;
    bool ordered = true;  // false: handed over as needing no order (FlashSink::KeepUnordered)
  };
  std::vector<Write> writes;

  std::unique_ptr<BootedDriver> Boot(const BootRequest& request, EFI_STATUS& status, std::string& reason) override {
    BootRequest r = request;
    if (request.sink) {
      tap_.next = request.sink;
      tap_.writes = &writes;
      r.sink = &tap_;
    }
    return machine_.Boot(r, status, reason);
  }

 private:
  struct Tap : FlashSink {
    FlashSink* next = nullptr;
    std::vector<Write>* writes = nullptr;
    bool Keep(uint64_t offset, const uint8_t* bytes, uint64_t size) override {
      writes->push_back({offset, Bytes(bytes, bytes + size)});
      return next->Keep(offset, bytes, size);
    }
    bool KeepUnordered(uint64_t offset, const uint8_t* bytes, uint64_t size) override {
      writes->push_back({offset, Bytes(bytes, bytes + size), false});
      return next->KeepUnordered(offset, bytes, size);
    }
    bool Flush() override { return next->Flush(); }
  } tap_;
  MachineHost machine_;
};

// What a power cut can leave of a command whose recorded writes took the
// image from `before`: the file before each write, with a prefix of it, and
// with a random part of its bits; the unordered writes since the last ordered
// one may reach the disk in any order, so also any subset of them (over the
// file as it was before the first of them); and the file after the last one.
struct CutState {
  Bytes image;
  std::string where;
  bool complete = false;  // every write landed
};
std::vector<CutState> CutStates(const Bytes& before, const std::vector<RecordingHost::Write>& writes, std::mt19937_64& rng,
                                int* unordered = nullptr) {
  std::vector<CutState> out;
  Bytes state = before;
  size_t window = 0;
  Bytes windowBase = before;
  for (size_t k = 0; k < writes.size(); ++k) {
    const RecordingHost::Write& w = writes[k];
    const std::string at = "write " + std::to_string(k) + " of " + std::to_string(writes.size()) + " (" +
                           std::to_string(w.bytes.size()) + " bytes at " + Hex(w.offset) + ")";
    if (w.ordered) {
      window = k + 1;
    } else {
      if (unordered) *unordered += 1;
      if (window == k) windowBase = state;
      Bytes some = windowBase;
      for (size_t i = window; i <= k; ++i)
        if (i == k || rng() % 2)
          std::copy(writes[i].bytes.begin(), writes[i].bytes.end(), some.begin() + long(writes[i].offset));
      out.push_back({std::move(some), "some of the unordered writes up to " + at});
    }
    out.push_back({state, "before " + at});
    const uint8_t* old = state.data() + w.offset;
    if (w.bytes.size() > 1) {
      Bytes prefix = state;
      const size_t n = 1 + rng() % (w.bytes.size() - 1);
      std::copy(w.bytes.begin(), w.bytes.begin() + long(n), prefix.begin() + long(w.offset));
      out.push_back({std::move(prefix), "the first " + std::to_string(n) + " bytes of " + at});
    }
    Bytes torn = state;
    for (size_t i = 0; i < w.bytes.size(); ++i) torn[w.offset + i] ^= uint8_t((old[i] ^ w.bytes[i]) & rng());
    out.push_back({std::move(torn), "a random part of the bits of " + at});
    std::copy(w.bytes.begin(), w.bytes.end(), state.begin() + long(w.offset));
  }
  out.push_back({state, "after the last write", true});
  return out;
}

// The old area retired: its state byte (at 95 of an area, areas lie on 4 KiB
// blocks) becomes 0xE0.  A compaction over a blank partner erases nothing, so
// the retirement is what tells one happened.
bool IsRetirement(const RecordingHost::Write& w) {
  return w.bytes.size() == 1 && w.bytes[0] == 0xE0 && w.offset % 4096 == 95;
}

TEST_F(Durability, EveryCutOfTheToolsOwnFileWritesBootsWithTheTargetOldOrNew) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("SMMVAR_DURABILITY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Model model;
  auto put = [&](const Op& op) {
    std::vector<std::string> args = CommandArgs(op);
    ASSERT_EQ(0, Tool(args).code);
    Apply(model, op);
  };
  for (int i = 0; i < 4; ++i) put({Op::Set, "V" + std::to_string(i), Bytes(40 + 30 * i, uint8_t(i))});
  // Superseded values, so that the last set below finds the store full and compacts.
  auto freeBytes = [&] {
    StoreRegion region;
    StoreSummary sum;
    uint64_t at;
    std::string why;
    const Bytes img = ReadBytes(image);
    return LocateRegion(img, std::nullopt, region, why) && OpenActiveStore(img, region, sum, at, why) ? sum.freeBytes : 0;
  };
  for (uint8_t i = 0; freeBytes() > 1300; ++i) put({Op::Set, "V3", Bytes(600, uint8_t(0x30 + i))});

  const std::vector<std::pair<Op, const char*>> workload = {
      {{Op::Set, "V4", Bytes(100, 0x44)}, "a new variable"},
      {{Op::Set, "V0", Bytes(77, 0x10)}, "an update"},
      {{Op::Append, "V1", Bytes(33, 0x11)}, "an append"},
      {{Op::Delete, "V2", {}}, "a delete"},
      {{Op::Set, "V3", Bytes(900, 0x33)}, "an update that compacts"},
  };
  bool compacted = false;
  int cutsWithTraces = 0;
  int unordered = 0;
  for (const auto& [op, what] : workload) {
    SCOPED_TRACE(what);
    const Bytes before = ReadBytes(image);
    RecordingHost rec;
    RunResult r = Tool(CommandArgs(op), &rec);
    ASSERT_EQ(0, r.code) << r.err;
    ASSERT_FALSE(rec.writes.empty());
    Model after = model;
    Apply(after, op);
    // The recorded writes are all the command wrote: replayed over the image
    // as it was, they give the file as it is.
    Bytes state = before;
    for (const RecordingHost::Write& w : rec.writes) std::copy(w.bytes.begin(), w.bytes.end(), state.begin() + long(w.offset));
    ASSERT_EQ(ReadBytes(image), state);

    const std::string cut = dir.Path("cut");
    auto tryCut = [&](const Bytes& img, const std::string& where, bool complete = false) {
      SCOPED_TRACE(where);
      WriteBytes(cut, img);
      const Look l = BootAndLook(cut);
      cutsWithTraces += !l.cut.traces.empty();
      ExpectOldOrNew(l, complete ? after : model, after, op.name);
    };
    for (const RecordingHost::Write& w : rec.writes) compacted |= IsRetirement(w);
    for (const CutState& cs : CutStates(before, rec.writes, rng, &unordered)) {
      tryCut(cs.image, cs.where, cs.complete);
      if (HasFailure()) return;
    }
    model = after;
  }
  // A retirement was among the writes: a compaction was replayed too.
  EXPECT_TRUE(compacted);
  // The cuts did leave traces of the writes they cut, which check found sound.
  EXPECT_GT(cutsWithTraces, 0);
  // The compaction's copies went unordered: they were cut in any order too.
  EXPECT_GT(unordered, 0);
}

// ---- two cuts deep ------------------------------------------------------------------------------

// The tool finds the layout smmvar.efi's start-up reads from the file's
// headers (BareRegionLayout over the lengths its valid volume headers give).
void ExpectTheLayoutSmmvarEfiReads(const Bytes& image) {
  auto lengthAt = [&](uint64_t off) -> uint64_t {
    if (off + AREA_HEADER_READ_LIMIT > image.size() || AreaHeaderLength(image.data() + off) == 0) return 0;
    return ReadU64(image.data() + off + offsetof(AreaFvHeader, FvLength));
  };
  UINT64 areaSize = 0;
  bool two = false;
  ASSERT_TRUE(BareRegionLayout(image.size(), lengthAt(0), lengthAt(image.size() / 2), 4096, &areaSize, &two));
  StoreRegion region;
  std::string why;
  ASSERT_TRUE(LocateRegion(image, std::nullopt, region, why)) << why;
  EXPECT_TRUE(region.wholeFile);
  EXPECT_EQ(areaSize, region.areaSize);
  EXPECT_EQ(two, region.backupOffset.has_value());
}

// A chain of every command that writes, each cut at every point; the state a
// cut of one left is the starting state of the next, which is cut in turn.
// Every state is booted (its recovery written through), read, written and
// compacted: every variable a cut command did not target keeps its value,
// each target is old or new.  The second command is cut at `kSampled` random
// points per state, and at every point behind one in eight of the states
// whose first cut left an area being erased or written when the second
// command rewrites the store; with SMMVAR_SWEEP_FULL=1 at every point behind
// every state.
TEST_F(Durability, ACutStateCutAgainByTheNextCommandLosesNothing) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("SMMVAR_DURABILITY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const bool full = std::getenv("SMMVAR_SWEEP_FULL") != nullptr;
  constexpr size_t kSampled = 1;
  const std::vector<WritingCommand> chain = WritingChain();
  const std::string work = dir.Path("work"), cut = dir.Path("cut");
  uint64_t commands = 0, cuts = 0, firstCuts = 0, acknowledged = 0;
  int compactions = 0;
  // Runs `cmd` over `start`: its writes, and the variables before and after.
  struct Run {
    std::vector<RecordingHost::Write> writes;
    Model before, after;
    std::set<std::string> targets;
  };
  auto runOn = [&](const Bytes& start, const WritingCommand& cmd, Run& run) {
    WriteBytes(work, start);
    const Look l = BootAndLook(work, true);
    ASSERT_EQ("", l.failure);
    run.before = l.vars;
    WriteBytes(work, start);
    RecordingHost rec;
    std::vector<std::string> args = {"--image", work};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    RunResult r = RunSmmvar(&rec, args, work);
    ASSERT_EQ(0, r.code) << r.err << r.out;
    ++commands;
    run.writes = rec.writes;
    for (const RecordingHost::Write& w : run.writes) compactions += IsRetirement(w);
    const Look done = BootAndLook(work, true);
    ASSERT_EQ("", done.failure);
    run.after = done.vars;
    for (const Model* m : {&run.before, &run.after})
      for (const auto& [n, v] : *m)
        if (Show(run.before, n) != Show(run.after, n)) run.targets.insert(n);
    acknowledged += run.targets.size();
  };
  // Whether the state as the cut left it holds an area being erased or written.
  auto look = [&](const CutState& cs, const Run& run) {
    SCOPED_TRACE(cs.where);
    ExpectTheLayoutSmmvarEfiReads(cs.image);
    WriteBytes(cut, cs.image);
    const Look l = BootAndLook(cut, true);
    ExpectOldOrNew(l, cs.complete ? run.after : run.before, run.after, run.targets);
    ++cuts;
    return std::any_of(l.cut.traces.begin(), l.cut.traces.end(), [](const Finding& f) { return f.kind == "area"; });
  };
  Bytes start = ReadBytes(image);
  for (size_t i = 0; i + 1 < chain.size() && !HasFailure(); ++i) {
    SCOPED_TRACE("first cut: " + chain[i].args[0] + " (command " + std::to_string(i) + ")");
    Run first;
    runOn(start, chain[i], first);
    if (HasFailure()) return;
    const std::vector<CutState> states = CutStates(start, first.writes, rng);
    for (const CutState& one : states) {
      SCOPED_TRACE("first cut " + one.where + "; second cut: " + chain[i + 1].args[0]);
      const bool areaTrace = look(one, first);
      ++firstCuts;
      Run second;
      runOn(one.image, chain[i + 1], second);
      if (HasFailure()) return;
      std::vector<CutState> twice = CutStates(one.image, second.writes, rng);
      const bool everyCut = full || (areaTrace && chain[i + 1].compacts && rng() % 8 == 0);
      if (!everyCut) {
        std::shuffle(twice.begin(), twice.end(), rng);
        twice.resize(std::min(twice.size(), kSampled));
      }
      for (const CutState& two : twice) {
        look(two, second);
        if (HasFailure()) return;
      }
    }
    start = states.back().image;
  }
  std::printf("two cuts deep: %llu commands run, %llu cut points of a first command, each the start of a second one cut in "
              "turn: %llu cut states booted in all, %llu acknowledged writes, %d compactions, lost: 0\n",
              (unsigned long long)commands, (unsigned long long)firstCuts, (unsigned long long)cuts, (unsigned long long)acknowledged,
              compactions);
}

// Every kind of command that writes, run by the binary and killed with
// SIGKILL at random moments of its run (six per command; 24 with
// SMMVAR_SWEEP_FULL=1): each state is booted, read, written and compacted,
// every variable the command did not target as before, each target old or
// new, and new where the command answered 0.
TEST_F(Durability, EveryCommandKindKilledAtRandomMomentsLosesNothing) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("SMMVAR_DURABILITY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int killsPerCommand = std::getenv("SMMVAR_SWEEP_FULL") ? 24 : 6;
  const std::vector<WritingCommand> chain = WritingChain();
  const std::string work = dir.Path("work"), copy = dir.Path("copy");
  auto variablesOf = [&](const Bytes& img, Model& out) {
    WriteBytes(copy, img);
    const Look l = BootAndLook(copy, true);
    ASSERT_EQ("", l.failure);
    out = l.vars;
  };
  uint64_t kills = 0, acknowledged = 0, inside = 0;
  Bytes start = ReadBytes(image);
  for (const WritingCommand& cmd : chain) {
    SCOPED_TRACE(cmd.args[0] + " " + (cmd.args.size() > 1 ? cmd.args[1] : ""));
    std::vector<std::string> args = {"--image", work};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    Model before, after;
    variablesOf(start, before);
    // The uncut run, watched for the span in which the file changes: the
    // kills fall inside it (and a little around it).
    WriteBytes(work, start);
    struct stat st0 {};
    ::stat(work.c_str(), &st0);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t uncut = Spawn(args, dir.Path("out"), dir.Path("err"));
    int64_t first = -1, last = 0;
    timespec seen = st0.st_mtim;
    int status = 0;
    while (::waitpid(uncut, &status, WNOHANG) == 0) {
      struct stat now {};
      ::stat(work.c_str(), &now);
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (now.st_mtim.tv_sec != seen.tv_sec || now.st_mtim.tv_nsec != seen.tv_nsec) {
        seen = now.st_mtim;
        if (first < 0) first = us;
        last = us;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (first < 0) first = 0, last = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Text(dir.Path("err"));
    const Bytes done = ReadBytes(work);
    variablesOf(done, after);
    if (HasFailure()) return;
    std::set<std::string> targets;
    for (const Model* m : {&before, &after})
      for (const auto& [n, v] : *m)
        if (Show(before, n) != Show(after, n)) targets.insert(n);
    for (int k = 0; k < killsPerCommand; ++k) {
      WriteBytes(work, start);
      const int64_t from = std::max<int64_t>(0, first - 3000), to = last + 3000;
      const auto at = std::chrono::microseconds(from + int64_t(rng() % uint64_t(to - from + 1)));
      SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us (the file changed from " + std::to_string(first) + " to " +
                   std::to_string(last) + " us)");
      const pid_t pid = Spawn(args, dir.Path("out"), dir.Path("err"));
      std::this_thread::sleep_for(at);
      ::kill(pid, SIGKILL);
      const int code = Reap(pid);
      ++kills;
      const Bytes left = ReadBytes(work);
      inside += left != start && left != done;
      ExpectTheLayoutSmmvarEfiReads(left);
      ExpectOldOrNew(BootAndLook(work, true), code == 0 ? after : before, after, targets);
      if (code == 0) acknowledged += targets.size();
      if (HasFailure()) return;
    }
    start = done;
  }
  std::printf("killed: %zu command kinds, %llu kills (%llu inside a write), %llu acknowledged writes, lost: 0\n", chain.size(),
              (unsigned long long)kills, (unsigned long long)inside, (unsigned long long)acknowledged);
}

// ---- a repair cut off ------------------------------------------------------------------------

// A host whose writing boot ends the process once the driver has compacted:
// a repair cut off after all its work, before the file is replaced.  Exit
// 42 there; 43 when the boot would write through to the file.
class DyingHost : public DriverHost {
 public:
  std::unique_ptr<BootedDriver> Boot(const BootRequest& request, EFI_STATUS& status, std::string& reason) override {
    std::unique_ptr<BootedDriver> driver = machine_.Boot(request, status, reason);
    if (!driver || (request.storeFlags & STORE_FLAG_MEMORY_ONLY)) return driver;
    if (request.sink) ::_exit(43);
    return std::make_unique<Dying>(std::move(driver));
  }

 private:
  struct Dying : BootedDriver {
    explicit Dying(std::unique_ptr<BootedDriver> d) : inner(std::move(d)) {}
    Transport& Comm() override { return inner->Comm(); }
    EFI_STATUS CompactMainStore() override {
      (void)inner->CompactMainStore();  // done in memory; then the end, as a kill would bring it
      ::_exit(42);
    }
    std::unique_ptr<BootedDriver> inner;
  };
  MachineHost machine_;
};

TEST_F(Durability, ARepairCutOffAnywhereLeavesTheOldFileOrTheRepairedOne) {
  for (int i = 0; i < 4; ++i) Put("V" + std::to_string(i), Bytes(20 + i, uint8_t(i)));
  Bytes damaged = ReadBytes(image);
  damaged[offsetof(AreaFvHeader, HeaderLength)] = 0x00;  // of the area in use: the driver alone would format the region
  WriteBytes(image, damaged);
  const std::string repaired = dir.Path("repaired");
  WriteBytes(repaired, damaged);
  ASSERT_EQ(0, RunSmmvar(&host, {"--image", repaired, "check", "--repair"}).code);
  const Bytes whole = ReadBytes(repaired);
  ASSERT_NE(damaged, whole);

  // Cut off right before the file would be replaced: not a byte of it has changed.
  const pid_t child = ::fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    DyingHost dying;
    (void)RunSmmvar(&dying, {"--image", image, "check", "--repair"});
    ::_exit(0);
  }
  EXPECT_EQ(42, Reap(child));
  EXPECT_EQ(damaged, ReadBytes(image));

  // The binary killed at random points of its repair.
  const uint64_t seed = Seed();
  SCOPED_TRACE("SMMVAR_DURABILITY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, Reap(Spawn({"--image", image, "check", "--repair"}, dir.Path("out"), dir.Path("err"))));
  const auto whole_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(whole, ReadBytes(image));
  for (int round = 0; round < 10; ++round) {
    WriteBytes(image, damaged);
    const auto at = std::chrono::microseconds(rng() % uint64_t(whole_us + 1));
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us");
    pid_t pid = Spawn({"--image", image, "check", "--repair"}, dir.Path("out"), dir.Path("err"));
    std::this_thread::sleep_for(at);
    ::kill(pid, SIGKILL);
    Reap(pid);
    const Bytes left = ReadBytes(image);
    EXPECT_TRUE(left == damaged || left == whole) << "the file is neither the old one nor the repaired one";
  }
}

}  // namespace
