// UEFI device paths: their text as efibootmgr -v prints it, the same text
// read back (so that what boot list prints can be given to boot add), node
// builders, and the hard-drive node of a partition of a GPT disk image.
//
// Text: nodes joined by '/', instances of one path by ',', paths of a list by
// ';'.  Every node the printer names is read back to the same bytes, except
// those whose text leaves fields out (IPv4's ports, gateway and mask come back
// as zeros; IPv6 cannot be given as text).  Any node can be written in the
// generic form Path(type,subtype,hex).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/uefi.h"
#include "smmvar/base/text.h"

namespace smmvar {

std::string DevicePathText(const uint8_t* data, size_t size);
inline std::string DevicePathText(const Bytes& b) { return DevicePathText(b.data(), b.size()); }
// The nodes of text, without a final end node (instance and path separators
// inside become end nodes); false with a reason.
bool ParseDevicePathText(std::string_view text, Bytes& out, std::string& reason);

Bytes DevicePathPciRoot(uint32_t uid);
Bytes DevicePathPci(uint8_t device, uint8_t function);
Bytes DevicePathSata(uint16_t port, uint16_t multiplier, uint16_t lun);
Bytes DevicePathHardDrive(uint32_t partition, uint64_t start, uint64_t size, const EFI_GUID& signature);
Bytes DevicePathFile(std::u16string_view path);
Bytes DevicePathMac(const uint8_t mac[6], uint8_t ifType);
Bytes DevicePathIPv4(const uint8_t local[4], const uint8_t remote[4], uint16_t protocol, bool dhcp);
Bytes DevicePathEnd();

// The HD(partition, GPT, unique GUID, first LBA, size in LBAs) node of
// partition `partition` (1-based) of a disk image with a GUID partition
// table, as efibootmgr builds it for a disk: the primary GPT header at LBA 1
// (512-byte blocks, else 4096) with sound CRCs.  False with a reason.  The
// disk of diskSize bytes is read through `read` (size bytes at offset into
// out; false when it cannot be read) only as far as its partition table.
using DiskReader = std::function<bool(uint64_t offset, size_t size, uint8_t* out)>;
bool GptHardDriveNode(const DiskReader& read, uint64_t diskSize, uint32_t partition, Bytes& node, std::string& reason);

}  // namespace smmvar
