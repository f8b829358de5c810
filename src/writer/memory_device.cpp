#include "writer/memory_device.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "writer/area.h"
#include "writer/status_codes.h"

namespace {

DeviceStatus MemBeginWrite(Driver&, const StoreDevice*, UINT8*, UINT64) { return EFI_SUCCESS; }
DeviceStatus MemEndWrite(Driver&, const StoreDevice*, UINT8*, UINT64) { return EFI_SUCCESS; }

DeviceStatus MemEraseRange(Driver&, const StoreDevice*, UINT8* address, UINT64 length) {
  SetMem(address, length, 0xFF);
  return EFI_SUCCESS;
}

DeviceStatus MemWriteBytes(Driver&, const StoreDevice*, UINT8* address, UINT64 length,
                           const void* source) {
  CopyMem(address, source, length);
  return EFI_SUCCESS;
}

// Keeps the area header and the file header (when the image has them) and
// blanks the rest; an image without a header (volatile and scratch stores) is
// blanked whole.
DeviceStatus MemBeginRewrite(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size) {
  ReportStatus(d, EFI_PROGRESS_CODE, STATUS_REWRITE_STARTED);
  UINT32 h = AreaHeaderLength(image);
  UINT64 prefix = h == 0 ? 0 : h + AREA_FILE_HEADER_SIZE;
  if (prefix > size) prefix = size;
  // Opening and closing memory cannot fail; only the erase is looked at.
  (void)device->BeginWrite(d, device, image, size);
  const DeviceStatus erased = device->EraseRange(d, device, image + prefix, size - prefix);
  (void)device->EndWrite(d, device, image, size);
  return erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

DeviceStatus MemEndRewrite(Driver&, const StoreDevice*, bool, UINT8*) { return EFI_SUCCESS; }
DeviceStatus MemConvertPointers(Driver&, const StoreDevice*, UINT8*) { return EFI_SUCCESS; }
DeviceStatus MemVerifyArea(Driver&, const StoreDevice*, UINT8*) { return EFI_SUCCESS; }
DeviceStatus MemLoadArea(Driver&, const StoreDevice*, UINT8*, UINT64, bool, UINT32*) {
  return EFI_SUCCESS;
}

}  // namespace

const StoreDevice MemoryStoreDevice = {
    MemBeginWrite, MemEndWrite,        MemEraseRange, MemWriteBytes, MemBeginRewrite,
    MemEndRewrite, MemConvertPointers, MemVerifyArea, MemLoadArea,
};
