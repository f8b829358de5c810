// Image handling without the driver: formatting an area, finding the store in
// a bare region or a ROM, writing back only the areas, and check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "smmvar/views/check.h"
#include "smmvar/image/image.h"
#include "smmvar/machine/machine_host.h"
#include "support/image_builder.h"
#include "tool_test_util.h"

using namespace smmvar;

namespace {

constexpr size_t kArea = 0x4000;
constexpr size_t kHeader = 96;  // volume header 72 + file header 24

// A formatted area whose record part is filled by `fill`.
Bytes AreaWith(const std::function<void(ImageBuilder&)>& fill, size_t size = kArea) {
  ImageBuilder b(size, kHeader);
  Bytes hdr = FormatArea(size);
  b.Poke(0, Bytes(hdr.begin(), hdr.begin() + kHeader));
  fill(b);
  return b.Copy();
}

StoreRegion Single(size_t size = kArea) { return {0, std::nullopt, size, true}; }

bool HasFinding(const CheckReport& r, uint64_t offset, const std::string& kind, const std::string& text = "") {
  for (const Finding& f : r.problems)
    if (f.offset == offset && f.kind == kind && f.what.find(text) != std::string::npos) return true;
  return false;
}

std::string Findings(const CheckReport& r) {
  std::string s;
  for (const Finding& f : r.problems) s += Hex(f.offset) + " " + f.kind + ": " + f.what + "\n";
  return s;
}

}  // namespace

TEST(FormatArea, MakesAValidEmptyStoreArea) {
  Bytes a = FormatArea(0x10000);
  AreaHeader h = ReadAreaHeader(a, 0, a.size());
  EXPECT_TRUE(h.IsStoreArea());
  EXPECT_EQ(72u, h.headerLength);
  EXPECT_EQ(96u, h.StoreHeaderSize());
  EXPECT_EQ(AREA_IN_USE, h.state);
  EXPECT_EQ(0xF0, a[95]);
  EXPECT_EQ(0x10000u - 72, h.fileSize);
  uint16_t sum = 0;  // the volume header sums to 0 in 16-bit words
  for (size_t i = 0; i < 72; i += 2) sum = uint16_t(sum + (a[i] | a[i + 1] << 8));
  EXPECT_EQ(0, sum);
  EXPECT_TRUE(CheckImage(a, Single(a.size())).sound()) << Findings(CheckImage(a, Single(a.size())));
  EXPECT_EQ(0xF8, FormatArea(0x1000, AREA_AS_BUILT)[95]);
}

TEST(StoreView, RunsOfErasedAndProgrammedBytesAtEveryAlignment) {
  // Words are read only where they are aligned: every start, end and place
  // of a programmed byte around the word boundaries, against the plain rule.
  std::vector<uint64_t> storage(8, ~uint64_t(0));
  uint8_t* p = reinterpret_cast<uint8_t*>(storage.data());
  constexpr uint64_t kNone = 40;  // no byte of the other kind
  for (uint64_t mark = 0; mark <= kNone; ++mark)
    for (uint64_t from = 0; from < 20; ++from)
      for (uint64_t to = from; to <= 48; ++to) {
        std::fill(p, p + 64, 0xFF);
        if (mark != kNone) p[mark] = 0x7F;
        const uint64_t erasedEnd = mark != kNone && mark >= from && mark < to ? mark : to;
        EXPECT_EQ(erasedEnd, ErasedRunEnd(p, from, to)) << "from " << from << " to " << to << " mark " << mark;
        std::fill(p, p + 64, 0x00);
        if (mark != kNone) p[mark] = 0xFF;
        EXPECT_EQ(erasedEnd, ProgrammedRunEnd(p, from, to)) << "from " << from << " to " << to << " mark " << mark;
      }
  EXPECT_EQ(30u, ErasedRunEnd(p, 30, 10));  // an empty range ends where it starts
}

