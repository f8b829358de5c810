// Driver-wide state of the writer subsystem: the ScratchPool in-use bits and the flash device.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct WriterState {
};
