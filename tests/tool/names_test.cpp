// Names, GUIDs, default attributes and strings, through the binary: what the
// other tools print pastes here, and set needs as little as efivar does.
#include <gtest/gtest.h>

#include "binary_fixture.h"
#include "smmvar/views/names.h"

using namespace bintest;
using namespace smmvar;

TEST(NameArguments, TheFormsOtherToolsPrint) {
  const EFI_GUID vendor = {0x6D1C3A5E, 0x2F4B, 0x4C8A, {0x9E, 0x1D, 0x7B, 0x3A, 0x5C, 0x9F, 0x0E, 0x21}};
  struct Case {
    const char* text;
    std::u16string name;
    std::optional<EFI_GUID> guid;
  } cases[] = {
      {"BootOrder", u"BootOrder", std::nullopt},
      {"global:BootOrder", u"BootOrder", kGlobalVariableGuid},
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C:BootOrder", u"BootOrder", kGlobalVariableGuid},
      {"8be4df6193ca11d2aa0d00e098032b8c:BootOrder", u"BootOrder", kGlobalVariableGuid},
      {"security:db", u"db", kImageSecurityDatabaseGuid},  // efivar's name of the db GUID
      {"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c", u"BootOrder", kGlobalVariableGuid},
      {"8be4df61-93ca-11d2-aa0d-00e098032b8c-BootOrder", u"BootOrder", kGlobalVariableGuid},
      {"My-Var-6d1c3a5e-2f4b-4c8a-9e1d-7b3a5c9f0e21", u"My-Var", vendor},
      {"6d1c3a5e2f4b4c8a9e1d7b3a5c9f0e21-My:Var", u"My:Var", vendor},
      // No GUID in these: the word is the name.
      {"Boot-Order", u"Boot-Order", std::nullopt},
      {"nothing:here", u"nothing:here", std::nullopt},
      {"x-8be4df61-93ca-11d2-aa0d-00e098032b8", u"x-8be4df61-93ca-11d2-aa0d-00e098032b8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NameArgument a;
    std::string reason;
    ASSERT_TRUE(ParseNameArgument(c.text, a, reason)) << reason;
    EXPECT_EQ(c.name, a.name);
    ASSERT_EQ(c.guid.has_value(), a.guid.has_value());
    if (c.guid) { EXPECT_TRUE(SameGuid(*c.guid, *a.guid)); }
  }
  NameArgument a;
  std::string reason;
  EXPECT_FALSE(ParseNameArgument("global:", a, reason));
  // The attributes the driver's tables give standard names, patterns included.
  EXPECT_EQ(std::vector<uint32_t>{0x07}, StandardAttributes(u"BootOrder", kGlobalVariableGuid));
  EXPECT_EQ(std::vector<uint32_t>{0x07}, StandardAttributes(u"Boot00A1", kGlobalVariableGuid));
  EXPECT_EQ(std::vector<uint32_t>{0x06}, StandardAttributes(u"SetupMode", kGlobalVariableGuid));
  EXPECT_EQ(std::vector<uint32_t>{0x27}, StandardAttributes(u"dbx", kImageSecurityDatabaseGuid));
  EXPECT_TRUE(StandardAttributes(u"Hello", kGlobalVariableGuid).empty());
  EXPECT_TRUE(SameGuid(kImageSecurityDatabaseGuid, *StandardGuidOf(u"db")));
  EXPECT_FALSE(StandardGuidOf(u"BootOrderX"));
}

TEST_F(SmmvarBinary, NamesPasteFromListEfivarAndEfivarfs) {
  const std::string img = Sample();
  // The forms list, efivarfs and efivar print, GUIDs without dashes, and
  // efivar's GUID names: each finds the same variable.
  for (const std::string& name :
       {std::string("BootOrder"), std::string("global:BootOrder"), std::string("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"),
        std::string("8be4df61-93ca-11d2-aa0d-00e098032b8c-BootOrder"), std::string("BootOrder --guid 8be4df6193ca11d2aa0d00e098032b8c"),
        std::string("BootOrder --guid {global}"), std::string("BootOrder -g GLOBAL")}) {
    RunResult r = On(img, "get " + name + " --hex");
    EXPECT_EQ(0, r.code) << name << ": " << r.err;
    EXPECT_EQ("01000200\n", r.out) << name;
  }
  // What list prints, pasted back.
  EXPECT_TRUE(Has(On(img, "list").out, " 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D:BoardSerial "));
  EXPECT_EQ("534e2d3030343200\n", On(img, "get 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D:BoardSerial --hex").out);
  // With --guid the word is taken as it stands: no variable is named "global:BootOrder".
  EXPECT_EQ(1, On(img, "get global:BootOrder --guid global").code);
}

TEST_F(SmmvarBinary, SetNeedsNoAttributesAndAGuidOnlyForVendorNames) {
  const std::string img = Sample();
  // A standard name gets its standard GUID and attributes, an existing
  // variable keeps its own, a vendor's new one NV,BS,RT.
  ASSERT_EQ(0, On(img, "set Timeout --data-hex 0300").code);
  ASSERT_EQ(0, On(img, "set Lang --string fra").code);
  ASSERT_EQ(0, On(img, "set BoardSerial --string SN-7").code);
  ASSERT_EQ(0, On(img, "set Note --guid " + std::string(kVendor) + " --string x").code);
  ASSERT_EQ(0, On(img, "set BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c --data-hex 02000100").code);
  std::string listed = On(img, "list").out;
  for (const char* line : {"Variable NV,BS,RT global:Timeout  DataSize = 0x2  [main]", "Variable NV,BS,RT global:Lang  DataSize = 0x3  [main]",
                           "Variable NV,BS 5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D:BoardSerial  DataSize = 0x4  [main]",
                           "Variable NV,BS,RT 6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21:Note  DataSize = 0x1  [main]"})
    EXPECT_TRUE(Has(listed, line)) << line << "\n" << listed;
  EXPECT_EQ("02000100\n", On(img, "get BootOrder --hex").out);
  // A new name that is no standard one: a usage error that says what to give.
  const Bytes before = ReadBytes(img);
  RunResult r = On(img, "set Hello --string hi");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "there is no variable 'Hello', and it is not a variable of the UEFI standard: give its vendor's GUID "
                         "with --guid G (or write it NAME-GUID)"))
      << r.err;
  EXPECT_EQ(before, ReadBytes(img));
}

TEST_F(SmmvarBinary, StringsWithoutANulUnlessAskedAndReadBackAsText) {
  const std::string img = Sample();
  ASSERT_EQ(0, On(img, "set Lang --string fra").code);
  EXPECT_EQ("667261\n", On(img, "get Lang --hex").out);  // three bytes, as the sample's eng
  ASSERT_EQ(0, On(img, "set PlatformLang --string fr-FR --nul").code);
  EXPECT_EQ("66722d465200\n", On(img, "get PlatformLang --hex").out);
  // get --string prints ASCII, without a terminating NUL.
  EXPECT_EQ("fra\n", On(img, "get Lang --string").out);
  EXPECT_EQ("fr-FR\n", On(img, "get PlatformLang --string").out);
  RunResult r = On(img, "get Boot0001 --string");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "the value is not ASCII text: byte 0x01 at offset 0; --hex shows it")) << r.err;
}
