// SMRAM and boot-services pool: accounting, misuse, failure injection, the arena itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/memory.h"
#include "host/platform.h"
#include "support/host_checks.h"

namespace {

using host::Firmware;
using host::MemKind;

// Exercises the host's memory model, in which SMM pool and SMM pages come from an SMRAM arena and
// boot-services pool lies outside it. Blocks are recorded by kind, size and serial number, so a
// snapshot taken before an operation shows afterwards what it failed to give back. Wrong frees
// return an error and add a fault, which the leak check reports as well. Allocation failures can
// be armed by request number and kind, and the tests use this to drive error paths. The helpers
// here allocate and expect success, leaving the free to the caller.
void* SmmPool(const PlatformOps* ops, size_t size) {
  void* p = nullptr;
  EXPECT_EQ(ops->SmmAllocatePool(ops->Context, EfiRuntimeServicesData, size, &p), EFI_SUCCESS);
  return p;
}

// Returns the address as an integer, as the page services do; the caller must free it with the
// same page count.
EFI_PHYSICAL_ADDRESS SmmPages(const PlatformOps* ops, size_t pages) {
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(ops->SmmAllocatePages(ops->Context, EfiRuntimeServicesData, pages, &a), EFI_SUCCESS);
  return a;
}

// Allocates from the Memory object directly, while the tests free through ops->FreePool; both work
// on the same records.
void* BootPool(Firmware& fw, size_t size) {
  void* p = nullptr;
  EXPECT_EQ(fw.Mem().AllocatePool(MemKind::BootPool, EfiBootServicesData, size, &p), EFI_SUCCESS);
  return p;
}

TEST(Memory, AccountsOutstandingBlocksByKind) {
  Firmware fw;
  const PlatformOps* ops = fw.Ops();
  void* early = SmmPool(ops, 100);  // taken before the snapshot: start-up memory
  auto before = fw.Snapshot();

  void* pool = SmmPool(ops, 40);
  EFI_PHYSICAL_ADDRESS pages = SmmPages(ops, 3);
  void* boot = BootPool(fw, 7);
  EXPECT_EQ(fw.Mem().OutstandingBlocks(MemKind::SmmPool), 2u);
  // Sizes are counted as requested, 100 + 40, without rounding or overhead.
  EXPECT_EQ(fw.Mem().OutstandingBytes(MemKind::SmmPool), 140u);
  EXPECT_EQ(fw.Mem().OutstandingBlocks(MemKind::SmmPages), 1u);
  EXPECT_EQ(fw.Mem().OutstandingBytes(MemKind::SmmPages), 3u * 4096);
  EXPECT_EQ(fw.Mem().OutstandingBlocks(MemKind::BootPool), 1u);

  auto leaked = fw.Mem().OutstandingSince(before);
  // The early block is older than the snapshot and is left out; the other three are listed in the
  // order they were taken.
  ASSERT_EQ(leaked.size(), 3u);
  EXPECT_EQ(leaked[0].Kind, MemKind::SmmPool);
  EXPECT_EQ(leaked[0].Address, pool);
  EXPECT_EQ(leaked[0].Size, 40u);
  EXPECT_EQ(leaked[1].Kind, MemKind::SmmPages);
  EXPECT_EQ(leaked[1].Size, 3u * 4096);
  EXPECT_EQ(leaked[2].Kind, MemKind::BootPool);
  EXPECT_LT(leaked[0].Serial, leaked[1].Serial);

  // The check itself must catch the leak and name the blocks.
  auto verdict = NoLeaksSince(fw, before);
  EXPECT_FALSE(verdict);
  std::string msg = verdict.message();
  EXPECT_NE(msg.find("SMM pool block"), std::string::npos) << msg;
  EXPECT_NE(msg.find("SMM pages block"), std::string::npos) << msg;
  EXPECT_NE(msg.find("boot-services pool block"), std::string::npos) << msg;

  EXPECT_EQ(ops->SmmFreePool(ops->Context, pool), EFI_SUCCESS);
  EXPECT_EQ(ops->SmmFreePages(ops->Context, pages, 3), EFI_SUCCESS);
  EXPECT_FALSE(NoLeaksSince(fw, before));  // the boot-services block is still out
  EXPECT_EQ(ops->FreePool(ops->Context, boot), EFI_SUCCESS);
  EXPECT_NO_LEAKS_SINCE(fw, before);
  // What was taken before the snapshot is no leak of the operation, and freeing it is no fault.
  EXPECT_EQ(fw.Mem().OutstandingBlocks(MemKind::SmmPool), 1u);
  EXPECT_EQ(ops->SmmFreePool(ops->Context, early), EFI_SUCCESS);
  EXPECT_NO_LEAKS_SINCE(fw, before);
}

TEST(Memory, SmmMemoryLiesInSmramAndBootPoolOutside) {
  Firmware fw;
  const PlatformOps* ops = fw.Ops();
  SmramRange ranges[2] = {};
  ASSERT_EQ(ops->GetSmramRanges(ops->Context, ranges, 2), 1u);
  // With no array to fill, the call still returns the number of ranges, so a caller can ask for
  // the count first.
  EXPECT_EQ(ops->GetSmramRanges(ops->Context, nullptr, 0), 1u);
  auto inRange = [&](const void* p, size_t n) {
    auto a = reinterpret_cast<uintptr_t>(p);
    // The end is compared with <=, because a block may finish exactly at the end of the range.
    return a >= ranges[0].PhysicalStart && a + n <= ranges[0].PhysicalStart + ranges[0].PhysicalSize;
  };

  void* pool = SmmPool(ops, 33);
  EFI_PHYSICAL_ADDRESS pages = SmmPages(ops, 2);
  void* boot = BootPool(fw, 33);
  EXPECT_TRUE(inRange(pool, 33));
  EXPECT_TRUE(inRange(reinterpret_cast<void*>(pages), 8192));
  EXPECT_FALSE(inRange(boot, 1));
  EXPECT_TRUE(fw.Mem().InSmram(pool, 33));
  EXPECT_FALSE(fw.Mem().InSmram(boot, 33));
  EXPECT_FALSE(fw.Mem().OverlapsSmram(boot, 33));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 16, 0u);
  EXPECT_EQ(pages % 4096, 0u);

