// The HD() device path node of a partition of a disk image, as efibootmgr
// builds it for a disk: a GUID partition table's partition (GptHardDriveNode)
// or an MBR (msdos) one, primary (1 to 4) or logical (5 on, along the chain of
// extended boot records).
#pragma once

#include <cstdint>
#include <string>

#include "smmvar/views/device_path.h"
#include "smmvar/base/text.h"

namespace smmvar {

// HD(partition, MBR, disk signature, first LBA, size in LBAs) of an MBR disk
// of 512-byte sectors: the disk signature at byte 440, 0x55AA at 510.
// Only the sectors of the tables are read, so a disk of any size will do.
bool MbrHardDriveNode(const DiskReader& read, uint64_t diskSize, uint32_t partition, Bytes& node, std::string& reason);

// A GPT disk's node when the disk has a GPT header, else an MBR disk's (a
// protective MBR without a GPT is refused).
bool DiskHardDriveNode(const DiskReader& read, uint64_t diskSize, uint32_t partition, Bytes& node, std::string& reason);

}  // namespace smmvar
