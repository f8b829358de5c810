// The store replacement service and the runtime-access switch (see writer/replacement.h).
//
// SwitchFlashAreas, the states it leaves:
//
//   | where it stops                         | areas            | main image / pool                  |
//   |----------------------------------------|------------------|------------------------------------|
//   | a check of steps 1-7 fails             | old              | old (a new larger image released;  |
//   |                                        |                  |  a grown pool stays grown)         |
//   | no scratch store for the old content   | old              | old                                |
//   | LoadArea of the new areas fails        | old (restored)   | old content, old size, re-opened   |
//   | success                                | new              | new content + carried variables    |
#include "writer/replacement.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "writer/area.h"
#include "writer/compaction.h"
#include "writer/copy_back.h"
#include "writer/flash_device.h"
#include "writer/init_stores.h"
#include "writer/memory_device.h"
#include "writer/protected_lists.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"

namespace {

// AreaHeaderLength reads at most this many bytes of an image: the extended
// header's size field lies at most at 212 + 16.
constexpr UINT64 AREA_HEADER_PROBE_SIZE = AREA_EXT_OFFSET_MAX + 16 + 4;

// The carried variables: the rebuild keep chain and the rebuild carry-over chain.
EFI_STATUS CarryProtected(Driver& d, VarStore& from, VarStore& to) {
  return CopyVariables(d, from, to, AnyKeepFilter, RebuildKeepChain, RebuildCarryOverChain);
}

// Whether [area, area + size) lies inside the flash window.
bool InsideWindow(const Driver& d, UINT64 area, UINT64 size) {
  UINT64 base = d.Writer.FlashWindowBase;
  UINT64 length = d.Writer.FlashWindowLength;
  if (area < base) return false;
  UINT64 end = area + size;  // the caller checked that it does not wrap
  return end - base <= length;
}

// A store area spanned by one raw file named NVRAM_FILE_GUID: a valid area
// header, then at H the file header with type EFI_FV_FILETYPE_RAW whose 24-bit
// size is the area's size less H.
bool IsStoreArea(const UINT8* area, UINT64 size) {
  if (size < AREA_HEADER_PROBE_SIZE) return false;
  UINT32 h = AreaHeaderLength(area);
  if (h == 0 || UINT64(h) + AREA_FILE_HEADER_SIZE > size) return false;
  const UINT8* file = area + h;
  if (!GuidEquals(file + offsetof(AreaFileHeader, Name), &NVRAM_FILE_GUID)) return false;
  if (file[offsetof(AreaFileHeader, Type)] != EFI_FV_FILETYPE_RAW) return false;
  return ReadU24(file + offsetof(AreaFileHeader, Size)) == size - h;
}

// The defaults stores view the data of their variables inside the main
// store's image.  Before that image's pages are given back, each view into
// them becomes an empty store at the start of the image that replaces them,
// so that nothing reads the pages given back and RelocateDefaultsStores
// (which re-opens only views inside the main image) opens them again there.
void ForgetDefaultsViews(Driver& d, const UINT8* oldImage, UINT64 oldSize, UINT8* newImage) {
  StoreList& list = d.Store.List;
  for (UINT32 i = 0; i < list.Count && i < STORE_LIST_CAPACITY; ++i) {
    VarStore& e = list.Entries[i];
    if (!(e.Kind & VARSTORE_DEFAULTS) || e.Begin < oldImage || e.Begin > oldImage + oldSize)
      continue;
    e.Begin = newImage;
    e.Size = 0;
    ScanStore(e);
  }
}

// Whether [p, p + n) shares a byte with [q, q + m).
bool Overlaps(const UINT8* p, UINT64 n, const UINT8* q, UINT64 m) {
  UINT64 a = UINT64(reinterpret_cast<uintptr_t>(p));
  UINT64 b = UINT64(reinterpret_cast<uintptr_t>(q));
  if (n == 0 || m == 0) return false;
  return a < b ? b - a < n : a - b < m;
}

// A caller's image must be memory of its own: merging into one of the
// driver's store images or scratch buffers would write records behind that
// store's device, and a write-back rewrites the main store from an image that
// its own BeginRewrite erases first (every variable would be lost).
bool SharesDriverMemory(const Driver& d, const UINT8* image, UINT64 size) {
  const StoreList& list = d.Store.List;
  if (Overlaps(image, size, list.ScratchBase, list.ScratchSize)) return true;
  for (UINT32 i = 0; i < list.Count && i < STORE_LIST_CAPACITY; ++i) {
    const VarStore& e = list.Entries[i];
    if (!(e.Kind & VARSTORE_DEFAULTS) && Overlaps(image, size, e.Begin, e.Size)) return true;
  }
  return false;
}

// The state the main store and its flash device had before a switch.
struct SavedMainStore {
  UINT8* Begin;
  UINT64 Size;
  UINT32 HeaderSize;
  UINT64 MainArea;
  UINT64 BackupArea;
};

// Puts the old areas and the old content back after the new areas failed to
// load, and re-opens everything that points into the image.
void RestoreMainStore(Driver& d, const SavedMainStore& saved, const VarStore& old) {
  VarStore& nv = *d.Store.List.NvStore;
  FlashStoreDevice& flash = d.Writer.FlashDevice;
  nv.Size = saved.Size;
  nv.HeaderSize = saved.HeaderSize;
  flash.MainArea = saved.MainArea;
  flash.BackupArea = saved.BackupArea;
  flash.FlashOffset = INT64(saved.MainArea - UINT64(reinterpret_cast<uintptr_t>(nv.Begin)));
  CopyMem(nv.Begin, old.Begin, saved.Size);
  ScanStore(nv);
  LocateFreeSpace(nv);
  AfterStoreReshaped(d, nv);
}

}  // namespace

