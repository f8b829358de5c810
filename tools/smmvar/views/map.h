// map: a picture of a store region, both of its areas, each area's bytes in
// rows from the first to the last, each range coloured by what it holds
// (header, live, superseded, deleted, debris, free, GUID table) and every
// record range named by the variable whose record it is; runs of rows that
// hold only free space are folded into one line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "smmvar/image/image.h"
#include "smmvar/image/store_view.h"

namespace smmvar {

// One area of a region as the map shows it.
struct MapArea {
  uint64_t offset = 0;  // in the image file
  uint64_t size = 0;
  std::string state;    // "in use", "retired", "erased" ...
  bool inUse = false;   // the area the driver loads
  std::optional<StoreSummary> store;  // none for an erased area or one without a valid header
  std::vector<DefaultsStore> defaults;  // the defaults stores nested in its store
};
// The areas of the region, in address order.
std::vector<MapArea> RegionMapAreas(ByteSpan file, const StoreRegion& region);

// A range of a store, with the variable whose record holds it: record ranges
// are split at the records' bounds, so that each names one variable (a
// continuation record names its chain's head).
struct MapRange {
  Range range;
  bool named = false;
  std::u16string name;
  EFI_GUID guid{};
};
std::vector<MapRange> LabelledRanges(const StoreSummary& sum);

// An SVG document of the areas: a heading per area, rows of bytes, a label
// inside each record range where it fits and a tooltip on every range, the
// records of the nested defaults stores outlined inside their variable, and
// a legend: the byte counts of the area in use, its records too small for
// their name (BootOrder, Timeout ...), and the defaults stores' variables.
std::string StoreMapSvg(const std::vector<MapArea>& areas, const std::string& title);
// The same as text: one character per block of bytes, rows of 64 characters,
// and the variables of the area in use's defaults stores.
std::string StoreMapText(const std::vector<MapArea>& areas);
// The records of a defaults store as the map lists them, at offsets in the
// image file: "0x000200B8  live  Lang (global), 24 bytes".
struct MapDefaultsRecord {
  uint64_t offset, size;
  RangeKind kind;
  bool named;  // false for debris
  std::u16string name;
  EFI_GUID guid;
  std::string Label() const { return named ? Ucs2ToUtf8(name) + " (" + GuidDisplay(guid) + ")" : ""; }
};
std::vector<MapDefaultsRecord> DefaultsRecords(const MapArea& area, const DefaultsStore& d);

}  // namespace smmvar
