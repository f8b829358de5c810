// ValidateSignatureLists: the list arithmetic, the types, and the X.509 parse.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "der_builder.h"
#include "state/driver.h"
#include "secureboot/signature_list.h"
#include "secureboot/x509.h"

namespace {

using der::Bytes;

// Copies four bytes in host order, so the fields are little-endian on a little-endian host. There
// is no range check: at + 4 must not pass b.size().
void PutU32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// One list: header with the given sizes, then `body` (entries) as given.
Bytes List(const EFI_GUID& type, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize,
           const Bytes& body) {
  // The 28 bytes are a 16-byte type GUID and three 32-bit sizes at offsets 16, 20 and 24. The
  // sizes are written as passed and need not agree with body, which is how the inconsistent lists
  // are made.
  Bytes b(28, 0);
  std::memcpy(b.data(), &type, 16);
  PutU32(b, 16, listSize);
  PutU32(b, 20, headerSize);
  PutU32(b, 24, signatureSize);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A list of `count` entries of `signatureSize` bytes whose sizes add up.
Bytes GoodList(const EFI_GUID& type, uint32_t signatureSize, uint32_t count = 1, uint8_t fill = 0x5A) {
  // One 48-byte entry gives a list size of 28 + 48 = 76. The owner GUID is filler too, and so is
  // the data, so this cannot stand in for an X.509 list whose certificate must parse.
  return List(type, 28 + signatureSize * count, 0, signatureSize, Bytes(signatureSize * count, fill));
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

Bytes CertEntry(const Bytes& cert) {
  Bytes entry(16, 0x0E);  // owner GUID
  entry.insert(entry.end(), cert.begin(), cert.end());
  return entry;
}

Bytes X509List(const std::vector<Bytes>& entries, uint32_t signatureSize) {
  Bytes body;
  for (const Bytes& e : entries) body.insert(body.end(), e.begin(), e.end());
  return List(EFI_CERT_X509_GUID, uint32_t(28 + body.size()), 0, signatureSize, body);
}

class SignatureLists : public ::testing::Test {
 protected:
  // region_ is a member and so already exists when this body runs. The pool lives inside it and is
  // usable only as long as region_ is.
  SignatureLists() { d_.SecureBoot.Pool = CertPoolInit(region_.get()); }

  // From a heap buffer of exactly the payload's size, so ASan sees any overread.
  EFI_STATUS Validate(const Bytes& payload) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.empty() ? 1 : payload.size()]);
    if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
    return ValidateSignatureLists(d_, copy.get(), payload.size());
  }

  std::unique_ptr<uint8_t[]> region_{new uint8_t[CERT_POOL_REGION_SIZE]};
  Driver d_;
};

