// The Secure Boot mode variables on a booted machine, driven by real PK, KEK
// and db writes: .auth files made at test time with openssl and efitools,
// sent through the communication buffer as the operating system sends them.
#include <gtest/gtest.h>

#include <functional>

#include "machine_fixture.h"
#include "services/secure_boot_hooks.h"
#include "secureboot/secureboot_guids.h"
#include "services/set_variable.h"
#include "support/secureboot_kit.h"
#include "writer/status_codes.h"

namespace machinetest {
namespace {

constexpr EFI_GUID kOwner = {0x5EC0B007, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
constexpr UINT32 kAuthAttributes = sbtest::kToolAttributes;  // NV|BS|RT|TIME_BASED

class SecureBootMode : public ::testing::Test {
 protected:
  struct Keys {
    sbtest::SecureBootKit kit;
    sbtest::KeyPair pk, kek, db, stranger;
    Bytes pkEsl, kekEsl, dbEsl;
  };
  static void SetUpTestSuite() {
    k_ = new Keys();
    k_->pk = k_->kit.SelfSigned("PK", "/CN=Mode Test PK/", "-addext 'basicConstraints=critical,CA:TRUE'");
    k_->kek = k_->kit.IssuedBy("KEK", k_->pk, "/CN=Mode Test KEK/");
    k_->db = k_->kit.IssuedBy("db", k_->kek, "/CN=Mode Test db/");
    k_->stranger = k_->kit.SelfSigned("stranger");
    k_->pkEsl = k_->kit.CertToEsl(k_->pk, kOwner);
    k_->kekEsl = k_->kit.CertToEsl(k_->kek, kOwner);
    k_->dbEsl = k_->kit.CertToEsl(k_->db, kOwner);
  }
  static void TearDownTestSuite() {
    delete k_;
    k_ = nullptr;
  }

  // Boots a machine whose store holds "DeploymentModeNv" = mode (none: never written).
  // A new machine over a new image.
  void Fresh() {
    m_.reset();
    image_ = std::make_unique<TempImage>();
  }
  void BootInMode(std::optional<UINT8> mode) {
    if (!m_) m_ = std::make_unique<host::Machine>(Options(*image_));
    ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
    if (mode) {
      ASSERT_EQ(Client().Set(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, NV_BS_RT, Bytes{*mode}), EFI_SUCCESS);
      ASSERT_EQ(m_->Boot(), EFI_SUCCESS);  // start-up reads the mode
    }
    // The volatile mode variables, as their first writer creates them.
    ASSERT_EQ(Client().Set(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{1}), EFI_SUCCESS);
    ASSERT_EQ(Client().Set(u"VendorKeys", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{1}), EFI_SUCCESS);
  }
  CommClient Client() { return CommClient(*m_); }

  EFI_STATUS Enroll(const std::string& var, const Bytes& esl, const sbtest::KeyPair& signer, const char* when) {
    Bytes auth = k_->kit.SignEfiSigList(var, esl, signer, when);
    const EFI_GUID& guid = (var == "PK" || var == "KEK") ? EFI_GLOBAL_VARIABLE : EFI_IMAGE_SECURITY_DATABASE_GUID;
    std::u16string name(var.begin(), var.end());
    return Client().Set(name, guid, kAuthAttributes, auth);
  }
  // A signed update with no payload: deletes the variable.
  EFI_STATUS Remove(const std::string& var, const sbtest::KeyPair& signer, const char* when) {
    return Enroll(var, {}, signer, when);
  }

  std::optional<UINT8> Byte(const std::u16string& name, const EFI_GUID& guid) {
    CommGet r = Client().Get(name, guid);
    if (r.status != EFI_SUCCESS || r.data.size() != 1) return std::nullopt;
    return r.data[0];
  }
  UINT32 Mode() { return m_->D().SecureBoot.SecureBootMode; }

  static Keys* k_;
  std::unique_ptr<TempImage> image_ = std::make_unique<TempImage>();
  std::unique_ptr<host::Machine> m_;
};
SecureBootMode::Keys* SecureBootMode::k_ = nullptr;

TEST_F(SecureBootMode, SetupToUserOnPkEnrollmentAndBackOnPkDeletion) {
  BootInMode(SB_MODE_SETUP);
  EXPECT_EQ(Mode(), SB_MODE_SETUP);

  // Setup mode: the PK is accepted without a signature check.
  ASSERT_EQ(Enroll("PK", k_->pkEsl, k_->pk, "2024-01-01 00:00:00"), EFI_SUCCESS);
  EXPECT_EQ(Mode(), SB_MODE_USER);
  EXPECT_EQ(Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), 0);
  EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);
  CommGet pk = Client().Get(u"PK", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(pk.attributes, kAuthAttributes);
  EXPECT_EQ(pk.data, k_->pkEsl);

  // User mode: a KEK signed by the PK, a db signed by the KEK; a stranger is refused.
  ASSERT_EQ(Enroll("KEK", k_->kekEsl, k_->pk, "2024-01-02 00:00:00"), EFI_SUCCESS);
  ASSERT_EQ(Enroll("db", k_->dbEsl, k_->kek, "2024-01-03 00:00:00"), EFI_SUCCESS);
  EXPECT_EQ(Enroll("db", k_->dbEsl, k_->stranger, "2024-01-04 00:00:00"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Enroll("PK", k_->pkEsl, k_->stranger, "2024-01-04 00:00:00"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Mode(), SB_MODE_USER);

  // Enrolling a PK again while in user mode changes nothing.
  ASSERT_EQ(Enroll("PK", k_->pkEsl, k_->pk, "2024-01-05 00:00:00"), EFI_SUCCESS);
  EXPECT_EQ(Mode(), SB_MODE_USER);
  EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);

  // The PK deleted by an update the PK signed: back to setup mode.
  ASSERT_EQ(Remove("PK", k_->pk, "2024-01-06 00:00:00"), EFI_SUCCESS);
  EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).status, EFI_NOT_FOUND);
  EXPECT_EQ(Mode(), SB_MODE_SETUP);
  EXPECT_EQ(Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), 1);
  EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 1);

  // The mode is what start-up reads back.
  ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
  EXPECT_EQ(Mode(), SB_MODE_SETUP);
}

