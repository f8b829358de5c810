// The layout of a flash store area, as far as a store image carries it.
//
// Every area (main and backup alike) is `Size` bytes long:
//   [firmware-volume header (PI), HeaderLength 72 | optional extended header]
//   [one file header (EFI_FFS_FILE_HEADER, 24 bytes) at H = AreaHeaderLength]
//   [record area: NVAR records from H + 24, GuidTable at the area's end]
// A store's HeaderSize is H + 24.
//
// The file header's state byte (H + 23) is stored inverted: the state value is
// the bitwise NOT of the stored byte, so that every step of an area's life only
// clears bits of the stored byte:
//   0xFF AREA_INVALID -> 0xFC AREA_BEING_WRITTEN -> 0xF0 AREA_IN_USE -> 0xE0 AREA_RETIRED
//   0xF8 AREA_AS_BUILT (written by an outside producer) -> 0xF0 or 0xE0
//
// Reading an image's header touches at most AREA_HEADER_READ_LIMIT bytes from
// its start (the extended header may push the file header out to byte 376).
#pragma once

#include "platform/uefi.h"

// Firmware-volume header, PI EFI_FIRMWARE_VOLUME_HEADER with its first block-map entry.
struct __attribute__((packed)) AreaFvHeader {
  UINT8 ZeroVector[16];      // not interpreted
  UINT8 FileSystemGuid[16];  // not interpreted
  UINT64 FvLength;           // must equal the area size
  UINT32 Signature;          // "_FVH"
  UINT32 Attributes;         // not interpreted
  UINT16 HeaderLength;       // exactly 72
  UINT16 Checksum;           // not interpreted
  UINT16 ExtHeaderOffset;    // 0, or 72..212
  UINT8 Reserved;
  UINT8 Revision;
  UINT8 BlockMap[16];  // not interpreted
};
static_assert(sizeof(AreaFvHeader) == 72);
static_assert(offsetof(AreaFvHeader, FvLength) == 32);
static_assert(offsetof(AreaFvHeader, Signature) == 40);
static_assert(offsetof(AreaFvHeader, Attributes) == 44);
static_assert(offsetof(AreaFvHeader, HeaderLength) == 48);
static_assert(offsetof(AreaFvHeader, Checksum) == 50);
static_assert(offsetof(AreaFvHeader, ExtHeaderOffset) == 52);
static_assert(offsetof(AreaFvHeader, Reserved) == 54);
static_assert(offsetof(AreaFvHeader, BlockMap) == 56);

// EFI_FFS_FILE_HEADER, right behind the volume header.
struct __attribute__((packed)) AreaFileHeader {
  UINT8 Name[16];         // file name GUID
  UINT16 IntegrityCheck;  // not interpreted
  UINT8 Type;             // EFI_FV_FILETYPE_*
  UINT8 Attributes;       // not interpreted
  UINT8 Size[3];          // 24-bit file size
  UINT8 State;            // inverted state byte
};
static_assert(sizeof(AreaFileHeader) == 24);
static_assert(offsetof(AreaFileHeader, Type) == 18);
static_assert(offsetof(AreaFileHeader, Size) == 20);
static_assert(offsetof(AreaFileHeader, State) == 23);

inline constexpr UINT32 AREA_FV_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT32 AREA_FV_HEADER_LENGTH = 72;
inline constexpr UINT32 AREA_FILE_HEADER_SIZE = 24;
inline constexpr UINT32 AREA_EXT_OFFSET_MIN = 72;
inline constexpr UINT32 AREA_EXT_OFFSET_MAX = 212;
inline constexpr UINT32 AREA_EXT_SIZE_MIN = 20;
inline constexpr UINT32 AREA_EXT_SIZE_MAX = 160;
// The largest header length (212 + 160 rounded up to 8) plus the file header.
inline constexpr UINT32 AREA_HEADER_READ_LIMIT = 376 + AREA_FILE_HEADER_SIZE;
// Where EnsureAreaHeader puts the state byte: 72 + 23.
inline constexpr UINT32 AREA_DEFAULT_STATE_OFFSET = AREA_FV_HEADER_LENGTH + 23;

// PI file-state bits.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// Area states (values, not stored bytes).
inline constexpr UINT8 AREA_AS_BUILT = 0x07;       // stored 0xF8: placed by an outside producer
inline constexpr UINT8 AREA_IN_USE = 0x0F;         // stored 0xF0: in service
inline constexpr UINT8 AREA_BEING_WRITTEN = 0x03;  // stored 0xFC: records being rewritten
inline constexpr UINT8 AREA_RETIRED = 0x1F;        // stored 0xE0: superseded, still valid
inline constexpr UINT8 AREA_INVALID = 0x20;        // stored 0xFF, or no header

// Bits added by each step, as ComputeStateByte takes them.
inline constexpr UINT8 AREA_BITS_TAKE_INTO_USE = EFI_FILE_MARKED_FOR_UPDATE;  // 0xF8 -> 0xF0
inline constexpr UINT8 AREA_BITS_COMMIT =
    EFI_FILE_DATA_VALID | EFI_FILE_MARKED_FOR_UPDATE;  // 0xFC -> 0xF0
inline constexpr UINT8 AREA_BITS_RETIRE =
    EFI_FILE_DATA_VALID | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED;  // -> 0xE0
inline constexpr UINT8 AREA_STORED_BEING_WRITTEN = 0xFC;
inline constexpr UINT8 AREA_STORED_IN_USE = 0xF0;

// Length of the volume header (with its extended header) of an image, or 0 when
// the image carries no valid header.  Reads at most 232 bytes.
UINT32 AreaHeaderLength(const UINT8* image);

// Offset of the state byte (AreaHeaderLength + 23), or 0 without a valid header.
UINT32 AreaStateOffset(const UINT8* image);

// The state value (NOT of the stored byte) for a memory image; AREA_INVALID for
// a stored 0xFF or an image without a valid header.
UINT8 AreaState(const UINT8* image);

// Converts a stored state byte to its value.
UINT8 AreaStateFromStored(UINT8 stored);

// A state is valid when EFI_FILE_DATA_VALID is set and bits 0x20, 0x40, 0x80 are clear.
bool AreaStateValid(UINT8 state);

// Whether the main area is to be used; *backupValid (optional) tells whether the
// backup state is valid.  An area freshly placed by an outside producer
// (AREA_AS_BUILT) wins over the one in service; a retired area loses.
bool PreferMainArea(UINT8 mainState, UINT8 backupState, bool* backupValid = nullptr);

// The layout of a file that is a bare store region, from the lengths the
// valid volume headers at its first byte and at half its size give (0 where
// none is valid): one area spanning the file, or two of half its size when
// either header gives that length, whatever the other half holds (an area
// being erased or written keeps its place).  False when the headers give
// neither, or the areas are not whole blocks of blockSize.
bool BareRegionLayout(UINT64 fileSize, UINT64 firstLength, UINT64 secondLength, UINT64 blockSize, UINT64* areaSize,
                      bool* twoAreas);

// Locates the state byte of an image and gives the stored byte with the given
// state bits added (stored AND NOT bits).  EFI_DEVICE_ERROR without a valid header.
[[nodiscard]] EFI_STATUS ComputeStateByte(UINT8* image, UINT8 bits, UINT8** address, UINT8* byte);
