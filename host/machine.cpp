#include "host/machine.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "driver/comm_buffer.h"
#include "host/hob.h"
#include "secureboot/secureboot_guids.h"
#include "writer/area.h"
#include "writer/compaction.h"
#include "writer/init_stores.h"

namespace host {

// The Super I/O chip model on the port bus.
class Machine::SuperIoPort : public PortDevice {
 public:
  explicit SuperIoPort(std::shared_ptr<SuperIo> chip) : chip_(std::move(chip)) {}
  UINT8 Read(UINT16 port) override { return chip_->Read(port); }
  void Write(UINT16 port, UINT8 value) override { chip_->Write(port, value); }

 private:
  // Shared with Machine::superIo_, so the chip lives as long as either the adapter on the bus or
  // the machine holds it.
  std::shared_ptr<SuperIo> chip_;
};

namespace {

// The header a peer expects of a store it found no area for: the area the SMM
// driver formats (a 72-byte volume header and the file header).
constexpr UINT32 kFormattedHeaderSize = AREA_FV_HEADER_LENGTH + AREA_FILE_HEADER_SIZE;

}  // namespace

// The CMOS and the board are made here and not in PowerOn, which is why their contents survive a
// power cycle.
Machine::Machine(MachineOptions options)
    : options_(std::move(options)), cmos_(std::make_shared<Cmos>()), board_(std::make_unique<BoardSettings>()) {}

Machine::~Machine() { PowerOff(); }

UINT64 Machine::MainArea() const { return options_.FlashBase + options_.MainOffset; }

UINT64 Machine::BackupArea() const {
  if (!options_.TwoAreas) return 0;
  // With the default options this is 0xFF000000 + 0 + 0x20000 = 0xFF020000.
  return options_.FlashBase + options_.BackupOffset.value_or(options_.MainOffset + options_.AreaSize);
}

UINT64 Machine::RegionSize() const {
  if (options_.FlashSize != 0) return options_.FlashSize;
  UINT64 end = options_.MainOffset + options_.AreaSize;
  // `end` is an offset into the region, so the flash base is taken off the backup's address again.
  // The maximum covers a backup placed below the main area. The defaults give 0x20000 + 0x20000 =
  // 0x40000 before the rounding to whole blocks.
  if (options_.TwoAreas) end = std::max(end, BackupArea() - options_.FlashBase + options_.AreaSize);
  return (end + Flash::kBlockSize - 1) / Flash::kBlockSize * Flash::kBlockSize;
}

// ---- power -----------------------------------------------------------------------------

void Machine::PowerOn() {
  PowerOff();
  FirmwareOptions fo;
  fo.SmramSize = options_.SmramSize;
  fo.PageFill = options_.SmramPageFill;
  fw_ = std::make_unique<Firmware>(fo);
  driver_ = std::make_unique<Driver>();
  driver_->Platform = fw_->Ops();

  if (options_.StoreHob) StandUpFlash();
  StandUpHobList();
  StandUpRuntimeTable();
  if (options_.Peer) StandUpPeer();
  if (options_.CommValidator) validator_ = std::make_unique<CommValidator>(*fw_);
  if (options_.Crypto) {
    crypto_ = std::make_unique<HostCryptoService>();
    fw_->Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, crypto_->Interface());
  }
  if (options_.BoardService) fw_->SmmTables().Install(BOARD_SETTINGS_SERVICE_GUID, board_->Service());
  if (options_.DefaultsFile) fw_->AddFirmwareVolume().AddRawFile(DEFAULTS_FILE_GUID, *options_.DefaultsFile);

  fw_->Ports().Attach({Cmos::kIndexPort, Cmos::kDataPort}, cmos_);
  superIo_ = std::make_shared<SuperIo>();
  fw_->Ports().Attach({SuperIo::kIndexPort, SuperIo::kDataPort}, std::make_shared<SuperIoPort>(superIo_));
  bootStatus_ = EFI_NOT_STARTED;
}

void Machine::StandUpFlash() {
  if (options_.FlashMemory != nullptr) {
    flash_ = std::make_unique<Flash>(options_.FlashMemory, options_.FlashBase, RegionSize(), options_.FlashKeep);
    if (options_.FlashFile >= 0)
      flash_->MapReadsFrom(options_.FlashFile, options_.FlashFileOffset,
                           [this](const void* p, uint64_t n) { return fw_->Mem().InSmram(p, size_t(n)); });
  } else {
    flash_ = std::make_unique<Flash>(options_.ImagePath, options_.FlashBase, RegionSize());
  }
  fw_->Smm().InstallNew(FLASH_ACCESS_PROTOCOL_GUID, flash_->Protocol());
  UINT64 base = options_.WindowBase.value_or(options_.FlashBase);
  UINT64 length = options_.WindowLength.value_or(RegionSize());
  if (length != 0) fw_->MemorySpace().Add(base, length);
}

