// The command layer over a fake driver: what each command sends, prints and
// writes, its exit code, and that refused or read-only commands leave the
// image's bytes as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "smmvar/views/check.h"
#include "smmvar/views/decode.h"
#include "smmvar/base/progress.h"
#include "smmvar/image/store_builder.h"
#include "tool_test_util.h"

using namespace smmvar;

namespace {

// A vendor GUID outside the UEFI standard, so `set` has to be told it with --guid. It is in upper
// case here, while export writes GUIDs in lower case, so the tests that look at exported files
// spell it out again.
constexpr const char* kVendor = "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21";

// Each test gets its own scratch directory, fake host and image, as gtest builds a new fixture
// object per test. Within a test, two things carry over from run to run: the image file holds the
// variables, and the host keeps its settings (refuse, lockable, volatileAtBoot) and its records of
// past boots. Tests that count boots therefore clear those records first.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.Path("nvram.img");
    // The size is that of one area, and the image gets two of them: the store in use at 0 and its
    // partner at 0x8000, 0x10000 bytes in all. A failed ASSERT in SetUp keeps the test body from
    // running on a missing image.
    ASSERT_EQ(0, Run({"create", image, "--size", "0x8000"}).code);
  }
  // The last argument is the image the tool falls back on when no --image is given. Pointing it
  // into the scratch directory keeps a run without --image away from files outside the test.
  RunResult Run(std::vector<std::string> args) { return RunSmmvar(&host, args, dir.Path("default.img")); }
  RunResult RunOn(std::vector<std::string> args) {
    // Options that hold for the whole tool go ahead of the command word. The vector is passed by
    // value, so a caller's argument list, such as a table entry, stays as it was.
    args.insert(args.begin(), {"--image", image});
    return Run(args);
  }
  ScratchDir dir;
  FakeDriverHost host;
  std::string image;
};

}  // namespace

TEST_F(Commands, SetGetListDeletePersistAcrossRuns) {
  RunResult r = RunOn({"set", "Color", "--guid", "5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D", "--attrs", "NV,BS,RT", "--data-hex", "0102ab"});
  ASSERT_EQ(0, r.code) << r.err;
  // A later run (a new boot) reads it back from the image.
  r = RunOn({"get", "Color", "--hex"});
  ASSERT_EQ(0, r.code) << r.err;
  // No --guid is needed here, since only one variable in the image is called Color;
  // AmbiguousNamesNeedAGuid covers the other case.
  EXPECT_EQ("0102ab\n", r.out);
  // The same GUID in lower case must find the variable that was set with it in upper case.
  r = RunOn({"get", "Color", "--guid", "5a6b7c8d-1e2f-4a3b-9c0d-1e2f3a4b5c6d", "--json"});
  EXPECT_NE(std::string::npos, r.out.find("\"attributes\": \"NV,BS,RT\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"data\": \"0102ab\"")) << r.out;
  r = RunOn({"list"});
  EXPECT_NE(std::string::npos, r.out.find("Variable NV,BS,RT 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D:Color  DataSize = 0x3  [main]")) << r.out;
  // The region is spelled out instead of located: main area at 0, backup at 0x8000, 0x8000 bytes
  // each. Without a host argument CheckImage judges the bytes alone and boots no driver.
  EXPECT_TRUE(CheckImage(ReadBytes(image), {0, 0x8000u, 0x8000, true}).sound());
  ASSERT_EQ(0, RunOn({"delete", "Color"}).code);
  r = RunOn({"get", "Color"});
  // Exit code 1 stands for a well-formed request that could not be met; 2 is kept for input the
  // tool cannot work with.
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("EFI_NOT_FOUND")) << r.err;
}

