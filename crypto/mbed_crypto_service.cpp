#include "mbed_crypto_service.h"

#include "mbedtls/platform.h"
#include "mbedtls/rsa.h"
#include "mbedtls/sha256.h"
#include "platform/mem.h"
#include "secureboot/secureboot_guids.h"
#include "signed_data.h"

using mbedcrypto::Certificate;
using mbedcrypto::SignedData;
using mbedcrypto::SignerInfo;
using mbedcrypto::Span;

namespace {

// ---- mbedTLS's memory: the pool of the service making the call -------------------------------

const PlatformOps* gPool = nullptr;
bool gAllocationFailed = false;  // since the current call began

void* PoolCalloc(size_t count, size_t size) {
  void* p = nullptr;
  size_t total = count * size;
  if (gPool == nullptr || (size != 0 && count > ~size_t(0) / size)) {
    gAllocationFailed = true;
    return nullptr;
  }
  if (total == 0) total = 1;
  if (gPool->SmmAllocatePool(gPool->Context, EfiRuntimeServicesData, total, &p) != EFI_SUCCESS || p == nullptr) {
    gAllocationFailed = true;
    return nullptr;
  }
  SetMem(p, total, 0);
  return p;
}

void PoolFree(void* p) {
  if (p != nullptr && gPool != nullptr) (void)gPool->SmmFreePool(gPool->Context, p);
}

// Points mbedTLS at `pool` for one call.  Everything mbedTLS allocates inside
// the call is freed inside it, so the hooks need not be put back.
class CallScope {
 public:
  explicit CallScope(const PlatformOps* pool) {
    gPool = pool;
    gAllocationFailed = false;
    (void)mbedtls_platform_set_calloc_free(PoolCalloc, PoolFree);
  }
  // A refusal stands, unless it came from memory the pool would not give.
  static EFI_STATUS Refuse(EFI_STATUS status) { return gAllocationFailed ? EFI_OUT_OF_RESOURCES : status; }
};

// ---- PKCS #7 verification against the driver's digest --------------------------------------

class SignedDataScope {
 public:
  SignedData Data;
  Certificate Trusted;
  bool HaveTrusted = false;
  ~SignedDataScope() {
    mbedcrypto::FreeSignedData(&Data);
    if (HaveTrusted) mbedcrypto::FreeCertificate(&Trusted);
  }
};

bool IsSignerOf(const Certificate& c, const SignerInfo& si) {
  return mbedcrypto::SameInteger(c.Serial, si.Serial) && mbedcrypto::SameName(c.Issuer, si.IssuerName);
}

// The signer's certificate, when its signature over `digest` verifies: the
// carried certificate the SignerInfo names, else `trusted` when it names that.
// With signed attributes, their messageDigest stands for the content and the
// signature covers their DER as a SET OF (RFC 2315 9.3); without them the
// signature covers the digest itself.
const Certificate* VerifySigner(SignedData& sd, const uint8_t digest[32], Certificate* trusted) {
  const SignerInfo& si = sd.FirstSigner;
  if (!sd.HasSigner || !mbedcrypto::UsesSha256(si)) return nullptr;
  Certificate* signer = nullptr;
  for (size_t i = 0; i < sd.CertCount && signer == nullptr; ++i) {
    if (IsSignerOf(sd.Certs[i], si)) signer = &sd.Certs[i];
  }
  if (signer == nullptr && trusted != nullptr && IsSignerOf(*trusted, si)) signer = trusted;
  if (signer == nullptr || !signer->KeyOk) return nullptr;

  uint8_t signedDigest[32];
  if (si.SignedAttributes.Size != 0) {
    if (!si.HasMessageDigest || si.MessageDigest.Size != 32 || CompareMem(si.MessageDigest.Data, digest, 32) != 0) {
      return nullptr;
    }
    // The [0] IMPLICIT tag becomes the SET OF tag it stands for.
    const uint8_t setTag = 0x31;
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    const bool hashed = mbedtls_sha256_starts_ret(&ctx, 0) == 0 && mbedtls_sha256_update_ret(&ctx, &setTag, 1) == 0 &&
                        mbedtls_sha256_update_ret(&ctx, si.SignedAttributes.Data + 1, si.SignedAttributes.Size - 1) == 0 &&
                        mbedtls_sha256_finish_ret(&ctx, signedDigest) == 0;
    mbedtls_sha256_free(&ctx);
    if (!hashed) return nullptr;
  } else {
    CopyMem(signedDigest, digest, 32);
  }
  return mbedcrypto::VerifyRsaSha256(signer->Key, signedDigest, si.EncryptedDigest) ? signer : nullptr;
}

// Whether `cert` chains to `trusted` through the certificates the SignedData
// carries: each link's issuer name is the next one's subject and its signature
// verifies with the next one's key.  A chain that ends at the trusted
// certificate is enough; neither validity periods nor purposes are checked,
// as firmware has no clock to trust.  Eight links at most.
bool ChainsTo(const Certificate* cert, const Certificate& trusted, const SignedData& sd) {
  const Certificate* current = cert;
  for (int depth = 0; depth < 8 && current != nullptr; ++depth) {
    if (current->Der.Size == trusted.Der.Size && CompareMem(current->Der.Data, trusted.Der.Data, trusted.Der.Size) == 0)
      return true;
    if (mbedcrypto::SameName(current->Issuer, trusted.Subject) && mbedcrypto::IssuerSigned(*current, trusted))
      return true;
    const Certificate* next = nullptr;
    for (size_t i = 0; i < sd.CertCount && next == nullptr; ++i) {
      const Certificate& candidate = sd.Certs[i];
      if (&candidate != current && mbedcrypto::SameName(current->Issuer, candidate.Subject) &&
          mbedcrypto::IssuerSigned(*current, candidate)) {
        next = &candidate;
      }
    }
    current = next;
  }
  return false;
}

bool Sha256(Span data, uint8_t out[32]) { return mbedtls_sha256_ret(data.Data, data.Size, out, 0) == 0; }

}  // namespace

