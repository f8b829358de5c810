// The core's view of the firmware's signature-verification and hashing
// service (protocol CRYPTO_SERVICE_PROTOCOL_GUID, secureboot/secureboot_guids.h).
//
// The service belongs to another firmware component; the driver finds it with
// the SMM protocol lookup (LocateCryptoService) and relies only on the calls,
// arguments and results written here.  Every operation takes the interface
// pointer first.  Slot order is part of the protocol: never reorder.
#pragma once

#include "platform/uefi.h"

// A key or a digest as VerifyRsaSignature takes it.
struct CryptoBlob {
  // EFI_CERT_RSA2048_GUID for a key, EFI_HASH_ALGORITHM_SHA256_GUID for a digest.
  EFI_GUID Algorithm;
  UINT32 Size;
  const void* Data;
};
static_assert(sizeof(CryptoBlob) == 32);
static_assert(offsetof(CryptoBlob, Algorithm) == 0);
static_assert(offsetof(CryptoBlob, Size) == 16);
static_assert(offsetof(CryptoBlob, Data) == 24);

// Pkcs7Verify operation codes and the flags the driver passes with them.
//   PKCS7_OP_CHECK_SIGNED_DATA (flags 1): InOutData points to a one-byte result
//     set to 0; relied on: success and the byte InOutData then points to is 1.
//   PKCS7_OP_VERIFY (flags 2): TrustedCert is an X.509 certificate; InOutData is
//     the 32-byte digest; success = signed by a holder of that certificate.
//   PKCS7_OP_VERIFY_GET_SIGNER_CERT (flags 2): as PKCS7_OP_VERIFY; on return
//     InOutData/InOutSize describe the signer's certificate.
//   PKCS7_OP_GET_SIGNER_MODULUS (flags 2): no trusted certificate; on return
//     InOutData/InOutSize describe the signer's RSA-2048 public modulus.
//   PKCS7_OP_GET_SIGNER_ID (flags 2): no trusted certificate; on return
//     InOutData points to 32 bytes identifying the signer.
// Buffers the service returns stay valid until its next call.
inline constexpr UINT8 PKCS7_OP_VERIFY = 1;
inline constexpr UINT8 PKCS7_OP_CHECK_SIGNED_DATA = 6;
inline constexpr UINT8 PKCS7_OP_VERIFY_GET_SIGNER_CERT = 8;
inline constexpr UINT8 PKCS7_OP_GET_SIGNER_ID = 9;
inline constexpr UINT8 PKCS7_OP_GET_SIGNER_MODULUS = 11;
inline constexpr UINT32 PKCS7_FLAGS_CHECK = 1;
inline constexpr UINT32 PKCS7_FLAGS_DIGEST = 2;

// VerifyRsaSignature's only flag: PKCS #1 v1.5 signature of a digest.
inline constexpr UINT32 RSA_FLAGS_PKCS1_V15 = 1;

inline constexpr UINT32 SHA256_DIGEST_SIZE = 32;
inline constexpr UINT32 RSA2048_MODULUS_SIZE = 256;

struct CryptoService {
  // Laid out by hand: clang-format would break each member before its parameter list.
  // clang-format off
  // Success only when `signature` over the digest verifies with the key.
  EFI_STATUS(EFIAPI* VerifyRsaSignature)(CryptoService* self, const CryptoBlob* key,
                                         const CryptoBlob* digest, const void* signature,
                                         UINT64 signatureSize, UINT32 flags);
  // PKCS #7 SignedData processing, given the driver's precomputed digest
  // instead of the signed content; see the operation codes above.
  EFI_STATUS(EFIAPI* Pkcs7Verify)(CryptoService* self, const void* signedData,
                                  UINT64 signedDataSize, const void* trustedCert,
                                  UINT64 trustedCertSize, void** inOutData, UINT64* inOutSize,
                                  UINT8 operation, UINT32 flags);
  // The hash named by `algorithm` over the buffers in array order.
  EFI_STATUS(EFIAPI* HashData)(CryptoService* self, const EFI_GUID* algorithm, UINT64 count,
                               const void* const* buffers, const UINT64* sizes, void* digest);
  // clang-format on
};
static_assert(offsetof(CryptoService, VerifyRsaSignature) == 0);
static_assert(offsetof(CryptoService, Pkcs7Verify) == 8);
static_assert(offsetof(CryptoService, HashData) == 16);
