// smmvar-vmap.efi: a UEFI application that proves smmvar.efi's pointer
// conversion.  Started from the shell once the driver serves, it ends boot
// services, gives every runtime region a virtual address VIRTUAL_OFFSET above
// its physical one (SetVirtualAddressMap), and switches to page tables that
// map those regions at the virtual addresses only: their physical addresses
// are not mapped at all (everything else below 4 GiB stays identity-mapped
// for the application itself).  A pointer the driver failed to convert then
// faults instead of working by chance, as it would under Linux, which keeps
// the physical mappings too.  Every variable service is called through the
// virtual runtime-services table; each check prints "VMAP-OK what" or
// "VMAP-FAIL what" on the serial port (the console is gone with boot
// services), then "VMAP-DONE" and the machine powers off.
//
// Expects "VmapProbe" = "from the host" and "VmapDelete" under VENDOR, and
// the Secure Boot keys enrolled: "VmapAuth" holds a db append signed by the
// KEK's holder and "VmapStranger" one signed by a stranger (.auth files the
// host made), which the application writes to db, through the signature
// service, under the virtual map.
#include "uefi_boot.h"

namespace {

constexpr UINT64 VIRTUAL_OFFSET = 0x1000000000ull;  // 64 GiB
constexpr UINT64 PAGE = 4096;
constexpr UINT64 TWO_MB = 0x200000;
constexpr UINT64 FOUR_GB = 0x100000000ull;
constexpr UINTN TABLE_PAGES = 160;
constexpr UINTN MAP_BYTES = 64 * 1024;
constexpr UINT64 PRESENT_WRITABLE = 0x3, LARGE = 0x80, UNCACHED = 0x18;
constexpr UINT32 EFI_RESET_SHUTDOWN = 2;

constexpr EFI_GUID VENDOR = {0x6D1C3A5E, 0x2F4B, 0x4C8A, {0x9E, 0x1D, 0x7B, 0x3A, 0x5C, 0x9F, 0x0E, 0x21}};
constexpr EFI_GUID IMAGE_DB = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
constexpr UINT32 NV_BS_RT = 0x07;
constexpr UINT32 SIGNED_APPEND = NV_BS_RT | 0x20 | 0x40;  // TIME_BASED_AUTHENTICATED_WRITE_ACCESS, APPEND_WRITE

struct MemoryDescriptor {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

// ---- the serial port ----
void Out8(UINT16 port, UINT8 v) { __asm__ __volatile__("outb %0, %1" : : "a"(v), "Nd"(port)); }
UINT8 In8(UINT16 port) {
  UINT8 v;
  __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void PutChar(char c) {
  for (int i = 0; i < 100000 && (In8(0x3FD) & 0x20) == 0; ++i) {
  }
  Out8(0x3F8, UINT8(c));
}
void Put(const char* s) {
  while (*s) PutChar(*s++);
}
void PutHex(UINT64 v) {
  Put("0x");
  for (int shift = 60; shift >= 0; shift -= 4) PutChar("0123456789ABCDEF"[(v >> shift) & 0xF]);
}
void Check(const char* what, bool ok, EFI_STATUS status = 0) {
  Put(ok ? "VMAP-OK " : "VMAP-FAIL ");
  Put(what);
  if (!ok) {
    Put(" status ");
    PutHex(status);
  }
  Put("\r\n");
}

bool Same(const void* a, const void* b, UINTN n) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}
void Zero(void* p, UINTN n) {
  UINT8* b = static_cast<UINT8*>(p);
  for (UINTN i = 0; i < n; ++i) b[i] = 0;
}

// ---- page tables ----
struct Tables {
  UINT64* Pages;  // TABLE_PAGES zeroed pages
  UINTN Used = 0;
  UINT64* Pml4 = nullptr;
  UINT64* Pdpt = nullptr;
  UINT64* Identity[4] = {};  // page directories of 0..4 GiB
  UINT64* Virtual[4] = {};   // page directories of VIRTUAL_OFFSET + 0..4 GiB

