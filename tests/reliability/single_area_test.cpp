// A single flash area whose volume header is sound but whose state byte is not
// a valid state: the start-up formats the area, and the variables written
// after that start-up must survive the next one.
//
// A one-area rewrite erases the area and programs its 96-byte header, the
// state byte last and in a Write of its own: a power cut before that Write can
// leave exactly this area (header in place, state byte still erased).  A
// damaged state byte does the same.
#include <gtest/gtest.h>

#include <string>

#include "workload.h"

namespace reliability {
namespace {

constexpr uint64_t kArea = 0x2000;

struct StateCase {
  const char* name;
  uint8_t stored;
};

class SingleArea : public ::testing::TestWithParam<StateCase> {};

TEST_P(SingleArea, WritesAfterTheFormattingStartUpSurviveTheNext) {
  Workload w;
  w.vars.push_back({u"Counter", {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}, 0x07});
  Machine m(kArea, /*twoAreas=*/false);
  std::vector<uint8_t> area = AreaImage(kArea, GetParam().stored);
  std::vector<uint8_t> region = m.Flash().Snapshot();
  std::copy(area.begin(), area.end(), region.begin());
  m.Flash().Restore(region);

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Op set{Op::Set, 0, {1, 2, 3}};
  ASSERT_EQ(m.Apply(w, set), EFI_SUCCESS);
  Model model;
  ApplyToModel(set, model);
  std::string problems;
  EXPECT_EQ(CompareModels(w, model, m.Observe(w, &problems)), "");

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CompareModels(w, model, m.Observe(w, &problems)), "")
      << "after the restart; state byte on flash now 0x" << std::hex << int(m.Flash().Peek(0xFF800000 + 95));
  EXPECT_EQ(problems, "");
}

const StateCase kStates[] = {
    {"state_erased", 0xFF},     // the header's Write cut before its last byte
    {"state_garbage", 0x21},    // a damaged state byte
    {"state_in_use", 0xF0},     // the sound case, for comparison
};

INSTANTIATE_TEST_SUITE_P(Reliability, SingleArea, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
