// A flash region of two store areas over a host::Flash, a driver on a host
// firmware with a scratch pool, and helpers to place areas as an outside
// producer would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "state/driver.h"
#include "host/flash.h"
#include "host/platform.h"
#include "support/area_bytes.h"
#include "platform/mem.h"
#include "temp_file.h"
#include "writer/area.h"
#include "writer/flash_device.h"

namespace flashtest {

constexpr uint64_t kBase = 0xFF800000;
constexpr uint64_t kAreaSize = 0x4000;  // four blocks per area
constexpr uint32_t kPrefix = 72 + 24;   // area header + file header

// The bytes of an area as a producer builds it: a volume header, a file header with
// `stored` as state byte, then `records` from offset 96; the rest erased.
inline std::vector<uint8_t> AreaBytes(uint8_t stored, const std::vector<uint8_t>& records,
                                      uint64_t size = kAreaSize) {
  std::vector<uint8_t> a(size, 0xFF);
  PutAreaHeader(a.data(), size, stored);
  std::copy(records.begin(), records.end(), a.begin() + kPrefix);
  return a;
}

// A deterministic byte pattern standing in for records.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

class FlashRig {
 public:
  explicit FlashRig(uint64_t areaSize = kAreaSize, bool twoAreas = true)
      : areaSize_(areaSize),
        flash_(std::make_unique<host::Flash>(file_.Path(), kBase, 2 * areaSize)),
        pool_(3 * std::max<uint64_t>(areaSize, 0x2000)),
        image_(areaSize, 0xFF),
        twoAreas_(twoAreas) {
    d_.Platform = fw_.Ops();
    d_.Store.List.ScratchBase = pool_.data();
    d_.Store.List.ScratchSize = uint32_t(pool_.size());
    Boot();
  }

  // A fresh start: the device points at the areas as the hand-over block names them.
  void Boot() {
    InitFlashStoreDevice(d_.Writer.FlashDevice, MainAddress(), twoAreas_ ? BackupAddress() : 0,
                         flash_->Access());
    std::fill(image_.begin(), image_.end(), 0xEE);
  }
  // Power comes back after a cut, then a fresh start.
  void Reboot() {
    flash_->PowerOn();
    Boot();
  }

  uint64_t MainAddress() const { return kBase; }
  uint64_t BackupAddress() const { return kBase + areaSize_; }
  uint64_t AreaSize() const { return areaSize_; }

  void Place(uint64_t area, const std::vector<uint8_t>& bytes) { flash_->Poke(area, bytes.data(), bytes.size()); }
  std::vector<uint8_t> AreaOnFlash(uint64_t area) const {
    std::vector<uint8_t> v(areaSize_);
    flash_->PeekRange(area, v.data(), v.size());
    return v;
  }
  uint8_t StoredStateOnFlash(uint64_t area) const { return flash_->Peek(area + 95); }

  EFI_STATUS Load(bool noRepair = false, UINT32* headerSize = nullptr) {
    return Dev()->LoadArea(d_, Dev(), image_.data(), areaSize_, noRepair, headerSize);
  }

  Driver& D() { return d_; }
  const StoreDevice* Dev() { return &d_.Writer.FlashDevice.Ops; }
  FlashStoreDevice& Device() { return d_.Writer.FlashDevice; }
  host::Flash& Flash() { return *flash_; }
  std::vector<uint8_t>& Image() { return image_; }
  UINT8* ImageData() { return image_.data(); }
  host::StatusCodes& Status() { return fw_.StatusCodeLog(); }
  host::Firmware& Fw() { return fw_; }
  std::vector<uint8_t> RecordArea() const {
    return std::vector<uint8_t>(image_.begin() + kPrefix, image_.end());
  }

 private:
  TempFile file_;
  uint64_t areaSize_;
  std::unique_ptr<host::Flash> flash_;
  std::vector<uint8_t> pool_;
  std::vector<uint8_t> image_;
  bool twoAreas_;
  host::Firmware fw_;
  Driver d_;
};

}  // namespace flashtest
