// The smmvar binary over the real driver, run as a user runs it: every
// command boots the driver on the host machine over the image file, each run
// is a new boot, and what one run wrote the next one reads back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "smmvar/views/check.h"
#include "smmvar/image/image.h"
#include "smmvar/base/json.h"
#include "smmvar/commands/tool.h"
#include "binary_fixture.h"
#include "support/secureboot_kit.h"

using namespace smmvar;

using namespace bintest;


// ---- variables -------------------------------------------------------------------------

TEST_F(SmmvarBinary, CreateSetGetListDeleteAndInfoPersistAcrossRuns) {
  const std::string img = P("a.img");
  ASSERT_EQ(0, Run("create " + img + " --size 64K").code);
  const uint64_t freeBefore = Num(Json(img, "info"), {"query", "nonVolatile", "remainingStorageSize"});

  RunResult r = On(img, std::string("set Color --guid ") + kVendor + " --attrs NV,BS,RT --data-hex 0102ab");
  ASSERT_EQ(0, r.code) << r.err;
  ASSERT_EQ(0, On(img, std::string("set Name --guid ") + kVendor + " --attrs NV,BS --utf16 Zoë").code);
  // Volatile variables do not outlive the boot that wrote them.
  RunResult gone = On(img, std::string("set Gone --guid ") + kVendor + " --attrs BS,RT --string x");
  ASSERT_EQ(0, gone.code);
  EXPECT_TRUE(Has(gone.err, "warning: 'Gone' (" + std::string(kVendor) + ") was written without NV: a volatile variable "
                            "lives only in the boot of this command, and no later command sees it"))
      << gone.err;

  // Each run below is a new boot that reads what the earlier ones wrote.
  r = On(img, "get Color --hex");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("0102ab\n", r.out);
  r = On(img, std::string("get Name --guid ") + kVendor + " --utf16");
  EXPECT_EQ("Zoë\n", r.out);
  JsonValue got = Json(img, "get Color --guid " + ToLower(kVendor));
  EXPECT_EQ("NV,BS,RT", got.Find("attributes")->text);
  EXPECT_EQ("0102ab", got.Find("data")->text);
  r = On(img, "list");
  EXPECT_TRUE(Has(r.out, std::string("Variable NV,BS,RT ") + kVendor + ":Color  DataSize = 0x3  [main]")) << r.out;
  EXPECT_TRUE(Has(r.out, std::string("Variable NV,BS ") + kVendor + ":Name  DataSize = 0x8  [main]")) << r.out;
  EXPECT_FALSE(Has(r.out, ":Gone")) << r.out;
  EXPECT_EQ(1, On(img, std::string("get Gone --guid ") + kVendor).code);

  // An update replaces the value; the store shows the superseded bytes.
  ASSERT_EQ(0, On(img, "set Color --attrs NV,BS,RT --data-hex 0c0d").code);
  EXPECT_EQ("0c0d\n", On(img, "get Color --hex").out);
  JsonValue info = Json(img, "info");
  EXPECT_LT(Num(info, {"query", "nonVolatile", "remainingStorageSize"}), freeBefore);
  EXPECT_EQ(65536u, Num(info, {"query", "nonVolatile", "maximumStorageSize"}));
  EXPECT_EQ(2u, Num(info, {"layout", "main", "variables"}));
  EXPECT_LT(0u, Num(info, {"layout", "main", "supersededBytes"}) + Num(info, {"layout", "main", "deletedBytes"}));
  // The layout accounts for every byte of the area: Color's head (header,
  // GUID index, name, old data), Name's head and Color's continuation; the old
  // "0102ab" is superseded; one GUID slot holds the vendor GUID.
  const JsonValue& area0 = info.Find("layout")->Find("areas")->items.at(0);
  EXPECT_EQ(0xF0u, Num(area0, {"storedState"}));
  EXPECT_EQ(96u, Num(area0, {"headerSize"}));
  EXPECT_EQ(17u + 24u + 12u, Num(info, {"layout", "main", "liveBytes"}));
  EXPECT_EQ(3u, Num(info, {"layout", "main", "supersededBytes"}));
  EXPECT_EQ(1u, Num(info, {"layout", "main", "guidSlotsUsed"}));
  uint64_t accounted = 96 + 16 * Num(info, {"layout", "main", "guidSlotsUsed"});
  for (const char* k : {"liveBytes", "supersededBytes", "deletedBytes", "debrisBytes", "freeBytes"})
    accounted += Num(info, {"layout", "main", k});
  EXPECT_EQ(65536u, accounted);

  ASSERT_EQ(0, On(img, "delete Color").code);
  r = On(img, std::string("get Color --guid ") + kVendor);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "smmvar: EFI_NOT_FOUND: GetVariable 'Color'")) << r.err;
  EXPECT_EQ(0, On(img, "check").code) << On(img, "check").out;
}

TEST_F(SmmvarBinary, ReadingCommandsChangeNoByteEvenOfAnImageThatNeedsRepair) {
  const std::string img = Sample();
  ASSERT_EQ(0, On(img, "set Extra --guid " + std::string(kVendor) + " --attrs NV,BS --string x").code);
  // Debris at the free pointer: a writing boot would mend it, a reading one must not.
  Bytes damaged = ReadBytes(img);
  StoreRegion region;
  std::string reason;
  ASSERT_TRUE(LocateRegion(damaged, std::nullopt, region, reason)) << reason;
  uint64_t active = 0;
  ASSERT_TRUE(ActiveArea(damaged, region, active));
  std::vector<size_t> recs = RecordOffsets(damaged, active, active + region.areaSize);
  ASSERT_FALSE(recs.empty());
  size_t freePtr = recs.back() + (damaged[recs.back() + 4] | damaged[recs.back() + 5] << 8);
  damaged[freePtr] = 0x4E;
  damaged[freePtr + 1] = 0x56;
  const std::string bad = P("bad.img");
  WriteBytes(bad, damaged);
  for (const std::string& image : {img, bad}) {
    SCOPED_TRACE(image);
    const Bytes before = ReadBytes(image);
    for (const std::string& cmd : std::vector<std::string>{"list --verbose", "list --json", "get BootOrder --hex", "info", "export " + P("x"),
                                   "secureboot status", "boot list", "map", "map --svg " + P("m.svg"), "check",
                                   "get Extra --runtime", "list --locked"}) {
      RunResult r = On(image, cmd);
      EXPECT_NE(2, r.code) << cmd << ": " << r.err;
      if (image == bad && cmd.rfind("list", 0) == 0) {
        EXPECT_TRUE(Has(r.err, "needs repair")) << cmd << ": " << r.err;
      }
      EXPECT_EQ(before, ReadBytes(image)) << cmd;
    }
  }
}

