// Keys and signed updates with OpenSSL: key pairs and certificates for a
// Secure Boot key set, the authenticated update (.auth) of a variable as
// efitools' sign-efi-sig-list writes it, and the Authenticode SHA-256 of a
// PE/COFF image, as db and dbx hold it.
#pragma once

#include <string>

#include "platform/uefi.h"
#include "smmvar/base/text.h"

namespace smmvar {

// A fresh RSA-2048 key (PEM, unencrypted) and a self-signed X.509 certificate
// for it with the subject /CN=cn, valid for `days` from now (DER and PEM).
struct KeyPairFiles {
  std::string keyPem;
  Bytes certDer;
  std::string certPem;
};
bool MakeKeyPair(const std::string& cn, int days, KeyPairFiles& out, std::string& reason);

// EFI_VARIABLE_AUTHENTICATION_2 followed by payload: the update of variable
// name/guid with attributes attrs and timestamp t, its PKCS #7 SignedData
// (SHA-256, no signed attributes, the signer's certificate carried) over
// name || guid || attrs || t || payload.  The same bytes as
// sign-efi-sig-list -t with the same key, certificate and time.
bool SignVariableUpdate(std::u16string_view name, const EFI_GUID& guid, uint32_t attrs, const EFI_TIME& t,
                        const Bytes& payload, const Bytes& keyFile, const Bytes& certFile, Bytes& out,
                        std::string& reason);

// "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DDTHH:MM:SS") as an EFI_TIME in UTC.
bool ParseEfiTimeText(std::string_view text, EFI_TIME& out, std::string& reason);

// The Authenticode digest (SHA-256) of a PE/COFF image: every byte of the
// headers but the checksum and the certificate table's directory entry, the
// sections in file order, and what follows them but the certificate table.
bool AuthenticodeSha256(const Bytes& image, Bytes& digest, std::string& reason);

}  // namespace smmvar
