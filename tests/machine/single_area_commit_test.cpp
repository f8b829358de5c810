// A store on a single flash area has no older copy to fall back to: when a
// Write fails while a compaction rewrites the area, the compacted image is
// programmed again, and no variable but the one being written may be lost,
// neither in the running driver nor after a restart.
#include <gtest/gtest.h>

#include <vector>

#include "machine_fixture.h"

namespace machinetest {
namespace {

using Op = host::Flash::Op;

const EFI_GUID kVendor = kGuid0;
constexpr UINT32 kSingleArea = 0x4000;

struct Var {
  std::u16string name;
  Bytes data;
};

std::vector<Var> FiveVariables() {
  std::vector<Var> v;
  for (int i = 0; i < 5; ++i) v.push_back({u"Var" + std::u16string(1, u'0' + i), Bytes(40 + i, uint8_t(0x10 * i + 1))});
  return v;
}

host::MachineOptions SingleArea(const TempImage& image) {
  host::MachineOptions o = Options(image);
  o.TwoAreas = false;
  o.AreaSize = kSingleArea;
  return o;
}

// A machine whose single area holds the five variables and one byte of debris
// at the free pointer, so that the next write compacts the store.
void Prepare(host::Machine& m) {
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  for (const Var& v : FiveVariables()) ASSERT_EQ(c.Set(v.name, kVendor, NV_BS_RT, v.data), EFI_SUCCESS);
  const VarStore& nv = *m.D().Store.List.NvStore;
  const UINT8 debris = 0x00;
  m.FlashPart()->Poke(m.MainArea() + UINT64(nv.FreePtr - nv.Begin), &debris, 1);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
}

void ExpectFiveVariables(host::Machine& m, const char* when) {
  SCOPED_TRACE(when);
  CommClient c(m);
  for (const Var& v : FiveVariables()) {
    CommGet r = c.Get(v.name, kVendor);
    EXPECT_EQ(r.status, EFI_SUCCESS) << std::string(v.name.begin(), v.name.end());
    EXPECT_EQ(r.data, v.data) << std::string(v.name.begin(), v.name.end());
  }
}

TEST(SingleAreaCommit, AFailedWriteOfTheCommitLosesNoOtherVariable) {
  uint64_t writes = 0;
  {
    TempImage image;
    host::Machine m(SingleArea(image));
    Prepare(m);
    m.FlashPart()->ResetCounters();
    ASSERT_EQ(CommClient(m).Set(u"Added", kVendor, NV_BS_RT, Str("new")), EFI_SUCCESS);
    writes = m.FlashPart()->Stats().CallsOf(Op::Write);
    ASSERT_GT(writes, 5u) << "the write did not compact the store";
  }
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE(testing::Message() << "Write " << n << " of " << writes << " fails");
    TempImage image;
    host::Machine m(SingleArea(image));
    Prepare(m);
    m.FlashPart()->FailCall(Op::Write, n);
    const EFI_STATUS written = CommClient(m).Set(u"Added", kVendor, NV_BS_RT, Str("new"));
    ExpectFiveVariables(m, "running");
    // The variable being written has the value its status says.
    CommGet added = CommClient(m).Get(u"Added", kVendor);
    if (written == EFI_SUCCESS) { EXPECT_EQ(added.data, Str("new")); }
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ExpectFiveVariables(m, "after a restart");
    if (written == EFI_SUCCESS) { EXPECT_EQ(CommClient(m).Get(u"Added", kVendor).data, Str("new")); }
    // And the store goes on working.
    EXPECT_EQ(CommClient(m).Set(u"After", kVendor, NV_BS_RT, Str("a")), EFI_SUCCESS);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ExpectFiveVariables(m, "after a write and another restart");
    EXPECT_EQ(CommClient(m).Get(u"After", kVendor).data, Str("a"));
  }
}

EFI_STATUS EFIAPI EveryWriteFails(UINT64, UINT64, const void*) { return EFI_DEVICE_ERROR; }

// A flash that keeps failing: the store is served from memory and the error
// reported; once the flash works again the next write programs the area first.
TEST(SingleAreaCommit, WhileTheFlashKeepsFailingTheStoreIsServedFromMemory) {
  TempImage image;
  host::Machine m(SingleArea(image));
  Prepare(m);
  FlashAccess*& flash = m.D().Writer.FlashDevice.Flash;
  FlashAccess* working = flash;
  FlashAccess failing = *working;
  failing.Write = EveryWriteFails;
  flash = &failing;
  EXPECT_EQ(CommClient(m).Set(u"Added", kVendor, NV_BS_RT, Str("new")), EFI_DEVICE_ERROR);
  ExpectFiveVariables(m, "served from memory");
  EXPECT_EQ(CommClient(m).Set(u"Again", kVendor, NV_BS_RT, Str("x")), EFI_DEVICE_ERROR);
  ExpectFiveVariables(m, "still served from memory");

  flash = working;
  EXPECT_EQ(CommClient(m).Set(u"After", kVendor, NV_BS_RT, Str("a")), EFI_SUCCESS);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ExpectFiveVariables(m, "after a restart");
  EXPECT_EQ(CommClient(m).Get(u"After", kVendor).data, Str("a"));
}

}  // namespace
}  // namespace machinetest
