// The record writer over memory stores: record bytes, name forms, the GuidTable,
// room and size limits, continuations, authenticated trailers, copies.
#include <gtest/gtest.h>

#include "platform/mem.h"
#include "support/image_builder.h"
#include "store/record.h"
#include "writer/memory_device.h"
#include "writer/scratch.h"
#include "writer_fixture.h"

namespace {

using writertest::Bytes;
using writertest::Listing;
using writertest::MemStore;
using writertest::Put;
using writertest::Update;
using writertest::Value;
using writertest::WriterRig;

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

Bytes At(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

TEST(RecordWriter, TheWorkedExampleByteForByte) {
  WriterRig rig;
  MemStore m(4096);
  VarStore& s = m.S();
  ASSERT_EQ(Put(rig.d, s, u"AB", kGuid0, {0x01, 0x02}, kNvBsRt), EFI_SUCCESS);
  EXPECT_EQ(At(m.Data(), 16), (Bytes{0x4E, 0x56, 0x41, 0x52, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x83, 0x00, 0x41,
                                     0x42, 0x00, 0x01, 0x02}));
  EXPECT_EQ(m.Data()[16], 0xFF);
  EXPECT_TRUE(GuidEquals(m.Data() + 4096 - 16, &kGuid0));
  EXPECT_EQ(s.FreePtr, s.Begin + 16);
  EXPECT_EQ(s.LastRecordSize, 16);
  EXPECT_EQ(s.GuidCount, 1);

  ASSERT_EQ(Update(rig.d, s, u"AB", kGuid0, {0x03, 0x04}, kNvBsRt), EFI_SUCCESS);
  EXPECT_EQ(At(m.Data() + 16, 12), (Bytes{0x4E, 0x56, 0x41, 0x52, 0x0C, 0x00, 0xFF, 0xFF, 0xFF, 0x88, 0x03, 0x04}));
  EXPECT_EQ(At(m.Data() + 6, 3), (Bytes{0x10, 0x00, 0x00}));  // the head now links to it
  EXPECT_EQ(Value(s, u"AB", kGuid0), (Bytes{0x03, 0x04}));
  EXPECT_EQ(s.LastRecordSize, 12);

  ASSERT_TRUE(writertest::Delete(rig.d, s, u"AB", kGuid0));
  EXPECT_EQ(m.Data()[9], 0x03);
  EXPECT_FALSE(Value(s, u"AB", kGuid0).has_value());
}

TEST(RecordWriter, NameFormFollowsTheLargestCharacter) {
  struct Case {
    std::u16string name;
    bool ascii;
  } cases[] = {
      {u"Caf\u00e9", true}, {u"\u00ff\u00e9x", true}, {u"", true}, {u"Ab\u0100", false}, {u"\u4e2d", false},
  };
  for (const Case& c : cases) {
    WriterRig rig;
    MemStore m(4096);
    ASSERT_EQ(Put(rig.d, m.S(), c.name.c_str(), kGuid1, {0xAA}), EFI_SUCCESS);
    EXPECT_EQ(bool(m.Data()[9] & NVAR_FLAG_ASCII_NAME), c.ascii);
    size_t nameBytes = (c.name.size() + 1) * (c.ascii ? 1 : 2);
    EXPECT_EQ(ReadU16(m.Data() + 4), 11 + nameBytes + 1);
    EXPECT_EQ(m.Data()[11 + nameBytes], 0xAA);  // data right after the stored terminator
    EXPECT_EQ(Value(m.S(), c.name.c_str(), kGuid1), Bytes{0xAA});
  }
}

TEST(RecordWriter, GuidTableHolds256EntriesThenGuidsGoInline) {
  WriterRig rig;
  MemStore m(32768);
  VarStore& s = m.S();
  for (uint32_t i = 0; i < 256; ++i) {
    EFI_GUID g = NumberedGuid(i);
    ASSERT_EQ(Put(rig.d, s, u"V", g, {uint8_t(i)}), EFI_SUCCESS) << i;
    UINT8* r = s.FreePtr - s.LastRecordSize;
    ASSERT_FALSE(r[9] & NVAR_FLAG_GUID);
    ASSERT_EQ(r[10], uint8_t(i));
  }
  EXPECT_EQ(s.GuidCount, 256);
  const EFI_GUID g255 = NumberedGuid(255);
  EXPECT_TRUE(GuidEquals(s.GuidTableTop - 16 * 255, &g255));

  // The 257th distinct GUID, and every later new one, is stored in the record.
  for (uint32_t i = 256; i < 258; ++i) {
    EFI_GUID g = NumberedGuid(i);
    ASSERT_EQ(Put(rig.d, s, u"V", g, {0x42}), EFI_SUCCESS);
    UINT8* r = s.FreePtr - s.LastRecordSize;
    EXPECT_TRUE(r[9] & NVAR_FLAG_GUID);
    EXPECT_TRUE(GuidEquals(r + 10, &g));
    EXPECT_EQ(s.GuidCount, 256);
    EXPECT_EQ(Value(s, u"V", g), Bytes{0x42});
  }
  // A GUID already in the table keeps using its index.
  EFI_GUID g5 = NumberedGuid(5);
  ASSERT_EQ(Put(rig.d, s, u"W", g5, {0x55}), EFI_SUCCESS);
  UINT8* r = s.FreePtr - s.LastRecordSize;
  EXPECT_FALSE(r[9] & NVAR_FLAG_GUID);
  EXPECT_EQ(r[10], 5);
}

TEST(RecordWriter, AnOldRecordWithItsGuidInlineKeepsItInline) {
  WriterRig rig;
  ImageBuilder b(4096);
  b.AddGuid(kGuid0);
  const Rec& src = b.Head(u"X", kGuid0, 0, {1}, RecordOptions{.guidForm = GuidForm::Inline});
  MemStore m(4096);
  ASSERT_EQ(Put(rig.d, m.S(), u"Y", kGuid0, {2}), EFI_SUCCESS);  // kGuid0 is in the table
  ASSERT_EQ(WriteNewRecord(rig.d, u"X", &kGuid0, kNvBs, 1, "\x01", m.S(), b.At(src), nullptr, nullptr, 0),
            EFI_SUCCESS);
  UINT8* r = m.S().FreePtr - m.S().LastRecordSize;
  EXPECT_TRUE(r[9] & NVAR_FLAG_GUID);
  EXPECT_EQ(m.S().GuidCount, 1);
}

// Room: FreePtr + size (+16 for a new GUID) <= Begin + Size - 16 * (GuidCount + 1) - 10.
TEST(RecordWriter, RoomBoundaryIsExact) {
  for (bool newGuid : {false, true}) {
    for (int extra : {0, 1}) {
      WriterRig rig;
      MemStore m(2048);
      VarStore& s = m.S();
      ASSERT_EQ(Put(rig.d, s, u"A", kGuid0, {1, 2, 3}), EFI_SUCCESS);
      UINT64 remaining = UINT64((s.Begin + s.Size - 16 * s.GuidCount) - s.FreePtr);
      // A record of "B" (2 name bytes) with n data bytes is 13 + n bytes.
      UINT64 size = remaining - 26 - (newGuid ? 16 : 0) + extra;
      Bytes data(size - 13, 0x5A);
      auto before = m.Image();
      EFI_STATUS st = Put(rig.d, s, u"B", newGuid ? kGuid1 : kGuid0, data);
      if (extra == 0) {
        EXPECT_EQ(st, EFI_SUCCESS) << newGuid;
        EXPECT_EQ(Value(s, u"B", newGuid ? kGuid1 : kGuid0), data);
      } else {
        EXPECT_EQ(st, EFI_OUT_OF_RESOURCES) << newGuid;
        EXPECT_EQ(m.Image(), before);  // refused before anything is written
      }
    }
  }
}

TEST(RecordWriter, RecordsThatWouldNotFitTheSizeFieldAreRefused) {
  WriterRig rig(0x30000);
  MemStore m(0x30000);
  VarStore& s = m.S();
  // "A" and 0xFFFE - 13 data bytes: a record of exactly 0xFFFE bytes.
  Bytes big(0xFFFE - 13, 0x11);
  ASSERT_EQ(Put(rig.d, s, u"A", kGuid0, big), EFI_SUCCESS);
  EXPECT_EQ(ReadU16(m.Data() + 4), 0xFFFE);
  EXPECT_EQ(Value(s, u"A", kGuid0), big);

  auto before = m.Image();
  Bytes bigger(0xFFFF - 13, 0x22);  // one byte more: would read as erased space
  EXPECT_EQ(Put(rig.d, s, u"B", kGuid0, bigger), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Put(rig.d, s, u"B", kGuid0, Bytes(0x10000, 0x22)), EFI_OUT_OF_RESOURCES);
  // A size computation that overflows 64 bits.
  EXPECT_EQ(WriteNewRecord(rig.d, u"B", &kGuid0, kNvBs, ~UINTN(0) - 5, big.data(), s, nullptr, nullptr, nullptr, 0),
            EFI_OUT_OF_RESOURCES);

  // A continuation of 10 + n bytes: 0xFFFE fits, one more does not; nor does an
  // append whose old and new data together are too large.
  EXPECT_EQ(Update(rig.d, s, u"A", kGuid0, Bytes(0xFFFF - 10, 0x33)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Update(rig.d, s, u"A", kGuid0, Bytes(0x8000, 0x33), kNvBsRt | EFI_VARIABLE_APPEND_WRITE),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(m.Image(), before);
  Bytes fits(0xFFFE - 10, 0x44);
  ASSERT_EQ(Update(rig.d, s, u"A", kGuid0, fits), EFI_SUCCESS);
  EXPECT_EQ(Value(s, u"A", kGuid0), fits);
}

TEST(RecordWriter, AContinuation16MiBBehindItsRecordIsRefused) {
  WriterRig rig;
  const size_t size = 0x1000000 + 0x2000;
  MemStore m(size);
  VarStore& s = m.S();
  ASSERT_EQ(Put(rig.d, s, u"A", kGuid0, {1}), EFI_SUCCESS);
  UINT8* tail = s.Begin;
  // The free space between is blank: the store has simply grown that far.
  s.FreePtr = tail + 0xFFFFFF;  // Next would be all ones: "none"
  EXPECT_EQ(Update(rig.d, s, u"A", kGuid0, {2}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ReadU24(tail + 6), NVAR_NEXT_NONE);
  EXPECT_EQ(s.FreePtr[0], 0xFF);
  s.FreePtr = tail + 0x1000000;
  EXPECT_EQ(Update(rig.d, s, u"A", kGuid0, {2}), EFI_OUT_OF_RESOURCES);
  s.FreePtr = tail + 0xFFFFFE;  // the farthest a link reaches
  ASSERT_EQ(Update(rig.d, s, u"A", kGuid0, {3}), EFI_SUCCESS);
  EXPECT_EQ(ReadU24(tail + 6), 0xFFFFFEu);
  EXPECT_EQ(Value(s, u"A", kGuid0), Bytes{3});
}

TEST(RecordWriter, AChainEndWhoseNextIsProgrammedTakesNoLink) {
  WriterRig rig;
  ImageBuilder b(2048);
  const Rec& head = b.Head(u"V", kGuid0, NVAR_FLAG_RUNTIME, {1});
  b.Update(head, {2}, 0, RecordOptions{.signature = false});  // linked, but the record is not complete
  VarStore s = b.Store(VARSTORE_NON_VOLATILE);
  s.Device = &MemoryStoreDevice;
  UINT8* tail = ChainEnd(b.At(head), s);
  ASSERT_EQ(tail, b.At(head));
  ASSERT_NE(ReadU24(tail + 6), NVAR_NEXT_NONE);
  UINT8* freePtr = s.FreePtr;
  EXPECT_EQ(UpdateVariableData(rig.d, b.At(head), 2, kNvBsRt, 1, "\x03", tail, nullptr, s, s.Device),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.FreePtr, freePtr);
  EXPECT_EQ(Value(s, u"V", kGuid0), Bytes{1});
}

TEST(RecordWriter, AuthenticatedRecordsCarryTheirTrailers) {
  WriterRig rig;
  MemStore m(4096);
  VarStore& s = m.S();
  const UINT32 attrs = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  AuthState auth{};
  auth.Stamp = 0x1122334455667788ull;
  for (int i = 0; i < 32; ++i) auth.KeyDigest[i] = uint8_t(0xC0 + i);
  EXPECT_EQ(Put(rig.d, s, u"db", kGuid0, {9, 9}, attrs, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Put(rig.d, s, u"db", kGuid0, {9, 9}, attrs, &auth), EFI_SUCCESS);
  UINT8* head = s.Begin;
  EXPECT_EQ(head[9], NVAR_FLAG_VALID | NVAR_FLAG_AUTH_WRITE | NVAR_FLAG_EXT_HEADER | NVAR_FLAG_ASCII_NAME |
                         NVAR_FLAG_RUNTIME);
  UINT16 size = ReadU16(head + 4);
  EXPECT_EQ(size, 11 + 3 + 2 + 43);
  UINT8* t = head + size - 43;
  EXPECT_EQ(t[0], 0x20);
  EXPECT_EQ(ReadU64(t + 1), auth.Stamp);
  EXPECT_EQ(At(t + 9, 32), At(auth.KeyDigest, 32));
  EXPECT_EQ(ReadU16(t + 41), 43);
  UINT32 a = 0;
  ASSERT_EQ(RecordAttributes(head, s, &a), EFI_SUCCESS);
  EXPECT_EQ(a, 0x27u);

  AuthState next = auth;
  next.Stamp = 0x99;
  ASSERT_EQ(Update(rig.d, s, u"db", kGuid0, {7}, attrs, &next), EFI_SUCCESS);
  UINT8* c = s.FreePtr - s.LastRecordSize;
  EXPECT_EQ(c[9], 0xD8);
  EXPECT_EQ(ReadU16(c + 4), 10 + 1 + 11);
  EXPECT_EQ(At(c + 11, 11), (Bytes{0x00, 0x99, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0x00}));

  AuthState got{};
  ReadRecordAuthInfo(head, &s, &got);
  EXPECT_EQ(got.Flags, AUTH_STATE_NON_VOLATILE | 0x20);
  EXPECT_EQ(got.Stamp, 0x99u);  // from the chain end
  EXPECT_EQ(At(got.KeyDigest, 32), At(auth.KeyDigest, 32));  // from the head

  AuthState plain{};
  ASSERT_EQ(Put(rig.d, s, u"P", kGuid0, {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  MemStore vol(1024, 0);
  ASSERT_EQ(Put(rig.d, vol.S(), u"P", kGuid0, {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  ReadRecordAuthInfo(vol.S().Begin, &vol.S(), &plain);
  EXPECT_EQ(plain.Flags, 0);  // volatile and not authenticated: nothing
  ReadRecordAuthInfo(head, nullptr, &plain);
  ReadRecordAuthInfo(head, &s, nullptr);
  EXPECT_EQ(plain.Flags, 0);
}

TEST(RecordWriter, UpdateRefusesAttributesThatDisagreeWithTheVariable) {
  const UINT32 tb = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  struct Case {
    const char* what;
    UINT32 attributes;
  } cases[] = {
      {"runtime dropped", kNvBs},
      {"volatile into a non-volatile store", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS},
      {"hardware error added", kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD},
      {"authentication added", kNvBsRt | tb},
  };
  for (const Case& c : cases) {
    WriterRig rig;
    MemStore m(4096);
    ASSERT_EQ(Put(rig.d, m.S(), u"V", kGuid0, {1}), EFI_SUCCESS);
    auto before = m.Image();
    AuthState auth{};
    EXPECT_EQ(Update(rig.d, m.S(), u"V", kGuid0, {2}, c.attributes, &auth), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(m.Image(), before) << c.what;
  }
}

TEST(RecordWriter, SameValueWritesNothingButAnAppendAlwaysWrites) {
  WriterRig rig;
  MemStore m(4096);
  VarStore& s = m.S();
  ASSERT_EQ(Put(rig.d, s, u"V", kGuid0, {1, 2}), EFI_SUCCESS);
  auto before = m.Image();
  UINT8* freeBefore = s.FreePtr;
  EXPECT_EQ(Update(rig.d, s, u"V", kGuid0, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(m.Image(), before);
  EXPECT_EQ(s.FreePtr, freeBefore);
  // Different size, same prefix: written.
  ASSERT_EQ(Update(rig.d, s, u"V", kGuid0, {1}), EFI_SUCCESS);
  EXPECT_EQ(Value(s, u"V", kGuid0), Bytes{1});
  // Append: the old data followed by the new, even when the new equals the old.
  ASSERT_EQ(Update(rig.d, s, u"V", kGuid0, {1}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_EQ(Value(s, u"V", kGuid0), (Bytes{1, 1}));
  ASSERT_EQ(Update(rig.d, s, u"V", kGuid0, {}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_EQ(Value(s, u"V", kGuid0), (Bytes{1, 1}));
  EXPECT_EQ(s.LastRecordSize, 12);  // a continuation of the same two bytes
}

TEST(RecordWriter, SameAuthenticatedValueWithANewStampIsWritten) {
  WriterRig rig;
  MemStore m(4096);
  VarStore& s = m.S();
  const UINT32 attrs = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  AuthState auth{};
  auth.Stamp = 100;
  ASSERT_EQ(Put(rig.d, s, u"db", kGuid0, {5, 6}, attrs, &auth), EFI_SUCCESS);
  auto before = m.Image();
  // Same value, same stamp: nothing to record.
  ASSERT_EQ(Update(rig.d, s, u"db", kGuid0, {5, 6}, attrs, &auth), EFI_SUCCESS);
  EXPECT_EQ(m.Image(), before);
  // Same value, later stamp: the stamp must reach the flash, so that an update
  // signed at 150 cannot be replayed after the owner wrote at 200.
  AuthState later = auth;
  later.Stamp = 200;
  ASSERT_EQ(Update(rig.d, s, u"db", kGuid0, {5, 6}, attrs, &later), EFI_SUCCESS);
  EXPECT_NE(m.Image(), before);
  AuthState got{};
  ReadRecordAuthInfo(s.Begin, &s, &got);
  EXPECT_EQ(got.Stamp, 200u);
  EXPECT_EQ(Value(s, u"db", kGuid0), (Bytes{5, 6}));
}

TEST(RecordWriter, APrefixGoesInFrontOfTheData) {
  WriterRig rig;
  MemStore m(4096);
  const Bytes prefix{0xA0, 0xA1}, data{0xB0};
  ASSERT_EQ(WriteNewRecord(rig.d, u"V", &kGuid0, kNvBs | EFI_VARIABLE_APPEND_WRITE, data.size(), data.data(),
                           m.S(), nullptr, nullptr, prefix.data(), prefix.size()),
            EFI_SUCCESS);
  EXPECT_EQ(Value(m.S(), u"V", kGuid0), (Bytes{0xA0, 0xA1, 0xB0}));
}

TEST(RecordWriter, StoresWithoutDeviceAndMissingArgumentsAreRefused) {
  WriterRig rig;
  MemStore m(4096);
  VarStore s = m.S();
  s.Device = nullptr;
  EXPECT_EQ(Put(rig.d, s, u"V", kGuid0, {1}), EFI_UNSUPPORTED);
  EXPECT_EQ(WriteNewRecord(rig.d, nullptr, &kGuid0, kNvBs, 0, nullptr, m.S(), nullptr, nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteNewRecord(rig.d, u"V", &kGuid0, kNvBs, 3, nullptr, m.S(), nullptr, nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.S().FreePtr, m.S().FirstRecord);
}

// ---- CopyVariable ----

// The scans that split a record's bytes into the runs it programs, word at a
// time, against a byte-by-byte reading: every length up to five words, every
// alignment, a 0xFF (or a programmed byte) at each place, and around it bytes
// that trouble a zero-byte test (0xFE, 0x7F, 0x00, 0x80 next to the one looked for).
TEST(ErasedRuns, WordScansAgreeWithByteScans) {
  const auto firstErased = [](const uint8_t* b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
      if (b[i] == 0xFF) return i;
    return n;
  };
  const auto firstProgrammed = [](const uint8_t* b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
      if (b[i] != 0xFF) return i;
    return n;
  };
  const uint8_t fill[] = {0xFE, 0x7F, 0x00, 0x80, 0x01, 0xEF};
  uint8_t buffer[64];
  for (uint64_t align = 0; align < 8; ++align) {
    uint8_t* b = buffer + align;
    for (uint64_t n = 0; n <= 40; ++n) {
      for (uint64_t at = 0; at <= n; ++at) {  // at == n: none
        for (uint64_t second = at; second <= n; second += 3) {
          // Programmed bytes around one or two erased ones, for FirstErasedByte ...
          // (past the n bytes, what a scan reading too far would find)
          for (uint64_t i = 0; i < sizeof buffer - align; ++i) b[i] = i < n ? fill[(i + n) % sizeof fill] : 0xFF;
          if (at < n) b[at] = 0xFF;
          if (second < n) b[second] = 0xFF;
          ASSERT_EQ(FirstErasedByte(b, n), firstErased(b, n)) << n << " " << at << " " << align;
          // ... and erased bytes around programmed ones, for FirstProgrammedByte.
          for (uint64_t i = 0; i < sizeof buffer - align; ++i) b[i] = i < n ? 0xFF : 0x00;
          if (at < n) b[at] = fill[at % sizeof fill];
          if (second < n) b[second] = 0xFE;
          ASSERT_EQ(FirstProgrammedByte(b, n), firstProgrammed(b, n)) << n << " " << at << " " << align;
        }
      }
    }
  }
}

TEST(CopyVariable, GivesOneHeadRecordWithTheNewestValue) {
  WriterRig rig;
  MemStore from(8192), to(8192);
  ASSERT_EQ(Put(rig.d, from.S(), u"Chain", kGuid0, {1}), EFI_SUCCESS);
  for (uint8_t v = 2; v <= 4; ++v) ASSERT_EQ(Update(rig.d, from.S(), u"Chain", kGuid0, {v, v}), EFI_SUCCESS);
  ASSERT_EQ(CopyVariable(rig.d, u"Chain", &kGuid0, from.S(), to.S()), EFI_SUCCESS);
  UINT8* head = to.S().Begin;
  EXPECT_EQ(ReadU24(head + 6), NVAR_NEXT_NONE);
  EXPECT_EQ(to.S().FreePtr, head + ReadU16(head + 4));
  EXPECT_EQ(Value(to.S(), u"Chain", kGuid0), (Bytes{4, 4}));
  UINT32 a = 0;
  ASSERT_EQ(RecordAttributes(head, to.S(), &a), EFI_SUCCESS);
  EXPECT_EQ(a, kNvBsRt);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
}

TEST(CopyVariable, KeepsAnInlineGuidAndTheAuthenticationState) {
  WriterRig rig;
  ImageBuilder b(4096);
  std::array<uint8_t, 32> digest{};
  digest.fill(0x5D);
  const Rec& h = b.Head(u"KEK", kGuid1, NVAR_FLAG_AUTH_WRITE | NVAR_FLAG_RUNTIME, {1},
                        RecordOptions{.guidForm = GuidForm::Inline, .trailer = Trailer::AuthHead(0x20, 7, digest)});
  b.Update(h, {2, 2}, NVAR_FLAG_AUTH_WRITE, RecordOptions{.trailer = Trailer::AuthContinuation(9)});
  VarStore src = b.Store(VARSTORE_NON_VOLATILE);
  MemStore to(4096);
  ASSERT_EQ(CopyVariable(rig.d, u"KEK", &kGuid1, src, to.S()), EFI_SUCCESS);
  UINT8* r = to.S().Begin;
  EXPECT_TRUE(r[9] & NVAR_FLAG_GUID);
  EXPECT_TRUE(r[9] & NVAR_FLAG_AUTH_WRITE);
  AuthState got{};
  ReadRecordAuthInfo(r, &to.S(), &got);
  EXPECT_EQ(got.Flags, AUTH_STATE_NON_VOLATILE | 0x20);
  EXPECT_EQ(got.Stamp, 9u);
  EXPECT_EQ(At(got.KeyDigest, 32), Bytes(32, 0x5D));
  EXPECT_EQ(Value(to.S(), u"KEK", kGuid1), (Bytes{2, 2}));
}

TEST(CopyVariable, RefusalsAndScratchBuffersOnEveryPath) {
  WriterRig rig;
  MemStore from(4096), to(4096);
  ASSERT_EQ(Put(rig.d, from.S(), u"V", kGuid0, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(Put(rig.d, to.S(), u"V", kGuid0, {9}), EFI_SUCCESS);
  ASSERT_EQ(Put(rig.d, to.S(), u"Z", kGuid0, {}), EFI_SUCCESS);  // zero bytes: present all the same
  ASSERT_EQ(Put(rig.d, from.S(), u"Z", kGuid0, {7}), EFI_SUCCESS);
  auto before = to.Image();

  EXPECT_EQ(CopyVariable(rig.d, u"V", &kGuid0, from.S(), to.S()), EFI_ALREADY_STARTED);
  EXPECT_EQ(CopyVariable(rig.d, u"Z", &kGuid0, from.S(), to.S()), EFI_ALREADY_STARTED);
  EXPECT_EQ(CopyVariable(rig.d, u"Missing", &kGuid0, from.S(), to.S()), EFI_NOT_FOUND);
  EXPECT_EQ(CopyVariable(rig.d, nullptr, &kGuid0, from.S(), to.S()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(to.Image(), before);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);

  UINT8* a = ScratchTake(rig.d, 1);
  UINT8* b = ScratchTake(rig.d, 1);
  UINT8* c = ScratchTake(rig.d, 1);
  EXPECT_EQ(CopyVariable(rig.d, u"V", &kGuid1, from.S(), to.S()), EFI_OUT_OF_RESOURCES);
  ScratchGive(rig.d, a), ScratchGive(rig.d, b), ScratchGive(rig.d, c);

  MemStore full(48);  // no room in the destination: the writer's refusal, the buffer back
  EXPECT_EQ(CopyVariable(rig.d, u"V", &kGuid0, from.S(), full.S()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
}

// ---- CompleteInterruptedLink on hand-made images ----

// "A" (15 bytes at 0) and an unlinked continuation at 15: the link the cut
// interrupted is 0x00000F.  Only a Next that points past the free pointer and
// still has every bit of that link set is completed; every other image is left
// byte for byte as it was.
TEST(CompleteInterruptedLink, CompletesOnlyAnInterruptedLink) {
  struct Case {
    const char* what;
    void (*build)(ImageBuilder&);
    bool completed;
  } cases[] = {
      {"one byte of the link landed",
       [](ImageBuilder& b) {
         auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
         b.Continuation({3, 4});
         b.SetNext(a, 0xFFFF0F);
       },
       true},
      {"two bytes landed, into a continuation",
       [](ImageBuilder& b) {
         auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
         auto& c = b.Update(a, {5});  // 11 bytes at 15; the orphan lies 11 behind it
         b.Continuation({3, 4});
         b.SetNext(c, 0xFF000B);
       },
       true},
      {"a sound chain", [](ImageBuilder& b) { b.Update(b.Head(u"A", kGuid0, 0, {1, 2}), {3, 4}); }, false},
      {"the link never started",
       [](ImageBuilder& b) {
         b.Head(u"A", kGuid0, 0, {1, 2});
         b.Continuation({3, 4});
       },
       false},
      {"a Next whose bits cannot become the link",
       [](ImageBuilder& b) {
         auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
         b.Continuation({3, 4});
         b.SetNext(a, 0xFFFF1E);
       },
       false},
      {"two records that could have been linking",
       [](ImageBuilder& b) {
         auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
         auto& x = b.Head(u"X", kGuid0, 0, {9});  // 14 bytes at 15
         b.Continuation({3, 4});                  // at 29 = 0x1D, 14 = 0x0E behind X
         b.SetNext(a, 0xFFFF1F);
         b.SetNext(x, 0xFFFF0E);
       },
       false},
      {"a record written behind the continuation",
       [](ImageBuilder& b) {
         auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
         b.Continuation({3, 4});
         b.Head(u"B", kGuid0, 0, {7});
         b.SetNext(a, 0xFFFF0F);
       },
       false},
      {"the continuation is reached already",
       [](ImageBuilder& b) {
         auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
         auto& x = b.Head(u"X", kGuid0, 0, {9});
         b.Update(x, {3, 4});
         b.SetNext(a, 0xFFFF1D);
       },
       false},
      {"an authenticated continuation behind a plain record",
       [](ImageBuilder& b) {
         auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
         RecordOptions o;
         o.trailer = Trailer::AuthContinuation(3);
         b.Continuation({3, 4}, NVAR_FLAG_AUTH_WRITE, o);
         b.SetNext(a, 0xFFFF0F);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterRig rig;
    ImageBuilder b(1024);
    c.build(b);
    const Bytes before(b.Data(), b.Data() + b.Size());
    VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
    s.Device = &MemoryStoreDevice;
    ASSERT_EQ(CompleteInterruptedLink(rig.d, s), EFI_SUCCESS);
    Bytes after(b.Data(), b.Data() + b.Size());
    if (!c.completed) {
      EXPECT_EQ(after, before);
      continue;
    }
    // Only the three bytes of one Next changed, to the link; the new value reads.
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 3u);
    ScanStore(s);
    LocateFreeSpace(s);
    EXPECT_EQ(Value(s, u"A", kGuid0), (Bytes{3, 4}));
    EXPECT_TRUE(StoreFreeSpaceClean(s));
  }

  // A store without a device is read-only: nothing to complete.
  ImageBuilder b(1024);
  auto& a = b.Head(u"A", kGuid0, 0, {1, 2});
  b.Continuation({3, 4});
  b.SetNext(a, 0xFFFF0F);
  WriterRig rig;
  VarStore s = b.Scanned(VARSTORE_NON_VOLATILE);
  EXPECT_EQ(CompleteInterruptedLink(rig.d, s), EFI_SUCCESS);
  EXPECT_EQ(ReadU24(b.At(a) + 6), 0xFFFF0Fu);
}

// ---- RecoverFreePointer on hand-made states ----

TEST(RecoverFreePointer, TellsHowFarAFailedRecordGot) {
  WriterRig rig;
  const UINT16 size = 16;
  struct Case {
    const char* what;
    Bytes atR;              // bytes programmed at R before the failure
    bool linkToR;           // the chain start's Next reaches R
    size_t stop;            // stopAddress - R
    size_t freeAfter;       // FreePtr - R afterwards
    UINT16 lastAfter;       // LastRecordSize afterwards
  } cases[] = {
      {"nothing issued", {}, false, 0, 0, 5},
      {"nothing programmed", {}, false, 10, 0, 5},
      {"part of the header", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, 10, 4, size},
      {"header without signature", {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x88}, false, 16, 16, 0},
      {"complete, not linked", {0x4E, 0x56, 0x41, 0x52, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x88}, false, 4, 0, size},
      {"complete and linked", {0x4E, 0x56, 0x41, 0x52, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x88}, true, 4, 16, 0},
  };
  for (const Case& c : cases) {
    MemStore m(1024);
    VarStore& s = m.S();
    ASSERT_EQ(Put(rig.d, s, u"AB", kGuid0, {1, 2}), EFI_SUCCESS);  // the chain start, 16 bytes
    UINT8* r = s.FreePtr;
    s.LastRecordSize = 5;  // a marker: which cases leave it alone
    std::copy(c.atR.begin(), c.atR.end(), r);
    if (c.atR.size() >= 10) std::fill(r + 10, r + 16, 0x07);  // the body
    if (c.linkToR) WriteU24(s.Begin + 6, UINT32(r - s.Begin));
    RecoverFreePointer(s, r + c.stop, size, s.Begin);
    EXPECT_EQ(size_t(s.FreePtr - r), c.freeAfter) << c.what;
    EXPECT_EQ(s.LastRecordSize, c.lastAfter) << c.what;
  }
}

}  // namespace
