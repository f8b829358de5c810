#include "writer/record_writer.h"

#include "platform/mem.h"
#include "platform/ucs2.h"
#include "state/driver.h"
#include "state/store_device.h"
#include "store/record.h"
#include "store/scan.h"
#include "writer/copy_back.h"
#include "writer/scratch.h"
#include "writer/store_track.h"

namespace {

constexpr UINT32 AUTH_ATTRIBUTES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 HEADER_SIZE = sizeof(NvarHeader);
// The farthest a continuation may lie behind the record it continues: Next is
// 24 bits and all ones means "none".
constexpr UINT64 MAX_NEXT = NVAR_NEXT_NONE - 1;

// The writes of one record.  Bytes that are 0xFF in the source are not
// programmed: the record goes only where its bytes were found erased, so they
// already read so, and programming them would spend flash time for nothing.
// Each run of other bytes is one WriteBytes call; the first failure stops the
// rest.  A cut between two runs leaves what a cut inside one write of the
// whole piece leaves: the bytes skipped read the same either way.  `stop` is
// the end of the last piece written into the record.
class RecordWrites {
 public:
  // noted: the store is one whose changes the peer's copy follows.
  RecordWrites(Driver& d, const StoreDevice* device, UINT8* start, bool noted)
      : d_(d), device_(device), stop_(start), noted_(noted) {}

  // A piece of the record.
  bool Put(UINT8* at, UINT64 length, const void* source) {
    if (!ok_) return false;
    stop_ = at + length;
    return Program(at, length, static_cast<const UINT8*>(source));
  }
  // A piece outside the record (the GuidTable slot): it does not move `stop`.
  bool PutOutside(UINT8* at, UINT64 length, const void* source) {
    if (!ok_) return false;
    return Program(at, length, static_cast<const UINT8*>(source));
  }
  // The 3 bytes of a link, in one write whatever they hold.
  bool PutLink(UINT8* at, const UINT8 (&link)[3]) {
    if (!ok_) return false;
    if (noted_) NoteImageChange(d_, at, sizeof link);
    if (!device_->WriteBytes(d_, device_, at, sizeof link, link)) ok_ = false;
    return ok_;
  }
  void Fail() { ok_ = false; }
  bool Ok() const { return ok_; }
  UINT8* Stop() const { return stop_; }

 private:
  bool Program(UINT8* at, UINT64 length, const UINT8* source) {
    if (noted_) NoteImageChange(d_, at, length);  // the peer's copy follows
    for (UINT64 i = 0; i < length && ok_;) {
      if (source[i] == 0xFF) {
        i += 1 + FirstProgrammedByte(source + i + 1, length - i - 1);
        continue;
      }
      const UINT64 j = i + 1 + FirstErasedByte(source + i + 1, length - i - 1);
      if (!device_->WriteBytes(d_, device_, at + i, j - i, source + i)) ok_ = false;
      i = j;
    }
    return ok_;
  }

