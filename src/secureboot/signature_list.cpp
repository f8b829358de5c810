#include "secureboot/signature_list.h"

#include "platform/mem.h"
#include "secureboot/x509.h"
#include "state/driver.h"

namespace {

bool IsKnownSignatureType(const UINT8* type) {
  for (const EFI_GUID& known : KnownSignatureTypes) {
    if (GuidEquals(type, &known)) return true;
  }
  return false;
}

}  // namespace

EFI_STATUS ValidateSignatureLists(Driver& d, const void* data, UINT64 size) {
  if (data == nullptr || size == 0 || size > SIGNATURE_LISTS_MAX_SIZE)
    return EFI_SECURITY_VIOLATION;
  const UINT8* list = static_cast<const UINT8*>(data);
  EFI_STATUS result = EFI_SECURITY_VIOLATION;
  UINT64 remaining = size;
  while (remaining > 0) {
    // A remainder too short to hold SignatureListSize is treated like a list
    // longer than the remainder: the walk stops with the result so far.
    if (remaining < SIGNATURE_LIST_SIZE_OFFSET + 4) return result;
    const UINT32 listSize = ReadU32(list + SIGNATURE_LIST_SIZE_OFFSET);
    if (remaining < listSize) return result;

    if (!IsKnownSignatureType(list)) return EFI_INVALID_PARAMETER;
    // From here listSize >= 45, so the whole header lies inside the payload.
    if (listSize < SIGNATURE_LIST_MIN_SIZE || listSize > SIGNATURE_LISTS_MAX_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT32 headerSize = ReadU32(list + SIGNATURE_HEADER_SIZE_OFFSET);
    const UINT32 signatureSize = ReadU32(list + SIGNATURE_SIZE_OFFSET);
    if (headerSize != 0) return EFI_INVALID_PARAMETER;
    // SignatureSize 0 cannot divide the list: such a list is malformed.
    if (signatureSize == 0 || (listSize - SIGNATURE_LIST_HEADER_SIZE) % signatureSize != 0) {
      return EFI_INVALID_PARAMETER;
    }

    if (GuidEquals(list, &EFI_CERT_X509_GUID)) {
      // An entry no larger than its owner GUID holds no certificate: malformed.
      // Otherwise the first entry (the list holds at least one, since
      // listSize - 28 is a positive multiple of signatureSize) lies inside it.
      if (signatureSize <= SIGNATURE_OWNER_SIZE) return EFI_INVALID_PARAMETER;
      // Only the first certificate is parsed, with the whole pool, and the
      // parsed record is thrown away.
      CertPoolReset(d.SecureBoot.Pool);
      const X509Certificate* cert = ParseX509Certificate(
          d.SecureBoot.Pool, list + SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE,
          signatureSize - SIGNATURE_OWNER_SIZE);
      CertPoolReset(d.SecureBoot.Pool);
      if (cert == nullptr) return EFI_INVALID_PARAMETER;
    }

    result = EFI_SUCCESS;
    remaining -= listSize;
    list += listSize;
  }
  return EFI_SUCCESS;
}

bool ReadSignatureList(const UINT8* data, UINT64 remaining, SignatureListView* view) {
  if (data == nullptr || view == nullptr || remaining < SIGNATURE_LIST_HEADER_SIZE) return false;
  SignatureListView v = {};
  v.List = data;
  v.Type = data;
  v.ListSize = ReadU32(data + SIGNATURE_LIST_SIZE_OFFSET);
  v.HeaderSize = ReadU32(data + SIGNATURE_HEADER_SIZE_OFFSET);
  v.SignatureSize = ReadU32(data + SIGNATURE_SIZE_OFFSET);
  const UINT64 headerEnd = UINT64(SIGNATURE_LIST_HEADER_SIZE) + v.HeaderSize;
  // A list shorter than its header could not be stepped over (size 0 would
  // never advance); one longer than the remainder would leave the data.
  if (v.ListSize < headerEnd || v.ListSize > remaining) return false;
  v.EntryCount =
      v.SignatureSize < SIGNATURE_OWNER_SIZE ? 0 : (v.ListSize - headerEnd) / v.SignatureSize;
  *view = v;
  return true;
}
