// The firmware's signature service on mbedTLS (crypto/), built for the host
// from the sources smmvar.efi carries: what the differential rig cannot show
// (every Secure Boot test compares it with OpenSSL's, tests/secureboot).
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <utility>

#include "mbed_crypto_service.h"
#include "secureboot/auth_harness.h"
#include "signed_data.h"
#include "support/dual_crypto_service.h"
#include "support/secureboot_kit.h"

namespace {

using sbtest::Bytes;

constexpr EFI_GUID kOwner = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const char* const kT0 = "2024-01-01 00:00:00";
const char* const kT1 = "2024-02-01 00:00:00";

struct Material {
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk, kek, leaf;
  Bytes pkEsl, kekEsl, leafEsl;
  Material() {
    pk = kit.SelfSigned("PK", "/CN=Test Platform Key/", "-addext 'basicConstraints=critical,CA:TRUE'");
    kek = kit.IssuedBy("KEK", pk, "/CN=Test KEK/");
    leaf = kit.IssuedBy("db-signer", kek, "/CN=Test db signer/");
    pkEsl = kit.CertToEsl(pk, kOwner);
    kekEsl = kit.CertToEsl(kek, kOwner);
    leafEsl = kit.CertToEsl(leaf, kOwner);
  }
};

class MbedService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { m_ = new Material(); }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }
  static Material* m_;
};
Material* MbedService::m_ = nullptr;

TEST_F(MbedService, EveryFailedAllocationIsARefusalThatKeepsNothing) {
  // The longest path: a signer two links below the trusted certificate, the
  // middle one carried, and the signer's certificate handed back.
  const Bytes auth = m_->kit.SignDetached("db", m_->leafEsl, m_->leaf, kT1, false, nullptr, {m_->kek});
  const Bytes digest =
      sbtest::TimeBasedDigest(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kToolAttributes, auth);
  const Bytes sd = sbtest::SplitAuth(auth).SignedData;
  sbtest::CountingPool pool;
  MbedCryptoService svc(pool.Ops());
  auto verify = [&] {
    Bytes in = digest;
    void* io = in.data();
    UINT64 size = in.size();
    const EFI_STATUS s = svc.Interface()->Pkcs7Verify(svc.Interface(), sd.data(), sd.size(), m_->pk.CertDer.data(),
                                                      m_->pk.CertDer.size(), &io, &size,
                                                      PKCS7_OP_VERIFY_GET_SIGNER_CERT, PKCS7_FLAGS_DIGEST);
    if (s == EFI_SUCCESS) EXPECT_EQ(Bytes(static_cast<uint8_t*>(io), static_cast<uint8_t*>(io) + size), m_->leaf.CertDer);
    return s;
  };
  ASSERT_EQ(verify(), EFI_SUCCESS);
  const uint64_t needed = pool.Allocations();
  EXPECT_GT(needed, 10u);  // keys, the certificate table, bignum limbs, the returned certificate
  EXPECT_EQ(pool.Outstanding(), 1);  // the returned certificate, until the next call
  svc.Shutdown();
  EXPECT_EQ(pool.Outstanding(), 0);
  // A refused allocation is EFI_OUT_OF_RESOURCES, never another verdict; the
  // few mbedTLS can do without (it then takes a slower path) leave a sound answer.
  uint64_t refused = 0;
  for (uint64_t n = 0; n < needed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
    pool.FailAt(int64_t(n));
    const EFI_STATUS s = verify();
    if (s != EFI_SUCCESS) {
      EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
      ++refused;
    }
    svc.Shutdown();
    EXPECT_EQ(pool.Outstanding(), 0);
  }
  EXPECT_GE(refused, needed - 3);
  pool.FailAt(-1);
  EXPECT_EQ(verify(), EFI_SUCCESS);
}

TEST_F(MbedService, AWriteRefusedForWantOfMemoryStoresNothing) {
  // The driver over the mbedTLS service alone: a KEK signed by the PK.
  sbtest_harness::AuthHarness h(false);
  sbtest::CountingPool pool;
  MbedCryptoService svc(pool.Ops());
  h.fw.Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, svc.Interface());
  ASSERT_EQ(h.d.SecureBoot.Crypto, svc.Interface());
  ASSERT_EQ(h.Write(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kToolAttributes, m_->kit.SignEfiSigList("PK", m_->pkEsl, m_->pk, kT0)).Status,
            EFI_SUCCESS);
  const Bytes kek = m_->kit.SignEfiSigList("KEK", m_->kekEsl, m_->pk, kT1);
  pool.FailAt(0);
  EXPECT_NE(h.Write(u"KEK", EFI_GLOBAL_VARIABLE, sbtest::kToolAttributes, kek).Status, EFI_SUCCESS);
  EXPECT_EQ(h.Find(u"KEK", EFI_GLOBAL_VARIABLE), nullptr);
  pool.FailAt(-1);
  ASSERT_EQ(h.Write(u"KEK", EFI_GLOBAL_VARIABLE, sbtest::kToolAttributes, kek).Status, EFI_SUCCESS);
  EXPECT_EQ(h.Find(u"KEK", EFI_GLOBAL_VARIABLE)->Data, m_->kekEsl);
}

