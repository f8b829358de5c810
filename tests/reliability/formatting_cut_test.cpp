// Power lost while start-up formats a region that holds no valid area.
//
// The header of a formatted area goes to the flash before its state byte: a
// part that stops part way through a Write may leave any of the bits it was
// to clear unprogrammed, and a state byte that reads valid over a header that
// is still incomplete (its FvLength not yet the area's size) would make every
// later start-up refuse the region.  Records behind a sound header whose
// state byte reads erased are a store that lost its state byte: it is
// rebuilt into the partner, never formatted, and a cut anywhere in that
// rebuild serves the same records.
#include <gtest/gtest.h>

#include <string>

#include "support/area_bytes.h"
#include "workload.h"

namespace reliability {
namespace {

constexpr uint64_t kArea = 0x1000;
constexpr uint64_t kStateByte = kAreaPrefixSize - 1;

class TornFormatting : public ::testing::TestWithParam<bool> {};

TEST_P(TornFormatting, ATornHeaderWriteLeavesTheStateByteErasedAndTheNextStartUpFormatsAgain) {
  const bool twoAreas = GetParam();
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    Machine m(kArea, twoAreas);
    Cut header{Cut::TornWrite, 1, TearSeed(seed, twoAreas)};  // the first Write: the header of area 0
    (void)m.Boot(&header);
    ASSERT_TRUE(m.Flash().PoweredOff());
    ASSERT_EQ(m.Flash().Peek(m.Area(0) + kStateByte), 0xFF) << header.Text();
    ASSERT_EQ(m.Boot(), EFI_SUCCESS) << header.Text();
    Workload w;
    w.vars.push_back({u"Probe", {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}, 0x07});
    ASSERT_EQ(m.Apply(w, {Op::Set, 0, {1}}), EFI_SUCCESS);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS) << header.Text();
    std::string problems;
    ASSERT_EQ(CompareModels(w, {{0, {1}}}, m.Observe(w, &problems)), "") << header.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, TornFormatting, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "two_areas" : "one_area"); });

TEST(FormattingCut, RecordsBehindAnErasedStateByteAreRebuiltWhereverACutFalls) {
  Workload w;
  w.vars.push_back({u"Counter", {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}, 0x07});
  // Area 0: a sound header whose state byte is erased, over a record; area 1 erased.
  Machine scratch(kArea, /*twoAreas=*/false);
  ASSERT_EQ(scratch.Boot(), EFI_SUCCESS);
  ASSERT_EQ(scratch.Apply(w, {Op::Set, 0, {1, 2, 3}}), EFI_SUCCESS);
  std::vector<uint8_t> area(kArea);
  scratch.Flash().PeekRange(scratch.Area(0), area.data(), kArea);
  area[kStateByte] = 0xFF;

  Machine m(kArea);
  m.Flash().Poke(m.Area(0), area.data(), area.size());
  const std::vector<uint8_t> before = m.Flash().Snapshot();
  m.ClearLog();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  std::string problems;
  ASSERT_EQ(CompareModels(w, {{0, {1, 2, 3}}}, m.Observe(w, &problems)), "") << "the store is rebuilt";
  const uint64_t writes = m.Writes().size();

  // Every Write of the rebuild cut in turn, before it and torn.
  for (uint64_t k = 1; k <= writes; ++k) {
    for (const Cut& cut : {Cut{Cut::AtWrite, k}, Cut{Cut::TornWrite, k, TearSeed(k, 1)},
                           Cut{Cut::TornWrite, k, TearSeed(k, 2)}}) {
      m.Flash().Restore(before);
      (void)m.Boot(&cut);
      ASSERT_TRUE(m.Flash().PoweredOff()) << cut.Text();
      ASSERT_EQ(m.Boot(), EFI_SUCCESS) << cut.Text();
      EXPECT_EQ(CompareModels(w, {{0, {1, 2, 3}}}, m.Observe(w, &problems)), "") << cut.Text() << " of " << writes;
      EXPECT_EQ(problems, "");
    }
  }
}

}  // namespace
}  // namespace reliability
