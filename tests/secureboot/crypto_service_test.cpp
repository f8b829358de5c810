// The host CryptoService on OpenSSL, against updates made by the signing tools;
// every call goes through the differential rig, so the firmware's mbedTLS
// service must answer each alike.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/crypto_service.h"
#include "secureboot/secureboot_guids.h"
#include "support/dual_crypto_service.h"
#include "support/secureboot_kit.h"

namespace {

using sbtest::Bytes;

// Exercises hashing, raw RSA and PKCS#7 verification through the EFI crypto interface with keys
// and updates made for the run. One key chain, PK to KEK to db signer, and an unrelated key are
// built for the whole suite. The PKCS#7 tests sign a signature list, split the SignedData out of
// the result, recompute the digest it covers and hand both to the service. Verify wraps the digest
// mode and Check the structural mode, while some tests call the interface directly to control
// buffers and sizes. All calls pass through svc_, which forwards to openssl_ and keeps the list of
// disagreements that ends each test.
constexpr EFI_GUID kOwner = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class HostCrypto : public ::testing::Test {
 protected:
  // The kit is declared first, so it is destroyed last, after the key pairs made with it.
  struct Material {
    sbtest::SecureBootKit kit;
    sbtest::KeyPair pk, kek, leaf, stranger;
    Bytes esl;
  };
  // Order matters: each issuer has to exist before the certificate below it is made, and the list
  // in esl needs the finished leaf certificate.
  static void SetUpTestSuite() {
    m_ = new Material();
    // The PK issues the KEK, so it must be marked as a CA; chain validation refuses an issuer that
    // is not one.
    m_->pk = m_->kit.SelfSigned("PK", "/CN=Test Platform Key/",
                                "-addext 'basicConstraints=critical,CA:TRUE'");
    m_->kek = m_->kit.IssuedBy("KEK", m_->pk, "/CN=Test KEK/");
    m_->leaf = m_->kit.IssuedBy("db-signer", m_->kek, "/CN=Test db signer/");
    // Self-signed and outside the chain, so trusting it must never validate a signature made by
    // the KEK.
    m_->stranger = m_->kit.SelfSigned("stranger");
    m_->esl = m_->kit.CertToEsl(m_->leaf, kOwner);
  }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }

  // Passes the digest in through io and size; on success the service may have pointed both at its
  // output, such as the signer's certificate. A null trusted certificate becomes a null pointer
  // with size 0, which the signer queries accept. On failure out keeps its old contents.
  EFI_STATUS Verify(const Bytes& auth, const Bytes& digest, const sbtest::KeyPair* trusted,
                    UINT8 op, Bytes* out = nullptr) {
    sbtest::AuthParts parts = sbtest::SplitAuth(auth);
    Bytes in = digest;
    void* io = in.data();
    UINT64 size = in.size();
    EFI_STATUS s = svc_.Interface()->Pkcs7Verify(
        svc_.Interface(), parts.SignedData.data(), parts.SignedData.size(),
        trusted ? trusted->CertDer.data() : nullptr, trusted ? trusted->CertDer.size() : 0, &io,
        &size, op, PKCS7_FLAGS_DIGEST);
    // Copied before returning, because io may still point into the local digest copy, and a buffer
    // owned by the service lasts only until the next verify.
    if (out != nullptr && s == EFI_SUCCESS) {
      const auto* p = static_cast<const uint8_t*>(io);
      out->assign(p, p + size);
    }
    return s;
  }

  // Returns the service's one-byte verdict, or 0xEE when the call itself fails, so a refused input
  // cannot be mistaken for a verdict of 0 or 1.
  UINT8 Check(const Bytes& signedData) {
    UINT8 result = 0;
    void* io = &result;
    UINT64 size = 1;
    EFI_STATUS s = svc_.Interface()->Pkcs7Verify(svc_.Interface(), signedData.data(), signedData.size(),
                                                 nullptr, 0, &io, &size, PKCS7_OP_CHECK_SIGNED_DATA,
                                                 PKCS7_FLAGS_CHECK);
    if (s != EFI_SUCCESS) return 0xEE;
    // Read through io rather than result, so the verdict is found whether the service wrote in
    // place or moved the pointer.
    return *static_cast<UINT8*>(io);
  }

  // Fails a test whose own expectations all held if the two services answered differently. The
  // fixture is new for each test, so the list holds only that test's calls.
  void TearDown() override {
    for (const std::string& s : svc_.Disagreements()) ADD_FAILURE() << "the services disagree: " << s;
  }

  static Material* m_;
  host::HostCryptoService openssl_;
  // Must stay below openssl_: members are initialised in declaration order, and this one is built
  // from it.
  sbtest::DualCryptoService svc_{openssl_};
};
HostCrypto::Material* HostCrypto::m_ = nullptr;

