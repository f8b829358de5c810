// Driver: every piece of driver-wide state, in one object.
//
// state/ holds the data the driver keeps between requests (this object, one
// state struct per subsystem and the layouts they embed: the StoreList block,
// the NameIndex's storage, the flash device); it sits below every subsystem,
// so each of them reads and changes the state without including a folder
// above its own.  The code that gives the state its meaning lives with the
// subsystems.
//
// Nothing in the core is a global except `gDriver`, the one pointer through
// which the published entry points (GetVariable, SetVariable, the SMI handler,
// ...) reach the driver they belong to.  Internal code takes the Driver as an
// explicit argument, so tests can run many drivers side by side in one
// process by pointing gDriver at the one they call through a published table.
#pragma once

#include "platform/platform.h"
#include "state/secureboot_state.h"
#include "state/services_state.h"
#include "state/startup_state.h"
#include "state/store_state.h"
#include "state/writer_state.h"

struct Driver {
  const PlatformOps* Platform = nullptr;

  // Driver-wide flags.
  bool BootServicesEnded = false;     // set for good by COMM_EXIT_BOOT_SERVICES
  bool RuntimeAccessRequired = true;  // switched by SetRuntimeAccessRequired
  bool ReadyToLockReached = false;    // set for good by the SMM ready-to-lock notification
  // Set for good when start-up failed: whatever it had published by then
  // (the patched runtime-services table, the protocols, the notifications)
  // answers EFI_NOT_READY and touches nothing.
  bool StartUpFailed = false;

  StoreState Store;
  WriterState Writer;
  ServicesState Services;
  SecureBootState SecureBoot;
  StartupState Startup;
};

// Runtime-only mode: variables without NVAR_FLAG_RUNTIME are hidden and refused.
inline bool RuntimeOnly(const Driver& d) { return d.BootServicesEnded && d.RuntimeAccessRequired; }

// The driver the published entry points act on.
extern Driver* gDriver;

// gDriver when it serves requests; null when there is none or its start-up
// failed.  Every published entry point asks this first.
inline Driver* ServingDriver() {
  return gDriver != nullptr && !gDriver->StartUpFailed ? gDriver : nullptr;
}
