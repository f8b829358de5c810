// Authenticated writes, end to end: keys made with openssl, signature lists
// with cert-to-efi-sig-list, updates with sign-efi-sig-list, sbvarsign and
// openssl smime, all at test time; each update goes through
// CheckAuthenticatedWrite against variables stored in a real store image.
#include <gtest/gtest.h>

#include <ctime>

#include "auth_harness.h"
#include "secureboot/efi_time.h"
#include "secureboot/signature_list.h"
#include "support/secureboot_kit.h"

namespace {

using sbtest::kToolAppendAttributes;
using sbtest::kToolAttributes;
using sbtest_harness::AuthHarness;
using sbtest_harness::StoredVar;

// The two owners differ in the first GUID field alone. Listing one certificate under each gives
// lists with different bytes that the append merge must still treat as holding the same entry.
constexpr EFI_GUID kOwnerA = {0xAAAAAAAA, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOwnerB = {0xBBBBBBBB, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// 0x07 is non-volatile, boot service and runtime access (1 + 2 + 4) with no authentication kind.
// Tests add kTime or kCount when they put a variable straight into the store.
constexpr UINT32 kNvBsRt = 0x07;
constexpr UINT32 kTime = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kCount = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;

// Reads the text as UTC through timegm, so the expected stamps don't depend on the time zone of
// the machine running the tests. "2024-01-01 00:00:00" gives 1704067200.
uint64_t Seconds(const std::string& ts) {
  // Zeroed first because strptime fills in only the fields its format names.
  struct tm tm = {};
  strptime(ts.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return uint64_t(timegm(&tm));
}

// T0 to T4 rise strictly, a month apart. The tests rely on that order to tell a later timestamp
// from an equal or older one, so a changed value must keep its place in the sequence.
const std::string T0 = "2024-01-01 00:00:00";
const std::string T1 = "2024-02-01 00:00:00";
const std::string T2 = "2024-03-01 00:00:00";
const std::string T3 = "2024-04-01 00:00:00";
const std::string T4 = "2024-05-01 00:00:00";

// Compares whole log entries, and the log puts the operation number in the entry. "Pkcs7Verify:6"
// therefore matches that operation alone, and a bare "Pkcs7Verify" would match none of the entries
// the tests expect.
bool Called(const host::HostCryptoService& c, const std::string& call) {
  for (const std::string& s : c.Calls()) {
    if (s == call) return true;
  }
  return false;
}

// Keys and lists shared by every test of the file (RSA key generation is slow).
struct Keys {
  // Declared first, so the kit is built before the key pairs and destroyed after them. The pairs
  // refer to files by path; ModulusOf, for one, reads CertPath.
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk, kek, stranger, dbCert, dbCert2, recovery, signerA, signerB;
  Bytes pkEsl, kekEsl, dbEsl, dbEsl2, dbEslOtherOwner, recoveryEsl, strangerEsl;
  Keys() {
    // The PK must come before the KEK, which it issues. It is marked as a CA so that the KEK's
    // certificate forms a real chain to it, which OnlyThePkItselfSignsKeyVariables needs.
    pk = kit.SelfSigned("PK", "/CN=Test Platform Key/", "-addext 'basicConstraints=critical,CA:TRUE'");
    kek = kit.IssuedBy("KEK", pk, "/CN=Test KEK/");
    stranger = kit.SelfSigned("stranger", "/CN=Unrelated/");
    dbCert = kit.SelfSigned("db1", "/CN=Test db 1/");
    dbCert2 = kit.SelfSigned("db2", "/CN=Test db 2/");
    recovery = kit.SelfSigned("recovery", "/CN=Test OS recovery/");
    signerA = kit.SelfSigned("signerA");
    signerB = kit.SelfSigned("signerB");
    pkEsl = kit.CertToEsl(pk, kOwnerA);
    kekEsl = kit.CertToEsl(kek, kOwnerA);
    dbEsl = kit.CertToEsl(dbCert, kOwnerA);
    dbEsl2 = kit.CertToEsl(dbCert2, kOwnerA);
    // The certificate of dbEsl under the other owner. It stands for an entry that is already
    // present although its bytes differ.
    dbEslOtherOwner = kit.CertToEsl(dbCert, kOwnerB);
    recoveryEsl = kit.CertToEsl(recovery, kOwnerA);
    strangerEsl = kit.CertToEsl(stranger, kOwnerA);
  }
};

// The keys are made once for the suite, while h_ is new for each test. A test therefore starts
// with no stored variables and so in setup mode, until it enrols a PK or puts one in the store.
class AuthWrite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { k_ = new Keys(); }
  static void TearDownTestSuite() {
    delete k_;
    k_ = nullptr;
  }

  using Result = AuthHarness::Result;
  Result Write(const std::u16string& name, const EFI_GUID& guid, const Bytes& auth,
               UINT32 attributes = kToolAttributes) {
    // Clearing the log first means that Calls() afterwards describes this write alone. Without it,
    // the exact call sequences compared below would also contain the calls of the enrolment.
    h_.crypto.ClearCalls();
    return h_.Write(name, guid, attributes, auth);
  }
  Result WritePk(const Bytes& auth, UINT32 attributes = kToolAttributes) {
    return Write(u"PK", EFI_GLOBAL_VARIABLE, auth, attributes);
  }
  Result WriteKek(const Bytes& auth, UINT32 attributes = kToolAttributes) {
    return Write(u"KEK", EFI_GLOBAL_VARIABLE, auth, attributes);
  }
  Result WriteDb(const Bytes& auth, UINT32 attributes = kToolAttributes) {
    return Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, auth, attributes);
  }

  // PK (signed by itself) enrolled in setup mode at T0, and KEK signed by it at T0.
  void EnrollPkAndKek() {
    // The order matters: the PK goes in while no signature is verified, and from then on the KEK
    // is checked against it. Both are stamped T0, so a later update of either needs T1 or above.
    ASSERT_EQ(WritePk(k_->kit.SignEfiSigList("PK", k_->pkEsl, k_->pk, T0)).Status, EFI_SUCCESS);
    ASSERT_TRUE(PkEnrolled(h_.d));
    ASSERT_EQ(WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->pk, T0)).Status, EFI_SUCCESS);
  }

  // An entitled user in setup with key management allowed ("SecureBootSetup" defaults).
  void EnterSetupKeyManagement() {
    // Put bypasses the write check. With boot service access alone the variable lands in the
    // harness's volatile store. The predicate is asserted afterwards, so a test can't go on in the
    // wrong mode unnoticed.
    h_.Put({u"SystemAccess", SYSTEM_ACCESS_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}});
    ASSERT_TRUE(SetupKeyManagementActive(h_.d));
  }

  static Keys* k_;
  AuthHarness h_;
};
Keys* AuthWrite::k_ = nullptr;

// ==== setup mode ========================================================================

TEST_F(AuthWrite, SetupModeAcceptsAPkWithoutVerification) {
  // Signed by a key that has nothing to do with the PK it enrols.
  const Bytes auth = k_->kit.SignEfiSigList("PK", k_->pkEsl, k_->stranger, T1);
  Result r = WritePk(auth);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Payload, k_->pkEsl);  // the descriptor is stripped
  // The stamp is taken from the descriptor even though nobody verified it, so a later write is
  // measured against T1. The two calls looked for next show that neither the SignedData check nor
  // the hash ran.
  EXPECT_EQ(r.State.Stamp, Seconds(T1));
  EXPECT_FALSE(Called(h_.crypto, "HashData"));
  EXPECT_FALSE(Called(h_.crypto, "Pkcs7Verify:6"));
  EXPECT_TRUE(PkEnrolled(h_.d));
}

