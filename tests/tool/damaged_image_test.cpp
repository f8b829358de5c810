// Every byte of a small two-area image damaged in turn (0x00, 0xFF, and its
// lowest bit flipped), each variant judged by check (the bytes and the driver
// booted over them, in-process on the host machine) and read back through the
// driver.  For each variant: no crash or sanitizer report, and either check
// reports a problem with an offset inside the image, or every variable the
// undamaged image held is still listed and reads its old value.  A variant
// that check finds sound but for traces of an interrupted write is read as
// the driver serves it once its recovery ran, at a start-up that may write: a
// Next link with every bit still set that its record's link needs is such a
// trace, which the driver completes.
//
// The format protects a store's structure (signatures, sizes, links, area
// headers and state bytes), not what a record says: a variable's name, its
// GUID (in the record or in the GUID table), its flags byte and its value
// carry no checksum, and the Size of a store's last record may grow over the
// erased bytes behind it unseen.  A damaged byte there may change that
// variable silently (a variable nested in "StdDefaults" depends on that
// variable's name, GUID and flags too), so that variable is not held to its
// old value; every other one still is.
//
// Also here: what check finds only by asking the driver.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "smmvar/views/check.h"
#include "smmvar/machine/client.h"
#include "smmvar/image/image.h"
#include "smmvar/machine/machine_host.h"
#include "store/record.h"
#include "writer/area.h"
#include "support/image_builder.h"
#include "tool_test_util.h"

using namespace smmvar;

namespace {

using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes

Key KeyOf(std::u16string_view name, const EFI_GUID& g) {
  return {std::u16string(name), std::string(reinterpret_cast<const char*>(&g), sizeof g)};
}

// The non-volatile variables the driver lists, with their values.
std::map<Key, Bytes> Served(Client& client) {
  std::map<Key, Bytes> out;
  std::vector<VariableName> names;
  (void)client.ListVariables(names);  // a walk that fails part way shows as variables missing
  for (const VariableName& n : names) {
    uint32_t attributes = 0;
    Bytes data;
    if (client.GetVariable(n.name, n.guid, &attributes, data) == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE))
      out[KeyOf(n.name, n.guid)] = data;
  }
  return out;
}

// A variable of the undamaged image and the bytes of it that nothing protects.
struct Held {
  Key key;
  Bytes value;
  std::set<uint64_t> unprotected;  // file offsets
};

void AddRange(std::set<uint64_t>& s, uint64_t from, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) s.insert(from + i);
}

// The bytes that say which variable a head record is: its flags, its GUID
// (in the record or in the GUID table) and its name.
std::set<uint64_t> IdentityBytes(const VarStore& s, uint64_t base, const VariableView& v) {
  std::set<uint64_t> out;
  const uint8_t* head = s.Begin + v.headOffset;
  std::u16string name;
  uint32_t nameSize = 0;
  EXPECT_TRUE(RecordName(head, name, nameSize));
  const uint64_t at = base + v.headOffset;
  out.insert(at + offsetof(NvarHeader, Flags));
  if (RecordFlags(head) & NVAR_FLAG_GUID) {
    AddRange(out, at + 10, sizeof(EFI_GUID));
  } else {
    out.insert(at + 10);
    AddRange(out, base + uint64_t(RecordGuid(head, s) - s.Begin), sizeof(EFI_GUID));
  }
  AddRange(out, at + RecordNameOffset(head), nameSize);
  return out;
}

// The live variables of a store view whose image starts at `base` in the
// file.  The variables of a store nested in a defaults variable depend on
// that variable's identity as well (`container`).
void Collect(const StoreSummary& sum, uint64_t base, const std::set<uint64_t>& container, std::vector<Held>& out) {
  const VarStore& s = sum.store;
  for (const VariableView& v : sum.variables) {
    Held h{KeyOf(v.name, v.guid), v.Value(s), IdentityBytes(s, base, v)};
    h.unprotected.insert(container.begin(), container.end());
    AddRange(h.unprotected, base + v.valueOffset, v.valueSize);
    // A larger Size of the last record takes erased bytes into its value,
    // which the format cannot tell from data.
    uint8_t* end = ChainEnd(s.Begin + v.headOffset, s);
    if (NextRecord(end, s) == nullptr) AddRange(h.unprotected, base + uint64_t(end - s.Begin) + offsetof(NvarHeader, Size), 2);
    out.push_back(std::move(h));
  }
}

// A variant's verdict: whether check reported it, and what went wrong (empty
// when it holds up).
struct Verdict {
  bool reported = false;
  std::string failure;
};

