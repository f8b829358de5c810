// The erase of the retired area ahead of need, through the driver: updates
// fill a store over two areas through several compactions.  Once the area in
// use is half filled each write erases a block of the other area, and more in
// proportion to its bytes when the records are large, so that no compaction
// erases more than one block inside its request (the first, whose header the
// erase ahead keeps); after a restart every variable holds its last value.
#include <gtest/gtest.h>

#include <string>

#include "workload.h"

namespace reliability {
namespace {

constexpr EFI_GUID kVendor = {0x5A5A0003, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Records {
  const char* what;
  size_t size;  // of a value, plus up to 4 * 37 bytes
};

class EraseAhead : public ::testing::TestWithParam<Records> {};

TEST_P(EraseAhead, NoCompactionErasesMoreThanOneBlockInsideItsRequest) {
  const Records& records = GetParam();
  // The fill of the area in use that makes one more block of the other area
  // due: the erase runs from half to three quarters of the area below its
  // GuidTable (4 KiB here), over its eight blocks.
  const double fillPerBlock = (0x8000 - 0x1000) / 4.0 / 8;
  Workload w;
  for (const char16_t* name : {u"Alpha", u"Beta", u"Gamma", u"Delta"}) w.vars.push_back({name, kVendor, kNvBsRt});
  Machine m(0x8000);  // eight blocks per area
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Model model;
  int compactions = 0, writesThatErased = 0;
  for (uint32_t k = 0; compactions < 4; ++k) {
    ASSERT_LT(k, 2000u) << "the store never compacted four times";
    const int var = int(k % w.vars.size());
    const Bytes value(records.size + 37 * (k % 5), uint8_t(k));
    const uint64_t erasedBefore = m.Flash().Stats().BlocksErased;
    const uint64_t areaBefore = m.D().Writer.FlashDevice.MainArea;
    ASSERT_EQ(m.Apply(w, {Op::Set, var, value}), EFI_SUCCESS) << "write " << k;
    model[var] = value;
    const uint64_t erased = m.Flash().Stats().BlocksErased - erasedBefore;
    if (m.D().Writer.FlashDevice.MainArea != areaBefore) {
      ++compactions;
      EXPECT_LE(erased, 1u) << "compaction " << compactions << " (write " << k
                            << ") erased more of its target than the first block, which the erase ahead keeps";
    } else {
      EXPECT_LE(double(erased), 2 + double(value.size()) / fillPerBlock) << "write " << k;
      writesThatErased += erased != 0;
    }
  }
  // Each compaction but the first found a retired area of records to erase.
  EXPECT_GE(writesThatErased, 3);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  std::string problems;
  EXPECT_EQ(CompareModels(w, model, m.Observe(w, &problems)), "");
  EXPECT_EQ(problems, "");
}

// Small records: a block a write keeps ahead.  Records of 3 KiB: a block a
// write would leave three of the eight to the compaction.
INSTANTIATE_TEST_SUITE_P(Reliability, EraseAhead,
                         ::testing::Values(Records{"small", 60}, Records{"large", 3000}),
                         [](const ::testing::TestParamInfo<Records>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace reliability
