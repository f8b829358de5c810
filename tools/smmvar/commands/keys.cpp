// Keys and signed updates with OpenSSL (keys.h).
#include "smmvar/commands/keys.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "smmvar/views/secureboot.h"

namespace smmvar {

namespace {

template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using P7 = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;

// Takes the oldest entry off OpenSSL's error queue for this thread, so a second call gives the
// next one.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  if (!e) return "OpenSSL gave no reason";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// Tries PEM first, then DER from the file's first byte again; the result is null when neither
// parses. The BIO reads the bytes of file in place, so file must outlive it.
Pkey ReadKey(const Bytes& file) {
  Bio b(BIO_new_mem_buf(file.data(), int(file.size())));
  if (EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr)) return Pkey(k);
  const unsigned char* p = file.data();
  return Pkey(d2i_AutoPrivateKey(nullptr, &p, long(file.size())));
}

// x is passed as both issuer and subject because the certificate signs itself: "hash" and "keyid"
// are worked out from x, which must hold its public key by then. X509_add_ext stores a copy, so e
// is freed here whether or not the call succeeded.
bool AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!e) return false;
  const bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// The top byte is widened before its shift, because a promoted int would run into its sign bit.
// Neither this nor Le16 checks bounds: the caller must have made sure of the 4 or 2 bytes at `at`.
uint32_t Le32(const Bytes& b, size_t at) { return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24); }
uint16_t Le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

}  // namespace

// Fills out only after the certificate is signed and both PEM texts are written, so a failure
// leaves it as it was.
bool MakeKeyPair(const std::string& cn, int days, KeyPairFiles& out, std::string& reason) {
  Pkey key(EVP_RSA_gen(2048));
  Cert x(X509_new());
  if (!key || !x) return reason = "cannot make an RSA key: " + OpenSslError(), false;
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the 16-byte serial from needing a leading zero byte in DER, where a set top bit would
  // mean a negative number.
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), long(days) * 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  // The order counts: the authority key identifier is taken from the subject key identifier, so
  // that one comes first, and the signature covers every extension, so it comes last.
  if (!AddExtension(x.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(x.get(), NID_authority_key_identifier, "keyid:always") ||
      !AddExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(x.get(), NID_key_usage, "critical,digitalSignature") ||
      X509_sign(x.get(), key.get(), EVP_sha256()) == 0)
    return reason = "cannot make the certificate for " + cn + ": " + OpenSslError(), false;
  Bio kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(cb.get(), x.get()))
    return reason = "cannot write the key pair of " + cn + ": " + OpenSslError(), false;
  out.keyPem = BioText(kb.get());
  out.certPem = BioText(cb.get());
  // With a null output i2d_X509 only measures. The second call writes and moves p to the end,
  // which is why p is a separate pointer.
  const int n = i2d_X509(x.get(), nullptr);
  out.certDer.resize(size_t(n));
  unsigned char* p = out.certDer.data();
  i2d_X509(x.get(), &p);
  return true;
}

