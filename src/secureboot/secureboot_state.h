// Driver-wide state of the secureboot subsystem: the certificate pool, the digest buffers and the crypto service.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct SecureBootState {
};