// A reading command boots as a writing one does, so that the start-up's
// repairs show, over the bytes it read: no flash write reaches the file.
TEST_F(Commands, ReadingCommandsBootOverAPrivateCopyAndWritingCommandsOverTheFile) {
  ASSERT_EQ(0, RunOn({"set", "A", "--attrs", "NV,BS", "--guid", "defaults", "--string", "x"}).code);
  EXPECT_TRUE(host.bootHadSink.back());
  // The first element names its type because the element type of a braced range is deduced from
  // it; the bare inner braces that follow give the compiler nothing to deduce from.
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"get", "A", "--raw"}, {"info"}, {"boot", "list"},
                                        {"secureboot", "status"}, {"export", dir.Path("out")}}) {
    // Both records are emptied before each command, so the size of 1 below counts this command's
    // boots and not those of the commands before it.
    host.bootFlags.clear();
    host.bootHadSink.clear();
    RunResult r = RunOn(args);
    ASSERT_EQ(0, r.code) << args[0] << ": " << r.err;
    ASSERT_EQ(1u, host.bootFlags.size()) << args[0];
    // Flags of 0 mean a normal start, not STORE_FLAG_MEMORY_ONLY. What keeps the file unchanged is
    // the missing sink, checked on the next line.
    EXPECT_EQ(0u, host.bootFlags[0]) << args[0];
    EXPECT_FALSE(host.bootHadSink[0]) << args[0];
  }
  // Without defaults there is nothing to reset to: no boot at all.
  host.bootFlags.clear();
  // A refusal, not a usage error: the command line is right, but the image holds no defaults.
  EXPECT_EQ(1, RunOn({"reset-defaults"}).code);
  EXPECT_TRUE(host.bootFlags.empty());
  Bytes defaults;
  std::string reason;
  // A defaults variable has a whole store image as its value. This one holds a single variable,
  // Lang = "eng", with attributes 0x07 (NV, BS and RT), and is then set through the ordinary `set`
  // command as hex.
  ASSERT_TRUE(BuildStoreImage({{u"Lang", kGlobalVariableGuid, 0x07, {'e', 'n', 'g'}}}, 0, defaults, reason)) << reason;
  ASSERT_EQ(0, RunOn({"set", "StdDefaults", "--guid", "defaults", "--attrs", "NV,BS,RT", "--data-hex", HexString(defaults)}).code);
  host.bootFlags.clear();
  ASSERT_EQ(0, RunOn({"reset-defaults"}).code);
  EXPECT_EQ(STORE_FLAG_RESET_DEFAULTS, host.bootFlags.at(0));
}

TEST_F(Commands, DataForms) {
  // Each case gives the value options and the bytes they must store. --string adds a terminator
  // only with --nul, so "en-US" is 5 bytes or 6. --utf16 adds one by itself: the UTF-8 input 48 C3
  // A9 is the two characters U+0048 U+00E9, stored low byte first as 48 00 E9 00 and ended with 00
  // 00.
  struct Case {
    std::vector<std::string> data;
    Bytes want;
  } cases[] = {
      {{"--data-hex", "00ff"}, {0x00, 0xFF}},
      {{"--string", "en-US"}, {'e', 'n', '-', 'U', 'S'}},
      {{"--string", "en-US", "--nul"}, {'e', 'n', '-', 'U', 'S', 0}},
      {{"--utf16", "H\xC3\xA9"}, {'H', 0, 0xE9, 0, 0, 0}},
  };
  WriteBytes(dir.Path("value"), {9, 8, 7});
  for (Case c : cases) {
    std::vector<std::string> args = {"set", "V", "--guid", kVendor, "--attrs", "NV,BS"};
    args.insert(args.end(), c.data.begin(), c.data.end());
    // All cases write the same variable V, so each one also checks that a new value fully replaces
    // the one before it.
    ASSERT_EQ(0, RunOn(args).code);
    ASSERT_EQ(0, RunOn({"get", "V", "--out", dir.Path("got")}).code);
    EXPECT_EQ(c.want, ReadBytes(dir.Path("got")));
    // The expected string is built from a begin and an end, not from a C string, so the 00 bytes
    // in "00ff" and in the terminated cases take part in the comparison. Raw output has no newline
    // after it.
    EXPECT_EQ(std::string(c.want.begin(), c.want.end()), RunOn({"get", "V", "--raw"}).out);
  }
  ASSERT_EQ(0, RunOn({"set", "V", "--guid", kVendor, "--attrs", "NV,BS", "--data-file", dir.Path("value")}).code);
  ASSERT_EQ(0, RunOn({"set", "V", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "06", "--append"}).code);
  // --data-file first replaced the value with 09 08 07, then --append put 06 behind it, which
  // gives four bytes and not one.
  EXPECT_EQ("09080706\n", RunOn({"get", "V", "--hex"}).out);
  ASSERT_EQ(0, RunOn({"set", "W", "--guid", kVendor, "--attrs", "NV,BS", "--utf16", "Hi"}).code);
  // On output the stored terminator is dropped and a newline added, so the text reads as it was
  // typed.
  EXPECT_EQ("Hi\n", RunOn({"get", "W", "--utf16"}).out);
}

