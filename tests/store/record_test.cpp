// The NVAR record format: well-formedness, chains, values, names, GUIDs, attributes.
#include <gtest/gtest.h>

#include <cstring>

#include "store/store.h"
#include "support/image_builder.h"

namespace {

// Writes single records and short chains into images and checks how they are read back: whether a
// record is accepted, where its chain ends, and which name, GUID, value and attributes it gives.
// An ImageBuilder lays down the bytes, its Store gives the VarStore that bounds the reading, and
// the record functions work on a pointer into that image. Reading a value takes two steps:
// MatchVariable gives the size of the name, and GetVariableData uses it to find the data behind
// it. A test that appends records later takes the store again.
Bytes At(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The caller passes the head, yet gets the value of the chain's last record, since GetVariableData
// follows the links itself. nameSize is in bytes with the terminator, 3 for a one-byte "AB", and
// places the start of a head's data.
Bytes Value(UINT8* head, const VarStore& s, UINTN nameSize) {
  UINTN size = 0;
  UINT8* p = GetVariableData(head, nameSize, &size, s);
  if (p == nullptr) return {0xDE, 0xAD};  // marks "no data" distinctly from any test value
  return Bytes(p, p + size);
}

TEST(RecordFormat, WorkedExampleByteForByte) {
  ImageBuilder b(4096);
  auto& head = b.Head(u"AB", kGuid0, NVAR_FLAG_RUNTIME, {0x01, 0x02});
  // Signature 4E 56 41 52, Size 0x0010, three bytes of Next without a link, and the flags make up
  // a 10-byte header. The GUID index, "AB" with its terminator and two data bytes follow: 10 + 1 +
  // 3 + 2 = 16.
  EXPECT_EQ(At(b.At(head), 16), (Bytes{0x4E, 0x56, 0x41, 0x52, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x83,
                                       0x00, 0x41, 0x42, 0x00, 0x01, 0x02}));
  VarStore s = b.Store(VARSTORE_NON_VOLATILE);
  UINT8* h = b.At(head);
  ASSERT_TRUE(IsWellFormedRecord(h, s));
  UINTN nameSize = 0;
  ASSERT_TRUE(MatchVariable(h, u"AB", &kGuid0, &nameSize, s));
  EXPECT_EQ(nameSize, 3u);
  // Never updated: the value is the bytes after the name.
  UINTN size = 0;
  EXPECT_EQ(GetVariableData(h, nameSize, &size, s), h + 14);
  EXPECT_EQ(Value(h, s, nameSize), (Bytes{1, 2}));
  UINT32 attributes = 0;
  ASSERT_EQ(RecordAttributes(h, s, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x07u);

  // Updating to 03 04 appends the 12-byte continuation and links it from the head.
  auto& cont = b.Update(head, {0x03, 0x04});
  EXPECT_EQ(cont.offset, 16u);
  EXPECT_EQ(At(b.At(cont), 12),
            (Bytes{0x4E, 0x56, 0x41, 0x52, 0x0C, 0x00, 0xFF, 0xFF, 0xFF, 0x88, 0x03, 0x04}));
  // Next is little-endian and counts from the start of its own record: 0x000010 leads 16 bytes on,
  // to the continuation.
  EXPECT_EQ(At(h + 6, 3), (Bytes{0x10, 0x00, 0x00}));
  s = b.Store(VARSTORE_NON_VOLATILE);
  EXPECT_EQ(ChainEnd(h, s), b.At(cont));
  EXPECT_EQ(GetVariableData(h, nameSize, &size, s), b.At(cont) + 10);
  EXPECT_EQ(Value(h, s, nameSize), (Bytes{3, 4}));

  // Deleting rewrites the flags byte 83 -> 03; the record stays well-formed but is no live head.
  b.Delete(head);
  EXPECT_EQ(h[9], 0x03);
  EXPECT_TRUE(IsWellFormedRecord(h, s));
  // The continuation is still in the store, but without a live head it is no variable, so the walk
  // finds none.
  EXPECT_EQ(FirstVariable(s), nullptr);
}

// A continuation record of `size` bytes (data only) for the size rules.
struct SizeCase {
  uint32_t sizeField;
  bool wellFormed;
};

TEST(RecordFormat, SizeLimits) {
  // The lower limits sit around the 10-byte header: Size 10 leaves no data byte, 11 leaves one. At
  // the top, 0xFFFE is the last accepted value.
  const SizeCase cases[] = {{10, false}, {11, true}, {0xFFFE, true}, {0xFFFF, false}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.sizeField);
    // The image is larger than 0xFFFF bytes, so a refusal comes from the size rule and not from
    // the end of the image.
    ImageBuilder b(0x10100);
    size_t dataSize = c.sizeField >= 11 && c.sizeField <= 0xFFFE ? c.sizeField - 10 : 1;
    RecordOptions o;
    o.size = uint16_t(c.sizeField);
    auto& r = b.Continuation(Bytes(dataSize, 0x5A), 0, o);
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    EXPECT_EQ(IsWellFormedRecord(b.At(r), s), c.wellFormed);
  }
}

TEST(RecordFormat, NextMustMoveForwardAndStayBeforeFreePtr) {
  struct Case {
    const char* what;
    uint32_t next;  // relative to the record; the record is 16 bytes, FreePtr 64 bytes on
    bool wellFormed;
  };
  // A link has to leave its own record, so 16 is the least distance here; this also makes a chain
  // move forward and therefore end. The upper limit includes FreePtr itself. 0xFFFFF0 lies close
  // to the no-link value but is still taken as a distance.
  const Case cases[] = {
      {"none", NVAR_NEXT_NONE, true},
      {"smaller than Size", 15, false},
      {"equal to Size", 16, true},
      {"exactly FreePtr", 64, true},
      {"past FreePtr", 65, false},
      {"far past the image", 0xFFFFF0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(256);
    RecordOptions o;
    o.next = c.next;
    auto& r = b.Head(u"AB", kGuid0, 0, {1, 2}, o);
    b.Raw(Bytes(48, 0xFF));
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    s.FreePtr = s.Begin + 64;
    EXPECT_EQ(IsWellFormedRecord(b.At(r), s), c.wellFormed);
  }
}

TEST(RecordFormat, ChainEndsBeforeAContinuationWithoutSignature) {
  ImageBuilder b(1024);
  auto& head = b.Head(u"Var", kGuid0, 0, {0x10});
  auto& first = b.Update(head, {0x20, 0x21});
  RecordOptions cut;
  cut.signature = false;
  b.Update(head, {0x30, 0x31, 0x32}, 0, cut);  // linked, but its Signature never written
  VarStore s = b.Store();
  UINTN nameSize = 0;
  ASSERT_TRUE(MatchVariable(b.At(head), u"Var", &kGuid0, &nameSize, s));
  // The link already leads to the unfinished record, but ChainEnd stops before it and the earlier
  // value stays readable. The values are 1, 2 and 3 bytes long, so the size alone tells which
  // record was read.
  EXPECT_EQ(ChainEnd(b.At(head), s), b.At(first));
  EXPECT_EQ(Value(b.At(head), s, nameSize), (Bytes{0x20, 0x21}));
}

TEST(RecordFormat, ChainIgnoresValidAndDataOnlyBitsOfLaterRecords) {
  ImageBuilder b(1024);
  auto& head = b.Head(u"Var", kGuid0, 0, {0x10});
  auto& cont = b.Update(head, {0x20});
  b.Delete(cont);  // a continuation's own valid bit is not looked at
  VarStore s = b.Store();
  EXPECT_EQ(ChainEnd(b.At(head), s), b.At(cont));
  EXPECT_EQ(Value(b.At(head), s, 4), (Bytes{0x20}));
}

TEST(RecordFormat, ChecksummedTrailer) {
  ImageBuilder b(1024);
  b.Head(u"Lead", kGuid0, 0, {0});  // a store whose first record is refused counts as empty
  RecordOptions o;
  o.trailer = Trailer{};
  o.trailer->checksum = true;
  o.trailer->stamp = 0x1122334455667788ull;
  auto& r = b.Head(u"Sum", kGuid0, 0, {1, 2, 3, 4}, o);
  auto& plain = b.Head(u"Plain", kGuid0, 0, {9});
  VarStore s = b.Store();
  UINT8* rec = b.At(r);
  EXPECT_EQ(TrailerChecksum(rec), 0);
  EXPECT_EQ(TrailerChecksum(b.At(plain)), 0);  // no trailer: nothing to check
  EXPECT_TRUE(IsWellFormedRecord(rec, s));
  // The data ends where the trailer begins.
  EXPECT_EQ(Value(rec, s, 4), (Bytes{1, 2, 3, 4}));

  // Next is not summed: linking after the checksum was made keeps the record valid.
  b.Link(r, plain);
  EXPECT_TRUE(IsWellFormedRecord(rec, s));
  // "Plain" is a head of its own, yet ChainEnd accepts it: the walk follows Next and does not ask
  // for a data-only record.
  EXPECT_EQ(ChainEnd(rec, s), b.At(plain));
  b.SetNext(r, NVAR_NEXT_NONE);

  // One data byte changed: the sum no longer checks, the record is refused while valid...
  rec[15] ^= 0x01;
  EXPECT_NE(TrailerChecksum(rec), 0);
  EXPECT_FALSE(IsWellFormedRecord(rec, s));
  EXPECT_EQ(FindVariableInStore(u"Sum", &kGuid0, nullptr, s), nullptr);
  EXPECT_NE(FindVariableInStore(u"Plain", &kGuid0, nullptr, s), nullptr);  // walks step over it
  // ...and accepted once deleted.
  b.Delete(r);
  // Clearing the valid bit changes a summed byte, so a deleted record could not keep a matching
  // checksum. The sum is checked while the record is valid and ignored afterwards.
  EXPECT_TRUE(IsWellFormedRecord(rec, s));
}

TEST(RecordFormat, ChecksumCoversSizeAndFlags) {
  ImageBuilder b(1024);
  RecordOptions o;
  o.trailer = Trailer{};
  o.trailer->checksum = true;
  auto& r = b.Head(u"Sum", kGuid0, 0, {7}, o);
  VarStore s = b.Store();
  UINT8* rec = b.At(r);
  ASSERT_TRUE(IsWellFormedRecord(rec, s));
  rec[9] ^= NVAR_FLAG_RUNTIME;  // the flags byte is summed
  EXPECT_FALSE(IsWellFormedRecord(rec, s));
  rec[9] ^= NVAR_FLAG_RUNTIME;
  rec[r.size - 3] ^= 0x80;  // so is the trailer (its balancing byte here)
  EXPECT_FALSE(IsWellFormedRecord(rec, s));
  rec[r.size - 3] ^= 0x80;
  EXPECT_TRUE(IsWellFormedRecord(rec, s));
}

// ExtSize that cannot describe a trailer inside the record after the header makes
// the record not well-formed; walks step over it.
TEST(RecordFormat, ExtSizeMustFitTheRecord) {
  struct Case {
    uint16_t extSize;  // the record is 10 + 1 + 3 ("AB\0") + 2 data + 3 trailer = 19 bytes
    bool wellFormed;
  };
  // ExtSize 3 is the least accepted. The most is 9, the 19 bytes of the record less its 10-byte
  // header; 10 would let the trailer reach into the header.
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true},
                        {9, true},  {10, false}, {19, false}, {0xFFFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extSize);
    ImageBuilder b(512);
    b.Head(u"Lead", kGuid0, 0, {0});
    RecordOptions o;
    o.trailer = Trailer{};
    o.trailer->extSize = c.extSize;
    auto& r = b.Head(u"AB", kGuid0, 0, {1, 2}, o);
    auto& next = b.Head(u"CD", kGuid0, 0, {3});
    ASSERT_EQ(r.size, 19u);
    VarStore s = b.Store();
    EXPECT_EQ(IsWellFormedRecord(b.At(r), s), c.wellFormed);
    EXPECT_EQ(RecordTrailer(b.At(r), s, nullptr) != nullptr, c.wellFormed);
    EXPECT_EQ(NextRecord(b.At(r), s), b.At(next));
    if (c.wellFormed) {
      UINTN size = 0;
      UINT8* data = GetVariableData(b.At(r), 3, &size, s);
      // From offset 14 to the record's end are 5 bytes, shared by value and trailer. ExtSize 3
      // leaves a value of 2 bytes; with 9 the trailer would start at offset 10, before the name.
      if (c.extSize <= 5) {
        EXPECT_EQ(data, b.At(r) + 14);
        EXPECT_EQ(size, 5u - c.extSize);
      } else {
        EXPECT_EQ(data, nullptr);  // the trailer would overlap the name: no value
      }
    }
  }
}

TEST(RecordFormat, DataOffsetsOfBothGuidForms) {
  ImageBuilder b(1024);
  auto& indexed = b.Head(u"Idx", kGuid0, 0, {1, 2, 3});
  RecordOptions inl;
  inl.guidForm = GuidForm::Inline;
  auto& indexed1 = b.Head(u"Inl", kGuid1, 0, {4, 5});
  auto& inlined2 = b.Head(u"Inl2", kGuid1, 0, {6}, inl);
  VarStore s = b.Store();
  EXPECT_EQ(RecordFlags(b.At(inlined2)) & NVAR_FLAG_GUID, NVAR_FLAG_GUID);
  EXPECT_EQ(RecordGuid(b.At(inlined2), s), b.At(inlined2) + 10);
  UINTN ns = 0;
  ASSERT_TRUE(MatchVariable(b.At(inlined2), u"Inl2", &kGuid1, &ns, s));
  EXPECT_EQ(ns, 5u);
  // An inline GUID takes 16 bytes where the index takes one: 10 + 16 = 26, and 5 more for "Inl2"
  // with its terminator put the value at 31.
  EXPECT_EQ(GetVariableData(b.At(inlined2), ns, nullptr, s), b.At(inlined2) + 26 + 5);
  EXPECT_EQ(Value(b.At(inlined2), s, ns), (Bytes{6}));
  EXPECT_EQ(Value(b.At(indexed), s, 4), (Bytes{1, 2, 3}));
  EXPECT_EQ(Value(b.At(indexed1), s, 4), (Bytes{4, 5}));
  EXPECT_EQ(b.At(indexed1)[10], 1) << "kGuid1 is GuidTable entry 1";
}

TEST(RecordFormat, NameForms) {
  struct Case {
    const char* what;
    std::u16string name;
    bool oneByte;
  };
  // One byte holds a character up to U+00FF, so U+0100 is the first that forces the wide form, and
  // a single such character widens the whole name.
  const Case cases[] = {
      {"plain letters", u"BootOrder", true},
      {"with U+00E9", u"Caf\u00e9Latte", true},
      {"with U+0100", u"Gr\u0100d", false},
      {"with U+20AC", u"Price\u20ac", false},
      {"empty", u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(1024);
    auto& r = b.Head(c.name, kGuid0, 0, {0xAA});
    VarStore s = b.Store();
    UINT8* rec = b.At(r);
    EXPECT_EQ((RecordFlags(rec) & NVAR_FLAG_ASCII_NAME) != 0, c.oneByte);
    UINTN ns = 0;
    ASSERT_TRUE(MatchVariable(rec, c.name.c_str(), &kGuid0, &ns, s));
    EXPECT_EQ(ns, (c.name.size() + 1) * (c.oneByte ? 1 : 2));
    EXPECT_EQ(Value(rec, s, ns), (Bytes{0xAA}));
    EXPECT_FALSE(MatchVariable(rec, c.name.c_str(), &kGuid1, nullptr, s));
  }
}

TEST(RecordFormat, NamesCompareExactly) {
  ImageBuilder b(1024);
  auto& r = b.Head(u"Boot0001", kGuid0, 0, {1});
  VarStore s = b.Store();
  const char16_t* others[] = {u"boot0001", u"BOOT0001", u"Boot000", u"Boot00011", u"", u"Boot0002"};
  for (const char16_t* n : others) {
    EXPECT_FALSE(MatchVariable(b.At(r), n, &kGuid0, nullptr, s)) << std::u16string(n).size();
  }
  EXPECT_TRUE(MatchVariable(b.At(r), u"Boot0001", &kGuid0, nullptr, s));
}

TEST(RecordFormat, NameWithoutTerminatorInsideTheRecordNeverMatches) {
  ImageBuilder b(1024);
  RecordOptions o;
  o.terminate = false;
  auto& r = b.Head(u"AB", kGuid0, 0, {}, o);  // the record ends right after "AB"
  VarStore s = b.Store();
  // Being well-formed says nothing about the name. That is left to the match, which must stop at
  // the record's end and not look for a terminator in the bytes behind it.
  EXPECT_TRUE(IsWellFormedRecord(b.At(r), s));
  EXPECT_FALSE(MatchVariable(b.At(r), u"AB", &kGuid0, nullptr, s));
}

TEST(RecordFormat, SameVariable) {
  ImageBuilder nv(1024), nv2(1024), vol(1024);
  auto& a = nv.Head(u"Lang", kGuid0, 0, {1});
  auto& lower = nv.Head(u"lang", kGuid0, 0, {1});
  auto& otherGuid = nv.Head(u"Lang", kGuid1, 0, {1});
  RecordOptions wide;
  wide.nameForm = NameForm::Ucs2;
  auto& ucs2 = nv.Head(u"Lang", kGuid0, 0, {1}, wide);
  RecordOptions inl;
  inl.guidForm = GuidForm::Inline;
  auto& b = nv2.Head(u"Lang", kGuid0, 0, {2, 3}, inl);  // other store, other GUID form, other value
  auto& v = vol.Head(u"Lang", kGuid0, 0, {1});
  VarStore sNv = nv.Store(VARSTORE_NON_VOLATILE);
  VarStore sNv2 = nv2.Store(VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED);
  VarStore sVol = vol.Store(0);
  EXPECT_TRUE(SameVariable(nv.At(a), sNv, nv2.At(b), sNv2));
  EXPECT_FALSE(SameVariable(nv.At(a), sNv, vol.At(v), sVol)) << "volatile and non-volatile differ";
  EXPECT_FALSE(SameVariable(nv.At(a), sNv, nv.At(lower), sNv)) << "case matters";
  EXPECT_FALSE(SameVariable(nv.At(a), sNv, nv.At(otherGuid), sNv));
  // The characters decide, not the form they are stored in.
  EXPECT_TRUE(SameVariable(nv.At(a), sNv, nv.At(ucs2), sNv)) << "one-byte and UCS-2 forms";
  EXPECT_TRUE(SameVariable(nv.At(ucs2), sNv, nv2.At(b), sNv2));
  auto& shorter = nv.Head(u"Lan", kGuid0, 0, {1}, wide);
  auto& longer = nv.Head(u"Langs", kGuid0, 0, {1});
  auto& wideChar = nv.Head(u"L\u0161ng", kGuid0, 0, {1});  // a character above 0xFF: UCS-2 only
  sNv = nv.Store(VARSTORE_NON_VOLATILE);
  EXPECT_FALSE(SameVariable(nv.At(a), sNv, nv.At(shorter), sNv));
  EXPECT_FALSE(SameVariable(nv.At(shorter), sNv, nv.At(a), sNv));
  EXPECT_FALSE(SameVariable(nv.At(ucs2), sNv, nv.At(longer), sNv));
  // The low byte of U+0161 is 0x61, the letter 'a', so a comparison that dropped the high byte
  // would take this name for "Lang".
  EXPECT_FALSE(SameVariable(nv.At(a), sNv, nv.At(wideChar), sNv));
}

TEST(RecordFormat, Attributes) {
  struct Case {
    const char* what;
    uint8_t flags;
    uint8_t kind;
    std::optional<uint8_t> trailerExtFlags;
    UINT32 attributes;
  };
  // The results are UEFI attribute bits: 0x01 non-volatile from the store's kind, 0x02 boot
  // service in each case, 0x04 runtime and 0x08 hardware error from the flags, 0x10 and 0x20 from
  // the trailer. The time-based case gives 1 + 2 + 4 + 0x20 = 0x27. The trailer's bits count when
  // NVAR_FLAG_AUTH_WRITE is set too, and that flag without a trailer adds nothing.
  const Case cases[] = {
      {"runtime, non-volatile", NVAR_FLAG_RUNTIME, VARSTORE_NON_VOLATILE, {}, 0x07},
      {"boot service only, volatile", 0, 0, {}, 0x02},
      {"defaults store", NVAR_FLAG_RUNTIME, 0x07, {}, 0x07},
      {"hardware error record", NVAR_FLAG_HW_ERROR_RECORD | NVAR_FLAG_RUNTIME, VARSTORE_NON_VOLATILE,
       {}, 0x0F},
      {"time-based authenticated", NVAR_FLAG_AUTH_WRITE | NVAR_FLAG_RUNTIME, VARSTORE_NON_VOLATILE,
       0x20, 0x27},
      {"count-based authenticated, volatile", NVAR_FLAG_AUTH_WRITE, 0, 0x10, 0x12},
      {"auth bits only with NVAR_FLAG_AUTH_WRITE", 0, VARSTORE_NON_VOLATILE, 0x20, 0x03},
      {"checksum bit is no attribute", NVAR_FLAG_AUTH_WRITE, VARSTORE_NON_VOLATILE, 0x31, 0x33},
      {"authenticated flag without trailer", NVAR_FLAG_AUTH_WRITE, VARSTORE_NON_VOLATILE, {}, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(1024);
    RecordOptions o;
    if (c.trailerExtFlags) {
      o.trailer = Trailer::AuthHead(*c.trailerExtFlags & 0x30, 5, {});
      o.trailer->checksum = (*c.trailerExtFlags & EXT_FLAG_CHECKSUM) != 0;
    }
    auto& r = b.Head(u"X", kGuid0, c.flags, {1}, o);
    VarStore s = b.Store(c.kind);
    UINT32 attributes = 0;
    ASSERT_EQ(RecordAttributes(b.At(r), s, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, c.attributes);
  }
}

TEST(RecordFormat, AttributesRefuseContinuationsAndMissingArguments) {
  ImageBuilder b(1024);
  auto& head = b.Head(u"X", kGuid0, 0, {1});
  auto& cont = b.Update(head, {2});
  VarStore s = b.Store();
  UINT32 attributes = 0xDEAD;
  EXPECT_EQ(RecordAttributes(b.At(cont), s, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordAttributes(nullptr, s, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordAttributes(b.At(head), s, nullptr), EFI_INVALID_PARAMETER);
  // The refused calls must leave the output untouched, hence a start value that none of them would
  // produce.
  EXPECT_EQ(attributes, 0xDEADu);
}

TEST(RecordFormat, GuidTableIndex255) {
  ImageBuilder b(8192);
  // The table grows down from the end of the image, 16 bytes an entry, so entry 255 starts 256 *
  // 16 = 4096 bytes before the end, which this larger image has room for.
  b.SetGuidEntry(255, kGuid1);
  RecordOptions o;
  o.guidIndex = 255;
  auto& r = b.Head(u"Far", kGuid1, 0, {1}, o);
  VarStore s = b.Store();
  // The 16 bytes that start 4,096 bytes before the end of the image.
  EXPECT_EQ(RecordGuid(b.At(r), s), s.Begin + s.Size - 4096);
  EXPECT_TRUE(MatchVariable(b.At(r), u"Far", &kGuid1, nullptr, s));
  EXPECT_FALSE(MatchVariable(b.At(r), u"Far", &kGuid0, nullptr, s));
}

TEST(RecordFormat, GuidTableEntryOutsideTheImageIsNoGuid) {
  // A 256-byte image: index 15 is its first 16 bytes, index 16 would lie before it.
  for (uint8_t index : {15, 16, 255}) {
    SCOPED_TRACE(int(index));
    ImageBuilder b(256);
    RecordOptions o;
    o.guidIndex = index;
    auto& r = b.Head(u"Q", kGuid0, 0, {1}, o);
    VarStore s = b.Store();
    UINT8* g = RecordGuid(b.At(r), s);
    if (index == 15) {
      // The entry lies in the image, so its address is returned, though the record itself starts
      // at the same place and its bytes would serve as the GUID. A match is therefore not tried.
      EXPECT_EQ(g, s.Begin);
    } else {
      EXPECT_EQ(g, nullptr);
      EXPECT_FALSE(MatchVariable(b.At(r), u"Q", &kGuid0, nullptr, s));
    }
  }
}

TEST(RecordFormat, InlineGuidMustFitTheRecord) {
  ImageBuilder b(256);
  RecordOptions o;
  o.flags = NVAR_FLAG_VALID | NVAR_FLAG_GUID | NVAR_FLAG_ASCII_NAME;
  auto& r = b.Head(u"", kGuid0, 0, {1, 2, 3}, o);  // 10 + 1 + 1 + 3 = 15 bytes, no room for a GUID
  VarStore s = b.Store();
  EXPECT_TRUE(IsWellFormedRecord(b.At(r), s));
  EXPECT_EQ(RecordGuid(b.At(r), s), nullptr);
  // With an inline GUID the name would start at offset 26, past the record's 15 bytes, so there is
  // no GUID to compare and no value to return.
  EXPECT_EQ(GetVariableData(b.At(r), 1, nullptr, s), nullptr);
}

}  // namespace
