/*
 * Decides whether a SetVariable request may go on, from its arguments and a few driver flags
 * alone. ValidateSetRequest is the entry point: it tests pointers and attribute bits, then the
 * runtime limits, lets deletions out, and finally picks a name check by vendor GUID. The name
 * checks answer true for a mismatch, which the entry point turns into a refusal. Every rule table
 * ends in a row with a null name, and the walks rely on that row to stop.
 */
#include "services/attribute_rules.h"

#include "platform/ucs2.h"
#include "state/driver.h"
#include "writer/status_codes.h"

// ---- the rule tables -------------------------------------------------------

namespace {
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS;                                 // 0x07
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;  // 0x06
constexpr UINT32 NV_BS_RT_AT =
    NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;  // 0x27
}  // namespace

// Attributes are compared for equality, not as a minimum: "Timeout" passes with 0x07 and fails
// with 0x06.
constexpr NameAttributeRule GlobalVariableTable[] = {
    {u"LangCodes", BS_RT},
    {u"Lang", NV_BS_RT},
    {u"Timeout", NV_BS_RT},
    {u"PlatformLangCodes", BS_RT},
    {u"PlatformLang", NV_BS_RT},
    {u"ConIn", NV_BS_RT},
    {u"ConOut", NV_BS_RT},
    {u"ErrOut", NV_BS_RT},
    {u"ConInDev", BS_RT},
    {u"ConOutDev", BS_RT},
    {u"ErrOutDev", BS_RT},
    {u"BootOrder", NV_BS_RT},
    {u"BootNext", NV_BS_RT},
    {u"BootCurrent", BS_RT},
    {u"BootOptionSupport", BS_RT},
    {u"DriverOrder", NV_BS_RT},
    {u"SysPrepOrder", NV_BS_RT},
    {u"HwErrRecSupport", NV_BS_RT},
    {u"OsIndicationsSupported", BS_RT},
    {u"OsIndications", NV_BS_RT},
    {u"SetupMode", BS_RT},
    {u"KEK", NV_BS_RT_AT},
    {u"PK", NV_BS_RT_AT},
    {u"SignatureSupport", BS_RT},
    {u"SecureBoot", BS_RT},
    {u"KEKDefault", BS_RT},
    {u"PKDefault", BS_RT},
    {u"dbDefault", BS_RT},
    {u"dbxDefault", BS_RT},
    {u"dbtDefault", BS_RT},
    {u"VendorKeys", BS_RT},
    {u"dbrDefault", BS_RT},
    {u"OsRecoveryOrder", NV_BS_RT_AT},
    {u"AuditMode", BS_RT},
    {u"DeployedMode", BS_RT},
    {nullptr, 0},
};
// The extra one is the terminating row, so adding or dropping a name stops the build until this
// count follows.
static_assert(sizeof(GlobalVariableTable) / sizeof(GlobalVariableTable[0]) == 35 + 1);

// The asterisks are never compared; they only give the row its length. No two patterns are equally
// long, so at most one row can fit a name.
constexpr NameAttributeRule GlobalVariablePatterns[] = {
    {u"Boot****", NV_BS_RT},    {u"Driver****", NV_BS_RT},        {u"Key****", NV_BS_RT},
    {u"SysPrep****", NV_BS_RT}, {u"PlatformRecovery****", BS_RT}, {nullptr, 0},
};

constexpr NameAttributeRule ImageSecurityTable[] = {
    {u"db", NV_BS_RT_AT},  {u"dbx", NV_BS_RT_AT}, {u"dbt", NV_BS_RT_AT},
    {u"dbr", NV_BS_RT_AT}, {nullptr, 0},
};

// ---- name helpers ------------------------------------------------------------

