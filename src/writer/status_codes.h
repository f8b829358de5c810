// Status codes the driver reports through the platform: the store devices,
// the defaults reset, and the checks that refuse a SetVariable request.
//
// The driver never depends on the result of a report, and a report never
// changes the result of the operation that made it.
#pragma once

#include "platform/uefi.h"

struct Driver;

// Code types and error severities (PI status codes).
inline constexpr UINT32 EFI_PROGRESS_CODE = 0x00000001;
inline constexpr UINT32 EFI_ERROR_CODE = 0x00000002;
inline constexpr UINT32 EFI_ERROR_MINOR = 0x40000000;
inline constexpr UINT32 EFI_ERROR_MAJOR = 0x80000000;

// A whole-store rewrite starts (both devices).
inline constexpr UINT32 STATUS_REWRITE_STARTED = 0x03108001;
// The main store is being reset to its defaults.
inline constexpr UINT32 STATUS_DEFAULTS_RESET = 0x03108002;
// A compaction could not keep a variable: its newest record is damaged and
// the store holds no intact copy of it (reported once per variable lost,
// EFI_ERROR_CODE | EFI_ERROR_MAJOR).
inline constexpr UINT32 STATUS_VARIABLE_LOST = 0x03108003;
// EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_UPDATE_FAIL: the flash refused an update.
inline constexpr UINT32 STATUS_FLASH_UPDATE_FAILED = 0x00051008;

// A SetVariable request refused, EFI_ERROR_CODE | EFI_ERROR_MINOR, one value
// per check, reported by the check that refused it (a request refused for
// any other reason reports nothing).  So that the caller's platform, and the
// tools that read its status codes, can tell which rule the request broke.
inline constexpr UINT32 STATUS_REFUSAL_TYPE = EFI_ERROR_CODE | EFI_ERROR_MINOR;
// Attributes no variable may be written with now: bits beyond APPEND_WRITE,
// RUNTIME without BOOTSERVICE, HARDWARE_ERROR_RECORD outside the HwErrRec
// records, at runtime without NON_VOLATILE or (when required) RUNTIME.
inline constexpr UINT32 STATUS_REFUSED_ATTRIBUTES = 0x03108010;
// A name the UEFI standard defines, under its GUID, with attributes
// other than the ones it gives the name.
inline constexpr UINT32 STATUS_REFUSED_NAME_ATTRIBUTES = 0x03108011;
// An update whose attributes differ from the stored variable's (its store,
// its runtime access, its hardware-error or authentication kind).
inline constexpr UINT32 STATUS_REFUSED_STORED_ATTRIBUTES = 0x03108012;
// An authenticated write whose signature is not from a key it must come
// from: PK for PK and KEK; KEK or PK for the image databases; the first
// signer for any other variable.
inline constexpr UINT32 STATUS_REFUSED_SIGNER = 0x03108013;
// A time-based write whose timestamp is not later than the stored one.
inline constexpr UINT32 STATUS_REFUSED_TIMESTAMP = 0x03108014;
// A time-based write whose timestamp is no valid time (a field out of its
// range, such as Month 0, or a nonzero Nanosecond, TimeZone, Daylight or pad).
inline constexpr UINT32 STATUS_REFUSED_TIME_FIELDS = 0x03108019;
// An append to the variable of a defaults store ("StdDefaults", "MfgDefaults").
inline constexpr UINT32 STATUS_REFUSED_DEFAULTS_APPEND = 0x03108015;
// A variable of the lock list, after ready-to-lock.
inline constexpr UINT32 STATUS_REFUSED_LOCK_LIST = 0x03108016;
// The memory-overwrite-request variables while the lock holds.
inline constexpr UINT32 STATUS_REFUSED_MOR_LOCK = 0x03108017;
// A Secure Boot variable the firmware creates, read-only once it exists.
inline constexpr UINT32 STATUS_REFUSED_READ_ONLY = 0x03108018;
// A write that fits only by squeezing variables out, in a store the platform
// edits offline (STORE_FLAG_NO_SQUEEZE): nothing was dropped or written.
inline constexpr UINT32 STATUS_REFUSED_SQUEEZE = 0x0310801A;

// What the squeeze did (STATUS_REFUSAL_TYPE too, also after boot services
// ended): one report per variable it dropped to make room for a caller's
// write, after the store was rewritten without them.
inline constexpr UINT32 STATUS_SQUEEZE_DROPPED = 0x03108020;
// A variable the driver writes for itself (the memory-overwrite-request
// records, the Secure Boot mode variables) did not fit, and the write was
// skipped: the driver's own writes never squeeze other variables out.
inline constexpr UINT32 STATUS_OWN_WRITE_SKIPPED = 0x03108021;

// Reports (type, value) unless boot services have ended; `always` reports even then.
void ReportStatus(const Driver& d, UINT32 type, UINT32 value, bool always = false);

// Reports the check that refused a request and answers its status.  Also
// after boot services ended: the operating system's requests are refused then.
inline EFI_STATUS Refuse(const Driver& d, UINT32 check, EFI_STATUS status) {
  ReportStatus(d, STATUS_REFUSAL_TYPE, check, /*always=*/true);
  return status;
}

// The error report of a failed flash update.
inline void ReportFlashFailure(Driver& d, bool always = false) {
  ReportStatus(d, EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_FLASH_UPDATE_FAILED, always);
}
