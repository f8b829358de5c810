#include "host/peer.h"

#include "host/file_pages.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace host {
namespace {

Peer* gPeers[Peer::kMaxPeers] = {};

// The slot number is part of the function itself, so N distinct addresses stand in for the missing
// argument. Call one only while a Peer holds that slot, as the table entry is null otherwise.
template <int N>
struct ReadyThunk {
  static EFI_STATUS EFIAPI Ready() { return gPeers[N]->DoReady(); }
};

template <int... N>
constexpr std::array<PeerReadyFunction, sizeof...(N)> MakeReadyThunks(std::integer_sequence<int, N...>) {
  return {ReadyThunk<N>::Ready...};
}

constexpr auto kReadyThunks = MakeReadyThunks(std::make_integer_sequence<int, Peer::kMaxPeers>());

UINT64 Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

Peer::Peer(UINT64 nvSize, UINT32 nvHeaderSize, UINT64 volatileSize, const std::function<void(UINT8* to)>& readNv)
    : list_(std::make_unique<StoreList>()), volatile_(new UINT8[volatileSize]) {
  nvMapped_ = size_t(nvSize ? nvSize : 1);
  void* pages = ::mmap(nullptr, nvMapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::runtime_error("peer: no memory for the NV image");
  nv_ = static_cast<UINT8*>(pages);
  for (int i = 0; i < kMaxPeers; ++i) {
    if (gPeers[i] == nullptr) {
      gPeers[i] = this;
      slot_ = i;
      break;
    }
  }
  if (slot_ < 0) {
    ::munmap(nv_, nvMapped_);
    throw std::runtime_error("peer: too many peers in one process");
  }
  if (readNv)
    readNv(nv_);
  else
    std::memset(nv_, 0xFF, nvSize);
  std::memset(volatile_.get(), 0xFF, volatileSize);
  std::memset(list_.get(), 0, sizeof(StoreList));
  VarStore& nv = list_->Entries[0];
  nv.Begin = nv_;
  nv.Size = nvSize;
  nv.HeaderSize = nvHeaderSize;
  nv.Kind = VARSTORE_NON_VOLATILE;
  VarStore& vol = list_->Entries[1];
  vol.Begin = volatile_.get();
  vol.Size = volatileSize;
  list_->Count = 2;
  list_->NvStore = &nv;
  list_->VolatileStore = &vol;
}

Peer::~Peer() {
  gPeers[slot_] = nullptr;
  ForgetFilePages(nv_, nvMapped_);  // the read may have mapped a file's pages here
  ::munmap(nv_, nvMapped_);
}

std::vector<uint8_t> Peer::NvBytes() const {
  const VarStore& s = *list_->NvStore;
  return std::vector<uint8_t>(nv_, nv_ + s.Size);
}

std::vector<uint8_t> Peer::VolatileBytes() const {
  const VarStore& s = *list_->VolatileStore;
  return std::vector<uint8_t>(volatile_.get(), volatile_.get() + s.Size);
}

void Peer::SetNvImage(const std::vector<uint8_t>& bytes, UINT32 headerSize) {
  if (bytes.size() != list_->NvStore->Size) throw std::invalid_argument("peer: NV image of the wrong size");
  std::memcpy(nv_, bytes.data(), bytes.size());
  list_->NvStore->HeaderSize = headerSize;
}

void Peer::SetVolatileImage(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != list_->VolatileStore->Size) throw std::invalid_argument("peer: volatile image of the wrong size");
  std::memcpy(volatile_.get(), bytes.data(), bytes.size());
}

MailBoxData Peer::MailBox() const {
  return MailBoxData{Address(list_.get()), reinterpret_cast<uintptr_t>(ReadyFunction()), Address(sync_.data())};
}

void Peer::Publish(RuntimeVariables& runtime) const {
  MailBoxData m = MailBox();
  std::vector<uint8_t> bytes(sizeof m);
  std::memcpy(bytes.data(), &m, sizeof m);
  PublishBytes(runtime, bytes);
}

void Peer::PublishBytes(RuntimeVariables& runtime, const std::vector<uint8_t>& bytes) {
  runtime.Put(MAILBOX_VARIABLE_NAME, DRIVER_GUID, kMailBoxAttributes, bytes);
}

PeerReadyFunction Peer::ReadyFunction() const { return kReadyThunks[slot_]; }

EFI_STATUS Peer::DoReady() {
  readyCalls_ += 1;
  return readyStatus_;
}

}  // namespace host
