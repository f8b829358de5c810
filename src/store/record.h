// Reading single NVAR records: well-formedness, chains, values, names, GUIDs, attributes.
//
// Records are `UINT8*` addresses inside a store image and are read in place.
// Every operation takes the `VarStore` that holds the record: it supplies the
// walk bound (`FreePtr`), the GuidTable (`GuidTableTop`) and the store `Kind`.
//
// Store images come from flash and from outside the driver (defaults images,
// the peer's copies), so their bytes may be anything.  Whatever they hold, no
// operation here reads outside the record it was given and the store image:
//  - a record is only read once its 10-byte header lies inside the store's walk
//    range (from `Begin` up to the lower of `FreePtr` and the image end), and its
//    body only once its whole `Size` lies there;
//  - a trailer is only read when it lies inside its record behind the header
//    (see IsWellFormedRecord);
//  - a GuidTable entry is only read when its 16 bytes lie inside the image.
// Records that break these rules are answered as "not a record", "no match" or
// "no data", never read.
#pragma once

#include "platform/mem.h"
#include "state/varstore.h"
#include "store/format.h"

// True when the record is complete and consistent (signature, flags, size, link,
// trailer and checksum).  Deleted records and continuation records can pass.
bool IsWellFormedRecord(const UINT8* record, const VarStore& store);

// IsWellFormedRecord without its rule on Next: true when the record would be
// well-formed with a Next that fits.  The writer uses it to recognise a link
// that a power cut left partly programmed.
bool IsWellFormedRecordApartFromNext(const UINT8* record, const VarStore& store);

// IsWellFormedRecord without its rule on the Signature: true when the record
// would be well-formed with its Signature intact.  The walk steps over such a
// record (a damaged Signature) by its Size.
bool IsWellFormedRecordApartFromSignature(const UINT8* record, const VarStore& store);

// 0 when the record passes its trailer checksum or carries none.  The caller has
// made sure that the record's `Size` bytes lie inside the image.
UINT8 TrailerChecksum(const UINT8* record);

// The current record (chain end) of the update chain starting at record: its
// last record that the walk takes as one (see WalkTakesRecord in
// store/scan.h); null when record itself is not well-formed.
UINT8* ChainEnd(UINT8* record, const VarStore& store);

// Address of the variable's current value and (optionally) its size.  nameSize is
// the stored name's size as MatchVariable reports it.  Null when the head is not
// well-formed or the value cannot lie inside its record.
UINT8* GetVariableData(UINT8* head, UINTN nameSize, UINTN* dataSize, const VarStore& store);

// Address of the record's 16-byte vendor GUID (unaligned: compare it with
// GuidEquals, copy it with CopyMem).  Null when the GUID would not lie inside
// the record (inline form) or inside the image (GuidTable form).
UINT8* RecordGuid(const UINT8* record, const VarStore& store);

// GuidTable entry `index`: the 16 bytes at GuidTableTop - 16 * index.  Null
// when they do not lie inside the image.
UINT8* GuidTableEntry(const VarStore& store, UINT64 index);

// True when the head's stored name equals `name` (a NUL-terminated UCS-2 string,
// compared exactly) and its GUID equals `guid`.  nameSize (optional) receives the
// stored name's size in bytes, terminator included.
bool MatchVariable(const UINT8* record, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                   const VarStore& store);

// True when two head records, possibly in different stores, are the same variable:
// the same GUID and the same characters, whichever form each name is stored in.
// A volatile and a non-volatile record are never the same variable.
bool SameVariable(const UINT8* recordA, const VarStore& storeA, const UINT8* recordB,
                  const VarStore& storeB);