TEST_F(AuthWrite, SetupModeStillChecksListsAndTimestamps) {
  // A payload that is not signature lists: a list of an unknown type.
  Bytes junk(60, 0x42);
  // Offset 16 is SignatureListSize. Setting it to the full 60 bytes makes the list span the
  // payload exactly, so its length alone is no ground for refusal; the type GUID and the two other
  // size fields keep the 0x42 filler.
  const uint32_t junkSize = 60;
  std::memcpy(junk.data() + 16, &junkSize, 4);
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", junk, k_->stranger, T1)).Status, EFI_INVALID_PARAMETER);
  ASSERT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->stranger, T2)).Status, EFI_SUCCESS);
  // The timestamp must still be later than the stored one.
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->stranger, T1)).Status, EFI_SECURITY_VIOLATION);
  // The boundary case: db holds T2, and an equal timestamp is refused just like the older T1
  // above. Neither attempt changes the store, so T3 is then compared with T2 and replaces the
  // list.
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->stranger, T2)).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->stranger, T3)).Status, EFI_SUCCESS);
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->Data, k_->dbEsl2);
}

// ==== with a PK enrolled ====================================================================

TEST_F(AuthWrite, KekSignedByThePkIsAccepted) {
  ASSERT_EQ(WritePk(k_->kit.SignEfiSigList("PK", k_->pkEsl, k_->pk, T0)).Status, EFI_SUCCESS);
  Result r = WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->pk, T1));
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Payload, k_->kekEsl);
  EXPECT_EQ(r.State.Stamp, Seconds(T1));
  // The calling order of a verified write.
  EXPECT_EQ(h_.crypto.Calls(), (std::vector<std::string>{"Pkcs7Verify:6", "HashData", "Pkcs7Verify:8"}));
}

TEST_F(AuthWrite, OnlyThePkItselfSignsKeyVariables) {
  ASSERT_EQ(WritePk(k_->kit.SignEfiSigList("PK", k_->pkEsl, k_->pk, T0)).Status, EFI_SUCCESS);
  EXPECT_EQ(WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->stranger, T1)).Status, EFI_SECURITY_VIOLATION);
  // The KEK's certificate chains to the PK, but it is not the PK.
  EXPECT_EQ(WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->kek, T1)).Status, EFI_SECURITY_VIOLATION);
  // A new PK signed with its own key isn't enough once a PK is enrolled. The signature has to come
  // from the PK being replaced, as in the next write, where the old PK signs a list holding the
  // stranger's certificate.
  EXPECT_EQ(WritePk(k_->kit.SignEfiSigList("PK", k_->strangerEsl, k_->stranger, T1)).Status, EFI_SECURITY_VIOLATION);
  // T1 is still usable here although several updates carried it before: refused writes store
  // nothing, so the PK's stamp is still T0.
  EXPECT_EQ(WritePk(k_->kit.SignEfiSigList("PK", k_->strangerEsl, k_->pk, T1)).Status, EFI_SUCCESS);
  EXPECT_EQ(h_.Find(u"PK", EFI_GLOBAL_VARIABLE)->Data, k_->strangerEsl);
}

TEST_F(AuthWrite, DbSignedByTheKekIsAccepted) {
  EnrollPkAndKek();
  Result r = WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T1));
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // For db the signer is looked for through the KEK with operation 1, not by the exact PK
  // comparison of operation 8. The first match ends the search, which is why no operation 8
  // follows.
  EXPECT_EQ(h_.crypto.Calls(), (std::vector<std::string>{"Pkcs7Verify:6", "HashData", "Pkcs7Verify:1"}));
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->Data, k_->dbEsl);
}

TEST_F(AuthWrite, DbSignedByThePkIsAcceptedThroughTheFallBack) {
  EnrollPkAndKek();
  Result r = WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->pk, T1));
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // The KEK entry is tried first (the PK-signed data chains to no KEK), then the PK.
  EXPECT_EQ(h_.crypto.Calls(),
            (std::vector<std::string>{"Pkcs7Verify:6", "HashData", "Pkcs7Verify:1", "Pkcs7Verify:8"}));
}

TEST_F(AuthWrite, UnrelatedSignerIsRefused) {
  EnrollPkAndKek();
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->stranger, T1)).Status, EFI_SECURITY_VIOLATION);
  // The signer's certificate is the very one being added. Being in the payload gives a key no
  // authority; only what is already stored in KEK and PK counts.
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->dbCert, T1)).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr);
}

TEST_F(AuthWrite, ReplayedOrOlderTimestampIsRefused) {
  EnrollPkAndKek();
  const Bytes auth = k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T2);
  ASSERT_EQ(WriteDb(auth).Status, EFI_SUCCESS);
  EXPECT_EQ(WriteDb(auth).Status, EFI_SECURITY_VIOLATION);  // replayed: the same timestamp
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->kek, T1)).Status, EFI_SECURITY_VIOLATION);
  // Neither refused attempt may move the stored stamp. Had the older update lowered it to T1, the
  // captured T2 update would be acceptable again.
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->Stamp, Seconds(T2));
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->kek, T3)).Status, EFI_SUCCESS);
}

TEST_F(AuthWrite, BytesChangedAfterSigningAreRefused) {
  EnrollPkAndKek();
  const Bytes auth = k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T1);
  // The payload is the tail of the update, so its start is found from the end. The length of the
  // signature in front of it needs no parsing.
  const size_t payloadAt = auth.size() - k_->dbEsl.size();
  // The offsets pick fields that stay well formed, so the signature has to catch the change. A
  // list has a 28-byte header and a 16-byte owner, so payload offset 28 is the owner's first byte
  // and 100 is certificate byte 56. Offset 6 is the second: 0 becomes 1, still a valid time.
  struct Damage {
    const char* what;
    size_t at;
  } damages[] = {
      {"a payload byte inside the certificate", payloadAt + 100},
      {"the last payload byte", auth.size() - 1},
      {"the payload's owner GUID", payloadAt + 28},
      {"the timestamp's second", 6},
  };
  for (const Damage& dmg : damages) {
    SCOPED_TRACE(dmg.what);
    Bytes changed = auth;
    changed[dmg.at] ^= 0x01;
    EXPECT_EQ(WriteDb(changed).Status, EFI_SECURITY_VIOLATION);
  }
  // The name, the GUID and the attributes are signed too.
  EXPECT_EQ(Write(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, auth).Status, EFI_SECURITY_VIOLATION);
  // Dropping the runtime bit leaves attributes that are acceptable in themselves, so the refusal
  // comes from the signed attributes no longer matching.
  EXPECT_EQ(WriteDb(auth, kToolAttributes & ~EFI_VARIABLE_RUNTIME_ACCESS).Status, EFI_SECURITY_VIOLATION);
  // The untouched update goes through at the end, which shows that it was good all along and that
  // none of the damaged copies left a stamp behind.
  EXPECT_EQ(WriteDb(auth).Status, EFI_SUCCESS);
}

TEST_F(AuthWrite, AppendOfEntriesAlreadyPresent) {
  EnrollPkAndKek();
  ASSERT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T2)).Status, EFI_SUCCESS);
  // The same certificate under another owner is the same entry: owners are not compared.
  const Bytes same = k_->kit.SignEfiSigList("db", k_->dbEslOtherOwner, k_->kek, T2, /*append=*/true);
  // The stamp equals the stored T2, yet this isn't treated as a replay: an append isn't refused
  // for its time. With no new entry and no later time there is nothing to record, and
  // EFI_ALREADY_STARTED says so.
  EXPECT_EQ(WriteDb(same, kToolAppendAttributes).Status, EFI_ALREADY_STARTED);
  const Bytes older = k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T1, true);
  EXPECT_EQ(WriteDb(older, kToolAppendAttributes).Status, EFI_ALREADY_STARTED);
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->Stamp, Seconds(T2));

  // With a later timestamp the write goes ahead with no data, recording the time.
  Result later = WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T3, true), kToolAppendAttributes);
  ASSERT_EQ(later.Status, EFI_SUCCESS);
  // Size 0 with the append bit set isn't a delete. The harness removes a variable only when the
  // size is 0 and the append bit is clear, so here it adds nothing to the list and just moves the
  // stamp from T2 to T3.
  EXPECT_EQ(later.DataSize, 0u);
  EXPECT_EQ(later.State.Stamp, Seconds(T3));
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->Data, k_->dbEsl);
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->Stamp, Seconds(T3));
}