TEST_F(HostCrypto, HashDataIsSha256OverTheBuffersInOrder) {
  const Bytes a = {'a', 'b'}, b = {}, c = {'c'};
  // The empty middle buffer must add nothing to the hash and must not end the run early: "ab", ""
  // and "c" have to hash like "abc".
  const void* buffers[] = {a.data(), b.data(), c.data()};
  const UINT64 sizes[] = {a.size(), 0, c.size()};
  Bytes digest(32);
  ASSERT_EQ(svc_.Interface()->HashData(svc_.Interface(), &EFI_HASH_ALGORITHM_SHA256_GUID, 3, buffers,
                                       sizes, digest.data()),
            EFI_SUCCESS);
  EXPECT_EQ(digest, sbtest::Sha256({'a', 'b', 'c'}));
  // This GUID names a signature type, not a hash algorithm, so it is refused although the buffers
  // are the same valid ones.
  EXPECT_EQ(svc_.Interface()->HashData(svc_.Interface(), &EFI_CERT_SHA256_GUID, 3, buffers, sizes,
                                       digest.data()),
            EFI_UNSUPPORTED);
  // Zero buffers with null arrays is a legal call and gives the hash of the empty message.
  ASSERT_EQ(svc_.Interface()->HashData(svc_.Interface(), &EFI_HASH_ALGORITHM_SHA256_GUID, 0, nullptr,
                                       nullptr, digest.data()),
            EFI_SUCCESS);
  EXPECT_EQ(digest, sbtest::Sha256({}));
}

