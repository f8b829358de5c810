#include "sample-list/sample_image.h"

#include <cstring>
#include <string>

#include "store/format.h"

namespace sample {
namespace {

// Appends records to an image erased to 0xFF; GUIDs go into the GuidTable
// (entry 0 in the image's last 16 bytes) unless asked to be stored inline.
class StoreWriter {
 public:
  explicit StoreWriter(size_t size) : image_(size, 0xFF) {}

  // Writes a head record and answers its offset.
  size_t Head(const std::u16string& name, const EFI_GUID& guid, UINT8 flags, const std::vector<uint8_t>& data,
              bool inlineGuid = false) {
    bool ascii = true;
    for (char16_t c : name) ascii = ascii && c < 0x100;
    std::vector<uint8_t> body;
    if (inlineGuid) {
      flags |= NVAR_FLAG_GUID;
      const auto* g = reinterpret_cast<const uint8_t*>(&guid);
      body.insert(body.end(), g, g + sizeof guid);
    } else {
      body.push_back(GuidIndex(guid));
    }
    if (ascii) flags |= NVAR_FLAG_ASCII_NAME;
    for (char16_t c : name) {
      body.push_back(uint8_t(c));
      if (!ascii) body.push_back(uint8_t(c >> 8));
    }
    body.push_back(0);
    if (!ascii) body.push_back(0);
    body.insert(body.end(), data.begin(), data.end());
    return Record(UINT8(flags | NVAR_FLAG_VALID), body);
  }

  // Appends a continuation holding the new value and links it from the chain end.
  void Update(size_t head, const std::vector<uint8_t>& data) {
    size_t end = head;
    while (Next(end) != NVAR_NEXT_NONE) end += Next(end);
    size_t cont = Record(NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY, data);
    UINT32 next = UINT32(cont - end);
    image_[end + 6] = uint8_t(next);
    image_[end + 7] = uint8_t(next >> 8);
    image_[end + 8] = uint8_t(next >> 16);
  }

  // Deletes by clearing the valid bit of the head.
  void Delete(size_t head) { image_[head + 9] &= UINT8(~NVAR_FLAG_VALID); }

  std::vector<uint8_t> Take() { return std::move(image_); }

 private:
  UINT8 GuidIndex(const EFI_GUID& guid) {
    for (size_t i = 0; i < guids_.size(); ++i)
      if (GuidEquals(&guids_[i], &guid)) return UINT8(i);
    size_t at = image_.size() - 16 * (guids_.size() + 1);
    std::memcpy(image_.data() + at, &guid, sizeof guid);
    guids_.push_back(guid);
    return UINT8(guids_.size() - 1);
  }

  UINT32 Next(size_t record) const {
    return UINT32(image_[record + 6]) | UINT32(image_[record + 7]) << 8 | UINT32(image_[record + 8]) << 16;
  }

  size_t Record(UINT8 flags, const std::vector<uint8_t>& body) {
    size_t at = free_;
    size_t size = 10 + body.size();
    UINT32 sig = NVAR_SIGNATURE;
    std::memcpy(image_.data() + at, &sig, 4);
    image_[at + 4] = uint8_t(size);
    image_[at + 5] = uint8_t(size >> 8);
    image_[at + 6] = image_[at + 7] = image_[at + 8] = 0xFF;
    image_[at + 9] = flags;
    std::memcpy(image_.data() + at + 10, body.data(), body.size());
    free_ += size;
    return at;
  }

  std::vector<uint8_t> image_;
  std::vector<EFI_GUID> guids_;
  size_t free_ = 0;
};

std::vector<uint8_t> Ucs2(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// EFI_LOAD_OPTION: Attributes (LOAD_OPTION_ACTIVE), FilePathListLength,
// Description, then the device path (here only its end node).
std::vector<uint8_t> LoadOption(const std::u16string& description) {
  std::vector<uint8_t> out = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00};
  std::vector<uint8_t> d = Ucs2(description);
  out.insert(out.end(), d.begin(), d.end());
  out.insert(out.end(), {0x7F, 0xFF, 0x04, 0x00});
  return out;
}

}  // namespace

std::vector<uint8_t> BuildSampleStore() {
  StoreWriter w(kSampleStoreSize);
  const EFI_GUID& global = EFI_GLOBAL_VARIABLE;
  w.Head(u"Lang", global, NVAR_FLAG_RUNTIME, {'e', 'n', 'g'});
  w.Head(u"PlatformLang", global, NVAR_FLAG_RUNTIME, {'e', 'n', '-', 'U', 'S', 0});
  size_t timeout = w.Head(u"Timeout", global, NVAR_FLAG_RUNTIME, {0x05, 0x00});
  w.Head(u"Boot0000", global, NVAR_FLAG_RUNTIME, LoadOption(u"UEFI Shell"));
  size_t bootNext = w.Head(u"BootNext", global, NVAR_FLAG_RUNTIME, {0x00, 0x00});
  w.Head(u"Boot0001", global, NVAR_FLAG_RUNTIME, LoadOption(u"Network Boot"));
  w.Head(u"BootOrder", global, NVAR_FLAG_RUNTIME, {0x00, 0x00, 0x01, 0x00});
  // Board settings: boot-services access only, GUID stored in the record.
  std::vector<uint8_t> setup(64, 0);
  setup[0] = 0x01;
  w.Head(u"Setup", kSampleVendorGuid, 0, setup, true);
  // A name outside Latin-1 is kept in UCS-2.
  w.Head(u"\u0394Config", kSampleVendorGuid, NVAR_FLAG_RUNTIME, {0xAA, 0xBB});
  w.Update(timeout, {0x03, 0x00});
  w.Delete(bootNext);  // consumed on the last boot
  return w.Take();
}

}  // namespace sample
