// Random store images for equivalence tests: what a long life of writes,
// foreign writers and interrupted writes can leave in a store.
//
//   std::mt19937 rng(seed);
//   ImageBuilder b(0x4000);
//   FillRandomStore(b, rng);
//   VarStore s = b.Store(VARSTORE_NON_VOLATILE);
//
// Heads under a small pool of names and GUIDs, so that variables come back
// after a deletion and a store may hold two live heads of one variable (as a
// damaged or foreign image may); one-byte, UCS-2 and foreign UCS-2 forms of
// one-byte names; GUIDs inline and by index; authenticated heads and
// continuations with trailers, checksummed trailers; continuation chains;
// deleted heads; records whose signature never arrived; empty and
// unterminated names.
#pragma once

#include <random>

#include "support/image_builder.h"

// Appends random records until the image is nearly full (or `records` are written).
void FillRandomStore(ImageBuilder& b, std::mt19937& rng, int records = 1 << 30);
