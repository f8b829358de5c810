#include "secureboot/predicates.h"

#include "platform/mem.h"
#include "secureboot/crypto_service.h"
#include "secureboot/secureboot_guids.h"
#include "state/driver.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/record.h"

// ==== names and classes =================================================================

bool IsPkVariable(const CHAR16* name, const EFI_GUID* guid) {
  return guid != nullptr && GuidEquals(guid, &EFI_GLOBAL_VARIABLE) && NameEquals(name, u"PK");
}

bool IsKekVariable(const CHAR16* name, const EFI_GUID* guid) {
  return guid != nullptr && GuidEquals(guid, &EFI_GLOBAL_VARIABLE) && NameEquals(name, u"KEK");
}

bool IsOsRecoveryVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (name == nullptr || guid == nullptr) return false;
  if (GuidEquals(guid, &EFI_GLOBAL_VARIABLE) && NameEquals(name, u"OsRecoveryOrder")) return true;
  // "OsRecovery%04X": the prefix, exactly four upper-case hexadecimal digits, the end.
  const CHAR16* prefix = u"OsRecovery";
  UINTN i = 0;
  for (; prefix[i] != 0; ++i) {
    if (name[i] != prefix[i]) return false;
  }
  for (UINTN n = 0; n < 4; ++n, ++i) {
    const CHAR16 c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return name[i] == 0;
}

AuthVarClass ClassifyAuthVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (guid != nullptr && GuidEquals(guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) return CLASS_IMAGE_DB;
  if (IsPkVariable(name, guid)) return CLASS_PK;
  if (IsKekVariable(name, guid)) return CLASS_KEK;
  if (IsOsRecoveryVariable(name, guid)) return CLASS_OS_RECOVERY;
  return CLASS_OTHER;
}

// ==== the stored state ==================================================================

EFI_STATUS FindVariableData(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                            const UINT8** data, UINTN* dataSize) {
  UINTN nameSize = 0;
  UINT8* head = nullptr;
  VarStore* store = nullptr;
  if (!FindVariable(d, name, guid, &nameSize, &head, nullptr, &store, nullptr, nullptr, nullptr) ||
      head == nullptr || store == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != nullptr) {
    const EFI_STATUS status = RecordAttributes(head, *store, attributes);
    if (EFI_ERROR(status)) return status;
  }
  UINTN size = 0;
  const UINT8* p = GetVariableData(head, nameSize, &size, *store);
  if (p == nullptr) return EFI_ABORTED;  // a head whose value cannot be located
  *data = p;
  *dataSize = size;
  return EFI_SUCCESS;
}

bool PkEnrolled(Driver& d) {
  UINT32 attributes = 0;
  const UINT8* data = nullptr;
  UINTN size = 0;
  if (FindVariableData(d, u"PK", &EFI_GLOBAL_VARIABLE, &attributes, &data, &size) != EFI_SUCCESS) {
    return false;
  }
  return (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
}

EFI_STATUS ReadSecureBootSetup(Driver& d) {
  if (d.BootServicesEnded) return EFI_SUCCESS;
  UINT8* copy = d.SecureBoot.SecureBootSetupData;
  UINTN size = SECURE_BOOT_SETUP_SIZE;
  EFI_STATUS status =
      GetVariableInternal(d, u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, nullptr, &size, copy);
  if (status != EFI_BUFFER_TOO_SMALL) return status;

  // Longer than this firmware writes it: its first bytes still decide, so the
  // read is repeated into a buffer of the size reported and the copy takes
  // the first seven.  A value that cannot be read this way does not leave
  // key management from setup on by the copy's defaults.
  const PlatformOps& p = *d.Platform;
  void* whole = nullptr;
  if (EFI_ERROR(p.SmmAllocatePool(p.Context, EfiRuntimeServicesData, size, &whole)) ||
      whole == nullptr) {
    copy[1] = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  status =
      GetVariableInternal(d, u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, nullptr, &size, whole);
  if (EFI_ERROR(status)) {
    copy[1] = 0;
  } else {
    CopyMem(copy, whole, SECURE_BOOT_SETUP_SIZE);
  }
  (void)p.SmmFreePool(p.Context, whole);  // nothing better can be done should it fail
  return status;
}

bool SystemAccessCheck(Driver& d) {
  UINT8 value = 1;
  UINTN size = 1;
  UINT32 attributes = 0;
  const EFI_STATUS status =
      GetVariableInternal(d, u"SystemAccess", &SYSTEM_ACCESS_GUID, &attributes, &size, &value);
  return status == EFI_SUCCESS && attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && value == 0;
}

bool AnySystemAccessCheck(Driver& d) {
  for (const SystemAccessCheckFn* check = SystemAccessChecks; *check != nullptr; ++check) {
    if ((*check)(d)) return true;
  }
  return false;
}

bool IsSetupAccessVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (guid == nullptr) return false;
  return (GuidEquals(guid, &SYSTEM_ACCESS_GUID) && NameEquals(name, u"SystemAccess")) ||
         (GuidEquals(guid, &SECURE_BOOT_SETUP_GUID) && NameEquals(name, u"SecureBootSetup"));
}

bool SetupKeyManagementActive(Driver& d) {
  if (d.BootServicesEnded) return false;
  (void)ReadSecureBootSetup(d);  // a missing variable leaves the defaults in place
  if (!AnySystemAccessCheck(d)) return false;
  return d.SecureBoot.SecureBootSetupData[1] == 1;
}

// ==== the signature-verification service ================================================

namespace {

// Runs from the SMM core's protocol installation; reaches the driver through gDriver.
EFI_STATUS EFIAPI CryptoServiceInstalled(const EFI_GUID* protocol, void* interface,
                                         EFI_HANDLE handle) {
  (void)protocol;
  (void)interface;
  (void)handle;
  Driver* d = gDriver;
  if (d == nullptr || d->SecureBoot.Crypto != nullptr || d->Platform == nullptr ||
      d->Platform->SmmLocateProtocol == nullptr) {
    return EFI_SUCCESS;
  }
  void* found = nullptr;
  if (d->Platform->SmmLocateProtocol(d->Platform->Context, &CRYPTO_SERVICE_PROTOCOL_GUID, &found) ==
          EFI_SUCCESS &&
      found != nullptr) {
    d->SecureBoot.Crypto = static_cast<CryptoService*>(found);
  }
  return EFI_SUCCESS;
}

}  // namespace

void LocateCryptoService(Driver& d) {
  if (d.SecureBoot.Crypto != nullptr || d.Platform == nullptr) return;
  const PlatformOps& p = *d.Platform;
  void* found = nullptr;
  if (p.SmmLocateProtocol != nullptr &&
      p.SmmLocateProtocol(p.Context, &CRYPTO_SERVICE_PROTOCOL_GUID, &found) == EFI_SUCCESS &&
      found != nullptr) {
    d.SecureBoot.Crypto = static_cast<CryptoService*>(found);
    return;
  }
  // Not installed yet: until it is, authenticated writes answer EFI_UNSUPPORTED
  // (for good, should the notification be refused).
  if (p.SmmRegisterProtocolNotify != nullptr) {
    (void)p.SmmRegisterProtocolNotify(p.Context, &CRYPTO_SERVICE_PROTOCOL_GUID,
                                      CryptoServiceInstalled);
  }
}
