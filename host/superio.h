// A Super I/O chip on the index/data port pair 0x2E/0x2F, as a device of the
// host port bus (attach it with fw.Ports().Attach({0x2E, 0x2F}, chip)).
//
// Behaviour, as a board's chip answers:
//  - Configuration mode is closed at power-on (unless the test opens it).  While
//    it is closed the chip ignores data-port writes and data-port reads give
//    0xFF; index-port writes only feed the entry-key detector: two 0x87 in a row
//    open configuration mode.
//  - While it is open, an index-port write sets the register index, except
//    0xAA, which closes configuration mode.  Data-port accesses reach the
//    register at the index: 0x07 is the logical-device select; 0x00-0x2F are
//    the chip's global registers; 0x30-0xFF belong to the selected logical device.
//  - Registers power on as 0x00 unless a test presets them.
//  - Every access the chip sees is recorded in order, whatever the mode (the
//    bus records the accesses of every port, the delay port 0xED included).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/port_io.h"

namespace host {

class SuperIo : public PortDevice {
 public:
  static constexpr UINT16 kIndexPort = 0x2E;
  static constexpr UINT16 kDataPort = 0x2F;

  explicit SuperIo(bool configurationOpen = false) : open_(configurationOpen) {}

  // Ports other than 0x2E/0x2F are not this chip's: reads give 0xFF, writes are dropped.
  UINT8 Read(UINT16 port) override;
  void Write(UINT16 port, UINT8 value) override;

  bool ConfigurationOpen() const { return open_; }
  void SetConfigurationOpen(bool open) { open_ = open; }
  UINT8 SelectedDevice() const { return global_[0x07]; }

  // A logical device's register (0x30-0xFF), or a global one (below 0x30, any device).
  UINT8 Register(UINT8 device, UINT8 reg) const;
  void SetRegister(UINT8 device, UINT8 reg, UINT8 value);

  // The most recent accesses the chip saw (see PortLog).
  std::vector<PortAccess> Log() const { return log_.Entries(); }
  void ClearLog() { log_.Clear(); }

 private:
  UINT8& Slot(UINT8 device, UINT8 reg);

  bool open_;
  bool keyHalf_ = false;  // one 0x87 seen while closed
  UINT8 index_ = 0;
  std::array<UINT8, 0x30> global_{};
  std::array<std::array<UINT8, 0x100>, 0x100> devices_{};
  PortLog log_;
};

}  // namespace host
