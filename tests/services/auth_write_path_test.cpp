// Authenticated writes through the whole write path: updates made at test time
// with openssl, cert-to-efi-sig-list and sign-efi-sig-list, sent through
// SetVariable and through the communication buffer as the operating system
// sends them; the AuthState the check leaves is stored in the record trailers
// and read back from them, also after a compaction.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "driver/comm_buffer.h"
#include "driver/startup.h"
#include "secureboot/predicates.h"
#include "services/set_variable.h"
#include "store/lookup.h"
#include "support/image_builder.h"
#include "support/secureboot_kit.h"
#include "secureboot/signature_list.h"
#include "support/write_path.h"
#include "writer/record_writer.h"

namespace {

constexpr EFI_GUID kOwner = {0xAAAAAAAA, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVendor = {0xFEED0001, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kAuth = sbtest::kToolAttributes;          // NV+BS+RT+time-based
constexpr UINT32 kAppend = sbtest::kToolAppendAttributes;  // ... and append

const std::string T0 = "2024-01-01 00:00:00";
const std::string T1 = "2024-02-01 00:00:00";
const std::string T2 = "2024-03-01 00:00:00";
const std::string T3 = "2024-04-01 00:00:00";

uint64_t Seconds(const std::string& ts) {
  struct tm tm = {};
  strptime(ts.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return uint64_t(timegm(&tm));
}

// Keys and lists shared by the file (key generation is slow).
struct Keys {
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk, kek, stranger, db1, db2;
  Bytes pkEsl, kekEsl, dbEsl1, dbEsl2;
  Keys() {
    pk = kit.SelfSigned("PK", "/CN=Write path PK/", "-addext 'basicConstraints=critical,CA:TRUE'");
    kek = kit.IssuedBy("KEK", pk, "/CN=Write path KEK/");
    stranger = kit.SelfSigned("stranger", "/CN=Unrelated/");
    db1 = kit.SelfSigned("db1", "/CN=db one/");
    db2 = kit.SelfSigned("db2", "/CN=db two/");
    pkEsl = kit.CertToEsl(pk, kOwner);
    kekEsl = kit.CertToEsl(kek, kOwner);
    dbEsl1 = kit.CertToEsl(db1, kOwner);
    dbEsl2 = kit.CertToEsl(db2, kOwner);
  }
};

class AuthWritePath : public testing::Test {
 protected:
  static void SetUpTestSuite() { k_ = new Keys(); }
  static void TearDownTestSuite() {
    delete k_;
    k_ = nullptr;
  }

  // Through the published SetVariable.
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& auth) {
    Bytes copy = auth;  // a buffer of the caller's own
    return SetVariable(w.d, name.c_str(), &guid, attributes, copy.size(), copy.data());
  }

  // Through the communication buffer: COMM_SET_VARIABLE in a buffer of exactly its size.
  EFI_STATUS SetThroughBuffer(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                              const Bytes& auth) {
    const Bytes nameBytes = NameBytes(name);
    Bytes request(48, 0);
    const UINT64 command = COMM_SET_VARIABLE, nameSize = nameBytes.size(), dataSize = auth.size();
    std::memcpy(request.data(), &command, 8);
    std::memcpy(request.data() + 8, &guid, 16);
    std::memcpy(request.data() + 24, &attributes, 4);
    std::memcpy(request.data() + 32, &nameSize, 8);
    std::memcpy(request.data() + 40, &dataSize, 8);
    request.insert(request.end(), nameBytes.begin(), nameBytes.end());
    request.insert(request.end(), auth.begin(), auth.end());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[request.size()]);
    std::memcpy(buffer.get(), request.data(), request.size());
    UINTN size = request.size();
    auto before = w.fw.Snapshot();
    EXPECT_EQ(w.fw.RaiseSmi(DRIVER_GUID, buffer.get(), &size), EFI_SUCCESS);
    EXPECT_TRUE(w.fw.LeakReport(before).empty()) << w.fw.LeakReport(before);
    UINT64 status;
    std::memcpy(&status, buffer.get(), 8);
    return status;
  }

  // The AuthState as the record writer's reader finds it in the stored trailers.
  AuthState Stored(const std::u16string& name, const EFI_GUID& guid, UINT8* flags = nullptr) {
    AuthState a = {};
    UINT8* head = FindVariableInStore(name.c_str(), &guid, nullptr, w.Nv());
    EXPECT_NE(head, nullptr);
    if (head == nullptr) return a;
    if (flags) *flags = RecordFlags(head);
    ReadRecordAuthInfo(head, &w.Nv(), &a);
    return a;
  }

  Bytes ValueOf(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes = nullptr) {
    Bytes v;
    EXPECT_EQ(w.Get(name, guid, &v, attributes), EFI_SUCCESS);
    return v;
  }

  void EnrollPkAndKek() {
    ASSERT_EQ(Set(u"PK", EFI_GLOBAL_VARIABLE, kAuth, k_->kit.SignEfiSigList("PK", k_->pkEsl, k_->pk, T0)),
              EFI_SUCCESS);
    ASSERT_TRUE(PkEnrolled(w.d));
    ASSERT_EQ(Set(u"KEK", EFI_GLOBAL_VARIABLE, kAuth, k_->kit.SignEfiSigList("KEK", k_->kekEsl, k_->pk, T0)),
              EFI_SUCCESS);
  }

  static Keys* k_;
  WritePath w;
};
Keys* AuthWritePath::k_ = nullptr;

TEST_F(AuthWritePath, SetupModeAcceptsAPkAndStoresItsTimestamp) {
  const Bytes auth = k_->kit.SignEfiSigList("PK", k_->pkEsl, k_->stranger, T1);
  EXPECT_EQ(Set(u"PK", EFI_GLOBAL_VARIABLE, kAuth, auth), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(ValueOf(u"PK", EFI_GLOBAL_VARIABLE, &attributes), k_->pkEsl);  // descriptor stripped
  EXPECT_EQ(attributes, kAuth);
  UINT8 flags = 0;
  AuthState a = Stored(u"PK", EFI_GLOBAL_VARIABLE, &flags);
  EXPECT_EQ(flags & (NVAR_FLAG_AUTH_WRITE | NVAR_FLAG_EXT_HEADER), NVAR_FLAG_AUTH_WRITE | NVAR_FLAG_EXT_HEADER);
  EXPECT_EQ(a.Flags, AUTH_STATE_NON_VOLATILE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
  EXPECT_EQ(a.Stamp, Seconds(T1));
  EXPECT_TRUE(PkEnrolled(w.d));
}

TEST_F(AuthWritePath, KeyDatabasesThroughTheBuffer) {
  EnrollPkAndKek();
  // A KEK signed by the PK (one more list than before), a db signed by the
  // KEK, a db signed by the PK (the fall-back).
  Bytes kek2 = k_->kekEsl;
  kek2.insert(kek2.end(), k_->dbEsl2.begin(), k_->dbEsl2.end());
  EXPECT_EQ(SetThroughBuffer(u"KEK", EFI_GLOBAL_VARIABLE, kAuth, k_->kit.SignEfiSigList("KEK", kek2, k_->pk, T1)),
            EFI_SUCCESS);
  EXPECT_EQ(ValueOf(u"KEK", EFI_GLOBAL_VARIABLE), kek2);
  EXPECT_EQ(Stored(u"KEK", EFI_GLOBAL_VARIABLE).Stamp, Seconds(T1));
  EXPECT_EQ(SetThroughBuffer(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth,
                             k_->kit.SignEfiSigList("db", k_->dbEsl1, k_->kek, T1)),
            EFI_SUCCESS);
  EXPECT_EQ(ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), k_->dbEsl1);
  EXPECT_EQ(SetThroughBuffer(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth,
                             k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->pk, T2)),
            EFI_SUCCESS);
  EXPECT_EQ(ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), k_->dbEsl2);
  EXPECT_EQ(Stored(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).Stamp, Seconds(T2));
}

TEST_F(AuthWritePath, RefusedUpdatesStoreNothing) {
  EnrollPkAndKek();
  const Bytes accepted = k_->kit.SignEfiSigList("db", k_->dbEsl1, k_->kek, T2);
  ASSERT_EQ(SetThroughBuffer(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth, accepted), EFI_SUCCESS);
  const Bytes image = WritePath::ImageOf(w.Nv());

  Bytes flipped = k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->kek, T3);
  flipped[flipped.size() - 1] ^= 0x01;  // a payload byte changed after signing
  struct Case {
    const char* what;
    std::u16string name;
    const EFI_GUID* guid;
    Bytes auth;
  } cases[] = {
      {"an unrelated signer", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID,
       k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->stranger, T3)},
      {"a replayed update", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, accepted},
      {"an older timestamp", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID,
       k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->kek, T1)},
      {"a payload byte flipped", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, flipped},
      {"a KEK signed by the KEK", u"KEK", &EFI_GLOBAL_VARIABLE,
       k_->kit.SignEfiSigList("KEK", k_->dbEsl2, k_->kek, T3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetThroughBuffer(c.name, *c.guid, kAuth, c.auth), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Set(c.name, *c.guid, kAuth, c.auth), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);
  }
  EXPECT_EQ(ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), k_->dbEsl1);
  EXPECT_EQ(Stored(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).Stamp, Seconds(T2));
}