// ---- MergeIntoImage ----------------------------------------------------------------------

EFI_STATUS MergeIntoImage(Driver& d, UINT8* image, UINT64 size, bool writeBack) {
  VarStore* nv = d.Store.List.NvStore;
  if (image == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  if (UINT64(reinterpret_cast<uintptr_t>(image)) + size <
          UINT64(reinterpret_cast<uintptr_t>(image)) ||
      SharesDriverMemory(d, image, size))
    return EFI_INVALID_PARAMETER;
  if (nv == nullptr) return EFI_UNSUPPORTED;
  if (writeBack && size != nv->Size) return EFI_BAD_BUFFER_SIZE;
  // The header is only read inside the caller's bytes.
  if (size < AREA_HEADER_PROBE_SIZE) return EFI_VOLUME_CORRUPTED;
  UINT32 h = AreaHeaderLength(image);
  if (h == 0 || ReadU64(image + offsetof(AreaFvHeader, FvLength)) != size)
    return EFI_VOLUME_CORRUPTED;
  if (UINT64(h) + AREA_FILE_HEADER_SIZE > size) return EFI_VOLUME_CORRUPTED;

  VarStore merged = {};
  merged.Begin = image;
  merged.Size = size;
  merged.HeaderSize = h + AREA_FILE_HEADER_SIZE;
  merged.Kind = nv->Kind;
  merged.Device = &MemoryStoreDevice;
  ScanStore(merged);
  LocateFreeSpace(merged);

  EFI_STATUS s = CarryProtected(d, *nv, merged);
  if (EFI_ERROR(s) || !writeBack) return s;
  if (nv->Device == nullptr) return EFI_UNSUPPORTED;
  s = CommitCompactedStore(d, *nv, merged, nv->Device);
  // After a failed rewrite the image may show part of the new content: it is
  // reloaded from its medium, as after a failed compaction.
  if (EFI_ERROR(s)) (void)CheckAndRecoverStore(d, nv);
  // Rewritten or reloaded, the main store changed: the peer's copy follows.
  CopyBackChangedStores(d);
  return s;
}

// ---- SwitchFlashAreas ----------------------------------------------------------------------

EFI_STATUS SwitchFlashAreas(Driver& d, UINT64 newMain, UINT64 newBackup, UINT64 size) {
  StoreList& list = d.Store.List;
  VarStore* nvp = list.NvStore;
  FlashStoreDevice& flash = d.Writer.FlashDevice;
  // 1
  if (nvp == nullptr || !IsFlashStoreDevice(nvp->Device)) return EFI_UNSUPPORTED;
  if (size == 0) return EFI_INVALID_PARAMETER;
  VarStore& nv = *nvp;
  // 2, 3: both areas inside the flash window.
  if (d.Writer.FlashWindowLength == 0 || d.Writer.FlashWindowBase == 0)
    return EFI_SECURITY_VIOLATION;
  if (newMain + size < newMain || (newBackup != 0 && newBackup + size < newBackup))
    return EFI_SECURITY_VIOLATION;
  if (!InsideWindow(d, newMain, size)) return EFI_SECURITY_VIOLATION;
  if (newBackup != 0 && !InsideWindow(d, newBackup, size)) return EFI_SECURITY_VIOLATION;
  // Two areas that share bytes are no pair: erasing the one for a rewrite
  // would erase part of the other while it still holds the only valid copy.
  if (newBackup != 0 &&
      (newMain < newBackup ? newBackup - newMain < size : newMain - newBackup < size))
    return EFI_SECURITY_VIOLATION;

  // 4: a larger store takes a larger image and a pool of three such buffers.
  const UINT64 oldSize = nv.Size;
  UINT8* newImage = nullptr;
  if (size > oldSize) {
    newImage = AllocateStorePages(d, size);
    if (newImage == nullptr) return EFI_UNSUPPORTED;
    UINT64 oldBuffer = list.ScratchSize / SCRATCH_BUFFER_COUNT;
    if (SCRATCH_BUFFER_COUNT * size > list.ScratchSize) {
      ReleaseScratchPool(d);
      if (EFI_ERROR(CreateScratchPool(d, size))) {
        FreeStorePages(d, newImage, size);
        // The old pool is taken again; the refusal is answered either way.
        (void)CreateScratchPool(d, oldBuffer);
        return EFI_UNSUPPORTED;
      }
    }
  }
  // Every refusal from here until the switch gives a new image back.
  auto refuse = [&](EFI_STATUS s) {
    FreeStorePages(d, newImage, size);
    return s;
  };

  // 5-7: the new backup must be erased, the new main a store area.
  UINT8* buffer = ScratchTake(d, size);
  if (buffer == nullptr) return refuse(EFI_SECURITY_VIOLATION);
  bool acceptable = true;
  if (newBackup != 0)
    acceptable = !EFI_ERROR(flash.Flash->Read(newBackup, size, buffer)) && IsErased(buffer, size);
  if (acceptable)
    acceptable = !EFI_ERROR(flash.Flash->Read(newMain, size, buffer)) && IsStoreArea(buffer, size);
  ScratchGive(d, buffer);
  if (!acceptable) return refuse(EFI_SECURITY_VIOLATION);

  // 8, 9: the old content, as the driver last knew it.
  const SavedMainStore saved{nv.Begin, nv.Size, nv.HeaderSize, flash.MainArea, flash.BackupArea};
  VarStore old = {};
  EFI_STATUS s = CopyToScratchStore(d, nv, old);
  if (EFI_ERROR(s)) return refuse(s);
  flash.BackupArea = newBackup;
  flash.MainArea = newMain;

  // 10, 11: from here the image may hold the new areas' content.
  if (newImage != nullptr) {
    ForgetDefaultsViews(d, nv.Begin, oldSize, newImage);
    FreeStorePages(d, nv.Begin, d.Writer.MainImageBytes);
    nv.Begin = newImage;
    d.Writer.MainImageBytes = size;
  }
  nv.Size = size;
  NoteImageReplaced(d, nv);
  EFI_STATUS loaded = flash.Ops.LoadArea(d, &flash.Ops, nv.Begin, size, false, &nv.HeaderSize);
  // 12: the new areas cannot serve: the old areas and content come back.
  if (EFI_ERROR(loaded)) {
    RestoreMainStore(d, saved, old);
    ScratchGive(d, old.Begin);
    return loaded;
  }
  // The store now mirrors the new areas, whatever the old one lacked.
  if (d.Writer.UnwrittenStore == &nv) d.Writer.UnwrittenStore = nullptr;
  // 13-15; first complete a link that a power cut interrupted in the new areas.
  (void)CompleteInterruptedLink(d, nv);
  ScanStore(nv);
  LocateFreeSpace(nv);
  EFI_STATUS carried = CarryProtected(d, old, nv);
  ScratchGive(d, old.Begin);
  AfterStoreReshaped(d, nv);
  CopyBackStores(d, true, true);
  return carried;
}

// ---- the runtime-access switch -----------------------------------------------------------------

EFI_STATUS SetRuntimeAccessRequired(Driver& d, bool allowAll) {
  d.RuntimeAccessRequired = !allowAll;
  return EFI_SUCCESS;
}

// ---- published entries -------------------------------------------------------------------------

namespace {

EFI_STATUS EFIAPI MergeIntoImageEntry(const StoreReplacementProtocol*, UINT8* image, UINT64 size,
                                      BOOLEAN writeBack) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return MergeIntoImage(*d, image, size, writeBack);
}
EFI_STATUS EFIAPI SwitchFlashAreasEntry(const StoreReplacementProtocol*, UINT64 newMain,
                                        UINT64 newBackup, UINT64 size) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return SwitchFlashAreas(*d, newMain, newBackup, size);
}
EFI_STATUS EFIAPI SetRuntimeAccessRequiredEntry(BOOLEAN allowAll) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return SetRuntimeAccessRequired(*d, allowAll);
}

}  // namespace

constexpr StoreReplacementProtocol StoreReplacementServices = {MergeIntoImageEntry,
                                                               SwitchFlashAreasEntry};
constexpr RuntimeAccessControlTable RuntimeAccessControl = {SetRuntimeAccessRequiredEntry};
