// The certificate parser: a small DER reader, an X.509 (RFC 5280) parser and
// the block pool it takes its memory from.
//
// The parse is a well-formedness test for the certificates written into "PK",
// "KEK" and the image-security databases: what decides acceptance is exactly
// which DER structures the parser insists on, which it skips, and where the
// pool runs out.  The parsed record lives in the pool until the next
// CertPoolReset; no field of it is compared with anything (the validity period
// is never compared with a clock, the certificate's signature is never
// verified).  The record points into the caller's bytes for the key, the
// signature and the DER as a whole; only the serial number and the name
// attribute values are copied.
//
// Invariants every reader keeps:
//  1. DerReadElement never accepts an element whose content runs past the end
//     it is given, and every reader above it passes on the end of the
//     enclosing element or input, so no read leaves the caller's bytes.
//  2. Readers answer EFI_SUCCESS, or EFI_INVALID_PARAMETER for bytes they do
//     not accept; any failure makes ParseX509Certificate answer null.
#pragma once

#include "platform/uefi.h"

// ---- DER -------------------------------------------------------------------------

inline constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
inline constexpr UINT8 DER_CLASS_APPLICATION = 1;
inline constexpr UINT8 DER_CLASS_CONTEXT = 2;
inline constexpr UINT8 DER_CLASS_PRIVATE = 3;

inline constexpr UINT32 DER_TAG_BOOLEAN = 1;
inline constexpr UINT32 DER_TAG_INTEGER = 2;
inline constexpr UINT32 DER_TAG_BIT_STRING = 3;
inline constexpr UINT32 DER_TAG_OCTET_STRING = 4;
inline constexpr UINT32 DER_TAG_OID = 6;
inline constexpr UINT32 DER_TAG_SEQUENCE = 16;
inline constexpr UINT32 DER_TAG_SET = 17;
inline constexpr UINT32 DER_TAG_UTC_TIME = 23;
inline constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

// One identifier-and-length header.
struct DerElement {
  const UINT8* Content;  // first content byte
  UINT8 Identifier;      // the raw identifier byte
  UINT8 Class;           // bits 7-6 of the identifier (DER_CLASS_*)
  UINT8 Constructed;     // bit 5 of the identifier (recorded, never tested)
  UINT32 Tag;            // tag number
  UINT32 Length;         // content length
};

inline constexpr UINT64 DER_OID_MAX_ARCS = 20;
struct DerOid {
  UINT32 Arcs[DER_OID_MAX_ARCS];
  UINT64 Count;  // 0 to 20
};

// ---- the parsed certificate -----------------------------------------------------------

// X509NameAttribute.Type codes.
inline constexpr UINT32 X509_ATTR_DOMAIN_COMPONENT = 1;     // 0.9.2342.19200300.100.1.25
inline constexpr UINT32 X509_ATTR_COMMON_NAME = 2;          // 2.5.4.3
inline constexpr UINT32 X509_ATTR_COUNTRY = 3;              // 2.5.4.6
inline constexpr UINT32 X509_ATTR_LOCALITY = 4;             // 2.5.4.7
inline constexpr UINT32 X509_ATTR_STATE_OR_PROVINCE = 5;    // 2.5.4.8
inline constexpr UINT32 X509_ATTR_ORGANIZATION = 6;         // 2.5.4.10
inline constexpr UINT32 X509_ATTR_ORGANIZATIONAL_UNIT = 7;  // 2.5.4.11

struct X509NameAttribute {
  UINT32 Type;        // X509_ATTR_*
  const char* Value;  // NUL-terminated 8-bit copy in the pool
};

inline constexpr UINT64 X509_NAME_MAX_ATTRIBUTES = 20;
struct X509Name {
  X509NameAttribute Attributes[X509_NAME_MAX_ATTRIBUTES];
  UINT64 Count;
  const char* Email;  // NUL-terminated copy of the last emailAddress, or null
};

inline constexpr UINT32 CERT_FLAG_BASIC_CONSTRAINTS = 0x1;
inline constexpr UINT32 CERT_FLAG_PATH_LEN = 0x2;
inline constexpr UINT32 CERT_FLAG_KEY_USAGE = 0x4;

