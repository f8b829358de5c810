#include "smmvar/views/check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "state/driver.h"
#include "platform/mem.h"
#include "state/store_device.h"
#include "store/format.h"
#include "writer/area.h"
#include "writer/record_writer.h"

namespace smmvar {

namespace {

std::string Quote(std::u16string_view name) { return "'" + Ucs2ToUtf8(name) + "'"; }

// Why a record header that can be stepped over is not a record.
std::string WhyNotWellFormed(const uint8_t* r, const VarStore& s) {
  if (ReadU32(r) == 0xFFFFFFFF) return "its signature was never written";
  if (ReadU32(r) != NVAR_SIGNATURE) return "its signature is " + Hex(ReadU32(r), 8) + ", not \"NVAR\"";
  if (RecordFlags(r) == 0xFF) return "its flags byte is 0xFF";
  uint32_t next = RecordNext(r);
  int64_t room = int64_t(s.FreePtr - r);
  if (next != NVAR_NEXT_NONE && next < RecordSize(r)) return "its Next " + Hex(next) + " is smaller than its size";
  if (next != NVAR_NEXT_NONE && int64_t(next) > room) return "its Next " + Hex(next) + " points past the free pointer";
  if ((RecordFlags(r) & NVAR_FLAG_EXT_HEADER) && !RecordTrailer(const_cast<uint8_t*>(r), s, nullptr))
    return "its trailer size does not fit the record";
  if (TrailerChecksum(r) != 0) return "its trailer checksum does not add up";
  return "it breaks the record rules";
}

// ---- traces of an interrupted write ------------------------------------------------
// The record writer (writer/record_writer.h) programs a record's header with
// the signature left erased, then its GUID slot, name, data and trailer, the
// signature last, and for an update the link after that; programming only
// clears bits.  A power cut therefore leaves these states, which the
// driver's start-up and its next write recover; nothing else looks so.

// Bits programmed on the way from erased to `target`, and no others?
bool PartlyProgrammed(uint32_t value, uint32_t target) { return (value & target) == target; }

// A record whose signature never arrived: the header the writer programs
// first (Next still none, the valid flag set), the signature erased or, for
// the last record and the one a single further write went behind,
// programmed in part.
bool RecordWithoutSignature(const uint8_t* r, bool erasedSignatureOnly) {
  const uint32_t signature = ReadU32(r);
  if (signature == NVAR_SIGNATURE || !PartlyProgrammed(signature, NVAR_SIGNATURE)) return false;
  if (erasedSignatureOnly && signature != 0xFFFFFFFF) return false;
  return RecordNext(r) == NVAR_NEXT_NONE && (RecordFlags(r) & NVAR_FLAG_VALID);
}

// The new GUID slot that a new record's write programs right after its
// header: the record refers to the slot by index, or its index never arrived
// (erased, or programmed in part).
bool TookGuidSlot(const uint8_t* r, uint32_t slot) {
  uint32_t index;
  if (!RecordGuidIndex(r, &index)) return false;
  return PartlyProgrammed(index, slot);
}

// Programmed bytes at the free pointer that a record cut off before its
// signature leaves: its header, nothing behind the record.  A header cut off
// itself is its Size and Flags in part: the signature and Next go out erased.
bool CutAtFreePointer(const VarStore& s, uint64_t freePointer, uint64_t freeEnd,
                      const std::vector<std::pair<uint64_t, uint64_t>>& debris) {
  if (freePointer + sizeof(NvarHeader) > freeEnd || !RecordWithoutSignature(s.Begin + freePointer, false)) return false;
  const uint16_t size = RecordSize(s.Begin + freePointer);
  if (size >= NVAR_MIN_SIZE && size <= NVAR_MAX_SIZE && freePointer + size <= freeEnd)
    return debris.back().second <= freePointer + size;
  for (const auto& [begin, end] : debris)
    for (uint64_t at = begin; at < end; ++at) {
      const uint64_t field = at - freePointer;
      if (field != offsetof(NvarHeader, Size) && field != offsetof(NvarHeader, Size) + 1 && field != offsetof(NvarHeader, Flags))
        return false;
    }
  return true;
}

// The ends of live chains whose Next may still take a link: of each kind
// (plain, authenticated) only the lowest matters to UnlinkedUpdate.
struct OpenEnds {
  uint64_t lowest[2] = {UINT64_MAX, UINT64_MAX};  // [authenticated]
  void Add(const uint8_t* tail, const VarStore& s) {
    uint64_t& low = lowest[(RecordFlags(tail) & NVAR_FLAG_AUTH_WRITE) != 0];
    low = std::min(low, uint64_t(tail - s.Begin));
  }
};

// A complete continuation that its link never reached: as the writer makes
// them, behind the end of a live chain of its kind that could still take its link.
bool UnlinkedUpdate(const uint8_t* r, const VarStore& s, const OpenEnds& openEnds) {
  constexpr uint8_t kUpdate = NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY;
  constexpr uint8_t kAuthUpdate = kUpdate | NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE;
  const uint8_t flags = RecordFlags(r);
  if ((flags != kUpdate && flags != kAuthUpdate) || RecordNext(r) != NVAR_NEXT_NONE) return false;
  return openEnds.lowest[(flags & NVAR_FLAG_AUTH_WRITE) != 0] < uint64_t(r - s.Begin);
}

class Checker {
 public:
  Checker(ByteSpan file, CheckReport& rep) : file_(file), rep_(rep) {}

  void Problem(uint64_t off, const char* kind, std::string what) { rep_.problems.push_back({off, kind, std::move(what)}); }
  void Trace(uint64_t off, const char* kind, std::string what) { rep_.traces.push_back({off, kind, std::move(what)}); }
  void Note(uint64_t off, const char* kind, std::string what) { rep_.notes.push_back({off, kind, std::move(what)}); }

