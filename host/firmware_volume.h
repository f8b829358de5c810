// FirmwareVolume: a firmware volume as its EFI_FIRMWARE_VOLUME2_PROTOCOL
// shows it to the driver: files named by GUID, each a list of sections.
// Only ReadSection is served; the other members answer EFI_UNSUPPORTED.
// The Firmware installs each volume's protocol on its own boot-services
// handle.  Buffers that ReadSection allocates come from the boot-services
// pool of the Firmware's Memory, so they are accounted and can be made to
// fail like any other allocation.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "host/guid.h"
#include "platform/firmware_volume.h"

namespace host {

class Firmware;

struct FvSection {
  EFI_SECTION_TYPE Type;
  std::vector<uint8_t> Data;  // the section's contents, without its header
};

class FirmwareVolume {
 public:
  explicit FirmwareVolume(Firmware& firmware);
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  // Adds or replaces a file.
  void AddFile(const EFI_GUID& name, std::vector<FvSection> sections);
  // A file of one EFI_SECTION_RAW section.
  void AddRawFile(const EFI_GUID& name, std::vector<uint8_t> data) {
    AddFile(name, {{EFI_SECTION_RAW, std::move(data)}});
  }
  bool RemoveFile(const EFI_GUID& name) { return files_.erase(name) > 0; }

  EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol() { return &iface_.Protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  uint64_t ReadSectionCalls() const { return reads_; }

 private:
  friend class Firmware;
  // The protocol table is the first member, so `This` leads back here.
  struct Interface {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    FirmwareVolume* Owner;
  };
  static EFI_STATUS EFIAPI ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                            EFI_SECTION_TYPE SectionType, UINTN SectionInstance, void** Buffer,
                                            UINTN* BufferSize, UINT32* AuthenticationStatus);
  EFI_STATUS ReadSection(const EFI_GUID* nameGuid, EFI_SECTION_TYPE sectionType, UINTN sectionInstance,
                         void** buffer, UINTN* bufferSize, UINT32* authenticationStatus);

  Firmware& firmware_;
  Interface iface_;
  EFI_HANDLE handle_ = nullptr;
  std::map<EFI_GUID, std::vector<FvSection>, GuidLess> files_;
  uint64_t reads_ = 0;
};

}  // namespace host
