// Keys and signed updates through the smmvar binary: keygen's key set
// enrolled and removed again, sign against efitools' sign-efi-sig-list byte
// for byte, the image hashes of enroll against hash-to-efi-sig-list, enroll
// --from another store, and shim's variables as mokutil shows them.
#include <gtest/gtest.h>

#include <filesystem>

#include "binary_fixture.h"
#include "support/secureboot_kit.h"

using namespace smmvar;
using namespace bintest;

namespace {

const char* const kHello = "/usr/lib/efitools/x86_64-linux-gnu/HelloWorld.efi";

// The 32-byte hash of the one entry of the list hash-to-efi-sig-list writes for image.
std::string EfitoolsImageHash(const std::string& image, const std::string& esl) {
  RunResult r = RunShell("hash-to-efi-sig-list '" + image + "' '" + esl + "'");
  EXPECT_EQ(0, r.code) << r.err;
  const Bytes list = ReadBytes(esl);
  EXPECT_EQ(28u + 16 + 32, list.size());
  return list.size() < 32 ? "" : HexString(list.data() + list.size() - 32, 32);
}

class Keys : public SmmvarBinary {};

TEST_F(Keys, AKeySetFromKeygenIsEnrolledUpdatedAndItsPkRemoved) {
  RunResult r = Run("secureboot keygen " + P("keys") + " --cn 'Test Machine' --time '2024-03-01 10:00:00'");
  ASSERT_EQ(0, r.code) << r.err;
  for (const char* f : {"PK.key", "PK.crt", "PK.cer", "PK.esl", "KEK.key", "KEK.esl", "db.key", "db.crt", "db.esl",
                        "PK.auth", "KEK.auth", "db.auth", "noPK.auth", "GUID.txt"})
    EXPECT_TRUE(std::filesystem::exists(P("keys/") + f)) << f;
  EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::status(P("keys/db.key")).permissions());
  // A second keygen into the same directory writes nothing over the first.
  const Bytes pkKey = ReadBytes(P("keys/PK.key"));
  r = Run("secureboot keygen " + P("keys") + " --cn Other");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "PK.key exists")) << r.err;
  EXPECT_EQ(pkKey, ReadBytes(P("keys/PK.key")));

  // The signed updates into a fresh image: db, KEK, then PK, which ends setup mode.
  ASSERT_EQ(0, Run("create " + P("m.img")).code);
  for (const char* u : {"--db keys/db.auth", "--kek keys/KEK.auth", "--pk keys/PK.auth"}) {
    r = On(P("m.img"), std::string("secureboot enroll ") + u);
    ASSERT_EQ(0, r.code) << u << ": " << r.err;
  }
  r = On(P("m.img"), "secureboot status");
  EXPECT_TRUE(Has(r.out, "SetupMode: 0")) << r.out;
  EXPECT_TRUE(Has(r.out, "subject /CN=Test Machine KEK")) << r.out;
  // Now an unsigned key is refused, and the message tells the way: sign it, or PK first out and last in.
  r = On(P("m.img"), "secureboot enroll --db " + P("keys/db.esl"));
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "the image is in user mode (a PK is enrolled)")) << r.err;
  EXPECT_TRUE(Has(r.err, "a key set goes in as db, dbx, KEK, and PK last")) << r.err;
  // A db update signed by the KEK, made by sign, goes in.
  r = Run("secureboot sign db " + P("keys/PK.esl") + " --append --key " + P("keys/KEK.key") + " --cert " + P("keys/KEK.crt") +
          " --time '2024-03-01 10:00:10' --out " + P("add.auth"));
  ASSERT_EQ(0, r.code) << r.err;
  r = On(P("m.img"), "secureboot enroll --db " + P("add.auth") + " --append");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(2u, Json(P("m.img"), "secureboot status").Find("databases")->items[2].Find("entries")->items.size());

  // delete-pk: a removal no later than the PK's own time is refused with the driver's reason.
  r = Run("secureboot sign PK --key " + P("keys/PK.key") + " --cert " + P("keys/PK.crt") + " --time '2024-03-01 09:00:00' --out " +
          P("oldNoPK.auth"));
  ASSERT_EQ(0, r.code) << r.err;
  r = On(P("m.img"), "secureboot delete-pk --auth " + P("oldNoPK.auth"));
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_SECURITY_VIOLATION: deleting PK with " + P("oldNoPK.auth") + ": its timestamp")) << r.err;
  EXPECT_TRUE(Has(r.err, "the image was not changed")) << r.err;
  // A PK update is no removal.
  r = On(P("m.img"), "secureboot delete-pk --auth " + P("keys/PK.auth"));
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "carries a new PK")) << r.err;
  // A removal signed by the PK with a later time takes PK out.
  r = Run("secureboot sign PK --key " + P("keys/PK.key") + " --cert " + P("keys/PK.crt") + " --time '2024-03-02 00:00:00' --out " +
          P("noPK.auth"));
  ASSERT_EQ(0, r.code) << r.err;
  r = On(P("m.img"), "secureboot delete-pk --auth " + P("noPK.auth"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("deleted PK: the image is in setup mode (SetupMode 1); key writes need no signature until a PK is enrolled again\n", r.out);
  EXPECT_TRUE(Has(On(P("m.img"), "secureboot status").out, "SetupMode: 1\n"));
  r = On(P("m.img"), "secureboot delete-pk --auth " + P("noPK.auth"));
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "no PK is enrolled: the image is in setup mode already")) << r.err;
}