TEST_F(AuthWrite, AppendStoresOnlyNewEntries) {
  EnrollPkAndKek();
  ASSERT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T2)).Status, EFI_SUCCESS);
  // Two lists, the first already present: only the second is stored.  An
  // older timestamp is accepted for an append and leaves the stored one.
  Bytes both = k_->dbEslOtherOwner;
  both.insert(both.end(), k_->dbEsl2.begin(), k_->dbEsl2.end());
  Result r = WriteDb(k_->kit.SignEfiSigList("db", both, k_->kek, T1, true), kToolAppendAttributes);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Payload, k_->dbEsl2);
  EXPECT_EQ(r.State.Stamp, Seconds(T2));
  // The stored bytes stay in front with their first owner. The copy under the other owner was
  // dropped by the merge, so only the second list follows.
  Bytes expected = k_->dbEsl;
  expected.insert(expected.end(), k_->dbEsl2.begin(), k_->dbEsl2.end());
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->Data, expected);
}

TEST_F(AuthWrite, EverySigningToolsFormIsAccepted) {
  EnrollPkAndKek();
  // openssl smime through sign-efi-sig-list -i: a ContentInfo with signed attributes.
  Result detached = WriteDb(k_->kit.SignDetached("db", k_->dbEsl, k_->kek, T1));
  EXPECT_EQ(detached.Status, EFI_SUCCESS);
  // sbvarsign: a bare SignedData with signed attributes, stamped from its
  // clock with the month counted from 0 (June's clock gives May).
  Result sbv = WriteDb(k_->kit.SbVarSign("db", k_->dbEsl2, k_->kek, nullptr, "2024-06-15 12:00:00"));
  // The shifted stamp, in May, is still later than the T1 of the write before it. This is a
  // replacement, so an earlier clock would be refused for its time instead of showing that the
  // form is accepted.
  EXPECT_EQ(sbv.Status, EFI_SUCCESS);
  EXPECT_EQ(sbv.Payload, k_->dbEsl2);
  EXPECT_EQ(sbv.State.Stamp, Seconds("2024-05-15 12:00:00"));
  // A sbvarsign update signed by a stranger.
  EXPECT_EQ(WriteDb(k_->kit.SbVarSign("db", k_->dbEsl, k_->stranger)).Status, EFI_SECURITY_VIOLATION);
}

TEST_F(AuthWrite, ATimestampWithMonthZeroIsRefused) {
  EnrollPkAndKek();
  // sbvarsign in January writes Month 0: no valid time, whoever signed it.
  const Bytes january = k_->kit.SbVarSign("db", k_->dbEsl2, k_->kek, nullptr, "2027-01-15 12:00:00");
  // Confirms that the tool really produced month 0, at byte 2 of the timestamp. Without this the
  // refusal below could have another cause and the test would still pass.
  ASSERT_EQ(sbtest::SplitAuth(january).TimeStamp[2], 0);
  EXPECT_EQ(WriteDb(january).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr);
}

// ==== descriptors, attributes and modes ========================================================

TEST_F(AuthWrite, MalformedDescriptors) {
  // No PK is enrolled, so no signature is verified in this test and a stranger may sign. The
  // refusals come from the descriptor rules alone.
  const Bytes good = k_->kit.SignEfiSigList("db", k_->dbEsl, k_->stranger, T1);
  auto put32 = [](Bytes b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  const uint32_t dwLength = sbtest::SplitAuth(good).DwLength;
  // The timestamp fills bytes 0 to 15, dwLength is at 16, the certificate type at 22 and CertType
  // at 24, so 40 bytes are the least and 39 is one short. dwLength counts its own 24-byte header,
  // making 23 too small. The most it may be is DataSize - 16, and DataSize - 15 is one over.
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"39 bytes", Bytes(good.begin(), good.begin() + 39)},
      {"dwLength 23", put32(good, 16, 23)},
      {"dwLength larger than DataSize - 16", put32(good, 16, uint32_t(good.size() - 15))},
      {"wCertificateType 0x0002", [&] {
         // The field is little-endian, so the bytes 02 00 read as 0x0002.
         Bytes b = good;
         b[22] = 0x02;
         b[23] = 0x00;
         return b;
       }()},
      {"CertType not PKCS7", [&] {
         Bytes b = good;
         std::memcpy(b.data() + 24, &EFI_CERT_TYPE_RSA2048_SHA256_GUID, 16);
         return b;
       }()},
      {"non-zero Nanosecond", [&] {
         // Byte 8 begins the four-byte Nanosecond, and byte 12, used in the next case, begins
         // TimeZone. EfiTimeToSeconds ignores both fields, so the check has to refuse them by
         // itself.
         Bytes b = good;
         b[8] = 1;
         return b;
       }()},
      {"non-zero TimeZone", [&] {
         Bytes b = good;
         b[12] = 1;
         return b;
       }()},
      {"invalid date", [&] {
         Bytes b = good;
         b[2] = 13;  // month
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteDb(c.data).Status, EFI_SECURITY_VIOLATION);
  }
  (void)dwLength;
}

TEST_F(AuthWrite, DescriptorWithoutPayloadDeletes) {
  // dwLength = DataSize - 16: no payload; accepted without APPEND it deletes.
  ASSERT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->stranger, T1)).Status, EFI_SUCCESS);
  Result r = WriteDb(k_->kit.SignEfiSigList("db", {}, k_->stranger, T2));
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // The check only reports success with no data left. The removal seen below is done by the
  // harness's Write, which deletes for size 0 without the append bit, as the core write is
  // modelled.
  EXPECT_EQ(r.DataSize, 0u);
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr);
}

TEST_F(AuthWrite, AllZeroTimestampCountsAsZero) {
  Bytes auth = k_->kit.SignEfiSigList("db", k_->dbEsl, k_->stranger, T1);
  // Clears the whole 16-byte timestamp. This is a special case: EfiTimeToSeconds refuses year 0
  // and month 0, and a date with month 0 alone is refused in ATimestampWithMonthZeroIsRefused.
  std::fill(auth.begin(), auth.begin() + 16, 0);
  // Setup mode: no signature check, the zero date is time 0 for a new variable...
  Result r = WriteDb(auth);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.State.Stamp, 0u);
  // ...and not later than a stored time 0.
  EXPECT_EQ(WriteDb(auth).Status, EFI_SECURITY_VIOLATION);
}

