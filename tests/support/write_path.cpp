/*
 * Assembles a driver's state by hand in SMM pages and offers small read, write and enumerate
 * helpers on top. The constructor's order matters: the main image is filled and scanned before
 * defaults stores are looked up in it, the list is complete before the name index is built from
 * it, and the peer copies are taken last. Get and Names pass the driver explicitly, while Set goes
 * through SetVariableEntry, which has no driver argument and depends on gDriver.
 */
#include "support/write_path.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "driver/comm_buffer.h"
#include "secureboot/crypto_service.h"
#include "secureboot/predicates.h"
#include "secureboot/secureboot_guids.h"
#include "secureboot/x509.h"
#include "driver/startup.h"
#include "services/set_variable.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/memory_device.h"

// Rounds up to whole 4096-byte pages, so 4097 bytes take two. Each block is noted in pages_, from
// which the destructor frees it.
UINT8* WritePath::Pages(size_t bytes) {
  const UINTN pages = (bytes + 4095) / 4096;
  EFI_PHYSICAL_ADDRESS address = 0;
  if (fw.Ops()->SmmAllocatePages(fw.Ops()->Context, EfiRuntimeServicesData, pages, &address) !=
      EFI_SUCCESS) {
    throw std::runtime_error("WritePath: no SMM pages");
  }
  pages_.push_back({address, pages});
  return reinterpret_cast<UINT8*>(address);
}

WritePath::WritePath(WritePathOptions o) : previous_(gDriver) {
  gDriver = &d;
  d.Platform = fw.Ops();
  StoreList& list = d.Store.List;
  list.StoreFlags = o.StoreFlags;

  // Three scratch buffers as large as the largest writable store.
  const size_t largest = std::max(o.NvSize, o.VolatileSize);
  // With the default sizes, 0x4000 and 0x2000, this is 3 * 0x4000 = 0xC000 bytes, or 12 pages.
  list.ScratchBase = Pages(3 * largest);
  list.ScratchSize = UINT32(3 * largest);

  // The main store, then the list in the order start-up builds it.
  VarStore main = {};
  main.Begin = Pages(o.NvSize);
  main.Size = o.NvSize;
  std::memset(main.Begin, 0xFF, o.NvSize);
  if (!o.NvImage.empty()) {
    // The copy below takes NvSize bytes whatever the vector holds, so the sizes must be equal.
    if (o.NvImage.size() != o.NvSize) throw std::logic_error("WritePath: NvImage size");
    std::memcpy(main.Begin, o.NvImage.data(), o.NvSize);
  }
  main.Kind = VARSTORE_NON_VOLATILE;
  main.Device = o.NvDevice != nullptr ? o.NvDevice : &MemoryStoreDevice;
  ScanStore(main);

  // Answers the first unused slot, evaluated anew at each call. A slot is claimed only by raising
  // Count, so a defaults lookup that finds nothing leaves it for the next store, and NvStore must
  // be set before the increment.
  auto next = [&]() -> VarStore& { return list.Entries[list.Count]; };
  if (o.StoreFlags & STORE_FLAG_MFG_DEFAULTS) {
    if (FindDefaultsStore(u"MfgDefaults", main, next()) != nullptr) ++list.Count;
  }
  if (o.StoreFlags & STORE_FLAG_DEFAULTS_FIRST) {
    if (FindDefaultsStore(u"StdDefaults", main, next()) != nullptr) ++list.Count;
    // The entry is a copy: the flag added next marks the listed store only, not main. With both
    // flags set and both records present the list runs MfgDefaults, StdDefaults, main, volatile;
    // with neither flag it runs main, StdDefaults, volatile.
    next() = main;
    next().Kind |= VARSTORE_SKIP_SHADOWED;
    list.NvStore = &next();
    ++list.Count;
  } else {
    next() = main;
    if (o.StoreFlags & STORE_FLAG_MFG_DEFAULTS) next().Kind |= VARSTORE_SKIP_SHADOWED;
    list.NvStore = &next();
    ++list.Count;
    if (FindDefaultsStore(u"StdDefaults", main, next()) != nullptr) ++list.Count;
  }
  // Run on the list entry, since that copy is the one the driver uses.
  LocateFreeSpace(*list.NvStore);

  VarStore& vol = next();
  // Clears the slot, which may just have been offered to a defaults lookup that found nothing.
  vol = {};
  vol.Begin = Pages(o.VolatileSize);
  vol.Size = o.VolatileSize;
  std::memset(vol.Begin, 0xFF, o.VolatileSize);
  vol.Device = &MemoryStoreDevice;
  ScanStore(vol);
  list.VolatileStore = &vol;
  ++list.Count;

  // A failed index creation is tolerated and the driver runs without one, unlike the lock list and
  // certificate pool, which throw.
  if (o.NameIndex && NameIndexCreate(d)) RebuildNameIndex(d);
  if (InitVariableLockList(d) != EFI_SUCCESS) throw std::runtime_error("WritePath: lock list");

  if (CertPoolCreate(d) != EFI_SUCCESS) throw std::runtime_error("WritePath: certificate pool");
  // Must be installed before LocateCryptoService looks for it.
  fw.Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, crypto.Interface());
  LocateCryptoService(d);

  d.Startup.CommBufferValidator = validator.Protocol();
  EFI_HANDLE handle = nullptr;
  if (fw.Smi().Register(CommBufferHandler, &DRIVER_GUID, &handle) != EFI_SUCCESS) {
    throw std::runtime_error("WritePath: SMI handler");
  }

  if (o.Peer) {
    // The peer's copies start as the images the driver took over.
    peerNv = ImageOf(*list.NvStore);
    peerVolatile = ImageOf(*list.VolatileStore);
    // The driver keeps raw pointers into these vectors, so a test may change their bytes but must
    // not resize them.
    d.Startup.Peer.PeerNvBegin = peerNv.data();
    d.Startup.Peer.PeerNvSize = o.NvSize;
    d.Startup.Peer.PeerNvHeaderSize = list.NvStore->HeaderSize;
    d.Startup.Peer.PeerVolatileBegin = peerVolatile.data();
    d.Startup.Peer.PeerVolatileSize = o.VolatileSize;
    d.Startup.PeerSyncFlags = peerSync;
  }
}