// A stretch of the image, damaged byte by byte.
struct Slice {
  const char* name;
  uint64_t from, to;
};
void PrintTo(const Slice& s, std::ostream* os) { *os << s.name << " [" << Hex(s.from) << ", " << Hex(s.to) << ")"; }

class DamagedImage : public ::testing::TestWithParam<Slice> {
 protected:
  // The fixture: a region of two 4 KiB areas made by the tool and the driver.
  // The first area is in use: "StdDefaults" (holding "Lang"), "Alpha", "Beta"
  // updated once and "Gone" deleted; the second is retired and still holds
  // the records before the last compaction (the old "Beta", "Gone" alive).
  static void SetUpTestSuite() {
    ScratchDir dir;
    MachineHost host;
    const std::string img = dir.Path("fixture.img"), layout = dir.Path("layout.json");
    const std::string text = R"({"areaSize": 4096, "defaults": {"StdDefaults": [{"name": "Lang", "string": "eng"}]},
      "variables": [{"name": "Alpha", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21", "hex": "a1a2a3"},
                    {"name": "Beta", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21", "attributes": "NV,BS", "hex": "b1"},
                    {"name": "Gone", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21", "attributes": "NV,BS", "hex": "c1"}]})";
    WriteBytes(layout, Bytes(text.begin(), text.end()));
    const std::string vendor = "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21";
    for (std::vector<std::string> args : {std::vector<std::string>{"create", img, "--from-json", layout},
                                          {"--image", img, "compact"},
                                          {"--image", img, "set", "Beta", "--guid", vendor, "--attrs", "NV,BS", "--data-hex", "b2b2"},
                                          {"--image", img, "delete", "Gone", "--guid", vendor}}) {
      RunResult r = RunSmmvar(&host, args);
      ASSERT_EQ(0, r.code) << args[0] << ": " << r.err;
    }
    good_ = new Bytes(ReadBytes(img));
  }
  static void TearDownTestSuite() {
    delete good_;
    good_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, good_);
    const Bytes& good = *good_;
    std::string reason;
    ASSERT_TRUE(LocateRegion(good, std::nullopt, region_, reason)) << reason;
    ASSERT_EQ(std::optional<uint64_t>(0x1000), region_.backupOffset);
    CheckReport rep = CheckImage(good, region_, &host_);
    ASSERT_TRUE(rep.sound()) << rep.problems[0].what;
    ASSERT_EQ(0u, rep.activeArea);
    StoreSummary main;
    uint64_t area = 0;
    ASSERT_TRUE(OpenActiveStore(good, region_, main, area, reason)) << reason;
    Collect(main, area, {}, held_);
    for (const DefaultsStore& d : OpenDefaultsStores(main))
      for (const VariableView& v : main.variables)
        if (v.valueOffset == d.offset) Collect(d.summary, area + d.offset, IdentityBytes(main.store, area, v), held_);
    ASSERT_EQ(4u, held_.size());  // StdDefaults, Alpha, Beta, and Lang inside StdDefaults
    // What the driver serves from the undamaged image is what the records hold.
    std::unique_ptr<BootedDriver> d = Boot(*good_);
    ASSERT_TRUE(d);
    Client client(d->Comm());
    std::map<Key, Bytes> served = Served(client);
    for (const Held& h : held_) EXPECT_EQ(h.value, served[h.key]) << Ucs2ToUtf8(h.key.first);
  }

  // A read-only boot, or one that may write (into a copy of the image).
  std::unique_ptr<BootedDriver> Boot(const Bytes& image, bool writing = false) {
    flash_ = image;
    BootRequest req;
    req.flash = flash_;
    req.region = region_;
    req.storeFlags = writing ? 0 : STORE_FLAG_MEMORY_ONLY;
    EFI_STATUS status = EFI_SUCCESS;
    std::string reason;
    return host_.Boot(req, status, reason);
  }

  Verdict Judge(const Bytes& image, uint64_t damaged) {
    StoreRegion r;
    std::string reason;
    if (!LocateRegion(image, std::nullopt, r, reason)) return {false, "the region is not found: " + reason};
    if (r.mainOffset != region_.mainOffset || r.backupOffset != region_.backupOffset || r.areaSize != region_.areaSize)
      return {false, "the region is found with another layout"};
    // check in two steps, as CheckImage with a host takes them: the bytes,
    // then the driver booted over them, whose boot the reads below share.
    CheckReport rep = CheckImage(image, r);
    std::unique_ptr<BootedDriver> d;
    if (rep.sound()) {
      d = Boot(image);
      if (!d) return {false, "the bytes are sound, but the driver does not start"};
      Client client(d->Comm());
      CompareWithDriver(image, r, client, rep);
    }
    if (!rep.sound()) {
      for (const Finding& f : rep.problems)
        if (f.offset >= image.size()) return {true, "a finding's offset lies outside the image: " + f.what};
      return {true, ""};
    }
    if (!rep.traces.empty()) {
      d = Boot(image, true);
      if (!d) return {false, "the bytes are sound with traces, but the driver does not start to recover them"};
    }
    Client client(d->Comm());
    std::map<Key, Bytes> served = Served(client);
    for (const Held& h : held_) {
      if (h.unprotected.count(damaged)) continue;
      auto it = served.find(h.key);
      if (it == served.end()) return {false, "check found it sound, but '" + Ucs2ToUtf8(h.key.first) + "' is gone"};
      if (it->second != h.value) return {false, "check found it sound, but '" + Ucs2ToUtf8(h.key.first) + "' changed"};
    }
    return {};
  }

  // The file offset of a field of the head record of a main-store variable.
  static uint64_t HeadOf(const std::u16string& name) {
    StoreRegion r;
    StoreSummary main;
    uint64_t area = 0;
    std::string reason;
    if (!LocateRegion(*good_, std::nullopt, r, reason) || !OpenActiveStore(*good_, r, main, area, reason)) return 0;
    for (const VariableView& v : main.variables)
      if (v.name == name) return area + v.headOffset;
    return 0;
  }

  static Bytes* good_;
  MachineHost host_;
  StoreRegion region_;
  std::vector<Held> held_;
  Bytes flash_;
};

Bytes* DamagedImage::good_ = nullptr;

}  // namespace

TEST_P(DamagedImage, EveryByteEitherReportedOrHarmless) {
  const Bytes& good = *good_;
  for (uint64_t i = GetParam().from; i < GetParam().to; ++i) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(good[i] ^ 0x01)}) {
      if (value == good[i]) continue;
      Bytes image = good;
      image[i] = value;
      SCOPED_TRACE("byte " + Hex(i) + " " + Hex(good[i], 2) + " -> " + Hex(value, 2));
      EXPECT_EQ("", Judge(image, i).failure);
    }
  }
}

