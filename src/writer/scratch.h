// ScratchPool: one allocation split into three equal buffers that the store
// maintenance code borrows.
//
// The pool's base and total size live in the StoreList block (ScratchBase,
// ScratchSize); the three in-use bits in the writer state.  Buffer i starts at
// base + i * (total / 3).  Buffers are handed out uncleared.  The deepest use
// (a compaction image, the name buffer of a store copy and the value buffer of
// one variable copy) takes all three, so nothing else may hold one meanwhile.
// Every taker gives its buffer back on every path.
#pragma once

#include "platform/uefi.h"

struct Driver;

inline constexpr UINT32 SCRATCH_BUFFER_COUNT = 3;

// The lowest-numbered free buffer of at least minSize bytes, marked in use; null
// when the pool has no allocation, minSize exceeds total / 3, or all are in use.
[[nodiscard]] UINT8* ScratchTake(Driver& d, UINT64 minSize);

// Frees the buffer that starts at `buffer`; any other address is ignored.
void ScratchGive(Driver& d, const void* buffer);

// Size of each buffer (total / 3); 0 without a pool.
UINT64 ScratchBufferSize(const Driver& d);
