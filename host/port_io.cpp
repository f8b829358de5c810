#include "host/port_io.h"

#include <algorithm>

namespace host {

std::vector<PortAccess> PortLog::Entries() const {
  std::vector<PortAccess> out;
  out.reserve(Size());
  for (uint64_t n = total_ - Size(); n < total_; ++n) out.push_back(ring_[size_t(n % kKept)]);
  return out;
}

void PortBus::Attach(std::initializer_list<UINT16> ports, std::shared_ptr<PortDevice> device) {
  // The ports share one device object, so an index/data pair works on the same state.
  for (UINT16 p : ports) devices_[p] = device;
}

UINT8 PortBus::Read8(UINT16 port) {
  auto it = devices_.find(port);
  UINT8 v = it == devices_.end() ? 0xFF : it->second->Read(port);
  log_.Add({false, port, v});
  return v;
}

void PortBus::Write8(UINT16 port, UINT8 value) {
  log_.Add({true, port, value});
  auto it = devices_.find(port);
  if (it != devices_.end()) it->second->Write(port, value);
}

std::vector<PortAccess> PortBus::LogFor(std::initializer_list<UINT16> ports) const {
  std::vector<PortAccess> out;
  for (const PortAccess& a : log_.Entries())
    if (std::find(ports.begin(), ports.end(), a.Port) != ports.end()) out.push_back(a);
  return out;
}

}  // namespace host
