// Why the driver refused a SetVariable request.
//
// The driver reports the check that refused a request as an error status code
// to the platform (writer/status_codes.h), and the host machine keeps them;
// the tool reads them after a refusal.  So the reason it prints is the rule
// the driver applied, never a guess from the status alone.  To it the tool
// adds what it can read itself: the attributes the driver's rule tables give
// a standard name, the stored variable's attributes, the signer of a signed
// write and the keys it had to come from, the write's timestamp and the one
// stored in the image.
#pragma once

#include "smmvar/commands/tool_internal.h"

namespace smmvar {

// The name of the check a refusal status code stands for ("signer",
// "timestamp", "attributes" ...); empty for a code that is no refusal.
std::string RefusalCheck(const BootedDriver::StatusCode& code);
// The first refusal among codes: the check that ended the request.
std::string FirstRefusalCheck(const std::vector<BootedDriver::StatusCode>& codes);

// The keys a signed write of the variable must come from, for a message:
// "the platform key (PK: /CN=...)", "a key of KEK or PK (...)" ...
std::string RequiredSigners(ImageSession& s, std::u16string_view name, const EFI_GUID& guid);

// SetVariable through the session's client; on a refusal, `why` holds the
// check the driver reported for it (an empty check when it reported none).
[[nodiscard]] EFI_STATUS SetVariableExplained(ImageSession& s, std::u16string_view name, const EFI_GUID& guid,
                                              uint32_t attributes, const Bytes& data, Refusal& why);

}  // namespace smmvar
