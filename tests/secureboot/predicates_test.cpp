// The Secure Boot shared predicates over a real store image.
#include <gtest/gtest.h>

#include "auth_harness.h"
#include "support/host_checks.h"

namespace {

using sbtest_harness::AuthHarness;
using sbtest_harness::StoredVar;

// Checks the functions that decide Secure Boot questions from stored variables: what a name and
// GUID stand for, whether a PK is enrolled, and whether setup may manage keys. Most tests build an
// AuthHarness, put variables into its store and call the function on h.d, the driver state that
// holds both the store and the cached setup bytes. A later Put under the same name and GUID is
// what the next call sees, so steps within a test build on each other. The last two tests cover
// how the crypto service pointer in that state is filled.
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Comes to 0x07, and to 0x27 with kTime added; kBs alone is 0x02.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kTime = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

TEST(SecureBootPredicates, NameEquals) {
  EXPECT_TRUE(NameEquals(u"PK", u"PK"));
  EXPECT_FALSE(NameEquals(u"PK", u"pk"));
  // A prefix must not match in either direction, so the comparison has to reach the terminator of
  // both strings.
  EXPECT_FALSE(NameEquals(u"PK", u"PKx"));
  EXPECT_FALSE(NameEquals(u"PKx", u"PK"));
  EXPECT_TRUE(NameEquals(u"", u""));
  // Null is not treated as an empty name.
  EXPECT_FALSE(NameEquals(u"", nullptr));
}

TEST(SecureBootPredicates, ClassifyAuthVariable) {
  struct Case {
    const char16_t* name;
    const EFI_GUID* guid;
    AuthVarClass expected;
  };
  // The numbered recovery names need exactly four hex digits, upper case where they are letters,
  // and are accepted under either GUID tried here. "OsRecoveryOrder" counts only under the global
  // GUID. Names are case sensitive, and whatever is under the image security GUID is an image
  // database, even "PK".
  const Case cases[] = {
      {u"PK", &EFI_GLOBAL_VARIABLE, CLASS_PK},
      {u"KEK", &EFI_GLOBAL_VARIABLE, CLASS_KEK},
      {u"PK", &kGuid0, CLASS_OTHER},
      {u"pk", &EFI_GLOBAL_VARIABLE, CLASS_OTHER},
      {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, CLASS_IMAGE_DB},
      {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, CLASS_IMAGE_DB},
      {u"anything", &EFI_IMAGE_SECURITY_DATABASE_GUID, CLASS_IMAGE_DB},
      {u"PK", &EFI_IMAGE_SECURITY_DATABASE_GUID, CLASS_IMAGE_DB},  // the GUID decides first
      {u"OsRecovery0001", &kGuid0, CLASS_OS_RECOVERY},
      {u"OsRecoveryFFFF", &EFI_GLOBAL_VARIABLE, CLASS_OS_RECOVERY},
      {u"OsRecoveryOrder", &EFI_GLOBAL_VARIABLE, CLASS_OS_RECOVERY},
      {u"OsRecoveryOrder", &kGuid0, CLASS_OTHER},
      {u"OsRecovery", &kGuid0, CLASS_OTHER},
      {u"OsRecovery001", &kGuid0, CLASS_OTHER},
      {u"OsRecovery00a1", &kGuid0, CLASS_OTHER},
      {u"OsRecovery00001", &kGuid0, CLASS_OTHER},
      {u"OsRecoveryG001", &kGuid0, CLASS_OTHER},
      {u"osRecovery0001", &kGuid0, CLASS_OTHER},
      {u"db", &EFI_GLOBAL_VARIABLE, CLASS_OTHER},
  };
  for (const Case& c : cases) {
    // Exact-size copies: the name checks must stop at the terminator.
    const size_t n = std::char_traits<char16_t>::length(c.name) + 1;
    std::unique_ptr<char16_t[]> name(new char16_t[n]);
    // Two bytes per character, with the terminator included in n.
    std::memcpy(name.get(), c.name, n * 2);
    EXPECT_EQ(ClassifyAuthVariable(name.get(), c.guid), c.expected)
        << std::string(c.name, c.name + n - 1);
  }
}

TEST(SecureBootPredicates, PkEnrolledNeedsAnAuthenticatedPk) {
  AuthHarness h;
  EXPECT_FALSE(PkEnrolled(h.d));
  h.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt, {1, 2, 3}});
  EXPECT_FALSE(PkEnrolled(h.d));  // stored without an authenticated-write attribute
  // Right attributes under the wrong GUID. The plain PK from the step before is still stored, and
  // the two together must not count as one enrolled PK.
  h.Put({u"PK", kGuid0, kNvBsRt | kTime, {1, 2, 3}});
  EXPECT_FALSE(PkEnrolled(h.d));
  h.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | kTime, {1, 2, 3}});
  EXPECT_TRUE(PkEnrolled(h.d));
  // The older authenticated-write attribute counts as well, and so does an empty value: the
  // attributes decide, not the data.
  h.Put({u"PK", EFI_GLOBAL_VARIABLE, kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, {}});
  EXPECT_TRUE(PkEnrolled(h.d));
}

