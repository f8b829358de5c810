// The certificate parser and its pool: real certificates made with openssl,
// hand-made structural faults, damaged inputs, times and the pool's edges.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>

#include "der_builder.h"
#include "secureboot/x509.h"
#include "support/secureboot_kit.h"

namespace {

using der::Bytes;

// A pool over its own 64 KiB region.
struct TestPool {
  // Must stay declared before pool: members are initialised in declaration order, and the
  // initialiser of pool reads region.
  std::unique_ptr<uint8_t[]> region{new uint8_t[CERT_POOL_REGION_SIZE]};
  CertPool* pool = CertPoolInit(region.get());
};

// Parses `der` from a heap buffer of exactly its size, so that AddressSanitizer
// catches any read past it, with the whole pool available.
struct ExactParse {
  std::unique_ptr<uint8_t[]> copy;
  X509Certificate* cert = nullptr;
  ExactParse(TestPool& p, const Bytes& der) : copy(new uint8_t[der.empty() ? 1 : der.size()]) {
    if (!der.empty()) std::memcpy(copy.get(), der.data(), der.size());
    // The reset also gives up whatever an earlier ExactParse took from this pool, so a previous
    // result must not be used once a new one is made.
    CertPoolReset(p.pool);
    cert = ParseX509Certificate(p.pool, copy.get(), der.size());
  }
};

// Returns the first attribute of the given type, so of several equal types the later ones stay
// unseen. E-mail addresses are not in this array; they are reached through Email.
std::string Attribute(const X509Name& name, UINT32 type) {
  for (UINT64 i = 0; i < name.Count; ++i) {
    if (name.Attributes[i].Type == type) return name.Attributes[i].Value;
  }
  return "<none>";
}

// ==== real certificates ==================================================================

uint32_t OpenSslTime(const ASN1_TIME* t) {
  struct tm tm = {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone. The cast
  // to 32 bits matches the width of the parser's times.
  return uint32_t(timegm(&tm));
}

// Checks the parsed record against OpenSSL's own reading of the same bytes.
void ExpectMatchesOpenSsl(const X509Certificate& cert, const Bytes& derBytes) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a separate variable. A
  // failed ASSERT leaves just this helper; the calling test goes on.
  const unsigned char* p = derBytes.data();
  X509* x = d2i_X509(nullptr, &p, long(derBytes.size()));
  ASSERT_NE(x, nullptr);
  // Both sides use the encoded version number, which is one less than the usual name: 0 is version
  // 1 and 2 is version 3.
  EXPECT_EQ(cert.Version, uint32_t(X509_get_version(x)));
  // This holds because the kit's certificates have no bytes behind them; TotalLength covers the
  // certificate, not a trailer.
  EXPECT_EQ(cert.TotalLength, derBytes.size());
  EXPECT_EQ(cert.NotBefore, OpenSslTime(X509_get0_notBefore(x)));
  EXPECT_EQ(cert.NotAfter, OpenSslTime(X509_get0_notAfter(x)));

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  // BN_num_bytes leaves out leading zero bytes, as the parser does, so a serial encoded with a 00
  // sign byte still compares equal.
  Bytes serialBytes(size_t(BN_num_bytes(serial)));
  BN_bn2bin(serial, serialBytes.data());
  BN_free(serial);
  EXPECT_EQ(Bytes(cert.Serial, cert.Serial + cert.SerialLength), serialBytes);

  // The TBSCertificate as OpenSSL encodes it is the range the parser reports.
  unsigned char* tbs = nullptr;
  // Given a null output pointer, OpenSSL allocates the buffer itself, so it has to be released
  // with OPENSSL_free. DER has one encoding per value, which is why a re-encoding can be compared
  // byte for byte with the range in the input.
  int tbsLength = i2d_re_X509_tbs(x, &tbs);
  ASSERT_GT(tbsLength, 0);
  EXPECT_EQ(cert.TbsLength, uint64_t(tbsLength));
  EXPECT_EQ(0, std::memcmp(cert.Der + cert.TbsOffset, tbs, size_t(tbsLength)));
  OPENSSL_free(tbs);

  // The get0 calls here and for the key lend pointers into x, so they are not freed, and x must
  // live until the last comparison. The lengths leave out the BIT STRING's unused-bits byte, as
  // the parser's lengths do.
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  EXPECT_EQ(cert.SignatureLength, uint64_t(ASN1_STRING_length(sig)));
  EXPECT_EQ(0, std::memcmp(cert.Signature, ASN1_STRING_get0_data(sig), cert.SignatureLength));

  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
  EXPECT_EQ(cert.PublicKeyLength, uint64_t(ASN1_STRING_length(key)));
  X509_free(x);
}

class RealCertificates : public ::testing::Test {
 protected:
  // The kit is built once and shared by the suite's tests, while pool_ belongs to the fixture and
  // is new for each test.
  static void SetUpTestSuite() { kit_ = new sbtest::SecureBootKit(); }
  static void TearDownTestSuite() {
    delete kit_;
    kit_ = nullptr;
  }
  static sbtest::SecureBootKit* kit_;
  TestPool pool_;
};
sbtest::SecureBootKit* RealCertificates::kit_ = nullptr;

TEST_F(RealCertificates, Version1) {
  // `openssl x509 -req` without extensions makes a version 1 certificate.
  auto ca = kit_->SelfSigned("ca");
  auto v1 = kit_->IssuedBy("leaf", ca, "/C=DE/O=Example/CN=Version One/");
  ExactParse parsed(pool_, v1.CertDer);
  ASSERT_NE(parsed.cert, nullptr);
  EXPECT_EQ(parsed.cert->Version, 0u);
  EXPECT_EQ(parsed.cert->Flags, 0u);
  EXPECT_EQ(Attribute(parsed.cert->Subject, X509_ATTR_COMMON_NAME), "Version One");
  EXPECT_EQ(Attribute(parsed.cert->Subject, X509_ATTR_COUNTRY), "DE");
  EXPECT_EQ(Attribute(parsed.cert->Issuer, X509_ATTR_COMMON_NAME), "ca");
  ExpectMatchesOpenSsl(*parsed.cert, v1.CertDer);
}

TEST_F(RealCertificates, Version3WithCriticalBasicConstraintsAndKeyUsage) {
  auto ca = kit_->SelfSigned("root", "/CN=Platform Key/O=Example Corp/",
                             "-addext 'basicConstraints=critical,CA:TRUE,pathlen:3' "
                             "-addext 'keyUsage=critical,keyCertSign,cRLSign,digitalSignature'");
  ExactParse parsed(pool_, ca.CertDer);
  ASSERT_NE(parsed.cert, nullptr);
  EXPECT_EQ(parsed.cert->Version, 2u);
  EXPECT_EQ(parsed.cert->Flags,
            CERT_FLAG_BASIC_CONSTRAINTS | CERT_FLAG_PATH_LEN | CERT_FLAG_KEY_USAGE);
  // CA keeps the content byte of the BOOLEAN, and DER writes TRUE as 0xFF, so comparing it with 1
  // would fail.
  EXPECT_EQ(parsed.cert->CA, 0xFFu);
  EXPECT_EQ(parsed.cert->PathLen, 3u);
  // Named bit n becomes the value 1 << n: digitalSignature is bit 0 (0x01), keyCertSign bit 5
  // (0x20) and cRLSign bit 6 (0x40).
  EXPECT_EQ(parsed.cert->KeyUsage, 0x01u | 0x20u | 0x40u);
  EXPECT_EQ(Attribute(parsed.cert->Subject, X509_ATTR_ORGANIZATION), "Example Corp");
  // A 2048-bit RSA key: SEQUENCE { 257-byte INTEGER, e } inside the BIT STRING.
  EXPECT_EQ(parsed.cert->PublicKeyLength, 270u);
  // A 2048-bit modulus gives a signature of 2048 / 8 = 256 bytes. The 270 for the key adds up as a
  // 4-byte SEQUENCE header, 4 + 257 bytes for the modulus and 2 + 3 for the exponent.
  EXPECT_EQ(parsed.cert->SignatureLength, 256u);
  ExpectMatchesOpenSsl(*parsed.cert, ca.CertDer);
}

TEST_F(RealCertificates, LongNamesEmailAndDomainComponents) {
  const std::string longOu(64, 'u');
  auto cert = kit_->SelfSigned(
      "long",
      "/DC=com/DC=example/C=US/ST=" + std::string(120, 's') + "/L=" + std::string(120, 'l') +
          "/O=" + std::string(64, 'o') + "/OU=" + longOu + "/OU=second unit/CN=" +
          std::string(64, 'c') + "/emailAddress=first@example.com/emailAddress=keys@example.com/");
  ExactParse parsed(pool_, cert.CertDer);
  ASSERT_NE(parsed.cert, nullptr);
  const X509Name& s = parsed.cert->Subject;
  EXPECT_EQ(s.Count, 9u);  // 2 DC, C, ST, L, O, 2 OU, CN; the e-mail addresses are apart
  // Attribute stops at the first match, so "com" comes back and not "example", and below it the
  // long unit and not "second unit". Email works the other way round and keeps the last.
  EXPECT_EQ(Attribute(s, X509_ATTR_DOMAIN_COMPONENT), "com");
  EXPECT_EQ(Attribute(s, X509_ATTR_ORGANIZATIONAL_UNIT), longOu);
  EXPECT_EQ(Attribute(s, X509_ATTR_STATE_OR_PROVINCE), std::string(120, 's'));
  ASSERT_NE(s.Email, nullptr);
  EXPECT_STREQ(s.Email, "keys@example.com");  // the last emailAddress wins
  ExpectMatchesOpenSsl(*parsed.cert, cert.CertDer);
}

TEST_F(RealCertificates, BmpStringNameBecomesEightBitText) {
  // The string mask limits OpenSSL to BMPString, which spends two bytes on a character: the
  // 15-character common name takes 30 bytes in the certificate and must come back as 15.
  auto cert = kit_->FromConfig("bmp",
                               "[req]\ndistinguished_name = dn\nstring_mask = MASK:0x800\n"
                               "prompt = no\n[dn]\nCN = BMP Common Name\nO = Wide Org\n");
  ExactParse parsed(pool_, cert.CertDer);
  ASSERT_NE(parsed.cert, nullptr);
  EXPECT_EQ(Attribute(parsed.cert->Subject, X509_ATTR_COMMON_NAME), "BMP Common Name");
  EXPECT_EQ(Attribute(parsed.cert->Subject, X509_ATTR_ORGANIZATION), "Wide Org");
  ExpectMatchesOpenSsl(*parsed.cert, cert.CertDer);
}

TEST_F(RealCertificates, EveryTruncationIsRefusedWithoutReadingPastIt) {
  auto cert = kit_->SelfSigned("cut", "", "-addext 'keyUsage=critical,digitalSignature'");
  // Runs from the empty input up to one byte short of the whole. The parse of the full certificate
  // after the loop shows that the cut alone causes the refusals.
  for (size_t n = 0; n < cert.CertDer.size(); ++n) {
    ExactParse parsed(pool_, Bytes(cert.CertDer.begin(), cert.CertDer.begin() + long(n)));
    EXPECT_EQ(parsed.cert, nullptr) << "prefix of " << n << " bytes";
  }
  ExactParse whole(pool_, cert.CertDer);
  EXPECT_NE(whole.cert, nullptr);
}

TEST_F(RealCertificates, DamagedBytesNeverReadOutside) {
  // Every byte in turn replaced by values that upset lengths and tags; the
  // answer may be either, but no read may leave the exact-size buffer (ASan).
  auto cert = kit_->SelfSigned("damage", "/CN=d/emailAddress=x@y.z/",
                               "-addext 'basicConstraints=critical,CA:TRUE'");
  int accepted = 0;
  for (size_t i = 0; i < cert.CertDer.size(); ++i) {
    // As length bytes these are the edges of the DER forms: 0x7F is the longest short length, 0x80
    // the indefinite form, 0x84 announces four length bytes and 0xFF is refused outright.
    for (uint8_t v : {uint8_t(0x00), uint8_t(0x7F), uint8_t(0x80), uint8_t(0x84), uint8_t(0xFF)}) {
      Bytes damaged = cert.CertDer;
      damaged[i] = v;
      ExactParse parsed(pool_, damaged);
      if (parsed.cert != nullptr) ++accepted;
    }
  }
  EXPECT_GT(accepted, 0);  // damage inside a value (the key, the signature) is not noticed
}

// ==== hand-made structural cases ==========================================================

struct CertCase {
  const char* name;
  // Edits a default CertParts before it is built, so a row spells out just what differs from the
  // baseline certificate.
  std::function<void(der::CertParts&)> change;
  bool accepted;
  // Called when the certificate was parsed; a row that leaves it null tests acceptance alone.
  std::function<void(const X509Certificate&)> check = nullptr;
};

// Puts the recognised attributes first, so that in the 20 + 1 case the array is already full when
// the unrecognised one arrives. That case passing shows the limit of 20 counts stored attributes,
// not those present in the name.
Bytes RdnSequence(int recognised, int unrecognised) {
  Bytes content;
  for (int i = 0; i < recognised; ++i) {
    Bytes rdn = der::Attr(der::kOrgUnit, der::Utf8("unit" + std::to_string(i)));
    content.insert(content.end(), rdn.begin(), rdn.end());
  }
  for (int i = 0; i < unrecognised; ++i) {
    Bytes rdn = der::Attr(der::kSerialNumberAttr, der::Printable("s" + std::to_string(i)));
    content.insert(content.end(), rdn.begin(), rdn.end());
  }
  return der::Tlv(0x30, content);
}

// Gives 1.2.2000.3000 and so on, each later arc being its index times 1000; Arcs(20) ends in
// 19000. The result has at least two arcs, whatever n is.
std::vector<uint32_t> Arcs(size_t n) {
  std::vector<uint32_t> arcs = {1, 2};
  while (arcs.size() < n) arcs.push_back(uint32_t(arcs.size() * 1000));
  return arcs;
}

// Wraps the list in the context tag 3 that marks the extensions field, ready to be used as
// tbsTail.
Bytes Extensions(std::initializer_list<Bytes> exts) { return der::Ctx(3, der::Seq(exts)); }

// Rows often come in pairs that draw one limit from both sides, such as 20 and 21 arcs, so a
// changed limit should move both. The baseline is a version 3 certificate without extensions, and
// tbsTail is what follows the public key inside the signed part.
const CertCase kCertCases[] = {
    {"baseline version 3 without extensions", [](der::CertParts&) {}, true,
     [](const X509Certificate& c) {
       EXPECT_EQ(c.Version, 2u);
       EXPECT_EQ(c.SerialLength, 3u);
       EXPECT_EQ(c.TbsSignatureAlgorithm.Count, 7u);
       // Arcs holds the whole OID from index 0, so the seventh and last arc is at 6;
       // 1.2.840.113549.1.1.11 is sha256WithRSAEncryption.
       EXPECT_EQ(c.TbsSignatureAlgorithm.Arcs[6], 11u);
       // 1704067200 is 2024-01-01 00:00:00 UTC.
       EXPECT_EQ(c.NotBefore, 1704067200u);
       EXPECT_EQ(c.PublicKeyLength, 140u);
     }},
    {"signature of one byte", [](der::CertParts& p) { p.signature = der::Bits(0, {1}); }, true,
     [](const X509Certificate& c) { EXPECT_EQ(c.SignatureLength, 1u); }},
    {"bytes after the certificate are ignored", [](der::CertParts& p) { p.trailer = {0xDE, 0xAD}; },
     true},

    // version
    {"version 1 with trailing data after the key",
     [](der::CertParts& p) { p.hasVersion = false; p.tbsTail = {0x04, 0x02, 0x00, 0x00, 0xFF}; },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.Version, 0u); }},
    {"version 2 with extensions",
     [](der::CertParts& p) {
       // The encoded value 1 is version 2, which may carry unique IDs but no extensions. Version 1
       // differs from both: there the parser does not look at what follows the key.
       p.version = der::Ctx(0, der::Int({0x01}));
       p.tbsTail = Extensions({der::Extension(der::kSubjectKeyId, der::Octets({1}))});
     },
     false},
    {"version 2 with issuer and subject unique IDs",
     [](der::CertParts& p) {
       // 0x81 and 0x82 are the context tags 1 and 2 that replace the BIT STRING tag, so the first
       // content byte, 0, is still the count of unused bits.
       p.version = der::Ctx(0, der::Int({0x01}));
       p.tbsTail = der::Cat({der::Tlv(0x81, {0, 1}), der::Tlv(0x82, {0, 2})});
     },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.Version, 1u); }},
    {"version 3 with unique IDs and extensions",
     [](der::CertParts& p) {
       p.tbsTail = der::Cat({der::Tlv(0x81, {0, 1}), der::Tlv(0x82, {0, 2}),
                             Extensions({der::Extension(der::kKeyUsage, der::Bits(7, {0x80}))})});
     },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.KeyUsage, 0x01u); }},
    {"unknown context element after the key ends the parse",
     [](der::CertParts& p) { p.tbsTail = der::Tlv(0xA5, {0x30, 0x00}); }, true},
    {"universal element after the key of a version 3 certificate",
     [](der::CertParts& p) { p.tbsTail = der::Int({1}); }, false},
    {"version INTEGER 3", [](der::CertParts& p) { p.version = der::Ctx(0, der::Int({0x03})); }, false},
    {"version INTEGER of two bytes",
     [](der::CertParts& p) { p.version = der::Ctx(0, der::Int({0x00, 0x02})); }, false},
    {"version under any context tag",
     [](der::CertParts& p) { p.version = der::Ctx(7, der::Int({0x02})); }, true},

    // serial
    {"serial of 21 bytes", [](der::CertParts& p) { p.serial = der::Int(Bytes(21, 0x11)); }, false},
    {"serial of 20 bytes with a leading zero",
     [](der::CertParts& p) {
       // Sits on the 20-byte limit. The leading zero is dropped from the result, so the parser
       // reports 19 bytes and Serial starts at the first 0x22.
       Bytes s(20, 0x22);
       s[0] = 0;
       p.serial = der::Int(s);
     },
     true, [](const X509Certificate& c) {
       EXPECT_EQ(c.SerialLength, 19u);
       EXPECT_EQ(c.Serial[0], 0x22);
     }},
    {"zero serial keeps no byte", [](der::CertParts& p) { p.serial = der::Int({0x00, 0x00}); }, true,
     [](const X509Certificate& c) { EXPECT_EQ(c.SerialLength, 0u); }},
    {"empty serial", [](der::CertParts& p) { p.serial = der::Int({}); }, false},

    // DER details
    {"indefinite length reads as an empty element",
     [](der::CertParts& p) { p.issuer = {0x30, 0x80}; p.tbsTail = {0xA5, 0x80}; }, true,
     [](const X509Certificate& c) { EXPECT_EQ(c.Issuer.Count, 0u); }},
    {"length byte 0xFF", [](der::CertParts& p) { p.tbsTail = {0xA5, 0xFF}; }, false},
    {"five length bytes", [](der::CertParts& p) { p.tbsTail = {0xA5, 0x85, 0, 0, 0, 0, 0}; }, false},
    {"four length bytes", [](der::CertParts& p) { p.tbsTail = {0xA5, 0x84, 0, 0, 0, 0}; }, true},
    {"OID of 20 arcs", [](der::CertParts& p) { p.tbsAlg = der::AlgId(Arcs(20)); }, true,
     [](const X509Certificate& c) { EXPECT_EQ(c.TbsSignatureAlgorithm.Count, 20u); }},
    {"OID of 21 arcs", [](der::CertParts& p) { p.tbsAlg = der::AlgId(Arcs(21)); }, false},
    {"OID whose last sub-identifier is cut off",
     [](der::CertParts& p) { p.tbsAlg = der::Seq({der::Tlv(0x06, {0x2A, 0x86}), der::Null()}); },
     false},
    {"empty OID", [](der::CertParts& p) { p.tbsAlg = der::Seq({der::Tlv(0x06, {})}); }, false},
    {"algorithm without parameters", [](der::CertParts& p) { p.sigAlg = der::Seq({der::Oid({1, 2, 3})}); },
     true},
    {"algorithm that is not a SEQUENCE",
     [](der::CertParts& p) { p.tbsAlg = der::Set({der::Oid({1, 2, 3})}); }, false},
    {"algorithm parameters are not looked at, even a BOOLEAN 0x01",
     [](der::CertParts& p) { p.tbsAlg = der::Seq({der::Oid({1, 2, 3}), der::Tlv(0x01, {0x01})}); },
     true},
    {"critical field 0x01",
     [](der::CertParts& p) {
       // The reader takes 00 and FF as BOOLEAN contents, so 0x01 fails here although the extension
       // is otherwise well formed. The same bytes pass as algorithm parameters, which are not
       // read.
       p.tbsTail = Extensions({der::Seq({der::Oid(der::kKeyUsage), der::Tlv(0x01, {0x01}),
                                         der::Octets({0x03, 0x02, 0x01, 0x06})})});
     },
     false},

    // names
    {"empty name", [](der::CertParts& p) { p.issuer = der::Seq({}); }, true,
     [](const X509Certificate& c) { EXPECT_EQ(c.Issuer.Count, 0u); }},
    {"name with 20 recognised attributes", [](der::CertParts& p) { p.subject = RdnSequence(20, 0); },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.Subject.Count, 20u); }},
    {"name with 21 recognised attributes", [](der::CertParts& p) { p.subject = RdnSequence(21, 0); },
     false},
    {"name with 21 attributes, 20 of them recognised",
     [](der::CertParts& p) { p.subject = RdnSequence(20, 1); }, true,
     [](const X509Certificate& c) { EXPECT_EQ(c.Subject.Count, 20u); }},
    {"a SET of two attributes contributes its first",
     [](der::CertParts& p) {
       // The parser reads one attribute per SET, so the country in the second SEQUENCE is dropped
       // without an error.
       p.subject = der::Name({der::Set({der::Seq({der::Oid(der::kCommonName), der::Utf8("first")}),
                                        der::Seq({der::Oid(der::kCountry), der::Printable("XX")})})});
     },
     true, [](const X509Certificate& c) {
       EXPECT_EQ(c.Subject.Count, 1u);
       EXPECT_EQ(Attribute(c.Subject, X509_ATTR_COMMON_NAME), "first");
     }},
    {"empty SET in a name", [](der::CertParts& p) { p.subject = der::Name({der::Set({})}); }, false},
    {"name element that is a SEQUENCE, not a SET",
     [](der::CertParts& p) {
       p.subject = der::Name({der::Seq({der::Seq({der::Oid(der::kCommonName), der::Utf8("x")})})});
     },
     false},
    {"attribute value of the context class",
     [](der::CertParts& p) {
       // 0x80 is context tag 0. The value's class is checked for a recognised attribute such as
       // this one; an unrecognised attribute is skipped instead.
       p.subject = der::Name({der::Set({der::Seq({der::Oid(der::kCommonName), der::Tlv(0x80, {'x'})})})});
     },
     false},
    {"unrecognised attribute of any form is skipped",
     [](der::CertParts& p) {
       p.subject = der::Name({der::Attr({2, 5, 4, 3, 1}, der::Utf8("five arcs")),
                              der::Attr({1, 2, 840, 113549, 1, 9, 2}, der::Utf8("unstructured"))});
     },
     true, [](const X509Certificate& c) {
       EXPECT_EQ(c.Subject.Count, 0u);
       EXPECT_EQ(c.Subject.Email, nullptr);
     }},
    {"BMPString value loses its zero bytes",
     [](der::CertParts& p) {
       // The content 00 4B 00 45 00 4B becomes the three bytes "KEK".
       p.subject = der::Name({der::Attr(der::kCommonName, der::Tlv(0x1E, {0, 'K', 0, 'E', 0, 'K'}))});
     },
     true, [](const X509Certificate& c) { EXPECT_EQ(Attribute(c.Subject, X509_ATTR_COMMON_NAME), "KEK"); }},
    {"emailAddress is copied unchanged, the last one wins",
     [](der::CertParts& p) {
       p.subject = der::Name({der::Attr(der::kEmail, der::Tlv(0x16, der::Text("a@b"))),
                              der::Attr(der::kEmail, der::Tlv(0x1E, {0, 'c'}))});
     },
     true, [](const X509Certificate& c) {
       ASSERT_NE(c.Subject.Email, nullptr);
       // The last address is a BMPString copied raw, so its bytes are 00 63 and then the
       // terminator. A string comparison would stop at the first zero and see an empty string,
       // hence memcmp over three bytes.
       EXPECT_EQ(std::memcmp(c.Subject.Email, "\0c\0", 3), 0);
     }},

    // validity
    {"UTCTime 491231235959Z is 2049",
     [](der::CertParts& p) { p.validity = der::Seq({der::Utc("491231235959Z"), der::Utc("491231235959Z")}); },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.NotBefore, 2524607999u); }},
    {"UTCTime 500101000000Z is 1950 and gives 0",
     [](der::CertParts& p) { p.validity = der::Seq({der::Utc("500101000000Z"), der::Utc("340101000000Z")}); },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.NotBefore, 0u); }},
    {"UTCTime of 15 characters",
     [](der::CertParts& p) { p.validity = der::Seq({der::Utc("20240101000000Z"), der::Utc("340101000000Z")}); },
     false},
    {"GeneralizedTime 20380119031408Z sets bit 31",
     [](der::CertParts& p) {
       // This moment is 2^31 seconds after 1970, the first one a signed 32-bit time cannot hold,
       // so NotAfter has to stay unsigned.
       p.validity = der::Seq({der::Utc("240101000000Z"), der::Generalized("20380119031408Z")});
     },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.NotAfter, 2147483648u); }},
    {"GeneralizedTime without seconds",
     [](der::CertParts& p) { p.validity = der::Seq({der::Utc("240101000000Z"), der::Generalized("203801190314Z")}); },
     false},
    {"times are not compared with each other",
     [](der::CertParts& p) { p.validity = der::Seq({der::Utc("340101000000Z"), der::Utc("240101000000Z")}); },
     true},
    {"month 13", [](der::CertParts& p) { p.validity = der::Seq({der::Utc("241301000000Z"), der::Utc("340101000000Z")}); },
     false},
    {"time of another type",
     [](der::CertParts& p) { p.validity = der::Seq({der::Printable("240101000000Z"), der::Utc("340101000000Z")}); },
     false},
    {"validity with one time", [](der::CertParts& p) { p.validity = der::Seq({der::Utc("240101000000Z")}); },
     false},

    // extensions
    {"critical keyUsage with keyCertSign and cRLSign",
     [](der::CertParts& p) {
       // The value is a BIT STRING of two bytes: 1 unused bit, then 0x06. Counted from the top,
       // that sets bits 5 and 6, which gives 0x20 + 0x40 = 0x60.
       p.tbsTail = Extensions({der::CriticalExtension(der::kKeyUsage, true, {0x03, 0x02, 0x01, 0x06})});
     },
     true, [](const X509Certificate& c) {
       EXPECT_EQ(c.Flags, CERT_FLAG_KEY_USAGE);
       EXPECT_EQ(c.KeyUsage, 0x60u);
     }},
    {"keyUsage with an explicit FALSE critical field",
     [](der::CertParts& p) {
       // DER leaves out a field that equals its default, and critical defaults to FALSE, so
       // writing it out is refused.
       p.tbsTail = Extensions({der::CriticalExtension(der::kKeyUsage, false, {0x03, 0x02, 0x01, 0x06})});
     },
     false},
    {"keyUsage that is not a BIT STRING",
     [](der::CertParts& p) { p.tbsTail = Extensions({der::Extension(der::kKeyUsage, der::Int({6}))}); },
     false},
    {"keyUsage BIT STRING without its unused-bits byte",
     [](der::CertParts& p) { p.tbsTail = Extensions({der::Extension(der::kKeyUsage, {0x03, 0x00})}); },
     false},
    {"basicConstraints cA TRUE without path length",
     [](der::CertParts& p) {
       p.tbsTail = Extensions({der::CriticalExtension(der::kBasicConstraints, true, der::Seq({der::Bool(true)}))});
     },
     true, [](const X509Certificate& c) {
       // The missing CERT_FLAG_PATH_LEN is what tells "no limit" apart from a path length of 0, so
       // PathLen has a meaning only together with that flag.
       EXPECT_EQ(c.Flags, CERT_FLAG_BASIC_CONSTRAINTS);
       EXPECT_EQ(c.CA, 0xFFu);
     }},
    {"basicConstraints empty",
     [](der::CertParts& p) { p.tbsTail = Extensions({der::Extension(der::kBasicConstraints, der::Seq({}))}); },
     true, [](const X509Certificate& c) {
       // An empty SEQUENCE means cA is at its default, FALSE: the flag says the extension was
       // there, and CA stays 0.
       EXPECT_EQ(c.Flags, CERT_FLAG_BASIC_CONSTRAINTS);
       EXPECT_EQ(c.CA, 0u);
     }},
    {"basicConstraints with a five-byte path length keeps its last four",
     [](der::CertParts& p) {
       // The bytes 01 02 03 04 05 are shifted into 32 bits, so the leading 01 falls out and
       // 0x02030405 is left.
       p.tbsTail = Extensions({der::Extension(
           der::kBasicConstraints, der::Seq({der::Bool(true), der::Int({1, 2, 3, 4, 5})}))});
     },
     true, [](const X509Certificate& c) {
       EXPECT_EQ(c.Flags, CERT_FLAG_BASIC_CONSTRAINTS | CERT_FLAG_PATH_LEN);
       EXPECT_EQ(c.PathLen, 0x02030405u);
     }},
    {"basicConstraints path length alone",
     [](der::CertParts& p) {
       // cA may be left out while the path length is present, so the parser must not expect a
       // BOOLEAN as the first element.
       p.tbsTail = Extensions({der::Extension(der::kBasicConstraints, der::Seq({der::Int({7})}))});
     },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.PathLen, 7u); }},
    {"basicConstraints cA 0x01",
     [](der::CertParts& p) {
       p.tbsTail = Extensions({der::Extension(der::kBasicConstraints, der::Seq({der::Tlv(0x01, {0x01})}))});
     },
     false},
    {"basicConstraints with a string after cA",
     [](der::CertParts& p) {
       p.tbsTail = Extensions(
           {der::Extension(der::kBasicConstraints, der::Seq({der::Bool(true), der::Utf8("x")}))});
     },
     false},
    {"extension value that is not an OCTET STRING",
     [](der::CertParts& p) { p.tbsTail = Extensions({der::Seq({der::Oid(der::kSubjectKeyId), der::Int({1})})}); },
     false},
    {"unknown extensions are skipped",
     [](der::CertParts& p) {
       // FF FF is not a readable DER element. The row passes because the contents of an extension
       // with an unknown OID are not parsed; just its OCET STRING wrapper has to be right.
       p.tbsTail = Extensions({der::Extension(der::kSubjectKeyId, {0xFF, 0xFF}),
                               der::Extension({1, 3, 6, 1, 4, 1, 311, 21, 1}, {0x02, 0x01, 0x00})});
     },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.Flags, 0u); }},
    {"extension list element that is not a SEQUENCE",
     [](der::CertParts& p) { p.tbsTail = Extensions({der::Set({der::Oid(der::kKeyUsage)})}); }, false},

    // key and signature
    {"public key BIT STRING with one unused bit",
     [](der::CertParts& p) { p.spki = der::Seq({der::AlgId(der::kRsaEncryption), der::Bits(1, {0xFE})}); },
     true, [](const X509Certificate& c) { EXPECT_EQ(c.PublicKeyLength, 1u); }},
    {"signature BIT STRING with one unused bit",
     [](der::CertParts& p) { p.signature = der::Bits(1, Bytes(256, 0xA4)); }, false},
    {"empty signature BIT STRING", [](der::CertParts& p) { p.signature = {0x03, 0x00}; }, false},
    {"signature that is an OCTET STRING",
     [](der::CertParts& p) { p.signature = der::Octets(Bytes(16, 1)); }, false},
    {"no signature", [](der::CertParts& p) { p.signature = {}; }, false},
    {"anything after the signature inside the certificate",
     [](der::CertParts& p) { p.signature = der::Cat({der::Bits(0, {1, 2}), der::Int({9})}); }, true},
};