// ---- what the fuzzer found the two services reading differently --------------------------------

// One byte changed in a SignedData, found by a pattern: its occurrence (from
// 0; -1 the last) and the offset of the byte in it.
struct Mutation {
  const char* what;
  Bytes pattern;
  int nth;
  size_t at;
  uint8_t value;
  EFI_STATUS check;   // PKCS7_OP_CHECK_SIGNED_DATA afterwards
  EFI_STATUS signer;  // PKCS7_OP_GET_SIGNER_ID afterwards
};

TEST_F(MbedService, AnswersAlikeOnTheFormsTheFuzzerFound) {
  // openssl smime: signed attributes, and the signer's certificate carried.
  const Bytes auth = m_->kit.SignDetached("KEK", m_->kekEsl, m_->kek, kT1, false, &EFI_GLOBAL_VARIABLE);
  const Bytes digest = sbtest::TimeBasedDigest(u"KEK", EFI_GLOBAL_VARIABLE, sbtest::kToolAttributes, auth);
  const Bytes original = sbtest::SplitAuth(auth).SignedData;
  const Bytes kRsaKey = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  const Bytes kCommonName = {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C};
  const Bytes kMessageDigest = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04, 0x31, 0x22, 0x04};
  const Bytes kSigningTime = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05, 0x31, 0x0F, 0x17};
  const Bytes kContext0 = {0xA0, 0x82};  // the ContentInfo's content, then the certificates
  const Bytes kIssuerText = {'T', 'e', 's', 't', ' ', 'K', 'E', 'K'};
  const Mutation cases[] = {
      {"an EXPLICIT tag without the constructed bit", kContext0, 0, 0, 0x80, EFI_INVALID_PARAMETER,
       EFI_SECURITY_VIOLATION},
      {"the certificates' [0] without the constructed bit", kContext0, 1, 0, 0x80, EFI_SUCCESS, EFI_SUCCESS},
      {"the certificates as CRLs", kContext0, 1, 0, 0xA1, EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION},
      {"a key's algorithm parameters not NULL", kRsaKey, 0, 11, 0x52, EFI_SUCCESS, EFI_SUCCESS},
      {"a name's value a primitive SEQUENCE", kCommonName, 0, 5, 0x10, EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION},
      {"the signing time a constructed NULL", kSigningTime, 0, 11, 0x25, EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION},
      {"the message digest a T61String", kMessageDigest, 0, 11, 0x14, EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"the SignerInfo's issuer in lower case", kIssuerText, -1, 5, 'k', EFI_SUCCESS, EFI_SUCCESS},
  };
  host::HostCryptoService openssl;
  sbtest::CountingPool pool;
  MbedCryptoService mbed(pool.Ops());
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sd = original;
    auto found = std::find_end(sd.begin(), sd.end(), c.pattern.begin(), c.pattern.end());
    if (c.nth >= 0) {
      found = std::search(sd.begin(), sd.end(), c.pattern.begin(), c.pattern.end());
      for (int i = 0; i < c.nth && found != sd.end(); ++i)
        found = std::search(found + 1, sd.end(), c.pattern.begin(), c.pattern.end());
    }
    ASSERT_NE(found, sd.end());
    found[long(c.at)] = c.value;
    for (const auto& [trusted, op] : {std::pair{(const Bytes*)nullptr, PKCS7_OP_CHECK_SIGNED_DATA},
                                      std::pair{(const Bytes*)nullptr, PKCS7_OP_GET_SIGNER_ID},
                                      std::pair{(const Bytes*)&m_->pk.CertDer, PKCS7_OP_VERIFY_GET_SIGNER_CERT}}) {
      const UINT32 flags = op == PKCS7_OP_CHECK_SIGNED_DATA ? PKCS7_FLAGS_CHECK : PKCS7_FLAGS_DIGEST;
      const Bytes in = op == PKCS7_OP_CHECK_SIGNED_DATA ? Bytes{0} : digest;
      EXPECT_EQ(sbtest::ComparePkcs7(openssl.Interface(), mbed.Interface(), sd.data(), sd.size(),
                                     trusted ? trusted->data() : nullptr, trusted ? trusted->size() : 0, in, op, flags),
                "");
    }
    // What OpenSSL answers, so that each mutation is known to reach what it names.
    Bytes in = {0};
    void* io = in.data();
    UINT64 size = 1;
    EXPECT_EQ(openssl.Interface()->Pkcs7Verify(openssl.Interface(), sd.data(), sd.size(), nullptr, 0, &io, &size,
                                               PKCS7_OP_CHECK_SIGNED_DATA, PKCS7_FLAGS_CHECK),
              c.check);
    in = digest;
    io = in.data();
    size = in.size();
    EXPECT_EQ(openssl.Interface()->Pkcs7Verify(openssl.Interface(), sd.data(), sd.size(), nullptr, 0, &io, &size,
                                               PKCS7_OP_GET_SIGNER_ID, PKCS7_FLAGS_DIGEST),
              c.signer);
  }
  mbed.Shutdown();
  EXPECT_EQ(pool.Outstanding(), 0);
}

