/*
 * Puts each signature-service call to two implementations and records where their answers differ.
 * Calls enter through the function table, whose static entries recover the object, ask mbedTLS
 * first and OpenSSL second on separate outputs, pass both results to Compare and return OpenSSL's.
 * The PKCS#7 path goes through AskPkcs7, which gives each service a private in/out buffer;
 * ComparePkcs7 uses the same helper for two arbitrary services and leaves the counters alone.
 * Totals are kept per object and for the whole process. The mbedTLS service allocates from a
 * counting heap pool that can refuse one chosen request.
 */
#include "support/dual_crypto_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace sbtest {

namespace {
// Shared by every DualCryptoService and updated without a lock, so concurrent calls would need
// one. Both are plain integers with constant initializers, so the destructor of gFigures can still
// read them at exit.
uint64_t gTotalCompared = 0;
uint64_t gTotalDisagreements = 0;

// Two lowercase digits per byte, for at most the first 48 bytes: 0xA7 gives "a7", and 49 bytes
// give 96 digits and "...". Only the printed text is shortened; comparisons use the whole vectors.
std::string Hex(const std::vector<uint8_t>& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size() && i < 48; ++i) s += {kDigits[b[i] >> 4], kDigits[b[i] & 15]};
  return b.size() > 48 ? s + "..." : s;
}

// Out stays empty unless Status is EFI_SUCCESS, so two failures with the same status compare
// equal.
struct Answer {
  EFI_STATUS Status;
  std::vector<uint8_t> Out;
};

// One Pkcs7Verify on a copy of the in/out buffer (at least one byte, for the
// result byte of PKCS7_OP_CHECK_SIGNED_DATA): the status and what it returned.
Answer AskPkcs7(CryptoService* s, const void* signedData, UINT64 signedDataSize, const void* trustedCert,
                UINT64 trustedCertSize, const std::vector<uint8_t>& in, bool nullData, UINT64 size, UINT8 operation,
                UINT32 flags, void** outData = nullptr, UINT64* outSize = nullptr) {
  std::vector<uint8_t> copy(in);
  // An empty vector's data() may be null. The padding byte keeps io non-null, so that nullData
  // alone decides whether the service sees a null buffer.
  if (copy.empty()) copy.push_back(0);
  void* io = nullData ? nullptr : copy.data();
  UINT64 n = size;
  Answer a{s->Pkcs7Verify(s, signedData, signedDataSize, trustedCert, trustedCertSize, &io, &n, operation, flags), {}};
  if (a.Status == EFI_SUCCESS) {
    if (operation == PKCS7_OP_CHECK_SIGNED_DATA) {
      // The result is one byte written in place, so n is not consulted for this operation.
      a.Out = {*static_cast<const uint8_t*>(io)};
    } else {
      const auto* p = static_cast<const uint8_t*>(io);
      // Copied at once, so the answer does not depend on how long the service keeps its buffer.
      a.Out.assign(p, p + n);
    }
  }
  // io may still point into `copy`, which is gone after the return. A caller may use it only after
  // success of an operation that returns a buffer of the service's own.
  if (outData != nullptr) *outData = io;
  if (outSize != nullptr) *outSize = n;
  return a;
}

// The figures of a program's differential run, printed when it ends.
struct Figures {
  ~Figures() {
    if (gTotalCompared > 0)
      std::printf("differential: %llu calls answered by both services, %llu disagreements\n",
                  (unsigned long long)gTotalCompared, (unsigned long long)gTotalDisagreements);
  }
} gFigures;

}  // namespace

// ---- CountingPool --------------------------------------------------------------------------

CountingPool::CountingPool() {
  // ops_ holds this object's address, so the pool must not move while a service uses Ops().
  ops_.Context = this;
  ops_.SmmAllocatePool = Allocate;
  ops_.SmmFreePool = Free;
}