  // A range that starts outside and runs into SMRAM overlaps it without lying in it.
  auto* base = fw.Mem().SmramBase();
  EXPECT_TRUE(fw.Mem().OverlapsSmram(base - 8, 16));
  EXPECT_FALSE(fw.Mem().InSmram(base - 8, 16));
  EXPECT_FALSE(fw.Mem().OverlapsSmram(base - 8, 8));
  // The range starts on the last SMRAM byte, so one shared byte is enough to overlap, although the
  // other 99 lie outside.
  EXPECT_TRUE(fw.Mem().OverlapsSmram(base + fw.Mem().SmramSize() - 1, 100));
  EXPECT_FALSE(fw.Mem().InSmram(base + fw.Mem().SmramSize() - 1, 2));
  EXPECT_FALSE(fw.Mem().OverlapsSmram(base + fw.Mem().SmramSize(), 100));
  EXPECT_TRUE(fw.Mem().OverlapsSmram(reinterpret_cast<void*>(~uintptr_t(0) - 4), 100));  // wraps: overlaps

  // The block holding an interior address is found.
  const host::BlockInfo* b = fw.Mem().FindBlock(static_cast<uint8_t*>(pool) + 32);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Address, pool);
  // The block has 33 bytes, so offset 32 is its last one and offset 33 belongs to no block, even
  // if alignment leaves a gap there.
  EXPECT_EQ(fw.Mem().FindBlock(static_cast<uint8_t*>(pool) + 33), nullptr);

  ops->SmmFreePool(ops->Context, pool);
  ops->SmmFreePages(ops->Context, pages, 2);
  ops->FreePool(ops->Context, boot);
}

