// A full store, for a table of configurations (one flash block or four, two
// areas or one, with the NameIndex or without), each with seeded fills.
//
// Creates and updates of random sizes fill the store until even a one-byte
// variable is refused with EFI_OUT_OF_RESOURCES (every variable under the
// vendor GUID the squeeze keeps, so that no write makes room by dropping
// others).  Then:
//   - QueryVariableInfo agrees that it is full: it reports less room than the
//     refused record needed;
//   - an update of a variable to a new value of the same size succeeds (a
//     compaction makes the room), now and after a restart;
//   - variable after variable is deleted, which always succeeds; after each,
//     the room QueryVariableInfo reports is taken: a variable whose record
//     (with its GUID's table entry, for a GUID the store does not hold yet)
//     needs exactly that room, or, every fourth time, a variable whose name
//     (UCS-2, with its terminator) and data take MaximumVariableSize bytes
//     under a new GUID.  It is accepted, QueryVariableInfo then reports less
//     room than any record needs, and after a restart every value is there
//     and the report is the same.  Every other room is measured after a restart.
//
// Environment: SMMVAR_RELIABILITY_SEEDS (seeds 1 to n per configuration, 6),
// SMMVAR_RELIABILITY_SEED (only that seed).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "services/set_variable.h"
#include "store/lookup.h"
#include "support/image_builder.h"
#include "workload.h"
#include "writer/query_info.h"
#include "writer/record_writer.h"

namespace reliability {
namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The vendor namespace the squeeze keeps (with the global variables).
constexpr EFI_GUID kKeptGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

struct Config {
  const char* name;
  uint64_t areaSize;
  bool twoAreas;
  bool nameIndex;
};

struct Key {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const Key& o) const {
    return name != o.name ? name < o.name : std::memcmp(&guid, &o.guid, sizeof guid) < 0;
  }
};
using Values = std::map<Key, Bytes>;

uint64_t RecordSize(const std::u16string& name, uint64_t dataSize) {
  return HeadRecordSize(StoredNameOf(reinterpret_cast<const CHAR16*>(name.c_str())), false, 0, dataSize, false);
}