TEST_F(AuthWritePath, AppendsMergeAndMoveTheTimestamp) {
  EnrollPkAndKek();
  ASSERT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth, k_->kit.SignEfiSigList("db", k_->dbEsl1, k_->kek, T1)),
            EFI_SUCCESS);
  const Bytes image = WritePath::ImageOf(w.Nv());
  // Entries already present, no later timestamp: nothing to write.
  EXPECT_EQ(SetThroughBuffer(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAppend,
                             k_->kit.SignEfiSigList("db", k_->dbEsl1, k_->kek, T1, true)),
            EFI_SUCCESS);
  EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);
  // The same entries with a later timestamp: no data, the stamp moves on.
  EXPECT_EQ(SetThroughBuffer(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAppend,
                             k_->kit.SignEfiSigList("db", k_->dbEsl1, k_->kek, T2, true)),
            EFI_SUCCESS);
  EXPECT_EQ(ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), k_->dbEsl1);
  EXPECT_EQ(Stored(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).Stamp, Seconds(T2));
  // A new entry is appended behind the stored list.
  EXPECT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAppend,
                k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->kek, T3, true)),
            EFI_SUCCESS);
  Bytes both = k_->dbEsl1;
  both.insert(both.end(), k_->dbEsl2.begin(), k_->dbEsl2.end());
  EXPECT_EQ(ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), both);
  EXPECT_EQ(Stored(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).Stamp, Seconds(T3));
}

