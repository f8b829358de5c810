// One damaged record in a store of 20 variables, as a user meets it: the
// tool shows every other variable, refuses to write over the damage unless
// told to, and check --repair keeps every variable it can read and names the
// one it cannot save.
#include <cctype>
#include <map>
#include <string>

#include "binary_fixture.h"
#include "platform/mem.h"

namespace bintest {
namespace {

constexpr int kVars = 20;

std::string VarName(int i) { return "Var" + std::string(i < 10 ? "0" : "") + std::to_string(i); }
std::string ValueOf(int i) { return "value-" + std::to_string(i * 37); }
std::string ToLower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class RecordDamage : public SmmvarBinary {
 protected:
  // A 32 KiB image of 20 variables; the offset of Var07's head record.
  std::string Store(size_t& head) {
    const std::string img = P("store.img");
    EXPECT_EQ(0, Run("create " + img + " --size 32K").code);
    for (int i = 0; i < kVars; ++i)
      EXPECT_EQ(0, On(img, "set " + VarName(i) + " --guid " + kVendor + " --attrs NV,BS,RT --string " + ValueOf(i)).code);
    const Bytes bytes = ReadBytes(img);
    head = 0;
    for (size_t r : RecordOffsets(bytes, 0, bytes.size()))
      if (bytes.size() - r > 16 && std::memcmp(&bytes[r + 11], "Var07", 6) == 0) head = r;
    EXPECT_NE(head, 0u);
    expected = Exported(img);
    EXPECT_EQ(expected.size(), size_t(kVars));
    for (auto it = expected.begin(); it != expected.end();) it = it->first.rfind("Var07-", 0) == 0 ? expected.erase(it) : std::next(it);
    return img;
  }
  // Every variable of the undamaged store but Var07, with its value.
  void ExpectOthersKept(const std::string& img, const std::string& when) {
    std::map<std::string, Bytes> seen = Exported(img);
    for (auto it = seen.begin(); it != seen.end();) it = it->first.rfind("Var07-", 0) == 0 ? seen.erase(it) : std::next(it);
    seen.erase("Extra-" + ToLower(kVendor));
    EXPECT_EQ(expected, seen) << when;
  }
  std::map<std::string, Bytes> expected;
};

TEST_F(RecordDamage, EveryOtherVariableIsKeptAndNoWriteMakesTheDamagePermanent) {
  size_t head = 0;
  const std::string img = Store(head);
  const Bytes good = ReadBytes(img);
  const struct {
    const char* what;
    uint16_t size;  // 0: the record's own Size, one more
  } kinds[] = {{"0xFFFF", 0xFFFF}, {"0", 0}, {"one more", 1}, {"shorter than a header", 5}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    Bytes bad = good;
    WriteU16(&bad[head + 4], k.size == 1 ? uint16_t(ReadU16(&good[head + 4]) + 1) : k.size);
    WriteBytes(img, bad);

    // The driver serves every other variable, and the tool's walk agrees.
    RunResult r = On(img, "list");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Has(r.err, "needs repair")) << r.err;
    ExpectOthersKept(img, "damaged");
    r = On(img, "check");
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_FALSE(Has(r.out, "the driver")) << r.out;  // no difference between the driver and the records

    // A write refuses, naming the problem and the repair; the image stays as it was.
    r = On(img, std::string("set Extra --guid ") + kVendor + " --attrs NV,BS --string x");
    EXPECT_EQ(2, r.code) << r.err;
    EXPECT_TRUE(Has(r.err, "needs repair")) << r.err;
    EXPECT_TRUE(Has(r.err, "check --repair")) << r.err;
    EXPECT_EQ(bad, ReadBytes(img));
    r = On(img, "compact");
    EXPECT_EQ(2, r.code) << r.err;
    EXPECT_EQ(bad, ReadBytes(img));

    // --force writes all the same, and loses nothing beyond the damaged record.
    const std::string forced = P("forced.img");
    WriteBytes(forced, bad);
    r = On(forced, std::string("set Extra --guid ") + kVendor + " --attrs NV,BS --string x --force");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(0, On(forced, "compact --force").code);
    ExpectOthersKept(forced, "after a forced write and compaction");

    // The repair keeps every other variable and names the one it cannot save.
    r = On(img, "check --repair");
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "could not save 'Var07'")) << r.out;
    EXPECT_EQ(0, On(img, "check").code);
    ExpectOthersKept(img, "after the repair");
  }
}

}  // namespace
}  // namespace bintest