// The number of characters of a head's stored name when it can be named to a
// caller: its terminator lies inside the record, its GUID can be read, and it
// is not empty.  Enumeration and compaction step over every other head.
//
// An empty name cannot be given back to GetNextVariableName without meaning
// "start over", so yielding one would make every enumeration that reaches it
// begin again forever.  SetVariable refuses empty names; only an image built
// elsewhere can hold one.
bool StoredNameChars(const UINT8* record, const VarStore& store, UINT64* chars);
// Writes the stored name of a head whose StoredNameChars is `chars` as UCS-2,
// terminator included, at `name` (any alignment; one-byte characters widened).
void CopyStoredName(const UINT8* record, UINT64 chars, CHAR16* name);

// A hash of a variable's name and GUID: the same for a name handed in and for
// a head record that stores it, in either name form.  The name index chains
// its nodes by it, and a compaction finds the variables it has copied by it.
UINT32 NameGuidHash(const CHAR16* name, const EFI_GUID* guid);
// The same for a head record; false when its name has no terminator inside the
// record or its GUID cannot be read (no name and GUID then match it).
bool RecordNameGuidHash(const UINT8* record, const VarStore& store, UINT32* hash);

// What a copy of a head needs of its name, read in one pass: StoredNameChars,
// the name written at `name` as CopyStoredName writes it, the GUID's place and
// NameGuidHash of the two.  False where StoredNameChars is (`name` may then
// hold part of the name).
struct HeadName {
  UINT64 Chars;
  const UINT8* Guid;
  UINT32 Hash;
};
bool ReadHeadName(const UINT8* record, const VarStore& store, CHAR16* name, HeadName* out);

// The UEFI attributes of a variable, from its head record and its store.
[[nodiscard]] EFI_STATUS RecordAttributes(const UINT8* head, const VarStore& store,
                                          UINT32* attributes);

// ---- helpers shared with the writer and the authenticated-write code ----

// Size of the record at `record` when its header and its `Size` bytes lie inside
// the store's walk range; 0 otherwise.  Nothing else about the record is checked.
UINT32 RecordExtent(const UINT8* record, const VarStore& store);

// The record's ExtTrailer: its address, with its size in *extSize (optional).
// Null when NVAR_FLAG_EXT_HEADER is clear, when the record does not lie inside the
// store (RecordExtent), or when ExtSize does not fit the record (see
// IsWellFormedRecord).  Stamp and KeyDigest may only be read when ExtSize covers them.
UINT8* RecordTrailer(UINT8* record, const VarStore& store, UINT32* extSize);

// Header fields, read unaligned.  The caller has checked that the header lies in the image.
inline UINT32 RecordSignature(const UINT8* record) {
  return ReadU32(record + offsetof(NvarHeader, Signature));
}
inline UINT16 RecordSize(const UINT8* record) {
  return ReadU16(record + offsetof(NvarHeader, Size));
}
inline UINT32 RecordNext(const UINT8* record) {
  return ReadU24(record + offsetof(NvarHeader, Next));
}
inline UINT8 RecordFlags(const UINT8* record) { return record[offsetof(NvarHeader, Flags)]; }

// Offset of the stored name in a head record: 26 with NVAR_FLAG_GUID, else 11.
inline UINT32 RecordNameOffset(const UINT8* record) {
  return (RecordFlags(record) & NVAR_FLAG_GUID) ? NVAR_NAME_OFFSET_GUID : NVAR_NAME_OFFSET_INDEX;
}

// The GuidTable index a head record names its GUID by (the byte at
// NVAR_GUID_OFFSET); false for a head that holds its GUID inline
// (NVAR_FLAG_GUID) and for a continuation.  A store's GuidCount is one more
// than the largest such index its records hold.
inline bool RecordGuidIndex(const UINT8* record, UINT32* index) {
  if (RecordFlags(record) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY)) return false;
  *index = record[NVAR_GUID_OFFSET];
  return true;
}

// A live head: NVAR_FLAG_VALID set, NVAR_FLAG_DATA_ONLY clear.
inline bool IsLiveHead(const UINT8* record) {
  return (RecordFlags(record) & (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY)) == NVAR_FLAG_VALID;
}
