// Persistence: what the communication buffer wrote, authenticated variables
// included, is all there with its attributes after a power-off and a new boot
// over the same flash; volatile variables are not.
#include <gtest/gtest.h>

#include <map>

#include "machine_fixture.h"
#include "services/secure_boot_hooks.h"
#include "support/secureboot_kit.h"

namespace machinetest {
namespace {

constexpr EFI_GUID kOwner = {0x0DD0B0B0, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

struct Expected {
  UINT32 attributes;
  Bytes data;
};
using Model = std::map<std::pair<std::u16string, std::string>, Expected>;

std::string GuidKey(const EFI_GUID& g) { return sbtest::GuidToString(g); }

void ExpectStoreMatches(host::Machine& m, const Model& model) {
  CommClient c(m);
  for (const auto& [key, want] : model) {
    SCOPED_TRACE(std::string(key.first.begin(), key.first.end()));
    EFI_GUID guid = *host::ParseGuid(key.second);
    CommGet r = c.Get(key.first, guid);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.attributes, want.attributes);
    EXPECT_EQ(r.data, want.data);
  }
}

TEST(Persistence, EveryNonVolatileWriteSurvivesAPowerCycle) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  Model model;
  auto put = [&](const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    ASSERT_EQ(c.Set(name, guid, attributes, data), EFI_SUCCESS);
    model[{name, GuidKey(guid)}] = {attributes & ~EFI_VARIABLE_APPEND_WRITE, data};
  };
  put(u"BootOrder", EFI_GLOBAL_VARIABLE, NV_BS_RT, {1, 0, 2, 0});
  put(u"Boot0001", EFI_GLOBAL_VARIABLE, NV_BS_RT, Bytes(80, 0x11));
  put(u"VendorBs", kGuid0, NV_BS, Str("boot services only"));
  put(u"Unicode\u0101", kGuid1, NV_BS_RT, Str("two-byte name"));
  // An update and an append.
  put(u"Counter", kGuid0, NV_BS_RT, {1});
  put(u"Counter", kGuid0, NV_BS_RT, {2});
  ASSERT_EQ(c.Set(u"Counter", kGuid0, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {3}), EFI_SUCCESS);
  model[{u"Counter", GuidKey(kGuid0)}].data = {2, 3};
  // A deleted variable stays deleted.
  ASSERT_EQ(c.Set(u"Gone", kGuid0, NV_BS_RT, {9}), EFI_SUCCESS);
  ASSERT_EQ(c.Delete(u"Gone", kGuid0), EFI_SUCCESS);
  // A volatile one goes with the power.
  ASSERT_EQ(c.Set(u"Volatile", kGuid0, BS_RT, {7}), EFI_SUCCESS);

  // Authenticated: the platform key hierarchy, made with the signing tools.
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk = kit.SelfSigned("PK");
  sbtest::KeyPair kek = kit.IssuedBy("KEK", pk);
  Bytes pkEsl = kit.CertToEsl(pk, kOwner), kekEsl = kit.CertToEsl(kek, kOwner), dbEsl = kit.CertToEsl(kek, kGuid2);
  const Bytes kekAuth = kit.SignEfiSigList("KEK", kekEsl, pk, "2024-05-02 00:00:00");
  ASSERT_EQ(c.Set(u"PK", EFI_GLOBAL_VARIABLE, 0x27, kit.SignEfiSigList("PK", pkEsl, pk, "2024-05-01 00:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"KEK", EFI_GLOBAL_VARIABLE, 0x27, kekAuth), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27,
                  kit.SignEfiSigList("db", dbEsl, kek, "2024-05-03 00:00:00")),
            EFI_SUCCESS);
  model[{u"PK", GuidKey(EFI_GLOBAL_VARIABLE)}] = {0x27, pkEsl};
  model[{u"KEK", GuidKey(EFI_GLOBAL_VARIABLE)}] = {0x27, kekEsl};
  model[{u"db", GuidKey(EFI_IMAGE_SECURITY_DATABASE_GUID)}] = {0x27, dbEsl};
  ExpectStoreMatches(m, model);

  m.PowerOff();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ExpectStoreMatches(m, model);
  CommClient after(m);
  EXPECT_EQ(after.Get(u"Gone", kGuid0).status, EFI_NOT_FOUND);
  EXPECT_EQ(after.Get(u"Volatile", kGuid0).status, EFI_NOT_FOUND);
  size_t listed = after.List().size();
  EXPECT_EQ(listed, model.size());

  // The authentication state came back with the records: the PK still guards
  // the KEK, and the KEK's timestamp still refuses a replay of its own update.
  EXPECT_EQ(after.Set(u"KEK", EFI_GLOBAL_VARIABLE, 0x27, kekAuth), EFI_SECURITY_VIOLATION);
  sbtest::KeyPair stranger = kit.SelfSigned("stranger");
  EXPECT_EQ(after.Set(u"KEK", EFI_GLOBAL_VARIABLE, 0x27,
                      kit.SignEfiSigList("KEK", kekEsl, stranger, "2024-06-01 00:00:00")),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(after.Set(u"KEK", EFI_GLOBAL_VARIABLE, 0x27, kit.SignEfiSigList("KEK", kekEsl, pk, "2024-06-01 00:00:00")),
            EFI_SUCCESS);
}

TEST(Persistence, APowerCutDuringAWriteLeavesTheOldOrTheNewValue) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(CommClient(m).Set(u"Cut", kGuid0, NV_BS_RT, Bytes(64, 1)), EFI_SUCCESS);
  Bytes written = image.Read();
  // Cut the power after each number of programmed bytes of an update.
  for (uint64_t cut = 0; cut < 90; cut += 7) {
    SCOPED_TRACE(cut);
    image.Write(written);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    m.FlashPart()->CutPowerAfterProgrammedBytes(cut);
    (void)CommClient(m).Set(u"Cut", kGuid0, NV_BS_RT, Bytes(64, 2));
    m.PowerOff();
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    CommGet r = CommClient(m).Get(u"Cut", kGuid0);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(r.data == Bytes(64, 1) || r.data == Bytes(64, 2));
    // The store takes writes again.
    EXPECT_EQ(CommClient(m).Set(u"Cut", kGuid0, NV_BS_RT, Bytes(64, 3)), EFI_SUCCESS);
    EXPECT_EQ(CommClient(m).Get(u"Cut", kGuid0).data, Bytes(64, 3));
    m.PowerOff();
  }
}

TEST(Persistence, AMachineOverTheCallersMemoryKeepsItsWritesThereAndBootsFromThem) {
  // The flash region lives in a buffer of the caller's instead of a file: the
  // bytes the driver programs are in it at once, and a new boot reads them.
  std::vector<uint8_t> region(2 * kAreaSize, 0xFF);
  host::MachineOptions o;
  o.FlashMemory = region.data();
  o.AreaSize = kAreaSize;
  host::Machine m(o);
  ASSERT_EQ(m.RegionSize(), region.size());
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);  // formats the main area
  EXPECT_EQ(region[40], '_');        // "_FVH" of the volume header
  ASSERT_EQ(CommClient(m).Set(u"Kept", kGuid0, NV_BS_RT, {4, 2}), EFI_SUCCESS);
  EXPECT_EQ(m.FlashBytes(), region);
  m.PowerOff();
  EXPECT_EQ(m.FlashBytes(), region);

  host::Machine again(o);
  ASSERT_EQ(again.Boot(), EFI_SUCCESS);
  CommGet r = CommClient(again).Get(u"Kept", kGuid0);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.data, (Bytes{4, 2}));
}

}  // namespace
}  // namespace machinetest
