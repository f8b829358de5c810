/*
 * Turns the memory accounting's leak report into a GoogleTest result: an empty report passes, and
 * any text becomes the failure message.
 */
#include "support/host_checks.h"

::testing::AssertionResult NoLeaksSince(const host::Memory& memory, const host::MemorySnapshot& snapshot) {
  std::string report = memory.LeakReport(snapshot);
  if (report.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "memory not given back, or misused, since the snapshot:\n" << report;
}
