// PortBus: byte-wide port I/O with pluggable device models.
//
// Every access is logged in order, whether or not a device claims the port,
// so a test can compare the exact sequence the driver produced.  The log
// keeps the most recent accesses, at least PortLog::kKept and never more
// than twice that (a machine left running for days does not grow with it); the
// counters count every access.  A port that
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

// The most recent accesses, in order: at least kKept of them, at most twice
// that (the older half goes once the log is full), so that appending stays
// cheap and the memory bounded.
class PortLog {
 public:
  static constexpr size_t kKept = size_t(1) << 16;
  void Add(const PortAccess& a);
  const std::vector<PortAccess>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }
  uint64_t Total() const { return total_; }

 private:
  std::vector<PortAccess> entries_;
  uint64_t total_ = 0;
};

class PortBus {
 public:
  // A later attach of the same port replaces the earlier device there.
  void Attach(std::initializer_list<UINT16> ports, std::shared_ptr<PortDevice> device);
  void Detach(UINT16 port) { devices_.erase(port); }

  UINT8 Read8(UINT16 port);
  void Write8(UINT16 port, UINT8 value);

  // The most recent accesses (see PortLog).
  const std::vector<PortAccess>& Log() const { return log_.Entries(); }
  // The accesses to the given ports only, in order.
  std::vector<PortAccess> LogFor(std::initializer_list<UINT16> ports) const;
  void ClearLog() { log_.Clear(); }
  // Every access since the bus was made.
  uint64_t Accesses() const { return log_.Total(); }

 private:
  std::map<UINT16, std::shared_ptr<PortDevice>> devices_;
  PortLog log_;
};

}  // namespace host
