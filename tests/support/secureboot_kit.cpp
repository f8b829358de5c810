/*
 * Produces test bytes along two paths: shell commands that exchange files in one temporary
 * directory, and in-memory OpenSSL calls for digests, RSA signatures and count-based descriptors.
 * On the first path a step writes its input under a numbered stem, runs the tool through Run and
 * reads the result file back. A KeyPair carries file paths from one step to the next, so it can
 * sign or issue only while the kit that made it lives. Failed steps record a test failure and
 * carry on, so a caller may receive empty or partial bytes, not an exception.
 */
#include "secureboot_kit.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "secureboot/secureboot_guids.h"

namespace sbtest {

// A file that cannot be opened reads as empty, so a tool that wrote no output shows up as empty
// Bytes in the methods below.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Data1 to Data3 print as numbers and Data4 in memory order: {0x0BADC0DE, 0x1234, 0x4321, {0x80,
// 0x11, 0x22, ...}} starts 0BADC0DE-1234-4321-8011-22. The text takes 36 characters and a
// terminator, within the 40 reserved.
std::string GuidToString(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

SecureBootKit::SecureBootKit() {
  std::string base = std::filesystem::temp_directory_path().string() + "/smmvar-sbkit-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory";
  }
  dir_ = base;
}

SecureBootKit::~SecureBootKit() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test process.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Numbers are never reused within a kit: asking for "PK" twice gives PK-1 and then PK-2, so later
// files do not overwrite earlier ones.
std::string SecureBootKit::Unique(const std::string& stem) {
  return stem + "-" + std::to_string(++counter_);
}

// The command is spliced in unquoted so that it may hold several words and operators; callers must
// Quote paths and values themselves.
bool SecureBootKit::Run(const std::string& command) {
  const std::string log = Path(".last-command.log");
  // The parentheses make the redirection cover the whole command, and && keeps it from running
  // elsewhere when cd fails. The log is overwritten by each run.
  const std::string full = "cd " + Quote(dir_) + " && ( " + command + " ) >" + Quote(log) + " 2>&1";
  // This is the raw wait status, not the exit code: an exit code of 1 is reported as 256.
  const int rc = std::system(full.c_str());
  if (rc != 0) {
    Bytes output = ReadFile(log);
    ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n"
                  << std::string(output.begin(), output.end());
    return false;
  }
  return true;
}

KeyPair SecureBootKit::SelfSigned(const std::string& name, const std::string& subject,
                                  const std::string& extraArgs) {
  KeyPair k;
  k.Name = Unique(name);
  k.KeyPath = Path(k.Name + ".key");
  k.CertPath = Path(k.Name + ".crt");
  // The default subject uses the plain name, not the numbered one, so two keys made under one name
  // share a subject but not their files.
  const std::string subj = subject.empty() ? "/CN=" + name + "/" : subject;
  // -nodes leaves the private key unencrypted; otherwise openssl would ask for a passphrase here
  // and at each later signing.
  Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout " + Quote(k.KeyPath) +
      " -out " + Quote(k.CertPath) + " -subj " + Quote(subj) + " " + extraArgs);
  Run("openssl x509 -in " + Quote(k.CertPath) + " -outform DER -out " + Quote(k.CertPath + ".der"));
  k.CertDer = ReadFile(k.CertPath + ".der");
  return k;
}

// Works in two steps: the new key signs a request, then the issuer's key and certificate, read
// from their files, turn it into a certificate.
KeyPair SecureBootKit::IssuedBy(const std::string& name, const KeyPair& issuer,
                                const std::string& subject) {
  KeyPair k;
  k.Name = Unique(name);
  k.KeyPath = Path(k.Name + ".key");
  k.CertPath = Path(k.Name + ".crt");
  const std::string subj = subject.empty() ? "/CN=" + name + "/" : subject;
  const std::string csr = Path(k.Name + ".csr");
  Run("openssl req -new -newkey rsa:2048 -nodes -sha256 -keyout " + Quote(k.KeyPath) + " -out " +
      Quote(csr) + " -subj " + Quote(subj));
  // Unique has already advanced the counter, so serials differ within a kit: the second name
  // handed out gets 1002. PKCS #7 identifies a signer by issuer and serial, so two certificates
  // from one issuer must not share one.
  Run("openssl x509 -req -sha256 -days 3650 -set_serial " + std::to_string(1000 + counter_) +
      " -in " + Quote(csr) + " -CA " + Quote(issuer.CertPath) + " -CAkey " + Quote(issuer.KeyPath) +
      " -out " + Quote(k.CertPath));
  Run("openssl x509 -in " + Quote(k.CertPath) + " -outform DER -out " + Quote(k.CertPath + ".der"));
  k.CertDer = ReadFile(k.CertPath + ".der");
  return k;
}