TEST_F(SignatureLists, ListArithmetic) {
  const Bytes cert = der::CertParts().Build();
  const uint32_t certSize = uint32_t(16 + cert.size());
  struct Case {
    const char* name;
    Bytes payload;
    EFI_STATUS expected;
  };
  // Two refusals are told apart. EFI_SECURITY_VIOLATION means the payload does not hold even its
  // first list; EFI_INVALID_PARAMETER means a list that fits has bad contents. After a good list,
  // a tail that cannot hold its declared size ends the walk with success: 30 bytes declaring 100
  // pass, but 24 bytes declaring 10 count as a list and fail. An entry must exceed the 16-byte
  // owner, so 28 + 16 = 44 is refused and 28 + 17 = 45 is accepted.
  const Case cases[] = {
      {"SHA-256 list of 28 + 48 bytes, SignatureSize 48", GoodList(EFI_CERT_SHA256_GUID, 48), EFI_SUCCESS},
      {"the same with SignatureSize 47",
       List(EFI_CERT_SHA256_GUID, 76, 0, 47, Bytes(48, 1)), EFI_INVALID_PARAMETER},
      {"hash list of 44 bytes", List(EFI_CERT_SHA256_GUID, 44, 0, 16, Bytes(16, 1)), EFI_INVALID_PARAMETER},
      {"hash list of 45 bytes with SignatureSize 17", GoodList(EFI_CERT_SHA256_GUID, 17), EFI_SUCCESS},
      {"hash entries are not compared with their type's size", GoodList(EFI_CERT_SHA256_GUID, 100, 3),
       EFI_SUCCESS},
      {"SignatureHeaderSize 4 although the sizes add up",
       List(EFI_CERT_SHA256_GUID, 76, 4, 48, Bytes(48, 1)), EFI_INVALID_PARAMETER},
      {"SignatureSize 0", List(EFI_CERT_SHA256_GUID, 76, 0, 0, Bytes(48, 1)), EFI_INVALID_PARAMETER},
      {"unknown signature type", GoodList(EFI_GLOBAL_VARIABLE, 48), EFI_INVALID_PARAMETER},
      {"the second list decides when it is bad",
       der::Cat({GoodList(EFI_CERT_SHA256_GUID, 48), GoodList(EFI_IMAGE_SECURITY_DATABASE_GUID, 48)}),
       EFI_INVALID_PARAMETER},
      {"several good lists", der::Cat({GoodList(EFI_CERT_SHA256_GUID, 48, 2), GoodList(EFI_CERT_RSA2048_GUID, 272)}),
       EFI_SUCCESS},
      {"first list longer than the payload", List(EFI_CERT_SHA256_GUID, 77, 0, 49, Bytes(48, 1)),
       EFI_SECURITY_VIOLATION},
      {"good list, then 30 bytes that declare 100",
       der::Cat({GoodList(EFI_CERT_SHA256_GUID, 48), List(EFI_CERT_SHA256_GUID, 100, 0, 72, Bytes(2, 0))}),
       EFI_SUCCESS},
      {"good list, then 5 bytes that cannot hold a size",
       der::Cat({GoodList(EFI_CERT_SHA256_GUID, 48), Bytes(5, 0xFF)}), EFI_SUCCESS},
      {"a lone 10-byte payload", Bytes(10, 0), EFI_SECURITY_VIOLATION},
      {"a 24-byte remainder declaring 10 bytes is a list too short",
       der::Cat({GoodList(EFI_CERT_SHA256_GUID, 48), Prefix(List(EFI_CERT_SHA256_GUID, 10, 0, 0, {}), 24)}),
       EFI_INVALID_PARAMETER},
      {"X.509 list whose first certificate parses, second entry garbage",
       X509List({CertEntry(cert), Bytes(certSize, 0xEE)}, certSize), EFI_SUCCESS},
      {"X.509 list whose certificate does not parse",
       X509List({CertEntry(Bytes(cert.size(), 0x30))}, certSize), EFI_INVALID_PARAMETER},
      {"X.509 list with bytes after the certificate inside its entry",
       X509List({der::Cat({CertEntry(cert), Bytes(7, 0)})}, certSize + 7), EFI_SUCCESS},
      {"X.509 list whose entries hold no certificate bytes",
       List(EFI_CERT_X509_GUID, 28 + 16 * 3, 0, 16, Bytes(48, 0)), EFI_INVALID_PARAMETER},
      {"X.509 list whose entries are smaller than an owner",
       List(EFI_CERT_X509_GUID, 28 + 17, 0, 1, Bytes(17, 0)), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.payload), c.expected);
  }
}

TEST_F(SignatureLists, EveryKnownTypeIsAccepted) {
  for (const EFI_GUID& type : KnownSignatureTypes) {
    if (GuidEquals(&type, &EFI_CERT_X509_GUID)) continue;  // needs a certificate
    // 17 is an owner GUID plus one data byte, the smallest entry that passes, so this also shows
    // that no type is held to its natural data length.
    EXPECT_EQ(Validate(GoodList(type, 17)), EFI_SUCCESS);
  }
  // The loop above would still pass if a type were dropped from the table, so its size is pinned
  // here and has to change with it.
  EXPECT_EQ(sizeof(KnownSignatureTypes) / sizeof(KnownSignatureTypes[0]), 9u);
}

TEST_F(SignatureLists, PayloadLimits) {
  EXPECT_EQ(ValidateSignatureLists(d_, nullptr, 76), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Validate({}), EFI_SECURITY_VIOLATION);
  // 0x30001 bytes of good lists fail before any list is looked at.
  Bytes big;
  while (big.size() < 0x30001) {
    Bytes l = GoodList(EFI_CERT_SHA256_GUID, 48);
    big.insert(big.end(), l.begin(), l.end());
  }
  // 0x30000 is 196,608 and 196,608 % 76 is 72, so this keeps 196,536 bytes, or 2,586 whole lists
  // with no tail.
  Bytes exact(big.begin(), big.begin() + 0x30000 - (0x30000 % 76));
  EXPECT_EQ(Validate(exact), EFI_SUCCESS);
  // This cuts the last list to 73 of its 76 bytes. Such a tail after good lists would otherwise be
  // ignored, so the refusal below comes from the total size.
  big.resize(0x30001);
  EXPECT_EQ(Validate(big), EFI_SECURITY_VIOLATION);
  // A single list may fill the whole payload.
  EXPECT_EQ(Validate(GoodList(EFI_CERT_SHA256_GUID, (0x30000 - 28) / 4, 4)), EFI_SUCCESS);
}

