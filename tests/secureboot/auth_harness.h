// AuthHarness: a driver on the host firmware with the host CryptoService
// (through the differential rig: the firmware's mbedTLS service answers every
// call too, and any disagreement fails the test), and
// a small model of the stored variables laid into a real store image (the
// store code answers every lookup the checks make).
//
// Write() stands in for the core write around CheckAuthenticatedWrite: it
// takes the AuthState and the existing data from the stored variable, runs
// the check on a private heap copy of the request data, and on EFI_SUCCESS
// stores the result (replace, append, or delete for an empty non-append
// payload) with the updated AuthState, as the record writer would put it in
// the trailers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/driver.h"
#include "host/crypto_service.h"
#include "host/platform.h"
#include "secureboot/auth_write.h"
#include "secureboot/predicates.h"
#include "secureboot/secureboot_guids.h"
#include "secureboot/x509.h"
#include "store/name_index.h"
#include "store/record.h"
#include "writer/record_writer.h"
#include "support/dual_crypto_service.h"
#include "support/image_builder.h"

namespace sbtest_harness {

struct StoredVar {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;  // as stored: NV, BS, RT and the authentication kind
  Bytes Data;
  UINT64 Stamp = 0;
  std::array<uint8_t, 32> KeyDigest = {};
};

class AuthHarness {
 public:
  explicit AuthHarness(bool installCrypto = true) {
    d.Platform = fw.Ops();
    gDriver = &d;
    EXPECT_EQ(CertPoolCreate(d), EFI_SUCCESS);
    if (installCrypto) fw.Smm().InstallNew(CRYPTO_SERVICE_PROTOCOL_GUID, dual.Interface());
    LocateCryptoService(d);
    Rebuild();
  }
  ~AuthHarness() {
    if (gDriver == &d) gDriver = nullptr;
    for (const std::string& s : dual.Disagreements()) ADD_FAILURE() << "the services disagree: " << s;
  }

  // A stored variable, or null.
  StoredVar* Find(const std::u16string& name, const EFI_GUID& guid) {
    for (StoredVar& v : vars) {
      if (v.Name == name && GuidEquals(&v.Guid, &guid)) return &v;
    }
    return nullptr;
  }

  // Stores (or replaces) a variable directly, as an earlier accepted write left it.
  void Put(const StoredVar& v) {
    if (StoredVar* old = Find(v.Name, v.Guid)) {
      *old = v;
    } else {
      vars.push_back(v);
    }
    Rebuild();
  }
  void Remove(const std::u16string& name, const EFI_GUID& guid) {
    for (size_t i = 0; i < vars.size(); ++i) {
      if (vars[i].Name == name && GuidEquals(&vars[i].Guid, &guid)) vars.erase(vars.begin() + long(i));
    }
    Rebuild();
  }

  // The AuthState of the stored variable, read from its record's trailer by
  // the record writer's reader, as the core write does.
  AuthState StateOf(const StoredVar* v) {
    AuthState s = {};
    if (v == nullptr) return s;
    UINTN nameSize = 0;
    UINT8* head = nullptr;
    VarStore* store = nullptr;
    EXPECT_TRUE(FindVariable(d, v->Name.c_str(), &v->Guid, &nameSize, &head, nullptr, &store, nullptr,
                             nullptr, nullptr));
    ReadRecordAuthInfo(head, store, &s);
    return s;
  }

  struct Result {
    EFI_STATUS Status;
    UINTN DataSize;     // as the check left it
    Bytes Payload;      // the bytes the check left for the writer
    AuthState State;    // as the check left it
  };

  // One SetVariable through the check; stores the outcome on EFI_SUCCESS.
  Result Write(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    StoredVar* old = Find(name, guid);
    AuthState state = StateOf(old);
    const UINT8* existing = nullptr;
    UINTN existingSize = 0;
    if (old != nullptr) {
      // The existing data inside the store image, as the core write passes it.
      EXPECT_EQ(FindVariableData(d, name.c_str(), &guid, nullptr, &existing, &existingSize),
                EFI_SUCCESS);
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data.empty() ? 1 : data.size()]);
    if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
    void* p = data.empty() ? nullptr : copy.get();
    UINTN size = data.size();
    const EFI_STATUS status =
        CheckAuthenticatedWrite(d, name.c_str(), &guid, &attributes, &p, &size, existing, existingSize, &state);
    Result r{status, size, {}, state};
    if (status == EFI_SUCCESS && p != nullptr && size > 0) {
      const auto* b = static_cast<const uint8_t*>(p);
      r.Payload.assign(b, b + size);
    }
    if (status != EFI_SUCCESS) return r;

    const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    if (!append && size == 0) {
      Remove(name, guid);
      return r;
    }
    StoredVar v = old ? *old : StoredVar{name, guid, 0, {}};
    v.Attributes = (attributes & 0x3F) | (old ? (old->Attributes & 0x30) : 0);
    if (append) {
      v.Data.insert(v.Data.end(), r.Payload.begin(), r.Payload.end());
    } else {
      v.Data = r.Payload;
    }
    v.Stamp = state.Stamp;
    std::memcpy(v.KeyDigest.data(), state.KeyDigest, 32);
    Put(v);
    return r;
  }

  host::Firmware fw;
  host::HostCryptoService crypto;
  sbtest::DualCryptoService dual{crypto};  // what is installed: crypto's answers, compared with mbedTLS's
  Driver d{};
  std::vector<StoredVar> vars;
  std::unique_ptr<ImageBuilder> image;          // the main non-volatile store
  std::unique_ptr<ImageBuilder> volatileImage;  // the volatile store

 private:
  // Non-volatile variables go to the main store (entry 0), the others to the
  // volatile store (entry 1), so their attributes read back as stored.
  void Rebuild() {
    image = std::make_unique<ImageBuilder>(256 * 1024);
    volatileImage = std::make_unique<ImageBuilder>(64 * 1024);
    for (const StoredVar& v : vars) {
      uint8_t flags = 0;
      if (v.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) flags |= NVAR_FLAG_RUNTIME;
      RecordOptions opts;
      if (v.Attributes & 0x30) {
        flags |= NVAR_FLAG_AUTH_WRITE;
        opts.trailer = Trailer::AuthHead(uint8_t(v.Attributes & 0x30), v.Stamp, v.KeyDigest);
      }
      ImageBuilder& target = (v.Attributes & EFI_VARIABLE_NON_VOLATILE) ? *image : *volatileImage;
      target.Head(v.Name, v.Guid, flags, v.Data, opts);
    }
    d.Store.List = {};
    d.Store.List.Entries[0] = image->Store(VARSTORE_NON_VOLATILE);
    d.Store.List.Entries[1] = volatileImage->Store(0);
    d.Store.List.Count = 2;
    d.Store.List.NvStore = &d.Store.List.Entries[0];
    d.Store.List.VolatileStore = &d.Store.List.Entries[1];
  }
};

}  // namespace sbtest_harness
