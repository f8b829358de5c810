// check: every problem of an image, each with its offset in the image file.
//
// The checks read the bytes directly: the area headers and state bytes of the
// region, then every record of the area in use and of the defaults stores
// nested in it, the free space behind the records, the GUID table, and each
// variable's update chain.  Given a host, they then boot the driver read-only
// over the bytes and compare what it serves with what the records hold (the
// list, every read, the sizes), so that damage the byte rules do not see but
// the driver trips over is reported too.  A sound image has no problem.
//
// What a power cut leaves in the middle of one of the driver's writes, in
// exactly the state its record writer or its two-area rewrite leaves it, is
// no problem: the driver's recovery handles it.  Such traces of an
// interrupted write are listed apart, each with its offset and what the
// driver does with it; any other damage stays a problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "smmvar/image/image.h"
#include "smmvar/machine/session.h"

namespace smmvar {

struct Finding {
  uint64_t offset;   // in the image file
  std::string kind;  // area, record, debris, guid-table, chain, variable
  std::string what;  // one line
};

struct CheckReport {
  std::vector<Finding> problems;
  std::vector<Finding> traces;  // of an interrupted write, which the driver recovers
  // The driver's ordinary work in progress, which no cut needs to explain: a
  // retired area being erased ahead of its next rewrite.
  std::vector<Finding> notes;
  uint64_t activeArea = 0;  // offset of the area the driver would load
  bool hasActiveArea = false;
  uint64_t recordsChecked = 0;
  uint64_t variables = 0;
  // A Next link that a power cut left programmed in part: the next writing
  // start-up completes it, while a read-only boot serves the variable as it
  // was before (or not at all, when the link is its head's).
  bool interruptedLink = false;
  // The stores as the check walked them over the image's own bytes, for the
  // command's views of them; none without a valid area, or when the check
  // read them with an interrupted link completed.
  std::optional<ActiveStores> stores;
  bool sound() const { return problems.empty(); }
};

// host: also boot the driver read-only over the image and compare; null: the bytes alone.
CheckReport CheckImage(ByteSpan file, const StoreRegion& region, DriverHost* host = nullptr);

// The offset of an area that holds records but is not valid (its header or
// state byte damaged) while the driver serves its retired partner, an older
// copy of the store; nullopt otherwise, also for an area that an interrupted
// rewrite left so.
std::optional<uint64_t> DamagedAreaBehindRetired(ByteSpan file, const StoreRegion& region);

// What check --repair changes before it boots the driver over the image (a
// copy of it), whose recovery and compaction then run as usual.  The driver
// alone would serve a retired area, or format the store, where the area that
// holds the newest records is not valid: its header fields are rebuilt from
// the layout (RebuildAreaHeader), its state byte kept, or marked in use when
// that byte is not valid beside a retired or erased partner.  Where the
// header cannot be rebuilt with confidence, `refusal` says what the driver
// alone would lose.
struct RepairPlan {
  std::optional<uint64_t> area;     // the area whose header is rebuilt
  Bytes header;                     // its new headers, from its first byte to its state byte
  std::vector<std::string> fields;  // the fields mended, "the state byte" among them
  std::string refusal;              // not empty: the repair would lose records
  // "the header of the area at 0x20000 rebuilt (HeaderLength)", or empty.
  std::string Summary() const;
};
RepairPlan PlanRepair(ByteSpan file, const StoreRegion& region);
// Writes the plan's header into the file's bytes.
void ApplyRepair(const RepairPlan& plan, Bytes& file);

// The comparison with a driver booted read-only over the same bytes (without
// a factory defaults file); adds its findings to rep.
void CompareWithDriver(ByteSpan file, const StoreRegion& region, Client& client, CheckReport& rep);
// The same with the image's stores walked already.
void CompareWithDriver(ByteSpan file, const ActiveStores& stores, Client& client, CheckReport& rep);

}  // namespace smmvar
