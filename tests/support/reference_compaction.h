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

// QueryVariableInfo's remaining storage of `store` measured on such a copy in
// a scratch store: the free space behind its records less its GuidTable and one
// more entry (0 when that is negative).  The status of the copy.
EFI_STATUS ReferenceRemaining(Driver& d, VarStore& store, UINT64* remaining);
