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

// What stands at p (an address inside the image) for a walk that may read up
// to `end`: a well-formed record, debris that the walk steps over, or nothing
// (false): the walk ends there.
bool StepAt(const VarStore& store, uintptr_t p, uintptr_t end, RecordStep* step) {
  if (p >= end) return false;
  const UINT64 offset = p - A(store.Begin);
  const UINT8* at = store.Begin + offset;
  if (IsWellFormedRecord(at, store)) {
    *step = {offset, RecordSize(at), true};
    return true;
  }
  // Fewer bytes than a header: no record can start here (its Size could not fit).
  if (end - p < sizeof(NvarHeader)) return false;
  UINT32 size = RecordSize(at);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return false;  // erased space ends the walk
  if (size > end - p) return false;
  *step = {offset, size, false};  // an interrupted write: stepped over
  return true;
}

// The first well-formed record after `record` that `wanted` accepts.  Every
// position of the walk is checked once: the records `wanted` refuses are
// stepped over without being checked again as the start of another walk.
template <typename Wanted>
UINT8* WalkFrom(UINT8* record, const VarStore& store, Wanted wanted) {
  uintptr_t end = WalkEnd(store);
  if (record == nullptr || A(record) >= end || A(record) < A(store.Begin)) return nullptr;
  uintptr_t p = A(record);
  if (IsWellFormedRecord(record, store)) p += RecordSize(record);
  for (RecordStep step; StepAt(store, p, end, &step); p += step.Size) {
    if (step.WellFormed && wanted(store.Begin + step.Offset)) return store.Begin + step.Offset;
  }
  return nullptr;
}

}  // namespace

UINT8* NextRecord(UINT8* record, const VarStore& store) {
  return WalkFrom(record, store, [](const UINT8*) { return true; });
}

bool FirstRecordStep(const VarStore& store, RecordStep* step) {
  const UINT64 header = store.HeaderSize < store.Size ? store.HeaderSize : store.Size;
  return StepAt(store, A(store.Begin) + header, WalkEnd(store), step);
}

bool NextRecordStep(const VarStore& store, RecordStep* step) {
  return StepAt(store, A(store.Begin) + step->Offset + step->Size, WalkEnd(store), step);
}

UINT8* NextVariable(UINT8* record, const VarStore& store) {
  return WalkFrom(record, store, IsLiveHead);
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
                           const VarStore& store) {
  if (name == nullptr || guid == nullptr) return nullptr;
  for (UINT8* h = FirstVariable(store); h != nullptr; h = NextVariable(h, store)) {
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

VarStore* FindDefaultsStore(const CHAR16* name, const VarStore& parent, VarStore& out) {
  UINTN nameSize = 0;
  UINT8* h = FindVariableInStore(name, &DEFAULTS_VENDOR_GUID, &nameSize, parent);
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
