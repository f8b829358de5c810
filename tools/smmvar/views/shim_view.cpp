// Decoded views of shim's variables (shim_view.h).
#include "smmvar/views/shim_view.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace smmvar {

namespace {

// Deleter for unique_ptr, so that a parsed certificate is released through OpenSSL when its entry
// is done.
struct X509Freer {
  void operator()(X509* x) const { X509_free(x); }
};

// The text is bounded by the buffer: a name longer than 511 characters is cut, and the result is
// still terminated.
std::string NameLine(X509_NAME* n) {
  char buf[512];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

// SHA-1 over the whole DER encoding, as lowercase hex pairs with a colon before each byte but the
// first: 20 bytes give 59 characters.
std::string Fingerprint(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// mokutil's names of the hash types.
const char* HashName(const EFI_GUID& type) {
  struct Hash {
    EFI_GUID guid;
    const char* name;
  };
  static const Hash kHashes[] = {
      {kCertSha256Guid, "SHA256"},
      {{0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}}, "SHA1"},
      {{0x0B6E5233, 0xA65C, 0x44C9, {0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD}}, "SHA224"},
      {{0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}}, "SHA384"},
      {{0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}}, "SHA512"},
  };
  for (const Hash& h : kHashes)
    if (SameGuid(h.guid, type)) return h.name;
  // Null sends the caller to its generic branch, which shows the type and size instead of a hash.
  return nullptr;
}

}  // namespace

// False means the variable is not one of these and leaves v untouched. True means it was
// recognised, even if its data cannot be parsed; the view then carries the reason.
bool DecodeShimVariable(std::u16string_view name, const EFI_GUID& guid, const Bytes& data, DecodedView& v) {
  if (!SameGuid(guid, kShimLockGuid)) return false;
  const bool keys = name == u"MokList" || name == u"MokListRT" || name == u"MokListX" || name == u"MokListXRT";
  const bool sbat = name == u"SbatLevel" || name == u"SbatLevelRT";
  if (!keys && !sbat) return false;
  if (sbat) {
    JsonValue lines = JsonValue::Array();
    std::string line;
    for (uint8_t ch : data) {
      // The text ends at the first NUL, so padding after it is not shown.
      if (ch == 0) break;
      if (ch == '\n') {
        v.lines.push_back(line);
        lines.Push(JsonValue::Text(line));
        line.clear();
      } else {
        // Anything but printable ASCII becomes '?', so stored bytes cannot send control codes to a
        // terminal; a carriage return shows as '?' too.
        line += (ch >= 0x20 && ch < 0x7F) ? char(ch) : '?';
      }
    }
    // Keeps a last line that has no newline: "sbat,1\nshim,2" gives two lines, the second from
    // here.
    if (!line.empty()) v.lines.push_back(line), lines.Push(JsonValue::Text(line));
    v.fields.Add("revocations", std::move(lines));
    return true;
  }
  std::vector<SignatureEntry> entries;
  std::string reason;
  if (!ParseSignatureLists(data, entries, reason)) {
    v.lines.push_back("(" + reason + ")");
    v.fields.Add("error", JsonValue::Text(reason));
    return true;
  }
  JsonValue keysJson = JsonValue::Array();
  int n = 0;
  for (const SignatureEntry& e : entries) {
    // The number runs on across all signature lists and starts at 1.
    v.lines.push_back("[key " + std::to_string(++n) + "]");
    JsonValue k = JsonValue::Object();
    k.Add("owner", JsonValue::Text(GuidText(e.owner)));
    if (SameGuid(e.type, kCertX509Guid)) {
      // d2i_X509 advances the pointer it is given, so it gets a copy of the data pointer.
      const unsigned char* p = e.data.data();
      std::unique_ptr<X509, X509Freer> x(d2i_X509(nullptr, &p, long(e.data.size())));
      // Taken from the raw bytes, so an entry that does not parse as a certificate still gets a
      // fingerprint.
      const std::string fp = Fingerprint(e.data);
      v.lines.push_back("SHA1 Fingerprint: " + fp);
      k.Add("type", JsonValue::Text("x509")).Add("sha1Fingerprint", JsonValue::Text(fp));
      if (x) {
        // The X509_NAME belongs to x and is not freed here; its text is copied into the string.
        const std::string subject = NameLine(X509_get_subject_name(x.get()));
        const std::string issuer = NameLine(X509_get_issuer_name(x.get()));
        v.lines.push_back("  Subject: " + subject);
        v.lines.push_back("  Issuer: " + issuer);
        k.Add("subject", JsonValue::Text(subject)).Add("issuer", JsonValue::Text(issuer));
      } else {
        v.lines.push_back("  (not a parsable certificate)");
      }
    } else if (const char* hash = HashName(e.type)) {
      v.lines.push_back("  [" + std::string(hash) + "]");
      v.lines.push_back("  " + HexString(e.data));
      k.Add("type", JsonValue::Text(hash)).Add("hash", JsonValue::Text(HexString(e.data)));
    } else {
      v.lines.push_back("  [" + SignatureTypeName(e.type) + "] " + std::to_string(e.data.size()) + " bytes");
      k.Add("type", JsonValue::Text(SignatureTypeName(e.type))).Add("size", JsonValue::Count(e.data.size()));
    }
    keysJson.Push(std::move(k));
  }
  v.fields.Add("keys", std::move(keysJson));
  return true;
}

}  // namespace smmvar
