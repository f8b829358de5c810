/*
 * Answers hash, RSA and PKCS #7 requests with OpenSSL, behind a table of function pointers whose
 * self argument leads back to the object. Pkcs7Verify takes the longest path: LoadSignedData
 * parses the message, VerifySigner checks the first signer's signature over the caller's SHA-256
 * digest, and ChainsTo ties that signer to the trusted certificate where the operation asks for
 * it. Operations that return data build it in out_ and hand back a pointer into it, so such a
 * result holds only until a later call refills out_. Calls with a non-null self are logged in
 * calls_ before their other arguments are checked.
 */
#include "host/crypto_service.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include "secureboot/secureboot_guids.h"

namespace host {

namespace {

// The free function is a template argument, so the deleter needs no state and the many early
// returns below release what they hold.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

constexpr unsigned char kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x07, 0x02};

// Builds a DER tag and length. Lengths below 0x80 take one byte; longer ones take a count byte and
// then big-endian digits, which is why each digit is inserted at the front. Length 300 (0x012C)
// gives 82 01 2C after the tag.
std::vector<uint8_t> DerHeader(uint8_t tag, size_t length) {
  std::vector<uint8_t> out = {tag};
  if (length < 0x80) {
    out.push_back(uint8_t(length));
  } else {
    std::vector<uint8_t> digits;
    for (size_t n = length; n > 0; n >>= 8) digits.insert(digits.begin(), uint8_t(n));
    out.push_back(uint8_t(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  return out;
}

// Signing tools write either a bare SignedData (what UEFI's
// EFI_VARIABLE_AUTHENTICATION_2 holds) or one wrapped in a ContentInfo.  A
// ContentInfo's SEQUENCE starts with an OBJECT IDENTIFIER, a SignedData's with
// its INTEGER version; a bare one is wrapped before OpenSSL reads it.
Pkcs7Ptr LoadSignedData(const void* data, UINT64 size) {
  // The minimum size covers the reads of bytes[0] and bytes[1]; the upper limit leaves room for
  // the wrapper's headers, so the final length still fits an int.
  if (data == nullptr || size < 4 || size > UINT64(INT_MAX) / 2) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes[0] != 0x30) return nullptr;
  size_t header = 2;
  // Finds the first element inside the SEQUENCE. For 30 82 01 2C the low bits of 0x82 add 2 length
  // bytes, so header is 4. The count can reach 127, hence the comparison with size before
  // bytes[header] is read.
  if (bytes[1] & 0x80) header += bytes[1] & 0x7F;
  if (header >= size) return nullptr;

  std::vector<uint8_t> wrapped;
  const unsigned char* p = bytes;
  long length = long(size);
  if (bytes[header] != 0x06) {
    // Built from the inside out, because each header needs the length of what it encloses. For a
    // 300-byte input the 0xA0 element is 304 bytes, the 11 bytes of kSignedDataOid make it 315,
    // and the outer header 30 82 01 3B brings the total to 319.
    std::vector<uint8_t> explicit0 = DerHeader(0xA0, size);
    explicit0.insert(explicit0.end(), bytes, bytes + size);
    std::vector<uint8_t> content(std::begin(kSignedDataOid), std::end(kSignedDataOid));
    content.insert(content.end(), explicit0.begin(), explicit0.end());
    wrapped = DerHeader(0x30, content.size());
    wrapped.insert(wrapped.end(), content.begin(), content.end());
    p = wrapped.data();
    length = long(wrapped.size());
  }
  // d2i_PKCS7 advances p, and the parsed object keeps no reference to wrapped, which may therefore
  // die on return.
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, length));
  // d is a union, so the type must be checked before d.sign is read. Callers rely on this and use
  // d.sign without a check of their own.
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return nullptr;
  return p7;
}

X509Ptr LoadCertificate(const void* der, UINT64 size) {
  if (der == nullptr || size == 0 || size > UINT64(INT_MAX)) return nullptr;
  const auto* p = static_cast<const unsigned char*>(der);
  return X509Ptr(d2i_X509(nullptr, &p, long(size)));
}

// Only the first SignerInfo counts; further ones are ignored. The pointer belongs to p7 and must
// not be freed.
PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(signers, 0);
}

