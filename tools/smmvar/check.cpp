/*
 * Collects the problems of a variable store image as findings, each tied to an offset in the file.
 * CheckImage first judges the area headers from their raw bytes, then has CheckStore walk the
 * records, GUID table, free space and update chains of the active store and of the defaults stores
 * nested in it. Given a host and an active area, it also boots the driver memory-only and lets
 * CompareWithDriver hold the driver's answers against the records. All passes append to one
 * CheckReport, which is sorted by offset at the end. Later passes rely on earlier ones: the chain
 * checks see only the records the walk accepted.
 */
#include "smmvar/check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "platform/mem.h"
#include "store/format.h"

namespace smmvar {

namespace {

// Erased flash reads 0xFF, so a blank range has not been programmed since its last erase. An empty
// range counts as blank.
bool Blank(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

std::string Quote(std::u16string_view name) { return "'" + Ucs2ToUtf8(name) + "'"; }

// Why a record header that can be stepped over is not a record.
std::string WhyNotWellFormed(const uint8_t* r, const VarStore& s) {
  // The first test that matches names the cause, so the order runs from the signature to the
  // trailer checksum. The last line answers for a rule that IsWellFormedRecord applies and none of
  // these tests repeats.
  if (ReadU32(r) == 0xFFFFFFFF) return "its signature was never written (an interrupted write)";
  if (ReadU32(r) != NVAR_SIGNATURE) return "its signature is " + Hex(ReadU32(r), 8) + ", not \"NVAR\"";
  if (RecordFlags(r) == 0xFF) return "its flags byte is 0xFF";
  uint32_t next = RecordNext(r);
  // Next counts from the record's own start, so it is compared with the distance from there to the
  // free pointer. A record at 0x100 with the free pointer at 0x180 has 0x80 bytes of room, and a
  // Next of 0x90 points past it.
  int64_t room = int64_t(s.FreePtr - r);
  if (next != NVAR_NEXT_NONE && next < RecordSize(r)) return "its Next " + Hex(next) + " is smaller than its size";
  if (next != NVAR_NEXT_NONE && int64_t(next) > room) return "its Next " + Hex(next) + " points past the free pointer";
  if ((RecordFlags(r) & NVAR_FLAG_EXT_HEADER) && !RecordTrailer(const_cast<uint8_t*>(r), s, nullptr))
    return "its trailer size does not fit the record";
  if (TrailerChecksum(r) != 0) return "its trailer checksum does not add up";
  return "it breaks the record rules";
}

// Holds references only: the file bytes and the report must outlive the checker. Offsets inside a
// store count from its image, so the methods add base before they report one as a file offset.
class Checker {
 public:
  Checker(const Bytes& file, CheckReport& rep) : file_(file), rep_(rep) {}

  // Returns nothing, which lets CheckArea write "return Problem(...)" to report and stop in one
  // statement.
  void Problem(uint64_t off, const char* kind, std::string what) { rep_.problems.push_back({off, kind, std::move(what)}); }

  // Records, free space, GUID table and chains of one store.  base: the
  // store image's offset in the file.
  void CheckStore(const StoreSummary& sum, uint64_t base, const std::string& label) {
    const VarStore& s = sum.store;
    const uint64_t size = s.Size;
    const uint64_t freeOff = uint64_t(s.FreePtr - s.Begin);
    // Caps the start of the walk at the image's end, in case the header claims more bytes than the
    // store has.
    const uint64_t first = std::min<uint64_t>(s.HeaderSize, size);
    const uint32_t guidCount = sum.guidSlotsUsed;
    std::string in = label.empty() ? "" : " (in " + label + ")";

    // Offsets of the well-formed records in ascending order; the chain, orphan and inner-record
    // passes below work from this list. recordsEnd is kept apart from the free pointer because the
    // walk can stop before reaching it.
    std::vector<uint64_t> records;
    uint64_t recordsEnd = first;
    for (uint64_t pos = first; pos < freeOff;) {
      const uint8_t* r = s.Begin + pos;
      if (IsWellFormedRecord(r, s)) {
        records.push_back(pos);
        CheckRecord(r, s, base, in);
        pos += RecordSize(r);
        recordsEnd = pos;
        continue;
      }
      // The size field is read next, so the walk stops when too few bytes are left in the image to
      // hold it.
      if (size - pos < 6) break;
      uint16_t rs = RecordSize(r);
      // A size that cannot be stepped over ends the walk, since the start of the next record is
      // then unknown. recordsEnd stays in front of these bytes, so the free space scan below
      // reports them as debris. With the free pointer 0x100 bytes ahead, a size of 0x5000 stops
      // here.
      if (rs < NVAR_MIN_SIZE || rs > NVAR_MAX_SIZE || int64_t(rs) > int64_t(freeOff - pos)) break;
      // The record is reported and stepped over but not added to the list, so it is no chain head
      // later. Moving recordsEnd past it keeps its bytes from being reported again as debris.
      Problem(base + pos, "record", "record of " + std::to_string(rs) + " bytes is not well-formed: " + WhyNotWellFormed(r, s) + in);
      pos += rs;
      recordsEnd = pos;
    }
    rep_.recordsChecked += records.size();

    // The GUID table: slots in use must hold a GUID; the first slots below it
    // must still be blank (a GUID write that failed leaves bytes there).
    uint64_t tableBottom = size >= 16ull * guidCount ? size - 16ull * guidCount : 0;
    // Slots are 16 bytes each and grow down from the end of the image: with a size of 0x10000 and
    // 3 slots in use the table begins at 0xFFD0. Records that end exactly there still fit.
    if (recordsEnd > tableBottom)
      Problem(base + tableBottom, "guid-table", "the records run into the GUID table (" + std::to_string(guidCount) + " slots in use)" + in);
    // Stray slots are contiguous below the table; the free space ends where they begin.
    uint64_t freeEnd = std::max(tableBottom, recordsEnd);
    // Slot i starts 16 * (i + 1) bytes before the end, so slot 3 of a 0x10000 byte image is at
    // 0xFFC0. The scan stops at the first blank slot or where the records begin. Each stray slot
    // lowers freeEnd, so the debris scan does not report it a second time.
    for (uint32_t i = guidCount; i < GUID_TABLE_MAX_ENTRIES; ++i) {
      // Guards the unsigned subtraction below: an image smaller than the slots counted so far
      // would wrap around.
      if (size < 16ull * (i + 1)) break;
      uint64_t slot = size - 16ull * (i + 1);
      if (slot < recordsEnd || Blank(s.Begin + slot, 16)) break;
      Problem(base + slot, "guid-table", "GUID slot " + std::to_string(i) + " is not blank, but no record uses it" + in);
      freeEnd = slot;
    }
    // Each unbroken run of bytes other than 0xFF gives one finding with its length, so FF 12 00 FF
    // is reported once, as 2 bytes at the offset of the 12.
    for (uint64_t pos = recordsEnd; pos < freeEnd;) {
      if (s.Begin[pos] == 0xFF) {
        ++pos;
        continue;
      }
      uint64_t end = pos;
      while (end < freeEnd && s.Begin[end] != 0xFF) ++end;
      std::string where = pos == recordsEnd ? "at the free pointer" : "in the free space";
      Problem(base + pos, "debris", std::to_string(end - pos) + " programmed byte(s) " + where + in);
      pos = end;
    }

    // Chains, orphans and duplicates.
    std::map<uint64_t, int> claimed;
    std::set<uint64_t> storesInside;  // records of the defaults variables
    // Keyed by the name and the GUID's 16 raw bytes held in a string, because a map needs an
    // ordering and EFI_GUID has none of its own.
    std::map<std::pair<std::u16string, std::string>, uint64_t> liveNames;
    for (uint64_t off : records) {
      const uint8_t* h = s.Begin + off;
      if (RecordFlags(h) & NVAR_FLAG_DATA_ONLY) continue;
      // Chains of heads that are no longer live are walked too, so that their continuation records
      // count as claimed and do not show up as orphans. Only a live variable's chain is reported
      // when it ends early.
      bool live = RecordFlags(h) & NVAR_FLAG_VALID;
      std::u16string name;
      uint32_t nameSize;
      // The result can be ignored here: CheckRecord has already reported a name without a
      // terminator during the walk.
      RecordName(h, name, nameSize);
      const uint8_t* g = RecordGuid(h, s);
      if (live) {
        if (g) {
          auto key = std::make_pair(name, std::string(reinterpret_cast<const char*>(g), 16));
          // emplace leaves an existing entry alone, so each later duplicate is reported against
          // the first live head found.
          auto [it, fresh] = liveNames.emplace(key, off);
          if (!fresh)
            Problem(base + off, "variable", "variable " + Quote(name) + " has a second live head (the first at " + Hex(base + it->second) + ")" + in);
        }
        // Counts live heads, duplicates included. The nested defaults stores add theirs to the
        // same number, since all calls share one report.
        ++rep_.variables;
      }
      // An empty label means the main store, the one place where defaults variables are expected
      // to carry a store. The GUID must match as well, so a variable that merely shares the name
      // is still searched for swallowed records.
      const bool holdsStore = label.empty() && (name == u"StdDefaults" || name == u"MfgDefaults") && g &&
                              std::memcmp(g, &kDefaultsVendorGuid, sizeof kDefaultsVendorGuid) == 0;
      if (holdsStore) storesInside.insert(off);
      // Next is relative to the record that holds it: a record at 0x100 with a Next of 0x40
      // continues at 0x140. Each target must pass IsWellFormedRecord before the walk moves on to
      // it, since its own Next is read in the following turn.
      for (const uint8_t* c = h;;) {
        uint32_t next = RecordNext(c);
        if (next == NVAR_NEXT_NONE) break;
        const uint8_t* t = c + next;
        uint64_t to = uint64_t(t - s.Begin);
        if (!IsWellFormedRecord(t, s)) {
          if (live)
            Problem(base + uint64_t(c - s.Begin), "chain",
                    "the update chain of " + Quote(name) + " (head at " + Hex(base + off) + ") ends early: Next points at " +
                        Hex(base + to) + ", which is not a well-formed record" + in);
          break;
        }
        if (!(RecordFlags(t) & NVAR_FLAG_DATA_ONLY))
          Problem(base + uint64_t(c - s.Begin), "chain", "the update chain of " + Quote(name) + " links to the head record at " + Hex(base + to) + in);
        // Testing for exactly 2 reports a shared record once, however many chains reach it. The
        // walk goes on, so every further record of a shared tail gets its own finding.
        if (++claimed[to] == 2)
          Problem(base + to, "chain", "the record belongs to two update chains" + in);
        if (holdsStore) storesInside.insert(to);
        c = t;
      }
    }
    // Needs the finished claimed map, hence a second pass over the records: a continuation record
    // that no head led to was written, but nothing links to it.
    for (uint64_t off : records) {
      const uint8_t* r = s.Begin + off;
      if ((RecordFlags(r) & NVAR_FLAG_DATA_ONLY) && !claimed.count(off))
        Problem(base + off, "record", "continuation record belongs to no update chain (an update that was never linked)" + in);
    }
    CheckRecordsInside(s, records, storesInside, base, in);
  }

  // A Size that grew takes the records behind it into its own record, where
  // no walk reads them any more.  The values of the defaults variables hold a
  // store of their own (checked as such); no other value holds records.
  void CheckRecordsInside(const VarStore& s, const std::vector<uint64_t>& records, const std::set<uint64_t>& skip,
                          uint64_t base, const std::string& in) {
    for (uint64_t off : records) {
      const uint8_t* r = s.Begin + off;
      if (skip.count(off) || !IsWellFormedRecord(r, s)) continue;
      const uint16_t size = RecordSize(r);
      // Advances byte by byte because a swallowed record can start at any offset. The bound leaves
      // room for at least a record of minimum size inside the outer one.
      for (uint32_t at = sizeof(NvarHeader); at + NVAR_MIN_SIZE <= size; ++at) {
        const uint8_t* inner = r + at;
        // The signature alone is not enough, as a value may contain those four bytes by chance;
        // the inner record must also be well-formed and end inside the outer one.
        if (ReadU32(inner) != NVAR_SIGNATURE || !IsWellFormedRecord(inner, s) || at + RecordSize(inner) > size) continue;
        // The offset is that of the outer record's Size field, the suspected damage; the text
        // names the inner record's place.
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
    if (f & NVAR_FLAG_EXT_HEADER) {
      // The trailer size is the record's last two bytes, low byte first: 0B 00 reads as 11. A
      // record under 12 bytes gets 0, which the next test reports.
      uint16_t ext = size >= 12 ? uint16_t(r[size - 2] | r[size - 1] << 8) : 0;
      // The trailer must leave the first 10 bytes of the record alone, so a record of 64 bytes
      // accepts sizes from 3 to 54.
      if (ext < 3 || ext > size - 10) Problem(off, "record", "trailer size " + std::to_string(ext) + " does not fit the record of " + std::to_string(size) + " bytes" + in);
    }
    if ((f & NVAR_FLAG_AUTH_WRITE) && !(f & NVAR_FLAG_EXT_HEADER))
      Problem(off, "record", "authenticated record without a trailer" + in);
    // What follows concerns the name, GUID and value of a head record; continuation records are
    // judged through their chains.
    if (f & NVAR_FLAG_DATA_ONLY) return;
    std::u16string name;
    uint32_t nameSize = 0;
    if (!RecordName(r, name, nameSize)) {
      Problem(off, "record", "the name has no terminator inside the record" + in);
      return;
    }
    const uint8_t* g = RecordGuid(r, s);
    if (!g) {
      Problem(off, "record", "record " + Quote(name) + " refers to GUID slot " + std::to_string(r[10]) + ", outside the image" + in);
    } else if (!(f & NVAR_FLAG_GUID) && Blank(g, 16) && (f & NVAR_FLAG_VALID)) {
      Problem(off, "guid-table", "record " + Quote(name) + " uses GUID slot " + std::to_string(r[10]) + " (at " +
                                     Hex(base + uint64_t(g - s.Begin)) + "), which is blank" + in);
    }
    const uint8_t* data;
    uint64_t dataSize;
    if ((f & NVAR_FLAG_VALID) && !VariableData(r, s, data, dataSize))
      Problem(off, "record", "the value of " + Quote(name) + " would start past the end of its record" + in);
  }

  void CheckArea(const AreaHeader& a, bool isBackup) {
    // Must come first: the header is read below through a plain pointer into the file's bytes.
    if (a.offset + a.size > file_.size()) {
      Problem(a.offset, "area", "the area runs past the end of the file");
      return;
    }
    // An erased backup area is a normal state, while an erased first area is a finding. Either way
    // there is no header left to look at.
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
    // The signature is there but the header did not parse, so the raw fields are read again to
    // find the culprit. If HeaderLength is right, the extended header is blamed.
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
      return Problem(a.offset + 32, "area", "FvLength " + Hex(a.fvLength) + " differs from the area size " + Hex(a.size));
    uint64_t h = a.offset + a.headerLength;
    // A file that carries the store's name has its type and size checked, and one in the driver's
    // own format goes straight to the state byte. Anything else ends the check, because the state
    // byte would belong to a foreign file.
    if (a.fileNamed) {
      if (a.fileType != EFI_FV_FILETYPE_RAW)
        Problem(h + offsetof(AreaFileHeader, Type), "area", "the store file's type is " + Hex(a.fileType) + ", not raw (0x01)");
      // The store file must fill the area behind the volume header: 0x20000 bytes with a 72 byte
      // header leave 0x1FFB8.
      if (a.fileSize != a.size - a.headerLength)
        Problem(h + offsetof(AreaFileHeader, Size), "area",
                "the store file's size " + Hex(a.fileSize) + " differs from the rest of the area " + Hex(a.size - a.headerLength));
    } else if (!a.fileFormattedByDriver) {
      return Problem(h, "area", "the first file is not the raw store file " + GuidText(kNvramFileGuid));
    }
    const uint64_t state = h + offsetof(AreaFileHeader, State);
    // From 0xFF through 0xFC, 0xF8 and 0xF0 to 0xE0 each value only clears bits of the one before,
    // which flash can do without an erase.
    switch (a.storedState) {
      case 0xF8: case 0xF0: case 0xE0: break;
      case 0xFC: Problem(state, "area", "the area is being written (state byte 0xFC): a store rewrite was interrupted"); break;
      case 0xFF: Problem(state, "area", "the state byte is erased: the area is not valid"); break;
      default:
        Problem(state, "area", "state byte " + Hex(a.storedState, 2) + " (" + AreaStateName(a.state) + ") is not a state the driver writes");
    }
  }

 private:
  const Bytes& file_;
  CheckReport& rep_;
};

// The stable sort keeps findings at one offset in the order the passes made them.
// CompareWithDriver sorts for its direct callers, and CheckImage sorts again after its last
// finding.
void SortByOffset(CheckReport& rep) {
  std::stable_sort(rep.problems.begin(), rep.problems.end(), [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
}

}  // namespace

// ---- the area the driver falls back on -------------------------------------------------

// Records stand behind a header only once the header is complete: a rewrite
// programs the target's header (in state "being written") before any record.
// Records behind a header that does not parse, or behind a state byte that
// is not valid, are therefore damage, and the retired area the driver falls
// back on holds an older copy of the store.
std::optional<uint64_t> DamagedAreaBehindRetired(const Bytes& file, const StoreRegion& region) {
  uint64_t active = 0;
  if (!region.backupOffset || !ActiveArea(file, region, active)) return std::nullopt;
  const uint64_t other = active == region.mainOffset ? *region.backupOffset : region.mainOffset;
  const AreaHeader in = ReadAreaHeader(file, active, region.areaSize), out = ReadAreaHeader(file, other, region.areaSize);
  // An area still marked as being written is an interrupted rewrite, where falling back on the
  // retired partner is the normal recovery, so it is not counted as damage.
  if (in.state != AREA_RETIRED || AreaStateValid(out.state) || out.storedState == AREA_STORED_BEING_WRITTEN) return std::nullopt;
  // A header that does not parse has a length of 0; the standard length then stands in to find
  // where the first record would be.
  const uint64_t firstRecord = other + (out.headerLength ? out.headerLength : FV_HEADER_LENGTH) + FFS_FILE_HEADER_SIZE;
  if (firstRecord + 4 > file.size() || ReadU32(file.data() + firstRecord) != NVAR_SIGNATURE) return std::nullopt;
  return other;
}

// ---- what the driver serves ------------------------------------------------------------

// Every non-volatile variable the driver lists must read back with the
// attributes and the value its records hold, and every live variable of the
// records must be listed.  The stores are searched as the driver orders them
// for the tool's boots: the main store, then "StdDefaults"; the first copy of
// a name wins.
void CompareWithDriver(const Bytes& file, const StoreRegion& region, Client& client, CheckReport& rep) {
  Checker c(file, rep);
  std::string reason;
  StoreSummary main;
  uint64_t areaOffset = 0;
  if (!OpenActiveStore(file, region, main, areaOffset, reason)) return;  // reported with the areas
  struct Held {
    // Both pointers borrow from main and defaults below, which must stay in place until the last
    // comparison.
    const VariableView* view;
    const VarStore* store;
    uint64_t base;  // of the store image in the file
  };
  using Key = std::pair<std::u16string, std::string>;
  auto key = [](std::u16string_view name, const EFI_GUID& g) {
    return Key(name, std::string(reinterpret_cast<const char*>(&g), sizeof g));
  };
  std::map<Key, Held> held;
  // The main store goes in first, and emplace keeps the first entry for a key, so a variable in
  // both stores is compared with its main copy.
  for (const VariableView& v : main.variables) held.emplace(key(v.name, v.guid), Held{&v, &main.store, areaOffset});
  const std::vector<DefaultsStore> defaults = OpenDefaultsStores(main);
  for (const DefaultsStore& d : defaults)
    if (d.name == "StdDefaults")
      for (const VariableView& v : d.summary.variables)
        held.emplace(key(v.name, v.guid), Held{&v, &d.summary.store, areaOffset + d.offset});

  std::vector<VariableName> listed;
  // A failed enumeration does not end the comparison. The names received so far are still checked,
  // and records it never reached are reported as not served further down.
  EFI_STATUS walk = client.ListVariables(listed);
  if (EFI_ERROR(walk))
    c.Problem(areaOffset, "variable", "the driver's enumeration of the variables fails with " + StatusName(walk) +
                                          " after " + std::to_string(listed.size()) + " name(s)");
  std::set<Key> served;
  for (const VariableName& n : listed) {
    const auto it = held.find(key(n.name, n.guid));
    const uint64_t at = it == held.end() ? areaOffset : it->second.base + it->second.view->headOffset;
    const std::string who = Quote(n.name) + " (" + GuidDisplay(n.guid) + ")";
    uint32_t attributes = 0;
    Bytes data;
    EFI_STATUS read = client.GetVariable(n.name, n.guid, &attributes, data);
    if (EFI_ERROR(read)) {
      c.Problem(at, "variable", "the driver lists " + who + " but answers " + StatusName(read) + " when it is read");
      continue;
    }
    // Known only after the read, since the attributes come with the value. Volatile variables have
    // no record in the image to compare with.
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) continue;  // the volatile store
    served.insert(key(n.name, n.guid));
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
    // Tested apart from the value, so one variable can give two findings.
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

CheckReport CheckImage(const Bytes& file, const StoreRegion& region, DriverHost* host) {
  CheckReport rep;
  Checker c(file, rep);
  c.CheckArea(ReadAreaHeader(file, region.mainOffset, region.areaSize), false);
  if (region.backupOffset) c.CheckArea(ReadAreaHeader(file, *region.backupOffset, region.areaSize), true);
  uint64_t active = 0;
  if (!ActiveArea(file, region, active)) {
    c.Problem(region.mainOffset, "area", "no area of the region is valid: the driver would format the store and lose its variables");
  } else {
    // hasActiveArea is needed beside the offset because 0 is a possible place for an area.
    rep.activeArea = active;
    rep.hasActiveArea = true;
    if (std::optional<uint64_t> damaged = DamagedAreaBehindRetired(file, region))
      c.Problem(*damaged, "area", "the area holds records but is not valid (its header or state byte is damaged), so the "
                                      "driver serves the retired area at " + Hex(active) + ": an older copy of the store");
    StoreSummary sum;
    std::string reason;
    uint64_t areaOffset;
    if (!OpenActiveStore(file, region, sum, areaOffset, reason)) {
      c.Problem(active, "area", reason);
    } else {
      // The empty label marks the main store for CheckStore. The nested stores pass their name,
      // which also appears in their findings, and a base moved by their place in the area.
      c.CheckStore(sum, areaOffset, "");
      for (const DefaultsStore& d : OpenDefaultsStores(sum)) c.CheckStore(d.summary, areaOffset + d.offset, d.name);
    }
  }
  // Without a valid area the driver's read-only start fails as said above.
  if (host && rep.hasActiveArea) {
    Bytes flash = file;  // a read-only boot writes nothing, but the request takes the bytes to map
    BootRequest request;
    request.flash = &flash;
    request.region = region;
    request.storeFlags = STORE_FLAG_MEMORY_ONLY;  // and no factory defaults file: what the flash holds, nothing installed
    EFI_STATUS status = EFI_SUCCESS;
    std::string reason;
    if (std::unique_ptr<BootedDriver> driver = host->Boot(request, status, reason)) {
      Client client(driver->Comm());
      CompareWithDriver(file, region, client, rep);
    } else {
      c.Problem(region.mainOffset, "area", "the driver does not start over the image (" + StatusName(status) + ": " + reason + ")");
    }
  }
  SortByOffset(rep);
  return rep;
}

}  // namespace smmvar
