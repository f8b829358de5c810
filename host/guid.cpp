/*
 * Converts GUIDs to and from their 36-character 8-4-4-4-12 hexadecimal text; printing uses upper
 * case, while parsing takes either case and answers nullopt for any other shape.
 */
#include "host/guid.h"

#include <cctype>
#include <cstdio>

namespace host {

std::string GuidToString(const EFI_GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

std::optional<EFI_GUID> ParseGuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses a dash out of place as well as a missing one.
    if (dash != (text[i] == '-')) return std::nullopt;
    if (!dash) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      hex += text[i];
    }
  }
  // hex now holds exactly 32 checked digits, so stoull cannot throw; Data4[7] comes from digits 30
  // and 31.
  auto field = [&](size_t at, size_t digits) { return std::stoull(hex.substr(at, digits), nullptr, 16); };
  EFI_GUID g;
  g.Data1 = UINT32(field(0, 8));
  g.Data2 = UINT16(field(8, 4));
  g.Data3 = UINT16(field(12, 4));
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = UINT8(field(16 + 2 * i, 2));
  return g;
}

}  // namespace host
