// Variable names as people paste them between tools, and what the UEFI
// standard says about its own names.
//
// A NAME argument may carry its GUID in any form the other tools print:
//   global:BootOrder                                  smmvar list (GUID, or its name, then ':')
//   BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c    efivarfs file names
//   8be4df61-93ca-11d2-aa0d-00e098032b8c-BootOrder    efivar -l
// The GUID in these forms may be written with or without its dashes; in the
// first form it may also be a name (the tool's or efivar's).  A word that
// fits none of them is a bare name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uefi.h"
#include "smmvar/base/text.h"

namespace smmvar {

struct NameArgument {
  std::u16string name;
  std::optional<EFI_GUID> guid;  // when the argument carried one
};
// False with a reason when the name is empty or not UTF-8 in UCS-2.
bool ParseNameArgument(std::string_view text, NameArgument& out, std::string& reason);

// The GUID a name of the UEFI standard belongs to when it is given alone:
// EFI_GLOBAL_VARIABLE for BootOrder, Boot0001, PK ..., the image security
// database GUID for db, dbx, dbt and dbr; nullopt for any other name.
std::optional<EFI_GUID> StandardGuidOf(std::u16string_view name);

// The attributes the driver's rules take for a name of the standard under
// guid (AP aside), as the driver's own rule tables answer; empty when the
// name has no rule there.
std::vector<uint32_t> StandardAttributes(std::u16string_view name, const EFI_GUID& guid);

}  // namespace smmvar
