// Facts about the Secure Boot state shared by the Secure Boot hooks and the
// authenticated-write checks: which class a key variable belongs to, whether
// a platform key is enrolled, whether keys are being managed from setup by an
// entitled user, where a variable's data lies, and which signature service is
// available.  None of them writes a variable.
#pragma once

#include "platform/ucs2.h"
#include "platform/uefi.h"

struct Driver;

// The class of a variable for authentication purposes.
enum AuthVarClass : UINT32 {
  CLASS_PK = 0,
  CLASS_KEK = 1,
  CLASS_IMAGE_DB = 2,
  CLASS_OS_RECOVERY = 3,
  CLASS_OTHER = 4,
};

// "PK" (resp. "KEK") under EFI_GLOBAL_VARIABLE.
bool IsPkVariable(const CHAR16* name, const EFI_GUID* guid);
bool IsKekVariable(const CHAR16* name, const EFI_GUID* guid);
// "OsRecoveryOrder" under EFI_GLOBAL_VARIABLE, or "OsRecovery" followed by
// exactly four upper-case hexadecimal digits under any GUID.
bool IsOsRecoveryVariable(const CHAR16* name, const EFI_GUID* guid);
// In this order: any name under EFI_IMAGE_SECURITY_DATABASE_GUID, "PK", "KEK",
// the OsRecovery names, everything else.
AuthVarClass ClassifyAuthVariable(const CHAR16* name, const EFI_GUID* guid);

// The first copy of a variable across the StoreList (it may lie in a defaults
// store): the address of its current data inside the store image and its
// size; nothing is copied, and the address is valid only until the next write
// to that store.  EFI_NOT_FOUND when absent; EFI_INVALID_PARAMETER without
// both outputs; attributes (optional) as RecordAttributes gives them.
[[nodiscard]] EFI_STATUS FindVariableData(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                          UINT32* attributes, const UINT8** data, UINTN* dataSize);

// "PK" exists under EFI_GLOBAL_VARIABLE with an authenticated-write attribute.
bool PkEnrolled(Driver& d);

// Refreshes SecureBootSetupData from "SecureBootSetup" (no get hooks) before
// the end of boot services; afterwards answers EFI_SUCCESS without reading.
// A variable longer than the copy gives its first bytes; one that exists but
// cannot be read leaves key management from setup off.
[[nodiscard]] EFI_STATUS ReadSecureBootSetup(Driver& d);

// "SystemAccess" is BS-only (attributes exactly 0x02), one byte long, and 0.
bool SystemAccessCheck(Driver& d);

// SystemAccessChecks: parameterless checks that an entitled user is present,
// in order, ended by a null entry.
using SystemAccessCheckFn = bool (*)(Driver& d);
inline constexpr SystemAccessCheckFn SystemAccessChecks[] = {SystemAccessCheck, nullptr};
// True when a member of SystemAccessChecks answers true (they run in order until one does).
bool AnySystemAccessCheck(Driver& d);

// "SystemAccess" or "SecureBootSetup": the two variables whose writes can turn
// key management from setup on.
bool IsSetupAccessVariable(const CHAR16* name, const EFI_GUID* guid);

// Keys may be managed from the firmware's setup without signatures: boot
// services have not ended, an access check passes and byte 1 of
// "SecureBootSetup" is 1.  Refreshes SecureBootSetupData first.
bool SetupKeyManagementActive(Driver& d);

// Locates the signature-verification service; when it is not installed yet,
// registers an SMM protocol notification that locates it once it is.  Called
// once at start-up.  The pointer goes from null to set once and then stays.
void LocateCryptoService(Driver& d);
