// host::Peer: the firmware's non-SMM variable driver as the SMM driver meets it.
//
// The peer keeps its own copies of the two store images outside SMRAM, in
// the layout the SMM driver uses: a StoreList (state/varstore.h) whose NvStore
// and VolatileStore name two VarStore records of its Entries, each over an
// image of its own.  Before the SMM driver starts, the peer publishes
// "NvramMailBox" under DRIVER_GUID through its runtime variable services
// (the firmware's RuntimeVariables): the addresses of its StoreList, of its
// ready function and of its two sync bytes.  The SMM driver reads the
// mailbox, deletes it, takes the peer's volatile image (and, for a memory-only
// store, its non-volatile image) over, calls the ready function, and later
// copies changed images back and marks them in the sync bytes.
//
// What the peer does with its copies is its own business; this model only
// holds them, counts ready calls and answers them with a status a test sets.
// Everything lives in the host heap, outside the simulated SMRAM.  The ready
// function takes no arguments, so each Peer takes one of kMaxPeers slots.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/startup.h"
#include "host/runtime_variables.h"
#include "state/varstore.h"

namespace host {

class Peer {
 public:
  static constexpr int kMaxPeers = 16;
  static constexpr UINT64 kVolatileSize = 0x10000;
  static constexpr UINT32 kMailBoxAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  // Images of the given sizes, erased to 0xFF; the NV store's HeaderSize is
  // nvHeaderSize.  With `readNv` the NV image is what it writes to the whole
  // image instead (the peer's own read of the flash), never erased first.
  Peer(UINT64 nvSize, UINT32 nvHeaderSize, UINT64 volatileSize = kVolatileSize,
       const std::function<void(UINT8* to)>& readNv = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // ---- what the SMM driver reads and writes ----
  StoreList& List() { return *list_; }
  VarStore& NvStore() { return *list_->NvStore; }
  VarStore& VolatileStore() { return *list_->VolatileStore; }
  UINT8* NvImage() { return nv_; }
  UINT8* VolatileImage() { return volatile_.get(); }
  std::vector<uint8_t> NvBytes() const;
  std::vector<uint8_t> VolatileBytes() const;
  // Byte 0: mirroring stopped; byte 1: PEER_SYNC_COPIED_NV / PEER_SYNC_COPIED_VOLATILE.
  UINT8* SyncFlags() { return sync_.data(); }

  // Replace an image's content (the size must match); the NV header size too.
  void SetNvImage(const std::vector<uint8_t>& bytes, UINT32 headerSize);
  void SetVolatileImage(const std::vector<uint8_t>& bytes);

  // ---- the hand-over ----
  MailBoxData MailBox() const;
  // Puts "NvramMailBox" (or other bytes, for a test of a hostile mailbox) into
  // the runtime variables under DRIVER_GUID.
  void Publish(RuntimeVariables& runtime) const;
  static void PublishBytes(RuntimeVariables& runtime, const std::vector<uint8_t>& bytes);

  // ---- the ready function ----
  PeerReadyFunction ReadyFunction() const;
  void SetReadyStatus(EFI_STATUS status) { readyStatus_ = status; }
  unsigned ReadyCalls() const { return readyCalls_; }
  EFI_STATUS DoReady();  // behind the slot thunk

 private:
  int slot_ = -1;
  std::unique_ptr<StoreList> list_;
  // The NV image: pages of its own (a large one costs only the pages its
  // read or the driver touch).
  UINT8* nv_ = nullptr;
  size_t nvMapped_ = 0;
  std::unique_ptr<UINT8[]> volatile_;
  std::array<UINT8, 2> sync_{};
  EFI_STATUS readyStatus_ = EFI_SUCCESS;
  unsigned readyCalls_ = 0;
};

}  // namespace host
