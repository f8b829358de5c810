#include "signed_data.h"

#include "mbedtls/asn1.h"
#include "mbedtls/md.h"
#include "mbedtls/oid.h"
#include "mbedtls/platform.h"
#include "mbedtls/rsa.h"

namespace mbedcrypto {

namespace {

// ---- DER ------------------------------------------------------------------------------------

constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05,
                  kOid = 0x06, kEnumerated = 0x0A, kUtf8 = 0x0C, kPrintable = 0x13, kT61 = 0x14, kIa5 = 0x16,
                  kUtcTime = 0x17, kGeneralizedTime = 0x18, kUniversal = 0x1C, kBmp = 0x1E, kSequence = 0x30,
                  kSet = 0x31, kContext0 = 0xA0, kContext1 = 0xA1, kContext3 = 0xA3, kImplicit1 = 0x81,
                  kImplicit2 = 0x82;
constexpr uint8_t kConstructed = 0x20;

// PKCS #7 content types and attributes (RFC 2315 14, PKCS #9), SHA-256 (NIST).
constexpr uint8_t kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr uint8_t kOidSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr uint8_t kOidMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr uint8_t kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

bool SameBytes(Span a, const uint8_t* b, size_t n) { return a.Size == n && (n == 0 || __builtin_memcmp(a.Data, b, n) == 0); }
bool SameBytes(Span a, Span b) { return SameBytes(a, b.Data, b.Size); }

// One tag-length-value.
struct Tlv {
  uint8_t Tag = 0;
  const uint8_t* Start = nullptr;  // the tag
  const uint8_t* Body = nullptr;   // the contents
  size_t Length = 0;
  Span Whole() const { return {Start, size_t(Body + Length - Start)}; }
  Span Contents() const { return {Body, Length}; }
};

// Walks the values inside one constructed value (or a whole input), one TLV at
// a time.  Lengths are mbedTLS's reading: definite, at most four octets, and
// within the enclosing value.
class Cursor {
 public:
  explicit Cursor(Span s) : p_(s.Data), end_(s.Data + s.Size) {}
  bool AtEnd() const { return p_ >= end_; }
  bool Next(Tlv* t) {
    if (AtEnd()) return false;
    const uint8_t tag = *p_;
    if ((tag & 0x1F) == 0x1F) return false;  // tag numbers above 30: none of these structures has one
    auto* q = const_cast<unsigned char*>(p_ + 1);
    size_t length = 0;
    if (mbedtls_asn1_get_len(&q, end_, &length) != 0) return false;
    *t = {tag, p_, q, length};
    p_ = q + length;
    return true;
  }
  // The next value, which must carry `tag`.
  bool Expect(uint8_t tag, Tlv* t) { return !AtEnd() && *p_ == tag && Next(t); }
  // The same for a SET OF or SEQUENCE OF, whose tag a DER decoder (OpenSSL's)
  // takes with or without the constructed bit.
  bool ExpectList(uint8_t tag, Tlv* t) { return !AtEnd() && (*p_ | kConstructed) == tag && Next(t); }
  bool OptionalList(uint8_t tag, Tlv* t) { return ExpectList(tag, t); }
  // The next value when it carries `tag`; false (and nothing read) otherwise.
  bool Optional(uint8_t tag, Tlv* t) { return !AtEnd() && *p_ == tag && Next(t); }
  bool NextIs(uint8_t tag) const { return !AtEnd() && *p_ == tag; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// INTEGER contents as a DER decoder takes them: at least one octet, and no
// padding octet (a leading 0x00 or 0xFF whose next octet carries the same sign).
bool IntegerOk(Span c) {
  if (c.Size == 0) return false;
  if (c.Size == 1) return true;
  const uint8_t* p = c.Data;
  bool pad = p[0] == 0;
  if (p[0] == 0xFF) {  // 0xFF 0x00...0x00 is the one minimal negative that looks padded
    pad = false;
    for (size_t i = 1; i < c.Size; ++i) pad = pad || p[i] != 0;
  }
  return !(pad && ((p[0] & 0x80) == (p[1] & 0x80)));
}

// OBJECT IDENTIFIER contents: not empty, the last octet ends a sub-identifier,
// and no sub-identifier starts with a 0x80 padding octet.
bool OidOk(Span c) {
  if (c.Size == 0 || (c.Data[c.Size - 1] & 0x80) != 0) return false;
  for (size_t i = 0; i < c.Size; ++i) {
    if (c.Data[i] == 0x80 && (i == 0 || (c.Data[i - 1] & 0x80) == 0)) return false;
  }
  return true;
}

// The contents checks a DER decoder makes on a primitive value of universal
// type `number`.
bool PrimitiveContentsOk(uint8_t number, Span c) {
  switch (number) {
    case kBoolean: return c.Size == 1;
    case kNull: return c.Size == 0;
    case kInteger:
    case kEnumerated: return IntegerOk(c);
    case kOid: return OidOk(c);
    case kBitString: return c.Size >= 1 && c.Data[0] <= 7;
    case kBmp: return c.Size % 2 == 0;
    case kUniversal: return c.Size % 4 == 0;
    default: return true;
  }
}

// The segments of a constructed (BER) string, as OpenSSL collects them: any
// values, nested at most five deep, no end-of-contents octets.  Adds up
// their contents' length and keeps the first octet.
bool Collect(Span contents, int depth, size_t* total, int* first) {
  Cursor c(contents);
  Tlv t;
  while (!c.AtEnd()) {
    if (!c.Next(&t) || (t.Tag == 0 && t.Length == 0)) return false;
    if ((t.Tag & kConstructed) != 0) {
      if (depth >= 5 || !Collect(t.Contents(), depth + 1, total, first)) return false;
    } else if (t.Length > 0) {
      if (*total == 0) *first = t.Body[0];
      *total += t.Length;
    }
  }
  return true;
}

// The checks a DER decoder (OpenSSL's) makes on a value read as ANY:
// values of other classes and universal SEQUENCEs and SETs are kept as they
// are (and these two must be constructed); a universal primitive value must
// be sound for its type; a constructed one must be a string, whose collected
// segments must be.
bool AnyOk(const Tlv& t) {
  if ((t.Tag & 0xC0) != 0) return true;
  const uint8_t number = t.Tag & 0x1F;
  const bool constructed = (t.Tag & kConstructed) != 0;
  if (number == (kSequence & 0x1F) || number == (kSet & 0x1F)) return constructed;
  if (number == 0) return false;
  if (!constructed) return PrimitiveContentsOk(number, t.Contents());
  if (number == kBoolean || number == kInteger || number == kNull || number == kOid || number == kEnumerated)
    return false;
  size_t total = 0;
  int first = 0;
  if (!Collect(t.Contents(), 0, &total, &first)) return false;
  switch (number) {
    case kBitString: return total >= 1 && first <= 7;
    case kBmp: return total % 2 == 0;
    case kUniversal: return total % 4 == 0;
    default: return true;
  }
}

// A primitive value of a fixed universal type.
bool PrimitiveOk(const Tlv& t) { return PrimitiveContentsOk(t.Tag & 0x1F, t.Contents()); }

bool ReadInteger(Cursor& c, Span* contents) {
  Tlv t;
  if (!c.Expect(kInteger, &t) || !IntegerOk(t.Contents())) return false;
  *contents = t.Contents();
  return true;
}

bool ReadOid(Cursor& c, Span* contents) {
  Tlv t;
  if (!c.Expect(kOid, &t) || !OidOk(t.Contents())) return false;
  *contents = t.Contents();
  return true;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
bool ReadAlgorithm(Cursor& c, Span* whole, Span* oid) {
  Tlv seq, params;
  if (!c.Expect(kSequence, &seq)) return false;
  Cursor in(seq.Contents());
  Span o;
  if (!ReadOid(in, &o)) return false;
  if (!in.AtEnd() && (!in.Next(&params) || !AnyOk(params))) return false;
  if (!in.AtEnd()) return false;
  if (whole != nullptr) *whole = seq.Whole();
  if (oid != nullptr) *oid = o;
  return true;
}

// ---- names ------------------------------------------------------------------------------------

// The characters of one string value of a Name, in the form names are
// compared in: as Unicode code points, ASCII letters in lower case, leading
// and trailing white space dropped and each inner run of it one space.
// Values of other types are compared as they are encoded.
class NameChars {
 public:
  static constexpr int32_t kEnd = -1, kBad = -2;

  static bool Folded(uint8_t tag) {
    return tag == kUtf8 || tag == kBmp || tag == kUniversal || tag == kPrintable || tag == kT61 || tag == kIa5 ||
           tag == 0x1A /* VisibleString */;
  }

  explicit NameChars(const Tlv& v) : tag_(v.Tag), p_(v.Body), end_(v.Body + v.Length) {
    // Leading white space goes.
    for (;;) {
      const uint8_t* at = p_;
      const int32_t c = Decode();
      if (c != ' ' && !IsSpace(c)) {
        p_ = at;
        break;
      }
    }
  }

  // The next character; kEnd after the last, kBad for bytes that are no text of the type.
  int32_t Next() {
    const int32_t c = Decode();
    if (c < 0) return c;
    if (IsSpace(c)) {
      // A run of white space is one space, unless nothing but white space follows it.
      for (;;) {
        const uint8_t* at = p_;
        const int32_t n = Decode();
        if (n == kBad) return kBad;
        if (n == kEnd) return kEnd;
        if (!IsSpace(n)) {
          p_ = at;
          return ' ';
        }
      }
    }
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  }

 private:
  static bool IsSpace(int32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  // One code point of the value's own encoding.
  int32_t Decode() {
    if (p_ >= end_) return kEnd;
    switch (tag_) {
      case kBmp: {
        if (end_ - p_ < 2) return kBad;
        const int32_t c = (int32_t(p_[0]) << 8) | p_[1];
        p_ += 2;
        return (c >= 0xD800 && c < 0xE000) ? kBad : c;
      }
      case kUniversal: {
        if (end_ - p_ < 4) return kBad;
        const uint32_t c = (uint32_t(p_[0]) << 24) | (uint32_t(p_[1]) << 16) | (uint32_t(p_[2]) << 8) | p_[3];
        p_ += 4;
        return (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) ? kBad : int32_t(c);
      }
      case kUtf8: {
        const uint8_t b = *p_++;
        if (b < 0x80) return b;
        int more = 0;
        int32_t c = 0, least = 0;
        if ((b & 0xE0) == 0xC0) {
          more = 1, c = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
          more = 2, c = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
          more = 3, c = b & 0x07, least = 0x10000;
        } else {
          return kBad;
        }
        if (end_ - p_ < more) return kBad;
        for (int i = 0; i < more; ++i) {
          if ((p_[i] & 0xC0) != 0x80) return kBad;
          c = (c << 6) | (p_[i] & 0x3F);
        }
        p_ += more;
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return kBad;
        return c;
      }
      default:  // one octet per character (Latin-1)
        return *p_++;
    }
  }

  uint8_t tag_;
  const uint8_t* p_;
  const uint8_t* end_;
};

// The universal types a Name's attribute value may have (OpenSSL's
// DirectoryString choice: the string types, BIT STRING, SEQUENCE, and the
// tags it knows no type for).
bool NameValueTypeOk(uint8_t number) {
  switch (number) {
    case kBitString: case 0x07: case 0x08: case 0x09: case 0x0B: case kUtf8: case 0x0D: case 0x0E: case 0x0F:
    case kSequence & 0x1F: case 0x12: case kPrintable: case kT61: case kIa5: case kUniversal: case 0x1D: case kBmp:
      return true;
    default:
      return false;
  }
}

// A SEQUENCE is kept as it is; the strings are taken in their primitive form only.
bool NameValueOk(const Tlv& v) {
  if ((v.Tag & 0xC0) != 0 || !NameValueTypeOk(v.Tag & 0x1F)) return false;
  if ((v.Tag & 0x1F) == (kSequence & 0x1F)) return v.Tag == kSequence;  // only in its constructed form
  if ((v.Tag & kConstructed) != 0 || !PrimitiveOk(v)) return false;
  if (!NameChars::Folded(v.Tag)) return true;
  NameChars chars(v);
  int32_t c;
  while ((c = chars.Next()) >= 0) {
  }
  return c == NameChars::kEnd;
}

bool SameValue(const Tlv& a, const Tlv& b) {
  const bool fa = NameChars::Folded(a.Tag), fb = NameChars::Folded(b.Tag);
  if (fa != fb) return false;
  if (!fa) return a.Tag == b.Tag && SameBytes(a.Contents(), b.Contents());
  NameChars x(a), y(b);
  for (;;) {
    const int32_t cx = x.Next(), cy = y.Next();
    if (cx != cy || cx == NameChars::kBad) return false;
    if (cx == NameChars::kEnd) return true;
  }
}

// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
bool ReadNameAttribute(Cursor& rdn, Span* oid, Tlv* value) {
  Tlv atv;
  if (!rdn.Expect(kSequence, &atv)) return false;
  Cursor in(atv.Contents());
  return ReadOid(in, oid) && in.Next(value) && in.AtEnd();
}

// Name ::= SEQUENCE OF SET OF AttributeTypeAndValue
bool ReadName(Cursor& c, Span* whole) {
  Tlv name, rdn, value;
  if (!c.ExpectList(kSequence, &name)) return false;
  Cursor rdns(name.Contents());
  while (!rdns.AtEnd()) {
    if (!rdns.ExpectList(kSet, &rdn)) return false;
    Cursor atvs(rdn.Contents());
    while (!atvs.AtEnd()) {
      Span oid;
      if (!ReadNameAttribute(atvs, &oid, &value) || !NameValueOk(value)) return false;
    }
  }
  *whole = name.Whole();
  return true;
}

// ---- certificates ---------------------------------------------------------------------------------

bool ReadTime(Cursor& c) {
  Tlv t;
  return c.Expect(kUtcTime, &t) || c.Expect(kGeneralizedTime, &t);
}

// Extensions ::= SEQUENCE OF Extension
// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool ReadExtensionList(const Tlv& list) {
  Tlv ext, t;
  Cursor exts(list.Contents());
  while (!exts.AtEnd()) {
    if (!exts.Expect(kSequence, &ext)) return false;
    Cursor in(ext.Contents());
    Span oid;
    if (!ReadOid(in, &oid)) return false;
    if (in.Optional(kBoolean, &t) && t.Length != 1) return false;
    if (!in.Expect(kOctetString, &t) || !in.AtEnd()) return false;
  }
  return true;
}

// An EXPLICIT tag around Extensions.
bool ReadExtensions(const Tlv& explicitTag) {
  Cursor outer(explicitTag.Contents());
  Tlv list;
  return outer.ExpectList(kSequence, &list) && outer.AtEnd() && ReadExtensionList(list);
}

// The form of a CertificateRevocationList (RFC 5280 5.1), which a SignedData
// may carry and the service never uses:
//   SEQUENCE { tbsCertList SEQUENCE { version INTEGER OPTIONAL, signature AlgorithmIdentifier,
//     issuer Name, thisUpdate Time, nextUpdate Time OPTIONAL, revokedCertificates SEQUENCE OF
//     SEQUENCE { userCertificate INTEGER, revocationDate Time, crlEntryExtensions OPTIONAL }
//     OPTIONAL, crlExtensions [0] EXPLICIT Extensions OPTIONAL },
//   signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
bool ReadCrl(Cursor& c) {
  Tlv crl, tbs, t;
  if (!c.Expect(kSequence, &crl)) return false;
  Cursor outer(crl.Contents());
  if (!outer.Expect(kSequence, &tbs)) return false;
  Cursor in(tbs.Contents());
  Span value;
  if (in.NextIs(kInteger) && !ReadInteger(in, &value)) return false;
  if (!ReadAlgorithm(in, nullptr, nullptr) || !ReadName(in, &value) || !ReadTime(in)) return false;
  if (in.NextIs(kUtcTime) || in.NextIs(kGeneralizedTime)) (void)ReadTime(in);
  if (in.OptionalList(kSequence, &t)) {
    Tlv entry, exts;
    for (Cursor revoked(t.Contents()); !revoked.AtEnd();) {
      if (!revoked.Expect(kSequence, &entry)) return false;
      Cursor e(entry.Contents());
      if (!ReadInteger(e, &value) || !ReadTime(e)) return false;
      if (e.OptionalList(kSequence, &exts) && !ReadExtensionList(exts)) return false;
      if (!e.AtEnd()) return false;
    }
  }
  if (in.Optional(kContext0, &t) && !ReadExtensions(t)) return false;
  if (!in.AtEnd() || !ReadAlgorithm(outer, nullptr, nullptr)) return false;
  return outer.Expect(kBitString, &t) && PrimitiveOk(t) && outer.AtEnd();
}

// The form of the whole certificate (RFC 5280 4.1); the key is read apart,
// from the subjectPublicKey bits this leaves in `bits`.
bool ReadCertificateForm(Span der, Certificate* out, Span* bits) {
  Cursor top(der);
  Tlv cert, tbs, t;
  if (!top.Expect(kSequence, &cert)) return false;
  out->Der = cert.Whole();
  Cursor c(cert.Contents());
  if (!c.Expect(kSequence, &tbs)) return false;
  out->Tbs = tbs.Whole();

  Cursor in(tbs.Contents());
  if (in.Optional(kContext0, &t)) {  // version [0] EXPLICIT INTEGER
    Cursor v(t.Contents());
    Span version;
    if (!ReadInteger(v, &version) || !v.AtEnd()) return false;
  }
  Tlv validity, key;
  if (!ReadInteger(in, &out->Serial) || !ReadAlgorithm(in, &out->InnerAlg, nullptr) ||
      !ReadName(in, &out->Issuer) || !in.Expect(kSequence, &validity) || !ReadName(in, &out->Subject) ||
      !in.Expect(kSequence, &key)) {
    return false;
  }
  Cursor times(validity.Contents());
  if (!ReadTime(times) || !ReadTime(times) || !times.AtEnd()) return false;
  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
  Cursor k(key.Contents());
  if (!ReadAlgorithm(k, nullptr, &out->KeyAlgOid) || !k.Expect(kBitString, &t) || !PrimitiveOk(t) || !k.AtEnd())
    return false;
  *bits = {t.Body + 1, t.Length - 1};  // the key's bits, whatever the unused-bits octet says
  // issuerUniqueID [1] and subjectUniqueID [2] IMPLICIT BIT STRING, extensions [3] EXPLICIT.
  if (in.Optional(kImplicit1, &t) && !(t.Length >= 1 && t.Body[0] <= 7)) return false;
  if (in.Optional(kImplicit2, &t) && !(t.Length >= 1 && t.Body[0] <= 7)) return false;
  if (in.Optional(kContext3, &t) && !ReadExtensions(t)) return false;
  if (!in.AtEnd()) return false;

  if (!ReadAlgorithm(c, &out->OuterAlg, &out->SigAlgOid)) return false;
  if (!c.Expect(kBitString, &t) || !PrimitiveOk(t) || !c.AtEnd()) return false;
  out->SignatureUnusedBits = t.Body[0];
  out->Signature = {t.Body + 1, t.Length - 1};
  return true;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER } (RFC 8017 A.1.1),
// read as OpenSSL reads a certificate's RSA key: the algorithm's parameters
// and anything after the SEQUENCE are not looked at.
bool ReadRsaKey(Span bits, mbedtls_pk_context* key) {
  Cursor c(bits);
  Tlv seq;
  Span n, e;
  if (!c.Expect(kSequence, &seq)) return false;
  Cursor in(seq.Contents());
  if (!ReadInteger(in, &n) || !ReadInteger(in, &e) || !in.AtEnd()) return false;
  if (mbedtls_pk_setup(key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0) return false;
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*key);
  return mbedtls_rsa_import_raw(rsa, n.Data, n.Size, nullptr, 0, nullptr, 0, nullptr, 0, e.Data, e.Size) == 0 &&
         mbedtls_rsa_complete(rsa) == 0 && mbedtls_rsa_check_pubkey(rsa) == 0;
}

bool HashFor(mbedtls_md_type_t md, Span data, uint8_t* out) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
  return info != nullptr && mbedtls_md(info, data.Data, data.Size, out) == 0;
}

// ---- SignedData -----------------------------------------------------------------------------------

// ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY OPTIONAL }
// Data content is an OCTET STRING (primitive or, in BER, constructed).
bool ReadInnerContent(Cursor& c) {
  Tlv ci, content, value;
  if (!c.Expect(kSequence, &ci)) return false;
  Cursor in(ci.Contents());
  Span type;
  if (!ReadOid(in, &type)) return false;
  if (in.Optional(kContext0, &content)) {
    Cursor v(content.Contents());
    if (!v.Next(&value) || !v.AtEnd() || !AnyOk(value)) return false;
    if (SameBytes(type, kOidData, sizeof kOidData) && value.Tag != kOctetString &&
        value.Tag != (kOctetString | kConstructed)) {
      return false;
    }
  }
  return in.AtEnd();
}

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF ANY }.
// Keeps the contents of the first value of the first messageDigest attribute
// (an OCTET STRING; any other type is kept alike, as OpenSSL keeps it: the
// signature over the attributes, which covers the type, then decides).
bool ReadAttributes(const Tlv& set, SignerInfo* si) {
  Cursor attrs(set.Contents());
  Tlv attr, values, value;
  while (!attrs.AtEnd()) {
    if (!attrs.Expect(kSequence, &attr)) return false;
    Cursor in(attr.Contents());
    Span oid;
    if (!ReadOid(in, &oid) || !in.ExpectList(kSet, &values) || !in.AtEnd()) return false;
    Cursor vs(values.Contents());
    bool first = true;
    while (!vs.AtEnd()) {
      if (!vs.Next(&value) || !AnyOk(value)) return false;
      if (first && si != nullptr && !si->HasMessageDigest && SameBytes(oid, kOidMessageDigest, sizeof kOidMessageDigest)) {
        si->HasMessageDigest = true;
        si->MessageDigest = value.Contents();
      }
      first = false;
    }
  }
  return true;
}

// SignerInfo ::= SEQUENCE { version INTEGER, issuerAndSerialNumber SEQUENCE { Name, INTEGER },
//   digestAlgorithm, authenticatedAttributes [0] IMPLICIT OPTIONAL, digestEncryptionAlgorithm,
//   encryptedDigest OCTET STRING, unauthenticatedAttributes [1] IMPLICIT OPTIONAL }
bool ReadSignerInfo(Cursor& c, SignerInfo* si) {
  Tlv seq, ias, t;
  if (!c.Expect(kSequence, &seq)) return false;
  Cursor in(seq.Contents());
  Span version;
  if (!ReadInteger(in, &version) || !in.Expect(kSequence, &ias)) return false;
  Cursor id(ias.Contents());
  if (!ReadName(id, &si->IssuerName) || !ReadInteger(id, &si->Serial) || !id.AtEnd()) return false;
  if (!ReadAlgorithm(in, nullptr, &si->DigestAlgOid)) return false;
  if (in.OptionalList(kContext0, &t)) {
    if (!ReadAttributes(t, si)) return false;
    if (t.Length > 0) si->SignedAttributes = t.Whole();  // an empty set counts as none
  }
  if (!ReadAlgorithm(in, nullptr, nullptr) || !in.Expect(kOctetString, &t)) return false;
  si->EncryptedDigest = t.Contents();
  if (in.OptionalList(kContext1, &t) && !ReadAttributes(t, nullptr)) return false;
  return in.AtEnd();
}

// A bare SignedData starts with its INTEGER version; a ContentInfo with an
// OBJECT IDENTIFIER.  Either way the SignedData's SEQUENCE is returned.
bool FindSignedData(Span der, Tlv* signedData) {
  Cursor top(der);
  Tlv outer, t;
  if (!top.Expect(kSequence, &outer)) return false;
  Cursor in(outer.Contents());
  if (in.NextIs(kInteger)) {
    // Bare: the SignedData must fill the input, as it fills the content it would be wrapped in.
    if (!top.AtEnd()) return false;
    *signedData = outer;
    return true;
  }
  Span type;
  if (!ReadOid(in, &type) || !SameBytes(type, kOidSignedData, sizeof kOidSignedData)) return false;
  if (!in.Expect(kContext0, &t) || !in.AtEnd()) return false;
  Cursor content(t.Contents());
  return content.Expect(kSequence, signedData) && content.AtEnd();
}

}  // namespace

// ---- the public operations -------------------------------------------------------------------------

bool ReadCertificate(Span der, Certificate* out) {
  mbedtls_pk_init(&out->Key);
  out->KeyOk = false;
  Span bits;
  if (!ReadCertificateForm(der, out, &bits)) return false;
  // A key that is not RSA, no sound RSA key, or no memory for it leaves the
  // certificate readable and its key unusable.
  out->KeyOk = SameBytes(out->KeyAlgOid, kOidRsaEncryption, sizeof kOidRsaEncryption) && ReadRsaKey(bits, &out->Key);
  return true;
}

void FreeCertificate(Certificate* c) {
  mbedtls_pk_free(&c->Key);
  c->KeyOk = false;
}

bool SameName(Span a, Span b) {
  Cursor ta(a), tb(b);
  Tlv na, nb;
  if (!ta.ExpectList(kSequence, &na) || !tb.ExpectList(kSequence, &nb)) return false;
  Cursor ra(na.Contents()), rb(nb.Contents());
  while (!ra.AtEnd() || !rb.AtEnd()) {
    Tlv sa, sb;
    if (!ra.ExpectList(kSet, &sa) || !rb.ExpectList(kSet, &sb)) return false;
    Cursor ea(sa.Contents()), eb(sb.Contents());
    while (!ea.AtEnd() || !eb.AtEnd()) {
      Span oa, ob;
      Tlv va, vb;
      if (!ReadNameAttribute(ea, &oa, &va) || !ReadNameAttribute(eb, &ob, &vb)) return false;
      if (!SameBytes(oa, ob) || !SameValue(va, vb)) return false;
    }
  }
  return true;
}

bool IssuerSigned(const Certificate& subject, const Certificate& issuer) {
  // The algorithm the certificate names outside its signed part must be the one inside it.
  if (!issuer.KeyOk || !SameBytes(subject.InnerAlg, subject.OuterAlg) || subject.SignatureUnusedBits != 0) {
    return false;
  }
  mbedtls_md_type_t md = MBEDTLS_MD_NONE;
  mbedtls_pk_type_t pk = MBEDTLS_PK_NONE;
  mbedtls_asn1_buf oid = {kOid, subject.SigAlgOid.Size, const_cast<unsigned char*>(subject.SigAlgOid.Data)};
  if (mbedtls_oid_get_sig_alg(&oid, &md, &pk) != 0 || pk != MBEDTLS_PK_RSA) return false;
  uint8_t hash[MBEDTLS_MD_MAX_SIZE];
  if (!HashFor(md, subject.Tbs, hash)) return false;
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(issuer.Key);
  if (subject.Signature.Size != mbedtls_rsa_get_len(rsa)) return false;
  const unsigned hashLength = mbedtls_md_get_size(mbedtls_md_info_from_type(md));
  return mbedtls_rsa_pkcs1_verify(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md, hashLength, hash,
                                  subject.Signature.Data) == 0;
}

bool ReadSignedData(Span der, SignedData* out) {
  *out = {};
  Tlv sd, t;
  if (!FindSignedData(der, &sd)) return false;
  // SignedData ::= SEQUENCE { version INTEGER, digestAlgorithms SET OF AlgorithmIdentifier,
  //   contentInfo ContentInfo, certificates [0] IMPLICIT SET OF Certificate OPTIONAL,
  //   crls [1] IMPLICIT SET OF CertificateRevocationList OPTIONAL, signerInfos SET OF SignerInfo }
  Cursor in(sd.Contents());
  Span version;
  Tlv algs;
  if (!ReadInteger(in, &version) || !in.ExpectList(kSet, &algs)) return false;
  Cursor a(algs.Contents());
  while (!a.AtEnd()) {
    if (!ReadAlgorithm(a, nullptr, nullptr)) return false;
  }
  if (!ReadInnerContent(in)) return false;

  if (in.OptionalList(kContext0, &t)) {
    // Counted first, so that the table is one allocation of the platform's pool.
    size_t count = 0;
    Tlv one;
    for (Cursor n(t.Contents()); !n.AtEnd(); ++count) {
      if (!n.Expect(kSequence, &one)) return false;
    }
    if (count > 0) {
      out->Certs = static_cast<Certificate*>(mbedtls_calloc(count, sizeof(Certificate)));
      if (out->Certs == nullptr) return false;
    }
    Cursor certs(t.Contents());
    for (size_t i = 0; i < count; ++i) {
      certs.Next(&one);
      const bool read = ReadCertificate(one.Whole(), &out->Certs[i]);
      out->CertCount = i + 1;  // freed from here on, whatever the outcome
      if (!read) return false;
    }
  }
  if (in.OptionalList(kContext1, &t)) {
    for (Cursor crls(t.Contents()); !crls.AtEnd();) {
      if (!ReadCrl(crls)) return false;
    }
  }
  Tlv signers;
  if (!in.ExpectList(kSet, &signers) || !in.AtEnd()) return false;
  Cursor s(signers.Contents());
  for (bool first = true; !s.AtEnd(); first = false) {
    SignerInfo si;
    if (!ReadSignerInfo(s, &si)) return false;
    if (first) {
      out->FirstSigner = si;
      out->HasSigner = true;
    }
  }
  return true;
}

void FreeSignedData(SignedData* sd) {
  for (size_t i = 0; i < sd->CertCount; ++i) FreeCertificate(&sd->Certs[i]);
  mbedtls_free(sd->Certs);
  *sd = {};
}

bool UsesSha256(const SignerInfo& si) { return SameBytes(si.DigestAlgOid, kOidSha256, sizeof kOidSha256); }

bool SameInteger(Span a, Span b) { return SameBytes(a, b); }

bool VerifyRsaSha256(mbedtls_pk_context& key, const uint8_t digest[32], Span signature) {
  if (mbedtls_pk_get_type(&key) != MBEDTLS_PK_RSA) return false;
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key);
  if (signature.Size != mbedtls_rsa_get_len(rsa)) return false;
  return mbedtls_rsa_pkcs1_verify(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32, digest,
                                  signature.Data) == 0;
}

}  // namespace mbedcrypto
