#include "signed_data.h"

#include "mbedtls/asn1.h"
#include "mbedtls/md.h"
#include "mbedtls/oid.h"
#include "mbedtls/platform.h"
#include "mbedtls/rsa.h"
#include "mbedtls/sha256.h"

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

// The form checks a DER decoder makes on a value of a known universal type
// wherever it reads one (an ANY included).
bool PrimitiveOk(const Tlv& t) {
  if ((t.Tag & kConstructed) != 0 || (t.Tag & 0xC0) != 0) return true;  // raw: sequences, sets, tagged values
  switch (t.Tag) {
    case 0x00: return false;  // end-of-contents is no value
    case kBoolean: return t.Length == 1;
    case kNull: return t.Length == 0;
    case kInteger:
    case kEnumerated: return IntegerOk(t.Contents());
    case kOid: return OidOk(t.Contents());
    case kBitString: return t.Length >= 1 && t.Body[0] <= 7;
    case kBmp: return t.Length % 2 == 0;
    case kUniversal: return t.Length % 4 == 0;
    default: return true;
  }
}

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
  if (!in.AtEnd() && (!in.Next(&params) || !PrimitiveOk(params))) return false;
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
bool NameValueTypeOk(uint8_t tag) {
  switch (tag) {
    case kBitString: case 0x07: case 0x08: case 0x09: case 0x0B: case kUtf8: case 0x0D: case 0x0E: case 0x0F:
    case kSequence: case 0x12: case kPrintable: case kT61: case kIa5: case kUniversal: case 0x1D: case kBmp:
      return true;
    default:
      return false;
  }
}

bool NameValueOk(const Tlv& v) {
  if (!NameValueTypeOk(v.Tag) || !PrimitiveOk(v)) return false;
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
  if (!c.Expect(kSequence, &name)) return false;
  Cursor rdns(name.Contents());
  while (!rdns.AtEnd()) {
    if (!rdns.Expect(kSet, &rdn)) return false;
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

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool ReadExtensions(const Tlv& explicit3) {
  Cursor outer(explicit3.Contents());
  Tlv list, ext, t;
  if (!outer.Expect(kSequence, &list) || !outer.AtEnd()) return false;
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

// The form of the whole certificate (RFC 5280 4.1); the key is read apart.
bool ReadCertificateForm(Span der, Certificate* out, Span* spki) {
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
  if (!ReadAlgorithm(k, nullptr, nullptr) || !k.Expect(kBitString, &t) || !PrimitiveOk(t) || !k.AtEnd()) return false;
  *spki = key.Whole();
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
    if (!v.Next(&value) || !v.AtEnd() || !PrimitiveOk(value)) return false;
    if (SameBytes(type, kOidData, sizeof kOidData) && value.Tag != kOctetString &&
        value.Tag != (kOctetString | kConstructed)) {
      return false;
    }
  }
  return in.AtEnd();
}

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF ANY }.
// Finds the first messageDigest attribute: its first value must be an OCTET STRING.
bool ReadAttributes(const Tlv& set, SignerInfo* si) {
  Cursor attrs(set.Contents());
  Tlv attr, values, value;
  while (!attrs.AtEnd()) {
    if (!attrs.Expect(kSequence, &attr)) return false;
    Cursor in(attr.Contents());
    Span oid;
    if (!ReadOid(in, &oid) || !in.Expect(kSet, &values) || !in.AtEnd()) return false;
    Cursor vs(values.Contents());
    bool first = true;
    while (!vs.AtEnd()) {
      if (!vs.Next(&value) || !PrimitiveOk(value)) return false;
      if (first && si != nullptr && !si->HasMessageDigest && SameBytes(oid, kOidMessageDigest, sizeof kOidMessageDigest)) {
        if (value.Tag != kOctetString) return false;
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
  if (in.Optional(kContext0, &t)) {
    if (!ReadAttributes(t, si)) return false;
    if (t.Length > 0) si->SignedAttributes = t.Whole();  // an empty set counts as none
  }
  if (!ReadAlgorithm(in, nullptr, nullptr) || !in.Expect(kOctetString, &t)) return false;
  si->EncryptedDigest = t.Contents();
  if (in.Optional(kContext1, &t) && !ReadAttributes(t, nullptr)) return false;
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
  Span spki;
  if (!ReadCertificateForm(der, out, &spki)) return false;
  // A key mbedTLS cannot use (not RSA, no sound RSA key, or no memory for
  // it) leaves the certificate readable and its key unusable.
  auto* p = const_cast<unsigned char*>(spki.Data);
  const int ret = mbedtls_pk_parse_subpubkey(&p, p + spki.Size, &out->Key);
  out->KeyOk = ret == 0 && mbedtls_pk_get_type(&out->Key) == MBEDTLS_PK_RSA;
  return true;
}

void FreeCertificate(Certificate* c) {
  mbedtls_pk_free(&c->Key);
  c->KeyOk = false;
}

bool SameName(Span a, Span b) {
  Cursor ta(a), tb(b);
  Tlv na, nb;
  if (!ta.Expect(kSequence, &na) || !tb.Expect(kSequence, &nb)) return false;
  Cursor ra(na.Contents()), rb(nb.Contents());
  while (!ra.AtEnd() || !rb.AtEnd()) {
    Tlv sa, sb;
    if (!ra.Expect(kSet, &sa) || !rb.Expect(kSet, &sb)) return false;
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
  if (!ReadInteger(in, &version) || !in.Expect(kSet, &algs)) return false;
  Cursor a(algs.Contents());
  while (!a.AtEnd()) {
    if (!ReadAlgorithm(a, nullptr, nullptr)) return false;
  }
  if (!ReadInnerContent(in)) return false;

  if (in.Optional(kContext0, &t)) {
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
  if (in.Optional(kContext1, &t)) {
    Tlv crl;
    for (Cursor crls(t.Contents()); !crls.AtEnd();) {
      if (!crls.Expect(kSequence, &crl)) return false;
    }
  }
  Tlv signers;
  if (!in.Expect(kSet, &signers) || !in.AtEnd()) return false;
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
