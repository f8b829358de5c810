// The core write: one SetVariable request carried out against the StoreList.
//
// Called by the SetVariable pipeline once no pre-set hook took the request,
// and directly by the Secure Boot code for its own writes (so it validates
// again).  It finds the variable's current record, decides between create,
// update, append and delete, runs the authenticated-write check, keeps the
// NameIndex in step and, when the target store has no room or its free space
// is not clean, compacts the store and retries, squeezing unprotected
// variables out as a last resort.
//
// The squeeze drops only what the writer could have deleted itself: it keeps
// the protected lists, the variables with a default, and every variable the
// caller could not have deleted (an authenticated one, one on the enforced
// lock list, and after ExitBootServices one without runtime access).  It
// reports each variable it dropped (STATUS_SQUEEZE_DROPPED).  The driver's
// own writes (OwnWriteScope) never squeeze: one that does not fit is skipped
// and reported (STATUS_OWN_WRITE_SKIPPED).  In a store edited offline
// (STORE_FLAG_NO_SQUEEZE) a write that would squeeze is refused
// (STATUS_REFUSED_SQUEEZE) with EFI_OUT_OF_RESOURCES, nothing dropped.
//
// What holds between calls, and what a failed call leaves:
//  1. The store's image and its medium agree (CheckAndRecoverStore runs before
//     the first store access and again after a failed compaction).
//  2. The variable being rewritten is kept out of a compaction by name (in the
//     keep filter and in the squeeze's carry-over), never by touching its
//     record: a compaction that fails before its commit leaves the store byte
//     for byte as it was.
//  3. A request is refused or accepted independently of the state of the free
//     space: attribute disagreements and records that cannot exist are refused
//     before the choice between writing in place and compacting.
//  4. The NameIndex and the defaults stores follow the store even when the
//     medium reports a failure for a write whose record landed: the failure
//     is reported, the record is treated as written.
#pragma once

#include "platform/uefi.h"
#include "state/driver.h"

// Largest value the core write takes; 0x10000 bytes is refused before anything else.
inline constexpr UINT64 CORE_WRITE_MAX_DATA_SIZE = 0xFFFF;
// A write that grows a variable by this much, to at least SQUEEZE_MIN_SIZE
// bytes, gets no squeeze pass unless the variable is protected.
inline constexpr UINT64 SQUEEZE_GROWTH_LIMIT = 512;
inline constexpr UINT64 SQUEEZE_MIN_SIZE = 1024;

[[nodiscard]] EFI_STATUS CoreSetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                         UINT32 attributes, UINT64 dataSize, const void* data);

// A last word before anything is stored, once every check has passed: whether
// the variable has a record in a writable store and whether the write deletes
// it.  An error is the write's answer and nothing is written.
using WriteGate = EFI_STATUS (*)(Driver& d, bool exists, bool deletes);
// CoreSetVariable with a gate (null: none).
[[nodiscard]] EFI_STATUS CoreSetVariableGated(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                              UINT32 attributes, UINT64 dataSize, const void* data,
                                              WriteGate gate);

// While one lives, the writes made are the driver's own (no caller asked for
// them): they never squeeze other variables out.
class OwnWriteScope {
 public:
  explicit OwnWriteScope(Driver& d) : d_(d) { ++d_.Services.OwnWriteDepth; }
  ~OwnWriteScope() { --d_.Services.OwnWriteDepth; }
  OwnWriteScope(const OwnWriteScope&) = delete;
  OwnWriteScope& operator=(const OwnWriteScope&) = delete;

 private:
  Driver& d_;
};

// The driver's own write of a variable it keeps in step with its state (the
// Secure Boot mode bytes): CoreSetVariable without the runtime rules that bind
// callers, so that "SetupMode" follows a PK change made at runtime.  An own
// write (OwnWriteScope).
[[nodiscard]] EFI_STATUS CoreSetDriverStateVariable(Driver& d, const CHAR16* name,
                                                    const EFI_GUID* guid, UINT32 attributes,
                                                    UINT64 dataSize, const void* data);
