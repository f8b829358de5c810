// host::Firmware: the simulated firmware around one driver.
//
// It owns every service the driver takes from the platform (SMRAM and the
// boot-services pool with accounting, the SMM and boot-services protocol
// databases, the SMM and system configuration tables, the SMI handler
// registry, the HOB list, the DXE memory-space map, firmware volumes, the
// non-SMM runtime variable calls, the status-code log and the port bus) and
// fills a PlatformOps table whose Context points at itself.  Firmwares are
// independent of each other, so one process can run many.
//
// Typical use in a test:
//   host::Firmware fw;
//   Driver d{};  d.Platform = fw.Ops();
//   auto before = fw.Snapshot();
//   ... run an operation ...
//   EXPECT_NO_LEAKS_SINCE(fw, before);     // tests/support/host_checks.h
//
// What the host decides where firmware leaves a choice:
//  - InSmm() is true unless a test says otherwise; GetSmramRanges reports the
//    one SMRAM arena of Mem().
//  - A DXE services table is installed in the system table at construction;
//    GetMemorySpaceDescriptor answers from MemorySpace() while that table is
//    present and EFI_UNSUPPORTED once a test removes it.
//  - ExitBootServices() ends the boot services: each later call of one is a
//    fault (recorded, EFI_UNSUPPORTED answered).  It also installs the SMM
//    exit-boot-services protocol, so SMM notifications for it run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/faults.h"
#include "host/firmware_volume.h"
#include "host/guid.h"
#include "host/hob.h"
#include "host/memory.h"
#include "host/memory_space.h"
#include "host/port_io.h"
#include "host/protocols.h"
#include "host/runtime_variables.h"
#include "host/smi.h"
#include "platform/platform.h"

namespace host {

// Installed in the SMM protocol database by ExitBootServices (PI's
// EDKII_SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID).
inline constexpr EFI_GUID SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};

struct FirmwareOptions {
  size_t SmramSize = kDefaultSmramSize;
  bool PageFill = true;  // Memory::SetPageFill
};

class Firmware {
 public:
  explicit Firmware(FirmwareOptions options = {});
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The table the core calls; Context is this firmware.
  const PlatformOps* Ops() const { return &ops_; }
  static Firmware* From(void* context) { return static_cast<Firmware*>(context); }

  Memory& Mem() { return mem_; }
  const Memory& Mem() const { return mem_; }
  ProtocolDatabase& Smm() { return smm_; }
  ProtocolDatabase& Boot() { return boot_; }
  ConfigurationTables& SmmTables() { return smmTables_; }
  ConfigurationTables& SystemTables() { return systemTables_; }
  SmiHandlers& Smi() { return smi_; }
  MemorySpaceMap& MemorySpace() { return memorySpace_; }
  RuntimeVariables& Runtime() { return runtime_; }
  StatusCodes& StatusCodeLog() { return statusCodes_; }
  PortBus& Ports() { return ports_; }
  FaultLog& Faults() { return faults_; }
  const FaultLog& Faults() const { return faults_; }

  // A new, empty firmware volume with its protocol on a new boot-services handle.
  FirmwareVolume& AddFirmwareVolume();

  // Places a copy of the list in firmware memory (outside SMRAM, not
  // accounted) and installs it in the system table under EFI_HOB_LIST_GUID,
  // replacing an earlier one.  Answers where the copy lies, so a test can
  // read back what the driver changed in it.
  uint8_t* InstallHobList(const std::vector<uint8_t>& list);
  uint8_t* HobList() { return hobList_.empty() ? nullptr : hobList_.data(); }

  void ExitBootServices();
  bool BootServicesEnded() const { return bootServicesEnded_; }
  // True while boot services are up; otherwise records the call as a fault.
  bool BootServiceCall(const char* service);

  void SetInSmm(bool inSmm) { inSmm_ = inSmm; }
  bool InSmm() const { return inSmm_; }

  // Raises a software SMI for the handlers under `handlerGuid` (see SmiHandlers::Raise).
  EFI_STATUS RaiseSmi(const EFI_GUID& handlerGuid, void* commBuffer, UINTN* commBufferSize) {
    return smi_.Raise(handlerGuid, commBuffer, commBufferSize);
  }

  MemorySnapshot Snapshot() const { return mem_.Snapshot(); }
  // Empty when nothing allocated since the snapshot is outstanding and no fault was recorded since.
  std::string LeakReport(const MemorySnapshot& snapshot) const { return mem_.LeakReport(snapshot); }

 private:
  struct DxeServicesTable {
    UINT64 Signature;  // "DXE_SERV"
  };

  FaultLog faults_;
  Memory mem_;
  ProtocolDatabase smm_{"SMM"};
  ProtocolDatabase boot_{"boot services"};
  ConfigurationTables smmTables_;
  ConfigurationTables systemTables_;
  SmiHandlers smi_;
  MemorySpaceMap memorySpace_;
  RuntimeVariables runtime_;
  StatusCodes statusCodes_;
  PortBus ports_;
  std::vector<std::unique_ptr<FirmwareVolume>> volumes_;
  std::vector<uint8_t> hobList_;
  DxeServicesTable dxeServices_{0x565245535F455844ull};
  bool bootServicesEnded_ = false;
  bool inSmm_ = true;
  PlatformOps ops_;
};

}  // namespace host