// A power cut inside an update's 3-byte link: the reading commands show what
// the driver serves after its start-up completes the link, the value a writing
// boot shows (old or new, never missing), and leave the file as it is.
TEST_F(SmmvarBinary, ReadingCommandsShowAnInterruptedLinkAsTheDriverServesIt) {
  const std::string img = P("link.img");
  ASSERT_EQ(0, Run("create " + img + " --size 16K --single-area").code);
  ASSERT_EQ(0, On(img, "set A --guid " + std::string(kVendor) + " --data-hex 01").code);
  ASSERT_EQ(0, On(img, "set A --data-hex 0202").code);
  const Bytes linked = ReadBytes(img);
  const std::vector<size_t> recs = RecordOffsets(linked, 0, 0x4000);
  ASSERT_EQ(2u, recs.size());
  const size_t next = recs[0] + 6;  // the head's Next, programmed from ff ff ff to the link
  ASSERT_NE(0xFFFFFFu, linked[next] | linked[next + 1] << 8 | linked[next + 2] << 16);
  // Each byte of the link as programmed or not yet, and one programmed in part.
  struct Cut {
    const char* what;
    int b0, b1, b2;  // -1: as programmed
  } cuts[] = {
      {"no byte programmed", 0xFF, 0xFF, 0xFF}, {"the first byte only", -1, 0xFF, 0xFF},
      {"the last two only", 0xFF, -1, -1},      {"the first byte in part", linked[next] | 0xF0, 0xFF, 0xFF},
      {"every byte", -1, -1, -1},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    Bytes cut = linked;
    const int bytes[3] = {c.b0, c.b1, c.b2};
    for (int i = 0; i < 3; ++i)
      if (bytes[i] >= 0) cut[next + size_t(i)] = uint8_t(bytes[i]);
    const std::string image = P("cut.img"), written = P("written.img");
    WriteBytes(image, cut);
    WriteBytes(written, cut);
    ASSERT_EQ(0, On(written, "set B --guid " + std::string(kVendor) + " --data-hex 03").code);  // a writing boot
    const std::string servedAfterWrite = On(written, "get A --hex").out;
    EXPECT_TRUE(servedAfterWrite == "01\n" || servedAfterWrite == "0202\n") << servedAfterWrite;
    RunResult r = On(image, "get A --hex");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(servedAfterWrite, r.out);
    EXPECT_TRUE(Has(On(image, "list").out, std::string(kVendor) + ":A "));
    EXPECT_EQ(cut, ReadBytes(image));
  }
}

TEST_F(SmmvarBinary, RuntimeAndLockedRunTheRequestInThosePhases) {
  const std::string img = Sample();
  // BoardSerial has no runtime access: at runtime it is hidden and cannot be written.
  EXPECT_EQ(0, On(img, "get BoardSerial --hex").code);
  RunResult r = On(img, "get BoardSerial --guid 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D --runtime");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_NOT_FOUND")) << r.err;
  EXPECT_FALSE(Has(On(img, "list --runtime").out, "BoardSerial"));
  const Bytes before = ReadBytes(img);
  r = On(img, std::string("set Late --guid ") + kVendor + " --attrs NV,BS --string x --runtime");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_INVALID_PARAMETER")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
  r = On(img, std::string("set Late --guid ") + kVendor + " --attrs NV,BS,RT --string x --runtime --locked");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ("78\n", On(img, "get Late --hex").out);
}

// ---- the sample and the first boot ----------------------------------------------------

