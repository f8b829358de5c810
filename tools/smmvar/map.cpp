#include "smmvar/map.h"

#include <algorithm>
#include <cstdio>


namespace smmvar {

namespace {

struct Style {
  RangeKind kind;
  const char* colour;
  char glyph;
  const char* label;
};

// The order here is the order of both legends. A kind without a row would be drawn in the first
// style and be missing from the totals.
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
  return kStyles[0];
}

// Variable names come from the image and may contain markup characters, which would otherwise
// break the SVG. Bytes of multi-byte UTF-8 characters never equal these four and pass unchanged.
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

// Takes up to four doubles. A format that uses fewer is fine, since printf ignores surplus
// arguments; each conversion in f must be one for a double.
std::string Fmt(const char* f, double a, double b, double c, double d) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

}  // namespace

std::string StoreMapSvg(const StoreSummary& sum, uint64_t areaOffset, const std::string& title) {
  const uint64_t size = sum.store.Size;
  // Rows of a power-of-two byte count, so that row labels read well; at most 64 rows.
  uint64_t perRow = 256;
  while (size / perRow > 64) perRow *= 2;
  const double width = 1024, rowH = 14, left = 90, top = 40;
  const uint64_t rows = (size + perRow - 1) / perRow;
  const double scale = width / double(perRow);
  const double legendTop = top + double(rows) * rowH + 20;
  const double height = legendTop + 20 * (sizeof kStyles / sizeof kStyles[0]) + 20;

  std::string o;
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(int(left + width + 20)) + "\" height=\"" +
       std::to_string(int(height)) + "\" font-family=\"monospace\" font-size=\"11\">\n";
  o += "<title>" + Esc(title) + "</title>\n";
  o += "<text x=\"10\" y=\"20\" font-size=\"14\">" + Esc(title) + " — " + std::to_string(size) + " bytes, " +
       std::to_string(perRow) + " bytes per row</text>\n";
  for (uint64_t r = 0; r < rows; ++r)
    o += "<text x=\"10\" y=\"" + std::to_string(int(top + double(r) * rowH + 10)) + "\">" + Esc(Hex(areaOffset + r * perRow, 8)) + "</text>\n";
  for (const Range& rg : sum.ranges) {
    const Style& st = StyleOf(rg.kind);
    // A range may span several rows: one rectangle per row it touches.
    for (uint64_t pos = rg.offset; pos < rg.offset + rg.size;) {
      uint64_t row = pos / perRow, rowEnd = (row + 1) * perRow;
      uint64_t end = std::min(rg.offset + rg.size, rowEnd);
      double x = left + double(pos - row * perRow) * scale, w = std::max(double(end - pos) * scale, 0.5);
      o += "<rect" + Fmt(" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"", x, top + double(row) * rowH, w, rowH - 2) +
           " fill=\"" + st.colour + "\"><title>" + Esc(std::string(st.label) + " " + Hex(areaOffset + rg.offset) + "+" +
                                                     std::to_string(rg.size)) +
           "</title></rect>\n";
      pos = end;
    }
  }
  double y = legendTop;
  for (const Style& st : kStyles) {
    uint64_t bytes = 0;
    for (const Range& rg : sum.ranges)
      if (rg.kind == st.kind) bytes += rg.size;
    o += "<rect" + Fmt(" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"", left, y, 14, 14) + " fill=\"" + st.colour +
         "\" stroke=\"#333\"/>\n";
    o += "<text x=\"" + std::to_string(int(left + 22)) + "\" y=\"" + std::to_string(int(y + 11)) + "\">" + Esc(st.label) +
         ": " + std::to_string(bytes) + " bytes</text>\n";
    y += 20;
  }
  o += "</svg>\n";
  return o;
}

std::string StoreMapText(const StoreSummary& sum, uint64_t areaOffset) {
  const uint64_t size = sum.store.Size;
  uint64_t block = 16;
  while (size / block > 64 * 32) block *= 2;
  std::string o;
  // Each character shows the range that covers most of its block; debris wins
  // any block it touches, so a single bad byte is never hidden.
  std::string line;
  for (uint64_t b = 0; b * block < size; ++b) {
    uint64_t lo = b * block, hi = std::min(size, lo + block);
    uint64_t best = 0;
    char glyph = ' ';
    bool debris = false;
    for (const Range& rg : sum.ranges) {
      uint64_t a = std::max(lo, rg.offset), e = std::min(hi, rg.offset + rg.size);
      if (a >= e) continue;
      if (rg.kind == RangeKind::Debris) debris = true;
      if (e - a > best) {
        best = e - a;
        glyph = StyleOf(rg.kind).glyph;
      }
    }
    if (debris) glyph = 'X';
    if (b % 64 == 0) line = Hex(areaOffset + lo, 8) + "  ";
    line += glyph;
    if (b % 64 == 63 || hi == size) o += line + "\n";
  }
  o += "\none character = " + std::to_string(block) + " bytes\n";
  for (const Style& st : kStyles) {
    uint64_t bytes = 0;
    for (const Range& rg : sum.ranges)
      if (rg.kind == st.kind) bytes += rg.size;
    o += std::string("  ") + st.glyph + "  " + st.label + ": " + std::to_string(bytes) + " bytes\n";
  }
  return o;
}

}  // namespace smmvar
