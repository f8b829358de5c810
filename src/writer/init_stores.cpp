// Store initialisation (see writer/init_stores.h).
#include "writer/init_stores.h"

#include "platform/mem.h"
#include "state/driver.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/flash_device.h"
#include "writer/memory_device.h"
#include "writer/record_writer.h"

namespace {

constexpr UINT64 PAGE_SIZE = 4096;
constexpr UINT64 PagesFor(UINT64 bytes) { return (bytes + PAGE_SIZE - 1) / PAGE_SIZE; }

// The flash window is the memory-space descriptor of the main area, kept only
// when it also covers both areas; base 0 and length 0 mean none is known.
void ReadFlashWindow(Driver& d, UINT64 main, UINT64 backup, UINT64 size) {
  d.Writer.FlashWindowBase = 0;
  d.Writer.FlashWindowLength = 0;
  EFI_PHYSICAL_ADDRESS base = 0;
  UINT64 length = 0;
  if (EFI_ERROR(d.Platform->GetMemorySpaceDescriptor(d.Platform->Context, main, &base, &length)))
    return;
  // Compared as the unsigned end addresses; an end that wraps is no window.
  UINT64 end = base + length;
  if (end < base || main + size < main || backup + size < backup) return;
  if (end < main + size || end < backup + size) return;
  d.Writer.FlashWindowBase = base;
  d.Writer.FlashWindowLength = length;
}

}  // namespace

// ---- pages and the scratch pool ------------------------------------------------------

UINT8* AllocateStorePages(Driver& d, UINT64 bytes) {
  EFI_PHYSICAL_ADDRESS address = 0;
  if (bytes == 0 || EFI_ERROR(d.Platform->SmmAllocatePages(
                        d.Platform->Context, EfiRuntimeServicesData, PagesFor(bytes), &address)))
    return nullptr;
  return reinterpret_cast<UINT8*>(address);
}

void FreeStorePages(Driver& d, UINT8* base, UINT64 bytes) {
  // Pages that will not go back stay taken; nothing better can be done.
  if (base != nullptr)
    (void)d.Platform->SmmFreePages(d.Platform->Context, reinterpret_cast<uintptr_t>(base),
                                   PagesFor(bytes));
}

EFI_STATUS CreateScratchPool(Driver& d, UINT64 bufferSize) {
  StoreList& list = d.Store.List;
  // The pool's size is kept in 32 bits (StoreList.ScratchSize).
  if (bufferSize == 0 || bufferSize > 0xFFFFFFFFull / 3) return EFI_OUT_OF_RESOURCES;
  UINT64 total = 3 * bufferSize;
  UINT8* base = AllocateStorePages(d, total);
  if (base == nullptr) return EFI_OUT_OF_RESOURCES;
  list.ScratchBase = base;
  list.ScratchSize = UINT32(total);
  return EFI_SUCCESS;
}

void ReleaseScratchPool(Driver& d) {
  StoreList& list = d.Store.List;
  FreeStorePages(d, list.ScratchBase, list.ScratchSize);
  list.ScratchBase = nullptr;
  list.ScratchSize = 0;
}

// ---- the hand-over block ----------------------------------------------------------

StoreHob* FindStoreHob(Driver& d) {
  UINT8* p = static_cast<UINT8*>(d.Startup.HobList);
  if (p == nullptr) return nullptr;
  // The list comes from the earlier boot phase; a block whose length cannot
  // step to the next one ends the walk rather than looping on it.
  for (;;) {
    UINT16 type = ReadU16(p);
    UINT16 length = ReadU16(p + 2);
    if (type == HOB_TYPE_END_OF_LIST || length < HOB_HEADER_SIZE) return nullptr;
    if (type == HOB_TYPE_GUID_EXTENSION && length >= sizeof(StoreHob) &&
        GuidEquals(p + offsetof(StoreHob, Name), &STORE_HOB_GUID))
      return reinterpret_cast<StoreHob*>(p);
    p += length;
  }
}

// ---- the store list ----------------------------------------------------------------

void BuildStoreList(Driver& d, const VarStore& main, const DefaultsProbe* stdDefaults) {
  StoreList& list = d.Store.List;
  const UINT32 flags = list.StoreFlags;
  list.Count = 0;
  list.NextNameStoreIndex = 0;
  auto nextFree = [&list]() -> VarStore& { return list.Entries[list.Count]; };
  for (const CHAR16*& name : d.Store.DefaultsNames) name = nullptr;
  auto addDefaults = [&](const CHAR16* name, const DefaultsProbe* known) {
    if (known != nullptr) {  // found (or not) by the caller's walk over the same store
      if (!known->Found) return;
      nextFree() = known->View;
    } else if (FindDefaultsStore(name, main, nextFree()) == nullptr) {
      return;
    }
    d.Store.DefaultsNames[list.Count] = name;
    list.Count += 1;
  };
  auto addMain = [&](bool skipShadowed) {
    VarStore& entry = nextFree();
    entry = main;
    if (skipShadowed) entry.Kind |= VARSTORE_SKIP_SHADOWED;
    list.NvStore = &entry;
    list.Count += 1;
  };

  if (flags & STORE_FLAG_MFG_DEFAULTS) addDefaults(u"MfgDefaults", nullptr);
  if (flags & STORE_FLAG_DEFAULTS_FIRST) {
    addDefaults(u"StdDefaults", stdDefaults);
    addMain(true);
  } else {
    addMain((flags & STORE_FLAG_MFG_DEFAULTS) != 0);
    addDefaults(u"StdDefaults", stdDefaults);
  }
  // The probe walked the same store to its free space.
  WalkMemo memo = stdDefaults != nullptr ? stdDefaults->Walked : WalkMemo{};
  LocateFreeSpace(*list.NvStore, &memo);
}

