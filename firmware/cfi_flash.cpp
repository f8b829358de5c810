// The flash is the platform's own NOR part: a CFI device with the Intel/Sharp
// command set (as QEMU's pflash emulates it, one byte wide), mapped into
// memory below 4 GiB.  The file QEMU is given for the second flash holds the
// store region first and the firmware's own variable volume behind it, so
// that the region ends where that volume begins:
//
//   [ main area | backup area ][ the firmware's variable volume ... ]
//                              ^ the volume's address, which its volume
//                                block protocol reports
//
// The region is found by the two area headers right below the volume, and
// registered with the GCD as memory-mapped I/O with EFI_MEMORY_RUNTIME, so
// that the operating system maps it for runtime calls (uncached).
//
// Commands (written to an address inside the block they act on):
//   0xFF read array   0x70 read status   0x50 clear status
//   0x40 program a byte   0xE8 buffered program (count - 1, the bytes, 0xD0)
//   0x20 block erase, confirmed with 0xD0
// Status register: bit 7 ready; bits 5 erase error, 4 program error, 3 low
// programming voltage, 1 block locked.  Every sequence ends with the part
// back in read-array mode, and every failure (an error bit, a part that
// never reports ready) is the flash-access error EFI_DEVICE_ERROR, after the
// status is cleared.
//
// A program only clears bits: the bytes given are ANDed with what the flash
// holds (an emulated part stores the value as written), and a run of bytes
// that would not change is not programmed at all.  Before ExitBootServices
// the firmware's own flash driver programs the same part, so each command
// sequence runs at TPL_HIGH_LEVEL: nothing else reaches the part in the
// middle of one.  After it only the operating system calls in, one runtime
// service at a time.
#include "firmware.h"
#include "platform/mem.h"
#include "writer/area.h"

