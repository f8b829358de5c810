/*
 * Decodes flash area headers and NVAR record stores from raw image bytes and sorts the bytes of a
 * store into classes. SummariseStore drives the store side: OpenStore derives the descriptor,
 * ScanAndLocate pulls FreePtr down to the end of the records unless the store is a defaults store,
 * and the record walks then yield variables and ranges. The walks share the VarStore and take
 * their limit from its FreePtr, so it must be set before the first walk, and moving it can change
 * what counts as well-formed. The descriptor points into the caller's buffer, which must outlive
 * it.
 */
#include "smmvar/store_view.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace smmvar {

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32; }

const uint8_t* End(const VarStore& s) { return s.Begin + s.Size; }

// Bytes from p to the end of the image (0 when p lies outside it).
uint64_t Avail(const uint8_t* p, const VarStore& s) {
  if (p < s.Begin || p >= End(s)) return 0;
  return uint64_t(End(s) - p);
}

// FreePtr − p as a signed value, as the driver compares it.
int64_t ToFree(const uint8_t* p, const VarStore& s) { return int64_t(s.FreePtr - s.Begin) - int64_t(p - s.Begin); }

// A head starts a chain and carries the name and GUID. Deleting a variable leaves its head in
// place with the valid flag cleared, so both flags have to be tested.
bool IsLiveHead(const uint8_t* r) {
  uint8_t f = RecordFlags(r);
  return (f & NVAR_FLAG_VALID) && !(f & NVAR_FLAG_DATA_ONLY);
}

// ExtSize of a record with a trailer, when the trailer lies inside the record
// behind its header; 0 otherwise (a reader must read nothing outside the record).
uint16_t TrailerSize(const uint8_t* r) {
  if (!(RecordFlags(r) & NVAR_FLAG_EXT_HEADER)) return 0;
  uint16_t size = RecordSize(r);
  if (size < 12) return 0;
  uint16_t ext = U16(r + size - 2);
  // The trailer needs at least 3 bytes and must start no earlier than byte 10, just behind the
  // fixed header. A record of 40 bytes therefore admits trailers of 3 to 30 bytes.
  if (ext < 3 || ext > size - 10) return 0;
  return ext;
}

// Meaningful for records that store a name. The name starts behind either a full inline GUID or a
// table index, so callers rule out data-only records first.
uint32_t NameOffset(const uint8_t* r) {
  return (RecordFlags(r) & NVAR_FLAG_GUID) ? NVAR_NAME_OFFSET_GUID : NVAR_NAME_OFFSET_INDEX;
}

}  // namespace

// ---- flash area header and state byte -----------------------------------------

uint32_t AreaHeaderLength(const uint8_t* image, uint64_t avail) {
  if (avail < FV_HEADER_LENGTH) return 0;
  if (U32(image + 40) != FV_SIGNATURE || U16(image + 48) != FV_HEADER_LENGTH) return 0;
  uint16_t extOffset = U16(image + 52);
  if (extOffset == 0) return FV_HEADER_LENGTH;
  // The 20 bytes required here cover the extension header's size field, read next at +16. They
  // don't cover the whole extension, so the returned length can exceed avail and callers compare
  // the two again.
  if (extOffset < 72 || extOffset > 212 || avail < uint64_t(extOffset) + 20) return 0;
  uint32_t extSize = U32(image + extOffset + 16);
  if (extSize < 20 || extSize > 160) return 0;
  // For example, an extension of 20 bytes at offset 72 ends at 92, which rounds up to 96.
  return (extOffset + extSize + 7) & ~7u;
}

uint8_t AreaState(const uint8_t* image, uint64_t avail) {
  uint32_t h = AreaHeaderLength(image, avail);
  if (h == 0 || avail < uint64_t(h) + FFS_FILE_HEADER_SIZE) return AREA_INVALID;
  // The state is the last byte of the 24-byte file header. Programming flash clears bits, so
  // inverting the byte turns each programmed bit into a set one: 0xF8 stored reads as 0x07.
  uint8_t stored = image[h + 23];
  if (stored == 0xFF) return AREA_INVALID;
  return uint8_t(~stored);
}

// Bit 0x04 must be set and the top three bits clear. Thus 0x07, 0x0F and 0x1F pass, 0x03 (being
// written) lacks 0x04, and 0x20 fails both tests.
bool AreaStateValid(uint8_t state) { return (state & 0x04) && !(state & 0xE0); }

