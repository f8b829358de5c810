// Opening store images and walking their records (see store/scan.h).
//
// Walk bound in a defaults store: a defaults store is a view of a variable's
// data, its FreePtr is the end of that data, so walks there run over the
// GuidTable bytes at its end too.  Those bytes are no records; by the rules of
// NextRecord they are stepped over or end the walk, and the walk never leaves
// the view.  Walks are not bounded more tightly (e.g. below the GuidTable):
// GuidCount is not known for a view, and every record must still be reached.
#include "store/scan.h"

namespace {

inline uintptr_t A(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The end of the range a walk may read: FreePtr, but never past the image.
inline uintptr_t WalkEnd(const VarStore& store) {
  uintptr_t imageEnd = A(store.Begin) + store.Size;
  return A(store.FreePtr) < imageEnd ? A(store.FreePtr) : imageEnd;
}

}  // namespace

void ScanStore(VarStore& store) {
  // A header larger than the image leaves no room for records: they would start at its end.
  UINT64 header = store.HeaderSize < store.Size ? store.HeaderSize : store.Size;
  store.FirstRecord = store.Begin + header;
  store.GuidCount = 0;
  store.LastRecordSize = 0;
  // Entry 0 of the GuidTable; an image smaller than one entry has none (RecordGuid checks).
  store.GuidTableTop =
      reinterpret_cast<UINT8*>(A(store.Begin) + store.Size - GUID_TABLE_ENTRY_SIZE);
  store.EnumCursor = nullptr;
  store.FreePtr = store.Begin + store.Size;

  UINT8* first = FirstVariable(store);
  if (first != nullptr && first != store.FirstRecord) {
    // Leading deleted records are skipped by every later walk.
    store.FirstRecord = first;
  } else if (first == nullptr && !IsWellFormedRecord(store.FirstRecord, store)) {
    // No live head and no record at all where records begin: the store is empty.
    store.FreePtr = store.FirstRecord;
  }
  // Otherwise (no live head, but a well-formed record such as a deleted one at
  // FirstRecord) FreePtr stays at the image end until LocateFreeSpace runs.
}

namespace {

// ---- the walk ----------------------------------------------------------------
//
// The walk steps from record to record by Size, as long as each step lands
// where a walk may go on: the end of the records (the walk end, the free
// space, or a header a write cut short left), a record (its signature is
// there, whether or not the rest of it is sound), or debris (a write cut
// short, a record sound but for its signature) whose own step lands on one of
// those.  Where a record cannot be what its Size says (its Size runs past the
// walk end or is shorter than a header, its step lands on anything else, it
// reaches into the free space over records that chain on inside it, or over
// the record the writer appended last), the walk looks ahead for the first
// well-formed record whose records chain on to the end of the records or to
// the next damaged record (which is then handled the same way), and steps
// over the bytes in between as one piece of debris.  Value bytes that hold
// record signatures, and the records of a defaults store nested in a value,
// are no such place: their records do not chain on to the free space of the
// store that holds them (an erased run followed by written bytes is no free
// space).  No record is looked for inside the GuidTable.
// Where nothing after the damage is such a place, the walk keeps the rules
// it has without damage: a well-formed record is stepped over by its Size,
// anything else ends the walk.
//
// Work, for one step: the header it lands on and at most MAX_DEBRIS_RUN
// debris headers behind it; where the landing reads erased, the erased run up
// to the GuidTable once.  For one look-ahead: each byte behind the damage is
// examined once as a possible record start (its first four bytes), and the
// chains of the candidates found are followed for at most four times the
// bytes behind the damage, plus two largest records; the erased runs a chain
// lands on are read within that budget.  The look-aheads of one walk spend
// at most eight times the store's bytes in all (WalkBudget), however many
// damaged records it passes.  A candidate that lies on the
// chain of the last one that broke is not followed again (its chain is a
// tail of that one), so the records of a nested store cost one chain, not one
// each.  A look-ahead that runs out of its budget finds nothing.  So one
// look-ahead examines every byte behind the damage at most about six times,
// whatever the image holds.  Look-aheads happen only where a store is damaged: once LocateFreeSpace
// has put the free pointer behind the last record, a sound store's walks
// end at the free pointer and look ahead nowhere.

// The bytes a walk of `store` reads: from Begin to `end`, the walk end.
struct Span {
  const VarStore& store;
  uintptr_t end;
  bool toImageEnd;  // no free pointer bounds the walk: the free space runs up to the GuidTable
  UINT64* budget;   // a look-ahead's budget, which the tests for free space spend too; or null
  UINT64* walkBudget;  // what the look-aheads of one walk may spend in all; or null: no bound
  // The last answer of the test for free space without a budget, kept for
  // the rest of the walk (or a loop of walks, scan.h): the walk's last steps
  // ask it of the same place up to three times, and each answer reads the
  // whole free space.  Null: nothing kept.
  WalkMemo* memo;
};

Span SpanOf(const VarStore& store, UINT64* walkBudget = nullptr, WalkMemo* memo = nullptr) {
  const uintptr_t end = WalkEnd(store);
  return {store, end, end >= A(store.Begin) + store.Size, nullptr, walkBudget, memo};
}

// What the look-aheads of one walk over `store` may spend in all: eight times
// its bytes, and four largest records.  A walk past many damaged records
// stays linear in the store's size; once it is spent, look-aheads find nothing.
inline UINT64 WalkBudget(const VarStore& store) { return 8 * store.Size + 4 * UINT64(NVAR_MAX_SIZE); }

inline const UINT8* At(const Span& w, uintptr_t p) { return w.store.Begin + (p - A(w.store.Begin)); }

// The Size of the header at p when a walk may step over it (the header lies
// before the end, Size is 11..0xFFFE and the step does not pass the end); 0
// otherwise.
UINT32 StepSize(const Span& w, uintptr_t p) {
  if (p >= w.end || w.end - p < sizeof(NvarHeader)) return 0;
  const UINT32 size = RecordSize(At(w, p));
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > w.end - p) return 0;
  return size;
}

inline bool SignatureAt(const Span& w, uintptr_t p) {
  return p < w.end && w.end - p >= sizeof(UINT32) && RecordSignature(At(w, p)) == NVAR_SIGNATURE;
}

// A header whose Signature is NVAR with some of its bits still set: a write
// cut short before or while its Signature was programmed.
inline bool CutShortAt(const Span& w, uintptr_t p) {
  return (RecordSignature(At(w, p)) & NVAR_SIGNATURE) == NVAR_SIGNATURE;
}

// The lowest byte of the GuidTable: its entries from entry 0 down to the
// lowest one written before two erased ones in a row (a GUID may read as
// erased; the free space below the table holds at least one blank slot and
// a blank header), at most the whole table.
uintptr_t GuidTableBottom(const VarStore& store) {
  uintptr_t bottom = A(store.Begin) + store.Size;
  int erased = 0;
  for (UINT64 i = 0; i < GUID_TABLE_MAX_ENTRIES && erased < 2; ++i) {
    const UINT8* entry = GuidTableEntry(store, i);
    if (entry == nullptr) break;
    if (IsErased(entry, GUID_TABLE_ENTRY_SIZE)) {
      ++erased;
      continue;
    }
    erased = 0;
    bottom = A(entry);
  }
  return bottom;
}

// The free space begins at p: its header reads erased, and so does every byte
// from p up to the walk end (a walk bounded by the free pointer) or up to the
// GuidTable (a walk to the image end).  An erased run followed by written
// bytes is no free space: a nested store's free space, a value's run of 0xFF.
// *erasedTo: where the bytes found erased from p end (p when none were read).
bool FreeSpaceAtUncached(const Span& w, uintptr_t p, uintptr_t* erasedTo) {
  *erasedTo = p;
  if (p >= w.end) return true;
  const UINT64 header = offsetof(NvarHeader, Next);  // Signature and Size
  if (!IsErased(At(w, p), w.end - p < header ? w.end - p : header)) return false;
  uintptr_t limit = w.end;
  if (w.toImageEnd) {
    const uintptr_t bottom = GuidTableBottom(w.store);
    if (bottom < limit) limit = bottom;
  }
  if (limit <= p) return true;
  UINT64 span = limit - p;
  if (w.budget != nullptr && *w.budget < span) span = *w.budget;  // a look-ahead reads no more
  const UINT64 erased = FirstProgrammedByte(At(w, p), span);
  if (w.budget != nullptr) *w.budget -= erased;
  *erasedTo = p + erased;
  return erased == limit - p;
}

bool FreeSpaceAt(const Span& w, uintptr_t p) {
  WalkMemo* m = w.budget == nullptr ? w.memo : nullptr;  // a look-ahead spends its budget every time
  if (m != nullptr && m->Known && m->At == p && m->End == w.end && m->ToImageEnd == w.toImageEnd &&
      m->Begin == w.store.Begin && m->Size == w.store.Size && m->GuidTableTop == w.store.GuidTableTop)
    return m->Free;
  uintptr_t erasedTo = p;
  const bool free = FreeSpaceAtUncached(w, p, &erasedTo);
  if (m != nullptr)
    *m = {w.store.Begin, w.store.Size, w.store.GuidTableTop, p, w.end, w.toImageEnd, true, free, erasedTo};
  return free;
}

enum class Landing { End, Free, Record, Signed, Debris, CutShort, Erased, Other };

// What a step that reaches p lands on: the walk end, the free space, a
// well-formed record, a record signature before something that is no
// well-formed record (a damaged record), a header the walk may step over, a
// header a write cut short left without a Size the walk can step over (the
// end of the records), erased bytes that are not the free space, or none of
// these.
Landing LandingAt(const Span& w, uintptr_t p) {
  if (p >= w.end) return Landing::End;
  if (IsWellFormedRecord(At(w, p), w.store)) return Landing::Record;
  if (SignatureAt(w, p)) return Landing::Signed;
  const UINT64 header = offsetof(NvarHeader, Next);  // Signature and Size
  if (IsErased(At(w, p), w.end - p < header ? w.end - p : header))
    return FreeSpaceAt(w, p) ? Landing::Free : Landing::Erased;
  if (StepSize(w, p) != 0) return Landing::Debris;
  return w.end - p >= sizeof(UINT32) && CutShortAt(w, p) ? Landing::CutShort : Landing::Other;
}

// Writes cut short in a row that a step looks through.
constexpr int MAX_DEBRIS_RUN = 8;

// Whether the step of the debris at p, landing on `next`, is one a walk
// takes: a write cut short, or a record sound but for its Signature, may be
// followed by anything a step lands on; any other bytes must lead straight to
// a record, not to the end of the records (the free space, or the free
// pointer where the walk ends), where most Sizes would lead.
inline bool DebrisLeadsTo(const Span& w, uintptr_t p, Landing next) {
  switch (next) {
    case Landing::Record:
    case Landing::Signed:
      return true;
    case Landing::Erased:
    case Landing::Other:
      return false;
    default:
      return CutShortAt(w, p) || IsWellFormedRecordApartFromSignature(At(w, p), w.store);
  }
}

// Whether a step that reaches p lands where the walk goes on: the end of the
// records, a record, or debris whose own steps lead to one of those (through
// at most MAX_DEBRIS_RUN writes cut short in a row).
// `at` is LandingAt(w, p).
bool Follows(const Span& w, uintptr_t p, Landing at) {
  for (int run = 0; run <= MAX_DEBRIS_RUN; ++run) {
    if (at != Landing::Debris) return at != Landing::Other && at != Landing::Erased;
    const uintptr_t next = p + StepSize(w, p);
    const Landing then = LandingAt(w, next);
    if (!DebrisLeadsTo(w, p, then)) return false;
    if (then != Landing::Debris) return true;
    p = next;
    at = then;
  }
  return false;
}

enum class Chain { Reaches, Breaks, OverBudget };

// Whether the records from the well-formed record q on chain up to the end of
// the records (the walk end, the free space, or a write cut short).
// `strict`: with no damage on the way; otherwise a chain may also end at the
// next damage, a record signature that stands before no well-formed record.
// Anything else breaks a chain, erased bytes that are not the free space
// among them.  *last receives the last position of the chain, *reached where
// it ends; every step spends its bytes from the budget.
Chain ChainFrom(const Span& w, uintptr_t q, bool strict, uintptr_t* last, uintptr_t* reached) {
  uintptr_t x = q;
  int run = 0;
  for (;;) {
    *last = x;
    const bool wellFormed = IsWellFormedRecord(At(w, x), w.store);
    const UINT32 size = StepSize(w, x);
    if (*w.budget < size || size == 0) return Chain::OverBudget;
    *w.budget -= size;
    const uintptr_t y = x + size;
    *reached = y;
    const Landing at = LandingAt(w, y);
    if (!wellFormed && !DebrisLeadsTo(w, x, at)) return Chain::Breaks;
    switch (at) {
      case Landing::End:
      case Landing::Free:
      case Landing::CutShort:
        return Chain::Reaches;
      case Landing::Record:
        run = 0;
        break;
      case Landing::Signed:
        return strict ? Chain::Breaks : Chain::Reaches;
      case Landing::Debris:
        if (++run > MAX_DEBRIS_RUN) return Chain::Breaks;
        break;
      case Landing::Erased:
      case Landing::Other:
        return Chain::Breaks;
    }
    x = y;
  }
}

// The first place in (p, limit) where a well-formed record begins whose chain
// reaches the end of the records (ChainFrom); 0 when there is none or the
// budget runs out.  A candidate before `within` must end before it (records
// inside a Size that grew into the free space end inside it; records that end
// exactly where it ends, a nested store full to its end, are its value).  A
// candidate on the chain of the last one that broke is not followed again:
// its chain is a tail of that one.
uintptr_t FirstChainIn(const Span& w, uintptr_t p, uintptr_t limit, uintptr_t within, bool strict) {
  uintptr_t brokenFrom = 0, brokenLast = 0, cursor = 0;  // the last chain that broke
  for (uintptr_t q = p + 1; q < limit && w.end - q >= sizeof(NvarHeader); ++q) {
    if (*w.budget == 0) return 0;
    --*w.budget;  // the byte examined as a start
    if (!SignatureAt(w, q) || !IsWellFormedRecord(At(w, q), w.store)) continue;
    while (brokenFrom != 0 && cursor < q && cursor != brokenLast) {
      const UINT32 size = StepSize(w, cursor);
      if (*w.budget < sizeof(NvarHeader) || size == 0) return 0;
      *w.budget -= sizeof(NvarHeader);
      cursor += size;
    }
    if (brokenFrom != 0 && cursor == q) continue;
    uintptr_t last = q, reached = q;
    Chain chain = ChainFrom(w, q, strict, &last, &reached);
    if (chain == Chain::Reaches && q < within && reached >= within) chain = Chain::Breaks;
    switch (chain) {
      case Chain::Reaches:
        return q;
      case Chain::OverBudget:
        return 0;
      case Chain::Breaks:
        brokenFrom = q;
        brokenLast = last;
        cursor = q;
        break;
    }
  }
  return 0;
}

// The look-ahead from damage at p, up to `limit`: the first candidate whose
// records reach the end of the records or the next damage (`strict`: the end
// of the records, with no damage on the way); 0 when there is none (see the
// notes on the walk above).  The first such candidate, not the first with no
// damage on the way: that one may lie behind a second damaged record, and
// the records before it would be lost.
uintptr_t LookAhead(const Span& walk, uintptr_t p, uintptr_t limit, uintptr_t within, bool strict) {
  if (p >= walk.end) return 0;
  // No record lies in the GuidTable.
  if (walk.toImageEnd) {
    const uintptr_t bottom = GuidTableBottom(walk.store);
    if (bottom < limit) limit = bottom;
  }
  // The bytes behind the damage as starts, and four times them along chains.
  UINT64 budget = 5 * UINT64(walk.end - p) + 2 * UINT64(NVAR_MAX_SIZE);
  if (walk.walkBudget != nullptr && *walk.walkBudget < budget) budget = *walk.walkBudget;
  const UINT64 given = budget;
  const Span w = {walk.store, walk.end, walk.toImageEnd, &budget, nullptr, nullptr};
  const uintptr_t q = FirstChainIn(w, p, limit, within, strict);
  if (walk.walkBudget != nullptr) *walk.walkBudget -= given - budget;
  return q;
}

// What stands at p (an address inside the image) for the walk: a record, or
// debris that the walk steps over (up to the place a look-ahead found), or
// nothing (false): the walk ends there.
// `known`: the walk found p to be a well-formed record already.  *nextRecord
// (optional) tells whether the step found the position behind it to be one.
bool StepAt(const Span& w, uintptr_t p, RecordStep* step, bool known = false, bool* nextRecord = nullptr) {
  if (nextRecord != nullptr) *nextRecord = false;
  if (p >= w.end) return false;
  const UINT64 offset = p - A(w.store.Begin);
  const bool wellFormed = known || IsWellFormedRecord(At(w, p), w.store);
  const UINT32 size = StepSize(w, p);
  if (!wellFormed && !SignatureAt(w, p) && FreeSpaceAt(w, p)) return false;
  const Landing next = size != 0 ? LandingAt(w, p + size) : Landing::Other;
  // A header whose Size reaches into the free space although records that
  // chain on inside it begin there has a Size that grew.
  const uintptr_t grown = next == Landing::Free ? p + size : 0;
  // The record appended last (LastRecordSize before the free pointer) cannot
  // lie inside another one: a Size that reaches over it is damaged.  Only
  // where a record does begin there: after a continuation whose link failed
  // the free pointer stays at its start with LastRecordSize its size, a mark
  // that the next write compacts, and the place it points back to lies inside
  // a sound record.
  bool overLast = false;
  if (size != 0 && !w.toImageEnd && w.store.LastRecordSize != 0 && w.end - A(w.store.Begin) >= w.store.LastRecordSize) {
    const uintptr_t last = w.end - w.store.LastRecordSize;
    overLast = last > p && last < p + size && IsWellFormedRecord(At(w, last), w.store);
  }
  if (size != 0 && !overLast && Follows(w, p + size, next)) {
    if (grown != 0) {
      if (const uintptr_t q = LookAhead(w, p, grown, grown, true); q != 0) {
        *step = {offset, UINT32(q - p), false};
        return true;
      }
    }
    *step = {offset, size, wellFormed};
    if (nextRecord != nullptr) *nextRecord = next == Landing::Record;
    return true;
  }
  // Damage: what stands at p cannot be what its Size says.
  if (const uintptr_t q = LookAhead(w, p, w.end, grown, false); q != 0) {
    *step = {offset, UINT32(q - p), false};
    return true;
  }
  // Nothing sound behind it: a well-formed record is taken at its Size, as
  // the last record of the store; anything else ends the walk.
  if (!wellFormed) return false;
  *step = {offset, size, true};
  return true;
}

// The first well-formed record after `record` that `wanted` accepts.  Every
// position of the walk is checked once: the records `wanted` refuses are
// stepped over without being checked again as the start of another walk.
template <typename Wanted>
UINT8* WalkFrom(UINT8* record, const VarStore& store, Wanted wanted, WalkMemo* shared = nullptr) {
  UINT64 budget = WalkBudget(store);
  WalkMemo own = {};
  const Span w = SpanOf(store, &budget, shared != nullptr ? shared : &own);
  if (record == nullptr || A(record) >= w.end || A(record) < A(store.Begin)) return nullptr;
  uintptr_t p = A(record);
  RecordStep step;
  // Each position's well-formedness is checked once: the step that lands on
  // a record says so to the next one.
  bool known = IsWellFormedRecord(record, store);
  if (known) {
    if (!StepAt(w, p, &step, true, &known)) return nullptr;
    p += step.Size;
  }
  for (; StepAt(w, p, &step, known, &known); p += step.Size) {
    if (step.WellFormed && wanted(store.Begin + step.Offset)) return store.Begin + step.Offset;
  }
  return nullptr;
}

}  // namespace

