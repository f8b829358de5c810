// Writing a variable whose default lies in a defaults store behind the main
// store: with STORE_FLAG_MFG_DEFAULTS the list is "MfgDefaults", main,
// "StdDefaults", so a value written for a "StdDefaults" default must shadow
// it, and a default in "MfgDefaults" keeps winning reads.
#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "store/name_index.h"
#include "store/record.h"
#include "store/scan.h"

namespace machinetest {
namespace {

const EFI_GUID kVendor = kGuid0;

// A main store with "StdDefaults" holding "OnlyStd" and, when asked, "MfgDefaults" holding "OnlyMfg".
Bytes ShadowRegion(bool withMfg) {
  ImageBuilder main(kAreaSize, kPrefix);
  if (withMfg) {
    main.Head(u"MfgDefaults", DEFAULTS_VENDOR_GUID, 0,
              DefaultsImage({{u"OnlyMfg", kVendor, NVAR_FLAG_RUNTIME, Str("m")}}));
  }
  main.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0,
            DefaultsImage({{u"OnlyStd", kVendor, NVAR_FLAG_RUNTIME, Str("s")}}));
  return Region(AreaBytes(main));
}

// Live heads of a variable in the main store.
int HeadsInMain(host::Machine& m, const CHAR16* name) {
  const VarStore& nv = *m.D().Store.List.NvStore;
  int n = 0;
  for (UINT8* h = FirstVariable(nv); h != nullptr; h = NextVariable(h, nv))
    n += MatchVariable(h, name, &kVendor, nullptr, nv);
  return n;
}

int TimesListed(CommClient& c, const std::u16string& name) {
  int n = 0;
  for (const CommName& v : c.List()) n += v.name == name && GuidEquals(&v.guid, &kVendor);
  return n;
}

struct ShadowCase {
  const char* name;
  UINT32 flags;
  bool withMfg;
  bool indexOff;  // the writes made with the name index switched off
};

void PrintTo(const ShadowCase& c, std::ostream* os) { *os << c.name; }

class DefaultsShadow : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(DefaultsShadow, AValueWrittenOverAStdDefaultShadowsIt) {
  const ShadowCase& p = GetParam();
  TempImage image;
  image.Write(ShadowRegion(p.withMfg));
  host::Machine m(Options(image, p.flags));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  if (p.indexOff) NameIndexSwitchOff(m.D());

  for (const char* value : {"1", "22", "333"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(c.Set(u"OnlyStd", kVendor, NV_BS_RT, Str(value)), EFI_SUCCESS);
    EXPECT_EQ(c.Get(u"OnlyStd", kVendor).data, Str(value));
    EXPECT_EQ(HeadsInMain(m, u"OnlyStd"), 1);
    EXPECT_EQ(TimesListed(c, u"OnlyStd"), 1);
  }
  if (!p.indexOff) {
    // The index off: the stores are walked, with the same answers.
    NameIndexSwitchOff(m.D());
    EXPECT_EQ(c.Get(u"OnlyStd", kVendor).data, Str("333"));
    EXPECT_EQ(TimesListed(c, u"OnlyStd"), 1);
  }
  if (p.withMfg) {
    // A default ahead of the main store keeps winning reads.
    ASSERT_EQ(c.Set(u"OnlyMfg", kVendor, NV_BS_RT, Str("x")), EFI_SUCCESS);
    EXPECT_EQ(c.Get(u"OnlyMfg", kVendor).data, Str("m"));
  }
  ASSERT_EQ(m.CompactMainStore(), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"OnlyStd", kVendor).data, Str("333"));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"OnlyStd", kVendor).data, Str("333"));
  EXPECT_EQ(HeadsInMain(m, u"OnlyStd"), 1);
  EXPECT_EQ(TimesListed(c, u"OnlyStd"), 1);
}

const ShadowCase kShadowCases[] = {
    {"no_flags", 0, false, false},
    {"mfg_flag_without_mfg_defaults", STORE_FLAG_MFG_DEFAULTS, false, false},
    {"mfg_flag_with_mfg_defaults", STORE_FLAG_MFG_DEFAULTS, true, false},
    {"mfg_flag_without_mfg_defaults_index_off", STORE_FLAG_MFG_DEFAULTS, false, true},
    {"mfg_flag_with_mfg_defaults_index_off", STORE_FLAG_MFG_DEFAULTS, true, true},
};

INSTANTIATE_TEST_SUITE_P(Machine, DefaultsShadow, ::testing::ValuesIn(kShadowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace machinetest