// Accepts null so that the result of FirstSigner can be passed straight in.
bool SignerUsesSha256(const PKCS7_SIGNER_INFO* si) {
  return si != nullptr && si->digest_alg != nullptr &&
         OBJ_obj2nid(si->digest_alg->algorithm) == NID_sha256;
}

bool Sha256(const void* data, size_t size, unsigned char out[32]) {
  unsigned int n = 0;
  return EVP_Digest(data, size, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

// Verifies a signature made over a SHA-256 digest (PKCS #1 v1.5 for RSA keys).
bool VerifyDigestSignature(EVP_PKEY* key, const unsigned char* digest, const unsigned char* sig,
                           size_t sigSize) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // The padding mode exists only for RSA; setting it on another key type would fail and refuse the
  // signature.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // Tells OpenSSL which digest was signed, so that for PKCS #1 v1.5 the hash identifier inside the
  // signature is checked as well as the 32 digest bytes.
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return false;
  // The call returns 0 for a mismatch and may return a negative value for an error, so only 1
  // counts as success.
  return EVP_PKEY_verify(ctx.get(), sig, sigSize, digest, 32) == 1;
}

// The signer's certificate, when its signature over `digest` verifies.
// `trusted` may stand in for a signer certificate the SignedData does not carry.
X509* VerifySigner(PKCS7* p7, const unsigned char* digest, X509* trusted) {
  // The certificate returned at the end is borrowed from p7 or is trusted itself: the caller must
  // keep both alive while using it and must not free it.
  PKCS7_SIGNER_INFO* si = FirstSigner(p7);
  if (!SignerUsesSha256(si) || si->issuer_and_serial == nullptr || si->enc_digest == nullptr) {
    return nullptr;
  }
  X509* signer = nullptr;
  if (p7->d.sign->cert != nullptr) {
    signer = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                            si->issuer_and_serial->serial);
  }
  // Issuer and serial must both match, since a serial number is unique only within one issuer.
  if (signer == nullptr && trusted != nullptr &&
      X509_NAME_cmp(X509_get_issuer_name(trusted), si->issuer_and_serial->issuer) == 0 &&
      ASN1_INTEGER_cmp(X509_get0_serialNumber(trusted), si->issuer_and_serial->serial) == 0) {
    signer = trusted;
  }
  if (signer == nullptr) return nullptr;
  EVP_PKEY* key = X509_get0_pubkey(signer);
  if (key == nullptr) return nullptr;

  unsigned char signedDigest[32];
  STACK_OF(X509_ATTRIBUTE)* attrs = si->auth_attr;
  if (attrs != nullptr && sk_X509_ATTRIBUTE_num(attrs) > 0) {
    // Signed attributes: their messageDigest stands for the content, and the
    // signature covers their DER (as a SET OF, RFC 2315 9.3).
    ASN1_OCTET_STRING* md = PKCS7_digest_from_attributes(attrs);
    // Without this comparison the signature would vouch for the attributes alone, and a digest of
    // other content would pass.
    if (md == nullptr || ASN1_STRING_length(md) != 32 ||
        std::memcmp(ASN1_STRING_get0_data(md), digest, 32) != 0) {
      return nullptr;
    }
    unsigned char* der = nullptr;
    // PKCS7_ATTR_VERIFY encodes the attributes in the order they were received; sorting them again
    // could change the bytes that were signed. With der null, OpenSSL allocates the buffer, which
    // is freed below once hashed.
    const int derLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs), &der,
                                        ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (derLength <= 0) return nullptr;
    const bool hashed = Sha256(der, size_t(derLength), signedDigest);
    OPENSSL_free(der);
    if (!hashed) return nullptr;
  } else {
    // With no signed attributes the signature covers the content digest directly.
    std::memcpy(signedDigest, digest, 32);
  }
  if (!VerifyDigestSignature(key, signedDigest, ASN1_STRING_get0_data(si->enc_digest),
                             size_t(ASN1_STRING_length(si->enc_digest)))) {
    return nullptr;
  }
  return signer;
}

