// Opening store images, walking them, defaults stores and GetVariableFromStore.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mem.h"
#include "store/store.h"
#include "support/image_builder.h"

namespace {

// The names of the live heads, in walk order (one-byte names only, for brevity).
std::vector<std::string> Heads(const VarStore& s) {
  std::vector<std::string> out;
  // FirstVariable and NextVariable yield heads only, so deleted records, continuations and records
  // without a signature stay out of the list.
  for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) {
    std::string n;
    for (const UINT8* p = h + RecordNameOffset(h); *p != 0; ++p) n.push_back(char(*p));
    out.push_back(n);
  }
  return out;
}

constexpr uint32_t kHeader = 96;  // stands in for a flash area header

// The images are opened without LocateFreeSpace, so FreePtr takes one of two values: FirstRecord
// when no record carries a signature, or the image end as soon as one does, even a deleted one.
// FirstRecord is the first live head, or the end of the header when there is none.
TEST(ScanStore, OpeningTable) {
  struct Case {
    const char* what;
    void (*build)(ImageBuilder&);
    ptrdiff_t firstRecord;  // from Begin
    ptrdiff_t freePtr;      // from Begin; -1: the image end
    std::vector<std::string> heads;
  };
  const Case cases[] = {
      {"erased after the header", [](ImageBuilder&) {}, kHeader, kHeader, {}},
      {"one live head", [](ImageBuilder& b) { b.Head(u"A", kGuid0, 0, {1}); }, kHeader, -1, {"A"}},
      {"first deleted, second live",
       [](ImageBuilder& b) {
         RecordOptions o;
         o.valid = false;
         b.Head(u"Gone", kGuid0, 0, {1}, o);  // 10 + 1 + 5 + 1 = 17 bytes
         b.Head(u"Live", kGuid0, 0, {2});
       },
       kHeader + 17, -1, {"Live"}},
      {"only record deleted",
       [](ImageBuilder& b) {
         // A deleted record keeps its signature, so the area counts as used: FreePtr goes to the
         // image end although FirstRecord falls back to offset 96.
         RecordOptions o;
         o.valid = false;
         b.Head(u"Gone", kGuid0, 0, {1}, o);
       },
       kHeader, -1, {}},
      {"only record without signature",
       [](ImageBuilder& b) {
         RecordOptions o;
         o.signature = false;
         b.Head(u"Cut", kGuid0, 0, {1}, o);
       },
       kHeader, kHeader, {}},
      {"first record without signature, then a live head",
       [](ImageBuilder& b) {
         RecordOptions o;
         o.signature = false;
         b.Head(u"Cut", kGuid0, 0, {1}, o);  // 10 + 1 + 4 + 1 = 16 bytes, stepped over
         b.Head(u"After", kGuid0, 0, {2});
       },
       kHeader + 16, -1, {"After"}},
      {"leading continuation, then a head",
       [](ImageBuilder& b) {
         // A continuation cannot start a variable, so FirstRecord passes over its 10 header and 3
         // data bytes: 96 + 13 = 109.
         b.Continuation({1, 2, 3});  // 13 bytes
         b.Head(u"H", kGuid0, 0, {4});
       },
       kHeader + 13, -1, {"H"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(2048, kHeader);
    c.build(b);
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    EXPECT_EQ(s.FirstRecord - s.Begin, c.firstRecord);
    EXPECT_EQ(s.FreePtr - s.Begin, c.freePtr < 0 ? ptrdiff_t(s.Size) : c.freePtr);
    // The topmost GUID slot is the last 16 bytes of the image, offset 2032 here, whatever the
    // records look like.
    EXPECT_EQ(s.GuidTableTop, s.Begin + s.Size - 16);
    EXPECT_EQ(s.GuidCount, 0);
    EXPECT_EQ(s.LastRecordSize, 0);
    EXPECT_EQ(s.EnumCursor, nullptr);
    EXPECT_EQ(Heads(s), c.heads);
  }
}

TEST(ScanStore, ResetsEnumCursorAndDerivedFields) {
  ImageBuilder b(1024);
  b.Head(u"A", kGuid0, 0, {1});
  VarStore s = b.Store();
  // Seeds the fields with values a finished scan must not leave behind; starting from zero, a
  // forgotten reset would go unnoticed.
  s.EnumCursor = s.FirstRecord;
  s.GuidCount = 7;
  s.LastRecordSize = 99;
  ScanStore(s);
  EXPECT_EQ(s.EnumCursor, nullptr);
  EXPECT_EQ(s.GuidCount, 0);
  EXPECT_EQ(s.LastRecordSize, 0);
  // Store had put FreePtr right behind the record; scanning again moves it back to the image end.
  EXPECT_EQ(s.FreePtr, s.Begin + s.Size);
}

TEST(ScanStore, HeaderLargerThanTheImageLeavesNoRecords) {
  ImageBuilder b(64);
  VarStore s{};
  s.Begin = b.Data();
  s.Size = 64;
  // The header size is cut to the image size: 1000 becomes 64, which gives an empty record range
  // instead of a pointer outside the buffer.
  s.HeaderSize = 1000;
  ScanStore(s);
  EXPECT_EQ(s.FirstRecord, s.Begin + 64);
  EXPECT_EQ(s.FreePtr, s.FirstRecord);
  EXPECT_EQ(FirstVariable(s), nullptr);
}

TEST(Walks, NextRecordStepsOverAHeaderWithoutSignature) {
  ImageBuilder b(1024);
  auto& first = b.Head(u"One", kGuid0, 0, {1});
  RecordOptions cut;
  cut.signature = false;
  b.Head(u"Cut", kGuid0, 0, {2, 3}, cut);
  auto& second = b.Head(u"Two", kGuid0, 0, {4});
  VarStore s = b.Store();
  // One takes 10 + 1 + 4 + 1 = 16 bytes and Cut 10 + 1 + 4 + 2 = 17. The walk finds no signature
  // at offset 16, still uses the size stored there and lands on Two at 33.
  EXPECT_EQ(NextRecord(b.At(first), s), b.At(second));
  EXPECT_EQ(NextVariable(b.At(first), s), b.At(second));
  EXPECT_EQ(NextRecord(b.At(second), s), nullptr);  // FreePtr follows it
}

TEST(Walks, NextRecordEndsAtFreePtrAndErasedSpace) {
  ImageBuilder b(1024);
  auto& a = b.Head(u"A", kGuid0, 0, {1});
  VarStore s = b.Store();
  EXPECT_EQ(NextRecord(s.FreePtr, s), nullptr);
  EXPECT_EQ(NextRecord(s.FreePtr + 5, s), nullptr);
  EXPECT_EQ(NextRecord(nullptr, s), nullptr);
  // Before LocateFreeSpace FreePtr is the image end: erased space ends the walk.
  VarStore scanned = b.Scanned(VARSTORE_NON_VOLATILE);
  EXPECT_EQ(NextRecord(b.At(a), scanned), nullptr);
}

// A header the walk cannot step over by its Size is damage: the walk looks
// past it for the record that chains on to the free space.
TEST(Walks, NonRecordsAreSteppedOverOrLookedPast) {
  struct Case {
    const char* what;
    uint16_t sizeField;  // of a 20-byte unsigned header+body between two records
  };
  const Case cases[] = {
      {"steppable", 20},
      {"Size 10", 10},
      {"Size 0xFFFF", 0xFFFF},
      {"Size past FreePtr", 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(2048);
    auto& first = b.Head(u"First", kGuid0, 0, {1});
    Bytes junk(20, 0x00);
    junk[0] = junk[1] = junk[2] = junk[3] = 0xFF;
    junk[4] = uint8_t(c.sizeField);
    junk[5] = uint8_t(c.sizeField >> 8);
    b.Raw(junk);
    auto& last = b.Head(u"Last", kGuid0, 0, {2});
    VarStore s = b.Store();
    EXPECT_EQ(NextRecord(b.At(first), s), b.At(last));
    EXPECT_EQ(NextRecord(b.At(last), s), nullptr);
  }
}

TEST(Walks, NotWellFormedRecordIsItsOwnFirstCandidate) {
  ImageBuilder b(1024);
  b.Head(u"A", kGuid0, 0, {1});
  RecordOptions cut;
  cut.signature = false;
  auto& broken = b.Head(u"B", kGuid0, 0, {2}, cut);
  auto& c = b.Head(u"C", kGuid0, 0, {3});
  VarStore s = b.Store();
  // The broken record sits at offset 14. Having no signature, it is not taken as the current
  // record: the search begins at its own address, steps over its 14 bytes and returns C at 28.
  EXPECT_EQ(NextRecord(b.At(broken), s), b.At(c));
  // A well-formed record given to NextRecord is stepped over.
  EXPECT_EQ(NextRecord(b.At(c), s), nullptr);
}

TEST(Walks, FindVariableInStoreSkipsDeletedAndContinuations) {
  ImageBuilder b(1024);
  auto& old = b.Head(u"V", kGuid0, 0, {1});
  b.Delete(old);
  auto& live = b.Head(u"V", kGuid0, 0, {2});
  // Update appends the new value as a continuation, yet the search below returns the head, which
  // carries the name and GUID. Getting to the newest value is a separate step.
  b.Update(live, {3});
  auto& other = b.Head(u"V", kGuid1, 0, {4});
  VarStore s = b.Store();
  UINTN ns = 0;
  EXPECT_EQ(FindVariableInStore(u"V", &kGuid0, &ns, s), b.At(live));
  // The stored name's size includes its terminator: one byte for V plus the zero byte.
  EXPECT_EQ(ns, 2u);
  EXPECT_EQ(FindVariableInStore(u"V", &kGuid1, nullptr, s), b.At(other));
  EXPECT_EQ(FindVariableInStore(u"W", &kGuid0, nullptr, s), nullptr);
}

TEST(ReadVariable, GetVariableFromStore) {
  ImageBuilder b(1024);
  auto& h = b.Head(u"Four", kGuid0, NVAR_FLAG_RUNTIME, {1, 2, 3, 4});
  b.Head(u"Empty", kGuid0, 0, {});
  VarStore s = b.Store();
  struct Case {
    const char* what;
    const char16_t* name;
    const EFI_GUID* guid;
    UINTN dataSize;
    bool withBuffer;
    EFI_STATUS status;
    UINTN sizeAfter;
  };
  // A buffer that is too small sets size to the needed 4, while the not-found and
  // invalid-parameter rows leave it as passed in. A null buffer is accepted with size 0 to ask for
  // the size; an empty value then succeeds at once, because 0 bytes are enough.
  const Case cases[] = {
      {"no buffer, size 0", u"Four", &kGuid0, 0, false, EFI_BUFFER_TOO_SMALL, 4},
      {"buffer one short", u"Four", &kGuid0, 3, true, EFI_BUFFER_TOO_SMALL, 4},
      {"exact buffer", u"Four", &kGuid0, 4, true, EFI_SUCCESS, 4},
      {"larger buffer", u"Four", &kGuid0, 100, true, EFI_SUCCESS, 4},
      {"empty value, no buffer", u"Empty", &kGuid0, 0, false, EFI_SUCCESS, 0},
      {"absent", u"Five", &kGuid0, 8, true, EFI_NOT_FOUND, 8},
      {"wrong GUID", u"Four", &kGuid1, 8, true, EFI_NOT_FOUND, 8},
      {"no GUID", u"Four", nullptr, 8, true, EFI_INVALID_PARAMETER, 8},
      {"no buffer with a size", u"Four", &kGuid0, 5, false, EFI_INVALID_PARAMETER, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<uint8_t[]> buf(c.withBuffer ? new uint8_t[c.dataSize] : nullptr);
    UINTN size = c.dataSize;
    UINT32 attributes = 0;
    UINT8* head = nullptr;
    EXPECT_EQ(GetVariableFromStore(c.name, c.guid, &attributes, &size, buf.get(), s, &head), c.status);
    EXPECT_EQ(size, c.sizeAfter);
    // Attributes and head are filled in for a buffer that is too small as well, so a size query
    // already delivers both.
    if (c.status == EFI_SUCCESS || c.status == EFI_BUFFER_TOO_SMALL) {
      EXPECT_NE(head, nullptr);
      // Flag 0 reads as 0x03, non-volatile with boot-service access; NVAR_FLAG_RUNTIME adds 0x04,
      // giving 0x07.
      EXPECT_EQ(attributes, std::u16string(c.name) == u"Four" ? 0x07u : 0x03u);
    }
    if (c.status == EFI_SUCCESS && c.sizeAfter == 4) {
      EXPECT_EQ(Bytes(buf.get(), buf.get() + 4), (Bytes{1, 2, 3, 4}));
    }
  }
  UINTN size = 4;
  uint8_t out[4];
  UINT8* head = nullptr;
  ASSERT_EQ(GetVariableFromStore(u"Four", &kGuid0, nullptr, &size, out, s, &head), EFI_SUCCESS);
  EXPECT_EQ(head, b.At(h));
}

TEST(ReadVariable, ReadVariableValueOfAHeadWithoutData) {
  ImageBuilder b(256);
  b.Head(u"Lead", kGuid0, 0, {0});
  RecordOptions o;
  o.trailer = Trailer{};
  o.trailer->extSize = 9;  // fits the record, but covers the name: there is no value
  auto& r = b.Head(u"AB", kGuid0, 0, {1, 2}, o);
  VarStore s = b.Store();
  UINTN size = 8;
  uint8_t out[8];
  UINT32 attributes = 0;
  // The 3 is the size of the name AB with its terminator. The head exists but yields no value,
  // hence EFI_ABORTED; a null head gives EFI_NOT_FOUND instead.
  EXPECT_EQ(ReadVariableValue(b.At(r), 3, &attributes, &size, out, s), EFI_ABORTED);
  EXPECT_EQ(attributes, 0x03u);  // stored before the value is looked for
  EXPECT_EQ(ReadVariableValue(nullptr, 3, nullptr, &size, out, s), EFI_NOT_FOUND);
}

// A "StdDefaults" variable whose data is a store image with a few variables.
TEST(DefaultsStore, OpensTheNestedImageInPlace) {
  ImageBuilder inner(512);
  inner.Head(u"Lang", kGuid1, NVAR_FLAG_RUNTIME, {'e', 'n'});
  inner.Head(u"Timeout", kGuid1, 0, {5, 0});
  ImageBuilder outer(4096, kHeader);
  outer.Head(u"Other", kGuid0, 0, {9});
  auto& std_ = outer.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, inner.Copy());
  VarStore main = outer.Store(VARSTORE_NON_VOLATILE);

  VarStore d{};
  d.Device = reinterpret_cast<const StoreDevice*>(&main);  // overwritten: defaults have no device
  // On success the result is the address of the store passed in, now a view into the outer image,
  // so it is usable only as long as that image exists.
  ASSERT_EQ(FindDefaultsStore(u"StdDefaults", main, d), &d);
  // The header's 10 bytes and the GUID index make 11, and StdDefaults with its terminator makes
  // 12, so the value starts 23 bytes into the record.
  EXPECT_EQ(d.Begin, outer.At(std_) + 11 + 12);  // the data inside the main image, not a copy
  EXPECT_EQ(d.Size, 512u);
  EXPECT_EQ(d.HeaderSize, 0u);
  EXPECT_EQ(d.Device, nullptr);
  EXPECT_EQ(d.Kind, 0x07);
  EXPECT_EQ(d.FreePtr, d.Begin + d.Size);  // defaults stores are never given LocateFreeSpace
  EXPECT_EQ(d.GuidTableTop, d.Begin + 512 - 16);

  UINTN size = 8;
  uint8_t out[8];
  UINT32 attributes = 0;
  ASSERT_EQ(GetVariableFromStore(u"Lang", &kGuid1, &attributes, &size, out, d, nullptr), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x07u) << "a defaults store is non-volatile";
  EXPECT_EQ(Bytes(out, out + size), (Bytes{'e', 'n'}));
  // The walk runs up to the image end (over the GuidTable bytes) and reaches every record.
  std::vector<std::string> names = Heads(d);
  EXPECT_EQ(names, (std::vector<std::string>{"Lang", "Timeout"}));

  VarStore none{};
  EXPECT_EQ(FindDefaultsStore(u"MfgDefaults", main, none), nullptr);
  EXPECT_EQ(none.Begin, nullptr);
}

TEST(DefaultsStore, FollowsTheNewestValue) {
  ImageBuilder v1(256), v2(256);
  v1.Head(u"Old", kGuid1, 0, {1});
  v2.Head(u"New", kGuid1, 0, {2});
  ImageBuilder outer(4096);
  auto& h = outer.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, v1.Copy());
  auto& c = outer.Update(h, v2.Copy());
  VarStore main = outer.Store();
  VarStore d{};
  ASSERT_NE(FindDefaultsStore(u"StdDefaults", main, d), nullptr);
  // A continuation has neither GUID nor name, so its value follows the 10 header bytes directly.
  EXPECT_EQ(d.Begin, outer.At(c) + 10);
  EXPECT_NE(FindVariableInStore(u"New", &kGuid1, nullptr, d), nullptr);
  // The newer image replaces the older one as a whole; the two are not merged.
  EXPECT_EQ(FindVariableInStore(u"Old", &kGuid1, nullptr, d), nullptr);
}

TEST(DefaultsStore, RecordsCannotReachPastTheView) {
  // The nested image's last record claims more bytes than the view has: it is no
  // record of the view, even though the parent's image goes on behind it.
  ImageBuilder inner(64);
  inner.Head(u"Fits", kGuid1, 0, {1});
  Bytes bytes = inner.Copy();
  ImageBuilder tail(64);
  RecordOptions o;
  o.size = 200;
  tail.Head(u"Long", kGuid1, 0, {2}, o);
  Bytes t = tail.Copy();
  // The copy fills the view to its end and so also covers the last 16 bytes, the top GUID slot.
  // The check below compares names only and does not depend on that slot.
  std::memcpy(bytes.data() + 17, t.data(), 64 - 17);  // right behind "Fits" (17 bytes)
  ImageBuilder outer(1024);
  outer.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, bytes);
  // Long starts at 23 + 17 = 40 in the outer image and claims to reach 240, below the parent's
  // FreePtr at 87 + 318 = 405. Within the view it would end at 17 + 200 = 217, past its 64 bytes,
  // so only the view's own limit rules it out.
  outer.Head(u"Behind", kGuid0, 0, Bytes(300, 0));
  VarStore main = outer.Store();
  VarStore d{};
  ASSERT_NE(FindDefaultsStore(u"StdDefaults", main, d), nullptr);
  EXPECT_EQ(Heads(d), (std::vector<std::string>{"Fits"}));
}

}  // namespace

