// Fuzz target: the certificate parser over arbitrary bytes.
//
// Input: byte 0 picks how the pool is used (bit 0: parse the same bytes again
// without a reset, so the second parse meets a pool the first one filled;
// bit 1: start from a pool already filled close to its end by a dummy block);
// the rest is the DER, copied to a heap block of exactly its size so that
// AddressSanitizer reports any read outside it.
//
// Besides memory errors, the target aborts when an accepted certificate breaks
// what the parser promises its callers: the key, the signature and the
// TBSCertificate lie inside the input, the outer element fits the input, every
// copied name value is a NUL-terminated string inside the pool, and the counts
// stay within their arrays.
//   build-fuzz/fuzz/x509_fuzz -max_len=4096 fuzz/corpus/x509
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "secureboot/x509.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "x509_fuzz: accepted certificate breaks its contract: %s\n", what);
  std::abort();
}

bool Inside(const void* p, uint64_t n, const uint8_t* begin, uint64_t size) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(begin);
  return a >= b && n <= size && a - b <= size - n;
}

// A string copied into the pool: its NUL lies inside the pool region.
void CheckPoolString(const char* s, const uint8_t* region) {
  if (s == nullptr) return;
  if (!Inside(s, 1, region, CERT_POOL_REGION_SIZE)) Broken("a name value outside the pool");
  uint64_t room = CERT_POOL_REGION_SIZE - uint64_t(reinterpret_cast<const uint8_t*>(s) - region);
  if (std::memchr(s, 0, room) == nullptr) Broken("a name value without its NUL");
}

void CheckName(const X509Name& name, const uint8_t* region) {
  if (name.Count > X509_NAME_MAX_ATTRIBUTES) Broken("more name attributes than the array holds");
  for (uint64_t i = 0; i < name.Count; ++i) CheckPoolString(name.Attributes[i].Value, region);
  CheckPoolString(name.Email, region);
}

void CheckOid(const DerOid& oid) {
  if (oid.Count > DER_OID_MAX_ARCS) Broken("more OID arcs than the array holds");
}

void CheckCertificate(const X509Certificate& c, const uint8_t* der, uint64_t length, const uint8_t* region) {
  if (c.Der != der) Broken("Der is not the first input byte");
  if (c.TotalLength > length) Broken("the certificate is longer than the input");
  if (c.TbsOffset > c.TotalLength || c.TbsLength > c.TotalLength - c.TbsOffset)
    Broken("the TBSCertificate runs past the certificate");
  if (c.PublicKey != nullptr && !Inside(c.PublicKey, c.PublicKeyLength, der, c.TotalLength))
    Broken("the public key lies outside the certificate");
  if (c.Signature != nullptr && !Inside(c.Signature, c.SignatureLength, der, c.TotalLength))
    Broken("the signature lies outside the certificate");
  if (c.SerialLength > sizeof c.Serial) Broken("a serial longer than its array");
  if (c.Version > 2) Broken("a version beyond X.509 v3");
  if (c.CA != 0 && c.CA != 0xFF) Broken("a cA byte other than 0x00 or 0xFF");
  CheckOid(c.TbsSignatureAlgorithm);
  CheckOid(c.PublicKeyAlgorithm);
  CheckOid(c.SignatureAlgorithm);
  CheckName(c.Issuer, region);
  CheckName(c.Subject, region);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data += 1;
  size -= 1;
  std::unique_ptr<uint8_t[]> der(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(der.get(), data, size);

  // The region on the heap with its exact size: a pool overrun is reported too.
  std::unique_ptr<uint8_t[]> region(new uint8_t[CERT_POOL_REGION_SIZE]);
  CertPool* pool = CertPoolInit(region.get());
  CertPoolReset(pool);
  if (mode & 0x02) {
    // Leaves a few KiB: a certificate with long names runs the pool out.
    for (int i = 0; i < 5; ++i) (void)CertPoolAlloc(pool, CERT_POOL_MAX_UNITS * CERT_POOL_UNIT);
  }
  int passes = (mode & 0x01) ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    X509Certificate* cert = ParseX509Certificate(pool, der.get(), size);
    if (cert == nullptr) continue;
    if (!Inside(cert, sizeof *cert, region.get(), CERT_POOL_REGION_SIZE)) Broken("the record lies outside the pool");
    CheckCertificate(*cert, der.get(), size, region.get());
  }
  return 0;
}
