// Attribute rules: the argument checks every SetVariable request passes, and
// the fixed attribute values of the variables the UEFI specification defines.
//
// ValidateSetRequest runs first in the SetVariable pipeline and again at the
// start of the core write (Secure Boot code calls the core write directly, so
// the core write cannot rely on the pipeline having run).  Under the two
// standard GUIDs every name written with boot-service access must be known
// and must carry exactly its attribute value; deletions are never judged by
// name.
#pragma once

#include "platform/uefi.h"

struct Driver;

// One row of a rule table; a table is ended by a row with no name.
struct NameAttributeRule {
  const CHAR16* Name;
  UINT32 Attributes;
};

// EFI_GLOBAL_VARIABLE names, 35 rows in this order.
extern const NameAttributeRule GlobalVariableTable[];
// EFI_GLOBAL_VARIABLE patterns: a prefix and four placeholders for four hex digits.
extern const NameAttributeRule GlobalVariablePatterns[];
// EFI_IMAGE_SECURITY_DATABASE_GUID names.
extern const NameAttributeRule ImageSecurityTable[];

// True when the attributes are wrong for the name: no row holds both the name
// (exactly) and the attributes.
bool CheckNameAttributeTable(const NameAttributeRule* table, const CHAR16* name, UINT32 attributes);

// True when the attributes are wrong for a name under EFI_GLOBAL_VARIABLE.
bool CheckGlobalVariableAttributes(const CHAR16* name, UINT32 attributes);

// Who asks for a write.  The runtime rules (after the end of boot services
// only non-volatile variables, with runtime access while the switch asks for
// it) bind callers; the driver's own writes of the variables it keeps in step
// with its state ("SetupMode" after a PK change) are not judged by them.
enum class WriteOrigin { Caller, DriverState };

// EFI_SUCCESS or EFI_INVALID_PARAMETER.  Reads BootServicesEnded and
// RuntimeAccessRequired of the driver (for a caller's request).
[[nodiscard]] EFI_STATUS ValidateSetRequest(const Driver& d, const CHAR16* name,
                                            const EFI_GUID* guid, UINT32 attributes,
                                            UINT64 dataSize, const void* data,
                                            WriteOrigin origin = WriteOrigin::Caller);
