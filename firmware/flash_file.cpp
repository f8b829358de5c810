// The flash is the store image file: the flash-access protocol over a file of
// the volume the driver was loaded from.
//
// The file is a bare store region as `smmvar create` makes it: one area
// spanning the file, or two areas of half its size back to back (main and
// backup).  Flash address FLASH_BASE is the file's first byte.  The file
// behaves as NOR flash: an erase sets whole 4 KiB blocks to 0xFF, a program
// only clears bits (the bytes written are the old ones AND the new ones), and
// every erase and program is written through and flushed before it answers,
// in the order the driver issues them, so the file holds what the flash would
// after a power cut at any point between two operations.
#include "console.h"
#include "firmware.h"
#include "platform/mem.h"
#include "writer/area.h"

namespace {

constexpr UINT64 BLOCK_SIZE = FLASH_BLOCK_SIZE;
// Bytes moved through the stack per file call.
constexpr UINTN CHUNK = 512;

// ---- the file --------------------------------------------------------------------------------

EFI_STATUS ReadAt(EFI_FILE_PROTOCOL* file, UINT64 offset, UINT64 length, void* buffer) {
  EFI_STATUS s = file->SetPosition(file, offset);
  if (EFI_ERROR(s)) return s;
  UINTN read = length;
  s = file->Read(file, &read, buffer);
  if (EFI_ERROR(s)) return s;
  return read == length ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS WriteAt(EFI_FILE_PROTOCOL* file, UINT64 offset, UINT64 length, const void* buffer) {
  EFI_STATUS s = file->SetPosition(file, offset);
  if (EFI_ERROR(s)) return s;
  UINTN written = length;
  s = file->Write(file, &written, buffer);
  if (EFI_ERROR(s)) return s;
  return written == length ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The file offset of [address, address + length), when the range lies inside the file.
bool FileOffset(const StoreRegion& f, UINT64 address, UINT64 length, UINT64* offset) {
  if (address < FLASH_BASE) return false;
  UINT64 o = address - FLASH_BASE;
  if (length > f.Size || o > f.Size - length) return false;
  *offset = o;
  return true;
}

// ---- the flash-access operations -------------------------------------------------------

EFI_STATUS EFIAPI FlashRead(UINT64 address, UINT64 length, void* buffer) {
  const StoreRegion& f = gFirmware->Flash;
  UINT64 offset = 0;
  if (!FileOffset(f, address, length, &offset) || (buffer == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  return length == 0 ? EFI_SUCCESS : ReadAt(f.File, offset, length, buffer);
}

EFI_STATUS EFIAPI FlashErase(UINT64 address, UINT64 length) {
  const StoreRegion& f = gFirmware->Flash;
  UINT64 offset = 0;
  if (!FileOffset(f, address, length, &offset)) return EFI_INVALID_PARAMETER;
  if (length == 0) return EFI_SUCCESS;
  // Every block the range touches; the file holds whole blocks (OpenFlashFile).
  const UINT64 first = offset & ~(BLOCK_SIZE - 1);
  const UINT64 end = (offset + length + BLOCK_SIZE - 1) & ~(BLOCK_SIZE - 1);
  UINT8 erased[CHUNK];
  SetMem(erased, sizeof erased, 0xFF);
  for (UINT64 at = first; at < end; at += sizeof erased) {
    EFI_STATUS s = WriteAt(f.File, at, sizeof erased, erased);
    if (EFI_ERROR(s)) return EFI_DEVICE_ERROR;
  }
  return EFI_ERROR(f.File->Flush(f.File)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashWrite(UINT64 address, UINT64 length, const void* buffer) {
  const StoreRegion& f = gFirmware->Flash;
  UINT64 offset = 0;
  if (!FileOffset(f, address, length, &offset) || (buffer == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  if (length == 0) return EFI_SUCCESS;
  const UINT8* source = static_cast<const UINT8*>(buffer);
  UINT8 cells[CHUNK];
  for (UINT64 done = 0; done < length;) {
    const UINT64 n = length - done < CHUNK ? length - done : CHUNK;
    // Programming clears bits and never sets one.
    if (EFI_ERROR(ReadAt(f.File, offset + done, n, cells))) return EFI_DEVICE_ERROR;
    for (UINT64 i = 0; i < n; ++i) cells[i] &= source[done + i];
    if (EFI_ERROR(WriteAt(f.File, offset + done, n, cells))) return EFI_DEVICE_ERROR;
    done += n;
  }
  return EFI_ERROR(f.File->Flush(f.File)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The file is writable as long as it is open; there is no write protection to lift.
constexpr FlashAccess FILE_FLASH = {
    FlashRead, FlashErase, FlashWrite, nullptr, NoWriteProtection, NoWriteProtection,
};

EFI_STATUS EFIAPI GetFileFlash(FlashAccess** flash) {
  if (flash == nullptr) return EFI_INVALID_PARAMETER;
  *flash = const_cast<FlashAccess*>(&FILE_FLASH);
  return EFI_SUCCESS;
}

// ---- the store areas of the file ---------------------------------------------------------

// The area length a valid volume header at `offset` gives, or 0.
UINT64 AreaLengthAt(EFI_FILE_PROTOCOL* file, UINT64 fileSize, UINT64 offset) {
  UINT8 header[AREA_HEADER_READ_LIMIT];
  if (offset > fileSize || fileSize - offset < sizeof header) return 0;
  if (EFI_ERROR(ReadAt(file, offset, sizeof header, header)) || AreaHeaderLength(header) == 0) return 0;
  return ReadU64(header + offsetof(AreaFvHeader, FvLength));
}

// One area spanning the file, or two of half its size, either of which may be
// erased or being rewritten.
bool LocateAreas(StoreRegion& f) {
  const UINT64 size = f.Size;
  return BareRegionLayout(size, AreaLengthAt(f.File, size, 0), AreaLengthAt(f.File, size, size / 2), BLOCK_SIZE, &f.AreaSize,
                          &f.TwoAreas);
}

void Complain(const Firmware& fw, const CHAR16* path, const CHAR16* what, EFI_STATUS status) {
  ConsoleLine line;
  line.Text(u"smmvar: ").Text(path).Text(u": ").Text(what);
  if (status != EFI_SUCCESS) line.Text(u" (").Status(status).Text(u")");
  line.Print(*fw.SystemTable);
}

}  // namespace

const FlashAccessProtocol FileFlashAccess = {GetFileFlash};

EFI_STATUS EFIAPI NoWriteProtection() { return EFI_SUCCESS; }

void FillHobList(Firmware& fw) {
  StoreHob hob = {};
  hob.Type = HOB_TYPE_GUID_EXTENSION;
  hob.Length = STORE_HOB_LENGTH;
  hob.Name = STORE_HOB_GUID;
  hob.MainArea = fw.Flash.Base;
  hob.BackupArea = fw.Flash.TwoAreas ? fw.Flash.Base + fw.Flash.AreaSize : 0;
  hob.Size = UINT32(fw.Flash.AreaSize);
  hob.StoreFlags = 0;  // flash-backed, "StdDefaults" behind the main store
  UINT8* list = fw.Hobs.Bytes;
  SetMem(list, sizeof fw.Hobs.Bytes, 0);
  CopyMem(list, &hob, sizeof hob);
  WriteU16(list + STORE_HOB_LENGTH, HOB_TYPE_END_OF_LIST);
  WriteU16(list + STORE_HOB_LENGTH + 2, HOB_HEADER_SIZE);
}


EFI_STATUS OpenFlashFile(Firmware& fw, EFI_HANDLE device, const CHAR16* path) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
  EFI_STATUS s = fw.BootServices->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                 reinterpret_cast<void**>(&volume));
  if (EFI_ERROR(s)) {
    Complain(fw, path, u"the driver was not loaded from a file system volume", s);
    return s;
  }
  EFI_FILE_PROTOCOL* root = nullptr;
  s = volume->OpenVolume(volume, &root);
  if (EFI_ERROR(s)) {
    Complain(fw, path, u"cannot open the volume", s);
    return s;
  }
  EFI_FILE_PROTOCOL* file = nullptr;
  s = root->Open(root, &file, path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  (void)root->Close(root);  // the file handle stays valid on its own
  if (EFI_ERROR(s)) {
    Complain(fw, path, u"cannot open the image for reading and writing", s);
    return s;
  }
  StoreRegion& f = fw.Flash;
  f.File = file;
  f.Base = FLASH_BASE;
  if (EFI_ERROR(s = file->SetPosition(file, EFI_FILE_POSITION_END)) ||
      EFI_ERROR(s = file->GetPosition(file, &f.Size))) {
    Complain(fw, path, u"cannot read the image's size", s);
    CloseFlashFile(fw);
    return s;
  }
  if (f.Size == 0) {
    Complain(fw, path, u"the file is empty: it holds no store (smmvar create FILE makes one)", EFI_SUCCESS);
    CloseFlashFile(fw);
    return EFI_NOT_FOUND;
  }
  if (!LocateAreas(f) || f.AreaSize > 0xFFFFFFFFull) {
    Complain(fw, path,
             u"not a store region (one store area spanning the file, or two of half its size, "
             u"in whole 4 KiB blocks)",
             EFI_SUCCESS);
    CloseFlashFile(fw);
    return EFI_VOLUME_CORRUPTED;
  }
  FillHobList(fw);
  return EFI_SUCCESS;
}

void CloseFlashFile(Firmware& fw) {
  // Nothing is pending: every write was flushed.
  if (fw.Flash.File != nullptr) (void)fw.Flash.File->Close(fw.Flash.File);
  fw.Flash = StoreRegion{};
}
