// The store map (SVG and text), the Client's requests, and the binary run as
// a user runs it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "driver/comm_buffer.h"
#include "smmvar/machine/client.h"
#include "smmvar/machine/machine_host.h"
#include "smmvar/views/map.h"
#include "support/image_builder.h"
#include "tool_test_util.h"

using namespace smmvar;

namespace {

// A store with every kind of range: live, superseded, deleted, debris, free, GUID table.
Bytes MixedArea() {
  ImageBuilder b(0x2000, 96);
  Bytes hdr = FormatArea(0x2000);
  b.Poke(0, Bytes(hdr.begin(), hdr.begin() + 96));
  const Rec& a = b.Head(u"A", kGuid0, 0, Bytes(40, 1));
  b.Update(a, Bytes(40, 2));
  b.Update(a, Bytes(40, 3));
  b.Delete(b.Head(u"Gone", kGuid1, 0, Bytes(30, 4)));
  b.Continuation({5});  // never linked: debris
  return b.Copy();
}

// The mixed area at offset 0x1000 of an image, in use, and an erased partner behind it.
std::vector<MapArea> MixedRegion(const Bytes& a) {
  MapArea used{0x1000, a.size(), "in use", true, SummariseStore(a.data(), a.size(), 96, VARSTORE_NON_VOLATILE)};
  MapArea erased{0x1000 + a.size(), a.size(), "erased", false, std::nullopt};
  return {used, erased};
}

}  // namespace

TEST(Map, SvgIsWellFormedAndShowsEveryKindWithALegend) {
  Bytes a = MixedArea();
  std::string svg = StoreMapSvg(MixedRegion(a), "test <area> & more");
  for (const char* label : {"area header", "live", "superseded", "deleted", "debris", "free", "GUID table"})
    EXPECT_NE(std::string::npos, svg.find(std::string(">") + label + ": ")) << label;
  for (const char* colour : {"#2ca02c", "#ffbf00", "#9467bd", "#d62728", "#1f77b4"})
    EXPECT_NE(std::string::npos, svg.find(std::string("fill=\"") + colour + "\"><title>")) << colour;
  EXPECT_NE(std::string::npos, svg.find("test &lt;area&gt; &amp; more"));
  // Each record range names its variable: a tooltip always, a label where it fits.
  EXPECT_NE(std::string::npos, svg.find("<title>live A (" + GuidDisplay(kGuid0) + ") 0x1060+")) << svg;
  EXPECT_NE(std::string::npos, svg.find("<title>deleted Gone (" + GuidDisplay(kGuid1) + ")")) << svg;
  EXPECT_NE(std::string::npos, svg.find("pointer-events=\"none\">Gone</text>")) << svg;
  // Both areas, and the free rows folded.
  EXPECT_NE(std::string::npos, svg.find(">area at 0x00001000, 0x2000 bytes: in use, the one the driver loads</text>")) << svg;
  EXPECT_NE(std::string::npos, svg.find(">area at 0x00003000, 0x2000 bytes: erased</text>")) << svg;
  EXPECT_NE(std::string::npos, svg.find(" bytes free (")) << svg;
  ScratchDir d;
  WriteBytes(d.Path("map.svg"), Bytes(svg.begin(), svg.end()));
  if (std::system("command -v xmllint >/dev/null") != 0) GTEST_SKIP() << "xmllint is not installed";
  EXPECT_EQ(0, std::system(("xmllint --noout " + d.Path("map.svg")).c_str()));
}

TEST(Map, TextMapMarksDebrisInItsBlockAndFoldsFreeRows) {
  Bytes a = MixedArea();
  std::string t = StoreMapText(MixedRegion(a));
  EXPECT_EQ(0u, t.find("area at 0x00001000, 0x2000 bytes: in use, the one the driver loads\n0x00001000  ")) << t;
  EXPECT_NE(std::string::npos, t.find("area at 0x00003000, 0x2000 bytes: erased\n  (8192 bytes, no store)")) << t;
  // The rows between the records and the GUID table hold free space only: one line.
  EXPECT_NE(std::string::npos, t.find("0x00001400  ... 6144 bytes free ...\n0x00002C00  ")) << t;
  EXPECT_NE(std::string::npos, t.find("one character = 16 bytes")) << t;
  for (const char* glyphs : {"HHHHHH", "LLL", "sss", "dd", "...."}) EXPECT_NE(std::string::npos, t.find(glyphs)) << glyphs << "\n" << t;
  EXPECT_NE(std::string::npos, t.find("X")) << t;
  EXPECT_NE(std::string::npos, t.find("GG\n\n")) << t;
  EXPECT_NE(std::string::npos, t.find("  X  debris: 11 bytes")) << t;
}

