// GoogleTest checks over the host firmware's memory accounting.
//
//   auto before = fw.Snapshot();
//   ... operation ...
//   EXPECT_NO_LEAKS_SINCE(fw, before);
//
// fails, listing every block allocated since the snapshot and still
// outstanding, and every fault (double free, wrong free, boot service after
// ExitBootServices ...) recorded since.
#pragma once

#include <gtest/gtest.h>

#include "host/platform.h"

::testing::AssertionResult NoLeaksSince(const host::Memory& memory, const host::MemorySnapshot& snapshot);
inline ::testing::AssertionResult NoLeaksSince(const host::Firmware& fw, const host::MemorySnapshot& snapshot) {
  return NoLeaksSince(fw.Mem(), snapshot);
}

#define EXPECT_NO_LEAKS_SINCE(fw, snapshot) EXPECT_TRUE(NoLeaksSince((fw), (snapshot)))
#define ASSERT_NO_LEAKS_SINCE(fw, snapshot) ASSERT_TRUE(NoLeaksSince((fw), (snapshot)))
