// Driver-wide state of the services subsystem: the memory-overwrite-request lock and the policy state of the write path.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct ServicesState {
};