  // Records, free space, GUID table and chains of one store.  base: the
  // store image's offset in the file.
  void CheckStore(const StoreSummary& sum, uint64_t base, const std::string& label) {
    const VarStore& s = sum.store;
    const uint64_t first = std::min<uint64_t>(s.HeaderSize, s.Size);
    const uint32_t guidCount = sum.guidSlotsUsed;
    std::string in = label.empty() ? "" : " (in " + label + ")";

    // The records as the driver's walk steps over them (StoreSummary::walk).
    std::vector<uint64_t> records;
    std::vector<uint64_t> stepped;  // records that are not well-formed, stepped over by their Size
    std::map<uint64_t, uint64_t> resynced;  // damage the walk steps over up to the next sound record: its bytes
    uint64_t recordsEnd = first;
    for (const RecordStep& step : sum.walk) {
      recordsEnd = step.Offset + step.Size;
      if (!step.WellFormed && (step.Size != RecordSize(s.Begin + step.Offset) || IsWellFormedRecord(s.Begin + step.Offset, s))) {
        resynced[step.Offset] = step.Size;
        continue;
      }
      if (!step.WellFormed) {
        stepped.push_back(step.Offset);
        continue;
      }
      records.push_back(step.Offset);
      CheckRecord(s.Begin + step.Offset, s, base, in);
    }
    rep_.recordsChecked += records.size();

    // The GUID table: slots in use must hold a GUID; the first slots below it
    // must still be blank (a GUID write that failed leaves bytes there).
    uint64_t tableBottom = GuidTableBottom(s, guidCount);
    if (recordsEnd > tableBottom)
      Problem(base + tableBottom, "guid-table", "the records run into the GUID table (" + std::to_string(guidCount) + " slots in use)" + in);
    // Stray slots are contiguous below the table; the free space ends where they begin.
    uint64_t freeEnd = std::max(tableBottom, recordsEnd);
    std::vector<uint64_t> strays;
    for (uint32_t i = guidCount; i < GUID_TABLE_MAX_ENTRIES; ++i) {
      const uint8_t* entry = GuidTableEntry(s, i);
      if (entry == nullptr) break;
      uint64_t slot = uint64_t(entry - s.Begin);
      if (slot < recordsEnd || IsErased(entry, GUID_TABLE_ENTRY_SIZE)) break;
      strays.push_back(slot);
      freeEnd = slot;
    }
    std::vector<std::pair<uint64_t, uint64_t>> debris;  // [begin, end) of programmed bytes
    // The summary has read the free space up to the GUID table already: its
    // debris there is what a scan finds.
    const uint64_t summarised = !sum.ranges.empty() && sum.ranges.back().kind == RangeKind::GuidTable ? sum.ranges.back().offset : s.Size;
    if (freeEnd <= summarised) {
      for (const Range& r : sum.ranges)
        if (r.kind == RangeKind::Debris && r.offset + r.size > recordsEnd && r.offset < freeEnd)
          debris.push_back({std::max(r.offset, recordsEnd), std::min(r.offset + r.size, freeEnd)});
    } else {
      for (uint64_t pos = ErasedRunEnd(s.Begin, recordsEnd, freeEnd); pos < freeEnd;) {
        const uint64_t end = ProgrammedRunEnd(s.Begin, pos, freeEnd);
        debris.push_back({pos, end});
        pos = ErasedRunEnd(s.Begin, end, freeEnd);
      }
    }

    // Chains, orphans and duplicates.
    std::unordered_map<uint64_t, int> claimed;
    std::unordered_set<uint64_t> linkedBroken;  // records a chain links to that are not well-formed
    OpenEnds openEnds;
    std::unordered_set<uint64_t> storesInside;  // records of the defaults variables
    std::map<VariableKey, uint64_t> liveNames;
    for (uint64_t off : records) {
      const uint8_t* h = s.Begin + off;
      if (RecordFlags(h) & NVAR_FLAG_DATA_ONLY) continue;
      bool live = RecordFlags(h) & NVAR_FLAG_VALID;
      std::u16string name;
      uint32_t nameSize;
      RecordName(h, name, nameSize);
      const uint8_t* g = RecordGuid(h, s);
      if (live) {
        if (g) {
          EFI_GUID guid;
          std::memcpy(&guid, g, sizeof guid);
          auto [it, fresh] = liveNames.emplace(KeyOf(name, guid), off);
          if (!fresh)
            Problem(base + off, "variable", "variable " + Quote(name) + " has a second live head (the first at " + Hex(base + it->second) + ")" + in);
        }
        ++rep_.variables;
      }
      const bool holdsStore = label.empty() && (name == u"StdDefaults" || name == u"MfgDefaults") && g &&
                              std::memcmp(g, &kDefaultsVendorGuid, sizeof kDefaultsVendorGuid) == 0;
      if (holdsStore) storesInside.insert(off);
      for (const uint8_t* c = h;;) {
        uint32_t next = RecordNext(c);
        if (next == NVAR_NEXT_NONE) {
          if (live) openEnds.Add(c, s);
          break;
        }
        const uint8_t* t = c + next;
        uint64_t to = uint64_t(t - s.Begin);
        if (!IsWellFormedRecord(t, s)) {
          linkedBroken.insert(to);
          if (live)
            Problem(base + uint64_t(c - s.Begin), "chain",
                    "the update chain of " + Quote(name) + " (head at " + Hex(base + off) + ") ends early: Next points at " +
                        Hex(base + to) + ", which is not a well-formed record" + in);
          break;
        }
        if (!(RecordFlags(t) & NVAR_FLAG_DATA_ONLY))
          Problem(base + uint64_t(c - s.Begin), "chain", "the update chain of " + Quote(name) + " links to the head record at " + Hex(base + to) + in);
        if (++claimed[to] == 2)
          Problem(base + to, "chain", "the record belongs to two update chains" + in);
        if (holdsStore) storesInside.insert(to);
        c = t;
      }
    }
    for (uint64_t off : records) {
      const uint8_t* r = s.Begin + off;
      if (!(RecordFlags(r) & NVAR_FLAG_DATA_ONLY) || claimed.count(off)) continue;
      if (label.empty() && UnlinkedUpdate(r, s, openEnds))
        Trace(base + off, "record", "continuation record that no update chain reaches: a trace of an interrupted update, whose "
                                    "link was never written; the variable keeps its older value, and the next compaction drops the record");
      else
        Problem(base + off, "record", "continuation record belongs to no update chain (an update that was never linked)" + in);
    }

    // What an interrupted write leaves at the end of the records: a record
    // whose signature never arrived, and the GUID slot it took.  Walks step
    // over it, or, as the first record of a store or with its Size cut off,
    // it stands at the free pointer.  Only the main store takes writes.
    std::optional<uint64_t> cut;  // where that record starts
    if (label.empty()) {
      const uint64_t last = stepped.empty() ? 0 : stepped.back();
      if (!stepped.empty() && last + RecordSize(s.Begin + last) == recordsEnd && debris.empty() &&
          RecordWithoutSignature(s.Begin + last, false) && !linkedBroken.count(last))
        cut = last;
      else if (!debris.empty() && CutAtFreePointer(s, recordsEnd, freeEnd, debris))
        cut = recordsEnd;
    }
    const bool slotTaken = cut && strays.size() == 1 && TookGuidSlot(s.Begin + *cut, guidCount);
    if (!strays.empty() && !slotTaken) cut.reset();
    for (uint64_t pos : stepped) {
      const uint8_t* r = s.Begin + pos;
      // The driver steps over such a record and writes on behind it: one
      // further write (one record) behind a signature cut off part way is
      // what the next request after the cut leaves.
      const size_t behind = size_t(records.end() - std::upper_bound(records.begin(), records.end(), pos));
      if (pos == cut || (label.empty() && RecordWithoutSignature(r, behind > 1) && !linkedBroken.count(pos)))
        Trace(base + pos, "record", "record of " + std::to_string(RecordSize(r)) + " bytes whose signature never arrived: a trace "
                                    "of an interrupted write; the driver steps over it, and the next compaction drops it");
      else
        Problem(base + pos, "record", "record of " + std::to_string(RecordSize(r)) + " bytes is not well-formed: " + WhyNotWellFormed(r, s) + in);
    }
    for (const auto& [pos, bytes] : resynced)
      Problem(base + pos, "record", "damaged record: its Size (" + std::to_string(RecordSize(s.Begin + pos)) +
                                        ") does not lead to the next record; the walk steps over its " + std::to_string(bytes) +
                                        " byte(s) up to the next sound record at " + Hex(base + pos + bytes) + in);
    if (cut == recordsEnd)
      Trace(base + recordsEnd, "record", "a record whose signature never arrived, at the free pointer: a trace of an interrupted "
                                         "write; the driver's next write compacts the store");
    else
      for (const auto& [pos, end] : debris)
        Problem(base + pos, "debris", std::to_string(end - pos) + " programmed byte(s) " +
                                          (pos == recordsEnd ? "at the free pointer" : "in the free space") + in);
    for (size_t i = 0; i < strays.size(); ++i) {
      if (slotTaken)
        Trace(base + strays[i], "guid-table", "GUID slot " + std::to_string(guidCount) + " holds the GUID of the interrupted write "
                                              "at " + Hex(base + *cut) + ": a trace of it; the driver's next write compacts the store");
      else
        Problem(base + strays[i], "guid-table", "GUID slot " + std::to_string(guidCount + i) + " is not blank, but no record uses it" + in);
    }
    CheckRecordsInside(s, records, storesInside, base, in);
  }

