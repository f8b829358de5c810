/*
 * Forwards status codes to the platform, silently dropping them without a reporter or, unless
 * forced, after boot services.
 */
#include "writer/status_codes.h"

#include "state/driver.h"

void ReportStatus(const Driver& d, UINT32 type, UINT32 value, bool always) {
  if (d.BootServicesEnded && !always) return;
  const PlatformOps* p = d.Platform;
  if (p == nullptr || p->ReportStatusCode == nullptr) return;
  p->ReportStatusCode(p->Context, type, value);
}
