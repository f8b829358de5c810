// Power lost while the 3-byte link of a continuation record is programmed.
//
// An update appends a complete continuation record, then programs the Next
// field of the chain's last record (all ones until then) with the offset to it.
// A cut inside that one Write leaves Next neither all ones nor the offset: one
// or two of its bytes programmed, or a byte with only some of its bits
// cleared.  After the restart the variable must show its old value or its new
// one, its neighbour its value, and the next write must keep both.  The chain's
// last record is the head (the variable's first update, here the store's first
// record) or a continuation (a later one).
#include <gtest/gtest.h>

#include <string>

#include "store/format.h"
#include "workload.h"

namespace reliability {
namespace {

struct LinkCase {
  const char* name;
  int earlierUpdates;  // 0: the link goes into the head; 1: into a continuation
  uint64_t linkBytes;  // link bytes programmed before the power goes
  bool torn;           // the next link byte is left half-programmed (a cut between two
                       // Writes tears nothing, so the first link byte cannot be torn)
};

class LinkCut : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkCut, TheVariableShowsItsOldOrNewValue) {
  const LinkCase& c = GetParam();
  Workload w;
  w.vars.push_back({u"BootOrder", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS});
  w.vars.push_back({u"Timeout", w.vars[0].guid, w.vars[0].attributes});
  w.ops.push_back({Op::Set, 0, {1, 0, 2, 0}});
  w.ops.push_back({Op::Set, 1, {5, 0}});  // a neighbour that must not change
  for (int i = 0; i < c.earlierUpdates; ++i) w.ops.push_back({Op::Set, 0, {2, 0, 1, 0}});
  Op update{Op::Set, 0, {3, 0, 1, 0, 2, 0}};

  Machine m(0x2000);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Model before;
  for (const Op& op : w.ops) {
    ASSERT_EQ(m.Apply(w, op), EFI_SUCCESS) << Describe(w, op);
    ApplyToModel(op, before);
  }
  Model after = before;
  ApplyToModel(update, after);
  std::vector<uint8_t> flashBefore = m.Flash().Snapshot();

  // Where the link lies among the update's programmed bytes.
  m.ClearLog();
  uint64_t p0 = m.Flash().Stats().BytesProgrammed;
  ASSERT_EQ(m.Apply(w, update), EFI_SUCCESS);
  uint64_t programmed = m.Flash().Stats().BytesProgrammed - p0;
  ASSERT_FALSE(m.Writes().empty());
  const WriteCall& link = m.Writes().back();
  ASSERT_TRUE(IsLinkWrite(link, flashBefore)) << "the update's last Write is its link";

  m.Flash().Restore(flashBefore);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  m.Flash().CutPowerAfterProgrammedBytes(programmed - link.length + c.linkBytes, c.torn);
  (void)m.Apply(w, update);
  ASSERT_TRUE(m.Flash().PoweredOff());

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  std::string problems;
  Model seen = m.Observe(w, &problems);
  EXPECT_EQ(problems, "");
  std::string asOld = CompareModels(w, before, seen);
  std::string asNew = CompareModels(w, after, seen);
  std::string cut = "power cut after " + std::to_string(c.linkBytes) + " of the 3 link bytes" +
                    (c.torn ? ", the next one torn" : "");
  EXPECT_TRUE(asOld.empty() || asNew.empty())
      << cut << "; against the old value:" << asOld << "\n against the new value:" << asNew;