TEST_F(SmmvarBinary, TheDefaultImageIsTheSampleInstalledByTheDriversFirstBoot) {
  RunResult r = Run("list");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.err, "nvram.img does not exist; making it from the built-in sample")) << r.err;
  for (const char* line : {"global:BootOrder  DataSize = 0x4  [main]", "global:Boot0001", "global:Boot0002",
                           "defaults:StdDefaults", ":BoardSerial", "deployment:DeploymentModeNv  DataSize = 0x1  [main]",
                           ":Setup  DataSize = 0x20  [StdDefaults]", "global:Lang  DataSize = 0x3  [StdDefaults]",
                           "global:PlatformLang  DataSize = 0x6  [StdDefaults]", "global:SetupMode  DataSize = 0x1  [volatile]"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  // The defaults came from the firmware-volume defaults file: the driver's
  // reset rewrote the store into the other area, and the StdDefaults store
  // holds the setup-like variable and the language defaults.
  JsonValue info = Json(P("nvram.img"), "info");
  const JsonValue* areas = info.Find("layout")->Find("areas");
  ASSERT_EQ(2u, areas->items.size());
  EXPECT_EQ("retired", areas->items[0].Find("state")->text);
  EXPECT_EQ("in use", areas->items[1].Find("state")->text);
  const JsonValue* defaults = info.Find("layout")->Find("defaults");
  ASSERT_EQ(1u, defaults->items.size());
  EXPECT_EQ("StdDefaults", defaults->items[0].Find("name")->text);
  EXPECT_EQ(3u, Num(defaults->items[0], {"variables"}));
  // Secure Boot in setup mode.
  JsonValue sb = Json(P("nvram.img"), "secureboot status");
  EXPECT_EQ(1u, Num(sb, {"setupMode"}));
  EXPECT_EQ(0u, Num(sb, {"secureBoot"}));
  EXPECT_EQ(1u, Num(sb, {"deploymentModeNv"}));
  // The second run finds the image and makes nothing.
  r = Run("info");
  EXPECT_EQ(0, r.code);
  EXPECT_FALSE(Has(r.err, "making it")) << r.err;
  EXPECT_EQ(0, Run("check").code);

  // --store shows one store's variables only; --verbose adds the decoded
  // view of the well-known ones and a hex dump.
  struct StoreCase {
    const char* store;
    std::vector<std::string> names;
  } stores[] = {
      {"StdDefaults", {":Setup ", "global:Lang ", "global:PlatformLang "}},
      {"volatile", {"global:SetupMode ", "global:SecureBoot ", "global:VendorKeys "}},
  };
  for (const StoreCase& k : stores) {
    r = Run(std::string("list --store ") + k.store);
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(k.names.size() + 1, size_t(std::count(r.out.begin(), r.out.end(), '\n'))) << r.out;
    for (const std::string& n : k.names) EXPECT_TRUE(Has(r.out, n)) << n << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, std::to_string(k.names.size()) + " variable(s)")) << r.out;
  }
  r = Run("list --verbose --store main");
  for (const char* line : {"global:BootOrder  DataSize = 0x4  [main]\n  = 0001,0002\n  00000000: 01 00 02 00 ",
                           "  = description: Linux Boot Manager\n", "  = optional data: 4e42\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  r = Run("list --verbose --store StdDefaults");
  EXPECT_TRUE(Has(r.out, "global:Lang  DataSize = 0x3  [StdDefaults]\n  = eng\n  00000000: 65 6E 67 ")) << r.out;

  // $SMMVAR_IMAGE names the image when --image does not; --image wins.
  ASSERT_EQ(0, Run("create " + P("env.img") + " --size 64K").code);
  ASSERT_EQ(0, RunBinaryIn(dir.Dir(), std::string("set Env --guid ") + kVendor + " --attrs NV,BS --data-hex 0e",
                           "SMMVAR_IMAGE=" + P("env.img")).code);
  EXPECT_EQ("0e\n", On(P("env.img"), "get Env --hex").out);
  EXPECT_EQ(1, Run("get Env --guid " + std::string(kVendor)).code);  // not in ./nvram.img
  r = RunBinaryIn(dir.Dir(), "--image nvram.img get Env --guid " + std::string(kVendor), "SMMVAR_IMAGE=" + P("env.img"));
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_NOT_FOUND")) << r.err;
}

TEST_F(SmmvarBinary, ResetDefaultsFallsBackToStdDefaultsAndKeepsTheRest) {
  const std::string img = Sample();
  ASSERT_EQ(0, On(img, "set Lang --attrs NV,BS,RT --string fra").code);
  ASSERT_EQ(0, On(img, "set Timeout --attrs NV,BS,RT --data-hex 0a00").code);
  EXPECT_TRUE(Has(On(img, "list").out, "global:Lang  DataSize = 0x3  [main]"));
  RunResult r = On(img, "reset-defaults");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("656e67\n", On(img, "get Lang --hex").out);  // "eng", the default again
  r = On(img, "list");
  EXPECT_TRUE(Has(r.out, "global:Lang  DataSize = 0x3  [StdDefaults]")) << r.out;
  // Variables without a default and the boot order stay.
  EXPECT_EQ("0a00\n", On(img, "get Timeout --hex").out);
  EXPECT_EQ("01000200\n", On(img, "get BootOrder --hex").out);
  EXPECT_EQ(0, On(img, "get BoardSerial --hex").code);
  // Once more: nothing to drop, nothing written.
  const Bytes before = ReadBytes(img);
  r = On(img, "reset-defaults");
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(Has(r.out, "nothing was written")) << r.out;
  EXPECT_EQ(before, ReadBytes(img));
  // A store with no defaults at all has nothing to reset to.
  ASSERT_EQ(0, Run("create " + P("plain.img")).code);
  const Bytes plain = ReadBytes(P("plain.img"));
  r = On(P("plain.img"), "reset-defaults");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_NOT_FOUND")) << r.err;
  EXPECT_EQ(plain, ReadBytes(P("plain.img")));
}

TEST_F(SmmvarBinary, CompactLeavesOneRecordPerVariable) {
  const std::string img = P("c.img");
  ASSERT_EQ(0, Run("create " + img + " --size 64K").code);
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(0, On(img, "set Counter --guid " + std::string(kVendor) + " --attrs NV,BS --data-hex 0" + std::to_string(i % 10) + "ff").code);
  ASSERT_EQ(0, On(img, "set Dropped --guid " + std::string(kVendor) + " --attrs NV,BS --string x").code);
  ASSERT_EQ(0, On(img, "delete Dropped").code);
  JsonValue before = Json(img, "info");
  EXPECT_LT(0u, Num(before, {"layout", "main", "supersededBytes"}));
  RunResult r = On(img, "compact");
  ASSERT_EQ(0, r.code) << r.err;
  JsonValue after = Json(img, "info");
  EXPECT_EQ(0u, Num(after, {"layout", "main", "supersededBytes"}));
  EXPECT_EQ(0u, Num(after, {"layout", "main", "deletedBytes"}));
  EXPECT_EQ(1u, Num(after, {"layout", "main", "variables"}));
  EXPECT_EQ("01ff\n", On(img, "get Counter --hex").out);
  EXPECT_EQ(0, On(img, "check").code);
}

// A 16 KiB store filled with 75 vendor variables of 250 bytes: every write
// the tool acknowledged is still there at the end; the writes the store has no
// room for are refused, naming the variables the squeeze would have dropped.
// With --allow-squeeze the squeeze runs and those variables go.
TEST_F(SmmvarBinary, AFullStoreKeepsEveryAcknowledgedWriteAndRefusesTheSqueezeUnlessAllowed) {
  const std::string img = P("full.img");
  ASSERT_EQ(0, Run("create " + img + " --size 16K").code);
  const std::string value(500, 'a');
  std::vector<std::string> acknowledged;
  int refused = 0;
  for (int i = 0; i < 75; ++i) {
    const std::string name = "Var" + std::to_string(i);
    RunResult r = On(img, "set " + name + " --guid " + kVendor + " --data-hex " + value);
    if (r.code == 0) {
      acknowledged.push_back(name);
      continue;
    }
    ++refused;
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_TRUE(Has(r.err, "EFI_OUT_OF_RESOURCES") && Has(r.err, "the squeeze drops") && Has(r.err, "'Var0'") &&
                Has(r.err, "--allow-squeeze"))
        << r.err;
  }
  EXPECT_GT(refused, 0);
  const std::string listed = On(img, "list").out;
  for (const std::string& name : acknowledged)
    EXPECT_TRUE(Has(listed, std::string(kVendor) + ":" + name + " ")) << name << " was acknowledged:\n" << listed;

  RunResult r = On(img, "set Last --guid " + std::string(kVendor) + " --data-hex " + value + " --allow-squeeze");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.err, "warning: the store was full: the squeeze dropped ")) << r.err;
  EXPECT_EQ(value + "\n", On(img, "get Last --hex").out);
  EXPECT_EQ(1, On(img, "get Var0 --guid " + std::string(kVendor)).code);
}

// ---- check ---------------------------------------------------------------------------------

TEST_F(SmmvarBinary, CheckFindsAFlippedByteInARecordAStateByteAndTheGuidTable) {
  const std::string img = P("v.img");
  CreateFrom(img, std::string(R"({"variables": [{"name": "A", "guid": ")") + kVendor +
                      R"(", "hex": "0102"}, {"name": "B", "guid": ")" + kVendor + R"(", "string": "bee"}]})",
             "--single-area --size 64K");
  const Bytes good = ReadBytes(img);
  ASSERT_EQ(0, On(img, "check").code);
  const size_t header = 72 + 24;  // volume header and raw store file header
  std::vector<size_t> recs = RecordOffsets(good, header, good.size());
  ASSERT_EQ(2u, recs.size());
  const size_t guidSlot1 = good.size() - 2 * 16;  // the next, blank slot of the GUID table
  struct Case {
    const char* what;
    size_t offset;
    uint8_t mask;
    const char* kind;
    size_t reported;
  } cases[] = {
      // The high byte of B's Next link: a continuation far past the free pointer.
      {"record", recs[1] + 8, 0x0F, "record", recs[1]},
      // The state byte of the raw store file: the area is no longer in use.
      {"state byte", header - 1, 0x0F, "area", header - 1},
      // A programmed byte in the blank GUID slot behind the used one.
      {"GUID table", guidSlot1, 0x01, "guid-table", guidSlot1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes copy = good;
    copy[k.offset] ^= k.mask;
    const std::string path = P(std::string("flipped-") + k.kind + ".img");
    WriteBytes(path, copy);
    RunResult r = On(path, "check");
    EXPECT_EQ(1, r.code) << r.out;
    JsonValue rep;
    std::string reason;
    ASSERT_TRUE(ParseJson(On(path, "check --json").out, rep, reason)) << reason;
    EXPECT_FALSE(rep.Find("sound")->boolean);
    bool found = false;
    for (const JsonValue& p : rep.Find("problems")->items)
      found |= p.Find("kind")->text == k.kind && uint64_t(p.Find("offset")->number) == k.reported;
    EXPECT_TRUE(found) << r.out;
    EXPECT_EQ(copy, ReadBytes(path)) << "check must not write";
  }
  // The repair boots the driver, which recovers and compacts; the damaged
  // record is debris to the driver and the variables before it survive.
  Bytes copy = good;
  copy[recs[1] + 8] ^= 0x0F;
  WriteBytes(P("repair.img"), copy);
  RunResult r = On(P("repair.img"), "check --repair");
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ(0, On(P("repair.img"), "check").code);
  EXPECT_EQ("0102\n", On(P("repair.img"), "get A --hex").out);
}

