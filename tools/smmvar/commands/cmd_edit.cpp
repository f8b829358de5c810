// diff: the variables two images hold, side by side; edit: one value in the
// user's editor, written back through SetVariable.
#include <map>
#include <sstream>

#include "smmvar/views/decode.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/commands/tool_internal.h"
#include "state/varstore.h"

namespace smmvar {

namespace {

// ---- diff ------------------------------------------------------------------------------

struct Held {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  Bytes data;
  std::string store;
};
using Holdings = std::map<std::pair<std::u16string, std::string>, Held>;

// Every variable the driver lists over the image at path, with its value and store.
int ReadHoldings(Ctx& c, const std::string& path, Holdings& out) {
  c.imagePath = path;
  c.imageIsDefault = false;
  ImageSession s;
  if (int r = OpenImage(c, s, ImageUse::Read)) return r;
  if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
  std::vector<VariableName> names;
  EFI_STATUS st = s.client->ListVariables(names);
  if (EFI_ERROR(st)) return c.Refused(st, path + ": GetNextVariableName");
  const StoreLocator stores(s);
  for (const VariableName& v : names) {
    Held h{v.name, v.guid, 0, {}, ""};
    st = s.client->GetVariable(v.name, v.guid, &h.attributes, h.data);
    if (EFI_ERROR(st)) return c.Refused(st, path + ": GetVariable " + Describe(v.name, v.guid));
    h.store = stores.Of(v, h.attributes);
    // A name listed once per store: the first is the one GetVariable reads.
    out.emplace(std::make_pair(v.name, GuidText(v.guid)), std::move(h));
  }
  return kExitOk;
}

std::string Label(const Held& h) { return GuidDisplay(h.guid) + ":" + Ucs2ToUtf8(h.name); }

std::string Summary(const Held& h) {
  return AttributesText(h.attributes) + "  " + std::to_string(h.data.size()) + " bytes  [" + h.store + "]";
}

// The rows of the two hex dumps that differ, "-" for a's, "+" for b's.
std::string HexDiff(const Bytes& a, const Bytes& b) {
  auto rows = [](const Bytes& d) {
    std::vector<std::string> out;
    std::istringstream in(HexDump(d, ""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  std::vector<std::string> ra = rows(a), rb = rows(b);
  std::string out;
  for (size_t i = 0; i < std::max(ra.size(), rb.size()); ++i) {
    const std::string* x = i < ra.size() ? &ra[i] : nullptr;
    const std::string* y = i < rb.size() ? &rb[i] : nullptr;
    if (x && y && *x == *y) continue;
    if (x) out += "    - " + *x + "\n";
    if (y) out += "    + " + *y + "\n";
  }
  return out;
}

void HeldJson(JsonWriter& j, const Held& h) {
  j.BeginObject().Field("name", Ucs2ToUtf8(h.name)).Field("guid", GuidText(h.guid));
  j.Field("attributes", AttributesText(h.attributes)).Field("attributesValue", h.attributes);
  j.Field("size", uint64_t(h.data.size())).Field("store", h.store).Field("data", HexString(h.data)).EndObject();
}

// ---- edit ------------------------------------------------------------------------------

// The editor's command line: $VISUAL, else $EDITOR, else vi, split at blanks
// and run without a shell.
std::vector<std::string> EditorCommand(const ToolEnv& env) {
  std::string text = "vi";
  for (const char* var : {"VISUAL", "EDITOR"})
    if (auto v = env.getEnv ? env.getEnv(var) : std::nullopt; v && !v->empty()) {
      text = *v;
      break;
    }
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

enum class EditForm { Hex, Text };

// The value as the file the editor opens.
std::string EditText(const Held& h, EditForm form) {
  if (form == EditForm::Text) {
    std::string text;
    std::string ignored;
    (void)AsciiText(h.data, text, ignored);  // the form was chosen because the value is text
    return text + "\n";
  }
  std::string t = "# smmvar edit " + Label(h) + " (" + AttributesText(h.attributes) +
                  "): the value in hex; lines starting with # are left out\n";
  for (size_t i = 0; i < h.data.size(); i += 16) {
    const size_t end = std::min(h.data.size(), i + 16);
    for (size_t k = i; k < end; ++k) t += HexString(&h.data[k], 1) + (k + 1 < end ? " " : "");
    t += "\n";
  }
  return t;
}

// The edited file back as a value.
bool EditedValue(const std::string& text, EditForm form, const Bytes& old, Bytes& out, std::string& reason) {
  if (form == EditForm::Text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();  // the line end editors add
    out.assign(t.begin(), t.end());
    if (!old.empty() && old.back() == 0) out.push_back(0);  // a terminated string stays terminated
    return true;
  }
  std::string digits;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind('#', 0) != 0) digits += line + "\n";
  return ParseHexBytes(digits, out, reason);
}

}  // namespace

int CmdDiff(Ctx& c) {
  const std::string a = c.args.positional[0], b = c.args.positional[1];
  Holdings ha, hb;
  if (int r = ReadHoldings(c, a, ha)) return r;
  if (int r = ReadHoldings(c, b, hb)) return r;
  std::vector<const Held*> added, removed;
  std::vector<std::pair<const Held*, const Held*>> changed;
  for (const auto& [key, h] : ha) {
    auto it = hb.find(key);
    if (it == hb.end()) removed.push_back(&h);
    else if (h.attributes != it->second.attributes || h.data != it->second.data || h.store != it->second.store)
      changed.push_back({&h, &it->second});
  }
  for (const auto& [key, h] : hb)
    if (!ha.count(key)) added.push_back(&h);
  const bool same = added.empty() && removed.empty() && changed.empty();
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("a", a).Field("b", b).Field("identical", same).Key("added").BeginArray();
    for (const Held* h : added) HeldJson(j, *h);
    j.EndArray().Key("removed").BeginArray();
    for (const Held* h : removed) HeldJson(j, *h);
    j.EndArray().Key("changed").BeginArray();
    for (const auto& [x, y] : changed) {
      j.BeginObject().Key("a");
      HeldJson(j, *x);
      j.Key("b");
      HeldJson(j, *y);
      j.EndObject();
    }
    j.EndArray().EndObject();
    c.out() << j.str();
    return same ? kExitOk : kExitRefused;
  }
  c.out() << "--- " << a << "\n+++ " << b << "\n";
  for (const Held* h : removed) c.out() << "- " << Label(*h) << "  " << Summary(*h) << "\n";
  for (const Held* h : added) c.out() << "+ " << Label(*h) << "  " << Summary(*h) << "\n";
  for (const auto& [x, y] : changed) {
    c.out() << "~ " << Label(*x) << "  " << Summary(*x) << " -> " << Summary(*y) << "\n";
    c.out() << HexDiff(x->data, y->data);
  }
  c.out() << added.size() << " added, " << removed.size() << " removed, " << changed.size() << " changed\n";
  return same ? kExitOk : kExitRefused;
}

int CmdEdit(Ctx& c) {
  if (c.args.Has("--hex") && c.args.Has("--text")) return c.Usage("give --hex or --text, not both");
  // 1. The value as it is now, read under a shared lock.
  Held before;
  {
    ImageSession s;
    if (int r = OpenImage(c, s, ImageUse::Read)) return r;
    if (int r = BootDriver(c, s, STORE_FLAG_MEMORY_ONLY)) return r;
    if (int r = ResolveVariable(c, s, c.args.positional[0], false, before.name, before.guid)) return r;
    EFI_STATUS st = s.client->GetVariable(before.name, before.guid, &before.attributes, before.data);
    if (EFI_ERROR(st)) return c.Refused(st, "GetVariable " + Describe(before.name, before.guid));
  }
  std::string ignored, reason;
  const bool isText = !before.data.empty() && AsciiText(before.data, ignored, reason);
  if (c.args.Has("--text") && !isText)
    return c.Fail(EFI_INVALID_PARAMETER, Describe(before.name, before.guid) + ": " + reason + "; edit it with --hex", kExitUsage);
  const EditForm form = c.args.Has("--text") || (isText && !c.args.Has("--hex")) ? EditForm::Text : EditForm::Hex;

  // 2. The editor, on a file only this user can read, without holding the image.
  PrivateFile file(c.env, "edit", form == EditForm::Text ? ".txt" : ".hex", reason);
  if (file.path.empty()) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  const std::string path = file.path;
  const std::string text = EditText(before, form);
  if (!WriteFile(path, Bytes(text.begin(), text.end()), reason)) return c.Fail(EFI_ACCESS_DENIED, reason, kExitUsage);
  std::vector<std::string> editor = EditorCommand(c.env);
  editor.push_back(path);
  if (!RunProgram(editor, false, reason))
    return c.Fail(EFI_ABORTED, "the editor " + reason + "; " + Describe(before.name, before.guid) + " was not changed",
                  kExitUsage);
  Bytes edited, value;
  if (!ReadFile(path, edited, reason)) return c.HostFail(reason, EFI_ACCESS_DENIED);
  if (!EditedValue(std::string(edited.begin(), edited.end()), form, before.data, value, reason))
    return c.Fail(EFI_INVALID_PARAMETER, "the edited value: " + reason + "; " + Describe(before.name, before.guid) + " was not changed",
                  kExitUsage);

  // 3. Written back under the exclusive lock, unless it changed meanwhile.
  const bool changed = value != before.data;
  if (changed) {
    ImageSession s;
    if (int r = OpenImage(c, s, ImageUse::Write)) return r;
    if (int r = BootDriver(c, s, 0)) return r;
    uint32_t attrs = 0;
    Bytes now;
    EFI_STATUS st = s.client->GetVariable(before.name, before.guid, &attrs, now);
    if (EFI_ERROR(st) || now != before.data || attrs != before.attributes)
      return c.Fail(EFI_ABORTED, Describe(before.name, before.guid) + " changed while it was edited; the edit was not written",
                    kExitRefused);
    Refusal why;
    st = SetVariableExplained(s, before.name, before.guid, before.attributes, value, why);
    if (EFI_ERROR(st))
      return c.Refused(st, "SetVariable " + Describe(before.name, before.guid) + " with " + AttributesText(before.attributes) +
                               Because(why) + "; the image was not changed", &why);
  }
  if (c.json) {
    JsonWriter j;
    j.BeginObject().Field("name", Ucs2ToUtf8(before.name)).Field("guid", GuidText(before.guid)).Field("changed", changed);
    j.Field("size", uint64_t(value.size())).EndObject();
    c.out() << j.str();
  } else if (!changed) {
    c.out() << Describe(before.name, before.guid) << " is unchanged; nothing was written\n";
  }
  return kExitOk;
}

}  // namespace smmvar