// No -subj is passed, so the config text has to supply the subject as well as any extensions.
KeyPair SecureBootKit::FromConfig(const std::string& name, const std::string& config) {
  KeyPair k;
  k.Name = Unique(name);
  k.KeyPath = Path(k.Name + ".key");
  k.CertPath = Path(k.Name + ".crt");
  const std::string cnf = Path(k.Name + ".cnf");
  WriteFile(cnf, Bytes(config.begin(), config.end()));
  Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -config " + Quote(cnf) +
      " -keyout " + Quote(k.KeyPath) + " -out " + Quote(k.CertPath));
  Run("openssl x509 -in " + Quote(k.CertPath) + " -outform DER -out " + Quote(k.CertPath + ".der"));
  k.CertDer = ReadFile(k.CertPath + ".der");
  return k;
}

Bytes SecureBootKit::CertToEsl(const KeyPair& cert, const EFI_GUID& owner) {
  // The certificate's name is numbered again (PK-1 gives PK-1-2.esl), so listing one certificate
  // under two owners yields two files.
  const std::string out = Path(Unique(cert.Name) + ".esl");
  Run("cert-to-efi-sig-list -g " + GuidToString(owner) + " " + Quote(cert.CertPath) + " " + Quote(out));
  return ReadFile(out);
}

namespace {

// The leading space lets the result follow the previous option directly; null adds nothing and
// leaves the choice of GUID to the tool.
std::string GuidOption(const EFI_GUID* guid) {
  return guid == nullptr ? std::string() : " -g " + GuidToString(*guid);
}

}  // namespace

Bytes SecureBootKit::SignEfiSigList(const std::string& var, const Bytes& payload,
                                    const KeyPair& signer, const std::string& timestamp,
                                    bool append, const EFI_GUID* guid) {
  const std::string stem = Unique(var);
  const std::string in = Path(stem + ".payload");
  const std::string out = Path(stem + ".auth");
  // An empty payload still creates a file for the tool to sign; the tests delete PK with such an
  // update.
  WriteFile(in, payload);
  Run("sign-efi-sig-list" + std::string(append ? " -a" : "") + GuidOption(guid) + " -t " +
      Quote(timestamp) + " -k " + Quote(signer.KeyPath) + " -c " + Quote(signer.CertPath) + " " +
      Quote(var) + " " + Quote(in) + " " + Quote(out));
  return ReadFile(out);
}

Bytes SecureBootKit::SignDetached(const std::string& var, const Bytes& payload,
                                  const KeyPair& signer, const std::string& timestamp, bool append,
                                  const EFI_GUID* guid, const std::vector<KeyPair>& carried) {
  const std::string stem = Unique(var);
  const std::string in = Path(stem + ".payload");
  const std::string bundle = Path(stem + ".forsig");
  const std::string sig = Path(stem + ".p7");
  const std::string out = Path(stem + ".auth");
  WriteFile(in, payload);
  std::string certfile;
  if (!carried.empty()) {
    Bytes pem;
    // openssl reads several certificates from one -certfile, so the PEM texts are simply joined.
    for (const KeyPair& k : carried) {
      Bytes one = ReadFile(k.CertPath);
      pem.insert(pem.end(), one.begin(), one.end());
    }
    WriteFile(Path(stem + ".carried.pem"), pem);
    certfile = " -certfile " + Quote(Path(stem + ".carried.pem"));
  }
  // Both sign-efi-sig-list calls share these options, because the signature covers the attributes,
  // GUID and timestamp: a difference between bundle and assembled update would make it fail to
  // verify.
  const std::string common = std::string(append ? " -a" : "") + GuidOption(guid) + " -t " +
                             Quote(timestamp) + " ";
  Run("sign-efi-sig-list -o" + common + Quote(var) + " " + Quote(in) + " " + Quote(bundle));
  // -binary stops smime from converting line endings, which would sign bytes other than those in
  // the bundle.
  Run("openssl smime -sign -binary -md sha256 -outform DER -in " + Quote(bundle) + " -out " +
      Quote(sig) + " -signer " + Quote(signer.CertPath) + " -inkey " + Quote(signer.KeyPath) +
      certfile);
  Run("sign-efi-sig-list -i " + Quote(sig) + common + Quote(var) + " " + Quote(in) + " " + Quote(out));
  return ReadFile(out);
}

// TZ=UTC makes `clock` name the same instant whatever the host's time zone.
Bytes SecureBootKit::SbVarSign(const std::string& var, const Bytes& payload, const KeyPair& signer,
                               const EFI_GUID* guid, const std::string& clock) {
  const std::string stem = Unique(var);
  const std::string in = Path(stem + ".payload");
  const std::string out = Path(stem + ".signed");
  WriteFile(in, payload);
  // A fixed clock (-f: libfaketime's absolute form), also when the test runs
  // under a faked clock of its own.
  Run("env -u LD_PRELOAD -u FAKETIME -u FAKETIME_SHARED TZ=UTC faketime -f " + Quote(clock) + " sbvarsign --key " + Quote(signer.KeyPath) + " --cert " + Quote(signer.CertPath) +
      (guid ? " --guid " + GuidToString(*guid) : std::string()) +
      " --attr NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS --output " + Quote(out) + " " +
      Quote(var) + " " + Quote(in));
  return ReadFile(out);
}

