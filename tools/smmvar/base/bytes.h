// Little-endian fields of the byte layouts the tool reads and builds (load
// options, device paths, signature lists, partition tables), and the number
// forms their texts use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/mem.h"
#include "smmvar/base/text.h"

namespace smmvar {

inline uint16_t U16(const uint8_t* p) { return ReadU16(p); }
inline uint32_t U32(const uint8_t* p) { return ReadU32(p); }
inline uint64_t U64(const uint8_t* p) { return ReadU64(p); }
inline EFI_GUID GetGuid(const uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

inline void Put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void Put16(Bytes& b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutGuid(Bytes& b, const EFI_GUID& g) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
  b.insert(b.end(), p, p + sizeof g);
}

// "0x1f": lower-case hex, as efibootmgr prints the numbers of device paths.
inline std::string LowerHex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
inline std::string Dec(uint64_t v) { return std::to_string(v); }

}  // namespace smmvar
