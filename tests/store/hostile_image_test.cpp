// Hostile store images: whatever their bytes, opening, walking, enumerating and
// looking up never reads outside the image.  Each image is copied to a heap block
// of exactly its size, so AddressSanitizer reports any byte read past its end
// (or before its start); ExerciseStore aborts on a walk that does not end.
#include <random>

#include "store_test_util.h"
#include "support/store_exerciser.h"

namespace {

using Names = std::vector<std::u16string>;

// The builder's image cut right after its last record: the image ends there.
Bytes Cut(ImageBuilder& b) {
  Bytes img = b.Copy();
  img.resize(b.Cursor());
  return img;
}

ExerciseResult Exercise(const Bytes& image, uint32_t headerSize = 0, uint8_t kind = VARSTORE_NON_VOLATILE) {
  std::unique_ptr<uint8_t[]> exact = ExactCopy(image);
  return ExerciseStore(exact.get(), image.size(), headerSize, kind);
}

struct HostileCase {
  const char* what;
  Bytes (*build)();
  uint32_t headerSize;
  Names names;        // what one-store enumeration yields
  Names driverNames;  // what GetNextVariableName yields, when it differs
};

const HostileCase kCases[] = {
    {"Size overruns the image",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.size = 200;
       b.Head(u"Long", kGuid0, 0, {2, 3}, o);  // 20 bytes written, 200 claimed
       return Cut(b);
     },
     0,
     {u"Good"}},
    {"Size 0xFFFE at the image end",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.size = 0xFFFE;
       b.Continuation({1}, 0, o);
       return Cut(b);
     },
     0,
     {u"Good"}},
    {"Next points out of the image",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.next = 0xFFFFF0;
       b.Head(u"Far", kGuid0, 0, {2}, o);  // not well-formed: stepped over
       b.Head(u"After", kGuid0, 0, {3});
       return Cut(b);
     },
     0,
     {u"Good", u"After"}},
    {"Next points at a header cut by the image end",
     [] {
       ImageBuilder b(512);
       auto& h = b.Head(u"Head", kGuid0, 0, {1});
       b.Raw({0x4E, 0x56, 0x41, 0x52, 0x0C});  // five bytes of a header, then the image ends
       b.SetNext(h, uint32_t(b.Cursor() - h.offset - 5));
       return Cut(b);
     },
     0,
     {u"Head"}},
    {"name without terminator running to the image end",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.terminate = false;
       o.nameForm = NameForm::Ucs2;
       b.Head(u"Unterminated", kGuid0, 0, {}, o);
       return Cut(b);
     },
     0,
     {u"Good"}},
    {"one-byte name without terminator at the image end",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.terminate = false;
       b.Head(u"NoEnd", kGuid0, 0, {}, o);
       return Cut(b);
     },
     0,
     {u"Good"}},
    {"ExtSize larger than the record",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.trailer = Trailer{};
       o.trailer->extSize = 0xFFF0;
       o.trailer->extFlags = EXT_FLAG_CHECKSUM | 0x30;
       b.Head(u"Ext", kGuid0, NVAR_FLAG_AUTH_WRITE, {2}, o);
       b.Head(u"After", kGuid0, 0, {3});
       return Cut(b);
     },
     0,
     {u"Good", u"After"}},
    {"ExtSize 0 in the last record",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.trailer = Trailer{};
       o.trailer->extSize = 0;
       b.Head(u"Ext0", kGuid0, 0, {2}, o);
       return Cut(b);
     },
     0,
     {u"Good"}},
    {"header cut by the image end",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       b.Raw({0x4E, 0x56, 0x41, 0x52, 0x20, 0x00});
       return Cut(b);
     },
     0,
     {u"Good"}},
    {"inline GUID that the record cannot hold, at the image end",
     [] {
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       RecordOptions o;
       o.flags = NVAR_FLAG_VALID | NVAR_FLAG_GUID | NVAR_FLAG_ASCII_NAME;
       b.Head(u"G", kGuid0, 0, {}, o);
       return Cut(b);
     },
     0,
     {u"Good"}},
    {"GuidTable index 255 in a 64-byte image",
     [] {
       ImageBuilder b(64);
       RecordOptions o;
       o.guidIndex = 255;
       b.Head(u"Far", kGuid0, 0, {1}, o);
       return b.Copy();
     },
     0,
     {}},
    {"image smaller than a GuidTable entry",
     [] {
       ImageBuilder b(12);
       b.Head(u"", kGuid0, 0, {}, RecordOptions{.guidIndex = 0});
       return b.Copy();
     },
     0,
     {}},
    {"image smaller than a header", [] { return Bytes{0x4E, 0x56, 0x41, 0x52, 0x0B, 0x00, 0xFF}; }, 0, {}},
    {"empty image", [] { return Bytes{}; }, 0, {}},
    {"header larger than the image", [] { return Bytes(40, 0x00); }, 4096, {}},
    {"variable with an empty name",
     [] {
       ImageBuilder b(512);
       b.Head(u"", kGuid0, 0, {1});
       b.Head(u"After", kGuid0, 0, {2});
       return Cut(b);
     },
     0,
     {u"After"}},
    {"chain whose links run to the image end",
     [] {
       ImageBuilder b(512);
       auto& h = b.Head(u"Chain", kGuid0, 0, {1});
       b.Update(h, {2});
       auto& last = b.Update(h, {3, 4});
       (void)last;
       return Cut(b);
     },
     0,
     {u"Chain"}},
    {"defaults variable whose nested image is hostile",
     [] {
       ImageBuilder inner(64);
       inner.Head(u"In", kGuid1, 0, {1});
       RecordOptions o;
       o.size = 0x3000;
       inner.Head(u"Big", kGuid1, 0, {2}, o);
       inner.Poke(60, {0xFF, 0xFF, 0xFF, 0xFF});
       ImageBuilder b(512);
       b.Head(u"Good", kGuid0, 0, {1});
       b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, inner.Copy());
       return b.Copy();  // with its GuidTable, so that the defaults variable is found
     },
     0,
     {u"Good", u"StdDefaults"},
     {u"Good", u"StdDefaults", u"In"}},
};

