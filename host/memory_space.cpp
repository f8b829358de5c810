/*
 * Keeps a list of address regions and looks them up by linear scan; as Add refuses overlaps, no
 * address matches two regions.
 */
#include "host/memory_space.h"

namespace host {

bool MemorySpaceMap::Add(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 gcdMemoryType) {
  // Subtracting 1 lets a region end at the very top: base 0xFFFFFFFFFFFFF000 with length 0x1000
  // gives 0xFFFFFFFFFFFFFFFF and passes.
  if (length == 0 || base + length - 1 < base) return false;
  for (const MemorySpaceRegion& r : regions_)
    if (base <= r.Base + (r.Length - 1) && r.Base <= base + (length - 1)) return false;
  regions_.push_back({base, length, gcdMemoryType});
  return true;
}

EFI_STATUS MemorySpaceMap::GetDescriptor(EFI_PHYSICAL_ADDRESS address, MemorySpaceRegion* out) const {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  for (const MemorySpaceRegion& r : regions_) {
    if (address >= r.Base && address - r.Base < r.Length) {
      *out = r;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace host
