// Driver-wide state of the services subsystem: the memory-overwrite-request lock and
// the hook chains of the pipeline.
// One instance lives inside Driver (state/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct Driver;

// The hooks of the SetVariable pipeline (services/set_hooks.h).
using PreSetHook = EFI_STATUS (*)(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                  UINT32 attributes, UINT64 dataSize, const void* data);
using PostSetHook = EFI_STATUS (*)(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32 attributes, UINT64 dataSize, const void* data,
                                   EFI_STATUS status);

struct ServicesState {
  // The memory-overwrite-request lock, kept in SMM memory only (never in a store).
  bool MorLockActive = false;  // armed at ready-to-lock; the check does nothing before
  UINT8 MorLockState = 0;      // 0 unlocked, 1 locked (with or without key)
  UINT64 MorLockKey = 0;       // key of a keyed lock; 0 means no key is held

  // The hook chains the SetVariable pipeline walks; null: the constant chains
  // of the build (SetHookChain, PostSetHookChain).  Tests point them at
  // chains of their own.
  const PreSetHook* SetHooks = nullptr;
  const PostSetHook* PostSetHooks = nullptr;

  // Above 0 while the driver writes a variable of its own (services/core_write.h,
  // OwnWriteScope): such a write never squeezes other variables out.
  UINT32 OwnWriteDepth = 0;
};