  Driver& d_;
  const StoreDevice* device_;
  UINT8* stop_;
  bool noted_;
  bool ok_ = true;
};

// Bytes of room a record may use: FreePtr + use <= Begin + Size - 16 * (GuidCount + 1) - 10,
// so that the next GUID slot and a blank header stay at the free pointer.
bool Fits(const VarStore& s, UINT64 use) {
  UINT64 count = s.GuidCount < 0 ? 0 : UINT64(s.GuidCount);
  UINT64 reserved = GUID_TABLE_ENTRY_SIZE * (count + 1) + HEADER_SIZE;
  if (s.FreePtr < s.Begin) return false;
  UINT64 used = UINT64(s.FreePtr - s.Begin);
  if (reserved > s.Size || used > s.Size - reserved) return false;
  return use <= s.Size - reserved - used;
}

// Index of `guid` among the store's GuidTable entries in use, or -1.
INT64 FindGuidEntry(const VarStore& s, const EFI_GUID* guid) {
  INT64 count = s.GuidCount < 0 ? 0 : s.GuidCount;
  if (count > INT64(GUID_TABLE_MAX_ENTRIES)) count = GUID_TABLE_MAX_ENTRIES;
  // Entry i lies 16 * i bytes below entry 0; those below the image's start are
  // not read (a count larger than the image holds).
  const UINT8* entry = GuidTableEntry(s, 0);
  for (INT64 i = 0; i < count && entry != nullptr; ++i) {
    if (GuidEquals(entry, guid)) return i;
    entry = UINT64(entry - s.Begin) >= GUID_TABLE_ENTRY_SIZE ? entry - GUID_TABLE_ENTRY_SIZE : nullptr;
  }
  return -1;
}

// a + b, or the largest UINT64 when the sum overflows (no record is that large).
UINT64 SaturatingAdd(UINT64 a, UINT64 b) {
  UINT64 sum;
  return __builtin_add_overflow(a, b, &sum) ? ~UINT64(0) : sum;
}

// ---- the record encoder ---------------------------------------------------------------
// Heads and continuations go out in one order: the header with its Signature
// still erased, the body, the authentication trailer, the Signature last
// (invariant 2 of record_writer.h).  Each piece is one or more WriteBytes
// calls through `w`, which stops at the first failure.

// The header of a record being written: Signature erased, Size, no Next,
// Flags.  Only Size and Flags are programmed: the Signature goes last, and
// Next stays erased until a continuation is linked.
void PutHeader(RecordWrites& w, UINT8* record, UINT16 recordSize, UINT8 flags) {
  UINT8 header[HEADER_SIZE];
  WriteU32(header + offsetof(NvarHeader, Signature), 0xFFFFFFFF);  // programmed last
  WriteU16(header + offsetof(NvarHeader, Size), recordSize);
  WriteU24(header + offsetof(NvarHeader, Next), NVAR_NEXT_NONE);
  header[offsetof(NvarHeader, Flags)] = flags;
  w.Put(record, HEADER_SIZE, header);
}

// The authentication trailer from `at`: ExtFlags, Stamp, and in a head
// (keyDigest given) the KeyDigest; ExtSize is the record's last two bytes.
void PutAuthTrailer(RecordWrites& w, UINT8* record, UINT16 recordSize, UINT8* at, UINT8 extFlags,
                    UINT64 stamp, const UINT8* keyDigest) {
  UINT8 stampBytes[8];
  WriteU64(stampBytes, stamp);
  UINT8 extSize[2];
  WriteU16(extSize, keyDigest != nullptr ? EXT_HEAD_AUTH_SIZE : EXT_CONT_AUTH_SIZE);
  w.Put(at, 1, &extFlags);
  w.Put(at + EXT_STAMP_OFFSET, sizeof stampBytes, stampBytes);
  if (keyDigest != nullptr)
    w.Put(at + EXT_KEY_DIGEST_OFFSET, sizeof(AuthState::KeyDigest), keyDigest);
  w.Put(record + recordSize - sizeof extSize, sizeof extSize, extSize);
}

// The Signature: the record becomes visible.
void PutSignature(RecordWrites& w, UINT8* record) {
  UINT8 signature[4];
  WriteU32(signature, NVAR_SIGNATURE);
  w.Put(record + offsetof(NvarHeader, Signature), sizeof signature, signature);
}

}  // namespace

// ---- the layout rules -----------------------------------------------------------------

StoredName StoredNameOf(const CHAR16* name) {
  StoredName n;
  n.Chars = NameLength(name, &n.Narrow);
  return n;
}

UINT64 HeadRecordSize(const StoredName& name, bool inlineGuid, UINT64 prefixSize, UINT64 dataSize,
                      bool authenticated) {
  UINT64 size = inlineGuid ? NVAR_NAME_OFFSET_GUID : NVAR_NAME_OFFSET_INDEX;
  size = SaturatingAdd(size, name.Bytes());
  size = SaturatingAdd(size, prefixSize);
  size = SaturatingAdd(size, dataSize);
  return SaturatingAdd(size, authenticated ? EXT_HEAD_AUTH_SIZE : 0);
}

UINT64 ContinuationRecordSize(UINT64 prefixSize, UINT64 dataSize, bool authenticated) {
  UINT64 size = SaturatingAdd(NVAR_DATA_ONLY_OFFSET, prefixSize);
  size = SaturatingAdd(size, dataSize);
  return SaturatingAdd(size, authenticated ? EXT_CONT_AUTH_SIZE : 0);
}

