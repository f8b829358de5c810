// host::Machine: the whole simulated firmware around one driver, booted over a
// flash image file.
//
//   host::MachineOptions o;
//   o.ImagePath = "nvram.img";            // created erased when missing
//   host::Machine m(o);
//   m.Boot();                             // EFI_SUCCESS when the driver started
//   m.Communicate(buffer, &size);         // a request through the SMI handler
//   m.ExitBootServices();                 // COMM_EXIT_BOOT_SERVICES, then boot services end
//   m.ReadyToLock();                      // the SMM ready-to-lock notification
//   m.PowerOff();                         // everything but the flash file, the CMOS and the board goes
//   m.Boot();                             // again, over the same flash
//
// What one power-on stands up (PowerOn), before the driver's image entry runs
// (StartDriver):
//  - a host::Firmware (SMRAM, protocol databases, configuration tables, SMI
//    registry, status codes, port bus);
//  - the NOR flash over the image file (or the caller's memory), at FlashBase, with the flash-access
//    protocol in the SMM database and a memory-space descriptor for the
//    region (the flash window);
//  - the HOB list, with the store hand-over block (main area, backup area,
//    size, StoreFlags) unless the options leave it out;
//  - the non-SMM peer: its StoreList and VarStore records, a copy of the
//    preferred area as its non-volatile image (as it read the flash itself),
//    an erased volatile image, its sync bytes and ready function, and
//    "NvramMailBox" in its runtime variables;
//  - the SMM copy of the runtime-services table (inside SMRAM, outside it, or
//    none), the crypto service, the communication-buffer validator, the board
//    settings service, a firmware volume with the optional defaults file, the
//    CMOS on 0x70/0x71 and a Super I/O chip on 0x2E/0x2F.
// Between PowerOn and StartDriver a test may change any of them (for example
// make the mailbox point into SMRAM).
//
// The machine's Driver is the one the published entries act on while it is
// selected (Select(); every call of the machine selects it first), so several
// machines can live in one process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/driver.h"
#include "driver/startup.h"
#include "host/board.h"
#include "host/cmos.h"
#include "host/comm_validator.h"
#include "host/crypto_service.h"
#include "host/flash.h"
#include "host/peer.h"
#include "host/platform.h"
#include "host/superio.h"
#include "platform/runtime_services.h"
#include "writer/replacement.h"

namespace host {

// Where the SMM configuration table's runtime-services entry points.
enum class RuntimeTablePlace { InSmram, OutsideSmram, None };

struct MachineOptions {
  // The flash image file; created erased when missing, else it must hold FlashSize bytes.
  std::string ImagePath;
  // Instead of the file: the flash region is this memory of the caller's
  // (RegionSize bytes: FlashSize, or just enough for the areas), which must
  // outlive the machine.  It is read at every power-on and every program and
  // erase reaches it as it happens, so the caller always sees what the part holds.
  uint8_t* FlashMemory = nullptr;
  // With FlashMemory: told of every range a program or erase changed there,
  // in the part's order, to keep it elsewhere (a file); see Flash::KeepHook.
  Flash::KeepHook FlashKeep;
  // With FlashMemory: the open file FlashMemory is a private mapping of, the
  // region's first byte at FlashFileOffset, no byte changed since; the
  // driver's and the peer's reads of whole areas then map the file's pages
  // (Flash::MapReadsFrom).  -1: none.
  int FlashFile = -1;
  uint64_t FlashFileOffset = 0;
  UINT64 FlashBase = 0xFF000000;
  // Bytes of the flash region; 0: just enough for the areas.
  UINT64 FlashSize = 0;

  // The store hand-over block.  Without it the main store is 0x30000 bytes in
  // memory only and no flash is stood up.
  bool StoreHob = true;
  UINT64 MainOffset = 0;      // of the main area in the region
  bool TwoAreas = true;
  std::optional<UINT64> BackupOffset;  // default: right behind the main area
  UINT32 AreaSize = 0x20000;
  UINT32 StoreFlags = 0;
  // The block's fields exactly as handed over, instead of those above (for bad blocks).
  std::optional<UINT64> HobMainArea;
  std::optional<UINT64> HobBackupArea;
  std::optional<UINT32> HobSize;

