/*
 * Converts a calendar date to seconds by adding up whole years, the table's days for earlier
 * months, then days and time of day, once the fields have passed their range checks.
 */
#include "secureboot/efi_time.h"

namespace {

// Cumulative days before each month, indexed [leap][month - 1].
constexpr UINT16 kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

constexpr UINT64 kSecondsPerDay = 86400;

}  // namespace

UINT32 DaysBeforeMonth(UINT32 year, UINT32 month) {
  // Keeps the table index in bounds; a bad month gives 0, just as January does.
  if (month < 1 || month > 12) return 0;
  return kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month - 1];
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME* time, UINT64* seconds) {
  if (seconds == nullptr) return EFI_INVALID_PARAMETER;
  *seconds = 0;
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  if (time->Year < 1970 || time->Month < 1 || time->Month > 12 || time->Day < 1 || time->Day > 31 ||
      time->Hour > 23 || time->Minute > 59 || time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 total = 0;
  for (UINT32 year = 1970; year < time->Year; ++year) {
    total += (IsLeapYear(year) ? 366 : 365) * kSecondsPerDay;
  }
  // For 2000-03-01, 10957 days of whole years plus 60 from here make 11017 days, or 951868800
  // seconds.
  total += DaysBeforeMonth(time->Year, time->Month) * kSecondsPerDay;
  total += UINT64(time->Day - 1) * kSecondsPerDay;
  // Second 60 gives the same total as second 0 of the next minute.
  total += UINT64(time->Hour) * 3600 + UINT64(time->Minute) * 60 + time->Second;
  *seconds = total;
  return EFI_SUCCESS;
}
