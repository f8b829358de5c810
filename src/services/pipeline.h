// The SetVariable pipeline: the one procedure every SetVariable request goes through.
//
//   1 ValidateSetRequest          error: returned, nothing else runs
//   2 CheckVariableLockList       error: returned, nothing else runs
//   3 SuperIoBeforeWrite          ┐ always paired: once 3 ran, 6 runs
//   4 SetHookChain, else CoreSetVariable
//   5 PostSetHookChain (answers discarded)
//   6 SuperIoAfterWrite           ┘
//   7 an error status: returned, nothing copied back
//   8 copy-back of the images the request can have changed; the status is returned
//
// Warnings count as success.  Secure Boot code that calls CoreSetVariable
// directly gets none of this; the outer pipeline still runs steps 5 to 8 and
// chooses the copied images from the outer request's attributes.
#pragma once

#include "platform/uefi.h"

struct Driver;

[[nodiscard]] EFI_STATUS SetVariablePipeline(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                             UINT32 attributes, UINT64 dataSize, const void* data);
