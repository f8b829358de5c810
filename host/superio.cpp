#include "host/superio.h"

namespace host {

uint8_t& SuperIo::Slot(uint8_t device, uint8_t reg) {
  if (reg < global_.size()) return global_[reg];
  return devices_[device][reg];
}

uint8_t SuperIo::Register(uint8_t device, uint8_t reg) const {
  if (reg < global_.size()) return global_[reg];
  return devices_[device][reg];
}

void SuperIo::SetRegister(uint8_t device, uint8_t reg, uint8_t value) { Slot(device, reg) = value; }

uint8_t SuperIo::Read(uint16_t port) {
  uint8_t value = 0xFF;
  if (port == kDataPort && open_) value = Slot(global_[0x07], index_);
  log_.push_back({false, port, value});
  return value;
}

void SuperIo::Write(uint16_t port, uint8_t value) {
  log_.push_back({true, port, value});
  if (port == kIndexPort) {
    if (!open_) {
      // Two entry keys in a row open configuration mode; anything else resets.
      if (value == 0x87 && keyHalf_) {
        open_ = true;
        keyHalf_ = false;
      } else {
        keyHalf_ = (value == 0x87);
      }
      return;
    }
    if (value == 0xAA) {
      open_ = false;
      return;
    }
    index_ = value;
    return;
  }
  if (port == kDataPort && open_) Slot(global_[0x07], index_) = value;
}

}  // namespace host
