#include "writer/record_writer.h"

#include "driver/driver.h"
#include "platform/mem.h"
#include "store/record.h"
#include "store/scan.h"
#include "writer/device.h"
#include "writer/scratch.h"

namespace {

constexpr UINT32 AUTH_ATTRIBUTES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 HEADER_SIZE = sizeof(NvarHeader);
// The farthest a continuation may lie behind the record it continues: Next is
// 24 bits and all ones means "none".
constexpr UINT64 MAX_NEXT = NVAR_NEXT_NONE - 1;

// The writes of one record: each is one WriteBytes call; the first false stops
// the rest.  `stop` is the end of the last write issued into the record.
class RecordWrites {
 public:
  RecordWrites(Driver& d, const StoreDevice* device, UINT8* start)
      : d_(d), device_(device), stop_(start) {}

  bool Put(UINT8* at, UINT64 length, const void* source) {
    if (!ok_) return false;
    stop_ = at + length;
    ok_ = device_->WriteBytes(d_, device_, at, length, source);
    return ok_;
  }
  // A write outside the record (the GuidTable slot): it does not move `stop`.
  bool PutOutside(UINT8* at, UINT64 length, const void* source) {
    if (!ok_) return false;
    ok_ = device_->WriteBytes(d_, device_, at, length, source);
    return ok_;
  }
  void Fail() { ok_ = false; }
  bool Ok() const { return ok_; }
  UINT8* Stop() const { return stop_; }

 private:
  Driver& d_;
  const StoreDevice* device_;
  UINT8* stop_;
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
  for (INT64 i = 0; i < count; ++i) {
    const UINT8* entry = s.GuidTableTop - GUID_TABLE_ENTRY_SIZE * i;
    if (entry < s.Begin) break;  // a count larger than the image holds
    if (GuidEquals(entry, guid)) return i;
  }
  return -1;
}

// Characters of a NUL-terminated name, and whether every one is below 0x100.
UINT64 NameLength(const CHAR16* name, bool* ascii) {
  UINT64 n = 0;
  *ascii = true;
  for (; name[n] != 0; ++n)
    if (name[n] >= 0x100) *ascii = false;
  return n;
}

// Adds b to a, failing on a 64-bit overflow.
bool Add(UINT64& a, UINT64 b) { return !__builtin_add_overflow(a, b, &a); }

}  // namespace

// ---- RecoverFreePointer -------------------------------------------------------------------

