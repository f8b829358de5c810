#include "writer/flash_device.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "store/format.h"
#include "writer/area.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"

namespace {

constexpr UINT8 AREA_STORED_RETIRED = 0xE0;
// LoadArea reads this much of each area before it chooses one.
constexpr UINT64 AREA_PEEK_SIZE = 256;
// A step of the erase ahead of need looks at most this many blocks for one
// that is not blank.
constexpr UINT32 ERASE_AHEAD_LOOK = 16;
// The GuidTable grows down from an area's end: writes there say nothing of
// how far the records have filled the area.  At most a full table, and at
// most an eighth of a small area (a store of 4 KiB holds nowhere near 32
// GUIDs; should its table reach lower, the erase ahead only starts earlier).
constexpr UINT64 GUID_TABLE_RESERVE = UINT64(GUID_TABLE_MAX_ENTRIES) * sizeof(EFI_GUID);
UINT64 GuidTableReserve(UINT64 areaSize) {
  return areaSize / 8 < GUID_TABLE_RESERVE ? areaSize / 8 : GUID_TABLE_RESERVE;
}

FlashStoreDevice& Self(const StoreDevice* device) {
  // The device record is never const itself: the table pointer is its first member.
  return *const_cast<FlashStoreDevice*>(reinterpret_cast<const FlashStoreDevice*>(device));
}

UINT64 FlashAddress(const FlashStoreDevice& f, const UINT8* p) {
  return UINT64(reinterpret_cast<UINTN>(p)) + UINT64(f.FlashOffset);
}

void PointAtMain(FlashStoreDevice& f, const UINT8* image) {
  f.FlashOffset = INT64(f.MainArea - UINT64(reinterpret_cast<UINTN>(image)));
}

void SwapAreas(FlashStoreDevice& f, const UINT8* image) {
  UINT64 t = f.MainArea;
  f.MainArea = f.BackupArea;
  f.BackupArea = t;
  PointAtMain(f, image);
}

DeviceStatus EnableWrites(Driver& d, FlashAccess* flash) {
  if (!EFI_ERROR(flash->EnableWrites())) return EFI_SUCCESS;
  ReportFlashFailure(d);
  return EFI_DEVICE_ERROR;
}

// The result of closing the part is not looked at: the writes before it either
// reached the flash or were reported.
void DisableWrites(FlashAccess* flash) { (void)flash->DisableWrites(); }

// Re-reads a flash range into the image after a failure, so that the image again
// shows what the flash holds.  Nothing better can be done when this read fails too.
void Reread(FlashAccess* flash, UINT64 address, UINT64 length, UINT8* image) {
  (void)flash->Read(address, length, image);
}

// Whether the flash range holds exactly `source`, read back in small pieces.
bool ProgrammedAsWritten(FlashAccess* flash, UINT64 address, UINT64 length, const void* source) {
  const UINT8* expected = static_cast<const UINT8*>(source);
  UINT8 piece[64];
  for (UINT64 done = 0; done < length;) {
    UINT64 n = length - done < sizeof(piece) ? length - done : sizeof(piece);
    if (EFI_ERROR(flash->Read(address + done, n, piece)) ||
        CompareMem(piece, expected + done, n) != 0)
      return false;
    done += n;
  }
  return true;
}

// Whether a flash range reads all erased, read in small pieces; false when a read fails.
bool ReadsBlank(FlashAccess* flash, UINT64 address, UINT64 length, bool* blank) {
  UINT8 piece[256];
  *blank = true;
  for (UINT64 done = 0; done < length;) {
    UINT64 n = length - done < sizeof(piece) ? length - done : sizeof(piece);
    if (EFI_ERROR(flash->Read(address + done, n, piece))) return false;
    if (!IsErased(piece, n)) {
      *blank = false;
      return true;
    }
    done += n;
  }
  return true;
}

// The bytes of [address, address + length) up to the end of its first flash block.
UINT64 ToBlockEnd(UINT64 address, UINT64 length) {
  const UINT64 n = FLASH_BLOCK_SIZE - address % FLASH_BLOCK_SIZE;
  return n < length ? n : length;
}

// Erases a range block by block, leaving the blocks that already read erased
// untouched (a run of blocks that are not blank is erased in one call).
DeviceStatus EraseWhereNotBlank(Driver& d, FlashAccess* flash, UINT64 address, UINT64 length) {
  UINT64 run = 0, runLength = 0;
  for (UINT64 at = address; at < address + length;) {
    const UINT64 n = ToBlockEnd(at, address + length - at);
    bool blank = false;
    if (!ReadsBlank(flash, at, n, &blank)) return EFI_DEVICE_ERROR;
    if (!blank) {
      if (runLength == 0) run = at;
      runLength += n;
    } else if (runLength != 0) {
      if (!FlashEraseRange(d, flash, run, runLength)) return EFI_DEVICE_ERROR;
      runLength = 0;
    }
    at += n;
  }
  return runLength == 0 ? DeviceStatus(EFI_SUCCESS) : FlashEraseRange(d, flash, run, runLength);
}

// The state of an area from the first AREA_PEEK_SIZE bytes read into `window`;
// a state byte that an extended header pushes beyond the window is read from
// the flash itself rather than from the bytes behind the window.
UINT8 WindowState(FlashAccess* flash, UINT64 area, const UINT8* window) {
  UINT32 at = AreaStateOffset(window);
  if (at == 0) return AREA_INVALID;
  if (at < AREA_PEEK_SIZE) return AreaStateFromStored(window[at]);
  return ReadAreaState(flash, area, at);
}

void EraseAheadStep(Driver& d, FlashStoreDevice& f);

// Notes how far a write into the area in use reached, below its GuidTable.
void NoteFilled(FlashStoreDevice& f, const UINT8* address, UINT64 length) {
  const UINT64 at = FlashAddress(f, address);
  if (at < f.MainArea) return;
  const UINT64 end = at - f.MainArea + length;
  if (end <= f.AreaSize - GuidTableReserve(f.AreaSize) && end > f.FilledTo) f.FilledTo = end;
}

// ---- the nine operations -------------------------------------------------------------

DeviceStatus FlashBeginWrite(Driver& d, const StoreDevice* device, UINT8*, UINT64) {
  return EnableWrites(d, Self(device).Flash);
}

// Each write ends with one step of erasing the partner area ahead of need,
// while the part is still open.
DeviceStatus FlashEndWrite(Driver& d, const StoreDevice* device, UINT8*, UINT64) {
  FlashStoreDevice& f = Self(device);
  EraseAheadStep(d, f);
  return EFI_ERROR(f.Flash->DisableWrites()) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

DeviceStatus FlashEraseRangeOp(Driver& d, const StoreDevice* device, UINT8* address,
                               UINT64 length) {
  FlashStoreDevice& f = Self(device);
  if (length == 0) return EFI_SUCCESS;
  if (IsErased(address, length)) return EFI_SUCCESS;  // nothing to erase: the flash is not touched
  UINT64 at = FlashAddress(f, address);
  const DeviceStatus erased = FlashEraseRange(d, f.Flash, at, length);
  if (f.FlashOffset == 0) return erased;  // the image is the flash itself
  if (erased) {
    SetMem(address, length, 0xFF);
    return EFI_SUCCESS;
  }
  Reread(f.Flash, at, length, address);
  return erased;
}

DeviceStatus FlashWriteBytes(Driver& d, const StoreDevice* device, UINT8* address, UINT64 length,
                             const void* source) {
  FlashStoreDevice& f = Self(device);
  if (length == 0) return EFI_SUCCESS;
  UINT64 at = FlashAddress(f, address);
  const DeviceStatus programmed = FlashProgram(d, f.Flash, at, length, source);
  if (programmed) {
    CopyMem(address, source, length);  // the image follows only once the flash accepted the bytes
    NoteFilled(f, address, length);
    return EFI_SUCCESS;
  }
  Reread(f.Flash, at, length, address);
  return programmed;
}

// An erase stopped part way leaves the bits of a block anywhere between what
// they were and erased.  Over a retired area's header that can read as an
// area in use, or taken for an outside producer's, holding what is left of the
// retired records (and with an FvLength that every start-up refuses).  The
// signature of an area about to be erased is therefore cleared first: a torn
// erase would then have to raise exactly the bits of "_FVH" and no other bit
// of those four bytes.  A failed read or write of the signature fails the erase.
DeviceStatus ClearSignature(Driver& d, FlashAccess* flash, UINT64 area) {
  UINT8 signature[4];
  if (EFI_ERROR(flash->Read(area + offsetof(AreaFvHeader, Signature), 4, signature)))
    return EFI_DEVICE_ERROR;
  if (ReadU32(signature) != AREA_FV_SIGNATURE) return EFI_SUCCESS;
  const UINT8 cleared[4] = {0, 0, 0, 0};
  return FlashProgram(d, flash, area + offsetof(AreaFvHeader, Signature), 4, cleared);
}

// ---- the erase ahead of need ---------------------------------------------------------
//
// Once a rewrite has retired an area (or a start-up has chosen the area to
// serve), its partner is needed by no start-up that finds the area in use
// valid, and the next rewrite is to erase it.  It is erased ahead of need
// instead, one bounded step at the end of each later write, so that the
// rewrite finds its target blank and erases nothing inside its request:
//   - while the partner still has its signature, the first step clears it
//     (the area is then no area at all, and a torn erase cannot make it one
//     again, see ClearSignature);
//   - every later step erases the next whole block of the partner that does
//     not read blank, but its first, looking at no more than ERASE_AHEAD_LOOK
//     blocks, and more blocks while the erase is behind the fill
//     (EraseAheadDue).  A
//     block the partner shares with the area in use is left to the rewrite,
//     which saves and programs back the other area's bytes.
// A cut between or inside steps leaves an area without a signature beside
// the one in use, which every start-up passes over.  A partner that is valid
// and not retired (in use, or placed by an outside producer) is nobody's to
// erase, nor is one whose signature came back after the first step: the work
// stops.  A failed read or erase stops it too; the next rewrite erases what
// is left, as it always did.
//
// The retired copy is what a start-up falls back on should the header of the
// area in use be damaged, so the steps start only once the writes have
// filled half of the area in use below its GuidTable: the copy stays for
// the first half of the area's life.  Each later write erases a block, and
// as many more as keep the erase in step with the fill, so that it is done
// by three quarters whatever the size of the records: a write's erase stays
// in proportion to the bytes it writes (a block for about each KiB, a
// quarter of the block size), and the rewrite finds nothing left to erase.

// Nothing more is erased ahead of need.
void StopErasingAhead(FlashStoreDevice& f) {
  f.EraseAhead = 0;
  f.EraseAheadEnd = 0;
}

// The whole partner area is to be erased ahead of need, once the area in use
// is half filled; `size` is each area's size.
void EraseAheadFromStart(FlashStoreDevice& f, UINT64 size) {
  f.AreaSize = size;
  f.FilledTo = 0;
  f.EraseAhead = 0;
  f.EraseAheadEnd = f.BackupArea != 0 ? size : 0;
}

// How far into the partner the erase ahead is due once the area in use is
// filled to `filled`: nothing below half, all of it by three quarters, and in
// proportion to the bytes written in between, so that writes of any size
// take it along before the area fills (a step erases at least a block).
UINT64 EraseAheadDue(const FlashStoreDevice& f, UINT64 filled) {
  const UINT64 limit = f.AreaSize - GuidTableReserve(f.AreaSize);
  const UINT64 half = limit / 2, quarter = limit / 4;
  if (filled < half) return 0;
  if (filled - half >= quarter || quarter == 0) return f.EraseAheadEnd;
  return f.EraseAheadEnd * (filled - half) / quarter;
}

enum class EraseAheadResult { Erased, Blank, Stopped };

// Erases the partner's next whole block that does not read blank, looking
// at no more than ERASE_AHEAD_LOOK blocks; a failed read or erase stops the work.
EraseAheadResult EraseNextBlock(Driver& d, FlashStoreDevice& f) {
  for (UINT32 looked = 0; looked < ERASE_AHEAD_LOOK && f.EraseAhead < f.EraseAheadEnd; ++looked) {
    const UINT64 at = f.BackupArea + f.EraseAhead;
    const UINT64 n = ToBlockEnd(at, f.EraseAheadEnd - f.EraseAhead);
    f.EraseAhead += n;
    // A block shared with the area in use is left to the rewrite, and so is
    // the first: the header in it (its signature cleared) keeps the pair
    // recognisable in a ROM image, where a wholly erased partner reads as free
    // flash.  The rewrite erases that one block inside its request.
    if (n != FLASH_BLOCK_SIZE || at == f.BackupArea) continue;
    bool blank = false;
    if (!ReadsBlank(f.Flash, at, n, &blank) || (!blank && !FlashEraseRange(d, f.Flash, at, n))) {
      StopErasingAhead(f);
      return EraseAheadResult::Stopped;
    }
    if (!blank) return EraseAheadResult::Erased;
  }
  return EraseAheadResult::Blank;
}

void EraseAheadStep(Driver& d, FlashStoreDevice& f) {
  if (f.BackupArea == 0 || f.EraseAhead >= f.EraseAheadEnd) return;
  const UINT64 due = EraseAheadDue(f, f.FilledTo);
  if (due == 0) return;
  FlashAccess* flash = f.Flash;
  UINT8 window[AREA_PEEK_SIZE];
  if (EFI_ERROR(flash->Read(f.BackupArea, AREA_PEEK_SIZE, window))) return StopErasingAhead(f);
  if (ReadU32(window + offsetof(AreaFvHeader, Signature)) == AREA_FV_SIGNATURE) {
    const UINT8 state = WindowState(flash, f.BackupArea, window);
    if (f.EraseAhead != 0 || (AreaStateValid(state) && state != AREA_RETIRED)) return StopErasingAhead(f);
    if (!ClearSignature(d, flash, f.BackupArea)) StopErasingAhead(f);
    return;
  }
  // A block, and more while the erase is behind what the fill has made due.
  EraseAheadResult step = EraseNextBlock(d, f);
  while (step != EraseAheadResult::Stopped && f.EraseAhead < due && f.EraseAhead < f.EraseAheadEnd)
    step = EraseNextBlock(d, f);
}

// Erases the area the device points at and programs the first `prefix` bytes
// of the image (the area header, its state byte last) into it.  After a
// failure the image shows what the flash holds.
//
// The state byte goes in a Write of its own, after the rest of the header:
// a part that stops part way through a Write may leave any of its bits
// unprogrammed, and a state byte that reads valid over a header still missing
// bits (an FvLength not yet the area's size) would be an area that every
// start-up refuses.  Until its state byte arrives the area is no valid area.
EFI_STATUS EraseAndWritePrefix(Driver& d, FlashStoreDevice& f, UINT8* image, UINT64 size,
                               UINT64 prefix) {
  FlashAccess* flash = f.Flash;
  if (!EnableWrites(d, flash)) return EFI_DEVICE_ERROR;
  // Blocks that read blank (a fresh part, an area erased before) are not erased again.
  if (!ClearSignature(d, flash, f.MainArea) || !EraseWhereNotBlank(d, flash, f.MainArea, size)) {
    DisableWrites(flash);
    Reread(flash, f.MainArea, size, image);
    return EFI_DEVICE_ERROR;
  }
  const UINT64 state = AreaStateOffset(image);  // the header's last byte, prefix - 1
  const bool programmed = FlashProgram(d, flash, f.MainArea, state, image) &&
                          FlashProgram(d, flash, f.MainArea + state, prefix - state, image + state);
  DisableWrites(flash);
  if (!programmed) {
    Reread(flash, f.MainArea, prefix, image);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

DeviceStatus FlashBeginRewrite(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size) {
  FlashStoreDevice& f = Self(device);
  ReportStatus(d, EFI_PROGRESS_CODE, STATUS_REWRITE_STARTED);
  // The area about to be written is erased here; the other one is the store in service.
  StopErasingAhead(f);
  f.AreaSize = size;
  f.FilledTo = 0;
  bool hadHeader = EnsureAreaHeader(image, size, true);
  UINT32 h = AreaHeaderLength(image);
  if (h == 0) return EFI_UNSUPPORTED;
  UINT64 prefix = UINT64(h) + AREA_FILE_HEADER_SIZE;
  UINT8& state = image[h + offsetof(AreaFileHeader, State)];
  // Is the current area no valid store?  A sound header over a state byte that
  // is not valid (it never arrived, or it is damaged) holds none either.
  const bool formatting = !hadHeader || !AreaStateValid(AreaState(image));
  if (formatting) state = AREA_STORED_IN_USE;

  if (f.BackupArea != 0) {
    if (formatting) {
      // The pair is being formatted: the current area first becomes an empty
      // area in use, so that the pair never lacks a valid area.  Retired as it
      // was, its records would become valid (0xE0 programmed over 0xFF is
      // AREA_RETIRED) and a cut before the new area is marked would bring back
      // a store that no start-up ever used.
      EFI_STATUS formatted = EraseAndWritePrefix(d, f, image, size, prefix);
      if (EFI_ERROR(formatted)) return formatted;
    }
    SwapAreas(f, image);
    state = AREA_STORED_BEING_WRITTEN;
  }
  // A single area has no partner to fall back to: a sound header with a state
  // byte that is not valid would be formatted again at every start-up, and
  // every write made in between would be lost; it is rewritten in use.

  EFI_STATUS written = EraseAndWritePrefix(d, f, image, size, prefix);
  if (EFI_ERROR(written)) {
    if (f.BackupArea != 0) {
      // The other area still holds an older store where its erase failed: the
      // device goes back to the area in service and the image shows that one
      // again, or a recovery would take the older store's variables (some
      // deleted since) for current ones and write them back.
      SwapAreas(f, image);
      Reread(f.Flash, f.MainArea, size, image);
    }
    return written;
  }
  SetMem(image + prefix, size - prefix, 0xFF);
  return EFI_SUCCESS;
}

DeviceStatus FlashEndRewrite(Driver& d, const StoreDevice* device, bool failed, UINT8* image) {
  FlashStoreDevice& f = Self(device);
  if (f.BackupArea == 0) return EFI_SUCCESS;
  if (failed) {
    SwapAreas(f, image);  // the image is not restored: the caller reloads it
    return EFI_SUCCESS;
  }
  // 1. Retire the old area.  From here on the new area is the only one that
  //    could become valid; until step 2 the old one is still the only valid one.
  UINT8* p = nullptr;
  UINT8 byte = 0;
  EFI_STATUS s = ComputeStateByte(image, AREA_BITS_RETIRE, &p, &byte);
  if (EFI_ERROR(s)) return s;
  if (!EnableWrites(d, f.Flash)) return EFI_DEVICE_ERROR;
  const DeviceStatus retired = FlashProgram(d, f.Flash, f.BackupArea + UINT64(p - image), 1, &byte);
  DisableWrites(f.Flash);
  if (!retired) return EFI_DEVICE_ERROR;
  // 2. Mark the new area (and the image) in use.
  s = ComputeStateByte(image, AREA_BITS_COMMIT, &p, &byte);
  if (EFI_ERROR(s)) return s;
  if (!device->BeginWrite(d, device, p, 1)) return EFI_DEVICE_ERROR;
  const DeviceStatus marked = device->WriteBytes(d, device, p, 1, &byte);
  // The byte reached the flash or it did not: closing the part changes neither.
  (void)device->EndWrite(d, device, p, 1);
  // From here on the old area is needed by no start-up: later writes erase it
  // ahead of need (the records just written tell how full the new area is).
  if (marked) {
    f.EraseAhead = 0;
    f.EraseAheadEnd = f.AreaSize;
  }
  return marked ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The store runs in SMM, where addresses are physical and never converted, and
// the platform table has no ConvertPointer service: the device only points its
// offset at the (already converted) image again.
DeviceStatus FlashConvertPointers(Driver&, const StoreDevice* device, UINT8* image) {
  PointAtMain(Self(device), image);
  return EFI_SUCCESS;
}

DeviceStatus FlashVerifyArea(Driver&, const StoreDevice* device, UINT8* image) {
  FlashStoreDevice& f = Self(device);
  UINT32 h = AreaHeaderLength(image);
  if (h == 0) return EFI_INVALID_PARAMETER;
  UINT8 imageState = AreaState(image);
  if ((imageState & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  UINT32 at = h + offsetof(AreaFileHeader, State);
  UINT8 mainState = ReadAreaState(f.Flash, f.MainArea, at);
  UINT8 backupState = f.BackupArea != 0 ? ReadAreaState(f.Flash, f.BackupArea, at) : AREA_INVALID;
  if (mainState == imageState &&
      (backupState == AREA_INVALID || PreferMainArea(mainState, backupState)))
    return EFI_SUCCESS;
  // Has an outside producer replaced an area?
  if (mainState == AREA_AS_BUILT || (f.BackupArea != 0 && backupState == AREA_AS_BUILT))
    return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

// Retires the partner of an area being taken over from an outside producer.
// The partner's own header tells where its state byte is.
DeviceStatus RetirePartner(Driver& d, FlashStoreDevice& f) {
  UINT8 window[AREA_PEEK_SIZE];
  if (EFI_ERROR(f.Flash->Read(f.BackupArea, AREA_PEEK_SIZE, window))) return EFI_DEVICE_ERROR;
  UINT32 at = AreaStateOffset(window);
  if (at == 0) return EFI_DEVICE_ERROR;
  const UINT8 retired = AREA_STORED_RETIRED;
  if (!EnableWrites(d, f.Flash)) return EFI_DEVICE_ERROR;
  const DeviceStatus programmed = FlashProgram(d, f.Flash, f.BackupArea + at, 1, &retired);
  DisableWrites(f.Flash);
  return programmed;
}

// ---- rebuilding a store whose area in use lost its header --------------------------------
//
// A rewrite programs an area's complete header, its state byte last, before
// any record, so records behind a header that does not parse, or behind a
// state byte that is not valid, are damage to the area in use (or a store an
// outside producer placed and damaged).  Formatting the pair would lose every
// variable: the store is rebuilt instead, into the partner, as a rewrite
// writes its new area: the partner erased, the header with its state byte
// 0xFC, the records as found, then the state byte 0xF0; last the damaged
// area's signature is cleared.  A cut before the state byte leaves the damaged
// area as it was beside a partner that is no valid area, and the next
// start-up rebuilds again.
//
// Which area holds the store when both hold records: an area with its
// signature intact over one whose signature took damage (or a torn erase),
// and either over one this driver gave up on purpose: an area whose signature
// was cleared (the first step of every erase, see ClearSignature), or one
// still in state 0xFC (or 0xF4, on its way to 0xF0), a rewrite that never
// took it into use.  Two areas alike, or the only area, are not rebuilt:
// which copy is the newer, or where a rebuild could go without erasing the
// records, cannot be told; the start-up answers EFI_VOLUME_CORRUPTED and
// formats nothing.

// What a start-up finds in an area that is not valid.
struct Remains {
  UINT32 recordsAt;  // where its records start: behind its header, or behind 96 bytes
  UINT8 rank;        // 0: no record starts there; else 1 to 3, as above
};

Remains RemainsOf(FlashAccess* flash, UINT64 area, const UINT8* window) {
  UINT8 header[AREA_PEEK_SIZE];
  CopyMem(header, window, AREA_PEEK_SIZE);
  const UINT32 signature = ReadU32(header + offsetof(AreaFvHeader, Signature));
  WriteU32(header + offsetof(AreaFvHeader, Signature), AREA_FV_SIGNATURE);
  const UINT32 h = AreaHeaderLength(header);
  Remains r = {(h != 0 ? h : AREA_FV_HEADER_LENGTH) + AREA_FILE_HEADER_SIZE, 0};
  UINT8 first[4];
  UINT8 state = 0xFF;
  if (EFI_ERROR(flash->Read(area + r.recordsAt - 1, 1, &state)) ||
      EFI_ERROR(flash->Read(area + r.recordsAt, 4, first)) || ReadU32(first) != NVAR_SIGNATURE)
    return r;
  const bool notTakenIntoUse =
      h != 0 && (state == AREA_STORED_BEING_WRITTEN ||
                 state == UINT8(AREA_STORED_BEING_WRITTEN & ~EFI_FILE_MARKED_FOR_UPDATE));
  if (signature == 0 || notTakenIntoUse) r.rank = 1;
  else r.rank = signature == AREA_FV_SIGNATURE ? 3 : 2;
  return r;
}

// Programs the bytes of image[from, size) that are not erased into the area
// the device points at: each run of them (erased gaps of fewer than
// PROGRAM_GAP bytes inside it), no run past the end of a block.
constexpr UINT64 PROGRAM_GAP = 32;
DeviceStatus ProgramRecords(Driver& d, FlashStoreDevice& f, const UINT8* image, UINT64 from,
                            UINT64 size) {
  if (!EnableWrites(d, f.Flash)) return EFI_DEVICE_ERROR;
  DeviceStatus programmed = EFI_SUCCESS;
  for (UINT64 at = from; at < size && programmed;) {
    const UINT64 blockEnd = at + ToBlockEnd(at, size - at);
    while (at < blockEnd && image[at] == 0xFF) ++at;
    UINT64 end = at, gap = 0;
    for (; end < blockEnd && gap < PROGRAM_GAP; ++end) gap = image[end] == 0xFF ? gap + 1 : 0;
    end -= gap;
    if (at < end) programmed = FlashProgram(d, f.Flash, f.MainArea + at, end - at, image + at);
    at = end + gap;
  }
  DisableWrites(f.Flash);
  return programmed;
}

// Rebuilds the store of the area the device points at, whose image holds it
// with its records `recordsAt` bytes in, into the partner; the device then
// points at the partner, in use.  A failure leaves the device on the damaged
// area, the image as the flash holds it, and answers EFI_DEVICE_ERROR.
EFI_STATUS RebuildIntoPartner(Driver& d, FlashStoreDevice& f, UINT8* image, UINT64 size,
                              UINT32 recordsAt) {
  WriteU32(image + offsetof(AreaFvHeader, Signature), AREA_FV_SIGNATURE);
  if (AreaHeaderLength(image) == 0) {
    WriteU16(image + offsetof(AreaFvHeader, HeaderLength), AREA_FV_HEADER_LENGTH);
    WriteU16(image + offsetof(AreaFvHeader, ExtHeaderOffset), 0);
  }
  WriteU64(image + offsetof(AreaFvHeader, FvLength), size);
  if (AreaHeaderLength(image) + AREA_FILE_HEADER_SIZE != recordsAt) return EFI_DEVICE_ERROR;
  image[recordsAt - 1] = AREA_STORED_BEING_WRITTEN;
  const UINT64 damaged = f.MainArea;
  SwapAreas(f, image);
  if (EFI_ERROR(EraseAndWritePrefix(d, f, image, size, recordsAt)) ||
      !ProgramRecords(d, f, image, recordsAt, size)) {
    SwapAreas(f, image);
    Reread(f.Flash, damaged, size, image);
    return EFI_DEVICE_ERROR;
  }
  UINT8* p = nullptr;
  UINT8 byte = 0;
  if (EFI_ERROR(ComputeStateByte(image, AREA_BITS_COMMIT, &p, &byte))) return EFI_DEVICE_ERROR;
  const StoreDevice* device = &f.Ops;
  if (!device->BeginWrite(d, device, p, 1)) return EFI_DEVICE_ERROR;
  const DeviceStatus marked = device->WriteBytes(d, device, p, 1, &byte);
  (void)device->EndWrite(d, device, p, 1);
  if (!marked) return EFI_DEVICE_ERROR;
  // The damaged area is given up: its signature cleared, as every erase
  // starts, so that it reads as no area and the erase ahead takes it.  A
  // failure leaves it damaged beside the area in use, which wins either way.
  const UINT8 cleared[4] = {0, 0, 0, 0};
  if (EnableWrites(d, f.Flash)) {
    (void)FlashProgram(d, f.Flash, damaged + offsetof(AreaFvHeader, Signature), 4, cleared);
    DisableWrites(f.Flash);
  }
  return EFI_SUCCESS;
}

DeviceStatus FlashLoadArea(Driver& d, const StoreDevice* device, UINT8* image, UINT64 size,
                           bool noRepair, UINT32* headerSize) {
  FlashStoreDevice& f = Self(device);
  FlashAccess* flash = f.Flash;
  StopErasingAhead(f);
  if (size < AREA_PEEK_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS read = flash->Read(f.MainArea, AREA_PEEK_SIZE, image);
  if (EFI_ERROR(read)) return read;
  UINT8 mainState = WindowState(flash, f.MainArea, image);
  UINT8 backupState = AREA_INVALID;
  if (f.BackupArea != 0) {
    if (size < 2 * AREA_PEEK_SIZE) return EFI_OUT_OF_RESOURCES;
    read = flash->Read(f.BackupArea, AREA_PEEK_SIZE, image + AREA_PEEK_SIZE);
    if (EFI_ERROR(read)) return read;
    backupState = WindowState(flash, f.BackupArea, image + AREA_PEEK_SIZE);
  }

  bool backupValid = false;
  bool useMain = PreferMainArea(mainState, backupState, &backupValid);
  UINT8 partnerState = backupState;
  if (!useMain && backupValid) {
    SwapAreas(f, image);
    partnerState = mainState;
    useMain = true;
  }

  // No valid area: does one of them hold a store behind a damaged header?
  Remains remains = {};
  bool corrupted = false;
  if (!useMain && !noRepair) {
    const Remains main = RemainsOf(flash, f.MainArea, image);
    const Remains backup = f.BackupArea != 0 ? RemainsOf(flash, f.BackupArea, image + AREA_PEEK_SIZE)
                                             : Remains{0, 0};
    corrupted = (main.rank != 0 && main.rank == backup.rank) || (main.rank != 0 && f.BackupArea == 0);
    if (backup.rank > main.rank) SwapAreas(f, image);
    remains = backup.rank > main.rank ? backup : main;
  }

  PointAtMain(f, image);
  read = flash->Read(f.MainArea, size, image);
  if (EFI_ERROR(read)) return read;
  EFI_STATUS status = EFI_SUCCESS;

  if (!useMain) {  // no valid area
    if (noRepair || corrupted) {
      status = EFI_VOLUME_CORRUPTED;
    } else if (remains.rank != 0) {
      status = RebuildIntoPartner(d, f, image, size, remains.recordsAt);
    } else {
      const DeviceStatus begun = device->BeginRewrite(d, device, image, size);
      const DeviceStatus ended = device->EndRewrite(d, device, !begun, image);
      status = (begun && ended) ? EFI_WARN_WRITE_FAILURE : EFI_DEVICE_ERROR;
    }
    partnerState = AREA_INVALID;
  }

  // The length check applies to an area that is in service: an error found
  // above (no valid area with noRepair, a failed format) is answered as such.
  if (!EFI_ERROR(status)) {
    UINT32 h = AreaHeaderLength(image);
    if (ReadU64(image + offsetof(AreaFvHeader, FvLength)) != size ||
        h + UINT64(AREA_FILE_HEADER_SIZE) > size)
      status = EFI_INVALID_PARAMETER;
  }

  if (!noRepair && !EFI_ERROR(status) && AreaState(image) == AREA_AS_BUILT) {
    // Take the producer's area into use.  Its partner in service is retired first:
    // left IN_USE it would win over the new area once that is IN_USE too.
    if (f.BackupArea != 0 && AreaStateValid(partnerState) && !RetirePartner(d, f))
      return EFI_DEVICE_ERROR;
    UINT8* p = nullptr;
    UINT8 byte = 0;
    if (EFI_ERROR(ComputeStateByte(image, AREA_BITS_TAKE_INTO_USE, &p, &byte)))
      return EFI_DEVICE_ERROR;
    if (!device->BeginWrite(d, device, p, 1)) return EFI_DEVICE_ERROR;
    const DeviceStatus marked = device->WriteBytes(d, device, p, 1, &byte);
    // The byte reached the flash or it did not: closing the part changes neither.
    (void)device->EndWrite(d, device, p, 1);
    if (!marked) return EFI_DEVICE_ERROR;
    status = EFI_WARN_STALE_DATA;
  }

  if (headerSize != nullptr) {
    UINT32 h = AreaHeaderLength(image);
    *headerSize = h == 0 ? 0 : h + AREA_FILE_HEADER_SIZE;
  }
  // The partner of the area in service is erased ahead of need, unless it
  // turns out to be in use or an outside producer's (EraseAheadStep).
  if (!noRepair && !EFI_ERROR(status)) EraseAheadFromStart(f, size);
  return status;
}

}  // namespace

// ---- published helpers ------------------------------------------------------------------

const StoreDevice FlashStoreDeviceOps = {
    FlashBeginWrite, FlashEndWrite,        FlashEraseRangeOp, FlashWriteBytes, FlashBeginRewrite,
    FlashEndRewrite, FlashConvertPointers, FlashVerifyArea,   FlashLoadArea,
};

void InitFlashStoreDevice(FlashStoreDevice& device, UINT64 mainArea, UINT64 backupArea,
                          FlashAccess* flash) {
  device.Ops = FlashStoreDeviceOps;
  device.BackupArea = backupArea;
  device.FlashOffset = 0;
  device.MainArea = mainArea;
  device.Flash = flash;
  device.EraseAhead = 0;
  device.EraseAheadEnd = 0;
  device.AreaSize = 0;
  device.FilledTo = 0;
}

bool IsFlashStoreDevice(const StoreDevice* device) {
  return device != nullptr && device->BeginWrite == FlashStoreDeviceOps.BeginWrite;
}

UINT8 ReadAreaState(FlashAccess* flash, UINT64 areaAddress, UINT32 stateOffset) {
  UINT8 sig[4];
  if (EFI_ERROR(flash->Read(areaAddress + offsetof(AreaFvHeader, Signature), 4, sig)))
    return AREA_INVALID;
  if (ReadU32(sig) != AREA_FV_SIGNATURE) return AREA_INVALID;
  UINT8 stored = 0xFF;
  if (EFI_ERROR(flash->Read(areaAddress + stateOffset, 1, &stored))) return AREA_INVALID;
  return AreaStateFromStored(stored);
}

// Programming only clears bits: over bits already cleared (damage, or what a
// failed write left behind) the flash holds something other than the source
// although the part reports success.  Every programmed range is therefore read
// back and compared; a difference is a failed write.
DeviceStatus FlashProgram(Driver& d, FlashAccess* flash, UINT64 address, UINT64 length,
                          const void* source) {
  if (length == 0) return EFI_SUCCESS;
  if (!EFI_ERROR(flash->Write(address, length, source)) &&
      ProgrammedAsWritten(flash, address, length, source))
    return EFI_SUCCESS;
  ReportFlashFailure(d);
  return EFI_DEVICE_ERROR;
}

DeviceStatus FlashEraseRange(Driver& d, FlashAccess* flash, UINT64 address, UINT64 length) {
  if (length == 0) return EFI_SUCCESS;
  UINT64 head = address % FLASH_BLOCK_SIZE;
  UINT64 tail = (FLASH_BLOCK_SIZE - 1) - ((address + length - 1) % FLASH_BLOCK_SIZE);
  UINT8* saved = nullptr;
  if (head + tail > 0) {
    saved = ScratchTake(d, head + tail);
    if (saved == nullptr) return EFI_DEVICE_ERROR;
    if (EFI_ERROR(flash->Read(address - head, head, saved)) ||
        EFI_ERROR(flash->Read(address + length, tail, saved + head))) {
      ScratchGive(d, saved);
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_STATUS status = EFI_ERROR(flash->Erase(address, length)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  // The bytes of the touched blocks outside the range come back as they were.
  if (!EFI_ERROR(status) && head > 0) status = FlashProgram(d, flash, address - head, head, saved);
  if (!EFI_ERROR(status) && tail > 0)
    status = FlashProgram(d, flash, address + length, tail, saved + head);
  ScratchGive(d, saved);
  if (EFI_ERROR(status)) ReportFlashFailure(d, /*always=*/true);
  return status;
}

bool EnsureAreaHeader(UINT8* image, UINT64 size, bool create) {
  if (AreaHeaderLength(image) != 0 && ReadU64(image + offsetof(AreaFvHeader, FvLength)) == size)
    return true;
  if (create) {
    WriteU32(image + offsetof(AreaFvHeader, Signature), AREA_FV_SIGNATURE);
    WriteU16(image + offsetof(AreaFvHeader, HeaderLength), AREA_FV_HEADER_LENGTH);
    WriteU16(image + offsetof(AreaFvHeader, ExtHeaderOffset), 0);
    WriteU64(image + offsetof(AreaFvHeader, FvLength), size);
    image[AREA_DEFAULT_STATE_OFFSET] = AREA_STORED_IN_USE;
  }
  return false;
}
