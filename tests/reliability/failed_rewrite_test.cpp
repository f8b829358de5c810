// A compaction over two areas whose rewrite fails before the first record:
// the erase of the other area, or the program of its header, answers an
// error (no power cut).  That area still holds the store as it was before an
// earlier compaction; the driver must go on from the area in service, so that
// a variable deleted since then stays deleted, now and after a restart.
#include <gtest/gtest.h>

#include <string>

#include "workload.h"
#include "writer/compaction.h"
#include "writer/scratch.h"

namespace reliability {
namespace {

struct FailedStep {
  const char* name;
  host::Flash::Op op;
};

class FailedRewrite : public ::testing::TestWithParam<FailedStep> {};

TEST_P(FailedRewrite, ADeletedVariableStaysDeleted) {
  Workload w;
  const EFI_GUID vendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  w.vars = {{u"Victim", vendor, 0x07}, {u"Keeper", vendor, 0x07}};
  Machine m(0x1000);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // The compaction as the core write runs it: build, commit, and after a
  // failed commit the recovery.
  auto compact = [&] {
    VarStore& nv = *m.D().Store.List.NvStore;
    VarStore image{};
    EXPECT_EQ(BuildCompactedStore(m.D(), nv, nullptr, nullptr, image, nullptr), EFI_SUCCESS);
    EFI_STATUS committed = CommitCompactedStore(m.D(), nv, image, nv.Device);
    ScratchGive(m.D(), image.Begin);
    if (EFI_ERROR(committed)) (void)CheckAndRecoverStore(m.D(), &nv);
    return committed;
  };
  ASSERT_EQ(m.Apply(w, {Op::Set, 0, {1, 2, 3}}), EFI_SUCCESS);
  ASSERT_EQ(m.Apply(w, {Op::Set, 1, {4}}), EFI_SUCCESS);
  ASSERT_EQ(compact(), EFI_SUCCESS);
  ASSERT_EQ(compact(), EFI_SUCCESS);  // both areas now hold "Victim"
  ASSERT_EQ(m.Apply(w, {Op::Delete, 0, {}}), EFI_SUCCESS);

  m.Flash().FailCall(GetParam().op, 1);
  EXPECT_EQ(compact(), EFI_DEVICE_ERROR);
  const Model expected = {{1, {4}}};
  std::string problems;
  EXPECT_EQ(CompareModels(w, expected, m.Observe(w, &problems)), "") << "in the running driver";
  ASSERT_EQ(m.Apply(w, {Op::Set, 1, {5}}), EFI_SUCCESS);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CompareModels(w, {{1, {5}}}, m.Observe(w, &problems)), "") << "after a write and a restart";
  EXPECT_EQ(problems, "");
}

const FailedStep kSteps[] = {
    {"erase", host::Flash::Op::Erase},
    {"enable_writes", host::Flash::Op::EnableWrites},
    {"header_write", host::Flash::Op::Write},
};

INSTANTIATE_TEST_SUITE_P(Reliability, FailedRewrite, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