// ---- the service ---------------------------------------------------------------------------------

MbedCryptoService::MbedCryptoService(const PlatformOps* pool) : pool_(pool) {
  table_.VerifyRsaSignature = &MbedCryptoService::VerifyRsaSignature;
  table_.Pkcs7Verify = &MbedCryptoService::Pkcs7Verify;
  table_.HashData = &MbedCryptoService::HashData;
}

MbedCryptoService* MbedCryptoService::Self(CryptoService* self) { return reinterpret_cast<MbedCryptoService*>(self); }

void MbedCryptoService::Shutdown() {
  if (out_ != nullptr) (void)pool_->SmmFreePool(pool_->Context, out_);
  out_ = nullptr;
}

UINT8* MbedCryptoService::Output(UINTN size) {
  // The new buffer first: what it is filled from may be the last one returned.
  void* p = nullptr;
  if (pool_->SmmAllocatePool(pool_->Context, EfiRuntimeServicesData, size, &p) != EFI_SUCCESS || p == nullptr)
    return nullptr;
  return static_cast<UINT8*>(p);
}

EFI_STATUS EFIAPI MbedCryptoService::HashData(CryptoService* self, const EFI_GUID* algorithm, UINT64 count,
                                              const void* const* buffers, const UINT64* sizes, void* digest) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (algorithm == nullptr || digest == nullptr || (count > 0 && (buffers == nullptr || sizes == nullptr)))
    return EFI_INVALID_PARAMETER;
  if (!GuidEquals(algorithm, &EFI_HASH_ALGORITHM_SHA256_GUID)) return EFI_UNSUPPORTED;
  CallScope scope(Self(self)->pool_);
  mbedtls_sha256_context ctx;  // SHA-256 allocates nothing
  mbedtls_sha256_init(&ctx);
  EFI_STATUS status = mbedtls_sha256_starts_ret(&ctx, 0) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  for (UINT64 i = 0; i < count && status == EFI_SUCCESS; ++i) {
    if (sizes[i] == 0) continue;
    if (buffers[i] == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (mbedtls_sha256_update_ret(&ctx, static_cast<const unsigned char*>(buffers[i]), sizes[i]) != 0) {
      status = EFI_DEVICE_ERROR;
    }
  }
  if (status == EFI_SUCCESS && mbedtls_sha256_finish_ret(&ctx, static_cast<unsigned char*>(digest)) != 0)
    status = EFI_DEVICE_ERROR;
  mbedtls_sha256_free(&ctx);
  return status;
}