TEST(Check, KeepsTheStoresItWalkedWhenTheyAreTheImagesOwn) {
  const Bytes sound = AreaWith([](ImageBuilder& b) {
    const Rec& a = b.Head(u"A", kGuid0, 0, {1});
    b.Head(u"B", kGuid0, 0, {3});
    b.Update(a, {2});
  });
  const CheckReport rep = CheckImage(sound, Single());
  ASSERT_TRUE(rep.stores);
  EXPECT_EQ(sound.data(), rep.stores->main.store.Begin);
  EXPECT_EQ(2u, rep.stores->main.variables.size());
  // With a link that a power cut left in part, the check reads the records as
  // the next writing start-up completes them; the commands show the bytes as
  // they are, walked anew.
  Bytes cut = sound;
  cut[kHeader + 7] = 0xFF;
  const CheckReport cutRep = CheckImage(cut, Single());
  EXPECT_TRUE(cutRep.interruptedLink);
  EXPECT_FALSE(cutRep.stores);
  EXPECT_FALSE(CheckImage(Bytes(kArea, 0xFF), Single()).stores);  // no valid area
}

TEST(LocateRegion, BareRegionsOfOneOrTwoAreas) {
  Bytes area = FormatArea(kArea), erased(kArea, 0xFF), retired = FormatArea(kArea, AREA_RETIRED);
  auto cat = [](Bytes a, const Bytes& b) { return a.insert(a.end(), b.begin(), b.end()), a; };
  struct Case {
    Bytes file;
    bool hasBackup;
  } cases[] = {{area, false}, {cat(area, erased), true}, {cat(retired, area), true}, {cat(erased, area), true}};
  // An area erased in part (its first block erased, older bytes behind) is
  // the trace of an interrupted rewrite: it keeps its place beside the area
  // in use, whichever half either is.
  Bytes partly = retired;
  std::fill(partly.begin(), partly.begin() + 0x1000, 0xFF);
  partly[0x2345] = 0x4E;
  // So is one whose header is programmed in part: a volume header, and the
  // store file's name cut off.
  Bytes writing = erased;
  std::copy(area.begin(), area.begin() + 85, writing.begin());
  const Case erasing[] = {{cat(area, partly), true}, {cat(partly, area), true}, {cat(area, writing), true}, {cat(writing, area), true}};
  for (const Case& c : {cases[0], cases[1], cases[2], cases[3], erasing[0], erasing[1], erasing[2], erasing[3]}) {
    StoreRegion r;
    std::string reason;
    ASSERT_TRUE(LocateRegion(c.file, std::nullopt, r, reason)) << reason;
    EXPECT_EQ(0u, r.mainOffset);
    EXPECT_EQ(kArea, r.areaSize);
    EXPECT_EQ(c.hasBackup, r.backupOffset.has_value());
    EXPECT_TRUE(r.wholeFile);
  }
  // The area the driver would load: in use beats retired, an erased first area loses.
  uint64_t active;
  StoreRegion r{0, kArea, kArea, true};
  ASSERT_TRUE(ActiveArea(cat(retired, area), r, active));
  EXPECT_EQ(kArea, active);
  ASSERT_TRUE(ActiveArea(cat(erased, area), r, active));
  EXPECT_EQ(kArea, active);
  EXPECT_FALSE(ActiveArea(cat(erased, erased), r, active));
}