TEST_F(SecureBootMode, TheModeTableOfPkWrites) {
  // Rows of the mode table other than setup mode (the test above): the mode
  // before, then what an enrolment and a deletion report and leave.  A PK
  // write whose mode change is refused is refused whole: what it reports is
  // what the store holds.
  struct Row {
    UINT8 mode;
    EFI_STATUS enroll;
    bool storedAfterEnroll;
    UINT32 afterEnroll;
    EFI_STATUS remove;
    bool presentAfterRemove;
    UINT32 afterRemove;
    UINT8 setupModeAfterRemove;
  };
  const Row rows[] = {
      {SB_MODE_USER, EFI_SUCCESS, true, SB_MODE_USER, EFI_SUCCESS, false, SB_MODE_SETUP, 1},
      // Not stored, so there is nothing to delete.
      {SB_MODE_AUDIT, EFI_INVALID_PARAMETER, false, SB_MODE_AUDIT, EFI_NOT_FOUND, false, SB_MODE_AUDIT, 1},
      {SB_MODE_DEPLOYED, EFI_SUCCESS, true, SB_MODE_DEPLOYED, EFI_INVALID_PARAMETER, true, SB_MODE_DEPLOYED, 1},
      {4, EFI_SUCCESS, true, 4, EFI_SUCCESS, false, 4, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.mode));
    Fresh();
    BootInMode(r.mode);
    // No PK is enrolled yet, so the PK itself need not be signed by one.
    EXPECT_EQ(Enroll("PK", k_->pkEsl, k_->pk, "2024-02-01 00:00:00"), r.enroll);
    EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).status, r.storedAfterEnroll ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(Mode(), r.afterEnroll);
    EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 1);
    EXPECT_EQ(Remove("PK", k_->pk, "2024-02-02 00:00:00"), r.remove);
    EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).status, r.presentAfterRemove ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(Mode(), r.afterRemove);
    EXPECT_EQ(Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), UINT8(r.afterRemove));
    EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), r.setupModeAfterRemove);
    // The peer reads what the store holds.
    EXPECT_EQ(m_->PeerDriver()->NvBytes(), Bytes(m_->D().Store.List.NvStore->Begin,
                                                 m_->D().Store.List.NvStore->Begin + m_->D().Store.List.NvStore->Size));
  }
}

