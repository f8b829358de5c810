#include "services/set_variable.h"

#include "platform/mem.h"
#include "platform/ucs2.h"
#include "services/core_write.h"
#include "services/pipeline.h"
#include "state/driver.h"
#include "store/lookup.h"
#include "writer/status_codes.h"

namespace {

bool IsVariable(const CHAR16* name, const EFI_GUID* guid, const CHAR16* wantName,
                const EFI_GUID& wantGuid) {
  return name != nullptr && guid != nullptr && GuidEquals(guid, &wantGuid) &&
         NameEquals(name, wantName);
}

// The pipeline write of one byte into the lock variable, for the keyed paths.
EFI_STATUS StoreLockValue(Driver& d, UINT8 value) {
  return SetVariablePipeline(d, MOR_LOCK_NAME, &MOR_LOCK_GUID, MOR_ATTRIBUTES, 1, &value);
}

EFI_STATUS CheckLockVariable(Driver& d, UINT32 attributes, UINT64 size, const void* data) {
  ServicesState& s = d.Services;
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes == 0 || size == 0 || data == nullptr) return EFI_WRITE_PROTECTED;  // a deletion
  if (attributes != MOR_ATTRIBUTES) return EFI_INVALID_PARAMETER;
  if (size != 1 && size != 8) return EFI_INVALID_PARAMETER;

  if (s.MorLockState == 0) {
    if (size == 8) {
      s.MorLockState = 1;
      s.MorLockKey = ReadU64(data);
      return StoreLockValue(d, 2);
    }
    UINT8 value = *static_cast<const UINT8*>(data);
    if (value == 0) return EFI_UNSUPPORTED;  // the pipeline stores 0
    if (value == 1) {
      s.MorLockState = 1;
      return EFI_UNSUPPORTED;  // the pipeline stores 1
    }
    return EFI_INVALID_PARAMETER;
  }

  // Locked.  A held key may be tried once; a zero key counts as no key.
  if (size == 8 && s.MorLockKey != 0) {
    bool match = ReadU64(data) == s.MorLockKey;
    s.MorLockKey = 0;
    if (!match) return Refuse(d, STATUS_REFUSED_MOR_LOCK, EFI_ACCESS_DENIED);  // locked without key until the next start
    s.MorLockState = 0;
    return StoreLockValue(d, 0);
  }
  return Refuse(d, STATUS_REFUSED_MOR_LOCK, EFI_ACCESS_DENIED);
}

EFI_STATUS CheckControlVariable(Driver& d, UINT32 attributes, UINT64 size, const void* data) {
  // Neither other attributes nor a deletion while the check is active.
  if (attributes != MOR_ATTRIBUTES || size != 1) return EFI_INVALID_PARAMETER;
  if (data != nullptr) {
    UINT8 value = *static_cast<const UINT8*>(data);
    // Accepted values: 0x00, 0x01 and 0x11.
    if ((value & ~0x11) != 0 || value == 0x10) return EFI_INVALID_PARAMETER;
  }
  if (d.Services.MorLockState == 1) return Refuse(d, STATUS_REFUSED_MOR_LOCK, EFI_ACCESS_DENIED);
  return EFI_UNSUPPORTED;  // the pipeline stores it
}

}  // namespace

EFI_STATUS CheckMorLock(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                        UINT64 dataSize, const void* data) {
  if (!d.Services.MorLockActive) return EFI_UNSUPPORTED;
  if (IsVariable(name, guid, MOR_LOCK_NAME, MOR_LOCK_GUID)) {
    return CheckLockVariable(d, attributes, dataSize, data);
  }
  if (IsVariable(name, guid, MOR_CONTROL_NAME, MOR_CONTROL_GUID)) {
    return CheckControlVariable(d, attributes, dataSize, data);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS SetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                       UINT64 dataSize, const void* data) {
  EFI_STATUS status = CheckMorLock(d, name, guid, attributes, dataSize, data);
  if (status != EFI_UNSUPPORTED) return status;
  return SetVariablePipeline(d, name, guid, attributes, dataSize, data);
}

EFI_STATUS SmmSetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                          UINT64 dataSize, const void* data) {
  d.Store.LockListEnforced = false;
  EFI_STATUS status = SetVariable(d, name, guid, attributes, dataSize, data);
  // Not the earlier value: outside this call the list is always enforced.
  d.Store.LockListEnforced = true;
  return status;
}

EFI_STATUS OnReadyToLock(Driver& d) {
  d.ReadyToLockReached = true;

  // The lock variable starts every boot unlocked.  Neither write below is
  // looked at: the check is armed whatever the store made of them.  Both are
  // the driver's own: one that does not fit is skipped, and drops nothing.
  const OwnWriteScope own(d);
  const UINT8 zero = 0;
  (void)SetVariablePipeline(d, MOR_LOCK_NAME, &MOR_LOCK_GUID, MOR_ATTRIBUTES, 1, &zero);

  // The control variable is created once; an existing value is left alone.
  UINTN size = 0;
  if (GetVariable(d, MOR_CONTROL_NAME, &MOR_CONTROL_GUID, nullptr, &size, nullptr) ==
      EFI_NOT_FOUND) {
    (void)SetVariablePipeline(d, MOR_CONTROL_NAME, &MOR_CONTROL_GUID, MOR_ATTRIBUTES, 1, &zero);
  }

  // Armed even if the writes above failed.
  d.Services.MorLockActive = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariableEntry(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                   void* data) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return SetVariable(*d, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SmmSetVariableEntry(CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                      UINTN dataSize, void* data) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return SmmSetVariable(*d, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI OnReadyToLockNotify(const EFI_GUID*, void*, EFI_HANDLE) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_SUCCESS;  // a driver that did not start has nothing to lock
  return OnReadyToLock(*d);
}