  // A Size that grew takes the records behind it into its own record, where
  // no walk reads them any more.  The values of the defaults variables hold a
  // store of their own (checked as such); no other value holds records.
  void CheckRecordsInside(const VarStore& s, const std::vector<uint64_t>& records, const std::unordered_set<uint64_t>& skip,
                          uint64_t base, const std::string& in) {
    for (uint64_t off : records) {
      const uint8_t* r = s.Begin + off;
      if (skip.count(off) || !IsWellFormedRecord(r, s)) continue;
      const uint16_t size = RecordSize(r);
      for (uint32_t at = sizeof(NvarHeader); at + NVAR_MIN_SIZE <= size; ++at) {
        const uint8_t* inner = r + at;
        if (ReadU32(inner) != NVAR_SIGNATURE || !IsWellFormedRecord(inner, s) || at + RecordSize(inner) > size) continue;
        Problem(base + off + offsetof(NvarHeader, Size), "record",
                "the record of " + std::to_string(size) + " bytes holds a complete record at " + Hex(base + off + at) +
                    ", which no walk reaches: its Size may be damaged" + in);
        break;
      }
    }
  }

  void CheckRecord(const uint8_t* r, const VarStore& s, uint64_t base, const std::string& in) {
    uint64_t off = base + uint64_t(r - s.Begin);
    uint8_t f = RecordFlags(r);
    uint16_t size = RecordSize(r);
    if ((f & NVAR_FLAG_EXT_HEADER) && RecordTrailer(const_cast<uint8_t*>(r), s, nullptr) == nullptr) {
      const uint16_t ext = ReadU16(r + size - 2);  // ExtSize: the record's last two bytes
      Problem(off, "record", "trailer size " + std::to_string(ext) + " does not fit the record of " + std::to_string(size) + " bytes" + in);
    }
    if ((f & NVAR_FLAG_AUTH_WRITE) && !(f & NVAR_FLAG_EXT_HEADER))
      Problem(off, "record", "authenticated record without a trailer" + in);
    if (f & NVAR_FLAG_DATA_ONLY) return;
    std::u16string name;
    uint32_t nameSize = 0;
    if (!RecordName(r, name, nameSize)) {
      Problem(off, "record", "the name has no terminator inside the record" + in);
      return;
    }
    const uint8_t* g = RecordGuid(r, s);
    uint32_t slot = r[NVAR_GUID_OFFSET];  // what the slot messages show of a head with an inline GUID
    const bool indexed = RecordGuidIndex(r, &slot);
    if (!g) {
      Problem(off, "record", "record " + Quote(name) + " refers to GUID slot " + std::to_string(slot) + ", outside the image" + in);
    } else if (indexed && IsErased(g, GUID_TABLE_ENTRY_SIZE) && (f & NVAR_FLAG_VALID)) {
      Problem(off, "guid-table", "record " + Quote(name) + " uses GUID slot " + std::to_string(slot) + " (at " +
                                     Hex(base + uint64_t(g - s.Begin)) + "), which is blank" + in);
    }
    const uint8_t* data;
    uint64_t dataSize;
    if ((f & NVAR_FLAG_VALID) && !VariableData(r, s, data, dataSize))
      Problem(off, "record", "the value of " + Quote(name) + " would start past the end of its record" + in);
  }

