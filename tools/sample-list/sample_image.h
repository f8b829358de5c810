// The built-in sample store: a small non-volatile store image of the kind a
// PC's variable region holds after a few boots, laid out record by record.
//
// It shows the record forms a reader meets: one-byte and UCS-2 names,
// GuidTable indexes and an inline GUID, a variable updated once (its value in
// a continuation record), a deleted variable still in the image, and a
// variable without runtime access.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/uefi.h"

namespace sample {

// Bytes of the sample image (bare store: no area header, HeaderSize 0).
std::vector<uint8_t> BuildSampleStore();
inline constexpr size_t kSampleStoreSize = 0x2000;

// A made-up vendor GUID for the board's own settings variable.
inline constexpr EFI_GUID kSampleVendorGuid = {
    0x6D1C3A5E, 0x2F4B, 0x4C8A, {0x9E, 0x1D, 0x7B, 0x3A, 0x5C, 0x9F, 0x0E, 0x21}};

}  // namespace sample
