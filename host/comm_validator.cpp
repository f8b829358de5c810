/*
 * Connects a protocol function that has no context argument to a CommValidator object through
 * gSlots: the constructor claims a slot and installs the entry point compiled for it, and that
 * entry point forwards to Check, which counts and judges the buffer.
 */
#include "host/comm_validator.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "host/platform.h"

namespace host {

namespace {

std::array<CommValidator*, CommValidator::kMaxValidators> gSlots{};

template <int I>
EFI_STATUS EFIAPI SlotEntry(const void* buffer, UINT64 size) {
  CommValidator* v = gSlots[I];
  return v != nullptr ? v->Check(buffer, size) : EFI_NOT_STARTED;
}

template <int... I>
constexpr std::array<EFI_STATUS(EFIAPI*)(const void*, UINT64), sizeof...(I)> Entries(
    std::integer_sequence<int, I...>) {
  return {&SlotEntry<I>...};
}

constexpr auto kEntries = Entries(std::make_integer_sequence<int, CommValidator::kMaxValidators>{});

}  // namespace

CommValidator::CommValidator(Firmware& fw) : fw_(fw), slot_(-1) {
  for (int i = 0; i < kMaxValidators; ++i) {
    if (gSlots[i] == nullptr) {
      slot_ = i;
      break;
    }
  }
  if (slot_ < 0) throw std::logic_error("too many host CommValidators at once");
  // The slot is filled before the protocol is installed, so the entry point has its object from
  // the first possible call.
  gSlots[slot_] = this;
  protocol_.ValidateBuffer = kEntries[slot_];
  handle_ = fw_.Smm().InstallNew(COMM_BUFFER_VALIDATOR_PROTOCOL_GUID, &protocol_);
  if (handle_ == nullptr) {
    // A throwing constructor runs no destructor, so the slot is given back by hand.
    gSlots[slot_] = nullptr;
    throw std::logic_error("could not install the CommValidator protocol");
  }
}

CommValidator::~CommValidator() {
  (void)fw_.Smm().Uninstall(handle_, COMM_BUFFER_VALIDATOR_PROTOCOL_GUID);
  gSlots[slot_] = nullptr;
}

EFI_STATUS CommValidator::Check(const void* buffer, UINT64 size) {
  ++calls_;
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  // Compares the last byte, not the end: 0x10 bytes at 0xFFFFFFFFFFFFFFF0 fit, 0x11 bytes wrap to
  // 0.
  const bool wraps = size != 0 && start + (size - 1) < start;
  if (refuseAll_ || buffer == nullptr || wraps || fw_.Mem().OverlapsSmram(buffer, size)) {
    ++refused_;
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

}  // namespace host