// The image in slices, so that ctest runs them side by side.
INSTANTIATE_TEST_SUITE_P(Slices, DamagedImage,
                         ::testing::Values(Slice{"in_use_area_header_and_records", 0x0, 0x400},
                                           Slice{"in_use_area_free_space_and_guid_table", 0x400, 0x1000},
                                           Slice{"retired_area_header_and_records", 0x1000, 0x1400},
                                           Slice{"retired_area_free_space", 0x1400, 0x1A00},
                                           Slice{"retired_area_free_space_and_guid_table", 0x1A00, 0x2000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A few variants through the binary, as a user runs it: check's exit status
// is the in-process verdict, and a sound variant reads as before.
using DamagedImageThroughTheBinary = DamagedImage;

TEST_F(DamagedImageThroughTheBinary, CheckAgreesAndTheVariablesRead) {
  const Bytes& good = *good_;
  const uint64_t alpha = HeadOf(u"Alpha");
  ASSERT_NE(0u, alpha);
  struct Case {
    const char* what;
    uint64_t at;
    uint8_t value;
    bool reported;
  } cases[] = {
      {"the in-use area's HeaderLength", offsetof(AreaFvHeader, HeaderLength), 0x00, true},
      {"Alpha's Size, now over the records behind it", alpha + offsetof(NvarHeader, Size) + 1, 0x01, true},
      {"Alpha's first data byte", alpha + 11 + sizeof("Alpha"), 0x00, false},
      {"the retired area's free space", 0x1800, 0x00, false},
  };
  ScratchDir dir;
  const std::string img = dir.Path("variant.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = good;
    image[c.at] = c.value;
    Verdict v = Judge(image, c.at);
    EXPECT_EQ("", v.failure);
    EXPECT_EQ(c.reported, v.reported);
    WriteBytes(img, image);
    RunResult r = RunBinary("--image " + img + " check");
    EXPECT_EQ(c.reported ? 1 : 0, r.code) << r.out << r.err;
    if (c.reported) continue;
    r = RunBinary("--image " + img + " get Beta --guid 6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21 --hex");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("b2b2\n", r.out);
  }
}

// A live record whose name is empty passes every rule of the bytes, but the
// driver never lists it: only the comparison sees it.
TEST(CheckWithTheDriver, ReportsALiveRecordTheDriverDoesNotServe) {
  constexpr size_t kArea = 0x4000, kHeader = 96;
  ImageBuilder b(kArea, kHeader);
  Bytes header = FormatArea(kArea);
  b.Poke(0, Bytes(header.begin(), header.begin() + kHeader));
  b.Head(u"Kept", kGuid0, 0, {1});
  const size_t empty = b.Head(u"", kGuid0, 0, {2}).offset;
  const Bytes img = b.Copy();
  const StoreRegion region{0, std::nullopt, kArea, true};
  MachineHost host;
  ASSERT_TRUE(CheckImage(img, region).sound());
  CheckReport rep = CheckImage(img, region, &host);
  ASSERT_EQ(1u, rep.problems.size());
  EXPECT_EQ(empty, rep.problems[0].offset);
  EXPECT_EQ("variable", rep.problems[0].kind);
  EXPECT_NE(std::string::npos, rep.problems[0].what.find("the live record of '' (11111111-2222-3333-4455-66778899AABB) is not served"))
      << rep.problems[0].what;
}

// A file shorter or longer than its areas make it (a copy cut short, or
// padded): check reports both sizes, writing commands change nothing, reading
// ones warn, and check --repair restores the length where the bytes missing
// or extra are erased ones.
TEST(MisfitImage, IsReportedRefusedForWritesAndRepairedWhereTheBytesAreErased) {
  ScratchDir dir;
  MachineHost host;
  const std::string img = dir.Path("img"), vendor = "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21";
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--image", img});
    return RunSmmvar(&host, args, img);
  };
  auto set = [&](const std::string& name, const std::string& hex) {
    return tool({"set", name, "--guid", vendor, "--attrs", "NV,BS,RT", "--data-hex", hex});
  };
  // A fresh image (the second area erased), and one whose newest store lies
  // in its second area, the GUID table at the file's very end.
  ASSERT_EQ(0, tool({"create", img, "--size", "0x2000"}).code);
  ASSERT_EQ(0, set("A", "01").code);
  const Bytes fresh = ReadBytes(img);
  ASSERT_EQ(0, tool({"compact"}).code);
  ASSERT_EQ(0, set("Newest", "0a0b").code);
  const Bytes moved = ReadBytes(img);
  auto resized = [](Bytes b, long by, uint8_t fill = 0xFF) {
    if (by < 0) b.resize(b.size() - size_t(-by));
    else b.insert(b.end(), size_t(by), fill);
    return b;
  };
  struct Case {
    const char* what;
    const Bytes* whole;
    Bytes file;
    const char* told;
    bool repairs;
  } cases[] = {
      {"a fresh image one byte short", &fresh, resized(fresh, -1), "(the last 1 bytes are missing)", true},
      {"a fresh image a block short", &fresh, resized(fresh, -4096), "(the last 4096 bytes are missing)", true},
      {"an image one byte short of its area in use", &moved, resized(moved, -1), "(the last 1 bytes are missing)", false},
      {"an image a block short of its area in use", &moved, resized(moved, -4096), "(the last 4096 bytes are missing)", false},
      {"an image padded with erased bytes", &moved, resized(moved, 4096), "(4096 bytes follow them)", true},
      {"an image padded with other bytes", &moved, resized(moved, 4096, 0x00), "(4096 bytes follow them)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(img, c.file);
    const std::string sizes = std::to_string(c.file.size()) + " bytes, but its store areas make 16384 " + c.told;
    RunResult r = tool({"check"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.out.find("the file is " + sizes)) << r.out;
    r = set("B", "02");
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find(img + " is " + sizes + "; nothing was changed")) << r.err;
    EXPECT_EQ(c.file, ReadBytes(img));
    r = tool({"check", "--repair"});
    if (!c.repairs) {
      EXPECT_EQ(1, r.code) << r.out << r.err;
      EXPECT_EQ(c.file, ReadBytes(img));
      continue;
    }
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ(c.whole->size(), ReadBytes(img).size());
    EXPECT_EQ("01\n", tool({"get", "A", "--guid", vendor, "--hex"}).out);
    if (c.whole == &moved) {
      EXPECT_EQ("0a0b\n", tool({"get", "Newest", "--guid", vendor, "--hex"}).out);
    }
    EXPECT_EQ(0, set("B", "02").code);
  }
}
