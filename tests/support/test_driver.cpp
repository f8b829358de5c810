#include "support/test_driver.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

TestDriver::TestDriver() {
  ops_.Context = this;
  ops_.SmmAllocatePool = &AllocatePool;
  ops_.SmmFreePool = &FreePool;
  ops_.SmmAllocatePages = &AllocatePages;
  ops_.SmmFreePages = &FreePages;
  d.Platform = &ops_;
}

TestDriver::~TestDriver() {
  for (auto& [p, size] : blocks_) std::free(p);
}

VarStore& TestDriver::AddStore(const VarStore& store) {
  StoreList& list = d.Store.List;
  if (list.Count >= STORE_LIST_CAPACITY) throw std::length_error("TestDriver: StoreList full");
  list.Entries[list.Count] = store;
  return list.Entries[list.Count++];
}

bool TestDriver::ShouldFail() {
  if (failCountdown_ == 0) return false;
  return --failCountdown_ == 0;
}

EFI_STATUS TestDriver::AllocatePool(void* ctx, EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  auto* self = static_cast<TestDriver*>(ctx);
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (self->ShouldFail()) return EFI_OUT_OF_RESOURCES;
  // Exactly `size` bytes, so that AddressSanitizer sees the block's end.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  self->blocks_[p] = size;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS TestDriver::FreePool(void* ctx, void* buffer) {
  auto* self = static_cast<TestDriver*>(ctx);
  auto it = self->blocks_.find(buffer);
  if (it == self->blocks_.end()) return EFI_INVALID_PARAMETER;
  std::free(buffer);
  self->blocks_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS TestDriver::AllocatePages(void* ctx, EFI_MEMORY_TYPE, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* address) {
  auto* self = static_cast<TestDriver*>(ctx);
  if (address == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (self->ShouldFail()) return EFI_OUT_OF_RESOURCES;
  void* p = std::aligned_alloc(4096, pages * 4096);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  self->blocks_[p] = pages * 4096;
  *address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  return EFI_SUCCESS;
}

EFI_STATUS TestDriver::FreePages(void* ctx, EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  auto* self = static_cast<TestDriver*>(ctx);
  void* p = reinterpret_cast<void*>(address);
  auto it = self->blocks_.find(p);
  if (it == self->blocks_.end() || it->second != pages * 4096) return EFI_INVALID_PARAMETER;
  std::free(p);
  self->blocks_.erase(it);
  return EFI_SUCCESS;
}
