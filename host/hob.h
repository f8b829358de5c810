// HobListBuilder: a hand-off block list as the PEI phase leaves it.
//
// Every block starts with the PI generic header {u16 type, u16 length,
// u32 reserved}; `length` covers the whole block.  Type 0xFFFF ends the
// list, type 4 (EFI_HOB_TYPE_GUID_EXTENSION) is followed by the 16-byte name
// GUID and its data, so the data of a GUID extension starts at offset 24.
// The builder pads blocks to a multiple of 8 bytes, as PI requires;
// AddBytes appends anything verbatim, for lists that break the rules.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/uefi.h"

namespace host {

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;
inline constexpr size_t kHobHeaderSize = 8;
inline constexpr size_t kGuidHobDataOffset = 24;

class HobListBuilder {
 public:
  // Each Add answers the offset of the new block in the built list.
  size_t AddGuidExtension(const EFI_GUID& name, const void* data, size_t size);
  size_t AddGuidExtension(const EFI_GUID& name, const std::vector<uint8_t>& data) {
    return AddGuidExtension(name, data.data(), data.size());
  }
  // Any block: the header is made from `type` and the padded body.
  size_t AddBlock(UINT16 type, const std::vector<uint8_t>& body);
  // The PHIT block that opens a real list (version 9, boot mode 0, zero addresses).
  size_t AddHandoffInfo();
  // Raw bytes, no header, no padding.
  size_t AddBytes(const std::vector<uint8_t>& bytes);
  // The list with its end block (type 0xFFFF, length 8) appended.
  std::vector<uint8_t> Build() const;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace host