TEST_F(AuthWrite, AttributeRules) {
  EnrollPkAndKek();
  // One correctly signed update serves the whole test. Each attempt before the last is refused and
  // leaves the KEK at T0, so the final write with the right attributes still succeeds with T2.
  const Bytes kekAuth = k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->pk, T2);
  // The count-based bit: refused, even for a new variable.
  EXPECT_EQ(Write(u"New", kGuid0, kekAuth, kToolAttributes | kCount).Status, EFI_UNSUPPORTED);
  // An existing time-based variable rewritten without its kind.
  EXPECT_EQ(WriteKek(kekAuth, kNvBsRt).Status, EFI_SECURITY_VIOLATION);
  // Attributes 0 with a descriptor: Combined is 0x20 alone, and a key
  // variable needs EFI_VARIABLE_NON_VOLATILE.
  EXPECT_EQ(WriteKek(kekAuth, 0).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteKek(kekAuth, kToolAttributes & ~EFI_VARIABLE_NON_VOLATILE).Status, EFI_INVALID_PARAMETER);
  // A plain delete of an authenticated variable.
  EXPECT_EQ(WriteKek({}, 0).Status, EFI_SECURITY_VIOLATION);
  // No data at all means no descriptor, which is refused even with the right attributes. Deleting
  // takes a descriptor without a payload, as in DescriptorWithoutPayloadDeletes.
  EXPECT_EQ(WriteKek({}, kToolAttributes).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(WriteKek(kekAuth).Status, EFI_SUCCESS);
}

TEST_F(AuthWrite, OrdinaryVariablesPassUntouched) {
  Bytes data = {1, 2, 3};
  // Calls the check directly, because the harness's Write works on a private copy and doesn't
  // return the pointer. For an authenticated write the check changes pointer and size to leave the
  // payload; here both must come back unchanged.
  void* p = data.data();
  UINTN size = data.size();
  AuthState state = {};
  const UINT32 attributes = kNvBsRt;
  EXPECT_EQ(CheckAuthenticatedWrite(h_.d, u"Plain", &kGuid0, &attributes, &p, &size, nullptr, 0, &state),
            EFI_SUCCESS);
  EXPECT_EQ(p, data.data());
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(h_.crypto.Calls().empty());
}

TEST_F(AuthWrite, NoCryptoServiceYet) {
  // A second harness is needed because the fixture's own h_ already has a service installed.
  AuthHarness h(/*installCrypto=*/false);
  const Bytes auth = k_->kit.SignEfiSigList("PK", k_->pkEsl, k_->pk, T0);
  // Also in setup mode, where nothing would be verified.
  EXPECT_EQ(h.Write(u"PK", EFI_GLOBAL_VARIABLE, kToolAttributes, auth).Status, EFI_UNSUPPORTED);
  host::HostCryptoService late;
  // Nothing here calls LocateCryptoService again, so the next write succeeds only if the check
  // looks for the service itself. A failed lookup at start must not be remembered as final.
  h.fw.Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, late.Interface());
  EXPECT_EQ(h.Write(u"PK", EFI_GLOBAL_VARIABLE, kToolAttributes, auth).Status, EFI_SUCCESS);
}

TEST_F(AuthWrite, SetupKeyManagementNeedsNoSignature) {
  EnrollPkAndKek();
  ASSERT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T2)).Status, EFI_SUCCESS);
  EnterSetupKeyManagement();
  // Any well-formed descriptor, but the timestamp still counts.
  EXPECT_EQ(WriteKek(k_->kit.SignEfiSigList("KEK", k_->strangerEsl, k_->stranger, T1)).Status, EFI_SUCCESS);
  // T1 is older than the T2 stored for db, while the same T1 was fine for the KEK, which held T0.
  // Only the signature is waived for a write with a payload.
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->stranger, T1)).Status, EFI_SECURITY_VIOLATION);
  // A descriptor with no payload deletes without timestamp or signature.
  Result del = WriteDb(k_->kit.SignEfiSigList("db", {}, k_->stranger, T0));
  ASSERT_EQ(del.Status, EFI_SUCCESS);
  EXPECT_EQ(h_.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr);
  // The log was cleared by the delete's own Write, so this speaks of the delete alone.
  EXPECT_FALSE(Called(h_.crypto, "HashData"));
  // Once boot services end, signatures are needed again.
  h_.d.BootServicesEnded = true;
  // T3 is later than the T1 stored for the KEK above, so the time can't be the reason for this
  // refusal; the signature is.
  EXPECT_EQ(WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->stranger, T3)).Status, EFI_SECURITY_VIOLATION);
}

// ==== odd key databases =========================================================================

Bytes HashList(int entries) {
  // A 28-byte header, then 48 bytes an entry: a 16-byte owner and a 32-byte hash. HashList(1) is
  // 76 bytes. The 0x33 filler serves as owner and hash.
  Bytes b(28 + 48 * entries, 0x33);
  std::memcpy(b.data(), &EFI_CERT_SHA256_GUID, 16);
  const uint32_t listSize = uint32_t(b.size()), zero = 0, sigSize = 48;
  std::memcpy(b.data() + 16, &listSize, 4);
  // The header size has to be written even though it is zero, since the buffer was filled with
  // 0x33.
  std::memcpy(b.data() + 20, &zero, 4);
  std::memcpy(b.data() + 24, &sigSize, 4);
  return b;
}

// The sizes are fixed for a 2048-bit key: 28 + 16 + 256 = 300 for the list and 272 for the entry.
// The caller must pass exactly 256 modulus bytes, or the list and its stated size disagree.
// SignatureHeaderSize and the owner stay zero from the fill.
Bytes Rsa2048List(const Bytes& modulus) {
  Bytes b(28 + 16, 0);
  std::memcpy(b.data(), &EFI_CERT_RSA2048_GUID, 16);
  const uint32_t listSize = 28 + 16 + 256, sigSize = 16 + 256;
  std::memcpy(b.data() + 16, &listSize, 4);
  std::memcpy(b.data() + 24, &sigSize, 4);
  b.insert(b.end(), modulus.begin(), modulus.end());
  return b;
}

Bytes ModulusOf(sbtest::SecureBootKit& kit, const sbtest::KeyPair& key) {
  EXPECT_TRUE(kit.Run("openssl x509 -in " + key.CertPath + " -noout -modulus > modulus.txt"));
  Bytes line = sbtest::ReadFile(kit.Path("modulus.txt"));
  std::string hex(line.begin(), line.end());
  // openssl prints "Modulus=" and then hex digits. Taking 512 digits after the equals sign gives
  // the 256 bytes of a 2048-bit modulus and leaves out the line end; the loop then turns each
  // pair, such as "C3", into one byte.
  hex = hex.substr(hex.find('=') + 1, 512);
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(AuthWrite, PkHoldingAnRsa2048Key) {
  // Put places the list directly in the store, with stamp T0 and a zero KeyDigest, so the test
  // doesn't depend on whether the checks would accept such a PK.
  h_.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, Rsa2048List(ModulusOf(k_->kit, k_->pk)), Seconds(T0)});
  ASSERT_TRUE(PkEnrolled(h_.d));
  Result r = WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->pk, T1));
  EXPECT_EQ(r.Status, EFI_SUCCESS);
  // The entry holds a modulus and no certificate, so the signer's certificate can't be compared
  // with it. Operation 11 is used instead of the operation 8 seen with an X.509 PK.
  EXPECT_TRUE(Called(h_.crypto, "Pkcs7Verify:11"));
  EXPECT_EQ(WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->stranger, T2)).Status, EFI_SECURITY_VIOLATION);
}

TEST_F(AuthWrite, PkOfAnotherTypeVerifiesNothing) {
  // A hash list holds no key to verify with. The PK still counts as enrolled, so setup mode's
  // leniency doesn't apply, and neither the KEK write nor the db fall-back to the PK finds a
  // signer.
  h_.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, HashList(1), Seconds(T0)});
  EXPECT_EQ(WriteKek(k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->pk, T1)).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->pk, T1)).Status, EFI_SECURITY_VIOLATION);
}

