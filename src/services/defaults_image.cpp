#include "services/defaults_image.h"

#include "platform/mem.h"
#include "platform/ucs2.h"
#include "services/attribute_rules.h"
#include "state/driver.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "store/scan.h"
#include "writer/scratch.h"

namespace {

bool IsPlatformLang(const CHAR16* name, const EFI_GUID* guid) {
  return GuidEquals(guid, &EFI_GLOBAL_VARIABLE) && NameEquals(name, u"PlatformLang");
}

// Compares every variable of the new image with the current defaults store.
// `remaining` is the size difference still to be explained by "PlatformLang".
EFI_STATUS CompareImages(Driver& d, VarStore& image, const VarStore& current, UINT64 newSize,
                         UINT64& remaining, UINT8* nameBuffer, UINT8* newValue, UINT8* oldValue) {
  auto* name = reinterpret_cast<CHAR16*>(nameBuffer);
  name[0] = 0;
  EFI_GUID guid = {};
  for (;;) {
    UINTN nameSize = newSize;
    EFI_STATUS status = NextVariableNameInStore(&nameSize, name, &guid, image);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;  // every variable compared
    if (EFI_ERROR(status)) return status;

    UINT32 newAttributes = 0;
    UINTN newValueSize = newSize;
    status =
        GetVariableFromStore(name, &guid, &newAttributes, &newValueSize, newValue, image, nullptr);
    if (status == EFI_NOT_FOUND) return EFI_ACCESS_DENIED;
    if (EFI_ERROR(status)) return status;
    if (EFI_ERROR(ValidateSetRequest(d, name, &guid, newAttributes, newValueSize, newValue))) {
      return EFI_ACCESS_DENIED;
    }
    const bool locked = EFI_ERROR(CheckVariableLockList(d, name, &guid));

    UINT32 oldAttributes = 0;
    UINTN oldValueSize = newSize;
    status = GetVariableFromStore(name, &guid, &oldAttributes, &oldValueSize, oldValue, current,
                                  nullptr);
    if (status == EFI_NOT_FOUND)
      return EFI_ACCESS_DENIED;  // not a variable of the current defaults
    if (EFI_ERROR(status)) return status;

    if (newValueSize != oldValueSize) {
      if (!IsPlatformLang(name, &guid) || remaining != UINT64(newValueSize - oldValueSize)) {
        return EFI_ACCESS_DENIED;
      }
      remaining = 0;
    }
    if (newAttributes != oldAttributes) return EFI_ACCESS_DENIED;
    if (locked &&
        (newValueSize != oldValueSize || CompareMem(newValue, oldValue, newValueSize) != 0)) {
      return EFI_ACCESS_DENIED;
    }
  }
}

// The other direction: every variable of the current defaults store is still
// in the new image.  Without it an image of the same size, its free space
// grown, would drop defaults unseen, and a locked variable that exists only as
// a default would vanish.
EFI_STATUS NoVariableDropped(VarStore& current, const VarStore& image, UINT64 bufferSize,
                             UINT8* nameBuffer) {
  auto* name = reinterpret_cast<CHAR16*>(nameBuffer);
  name[0] = 0;
  EFI_GUID guid = {};
  for (;;) {
    UINTN nameSize = bufferSize;
    EFI_STATUS status = NextVariableNameInStore(&nameSize, name, &guid, current);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    if (FindVariableInStore(name, &guid, nullptr, image) == nullptr) return EFI_ACCESS_DENIED;
  }
}

}  // namespace

EFI_STATUS ValidateDefaultsStoreImage(Driver& d, const CHAR16* name, UINT64 newSize,
                                      const void* newData) {
  // The new data as a defaults store: no header, no device, read only.
  VarStore image = {};
  image.Begin = static_cast<UINT8*>(const_cast<void*>(newData));
  image.Size = newData != nullptr ? newSize : 0;
  image.Kind = VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED;
  ScanStore(image);

  VarStore current = {};
  const VarStore* nv = d.Store.List.NvStore;
  if (nv == nullptr || FindDefaultsStore(name, *nv, current) == nullptr) return EFI_NOT_FOUND;
  UINT64 remaining = newSize - current.Size;  // unsigned, as the sizes are compared

  // The name buffer must hold at least the empty name.
  const UINT64 bufferSize = newSize < 2 ? 2 : newSize;
  UINT8* nameBuffer = ScratchTake(d, bufferSize);
  UINT8* newValue = ScratchTake(d, bufferSize);
  UINT8* oldValue = ScratchTake(d, bufferSize);
  const bool haveBuffers = nameBuffer != nullptr && newValue != nullptr && oldValue != nullptr;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (haveBuffers) {
    status = CompareImages(d, image, current, newSize, remaining, nameBuffer, newValue, oldValue);
    if (!EFI_ERROR(status)) status = NoVariableDropped(current, image, bufferSize, nameBuffer);
  }
  if (nameBuffer != nullptr) ScratchGive(d, nameBuffer);
  if (newValue != nullptr) ScratchGive(d, newValue);
  if (oldValue != nullptr) ScratchGive(d, oldValue);
  if (!haveBuffers) return EFI_OUT_OF_RESOURCES;
  // Whatever the result so far, a size difference nothing explained refuses the image.
  if (remaining != 0) return EFI_ACCESS_DENIED;
  return status;
}
