// The host flash model: NOR rules, persistence, fault injection, counters.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/flash.h"
#include "host/platform.h"
#include "temp_file.h"

namespace {

// Drives the host flash model through the same access table a driver would use, and checks what
// ends up in the part, in its backing file or caller memory, and in its counters. Most tests share
// a fixture that builds a new part on a temporary file, enables writes, arms a fault or power cut
// if one is wanted, then makes the calls. Results are read back through the table while the part
// has power, or through Snapshot, Peek and the file itself when it does not. After a cut the order
// is PowerOn, then EnableWrites, then new programs or erases.
constexpr uint64_t kBase = 0xFF000000;
// Four erase blocks of 4096 bytes, so valid offsets run from 0 to 16383 and block n starts at n *
// 4096.
constexpr uint64_t kSize = 4 * 4096;

// Opens its own stream on the path, so it sees only what has reached the file, not what the model
// holds in memory. A file that cannot be opened gives an empty vector, so check the size before
// indexing where that could happen.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Member order matters: `flash` is built from the path of `file`, and `fa` is obtained from
// `flash`, so each must be declared after the one it needs. GoogleTest builds a new fixture for
// each test, so counters, armed faults and contents do not carry over.
class FlashModel : public ::testing::Test {
 protected:
  TempFile file;
  host::Flash flash{file.Path(), kBase, kSize};
  FlashAccess* fa = flash.Access();