  void CheckArea(const AreaHeader& a, bool isBackup, bool paired) {
    if (a.offset + a.size > file_.size()) {
      Problem(a.offset, "area", "the area runs past the end of the file");
      return;
    }
    if (a.erased) {
      if (!isBackup) Problem(a.offset, "area", "the first area is erased");
      return;
    }
    // A header that does not parse is reported at the field that breaks it.
    const uint8_t* fv = file_.data() + a.offset;
    if (!a.hasSignature)
      return Problem(a.offset + offsetof(AreaFvHeader, Signature), "area",
                     "the firmware volume signature is " + Hex(ReadU32(fv + offsetof(AreaFvHeader, Signature)), 8) +
                         ", not \"_FVH\": the area's header is not valid");
    if (a.headerLength == 0) {
      const uint16_t length = ReadU16(fv + offsetof(AreaFvHeader, HeaderLength));
      if (length != FV_HEADER_LENGTH)
        return Problem(a.offset + offsetof(AreaFvHeader, HeaderLength), "area",
                       "HeaderLength is " + std::to_string(length) + ", not 72: the area's header is not valid");
      return Problem(a.offset + offsetof(AreaFvHeader, ExtHeaderOffset), "area",
                     "the extended header at ExtHeaderOffset " + Hex(ReadU16(fv + offsetof(AreaFvHeader, ExtHeaderOffset))) +
                         " does not fit: the area's header is not valid");
    }
    if (a.fvLength != a.size)
      return Problem(a.offset + offsetof(AreaFvHeader, FvLength), "area", "FvLength " + Hex(a.fvLength) + " differs from the area size " + Hex(a.size));
    uint64_t h = a.offset + a.headerLength;
    if (a.fileNamed) {
      if (a.fileType != EFI_FV_FILETYPE_RAW)
        Problem(h + offsetof(AreaFileHeader, Type), "area", "the store file's type is " + Hex(a.fileType) + ", not raw (0x01)");
      if (a.fileSize != a.size - a.headerLength)
        Problem(h + offsetof(AreaFileHeader, Size), "area",
                "the store file's size " + Hex(a.fileSize) + " differs from the rest of the area " + Hex(a.size - a.headerLength));
    } else if (!a.fileFormattedByDriver) {
      return Problem(h, "area", "the first file is not the raw store file " + GuidText(kNvramFileGuid));
    }
    const uint64_t state = h + offsetof(AreaFileHeader, State);
    switch (a.storedState) {
      case 0xF8: case 0xF0: case 0xE0: break;
      case 0xFC:
        Problem(state, "area", paired ? "the area is being written (state byte 0xFC), but its header or its partner is not what an "
                                        "interrupted store rewrite leaves"
                                      : "the area is being written (state byte 0xFC), which a single area never is: it is not valid");
        break;
      case 0xFF: Problem(state, "area", "the state byte is erased: the area is not valid"); break;
      default:
        Problem(state, "area", "state byte " + Hex(a.storedState, 2) + " (" + AreaStateName(a.state) + ") is not a state the driver writes");
    }
  }