bool PreferMainArea(uint8_t mainState, uint8_t backupState) {
  bool mainValid = AreaStateValid(mainState), backupValid = AreaStateValid(backupState);
  // With neither area valid the answer is false, so false alone doesn't prove that the backup is
  // usable.
  if (!(mainValid && backupValid)) return mainValid;
  // A retired backup (0x10) yields to the main area even when that one is retired too, so this
  // test has to precede the next.
  if (backupState & 0x10) return true;
  if (mainState & 0x10) return false;
  // A main area in use wins only against a backup that is also in use: states 0x0F and 0x07 select
  // the backup, 0x0F and 0x0F the main area.
  if (mainState & 0x08) return (backupState & 0x08) != 0;
  return true;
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

AreaHeader ReadAreaHeader(const Bytes& file, uint64_t offset, uint64_t size) {
  AreaHeader a;
  a.offset = offset;
  a.size = size;
  if (offset > file.size()) return a;
  // The file may end inside the area. Reads are bounded by what is there, while a.size keeps the
  // requested span for later comparison.
  uint64_t avail = std::min<uint64_t>(size, file.size() - offset);
  const uint8_t* p = file.data() + offset;
  a.erased = std::all_of(p, p + avail, [](uint8_t b) { return b == 0xFF; });
  if (avail < FV_HEADER_LENGTH) return a;
  a.hasSignature = U32(p + 40) == FV_SIGNATURE;
  a.fvLength = U64(p + 32);
  a.headerLength = AreaHeaderLength(p, avail);
  // The file header needs its own bound, because a valid header length doesn't imply that 24 more
  // bytes follow. Without them the file fields keep their defaults.
  if (a.headerLength && avail >= uint64_t(a.headerLength) + FFS_FILE_HEADER_SIZE) {
    const uint8_t* f = p + a.headerLength;
    EFI_GUID name;
    std::memcpy(&name, f, sizeof name);
    a.fileNamed = SameGuid(name, kNvramFileGuid);
    a.fileType = f[18];
    a.fileSize = uint32_t(f[20]) | uint32_t(f[21]) << 8 | uint32_t(f[22]) << 16;
    a.storedState = f[23];
  }
  a.state = AreaState(p, avail);
  return a;
}

// ---- record rules ---------------------------------------------------------------

VarStore OpenStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind) {
  VarStore s{};
  s.Begin = const_cast<uint8_t*>(begin);  // read only: the tool never writes through a view
  s.Size = size;
  s.HeaderSize = headerSize;
  s.Kind = kind;
  // ScanStore: derived fields.
  s.FirstRecord = s.Begin + std::min<uint64_t>(headerSize, size);
  s.GuidCount = 0;
  s.LastRecordSize = 0;
  // Slot 0 is the last 16 bytes of the image and higher indexes lie below it. In a 4096-byte image
  // slot 0 is at 4080 and slot 2 at 4048.
  s.GuidTableTop = size >= 16 ? s.Begin + size - 16 : s.Begin;
  s.EnumCursor = nullptr;
  // This must precede FirstVariable, since the well-formedness test measures a record against
  // FreePtr. The image end is the widest limit.
  s.FreePtr = s.Begin + size;
  const uint8_t* f = FirstVariable(s);
  // Deleted heads and continuations at the front are skipped, so FirstRecord may end up well
  // behind the header.
  if (f && f != s.FirstRecord) s.FirstRecord = const_cast<uint8_t*>(f);
  // A store counts as empty only if no record starts it. Well-formed records without a live head
  // among them leave FreePtr at the image end.
  if (!f && !IsWellFormedRecord(s.FirstRecord, s)) s.FreePtr = s.FirstRecord;
  return s;
}

void ScanAndLocate(VarStore& s) {
  // LocateFreeSpace: the end of the last well-formed record, and the GUID
  // table entries the records use.
  if (!IsWellFormedRecord(s.FirstRecord, s)) return;
  // The first record has just passed the test, so the loop runs at least once and last is set when
  // it ends.
  const uint8_t* last = nullptr;
  int largest = 0;
  for (const uint8_t* r = s.FirstRecord; r; r = NextRecord(r, s)) {
    if (!IsWellFormedRecord(r, s)) break;
    last = r;
    // Byte 10 is a table index only in a head without an inline GUID; in other records it belongs
    // to the GUID or the data.
    if (!(RecordFlags(r) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY))) largest = std::max<int>(largest, r[10]);
  }
  // Because largest starts at 0, a store whose heads all carry inline GUIDs still counts one slot.
  s.GuidCount = int16_t(largest + 1);
  s.LastRecordSize = RecordSize(last);
  s.FreePtr = const_cast<uint8_t*>(last) + RecordSize(last);
  // One record header whose record never became well-formed is stepped over.
  if (Avail(s.FreePtr, s) >= 6) {
    uint16_t size = U16(s.FreePtr + 4);
    // With the table top at 4080, two slots in use and FreePtr at 1000, room is 4080 - 32 - 1000 =
    // 3048. That stops at 4048, one slot below the lowest used one at 4064.
    int64_t room = int64_t(s.GuidTableTop - s.Begin) - 16 * int64_t(s.GuidCount) - int64_t(s.FreePtr - s.Begin);
    if (size != 0xFFFF && int64_t(size) <= room) {
      s.FreePtr += size;
      // The skipped bytes are added to the last record's size, so FreePtr minus LastRecordSize
      // still gives that record's start.
      s.LastRecordSize = uint16_t(s.LastRecordSize + size);
    }
  }
}

