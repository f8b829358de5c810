// The 96-byte prefix of a store area as an outside producer builds it: a
// firmware-volume header of 72 bytes ("_FVH", FvLength = the area's size) and
// one raw file header named NVRAM_FILE_GUID whose state byte is `stored`.
// Records follow at offset 96; nothing else of the area is touched.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/mem.h"
#include "writer/area.h"
#include "writer/replacement.h"

inline constexpr uint64_t kAreaPrefixSize = 96;

inline void PutAreaHeader(uint8_t* a, uint64_t size, uint8_t stored) {
  SetMem(a, 32, 0);  // zero vector, file-system GUID
  WriteU64(a + 32, size);
  WriteU32(a + 40, AREA_FV_SIGNATURE);
  WriteU32(a + 44, 0x0004FEFF);  // attributes
  WriteU16(a + 48, 72);          // HeaderLength
  WriteU16(a + 50, 0);           // checksum
  WriteU16(a + 52, 0);           // ExtHeaderOffset
  a[54] = 0;
  a[55] = 2;  // revision
  SetMem(a + 56, 16, 0);  // block map
  std::memcpy(a + 72, &NVRAM_FILE_GUID, 16);
  a[72 + 16] = 0;  // integrity check
  a[72 + 17] = 0;
  a[72 + 18] = EFI_FV_FILETYPE_RAW;
  a[72 + 19] = 0;
  WriteU24(a + 72 + 20, uint32_t(size - 72));
  a[72 + 23] = stored;
}