 private:
  ByteSpan file_;
  CheckReport& rep_;
};

void SortByOffset(CheckReport& rep) {
  for (std::vector<Finding>* list : {&rep.problems, &rep.traces, &rep.notes})
    std::stable_sort(list->begin(), list->end(), [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
}

// ---- areas: what an interrupted rewrite leaves, and records the driver passes over ------

std::vector<uint64_t> AreasOf(const StoreRegion& region) {
  std::vector<uint64_t> areas{region.mainOffset};
  if (region.backupOffset) areas.push_back(*region.backupOffset);
  return areas;
}

// Where the first record of an area stands: behind its header, or behind 96
// bytes when the header does not parse; does a record start there?
uint32_t RecordsStart(const AreaHeader& a) { return (a.headerLength ? a.headerLength : FV_HEADER_LENGTH) + FFS_FILE_HEADER_SIZE; }
bool HoldsRecords(ByteSpan file, const AreaHeader& a) {
  const uint64_t first = a.offset + RecordsStart(a);
  return first + 4 <= file.size() && ReadU32(file.data() + first) == NVAR_SIGNATURE;
}

// A header field check reports: one the driver reads, or the store file's.
bool HeaderDamaged(const AreaHeader& a) {
  return !a.IsStoreArea() || (a.fileNamed && (a.fileType != EFI_FV_FILETYPE_RAW || a.fileSize != a.size - a.headerLength));
}

// The records of a finished rewrite: live heads alone, one per variable, with
// erased space behind them.
bool FreshlyRewritten(ByteSpan file, const AreaHeader& a) {
  const StoreSummary sum = SummariseStore(file.data() + a.offset, a.size, a.StoreHeaderSize(), VARSTORE_NON_VOLATILE);
  return sum.debrisBytes == 0 && sum.supersededBytes == 0 && sum.deletedBytes == 0;
}

// The first step of erasing an area clears its signature, so that a torn
// erase never leaves the area reading as a store area: is `area` a store
// area but for a signature cleared in part or whole?
// The stored state byte of `area` read with the signature "_FVH": nullopt
// when even so it is no store area.
std::optional<uint8_t> StateWithSignatureRestored(ByteSpan file, uint64_t area, uint64_t size) {
  Bytes copy(file.begin() + long(area), file.begin() + long(area + std::min<uint64_t>(size, AREA_HEADER_READ_LIMIT)));
  WriteU32(copy.data() + offsetof(AreaFvHeader, Signature), AREA_FV_SIGNATURE);
  const AreaHeader a = ReadAreaHeader(copy, 0, size);
  if (!a.IsStoreArea()) return std::nullopt;
  return a.storedState;
}
bool SignatureBeingCleared(ByteSpan file, uint64_t area, uint64_t size) {
  const uint32_t signature = ReadU32(file.data() + area + offsetof(AreaFvHeader, Signature));
  if (signature == AREA_FV_SIGNATURE || (signature & ~AREA_FV_SIGNATURE) != 0) return false;
  return StateWithSignatureRestored(file, area, size).has_value();
}

// An area that an interrupted rewrite left beside the partner the driver
// serves, or that the driver's erase ahead of need (a signature cleared, then
// a block per write) is part way through; the note, or empty.  A rewrite (writer/flash_device.h) erases the
// target area, programs the header of the area in use there with the state
// "being written" (0xFC), copies the records, retires the old area and then
// marks the new one in use.  A cut leaves, beside the old area:
//   * the old content behind a signature cleared in part or whole (the
//     erase clears it first), or behind blocks erased in whole or in part;
//   * the area erased, or that header programmed in part, nothing behind it;
//   * the header complete in state 0xFC, records behind it;
//   * after the old area was retired, the last byte programmed in part:
//     0xF4 (0xF8 is a state the driver takes into use), every record copied.
//
// The driver erases the partner of the area in use ahead of its next rewrite
// (its signature cleared first, then block by block with the later writes), so an area
// being erased, or erased whole, beside the area in use is its ordinary work:
// `erasingAhead` says so (it may also be a rewrite cut while it erased, which
// leaves the same bytes and loses nothing either way).
// `read`: the header of `area`, when the caller has read it already.
std::string AreaTrace(ByteSpan file, const StoreRegion& region, uint64_t area, const AreaHeader* read = nullptr,
                      bool* erasingAhead = nullptr) {
  if (erasingAhead) *erasingAhead = false;
  uint64_t active = 0;
  if (!region.backupOffset || !ActiveArea(file, region, active) || active == area || area + region.areaSize > file.size()) return "";
  const AreaHeader old = ReadAreaHeader(file, active, region.areaSize);
  const AreaHeader a = read ? *read : ReadAreaHeader(file, area, region.areaSize);
  if (!old.IsStoreArea()) return "";
  const uint8_t* from = file.data() + active;
  Bytes header(from, from + old.StoreHeaderSize());  // as the rewrite programs it
  const size_t stateAt = header.size() - 1;
  header[stateAt] = AREA_STORED_BEING_WRITTEN;
  const uint8_t* at = file.data() + area;
  const bool retired = old.state == AREA_RETIRED;
  const std::string serves = (retired ? "the driver serves the retired area at " + Hex(active) +
                                            ", which holds the store as it was before the rewrite"
                                      : "the driver serves the area at " + Hex(active)) +
                             ", and its next rewrite erases this one";
  if (std::equal(header.begin(), header.begin() + stateAt, at)) {
    if (at[stateAt] == AREA_STORED_BEING_WRITTEN)
      return "the area is being written (state byte 0xFC): a trace of an interrupted store rewrite; " + serves;
    if (retired && at[stateAt] == uint8_t(AREA_STORED_BEING_WRITTEN & ~EFI_FILE_MARKED_FOR_UPDATE) && FreshlyRewritten(file, a))
      return "state byte " + Hex(at[stateAt], 2) + ": a trace of a store rewrite cut while its area was marked in use; " + serves;
  }
  // Beside a retired area the one being erased is a rewrite that never took
  // it into use (0xFC, or 0xF4 on its way to use): the next rewrite erases it.
  const std::optional<uint8_t> state = StateWithSignatureRestored(file, area, region.areaSize);
  const bool neverInUse = state == AREA_STORED_BEING_WRITTEN || state == uint8_t(AREA_STORED_BEING_WRITTEN & ~EFI_FILE_MARKED_FOR_UPDATE);
  if (SignatureBeingCleared(file, area, region.areaSize) && (!retired || neverInUse)) {
    if (erasingAhead) *erasingAhead = !retired;
    return "the area's signature is cleared: the driver erases it ahead of its next rewrite, block by block with the later writes "
           "(or a store rewrite was cut before it erased the area); " + serves;
  }
  // The erase runs block by block from the area's first byte, behind the
  // cleared signature: a cut in it leaves the header gone (erased, or raised
  // in part by a block erase stopped part way) and old bytes behind.  A
  // header that a signature alone keeps from being a store area is damage.
  if (!a.hasSignature && !a.erased && !state) {
    if (erasingAhead) *erasingAhead = !retired;
    return "the area is erased in part: the driver erases it ahead of its next rewrite, block by block with the later writes "
           "(or a store rewrite was cut while it erased the area); " + serves;
  }
  // An erased second area is what a new region has; an erased area beside
  // the one in use is also what the erase ahead leaves (or a rewrite cut
  // between its erase and the header): the next rewrite writes it.
  if (a.erased) {
    if (area != region.mainOffset) return "";
    if (erasingAhead) *erasingAhead = true;
    return "the area is erased, ready for the driver's next rewrite; the driver serves the area at " + Hex(active);
  }
  for (size_t i = 0; i < header.size(); ++i)
    if (!PartlyProgrammed(at[i], header[i])) return "";
  if (!std::all_of(at + header.size(), at + region.areaSize, [](uint8_t b) { return b == 0xFF; })) return "";
  return "the area's header is programmed only in part: a trace of an interrupted store rewrite; " + serves;
}

// Areas holding records that the driver would not serve although they are
// the newest: a rewrite programs a complete header before any record, so
// records behind a header that does not parse or a state byte that is not
// valid are damage, beside a retired partner (an older copy of the store),
// beside a partner that is not valid either, or alone.
std::vector<uint64_t> StrandedAreas(ByteSpan file, const StoreRegion& region) {
  uint64_t active = 0;
  const bool served = ActiveArea(file, region, active);
  if (served && ReadAreaState(file, active, region.areaSize) != AREA_RETIRED) return {};
  std::vector<uint64_t> out;
  for (uint64_t at : AreasOf(region)) {
    const AreaHeader a = ReadAreaHeader(file, at, region.areaSize);
    if ((!served || at != active) && !AreaStateValid(a.state) && HoldsRecords(file, a)) out.push_back(at);
  }
  return out;
}

// The variables of an area's store, opened behind the header it has or, when
// that does not parse, behind 96 bytes.
std::vector<VariableView> VariablesOf(ByteSpan file, const AreaHeader& a, StoreSummary& sum) {
  if (a.offset + a.size > file.size()) return {};
  sum = SummariseStore(file.data() + a.offset, a.size, RecordsStart(a), VARSTORE_NON_VOLATILE);
  return sum.variables;
}

// What the driver alone would lose of a stranded area: its variables that
// the area it serves instead does not hold with the same value.
std::string RollbackLoss(ByteSpan file, const StoreRegion& region, uint64_t area, const std::string& why) {
  StoreSummary mine, theirs;
  const std::vector<VariableView> kept = VariablesOf(file, ReadAreaHeader(file, area, region.areaSize), mine);
  uint64_t active = 0;
  const bool served = ActiveArea(file, region, active);
  std::multimap<VariableKey, const VariableView*> instead;  // a damaged store may hold a name twice
  if (served) {
    (void)VariablesOf(file, ReadAreaHeader(file, active, region.areaSize), theirs);  // kept in theirs.variables
    for (const VariableView& w : theirs.variables) instead.emplace(KeyOf(w.name, w.guid), &w);
  }
  std::vector<std::string> lost;
  for (const VariableView& v : kept) {
    const auto [from, to] = instead.equal_range(KeyOf(v.name, v.guid));
    const bool same = std::any_of(from, to, [&](const auto& w) { return w.second->Value(theirs.store) == v.Value(mine.store); });
    if (!same) lost.push_back(Quote(v.name));
  }
  std::string names;
  for (size_t i = 0; i < lost.size() && i < 3; ++i) names += (i ? ", " : "") + lost[i];
  if (lost.size() > 3) names += " and " + std::to_string(lost.size() - 3) + " more";
  return "the area at " + Hex(area) + " holds the newest records, of " + std::to_string(kept.size()) +
         " variable(s), but its header cannot be rebuilt with confidence (" + why + "); the driver alone would " +
         (served ? "serve the retired area at " + Hex(active) : std::string("format the store")) + " and lose " +
         (lost.empty() ? std::string("none of them") : std::to_string(lost.size()) + " of them (" + names + ")");
}

// A StoreDevice that writes nothing: it keeps the one short range a caller
// programs (a link is 3 bytes), so that the image need not be copied to
// learn whether a write would change it.
struct WriteCatcher {
  StoreDevice device;             // first: the callbacks find the catcher through it
  const uint8_t* base = nullptr;  // of the store image the addresses lie in
  bool caught = false;
  uint64_t offset = 0;  // from base
  uint64_t length = 0;
  uint8_t bytes[8] = {};
};
static_assert(std::is_standard_layout_v<WriteCatcher>);

WriteCatcher& CatcherOf(const StoreDevice* device) {
  return *reinterpret_cast<WriteCatcher*>(const_cast<StoreDevice*>(device));
}

DeviceStatus CatchNothing(Driver&, const StoreDevice*, UINT8*, UINT64) { return EFI_SUCCESS; }
DeviceStatus CatchWrite(Driver&, const StoreDevice* device, UINT8* address, UINT64 length, const void* source) {
  WriteCatcher& c = CatcherOf(device);
  if (c.caught || length > sizeof c.bytes) return EFI_DEVICE_ERROR;  // not the one short write expected
  c.caught = true;
  c.offset = uint64_t(address - c.base);
  c.length = length;
  std::memcpy(c.bytes, source, length);
  return EFI_SUCCESS;
}
DeviceStatus CatchNoRewrite(Driver&, const StoreDevice*, UINT8*, UINT64) { return EFI_UNSUPPORTED; }
DeviceStatus CatchNoEnd(Driver&, const StoreDevice*, bool, UINT8*) { return EFI_UNSUPPORTED; }
DeviceStatus CatchNoArea(Driver&, const StoreDevice*, UINT8*) { return EFI_UNSUPPORTED; }
DeviceStatus CatchNoLoad(Driver&, const StoreDevice*, UINT8*, UINT64, bool, UINT32*) { return EFI_UNSUPPORTED; }

// The bytes as the driver's start-up leaves the store it serves: a Next link
// that a power cut left programmed in part is completed before anything
// reads the store (CompleteInterruptedLink, whose one write is caught and
// applied to a copy of the file).  nullopt when there is none; else the
// completed bytes, and in `link` the offset of the first byte it changed.
std::optional<Bytes> WithInterruptedLinkCompleted(ByteSpan file, const StoreRegion& region, uint64_t& link) {
  uint64_t active = 0;
  if (!ActiveArea(file, region, active) || active + region.areaSize > file.size()) return std::nullopt;
  WriteCatcher catcher{
      {CatchNothing, CatchNothing, CatchNothing, CatchWrite, CatchNoRewrite, CatchNoEnd, CatchNoArea, CatchNoArea, CatchNoLoad},
      file.data() + active};
  VarStore store{};
  store.Begin = const_cast<uint8_t*>(file.data() + active);  // read only: the catcher writes nothing
  store.Size = region.areaSize;
  const uint32_t headerLength = AreaHeaderLengthAt(store.Begin, region.areaSize);
  store.HeaderSize = headerLength ? headerLength + FFS_FILE_HEADER_SIZE : 0;
  store.Kind = VARSTORE_NON_VOLATILE;
  store.Device = &catcher.device;
  auto driver = std::make_unique<Driver>();
  if (EFI_ERROR(CompleteInterruptedLink(*driver, store)) || !catcher.caught) return std::nullopt;
  const uint8_t* at = store.Begin + catcher.offset;
  const uint8_t* changed = std::mismatch(catcher.bytes, catcher.bytes + catcher.length, at).first;
  if (changed == catcher.bytes + catcher.length) return std::nullopt;
  link = active + catcher.offset + uint64_t(changed - catcher.bytes);
  Bytes out(file.begin(), file.end());
  std::copy(catcher.bytes, catcher.bytes + catcher.length, out.begin() + long(active + catcher.offset));
  return out;
}

}  // namespace

// ---- the area the driver falls back on -------------------------------------------------

std::optional<uint64_t> DamagedAreaBehindRetired(ByteSpan file, const StoreRegion& region) {
  uint64_t active = 0;
  if (!region.backupOffset || !ActiveArea(file, region, active)) return std::nullopt;
  const std::vector<uint64_t> stranded = StrandedAreas(file, region);
  if (stranded.empty() || !AreaTrace(file, region, stranded[0]).empty()) return std::nullopt;
  return stranded[0];
}

// ---- check --repair: the header of the area with the newest records ---------------------

RepairPlan PlanRepair(ByteSpan file, const StoreRegion& region) {
  RepairPlan plan;
  const std::vector<uint64_t> stranded = StrandedAreas(file, region);
  if (stranded.size() > 1) {
    plan.refusal = "both areas hold records and neither is valid, so which holds the newer ones cannot be told; the driver "
                   "alone rebuilds the store only from an area whose signature is intact beside one given up by an erase, "
                   "and otherwise does not start";
    return plan;
  }
  // The area the driver is to serve: the stranded one, else the one it serves
  // already, whose header may still be damaged where the driver does not look.
  uint64_t target = 0;
  if (!stranded.empty()) target = stranded[0];
  else if (!ActiveArea(file, region, target)) return plan;  // no records anywhere: a format loses nothing
  else if (!HeaderDamaged(ReadAreaHeader(file, target, region.areaSize))) return plan;
  std::optional<uint64_t> partner;
  if (region.backupOffset) partner = target == region.mainOffset ? *region.backupOffset : region.mainOffset;
  RebuiltHeader rebuilt;
  std::string why;
  if (!RebuildAreaHeader(file, target, region.areaSize, partner, rebuilt, why)) {
    if (!stranded.empty()) plan.refusal = RollbackLoss(file, region, target, why);
    return plan;
  }
  // A state byte that is not valid beside a retired or erased partner: the
  // area was in use.
  if (!stranded.empty() && !AreaStateValid(AreaStateFromStored(rebuilt.bytes.back()))) {
    rebuilt.bytes.back() = AREA_STORED_IN_USE;
    rebuilt.fields.push_back("the state byte");
  }
  if (rebuilt.fields.empty()) return plan;
  plan.area = target;
  plan.header = std::move(rebuilt.bytes);
  plan.fields = std::move(rebuilt.fields);
  return plan;
}

void ApplyRepair(const RepairPlan& plan, Bytes& file) {
  if (plan.area) std::copy(plan.header.begin(), plan.header.end(), file.begin() + long(*plan.area));
}

std::string RepairPlan::Summary() const {
  if (!area) return "";
  std::string list;
  for (size_t i = 0; i < fields.size(); ++i) list += (i ? ", " : "") + fields[i];
  return "the header of the area at " + Hex(*area) + " rebuilt (" + list + ")";
}

// ---- what the driver serves ------------------------------------------------------------

// Every non-volatile variable the driver lists must read back with the
// attributes and the value its records hold, and every live variable of the
// records must be listed.  The stores are searched as the driver orders them
// for the tool's boots: the main store, then "StdDefaults"; the first copy of
// a name wins.
void CompareWithDriver(ByteSpan file, const StoreRegion& region, Client& client, CheckReport& rep) {
  std::string reason;
  if (const std::optional<ActiveStores> stores = OpenActiveStores(file, region, reason))
    CompareWithDriver(file, *stores, client, rep);
  // else reported with the areas
}

void CompareWithDriver(ByteSpan file, const ActiveStores& stores, Client& client, CheckReport& rep) {
  Checker c(file, rep);
  const StoreSummary& main = stores.main;
  const uint64_t areaOffset = stores.areaOffset;
  struct Held {
    const VariableView* view;
    const VarStore* store;
    uint64_t base;  // of the store image in the file
  };
  std::map<VariableKey, Held> held;
  for (const VariableView& v : main.variables) held.emplace(KeyOf(v.name, v.guid), Held{&v, &main.store, areaOffset});
  for (const DefaultsStore& d : stores.defaults)
    if (d.name == "StdDefaults")
      for (const VariableView& v : d.summary.variables)
        held.emplace(KeyOf(v.name, v.guid), Held{&v, &d.summary.store, areaOffset + d.offset});

  std::vector<VariableName> listed;
  EFI_STATUS walk = client.ListVariables(listed);
  if (EFI_ERROR(walk))
    c.Problem(areaOffset, "variable", "the driver's enumeration of the variables fails with " + StatusName(walk) +
                                          " after " + std::to_string(listed.size()) + " name(s)");
  std::set<VariableKey> served;
  for (const VariableName& n : listed) {
    const auto it = held.find(KeyOf(n.name, n.guid));
    const uint64_t at = it == held.end() ? areaOffset : it->second.base + it->second.view->headOffset;
    const std::string who = Quote(n.name) + " (" + GuidDisplay(n.guid) + ")";
    uint32_t attributes = 0;
    Bytes data;
    EFI_STATUS read = client.GetVariable(n.name, n.guid, &attributes, data);
    if (EFI_ERROR(read)) {
      c.Problem(at, "variable", "the driver lists " + who + " but answers " + StatusName(read) + " when it is read");
      continue;
    }
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) continue;  // the volatile store
    served.insert(KeyOf(n.name, n.guid));
    if (it == held.end()) {
      c.Problem(at, "variable", "the driver serves " + who + ", which no live record of the store holds");
      continue;
    }
    const VariableView& v = *it->second.view;
    const Bytes value = v.Value(*it->second.store);
    if (data.size() != value.size())
      c.Problem(it->second.base + v.valueOffset, "variable", "the driver reads " + std::to_string(data.size()) + " byte(s) of " +
                                                                 who + ", its records hold " + std::to_string(value.size()));
    else if (data != value)
      c.Problem(it->second.base + v.valueOffset, "variable", "the driver reads another value of " + who + " than its records hold");
    if (attributes != v.attributes)
      c.Problem(at, "variable", "the driver reads " + who + " with " + AttributesText(attributes) + ", its records give " +
                                    AttributesText(v.attributes));
  }
  for (const auto& [k, h] : held)
    if (!served.count(k))
      c.Problem(h.base + h.view->headOffset, "variable", "the live record of " + Quote(k.first) + " (" +
                                                             GuidDisplay(h.view->guid) + ") is not served: the driver does not list it");
  SortByOffset(rep);
}

CheckReport CheckImage(ByteSpan image, const StoreRegion& region, DriverHost* host) {
  CheckReport rep;
  uint64_t link = 0;
  const std::optional<Bytes> completed = WithInterruptedLinkCompleted(image, region, link);
  const ByteSpan file = completed ? ByteSpan(*completed) : image;  // as the driver's start-up leaves it
  Checker c(file, rep);
  rep.interruptedLink = completed.has_value();
  if (completed)
    c.Trace(link, "chain", "this Next link reached the flash only in part: a trace of an interrupted update; the driver "
                            "completes it at its next start, and the variable reads its new value (the reading "
                            "commands show it so)");
  if (region.fileSize) c.Problem(std::min(region.fileSize, region.Span()), "image", MisfitText("the file", region));
  for (uint64_t at : AreasOf(region)) {
    const AreaHeader a = ReadAreaHeader(file, at, region.areaSize);
    bool erasingAhead = false;
    if (std::string trace = AreaTrace(file, region, at, &a, &erasingAhead); erasingAhead)
      c.Note(at, "area", trace);
    else if (!trace.empty())
      c.Trace(a.headerLength ? at + a.headerLength + offsetof(AreaFileHeader, State) : at, "area", trace);
    else
      c.CheckArea(a, at != region.mainOffset, region.backupOffset.has_value());
  }
  const std::vector<uint64_t> stranded = StrandedAreas(file, region);
  const std::string repair = !stranded.empty() && PlanRepair(file, region).refusal.empty()
                                 ? "; 'smmvar check --repair' rebuilds its header and keeps them"
                                 : "";
  uint64_t active = 0;
  std::optional<ActiveStores> stores;  // over `file`
  if (!ActiveArea(file, region, active)) {
    // The driver formats no area that holds records: it rebuilds the store
    // of the one that does into its partner, or does not start.
    std::string what = "a writing start-up of the driver formats the store";
    if (stranded.size() == 1 && region.backupOffset)
      what = "a writing start-up of the driver rebuilds the store from the records at " + Hex(stranded[0]) +
             " into the other area" + repair;
    else if (stranded.size() == 1)
      what = "the driver does not start over it, as it formats no area that holds records (the records at " +
             Hex(stranded[0]) + ")" + repair;
    else if (stranded.size() > 1)
      what = "both areas hold records; the driver rebuilds the store from one of them only where the other was given "
             "up by an erase, and otherwise does not start";
    c.Problem(region.mainOffset, "area", "no area of the region is valid: " + what);
  } else {
    rep.activeArea = active;
    rep.hasActiveArea = true;
    if (std::optional<uint64_t> damaged = DamagedAreaBehindRetired(file, region))
      c.Problem(*damaged, "area", "the area holds records but is not valid (its header or state byte is damaged), so the "
                                      "driver serves the retired area at " + Hex(active) + ": an older copy of the store" + repair);
    std::string reason;
    stores = OpenActiveStores(file, region, reason);
    if (!stores) {
      c.Problem(active, "area", reason);
    } else {
      c.CheckStore(stores->main, stores->areaOffset, "");
      for (const DefaultsStore& d : stores->defaults) c.CheckStore(d.summary, stores->areaOffset + d.offset, d.name);
    }
  }
  // Without a valid area the driver's read-only start fails as said above.
  if (host && rep.hasActiveArea) {
    BootRequest request;
    request.flash = std::span<uint8_t>(const_cast<uint8_t*>(image.data()), image.size());  // mapped as it is: a memory-only boot never writes its flash (session.h)
    request.region = region;
    request.storeFlags = STORE_FLAG_MEMORY_ONLY;  // and no factory defaults file: what the flash holds, nothing installed
    EFI_STATUS status = EFI_SUCCESS;
    std::string reason;
    if (std::unique_ptr<BootedDriver> driver = host->Boot(request, status, reason)) {
      Client client(driver->Comm());
      // The driver serves the bytes as they are, an interrupted link not completed.
      if (completed) CompareWithDriver(image, region, client, rep);
      else if (stores) CompareWithDriver(image, *stores, client, rep);
    } else {
      c.Problem(region.mainOffset, "area", "the driver does not start over the image (" + StatusName(status) + ": " + reason + ")");
    }
  }
  SortByOffset(rep);
  if (!completed) rep.stores = std::move(stores);
  return rep;
}

}  // namespace smmvar