// ---- the main store -----------------------------------------------------------------

EFI_STATUS InitMainStore(Driver& d, StoreHob* hob) {
  StoreList& list = d.Store.List;
  UINT64 size;
  UINT64 mainArea = 0;
  UINT64 backupArea = 0;
  if (hob != nullptr) {
    list.StoreFlags = hob->StoreFlags;
    mainArea = hob->MainArea;
    backupArea = hob->BackupArea;
    size = hob->Size;
    if (mainArea == 0 || size == 0) return EFI_INVALID_PARAMETER;
    ReadFlashWindow(d, mainArea, backupArea, size);
  } else {
    list.StoreFlags = STORE_FLAG_MEMORY_ONLY;
    size = MEMORY_STORE_SIZE;
  }
  const bool memoryOnly = (list.StoreFlags & STORE_FLAG_MEMORY_ONLY) != 0;

  UINT8* image = AllocateStorePages(d, size);
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  d.Writer.MainImageBytes = size;
  VarStore main = {};
  main.Begin = image;
  main.Size = size;
  main.HeaderSize = 0;

  if (hob != nullptr) {
    void* interface = nullptr;
    FlashAccess* flash = nullptr;
    if (EFI_ERROR(d.Platform->SmmLocateProtocol(d.Platform->Context, &FLASH_ACCESS_PROTOCOL_GUID,
                                                &interface)) ||
        interface == nullptr)
      return EFI_NOT_FOUND;
    auto* protocol = static_cast<FlashAccessProtocol*>(interface);
    if (EFI_ERROR(protocol->GetFlashAccess(&flash)) || flash == nullptr) return EFI_NOT_FOUND;
    FlashStoreDevice& device = d.Writer.FlashDevice;
    InitFlashStoreDevice(device, mainArea, backupArea, flash);
    // A memory-only store reads the flash but never repairs it: a region that
    // would need formatting stops start-up instead.
    EFI_STATUS loaded =
        device.Ops.LoadArea(d, &device.Ops, image, size, memoryOnly, &main.HeaderSize);
    if (EFI_ERROR(loaded)) return loaded;
  } else {
    SetMem(image, size, 0xFF);
  }

  main.Kind = VARSTORE_NON_VOLATILE;
  main.Device = memoryOnly ? &MemoryStoreDevice : &d.Writer.FlashDevice.Ops;
  // A power cut inside the last update's link is completed before anything
  // reads the store (the defaults probe and reset included); a failure leaves
  // the store as it was.
  (void)CompleteInterruptedLink(d, main);
  ScanStore(main);

  bool defaultsMissing = false;
  DefaultsProbe probe = {true, {}, {}};
  if (FindDefaultsStore(u"StdDefaults", main, probe.View, &probe.Walked) == nullptr) {
    list.StoreFlags |= STORE_FLAG_RESET_DEFAULTS;
    defaultsMissing = true;
    probe.Found = false;
  }
  bool changed = false;  // the probe describes the store until a reset commits
  if (list.StoreFlags & STORE_FLAG_RESET_DEFAULTS) {
    // A failed reset leaves the store as it was (or as its recovery makes it);
    // start-up goes on either way.
    (void)ResetToDefaults(d, main, defaultsMissing, DEFAULTS_RESET_MODE, &changed);
    list.StoreFlags &= ~STORE_FLAG_RESET_DEFAULTS;
    if (hob != nullptr) hob->StoreFlags &= ~STORE_FLAG_RESET_DEFAULTS;
  }
  BuildStoreList(d, main, changed ? nullptr : &probe);
  return EFI_SUCCESS;
}

// ---- all stores -----------------------------------------------------------------------

EFI_STATUS InitStores(Driver& d) {
  StoreHob* hob = FindStoreHob(d);
  // The pool is sized by the block's size, raised to at least 0x10000; the
  // main store itself takes the block's own size.
  UINT64 size = MEMORY_STORE_SIZE;
  if (hob != nullptr) size = hob->Size < SCRATCH_MIN_SIZE ? SCRATCH_MIN_SIZE : hob->Size;

  StoreList& list = d.Store.List;
  SetMem(&list, sizeof list, 0);
  d.Writer.ScratchInUse = 0;

  EFI_STATUS s = CreateScratchPool(d, size);
  if (EFI_ERROR(s)) return s;
  s = InitMainStore(d, hob);
  if (EFI_ERROR(s)) return s;

  // The volatile store, always last.
  if (list.Count >= STORE_LIST_CAPACITY) return EFI_OUT_OF_RESOURCES;
  UINT8* image = AllocateStorePages(d, VOLATILE_STORE_SIZE);
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  SetMem(image, VOLATILE_STORE_SIZE, 0xFF);
  VarStore& vol = list.Entries[list.Count];
  vol = {};
  vol.Begin = image;
  vol.Size = VOLATILE_STORE_SIZE;
  vol.HeaderSize = 0;
  vol.Device = &MemoryStoreDevice;
  vol.Kind = 0;
  ScanStore(vol);
  list.Count += 1;
  list.VolatileStore = &vol;

  // Without the node area the driver runs without an index: every lookup walks the stores.
  if (NameIndexCreate(d)) RebuildNameIndex(d);

  // Each scratch buffer must hold the largest writable store.
  UINT64 largest = 0;
  for (UINT32 i = 0; i < list.Count; ++i) {
    const VarStore& e = list.Entries[i];
    if (!(e.Kind & VARSTORE_DEFAULTS) && e.Size > largest) largest = e.Size;
  }
  if (largest > size) {
    ReleaseScratchPool(d);
    s = CreateScratchPool(d, largest);
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}
