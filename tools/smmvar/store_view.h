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
#include "smmvar/text.h"
#include "store/format.h"
#include "store/varstore.h"

namespace smmvar {

// ---- flash area header and state byte -----------------------------------------

inline constexpr uint8_t AREA_AS_BUILT = 0x07;
inline constexpr uint8_t AREA_IN_USE = 0x0F;
inline constexpr uint8_t AREA_BEING_WRITTEN = 0x03;
inline constexpr uint8_t AREA_RETIRED = 0x1F;
inline constexpr uint8_t AREA_INVALID = 0x20;

inline constexpr uint32_t FV_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr uint32_t FV_HEADER_LENGTH = 72;
inline constexpr uint32_t FFS_FILE_HEADER_SIZE = 24;
inline constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;

// Length of the firmware-volume header (extension header included, rounded up
// to 8), or 0 when the image has no valid area header.  avail bounds every read.
uint32_t AreaHeaderLength(const uint8_t* image, uint64_t avail);
// The state value (the bitwise NOT of the stored byte); AREA_INVALID without a
// valid header or for a stored 0xFF.
uint8_t AreaState(const uint8_t* image, uint64_t avail);
bool AreaStateValid(uint8_t state);
// Whether the main area is to be used (both areas' states given).
bool PreferMainArea(uint8_t mainState, uint8_t backupState);
// "in use", "as built", "being written", "retired", "invalid" or "unknown".
std::string AreaStateName(uint8_t state);

struct AreaHeader {
  uint64_t offset = 0;          // of the area in the image file
  uint64_t size = 0;            // bytes the area spans in the image file
  bool hasSignature = false;    // "_FVH" at offset 40
  uint32_t headerLength = 0;    // AreaHeaderLength; 0 when not valid
  uint64_t fvLength = 0;        // FvLength field
  bool fileNamed = false;       // the file at headerLength is the raw store file
  uint8_t fileType = 0;
  uint32_t fileSize = 0;        // 24-bit size of the file
  uint8_t storedState = 0xFF;   // the byte as stored
  uint8_t state = AREA_INVALID; // its value
  bool erased = false;          // every byte 0xFF
  // A store area: valid header, FvLength equal to the area size, the raw store file at H.
  bool IsStoreArea() const { return headerLength != 0 && fvLength == size && fileNamed; }
  uint32_t StoreHeaderSize() const { return headerLength ? headerLength + FFS_FILE_HEADER_SIZE : 0; }
};
AreaHeader ReadAreaHeader(const Bytes& file, uint64_t offset, uint64_t size);

// ---- record rules ---------------------------------------------------------------
// A VarStore (the driver's descriptor) over bytes of the image file.  Begin
// points into the caller's buffer; Device is always null.
VarStore OpenStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind);
// The driver's opening of a writable store: ScanStore then LocateFreeSpace.
void ScanAndLocate(VarStore& store);

bool IsWellFormedRecord(const uint8_t* record, const VarStore& store);
// The next well-formed record after record (or record itself when it is not
// well-formed), null at erased space, at FreePtr or at a non-record.
const uint8_t* NextRecord(const uint8_t* record, const VarStore& store);
const uint8_t* NextVariable(const uint8_t* record, const VarStore& store);
const uint8_t* FirstVariable(const VarStore& store);
const uint8_t* ChainEnd(const uint8_t* record, const VarStore& store);
uint8_t TrailerChecksum(const uint8_t* record);
// The record's vendor GUID, or null when it lies outside the image.
const uint8_t* RecordGuid(const uint8_t* record, const VarStore& store);
// The stored name (widened to UCS-2) and its stored size; false when the
// terminator does not lie inside the record.
bool RecordName(const uint8_t* record, std::u16string& name, uint32_t& storedSize);
uint32_t RecordAttributes(const uint8_t* head, const VarStore& store);
// The current value of a live head: its address and size; false when the
// chain end leaves no room for data.
bool VariableData(const uint8_t* head, const VarStore& store, const uint8_t*& data, uint64_t& size);

inline uint32_t RecordNext(const uint8_t* r) { return uint32_t(r[6]) | uint32_t(r[7]) << 8 | uint32_t(r[8]) << 16; }
inline uint16_t RecordSize(const uint8_t* r) { return uint16_t(r[4] | r[5] << 8); }
inline uint8_t RecordFlags(const uint8_t* r) { return r[9]; }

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
  std::vector<VariableView> variables;  // live heads in address order
  std::vector<Range> ranges;            // the whole image, in address order
  uint64_t liveBytes = 0, supersededBytes = 0, deletedBytes = 0, debrisBytes = 0;
  uint64_t freeBytes = 0, guidTableBytes = 0;
  uint32_t guidSlotsUsed = 0;  // GuidCount
};

// Opens and walks a store as the driver would (ScanStore, LocateFreeSpace for
// a main store; ScanStore alone for a defaults store, kind 0x07).
StoreSummary SummariseStore(const uint8_t* begin, uint64_t size, uint32_t headerSize, uint8_t kind);

// A defaults store nested in the current value of "StdDefaults" or
// "MfgDefaults" of a main store; nullopt when the variable is absent.
struct DefaultsStore {
  std::string name;      // "StdDefaults" or "MfgDefaults"
  uint64_t offset = 0;   // of its image inside the main store image
  StoreSummary summary;
};
std::vector<DefaultsStore> OpenDefaultsStores(const StoreSummary& main);

}  // namespace smmvar