// An append whose every entry is already present, in a list of several:
// nothing of that list is stored, so db stays a list a reader accepts, and a
// later timestamp still moves the stamp on.
TEST_F(AuthWritePath, AnAppendThatMergesToNothingStoresNoEmptyList) {
  EnrollPkAndKek();
  auto hashList = [](std::initializer_list<uint8_t> entries) {
    Bytes list(28, 0);
    std::memcpy(list.data(), &EFI_CERT_SHA256_GUID, 16);
    const UINT32 listSize = UINT32(28 + 48 * entries.size()), sigSize = 48;
    std::memcpy(list.data() + 16, &listSize, 4);
    std::memcpy(list.data() + 24, &sigSize, 4);
    for (uint8_t e : entries) {
      list.insert(list.end(), 16, 0xAA);  // the owner
      list.insert(list.end(), 32, e);
    }
    return list;
  };
  const Bytes stored = hashList({0x11});
  ASSERT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth, k_->kit.SignEfiSigList("db", stored, k_->kek, T1)),
            EFI_SUCCESS);
  // Both entries of the appended list are the stored one.
  EXPECT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAppend,
                k_->kit.SignEfiSigList("db", hashList({0x11, 0x11}), k_->kek, T2, true)),
            EFI_SUCCESS);
  const Bytes db = ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  EXPECT_EQ(db, stored);
  EXPECT_EQ(ValidateSignatureLists(w.d, db.data(), db.size()), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).Stamp, Seconds(T2));
}

