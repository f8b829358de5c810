#include "smmvar/image/image.h"

#include <algorithm>
#include <cstring>

#include "platform/firmware_volume.h"
#include "platform/mem.h"

namespace smmvar {

namespace {

std::string Off(uint64_t v) { return Hex(v); }

}  // namespace

std::string MisfitText(const std::string& path, const StoreRegion& region) {
  const uint64_t span = region.Span(), size = region.fileSize;
  return path + " is " + std::to_string(size) + " bytes, but its store areas make " + std::to_string(span) + " (" +
         (size < span ? "the last " + std::to_string(span - size) + " bytes are missing"
                      : std::to_string(size - span) + " bytes follow them") + ")";
}

std::vector<AreaHeader> FindStoreAreas(ByteSpan file) {
  std::vector<AreaHeader> out;
  // Firmware volumes start 8-aligned; their signature sits at offset 40.
  for (uint64_t off = 0; off + FV_HEADER_LENGTH <= file.size();) {
    const uint8_t* p = file.data() + off;
    if (ReadU32(p + offsetof(AreaFvHeader, Signature)) == FV_SIGNATURE) {
      uint64_t len = ReadU64(p + offsetof(AreaFvHeader, FvLength));
      if (len >= FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE && len <= file.size() - off) {
        AreaHeader a = ReadAreaHeader(file, off, len);
        if (a.IsStoreArea()) {
          out.push_back(a);
          off += len;  // nothing of interest nests inside a store area
          continue;
        }
      }
    }
    off += 8;
  }
  return out;
}

namespace {

// What lies where an area of `size` bytes would start.
enum class AreaShape {
  Store,    // a store area whose header parses
  Damaged,  // a store area whose header took a hit: one field wrong, the rest describe it
  Erased,   // every byte 0xFF: an area never written
  Other,
};

// How well the fields of an area header still describe a store area of
// `size` bytes: the volume signature, FvLength, HeaderLength, the block map's
// size, and the store file's type, size and name.  The name counts twice: it
// is what tells a store area from any other volume.  The file header is
// looked for where the volume header puts it, or at 72 when that no longer
// parses.  An intact area scores 8 (7 without a block map).
int StoreAreaMarks(ByteSpan file, uint64_t offset, uint64_t size) {
  if (offset > file.size() || file.size() - offset < AREA_HEADER_READ_LIMIT || size < AREA_HEADER_READ_LIMIT) return 0;
  const uint8_t* p = file.data() + offset;
  const uint32_t parsed = AreaHeaderLength(p);
  const uint32_t h = parsed ? parsed : FV_HEADER_LENGTH;
  const uint8_t* f = p + h;
  const uint8_t* blockMap = p + offsetof(AreaFvHeader, BlockMap);  // the first entry: block count, block length
  return int(ReadU32(p + offsetof(AreaFvHeader, Signature)) == FV_SIGNATURE) +
         int(ReadU64(p + offsetof(AreaFvHeader, FvLength)) == size) +
         int(ReadU16(p + offsetof(AreaFvHeader, HeaderLength)) == FV_HEADER_LENGTH) +
         int(uint64_t(ReadU32(blockMap)) * ReadU32(blockMap + 4) == size) +
         2 * int(std::memcmp(f + offsetof(AreaFileHeader, Name), &kNvramFileGuid, sizeof kNvramFileGuid) == 0) +
         int(f[offsetof(AreaFileHeader, Type)] == EFI_FV_FILETYPE_RAW) +
         int(ReadU24(f + offsetof(AreaFileHeader, Size)) == size - h);
}

AreaShape ShapeAt(ByteSpan file, uint64_t offset, uint64_t size) {
  if (offset > file.size() || size > file.size() - offset) return AreaShape::Other;
  AreaHeader a = ReadAreaHeader(file, offset, size);
  if (a.IsStoreArea()) return AreaShape::Store;
  if (a.erased) return AreaShape::Erased;
  // One damaged field costs one or two marks.  Another volume of that size
  // scores four, and six only when it holds one raw file spanning it: such a
  // volume is taken for a store area whose file name was damaged.
  return StoreAreaMarks(file, offset, size) >= 6 ? AreaShape::Damaged : AreaShape::Other;
}

// Whether the area of `size` bytes at `offset` says of itself that it is a
// store area of that size: its volume header is valid and gives that length,
// and its file is the store file (or what the driver's format leaves).
bool SaysStoreArea(ByteSpan file, uint64_t offset, uint64_t size) {
  const AreaShape s = ShapeAt(file, offset, size);
  return (s == AreaShape::Store || s == AreaShape::Damaged) &&
         AreaHeaderLengthAt(file.data() + offset, file.size() - offset) != 0 &&
         ReadU64(file.data() + offset + offsetof(AreaFvHeader, FvLength)) == size;
}

// Whether the bytes at `offset` hold a valid volume header of something other
// than a store area of `size` bytes: a volume of a ROM, not an area's trace.
// A rewrite programs the header of the area in use (at `partner`) into the
// other one: part of it programmed is such a trace.
bool ForeignVolumeAt(ByteSpan file, uint64_t offset, uint64_t size, uint64_t partner) {
  if (AreaHeaderLengthAt(file.data() + offset, file.size() - offset) == 0 || ShapeAt(file, offset, size) != AreaShape::Other) return false;
  const uint8_t* at = file.data() + offset;
  const uint8_t* model = file.data() + partner;
  const uint32_t n = AreaHeaderLengthAt(model, file.size() - partner) + FFS_FILE_HEADER_SIZE;
  for (uint32_t i = 0; i < n; ++i)
    if ((at[i] & model[i]) != model[i]) return true;  // a bit the partner's header does not have
  return false;
}

// The length of the store area whose intact header stands at `offset`, or 0.
uint64_t StoreAreaLengthAt(ByteSpan file, uint64_t offset) {
  if (offset > file.size() || file.size() - offset < AREA_HEADER_READ_LIMIT) return 0;
  if (AreaHeaderLengthAt(file.data() + offset, file.size() - offset) == 0) return 0;
  const uint64_t length = ReadU64(file.data() + offset + offsetof(AreaFvHeader, FvLength));
  if (length < 0x1000 || length % 0x1000 || length > 0x1000000) return 0;
  return ReadAreaHeader(file, offset, length).IsStoreArea() ? length : 0;
}

// A bare region whose file is shorter or longer than its areas make it (cut
// short in a copy, or padded): the layout the headers give, as for a file of
// the right size: the first area's length, two areas when the file reaches
// past it; else the second area's, at half the file rounded to a block.
// Bytes behind the areas that hold another volume are a ROM's, not padding.
bool LocateMisfitRegion(ByteSpan file, StoreRegion& region) {
  const uint64_t size = file.size();
  uint64_t length = StoreAreaLengthAt(file, 0);
  bool two = length && size > length;
  if (!length) {
    for (uint64_t half : {(size / 2 + 0xFFF) / 0x1000 * 0x1000, size / 2 / 0x1000 * 0x1000})
      if (half && StoreAreaLengthAt(file, half) == half) {
        length = half, two = true;
        break;
      }
  }
  if (!length) return false;
  const uint64_t span = length * (two ? 2 : 1);
  if (span == size) return false;  // the right size: the layout is not from these headers
  const uint64_t from = two && StoreAreaLengthAt(file, length) == length ? span : length;
  for (uint64_t off = from; off + FV_HEADER_LENGTH <= size; off += 8)
    if (ReadU32(file.data() + off + offsetof(AreaFvHeader, Signature)) == FV_SIGNATURE &&
        AreaHeaderLengthAt(file.data() + off, size - off) != 0)
      return false;
  region = {0, two ? std::optional<uint64_t>(length) : std::nullopt, length, true, size};
  return true;
}

// A bare region: one area spanning the file, or two of half its size.  The
// layout follows from what the areas' headers say, as the driver's start-up
// over a file reads it: an area whose header gives half the file's length has
// the other half for its partner, whatever that half holds (an area being
// erased or written is the trace of an interrupted rewrite and keeps its
// place).  Where no header is intact, whatever still parses decides, so that
// one damaged header never leaves its partner to be taken for the whole
// store: a damaged area beside a damaged or erased one of the same size.
bool LocateBareRegion(ByteSpan file, StoreRegion& region) {
  const uint64_t size = file.size();
  const AreaShape whole = ShapeAt(file, 0, size);
  if (whole == AreaShape::Store) {
    region = {0, std::nullopt, size, true};
    return true;
  }
  if (size % 2 == 0 && size >= 2 * (FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE)) {
    const uint64_t half = size / 2;
    if ((SaysStoreArea(file, 0, half) && !ForeignVolumeAt(file, half, half, 0)) ||
        (SaysStoreArea(file, half, half) && !ForeignVolumeAt(file, 0, half, half))) {
      region = {0, half, half, true};
      return true;
    }
    const AreaShape a = ShapeAt(file, 0, half), b = ShapeAt(file, half, half);
    if (a != AreaShape::Other && b != AreaShape::Other && !(a == AreaShape::Erased && b == AreaShape::Erased)) {
      region = {0, half, half, true};
      return true;
    }
  }
  if (whole == AreaShape::Damaged) {
    region = {0, std::nullopt, size, true};
    return true;
  }
  return LocateMisfitRegion(file, region);
}

// Whether the `size` bytes at `offset` of a ROM are what a rewrite cut off
// leaves of the partner of the store area at `partner`: its first block
// erased and older bytes behind (an erase stopped part way), or the
// partner's header programmed in part; and no volume of the ROM inside.
bool RewriteTraceAt(ByteSpan file, uint64_t offset, uint64_t size, uint64_t partner) {
  if (offset > file.size() || size > file.size() - offset || size < 0x1000) return false;
  const uint8_t* p = file.data() + offset;
  if (IsErased(p, size)) return false;
  const bool firstBlockErased = IsErased(p, 0x1000);
  if (!firstBlockErased && ForeignVolumeAt(file, offset, size, partner)) return false;
  if (!firstBlockErased) {
    const uint8_t* model = file.data() + partner;
    const uint32_t n = AreaHeaderLengthAt(model, file.size() - partner) + FFS_FILE_HEADER_SIZE;
    for (uint32_t i = 0; i < n; ++i)
      if ((p[i] & model[i]) != model[i]) return false;  // not on the way to the partner's header
    if (!IsErased(p + n, size - n)) return false;        // nothing behind a header being written
  }
  for (uint64_t at = firstBlockErased ? 0x1000 : 8; at + FV_HEADER_LENGTH <= size; at += 8)
    if (ReadU32(p + at + offsetof(AreaFvHeader, Signature)) == FV_SIGNATURE && AreaHeaderLengthAt(p + at, size - at) != 0)
      return false;
  return true;
}

bool Overlaps(const std::vector<AreaHeader>& areas, uint64_t offset, uint64_t size) {
  for (const AreaHeader& a : areas)
    if (offset < a.offset + a.size && a.offset < offset + size) return true;
  return false;
}

}  // namespace

bool LocateRegion(ByteSpan file, std::optional<uint64_t> areaOffset, StoreRegion& region,
                  std::string& reason) {
  StoreRegion bare;
  if (LocateBareRegion(file, bare) &&
      (!areaOffset || *areaOffset == bare.mainOffset || (bare.backupOffset && *areaOffset == *bare.backupOffset))) {
    region = bare;
    return true;
  }
  std::vector<AreaHeader> areas = FindStoreAreas(file);
  if (areas.empty()) {
    reason = "no store area found: neither a bare store region nor a ROM with a firmware volume "
             "holding the raw store file " + GuidText(kNvramFileGuid);
    return false;
  }
  // An area without an intact partner may have a damaged one right behind or
  // before it, or one that a rewrite cut off left erased in part or with its
  // header programmed in part: taken alone, the intact area would serve as
  // the store however old its records are, and be rewritten in place.  An
  // erased neighbour is not taken: in a ROM that is as likely free flash as a
  // backup area never written.
  const std::vector<AreaHeader> intact = areas;
  for (size_t i = 0; i < intact.size(); ++i) {
    const AreaHeader& a = intact[i];
    const bool paired = (i > 0 && intact[i - 1].offset + intact[i - 1].size == a.offset && intact[i - 1].size == a.size) ||
                        (i + 1 < intact.size() && a.offset + a.size == intact[i + 1].offset && intact[i + 1].size == a.size);
    if (paired) continue;
    std::vector<uint64_t> neighbours{a.offset + a.size};
    if (a.offset >= a.size) neighbours.push_back(a.offset - a.size);
    for (uint64_t at : neighbours)
      if (!Overlaps(areas, at, a.size) &&
          (ShapeAt(file, at, a.size) == AreaShape::Damaged || RewriteTraceAt(file, at, a.size, a.offset))) {
        areas.push_back(ReadAreaHeader(file, at, a.size));
        break;
      }
  }
  std::sort(areas.begin(), areas.end(), [](const AreaHeader& x, const AreaHeader& y) { return x.offset < y.offset; });
  // Two store areas of one size back to back form a main/backup pair.
  auto pairAt = [&](size_t i) {
    StoreRegion r{areas[i].offset, std::nullopt, areas[i].size, false};
    if (i + 1 < areas.size() && areas[i + 1].offset == areas[i].offset + areas[i].size &&
        areas[i + 1].size == areas[i].size)
      r.backupOffset = areas[i + 1].offset;
    return r;
  };
  std::vector<StoreRegion> regions;
  for (size_t i = 0; i < areas.size(); ++i) {
    regions.push_back(pairAt(i));
    if (regions.back().backupOffset) ++i;
  }
  if (areaOffset) {
    for (const StoreRegion& r : regions)
      if (r.mainOffset == *areaOffset || (r.backupOffset && *r.backupOffset == *areaOffset)) {
        region = r;
        return true;
      }
    reason = "no store area starts at " + Off(*areaOffset) + " (store areas at:";
    for (const AreaHeader& a : areas) reason += " " + Off(a.offset);
    reason += ")";
    return false;
  }
  if (regions.size() > 1) {
    reason = "the image holds " + std::to_string(regions.size()) + " store regions (at";
    for (const StoreRegion& r : regions) reason += " " + Off(r.mainOffset);
    reason += "): choose one with --area OFFSET";
    return false;
  }
  region = regions[0];
  region.wholeFile = region.mainOffset == 0 && region.areaSize * (region.backupOffset ? 2 : 1) == file.size();
  return true;
}

bool FindDefaultsFile(ByteSpan file, Bytes& section) {
  const uint64_t size = file.size();
  auto align = [](uint64_t v, uint64_t a) { return (v + a - 1) / a * a; };
  for (uint64_t off = 0; off + FV_HEADER_LENGTH <= size;) {
    const uint8_t* fv = file.data() + off;
    const uint64_t len = ReadU64(fv + offsetof(AreaFvHeader, FvLength));
    const uint32_t headerLength = ReadU16(fv + offsetof(AreaFvHeader, HeaderLength));
    if (ReadU32(fv + offsetof(AreaFvHeader, Signature)) != FV_SIGNATURE || len < FV_HEADER_LENGTH || len > size - off || headerLength < FV_HEADER_LENGTH ||
        headerLength > len) {
      off += 8;
      continue;
    }
    if (ReadAreaHeader(file, off, len).IsStoreArea()) {
      off += len;
      continue;
    }
    // The volume's files, each 8-aligned: a 24-byte EFI_FFS_FILE_HEADER (name,
    // checksums, type, attributes, 24-bit size, state), then its sections.
    // Files of the large-file form are not used for the defaults and end the walk.
    for (uint64_t f = align(headerLength, 8); f + FFS_FILE_HEADER_SIZE <= len; ) {
      const uint8_t* h = fv + f;
      const uint32_t fileSize = ReadU24(h + offsetof(AreaFileHeader, Size));
      const bool largeFile = h[offsetof(AreaFileHeader, Attributes)] & 0x01;  // FFS_ATTRIB_LARGE_FILE
      if (fileSize < FFS_FILE_HEADER_SIZE || fileSize > len - f || largeFile) break;  // free space, or damage
      if (std::memcmp(h + offsetof(AreaFileHeader, Name), &kDefaultsFileGuid, sizeof kDefaultsFileGuid) == 0) {
        // The sections, each 4-aligned: a 24-bit size (header included) and a type.
        for (uint64_t sct = FFS_FILE_HEADER_SIZE; sct + 4 <= fileSize;) {
          const uint8_t* sh = h + sct;
          const uint32_t sectionSize = ReadU24(sh);
          if (sectionSize < 4 || sectionSize > fileSize - sct) break;
          if (sh[3] == EFI_SECTION_RAW) {
            section.assign(sh + 4, sh + sectionSize);
            return true;
          }
          sct = align(sct + sectionSize, 4);
        }
      }
      f = align(f + fileSize, 8);
    }
    off += len;
  }
  return false;
}

bool ActiveArea(ByteSpan file, const StoreRegion& region, uint64_t& offset) {
  const uint8_t ms = ReadAreaState(file, region.mainOffset, region.areaSize);
  const uint8_t bs = region.backupOffset ? ReadAreaState(file, *region.backupOffset, region.areaSize) : AREA_INVALID;
  if (PreferMainArea(ms, bs)) {
    offset = region.mainOffset;
    return true;
  }
  if (region.backupOffset && AreaStateValid(bs)) {
    offset = *region.backupOffset;
    return true;
  }
  return false;
}

bool OpenActiveStore(ByteSpan file, const StoreRegion& region, StoreSummary& out, uint64_t& areaOffset,
                     std::string& reason) {
  if (!ActiveArea(file, region, areaOffset)) {
    reason = "no store area of the region is valid";
    return false;
  }
  AreaHeader a = ReadAreaHeader(file, areaOffset, region.areaSize);
  if (a.headerLength == 0 || areaOffset + region.areaSize > file.size()) {
    reason = "the store area at " + Off(areaOffset) + " has no valid header";
    return false;
  }
  out = SummariseStore(file.data() + areaOffset, region.areaSize, a.StoreHeaderSize(), VARSTORE_NON_VOLATILE);
  return true;
}

std::optional<ActiveStores> OpenActiveStores(ByteSpan file, const StoreRegion& region, std::string& reason) {
  ActiveStores out;
  if (!OpenActiveStore(file, region, out.main, out.areaOffset, reason)) return std::nullopt;
  out.defaults = OpenDefaultsStores(out.main);
  return out;
}

// ---- building areas -------------------------------------------------------------

Bytes FormatArea(uint64_t size, uint8_t state) {
  Bytes a(size, 0xFF);
  auto put16 = [&](size_t off, uint16_t v) { a[off] = uint8_t(v), a[off + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t off, uint32_t v) { for (int i = 0; i < 4; ++i) a[off + size_t(i)] = uint8_t(v >> (8 * i)); };
  auto put64 = [&](size_t off, uint64_t v) { for (int i = 0; i < 8; ++i) a[off + size_t(i)] = uint8_t(v >> (8 * i)); };
  // EFI_FIRMWARE_VOLUME_HEADER: zero vector, EFI_SYSTEM_NV_DATA_FV_GUID, length, "_FVH".
  std::fill(a.begin(), a.begin() + 16, 0);
  static const EFI_GUID kNvDataFv = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
  std::memcpy(a.data() + 16, &kNvDataFv, 16);
  put64(32, size);
  put32(40, FV_SIGNATURE);
  put32(44, 0x0004FEFF);  // the usual attributes of a writable volume; not interpreted by the driver
  put16(48, FV_HEADER_LENGTH);
  put16(50, 0);            // checksum, filled below
  put16(52, 0);            // no extension header
  a[54] = 0;               // reserved
  a[55] = 2;               // revision
  put32(56, uint32_t(size / 4096));  // block map: size/4 KiB blocks of 4 KiB, then the terminator
  put32(60, 4096);
  put64(64, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < FV_HEADER_LENGTH; i += 2) sum = uint16_t(sum + (a[i] | a[i + 1] << 8));
  put16(50, uint16_t(-sum));
  // EFI_FFS_FILE_HEADER: the raw store file spanning the rest of the area.
  const size_t h = FV_HEADER_LENGTH;
  std::memcpy(a.data() + h, &kNvramFileGuid, 16);
  a[h + 16] = 0;  // header checksum, filled below
  a[h + 17] = 0xAA;  // file checksum when the file is not checksummed
  a[h + 18] = EFI_FV_FILETYPE_RAW;
  a[h + 19] = 0;  // attributes
  uint64_t fileSize = size - h;
  a[h + 20] = uint8_t(fileSize), a[h + 21] = uint8_t(fileSize >> 8), a[h + 22] = uint8_t(fileSize >> 16);
  a[h + 23] = 0;  // state and file checksum are left out of the header checksum
  uint8_t fsum = 0;
  for (size_t i = 0; i < FFS_FILE_HEADER_SIZE; ++i)
    if (i != 17) fsum = uint8_t(fsum + a[h + i]);
  a[h + 16] = uint8_t(-fsum);
  a[h + 23] = uint8_t(~state);
  return a;
}

// ---- rebuilding a damaged area header ----------------------------------------------

namespace {

// The header fields that make an area a store area; a file field's offset
// counts from the file header.
struct HeaderField {
  const char* name;
  uint32_t offset, size;
  bool inFile;
};
constexpr HeaderField kHeaderFields[] = {
    {"the volume signature", offsetof(AreaFvHeader, Signature), 4, false},
    {"FvLength", offsetof(AreaFvHeader, FvLength), 8, false},
    {"HeaderLength", offsetof(AreaFvHeader, HeaderLength), 2, false},
    {"ExtHeaderOffset", offsetof(AreaFvHeader, ExtHeaderOffset), 2, false},
    {"the block map", offsetof(AreaFvHeader, BlockMap), 8, false},
    {"the store file's name", offsetof(AreaFileHeader, Name), 16, true},
    {"the store file's type", offsetof(AreaFileHeader, Type), 1, true},
    {"the store file's size", offsetof(AreaFileHeader, Size), 3, true},
};

// The fields in which `area` differs from the rebuilt header `h` (file header
// at fileAt); bytes outside the named fields count as one more.
std::vector<std::string> DifferingFields(const uint8_t* area, const Bytes& h, uint32_t fileAt) {
  std::vector<std::string> out;
  std::vector<bool> named(h.size(), false);
  for (const HeaderField& f : kHeaderFields) {
    const uint32_t at = f.offset + (f.inFile ? fileAt : 0);
    if (at + f.size > h.size()) continue;
    std::fill(named.begin() + at, named.begin() + at + f.size, true);
    if (std::memcmp(area + at, h.data() + at, f.size) != 0) out.push_back(f.name);
  }
  named[fileAt + offsetof(AreaFileHeader, State)] = true;  // the state byte is not rebuilt
  for (size_t i = 0; i < h.size(); ++i)
    if (!named[i] && area[i] != h[i]) {
      out.push_back("other header bytes");
      break;
    }
  return out;
}

// The volume header's 16-bit words sum to 0; the file header's bytes sum to
// 0 with its state and file checksum taken as 0 (PI).
void FixHeaderChecksums(Bytes& h, uint32_t fileAt) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < FV_HEADER_LENGTH; i += 2) sum = uint16_t(sum + ReadU16(h.data() + i));
  if (sum != 0) WriteU16(h.data() + offsetof(AreaFvHeader, Checksum), uint16_t(ReadU16(h.data() + offsetof(AreaFvHeader, Checksum)) - sum));
  uint8_t fsum = 0;
  for (uint32_t i = 0; i < FFS_FILE_HEADER_SIZE; ++i)
    if (i != offsetof(AreaFileHeader, IntegrityCheck) + 1 && i != offsetof(AreaFileHeader, State)) fsum = uint8_t(fsum + h[fileAt + i]);
  h[fileAt + offsetof(AreaFileHeader, IntegrityCheck)] = uint8_t(h[fileAt + offsetof(AreaFileHeader, IntegrityCheck)] - fsum);
}

// The values a store area of `size` bytes has, over the area's own header.
Bytes ExpectedHeader(const uint8_t* area, uint64_t size) {
  Bytes h(area, area + AREA_HEADER_READ_LIMIT);
  WriteU32(h.data() + offsetof(AreaFvHeader, Signature), FV_SIGNATURE);
  WriteU64(h.data() + offsetof(AreaFvHeader, FvLength), size);
  WriteU16(h.data() + offsetof(AreaFvHeader, HeaderLength), FV_HEADER_LENGTH);
  if (AreaHeaderLength(h.data()) == 0) WriteU16(h.data() + offsetof(AreaFvHeader, ExtHeaderOffset), 0);
  const uint32_t fileAt = AreaHeaderLength(h.data());
  h.resize(fileAt + FFS_FILE_HEADER_SIZE);
  // The driver's own format writes the volume header's length fields and the
  // state byte alone: a file header erased but for its state has no more.
  uint8_t* f = h.data() + fileAt;
  if (std::all_of(f, f + offsetof(AreaFileHeader, State), [](uint8_t b) { return b == 0xFF; })) return h;
  uint8_t* blockMap = h.data() + offsetof(AreaFvHeader, BlockMap);  // the first entry: block count, block length
  const uint32_t count = ReadU32(blockMap), length = ReadU32(blockMap + 4);
  if (uint64_t(count) * length != size) {
    if (length != 0 && size % length == 0 && size / length <= UINT32_MAX) WriteU32(blockMap, uint32_t(size / length));
    else WriteU32(blockMap, uint32_t(size / 4096)), WriteU32(blockMap + 4, 4096);
  }
  std::memcpy(f + offsetof(AreaFileHeader, Name), &kNvramFileGuid, sizeof kNvramFileGuid);
  f[offsetof(AreaFileHeader, Type)] = EFI_FV_FILETYPE_RAW;
  WriteU24(f + offsetof(AreaFileHeader, Size), uint32_t(size - fileAt));
  FixHeaderChecksums(h, fileAt);
  return h;
}

}  // namespace

