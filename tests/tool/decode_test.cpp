// Decoders and encoders of well-known variable values, and the efivarfs layout.
#include <gtest/gtest.h>

#include "smmvar/views/decode.h"

using namespace smmvar;

namespace {
// Joins the parts in argument order. A part may be a brace literal such as {0xAB}, so raw bytes
// can stand between built nodes in the tables below.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The first three fields are integers and the last eight are single bytes in order, so the
// expected text is 3c9a1e2b-7d4f-4e21-8b5a-6c0d9e1f2a3b.
const EFI_GUID kDisk = {0x3C9A1E2B, 0x7D4F, 0x4E21, {0x8B, 0x5A, 0x6C, 0x0D, 0x9E, 0x1F, 0x2A, 0x3B}};
const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t local[4] = {192, 168, 1, 10}, remote[4] = {192, 168, 1, 1};
// A device path node of the given type and subtype around body.
Bytes node(uint8_t t, uint8_t s, Bytes body) {
  // The length counts the 4 header bytes too: a 16-byte body gives 20. The high length byte is
  // fixed at 0, so this helper only suits bodies of up to 251 bytes.
  Bytes b{t, s, uint8_t(body.size() + 4), 0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
}  // namespace

TEST(LoadOption, RoundTripsAndDecodesTheDevicePath) {
  LoadOption o;
  o.attributes = LOAD_OPTION_ACTIVE;
  o.description = u"Linux Boot Manager";
  o.filePathList = Cat({DevicePathPciRoot(0), DevicePathPci(0x17, 0), DevicePathSata(0, 0xFFFF, 0),
                        DevicePathHardDrive(1, 0x800, 0x100000, kDisk), DevicePathFile(u"\\EFI\\BOOT\\BOOTX64.EFI"),
                        DevicePathEnd()});
  o.optionalData = {1, 2};
  // The description has 18 characters, so with its terminator it takes 19 UTF-16 units, or 38
  // bytes, in the size checked below.
  Bytes enc = EncodeLoadOption(o);
  // attributes, FilePathListLength, description with its terminator, the paths, the optional data
  EXPECT_EQ(4u + 2 + 2 * 19 + o.filePathList.size() + 2, enc.size());
  LoadOption back;
  std::string reason;
  ASSERT_TRUE(ParseLoadOption(enc, back, reason)) << reason;
  EXPECT_EQ(o.description, back.description);
  EXPECT_EQ(o.filePathList, back.filePathList);
  EXPECT_EQ(o.optionalData, back.optionalData);
  // The end node is part of the bytes compared above but leaves no trace in the text, which stops
  // at the File node.
  EXPECT_EQ(
      "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xffff,0x0)/HD(1,GPT,3c9a1e2b-7d4f-4e21-8b5a-6c0d9e1f2a3b,0x800,0x100000)/"
      "File(\\EFI\\BOOT\\BOOTX64.EFI)",
      DevicePathText(back.filePathList));
}

TEST(LoadOption, RefusesTruncatedOptions) {
  LoadOption o;
  o.description = u"X";
  o.filePathList = Cat({DevicePathFile(u"\\a"), DevicePathEnd()});
  // With no optional data set, the encoding ends with the path list. The loop bound is then the
  // full size: 6 bytes of fixed fields, 4 for "X" and its terminator, and the list. Optional data
  // has no length field of its own, so a cut inside it could not be noticed.
  Bytes enc = EncodeLoadOption(o);
  LoadOption back;
  std::string reason;
  // Every cut that loses part of the description or of the path list is refused.
  for (size_t cut = 0; cut < 6 + 4 + o.filePathList.size(); ++cut) {
    Bytes b(enc.begin(), enc.begin() + long(cut));
    EXPECT_FALSE(ParseLoadOption(b, back, reason)) << "cut at " << cut;
  }
  EXPECT_TRUE(ParseLoadOption(enc, back, reason));
}

TEST(DevicePath, TextOfTheCommonNodes) {
  // Numbers in the node bodies are little-endian, so {2, 0, 0, 0} style fields read low byte
  // first. A 0x7F node of subtype 1 separates path instances and prints as a comma. The last three
  // cases are broken headers: a length of 0x40 where only 6 bytes exist, a length of 2 that is
  // below the 4-byte header, and 2 bytes that cannot hold a header at all.
  struct Case {
    Bytes path;
    const char* text;
  } cases[] = {
      {DevicePathMac(mac, 1), "MAC(525400123456,0x1)"},
      {DevicePathIPv4(local, remote, 6, false), "IPv4(192.168.1.1,TCP,Static,192.168.1.10)"},
      {node(3, 23, {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), "NVMe(0x1,01-02-03-04-05-06-07-08)"},
      {node(3, 5, {2, 0}), "USB(0x2,0x0)"},
      {node(3, 2, {1, 0, 0, 0}), "Scsi(0x1,0x0)"},
      {node(2, 1, {0xD0, 0x41, 0x08, 0x0A, 1, 0, 0, 0}), "PcieRoot(0x1)"},
      {node(2, 1, {0xD0, 0x41, 0x01, 0x05, 0, 0, 0, 0}), "Acpi(PNP0501,0x0)"},
      {node(4, 6, Bytes(16, 0x11)), "FvFile(11111111-1111-1111-1111-111111111111)"},
      {node(1, 4, Cat({Bytes(16, 0x22), {0xAB}})), "VenHw(22222222-2222-2222-2222-222222222222,ab)"},
      {node(5, 1, {6, 0, 0, 0, 'C', 'D', 0}), "BBS(0x6,CD,0x0)"},
      {node(9, 9, {1, 2}), "Path(9,9,0102)"},
      {Cat({DevicePathFile(u"\\a"), {0x7F, 0x01, 4, 0}, DevicePathFile(u"\\b"), DevicePathEnd()}), "File(\\a),File(\\b)"},
      {Bytes{0x04, 0x04, 0x40, 0x00, 'a', 0}, "<malformed device path node>"},
      {Bytes{0x04, 0x04, 0x02, 0x00}, "<malformed device path node>"},
      {Bytes{0x04, 0x04}, "<truncated device path>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, DevicePathText(c.path));
}

// What the printer writes reads back to the same bytes: the text of boot
// list pastes into boot add --device-path.
TEST(DevicePath, TextReadsBackToTheSameNodes) {
  // Most entries have no end node, and the bytes must still match, so the parser must not append
  // one by itself. The last two entries differ only in the node between the files, an instance
  // separator or a full end node; their texts have to differ as well, or one of them could not
  // read back.
  const std::vector<Bytes> paths = {
      Cat({DevicePathPciRoot(0), DevicePathPci(0x17, 0), DevicePathSata(0, 0xFFFF, 0),
           DevicePathHardDrive(1, 0x800, 0x100000, kDisk), DevicePathFile(u"\\EFI\\BOOT\\BOOTX64.EFI")}),
      Cat({DevicePathPciRoot(0), DevicePathPci(0x1C, 0), DevicePathMac(mac, 1), DevicePathIPv4(local, remote, 6, false)}),
      node(3, 23, {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
      node(3, 5, {2, 0}),
      node(3, 2, {1, 0, 0, 0}),
      node(3, 1, {1, 0, 3, 0}),
      node(3, 15, {0x86, 0x80, 0x01, 0x00, 9, 0, 1}),
      node(3, 24, {'h', 't', 't', 'p', ':', '/', '/', 'x', '/', 'a', ',', 'b'}),
      node(2, 1, {0xD0, 0x41, 0x08, 0x0A, 1, 0, 0, 0}),
      node(2, 1, {0xD0, 0x41, 0x01, 0x05, 0, 0, 0, 0}),
      node(1, 3, Cat({{11, 0, 0, 0}, Bytes(8, 0), {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}})),
      node(1, 5, {3, 0, 0, 0}),
      node(4, 1, Cat({{2, 0, 0, 0}, Bytes(16, 1), {0xEF, 0xBE, 0xAD, 0xDE}, Bytes(12, 0), {1, 1}})),
      node(4, 2, Cat({{1, 0, 0, 0}, Bytes(16, 2)})),
      node(4, 5, Bytes(16, 0x33)),
      node(4, 6, Bytes(16, 0x11)),
      node(4, 7, Bytes(16, 0x44)),
      node(4, 8, Cat({Bytes(4, 0), Bytes(8, 5), Bytes(8, 6)})),
      node(1, 4, Cat({Bytes(16, 0x22), {0xAB}})),
      node(3, 10, Bytes(16, 0x55)),
      node(4, 3, Cat({Bytes(16, 0x66), {1, 2}})),
      node(5, 1, {6, 0, 0, 0, 'C', 'D', 0}),
      node(9, 9, {1, 2}),
      Cat({DevicePathFile(u"\\a"), {0x7F, 0x01, 4, 0}, DevicePathFile(u"\\b")}),
      Cat({DevicePathFile(u"\\a"), DevicePathEnd(), DevicePathFile(u"\\b")}),
  };
  for (const Bytes& p : paths) {
    const std::string text = DevicePathText(p);
    // Names the path in each failure message, since the loop gives no other hint of which entry
    // failed.
    SCOPED_TRACE(text);
    Bytes back;
    std::string reason;
    // A path that cannot be read back ends the whole test here, so the refusals further down are
    // not tried in that run. A mere byte difference on the next line lets the loop go on.
    ASSERT_TRUE(ParseDevicePathText(text, back, reason)) << reason;
    EXPECT_EQ(p, back);
  }
  // Text that is no device path is refused with a reason.
  struct Bad {
    const char* text;
    // A fragment that must occur somewhere in the message, not the whole message, so the wording
    // around it may change freely.
    const char* reason;
  } bad[] = {
      {"Pci(0x1)", "Pci() takes 2 argument(s), not 1"},
      {"Pci(0x100,0x0)", "Pci(): '0x100' is not a number up to 0xFF"},
      {"PciRoot(0x0)//File(\\a)", "an empty node"},
      {"Nope(1)", "'Nope(...)' is not a device path node"},
      {"IPv6(00,0x0)", "give the node as Path(3,13,HEX)"},
      {"HD(1,APM,0,1,2)", "GPT or MBR"},
      {"File(\\a", "unbalanced '('"},
      {"MAC(0102,0x1)", "a MAC address of 6 or 32 bytes"},
  };
  for (const Bad& b : bad) {
    Bytes out;
    std::string reason;
    EXPECT_FALSE(ParseDevicePathText(b.text, out, reason)) << b.text;
    EXPECT_NE(std::string::npos, reason.find(b.reason)) << b.text << ": " << reason;
  }
}

TEST(BootNumbers, ParseAndName) {
  uint16_t n;
  std::string reason;
  // The digits are hexadecimal, one to four of them, with an optional Boot or 0x in front.
  for (const char* ok : {"1", "0001", "Boot0001", "0x1"}) {
    ASSERT_TRUE(ParseBootNumber(ok, n, reason)) << ok;
    EXPECT_EQ(1, n);
  }
  // Lower-case digits are accepted in typed input, unlike in the variable names checked by
  // IsBootOptionName below.
  ASSERT_TRUE(ParseBootNumber("abcd", n, reason));
  EXPECT_EQ(0xABCD, n);
  // In turn: no digits, five digits where four is the limit, a character that is not hex, and the
  // prefix with nothing after it.
  for (const char* bad : {"", "12345", "00g1", "Boot"}) EXPECT_FALSE(ParseBootNumber(bad, n, reason)) << bad;
  EXPECT_EQ(u"Boot00AB", BootVariableName(0xAB));
  EXPECT_TRUE(IsBootOptionName(u"Boot00AB", &n));
  EXPECT_EQ(0xAB, n);
  EXPECT_FALSE(IsBootOptionName(u"Boot00ab"));  // the UEFI names use upper-case digits
  EXPECT_FALSE(IsBootOptionName(u"BootOrder"));
  std::vector<uint16_t> v;
  // Each number takes two bytes, low byte first. The three bytes refused below leave half a number
  // over.
  EXPECT_TRUE(ParseU16List(EncodeU16List({1, 0x1234}), v));
  EXPECT_EQ("0001,1234", U16ListText(v));
  EXPECT_FALSE(ParseU16List({1, 2, 3}, v));
}

TEST(SignatureLists, ParseWhatIsEncodedAndRefuseInconsistentSizes) {
  const EFI_GUID owner = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Each encoded list is a 28-byte header, the 16-byte owner GUID and the data: 144 bytes for the
  // certificate and 76 for the hash, 220 together.
  Bytes two = Cat({EncodeSignatureList(kCertX509Guid, owner, Bytes(100, 0x30)), EncodeSignatureList(kCertSha256Guid, owner, Bytes(32, 7))});
  std::vector<SignatureEntry> e;
  std::string reason;
  ASSERT_TRUE(ParseSignatureLists(two, e, reason)) << reason;
  ASSERT_EQ(2u, e.size());
  EXPECT_TRUE(SameGuid(kCertX509Guid, e[0].type));
  EXPECT_EQ(100u, e[0].data.size());
  EXPECT_TRUE(SameGuid(owner, e[1].owner));
  EXPECT_EQ("sha256", SignatureTypeName(e[1].type));
  // Every truncation is refused; so is an entry size that does not divide the list.
  for (size_t cut = 1; cut < two.size(); ++cut) {
    // At 144 bytes the cut falls exactly between the lists, and what is left is valid input. This
    // number must follow the size of the first list if its data changes.
    if (cut == 28 + 16 + 100) continue;  // the first list alone is complete
    Bytes b(two.begin(), two.begin() + long(cut));
    EXPECT_FALSE(ParseSignatureLists(b, e, reason)) << cut;
  }
  Bytes bad = EncodeSignatureList(kCertSha256Guid, owner, Bytes(32, 7));
  // Offset 24 follows the type GUID (16 bytes), the list size (4) and the header size (4). The low
  // byte held 48, the owner plus the 32-byte hash; with 17, two entries fit and 14 bytes are left
  // over.
  bad[24] = 17;  // SignatureSize 17 does not divide the 48 bytes of entries
  EXPECT_FALSE(ParseSignatureLists(bad, e, reason));
}

TEST(KnownVariables, DecodedViews) {
  struct Case {
    const char16_t* name;
    // The GUID counts as much as the name: BootOrder under another GUID must give no lines.
    EFI_GUID guid;
    Bytes data;
    // An empty list means the variable has no decoded view. Data of the wrong size is different:
    // it still yields a line, which states the problem in parentheses.
    std::vector<std::string> want;
  } cases[] = {
      {u"BootOrder", kGlobalVariableGuid, {1, 0, 2, 0}, {"0001,0002"}},
      {u"BootOrder", kGlobalVariableGuid, {1}, {"(odd size: not a list of 16-bit numbers)"}},
      {u"Lang", kGlobalVariableGuid, {'e', 'n', 'g'}, {"eng"}},
      {u"LangCodes", kGlobalVariableGuid, {'e', 'n', 'g', 'f', 'r', 'a'}, {"eng fra"}},
      {u"PlatformLang", kGlobalVariableGuid, {'e', 'n', '-', 'U', 'S', 0}, {"en-US"}},
      {u"SecureBoot", kGlobalVariableGuid, {1}, {"1 (enabled)"}},
      {u"SetupMode", kGlobalVariableGuid, {1}, {"1 (setup mode)"}},
      {u"SetupMode", kGlobalVariableGuid, {1, 1}, {"(expected one byte, found 2)"}},
      {u"DeploymentModeNv", kDeploymentModeGuid, {0}, {"0 (user mode)"}},
      {u"Timeout", kGlobalVariableGuid, {5, 0}, {"5 seconds"}},
      {u"BootOrder", kDefaultsVendorGuid, {1, 0}, {}},  // not the global one
      {u"Unknown", kGlobalVariableGuid, {1}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, DecodeKnownVariable(c.name, c.guid, c.data).lines) << Ucs2ToUtf8(c.name);
}

// The JSON view holds the same as fields, not as the text lines.
TEST(KnownVariables, DecodedFields) {
  auto json = [](const char16_t* name, const EFI_GUID& g, const Bytes& data) {
    // Line() ends its output with a newline, which is why the comparison below adds one to the
    // expected text.
    return JsonWriter().Value(DecodeKnownVariable(name, g, data).fields).Line();
  };
  LoadOption o;
  // The attributes are left at their default, which the expected JSON shows to be 1, ACTIVE.
  o.description = u"Disk";
  o.filePathList = DevicePathFile(u"\\EFI\\x.efi");
  // Kept in a variable so that begin() and end() below refer to the same object; two calls would
  // give iterators of two different temporaries.
  Bytes end = DevicePathEnd();
  o.filePathList.insert(o.filePathList.end(), end.begin(), end.end());
  o.optionalData = {0x4E, 0x42};
  struct Case {
    const char16_t* name;
    EFI_GUID guid;
    Bytes data;
    // Raw strings, so a double backslash here is the JSON escape of a single one. The boot option
    // uses the delimiter j because its path text contains a parenthesis followed by a quote, which
    // would end a plain raw string early.
    std::string want;
  } cases[] = {
      {u"BootOrder", kGlobalVariableGuid, {1, 0, 2, 0}, R"({"order": ["0001", "0002"]})"},
      {u"BootOrder", kGlobalVariableGuid, {1}, R"({"error": "odd size: not a list of 16-bit numbers"})"},
      {u"Timeout", kGlobalVariableGuid, {5, 0}, R"({"seconds": 5})"},
      {u"BootNext", kGlobalVariableGuid, {2, 0}, R"({"option": "0002"})"},
      {u"Boot0001", kGlobalVariableGuid, EncodeLoadOption(o),
       R"j({"attributes": 1, "attributesText": "ACTIVE", "active": true, "description": "Disk", )j"
       R"j("path": "File(\\EFI\\x.efi)", "optionalData": "4e42"})j"},
      {u"LangCodes", kGlobalVariableGuid, {'e', 'n', 'g', 'f', 'r', 'a'}, R"({"languages": ["eng", "fra"]})"},
      {u"PlatformLangCodes", kGlobalVariableGuid, {'e', 'n', ';', 'f', 'r', 0}, R"({"languages": ["en", "fr"]})"},
      {u"SetupMode", kGlobalVariableGuid, {1}, R"({"value": 1, "meaning": "setup mode"})"},
      {u"DeploymentModeNv", kDeploymentModeGuid, {3}, R"({"value": 3, "mode": "deployed"})"},
      {u"OsIndications", kGlobalVariableGuid, {0, 0, 0, 0, 0, 0, 0, 0x80}, R"({"bits": "0x8000000000000000"})"},
      {u"Unknown", kGlobalVariableGuid, {1}, "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want + "\n", json(c.name, c.guid, c.data)) << Ucs2ToUtf8(c.name);
}

TEST(Efivarfs, NamesAndContents) {
  EXPECT_EQ("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c", EfivarfsFileName(u"BootOrder", kGlobalVariableGuid));
  std::u16string name;
  EFI_GUID g;
  std::string reason;
  // The GUID is read in either case, while EfivarfsFileName writes it in lower case.
  ASSERT_TRUE(ParseEfivarfsFileName("Boot-Order-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", name, g, reason));
  EXPECT_EQ(u"Boot-Order", name);  // names may hold dashes: the GUID is the last 36 characters
  EXPECT_TRUE(SameGuid(kGlobalVariableGuid, g));
  // In turn: no GUID, an empty name, an underscore where the dash belongs, and a GUID whose last
  // character is not a hex digit.
  for (const char* bad : {"BootOrder", "-8be4df61-93ca-11d2-aa0d-00e098032b8c", "X_8be4df61-93ca-11d2-aa0d-00e098032b8c",
                          "X-8be4df61-93ca-11d2-aa0d-00e098032b8z"})
    EXPECT_FALSE(ParseEfivarfsFileName(bad, name, g, reason)) << bad;
  // The attributes come first as four little-endian bytes and the value follows directly, so 0x07
  // becomes 7, 0, 0, 0.
  Bytes f = EfivarfsEncode(0x07, {1, 2});
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ((Bytes{7, 0, 0, 0, 1, 2}), f);
  uint32_t attrs;
  Bytes data;
  ASSERT_TRUE(EfivarfsDecode(f, attrs, data, reason));
  EXPECT_EQ(7u, attrs);
  EXPECT_EQ((Bytes{1, 2}), data);
  // Three bytes are too short for the attributes. Four bytes are the least a file needs.
  EXPECT_FALSE(EfivarfsDecode({7, 0, 0}, attrs, data, reason));
}
