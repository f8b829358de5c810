// Opening store images and walking their records.
//
// A walk reads the image in place, record by record by `Size`, from
// `FirstRecord` up to `FreePtr`; it never fails: it ends at `FreePtr` or at the
// free space (erased bytes up to the GuidTable).  A record whose `Signature`
// was never written (an interrupted write) but whose header is complete is
// stepped over.  Where a record cannot be what its `Size` says (damage), the
// walk finds the next record whose chain of records goes on to the free space
// and steps over the bytes between as debris (scan.cpp tells how, and what
// that costs); a damaged record loses at most itself.  No walk reads outside
// the image, whatever its bytes (see store/record.h).
#pragma once

#include "store/record.h"

// Resets the derived fields of a store whose Begin, Size and HeaderSize are set:
// FirstRecord (moved forward to the first live head), GuidTableTop, FreePtr (the
// image end, or FirstRecord when the store is empty), GuidCount, LastRecordSize
// and EnumCursor.  Writable stores are then completed by LocateFreeSpace.
void ScanStore(VarStore& store);

// The next well-formed record after `record` in address order (a record that is
// not well-formed is itself the first candidate); null at the end of the walk.

// What the walks of one loop over a store (NextRecord or NextVariable from
// record to record) may share while nothing writes the store: the last answer
// of the test for free space, which reads the whole free space and is asked
// at the same place by the last two walks.  Zero-initialised by the caller;
// the functions below that take one share nothing when it is null.
// With Known and Free, the bytes from At up to ErasedTo (addresses) were found
// erased.  It may pass to later loops over the same store while its bytes do
// not change: an answer is reused only for the same store fields and place.
struct WalkMemo {
  const UINT8* Begin;
  UINT64 Size;
  const UINT8* GuidTableTop;
  UINTN At;
  UINTN End;
  bool ToImageEnd;
  bool Known;
  bool Free;
  UINTN ErasedTo;
};
UINT8* NextRecord(UINT8* record, const VarStore& store, WalkMemo* memo = nullptr);

// The bytes of the store below its free pointer, or all of it while the
// free pointer is not known (a store not yet opened by LocateFreeSpace).
UINT64 BytesWritten(const VarStore& store);

// One position of the walk over every record: a well-formed record, or debris
// (a header whose Size the walk steps over although it is no record, a write
// cut short; or damaged bytes up to the next sound record, whatever their
// headers say, so Size may be larger than a record).  Offset is from the
// store's Begin.
struct RecordStep {
  UINT64 Offset;
  UINT32 Size;
  bool WellFormed;
};

// The walk NextRecord makes, shown with the debris it steps over: from where
// records begin (HeaderSize, not FirstRecord) for as long as NextRecord's walk
// goes on.  False where the walk ends (no first position, or none after `step`).
bool FirstRecordStep(const VarStore& store, RecordStep* step);
bool NextRecordStep(const VarStore& store, RecordStep* step);

// Whether the walk takes the record at `record` as a record: false where it
// is not well-formed, and where it is damage the walk steps over (its Size does not lead on to a
// record or the free space, and a sound record follows elsewhere).  A chain
// ends before such a record, as before one that is not well-formed.
bool WalkTakesRecord(const UINT8* record, const VarStore& store);

// The next live head (valid, not a continuation) after `record`; null at the end.
UINT8* NextVariable(UINT8* record, const VarStore& store, WalkMemo* memo = nullptr);

// The first live head of the store, from FirstRecord on (a record there that is
// not well-formed is stepped over by its Size, as NextRecord does); null when
// none follows.
UINT8* FirstVariable(const VarStore& store);

// The first live head whose name and GUID match; nameSize (optional) receives the
// stored name's size.  Null when the walk ends.
UINT8* FindVariableInStore(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize,
                           const VarStore& store, WalkMemo* memo = nullptr);

// Reads the current value of the variable whose head (or any record of its chain
// from which the chain end is to be found) is `head`.  attributes (optional) are
// stored before the size check; on EFI_BUFFER_TOO_SMALL *dataSize is the size needed.
[[nodiscard]] EFI_STATUS ReadVariableValue(UINT8* head, UINTN nameSize, UINT32* attributes,
                                           UINTN* dataSize, void* data, const VarStore& store);

// GetVariable restricted to one store.  head (optional) receives the head found.
[[nodiscard]] EFI_STATUS GetVariableFromStore(const CHAR16* name, const EFI_GUID* guid,
                                              UINT32* attributes, UINTN* dataSize, void* data,
                                              const VarStore& store, UINT8** head);

// Opens the defaults store nested in the data of variable `name` (under
// DEFAULTS_VENDOR_GUID) of `parent`: out becomes a read-only view (Kind 0x07, no
// Device, HeaderSize 0) of that data, scanned.  Answers &out, or null when the
// variable is absent or its data cannot be located (out is then unchanged).
VarStore* FindDefaultsStore(const CHAR16* name, const VarStore& parent, VarStore& out,
                            WalkMemo* memo = nullptr);