// A PK removed and enrolled again at runtime, by updates the PK signed (as
// efi-updatevar sends them from the operating system): each change is stored,
// reported as done, and the mode variables follow it, whether "SetupMode" was
// written during boot or never (then the change creates it).
TEST_F(SecureBootMode, PkChangesAfterTheEndOfBootServicesKeepTheModeVariablesInStep) {
  for (bool setupModeWrittenAtBoot : {false, true}) {
    SCOPED_TRACE(setupModeWrittenAtBoot ? "\"SetupMode\" written during boot" : "no \"SetupMode\"");
    Fresh();
    if (setupModeWrittenAtBoot) {
      BootInMode(std::nullopt);
    } else {
      m_ = std::make_unique<host::Machine>(Options(*image_));
      ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
    }
    ASSERT_EQ(Enroll("PK", k_->pkEsl, k_->pk, "2024-04-01 00:00:00"), EFI_SUCCESS);
    ASSERT_EQ(Mode(), SB_MODE_USER);
    ASSERT_EQ(m_->ExitBootServices(), EFI_SUCCESS);

    EXPECT_EQ(Remove("PK", k_->pk, "2024-04-02 00:00:00"), EFI_SUCCESS);
    EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).status, EFI_NOT_FOUND);
    EXPECT_EQ(Mode(), SB_MODE_SETUP);
    EXPECT_EQ(Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), 1);
    EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 1);
    EXPECT_EQ(Client().Get(u"SetupMode", EFI_GLOBAL_VARIABLE).attributes, BS_RT);

    // Setup mode at runtime: a PK is taken without a signature check.
    EXPECT_EQ(Enroll("PK", k_->pkEsl, k_->pk, "2024-04-03 00:00:00"), EFI_SUCCESS);
    EXPECT_EQ(Client().Get(u"PK", EFI_GLOBAL_VARIABLE).data, k_->pkEsl);
    EXPECT_EQ(Mode(), SB_MODE_USER);
    EXPECT_EQ(Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), 0);
    EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);

    // Callers still cannot write volatile variables at runtime.
    EXPECT_EQ(Client().Set(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{1}), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);
    ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
    EXPECT_EQ(Mode(), SB_MODE_USER);
  }
}

// A key stored while its "VendorKeysNv" write fails: the failure is reported,
// the driver's vendor-keys state stays what the store holds, and the peer's
// copy shows the stored key.
TEST_F(SecureBootMode, AFailedVendorKeysWriteLeavesTheStateAsStored) {
  BootInMode(SB_MODE_USER);
  ASSERT_EQ(Client().Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0x02, Bytes{0}), EFI_SUCCESS);
  // "VendorKeysNv" locked: the key write's second step is refused.
  ASSERT_EQ(Client().Lock(u"VendorKeysNv", VENDOR_KEYS_NV_GUID), EFI_SUCCESS);
  m_->ReadyToLock();
  EXPECT_EQ(Enroll("db", k_->dbEsl, k_->stranger, "2024-03-01 00:00:00"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Client().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).data, k_->dbEsl);  // the key was stored
  EXPECT_EQ(Client().Get(u"VendorKeysNv", VENDOR_KEYS_NV_GUID).status, EFI_NOT_FOUND);
  EXPECT_EQ(m_->D().SecureBoot.VendorKeysState, 1);
  EXPECT_EQ(Byte(u"VendorKeys", EFI_GLOBAL_VARIABLE), 1);
  const VarStore& nv = *m_->D().Store.List.NvStore;
  EXPECT_EQ(m_->PeerDriver()->NvBytes(), Bytes(nv.Begin, nv.Begin + nv.Size));
}

TEST_F(SecureBootMode, KeyChangesFromSetupClearVendorKeysOnlyOutsideSetupMode) {
  for (bool setupMode : {false, true}) {
    SCOPED_TRACE(setupMode ? "setup mode" : "user mode");
    Fresh();
    BootInMode(setupMode ? SB_MODE_SETUP : SB_MODE_USER);
    // An entitled user is in setup: "SystemAccess" BS-only 0; "SecureBootSetup"
    // is absent, so its defaults allow key management from setup.
    ASSERT_EQ(Client().Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0x02, Bytes{0}), EFI_SUCCESS);
    // Any signer will do while keys are managed from setup.
    ASSERT_EQ(Enroll("db", k_->dbEsl, k_->stranger, "2024-03-01 00:00:00"), EFI_SUCCESS);
    UINT8 expected = setupMode ? 1 : 0;
    EXPECT_EQ(m_->D().SecureBoot.VendorKeysState, expected);
    EXPECT_EQ(Byte(u"VendorKeys", EFI_GLOBAL_VARIABLE), expected);
    if (setupMode) {
      EXPECT_EQ(Client().Get(u"VendorKeysNv", VENDOR_KEYS_NV_GUID).status, EFI_NOT_FOUND);
    } else {
      CommGet nv = Client().Get(u"VendorKeysNv", VENDOR_KEYS_NV_GUID);
      EXPECT_EQ(nv.attributes, NV_BS);
      EXPECT_EQ(nv.data, Bytes{0});
      // Stored: the next start-up begins with vendor keys off.
      ASSERT_EQ(m_->Boot(), EFI_SUCCESS);
      EXPECT_EQ(m_->D().SecureBoot.VendorKeysState, 0);
    }
  }
}