// What a power cut leaves inside a write is no problem: check lists it as a
// note and calls the image sound; a compaction clears it.
TEST_F(SmmvarBinary, CheckNotesTheTraceOfAnInterruptedWriteAndCallsTheImageSound) {
  const std::string img = Sample();
  Bytes bytes = ReadBytes(img);
  std::vector<size_t> recs = RecordOffsets(bytes, 0x20000, bytes.size());
  ASSERT_FALSE(recs.empty());
  const size_t freePtr = recs.back() + (bytes[recs.back() + 4] | bytes[recs.back() + 5] << 8);
  // A new record's header, its signature not yet programmed.
  const Bytes header = {0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x00, 0xFF, 0xFF, 0xFF, 0x83};
  std::copy(header.begin(), header.end(), bytes.begin() + long(freePtr));
  WriteBytes(img, bytes);
  RunResult r = On(img, "check");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_TRUE(Has(r.out, Hex(freePtr, 8) + "  note: record of 32 bytes whose signature never arrived: a trace of an "
                         "interrupted write")) << r.out;
  EXPECT_TRUE(Has(r.out, img + ": sound, with 1 trace(s) of an interrupted write (")) << r.out;
  JsonValue rep = Json(img, "check");
  EXPECT_TRUE(rep.Find("sound")->boolean);
  ASSERT_EQ(1u, rep.Find("traces")->items.size());
  EXPECT_EQ(freePtr, Num(rep.Find("traces")->items[0], {"offset"}));
  EXPECT_TRUE(rep.Find("problems")->items.empty());
  EXPECT_TRUE(On(img, "list").err.empty()) << On(img, "list").err;  // nothing to warn of
  r = On(img, "check --repair");
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "1 trace(s) of an interrupted write before, 0 after")) << r.out;
  EXPECT_TRUE(Has(On(img, "check").out, ": sound (")) << On(img, "check").out;
}

// One byte of the in-use area's header damaged: HeaderLength of the sample's
// second area, which holds its records.  The tool keeps the two-area layout
// and leaves the choice of area to the driver, which falls back on the
// retired area; check says so, and only check --repair builds on it.
TEST_F(SmmvarBinary, ADamagedHeaderOfTheAreaInUseIsReportedAndNotBuiltOver) {
  const std::string sample = Sample();
  Bytes bytes = ReadBytes(sample);
  ASSERT_EQ(0x40000u, bytes.size());
  bytes[0x20030] = 0x00;
  const std::string img = P("damaged.img");
  WriteBytes(img, bytes);
  RunResult r = On(img, "check");
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "0x00020030  area: HeaderLength is 0, not 72")) << r.out;
  EXPECT_TRUE(Has(r.out, "0x00020000  area: the area holds records but is not valid")) << r.out;
  EXPECT_TRUE(Has(r.out, "the driver serves the retired area at 0x0")) << r.out;
  r = On(img, std::string("set Serial --guid ") + kVendor + " --attrs NV,BS --string X");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_VOLUME_CORRUPTED: " + img + ": the area at 0x20000 holds records but is not valid")) << r.err;
  EXPECT_EQ(bytes, ReadBytes(img));
  r = On(img, "list");  // the retired area, as the driver reads it
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.err, "needs repair")) << r.err;
  r = On(img, "check --repair");
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "repaired: the header of the area at 0x20000 rebuilt (HeaderLength)")) << r.out;
  EXPECT_EQ(Exported(sample), Exported(img));  // every variable with its value, not the retired area's
  EXPECT_EQ(0, On(img, "check").code);
  EXPECT_EQ(0, On(img, std::string("set Serial --guid ") + kVendor + " --attrs NV,BS --string X").code);

  // The retired half erased instead: no valid area is left, which check
  // reports (exit 1) with the damaged field, also when --area names an area.
  bytes = ReadBytes(sample);
  std::fill(bytes.begin(), bytes.begin() + 0x20000, 0xFF);
  bytes[0x20030] = 0x00;
  WriteBytes(img, bytes);
  for (const char* area : {"", "--area 0 ", "--area 0x20000 "}) {
    r = On(img, std::string(area) + "check");
    EXPECT_EQ(1, r.code) << area << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "0x00020030  area: HeaderLength is 0, not 72")) << r.out;
    EXPECT_TRUE(Has(r.out, "no area of the region is valid")) << r.out;
  }
  EXPECT_TRUE(Has(r.out, "a writing start-up of the driver rebuilds the store from the records at 0x20000")) << r.out;
  r = On(img, "list");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_VOLUME_CORRUPTED: the driver did not start")) << r.err;
  EXPECT_EQ(bytes, ReadBytes(img));
  // The repair rebuilds the header instead of formatting the region.
  r = On(img, "check --repair");
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ(Exported(sample), Exported(img));
  EXPECT_EQ(0, On(img, "check").code);
  // So does the driver's own start-up, as firmware runs it: a write forced
  // over the damage keeps every variable, rebuilt into the erased area, and
  // the damaged area is given up (its signature cleared: a note, no problem).
  WriteBytes(img, bytes);
  r = On(img, std::string("set Serial --guid ") + kVendor + " --attrs NV,BS --string X --force");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(0, On(img, std::string("delete Serial --guid ") + kVendor).code);
  EXPECT_EQ(Exported(sample), Exported(img));
  EXPECT_EQ(0, On(img, "check").code) << On(img, "check").out;
}

// check --repair over an area whose header took a hit, where the driver
// alone would fall back on an older area or format the store: the header is
// rebuilt from the layout, and every variable keeps its value.
TEST_F(SmmvarBinary, CheckRepairRebuildsADamagedHeaderAndKeepsEveryVariable) {
  const std::string two = Sample("two.img");
  const std::string one = P("one.img");
  ASSERT_EQ(0, Run("create " + one + " --single-area --size 64K").code);
  for (const char* v : {"Alpha", "Beta", "Gamma"})
    ASSERT_EQ(0, On(one, std::string("set ") + v + " --guid " + kVendor + " --attrs NV,BS,RT --string " + v).code);
  ASSERT_EQ(0, On(one, std::string("set Alpha --guid ") + kVendor + " --attrs NV,BS,RT --string again").code);
  struct Case {
    const char* what;
    std::string image;
    size_t at;
    uint8_t value;
    const char* mended;
  } cases[] = {
      {"the in-use area's signature", two, 0x20029, 0x00, "the volume signature"},
      {"the in-use area's state byte", two, 0x2005F, 0xFF, "the state byte"},
      {"the in-use area's FvLength", two, 0x20022, 0x01, "FvLength"},
      {"the in-use area's store file name", two, 0x20048, 0x00, "the store file's name"},
      {"the single area's HeaderLength", one, 0x30, 0x00, "HeaderLength"},
      {"the single area's ExtHeaderOffset", one, 0x34, 0x01, "ExtHeaderOffset"},
      {"the single area's state byte", one, 0x5F, 0x00, "the state byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = ReadBytes(c.image);
    bytes[c.at] = c.value;
    const std::string img = P("damaged.img");
    WriteBytes(img, bytes);
    EXPECT_EQ(1, On(img, "check").code);
    RunResult r = On(img, "check --repair");
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, std::string("rebuilt (") + c.mended)) << r.out;
    EXPECT_EQ(Exported(c.image), Exported(img));
    r = On(img, "check");
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_TRUE(Has(r.out, ": sound (")) << r.out;
  }
}

