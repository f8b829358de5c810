/*
 * Assembles a hand-off block list in one growing byte vector. The adders append at its end and
 * answer where their block begins; the end block goes into a copy, so a builder can be built,
 * extended and built again.
 */
#include "host/hob.h"

#include <cstring>

namespace host {
namespace {

void PutU16(std::vector<uint8_t>& v, size_t at, UINT16 x) { std::memcpy(v.data() + at, &x, 2); }

}  // namespace

size_t HobListBuilder::AddBlock(UINT16 type, const std::vector<uint8_t>& body) {
  size_t at = bytes_.size();
  // Rounds header plus body up to 8: a 20-byte body gives (8 + 20 + 7) / 8 * 8 = 32, and the
  // resize leaves the 4 padding bytes zero.
  size_t length = (kHobHeaderSize + body.size() + 7) / 8 * 8;
  bytes_.resize(at + length, 0);
  PutU16(bytes_, at, type);
  PutU16(bytes_, at + 2, UINT16(length));
  std::memcpy(bytes_.data() + at + kHobHeaderSize, body.data(), body.size());
  return at;
}

size_t HobListBuilder::AddGuidExtension(const EFI_GUID& name, const void* data, size_t size) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + size);
  std::memcpy(body.data(), &name, sizeof name);
  if (size) std::memcpy(body.data() + sizeof name, data, size);
  return AddBlock(EFI_HOB_TYPE_GUID_EXTENSION, body);
}

size_t HobListBuilder::AddHandoffInfo() {
  std::vector<uint8_t> body(48, 0);  // Version, BootMode, then five addresses
  UINT32 version = 9;
  std::memcpy(body.data(), &version, 4);
  return AddBlock(EFI_HOB_TYPE_HANDOFF, body);
}

size_t HobListBuilder::AddBytes(const std::vector<uint8_t>& bytes) {
  size_t at = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return at;
}

std::vector<uint8_t> HobListBuilder::Build() const {
  std::vector<uint8_t> out = bytes_;
  size_t at = out.size();
  out.resize(at + kHobHeaderSize, 0);
  PutU16(out, at, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The end block is a bare header, so its length is 8.
  PutU16(out, at + 2, UINT16(kHobHeaderSize));
  return out;
}

}  // namespace host
