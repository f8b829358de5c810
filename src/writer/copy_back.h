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

// Whether a request may copy back: not once mirroring stopped; the peer's
// byte 0 stops it for good.
bool CopyBackAllowed(Driver& d);

// After a request that answered an error, or that changed the main store
// outside the SetVariable pipeline: copies each image that the peer's copy no
// longer matches.  A request can store a change and still fail in a later
// step (a key stored, then its mode or vendor-keys write refused or failing),
// and the peer must not go on reading the old image.
void CopyBackChangedStores(Driver& d);
