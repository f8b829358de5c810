/*
 * Two GUID-keyed registries kept as vectors and searched linearly. In ProtocolDatabase a handle is
 * the address of a small heap object, and entries tie that address to a GUID and an interface.
 * Install records the entry before it runs matching notifications; Uninstall retires a handle with
 * its last entry, which IsHandle then reports to the methods that take a handle.
 * ConfigurationTables keeps at most one entry for a GUID.
 */
#include "host/protocols.h"

#include <algorithm>

namespace host {

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  Handle* owner;
  if (*handle == nullptr) {
    // The address is the handle value, and holding the object by pointer keeps it fixed while the
    // vector grows.
    handles_.push_back(std::make_unique<Handle>());
    owner = handles_.back().get();
  } else {
    // IsHandle only compares addresses, so an unknown pointer is rejected before it is used as a
    // Handle.
    if (!IsHandle(*handle)) return EFI_INVALID_PARAMETER;
    owner = static_cast<Handle*>(*handle);
    for (const Entry& e : entries_)
      if (e.Owner == owner && SameGuid(e.Protocol, protocol)) return EFI_INVALID_PARAMETER;
  }
  entries_.push_back({owner, protocol, interface});
  *handle = owner;
  // A notification may install or register further; walk a copy.
  std::vector<Notify> notifies = notifies_;
  // The entry and *handle are already set, so a callback can look up this handle's interface; its
  // status is dropped and cannot undo the install. A notification registered during this loop is
  // not in the copy and misses this install.
  for (const Notify& n : notifies)
    if (SameGuid(n.Protocol, protocol)) (void)n.Fn(&protocol, interface, owner);
  return EFI_SUCCESS;
}

EFI_HANDLE ProtocolDatabase::InstallNew(const EFI_GUID& protocol, void* interface) {
  EFI_HANDLE h = nullptr;
  return Install(&h, protocol, interface) == EFI_SUCCESS ? h : nullptr;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID& protocol) {
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto* owner = static_cast<Handle*>(handle);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.Owner == owner && SameGuid(e.Protocol, protocol); });
  if (it == entries_.end()) return EFI_NOT_FOUND;
  entries_.erase(it);
  bool any = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Owner == owner; });
  // The object stays allocated, so a later Install with this stale handle fails with
  // EFI_INVALID_PARAMETER instead of reviving it.
  if (!any) owner->Live = false;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID& protocol, void** interface) const {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const Entry& e : entries_) {
    // A tag protocol gives EFI_SUCCESS with a null interface, so callers must test the status, not
    // the pointer.
    if (SameGuid(e.Protocol, protocol)) {
      *interface = e.Interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID& protocol, void** interface) const {
  if (interface == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  for (const Entry& e : entries_) {
    if (e.Owner == handle && SameGuid(e.Protocol, protocol)) {
      *interface = e.Interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;  // UEFI: the handle does not support the protocol
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesFor(const EFI_GUID& protocol) const {
  std::vector<EFI_HANDLE> out;
  // No handle appears twice, because Install refuses a second entry with the same owner and GUID.
  for (const Entry& e : entries_)
    if (SameGuid(e.Protocol, protocol)) out.push_back(e.Owner);
  return out;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID& protocol, ProtocolNotifyFn notify) {
  if (notify == nullptr) return EFI_INVALID_PARAMETER;
  notifies_.push_back({protocol, notify});
  return EFI_SUCCESS;
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const {
  for (const auto& h : handles_)
    if (h.get() == handle) return h->Live;
  return false;
}

size_t ProtocolDatabase::NotifyCount(const EFI_GUID& protocol) const {
  return size_t(std::count_if(notifies_.begin(), notifies_.end(),
                              [&](const Notify& n) { return SameGuid(n.Protocol, protocol); }));
}

// ---- configuration tables -------------------------------------------------------------

EFI_STATUS ConfigurationTables::Install(const EFI_GUID& guid, void* table, UINTN size) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return SameGuid(e.Guid, guid); });
  if (table == nullptr) {
    if (it == entries_.end()) return EFI_NOT_FOUND;
    entries_.erase(it);
    return EFI_SUCCESS;
  }
  if (it != entries_.end()) {
    it->Table = table;
    // The size is overwritten too: replacing a 64-byte table without passing a size makes SizeOf
    // answer 0.
    it->Size = size;
  } else {
    entries_.push_back({guid, table, size});
  }
  return EFI_SUCCESS;
}

void* ConfigurationTables::Find(const EFI_GUID& guid) const {
  for (const Entry& e : entries_)
    if (SameGuid(e.Guid, guid)) return e.Table;
  return nullptr;
}

UINTN ConfigurationTables::SizeOf(const EFI_GUID& guid) const {
  for (const Entry& e : entries_)
    if (SameGuid(e.Guid, guid)) return e.Size;
  return 0;
}

}  // namespace host
