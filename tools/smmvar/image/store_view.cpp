/*
 * Interprets the raw bytes of a flash area or store image and reports what they hold. The area
 * functions decode the volume header, file header and state byte, clipped to the file.
 * SummariseStore opens a store with OpenStore, walks its records, resolves update chains and
 * assigns the image's bytes to ranges. DamagedHeads and OpenDefaultsStores work from such a
 * summary, so it must be built first. Stores and summaries point into the caller's bytes instead
 * of copying them, so those bytes must outlive them.
 */
#include "smmvar/image/store_view.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/mem.h"
#include "writer/compaction.h"

namespace smmvar {

// ---- flash area header and state byte -----------------------------------------

namespace {
// The driver's header readers look at up to AREA_HEADER_READ_LIMIT bytes; a
// shorter tail of a file is read through an erased copy.
template <typename F>
auto WithHeaderBytes(const uint8_t* image, uint64_t avail, F f) {
  // The callback may get a pointer to the local copy, so it must return a plain value and never a
  // pointer into the bytes it was given.
  if (avail >= AREA_HEADER_READ_LIMIT) return f(image);
  uint8_t copy[AREA_HEADER_READ_LIMIT];
  std::memset(copy, 0xFF, sizeof copy);
  std::memcpy(copy, image, avail);
  return f(copy);
}
}  // namespace

uint32_t AreaHeaderLengthAt(const uint8_t* image, uint64_t avail) {
  return WithHeaderBytes(image, avail, [](const uint8_t* p) { return AreaHeaderLength(p); });
}

uint8_t AreaStateAt(const uint8_t* image, uint64_t avail) {
  return WithHeaderBytes(image, avail, [](const uint8_t* p) { return AreaState(p); });
}

std::string AreaStateName(uint8_t state) {
  switch (state) {
    case AREA_AS_BUILT: return "as built";
    case AREA_IN_USE: return "in use";
    case AREA_BEING_WRITTEN: return "being written";
    case AREA_RETIRED: return "retired";
    case AREA_INVALID: return "invalid";
    default: return AreaStateValid(state) ? "valid (unusual)" : "not valid (unusual)";
  }
}

AreaHeader ReadAreaHeader(ByteSpan file, uint64_t offset, uint64_t size) {
  AreaHeader a;
  a.offset = offset;
  a.size = size;
  // An area that starts past the end of the file returns the defaults, state AREA_INVALID
  // included; one that is cut off by the end is read as far as it goes.
  if (offset > file.size()) return a;
  uint64_t avail = std::min<uint64_t>(size, file.size() - offset);
  const uint8_t* p = file.data() + offset;
  a.erased = IsErased(p, avail);
  if (avail < FV_HEADER_LENGTH) return a;
  a.hasSignature = ReadU32(p + offsetof(AreaFvHeader, Signature)) == FV_SIGNATURE;
  a.fvLength = ReadU64(p + offsetof(AreaFvHeader, FvLength));
  a.headerLength = AreaHeaderLengthAt(p, avail);
  // The file header is read only when it fits entirely behind the volume header. The sum is taken
  // in 64 bits so that it cannot wrap.
  if (a.headerLength && avail >= uint64_t(a.headerLength) + FFS_FILE_HEADER_SIZE) {
    const uint8_t* f = p + a.headerLength;
    EFI_GUID name;
    std::memcpy(&name, f, sizeof name);
    a.fileNamed = SameGuid(name, kNvramFileGuid);
    a.fileType = f[offsetof(AreaFileHeader, Type)];
    a.fileSize = ReadU24(f + offsetof(AreaFileHeader, Size));
    a.storedState = f[offsetof(AreaFileHeader, State)];
    // The bytes before the state byte must be erased while the state byte itself is not, so a
    // wholly erased file header does not count as formatted.
    a.fileFormattedByDriver = a.storedState != 0xFF && IsErased(f, offsetof(AreaFileHeader, State));
  }
  a.state = AreaStateAt(p, avail);
  return a;
}

uint8_t ReadAreaState(ByteSpan file, uint64_t offset, uint64_t size) {
  if (offset > file.size()) return AREA_INVALID;
  const uint64_t avail = std::min<uint64_t>(size, file.size() - offset);
  // The short-header case gives the same AREA_INVALID that ReadAreaHeader leaves in its state
  // field, so both agree on a truncated area.
  return avail < FV_HEADER_LENGTH ? AREA_INVALID : AreaStateAt(file.data() + offset, avail);
}

// ---- records ---------------------------------------------------------------------

VarStore OpenStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind) {
  VarStore s{};
  s.Begin = const_cast<uint8_t*>(begin);  // read only: the tool never writes through a view
  s.Size = size;
  s.HeaderSize = headerSize;
  s.Kind = kind;
  // The scan works from the fields set above, so they must be filled in first.
  ScanStore(s);
  return s;
}

