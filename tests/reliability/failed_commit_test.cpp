// A rewrite of the store over two areas whose commit fails (no power cut):
// one Write into the new area answers an error, at its first record, at its
// last, at the retire byte of the old area or at the mark byte of the new one.
// The device goes back to the old area, which the flash still prefers, so the
// store holds what it held before:
//   - a write that needed a compaction answers the error, and the variable it
//     was to create stays absent, in the running driver and after a restart;
//   - a reset to defaults at start-up that fails leaves the started driver
//     serving the store as the flash holds it, not the half-written copy.
#include <gtest/gtest.h>

#include <string>

#include "state/varstore.h"
#include "support/area_bytes.h"
#include "support/image_builder.h"
#include "workload.h"

namespace reliability {
namespace {

constexpr EFI_GUID kVendor = {0x5A5A0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Which Write call of the rewrite fails, counted from its last.
struct FailedWrite {
  const char* name;
  uint64_t fromEnd;  // 0: the last call (the mark byte)
  bool fromStart;    // count from the first call of the new area's first record instead
};

const FailedWrite kFailures[] = {
    {"first_record", 0, true},
    {"last_record", 2, false},
    {"retire_byte", 1, false},
    {"mark_byte", 0, false},
};

// The Write calls of `run` from the flash as it is now (the flash is put back after).
std::vector<WriteCall> WritesOf(Machine& m, const std::function<void()>& run, uint64_t* erased) {
  const std::vector<uint8_t> before = m.Flash().Snapshot();
  const uint64_t e0 = m.Flash().Stats().BlocksErased;
  m.ClearLog();
  run();
  *erased = m.Flash().Stats().BlocksErased - e0;
  std::vector<WriteCall> writes = m.Writes();
  m.Flash().Restore(before);
  return writes;
}

// The call to fail, of the rewrite's `writes` into the area at `newArea`.
uint64_t CallToFail(const FailedWrite& f, const std::vector<WriteCall>& writes, uint64_t newArea) {
  if (!f.fromStart) return writes.size() - f.fromEnd;
  for (size_t i = 0; i < writes.size(); ++i)
    if (writes[i].address == newArea + kAreaPrefixSize) return i + 1;
  ADD_FAILURE() << "no Write of the new area's first record";
  return 0;
}

class FailedCommit : public ::testing::TestWithParam<FailedWrite> {};

TEST_P(FailedCommit, AWriteThatNeededACompactionLeavesTheStoreAsItWas) {
  Workload w;
  w.vars = {{u"Keeper", kVendor, kNvBsRt}, {u"Fill", kVendor, kNvBsRt}, {u"New", kVendor, kNvBsRt}};
  Machine m(0x1000);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.Apply(w, {Op::Set, 0, Bytes(200, 0x4B)}), EFI_SUCCESS);
  for (uint8_t i = 1; i <= 5; ++i) ASSERT_EQ(m.Apply(w, {Op::Set, 1, Bytes(700, i)}), EFI_SUCCESS);
  const Model before = {{0, Bytes(200, 0x4B)}, {1, Bytes(700, 5)}};
  const Op create{Op::Set, 2, Bytes(300, 0x4E)};

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // The write compacts: the store moves to the other area (which the writes
  // before may have erased ahead of need).
  uint64_t erased = 0, newArea = 0;
  const uint64_t oldArea = m.D().Writer.FlashDevice.MainArea;
  const auto writes = WritesOf(m, [&] {
    EXPECT_EQ(m.Apply(w, create), EFI_SUCCESS);
    newArea = m.D().Writer.FlashDevice.MainArea;
  }, &erased);
  ASSERT_NE(newArea, oldArea) << "the write compacts";
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  const uint64_t call = CallToFail(GetParam(), writes, newArea);
  EXPECT_EQ(m.Apply(w, create, [&] { m.Flash().FailCall(host::Flash::Op::Write, call); }), EFI_DEVICE_ERROR)
      << "Write call " << call << " of " << writes.size();
  std::string problems;
  EXPECT_EQ(CompareModels(w, before, m.Observe(w, &problems)), "") << "in the running driver";
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CompareModels(w, before, m.Observe(w, &problems)), "") << "after a restart";
  EXPECT_EQ(problems, "");
  // The store takes the write again.
  ASSERT_EQ(m.Apply(w, create), EFI_SUCCESS);
  Model after = before;
  after[2] = create.data;
  EXPECT_EQ(CompareModels(w, after, m.Observe(w, &problems)), "");
}

TEST_P(FailedCommit, AFailedResetToDefaultsLeavesTheStartedDriverServingTheStore) {
  Workload w;
  w.vars = {{u"StdDefaults", DEFAULTS_VENDOR_GUID, kNvBsRt}, {u"Lang", kVendor, kNvBsRt}, {u"Keeper", kVendor, kNvBsRt}};
  ImageBuilder defaults(0x100);
  defaults.Head(u"Lang", kVendor, NVAR_FLAG_RUNTIME, {'e', 'n'});
  Machine m(0x1000);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.Apply(w, {Op::Set, 0, defaults.Copy()}), EFI_SUCCESS);
  ASSERT_EQ(m.Apply(w, {Op::Set, 1, {'f', 'r'}}), EFI_SUCCESS);  // the reset drops it: the store is rewritten
  ASSERT_EQ(m.Apply(w, {Op::Set, 2, Bytes(100, 0x4B)}), EFI_SUCCESS);
  const Model before = {{0, defaults.Copy()}, {1, {'f', 'r'}}, {2, Bytes(100, 0x4B)}};

  uint64_t erased = 0, newArea = 0;
  const auto writes = WritesOf(m, [&] {
    EXPECT_EQ(m.Boot({}, STORE_FLAG_RESET_DEFAULTS), EFI_SUCCESS);
    newArea = m.D().Writer.FlashDevice.MainArea;
  }, &erased);
  ASSERT_GT(erased, 0u) << "the reset rewrites the store";
  const uint64_t call = CallToFail(GetParam(), writes, newArea);
  EXPECT_EQ(m.Boot([&] { m.Flash().FailCall(host::Flash::Op::Write, call); }, STORE_FLAG_RESET_DEFAULTS),
            EFI_SUCCESS);
  std::string problems;
  EXPECT_EQ(CompareModels(w, before, m.Observe(w, &problems)), "") << "Write call " << call << " of " << writes.size();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CompareModels(w, before, m.Observe(w, &problems)), "") << "after a restart";
  EXPECT_EQ(problems, "");
}

INSTANTIATE_TEST_SUITE_P(Reliability, FailedCommit, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
