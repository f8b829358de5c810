// Reading store images straight from the bytes of an image file, without the
// driver: flash area headers and state bytes, record walks, the variables a
// store holds, and the class of every byte range (for check, info and map).
//
// Everything here reads a byte array that may be damaged in any way: every
// offset is bounded by the image, and a damaged header or record is a finding,
// never a crash.  The record rules (well-formed, chain end, attributes) follow
// the driver's walks exactly, so that what the tool reports is what the driver
// will see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi.h"
#include "smmvar/base/text.h"
#include "store/format.h"
#include "store/scan.h"
#include "state/varstore.h"
#include "writer/area.h"

namespace smmvar {

// ---- flash area header and state byte -----------------------------------------
// The area rules are the driver's (writer/area.h); these wrappers only keep
// every read inside the file.

inline constexpr uint32_t FV_SIGNATURE = AREA_FV_SIGNATURE;
inline constexpr uint32_t FV_HEADER_LENGTH = AREA_FV_HEADER_LENGTH;
inline constexpr uint32_t FFS_FILE_HEADER_SIZE = AREA_FILE_HEADER_SIZE;
inline constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;

// AreaHeaderLength and AreaState of the bytes at image, of which only avail
// may be read.
uint32_t AreaHeaderLengthAt(const uint8_t* image, uint64_t avail);
uint8_t AreaStateAt(const uint8_t* image, uint64_t avail);
// "in use", "as built", "being written", "retired", "invalid", or a description.
std::string AreaStateName(uint8_t state);

struct AreaHeader {
  uint64_t offset = 0;          // of the area in the image file
  uint64_t size = 0;            // bytes the area spans in the image file
  bool hasSignature = false;    // "_FVH" at offset 40
  uint32_t headerLength = 0;    // AreaHeaderLength; 0 when not valid
  uint64_t fvLength = 0;        // FvLength field
  bool fileNamed = false;       // the file at headerLength is the raw store file
  // The file header is erased but for its state byte: the driver's own format
  // (it writes the volume header's length fields and the state byte only).
  bool fileFormattedByDriver = false;
  uint8_t fileType = 0;
  uint32_t fileSize = 0;        // 24-bit size of the file
  uint8_t storedState = 0xFF;   // the byte as stored
  uint8_t state = AREA_INVALID; // its value
  bool erased = false;          // every byte 0xFF
  // A store area: valid header, FvLength equal to the area size, the raw store
  // file at H or the file header the driver's format leaves.
  bool IsStoreArea() const { return headerLength != 0 && fvLength == size && (fileNamed || fileFormattedByDriver); }
  uint32_t StoreHeaderSize() const { return headerLength ? headerLength + FFS_FILE_HEADER_SIZE : 0; }
};
AreaHeader ReadAreaHeader(ByteSpan file, uint64_t offset, uint64_t size);
// Its `state` alone, read from the header without looking at the rest of the area.
uint8_t ReadAreaState(ByteSpan file, uint64_t offset, uint64_t size);

// ---- records ---------------------------------------------------------------------
// The record rules are the driver's (store/record.h, store/scan.h), run over a
// VarStore whose Begin points into the caller's bytes; Device is always null.

// ScanStore over the bytes (nothing is written through the store).
VarStore OpenStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind);
// The offset of the lowest of `slots` GuidTable entries (the image size for
// none; 0 when they would not fit the image).
uint64_t GuidTableBottom(const VarStore& store, uint32_t slots);
// The stored name (widened to UCS-2) and its stored size; false when the
// terminator does not lie inside the record.
bool RecordName(const uint8_t* record, std::u16string& name, uint32_t& storedSize);
// The current value of a live head; false when it cannot be located.
bool VariableData(const uint8_t* head, const VarStore& store, const uint8_t*& data, uint64_t& size);

// The end of the run of erased bytes (0xFF) of p that starts at `from`, and
// of the run of programmed ones (any other value); at most `to`.  Free space
// is most of a large store: it is read a word at a time.
uint64_t ErasedRunEnd(const uint8_t* p, uint64_t from, uint64_t to);
uint64_t ProgrammedRunEnd(const uint8_t* p, uint64_t from, uint64_t to);

// ---- the variables and byte ranges of one store -----------------------------------

enum class RangeKind { Header, Live, Superseded, Deleted, Debris, Free, GuidTable };
const char* RangeKindName(RangeKind kind);

struct Range {
  uint64_t offset;  // from the store image's first byte
  uint64_t size;
  RangeKind kind;
};

struct VariableView {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  uint64_t headOffset = 0;   // of the head record in the store image
  uint64_t valueOffset = 0;  // of the current value in the store image
  uint64_t valueSize = 0;
  uint32_t records = 1;      // head and continuation records of its chain
  Bytes Value(const VarStore& store) const {
    return Bytes(store.Begin + valueOffset, store.Begin + valueOffset + valueSize);
  }
};

struct StoreSummary {
  VarStore store{};
  std::vector<RecordStep> walk;         // every record and debris, as the driver's walk steps

  std::vector<VariableView> variables;  // live heads in address order
  std::vector<Range> ranges;            // the whole image, in address order
  uint64_t liveBytes = 0, supersededBytes = 0, deletedBytes = 0, debrisBytes = 0;
  uint64_t freeBytes = 0, guidTableBytes = 0;
  uint32_t guidSlotsUsed = 0;  // GuidCount
};

// Opens and walks a store as the driver would (ScanStore, LocateFreeSpace for
// a main store; ScanStore alone for a defaults store, kind 0x07).
StoreSummary SummariseStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind);

// The live heads among the debris of a store's walk whose name and GUID can
// still be read: records damaged past reading, whose variables no walk finds
// (a write cut short, whose Signature never arrived, is no such record).
// Only name, guid and headOffset are set.
std::vector<VariableView> DamagedHeads(const StoreSummary& sum);

// A defaults store nested in the current value of "StdDefaults" or
// "MfgDefaults" of a main store; nullopt when the variable is absent.
struct DefaultsStore {
  std::string name;      // "StdDefaults" or "MfgDefaults"
  uint64_t offset = 0;   // of its image inside the main store image
  StoreSummary summary;
};
std::vector<DefaultsStore> OpenDefaultsStores(const StoreSummary& main);

}  // namespace smmvar
