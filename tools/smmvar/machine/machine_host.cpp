#include "smmvar/machine/machine_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "driver/comm_buffer.h"
#include "host/machine.h"
#include "smmvar/machine/session_access.h"
#include "state/varstore.h"
#include "writer/area.h"

namespace smmvar {

namespace {

// Whether a flash change of [offset, offset + length) (offsets into the
// region) needs no order against the changes before it: it lies wholly in an
// area that no start-up takes (its state is not valid: erased, or being
// written by a compaction), past that area's header.  Nothing there counts
// until the area's state byte, in the header, is written, and that write is
// ordered after everything before it.  The header itself, an area in service
// and any range outside the areas are always ordered.
bool Unordered(const uint8_t* region, const std::vector<uint64_t>& areas, uint64_t areaSize, uint64_t offset,
               uint64_t length) {
  for (uint64_t area : areas) {
    if (offset < area || offset - area >= areaSize || length > areaSize - (offset - area)) continue;
    if (offset - area < AREA_HEADER_READ_LIMIT || areaSize < AREA_HEADER_READ_LIMIT) return false;
    return !AreaStateValid(AreaState(region + area));
  }
  return false;
}

// One booted machine: its communication buffer, its ready-to-lock signal and
// the SMM-side doors a session uses.
class MachineDriver : public BootedDriver, public Transport, public SessionAccess {
 public:
  MachineDriver(host::MachineOptions options, FlashSink* sink, std::shared_ptr<const uint64_t> changes)
      : machine_(std::move(options)), sink_(sink), changes_(std::move(changes)) {}
  ~MachineDriver() override {
    machine_.PowerOff();
    (void)Flushed();
  }

  host::Machine& Machine() { return machine_; }

  Transport& Comm() override { return *this; }
  EFI_STATUS CompactMainStore() override {
    const EFI_STATUS s = machine_.CompactMainStore();
    return Flushed() || EFI_ERROR(s) ? s : EFI_DEVICE_ERROR;
  }
  // The end of a request: every change the driver made is on disk.
  bool Flushed() { return sink_ == nullptr || sink_->Flush(); }
  SessionAccess* Session() override { return this; }
  bool FlashChanged() const override { return *changes_ != 0; }
  std::vector<StatusCode> TakeStatusCodes() override {
    host::StatusCodes& log = machine_.Fw().StatusCodeLog();
    std::vector<StatusCode> out;
    for (const host::StatusCodeRecord& r : log.Records()) out.push_back({r.Type, r.Value});
    log.Clear();
    return out;
  }