class FullStore : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    m_ = std::make_unique<Machine>(GetParam().areaSize, GetParam().twoAreas);
    m_->UseNameIndex(GetParam().nameIndex);
    ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
  }

  EFI_STATUS Set(const Key& k, const Bytes& value) {
    return SetVariable(m_->D(), reinterpret_cast<const CHAR16*>(k.name.c_str()), &k.guid, kNvBsRt, value.size(),
                       value.empty() ? nullptr : value.data());
  }
  EFI_STATUS Delete(const Key& k) {
    return SetVariable(m_->D(), reinterpret_cast<const CHAR16*>(k.name.c_str()), &k.guid, kNvBsRt, 0, nullptr);
  }
  // The room QueryVariableInfo reports, and its MaximumVariableSize.
  uint64_t Room(uint64_t* maximumVariable = nullptr) {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EXPECT_EQ(QueryVariableInfo(m_->D(), kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
    EXPECT_EQ(maximum, GetParam().areaSize);
    if (maximumVariable != nullptr) *maximumVariable = largest;
    return remaining;
  }
  // "" when the driver shows exactly `values`.
  std::string Shows(const Values& values) {
    std::string out;
    Bytes buffer(GetParam().areaSize);
    for (const auto& [k, v] : values) {
      UINTN size = buffer.size();
      UINT32 attributes = 0;
      EFI_STATUS st = GetVariable(m_->D(), reinterpret_cast<const CHAR16*>(k.name.c_str()), &k.guid, &attributes,
                                  &size, buffer.data());
      if (st != EFI_SUCCESS || Bytes(buffer.begin(), buffer.begin() + long(size)) != v || attributes != kNvBsRt)
        out += "\n  \"" + Narrow(k.name) + "\": status " + std::to_string(st) + ", " + std::to_string(size) +
               " bytes, expected " + Hex(v);
    }
    std::vector<CHAR16> name(256, 0);
    EFI_GUID guid{};
    size_t count = 0;
    for (;;) {
      UINTN size = name.size() * sizeof(CHAR16);
      if (GetNextVariableName(m_->D(), &size, name.data(), &guid) != EFI_SUCCESS) break;
      ++count;
    }
    if (count != values.size())
      out += "\n  " + std::to_string(count) + " variables enumerated, expected " + std::to_string(values.size());
    return out;
  }

  std::unique_ptr<Machine> m_;
};

TEST_P(FullStore, DeletesSameSizeUpdatesAndTheReportedRoomAreWritable) {
  const uint64_t seeds = EnvOr("SMMVAR_RELIABILITY_SEEDS", 6);
  const uint64_t only = EnvOr("SMMVAR_RELIABILITY_SEED", 0);
  uint64_t refusals = 0, sameSize = 0, deletes = 0, roomsTaken = 0, largestTaken = 0;
  for (uint64_t seed = only != 0 ? only : 1; seed <= (only != 0 ? only : seeds); ++seed) {
    SCOPED_TRACE("SMMVAR_RELIABILITY_SEED=" + std::to_string(seed) +
                 " build/tests/reliability_tests --gtest_filter='*FullStore*/" + GetParam().name + "'");
    SetUp();
    std::mt19937_64 rng(seed);
    auto bytes = [&](uint64_t n) {
      Bytes b(n);
      for (auto& x : b) x = uint8_t(rng());
      return b;
    };
    Values values;
    int created = 0;

    // Fill: creates of sizes from half the current size to all of it, and
    // updates that grow a variable by as much, the size halved after each
    // refusal, until a one-byte create is refused.
    uint64_t size = GetParam().areaSize / 8;
    for (int step = 0; step < 10000; ++step) {
      const bool update = !values.empty() && rng() % 3 == 0;
      Key k{u"F" + std::u16string(1, char16_t(u'A' + created / 100)) + char16_t(u'0' + created / 10 % 10) +
                char16_t(u'0' + created % 10),
            kKeptGuid};
      if (update) k = std::next(values.begin(), long(rng() % values.size()))->first;
      // An update grows its variable: room is only ever taken.
      const uint64_t n = (update ? values[k].size() : 0) + size - rng() % (size / 2 + 1);
      const Bytes value = bytes(n);
      const EFI_STATUS st = Set(k, value);
      if (st == EFI_SUCCESS) {
        values[k] = value;
        if (!update) ++created;
        continue;
      }
      ASSERT_EQ(st, EFI_OUT_OF_RESOURCES) << "a write of " << n << " bytes";
      ++refusals;
      if (!update && n == 1) {
        // Full.  QueryVariableInfo agrees.
        EXPECT_LT(Room(), RecordSize(k.name, 1)) << "the room reported, although a one-byte record was refused";
        break;
      }
      size = std::max<uint64_t>(1, size / 2);
    }
    ASSERT_EQ(Shows(values), "") << "when full";

    // Updates to new values of the same size.
    for (int i = 0; i < 4; ++i) {
      if (i == 2) {
        ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
      }
      const Key k = std::next(values.begin(), long(rng() % values.size()))->first;
      const Bytes value = bytes(values[k].size());
      ASSERT_EQ(Set(k, value), EFI_SUCCESS) << "a same-size update of \"" << Narrow(k.name) << "\"";
      values[k] = value;
      ++sameSize;
    }
    ASSERT_EQ(Shows(values), "") << "after the same-size updates";

    // Delete after delete; the room each leaves is taken.
    for (int round = 0; !values.empty() && round < 24; ++round) {
      const Key gone = std::next(values.begin(), long(rng() % values.size()))->first;
      ASSERT_EQ(Delete(gone), EFI_SUCCESS) << "deleting \"" << Narrow(gone.name) << "\"";
      values.erase(gone);
      ++deletes;
      uint64_t largest = 0;
      uint64_t room = Room(&largest);
      if (round % 2 == 1) {
        ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
        uint64_t largestAfter = 0;
        EXPECT_EQ(Room(&largestAfter), room) << "after a restart";
        EXPECT_EQ(largestAfter, largest) << "after a restart";
      }
      Key fill{u"R" + std::u16string(1, char16_t(u'A' + round)), kKeptGuid};
      Bytes value;
      if (round % 4 == 3) {
        // MaximumVariableSize: the name in UCS-2 and the data, under a new GUID.
        fill.guid = NumberedGuid(0x5000 + uint32_t(seed * 16 + uint64_t(round)));
        const uint64_t nameBytes = 2 * (fill.name.size() + 1);
        if (largest <= nameBytes) continue;
        value = bytes(largest - nameBytes);
        ++largestTaken;
      } else {
        // The room exactly: the record, and the table entry of its GUID when
        // no variable holds it (a new GUID every other time).
        if (round % 4 == 1) fill.guid = NumberedGuid(0x6000 + uint32_t(seed * 16 + uint64_t(round)));
        bool newGuid = true;
        for (const auto& [k, v] : values) newGuid = newGuid && std::memcmp(&k.guid, &fill.guid, sizeof(EFI_GUID)) != 0;
        const uint64_t overhead = RecordSize(fill.name, 0) + (newGuid ? 16 : 0);
        if (room < overhead) continue;
        value = bytes(room - overhead);
        ++roomsTaken;
      }
      ASSERT_EQ(Set(fill, value), EFI_SUCCESS)
          << "a variable of " << value.size() << " bytes in the room reported (" << room << " bytes, largest "
          << largest << ")";
      values[fill] = value;
      const uint64_t left = Room();
      EXPECT_LT(left, RecordSize(u"X", 1)) << "room reported after the room was taken";
      ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
      EXPECT_EQ(Room(), left) << "after a restart";
      ASSERT_EQ(Shows(values), "") << "after a restart";
    }
  }
  std::printf("[ figures  ] %s: %llu refused writes while filling, %llu same-size updates, %llu deletes, %llu rooms "
              "taken exactly, %llu variables of MaximumVariableSize\n",
              GetParam().name, (unsigned long long)refusals, (unsigned long long)sameSize,
              (unsigned long long)deletes, (unsigned long long)roomsTaken, (unsigned long long)largestTaken);
}

const Config kConfigs[] = {
    {"one_block", 0x1000, true, true},
    {"one_block_one_area", 0x1000, false, true},
    {"four_blocks", 0x4000, true, true},
    {"four_blocks_without_index", 0x4000, true, false},
};

INSTANTIATE_TEST_SUITE_P(Reliability, FullStore, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