uint64_t GuidTableBottom(const VarStore& s, uint32_t slots) {
  // The table grows downwards, so its lowest entry is number slots - 1. Zero slots must be handled
  // first, since the unsigned subtraction would wrap.
  if (slots == 0) return s.Size;
  const uint8_t* lowest = GuidTableEntry(s, slots - 1);
  return lowest != nullptr ? uint64_t(lowest - s.Begin) : 0;
}

// The stored size includes the terminator: "Ab" takes 3 bytes in the one-byte form and 6 in UCS-2.
// On failure name may hold the characters read so far and storedSize is left unset, so callers
// must check the result.
bool RecordName(const uint8_t* r, std::u16string& name, uint32_t& storedSize) {
  name.clear();
  uint32_t off = RecordNameOffset(r), size = RecordSize(r);
  if (off >= size) return false;
  if (RecordFlags(r) & NVAR_FLAG_ASCII_NAME) {
    for (uint32_t i = off; i < size; ++i) {
      if (r[i] == 0) {
        storedSize = i - off + 1;
        return true;
      }
      name += char16_t(r[i]);
    }
    return false;
  }
  // Testing i + 1 keeps both bytes of a character inside the record; an odd last byte is ignored.
  for (uint32_t i = off; i + 1 < size; i += 2) {
    char16_t c = char16_t(r[i] | r[i + 1] << 8);
    if (c == 0) {
      storedSize = i - off + 2;
      return true;
    }
    name += c;
  }
  return false;
}

bool VariableData(const uint8_t* head, const VarStore& s, const uint8_t*& data, uint64_t& size) {
  std::u16string name;
  uint32_t nameSize = 0;
  // The value is located from the stored name size, so a head whose name has no terminator has no
  // locatable value either. The outputs are written only on success.
  if (!RecordName(head, name, nameSize)) return false;
  UINTN n = 0;
  const uint8_t* p = GetVariableData(const_cast<uint8_t*>(head), nameSize, &n, s);
  if (!p) return false;
  data = p;
  size = n;
  return true;
}

uint64_t ErasedRunEnd(const uint8_t* p, uint64_t from, uint64_t to) {
  // Guards the unsigned subtraction below, which would wrap for an inverted range.
  if (from >= to) return from;
  return from + FirstProgrammedByte(p + from, to - from);
}

uint64_t ProgrammedRunEnd(const uint8_t* p, uint64_t from, uint64_t to) {
  uint64_t at = from;
  while (at < to && p[at] != 0xFF) ++at;
  return at;
}

// ---- summaries ------------------------------------------------------------------

const char* RangeKindName(RangeKind k) {
  switch (k) {
    case RangeKind::Header: return "header";
    case RangeKind::Live: return "live";
    case RangeKind::Superseded: return "superseded";
    case RangeKind::Deleted: return "deleted";
    case RangeKind::Debris: return "debris";
    case RangeKind::Free: return "free";
    case RangeKind::GuidTable: return "guid-table";
  }
  return "?";
}