  // ---- Transport ----
  bool Communicate(void* buffer, size_t size) override {
    UINT64 command = 0;
    if (size >= sizeof command) std::memcpy(&command, buffer, sizeof command);
    UINTN n = size;
    if (machine_.Communicate(buffer, &n) == EFI_NOT_FOUND) return false;  // no handler registered
    // A change that could not be made durable shows as the file's failure.
    (void)Flushed();
    // The operating system ends the firmware's boot services right after it
    // told the driver so; from then on the driver must not call them.
    if (command == COMM_EXIT_BOOT_SERVICES && size == sizeof command) {
      UINT64 status;
      std::memcpy(&status, buffer, sizeof status);
      if (status == EFI_SUCCESS && !machine_.Fw().BootServicesEnded()) machine_.Fw().ExitBootServices();
    }
    return true;
  }
  EFI_STATUS SignalReadyToLock() override {
    machine_.ReadyToLock();
    return Flushed() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  // ---- SessionAccess ----
  const VariableServicesProtocol* SmmVariableServices() override { return machine_.SmmVariable(); }
  const RuntimeAccessControlTable* RuntimeAccessControl() override { return machine_.RuntimeAccess(); }
  bool CommunicateAt(uint8_t* bytes, size_t size, unsigned misalign) override {
    // Ordinary process memory lies outside the simulated SMRAM, as a buffer
    // of the operating system does.
    std::vector<uint64_t> room((size + 7) / 8 + 2);
    uint8_t* at = reinterpret_cast<uint8_t*>(room.data()) + (misalign & 7);
    if (size) std::memcpy(at, bytes, size);
    UINTN n = size;
    if (machine_.Communicate(at, &n) == EFI_NOT_FOUND) return false;
    (void)Flushed();
    if (size) std::memcpy(bytes, at, size);
    return true;
  }

 private:
  host::Machine machine_;
  FlashSink* sink_;
  std::shared_ptr<const uint64_t> changes_;  // programs and erases of the flash, counted by its Keep hook
};

// The volatile Secure Boot mode variables a firmware's boot-time set-up
// creates (see machine_host.h).  A variable that exists is left alone, and a
// refusal is not an error of the boot: the command sees what the driver has.
void CreateSecureBootModeVariables(Transport& t) {
  Client c(t);
  Bytes data;
  auto exists = [&](const char16_t* name, const EFI_GUID& g, Bytes& out) {
    return c.GetVariable(name, g, nullptr, out) == EFI_SUCCESS;
  };
  const bool pkEnrolled = exists(u"PK", kGlobalVariableGuid, data);
  bool enabled = true;
  if (exists(u"SecureBootSetup", kSecureBootSetupGuid, data) && !data.empty()) enabled = (data[0] & 1) != 0;
  uint8_t vendorKeys = 1;
  if (exists(u"VendorKeysNv", kVendorKeysNvGuid, data) && data.size() == 1) vendorKeys = data[0];
  const struct {
    const char16_t* name;
    uint8_t value;
  } vars[] = {
      {u"SetupMode", uint8_t(pkEnrolled ? 0 : 1)},
      {u"SecureBoot", uint8_t(pkEnrolled && enabled ? 1 : 0)},
      {u"VendorKeys", vendorKeys},
  };
  for (const auto& v : vars) {
    if (exists(v.name, kGlobalVariableGuid, data)) continue;
    (void)c.SetVariable(v.name, kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        Bytes{v.value});
  }
}

std::string BootFailureReason(EFI_STATUS status, uint32_t storeFlags) {
  const bool readOnly = (storeFlags & STORE_FLAG_MEMORY_ONLY) != 0;
  switch (status) {
    case EFI_VOLUME_CORRUPTED:
      return readOnly ? "no store area is valid, and a read-only boot does not repair it"
                      : "no store area is valid";
    case EFI_INVALID_PARAMETER:
      return "the store areas do not match the hand-over block (an area's volume length differs from the area size?)";
    case EFI_OUT_OF_RESOURCES:
      return "the store is too large for the machine's SMRAM";
    case EFI_DEVICE_ERROR:
      return "the flash refused an operation";
    default:
      return "start-up failed";
  }
}

}  // namespace

std::unique_ptr<BootedDriver> MachineHost::Boot(const BootRequest& request, EFI_STATUS& status, std::string& reason) {
  status = EFI_SUCCESS;
  reason.clear();
  const StoreRegion& r = request.region;
  if (request.flash.empty() || r.areaSize == 0 || r.areaSize > UINT32_MAX) {
    status = EFI_INVALID_PARAMETER;
    reason = "no store region to boot over";
    return nullptr;
  }
  // The flash region spans the store areas only: from the first area's start
  // to the end of the last one.
  const uint64_t begin = r.backupOffset ? std::min(r.mainOffset, *r.backupOffset) : r.mainOffset;
  const uint64_t end = std::max(r.mainOffset, r.backupOffset.value_or(r.mainOffset)) + r.areaSize;
  if (end > request.flash.size() || end < begin) {
    status = EFI_INVALID_PARAMETER;
    reason = "the store areas reach past the end of the image";
    return nullptr;
  }
  host::MachineOptions o;
  o.FlashMemory = request.flash.data() + begin;
  // Every change is counted and, under a writing boot, kept by the sink.
  auto changes = std::make_shared<uint64_t>(0);
  {
    FlashSink* sink = request.sink;
    std::vector<uint64_t> areas = {r.mainOffset - begin};
    if (r.backupOffset) areas.push_back(*r.backupOffset - begin);
    o.FlashKeep = [sink, begin, memory = o.FlashMemory, areas, areaSize = r.areaSize, changes](uint64_t offset,
                                                                                              uint64_t length) {
      ++*changes;
      if (!sink) return true;
      return Unordered(memory, areas, areaSize, offset, length)
                 ? sink->KeepUnordered(begin + offset, memory + offset, length)
                 : sink->Keep(begin + offset, memory + offset, length);
    };
  }
  if (request.flashFile >= 0) {
    o.FlashFile = request.flashFile;
    o.FlashFileOffset = begin;
  }
  o.FlashBase = kMachineFlashBase;
  o.FlashSize = end - begin;
  o.MainOffset = r.mainOffset - begin;
  o.TwoAreas = r.backupOffset.has_value();
  if (r.backupOffset) o.BackupOffset = *r.backupOffset - begin;
  o.AreaSize = uint32_t(r.areaSize);
  o.StoreFlags = request.storeFlags;
  if (request.defaultsFile && !request.defaultsFile->empty()) o.DefaultsFile = *request.defaultsFile;
  // Room in SMRAM for the driver's images, its three scratch stores and its
  // own pools, however large the areas are.
  o.SmramSize = std::max<size_t>(host::kDefaultSmramSize, size_t(8 * r.areaSize + 0x400000));
  // SMRAM is reserved, not filled: only the pages the driver uses are touched.
  o.SmramPageFill = false;

  std::unique_ptr<MachineDriver> driver;
  try {
    driver = std::make_unique<MachineDriver>(o, request.sink, changes);
    status = driver->Machine().Boot();
    if (!driver->Flushed()) status = EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  } catch (const std::exception& e) {
    status = EFI_DEVICE_ERROR;
    reason = std::string("the host machine could not be stood up: ") + e.what();
    return nullptr;
  }
  if (EFI_ERROR(status)) {
    reason = BootFailureReason(status, request.storeFlags);
    return nullptr;
  }
  CreateSecureBootModeVariables(*driver);
  return driver;
}

}  // namespace smmvar