TEST(SecureBootPredicates, FindVariableDataPointsIntoTheImage) {
  AuthHarness h;
  h.Put({u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt | kTime, {9, 8, 7, 6}, 55});
  const UINT8* data = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  ASSERT_EQ(FindVariableData(h.d, u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, &attributes, &data, &size),
            EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attributes, kNvBsRt | kTime);
  // The result has to lie inside the store image itself. It is a borrowed pointer and not a copy,
  // so it must not be freed or kept across changes to the store.
  EXPECT_GE(data, h.image->Data());
  EXPECT_LT(data, h.image->Data() + h.image->Size());
  EXPECT_EQ(data[0], 9);
  // Attributes are optional: passing null for them still lets the lookup run and report that
  // nothing is there.
  EXPECT_EQ(FindVariableData(h.d, u"db", &EFI_GLOBAL_VARIABLE, nullptr, &data, &size), EFI_NOT_FOUND);
  // The variable exists, so the status can only come from the missing output pointer; data and
  // size are both required.
  EXPECT_EQ(FindVariableData(h.d, u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindVariableData(h.d, u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &data, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST(SecureBootPredicates, SystemAccessCheck) {
  struct Case {
    const char* name;
    std::optional<StoredVar> var;
    bool expected;
  };
  // One row grants access: a single zero byte with exactly the boot-service attribute. The others
  // each depart from it in one respect, so a looser test shows up by name. The attributes must
  // match as a whole: 0x03 contains the 0x02 bit and is still refused.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"boot-service only, 0", StoredVar{u"SystemAccess", SYSTEM_ACCESS_GUID, kBs, {0}}, true},
      {"holding 1", StoredVar{u"SystemAccess", SYSTEM_ACCESS_GUID, kBs, {1}}, false},
      {"larger than one byte", StoredVar{u"SystemAccess", SYSTEM_ACCESS_GUID, kBs, {0, 0}}, false},
      {"empty", StoredVar{u"SystemAccess", SYSTEM_ACCESS_GUID, kBs, {}}, false},
      {"stored non-volatile (0x03)", StoredVar{u"SystemAccess", SYSTEM_ACCESS_GUID, 0x03, {0}}, false},
      {"with runtime access", StoredVar{u"SystemAccess", SYSTEM_ACCESS_GUID, kBs | EFI_VARIABLE_RUNTIME_ACCESS, {0}},
       false},
      {"under another GUID", StoredVar{u"SystemAccess", kGuid0, kBs, {0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, so a variable put by one case cannot answer for the next.
    AuthHarness h;
    if (c.var) h.Put(*c.var);
    EXPECT_EQ(SystemAccessCheck(h.d), c.expected);
    // In all of these cases both checks must agree.
    EXPECT_EQ(AnySystemAccessCheck(h.d), c.expected);
  }
}

TEST(SecureBootPredicates, SetupKeyManagementActive) {
  AuthHarness h;
  // No entitled user: false, whatever "SecureBootSetup" says.
  EXPECT_FALSE(SetupKeyManagementActive(h.d));
  // Opens the first of two gates; from here on the answer depends on the setup bytes alone.
  h.Put({u"SystemAccess", SYSTEM_ACCESS_GUID, kBs, {0}});
  ASSERT_TRUE(SystemAccessCheck(h.d));
  // A missing "SecureBootSetup" leaves the defaults: byte 1 is 1.
  EXPECT_TRUE(SetupKeyManagementActive(h.d));
  // Byte 0 is 1 and byte 1 is 0 here, and the next Put swaps them. The answer follows byte 1, so
  // reading the wrong byte would turn both results round.
  h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, {1, 0, 1, 0, 4, 4, 4}});
  EXPECT_FALSE(SetupKeyManagementActive(h.d));
  h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, {0, 1, 1, 0, 4, 4, 4}});
  EXPECT_TRUE(SetupKeyManagementActive(h.d));
  // After the end of boot services nothing is read and the answer is false.
  h.d.BootServicesEnded = true;
  // Both variables still hold values that gave true just above, so only the flag can change the
  // answer.
  EXPECT_FALSE(SetupKeyManagementActive(h.d));
}

TEST(SecureBootPredicates, ReadSecureBootSetupNeverWritesPastSevenBytes) {
  const UINT8 defaults[7] = {0x00, 0x01, 0x01, 0x00, 0x04, 0x04, 0x04};
  {
    AuthHarness h;
    // The status reports that the variable is missing, yet the copy is filled with the defaults,
    // so callers can use the bytes despite the error.
    EXPECT_EQ(ReadSecureBootSetup(h.d), EFI_NOT_FOUND);
    EXPECT_EQ(0, std::memcmp(h.d.SecureBoot.SecureBootSetupData, defaults, 7));
  }
  {
    AuthHarness h;
    h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, {7, 6, 5, 4, 3, 2, 1}});
    EXPECT_EQ(ReadSecureBootSetup(h.d), EFI_SUCCESS);
    const UINT8 expected[7] = {7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(h.d.SecureBoot.SecureBootSetupData, expected, 7));
    // Longer than seven bytes: its first seven are read, and nothing lands past them.
    Bytes longer(64, 0xEE);
    // Differs from the filler, so the comparison below also shows that copying starts at the first
    // byte.
    longer[0] = 0x0A;
    h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, longer});
    // Serves as a guard value: copying all 64 bytes into the seven-byte field would overwrite it.
    h.d.SecureBoot.SecureBootMode = 0x5A5A5A5A;  // the field behind the copy
    EXPECT_EQ(ReadSecureBootSetup(h.d), EFI_SUCCESS);
    const UINT8 first[7] = {0x0A, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(h.d.SecureBoot.SecureBootSetupData, first, 7));
    EXPECT_EQ(h.d.SecureBoot.SecureBootMode, 0x5A5A5A5Au);
    // Shorter: its bytes replace the first ones.
    h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, {9, 9}});
    EXPECT_EQ(ReadSecureBootSetup(h.d), EFI_SUCCESS);
    // The five 0xEE bytes are left from the previous read. A short variable is laid over the
    // current copy, which is not reset to the defaults first.
    const UINT8 partly[7] = {9, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(h.d.SecureBoot.SecureBootSetupData, partly, 7));
    // After the end of boot services nothing is read.
    h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, {0, 0, 0, 0, 0, 0, 0}});
    h.d.BootServicesEnded = true;
    // Reports success although nothing was read: the store now holds seven zeros, and the copy
    // must still show the older bytes.
    EXPECT_EQ(ReadSecureBootSetup(h.d), EFI_SUCCESS);
    EXPECT_EQ(0, std::memcmp(h.d.SecureBoot.SecureBootSetupData, partly, 7));
  }
}