// Works in three passes: step over the records and note which are debris, follow each head's chain
// to class its records and collect live variables, then lay out the ranges from byte 0 to size.
// The classes must be complete before the last pass, because a continuation may be classed through
// a head found elsewhere in the walk.
StoreSummary SummariseStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind) {
  StoreSummary sum;
  sum.store = OpenStore(begin, size, headerSize, kind);
  VarStore& s = sum.store;
  // What the walk to the free space found erased there is not read again below.
  WalkMemo found = {};
  if (!(kind & VARSTORE_DEFAULTS)) LocateFreeSpace(s, &found);
  // The memo's pointers become offsets. Without a usable memo, knownFrom is the largest 64-bit
  // value, which no position below matches.
  const uint64_t knownFrom = found.Known && found.Free ? uint64_t(found.At - UINTN(s.Begin)) : ~uint64_t(0);
  const uint64_t knownTo = found.Known && found.Free ? uint64_t(found.ErasedTo - UINTN(s.Begin)) : 0;

  // GUID table entries in use: the largest index a head record refers to, +1,
  // as the driver counts them (deleted heads included).
  int largest = -1;
  // A header size larger than the image is clipped, so the header range never runs past the end.
  const uint64_t first = std::min<uint64_t>(headerSize, size);
  // Every record in address order, as far as the driver's walk steps over
  // them (sum.walk), with its class once known and, for a live head that has
  // been updated, the range of its own value.
  struct Class {
    std::optional<RangeKind> kind;
    uint64_t staleBegin = 0, staleEnd = 0;
  };
  std::vector<Class> cls;
  std::unordered_map<uint64_t, size_t> indexOf;  // record offset -> its place in the walk
  uint64_t recordsEnd = first;
  RecordStep step;
  for (bool more = FirstRecordStep(s, &step); more; more = NextRecordStep(s, &step)) {
    // Chains are followed by pointer, so this map leads from a record's offset back to its entry
    // in cls.
    indexOf.emplace(step.Offset, sum.walk.size());
    sum.walk.push_back(step);
    cls.emplace_back();
    recordsEnd = step.Offset + step.Size;
    UINT32 index;
    if (!step.WellFormed)
      cls.back().kind = RangeKind::Debris;  // a record that never became well-formed
    else if (RecordGuidIndex(s.Begin + step.Offset, &index))
      largest = std::max<int>(largest, int(index));
  }
  // A largest index of 2 means three slots, and no index at all gives -1 + 1 = 0. A main store
  // uses the count its scan found, with a negative count taken as zero.
  uint32_t guidCount = (kind & VARSTORE_DEFAULTS) ? uint32_t(largest + 1) : uint32_t(std::max<int>(s.GuidCount, 0));
  sum.guidSlotsUsed = guidCount;

  // Chains: a live head and its chain end are live, the records between them
  // superseded; a deleted head takes its whole chain with it.  A live head
  // that has been updated keeps its name, but its own value is superseded.
  for (size_t i = 0; i < sum.walk.size(); ++i) {
    const uint64_t off = sum.walk[i].Offset;
    const uint8_t* r = s.Begin + off;
    // Debris already has its class, and continuations are reached only through their head.
    if (cls[i].kind || (RecordFlags(r) & NVAR_FLAG_DATA_ONLY)) continue;
    bool live = RecordFlags(r) & NVAR_FLAG_VALID;
    const uint8_t* end = ChainEnd(const_cast<uint8_t*>(r), s);
    uint32_t count = 1;
    // The loop stops at the record ChainEnd returned and relies on RecordNext leading there. For a
    // live head with continuations A and B, count ends at 3, the head and B become live and A
    // superseded.
    for (const uint8_t* c = r;; ++count) {
      if (auto at = indexOf.find(uint64_t(c - s.Begin)); at != indexOf.end())
        cls[at->second].kind = live ? ((c == r || c == end) ? RangeKind::Live : RangeKind::Superseded) : RangeKind::Deleted;
      if (c == end) break;
      c = c + RecordNext(c);
    }
    if (live) {
      VariableView v;
      uint32_t nameSize = 0;
      const uint8_t* g = RecordGuid(r, s);
      const uint8_t* data = nullptr;
      // A live head whose name, GUID or value cannot be read is not listed as a variable, but its
      // records keep the classes set above.
      if (!RecordName(r, v.name, nameSize) || !g || !VariableData(r, s, data, v.valueSize)) continue;
      if (end != r) {
        // The superseded part lies between the name and the trailer, or the record's end without
        // one. For a 40-byte head at 100 with name offset 11, a 5-byte name and no trailer, it is
        // 116 up to 140.
        const uint64_t begin = off + RecordNameOffset(r) + nameSize;
        const uint8_t* trailer = RecordTrailer(const_cast<uint8_t*>(r), s, nullptr);
        const uint64_t stop = trailer ? uint64_t(trailer - s.Begin) : off + RecordSize(r);
        if (begin < stop) cls[i].staleBegin = begin, cls[i].staleEnd = stop;
      }
      std::memcpy(&v.guid, g, sizeof v.guid);
      if (EFI_ERROR(RecordAttributes(r, s, &v.attributes))) continue;
      v.headOffset = off;
      v.valueOffset = uint64_t(data - s.Begin);
      v.records = count;
      sum.variables.push_back(v);
    }
  }

  // Must be called in address order without gaps: it joins a piece to the last range when kind and
  // position match, and keeps the byte totals in step.
  auto add = [&](uint64_t off, uint64_t len, RangeKind k) {
    if (len == 0) return;
    if (!sum.ranges.empty() && sum.ranges.back().kind == k && sum.ranges.back().offset + sum.ranges.back().size == off)
      sum.ranges.back().size += len;
    else
      sum.ranges.push_back({off, len, k});
    switch (k) {
      case RangeKind::Live: sum.liveBytes += len; break;
      case RangeKind::Superseded: sum.supersededBytes += len; break;
      case RangeKind::Deleted: sum.deletedBytes += len; break;
      case RangeKind::Debris: sum.debrisBytes += len; break;
      case RangeKind::Free: sum.freeBytes += len; break;
      case RangeKind::GuidTable: sum.guidTableBytes += len; break;
      case RangeKind::Header: break;
    }
  };
  add(0, first, RangeKind::Header);
  for (size_t i = 0; i < sum.walk.size(); ++i) {
    const uint64_t off = sum.walk[i].Offset;
    const uint64_t recordSize = sum.walk[i].Size;  // debris: the bytes the walk steps over
    // The three pieces add up to the whole record. Without a trailer the last has length 0, which
    // add drops.
    if (const Class& c = cls[i]; c.staleEnd > c.staleBegin) {
      add(off, c.staleBegin - off, RangeKind::Live);
      add(c.staleBegin, c.staleEnd - c.staleBegin, RangeKind::Superseded);
      add(c.staleEnd, off + recordSize - c.staleEnd, RangeKind::Live);
      continue;
    }
    // A complete continuation that no chain reaches: an update never linked.
    add(off, recordSize, cls[i].kind.value_or(RangeKind::Debris));
  }
  // Taking the larger value keeps a table that would overlap the records, or the 0 for one that
  // does not fit, from starting below recordsEnd.
  uint64_t tableBottom = std::max(GuidTableBottom(s, guidCount), recordsEnd);
  // Free space: erased bytes between the records and the GUID table; anything
  // programmed there is debris.
  for (uint64_t pos = recordsEnd; pos < tableBottom;) {
    const bool erased = s.Begin[pos] == 0xFF;
    // Skips bytes already known to be erased. With a known run from 500 to 900 and the table at
    // 800, the search starts at 800 and ends at once, yet the range added still starts at 500.
    const uint64_t from = erased && pos == knownFrom && knownTo > pos ? std::min(knownTo, tableBottom) : pos;
    const uint64_t end = erased ? ErasedRunEnd(s.Begin, from, tableBottom) : ProgrammedRunEnd(s.Begin, pos, tableBottom);
    add(pos, end - pos, erased ? RangeKind::Free : RangeKind::Debris);
    pos = end;
  }
  add(tableBottom, size - tableBottom, RangeKind::GuidTable);
  return sum;
}

