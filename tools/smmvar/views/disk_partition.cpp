// HD() nodes of a disk image's partitions (disk_partition.h).
#include "smmvar/views/disk_partition.h"

#include <cstring>

#include "smmvar/views/device_path.h"

namespace smmvar {

namespace {

constexpr uint64_t kSector = 512;

// The top byte is widened to unsigned before the shift, since as an int a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The 512-byte sector at `lba` of the disk, when it lies inside the disk and
// ends in the boot signature 0x55AA.
bool ReadBootSector(const DiskReader& read, uint64_t diskSize, uint64_t lba, uint8_t (&sector)[kSector]) {
  // The tests run in this order so that nothing past the disk is asked for and a failed read ends
  // the test before the buffer is looked at. The division drops a partial last sector.
  return lba < diskSize / kSector && read(lba * kSector, kSector, sector) && sector[510] == 0x55 && sector[511] == 0xAA;
}

Bytes MbrNode(uint32_t partition, uint64_t start, uint64_t size, uint32_t signature) {
  Bytes b(42, 0);
  b[0] = 4, b[1] = 1, b[2] = 42, b[3] = 0;  // MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42 bytes
  std::memcpy(&b[4], &partition, 4);
  std::memcpy(&b[8], &start, 8);
  std::memcpy(&b[16], &size, 8);
  std::memcpy(&b[24], &signature, 4);  // and 12 zero bytes of the signature field
  b[40] = 1;  // MBRType: PC-AT MBR
  b[41] = 1;  // SignatureType: 32-bit MBR signature
  return b;
}

}  // namespace

bool MbrHardDriveNode(const DiskReader& read, uint64_t diskSize, uint32_t partition, Bytes& node, std::string& reason) {
  uint8_t mbr[kSector];
  if (!ReadBootSector(read, diskSize, 0, mbr))
    return reason = "no partition table: no GUID partition table (no \"EFI PART\" header at LBA 1) and no MBR (no 0x55AA at byte 510)", false;
  const uint32_t signature = Le32(&mbr[440]);
  const uint8_t* table = &mbr[446];
  // Checked before the partition number, so one 0xEE entry in any of the four slots refuses the
  // whole disk.
  for (int i = 0; i < 4; ++i)
    if (table[16 * i + 4] == 0xEE)
      return reason = "a protective MBR (type 0xEE) without a sound GPT behind it", false;
  if (partition == 0) return reason = "--part counts from 1", false;
  if (partition <= 4) {
    // Entries are 16 bytes: type at 4, first sector at 8, sector count at 12. Partition 2 is read
    // at 446 + 16 = 462.
    const uint8_t* e = table + 16 * (partition - 1);
    if (e[4] == 0) return reason = "MBR partition " + std::to_string(partition) + " is unused", false;
    if (IsExtended(e[4]))
      return reason = "MBR partition " + std::to_string(partition) + " is the extended partition; its logical ones are 5, 6 ...", false;
    node = MbrNode(partition, Le32(e + 8), Le32(e + 12), signature);
    return true;
  }
  // Logical partitions: the chain of extended boot records in the extended partition.
  const uint8_t* ext = nullptr;
  for (int i = 0; i < 4 && !ext; ++i)
    if (IsExtended(table[16 * i + 4])) ext = table + 16 * i;
  if (!ext) return reason = "the MBR has no extended partition: partitions 1 to 4 only", false;
  const uint64_t extStart = Le32(ext + 8);
  // Two bases are in play. A logical partition's start counts from its own record, the link to the
  // next record from the start of the extended partition. With extStart 2048 and a link of 4096
  // the next record is at 6144, and a start of 63 there gives sector 6207.
  uint64_t ebr = extStart;
  uint8_t record[kSector];
  // n is the number of the partition that the record at ebr describes. The limit ends a chain that
  // loops back on itself.
  for (uint32_t n = 5; n < 5 + 128; ++n) {
    if (!ReadBootSector(read, diskSize, ebr, record))
      return reason = "the extended boot record of partition " + std::to_string(n) + " lies outside the disk image or is damaged", false;
    const uint8_t* e = &record[446];
    if (n == partition) {
      if (e[4] == 0) return reason = "MBR partition " + std::to_string(partition) + " is unused", false;
      node = MbrNode(partition, ebr + Le32(e + 8), Le32(e + 12), signature);
      return true;
    }
    const uint8_t* next = e + 16;
    if (!IsExtended(next[4]) || Le32(next + 8) == 0)
      return reason = "the MBR has " + std::to_string(n - 4) + " logical partition(s), 5 to " + std::to_string(n), false;
    ebr = extStart + Le32(next + 8);
  }
  return reason = "the chain of extended boot records is longer than 128", false;
}

bool DiskHardDriveNode(const DiskReader& read, uint64_t diskSize, uint32_t partition, Bytes& node, std::string& reason) {
  // The magic alone decides. Once it is found, the GPT reader's answer is final, and a failure
  // there is not retried as an MBR.
  for (uint64_t block : {uint64_t(512), uint64_t(4096)}) {
    uint8_t magic[8];
    if (diskSize >= 2 * block && read(block, sizeof magic, magic) && std::memcmp(magic, "EFI PART", 8) == 0)
      return GptHardDriveNode(read, diskSize, partition, node, reason);
  }
  return MbrHardDriveNode(read, diskSize, partition, node, reason);
}

}  // namespace smmvar