// A GUID that reads as erased at entry 0 of the GuidTable, and bytes in entry
// 1 that look like a record: the table still ends below entry 2, the last
// record stands before the free space, and no record is looked for inside
// the table (found by boot_fuzz, where such a record took the place of the
// last variable written).
TEST(Walks, NoRecordIsTakenFromTheGuidTable) {
  ImageBuilder b(1024);
  EFI_GUID erased;
  std::memset(&erased, 0xFF, sizeof erased);
  const uint8_t record[16] = {0x00, 'e', 'n', 0x00, 'N', 'V', 'A', 'R', 21, 0, 0xFF, 0xFF, 0xFF, 0x82, 0x00, 'B'};
  EFI_GUID looksLikeARecord;
  std::memcpy(&looksLikeARecord, record, sizeof record);
  b.SetGuidEntry(0, erased);
  b.SetGuidEntry(1, looksLikeARecord);
  b.SetGuidEntry(2, kGuid0);
  RecordOptions atTwo;
  atTwo.guidIndex = 2;
  auto& a = b.Head(u"A", kGuid0, 0, {1}, atTwo);
  auto& last = b.Head(u"Last", kGuid0, 0, {2}, atTwo);
  VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);  // walks up to the image end, as the free space is located
  EXPECT_EQ(FirstVariable(s), b.At(a));
  EXPECT_EQ(NextRecord(b.At(a), s), b.At(last));
  EXPECT_EQ(NextRecord(b.At(last), s), nullptr);
}

