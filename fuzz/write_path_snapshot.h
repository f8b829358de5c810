// The whole state of a WritePath driver (tests/support/write_path.h), kept and
// put back by plain copies, so that a fuzz target starts every input from the
// same driver: every driver field, both store images, the lock list and the
// peer's copies and sync bytes.
#pragma once

#include <cstring>
#include <type_traits>

#include "store/lock_list.h"
#include "store/name_index.h"
#include "state/varstore.h"
#include "support/write_path.h"

static_assert(std::is_trivially_copyable_v<Driver>, "the driver's state is put back by a plain copy");

struct WritePathSnapshot {
  Driver d;
  Bytes nv, vol, lockList, peerNv, peerVolatile;
  uint8_t peerSync[2] = {0, 0};

  void Take(WritePath& w) {
    d = w.d;
    nv = WritePath::ImageOf(w.Nv());
    vol = WritePath::ImageOf(w.Volatile());
    lockList.assign(w.d.Store.VariableLockList, w.d.Store.VariableLockList + VARIABLE_LOCK_LIST_SIZE);
    peerNv = w.peerNv;
    peerVolatile = w.peerVolatile;
    std::memcpy(peerSync, w.peerSync, 2);
  }

  void Restore(WritePath& w) const {
    w.d = d;
    std::memcpy(w.Nv().Begin, nv.data(), nv.size());
    std::memcpy(w.Volatile().Begin, vol.data(), vol.size());
    std::memcpy(w.d.Store.VariableLockList, lockList.data(), lockList.size());
    w.peerNv = peerNv;
    w.peerVolatile = peerVolatile;
    std::memcpy(w.peerSync, peerSync, 2);
    RebuildNameIndex(w.d);
    // The host keeps a log of every port access, status code and signature
    // check: a run would grow without end.
    w.fw.Ports().ClearLog();
    w.fw.StatusCodeLog().Clear();
    w.crypto.ClearCalls();
  }
};
