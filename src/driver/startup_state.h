// Driver-wide state of the driver subsystem: the peer hand-over and the published interfaces.
// One instance lives inside Driver (driver/driver.h); nothing here is global.
#pragma once

#include "platform/uefi.h"

struct CommBufferValidatorProtocol;

// Where the peer keeps its copies of the two store images, read once at
// start-up from the peer's StoreList and kept for the whole run.
struct PeerStores {
  UINT8* PeerNvBegin = nullptr;
  UINT64 PeerNvSize = 0;
  UINT32 PeerNvHeaderSize = 0;
  UINT8* PeerVolatileBegin = nullptr;
  UINT64 PeerVolatileSize = 0;
};

// PeerSyncFlags byte 0: nonzero once mirroring is stopped; byte 1: which images were copied.
inline constexpr UINT8 PEER_SYNC_COPIED_NV = 0x01;
inline constexpr UINT8 PEER_SYNC_COPIED_VOLATILE = 0x02;

struct StartupState {
  // The platform's buffer-validation service; null until start-up finds it,
  // and while it is null the communication handler ignores every request.
  const CommBufferValidatorProtocol* CommBufferValidator = nullptr;

  PeerStores Peer;
  // Two bytes in the peer's memory; null while no peer has handed its stores over.
  UINT8* PeerSyncFlags = nullptr;
  // Set for good once mirroring stopped (the peer asked, or the images stopped matching).
  bool CopyBackDisabled = false;
};