TEST_F(HostCrypto, VerifyRsaSignature) {
  sbtest::RsaKey key, other;
  const Bytes digest = sbtest::Sha256({1, 2, 3});
  Bytes sig = key.SignDigest(digest);
  Bytes modulus = key.Modulus();
  // Wraps a raw modulus and a digest in typed blobs and returns the status, so each call below can
  // change one input and leave the rest valid.
  auto verify = [&](const Bytes& n, const Bytes& d, const Bytes& s, UINT32 flags = RSA_FLAGS_PKCS1_V15) {
    CryptoBlob k = {EFI_CERT_RSA2048_GUID, UINT32(n.size()), n.data()};
    CryptoBlob h = {EFI_HASH_ALGORITHM_SHA256_GUID, UINT32(d.size()), d.data()};
    return svc_.Interface()->VerifyRsaSignature(svc_.Interface(), &k, &h, s.data(), s.size(), flags);
  };
  EXPECT_EQ(verify(modulus, digest, sig), EFI_SUCCESS);
  Bytes flipped = sig;
  // A single changed bit keeps the length right, so the refusal comes from the signature check and
  // not from a size check.
  flipped[100] ^= 1;
  EXPECT_EQ(verify(modulus, digest, flipped), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(verify(other.Modulus(), digest, sig), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(verify(modulus, sbtest::Sha256({1, 2}), sig), EFI_SECURITY_VIOLATION);
  // The signature is still the valid one; only the missing padding flag makes the request
  // unsupported.
  EXPECT_EQ(verify(modulus, digest, sig, 0), EFI_UNSUPPORTED);
  // 128 bytes is a 1024-bit modulus under a GUID that promises 2048 bits. That is an unsupported
  // key, not a failed signature, hence the different status.
  EXPECT_EQ(verify(Bytes(modulus.begin(), modulus.begin() + 128), digest, sig), EFI_UNSUPPORTED);
}

TEST_F(HostCrypto, AllThreeSignatureFormsOfTheTools) {
  // sign-efi-sig-list: bare SignedData without signed attributes; sbvarsign:
  // bare with signed attributes; openssl smime through sign-efi-sig-list -i:
  // a ContentInfo with signed attributes.
  const std::string ts = "2024-05-06 07:08:09";
  struct Form {
    const char* name;
    Bytes auth;
  } forms[] = {
      {"sign-efi-sig-list", m_->kit.SignEfiSigList("db", m_->esl, m_->kek, ts)},
      {"sbvarsign", m_->kit.SbVarSign("db", m_->esl, m_->kek)},
      {"detached", m_->kit.SignDetached("db", m_->esl, m_->kek, ts)},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    // Computed from each form's own data because the timestamp is part of what is signed, and
    // sbvarsign is not given ts here.
    const Bytes digest = sbtest::TimeBasedDigest(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                                                 sbtest::kToolAttributes, f.auth);
    EXPECT_EQ(Check(sbtest::SplitAuth(f.auth).SignedData), 1);
    EXPECT_EQ(Verify(f.auth, digest, &m_->kek, PKCS7_OP_VERIFY), EFI_SUCCESS);
    EXPECT_EQ(Verify(f.auth, digest, &m_->pk, PKCS7_OP_VERIFY), EFI_SUCCESS);  // KEK chains to PK
    EXPECT_EQ(Verify(f.auth, digest, &m_->stranger, PKCS7_OP_VERIFY), EFI_SECURITY_VIOLATION);
    // Trust does not run downwards: the leaf was issued by the KEK, so it cannot vouch for the
    // KEK's signature.
    EXPECT_EQ(Verify(f.auth, digest, &m_->leaf, PKCS7_OP_VERIFY), EFI_SECURITY_VIOLATION);
    Bytes wrong = digest;
    wrong[0] ^= 0x80;
    EXPECT_EQ(Verify(f.auth, wrong, &m_->kek, PKCS7_OP_VERIFY), EFI_SECURITY_VIOLATION);

    Bytes out;
    // The PK is the trusted certificate but the KEK signed, so the result must be the signer's
    // certificate and not the anchor's.
    ASSERT_EQ(Verify(f.auth, digest, &m_->pk, PKCS7_OP_VERIFY_GET_SIGNER_CERT, &out), EFI_SUCCESS);
    EXPECT_EQ(out, m_->kek.CertDer);
    ASSERT_EQ(Verify(f.auth, digest, nullptr, PKCS7_OP_GET_SIGNER_ID, &out), EFI_SUCCESS);
    EXPECT_EQ(out, sbtest::Sha256(m_->kek.CertDer));
    ASSERT_EQ(Verify(f.auth, digest, nullptr, PKCS7_OP_GET_SIGNER_MODULUS, &out), EFI_SUCCESS);
    // 256 bytes are the 2048 bits of the signer's RSA modulus.
    EXPECT_EQ(out.size(), 256u);
    // Without a trusted certificate the signature is still checked against the digest, so no
    // signer is reported for data it did not sign.
    EXPECT_EQ(Verify(f.auth, wrong, nullptr, PKCS7_OP_GET_SIGNER_ID), EFI_SECURITY_VIOLATION);
  }
}

TEST_F(HostCrypto, ModulusIsTheSignersKey) {
  const Bytes auth = m_->kit.SignEfiSigList("db", m_->esl, m_->kek, "2024-01-01 00:00:00");
  const Bytes digest = sbtest::TimeBasedDigest(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                                               sbtest::kToolAttributes, auth);
  Bytes modulus;
  ASSERT_EQ(Verify(auth, digest, nullptr, PKCS7_OP_GET_SIGNER_MODULUS, &modulus), EFI_SUCCESS);
  std::string text;
  // The openssl command line gives an expected value that does not depend on either service's own
  // parsing.
  ASSERT_TRUE(m_->kit.Run("openssl x509 -in " + m_->kek.CertPath + " -noout -modulus > kek.modulus"));
  Bytes line = sbtest::ReadFile(m_->kit.Path("kek.modulus"));
  std::string hex(line.begin(), line.end());
  // The output has the form "Modulus=" followed by hex digits. Taking 512 digits after the equals
  // sign gives 256 bytes and leaves out the trailing newline.
  hex = hex.substr(hex.find('=') + 1, 512);
  Bytes expected;
  // Two digits make one byte, so "A1" becomes 0xA1.
  for (size_t i = 0; i < hex.size(); i += 2) expected.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(modulus, expected);
}

TEST_F(HostCrypto, ReturnedBuffersOutliveTheInputsUntilTheNextVerify) {
  // The driver frees its copies of the SignedData and the trusted certificate,
  // and hashes, before it looks at the signer's certificate it was handed.
  const Bytes auth = m_->kit.SignEfiSigList("db", m_->esl, m_->kek, "2024-01-01 00:00:00");
  const Bytes digest = sbtest::TimeBasedDigest(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                                               sbtest::kToolAttributes, auth);
  // The inputs live on the heap so that they can really be freed while the result is still in use.
  auto signedData = std::make_unique<Bytes>(sbtest::SplitAuth(auth).SignedData);
  auto trusted = std::make_unique<Bytes>(m_->pk.CertDer);
  auto in = std::make_unique<Bytes>(digest);
  void* io = in->data();
  UINT64 size = in->size();
  ASSERT_EQ(svc_.Interface()->Pkcs7Verify(svc_.Interface(), signedData->data(), signedData->size(),
                                          trusted->data(), trusted->size(), &io, &size,
                                          PKCS7_OP_VERIFY_GET_SIGNER_CERT, PKCS7_FLAGS_DIGEST),
            EFI_SUCCESS);
  signedData.reset();
  trusted.reset();
  in.reset();
  // A hash call in between must leave the returned certificate intact; only another Pkcs7Verify
  // may replace it.
  const void* buffers[] = {m_->esl.data()};
  const UINT64 sizes[] = {m_->esl.size()};
  Bytes hash(32);
  ASSERT_EQ(svc_.Interface()->HashData(svc_.Interface(), &EFI_HASH_ALGORITHM_SHA256_GUID, 1, buffers, sizes,
                                       hash.data()),
            EFI_SUCCESS);
  const auto* cert = static_cast<const uint8_t*>(io);
  EXPECT_EQ(Bytes(cert, cert + size), m_->kek.CertDer);
}

TEST_F(HostCrypto, ChainThroughCarriedCertificates) {
  // The db signer's certificate is issued by the KEK, which is issued by the
  // PK.  Against the PK it verifies only when the SignedData carries the KEK.
  const std::string ts = "2024-01-01 00:00:00";
  const Bytes alone = m_->kit.SignDetached("db", m_->esl, m_->leaf, ts);
  const Bytes withKek = m_->kit.SignDetached("db", m_->esl, m_->leaf, ts, false, nullptr, {m_->kek});
  // The two updates are separate signings, so each needs the digest derived from its own
  // authentication data.
  const Bytes d1 = sbtest::TimeBasedDigest(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kToolAttributes, alone);
  const Bytes d2 = sbtest::TimeBasedDigest(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kToolAttributes, withKek);
  EXPECT_EQ(Verify(alone, d1, &m_->kek, PKCS7_OP_VERIFY), EFI_SUCCESS);
  // The path from leaf to PK runs through the KEK, which this SignedData does not carry, so it
  // cannot be completed.
  EXPECT_EQ(Verify(alone, d1, &m_->pk, PKCS7_OP_VERIFY), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Verify(withKek, d2, &m_->pk, PKCS7_OP_VERIFY), EFI_SUCCESS);
  Bytes signer;
  ASSERT_EQ(Verify(withKek, d2, &m_->pk, PKCS7_OP_VERIFY_GET_SIGNER_CERT, &signer), EFI_SUCCESS);
  EXPECT_EQ(signer, m_->leaf.CertDer);  // the signer, not the carried KEK
}

TEST_F(HostCrypto, MalformedSignedDataAndArguments) {
  // The PK signs a list holding its own certificate, so signer and trust anchor are the same
  // further down.
  const Bytes auth = m_->kit.SignEfiSigList("PK", m_->kit.CertToEsl(m_->pk, kOwner), m_->pk,
                                            "2024-01-01 00:00:00");
  Bytes sd = sbtest::SplitAuth(auth).SignedData;
  EXPECT_EQ(Check(sd), 1);
  // Half of the bytes leaves the outer DER length pointing past the end of the input.
  EXPECT_EQ(Check(Bytes(sd.begin(), sd.begin() + long(sd.size() / 2))), 0xEE);
  // Well-formed DER, a sequence holding one integer, but not a SignedData: parsing as DER alone is
  // not enough.
  EXPECT_EQ(Check({0x30, 0x03, 0x02, 0x01, 0x01}), 0xEE);
  EXPECT_EQ(Check({}), 0xEE);

  // A digest that is not 32 bytes, and an unknown operation.
  const Bytes digest = sbtest::TimeBasedDigest(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kToolAttributes, auth);
  Bytes in = digest;
  void* io = in.data();
  // The buffer still holds 32 bytes; only the stated size is wrong.
  UINT64 size = 31;
  EXPECT_EQ(svc_.Interface()->Pkcs7Verify(svc_.Interface(), sd.data(), sd.size(), nullptr, 0, &io, &size,
                                          PKCS7_OP_GET_SIGNER_ID, PKCS7_FLAGS_DIGEST),
            EFI_INVALID_PARAMETER);
  // Put back so that the unknown operation is the only thing left to refuse.
  size = 32;
  EXPECT_EQ(svc_.Interface()->Pkcs7Verify(svc_.Interface(), sd.data(), sd.size(), nullptr, 0, &io, &size,
                                          3, PKCS7_FLAGS_DIGEST),
            EFI_UNSUPPORTED);
  // Operations 1 and 8 need a trusted certificate that parses.
  EXPECT_EQ(svc_.Interface()->Pkcs7Verify(svc_.Interface(), sd.data(), sd.size(), nullptr, 0, &io, &size,
                                          PKCS7_OP_VERIFY, PKCS7_FLAGS_DIGEST),
            EFI_SECURITY_VIOLATION);
  // The same SignedData and digest verify once a proper certificate is given, so the refusals
  // above were due to the arguments.
  EXPECT_EQ(Verify(auth, digest, &m_->pk, PKCS7_OP_VERIFY), EFI_SUCCESS);
  // Shows that a call made on svc_ reached the OpenSSL service, with operation 1 recorded.
  EXPECT_EQ(openssl_.Calls().back(), "Pkcs7Verify:1");
}

}  // namespace
