/*
 * Lays records, raw bytes and GUID entries into a fixed image filled with 0xFF. Records grow
 * upward from headerSize at a cursor, while 16-byte GUID entries grow downward from the image end;
 * bounds are checked against the image alone, so the caller keeps the two areas apart. Head and
 * Continuation assemble a body and pass it to Emit, which writes the record header and trailer and
 * advances the cursor. Update and Link then program Next fields and keep chainEnd_ in step, so a
 * chain must be extended through them for later updates to attach at its end.
 */
#include "support/image_builder.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "store/scan.h"

namespace {

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}
void Append(Bytes& out, const void* p, size_t n) {
  if (n == 0) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

}  // namespace

Trailer Trailer::AuthHead(uint8_t authBits, uint64_t stamp, const std::array<uint8_t, 32>& digest) {
  Trailer t;
  t.extFlags = authBits;
  t.stamp = stamp;
  t.keyDigest = digest;
  return t;
}

Trailer Trailer::AuthContinuation(uint64_t stamp) {
  Trailer t;
  t.stamp = stamp;
  return t;
}

ImageBuilder::ImageBuilder(size_t size, size_t headerSize)
    : size_(size), headerSize_(headerSize), image_(new uint8_t[size]), cursor_(headerSize) {
  if (headerSize > size) throw std::invalid_argument("ImageBuilder: header larger than the image");
  std::memset(image_.get(), 0xFF, size);
}

void ImageBuilder::CheckRange(size_t offset, size_t length) const {
  // Compares length with the room left instead of adding it to offset, since the sum could wrap.
  // In a 4096-byte image, offset 4000 leaves 96 bytes, so a length of 200 throws.
  if (offset > size_ || length > size_ - offset)
    throw std::out_of_range("ImageBuilder: bytes at " + std::to_string(offset) + "+" +
                            std::to_string(length) + " do not fit an image of " +
                            std::to_string(size_));
}

uint8_t ImageBuilder::AddGuid(const EFI_GUID& guid) {
  for (size_t i = 0; i < guidCount_; ++i) {
    // Entry i ends 16 * i bytes before the image end. With duplicate entries the lowest index
    // wins.
    if (std::memcmp(image_.get() + size_ - 16 - 16 * i, &guid, 16) == 0) return uint8_t(i);
  }
  if (guidCount_ >= GUID_TABLE_MAX_ENTRIES) throw std::length_error("ImageBuilder: GuidTable full");
  // SetGuidEntry raises guidCount_ by one here, so the new entry's index is the count less one.
  SetGuidEntry(uint8_t(guidCount_), guid);
  return uint8_t(guidCount_ - 1);
}

void ImageBuilder::SetGuidEntry(uint8_t index, const EFI_GUID& guid) {
  size_t need = 16 + 16 * size_t(index);
  if (need > size_) throw std::out_of_range("ImageBuilder: GuidTable entry outside the image");
  std::memcpy(image_.get() + size_ - need, &guid, 16);
  // Writing past the count raises it to index + 1: entry 5 in an empty table makes the count 6,
  // and entries 0 to 4 keep whatever bytes the image holds there. Rewriting a lower entry leaves
  // the count alone.
  if (size_t(index) + 1 > guidCount_) guidCount_ = size_t(index) + 1;
}

