/*
 * Copies a store by enumerating its names and copying each through a separate lookup, then
 * measures such a copy. ReferenceMeasureOf runs ReferenceCopyVariables into a scratch store and
 * derives its figures from the free pointer and GUID count left there.
 */
#include "support/reference_compaction.h"

#include <vector>

#include "store/format.h"
#include "store/lookup.h"
#include "writer/compaction.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"

EFI_STATUS ReferenceCopyVariables(Driver& d, VarStore& from, VarStore& to, KeepFilterFn keepFilter,
                                  const void* filterContext) {
  std::vector<CHAR16> name(from.Size / 2 + 1, 0);
  EFI_GUID guid{};
  // Enumeration moves the source's cursor, so it is saved here and put back on each way out of the
  // loop.
  UINT8* cursor = from.EnumCursor;
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    // Reset each round because the call takes the size by pointer and may change it.
    UINTN nameSize = from.Size;
    EFI_STATUS enumerated = NextVariableNameInStore(&nameSize, name.data(), &guid, from);
    if (EFI_ERROR(enumerated)) {
      // These two codes end the walk as a success; any other error is returned.
      if (enumerated != EFI_NOT_FOUND && enumerated != EFI_ALREADY_STARTED) status = enumerated;
      break;
    }
    if (keepFilter != nullptr && !keepFilter(d, filterContext, name.data(), &guid)) continue;
    EFI_STATUS copied = CopyVariable(d, name.data(), &guid, from, to);
    // A variable that is not found or already present in the target is passed over, and the walk
    // goes on.
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND && copied != EFI_ALREADY_STARTED) {
      status = copied;
      break;
    }
  }
  from.EnumCursor = cursor;
  return status;
}

ReferenceMeasure ReferenceMeasureOf(Driver& d, VarStore& store) {
  ReferenceMeasure m{};
  VarStore image{};
  m.status = CreateScratchStore(d, image, store.Size, store.HeaderSize, store.Kind);
  if (EFI_ERROR(m.status)) return m;
  m.status = ReferenceCopyVariables(d, store, image);
  m.recordBytes = UINT64(image.FreePtr - image.FirstRecord);
  m.guidCount = image.GuidCount;
  // Signed arithmetic, because the result can drop below zero: 100 bytes behind the records, 5
  // GUIDs, 16-byte entries and a 10-byte header give 100 - 96 - 10 = -6, reported as 0.
  const INT64 free = INT64((image.Begin + image.Size) - image.FreePtr) -
                     INT64(GUID_TABLE_ENTRY_SIZE) * (INT64(image.GuidCount) + 1) -
                     INT64(sizeof(NvarHeader));
  ScratchGive(d, image.Begin);
  m.remaining = free > 0 ? UINT64(free) : 0;
  return m;
}
