// The published SetVariable entries and the memory-overwrite-request lock.
//
// "MemoryOverwriteRequestControl" asks the firmware to clear memory at the next
// boot; "MemoryOverwriteRequestControlLock" lets the operating system freeze
// that setting, without a key or with an 8-byte key that only the same caller
// can present again to unlock.  CheckMorLock runs in front of the pipeline on
// both entries, from the ready-to-lock notification on.
//
// Lock states (kept in SMM memory; the lock variable records 0, 1 or 2, never the key):
//
//   state               value  reached by                    left by
//   inactive            any    start-up                      ready-to-lock (value set to 0)
//   unlocked            0      ready-to-lock; right key      size-1 write of 1; size-8 write
//   locked without key  1 (2)  size-1 write of 1; wrong key  none until the next start
//   locked with key     2      size-8 write while unlocked   the same key; a wrong key
#pragma once

#include "platform/platform.h"

struct Driver;

inline constexpr EFI_GUID MOR_CONTROL_GUID = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
inline constexpr EFI_GUID MOR_LOCK_GUID = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
inline constexpr CHAR16 MOR_CONTROL_NAME[] = u"MemoryOverwriteRequestControl";
inline constexpr CHAR16 MOR_LOCK_NAME[] = u"MemoryOverwriteRequestControlLock";
inline constexpr UINT32 MOR_ATTRIBUTES = 0x07;  // NV+BS+RT

// EFI_UNSUPPORTED hands the request on to the pipeline unchanged; any other
// answer is SetVariable's result.
[[nodiscard]] EFI_STATUS CheckMorLock(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                      UINT32 attributes, UINT64 dataSize, const void* data);

// The SetVariable of the runtime-services table, of the interface under the
// driver's GUID and of COMM_SET_VARIABLE: the lock list is enforced.
[[nodiscard]] EFI_STATUS SetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                     UINT32 attributes, UINT64 dataSize, const void* data);

// The SetVariable of the SMM variable protocol, for other SMM drivers: exempt
// from the lock list, not from the memory-overwrite-request lock.
[[nodiscard]] EFI_STATUS SmmSetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                        UINT32 attributes, UINT64 dataSize, const void* data);

// The SMM ready-to-lock notification: resets the lock variable, creates the
// control variable if it is missing, arms the check.  Always EFI_SUCCESS.
[[nodiscard]] EFI_STATUS OnReadyToLock(Driver& d);

// ---- published entries, reaching the driver through gDriver ----
EFI_STATUS EFIAPI SetVariableEntry(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                   void* data);
EFI_STATUS EFIAPI SmmSetVariableEntry(CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                      UINTN dataSize, void* data);
// Registered for the SMM ready-to-lock protocol (SMM_READY_TO_LOCK_PROTOCOL_GUID).
EFI_STATUS EFIAPI OnReadyToLockNotify(const EFI_GUID* protocol, void* interface, EFI_HANDLE handle);