struct X509Certificate {
  UINT32 Version;  // 0, 1 or 2 for X.509 versions 1, 2 and 3
  UINT8 Serial[20];
  UINT64 SerialLength;  // serial bytes without leading zero bytes
  DerOid TbsSignatureAlgorithm;
  X509Name Issuer;
  X509Name Subject;
  UINT32 NotBefore;  // seconds since 1970-01-01 00:00:00; 0 for a time before 1970
  UINT32 NotAfter;
  DerOid PublicKeyAlgorithm;
  const UINT8* PublicKey;  // after the BIT STRING's unused-bits byte
  UINT64 PublicKeyLength;
  DerOid SignatureAlgorithm;
  const UINT8* Signature;  // after the BIT STRING's unused-bits byte
  UINT64 SignatureLength;
  UINT32 Flags;  // CERT_FLAG_*
  UINT32 CA;     // the cA BOOLEAN's raw byte, 0x00 or 0xFF
  UINT32 PathLen;
  UINT32 KeyUsage;     // named-bit mask: bit n of the BIT STRING is bit n here
  const UINT8* Der;    // the certificate's first byte
  UINT64 TotalLength;  // header plus content of the outer SEQUENCE
  UINT64 TbsOffset;    // offset of the TBSCertificate's header from Der
  UINT64 TbsLength;    // the TBSCertificate's header plus content
};

// ---- CertPool ------------------------------------------------------------------------
//
// One 65,536-byte region: the header, then the data area.  Blocks of 128-byte
// units are carved upward from DataStart; their 16-byte descriptors are added
// downward from Last (the region's last 16 bytes), so the two grow toward each
// other.  Blocks are never split or merged: a freed block is zeroed and reused
// whole by the first later request that fits (first fit from Current up to
// Last).  The data area is zeroed at reset, so every block handed out is
// zero-filled.

inline constexpr UINT64 CERT_POOL_REGION_SIZE = 65536;
inline constexpr UINT64 CERT_POOL_UNIT = 128;
inline constexpr UINT64 CERT_POOL_MAX_UNITS = 255;

struct CertDescriptor {
  UINT8* Block;
  UINT8 Units;  // block size in 128-byte units, 1 to 255; 0 only in the reset state
  UINT8 InUse;  // 1 in use, 0 free
  UINT8 Reserved[6];
};
static_assert(sizeof(CertDescriptor) == 16);
static_assert(offsetof(CertDescriptor, Block) == 0);
static_assert(offsetof(CertDescriptor, Units) == 8);
static_assert(offsetof(CertDescriptor, InUse) == 9);

struct CertPool {
  UINT8* DataStart;         // first byte after this header
  UINT64 DataSize;          // CERT_POOL_REGION_SIZE minus this header
  CertDescriptor* Current;  // lowest descriptor in use; null until the first reset
  CertDescriptor* Last;     // the descriptor slot in the region's last 16 bytes
};
static_assert(sizeof(CertPool) == 32);
static_assert(offsetof(CertPool, DataStart) == 0);
static_assert(offsetof(CertPool, DataSize) == 8);
static_assert(offsetof(CertPool, Current) == 16);
static_assert(offsetof(CertPool, Last) == 24);

struct Driver;

// Allocates the driver's pool region (SMM pool, EfiRuntimeServicesData) and
// lays its header out, unset (Current null).  Called once at start-up; on
// failure the driver runs without a pool and every certificate parse fails.
[[nodiscard]] EFI_STATUS CertPoolCreate(Driver& d);

// Lays a pool header out at the start of a caller-provided region of
// CERT_POOL_REGION_SIZE bytes and answers it; the pool is unset (Current null).
CertPool* CertPoolInit(void* region);

// A zero-filled block of at least `size` bytes, or null (no pool, more than
// 255 units, or no room left between the blocks and the descriptors).
void* CertPoolAlloc(CertPool* pool, UINT64 size);
// Marks the block free and zeroes it; a pointer that is not an in-use block is ignored.
void CertPoolFree(CertPool* pool, void* block);
// Forgets every block and zeroes the data area.
void CertPoolReset(CertPool* pool);

// ---- the parser -----------------------------------------------------------------------

// The parsed certificate in the pool, or null when the bytes are not an
// acceptable certificate or the pool is missing or exhausted.  Bytes after the
// certificate's outer SEQUENCE are ignored.
X509Certificate* ParseX509Certificate(CertPool* pool, const UINT8* der, UINT64 length);

// Internal readers, exposed for the tests: EFI_SUCCESS or EFI_INVALID_PARAMETER.
[[nodiscard]] EFI_STATUS DerReadElement(const UINT8* data, UINT64 length, DerElement* element);
[[nodiscard]] EFI_STATUS DerDecodeOid(const UINT8* content, UINT64 length, DerOid* oid);
[[nodiscard]] EFI_STATUS DerTimeToSeconds(const UINT8* text, UINT64 length, UINT32 tag,
                                          UINT32* seconds);
[[nodiscard]] EFI_STATUS DateToSeconds(UINT32 year, UINT32 month, UINT32 day, UINT32 hour,
                                       UINT32 minute, UINT32 second, UINT32* seconds);
[[nodiscard]] EFI_STATUS ParseDecimalField(const UINT8* text, UINT32 width, UINT32* value);
UINT32 BitStringToUint32(const UINT8* content, UINT64 length);
