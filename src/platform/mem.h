// Small freestanding helpers: byte copies, little-endian access, the erased-byte test.
//
// Store images are byte arrays with no alignment; every multi-byte field is
// read and written through these so that no unaligned access or strict-
// aliasing assumption creeps in.  They compile to the memcpy/memset/memcmp
// builtins, the only library symbols the core may reference.
#pragma once

#include <cstddef>
#include <cstdint>

inline void CopyMem(void* dst, const void* src, size_t n) { __builtin_memmove(dst, src, n); }
inline void SetMem(void* dst, size_t n, uint8_t value) { __builtin_memset(dst, value, n); }
inline int CompareMem(const void* a, const void* b, size_t n) { return __builtin_memcmp(a, b, n); }

inline uint16_t ReadU16(const void* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
inline uint32_t ReadU24(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16);
}
inline uint32_t ReadU32(const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint64_t ReadU64(const void* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline void WriteU16(void* p, uint16_t v) { __builtin_memcpy(p, &v, 2); }
inline void WriteU24(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
}
inline void WriteU32(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
inline void WriteU64(void* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }

// The offset of the first byte holding 0xFF among the n bytes at p; n when none does.
// Eight bytes at a time: a byte of w is 0xFF where ~w has a zero byte, and the
// lowest byte the zero-byte test flags is always a true one (a false one lies
// above a true one).  The last bytes of n >= 8 are read as the last eight, in
// one word rather than byte by byte: the bytes it shares with the words before
// hold no 0xFF and lie below the rest, so what it flags lowest is a true 0xFF
// past them.
inline uint64_t FirstErasedByte(const void* p, uint64_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  const auto firstIn = [](uint64_t w) {  // 8 when no byte of w is 0xFF
    const uint64_t x = ~w;
    const uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    return zero != 0 ? uint64_t(__builtin_ctzll(zero) / 8) : 8;
  };
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t at = firstIn(ReadU64(b + i));
    if (at != 8) return i + at;
  }
  if (i == n) return n;
  if (n >= 8) {
    const uint64_t at = firstIn(ReadU64(b + n - 8));
    return at != 8 ? n - 8 + at : n;
  }
  for (; i < n; ++i)
    if (b[i] == 0xFF) return i;
  return n;
}

// The offset of the first byte not holding 0xFF among the n bytes at p; n when
// none does.  Eight bytes at a time: the lowest nonzero byte of ~w is the first
// byte of w that is not 0xFF.
inline uint64_t FirstProgrammedByte(const void* p, uint64_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t i = 0;
  // Long erased runs (the free space of a large store) a block of 64 bytes
  // at a time, which the compiler turns into wide loads; the block that
  // holds a programmed byte is searched word by word below.
  for (; i + 64 <= n; i += 64) {
    uint64_t all = ~uint64_t(0);
    for (uint64_t k = 0; k < 64; k += 8) all &= ReadU64(b + i + k);
    if (all != ~uint64_t(0)) break;
  }
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = ~ReadU64(b + i);
    if (x != 0) return i + uint64_t(__builtin_ctzll(x) / 8);
  }
  for (; i < n; ++i)
    if (b[i] != 0xFF) return i;
  return n;
}

// Whether the n bytes at p all hold 0xFF, the value of erased flash.
inline bool IsErased(const void* p, uint64_t n) { return FirstProgrammedByte(p, n) == n; }
