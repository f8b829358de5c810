// The argument and attribute rules of SetVariable, as a table of requests.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "state/driver.h"
#include "services/attribute_rules.h"

namespace {

// None of the global, image-security or hardware-error GUIDs, so a row using it shows how a
// request fares without their name tables.
constexpr EFI_GUID kVendor = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// One request together with the driver state it meets. The rows fill it by position, and three
// bools stand side by side, so a swapped pair still compiles and quietly tests something else.
struct RuleCase {
  const char* what;
  const CHAR16* name;
  const EFI_GUID* guid;
  // Raw bits: 0x01 non-volatile, 0x02 boot service, 0x04 runtime, 0x08 hardware error, 0x20
  // time-based authentication, 0x40 append. Thus 0x27 is 0x07 plus time-based authentication, and
  // 0x67 is the same as an append.
  UINT32 attributes;
  UINT64 size;  // data is a valid buffer unless noData
  // Kept apart from size because the two combine: a null pointer with size 4 is refused, with size
  // 0 it is accepted.
  bool noData;
  bool bootServicesEnded;
  // Matters in the pair of 0x03 rows after boot services ended: with true the request is refused,
  // with false it passes.
  bool runtimeAccessRequired;
  EFI_STATUS expected;
};

// Backs each row that has data, so a row's size must stay within these 16 bytes.
const UINT8 kData[16] = {1};

// Several rows come in pairs that differ in one input, which pins the rule to that input:
// BootOrder with 0x03 is refused at size 2 but passes at size 0, where it is a deletion. A request
// with neither access bit also counts as a deletion, which is why the unknown global name Foo
// passes with 0x01 and fails with 0x07.
const RuleCase kCases[] = {
    // General argument rules.
    {"empty name", u"", &kVendor, 0x07, 1, false, false, true, EFI_INVALID_PARAMETER},
    {"no GUID", u"Foo", nullptr, 0x07, 1, false, false, true, EFI_INVALID_PARAMETER},
    {"attribute 0x80", u"Foo", &kVendor, 0x87, 1, false, false, true, EFI_INVALID_PARAMETER},
    {"attribute 0x80 on a deletion", u"Foo", &kVendor, 0x80, 0, false, false, true,
     EFI_INVALID_PARAMETER},
    {"runtime without boot service", u"Foo", &kVendor, 0x05, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"size without data", u"Foo", &kVendor, 0x07, 4, true, false, true, EFI_INVALID_PARAMETER},
    {"no size, no data", u"Foo", &kVendor, 0x07, 0, true, false, true, EFI_SUCCESS},
    {"vendor variable", u"Foo", &kVendor, 0x03, 1, false, false, true, EFI_SUCCESS},

    // Global variables: the table.
    {"BootOrder 0x07", u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x07, 2, false, false, true,
     EFI_SUCCESS},
    {"BootOrder 0x03", u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x03, 2, false, false, true,
     EFI_INVALID_PARAMETER},
    {"BootOrder 0x47 (append)", u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x47, 2, false, false, true,
     EFI_SUCCESS},
    {"BootOrder 0x06", u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x06, 2, false, false, true,
     EFI_INVALID_PARAMETER},
    {"BootOrder deletion, attributes 0x03", u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x03, 0, false,
     false, true, EFI_SUCCESS},
    {"bootorder in lower case", u"bootorder", &EFI_GLOBAL_VARIABLE, 0x07, 2, false, false, true,
     EFI_INVALID_PARAMETER},
    {"PK 0x27", u"PK", &EFI_GLOBAL_VARIABLE, 0x27, 2, false, false, true, EFI_SUCCESS},
    {"PK 0x67", u"PK", &EFI_GLOBAL_VARIABLE, 0x67, 2, false, false, true, EFI_SUCCESS},
    {"PK 0x07", u"PK", &EFI_GLOBAL_VARIABLE, 0x07, 2, false, false, true, EFI_INVALID_PARAMETER},
    {"DeployedMode 0x06 (last row)", u"DeployedMode", &EFI_GLOBAL_VARIABLE, 0x06, 1, false, false,
     true, EFI_SUCCESS},
    {"LangCodes 0x06 (first row)", u"LangCodes", &EFI_GLOBAL_VARIABLE, 0x06, 1, false, false,
     true, EFI_SUCCESS},
    {"Foo 0x07 unknown", u"Foo", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"Foo 0x01 (no boot service: a deletion)", u"Foo", &EFI_GLOBAL_VARIABLE, 0x01, 1, false,
     false, true, EFI_SUCCESS},

    // Global variables: the patterns.
    {"Boot0001", u"Boot0001", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true, EFI_SUCCESS},
    {"Boot00aF", u"Boot00aF", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true, EFI_SUCCESS},
    {"Boot001G", u"Boot001G", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"Boot00001", u"Boot00001", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"Boot0001 0x06", u"Boot0001", &EFI_GLOBAL_VARIABLE, 0x06, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"Driver12AB", u"Driver12AB", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true, EFI_SUCCESS},
    {"Key0000", u"Key0000", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true, EFI_SUCCESS},
    {"SysPrepFFFF", u"SysPrepFFFF", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true,
     EFI_SUCCESS},
    {"PlatformRecovery0000 0x06", u"PlatformRecovery0000", &EFI_GLOBAL_VARIABLE, 0x06, 1, false,
     false, true, EFI_SUCCESS},
    {"PlatformRecovery0000 0x07", u"PlatformRecovery0000", &EFI_GLOBAL_VARIABLE, 0x07, 1, false,
     false, true, EFI_INVALID_PARAMETER},
    {"Boot (4 characters)", u"Boot", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"Xoot0001: the prefix must match", u"Xoot0001", &EFI_GLOBAL_VARIABLE, 0x07, 1, false, false,
     true, EFI_INVALID_PARAMETER},

    // Image-security databases.
    {"db 0x27", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 1, false, false, true,
     EFI_SUCCESS},
    {"dbr 0x67", u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x67, 1, false, false, true,
     EFI_SUCCESS},
    {"db 0x07", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x07, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"dbz", u"dbz", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 1, false, false, true,
     EFI_INVALID_PARAMETER},

    // Hardware-error records.
    {"HwErrRec0001 0x0F", u"HwErrRec0001", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 1, false, false,
     true, EFI_SUCCESS},
    {"HwErrRecabCD 0x0F", u"HwErrRecabCD", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 1, false, false,
     true, EFI_SUCCESS},
    {"HwErrRec001", u"HwErrRec001", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"HwErrRec00011", u"HwErrRec00011", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"HwErrRecXYZ1", u"HwErrRecXYZ1", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"HwErrReX0001", u"HwErrReX0001", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"0x0F under a vendor GUID", u"HwErrRec0001", &kVendor, 0x0F, 1, false, false, true,
     EFI_INVALID_PARAMETER},
    {"0x08 alone: a deletion", u"HwErrRec0001", &kVendor, 0x08, 1, false, false, true,
     EFI_SUCCESS},
    {"no hardware-error bit under its GUID", u"Anything", &EFI_HARDWARE_ERROR_VARIABLE, 0x07, 1,
     false, false, true, EFI_SUCCESS},

    // After boot services ended.
    {"volatile at runtime", u"Foo", &kVendor, 0x06, 1, false, true, true, EFI_INVALID_PARAMETER},
    {"no runtime access at runtime", u"Foo", &kVendor, 0x03, 1, false, true, true,
     EFI_INVALID_PARAMETER},
    {"no runtime access, switch off", u"Foo", &kVendor, 0x03, 1, false, true, false, EFI_SUCCESS},
    {"deletion with attributes 0", u"Foo", &kVendor, 0x00, 0, false, true, true, EFI_SUCCESS},
    {"deletion with attributes 0x01", u"Foo", &kVendor, 0x01, 0, false, true, true,
     EFI_INVALID_PARAMETER},
    {"NV+BS+RT at runtime", u"Foo", &kVendor, 0x07, 1, false, true, true, EFI_SUCCESS},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

// Carries no state of its own. The table's tests run as Table/AttributeRules, while the plain
// TESTs below share just the suite name and have no parameter.
class AttributeRules : public testing::TestWithParam<RuleCase> {};

TEST_P(AttributeRules, ValidateSetRequest) {
  const RuleCase& c = GetParam();
  // A new Driver for each row keeps one row's flags from reaching the next.
  Driver d;
  d.BootServicesEnded = c.bootServicesEnded;
  d.RuntimeAccessRequired = c.runtimeAccessRequired;
  EXPECT_EQ(ValidateSetRequest(d, c.name, c.guid, c.attributes, c.size, c.noData ? nullptr : kData),
            c.expected)
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, AttributeRules, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RuleCase>& info) {
                           std::string n;
                           for (const char* p = info.param.what; *p; ++p) {
                             // GoogleTest allows only letters, digits and underscores here, so "no
                             // GUID" becomes "no_GUID". The cast is needed because isalnum is
                             // undefined for negative char values.
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           // The index keeps names unique when two labels differ only in replaced
                           // characters. Inserting a row therefore renames the tests of all rows
                           // after it.
                           return n + "_" + std::to_string(info.index);
                         });

// The other arguments equal those of the accepted "NV+BS+RT at runtime" row, which leaves the null
// name as the reason for the refusal.
TEST(AttributeRules, NullNameIsRefused) {
  Driver d;
  EXPECT_EQ(ValidateSetRequest(d, nullptr, &kVendor, 0x07, 1, kData), EFI_INVALID_PARAMETER);
}

// Every row of the global table passes with its own value and fails with
// every other attribute value that has boot-service access.
TEST(AttributeRules, EveryGlobalRowAcceptsOnlyItsValue) {
  int rows = 0;
  // The table has no stored length; a row with a null Name ends it.
  for (const NameAttributeRule* row = GlobalVariableTable; row->Name; ++row, ++rows) {
    // Stops below the append bit 0x40. With the skip below, 32 of the 64 values are tried on each
    // row.
    for (UINT32 a = 0; a < 0x40; ++a) {
      if ((a & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) continue;
      // The check returns true for a refusal. For LangCodes, whose value is 0x06, it must give
      // false at 0x06 and true at 0x07.
      EXPECT_EQ(CheckGlobalVariableAttributes(row->Name, a), a != row->Attributes)
          << "row " << rows << " attributes " << a;
    }
  }
  // Without this count an empty or shortened table would pass, since the loop would simply check
  // less. Adding or removing a row means changing the number.
  EXPECT_EQ(rows, 35);
}

// A table whose rows share a name: a row with the right name and other
// attributes does not end the walk.
TEST(AttributeRules, TableWalkGoesPastARowWithOtherAttributes) {
  // The null row is required, as the walk has no other end for a name that is not found.
  const NameAttributeRule table[] = {{u"X", 0x07}, {u"X", 0x06}, {nullptr, 0}};
  // 0x06 is found only by passing the first X row, whose 0x07 differs.
  EXPECT_FALSE(CheckNameAttributeTable(table, u"X", 0x06));
  EXPECT_FALSE(CheckNameAttributeTable(table, u"X", 0x07));
  // The name matches twice but neither row holds 0x03, so the walk reaches the end and refuses; Y
  // below is refused for want of a matching name.
  EXPECT_TRUE(CheckNameAttributeTable(table, u"X", 0x03));
  EXPECT_TRUE(CheckNameAttributeTable(table, u"Y", 0x07));
}

}  // namespace
