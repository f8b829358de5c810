// The store copy as the driver made it before each variable was copied from
// the walk that found it: every name of the source's enumeration, copied with
// CopyVariable, which looks it up again in both stores.  Quadratic, and the
// oracle of the copy the driver makes now and of the figures QueryVariableInfo
// answers from.
#pragma once

#include "state/driver.h"
#include "writer/protected_lists.h"

// Copies every live variable of `from` that `to` lacks (and keepFilter, when
// given, keeps) into `to`.
EFI_STATUS ReferenceCopyVariables(Driver& d, VarStore& from, VarStore& to, KeepFilterFn keepFilter = nullptr,
                                  const void* filterContext = nullptr);

// QueryVariableInfo's measure of `store` on such a copy in a scratch store:
// where its records end, its GuidTable entries, and the remaining storage
// (the free space behind the records less the GuidTable, one more entry and
// the blank header kept at the free pointer, 0 when that is negative).
struct ReferenceMeasure {
  EFI_STATUS status;
  UINT64 recordBytes;  // from the first record to the free pointer
  INT16 guidCount;
  UINT64 remaining;
};
ReferenceMeasure ReferenceMeasureOf(Driver& d, VarStore& store);
