// CheckAndRecoverStore: a store whose medium changed underneath, reloaded and
// completed (see writer/compaction.h).
#include "state/driver.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/copy_back.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"

EFI_STATUS CheckAndRecoverStore(Driver& d, VarStore* store) {
  if (store == nullptr || store->Device == nullptr) return EFI_UNSUPPORTED;
  const StoreDevice* device = store->Device;
  if (d.Writer.UnwrittenStore == store) {
    // A single-area rewrite kept failing and the image, not the medium, holds
    // the variables: the area is programmed from a copy of the image again.
    VarStore image;
    EFI_STATUS s = CopyToScratchStore(d, *store, image);
    if (EFI_ERROR(s)) return s;
    s = CommitCompactedStore(d, *store, image, device);
    ScratchGive(d, image.Begin);
    return EFI_ERROR(s) ? s : EFI_WARN_WRITE_FAILURE;
  }
  EFI_STATUS verified = device->VerifyArea(d, device, store->Begin);
  if (!EFI_ERROR(verified)) return EFI_SUCCESS;
  bool mediaChanged = verified == EFI_MEDIA_CHANGED;

  // The variables as the driver last knew them.
  VarStore old;
  EFI_STATUS s = CopyToScratchStore(d, *store, old);
  if (EFI_ERROR(s)) return s;

  // Reload from whichever area the flash now prefers (formatted if none is valid).
  NoteImageReplaced(d, *store);
  EFI_STATUS loaded =
      device->LoadArea(d, device, store->Begin, store->Size, false, &store->HeaderSize);
  if (EFI_ERROR(loaded)) {
    ScratchGive(d, old.Begin);
    return loaded;
  }
  bool filtered = mediaChanged && loaded != EFI_WARN_WRITE_FAILURE;
  // The reloaded area is opened as start-up opens one: a continuation link that
  // a power cut interrupted is completed first.  Should that write fail, the
  // copy below still writes back what the store then lacks.
  (void)CompleteInterruptedLink(d, *store);
  ScanStore(*store);
  LocateFreeSpace(*store);

  if (filtered) {
    // An outside producer placed a new area: only the protected variables, the
    // boot order and its boot options come over, where the new area lacks them.
    s = CopyVariables(d, old, *store, AnyKeepFilter, RebuildKeepChain, RebuildCarryOverChain);
  } else {
    s = CopyVariables(d, old, *store, nullptr, nullptr, nullptr);
  }
  if (EFI_ERROR(s)) s = CommitCompactedStore(d, *store, old, device);
  ScratchGive(d, old.Begin);
  if (EFI_ERROR(s)) return s;
  AfterStoreReshaped(d, *store);
  return filtered ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE;
}