TEST(LocateRegion, FindsAreasInsideARomAndAsksWhenThereAreSeveral) {
  Bytes pad(0x3000, 0x5A), rom = pad;
  Bytes area = FormatArea(kArea);
  rom.insert(rom.end(), area.begin(), area.end());
  rom.insert(rom.end(), pad.begin(), pad.end());
  StoreRegion r;
  std::string reason;
  ASSERT_TRUE(LocateRegion(rom, std::nullopt, r, reason)) << reason;
  EXPECT_EQ(0x3000u, r.mainOffset);
  EXPECT_FALSE(r.backupOffset);
  EXPECT_FALSE(r.wholeFile);
  ASSERT_EQ(1u, FindStoreAreas(rom).size());

  // A second area right behind the first: a main/backup pair.
  Bytes pair = pad;
  for (int i = 0; i < 2; ++i) pair.insert(pair.end(), area.begin(), area.end());
  ASSERT_TRUE(LocateRegion(pair, std::nullopt, r, reason));
  EXPECT_EQ(0x3000u + kArea, r.backupOffset.value_or(0));

  // Behind it, what a rewrite cut off leaves of its partner (erased in part,
  // its header programmed in part): still the pair.  An erased neighbour is
  // free flash as likely as a backup area, and is not taken.
  Bytes partly = FormatArea(kArea, AREA_RETIRED), writing(kArea, 0xFF), erasedArea(kArea, 0xFF);
  std::fill(partly.begin(), partly.begin() + 0x1000, 0xFF);
  partly[0x2345] = 0x4E;
  std::copy(area.begin(), area.begin() + 85, writing.begin());
  for (const Bytes* second : {&partly, &writing, &erasedArea}) {
    Bytes cut = pad;
    cut.insert(cut.end(), area.begin(), area.end());
    cut.insert(cut.end(), second->begin(), second->end());
    cut.insert(cut.end(), pad.begin(), pad.end());
    ASSERT_TRUE(LocateRegion(cut, std::nullopt, r, reason)) << reason;
    EXPECT_EQ(0x3000u, r.mainOffset);
    EXPECT_EQ(second != &erasedArea, r.backupOffset.has_value());
  }

  // Two separate areas: --area chooses.
  Bytes two = rom;
  two.insert(two.end(), area.begin(), area.end());
  EXPECT_FALSE(LocateRegion(two, std::nullopt, r, reason));
  EXPECT_NE(std::string::npos, reason.find("--area")) << reason;
  ASSERT_TRUE(LocateRegion(two, 0x3000 + kArea + 0x3000, r, reason)) << reason;
  EXPECT_EQ(0x3000u + kArea + 0x3000, r.mainOffset);
  EXPECT_FALSE(LocateRegion(two, 0x1000, r, reason));
  EXPECT_NE(std::string::npos, reason.find("0x3000")) << reason;

  // A volume that is not a store area (another file inside) is not taken.
  Bytes other = area;
  other[72] ^= 0xFF;  // the file name
  other[72 + 18] = 0x02;  // the type: freeform
  other[72 + 21] = 0x00;  // the size: no longer the rest of the volume
  EXPECT_FALSE(LocateRegion(other, std::nullopt, r, reason));
  EXPECT_FALSE(LocateRegion(Bytes(kArea, 0xFF), std::nullopt, r, reason));
  EXPECT_FALSE(LocateRegion(Bytes(10, 0), std::nullopt, r, reason));
}

// One field of the in-use area's header damaged: the layout still comes out
// of what parses, so that the driver, not the tool, decides which area is in
// use, and check names the field.  Damage that leaves no valid header or
// state makes the driver fall back on the retired area.
TEST(LocateRegion, AnAreaWithADamagedHeaderKeepsItsPlace) {
  const Bytes retired = FormatArea(kArea, AREA_RETIRED), erased(kArea, 0xFF);
  const Bytes inUse = AreaWith([](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); });
  auto cat = [](Bytes a, const Bytes& b) { return a.insert(a.end(), b.begin(), b.end()), a; };
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    size_t reported;  // in the area
    const char* text;
    bool fallsBack;  // the state no longer reads as valid
  } cases[] = {
      {"signature", 41, 0x00, 40, "signature", true},
      {"FvLength", 33, 0x41, 32, "FvLength", false},
      {"HeaderLength", 48, 0x00, 48, "HeaderLength is 0", true},
      {"ExtHeaderOffset", 52, 0x01, 52, "ExtHeaderOffset", true},
      {"file name", 75, 0x00, 72, "not the raw store file", false},
      {"file type", 90, 0x02, 90, "type", false},
      {"file size", 93, 0x00, 92, "size", false},
      {"state byte", 95, 0xFF, 95, "erased", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = inUse;
    damaged[c.at] = c.value;
    for (const bool partnerRetired : {true, false}) {
      Bytes file = cat(partnerRetired ? retired : erased, damaged);
      StoreRegion r;
      std::string reason;
      ASSERT_TRUE(LocateRegion(file, std::nullopt, r, reason)) << reason;
      EXPECT_EQ(0u, r.mainOffset);
      EXPECT_EQ(std::optional<uint64_t>(kArea), r.backupOffset);
      EXPECT_EQ(kArea, r.areaSize);
      CheckReport rep = CheckImage(file, r);
      EXPECT_TRUE(HasFinding(rep, kArea + c.reported, "area", c.text)) << Findings(rep);
      const bool fallsBack = c.fallsBack && partnerRetired;
      EXPECT_EQ(fallsBack, DamagedAreaBehindRetired(file, r).has_value());
      EXPECT_EQ(fallsBack, HasFinding(rep, kArea, "area", "the driver serves the retired area at 0x0")) << Findings(rep);
      // --area names either area of the region.
      ASSERT_TRUE(LocateRegion(file, kArea, r, reason)) << reason;
      EXPECT_EQ(std::optional<uint64_t>(kArea), r.backupOffset);
    }
    // A single area with the same damage is still the whole file.
    StoreRegion r;
    std::string reason;
    ASSERT_TRUE(LocateRegion(damaged, std::nullopt, r, reason)) << reason;
    EXPECT_FALSE(r.backupOffset);
    EXPECT_TRUE(r.wholeFile);
  }

  // In a ROM the damaged area right behind or before an intact one of its size is its partner ...
  Bytes pad(0x3000, 0x5A), damaged = inUse;
  damaged[48] = 0x00;
  for (const Bytes& rom : {cat(cat(cat(pad, retired), damaged), pad), cat(cat(cat(pad, damaged), retired), pad)}) {
    StoreRegion r;
    std::string reason;
    ASSERT_TRUE(LocateRegion(rom, std::nullopt, r, reason)) << reason;
    EXPECT_EQ(0x3000u, r.mainOffset);
    EXPECT_EQ(std::optional<uint64_t>(0x3000 + kArea), r.backupOffset);
    EXPECT_FALSE(r.wholeFile);
  }
  // ... while erased flash there may as well be free space: not taken.
  StoreRegion r;
  std::string reason;
  ASSERT_TRUE(LocateRegion(cat(cat(cat(pad, retired), erased), pad), std::nullopt, r, reason)) << reason;
  EXPECT_FALSE(r.backupOffset);
}