// ---- names: compared as OpenSSL compares them ----------------------------------------------

// The DER of a Name with one attribute per entry: {OID text, ASN.1 string type, value}; an
// entry with `set` true joins the RDN before it.
struct Entry {
  const char* Oid;
  int Type;
  std::string Value;
  bool Set = false;
};
Bytes NameDer(const std::vector<Entry>& entries) {
  X509_NAME* n = X509_NAME_new();
  for (const Entry& e : entries) {
    ASN1_OBJECT* o = OBJ_txt2obj(e.Oid, 0);
    X509_NAME_ENTRY* ne = X509_NAME_ENTRY_create_by_OBJ(nullptr, o, V_ASN1_UTF8STRING,
                                                        reinterpret_cast<const unsigned char*>(e.Value.data()),
                                                        int(e.Value.size()));
    ASN1_STRING_set(X509_NAME_ENTRY_get_data(ne), e.Value.data(), int(e.Value.size()));
    X509_NAME_ENTRY_get_data(ne)->type = e.Type;
    X509_NAME_add_entry(n, ne, -1, e.Set ? -1 : 0);
    if (!e.Set) {
      // add_entry with set 0 puts it in a new RDN at the end: nothing else to do.
    }
    X509_NAME_ENTRY_free(ne);
    ASN1_OBJECT_free(o);
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(n, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_NAME_free(n);
  return out;
}

bool OpenSslSame(const Bytes& a, const Bytes& b) {
  const unsigned char* pa = a.data();
  const unsigned char* pb = b.data();
  X509_NAME* x = d2i_X509_NAME(nullptr, &pa, long(a.size()));
  X509_NAME* y = d2i_X509_NAME(nullptr, &pb, long(b.size()));
  const bool same = x != nullptr && y != nullptr && X509_NAME_cmp(x, y) == 0;
  X509_NAME_free(x);
  X509_NAME_free(y);
  return same;
}

TEST(MbedNames, ComparedAsOpenSslComparesThem) {
  const char* cn = "2.5.4.3";
  const char* o = "2.5.4.10";
  const std::vector<Entry> base = {{cn, V_ASN1_UTF8STRING, "Test KEK"}};
  struct Case {
    const char* what;
    std::vector<Entry> other;
    bool same;
  } cases[] = {
      {"itself", base, true},
      {"letters in another case", {{cn, V_ASN1_UTF8STRING, "tEST kek"}}, true},
      {"white space around and inside", {{cn, V_ASN1_UTF8STRING, "  Test \t\n KEK "}}, true},
      {"PrintableString for UTF8String", {{cn, V_ASN1_PRINTABLESTRING, "Test KEK"}}, true},
      {"IA5String for UTF8String", {{cn, V_ASN1_IA5STRING, "TEST KEK"}}, true},
      {"BMPString for UTF8String", {{cn, V_ASN1_BMPSTRING, std::string("\0T\0e\0s\0t\0 \0K\0E\0K", 16)}}, true},
      {"another letter", {{cn, V_ASN1_UTF8STRING, "Test KEL"}}, false},
      {"no space inside", {{cn, V_ASN1_UTF8STRING, "TestKEK"}}, false},
      {"another attribute", {{o, V_ASN1_UTF8STRING, "Test KEK"}}, false},
      {"one more attribute", {{cn, V_ASN1_UTF8STRING, "Test KEK"}, {o, V_ASN1_UTF8STRING, "Org"}}, false},
      {"a letter beyond ASCII keeps its case", {{cn, V_ASN1_UTF8STRING, "Test K\xC3\x89K"}}, false},
      {"an OCTET STRING-free value type that is not folded", {{cn, V_ASN1_T61STRING, "Test KEK"}}, true},
  };
  const Bytes a = NameDer(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = NameDer(c.other);
    EXPECT_EQ(OpenSslSame(a, b), c.same);  // the table states what OpenSSL does
    EXPECT_EQ(mbedcrypto::SameName({a.data(), a.size()}, {b.data(), b.size()}), c.same);
  }
  // Two attributes in one RDN are not the same name as the two in RDNs of their own.
  const Bytes oneRdn = NameDer({{cn, V_ASN1_UTF8STRING, "A"}, {o, V_ASN1_UTF8STRING, "B", true}});
  const Bytes twoRdns = NameDer({{cn, V_ASN1_UTF8STRING, "A"}, {o, V_ASN1_UTF8STRING, "B"}});
  EXPECT_EQ(OpenSslSame(oneRdn, twoRdns), false);
  EXPECT_FALSE(mbedcrypto::SameName({oneRdn.data(), oneRdn.size()}, {twoRdns.data(), twoRdns.size()}));
  EXPECT_TRUE(mbedcrypto::SameName({oneRdn.data(), oneRdn.size()}, {oneRdn.data(), oneRdn.size()}));
}

}  // namespace
