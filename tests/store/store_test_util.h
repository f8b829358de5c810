// Helpers shared by the store tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "support/image_builder.h"
#include "support/test_driver.h"

// The value GetVariableInternal answers, or {} with the status in *status.
inline Bytes ReadInternal(Driver& d, const char16_t* name, const EFI_GUID& guid,
                          EFI_STATUS* status = nullptr, UINT32* attributes = nullptr) {
  Bytes buf(0x10000);
  UINTN size = buf.size();
  EFI_STATUS s = GetVariableInternal(d, name, &guid, attributes, &size, buf.data());
  if (status != nullptr) *status = s;
  if (s != EFI_SUCCESS) return {};
  buf.resize(size);
  return buf;
}

// Every name GetNextVariableName yields, from an empty name to EFI_NOT_FOUND.
inline std::vector<std::u16string> EnumerateAll(Driver& d, std::vector<EFI_GUID>* guids = nullptr,
                                                EFI_STATUS* last = nullptr) {
  std::vector<std::u16string> out;
  std::vector<CHAR16> name(0x8000, 0);
  EFI_GUID guid{};
  for (int i = 0; i < 100000; ++i) {
    UINTN size = name.size() * 2;
    EFI_STATUS s = GetNextVariableName(d, &size, name.data(), &guid);
    if (s != EFI_SUCCESS) {
      if (last != nullptr) *last = s;
      break;
    }
    out.emplace_back(name.data());
    if (guids != nullptr) guids->push_back(guid);
  }
  return out;
}

// A store entry's FreePtr after more records were appended by the builder.
inline void FollowBuilder(VarStore& entry, ImageBuilder& b) {
  entry.FreePtr = b.Data() + b.Cursor();
}

// Main store, "StdDefaults" nested in it, and a volatile store, in that order.
struct ThreeStores {
  ImageBuilder inner{1024};
  ImageBuilder main{0x8000};
  ImageBuilder vol{4096};
  TestDriver td;
  VarStore* m = nullptr;
  VarStore* std_ = nullptr;
  VarStore* v = nullptr;

  // Call after filling `inner`, `main` (StdDefaults is appended here) and `vol`.
  void Open(bool withIndex = true) {
    main.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, inner.Copy());
    m = &td.AddStore(main.Store(VARSTORE_NON_VOLATILE));
    VarStore d{};
    ASSERT_NE(FindDefaultsStore(u"StdDefaults", *m, d), nullptr);
    std_ = &td.AddStore(d);
    v = &td.AddStore(vol.Store(0));
    td.SetNvStore(*m);
    td.SetVolatileStore(*v);
    if (withIndex) {
      ASSERT_TRUE(NameIndexCreate(td.d));
      RebuildNameIndex(td.d);
    }
  }
};
