// The HOB list builder and its installation in the system table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/platform.h"
#include "platform/mem.h"

namespace {

// Builds HOB lists in memory, walks them as a chain of type and length headers, and installs one
// in a firmware's system table. The Add calls return the offset of the block they append, which
// the tests use to find its fields, and Build closes the list with an end block. InstallHobList
// then places the finished bytes outside SMRAM, where the configuration table lookup and HobList()
// see the same memory.
constexpr EFI_GUID kStoreHob = {0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
constexpr EFI_GUID kOther = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Block {
  size_t offset;
  UINT16 type;
  UINT16 length;
};

// Walks a list as the driver does: {u16 type, u16 length} blocks until 0xFFFF.
std::vector<Block> Walk(const uint8_t* list, size_t limit) {
  std::vector<Block> out;
  size_t at = 0;
  // A header takes four bytes, so the walk stops when fewer are left before the limit.
  while (at + 4 <= limit) {
    UINT16 type = ReadU16(list + at), length = ReadU16(list + at + 2);
    out.push_back({at, type, length});
    // The block is recorded before this test, so the end block is part of the result. A length of
    // 0 must stop the walk, since the position would never advance.
    if (type == 0xFFFF || length == 0) break;
    at += length;
  }
  return out;
}

TEST(HobList, BlocksHaveThePiLayout) {
  host::HobListBuilder b;
  size_t phit = b.AddHandoffInfo();
  std::vector<uint8_t> data(28);  // a 52-byte block before padding
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
  size_t store = b.AddGuidExtension(kStoreHob, data);
  size_t other = b.AddGuidExtension(kOther, nullptr, 0);
  std::vector<uint8_t> list = b.Build();

  auto blocks = Walk(list.data(), list.size());
  // Three blocks were added; the fourth is the end block from Build.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].offset, phit);
  EXPECT_EQ(blocks[0].type, host::EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(blocks[0].length, 56u);
  EXPECT_EQ(ReadU32(list.data() + phit + 8), 9u);  // PHIT version
  EXPECT_EQ(blocks[1].offset, store);
  EXPECT_EQ(blocks[1].type, 4u);
  EXPECT_EQ(blocks[1].length, 56u);  // 24 + 28 = 52, padded to a multiple of 8
  EXPECT_EQ(ReadU32(list.data() + store + 4), 0u);  // reserved
  EXPECT_EQ(std::memcmp(list.data() + store + 8, &kStoreHob, 16), 0);
  EXPECT_EQ(std::memcmp(list.data() + store + host::kGuidHobDataOffset, data.data(), data.size()), 0);
  EXPECT_EQ(list[store + 52], 0);  // padding
  EXPECT_EQ(blocks[2].offset, other);
  // With no data only the 24-byte header remains, already a multiple of 8, so no padding follows.
  EXPECT_EQ(blocks[2].length, 24u);
  EXPECT_EQ(blocks[3].type, 0xFFFF);
  EXPECT_EQ(blocks[3].length, 8u);
  EXPECT_EQ(blocks[3].offset + 8, list.size());
}

TEST(HobList, RawBytesGoInVerbatimForBrokenLists) {
  host::HobListBuilder b;
  b.AddBytes({0x04, 0x00, 0x00, 0x00});  // a GUID block of length 0
  std::vector<uint8_t> list = b.Build();
  // The 4 raw bytes are kept without padding and the 8-byte end block follows directly. Walk would
  // stop at the zero length, so the fields are read by offset.
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(ReadU16(list.data()), 4u);
  EXPECT_EQ(ReadU16(list.data() + 2), 0u);
  EXPECT_EQ(ReadU16(list.data() + 4), 0xFFFFu);
}

TEST(HobList, InstalledCopyIsFoundInTheSystemTableAndWritable) {
  host::Firmware fw;
  const PlatformOps* ops = fw.Ops();
  EXPECT_EQ(ops->FindSystemConfigurationTable(ops->Context, &EFI_HOB_LIST_GUID), nullptr);
  host::HobListBuilder b;
  std::vector<uint8_t> fields(28, 0);
  // The data starts 24 bytes into the block, so index 24 here is offset at + 48 in the installed
  // list.
  fields[24] = 0x0A;  // StoreFlags byte the driver may clear bits of
  size_t at = b.AddGuidExtension(kStoreHob, fields);
  uint8_t* installed = fw.InstallHobList(b.Build());
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(ops->FindSystemConfigurationTable(ops->Context, &EFI_HOB_LIST_GUID), installed);
  EXPECT_FALSE(fw.Mem().InSmram(installed));
  auto* seen = static_cast<uint8_t*>(ops->FindSystemConfigurationTable(ops->Context, &EFI_HOB_LIST_GUID));
  seen[at + 48] &= ~0x02;
  // 0x0A with bit 0x02 cleared is 0x08. Seeing it through HobList() shows that the table points at
  // the live list and not at a copy.
  EXPECT_EQ(fw.HobList()[at + 48], 0x08);
  // Installing an empty list removes the table entry.
  fw.InstallHobList({});
  EXPECT_EQ(ops->FindSystemConfigurationTable(ops->Context, &EFI_HOB_LIST_GUID), nullptr);
}

}  // namespace
