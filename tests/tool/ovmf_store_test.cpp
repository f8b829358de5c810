// OVMF's own variable stores through the smmvar binary: Debian's VARS files
// read by the read-only commands, named by find, imported into a store of
// smmvar's format with their keys, and refused by every writing command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <random>

#include "binary_fixture.h"
#include "smmvar/image/ovmf_store.h"

using namespace smmvar;
using namespace bintest;

namespace {

const char* const kMsVars = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";

// A VARS file written by hand as OVMF lays one out: a firmware volume (PI
// EFI_FIRMWARE_VOLUME_HEADER of 0x48 bytes, gEfiSystemNvDataFvGuid), the
// variable store header (gEfiAuthenticatedVariableGuid, formatted, healthy)
// and authenticated variable headers on 4-byte boundaries.
struct OvmfFile {
  Bytes b = Bytes(0x10000, 0xFF);
  size_t at = 0x64;
  OvmfFile() {
    std::fill(b.begin(), b.begin() + 0x64, 0);
    const uint8_t fsGuid[16] = {0x8d, 0x2b, 0xf1, 0xff, 0x96, 0x76, 0x8b, 0x4c, 0xa9, 0x85, 0x27, 0x47, 0x07, 0x5b, 0x4f, 0x50};
    std::memcpy(&b[16], fsGuid, 16);
    Put64(32, b.size());
    std::memcpy(&b[40], "_FVH", 4);
    Put32(44, 0x0004FEFF);
    Put16(48, 0x48);
    b[55] = 2;
    Put32(56, uint32_t(b.size() / 0x1000)), Put32(60, 0x1000);
    const uint8_t sig[16] = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43, 0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
    std::memcpy(&b[0x48], sig, 16);
    Put32(0x48 + 16, 0x8000 - 0x48);
    b[0x48 + 20] = 0x5A, b[0x48 + 21] = 0xFE;
  }
  void Put16(size_t o, uint16_t v) { std::memcpy(&b[o], &v, 2); }
  void Put32(size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); }
  void Put64(size_t o, uint64_t v) { std::memcpy(&b[o], &v, 8); }
  // One record: state 0x3F added, 0x3E added with its deletion begun, 0x3C deleted.
  void Add(const std::u16string& name, const EFI_GUID& g, uint32_t attrs, const Bytes& data, uint8_t state = 0x3F) {
    std::fill(b.begin() + long(at), b.begin() + long(at + 60), 0);
    Put16(at, 0x55AA);
    b[at + 2] = state;
    Put32(at + 4, attrs);
    const uint32_t nameSize = uint32_t(2 * (name.size() + 1));
    Put32(at + 36, nameSize);
    Put32(at + 40, uint32_t(data.size()));
    std::memcpy(&b[at + 44], &g, 16);
    size_t p = at + 60;
    for (char16_t ch : name) Put16(p, ch), p += 2;
    Put16(p, 0), p += 2;
    std::copy(data.begin(), data.end(), b.begin() + long(p));
    at = (p + data.size() + 3) & ~size_t(3);
  }
};

constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr uint32_t kNvBsRt = 7;

class OvmfStores : public SmmvarBinary {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kMsVars)) GTEST_SKIP() << kMsVars << " is missing (Debian's ovmf package)";
    std::filesystem::copy_file(kMsVars, P("vars.fd"));
  }
};

