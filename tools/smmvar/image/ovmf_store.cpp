// Reading OVMF's variable stores (ovmf_store.h).
#include "smmvar/image/ovmf_store.h"

#include <cstring>

namespace smmvar {

namespace {

constexpr EFI_GUID kSystemNvDataFvGuid = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
constexpr EFI_GUID kAuthenticatedVariableGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr EFI_GUID kVariableGuid = {0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

constexpr uint32_t kStoreHeaderSize = 28;
constexpr uint8_t kStoreFormatted = 0x5A;
constexpr uint16_t kStartId = 0x55AA;
constexpr uint32_t kAuthHeaderSize = 60;  // StartId .. VendorGuid with the authentication fields
constexpr uint32_t kPlainHeaderSize = 32;
// State bits, cleared in this order.
constexpr uint8_t kHeaderValidOnly = 0x7F, kAdded = 0x3F, kInDeletedTransition = 0xFE, kDeleted = 0xFD;

template <typename T>
T Load(ByteSpan b, uint64_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

EFI_GUID LoadGuid(ByteSpan b, uint64_t at) { return Load<EFI_GUID>(b, at); }

}  // namespace

std::string OvmfStore::FormatName() const {
  return authenticated ? "OVMF variable store (authenticated variables)" : "OVMF variable store";
}

std::optional<OvmfStore> ReadOvmfStore(ByteSpan file, uint64_t at, std::string& reason) {
  reason.clear();
  if (at > file.size() || file.size() - at < 64) return std::nullopt;
  if (std::memcmp(file.data() + at + 40, "_FVH", 4) != 0) return std::nullopt;
  if (!SameGuid(LoadGuid(file, at + 16), kSystemNvDataFvGuid)) return std::nullopt;
  const uint64_t fvLength = Load<uint64_t>(file, at + 32);
  const uint16_t headerLength = Load<uint16_t>(file, at + 48);
  if (fvLength > file.size() - at || headerLength < 56 || uint64_t(headerLength) + kStoreHeaderSize > fvLength)
    return std::nullopt;
  OvmfStore s;
  s.volumeOffset = at;
  s.volumeLength = fvLength;
  s.storeOffset = at + headerLength;
  const EFI_GUID sig = LoadGuid(file, s.storeOffset);
  s.authenticated = SameGuid(sig, kAuthenticatedVariableGuid);
  if (!s.authenticated && !SameGuid(sig, kVariableGuid)) return std::nullopt;
  s.storeSize = Load<uint32_t>(file, s.storeOffset + 16);
  if (file[s.storeOffset + 20] != kStoreFormatted || s.storeSize < kStoreHeaderSize ||
      s.storeSize > fvLength - headerLength)
    return std::nullopt;
  const uint64_t end = s.storeOffset + s.storeSize;
  const uint32_t hsize = s.authenticated ? kAuthHeaderSize : kPlainHeaderSize;
  uint64_t p = (s.storeOffset + kStoreHeaderSize + 3) & ~uint64_t(3);
  std::vector<OvmfVariable> all;
  std::vector<uint8_t> states;
  while (p + hsize <= end) {
    const uint16_t startId = Load<uint16_t>(file, p);
    if (startId == 0xFFFF) break;
    if (startId != kStartId) {
      reason = "the record at " + Hex(p) + " has no start id 0x55AA; read up to there";
      break;
    }
    OvmfVariable v;
    v.offset = p;
    v.authenticatedHeader = s.authenticated;
    const uint8_t state = file[p + 2];
    v.var.attributes = Load<uint32_t>(file, p + 4);
    uint64_t q = p + 8;
    if (s.authenticated) {
      v.monotonicCount = Load<uint64_t>(file, q);
      v.timeStamp = Load<EFI_TIME>(file, q + 8);
      v.pubKeyIndex = Load<uint32_t>(file, q + 24);
      q += 28;
    }
    const uint32_t nameSize = Load<uint32_t>(file, q);
    const uint32_t dataSize = Load<uint32_t>(file, q + 4);
    v.var.guid = LoadGuid(file, q + 8);
    const uint64_t nameAt = p + hsize;
    if (nameSize == 0xFFFFFFFF || dataSize == 0xFFFFFFFF || nameSize > end - nameAt ||
        dataSize > end - nameAt - nameSize) {
      // A header written without its sizes: the write stopped there.
      if (state != kHeaderValidOnly && state != 0xFF)
        reason = "the record at " + Hex(p) + " reaches past the store's end; read up to there";
      break;
    }
    const uint64_t next = (nameAt + nameSize + dataSize + 3) & ~uint64_t(3);
    if (nameSize < 2 || nameSize % 2) {
      reason = "the record at " + Hex(p) + " has a name of " + std::to_string(nameSize) + " bytes; read up to there";
      break;
    }
    for (uint32_t i = 0; i + 2 <= nameSize; i += 2) {
      const char16_t ch = char16_t(file[nameAt + i] | file[nameAt + i + 1] << 8);
      if (ch == 0) break;
      v.var.name.push_back(ch);
    }
    v.var.data.assign(file.begin() + long(nameAt + nameSize), file.begin() + long(nameAt + nameSize + dataSize));
    p = next;
    // Added, and not deleted (its deletion may have begun: it stays until
    // the copy that replaces it is added).
    const bool isAdded = (state & uint8_t(~kAdded)) == 0;  // its header-valid and added bits cleared
    const bool isDeleted = (state & uint8_t(~kDeleted)) == 0;
    if (!isAdded || isDeleted) {
      if (isAdded || state == kHeaderValidOnly) ++s.deleted;
      continue;
    }
    all.push_back(std::move(v));
    states.push_back(state);
  }
  s.usedBytes = p - s.storeOffset;
  // A copy whose deletion began is the variable only while no added copy follows it.
  for (size_t i = 0; i < all.size(); ++i) {
    if ((states[i] & uint8_t(~kInDeletedTransition)) == 0) {
      bool replaced = false;
      for (size_t j = i + 1; j < all.size() && !replaced; ++j)
        replaced = all[j].var.name == all[i].var.name && SameGuid(all[j].var.guid, all[i].var.guid);
      if (replaced) {
        ++s.deleted;
        continue;
      }
    }
    s.variables.push_back(std::move(all[i]));
  }
  return s;
}

std::vector<uint64_t> FindOvmfStores(ByteSpan file) {
  std::vector<uint64_t> out;
  std::string reason;
  for (uint64_t at = 0; at + 64 <= file.size(); at += 0x1000)
    if (ReadOvmfStore(file, at, reason)) out.push_back(at);
  return out;
}

}  // namespace smmvar
