// Building store images from a list of variables: the nested images of the
// defaults stores and the factory defaults file the firmware volume carries.
//
// Records are laid out as the driver's writer lays out new variables: one head
// record per variable, the one-byte name form when every character is below
// 0x100, the vendor GUID through the GUID table (filled from the image's end
// in order of first use).  Authenticated variables are not built here: their
// trailers carry state only the driver's authenticated write produces.
#pragma once

#include <string>
#include <vector>

#include "platform/uefi.h"
#include "smmvar/base/text.h"

namespace smmvar {

struct BuildVariable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  Bytes data;
};

// One head record for v, with guidIndex < 0 meaning the GUID inline.
Bytes BuildHeadRecord(const BuildVariable& v, int guidIndex);

// A store image without area header: records from byte 0, GUID table at the
// end, erased in between.  size 0 makes the image just large enough.  False
// (with a reason) when the variables do not fit or cannot be stored.
bool BuildStoreImage(const std::vector<BuildVariable>& vars, uint64_t size, Bytes& out, std::string& reason);

}  // namespace smmvar
