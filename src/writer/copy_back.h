// Copy-back: the peer's copies of the store images follow every successful write.
//
// The peer (the firmware's non-SMM variable driver) reads its own copies of the
// non-volatile and the volatile image while it serves requests without SMM.
// After a write the images the write can have changed are brought up to date
// in the peer's copies, and byte 1 of PeerSyncFlags tells the peer which.
// Mirroring stops for good when the peer sets byte 0, or when the images stop
// matching the peer's in size: a copy of the wrong size would overrun the
// peer's buffer.
//
// Only the bytes that changed are copied.  Every change the writer makes to
// the main or the volatile image is noted as a range of the image (a record
// written, a link, a GuidTable slot, a deletion's flags byte); a change of the
// whole image (a compaction, a reload, a replacement) leaves the image not
// known, and it is then copied whole.  The peer's copy thus ends up with the
// same bytes as the whole image would have given it.
#pragma once

#include "platform/uefi.h"

struct Driver;
struct VarStore;

// Brings the chosen images (NvStore's, VolatileStore's) up to date in the
// peer's copies and flags them.  A size mismatch stops mirroring
// (CopyBackDisabled, byte 0 set to 1) and copies nothing.
void CopyBackStores(Driver& d, bool copyNv, bool copyVolatile);

// Whether a request may copy back: not once mirroring stopped; the peer's
// byte 0 stops it for good.
bool CopyBackAllowed(Driver& d);

// After a request that answered an error, or that changed the main store
// outside the SetVariable pipeline: copies each image that changed since the
// peer's copy was made.  A request can store a change and still fail in a
// later step (a key stored, then its mode or vendor-keys write refused or
// failing), and the peer must not go on reading the old image.
void CopyBackChangedStores(Driver& d);

// The writer is about to change `length` bytes at `at`: noted when they lie
// in the main or the volatile image.
void NoteImageChange(Driver& d, const UINT8* at, UINT64 length);
// The whole image of `store` changed (or may have).
void NoteImageReplaced(Driver& d, const VarStore& store);
