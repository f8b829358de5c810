// Status codes the store devices and the defaults reset report through the platform.
//
// The driver never depends on the result of a report, and a report never
// changes the result of the operation that made it.
#pragma once

#include "platform/uefi.h"

struct Driver;

inline constexpr UINT32 EFI_PROGRESS_CODE = 0x00000001;
inline constexpr UINT32 EFI_ERROR_CODE = 0x80000000;
inline constexpr UINT32 EFI_ERROR_MAJOR = 0x00000002;

// A whole-store rewrite starts (both devices).
inline constexpr UINT32 STATUS_REWRITE_STARTED = 0x03108001;
// The main store is being reset to its defaults.
inline constexpr UINT32 STATUS_DEFAULTS_RESET = 0x03108002;
// EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_UPDATE_FAIL: the flash refused an update.
inline constexpr UINT32 STATUS_FLASH_UPDATE_FAILED = 0x00051008;

// Reports (type, value) unless boot services have ended; `always` reports even then.
void ReportStatus(Driver& d, UINT32 type, UINT32 value, bool always = false);

// The error report of a failed flash update.
inline void ReportFlashFailure(Driver& d, bool always = false) {
  ReportStatus(d, EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_FLASH_UPDATE_FAILED, always);
}