EFI_STATUS EFIAPI MbedCryptoService::VerifyRsaSignature(CryptoService* self, const CryptoBlob* key,
                                                        const CryptoBlob* digest, const void* signature,
                                                        UINT64 signatureSize, UINT32 flags) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (key == nullptr || digest == nullptr || signature == nullptr || key->Data == nullptr || digest->Data == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!GuidEquals(&key->Algorithm, &EFI_CERT_RSA2048_GUID) || key->Size != RSA2048_MODULUS_SIZE ||
      !GuidEquals(&digest->Algorithm, &EFI_HASH_ALGORITHM_SHA256_GUID) || digest->Size != SHA256_DIGEST_SIZE ||
      signatureSize != RSA2048_MODULUS_SIZE || flags != RSA_FLAGS_PKCS1_V15) {
    return EFI_UNSUPPORTED;
  }
  CallScope scope(Self(self)->pool_);
  // The modulus as given, the exponent 65537.
  static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
  mbedtls_rsa_context rsa;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  bool ok = mbedtls_rsa_import_raw(&rsa, static_cast<const unsigned char*>(key->Data), key->Size, nullptr, 0, nullptr,
                                   0, nullptr, 0, kExponent, sizeof kExponent) == 0 &&
            mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_get_len(&rsa) == RSA2048_MODULUS_SIZE &&
            mbedtls_rsa_pkcs1_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, SHA256_DIGEST_SIZE,
                                     static_cast<const unsigned char*>(digest->Data),
                                     static_cast<const unsigned char*>(signature)) == 0;
  mbedtls_rsa_free(&rsa);
  return ok ? EFI_SUCCESS : CallScope::Refuse(EFI_SECURITY_VIOLATION);
}

EFI_STATUS EFIAPI MbedCryptoService::Pkcs7Verify(CryptoService* self, const void* signedData, UINT64 signedDataSize,
                                                 const void* trustedCert, UINT64 trustedCertSize, void** inOutData,
                                                 UINT64* inOutSize, UINT8 operation, UINT32 flags) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  CallScope scope(Self(self)->pool_);
  return Self(self)->Pkcs7(signedData, signedDataSize, trustedCert, trustedCertSize, inOutData, inOutSize, operation,
                           flags);
}

