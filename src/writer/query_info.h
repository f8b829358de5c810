// QueryVariableInfo: how large a store is, how much room a compaction would
// leave in it, and how large one variable may be.
//
// The answer is the room a compaction would leave, so the room that
// superseded and deleted records take counts as free: the writer keeps the
// figures of what a compaction would write (writer/store_track.h), and a
// compacted copy is built in scratch memory and measured only where they
// cannot tell.  The room reported is what records can take: the blank GUID
// slot and header the record writer keeps at the free pointer are not
// counted.  A variable whose name (UCS-2, as callers count it) and data take
// MaximumVariableSize bytes fits, under a new GUID too.
#pragma once

#include "platform/uefi.h"

struct Driver;

// The largest record header: 10 bytes and a 16-byte GUID.
inline constexpr UINT64 QUERY_LARGEST_RECORD_HEADER = 26;
// The most a new variable takes beyond its name and data: a 10-byte header,
// a one-byte GUID index and the 16-byte table entry of a GUID the store does
// not hold yet (27), or the GUID inline once the table is full (26).
inline constexpr UINT64 QUERY_NEW_VARIABLE_OVERHEAD = 27;

[[nodiscard]] EFI_STATUS QueryVariableInfo(Driver& d, UINT32 attributes,
                                           UINT64* maximumVariableStorageSize,
                                           UINT64* remainingVariableStorageSize,
                                           UINT64* maximumVariableSize);

// Published entry, reaching the driver through gDriver.
EFI_STATUS EFIAPI QueryVariableInfoEntry(UINT32 attributes, UINT64* maximumVariableStorageSize,
                                         UINT64* remainingVariableStorageSize,
                                         UINT64* maximumVariableSize);