TEST_F(Keys, SignWritesTheBytesSignEfiSigListWrites) {
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk = kit.SelfSigned("PK", "/CN=Sign Test PK/");
  sbtest::KeyPair kek = kit.IssuedBy("KEK", pk, "/CN=Sign Test KEK/");
  const Bytes esl = kit.CertToEsl(kek, kOwner);
  WriteBytes(P("kek.esl"), esl);
  struct Case {
    const char* var;
    bool append;
    bool empty;
    const sbtest::KeyPair* signer;
  } cases[] = {{"PK", false, false, &pk}, {"KEK", true, false, &pk}, {"db", true, false, &kek},
               {"dbx", false, false, &kek}, {"PK", false, true, &pk}};
  for (const Case& k : cases) {
    const Bytes theirs = kit.SignEfiSigList(k.var, k.empty ? Bytes{} : esl, *k.signer, "2024-05-06 07:08:09", k.append);
    RunResult r = Run(std::string("secureboot sign ") + k.var + (k.empty ? "" : " " + P("kek.esl")) + (k.append ? " --append" : "") +
                      " --key " + k.signer->KeyPath + " --cert " + k.signer->CertPath + " --time '2024-05-06 07:08:09' --out " + P("ours.auth"));
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(theirs, ReadBytes(P("ours.auth"))) << k.var << (k.append ? " appended" : "") << (k.empty ? " empty" : "");
  }
  // A certificate as FILE becomes the list cert-to-efi-sig-list makes with the same owner.
  RunResult r = Run("secureboot sign KEK " + kek.CertPath + " --owner 0BADC0DE-1234-4321-8011-223344556677 --key " + pk.KeyPath +
                    " --cert " + pk.CertPath + " --time '2024-05-06 07:08:09' --out " + P("cert.auth"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(kit.SignEfiSigList("KEK", esl, pk, "2024-05-06 07:08:09"), ReadBytes(P("cert.auth")));
  // Mismatched key and certificate, a bad time, a variable without GUID.
  r = Run("secureboot sign PK --key " + kek.KeyPath + " --cert " + pk.CertPath + " --time '2024-05-06 07:08:09'");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "the key is not the certificate's key")) << r.err;
  r = Run("secureboot sign PK --key " + pk.KeyPath + " --cert " + pk.CertPath + " --time 'May 6'");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "no time YYYY-MM-DD HH:MM:SS")) << r.err;
  r = Run("secureboot sign MokList --key " + pk.KeyPath + " --cert " + pk.CertPath);
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "give its --guid")) << r.err;
}

TEST_F(Keys, ImageHashesAreEfitoolsAuthenticodeHashes) {
  if (!std::filesystem::exists(kHello)) GTEST_SKIP() << kHello << " is missing (efitools)";
  // A signed copy: its certificate table is no part of the hash.
  RunResult r = Run("secureboot keygen " + P("k") + " --cn H --time '2024-03-01 10:00:00'");
  ASSERT_EQ(0, r.code) << r.err;
  r = RunShell("sbsign --key " + P("k/db.key") + " --cert " + P("k/db.crt") + " --output " + P("signed.efi") + " " + kHello);
  ASSERT_EQ(0, r.code) << r.err;
  const std::string plain = EfitoolsImageHash(kHello, P("h1.esl"));
  EXPECT_EQ(plain, EfitoolsImageHash(P("signed.efi"), P("h2.esl")));
  ASSERT_EQ(0, Run("create " + P("h.img")).code);
  r = On(P("h.img"), std::string("secureboot enroll --dbx-hash ") + kHello);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "added to dbx: sha256 " + plain)) << r.out;
  r = On(P("h.img"), "secureboot enroll --db-hash " + P("signed.efi"));
  ASSERT_EQ(0, r.code) << r.err;
  JsonValue st = Json(P("h.img"), "secureboot status");
  for (int db : {2, 3}) {
    const JsonValue& e = st.Find("databases")->items[size_t(db)].Find("entries")->items.at(0);
    EXPECT_EQ("sha256", e.Find("type")->text);
    EXPECT_EQ(plain, e.Find("sha256")->text);
  }
  // A second hash is added to the list, not put in its place.
  r = On(P("h.img"), "secureboot enroll --dbx-hash " + P("k/db.cer"));
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "not a PE/COFF image")) << r.err;
  // sign --hash makes the same entry for a signed dbx update.
  r = Run("secureboot sign dbx --hash " + std::string(kHello) + " --append --key " + P("k/KEK.key") + " --cert " + P("k/KEK.crt") +
          " --time '2024-03-01 10:00:00' --out " + P("dbx.auth"));
  ASSERT_EQ(0, r.code) << r.err;
  const Bytes auth = ReadBytes(P("dbx.auth"));
  EXPECT_EQ(plain, HexString(auth.data() + auth.size() - 32, 32));
}

