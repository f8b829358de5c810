// Secure Boot mode variables: the hooks that keep "SetupMode",
// "DeploymentModeNv" and "VendorKeys" in step with the key hierarchy, the
// "SecureBootEnable" alias, and the guard over the variables only the
// firmware may change.
//
// The mode follows successful writes of "PK" (SecureBootKeySetHook):
//
//   | mode before           | PK enrolled after | effect                                              | the PK write reports  |
//   |-----------------------|-------------------|-----------------------------------------------------|-----------------------|
//   | SB_MODE_USER (0)      | yes               | none                                                | EFI_SUCCESS           |
//   | SB_MODE_USER (0)      | no                | "DeploymentModeNv" = 1, mode setup, "SetupMode" = 1 | status of the writes  |
//   | SB_MODE_SETUP (1)     | yes               | "DeploymentModeNv" = 0, mode user, "SetupMode" = 0  | status of the writes  |
//   | SB_MODE_SETUP (1)     | no                | none                                                | EFI_SUCCESS           |
//   | SB_MODE_AUDIT (2)     | yes               | none: the PK is not stored (the change is refused)  | EFI_INVALID_PARAMETER |
//   | SB_MODE_AUDIT (2)     | no                | none                                                | EFI_SUCCESS           |
//   | SB_MODE_DEPLOYED (3)  | yes               | none                                                | EFI_SUCCESS           |
//   | SB_MODE_DEPLOYED (3)  | no                | none: the PK stays (the change is refused)          | EFI_INVALID_PARAMETER |
//   | 4 or more             | either            | none                                                | EFI_SUCCESS           |
//
// A refused change is known before the PK write is stored, so the write is
// refused whole: what the caller is told is what the store holds.  A change
// made after the end of boot services writes "SetupMode" too (creating it
// when nobody did during boot): the rule that callers may then write only
// non-volatile variables does not hold the driver's own state back.
//
// The hooks write only through the core write (CoreSetVariable and
// CoreSetDriverStateVariable) or by patching a one-byte volatile variable in
// place, so none of their own writes pass through the hook chains again.
#pragma once

#include "platform/uefi.h"

struct Driver;

inline constexpr UINT32 SB_MODE_USER = 0;
inline constexpr UINT32 SB_MODE_SETUP = 1;
inline constexpr UINT32 SB_MODE_AUDIT = 2;
inline constexpr UINT32 SB_MODE_DEPLOYED = 3;

// "SecureBootEnable": read gives "SecureBoot", write sets byte 0 of "SecureBootSetup".
inline constexpr EFI_GUID SECURE_BOOT_ENABLE_GUID = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
// "DeploymentModeNv": the stored mode number, one byte, NV+BS+RT.
inline constexpr EFI_GUID DEPLOYMENT_MODE_NV_GUID = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
// "VendorKeysNv": the stored VendorKeysState, one byte, NV+BS.
inline constexpr EFI_GUID VENDOR_KEYS_NV_GUID = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};

// CMOS register 0x78, bit 2: "SecureBootSetup" may be written without an access check.
inline constexpr UINT16 CMOS_INDEX_PORT = 0x70;
inline constexpr UINT16 CMOS_DATA_PORT = 0x71;
inline constexpr UINT8 CMOS_SECURE_BOOT_REGISTER = 0x78;
inline constexpr UINT8 CMOS_SECURE_BOOT_SETUP_UNLOCKED = 0x04;

// Names protected under EFI_GLOBAL_VARIABLE only, in search order.
extern const CHAR16* const ReadOnlySecureBootNames[];

// ---- hooks ----------------------------------------------------------------------------

// GetHookChain slot 1.
[[nodiscard]] EFI_STATUS SecureBootEnableGetHook(Driver& d, const CHAR16* name,
                                                 const EFI_GUID* guid, UINT32* attributes,
                                                 UINTN* dataSize, void* data);
// SetHookChain slots 1 to 4.  A write of "SecureBootEnable" changes byte 0 of
// "SecureBootSetup" and is guarded like a write of "SecureBootSetup": the CMOS
// switch, or an entitled user before the end of boot services (else
// EFI_WRITE_PROTECTED).
[[nodiscard]] EFI_STATUS SecureBootEnableSetHook(Driver& d, const CHAR16* name,
                                                 const EFI_GUID* guid, UINT32 attributes,
                                                 UINT64 dataSize, const void* data);
[[nodiscard]] EFI_STATUS SecureBootSetupSetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                                UINT32 attributes, UINT64 dataSize,
                                                const void* data);
[[nodiscard]] EFI_STATUS SecureBootKeySetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                              UINT32 attributes, UINT64 dataSize, const void* data);
[[nodiscard]] EFI_STATUS ReadOnlyVariableSetHook(Driver& d, const CHAR16* name,
                                                 const EFI_GUID* guid, UINT32 attributes,
                                                 UINT64 dataSize, const void* data);

// ---- start-up and the mode machine --------------------------------------------------------

// Loads SecureBootMode and VendorKeysState from their stored variables, reads
// "SecureBootSetup" and locates the crypto service.  Writes nothing.
void InitSecureBoot(Driver& d);

// Sets a one-byte variable under EFI_GLOBAL_VARIABLE: patched in place when its
// first copy is one byte long, lies in the volatile store and carries no
// trailer checksum, else written through the core write with BS|RT, as the
// driver's own write (also after the end of boot services).
[[nodiscard]] EFI_STATUS SetVolatileGlobalByte(Driver& d, const CHAR16* name, const UINT8* value);
// Stores the mode in "DeploymentModeNv"; SecureBootMode follows on success.
[[nodiscard]] EFI_STATUS WriteDeploymentModeNv(Driver& d, UINT32 mode);
// The transitions from user and setup mode; any other mode: EFI_INVALID_PARAMETER.
[[nodiscard]] EFI_STATUS ChangeSecureBootMode(Driver& d, UINT32 target);