TEST_F(AuthWrite, KekRsa2048EntriesAreNeverUsed) {
  h_.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, k_->pkEsl, Seconds(T0)});
  Bytes kek = Rsa2048List(ModulusOf(k_->kit, k_->kek));
  // The order is the point: the RSA-2048 list stands first, so the walk must step over it to reach
  // the X.509 entry behind it. The last write shows that it does.
  kek.insert(kek.end(), k_->strangerEsl.begin(), k_->strangerEsl.end());
  h_.Put({u"KEK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, kek, Seconds(T0)});
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->kek, T1)).Status, EFI_SECURITY_VIOLATION);
  // One operation 1, for the X.509 entry only; then the fall-back to the PK.
  EXPECT_EQ(h_.crypto.Calls(),
            (std::vector<std::string>{"Pkcs7Verify:6", "HashData", "Pkcs7Verify:1", "Pkcs7Verify:8"}));
  // The X.509 entry after it is found.
  EXPECT_EQ(WriteDb(k_->kit.SignEfiSigList("db", k_->dbEsl, k_->stranger, T1)).Status, EFI_SUCCESS);
}

TEST_F(AuthWrite, StoredListsThatBreakTheArithmetic) {
  // Such lists cannot have been written through the checks; whatever they hold,
  // nothing is read outside the variable's data and nothing divides by zero.
  auto list = [](uint32_t listSize, uint32_t headerSize, uint32_t sigSize, size_t bytes) {
    // The real length is separate from the SignatureListSize written below, so a list can claim
    // more than it holds. Callers pass at least 28 bytes, since the header fields are copied in
    // unconditionally.
    Bytes b(bytes, 0x5A);
    std::memcpy(b.data(), &EFI_CERT_X509_GUID, 16);
    std::memcpy(b.data() + 16, &listSize, 4);
    std::memcpy(b.data() + 20, &headerSize, 4);
    std::memcpy(b.data() + 24, &sigSize, 4);
    return b;
  };
  // The header size case aims at 32-bit wrap: 28 + 0xFFFFFFF0 comes to 12 when cut to 32 bits,
  // which would look as if it fits in 60. In the last case 60 - 28 leaves 32 bytes, not a multiple
  // of 30. A SignatureSize of 8 can't even hold the 16-byte owner.
  const struct {
    const char* name;
    Bytes data;
  } broken[] = {
      {"empty", {}},
      {"shorter than a header", Bytes(20, 0)},
      {"SignatureSize 0", list(60, 0, 0, 60)},
      {"SignatureSize below an owner", list(60, 0, 8, 60)},
      {"SignatureListSize 0", list(0, 0, 32, 60)},
      {"SignatureListSize past the data", list(4000, 0, 32, 60)},
      {"SignatureHeaderSize past the list", list(60, 0xFFFFFFF0u, 32, 60)},
      {"entries that do not fill the list", list(60, 0, 30, 60)},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    // A new harness for each case, so that the variables of one case can't influence the next.
    AuthHarness h;
    // The same broken data goes into each database a signer search may walk, so no intact one can
    // end the search early. Even the case with an empty PK must not be taken for setup mode, where
    // the KEK write would be accepted.
    h.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, b.data, Seconds(T0)});
    h.Put({u"KEK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, b.data, Seconds(T0)});
    h.Put({u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt | kTime, b.data, Seconds(T0)});
    h.Put({u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt | kTime, b.data, Seconds(T0)});
    EXPECT_EQ(h.Write(u"KEK", EFI_GLOBAL_VARIABLE, kToolAttributes,
                      k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->pk, T1)).Status,
              EFI_SECURITY_VIOLATION);
    EXPECT_EQ(h.Write(u"OsRecovery0001", kGuid0, kToolAttributes,
                      k_->kit.SignEfiSigList("OsRecovery0001", {1, 2, 3}, k_->pk, T1, false, &kGuid0)).Status,
              EFI_SECURITY_VIOLATION);
  }
  // The merge of an append meets broken existing data and keeps every new entry.
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    AuthHarness h;
    h.Put({u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt | kTime, b.data, Seconds(T0)});
    // No PK is stored in this loop, so the stranger's signature isn't verified and the write gets
    // as far as the merge, which is what is being tested.
    Result r = h.Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kToolAppendAttributes,
                       k_->kit.SignEfiSigList("db", k_->dbEsl, k_->stranger, T1, true));
    EXPECT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Payload, k_->dbEsl);
  }
}

// ==== OS recovery and other variables ============================================================

TEST_F(AuthWrite, OsRecoveryIsSignedByDbrThenTheImageDatabaseSequence) {
  EnrollPkAndKek();
  ASSERT_EQ(Write(u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID, k_->kit.SignEfiSigList("dbr", k_->recoveryEsl, k_->kek, T1, false,
                                                                            &EFI_IMAGE_SECURITY_DATABASE_GUID))
                .Status,
            EFI_SUCCESS);
  const Bytes payload = {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 's', 't'};  // not looked into
  // The GUID is part of what is signed, so the one given to the signing tool has to be the one
  // written. Each accepted write raises the stored stamp, hence the caller passes a later time for
  // every signer.
  auto write = [&](const sbtest::KeyPair& signer, const std::string& ts) {
    return Write(u"OsRecovery0001", kGuid0,
                 k_->kit.SignEfiSigList("OsRecovery0001", payload, signer, ts, false, &kGuid0));
  };
  Result r = write(k_->recovery, T1);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Payload, payload);
  EXPECT_EQ(write(k_->kek, T2).Status, EFI_SUCCESS);
  EXPECT_EQ(write(k_->pk, T3).Status, EFI_SUCCESS);
  // T4 is later than the stored T3, so the stranger is refused as a signer and not for the time.
  EXPECT_EQ(write(k_->stranger, T4).Status, EFI_SECURITY_VIOLATION);
  // The KeyDigest of OsRecovery variables is left as it was.
  EXPECT_EQ(h_.Find(u"OsRecovery0001", kGuid0)->KeyDigest, (std::array<uint8_t, 32>{}));
}