UINT8* NextRecord(UINT8* record, const VarStore& store, WalkMemo* memo) {
  return WalkFrom(record, store, [](const UINT8*) { return true; }, memo);
}

UINT64 BytesWritten(const VarStore& store) {
  const bool known = store.FreePtr != nullptr && store.FreePtr >= store.Begin && store.FreePtr <= store.Begin + store.Size;
  return known ? UINT64(store.FreePtr - store.Begin) : store.Size;
}

bool FirstRecordStep(const VarStore& store, RecordStep* step) {
  const UINT64 header = store.HeaderSize < store.Size ? store.HeaderSize : store.Size;
  WalkMemo memo = {};
  return StepAt(SpanOf(store, nullptr, &memo), A(store.Begin) + header, step);
}

bool NextRecordStep(const VarStore& store, RecordStep* step) {
  WalkMemo memo = {};
  return StepAt(SpanOf(store, nullptr, &memo), A(store.Begin) + step->Offset + step->Size, step);
}

bool WalkTakesRecord(const UINT8* record, const VarStore& store) {
  const Span w = SpanOf(store);
  if (record == nullptr || A(record) < A(store.Begin) || A(record) >= w.end) return false;
  if (!IsWellFormedRecord(record, store)) return false;
  RecordStep step;
  return StepAt(w, A(record), &step, true) && step.WellFormed;
}

