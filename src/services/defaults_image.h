// The check of a new defaults image written through SetVariable.
//
// "StdDefaults" and "MfgDefaults" hold whole defaults stores.  A rewrite may
// change default values, but not the set of variables (none added, none
// dropped), their attributes or their sizes, and not the value of a locked
// variable; the one exception is "PlatformLang", which may change size when
// the whole image changes size by the same amount.
#pragma once

#include "platform/uefi.h"

struct Driver;

// EFI_SUCCESS, EFI_ACCESS_DENIED (the images disagree), EFI_NOT_FOUND (no
// current defaults store of this name), EFI_OUT_OF_RESOURCES (no scratch
// buffers) or an error of the store reads.  Only reads.
[[nodiscard]] EFI_STATUS ValidateDefaultsStoreImage(Driver& d, const CHAR16* name, UINT64 newSize,
                                                    const void* newData);
