// Device paths as text and back, their builders, and the hard-drive node of
// a GPT partition (see device_path.h).
#include "smmvar/views/device_path.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "smmvar/base/bytes.h"

namespace smmvar {

namespace {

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
      if (sub == 1 && n >= 2) return "Pci(" + LowerHex(d[1]) + "," + LowerHex(d[0]) + ")";
      if (sub == 3 && n >= 20) return "MemoryMapped(" + LowerHex(U32(d)) + "," + LowerHex(U64(d + 4)) + "," + LowerHex(U64(d + 12)) + ")";
      if (sub == 4) return vendor("VenHw");
      if (sub == 5 && n >= 4) return "Ctrl(" + LowerHex(U32(d)) + ")";
      break;
    case 2:  // ACPI
      if (sub == 1 && n >= 8) {
        uint32_t hid = U32(d), uid = U32(d + 4);
        if (hid == 0x0A0341D0) return "PciRoot(" + LowerHex(uid) + ")";
        if (hid == 0x0A0841D0) return "PcieRoot(" + LowerHex(uid) + ")";
        if ((hid & 0xFFFF) == 0x41D0) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "PNP%04X", hid >> 16);
          return std::string("Acpi(") + buf + "," + LowerHex(uid) + ")";
        }
        return "Acpi(" + LowerHex(hid) + "," + LowerHex(uid) + ")";
      }
      break;
    case 3:  // messaging
      if (sub == 1 && n >= 4)
        return std::string("Ata(") + (d[0] ? "Secondary" : "Primary") + "," + (d[1] ? "Slave" : "Master") + "," + LowerHex(U16(d + 2)) + ")";
      if (sub == 2 && n >= 4) return "Scsi(" + LowerHex(U16(d)) + "," + LowerHex(U16(d + 2)) + ")";
      if (sub == 5 && n >= 2) return "USB(" + LowerHex(d[0]) + "," + LowerHex(d[1]) + ")";
      if (sub == 10) return vendor("VenMsg");
      if (sub == 11 && n >= 33) {
        size_t len = (d[32] == 0 || d[32] == 1) ? 6 : 32;
        return "MAC(" + HexString(d, len) + "," + LowerHex(d[32]) + ")";
      }
      if (sub == 12 && n >= 15) {
        uint16_t proto = U16(d + 12);
        std::string p = proto == 6 ? "TCP" : proto == 17 ? "UDP" : LowerHex(proto);
        return "IPv4(" + Ip4(d + 4) + "," + p + "," + (d[14] ? "Static" : "DHCP") + "," + Ip4(d) + ")";
      }
      if (sub == 13 && n >= 36) return "IPv6(" + HexString(d + 16, 16) + "," + LowerHex(U16(d + 36 - 4)) + ")";
      if (sub == 15 && n >= 7)
        return "UsbClass(" + LowerHex(U16(d)) + "," + LowerHex(U16(d + 2)) + "," + LowerHex(d[4]) + "," + LowerHex(d[5]) + "," + LowerHex(d[6]) + ")";
      if (sub == 18 && n >= 6) return "Sata(" + LowerHex(U16(d)) + "," + LowerHex(U16(d + 2)) + "," + LowerHex(U16(d + 4)) + ")";
      if (sub == 23 && n >= 12) {
        std::string eui;
        for (int i = 0; i < 8; ++i) {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%02X", d[4 + i]);
          eui += (i ? "-" : "") + std::string(buf);
        }
        return "NVMe(" + LowerHex(U32(d)) + "," + eui + ")";
      }
      if (sub == 24) return "Uri(" + std::string(reinterpret_cast<const char*>(d), n) + ")";
      break;
    case 4:  // media
      if (sub == 1 && n >= 38) {
        uint32_t part = U32(d);
        uint64_t start = U64(d + 4), size = U64(d + 12);
        uint8_t sigType = d[37];
        if (sigType == 2) return "HD(" + Dec(part) + ",GPT," + ToLower(GuidText(GetGuid(d + 20))) + "," + LowerHex(start) + "," + LowerHex(size) + ")";
        if (sigType == 1) return "HD(" + Dec(part) + ",MBR," + LowerHex(U32(d + 20)) + "," + LowerHex(start) + "," + LowerHex(size) + ")";
        return "HD(" + Dec(part) + "," + LowerHex(sigType) + ",0," + LowerHex(start) + "," + LowerHex(size) + ")";
      }
      if (sub == 2 && n >= 20) return "CDROM(" + LowerHex(U32(d)) + "," + LowerHex(U64(d + 4)) + "," + LowerHex(U64(d + 12)) + ")";
      if (sub == 3) return vendor("VenMedia");
      if (sub == 4) return "File(" + Ucs2ToUtf8(Ucs2FromBytes(d, n)) + ")";
      if (sub == 5 && n >= 16) return "Media(" + GuidText(GetGuid(d)) + ")";
      if (sub == 6 && n >= 16) return "FvFile(" + GuidText(GetGuid(d)) + ")";
      if (sub == 7 && n >= 16) return "Fv(" + GuidText(GetGuid(d)) + ")";
      if (sub == 8 && n >= 20) return "Offset(" + LowerHex(U64(d + 4)) + "," + LowerHex(U64(d + 12)) + ")";
      break;
    case 5:  // BBS: a legacy BIOS boot device
      if (sub == 1 && n >= 4) {
        std::string desc;
        for (size_t i = 4; i < n && d[i]; ++i) desc += char(d[i]);
        return "BBS(" + LowerHex(U16(d)) + "," + desc + "," + LowerHex(U16(d + 2)) + ")";
      }
      break;
  }
  return generic();
}

}  // namespace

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