namespace {

bool IsHexDigit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Needs a length of at least 4: below that the unsigned subtraction wraps, the loop does not run
// and the answer is true.
bool LastFourAreHex(const CHAR16* name, UINT64 length) {
  for (UINT64 i = length - 4; i < length; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  return true;
}

// "HwErrRec" followed by exactly four hexadecimal digits.
bool IsHardwareErrorRecordName(const CHAR16* name) {
  constexpr CHAR16 prefix[] = u"HwErrRec";
  // Eight prefix characters plus four digits; testing the length first keeps the indexing below
  // inside the name.
  if (NameLength(name) != 12) return false;
  for (UINT64 i = 0; i < 8; ++i) {
    if (name[i] != prefix[i]) return false;
  }
  return LastFourAreHex(name, 12);
}

}  // namespace

// ---- the checks ------------------------------------------------------------------

bool CheckNameAttributeTable(const NameAttributeRule* table, const CHAR16* name,
                             UINT32 attributes) {
  // A row with the right name and other attributes does not end the walk.
  for (const NameAttributeRule* row = table; row->Name != nullptr; ++row) {
    if (row->Attributes == attributes && NameEquals(row->Name, name)) return false;
  }
  return true;
}

// Exact names go first, then patterns. "Boot001A" with 0x07 misses the exact table, fits
// "Boot****" by length 8 and prefix "Boot", and its "001A" is hexadecimal, so the result is false,
// meaning accepted.
bool CheckGlobalVariableAttributes(const CHAR16* name, UINT32 attributes) {
  if (!CheckNameAttributeTable(GlobalVariableTable, name, attributes)) return false;
  UINT64 length = NameLength(name);
  // No room for a prefix before four digits; this also keeps length - 4 from wrapping below.
  if (length <= 4) return true;
  for (const NameAttributeRule* row = GlobalVariablePatterns; row->Name != nullptr; ++row) {
    if (row->Attributes != attributes || NameLength(row->Name) != length) continue;
    bool prefixEqual = true;
    for (UINT64 i = 0; i < length - 4; ++i) {
      if (row->Name[i] != name[i]) {
        prefixEqual = false;
        break;
      }
    }
    if (!prefixEqual) continue;
    // The first row that applies decides.
    return !LastFourAreHex(name, length);
  }
  return true;
}

EFI_STATUS ValidateSetRequest(const Driver& d, const CHAR16* name, const EFI_GUID* guid,
                              UINT32 attributes, UINT64 dataSize, const void* data,
                              WriteOrigin origin) {
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes > 0x7F) return Refuse(d, STATUS_REFUSED_ATTRIBUTES, EFI_INVALID_PARAMETER);  // bits above APPEND_WRITE
  // 0x05 is refused here, while 0x00 passes and later counts as a deletion.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return Refuse(d, STATUS_REFUSED_ATTRIBUTES, EFI_INVALID_PARAMETER);
  }
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;

  // At runtime only non-volatile variables are written, and with runtime access
  // while the runtime-access switch asks for it.
  if (d.BootServicesEnded && origin == WriteOrigin::Caller && attributes != 0) {
    // This runs before the deletion exit, so at runtime an empty write with 0x06 is refused,
    // whereas one with attributes 0 skips the block.
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return Refuse(d, STATUS_REFUSED_ATTRIBUTES, EFI_INVALID_PARAMETER);
    if (d.RuntimeAccessRequired && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
      return Refuse(d, STATUS_REFUSED_ATTRIBUTES, EFI_INVALID_PARAMETER);
    }
  }

  // A deletion, or a write without boot-service access (which the core write
  // treats as a deletion), is never judged by its name.
  bool deletes = (attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && dataSize == 0;
  // An append of zero bytes is not a deletion, so its name is still judged.
  if (deletes || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_SUCCESS;

  // The tables hold no append bit: an append to "db" with 0x67 is compared as 0x27.
  UINT32 compared = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (GuidEquals(guid, &EFI_GLOBAL_VARIABLE)) {
    return CheckGlobalVariableAttributes(name, compared)
               ? Refuse(d, STATUS_REFUSED_NAME_ATTRIBUTES, EFI_INVALID_PARAMETER)
               : EFI_SUCCESS;
  }
  if (GuidEquals(guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return CheckNameAttributeTable(ImageSecurityTable, name, compared)
               ? Refuse(d, STATUS_REFUSED_NAME_ATTRIBUTES, EFI_INVALID_PARAMETER)
               : EFI_SUCCESS;
  }
  // Under other GUIDs the name matters only when the hardware error bit is set.
  if ((compared & EFI_VARIABLE_HARDWARE_ERROR_RECORD) == 0) return EFI_SUCCESS;
  if (!GuidEquals(guid, &EFI_HARDWARE_ERROR_VARIABLE) || !IsHardwareErrorRecordName(name)) {
    return Refuse(d, STATUS_REFUSED_ATTRIBUTES, EFI_INVALID_PARAMETER);
  }
  return EFI_SUCCESS;
}
