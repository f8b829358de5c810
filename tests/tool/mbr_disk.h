// A disk image with an MBR (msdos) partition table, written byte by byte: the
// disk signature 0x12345678; primary 1 (FAT32 LBA, 0x800+0x1000), primary 2
// the extended partition (0x2000 on), holding logical 5 (0x2800+0x800) and
// logical 6 (0x3800+0x800) in a chain of two extended boot records.
#pragma once

#include <cstring>

#include "smmvar/base/text.h"

namespace bintest {

inline smmvar::Bytes MbrDisk() {
  smmvar::Bytes d(16 << 20, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
  auto entry = [&](size_t sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
    const size_t e = sector * 512 + 446 + 16 * size_t(slot);
    d[e + 4] = type;
    put32(e + 8, start), put32(e + 12, size);
    d[sector * 512 + 510] = 0x55, d[sector * 512 + 511] = 0xAA;
  };
  put32(440, 0x12345678);
  entry(0, 0, 0x0C, 0x800, 0x1000);
  entry(0, 1, 0x05, 0x2000, 0x6000);
  entry(0x2000, 0, 0x83, 0x800, 0x800);   // logical 5, from its EBR
  entry(0x2000, 1, 0x05, 0x1000, 0x1000);  // the next EBR, from the extended partition's start
  entry(0x3000, 0, 0x83, 0x800, 0x800);   // logical 6
  return d;
}

}  // namespace bintest