void Machine::StandUpHobList() {
  HobListBuilder hobs;
  hobs.AddHandoffInfo();
  if (options_.StoreHob) {
    // The block's data, from its offset 24 on.
    std::vector<uint8_t> data(sizeof(StoreHob) - kGuidHobDataOffset, 0);
    // The overrides reach only the block. MainArea, BackupArea and AreaSize go on describing the
    // real layout for the flash and the peer, so a bad block can be handed over on top of a good
    // flash.
    UINT64 main = options_.HobMainArea.value_or(MainArea());
    UINT64 backup = options_.HobBackupArea.value_or(BackupArea());
    UINT32 size = options_.HobSize.value_or(options_.AreaSize);
    // offsetof counts from the start of the block, header and GUID included, while `data` begins
    // behind those 24 bytes; hence the subtraction.
    std::memcpy(data.data() + offsetof(StoreHob, MainArea) - kGuidHobDataOffset, &main, 8);
    std::memcpy(data.data() + offsetof(StoreHob, BackupArea) - kGuidHobDataOffset, &backup, 8);
    std::memcpy(data.data() + offsetof(StoreHob, Size) - kGuidHobDataOffset, &size, 4);
    std::memcpy(data.data() + offsetof(StoreHob, StoreFlags) - kGuidHobDataOffset, &options_.StoreFlags, 4);
    hobs.AddGuidExtension(STORE_HOB_GUID, data);
  }
  fw_->InstallHobList(hobs.Build());
}

void Machine::StandUpRuntimeTable() {
  switch (options_.RuntimeTable) {
    case RuntimeTablePlace::InSmram: {
      void* p = nullptr;
      if (fw_->Mem().AllocatePool(MemKind::SmmPool, EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES), &p) !=
          EFI_SUCCESS)
        throw std::runtime_error("machine: no SMRAM for the runtime-services table");
      // Pool memory arrives filled with a pattern, not zeroed, so the service pointers have to be
      // cleared to read as null.
      std::memset(p, 0, sizeof(EFI_RUNTIME_SERVICES));
      runtimeTable_ = static_cast<EFI_RUNTIME_SERVICES*>(p);
      break;
    }
    case RuntimeTablePlace::OutsideSmram:
      outsideTable_ = std::make_unique<EFI_RUNTIME_SERVICES>();
      std::memset(outsideTable_.get(), 0, sizeof(EFI_RUNTIME_SERVICES));
      // Here outsideTable_ owns the table and runtimeTable_ only points to it; in the SMRAM case
      // runtimeTable_ is the sole record of a pool block that PowerOff gives back.
      runtimeTable_ = outsideTable_.get();
      break;
    case RuntimeTablePlace::None:
      return;
  }
  runtimeTable_->Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  runtimeTable_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  fw_->SmmTables().Install(SMM_RUNTIME_SERVICES_TABLE_GUID, runtimeTable_, sizeof(EFI_RUNTIME_SERVICES));
}

void Machine::StandUpPeer() {
  if (!options_.StoreHob) {
    peer_ = std::make_unique<Peer>(MEMORY_STORE_SIZE, 0);
  } else {
    // The peer read the flash itself: its copy is the area the flash prefers,
    // chosen from the areas' headers and then read whole, once.
    UINT64 size = options_.AreaSize;
    const bool headers = size >= AREA_HEADER_READ_LIMIT;
    std::vector<uint8_t> mainHeader(AREA_HEADER_READ_LIMIT, 0xFF), backupHeader(AREA_HEADER_READ_LIMIT, 0xFF);
    if (headers) flash_->PeekRange(MainArea(), mainHeader.data(), AREA_HEADER_READ_LIMIT);
    UINT8 mainState = headers ? AreaState(mainHeader.data()) : AREA_INVALID;
    UINT8 backupState = AREA_INVALID;
    if (options_.TwoAreas && headers) {
      flash_->PeekRange(BackupArea(), backupHeader.data(), AREA_HEADER_READ_LIMIT);
      backupState = AreaState(backupHeader.data());
    }
    bool backupValid = false;
    bool useMain = PreferMainArea(mainState, backupState, &backupValid);
    if (useMain || backupValid) {
      UINT32 h = AreaHeaderLength(useMain ? mainHeader.data() : backupHeader.data());
      peer_ = std::make_unique<Peer>(size, h == 0 ? kFormattedHeaderSize : h + AREA_FILE_HEADER_SIZE, Peer::kVolatileSize,
                                     [&](UINT8* to) { flash_->PeekRange(useMain ? MainArea() : BackupArea(), to, size, true); });
    } else {
      peer_ = std::make_unique<Peer>(size, kFormattedHeaderSize);
    }
  }
  peer_->Publish(fw_->Runtime());
}