// Record ranges are split at the records' bounds: each names one variable,
// a continuation its chain's head, and debris nobody.
TEST(Map, EveryRecordRangeNamesItsVariable) {
  Bytes a = MixedArea();
  StoreSummary s = SummariseStore(a.data(), a.size(), 96, VARSTORE_NON_VOLATILE);
  std::map<std::string, uint64_t> bytesOf;
  uint64_t total = 0;
  for (const MapRange& m : LabelledRanges(s)) {
    total += m.range.size;
    if (m.range.kind == RangeKind::Live || m.range.kind == RangeKind::Superseded || m.range.kind == RangeKind::Deleted) {
      EXPECT_TRUE(m.named) << RangeKindName(m.range.kind) << " at " << m.range.offset;
    }
    if (m.range.kind == RangeKind::Debris) { EXPECT_FALSE(m.named); }
    if (m.named) bytesOf[Ucs2ToUtf8(m.name) + ":" + RangeKindName(m.range.kind)] += m.range.size;
  }
  EXPECT_EQ(a.size(), total);
  EXPECT_EQ(s.deletedBytes, bytesOf["Gone:deleted"]);
  EXPECT_EQ(s.supersededBytes, bytesOf["A:superseded"]);
  EXPECT_EQ(s.liveBytes, bytesOf["A:live"]);
}

namespace {

// A transport that hands each request to a function, after checking the
// buffer is 8-aligned.
class ScriptedTransport : public Transport {
 public:
  std::function<void(uint8_t*, size_t)> answer;
  std::vector<Bytes> seen;
  bool Communicate(void* buffer, size_t size) override {
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % 8);
    uint8_t* p = static_cast<uint8_t*>(buffer);
    seen.emplace_back(p, p + size);
    if (answer) answer(p, size);
    return true;
  }
  EFI_STATUS SignalReadyToLock() override { return EFI_SUCCESS; }
};

void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

TEST(Client, GetVariableAsksAgainWithTheSizeTheDriverNeeds) {
  ScriptedTransport t;
  Bytes value(300, 0x5A);
  t.answer = [&](uint8_t* p, size_t size) {
    uint64_t room = Get64(p + 40), nameSize = Get64(p + 32);
    EXPECT_EQ(size, 48 + nameSize + room);
    std::memcpy(p + 24, "\x07\x00\x00\x00", 4);
    Put64(p + 40, value.size());
    if (room < value.size()) return Put64(p, EFI_BUFFER_TOO_SMALL);
    std::memcpy(p + 48 + nameSize, value.data(), value.size());
    Put64(p, EFI_SUCCESS);
  };
  Client c(t);
  uint32_t attrs = 0;
  Bytes data;
  ASSERT_EQ(EFI_SUCCESS, c.GetVariable(u"AB", kGlobalVariableGuid, &attrs, data));
  EXPECT_EQ(value, data);
  EXPECT_EQ(7u, attrs);
  ASSERT_EQ(2u, t.seen.size());
  // The first request: command, GUID, name size 6 with "AB\0" in UCS-2, room 256.
  const Bytes& first = t.seen[0];
  EXPECT_EQ(COMM_GET_VARIABLE, Get64(first.data()));
  EXPECT_EQ(0, std::memcmp(first.data() + 8, &kGlobalVariableGuid, 16));
  EXPECT_EQ(6u, Get64(first.data() + 32));
  EXPECT_EQ(256u, Get64(first.data() + 40));
  EXPECT_EQ((Bytes{'A', 0, 'B', 0, 0, 0}), Bytes(first.begin() + 48, first.begin() + 54));
  EXPECT_EQ(300u, Get64(t.seen[1].data() + 40));
}

TEST(Client, UnansweredAndMisansweredRequests) {
  ScriptedTransport t;  // answers nothing: the command code stays
  Client c(t);
  Bytes data;
  EXPECT_EQ(EFI_NO_RESPONSE, c.GetVariable(u"A", kGlobalVariableGuid, nullptr, data));
  EXPECT_EQ(EFI_NO_RESPONSE, c.ExitBootServices());
  // A driver that claims success with a size beyond the room is not believed.
  t.answer = [](uint8_t* p, size_t) {
    Put64(p + 40, 1u << 20);
    Put64(p, EFI_SUCCESS);
  };
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, c.GetVariable(u"A", kGlobalVariableGuid, nullptr, data));
  // One that keeps asking for less than it was given.
  t.answer = [](uint8_t* p, size_t) {
    Put64(p + 40, 1);
    Put64(p, EFI_BUFFER_TOO_SMALL);
  };
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, c.GetVariable(u"A", kGlobalVariableGuid, nullptr, data));
}

