// MachineSessionHost: a DriverHost over host::Machine for the session's
// end-to-end tests, until the tool's own one lands.
//
// Boot writes the image bytes to a scratch file and boots a machine over it
// with the request's region (main and backup offsets, area size) and store
// flags.  Every communication request is delivered through the machine's SMI,
// and the flash contents are copied back into the request's bytes after each
// one and at power-off, so the bytes always hold what the part holds.
// COMM_EXIT_BOOT_SERVICES also ends the firmware's boot services, as the
// peer's exit-boot-services event does.  SessionAccess hands out the
// machine's SMM variable protocol and RuntimeAccessControl table.
#pragma once

#include "smmvar/session.h"

class MachineSessionHost : public smmvar::DriverHost {
 public:
  explicit MachineSessionHost(std::string scratchFile) : scratch_(std::move(scratchFile)) {}
  std::unique_ptr<smmvar::BootedDriver> Boot(const smmvar::BootRequest& request, EFI_STATUS& status,
                                             std::string& reason) override;
  int boots = 0;

 private:
  std::string scratch_;
};
