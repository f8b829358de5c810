// PKCS #7 SignedData (RFC 2315) and X.509 certificates (RFC 5280) as the
// signature service reads them, over mbedTLS's DER, object-identifier, RSA
// and hash functions.  mbedTLS 2.28 has no PKCS #7 module, and its certificate
// parser refuses certificates that the signing tools' verifiers take (unknown
// critical extensions, unknown signature algorithms), so both structures are
// walked here: only what the service needs is kept, and everything else is
// checked for form alone, as OpenSSL's decoder checks it.
//
// Nothing here allocates except through mbedTLS (the RSA keys of the
// certificates and the certificate table of a SignedData), whose memory comes
// from the platform's pool (mbed_crypto_service.cpp).  Freestanding C++.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mbedtls/pk.h"

namespace mbedcrypto {

// A byte range of the input.
struct Span {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};

// One certificate.  Key is usable only when KeyOk (an RSA key mbedTLS reads).
struct Certificate {
  Span Der;        // the whole certificate
  Span Tbs;        // the TBSCertificate, which the issuer signed
  Span Serial;     // the serial number's INTEGER contents
  Span Issuer;     // the Name, tag and length included
  Span Subject;    // the same
  Span InnerAlg;   // TBSCertificate.signature, the whole AlgorithmIdentifier
  Span OuterAlg;   // Certificate.signatureAlgorithm, the same
  Span SigAlgOid;  // the contents of OuterAlg's OBJECT IDENTIFIER
  Span KeyAlgOid;  // the contents of the subject public key's algorithm identifier
  Span Signature;  // the BIT STRING's bits, without the unused-bits octet
  uint8_t SignatureUnusedBits = 0;
  mbedtls_pk_context Key = {};  // as mbedtls_pk_init leaves it
  bool KeyOk = false;
};

// Reads the certificate that starts `der` (bytes after it are ignored, as a
// DER decoder reading one object ignores them).  Free with FreeCertificate
// whatever the outcome.  A failed allocation of mbedTLS shows only as an
// unusable key: the service tells it apart (mbed_crypto_service.cpp).
bool ReadCertificate(Span der, Certificate* out);
void FreeCertificate(Certificate* c);

// Whether two DER Names are the same name: the same attributes in the same
// relative distinguished names, string values compared as UTF-8 with ASCII
// letters folded to lower case, leading and trailing white space dropped and
// inner runs of it taken as one space (RFC 5280 7.1; OpenSSL compares so).
bool SameName(Span a, Span b);

// Whether `subject`'s signature verifies with `issuer`'s key.
bool IssuerSigned(const Certificate& subject, const Certificate& issuer);

struct SignerInfo {
  Span IssuerName;       // issuerAndSerialNumber.issuer, the whole Name
  Span Serial;           // its serial number's INTEGER contents
  Span DigestAlgOid;     // digestAlgorithm's OBJECT IDENTIFIER contents
  Span SignedAttributes; // [0] IMPLICIT SET OF Attribute, tag and length included; empty when absent
  Span MessageDigest;    // the messageDigest attribute's OCTET STRING contents; empty when none
  bool HasMessageDigest = false;
  Span EncryptedDigest;  // the signature
};

struct SignedData {
  Certificate* Certs = nullptr;  // the certificates it carries, in order
  size_t CertCount = 0;
  bool HasSigner = false;
  SignerInfo FirstSigner;  // the first SignerInfo, when HasSigner
};

// Reads a SignedData, bare (as EFI_VARIABLE_AUTHENTICATION_2 holds it) or in
// a ContentInfo; false for malformed bytes or a failed allocation.  Free with
// FreeSignedData whatever the outcome.
bool ReadSignedData(Span der, SignedData* out);
void FreeSignedData(SignedData* sd);

// Whether the SignerInfo names SHA-256 as its digest algorithm.
bool UsesSha256(const SignerInfo& si);

// Whether two INTEGER contents hold the same value.
bool SameInteger(Span a, Span b);

// PKCS #1 v1.5 verification of `signature` over the SHA-256 `digest` with an
// RSA key; the signature must be exactly as long as the modulus.
bool VerifyRsaSha256(mbedtls_pk_context& key, const uint8_t digest[32], Span signature);

}  // namespace mbedcrypto