// When no area is valid the driver formats the region and writes only the
// volume header's length fields and the state byte; that is a store area too.
TEST(LocateRegion, TheDriversOwnFormatIsAStoreArea) {
  Bytes a(kArea, 0xFF);
  std::memcpy(a.data() + 32, &kArea, 8);  // FvLength
  a[40] = '_', a[41] = 'F', a[42] = 'V', a[43] = 'H';
  a[48] = 72, a[49] = 0;  // HeaderLength
  a[52] = 0, a[53] = 0;   // ExtHeaderOffset
  a[95] = 0xF0;           // in use
  EXPECT_TRUE(ReadAreaHeader(a, 0, kArea).IsStoreArea());
  StoreRegion r;
  std::string reason;
  ASSERT_TRUE(LocateRegion(a, std::nullopt, r, reason)) << reason;
  CheckReport rep = CheckImage(a, r);
  EXPECT_TRUE(rep.sound()) << Findings(rep);
  a[95] = 0xFF;  // an empty volume of another kind: its state byte was never written
  EXPECT_FALSE(ReadAreaHeader(a, 0, kArea).IsStoreArea());
}

TEST(Check, ASoundStoreHasNoProblems) {
  Bytes a = AreaWith([](ImageBuilder& b) {
    const Rec& ab = b.Head(u"AB", kGuid0, NVAR_FLAG_RUNTIME, {1, 2});
    b.Update(ab, {3, 4});
    b.Update(ab, {5, 6});
    const Rec& gone = b.Head(u"Gone", kGuid1, 0, {9});
    b.Delete(gone);
    RecordOptions inl;
    inl.guidForm = GuidForm::Inline;
    b.Head(u"Inline\u0101", kGuid2, 0, {7}, inl);  // a UCS-2 name, the GUID in the record
  });
  CheckReport r = CheckImage(a, Single());
  EXPECT_TRUE(r.sound()) << Findings(r);
  EXPECT_EQ(5u, r.recordsChecked);
  EXPECT_EQ(2u, r.variables);

  StoreSummary s = SummariseStore(a.data(), a.size(), kHeader, VARSTORE_NON_VOLATILE);
  ASSERT_EQ(2u, s.variables.size());
  EXPECT_EQ(u"AB", s.variables[0].name);
  EXPECT_EQ((Bytes{5, 6}), s.variables[0].Value(s.store));
  EXPECT_EQ(0x07u, s.variables[0].attributes);
  EXPECT_EQ(3u, s.variables[0].records);
  // The middle continuation, and the head's own first value (the head stays
  // live for its name): {1, 2} are the two bytes before the update.
  EXPECT_EQ(12u + 2u, s.supersededBytes);
  bool headValueSuperseded = false;
  for (const Range& rg : s.ranges)
    headValueSuperseded |= rg.kind == RangeKind::Superseded && s.store.Begin[rg.offset] == 1 &&
                           s.store.Begin[rg.offset + 1] == 2;
  EXPECT_TRUE(headValueSuperseded);
  EXPECT_EQ(2u, s.guidSlotsUsed);
}

