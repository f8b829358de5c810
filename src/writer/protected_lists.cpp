/*
 * Decides which variables survive when a store is rebuilt from an older image, and copies the boot
 * order across. Keep filters turn a name and GUID into a yes or no, by matching constant tables or
 * by looking the variable up in defaults stores. Carry-over hooks instead take two accessors, one
 * reading the source store and one copying into the target, so a hook never touches either store
 * directly. The source and target travel in the CarryOverStores argument; the filters and hooks
 * keep no state of their own. Tables and chains are walked to their null entry, which must stay
 * last.
 */
#include "writer/protected_lists.h"

#include "platform/mem.h"
#include "platform/ucs2.h"
#include "state/driver.h"
#include "store/scan.h"
#include "writer/record_writer.h"
#include "writer/scratch.h"

// ---- lists ------------------------------------------------------------------------------

namespace {

constexpr EFI_GUID SECURE_BOOT_SETUP_GUID = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID PROTECTED_VENDOR_1_GUID = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr EFI_GUID MEMORY_OVERWRITE_REQUEST_CONTROL_GUID = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr EFI_GUID PROTECTED_VENDOR_2_GUID = {
    0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};
constexpr EFI_GUID TLS_CA_CERTIFICATE_GUID = {
    0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
constexpr EFI_GUID NETWORK_STACK_VAR_GUID = {
    0xD1405D16, 0x7AFC, 0x4695, {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}};
constexpr EFI_GUID DEPLOYMENT_MODE_NV_GUID = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
constexpr EFI_GUID VENDOR_KEYS_NV_GUID = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
constexpr EFI_GUID VORN_SECURE_VERIFY_KEY_GUID = {
    0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}};
constexpr EFI_GUID SAVE_ZORVEX_SETUP_GUID = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
constexpr EFI_GUID SQUEEZE_VENDOR_GUID = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

}  // namespace

// A named entry protects that name under its own GUID only: "PK" under another GUID is not matched
// by the "PK" entry. A "*" entry protects the whole namespace, whatever names it holds.
const NameGuidEntry CarryOverList[] = {
    {u"KEK", EFI_GLOBAL_VARIABLE},
    {u"PK", EFI_GLOBAL_VARIABLE},
    {u"*", EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", SECURE_BOOT_SETUP_GUID},
    {u"*", PROTECTED_VENDOR_1_GUID},
    {u"ConIn", EFI_GLOBAL_VARIABLE},
    {u"ConOut", EFI_GLOBAL_VARIABLE},
    {u"MemoryOverwriteRequestControl", MEMORY_OVERWRITE_REQUEST_CONTROL_GUID},
    {u"*", PROTECTED_VENDOR_2_GUID},
    {u"TlsCaCertificate", TLS_CA_CERTIFICATE_GUID},
    {u"NetworkStackVar", NETWORK_STACK_VAR_GUID},
    {u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID},
    {u"VendorKeysNv", VENDOR_KEYS_NV_GUID},
    {u"VornSecureVerifyKey", VORN_SECURE_VERIFY_KEY_GUID},
    {u"SaveZORVEXSetup", SAVE_ZORVEX_SETUP_GUID},
    {nullptr, {}},
};

// The first entry already covers "KEK", "PK", "ConIn" and "ConOut" of CarryOverList, as well as
// "BootOrder" and the boot options.
const NameGuidEntry SqueezeKeepList[] = {
    {u"*", EFI_GLOBAL_VARIABLE},
    {u"*", SQUEEZE_VENDOR_GUID},
    {nullptr, {}},
};

bool MatchNameGuidList(const NameGuidEntry* list, const CHAR16* name, const EFI_GUID* guid) {
  if (list == nullptr || name == nullptr || guid == nullptr) return false;
  for (const NameGuidEntry* e = list; e->Name != nullptr; ++e) {
    if (!GuidEquals(&e->Guid, guid)) continue;
    // Both characters are tested, so only the exact name "*" is a wildcard; an entry such as
    // "*Key" would be compared literally.
    if (e->Name[0] == u'*' && e->Name[1] == 0) return true;
    if (NameEquals(e->Name, name)) return true;
  }
  return false;
}

// ---- keep filters -------------------------------------------------------------------------

bool IsDefaultsVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (name == nullptr || guid == nullptr || !GuidEquals(guid, &DEFAULTS_VENDOR_GUID)) return false;
  return NameEquals(name, u"StdDefaults") || NameEquals(name, u"MfgDefaults");
}