TEST_F(AuthWrite, OtherVariablesBindToTheirFirstSigner) {
  // Verified even in setup mode: the signer of the first write is recorded.
  const Bytes payload = {1, 2, 3, 4};
  auto write = [&](const sbtest::KeyPair& signer, const std::string& ts) {
    return Write(u"VendorVar", kGuid1, k_->kit.SignEfiSigList("VendorVar", payload, signer, ts, false, &kGuid1));
  };
  Result first = write(k_->signerA, T1);
  ASSERT_EQ(first.Status, EFI_SUCCESS);
  // The recorded identity is the SHA-256 of the signer's whole DER certificate. The count-based
  // writes further down record the hash of the bare modulus instead, so the two can't be
  // exchanged.
  const Bytes id = sbtest::Sha256(k_->signerA.CertDer);
  EXPECT_EQ(Bytes(first.State.KeyDigest, first.State.KeyDigest + 32), id);
  EXPECT_TRUE(Called(h_.crypto, "Pkcs7Verify:9"));
  // signerB's signature is valid in itself but doesn't match the recorded digest. The refusal
  // leaves the stamp at T1, which is why signerA may use T2 right after.
  EXPECT_EQ(write(k_->signerB, T2).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(write(k_->signerA, T2).Status, EFI_SUCCESS);
  // Payload damage is seen here too.
  Bytes damaged = k_->kit.SignEfiSigList("VendorVar", payload, k_->signerA, T3, false, &kGuid1);
  damaged.back() ^= 1;
  EXPECT_EQ(Write(u"VendorVar", kGuid1, damaged).Status, EFI_SECURITY_VIOLATION);
}

TEST_F(AuthWrite, AVariableThatWasNotAuthenticatedCannotBecomeOne) {
  // Stored with no authentication kind, so its record gets no authentication trailer and there is
  // no signer for an update to match.
  h_.Put({u"VendorVar", kGuid1, kNvBsRt, {9}});
  EXPECT_EQ(Write(u"VendorVar", kGuid1,
                  k_->kit.SignEfiSigList("VendorVar", {1}, k_->signerA, T1, false, &kGuid1)).Status,
            EFI_SECURITY_VIOLATION);  // its recorded KeyDigest is all zero
}

// ==== a service that answers badly ===============================================================

// A CryptoService whose answers a test sets; it checks nothing.  What it
// returns is another driver's output: the checks must not trust its sizes.
struct FakeCrypto {
  // The driver calls through this table. The functions are static and take their answers from
  // current; the defaults report success, so a test changes only the answer it is about.
  CryptoService table = {&VerifyRsa, &Pkcs7, &Hash};
  EFI_STATUS checkStatus = EFI_SUCCESS;
  UINT8 checkByte = 1;
  bool checkRedirects = false;  // point InOutData at its own byte instead of writing
  EFI_STATUS hashStatus = EFI_SUCCESS;
  EFI_STATUS verifyStatus = EFI_SUCCESS;
  Bytes out;                    // returned by operations 8, 9 and 11
  // Kept apart from out's real length on purpose, so a test can claim fewer or more bytes than out
  // holds, or a size with no buffer.
  UINT64 outSize = 0;
  UINT8 ownByte = 0;

  // The callbacks ignore their first argument and read this pointer, so only one fake can be
  // active at a time. It has to be set before the driver's first call; BadService does so in its
  // constructor.
  static FakeCrypto* current;
  static EFI_STATUS EFIAPI VerifyRsa(CryptoService*, const CryptoBlob*, const CryptoBlob*, const void*,
                                     UINT64, UINT32) {
    return current->verifyStatus;
  }
  static EFI_STATUS EFIAPI Pkcs7(CryptoService*, const void*, UINT64, const void*, UINT64, void** io,
                                 UINT64* ioSize, UINT8 op, UINT32) {
    FakeCrypto& f = *current;
    if (op == PKCS7_OP_CHECK_SIGNED_DATA) {
      // Either way the caller finds the byte through *io on return. With the redirect its own byte
      // is left as it was, which exposes a check that reads its local variable instead.
      if (f.checkRedirects) {
        f.ownByte = f.checkByte;
        *io = &f.ownByte;
      } else {
        *static_cast<UINT8*>(*io) = f.checkByte;
      }
      return f.checkStatus;
    }
    if (EFI_ERROR(f.verifyStatus)) return f.verifyStatus;
    // A plain verification returns just a status and leaves the output arguments alone. The
    // operations that go on to the next lines hand back a buffer.
    if (op == PKCS7_OP_VERIFY) return EFI_SUCCESS;
    *io = f.out.empty() ? nullptr : f.out.data();
    *ioSize = f.outSize;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Hash(CryptoService*, const EFI_GUID*, UINT64, const void* const*, const UINT64*,
                                void* digest) {
    // The digest is filled in even when hashStatus is an error, so a caller that skips the status
    // would go on with a plausible value.
    std::memset(digest, 0x11, 32);
    return current->hashStatus;
  }
};
FakeCrypto* FakeCrypto::current = nullptr;

class BadService : public ::testing::Test {
 protected:
  BadService() : h_(/*installCrypto=*/false) {
    FakeCrypto::current = &fake_;
    // Sets the table straight in the driver, without the protocol lookup and without the
    // comparison against mbedTLS, whose real answers would differ from the fake's.
    h_.d.SecureBoot.Crypto = &fake_.table;
    pkCert_ = Bytes(300, 0x77);
    // Builds an X.509 list by hand: 44 bytes of header and zero owner, then 300 filler bytes, for
    // a list of 344 and an entry of 316. The filler needs no certificate structure, as the fake
    // never parses it and the tests compare bytes.
    Bytes pk(28 + 16, 0);
    std::memcpy(pk.data(), &EFI_CERT_X509_GUID, 16);
    const uint32_t listSize = 28 + 16 + 300, sigSize = 16 + 300;
    std::memcpy(pk.data() + 16, &listSize, 4);
    std::memcpy(pk.data() + 24, &sigSize, 4);
    pk.insert(pk.end(), pkCert_.begin(), pkCert_.end());
    // Stamp 1 is older than the update's 2024 date, so the time rule lets the update through to
    // the crypto answers being tested.
    h_.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, pk, 1});
  }
  ~BadService() override { FakeCrypto::current = nullptr; }

  // A KEK update: checked against the PK (operation 8).
  EFI_STATUS WriteKek() {
    return h_.Write(u"KEK", EFI_GLOBAL_VARIABLE, kToolAttributes, update_).Status;
  }
  EFI_STATUS WriteOther(bool existing) {
    if (existing) h_.Put({u"Other", kGuid0, kNvBsRt | kTime, {1}, 1});
    return h_.Write(u"Other", kGuid0, kToolAttributes, update_).Status;
  }

  static Bytes MakeUpdate() {
    // A well-formed descriptor (2024-01-01) around a few SignedData bytes, then a SHA-256 list.
    Bytes b(40, 0);
    const uint16_t year = 2024;
    std::memcpy(b.data(), &year, 2);
    b[2] = 1;
    b[3] = 1;
    // The 24-byte certificate header plus the 8 filler bytes of SignedData. The payload therefore
    // starts at 16 + 32 = 48, and the 76-byte list brings the update to 124 bytes.
    const uint32_t dwLength = 24 + 8;
    std::memcpy(b.data() + 16, &dwLength, 4);
    // Little-endian revision 0x0200 and certificate type 0x0EF1, the values the descriptor check
    // wants.
    b[20] = 0x00;
    b[21] = 0x02;
    b[22] = 0xF1;
    b[23] = 0x0E;
    std::memcpy(b.data() + 24, &EFI_CERT_TYPE_PKCS7_GUID, 16);
    b.insert(b.end(), 8, 0x30);
    // The payload has to be a well-formed list, because updates of key variables are checked for
    // that whoever signed them.
    Bytes list = HashList(1);
    b.insert(b.end(), list.begin(), list.end());
    return b;
  }

  // Declared before h_, so the table outlives the driver that points to it.
  FakeCrypto fake_;
  AuthHarness h_;
  Bytes pkCert_;
  Bytes update_ = MakeUpdate();
};

TEST_F(BadService, SignerCertificateMustBeThePkEntryExactly) {
  // Failures first: an accepted write would store the KEK and make the same
  // timestamp a replay.
  fake_.out = pkCert_;
  // The 10 bytes equal the start of the PK's certificate. A comparison over the returned length
  // alone would accept them.
  fake_.outSize = 10;  // a prefix of the PK's certificate
  EXPECT_EQ(WriteKek(), EFI_SECURITY_VIOLATION);
  // The opposite case: 301 bytes whose first 300 match. A comparison over the PK entry's length
  // alone would accept these, so both the lengths and the bytes have to agree.
  fake_.out.push_back(0);  // the certificate and one byte more
  fake_.outSize = fake_.out.size();
  EXPECT_EQ(WriteKek(), EFI_SECURITY_VIOLATION);
  fake_.out.clear();
  // The size is right but the pointer is null, so the pointer must be checked before anything is
  // compared.
  fake_.outSize = pkCert_.size();  // no buffer at all
  EXPECT_EQ(WriteKek(), EFI_SECURITY_VIOLATION);
  fake_.out = pkCert_;
  EXPECT_EQ(WriteKek(), EFI_SUCCESS);
}