TEST(Check, ReportsEachDamageWithItsOffset) {
  struct Case {
    const char* what;
    std::function<void(ImageBuilder&)> fill;
    std::function<void(Bytes&)> damage;
    uint64_t offset;
    const char* kind;
    const char* text;
  } cases[] = {
      {"a record's signature", [](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Head(u"B", kGuid0, 0, {2}); },
       [](Bytes& a) { a[kHeader + 14] = 0x4D; }, kHeader + 14, "record", "signature"},
      {"the state byte", [](ImageBuilder&) {}, [](Bytes& a) { a[95] = 0xF1; }, 95, "area", "not a state the driver writes"},
      {"a single area being written", [](ImageBuilder&) {}, [](Bytes& a) { a[95] = 0xFC; }, 95, "area", "which a single area never is"},
      {"a blank GUID slot written", [](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); },
       [](Bytes& a) { a[kArea - 32] = 0x00; }, kArea - 32, "guid-table", "not blank"},
      {"bytes at the free pointer", [](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); },
       [](Bytes& a) { a[kHeader + 14] = 0x00; }, kHeader + 14, "debris", "at the free pointer"},
      {"FvLength", [](ImageBuilder&) {}, [](Bytes& a) { a[33] ^= 0x01; }, 32, "area", "FvLength"},
      {"a blank GUID slot used", [](ImageBuilder& b) {
         RecordOptions o;
         o.guidIndex = 3;
         b.Head(u"A", kGuid0, 0, {1}, o);
       },
       [](Bytes&) {}, kHeader, "guid-table", "which is blank"},
  };
  for (const Case& c : cases) {
    Bytes a = AreaWith(c.fill);
    c.damage(a);
    CheckReport r = CheckImage(a, Single());
    EXPECT_FALSE(r.sound()) << c.what;
    EXPECT_TRUE(HasFinding(r, c.offset, c.kind, c.text)) << c.what << ":\n" << Findings(r);
  }
}

TEST(Check, ChainsThatEndEarlyOrBelongNowhere) {
  size_t second = 0, orphan = 0;
  Bytes a = AreaWith([&](ImageBuilder& b) {
    const Rec& v = b.Head(u"V", kGuid0, 0, {1});
    b.Update(v, {2});
    RecordOptions cut;
    cut.signature = false;  // the second update never completed, but was linked
    second = b.Update(v, {3}, 0, cut).offset;
    orphan = b.Continuation({4}).offset;  // written, never linked
  });
  CheckReport r = CheckImage(a, Single());
  EXPECT_TRUE(HasFinding(r, second, "record", "never written")) << Findings(r);
  EXPECT_TRUE(HasFinding(r, kHeader + 14, "chain", "ends early")) << Findings(r);
  EXPECT_TRUE(HasFinding(r, orphan, "record", "no update chain")) << Findings(r);
}

// A Size grown over the next record hides that record inside its own, where
// no walk reads it: the variable is gone without a trace in the walk.
TEST(Check, ARecordThatCoversTheNextIsReported) {
  size_t a = 0, b = 0, bSize = 0;
  Bytes img = AreaWith([&](ImageBuilder& ib) {
    a = ib.Head(u"A", kGuid0, 0, {1}).offset;
    const Rec& r = ib.Head(u"B", kGuid0, 0, {2});
    b = r.offset, bSize = r.size;
  });
  ASSERT_TRUE(CheckImage(img, Single()).sound());
  img[a + 4] = uint8_t(img[a + 4] + bSize);  // A's Size now ends where B ends
  CheckReport r = CheckImage(img, Single());
  EXPECT_EQ(1u, SummariseStore(img.data(), img.size(), kHeader, VARSTORE_NON_VOLATILE).variables.size());  // B is not walked
  EXPECT_TRUE(HasFinding(r, a + 4, "record", "holds a complete record at " + Hex(b))) << Findings(r);
}

