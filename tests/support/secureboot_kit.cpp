#include "secureboot_kit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sbtest {

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string GuidToString(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {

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
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string SecureBootKit::Unique(const std::string& stem) {
  return stem + "-" + std::to_string(++counter_);
}

bool SecureBootKit::Run(const std::string& command) {
  const std::string log = Path(".last-command.log");
  const std::string full = "cd " + Quote(dir_) + " && ( " + command + " ) >" + Quote(log) + " 2>&1";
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
  const std::string subj = subject.empty() ? "/CN=" + name + "/" : subject;
  Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout " + Quote(k.KeyPath) +
      " -out " + Quote(k.CertPath) + " -subj " + Quote(subj) + " " + extraArgs);
  Run("openssl x509 -in " + Quote(k.CertPath) + " -outform DER -out " + Quote(k.CertPath + ".der"));
  k.CertDer = ReadFile(k.CertPath + ".der");
  return k;
}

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
  Run("openssl x509 -req -sha256 -days 3650 -set_serial " + std::to_string(1000 + counter_) +
      " -in " + Quote(csr) + " -CA " + Quote(issuer.CertPath) + " -CAkey " + Quote(issuer.KeyPath) +
      " -out " + Quote(k.CertPath));
  Run("openssl x509 -in " + Quote(k.CertPath) + " -outform DER -out " + Quote(k.CertPath + ".der"));
  k.CertDer = ReadFile(k.CertPath + ".der");
  return k;
}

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
  const std::string out = Path(Unique(cert.Name) + ".esl");
  Run("cert-to-efi-sig-list -g " + GuidToString(owner) + " " + Quote(cert.CertPath) + " " + Quote(out));
  return ReadFile(out);
}

namespace {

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
  WriteFile(in, payload);
  Run("sign-efi-sig-list" + std::string(append ? " -a" : "") + GuidOption(guid) + " -t " +
      Quote(timestamp) + " -k " + Quote(signer.KeyPath) + " -c " + Quote(signer.CertPath) + " " +
      Quote(var) + " " + Quote(in) + " " + Quote(out));
  return ReadFile(out);
}

Bytes SecureBootKit::SignDetached(const std::string& var, const Bytes& payload,
                                  const KeyPair& signer, const std::string& timestamp, bool append,
                                  const EFI_GUID* guid) {
  const std::string stem = Unique(var);
  const std::string in = Path(stem + ".payload");
  const std::string bundle = Path(stem + ".forsig");
  const std::string sig = Path(stem + ".p7");
  const std::string out = Path(stem + ".auth");
  WriteFile(in, payload);
  const std::string common = std::string(append ? " -a" : "") + GuidOption(guid) + " -t " +
                             Quote(timestamp) + " ";
  Run("sign-efi-sig-list -o" + common + Quote(var) + " " + Quote(in) + " " + Quote(bundle));
  Run("openssl smime -sign -binary -md sha256 -outform DER -in " + Quote(bundle) + " -out " +
      Quote(sig) + " -signer " + Quote(signer.CertPath) + " -inkey " + Quote(signer.KeyPath));
  Run("sign-efi-sig-list -i " + Quote(sig) + common + Quote(var) + " " + Quote(in) + " " + Quote(out));
  return ReadFile(out);
}

Bytes SecureBootKit::SbVarSign(const std::string& var, const Bytes& payload, const KeyPair& signer,
                               const EFI_GUID* guid) {
  const std::string stem = Unique(var);
  const std::string in = Path(stem + ".payload");
  const std::string out = Path(stem + ".signed");
  WriteFile(in, payload);
  Run("sbvarsign --key " + Quote(signer.KeyPath) + " --cert " + Quote(signer.CertPath) +
      (guid ? " --guid " + GuidToString(*guid) : std::string()) +
      " --attr NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS --output " + Quote(out) + " " +
      Quote(var) + " " + Quote(in));
  return ReadFile(out);
}

}  // namespace sbtest
