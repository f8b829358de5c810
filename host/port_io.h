// PortBus: byte-wide port I/O with pluggable device models.
//
// Every access is logged in order, whether or not a device claims the port,
// so a test can compare the exact sequence the driver produced.  The log
// keeps the most recent PortLog::kKept accesses in a ring laid out when the
// log is made (a machine left running for days does not grow with it, and no
// access moves or allocates memory); the counters count every access.  A port that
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

// The most recent kKept accesses, in order.  The ring is sized and touched
// when the log is made, so that an access costs the same whether it is the
// first, the kKept-th or the billionth: no growth, no move of the older
// entries, no page touched for the first time.
class PortLog {
 public:
  static constexpr size_t kKept = size_t(1) << 16;
  PortLog() : ring_(kKept) {}
  void Add(const PortAccess& a) {
    ring_[size_t(total_ % kKept)] = a;
    ++total_;
  }
  // The kept accesses since the last Clear, oldest first.
  std::vector<PortAccess> Entries() const;
  size_t Size() const { return size_t(total_ - first_ < kKept ? total_ - first_ : kKept); }
  void Clear() { first_ = total_; }
  uint64_t Total() const { return total_; }

 private:
  std::vector<PortAccess> ring_;
  uint64_t total_ = 0;
  uint64_t first_ = 0;  // the number of the first access since the last Clear
};

class PortBus {
 public:
  // A later attach of the same port replaces the earlier device there.
  void Attach(std::initializer_list<UINT16> ports, std::shared_ptr<PortDevice> device);
  void Detach(UINT16 port) { devices_.erase(port); }

  UINT8 Read8(UINT16 port);
  void Write8(UINT16 port, UINT8 value);

  // The most recent accesses (see PortLog).
  std::vector<PortAccess> Log() const { return log_.Entries(); }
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
