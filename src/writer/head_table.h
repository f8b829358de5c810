// HeadTable: the head records of one store by name and GUID, in a scratch
// buffer, so that whether the store holds a variable, and whether a head is
// the first of its variable, is answered without walking the store.  The store
// copy fills it with its target's heads and every record it writes; the live
// figures of a store use it to find a store's second heads of a variable.
//
// An open-addressed table of (hash, record offset) slots, started small and
// doubled into the other half of the buffer as it fills.  Once it would
// outgrow half the buffer it is full: it takes no more heads, and the caller
// answers from the store itself.
#pragma once

#include "state/varstore.h"

struct Driver;

class HeadTable {
 public:
  // Takes a scratch buffer for the heads of `store`; false when none is free.
  // The first table is sized for the heads `sizingBytes` bytes of records
  // usually hold (the whole store when 0).
  bool Open(Driver& d, const VarStore& store, UINT64 sizingBytes = 0);
  // Gives the buffer back.
  void Close();
  bool Full() const { return full_; }

  // Enters every live head of the store that a name and GUID can find, the
  // first of each variable, until the table is full.
  void EnterLiveHeads();
  // Whether a head of the same variable (SameVariable) as `record` is entered.
  bool Entered(UINT32 hash, const UINT8* record) const;
  // The entered head of the variable (MatchVariable), with its stored name's
  // size in *nameSize; null when none is.
  UINT8* Find(UINT32 hash, const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize) const;
  // Enters a head of the store; false when the table is full.
  bool Add(UINT32 hash, UINT8* record);

 private:
  struct Slot {
    UINT32 Hash;
    UINT32 Offset;  // of the record in the store, plus one; 0: an empty slot
  };
  // A table starts with 1,024 slots, or one per 256 bytes of its store (a
  // variable with a small value and a few updates takes about that), up to
  // 64 Ki slots.
  static constexpr UINT64 INITIAL_SLOTS = 1024;
  static constexpr UINT64 BYTES_PER_INITIAL_SLOT = 256;
  static constexpr UINT64 MAX_INITIAL_SLOTS = 65536;

  UINT8* RecordAt(const Slot& slot) const { return store_->Begin + (slot.Offset - 1); }
  void Place(const Slot& slot);
  bool Resize(UINT64 count);

  Driver* d_ = nullptr;
  const VarStore* store_ = nullptr;
  UINT8* buffer_ = nullptr;
  UINT64 half_ = 0;
  Slot* slots_ = nullptr;
  UINT64 mask_ = 0;
  UINT64 used_ = 0;
  bool full_ = false;
};
