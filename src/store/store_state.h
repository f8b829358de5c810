// Driver-wide state of the store subsystem: the StoreList, the NameIndex and the VariableLockList.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct StoreState {
};
