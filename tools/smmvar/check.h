// check: every problem of an image, each with its offset in the image file.
//
// The checks read the bytes directly (no driver): the area headers and state
// bytes of the region, then every record of the area in use and of the
// defaults stores nested in it, the free space behind the records, the GUID
// table, and each variable's update chain.  A sound image has no problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "smmvar/image.h"

namespace smmvar {

struct Finding {
  uint64_t offset;   // in the image file
  std::string kind;  // area, record, debris, guid-table, chain, variable
  std::string what;  // one line
};

struct CheckReport {
  std::vector<Finding> problems;
  uint64_t activeArea = 0;  // offset of the area the driver would load
  bool hasActiveArea = false;
  uint64_t recordsChecked = 0;
  uint64_t variables = 0;
  bool sound() const { return problems.empty(); }
};

CheckReport CheckImage(const Bytes& file, const StoreRegion& region);

// The offset of an area that holds records but is not valid (its header or
// state byte damaged) while the driver serves its retired partner, an older
// copy of the store; nullopt otherwise.
std::optional<uint64_t> DamagedAreaBehindRetired(const Bytes& file, const StoreRegion& region);

}  // namespace smmvar
