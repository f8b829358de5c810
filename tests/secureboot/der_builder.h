// A small DER writer for hand-made certificates and descriptors in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace der {

using Bytes = std::vector<uint8_t>;

// Builds DER from the inside out: each helper returns a finished byte string, and the outer
// helpers wrap it, with Tlv and Length deriving the header from the content's size. On top of
// these sit OID constants, name attributes, extensions and CertParts, whose encoded pieces Build
// joins into a certificate. Contents are not validated, so a caller can produce malformed
// encodings as easily as valid ones.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lengths below 0x80 take a single byte. Longer ones take 0x80 plus the number of length bytes,
// then the length itself, high byte first and without leading zeros: 140 gives 81 8C, 256 gives 82
// 01 00.
inline Bytes Length(size_t n) {
  if (n < 0x80) return {uint8_t(n)};
  Bytes digits;
  while (n > 0) {
    digits.insert(digits.begin(), uint8_t(n));
    n >>= 8;
  }
  Bytes out = {uint8_t(0x80 | digits.size())};
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

// The identifier is one byte, so tag numbers above 30, which need more, cannot be written.
inline Bytes Tlv(uint8_t identifier, const Bytes& content) {
  Bytes out = {identifier};
  Bytes len = Length(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
// Takes the content bytes as they are. DER integers are signed, so a positive value whose first
// byte is 0x80 or more needs a leading 0x00 from the caller.
inline Bytes Int(const Bytes& value) { return Tlv(0x02, value); }
inline Bytes Bool(bool v) { return Tlv(0x01, {uint8_t(v ? 0xFF : 0x00)}); }
inline Bytes Octets(const Bytes& v) { return Tlv(0x04, v); }
// unused counts the padding bits at the end of the last byte, 0 to 7 in valid DER; 0 means whole
// bytes.
inline Bytes Bits(uint8_t unused, const Bytes& v) {
  Bytes content = {unused};
  content.insert(content.end(), v.begin(), v.end());
  return Tlv(0x03, content);
}
inline Bytes Null() { return {0x05, 0x00}; }
inline Bytes Utf8(const std::string& s) { return Tlv(0x0C, Text(s)); }
inline Bytes Printable(const std::string& s) { return Tlv(0x13, Text(s)); }
inline Bytes Utc(const std::string& s) { return Tlv(0x17, Text(s)); }
inline Bytes Generalized(const std::string& s) { return Tlv(0x18, Text(s)); }
// Context-specific, constructed [n].
inline Bytes Ctx(uint8_t n, const Bytes& content) { return Tlv(uint8_t(0xA0 | n), content); }

// Seven bits per byte, high group first, with the top bit set on all but the last byte: 840 is 6 *
// 128 + 72 and gives 86 48.
inline void Base128(Bytes& out, uint32_t v) {
  Bytes digits = {uint8_t(v & 0x7F)};
  v >>= 7;
  while (v > 0) {
    digits.insert(digits.begin(), uint8_t(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.insert(out.end(), digits.begin(), digits.end());
}

// The first two arcs share one number, first * 40 + second, so 2.5 becomes 85 (0x55). Fewer than
// two arcs make at() throw.
inline Bytes OidContent(const std::vector<uint32_t>& arcs) {
  Bytes out;
  Base128(out, arcs.at(0) * 40 + arcs.at(1));
  for (size_t i = 2; i < arcs.size(); ++i) Base128(out, arcs[i]);
  return out;
}
inline Bytes Oid(const std::vector<uint32_t>& arcs) { return Tlv(0x06, OidContent(arcs)); }

inline Bytes AlgId(const std::vector<uint32_t>& arcs) { return Seq({Oid(arcs), Null()}); }

inline const std::vector<uint32_t> kSha256WithRsa = {1, 2, 840, 113549, 1, 1, 11};
inline const std::vector<uint32_t> kRsaEncryption = {1, 2, 840, 113549, 1, 1, 1};
inline const std::vector<uint32_t> kCommonName = {2, 5, 4, 3};
inline const std::vector<uint32_t> kOrganization = {2, 5, 4, 10};
inline const std::vector<uint32_t> kOrgUnit = {2, 5, 4, 11};
inline const std::vector<uint32_t> kCountry = {2, 5, 4, 6};
inline const std::vector<uint32_t> kSerialNumberAttr = {2, 5, 4, 5};  // not a recognised attribute
inline const std::vector<uint32_t> kEmail = {1, 2, 840, 113549, 1, 9, 1};
inline const std::vector<uint32_t> kDomainComponent = {0, 9, 2342, 19200300, 100, 1, 25};
inline const std::vector<uint32_t> kKeyUsage = {2, 5, 29, 15};
inline const std::vector<uint32_t> kBasicConstraints = {2, 5, 29, 19};
inline const std::vector<uint32_t> kSubjectKeyId = {2, 5, 29, 14};

// One SET with a single type and value pair; value must already be encoded, for instance by Utf8.
inline Bytes Attr(const std::vector<uint32_t>& type, const Bytes& value) {
  return Set({Seq({Oid(type), value})});
}
inline Bytes Name(std::initializer_list<Bytes> rdns) { return Seq(rdns); }
inline Bytes Extension(const std::vector<uint32_t>& oid, const Bytes& value) {
  return Seq({Oid(oid), Octets(value)});
}
// Writes the flag even when it is false, whereas DER omits a value equal to its default. Extension
// is the form without the flag.
inline Bytes CriticalExtension(const std::vector<uint32_t>& oid, bool critical, const Bytes& value) {
  return Seq({Oid(oid), Bool(critical), Octets(value)});
}

// The parts of a certificate, assembled by Build(); tests change one part.
struct CertParts {
  // When false, Tbs leaves the version out, which X.509 reads as version 1; the encoded value 2
  // below means version 3.
  bool hasVersion = true;
  Bytes version = Ctx(0, Int({0x02}));
  Bytes serial = Int({0x01, 0x02, 0x03});
  Bytes tbsAlg = AlgId(kSha256WithRsa);
  Bytes issuer = Name({Attr(kCommonName, Utf8("Issuer"))});
  Bytes validity = Seq({Utc("240101000000Z"), Utc("340101000000Z")});
  Bytes subject = Name({Attr(kCommonName, Utf8("Subject")), Attr(kOrganization, Utf8("Org"))});
  // Filler, like the signature below: the certificate has the right outline but no usable key
  // inside.
  Bytes spki = Seq({AlgId(kRsaEncryption), Bits(0, Bytes(140, 0x5A))});
  Bytes tbsTail;  // elements after the key inside the TBSCertificate
  Bytes sigAlg = AlgId(kSha256WithRsa);
  Bytes signature = Bits(0, Bytes(256, 0xA5));
  Bytes trailer;  // bytes after the outer SEQUENCE

  // The order of the parts is the one X.509 prescribes. An empty part, such as the default
  // tbsTail, adds nothing.
  Bytes Tbs() const {
    Bytes content = hasVersion ? version : Bytes();
    for (const Bytes* part : {&serial, &tbsAlg, &issuer, &validity, &subject, &spki, &tbsTail}) {
      content.insert(content.end(), part->begin(), part->end());
    }
    return Tlv(0x30, content);
  }
  // Nothing is signed here, so changing a part leaves signature as it was. The trailer lies
  // outside the outer SEQUENCE and is not counted in its length.
  Bytes Build() const { return Cat({Seq({Tbs(), sigAlg, signature}), trailer}); }
};

}  // namespace der