const Rec& ImageBuilder::Head(std::u16string_view name, const EFI_GUID& guid, uint8_t flags,
                              const Bytes& data, const RecordOptions& opts) {
  bool ascii;
  switch (opts.nameForm) {
    // A forced one-byte form keeps just the low byte of each character, so 0x141 would be written
    // as 0x41.
    case NameForm::Ascii: ascii = true; break;
    case NameForm::Ucs2: ascii = false; break;
    default: {
      // An empty name passes this test and takes the one-byte form.
      ascii = true;
      for (char16_t c : name) ascii = ascii && c < 0x100;
    }
  }
  Bytes body;
  uint8_t f = flags;
  bool inlineGuid = opts.guidForm == GuidForm::Inline;
  uint8_t index = 0;
  // An explicit index overrides guidForm and leaves the GuidTable untouched, so a record can refer
  // to an entry that was never written.
  if (opts.guidIndex) {
    index = *opts.guidIndex;
    inlineGuid = false;
  } else if (!inlineGuid) {
    // With a full table, Auto still uses the index of a GUID that is already present and goes
    // inline just for a new one. Index skips this test, so AddGuid throws for a new GUID.
    if (opts.guidForm == GuidForm::Auto && guidCount_ >= GUID_TABLE_MAX_ENTRIES) {
      bool present = false;
      for (size_t i = 0; i < guidCount_; ++i)
        present = present || std::memcmp(image_.get() + size_ - 16 - 16 * i, &guid, 16) == 0;
      inlineGuid = !present;
    }
    if (!inlineGuid) index = AddGuid(guid);
  }
  if (inlineGuid) {
    f |= NVAR_FLAG_GUID;
    Append(body, &guid, 16);
  } else {
    body.push_back(index);
  }
  if (ascii) f |= NVAR_FLAG_ASCII_NAME;
  for (char16_t c : name) {
    if (ascii) {
      body.push_back(uint8_t(c));
    } else {
      body.push_back(uint8_t(c));
      body.push_back(uint8_t(c >> 8));
    }
  }
  if (opts.terminate) body.insert(body.end(), ascii ? 1 : 2, 0);
  Append(body, data.data(), data.size());
  const Rec& r = Emit(body, f, opts, opts.trailer);
  // A new head is its own chain end. Update looks heads up by this offset, and a record without an
  // entry is rejected there.
  chainEnd_[r.offset] = r.offset;
  return r;
}

const Rec& ImageBuilder::Continuation(const Bytes& data, uint8_t flags, const RecordOptions& opts) {
  return Emit(data, uint8_t(flags | NVAR_FLAG_DATA_ONLY), opts, opts.trailer);
}

const Rec& ImageBuilder::Update(const Rec& head, const Bytes& data, uint8_t flags,
                                const RecordOptions& opts) {
  auto it = chainEnd_.find(head.offset);
  if (it == chainEnd_.end()) throw std::invalid_argument("ImageBuilder: Update of a record that is no head");
  size_t endOffset = it->second;
  const Rec& c = Continuation(data, flags, opts);
  // Next is a distance from the record that holds it, not an image offset: a chain end at 100 and
  // a continuation at 160 give 60. The previous end is patched, not the head, unless the head is
  // still the end.
  Put24(image_.get() + endOffset + 6, uint32_t(c.offset - endOffset));
  it->second = c.offset;
  return c;
}

void ImageBuilder::Link(const Rec& from, const Rec& to) {
  if (to.offset <= from.offset) throw std::invalid_argument("ImageBuilder: a link only moves forward");
  Put24(image_.get() + from.offset + 6, uint32_t(to.offset - from.offset));
  // Moves the end just for chains that ended at `from`; linking from the middle of a chain leaves
  // its recorded end as it was.
  for (auto& [head, end] : chainEnd_) {
    if (end == from.offset) end = to.offset;
  }
}

void ImageBuilder::SetNext(const Rec& r, uint32_t next) { Put24(image_.get() + r.offset + 6, next); }

// Clears one bit and keeps the chainEnd_ entry, so a deleted head can still be given to Update.
void ImageBuilder::Delete(const Rec& r) { image_[r.offset + 9] &= uint8_t(~NVAR_FLAG_VALID); }

// Advances the cursor without adding a Rec or changing lastRecordSize_, which stays that of the
// last emitted record.
void ImageBuilder::Raw(const Bytes& bytes) {
  CheckRange(cursor_, bytes.size());
  if (!bytes.empty()) std::memcpy(image_.get() + cursor_, bytes.data(), bytes.size());
  cursor_ += bytes.size();
}

void ImageBuilder::Poke(size_t offset, const Bytes& bytes) {
  CheckRange(offset, bytes.size());
  if (!bytes.empty()) std::memcpy(image_.get() + offset, bytes.data(), bytes.size());
}

