// Calendar arithmetic shared by the authenticated-write checks (EFI_TIME of a
// time-based descriptor) and the certificate parser (UTCTime and
// GeneralizedTime of a validity period): seconds since 1970-01-01 00:00:00.
//
// Both use one leap-year rule and one cumulative-day table, so a descriptor
// timestamp and a certificate date of the same instant give the same number.
#pragma once

#include "platform/uefi.h"

// Divisible by 4 and either not by 100 or by 400.
constexpr bool IsLeapYear(UINT32 year) {
  return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0));
}

// Days in the months before `month` (1 to 12) of a common or a leap year.
UINT32 DaysBeforeMonth(UINT32 year, UINT32 month);

// Seconds since 1970-01-01 00:00:00 of an EFI_TIME.  Year must be at least
// 1970, Month 1 to 12, Day 1 to 31, Hour at most 23, Minute at most 59 and
// Second at most 60, else EFI_INVALID_PARAMETER with *seconds 0.  Day is not
// compared with the month's length (February 31 counts as early March), and
// Nanosecond, TimeZone and Daylight are ignored.
[[nodiscard]] EFI_STATUS EfiTimeToSeconds(const EFI_TIME* time, UINT64* seconds);
