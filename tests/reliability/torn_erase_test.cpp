// Power lost while a compaction erases the other area, which holds a retired
// store: the erase stops part way through the block that holds the area's
// header and leaves its bits anywhere between what they were and erased.
// Such a header must never read as a valid area: a retired state byte with
// one bit raised reads as an area in use, and with the rest of the header
// intact it would either win over the store in service (holding what is left
// of the retired records) or, with an FvLength no longer the area's size,
// make every later start-up refuse the region.
#include <gtest/gtest.h>

#include <string>

#include "workload.h"

namespace reliability {
namespace {

TEST(TornErase, ARetiredHeaderTornByTheEraseNeverReadsAsAnArea) {
  Workload w;
  w.vars.push_back({u"Value", {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}, 0x07});
  Machine m(0x1000);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // Two values that fill the area: each write compacts, and the other area
  // is left retired with its header.
  const Op first{Op::Set, 0, Bytes(1500, 1)}, second{Op::Set, 0, Bytes(1500, 2)}, third{Op::Set, 0, Bytes(1500, 3)};
  ASSERT_EQ(m.Apply(w, first), EFI_SUCCESS);
  ASSERT_EQ(m.Apply(w, second), EFI_SUCCESS);
  const std::vector<uint8_t> before = m.Flash().Snapshot();
  int landed = 0;
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    m.Flash().Restore(before);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    const Cut cut{Cut::TornBlock, 0, seed};
    cut.Arm(m.Flash());
    (void)m.Apply(w, third);
    if (!m.Flash().PoweredOff()) continue;
    ++landed;
    ASSERT_EQ(m.Boot(), EFI_SUCCESS) << cut.Text();
    std::string problems;
    Model seen = m.Observe(w, &problems);
    ASSERT_EQ(CompareModels(w, {{0, second.data}}, seen), "") << cut.Text();
    ASSERT_EQ(problems, "") << cut.Text();
  }
  EXPECT_EQ(landed, 1000) << "the third value compacts: its erase is torn every time";
}

}  // namespace
}  // namespace reliability