TEST_F(Keys, EnrollFromCopiesTheKeysOfAnOvmfFileOrAnotherImage) {
  const char* ms = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
  if (!std::filesystem::exists(ms)) GTEST_SKIP() << ms << " is missing (ovmf)";
  ASSERT_EQ(0, Run("create " + P("a.img")).code);
  RunResult r = On(P("a.img"), std::string("secureboot enroll --from ") + ms);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("enrolled db from " + std::string(ms) + "\nenrolled dbx from " + ms + "\nenrolled KEK from " + ms + "\nenrolled PK from " + ms + "\n", r.out);
  const std::string status = On(P("a.img"), "secureboot status").out;
  EXPECT_TRUE(Has(status, "SetupMode: 0")) << status;
  EXPECT_TRUE(Has(status, "CN=Microsoft Corporation UEFI CA 2011")) << status;
  // Only the keys: the boot entries of the file stay out.
  EXPECT_EQ(1, On(P("a.img"), "get Boot0002").code);
  // From an image of this format, the same keys.
  ASSERT_EQ(0, Run("create " + P("b.img")).code);
  r = On(P("b.img"), "secureboot enroll --from " + P("a.img"));
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(status, On(P("b.img"), "secureboot status").out);
  // Into an image in user mode: refused at the first key, with the way out.
  r = On(P("b.img"), std::string("secureboot enroll --from ") + ms);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "enrolling db from")) << r.err;
  EXPECT_TRUE(Has(r.err, "PK last")) << r.err;
  EXPECT_TRUE(Has(r.err, "the image was not changed")) << r.err;
  r = On(P("b.img"), "secureboot enroll --from " + P("a.img") + " --db x.esl");
  EXPECT_EQ(2, r.code);
}

TEST_F(Keys, ShimsVariablesShowAsMokutilListsThem) {
  sbtest::SecureBootKit kit;
  sbtest::KeyPair mok = kit.SelfSigned("MOK", "/CN=My Module Key/");
  Bytes list = kit.CertToEsl(mok, kOwner);
  // A hash list of one SHA-256 entry (EFI_CERT_SHA256_GUID), written by hand.
  const uint8_t sha256Type[16] = {0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40, 0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28};
  Bytes hashList(sha256Type, sha256Type + 16);
  for (uint32_t v : {28u + 48u, 0u, 48u}) for (int i = 0; i < 4; ++i) hashList.push_back(uint8_t(v >> (8 * i)));
  for (int i = 0; i < 16; ++i) hashList.push_back(0x11);
  for (int i = 0; i < 32; ++i) hashList.push_back(uint8_t(i));
  WriteBytes(P("moklist"), [&] { Bytes b = list; b.insert(b.end(), hashList.begin(), hashList.end()); return b; }());
  WriteBytes(P("moklistx"), hashList);
  const std::string sbat = "sbat,1,2023012900\nshim,2\ngrub,3\n";
  WriteBytes(P("sbat"), Bytes(sbat.begin(), sbat.end()));
  ASSERT_EQ(0, Run("create " + P("s.img")).code);
  for (const char* v : {"MokList moklist", "MokListX moklistx", "SbatLevel sbat"}) {
    const std::string name = std::string(v).substr(0, std::string(v).find(' '));
    const std::string file = std::string(v).substr(name.size() + 1);
    RunResult r = On(P("s.img"), "set " + name + " --guid shim --attrs NV,BS --data-file " + P(file));
    ASSERT_EQ(0, r.code) << r.err;
  }
  RunResult r = RunShell("openssl x509 -in " + mok.CertPath + " -noout -fingerprint -sha1");
  ASSERT_EQ(0, r.code);
  std::string fp = r.out.substr(r.out.find('=') + 1);
  fp.erase(fp.find_last_not_of("\n") + 1);
  for (char& ch : fp) ch = char(std::tolower(ch));
  r = On(P("s.img"), "secureboot mok");
  ASSERT_EQ(0, r.code) << r.err;
  const std::string hash = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ("MokList: enrolled keys (mokutil --list-enrolled)\n"
            "  [key 1]\n  SHA1 Fingerprint: " + fp + "\n    Subject: /CN=My Module Key\n    Issuer: /CN=My Module Key\n"
            "  [key 2]\n    [SHA256]\n    " + hash + "\n"
            "MokListX: excluded keys (mokutil --list-excluded)\n  [key 1]\n    [SHA256]\n    " + hash + "\n"
            "SbatLevel: SBAT revocations (mokutil --list-sbat-revocations)\n  sbat,1,2023012900\n  shim,2\n  grub,3\n",
            r.out);
  // The same views in get --json.
  JsonValue g = Json(P("s.img"), "get MokList");
  const JsonValue* keys = g.Find("decoded") ? g.Find("decoded")->Find("keys") : nullptr;
  ASSERT_NE(nullptr, keys);
  ASSERT_EQ(2u, keys->items.size());
  EXPECT_EQ(fp, keys->items[0].Find("sha1Fingerprint")->text);
  EXPECT_EQ(hash, keys->items[1].Find("hash")->text);
}

}  // namespace