bool RebuildAreaHeader(ByteSpan file, uint64_t offset, uint64_t size, std::optional<uint64_t> partner,
                       RebuiltHeader& out, std::string& reason) {
  if (offset > file.size() || size > file.size() - offset || size < AREA_HEADER_READ_LIMIT + NVAR_MIN_SIZE)
    return reason = "the area does not lie inside the file", false;
  const uint8_t* area = file.data() + offset;
  Bytes h;
  if (partner && ReadAreaHeader(file, *partner, size).IsStoreArea()) {
    const uint8_t* p = file.data() + *partner;
    h.assign(p, p + AreaHeaderLength(p) + FFS_FILE_HEADER_SIZE);
  } else if (StoreAreaMarks(file, offset, size) >= 6) {
    h = ExpectedHeader(area, size);
  } else {
    return reason = "too many of its header fields are damaged", false;
  }
  const uint32_t fileAt = uint32_t(h.size()) - FFS_FILE_HEADER_SIZE;
  h.back() = area[h.size() - 1];  // its own state byte
  out.fields = DifferingFields(area, h, fileAt);
  if (out.fields.size() > 2) return reason = "too many of its header fields are damaged", false;
  // Do the records start where the rebuilt header puts them?
  const uint8_t* first = area + h.size();
  if (ReadU32(first) != NVAR_SIGNATURE && !std::all_of(first, first + sizeof(NvarHeader), [](uint8_t b) { return b == 0xFF; }))
    return reason = "no record starts where the rebuilt header puts the records (" + Off(offset + h.size()) + ")", false;
  out.bytes = std::move(h);
  return true;
}

}  // namespace smmvar
