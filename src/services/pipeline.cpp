#include "services/pipeline.h"

#include "services/attribute_rules.h"
#include "services/core_write.h"
#include "services/set_hooks.h"
#include "services/superio.h"
#include "state/driver.h"
#include "store/lock_list.h"
#include "writer/copy_back.h"
#include "writer/status_codes.h"

namespace {

// Step 8: the peer's copies of the images the request can have changed.
// claimedByHook: a pre-set hook handled the request.  The Secure Boot hooks
// change variables of the other store as well ("SetupMode" and "VendorKeys"
// after a key write, "SecureBootSetup" after "SecureBootEnable"), so both
// images are copied: the request's attributes alone would leave the peer's
// copy of the other store stale.
void CopyBackAfterWrite(Driver& d, UINT32 attributes, UINT64 dataSize, bool claimedByHook) {
  if (!CopyBackAllowed(d)) return;
  bool wroteData = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || dataSize != 0;
  if (wroteData && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && !claimedByHook) {
    bool nv = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    CopyBackStores(d, nv, !nv);
  } else {
    // A deletion, or attributes without boot-service access (a deletion for
    // the core write): the variable may have lived in either store.
    CopyBackStores(d, true, true);
  }
}

}  // namespace

EFI_STATUS SetVariablePipeline(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                               UINT32 attributes, UINT64 dataSize, const void* data) {
  EFI_STATUS status = ValidateSetRequest(d, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;
  status = CheckVariableLockList(d, name, guid);
  if (EFI_ERROR(status)) return Refuse(d, STATUS_REFUSED_LOCK_LIST, status);

  SuperIoBeforeWrite(d);

  const PreSetHook* setHooks = d.Services.SetHooks != nullptr ? d.Services.SetHooks : SetHookChain;
  const PostSetHook* postSetHooks =
      d.Services.PostSetHooks != nullptr ? d.Services.PostSetHooks : PostSetHookChain;

  status = EFI_UNSUPPORTED;
  for (const PreSetHook* hook = setHooks; *hook != nullptr; ++hook) {
    status = (*hook)(d, name, guid, attributes, dataSize, data);
    if (status != EFI_UNSUPPORTED) break;
  }
  const bool claimedByHook = status != EFI_UNSUPPORTED;
  if (!claimedByHook) status = CoreSetVariable(d, name, guid, attributes, dataSize, data);

  for (const PostSetHook* hook = postSetHooks; *hook != nullptr; ++hook) {
    // The answer never changes the status; only EFI_UNSUPPORTED passes the
    // request on to the next post-set hook.
    if ((*hook)(d, name, guid, attributes, dataSize, data, status) != EFI_UNSUPPORTED) break;
  }

  SuperIoAfterWrite(d);

  if (EFI_ERROR(status)) {
    // A failed request may still have changed a store on its way.
    CopyBackChangedStores(d);
    return status;
  }
  CopyBackAfterWrite(d, attributes, dataSize, claimedByHook);
  return status;
}
