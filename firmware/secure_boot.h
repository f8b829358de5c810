// Secure Boot in smmvar.efi (secure_boot.cpp).
#pragma once

#include "firmware.h"

// Installs the signature service on mbedTLS in the private protocol database,
// under CRYPTO_SERVICE_PROTOCOL_GUID, before the core starts and locates it.
[[nodiscard]] EFI_STATUS InstallSignatureService(Firmware& fw);
// At SetVirtualAddressMap: the service's own pointers, through ConvertPointer.
void ConvertSignatureService(ConvertPointerFn& convert);

// Once the variable services are the driver's: creates "SetupMode" (1 while
// no "PK" is enrolled, else 0), "SecureBoot" (1 with a "PK" enrolled unless
// byte 0 of "SecureBootSetup" turns Secure Boot off, else 0) and "VendorKeys"
// (the one byte of "VendorKeysNv", else 1), each volatile BS|RT under
// EFI_GLOBAL_VARIABLE, unless it exists; and, with no "PK" enrolled,
// "DeploymentModeNv" = 1 (setup mode) unless the store has one: the writes a
// platform's boot-time Secure Boot set-up makes.  The driver lets each be
// created once.
void CreateSecureBootModeVariables(Firmware& fw);
