// ConvertDriverPointers over a running driver: its SMRAM blocks are moved to
// another address as a new virtual map would move them, the old copies are
// overwritten, and the driver must go on serving from the new addresses
// alone; afterwards no word of the Driver or of its blocks still names the
// old place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/virtual_map.h"
#include "machine_fixture.h"
#include "store/lock_list.h"

namespace machinetest {
namespace {

const EFI_GUID kVendor = kGuid2;

// SMRAM moved to `to`: what the converter does with each address it is given.
struct Move {
  uint8_t* from = nullptr;
  size_t size = 0;
  uint8_t* to = nullptr;
  size_t converted = 0;  // addresses the walk gave to the converter
  size_t moved = 0;      // of them inside SMRAM
};

EFI_STATUS MoveSmram(void* context, void** pointer) {
  Move& m = *static_cast<Move*>(context);
  uint8_t* p = static_cast<uint8_t*>(*pointer);
  ++m.converted;
  if (p >= m.from && p < m.from + m.size) {
    *pointer = m.to + (p - m.from);
    ++m.moved;
  }
  return EFI_SUCCESS;
}

std::vector<host::BlockInfo> SmramBlocks(host::Machine& m) {
  std::vector<host::BlockInfo> blocks;
  for (const host::BlockInfo& b : m.Fw().Mem().OutstandingSince(host::MemorySnapshot{}))
    if (b.Kind != host::MemKind::BootPool) blocks.push_back(b);
  return blocks;
}

// The 8-byte words of [p, p + n) that hold an address inside [from, from + size].
size_t WordsNaming(const uint8_t* p, size_t n, const uint8_t* from, size_t size) {
  size_t found = 0;
  for (size_t at = 0; at + 8 <= n; at += 8) {
    uintptr_t v;
    std::memcpy(&v, p + at, 8);
    if (v >= uintptr_t(from) && v <= uintptr_t(from) + size) ++found;
  }
  return found;
}

TEST(VirtualMap, TheDriverServesFromMovedMemoryAndNoPointerNamesTheOldPlace) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  // Enough state for every kind of pointer: records in both stores, an
  // enumeration under way, a lock list entry, the index's nodes and tracks.
  ASSERT_EQ(c.Set(u"Before", kVendor, NV_BS_RT, Str("kept")), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"Volatile", kVendor, BS_RT, Str("in memory")), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"Gone", kVendor, NV_BS_RT, Str("deleted after the move")), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"Locked", kVendor, NV_BS_RT, Str("locked")), EFI_SUCCESS);
  ASSERT_EQ(c.Lock(u"Locked", kVendor), EFI_SUCCESS);
  std::u16string name;
  EFI_GUID guid = {};
  ASSERT_EQ(c.Next(name, guid), EFI_SUCCESS);
  ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);

  Driver& d = m.D();
  host::Memory& mem = m.Fw().Mem();
  Move move{mem.SmramBase(), mem.SmramSize()};
  std::vector<uint8_t> moved(move.size);
  move.to = moved.data();
  // The walk runs over the old place, which the new addresses name as well;
  // then the blocks are copied over and the old bytes are overwritten.
  ASSERT_EQ(ConvertDriverPointers(d, MoveSmram, &move), EFI_SUCCESS);
  EXPECT_GT(move.moved, 0u);
  const std::vector<host::BlockInfo> blocks = SmramBlocks(m);
  for (const host::BlockInfo& b : blocks) {
    std::memcpy(move.to + (b.Address - move.from), b.Address, b.Size);
    std::memset(b.Address, 0xA5, b.Size);
  }

  size_t stale = WordsNaming(reinterpret_cast<const uint8_t*>(&d), sizeof d, move.from, move.size);
  for (const host::BlockInfo& b : blocks)
    stale += WordsNaming(move.to + (b.Address - move.from), b.Size, move.from, move.size);
  EXPECT_EQ(stale, 0u) << "words still naming the old SMRAM";
  EXPECT_EQ(d.Store.List.NvStore, &d.Store.List.Entries[0] + (d.Store.List.NvStore - d.Store.List.Entries));
  EXPECT_EQ(d.Store.Index, &d.Store.IndexStorage);

  // Every service, from the new place alone.
  CommGet got = c.Get(u"Before", kVendor);
  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(got.data, Str("kept"));
  EXPECT_EQ(c.Get(u"Volatile", kVendor).data, Str("in memory"));
  EXPECT_EQ(c.Set(u"After", kVendor, NV_BS_RT, Str("written after the move")), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"Before", kVendor, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, Str("+")), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"Before", kVendor).data, Str("kept+"));
  EXPECT_EQ(c.Delete(u"Gone", kVendor), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"Gone", kVendor).status, EFI_NOT_FOUND);
  std::vector<std::u16string> names;
  for (const CommName& n : c.List()) names.push_back(n.name);
  EXPECT_NE(std::find(names.begin(), names.end(), u"After"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"Volatile"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), u"Gone"), names.end());
  CommQuery q = c.Query(NV_BS_RT);
  EXPECT_EQ(q.status, EFI_SUCCESS);
  EXPECT_GT(q.remainingStorageSize, 0u);
  // Nothing of the old place was touched: it still holds the fill.
  for (const host::BlockInfo& b : blocks)
    EXPECT_EQ(std::count(b.Address, b.Address + b.Size, 0xA5), std::ptrdiff_t(b.Size));

  // The flash holds the writes made after the move.
  for (const host::BlockInfo& b : blocks) std::memcpy(b.Address, move.to + (b.Address - move.from), b.Size);
  m.PowerOff();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient again(m);
  EXPECT_EQ(again.Get(u"After", kVendor).data, Str("written after the move"));
  EXPECT_EQ(again.Get(u"Before", kVendor).data, Str("kept+"));
}

TEST(VirtualMap, AConverterErrorIsAnsweredAndTheWalkGoesOn) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  size_t calls = 0;
  auto refuse = [](void* context, void**) -> EFI_STATUS {
    ++*static_cast<size_t*>(context);
    return EFI_NOT_FOUND;
  };
  const Driver before = m.D();
  EXPECT_EQ(ConvertDriverPointers(m.D(), refuse, &calls), EFI_NOT_FOUND);
  // Every pointer was offered (the platform table alone has 24 entries) and none changed.
  EXPECT_GT(calls, 40u);
  EXPECT_EQ(std::memcmp(&before, &m.D(), sizeof before), 0);
  EXPECT_EQ(ConvertDriverPointers(m.D(), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace machinetest