// Whether `cert` chains to `trusted` through the certificates the SignedData
// carries: each link's issuer name is the next one's subject and its signature
// verifies with the next one's key.  A chain that ends at the trusted
// certificate is enough; neither validity periods nor purposes are checked.
bool ChainsTo(X509* cert, X509* trusted, STACK_OF(X509)* carried) {
  X509* current = cert;
  // At most 8 certificates are visited, which also ends the walk when carried certificates have
  // signed each other in a circle.
  for (int depth = 0; depth < 8 && current != nullptr; ++depth) {
    if (X509_cmp(current, trusted) == 0) return true;
    // The trusted certificate is tried as issuer before the carried ones, so it need not be in the
    // SignedData itself.
    if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(trusted)) == 0 &&
        X509_verify(current, X509_get0_pubkey(trusted)) == 1) {
      return true;
    }
    X509* next = nullptr;
    for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i) {
      X509* candidate = sk_X509_value(carried, i);
      // A self-signed certificate is its own issuer and would otherwise be picked again until the
      // depth runs out.
      if (candidate == current) continue;
      if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(candidate)) == 0 &&
          X509_verify(current, X509_get0_pubkey(candidate)) == 1) {
        // The first candidate whose name and key both fit becomes the next link; the walk does not
        // come back to try another.
        next = candidate;
        break;
      }
    }
    current = next;
  }
  return false;
}

}  // namespace

// Names the signer for display without verifying anything. The result is the subject of the
// carried certificate that matches the SignerInfo, else its issuer and serial, or an empty string
// when the data does not parse or has no usable signer.
std::string SignerDescription(const void* signedData, uint64_t size) {
  Pkcs7Ptr p7 = LoadSignedData(signedData, size);
  if (!p7) return {};
  PKCS7_SIGNER_INFO* si = FirstSigner(p7.get());
  if (si == nullptr || si->issuer_and_serial == nullptr) return {};
  auto oneLine = [](const X509_NAME* n) {
    char buf[512];
    // X509_NAME_oneline cuts a long name to fit buf and still terminates it.
    X509_NAME_oneline(n, buf, sizeof buf);
    return std::string(buf);
  };
  // The certificate the SignerInfo names, when the SignedData carries it.
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509* x = sk_X509_value(certs, i);
    if (X509_NAME_cmp(X509_get_issuer_name(x), si->issuer_and_serial->issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get_serialNumber(x), si->issuer_and_serial->serial) == 0)
      return oneLine(X509_get_subject_name(x));
  }
  std::string serial;
  const ASN1_INTEGER* n = si->issuer_and_serial->serial;
  static const char kDigits[] = "0123456789abcdef";
  // Each byte gives two digits, high half first, so 0A F3 becomes "0af3" with its leading zero
  // kept.
  for (int i = 0; i < n->length; ++i) serial += std::string{kDigits[n->data[i] >> 4], kDigits[n->data[i] & 15]};
  return "issuer " + oneLine(si->issuer_and_serial->issuer) + ", serial " + serial;
}

HostCryptoService::HostCryptoService() {
  // Self casts a table pointer to the whole object. That holds only for a standard-layout class
  // with table_ as its first member, and this assertion guards the layout half of the rule.
  static_assert(std::is_standard_layout_v<HostCryptoService>);
  table_.VerifyRsaSignature = &HostCryptoService::VerifyRsaSignature;
  table_.Pkcs7Verify = &HostCryptoService::Pkcs7Verify;
  table_.HashData = &HostCryptoService::HashData;
}

HostCryptoService* HostCryptoService::Self(CryptoService* self) {
  return reinterpret_cast<HostCryptoService*>(self);
}

