// The driver's state under a new address map: every pointer it keeps,
// converted in one walk.
//
// A firmware that runs the driver outside SMM, as a runtime driver, calls
// ConvertDriverPointers from its virtual-address-change notification, with
// the runtime ConvertPointer service behind `convert`.  The walk covers the
// whole Driver: the stores (their images, cursors and devices), the
// StoreList's own pointers, the name index and its nodes, the lock list, the
// certificate pool, the writer's tracks, the hook chains, the located
// services, the start-up tables and the platform operations table with every
// entry of it, and gDriver when it names this driver.
//
// Each memory block the driver owns (a store image, the scratch pool, the
// index area, the lock list, the certificate pool, the SMRAM range copy, the
// Driver object itself) is converted once, by its first byte; every other
// pointer into such a block is moved by the same distance, so that a pointer
// just past its block's end (a full store's free pointer) moves with it.
// Any other pointer is given to `convert`.
//
// Flash addresses (a flash device's areas, the flash window) are addresses of
// the flash part, not of memory: they are kept as they are, and the
// flash-access service maps them itself.  Handles are kept too: the driver
// never reaches through one.
//
// The walk reads the state through the old pointers only and writes the new
// ones: it runs while the old map is still the one in use, as UEFI's
// notification does.  Called once per new map; an error of `convert` leaves
// that pointer as it was, the walk goes on, and the first error is answered.
#pragma once

#include "state/driver.h"

// Converts the address in `*pointer` (never null) to the new map in place.
using PointerConverter = EFI_STATUS (*)(void* context, void** pointer);

EFI_STATUS ConvertDriverPointers(Driver& d, PointerConverter convert, void* context);