TEST_F(OvmfStores, TheReadingCommandsShowDebiansMsVarsFile) {
  const Bytes file = ReadBytes(P("vars.fd"));
  // list: the keys with their attributes, the boot entries, OVMF's own service state left out with a note.
  RunResult r = On(P("vars.fd"), "list");
  ASSERT_EQ(0, r.code) << r.err;
  for (const char* line : {"Variable NV,BS,RT,AT global:PK  DataSize = 0x3ED", "Variable NV,BS,RT,AT global:KEK  DataSize = 0xA05",
                           "Variable NV,BS,RT,AT db:db  DataSize = 0xC47", "Variable NV,BS,RT,AT db:dbx  DataSize = 0x4C",
                           "Variable NV,BS,RT global:Boot0002  DataSize = 0x58", "Variable NV,BS,RT global:Timeout  DataSize = 0x2"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  EXPECT_TRUE(Has(r.err, "certdb, VendorKeysNv and SecureBootEnable (the state of OVMF's own variable service")) << r.err;
  // get: the very bytes the file holds.
  for (const char* name : {"KEK", "db", "Boot0001", "MemoryTypeInformation"}) {
    r = On(P("vars.fd"), std::string("get ") + name + " --out " + P("value"));
    ASSERT_EQ(0, r.code) << name << ": " << r.err;
    const Bytes value = ReadBytes(P("value"));
    ASSERT_GT(value.size(), 4u);
    EXPECT_NE(file.end(), std::search(file.begin(), file.end(), value.begin(), value.end())) << name;
  }
  // secureboot status: user mode, Debian's PK, Microsoft's KEK and db.
  r = On(P("vars.fd"), "secureboot status");
  ASSERT_EQ(0, r.code) << r.err;
  for (const char* what : {"SetupMode: 0", "SecureBoot: 1", "CN=Debian UEFI Secure Boot (PK\\/KEK key)",
                           "CN=Microsoft Corporation KEK CA 2011", "CN=Microsoft Corporation UEFI CA 2011"})
    EXPECT_TRUE(Has(r.out, what)) << what << "\n" << r.out;
  r = On(P("vars.fd"), "boot list");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "Boot0002* EFI Internal Shell\tFv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)")) << r.out;
  // export: efivarfs files, 4 bytes of attributes then the value.
  r = On(P("vars.fd"), "export " + P("dump"));
  ASSERT_EQ(0, r.code) << r.err;
  const Bytes timeout = ReadBytes(P("dump/Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_EQ((Bytes{7, 0, 0, 0, 0, 0}), timeout);
  // Nothing of this changed the file.
  EXPECT_EQ(file, ReadBytes(P("vars.fd")));
}

TEST_F(OvmfStores, FindNamesTheFormatAndEveryWriteOrLayoutCommandRefusesIt) {
  const Bytes file = ReadBytes(P("vars.fd"));
  RunResult r = Run("find " + P("vars.fd"));
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "OVMF variable store (authenticated variables) at 0x00000000: firmware volume of 0x84000 bytes, "
                         "variable store of 0x3FFB8 bytes at 0x00000048, 31 variable(s)")) << r.out;
  JsonValue j = Json("", "find " + P("vars.fd"));
  ASSERT_NE(nullptr, j.Find("ovmfStores"));
  ASSERT_EQ(1u, j.Find("ovmfStores")->items.size());
  EXPECT_EQ(0x84000u, Num(j.Find("ovmfStores")->items[0], {"size"}));
  for (const std::string& cmd : std::vector<std::string>{"set Timeout --data-hex 0300", "delete Boot0000", "boot order 0002,0001", "compact",
                                "boot timeout 3"}) {
    r = On(P("vars.fd"), cmd);
    EXPECT_EQ(2, r.code) << cmd;
    EXPECT_TRUE(Has(r.err, "EFI_WRITE_PROTECTED: " + P("vars.fd") + " is an OVMF variable store (authenticated variables), "
                           "not a store of smmvar's format: smmvar does not write this format; nothing was changed")) << cmd << ": " << r.err;
  }
  r = On(P("vars.fd"), "map");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_UNSUPPORTED: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "'smmvar -i NEW.img import " + P("vars.fd") + "' copies its variables")) << r.err;
  EXPECT_EQ(file, ReadBytes(P("vars.fd")));
}

