#include "host/machine.h"

#include <stdexcept>

namespace host {

EFI_STATUS Machine::StartDriver() {
  if (!PoweredOn()) throw std::logic_error("machine: StartDriver while powered off");
  Select();
  bootStatus_ = VariableImageEntry(*driver_, reinterpret_cast<EFI_HANDLE>(this));
  return bootStatus_;
}

EFI_STATUS Machine::Boot() {
  PowerOn();
  return StartDriver();
}

}  // namespace host
