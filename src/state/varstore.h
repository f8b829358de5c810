// VarStore, the descriptor of one store image, and StoreList, the driver's
// stores in search order.  Both layouts are shared with the non-SMM peer,
// which reads them at these offsets: never reorder a field.
#pragma once

#include "platform/uefi.h"

struct StoreDevice;

// A record names its GuidTable entry by a one-byte index: at most 256 entries.
inline constexpr UINT32 GUID_TABLE_MAX_ENTRIES = 256;

inline constexpr UINT8 VARSTORE_NON_VOLATILE = 0x01;
inline constexpr UINT8 VARSTORE_DEFAULTS = 0x02;
inline constexpr UINT8 VARSTORE_SKIP_SHADOWED = 0x04;

struct VarStore {
  UINT8* Begin;               // first byte of the image
  UINT64 Size;                // image size in bytes
  UINT8* GuidTableTop;        // GuidTable entry 0: Begin + Size - 16
  UINT8* FreePtr;             // end of the written records; walks stop here
  UINT8* FirstRecord;         // where walks begin (first live head after ScanStore)
  INT16 GuidCount;            // GuidTable entries in use
  UINT16 LastRecordSize;      // size of the record most recently appended
  UINT8* EnumCursor;          // record last returned by name enumeration; null after a reset
  UINT8 Kind;                 // VARSTORE_* bits
  UINT32 HeaderSize;          // bytes before the first record
  const StoreDevice* Device;  // write operations; null for a read-only store
};
static_assert(sizeof(VarStore) == 72);
static_assert(offsetof(VarStore, Begin) == 0);
static_assert(offsetof(VarStore, Size) == 8);
static_assert(offsetof(VarStore, GuidTableTop) == 16);
static_assert(offsetof(VarStore, FreePtr) == 24);
static_assert(offsetof(VarStore, FirstRecord) == 32);
static_assert(offsetof(VarStore, GuidCount) == 40);
static_assert(offsetof(VarStore, LastRecordSize) == 42);
static_assert(offsetof(VarStore, EnumCursor) == 48);
static_assert(offsetof(VarStore, Kind) == 56);
static_assert(offsetof(VarStore, HeaderSize) == 60);
static_assert(offsetof(VarStore, Device) == 64);

inline constexpr UINT32 STORE_FLAG_MFG_DEFAULTS = 0x01;
inline constexpr UINT32 STORE_FLAG_RESET_DEFAULTS = 0x02;
inline constexpr UINT32 STORE_FLAG_DEFAULTS_FIRST = 0x04;
inline constexpr UINT32 STORE_FLAG_MEMORY_ONLY = 0x08;
// The store is edited offline, where no write needs the last resort: a write
// that only a squeeze would make room for is refused (STATUS_REFUSED_SQUEEZE).
inline constexpr UINT32 STORE_FLAG_NO_SQUEEZE = 0x10;

inline constexpr UINT32 STORE_LIST_CAPACITY = 10;

struct StoreList {
  UINT32 StoreFlags;          // STORE_FLAG_* from the store hand-over block
  UINT32 Count;               // entries in use, at most STORE_LIST_CAPACITY
  UINT32 NextNameStoreIndex;  // store of the last GetNextVariableName answer
  UINT32 Reserved0;
  VarStore Entries[STORE_LIST_CAPACITY];  // search order
  VarStore* NvStore;                      // the main non-volatile store (one of Entries)
  VarStore* VolatileStore;                // the volatile store (one of Entries)
  UINT8* ScratchBase;                     // ScratchPool allocation
  UINT32 ScratchSize;                     // ScratchPool total size
  UINT32 Reserved1;
};
static_assert(sizeof(StoreList) == 0x300);
static_assert(offsetof(StoreList, StoreFlags) == 0x000);
static_assert(offsetof(StoreList, Count) == 0x004);
static_assert(offsetof(StoreList, NextNameStoreIndex) == 0x008);
static_assert(offsetof(StoreList, Entries) == 0x010);
static_assert(offsetof(StoreList, NvStore) == 0x2E0);
static_assert(offsetof(StoreList, VolatileStore) == 0x2E8);
static_assert(offsetof(StoreList, ScratchBase) == 0x2F0);
static_assert(offsetof(StoreList, ScratchSize) == 0x2F8);

// "StdDefaults" and "MfgDefaults" live under this vendor GUID.
inline constexpr EFI_GUID DEFAULTS_VENDOR_GUID = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