// A header damaged past a confident rebuild: the repair names the area and
// what the driver's fall-back would lose, and changes nothing unless told to.
TEST_F(SmmvarBinary, CheckRepairRefusesARollbackUnlessAskedForIt) {
  const std::string sample = Sample();
  Bytes bytes = ReadBytes(sample);
  bytes[0x20030] = 0x00;  // HeaderLength
  bytes[0x20034] = 0x01;  // ExtHeaderOffset
  bytes[0x2002C] = 0x00;  // the volume's attributes
  const std::string img = P("damaged.img");
  WriteBytes(img, bytes);
  RunResult r = On(img, "check --repair");
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "EFI_VOLUME_CORRUPTED: " + img + ": the area at 0x20000 holds the newest records, of 7 variable(s), "
                         "but its header cannot be rebuilt with confidence (too many of its header fields are damaged); "
                         "the driver alone would serve the retired area at 0x0 and lose 7 of them ('StdDefaults', ")) << r.err;
  EXPECT_TRUE(Has(r.err, "nothing was changed ('smmvar check --repair --rollback' repairs it so all the same)")) << r.err;
  EXPECT_EQ(bytes, ReadBytes(img));
  EXPECT_EQ(2, On(img, "check --rollback").code);
  r = On(img, "check --repair --rollback");
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(bytes, ReadBytes(img));
  EXPECT_EQ(0, On(img, "check").code);
}

// ---- export and import ---------------------------------------------------------------------

// The variables of list --json --verbose without the image's name, in name order:
// what two images hold, whatever order their stores keep.
std::string ListedVariables(const JsonValue& list) {
  std::vector<const JsonValue*> vars;
  for (const JsonValue& v : list.Find("variables")->items) vars.push_back(&v);
  std::sort(vars.begin(), vars.end(), [](const JsonValue* a, const JsonValue* b) {
    return std::make_pair(a->Find("name")->text, a->Find("guid")->text) < std::make_pair(b->Find("name")->text, b->Find("guid")->text);
  });
  std::string out;
  for (const JsonValue* v : vars) out += JsonWriter().Value(*v).Line();
  return out;
}

