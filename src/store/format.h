// The NVAR record format: the bytes of every variable store.
//
// A store image is: [area header | records ... | free space (0xFF) ... | GuidTable]
// The GuidTable grows down from the image's last byte: entry i is the 16 bytes at
// Begin + Size - 16 - 16*i.  Records are packed back to back with no alignment;
// every integer is little-endian.
//
// Invariants a writer keeps (readers never rely on them for memory safety):
//  1. A record is only ever changed by clearing bits: the Signature is programmed
//     last, a continuation is linked by programming the predecessor's Next, and a
//     variable is deleted by clearing NVAR_FLAG_VALID in its head.
//  2. Next is NVAR_NEXT_NONE or >= Size, so a chain only moves forward.
//  3. The last well-formed record of a chain (its chain end) holds the value.
//  4. NON_VOLATILE and BOOTSERVICE_ACCESS are never stored: every stored variable
//     has BS, and NV follows from the store's Kind.
#pragma once

#include "platform/uefi.h"
#include "state/varstore.h"  // GUID_TABLE_MAX_ENTRIES

inline constexpr UINT32 NVAR_SIGNATURE = 0x5241564E;  // "NVAR"
inline constexpr UINT32 NVAR_NEXT_NONE = 0xFFFFFF;
inline constexpr UINT16 NVAR_MIN_SIZE = 11;
inline constexpr UINT16 NVAR_MAX_SIZE = 0xFFFE;

// Record header, 10 bytes.  Bytes 6..9 may be read as one u32: Next is its low
// 24 bits, Flags its top 8.
struct __attribute__((packed)) NvarHeader {
  UINT32 Signature;  // NVAR_SIGNATURE once complete; 0xFFFFFFFF while being written
  UINT16 Size;       // whole record, header and trailer included: 11..0xFFFE; 0xFFFF = erased
  UINT8 Next[3];     // offset to the next record of the chain, or 0xFFFFFF
  UINT8 Flags;       // NVAR_FLAG_*; 0xFF is never a record
};
static_assert(sizeof(NvarHeader) == 10);
static_assert(offsetof(NvarHeader, Signature) == 0);
static_assert(offsetof(NvarHeader, Size) == 4);
static_assert(offsetof(NvarHeader, Next) == 6);
static_assert(offsetof(NvarHeader, Flags) == 9);

inline constexpr UINT8 NVAR_FLAG_RUNTIME = 0x01;
inline constexpr UINT8 NVAR_FLAG_ASCII_NAME = 0x02;
inline constexpr UINT8 NVAR_FLAG_GUID = 0x04;
inline constexpr UINT8 NVAR_FLAG_DATA_ONLY = 0x08;
inline constexpr UINT8 NVAR_FLAG_EXT_HEADER = 0x10;
inline constexpr UINT8 NVAR_FLAG_HW_ERROR_RECORD = 0x20;
inline constexpr UINT8 NVAR_FLAG_AUTH_WRITE = 0x40;
inline constexpr UINT8 NVAR_FLAG_VALID = 0x80;

// Offsets inside a head record.
inline constexpr UINT32 NVAR_GUID_OFFSET = 10;        // u8 GuidTable index, or the EFI_GUID
inline constexpr UINT32 NVAR_NAME_OFFSET_INDEX = 11;  // name after a one-byte index
inline constexpr UINT32 NVAR_NAME_OFFSET_GUID = 26;   // name after a 16-byte GUID
inline constexpr UINT32 NVAR_DATA_ONLY_OFFSET = 10;   // data of a continuation record

inline constexpr UINT32 GUID_TABLE_ENTRY_SIZE = 16;

// ExtTrailer, at the end of a record with NVAR_FLAG_EXT_HEADER.  Offsets are
// from the trailer's start; ExtSize is always the record's last two bytes.
//   0  u8   ExtFlags   EXT_FLAG_CHECKSUM, plus the head's auth bits 0x10 / 0x20
//   1  u64  Stamp      monotonic count or timestamp (seconds) of this record's value
//   9  u8[32] KeyDigest  only in a head record's trailer
//   ExtSize-2 u16 ExtSize  size of the whole trailer
inline constexpr UINT8 EXT_FLAG_CHECKSUM = 0x01;
inline constexpr UINT8 EXT_FLAG_AUTH_MASK = 0x30;
inline constexpr UINT32 EXT_STAMP_OFFSET = 1;
inline constexpr UINT32 EXT_KEY_DIGEST_OFFSET = 9;
inline constexpr UINT16 EXT_HEAD_AUTH_SIZE = 43;  // 1 + 8 + 32 + 2, written in auth heads
inline constexpr UINT16 EXT_CONT_AUTH_SIZE = 11;  // 1 + 8 + 2, written in auth continuations

// The authentication state of one variable, in memory only.
inline constexpr UINT8 AUTH_STATE_NON_VOLATILE = 0x01;
struct AuthState {
  UINT8 Flags;          // AUTH_STATE_NON_VOLATILE | auth bits (0x10 / 0x20) of the head trailer
  UINT64 Stamp;         // Stamp of the chain end's trailer
  UINT8 KeyDigest[32];  // KeyDigest of the head trailer
};