void RecoverFreePointer(VarStore& store, const UINT8* stopAddress, UINT16 recordSize, UINT8* chainStart) {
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

  bool ascii = true;
  UINT64 chars = NameLength(name, &ascii);
  if (ascii) flags |= NVAR_FLAG_ASCII_NAME;
  UINT64 nameBytes = (chars + 1) * (ascii ? 1 : 2);
  UINT32 nameOffset = inlineGuid ? NVAR_NAME_OFFSET_GUID : NVAR_NAME_OFFSET_INDEX;
  UINT32 trailer = auth ? EXT_HEAD_AUTH_SIZE : 0;

  UINT64 size = nameOffset;
  if (!Add(size, nameBytes) || !Add(size, prefixSize) || !Add(size, dataSize) || !Add(size, trailer))
    return EFI_OUT_OF_RESOURCES;
  if (size > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;  // would not fit the Size field
  if (!Fits(store, size + (newGuid ? GUID_TABLE_ENTRY_SIZE : 0))) return EFI_OUT_OF_RESOURCES;
  UINT16 recordSize = UINT16(size);

  // The writes, in the order that keeps the record invisible until its signature.
  UINT8* r = store.FreePtr;
  RecordWrites w(d, device, r);
  if (!device->BeginWrite(d, device, store.Begin, store.Size)) w.Fail();

  UINT8 header[HEADER_SIZE];
  WriteU32(header, 0xFFFFFFFF);  // the signature comes last
  WriteU16(header + 4, recordSize);
  WriteU24(header + 6, NVAR_NEXT_NONE);
  header[9] = flags;
  w.Put(r, HEADER_SIZE, header);

  if (newGuid && !inlineGuid && w.Ok()) {
    w.PutOutside(store.GuidTableTop - GUID_TABLE_ENTRY_SIZE * count, GUID_TABLE_ENTRY_SIZE, guid);
    store.GuidCount = INT16(count + 1);  // the slot is used up whether or not the write went through
  }
  if (inlineGuid) w.Put(r + NVAR_GUID_OFFSET, GUID_TABLE_ENTRY_SIZE, guid);
  else w.Put(r + NVAR_GUID_OFFSET, 1, &index);

  UINT8* at = r + nameOffset;
  for (UINT64 i = 0; i <= chars && w.Ok(); ++i) {
    if (ascii) {
      UINT8 c = UINT8(name[i]);
      w.Put(at, 1, &c);
      at += 1;
    } else {
      UINT8 c[2];
      WriteU16(c, name[i]);
      w.Put(at, 2, c);
      at += 2;
    }
  }
  // The prefix goes out whenever it is given, so that the bytes match the size.
  if (prefixSize != 0) w.Put(at, prefixSize, prefixData);
  at += prefixSize;
  if (dataSize != 0) w.Put(at, dataSize, data);
  at += dataSize;

  if (auth) {
    UINT8 extFlags = UINT8(attributes & EXT_FLAG_AUTH_MASK);
    UINT8 stamp[8];
    WriteU64(stamp, authState->Stamp);
    UINT8 extSize[2];
    WriteU16(extSize, EXT_HEAD_AUTH_SIZE);
    w.Put(at, 1, &extFlags);
    w.Put(at + EXT_STAMP_OFFSET, 8, stamp);
    w.Put(at + EXT_KEY_DIGEST_OFFSET, 32, authState->KeyDigest);
    w.Put(r + recordSize - 2, 2, extSize);
  }

  UINT8 signature[4];
  WriteU32(signature, NVAR_SIGNATURE);
  w.Put(r, 4, signature);

  device->EndWrite(d, device, store.Begin, store.Size);  // its own result is not looked at
  if (w.Ok()) {
    store.FreePtr = r + recordSize;
    store.LastRecordSize = recordSize;
    return EFI_SUCCESS;
  }
  RecoverFreePointer(store, w.Stop(), recordSize, r);
  return EFI_DEVICE_ERROR;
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
                              const AuthState* authState, VarStore& store, const StoreDevice* device) {
  if (headRecord == nullptr || tailRecord == nullptr || device == nullptr ||
      (data == nullptr && dataSize != 0))
    return EFI_INVALID_PARAMETER;
  bool auth = (attributes & AUTH_ATTRIBUTES) != 0;
  UINT8 headFlags = RecordFlags(headRecord);
  // The continuation cannot change what the head says.
  if (((headFlags & NVAR_FLAG_RUNTIME) != 0) != ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) ||
      ((store.Kind & VARSTORE_NON_VOLATILE) != 0) != ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) ||
      ((headFlags & NVAR_FLAG_HW_ERROR_RECORD) != 0) !=
          ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) ||
      ((headFlags & NVAR_FLAG_AUTH_WRITE) != 0) != auth)
    return EFI_INVALID_PARAMETER;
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
  UINT64 size = HEADER_SIZE;
  if ((append && !Add(size, currentSize)) || !Add(size, dataSize) ||
      !Add(size, auth ? EXT_CONT_AUTH_SIZE : 0))
    return EFI_OUT_OF_RESOURCES;
  if (size > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;  // would not fit the Size field
  if (!Fits(store, size)) return EFI_OUT_OF_RESOURCES;
  UINT8* r = store.FreePtr;
  if (r <= tailRecord || UINT64(r - tailRecord) > MAX_NEXT) return EFI_OUT_OF_RESOURCES;
  // The link can only be programmed into a Next field that is still all ones.  A
  // chain end whose Next is programmed (it leads to a record that is no longer
  // well-formed) cannot take one: a compaction rewrites the chain as one record.
  if (RecordNext(tailRecord) != NVAR_NEXT_NONE) return EFI_OUT_OF_RESOURCES;
  UINT16 recordSize = UINT16(size);

  RecordWrites w(d, device, r);
  if (!device->BeginWrite(d, device, store.Begin, store.Size)) w.Fail();
  UINT8 header[HEADER_SIZE];
  WriteU32(header, 0xFFFFFFFF);
  WriteU16(header + 4, recordSize);
  WriteU24(header + 6, NVAR_NEXT_NONE);
  header[9] = flags;
  w.Put(r, HEADER_SIZE, header);
  UINT8* at = r + NVAR_DATA_ONLY_OFFSET;
  if (append && currentSize != 0) w.Put(at, currentSize, current);
  if (append) at += currentSize;
  if (dataSize != 0) w.Put(at, dataSize, data);
  at += dataSize;
  if (auth) {
    UINT8 extFlags = 0;
    UINT8 stamp[8];
    WriteU64(stamp, authState->Stamp);
    UINT8 extSize[2];
    WriteU16(extSize, EXT_CONT_AUTH_SIZE);
    w.Put(at, 1, &extFlags);
    w.Put(at + EXT_STAMP_OFFSET, 8, stamp);
    w.Put(r + recordSize - 2, 2, extSize);
  }
  UINT8 signature[4];
  WriteU32(signature, NVAR_SIGNATURE);
  w.Put(r, 4, signature);
  bool recordDone = w.Ok();
  // Last, the link: one 3-byte write into a Next field that is still all ones.
  UINT8 link[3];
  const UINT32 distance = UINT32(r - tailRecord);
  WriteU24(link, distance);
  UINT8* tailNext = tailRecord + offsetof(NvarHeader, Next);
  if (recordDone && !w.PutOutside(tailNext, 3, link)) {
    // Did part of the link reach the flash?  The image shows what the flash holds
    // (the device re-read it).  A Next that is neither none nor the link points
    // past the free pointer: the tail is no longer a record and the variable, or
    // with its first record the whole store, would vanish.  The continuation is
    // complete, so the same bytes are programmed once more: that only clears the
    // bits still set and completes the link.  A Next still all ones (nothing
    // landed) keeps the old value, as any failed write does.
    UINT32 next = RecordNext(tailRecord);
    if (next != NVAR_NEXT_NONE && next != distance) (void)device->WriteBytes(d, device, tailNext, 3, link);
  }

  device->EndWrite(d, device, store.Begin, store.Size);
  if (w.Ok()) {
    store.FreePtr = r + recordSize;
    store.LastRecordSize = recordSize;
    return EFI_SUCCESS;
  }
  RecoverFreePointer(store, w.Stop(), recordSize, recordDone ? tailRecord : headRecord);
  return EFI_DEVICE_ERROR;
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
  for (UINT32 i = 0; i < HEADER_SIZE; ++i)
    if (p[i] != 0xFF) return false;
  return true;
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
  if ((lastFlags & (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY)) != (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY) ||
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
  bool ok = device->BeginWrite(d, device, store.Begin, store.Size);
  ok = ok && device->WriteBytes(d, device, tail + offsetof(NvarHeader, Next), 3, bytes);
  device->EndWrite(d, device, store.Begin, store.Size);  // its own result is not looked at
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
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
  AuthState auth = {};
  ReadRecordAuthInfo(head, &fromStore, &auth);
  bool authHead = (RecordFlags(head) & NVAR_FLAG_AUTH_WRITE) != 0;
  s = WriteNewRecord(d, name, guid, attributes, size, buffer, toStore, head, authHead ? &auth : nullptr,
                     nullptr, 0);
  ScratchGive(d, buffer);
  return s;
}
