// The host's signature-verification and hashing service, on OpenSSL's libcrypto.
//
// It stands for the firmware component that publishes protocol
// CRYPTO_SERVICE_PROTOCOL_GUID (secureboot/secureboot_guids.h) and implements
// the three operations of secureboot/crypto_service.h with real cryptography:
//
//   HashData            SHA-256 over the buffers in order (no other algorithm).
//   VerifyRsaSignature  RSA-2048 PKCS #1 v1.5 verification of a SHA-256 digest
//                       with the given modulus and the exponent 65537.
//   Pkcs7Verify         PKCS #7 SignedData, bare or wrapped in a ContentInfo,
//                       checked against the driver's precomputed digest instead
//                       of the signed content.  The first SignerInfo is the
//                       signer.  With signed attributes, their messageDigest
//                       must equal the digest and the signature must verify
//                       over the DER of the signed attributes; without them
//                       the signature must verify over the digest itself.
//                       Operations 1 and 8 also require the signer's
//                       certificate to chain to the trusted certificate (a
//                       chain ending at it is enough; no validity period or
//                       purpose is checked, as firmware has no trustworthy clock).
//
// Buffers it returns (the signer's certificate, the modulus, the signer
// identifier) stay valid until its next call.  Install `Interface()` in the
// SMM protocol database under CRYPTO_SERVICE_PROTOCOL_GUID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "secureboot/crypto_service.h"

namespace host {

// Who signed a PKCS #7 SignedData (bare or in a ContentInfo), as OpenSSL
// prints names on one line: the subject of the first signer's certificate
// when the SignedData carries it, else "issuer <name>, serial <hex>" of the
// first SignerInfo; empty when the bytes are no SignedData with a signer.
std::string SignerDescription(const void* signedData, uint64_t size);

class HostCryptoService {
 public:
  HostCryptoService();
  HostCryptoService(const HostCryptoService&) = delete;
  HostCryptoService& operator=(const HostCryptoService&) = delete;

  CryptoService* Interface() { return &table_; }

  // Every call in order, for tests of the calling sequence:
  // "HashData", "VerifyRsaSignature", "Pkcs7Verify:<operation>".
  const std::vector<std::string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  static HostCryptoService* Self(CryptoService* self);
  static EFI_STATUS EFIAPI VerifyRsaSignature(CryptoService* self, const CryptoBlob* key,
                                              const CryptoBlob* digest, const void* signature,
                                              UINT64 signatureSize, UINT32 flags);
  static EFI_STATUS EFIAPI Pkcs7Verify(CryptoService* self, const void* signedData,
                                       UINT64 signedDataSize, const void* trustedCert,
                                       UINT64 trustedCertSize, void** inOutData, UINT64* inOutSize,
                                       UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI HashData(CryptoService* self, const EFI_GUID* algorithm, UINT64 count,
                                    const void* const* buffers, const UINT64* sizes, void* digest);

  CryptoService table_;  // first: the interface pointer leads back to this object
  std::vector<uint8_t> out_;
  std::vector<std::string> calls_;
};

}  // namespace host
