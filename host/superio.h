// A Super I/O chip on the index/data port pair 0x2E/0x2F.
//
// Fault model and behaviour, as a board's chip answers:
//  - Configuration mode is closed at power-on (unless the test opens it).  While
//    it is closed the chip ignores data-port writes and data-port reads give
//    0xFF; index-port writes only feed the entry-key detector: two 0x87 in a row
//    open configuration mode.
//  - While it is open, an index-port write sets the register index, except
//    0xAA, which closes configuration mode.  Data-port accesses reach the
//    register at the index: 0x07 is the logical-device select; 0x00-0x2F are
//    the chip's global registers; 0x30-0xFF belong to the selected logical device.
//  - Registers power on as 0x00 unless a test presets them.
//  - Every access, on either port, is recorded in order, whatever the mode.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace host {

struct ChipAccess {
  bool write;
  uint16_t port;
  uint8_t value;  // written, or returned by the read
  bool operator==(const ChipAccess&) const = default;
};

class SuperIo {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kDataPort = 0x2F;

  explicit SuperIo(bool configurationOpen = false) : open_(configurationOpen) {}

  // Port accesses; ports other than 0x2E/0x2F are not this chip's (reads 0xFF).
  uint8_t Read(uint16_t port);
  void Write(uint16_t port, uint8_t value);

  bool ConfigurationOpen() const { return open_; }
  void SetConfigurationOpen(bool open) { open_ = open; }
  uint8_t SelectedDevice() const { return global_[0x07]; }

  // A logical device's register (0x30-0xFF), or a global one (below 0x30, any device).
  uint8_t Register(uint8_t device, uint8_t reg) const;
  void SetRegister(uint8_t device, uint8_t reg, uint8_t value);

  const std::vector<ChipAccess>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }

 private:
  uint8_t& Slot(uint8_t device, uint8_t reg);

  bool open_;
  bool keyHalf_ = false;  // one 0x87 seen while closed
  uint8_t index_ = 0;
  std::array<uint8_t, 0x30> global_{};
  std::array<std::array<uint8_t, 0x100>, 0x100> devices_{};
  std::vector<ChipAccess> log_;
};

}  // namespace host
