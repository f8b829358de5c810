// The small ones through the smmvar binary: map names the records too small
// for a label and the variables of the nested defaults store; a host file's
// error is told in the host's words.
#include <gtest/gtest.h>

#include "binary_fixture.h"

using namespace smmvar;
using namespace bintest;

namespace {

TEST_F(SmmvarBinary, MapListsSmallRecordsAndTheDefaultsStoresVariables) {
  const std::string img = Sample();
  RunResult r = On(img, "map --svg " + P("m.svg"));
  ASSERT_EQ(0, r.code) << r.err;
  const Bytes svgBytes = ReadBytes(P("m.svg"));
  const std::string svg(svgBytes.begin(), svgBytes.end());
  // BootOrder and Timeout are too small for a label inside their range: the legend names them.
  EXPECT_TRUE(Has(svg, "records without room for their name, and the defaults stores' variables:")) << svg;
  for (const char* name : {"live BootOrder (global)</text>", "live Timeout (global)</text>"})
    EXPECT_TRUE(Has(svg, name)) << name;
  // The defaults store nested in StdDefaults, with its variables, in the legend and outlined in its range.
  EXPECT_TRUE(Has(svg, "StdDefaults, the defaults store at 0x")) << svg;
  EXPECT_TRUE(Has(svg, "live Lang (global)</text>")) << svg;
  EXPECT_TRUE(Has(svg, "<title>StdDefaults: live PlatformLang (global) 0x")) << svg;
  r = On(img, "map");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, ": 3 variable(s)\n")) << r.out;
  for (const char* line : {"  live  Setup (5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D), 49 bytes\n", "  live  Lang (global), 19 bytes\n",
                           "  live  PlatformLang (global), 30 bytes\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  JsonValue j = Json(img, "map");
  const JsonValue* d = j.Find("defaults");
  ASSERT_TRUE(d && d->items.size() == 1) << r.out;
  EXPECT_EQ("StdDefaults", d->items[0].Find("name")->text);
  EXPECT_EQ(3u, Num(d->items[0], {"variables"}));
  // Each record lies inside the value of StdDefaults and is named.
  const JsonValue* recs = d->items[0].Find("records");
  ASSERT_EQ(3u, recs->items.size());
  EXPECT_TRUE(Find(*recs, "name", "Lang"));
  for (const JsonValue& rec : recs->items)
    EXPECT_GE(Num(rec, {"offset"}), Num(d->items[0], {"offset"}));
}

TEST_F(SmmvarBinary, HostFileErrorsAreToldInTheHostsWords) {
  const std::string img = Sample();
  struct Case {
    std::string args, err;
  } cases[] = {
      {"--image " + P("typo.img") + " list", "smmvar: " + P("typo.img") + ": No such file or directory\n"},
      {"find " + P("typo.rom"), "smmvar: " + P("typo.rom") + ": No such file or directory\n"},
      {"--image " + img + " import " + P("nodir"), "smmvar: " + P("nodir") + ": No such file or directory\n"},
      {"--image " + img + " secureboot enroll --db " + P("none.esl"), "smmvar: " + P("none.esl") + ": No such file or directory\n"},
      {"--image " + img + " boot add -L x -l /x.efi -d " + P("nodisk.img") + " -p 1",
       "smmvar: " + P("nodisk.img") + ": No such file or directory\n"},
  };
  for (const Case& k : cases) {
    RunResult r = Run(k.args);
    EXPECT_EQ(2, r.code) << k.args;
    EXPECT_EQ(k.err, r.err) << k.args;
  }
  // With --json the error object still names a status, as every error object does.
  RunResult r = Run("--image " + P("typo.img") + " list --json");
  JsonValue e;
  std::string reason;
  ASSERT_TRUE(ParseJson(r.err, e, reason)) << r.err;
  EXPECT_EQ("EFI_NOT_FOUND", e.Find("status")->text);
  EXPECT_EQ(P("typo.img") + ": No such file or directory", e.Find("reason")->text);
}

}  // namespace
