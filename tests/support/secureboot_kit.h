// Test-time Secure Boot material made with the tools firmware engineers use:
// keys and certificates from openssl, signature lists from efitools'
// cert-to-efi-sig-list, and authenticated updates (.auth) from efitools'
// sign-efi-sig-list and sbsigntool's sbvarsign.  Everything is made in a
// fresh temporary directory that is removed with the kit; nothing secret is
// kept in the repository.
//
//   sbtest::SecureBootKit kit;
//   const auto& pk = kit.SelfSigned("PK");
//   Bytes esl = kit.CertToEsl(pk, kOwner);
//   Bytes auth = kit.SignEfiSigList("PK", esl, pk, "2024-01-02 03:04:05");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi.h"

namespace sbtest {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
std::string GuidToString(const EFI_GUID& guid);

// A key pair on disk: PEM private key and certificate, and the certificate's DER.
struct KeyPair {
  std::string Name;
  std::string KeyPath;   // PEM
  std::string CertPath;  // PEM
  Bytes CertDer;
};

class SecureBootKit {
 public:
  SecureBootKit();
  ~SecureBootKit();
  SecureBootKit(const SecureBootKit&) = delete;
  SecureBootKit& operator=(const SecureBootKit&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

  // A fresh RSA-2048 key and a self-signed certificate for it.  `subject` is
  // an openssl -subj string (default "/CN=<name>/"); `extraArgs` are passed to
  // `openssl req` (e.g. "-addext basicConstraints=critical,CA:TRUE").
  KeyPair SelfSigned(const std::string& name, const std::string& subject = "",
                     const std::string& extraArgs = "");
  // A fresh RSA-2048 key and a certificate for it issued by `issuer`.
  KeyPair IssuedBy(const std::string& name, const KeyPair& issuer, const std::string& subject = "");
  // A self-signed certificate made with `openssl req -config` from a config text.
  KeyPair FromConfig(const std::string& name, const std::string& config);

  // cert-to-efi-sig-list: one EFI_CERT_X509_GUID list holding the certificate.
  Bytes CertToEsl(const KeyPair& cert, const EFI_GUID& owner);

  // sign-efi-sig-list: the authenticated update (EFI_VARIABLE_AUTHENTICATION_2
  // followed by the payload) of `var`, signed by `signer`, with the timestamp
  // "YYYY-MM-DD HH:MM:SS".  The variable's GUID follows from its name (PK and
  // KEK: EFI_GLOBAL_VARIABLE, db, dbx ...: EFI_IMAGE_SECURITY_DATABASE) unless given.
  // The tool signs with attributes NV|BS|RT|TIME_BASED, plus APPEND with `append`.
  Bytes SignEfiSigList(const std::string& var, const Bytes& payload, const KeyPair& signer,
                       const std::string& timestamp, bool append = false,
                       const EFI_GUID* guid = nullptr);
  // The same update, signed externally: sign-efi-sig-list -o makes the bundle,
  // `openssl smime -sign` signs it detached (a ContentInfo with signed
  // attributes, DER) and sign-efi-sig-list -i assembles the update.
  // `carried` certificates are added to the SignedData (openssl -certfile).
  Bytes SignDetached(const std::string& var, const Bytes& payload, const KeyPair& signer,
                     const std::string& timestamp, bool append = false,
                     const EFI_GUID* guid = nullptr, const std::vector<KeyPair>& carried = {});
  // sbvarsign: the authenticated update of `var` (attributes NV|BS|RT|TIME_BASED),
  // signed by `signer`.  sbvarsign takes no timestamp: it stamps the update
  // with the clock it reads, so it runs under faketime at `clock`
  // ("YYYY-MM-DD HH:MM:SS" UTC) and no test depends on today's date.  It
  // fills EFI_TIME.Month from gmtime() counted from 0: the update carries the
  // month before the clock's (Month 0 in January, which no driver accepts).
  Bytes SbVarSign(const std::string& var, const Bytes& payload, const KeyPair& signer,
                  const EFI_GUID* guid = nullptr, const std::string& clock = kSbVarSignClock);
  static constexpr const char* kSbVarSignClock = "2024-06-15 12:00:00";

  // Runs a shell command in the kit's directory; fails the current test (and
  // answers false) when it exits non-zero, showing its output.
  bool Run(const std::string& command);

 private:
  std::string Unique(const std::string& stem);
  std::string dir_;
  int counter_ = 0;
};

// An authenticated update split at its EFI_VARIABLE_AUTHENTICATION_2 fields.
struct AuthParts {
  Bytes TimeStamp;   // the 16-byte EFI_TIME
  uint32_t DwLength = 0;
  Bytes SignedData;  // AuthInfo.CertData: PKCS #7
  Bytes Payload;     // the variable's new data
};
AuthParts SplitAuth(const Bytes& auth);

Bytes Sha256(const Bytes& data);
// SHA-256 of what a time-based write signs: the name's UCS-2 code units
// without the terminator, the vendor GUID, the attributes (u32 LE), the
// descriptor's timestamp and the payload.
Bytes TimeBasedDigest(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                      const Bytes& auth);

// An RSA-2048 key made with OpenSSL, for count-based (EFI_VARIABLE_AUTHENTICATION)
// descriptors and direct signature checks.
class RsaKey {
 public:
  RsaKey();
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  Bytes Modulus() const;                        // 256 bytes, big-endian
  Bytes SignDigest(const Bytes& digest) const;  // PKCS #1 v1.5 over a SHA-256 digest
 private:
  void* key_;  // EVP_PKEY
};

// The 560-byte EFI_VARIABLE_AUTHENTICATION descriptor of a count-based write,
// followed by the payload: the signature covers SHA-256(payload || count).
Bytes CountBasedUpdate(const RsaKey& key, uint64_t monotonicCount, const Bytes& payload);

// Attributes the signing tools hash: NV|BS|RT|TIME_BASED_AUTHENTICATED_WRITE_ACCESS.
inline constexpr UINT32 kToolAttributes = 0x27;
inline constexpr UINT32 kToolAppendAttributes = 0x67;

}  // namespace sbtest
