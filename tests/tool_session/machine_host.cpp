/*
 * Boots a host::Machine over a scratch copy of the request's flash bytes and presents it through
 * one object that is booted driver, transport and session access at once. Boot fills the scratch
 * file, builds the machine's options from the request and starts it. Calls that run the driver end
 * with Sync, which copies the machine's flash into the caller's vector, so that vector must
 * outlive the driver.
 */
#include "machine_host.h"

#include <cstring>
#include <fstream>

#include "driver/comm_buffer.h"
#include "host/machine.h"
#include "smmvar/session_access.h"

namespace {

class MachineDriver : public smmvar::BootedDriver, public smmvar::Transport, public smmvar::SessionAccess {
 public:
  MachineDriver(host::MachineOptions options, smmvar::Bytes& flash) : machine_(std::move(options)), flash_(flash) {}
  // The copy follows the power-off so that it holds the flash's final contents.
  ~MachineDriver() override {
    machine_.PowerOff();
    Sync();
  }
  EFI_STATUS Start() { return machine_.Boot(); }

  smmvar::Transport& Comm() override { return *this; }
  EFI_STATUS CompactMainStore() override {
    EFI_STATUS s = machine_.CompactMainStore();
    Sync();
    return s;
  }
  smmvar::SessionAccess* Session() override { return this; }

  bool Communicate(void* buffer, size_t size) override {
    uint64_t command = 0;
    // The command is saved first because the answer overwrites the same 8 bytes. A shorter buffer
    // leaves it 0, which is not the exit command.
    if (size >= 8) std::memcpy(&command, buffer, 8);
    UINTN n = size;
    EFI_STATUS s = machine_.Communicate(buffer, &n);
    uint64_t answer = 0;
    if (size >= 8) std::memcpy(&answer, buffer, 8);
    if (command == COMM_EXIT_BOOT_SERVICES && answer == EFI_SUCCESS) machine_.Fw().ExitBootServices();
    Sync();
    return s != EFI_NOT_FOUND;  // no handler registered: the SMI reached nobody
  }
  EFI_STATUS SignalReadyToLock() override {
    machine_.ReadyToLock();
    Sync();
    return EFI_SUCCESS;
  }

  const VariableServicesProtocol* SmmVariableServices() override { return machine_.SmmVariable(); }
  const RuntimeAccessControlTable* RuntimeAccessControl() override { return machine_.RuntimeAccess(); }
  bool CommunicateAt(uint8_t* bytes, size_t size, unsigned misalign) override {
    // The uint64_t vector has an 8-aligned base, so the offset alone sets the misalignment. Size
    // 44 with misalign 4 gives 55 / 8 + 1 = 7 words, and the request fills bytes 4 to 47 of 56.
    std::vector<uint64_t> words((size + misalign + 7) / 8 + 1, 0);
    uint8_t* at = reinterpret_cast<uint8_t*>(words.data()) + misalign;
    if (size) std::memcpy(at, bytes, size);
    UINTN n = size;
    EFI_STATUS s = machine_.Communicate(at, &n);
    if (size) std::memcpy(bytes, at, size);
    Sync();
    return s != EFI_NOT_FOUND;
  }

 private:
  void Sync() {
    std::vector<uint8_t> now = machine_.FlashBytes();
    // A read of another length is dropped, so the caller's vector keeps its size.
    if (now.size() == flash_.size()) flash_ = now;
  }
  host::Machine machine_;
  smmvar::Bytes& flash_;
};

}  // namespace

std::unique_ptr<smmvar::BootedDriver> MachineSessionHost::Boot(const smmvar::BootRequest& request, EFI_STATUS& status,
                                                               std::string& reason) {
  ++boots;
  {
    // The inner scope closes the stream, putting the bytes on disk before the machine opens the
    // file.
    std::ofstream out(scratch_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(request.flash->data()), std::streamsize(request.flash->size()));
  }
  host::MachineOptions o;
  o.ImagePath = scratch_;
  o.FlashSize = request.flash->size();
  o.MainOffset = request.region.mainOffset;
  o.TwoAreas = request.region.backupOffset.has_value();
  if (o.TwoAreas) o.BackupOffset = *request.region.backupOffset;
  o.AreaSize = UINT32(request.region.areaSize);
  o.StoreFlags = request.storeFlags;
  if (request.defaultsFile) o.DefaultsFile = *request.defaultsFile;
  auto d = std::make_unique<MachineDriver>(o, *request.flash);
  status = d->Start();
  if (EFI_ERROR(status)) {
    reason = "the driver's image entry failed";
    // Dropping d here still powers off and syncs, so the caller's bytes can change even when the
    // boot fails.
    return nullptr;
  }
  return d;
}
