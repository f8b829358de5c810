#include "writer/area.h"

#include "platform/mem.h"

UINT32 AreaHeaderLength(const UINT8* image) {
  if (image == nullptr) return 0;
  if (ReadU32(image + offsetof(AreaFvHeader, Signature)) != AREA_FV_SIGNATURE) return 0;
  if (ReadU16(image + offsetof(AreaFvHeader, HeaderLength)) != AREA_FV_HEADER_LENGTH) return 0;
  UINT32 extOffset = ReadU16(image + offsetof(AreaFvHeader, ExtHeaderOffset));
  if (extOffset == 0) return AREA_FV_HEADER_LENGTH;
  if (extOffset < AREA_EXT_OFFSET_MIN || extOffset > AREA_EXT_OFFSET_MAX) return 0;
  // EFI_FIRMWARE_VOLUME_EXT_HEADER: a 16-byte FvName, then the u32 ExtHeaderSize.
  UINT32 extSize = ReadU32(image + extOffset + 16);
  if (extSize < AREA_EXT_SIZE_MIN || extSize > AREA_EXT_SIZE_MAX) return 0;
  // Rounds up to 8, so offset 72 with size 20 gives 92, then 96.
  return (extOffset + extSize + 7) & ~UINT32(7);
}

UINT32 AreaStateOffset(const UINT8* image) {
  UINT32 h = AreaHeaderLength(image);
  return h == 0 ? 0 : h + offsetof(AreaFileHeader, State);
}

UINT8 AreaStateFromStored(UINT8 stored) { return stored == 0xFF ? AREA_INVALID : UINT8(~stored); }

UINT8 AreaState(const UINT8* image) {
  UINT32 at = AreaStateOffset(image);
  if (at == 0) return AREA_INVALID;
  return AreaStateFromStored(image[at]);
}

bool AreaStateValid(UINT8 state) {
  return (state & EFI_FILE_DATA_VALID) != 0 && (state & 0xE0) == 0;
}

bool PreferMainArea(UINT8 mainState, UINT8 backupState, bool* backupValid) {
  bool mainOk = AreaStateValid(mainState);
  bool backupOk = AreaStateValid(backupState);
  if (backupValid != nullptr) *backupValid = backupOk;
  // False also when neither is valid; only backupValid tells that case apart.
  if (!(mainOk && backupOk)) return mainOk;
  // Tested before the main area's bit, so two retired areas give main.
  if (backupState & EFI_FILE_DELETED) return true;
  if (mainState & EFI_FILE_DELETED) return false;
  // Main 0x0F against backup 0x07 gives false: the as-built backup wins.
  if (mainState & EFI_FILE_MARKED_FOR_UPDATE)
    return (backupState & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return true;
}

bool BareRegionLayout(UINT64 fileSize, UINT64 firstLength, UINT64 secondLength, UINT64 blockSize, UINT64* areaSize,
                      bool* twoAreas) {
  if (firstLength == fileSize) {
    *areaSize = fileSize;
    *twoAreas = false;
  } else if (fileSize % 2 == 0 && (firstLength == fileSize / 2 || secondLength == fileSize / 2)) {
    *areaSize = fileSize / 2;
    *twoAreas = true;
  } else {
    return false;
  }
  return *areaSize != 0 && *areaSize % blockSize == 0;
}

EFI_STATUS ComputeStateByte(UINT8* image, UINT8 bits, UINT8** address, UINT8* byte) {
  UINT32 at = AreaStateOffset(image);
  if (at == 0) return EFI_DEVICE_ERROR;
  if (address != nullptr) *address = image + at;
  // Only clears bits: stored 0xF8 with bits 0x08 gives 0xF0.
  if (byte != nullptr) *byte = UINT8(image[at] & ~bits);
  return EFI_SUCCESS;
}
