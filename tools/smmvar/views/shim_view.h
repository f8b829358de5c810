// Decoded views of shim's variables (vendor GUID 605DAB50-E046-4300-ABB6-
// 3DD810DD8B23), as mokutil shows them: MokList and MokListX (and their
// runtime mirrors MokListRT, MokListXRT) are EFI_SIGNATURE_LISTs of
// certificates and hashes, one "[key N]" each; SbatLevel (SbatLevelRT) is
// the text of the SBAT revocations, "sbat,1,2021030218" and one line per
// component.
#pragma once

#include <string_view>

#include "smmvar/views/decode.h"

namespace smmvar {

inline constexpr EFI_GUID kShimLockGuid = {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

// The view of one of those variables into v (lines and fields); false for
// any other variable.
bool DecodeShimVariable(std::u16string_view name, const EFI_GUID& guid, const Bytes& data, DecodedView& v);

}  // namespace smmvar
