// The flash StoreDevice: writes a flash area first, then mirrors the change into
// the store's memory image, so that the image never shows bytes the flash does
// not hold.
//
// It owns a pair of areas, MainArea (the one the image mirrors) and BackupArea
// (0 when the region has only one), and makes a whole-store rewrite safe
// against power loss by the order in which it programs their state bytes.  At
// every instant exactly one area is the one LoadArea prefers:
//
//   | power lost                                   | old area          | new area                  | LoadArea uses |
//   |----------------------------------------------|-------------------|---------------------------|---------------|
//   | in BeginRewrite, or while records are written | IN_USE / AS_BUILT | erased or BEING_WRITTEN   | old           |
//   | after the old area was retired, before the    | RETIRED           | BEING_WRITTEN             | old (the only |
//   |   new one was marked                          |                   |                           |  valid one)   |
//   | after EndRewrite                              | RETIRED           | IN_USE                    | new           |
//
// An area placed by an outside producer (AS_BUILT) is taken into use by
// LoadArea: its partner, when valid, is retired first and only then the new
// area marked IN_USE, so that a later start-up can never fall back to the
// partner; a cut between the two steps leaves RETIRED beside AS_BUILT, which
// still chooses the new area.
//
// An area header is programmed before its state byte, in a Write of its own:
// a cut part way through the header's Write leaves the state byte erased, so
// an incomplete header never reads as a valid area.  Before an area is erased
// its signature is cleared, so that an erase stopped part way (which leaves
// bits anywhere between what they were and erased) does not leave a retired
// header that reads as an area in use.
//
// The partner of the area in use is erased ahead of need, a bounded step at
// the end of each write once the area in use is half filled, so that a
// rewrite finds its target blank and erases nothing inside its request; and
// a start-up that finds no valid area but records behind a damaged header
// rebuilds the store into the partner rather than formatting it (both in
// flash_device.cpp, with the rules that keep each cut survivable).
//
// MainArea always names the area whose content the image mirrors; BeginRewrite
// moves it to the other area (and back, with the image re-read from the area in
// service, when it fails to prepare that area), EndRewrite with `failed` moves
// it back, LoadArea may move it once.  A failed flash write or erase re-reads
// the affected range into the image.
#pragma once

#include "state/writer_state.h"
#include "writer/flash_access.h"

// The nine flash operations, the template InitFlashStoreDevice copies.
extern const StoreDevice FlashStoreDeviceOps;

void InitFlashStoreDevice(FlashStoreDevice& device, UINT64 mainArea, UINT64 backupArea,
                          FlashAccess* flash);

// Whether a store's device is a flash device.
bool IsFlashStoreDevice(const StoreDevice* device);

// The state of a flash area: AREA_INVALID when the 4 bytes at area + 40 cannot be
// read or are not "_FVH", or the byte at area + stateOffset cannot be read.
UINT8 ReadAreaState(FlashAccess* flash, UINT64 areaAddress, UINT32 stateOffset);

// Programs `length` bytes and reads them back; EFI_SUCCESS when the flash holds
// them (or length is 0), else the failure is reported and EFI_DEVICE_ERROR answered.
DeviceStatus FlashProgram(Driver& d, FlashAccess* flash, UINT64 address, UINT64 length,
                          const void* source);

// Erases a range whatever its alignment: the bytes of its first and last 4 KiB
// blocks outside the range are saved in a scratch buffer and programmed back.
// A failure (no scratch buffer, a failed read, erase or re-program) gives EFI_DEVICE_ERROR;
// erase and re-program failures are reported even after the end of boot services.
DeviceStatus FlashEraseRange(Driver& d, FlashAccess* flash, UINT64 address, UINT64 length);

// True when the image has a valid area header whose FvLength is `size`.
// Otherwise, with `create`, writes a minimal header ("_FVH", HeaderLength 72, no
// extended header, FvLength = size, state byte 0xF0 at offset 95) and answers false.
bool EnsureAreaHeader(UINT8* image, UINT64 size, bool create);