TEST_F(BadService, SignedDataCheckAndHashFailuresRefuse) {
  fake_.out = pkCert_;
  fake_.outSize = pkCert_.size();
  // The check reports through two channels. Here the status is good and the byte says no; in the
  // next case it is the other way round. Both have to be good.
  fake_.checkByte = 0;
  EXPECT_EQ(WriteKek(), EFI_SECURITY_VIOLATION);
  fake_.checkByte = 1;
  fake_.checkStatus = EFI_INVALID_PARAMETER;
  EXPECT_EQ(WriteKek(), EFI_SECURITY_VIOLATION);
  fake_.checkStatus = EFI_SUCCESS;
  fake_.hashStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(WriteKek(), EFI_SECURITY_VIOLATION);
  fake_.hashStatus = EFI_SUCCESS;
  // The result byte is read where InOutData points on return.
  fake_.checkRedirects = true;
  EXPECT_EQ(WriteKek(), EFI_SUCCESS);
}

TEST_F(BadService, SignerIdentifierNeeds32Bytes) {
  fake_.out = Bytes(32, 0xAB);
  // The buffer really holds 32 bytes but only 16 are declared. Copying a full KeyDigest regardless
  // of the size would go unnoticed here if the status weren't checked.
  fake_.outSize = 16;
  EXPECT_EQ(WriteOther(false), EFI_SECURITY_VIOLATION);
  fake_.out.clear();
  fake_.outSize = 32;
  EXPECT_EQ(WriteOther(false), EFI_SECURITY_VIOLATION);
  fake_.out = Bytes(32, 0xAB);
  // outSize is still 32 from the case before, so now pointer and size are both good. The bytes
  // returned become the KeyDigest of the new variable.
  EXPECT_EQ(WriteOther(false), EFI_SUCCESS);
  EXPECT_EQ(h_.Find(u"Other", kGuid0)->KeyDigest[0], 0xAB);
}

TEST_F(BadService, CountBasedHashAndSignatureFailures) {
  sbtest::RsaKey key;
  h_.Put({u"Counted", kGuid0, kNvBsRt | kCount, {1}, 1});
  // Count 2 is above the stored 1, so the count rule is met and the refusals below come from the
  // signature, the key digest or the hash.
  const Bytes update = sbtest::CountBasedUpdate(key, 2, {5});
  fake_.verifyStatus = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(h_.Write(u"Counted", kGuid0, 0, update).Status, EFI_SECURITY_VIOLATION);
  fake_.verifyStatus = EFI_SUCCESS;
  // The fake's digest of the key is 0x11...: not the zero KeyDigest recorded.
  EXPECT_EQ(h_.Write(u"Counted", kGuid0, 0, update).Status, EFI_SECURITY_VIOLATION);
  fake_.hashStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(h_.Write(u"Counted", kGuid0, 0, update).Status, EFI_SECURITY_VIOLATION);
}

// ==== count-based writes ==========================================================================

class CountBased : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stores count 5 and the digest of the key's modulus, as an earlier accepted write would have
    // left them. Updates in this fixture are measured against both.
    h_.Put({u"Counted", kGuid0, kNvBsRt | kCount, {0xC0}, 5, ToArray(sbtest::Sha256(key_.Modulus()))});
  }
  static std::array<uint8_t, 32> ToArray(const Bytes& b) {
    std::array<uint8_t, 32> a = {};
    std::memcpy(a.data(), b.data(), 32);
    return a;
  }
  // Attributes default to 0 because an update with the count-based bit is refused as unsupported.
  // The check takes the kind from the stored variable instead.
  AuthHarness::Result Write(const Bytes& update, UINT32 attributes = 0,
                            const std::u16string& name = u"Counted", const EFI_GUID& guid = kGuid0) {
    return h_.Write(name, guid, attributes, update);
  }
  // The keys are shared by all tests of the fixture, as RSA key generation is slow; the store in
  // h_ is new each time.
  static sbtest::RsaKey key_, other_;
  AuthHarness h_;
};
sbtest::RsaKey CountBased::key_;
sbtest::RsaKey CountBased::other_;

TEST_F(CountBased, AcceptedByCountAndKey) {
  const Bytes payload = {1, 2, 3};
  AuthHarness::Result r = Write(sbtest::CountBasedUpdate(key_, 6, payload));
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Payload, payload);
  EXPECT_EQ(r.State.Stamp, 6u);
  EXPECT_EQ(Bytes(r.State.KeyDigest, r.State.KeyDigest + 32), sbtest::Sha256(key_.Modulus()));
  // The check leaves the payload; the core write treats Attributes 0 as a delete.
  AuthHarness::Result empty = Write(sbtest::CountBasedUpdate(key_, 1000, {}));
  EXPECT_EQ(empty.Status, EFI_SUCCESS);
  EXPECT_EQ(empty.DataSize, 0u);
}

TEST_F(CountBased, RefusedByCountAndKeyRules) {
  // The count is the first 8 bytes of the update. Changing it to 9 passes the count rule, so only
  // the signature can reveal the change.
  auto withCount = [](Bytes b, uint64_t count) {
    std::memcpy(b.data(), &count, 8);
    return b;
  };
  const Bytes good = sbtest::CountBasedUpdate(key_, 6, {1, 2, 3});
  Bytes tampered = good;
  tampered.back() ^= 1;
  Bytes wrongType = good;
  wrongType[14] = 0x02;
  Bytes wrongGuid = good;
  std::memcpy(wrongGuid.data() + 16, &EFI_CERT_TYPE_PKCS7_GUID, 16);
  // The fixed part is 560 bytes: count 8, certificate header 24, hash type 16, public key 256 and
  // signature 256; 559 is one short. The update by another key has a good count and a valid
  // signature, and is refused because its key's digest isn't the recorded one.
  struct Case {
    const char* name;
    Bytes update;
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {"count equal to the stored one", sbtest::CountBasedUpdate(key_, 5, {1}), 0, EFI_SECURITY_VIOLATION},
      {"count below the stored one", sbtest::CountBasedUpdate(key_, 4, {1}), 0, EFI_SECURITY_VIOLATION},
      {"another key", sbtest::CountBasedUpdate(other_, 7, {1}), 0, EFI_SECURITY_VIOLATION},
      {"payload changed after signing", tampered, 0, EFI_SECURITY_VIOLATION},
      {"count changed after signing", withCount(good, 9), 0, EFI_SECURITY_VIOLATION},
      {"559 bytes", Bytes(good.begin(), good.begin() + 559), 0, EFI_SECURITY_VIOLATION},
      {"39 bytes", Bytes(good.begin(), good.begin() + 39), 0, EFI_SECURITY_VIOLATION},
      {"wCertificateType 0x0002", wrongType, 0, EFI_SECURITY_VIOLATION},
      {"CertType not RSA2048_SHA256", wrongGuid, 0, EFI_SECURITY_VIOLATION},
      {"rewritten with attributes lacking its kind", good, kNvBsRt, EFI_SECURITY_VIOLATION},
      {"with the count-based bit itself", good, kNvBsRt | kCount, EFI_UNSUPPORTED},
      {"no data", {}, 0, EFI_SECURITY_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.update, c.attributes).Status, c.expected);
  }
  // Count 6 is still above the stored 5, since none of the refused updates moved it.
  EXPECT_EQ(Write(good).Status, EFI_SUCCESS);
}

TEST_F(CountBased, KeyVariablesAreNeverCountBased) {
  h_.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | kCount, {1}, 1});
  EXPECT_EQ(Write(sbtest::CountBasedUpdate(key_, 2, {1}), 0, u"PK", EFI_GLOBAL_VARIABLE).Status,
            EFI_INVALID_PARAMETER);
  // The name is arbitrary, which shows that the GUID alone makes a variable a key variable here.
  h_.Put({u"x", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt | kCount, {1}, 1});
  EXPECT_EQ(Write(sbtest::CountBasedUpdate(key_, 2, {1}), 0, u"x", EFI_IMAGE_SECURITY_DATABASE_GUID).Status,
            EFI_INVALID_PARAMETER);
}

