// Debris behind the last record: bytes that are no record (a header whose
// signature never arrived, or damage) between the last record and the free
// space.  Opening the store steps over one such header; whatever is written
// behind it must be found by every walk: the enumeration right after the write
// (which a compaction uses to copy the store) and the reads after a restart.
#include <gtest/gtest.h>

#include <string>

#include "platform/mem.h"
#include "workload.h"

namespace reliability {
namespace {

constexpr uint64_t kArea = 0x2000;
constexpr EFI_GUID kVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// A live head "Lang" = "en" under GuidTable entry 0, then the debris.
std::vector<uint8_t> Records(const std::vector<uint8_t>& debris) {
  std::vector<uint8_t> r = {'N', 'V', 'A', 'R', 19, 0, 0xFF, 0xFF, 0xFF, 0x83, 0,
                            'L', 'a', 'n', 'g', 0,  'e', 'n', 0};
  r.insert(r.end(), debris.begin(), debris.end());
  return r;
}

struct DebrisCase {
  const char* name;
  std::vector<uint8_t> debris;
};

class Debris : public ::testing::TestWithParam<DebrisCase> {};

TEST_P(Debris, AVariableWrittenBehindItIsFoundByEveryWalk) {
  Workload w;
  w.vars.push_back({u"Lang", kVendor, 0x07});
  w.vars.push_back({u"Probe", kVendor, 0x07});
  Machine m(kArea);
  std::vector<uint8_t> region = m.Flash().Snapshot();
  std::vector<uint8_t> area = AreaImage(kArea, 0xF0, Records(GetParam().debris), &kVendor);
  std::copy(area.begin(), area.end(), region.begin());
  m.Flash().Restore(region);

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Model model{{0, {'e', 'n', 0}}};
  std::string problems;
  ASSERT_EQ(CompareModels(w, model, m.Observe(w, &problems)), "");
  Op set{Op::Set, 1, {1, 2, 3, 4}};
  ASSERT_EQ(m.Apply(w, set), EFI_SUCCESS);
  ApplyToModel(set, model);
  EXPECT_EQ(CompareModels(w, model, m.Observe(w, &problems)), "") << "right after the write";
  EXPECT_EQ(problems, "") << "right after the write";
  problems.clear();

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CompareModels(w, model, m.Observe(w, &problems)), "") << "after a restart";
  EXPECT_EQ(problems, "");
}

const DebrisCase kDebris[] = {
    // A Size field shorter than any record (below 11), erased space behind the
    // bytes it covers: no walk steps over it.
    {"size_6", {0xFF, 0xFF, 0xFF, 0xFF, 6, 0}},
    {"size_10", {0xFF, 0xFF, 0xFF, 0xFF, 10, 0, 0xFF, 0xFF, 0xFF, 0x83}},
    // A header of a record that never got its signature: walks step over its 20 bytes.
    {"record_without_signature",
     {0xFF, 0xFF, 0xFF, 0xFF, 20, 0, 0xFF, 0xFF, 0xFF, 0x83, 0, 'X', 0, 1, 2, 3, 4, 5, 6, 7}},
    // Bytes of a header cut short: the Size field is still erased.
    {"signature_only", {0x4E, 0x56, 0xFF, 0xFF}},
    // A blank Signature and Size at the free pointer, but programmed bits
    // further on where the next record goes: in its Next field, in its data.
    // Flash only clears bits, so a record programmed over them is not the one
    // written.
    {"programmed_next_field", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00}},
    {"programmed_bytes_in_free_space",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
      0x00}},
    // Programmed bytes well away from the free pointer, in the middle of the free space.
    {"programmed_byte_far_out", [] {
       std::vector<uint8_t> d(0x800, 0xFF);
       d.back() = 0x5A;
       return d;
     }()},
};

INSTANTIATE_TEST_SUITE_P(Reliability, Debris, ::testing::ValuesIn(kDebris),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
