// GetVariable, GetVariableInternal, GetNextVariableName and name enumeration
// (see store/lookup.h).
#include "store/lookup.h"

#include "state/driver.h"
#include "store/name_index.h"

namespace {

inline UINT32 ListCount(const Driver& d) {
  UINT32 n = d.Store.List.Count;
  return n < STORE_LIST_CAPACITY ? n : STORE_LIST_CAPACITY;
}

inline bool Visible(const UINT8* head, bool runtimeOnly) {
  return !runtimeOnly || (RecordFlags(head) & NVAR_FLAG_RUNTIME);
}

// The next live head after record that runtime-only mode does not hide.
UINT8* NextVisible(UINT8* record, const VarStore& store, bool runtimeOnly) {
  UINT8* r = NextVariable(record, store);
  while (r != nullptr && !Visible(r, runtimeOnly)) r = NextVariable(r, store);
  return r;
}

// The entry of d's StoreList that `store` is, when it is one.
bool EntryOf(const Driver* d, const VarStore& store, UINT32* index) {
  if (d == nullptr) return false;
  const UINTN first = reinterpret_cast<UINTN>(d->Store.List.Entries);
  const UINTN at = reinterpret_cast<UINTN>(&store);
  if (at < first || at >= first + sizeof(d->Store.List.Entries)) return false;
  *index = UINT32((at - first) / sizeof(VarStore));
  return true;
}

// Whether one of the stores before `n` holds a live head of the same variable:
// the name index tells when it can, else the stores are walked.
bool HeldByEarlierStore(Driver* d, const UINT8* record, const VarStore& store, const VarStore* stores,
                        UINT32 n) {
  if (d != nullptr && stores == d->Store.List.Entries) {
    bool answered = false;
    const bool held = NameIndexHeldBefore(*d, record, n, &answered);
    if (answered) return held;
  }
  for (UINT32 j = 0; j < n; ++j) {
    const VarStore& earlier = stores[j];
    for (UINT8* h = FirstVariable(earlier); h != nullptr; h = NextVariable(h, earlier)) {
      if (SameVariable(record, store, h, earlier)) return true;
    }
  }
  return false;
}

// FindVariableInStore, answered by the name index when it can tell.
UINT8* FindInStore(Driver* d, const CHAR16* name, const EFI_GUID* guid, const VarStore& store) {
  UINT32 entry;
  if (EntryOf(d, store, &entry)) {
    bool answered = false;
    UINT8* head = NameIndexFindInStore(*d, name, guid, entry, &answered);
    if (answered) return head;
  }
  return FindVariableInStore(name, guid, nullptr, store);
}

// FindNextVariableInStore, with d's name index (d optional) finding a given
// name that is not the store's EnumCursor.
EFI_STATUS FindNext(Driver* d, const CHAR16* name, const EFI_GUID* guid, VarStore& store,
                    bool runtimeOnly, UINT8** record) {
  if (guid == nullptr || name == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* candidate;
  if (NameChar(name, 0) == 0) {
    candidate = FirstVariable(store);
  } else {
    // The caller usually passes back the name it was given last: no search then.
    UINT8* given = store.EnumCursor;
    if (given == nullptr || !IsWellFormedRecord(given, store) ||
        !MatchVariable(given, name, guid, nullptr, store))
      given = FindInStore(d, name, guid, store);
    if (given == nullptr) return EFI_INVALID_PARAMETER;
    if (!Visible(given, runtimeOnly)) return EFI_INVALID_PARAMETER;
    candidate = NextVariable(given, store);
  }
  while (candidate != nullptr && !Visible(candidate, runtimeOnly))
    candidate = NextVariable(candidate, store);
  if (candidate == nullptr) {
    store.EnumCursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *record = candidate;
  return EFI_SUCCESS;
}

}  // namespace

// ---- GetVariable ----------------------------------------------------------------

EFI_STATUS GetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                       UINTN* dataSize, void* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  if (const GetHook* hook = d.Store.GetHookChain) {
    for (; *hook != nullptr; ++hook) {
      EFI_STATUS s = (*hook)(d, name, guid, attributes, dataSize, data);
      if (s != EFI_UNSUPPORTED) return s;  // the first hook that claims the request answers it
    }
  }
  return GetVariableInternal(d, name, guid, attributes, dataSize, data);
}

EFI_STATUS GetVariableInternal(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                               UINT32* attributes, UINTN* dataSize, void* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  UINTN nameSize = 0;
  UINT8* head = nullptr;
  UINT8* end = nullptr;
  VarStore* store = nullptr;
  if (!FindVariable(d, name, guid, &nameSize, &head, &end, &store, nullptr, nullptr, nullptr))
    return EFI_NOT_FOUND;
  // Only the first copy counts: a hidden one is not replaced by a later store's copy.
  if (!Visible(head, RuntimeOnly(d))) return EFI_NOT_FOUND;
  // The value is read from the cached chain end on.
  EFI_STATUS status =
      ReadVariableValue(end != nullptr ? end : head, nameSize, nullptr, dataSize, data, *store);
  if ((EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) || attributes == nullptr) return status;
  // Attributes come with the value and with the size needed.
  EFI_STATUS attributesRead = RecordAttributes(head, *store, attributes);
  return EFI_ERROR(attributesRead) ? attributesRead : status;
}

// ---- enumeration ----------------------------------------------------------------

EFI_STATUS FindNextVariableInStore(const CHAR16* name, const EFI_GUID* guid, VarStore& store,
                                   bool runtimeOnly, UINT8** record) {
  return FindNext(nullptr, name, guid, store, runtimeOnly, record);
}

EFI_STATUS EmitVariableName(UINT8* record, CHAR16* name, UINTN* nameSize, EFI_GUID* guid,
                            VarStore& store, bool runtimeOnly) {
  if (record == nullptr || nameSize == nullptr || name == nullptr || guid == nullptr)
    return EFI_INVALID_PARAMETER;
  UINT64 chars = 0;
  while (!StoredNameChars(record, store, &chars)) {
    record = NextVisible(record, store, runtimeOnly);
    if (record == nullptr) return EFI_NOT_FOUND;
  }
  // Always UCS-2 for the caller, also for one-byte names.
  UINT64 needed = 2 * (chars + 1);
  UINTN given = *nameSize;
  *nameSize = needed;
  if (needed > given) return EFI_BUFFER_TOO_SMALL;
  CopyStoredName(record, chars, name);
  CopyMem(guid, RecordGuid(record, store), sizeof(EFI_GUID));
  store.EnumCursor = record;
  return EFI_SUCCESS;
}

EFI_STATUS NextVariableNameInStore(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VarStore& store) {
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* record = nullptr;
  EFI_STATUS s = FindNextVariableInStore(name, guid, store, false, &record);
  if (EFI_ERROR(s)) return s;
  return EmitVariableName(record, name, nameSize, guid, store, false);
}

EFI_STATUS NextVariableName(Driver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid, UINT32 count,
                            VarStore* stores, UINT32* index, bool runtimeOnly) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (stores == nullptr) count = 0;
  UINT16 first = NameChar(name, 0);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  UINT32 n = 0;
  if (index != nullptr) {
    if (first == 0) *index = 0;  // an enumeration starts over
    n = *index;
  }
  while (n < count) {
    VarStore& store = stores[n];
    UINT8* record = nullptr;
    status = FindNext(d, name, guid, store, runtimeOnly, &record);
    if (!EFI_ERROR(status) && (store.Kind & VARSTORE_SKIP_SHADOWED) && n > 0) {
      // Names an earlier store already yielded are not yielded again.
      while (HeldByEarlierStore(d, record, store, stores, n)) {
        record = NextVisible(record, store, runtimeOnly);
        if (record == nullptr) {
          store.EnumCursor = nullptr;
          status = EFI_NOT_FOUND;
          break;
        }
      }
    }
    if (!EFI_ERROR(status)) {
      status = EmitVariableName(record, name, nameSize, guid, store, runtimeOnly);
      if (status != EFI_NOT_FOUND) {
        if (EFI_ERROR(status)) PutNameChar(name, 0, first);  // the caller's name as it came
        if (index != nullptr) *index = n;
        return status;
      }
      store.EnumCursor = nullptr;
    }
    if (status == EFI_NOT_FOUND) {
      // Store n has no more names: the next store is enumerated from its beginning.
      PutNameChar(name, 0, 0);
    } else if (index != nullptr && n != 0 && n == *index) {
      // The given name is not in the store the last answer came from: search all stores.
      *index = 0;
      n = 0;
      continue;
    }
    ++n;
  }
  if (index != nullptr) *index = 0;
  return status;
}

EFI_STATUS GetNextVariableName(Driver& d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must end within its nameSize bytes; only those bytes are read.
  if (NameSize(name, *nameSize) > *nameSize) return EFI_INVALID_PARAMETER;
  StoreList& list = d.Store.List;
  return NextVariableName(&d, nameSize, name, guid, ListCount(d), list.Entries,
                          &list.NextNameStoreIndex, RuntimeOnly(d));
}

// ---- published entries ------------------------------------------------------------

EFI_STATUS EFIAPI GetVariableEntry(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                   UINTN* dataSize, void* data) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return GetVariable(*d, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI GetNextVariableNameEntry(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  Driver* d = ServingDriver();
  if (d == nullptr) return EFI_NOT_READY;
  return GetNextVariableName(*d, nameSize, name, guid);
}