TEST_F(SmmvarBinary, ExportImportAndCreateFromAListingGiveBackTheSameVariables) {
  const std::string img = Sample();
  const std::string listed = ListedVariables(Json(img, "list --verbose"));
  // One file per variable, Name-guid, holding the attributes and the data;
  // the volatile ones every boot makes are left out unless --all.
  RunResult r = On(img, "export " + P("dump"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "exported 10 variable(s)")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(P("dump/SetupMode-8be4df61-93ca-11d2-aa0d-00e098032b8c")));
  Bytes order = ReadBytes(P("dump/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_EQ((Bytes{0x07, 0, 0, 0, 0x01, 0x00, 0x02, 0x00}), order);
  ASSERT_EQ(0, On(img, "export " + P("all") + " --all").code);
  EXPECT_EQ(13, std::distance(std::filesystem::directory_iterator(P("all")), std::filesystem::directory_iterator()));

  // A machine's dump (with its volatile variables) into a fresh image: those
  // are skipped with a note, the defaults store goes back as a store, and the
  // image then holds what the sample holds.
  ASSERT_EQ(0, Run("create " + P("fresh.img")).code);
  r = On(P("fresh.img"), "import " + P("all"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.err, "skipped 3 volatile variable(s) the firmware makes at every boot (SecureBoot, SetupMode, VendorKeys)"))
      << r.err;
  EXPECT_TRUE(Has(r.out, "imported 10 variable(s), 0 refused, 3 volatile skipped")) << r.out;
  EXPECT_EQ(listed, ListedVariables(Json(P("fresh.img"), "list --verbose")));
  EXPECT_TRUE(Has(On(P("fresh.img"), "list").out, "global:Lang  DataSize = 0x3  [StdDefaults]"));

  // What list --json --verbose printed makes the same image.
  WriteBytes(P("listed.json"), [&] {
    std::string t = On(img, "list --json --verbose").out;
    return Bytes(t.begin(), t.end());
  }());
  r = Run("create " + P("made.img") + " --from-json " + P("listed.json"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(listed, ListedVariables(Json(P("made.img"), "list --verbose")));
  // A listing without the values cannot make one.
  WriteBytes(P("short.json"), [&] {
    std::string t = On(img, "list --json").out;
    return Bytes(t.begin(), t.end());
  }());
  r = Run("create " + P("none.img") + " --from-json " + P("short.json"));
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "no value (\"data\"): 'list --json --verbose' prints the values")) << r.err;
}

// ---- Secure Boot -----------------------------------------------------------------------

TEST_F(SmmvarBinary, EnrollingSignedAuthFilesTurnsSetupModeIntoUserMode) {
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk = kit.SelfSigned("PK", "/CN=Tool Test PK/");
  sbtest::KeyPair kek = kit.IssuedBy("KEK", pk, "/CN=Tool Test KEK/");
  sbtest::KeyPair db = kit.SelfSigned("db", "/CN=Tool Test db/");
  sbtest::KeyPair second = kit.SelfSigned("db2", "/CN=Tool Test db2/");
  sbtest::KeyPair attacker = kit.SelfSigned("attacker", "/CN=Attacker/");
  auto file = [&](const std::string& name, const Bytes& bytes) {
    WriteBytes(P(name), bytes);
    return P(name);
  };
  const std::string kekAuth = file("KEK.auth", kit.SignEfiSigList("KEK", kit.CertToEsl(kek, kOwner), pk, "2024-03-01 10:00:00"));
  const std::string dbAuth = file("db.auth", kit.SignEfiSigList("db", kit.CertToEsl(db, kOwner), kek, "2024-03-01 10:00:01"));
  const std::string pkAuth = file("PK.auth", kit.SignEfiSigList("PK", kit.CertToEsl(pk, kOwner), pk, "2024-03-01 10:00:02"));

  const std::string img = Sample();
  JsonValue sb = Json(img, "secureboot status");
  EXPECT_EQ(1u, Num(sb, {"setupMode"}));
  for (const std::string& args : std::vector<std::string>{"--kek " + kekAuth, "--db " + dbAuth, "--pk " + pkAuth}) {
    RunResult r = On(img, "secureboot enroll " + args);
    ASSERT_EQ(0, r.code) << args << ": " << r.err;
  }
  sb = Json(img, "secureboot status");
  EXPECT_EQ(0u, Num(sb, {"setupMode"}));
  EXPECT_EQ(1u, Num(sb, {"secureBoot"}));
  EXPECT_EQ(0u, Num(sb, {"deploymentModeNv"}));
  const JsonValue* dbs = sb.Find("databases");
  const JsonValue* dbEntry = Find(*dbs, "name", "db");
  ASSERT_NE(nullptr, dbEntry);
  ASSERT_EQ(1u, dbEntry->Find("entries")->items.size());
  const JsonValue& e = dbEntry->Find("entries")->items[0];
  EXPECT_EQ("x509", e.Find("type")->text);
  EXPECT_EQ(sbtest::GuidToString(kOwner), e.Find("owner")->text);
  EXPECT_TRUE(Has(e.Find("subject")->text, "CN=Tool Test db")) << e.Find("subject")->text;
  EXPECT_EQ(HexString(sbtest::Sha256(db.CertDer)), e.Find("sha256")->text);  // of the certificate's DER
  EXPECT_EQ(1u, Num(sb, {"vendorKeys"}));

  // In user mode a db update signed by somebody outside KEK is refused, and
  // nothing of the image changes; one signed by the KEK goes in.
  const Bytes before = ReadBytes(img);
  const std::string evil =
      file("evil.auth", kit.SignEfiSigList("db", kit.CertToEsl(attacker, kOwner), attacker, "2024-03-02 00:00:00", true));
  RunResult r = On(img, "secureboot enroll --db " + evil + " --append");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_SECURITY_VIOLATION")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
  r = On(img, "secureboot enroll --db " + attacker.CertPath + " --append");  // unsigned: setup mode is over
  EXPECT_NE(0, r.code);
  EXPECT_EQ(before, ReadBytes(img));
  const std::string good = file("db2.auth", kit.SignEfiSigList("db", kit.CertToEsl(second, kOwner), kek, "2024-03-03 00:00:00", true));
  r = On(img, "secureboot enroll --db " + good + " --append");
  ASSERT_EQ(0, r.code) << r.err;
  sb = Json(img, "secureboot status");
  EXPECT_EQ(2u, Find(*sb.Find("databases"), "name", "db")->Find("entries")->items.size());
  // sbsigntool's sbvarsign makes the same kind of file: a db holding the second key only.
  const EFI_GUID dbGuid = kImageSecurityDatabaseGuid;
  const std::string sbv = file("db3.auth", kit.SbVarSign("db", kit.CertToEsl(second, kOwner), kek, &dbGuid));
  r = On(img, "secureboot enroll --db " + sbv);
  ASSERT_EQ(0, r.code) << r.err;
  sb = Json(img, "secureboot status");
  const JsonValue* entries = Find(*sb.Find("databases"), "name", "db")->Find("entries");
  ASSERT_EQ(1u, entries->items.size());
  EXPECT_TRUE(Has(entries->items[0].Find("subject")->text, "CN=Tool Test db2")) << entries->items[0].Find("subject")->text;
  // The same file signed in January carries Month 0: refused, and the refusal says why.
  const std::string january =
      file("db4.auth", kit.SbVarSign("db", kit.CertToEsl(second, kOwner), kek, &dbGuid, "2027-01-15 12:00:00"));
  const Bytes beforeJanuary = ReadBytes(img);
  r = On(img, "secureboot enroll --db " + january);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "its timestamp 2027-00-15 12:00:00 UTC is no valid time: it has Month 0, as sbvarsign writes in "
                         "January; sign it with sign-efi-sig-list, or with a timestamp given"))
      << r.err;
  EXPECT_EQ(beforeJanuary, ReadBytes(img));

  // A PK update with an empty payload, signed by the PK, deletes it: back to setup mode.
  r = On(img, "delete PK");  // unsigned: refused, and the refusal says what it takes
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "'PK' is an authenticated variable: it is deleted by a write with an empty payload signed by "
                         "the platform key (PK: /CN=Tool Test PK), given with --auth FILE"))
      << r.err;
  const std::string removal = file("nopk.auth", kit.SignEfiSigList("PK", {}, pk, "2024-03-04 00:00:00"));
  r = On(img, "delete PK --auth " + removal);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "deleted PK: the machine is now in setup mode")) << r.out;
  sb = Json(img, "secureboot status");
  EXPECT_EQ(1u, Num(sb, {"setupMode"}));
  EXPECT_EQ(1u, Num(sb, {"deploymentModeNv"}));
  EXPECT_FALSE(Find(*sb.Find("databases"), "name", "PK")->Find("present")->boolean);

  // set with --auth and no --attrs writes as the key variables are written: NV,BS,RT with AT.
  const std::string pkAgain = file("PK2.auth", kit.SignEfiSigList("PK", kit.CertToEsl(pk, kOwner), pk, "2024-03-05 00:00:00"));
  r = On(img, "set PK --auth " + pkAgain);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(On(img, "get PK --json").out, "\"attributes\": \"NV,BS,RT,AT\"")) << On(img, "get PK --json").out;
  EXPECT_EQ(0u, Num(Json(img, "secureboot status"), {"setupMode"}));
}

TEST_F(SmmvarBinary, EnrollingCertificatesAndSignatureListsInSetupMode) {
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk = kit.SelfSigned("PK", "/CN=Cert PK/");
  sbtest::KeyPair kek = kit.SelfSigned("KEK", "/CN=Cert KEK/");
  sbtest::KeyPair db = kit.SelfSigned("db", "/CN=Cert db/");
  sbtest::KeyPair more = kit.SelfSigned("more", "/CN=Cert more/");
  WriteBytes(P("kek.der"), kek.CertDer);
  WriteBytes(P("more.esl"), kit.CertToEsl(more, kOwner));
  const std::string img = Sample();
  for (const std::string& args : std::vector<std::string>{"--db " + db.CertPath,                 // PEM
                                  "--kek " + P("kek.der"),               // DER
                                  "--db " + P("more.esl") + " --append", // an EFI_SIGNATURE_LIST
                                  "--pk " + pk.CertPath}) {
    RunResult r = On(img, "secureboot enroll " + args);
    ASSERT_EQ(0, r.code) << args << ": " << r.err;
  }
  JsonValue sb = Json(img, "secureboot status");
  EXPECT_EQ(0u, Num(sb, {"setupMode"}));
  const JsonValue* dbs = sb.Find("databases");
  EXPECT_EQ(2u, Find(*dbs, "name", "db")->Find("entries")->items.size());
  EXPECT_TRUE(Has(Find(*dbs, "name", "KEK")->Find("entries")->items[0].Find("subject")->text, "Cert KEK"));
  EXPECT_TRUE(Has(Find(*dbs, "name", "PK")->Find("entries")->items[0].Find("subject")->text, "Cert PK"));
  // With a PK enrolled the store no longer takes unsigned key writes.
  const Bytes before = ReadBytes(img);
  RunResult r = On(img, "secureboot enroll --db " + db.CertPath + " --append");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "setup mode only")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
}

