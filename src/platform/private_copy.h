// PrivateCopy: bytes a request hands in, copied once into SMM pool for the
// length of one operation and given back when the copy goes out of scope, so
// that every return path releases it.
//
// The communication buffer copies names and data out of memory that code
// outside SMM may change while the handler runs; the core write copies an SMM
// caller's data before merging into it.  Pool memory is 8-byte aligned, so a
// copy can be read as UCS-2.
#pragma once

#include "platform/mem.h"
#include "platform/platform.h"

class PrivateCopy {
 public:
  explicit PrivateCopy(const PlatformOps* platform) : platform_(platform) {}
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy() {
    // Pool that was allocated is given back; nothing can be done should that fail.
    if (bytes_ != nullptr) (void)platform_->SmmFreePool(platform_->Context, bytes_);
  }

  // Copies `size` bytes from `source`, once.  EFI_OUT_OF_RESOURCES when the
  // pool refuses them.
  [[nodiscard]] EFI_STATUS Take(const void* source, UINT64 size) {
    void* p = nullptr;
    if (EFI_ERROR(
            platform_->SmmAllocatePool(platform_->Context, EfiRuntimeServicesData, size, &p)) ||
        p == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    bytes_ = static_cast<UINT8*>(p);
    CopyMem(bytes_, source, size);
    return EFI_SUCCESS;
  }

  UINT8* Bytes() const { return bytes_; }
  CHAR16* Name() const { return reinterpret_cast<CHAR16*>(bytes_); }

 private:
  const PlatformOps* platform_;
  UINT8* bytes_ = nullptr;
};
