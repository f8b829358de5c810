#include "smmvar/views/decode.h"

#include <cstdio>
#include <cstring>

#include "smmvar/base/bytes.h"
#include "smmvar/views/shim_view.h"

namespace smmvar {

namespace {


}  // namespace

// ---- EFI_LOAD_OPTION --------------------------------------------------------------

bool ParseLoadOption(const Bytes& data, LoadOption& out, std::string& reason) {
  if (data.size() < 8) {
    reason = "a load option needs at least 8 bytes, this one has " + Dec(data.size());
    return false;
  }
  out.attributes = U32(data.data());
  uint16_t pathLen = U16(data.data() + 4);
  // The description: UCS-2 up to and including its 0x0000 unit.
  size_t descEnd = 6;
  out.description.clear();
  for (;; descEnd += 2) {
    if (descEnd + 2 > data.size()) {
      reason = "the description has no terminator";
      return false;
    }
    char16_t ch = char16_t(data[descEnd] | data[descEnd + 1] << 8);
    if (ch == 0) break;
    out.description += ch;
  }
  descEnd += 2;
  if (descEnd + pathLen > data.size()) {
    reason = "the file path list (" + Dec(pathLen) + " bytes) runs past the end of the option";
    return false;
  }
  out.filePathList.assign(data.begin() + long(descEnd), data.begin() + long(descEnd + pathLen));
  out.optionalData.assign(data.begin() + long(descEnd + pathLen), data.end());
  return true;
}

Bytes EncodeLoadOption(const LoadOption& o) {
  Bytes b;
  Put32(b, o.attributes);
  Put16(b, uint16_t(o.filePathList.size()));
  Bytes d = Ucs2Bytes(o.description, true);
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), o.filePathList.begin(), o.filePathList.end());
  b.insert(b.end(), o.optionalData.begin(), o.optionalData.end());
  return b;
}

std::string LoadOptionAttributesText(uint32_t a) {
  std::string s;
  auto add = [&](const char* n) { s += (s.empty() ? "" : ",") + std::string(n); };
  if (a & LOAD_OPTION_ACTIVE) add("ACTIVE");
  if (a & LOAD_OPTION_FORCE_RECONNECT) add("FORCE_RECONNECT");
  if (a & LOAD_OPTION_HIDDEN) add("HIDDEN");
  if ((a & 0x1F00) == LOAD_OPTION_CATEGORY_APP) add("CATEGORY_APP");
  uint32_t rest = a & ~(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT | LOAD_OPTION_HIDDEN | 0x1F00u);
  if (rest || ((a & 0x1F00) && (a & 0x1F00) != LOAD_OPTION_CATEGORY_APP)) add(LowerHex(a & ~(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT | LOAD_OPTION_HIDDEN)).c_str());
  return s.empty() ? "-" : s;
}

// ---- BootOrder and Boot#### --------------------------------------------------------

bool ParseU16List(const Bytes& data, std::vector<uint16_t>& out) {
  out.clear();
  if (data.size() % 2) return false;
  for (size_t i = 0; i < data.size(); i += 2) out.push_back(U16(data.data() + i));
  return true;
}

Bytes EncodeU16List(const std::vector<uint16_t>& values) {
  Bytes b;
  for (uint16_t v : values) Put16(b, v);
  return b;
}

std::string U16ListText(const std::vector<uint16_t>& values) {
  std::string s;
  for (uint16_t v : values) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    s += (s.empty() ? "" : ",") + std::string(buf);
  }
  return s;
}

bool ParseBootNumber(std::string_view text, uint16_t& out, std::string& reason) {
  std::string_view t = text;
  if (t.size() > 4 && (t.substr(0, 4) == "Boot" || t.substr(0, 4) == "boot")) t.remove_prefix(4);
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  bool ok = !t.empty() && t.size() <= 4;
  uint32_t v = 0;
  for (char c : t) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) ok = false;
    v = v * 16 + uint32_t(d < 0 ? 0 : d);
  }
  if (!ok) {
    reason = "'" + std::string(text) + "' is not a boot option number (1 to 4 hex digits, as in 0001)";
    return false;
  }
  out = uint16_t(v);
  return true;
}

