#include "session_fake.h"

#include <cstdlib>
#include <cstring>

FakeSessionHost* FakeSessionHost::current = nullptr;

namespace {

EFI_STATUS EFIAPI FakeGet(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, void* data) {
  auto& f = *FakeSessionHost::current;
  return f.smmGet ? f.smmGet(name, guid, attributes, dataSize, data) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FakeNext(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  auto& f = *FakeSessionHost::current;
  return f.smmNext ? f.smmNext(nameSize, name, guid) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FakeSet(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, void* data) {
  auto& f = *FakeSessionHost::current;
  return f.smmSet ? f.smmSet(name, guid, attributes, dataSize, data) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FakeQuery(UINT32 attributes, UINT64* a, UINT64* b, UINT64* c) {
  auto& f = *FakeSessionHost::current;
  return f.smmQuery ? f.smmQuery(attributes, a, b, c) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FakeAllowAll(BOOLEAN allowAll) {
  FakeSessionHost::current->allowAll.push_back(allowAll);
  return EFI_SUCCESS;
}

const VariableServicesProtocol kFakeServices = {FakeGet, FakeNext, FakeSet, FakeQuery};
const RuntimeAccessControlTable kFakeRuntimeAccess = {FakeAllowAll};

class FakeBooted : public smmvar::BootedDriver, public smmvar::Transport, public smmvar::SessionAccess {
 public:
  // Counted in liveDrivers until destroyed, so a test can see how many drivers exist at once. The
  // driver keeps a reference to the host and must not outlive it.
  explicit FakeBooted(FakeSessionHost& host) : host_(host) { ++host_.liveDrivers; }
  ~FakeBooted() override { --host_.liveDrivers; }

  smmvar::Transport& Comm() override { return *this; }
  EFI_STATUS CompactMainStore() override { return EFI_UNSUPPORTED; }
  smmvar::SessionAccess* Session() override { return host_.offerAccess ? this : nullptr; }

  bool Communicate(void* buffer, size_t size) override {
    host_.Deliver(static_cast<uint8_t*>(buffer), size, false);
    return true;
  }
  EFI_STATUS SignalReadyToLock() override {
    ++host_.readyToLock;
    return host_.readyToLockStatus;
  }

  const VariableServicesProtocol* SmmVariableServices() override {
    return host_.offerSmmServices ? &kFakeServices : nullptr;
  }
  const RuntimeAccessControlTable* RuntimeAccessControl() override { return &kFakeRuntimeAccess; }
  bool CommunicateAt(uint8_t* bytes, size_t size, unsigned misalign) override {
    // Placed as the contract says: misalign bytes past a multiple of 8.
    std::vector<uint64_t> words((size + misalign + 7) / 8 + 1, 0);
    // For 44 bytes at misalign 4 the vector has (44 + 4 + 7) / 8 + 1 = 7 words, 56 bytes for the
    // 48 in use.
    uint8_t* at = reinterpret_cast<uint8_t*>(words.data()) + misalign;
    if (size) std::memcpy(at, bytes, size);
    host_.Deliver(at, size, true);
    // The responder answered in the placed copy, so the answer has to be carried back to the
    // caller's bytes.
    if (size) std::memcpy(bytes, at, size);
    return true;
  }

 private:
  FakeSessionHost& host_;
};

}  // namespace

FakeSessionHost::FakeSessionHost() {
  if (current) std::abort();  // one at a time: the static tables reach it
  current = this;
}

FakeSessionHost::~FakeSessionHost() { current = nullptr; }

void FakeSessionHost::Deliver(uint8_t* buffer, size_t size, bool placed) {
  // Copied before comm runs, since comm may overwrite the request with its answer.
  sent.push_back({smmvar::Bytes(buffer, buffer + size), unsigned(reinterpret_cast<uintptr_t>(buffer) % 8), placed});
  if (comm) comm(buffer, size);
}

std::unique_ptr<smmvar::BootedDriver> FakeSessionHost::Boot(const smmvar::BootRequest& request, EFI_STATUS& status,
                                                            std::string& reason) {
  ++boots;
  const smmvar::StoreRegion& r = request.region;
  flashAtBoot.emplace_back(request.flash.begin() + long(r.mainOffset),
                           request.flash.begin() + long(r.mainOffset + r.areaSize));
  if (boots == failBootNumber) {
    status = EFI_VOLUME_CORRUPTED;
    reason = "no valid area";
    return nullptr;
  }
  if (writeOnBoot) {
    const uint64_t at = r.mainOffset + r.areaSize - size_t(boots);
    request.flash[at] = uint8_t(boots);
    if (request.sink) request.sink->Keep(at, request.flash.data() + at, 1);
  }
  status = EFI_SUCCESS;
  return std::make_unique<FakeBooted>(*this);
}
