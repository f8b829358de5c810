// The signature-verification and hashing service on mbedTLS: the three
// operations of secureboot/crypto_service.h, answered as the host's OpenSSL
// service answers them (host/crypto_service.h says what each does), for a
// firmware that has no OpenSSL.  smmvar.efi installs it under
// CRYPTO_SERVICE_PROTOCOL_GUID; the host builds the same source for the
// differential tests (tests/crypto).
//
// Memory: every allocation of mbedTLS and of the service goes to the pool of
// the PlatformOps it was made with (SmmAllocatePool, EfiRuntimeServicesData).
// There is no other heap.  A call that needed memory the pool refused answers
// EFI_OUT_OF_RESOURCES (the driver then refuses the write); nothing it
// allocated outlives the call except the returned buffer, which stays valid
// until the next call and is given back by the next call or by Shutdown().
//
// Freestanding C++: no exceptions, no RTTI, no library beyond mbedTLS.  One
// call at a time (the driver's requests run to completion one by one).
#pragma once

#include "platform/platform.h"
#include "secureboot/crypto_service.h"

class MbedCryptoService {
 public:
  // `pool` must outlive the service.
  explicit MbedCryptoService(const PlatformOps* pool);
  MbedCryptoService(const MbedCryptoService&) = delete;
  MbedCryptoService& operator=(const MbedCryptoService&) = delete;
  ~MbedCryptoService() { Shutdown(); }

  CryptoService* Interface() { return &table_; }
  // A new address map (SetVirtualAddressMap): every pointer the service keeps
  // (its table's entries, its pool, the buffer it returned) through `convert`,
  // which answers an error for a pointer it leaves as it is.  mbedTLS's own
  // memory hooks are set again at each call, from code already at its new place.
  void ConvertPointers(EFI_STATUS (*convert)(void* context, void** pointer), void* context);
  // Gives back the buffer the last call returned.
  void Shutdown();

 private:
  static MbedCryptoService* Self(CryptoService* self);
  static EFI_STATUS EFIAPI VerifyRsaSignature(CryptoService* self, const CryptoBlob* key, const CryptoBlob* digest,
                                              const void* signature, UINT64 signatureSize, UINT32 flags);
  static EFI_STATUS EFIAPI Pkcs7Verify(CryptoService* self, const void* signedData, UINT64 signedDataSize,
                                       const void* trustedCert, UINT64 trustedCertSize, void** inOutData,
                                       UINT64* inOutSize, UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI HashData(CryptoService* self, const EFI_GUID* algorithm, UINT64 count,
                                    const void* const* buffers, const UINT64* sizes, void* digest);

  EFI_STATUS Pkcs7(const void* signedData, UINT64 signedDataSize, const void* trustedCert, UINT64 trustedCertSize,
                   void** inOutData, UINT64* inOutSize, UINT8 operation, UINT32 flags);
  // The returned buffer, `size` bytes of the pool; null when refused.
  UINT8* Output(UINTN size);

  CryptoService table_;  // first: the interface pointer leads back to this object
  const PlatformOps* pool_;
  UINT8* out_ = nullptr;
};
