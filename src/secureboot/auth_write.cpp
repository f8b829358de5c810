#include "secureboot/auth_write.h"

#include "platform/mem.h"
#include "platform/ucs2.h"
#include "secureboot/crypto_service.h"
#include "secureboot/efi_time.h"
#include "secureboot/predicates.h"
#include "secureboot/secureboot_guids.h"
#include "secureboot/signature_list.h"
#include "state/driver.h"
#include "writer/status_codes.h"

namespace {

constexpr UINT32 kAuthKinds =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kTimeStampSize = 16;
constexpr UINT32 kMonotonicCountSize = 8;

// One Pkcs7Verify of the class verifications.  The digest goes in from the
// driver's digest buffer each time: the service may point InOutData at its
// own buffer on return, and a later fall-back must still hand over the digest.
[[nodiscard]] EFI_STATUS VerifyWithDigest(Driver& d, const void* signedData, UINTN signedDataSize,
                                          const void* trusted, UINTN trustedSize, UINT8 operation,
                                          const UINT8** out, UINT64* outSize) {
  CryptoService* crypto = d.SecureBoot.Crypto;
  void* io = d.SecureBoot.Digest;
  UINT64 ioSize = SHA256_DIGEST_SIZE;
  const EFI_STATUS status =
      crypto->Pkcs7Verify(crypto, signedData, signedDataSize, trusted, trustedSize, &io, &ioSize,
                          operation, PKCS7_FLAGS_DIGEST);
  if (out != nullptr) *out = static_cast<const UINT8*>(io);
  if (outSize != nullptr) *outSize = ioSize;
  return status;
}

// A new variable of no key class binds to its first signer; later writes must
// come from the same one.  The service identifies the signer by 32 bytes.
[[nodiscard]] EFI_STATUS VerifySignerIdentity(Driver& d, const void* signedData,
                                              UINTN signedDataSize, bool exists, AuthState* state) {
  const UINT8* id = nullptr;
  UINT64 idSize = 0;
  const EFI_STATUS status = VerifyWithDigest(d, signedData, signedDataSize, nullptr, 0,
                                             PKCS7_OP_GET_SIGNER_ID, &id, &idSize);
  if (EFI_ERROR(status)) return status;
  // The service answers for 32 bytes; anything less would be read past its buffer.
  if (id == nullptr || idSize < SHA256_DIGEST_SIZE) return EFI_SECURITY_VIOLATION;
  if (exists && CompareMem(id, state->KeyDigest, SHA256_DIGEST_SIZE) != 0)
    return EFI_SECURITY_VIOLATION;
  CopyMem(state->KeyDigest, id, SHA256_DIGEST_SIZE);
  return EFI_SUCCESS;
}

// Moves the bytes after [at, at + gap) down over it.
void RemoveBytes(UINT8* data, UINTN* size, UINTN at, UINTN gap) {
  CopyMem(data + at, data + at + gap, *size - at - gap);
  *size -= gap;
}

}  // namespace

// ==== time-based writes ==================================================================

EFI_STATUS HashTimeBasedData(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                             const UINT8* descriptor, UINTN totalDataSize, UINTN* digestSize) {
  CryptoService* crypto = d.SecureBoot.Crypto;
  const UINT32 dwLength = ReadU32(descriptor + AUTH2_DWLENGTH_OFFSET);
  const UINTN descSize = UINTN(kTimeStampSize) + dwLength;

  // The service first confirms that the descriptor holds SignedData it can
  // check against the digest; the size it is given is not relied on.
  UINT8 usable = 0;
  void* io = &usable;
  UINT64 ioSize = sizeof(usable);
  EFI_STATUS status = crypto->Pkcs7Verify(crypto, descriptor + AUTH2_CERT_DATA_OFFSET,
                                          dwLength - AUTH2_MIN_DWLENGTH, nullptr, 0, &io, &ioSize,
                                          PKCS7_OP_CHECK_SIGNED_DATA, PKCS7_FLAGS_CHECK);
  if (EFI_ERROR(status)) return status;
  if (io == nullptr || *static_cast<const UINT8*>(io) != 1) return EFI_UNSUPPORTED;

  *digestSize = SHA256_DIGEST_SIZE;
  UINT8 attributeBytes[4];
  WriteU32(attributeBytes, attributes);
  const void* buffers[5] = {name, guid, attributeBytes, descriptor, descriptor + descSize};
  const UINT64 sizes[5] = {2 * NameLength(name), sizeof(EFI_GUID), sizeof(attributeBytes),
                           kTimeStampSize, totalDataSize - descSize};
  return crypto->HashData(crypto, &EFI_HASH_ALGORITHM_SHA256_GUID, 5, buffers, sizes,
                          d.SecureBoot.Digest);
}

