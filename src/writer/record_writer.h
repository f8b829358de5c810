// The record writer: appends records to a store through its StoreDevice.
//
// Invariants kept between calls (a write is one BeginWrite/EndWrite pair):
//  1. Every byte from FreePtr to the next GuidTable slot is 0xFF, unless a failed
//     write left debris there; then StoreFreeSpaceClean answers false and the
//     next write goes through compaction.
//  2. A record is invisible until its Signature, written last, reads "NVAR";
//     its Size is written first, so walks step over a record whose signature
//     never arrived.
//  3. A continuation is complete before it is linked: readers follow Next from
//     the head, so they see the old value until the tail's Next (a 3-byte field
//     still all ones) is programmed.
//  4. LastRecordSize is the size of the record just below FreePtr, or 0 when
//     the record there is not to be checked.
//
// What a write cut short leaves (R = FreePtr before the write):
//   | stopped at                       | store then                             | after a reload           |
//   |----------------------------------|----------------------------------------|--------------------------|
//   | BeginWrite, nothing issued       | unchanged                              | unchanged                |
//   | inside the header                | FreePtr on the first programmed byte:  | the debris is stepped    |
//   |                                  | not clean, the next write compacts     | over or ends the walk    |
//   | header in place, no signature    | FreePtr = R + Size: an invisible       | the same invisible       |
//   | (GUID slot, name, data, trailer, | record that walks step over            | record, stepped over     |
//   | signature)                       |                                        |                          |
//   | complete, link not programmed    | FreePtr = R, LastRecordSize = Size:    | the old value            |
//   | (continuation)                   | the old value, the next write compacts |                          |
//   | link programmed in part          | the link is programmed once more:      | power cut: the new value |
//   | (continuation)                   | the new value (else as the row above,  | (CompleteInterruptedLink |
//   |                                  | with the tail no longer a record)      | when the store is opened)|
//   | complete and reachable           | FreePtr = R + Size: the new value      | the new value            |
//
// Limits: a record must fit the 16-bit Size field (at most NVAR_MAX_SIZE bytes)
// and a continuation must lie less than 0xFFFFFF bytes behind the record it
// continues (the 24-bit Next, whose all-ones value means "none").  Writes that
// would break either are refused with EFI_OUT_OF_RESOURCES before anything is
// written, never truncated.
#pragma once

#include "state/varstore.h"
#include "store/format.h"

struct Driver;

// ---- the layout rules, shared with the core write ----

// A name as a head record stores it, terminator included: one byte per
// character (NVAR_FLAG_ASCII_NAME) when every character is below 0x100, else UCS-2.
struct StoredName {
  UINT64 Chars;  // characters before the terminator
  bool Narrow;   // the one-byte form
  UINT64 Bytes() const { return (Chars + 1) * (Narrow ? 1 : 2); }
};
StoredName StoredNameOf(const CHAR16* name);

// The size of the record the writer writes for a value of prefixSize +
// dataSize bytes (the prefix: an append's current value): a head with its GUID
// inline or as a one-byte GuidTable index, or a continuation; with the
// authentication trailer when authenticated.  Larger than NVAR_MAX_SIZE (at
// most the largest UINT64) when no record of that value fits the Size field.
UINT64 HeadRecordSize(const StoredName& name, bool inlineGuid, UINT64 prefixSize, UINT64 dataSize,
                      bool authenticated);
UINT64 ContinuationRecordSize(UINT64 prefixSize, UINT64 dataSize, bool authenticated);

// Whether a continuation of `head` (in `store`) may carry `attributes`: a
// continuation cannot change what the head says, so the runtime flag, the
// store's volatility, the hardware-error flag and the authentication kind
// must agree with it.
bool AttributesAgreeWithRecord(const UINT8* head, const VarStore& store, UINT32 attributes);

// ---- writing ----

// Appends a complete record.  oldRecord (optional) is a head whose GUID
// placement the new record keeps (a GUID stored in it stays stored in the
// record); authState is required when the attributes carry an authenticated-
// write bit; prefixData/prefixSize are placed in front of the data (append
// writes; size 0 otherwise).
// EFI_UNSUPPORTED (no Device), EFI_INVALID_PARAMETER (missing name, GUID, data
// or authState), EFI_OUT_OF_RESOURCES (no room, or too large), EFI_DEVICE_ERROR.
[[nodiscard]] EFI_STATUS WriteNewRecord(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                        UINT32 attributes, UINTN dataSize, const void* data,
                                        VarStore& store, const UINT8* oldRecord,
                                        const AuthState* authState, const void* prefixData,
                                        UINTN prefixSize);

// Appends a data-only continuation holding the new value (for an append: the
// current value followed by the new data) and links it from tailRecord, the
// last record of the chain.  A non-append write of the current value writes
// nothing.  EFI_INVALID_PARAMETER when the attributes disagree with the stored
// variable, EFI_ABORTED when the current value cannot be located,
// EFI_OUT_OF_RESOURCES (no room, too large, too far, or a tail whose Next is
// already programmed, all of which a compaction resolves), EFI_DEVICE_ERROR.
[[nodiscard]] EFI_STATUS UpdateVariableData(Driver& d, UINT8* headRecord, UINTN nameSize,
                                            UINT32 attributes, UINTN dataSize, const void* data,
                                            UINT8* tailRecord, const AuthState* authState,
                                            VarStore& store, const StoreDevice* device);

// Completes a continuation link that a power cut left partly programmed.  Run
// when a writable store has been read from its medium, before ScanStore.
//
// A cut while the tail's 3-byte Next is programmed leaves it neither none nor
// the link; it then points past the free pointer, so the tail is no record:
// the variable reads an older value or vanishes.  Recognised by these marks:
// the image's last record is a complete, unlinked continuation with blank
// space behind it, and exactly one record before it is sound but for a Next
// that still has every bit set that the link to it needs.  That Next is then
// programmed with the link (bits only go from 1 to 0), leaving the bytes the
// uninterrupted update would have left: the new value, which was complete.
// Anything else is left as it is.  EFI_SUCCESS (also when nothing was to be
// done), or EFI_DEVICE_ERROR when the device refused the write.
[[nodiscard]] EFI_STATUS CompleteInterruptedLink(Driver& d, VarStore& store);

// Fills a cleared AuthState from a variable's records: the store's volatility,
// the head trailer's auth bits and KeyDigest, the chain end's Stamp.
void ReadRecordAuthInfo(UINT8* headRecord, const VarStore* store, AuthState* authState);

// Writes the copy of the variable whose live head in fromStore is `head` into
// toStore as one head record: `value` (size bytes) is its newest value,
// `attributes` its attributes, and the head's GUID placement and
// authentication state go with it.  The status of WriteNewRecord.
[[nodiscard]] EFI_STATUS WriteCopyOf(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                     UINT32 attributes, UINTN size, const void* value, UINT8* head,
                                     const VarStore& fromStore, VarStore& toStore);

// Copies one variable, newest value only, into toStore as a single head record.
// EFI_ALREADY_STARTED when toStore holds the variable, EFI_INVALID_PARAMETER for
// a null name, EFI_OUT_OF_RESOURCES when no scratch buffer is free, else the
// status of the read or of WriteNewRecord.
[[nodiscard]] EFI_STATUS CopyVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                      VarStore& fromStore, VarStore& toStore);

// Works out FreePtr and LastRecordSize after a failed write of a record of
// recordSize bytes at FreePtr; stopAddress is the end of the last write issued
// into the record, chainStart the record from which the new one would be reached.
void RecoverFreePointer(VarStore& store, const UINT8* stopAddress, UINT16 recordSize,
                        UINT8* chainStart);