// ---- boot manager variables -------------------------------------------------------------

TEST_F(SmmvarBinary, BootListOrderNextAndDelete) {
  const std::string img = Sample();
  RunResult r = On(img, "boot list");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "BootOrder: 0001,0002\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Boot0001* Linux Boot Manager\tPciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xffff,0x0)/HD(1,GPT,")) << r.out;
  EXPECT_TRUE(Has(r.out, "/File(\\EFI\\systemd\\systemd-bootx64.efi)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Boot0002* UEFI PXEv4 (MAC:525400123456)\t")) << r.out;

  ASSERT_EQ(0, On(img, "boot order 2,1").code);
  JsonValue j = Json(img, "boot list");
  ASSERT_EQ(2u, j.Find("bootOrder")->items.size());
  EXPECT_EQ("0002", j.Find("bootOrder")->items[0].text);
  EXPECT_EQ("0001", j.Find("bootOrder")->items[1].text);
  EXPECT_EQ(JsonValue::Type::Null, j.Find("bootNext")->type);
  EXPECT_EQ("4e42", Find(*j.Find("options"), "number", "0002")->Find("optionalData")->text);

  ASSERT_EQ(0, On(img, "boot next 1").code);
  EXPECT_EQ("0001", Json(img, "boot list").Find("bootNext")->text);
  r = On(img, "boot next 7");  // no Boot0007
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "Boot0007 does not exist")) << r.err;

  ASSERT_EQ(0, On(img, "boot delete 2").code);
  j = Json(img, "boot list");
  ASSERT_EQ(1u, j.Find("bootOrder")->items.size());
  EXPECT_EQ("0001", j.Find("bootOrder")->items[0].text);
  EXPECT_EQ(1u, j.Find("options")->items.size());
  EXPECT_EQ(1, On(img, "get Boot0002").code);
}

// ---- map -------------------------------------------------------------------------------------

TEST_F(SmmvarBinary, MapDrawsBothAreasNamesEveryRecordAndDrawsAPng) {
  const std::string img = Sample();
  ASSERT_EQ(0, On(img, "set Timeout --attrs NV,BS,RT --data-hex 0900").code);  // a superseded value
  ASSERT_EQ(0, On(img, "boot delete 2").code);                                // a deleted variable
  RunResult r = On(img, "map --svg " + P("store.svg") + " --png " + P("store.png"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("wrote " + P("store.svg") + "\nwrote " + P("store.png") + "\n", r.out);
  const Bytes png = ReadBytes(P("store.png"));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(0, std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8));
  Bytes svg = ReadBytes(P("store.svg"));
  std::string text(svg.begin(), svg.end());
  for (const char* label : {">live: ", ">superseded: ", ">deleted: ", ">free: ", ">GUID table: ", ">area header: ",
                            ">area at 0x00000000, 0x20000 bytes: retired</text>",
                            ">area at 0x00020000, 0x20000 bytes: in use, the one the driver loads</text>",
                            "<title>deleted Boot0002 (global) 0x", "<title>superseded Timeout (global) 0x",
                            "pointer-events=\"none\">Boot0001</text>", "bytes free ("})
    EXPECT_TRUE(Has(text, label)) << label;
  EXPECT_FALSE(Has(text, ">superseded: 0 bytes"));
  EXPECT_FALSE(Has(text, ">deleted: 0 bytes"));
  if (std::system("command -v xmllint >/dev/null") == 0) {
    EXPECT_EQ(0, std::system(("xmllint --noout " + P("store.svg")).c_str()));
  }
  // JSON: the area in use's ranges at the top, both areas, each record range with its variable.
  JsonValue j = Json(img, "map");
  EXPECT_EQ(0x20000u, Num(j, {"areaOffset"}));
  const JsonValue* deleted = Find(*j.Find("ranges"), "kind", "deleted");
  ASSERT_NE(nullptr, deleted);
  EXPECT_EQ("Boot0002", deleted->Find("name")->text);
  ASSERT_EQ(2u, j.Find("areas")->items.size());
  EXPECT_EQ("retired", j.Find("areas")->items[0].Find("state")->text);
  // The text map folds the free rows.
  r = On(img, "map");
  EXPECT_TRUE(Has(r.out, "bytes free ...\n")) << r.out;
  EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 25) << r.out;
}

// ---- ROM images ------------------------------------------------------------------------------

namespace {

// A firmware volume (not a store area) holding one file with one raw section.
Bytes VolumeWithRawFile(uint64_t size, const EFI_GUID& name, const Bytes& raw) {
  Bytes v = FormatArea(size);
  const size_t h = 72;
  std::fill(v.begin() + h, v.end(), 0xFF);
  std::memcpy(&v[h], &name, 16);
  v[h + 16] = 0, v[h + 17] = 0xAA;
  v[h + 18] = 0x02;  // EFI_FV_FILETYPE_FREEFORM
  v[h + 19] = 0;
  const uint32_t fileSize = 24 + 4 + uint32_t(raw.size());
  v[h + 20] = uint8_t(fileSize), v[h + 21] = uint8_t(fileSize >> 8), v[h + 22] = uint8_t(fileSize >> 16);
  v[h + 23] = 0xF8;
  const uint32_t sectionSize = 4 + uint32_t(raw.size());
  v[h + 24] = uint8_t(sectionSize), v[h + 25] = uint8_t(sectionSize >> 8), v[h + 26] = uint8_t(sectionSize >> 16);
  v[h + 27] = 0x19;  // EFI_SECTION_RAW
  std::copy(raw.begin(), raw.end(), v.begin() + h + 28);
  return v;
}

Bytes Noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

}  // namespace

TEST_F(SmmvarBinary, FindAndEditAStoreInsideARomLeaveThePaddingAlone) {
  ASSERT_EQ(0, Run("create " + P("area.img") + " --single-area --size 64K").code);
  const Bytes area = ReadBytes(P("area.img"));
  const Bytes before = Noise(0x30000, 1), after(0x8000, 0x5A);
  Bytes rom = before;
  rom.insert(rom.end(), area.begin(), area.end());
  rom.insert(rom.end(), after.begin(), after.end());
  const std::string romPath = P("flash.rom");
  WriteBytes(romPath, rom);

  JsonValue found = Json("", "find " + romPath);
  ASSERT_EQ(1u, found.Find("areas")->items.size());
  EXPECT_EQ(0x30000u, Num(found.Find("areas")->items[0], {"offset"}));
  EXPECT_EQ(0x10000u, Num(found.Find("areas")->items[0], {"size"}));

  auto paddingKept = [&] {
    Bytes now = ReadBytes(romPath);
    return now.size() == rom.size() && std::equal(before.begin(), before.end(), now.begin()) &&
           std::equal(after.begin(), after.end(), now.end() - after.size());
  };
  RunResult r = On(romPath, std::string("set Serial --guid ") + kVendor + " --attrs NV,BS --string X-1");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("582d31\n", On(romPath, "get Serial --hex").out);
  Bytes now = ReadBytes(romPath);
  EXPECT_NE(area, Bytes(now.begin() + 0x30000, now.begin() + 0x40000));
  EXPECT_TRUE(paddingKept());
  ASSERT_EQ(0, On(romPath, "delete Serial").code);
  ASSERT_EQ(0, On(romPath, "compact").code);
  EXPECT_TRUE(Has(On(romPath, "info").out, "area at 0x00030000, 0x10000 bytes: state in use"));
  EXPECT_TRUE(paddingKept());
  EXPECT_EQ(0, On(romPath, "check").code);
}

