// Authenticated variable writes: the check every SetVariable passes through in
// the core write, after the current copy of the variable has been found and
// its AuthState read from its head record, and before anything is written.
//
// Two schemes:
//  - time-based (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS): the data
//    starts with an EFI_VARIABLE_AUTHENTICATION_2 descriptor carrying a PKCS #7
//    SignedData; the only kind accepted for new variables;
//  - count-based (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS): an
//    EFI_VARIABLE_AUTHENTICATION descriptor with an RSA-2048/SHA-256 signature;
//    accepted only for variables that already carry the count-based bit, and
//    only with Attributes 0 (which the core write treats as a delete).
//
// What a stored variable's trailer ends up holding (through the writer):
//  - time-based key databases ("PK", "KEK", EFI_IMAGE_SECURITY_DATABASE_GUID)
//    and OsRecovery variables: Stamp = seconds of the latest accepted
//    timestamp, KeyDigest left as it was;
//  - other time-based variables: Stamp, and KeyDigest = the signer identifier
//    of their first accepted write (later writes must come from that signer);
//  - count-based variables: Stamp = the highest accepted monotonic count,
//    KeyDigest = SHA-256 of their public key.
//
// The AuthState belongs to the core write's request: changes made to it by a
// check that then fails are never stored, because the write does not happen.
// Nothing here changes a stored variable; MergeAppendedSignatures edits only
// the caller's new data, in place.  The digest buffers are driver-wide, so the
// checks are not re-entrant; nothing in them calls back into SetVariable.
#pragma once

#include "platform/uefi.h"
#include "store/format.h"

struct Driver;

// EFI_VARIABLE_AUTHENTICATION_2, little-endian, at the start of the data:
//   0  EFI_TIME TimeStamp (16)       Pad1, Nanosecond, TimeZone, Daylight, Pad2 0 unless appending
//   16 u32 AuthInfo.Hdr.dwLength     24 or more, at most DataSize - 16
//   20 u16 AuthInfo.Hdr.wRevision    ignored
//   22 u16 AuthInfo.Hdr.wCertificateType  WIN_CERT_TYPE_EFI_GUID
//   24 EFI_GUID AuthInfo.CertType    EFI_CERT_TYPE_PKCS7_GUID
//   40 CertData (dwLength - 24)      PKCS #7 SignedData
//   16 + dwLength                    the payload
inline constexpr UINT32 AUTH2_DWLENGTH_OFFSET = 16;
inline constexpr UINT32 AUTH2_CERT_TYPE_OFFSET = 22;
inline constexpr UINT32 AUTH2_CERT_GUID_OFFSET = 24;
inline constexpr UINT32 AUTH2_CERT_DATA_OFFSET = 40;
inline constexpr UINT32 AUTH2_MIN_SIZE = 40;
inline constexpr UINT32 AUTH2_MIN_DWLENGTH = 24;

// EFI_VARIABLE_AUTHENTICATION, fixed 560 bytes:
//   0   u64 MonotonicCount
//   8   u32 dwLength, 12 u16 wRevision (ignored)
//   14  u16 wCertificateType         WIN_CERT_TYPE_EFI_GUID
//   16  EFI_GUID CertType            EFI_CERT_TYPE_RSA2048_SHA256_GUID
//   32  EFI_GUID HashType            ignored
//   48  u8[256] PublicKey            RSA-2048 modulus
//   304 u8[256] Signature
//   560 the payload
inline constexpr UINT32 AUTH1_CERT_TYPE_OFFSET = 14;
inline constexpr UINT32 AUTH1_CERT_GUID_OFFSET = 16;
inline constexpr UINT32 AUTH1_PUBLIC_KEY_OFFSET = 48;
inline constexpr UINT32 AUTH1_SIGNATURE_OFFSET = 304;
inline constexpr UINT32 AUTH1_SIZE = 560;

// The check of one write.  attributes: the caller's; data/dataSize: advanced
// past the descriptor (and the size reduced by de-duplication on append) on
// success; existingData: the variable's current data, null when it does not
// exist; state: the AuthState from its head record (all zero for a new
// variable), updated for the writer.
// EFI_SUCCESS: the write goes ahead with the updated data, size and state (an
// empty payload is a delete when not appending).  EFI_ALREADY_STARTED: an
// append that adds nothing and changes no timestamp (the core write answers
// EFI_SUCCESS without writing).  Any other status is SetVariable's result.
[[nodiscard]] EFI_STATUS CheckAuthenticatedWrite(Driver& d, const CHAR16* name,
                                                 const EFI_GUID* guid, const UINT32* attributes,
                                                 void** data, UINTN* dataSize,
                                                 const void* existingData, UINTN existingDataSize,
                                                 AuthState* state);

// ---- the steps, exposed for the tests ----
// `attributes` is the combined value: the existing variable's kind OR the caller's attributes.

[[nodiscard]] EFI_STATUS CheckTimeBasedWrite(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                             UINT32 attributes, void** data, UINTN* dataSize,
                                             const void* existingData, UINTN existingDataSize,
                                             AuthState* state);
[[nodiscard]] EFI_STATUS CheckCountBasedWrite(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                              UINT32 attributes, void** data, UINTN* dataSize,
                                              const void* existingData, AuthState* state);
// Fills the driver's digest buffer with SHA-256 over the name (UCS-2 code
// units without the terminator), the GUID, the attributes (u32 LE), the
// descriptor's timestamp and the payload, after the service has confirmed the
// descriptor holds a usable SignedData.  The descriptor has been validated.
[[nodiscard]] EFI_STATUS HashTimeBasedData(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                           UINT32 attributes, const UINT8* descriptor,
                                           UINTN totalDataSize, UINTN* digestSize);
// The write is signed with the platform key itself (its certificate or RSA
// key): only PK's first list and its first entry are used.  The digest is the
// driver's digest buffer.
[[nodiscard]] EFI_STATUS VerifyAgainstPlatformKey(Driver& d, const void* signedData,
                                                  UINTN signedDataSize);
// The write is signed by a holder of one of the X.509 certificates of a key
// database; its RSA-2048 and hash entries are never used for verification.
[[nodiscard]] EFI_STATUS VerifyAgainstKeyDatabase(Driver& d, const CHAR16* databaseName,
                                                  const EFI_GUID* databaseGuid,
                                                  const void* signedData, UINTN signedDataSize);
// The count-based descriptor's signature over SHA-256(payload || MonotonicCount)
// verifies with `publicKey` (256-byte modulus, exponent 65537).
[[nodiscard]] EFI_STATUS VerifyRsa2048Sha256(Driver& d, const UINT8* descriptor,
                                             UINTN totalDataSize, const UINT8* publicKey);
// Removes from the new lists every entry whose SignatureData (never the owner)
// an existing list of the same type and SignatureSize already holds; a list
// left without entries goes whole, header included.
// EFI_ALREADY_STARTED when nothing remains, else EFI_SUCCESS.
[[nodiscard]] EFI_STATUS MergeAppendedSignatures(UINT8* newData, UINTN* newDataSize,
                                                 const void* existingData, UINTN existingDataSize);
