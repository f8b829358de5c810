// Image files: a bare store region (one area, or two areas back to back) or a
// whole flash ROM dump in which the store areas are firmware volumes whose
// first file is the raw store file CEF5B9A3-476D-497F-9FDC-E98143E0422C.
//
// The tool reads the whole file into memory and boots the driver over the
// span of the store areas in it; only that span is ever the driver's flash,
// so the ROM's other bytes are never written (image_file.h has the rest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "smmvar/image/store_view.h"
#include "smmvar/base/text.h"

namespace smmvar {

// Where the store lies in an image file.
struct StoreRegion {
  uint64_t mainOffset = 0;                 // first area
  std::optional<uint64_t> backupOffset;    // second area, when there is one
  uint64_t areaSize = 0;                   // bytes per area
  bool wholeFile = false;                  // the file is the bare region itself
  // A bare region's file shorter or longer than its areas' headers make it:
  // its size (the areas span Span() bytes all the same); 0 when it fits.
  uint64_t fileSize = 0;
  uint64_t Span() const { return mainOffset + areaSize * (backupOffset ? 2 : 1); }
};

// "FILE is N bytes, but its store areas make M (the last K bytes are
// missing)" for a region whose fileSize is set.
std::string MisfitText(const std::string& path, const StoreRegion& region);

// Every store area of a file (a ROM or a bare region), in address order.
std::vector<AreaHeader> FindStoreAreas(ByteSpan file);

// Finds the store region of an image.  areaOffset (--area) picks one when a
// ROM holds several; it must be the offset of a store area.  False with a
// reason when the file holds no store.
bool LocateRegion(ByteSpan file, std::optional<uint64_t> areaOffset, StoreRegion& region,
                  std::string& reason);

// The area the driver will load: PreferMainArea over the two states.  Sets
// offset to the chosen area; false when no area is valid.
bool ActiveArea(ByteSpan file, const StoreRegion& region, uint64_t& offset);

// The main store of the active area, opened as the driver opens it.
bool OpenActiveStore(ByteSpan file, const StoreRegion& region, StoreSummary& out,
                     uint64_t& areaOffset, std::string& reason);

// The main store of the active area and the defaults stores nested in it,
// each walked once (OpenActiveStore, OpenDefaultsStores).  The summaries
// point into the file's bytes.
struct ActiveStores {
  uint64_t areaOffset = 0;
  StoreSummary main;
  std::vector<DefaultsStore> defaults;
};
std::optional<ActiveStores> OpenActiveStores(ByteSpan file, const StoreRegion& region, std::string& reason);

// The raw section of the factory defaults file (9221315B-30BB-46B5-813E-
// 1B1BF4712BD3) in a firmware volume of a ROM, as the firmware-volume service
// reads it for a defaults reset; false when no volume of the file holds it.
// The store areas themselves are not searched.
bool FindDefaultsFile(ByteSpan file, Bytes& section);

// ---- building areas -------------------------------------------------------------
// A formatted, empty store area of size bytes in the given state: a firmware
// volume header (with a valid checksum and a block map of 4 KiB blocks), the
// raw store file header, and erased bytes.
Bytes FormatArea(uint64_t size, uint8_t state = AREA_IN_USE);

// ---- rebuilding a damaged area header ----------------------------------------------
// The volume and file header that the store area of `size` bytes at `offset`
// should carry, rebuilt from the layout: the partner's header when that one
// is an intact store area (a rewrite copies the header of the area in use,
// so the two differ only in their state byte), else the values every store
// area of that size has: the signature, FvLength, HeaderLength, the block
// map, the store file's name, type and size, and the header checksums.  The
// area's own state byte is kept.  False, with the reason, when the rebuild
// cannot be trusted: the area is too unlike a store area (more than two
// fields differ), or no record and no empty record area starts where the
// rebuilt header puts the records.
struct RebuiltHeader {
  Bytes bytes;                      // the headers, from the area's first byte to its state byte
  std::vector<std::string> fields;  // the fields that differ from the area's own (empty: intact)
  uint32_t StoreHeaderSize() const { return uint32_t(bytes.size()); }
};
bool RebuildAreaHeader(ByteSpan file, uint64_t offset, uint64_t size, std::optional<uint64_t> partner,
                       RebuiltHeader& out, std::string& reason);

}  // namespace smmvar
