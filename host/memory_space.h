// MemorySpaceMap: the DXE global coherency domain, as far as the driver sees
// it through GetMemorySpaceDescriptor.  Unlike a real GCD map it holds only
// the regions a test adds; an address outside all of them has no descriptor
// (EFI_NOT_FOUND), which is how a test makes the lookup fail.
#pragma once

#include <vector>

#include "platform/uefi.h"

namespace host {

// EFI_GCD_MEMORY_TYPE values.
inline constexpr UINT32 kGcdSystemMemory = 2;
inline constexpr UINT32 kGcdMemoryMappedIo = 3;

struct MemorySpaceRegion {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Length;
  UINT32 GcdMemoryType;
};

class MemorySpaceMap {
 public:
  // False (and nothing added) for an empty region, one that wraps past the
  // top of the address space, or one that overlaps a region already there.
  bool Add(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 gcdMemoryType = kGcdMemoryMappedIo);
  void Clear() { regions_.clear(); }
  EFI_STATUS GetDescriptor(EFI_PHYSICAL_ADDRESS address, MemorySpaceRegion* out) const;
  const std::vector<MemorySpaceRegion>& Regions() const { return regions_; }

 private:
  std::vector<MemorySpaceRegion> regions_;
};

}  // namespace host