TEST(CertificateParser, StructuralCases) {
  TestPool pool;
  for (const CertCase& c : kCertCases) {
    SCOPED_TRACE(c.name);
    // A fresh CertParts for each row keeps one row's changes out of the next. The pool can be
    // shared because ExactParse resets it.
    der::CertParts parts;
    c.change(parts);
    ExactParse parsed(pool, parts.Build());
    EXPECT_EQ(parsed.cert != nullptr, c.accepted);
    if (parsed.cert != nullptr && c.check) c.check(*parsed.cert);
  }
}

TEST(CertificateParser, OuterElementMustBeASequence) {
  TestPool pool;
  der::CertParts parts;
  Bytes cert = parts.Build();
  cert[0] = 0x31;  // SET
  // The temporary ExactParse lives to the end of the statement, so its buffer is still there while
  // cert is compared.
  EXPECT_EQ(ExactParse(pool, cert).cert, nullptr);
  EXPECT_EQ(ExactParse(pool, Bytes()).cert, nullptr);
}

TEST(CertificateParser, RandomInputsStayInsideTheirBuffer) {
  // Seeded, so a failure replays exactly.
  const uint32_t seed = 20240102;
  std::mt19937 rng(seed);
  TestPool pool;
  der::CertParts parts;
  const Bytes good = parts.Build();
  for (int round = 0; round < 3000; ++round) {
    Bytes input = good;
    const int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) input[rng() % input.size()] = uint8_t(rng());
    // The new length runs from 0 to the full size, both included, so uncut and empty inputs occur
    // too.
    input.resize(rng() % (input.size() + 1));
    // No result is asserted, since damaged input may still parse. The check is that the exact-size
    // buffer is not overrun.
    ExactParse parsed(pool, input);
    (void)parsed;
  }
  SUCCEED() << "seed " << seed;
}