WritePath::~WritePath() {
  // Puts back the pointer found at construction, so nested fixtures must end in reverse order.
  gDriver = previous_;
  if (d.Store.VariableLockList != nullptr) {
    (void)fw.Ops()->SmmFreePool(fw.Ops()->Context, d.Store.VariableLockList);
  }
  for (auto [address, pages] : pages_) (void)fw.Ops()->SmmFreePages(fw.Ops()->Context, address, pages);
}

VarStore* WritePath::StdDefaults() {
  StoreList& list = d.Store.List;
  for (UINT32 i = 0; i < list.Count; ++i) {
    VarStore& s = list.Entries[i];
    if (&s != list.NvStore && &s != list.VolatileStore && (s.Kind & VARSTORE_DEFAULTS)) {
      // "StdDefaults" is the defaults entry that is not first when MfgDefaults leads.
      if ((list.StoreFlags & STORE_FLAG_MFG_DEFAULTS) && i == 0) continue;
      return &s;
    }
  }
  return nullptr;
}

// Asks twice: first with size 0 to learn the length, then with a buffer of that length. Any first
// answer but EFI_BUFFER_TOO_SMALL is returned as it is, with the value already emptied.
EFI_STATUS WritePath::Get(const std::u16string& name, const EFI_GUID& guid, Bytes* value,
                          UINT32* attributes) {
  UINTN size = 0;
  EFI_STATUS s = GetVariable(d, name.c_str(), &guid, attributes, &size, nullptr);
  if (value) value->clear();
  if (s != EFI_BUFFER_TOO_SMALL) return s;
  Bytes buffer(size);
  s = GetVariable(d, name.c_str(), &guid, attributes, &size, buffer.data());
  if (s == EFI_SUCCESS && value) *value = buffer;
  return s;
}

// An empty value is passed as size 0 with a null pointer, the UEFI form of a plain delete.
EFI_STATUS WritePath::Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                          const Bytes& value) {
  return SetVariableEntry(const_cast<CHAR16*>(name.c_str()), const_cast<EFI_GUID*>(&guid),
                          attributes, value.size(),
                          value.empty() ? nullptr : const_cast<uint8_t*>(value.data()));
}

std::vector<std::u16string> WritePath::Names() {
  std::vector<std::u16string> out;
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid = {};
  for (;;) {
    // The call may overwrite size, so each round states the full 1024 bytes again, room for 511
    // characters and the terminator.
    UINTN size = name.size() * 2;
    if (GetNextVariableName(d, &size, name.data(), &guid) != EFI_SUCCESS) break;
    out.emplace_back(name.data());
  }
  return out;
}

Bytes NameBytes(const std::u16string& name) {
  // Zero-filled with one extra unit, which stays as the terminator: a two-character name gives 6
  // bytes.
  Bytes b((name.size() + 1) * 2, 0);
  std::memcpy(b.data(), name.data(), name.size() * 2);
  return b;
}