bool InCarryOverList(Driver&, const CHAR16* name, const EFI_GUID* guid) {
  return MatchNameGuidList(CarryOverList, name, guid);
}

bool InSqueezeKeepList(Driver&, const CHAR16* name, const EFI_GUID* guid) {
  return MatchNameGuidList(SqueezeKeepList, name, guid);
}

bool IsDefaultsOrHasDefault(Driver& d, const CHAR16* name, const EFI_GUID* guid) {
  if (IsDefaultsVariable(name, guid)) return true;
  if (name == nullptr || guid == nullptr) return false;
  const StoreList& list = d.Store.List;
  // The list is bounded by its capacity as well as its count, so a count that is too large cannot
  // run past Entries. Only stores marked as defaults are searched; a hit in the main or volatile
  // store does not count.
  for (UINT32 i = 0; i < list.Count && i < STORE_LIST_CAPACITY; ++i) {
    const VarStore& s = list.Entries[i];
    if ((s.Kind & VARSTORE_DEFAULTS) && FindVariableInStore(name, guid, nullptr, s) != nullptr)
      return true;
  }
  return false;
}

const KeepPredicate RebuildKeepChain[] = {InCarryOverList, nullptr};
// The first two members only compare against tables, so the store lookups of the last one run just
// for variables that neither list keeps.
const KeepPredicate SqueezeKeepChain[] = {InCarryOverList, InSqueezeKeepList,
                                          IsDefaultsOrHasDefault, nullptr};

// The untyped chain lets this function serve as a KeepFilterFn. It must point to a KeepPredicate
// table ended by null, since the cast cannot check it.
bool AnyKeepFilter(Driver& d, const void* chain, const CHAR16* name, const EFI_GUID* guid) {
  if (chain == nullptr) return false;
  for (const KeepPredicate* f = static_cast<const KeepPredicate*>(chain); *f != nullptr; ++f)
    if ((*f)(d, name, guid)) return true;
  return false;
}

bool KeepForDefaultsReset(Driver& d, const void* argument, const CHAR16* name,
                          const EFI_GUID* guid) {
  if (IsDefaultsVariable(name, guid)) return false;  // they come from the defaults source itself
  if (argument == nullptr) return true;
  const DefaultsResetArgument* a = static_cast<const DefaultsResetArgument*>(argument);
  // With Mode 3, a variable that has no default is kept here. "KEK" with a default fails this test
  // but is kept by the next one, and an unlisted variable with a default is dropped so that its
  // default can apply. A null Defaults store counts as lacking every variable.
  if ((a->Mode & DEFAULTS_RESET_KEEP_WITHOUT_DEFAULT) &&
      (a->Defaults == nullptr || FindVariableInStore(name, guid, nullptr, *a->Defaults) == nullptr))
    return true;
  // Without either mode bit nothing is kept.
  if (a->Mode & DEFAULTS_RESET_KEEP_PROTECTED)
    return AnyKeepFilter(d, RebuildKeepChain, name, guid);
  return false;
}

// ---- carry-over ---------------------------------------------------------------------------

const CarryOverHook RebuildCarryOverChain[] = {CarryOverBootOrder, nullptr};
const CarryOverHook SqueezeCarryOverChain[] = {CarryOverBootOrder, nullptr};

