// SmiHandlers: the SMI handler registry.  Raising an SMI calls the handlers
// registered under its GUID with the communication buffer, as the SMM core
// does for a software SMI with a communication header of that GUID.
#pragma once

#include <memory>
#include <vector>

#include "host/guid.h"
#include "platform/platform.h"

namespace host {

class SmiHandlers {
 public:
  // Null handler or GUID: EFI_INVALID_PARAMETER (the host has no root handlers).
  EFI_STATUS Register(SmiHandlerFn handler, const EFI_GUID* handlerGuid, EFI_HANDLE* dispatchHandle);
  EFI_STATUS Unregister(EFI_HANDLE dispatchHandle);
  // Calls every handler under the GUID in registration order with a null
  // context and the buffer as given (in firmware the buffer lies outside
  // SMRAM and is not copied).  Answers the status of the last handler
  // called, EFI_NOT_FOUND when none is registered.
  EFI_STATUS Raise(const EFI_GUID& handlerGuid, void* commBuffer, UINTN* commBufferSize);
  size_t CountFor(const EFI_GUID& handlerGuid) const;
  uint64_t Raised() const { return raised_; }

 private:
  struct Entry {
    SmiHandlerFn Handler;
    EFI_GUID Guid;
    bool Live;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
  uint64_t raised_ = 0;
};

}  // namespace host