TEST_F(SmmvarBinary, ARomWithSeveralStoresNeedsAreaAndOffersItsDefaultsFile) {
  ASSERT_EQ(0, Run("create " + P("one.img") + " --single-area --size 64K").code);
  const Bytes area = ReadBytes(P("one.img"));
  // A factory defaults file with one default, in a firmware volume of its own.
  ImageLayout layout;
  layout.hasStdDefaults = true;
  layout.stdDefaults = {{u"Lang", kGlobalVariableGuid, 0x07, Bytes{'d', 'e', 'u', 0}}};
  Bytes file;
  std::string reason;
  ASSERT_TRUE(BuildDefaultsFile(layout, file, reason)) << reason;
  Bytes rom = Noise(0x10000, 2);
  rom.insert(rom.end(), area.begin(), area.end());
  Bytes gap(0x10000, 0xFF);
  rom.insert(rom.end(), gap.begin(), gap.end());
  rom.insert(rom.end(), area.begin(), area.end());
  Bytes fv = VolumeWithRawFile(0x4000, kDefaultsFileGuid, file);
  rom.insert(rom.end(), fv.begin(), fv.end());
  const std::string romPath = P("two.rom");
  WriteBytes(romPath, rom);

  RunResult r = On(romPath, "list");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "--area")) << r.err;
  JsonValue found = Json("", "find " + romPath);
  ASSERT_EQ(2u, found.Find("areas")->items.size());

  // Writing to the second store: its first writing boot installs the ROM's defaults.
  r = On(romPath, "--area 0x30000 set Note --guid " + std::string(kVendor) + " --attrs NV,BS --string n");
  ASSERT_EQ(0, r.code) << r.err;
  r = On(romPath, "--area 0x30000 list");
  EXPECT_TRUE(Has(r.out, "global:Lang  DataSize = 0x4  [StdDefaults]")) << r.out;
  EXPECT_TRUE(Has(r.out, ":Note")) << r.out;
  // The first store, and everything around the second, are as they were.
  Bytes now = ReadBytes(romPath);
  EXPECT_TRUE(std::equal(rom.begin(), rom.begin() + 0x30000, now.begin()));
  EXPECT_TRUE(std::equal(rom.begin() + 0x40000, rom.end(), now.begin() + 0x40000));
  EXPECT_FALSE(Has(On(romPath, "--area 0x10000 list").out, ":Note"));
}

// ---- bad input ----------------------------------------------------------------------------------

TEST_F(SmmvarBinary, BadInputGetsAClearMessageTheDocumentedExitCodeAndChangesNothing) {
  const std::string img = P("small.img");
  ASSERT_EQ(0, Run("create " + img + " --size 64K").code);
  ASSERT_EQ(0, On(img, std::string("set Keep --guid ") + kVendor + " --attrs NV,BS --string k").code);
  WriteBytes(P("notes.txt"), Bytes(5000, 'n'));
  ASSERT_EQ(0, Run("create " + P("ro.img") + " --size 64K").code);
  ::chmod(P("ro.img").c_str(), 0444);
  const std::string longName(70000, 'N');
  struct Case {
    std::string args;
    int code;
    std::string message;
    std::string image;  // the image whose bytes must not change
  } cases[] = {
      {"--image " + img + " frobnicate", 2, "usage: unknown command 'frobnicate'", img},
      {"--image " + img + " get Keep --guid 6D1C3A5E-2F4B-4C8A-9E1D", 2, "usage: --guid", img},
      {"--image " + img + " set Keep --guid " + kVendor + " --attrs NV,BS --data-hex abc", 2, "usage: --data-hex", img},
      {"--image " + img + " set Keep --guid " + kVendor + " --attrs NV,XX --data-hex ab", 2, "--attrs", img},
      // A host file that cannot be read, in the host's words.
      {"--image " + P("missing.img") + " list", 2, "smmvar: " + P("missing.img") + ": No such file or directory\n", img},
      {"--image " + img + " set Keep --guid " + kVendor + " --attrs NV,BS --data-file " + P("missing.bin"), 2,
       "smmvar: " + P("missing.bin") + ": No such file or directory\n", img},
      {"--image " + P("notes.txt") + " list", 2, "EFI_VOLUME_CORRUPTED:", P("notes.txt")},
      {"--image " + P("notes.txt") + " set Keep --guid " + kVendor + " --attrs NV,BS --string x", 2,
       "no store area found", P("notes.txt")},
      {"--image " + P("ro.img") + " set Keep --guid " + kVendor + " --attrs NV,BS --string x", 2,
       "EFI_WRITE_PROTECTED: the image " + P("ro.img") + " is read-only", P("ro.img")},
      {"--image " + img + " set " + longName + " --guid " + kVendor + " --attrs NV,BS --string x", 1,
       "EFI_OUT_OF_RESOURCES: SetVariable 'NNNN", img},
      {"--image " + img + " set Vendorish --attrs NV,BS,RT --string x", 2,
       "usage: there is no variable 'Vendorish', and it is not a variable of the UEFI standard: give its vendor's GUID "
       "with --guid",
       img},
      // Names that are not UTF-8: an overlong NUL (which would cut the name to "Keep"), a surrogate.
      {"--image " + img + " set \"$(printf 'Keep\\300\\200Tail')\" --guid " + kVendor + " --attrs NV,BS --string x", 2,
       "usage: NAME: 'Keep", img},
      {"--image " + img + " delete \"$(printf 'Keep\\300\\200Zzz')\" --guid " + kVendor, 2, "an overlong form", img},
      {"--image " + img + " get \"$(printf 'Keep\\355\\240\\200')\"", 2, "a surrogate", img},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.substr(0, 120));
    const Bytes before = ReadBytes(k.image);
    RunResult r = Run(k.args);
    EXPECT_EQ(k.code, r.code) << r.err.substr(0, 400);
    // Usage errors say so; the driver's and the input's statuses are named; a host file's error is the host's.
    EXPECT_TRUE(r.err.rfind("smmvar: EFI_", 0) == 0 || r.err.rfind("smmvar: usage: ", 0) == 0 ||
                r.err.find(": No such file or directory\n") != std::string::npos)
        << r.err.substr(0, 400);
    EXPECT_TRUE(Has(r.err, k.message)) << r.err.substr(0, 400);
    // One line of reason (a usage error adds where to find help); a long name is cut.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err.substr(0, 400);
    EXPECT_LT(r.err.size(), 600u);
    EXPECT_EQ(before, ReadBytes(k.image));
  }
}