// Misuse answers an error and leaves a fault the leak check reports.
TEST(Memory, RecordsMisuseAsFaults) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and work only on the Firmware
    // they are given. Each must return the status of the wrong call and still free what it
    // allocated.
    EFI_STATUS (*misuse)(Firmware& fw);
    EFI_STATUS expected;
    const char* words;
  };
  const Case cases[] = {
      {"double SmmFreePool",
       [](Firmware& fw) {
         void* p = SmmPool(fw.Ops(), 8);
         fw.Ops()->SmmFreePool(fw.Ops()->Context, p);
         return fw.Ops()->SmmFreePool(fw.Ops()->Context, p);
       },
       EFI_INVALID_PARAMETER, "freed twice"},
      {"boot FreePool of an SMM pool block",
       [](Firmware& fw) {
         void* p = SmmPool(fw.Ops(), 8);
         EFI_STATUS s = fw.Ops()->FreePool(fw.Ops()->Context, p);
         fw.Ops()->SmmFreePool(fw.Ops()->Context, p);  // the block is still there to give back
         return s;
       },
       EFI_INVALID_PARAMETER, "FreePool of SMM pool block"},
      {"SmmFreePool of a boot-services block",
       [](Firmware& fw) {
         void* p = BootPool(fw, 8);
         EFI_STATUS s = fw.Ops()->SmmFreePool(fw.Ops()->Context, p);
         fw.Ops()->FreePool(fw.Ops()->Context, p);
         return s;
       },
       EFI_INVALID_PARAMETER, "SmmFreePool of boot-services pool block"},
      {"SmmFreePool inside a block",
       [](Firmware& fw) {
         auto* p = static_cast<uint8_t*>(SmmPool(fw.Ops(), 64));
         // p + 16 has the alignment of a real pool block, so only the block records can reveal
         // that it is not the start of one.
         EFI_STATUS s = fw.Ops()->SmmFreePool(fw.Ops()->Context, p + 16);
         fw.Ops()->SmmFreePool(fw.Ops()->Context, p);
         return s;
       },
       EFI_INVALID_PARAMETER, "inside SMM pool block"},
      {"SmmFreePool of null",
       [](Firmware& fw) { return fw.Ops()->SmmFreePool(fw.Ops()->Context, nullptr); }, EFI_INVALID_PARAMETER,
       "null"},
      {"SmmFreePages with another count",
       [](Firmware& fw) {
         EFI_PHYSICAL_ADDRESS a = SmmPages(fw.Ops(), 2);
         // Pages go back as a whole: one page of a two-page block is refused, and the block stays
         // allocated until the call with 2.
         EFI_STATUS s = fw.Ops()->SmmFreePages(fw.Ops()->Context, a, 1);
         fw.Ops()->SmmFreePages(fw.Ops()->Context, a, 2);
         return s;
       },
       EFI_INVALID_PARAMETER, "1 pages for SMM pages block"},
      {"SmmFreePages of a pool block",
       [](Firmware& fw) {
         void* p = SmmPool(fw.Ops(), 4096);
         // The address is a pool block and not a page block, which is answered with EFI_NOT_FOUND
         // where the other cases give EFI_INVALID_PARAMETER.
         EFI_STATUS s = fw.Ops()->SmmFreePages(fw.Ops()->Context, reinterpret_cast<uintptr_t>(p), 1);
         fw.Ops()->SmmFreePool(fw.Ops()->Context, p);
         return s;
       },
       EFI_NOT_FOUND, "SmmFreePages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new firmware for each case, so the count of one fault below cannot include an earlier
    // case.
    Firmware fw;
    auto before = fw.Snapshot();
    EXPECT_EQ(c.misuse(fw), c.expected);
    // Exactly one fault also shows that the clean-up free inside the lambda was accepted after the
    // wrong call.
    ASSERT_EQ(fw.Faults().Count(), 1u);
    EXPECT_NE(fw.Faults().Entries()[0].find(c.words), std::string::npos) << fw.Faults().Entries()[0];
    EXPECT_TRUE(fw.Mem().OutstandingSince(before).empty());  // only the fault remains
    EXPECT_FALSE(NoLeaksSince(fw, before));
    // Faults are judged against the snapshot too: one taken now already includes the fault, so the
    // check passes again.
    EXPECT_TRUE(NoLeaksSince(fw, fw.Snapshot()));
  }
}