// The fixed part is 40 bytes: the timestamp (16), the certificate header (8) and the certificate
// type GUID (16). On a malformed length the fields not yet reached stay empty.
AuthParts SplitAuth(const Bytes& auth) {
  AuthParts parts;
  if (auth.size() < 40) {
    ADD_FAILURE() << "an authenticated update of " << auth.size() << " bytes";
    return parts;
  }
  parts.TimeStamp.assign(auth.begin(), auth.begin() + 16);
  std::memcpy(&parts.DwLength, auth.data() + 16, 4);
  // dwLength counts from offset 16, so it includes the header and GUID, 24 bytes at least. The
  // subtraction cannot wrap, since the size is already known to be 40 or more.
  if (parts.DwLength < 24 || parts.DwLength > auth.size() - 16) {
    ADD_FAILURE() << "dwLength " << parts.DwLength << " in " << auth.size() << " bytes";
    return parts;
  }
  // With dwLength 1000 in 1040 bytes, SignedData is bytes 40 to 1015 (976 bytes) and the payload
  // the 24 bytes from 1016.
  parts.SignedData.assign(auth.begin() + 40, auth.begin() + 16 + parts.DwLength);
  parts.Payload.assign(auth.begin() + 16 + parts.DwLength, auth.end());
  return parts;
}

Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// `attributes` must be the value the signer hashed, so an append update needs the append bit set
// here too. The order of the pieces below is part of the digest.
Bytes TimeBasedDigest(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                      const Bytes& auth) {
  AuthParts parts = SplitAuth(auth);
  Bytes serial;
  for (char16_t c : name) {
    // Low byte first: 'P' goes in as 50 00.
    serial.push_back(uint8_t(c));
    serial.push_back(uint8_t(c >> 8));
  }
  const auto* g = reinterpret_cast<const uint8_t*>(&guid);
  serial.insert(serial.end(), g, g + 16);
  for (int i = 0; i < 4; ++i) serial.push_back(uint8_t(attributes >> (8 * i)));
  serial.insert(serial.end(), parts.TimeStamp.begin(), parts.TimeStamp.end());
  serial.insert(serial.end(), parts.Payload.begin(), parts.Payload.end());
  return Sha256(serial);
}

RsaKey::RsaKey() : key_(EVP_RSA_gen(2048)) {
  if (key_ == nullptr) ADD_FAILURE() << "RSA key generation failed";
}

RsaKey::~RsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// OpenSSL allocates the number because `n` starts null, so it is freed here. BN_bn2binpad pads
// with leading zeros to keep the width at 256.
Bytes RsaKey::Modulus() const {
  BIGNUM* n = nullptr;
  Bytes out(256);
  if (EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      BN_bn2binpad(n, out.data(), 256) != 256) {
    ADD_FAILURE() << "no modulus";
  }
  BN_free(n);
  return out;
}

// The input is signed as a finished digest and not hashed again; naming SHA-256 makes OpenSSL wrap
// it in the DigestInfo that PKCS #1 v1.5 padding expects.
Bytes RsaKey::SignDigest(const Bytes& digest) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr);
  Bytes sig(256);
  // Goes in as the buffer's capacity and comes back as the signature's length, 256 for a 2048-bit
  // key.
  size_t n = sig.size();
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()) != 1 || n != 256) {
    ADD_FAILURE() << "RSA signing failed";
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

Bytes CountBasedUpdate(const RsaKey& key, uint64_t monotonicCount, const Bytes& payload) {
  // Offsets: count 0, certificate header 8, type GUID 16, hash GUID 32, modulus 48, signature 304,
  // payload 560.
  Bytes update(560, 0);
  std::memcpy(update.data(), &monotonicCount, 8);
  const uint32_t dwLength = 16 + 8 + 16 + 256 + 256 - 8;  // WIN_CERTIFICATE_UEFI_GUID and its data
  std::memcpy(update.data() + 8, &dwLength, 4);
  const uint16_t revision = 0x0200, certType = WIN_CERT_TYPE_EFI_GUID;
  std::memcpy(update.data() + 12, &revision, 2);
  std::memcpy(update.data() + 14, &certType, 2);
  std::memcpy(update.data() + 16, &EFI_CERT_TYPE_RSA2048_SHA256_GUID, 16);
  std::memcpy(update.data() + 32, &EFI_HASH_ALGORITHM_SHA256_GUID, 16);
  const Bytes modulus = key.Modulus();
  std::memcpy(update.data() + 48, modulus.data(), 256);
  // The count is signed after the payload although it is stored before it, and is taken from the
  // bytes already written so that both agree.
  Bytes signedBytes = payload;
  signedBytes.insert(signedBytes.end(), update.begin(), update.begin() + 8);
  const Bytes sig = key.SignDigest(Sha256(signedBytes));
  std::memcpy(update.data() + 304, sig.data(), 256);
  update.insert(update.end(), payload.begin(), payload.end());
  return update;
}

}  // namespace sbtest