  UINT64* Take() {
    if (Used == TABLE_PAGES) return nullptr;
    return Pages + 512 * Used++;
  }
  bool Build() {
    Pml4 = Take();
    Pdpt = Take();
    Pml4[0] = reinterpret_cast<UINTN>(Pdpt) | PRESENT_WRITABLE;
    for (UINTN g = 0; g < 4; ++g) {
      Identity[g] = Take();
      Virtual[g] = Take();
      Pdpt[g] = reinterpret_cast<UINTN>(Identity[g]) | PRESENT_WRITABLE;
      Pdpt[VIRTUAL_OFFSET / 0x40000000 + g] = reinterpret_cast<UINTN>(Virtual[g]) | PRESENT_WRITABLE;
      for (UINTN i = 0; i < 512; ++i) Identity[g][i] = ((g << 30) | (i << 21)) | PRESENT_WRITABLE | LARGE;
    }
    return Used <= TABLE_PAGES;
  }
  // The page table under a directory entry, made on first use; a large
  // identity page is split into 4 KiB pages first.
  UINT64* TableOf(UINT64* directory, UINTN index, UINT64 base, bool identity) {
    UINT64& e = directory[index];
    if (e != 0 && (e & LARGE) == 0) return reinterpret_cast<UINT64*>(UINTN(e & ~0xFFFull));
    UINT64* t = Take();
    if (t == nullptr) return nullptr;
    if (identity)
      for (UINTN i = 0; i < 512; ++i) t[i] = (base + i * PAGE) | PRESENT_WRITABLE;
    e = reinterpret_cast<UINTN>(t) | PRESENT_WRITABLE;
    return t;
  }
  // Moves one runtime page from its physical address to its virtual one.
  bool Move(UINT64 physical, bool mmio) {
    if (physical >= FOUR_GB) return false;
    const UINTN g = physical >> 30, i = (physical >> 21) & 511, p = (physical >> 12) & 511;
    UINT64* id = TableOf(Identity[g], i, physical & ~(TWO_MB - 1), true);
    UINT64* vt = TableOf(Virtual[g], i, 0, false);
    if (id == nullptr || vt == nullptr) return false;
    id[p] = 0;
    vt[p] = physical | PRESENT_WRITABLE | (mmio ? UNCACHED : 0);
    return true;
  }
};

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES& bs = *st->BootServices;
  EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
  EFI_PHYSICAL_ADDRESS tablePages = 0;
  void* map = nullptr;
  if (EFI_ERROR(bs.AllocatePages(AllocateAnyPages, EFI_MEMORY_TYPE(2), TABLE_PAGES, &tablePages)) ||  // LoaderData
      EFI_ERROR(bs.AllocatePool(EFI_MEMORY_TYPE(2), MAP_BYTES, &map))) {
    Check("allocations", false);
    return EFI_OUT_OF_RESOURCES;
  }
  Zero(reinterpret_cast<void*>(UINTN(tablePages)), TABLE_PAGES * PAGE);
  Put("VMAP-START\r\n");
  UINTN mapSize = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    mapSize = MAP_BYTES;
    s = bs.GetMemoryMap(&mapSize, map, &key, &descriptorSize, &version);
    if (!EFI_ERROR(s)) s = bs.ExitBootServices(image, key);
    if (!EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    Check("ExitBootServices", false, s);
    return s;
  }
  __asm__ __volatile__("cli");

  // The new map and the page tables that hold it.
  Tables t;
  t.Pages = reinterpret_cast<UINT64*>(UINTN(tablePages));
  bool mapped = t.Build();
  UINTN runtime = 0;
  for (UINTN at = 0; at + descriptorSize <= mapSize; at += descriptorSize) {
    auto* d = reinterpret_cast<MemoryDescriptor*>(static_cast<UINT8*>(map) + at);
    if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    ++runtime;
    d->VirtualStart = d->PhysicalStart + VIRTUAL_OFFSET;
    const bool mmio = d->Type == 11 || d->Type == 12;  // EfiMemoryMappedIO, EfiMemoryMappedIOPortSpace
    for (UINT64 p = 0; p < d->NumberOfPages && mapped; ++p) mapped = t.Move(d->PhysicalStart + p * PAGE, mmio);
  }
  Check("page tables without the runtime regions' physical addresses", mapped && runtime > 0);
  if (!mapped) return EFI_OUT_OF_RESOURCES;
  s = rt->SetVirtualAddressMap(mapSize, descriptorSize, version, map);
  Check("SetVirtualAddressMap", s == EFI_SUCCESS, s);
  if (EFI_ERROR(s)) return s;
  auto* vrt = reinterpret_cast<EFI_RUNTIME_SERVICES*>(reinterpret_cast<UINT8*>(rt) + VIRTUAL_OFFSET);
  __asm__ __volatile__("mov %0, %%cr3" : : "r"(reinterpret_cast<UINTN>(t.Pml4)) : "memory");
  Put("VMAP-SWITCHED\r\n");

