// Fuzz target: opens, walks, enumerates and looks up in an arbitrary store image.
//
// Input: byte 0 picks the store kind (low 3 bits) and whether an area header
// precedes the records (bit 3: the header size is byte 1); the rest is the
// image, copied to a heap block of exactly its size so that AddressSanitizer
// reports any read outside it.  ExerciseStore aborts on a walk that does not end.
//   build-fuzz/fuzz/store_fuzz -max_len=8192 [corpus dir]
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "support/store_exerciser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t kind = data[0] & 0x07;
  uint32_t headerSize = (data[0] & 0x08) ? data[1] : 0;
  data += 2;
  size -= 2;
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  if (size != 0) std::memcpy(image.get(), data, size);
  ExerciseStore(image.get(), size, headerSize, kind);
  return 0;
}
