// Copy-back: the peer's copies of the store images follow every successful write.
//
// The peer (the firmware's non-SMM variable driver) reads its own copies of the
// non-volatile and the volatile image while it serves requests without SMM.
// After a write the images the write can have changed are copied over the
// peer's, and byte 1 of PeerSyncFlags tells the peer which.  Mirroring stops
// for good when the peer sets byte 0, or when the images stop matching the
// peer's in size: a copy of the wrong size would overrun the peer's buffer.
#pragma once

#include "platform/uefi.h"

struct Driver;

// Copies the chosen whole images (NvStore's, VolatileStore's) to the peer.
// A size mismatch stops mirroring (CopyBackDisabled, byte 0 set to 1) and copies nothing.
void CopyBackStores(Driver& d, bool copyNv, bool copyVolatile);
