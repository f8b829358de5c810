// What a platform's boot does between the variable driver's start and the
// operating system, where the simulated machine leaves it out.
#pragma once

#include "smmvar/client.h"

namespace smmvar {

// The Secure Boot state variables a platform's Secure Boot code creates at
// every boot, before the end of boot services, for the operating system to
// read (mokutil --sb-state, the kernel): "SetupMode" and "SecureBoot" under
// EFI_GLOBAL_VARIABLE, one byte each, BS|RT (volatile).  Each is written
// only when absent, so a firmware that made it already wins; the driver lets
// each be created once, by its first writer, before the end of boot services.
//   SetupMode:  1 while no "PK" is enrolled, else 0.
//   SecureBoot: 1 when "PK" is enrolled and "SecureBootSetup" (byte 0, the
//               enable option) does not turn Secure Boot off, else 0.
// Answers the first refusal (both are still tried), EFI_SUCCESS otherwise.
EFI_STATUS PublishSecureBootState(Client& client);

}  // namespace smmvar
