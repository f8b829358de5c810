// EFI_GUID helpers for the host side: ordering for maps, text form.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "platform/uefi.h"

namespace host {

struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return GuidEquals(&a, &b); }

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", upper case, as UEFI writes GUIDs.
std::string GuidToString(const EFI_GUID& g);
// Accepts the form above in either case.
std::optional<EFI_GUID> ParseGuid(const std::string& text);

}  // namespace host