TEST(CertificateParser, MissingPoolOrExhaustedPoolFailsTheParse) {
  der::CertParts parts;
  Bytes cert = parts.Build();
  EXPECT_EQ(ParseX509Certificate(nullptr, cert.data(), cert.size()), nullptr);

  // A name value of 32,640 bytes cannot get a block (it needs Length + 1).
  TestPool pool;
  parts.subject = der::Name({der::Attr(der::kCommonName, der::Utf8(std::string(32640, 'n')))});
  EXPECT_EQ(ExactParse(pool, parts.Build()).cert, nullptr);
  // 32,639 + 1 bytes for the terminator is 32,640, or 255 units of 128, the largest block the pool
  // gives out.
  parts.subject = der::Name({der::Attr(der::kCommonName, der::Utf8(std::string(32639, 'n')))});
  EXPECT_NE(ExactParse(pool, parts.Build()).cert, nullptr);

  // Many long names exhaust the pool between the blocks and the descriptors.
  Bytes rdns;
  // With its terminator a value needs 3,201 bytes, which rounds up to 26 units or 3,328 bytes.
  // Twenty of them want 66,560 of the 65,504 data bytes. Twenty is also the most attributes a name
  // may have, so the refusal comes from the pool and not from the count.
  for (int i = 0; i < 20; ++i) {
    Bytes rdn = der::Attr(der::kOrgUnit, der::Utf8(std::string(3200, char('a' + i))));
    rdns.insert(rdns.end(), rdn.begin(), rdn.end());
  }
  parts.subject = der::Tlv(0x30, rdns);
  EXPECT_EQ(ExactParse(pool, parts.Build()).cert, nullptr);
}

