#include "writer/memory_device.h"

#include "state/driver.h"
#include "platform/mem.h"
#include "writer/area.h"
#include "writer/status_codes.h"

namespace {

bool MemBeginWrite(Driver&, const StoreDevice*, UINT8*, UINT64) { return true; }
bool MemEndWrite(Driver&, const StoreDevice*, UINT8*, UINT64) { return true; }

bool MemEraseRange(Driver&, const StoreDevice*, UINT8* address, UINT64 length) {
  SetMem(address, length, 0xFF);
  return true;
}

bool MemWriteBytes(Driver&, const StoreDevice*, UINT8* address, UINT64 length, const void* source) {
  CopyMem(address, source, length);
  return true;
}

// Keeps the area header and the file header (when the image has them) and
// blanks the rest; an image without a header (volatile and scratch stores) is
// blanked whole.
EFI_STATUS MemBeginRewrite(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size) {
  ReportStatus(d, EFI_PROGRESS_CODE, STATUS_REWRITE_STARTED);
  UINT32 h = AreaHeaderLength(image);
  UINT64 prefix = h == 0 ? 0 : h + AREA_FILE_HEADER_SIZE;
  if (prefix > size) prefix = size;
  device->BeginWrite(d, device, image, size);
  bool erased = device->EraseRange(d, device, image + prefix, size - prefix);
  device->EndWrite(d, device, image, size);
  return erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS MemEndRewrite(Driver&, const StoreDevice*, bool, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemConvertPointers(Driver&, const StoreDevice*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemVerifyArea(Driver&, const StoreDevice*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemLoadArea(Driver&, const StoreDevice*, UINT8*, UINT64, bool, UINT32*) { return EFI_SUCCESS; }

}  // namespace

const StoreDevice MemoryStoreDevice = {
    MemBeginWrite,  MemEndWrite,        MemEraseRange,  MemWriteBytes, MemBeginRewrite,
    MemEndRewrite,  MemConvertPointers, MemVerifyArea,  MemLoadArea,
};
