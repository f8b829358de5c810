/*
 * Draws the areas of a variable store region as an SVG picture or as a grid of characters.
 * RegionMapAreas builds the list both renderers take, with each area's state and, where its header
 * is valid, its store summary and defaults stores. LabelledRanges cuts the summary's ranges at
 * record starts and names the pieces, for the SVG and for DefaultsRecords, while the text grid
 * works on the uncut ranges. Range offsets count from the start of their store, so an area's
 * offset is added for display. Both renderers share one style table and fold long free stretches.
 */
#include "smmvar/views/map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace smmvar {

namespace {

struct Style {
  RangeKind kind;
  const char* colour;
  char glyph;
  const char* label;
};

// The order here is the order of both legends. StoreMapText folds lines by looking for '.', so the
// glyph of free space and that search must change together.
const Style kStyles[] = {
    {RangeKind::Header, "#7f7f7f", 'H', "area header"},
    {RangeKind::Live, "#2ca02c", 'L', "live"},
    {RangeKind::Superseded, "#ffbf00", 's', "superseded"},
    {RangeKind::Deleted, "#9467bd", 'd', "deleted"},
    {RangeKind::Debris, "#d62728", 'X', "debris"},
    {RangeKind::Free, "#f2f2f2", '.', "free"},
    {RangeKind::GuidTable, "#1f77b4", 'G', "GUID table"},
};

const Style& StyleOf(RangeKind k) {
  for (const Style& s : kStyles)
    if (s.kind == k) return s;
  // A kind without a row in the table is drawn as an area header.
  return kStyles[0];
}

// The kinds made of records: LabelledRanges splits and names these and passes the others through
// whole.
bool IsRecordKind(RangeKind k) {
  return k == RangeKind::Live || k == RangeKind::Superseded || k == RangeKind::Deleted || k == RangeKind::Debris;
}

// Makes text fit for element content and for double-quoted attributes. Apply it once only: a
// second pass would turn "&lt;" into "&amp;lt;".
std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// A variable's name as XML 1.0 text can carry it: a character XML does not
// allow (control characters, surrogates, U+FFFE, U+FFFF) shown as \uXXXX.
std::string XmlName(std::u16string_view name) {
  std::string o;
  std::u16string plain;
  for (char16_t c : name) {
    if (c >= 0x20 && c != 0x7F && !(c >= 0xD800 && c <= 0xDFFF) && c < 0xFFFE) {
      plain += c;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
    o += Ucs2ToUtf8(plain) + buf;
    plain.clear();
  }
  return o + Ucs2ToUtf8(plain);
}

// Takes four values whatever the format uses, because printf ignores surplus arguments; a caller
// with one number passes zeros for the rest. Output past 159 characters is cut.
std::string Fmt(const char* f, double a, double b, double c, double d) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

// Bytes per row: a power of two from 256 on, so that row labels read well,
// and at most 64 rows.
uint64_t PerRow(uint64_t size, uint64_t first, uint64_t most) {
  // Doubles the row until the whole rows fit in `most`. For 131072 bytes, 256 first and 64 most,
  // it goes through 512 and 1024 and stops at 2048. `first` must not be zero.
  uint64_t perRow = first;
  while (size / perRow > most) perRow *= 2;
  return perRow;
}

// Whether [lo, hi) lies in free space only.
bool OnlyFree(const std::vector<MapRange>& ranges, uint64_t lo, uint64_t hi) {
  for (const MapRange& m : ranges) {
    const Range& r = m.range;
    // A range that only touches the interval, ending at lo or starting at hi, does not count.
    if (r.offset + r.size <= lo || r.offset >= hi) continue;
    if (r.kind != RangeKind::Free) return false;
  }
  return true;
}

std::string Heading(const MapArea& a) {
  return "area at " + Hex(a.offset, 8) + ", " + Hex(a.size) + " bytes: " + a.state + (a.inUse ? ", the one the driver loads" : "");
}

}  // namespace

std::vector<MapArea> RegionMapAreas(ByteSpan file, const StoreRegion& region) {
  std::vector<uint64_t> offsets{region.mainOffset};
  if (region.backupOffset) offsets.push_back(*region.backupOffset);
  // The areas are listed in file order, whichever of the two is the main one.
  std::sort(offsets.begin(), offsets.end());
  uint64_t active = 0;
  const bool hasActive = ActiveArea(file, region, active);
  std::vector<MapArea> out;
  for (uint64_t off : offsets) {
    MapArea m;
    m.offset = off;
    m.size = region.areaSize;
    AreaHeader h = ReadAreaHeader(file, off, region.areaSize);
    m.state = h.erased ? "erased" : AreaStateName(h.state);
    // active stays meaningful only with hasActive; without that test its initial 0 would match an
    // area at offset 0.
    m.inUse = hasActive && active == off;
    // The area must lie wholly inside the file before its bytes are handed on. An area that fails
    // the test keeps an empty store, which the renderers take as the sign to draw one plain row or
    // line.
    if (!h.erased && h.headerLength != 0 && off + region.areaSize <= file.size()) {
      m.store = SummariseStore(file.data() + off, region.areaSize, h.StoreHeaderSize(), VARSTORE_NON_VOLATILE);
      m.defaults = OpenDefaultsStores(*m.store);
    } else if (!h.erased)
      m.state += ", no valid header";
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MapRange> LabelledRanges(const StoreSummary& sum) {
  const VarStore& s = sum.store;
  // The records the summary walked, and the variable each belongs to: a
  // head names itself and every record of its chain.
  std::map<uint64_t, uint64_t> records;  // offset -> size
  // Keyed by offset, so that the splitting below can search for the record around a position.
  for (const RecordStep& step : sum.walk) records[step.Offset] = step.Size;
  std::map<uint64_t, std::pair<std::u16string, EFI_GUID>> owners;
  for (const RecordStep& step : sum.walk) {
    const uint8_t* r = s.Begin + step.Offset;
    // A data-only record carries no name of its own; it gets one from the head whose chain reaches
    // it.
    if (!step.WellFormed || (RecordFlags(r) & NVAR_FLAG_DATA_ONLY)) continue;
    std::u16string name;
    uint32_t nameSize = 0;
    const uint8_t* g = RecordGuid(r, s);
    // A head whose name or GUID cannot be read leaves its chain without an owner, and those pieces
    // stay unnamed.
    if (!RecordName(r, name, nameSize) || !g) continue;
    EFI_GUID guid;
    std::memcpy(&guid, g, sizeof guid);
    const uint8_t* end = ChainEnd(const_cast<uint8_t*>(r), s);
    // The end is tested after the entry is stored, so the last record of the chain is named too,
    // and a chain of one record gets its single entry.
    for (const uint8_t* c = r;; c += RecordNext(c)) {
      owners[uint64_t(c - s.Begin)] = {name, guid};
      if (c == end) break;
    }
  }
  std::vector<MapRange> out;
  for (const Range& r : sum.ranges) {
    if (!IsRecordKind(r.kind)) {
      out.push_back({r, false, {}, {}});
      continue;
    }
    // Split at each record that starts inside the range.
    for (uint64_t pos = r.offset; pos < r.offset + r.size;) {
      // The search is strict, so the next record lies after pos and every pass moves on. A range
      // of 0x80 bytes at 0x100 with records at 0x100 and 0x140 gives two pieces, 0x100 to 0x140
      // and 0x140 to 0x180.
      auto at = records.upper_bound(pos);  // the first record after pos
      uint64_t end = at == records.end() ? r.offset + r.size : std::min(r.offset + r.size, at->first);
      MapRange m{{pos, end - pos, r.kind}, false, {}, {}};
      if (at != records.begin()) {
        auto rec = std::prev(at);
        // The candidate is the last record starting at or before pos. Its size is checked as well,
        // so bytes beyond its end do not take its name.
        if (auto o = owners.find(rec->first); o != owners.end() && pos < rec->first + rec->second)
          m.named = true, m.name = o->second.first, m.guid = o->second.second;
      }
      out.push_back(m);
      pos = end;
    }
  }
  return out;
}

std::vector<MapDefaultsRecord> DefaultsRecords(const MapArea& area, const DefaultsStore& d) {
  std::vector<MapDefaultsRecord> out;
  for (const MapRange& m : LabelledRanges(d.summary)) {
    if (!IsRecordKind(m.range.kind)) continue;
    // Three offsets add up: the record in the defaults store, that store in the area, and the area
    // in the file. The result is a file offset, which is why StoreMapSvg subtracts the area's
    // offset again.
    out.push_back({area.offset + d.offset + m.range.offset, m.range.size, m.range.kind, m.named, m.name, m.guid});
  }
  return out;
}

std::string StoreMapSvg(const std::vector<MapArea>& areas, const std::string& title) {
  const double width = 1024, rowH = 14, left = 90, top = 40, areaGap = 26;
  const MapArea* used = nullptr;
  for (const MapArea& a : areas)
    if (a.inUse) used = &a;
  // The body is built before the svg element that opens the document, because the height is known
  // only when all areas and notes are laid out. y is the running top of the next item.
  std::string body;
  // Legend lines below the byte counts: the area in use's records without
  // room for their name, and its defaults stores' variables.
  std::vector<std::string> notes;
  double y = top;
  for (const MapArea& a : areas) {
    body += "<text x=\"10\" y=\"" + std::to_string(int(y + 10)) + "\" font-size=\"12\">" + Esc(Heading(a)) + "</text>\n";
    y += 18;
    if (!a.store) {
      // An erased area (or one without a store) is one folded row.
      body += "<rect" + Fmt(" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"", left, y, width, rowH - 2) +
              " fill=\"#f2f2f2\" stroke=\"#cccccc\"><title>" + Esc(Heading(a)) + "</title></rect>\n";
      body += "<text x=\"" + std::to_string(int(left + 6)) + "\" y=\"" + std::to_string(int(y + 10)) + "\" font-size=\"9\">" +
              Esc(a.state + ": " + std::to_string(a.size) + " bytes") + "</text>\n";
      y += rowH + areaGap;
      continue;
    }
    const std::vector<MapRange> ranges = LabelledRanges(*a.store);
    const uint64_t size = a.store->store.Size, perRow = PerRow(size, 256, 64);
    // Rounded up, so a partial last row gets its place.
    const uint64_t rows = (size + perRow - 1) / perRow;
    const double scale = width / double(perRow);
    // Where each row is drawn; a run of two or more rows of free space only
    // takes one row, which says how much it folds.
    std::vector<double> rowY(rows, -1);
    for (uint64_t r = 0; r < rows;) {
      uint64_t run = r;
      while (run < rows && OnlyFree(ranges, run * perRow, std::min(size, (run + 1) * perRow))) ++run;
      // A single free row is not folded: it falls through and is drawn like a used one. Since r
      // has not moved, the row after it starts a new count.
      if (run - r >= 2) {
        const uint64_t lo = r * perRow, hi = std::min(size, run * perRow);
        body += "<text x=\"10\" y=\"" + std::to_string(int(y + 10)) + "\">" + Esc(Hex(a.offset + lo, 8)) + "</text>\n";
        body += "<rect" + Fmt(" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"", left, y, width, rowH - 2) +
                " fill=\"#f2f2f2\" stroke=\"#cccccc\" stroke-dasharray=\"4 3\"><title>" +
                Esc("free " + Hex(a.offset + lo) + "+" + std::to_string(hi - lo)) + "</title></rect>\n";
        body += "<text x=\"" + std::to_string(int(left + width / 2 - 120)) + "\" y=\"" + std::to_string(int(y + 10)) +
                "\" font-size=\"9\">" + Esc("... " + std::to_string(hi - lo) + " bytes free (" + std::to_string(run - r) + " rows) ...") +
                "</text>\n";
        y += rowH;
        r = run;
        continue;
      }
      body += "<text x=\"10\" y=\"" + std::to_string(int(y + 10)) + "\">" + Esc(Hex(a.offset + r * perRow, 8)) + "</text>\n";
      rowY[r] = y;
      y += rowH;
      ++r;
    }
    for (const MapRange& m : ranges) {
      const Range& rg = m.range;
      const Style& st = StyleOf(rg.kind);
      const std::string who = m.named ? " " + XmlName(m.name) + " (" + GuidDisplay(m.guid) + ")" : "";
      // The name is written once for each range, in the first row piece wide enough for it.
      bool labelled = false;
      // A range may span several rows: one rectangle per row it touches.
      for (uint64_t pos = rg.offset; pos < rg.offset + rg.size;) {
        const uint64_t row = pos / perRow, rowEnd = (row + 1) * perRow;
        // Clipped at the row's end; the next pass goes on at the start of the following row.
        const uint64_t end = std::min(rg.offset + rg.size, rowEnd);
        if (rowY[row] >= 0) {
          // At 2048 bytes a row the scale is 0.5 px a byte, so 100 bytes at column 300 begin at x
          // = 240 and are 50 px wide. The minimum of half a pixel keeps very small ranges visible.
          const double x = left + double(pos - row * perRow) * scale, w = std::max(double(end - pos) * scale, 0.5);
          body += "<rect" + Fmt(" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"", x, rowY[row], w, rowH - 2) + " fill=\"" +
                  st.colour + "\"><title>" + Esc(std::string(st.label) + who + " " + Hex(a.offset + rg.offset) + "+" +
                                                 std::to_string(rg.size)) +
                  "</title></rect>\n";
          // The variable's name inside its range, where it fits (5.5 px a character).
          const std::string label = m.named ? Ucs2ToUtf8(m.name) : "";
          // A name of 4 characters needs 5.5 * 4 + 4 = 26 px. The size counts UTF-8 bytes, so a
          // name outside ASCII is taken as wider than it is.
          if (!labelled && !label.empty() && w >= 5.5 * double(label.size()) + 4) {
            body += "<text x=\"" + Fmt("%.2f", x + 2, 0, 0, 0) + "\" y=\"" + std::to_string(int(rowY[row] + 9)) +
                    "\" font-size=\"9\" fill=\"#000000\" pointer-events=\"none\">" + Esc(label) + "</text>\n";
            labelled = true;
          }
        }
        pos = end;
      }
      // What could not be labelled in the picture goes to the legend, for the area in use only.
      if (a.inUse && m.named && !labelled && IsRecordKind(rg.kind))
        notes.push_back(Hex(a.offset + rg.offset, 8) + "+" + std::to_string(rg.size) + "  " + st.label + who);
    }
    // The records of a defaults store, outlined inside the value that holds them.
    for (const DefaultsStore& d : a.defaults) {
      // Handled after the area's own ranges, so that the outlines are painted on top of them.
      const std::vector<MapDefaultsRecord> recs = DefaultsRecords(a, d);
      if (a.inUse) notes.push_back(d.name + ", the defaults store at " + Hex(a.offset + d.offset, 8) + ": " +
                                   std::to_string(d.summary.variables.size()) + " variable(s)");
      for (const MapDefaultsRecord& r : recs) {
        if (a.inUse) notes.push_back("  " + Hex(r.offset, 8) + "+" + std::to_string(r.size) + "  " + StyleOf(r.kind).label +
                                     (r.named ? " " + r.Label() : ""));
        for (uint64_t pos = r.offset - a.offset; pos < r.offset - a.offset + r.size;) {
          const uint64_t row = pos / perRow, end = std::min(r.offset - a.offset + r.size, (row + 1) * perRow);
          // The row comes from the nested store's own records, so it is checked against the rows
          // of this area before it is used as an index.
          if (row < rows && rowY[row] >= 0) {
            const double x = left + double(pos - row * perRow) * scale, w = std::max(double(end - pos) * scale, 0.5);
            // Without a fill and one pixel inside the row, so the colour of the value that holds
            // the store shows through.
            body += "<rect" + Fmt(" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"", x, rowY[row] + 1, w, rowH - 4) +
                    " fill=\"none\" stroke=\"#000000\" stroke-width=\"0.6\"><title>" +
                    Esc(d.name + ": " + StyleOf(r.kind).label + " " + r.Label() + " " + Hex(r.offset) + "+" + std::to_string(r.size)) +
                    "</title></rect>\n";
          }
          pos = end;
        }
      }
    }
    y += areaGap;
  }

  std::string o;
  const double legendTop = y;
  // 20 px for each style, 40 spare, and 14 for each note plus their heading. With the seven styles
  // and 3 notes that is 140 + 40 + 56 = 236 below legendTop.
  const double height = legendTop + 20 * (sizeof kStyles / sizeof kStyles[0]) + 40 + (notes.empty() ? 0 : 14 * (notes.size() + 1));
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(int(left + width + 20)) + "\" height=\"" +
       std::to_string(int(height)) + "\" font-family=\"monospace\" font-size=\"11\">\n";
  // SVG paints in document order, so the white background has to come before the body.
  o += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  o += "<title>" + Esc(title) + "</title>\n";
  o += "<text x=\"10\" y=\"20\" font-size=\"14\">" + Esc(title) + "</text>\n";
  o += body;
  o += "<text x=\"" + std::to_string(int(left)) + "\" y=\"" + std::to_string(int(legendTop)) + "\">" +
       Esc(used ? "bytes of the area in use, at " + Hex(used->offset, 8) + ":" : "no area is in use:") + "</text>\n";
  double ly = legendTop + 10;
  for (const Style& st : kStyles) {
    uint64_t bytes = 0;
    // Summed from the summary's ranges, before any splitting. With no area in use, or one without
    // a store, every style is still listed, with 0 bytes.
    if (used && used->store)
      for (const Range& rg : used->store->ranges)
        if (rg.kind == st.kind) bytes += rg.size;
    o += "<rect" + Fmt(" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"", left, ly, 14, 14) + " fill=\"" + st.colour +
         "\" stroke=\"#333\"/>\n";
    o += "<text x=\"" + std::to_string(int(left + 22)) + "\" y=\"" + std::to_string(int(ly + 11)) + "\">" + Esc(st.label) +
         ": " + std::to_string(bytes) + " bytes</text>\n";
    ly += 20;
  }
  if (!notes.empty()) {
    o += "<text x=\"" + std::to_string(int(left)) + "\" y=\"" + std::to_string(int(ly + 11)) +
         "\">records without room for their name, and the defaults stores' variables:</text>\n";
    for (const std::string& n : notes) {
      // Moved on before drawing, because the heading already stands at the current position. The
      // notes' leading spaces mark records of a defaults store, and xml:space keeps them.
      ly += 14;
      o += "<text x=\"" + std::to_string(int(left + 8)) + "\" y=\"" + std::to_string(int(ly + 11)) + "\" font-size=\"10\" xml:space=\"preserve\">" +
           Esc(n) + "</text>\n";
    }
  }
  o += "</svg>\n";
  return o;
}

std::string StoreMapText(const std::vector<MapArea>& areas) {
  std::string o;
  const MapArea* used = nullptr;
  // Set by each area that has a store, so the line about the scale gives the last one's; it stays
  // 0 when there is none.
  uint64_t shownBlock = 0;
  for (const MapArea& a : areas) {
    if (a.inUse) used = &a;
    o += Heading(a) + "\n";
    if (!a.store) {
      o += "  (" + std::to_string(a.size) + " bytes, no store)\n\n";
      continue;
    }
    const StoreSummary& sum = *a.store;
    // Lines of 64 characters, about 32 of them: 131072 bytes go from 16 through 32 to 64 bytes a
    // character, which makes 2048 characters.
    const uint64_t size = sum.store.Size, block = PerRow(size, 16, 64 * 32);
    shownBlock = block;
    // Each character shows the range that covers most of its block; debris
    // wins any block it touches, so a single bad byte is never hidden.
    // The ranges are in address order: a block's ones start at `first`.
    std::vector<std::string> lines;
    std::string line;
    size_t first = 0;
    for (uint64_t b = 0; b * block < size; ++b) {
      const uint64_t lo = b * block, hi = std::min(size, lo + block);
      uint64_t best = 0;
      char glyph = ' ';
      bool debris = false;
      while (first < sum.ranges.size() && sum.ranges[first].offset + sum.ranges[first].size <= lo) ++first;
      // `first` only moves forward, past ranges that end before this block. One that reaches
      // beyond the block stays first for the next, so the walk need not start over for each
      // character.
      for (size_t i = first; i < sum.ranges.size() && sum.ranges[i].offset < hi; ++i) {
        const Range& rg = sum.ranges[i];
        const uint64_t x = std::max(lo, rg.offset), e = std::min(hi, rg.offset + rg.size);
        if (x >= e) continue;
        if (rg.kind == RangeKind::Debris) debris = true;
        // Only a larger share replaces the glyph, so on a tie the range at the lower address wins:
        // 32 bytes live, then 32 free, show as L.
        if (e - x > best) best = e - x, glyph = StyleOf(rg.kind).glyph;
      }
      line += debris ? 'X' : glyph;
      // A line ends at 64 characters or at the end of the store, where it may be shorter.
      if (b % 64 == 63 || hi == size) lines.push_back(line), line.clear();
    }
    // Runs of two or more rows of free space only are folded into one line.
    const uint64_t rowBytes = 64 * block;
    for (size_t i = 0; i < lines.size();) {
      size_t run = i;
      while (run < lines.size() && lines[run].find_first_not_of('.') == std::string::npos) ++run;
      // At 64 bytes a character a line covers 4096 bytes, so three folded lines read as 12288. The
      // end is held to the store's size for a short last line.
      if (run - i >= 2) {
        const uint64_t lo = i * rowBytes, hi = std::min(size, run * rowBytes);
        o += Hex(a.offset + lo, 8) + "  ... " + std::to_string(hi - lo) + " bytes free ...\n";
        i = run;
        continue;
      }
      o += Hex(a.offset + i * rowBytes, 8) + "  " + lines[i] + "\n";
      ++i;
    }
    o += "\n";
  }
  o += "one character = " + std::to_string(shownBlock) + " bytes\n";
  o += used ? "bytes of the area in use, at " + Hex(used->offset, 8) + ":\n" : "no area is in use\n";
  for (const Style& st : kStyles) {
    uint64_t bytes = 0;
    if (used && used->store)
      for (const Range& rg : used->store->ranges)
        if (rg.kind == st.kind) bytes += rg.size;
    o += std::string("  ") + st.glyph + "  " + st.label + ": " + std::to_string(bytes) + " bytes\n";
  }
  // Defaults stores are listed for the area in use only, with file offsets as in the grid.
  if (used)
    for (const DefaultsStore& d : used->defaults) {
      o += d.name + ", the defaults store at " + Hex(used->offset + d.offset, 8) + ": " +
           std::to_string(d.summary.variables.size()) + " variable(s)\n";
      for (const MapDefaultsRecord& r : DefaultsRecords(*used, d))
        o += "  " + Hex(r.offset, 8) + "  " + StyleOf(r.kind).label + (r.named ? "  " + r.Label() : "") + ", " +
             std::to_string(r.size) + " bytes\n";
    }
  return o;
}

}  // namespace smmvar