// The merge of an authenticated append works on a private copy: an SMM caller's
// own buffer is never changed, so that a retry still sends what was signed.
TEST_F(AuthWritePath, AnAppendLeavesTheCallersBufferAsItWas) {
  EnrollPkAndKek();
  ASSERT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth, k_->kit.SignEfiSigList("db", k_->dbEsl1, k_->kek, T1)),
            EFI_SUCCESS);
  Bytes both = k_->dbEsl1;
  both.insert(both.end(), k_->dbEsl2.begin(), k_->dbEsl2.end());
  const Bytes update = k_->kit.SignEfiSigList("db", both, k_->kek, T2, true);
  Bytes callers = update;
  auto before = w.fw.Snapshot();
  ASSERT_EQ(SmmSetVariable(w.d, u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, kAppend, callers.size(), callers.data()),
            EFI_SUCCESS);
  EXPECT_TRUE(w.fw.LeakReport(before).empty()) << w.fw.LeakReport(before);
  EXPECT_EQ(callers, update);
  EXPECT_EQ(ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), both);  // the entries already there are not doubled
}

// A "db" that an older image holds as an ordinary record, rewritten in setup
// mode with a time-based update: the authentication check accepts any
// well-formed descriptor there, but the record is not authenticated.  The
// write is refused the same way whether it would go in place or through a
// compaction (which would otherwise store a new, authenticated record), and
// the stored variable keeps its attributes and value.
TEST_F(AuthWritePath, AnOrdinaryRecordDoesNotBecomeAuthenticatedWhateverTheFreeSpace) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "in place" : "through compaction");
    ImageBuilder b(0x4000);
    b.Head(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, NVAR_FLAG_RUNTIME, k_->dbEsl1);
    WritePathOptions o;
    o.NvImage = b.Copy();
    WritePath fresh(o);
    ASSERT_FALSE(PkEnrolled(fresh.d));
    if (!clean) fresh.Nv().FreePtr[0] = 0x00;  // debris of a failed write at the free pointer
    const Bytes image = WritePath::ImageOf(fresh.Nv());
    Bytes auth = k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->kek, T1);
    EXPECT_EQ(SetVariable(fresh.d, u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth, auth.size(), auth.data()),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(WritePath::ImageOf(fresh.Nv()), image);
    Bytes v;
    UINT32 attributes = 0;
    ASSERT_EQ(fresh.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, &v, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, 0x07u);
    EXPECT_EQ(v, k_->dbEsl1);
  }
}

// A compaction copies the trailers: the timestamps and the signer binding survive.
TEST_F(AuthWritePath, TrailersSurviveACompaction) {
  EnrollPkAndKek();
  ASSERT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth, k_->kit.SignEfiSigList("db", k_->dbEsl1, k_->kek, T1)),
            EFI_SUCCESS);
  const AuthState pk = Stored(u"PK", EFI_GLOBAL_VARIABLE);
  const AuthState db = Stored(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  // Churn an ordinary variable until a write needs a compaction.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 200);
    const UINT8* freePtr = w.Nv().FreePtr;
    const Bytes value(700, UINT8(i));
    ASSERT_EQ(SetVariable(w.d, u"Churn", &kVendor, 0x07, value.size(), value.data()), EFI_SUCCESS);
    if (w.Nv().FreePtr < freePtr) break;
  }
  const AuthState pkAfter = Stored(u"PK", EFI_GLOBAL_VARIABLE);
  const AuthState dbAfter = Stored(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  EXPECT_EQ(pkAfter.Flags, pk.Flags);
  EXPECT_EQ(pkAfter.Stamp, pk.Stamp);
  EXPECT_EQ(std::memcmp(pkAfter.KeyDigest, pk.KeyDigest, 32), 0);
  EXPECT_EQ(dbAfter.Stamp, db.Stamp);
  EXPECT_EQ(ValueOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), k_->dbEsl1);
  // ... and the stored stamp still refuses the old update.
  EXPECT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuth, k_->kit.SignEfiSigList("db", k_->dbEsl2, k_->kek, T1)),
            EFI_SECURITY_VIOLATION);
}

}  // namespace
