#include "smmvar/base/text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace smmvar {

// ---- EFI status ---------------------------------------------------------------

std::string StatusName(EFI_STATUS status) {
  struct Row {
    EFI_STATUS value;
    const char* name;
  };
  static const Row kRows[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
      {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
      {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
      {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
      {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
      {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
      {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
      {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
  };
  for (const Row& r : kRows)
    if (r.value == status) return r.name;
  return "EFI_STATUS " + Hex(status, 16);
}

// ---- GUIDs --------------------------------------------------------------------

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

VariableKey KeyOf(std::u16string_view name, const EFI_GUID& guid) {
  return {std::u16string(name), std::string(reinterpret_cast<const char*>(&guid), sizeof guid)};
}

std::string GuidText(const EFI_GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return buf;
}

std::string GuidTextLower(const EFI_GUID& g) { return ToLower(GuidText(g)); }

const std::vector<FriendlyGuid>& FriendlyGuids() {
  static const std::vector<FriendlyGuid> kNames = {
      {"global", kGlobalVariableGuid, "EFI_GLOBAL_VARIABLE: the UEFI standard variables"},
      {"db", kImageSecurityDatabaseGuid, "EFI_IMAGE_SECURITY_DATABASE_GUID: db, dbx, dbt, dbr"},
      {"defaults", kDefaultsVendorGuid, "the defaults stores StdDefaults and MfgDefaults"},
      {"nvram", kDriverGuid, "the variable driver's own GUID (NvramMailBox)"},
      {"deployment", kDeploymentModeGuid, "DeploymentModeNv: the stored Secure Boot mode"},
      {"vendorkeys", kVendorKeysNvGuid, "VendorKeysNv: whether the keys are the vendor's"},
      {"sbsetup", kSecureBootSetupGuid, "SecureBootSetup: Secure Boot setup options"},
      {"sbenable", kSecureBootEnableGuid, "SecureBootEnable: the Secure Boot switch"},
      {"hwerr", kHardwareErrorGuid, "EFI_HARDWARE_ERROR_VARIABLE: HwErrRec#### records"},
      {"mor", {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}},
       "MemoryOverwriteRequestControl (TCG)"},
      {"morlock", {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}},
       "MemoryOverwriteRequestControlLock (TCG)"},
      {"shim", {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}},
       "shim's MokList and friends"},
  };
  return kNames;
}

std::string GuidFriendlyName(const EFI_GUID& guid) {
  for (const FriendlyGuid& f : FriendlyGuids())
    if (SameGuid(f.guid, guid)) return f.name;
  return {};
}

std::string GuidDisplay(const EFI_GUID& guid) {
  std::string n = GuidFriendlyName(guid);
  return n.empty() ? GuidText(guid) : n;
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::vector<EfivarGuidName>& EfivarGuidNames() {
  // efivar's own names (efivar -L), so that what efivar and its users write
  // pastes here.  Where a name is the tool's too ("global", "shim") both mean
  // the same GUID.
  static const std::vector<EfivarGuidName> kNames = {
      {"zero", "00000000-0000-0000-0000-000000000000"},
      {"sha384", "ff3e5307-9fd0-48c9-85f1-8ad56c701e01"},
      {"sha1", "826ca512-cf10-4ac9-b187-be01496631bd"},
      {"rsa2048_sha256_cert", "a7717414-c616-4977-9420-844712a735bf"},
      {"lenovo_me_config", "82988420-7467-4490-9059-feb448dd1963"},
      {"sha256", "c1c41626-504c-4092-aca9-41f936934328"},
      {"lenovo_boot_menu", "126a762d-5758-4fca-8531-201a7f57f850"},
      {"sha224", "0b6e5233-a65c-44c9-9407-d9ab83bfc8bd"},
      {"rsa2048_sha1", "67f8444f-8743-48f1-a328-1eaab8736080"},
      {"shim", "605dab50-e046-4300-abb6-3dd810dd8b23"},
      {"lenovo_diag", "3f7e615b-0d45-4f80-88dc-26b234958560"},
      {"lenovo_rescue", "665d3f60-ad3e-4cad-8e26-db46eee9f1b5"},
      {"global", "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {"ux_capsule", "3b8c8162-188c-46a4-aec9-be43f1d65697"},
      {"x509_sha512", "446dbf63-2502-4cda-bcfa-2465d2b0fe9d"},
      {"lenovo_setup", "721c8b66-426c-4e86-8e99-3457c46ab0b9"},
      {"x509_sha384", "7076876e-80c2-4ee6-aad2-28b349a6865b"},
      {"redhat_2", "ade9e48f-9cb8-98e6-31af-b4e6009e2fe3"},
      {"rsa2048_sha256", "e2b36190-879b-4a3d-ad8d-f2e7bba32784"},
      {"x509_sha256", "3bd2a492-96c0-4079-b420-fcf98ef103ed"},
      {"lenovo", "3cc24e96-22c7-41d8-8863-8e39dcdcc2cf"},
      {"pkcs7_cert", "4aafd29d-68df-49ee-8aa9-347d375665a7"},
      {"x509_cert", "a5c059a1-94e4-4aa7-87b5-ab155c2bf072"},
      {"lenovo_diag_splash", "a7d8d9a6-6ab0-4aeb-ad9d-163e59a7a380"},
      {"sha512", "093e0fae-a6c4-4f50-9f1b-d41e2b89c19a"},
      {"lenovo_2", "7facc7b6-127f-4e9c-9c5d-080f98994345"},
      {"shell", "c57ad6b7-0515-40a8-9d21-551652854e37"},
      {"microsoft", "77fa9abd-0359-4d32-bd60-28f4e78f784b"},
      {"security", "d719b2cb-3d3a-4596-a3bc-dad00e67656f"},
      {"lenovo_msg", "bc7838d2-0f82-4d60-8316-c068ee79d25b"},
      {"fwupdate", "0abba7dc-e516-4167-bbf5-4d9d1c739416"},
      {"rsa2048", "3c5766e8-269c-4e34-aa14-ed776e85b3b6"},
      {"external_management", "452e8ced-dfff-4b8c-ae01-5118862e682c"},
      {"lenovo_startup_interrupt", "f46ee6f4-4785-43a3-923d-7f786c3c8479"},
  };
  return kNames;
}

namespace {

// The registry form, with or without its four dashes, into out.
bool ParseRegistryGuid(std::string_view t, EFI_GUID& out) {
  std::string digits;
  if (t.size() == 36) {
    for (size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (t[i] == '-')) return false;
      if (!dash) digits += t[i];
    }
  } else if (t.size() == 32) {
    digits = std::string(t);
  } else {
    return false;
  }
  uint64_t v[11] = {};
  const size_t widths[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  for (size_t f = 0, pos = 0; f < 11; pos += widths[f++])
    for (size_t i = 0; i < widths[f]; ++i) {
      const int d = HexDigit(digits[pos + i]);
      if (d < 0) return false;
      v[f] = (v[f] << 4) | uint64_t(d);
    }
  out.Data1 = uint32_t(v[0]);
  out.Data2 = uint16_t(v[1]);
  out.Data3 = uint16_t(v[2]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = uint8_t(v[3 + i]);
  return true;
}

}  // namespace

bool ParseGuid(std::string_view text, EFI_GUID& out, std::string& reason) {
  std::string_view t = text;
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  const std::string lower = ToLower(t);
  for (const FriendlyGuid& f : FriendlyGuids())
    if (lower == f.name) {
      out = f.guid;
      return true;
    }
  for (const EfivarGuidName& e : EfivarGuidNames())
    if (lower == e.name) return ParseRegistryGuid(e.guid, out);
  if (!ParseRegistryGuid(t, out)) {
    reason = "'" + std::string(text) +
             "' is not a GUID: expected the registry form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (dashes optional) or "
             "a name (global, db, defaults ..., or efivar's: security, shim ...)";
    return false;
  }
  return true;
}

std::string SignatureTypeName(const EFI_GUID& guid) {
  if (SameGuid(guid, kCertX509Guid)) return "x509";
  if (SameGuid(guid, kCertSha256Guid)) return "sha256";
  if (SameGuid(guid, kCertRsa2048Guid)) return "rsa2048";
  return GuidText(guid);
}

// ---- attributes ---------------------------------------------------------------

namespace {
struct AttrName {
  const char* name;
  uint32_t bit;
};
const AttrName kAttrNames[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AW", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"AT", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", EFI_VARIABLE_APPEND_WRITE},
};
}  // namespace

std::string AttributesText(uint32_t attributes) {
  if (attributes == 0) return "-";
  std::string out;
  uint32_t rest = attributes;
  for (const AttrName& a : kAttrNames)
    if (attributes & a.bit) {
      if (!out.empty()) out += ',';
      out += a.name;
      rest &= ~a.bit;
    }
  if (rest) {
    if (!out.empty()) out += ',';
    out += Hex(rest);
  }
  return out;
}

static bool ParseNumber(std::string_view t, uint64_t& out) {
  if (t.empty()) return false;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : t) {
    int d = HexDigit(c);
    if (d < 0 || d >= base) return false;
    if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  out = v;
  return true;
}

bool ParseAttributes(std::string_view text, uint32_t& out, std::string& reason) {
  uint64_t n;
  if (ParseNumber(text, n)) {
    if (n > 0xFFFFFFFFull) {
      reason = "attributes " + std::string(text) + " do not fit in 32 bits";
      return false;
    }
    out = uint32_t(n);
    return true;
  }
  std::string norm(text);
  for (char& c : norm)
    if (c == '|' || c == '+') c = ',';
  uint32_t v = 0;
  for (const std::string& part : Split(norm, ',')) {
    std::string up = ToUpper(part);
    bool found = false;
    for (const AttrName& a : kAttrNames)
      if (up == a.name) {
        v |= a.bit;
        found = true;
      }
    if (!found) {
      reason = "unknown attribute '" + part + "' in '" + std::string(text) +
               "': use NV,BS,RT,HR,AW,AT,AP or a number";
      return false;
    }
  }
  out = v;
  return true;
}

// ---- numbers ------------------------------------------------------------------

bool ParseSize(std::string_view text, uint64_t& out, std::string& reason) {
  std::string_view t = text;
  uint64_t mult = 1;
  if (!t.empty() && (t.back() == 'K' || t.back() == 'k')) {
    mult = 1024;
    t.remove_suffix(1);
  } else if (!t.empty() && (t.back() == 'M' || t.back() == 'm')) {
    mult = 1024 * 1024;
    t.remove_suffix(1);
  }
  uint64_t v;
  if (!ParseNumber(t, v) || v > UINT64_MAX / mult) {
    reason = "'" + std::string(text) + "' is not a number (decimal, 0x hex, or with a K or M suffix)";
    return false;
  }
  out = v * mult;
  return true;
}

std::string Hex(uint64_t value, int digits) {
  char buf[32];
  if (digits > 0)
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  else
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

// ---- data ---------------------------------------------------------------------

bool ParseHexBytes(std::string_view text, Bytes& out, std::string& reason) {
  std::string digits;
  std::string_view t = text;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  for (char c : t) {
    if (c == ' ' || c == ':' || c == ',' || c == '\t' || c == '\n') continue;
    if (HexDigit(c) < 0) {
      reason = "'" + std::string(1, c) + "' is not a hex digit";
      return false;
    }
    digits += c;
  }
  if (digits.size() % 2) {
    reason = "odd number of hex digits (" + std::to_string(digits.size()) + "): every byte needs two";
    return false;
  }
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(uint8_t(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  return true;
}

std::string HexString(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

std::string HexString(const Bytes& data) { return HexString(data.data(), data.size()); }

std::string HexDump(const Bytes& data, const std::string& indent) {
  std::string out;
  char buf[24];
  for (size_t off = 0; off < data.size(); off += 16) {
    std::snprintf(buf, sizeof buf, "%08zX:", off);
    out += indent + buf;
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < data.size()) {
        std::snprintf(buf, sizeof buf, " %02X", data[off + i]);
        out += buf;
        uint8_t c = data[off + i];
        ascii += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += "  *" + ascii + "*\n";
  }
  return out;
}

bool AsciiText(const Bytes& data, std::string& out, std::string& reason) {
  size_t n = data.size();
  if (n > 0 && data[n - 1] == 0) --n;
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7F) {
      reason = "the value is not ASCII text: byte " + Hex(c, 2) + " at offset " + std::to_string(i);
      return false;
    }
    out += char(c);
  }
  return true;
}

bool Utf8ToUcs2(std::string_view text, std::u16string& out, std::string& reason) {
  out.clear();
  auto invalid = [&](const char* why) {
    reason = "'" + std::string(text) + "' " + why;
    return false;
  };
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      return invalid("has a character outside UCS-2");
    } else {
      return invalid("is not valid UTF-8");
    }
    if (i + len > text.size()) return invalid("is not valid UTF-8");
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = uint8_t(text[i + k]);
      if ((cc & 0xC0) != 0x80) return invalid("is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // An overlong form spells a character with more bytes than it needs
    // (C0 80 for U+0000): it would slip a NUL or a '/' past a check on bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800)) return invalid("is not valid UTF-8 (an overlong form)");
    if (cp >= 0xD800 && cp <= 0xDFFF) return invalid("is not valid UTF-8 (a surrogate)");
    out += char16_t(cp);
    i += len;
  }
  return true;
}

bool Utf8ToName(std::string_view text, std::u16string& out, std::string& reason) {
  if (!Utf8ToUcs2(text, out, reason)) return false;
  if (out.find(u'\0') != std::u16string::npos) {
    reason = "the name holds U+0000, which would end it early";
    return false;
  }
  return true;
}

std::string Ucs2ToUtf8(std::u16string_view text) {
  std::string out;
  for (char16_t ch : text) {
    uint32_t c = ch;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Bytes Ucs2Bytes(std::u16string_view text, bool terminate) {
  Bytes b;
  for (char16_t c : text) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  if (terminate) {
    b.push_back(0);
    b.push_back(0);
  }
  return b;
}

std::u16string Ucs2FromBytes(const uint8_t* data, size_t size, size_t* consumed) {
  std::u16string s;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      i += 2;
      break;
    }
    s += c;
  }
  if (consumed) *consumed = i > size ? size : i;
  return s;
}

std::string ToLower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(uint8_t(c)));
  return o;
}

std::string ToUpper(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::toupper(uint8_t(c)));
  return o;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

}  // namespace smmvar
