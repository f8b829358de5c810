// StoreDevice: the nine operations through which a store reaches its medium.
//
// A store's `Device` points at one of these tables.  The memory device
// changes only the memory image; the flash device programs the flash first
// and mirrors a change into the image only after the flash accepted it.
// Addresses given to slots 0-3 lie inside the store's memory image.
// Every operation receives the driver it works for, so that many drivers can
// run side by side in one process, and answers a DeviceStatus: the byte
// operations (slots 0-3) EFI_SUCCESS or EFI_DEVICE_ERROR, the area operations
// (slots 4-8) the status each documents.
#pragma once

#include "platform/uefi.h"

struct Driver;

// An EFI_STATUS that the caller must look at: a result of the device
// interface dropped without a word does not compile quietly.  It converts to
// the EFI_STATUS it carries (for EFI_ERROR, for comparisons, for passing it
// on), and tests as true when the operation succeeded.  It does not convert to
// bool implicitly, where it would read the other way round from the status.
// A caller that has no use for a result casts it away with (void) and says why.
template <typename T>
inline constexpr bool IsEfiStatus = false;
template <>
inline constexpr bool IsEfiStatus<EFI_STATUS> = true;

class [[nodiscard]] DeviceStatus {
 public:
  constexpr DeviceStatus(EFI_STATUS status) : status_(status) {}
  template <typename T>
  requires IsEfiStatus<T>
  constexpr operator T() const { return status_; }
  constexpr explicit operator bool() const { return !EFI_ERROR(status_); }
  friend constexpr bool operator==(DeviceStatus a, EFI_STATUS b) { return a.status_ == b; }

 private:
  EFI_STATUS status_;
};

struct StoreDevice {
  // 0: open the medium for writing `length` bytes at `base`.
  DeviceStatus (*BeginWrite)(Driver& d, const StoreDevice* device, UINT8* base, UINT64 length);
  // 1: close the medium for writing.
  DeviceStatus (*EndWrite)(Driver& d, const StoreDevice* device, UINT8* base, UINT64 length);
  // 2: make a range 0xFF.
  DeviceStatus (*EraseRange)(Driver& d, const StoreDevice* device, UINT8* address, UINT64 length);
  // 3: program `length` bytes from `source`.
  DeviceStatus (*WriteBytes)(Driver& d, const StoreDevice* device, UINT8* address, UINT64 length,
                             const void* source);
  // 4: start a whole-store rewrite of `image`.
  DeviceStatus (*BeginRewrite)(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size);
  // 5: commit (failed false) or roll back (failed true) the rewrite.
  DeviceStatus (*EndRewrite)(Driver& d, const StoreDevice* device, bool failed, UINT8* image);
  // 6: convert the device's own pointers.
  DeviceStatus (*ConvertPointers)(Driver& d, const StoreDevice* device, UINT8* image);
  // 7: compare the medium's state with the image.
  DeviceStatus (*VerifyArea)(Driver& d, const StoreDevice* device, UINT8* image);
  // 8: select an area and read it into `image`.
  DeviceStatus (*LoadArea)(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size,
                           bool noRepair, UINT32* headerSize);
};