std::vector<VariableView> DamagedHeads(const StoreSummary& sum) {
  std::vector<VariableView> out;
  const VarStore& s = sum.store;
  for (const RecordStep& step : sum.walk) {
    // The smallest size still covers the fixed header and the byte after it, which holds either
    // the GUID index or the start of an inline GUID.
    if (step.WellFormed || step.Size < NVAR_NAME_OFFSET_INDEX + 1 || step.Offset + step.Size > s.Size) continue;
    const uint8_t* r = s.Begin + step.Offset;
    const uint32_t signature = RecordSignature(r);
    // Programming flash only clears bits, so a half-written signature still has every bit of the
    // final one plus extra set bits. A signature lacking a needed bit is damage instead and stays
    // in, as does an intact one.
    if (signature != NVAR_SIGNATURE && (signature & NVAR_SIGNATURE) == NVAR_SIGNATURE) continue;  // cut short
    const uint8_t flags = RecordFlags(r);
    // Flags of 0xFF were never programmed. Otherwise the record must be valid and must not be a
    // continuation, or it is no live head.
    if (flags == 0xFF || (flags & (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY)) != NVAR_FLAG_VALID) continue;
    VariableView v;
    const uint8_t* guid = nullptr;
    if (flags & NVAR_FLAG_GUID)
      guid = step.Size >= NVAR_NAME_OFFSET_GUID ? r + NVAR_GUID_OFFSET : nullptr;
    else
      guid = GuidTableEntry(s, r[NVAR_GUID_OFFSET]);
    if (guid == nullptr) continue;
    const bool ascii = flags & NVAR_FLAG_ASCII_NAME;
    const uint64_t width = ascii ? 1 : 2;
    bool terminated = false;
    // Both limits matter on damaged bytes: reads stay inside the stepped-over record, and a name
    // must end within 511 characters or the head is dropped.
    for (uint64_t at = RecordNameOffset(r); at + width <= step.Size && v.name.size() < 512; at += width) {
      const char16_t ch = ascii ? char16_t(r[at]) : char16_t(ReadU16(r + at));
      if (ch == 0) {
        terminated = true;
        break;
      }
      v.name.push_back(ch);
    }
    if (!terminated || v.name.empty()) continue;
    std::memcpy(&v.guid, guid, sizeof v.guid);
    v.headOffset = step.Offset;
    out.push_back(v);
  }
  return out;
}

// An absent variable simply adds no entry. Offsets inside a nested summary count from the nested
// image, so d.offset must be added to get a place in the main store.
std::vector<DefaultsStore> OpenDefaultsStores(const StoreSummary& main) {
  std::vector<DefaultsStore> out;
  for (const char16_t* n : {u"StdDefaults", u"MfgDefaults"}) {
    for (const VariableView& v : main.variables) {
      if (v.name != n || !SameGuid(v.guid, kDefaultsVendorGuid)) continue;
      DefaultsStore d;
      d.name = Ucs2ToUtf8(n);
      d.offset = v.valueOffset;
      d.summary = SummariseStore(main.store.Begin + v.valueOffset, v.valueSize, 0,
                                 VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED);
      out.push_back(std::move(d));
      // Only the first live match in address order is opened for each name.
      break;
    }
  }
  return out;
}

}  // namespace smmvar