  // Every variable service, through the virtual table.
  EFI_GUID vendor = VENDOR;
  UINT8 buffer[256];
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  s = vrt->GetVariable(const_cast<CHAR16*>(u"VmapProbe"), &vendor, &attributes, &size, buffer);
  Check("GetVariable VmapProbe", s == EFI_SUCCESS && size == 13 && Same(buffer, "from the host", 13) &&
                                     attributes == NV_BS_RT, s);
  size = 0;
  s = vrt->GetVariable(const_cast<CHAR16*>(u"VmapProbe"), &vendor, nullptr, &size, nullptr);
  Check("GetVariable without a buffer: EFI_BUFFER_TOO_SMALL and the size", s == EFI_BUFFER_TOO_SMALL && size == 13, s);

  char written[] = "written at a virtual address";
  s = vrt->SetVariable(const_cast<CHAR16*>(u"VmapWritten"), &vendor, NV_BS_RT, sizeof written - 1, written);
  Check("SetVariable VmapWritten", s == EFI_SUCCESS, s);
  char more[] = ", appended";
  s = vrt->SetVariable(const_cast<CHAR16*>(u"VmapWritten"), &vendor, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE,
                       sizeof more - 1, more);
  Check("SetVariable append", s == EFI_SUCCESS, s);
  size = sizeof buffer;
  s = vrt->GetVariable(const_cast<CHAR16*>(u"VmapWritten"), &vendor, nullptr, &size, buffer);
  Check("GetVariable VmapWritten", s == EFI_SUCCESS && size == sizeof written - 1 + sizeof more - 1 &&
                                       Same(buffer, written, sizeof written - 1) &&
                                       Same(buffer + sizeof written - 1, more, sizeof more - 1), s);
  s = vrt->SetVariable(const_cast<CHAR16*>(u"VmapDelete"), &vendor, 0, 0, nullptr);
  Check("SetVariable deletes VmapDelete", s == EFI_SUCCESS, s);
  size = sizeof buffer;
  s = vrt->GetVariable(const_cast<CHAR16*>(u"VmapDelete"), &vendor, nullptr, &size, buffer);
  Check("VmapDelete is gone", s == EFI_NOT_FOUND, s);

  CHAR16 name[128] = {};
  EFI_GUID guid = {};
  UINTN count = 0;
  bool sawWritten = false, sawDefaults = false;
  for (;;) {
    UINTN nameSize = sizeof name;
    s = vrt->GetNextVariableName(&nameSize, name, &guid);
    if (s != EFI_SUCCESS) break;
    ++count;
    sawWritten = sawWritten || Same(name, u"VmapWritten", sizeof u"VmapWritten");
    sawDefaults = sawDefaults || Same(name, u"StdDefaults", sizeof u"StdDefaults");
  }
  Check("GetNextVariableName walks every variable to EFI_NOT_FOUND", s == EFI_NOT_FOUND && count > 3, s);
  Check("the walk names VmapWritten and StdDefaults", sawWritten && sawDefaults);

  // Signed appends to db: the signature service's own pointers, converted too.
  static UINT8 update[8192];
  EFI_GUID db = IMAGE_DB;
  UINTN before = 0, after = 0;
  s = vrt->GetVariable(const_cast<CHAR16*>(u"db"), &db, nullptr, &before, nullptr);
  Check("GetVariable db: its size", s == EFI_BUFFER_TOO_SMALL && before > 0, s);
  const struct {
    const char16_t* from;
    const char* what;
    EFI_STATUS expected;
  } appends[] = {{u"VmapAuth", "SetVariable db, an append signed by the KEK", EFI_SUCCESS},
                 {u"VmapStranger", "SetVariable db, an append signed by a stranger: EFI_SECURITY_VIOLATION",
                  EFI_SECURITY_VIOLATION}};
  for (const auto& a : appends) {
    size = sizeof update;
    s = vrt->GetVariable(const_cast<CHAR16*>(a.from), &vendor, nullptr, &size, update);
    if (EFI_ERROR(s)) {
      Check("GetVariable of the signed update", false, s);
      continue;
    }
    s = vrt->SetVariable(const_cast<CHAR16*>(u"db"), &db, SIGNED_APPEND, size, update);
    Check(a.what, s == a.expected, s);
  }
  s = vrt->GetVariable(const_cast<CHAR16*>(u"db"), &db, nullptr, &after, nullptr);
  Check("db grew by the KEK-signed append only", s == EFI_BUFFER_TOO_SMALL && after > before, s);

  UINT64 maximum = 0, remaining = 0, largest = 0;
  s = vrt->QueryVariableInfo(NV_BS_RT, &maximum, &remaining, &largest);
  Check("QueryVariableInfo", s == EFI_SUCCESS && maximum > 0 && remaining > 0 && remaining <= maximum &&
                                 largest > 0, s);
  Put("VMAP-DONE\r\n");
  vrt->ResetSystem(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
  for (;;) __asm__ __volatile__("hlt");
}
