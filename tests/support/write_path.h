// WritePath: a driver standing on host firmware with its stores in SMM memory,
// ready for the write path (SetVariable, the pipeline, the core write, the
// communication buffer, the copy-back), as start-up would leave it:
//
//   main store (memory device, or a test device) [+ "StdDefaults" view] + volatile store
//   ScratchPool of three buffers, NameIndex, VariableLockList, CommBufferHandler
//   registered under DRIVER_GUID with the host validator found, the certificate
//   pool and the host signature service for authenticated writes, and a peer with
//   its own copies of both images and its two sync bytes (outside SMRAM).
//
// The main store's first image can be laid out with an ImageBuilder; a
// "StdDefaults" (and "MfgDefaults") record in it opens as a defaults store.
// gDriver points at this driver while the fixture lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "state/driver.h"
#include "host/comm_validator.h"
#include "host/crypto_service.h"
#include "host/platform.h"
#include "support/image_builder.h"

struct WritePathOptions {
  size_t NvSize = 0x4000;
  size_t VolatileSize = 0x2000;
  UINT32 StoreFlags = 0;
  // The main store's image (NvSize bytes), e.g. from ImageBuilder::Copy(); empty: erased.
  Bytes NvImage;
  bool NameIndex = true;
  bool Peer = true;
  // The main store's device; null: the memory device.
  const StoreDevice* NvDevice = nullptr;
};

class WritePath {
 public:
  explicit WritePath(WritePathOptions options = {});
  ~WritePath();
  WritePath(const WritePath&) = delete;
  WritePath& operator=(const WritePath&) = delete;

  host::Firmware fw;
  host::CommValidator validator{fw};
  host::HostCryptoService crypto;  // the signature service, located at start
  Driver d;

  VarStore& Nv() { return *d.Store.List.NvStore; }
  VarStore& Volatile() { return *d.Store.List.VolatileStore; }
  // The StdDefaults view, or null.
  VarStore* StdDefaults();

  // The peer's copies (at first equal to the images) and sync bytes.
  std::vector<uint8_t> peerNv;
  std::vector<uint8_t> peerVolatile;
  uint8_t peerSync[2] = {0, 0};

  // Reads through the published GetVariable; the value (empty on error) and status.
  EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, Bytes* value,
                 UINT32* attributes = nullptr);
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const Bytes& value);
  // Names of every variable GetNextVariableName yields, in order.
  std::vector<std::u16string> Names();

  // The image bytes of a store, for before/after comparisons.
  static Bytes ImageOf(const VarStore& s) { return Bytes(s.Begin, s.Begin + s.Size); }

 private:
  Driver* previous_;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pages_;
  UINT8* Pages(size_t bytes);
};

// Bytes of a UCS-2 name with its terminator.
Bytes NameBytes(const std::u16string& name);