TEST_F(Commands, BadInputGivesExitTwoAClearMessageAndAnUnchangedImage) {
  ASSERT_EQ(0, RunOn({"set", "Keep", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "01"}).code);
  // Taken once, after Keep exists, and compared after the last case. A `set` in the table that got
  // through despite its error would show up there as a changed byte.
  Bytes before = ReadBytes(image);
  // A page of one repeated byte has no store header, so the tool can open the file but find no
  // store in it.
  WriteBytes(dir.Path("junk"), Bytes(4096, 0x42));
  WriteBytes(dir.Path("empty"), {});
  // The message is a part of the expected error text, not the whole of it, so the cases stay valid
  // when the usage text around it changes.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"boot", "sideways"}, "unknown command 'boot sideways'"},
      {{"get", "Keep", "--guid", "8BE4DF61-93CA-11D2-AA0D"}, "is not a GUID"},
      {{"set", "Keep", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "123"}, "odd number of hex digits"},
      {{"set", "Keep", "--guid", kVendor, "--attrs", "NV,XX", "--data-hex", "12"}, "unknown attribute 'XX'"},
      {{"set", "Nowhere", "--data-hex", "12"}, "not a variable of the UEFI standard: give its vendor's GUID with --guid"},
      {{"set", "Keep", "--string", "x", "--nul", "--utf16", "y"}, "give only one of"},
      {{"set", "Keep", "--data-hex", "12", "--nul"}, "--nul goes with --string"},
      {{"set", "Keep", "--guid", kVendor, "--attrs", "NV,BS"}, "the value is missing"},
      {{"set", "Keep", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", ""}, "an empty value would delete Keep: 'smmvar delete Keep'"},
      {{"set", "Keep", "--guid", kVendor, "--attrs", "NV,BS", "--data-file", dir.Path("empty")}, "an empty value would delete Keep"},
      {{"set", "Keep", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "12", "--string", "x"}, "give only one of"},
      {{"set", "Keep", "--guid", kVendor, "--attrs", "NV,BS", "--data-file", dir.Path("missing")},
       "/missing: No such file or directory\n"},  // unreadable input, in the host's words
      {{"get", "Keep", "--bogus"}, "unknown option --bogus"},
      {{"get", "Keep", "--gudi", kVendor}, "unknown option --gudi for get; did you mean '--guid'?"},
      {{"lsit"}, "unknown command 'lsit'; did you mean 'list'?"},
      {{"boot", "lsit"}, "unknown command 'boot lsit'; did you mean 'boot list'?"},
      {{"get"}, "missing arguments"},
      {{"boot", "order", "1,xyz"}, "not a boot option number"},
      {{"list", "--store", "attic"}, "is not a store"},
  };
  for (const Case& c : cases) {
    RunResult r = RunOn(c.args);
    EXPECT_EQ(2, r.code) << c.args[0] << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // Every message but an unreadable file's (the host's words) is a usage error.
    if (std::string(c.message).rfind("smmvar: ", 0) != 0 && std::string(c.message).find("No such file") == std::string::npos) {
      // With a start position of 0, rfind can match at the front only, so this demands that the
      // error begins with the prefix, not merely that it contains it.
      EXPECT_EQ(0u, r.err.rfind("smmvar: usage: ", 0)) << r.err;
    }
  }
  // A missing image, a file that is not a store.
  RunResult r = Run({"--image", dir.Path("nope.img"), "list"});
  EXPECT_EQ(2, r.code);
  EXPECT_EQ("smmvar: " + dir.Path("nope.img") + ": No such file or directory\n", r.err);
  r = Run({"--image", dir.Path("junk"), "list"});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("EFI_VOLUME_CORRUPTED")) << r.err;
  // The refused file must come through untouched too; the tool may not format what it does not
  // recognise.
  EXPECT_EQ(Bytes(4096, 0x42), ReadBytes(dir.Path("junk")));
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(Commands, RefusalsGiveExitOneAndWriteNothing) {
  Bytes before = ReadBytes(image);
  // The fake driver answers a write to this name with the given status, which lets the test see
  // how the tool reports a refusal without needing a real protection.
  host.refuse[u"Locked"] = EFI_WRITE_PROTECTED;
  RunResult r = RunOn({"set", "Locked", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "01"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("EFI_WRITE_PROTECTED")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the image was not changed")) << r.err;
  // A name longer than the store: the driver refuses it.
  std::string longName(0x8000, 'N');
  // A stored name takes one byte per letter here plus a terminator, so this one needs 0x8001
  // bytes. That is one more than a whole area, and no compaction could make room for it.
  r = RunOn({"set", longName, "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "01"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("EFI_OUT_OF_RESOURCES")) << r.err;
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(Commands, ReadOnlyImagesAreReadButNotWritten) {
  ASSERT_EQ(0, RunOn({"set", "A", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "01"}).code);
  ::chmod(image.c_str(), 0444);
  Bytes before = ReadBytes(image);
  EXPECT_EQ(0, RunOn({"get", "A", "--hex"}).code);
  RunResult r = RunOn({"set", "A", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "02"});
  // The status name is the same as for a driver's refusal, but the exit code is 2: it is the image
  // file that cannot be written, not the variable.
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("EFI_WRITE_PROTECTED: the image")) << r.err;
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(Commands, PhasesComeBeforeTheRequest) {
  // The fake locks this name once the run is put into the locked phase. The first `set` below
  // therefore succeeds, and the same command with --locked is refused.
  host.lockable = {u"Guarded"};
  ASSERT_EQ(0, RunOn({"set", "Guarded", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "01"}).code);
  EXPECT_EQ(1, RunOn({"set", "Guarded", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "02", "--locked"}).code);
  // At runtime a boot-service-only variable is hidden.
  EXPECT_EQ(0, RunOn({"get", "Guarded", "--guid", kVendor}).code);
  RunResult r = RunOn({"get", "Guarded", "--guid", kVendor, "--runtime"});
  // Guarded was set with NV,BS and no RT, so after the switch to runtime the driver no longer
  // shows it, though the `get` just before could read it.
  EXPECT_EQ(1, r.code);
  // The host lives through all runs of the test, so a count of 1 means that this request was sent
  // a single time in the whole test.
  EXPECT_EQ(1, host.requests[0xC000000000000005ull]);
}

TEST_F(Commands, AmbiguousNamesNeedAGuid) {
  ASSERT_EQ(0, RunOn({"set", "Twin", "--guid", "global", "--attrs", "NV,BS", "--data-hex", "01"}).code);
  ASSERT_EQ(0, RunOn({"set", "Twin", "--guid", "db", "--attrs", "NV,BS", "--data-hex", "02"}).code);
  RunResult r = RunOn({"get", "Twin"});
  EXPECT_EQ(2, r.code);
  // The tool does not pick one of the two. It lists the candidates by the short names that --guid
  // accepts, so the user can repeat the command with one of them.
  EXPECT_NE(std::string::npos, r.err.find("several GUIDs (global db)")) << r.err;
  EXPECT_EQ("02\n", RunOn({"get", "Twin", "--guid", "db", "--hex"}).out);
}

TEST_F(Commands, BootListOrderNextDelete) {
  // Builds the hex form of a load option whose device path is one file node followed by the end
  // node that closes it. The attributes stay at LoadOption's default, which `boot list` marks with
  // a '*'.
  auto option = [](const char16_t* desc) {
    LoadOption o;
    o.description = desc;
    Bytes p = DevicePathFile(u"\\EFI\\x.efi"), e = DevicePathEnd();
    o.filePathList = p;
    o.filePathList.insert(o.filePathList.end(), e.begin(), e.end());
    return HexString(EncodeLoadOption(o));
  };
  ASSERT_EQ(0, RunOn({"set", "Boot0001", "--attrs", "NV,BS,RT", "--data-hex", option(u"First")}).code);
  ASSERT_EQ(0, RunOn({"set", "Boot0002", "--attrs", "NV,BS,RT", "--data-hex", option(u"Second")}).code);
  // Option numbers may be given with or without leading zeros: "2,1" here and "0001" below are
  // printed as 0002,0001 and 0001.
  ASSERT_EQ(0, RunOn({"boot", "order", "2,1"}).code);
  ASSERT_EQ(0, RunOn({"boot", "next", "0001"}).code);
  // The boot manager's BootCurrent: volatile, there from the boot on.
  host.volatileAtBoot = {{u"BootCurrent", kGlobalVariableGuid, 0x06, {0x02, 0x00}}};
  RunResult r = RunOn({"boot", "list"});
  ASSERT_EQ(0, r.code) << r.err;
  // The options come in the order of their numbers, not of BootOrder: Boot0001 is printed first
  // although the order is 0002,0001.
  EXPECT_EQ("BootCurrent: 0002\nBootNext: 0001\nBootOrder: 0002,0001\nBoot0001* First\tFile(\\EFI\\x.efi)\nBoot0002* Second\tFile(\\EFI\\x.efi)\n", r.out);
  EXPECT_EQ(1, RunOn({"boot", "next", "7"}).code);  // no Boot0007
  ASSERT_EQ(0, RunOn({"boot", "delete", "2"}).code);
  r = RunOn({"boot", "list", "--json"});
  // BootCurrent still says 0002 after that option was deleted, because the host sets it anew at
  // each boot and the command does not touch it.
  EXPECT_NE(std::string::npos, r.out.find("\"bootCurrent\": \"0002\"")) << r.out;
  // Deleting an option also takes its number out of BootOrder, which shrinks from 0002,0001 to
  // 0001; otherwise the order would name an option that is gone.
  EXPECT_NE(std::string::npos, r.out.find("\"bootOrder\": [\n    \"0001\"\n  ]")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Second")) << r.out;
}

// Every file export writes stays in its directory, whatever the names hold,
// and import reads the escaped names back.
TEST_F(Commands, ExportKeepsHostileNamesInsideItsDirectoryAndImportReadsThemBack) {
  const std::string guid = "-6d1c3a5e-2f4b-4c8a-9e1d-7b3a5c9f0e21";
  // Pairs of a variable name and the file name it must get, before the GUID suffix. A '/', a '%'
  // and a control character become %XX, and a dot is escaped only at the front. So "../../pwned"
  // turns into "%2E.%2F..%2Fpwned", which no longer has a path separator. The bytes EF BF BF are
  // UTF-8 for U+FFFF, which takes the longer %uXXXX form.
  const struct {
    const char* name;
    const char* file;
  } names[] = {
      {"../../pwned", "%2E.%2F..%2Fpwned"}, {"a/b", "a%2Fb"}, {"..", "%2E."}, {".hidden", "%2Ehidden"},
      {"tab\there", "tab%09here"}, {"100%", "100%25"}, {"end\xEF\xBF\xBF", "end%uFFFF"}, {"Plain", "Plain"},
  };
  for (const auto& n : names) {
    const std::string name = n.name;
    ASSERT_EQ(0, RunOn({"set", name, "--guid", kVendor, "--attrs", "NV,BS,RT", "--data-hex", "0102"}).code) << name;
  }
  // Two levels deep on purpose. A name that climbs one level would leave a file in "deep", which
  // the walk below covers; "../../pwned" climbs two and would land in the scratch directory, which
  // is checked by itself afterwards.
  const std::string out = dir.Path("deep/down");
  ASSERT_EQ(0, std::system(("mkdir -p " + out).c_str()));
  RunResult r = RunOn({"export", out});
  ASSERT_EQ(0, r.code) << r.err;
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path("deep"))) {
    if (e.path() == out) continue;
    // The parent must be the export directory itself, so this fails both for a file that got out
    // of it and for one put in a subdirectory made from a name with a '/'.
    ASSERT_EQ(out, e.path().parent_path().string()) << e.path();  // nothing above it, nothing below
    ASSERT_TRUE(e.is_regular_file()) << e.path();
    files.insert(e.path().filename().string());
  }
  for (const auto& n : names) EXPECT_EQ(1u, files.count(std::string(n.file) + guid)) << n.file;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("pwned" + guid)));
  // Into a fresh image: the names as they were.
  const std::string other = dir.Path("other.img");
  ASSERT_EQ(0, Run({"create", other, "--size", "0x8000"}).code);
  r = Run({"--image", other, "import", out});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("0102\n", Run({"--image", other, "get", "../../pwned", "--guid", kVendor, "--hex"}).out);
  EXPECT_EQ("0102\n", Run({"--image", other, "get", "tab\there", "--guid", kVendor, "--hex"}).out);
  // A '%' that starts no escape is refused before anything is written.
  WriteBytes(out + "/bad%zz" + guid, {7, 0, 0, 0, 1});
  r = Run({"--image", other, "import", out});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("starts %XX or %uXXXX")) << r.err;
}

TEST_F(Commands, ExportImportRoundTrip) {
  ASSERT_EQ(0, RunOn({"set", "One", "--guid", kVendor, "--attrs", "NV,BS,RT", "--data-hex", "0102"}).code);
  ASSERT_EQ(0, RunOn({"set", "Two", "--guid", "defaults", "--attrs", "NV,BS", "--string", "abc"}).code);
  ASSERT_EQ(0, RunOn({"export", dir.Path("efivars")}).code);
  // The layout of Linux's efivarfs: the attributes as a 32-bit word, low byte first (7 is NV, BS
  // and RT), then the value. Import expects the same layout, so such files can go both ways.
  EXPECT_EQ((Bytes{7, 0, 0, 0, 1, 2}), ReadBytes(dir.Path("efivars/One-6d1c3a5e-2f4b-4c8a-9e1d-7b3a5c9f0e21")));
  // Into a fresh image, and back out: the same files.
  std::string other = dir.Path("other.img");
  ASSERT_EQ(0, Run({"create", other, "--size", "0x8000"}).code);
  RunResult r = Run({"--image", other, "import", dir.Path("efivars")});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("imported 2 variable(s), 0 refused\n", r.out);
  ASSERT_EQ(0, Run({"--image", other, "export", dir.Path("again")}).code);
  for (const char* f : {"One-6d1c3a5e-2f4b-4c8a-9e1d-7b3a5c9f0e21", "Two-4599d26f-1a11-49b8-b91f-858745cff824"})
    EXPECT_EQ(ReadBytes(dir.Path(std::string("efivars/") + f)), ReadBytes(dir.Path(std::string("again/") + f))) << f;
  // Refusals are reported per variable.
  host.refuse[u"Two"] = EFI_SECURITY_VIOLATION;
  r = Run({"--image", other, "import", dir.Path("efivars")});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("EFI_SECURITY_VIOLATION: Two-4599d26f")) << r.err;
  // A file not named Name-GUID stops the import before anything is written.
  WriteBytes(dir.Path("efivars/README"), {1, 2, 3, 4});
  // Read again here because the imports above have changed this image; the comparison is about the
  // README run alone.
  Bytes before = ReadBytes(other);
  EXPECT_EQ(2, Run({"--image", other, "import", dir.Path("efivars")}).code);
  EXPECT_EQ(before, ReadBytes(other));
}

TEST_F(Commands, EditingARomLeavesItsPaddingAlone) {
  Bytes area = ReadBytes(image);
  area.resize(0x8000);  // one area
  // The fill differs before (A5) and behind (5A) the store, and neither is the erased value FF. A
  // store written at the wrong place, or padding taken for free space, would thus be noticed.
  Bytes rom(0x2000, 0xA5);
  rom.insert(rom.end(), area.begin(), area.end());
  rom.insert(rom.end(), 0x3000, 0x5A);
  std::string romPath = dir.Path("rom.bin");
  WriteBytes(romPath, rom);
  RunResult r = Run({"find", romPath});
  ASSERT_EQ(0, r.code);
  EXPECT_EQ("store area at 0x00002000, 0x8000 bytes, state in use, header 96 bytes\n", r.out);
  // No offset is given: the tool has to find the area at 0x2000 by itself and write back at the
  // same place in the file.
  ASSERT_EQ(0, Run({"--image", romPath, "set", "InRom", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "abcd"}).code);
  Bytes after = ReadBytes(romPath);
  ASSERT_EQ(rom.size(), after.size());
  EXPECT_TRUE(std::equal(rom.begin(), rom.begin() + 0x2000, after.begin()));
  EXPECT_TRUE(std::equal(rom.end() - 0x3000, rom.end(), after.end() - 0x3000));
  // Guards the two comparisons above, which would also hold if the tool had written nothing to the
  // file.
  EXPECT_NE(rom, after);
  EXPECT_EQ("abcd\n", Run({"--image", romPath, "get", "InRom", "--hex"}).out);
  EXPECT_EQ(0, Run({"--image", romPath, "check"}).code);
}

// A QEMU flash file: the store region as `create --in F --at 0` makes it, then
// another firmware's variable volume (as OVMF_VARS_4M.fd holds it).
TEST_F(Commands, AFlashFileOfTheRegionAndAnotherFirmwaresVolume) {
  Bytes file(0x10000, 0xFF);
  Bytes volume(0x8000, 0x00);
  // The file system GUID as it lies in memory, its first three fields low byte first: 8D 2B F1 FF
  // reads as FFF12B8D, the start of the GUID expected in the output below.
  const uint8_t nvData[16] = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                              0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
  std::memcpy(volume.data() + 16, nvData, sizeof nvData);
  // The volume header's length field, followed by its signature and header length. These and the
  // GUID are all that is filled in; the rest of the volume stays zero, and `find` must still
  // report it.
  WriteU64(volume.data() + 32, volume.size());
  WriteU32(volume.data() + 40, 0x4856465F);  // "_FVH"
  WriteU16(volume.data() + 48, 72);
  file.insert(file.end(), volume.begin(), volume.end());
  std::string flash = dir.Path("vars.fd");
  WriteBytes(flash, file);
  ASSERT_EQ(0, Run({"create", "--in", flash, "--at", "0", "--size", "0x8000"}).code);
  RunResult r = Run({"find", flash});
  ASSERT_EQ(0, r.code);
  EXPECT_EQ("store area at 0x00000000, 0x8000 bytes, state in use, header 96 bytes\n"
            "store area at 0x00008000, 0x8000 bytes, state retired, header 96 bytes\n"
            "firmware volume at 0x00010000, 0x8000 bytes, file system FFF12B8D-7696-4C8B-A985-2747075B4F50: "
            "not a store of this format\n",
            r.out);
  r = Run({"--json", "find", flash});
  const size_t others = r.out.find(R"("otherVolumes": [)");
  ASSERT_NE(std::string::npos, others) << r.out;
  // Searching from the position of "otherVolumes" ties the match to that list, so an offset
  // printed for a store area cannot satisfy it. 65536 is 0x10000, right behind the two areas of
  // 0x8000.
  EXPECT_NE(std::string::npos, r.out.find(R"("offset": 65536,)", others)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(R"("fileSystem": "FFF12B8D-7696-4C8B-A985-2747075B4F50")", others)) << r.out;
  // The tool works on the region and leaves the other volume as it was.
  ASSERT_EQ(0, Run({"--image", flash, "set", "InFlash", "--guid", kVendor, "--attrs", "NV,BS,RT", "--data-hex", "0102"}).code);
  EXPECT_EQ("0102\n", Run({"--image", flash, "get", "InFlash", "--guid", kVendor, "--hex"}).out);
  Bytes after = ReadBytes(flash);
  ASSERT_EQ(file.size(), after.size());
  EXPECT_TRUE(std::equal(volume.begin(), volume.end(), after.begin() + 0x10000));
}

TEST_F(Commands, CreateFromJsonInstallsDefaultsThroughTheFirstBoot) {
  // The text is built in a lambda called on the spot, since WriteBytes takes bytes and not a
  // string.
  WriteBytes(dir.Path("layout.json"), [] {
    std::string s = R"({"areaSize": 16384, "singleArea": true,
      "defaults": {"StdDefaults": [{"name": "Lang", "string": "eng"}]},
      "variables": [{"name": "BootOrder", "u16": [1, 2]}, {"name": "Vendor", "guid": "db", "attributes": "NV,BS", "hex": "ff"}]})";
    return Bytes(s.begin(), s.end());
  }());
  std::string img = dir.Path("layout.img");
  RunResult r = Run({"create", img, "--from-json", dir.Path("layout.json")});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(16384u, ReadBytes(img).size());
  // The defaults are handed to the driver at the boot that `create` makes, and it is the driver
  // that stores them.
  EXPECT_TRUE(host.bootHadDefaultsFile.back());
  r = Run({"--image", img, "list"});
  // A "string" in the layout is stored with its terminator, so "eng" takes 4 bytes, unlike
  // --string on the command line. BootOrder also has 4, from two 16-bit numbers.
  EXPECT_NE(std::string::npos, r.out.find("global:Lang  DataSize = 0x4  [StdDefaults]")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("global:BootOrder  DataSize = 0x4  [main]")) << r.out;
  EXPECT_EQ(2, Run({"create", img}).code);  // exists
  WriteBytes(dir.Path("bad.json"), {'{', '"', 'x', '"', ':', '1', '}'});
  r = Run({"create", dir.Path("bad.img"), "--from-json", dir.Path("bad.json")});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("unknown key \"x\"")) << r.err;
  // The layout is judged before the image is made, so a bad one leaves no half-made file behind
  // that would block the next `create` as existing.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("bad.img")));
}

