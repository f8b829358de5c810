// Text forms: GUIDs, attributes, numbers, hex and UTF-16 data, status names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "smmvar/base/text.h"

using namespace smmvar;

// Letter case is ignored for hex digits and friendly names alike, and braces are accepted as a
// matching pair. The table compares parsed values; the second half pins the bytes in memory, which
// a symmetrical parsing and printing error would otherwise hide.
TEST(Guid, ParsesRegistryFormInEitherCaseAndFriendlyNames) {
  struct Case {
    const char* text;
    EFI_GUID want;
  } cases[] = {
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", kGlobalVariableGuid},
      {"8be4df61-93ca-11d2-aa0d-00e098032b8c", kGlobalVariableGuid},
      {"{8be4df61-93ca-11d2-AA0D-00e098032b8c}", kGlobalVariableGuid},
      {"global", kGlobalVariableGuid},
      {"GLOBAL", kGlobalVariableGuid},
      {"db", kImageSecurityDatabaseGuid},
      {"defaults", kDefaultsVendorGuid},
  };
  for (const Case& c : cases) {
    EFI_GUID g{};
    std::string reason;
    ASSERT_TRUE(ParseGuid(c.text, g, reason)) << c.text << ": " << reason;
    EXPECT_TRUE(SameGuid(g, c.want)) << c.text;
  }
  // The byte layout is the UEFI one: Data1..3 little-endian, then 8 bytes.
  EFI_GUID g;
  std::string reason;
  ASSERT_TRUE(ParseGuid("01020304-0506-0708-090A-0B0C0D0E0F10", g, reason));
  // Data1 0x01020304 lies in memory as 4, 3, 2, 1, Data2 0x0506 as 6, 5 and Data3 0x0708 as 8, 7;
  // the last two groups keep the order in which they are written.
  const uint8_t want[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(0, std::memcmp(&g, want, 16));
  EXPECT_EQ("01020304-0506-0708-090A-0B0C0D0E0F10", GuidText(g));
}

TEST(Guid, RefusesMalformedText) {
  // One digit short, one too many, a hyphen moved to the end so that the length is still 36, a
  // digit outside hex, and an opening brace without its partner: neither a length check nor a
  // digit check alone would catch them all.
  for (const char* bad : {"", "global2", "8BE4DF61-93CA-11D2-AA0D-00E098032B8", "8BE4DF61-93CA-11D2-AA0D-00E098032B8CC",
                          "8BE4DF6193CA-11D2-AA0D-00E098032B8C-", "8BE4DF61-93CA-11D2-AA0D-00E098032B8G",
                          "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C"}) {
    EFI_GUID g;
    std::string reason;
    EXPECT_FALSE(ParseGuid(bad, g, reason)) << bad;
    EXPECT_NE(std::string::npos, reason.find("not a GUID")) << bad;
  }
}

TEST(Guid, DisplaysFriendlyNameWhenKnown) {
  EXPECT_EQ("global", GuidDisplay(kGlobalVariableGuid));
  EXPECT_EQ("db", GuidDisplay(kImageSecurityDatabaseGuid));
  // A GUID without a friendly name falls back to the upper-case registry form. GuidTextLower gives
  // the digits even where a friendly name exists.
  EXPECT_EQ("CEF5B9A3-476D-497F-9FDC-E98143E0422C", GuidDisplay(kNvramFileGuid));
  EXPECT_EQ("8be4df61-93ca-11d2-aa0d-00e098032b8c", GuidTextLower(kGlobalVariableGuid));
}

// Comma, bar and plus all separate names, and a number may stand in their place. BS+RT+AT is 0x02
// + 0x04 + 0x20 = 0x26. Printing always uses commas, shows a bit without a name in hex (0x107 ends
// in 0x100), and gives "-" for no bits.
TEST(Attributes, ParseAndPrint) {
  struct Case {
    const char* text;
    uint32_t value;
    const char* printed;
  } cases[] = {
      {"NV,BS,RT", 0x07, "NV,BS,RT"},  {"nv|bs", 0x03, "NV,BS"},      {"BS+RT+AT", 0x26, "BS,RT,AT"},
      {"0x27", 0x27, "NV,BS,RT,AT"},   {"7", 0x07, "NV,BS,RT"},       {"HR,AW,AP", 0x58, "HR,AW,AP"},
      {"0", 0, "-"},                   {"0x107", 0x107, "NV,BS,RT,0x100"},
  };
  for (const Case& c : cases) {
    // The odd starting value proves that the parser stores its result, which matters most for the
    // row that expects 0.
    uint32_t v = 0xDEAD;
    std::string reason;
    ASSERT_TRUE(ParseAttributes(c.text, v, reason)) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
    EXPECT_EQ(c.printed, AttributesText(v)) << c.text;
  }
  uint32_t v;
  std::string reason;
  EXPECT_FALSE(ParseAttributes("NV,XX", v, reason));
  EXPECT_NE(std::string::npos, reason.find("'XX'"));
  // An empty item is an error rather than skipped, and a number needing 33 bits is refused rather
  // than cut to 32.
  EXPECT_FALSE(ParseAttributes("NV,,BS", v, reason));
  EXPECT_FALSE(ParseAttributes("0x1FFFFFFFF", v, reason));
}

TEST(Numbers, SizesWithSuffixes) {
  uint64_t v;
  std::string reason;
  ASSERT_TRUE(ParseSize("0x20000", v, reason));
  EXPECT_EQ(0x20000u, v);
  ASSERT_TRUE(ParseSize("64K", v, reason));
  EXPECT_EQ(65536u, v);
  ASSERT_TRUE(ParseSize("1M", v, reason));
  EXPECT_EQ(1u << 20, v);
  EXPECT_FALSE(ParseSize("12Q", v, reason));
  EXPECT_FALSE(ParseSize("", v, reason));
  // A prefix without digits is not zero, and the number after it exceeds the 64-bit maximum of
  // 18446744073709551615, so it must fail instead of wrapping.
  EXPECT_FALSE(ParseSize("0x", v, reason));
  EXPECT_FALSE(ParseSize("99999999999999999999", v, reason));
}

TEST(HexData, ParsesWithSeparatorsAndRefusesOddOrBadDigits) {
  Bytes b;
  std::string reason;
  ASSERT_TRUE(ParseHexBytes("0x01 02:0a,FF", b, reason));
  EXPECT_EQ((Bytes{1, 2, 10, 255}), b);
  ASSERT_TRUE(ParseHexBytes("", b, reason));
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(ParseHexBytes("123", b, reason));
  EXPECT_NE(std::string::npos, reason.find("odd number of hex digits"));
  EXPECT_FALSE(ParseHexBytes("12zz", b, reason));
  EXPECT_NE(std::string::npos, reason.find("'z'"));
  EXPECT_EQ("0102ff", HexString(Bytes{1, 2, 255}));
}

TEST(HexData, DumpShowsOffsetsBytesAndPrintables) {
  Bytes b = {'A', 'B', 0, 0xFF};
  // A row has room for 16 bytes; the 12 absent ones are padded at three columns each, which keeps
  // the text column aligned.
  EXPECT_EQ("  00000000: 41 42 00 FF" + std::string(12 * 3 + 1, ' ') + "  *AB..*\n", HexDump(b));
  EXPECT_EQ("", HexDump({}));
  std::string two = HexDump(Bytes(17, 1));
  EXPECT_EQ(2, std::count(two.begin(), two.end(), '\n'));
}

TEST(Ucs2, RoundTripsTheBmpAndRefusesTheRest) {
  std::u16string u;
  std::string reason;
  ASSERT_TRUE(Utf8ToUcs2("Caf\xC3\xA9-\xE2\x82\xAC", u, reason));
  EXPECT_EQ(u"Caf\u00e9-\u20ac", u);
  EXPECT_EQ("Caf\xC3\xA9-\xE2\x82\xAC", Ucs2ToUtf8(u));
  EXPECT_FALSE(Utf8ToUcs2("\xF0\x9F\x98\x80", u, reason));  // outside the BMP
  EXPECT_FALSE(Utf8ToUcs2("\xC3", u, reason));              // truncated
  // These bytes would decode to U+D800, half of a surrogate pair and no character by itself.
  EXPECT_FALSE(Utf8ToUcs2("\xED\xA0\x80", u, reason));      // a surrogate
  // Overlong forms: U+0000, '/' and U+07FF in more bytes than they need.
  for (const char* overlong : {"Emb\xC0\x80Tail", "\xC0\xAF", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xC1\xBF"}) {
    // C0 AF carries the bits of 0x2F, which is '/' in one byte. Accepting such forms would give
    // one string several spellings.
    EXPECT_FALSE(Utf8ToUcs2(overlong, u, reason)) << overlong;
    EXPECT_NE(std::string::npos, reason.find("overlong")) << reason;
  }
  ASSERT_TRUE(Utf8ToUcs2("\xC2\x80\xE0\xA0\x80", u, reason));  // the shortest forms of U+0080 and U+0800
  EXPECT_EQ(u"\u0080\u0800", u);
  // A name may not hold U+0000 at all; data may.
  EXPECT_FALSE(Utf8ToName(std::string("Emb\0Tail", 8), u, reason));
  EXPECT_NE(std::string::npos, reason.find("U+0000")) << reason;
  EXPECT_TRUE(Utf8ToUcs2(std::string("a\0b", 3), u, reason));
  EXPECT_TRUE(Utf8ToName("Boot0001", u, reason));
  // The flag adds the two-byte terminator after the character.
  EXPECT_EQ((Bytes{'A', 0, 0, 0}), Ucs2Bytes(u"A", true));
  size_t used;
  Bytes b = {'H', 0, 'i', 0, 0, 0, 'X', 0};
  EXPECT_EQ(u"Hi", Ucs2FromBytes(b.data(), b.size(), &used));
  // The count includes the terminator: two characters and the zero, two bytes each, so what
  // follows starts at 'X'.
  EXPECT_EQ(6u, used);
  EXPECT_EQ(u"H", Ucs2FromBytes(b.data(), 3, &used));  // odd tail ignored, no terminator
}

TEST(Status, NamesKnownCodesAndShowsOthersInHex) {
  EXPECT_EQ("EFI_SUCCESS", StatusName(EFI_SUCCESS));
  EXPECT_EQ("EFI_NOT_FOUND", StatusName(EFI_NOT_FOUND));
  EXPECT_EQ("EFI_SECURITY_VIOLATION", StatusName(EFI_SECURITY_VIOLATION));
  EXPECT_EQ("EFI_WARN_STALE_DATA", StatusName(EFI_WARN_STALE_DATA));
  // EfiErr sets the top bit, which marks an error, so 0x63 appears as the full 64-bit value.
  EXPECT_EQ("EFI_STATUS 0x8000000000000063", StatusName(EfiErr(0x63)));
}