// ==== DER reader ===========================================================================

TEST(DerReader, Headers) {
  struct Case {
    Bytes bytes;
    EFI_STATUS result;
    uint8_t cls;
    uint32_t tag;
    uint32_t length;
  };
  // High tag numbers are built from 7-bit groups: 81 00 gives 1 * 128 + 0 = 128. Five groups of
  // ones carry 35 bits, and the top three are shifted out, which leaves 0xFFFFFFFF instead of an
  // error. The rule for BOOLEAN contents depends on the class as well as the tag, so 81 01 01
  // passes.
  const Case cases[] = {
      {{}, EFI_INVALID_PARAMETER, 0, 0, 0},
      {{0x30}, EFI_INVALID_PARAMETER, 0, 0, 0},                         // no length byte
      {{0x04, 0x00}, 0, 0, 4, 0},
      {{0x04, 0x80}, 0, 0, 4, 0},                    // indefinite form reads as empty
      {{0x04, 0xFF}, EFI_INVALID_PARAMETER, 0, 0, 0},
      {{0x04, 0x85, 0, 0, 0, 0, 1, 9}, EFI_INVALID_PARAMETER, 0, 0, 0},  // five length bytes
      {{0x04, 0x84, 0, 0, 0, 1, 9}, 0, 0, 4, 1},
      {{0x04, 0x82, 0x01}, EFI_INVALID_PARAMETER, 0, 0, 0},             // length bytes cut off
      {{0x04, 0x02, 0x01}, EFI_INVALID_PARAMETER, 0, 0, 0},             // content past the end
      {{0x04, 0x81, 0x02, 1, 2}, 0, 0, 4, 2},
      {{0x01, 0x01, 0xFF}, 0, 0, 1, 1},
      {{0x01, 0x01, 0x00}, 0, 0, 1, 1},
      {{0x01, 0x01, 0x01}, EFI_INVALID_PARAMETER, 0, 0, 0},             // BOOLEAN must be 00 or FF
      {{0x01, 0x02, 0xFF, 0xFF}, EFI_INVALID_PARAMETER, 0, 0, 0},
      {{0x01, 0x00}, EFI_INVALID_PARAMETER, 0, 0, 0},
      {{0x81, 0x01, 0x01}, 0, 2, 1, 1},              // context tag 1 is no BOOLEAN
      {{0x1F, 0x81, 0x00, 0x00}, 0, 0, 128, 0},      // high tag number
      {{0x1F, 0x81}, EFI_INVALID_PARAMETER, 0, 0, 0},                   // high tag cut off
      {{0x5F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0, 1, 0xFFFFFFFFu, 0},  // 35 bits into 32
      {{0xE3, 0x00}, 0, 3, 3, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
    if (!c.bytes.empty()) std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    DerElement e;
    const EFI_STATUS result = DerReadElement(copy.get(), c.bytes.size(), &e);
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(result, c.result);
    // The element's fields are compared on success alone; after a refusal nothing is promised
    // about them.
    if (result == 0) {
      EXPECT_EQ(e.Class, c.cls);
      EXPECT_EQ(e.Tag, c.tag);
      EXPECT_EQ(e.Length, c.length);
      EXPECT_EQ(e.Identifier, c.bytes[0]);
      // Bit 5 of the identifier byte marks a constructed element. 0x30 has it set and 0x04 does
      // not.
      EXPECT_EQ(e.Constructed, (c.bytes[0] >> 5) & 1);
    }
  }
}

TEST(DerReader, ObjectIdentifiers) {
  DerOid oid;
  // OidContent gives the contents without tag and length, the form DerDecodeOid expects.
  ASSERT_EQ(DerDecodeOid(der::OidContent(der::kDomainComponent).data(),
                         der::OidContent(der::kDomainComponent).size(), &oid),
            0);
  ASSERT_EQ(oid.Count, 7u);
  // The first two arcs share one sub-identifier, 40 * 0 + 9 = 9, so seven arcs come from six
  // encoded numbers.
  EXPECT_EQ(oid.Arcs[0], 0u);
  EXPECT_EQ(oid.Arcs[1], 9u);
  EXPECT_EQ(oid.Arcs[3], 19200300u);
  // A first sub-identifier of 2.x above 80 keeps the top arc at 2.
  const Bytes big = {0x88, 0x37};  // 1079 = 2.999
  // 0x88 0x37 is 8 * 128 + 55 = 1079, and 1079 - 80 = 999. Plain division by 40 would give a top
  // arc of 26.
  ASSERT_EQ(DerDecodeOid(big.data(), big.size(), &oid), 0);
  EXPECT_EQ(oid.Arcs[0], 2u);
  EXPECT_EQ(oid.Arcs[1], 999u);
  // Empty contents decode to zero arcs with success, yet a certificate with an empty OID is
  // refused, so that check lies outside this function.
  EXPECT_EQ(DerDecodeOid(nullptr, 0, &oid), 0);
  EXPECT_EQ(oid.Count, 0u);
  // 0xF7 has its top bit set, which promises another byte that is not there.
  const Bytes cut = {0x2A, 0x86, 0xF7};
  EXPECT_EQ(DerDecodeOid(cut.data(), cut.size(), &oid), EFI_INVALID_PARAMETER);
}

TEST(DerReader, BitStringToUint32) {
  // The first byte counts the unused bits and the named bits follow, highest bit first. 0x06 has
  // bits 5 and 6 set in that order, so the result is 0x20 + 0x40.
  const Bytes keyCertSignCrlSign = {0x01, 0x06};
  EXPECT_EQ(BitStringToUint32(keyCertSignCrlSign.data(), 2), 0x60u);
  const Bytes digitalSignature = {0x07, 0x80};
  EXPECT_EQ(BitStringToUint32(digitalSignature.data(), 2), 0x01u);
  const Bytes decipherOnly = {0x07, 0x00, 0x80};  // named bit 8
  EXPECT_EQ(BitStringToUint32(decipherOnly.data(), 3), 0x100u);
  // Each value byte is mirrored and moves up by eight bits per position: 01 gives 0x80, 02 gives
  // 0x4000, 04 gives 0x200000 and 08 gives 0x10000000, together 0x10204080.
  const Bytes five = {0x00, 0x01, 0x02, 0x04, 0x08, 0xFF};  // a fifth value byte is not read
  EXPECT_EQ(BitStringToUint32(five.data(), 6), 0x10204080u);
  // With just the unused-bits byte there are no named bits, and the result is 0.
  EXPECT_EQ(BitStringToUint32(five.data(), 1), 0u);
}

// ==== times ================================================================================

TEST(CertificateTimes, DateToSeconds) {
  struct Case {
    uint32_t y, mo, d, h, mi, s;
    EFI_STATUS result;
    uint32_t seconds;
  };
  // The day is checked against 1 to 31 without regard to the month, so February 31 runs on into
  // March. Second 60 is accepted and 61 is not. The result is reduced to 32 bits: 2106-02-07
  // 06:28:16 is 2^32 and comes out as 0, with a success status.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 0, 951868800u},
      {2000, 2, 29, 23, 59, 60, 0, 951868800u},  // a leap second lands on the next day
      {2038, 1, 19, 3, 14, 8, 0, 2147483648u},
      {2049, 12, 31, 23, 59, 59, 0, 2524607999u},
      {2106, 2, 7, 6, 28, 16, 0, 0u},            // 2^32 wraps to 0
      {2106, 2, 7, 6, 28, 17, 0, 1u},
      {2023, 2, 31, 0, 0, 0, 0, 1677801600u},    // February 31 counts as March 3
      {1969, 12, 31, 23, 59, 59, EFI_INVALID_PARAMETER, 0},
      {2024, 0, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 13, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 0, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 32, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 24, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 60, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 0, 61, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi
                                    << ":" << c.s);
    // The preset differs from the expected results, so a call that reports success without writing
    // anything is caught, also where 0 is expected.
    uint32_t seconds = 12345;
    EXPECT_EQ(DateToSeconds(c.y, c.mo, c.d, c.h, c.mi, c.s, &seconds), c.result);
    if (c.result == 0) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(CertificateTimes, DerTimeToSeconds) {
  struct Case {
    const char* text;
    uint32_t tag;
    EFI_STATUS result;
    uint32_t seconds;
  };
  // Two-digit years from 50 belong to the 1900s and lower ones to the 2000s. A year before 1970
  // gives 0 with success, although DateToSeconds refuses it, so the year is looked at before the
  // other fields are checked: month 13 passes in 1969 and fails in 2024. A fraction of a second is
  // dropped.
  const Case cases[] = {
      {"491231235959Z", DER_TAG_UTC_TIME, 0, 2524607999u},
      {"500101000000Z", DER_TAG_UTC_TIME, 0, 0},       // 1950
      {"700101000000Z", DER_TAG_UTC_TIME, 0, 0},
      {"000301000000Z", DER_TAG_UTC_TIME, 0, 951868800u},
      {"491231235959", DER_TAG_UTC_TIME, EFI_INVALID_PARAMETER, 0},       // 12 characters
      {"4912312359590", DER_TAG_UTC_TIME, EFI_INVALID_PARAMETER, 0},      // 13th is not 'Z'
      {"20240101000000Z", DER_TAG_UTC_TIME, EFI_INVALID_PARAMETER, 0},    // 15 characters
      {"241301000000Z", DER_TAG_UTC_TIME, EFI_INVALID_PARAMETER, 0},      // month 13
      {"20380119031408Z", DER_TAG_GENERALIZED_TIME, 0, 2147483648u},
      {"20000301000000.5Z", DER_TAG_GENERALIZED_TIME, 0, 951868800u},
      {"19650101000000Z", DER_TAG_GENERALIZED_TIME, 0, 0},  // before 1970: 0
      {"19691301000000Z", DER_TAG_GENERALIZED_TIME, 0, 0},  // invalid too, but before 1970
      {"20241301000000Z", DER_TAG_GENERALIZED_TIME, EFI_INVALID_PARAMETER, 0},
      {"20380119031408", DER_TAG_GENERALIZED_TIME, EFI_INVALID_PARAMETER, 0},  // no 'Z'
      {"2038011903Z", DER_TAG_GENERALIZED_TIME, EFI_INVALID_PARAMETER, 0},     // fields would leave the element
      {"Z", DER_TAG_GENERALIZED_TIME, EFI_INVALID_PARAMETER, 0},
      {" 1 101000000Z", DER_TAG_UTC_TIME, 0, 978307200u},  // blanks lead a field: 2001-01-01
      {"49x231235959Z", DER_TAG_UTC_TIME, EFI_INVALID_PARAMETER, 0},          // month "x2" reads as 0
      {"240101000000Z", 19, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t n = std::strlen(c.text);
    // The copy has no terminating zero and ends with the text, so the function has to go by the
    // length it is given.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
    std::memcpy(copy.get(), c.text, n);
    uint32_t seconds = 777;
    EXPECT_EQ(DerTimeToSeconds(copy.get(), n, c.tag, &seconds), c.result);
    if (c.result == 0) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(CertificateTimes, ParseDecimalField) {
  struct Case {
    const char* text;
    uint32_t width;
    uint32_t value;
  };
  // Works much like atoi: leading blanks are skipped, digits are read up to the first other
  // character, and no digits at all give 0. The status is success even for "x9", so a bad month
  // shows up later, when 0 fails the range check of the date.
  const Case cases[] = {{"07", 2, 7}, {"2024", 4, 2024}, {"\t9", 2, 9}, {"x9", 2, 0},
                        {"9x", 2, 9}, {"0000", 4, 0},    {"  ", 2, 0}};
  for (const Case& c : cases) {
    uint32_t v = 99999;
    EXPECT_EQ(ParseDecimalField(reinterpret_cast<const uint8_t*>(c.text), c.width, &v), 0) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// ==== pool =================================================================================

TEST(CertPool, LargestBlockIs255Units) {
  TestPool p;
  EXPECT_NE(CertPoolAlloc(p.pool, 32640), nullptr);
  // Gives back the whole pool, so the next request can fail just because of its size: 32,641 bytes
  // would need 256 units.
  CertPoolReset(p.pool);
  EXPECT_EQ(CertPoolAlloc(p.pool, 32641), nullptr);
}

TEST(CertPool, FreedBlockIsReusedWholeAndZeroed) {
  TestPool p;
  auto* a = static_cast<uint8_t*>(CertPoolAlloc(p.pool, 3 * 128));
  auto* b = static_cast<uint8_t*>(CertPoolAlloc(p.pool, 1));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The blocks touch because their descriptors are kept apart from them, at the other end of the
  // region.
  EXPECT_EQ(b, a + 3 * 128);
  std::memset(a, 0xCC, 3 * 128);
  CertPoolFree(p.pool, a);
  // The only free block has 3 units; a 1-unit request gets it back, zero-filled.
  auto* c = static_cast<uint8_t*>(CertPoolAlloc(p.pool, 100));
  // The freed block is handed out whole, not split: a request for 100 bytes gets 384. The check
  // below covers all of these, so the part beyond the request must be cleared too.
  EXPECT_EQ(c, a);
  EXPECT_EQ(std::count(c, c + 3 * 128, 0), 3 * 128);
  // Both are in use now, so a new block is carved after b.
  EXPECT_EQ(CertPoolAlloc(p.pool, 1), b + 128);
}

TEST(CertPool, FirstFitTakesTheLowestDescriptor) {
  TestPool p;
  void* big = CertPoolAlloc(p.pool, 5 * 128);
  void* small = CertPoolAlloc(p.pool, 2 * 128);
  CertPoolFree(p.pool, big);
  CertPoolFree(p.pool, small);
  // Descriptors grow down, so the scan from Current meets the later (smaller) block first.
  EXPECT_EQ(CertPoolAlloc(p.pool, 128), small);
  // The smaller block is in use again and had 2 units anyway, so the scan goes on to the block of
  // 5.
  EXPECT_EQ(CertPoolAlloc(p.pool, 3 * 128), big);
}

TEST(CertPool, BlocksAndDescriptorsMeet) {
  TestPool p;
  // 65,504 data bytes; each 1-unit block takes 128 bytes plus a 16-byte
  // descriptor, and a block may not reach its descriptor: 454 fit.
  int count = 0;
  while (CertPoolAlloc(p.pool, 1) != nullptr) ++count;
  // 454 blocks take 454 * 144 = 65,376 bytes; one more would need 65,520, which is over 65,504.
  EXPECT_EQ(count, 454);
  CertPoolReset(p.pool);
  EXPECT_NE(CertPoolAlloc(p.pool, 1), nullptr);
}

TEST(CertPool, BlocksAreZeroAfterReset) {
  TestPool p;
  auto* a = static_cast<uint8_t*>(CertPoolAlloc(p.pool, 1000));
  std::memset(a, 0x77, 1000);
  CertPoolReset(p.pool);
  auto* b = static_cast<uint8_t*>(CertPoolAlloc(p.pool, 1000));
  EXPECT_EQ(b, a);
  // 1,000 bytes take 8 units of 128, or 1,024 bytes, and the check covers the whole block and not
  // just the part requested.
  EXPECT_EQ(std::count(b, b + 1024, 0), 1024);
}

TEST(CertPool, UnsetMissingAndForeignPointers) {
  EXPECT_EQ(CertPoolAlloc(nullptr, 1), nullptr);
  CertPoolFree(nullptr, nullptr);
  CertPoolReset(nullptr);
  EXPECT_EQ(CertPoolInit(nullptr), nullptr);

  TestPool p;
  // CertPoolInit does not reset the pool; a null Current marks that state, and the first
  // allocation does the reset.
  EXPECT_EQ(p.pool->Current, nullptr);
  EXPECT_EQ(p.pool->DataSize, CERT_POOL_REGION_SIZE - sizeof(CertPool));
  // This is the address of the pool's own header at the start of the region, not of a block.
  CertPoolFree(p.pool, p.region.get());  // before the first reset: ignored
  void* a = CertPoolAlloc(p.pool, 10);   // the first allocation resets the pool
  EXPECT_EQ(a, p.pool->DataStart);
  int local = 0;
  CertPoolFree(p.pool, &local);  // not a block: ignored
  // A pointer into the middle of a block is ignored as well: a block is found by its exact start
  // address, as the next allocation confirms.
  CertPoolFree(p.pool, static_cast<uint8_t*>(a) + 1);
  EXPECT_NE(CertPoolAlloc(p.pool, 10), a);  // still in use
  // A zero-byte request still takes a unit of its own.
  void* z1 = CertPoolAlloc(p.pool, 0);
  void* z2 = CertPoolAlloc(p.pool, 0);
  // Two live zero-byte requests must get different addresses, or freeing one would free the other.
  EXPECT_NE(z1, nullptr);
  EXPECT_NE(z1, z2);
}

}  // namespace
