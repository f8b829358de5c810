// The request language: what each line asks for, and the lines refused with a reason.
#include <gtest/gtest.h>

#include "session_test_util.h"
#include "smmvar/session/session_script.h"

using namespace smmvar;

namespace {

// Returns the request parsed from a line that must be one. A failed check is non-fatal: it prints
// the line and the parser's reason, and the request is still returned, so the caller's own checks
// run too. Each call starts from a fresh SessionRequest, so no option carries over from an earlier
// line. baseDir matters only to lines that name an @ file.
SessionRequest Parse(const std::string& line, const std::string& baseDir = "") {
  SessionRequest r;
  std::string reason;
  EXPECT_EQ(ParseSessionLine(line, baseDir, r, reason), LineKind::Request) << line << ": " << reason;
  return r;
}

// The counterpart of Parse: the line must end in LineKind::Error, so one taken as blank fails here
// as well. The reason comes back for the caller to search.
std::string Refusal(const std::string& line) {
  SessionRequest r;
  std::string reason;
  EXPECT_EQ(ParseSessionLine(line, "", r, reason), LineKind::Error) << line;
  return reason;
}

}  // namespace

TEST(SessionScript, BlankLinesAndComments) {
  // The last line holds an unclosed quote, which is an error in a request but counts for nothing
  // after the '#'.
  for (const char* line : {"", "   \t ", "# a comment", "   # indented comment \"unclosed"}) {
    SessionRequest r;
    std::string reason;
    EXPECT_EQ(ParseSessionLine(line, "", r, reason), LineKind::Blank) << "'" << line << "'";
  }
}

TEST(SessionScript, GetTakesEveryArgumentAsWritten) {
  // The trailing comment must be dropped before arguments are counted, or its words would be
  // refused as too many.
  SessionRequest r = Parse("get Boot0001 global --size 0x10 --smm --no-attributes # trailing comment");
  EXPECT_EQ(r.verb, SessionVerb::Get);
  EXPECT_EQ(r.name, u"Boot0001");
  EXPECT_TRUE(SameGuid(r.guid, kGlobalVariableGuid));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(r.size.has_value());
  EXPECT_EQ(*r.size, 0x10u);
  EXPECT_TRUE(r.smm);
  EXPECT_TRUE(r.noAttributes);
  EXPECT_FALSE(r.noBuffer);

  // With the C++ escapes removed, the name is written "Name with \"quotes\" and blanks": a
  // backslash keeps a quote inside the word. The line also covers a GUID spelled out and the
  // --size=5 form.
  r = Parse("get \"Name with \\\"quotes\\\" and blanks\" 8BE4DF61-93CA-11D2-AA0D-00E098032B8C --no-buffer --size=5");
  EXPECT_EQ(r.name, u"Name with \"quotes\" and blanks");
  EXPECT_TRUE(r.noBuffer);
  EXPECT_EQ(*r.size, 5u);
  EXPECT_FALSE(r.smm);

  // A quoted word is never an option, and "" is the empty name.
  r = Parse("get \"--size\" global");
  EXPECT_EQ(r.name, u"--size");
  EXPECT_FALSE(r.size.has_value());
  r = Parse("get \"\" global");
  EXPECT_TRUE(r.name.empty());
  // hasName tells an empty name that was given from no name at all, which next allows.
  EXPECT_TRUE(r.hasName);
}

TEST(SessionScript, NextWithAndWithoutName) {
  SessionRequest r = Parse("next");
  EXPECT_EQ(r.verb, SessionVerb::Next);
  EXPECT_FALSE(r.hasName);
  r = Parse("next AB global --size 4");
  EXPECT_TRUE(r.hasName);
  EXPECT_EQ(r.name, u"AB");
  EXPECT_EQ(*r.size, 4u);
}

TEST(SessionScript, SetDeleteQueryAndLock) {
  // NV is 1, BS 2 and RT 4, so the three make 7. The blank inside the quoted hex separates bytes
  // and adds none.
  SessionRequest r = Parse("set Timeout global NV,BS,RT \"05 00\"");
  EXPECT_EQ(r.verb, SessionVerb::Set);
  EXPECT_EQ(r.attributes, 7u);
  EXPECT_EQ(r.data, (Bytes{0x05, 0x00}));
  // Attributes may be a number too: 0x47 is NV,BS,RT (7) plus the append-write bit 0x40.
  r = Parse("set X global 0x47 0102 --smm");
  EXPECT_EQ(r.attributes, 0x47u);
  EXPECT_TRUE(r.smm);
  // The empty value: a SetVariable with no data.
  r = Parse("set X global NV,BS \"\"");
  EXPECT_TRUE(r.data.empty());

  r = Parse("delete X global");
  // Attributes are optional for delete and default to 0.
  EXPECT_EQ(r.verb, SessionVerb::Delete);
  EXPECT_EQ(r.attributes, 0u);
  r = Parse("delete X global BS,RT");
  EXPECT_EQ(r.attributes, 6u);

  r = Parse("query NV,BS,RT --smm");
  EXPECT_EQ(r.verb, SessionVerb::Query);
  EXPECT_EQ(r.attributes, 7u);
  EXPECT_TRUE(r.smm);

  r = Parse("lock MyVar 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D");
  EXPECT_EQ(r.verb, SessionVerb::Lock);
  EXPECT_EQ(r.name, u"MyVar");
}

