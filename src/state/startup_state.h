// Driver-wide state of the driver subsystem: the peer hand-over and the published interfaces.
// One instance lives inside Driver (state/driver.h); nothing here is global.
#pragma once

#include "platform/platform.h"

struct CommBufferValidatorProtocol;
struct EFI_RUNTIME_SERVICES;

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

  // ---- the image entry and the driver entry (driver/startup.*) ----
  EFI_HANDLE ImageHandle = nullptr;
  // The SMRAM ranges from the SMM access protocol, in SMM pool; null until the
  // image entry read them.  Nothing named by the peer is touched while they are unknown.
  SmramRange* SmramRanges = nullptr;
  UINTN SmramRangeCount = 0;
  // The HOB list from the system configuration table, or null.
  void* HobList = nullptr;
  // The SMM copy of the runtime-services table, or null when the SMM
  // configuration table has none (the table is then not patched: the system
  // table's copy lies outside SMM and gets no SMM addresses).
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
  // Set by the exit-boot-services notification of the library set-up; the
  // variable logic learns of the end of boot services only through
  // COMM_EXIT_BOOT_SERVICES.
  bool LibraryBootServicesEnded = false;
  // The handle carrying the three published protocols.
  EFI_HANDLE PublishedHandle = nullptr;
};
