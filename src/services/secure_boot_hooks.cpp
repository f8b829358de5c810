// Secure Boot mode variables (see services/secure_boot_hooks.h).
#include "services/secure_boot_hooks.h"

#include "platform/mem.h"
#include "secureboot/predicates.h"
#include "secureboot/secureboot_guids.h"
#include "services/core_write.h"
#include "state/driver.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/record.h"
#include "writer/status_codes.h"

constexpr const CHAR16* ReadOnlySecureBootNames[] = {
    u"SetupMode",        u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys",
    u"SignatureSupport", u"dbDefault",  u"dbxDefault", u"dbtDefault",   u"dbrDefault",
    u"PKDefault",        u"KEKDefault", nullptr,
};

namespace {

constexpr UINT32 VOLATILE_GLOBAL_ATTRIBUTES =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 DEPLOYMENT_MODE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 VENDOR_KEYS_NV_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The "SetupMode" value on entering a mode: user 0, setup 1, audit 1.
UINT8 SetupModeByMode(UINT32 mode) { return mode == SB_MODE_USER ? 0 : 1; }

// The first data byte of a stored variable, when it exists with at least one byte.
bool FirstStoredByte(Driver& d, const CHAR16* name, const EFI_GUID& guid, UINT8* out) {
  const UINT8* data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(FindVariableData(d, name, &guid, nullptr, &data, &size)) || size == 0) return false;
  *out = data[0];
  return true;
}

bool Exists(Driver& d, const CHAR16* name, const EFI_GUID& guid) {
  const UINT8* data = nullptr;
  UINTN size = 0;
  return !EFI_ERROR(FindVariableData(d, name, &guid, nullptr, &data, &size));
}

UINT8 ReadCmos(Driver& d, UINT8 reg) {
  const PlatformOps& p = *d.Platform;
  p.IoWrite8(p.Context, CMOS_INDEX_PORT, reg);
  return p.IoRead8(p.Context, CMOS_DATA_PORT);
}

// Whether "SecureBootSetup" may be changed now: the board's CMOS switch, or
// an entitled user before the end of boot services.  EFI_UNSUPPORTED when it
// may (the write goes on), else EFI_WRITE_PROTECTED.
EFI_STATUS SecureBootSetupWriteGuard(Driver& d) {
  if (ReadCmos(d, CMOS_SECURE_BOOT_REGISTER) & CMOS_SECURE_BOOT_SETUP_UNLOCKED)
    return EFI_UNSUPPORTED;
  if (d.BootServicesEnded) return EFI_WRITE_PROTECTED;
  return AnySystemAccessCheck(d) ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

}  // namespace

// ---- "SecureBootEnable" -------------------------------------------------------------------------

EFI_STATUS SecureBootEnableGetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32* attributes, UINTN* dataSize, void* data) {
  if (!NameEquals(name, u"SecureBootEnable") || !GuidEquals(guid, &SECURE_BOOT_ENABLE_GUID) ||
      *dataSize != 1)
    return EFI_UNSUPPORTED;
  return GetVariableInternal(d, u"SecureBoot", &EFI_GLOBAL_VARIABLE, attributes, dataSize, data);
}

EFI_STATUS SecureBootEnableSetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32 attributes, UINT64 dataSize, const void* data) {
  (void)attributes;  // the caller's attributes play no part
  if (!NameEquals(name, u"SecureBootEnable") || !GuidEquals(guid, &SECURE_BOOT_ENABLE_GUID) ||
      dataSize != 1)
    return EFI_UNSUPPORTED;
  UINT8 setup[8] = {};
  UINTN size = SECURE_BOOT_SETUP_SIZE;
  UINT32 setupAttributes = 0;
  EFI_STATUS s = GetVariableInternal(d, u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID,
                                     &setupAttributes, &size, setup);
  if (EFI_ERROR(s)) return s;
  // Byte 0 turns Secure Boot on or off: the alias may change it only when
  // "SecureBootSetup" itself could be written, or it would bypass that guard.
  if (SecureBootSetupWriteGuard(d) == EFI_WRITE_PROTECTED) return EFI_WRITE_PROTECTED;
  setup[0] = static_cast<const UINT8*>(data)[0] & 1;
  return CoreSetVariable(d, u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, setupAttributes, size,
                         setup);
}

