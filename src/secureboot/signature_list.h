// EFI_SIGNATURE_LIST, as written to "PK", "KEK" and the image-security
// databases, and the checks made on it.
//
// A payload is a sequence of lists, little-endian, packed with no alignment:
//   0  EFI_GUID SignatureType
//   16 u32      SignatureListSize     the whole list, header included
//   20 u32      SignatureHeaderSize   always 0 in what this system accepts
//   24 u32      SignatureSize         one entry: 16-byte SignatureOwner + SignatureData
//   28 SignatureHeaderSize bytes, then entries of SignatureSize bytes.
#pragma once

#include "platform/uefi.h"
#include "secureboot/secureboot_guids.h"

struct Driver;

inline constexpr UINT32 SIGNATURE_LIST_HEADER_SIZE = 28;
inline constexpr UINT32 SIGNATURE_LIST_SIZE_OFFSET = 16;
inline constexpr UINT32 SIGNATURE_HEADER_SIZE_OFFSET = 20;
inline constexpr UINT32 SIGNATURE_SIZE_OFFSET = 24;
inline constexpr UINT32 SIGNATURE_OWNER_SIZE = 16;
// 28-byte header, an owner GUID and one data byte.
inline constexpr UINT32 SIGNATURE_LIST_MIN_SIZE = 45;
inline constexpr UINT64 SIGNATURE_LISTS_MAX_SIZE = 0x30000;

// The signature types a key database may hold, in the order they are searched.
inline constexpr EFI_GUID KnownSignatureTypes[] = {
    EFI_CERT_X509_SHA256_GUID,    EFI_CERT_X509_SHA384_GUID,  EFI_CERT_X509_SHA512_GUID,
    EFI_CERT_SHA256_GUID,         EFI_CERT_X509_GUID,         EFI_CERT_RSA2048_GUID,
    EFI_CERT_RSA2048_SHA256_GUID, EFI_CERT_RSA2048_SHA1_GUID, EFI_CERT_EXTERNAL_MANAGEMENT_GUID,
};

// Checks a key database payload before it is stored: EFI_SUCCESS when it is a
// well-formed sequence of lists of known types (the first certificate of every
// EFI_CERT_X509_GUID list must parse); EFI_SECURITY_VIOLATION for an empty,
// oversized or missing payload or one whose first list is cut short;
// EFI_INVALID_PARAMETER for a malformed list or one of another type.  The
// first bad list decides.  A trailing remainder shorter than the size it
// declares, after at least one accepted list, ends the walk with EFI_SUCCESS
// and stays in the payload.
[[nodiscard]] EFI_STATUS ValidateSignatureLists(Driver& d, const void* data, UINT64 size);

// One list of a stored sequence, read through ReadSignatureList.
struct SignatureListView {
  const UINT8* List;  // first byte of the list
  const UINT8* Type;  // its 16-byte SignatureType
  UINT32 ListSize;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
  UINT64 EntryCount;  // whole entries inside the list; 0 when an entry cannot hold its owner

  const UINT8* Entry(UINT64 i) const {
    return List + SIGNATURE_LIST_HEADER_SIZE + HeaderSize + i * SignatureSize;
  }
  // An entry's SignatureData (after its owner GUID) and its size.
  const UINT8* EntryData(UINT64 i) const { return Entry(i) + SIGNATURE_OWNER_SIZE; }
  UINT64 EntryDataSize() const { return UINT64(SignatureSize) - SIGNATURE_OWNER_SIZE; }
};

// Reads the list at `data`, `remaining` bytes before the end of the variable's
// data.  Stored lists passed ValidateSignatureLists when they were written,
// but whatever their bytes now, nothing outside the data is read and nothing
// is divided by zero: false (the walk ends) when the remainder cannot hold a
// list header, or the list is shorter than its own header or longer than the
// remainder.  A list whose SignatureSize cannot hold an owner GUID (below 16,
// 0 included) reports no entries, and so do the bytes after its last whole entry.
[[nodiscard]] bool ReadSignatureList(const UINT8* data, UINT64 remaining, SignatureListView* view);
