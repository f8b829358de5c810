// FlashSink: where the flash changes of a writing boot go (the image file,
// image_file.h), in the driver's order.
#pragma once

#include <cstdint>

namespace smmvar {

// Where the flash changes of a writing boot go.
class FlashSink {
 public:
  virtual ~FlashSink() = default;
  // Bytes [offset, offset + size) of the image (offsets in `flash`) now hold
  // `bytes`: keep them before the driver goes on.  False when they could not
  // be kept; the flash operation then fails and the part stops as at a power
  // cut, so that nothing after it is kept either.
  virtual bool Keep(uint64_t offset, const uint8_t* bytes, uint64_t size) = 0;
  // The same for a change that need not be ordered against the ones before it
  // (it lies in an area no start-up takes, away from the header whose state
  // byte commits it): a sink may keep it without making it durable yet, as
  // long as it is durable before the next Keep and by the next Flush.
  virtual bool KeepUnordered(uint64_t offset, const uint8_t* bytes, uint64_t size) {
    return Keep(offset, bytes, size);
  }
  // Every change kept so far is durable: at the end of each request.
  virtual bool Flush() { return true; }
};

}  // namespace smmvar