TEST(Check, TwoLiveHeadsOfOneVariable) {
  size_t dup = 0;
  Bytes a = AreaWith([&](ImageBuilder& b) {
    b.Head(u"A", kGuid0, 0, {1});
    dup = b.Head(u"A", kGuid0, 0, {2}).offset;
  });
  EXPECT_TRUE(HasFinding(CheckImage(a, Single()), dup, "variable", "second live head"));
}

TEST(Check, LooksInsideTheDefaultsStores) {
  ImageBuilder inner(256);
  inner.Head(u"Lang", kGuid0, 0, {'e', 'n', 'g'});
  RecordOptions broken;
  broken.signature = false;
  inner.Head(u"X", kGuid0, 0, {1}, broken);
  Bytes img = inner.Copy();
  size_t at = 0;
  Bytes a = AreaWith([&](ImageBuilder& b) { at = b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, img).offset; });
  CheckReport r = CheckImage(a, Single());
  // The nested image starts behind the head's 11 bytes and its 12-byte name; "X" follows the 19-byte "Lang".
  EXPECT_TRUE(HasFinding(r, at + 11 + 12 + 19, "record", "(in StdDefaults)")) << Findings(r);
}

TEST(Check, NoValidAreaAtAll) {
  Bytes two(2 * kArea, 0xFF);
  CheckReport r = CheckImage(two, {0, kArea, kArea, true});
  EXPECT_TRUE(HasFinding(r, 0, "area", "no area of the region is valid")) << Findings(r);
}

TEST(Check, EveryDamagedByteIsReadSafelyAndBrokenSignaturesAreFound) {
  std::vector<size_t> records;
  Bytes good = AreaWith([&](ImageBuilder& b) {
    const Rec& a = b.Head(u"Alpha", kGuid0, NVAR_FLAG_RUNTIME, {1, 2, 3});
    records.push_back(a.offset);
    records.push_back(b.Update(a, {4, 5}).offset);
    records.push_back(b.Head(u"Beta", kGuid1, 0, {6}).offset);
    Trailer t;
    t.checksum = true;
    RecordOptions o;
    o.trailer = t;
    records.push_back(b.Head(u"Gamma", kGuid2, 0, {7, 8}, o).offset);
  });
  ASSERT_TRUE(CheckImage(good, Single()).sound()) << Findings(CheckImage(good, Single()));
  for (size_t i = 0; i < 200; ++i) {
    Bytes a = good;
    a[kHeader + i] ^= 0xFF;
    CheckReport r = CheckImage(a, Single());  // AddressSanitizer watches every read
    StoreSummary s = SummariseStore(a.data(), a.size(), kHeader, VARSTORE_NON_VOLATILE);
    uint64_t covered = 0;
    for (const Range& rg : s.ranges) covered += rg.size;
    EXPECT_EQ(a.size(), covered) << "byte " << i;  // the ranges tile the area
    for (size_t rec : records) {
      if (kHeader + i >= rec && kHeader + i < rec + 4) {
        EXPECT_FALSE(r.sound()) << "signature byte " << i;
      }
    }
  }
}

// What a power cut leaves in the middle of one of the driver's writes, each
// state exactly as the record writer or the two-area rewrite leaves it, is a
// trace: a note at its offset, no problem.  The same bytes one step away from
// such a state stay a problem.
namespace {

struct Cut {
  const char* what;
  std::function<Bytes()> image;  // one area (kArea) or two
  uint64_t offset;               // of the note, or of the problem
  const char* text;
  size_t notes = 1;              // with the GUID slot a new record took: 2
  bool erasingAhead = false;     // also the driver's erase ahead of a rewrite: a note, no trace
};

Bytes Pair(const Bytes& first, const Bytes& second) {
  Bytes b = first;
  b.insert(b.end(), second.begin(), second.end());
  return b;
}

StoreRegion RegionOf(const Bytes& b) { return b.size() == kArea ? Single() : StoreRegion{0, kArea, kArea, true}; }

// Records A and B, B's value updated: the area in use, and the same records
// as a finished rewrite copies them (heads alone) behind a state byte.
Bytes Written(uint8_t state = 0xF0) {
  Bytes a = AreaWith([](ImageBuilder& b) {
    const Rec& bee = b.Head(u"B", kGuid0, 0, {2});
    b.Head(u"A", kGuid0, 0, {1});
    b.Update(bee, {3});
  });
  a[95] = state;
  return a;
}
Bytes Copied(uint8_t state) {
  Bytes a = AreaWith([](ImageBuilder& b) {
    b.Head(u"B", kGuid0, 0, {3});
    b.Head(u"A", kGuid0, 0, {1});
  });
  a[95] = state;
  return a;
}

const size_t kSecond = kHeader + 14;  // behind a record "A" of one byte: 10 + 1 + 2 ("A\0") + 1

}  // namespace

