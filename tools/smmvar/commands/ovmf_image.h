// OVMF variable stores as the commands meet them (ovmf_store.h has the format):
// the read-only commands show their variables through a store of smmvar's
// own format built in memory, import and enroll --from take their variables,
// and every other command names the format and refuses.
#pragma once

#include <string>
#include <vector>

#include "smmvar/image/ovmf_store.h"
#include "smmvar/commands/tool_internal.h"

namespace smmvar {

// The commands that read an OVMF file: list, get, export, secureboot status,
// boot list, diff (and the completion); mount and run with --read-only too.
bool ReadsOvmfStores(const std::string& command);

// OpenImage of a file that holds an OVMF variable store: for a command that
// reads one, s.bytes and s.region become a store of smmvar's format in
// memory with the same variables (the file stays as it is, open read-only);
// any other command is refused with the format's name.  0 or an exit code.
int OpenOvmfImage(Ctx& c, ImageSession& s, ImageUse use, const OvmfStore& store);

// The variables of OVMF's variable service itself, which smmvar's driver
// keeps its own way and so takes no copy of: certdb (the signers of its
// authenticated variables), VendorKeysNv (what its VendorKeys answers) and
// SecureBootEnable (here an alias of SecureBoot, not a stored variable).
bool IsOvmfServiceVariable(const BuildVariable& v);
// "certdb, VendorKeysNv and SecureBootEnable are OVMF's own ..." for the
// note of a command that left them out; empty for none.
std::string OvmfServiceNote(const std::vector<std::string>& names);

// The store's variables but OVMF's service variables (their names in
// left), in the order they go back into a store
// (OrderForRestore), each with the data it is written with: an
// authenticated one's payload behind an unsigned time-based descriptor that
// carries its own timestamp, as a key write in setup mode.
std::vector<BuildVariable> OvmfRestoreVariables(const OvmfStore& store, std::vector<std::string>& left);

// The variables of the OVMF store in the file at path, for import and
// enroll --from: false when the file holds none (reason says what it is).
bool ReadOvmfFile(const std::string& path, OvmfStore& out, std::string& reason);

// find: the OVMF variable stores of a file, as lines ("OVMF variable store
// (authenticated variables) at 0x00000000: ...") and as the JSON array
// "ovmfStores" of find --json.
std::vector<OvmfStore> OvmfStoresOf(ByteSpan file);
std::string OvmfStoresText(const std::vector<OvmfStore>& stores);
void OvmfStoresJson(JsonWriter& j, const std::vector<OvmfStore>& stores);

}  // namespace smmvar