// Two damaged records: the walk looks past each one to the record behind it,
// and every other record is found.
TEST(Walks, EachOfTwoDamagedRecordsLosesOnlyItself) {
  for (const uint16_t size : {uint16_t(0xFFFF), uint16_t(0), uint16_t(5)}) {
    SCOPED_TRACE(size);
    ImageBuilder b(2048);
    RecordOptions damaged;
    damaged.size = size;
    std::vector<const Rec*> kept;
    kept.push_back(&b.Head(u"A", kGuid0, 0, {1}));
    b.Head(u"R1", kGuid0, 0, {2, 2}, damaged);
    kept.push_back(&b.Head(u"B", kGuid0, 0, {3}));
    kept.push_back(&b.Head(u"C", kGuid0, 0, {4}));
    b.Head(u"R2", kGuid0, 0, {5, 5}, damaged);
    kept.push_back(&b.Head(u"D", kGuid0, 0, {6}));
    kept.push_back(&b.Head(u"E", kGuid0, 0, {7}));
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    std::vector<UINT8*> found;
    for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) found.push_back(h);
    std::vector<UINT8*> expected;
    for (const Rec* r : kept) expected.push_back(b.At(*r));
    EXPECT_EQ(found, expected);
  }
}

// Bytes that are no record, whose Size reaches exactly the free pointer: no
// step takes them, so the records they cover are found (found by boot_fuzz,
// where a variable written behind such bytes was lost at the next compaction).
TEST(Walks, GarbageWhoseSizeReachesTheFreePointerHidesNothing) {
  ImageBuilder b(1024);
  b.Head(u"A", kGuid0, 0, {1});
  const size_t garbageAt = b.Cursor();
  Bytes garbage = {0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0x4C, 0xFF, 0xFF, 0xFF, 0x00, 'G'};  // no record, signature apart
  b.Raw(garbage);
  auto& bee = b.Head(u"B", kGuid0, 0, {2});
  auto& cee = b.Head(u"C", kGuid0, 0, {3});
  WriteU16(b.Data() + garbageAt + 4, uint16_t(b.Cursor() - garbageAt));
  VarStore s = b.Store(VARSTORE_NON_VOLATILE);  // FreePtr behind C
  ASSERT_EQ(s.FreePtr, b.Data() + b.Cursor());
  std::vector<UINT8*> found;
  for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) found.push_back(h);
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[found.size() - 2], b.At(bee));
  EXPECT_EQ(found.back(), b.At(cee));
}