bool SignVariableUpdate(std::u16string_view name, const EFI_GUID& guid, uint32_t attrs, const EFI_TIME& t,
                        const Bytes& payload, const Bytes& keyFile, const Bytes& certFile, Bytes& out,
                        std::string& reason) {
  Pkey key = ReadKey(keyFile);
  if (!key) return reason = "the key is no private key (PEM or DER): " + OpenSslError(), false;
  Bytes der;
  if (!CertificateDer(certFile, der)) return reason = "the certificate is no X.509 certificate (PEM or DER)", false;
  const unsigned char* cp = der.data();
  Cert cert(d2i_X509(nullptr, &cp, long(der.size())));
  if (!cert || X509_check_private_key(cert.get(), key.get()) != 1)
    return reason = "the key is not the certificate's key", false;
  // What is signed: the name without its terminator, the GUID, the attributes, the time, the data.
  Bytes signedBytes;
  // The name goes in as UTF-16 little-endian: "PK" becomes 50 00 4B 00.
  for (char16_t ch : name) signedBytes.push_back(uint8_t(ch)), signedBytes.push_back(uint8_t(ch >> 8));
  const auto* g = reinterpret_cast<const uint8_t*>(&guid);
  signedBytes.insert(signedBytes.end(), g, g + sizeof guid);
  for (int i = 0; i < 4; ++i) signedBytes.push_back(uint8_t(attrs >> (8 * i)));
  const auto* tp = reinterpret_cast<const uint8_t*>(&t);
  signedBytes.insert(signedBytes.end(), tp, tp + sizeof t);
  signedBytes.insert(signedBytes.end(), payload.begin(), payload.end());
  Bio in(BIO_new_mem_buf(signedBytes.data(), int(signedBytes.size())));
  // PARTIAL leaves the structure open, so that a signer with SHA-256 named can be added before
  // PKCS7_final digests the data. NOATTR signs that digest directly, DETACHED leaves the data out
  // of the structure, and BINARY keeps its bytes from being converted as text.
  const int flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_PARTIAL;
  P7 p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!p7 || !PKCS7_sign_add_signer(p7.get(), cert.get(), key.get(), EVP_sha256(), flags) ||
      PKCS7_final(p7.get(), in.get(), flags) != 1)
    return reason = "cannot sign: " + OpenSslError(), false;
  // CertData is the SignedData itself, without the ContentInfo around it.
  const int n = i2d_PKCS7_SIGNED(p7->d.sign, nullptr);
  if (n <= 0) return reason = "cannot encode the signature: " + OpenSslError(), false;
  Bytes sig(static_cast<size_t>(n));
  unsigned char* sp = sig.data();
  i2d_PKCS7_SIGNED(p7->d.sign, &sp);
  out = UnsignedAuthDescriptor(t);
  // dwLength follows the 16-byte timestamp and counts the 24 bytes of the certificate header with
  // its type GUID plus the SignedData, but not the payload: a signature of 1200 bytes gives 1224.
  const uint32_t len = uint32_t(24 + sig.size());
  std::memcpy(out.data() + 16, &len, 4);
  out.insert(out.end(), sig.begin(), sig.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

bool ParseEfiTimeText(std::string_view text, EFI_TIME& out, std::string& reason) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  const std::string str(text);
  if (std::sscanf(str.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u", &y, &mo, &d, &sep, &h, &mi, &s) != 7 || (sep != ' ' && sep != 'T') ||
      y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
    return reason = "'" + str + "' is no time YYYY-MM-DD HH:MM:SS", false;
  // Clears the nanoseconds, time zone, daylight and padding, which a time-based write must carry
  // as zero; TimeZone 0 is UTC.
  out = EFI_TIME{};
  out.Year = uint16_t(y), out.Month = uint8_t(mo), out.Day = uint8_t(d);
  out.Hour = uint8_t(h), out.Minute = uint8_t(mi), out.Second = uint8_t(s);
  return true;
}

bool AuthenticodeSha256(const Bytes& image, Bytes& digest, std::string& reason) {
  reason = "not a PE/COFF image";
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
  const size_t pe = Le32(image, 0x3C);
  // The 26 bytes are the signature (4), the COFF header (20) and the optional header's magic (2),
  // so the reads down to magic stay inside the image. Testing pe first keeps the subtraction from
  // wrapping.
  if (pe > image.size() || image.size() - pe < 24 + 2 || std::memcmp(&image[pe], "PE\0\0", 4) != 0) return false;
  const size_t coff = pe + 4;
  const uint16_t sections = Le16(image, coff + 2);
  const uint16_t optSize = Le16(image, coff + 16);
  const size_t opt = coff + 20;
  if (optSize > image.size() - opt) return false;
  const uint16_t magic = Le16(image, opt);
  if (magic != 0x10B && magic != 0x20B) return reason = "not a PE32 or PE32+ image", false;
  const bool plus = magic == 0x20B;
  const size_t checksum = opt + 64;
  // PE32+ has 16 more bytes ahead of the directory count. The directories start 4 bytes after it
  // and take 8 bytes each, so number 4 lies at 96 + 32 = 128 or at 112 + 32 = 144.
  const size_t dirCount = opt + (plus ? 108 : 92);
  const size_t certDir = opt + (plus ? 144 : 128);  // data directory 4, the certificate table
  if (dirCount + 4 > opt + optSize) return false;
  const bool hasCertDir = Le32(image, dirCount) > 4 && certDir + 8 <= opt + optSize;
  const size_t sizeOfHeaders = Le32(image, opt + 60);
  // Headers that ended before the optional header does would make the ranges hashed below run
  // backwards.
  if (sizeOfHeaders > image.size() || sizeOfHeaders < opt + optSize) return reason = "its headers reach past its end", false;
  uint32_t certAt = 0, certSize = 0;
  if (hasCertDir) certAt = Le32(image, certDir), certSize = Le32(image, certDir + 4);
  if (certSize && (certAt > image.size() || certSize > image.size() - certAt))
    return reason = "its certificate table reaches past its end", false;
  std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  auto hash = [&](size_t from, size_t to) { EVP_DigestUpdate(md.get(), image.data() + from, to - from); };
  hash(0, checksum);
  if (hasCertDir) {
    hash(checksum + 4, certDir);
    hash(certDir + 8, sizeOfHeaders);
  } else {
    hash(checksum + 4, sizeOfHeaders);
  }
  // The sections in the order of their raw data.
  const size_t table = opt + optSize;
  if (sections > (image.size() - table) / 40) return reason = "its section table reaches past its end", false;
  std::vector<std::pair<uint32_t, uint32_t>> raw;
  for (size_t i = 0; i < sections; ++i) {
    const size_t s = table + 40 * i;
    const uint32_t size = Le32(image, s + 16), at = Le32(image, s + 20);
    // A section without raw data, such as .bss, has no bytes in the file to hash.
    if (size == 0) continue;
    if (at > image.size() || size > image.size() - at) return reason = "a section reaches past its end", false;
    raw.push_back({at, size});
  }
  std::sort(raw.begin(), raw.end());
  // Counts the bytes hashed and is no position in the file: headers of 0x400 and sections of 0x600
  // and 0x200 give 0xC00. In an image of 0x1000 whose certificate table takes 0x200, the bytes
  // from 0xC00 to 0xE00 are then hashed as well.
  size_t hashed = sizeOfHeaders;
  for (const auto& [at, size] : raw) {
    hash(at, at + size);
    hashed += size;
  }
  // What follows the sections, but the certificate table.
  const size_t end = image.size() - certSize;
  if (end > hashed) hash(hashed, end);
  digest.resize(32);
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  reason.clear();
  return true;
}

}  // namespace smmvar
