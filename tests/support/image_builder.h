// ImageBuilder: lays NVAR store images out byte by byte for tests.
//
// Independent of the record writer, so that tests can build exactly the images
// they need, good or broken: head records (GuidTable index or inline GUID,
// one-byte or UCS-2 names, any flags, data, trailers with Stamp, KeyDigest and
// checksum), continuation records and their Next links, records without
// signature, deleted records, raw bytes, GuidTable entries anywhere, nested
// defaults-store images as variable data.
//
//   ImageBuilder b(4096);
//   auto& ab = b.Head(u"AB", kGuid0, NVAR_FLAG_RUNTIME, {1, 2});  // the worked example
//   b.Update(ab, {3, 4});           // continuation record, linked from the chain end
//   b.Delete(ab);                   // flags 0x83 -> 0x03
//   VarStore s = b.Store(VARSTORE_NON_VOLATILE);  // scanned, FreePtr after the last record
//
// The image is one heap allocation of exactly the builder's size, so that
// AddressSanitizer reports any read past its end.  A VarStore from Store()
// points into it: keep the builder alive while the store is used.
// Misuse of the builder itself (a record that does not fit) throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "store/format.h"
#include "state/varstore.h"

using Bytes = std::vector<uint8_t>;

// An ExtTrailer: [ExtFlags][Stamp?][KeyDigest?][extra][checksum byte?][ExtSize].
struct Trailer {
  uint8_t extFlags = 0;                            // EXT_FLAG_CHECKSUM is added by `checksum`
  std::optional<uint64_t> stamp;                   // 8 bytes at trailer offset 1
  std::optional<std::array<uint8_t, 32>> keyDigest;  // 32 bytes at offset 9 (a zero Stamp is written if absent)
  Bytes extra;                                     // further bytes before the checksum byte / ExtSize
  bool checksum = false;  // set EXT_FLAG_CHECKSUM and add one byte that makes the record sum to 0
  std::optional<uint16_t> extSize;  // write this ExtSize instead of the trailer's true size

  // The 43-byte trailer of an authenticated head (ExtFlags = the auth bits 0x10 / 0x20).
  static Trailer AuthHead(uint8_t authBits, uint64_t stamp, const std::array<uint8_t, 32>& digest);
  // The 11-byte trailer of an authenticated continuation.
  static Trailer AuthContinuation(uint64_t stamp);
};

enum class GuidForm { Auto, Index, Inline };
enum class NameForm { Auto, Ascii, Ucs2 };

struct RecordOptions {
  // Auto: a GuidTable index (the GUID is added to the table when new), the GUID
  // itself once the table holds 256 entries.  Index fails when the table is full.
  GuidForm guidForm = GuidForm::Auto;
  std::optional<uint8_t> guidIndex;  // write this index byte, whatever the table holds
  // Auto: one byte per character exactly when every character is below 0x100.
  NameForm nameForm = NameForm::Auto;
  bool terminate = true;            // false: the name is written without its terminator
  std::optional<Trailer> trailer;   // present: NVAR_FLAG_EXT_HEADER and the trailer
  bool signature = true;            // false: Signature left 0xFFFFFFFF, as an interrupted write
  bool valid = true;                // false: NVAR_FLAG_VALID clear
  std::optional<uint8_t> flags;     // the exact flags byte, instead of the computed one
  std::optional<uint16_t> size;     // the Size field, instead of the true size
  std::optional<uint32_t> next;     // the Next field, instead of NVAR_NEXT_NONE
};

// A record the builder wrote.
struct Rec {
  size_t offset;  // from the image's first byte
  size_t size;    // bytes written (the true size, whatever the Size field says)
};

class ImageBuilder {
 public:
  // An image of `size` bytes erased to 0xFF; records start at `headerSize`.
  explicit ImageBuilder(size_t size, size_t headerSize = 0);
  ImageBuilder(const ImageBuilder&) = delete;
  ImageBuilder& operator=(const ImageBuilder&) = delete;

  // A head record for `name` (UCS-2 code units, no terminator needed) at the cursor.
  // `flags` are added to NVAR_FLAG_VALID and the form bits (ASCII_NAME, GUID, EXT_HEADER).
  const Rec& Head(std::u16string_view name, const EFI_GUID& guid, uint8_t flags, const Bytes& data,
                  const RecordOptions& opts = {});
  // A continuation record (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY | flags), not linked.
  const Rec& Continuation(const Bytes& data, uint8_t flags = 0, const RecordOptions& opts = {});
  // A continuation record linked from the current chain end of `head`.
  const Rec& Update(const Rec& head, const Bytes& data, uint8_t flags = 0,
                    const RecordOptions& opts = {});
  // Program from's Next with the offset to `to` (the chain end of from's chain moves to `to`).
  void Link(const Rec& from, const Rec& to);
  // Program a raw Next value.
  void SetNext(const Rec& r, uint32_t next);
  // Clear NVAR_FLAG_VALID in the record's flags byte.
  void Delete(const Rec& r);
  // Append raw bytes at the cursor (e.g. a header without signature, garbage).
  void Raw(const Bytes& bytes);
  // Overwrite bytes anywhere in the image.
  void Poke(size_t offset, const Bytes& bytes);

  // GuidTable: the index of `guid`, added at the next free entry when absent.
  uint8_t AddGuid(const EFI_GUID& guid);
  // Put `guid` at entry `index` (Begin + Size - 16 - 16 * index).
  void SetGuidEntry(uint8_t index, const EFI_GUID& guid);
  size_t GuidCount() const { return guidCount_; }

  size_t Cursor() const { return cursor_; }
  size_t Size() const { return size_; }
  size_t HeaderSize() const { return headerSize_; }
  uint8_t* Data() { return image_.get(); }
  uint8_t* At(const Rec& r) { return image_.get() + r.offset; }
  // A copy of the whole image, e.g. as the data of a "StdDefaults" variable.
  Bytes Copy() const;

  // A store over the image: Begin, Size, HeaderSize and Kind set, ScanStore run,
  // then completed as LocateFreeSpace would: FreePtr after the last written
  // record (unless ScanStore found the store empty), GuidCount and LastRecordSize.
  VarStore Store(uint8_t kind = VARSTORE_NON_VOLATILE);
  // Only ScanStore: FreePtr at the image end, as a defaults store has it.
  VarStore Scanned(uint8_t kind);

 private:
  const Rec& Emit(const Bytes& body, uint8_t flags, const RecordOptions& opts,
                  const std::optional<Trailer>& trailer);
  void CheckRange(size_t offset, size_t length) const;

  size_t size_;
  size_t headerSize_;
  std::unique_ptr<uint8_t[]> image_;
  size_t cursor_;
  size_t lastRecordSize_ = 0;
  size_t guidCount_ = 0;
  std::deque<Rec> records_;
  std::map<size_t, size_t> chainEnd_;  // head offset -> offset of its chain end
};

// A heap copy of exactly bytes.size() bytes (AddressSanitizer sees its end).
std::unique_ptr<uint8_t[]> ExactCopy(const Bytes& bytes);

// Test GUIDs.
inline constexpr EFI_GUID kGuid0 = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
inline constexpr EFI_GUID kGuid1 = {0xA1A1A1A1, 0xB2B2, 0xC3C3, {0xD4, 0xD4, 0xE5, 0xE5, 0xF6, 0xF6, 0x07, 0x07}};
inline constexpr EFI_GUID kGuid2 = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

// A GUID built from a number, for tests that need many distinct GUIDs.
EFI_GUID NumberedGuid(uint32_t n);
