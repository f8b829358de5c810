/*
 * Serves sections held in memory through a C-style protocol table. AddFile fills a map from GUID
 * to section list; the table's read entry recovers the owning object from the table pointer and
 * hands the call to ReadSection, which finds the file, picks the section and delivers its bytes in
 * a fresh pool block or the caller's buffer. The other functions in the table share one stub that
 * answers EFI_UNSUPPORTED.
 */
#include "host/firmware_volume.h"

#include <cstring>

#include "host/platform.h"

namespace host {
namespace {

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

}  // namespace

FirmwareVolume::FirmwareVolume(Firmware& firmware) : firmware_(firmware) {
  iface_.Protocol = EFI_FIRMWARE_VOLUME2_PROTOCOL{Unsupported, Unsupported, Unsupported, ReadSectionThunk,
                                                  Unsupported, Unsupported, 16,          nullptr,
                                                  Unsupported, Unsupported};
  iface_.Owner = this;
}

void FirmwareVolume::AddFile(const EFI_GUID& name, std::vector<FvSection> sections) {
  files_[name] = std::move(sections);
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                   EFI_SECTION_TYPE SectionType, UINTN SectionInstance, void** Buffer,
                                                   UINTN* BufferSize, UINT32* AuthenticationStatus) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto* iface = reinterpret_cast<const Interface*>(This);
  return iface->Owner->ReadSection(NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus);
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID* nameGuid, EFI_SECTION_TYPE sectionType, UINTN sectionInstance,
                                       void** buffer, UINTN* bufferSize, UINT32* authenticationStatus) {
  // Counted before any check, so ReadSectionCalls() includes refused calls.
  reads_ += 1;
  if (!firmware_.BootServiceCall("ReadSection")) return EFI_UNSUPPORTED;
  if (nameGuid == nullptr || buffer == nullptr || bufferSize == nullptr || authenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  auto file = files_.find(*nameGuid);
  if (file == files_.end()) return EFI_NOT_FOUND;
  const FvSection* found = nullptr;
  UINTN instance = 0;
  for (const FvSection& s : file->second) {
    // The counter moves only on sections of the wanted type: with RAW, PE32, RAW in the file, RAW
    // instance 1 is the third section.
    if (s.Type == sectionType && instance++ == sectionInstance) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return EFI_NOT_FOUND;
  *authenticationStatus = 0;
  UINTN size = found->Data.size();
  if (*buffer == nullptr) {
    void* p;
    if (firmware_.Mem().AllocatePool(MemKind::BootPool, EfiBootServicesData, size, &p) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    if (size) std::memcpy(p, found->Data.data(), size);
    *buffer = p;
    *bufferSize = size;
    return EFI_SUCCESS;
  }
  EFI_STATUS status = EFI_SUCCESS;
  UINTN copy = size;
  // A short buffer still gets the bytes that fit, and the full size is reported: 40 bytes offered
  // for a 100-byte section yield 40 copied, *bufferSize 100 and a warning status.
  if (*bufferSize < size) {
    copy = *bufferSize;
    status = EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (copy) std::memcpy(*buffer, found->Data.data(), copy);
  *bufferSize = size;
  return status;
}

}  // namespace host
