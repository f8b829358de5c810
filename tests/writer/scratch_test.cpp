// The ScratchPool: three equal buffers handed out lowest first.
#include <gtest/gtest.h>

#include <vector>

#include "state/driver.h"
#include "writer/scratch.h"

namespace {

TEST(ScratchPool, HandsOutThreeEqualBuffersLowestFirst) {
  Driver d;
  std::vector<UINT8> pool(3000 + 2);  // total / 3 with integer division: 1000
  d.Store.List.ScratchBase = pool.data();
  d.Store.List.ScratchSize = UINT32(pool.size());
  UINT8* base = pool.data();

  EXPECT_EQ(ScratchTake(d, 1001), nullptr);  // one byte more than a third, even when all are free
  UINT8* a = ScratchTake(d, 1000);
  UINT8* b = ScratchTake(d, 0);
  UINT8* c = ScratchTake(d, 10);
  EXPECT_EQ(a, base);
  EXPECT_EQ(b, base + 1000);
  EXPECT_EQ(c, base + 2000);
  EXPECT_EQ(ScratchTake(d, 1), nullptr);  // all three in use

  ScratchGive(d, b + 1);  // inside a buffer but not at its start: nothing
  EXPECT_EQ(ScratchTake(d, 1), nullptr);
  ScratchGive(d, pool.data() + 3000);  // outside
  ScratchGive(d, nullptr);
  EXPECT_EQ(ScratchTake(d, 1), nullptr);

  ScratchGive(d, b);
  EXPECT_EQ(ScratchTake(d, 1), b);  // the freed one comes back
  ScratchGive(d, a);
  ScratchGive(d, c);
  ScratchGive(d, b);
  EXPECT_EQ(d.Writer.ScratchInUse, 0);
  EXPECT_EQ(ScratchTake(d, 5), a);
  ScratchGive(d, a);
}

TEST(ScratchPool, WithoutAnAllocationAnswersNull) {
  Driver d;
  EXPECT_EQ(ScratchTake(d, 0), nullptr);
  EXPECT_EQ(ScratchBufferSize(d), 0u);
  ScratchGive(d, reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(d.Writer.ScratchInUse, 0);
}

}  // namespace