EFI_STATUS CountingPool::Allocate(void* ctx, EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  auto& pool = *static_cast<CountingPool*>(ctx);
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // Refused requests take a number too. After FailAt(2), requests 0 and 1 go through, request 2 is
  // refused, and request 3 goes through again.
  const uint64_t n = pool.allocations_++;
  if (pool.failAt_ >= 0 && int64_t(n) == pool.failAt_) return EFI_OUT_OF_RESOURCES;
  *buffer = std::malloc(size == 0 ? 1 : size);
  // Zero-size requests were raised to one byte because malloc(0) may return null; null here
  // therefore means the heap had no room.
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  ++pool.outstanding_;
  return EFI_SUCCESS;
}

EFI_STATUS CountingPool::Free(void* ctx, void* buffer) {
  auto& pool = *static_cast<CountingPool*>(ctx);
  // Refused before the count changes, so a null free cannot hide an outstanding block.
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::free(buffer);
  --pool.outstanding_;
  return EFI_SUCCESS;
}

// ---- DualCryptoService ---------------------------------------------------------------------

DualCryptoService::DualCryptoService(host::HostCryptoService& openssl)
    : openssl_(openssl), mbed_(std::make_unique<MbedCryptoService>(pool_.Ops())) {
  table_.VerifyRsaSignature = &DualCryptoService::VerifyRsaSignature;
  table_.Pkcs7Verify = &DualCryptoService::Pkcs7Verify;
  table_.HashData = &DualCryptoService::HashData;
}

// Members are destroyed in reverse order of declaration: mbed_ goes before pool_, so the pool is
// still there for whatever the service frees on its way out.
DualCryptoService::~DualCryptoService() = default;

DualCryptoService* DualCryptoService::Self(CryptoService* self) { return reinterpret_cast<DualCryptoService*>(self); }

uint64_t DualCryptoService::TotalCompared() { return gTotalCompared; }
uint64_t DualCryptoService::TotalDisagreements() { return gTotalDisagreements; }

// `a` is OpenSSL's output and `b` mbedTLS's. One call adds at most one disagreement, even when
// both status and output differ.
void DualCryptoService::Compare(const std::string& call, EFI_STATUS openssl, EFI_STATUS mbed,
                                const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  ++compared_;
  ++gTotalCompared;
  if (openssl == mbed && a == b) return;
  ++gTotalDisagreements;
  disagreements_.push_back(call + ": OpenSSL " + std::to_string(openssl) + " [" + Hex(a) + "], mbedTLS " +
                           std::to_string(mbed) + " [" + Hex(b) + "]");
}

EFI_STATUS EFIAPI DualCryptoService::HashData(CryptoService* self, const EFI_GUID* algorithm, UINT64 count,
                                              const void* const* buffers, const UINT64* sizes, void* digest) {
  DualCryptoService& d = *Self(self);
  // A null digest is passed on as null, so the services' handling of that argument is compared as
  // well.
  std::vector<uint8_t> mine(32), theirs(32);
  const EFI_STATUS m = d.mbed_->Interface()->HashData(d.mbed_->Interface(), algorithm, count, buffers, sizes,
                                                      digest ? mine.data() : nullptr);
  const EFI_STATUS o = d.openssl_.Interface()->HashData(d.openssl_.Interface(), algorithm, count, buffers, sizes,
                                                        digest ? theirs.data() : nullptr);
  // A failed call's buffer holds no digest; clearing it keeps leftover bytes from counting as a
  // difference when both fail alike.
  if (o != EFI_SUCCESS) theirs.clear();
  if (m != EFI_SUCCESS) mine.clear();
  d.Compare("HashData", o, m, theirs, mine);
  if (o == EFI_SUCCESS) std::memcpy(digest, theirs.data(), 32);
  return o;
}

EFI_STATUS EFIAPI DualCryptoService::VerifyRsaSignature(CryptoService* self, const CryptoBlob* key,
                                                        const CryptoBlob* digest, const void* signature,
                                                        UINT64 signatureSize, UINT32 flags) {
  DualCryptoService& d = *Self(self);
  const EFI_STATUS m =
      d.mbed_->Interface()->VerifyRsaSignature(d.mbed_->Interface(), key, digest, signature, signatureSize, flags);
  const EFI_STATUS o =
      d.openssl_.Interface()->VerifyRsaSignature(d.openssl_.Interface(), key, digest, signature, signatureSize, flags);
  // There is no output besides the status, so the empty vectors make this a comparison of statuses
  // alone.
  d.Compare("VerifyRsaSignature", o, m, {}, {});
  return o;
}