  // Takes an offset from kBase, not an address, and hands the status back unchecked so that tests
  // can also expect refusals and injected failures.
  EFI_STATUS Program(uint64_t at, std::vector<uint8_t> bytes) {
    return fa->Write(kBase + at, bytes.size(), bytes.data());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // read the test goes on with the buffer as it is. The call goes through the table, so it adds to
  // the read counters, uses up an armed read fault and fails while the power is off.
  std::vector<uint8_t> Read(uint64_t at, uint64_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_EQ(fa->Read(kBase + at, n, out.data()), EFI_SUCCESS);
    return out;
  }
};

// The file has its full length of 0xFF bytes before the first call is made, and reading needs no
// EnableWrites.
TEST_F(FlashModel, NewPartIsErasedAndTheProtocolYieldsItsTable) {
  EXPECT_EQ(FileBytes(file.Path()), std::vector<uint8_t>(kSize, 0xFF));
  FlashAccess* got = nullptr;
  ASSERT_EQ(flash.Protocol()->GetFlashAccess(&got), EFI_SUCCESS);
  EXPECT_EQ(got, fa);
  EXPECT_EQ(Read(0, 16), std::vector<uint8_t>(16, 0xFF));
}

// Follows the route of a driver that knows only the GUID: locate the protocol, cast the untyped
// interface, ask it for the table. Comparing with `fa` shows that this route ends at the same part
// and not at a copy.
TEST_F(FlashModel, TheDriverLocatesItThroughTheSmmProtocolDatabase) {
  host::Firmware fw;
  ASSERT_NE(flash.InstallInto(fw), nullptr);
  const PlatformOps* ops = fw.Ops();
  void* iface = nullptr;
  ASSERT_EQ(ops->SmmLocateProtocol(ops->Context, &FLASH_ACCESS_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  FlashAccess* got = nullptr;
  ASSERT_EQ(static_cast<FlashAccessProtocol*>(iface)->GetFlashAccess(&got), EFI_SUCCESS);
  EXPECT_EQ(got, fa);
}

TEST_F(FlashModel, WriteOnlyClearsBits) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(Program(10, {0x0F, 0xA5}), EFI_SUCCESS);
  EXPECT_EQ(flash.Stats().RefusedBitSets, 0u);
  ASSERT_EQ(Program(10, {0xF0, 0xFF}), EFI_SUCCESS);  // asks for 1s over 0s
  // The result is old AND new: 0x0F & 0xF0 is 0x00, and 0xA5 & 0xFF stays 0xA5. The call still
  // reports success, so only the counter tells that bits were refused.
  EXPECT_EQ(Read(10, 2), (std::vector<uint8_t>{0x00, 0xA5}));
  EXPECT_EQ(flash.Stats().RefusedBitSets, 2u);  // both bytes asked for bits to rise
  ASSERT_EQ(Program(11, {0x5A}), EFI_SUCCESS);
  // 0xA5 & 0x5A is 0x00. All four set bits of 0x5A were asked for over zeros, yet the counter goes
  // up by one, since it counts bytes and not bits.
  EXPECT_EQ(Read(11, 1), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(flash.Stats().RefusedBitSets, 3u);
}

TEST_F(FlashModel, EraseClearsEveryTouchedBlockAndNothingElse) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  // Starts from all zeros because an erased block could not be told from an untouched one on a new
  // part.
  std::vector<uint8_t> zeros(kSize, 0x00);
  ASSERT_EQ(fa->Write(kBase, kSize, zeros.data()), EFI_SUCCESS);

  // 100 bytes from 4000: touches blocks 0 and 1.
  ASSERT_EQ(fa->Erase(kBase + 4000, 100), EFI_SUCCESS);
  EXPECT_EQ(flash.Stats().BlocksErased, 2u);
  auto img = flash.Snapshot();
  for (uint64_t i = 0; i < kSize; ++i) {
    // The range 4000 to 4099 crosses the boundary at 4096, so both blocks are erased whole,
    // including the bytes before 4000 and after 4099.
    uint8_t want = i < 2 * 4096 ? 0xFF : 0x00;
    ASSERT_EQ(img[i], want) << "byte " << i;
  }
  // One byte inside block 3 erases block 3 only.
  ASSERT_EQ(fa->Erase(kBase + 3 * 4096 + 17, 1), EFI_SUCCESS);
  img = flash.Snapshot();
  EXPECT_EQ(img[2 * 4096], 0x00);
  EXPECT_EQ(img[3 * 4096], 0xFF);
  EXPECT_EQ(img[kSize - 1], 0xFF);
  EXPECT_EQ(flash.Stats().BlocksErased, 3u);
}

TEST_F(FlashModel, RefusesWritesWhileDisabledAndOutsideTheRegion) {
  EXPECT_EQ(Program(0, {0x00}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(fa->Erase(kBase, 1), EFI_WRITE_PROTECTED);
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  uint8_t b = 0;
  // Starts on the last valid byte but ends one past the region, so the whole call is refused
  // rather than shortened. `b` holds one byte, so the range has to be checked before the data is
  // read.
  EXPECT_EQ(fa->Write(kBase + kSize - 1, 2, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fa->Write(kBase - 1, 1, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fa->Read(kBase + kSize, 1, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fa->Write(kBase + kSize - 1, 1, &b), EFI_SUCCESS);  // the last byte is inside
  ASSERT_EQ(fa->DisableWrites(), EFI_SUCCESS);
  EXPECT_EQ(Program(0, {0x00}), EFI_WRITE_PROTECTED);
  // Byte 0 was the target of both protected programs and is still erased, so a refusal leaves no
  // trace.
  EXPECT_EQ(flash.Snapshot()[0], 0xFF);
  EXPECT_EQ(flash.Snapshot()[kSize - 1], 0x00);
}

TEST_F(FlashModel, EveryWriteAndEraseReachesTheFileAndSurvivesReopening) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(Program(5000, {1, 2, 3}), EFI_SUCCESS);
  // The first view is still open here, so the bytes must be in the file as soon as the call
  // returns, not when the object is destroyed.
  auto onDisk = FileBytes(file.Path());
  EXPECT_EQ(onDisk[5000], 1);
  EXPECT_EQ(onDisk[5002], 3);
  ASSERT_EQ(fa->Erase(kBase + 4096, 1), EFI_SUCCESS);
  // Offset 5000 lies in block 1 (4096 to 8191), so erasing the single byte at 4096 takes it along.
  EXPECT_EQ(FileBytes(file.Path())[5000], 0xFF);
  ASSERT_EQ(Program(100, {0x42}), EFI_SUCCESS);

  host::Flash again(file.Path(), kBase, kSize);  // a second view of the same file
  EXPECT_EQ(again.Peek(kBase + 100), 0x42);
  EXPECT_EQ(again.Peek(kBase + 5000), 0xFF);
  // The file is 16384 bytes long and 32768 are asked for; a length that does not match is an
  // error, and the file is not grown to fit.
  EXPECT_THROW(host::Flash(file.Path(), kBase, kSize * 2), std::runtime_error);
}

TEST_F(FlashModel, AProcessThatDiesLeavesWhatTheFlashHolds) {
  // The child works on its own copy of the process memory, so the parent has to look in the file
  // to see what was written. The child makes no assertions; a call that fails there shows up as
  // wrong bytes in the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fa->EnableWrites();
    uint8_t v[2] = {0x12, 0x34};
    fa->Write(kBase + 8, 2, v);
    _exit(0);  // no destructors, no flush: only what reached the file
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto onDisk = FileBytes(file.Path());
  EXPECT_EQ(onDisk[8], 0x12);
  EXPECT_EQ(onDisk[9], 0x34);
}

TEST_F(FlashModel, FailsTheNthCallOfAKindWithoutEffect) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  // The count starts when the fault is armed and covers only calls of the given kind. The fault
  // fires once: the third write succeeds, and byte 1 stays 0xFF.
  flash.FailCall(host::Flash::Op::Write, 2);
  EXPECT_EQ(Program(0, {0x01}), EFI_SUCCESS);
  EXPECT_EQ(Program(1, {0x02}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Program(2, {0x03}), EFI_SUCCESS);
  EXPECT_EQ(Read(0, 3), (std::vector<uint8_t>{0x01, 0xFF, 0x03}));

  // A failure reported after the bytes landed.
  flash.FailCall(host::Flash::Op::Write, 1, EFI_DEVICE_ERROR, /*applied=*/true);
  // Three writes have already been made since the test began, yet 1 means this one, because the
  // count restarts with each arming. A caller that sees an error therefore cannot conclude that
  // the flash is unchanged.
  EXPECT_EQ(Program(3, {0x04}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Read(3, 1), (std::vector<uint8_t>{0x04}));
  EXPECT_EQ(Program(4, {0x05}), EFI_SUCCESS);

  flash.FailCall(host::Flash::Op::Read, 1, EFI_NO_RESPONSE);
  uint8_t b;
  EXPECT_EQ(fa->Read(kBase, 1, &b), EFI_NO_RESPONSE);
  EXPECT_EQ(fa->Read(kBase, 1, &b), EFI_SUCCESS);

  flash.FailCall(host::Flash::Op::EnableWrites, 1);
  EXPECT_EQ(fa->EnableWrites(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(flash.PoweredOff());  // a failure is not a power cut
}

TEST_F(FlashModel, PowerCutAfterProgrammedBytesLeavesThePrefixAndStopsEverything) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  flash.CutPowerAfterProgrammedBytes(4);
  EXPECT_EQ(Program(0, {0, 1, 2, 3, 4, 5, 6, 7}), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash.PoweredOff());
  uint8_t b;
  EXPECT_EQ(fa->Read(kBase, 1, &b), EFI_DEVICE_ERROR);
  EXPECT_EQ(fa->EnableWrites(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fa->Erase(kBase, 1), EFI_DEVICE_ERROR);

  // Reads through the table fail while the power is off, so the file is used to see the state at
  // the cut: bytes 0 to 3 landed and the other four are still erased.
  auto onDisk = FileBytes(file.Path());
  EXPECT_EQ(std::vector<uint8_t>(onDisk.begin(), onDisk.begin() + 8),
            (std::vector<uint8_t>{0, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF}));

  flash.PowerOn();
  EXPECT_FALSE(flash.WritesEnabled());  // a fresh boot starts write-protected
  EXPECT_EQ(Read(0, 5), (std::vector<uint8_t>{0, 1, 2, 3, 0xFF}));
}

TEST_F(FlashModel, BudgetEndingWithACallCutsBeforeTheNext) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  flash.CutPowerAfterProgrammedBytes(2);
  // The budget of 2 is used up exactly by this call, so the call reports success although the
  // power is already off when it returns. The loss shows only at the next call.
  EXPECT_EQ(Program(0, {0xAA, 0xBB}), EFI_SUCCESS);
  EXPECT_TRUE(flash.PoweredOff());
  EXPECT_EQ(Program(2, {0xCC}), EFI_DEVICE_ERROR);
  flash.PowerOn();
  EXPECT_EQ(Read(0, 3), (std::vector<uint8_t>{0xAA, 0xBB, 0xFF}));
}

TEST_F(FlashModel, TornByteKeepsSomeOfItsBits) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  flash.CutPowerAfterProgrammedBytes(1, /*torn=*/true);
  // Byte 0 uses up the budget and lands whole, and byte 1 is the torn one. Its target of 0x00 over
  // 0xFF leaves eight bits to clear, so a partial result can be told from both ends; byte 2 is not
  // reached.
  EXPECT_EQ(Program(0, {0x11, 0x00, 0x00}), EFI_DEVICE_ERROR);
  flash.PowerOn();
  auto got = Read(0, 3);
  EXPECT_EQ(got[0], 0x11);
  EXPECT_NE(got[1], 0xFF);  // some bits went
  EXPECT_NE(got[1], 0x00);  // but not all
  EXPECT_EQ(got[2], 0xFF);
  EXPECT_EQ(FileBytes(file.Path())[1], got[1]);
}

// A torn Write clears a random subset of the bits it was to clear, anywhere in
// its range, and nothing else; the seed alone decides which.
TEST_F(FlashModel, TornWriteClearsARandomSubsetOverItsWholeRangeAndReplaysFromItsSeed) {
  constexpr uint64_t kLength = 512;
  std::vector<uint8_t> old(kLength), want(kLength);
  for (uint64_t i = 0; i < kLength; ++i) {
    // i * 7 % 5 is zero when i is a multiple of 5, so every fifth byte has one bit cleared: byte 5
    // starts as 0xDF. These bits let the test notice a tear that raises bits.
    old[i] = uint8_t(0xFF ^ (i * 7 % 5 == 0 ? 1u << (i % 8) : 0));  // a few bits already cleared
    want[i] = uint8_t(i * 37 + 11);
  }
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(fa->Write(kBase, kLength, old.data()), EFI_SUCCESS);
  const std::vector<uint8_t> before = flash.Snapshot();

  // Restores the same contents before each run so that the seed is the only thing that differs.
  // PowerOn comes before EnableWrites because the previous run ended in a cut, and power-on leaves
  // writes disabled.
  auto tear = [&](uint64_t seed) {
    flash.Restore(before);
    flash.PowerOn();
    EXPECT_EQ(fa->EnableWrites(), EFI_SUCCESS);
    flash.CutPowerInsideWrite(1, seed);
    EXPECT_EQ(fa->Write(kBase, kLength, want.data()), EFI_DEVICE_ERROR);
    EXPECT_TRUE(flash.PoweredOff());
    EXPECT_EQ(FileBytes(file.Path()), flash.Snapshot()) << "the file follows the part";
    auto s = flash.Snapshot();
    return std::vector<uint8_t>(s.begin(), s.begin() + kLength);
  };
  bool clearedInTheLastQuarter = false, leftSomeInTheFirst = false;
  std::vector<std::vector<uint8_t>> outcomes;
  for (uint64_t seed = 1; seed <= 32; ++seed) {
    auto got = tear(seed);
    for (uint64_t i = 0; i < kLength; ++i) {
      ASSERT_EQ(got[i] & ~old[i], 0) << "seed " << seed << ", byte " << i << ": a bit was raised";
      // Bits set in both the old and the wanted value must survive. For byte 1, old is 0xFF and
      // want is 0x30, so bits 4 and 5 must stay while the other six may go either way.
      ASSERT_EQ(old[i] & want[i] & ~got[i], 0) << "seed " << seed << ", byte " << i << ": a bit to keep went";
      if (i >= 3 * kLength / 4 && got[i] != old[i]) clearedInTheLastQuarter = true;
      // A bit that should have been cleared is still set in the first quarter. Together with a
      // change in the last quarter, this rules out a tear that simply stops at some point.
      if (i < kLength / 4 && (got[i] & ~want[i]) != 0) leftSomeInTheFirst = true;
    }
    EXPECT_EQ(tear(seed), got) << "seed " << seed << " replays";
    outcomes.push_back(got);
  }
  EXPECT_TRUE(clearedInTheLastQuarter) << "the tear reaches the end of the range";
  EXPECT_TRUE(leftSomeInTheFirst) << "the tear is not a prefix";
  // std::unique drops only adjacent duplicates, so the outcomes must be sorted first. At least 29
  // of the 32 must differ, which leaves room for a few chance matches.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_GT(std::unique(outcomes.begin(), outcomes.end()) - outcomes.begin(), 28) << "seeds draw apart";

  // Only the n-th Write is torn; the ones before it go through.
  flash.Restore(before);
  flash.PowerOn();
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  flash.CutPowerInsideWrite(2, 5);
  EXPECT_EQ(Program(4096, {0x12}), EFI_SUCCESS);
  EXPECT_FALSE(flash.PoweredOff());
  EXPECT_EQ(Program(4097, {0x00}), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash.PoweredOff());
  flash.PowerOn();
  EXPECT_EQ(Read(4096, 1)[0], 0x12);
}

// A torn erase erases the blocks before the cut, raises a random set of the
// cleared bits of the block at the cut, and leaves the blocks behind it.
TEST_F(FlashModel, TornEraseRaisesRandomBitsOfTheBlockAtTheCut) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  std::vector<uint8_t> pattern(kSize);
  for (uint64_t i = 0; i < kSize; ++i) pattern[i] = uint8_t(i * 13 + 1);
  ASSERT_EQ(fa->Write(kBase, kSize, pattern.data()), EFI_SUCCESS);
  const std::vector<uint8_t> before = flash.Snapshot();

  auto tear = [&](uint64_t seed) {
    flash.Restore(before);
    flash.PowerOn();
    EXPECT_EQ(fa->EnableWrites(), EFI_SUCCESS);
    // The first argument is the number of blocks erased whole before the tear, not the number of a
    // call as in CutPowerInsideWrite. With 1, block 0 is finished, block 1 is torn and block 2 is
    // left alone although the call covers it.
    flash.CutPowerInsideErase(1, seed);
    EXPECT_EQ(fa->Erase(kBase, 3 * 4096), EFI_DEVICE_ERROR);
    EXPECT_TRUE(flash.PoweredOff());
    EXPECT_EQ(FileBytes(file.Path()), flash.Snapshot());
    return flash.Snapshot();
  };
  int partial = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    auto got = tear(seed);
    for (uint64_t i = 0; i < 4096; ++i) ASSERT_EQ(got[i], 0xFF) << "block 0 is erased, byte " << i;
    bool raised = false, kept = false;
    for (uint64_t i = 4096; i < 2 * 4096; ++i) {
      // A bit that was set before the erase must still be set. `raised` and `kept` then record
      // whether the block changed at all and whether it fell short of fully erased; a partial tear
      // needs both.
      ASSERT_EQ(pattern[i] & ~got[i], 0) << "seed " << seed << ", byte " << i << ": an erase only raises bits";
      raised = raised || got[i] != pattern[i];
      kept = kept || got[i] != 0xFF;
    }
    if (raised && kept) ++partial;
    EXPECT_TRUE(std::equal(got.begin() + 2 * 4096, got.end(), pattern.begin() + 2 * 4096)) << "seed " << seed;
    EXPECT_EQ(tear(seed), got) << "seed " << seed << " replays";
  }
  EXPECT_GT(partial, 12) << "most tears leave the block neither as it was nor erased";

  // A call that ends with the budget leaves the power on: the next erase's first block is torn.
  flash.Restore(before);
  flash.PowerOn();
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  flash.CutPowerInsideErase(1, 9);
  // One block uses up the budget exactly, yet the power stays on, unlike a programmed-byte budget,
  // which cuts as soon as it is spent.
  EXPECT_EQ(fa->Erase(kBase, 4096), EFI_SUCCESS);
  EXPECT_FALSE(flash.PoweredOff());
  EXPECT_EQ(fa->Erase(kBase + 2 * 4096, 2 * 4096), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash.PoweredOff());
  auto got = flash.Snapshot();
  // This byte held 14, which has five clear bits; with this seed at least one of them stays clear.
  // The same byte of block 3 must still be 14, since the tear stops in block 2.
  EXPECT_NE(got[2 * 4096 + 1], 0xFF);
  EXPECT_EQ(got[3 * 4096 + 1], pattern[3 * 4096 + 1]);
}

TEST_F(FlashModel, PowerCutAtACallOrInsideAnErase) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  std::vector<uint8_t> zeros(kSize, 0x00);
  ASSERT_EQ(fa->Write(kBase, kSize, zeros.data()), EFI_SUCCESS);

  flash.CutPowerAtCall(host::Flash::Op::Erase, 1);
  EXPECT_EQ(fa->Erase(kBase, kSize), EFI_DEVICE_ERROR);
  flash.PowerOn();
  // A cut at the call comes before its first block, so nothing is erased, whereas the block budget
  // below lets block 0 finish before the power goes.
  EXPECT_EQ(flash.Snapshot(), zeros);

  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  flash.CutPowerAfterErasedBlocks(1);
  EXPECT_EQ(fa->Erase(kBase, 3 * 4096), EFI_DEVICE_ERROR);
  flash.PowerOn();
  auto img = flash.Snapshot();
  EXPECT_EQ(img[0], 0xFF);
  EXPECT_EQ(img[4095], 0xFF);
  EXPECT_EQ(img[4096], 0x00);
}

TEST_F(FlashModel, CountsBytesBlocksAndCalls) {
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(Program(0, {1, 2, 3}), EFI_SUCCESS);
  // 4097 bytes from the start of block 1 reach one byte into block 2, so two blocks are counted
  // for one call.
  ASSERT_EQ(fa->Erase(kBase + 4096, 4097), EFI_SUCCESS);
  Read(0, 10);
  ASSERT_EQ(fa->DisableWrites(), EFI_SUCCESS);
  const auto& s = flash.Stats();
  EXPECT_EQ(s.BytesProgrammed, 3u);
  EXPECT_EQ(s.BlocksErased, 2u);
  EXPECT_EQ(s.BytesRead, 10u);
  EXPECT_EQ(s.CallsOf(host::Flash::Op::Write), 1u);
  EXPECT_EQ(s.CallsOf(host::Flash::Op::Erase), 1u);
  EXPECT_EQ(s.CallsOf(host::Flash::Op::EnableWrites), 1u);
  EXPECT_EQ(s.CallsOf(host::Flash::Op::DisableWrites), 1u);
  flash.ResetCounters();
  EXPECT_EQ(flash.Stats().BytesProgrammed, 0u);
}

TEST_F(FlashModel, SeveralFlashesInOneProcessKeepApart) {
  TempFile otherFile;
  host::Flash other(otherFile.Path(), 0x80000000, 4096);
  FlashAccess* ob = other.Access();
  // A call names its part only through the table it goes through, so two parts sharing a table
  // could not keep their write-enable state and contents apart.
  ASSERT_NE(ob, fa);
  ASSERT_EQ(ob->EnableWrites(), EFI_SUCCESS);
  EXPECT_FALSE(flash.WritesEnabled());
  uint8_t v = 0x5A;
  ASSERT_EQ(ob->Write(0x80000000, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(other.Peek(0x80000000), 0x5A);
  EXPECT_EQ(flash.Peek(kBase), 0xFF);
  EXPECT_EQ(fa->Write(kBase, 1, &v), EFI_WRITE_PROTECTED);
}

TEST(FlashOverMemory, StartsFromTheMemoryAndMirrorsEveryProgramAndEraseIntoIt) {
  // The caller's bytes, with a guard byte on each side that must never change.
  std::vector<uint8_t> mem(2 + 2 * 4096, 0x00);
  mem.front() = mem.back() = 0x5C;
  mem[1 + 10] = 0xA5;
  {
    // The part starts at mem[1], so flash offset i is mem[1 + i]. The inner scope ends the part's
    // life before the guard bytes are checked, so its destruction is covered too.
    host::Flash flash(mem.data() + 1, kBase, 2 * 4096);
    FlashAccess* fa = flash.Access();
    EXPECT_EQ(flash.Peek(kBase + 10), 0xA5);  // the part holds what the memory held
    EXPECT_EQ(flash.Path(), "");
    ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
    ASSERT_EQ(fa->Erase(kBase + 4096, 1), EFI_SUCCESS);
    for (size_t i = 4096; i < 2 * 4096; ++i) ASSERT_EQ(mem[1 + i], 0xFF) << i;
    EXPECT_EQ(mem[1 + 10], 0xA5);  // the first block was not touched
    uint8_t v[2] = {0x0F, 0xF0};
    ASSERT_EQ(fa->Write(kBase + 4096 + 7, 2, v), EFI_SUCCESS);
    EXPECT_EQ(mem[1 + 4096 + 7], 0x0F);
    EXPECT_EQ(mem[1 + 4096 + 8], 0xF0);
    // A cut part-way programs only the prefix, in the memory as in the part.
    flash.CutPowerAfterProgrammedBytes(1);
    uint8_t w[2] = {0x00, 0x00};
    EXPECT_EQ(fa->Write(kBase + 4096 + 7, 2, w), EFI_DEVICE_ERROR);
    // The budget of 1 lets the first byte go from 0x0F to 0x00, while the second keeps its 0xF0.
    EXPECT_EQ(mem[1 + 4096 + 7], 0x00);
    EXPECT_EQ(mem[1 + 4096 + 8], 0xF0);
    EXPECT_EQ(flash.Snapshot(), std::vector<uint8_t>(mem.begin() + 1, mem.end() - 1));
  }
  EXPECT_EQ(mem.front(), 0x5C);
  EXPECT_EQ(mem.back(), 0x5C);
  EXPECT_THROW(host::Flash(nullptr, kBase, 4096), std::runtime_error);
}

TEST(FlashOverMemory, TellsTheKeepHookOfEveryChangeInOrderAndStopsWhenOneIsNotKept) {
  std::vector<uint8_t> mem(3 * 4096, 0x00);
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  size_t refuseAt = 4;  // the fourth change is not kept
  // The hook gets offsets from the base, not addresses, and returns whether the change was kept.
  // It records before it compares, so the refused fourth change is in the list as well. `kept` and
  // `refuseAt` are captured by reference and must outlive `flash`, hence their place above it.
  host::Flash flash(mem.data(), kBase, mem.size(), [&](uint64_t offset, uint64_t length) {
    kept.emplace_back(offset, length);
    return kept.size() != refuseAt;
  });
  FlashAccess* fa = flash.Access();
  ASSERT_EQ(fa->EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(fa->Erase(kBase + 4096, 2 * 4096), EFI_SUCCESS);  // one change per block
  const uint8_t v[3] = {0x12, 0x34, 0x56};
  ASSERT_EQ(fa->Write(kBase + 4096 + 5, 3, v), EFI_SUCCESS);
  using Change = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(kept, (std::vector<Change>{{4096, 4096}, {2 * 4096, 4096}, {4096 + 5, 3}}));
  // The change that is not kept fails its call, and the part stops as at a
  // power cut there: nothing later reaches the memory or the hook.
  EXPECT_EQ(fa->Write(kBase + 20, 1, v), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash.PoweredOff());
  EXPECT_EQ(fa->Write(kBase + 4096 + 20, 1, v), EFI_DEVICE_ERROR);
  // Still four: the write after the refusal never got as far as the hook. Its target byte keeps
  // the 0xFF from the erase, and the three bytes kept earlier are not rolled back.
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_EQ(mem[4096 + 20], 0xFF);
  EXPECT_EQ(mem[4096 + 5], 0x12);
}

}  // namespace
