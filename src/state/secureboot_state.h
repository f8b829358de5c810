// Driver-wide state of the secureboot subsystem: the certificate pool, the digest
// buffers and the crypto service.
// One instance lives inside Driver (state/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct CertPool;
struct CryptoService;

inline constexpr UINT64 SECURE_BOOT_SETUP_SIZE = 7;

struct SecureBootState {
  // The certificate parser's block pool (secureboot/x509.h); null when its
  // region could not be allocated at start-up, and then every parse fails.
  CertPool* Pool = nullptr;

  // The signature-verification and hashing service; null until located.  It
  // goes from null to set once (LocateCryptoService or its notification) and stays.
  CryptoService* Crypto = nullptr;

  // Digest of the time-based serialisation (name, GUID, attributes, timestamp,
  // payload) and SHA-256 of a count-based descriptor's public key.  Both are
  // overwritten by each check.
  UINT8 Digest[32] = {};
  UINT8 KeyDigest[32] = {};

  // Copy of "SecureBootSetup"; before the first successful read it holds the
  // firmware's defaults.  Byte 1 == 1: keys may be managed from setup without signatures.
  UINT8 SecureBootSetupData[SECURE_BOOT_SETUP_SIZE] = {0x00, 0x01, 0x01, 0x00, 0x04, 0x04, 0x04};

  // ---- Secure Boot mode variables (services/secure_boot_hooks.*) ----
  // A copy of byte 0 of "DeploymentModeNv": SB_MODE_USER 0, SETUP 1, AUDIT 2,
  // DEPLOYED 3; other stored values are kept as they are.
  UINT32 SecureBootMode = 0;
  // 1 while the keys are the vendor's, 0 once a key variable was changed
  // through setup key management; only ever goes from 1 to 0.
  UINT8 VendorKeysState = 1;
};