TEST(Check, TracesOfAnInterruptedWriteAreNotes) {
  const Cut cuts[] = {
      {"a record whose signature never arrived", [] {
         RecordOptions cut;
         cut.signature = false;
         return AreaWith([&](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Head(u"B", kGuid0, 0, {2}, cut); });
       }, kSecond, "signature never arrived"},
      {"its signature programmed in part", [] {
         Bytes a = AreaWith([](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Head(u"B", kGuid0, 0, {2}); });
         a[kSecond + 2] = a[kSecond + 3] = 0xFF;
         return a;
       }, kSecond, "signature never arrived"},
      {"the GUID slot it took", [] {
         RecordOptions cut;
         cut.signature = false;
         return AreaWith([&](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Head(u"B", kGuid1, 0, {2}, cut); });
       }, kArea - 32, "GUID slot 1 holds the GUID of the interrupted write", 2},
      {"the first record of the store", [] {
         RecordOptions cut;
         cut.signature = false;
         return AreaWith([&](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}, cut); });
       }, kHeader, "signature never arrived, at the free pointer", 2},
      {"a header cut off inside its Size", [] {
         return AreaWith([](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x12}); });
       }, kSecond, "signature never arrived, at the free pointer"},
      {"one stepped over, then written past", [] {
         RecordOptions cut;
         cut.signature = false;
         return AreaWith([&](ImageBuilder& b) {
           b.Head(u"A", kGuid0, 0, {1});
           b.Head(u"B", kGuid0, 0, {2}, cut);
           b.Head(u"C", kGuid0, 0, {3});
         });
       }, kSecond, "signature never arrived"},
      {"its signature programmed in part, then written past", [] {
         Bytes a = AreaWith([](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Head(u"B", kGuid0, 0, {2}); b.Head(u"C", kGuid0, 0, {3}); });
         a[kSecond + 2] = 0xFF;
         return a;
       }, kSecond, "signature never arrived"},
      {"an update never linked", [] {
         return AreaWith([](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Continuation({2}); });
       }, kSecond, "no update chain reaches"},
      {"an update whose link arrived in part", [] {
         Bytes a = AreaWith([](ImageBuilder& b) { b.Update(b.Head(u"A", kGuid0, 0, {1}), {2}); });
         a[kHeader + 7] = 0xFF;  // the link's middle byte
         return a;
       }, kHeader + 7, "reached the flash only in part"},
      {"a rewrite cut before its commit", [] { return Pair(Written(), Copied(0xFC)); }, kArea + 95, "being written (state byte 0xFC)"},
      {"a rewrite cut after the old area was retired", [] { return Pair(Written(0xE0), Copied(0xFC)); }, kArea + 95,
       "the retired area at 0x0"},
      {"a rewrite cut in its last byte", [] { return Pair(Written(0xE0), Copied(0xF4)); }, kArea + 95, "marked in use"},
      {"a rewrite cut in the new area's header", [] {
         Bytes half(kArea, 0xFF);
         const Bytes full = Copied(0xFC);
         std::copy(full.begin(), full.begin() + 50, half.begin());
         return Pair(Written(), half);
       }, kArea, "programmed only in part"},
      {"a rewrite cut after its erase", [] { return Pair(Bytes(kArea, 0xFF), Written()); }, 0, "erased, ready for the driver's next rewrite", 1, true},
      {"a rewrite cut after it cleared the old area's signature", [] {
         Bytes old = Written(0xE0);
         std::fill(old.begin() + 40, old.begin() + 44, 0x00);
         return Pair(Written(), old);
       }, kArea, "signature is cleared", 1, true},
      {"a rewrite cut while it cleared the old area's signature", [] {
         Bytes old = Written(0xE0);
         old[40] &= 0x0F, old[42] = 0x00;  // "_FVH": some bits cleared, none raised
         return Pair(Written(), old);
       }, kArea, "signature is cleared", 1, true},
      {"a rewrite cut while it cleared the signature of an area never taken into use, beside a retired one", [] {
         Bytes old = Copied(0xFC);
         old[40] &= 0x0F, old[42] = 0x00;
         return Pair(Written(0xE0), old);
       }, kArea, "signature is cleared"},
      {"a rewrite cut in the new area's header, beside a retired one", [] {
         Bytes header(kArea, 0xFF);
         const Bytes full = Copied(0xFC);
         std::copy(full.begin(), full.begin() + 95, header.begin());
         return Pair(Written(0xE0), header);
       }, kArea + 95, "programmed only in part"},
      {"a rewrite cut while it erased the old area, block by block", [] {
         Bytes old = Written(0xE0);
         std::fill(old.begin(), old.begin() + 0x1000, 0xFF);
         old[0x2345] = 0x4E;  // old bytes behind the blocks erased
         return Pair(Written(), old);
       }, kArea, "erased in part", 1, true},
      {"a rewrite cut inside the erase of the old area's first block", [] {
         Bytes old = Written(0xE0);
         std::fill(old.begin() + 40, old.begin() + 44, 0x00);
         for (size_t i = 0; i < 0x1000; i += 3) old[i] |= 0x5A;  // bits raised anywhere
         old[0x2345] = 0x4E;
         return Pair(Written(), old);
       }, kArea, "erased in part", 1, true},
  };
  MachineHost host;
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    const Bytes img = c.image();
    const CheckReport r = CheckImage(img, RegionOf(img), &host);
    EXPECT_TRUE(r.sound()) << Findings(r);
    const std::vector<Finding>& found = c.erasingAhead ? r.notes : r.traces;
    EXPECT_EQ(c.erasingAhead ? 0u : c.notes, r.traces.size());
    ASSERT_EQ(c.notes, found.size());
    bool noted = false;
    for (const Finding& f : found) noted |= f.offset == c.offset && f.what.find(c.text) != std::string::npos;
    EXPECT_TRUE(noted) << found[0].offset << " " << found[0].what;
  }
}