EFI_STATUS VerifyAgainstPlatformKey(Driver& d, const void* signedData, UINTN signedDataSize) {
  const UINT8* pk = nullptr;
  UINTN pkSize = 0;
  if (FindVariableData(d, u"PK", &EFI_GLOBAL_VARIABLE, nullptr, &pk, &pkSize) != EFI_SUCCESS ||
      pkSize == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  // Only the first list and its first entry; a PK whose first list cannot
  // be read inside its data, or holds no whole entry, verifies nothing.
  SignatureListView list;
  if (!ReadSignatureList(pk, pkSize, &list) || list.EntryCount == 0) return EFI_SECURITY_VIOLATION;
  UINT8 operation = 0;
  const void* trusted = nullptr;
  UINTN trustedSize = 0;
  if (GuidEquals(list.Type, &EFI_CERT_RSA2048_GUID)) {
    operation = PKCS7_OP_GET_SIGNER_MODULUS;
  } else if (GuidEquals(list.Type, &EFI_CERT_X509_GUID)) {
    operation = PKCS7_OP_VERIFY_GET_SIGNER_CERT;
    trusted = list.EntryData(0);
    trustedSize = list.EntryDataSize();
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8* signer = nullptr;
  UINT64 signerSize = 0;
  const EFI_STATUS status = VerifyWithDigest(d, signedData, signedDataSize, trusted, trustedSize,
                                             operation, &signer, &signerSize);
  if (EFI_ERROR(status)) return status;
  // Only a write signed with the PK itself passes: the signer's certificate
  // (or modulus) must be the entry's SignatureData.
  if (signer == nullptr || signerSize != list.EntryDataSize() ||
      CompareMem(signer, list.EntryData(0), signerSize) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VerifyAgainstKeyDatabase(Driver& d, const CHAR16* databaseName,
                                    const EFI_GUID* databaseGuid, const void* signedData,
                                    UINTN signedDataSize) {
  const UINT8* db = nullptr;
  UINTN dbSize = 0;
  if (FindVariableData(d, databaseName, databaseGuid, nullptr, &db, &dbSize) != EFI_SUCCESS ||
      dbSize == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  UINTN offset = 0;
  SignatureListView list;
  while (offset < dbSize && ReadSignatureList(db + offset, dbSize - offset, &list)) {
    if (GuidEquals(list.Type, &EFI_CERT_X509_GUID)) {
      for (UINT64 i = 0; i < list.EntryCount; ++i) {
        if (VerifyWithDigest(d, signedData, signedDataSize, list.EntryData(i), list.EntryDataSize(),
                             PKCS7_OP_VERIFY, nullptr, nullptr) == EFI_SUCCESS) {
          return EFI_SUCCESS;
        }
      }
    }
    offset += list.ListSize;  // at least a header: the walk always advances
  }
  return EFI_SECURITY_VIOLATION;
}

EFI_STATUS MergeAppendedSignatures(UINT8* newData, UINTN* newDataSize, const void* existingData,
                                   UINTN existingDataSize) {
  const UINT8* existing = static_cast<const UINT8*>(existingData);
  if (existing == nullptr || existingDataSize == 0 || existing == newData) return EFI_SUCCESS;

  UINTN eOffset = 0;
  SignatureListView e;
  while (eOffset < existingDataSize &&
         ReadSignatureList(existing + eOffset, existingDataSize - eOffset, &e)) {
    for (UINT64 j = 0; j < e.EntryCount; ++j) {
      const UINT8* eData = e.EntryData(j);
      const UINT64 eDataSize = e.EntryDataSize();

      UINTN nOffset = 0;
      SignatureListView n;
      while (nOffset < *newDataSize &&
             ReadSignatureList(newData + nOffset, *newDataSize - nOffset, &n)) {
        if (!GuidEquals(n.Type, e.Type) || n.SignatureSize != e.SignatureSize) {
          nOffset += n.ListSize;
          continue;
        }
        // Count is fixed now; each removal moves the next entry into place,
        // so the position only advances past entries that stay.
        const UINT64 count = n.EntryCount;
        UINT32 listSize = n.ListSize;
        UINTN entryOffset = nOffset + SIGNATURE_LIST_HEADER_SIZE + n.HeaderSize;
        for (UINT64 compared = 0; compared < count; ++compared) {
          if (CompareMem(newData + entryOffset + SIGNATURE_OWNER_SIZE, eData, eDataSize) != 0) {
            entryOffset += n.SignatureSize;
            continue;
          }
          RemoveBytes(newData, newDataSize, entryOffset, n.SignatureSize);
          listSize -= n.SignatureSize;
          WriteU32(newData + nOffset + SIGNATURE_LIST_SIZE_OFFSET, listSize);
        }
        if (listSize == SIGNATURE_LIST_HEADER_SIZE + n.HeaderSize) {
          // A list left without entries goes whole: its header alone is no
          // list a reader of the database accepts.  The next list moves
          // into its place.
          RemoveBytes(newData, newDataSize, nOffset, listSize);
        } else {
          nOffset += listSize;
        }
      }
    }
    eOffset += e.ListSize;
  }
  return *newDataSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS CheckTimeBasedWrite(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                               UINT32 attributes, void** data, UINTN* dataSize,
                               const void* existingData, UINTN existingDataSize, AuthState* state) {
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;

  // The descriptor.
  UINT8* descriptor = static_cast<UINT8*>(*data);
  const UINTN size = *dataSize;
  if (size < AUTH2_MIN_SIZE) return EFI_SECURITY_VIOLATION;
  const UINT32 dwLength = ReadU32(descriptor + AUTH2_DWLENGTH_OFFSET);
  if (dwLength > size - kTimeStampSize) return EFI_SECURITY_VIOLATION;
  if (dwLength < AUTH2_MIN_DWLENGTH) return EFI_SECURITY_VIOLATION;
  if (ReadU16(descriptor + AUTH2_CERT_TYPE_OFFSET) != WIN_CERT_TYPE_EFI_GUID)
    return EFI_SECURITY_VIOLATION;
  if (!GuidEquals(descriptor + AUTH2_CERT_GUID_OFFSET, &EFI_CERT_TYPE_PKCS7_GUID))
    return EFI_SECURITY_VIOLATION;
  const UINTN descSize = UINTN(kTimeStampSize) + dwLength;
  const UINT8* signedData = descriptor + AUTH2_CERT_DATA_OFFSET;
  const UINTN signedDataSize = dwLength - AUTH2_MIN_DWLENGTH;

  const bool exists = existingData != nullptr;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool setupKeys = SetupKeyManagementActive(d);
  // Key management from setup may delete any authenticated variable with a
  // descriptor and no payload, without timestamp or signature.
  const bool setupDelete = setupKeys && exists && size == descSize;
  const UINT64 oldStamp = exists ? state->Stamp : 0;

  // The timestamp rule.
  if (!setupDelete) {
    EFI_TIME time;
    CopyMem(&time, descriptor, sizeof(time));
    UINT64 seconds = 0;
    if (EfiTimeToSeconds(&time, &seconds) != EFI_SUCCESS) {
      if (!append) {
        // Only an all-zero date counts as time 0.
        for (UINT32 i = 0; i < 7; ++i) {
          if (descriptor[i] != 0) return Refuse(d, STATUS_REFUSED_TIME_FIELDS, EFI_SECURITY_VIOLATION);
        }
      }
      seconds = 0;
    }
    if (append) {
      // An append may carry an older time; the stored one then stays.
      if (!(exists && state->Stamp > seconds)) state->Stamp = seconds;
    } else {
      if (time.Pad1 != 0 || time.Nanosecond != 0 || time.TimeZone != 0 || time.Daylight != 0 ||
          time.Pad2 != 0) {
        return Refuse(d, STATUS_REFUSED_TIME_FIELDS, EFI_SECURITY_VIOLATION);
      }
      if (exists && !(seconds > state->Stamp)) {  // replay or older
        return Refuse(d, STATUS_REFUSED_TIMESTAMP, EFI_SECURITY_VIOLATION);
      }
      state->Stamp = seconds;
    }
  }

  // Which verification is due.
  const AuthVarClass cls = ClassifyAuthVariable(name, guid);
  bool verify = false;
  if (cls != CLASS_OTHER) {
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    // Setup mode, or key management from setup: any well-formed descriptor.
    verify = PkEnrolled(d) && !setupKeys;
  } else {
    verify = !setupDelete;
  }

  if (verify) {
    UINTN digestSize = 0;
    // No usable SignedData: the write is signed by nobody.
    if (EFI_ERROR(HashTimeBasedData(d, name, guid, attributes, descriptor, size, &digestSize))) {
      return Refuse(d, STATUS_REFUSED_SIGNER, EFI_SECURITY_VIOLATION);
    }
    EFI_STATUS status = EFI_SECURITY_VIOLATION;
    switch (cls) {
      case CLASS_PK:
      case CLASS_KEK:
        status = VerifyAgainstPlatformKey(d, signedData, signedDataSize);
        break;
      case CLASS_OS_RECOVERY:
        status = VerifyAgainstKeyDatabase(d, u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, signedData,
                                          signedDataSize);
        if (!EFI_ERROR(status)) break;
        [[fallthrough]];  // then the image-database sequence
      case CLASS_IMAGE_DB:
        status =
            VerifyAgainstKeyDatabase(d, u"KEK", &EFI_GLOBAL_VARIABLE, signedData, signedDataSize);
        if (EFI_ERROR(status)) status = VerifyAgainstPlatformKey(d, signedData, signedDataSize);
        break;
      case CLASS_OTHER:
        status = VerifySignerIdentity(d, signedData, signedDataSize, exists, state);
        break;
    }
    if (EFI_ERROR(status)) return Refuse(d, STATUS_REFUSED_SIGNER, EFI_SECURITY_VIOLATION);
  }

  // Strip the descriptor: the payload is what gets stored.
  *data = descriptor + descSize;
  *dataSize = size - descSize;
  if (*dataSize == 0 || cls == CLASS_OS_RECOVERY || cls == CLASS_OTHER) return EFI_SUCCESS;

  const EFI_STATUS listStatus = ValidateSignatureLists(d, *data, *dataSize);
  if (EFI_ERROR(listStatus)) return listStatus;
  if (!append) return EFI_SUCCESS;

  const EFI_STATUS merged =
      MergeAppendedSignatures(static_cast<UINT8*>(*data), dataSize, existingData, existingDataSize);
  if (merged == EFI_ALREADY_STARTED && state->Stamp != oldStamp) {
    // Nothing new, but a later timestamp: write no data so that it is recorded.
    *dataSize = 0;
    return EFI_SUCCESS;
  }
  return merged;
}

// ==== count-based writes ==================================================================

EFI_STATUS VerifyRsa2048Sha256(Driver& d, const UINT8* descriptor, UINTN totalDataSize,
                               const UINT8* publicKey) {
  CryptoService* crypto = d.SecureBoot.Crypto;
  const void* buffers[2] = {descriptor + AUTH1_SIZE, descriptor};
  const UINT64 sizes[2] = {totalDataSize - AUTH1_SIZE, kMonotonicCountSize};
  const EFI_STATUS status = crypto->HashData(crypto, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, buffers,
                                             sizes, d.SecureBoot.Digest);
  if (EFI_ERROR(status)) return status;
  const CryptoBlob key = {EFI_CERT_RSA2048_GUID, RSA2048_MODULUS_SIZE, publicKey};
  const CryptoBlob digest = {EFI_HASH_ALGORITHM_SHA256_GUID, SHA256_DIGEST_SIZE,
                             d.SecureBoot.Digest};
  return crypto->VerifyRsaSignature(crypto, &key, &digest, descriptor + AUTH1_SIGNATURE_OFFSET,
                                    RSA2048_MODULUS_SIZE, RSA_FLAGS_PKCS1_V15);
}

EFI_STATUS CheckCountBasedWrite(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                UINT32 attributes, void** data, UINTN* dataSize,
                                const void* existingData, AuthState* state) {
  if ((attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  UINT8* descriptor = static_cast<UINT8*>(*data);
  const UINTN size = *dataSize;
  if (size < AUTH2_MIN_SIZE ||
      ReadU16(descriptor + AUTH1_CERT_TYPE_OFFSET) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidEquals(descriptor + AUTH1_CERT_GUID_OFFSET, &EFI_CERT_TYPE_RSA2048_SHA256_GUID) ||
      size < AUTH1_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  if (ClassifyAuthVariable(name, guid) != CLASS_OTHER) return EFI_INVALID_PARAMETER;

  const bool exists = existingData != nullptr;
  const UINT64 count = ReadU64(descriptor);
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    if (!(exists && state->Stamp > count)) state->Stamp = count;
  } else {
    if (exists && state->Stamp >= count) return EFI_SECURITY_VIOLATION;  // replay or older
    state->Stamp = count;
  }

  const UINT8* publicKey = descriptor + AUTH1_PUBLIC_KEY_OFFSET;
  if (EFI_ERROR(VerifyRsa2048Sha256(d, descriptor, size, publicKey))) return EFI_SECURITY_VIOLATION;

  CryptoService* crypto = d.SecureBoot.Crypto;
  const void* buffers[1] = {publicKey};
  const UINT64 sizes[1] = {RSA2048_MODULUS_SIZE};
  const EFI_STATUS hashed = crypto->HashData(crypto, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, buffers,
                                             sizes, d.SecureBoot.KeyDigest);
  // A failed hash leaves no key digest to compare or record.
  if (EFI_ERROR(hashed)) return hashed;
  // A variable keeps the key it was created with.
  if (exists && CompareMem(state->KeyDigest, d.SecureBoot.KeyDigest, SHA256_DIGEST_SIZE) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  CopyMem(state->KeyDigest, d.SecureBoot.KeyDigest, SHA256_DIGEST_SIZE);

  *data = descriptor + AUTH1_SIZE;
  *dataSize = size - AUTH1_SIZE;
  return hashed;
}

// ==== the check ==========================================================================

EFI_STATUS CheckAuthenticatedWrite(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                   const UINT32* attributes, void** data, UINTN* dataSize,
                                   const void* existingData, UINTN existingDataSize,
                                   AuthState* state) {
  if (name == nullptr || guid == nullptr || attributes == nullptr || data == nullptr ||
      dataSize == nullptr || state == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 requested = *attributes;
  // Count-based writes are never made with the count-based bit itself.
  if ((requested & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  const UINT32 newKind = requested & kAuthKinds;
  const UINT32 oldKind = state->Flags & kAuthKinds;
  if (newKind == 0 && oldKind == 0) return EFI_SUCCESS;  // an ordinary variable
  // An authenticated variable cannot be rewritten with non-zero attributes
  // lacking its kind; one that was not authenticated may become time-based.
  if (oldKind != 0 && requested != 0 && (oldKind & requested) == 0) {
    return Refuse(d, STATUS_REFUSED_STORED_ATTRIBUTES, EFI_SECURITY_VIOLATION);
  }
  const UINT32 combined = oldKind | requested;  // what gets hashed from here on
  // No authenticated variable is deleted or written without a descriptor.
  if (*dataSize == 0 || *data == nullptr) return EFI_SECURITY_VIOLATION;
  if (d.SecureBoot.Crypto == nullptr) return EFI_UNSUPPORTED;
  if ((combined & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return CheckTimeBasedWrite(d, name, guid, combined, data, dataSize, existingData,
                               existingDataSize, state);
  }
  return CheckCountBasedWrite(d, name, guid, combined, data, dataSize, existingData, state);
}