TEST(SessionScript, SetReadsAtFileRelativeToTheScript) {
  SessionScratch dir;
  dir.Write("value.bin", std::string("\x01\x02\x03", 3));
  SessionRequest r = Parse("set X global NV,BS @value.bin", dir.Path(""));
  EXPECT_EQ(r.data, (Bytes{1, 2, 3}));
  // A full path is not looked up under the base directory, which here does not exist.
  r = Parse("set X global NV,BS @" + dir.Path("value.bin"), "/nonexistent");
  EXPECT_EQ(r.data, (Bytes{1, 2, 3}));
  SessionRequest bad;
  std::string reason;
  // A missing file fails the parse itself, so the data is read with the line and not when the
  // request is carried out.
  EXPECT_EQ(ParseSessionLine("set X global NV,BS @missing.bin", dir.Path(""), bad, reason), LineKind::Error);
}

TEST(SessionScript, RawJoinsItsHexWords) {
  // The first word gives 9 bytes and the quoted one 4, joined in order to 13.
  SessionRequest r = Parse("raw 0300000000000000c0 \"0700 0000\" --align 4");
  EXPECT_EQ(r.verb, SessionVerb::Raw);
  EXPECT_EQ(r.data, (Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x07, 0, 0, 0}));
  EXPECT_EQ(r.align, 4u);
}

TEST(SessionScript, PhasesAndSwitches) {
  EXPECT_EQ(Parse("ready-to-lock").verb, SessionVerb::ReadyToLock);
  EXPECT_EQ(Parse("exit-boot-services").verb, SessionVerb::ExitBootServices);
  EXPECT_EQ(Parse("reboot").verb, SessionVerb::Reboot);
  EXPECT_TRUE(Parse("allow-all on").on);
  EXPECT_FALSE(Parse("allow-all off").on);
}

TEST(SessionScript, RefusedLinesSayWhy) {
  // Each reasonPart is a fragment the reason must contain, so the wording around it may change
  // freely. Close pairs separate the rules: "123" is refused as hex for its odd digit, while a
  // lone "@" is refused for naming no file.
  struct Case {
    const char* line;
    const char* reasonPart;
  } cases[] = {
      {"frobnicate", "unknown request"},
      {"\"get\" X global", "unknown request"},
      {"get X", "missing arguments"},
      {"get X global extra", "too many arguments"},
      {"get X nosuchguid", "GUID"},
      {"get X global --size", "needs a value"},
      {"get X global --size ten", "--size"},
      {"get X global --size 0x2000000", "at most"},
      {"get X global --no-buffer=1", "takes no value"},
      {"get X global --smm --smm", "twice"},
      {"get X global --no-attributes", "needs --smm"},
      {"get X global --align 2", "takes no option --align"},
      {"next X", "together"},
      {"set X global NV", "missing arguments"},
      {"set X global NOPE 00", "ATTRS"},
      {"set X global NV 123", "HEX"},
      {"set X global NV @", "no file"},
      {"lock X global --smm", "no entry in the SMM variable protocol"},
      {"raw 00 --align 8", "0 to 7"},
      {"raw zz", "HEX"},
      {"allow-all maybe", "on or off"},
      {"reboot now", "too many arguments"},
      {"get \"unclosed global", "not closed"},
      {"get \"X\"global", "followed by a blank"},
  };
  for (const Case& c : cases) {
    std::string reason = Refusal(c.line);
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.line << " -> " << reason;
  }
}

TEST(SessionScript, HelpListsEveryRequest) {
  // The fragments pin each request's spelling and first arguments, not their order in the help.
  // The list is kept by hand, so a new request needs its own entry.
  std::string h = SessionHelp();
  for (const char* v : {"get NAME GUID", "next [NAME GUID]", "set NAME", "delete NAME", "query ATTRS", "lock NAME",
                        "raw HEX", "ready-to-lock", "exit-boot-services", "allow-all on|off", "reboot"})
    EXPECT_NE(h.find(v), std::string::npos) << v;
}