TEST(Check, WhatNoPowerCutLeavesStaysAProblem) {
  const Cut cuts[] = {
      {"signature bytes at the free pointer, no header", [] {
         return AreaWith([](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Raw({0x4E, 0x56}); });
       }, kSecond, "at the free pointer"},
      {"a record without signature that says it was deleted", [] {
         RecordOptions cut;
         cut.signature = false;
         cut.valid = false;
         return AreaWith([&](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); b.Head(u"B", kGuid0, 0, {2}, cut); });
       }, kSecond, "not well-formed"},
      {"an update of a deleted variable, never linked", [] {
         return AreaWith([](ImageBuilder& b) { b.Delete(b.Head(u"A", kGuid0, 0, {1})); b.Continuation({2}); });
       }, kSecond, "belongs to no update chain"},
      {"a rewrite whose header differs from the area in use", [] {
         Bytes copy = Copied(0xFC);
         copy[33] ^= 0x01;  // FvLength
         return Pair(Written(), copy);
       }, kArea + 32, "FvLength"},
      {"an area in use with a state byte 0xF4, beside the retired one", [] { return Pair(Written(0xE0), Written(0xF4)); },
       kArea, "an older copy of the store"},
      {"an area marked in use by half, beside one in use", [] { return Pair(Written(), Copied(0xF4)); }, kArea + 95,
       "not a state the driver writes"},
      {"a signature with a bit that clearing it cannot raise", [] {
         Bytes old = Written(0xE0);
         old[40] = 0x80;
         return Pair(Written(), old);
       }, kArea + 40, "signature"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    const Bytes img = c.image();
    const CheckReport r = CheckImage(img, RegionOf(img));
    EXPECT_TRUE(std::any_of(r.problems.begin(), r.problems.end(), [&](const Finding& f) {
      return f.offset == c.offset && f.what.find(c.text) != std::string::npos;
    })) << Findings(r);
  }
}
