/*
 * Splits a pasted variable name into name and GUID, and finds the attribute values the driver's
 * rule tables accept for a standard name. A GUID before the first colon is tried first, then one
 * joined by a dash at either end; otherwise the whole text is the name. A bare name's GUID is
 * found by asking for its attributes under each standard GUID in turn.
 */
#include "smmvar/views/names.h"

#include <cctype>

#include "services/attribute_rules.h"

namespace smmvar {

namespace {

// A registry GUID (36 characters, or 32 without dashes) standing alone.
bool RegistryGuid(std::string_view t, EFI_GUID& out) {
  if (t.size() != 36 && t.size() != 32) return false;
  std::string ignored;
  // Names are not GUIDs here: only the digits may stand beside a '-'.
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return ParseGuid(t, out, ignored);
}

}  // namespace

bool ParseNameArgument(std::string_view text, NameArgument& out, std::string& reason) {
  // Cleared first, so that a reused out cannot keep an earlier argument's GUID.
  out.guid.reset();
  std::string_view name = text;
  EFI_GUID g{};
  std::string ignored;
  if (size_t colon = text.find(':'); colon != std::string_view::npos && colon > 0 &&
                                     ParseGuid(text.substr(0, colon), g, ignored)) {
    out.guid = g;
    name = text.substr(colon + 1);
  } else {
    for (size_t width : {size_t(36), size_t(32)}) {
      // The strict size test leaves at least one name character beside the dash. BootOrder with a
      // dashed GUID is 46 characters: the dash is text[9] and the name the first 9.
      if (text.size() > width + 1 && text[text.size() - width - 1] == '-' && RegistryGuid(text.substr(text.size() - width), g)) {
        out.guid = g;
        name = text.substr(0, text.size() - width - 1);
        break;
      }
      if (text.size() > width + 1 && text[width] == '-' && RegistryGuid(text.substr(0, width), g)) {
        out.guid = g;
        name = text.substr(width + 1);
        break;
      }
    }
  }
  if (!Utf8ToName(name, out.name, reason)) return reason = "NAME: " + reason, false;
  if (out.name.empty()) return reason = "NAME must not be empty", false;
  return true;
}

std::optional<EFI_GUID> StandardGuidOf(std::u16string_view name) {
  if (!StandardAttributes(name, kGlobalVariableGuid).empty()) return kGlobalVariableGuid;
  if (!StandardAttributes(name, kImageSecurityDatabaseGuid).empty()) return kImageSecurityDatabaseGuid;
  return std::nullopt;
}

std::vector<uint32_t> StandardAttributes(std::u16string_view name, const EFI_GUID& guid) {
  // The rule checks get a bare pointer, so the text needs the terminator a string_view does not
  // promise.
  const std::u16string n(name);
  std::vector<uint32_t> out;
  const bool global = SameGuid(guid, kGlobalVariableGuid);
  if (!global && !SameGuid(guid, kImageSecurityDatabaseGuid)) return out;
  // The driver judges every write with boot-service access by these tables:
  // each value it would take is one the standard gives the name.
  for (uint32_t a = 0; a < EFI_VARIABLE_APPEND_WRITE; ++a) {
    if (!(a & EFI_VARIABLE_BOOTSERVICE_ACCESS)) continue;
    const bool wrong = global ? CheckGlobalVariableAttributes(n.c_str(), a)
                              : CheckNameAttributeTable(ImageSecurityTable, n.c_str(), a);
    if (!wrong) out.push_back(a);
  }
  return out;
}

}  // namespace smmvar
