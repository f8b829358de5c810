/*
 * Derives two one-byte state variables from what the client can read, probing each name for
 * presence before writing it.
 */
#include "smmvar/boot_flow.h"

namespace smmvar {

namespace {

constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool Exists(Client& client, std::u16string_view name, const EFI_GUID& guid) {
  uint64_t size = 0;
  Bytes none;
  // With a zero-size buffer, a variable holding data answers EFI_BUFFER_TOO_SMALL, which proves
  // presence without fetching the value; any other error counts as absent.
  EFI_STATUS st = client.GetVariableOnce(name, guid, 0, nullptr, size, none);
  return st == EFI_BUFFER_TOO_SMALL || !EFI_ERROR(st);
}

}  // namespace

EFI_STATUS PublishSecureBootState(Client& client) {
  const bool pkEnrolled = Exists(client, u"PK", kGlobalVariableGuid);
  // Stays true when the option is unreadable or empty, so only a stored zero byte 0 turns it off.
  bool enabled = true;
  Bytes setup;
  if (!EFI_ERROR(client.GetVariable(u"SecureBootSetup", kSecureBootSetupGuid, nullptr, setup)) && !setup.empty())
    enabled = setup[0] != 0;
  EFI_STATUS result = EFI_SUCCESS;
  const struct {
    const char16_t* name;
    uint8_t value;
  } state[] = {
      {u"SetupMode", uint8_t(pkEnrolled ? 0 : 1)},
      {u"SecureBoot", uint8_t(pkEnrolled && enabled ? 1 : 0)},
  };
  for (const auto& v : state) {
    if (Exists(client, v.name, kGlobalVariableGuid)) continue;
    EFI_STATUS st = client.SetVariable(v.name, kGlobalVariableGuid, kBsRt, Bytes{v.value});
    if (EFI_ERROR(st) && !EFI_ERROR(result)) result = st;
  }
  return result;
}

}  // namespace smmvar