void Machine::PowerOff() {
  if (!PoweredOn()) return;
  if (gDriver == driver_.get()) gDriver = nullptr;
  // The validator uninstalls itself from the firmware: it goes first.
  validator_.reset();
  crypto_.reset();
  peer_.reset();
  driver_.reset();
  if (options_.RuntimeTable == RuntimeTablePlace::InSmram && runtimeTable_ != nullptr)
    (void)fw_->Mem().FreePool(MemKind::SmmPool, runtimeTable_);
  runtimeTable_ = nullptr;
  outsideTable_.reset();
  superIo_.reset();
  fw_.reset();
  // The memory keeps what this power-on changed: its pages are no longer the file's.
  if (flash_ && flash_->ChangedMappedPages()) options_.FlashFile = -1;
  flash_.reset();
}

// ---- requests ---------------------------------------------------------------------------

void Machine::Select() {
  if (driver_) gDriver = driver_.get();
}

EFI_STATUS Machine::Communicate(void* buffer, UINTN* size) {
  Select();
  return fw_->RaiseSmi(DRIVER_GUID, buffer, size);
}

EFI_STATUS Machine::ExitBootServices() {
  // One 8-byte word carries the request in and the status out. The status of the SMI itself is
  // dropped, so if the handler leaves the word alone the caller gets the request code back.
  UINT64 request = COMM_EXIT_BOOT_SERVICES;
  UINTN size = sizeof request;
  (void)Communicate(&request, &size);
  fw_->ExitBootServices();
  return request;
}

void Machine::ReadyToLock() {
  Select();
  // The interface is null because the installation itself is the signal.
  fw_->Smm().InstallNew(SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
}

namespace {

// Turns a failed lookup into null. The cast from void* checks nothing, so each caller has to pair
// the GUID with the right interface type.
template <typename T>
const T* Locate(Firmware& fw, const EFI_GUID& guid) {
  void* p = nullptr;
  return fw.Smm().Locate(guid, &p) == EFI_SUCCESS ? static_cast<const T*>(p) : nullptr;
}

}  // namespace

const VariableServicesProtocol* Machine::SmmVariable() {
  Select();
  return Locate<VariableServicesProtocol>(*fw_, SMM_VARIABLE_PROTOCOL_GUID);
}
const VariableServicesProtocol* Machine::DriverVariable() {
  Select();
  return Locate<VariableServicesProtocol>(*fw_, DRIVER_GUID);
}
const StoreReplacementProtocol* Machine::StoreReplacement() {
  Select();
  return Locate<StoreReplacementProtocol>(*fw_, STORE_REPLACEMENT_PROTOCOL_GUID);
}
const RuntimeAccessControlTable* Machine::RuntimeAccess() {
  Select();
  // Looked up among the SMM configuration tables, not in the protocol database like the three
  // above.
  return static_cast<const RuntimeAccessControlTable*>(fw_->SmmTables().Find(RUNTIME_ACCESS_CONTROL_GUID));
}

// ---- views ----------------------------------------------------------------------------------

UINT32 Machine::HobStoreFlags() {
  UINT8* p = fw_->HobList();
  if (p == nullptr) return 0;
  for (;;) {
    UINT16 type, length;
    std::memcpy(&type, p, 2);
    std::memcpy(&length, p + 2, 2);
    // A length below 8 ends the search as the end block does: with a length of 0, `p` would never
    // move on and the loop would not finish.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < kHobHeaderSize) return 0;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(*reinterpret_cast<const EFI_GUID*>(p + 8), STORE_HOB_GUID)) {
      UINT32 flags;
      // StoreFlags is counted from the start of the block, so `p` is used as it stands, without
      // skipping header and GUID.
      std::memcpy(&flags, p + offsetof(StoreHob, StoreFlags), 4);
      return flags;
    }
    p += length;
  }
}

std::vector<uint8_t> Machine::FlashBytes() const {
  if (flash_) return flash_->Snapshot();
  if (options_.FlashMemory != nullptr)
    return std::vector<uint8_t>(options_.FlashMemory, options_.FlashMemory + RegionSize());
  // Powered off: the file holds what the part held.
  std::ifstream in(options_.ImagePath, std::ios::binary);
  // A file that cannot be opened yields an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace host