// The last record's value is one complete record, full to its end (as a
// nested store with no free space would be): the value stays a value.
TEST(Walks, ARecordInsideTheLastValueFullToItsEndStaysItsValue) {
  ImageBuilder inner(30);
  inner.Head(u"In", kGuid0, 0, {9}, RecordOptions{.guidForm = GuidForm::Inline});
  ASSERT_EQ(inner.Cursor(), 30u);
  ImageBuilder b(1024);
  auto& outer = b.Head(u"Outer", kGuid0, 0, inner.Copy());
  VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);  // walks up to the image end, as the free space is located
  EXPECT_EQ(FirstVariable(s), b.At(outer));
  EXPECT_EQ(NextVariable(b.At(outer), s), nullptr);
}

// A Size that grew over the records behind it up to exactly the free pointer
// (a record written since ended there): the record written last cannot lie
// inside another, so the walk looks past the damaged one (found by boot_fuzz,
// where the variable written last was lost at the next compaction).
TEST(Walks, ASizeThatGrewOverTheLastRecordWrittenHidesNothing) {
  ImageBuilder b(1024);
  auto& a = b.Head(u"A", kGuid0, 0, {1});
  const size_t grownAt = b.Cursor();
  b.Head(u"R", kGuid0, 0, {2});
  auto& bee = b.Head(u"B", kGuid0, 0, {3});
  auto& cee = b.Head(u"C", kGuid0, 0, {4});
  WriteU16(b.Data() + grownAt + 4, uint16_t(b.Cursor() - grownAt));
  VarStore s = b.Store(VARSTORE_NON_VOLATILE);  // FreePtr behind C, the record written last
  ASSERT_EQ(size_t(s.LastRecordSize), cee.size);
  std::vector<UINT8*> found;
  for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) found.push_back(h);
  EXPECT_EQ(found, (std::vector<UINT8*>{b.At(a), b.At(bee), b.At(cee)}));
}
