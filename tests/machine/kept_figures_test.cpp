// What the writer keeps between requests, against what it stands for, after
// every step of seeded workloads through the communication buffer (writes,
// appends, deletions, failed flash writes, compactions, restarts):
//  - QueryVariableInfo answers from the live figures exactly what measuring a
//    compacted copy answers (support/reference_compaction.h), and the figures
//    are those of that copy: its record bytes and its GuidTable entries;
//  - the peer's copies of both images equal the images (once each was copied
//    back after the start-up), although only the bytes that changed are copied.
#include <gtest/gtest.h>

#include <random>

#include "machine_fixture.h"
#include "support/random_store.h"
#include "support/reference_compaction.h"
#include "writer/query_info.h"

namespace machinetest {
namespace {

struct Var {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
};

const Var kVars[] = {
    {u"Boot0001", kGuid0, NV_BS_RT}, {u"Boot0002", kGuid0, NV_BS_RT}, {u"Setup", kGuid1, NV_BS},
    {u"Lang", kGuid1, NV_BS_RT},     {u"Caf\u00e9", kGuid2, NV_BS_RT}, {u"\u0141odz", kGuid2, NV_BS_RT},
    {u"Counter", kGuid0, NV_BS_RT},  {u"Big", NumberedGuid(9), NV_BS}, {u"Vol", kGuid0, BS_RT},
    {u"VolToo", kGuid1, BS_RT},      {u"Odd", NumberedGuid(4), NV_BS_RT},
};

Bytes RandomValue(std::mt19937& rng, size_t max) {
  Bytes b(1 + rng() % max);
  for (auto& x : b) x = uint8_t(rng() % 5 == 0 ? 0xFF : rng());
  return b;
}

std::string Describe(const Var& v) { return std::string(v.name.begin(), v.name.end()); }

Bytes ImageOf(const VarStore& s) { return Bytes(s.Begin, s.Begin + s.Size); }

// Both stores: the answer, the figures and the peer's copy.
void CheckStores(host::Machine& m, const std::string& step) {
  SCOPED_TRACE(step);
  Driver& d = m.D();
  struct Store {
    VarStore* store;
    UINT32 attributes;
    Bytes peer;
    int track;
  } stores[] = {{d.Store.List.NvStore, NV_BS_RT, m.PeerDriver()->NvBytes(), 0},
                {d.Store.List.VolatileStore, BS_RT, m.PeerDriver()->VolatileBytes(), 1}};
  for (Store& s : stores) {
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    ASSERT_EQ(QueryVariableInfo(d, s.attributes, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
    const ReferenceMeasure measured = ReferenceMeasureOf(d, *s.store);
    ASSERT_EQ(measured.status, EFI_SUCCESS);
    EXPECT_EQ(remaining, measured.remaining) << (s.track == 0 ? "main store" : "volatile store");
    const StoreTrack& t = d.Writer.Tracks[s.track];
    EXPECT_TRUE(t.FiguresKnown);
    EXPECT_TRUE(t.FiguresExact);
    EXPECT_EQ(t.LiveBytes, measured.recordBytes);
    EXPECT_EQ(INT64(t.LiveGuids), INT64(measured.guidCount));
    EXPECT_EQ(d.Writer.ScratchInUse, 0);
  }
  // An image copied back once since the start-up stays equal to the peer's
  // copy (the peer's own reading of the flash may differ before that).
  const UINT8 copied = m.PeerDriver()->SyncFlags()[1];
  if (copied & PEER_SYNC_COPIED_NV) {
    EXPECT_TRUE(stores[0].peer == ImageOf(*d.Store.List.NvStore)) << "the peer's main image";
  }
  if (copied & PEER_SYNC_COPIED_VOLATILE) {
    EXPECT_TRUE(stores[1].peer == ImageOf(*d.Store.List.VolatileStore)) << "the peer's volatile image";
  }
}

TEST(KeptFigures, EqualTheMeasureAndThePeerTheImagesAfterEveryStep) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<uint8_t> region(2 * 0x3000, 0xFF);
    host::MachineOptions o;
    o.FlashMemory = region.data();
    o.AreaSize = 0x3000;
    host::Machine m(o);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    CommClient c(m);
    for (int step = 0; step < 300; ++step) {
      const Var& v = kVars[rng() % (sizeof kVars / sizeof kVars[0])];
      const uint32_t kind = rng() % 100;
      std::string what;
      if (kind < 4) {
        m.PowerOff();
        ASSERT_EQ(m.Boot(), EFI_SUCCESS);
        what = "restart";
      } else {
        // Now and then a flash write fails inside the request: the request may
        // fail, a compaction or a recovery may follow.
        const bool fail = kind < 12 && (v.attributes & EFI_VARIABLE_NON_VOLATILE);
        if (fail) m.FlashPart()->FailCall(host::Flash::Op::Write, 1 + rng() % 6);
        EFI_STATUS s;
        if (kind < 30) {
          s = c.Delete(v.name, v.guid);
          what = "delete ";
        } else if (kind < 45) {
          s = c.Set(v.name, v.guid, v.attributes | EFI_VARIABLE_APPEND_WRITE, RandomValue(rng, 24));
          what = "append ";
        } else {
          s = c.Set(v.name, v.guid, v.attributes, RandomValue(rng, v.name == u"Big" ? 900 : 120));
          what = "set ";
        }
        m.FlashPart()->ClearFaults();
        what += Describe(v) + " -> " + std::to_string(s);
      }
      CheckStores(m, "step " + std::to_string(step) + ": " + what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Stores of every kind of record, as a foreign writer or a damaged image
// leaves them, opened at start-up: the answer is the measure's, from the
// figures where they can tell.
TEST(KeptFigures, AnswerAsTheMeasureOverStoresOfEveryKindOfRecord) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    ImageBuilder records(0x3000, kPrefix);
    FillRandomStore(records, rng);
    std::vector<uint8_t> region = Region(AreaBytes(records));
    host::MachineOptions o;
    o.FlashMemory = region.data();
    o.AreaSize = 0x3000;
    o.StoreFlags = STORE_FLAG_MEMORY_ONLY;  // opened as it is, not reset to defaults or repaired
    host::Machine m(o);
    if (m.Boot() != EFI_SUCCESS) continue;  // a start-up that refuses the image answers nothing
    Driver& d = m.D();
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    const ReferenceMeasure measured = ReferenceMeasureOf(d, *d.Store.List.NvStore);
    EXPECT_EQ(QueryVariableInfo(d, NV_BS_RT, &maxStorage, &remaining, &maxVariable), measured.status);
    if (measured.status == EFI_SUCCESS) { EXPECT_EQ(remaining, measured.remaining); }
  }
}

// A large area holding many small variables in its first bytes: the start-up
// counts more heads than the records' bytes usually hold, and its figures are
// exact all the same.
TEST(KeptFigures, ExactForManySmallVariablesInALargeArea) {
  ImageBuilder records(0x100000, kPrefix);
  for (int i = 0; i < 3000; ++i) {
    std::u16string name = u"V";
    for (char ch : std::to_string(i)) name.push_back(char16_t(ch));
    records.Head(name, kGuid0, 0, {uint8_t(i)});
  }
  std::vector<uint8_t> region = Region(AreaBytes(records));
  host::MachineOptions o;
  o.FlashMemory = region.data();
  o.AreaSize = 0x100000;
  host::Machine m(o);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CheckStores(m, "start-up");
  CommClient c(m);
  const CommGet v7 = c.Get(u"V7", kGuid0);
  ASSERT_EQ(v7.status, EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"V7", kGuid0, v7.attributes, Bytes(40, 7)), EFI_SUCCESS);
  ASSERT_EQ(c.Delete(u"V8", kGuid0), EFI_SUCCESS);
  CheckStores(m, "after an update and a deletion");
}

}  // namespace
}  // namespace machinetest