// Returns zero when the bytes add up, but also when there is no usable trailer or it carries no
// checksum flag; zero means no objection, not proof of a checksum.
uint8_t TrailerChecksum(const uint8_t* r) {
  uint16_t ext = TrailerSize(r);
  if (ext == 0) return 0;
  uint16_t size = RecordSize(r);
  if (!(r[size - ext] & EXT_FLAG_CHECKSUM)) return 0;
  // The signature and Next (bytes 6 to 8) stay out of the sum. Next is programmed after the record
  // is complete, so including it would break the checksum of every linked record.
  uint8_t sum = uint8_t(r[4] + r[5] + r[9]);
  for (uint32_t i = 10; i < size; ++i) sum = uint8_t(sum + r[i]);
  return uint8_t(-sum);
}

bool IsWellFormedRecord(const uint8_t* r, const VarStore& s) {
  // The header must lie inside the image before its fields are read.
  if (!r || Avail(r, s) < sizeof(NvarHeader)) return false;
  if (U32(r) != NVAR_SIGNATURE) return false;
  if (RecordFlags(r) == 0xFF) return false;
  uint16_t size = RecordSize(r);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return false;
  int64_t room = ToFree(r, s);
  if (int64_t(size) > room) return false;
  uint32_t next = RecordNext(r);
  // Next is relative to the record and must reach at least past it. Links thus lead strictly
  // forward, which is what makes chain walks end.
  if (next != NVAR_NEXT_NONE && (next < size || int64_t(next) > room)) return false;
  // Deleting clears a bit in the flags byte, which is part of the sum. Checking deleted records as
  // well would reject them and stop walks from treating them as records.
  if ((RecordFlags(r) & NVAR_FLAG_VALID) && TrailerChecksum(r) != 0) return false;
  return true;
}

const uint8_t* NextRecord(const uint8_t* r, const VarStore& s) {
  if (!r || ToFree(r, s) <= 0) return nullptr;
  const uint8_t* pos = r;
  if (IsWellFormedRecord(pos, s)) pos += RecordSize(pos);
  while (ToFree(pos, s) > 0) {
    if (IsWellFormedRecord(pos, s)) return pos;
    if (Avail(pos, s) < 6) return nullptr;
    uint16_t size = RecordSize(pos);
    // The lower limit also guarantees progress: a stored size of 0 would leave pos where it is
    // forever.
    if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return nullptr;
    if (int64_t(size) > ToFree(pos, s)) return nullptr;
    // Steps over a record that is not well-formed but has a plausible size, so sound records
    // behind it are still found.
    pos += size;
  }
  return nullptr;
}

const uint8_t* NextVariable(const uint8_t* r, const VarStore& s) {
  for (r = NextRecord(r, s); r; r = NextRecord(r, s))
    if (IsLiveHead(r)) return r;
  return nullptr;
}

const uint8_t* FirstVariable(const VarStore& s) {
  const uint8_t* f = s.FirstRecord;
  if (!IsWellFormedRecord(f, s)) return nullptr;
  // NextVariable starts behind its argument, so the first record has to be tested here.
  if (IsLiveHead(f)) return f;
  return NextVariable(f, s);
}

const uint8_t* ChainEnd(const uint8_t* r, const VarStore& s) {
  if (!IsWellFormedRecord(r, s)) return nullptr;
  for (;;) {
    uint32_t next = RecordNext(r);
    if (next == NVAR_NEXT_NONE) return r;
    const uint8_t* t = r + next;
    // A link to something that isn't a well-formed record ends the chain at the last good one, so
    // the variable falls back to an older value.
    if (!IsWellFormedRecord(t, s)) return r;
    r = t;
  }
}

