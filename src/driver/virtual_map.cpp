#include "driver/virtual_map.h"

#include "platform/mem.h"
#include "secureboot/x509.h"
#include "store/lock_list.h"

namespace {

// The blocks the driver owns, each with its old first byte and the distance
// it moved.
constexpr UINTN MAX_BLOCKS = STORE_LIST_CAPACITY + 8;

class Walk {
 public:
  Walk(PointerConverter convert, void* context) : convert_(convert), context_(context) {}

  EFI_STATUS Status() const { return status_; }

  // Converts `begin` through the converter and notes [begin, begin + size]
  // as moved with it; a block inside one noted before moves with that one.
  template <typename T>
  void Block(T** slot, UINT64 size) {
    UINT8* old = reinterpret_cast<UINT8*>(*slot);
    if (old == nullptr) return;
    Pointer(slot);
    if (count_ == MAX_BLOCKS) return;  // its inner pointers then go to the converter one by one
    blocks_[count_++] = {old, size, reinterpret_cast<UINT8*>(*slot) - old};
  }

  // Any data pointer: moved with its block, else converted.
  template <typename T>
  void Pointer(T** slot) {
    void* p = const_cast<void*>(static_cast<const void*>(*slot));
    if (p == nullptr) return;
    Address(&p);
    *slot = static_cast<T*>(p);
  }

  // An address kept as an integer (the lock list's next free entry).
  void Integer(UINT64* slot) {
    void* p = reinterpret_cast<void*>(UINTN(*slot));
    if (p == nullptr) return;
    Address(&p);
    *slot = reinterpret_cast<UINTN>(p);
  }

  // A function pointer: always through the converter.
  template <typename F>
  void Function(F* slot) {
    void* p = nullptr;
    static_assert(sizeof(F) == sizeof p);
    CopyMem(&p, slot, sizeof p);
    if (p == nullptr) return;
    Convert(&p);
    CopyMem(slot, &p, sizeof p);
  }

 private:
  struct Moved {
    UINT8* Old;
    UINT64 Size;
    INT64 Distance;
  };

  void Address(void** p) {
    const UINT8* b = static_cast<const UINT8*>(*p);
    for (UINTN i = 0; i < count_; ++i) {
      const Moved& m = blocks_[i];
      if (b >= m.Old && UINT64(b - m.Old) <= m.Size) {
        *p = const_cast<UINT8*>(b) + m.Distance;
        return;
      }
    }
    Convert(p);
  }

  void Convert(void** p) {
    const EFI_STATUS s = convert_(context_, p);
    if (EFI_ERROR(s) && !EFI_ERROR(status_)) status_ = s;
  }