TEST_F(Commands, TheDefaultImageIsMadeFromTheSample) {
  RunResult r = Run({"list"});
  ASSERT_EQ(0, r.code) << r.err;
  // The notice goes to the error stream, so the listing on standard output stays fit for other
  // programs to read.
  EXPECT_NE(std::string::npos, r.err.find("making it from the built-in sample")) << r.err;
  for (const char* want : {"global:BootOrder", "global:Boot0001", "global:Boot0002", "global:Lang  DataSize = 0x3  [StdDefaults]",
                           "global:PlatformLang", "Setup", "deployment:DeploymentModeNv"})
    EXPECT_NE(std::string::npos, r.out.find(want)) << want << "\n" << r.out;
  r = Run({"boot", "list"});
  EXPECT_NE(std::string::npos, r.out.find("Boot0001* Linux Boot Manager\tPciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xffff,0x0)/HD(1,GPT,")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0)\t4e42")) << r.out;
  EXPECT_EQ(0, Run({"--image", dir.Path("default.img"), "check"}).code);
}

TEST_F(Commands, InfoShowsQueryAndLayout) {
  ASSERT_EQ(0, RunOn({"set", "A", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "01"}).code);
  // An update does not overwrite the old record but adds a new one and leaves the old as dead
  // space. That is why info must show one variable and 29 deleted bytes, the size of the first
  // record.
  ASSERT_EQ(0, RunOn({"set", "A", "--guid", kVendor, "--attrs", "NV,BS", "--data-hex", "02"}).code);
  RunResult r = RunOn({"info", "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  JsonValue v;
  std::string reason;
  ASSERT_TRUE(ParseJson(r.out, v, reason)) << reason;
  const JsonValue* main = v.Find("layout")->Find("main");
  ASSERT_NE(nullptr, main);
  EXPECT_EQ(1, main->Find("variables")->number);
  EXPECT_EQ(10 + 16 + 2 + 1, main->Find("deletedBytes")->number);  // the first head: header, GUID inline, "A", 01
  EXPECT_EQ(0x8000, v.Find("query")->Find("nonVolatile")->Find("maximumStorageSize")->number);
  const JsonValue& areas = *v.Find("layout")->Find("areas");
  ASSERT_EQ(2u, areas.items.size());
  EXPECT_TRUE(areas.items[0].Find("inUse")->boolean);
  // Nothing has been compacted since `create`, so the second area has not been used yet.
  EXPECT_TRUE(areas.items[1].Find("erased")->boolean);
}

TEST_F(Commands, SecureBootStatusAndEnrollWrites) {
  host.volatileAtBoot = {{u"SetupMode", kGlobalVariableGuid, 0x06, {1}}, {u"SecureBoot", kGlobalVariableGuid, 0x06, {0}}};
  RunResult r = RunOn({"secureboot", "status"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("SetupMode: 1\nSecureBoot: 0\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("PK: (absent)")) << r.out;
  // An EFI_SIGNATURE_LIST is sent behind an unsigned time-based descriptor.
  Bytes esl = EncodeSignatureList(kCertSha256Guid, kGlobalVariableGuid, Bytes(32, 0xAB));
  WriteBytes(dir.Path("hash.esl"), esl);
  ASSERT_EQ(0, RunOn({"secureboot", "enroll", "--dbx", dir.Path("hash.esl")}).code);
  // The fake stores what it was sent: descriptor then list.
  r = RunOn({"get", "dbx", "--guid", "db", "--hex"});
  // Drops the newline that --hex prints, so that positions can be counted from the end.
  std::string hex = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(HexString(esl), hex.substr(hex.size() - esl.size() * 2));
  // The descriptor opens with a 16-byte time, a 4-byte length and a 2-byte revision, 22 bytes or
  // 44 hex digits. The 18 bytes after that are the certificate type (0x0EF1, low byte first) and
  // the certificate GUID, 36 digits.
  EXPECT_EQ("f10e9dd2af4adf68ee498aa9347d375665a7", hex.substr(2 * 22, 36));  // WIN_CERT_TYPE_EFI_GUID, PKCS7
  // Without an option such as --db or --dbx the tool cannot tell which variable the file is meant
  // for.
  EXPECT_EQ(2, RunOn({"secureboot", "enroll", dir.Path("hash.esl")}).code);
  WriteBytes(dir.Path("junk"), {1, 2, 3});
  r = RunOn({"secureboot", "enroll", "--db", dir.Path("junk")});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("neither a signed .auth file")) << r.err;
}

TEST_F(Commands, HelpForTheToolAndEveryCommand) {
  RunResult r = Run({"--help"});
  ASSERT_EQ(0, r.code);
  std::vector<std::vector<std::string>> commands = {
      {"create"}, {"list"}, {"get"}, {"set"}, {"delete"}, {"info"}, {"check"}, {"compact"}, {"reset-defaults"},
      {"export"}, {"import"}, {"secureboot", "status"}, {"secureboot", "enroll"}, {"boot", "list"}, {"boot", "order"},
      {"boot", "next"}, {"boot", "delete"}, {"map"}, {"find"}};
  for (auto c : commands) {
    std::string name = c[0] + (c.size() > 1 ? " " + c[1] : "");
    // The spaces are part of the match: two in front keep "list" from being found in the line of
    // "boot list", and one behind keeps a name from matching the start of a longer one.
    EXPECT_NE(std::string::npos, r.out.find("  " + name + " ")) << name;
    c.push_back("--help");
    RunResult h = Run(c);
    EXPECT_EQ(0, h.code) << name;
    EXPECT_EQ(0u, h.out.find("usage: smmvar " + name)) << h.out;
  }
  EXPECT_EQ(2, Run({}).code);
}

TEST_F(Commands, CheckRepairBootsAndCompacts) {
  Bytes b = ReadBytes(image);
  // The header takes 96 bytes, so in an empty store the free space starts at 96 = 0x60, the offset
  // the report gives. Erased flash reads FF, so a 00 there counts as programmed though no record
  // begins with it.
  b[96] = 0x00;  // debris where the first record would go
  WriteBytes(image, b);
  RunResult r = RunOn({"check"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.out.find("0x00000060  debris: 1 programmed byte(s) at the free pointer")) << r.out;
  // Forgets the boots of `create` and of the plain check, so that the list below holds the boots
  // of the repair alone.
  host.bootFlags.clear();
  r = RunOn({"check", "--repair"});
  EXPECT_EQ(1, host.compactions);
  // Read-only boots compare what the driver serves before and after; the
  // repair itself is a flash-backed boot: recovery may write.
  EXPECT_EQ((std::vector<uint32_t>{STORE_FLAG_MEMORY_ONLY, 0, STORE_FLAG_MEMORY_ONLY}), host.bootFlags);
}

TEST_F(Commands, CheckReportsWhatTheDriverServesBeyondTheRecords) {
  // The same image passes first, so the failure further down can come from nothing but the added
  // variable.
  ASSERT_EQ(0, RunOn({"check"}).code);
  // A driver that serves a non-volatile variable no record of the image holds.
  const EFI_GUID vendor = {0x5A6B7C8D, 0x1E2F, 0x4A3B, {0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}};
  // Despite the list's name this entry has attributes 0x07, which include NV. The driver thus
  // claims a stored variable, and since no record stands behind it, the finding has no place to
  // point at and gives offset 0.
  host.volatileAtBoot.push_back({u"Ghost", vendor, 0x07, {1}});
  RunResult r = RunOn({"check"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.out.find("0x00000000  variable: the driver serves 'Ghost' (5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D), "
                                          "which no live record of the store holds")) << r.out;
  EXPECT_EQ(STORE_FLAG_MEMORY_ONLY, host.bootFlags.back());
}

TEST_F(Commands, ProgressOnlyOnATerminalAfterASecond) {
  std::ostringstream err;
  {
    Progress p(err, false, "work", 10);
    // Moving the start back five seconds takes time out of the question: what keeps the bar hidden
    // here is that the output is not a terminal.
    p.SetStartForTest(Progress::Clock::now() - std::chrono::seconds(5));
    p.Update(1);
    EXPECT_FALSE(p.shown());
  }
  {
    Progress p(err, true, "work", 10);
    p.Update(1);
    EXPECT_FALSE(p.shown());  // not yet a second
    // Stands in for waiting. The start has to be moved before Update, because that call is where
    // the elapsed time is looked at.
    p.SetStartForTest(Progress::Clock::now() - std::chrono::seconds(2));
    p.Update(5);
    EXPECT_TRUE(p.shown());
  }
  EXPECT_NE(std::string::npos, err.str().find("work: 5/10 (50%)"));
}
