/*
 * Runs the driver's image entry and compacts the main store on request. The entry's status is
 * kept, and compaction is refused unless it was no error.
 */
#include "host/machine.h"

#include <stdexcept>

#include "writer/compaction.h"
#include "writer/scratch.h"

namespace host {

EFI_STATUS Machine::StartDriver() {
  if (!PoweredOn()) throw std::logic_error("machine: StartDriver while powered off");
  Select();
  bootStatus_ = VariableImageEntry(*driver_, reinterpret_cast<EFI_HANDLE>(this));
  return bootStatus_;
}

EFI_STATUS Machine::CompactMainStore() {
  if (!PoweredOn() || EFI_ERROR(bootStatus_)) return EFI_NOT_STARTED;
  Select();
  Driver& d = *driver_;
  VarStore* nv = d.Store.List.NvStore;
  // A store without a Device has no medium to rewrite.
  if (nv == nullptr || nv->Device == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS s = CheckAndRecoverStore(d, nv);
  if (EFI_ERROR(s)) return s;
  VarStore compacted{};
  s = BuildCompactedStore(d, *nv, nullptr, nullptr, compacted, nullptr);
  if (EFI_ERROR(s)) return s;
  s = CommitCompactedStore(d, *nv, compacted, nv->Device);
  // Runs after a failed commit too, as `s` is returned only afterwards.
  ScratchGive(d, compacted.Begin);
  return s;
}

EFI_STATUS Machine::Boot() {
  PowerOn();
  return StartDriver();
}

}  // namespace host
