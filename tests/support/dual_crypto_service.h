// The differential rig of the two signature services: the host's on OpenSSL
// (host/crypto_service.h) and the firmware's on mbedTLS
// (crypto/mbed_crypto_service.h), built for the host from the same sources
// smmvar.efi carries.
//
// DualCryptoService answers every call with OpenSSL's answer, and first asks
// the mbedTLS service the same question on its own copies of the inputs; a
// different status, digest, result byte or returned buffer is recorded as a
// disagreement.  Installed in place of the host service, it makes every test
// of authenticated writes a differential test.
//
// CountingPool is the mbedTLS service's memory: a PlatformOps whose pool is
// the C heap, counting what is outstanding, and refusing the allocation that
// FailAt names (0-based, counted from the last Reset).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/crypto_service.h"
#include "mbed_crypto_service.h"
#include "platform/platform.h"

namespace sbtest {

class CountingPool {
 public:
  CountingPool();
  const PlatformOps* Ops() const { return &ops_; }
  // Allocations not yet given back.
  int64_t Outstanding() const { return outstanding_; }
  uint64_t Allocations() const { return allocations_; }
  // Refuses allocation number `n` (and none when n < 0); the count starts again.
  void FailAt(int64_t n) {
    failAt_ = n;
    allocations_ = 0;
  }

 private:
  static EFI_STATUS Allocate(void* ctx, EFI_MEMORY_TYPE, UINTN size, void** buffer);
  static EFI_STATUS Free(void* ctx, void* buffer);
  PlatformOps ops_ = {};
  int64_t outstanding_ = 0;
  uint64_t allocations_ = 0;
  int64_t failAt_ = -1;
};

class DualCryptoService {
 public:
  // `openssl` answers; the mbedTLS service runs over a pool of its own.
  explicit DualCryptoService(host::HostCryptoService& openssl);
  ~DualCryptoService();
  DualCryptoService(const DualCryptoService&) = delete;
  DualCryptoService& operator=(const DualCryptoService&) = delete;

  CryptoService* Interface() { return &table_; }
  MbedCryptoService& Mbed() { return *mbed_; }
  const CountingPool& Pool() const { return pool_; }

  uint64_t Compared() const { return compared_; }
  const std::vector<std::string>& Disagreements() const { return disagreements_; }

  // Every call compared by every DualCryptoService of the process.
  static uint64_t TotalCompared();
  static uint64_t TotalDisagreements();

 private:
  static DualCryptoService* Self(CryptoService* self);
  static EFI_STATUS EFIAPI VerifyRsaSignature(CryptoService* self, const CryptoBlob* key, const CryptoBlob* digest,
                                              const void* signature, UINT64 signatureSize, UINT32 flags);
  static EFI_STATUS EFIAPI Pkcs7Verify(CryptoService* self, const void* signedData, UINT64 signedDataSize,
                                       const void* trustedCert, UINT64 trustedCertSize, void** inOutData,
                                       UINT64* inOutSize, UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI HashData(CryptoService* self, const EFI_GUID* algorithm, UINT64 count,
                                    const void* const* buffers, const UINT64* sizes, void* digest);
  void Compare(const std::string& call, EFI_STATUS openssl, EFI_STATUS mbed, const std::vector<uint8_t>& a,
               const std::vector<uint8_t>& b);

  CryptoService table_;  // first: the interface pointer leads back to this object
  host::HostCryptoService& openssl_;
  CountingPool pool_;
  std::unique_ptr<MbedCryptoService> mbed_;
  uint64_t compared_ = 0;
  std::vector<std::string> disagreements_;
};

// The same Pkcs7Verify call to both services, each on its own copy of the
// in/out buffer; "" when they agree, else what differed.
std::string ComparePkcs7(CryptoService* a, CryptoService* b, const void* signedData, UINT64 signedDataSize,
                         const void* trustedCert, UINT64 trustedCertSize, const std::vector<uint8_t>& in,
                         UINT8 operation, UINT32 flags);

}  // namespace sbtest