TEST_F(SignatureLists, PoolIsResetAroundEachParseAndNeededForX509) {
  const Bytes cert = der::CertParts().Build();
  const uint32_t certSize = uint32_t(16 + cert.size());
  const Bytes twoLists = der::Cat({X509List({CertEntry(cert)}, certSize), X509List({CertEntry(cert)}, certSize)});
  // Leave the pool nearly full: the parse still has the whole pool.
  ASSERT_NE(CertPoolAlloc(d_.SecureBoot.Pool, 32640), nullptr);
  // The two blocks take 255 and 250 units of 128 bytes, which leaves under 900 of the pool's
  // 65,504 data bytes.
  ASSERT_NE(CertPoolAlloc(d_.SecureBoot.Pool, 32000), nullptr);
  EXPECT_EQ(Validate(twoLists), EFI_SUCCESS);
  // Nothing survives the check.
  EXPECT_EQ(d_.SecureBoot.Pool->Current, d_.SecureBoot.Pool->Last);
  EXPECT_EQ(d_.SecureBoot.Pool->Current->Units, 0);

  d_.SecureBoot.Pool = nullptr;
  // A missing pool gives the same status as a certificate that does not parse. The hash list on
  // the next line needs no pool and still passes.
  EXPECT_EQ(Validate(twoLists), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Validate(GoodList(EFI_CERT_SHA256_GUID, 32)), EFI_SUCCESS);
}

TEST(ReadSignatureList, StoredListsThatBreakTheArithmetic) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool readable;
    uint64_t entries;
  };
  // Reading is more lenient than validation: a list is refused when it cannot be stepped over,
  // while an odd SignatureSize just lowers the entry count. With 76 bytes and size 20, (76 - 28) /
  // 20 gives 2 with 8 bytes left over; a header of 8 leaves 40, again 2. The huge header must not
  // be added in 32 bits, where 28 + 0xFFFFFFF0 wraps to 12 and would look like a fit.
  const Case cases[] = {
      {"good list", GoodList(EFI_CERT_SHA256_GUID, 48, 2), true, 2},
      {"short of a header", Bytes(27, 0), false, 0},
      {"list size 0 (would never advance)", List(EFI_CERT_SHA256_GUID, 0, 0, 48, Bytes(48, 0)), false, 0},
      {"list smaller than its header", List(EFI_CERT_SHA256_GUID, 40, 16, 48, Bytes(48, 0)), false, 0},
      {"list longer than the data", List(EFI_CERT_SHA256_GUID, 200, 0, 48, Bytes(48, 0)), false, 0},
      {"SignatureSize 0", List(EFI_CERT_SHA256_GUID, 76, 0, 0, Bytes(48, 0)), true, 0},
      {"SignatureSize below an owner", List(EFI_CERT_SHA256_GUID, 76, 0, 15, Bytes(48, 0)), true, 0},
      {"sizes that do not add up keep whole entries", List(EFI_CERT_SHA256_GUID, 76, 0, 20, Bytes(48, 0)), true, 2},
      {"header size counts", List(EFI_CERT_SHA256_GUID, 76, 8, 20, Bytes(48, 0)), true, 2},
      {"huge header size", List(EFI_CERT_SHA256_GUID, 76, 0xFFFFFFF0u, 20, Bytes(48, 0)), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size()]);
    std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    SignatureListView v;
    ASSERT_EQ(ReadSignatureList(copy.get(), c.bytes.size(), &v), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(v.EntryCount, c.entries);
    if (v.EntryCount > 0) {
      // The last entry's data ends inside the list.
      EXPECT_LE(v.EntryData(v.EntryCount - 1) + v.EntryDataSize(), copy.get() + v.ListSize);
    }
  }
}

}  // namespace
