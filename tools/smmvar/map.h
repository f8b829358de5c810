// map: a picture of a store area, its bytes in rows from the first to the
// last, each range coloured by what it holds (header, live, superseded,
// deleted, debris, free, GUID table), with a legend.
#pragma once

#include <string>

#include "smmvar/store_view.h"

namespace smmvar {

// An SVG document of the area (offset: the area's offset in the image file,
// shown in the row labels).
std::string StoreMapSvg(const StoreSummary& sum, uint64_t areaOffset, const std::string& title);
// The same as text: one character per block of bytes, rows of 64 characters.
std::string StoreMapText(const StoreSummary& sum, uint64_t areaOffset);

}  // namespace smmvar
