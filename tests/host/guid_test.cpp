// GUID text form, as the host prints and parses vendor GUIDs.
#include <gtest/gtest.h>

#include "host/guid.h"

namespace {

// Prints a GUID in upper case, parses it back from lower case, refuses text that departs from the
// 8-4-4-4-12 form, and checks the ordering used for map keys.
TEST(Guid, TextFormRoundTripsAndRejectsMalformedText) {
  EXPECT_EQ(host::GuidToString(EFI_GLOBAL_VARIABLE), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  auto g = host::ParseGuid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(host::SameGuid(*g, EFI_GLOBAL_VARIABLE));
  // The fourth string keeps the right length of 36 but has its first dash moved to the end, so a
  // length check alone would let it through.
  for (const char* bad : {"", "8BE4DF61-93CA-11D2-AA0D-00E098032B8", "8BE4DF61-93CA-11D2-AA0D-00E098032B8CC",
                          "8BE4DF6193CA-11D2-AA0D-00E098032B8C-", "8BE4DF61-93CA-11D2-AA0D-00E098032B8G",
                          "8BE4DF61+93CA-11D2-AA0D-00E098032B8C"}) {
    EXPECT_FALSE(host::ParseGuid(bad).has_value()) << bad;
  }
  // Ordering for maps compares the 16 bytes.
  EFI_GUID a = EFI_GLOBAL_VARIABLE, b = EFI_GLOBAL_VARIABLE;
  b.Data4[7] += 1;
  EXPECT_TRUE(host::GuidLess()(a, b));
  EXPECT_FALSE(host::GuidLess()(b, a));
  // Ordered containers need a strict order, in which a GUID is not less than itself.
  EXPECT_FALSE(host::GuidLess()(a, a));
}

}  // namespace
