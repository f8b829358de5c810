// QueryVariableInfo (see writer/query_info.h).
#include "writer/query_info.h"

#include "state/driver.h"
#include "store/format.h"
#include "writer/compaction.h"
#include "writer/scratch.h"
#include "writer/store_track.h"

EFI_STATUS QueryVariableInfo(Driver& d, UINT32 attributes, UINT64* maximumVariableStorageSize,
                             UINT64* remainingVariableStorageSize, UINT64* maximumVariableSize) {
  if (attributes == 0 || attributes > 0x7F ||
      (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) ==
          EFI_VARIABLE_RUNTIME_ACCESS ||
      maximumVariableStorageSize == nullptr || remainingVariableStorageSize == nullptr ||
      maximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The hardware-error and authenticated-write bits do not change the answer.
  VarStore* store = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? d.Store.List.NvStore
                                                                  : d.Store.List.VolatileStore;
  // Decision: a driver without a store of the asked kind answers as for bad attributes.
  if (store == nullptr) return EFI_INVALID_PARAMETER;

  // The room a compaction would leave: from the figures the writer keeps, or,
  // where they cannot tell, measured on a compacted copy.
  UINT64 remaining = 0;
  if (!RemainingFromFigures(d, *store, &remaining)) {
    VarStore image = {};
    EFI_STATUS status = BuildCompactedStore(d, *store, nullptr, nullptr, image, nullptr);
    if (EFI_ERROR(status)) return status;  // the copy gave its buffer back already

    // Free space of the copy, less its GuidTable, and less what the record
    // writer keeps blank: the next GuidTable entry and a header at the free
    // pointer.  What is left, a record can take (with the table entry of its
    // GUID, if new).  Signed: a store loaded from flash may be fuller than the
    // writer leaves one, and that must read as no room, not as a wrapped-around
    // huge number.
    const INT64 free = INT64((image.Begin + image.Size) - image.FreePtr) -
                       INT64(GUID_TABLE_ENTRY_SIZE) * (INT64(image.GuidCount) + 1) -
                       INT64(sizeof(NvarHeader));
    ScratchGive(d, image.Begin);
    remaining = free > 0 ? UINT64(free) : 0;
  }

  *maximumVariableStorageSize = store->Size;
  *remainingVariableStorageSize = remaining;
  // Room for the record of a new variable, whose name (as callers count it,
  // UCS-2) and data take the maximum, under a GUID new to the store, and a
  // record small enough for the 16-bit Size field with that GUID inline.
  constexpr UINT64 largestRecordable = NVAR_MAX_SIZE - QUERY_LARGEST_RECORD_HEADER;
  const UINT64 room =
      remaining > QUERY_NEW_VARIABLE_OVERHEAD ? remaining - QUERY_NEW_VARIABLE_OVERHEAD : 0;
  *maximumVariableSize = room < largestRecordable ? room : largestRecordable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryVariableInfoEntry(UINT32 attributes, UINT64* maximumVariableStorageSize,
                                         UINT64* remainingVariableStorageSize,
                                         UINT64* maximumVariableSize) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return QueryVariableInfo(*d, attributes, maximumVariableStorageSize, remainingVariableStorageSize,
                           maximumVariableSize);
}