namespace {

constexpr UINT8 CMD_READ_ARRAY = 0xFF;
constexpr UINT8 CMD_CLEAR_STATUS = 0x50;
constexpr UINT8 CMD_BUFFERED_PROGRAM = 0xE8;
constexpr UINT8 CMD_BLOCK_ERASE = 0x20;
constexpr UINT8 CMD_CONFIRM = 0xD0;

constexpr UINT8 STATUS_READY = 0x80;
constexpr UINT8 STATUS_ERRORS = 0x20 | 0x10 | 0x08 | 0x02;

constexpr UINT32 FV_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr UINT64 BLOCK_SIZE = FLASH_BLOCK_SIZE;
constexpr UINT64 WRITE_BUFFER = 256;
// Status reads before a part that never reports ready counts as failed.
constexpr UINT64 READY_POLLS = 100000000;
// The largest region looked for below the variable volume.
constexpr UINT64 MAX_AREA_SIZE = 0x200000;

// ---- the part ----------------------------------------------------------------------------------

class Sequence {
 public:
  // Blocks every notification at or below TPL_HIGH_LEVEL while boot services last.
  explicit Sequence(Firmware& fw) : fw_(fw) {
    if (!fw.BootServicesEnded) old_ = fw.BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  }
  ~Sequence() {
    if (!fw_.BootServicesEnded) fw_.BootServices->RestoreTPL(old_);
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

 private:
  Firmware& fw_;
  EFI_TPL old_ = TPL_APPLICATION;
};

volatile UINT8* At(const StoreRegion& f, UINT64 address) { return f.Mapped + (address - f.Base); }

// Waits for the part to be ready and answers the sequence's outcome; the part
// is left in read-array mode either way.
EFI_STATUS Finish(volatile UINT8* cell) {
  UINT8 status = 0;
  for (UINT64 polls = 0; polls < READY_POLLS; ++polls) {
    status = *cell;
    if (status & STATUS_READY) break;
  }
  EFI_STATUS result = EFI_SUCCESS;
  if ((status & STATUS_READY) == 0 || (status & STATUS_ERRORS) != 0) {
    *cell = CMD_CLEAR_STATUS;
    result = EFI_DEVICE_ERROR;
  }
  *cell = CMD_READ_ARRAY;
  return result;
}

// Programs [address, address + length), inside one write buffer, with `bytes`.
EFI_STATUS ProgramBuffer(Firmware& fw, UINT64 address, UINT64 length, const UINT8* bytes) {
  const StoreRegion& f = fw.Flash;
  volatile UINT8* cell = At(f, address);
  Sequence s(fw);
  *cell = CMD_CLEAR_STATUS;  // whatever an earlier user of the part left
  *cell = CMD_BUFFERED_PROGRAM;
  // The part answers with its status: ready once the buffer is free.
  UINT64 polls = 0;
  while ((*cell & STATUS_READY) == 0 && ++polls < READY_POLLS) {
  }
  if (polls == READY_POLLS) return Finish(cell);
  *cell = UINT8(length - 1);
  for (UINT64 i = 0; i < length; ++i) cell[i] = bytes[i];
  *cell = CMD_CONFIRM;
  return Finish(cell);
}

bool InRegion(const StoreRegion& f, UINT64 address, UINT64 length) {
  if (f.Mapped == nullptr || address < f.Base) return false;
  const UINT64 o = address - f.Base;
  return length <= f.Size && o <= f.Size - length;
}

// ---- the flash-access operations ---------------------------------------------------------------

EFI_STATUS EFIAPI CfiRead(UINT64 address, UINT64 length, void* buffer) {
  const StoreRegion& f = gFirmware->Flash;
  if (!InRegion(f, address, length) || (buffer == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  // In read-array mode the part reads as memory.
  volatile const UINT8* from = At(f, address);
  UINT8* to = static_cast<UINT8*>(buffer);
  for (UINT64 i = 0; i < length; ++i) to[i] = from[i];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CfiErase(UINT64 address, UINT64 length) {
  Firmware& fw = *gFirmware;
  const StoreRegion& f = fw.Flash;
  if (!InRegion(f, address, length)) return EFI_INVALID_PARAMETER;
  if (length == 0) return EFI_SUCCESS;
  // Every block the range touches; the region is whole blocks.
  const UINT64 first = (address - f.Base) & ~(BLOCK_SIZE - 1);
  const UINT64 end = (address - f.Base + length + BLOCK_SIZE - 1) & ~(BLOCK_SIZE - 1);
  for (UINT64 at = first; at < end; at += BLOCK_SIZE) {
    volatile UINT8* cell = f.Mapped + at;
    Sequence s(fw);
    *cell = CMD_CLEAR_STATUS;
    *cell = CMD_BLOCK_ERASE;
    *cell = CMD_CONFIRM;
    if (EFI_ERROR(Finish(cell))) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CfiWrite(UINT64 address, UINT64 length, const void* buffer) {
  Firmware& fw = *gFirmware;
  const StoreRegion& f = fw.Flash;
  if (!InRegion(f, address, length) || (buffer == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  const UINT8* source = static_cast<const UINT8*>(buffer);
  UINT8 cells[WRITE_BUFFER];
  for (UINT64 done = 0; done < length;) {
    // Up to the end of the write buffer the address lies in.
    const UINT64 at = address + done;
    UINT64 n = WRITE_BUFFER - (at - f.Base) % WRITE_BUFFER;
    if (n > length - done) n = length - done;
    volatile const UINT8* old = At(f, at);
    // Programming clears bits and never sets one; unchanged bytes at either end are left alone.
    UINT64 from = n, to = 0;
    for (UINT64 i = 0; i < n; ++i) {
      cells[i] = UINT8(old[i] & source[done + i]);
      if (cells[i] != old[i]) {
        if (from == n) from = i;
        to = i + 1;
      }
    }
    if (from < to && EFI_ERROR(ProgramBuffer(fw, at + from, to - from, cells + from))) return EFI_DEVICE_ERROR;
    done += n;
  }
  return EFI_SUCCESS;
}

// QEMU's part has no write protection to lift.
constexpr FlashAccess CFI_FLASH = {
    CfiRead, CfiErase, CfiWrite, nullptr, NoWriteProtection, NoWriteProtection,
};

EFI_STATUS EFIAPI GetCfiFlash(FlashAccess** flash) {
  if (flash == nullptr) return EFI_INVALID_PARAMETER;
  *flash = const_cast<FlashAccess*>(&CFI_FLASH);
  return EFI_SUCCESS;
}

// ---- finding the region --------------------------------------------------------------------------

// The first byte of the firmware's own variable volume: the volume block
// instance whose volume header names the NV data file system.
UINT64 VariableVolume(Firmware& fw) {
  EFI_BOOT_SERVICES& bs = *fw.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs.LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, nullptr, &count,
                                      &handles)))
    return 0;
  UINT64 found = 0;
  for (UINTN i = 0; i < count && found == 0; ++i) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(bs.HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID,
                                    reinterpret_cast<void**>(&fvb))) ||
        EFI_ERROR(fvb->GetPhysicalAddress(fvb, &address)) || address == 0)
      continue;
    const UINT8* header = reinterpret_cast<const UINT8*>(UINTN(address));
    if (ReadU32(header + offsetof(AreaFvHeader, Signature)) == FV_SIGNATURE &&
        GuidEquals(reinterpret_cast<const EFI_GUID*>(header + offsetof(AreaFvHeader, FileSystemGuid)),
                   &EFI_SYSTEM_NV_DATA_FV_GUID))
      found = address;
  }
  (void)bs.FreePool(handles);
  return found;
}

// The area length a valid area header at `address` gives, or 0.
UINT64 AreaLengthAt(UINT64 address) {
  UINT8 header[AREA_HEADER_READ_LIMIT];
  const volatile UINT8* p = reinterpret_cast<const volatile UINT8*>(UINTN(address));
  // The signature first: most places looked at hold none.
  for (UINTN i = 0; i < 4; ++i) header[i] = p[offsetof(AreaFvHeader, Signature) + i];
  if (ReadU32(header) != FV_SIGNATURE) return 0;
  for (UINTN i = 0; i < sizeof header; ++i) header[i] = p[i];
  if (AreaHeaderLength(header) == 0) return 0;
  return ReadU64(header + offsetof(AreaFvHeader, FvLength));
}

// Two areas of L bytes ending at `top`: the smallest L for which either area
// carries a header of that length (one of them may still be erased).
UINT64 AreaSizeBelow(UINT64 top) {
  for (UINT64 l = BLOCK_SIZE; l <= MAX_AREA_SIZE && 2 * l <= top; l += BLOCK_SIZE) {
    if (AreaLengthAt(top - 2 * l) == l || AreaLengthAt(top - l) == l) return l;
  }
  return 0;
}

// Memory-mapped I/O the operating system maps for runtime calls.
EFI_STATUS RegisterRuntimeMmio(Firmware& fw, UINT64 base, UINT64 length) {
  auto* dxe = static_cast<EFI_DXE_SERVICES*>(nullptr);
  const EFI_SYSTEM_TABLE& st = *fw.SystemTable;
  for (UINTN i = 0; i < st.NumberOfTableEntries; ++i) {
    if (GuidEquals(&st.ConfigurationTable[i].VendorGuid, &DXE_SERVICES_TABLE_GUID))
      dxe = static_cast<EFI_DXE_SERVICES*>(st.ConfigurationTable[i].VendorTable);
  }
  if (dxe == nullptr) return EFI_NOT_FOUND;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = {};
  EFI_STATUS s = dxe->GetMemorySpaceDescriptor(base, &d);
  if (EFI_ERROR(s)) return s;
  if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
    s = dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, base, length, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    if (EFI_ERROR(s)) return s;
    EFI_PHYSICAL_ADDRESS at = base;
    (void)dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, length, &at,
                                   fw.ImageHandle, nullptr);
  } else if (d.GcdMemoryType != EfiGcdMemoryTypeMemoryMappedIo) {
    return EFI_ACCESS_DENIED;
  }
  return dxe->SetMemorySpaceAttributes(base, length, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
}

}  // namespace

const FlashAccessProtocol CfiFlashAccess = {GetCfiFlash};

EFI_STATUS OpenCfiFlash(Firmware& fw) {
  const UINT64 volume = VariableVolume(fw);
  if (volume == 0) return EFI_NOT_FOUND;
  const UINT64 area = AreaSizeBelow(volume);
  if (area == 0) return EFI_NOT_FOUND;
  StoreRegion& f = fw.Flash;
  f.Base = volume - 2 * area;
  f.Size = 2 * area;
  f.AreaSize = area;
  f.TwoAreas = true;
  const EFI_STATUS s = RegisterRuntimeMmio(fw, f.Base, f.Size);
  if (EFI_ERROR(s)) {
    f = StoreRegion{};
    return s;
  }
  f.Mapped = reinterpret_cast<volatile UINT8*>(UINTN(f.Base));
  FillHobList(fw);
  return EFI_SUCCESS;
}

void ConvertCfiPointers(Firmware& fw, ConvertPointerFn convert) {
  void* p = const_cast<UINT8*>(fw.Flash.Mapped);
  if (p != nullptr && !EFI_ERROR(convert(0, &p))) fw.Flash.Mapped = static_cast<volatile UINT8*>(p);
}