UINT8* NextVariable(UINT8* record, const VarStore& store, WalkMemo* memo) {
  return WalkFrom(record, store, IsLiveHead, memo);
}

UINT8* FirstVariable(const VarStore& store) {
  UINT8* r = store.FirstRecord;
  if (IsWellFormedRecord(r, store) && IsLiveHead(r)) return r;
  // A first record that is not well-formed is stepped over like any other
  // (NextRecord takes it as its own first candidate); erased space still ends
  // the walk.  A store whose first write lost its signature holds the records
  // written behind it: answering none here would hide them all, and the next
  // compaction would drop them.
  return NextVariable(r, store);
}

UINT8* FindVariableInStore(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                           const VarStore& store, WalkMemo* memo) {
  if (name == nullptr || guid == nullptr) return nullptr;
  WalkMemo own = {};
  if (memo == nullptr) memo = &own;
  // Nothing writes the store during the loop: its walks share what they find.
  for (UINT8* h = FirstVariable(store); h != nullptr; h = NextVariable(h, store, memo)) {
    if (MatchVariable(h, name, guid, nameSize, store)) return h;
  }
  return nullptr;
}

EFI_STATUS ReadVariableValue(UINT8* head, UINTN nameSize, UINT32* attributes, UINTN* dataSize,
                             void* data, const VarStore& store) {
  if (head == nullptr || !IsWellFormedRecord(head, store)) return EFI_NOT_FOUND;
  if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != nullptr) {
    // A chain record that is no head has no attributes; the value is still read.
    (void)RecordAttributes(head, store, attributes);
  }
  UINTN size = 0;
  UINT8* p = GetVariableData(head, nameSize, &size, store);
  if (p == nullptr) return EFI_ABORTED;
  UINTN given = *dataSize;
  *dataSize = size;
  if (given < size) return EFI_BUFFER_TOO_SMALL;
  if (size != 0) {
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    CopyMem(data, p, size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetVariableFromStore(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                UINTN* dataSize, void* data, const VarStore& store, UINT8** head) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  UINTN nameSize = 0;
  UINT8* h = FindVariableInStore(name, guid, &nameSize, store);
  if (head != nullptr && h != nullptr) *head = h;
  return ReadVariableValue(h, nameSize, attributes, dataSize, data, store);
}

VarStore* FindDefaultsStore(const CHAR16* name, const VarStore& parent, VarStore& out, WalkMemo* memo) {
  UINTN nameSize = 0;
  UINT8* h = FindVariableInStore(name, &DEFAULTS_VENDOR_GUID, &nameSize, parent, memo);
  if (h == nullptr) return nullptr;
  UINTN size = 0;
  UINT8* begin = GetVariableData(h, nameSize, &size, parent);
  if (begin == nullptr) return nullptr;
  // A view of the data inside the parent's image: nothing is copied.
  out.Begin = begin;
  out.Size = size;
  out.HeaderSize = 0;
  out.Device = nullptr;
  out.Kind = VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED;
  ScanStore(out);
  return &out;
}
