// host::Cmos: the battery-backed CMOS RAM of the real-time clock behind ports
// 0x70 (index) and 0x71 (data), as a PortDevice for the host's PortBus.
//
// Behaviour, as the part answers:
//  - A write to 0x70 selects a register: its low 7 bits are the index, bit 7
//    the NMI mask (kept, not interpreted).  Reads of 0x70 answer 0xFF.
//  - A read or write of 0x71 reaches the selected one of 128 registers.
//  - Registers power on as 0x00 unless a test presets them; the content
//    survives a machine's power cycles (the battery), so a Machine keeps one
//    Cmos for its whole life.
#pragma once

#include <array>
#include <cstdint>

#include "host/port_io.h"

namespace host {

class Cmos : public PortDevice {
 public:
  static constexpr UINT16 kIndexPort = 0x70;
  static constexpr UINT16 kDataPort = 0x71;
  static constexpr size_t kRegisters = 128;

  UINT8 Read(UINT16 port) override;
  void Write(UINT16 port, UINT8 value) override;

  UINT8 Register(UINT8 index) const { return ram_[index % kRegisters]; }
  void SetRegister(UINT8 index, UINT8 value) { ram_[index % kRegisters] = value; }
  UINT8 SelectedIndex() const { return index_; }
  bool NmiMasked() const { return nmiMasked_; }

 private:
  UINT8 index_ = 0;
  bool nmiMasked_ = false;
  std::array<UINT8, kRegisters> ram_{};
};

}  // namespace host
