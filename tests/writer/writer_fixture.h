// Memory stores and a driver with a scratch pool, for the record writer and
// compaction tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/driver.h"
#include "host/platform.h"
#include "platform/mem.h"
#include "store/lookup.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/memory_device.h"
#include "writer/record_writer.h"

namespace writertest {

using Bytes = std::vector<uint8_t>;

// A store image of exactly `size` bytes on the heap (AddressSanitizer sees its
// end), erased, on the memory device, scanned.
class MemStore {
 public:
  explicit MemStore(size_t size, uint8_t kind = VARSTORE_NON_VOLATILE, uint32_t headerSize = 0)
      : bytes_(new uint8_t[size]) {
    std::memset(bytes_.get(), 0xFF, size);
    store_.Begin = bytes_.get();
    store_.Size = size;
    store_.HeaderSize = headerSize;
    store_.Kind = kind;
    store_.Device = &MemoryStoreDevice;
    ScanStore(store_);
  }
  VarStore& S() { return store_; }
  uint8_t* Data() { return bytes_.get(); }
  Bytes Image() const { return Bytes(bytes_.get(), bytes_.get() + store_.Size); }
  size_t Used() const { return size_t(store_.FreePtr - store_.Begin); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  VarStore store_{};
};

// A driver on a host firmware with a scratch pool of three `each`-byte buffers.
class WriterRig {
 public:
  explicit WriterRig(size_t each = 0x10000) : pool_(3 * each) {
    d.Platform = fw.Ops();
    d.Store.List.ScratchBase = pool_.data();
    d.Store.List.ScratchSize = uint32_t(pool_.size());
  }
  host::Firmware fw;
  Driver d;

 private:
  std::vector<uint8_t> pool_;
};

// The current value of a variable in one store, or nothing.
inline std::optional<Bytes> Value(VarStore& s, const CHAR16* name, const EFI_GUID& guid,
                                  UINT32* attributes = nullptr) {
  UINTN size = 0;
  EFI_STATUS st = GetVariableFromStore(name, &guid, attributes, &size, nullptr, s, nullptr);
  if (st == EFI_SUCCESS) return Bytes();
  if (st != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  Bytes out(size);
  if (GetVariableFromStore(name, &guid, attributes, &size, out.data(), s, nullptr) != EFI_SUCCESS)
    return std::nullopt;
  return out;
}

// Every live variable of a store as "name:hex" strings, in walk order.
inline std::vector<std::string> Listing(VarStore& s) {
  std::vector<std::string> out;
  std::vector<CHAR16> name(s.Size / 2 + 1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * 2;
    if (NextVariableNameInStore(&size, name.data(), &guid, s) != EFI_SUCCESS) break;
    std::string n;
    for (const CHAR16* c = name.data(); *c; ++c) n += char(*c);
    auto v = Value(s, name.data(), guid);
    n += ":";
    static const char* hex = "0123456789abcdef";
    if (v)
      for (uint8_t b : *v) n += std::string{hex[b >> 4], hex[b & 15]};
    out.push_back(n);
  }
  return out;
}

inline EFI_STATUS Put(Driver& d, VarStore& s, const CHAR16* name, const EFI_GUID& guid, const Bytes& data,
                      UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                          EFI_VARIABLE_RUNTIME_ACCESS,
                      const AuthState* auth = nullptr) {
  return WriteNewRecord(d, name, &guid, attributes, data.size(), data.data(), s, nullptr, auth, nullptr, 0);
}

// Updates an existing variable with a continuation record, as the core write does.
inline EFI_STATUS Update(Driver& d, VarStore& s, const CHAR16* name, const EFI_GUID& guid, const Bytes& data,
                         UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                             EFI_VARIABLE_RUNTIME_ACCESS,
                         const AuthState* auth = nullptr) {
  UINTN nameSize = 0;
  UINT8* head = FindVariableInStore(name, &guid, &nameSize, s);
  if (head == nullptr) return EFI_NOT_FOUND;
  UINT8* tail = ChainEnd(head, s);
  return UpdateVariableData(d, head, nameSize, attributes, data.size(), data.data(), tail, auth, s, s.Device);
}

// Deletes a variable by clearing NVAR_FLAG_VALID in its head, as the core write does.
inline bool Delete(Driver& d, VarStore& s, const CHAR16* name, const EFI_GUID& guid) {
  UINT8* head = FindVariableInStore(name, &guid, nullptr, s);
  if (head == nullptr) return false;
  UINT8 flags = UINT8(head[9] & ~NVAR_FLAG_VALID);
  const StoreDevice* dev = s.Device;
  if (!dev->BeginWrite(d, dev, head + 9, 1)) return false;
  const bool ok = static_cast<bool>(dev->WriteBytes(d, dev, head + 9, 1, &flags));
  (void)dev->EndWrite(d, dev, head + 9, 1);
  return ok;
}

}  // namespace writertest