std::u16string BootVariableName(uint16_t n) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "Boot%04X", n);
  std::u16string s;
  for (const char* c = buf; *c; ++c) s += char16_t(*c);
  return s;
}

bool IsBootOptionName(std::u16string_view name, uint16_t* number) {
  if (name.size() != 8 || name.substr(0, 4) != u"Boot") return false;
  uint16_t v = 0;
  for (char16_t c : name.substr(4)) {
    int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
    if (d < 0) return false;
    v = uint16_t(v * 16 + d);
  }
  if (number) *number = v;
  return true;
}

// ---- EFI_SIGNATURE_LIST -------------------------------------------------------------

bool ParseSignatureLists(const Bytes& data, std::vector<SignatureEntry>& out, std::string& reason) {
  out.clear();
  for (size_t off = 0; off < data.size();) {
    if (data.size() - off < 28) {
      reason = "a signature list at offset " + Dec(off) + " is shorter than its 28-byte header";
      return false;
    }
    const uint8_t* l = data.data() + off;
    uint32_t listSize = U32(l + 16), headerSize = U32(l + 20), sigSize = U32(l + 24);
    if (listSize < 28 || listSize > data.size() - off || uint64_t(headerSize) > listSize - 28u || sigSize < 16 ||
        (listSize - 28 - headerSize) % sigSize) {
      reason = "the signature list at offset " + Dec(off) + " has inconsistent sizes (list " + Dec(listSize) +
               ", header " + Dec(headerSize) + ", entry " + Dec(sigSize) + ")";
      return false;
    }
    EFI_GUID type = GetGuid(l);
    for (size_t e = 28 + headerSize; e < listSize; e += sigSize) {
      SignatureEntry se;
      se.type = type;
      se.owner = GetGuid(l + e);
      se.data.assign(l + e + 16, l + e + sigSize);
      out.push_back(std::move(se));
    }
    off += listSize;
  }
  return true;
}