  // The memory-space descriptor (the flash window): the flash region unless given.
  std::optional<UINT64> WindowBase;
  std::optional<UINT64> WindowLength;

  // The raw section of the factory defaults file in a firmware volume.
  std::optional<std::vector<uint8_t>> DefaultsFile;

  bool Peer = true;          // the peer and its "NvramMailBox"
  bool CommValidator = true;
  bool Crypto = true;
  bool BoardService = true;
  RuntimeTablePlace RuntimeTable = RuntimeTablePlace::InSmram;
  size_t SmramSize = kDefaultSmramSize;
  bool SmramPageFill = true;  // host::Memory::SetPageFill
};

class Machine {
 public:
  explicit Machine(MachineOptions options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // PowerOn, then StartDriver; answers the image entry's status.
  EFI_STATUS Boot();
  // Stands up the firmware around a fresh driver (powering off first if on).
  void PowerOn();
  // Runs the driver's image entry.
  EFI_STATUS StartDriver();
  // Everything goes but the flash file, the CMOS and the board service.
  void PowerOff();
  bool PoweredOn() const { return fw_ != nullptr; }
  // The last image entry's status (EFI_NOT_STARTED before one ran).
  EFI_STATUS BootStatus() const { return bootStatus_; }

  // ---- requests ----
  // Raises the SMI for the driver's handler with a buffer outside SMRAM.
  EFI_STATUS Communicate(void* buffer, UINTN* size);
  // Sends COMM_EXIT_BOOT_SERVICES and then ends the firmware's boot services;
  // answers the status the driver wrote.
  EFI_STATUS ExitBootServices();
  // Installs the SMM ready-to-lock protocol: the driver's notification runs.
  void ReadyToLock();
  // The published interfaces, located as another SMM driver would (null when absent).
  const VariableServicesProtocol* SmmVariable();
  const VariableServicesProtocol* DriverVariable();
  const StoreReplacementProtocol* StoreReplacement();
  const RuntimeAccessControlTable* RuntimeAccess();
  EFI_RUNTIME_SERVICES* SmmRuntimeServices() { return runtimeTable_; }
  // Makes this machine's driver the one the published entries act on.
  void Select();
  // Compacts the main store as the driver does when it fills: the store is
  // first checked against its medium (and recovered), then rewritten from a
  // compacted copy of its live variables.  The peer's copy is not refreshed.
  EFI_STATUS CompactMainStore();

  // ---- the parts (valid while powered on, except the lasting ones) ----
  Firmware& Fw() { return *fw_; }
  Driver& D() { return *driver_; }
  Flash* FlashPart() { return flash_.get(); }
  Peer* PeerDriver() { return peer_.get(); }
  CommValidator* Validator() { return validator_.get(); }
  HostCryptoService* Crypto() { return crypto_.get(); }
  SuperIo& SuperIoChip() { return *superIo_; }
  BoardSettings& Board() { return *board_; }  // lasting
  Cmos& CmosRam() { return *cmos_; }          // lasting

  MachineOptions& Options() { return options_; }  // changes take effect at the next PowerOn
  UINT64 MainArea() const;
  UINT64 BackupArea() const;  // 0 with one area
  // StoreFlags as the HOB list holds them now (the driver clears STORE_FLAG_RESET_DEFAULTS there).
  UINT32 HobStoreFlags();
  // The flash region's bytes (read from the part, no counters).
  std::vector<uint8_t> FlashBytes() const;
  // Bytes of the flash region: FlashSize, or the areas rounded up to whole blocks.
  UINT64 RegionSize() const;

 private:
  class SuperIoPort;
  void StandUpFlash();
  void StandUpHobList();
  void StandUpPeer();
  void StandUpRuntimeTable();

  MachineOptions options_;
  std::shared_ptr<Cmos> cmos_;
  std::unique_ptr<BoardSettings> board_;

  std::unique_ptr<Firmware> fw_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<Flash> flash_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<CommValidator> validator_;
  std::unique_ptr<HostCryptoService> crypto_;
  std::shared_ptr<SuperIo> superIo_;
  EFI_RUNTIME_SERVICES* runtimeTable_ = nullptr;
  std::unique_ptr<EFI_RUNTIME_SERVICES> outsideTable_;
  EFI_STATUS bootStatus_ = EFI_NOT_STARTED;
};

}  // namespace host