// ==== MergeAppendedSignatures =====================================================================

Bytes Sha256List(std::initializer_list<uint8_t> entries, const EFI_GUID& type = EFI_CERT_SHA256_GUID,
                 uint32_t sigSize = 48, uint8_t owner = 0xAA) {
  // Each entry is one byte value repeated after a 16-byte owner, so {1, 2} gives 28 + 2 * 48 = 124
  // bytes. SignatureHeaderSize stays 0. With entries given, sigSize must be at least 16, because
  // the owner fill below writes that many bytes.
  Bytes b(28, 0);
  std::memcpy(b.data(), &type, 16);
  const uint32_t listSize = uint32_t(28 + sigSize * entries.size());
  std::memcpy(b.data() + 16, &listSize, 4);
  std::memcpy(b.data() + 24, &sigSize, 4);
  for (uint8_t e : entries) {
    Bytes entry(sigSize, e);
    std::fill(entry.begin(), entry.begin() + 16, owner);
    b.insert(b.end(), entry.begin(), entry.end());
  }
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MergeAppendedSignatures, Table) {
  // left is what the buffer must hold up to the returned size. When everything was already present
  // the size becomes 0, so it is empty.
  struct Case {
    const char* name;
    Bytes existing;
    Bytes added;
    EFI_STATUS status;
    Bytes left;
  };
  // For example, {1, 2, 1} merged against {1} loses its first and last entries: the data shrinks
  // from 172 to 76 bytes and the list's own size field must follow, since the result is compared
  // byte for byte. An entry matches only if type, SignatureSize and the bytes after the owner all
  // agree.
  const Case cases[] = {
      {"all present", Sha256List({1, 2}), Sha256List({1}), EFI_ALREADY_STARTED, {}},
      {"owners are not compared", Sha256List({1}), Sha256List({1}, EFI_CERT_SHA256_GUID, 48, 0xBB),
       EFI_ALREADY_STARTED, {}},
      {"one new entry stays", Sha256List({1}), Sha256List({1, 2, 1}), EFI_SUCCESS, Sha256List({2})},
      {"a list of one present entry goes whole", Sha256List({1}), Cat({Sha256List({1}), Sha256List({3})}),
       EFI_SUCCESS, Sha256List({3})},
      // An emptied list would be a header without entries, which no reader of db or dbx expects.
      {"an emptied list goes whole", Sha256List({1}), Sha256List({1, 1}), EFI_ALREADY_STARTED, {}},
      {"the list behind an emptied one moves into its place", Sha256List({1, 2}),
       Cat({Sha256List({2, 1}), Sha256List({3}, EFI_CERT_X509_SHA256_GUID)}), EFI_SUCCESS,
       Sha256List({3}, EFI_CERT_X509_SHA256_GUID)},
      {"another type is another entry", Sha256List({1}), Sha256List({1}, EFI_CERT_X509_SHA256_GUID),
       EFI_SUCCESS, Sha256List({1}, EFI_CERT_X509_SHA256_GUID)},
      {"another SignatureSize is another entry", Sha256List({1}), Sha256List({1}, EFI_CERT_SHA256_GUID, 40),
       EFI_SUCCESS, Sha256List({1}, EFI_CERT_SHA256_GUID, 40)},
      {"every existing list counts", Cat({Sha256List({7}), Sha256List({1, 2})}), Sha256List({2, 3, 7}),
       EFI_SUCCESS, Sha256List({3})},
      {"a cut-short remainder stays", Sha256List({1}), Cat({Sha256List({1}), Bytes(10, 0)}), EFI_SUCCESS,
       Bytes(10, 0)},
      {"no existing data", {}, Sha256List({1}), EFI_SUCCESS, Sha256List({1})},
      {"existing list of size 0 ends the walk", Cat({Bytes(16, 0), Bytes(12, 0), Sha256List({1})}),
       Sha256List({1}), EFI_SUCCESS, Sha256List({1})},
      {"existing SignatureSize 0 has no entries", Sha256List({}, EFI_CERT_SHA256_GUID, 0), Sha256List({1}),
       EFI_SUCCESS, Sha256List({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> existing(new uint8_t[c.existing.size() + 1]);
    if (!c.existing.empty()) std::memcpy(existing.get(), c.existing.data(), c.existing.size());
    // A heap block of exactly the data's size, so that a memory checker can notice the merge
    // stepping past the end.
    std::unique_ptr<uint8_t[]> added(new uint8_t[c.added.size()]);
    std::memcpy(added.get(), c.added.data(), c.added.size());
    UINTN size = c.added.size();
    EXPECT_EQ(MergeAppendedSignatures(added.get(), &size, c.existing.empty() ? nullptr : existing.get(),
                                      c.existing.size()),
              c.status);
    EXPECT_EQ(Bytes(added.get(), added.get() + size), c.left);
  }
  // New data that is the existing data is left alone.
  Bytes same = Sha256List({1});
  // Passes one buffer as both new and existing data. Without the special case each entry would
  // find itself and be removed; instead the size must stay at 76.
  UINTN size = same.size();
  EXPECT_EQ(MergeAppendedSignatures(same.data(), &size, same.data(), same.size()), EFI_SUCCESS);
  EXPECT_EQ(size, same.size());
}

// ==== EfiTimeToSeconds ============================================================================

TEST(EfiTimeToSeconds, Table) {
  struct Case {
    UINT16 year;
    UINT8 month, day, hour, minute, second;
    EFI_STATUS status;
    UINT64 seconds;
  };
  // The February 31 row counts days on from February 28: 2100 has no leap day, so it lands on
  // March 3, two days (172800 seconds) after the March 1 row. The refused rows step just outside a
  // field's range, and expect the result to be 0.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, EFI_SUCCESS, 0},
      {2000, 3, 1, 0, 0, 0, EFI_SUCCESS, 951868800},
      {2000, 2, 29, 0, 0, 0, EFI_SUCCESS, 951782400},
      {1900 + 200, 3, 1, 0, 0, 0, EFI_SUCCESS, 4107542400},  // 2100 is no leap year
      {2100, 2, 31, 0, 0, 0, EFI_SUCCESS, 4107715200},      // February 31 is early March
      {2024, 12, 31, 23, 59, 60, EFI_SUCCESS, 1735689600},  // a second of 60
      {2038, 1, 19, 3, 14, 8, EFI_SUCCESS, 2147483648},
      {2106, 2, 7, 6, 28, 16, EFI_SUCCESS, 4294967296ull},  // no 32-bit wrap here
      {9999, 12, 31, 23, 59, 59, EFI_SUCCESS, 253402300799ull},
      {1969, 12, 31, 23, 59, 59, EFI_INVALID_PARAMETER, 0},
      {2024, 13, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 0, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 0, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 32, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 24, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 60, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 0, 61, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    // The one-byte fields are cast to int because a stream would print them as characters.
    SCOPED_TRACE(testing::Message() << c.year << "-" << int(c.month) << "-" << int(c.day) << " "
                                    << int(c.hour) << ":" << int(c.minute) << ":" << int(c.second));
    // Nanosecond, TimeZone and Daylight are ignored.
    EFI_TIME t = {c.year, c.month, c.day, c.hour, c.minute, c.second, 0, 999, -60, 1, 0};
    // Starts from a value no row expects, so a row passes only if the function writes the result
    // itself, including the 0 on failure.
    UINT64 seconds = 12345;
    EXPECT_EQ(EfiTimeToSeconds(&t, &seconds), c.status);
    EXPECT_EQ(seconds, c.seconds);
  }
}

}  // namespace
