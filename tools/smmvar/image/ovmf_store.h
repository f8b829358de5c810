// OVMF's own variable stores (the VARS files of a virtual machine, such as
// Debian's /usr/share/OVMF/OVMF_VARS_4M.ms.fd), read for the read-only
// commands and for import; smmvar never writes this format.
//
// Such a file is a firmware volume (PI: EFI_FIRMWARE_VOLUME_HEADER, file
// system gEfiSystemNvDataFvGuid FFF12B8D-7696-4C8B-A985-2747075B4F50) whose
// data starts with a variable store header:
//   Signature  EFI_GUID  AAF32C78-947B-439A-A180-2E144EC37792 (authenticated
//                        variables) or DDCF3616-3275-4164-98B6-FE85707FFE7D
//   Size       UINT32    bytes of the store, this header included
//   Format     UINT8     0x5A: formatted
//   State      UINT8     0xFE: healthy
//   Reserved   UINT16, UINT32
// and then the variables, each on a 4-byte boundary:
//   StartId UINT16 0x55AA, State UINT8, Reserved UINT8, Attributes UINT32,
//   [authenticated stores: MonotonicCount UINT64, TimeStamp EFI_TIME,
//    PubKeyIndex UINT32,] NameSize UINT32, DataSize UINT32, VendorGuid,
//   the UCS-2 name (NameSize bytes with its terminator), the data.
// State bits are cleared as a variable moves on: 0x3F added, 0x3E (added and
// its deletion begun, another copy being written) and 0x3C deleted; erased
// flash (StartId 0xFFFF) ends the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi.h"
#include "smmvar/image/store_builder.h"
#include "smmvar/base/text.h"

namespace smmvar {

struct OvmfVariable {
  BuildVariable var;        // name, GUID, attributes, data
  uint64_t offset = 0;      // of its header in the file
  uint64_t monotonicCount = 0;
  EFI_TIME timeStamp{};
  uint32_t pubKeyIndex = 0;
  bool authenticatedHeader = false;
};

struct OvmfStore {
  uint64_t volumeOffset = 0;  // of the firmware volume in the file
  uint64_t volumeLength = 0;
  uint64_t storeOffset = 0;   // of the variable store header
  uint32_t storeSize = 0;
  bool authenticated = false;  // gEfiAuthenticatedVariableGuid
  uint64_t usedBytes = 0;      // from the store header to the first erased record slot
  uint32_t deleted = 0;        // records of variables deleted or superseded
  std::vector<OvmfVariable> variables;  // live ones, in store order
  // "OVMF variable store (authenticated variables)"
  std::string FormatName() const;
};

// The OVMF variable store of a file: a firmware volume at `at` (0 for a VARS
// file) whose variable store header is valid.  nullopt when the bytes are no
// such store; a store whose records stop making sense is read up to there,
// with `reason` telling where.
std::optional<OvmfStore> ReadOvmfStore(ByteSpan file, uint64_t at, std::string& reason);

// The offsets of the firmware volumes of file that hold an OVMF variable
// store (a whole OVMF.fd carries its store in its first volume), 16-byte steps.
std::vector<uint64_t> FindOvmfStores(ByteSpan file);

}  // namespace smmvar
