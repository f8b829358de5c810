// StoreDevice: the nine operations through which a store reaches its medium.
//
// A store's `Device` points at one of these tables.  The memory device
// changes only the memory image; the flash device programs the flash first
// and mirrors a change into the image only after the flash accepted it.
// Addresses given to slots 0-3 lie inside the store's memory image.
// Every operation receives the driver it works for, so that many drivers can
// run side by side in one process.
#pragma once

#include "platform/uefi.h"

struct Driver;

struct StoreDevice {
  // 0: open the medium for writing `length` bytes at `base`.
  bool (*BeginWrite)(Driver& d, const StoreDevice* device, UINT8* base, UINT64 length);
  // 1: close the medium for writing.
  bool (*EndWrite)(Driver& d, const StoreDevice* device, UINT8* base, UINT64 length);
  // 2: make a range 0xFF.
  bool (*EraseRange)(Driver& d, const StoreDevice* device, UINT8* address, UINT64 length);
  // 3: program `length` bytes from `source`.
  bool (*WriteBytes)(Driver& d, const StoreDevice* device, UINT8* address, UINT64 length,
                     const void* source);
  // 4: start a whole-store rewrite of `image`.
  EFI_STATUS (*BeginRewrite)(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size);
  // 5: commit (failed false) or roll back (failed true) the rewrite.
  EFI_STATUS (*EndRewrite)(Driver& d, const StoreDevice* device, bool failed, UINT8* image);
  // 6: convert the device's own pointers.
  EFI_STATUS (*ConvertPointers)(Driver& d, const StoreDevice* device, UINT8* image);
  // 7: compare the medium's state with the image.
  EFI_STATUS (*VerifyArea)(Driver& d, const StoreDevice* device, UINT8* image);
  // 8: select an area and read it into `image`.
  EFI_STATUS (*LoadArea)(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size,
                         bool noRepair, UINT32* headerSize);
};
