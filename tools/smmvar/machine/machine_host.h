// MachineHost: the DriverHost of the smmvar binary.  Every boot stands up a
// host::Machine (the simulated firmware: SMRAM, the NOR flash, the hand-over
// block, the peer, the firmware volume with the defaults file ...) and runs
// the driver's image entry over the image's store areas.
//
// The machine's flash region is the span of the store areas inside
// BootRequest::flash, so every byte the driver programs or erases lands there
// at once, and nothing outside the areas (the padding and other volumes of a
// ROM) is ever part of the flash.  Under a writing boot each such change then
// goes to BootRequest::sink (the image file) before the flash operation
// returns to the driver, in the driver's order.
//
// After the driver started, the machine plays the rest of the firmware for one
// step before the operating system runs: it creates the volatile Secure Boot
// mode variables that the firmware's boot-time Secure Boot set-up creates on
// a real machine (the driver creates none at start-up):
//   "SetupMode"  1 while no "PK" is enrolled, else 0;
//   "SecureBoot" 1 in user mode (a "PK" enrolled) unless byte 0 of
//                "SecureBootSetup" disables Secure Boot, else 0;
//   "VendorKeys" the stored "VendorKeysNv" byte, 1 when there is none.
// Each goes in through SetVariable like any first writer's (BS|RT, one byte);
// one that exists already is left alone.
#pragma once

#include <memory>
#include <string>

#include "smmvar/machine/session.h"

namespace smmvar {

class MachineHost : public DriverHost {
 public:
  std::unique_ptr<BootedDriver> Boot(const BootRequest& request, EFI_STATUS& status, std::string& reason) override;
};

// The flash address the store region is mapped at.
inline constexpr uint64_t kMachineFlashBase = 0xFF000000;

}  // namespace smmvar