  // The next write, and a restart, keep what the store held.
  Model& kept = asNew.empty() ? after : before;
  Op next{Op::Set, 1, {6, 0}};
  ASSERT_EQ(m.Apply(w, next), EFI_SUCCESS);
  ApplyToModel(next, kept);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  seen = m.Observe(w, &problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(CompareModels(w, kept, seen), "") << cut << ", then a write of \"Timeout\" and a restart";
}

const LinkCase kLinkCases[] = {
    {"head_before_link", 0, 0, false},
    {"head_one_byte", 0, 1, false},
    {"head_second_byte_torn", 0, 1, true},
    {"head_two_bytes", 0, 2, false},
    {"head_last_byte_torn", 0, 2, true},
    {"continuation_one_byte", 1, 1, false},
    {"continuation_two_bytes", 1, 2, false},
    {"continuation_last_byte_torn", 1, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Reliability, LinkCut, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability

namespace reliability {
namespace {

// A link torn part way may hold any value that still has every bit of the
// link set: also the distance to the end of the new continuation, that is to
// the free pointer.  Such a Next reaches no record, and the next record
// written there must not become part of the variable.
TEST(LinkCut, ALinkTornToPointAtTheFreePointerIsCompleted) {
  const EFI_GUID global = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  const UINT32 nvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const Op update{Op::Set, 0, {3, 0, 1, 0, 2, 0}};
  // A neighbour whose size makes the distance to the free pointer keep every
  // bit of the link (a value a tear can leave).
  for (uint8_t neighbour = 1; neighbour < 40; ++neighbour) {
    Workload w;
    w.vars.push_back({u"BootOrder", global, nvBsRt});
    w.vars.push_back({u"Timeout", global, nvBsRt});
    w.vars.push_back({u"Fresh", {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}, nvBsRt});
    w.ops.push_back({Op::Set, 0, {1, 0, 2, 0}});
    w.ops.push_back({Op::Set, 1, Bytes(2 * neighbour, 5)});
    Machine m(0x2000);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    Model before;
    for (const Op& op : w.ops) {
      ASSERT_EQ(m.Apply(w, op), EFI_SUCCESS);
      ApplyToModel(op, before);
    }
    Model after = before;
    ApplyToModel(update, after);
    const std::vector<uint8_t> flashBefore = m.Flash().Snapshot();
    m.ClearLog();
    uint64_t p0 = m.Flash().Stats().BytesProgrammed;
    ASSERT_EQ(m.Apply(w, update), EFI_SUCCESS);
    const uint64_t programmed = m.Flash().Stats().BytesProgrammed - p0;
    const WriteCall link = m.Writes().back();
    ASSERT_TRUE(IsLinkWrite(link, flashBefore));
    const uint64_t tail = link.address - offsetof(NvarHeader, Next);
    // The link holds the distance from the tail to the new continuation.
    const uint64_t distance = m.Flash().Peek(link.address) | uint64_t(m.Flash().Peek(link.address + 1)) << 8 |
                              uint64_t(m.Flash().Peek(link.address + 2)) << 16;
    const uint64_t continuation = tail + distance;
    const uint64_t size = m.Flash().Peek(continuation + 4) | uint64_t(m.Flash().Peek(continuation + 5)) << 8;
    const uint64_t toFree = distance + size;
    if ((toFree & distance) != distance) continue;

    // The update, cut before its link; then the link torn to the distance to the free pointer.
    m.Flash().Restore(flashBefore);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    m.Flash().CutPowerAfterProgrammedBytes(programmed - link.length);
    (void)m.Apply(w, update);
    ASSERT_TRUE(m.Flash().PoweredOff());
    const uint8_t torn[3] = {uint8_t(toFree), uint8_t(toFree >> 8), uint8_t(toFree >> 16)};
    m.Flash().Poke(link.address, torn, 3);

    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    std::string problems;
    Model seen = m.Observe(w, &problems);
    EXPECT_EQ(CompareModels(w, after, seen), "") << "the interrupted link is completed";
    ASSERT_EQ(m.Apply(w, {Op::Set, 2, {7, 7, 7, 7}}), EFI_SUCCESS);
    after[2] = {7, 7, 7, 7};
    EXPECT_EQ(CompareModels(w, after, m.Observe(w, &problems)), "") << "after a record written at the free pointer";
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(CompareModels(w, after, m.Observe(w, &problems)), "") << "after a restart";
    EXPECT_EQ(problems, "");
    return;
  }
  FAIL() << "no neighbour size gives a distance to the free pointer that keeps the link's bits";
}

}  // namespace
}  // namespace reliability