bool AttributesAgreeWithRecord(const UINT8* head, const VarStore& store, UINT32 attributes) {
  const UINT8 flags = RecordFlags(head);
  const auto has = [attributes](UINT32 bits) { return (attributes & bits) != 0; };
  return ((flags & NVAR_FLAG_RUNTIME) != 0) == has(EFI_VARIABLE_RUNTIME_ACCESS) &&
         ((store.Kind & VARSTORE_NON_VOLATILE) != 0) == has(EFI_VARIABLE_NON_VOLATILE) &&
         ((flags & NVAR_FLAG_HW_ERROR_RECORD) != 0) == has(EFI_VARIABLE_HARDWARE_ERROR_RECORD) &&
         ((flags & NVAR_FLAG_AUTH_WRITE) != 0) == has(AUTH_ATTRIBUTES);
}

// ---- RecoverFreePointer -------------------------------------------------------------------

void RecoverFreePointer(VarStore& store, const UINT8* stopAddress, UINT16 recordSize,
                        UINT8* chainStart) {
  UINT8* r = store.FreePtr;
  const UINT8* end = store.Begin + store.Size;
  // Not one byte issued at R: nothing changes.
  if (stopAddress == r) return;
  // Did the header arrive?
  if (r + HEADER_SIZE <= end && ReadU16(r + offsetof(NvarHeader, Size)) == recordSize) {
    if (ReadU32(r) == NVAR_SIGNATURE) {
      // Complete: is it reachable?  The chain is followed with the walk bound
      // moved past the record, which is not yet inside the store's records.
      VarStore extended = store;
      if (UINT64(end - r) >= recordSize) extended.FreePtr = r + recordSize;
      if (chainStart != nullptr && ChainEnd(chainStart, extended) == r) {
        store.FreePtr = r + recordSize;
        store.LastRecordSize = 0;
        return;
      }
      // A continuation whose link failed: the old value stays; the next write compacts.
      store.LastRecordSize = recordSize;
      return;
    }
    // Never became visible: its space is given up, walks step over it.
    store.FreePtr = r + recordSize;
    store.LastRecordSize = 0;
    return;
  }
  // Only part of the header: the free pointer goes to the first programmed byte.
  for (const UINT8* p = r; p < stopAddress && p < end; ++p) {
    if (*p != 0xFF) {
      store.FreePtr = const_cast<UINT8*>(p);
      store.LastRecordSize = recordSize;
      return;
    }
  }
}

// ---- WriteNewRecord -----------------------------------------------------------------------