TEST(Memory, SmmMemoryTakesOnlyRuntimeTypes) {
  Firmware fw;
  const PlatformOps* ops = fw.Ops();
  void* p = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(ops->SmmAllocatePool(ops->Context, EfiBootServicesData, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ops->SmmAllocatePages(ops->Context, EfiBootServicesData, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ops->SmmAllocatePages(ops->Context, EfiRuntimeServicesData, 0, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ops->SmmAllocatePool(ops->Context, EfiRuntimeServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  // Argument checks come before counting, so the request numbers used for failure injection refer
  // to well-formed requests only.
  EXPECT_EQ(fw.Mem().Requests(), 0u);  // refused before they count as requests
}

TEST(Memory, FailureInjectionCountsRequestsOfTheChosenKinds) {
  Firmware fw;
  const PlatformOps* ops = fw.Ops();
  // Frees at once what it gets, so the status depends on the armed failure and not on how full the
  // arena is.
  auto alloc = [&](MemKind kind) -> EFI_STATUS {
    void* p = nullptr;
    EFI_PHYSICAL_ADDRESS a = 0;
    EFI_STATUS s;
    if (kind == MemKind::SmmPages) {
      s = ops->SmmAllocatePages(ops->Context, EfiRuntimeServicesData, 1, &a);
      if (s == EFI_SUCCESS) ops->SmmFreePages(ops->Context, a, 1);
    } else {
      s = fw.Mem().AllocatePool(kind, EfiRuntimeServicesData, 16, &p);
      if (s == EFI_SUCCESS) fw.Mem().FreePool(kind, p);
    }
    return s;
  };

  // The third request fails, once.
  fw.Mem().FailNthAllocation(3);
  // Without a kind filter all three kinds advance the count: pool is 1, boot pool is 2, and the
  // pages request is 3 and fails. The fourth succeeds because the failure is used up.
  EXPECT_EQ(alloc(MemKind::SmmPool), EFI_SUCCESS);
  EXPECT_EQ(alloc(MemKind::BootPool), EFI_SUCCESS);
  EXPECT_EQ(alloc(MemKind::SmmPages), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(alloc(MemKind::SmmPages), EFI_SUCCESS);
  EXPECT_EQ(fw.Mem().InjectedFailures(), 1u);

  // Only pages count, and fail.
  fw.Mem().FailNthAllocation(2, host::kSmmPages);
  // Arming starts a new count. Pages are request 1, the pool and boot pool requests are not
  // counted, and the next pages request is number 2 and fails.
  EXPECT_EQ(alloc(MemKind::SmmPages), EFI_SUCCESS);
  EXPECT_EQ(alloc(MemKind::SmmPool), EFI_SUCCESS);
  EXPECT_EQ(alloc(MemKind::BootPool), EFI_SUCCESS);
  EXPECT_EQ(alloc(MemKind::SmmPages), EFI_OUT_OF_RESOURCES);

  // From the second request of SMM pool on, every one fails.
  fw.Mem().FailAllocationsFrom(2, host::kSmmPool);
  EXPECT_EQ(alloc(MemKind::SmmPool), EFI_SUCCESS);
  EXPECT_EQ(alloc(MemKind::SmmPool), EFI_OUT_OF_RESOURCES);
  // Boot pool is outside the filter, so it succeeds even while SMM pool requests are failing.
  EXPECT_EQ(alloc(MemKind::BootPool), EFI_SUCCESS);
  EXPECT_EQ(alloc(MemKind::SmmPool), EFI_OUT_OF_RESOURCES);
  // Only the two failures since the last arming are counted; the two from the earlier rounds are
  // gone.
  EXPECT_EQ(fw.Mem().InjectedFailures(), 2u);
  fw.Mem().StopFailing();
  EXPECT_EQ(alloc(MemKind::SmmPool), EFI_SUCCESS);
  // An injected failure is a normal answer to the caller and leaves no fault.
  EXPECT_TRUE(fw.Faults().Entries().empty());
}

// The sweep a test runs over an operation: fail each allocation in turn and
// check that every path gives back what it took.
TEST(Memory, FailureSweepFindsALeakyErrorPath) {
  Firmware fw;
  const PlatformOps* ops = fw.Ops();
  // Takes two buffers; on the second failing it forgets the first.
  auto leaky = [&]() -> EFI_STATUS {
    void* a;
    void* b;
    if (ops->SmmAllocatePool(ops->Context, EfiRuntimeServicesData, 10, &a) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    if (ops->SmmAllocatePool(ops->Context, EfiRuntimeServicesData, 20, &b) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    ops->SmmFreePool(ops->Context, b);
    ops->SmmFreePool(ops->Context, a);
    return EFI_SUCCESS;
  };
  std::vector<uint64_t> leakingSteps;
  // Has no upper bound: the loop ends in the first round whose armed failure is never reached,
  // which means that all requests of the operation have had their turn.
  for (uint64_t n = 1;; ++n) {
    // Taken anew in each round, so the block lost in round 2 is not charged to round 3.
    auto before = fw.Snapshot();
    fw.Mem().FailNthAllocation(n);
    EFI_STATUS s = leaky();
    // Arming resets the count, so a value above zero means that the failure happened in this
    // round.
    bool fired = fw.Mem().InjectedFailures() > 0;
    fw.Mem().StopFailing();
    // Round 1 fails before anything is taken. Round 2 fails on the 20-byte request while the
    // 10-byte block is still held, so 2 is recorded.
    if (!fw.Mem().OutstandingSince(before).empty()) leakingSteps.push_back(n);
    if (!fired) {
      EXPECT_EQ(s, EFI_SUCCESS);
      // The operation makes two requests, so 3 is the first number that is never reached.
      EXPECT_EQ(n, 3u);
      break;
    }
    EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(leakingSteps, std::vector<uint64_t>{2});
}

// The arena reuses what is given back, coalesces neighbours, and runs out cleanly.
TEST(Memory, ArenaReusesAndCoalescesFreedSpace) {
  // A Memory without a Firmware around it, small enough at 65536 bytes to be filled quickly.
  host::Memory mem(64 * 1024);
  std::vector<void*> blocks;
  for (;;) {
    void* p;
    EFI_STATUS s = mem.AllocatePool(MemKind::SmmPool, EfiRuntimeServicesData, 1000, &p);
    if (s != EFI_SUCCESS) {
      EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
      break;
    }
    blocks.push_back(p);
  }
  // At most 65 blocks of 1000 bytes could fit without overhead; the lower bound of 40 leaves room
  // for what the arena spends around each block.
  ASSERT_GT(blocks.size(), 40u);
  EFI_PHYSICAL_ADDRESS a;
  // The space left could not hold another 1000 bytes, so 4 pages, 16384 bytes, cannot fit either.
  EXPECT_EQ(mem.AllocatePages(EfiRuntimeServicesData, 4, &a), EFI_OUT_OF_RESOURCES);
  // The freed pieces have to merge: the 14 pages asked for next are 57344 contiguous bytes, far
  // more than one freed block offers.
  for (void* p : blocks) ASSERT_EQ(mem.FreePool(MemKind::SmmPool, p), EFI_SUCCESS);
  // Once everything is back, one block nearly as large as the arena fits again.
  ASSERT_EQ(mem.AllocatePages(EfiRuntimeServicesData, 14, &a), EFI_SUCCESS);
  ASSERT_EQ(mem.FreePages(a, 14), EFI_SUCCESS);
  // Many more rounds than the arena holds at once.
  for (int i = 0; i < 2000; ++i) {
    // 2000 rounds of 3000 bytes make 6000000 bytes, about 91 times the arena, so this runs out
    // early unless freed space is used again.
    void* p;
    ASSERT_EQ(mem.AllocatePool(MemKind::SmmPool, EfiRuntimeServicesData, 3000, &p), EFI_SUCCESS) << i;
    // Writes the whole block, so under AddressSanitizer a reused block that was still poisoned
    // would be reported.
    std::memset(p, i, 3000);
    ASSERT_EQ(mem.FreePool(MemKind::SmmPool, p), EFI_SUCCESS);
  }
  EXPECT_EQ(mem.Faults().Count(), 0u);
  EXPECT_EQ(mem.OutstandingBlocks(MemKind::SmmPool), 0u);
}

TEST(Memory, FirmwaresAreIndependent) {
  Firmware a, b;
  void* p = SmmPool(a.Ops(), 8);
  EXPECT_TRUE(a.Mem().InSmram(p));
  EXPECT_FALSE(b.Mem().InSmram(p));
  // The block belongs to a, so b refuses it and records the fault on its own side. The refusal
  // leaves the block allocated, and a can still free it below.
  EXPECT_EQ(b.Ops()->SmmFreePool(b.Ops()->Context, p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.Faults().Count(), 1u);
  EXPECT_EQ(a.Faults().Count(), 0u);
  EXPECT_EQ(a.Ops()->SmmFreePool(a.Ops()->Context, p), EFI_SUCCESS);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That query sits in
// a nested #if because a preprocessor without it could not parse the call.
#define HOST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_TEST_ASAN 1
#endif
#endif

// Under AddressSanitizer, SMRAM blocks have the heap's protection: an overrun
// into the red zone, a read past the last page and a use after free are reported.
TEST(MemoryDeathTest, SanitizerGuardsSmramBlocks) {
#if !defined(HOST_TEST_ASAN)
  GTEST_SKIP() << "built without AddressSanitizer";
#else
  // In this style the child process runs the test again from the start up to the death statement,
  // so it makes its own firmware and blocks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Firmware fw;
  const PlatformOps* ops = fw.Ops();
  // volatile keeps the compiler from dropping reads and writes whose results are not used, which
  // would leave the sanitizer nothing to report.
  auto* pool = static_cast<volatile uint8_t*>(SmmPool(ops, 24));
  auto* pages = reinterpret_cast<volatile uint8_t*>(SmmPages(ops, 1));
  // The last byte of each block has to be usable, which shows that the poisoned area starts
  // exactly at the block's end.
  pool[23] = 1;
  pages[4095] = 1;
  // The report is use-after-poison and not a heap overflow, because the arena marks its own memory
  // instead of taking each block from the heap.
  EXPECT_DEATH(pool[24] = 1, "use-after-poison");
  EXPECT_DEATH((void)pages[4096], "use-after-poison");
  ops->SmmFreePool(ops->Context, const_cast<uint8_t*>(pool));
  EXPECT_DEATH((void)pool[0], "use-after-poison");
  // The failing accesses died in child processes, so this process still owns the pages and has to
  // free them.
  ops->SmmFreePages(ops->Context, reinterpret_cast<uintptr_t>(pages), 1);
#endif
}

}  // namespace
