// The store copy under compaction, QueryVariableInfo and recovery copies each
// variable from the walk that found it.  It must leave exactly the bytes, and
// answer exactly the status, of enumerating the source and copying each name
// with CopyVariable (support/reference_compaction.h), whatever the source
// holds: random stores of every kind of record, into empty and into partly
// filled targets, with and without a keep filter.
#include <gtest/gtest.h>

#include <random>

#include "support/image_builder.h"
#include "support/random_store.h"
#include "support/reference_compaction.h"
#include "writer/scratch.h"
#include "writer_fixture.h"

namespace {

using namespace writertest;

// Keeps every variable whose name does not start with 'B'.
bool NotB(Driver&, const void*, const CHAR16* name, const EFI_GUID*) { return name[0] != u'B'; }

struct Copy {
  EFI_STATUS status;
  Bytes image;
};

// A scratch store holding `prefill` (variables written first), then the copy
// of `source` by `copy`.
template <typename CopyFn>
Copy CopyInto(WriterRig& rig, VarStore& source, int prefill, CopyFn copy) {
  VarStore target{};
  EXPECT_EQ(CreateScratchStore(rig.d, target, source.Size, source.HeaderSize, source.Kind), EFI_SUCCESS);
  const char16_t* names[] = {u"Setup", u"Other", u"Lang"};
  for (int i = 0; i < prefill; ++i) EXPECT_EQ(Put(rig.d, target, names[i], kGuid1, {uint8_t(i)}), EFI_SUCCESS);
  Copy c{copy(target), Bytes(target.Begin, target.Begin + target.Size)};
  ScratchGive(rig.d, target.Begin);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
  return c;
}

TEST(StoreCopy, LeavesTheBytesOfCopyingEachNameAgain) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const size_t size = seed % 3 == 0 ? 0x800 : 0x2000;  // small ones fill up: the copy may not fit
    ImageBuilder b(size);
    FillRandomStore(b, rng);
    VarStore source = b.Store(seed % 5 == 0 ? 0 : VARSTORE_NON_VOLATILE);
    WriterRig rig;
    const int prefill = int(seed % 4) % 3;
    const bool filtered = seed % 7 == 0;
    Copy linear = CopyInto(rig, source, prefill, [&](VarStore& t) {
      return CopyVariables(rig.d, source, t, filtered ? NotB : nullptr, nullptr, nullptr);
    });
    Copy reference = CopyInto(rig, source, prefill, [&](VarStore& t) {
      return ReferenceCopyVariables(rig.d, source, t, filtered ? NotB : nullptr, nullptr);
    });
    EXPECT_EQ(linear.status, reference.status);
    EXPECT_EQ(linear.image, reference.image);
  }
}

// The table of the target's heads doubles as it fills, and once it would not
// fit half a scratch buffer the target is walked: the same bytes.  2,000
// heads against buffers of 32 KiB: the table grows from 1,024 to 2,048 slots,
// then is full.
TEST(StoreCopy, ATableThatGrowsAndThenFillsGivesTheSameCopy) {
  ImageBuilder b(0x8000);
  for (int i = 0; i < 2000; ++i) {
    const char16_t name[3] = {char16_t(u'A' + i % 52 + (i % 52 >= 26 ? 6 : 0)), char16_t(u'A' + i / 52), 0};
    b.Head(name, kGuid0, 0, {uint8_t(i)});
  }
  VarStore source = b.Store(VARSTORE_NON_VOLATILE);
  WriterRig rig(0x8000);
  Copy linear = CopyInto(rig, source, 2, [&](VarStore& t) {
    return CopyVariables(rig.d, source, t, nullptr, nullptr, nullptr);
  });
  Copy reference = CopyInto(rig, source, 2, [&](VarStore& t) { return ReferenceCopyVariables(rig.d, source, t); });
  EXPECT_EQ(linear.status, EFI_SUCCESS);
  EXPECT_EQ(linear.image, reference.image);
}

}  // namespace