TEST_F(SecureBootMode, TheReadOnlyVariablesAreCreatedOnceAndNeverChanged) {
  BootInMode(std::nullopt);
  CommClient c = Client();
  // "SetupMode" and "VendorKeys" were created by BootInMode; now they are fixed.
  EXPECT_EQ(c.Set(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(c.Delete(u"SetupMode", EFI_GLOBAL_VARIABLE), EFI_WRITE_PROTECTED);
  EXPECT_EQ(c.Set(u"VendorKeys", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{0}), EFI_WRITE_PROTECTED);
  // The same name under another GUID is an ordinary variable.
  EXPECT_EQ(c.Set(u"SetupMode", kGuid2, BS_RT, Bytes{7}), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"SetupMode", kGuid2, BS_RT, Bytes{8}), EFI_SUCCESS);
  // "SecureBoot" may be created once, before the end of boot services.
  EXPECT_EQ(c.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{0}), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(c.Set(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, NV_BS_RT, Bytes{0}), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, NV_BS_RT, Bytes{3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), 0);
  // After the end of boot services nothing of them can be created either.
  ASSERT_EQ(m_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"VendorKeysNv", VENDOR_KEYS_NV_GUID, NV_BS_RT, Bytes{1}), EFI_WRITE_PROTECTED);
}

TEST_F(SecureBootMode, SecureBootEnableIsAnAliasOfSecureBootAndSecureBootSetup) {
  BootInMode(std::nullopt);
  CommClient c = Client();
  ASSERT_EQ(c.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{1}), EFI_SUCCESS);
  // A one-byte read gives "SecureBoot"; a two-byte read is an ordinary lookup.
  CommGet alias = c.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, 1);
  EXPECT_EQ(alias.status, EFI_SUCCESS);
  EXPECT_EQ(alias.attributes, BS_RT);
  EXPECT_EQ(alias.data, Bytes{1});
  EXPECT_EQ(c.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, 2).status, EFI_NOT_FOUND);

  // Writing "SecureBootSetup" needs an entitled user (or the CMOS switch).
  const Bytes setup = {0x00, 0x01, 0x01, 0x00, 0x04, 0x04, 0x04};
  EXPECT_EQ(c.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, NV_BS_RT, setup), EFI_WRITE_PROTECTED);
  ASSERT_EQ(c.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0x02, Bytes{0}), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, NV_BS_RT, setup), EFI_SUCCESS);

  // A one-byte write of 0x03 stores bit 0 in byte 0 and keeps bytes 1 to 6.
  ASSERT_EQ(c.Set(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, BS_RT, Bytes{0x03}), EFI_SUCCESS);
  Bytes expected = setup;
  expected[0] = 0x01;
  CommGet now = c.Get(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID);
  EXPECT_EQ(now.data, expected);
  EXPECT_EQ(now.attributes, NV_BS_RT);
  // A two-byte write is stored as a variable of its own.
  ASSERT_EQ(c.Set(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, BS_RT, Bytes{0, 0}), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, 2).data, (Bytes{0, 0}));
  EXPECT_EQ(c.Get(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID).data, expected);
}

