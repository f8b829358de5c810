// The memory StoreDevice: changes only the store's memory image.
//
// It serves the volatile store, every scratch store and, when the hand-over
// block asks for a memory-only store, the main store.  Its byte operations
// cannot fail; slots 5 to 8 do nothing and answer EFI_SUCCESS (LoadArea reads
// nothing and leaves headerSize untouched).
#pragma once

#include "state/store_device.h"

extern const StoreDevice MemoryStoreDevice;
