// Fuzz target: the two signature services answer alike.  OpenSSL's
// (host/crypto_service.cpp) and the firmware's on mbedTLS (crypto/, the
// sources smmvar.efi carries) are asked the same questions about the same
// mutated authenticated update; a different status, result byte or returned
// buffer aborts the run, and so does memory the mbedTLS service keeps.
//
// Input: the auth_write target's (one selector byte, then an
// EFI_VARIABLE_AUTHENTICATION_2 descriptor and its payload), so that its
// seeds (fuzz/corpus/auth_write) serve here too.  Selector bits 0-2 pick the
// variable the digest is made for (as auth_write's), 0x08 adds
// EFI_VARIABLE_APPEND_WRITE to its attributes.  The digest is the driver's:
// SHA-256 over the name, the GUID, the attributes, the timestamp and the
// payload.  For every input the services are asked:
//   Pkcs7Verify 6 (check), 9 (signer id) and 11 (signer modulus), and 1
//   (verify) and 8 (verify, signer certificate) against each trusted
//   certificate: those the enrolment files in fuzz/auth/ enrol (PK, KEK,
//   db) and one made from the input's payload;
//   HashData over the SignedData and the payload;
//   VerifyRsaSignature with a modulus and a signature from the payload.
//   build-fuzz/fuzz/crypto_diff_fuzz -max_len=8192 fuzz/corpus/auth_write
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/crypto_service.h"
#include "mbed_crypto_service.h"
#include "secureboot/secureboot_guids.h"
#include "support/dual_crypto_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {0xF0220001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr UINT32 kToolAttributes = 0x27;  // NV|BS|RT|TIME_BASED_AUTHENTICATED_WRITE_ACCESS

struct Target {
  const char16_t* name;
  const EFI_GUID* guid;
};
const Target kTargets[8] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},       {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID}, {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"FuzzAuth", &kVendor},             {u"FuzzNew", &kVendor},
    {u"OsRecovery0001", &kVendor},       {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID},
};

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The X.509 certificates of the signature lists in an enrolment file's payload.
void CertificatesOf(const Bytes& auth, std::vector<Bytes>& out) {
  if (auth.size() < 40) return;
  const size_t descriptor = 16 + Le32(&auth[16]);
  for (size_t at = descriptor; at + 28 <= auth.size();) {
    const uint32_t listSize = Le32(&auth[at + 16]), headerSize = Le32(&auth[at + 20]), entrySize = Le32(&auth[at + 24]);
    if (listSize < 28 || at + listSize > auth.size() || entrySize <= 16) return;
    if (std::memcmp(&auth[at], &EFI_CERT_X509_GUID, 16) == 0) {
      for (size_t e = at + 28 + headerSize; e + entrySize <= at + listSize; e += entrySize)
        out.emplace_back(auth.begin() + long(e + 16), auth.begin() + long(e + entrySize));
    }
    at += listSize;
  }
}

std::vector<Bytes>& Trusted() {
  static std::vector<Bytes> certs;
  return certs;
}

struct Rig {
  host::HostCryptoService openssl;
  sbtest::CountingPool pool;
  MbedCryptoService mbed{pool.Ops()};
};

[[noreturn]] void Disagree(const std::string& what) {
  std::fprintf(stderr, "the signature services disagree: %s\n", what.c_str());
  std::abort();
}