TEST(Client, FixedSizeRequestsAndTheNameWalk) {
  ScriptedTransport t;
  t.answer = [](uint8_t* p, size_t size) {
    uint64_t cmd = Get64(p);
    if (cmd == COMM_QUERY_VARIABLE_INFO) {
      EXPECT_EQ(40u, size);
      EXPECT_EQ(0x07u, p[8]);
      Put64(p + 16, 1000), Put64(p + 24, 600), Put64(p + 32, 574);
    } else if (cmd == COMM_EXIT_BOOT_SERVICES) {
      EXPECT_EQ(8u, size);
    } else if (cmd == COMM_REQUEST_LOCK) {
      EXPECT_EQ(32u + 4, size);
      EXPECT_EQ(4u, Get64(p + 8));
    } else if (cmd == COMM_GET_NEXT_VARIABLE_NAME) {
      // Always answers the same name: a walk that never ends.
      EXPECT_EQ(size - 32, Get64(p + 8));
      std::memcpy(p + 32, "X\0\0\0", 4);
      Put64(p + 8, 4);
    }
    Put64(p, EFI_SUCCESS);
  };
  Client c(t);
  VariableInfo info;
  ASSERT_EQ(EFI_SUCCESS, c.QueryVariableInfo(0x07, info));
  EXPECT_EQ(600u, info.remainingStorageSize);
  EXPECT_EQ(EFI_SUCCESS, c.ExitBootServices());
  EXPECT_EQ(EFI_SUCCESS, c.RequestLock(u"L", kGlobalVariableGuid));
  std::vector<VariableName> names;
  EXPECT_EQ(EFI_ABORTED, c.ListVariables(names));
  EXPECT_LE(names.size(), 11u);
}

TEST(Binary, RunsAsAUserRunsIt) {
  ScratchDir d;
  RunResult r = RunBinary("--help");
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.out.find("usage: smmvar"));
  r = RunBinary("no-such-command");
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("smmvar: usage: unknown command 'no-such-command'"));
  ASSERT_EQ(0, RunBinary("create " + d.Path("a.img") + " --size 64K").code);
  EXPECT_EQ(2u * 65536, ReadBytes(d.Path("a.img")).size());
  r = RunBinary("--image " + d.Path("a.img") + " check");
  EXPECT_EQ(0, r.code) << r.err;
  r = RunBinary("--image " + d.Path("a.img") + " map --svg " + d.Path("a.svg"));
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_LT(1000u, ReadBytes(d.Path("a.svg")).size());
  r = RunBinary("find " + d.Path("a.img") + " --json");
  // The erased backup area is no store area yet: one area is found.
  EXPECT_NE(std::string::npos, r.out.find("\"offset\": 0,")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\"offset\": 65536")) << r.out;
  Bytes img = ReadBytes(d.Path("a.img"));
  img[95] = 0xF3;  // a state byte no step of the driver produces
  WriteBytes(d.Path("a.img"), img);
  r = RunBinary("--image " + d.Path("a.img") + " check");
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.out.find("0x0000005F  area: state byte 0xF3")) << r.out;
  r = RunBinary("find " + d.Path("missing.rom"));
  EXPECT_EQ(2, r.code);
  EXPECT_EQ("smmvar: " + d.Path("missing.rom") + ": No such file or directory\n", r.err);
}

// The SVG is valid XML whatever the names hold: characters XML 1.0 does not
// allow (control characters, U+FFFF) are shown as \uXXXX, markup is escaped.
TEST(Binary, TheMapsSvgCarriesEveryNameAsValidXml) {
  ScratchDir d;
  const std::string img = d.Path("a.img"), vendor = "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21";
  MachineHost host;
  auto tool = [&](std::vector<std::string> args) { return RunSmmvar(&host, args, img); };
  ASSERT_EQ(0, tool({"create", img, "--size", "64K"}).code);
  for (const std::string& name : {std::string("bell\x07tab\tend"), std::string("max\xEF\xBF\xBF"), std::string("<a&b>")})
    ASSERT_EQ(0, tool({"--image", img, "set", name, "--guid", vendor, "--attrs", "NV,BS,RT", "--data-hex", "01"}).code) << name;
  ASSERT_EQ(0, tool({"--image", img, "map", "--svg", d.Path("a.svg")}).code);
  const Bytes svg = ReadBytes(d.Path("a.svg"));
  const std::string text(svg.begin(), svg.end());
  for (size_t i = 0; i < svg.size(); ++i)
    EXPECT_TRUE(svg[i] >= 0x20 || svg[i] == '\n') << "byte " << int(svg[i]) << " at " << i;
  EXPECT_EQ(std::string::npos, text.find("\xEF\xBF\xBF"));
  for (const char* shown : {"bell\\u0007tab\\u0009end", "max\\uFFFF", "&lt;a&amp;b&gt;"})
    EXPECT_NE(std::string::npos, text.find(shown)) << shown;
}
