// PortBus: byte-wide port I/O with pluggable device models.
//
// Every access is logged in order, whether or not a device claims the port,
// so a test can compare the exact sequence the driver produced.  A port that
// no device claims reads 0xFF (a floating bus) and ignores writes.  Device
// models (the Super I/O on 0x2E/0x2F, a CMOS on 0x70/0x71, ...) implement
// PortDevice and are attached to the ports they decode.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "platform/uefi.h"

namespace host {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual UINT8 Read(UINT16 port) = 0;
  virtual void Write(UINT16 port, UINT8 value) = 0;
};

struct PortAccess {
  bool IsWrite;
  UINT16 Port;
  UINT8 Value;  // written, or answered to the read
  bool operator==(const PortAccess&) const = default;
};

class PortBus {
 public:
  // A later attach of the same port replaces the earlier device there.
  void Attach(std::initializer_list<UINT16> ports, std::shared_ptr<PortDevice> device);
  void Detach(UINT16 port) { devices_.erase(port); }

  UINT8 Read8(UINT16 port);
  void Write8(UINT16 port, UINT8 value);

  const std::vector<PortAccess>& Log() const { return log_; }
  // The accesses to the given ports only, in order.
  std::vector<PortAccess> LogFor(std::initializer_list<UINT16> ports) const;
  void ClearLog() { log_.clear(); }

 private:
  std::map<UINT16, std::shared_ptr<PortDevice>> devices_;
  std::vector<PortAccess> log_;
};

}  // namespace host
