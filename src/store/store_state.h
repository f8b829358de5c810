// Driver-wide state of the store subsystem: the StoreList, the NameIndex and the VariableLockList.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"
#include "store/name_index.h"
#include "store/varstore.h"

struct Driver;

// A get hook: GetVariable's five arguments; EFI_UNSUPPORTED leaves the request to
// the next hook, any other answer is GetVariable's answer.
using GetHook = EFI_STATUS (*)(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                               UINT32* attributes, UINTN* dataSize, void* data);

struct StoreState {
  // The stores in search order; cleared at start-up, filled by InitStores.
  StoreList List = {};

  // The NameIndex's buckets and free list; in use only while Index points at it.
  NameIndex IndexStorage = {};
  // The NameIndex, or null: no node area was granted, or the index was switched off.
  NameIndex* Index = nullptr;

  // VariableLockList: VARIABLE_LOCK_LIST_SIZE bytes of SMM pool, null until allocated.
  UINT8* VariableLockList = nullptr;
  // False only while SmmSetVariable runs: SMM drivers are exempt from the lock list.
  bool LockListEnforced = true;

  // The defaults variable each StoreList entry was opened over ("MfgDefaults" or
  // "StdDefaults"), null for every other entry.  A defaults store is only in the
  // list when its variable was found, so its position alone does not tell which
  // one it is.
  const CHAR16* DefaultsNames[STORE_LIST_CAPACITY] = {};

  // GetHookChain: a constant, ordered table of get hooks ended by a null entry,
  // fixed at build time by the driver start-up; null means no hooks.
  const GetHook* GetHookChain = nullptr;
};
