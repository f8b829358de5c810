// Helpers of the secureboot commands: certificates, digests and the
// authentication descriptor of an unsigned key write.
#pragma once

#include <string>

#include "platform/uefi.h"
#include "smmvar/base/text.h"

namespace smmvar {

// Owner of the EFI_SIGNATURE_LIST entries the tool makes from certificates.
inline constexpr EFI_GUID kToolOwnerGuid = {0x3F1E5C7A, 0x2B4D, 0x4C6E, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51}};

std::string Sha256Hex(const Bytes& data);
// The subject of a DER certificate, in OpenSSL's one-line form.
bool CertificateSubject(const Bytes& der, std::string& subject);
// A certificate file (DER or PEM) as DER.
bool CertificateDer(const Bytes& file, Bytes& der);
// Whether the file starts with an EFI_VARIABLE_AUTHENTICATION_2 descriptor.
bool LooksLikeAuthFile(const Bytes& file);
// EFI_VARIABLE_AUTHENTICATION_2 with the given time and no SignedData: what a
// key write needs while the store accepts unsigned key writes (setup mode).
Bytes UnsignedAuthDescriptor(const EFI_TIME& time);
EFI_TIME NowAsEfiTime();

}  // namespace smmvar
