/*
 * Keeps SMI handlers in registration order and dispatches by GUID. A dispatch handle is the
 * address of its entry, and unregistering only clears Live, so that address stays valid.
 */
#include "host/smi.h"

namespace host {

EFI_STATUS SmiHandlers::Register(SmiHandlerFn handler, const EFI_GUID* handlerGuid, EFI_HANDLE* dispatchHandle) {
  if (handler == nullptr || handlerGuid == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  entries_.push_back(std::make_unique<Entry>(Entry{handler, *handlerGuid, true}));
  *dispatchHandle = entries_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS SmiHandlers::Unregister(EFI_HANDLE dispatchHandle) {
  for (auto& e : entries_) {
    if (e.get() == dispatchHandle && e->Live) {
      e->Live = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS SmiHandlers::Raise(const EFI_GUID& handlerGuid, void* commBuffer, UINTN* commBufferSize) {
  raised_ += 1;
  EFI_STATUS status = EFI_NOT_FOUND;
  // A handler may register another; index instead of iterating.
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry* e = entries_[i].get();
    // The loop reads the vector's size on each turn, so a handler registered during this raise
    // under the same GUID also runs in it. A handler may unregister itself through e, since the
    // entry is not freed.
    if (e->Live && SameGuid(e->Guid, handlerGuid)) status = e->Handler(e, nullptr, commBuffer, commBufferSize);
  }
  return status;
}

size_t SmiHandlers::CountFor(const EFI_GUID& handlerGuid) const {
  size_t n = 0;
  for (const auto& e : entries_) n += e->Live && SameGuid(e->Guid, handlerGuid);
  return n;
}

}  // namespace host
