// The command line as a user meets it, through the binary: help, --version,
// short options, "did you mean", usage errors named as such, and JSON on
// every command and for every error.
#include <gtest/gtest.h>

#include "binary_fixture.h"
#include "smmvar/cli/commands.h"

using namespace bintest;
using namespace smmvar;

namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is only
// recorded and the caller goes on with whatever v holds.
JsonValue Parse(const std::string& text) {
  JsonValue v;
  std::string reason;
  EXPECT_TRUE(ParseJson(text, v, reason)) << reason << "\n" << text;
  return v;
}

}  // namespace

TEST_F(SmmvarBinary, HelpVersionAndEveryCommandsHelpWithAnExample) {
  RunResult r = Run("--version");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("smmvar 0.1.0\n", r.out);
  EXPECT_EQ("0.1.0", Parse(Run("--version --json").out).Find("version")->text);
  for (const char* asks : {"-h", "--help", "help"}) {
    r = Run(asks);
    EXPECT_EQ(0, r.code) << asks;
    // Position 0 means the output begins with the usage line; text found further on, or not at
    // all, fails.
    EXPECT_EQ(0u, r.out.find("usage: smmvar ")) << asks;
    EXPECT_TRUE(Has(r.out, "  boot add ")) << r.out;
  }
  // Every command answers --help, -h and help COMMAND alike: its usage, and an example.
  for (const CommandSpec& c : Commands()) {
    // Hidden commands are exempt from the rule that each has usage and an example.
    if (c.hidden) continue;
    SCOPED_TRACE(c.name);
    RunResult h = Run(std::string(c.name) + " --help");
    EXPECT_EQ(0, h.code);
    EXPECT_EQ(0u, h.out.find(std::string("usage: smmvar ") + c.usage)) << h.out;
    EXPECT_TRUE(Has(h.out, "\nexample:\n  smmvar ")) << h.out;
    EXPECT_EQ(h.out, Run(std::string("help ") + c.name).out);
  }
  EXPECT_EQ(Run("boot -h").out, Run("help boot").out);
  // A group's help lists its commands with their summaries and examples.
  r = Run("secureboot --help");
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(Has(r.out, "  smmvar secureboot enroll (--pk | --kek | --db | --dbx) FILE")) << r.out;
  EXPECT_TRUE(Has(r.out, "example:\n  smmvar secureboot status\n")) << r.out;
  // help --json: the command table.
  JsonValue table = Parse(Run("help --json").out);
  EXPECT_NE(nullptr, Find(*table.Find("commands"), "name", "boot timeout"));
  // Find gives null when no item matches, so this shows that __complete stays out of the printed
  // table.
  EXPECT_EQ(nullptr, Find(*table.Find("commands"), "name", "__complete"));
}

TEST_F(SmmvarBinary, ShortOptionsMeanTheirLongForms) {
  const std::string img = Sample();
  // The long forms write file a and the short forms file b; equal contents show that -i, -g and -o
  // were understood alike.
  EXPECT_EQ(On(img, "get BoardSerial --guid 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D --out " + P("a")).code, 0);
  EXPECT_EQ(Run("-i " + img + " get BoardSerial -g 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D -o " + P("b")).code, 0);
  EXPECT_EQ(ReadBytes(P("a")), ReadBytes(P("b")));
  EXPECT_EQ(Run("-i " + img + " list --verbose --store main").out, Run("-i " + img + " list -v --store main").out);
  // This changes the image, so it comes after the comparisons. The listing below then has to show
  // Note, which checks -a together with -j.
  ASSERT_EQ(0, Run("-i " + img + " set Note -g " + kVendor + " -a NV,BS --string n").code);
  EXPECT_TRUE(Has(Run("-i " + img + " list -j").out, "\"name\": \"Note\""));
}

TEST_F(SmmvarBinary, UsageErrorsSayUsageAndSuggestTheNearestWord) {
  const std::string img = Sample();
  struct Case {
    std::string args, message;
  } cases[] = {
      {"lsit", "usage: unknown command 'lsit'; did you mean 'list'?"},
      {"boot lsit", "usage: unknown command 'boot lsit'; did you mean 'boot list'?"},
      {"secureboot stauts", "did you mean 'secureboot status'?"},
      {"get BootOrder --hxe", "usage: unknown option --hxe for get; did you mean '--hex'?"},
      {"list --vrebose", "did you mean '--verbose'?"},
      {"--imgae x list", "usage: unknown option --imgae; did you mean '--image'?"},
      {"frobnicate", "usage: unknown command 'frobnicate'\n"},  // nothing near enough
      {"get", "usage: missing arguments: smmvar get NAME"},
      {"boot", "usage: 'boot' needs a command"},
      {"get BootOrder --guid", "usage: --guid needs a value (G)"},
      {"help nothing", "usage: no command 'nothing'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    RunResult r = On(img, k.args);
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Has(r.err, "smmvar: usage: ")) << r.err;
    // Messages are matched as substrings, so a case may give only the part that matters. The
    // newline ending the frobnicate message is what proves that no suggestion follows the name.
    EXPECT_TRUE(Has(r.err, k.message)) << r.err;
    // A mistyped command line must not be reported under an EFI status name.
    EXPECT_FALSE(Has(r.err, "EFI_INVALID_PARAMETER")) << r.err;
  }
}