TEST_F(SecureBootMode, SecureBootEnableWritesNeedWhatSecureBootSetupWritesNeed) {
  // The alias changes byte 0 of "SecureBootSetup", the switch that turns
  // Secure Boot on: it is guarded like a write of "SecureBootSetup" itself.
  BootInMode(std::nullopt);
  CommClient c = Client();
  const Bytes setup = {0x01, 0x01, 0x01, 0x00, 0x04, 0x04, 0x04};
  ASSERT_EQ(c.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0x02, Bytes{0}), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, NV_BS_RT, setup), EFI_SUCCESS);

  // The entitled user has left setup.
  ASSERT_EQ(c.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0x02, Bytes{1}), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, NV_BS_RT, Bytes{0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(c.Get(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID).data, setup);

  // After the end of boot services nobody may, entitled user or not.
  ASSERT_EQ(c.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0x02, Bytes{0}), EFI_SUCCESS);
  ASSERT_EQ(m_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, NV_BS_RT, Bytes{0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(c.Get(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID).data, setup);

  // The CMOS switch lets it through, as it does "SecureBootSetup".
  m_->CmosRam().SetRegister(CMOS_SECURE_BOOT_REGISTER, CMOS_SECURE_BOOT_SETUP_UNLOCKED);
  EXPECT_EQ(c.Set(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, NV_BS_RT, Bytes{0}), EFI_SUCCESS);
  Bytes expected = setup;
  expected[0] = 0x00;
  EXPECT_EQ(c.Get(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID).data, expected);
  m_->CmosRam().SetRegister(CMOS_SECURE_BOOT_REGISTER, 0);
}

TEST_F(SecureBootMode, AVolatileByteUnderAChecksumIsRewrittenNotPatched) {
  // The peer's volatile image may hold records with a trailer checksum; a
  // byte patched into one would break its sum and lose the variable.
  m_ = std::make_unique<host::Machine>(Options(*image_));
  m_->PowerOn();
  ImageBuilder vol(host::Peer::kVolatileSize);
  RecordOptions checksummed;
  checksummed.trailer = Trailer{};
  checksummed.trailer->checksum = true;
  vol.Head(u"SetupMode", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Bytes{1}, checksummed);
  vol.Head(u"VendorKeys", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Bytes{1});
  m_->PeerDriver()->SetVolatileImage(vol.Copy());
  ASSERT_EQ(m_->StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 1);

  const UINT8 zero = 0;
  EXPECT_EQ(SetVolatileGlobalByte(m_->D(), u"SetupMode", &zero), EFI_SUCCESS);
  EXPECT_EQ(Byte(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);
  CommGet r = Client().Get(u"SetupMode", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.attributes, BS_RT);
  // A record without a checksum is still patched where it lies.
  UINT8* before = m_->D().Store.List.VolatileStore->FreePtr;
  EXPECT_EQ(SetVolatileGlobalByte(m_->D(), u"VendorKeys", &zero), EFI_SUCCESS);
  EXPECT_EQ(Byte(u"VendorKeys", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(m_->D().Store.List.VolatileStore->FreePtr, before);
}

TEST_F(SecureBootMode, TheCmosSwitchLetsSecureBootSetupThroughAfterBootServices) {
  BootInMode(std::nullopt);
  CommClient c = Client();
  const Bytes setup = {0x01, 0x00, 0x01, 0x00, 0x04, 0x04, 0x04};
  ASSERT_EQ(m_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, NV_BS_RT, setup), EFI_WRITE_PROTECTED);
  m_->CmosRam().SetRegister(CMOS_SECURE_BOOT_REGISTER, CMOS_SECURE_BOOT_SETUP_UNLOCKED);
  EXPECT_EQ(c.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, NV_BS_RT, setup), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID).data, setup);
  // The switch was read through the CMOS ports.
  auto cmos = m_->Fw().Ports().LogFor({0x70, 0x71});
  ASSERT_GE(cmos.size(), 2u);
  EXPECT_EQ(cmos[cmos.size() - 2], (host::PortAccess{true, 0x70, 0x78}));
  EXPECT_FALSE(cmos.back().IsWrite);
  m_->CmosRam().SetRegister(CMOS_SECURE_BOOT_REGISTER, 0);
}

// Every refusal the driver's checks can tell apart reports its check to the
// platform as an error status code, once; an accepted write reports none.
TEST_F(SecureBootMode, EachRefusedWriteReportsTheCheckThatRefusedIt) {
  BootInMode(SB_MODE_SETUP);
  const EFI_GUID vendor = {0x6D1C3A5E, 0x2F4B, 0x4C8A, {0x9E, 0x1D, 0x7B, 0x3A, 0x5C, 0x9F, 0x0E, 0x21}};
  ASSERT_EQ(Enroll("PK", k_->pkEsl, k_->pk, "2024-01-01 00:00:00"), EFI_SUCCESS);
  ASSERT_EQ(Enroll("KEK", k_->kekEsl, k_->pk, "2024-01-02 00:00:00"), EFI_SUCCESS);
  ASSERT_EQ(Client().Set(u"Kept", vendor, NV_BS, Bytes{1}), EFI_SUCCESS);
  ASSERT_EQ(Client().Set(u"StdDefaults", DEFAULTS_VENDOR_GUID, NV_BS_RT,
                         DefaultsImage({{u"Lang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Str("eng")}})),
            EFI_SUCCESS);
  ASSERT_EQ(Client().Set(u"Locked", vendor, NV_BS, Bytes{1}), EFI_SUCCESS);
  ASSERT_EQ(Client().Lock(u"Locked", vendor), EFI_SUCCESS);
  m_->ReadyToLock();
  const UINT8 lockKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(Client().Set(u"MemoryOverwriteRequestControlLock", MOR_LOCK_GUID, MOR_ATTRIBUTES, Bytes(lockKey, lockKey + 8)),
            EFI_SUCCESS);
  struct Case {
    const char* what;
    std::function<EFI_STATUS()> write;
    EFI_STATUS status;
    UINT32 check;  // 0: no refusal reported
  } cases[] = {
      {"db signed by a stranger", [&] { return Enroll("db", k_->dbEsl, k_->stranger, "2024-01-03 00:00:00"); },
       EFI_SECURITY_VIOLATION, STATUS_REFUSED_SIGNER},
      {"KEK older than the stored one", [&] { return Enroll("KEK", k_->kekEsl, k_->pk, "2024-01-01 12:00:00"); },
       EFI_SECURITY_VIOLATION, STATUS_REFUSED_TIMESTAMP},
      {"db stamped with Month 0, as sbvarsign signs in January",
       [&] {
         return Client().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthAttributes,
                             k_->kit.SbVarSign("db", k_->dbEsl, k_->kek, nullptr, "2027-01-15 12:00:00"));
       },
       EFI_SECURITY_VIOLATION, STATUS_REFUSED_TIME_FIELDS},
      {"BootOrder without RT", [&] { return Client().Set(u"BootOrder", EFI_GLOBAL_VARIABLE, NV_BS, Bytes{1, 0}); },
       EFI_INVALID_PARAMETER, STATUS_REFUSED_NAME_ATTRIBUTES},
      {"RT without BS", [&] { return Client().Set(u"X", vendor, 0x05, Bytes{1}); }, EFI_INVALID_PARAMETER,
       STATUS_REFUSED_ATTRIBUTES},
      {"an update with other attributes", [&] { return Client().Set(u"Kept", vendor, NV_BS_RT, Bytes{2}); },
       EFI_INVALID_PARAMETER, STATUS_REFUSED_STORED_ATTRIBUTES},
      {"SetupMode", [&] { return Client().Set(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, Bytes{0}); }, EFI_WRITE_PROTECTED,
       STATUS_REFUSED_READ_ONLY},
      {"an append to StdDefaults",
       [&] { return Client().Set(u"StdDefaults", DEFAULTS_VENDOR_GUID, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, Bytes{0}); },
       EFI_ACCESS_DENIED, STATUS_REFUSED_DEFAULTS_APPEND},
      {"a locked variable", [&] { return Client().Set(u"Locked", vendor, NV_BS, Bytes{2}); }, EFI_WRITE_PROTECTED,
       STATUS_REFUSED_LOCK_LIST},
      {"MOR control under the lock",
       [&] { return Client().Set(u"MemoryOverwriteRequestControl", MOR_CONTROL_GUID, MOR_ATTRIBUTES, Bytes{1}); },
       EFI_ACCESS_DENIED, STATUS_REFUSED_MOR_LOCK},
      {"an accepted write", [&] { return Client().Set(u"Kept", vendor, NV_BS, Bytes{3}); }, EFI_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_->Fw().StatusCodeLog().Clear();
    EXPECT_EQ(c.write(), c.status);
    std::vector<UINT32> refusals;
    for (const host::StatusCodeRecord& r : m_->Fw().StatusCodeLog().Records())
      if (r.Type == STATUS_REFUSAL_TYPE) refusals.push_back(r.Value);
    EXPECT_EQ(refusals, c.check ? std::vector<UINT32>{c.check} : std::vector<UINT32>{});
  }
}

}  // namespace
}  // namespace machinetest