// ---- text back to bytes ----------------------------------------------------------

namespace {

// The text of one node: its name and its arguments, split at the commas
// outside parentheses.
struct NodeWords {
  std::string name;
  std::vector<std::string> args;
};

bool SplitNode(std::string_view text, NodeWords& out, std::string& reason) {
  const size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0 || text.back() != ')') {
    reason = "'" + std::string(text) + "' is not a device path node (Name(arguments))";
    return false;
  }
  out.name = std::string(text.substr(0, open));
  out.args.clear();
  std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  if (inner.empty()) return true;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= inner.size(); ++i) {
    if (i < inner.size() && inner[i] == '(') ++depth;
    if (i < inner.size() && inner[i] == ')') --depth;
    if (i == inner.size() || (inner[i] == ',' && depth == 0)) {
      out.args.emplace_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  return true;
}

bool Number(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  uint64_t v = 0;
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const char c = text[i];
    const int d = std::isdigit(uint8_t(c)) ? c - '0' : hex && std::isxdigit(uint8_t(c)) ? std::tolower(c) - 'a' + 10 : -1;
    if (d < 0) return false;
    const uint64_t base = hex ? 16 : 10;
    if (v > (UINT64_MAX - uint64_t(d)) / base) return false;
    v = v * base + uint64_t(d);
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool Ip4Address(const std::string& text, uint8_t out[4]) {
  std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    uint64_t v;
    if (!Number(parts[size_t(i)], 255, v)) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

// Reads one node's text into its bytes.
class NodeReader {
 public:
  NodeReader(const NodeWords& w, std::string& reason) : w_(w), reason_(reason) {}

  bool Read(Bytes& out) {
    const std::string& n = w_.name;
    uint64_t a = 0, b = 0, c = 0;
    Bytes body;
    if (n == "Pci" && Count(2) && Num(0, 0xFF, a) && Num(1, 0xFF, b)) return Emit(out, 1, 1, {uint8_t(b), uint8_t(a)});
    if (n == "MemoryMapped" && Count(3) && Num(0, 0xFFFFFFFF, a) && Num(1, UINT64_MAX, b) && Num(2, UINT64_MAX, c)) {
      Put32(body, uint32_t(a)), Put64(body, b), Put64(body, c);
      return Emit(out, 1, 3, body);
    }
    if (n == "VenHw") return Vendor(out, 1, 4);
    if (n == "Ctrl" && Count(1) && Num(0, 0xFFFFFFFF, a)) return Put32(body, uint32_t(a)), Emit(out, 1, 5, body);
    if ((n == "PciRoot" || n == "PcieRoot") && Count(1) && Num(0, 0xFFFFFFFF, a)) {
      Put32(body, n == "PciRoot" ? 0x0A0341D0 : 0x0A0841D0), Put32(body, uint32_t(a));
      return Emit(out, 2, 1, body);
    }
    if (n == "Acpi" && Count(2) && Num(1, 0xFFFFFFFF, b)) {
      const std::string& hid = w_.args[0];
      uint64_t pnp = 0;
      if (hid.size() == 7 && hid.rfind("PNP", 0) == 0 && Number("0x" + hid.substr(3), 0xFFFF, pnp)) a = (pnp << 16) | 0x41D0;
      else if (!Num(0, 0xFFFFFFFF, a)) return false;
      Put32(body, uint32_t(a)), Put32(body, uint32_t(b));
      return Emit(out, 2, 1, body);
    }
    if (n == "Ata" && Count(3) && Choice(0, "Primary", "Secondary", a) && Choice(1, "Master", "Slave", b) &&
        Num(2, 0xFFFF, c)) {
      body = {uint8_t(a), uint8_t(b)};
      Put16(body, uint16_t(c));
      return Emit(out, 3, 1, body);
    }
    if (n == "Scsi" && Count(2) && Num(0, 0xFFFF, a) && Num(1, 0xFFFF, b)) {
      Put16(body, uint16_t(a)), Put16(body, uint16_t(b));
      return Emit(out, 3, 2, body);
    }
    if (n == "USB" && Count(2) && Num(0, 0xFF, a) && Num(1, 0xFF, b)) return Emit(out, 3, 5, {uint8_t(a), uint8_t(b)});
    if (n == "VenMsg") return Vendor(out, 3, 10);
    if (n == "MAC" && Count(2) && Num(1, 0xFF, b)) {
      Bytes mac;
      if (!HexArg(0, mac) || (mac.size() != 6 && mac.size() != 32)) return Bad("a MAC address of 6 or 32 bytes");
      mac.resize(32, 0);
      mac.push_back(uint8_t(b));
      return Emit(out, 3, 11, mac);
    }
    if (n == "IPv4" && Count(4)) {
      uint8_t remote[4], local[4];
      uint64_t proto = 0;
      const std::string& p = w_.args[1];
      if (p == "TCP") proto = 6;
      else if (p == "UDP") proto = 17;
      else if (!Num(1, 0xFFFF, proto)) return false;
      if (!Ip4Address(w_.args[0], remote) || !Ip4Address(w_.args[3], local)) return Bad("IPv4 addresses (a.b.c.d)");
      if (!Choice(2, "DHCP", "Static", a)) return false;
      body.assign(local, local + 4);
      body.insert(body.end(), remote, remote + 4);
      Put16(body, 0), Put16(body, 0), Put16(body, uint16_t(proto));
      body.push_back(uint8_t(a));
      body.resize(body.size() + 8, 0);
      return Emit(out, 3, 12, body);
    }
    if (n == "UsbClass" && Count(5) && Num(0, 0xFFFF, a) && Num(1, 0xFFFF, b)) {
      Put16(body, uint16_t(a)), Put16(body, uint16_t(b));
      for (size_t i = 2; i < 5; ++i) {
        uint64_t v;
        if (!Num(i, 0xFF, v)) return false;
        body.push_back(uint8_t(v));
      }
      return Emit(out, 3, 15, body);
    }
    if (n == "Sata" && Count(3) && Num(0, 0xFFFF, a) && Num(1, 0xFFFF, b) && Num(2, 0xFFFF, c)) {
      Put16(body, uint16_t(a)), Put16(body, uint16_t(b)), Put16(body, uint16_t(c));
      return Emit(out, 3, 18, body);
    }
    if (n == "NVMe" && Count(2) && Num(0, 0xFFFFFFFF, a)) {
      Put32(body, uint32_t(a));
      Bytes eui;
      std::string digits;
      for (char ch : w_.args[1])
        if (ch != '-') digits += ch;
      if (!ParseHexBytes(digits, eui, reason_) || eui.size() != 8) return Bad("an EUI-64 of 8 bytes (XX-XX-...)");
      body.insert(body.end(), eui.begin(), eui.end());
      return Emit(out, 3, 23, body);
    }
    if (n == "Uri") {
      // The whole text between the parentheses, commas included.
      std::string uri;
      for (size_t i = 0; i < w_.args.size(); ++i) uri += (i ? "," : "") + w_.args[i];
      return Emit(out, 3, 24, Bytes(uri.begin(), uri.end()));
    }
    if (n == "HD" && Count(5) && Num(0, 0xFFFFFFFF, a) && Num(3, UINT64_MAX, b) && Num(4, UINT64_MAX, c)) {
      Put32(body, uint32_t(a)), Put64(body, b), Put64(body, c);
      EFI_GUID g{};
      if (w_.args[1] == "GPT") {
        if (!ParseGuid(w_.args[2], g, reason_)) return false;
        PutGuid(body, g);
        body.push_back(2), body.push_back(2);
      } else if (w_.args[1] == "MBR") {
        uint64_t sig;
        if (!Num(2, 0xFFFFFFFF, sig)) return false;
        Put32(body, uint32_t(sig));
        body.resize(body.size() + 12, 0);
        body.push_back(1), body.push_back(1);
      } else {
        return Bad("GPT or MBR as the partition format");
      }
      return Emit(out, 4, 1, body);
    }
    if (n == "CDROM" && Count(3) && Num(0, 0xFFFFFFFF, a) && Num(1, UINT64_MAX, b) && Num(2, UINT64_MAX, c)) {
      Put32(body, uint32_t(a)), Put64(body, b), Put64(body, c);
      return Emit(out, 4, 2, body);
    }
    if (n == "VenMedia") return Vendor(out, 4, 3);
    if (n == "File") {
      std::string path;
      for (size_t i = 0; i < w_.args.size(); ++i) path += (i ? "," : "") + w_.args[i];
      std::u16string u;
      if (!Utf8ToUcs2(path, u, reason_)) return false;
      return Emit(out, 4, 4, Ucs2Bytes(u, true));
    }
    if ((n == "Media" || n == "FvFile" || n == "Fv") && Count(1)) {
      EFI_GUID g{};
      if (!ParseGuid(w_.args[0], g, reason_)) return false;
      PutGuid(body, g);
      return Emit(out, 4, n == "Media" ? 5 : n == "FvFile" ? 6 : 7, body);
    }
    if (n == "Offset" && Count(2) && Num(0, UINT64_MAX, a) && Num(1, UINT64_MAX, b)) {
      Put32(body, 0), Put64(body, a), Put64(body, b);
      return Emit(out, 4, 8, body);
    }
    if (n == "BBS" && Count(3) && Num(0, 0xFFFF, a) && Num(2, 0xFFFF, b)) {
      Put16(body, uint16_t(a)), Put16(body, uint16_t(b));
      body.insert(body.end(), w_.args[1].begin(), w_.args[1].end());
      body.push_back(0);
      return Emit(out, 5, 1, body);
    }
    if (n == "Path" && Count(3) && Num(0, 0xFF, a) && Num(1, 0xFF, b)) {
      if (!ParseHexBytes(w_.args[2], body, reason_)) return false;
      return Emit(out, uint8_t(a), uint8_t(b), body);
    }
    if (reason_.empty()) {
      reason_ = n == "IPv6" ? "IPv6() leaves fields out of its text; give the node as Path(3,13,HEX)"
                            : "'" + n + "(...)' is not a device path node this tool reads (Path(type,subtype,hex) is)";
    }
    return false;
  }

 private:
  bool Bad(const std::string& wanted) {
    reason_ = w_.name + "(): expected " + wanted;
    return false;
  }
  bool Count(size_t n) {
    if (w_.args.size() == n) return true;
    reason_ = w_.name + "() takes " + std::to_string(n) + " argument(s), not " + std::to_string(w_.args.size());
    return false;
  }
  bool Num(size_t i, uint64_t max, uint64_t& out) {
    if (Number(w_.args[i], max, out)) return true;
    reason_ = w_.name + "(): '" + w_.args[i] + "' is not a number up to " + smmvar::Hex(max);
    return false;
  }
  bool Choice(size_t i, const char* zero, const char* one, uint64_t& out) {
    if (w_.args[i] == zero || w_.args[i] == one) return out = w_.args[i] == one, true;
    return Bad(std::string(zero) + " or " + one);
  }
  bool HexArg(size_t i, Bytes& out) { return ParseHexBytes(w_.args[i], out, reason_); }
  bool Vendor(Bytes& out, uint8_t type, uint8_t sub) {
    if (w_.args.empty() || w_.args.size() > 2) return Bad("a GUID and optional hex data");
    EFI_GUID g{};
    if (!ParseGuid(w_.args[0], g, reason_)) return false;
    Bytes body;
    PutGuid(body, g);
    Bytes extra;
    if (w_.args.size() == 2 && !HexArg(1, extra)) return false;
    body.insert(body.end(), extra.begin(), extra.end());
    return Emit(out, type, sub, body);
  }
  bool Emit(Bytes& out, uint8_t type, uint8_t sub, const Bytes& body) {
    if (body.size() + 4 > 0xFFFF) return Bad("a node of at most 65535 bytes");
    Bytes n = Node(type, sub, body);
    out.insert(out.end(), n.begin(), n.end());
    return true;
  }

  const NodeWords& w_;
  std::string& reason_;
};

}  // namespace

bool ParseDevicePathText(std::string_view text, Bytes& out, std::string& reason) {
  out.clear();
  reason.clear();
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\0';
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return reason = "unbalanced ')' in the device path", false;
    if (i < text.size() && (depth > 0 || (c != '/' && c != ',' && c != ';'))) continue;
    if (depth != 0) return reason = "unbalanced '(' in the device path", false;
    std::string_view word = text.substr(start, i - start);
    start = i + 1;
    if (word.empty()) return reason = "an empty node in the device path '" + std::string(text) + "'", false;
    NodeWords w;
    if (!SplitNode(word, w, reason)) return false;
    if (!NodeReader(w, reason).Read(out)) return false;
    if (c == ',') out.insert(out.end(), {0x7F, 0x01, 4, 0});  // the end of an instance
    if (c == ';') out.insert(out.end(), {0x7F, 0xFF, 4, 0});  // the end of a path of the list
  }
  return true;
}

// ---- the hard-drive node of a GPT partition ------------------------------------------------

namespace {

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

}  // namespace

bool GptHardDriveNode(const DiskReader& read, uint64_t diskSize, uint32_t partition, Bytes& node, std::string& reason) {
  // The entries of a table: at most 65536 of at most 4 KiB each.
  constexpr uint64_t kMaxEntryBytes = uint64_t(0x10000) * 4096;
  for (uint64_t block : {uint64_t(512), uint64_t(4096)}) {
    // The primary header: "EFI PART" at LBA 1.
    Bytes h(block);
    if (diskSize < 2 * block) continue;
    if (!read(block, size_t(block), h.data())) return reason = "cannot read the GPT header", false;
    if (std::memcmp(h.data(), "EFI PART", 8) != 0) continue;
    const uint32_t headerSize = U32(h.data() + 12);
    if (headerSize < 92 || headerSize > block) return reason = "the GPT header has a bad size", false;
    Bytes copy(h.begin(), h.begin() + headerSize);
    std::memset(copy.data() + 16, 0, 4);  // the CRC is computed with its own field zero
    if (Crc32(copy.data(), copy.size()) != U32(h.data() + 16)) return reason = "the GPT header's CRC32 is wrong", false;
    const uint64_t entriesLba = U64(h.data() + 72);
    const uint32_t count = U32(h.data() + 80), entrySize = U32(h.data() + 84);
    if (entrySize < 128 || entrySize % 8 || entrySize > 4096 || count > 0x10000 || entriesLba > diskSize / block ||
        uint64_t(count) * entrySize > diskSize - entriesLba * block || uint64_t(count) * entrySize > kMaxEntryBytes)
      return reason = "the GPT partition entries lie outside the disk image", false;
    Bytes entries(size_t(count) * entrySize);
    if (!read(entriesLba * block, entries.size(), entries.data())) return reason = "cannot read the GPT partition entries", false;
    if (Crc32(entries.data(), entries.size()) != U32(h.data() + 88))
      return reason = "the CRC32 of the GPT partition entries is wrong", false;
    if (partition == 0 || partition > count)
      return reason = "the GPT has " + std::to_string(count) + " partition entries; --part counts from 1", false;
    const uint8_t* e = entries.data() + size_t(partition - 1) * entrySize;
    static const uint8_t kUnused[16] = {};
    if (std::memcmp(e, kUnused, 16) == 0) return reason = "GPT partition " + std::to_string(partition) + " is unused", false;
    const uint64_t first = U64(e + 32), last = U64(e + 40);
    if (last < first) return reason = "GPT partition " + std::to_string(partition) + " ends before it starts", false;
    // first 0 and last 2^64 - 1 would make a size of 2^64 blocks, which wraps to 0.
    if (last - first == UINT64_MAX)
      return reason = "GPT partition " + std::to_string(partition) + " spans 2^64 blocks, a size no device path holds", false;
    node = DevicePathHardDrive(partition, first, last - first + 1, GetGuid(e + 16));
    return true;
  }
  reason = "no GUID partition table (no \"EFI PART\" header at LBA 1)";
  return false;
}

}  // namespace smmvar
