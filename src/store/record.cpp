// Reading single NVAR records (see store/record.h for the bounds every read keeps).
#include "store/record.h"

#include "platform/ucs2.h"
#include "store/scan.h"

namespace {

using Addr = uintptr_t;

inline Addr A(const void* p) { return reinterpret_cast<Addr>(p); }

// The end of the range a walk of `store` may read: FreePtr, but never past the image.
inline Addr WalkEnd(const VarStore& store) {
  Addr imageEnd = A(store.Begin) + store.Size;
  Addr freePtr = A(store.FreePtr);
  return freePtr < imageEnd ? freePtr : imageEnd;
}

// Bytes from `record` to the walk end; 0 when record lies outside [Begin, walk end).
inline UINT64 BytesToWalkEnd(const UINT8* record, const VarStore& store) {
  Addr r = A(record);
  Addr end = WalkEnd(store);
  if (record == nullptr || r < A(store.Begin) || r >= end) return 0;
  return end - r;
}

// The trailer size of a record of `size` bytes with NVAR_FLAG_EXT_HEADER, or 0 when
// ExtSize cannot describe a trailer inside the record.
//
// No rule of the format bounds ExtSize by Size.  A trailer holds at least its
// ExtFlags byte and its two ExtSize bytes, and every trailer this system writes
// lies behind the 10-byte header (ExtSize <= Size - 10).  A trailer outside those
// bounds would make readers look at ExtFlags outside the record or give a data
// size below zero, so such a record is not well-formed: walks step over it by its
// Size and chains end before it.
inline UINT32 CheckedTrailerSize(const UINT8* record, UINT32 size) {
  UINT32 ext = ReadU16(record + size - 2);
  if (ext < 3 || ext > size - sizeof(NvarHeader)) return 0;
  return ext;
}

// One character of a stored name: one byte zero-extended, or one UCS-2 unit.
// Answers false when the character does not lie inside `remaining` bytes.
inline bool ReadStoredChar(const UINT8*& p, UINT64& remaining, bool ascii, UINT16& c) {
  if (ascii) {
    if (remaining < 1) return false;
    c = p[0];
    p += 1;
    remaining -= 1;
  } else {
    if (remaining < 2) return false;
    c = ReadU16(p);
    p += 2;
    remaining -= 2;
  }
  return true;
}

}  // namespace

// ---- bounds -------------------------------------------------------------------

UINT32 RecordExtent(const UINT8* record, const VarStore& store) {
  UINT64 room = BytesToWalkEnd(record, store);
  if (room < sizeof(NvarHeader)) return 0;  // not even a header fits before the walk end
  UINT32 size = RecordSize(record);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > room) return 0;
  return size;
}

UINT8* RecordTrailer(UINT8* record, const VarStore& store, UINT32* extSize) {
  UINT32 size = RecordExtent(record, store);
  if (size == 0 || !(RecordFlags(record) & NVAR_FLAG_EXT_HEADER)) return nullptr;
  UINT32 ext = CheckedTrailerSize(record, size);
  if (ext == 0) return nullptr;
  if (extSize != nullptr) *extSize = ext;
  return record + size - ext;
}

// ---- well-formedness ----------------------------------------------------------

UINT8 TrailerChecksum(const UINT8* record) {
  UINT8 flags = RecordFlags(record);
  if (!(flags & NVAR_FLAG_EXT_HEADER)) return 0;
  UINT32 size = RecordSize(record);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return 0;
  UINT32 ext = CheckedTrailerSize(record, size);
  // A trailer that cannot lie inside the record carries no checksum; such a
  // record is refused by IsWellFormedRecord before the checksum is looked at.
  if (ext == 0 || !(record[size - ext] & EXT_FLAG_CHECKSUM)) return 0;
  // Signature and Next are not summed: they are programmed after the body.
  const UINT8* sizeBytes = record + offsetof(NvarHeader, Size);
  UINT8 sum = UINT8(sizeBytes[0] + sizeBytes[1] + RecordFlags(record));
  for (UINT32 i = sizeof(NvarHeader); i < size; ++i) sum = UINT8(sum + record[i]);
  return UINT8(0u - sum);
}

