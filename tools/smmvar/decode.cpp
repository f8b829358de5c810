#include "smmvar/decode.h"

#include <cstdio>
#include <cstring>

namespace smmvar {

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32; }
void Put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void Put32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
void Put64(Bytes& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i))); }
void PutGuid(Bytes& b, const EFI_GUID& g) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
  b.insert(b.end(), p, p + 16);
}
EFI_GUID GetGuid(const uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, 16);
  return g;
}

std::string X(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
std::string Dec(uint64_t v) { return std::to_string(v); }
std::string Ip4(const uint8_t* p) {
  return Dec(p[0]) + "." + Dec(p[1]) + "." + Dec(p[2]) + "." + Dec(p[3]);
}

Bytes Node(uint8_t type, uint8_t sub, const Bytes& body) {
  Bytes b{type, sub};
  Put16(b, uint16_t(4 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The text of one node (type, subtype, the node's body after its 4-byte header).
std::string NodeText(uint8_t type, uint8_t sub, const uint8_t* d, size_t n) {
  auto generic = [&]() { return "Path(" + Dec(type) + "," + Dec(sub) + "," + HexString(d, n) + ")"; };
  auto vendor = [&](const char* what) {
    if (n < 16) return generic();
    std::string s = std::string(what) + "(" + GuidText(GetGuid(d));
    if (n > 16) s += "," + HexString(d + 16, n - 16);
    return s + ")";
  };
  switch (type) {
    case 1:  // hardware
      if (sub == 1 && n >= 2) return "Pci(" + X(d[1]) + "," + X(d[0]) + ")";
      if (sub == 3 && n >= 20) return "MemoryMapped(" + X(U32(d)) + "," + X(U64(d + 4)) + "," + X(U64(d + 12)) + ")";
      if (sub == 4) return vendor("VenHw");
      if (sub == 5 && n >= 4) return "Ctrl(" + X(U32(d)) + ")";
      break;
    case 2:  // ACPI
      if (sub == 1 && n >= 8) {
        uint32_t hid = U32(d), uid = U32(d + 4);
        if (hid == 0x0A0341D0) return "PciRoot(" + X(uid) + ")";
        if (hid == 0x0A0841D0) return "PcieRoot(" + X(uid) + ")";
        if ((hid & 0xFFFF) == 0x41D0) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "PNP%04X", hid >> 16);
          return std::string("Acpi(") + buf + "," + X(uid) + ")";
        }
        return "Acpi(" + X(hid) + "," + X(uid) + ")";
      }
      break;
    case 3:  // messaging
      if (sub == 1 && n >= 4)
        return std::string("Ata(") + (d[0] ? "Secondary" : "Primary") + "," + (d[1] ? "Slave" : "Master") + "," + X(U16(d + 2)) + ")";
      if (sub == 2 && n >= 4) return "Scsi(" + X(U16(d)) + "," + X(U16(d + 2)) + ")";
      if (sub == 5 && n >= 2) return "USB(" + X(d[0]) + "," + X(d[1]) + ")";
      if (sub == 10) return vendor("VenMsg");
      if (sub == 11 && n >= 33) {
        size_t len = (d[32] == 0 || d[32] == 1) ? 6 : 32;
        return "MAC(" + HexString(d, len) + "," + X(d[32]) + ")";
      }
      if (sub == 12 && n >= 15) {
        uint16_t proto = U16(d + 12);
        std::string p = proto == 6 ? "TCP" : proto == 17 ? "UDP" : X(proto);
        return "IPv4(" + Ip4(d + 4) + "," + p + "," + (d[14] ? "Static" : "DHCP") + "," + Ip4(d) + ")";
      }
      if (sub == 13 && n >= 36) return "IPv6(" + HexString(d + 16, 16) + "," + X(U16(d + 36 - 4)) + ")";
      if (sub == 15 && n >= 7)
        return "UsbClass(" + X(U16(d)) + "," + X(U16(d + 2)) + "," + X(d[4]) + "," + X(d[5]) + "," + X(d[6]) + ")";
      if (sub == 18 && n >= 6) return "Sata(" + X(U16(d)) + "," + X(U16(d + 2)) + "," + X(U16(d + 4)) + ")";
      if (sub == 23 && n >= 12) {
        std::string eui;
        for (int i = 0; i < 8; ++i) {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%02X", d[4 + i]);
          eui += (i ? "-" : "") + std::string(buf);
        }
        return "NVMe(" + X(U32(d)) + "," + eui + ")";
      }
      if (sub == 24) return "Uri(" + std::string(reinterpret_cast<const char*>(d), n) + ")";
      break;
    case 4:  // media
      if (sub == 1 && n >= 38) {
        uint32_t part = U32(d);
        uint64_t start = U64(d + 4), size = U64(d + 12);
        uint8_t sigType = d[37];
        if (sigType == 2) return "HD(" + Dec(part) + ",GPT," + ToLower(GuidText(GetGuid(d + 20))) + "," + X(start) + "," + X(size) + ")";
        if (sigType == 1) return "HD(" + Dec(part) + ",MBR," + X(U32(d + 20)) + "," + X(start) + "," + X(size) + ")";
        return "HD(" + Dec(part) + "," + X(sigType) + ",0," + X(start) + "," + X(size) + ")";
      }
      if (sub == 2 && n >= 20) return "CDROM(" + X(U32(d)) + "," + X(U64(d + 4)) + "," + X(U64(d + 12)) + ")";
      if (sub == 3) return vendor("VenMedia");
      if (sub == 4) return "File(" + Ucs2ToUtf8(Ucs2FromBytes(d, n)) + ")";
      if (sub == 5 && n >= 16) return "Media(" + GuidText(GetGuid(d)) + ")";
      if (sub == 6 && n >= 16) return "FvFile(" + GuidText(GetGuid(d)) + ")";
      if (sub == 7 && n >= 16) return "Fv(" + GuidText(GetGuid(d)) + ")";
      if (sub == 8 && n >= 20) return "Offset(" + X(U64(d + 4)) + "," + X(U64(d + 12)) + ")";
      break;
    case 5:  // BBS: a legacy BIOS boot device
      if (sub == 1 && n >= 4) {
        std::string desc;
        for (size_t i = 4; i < n && d[i]; ++i) desc += char(d[i]);
        return "BBS(" + X(U16(d)) + "," + desc + "," + X(U16(d + 2)) + ")";
      }
      break;
  }
  return generic();
}

}  // namespace

// ---- EFI_LOAD_OPTION --------------------------------------------------------------

bool ParseLoadOption(const Bytes& data, LoadOption& out, std::string& reason) {
  // Eight bytes are the smallest option: 4 of attributes, 2 of path list length and the 2-byte
  // terminator of an empty description. The check also covers the fixed reads below. When the
  // function returns false, out may already be partly filled.
  if (data.size() < 8) {
    reason = "a load option needs at least 8 bytes, this one has " + Dec(data.size());
    return false;
  }
  out.attributes = U32(data.data());
  uint16_t pathLen = U16(data.data() + 4);
  // The description: UCS-2 up to and including its 0x0000 unit.
  size_t descEnd = 6;
  // The description has no length field, so its end must be found before the path list can be
  // located. For "Hi" the units stand at 6 and 8 and the terminator at 10, so descEnd ends as 12.
  // With a pathLen of 4 in a 20-byte option, the path list is then bytes 12 to 15 and the optional
  // data bytes 16 to 19.
  out.description.clear();
  for (;; descEnd += 2) {
    // Tested before each unit is read, so a missing terminator, or a single odd byte at the end,
    // is an error and not a read past the data.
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
  // Whatever follows the path list is optional data. It has no length of its own, and may be
  // empty.
  out.optionalData.assign(data.begin() + long(descEnd + pathLen), data.end());
  return true;
}

// The inverse of ParseLoadOption. The path list length is stored in 16 bits, so filePathList must
// stay below 65536 bytes for the result to parse back to the same option.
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
  if (rest || ((a & 0x1F00) && (a & 0x1F00) != LOAD_OPTION_CATEGORY_APP)) add(X(a & ~(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT | LOAD_OPTION_HIDDEN)).c_str());
  return s.empty() ? "-" : s;
}

// ---- device paths ----------------------------------------------------------------

std::string DevicePathText(const uint8_t* p, size_t size) {
  std::string out;
  bool startNode = true;
  for (size_t off = 0; off < size;) {
    if (size - off < 4) return out + (out.empty() ? "" : "/") + "<truncated device path>";
    uint8_t type = p[off], sub = p[off + 1];
    uint16_t len = U16(p + off + 2);
    if (len < 4 || len > size - off) return out + (out.empty() ? "" : "/") + "<malformed device path node>";
    if (type == 0x7F) {
      if (sub == 0xFF) {
        off += len;
        if (off < size) {  // another path of the list
          out += ";";
          startNode = true;
        }
        continue;
      }
      out += ",";
      startNode = true;
      off += len;
      continue;
    }
    if (!startNode) out += "/";
    out += NodeText(type, sub, p + off + 4, len - 4u);
    startNode = false;
    off += len;
  }
  return out;
}

Bytes DevicePathPciRoot(uint32_t uid) {
  Bytes b;
  Put32(b, 0x0A0341D0);
  Put32(b, uid);
  return Node(2, 1, b);
}
Bytes DevicePathPci(uint8_t device, uint8_t function) { return Node(1, 1, {function, device}); }
Bytes DevicePathSata(uint16_t port, uint16_t multiplier, uint16_t lun) {
  Bytes b;
  Put16(b, port), Put16(b, multiplier), Put16(b, lun);
  return Node(3, 18, b);
}
Bytes DevicePathHardDrive(uint32_t partition, uint64_t start, uint64_t size, const EFI_GUID& sig) {
  Bytes b;
  Put32(b, partition), Put64(b, start), Put64(b, size), PutGuid(b, sig);
  b.push_back(2);  // GPT
  b.push_back(2);  // GUID signature
  return Node(4, 1, b);
}
Bytes DevicePathFile(std::u16string_view path) { return Node(4, 4, Ucs2Bytes(path, true)); }
Bytes DevicePathMac(const uint8_t mac[6], uint8_t ifType) {
  Bytes b(mac, mac + 6);
  b.resize(32, 0);
  b.push_back(ifType);
  return Node(3, 11, b);
}
Bytes DevicePathIPv4(const uint8_t local[4], const uint8_t remote[4], uint16_t protocol, bool dhcp) {
  Bytes b(local, local + 4);
  b.insert(b.end(), remote, remote + 4);
  Put16(b, 0), Put16(b, 0), Put16(b, protocol);
  b.push_back(dhcp ? 0 : 1);
  b.resize(b.size() + 8, 0);  // gateway and subnet mask
  return Node(3, 12, b);
}
Bytes DevicePathEnd() { return {0x7F, 0xFF, 4, 0}; }

// ---- BootOrder and Boot#### --------------------------------------------------------

bool ParseU16List(const Bytes& data, std::vector<uint16_t>& out) {
  // An empty value is a valid, empty list. An odd size is refused before any element is read,
  // which leaves out empty.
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

// Reads the number as hex even without a prefix, so "10" is option 16. Both prefixes may be
// present: "Boot0x1F" loses "Boot", then "0x", and gives 31. A prefix is removed only when
// something follows it, so "Boot" alone stays whole and fails at its 'o'. On failure out is left
// unchanged.
bool ParseBootNumber(std::string_view text, uint16_t& out, std::string& reason) {
  std::string_view t = text;
  if (t.size() > 4 && (t.substr(0, 4) == "Boot" || t.substr(0, 4) == "boot")) t.remove_prefix(4);
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  bool ok = !t.empty() && t.size() <= 4;
  uint32_t v = 0;
  // The loop goes on after a bad digit or an overlong text. The value computed then is
  // meaningless, but ok is already false and it is never stored.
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

// Writes four upper-case digits, the form that IsBootOptionName accepts; 10 becomes Boot000A.
std::u16string BootVariableName(uint16_t n) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "Boot%04X", n);
  std::u16string s;
  for (const char* c = buf; *c; ++c) s += char16_t(*c);
  return s;
}

// Stricter than ParseBootNumber, because this tests a variable's real name and not what a user
// typed: "Boot000a" and "Boot1" are refused. "BootNext" also has eight characters, but fails at
// its 'N'. number may be null, and is written only on success.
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
  // Walks lists that lie back to back, and flattens them into one vector in which each entry
  // carries its list's type. When a later list is malformed, the entries of the earlier ones are
  // still in out, so callers must look at the result first.
  out.clear();
  for (size_t off = 0; off < data.size();) {
    if (data.size() - off < 28) {
      reason = "a signature list at offset " + Dec(off) + " is shorter than its 28-byte header";
      return false;
    }
    const uint8_t* l = data.data() + off;
    uint32_t listSize = U32(l + 16), headerSize = U32(l + 20), sigSize = U32(l + 24);
    // The order of these tests matters. The minimum of 28 comes first, so that listSize - 28
    // cannot wrap and off always advances; sigSize is at least 16 before it is used as a divisor.
    // A list with one 32-byte value has listSize 76 and sigSize 48, and (76 - 28 - 0) % 48 is 0.
    if (listSize < 28 || listSize > data.size() - off || uint64_t(headerSize) > listSize - 28u || sigSize < 16 ||
        (listSize - 28 - headerSize) % sigSize) {
      reason = "the signature list at offset " + Dec(off) + " has inconsistent sizes (list " + Dec(listSize) +
               ", header " + Dec(headerSize) + ", entry " + Dec(sigSize) + ")";
      return false;
    }
    EFI_GUID type = GetGuid(l);
    // The division test above guarantees whole entries, so e lands exactly on listSize. Each entry
    // is a 16-byte owner GUID followed by sigSize - 16 bytes of data; a list with no entries adds
    // nothing.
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
  // The list size counts the 28-byte header, the 16-byte owner and the data, while the entry size
  // further down counts only owner and data. For 32 bytes of data they are 76 and 48.
  Put32(b, uint32_t(28 + 16 + data.size()));
  Put32(b, 0);
  Put32(b, uint32_t(16 + data.size()));
  PutGuid(b, owner);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// ---- well-known variables -------------------------------------------------------------

std::vector<std::string> DecodeKnownVariable(std::u16string_view name, const EFI_GUID& guid, const Bytes& data) {
  std::vector<std::string> out;
  const bool global = SameGuid(guid, kGlobalVariableGuid);
  auto ascii = [&]() {
    std::string s;
    for (uint8_t c : data) {
      if (c == 0) break;
      s += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    return s;
  };
  auto flag = [&](const char* on, const char* off) {
    if (data.size() != 1) {
      out.push_back("(expected one byte, found " + Dec(data.size()) + ")");
      return;
    }
    out.push_back(Dec(data[0]) + (data[0] == 1 ? std::string(" (") + on + ")" : data[0] == 0 ? std::string(" (") + off + ")" : ""));
  };
  uint16_t number;
  if (global && (name == u"BootOrder" || name == u"DriverOrder" || name == u"SysPrepOrder")) {
    std::vector<uint16_t> v;
    if (!ParseU16List(data, v)) out.push_back("(odd size: not a list of 16-bit numbers)");
    else out.push_back(U16ListText(v));
  } else if (global && (name == u"BootNext" || name == u"BootCurrent" || name == u"Timeout")) {
    if (data.size() != 2) out.push_back("(expected 2 bytes, found " + Dec(data.size()) + ")");
    else out.push_back(name == u"Timeout" ? Dec(U16(data.data())) + " seconds" : U16ListText({U16(data.data())}));
  } else if (global && (IsBootOptionName(name, &number) || (name.size() == 10 && name.substr(0, 6) == u"Driver") ||
                        (name.size() == 11 && name.substr(0, 7) == u"SysPrep"))) {
    LoadOption o;
    std::string reason;
    if (!ParseLoadOption(data, o, reason)) {
      out.push_back("(not a load option: " + reason + ")");
    } else {
      out.push_back("attributes: " + LoadOptionAttributesText(o.attributes));
      out.push_back("description: " + Ucs2ToUtf8(o.description));
      out.push_back("path: " + DevicePathText(o.filePathList));
      if (!o.optionalData.empty()) out.push_back("optional data: " + HexString(o.optionalData));
    }
  } else if (global && (name == u"Lang" || name == u"LangCodes")) {
    std::string codes;
    for (size_t i = 0; i + 3 <= data.size(); i += 3) codes += (codes.empty() ? "" : " ") + std::string(data.begin() + long(i), data.begin() + long(i) + 3);
    out.push_back(codes);
  } else if (global && (name == u"PlatformLang" || name == u"PlatformLangCodes")) {
    out.push_back(ascii());
  } else if (global && (name == u"ConIn" || name == u"ConOut" || name == u"ErrOut" || name == u"ConInDev" ||
                        name == u"ConOutDev" || name == u"ErrOutDev")) {
    out.push_back(DevicePathText(data));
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
    if (data.size() != 1) out.push_back("(expected one byte)");
    else out.push_back(Dec(data[0]) + (data[0] < 4 ? std::string(" (") + kModes[data[0]] + " mode)" : ""));
  } else if (SameGuid(guid, kVendorKeysNvGuid) && name == u"VendorKeysNv") {
    flag("vendor's keys", "keys changed");
  } else if (global && name == u"OsIndications") {
    if (data.size() == 8) out.push_back(X(U64(data.data())));
  } else if ((global && (name == u"PK" || name == u"KEK")) || SameGuid(guid, kImageSecurityDatabaseGuid) ||
             (global && name.size() > 7 && name.substr(name.size() - 7) == u"Default")) {
    std::vector<SignatureEntry> e;
    std::string reason;
    if (!ParseSignatureLists(data, e, reason)) {
      out.push_back("(" + reason + ")");
    } else {
      for (const SignatureEntry& s : e)
        out.push_back(SignatureTypeName(s.type) + " owner " + GuidText(s.owner) + ", " + Dec(s.data.size()) + " bytes");
    }
  }
  return out;
}

// ---- efivarfs -------------------------------------------------------------------------

std::string EfivarfsFileName(std::u16string_view name, const EFI_GUID& guid) {
  return Ucs2ToUtf8(name) + "-" + GuidTextLower(guid);
}

bool ParseEfivarfsFileName(std::string_view file, std::u16string& name, EFI_GUID& guid, std::string& reason) {
  // The GUID is the last 36 characters, after a '-'.
  if (file.size() < 38 || file[file.size() - 37] != '-') {
    // The shortest name has 38 characters: one for the variable, the '-' and 36 for the GUID. The
    // split is counted from the end because both the GUID and the variable's name may contain '-'.
    // "Boot0001-" and a GUID make 45 characters, so the separator is at index 8.
    reason = "'" + std::string(file) + "' is not named Name-GUID";
    return false;
  }
  std::string r;
  // The GUID is parsed first, so it may already be written when the name turns out to be bad. Use
  // the outputs only when the result is true.
  if (!ParseGuid(file.substr(file.size() - 36), guid, r) || !Utf8ToUcs2(file.substr(0, file.size() - 37), name, r)) {
    reason = "'" + std::string(file) + "' is not named Name-GUID: " + r;
    return false;
  }
  return true;
}

Bytes EfivarfsEncode(uint32_t attributes, const Bytes& data) {
  Bytes b;
  Put32(b, attributes);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bool EfivarfsDecode(const Bytes& file, uint32_t& attributes, Bytes& data, std::string& reason) {
  // A file of exactly 4 bytes is accepted and gives empty data.
  if (file.size() < 4) {
    reason = "an efivarfs file starts with 4 bytes of attributes; this one has " + Dec(file.size()) + " bytes";
    return false;
  }
  attributes = U32(file.data());
  data.assign(file.begin() + 4, file.end());
  return true;
}

}  // namespace smmvar