// Hashes the buffers in order as one message, so splitting the same bytes differently gives the
// same digest. A count of 0 gives the digest of the empty message.
EFI_STATUS EFIAPI HostCryptoService::HashData(CryptoService* self, const EFI_GUID* algorithm,
                                              UINT64 count, const void* const* buffers,
                                              const UINT64* sizes, void* digest) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  Self(self)->calls_.push_back("HashData");
  if (algorithm == nullptr || digest == nullptr || (count > 0 && (buffers == nullptr || sizes == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEquals(algorithm, &EFI_HASH_ALGORITHM_SHA256_GUID)) return EFI_UNSUPPORTED;
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return EFI_DEVICE_ERROR;
  for (UINT64 i = 0; i < count; ++i) {
    // Comes before the null test, so a null buffer of size 0 is accepted and adds nothing.
    if (sizes[i] == 0) continue;
    if (buffers[i] == nullptr) return EFI_INVALID_PARAMETER;
    if (EVP_DigestUpdate(ctx.get(), buffers[i], sizes[i]) != 1) return EFI_DEVICE_ERROR;
  }
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), static_cast<unsigned char*>(digest), &n) != 1 || n != 32) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostCryptoService::VerifyRsaSignature(CryptoService* self, const CryptoBlob* key,
                                                        const CryptoBlob* digest,
                                                        const void* signature, UINT64 signatureSize,
                                                        UINT32 flags) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  Self(self)->calls_.push_back("VerifyRsaSignature");
  if (key == nullptr || digest == nullptr || signature == nullptr || key->Data == nullptr ||
      digest->Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only one combination is supported. The exact sizes checked here also justify the int cast of
  // key->Size and the 32 digest bytes that VerifyDigestSignature reads without being told a
  // length.
  if (!GuidEquals(&key->Algorithm, &EFI_CERT_RSA2048_GUID) || key->Size != RSA2048_MODULUS_SIZE ||
      !GuidEquals(&digest->Algorithm, &EFI_HASH_ALGORITHM_SHA256_GUID) ||
      digest->Size != SHA256_DIGEST_SIZE || signatureSize != RSA2048_MODULUS_SIZE ||
      flags != RSA_FLAGS_PKCS1_V15) {
    return EFI_UNSUPPORTED;
  }
  // The key blob is the bare modulus, read as a big-endian number; the exponent is not part of it
  // and is fixed at 65537.
  BignumPtr n(BN_bin2bn(static_cast<const unsigned char*>(key->Data), int(key->Size), nullptr));
  BignumPtr e(BN_new());
  if (!n || !e || BN_set_word(e.get(), 65537) != 1) return EFI_OUT_OF_RESOURCES;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return EFI_OUT_OF_RESOURCES;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return EFI_SECURITY_VIOLATION;  // not a usable modulus
  }
  // Takes ownership of the key that EVP_PKEY_fromdata created.
  PkeyPtr pkey(raw);
  const bool ok = VerifyDigestSignature(pkey.get(), static_cast<const unsigned char*>(digest->Data),
                                        static_cast<const unsigned char*>(signature), signatureSize);
  return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI HostCryptoService::Pkcs7Verify(CryptoService* self, const void* signedData,
                                                 UINT64 signedDataSize, const void* trustedCert,
                                                 UINT64 trustedCertSize, void** inOutData,
                                                 UINT64* inOutSize, UINT8 operation, UINT32 flags) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  HostCryptoService& service = *Self(self);
  // std::to_string turns the UINT8 into a number, so operation 1 is logged as "Pkcs7Verify:1" and
  // not as a control character.
  service.calls_.push_back("Pkcs7Verify:" + std::to_string(operation));
  // *inOutData is the input digest, or the one-byte answer buffer of the check operation, so it
  // must point somewhere even for operations that replace it.
  if (inOutData == nullptr || *inOutData == nullptr || inOutSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A parse failure is not reported here because its status depends on the operation:
  // EFI_INVALID_PARAMETER for the check, EFI_SECURITY_VIOLATION for the rest.
  Pkcs7Ptr p7 = LoadSignedData(signedData, signedDataSize);

  if (operation == PKCS7_OP_CHECK_SIGNED_DATA) {
    if (flags != PKCS7_FLAGS_CHECK) return EFI_INVALID_PARAMETER;
    if (!p7) return EFI_INVALID_PARAMETER;
    // 1: a SignedData whose signer can be checked against a SHA-256 digest,
    // the only kind of digest the driver computes.
    *static_cast<UINT8*>(*inOutData) = SignerUsesSha256(FirstSigner(p7.get())) ? 1 : 0;
    return EFI_SUCCESS;
  }

  if (operation != PKCS7_OP_VERIFY && operation != PKCS7_OP_VERIFY_GET_SIGNER_CERT &&
      operation != PKCS7_OP_GET_SIGNER_ID && operation != PKCS7_OP_GET_SIGNER_MODULUS) {
    return EFI_UNSUPPORTED;
  }
  if (flags != PKCS7_FLAGS_DIGEST || *inOutSize != SHA256_DIGEST_SIZE) return EFI_INVALID_PARAMETER;
  if (!p7) return EFI_SECURITY_VIOLATION;
  unsigned char digest[32];
  std::memcpy(digest, *inOutData, sizeof(digest));

  // The signer ID and modulus operations prove only that the signature matches a certificate
  // carried in the SignedData, not that anyone trusts it. For them trusted stays null and
  // trustedCert is not read.
  const bool needsTrust = operation == PKCS7_OP_VERIFY || operation == PKCS7_OP_VERIFY_GET_SIGNER_CERT;
  X509Ptr trusted;
  if (needsTrust) {
    trusted = LoadCertificate(trustedCert, trustedCertSize);
    if (!trusted) return EFI_SECURITY_VIOLATION;
  }
  X509* signer = VerifySigner(p7.get(), digest, trusted.get());
  if (signer == nullptr) return EFI_SECURITY_VIOLATION;
  if (needsTrust && !ChainsTo(signer, trusted.get(), p7->d.sign->cert)) return EFI_SECURITY_VIOLATION;

  // PKCS7_OP_VERIFY returns at once and leaves the caller's pointer and size alone; the other
  // cases fill out_ and break to the common exit, which points the caller at it. No default is
  // needed, as other operations were refused above.
  switch (operation) {
    case PKCS7_OP_VERIFY:
      return EFI_SUCCESS;
    case PKCS7_OP_VERIFY_GET_SIGNER_CERT: {
      const int n = i2d_X509(signer, nullptr);
      if (n <= 0) return EFI_DEVICE_ERROR;
      service.out_.assign(size_t(n), 0);
      // i2d_X509 advances the pointer it is given, so it gets a copy; the first call with null
      // only measured the length.
      unsigned char* p = service.out_.data();
      i2d_X509(signer, &p);
      break;
    }
    case PKCS7_OP_GET_SIGNER_MODULUS: {
      EVP_PKEY* key = X509_get0_pubkey(signer);
      // Must start as null so that EVP_PKEY_get_bn_param allocates the number, which BignumPtr
      // then owns.
      BIGNUM* raw = nullptr;
      if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048 ||
          EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
        return EFI_SECURITY_VIOLATION;  // the signer holds no RSA-2048 key
      }
      BignumPtr n(raw);
      service.out_.assign(RSA2048_MODULUS_SIZE, 0);
      // Pads with leading zeros to the full modulus size, so the result has a fixed length and the
      // form VerifyRsaSignature expects as key data.
      if (BN_bn2binpad(n.get(), service.out_.data(), int(RSA2048_MODULUS_SIZE)) != int(RSA2048_MODULUS_SIZE)) {
        return EFI_SECURITY_VIOLATION;
      }
      break;
    }
    case PKCS7_OP_GET_SIGNER_ID: {
      // The 32-byte signer identifier is the SHA-256 of the signer
      // certificate's DER: stable for one certificate, different for any other.
      unsigned char* der = nullptr;
      const int n = i2d_X509(signer, &der);
      if (n <= 0) return EFI_DEVICE_ERROR;
      service.out_.assign(32, 0);
      const bool hashed = Sha256(der, size_t(n), service.out_.data());
      OPENSSL_free(der);
      if (!hashed) return EFI_DEVICE_ERROR;
      break;
    }
  }
  *inOutData = service.out_.data();
  *inOutSize = service.out_.size();
  return EFI_SUCCESS;
}

}  // namespace host
