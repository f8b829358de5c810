// Driver-wide state of the driver subsystem: the peer hand-over and the published interfaces.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct StartupState {
};