// ---- "SecureBootSetup" --------------------------------------------------------------------------

EFI_STATUS SecureBootSetupSetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                  UINT32 attributes, UINT64 dataSize, const void* data) {
  (void)attributes;
  (void)dataSize;
  (void)data;
  if (!GuidEquals(guid, &SECURE_BOOT_SETUP_GUID) || !NameEquals(name, u"SecureBootSetup"))
    return EFI_UNSUPPORTED;
  // The board's CMOS switch, or an entitled user, lets the write through to
  // the rest of the chain and the core write.
  return SecureBootSetupWriteGuard(d);
}

// ---- the mode machine ---------------------------------------------------------------------------

EFI_STATUS SetVolatileGlobalByte(Driver& d, const CHAR16* name, const UINT8* value) {
  UINTN nameSize = 0;
  UINT8* head = nullptr;
  UINT8* end = nullptr;
  VarStore* store = nullptr;
  if (FindVariable(d, name, &EFI_GLOBAL_VARIABLE, &nameSize, &head, &end, &store, nullptr, nullptr,
                   nullptr) &&
      head != nullptr && end != nullptr && store != nullptr &&
      store == d.Store.List.VolatileStore) {
    UINTN size = 0;
    UINT8* p = GetVariableData(head, nameSize, &size, *store);
    // The value lies in the chain end.  A record summed by its trailer
    // checksum (the peer's records may be) would no longer sum to 0 with one
    // byte changed, and a record that fails its checksum is no record: such
    // a variable gets a new record through the core write instead.
    UINT32 extSize = 0;
    const UINT8* trailer = RecordTrailer(end, *store, &extSize);
    const bool summed = trailer != nullptr && (trailer[0] & EXT_FLAG_CHECKSUM) != 0;
    if (p != nullptr && size == 1 && !summed) {
      // The volatile store's image is its medium: a byte patched there is the
      // new value, and no record needs writing.  A copy anywhere else (a flash
      // store, whose image mirrors the flash, or a read-only defaults store)
      // is never patched: it gets a record through the core write.
      *p = *value;
      const UINT8* again = nullptr;
      UINTN againSize = 0;
      return FindVariableData(d, name, &EFI_GLOBAL_VARIABLE, nullptr, &again, &againSize);
    }
  }
  // Written by the driver: also after the end of boot services, when callers
  // may no longer write volatile variables, the byte follows the mode.
  return CoreSetDriverStateVariable(d, name, &EFI_GLOBAL_VARIABLE, VOLATILE_GLOBAL_ATTRIBUTES, 1,
                                    value);
}

EFI_STATUS WriteDeploymentModeNv(Driver& d, UINT32 mode) {
  const OwnWriteScope own(d);
  UINT8 byte = UINT8(mode);
  EFI_STATUS s = CoreSetVariable(d, u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID,
                                 DEPLOYMENT_MODE_ATTRIBUTES, 1, &byte);
  if (!EFI_ERROR(s)) d.SecureBoot.SecureBootMode = mode;
  return s;
}

EFI_STATUS ChangeSecureBootMode(Driver& d, UINT32 target) {
  const UINT32 mode = d.SecureBoot.SecureBootMode;
  if (mode == SB_MODE_USER) {
    EFI_STATUS s = WriteDeploymentModeNv(d, target);
    if (EFI_ERROR(s)) return s;
    if (target == SB_MODE_SETUP || target == SB_MODE_AUDIT) {
      UINT8 setupMode = SetupModeByMode(target);
      return SetVolatileGlobalByte(d, u"SetupMode", &setupMode);
    }
    return s;
  }
  if (mode == SB_MODE_SETUP) {
    EFI_STATUS s = WriteDeploymentModeNv(d, target);
    if (EFI_ERROR(s) || target != SB_MODE_USER) return s;
    UINT8 setupMode = SetupModeByMode(SB_MODE_USER);
    return SetVolatileGlobalByte(d, u"SetupMode", &setupMode);
  }
  return EFI_INVALID_PARAMETER;
}

// ---- the key variables --------------------------------------------------------------------------

