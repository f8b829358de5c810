// VariableLockList (see store/lock_list.h).
#include "store/lock_list.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "store/lookup.h"

namespace {

// Keeps an append-only list of variable names in one SMM pool block and refuses writes to them
// later. Start-up allocates the block, requests append entries until ready-to-lock, and the check
// walks them only from then on, so adding and enforcing never overlap. Both sides share the
// header: NextFree and EntryCount bound the walk.
inline uintptr_t A(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Whether the entry's name equals `name`, both terminated; the entry's name is
// read only inside the entry's `room` bytes of name space.
bool SameName(const UINT8* entryName, UINT64 room, const CHAR16* name) {
  // Compared byte-wise through ReadU16. The terminator must match too, so a prefix is no match,
  // and padding after it is never compared.
  const UINT8* given = reinterpret_cast<const UINT8*>(name);
  for (UINT64 k = 0; k + 2 <= room; k += 2) {
    UINT16 a = ReadU16(entryName + k);
    if (a != ReadU16(given + k)) return false;
    if (a == 0) return true;
  }
  return false;
}

}  // namespace

EFI_STATUS InitVariableLockList(Driver& d) {
  const PlatformOps* p = d.Platform;
  if (p == nullptr || p->SmmAllocatePool == nullptr) return EFI_OUT_OF_RESOURCES;
  void* block = nullptr;
  EFI_STATUS s =
      p->SmmAllocatePool(p->Context, EfiRuntimeServicesData, VARIABLE_LOCK_LIST_SIZE, &block);
  if (EFI_ERROR(s)) return s;
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* list = static_cast<UINT8*>(block);
  WriteU64(list + offsetof(VariableLockListHeader, NextFree),
           A(list) + sizeof(VariableLockListHeader));
  WriteU64(list + offsetof(VariableLockListHeader, Limit), VARIABLE_LOCK_LIST_LIMIT);
  WriteU64(list + offsetof(VariableLockListHeader, EntryCount), 0);
  // Stored only once the header is complete; after a failed allocation it stays null, so lock
  // requests fail and the check lets every name pass.
  d.Store.VariableLockList = list;
  return EFI_SUCCESS;
}

EFI_STATUS RequestVariableLock(Driver& d, const CHAR16* name, const EFI_GUID* guid) {
  if (guid == nullptr || name == nullptr || ReadU16(name) == 0) return EFI_INVALID_PARAMETER;
  if (d.ReadyToLockReached) return EFI_ACCESS_DENIED;
  UINT8* list = d.Store.VariableLockList;
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT64 nextFree = ReadU64(list + offsetof(VariableLockListHeader, NextFree));
  UINT64 limit = ReadU64(list + offsetof(VariableLockListHeader, Limit));
  // Signed, so a NextFree past the limit gives a negative room, refused below, instead of a huge
  // one.
  INT64 room = INT64(A(list) + limit - nextFree);
  if (room <= INT64(sizeof(VariableLockEntryHeader))) return EFI_OUT_OF_RESOURCES;
  UINT64 nameRoom = UINT64(room) - sizeof(VariableLockEntryHeader);
  UINT64 n = NameSize(name, nameRoom);
  if (n > nameRoom) return EFI_OUT_OF_RESOURCES;
  // The four-character name "Boot" takes n = 10 bytes with its terminator: 10 + 24 + 7 = 41,
  // rounded down to 40.
  UINT64 entrySize = (n + sizeof(VariableLockEntryHeader) + 7) & ~UINT64(7);
  UINT8* entry = list + (nextFree - A(list));
  WriteU64(entry + offsetof(VariableLockEntryHeader, EntrySize), entrySize);
  CopyMem(entry + offsetof(VariableLockEntryHeader, Guid), guid, sizeof(EFI_GUID));
  CopyMem(entry + sizeof(VariableLockEntryHeader), name, n);
  // The header moves only after the entry is filled in; every refusal above returns before the
  // first write.
  WriteU64(list + offsetof(VariableLockListHeader, NextFree), nextFree + entrySize);
  UINT64 count = ReadU64(list + offsetof(VariableLockListHeader, EntryCount));
  WriteU64(list + offsetof(VariableLockListHeader, EntryCount), count + 1);
  return EFI_SUCCESS;
}

EFI_STATUS CheckVariableLockList(Driver& d, const CHAR16* name, const EFI_GUID* guid) {
  UINT8* list = d.Store.VariableLockList;
  if (list == nullptr || !d.ReadyToLockReached || !d.Store.LockListEnforced) return EFI_SUCCESS;
  if (name == nullptr || guid == nullptr) return EFI_SUCCESS;  // nothing to match
  UINT64 count = ReadU64(list + offsetof(VariableLockListHeader, EntryCount));
  UINT64 used = ReadU64(list + offsetof(VariableLockListHeader, NextFree)) - A(list);
  // Also catches a NextFree below the block, where the subtraction wraps to a huge value.
  if (used > VARIABLE_LOCK_LIST_SIZE) used = VARIABLE_LOCK_LIST_SIZE;
  UINT64 at = sizeof(VariableLockListHeader);
  for (UINT64 i = 0; i < count; ++i) {
    if (at + sizeof(VariableLockEntryHeader) > used) break;
    const UINT8* entry = list + at;
    UINT64 size = ReadU64(entry + offsetof(VariableLockEntryHeader, EntrySize));
    // A size under 24 could stall the walk or make the name room wrap; `used - at` cannot wrap
    // after the test above.
    if (size < sizeof(VariableLockEntryHeader) || size > used - at) break;
    if (GuidEquals(entry + offsetof(VariableLockEntryHeader, Guid), guid) &&
        SameName(entry + sizeof(VariableLockEntryHeader), size - sizeof(VariableLockEntryHeader),
                 name))
      return EFI_WRITE_PROTECTED;
    at += size;
  }
  return EFI_SUCCESS;
}