  PointerConverter convert_;
  void* context_;
  Moved blocks_[MAX_BLOCKS] = {};
  UINTN count_ = 0;
  EFI_STATUS status_ = EFI_SUCCESS;
};

void ConvertStoreDevice(Walk& w, StoreDevice& ops) {
  w.Function(&ops.BeginWrite);
  w.Function(&ops.EndWrite);
  w.Function(&ops.EraseRange);
  w.Function(&ops.WriteBytes);
  w.Function(&ops.BeginRewrite);
  w.Function(&ops.EndRewrite);
  w.Function(&ops.ConvertPointers);
  w.Function(&ops.VerifyArea);
  w.Function(&ops.LoadArea);
}

// Every entry of the platform table; the table itself is the platform's,
// handed to the driver for the driver's whole life.
void ConvertPlatformOps(Walk& w, PlatformOps& p) {
  w.Pointer(&p.Context);
  w.Function(&p.SmmAllocatePool);
  w.Function(&p.SmmFreePool);
  w.Function(&p.SmmAllocatePages);
  w.Function(&p.SmmFreePages);
  w.Function(&p.SmmLocateProtocol);
  w.Function(&p.SmmRegisterProtocolNotify);
  w.Function(&p.SmmInstallProtocolInterface);
  w.Function(&p.SmiHandlerRegister);
  w.Function(&p.SmmInstallConfigurationTable);
  w.Function(&p.SmmFindConfigurationTable);
  w.Function(&p.InSmm);
  w.Function(&p.GetSmramRanges);
  w.Function(&p.FindSystemConfigurationTable);
  w.Function(&p.GetMemorySpaceDescriptor);
  w.Function(&p.LocateProtocol);
  w.Function(&p.FreePool);
  w.Function(&p.LocateHandleBuffer);
  w.Function(&p.HandleProtocol);
  w.Function(&p.RuntimeGetVariable);
  w.Function(&p.RuntimeSetVariable);
  w.Function(&p.ReportStatusCode);
  w.Function(&p.IoRead8);
  w.Function(&p.IoWrite8);
}

void ConvertStores(Walk& w, Driver& d) {
  StoreList& list = d.Store.List;
  const UINT32 count = list.Count < STORE_LIST_CAPACITY ? list.Count : STORE_LIST_CAPACITY;
  // The images first, so that every pointer into one moves with it.
  for (UINT32 i = 0; i < count; ++i) w.Block(&list.Entries[i].Begin, list.Entries[i].Size);
  w.Block(&list.ScratchBase, list.ScratchSize);
  for (UINT32 i = 0; i < count; ++i) {
    VarStore& s = list.Entries[i];
    w.Pointer(&s.GuidTableTop);
    w.Pointer(&s.FreePtr);
    w.Pointer(&s.FirstRecord);
    w.Pointer(&s.EnumCursor);
    // The device re-points itself at the image, already moved; its table is converted below.
    if (s.Device != nullptr && s.Device->ConvertPointers != nullptr)
      (void)s.Device->ConvertPointers(d, s.Device, s.Begin);
    w.Pointer(&s.Device);
  }
  w.Pointer(&list.NvStore);
  w.Pointer(&list.VolatileStore);
  for (const CHAR16*& name : d.Store.DefaultsNames) w.Pointer(&name);
}

void ConvertNameIndex(Walk& w, NameIndex& ix) {
  if (ix.Area == nullptr) return;
  // The nodes handed out so far; a node given back may still name an old record.
  const UINT32 used = ix.NodesUsed < ix.NodeCount ? ix.NodesUsed : ix.NodeCount;
  for (UINT32 n = 0; n < used; ++n) {
    w.Pointer(&ix.Nodes[n].Record);
    w.Pointer(&ix.Nodes[n].Newest);
  }
  w.Block(&ix.Area, ix.AreaPages * 4096);
  w.Pointer(&ix.Buckets);
  w.Pointer(&ix.Nodes);
}

void ConvertLockList(Walk& w, Driver& d) {
  UINT8* list = d.Store.VariableLockList;
  if (list == nullptr) return;
  w.Block(&d.Store.VariableLockList, VARIABLE_LOCK_LIST_SIZE);
  UINT64 next = ReadU64(list + offsetof(VariableLockListHeader, NextFree));
  w.Integer(&next);
  WriteU64(list + offsetof(VariableLockListHeader, NextFree), next);
}

void ConvertCertPool(Walk& w, SecureBootState& sb) {
  CertPool* pool = sb.Pool;
  if (pool == nullptr) return;
  w.Block(&sb.Pool, CERT_POOL_REGION_SIZE);
  w.Pointer(&pool->DataStart);
  w.Pointer(&pool->Current);
  w.Pointer(&pool->Last);
}

void ConvertWriter(Walk& w, WriterState& ws) {
  FlashStoreDevice& f = ws.FlashDevice;
  ConvertStoreDevice(w, f.Ops);
  w.Pointer(&f.Flash);
  w.Pointer(&ws.UnwrittenStore);
  for (StoreTrack& t : ws.Tracks) {
    w.Pointer(&t.Begin);
    w.Pointer(&t.FreePtr);
  }
  for (ChangedRanges& c : ws.PeerChanges) w.Pointer(&c.Begin);
}

void ConvertStartup(Walk& w, StartupState& s) {
  w.Pointer(&s.CommBufferValidator);
  w.Pointer(&s.Peer.PeerNvBegin);
  w.Pointer(&s.Peer.PeerVolatileBegin);
  w.Pointer(&s.PeerSyncFlags);
  w.Pointer(&s.HobList);
  w.Pointer(&s.RuntimeServices);
}

}  // namespace

EFI_STATUS ConvertDriverPointers(Driver& d, PointerConverter convert, void* context) {
  if (convert == nullptr) return EFI_INVALID_PARAMETER;
  Walk w(convert, context);
  // The Driver object and the blocks it owns, each by its first byte.
  Driver* self = &d;
  w.Block(&self, sizeof(Driver));
  SmramRange* ranges = d.Startup.SmramRanges;
  w.Block(&d.Startup.SmramRanges, d.Startup.SmramRangeCount * sizeof(SmramRange));
  // The private ranges are memory of the new map as well.
  for (UINTN i = 0; ranges != nullptr && i < d.Startup.SmramRangeCount; ++i) w.Integer(&ranges[i].PhysicalStart);

  ConvertStores(w, d);
  ConvertNameIndex(w, d.Store.IndexStorage);
  w.Pointer(&d.Store.Index);
  ConvertLockList(w, d);
  w.Pointer(&d.Store.GetHookChain);
  ConvertWriter(w, d.Writer);
  w.Pointer(&d.Services.SetHooks);
  w.Pointer(&d.Services.PostSetHooks);
  ConvertCertPool(w, d.SecureBoot);
  w.Pointer(&d.SecureBoot.Crypto);
  ConvertStartup(w, d.Startup);

  // The platform table last but one: the device calls above went through it.
  if (d.Platform != nullptr) ConvertPlatformOps(w, *const_cast<PlatformOps*>(d.Platform));
  w.Pointer(&d.Platform);
  if (gDriver == &d) gDriver = self;
  return w.Status();
}