const Rec& ImageBuilder::Emit(const Bytes& body, uint8_t flags, const RecordOptions& opts,
                              const std::optional<Trailer>& trailer) {
  Bytes t;
  size_t balanceAt = 0;  // trailer offset of the checksum byte
  if (trailer) {
    uint8_t extFlags = uint8_t(trailer->extFlags | (trailer->checksum ? EXT_FLAG_CHECKSUM : 0));
    t.push_back(extFlags);
    // A digest without a stamp still gets eight zero bytes, because the digest has to start at
    // trailer offset 9.
    if (trailer->stamp || trailer->keyDigest) {
      uint64_t s = trailer->stamp.value_or(0);
      for (int i = 0; i < 8; ++i) t.push_back(uint8_t(s >> (8 * i)));
    }
    if (trailer->keyDigest) Append(t, trailer->keyDigest->data(), 32);
    Append(t, trailer->extra.data(), trailer->extra.size());
    if (trailer->checksum) {
      // The zero placeholder adds nothing to the sum below, and its position is kept so that it
      // can be filled in last.
      balanceAt = t.size();
      t.push_back(0);
    }
    // ExtSize counts its own two bytes: flags 1, stamp 8, digest 32 and size 2 make 43.
    uint16_t extSize = trailer->extSize.value_or(uint16_t(t.size() + 2));
    t.push_back(uint8_t(extSize));
    t.push_back(uint8_t(extSize >> 8));
    flags |= NVAR_FLAG_EXT_HEADER;
  }
  if (opts.valid) flags |= NVAR_FLAG_VALID;
  // Replaces the computed flags entirely, including the form, valid and trailer bits; the bytes
  // laid out above stay the same.
  if (opts.flags) flags = *opts.flags;

  size_t total = sizeof(NvarHeader) + body.size() + t.size();
  CheckRange(cursor_, total);
  uint8_t* p = image_.get() + cursor_;
  Put32(p, opts.signature ? NVAR_SIGNATURE : 0xFFFFFFFFu);
  Put16(p + 4, opts.size.value_or(uint16_t(total)));
  Put24(p + 6, opts.next.value_or(NVAR_NEXT_NONE));
  p[9] = flags;
  if (!body.empty()) std::memcpy(p + 10, body.data(), body.size());
  if (!t.empty()) std::memcpy(p + 10 + body.size(), t.data(), t.size());
  // Must come after the other fields are written. A sum of 0x2C gives the balancing byte 0xD4.
  // Signature and Next are not covered, so later linking keeps the sum, while Delete changes Flags
  // and with it the sum.
  if (trailer && trailer->checksum) {
    // Size, Flags and every byte from offset 10 on sum to 0 modulo 256.
    uint8_t sum = uint8_t(p[4] + p[5] + p[9]);
    for (size_t i = 10; i < total; ++i) sum = uint8_t(sum + p[i]);
    p[10 + body.size() + balanceAt] = uint8_t(0u - sum);
  }
  records_.push_back(Rec{cursor_, total});
  cursor_ += total;
  lastRecordSize_ = total;
  return records_.back();
}

Bytes ImageBuilder::Copy() const { return Bytes(image_.get(), image_.get() + size_); }

VarStore ImageBuilder::Scanned(uint8_t kind) {
  VarStore s{};
  s.Begin = image_.get();
  s.Size = size_;
  s.HeaderSize = uint32_t(headerSize_);
  s.Kind = kind;
  ScanStore(s);
  return s;
}

VarStore ImageBuilder::Store(uint8_t kind) {
  VarStore s = Scanned(kind);
  // If the scan finds the store empty although bytes were written, for example because the first
  // record has no signature, the scan's own result stands. Otherwise the free pointer comes from
  // the cursor and the counts from the builder.
  if (s.FreePtr != s.FirstRecord || cursor_ == headerSize_) {
    s.FreePtr = image_.get() + cursor_;
    s.GuidCount = int16_t(guidCount_);
    s.LastRecordSize = uint16_t(lastRecordSize_);
  }
  return s;
}

std::unique_ptr<uint8_t[]> ExactCopy(const Bytes& bytes) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
  return p;
}

// Varies Data1 alone, so different numbers give different GUIDs; 0x01020304 gives kGuid2 itself.
EFI_GUID NumberedGuid(uint32_t n) {
  EFI_GUID g = kGuid2;
  g.Data1 = n;
  return g;
}