TEST(HostileImages, ReadsStayInsideTheImage) {
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes image = c.build();
    ExerciseResult r = Exercise(image, c.headerSize);
    EXPECT_EQ(r.names, c.names);
    EXPECT_EQ(r.driverNames, c.driverNames.empty() ? c.names : c.driverNames);
  }
}

// Every byte of a small, valid image damaged in turn, with a few values each.
TEST(HostileImages, EveryByteDamaged) {
  ImageBuilder inner(96);
  inner.Head(u"Def", kGuid1, NVAR_FLAG_RUNTIME, {7});
  ImageBuilder b(400, 24);
  auto& h = b.Head(u"AB", kGuid0, NVAR_FLAG_RUNTIME, {1, 2});
  b.Update(h, {3, 4});
  RecordOptions sum;
  sum.trailer = Trailer::AuthHead(0x20, 9, {});
  sum.trailer->checksum = true;
  b.Head(u"Auth", kGuid1, NVAR_FLAG_AUTH_WRITE, {5}, sum);
  RecordOptions inl;
  inl.guidForm = GuidForm::Inline;
  inl.nameForm = NameForm::Ucs2;
  b.Head(u"Wide\u0101", kGuid2, 0, {6}, inl);
  b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, inner.Copy());
  const Bytes original = b.Copy();
  ExerciseResult clean = Exercise(original, 24);
  ASSERT_EQ(clean.names, (Names{u"AB", u"Auth", u"Wide\u0101", u"StdDefaults"}));
  ASSERT_EQ(clean.driverNames, (Names{u"AB", u"Auth", u"Wide\u0101", u"StdDefaults", u"Def"}));
  for (size_t i = 0; i < original.size(); ++i) {
    for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(original[i] ^ 0x01), uint8_t(original[i] ^ 0x80),
                      uint8_t(0x0B), uint8_t(0x4E)}) {
      Bytes damaged = original;
      damaged[i] = v;
      SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(v));
      // The assertion is AddressSanitizer's (no byte outside the image is read) and
      // ExerciseStore's (every walk ends).
      ExerciseResult r = Exercise(damaged, 24);
      EXPECT_LE(r.wellFormedRecords, damaged.size() / NVAR_MIN_SIZE);
    }
  }
}

TEST(HostileImages, RandomBytes) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    size_t size = 16 + rng() % 4096;
    Bytes image(size);
    for (auto& byte : image) byte = uint8_t(rng());
    // Sprinkle record signatures and plausible sizes so that walks get going.
    for (int k = 0; k < 24; ++k) {
      size_t at = rng() % size;
      if (at + 10 > size) continue;
      image[at] = 0x4E, image[at + 1] = 0x56, image[at + 2] = 0x41, image[at + 3] = 0x52;
      image[at + 4] = uint8_t(11 + rng() % 64), image[at + 5] = 0;
      if (rng() % 2) image[at + 6] = image[at + 7] = image[at + 8] = 0xFF;
      image[at + 9] &= 0x7F | (rng() % 2 ? 0x80 : 0);
    }
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", size " << size);
    uint32_t header = rng() % 3 == 0 ? uint32_t(rng() % 128) : 0;
    ExerciseResult r = Exercise(image, header, uint8_t(rng() % 8));
    EXPECT_LE(r.wellFormedRecords, size / NVAR_MIN_SIZE);
  }
}

TEST(HostileImages, RecordsPackedToTheLastByte) {
  // Good records filling the image exactly: walks, lookups and reads all end at its last byte.
  ImageBuilder b(4096);
  for (int i = 0; i < 50; ++i) b.Head(u"V" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'a' + i / 26),
                                        kGuid0, 0, Bytes(size_t(i), uint8_t(i)));
  Bytes image = Cut(b);
  ExerciseResult r = Exercise(image);
  // The GuidTable was cut off: index 0 names the last 16 record bytes, still inside the image.
  EXPECT_EQ(r.names.size(), 50u);
  EXPECT_EQ(r.liveHeads, 50u);
  EXPECT_EQ(r.driverNames.size(), 50u);
}

}  // namespace