namespace {

// A PK write whose mode change ChangeSecureBootMode would refuse (enrolling
// in audit mode, removing the PK in deployed mode) is refused before it is
// stored: stored and then reported as EFI_INVALID_PARAMETER, the caller would
// take a key change that happened for one that did not.  A write that stores
// a record leaves an authenticated PK (the check demands the time-based kind).
EFI_STATUS PkModeChangeGate(Driver& d, bool exists, bool deletes) {
  const UINT32 mode = d.SecureBoot.SecureBootMode;
  if (!deletes && mode == SB_MODE_AUDIT) return EFI_INVALID_PARAMETER;
  if (deletes && exists && mode == SB_MODE_DEPLOYED) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SecureBootKeySetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                UINT32 attributes, UINT64 dataSize, const void* data) {
  const AuthVarClass cls = ClassifyAuthVariable(name, guid);
  if (cls == CLASS_OTHER) return EFI_UNSUPPORTED;
  EFI_STATUS s = CoreSetVariableGated(d, name, guid, attributes, dataSize, data,
                                      cls == CLASS_PK ? PkModeChangeGate : nullptr);
  if (EFI_ERROR(s)) return s;

  // Keys changed from setup while the keys were still the vendor's: they no
  // longer are.  The state changes only once "VendorKeysNv" holds it.
  SecureBootState& sb = d.SecureBoot;
  if (SetupKeyManagementActive(d) && sb.SecureBootMode != SB_MODE_SETUP &&
      sb.SecureBootMode != SB_MODE_AUDIT && sb.VendorKeysState != 0) {
    const UINT8 notVendors = 0;
    const OwnWriteScope own(d);
    s = CoreSetVariable(d, u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, VENDOR_KEYS_NV_ATTRIBUTES, 1,
                        &notVendors);
    if (EFI_ERROR(s)) return s;
    sb.VendorKeysState = notVendors;
    s = SetVolatileGlobalByte(d, u"VendorKeys", &sb.VendorKeysState);
    if (EFI_ERROR(s)) return s;
  }
  if (cls != CLASS_PK) return s;

  const bool enrolled = PkEnrolled(d);
  const UINT32 mode = sb.SecureBootMode;
  if (enrolled && mode == SB_MODE_SETUP) return ChangeSecureBootMode(d, SB_MODE_USER);
  if (enrolled && mode == SB_MODE_AUDIT) return ChangeSecureBootMode(d, SB_MODE_DEPLOYED);
  if (!enrolled && (mode == SB_MODE_USER || mode == SB_MODE_DEPLOYED))
    return ChangeSecureBootMode(d, SB_MODE_SETUP);
  return EFI_SUCCESS;
}

// ---- the read-only variables --------------------------------------------------------------------

EFI_STATUS ReadOnlyVariableSetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32 attributes, UINT64 dataSize, const void* data) {
  (void)attributes;
  (void)dataSize;
  (void)data;
  bool isProtected = false;
  for (const CHAR16* const* n = ReadOnlySecureBootNames; *n != nullptr; ++n) {
    if (NameEquals(name, *n)) {
      isProtected = GuidEquals(guid, &EFI_GLOBAL_VARIABLE);
      break;
    }
  }
  if (!isProtected) {
    isProtected =
        (NameEquals(name, u"DeploymentModeNv") && GuidEquals(guid, &DEPLOYMENT_MODE_NV_GUID)) ||
        (NameEquals(name, u"VendorKeysNv") && GuidEquals(guid, &VENDOR_KEYS_NV_GUID));
  }
  if (!isProtected) return EFI_UNSUPPORTED;
  // Each can be created once, before the end of boot services, by whoever writes it first.
  if (d.BootServicesEnded || Exists(d, name, *guid)) return Refuse(d, STATUS_REFUSED_READ_ONLY, EFI_WRITE_PROTECTED);
  return EFI_UNSUPPORTED;
}

// ---- start-up -----------------------------------------------------------------------------------

void InitSecureBoot(Driver& d) {
  SecureBootState& sb = d.SecureBoot;
  UINT8 byte = 0;
  sb.SecureBootMode = SB_MODE_USER;
  if (FirstStoredByte(d, u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, &byte))
    sb.SecureBootMode = byte;
  sb.VendorKeysState = 1;
  if (FirstStoredByte(d, u"VendorKeysNv", VENDOR_KEYS_NV_GUID, &byte)) sb.VendorKeysState = byte;
  (void)ReadSecureBootSetup(
      d);  // a variable that cannot be read leaves the defaults or turns setup keys off
  LocateCryptoService(d);
}
