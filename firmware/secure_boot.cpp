// Secure Boot in smmvar.efi: the signature service on mbedTLS
// (crypto/mbed_crypto_service.h), installed where the core locates it, and
// the volatile mode variables that a platform's boot-time Secure Boot set-up
// creates.
//
// The service's memory is the layer's pool (runtime memory, as all of the
// driver's, and the runtime pool once boot services have ended), reached
// through the same PlatformOps table the core uses.
#include <new>

#include "secure_boot.h"

#include "mbed_crypto_service.h"
#include "secureboot/secureboot_guids.h"
#include "services/secure_boot_hooks.h"

namespace {

// Made at start-up: an image without a C run-time runs no constructors of globals.
alignas(MbedCryptoService) UINT8 gServiceBytes[sizeof(MbedCryptoService)];
MbedCryptoService* gService = nullptr;

// Whether the variable exists; its size and first byte when it does (a
// variable larger than the stack buffer is read again into pool).
bool Exists(Firmware& fw, const CHAR16* name, const EFI_GUID& guid, UINT8* firstByte, UINTN* size) {
  auto get = [&](UINTN* n, void* data) {
    return fw.RuntimeServices->GetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&guid), nullptr, n, data);
  };
  UINT8 bytes[64];
  UINTN n = sizeof bytes;
  EFI_STATUS s = get(&n, bytes);
  if (s != EFI_SUCCESS && s != EFI_BUFFER_TOO_SMALL) return false;
  if (size != nullptr) *size = n;
  if (firstByte == nullptr || n == 0) return true;
  if (s == EFI_SUCCESS) {
    *firstByte = bytes[0];
    return true;
  }
  void* whole = nullptr;
  if (!EFI_ERROR(fw.BootServices->AllocatePool(EfiBootServicesData, n, &whole))) {
    if (get(&n, whole) == EFI_SUCCESS && n > 0) *firstByte = *static_cast<UINT8*>(whole);
    (void)fw.BootServices->FreePool(whole);
  }
  return true;
}

}  // namespace

EFI_STATUS InstallSignatureService(Firmware& fw) {
  if (gService == nullptr) gService = new (gServiceBytes) MbedCryptoService(&fw.Ops);
  return InstallPrivateProtocol(fw, CRYPTO_SERVICE_PROTOCOL_GUID, gService->Interface());
}

void ConvertSignatureService(ConvertPointerFn& convert) {
  if (gService == nullptr) return;
  gService->ConvertPointers([](void* context, void** p) { return (*static_cast<ConvertPointerFn*>(context))(0, p); },
                            &convert);
  void* self = gService;
  if (!EFI_ERROR(convert(0, &self))) gService = static_cast<MbedCryptoService*>(self);
}

void CreateSecureBootModeVariables(Firmware& fw) {
  const bool pkEnrolled = Exists(fw, u"PK", EFI_GLOBAL_VARIABLE, nullptr, nullptr);
  UINT8 setup = 1, vendorKeys = 1;
  UINTN size = 0;
  (void)Exists(fw, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, &setup, nullptr);
  UINT8 stored = 1;
  if (Exists(fw, u"VendorKeysNv", VENDOR_KEYS_NV_GUID, &stored, &size) && size == 1) vendorKeys = stored;
  const struct {
    const CHAR16* Name;
    UINT8 Value;
  } modes[] = {
      {u"SetupMode", UINT8(pkEnrolled ? 0 : 1)},
      {u"SecureBoot", UINT8(pkEnrolled && (setup & 1) != 0 ? 1 : 0)},
      {u"VendorKeys", vendorKeys},
  };
  // The driver's mode machine starts from "DeploymentModeNv" (absent: user
  // mode).  A store without a PK that has none yet gets setup mode (1), so
  // that from the next boot on a PK enrolment turns "SetupMode" to 0 at once.
  if (!pkEnrolled && !Exists(fw, u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, nullptr, nullptr)) {
    UINT8 setupMode = 1;
    (void)fw.RuntimeServices->SetVariable(
        const_cast<CHAR16*>(u"DeploymentModeNv"), const_cast<EFI_GUID*>(&DEPLOYMENT_MODE_NV_GUID),
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &setupMode);
  }
  for (const auto& m : modes) {
    if (Exists(fw, m.Name, EFI_GLOBAL_VARIABLE, nullptr, nullptr)) continue;
    UINT8 value = m.Value;
    // A refusal leaves the variable to whoever writes it first; the driver serves either way.
    (void)fw.RuntimeServices->SetVariable(const_cast<CHAR16*>(m.Name), const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE),
                                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &value);
  }
}
