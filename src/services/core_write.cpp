#include "services/core_write.h"

#include "platform/mem.h"
#include "platform/private_copy.h"
#include "platform/ucs2.h"
#include "secureboot/auth_write.h"
#include "services/attribute_rules.h"
#include "services/defaults_image.h"
#include "state/driver.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/record.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/copy_back.h"
#include "writer/protected_lists.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"
#include "writer/store_track.h"

namespace {

// ---- the request and what the lookup found -------------------------------------

struct Request {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT32 Attributes;
  UINTN DataSize;  // as CheckAuthenticatedWrite left it
  // The data; CheckAuthenticatedWrite may advance it past the
  // authentication descriptor and merge appended signature lists in place (an
  // append points it at a private copy first).
  void* Data;

  // The lookup.
  UINT8* CurrentHead = nullptr;  // head in a writable store, or null
  UINT8* CurrentEnd = nullptr;   // newest record of its chain
  UINTN CurrentNameSize = 0;
  VarStore* FirstStore = nullptr;  // store of the first copy (may be a defaults store)
  UINT8* FirstHead = nullptr;
  VarStore* Target = nullptr;

  const UINT8* ExistingData = nullptr;
  UINTN ExistingSize = 0;
  AuthState Auth = {};

  // The decisions.
  UINT64 NewSize = 0;
  bool Appends = false;
  bool IsDefaults = false;
};

bool Has(UINT32 attributes, UINT32 bit) { return (attributes & bit) != 0; }

// Either authenticated-write kind: the record carries a trailer.
bool Authenticated(UINT32 attributes) {
  return Has(attributes, EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                             EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
}

// The smallest record any path could write for this request: a continuation
// for an update, a head with a one-byte GUID index and the shortest name form
// for a create.  Larger than the 16-bit Size field allows: no path can succeed.
bool RecordCanExist(const Request& r) {
  const bool authenticated = Authenticated(r.Attributes);
  const UINT64 prefix = (r.Appends && r.ExistingData != nullptr) ? r.ExistingSize : 0;
  const UINT64 size = r.CurrentHead != nullptr
                          ? ContinuationRecordSize(prefix, r.NewSize, authenticated)
                          : HeadRecordSize(StoredNameOf(r.Name), /*inlineGuid=*/false, prefix,
                                           r.NewSize, authenticated);
  return size <= NVAR_MAX_SIZE;
}

// ---- lookup ----------------------------------------------------------------------

// Steps of one lookup pass; EFI_SUCCESS when the target store is known.
EFI_STATUS LookUp(Driver& d, Request& r) {
  r.CurrentHead = r.CurrentEnd = r.FirstHead = nullptr;
  r.ExistingData = nullptr;
  r.CurrentNameSize = r.ExistingSize = 0;
  r.FirstStore = r.Target = nullptr;
  r.Auth = {};

  UINT8* firstEnd = nullptr;
  VarStore* currentStore = nullptr;
  UINTN nameSize = 0;
  // Whether it is found shows in the outputs, which are null when it is not.
  (void)FindVariable(d, r.Name, r.Guid, &nameSize, &r.FirstHead, &firstEnd, &r.FirstStore,
                     &r.CurrentHead, &r.CurrentEnd, &currentStore);
  StoreList& list = d.Store.List;
  const bool bs = Has(r.Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  const bool nv = Has(r.Attributes, EFI_VARIABLE_NON_VOLATILE);

  if (r.CurrentHead != nullptr && currentStore != nullptr) {
    if (RuntimeOnly(d) && (RecordFlags(r.CurrentHead) & NVAR_FLAG_RUNTIME) == 0) {
      return Refuse(d, STATUS_REFUSED_STORED_ATTRIBUTES, EFI_INVALID_PARAMETER);
    }
    // A variable cannot move between the non-volatile and the volatile store
    // by being rewritten.
    if (bs && currentStore != (nv ? list.NvStore : list.VolatileStore))
      return Refuse(d, STATUS_REFUSED_STORED_ATTRIBUTES, EFI_INVALID_PARAMETER);
    // The stored name's size in this record's own form.
    if (!MatchVariable(r.CurrentHead, r.Name, r.Guid, &r.CurrentNameSize, *currentStore)) {
      return EFI_ABORTED;
    }
    ReadRecordAuthInfo(r.CurrentHead, currentStore, &r.Auth);
    // The lookup already walked the chain: read the value from its end rather
    // than walking a long update chain again.
    UINT8* end = r.CurrentEnd != nullptr ? r.CurrentEnd : r.CurrentHead;
    r.ExistingData = GetVariableData(end, r.CurrentNameSize, &r.ExistingSize, *currentStore);
    if (r.ExistingData == nullptr) return EFI_ABORTED;
    r.Target = currentStore;
  } else {
    r.CurrentHead = nullptr;
    if (r.FirstHead != nullptr && r.FirstStore != nullptr) {
      // A volatile variable may not shadow a default.
      if (bs && !nv) return Refuse(d, STATUS_REFUSED_STORED_ATTRIBUTES, EFI_INVALID_PARAMETER);
      UINTN firstNameSize = 0;
      if (!MatchVariable(r.FirstHead, r.Name, r.Guid, &firstNameSize, *r.FirstStore)) {
        return EFI_ABORTED;
      }
      ReadRecordAuthInfo(r.FirstHead, r.FirstStore, &r.Auth);
      r.ExistingData = GetVariableData(r.FirstHead, firstNameSize, &r.ExistingSize, *r.FirstStore);
      if (r.ExistingData == nullptr) return EFI_ABORTED;
    }
    r.Target = nv ? list.NvStore : list.VolatileStore;
    if (r.Target == nullptr) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// ---- deletion ----------------------------------------------------------------------

EFI_STATUS Delete(Driver& d, Request& r) {
  if (r.CurrentHead == nullptr) return EFI_NOT_FOUND;  // a default cannot be deleted
  if (d.BootServicesEnded && (r.Target->Kind & VARSTORE_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (r.IsDefaults) return EFI_WRITE_PROTECTED;
  const StoreDevice* device = r.Target->Device;
  if (device == nullptr) return EFI_UNSUPPORTED;

  // One byte: the head's flags with the valid bit cleared.  No free space is
  // programmed, so none is checked.
  const LiveShare share = LiveShareOf(r.CurrentHead, r.CurrentEnd, *r.Target);
  UINT8* flagsByte = r.CurrentHead + offsetof(NvarHeader, Flags);
  const UINT8 cleared = UINT8(*flagsByte & ~NVAR_FLAG_VALID);
  if (!device->BeginWrite(d, device, flagsByte, 1)) return EFI_DEVICE_ERROR;
  NoteImageChange(d, flagsByte, 1);
  const DeviceStatus written = device->WriteBytes(d, device, flagsByte, 1, &cleared);
  // The byte was cleared or it was not: closing the medium changes neither.
  (void)device->EndWrite(d, device, flagsByte, 1);
  // A cleared byte that was reported failed is a deletion all the same.
  if (!IsLiveHead(r.CurrentHead)) FiguresRemove(d, *r.Target, share);
  if (!written) return EFI_DEVICE_ERROR;

  // The target's copy leaves the index; a default keeps its own node and answers again.
  NameIndexRemove(d, r.Name, r.Guid, *r.Target);
  return EFI_SUCCESS;
}

// ---- compaction --------------------------------------------------------------------
//
// The variable being written is kept out of both passes by name and GUID, in
// the keep filter and in the squeeze's carry-over of "BootOrder" and its boot
// options; its new value is added to the copy afterwards.  Its record is never
// touched, so a compaction that fails before the commit leaves the store as it
// was, and a failed commit leaves no stale address to repair.

// The keep filter's context in both passes: the pass's keep chain (null: keep
// everything else), the variable being written, which neither pass copies,
// and the store being copied.  Dropped counts the variables the squeeze leaves out.
struct PassKeep {
  const KeepPredicate* Chain;
  const CHAR16* WrittenName;
  const EFI_GUID* WrittenGuid;
  const VarStore* Source;
  mutable UINT32 Dropped;
};

bool IsBeingWritten(const PassKeep& keep, const CHAR16* name, const EFI_GUID* guid) {
  return name != nullptr && guid != nullptr && GuidEquals(guid, keep.WrittenGuid) &&
         NameEquals(name, keep.WrittenName);
}

// Whether the caller of the write could not have deleted the variable itself:
// an authenticated variable takes a signed write, a variable of the enforced
// lock list none at all, and after ExitBootServices a variable without
// runtime access is out of the caller's reach.  The squeeze keeps them.
bool CallerCannotDelete(Driver& d, const VarStore& source, const CHAR16* name,
                        const EFI_GUID* guid) {
  if (EFI_ERROR(CheckVariableLockList(d, name, guid))) return true;
  const StoreList& list = d.Store.List;
  UINT8* head = nullptr;
  bool answered = false;
  if (&source >= list.Entries && &source < list.Entries + list.Count)
    head = NameIndexFindInStore(d, name, guid, UINT32(&source - list.Entries), &answered);
  if (!answered) head = FindVariableInStore(name, guid, nullptr, source);
  if (head == nullptr) return false;
  const UINT8 flags = RecordFlags(head);
  if ((flags & NVAR_FLAG_AUTH_WRITE) != 0) return true;
  return d.BootServicesEnded && (flags & NVAR_FLAG_RUNTIME) == 0;
}

bool KeepDuringWrite(Driver& d, const void* context, const CHAR16* name, const EFI_GUID* guid) {
  const PassKeep& keep = *static_cast<const PassKeep*>(context);
  if (IsBeingWritten(keep, name, guid)) return false;
  if (keep.Chain == nullptr || AnyKeepFilter(d, keep.Chain, name, guid)) return true;
  if (CallerCannotDelete(d, *keep.Source, name, guid)) return true;
  ++keep.Dropped;
  return false;
}

// The squeeze's carry-over, with a copy accessor that leaves the variable being
// written behind (as a copy that the target already holds).  The copy hands
// its hooks the keep filter's context.
EFI_STATUS CopyToTargetExceptWritten(Driver& d, const CarryOverStores* stores, const CHAR16* name,
                                     const EFI_GUID* guid) {
  if (IsBeingWritten(*static_cast<const PassKeep*>(stores->FilterContext), name, guid)) {
    return EFI_ALREADY_STARTED;
  }
  return CopyToTargetStore(d, stores, name, guid);
}
EFI_STATUS SqueezeCarryOverExceptWritten(Driver& d, const CarryOverStores* stores,
                                         GetFromSourceFn getFromSource, CopyToTargetFn) {
  return RunCarryOverHooks(d, SqueezeCarryOverChain, stores, getFromSource,
                           CopyToTargetExceptWritten);
}
constexpr CarryOverHook kSqueezeCarryOver[] = {SqueezeCarryOverExceptWritten, nullptr};

EFI_STATUS CompactPasses(Driver& d, Request& r, EFI_STATUS reason);

// Passes 0 (full) and 1 (squeeze), then the failure exit.  `reason` is the
// status that sent the write here: an error of the in-place write, or
// EFI_SUCCESS when the free space was not clean.
EFI_STATUS Compact(Driver& d, Request& r, EFI_STATUS reason) {
  EFI_STATUS status = CompactPasses(d, r, reason);
  if (EFI_ERROR(status)) {
    // Before the commit nothing was written; after a failed commit the store
    // is reloaded from its medium.
    (void)CheckAndRecoverStore(d, r.Target);
  }
  return status;
}

EFI_STATUS CompactPasses(Driver& d, Request& r, EFI_STATUS reason) {
  const void* prefix = r.Appends ? r.ExistingData : nullptr;
  const UINT64 prefixSize = prefix != nullptr ? r.ExistingSize : 0;
  const bool authenticated = Authenticated(r.Attributes);
  EFI_STATUS status = reason;

  for (int pass = 0; pass < 2; ++pass) {
    const PassKeep keep = {pass == 0 ? nullptr : SqueezeKeepChain, r.Name, r.Guid, r.Target, 0};
    const CarryOverHook* hooks = pass == 0 ? nullptr : kSqueezeCarryOver;
    VarStore image = {};
    EFI_STATUS built = BuildCompactedStore(d, *r.Target, KeepDuringWrite, &keep, image, hooks);
    if (EFI_ERROR(built)) return EFI_ERROR(reason) ? reason : built;

    // The new value goes into the copy; an append gets the old data in front.
    status = WriteNewRecord(d, r.Name, r.Guid, r.Attributes, r.NewSize, r.Data, image, nullptr,
                            authenticated ? &r.Auth : nullptr, prefix, prefixSize);
    if (status == EFI_OUT_OF_RESOURCES) {
      ScratchGive(d, image.Begin);
      // A large growth of an unprotected variable does not squeeze others out.
      // A shrinking write wraps to a huge growth: it counts as large.
      const UINT64 growth = r.NewSize - r.ExistingSize;
      if (growth >= SQUEEZE_GROWTH_LIMIT && r.NewSize >= SQUEEZE_MIN_SIZE &&
          !MatchNameGuidList(CarryOverList, r.Name, r.Guid) &&
          !MatchNameGuidList(SqueezeKeepList, r.Name, r.Guid)) {
        return status;
      }
      // The driver's own write drops nothing to fit: it is skipped.
      if (pass == 0 && d.Services.OwnWriteDepth > 0) {
        ReportStatus(d, STATUS_REFUSAL_TYPE, STATUS_OWN_WRITE_SKIPPED, /*always=*/true);
        return status;
      }
      continue;  // after pass 0 the squeeze; after pass 1 the failure exit
    }
    if (EFI_ERROR(status)) {
      ScratchGive(d, image.Begin);
      return status;
    }
    if (r.Target->Device == nullptr) {
      ScratchGive(d, image.Begin);
      return EFI_UNSUPPORTED;
    }
    // A store edited offline takes no squeeze: the write fits only by one.
    if (pass == 1 && keep.Dropped != 0 && (d.Store.List.StoreFlags & STORE_FLAG_NO_SQUEEZE) != 0) {
      ScratchGive(d, image.Begin);
      return Refuse(d, STATUS_REFUSED_SQUEEZE, EFI_OUT_OF_RESOURCES);
    }
    // The commit rescans the store, re-opens the defaults stores and rebuilds the NameIndex.
    status = CommitCompactedStore(d, *r.Target, image, r.Target->Device);
    ScratchGive(d, image.Begin);
    // The variables left out are gone once the store holds the copy: served
    // from it, whether or not the medium took it.
    if (pass == 1 && (!EFI_ERROR(status) || d.Writer.UnwrittenStore == r.Target)) {
      for (UINT32 i = 0; i < keep.Dropped; ++i)
        ReportStatus(d, STATUS_REFUSAL_TYPE, STATUS_SQUEEZE_DROPPED, /*always=*/true);
    }
    return status;
  }
  return status;
}

// ---- create and update ---------------------------------------------------------------

// The in-place write left its status; decide whether compaction may still help.
bool CompactionMayHelp(Driver& d, EFI_STATUS status, const VarStore& target) {
  if (status == EFI_OUT_OF_RESOURCES) return true;
  // A failed flash write that left bytes behind: a compaction rewrites the
  // store without the debris.
  return status == EFI_DEVICE_ERROR && !FreeSpaceWritable(d, target);
}

EFI_STATUS Create(Driver& d, Request& r, bool inPlace) {
  // An append of nothing changes no value: a variable that does not exist is
  // not created.  (An authenticated one records a later timestamp; its check
  // decided that the write goes ahead.)
  if (r.Appends && r.NewSize == 0 && !Authenticated(r.Attributes)) return EFI_SUCCESS;
  // A value equal to its default is not stored.
  if (r.ExistingData != nullptr && !r.Appends && r.ExistingSize == r.NewSize &&
      CompareMem(r.ExistingData, r.Data, r.NewSize) == 0) {
    return EFI_SUCCESS;
  }
  if (!inPlace) return Compact(d, r, EFI_SUCCESS);

  const bool authenticated = Authenticated(r.Attributes);
  // Appending to a variable that exists only as a default appends to the
  // default's value, as the compaction path does.
  const void* prefix = r.Appends ? r.ExistingData : nullptr;
  const UINT64 prefixSize = prefix != nullptr ? r.ExistingSize : 0;
  UINT8* record = r.Target->FreePtr;
  EFI_STATUS status =
      WriteNewRecord(d, r.Name, r.Guid, r.Attributes, r.NewSize, r.Data, *r.Target, nullptr,
                     authenticated ? &r.Auth : nullptr, prefix, prefixSize);
  if (EFI_ERROR(status)) {
    if (CompactionMayHelp(d, status, *r.Target)) return Compact(d, r, status);
    // Did the record land although the medium reported a failure?  Then it is
    // a variable of the store like any other and the index must know it, or
    // the next write would create a second copy and a store walk would find
    // the older one.  The failure is still reported.
    const bool landed = IsWellFormedRecord(record, *r.Target) &&
                        MatchVariable(record, r.Name, r.Guid, nullptr, *r.Target);
    if (!landed) return status;
  }
  FiguresAdd(d, *r.Target, LiveShareOf(record, record, *r.Target));

  if (r.IsDefaults) {
    RelocateDefaultsStores(d);
    RebuildNameIndex(d);
  } else {
    // The target's new copy; a default of the variable keeps its own node, and
    // the list order decides which copy reads answer.
    NameIndexUpdate(d, record, *r.Target);
  }
  return status;
}

EFI_STATUS Update(Driver& d, Request& r, bool inPlace) {
  if (r.IsDefaults) {
    // An append would make the current image followed by the new bytes the
    // new defaults store, an image the check below never sees (the GUID
    // table at its end would re-label the current records).  Any append
    // grows the image, and an empty one fails the check as an empty image
    // would, so none is accepted.
    if (r.Appends) return Refuse(d, STATUS_REFUSED_DEFAULTS_APPEND, EFI_ACCESS_DENIED);
    EFI_STATUS status = ValidateDefaultsStoreImage(d, r.Name, r.NewSize, r.Data);
    if (EFI_ERROR(status)) return status;
  }
  // Refused on both paths alike, whatever the state of the free space: a
  // compaction must not silently change a variable's attributes.
  if (!AttributesAgreeWithRecord(r.CurrentHead, *r.Target, r.Attributes)) {
    return Refuse(d, STATUS_REFUSED_STORED_ATTRIBUTES, EFI_INVALID_PARAMETER);
  }
  if (!inPlace) return Compact(d, r, EFI_SUCCESS);
  const StoreDevice* device = r.Target->Device;
  if (device == nullptr) return EFI_UNSUPPORTED;

  const bool authenticated = Authenticated(r.Attributes);
  const LiveShare before = LiveShareOf(r.CurrentHead, r.CurrentEnd, *r.Target);
  EFI_STATUS status =
      UpdateVariableData(d, r.CurrentHead, r.CurrentNameSize, r.Attributes, r.NewSize, r.Data,
                         r.CurrentEnd, authenticated ? &r.Auth : nullptr, *r.Target, device);
  // The chain end now: the new continuation once it is linked.
  UINT8* end = ChainEnd(r.CurrentEnd, *r.Target);
  if (EFI_ERROR(status)) {
    if (CompactionMayHelp(d, status, *r.Target)) return Compact(d, r, status);
    // A continuation linked although the medium reported a failure is the
    // current value: the defaults stores must view it.  The failure is still reported.
    const bool landed = end != r.CurrentEnd;
    if (!landed) return status;
  }
  if (end != r.CurrentEnd) {
    FiguresRemove(d, *r.Target, before);
    FiguresAdd(d, *r.Target, LiveShareOf(r.CurrentHead, end, *r.Target));
  }
  if (r.IsDefaults) {
    RelocateDefaultsStores(d);
    RebuildNameIndex(d);
  }
  return status;
}

EFI_STATUS CoreWrite(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                     UINT64 dataSize, const void* data, WriteGate gate, WriteOrigin origin) {
  if (dataSize > CORE_WRITE_MAX_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = ValidateSetRequest(d, name, guid, attributes, dataSize, data, origin);
  if (EFI_ERROR(status)) return status;
  status = CheckVariableLockList(d, name, guid);
  if (EFI_ERROR(status)) return Refuse(d, STATUS_REFUSED_LOCK_LIST, status);

  Request r;
  r.Name = name;
  r.Guid = guid;
  r.Attributes = attributes;
  r.DataSize = dataSize;
  r.Data = const_cast<void*>(data);

  // At most two lookup passes: a store rebuilt under us makes every record
  // address stale, so the lookup is repeated once.
  for (int pass = 0;; ++pass) {
    status = LookUp(d, r);
    if (EFI_ERROR(status)) return status;
    status = CheckAndRecoverStore(d, r.Target);
    if (EFI_ERROR(status)) return status;
    if (status == EFI_SUCCESS) break;
    if (pass + 1 >= 2) return EFI_DEVICE_ERROR;  // rebuilt on both passes
  }

  if (NameSize(name, r.Target->Size) > r.Target->Size) return EFI_OUT_OF_RESOURCES;

  // An authenticated append is merged into the data in place: the merge works on
  // a private copy, so that an SMM caller's own buffer is never changed.
  PrivateCopy copy(d.Platform);
  if (Has(attributes, EFI_VARIABLE_APPEND_WRITE) && Authenticated(attributes) && r.DataSize != 0) {
    status = copy.Take(r.Data, r.DataSize);
    if (EFI_ERROR(status)) return status;
    r.Data = copy.Bytes();
  }
  status = CheckAuthenticatedWrite(d, name, guid, &attributes, &r.Data, &r.DataSize, r.ExistingData,
                                   r.ExistingSize, &r.Auth);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;  // nothing new to write
  if (EFI_ERROR(status)) return status;

  r.NewSize = attributes != 0 ? r.DataSize : 0;
  r.IsDefaults = IsDefaultsVariable(name, guid);
  r.Appends = Has(attributes, EFI_VARIABLE_APPEND_WRITE);

  const bool deletes =
      (!r.Appends && r.NewSize == 0) || !Has(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  if (gate != nullptr) {
    status = gate(d, r.CurrentHead != nullptr, deletes);
    if (EFI_ERROR(status)) return status;
  }
  if (deletes) return Delete(d, r);

  // No record of this size can exist: refuse before any store is rewritten for nothing.
  if (!RecordCanExist(r)) return EFI_OUT_OF_RESOURCES;
  // The free space as verified before, and kept since: no store walk.
  const bool inPlace = FreeSpaceWritable(d, *r.Target);
  return r.CurrentHead == nullptr ? Create(d, r, inPlace) : Update(d, r, inPlace);
}

}  // namespace

EFI_STATUS CoreSetVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                           UINT64 dataSize, const void* data) {
  return CoreWrite(d, name, guid, attributes, dataSize, data, nullptr, WriteOrigin::Caller);
}

EFI_STATUS CoreSetVariableGated(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                UINT32 attributes, UINT64 dataSize, const void* data,
                                WriteGate gate) {
  return CoreWrite(d, name, guid, attributes, dataSize, data, gate, WriteOrigin::Caller);
}

EFI_STATUS CoreSetDriverStateVariable(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                      UINT32 attributes, UINT64 dataSize, const void* data) {
  const OwnWriteScope own(d);
  return CoreWrite(d, name, guid, attributes, dataSize, data, nullptr, WriteOrigin::DriverState);
}
