// UCS-2 names as callers hand them in: NUL-terminated strings of 16-bit code
// units, compared exactly (case-sensitive).
//
// NameEquals and NameLength read the name as CHAR16 and run to its
// terminator: the caller has a terminated name in memory of its own (the
// communication buffer hands over checked private copies, SMM callers own
// their names).  NameChar, PutNameChar and NameSize read and write one unit
// at a time at any address, for names that may sit unaligned; NameSize never
// reads past the bound it is given.
//
// Names stored in records may take a one-byte form: store/record.h reads those.
#pragma once

#include "platform/mem.h"
#include "platform/uefi.h"

// Same length and the same code units.  Two null names are equal; a null name
// equals no other.
inline bool NameEquals(const CHAR16* a, const CHAR16* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (UINT64 i = 0;; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
}

// Characters before the terminator.
inline UINT64 NameLength(const CHAR16* name) {
  UINT64 n = 0;
  while (name[n] != 0) ++n;
  return n;
}

// Characters before the terminator, and whether every one is below 0x100 (so
// that the name fits the one-byte form of a record).
inline UINT64 NameLength(const CHAR16* name, bool* narrow) {
  UINT64 n = 0;
  *narrow = true;
  for (; name[n] != 0; ++n)
    if (name[n] >= 0x100) *narrow = false;
  return n;
}

// Character i of a name at any address, read or written as two bytes.
inline UINT16 NameChar(const CHAR16* name, UINT64 i) {
  return ReadU16(reinterpret_cast<const UINT8*>(name) + 2 * i);
}
inline void PutNameChar(CHAR16* name, UINT64 i, UINT16 c) {
  WriteU16(reinterpret_cast<UINT8*>(name) + 2 * i, c);
}

// The size in bytes, terminator included, of a UCS-2 string found within its
// first maxBytes bytes; maxBytes + 1 when no terminator lies there; 0 for null.
// Only whole 16-bit units inside the maxBytes bytes are read.
inline UINT64 NameSize(const CHAR16* string, UINT64 maxBytes) {
  if (string == nullptr) return 0;
  const UINT8* bytes = reinterpret_cast<const UINT8*>(string);
  // Whole units inside the bound only: a unit whose second byte lies at or past
  // maxBytes is not read.  A terminator must then lie within the first maxBytes
  // bytes, exactly the names a caller comparing with maxBytes accepts.
  for (UINT64 k = 0; maxBytes >= 2 && k <= maxBytes - 2; k += 2) {
    if (ReadU16(bytes + k) == 0) return k + 2;
  }
  return maxBytes == ~UINT64(0) ? maxBytes : maxBytes + 1;
}