const uint8_t* RecordGuid(const uint8_t* r, const VarStore& s) {
  const uint8_t* g;
  if (RecordFlags(r) & NVAR_FLAG_GUID) {
    g = r + NVAR_GUID_OFFSET;
  } else {
    uint64_t back = 16ull * r[NVAR_GUID_OFFSET];
    // Compared as distances before subtracting, so a large index can't form a pointer in front of
    // the image. Index 3 means 48 bytes below the table top.
    if (uint64_t(s.GuidTableTop - s.Begin) < back) return nullptr;
    g = s.GuidTableTop - back;
  }
  return Avail(g, s) >= 16 ? g : nullptr;
}

bool RecordName(const uint8_t* r, std::u16string& name, uint32_t& storedSize) {
  name.clear();
  uint32_t off = NameOffset(r), size = RecordSize(r);
  if (off >= size) return false;
  if (RecordFlags(r) & NVAR_FLAG_ASCII_NAME) {
    for (uint32_t i = off; i < size; ++i) {
      if (r[i] == 0) {
        // The stored size includes the terminator, so the data starts right behind it: a
        // four-letter name takes 5 bytes here and 10 in the two-byte form. On failure storedSize
        // is left untouched and name may hold partial text.
        storedSize = i - off + 1;
        return true;
      }
      name += char16_t(r[i]);
    }
    return false;
  }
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

uint32_t RecordAttributes(const uint8_t* head, const VarStore& s) {
  uint8_t f = RecordFlags(head);
  uint32_t a = (f & NVAR_FLAG_RUNTIME) ? 0x06 : 0x02;
  // Non-volatility is a property of the store, not of the record, so it comes from Kind.
  if (s.Kind & VARSTORE_NON_VOLATILE) a |= EFI_VARIABLE_NON_VOLATILE;
  if (f & NVAR_FLAG_HW_ERROR_RECORD) a |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (f & NVAR_FLAG_AUTH_WRITE) {
    uint16_t ext = TrailerSize(head);
    // The authentication bits sit in the first trailer byte. Without a trailer that fits, the
    // attributes go without them.
    if (ext) a |= head[RecordSize(head) - ext] & EXT_FLAG_AUTH_MASK;
  }
  return a;
}

bool VariableData(const uint8_t* head, const VarStore& s, const uint8_t*& data, uint64_t& size) {
  const uint8_t* end = ChainEnd(head, s);
  if (!end) return false;
  std::u16string name;
  uint32_t nameSize = 0;
  uint32_t off;
  // The current value lives in the chain's last record. That is usually a continuation without a
  // name; for a variable never updated it is the head itself, whose name must be skipped.
  if (RecordFlags(end) & NVAR_FLAG_DATA_ONLY) {
    off = NVAR_DATA_ONLY_OFFSET;
  } else {
    if (!RecordName(end, name, nameSize)) return false;
    off = NameOffset(end) + nameSize;
  }
  // A record of 60 bytes with its data at 20 and a 12-byte trailer holds 28 bytes. Zero is a
  // valid, empty value; a negative result means the name and trailer overlap.
  int64_t n = int64_t(RecordSize(end)) - int64_t(TrailerSize(end)) - int64_t(off);
  if (n < 0) return false;
  data = end + off;
  size = uint64_t(n);
  return true;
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

StoreSummary SummariseStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind) {
  StoreSummary sum;
  sum.store = OpenStore(begin, size, headerSize, kind);
  VarStore& s = sum.store;
  if (!(kind & VARSTORE_DEFAULTS)) ScanAndLocate(s);
  const uint64_t freeOff = uint64_t(s.FreePtr - s.Begin);

  // GUID table entries in use: the largest index a head record refers to, +1,
  // as the driver counts them (deleted heads included).
  int largest = -1;
  std::map<uint64_t, RangeKind> cls;  // record offset -> class
  // Starts at the header's end rather than at s.FirstRecord, which OpenStore may have moved past
  // deleted records that still need a class.
  const uint64_t first = std::min<uint64_t>(headerSize, size);
  // Every record in address order, as far as records can be stepped over.
  std::vector<uint64_t> records;
  uint64_t recordsEnd = first;
  for (uint64_t pos = first; pos < freeOff;) {
    const uint8_t* r = s.Begin + pos;
    if (IsWellFormedRecord(r, s)) {
      records.push_back(pos);
      if (!(RecordFlags(r) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY))) largest = std::max<int>(largest, r[10]);
      pos += RecordSize(r);
      recordsEnd = pos;
      continue;
    }
    if (size - pos < 6) break;
    uint16_t rs = RecordSize(r);
    if (rs < NVAR_MIN_SIZE || rs > NVAR_MAX_SIZE || int64_t(rs) > int64_t(freeOff - pos)) break;
    // Classing it now keeps the chain pass below from reading it as a head.
    cls[pos] = RangeKind::Debris;  // a record that never became well-formed
    records.push_back(pos);
    pos += rs;
    recordsEnd = pos;
  }
  // Here largest starts at -1, so a defaults store without indexed GUIDs uses no slots, while
  // ScanAndLocate reports at least one for a main store that has records.
  uint32_t guidCount = (kind & VARSTORE_DEFAULTS) ? uint32_t(largest + 1) : uint32_t(std::max<int>(s.GuidCount, 0));
  sum.guidSlotsUsed = guidCount;

  // Chains: a live head and its chain end are live, the records between them
  // superseded; a deleted head takes its whole chain with it.
  for (uint64_t off : records) {
    const uint8_t* r = s.Begin + off;
    // Skips debris and also a head that an earlier chain has already claimed by linking to it.
    if (cls.count(off) || (RecordFlags(r) & NVAR_FLAG_DATA_ONLY)) continue;
    bool live = RecordFlags(r) & NVAR_FLAG_VALID;
    const uint8_t* end = ChainEnd(r, s);
    uint32_t count = 1;
    // For a live chain A, B, C this marks A and C live and B superseded, with count 3. A stays
    // live because it alone holds the name. ChainEnd has already checked these links, so the steps
    // need no test of their own.
    for (const uint8_t* c = r;; ++count) {
      uint64_t co = uint64_t(c - s.Begin);
      cls[co] = live ? ((c == r || c == end) ? RangeKind::Live : RangeKind::Superseded) : RangeKind::Deleted;
      if (c == end) break;
      c = c + RecordNext(c);
    }
    if (live) {
      VariableView v;
      uint32_t nameSize = 0;
      const uint8_t* g = RecordGuid(r, s);
      const uint8_t* data = nullptr;
      // A live head without a readable name, GUID or value yields no variable, yet its bytes stay
      // classed as live.
      if (!RecordName(r, v.name, nameSize) || !g || !VariableData(r, s, data, v.valueSize)) continue;
      std::memcpy(&v.guid, g, sizeof v.guid);
      v.attributes = RecordAttributes(r, s);
      v.headOffset = off;
      v.valueOffset = uint64_t(data - s.Begin);
      v.records = count;
      sum.variables.push_back(v);
    }
  }

  auto add = [&](uint64_t off, uint64_t len, RangeKind k) {
    if (len == 0) return;
    // Adjacent ranges of one kind merge, so a range can span several records. The byte totals
    // below grow by len on each call either way.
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
  for (uint64_t off : records) {
    auto it = cls.find(off);
    // A complete continuation that no chain reaches: an update never linked.
    add(off, RecordSize(s.Begin + off), it == cls.end() ? RangeKind::Debris : it->second);
  }
  uint64_t tableBottom = size >= 16ull * guidCount ? size - 16ull * guidCount : 0;
  // If the records run into the table, the table range shrinks to what is left. This keeps the
  // ranges free of overlap, and their sizes add up to the image size.
  tableBottom = std::max(tableBottom, recordsEnd);
  // Free space: erased bytes between the records and the GUID table; anything
  // programmed there is debris.
  for (uint64_t pos = recordsEnd; pos < tableBottom;) {
    // Each pass takes the longest run of equal state. An 0xFF inside programmed bytes therefore
    // splits them and counts as free.
    bool erased = s.Begin[pos] == 0xFF;
    uint64_t end = pos;
    while (end < tableBottom && (s.Begin[end] == 0xFF) == erased) ++end;
    add(pos, end - pos, erased ? RangeKind::Free : RangeKind::Debris);
    pos = end;
  }
  add(tableBottom, size - tableBottom, RangeKind::GuidTable);
  return sum;
}

std::vector<DefaultsStore> OpenDefaultsStores(const StoreSummary& main) {
  std::vector<DefaultsStore> out;
  for (const char16_t* n : {u"StdDefaults", u"MfgDefaults"}) {
    for (const VariableView& v : main.variables) {
      // The name alone isn't enough; a variable of the same name under another vendor GUID is
      // ignored.
      if (v.name != n || !SameGuid(v.guid, kDefaultsVendorGuid)) continue;
      DefaultsStore d;
      d.name = Ucs2ToUtf8(n);
      d.offset = v.valueOffset;
      // The nested image has no area header, so its records begin at offset 0. It is read in
      // place, in the same buffer as the main store.
      d.summary = SummariseStore(main.store.Begin + v.valueOffset, v.valueSize, 0,
                                 VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED);
      out.push_back(std::move(d));
      // If a damaged store holds two live heads of this name, the one at the lower address is
      // used.
      break;
    }
  }
  return out;
}

}  // namespace smmvar