EFI_STATUS RunCarryOverHooks(Driver& d, const CarryOverHook* chain, const CarryOverStores* stores,
                             GetFromSourceFn getFromSource, CopyToTargetFn copyToTarget) {
  if (chain == nullptr) return EFI_SUCCESS;
  for (const CarryOverHook* h = chain; *h != nullptr; ++h) {
    EFI_STATUS s = (*h)(d, stores, getFromSource, copyToTarget);
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}

namespace {

constexpr UINTN BOOT_ORDER_BUFFER_SIZE = 100;
constexpr UINTN BOOT_OPTION_NAME_BUFFER_SIZE = 18;  // "Boot####" and its terminator, UCS-2

// "Boot%04X" into a buffer of `capacity` bytes; the number of characters written.
UINTN FormatBootOption(CHAR16* out, UINTN capacity, UINT16 number) {
  // Each loop stops while one character is still free, so the terminator fits. Number 0x001A in an
  // 18-byte buffer (9 characters) gives "Boot001A" and returns 8; a smaller buffer gives a
  // truncated name and a smaller count.
  const char16_t* prefix = u"Boot";
  const char16_t* hex = u"0123456789ABCDEF";
  UINTN n = 0;
  UINTN max = capacity / sizeof(CHAR16);
  for (UINTN i = 0; i < 4 && n + 1 < max; ++i) out[n++] = prefix[i];
  for (int shift = 12; shift >= 0 && n + 1 < max; shift -= 4)
    out[n++] = hex[(number >> shift) & 0xF];
  if (max > 0) out[n] = 0;
  return n;
}

}  // namespace

namespace {

// Copies "BootOrder" and the options that its `size` bytes at `order` list.
EFI_STATUS CarryOrderAndOptions(Driver& d, const CarryOverStores* stores,
                                CopyToTargetFn copyToTarget, const UINT8* order, UINTN size) {
  // The order itself must reach the target, so EFI_NOT_FOUND is an error here, unlike for the
  // options below.
  EFI_STATUS s = copyToTarget(d, stores, u"BootOrder", &EFI_GLOBAL_VARIABLE);
  if (EFI_ERROR(s) && s != EFI_ALREADY_STARTED) return s;
  // Each option number takes two bytes: a size of 6 gives three options, and an odd last byte is
  // ignored.
  for (UINTN i = 0; i < size / 2; ++i) {
    CHAR16 name[BOOT_OPTION_NAME_BUFFER_SIZE / sizeof(CHAR16)];
    if (FormatBootOption(name, sizeof(name), ReadU16(order + 2 * i)) != 8)
      return EFI_OUT_OF_RESOURCES;
    s = copyToTarget(d, stores, name, &EFI_GLOBAL_VARIABLE);
    // The order may list an option that no longer exists; it is skipped and the remaining ones are
    // still carried.
    if (EFI_ERROR(s) && s != EFI_NOT_FOUND && s != EFI_ALREADY_STARTED) return s;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CarryOverBootOrder(Driver& d, const CarryOverStores* stores,
                              GetFromSourceFn getFromSource, CopyToTargetFn copyToTarget) {
  // The order is read into a scratch buffer, which holds any value a store
  // can: a machine with more than fifty boot options keeps every one.  Only
  // when no scratch buffer is free does a small buffer of its own stand in.
  UINT8 small[BOOT_ORDER_BUFFER_SIZE];
  UINT8* scratch = ScratchTake(d, ScratchBufferSize(d));
  UINT8* order = scratch != nullptr ? scratch : small;
  // Goes in as the buffer's capacity and comes back as the length of the value, which sets how
  // many options are carried.
  UINTN size = scratch != nullptr ? ScratchBufferSize(d) : sizeof(small);
  EFI_STATUS s = EFI_SUCCESS;
  // Absent, or larger than the buffer: nothing is carried.
  if (!EFI_ERROR(
          getFromSource(d, stores, u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &size, order)))
    s = CarryOrderAndOptions(d, stores, copyToTarget, order, size);
  // The buffer is given back only now because the option loop reads the order from it throughout.
  // Any failed read leaves the status at EFI_SUCCESS; only a failed copy is reported.
  ScratchGive(d, scratch);
  return s;
}

namespace {

// Both accessors check this before they dereference Source or Target.
bool CopyInProgress(const CarryOverStores* stores) {
  return stores != nullptr && stores->Source != nullptr && stores->Target != nullptr;
}

}  // namespace

EFI_STATUS GetFromSourceStore(Driver&, const CarryOverStores* stores, const CHAR16* name,
                              const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              void* data) {
  if (!CopyInProgress(stores)) return EFI_UNSUPPORTED;
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  return GetVariableFromStore(name, guid, attributes, dataSize, data, *stores->Source, nullptr);
}

EFI_STATUS CopyToTargetStore(Driver& d, const CarryOverStores* stores, const CHAR16* name,
                             const EFI_GUID* guid) {
  if (!CopyInProgress(stores)) return EFI_UNSUPPORTED;
  // FilterContext is not consulted, so a hook's copy goes ahead even for a variable the keep
  // filter refused.
  return CopyVariable(d, name, guid, *stores->Source, *stores->Target);
}