void Same(CryptoService* a, CryptoService* b, const Bytes& sd, const Bytes* trusted, const Bytes& in, UINT8 op,
          UINT32 flags) {
  const std::string d = sbtest::ComparePkcs7(a, b, sd.data(), sd.size(), trusted ? trusted->data() : nullptr,
                                             trusted ? trusted->size() : 0, in, op, flags);
  if (!d.empty()) Disagree(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"enroll-PK.auth", "enroll-KEK.auth", "enroll-db.auth", "enroll-vendor.auth"}) {
    std::ifstream f(std::string(SMMVAR_FUZZ_AUTH_DIR) + "/" + name, std::ios::binary);
    const Bytes auth((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    CertificatesOf(auth, Trusted());
  }
  if (Trusted().size() < 3) {
    std::fprintf(stderr, "crypto_diff_fuzz: no certificates in %s/enroll-*.auth\n", SMMVAR_FUZZ_AUTH_DIR);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size < 1 + 16 + 24) return 0;
  const uint8_t selector = data[0];
  const uint8_t* auth = data + 1;
  const size_t authSize = size - 1;
  // EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID (dwLength counts its 24-byte header and the SignedData).
  size_t certLength = Le32(auth + 16);
  if (certLength < 24 || certLength > authSize - 16) certLength = authSize - 16;
  const Bytes sd(auth + 16 + 24, auth + 16 + certLength);
  const Bytes payload(auth + 16 + certLength, auth + authSize);

  const Target& t = kTargets[selector & 7];
  const UINT32 attributes = kToolAttributes | ((selector & 0x08) ? 0x40 : 0);
  Bytes digest(32);
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, t.name, std::char_traits<char16_t>::length(t.name) * 2);
  SHA256_Update(&c, t.guid, 16);
  SHA256_Update(&c, &attributes, 4);
  SHA256_Update(&c, auth, 16);
  SHA256_Update(&c, payload.data(), payload.size());
  SHA256_Final(digest.data(), &c);

  CryptoService* a = rig.openssl.Interface();
  CryptoService* b = rig.mbed.Interface();
  Same(a, b, sd, nullptr, {0}, PKCS7_OP_CHECK_SIGNED_DATA, PKCS7_FLAGS_CHECK);
  Same(a, b, sd, nullptr, digest, PKCS7_OP_GET_SIGNER_ID, PKCS7_FLAGS_DIGEST);
  Same(a, b, sd, nullptr, digest, PKCS7_OP_GET_SIGNER_MODULUS, PKCS7_FLAGS_DIGEST);
  for (const Bytes& cert : Trusted()) {
    Same(a, b, sd, &cert, digest, PKCS7_OP_VERIFY, PKCS7_FLAGS_DIGEST);
    Same(a, b, sd, &cert, digest, PKCS7_OP_VERIFY_GET_SIGNER_CERT, PKCS7_FLAGS_DIGEST);
  }
  // A trusted certificate made of the payload: mutations of a certificate's own form.
  Same(a, b, sd, &payload, digest, PKCS7_OP_VERIFY, PKCS7_FLAGS_DIGEST);

  // HashData over the SignedData and the payload.
  const void* buffers[] = {sd.data(), payload.data()};
  const UINT64 sizes[] = {sd.size(), payload.size()};
  Bytes ha(32), hb(32);
  const EFI_STATUS sa = a->HashData(a, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, buffers, sizes, ha.data());
  const EFI_STATUS sb = b->HashData(b, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, buffers, sizes, hb.data());
  if (sa != sb || ha != hb) Disagree("HashData");
  // VerifyRsaSignature: the payload's first 256 bytes as the modulus, the next 256 as the signature.
  if (payload.size() >= 512) {
    CryptoBlob key = {EFI_CERT_RSA2048_GUID, 256, payload.data()};
    CryptoBlob hash = {EFI_HASH_ALGORITHM_SHA256_GUID, 32, digest.data()};
    const EFI_STATUS ra = a->VerifyRsaSignature(a, &key, &hash, payload.data() + 256, 256, RSA_FLAGS_PKCS1_V15);
    const EFI_STATUS rb = b->VerifyRsaSignature(b, &key, &hash, payload.data() + 256, 256, RSA_FLAGS_PKCS1_V15);
    if (ra != rb) Disagree("VerifyRsaSignature: " + std::to_string(ra) + " vs " + std::to_string(rb));
  }
  // Nothing of mbedTLS's outlives a call but the buffer the last one returned.
  rig.mbed.Shutdown();
  if (rig.pool.Outstanding() != 0) {
    std::fprintf(stderr, "the mbedTLS service kept %lld allocations\n", (long long)rig.pool.Outstanding());
    std::abort();
  }
  rig.openssl.ClearCalls();
  return 0;
}