TEST_F(OvmfStores, ImportCopiesEveryVariableAndTheKeysBecomeEnrolled) {
  ASSERT_EQ(0, Run("create " + P("n.img")).code);
  RunResult r = On(P("n.img"), "import " + P("vars.fd"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "imported 28 variable(s), 0 refused")) << r.out;
  // The same variables, attributes and values as the read view of the file
  // (the volatile ones are the driver's own answers over either store).
  EXPECT_EQ(Exported(P("vars.fd")), Exported(P("n.img")));
  EXPECT_EQ(On(P("vars.fd"), "secureboot status").out, On(P("n.img"), "secureboot status").out);
  // Enrolled: the image is in user mode, and a key write unsigned is refused.
  r = On(P("n.img"), "secureboot status");
  EXPECT_TRUE(Has(r.out, "SetupMode: 0")) << r.out;
  r = On(P("n.img"), "set db --guid db --attrs NV,BS,RT,AT --data-hex 00");
  EXPECT_EQ(1, r.code) << r.out << r.err;
  // A directory is still what import reads otherwise; a file of another kind says what import takes.
  WriteBytes(P("junk.bin"), Bytes(4096, 0));
  r = On(P("n.img"), "import " + P("junk.bin"));
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "holds no OVMF variable store")) << r.err;
}

TEST_F(OvmfStores, RecordStatesDecideWhichCopyIsTheVariable) {
  OvmfFile f;
  f.Add(u"Lang", kGlobal, kNvBsRt, {'f', 'r', 'a', 0}, 0x3C);          // deleted
  f.Add(u"Timeout", kGlobal, kNvBsRt, {1, 0}, 0x3E);                   // superseded by the copy below
  f.Add(u"PlatformLang", kGlobal, kNvBsRt, {'e', 'n', 0}, 0x3E);        // its deletion began, no new copy: still it
  f.Add(u"Timeout", kGlobal, kNvBsRt, {9, 0});
  f.Add(u"Half", kGlobal, kNvBsRt, {5}, 0x7F);                          // header only: never added
  WriteBytes(P("hand.fd"), f.b);
  JsonValue list = Json(P("hand.fd"), "list");
  std::vector<std::string> names;
  for (const JsonValue& v : list.Find("variables")->items)
    if (v.Find("attributes")->text.find("NV") != std::string::npos) names.push_back(v.Find("name")->text);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"PlatformLang", "Timeout"}), names);
  EXPECT_EQ("0900", On(P("hand.fd"), "get Timeout --hex").out.substr(0, 4));
  RunResult r = Run("find " + P("hand.fd"));
  EXPECT_TRUE(Has(r.out, "2 variable(s)")) << r.out;
  EXPECT_TRUE(Has(r.out, "(3 deleted record(s))")) << r.out;
  // A record without its start id ends the walk with a warning, the variables before it shown.
  f.Put16(f.at, 0x1234);
  WriteBytes(P("cut.fd"), f.b);
  r = On(P("cut.fd"), "list");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "global:Timeout")) << r.out;
}

// Damage anywhere in a VARS file: the reader stops where the records stop
// making sense, never reads outside the file, and every value it gives lies
// in the file's bytes (AddressSanitizer watches the reads).
TEST(OvmfStoreReader, DamagedFilesAreReadUpToTheDamage) {
  if (!std::filesystem::exists(kMsVars)) GTEST_SKIP() << kMsVars << " is missing";
  const Bytes original = ReadBytes(kMsVars);
  std::mt19937 rng(28);
  size_t stopped = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = original;
    // A few bytes of the headers and the first records changed, or the file cut short.
    const int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) b[rng() % 0x6000] = uint8_t(rng());
    if (round % 10 == 0) b.resize(rng() % 0x6000);
    std::string reason;
    std::optional<OvmfStore> s = ReadOvmfStore(b, 0, reason);
    if (!s) continue;
    stopped += !reason.empty();
    ASSERT_LE(s->storeOffset + s->usedBytes, b.size());
    for (const OvmfVariable& v : s->variables) {
      ASSERT_LT(v.offset, b.size());
      ASSERT_LE(v.var.data.size(), b.size() - v.offset);
    }
  }
  EXPECT_GT(stopped, 0u);  // some damage fell into a record and was reported
  // The intact file: every live variable, nothing reported.
  std::string reason;
  std::optional<OvmfStore> s = ReadOvmfStore(original, 0, reason);
  ASSERT_TRUE(s);
  EXPECT_EQ("", reason);
  EXPECT_EQ(31u, s->variables.size());
}

}  // namespace