EFI_STATUS WriteNewRecord(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                          UINTN dataSize, const void* data, VarStore& store, const UINT8* oldRecord,
                          const AuthState* authState, const void* prefixData, UINTN prefixSize) {
  const StoreDevice* device = store.Device;
  if (device == nullptr) return EFI_UNSUPPORTED;
  bool auth = (attributes & AUTH_ATTRIBUTES) != 0;
  if (name == nullptr || guid == nullptr || (data == nullptr && dataSize != 0) ||
      (prefixData == nullptr && prefixSize != 0) || (auth && authState == nullptr))
    return EFI_INVALID_PARAMETER;

  // Flags, GUID placement, name form, size.
  UINT8 flags = NVAR_FLAG_VALID;
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) flags |= NVAR_FLAG_RUNTIME;
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) flags |= NVAR_FLAG_HW_ERROR_RECORD;
  if (auth) flags |= NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE;

  INT64 found = FindGuidEntry(store, guid);
  INT64 count = store.GuidCount < 0 ? 0 : store.GuidCount;
  bool newGuid = found < 0;
  bool inlineGuid = (oldRecord != nullptr && (RecordFlags(oldRecord) & NVAR_FLAG_GUID)) ||
                    (newGuid && count >= INT64(GUID_TABLE_MAX_ENTRIES));
  if (inlineGuid) flags |= NVAR_FLAG_GUID;
  UINT8 index = UINT8(newGuid ? count : found);

  const StoredName stored = StoredNameOf(name);
  if (stored.Narrow) flags |= NVAR_FLAG_ASCII_NAME;
  UINT32 nameOffset = inlineGuid ? NVAR_NAME_OFFSET_GUID : NVAR_NAME_OFFSET_INDEX;

  UINT64 size = HeadRecordSize(stored, inlineGuid, prefixSize, dataSize, auth);
  if (size > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;  // would not fit the Size field
  // A GUID stored inline takes no table entry.
  if (!Fits(store, size + (newGuid && !inlineGuid ? GUID_TABLE_ENTRY_SIZE : 0)))
    return EFI_OUT_OF_RESOURCES;
  UINT16 recordSize = UINT16(size);

  // The record goes only where it was found erased, its GuidTable slot too.
  UINT8* r = store.FreePtr;
  StoreTrack* track = TrackOf(d, store);
  UINT8* slot = newGuid && !inlineGuid ? store.GuidTableTop - GUID_TABLE_ENTRY_SIZE * count : nullptr;
  if (track != nullptr &&
      (!IsErased(r, recordSize) || (slot != nullptr && !IsErased(slot, GUID_TABLE_ENTRY_SIZE)))) {
    FreeSpaceFoundDirty(d, store);
    return EFI_DEVICE_ERROR;  // nothing written: a compaction rewrites the store
  }

  // The writes, in the order that keeps the record invisible until its signature.
  RecordWrites w(d, device, r, track != nullptr);
  if (!device->BeginWrite(d, device, store.Begin, store.Size)) w.Fail();

  PutHeader(w, r, recordSize, flags);

  if (slot != nullptr && w.Ok()) {
    w.PutOutside(slot, GUID_TABLE_ENTRY_SIZE, guid);
    // The slot is used up whether or not the write went through.
    store.GuidCount = INT16(count + 1);
  }
  if (inlineGuid) w.Put(r + NVAR_GUID_OFFSET, GUID_TABLE_ENTRY_SIZE, guid);
  else w.Put(r + NVAR_GUID_OFFSET, 1, &index);

  // The name in its stored form, terminator included, a buffer of it at a
  // time: one write for any usual name.
  UINT8* at = r + nameOffset;
  UINT8 piece[64];
  const UINT64 perPiece = stored.Narrow ? sizeof piece : sizeof piece / 2;
  for (UINT64 first = 0; first <= stored.Chars && w.Ok(); first += perPiece) {
    const UINT64 chars = stored.Chars + 1 - first < perPiece ? stored.Chars + 1 - first : perPiece;
    if (stored.Narrow) {
      for (UINT64 i = 0; i < chars; ++i) piece[i] = UINT8(NameChar(name, first + i));
    } else {
      for (UINT64 i = 0; i < chars; ++i) WriteU16(piece + 2 * i, NameChar(name, first + i));
    }
    const UINT64 bytes = stored.Narrow ? chars : 2 * chars;
    w.Put(at, bytes, piece);
    at += bytes;
  }
  // The prefix goes out whenever it is given, so that the bytes match the size.
  if (prefixSize != 0) w.Put(at, prefixSize, prefixData);
  at += prefixSize;
  if (dataSize != 0) w.Put(at, dataSize, data);
  at += dataSize;

  if (auth) {
    PutAuthTrailer(w, r, recordSize, at, UINT8(attributes & EXT_FLAG_AUTH_MASK), authState->Stamp,
                   authState->KeyDigest);
  }
  PutSignature(w, r);

  // Every write above either reached the medium or failed on its own: closing
  // it cannot change what the record holds.
  (void)device->EndWrite(d, device, store.Begin, store.Size);
  if (w.Ok()) {
    store.FreePtr = r + recordSize;
    store.LastRecordSize = recordSize;
  } else {
    RecoverFreePointer(store, w.Stop(), recordSize, r);
  }
  TrackWritten(track, store, w.Ok());
  return w.Ok() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// ---- UpdateVariableData -------------------------------------------------------------------

// The Stamp in a record's trailer; 0 when the record carries none.
static UINT64 StoredStamp(UINT8* record, const VarStore& store) {
  UINT32 extSize = 0;
  UINT8* trailer = RecordTrailer(record, store, &extSize);
  if (trailer == nullptr || extSize < EXT_CONT_AUTH_SIZE) return 0;
  return ReadU64(trailer + EXT_STAMP_OFFSET);
}

EFI_STATUS UpdateVariableData(Driver& d, UINT8* headRecord, UINTN nameSize, UINT32 attributes,
                              UINTN dataSize, const void* data, UINT8* tailRecord,
                              const AuthState* authState, VarStore& store,
                              const StoreDevice* device) {
  if (headRecord == nullptr || tailRecord == nullptr || device == nullptr ||
      (data == nullptr && dataSize != 0))
    return EFI_INVALID_PARAMETER;
  bool auth = (attributes & AUTH_ATTRIBUTES) != 0;
  if (!AttributesAgreeWithRecord(headRecord, store, attributes)) return EFI_INVALID_PARAMETER;
  if (auth && authState == nullptr) return EFI_INVALID_PARAMETER;

  UINTN currentSize = 0;
  UINT8* current = GetVariableData(tailRecord, nameSize, &currentSize, store);
  if (current == nullptr) return EFI_ABORTED;
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // The same value again writes nothing, unless it comes with a new authentication
  // stamp: the stamp must move forward on flash, or updates signed between the
  // stored stamp and this one could still be replayed.
  if (!append && currentSize == dataSize && CompareMem(current, data, dataSize) == 0 &&
      (!auth || StoredStamp(tailRecord, store) == authState->Stamp))
    return EFI_SUCCESS;

  UINT8 flags = NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY;
  if (auth) flags |= NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE;
  UINT64 size = ContinuationRecordSize(append ? currentSize : 0, dataSize, auth);
  if (size > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;  // would not fit the Size field
  if (!Fits(store, size)) return EFI_OUT_OF_RESOURCES;
  UINT8* r = store.FreePtr;
  if (r <= tailRecord || UINT64(r - tailRecord) > MAX_NEXT) return EFI_OUT_OF_RESOURCES;
  // The link can only be programmed into a Next field that is still all ones.  A
  // chain end whose Next is programmed (it leads to a record that is no longer
  // well-formed) cannot take one: a compaction rewrites the chain as one record.
  if (RecordNext(tailRecord) != NVAR_NEXT_NONE) return EFI_OUT_OF_RESOURCES;
  UINT16 recordSize = UINT16(size);
  StoreTrack* track = TrackOf(d, store);
  if (track != nullptr && !IsErased(r, recordSize)) {
    FreeSpaceFoundDirty(d, store);
    return EFI_DEVICE_ERROR;  // nothing written: a compaction rewrites the store
  }

  RecordWrites w(d, device, r, track != nullptr);
  if (!device->BeginWrite(d, device, store.Begin, store.Size)) w.Fail();
  PutHeader(w, r, recordSize, flags);
  UINT8* at = r + NVAR_DATA_ONLY_OFFSET;
  if (append && currentSize != 0) w.Put(at, currentSize, current);
  if (append) at += currentSize;
  if (dataSize != 0) w.Put(at, dataSize, data);
  at += dataSize;
  // A continuation's trailer carries no auth bits and no KeyDigest: the head's stand.
  if (auth) PutAuthTrailer(w, r, recordSize, at, 0, authState->Stamp, nullptr);
  PutSignature(w, r);
  bool recordDone = w.Ok();
  // Last, the link: one 3-byte write into a Next field that is still all ones.
  UINT8 link[3];
  const UINT32 distance = UINT32(r - tailRecord);
  WriteU24(link, distance);
  UINT8* tailNext = tailRecord + offsetof(NvarHeader, Next);
  if (recordDone && !w.PutLink(tailNext, link)) {
    // Did part of the link reach the flash?  The image shows what the flash holds
    // (the device re-read it).  A Next that is neither none nor the link points
    // past the free pointer: the tail is no longer a record and the variable, or
    // with its first record the whole store, would vanish.  The continuation is
    // complete, so the same bytes are programmed once more: that only clears the
    // bits still set and completes the link.  A Next still all ones (nothing
    // landed) keeps the old value, as any failed write does.
    UINT32 next = RecordNext(tailRecord);
    if (next != NVAR_NEXT_NONE && next != distance)
      (void)device->WriteBytes(d, device, tailNext, 3, link);
  }

  // As in WriteNewRecord: closing the medium cannot change what it holds.
  (void)device->EndWrite(d, device, store.Begin, store.Size);
  if (w.Ok()) {
    store.FreePtr = r + recordSize;
    store.LastRecordSize = recordSize;
  } else {
    RecoverFreePointer(store, w.Stop(), recordSize, recordDone ? tailRecord : headRecord);
  }
  TrackWritten(track, store, w.Ok());
  return w.Ok() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// ---- CompleteInterruptedLink --------------------------------------------------------------

namespace {

// The position a walk of `view` reaches after `p`: p stepped over by its Size,
// whether or not it is well-formed (as NextRecord steps); null where a walk
// ends (fewer bytes than a header, erased space, a Size past the walk's end).
UINT8* StepOver(UINT8* p, const VarStore& view) {
  const UINT8* end = view.FreePtr;
  if (p < view.Begin || p >= end || UINT64(end - p) < HEADER_SIZE) return nullptr;
  UINT32 size = RecordSize(p);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > UINT64(end - p)) return nullptr;
  return p + size;
}

bool BlankHeaderAt(const UINT8* p, const VarStore& view) {
  const UINT8* end = view.Begin + view.Size;
  if (p < view.Begin || p > end || UINT64(end - p) < HEADER_SIZE) return false;
  return IsErased(p, HEADER_SIZE);
}

}  // namespace

EFI_STATUS CompleteInterruptedLink(Driver& d, VarStore& store) {
  const StoreDevice* device = store.Device;
  if (device == nullptr || store.Begin == nullptr) return EFI_SUCCESS;
  // The image as ScanStore walks it: from the first record to the image end.
  VarStore view = store;
  view.FirstRecord = store.Begin + (store.HeaderSize < store.Size ? store.HeaderSize : store.Size);
  view.FreePtr = store.Begin + store.Size;

  // Is the last record a complete continuation with nothing written behind it?
  // That is what a cut during its link leaves: the link is the last write.
  UINT8* last = nullptr;
  for (UINT8* p = view.FirstRecord; p != nullptr; p = StepOver(p, view))
    if (IsWellFormedRecord(p, view)) last = p;
  if (last == nullptr) return EFI_SUCCESS;
  const UINT8 lastFlags = RecordFlags(last);
  if ((lastFlags & (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY)) !=
          (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY) ||
      RecordNext(last) != NVAR_NEXT_NONE || !BlankHeaderAt(last + RecordSize(last), view))
    return EFI_SUCCESS;
  view.FreePtr = last + RecordSize(last);  // as LocateFreeSpace will put it

  // Which record was linking to it?  Exactly one record before it may be sound
  // but for a Next that reaches no record (it points into `last`, at the free
  // pointer or past it) and still has every bit set that the link to `last`
  // needs (programming only clears bits), with the same authentication flag.
  // A Next at the free pointer reads as well-formed, and the next record
  // written there would join the chain.  A record that already reaches `last`
  // means no link was interrupted.
  const UINT64 lastAt = UINT64(last - view.Begin);
  const UINT64 freeAt = UINT64(view.FreePtr - view.Begin);
  UINT8* tail = nullptr;
  UINT32 link = 0;
  UINT32 candidates = 0;
  for (UINT8* p = view.FirstRecord; p != nullptr && p < last; p = StepOver(p, view)) {
    UINT32 next = RecordNext(p);
    if (next == NVAR_NEXT_NONE) continue;
    if (IsWellFormedRecord(p, view)) {
      if (p + next == last) return EFI_SUCCESS;
      const UINT64 target = UINT64(p - view.Begin) + next;
      if (target <= lastAt || target > freeAt) continue;  // a link into a record before `last`
    } else if (!IsWellFormedRecordApartFromNext(p, view)) {
      continue;
    }
    UINT64 distance = UINT64(last - p);
    if (distance < RecordSize(p) || distance > MAX_NEXT || (next & distance) != distance) continue;
    if ((RecordFlags(p) & NVAR_FLAG_AUTH_WRITE) != (lastFlags & NVAR_FLAG_AUTH_WRITE)) continue;
    tail = p;
    link = UINT32(distance);
    ++candidates;
  }
  if (candidates != 1) return EFI_SUCCESS;  // none, or no telling which: left as it is

  // Program the link once more: the bits still set are cleared, and the image
  // holds what the uninterrupted update would have left.
  UINT8 bytes[3];
  WriteU24(bytes, link);
  EFI_STATUS status = device->BeginWrite(d, device, store.Begin, store.Size);
  NoteImageChange(d, tail + offsetof(NvarHeader, Next), 3);
  if (!EFI_ERROR(status))
    status = device->WriteBytes(d, device, tail + offsetof(NvarHeader, Next), 3, bytes);
  // The link was programmed or it was not: closing the medium changes neither.
  (void)device->EndWrite(d, device, store.Begin, store.Size);
  return EFI_ERROR(status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// ---- ReadRecordAuthInfo -------------------------------------------------------------------

void ReadRecordAuthInfo(UINT8* headRecord, const VarStore* store, AuthState* authState) {
  if (store == nullptr || authState == nullptr) return;
  if (store->Kind & VARSTORE_NON_VOLATILE) authState->Flags |= AUTH_STATE_NON_VOLATILE;
  if (headRecord == nullptr || RecordExtent(headRecord, *store) == 0) return;
  if ((RecordFlags(headRecord) & (NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE)) == 0) return;
  UINT32 extSize = 0;
  UINT8* trailer = RecordTrailer(headRecord, *store, &extSize);
  if (trailer == nullptr) return;
  authState->Flags |= UINT8(trailer[0] & EXT_FLAG_AUTH_MASK);
  // Stamp and KeyDigest are read only where the trailer covers them.
  if (extSize >= EXT_KEY_DIGEST_OFFSET + 32 + 2)
    CopyMem(authState->KeyDigest, trailer + EXT_KEY_DIGEST_OFFSET, 32);
  UINT8* end = ChainEnd(headRecord, *store);
  UINT32 endExt = 0;
  UINT8* endTrailer = end != nullptr ? RecordTrailer(end, *store, &endExt) : nullptr;
  if (endTrailer != nullptr && endExt >= EXT_STAMP_OFFSET + 8 + 2)
    authState->Stamp = ReadU64(endTrailer + EXT_STAMP_OFFSET);
}

// ---- CopyVariable -------------------------------------------------------------------------

EFI_STATUS CopyVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, VarStore& fromStore,
                        VarStore& toStore) {
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  // Does the destination hold it already?  A variable of zero bytes answers
  // EFI_SUCCESS to a zero-size read: it is there too.
  UINTN probe = 0;
  EFI_STATUS s = GetVariableFromStore(name, guid, nullptr, &probe, nullptr, toStore, nullptr);
  if (s == EFI_BUFFER_TOO_SMALL || s == EFI_SUCCESS) return EFI_ALREADY_STARTED;

  UINT8* buffer = ScratchTake(d, fromStore.Size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = 0;
  UINTN size = fromStore.Size;
  UINT8* head = nullptr;
  s = GetVariableFromStore(name, guid, &attributes, &size, buffer, fromStore, &head);
  if (EFI_ERROR(s)) {
    ScratchGive(d, buffer);
    return s;
  }
  s = WriteCopyOf(d, name, guid, attributes, size, buffer, head, fromStore, toStore);
  ScratchGive(d, buffer);
  return s;
}

EFI_STATUS WriteCopyOf(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                       UINTN size, const void* value, UINT8* head, const VarStore& fromStore,
                       VarStore& toStore) {
  AuthState auth = {};
  ReadRecordAuthInfo(head, &fromStore, &auth);
  const bool authHead = (RecordFlags(head) & NVAR_FLAG_AUTH_WRITE) != 0;
  // Passing the head keeps a GUID stored in the record stored in the record in the copy.
  return WriteNewRecord(d, name, guid, attributes, size, value, toStore, head,
                        authHead ? &auth : nullptr, nullptr, 0);
}