EFI_STATUS EFIAPI DualCryptoService::Pkcs7Verify(CryptoService* self, const void* signedData, UINT64 signedDataSize,
                                                 const void* trustedCert, UINT64 trustedCertSize, void** inOutData,
                                                 UINT64* inOutSize, UINT8 operation, UINT32 flags) {
  DualCryptoService& d = *Self(self);
  // AskPkcs7 passes addresses of its own locals and could not reproduce a null argument, so these
  // calls go to both services unchanged.
  if (inOutData == nullptr || inOutSize == nullptr) {
    const EFI_STATUS m = d.mbed_->Interface()->Pkcs7Verify(d.mbed_->Interface(), signedData, signedDataSize,
                                                           trustedCert, trustedCertSize, inOutData, inOutSize,
                                                           operation, flags);
    const EFI_STATUS o = d.openssl_.Interface()->Pkcs7Verify(d.openssl_.Interface(), signedData, signedDataSize,
                                                             trustedCert, trustedCertSize, inOutData, inOutSize,
                                                             operation, flags);
    d.Compare("Pkcs7Verify:" + std::to_string(operation), o, m, {}, {});
    return o;
  }
  // Kept apart from `in`, which is also empty for a non-null buffer of size 0.
  const bool nullData = *inOutData == nullptr;
  std::vector<uint8_t> in;
  if (!nullData) {
    const auto* p = static_cast<const uint8_t*>(*inOutData);
    in.assign(p, p + (operation == PKCS7_OP_CHECK_SIGNED_DATA ? 1 : std::min<UINT64>(*inOutSize, 64)));
  }
  const Answer m = AskPkcs7(d.mbed_->Interface(), signedData, signedDataSize, trustedCert, trustedCertSize, in,
                            nullData, *inOutSize, operation, flags);
  // Only OpenSSL's pointer and size are kept, since its buffer is the one handed to the caller.
  void* io = nullptr;
  UINT64 n = 0;
  const Answer o = AskPkcs7(d.openssl_.Interface(), signedData, signedDataSize, trustedCert, trustedCertSize, in,
                            nullData, *inOutSize, operation, flags, &io, &n);
  d.Compare("Pkcs7Verify:" + std::to_string(operation), o.Status, m.Status, o.Out, m.Out);
  // On failure the caller's pointer and size stay as they were.
  if (o.Status == EFI_SUCCESS) {
    if (operation == PKCS7_OP_CHECK_SIGNED_DATA) {
      *static_cast<UINT8*>(*inOutData) = o.Out[0];
    } else {
      *inOutData = io;  // the OpenSSL service's buffer, valid until its next call
      *inOutSize = n;
    }
  }
  return o.Status;
}

std::string ComparePkcs7(CryptoService* a, CryptoService* b, const void* signedData, UINT64 signedDataSize,
                         const void* trustedCert, UINT64 trustedCertSize, const std::vector<uint8_t>& in,
                         UINT8 operation, UINT32 flags) {
  // Size 1 holds even for an empty `in`, because AskPkcs7 pads its copy to one byte.
  const UINT64 size = operation == PKCS7_OP_CHECK_SIGNED_DATA ? 1 : in.size();
  const Answer x = AskPkcs7(a, signedData, signedDataSize, trustedCert, trustedCertSize, in, false, size, operation, flags);
  const Answer y = AskPkcs7(b, signedData, signedDataSize, trustedCert, trustedCertSize, in, false, size, operation, flags);
  if (x.Status == y.Status && x.Out == y.Out) return {};
  return "Pkcs7Verify:" + std::to_string(operation) + ": " + std::to_string(x.Status) + " [" + Hex(x.Out) + "] vs " +
         std::to_string(y.Status) + " [" + Hex(y.Out) + "]";
}

}  // namespace sbtest