TEST_F(SmmvarBinary, JsonOnEveryCommandAndForEveryError) {
  const std::string img = Sample();
  // Runs a command with --json in front, requires exit code 0 and returns the parsed stdout. All
  // calls work on the same img, so their order matters: later checks rely on what earlier commands
  // wrote. The trace ends with the lambda, so it does not name the command when a lookup on the
  // returned value fails.
  auto stdoutJson = [&](const std::string& args) {
    SCOPED_TRACE(args);
    RunResult r = On(img, "--json " + args);
    EXPECT_EQ(0, r.code) << r.err;
    return Parse(r.out);
  };
  // Commands that change the image answer with what they did.
  EXPECT_EQ("Note", stdoutJson("set Note --guid " + std::string(kVendor) + " --attrs NV,BS --string n").Find("name")->text);
  // Removes the Note set just above, so it is not among the variables exported below.
  EXPECT_EQ("Note", stdoutJson("delete Note --guid " + std::string(kVendor)).Find("deleted")->text);
  EXPECT_EQ(3u, Num(stdoutJson("boot timeout 3"), {"timeout"}));
  EXPECT_EQ(2u, stdoutJson("boot order 2,1").Find("bootOrder")->items.size());
  // Leaves BootNext in the image, which adds one to the export count below.
  EXPECT_EQ("0001", stdoutJson("boot next 1").Find("bootNext")->text);
  EXPECT_NE(~0ull, Num(stdoutJson("compact"), {"freeBytes"}));
  // Only the type is checked, so either answer passes.
  EXPECT_EQ(JsonValue::Type::Bool, stdoutJson("reset-defaults").Find("changed")->type);
  EXPECT_EQ(11u, stdoutJson("export " + P("dump")).Find("files")->items.size());  // BootNext is new
  EXPECT_EQ(2u, Num(stdoutJson("create " + P("new.img")), {"areas"}));
  // Runs on new.img, not img, and so cannot go through stdoutJson. The empty image made by create
  // takes in the dump directory, and the imported count must match the 11 exported files.
  RunResult imported = Run("--json -i " + P("new.img") + " import " + P("dump"));
  EXPECT_EQ(11u, Num(Parse(imported.out), {"imported"})) << imported.err;
  EXPECT_TRUE(stdoutJson("check").Find("sound")->boolean);
  // decoded is an object of fields.
  JsonValue order = stdoutJson("get BootOrder");
  // 0002 comes first because of the boot order 2,1 above; the reset-defaults and compact runs
  // since then must have kept it.
  EXPECT_EQ("0002", order.Find("decoded")->Find("order")->items.at(0).text);
  JsonValue boot = stdoutJson("get Boot0001");
  EXPECT_EQ("Linux Boot Manager", boot.Find("decoded")->Find("description")->text);
  EXPECT_TRUE(boot.Find("decoded")->Find("active")->boolean);

  // Errors: one object on one line of stderr, nothing on stdout.
  struct Case {
    std::string args;
    int code;
    std::string status;
  } errors[] = {
      {"lsit", 2, "usage"},
      {"get Nothing --guid " + std::string(kVendor), 1, "EFI_NOT_FOUND"},
      {"--image " + P("missing.img") + " list", 2, "EFI_NOT_FOUND"},
      {"set BootOrder --attrs NV,BS --data-hex 0100", 1, "EFI_INVALID_PARAMETER"},
  };
  // The status does not settle the exit code: EFI_NOT_FOUND goes with 1 for a variable that is not
  // there and with 2 for an image file that is not there.
  for (const Case& k : errors) {
    SCOPED_TRACE(k.args);
    RunResult r = On(img, "--json " + k.args);
    EXPECT_EQ(k.code, r.code);
    EXPECT_EQ("", r.out);
    // One newline in all means one object on one line. This is an ASSERT so that Parse is not
    // handed several lines.
    ASSERT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    JsonValue e = Parse(r.err);
    EXPECT_EQ(k.status, e.Find("status")->text);
    // A usage error has no EFI status behind it, so its statusValue is null, while the other
    // errors carry a number.
    EXPECT_EQ(k.status == "usage" ? JsonValue::Type::Null : JsonValue::Type::Number, e.Find("statusValue")->type);
    EXPECT_FALSE(e.Find("reason")->text.empty());
  }
}
