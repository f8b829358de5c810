// HeadTable (see writer/head_table.h).
#include "writer/head_table.h"

#include "platform/mem.h"
#include "store/record.h"
#include "store/scan.h"
#include "writer/scratch.h"

bool HeadTable::Open(Driver& d, const VarStore& store, UINT64 sizingBytes) {
  d_ = &d;
  store_ = &store;
  buffer_ = ScratchTake(d, 1);
  if (buffer_ == nullptr) return false;
  half_ = ScratchBufferSize(d) / 2;
  slots_ = nullptr;
  used_ = 0;
  // Sized for the heads the records to enter usually hold, so that a large
  // store's table is not built again at each doubling, nor a large table
  // cleared for a few heads.
  const UINT64 bytes = sizingBytes != 0 && sizingBytes < store.Size ? sizingBytes : store.Size;
  UINT64 slots = INITIAL_SLOTS;
  while (slots < MAX_INITIAL_SLOTS && slots * BYTES_PER_INITIAL_SLOT < bytes) slots *= 2;
  while (slots > 16 && slots * sizeof(Slot) > half_) slots /= 2;  // a small pool starts smaller
  full_ = !Resize(slots);
  return true;
}

void HeadTable::Close() {
  if (buffer_ != nullptr) ScratchGive(*d_, buffer_);
  buffer_ = nullptr;
}

void HeadTable::EnterLiveHeads() {
  const VarStore& s = *store_;
  for (UINT8* h = FirstVariable(s); h != nullptr && !full_; h = NextVariable(h, s)) {
    UINT32 hash;
    if (!RecordNameGuidHash(h, s, &hash)) continue;  // no name and GUID can find it
    if (!Entered(hash, h)) (void)Add(hash, h);       // a full table shows in Full()
  }
}

bool HeadTable::Entered(UINT32 hash, const UINT8* record) const {
  if (slots_ == nullptr) return false;  // no table: nothing entered
  for (UINT64 i = hash & mask_; slots_[i].Offset != 0; i = (i + 1) & mask_) {
    if (slots_[i].Hash == hash && SameVariable(RecordAt(slots_[i]), *store_, record, *store_))
      return true;
  }
  return false;
}

UINT8* HeadTable::Find(UINT32 hash, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize) const {
  if (slots_ == nullptr) return nullptr;
  for (UINT64 i = hash & mask_; slots_[i].Offset != 0; i = (i + 1) & mask_) {
    UINT8* r = RecordAt(slots_[i]);
    if (slots_[i].Hash == hash && MatchVariable(r, name, guid, nameSize, *store_)) return r;
  }
  return nullptr;
}

bool HeadTable::Add(UINT32 hash, UINT8* record) {
  if (full_) return false;
  if (4 * (used_ + 1) > 3 * (mask_ + 1) && !Resize(2 * (mask_ + 1))) {
    full_ = true;
    return false;
  }
  Place({hash, UINT32(record - store_->Begin) + 1});
  return true;
}

void HeadTable::Place(const Slot& slot) {
  UINT64 i = slot.Hash & mask_;
  while (slots_[i].Offset != 0) i = (i + 1) & mask_;
  slots_[i] = slot;
  ++used_;
}

// A table of `count` slots in the half of the buffer the current one does not
// use, holding the heads so far; false when half the buffer is too small.
bool HeadTable::Resize(UINT64 count) {
  if (count * sizeof(Slot) > half_) return false;
  Slot* old = slots_;
  const UINT64 oldCount = old != nullptr ? mask_ + 1 : 0;
  slots_ = reinterpret_cast<Slot*>(old == reinterpret_cast<Slot*>(buffer_) ? buffer_ + half_ : buffer_);
  mask_ = count - 1;
  used_ = 0;
  SetMem(slots_, count * sizeof(Slot), 0);
  for (UINT64 i = 0; i < oldCount; ++i)
    if (old[i].Offset != 0) Place(old[i]);
  return true;
}
