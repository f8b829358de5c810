// ProtocolDatabase: handles carrying protocol interfaces keyed by GUID, with
// install notifications; ConfigurationTables: GUID-keyed table pointers.
//
// One database stands for the SMM protocol database, another for the boot
// services' one.  Semantics follow UEFI / PI:
//  - Install with *handle null makes a new handle; a handle carries a GUID at
//    most once (EFI_INVALID_PARAMETER otherwise); a null interface is a valid
//    tag protocol (the SMM ready-to-lock protocol is one).
//  - Locate answers the interface installed first among those present.
//  - A notification registered for a GUID runs for every install of that GUID
//    after the registration, in registration order, inside Install; installs
//    that happened before the registration do not trigger it (PI's
//    SmmRegisterProtocolNotify behaves so: drivers look for an existing
//    instance themselves).
//  - A handle whose last protocol is uninstalled is no handle any more.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/guid.h"
#include "platform/platform.h"

namespace host {

class ProtocolDatabase {
 public:
  explicit ProtocolDatabase(std::string name) : name_(std::move(name)) {}
  ProtocolDatabase(const ProtocolDatabase&) = delete;
  ProtocolDatabase& operator=(const ProtocolDatabase&) = delete;

  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface);
  // Installs on a new handle and answers it (null on failure).
  EFI_HANDLE InstallNew(const EFI_GUID& protocol, void* interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& protocol);
  EFI_STATUS Locate(const EFI_GUID& protocol, void** interface) const;
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID& protocol, void** interface) const;
  // Handles carrying the protocol, in install order.
  std::vector<EFI_HANDLE> HandlesFor(const EFI_GUID& protocol) const;
  EFI_STATUS RegisterNotify(const EFI_GUID& protocol, ProtocolNotifyFn notify);

  bool IsHandle(EFI_HANDLE handle) const;
  size_t NotifyCount(const EFI_GUID& protocol) const;
  const std::string& Name() const { return name_; }

 private:
  struct Handle {
    bool Live = true;
  };
  struct Entry {
    Handle* Owner;
    EFI_GUID Protocol;
    void* Interface;
  };
  struct Notify {
    EFI_GUID Protocol;
    ProtocolNotifyFn Fn;
  };

  std::string name_;
  std::vector<std::unique_ptr<Handle>> handles_;  // never freed, so no address is reused
  std::vector<Entry> entries_;                    // install order
  std::vector<Notify> notifies_;
};

class ConfigurationTables {
 public:
  // A null table removes the entry (EFI_NOT_FOUND when there is none); an
  // existing GUID gets the new table.
  EFI_STATUS Install(const EFI_GUID& guid, void* table, UINTN size = 0);
  void* Find(const EFI_GUID& guid) const;
  // Size given at install; 0 when absent or not given.
  UINTN SizeOf(const EFI_GUID& guid) const;
  size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    EFI_GUID Guid;
    void* Table;
    UINTN Size;
  };
  std::vector<Entry> entries_;
};

}  // namespace host