TEST(SecureBootPredicates, ALongSecureBootSetupDecidesByItsByteOne) {
  AuthHarness h;
  h.Put({u"SystemAccess", SYSTEM_ACCESS_GUID, kBs, {0}});
  // Sixteen bytes do not fit the seven-byte copy, so this takes the path for long variables. The
  // filler is neither 0 nor 1, which leaves byte 1 as the one that matters.
  Bytes longer(16, 0x04);
  longer[1] = 0;  // key management from setup off
  h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, longer});
  EXPECT_FALSE(SetupKeyManagementActive(h.d));
  longer[1] = 1;
  h.Put({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, kNvBsRt, longer});
  EXPECT_TRUE(SetupKeyManagementActive(h.d));
  // Without memory for the longer read it fails closed, whatever the copy held.
  auto before = h.fw.Snapshot();
  // The long read needs a temporary buffer, and this makes its allocation fail.
  h.fw.Mem().FailNthAllocation(1);
  EXPECT_EQ(ReadSecureBootSetup(h.d), EFI_OUT_OF_RESOURCES);
  h.fw.Mem().StopFailing();
  // The copy held 1 here after the last read, and the default is 1 too, so 0 shows that the
  // failure switched key management off instead of keeping either value.
  EXPECT_EQ(h.d.SecureBoot.SecureBootSetupData[1], 0);
  // Measured from before the failed read, so it covers whatever that path had already acquired.
  EXPECT_NO_LEAKS_SINCE(h.fw, before);
}

TEST(SecureBootPredicates, LocateCryptoServiceWaitsForItsInstallation) {
  // With no service installed, the harness's setup leaves the pointer null and registers one
  // notification to wait for it.
  AuthHarness h(/*installCrypto=*/false);
  EXPECT_EQ(h.d.SecureBoot.Crypto, nullptr);
  EXPECT_EQ(h.fw.Smm().NotifyCount(CRYPTO_SERVICE_PROTOCOL_GUID), 1u);
  host::HostCryptoService first, second;
  // The installation triggers the notification, which fills the pointer without a further call
  // from the test.
  h.fw.Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, first.Interface());
  EXPECT_EQ(h.d.SecureBoot.Crypto, first.Interface());
  // Set once, then it stays.
  h.fw.Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, second.Interface());
  EXPECT_EQ(h.d.SecureBoot.Crypto, first.Interface());
  // Calling it directly once the pointer is set must not switch to the second service either.
  LocateCryptoService(h.d);
  EXPECT_EQ(h.d.SecureBoot.Crypto, first.Interface());
}

TEST(SecureBootPredicates, LocateCryptoServiceFindsAnInstalledOne) {
  AuthHarness h;
  EXPECT_EQ(h.d.SecureBoot.Crypto, h.dual.Interface());
  // The service was there at the first lookup, so no notification is left registered.
  EXPECT_EQ(h.fw.Smm().NotifyCount(CRYPTO_SERVICE_PROTOCOL_GUID), 0u);
}

}  // namespace
