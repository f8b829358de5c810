// check: every problem of an image, each with its offset in the image file.
//
// The checks read the bytes directly: the area headers and state bytes of the
// region, then every record of the area in use and of the defaults stores
// nested in it, the free space behind the records, the GUID table, and each
// variable's update chain.  Given a host, they then boot the driver read-only
// over the bytes and compare what it serves with what the records hold (the
// list, every read, the sizes), so that damage the byte rules do not see but
// the driver trips over is reported too.  A sound image has no problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "smmvar/image.h"
#include "smmvar/session.h"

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

// host: also boot the driver read-only over the image and compare; null: the bytes alone.
CheckReport CheckImage(const Bytes& file, const StoreRegion& region, DriverHost* host = nullptr);

// The offset of an area that holds records but is not valid (its header or
// state byte damaged) while the driver serves its retired partner, an older
// copy of the store; nullopt otherwise.
std::optional<uint64_t> DamagedAreaBehindRetired(const Bytes& file, const StoreRegion& region);

// The comparison with a driver booted read-only over the same bytes (without
// a factory defaults file); adds its findings to rep.
void CompareWithDriver(const Bytes& file, const StoreRegion& region, Client& client, CheckReport& rep);

}  // namespace smmvar
