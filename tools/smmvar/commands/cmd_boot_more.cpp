// More of the boot commands, as efibootmgr has them: UCS-2 optional data
// (-u), the duplicate check of boot add, boot next --delete (-N) and boot
// dedupe (-D).
#include <algorithm>
#include <set>

#include "smmvar/views/decode.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/commands/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

bool UnicodeOptionalData(const std::string& text, Bytes& out, std::string& reason) {
  std::u16string u;
  if (!Utf8ToUcs2(text, u, reason)) return false;
  out = Ucs2Bytes(u, false);
  return true;
}

int RefuseDuplicateOption(Ctx& c, ImageSession& s, const LoadOption& o, const std::set<uint16_t>& numbers) {
  for (uint16_t n : numbers) {
    Bytes d;
    LoadOption there;
    std::string reason;
    if (EFI_ERROR(s.client->GetVariable(BootVariableName(n), kGlobalVariableGuid, nullptr, d)) ||
        !ParseLoadOption(d, there, reason))
      continue;
    if (there.filePathList == o.filePathList && there.optionalData == o.optionalData)
      return c.Fail(EFI_ALREADY_STARTED,
                    Ucs2ToUtf8(BootVariableName(n)) + " ('" + Ucs2ToUtf8(there.description) +
                        "') has that path and optional data already (--force adds another); the image was not changed",
                    kExitRefused);
  }
  return kExitOk;
}

int DeleteBootNext(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  EFI_STATUS st = s.client->DeleteVariable(u"BootNext", kGlobalVariableGuid);
  if (st == EFI_NOT_FOUND) return c.Refused(st, "BootNext is not set; nothing was changed");
  if (EFI_ERROR(st)) return c.Refused(st, "deleting BootNext; the image was not changed");
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Key("bootNext").Null().EndObject();
    c.out() << j.str();
  }
  return kExitOk;
}

int CmdBootDedupe(Ctx& c) {
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Write)) return r;
  if (int r = BootDriver(c, s, 0)) return r;
  Bytes d;
  EFI_STATUS st = s.client->GetVariable(u"BootOrder", kGlobalVariableGuid, nullptr, d);
  if (st == EFI_NOT_FOUND) return c.Refused(st, "there is no BootOrder; nothing was changed");
  if (EFI_ERROR(st)) return c.Refused(st, "GetVariable BootOrder");
  std::vector<uint16_t> order, kept;
  if (!ParseU16List(d, order)) return c.Fail(EFI_VOLUME_CORRUPTED, "BootOrder has an odd size", kExitUsage);
  std::set<uint16_t> seen;
  for (uint16_t n : order)
    if (seen.insert(n).second) kept.push_back(n);
  const size_t removed = order.size() - kept.size();
  if (removed) {
    Refusal why;
    st = SetVariableExplained(s, u"BootOrder", kGlobalVariableGuid,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                              EncodeU16List(kept), why);
    if (EFI_ERROR(st)) return c.Refused(st, "SetVariable BootOrder" + Because(why) + "; the image was not changed", &why);
  }
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("removed", uint64_t(removed)).Key("bootOrder").BeginArray();
    for (uint16_t n : kept) j.String(U16ListText({n}));
    j.EndArray().EndObject();
    c.out() << j.str();
  } else {
    c.out() << "BootOrder: " << U16ListText(kept) << " (" << removed << " repeated number(s) removed)\n";
  }
  return kExitOk;
}

}  // namespace smmvar
