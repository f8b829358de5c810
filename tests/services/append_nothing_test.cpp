// An append of no data changes no variable (UEFI SetVariable: with
// EFI_VARIABLE_APPEND_WRITE a DataSize of zero causes no change): one that
// does not exist is not created, not even as an empty variable.
#include <gtest/gtest.h>

#include <string>

#include "services/set_variable.h"
#include "support/write_path.h"

namespace {

constexpr EFI_GUID kVendor = {0xC0DE0002, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

TEST(AppendNothing, CreatesNoVariableAndWritesNoRecord) {
  for (UINT32 attributes : {kNvBsRt, UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)}) {
    WritePath w;
    const Bytes nv = WritePath::ImageOf(w.Nv()), vol = WritePath::ImageOf(w.Volatile());
    EXPECT_EQ(SetVariable(w.d, u"Absent", &kVendor, attributes | EFI_VARIABLE_APPEND_WRITE, 0, nullptr), EFI_SUCCESS);
    Bytes value;
    EXPECT_EQ(w.Get(u"Absent", kVendor, &value), EFI_NOT_FOUND) << attributes;
    EXPECT_TRUE(w.Names().empty());
    EXPECT_EQ(WritePath::ImageOf(w.Nv()), nv);
    EXPECT_EQ(WritePath::ImageOf(w.Volatile()), vol);
  }
}

TEST(AppendNothing, LeavesAnExistingValueAsItWas) {
  WritePath w;
  ASSERT_EQ(w.Set(u"Present", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(SetVariable(w.d, u"Present", &kVendor, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, nullptr), EFI_SUCCESS);
  Bytes value;
  ASSERT_EQ(w.Get(u"Present", kVendor, &value), EFI_SUCCESS);
  EXPECT_EQ(value, (Bytes{1, 2, 3}));
}

}  // namespace
