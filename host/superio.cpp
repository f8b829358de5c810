#include "host/superio.h"

namespace host {

UINT8& SuperIo::Slot(UINT8 device, UINT8 reg) {
  if (reg < global_.size()) return global_[reg];
  return devices_[device][reg];
}

UINT8 SuperIo::Register(UINT8 device, UINT8 reg) const {
  if (reg < global_.size()) return global_[reg];
  return devices_[device][reg];
}

void SuperIo::SetRegister(UINT8 device, UINT8 reg, UINT8 value) { Slot(device, reg) = value; }

UINT8 SuperIo::Read(UINT16 port) {
  UINT8 value = 0xFF;
  if (port == kDataPort && open_) value = Slot(global_[0x07], index_);
  log_.Add({false, port, value});
  return value;
}

void SuperIo::Write(UINT16 port, UINT8 value) {
  log_.Add({true, port, value});
  if (port == kIndexPort) {
    if (!open_) {
      // Two entry keys in a row open configuration mode; anything else starts over.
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