EFI_STATUS MbedCryptoService::Pkcs7(const void* signedData, UINT64 signedDataSize, const void* trustedCert,
                                    UINT64 trustedCertSize, void** inOutData, UINT64* inOutSize, UINT8 operation,
                                    UINT32 flags) {
  if (inOutData == nullptr || *inOutData == nullptr || inOutSize == nullptr) return EFI_INVALID_PARAMETER;
  SignedDataScope s;
  const bool parsed =
      signedData != nullptr && mbedcrypto::ReadSignedData({static_cast<const uint8_t*>(signedData), signedDataSize}, &s.Data);

  if (operation == PKCS7_OP_CHECK_SIGNED_DATA) {
    if (flags != PKCS7_FLAGS_CHECK) return EFI_INVALID_PARAMETER;
    if (!parsed) return CallScope::Refuse(EFI_INVALID_PARAMETER);
    // 1: a SignedData whose signer can be checked against a SHA-256 digest,
    // the only kind of digest the driver computes.
    *static_cast<UINT8*>(*inOutData) = s.Data.HasSigner && mbedcrypto::UsesSha256(s.Data.FirstSigner) ? 1 : 0;
    return EFI_SUCCESS;
  }
  if (operation != PKCS7_OP_VERIFY && operation != PKCS7_OP_VERIFY_GET_SIGNER_CERT &&
      operation != PKCS7_OP_GET_SIGNER_ID && operation != PKCS7_OP_GET_SIGNER_MODULUS) {
    return EFI_UNSUPPORTED;
  }
  if (flags != PKCS7_FLAGS_DIGEST || *inOutSize != SHA256_DIGEST_SIZE) return EFI_INVALID_PARAMETER;
  if (!parsed) return CallScope::Refuse(EFI_SECURITY_VIOLATION);
  uint8_t digest[32];
  CopyMem(digest, *inOutData, sizeof digest);

  const bool needsTrust = operation == PKCS7_OP_VERIFY || operation == PKCS7_OP_VERIFY_GET_SIGNER_CERT;
  if (needsTrust) {
    s.HaveTrusted = true;
    if (trustedCert == nullptr || trustedCertSize == 0 ||
        !mbedcrypto::ReadCertificate({static_cast<const uint8_t*>(trustedCert), trustedCertSize}, &s.Trusted)) {
      return CallScope::Refuse(EFI_SECURITY_VIOLATION);
    }
  }
  const Certificate* signer = VerifySigner(s.Data, digest, needsTrust ? &s.Trusted : nullptr);
  if (signer == nullptr) return CallScope::Refuse(EFI_SECURITY_VIOLATION);
  if (needsTrust && !ChainsTo(signer, s.Trusted, s.Data)) return CallScope::Refuse(EFI_SECURITY_VIOLATION);
  if (operation == PKCS7_OP_VERIFY) return EFI_SUCCESS;

  UINT8* out = nullptr;
  UINTN size = 0;
  switch (operation) {
    case PKCS7_OP_VERIFY_GET_SIGNER_CERT:
      size = signer->Der.Size;
      if ((out = Output(size)) != nullptr) CopyMem(out, signer->Der.Data, size);
      break;
    case PKCS7_OP_GET_SIGNER_MODULUS: {
      // The signer must hold an RSA-2048 key.
      if (mbedtls_pk_get_bitlen(&signer->Key) != 2048) return EFI_SECURITY_VIOLATION;
      size = RSA2048_MODULUS_SIZE;
      if ((out = Output(size)) != nullptr &&
          mbedtls_rsa_export_raw(mbedtls_pk_rsa(signer->Key), out, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                 0) != 0) {
        (void)pool_->SmmFreePool(pool_->Context, out);
        return CallScope::Refuse(EFI_SECURITY_VIOLATION);
      }
      break;
    }
    default:  // PKCS7_OP_GET_SIGNER_ID
      // The 32-byte signer identifier is the SHA-256 of the signer
      // certificate's DER: stable for one certificate, different for any other.
      size = SHA256_DIGEST_SIZE;
      if ((out = Output(size)) != nullptr && !Sha256(signer->Der, out)) {
        (void)pool_->SmmFreePool(pool_->Context, out);
        return EFI_DEVICE_ERROR;
      }
      break;
  }
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  Shutdown();  // the last call's buffer
  out_ = out;
  *inOutData = out_;
  *inOutSize = size;
  return EFI_SUCCESS;
}

void MbedCryptoService::ConvertPointers(EFI_STATUS (*convert)(void* context, void** pointer), void* context) {
  auto one = [&](auto& slot) {
    void* p = nullptr;
    CopyMem(&p, &slot, sizeof p);
    if (p != nullptr && !EFI_ERROR(convert(context, &p))) CopyMem(&slot, &p, sizeof p);
  };
  one(table_.VerifyRsaSignature);
  one(table_.Pkcs7Verify);
  one(table_.HashData);
  one(pool_);
  one(out_);
}