Bytes EncodeSignatureList(const EFI_GUID& type, const EFI_GUID& owner, const Bytes& data) {
  Bytes b;
  PutGuid(b, type);
  Put32(b, uint32_t(28 + 16 + data.size()));
  Put32(b, 0);
  Put32(b, uint32_t(16 + data.size()));
  PutGuid(b, owner);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// ---- well-known variables -------------------------------------------------------------

DecodedView DecodeKnownVariable(std::u16string_view name, const EFI_GUID& guid, const Bytes& data) {
  DecodedView v;
  v.fields = JsonValue::Object();
  const bool global = SameGuid(guid, kGlobalVariableGuid);
  // A value that is not what the variable holds: one line, and an "error" field.
  auto error = [&](const std::string& why) {
    v.lines.push_back("(" + why + ")");
    v.fields.Add("error", JsonValue::Text(why));
  };
  auto flag = [&](const char* on, const char* off) {
    if (data.size() != 1) return error("expected one byte, found " + Dec(data.size()));
    const char* meaning = data[0] == 1 ? on : data[0] == 0 ? off : nullptr;
    v.lines.push_back(Dec(data[0]) + (meaning ? std::string(" (") + meaning + ")" : ""));
    v.fields.Add("value", JsonValue::Count(data[0]));
    if (meaning) v.fields.Add("meaning", JsonValue::Text(meaning));
  };
  auto textList = [](const std::vector<std::string>& items) {
    JsonValue a = JsonValue::Array();
    for (const std::string& i : items) a.Push(JsonValue::Text(i));
    return a;
  };
  uint16_t number;
  if (DecodeShimVariable(name, guid, data, v)) {
    // MokList, MokListX, SbatLevel (shim_view.h)
  } else if (global && (name == u"BootOrder" || name == u"DriverOrder" || name == u"SysPrepOrder")) {
    std::vector<uint16_t> order;
    if (!ParseU16List(data, order)) return error("odd size: not a list of 16-bit numbers"), v;
    v.lines.push_back(U16ListText(order));
    std::vector<std::string> numbers;
    for (uint16_t n : order) numbers.push_back(U16ListText({n}));
    v.fields.Add("order", textList(numbers));
  } else if (global && (name == u"BootNext" || name == u"BootCurrent" || name == u"Timeout")) {
    if (data.size() != 2) return error("expected 2 bytes, found " + Dec(data.size())), v;
    const uint16_t n = U16(data.data());
    if (name == u"Timeout") {
      v.lines.push_back(Dec(n) + " seconds");
      v.fields.Add("seconds", JsonValue::Count(n));
    } else {
      v.lines.push_back(U16ListText({n}));
      v.fields.Add("option", JsonValue::Text(U16ListText({n})));
    }
  } else if (global && (IsBootOptionName(name, &number) || (name.size() == 10 && name.substr(0, 6) == u"Driver") ||
                        (name.size() == 11 && name.substr(0, 7) == u"SysPrep"))) {
    LoadOption o;
    std::string reason;
    if (!ParseLoadOption(data, o, reason)) return error("not a load option: " + reason), v;
    v.lines.push_back("attributes: " + LoadOptionAttributesText(o.attributes));
    v.lines.push_back("description: " + Ucs2ToUtf8(o.description));
    v.lines.push_back("path: " + DevicePathText(o.filePathList));
    if (!o.optionalData.empty()) v.lines.push_back("optional data: " + HexString(o.optionalData));
    v.fields.Add("attributes", JsonValue::Count(o.attributes))
        .Add("attributesText", JsonValue::Text(LoadOptionAttributesText(o.attributes)))
        .Add("active", JsonValue::Flag((o.attributes & LOAD_OPTION_ACTIVE) != 0))
        .Add("description", JsonValue::Text(Ucs2ToUtf8(o.description)))
        .Add("path", JsonValue::Text(DevicePathText(o.filePathList)))
        .Add("optionalData", JsonValue::Text(HexString(o.optionalData)));
  } else if (global && (name == u"Lang" || name == u"LangCodes")) {
    std::vector<std::string> codes;
    for (size_t i = 0; i + 3 <= data.size(); i += 3) codes.emplace_back(data.begin() + long(i), data.begin() + long(i) + 3);
    std::string line;
    for (const std::string& c : codes) line += (line.empty() ? "" : " ") + c;
    v.lines.push_back(line);
    v.fields.Add("languages", textList(codes));
  } else if (global && (name == u"PlatformLang" || name == u"PlatformLangCodes")) {
    std::string text;
    for (uint8_t c : data) {
      if (c == 0) break;
      text += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    v.lines.push_back(text);
    if (name == u"PlatformLang") v.fields.Add("language", JsonValue::Text(text));
    else v.fields.Add("languages", textList(Split(text, ';')));
  } else if (global && (name == u"ConIn" || name == u"ConOut" || name == u"ErrOut" || name == u"ConInDev" ||
                        name == u"ConOutDev" || name == u"ErrOutDev")) {
    v.lines.push_back(DevicePathText(data));
    v.fields.Add("path", JsonValue::Text(DevicePathText(data)));
  } else if (global && name == u"SecureBoot") {
    flag("enabled", "disabled");
  } else if (global && name == u"SetupMode") {
    flag("setup mode", "user mode");
  } else if (global && (name == u"AuditMode" || name == u"DeployedMode")) {
    flag("on", "off");
  } else if (global && name == u"VendorKeys") {
    flag("vendor's keys", "keys changed");
  } else if (SameGuid(guid, kDeploymentModeGuid) && name == u"DeploymentModeNv") {
    static const char* kModes[] = {"user", "setup", "audit", "deployed"};
    if (data.size() != 1) return error("expected one byte, found " + Dec(data.size())), v;
    v.lines.push_back(Dec(data[0]) + (data[0] < 4 ? std::string(" (") + kModes[data[0]] + " mode)" : ""));
    v.fields.Add("value", JsonValue::Count(data[0]));
    if (data[0] < 4) v.fields.Add("mode", JsonValue::Text(kModes[data[0]]));
  } else if (SameGuid(guid, kVendorKeysNvGuid) && name == u"VendorKeysNv") {
    flag("vendor's keys", "keys changed");
  } else if (global && name == u"OsIndications") {
    if (data.size() != 8) return error("expected 8 bytes, found " + Dec(data.size())), v;
    v.lines.push_back(LowerHex(U64(data.data())));
    v.fields.Add("bits", JsonValue::Text(LowerHex(U64(data.data()))));  // 64 bits: as text, so that no reader rounds them
  } else if ((global && (name == u"PK" || name == u"KEK")) || SameGuid(guid, kImageSecurityDatabaseGuid) ||
             (global && name.size() > 7 && name.substr(name.size() - 7) == u"Default")) {
    std::vector<SignatureEntry> e;
    std::string reason;
    if (!ParseSignatureLists(data, e, reason)) return error(reason), v;
    JsonValue entries = JsonValue::Array();
    for (const SignatureEntry& s : e) {
      v.lines.push_back(SignatureTypeName(s.type) + " owner " + GuidText(s.owner) + ", " + Dec(s.data.size()) + " bytes");
      JsonValue entry = JsonValue::Object();
      entry.Add("type", JsonValue::Text(SignatureTypeName(s.type)))
          .Add("owner", JsonValue::Text(GuidText(s.owner)))
          .Add("size", JsonValue::Count(s.data.size()));
      entries.Push(std::move(entry));
    }
    v.fields.Add("entries", std::move(entries));
  }
  return v;
}

// ---- efivarfs -------------------------------------------------------------------------

std::string EfivarfsFileName(std::u16string_view name, const EFI_GUID& guid) {
  return Ucs2ToUtf8(name) + "-" + GuidTextLower(guid);
}

bool ParseEfivarfsFileName(std::string_view file, std::u16string& name, EFI_GUID& guid, std::string& reason) {
  // The GUID is the last 36 characters, after a '-'.
  if (file.size() < 38 || file[file.size() - 37] != '-') {
    reason = "'" + std::string(file) + "' is not named Name-GUID";
    return false;
  }
  std::string r;
  if (!ParseGuid(file.substr(file.size() - 36), guid, r) || !Utf8ToUcs2(file.substr(0, file.size() - 37), name, r)) {
    reason = "'" + std::string(file) + "' is not named Name-GUID: " + r;
    return false;
  }
  return true;
}

namespace {

bool EscapedInFileName(char16_t c, bool first) {
  return c == u'%' || c == u'/' || c < 0x20 || c == 0x7F || (first && c == u'.') || (c >= 0xD800 && c <= 0xDFFF) || c >= 0xFFFE;
}

}  // namespace

std::string ExportFileName(std::u16string_view name, const EFI_GUID& guid) {
  std::u16string plain;
  std::string out;
  auto flush = [&] {
    out += Ucs2ToUtf8(plain);
    plain.clear();
  };
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (!EscapedInFileName(c, i == 0)) {
      plain += c;
      continue;
    }
    flush();
    out += '%';
    if (c > 0xFF) out += 'u', out += kHex[c >> 12], out += kHex[(c >> 8) & 0xF];
    out += kHex[(c >> 4) & 0xF], out += kHex[c & 0xF];
  }
  flush();
  return out + "-" + GuidTextLower(guid);
}

bool ParseExportFileName(std::string_view file, std::u16string& name, EFI_GUID& guid, std::string& reason) {
  if (!ParseEfivarfsFileName(file, name, guid, reason)) return false;
  std::u16string out;
  auto hex = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != u'%') {
      out += name[i];
      continue;
    }
    const size_t digits = i + 1 < name.size() && name[i + 1] == u'u' ? 4 : 2;
    const size_t from = i + 1 + (digits == 4);
    uint32_t v = 0;
    bool ok = from + digits <= name.size();
    for (size_t k = 0; ok && k < digits; ++k) {
      const int d = hex(name[from + k]);
      ok = d >= 0;
      v = v << 4 | uint32_t(d);
    }
    if (!ok || v == 0) {
      reason = "'" + std::string(file) + "': a '%' in a name starts %XX or %uXXXX (a character other than U+0000)";
      return false;
    }
    out += char16_t(v);
    i = from + digits - 1;
  }
  name = std::move(out);
  return true;
}

Bytes EfivarfsEncode(uint32_t attributes, const Bytes& data) {
  Bytes b;
  Put32(b, attributes);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bool EfivarfsDecode(const Bytes& file, uint32_t& attributes, Bytes& data, std::string& reason) {
  if (file.size() < 4) {
    reason = "an efivarfs file starts with 4 bytes of attributes; this one has " + Dec(file.size()) + " bytes";
    return false;
  }
  attributes = U32(file.data());
  data.assign(file.begin() + 4, file.end());
  return true;
}

}  // namespace smmvar