namespace {

// The checks of IsWellFormedRecord, the one on Next only when checkNext is
// set, the one on the Signature only when checkSignature is.
bool WellFormed(const UINT8* record, const VarStore& store, bool checkNext, bool checkSignature = true) {
  // The header is read only when all 10 bytes lie before the walk end.
  UINT64 room = BytesToWalkEnd(record, store);
  if (room < sizeof(NvarHeader)) return false;
  if (checkSignature && RecordSignature(record) != NVAR_SIGNATURE) return false;
  UINT8 flags = RecordFlags(record);
  if (flags == 0xFF) return false;
  UINT32 size = RecordSize(record);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return false;
  if (size > room) return false;  // a record at or beyond FreePtr fails here too
  UINT32 next = RecordNext(record);
  if (checkNext && next != NVAR_NEXT_NONE && (next < size || next > room)) return false;
  if (flags & NVAR_FLAG_EXT_HEADER) {
    UINT32 ext = CheckedTrailerSize(record, size);
    if (ext == 0) return false;
    // A deleted record is not checked: the valid bit was cleared after the checksum was made.
    if ((record[size - ext] & EXT_FLAG_CHECKSUM) && (flags & NVAR_FLAG_VALID) &&
        TrailerChecksum(record) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool IsWellFormedRecord(const UINT8* record, const VarStore& store) {
  return WellFormed(record, store, true);
}

bool IsWellFormedRecordApartFromNext(const UINT8* record, const VarStore& store) {
  return WellFormed(record, store, false);
}

bool IsWellFormedRecordApartFromSignature(const UINT8* record, const VarStore& store) {
  return WellFormed(record, store, true, false);
}

// ---- chains and values --------------------------------------------------------

UINT8* ChainEnd(UINT8* record, const VarStore& store) {
  if (!IsWellFormedRecord(record, store)) return nullptr;
  // Next only moves forward (Next >= Size), so the walk ends.
  for (;;) {
    UINT32 next = RecordNext(record);
    if (next == NVAR_NEXT_NONE) return record;
    UINT8* candidate = record + next;  // inside the walk range: checked by IsWellFormedRecord
    // A continuation cut short (no signature yet) leaves the previous value in
    // force, and so does a damaged one that the walk steps over.
    if (!WalkTakesRecord(candidate, store)) return record;  // well-formed, and taken so by the walk
    record = candidate;
  }
}

UINT8* GetVariableData(UINT8* head, UINTN nameSize, UINTN* dataSize, const VarStore& store) {
  UINT8* end = ChainEnd(head, store);
  if (end == nullptr) return nullptr;
  UINT32 size = RecordSize(end);
  UINT8 flags = RecordFlags(end);
  UINT32 ext = 0;
  if (flags & NVAR_FLAG_EXT_HEADER)
    ext = CheckedTrailerSize(end, size);  // nonzero: end is well-formed
  UINT64 offset;
  if (flags & NVAR_FLAG_DATA_ONLY) {
    offset = NVAR_DATA_ONLY_OFFSET;
  } else {
    if (nameSize > size) return nullptr;
    offset = nameSize + RecordNameOffset(end);
  }
  // The value must lie between the name and the trailer.
  if (offset + ext > size) return nullptr;
  if (dataSize != nullptr) *dataSize = size - ext - offset;
  return end + offset;
}

// ---- names and GUIDs ----------------------------------------------------------

UINT8* RecordGuid(const UINT8* record, const VarStore& store) {
  UINT32 size = RecordExtent(record, store);
  if (size == 0) return nullptr;
  if (RecordFlags(record) & NVAR_FLAG_GUID) {
    if (size < NVAR_NAME_OFFSET_GUID) return nullptr;
    return const_cast<UINT8*>(record) + NVAR_GUID_OFFSET;
  }
  // The index is not compared with GuidCount: any entry inside the image is read.
  return GuidTableEntry(store, record[NVAR_GUID_OFFSET]);
}

UINT8* GuidTableEntry(const VarStore& store, UINT64 index) {
  Addr offset = Addr(GUID_TABLE_ENTRY_SIZE) * index;
  if (A(store.GuidTableTop) < offset) return nullptr;
  Addr entry = A(store.GuidTableTop) - offset;
  Addr begin = A(store.Begin);
  // Entry i of a small image (or of any image, for a large i) would lie before it.
  if (entry < begin || entry + GUID_TABLE_ENTRY_SIZE > begin + store.Size) return nullptr;
  return store.Begin + (entry - begin);
}

bool MatchVariable(const UINT8* record, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                   const VarStore& store) {
  if (name == nullptr || guid == nullptr) return false;
  UINT32 size = RecordExtent(record, store);
  if (size == 0) return false;
  UINT32 offset = RecordNameOffset(record);
  if (offset >= size) return false;  // no room for even a terminator
  bool ascii = RecordFlags(record) & NVAR_FLAG_ASCII_NAME;
  const UINT8* p = record + offset;
  UINT64 remaining = size - offset;
  // The caller's name is read only while it matches the stored one, so never
  // past its own terminator.
  UINT64 chars = 0;
  for (;;) {
    UINT16 c;
    if (!ReadStoredChar(p, remaining, ascii, c)) return false;  // no terminator inside the record
    if (c != NameChar(name, chars)) return false;
    if (c == 0) break;
    ++chars;
  }
  const UINT8* g = RecordGuid(record, store);
  if (g == nullptr || !GuidEquals(g, guid)) return false;
  if (nameSize != nullptr) *nameSize = ascii ? chars + 1 : 2 * (chars + 1);
  return true;
}

bool SameVariable(const UINT8* recordA, const VarStore& storeA, const UINT8* recordB,
                  const VarStore& storeB) {
  UINT32 sizeA = RecordExtent(recordA, storeA);
  UINT32 sizeB = RecordExtent(recordB, storeB);
  if (sizeA == 0 || sizeB == 0) return false;
  if ((storeA.Kind ^ storeB.Kind) & VARSTORE_NON_VOLATILE) return false;
  const UINT8* guidA = RecordGuid(recordA, storeA);
  const UINT8* guidB = RecordGuid(recordB, storeB);
  if (guidA == nullptr || guidB == nullptr || !GuidEquals(guidA, guidB)) return false;
  UINT32 offA = RecordNameOffset(recordA), offB = RecordNameOffset(recordB);
  if (offA >= sizeA || offB >= sizeB) return false;
  // The characters are compared, each read in its own record's form: a
  // defaults image made elsewhere may store a name in the other form.
  const bool asciiA = RecordFlags(recordA) & NVAR_FLAG_ASCII_NAME;
  const bool asciiB = RecordFlags(recordB) & NVAR_FLAG_ASCII_NAME;
  const UINT8* a = recordA + offA;
  const UINT8* b = recordB + offB;
  UINT64 remA = sizeA - offA, remB = sizeB - offB;
  for (;;) {
    UINT16 ca, cb;
    // No terminator within either record: no name to compare.
    if (!ReadStoredChar(a, remA, asciiA, ca) || !ReadStoredChar(b, remB, asciiB, cb)) return false;
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

namespace {

// The checks of StoredNameChars, each character of the name, terminator
// included, handed to `each(i, c)` as it is read; the GUID's place in *guid.
template <typename Each>
bool ReadNameChars(const UINT8* record, const VarStore& store, UINT64* chars, const UINT8** guid,
                   Each each) {
  UINT32 size = RecordExtent(record, store);
  if (size == 0) return false;
  UINT32 offset = RecordNameOffset(record);
  if (offset >= size) return false;
  *guid = RecordGuid(record, store);
  if (*guid == nullptr) return false;
  const bool ascii = RecordFlags(record) & NVAR_FLAG_ASCII_NAME;
  const UINT8* p = record + offset;
  UINT64 remaining = size - offset;
  for (UINT64 i = 0;; ++i) {
    UINT16 c;
    if (!ReadStoredChar(p, remaining, ascii, c)) return false;
    each(i, c);
    if (c == 0) {
      *chars = i;
      return i != 0;
    }
  }
}

}  // namespace

bool StoredNameChars(const UINT8* record, const VarStore& store, UINT64* chars) {
  const UINT8* guid;
  return ReadNameChars(record, store, chars, &guid, [](UINT64, UINT16) {});
}

void CopyStoredName(const UINT8* record, UINT64 chars, CHAR16* name) {
  const bool ascii = RecordFlags(record) & NVAR_FLAG_ASCII_NAME;
  const UINT8* stored = record + RecordNameOffset(record);
  for (UINT64 i = 0; i <= chars; ++i)
    PutNameChar(name, i, ascii ? stored[i] : ReadU16(stored + 2 * i));
}

// ---- the hash of a name and GUID ----------------------------------------------

namespace {

// FNV-1a over the name's 16-bit characters, terminator excluded, one step a
// character, then over the GUID's four 32-bit words, and a final mix: a
// product carries a bit only upwards, and the index and the head tables take
// the low bits of the hash, which the mix makes depend on every bit.  The
// hash lives in memory only; no image holds it.
constexpr UINT32 HASH_SEED = 2166136261u;
constexpr UINT32 HASH_PRIME = 16777619u;

inline UINT32 HashChar(UINT32 h, UINT16 c) { return (h ^ c) * HASH_PRIME; }

inline UINT32 HashGuid(UINT32 h, const UINT8* guid) {
  for (UINT32 i = 0; i < sizeof(EFI_GUID); i += 4) h = (h ^ ReadU32(guid + i)) * HASH_PRIME;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h ^ (h >> 16);
}

}  // namespace

UINT32 NameGuidHash(const CHAR16* name, const EFI_GUID* guid) {
  UINT32 h = HASH_SEED;
  for (UINT64 i = 0;; ++i) {
    UINT16 c = NameChar(name, i);
    if (c == 0) break;
    h = HashChar(h, c);
  }
  return HashGuid(h, reinterpret_cast<const UINT8*>(guid));
}

bool RecordNameGuidHash(const UINT8* record, const VarStore& store, UINT32* hash) {
  UINT32 size = RecordExtent(record, store);
  if (size == 0) return false;
  UINT32 offset = RecordNameOffset(record);
  if (offset >= size) return false;
  const bool ascii = RecordFlags(record) & NVAR_FLAG_ASCII_NAME;
  const UINT8* p = record + offset;
  UINT64 remaining = size - offset;
  UINT32 h = HASH_SEED;
  for (;;) {
    UINT16 c;
    if (!ReadStoredChar(p, remaining, ascii, c)) return false;
    if (c == 0) break;
    h = HashChar(h, c);
  }
  const UINT8* guid = RecordGuid(record, store);
  if (guid == nullptr) return false;
  *hash = HashGuid(h, guid);
  return true;
}

bool ReadHeadName(const UINT8* record, const VarStore& store, CHAR16* name, HeadName* out) {
  UINT32 h = HASH_SEED;
  const bool named = ReadNameChars(record, store, &out->Chars, &out->Guid, [&](UINT64 i, UINT16 c) {
    PutNameChar(name, i, c);
    if (c != 0) h = HashChar(h, c);
  });
  if (!named) return false;
  out->Hash = HashGuid(h, out->Guid);
  return true;
}

// ---- attributes ---------------------------------------------------------------

EFI_STATUS RecordAttributes(const UINT8* head, const VarStore& store, UINT32* attributes) {
  if (head == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  // The flags byte is only read from a record that lies inside the store.
  if (RecordExtent(head, store) == 0) return EFI_INVALID_PARAMETER;
  UINT8 flags = RecordFlags(head);
  if (flags & NVAR_FLAG_DATA_ONLY) return EFI_INVALID_PARAMETER;
  UINT32 a = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (flags & NVAR_FLAG_RUNTIME) a |= EFI_VARIABLE_RUNTIME_ACCESS;
  if (store.Kind & VARSTORE_NON_VOLATILE) a |= EFI_VARIABLE_NON_VOLATILE;
  if (flags & NVAR_FLAG_HW_ERROR_RECORD) a |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (flags & NVAR_FLAG_AUTH_WRITE) {
    // The authentication bits live in the head's trailer; a head flagged
    // authenticated without a trailer that fits the record contributes none.
    const UINT8* trailer = RecordTrailer(const_cast<UINT8*>(head), store, nullptr);
    if (trailer != nullptr) a |= trailer[0] & EXT_FLAG_AUTH_MASK;
  }
  *attributes = a;
  return EFI_SUCCESS;
}
