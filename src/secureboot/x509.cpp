#include "secureboot/x509.h"

#include <new>

#include "state/driver.h"
#include "platform/mem.h"
#include "secureboot/efi_time.h"

// ==== CertPool =========================================================================

EFI_STATUS CertPoolCreate(Driver& d) {
  if (d.Platform == nullptr || d.Platform->SmmAllocatePool == nullptr) return EFI_NOT_READY;
  void* region = nullptr;
  // The region comes from SMM pool like every other allocation the driver
  // keeps for its lifetime; it is never given back.
  EFI_STATUS status = d.Platform->SmmAllocatePool(d.Platform->Context, EfiRuntimeServicesData,
                                                  CERT_POOL_REGION_SIZE, &region);
  if (EFI_ERROR(status)) return status;
  if (region == nullptr) return EFI_OUT_OF_RESOURCES;
  d.SecureBoot.Pool = CertPoolInit(region);
  return EFI_SUCCESS;
}

CertPool* CertPoolInit(void* region) {
  if (region == nullptr) return nullptr;
  UINT8* base = static_cast<UINT8*>(region);
  CertPool* pool = new (region) CertPool{};
  pool->DataStart = base + sizeof(CertPool);
  pool->DataSize = CERT_POOL_REGION_SIZE - sizeof(CertPool);
  pool->Current = nullptr;
  pool->Last = reinterpret_cast<CertDescriptor*>(base + CERT_POOL_REGION_SIZE - sizeof(CertDescriptor));
  return pool;
}

void CertPoolReset(CertPool* pool) {
  if (pool == nullptr) return;
  // The descriptors lie inside the data area, so this forgets them too.
  SetMem(pool->DataStart, pool->DataSize, 0);
  pool->Current = pool->Last;
  pool->Last->Block = pool->DataStart;
  pool->Last->Units = 0;
  pool->Last->InUse = 0;
}

void* CertPoolAlloc(CertPool* pool, UINT64 size) {
  if (pool == nullptr) return nullptr;
  if (pool->Current == nullptr) CertPoolReset(pool);
  if (size > CERT_POOL_MAX_UNITS * CERT_POOL_UNIT) return nullptr;
  UINT64 units = (size + CERT_POOL_UNIT - 1) / CERT_POOL_UNIT;
  // A request of 0 bytes takes one unit: a zero-unit block would share its
  // address with the next one carved.
  if (units == 0) units = 1;

  // First fit among the blocks carved since the last reset; a block is reused whole.
  for (CertDescriptor* desc = pool->Current; desc <= pool->Last; ++desc) {
    if (desc->InUse == 0 && desc->Units >= units) {
      desc->InUse = 1;
      return desc->Block;
    }
  }

  // Carve a new block right after the most recently carved one.  Its
  // descriptor is Current itself in the reset state (Units 0), else the slot
  // just below Current.  Addresses are compared as integers: the candidate
  // slot may lie below the blocks when the pool is full.
  CertDescriptor* current = pool->Current;
  uintptr_t block = reinterpret_cast<uintptr_t>(current->Block) + uintptr_t(current->Units) * CERT_POOL_UNIT;
  uintptr_t slot = reinterpret_cast<uintptr_t>(current) - (current->Units == 0 ? 0 : sizeof(CertDescriptor));
  if (block + units * CERT_POOL_UNIT >= slot) return nullptr;
  CertDescriptor* desc = reinterpret_cast<CertDescriptor*>(slot);
  desc->Block = reinterpret_cast<UINT8*>(block);
  desc->Units = UINT8(units);
  desc->InUse = 1;
  pool->Current = desc;
  return desc->Block;
}

void CertPoolFree(CertPool* pool, void* block) {
  if (pool == nullptr || pool->Current == nullptr || block == nullptr) return;
  for (CertDescriptor* desc = pool->Current; desc <= pool->Last; ++desc) {
    if (desc->InUse != 0 && desc->Block == block) {
      desc->InUse = 0;
      // Zeroed now so that whoever gets it next finds it zero-filled.
      SetMem(desc->Block, UINT64(desc->Units) * CERT_POOL_UNIT, 0);
      return;
    }
  }
}

// ==== DER reader =======================================================================

namespace {

bool IsUniversal(const DerElement& e, UINT32 tag) {
  return e.Class == DER_CLASS_UNIVERSAL && e.Tag == tag;
}

const UINT8* ElementEnd(const DerElement& e) { return e.Content + e.Length; }

// Reads the element at p, bounded by end.
[[nodiscard]] int ReadAt(const UINT8* p, const UINT8* end, DerElement* e) {
  if (p > end) return -1;
  return DerReadElement(p, UINT64(end - p), e);
}

// A universal OBJECT IDENTIFIER with content; Next = its end.
[[nodiscard]] int DerReadOid(DerOid* oid, const UINT8** next, const DerElement& e) {
  if (!IsUniversal(e, DER_TAG_OID) || e.Length == 0) return -1;
  *next = ElementEnd(e);
  return DerDecodeOid(e.Content, e.Length, oid);
}

bool OidIs(const DerOid& oid, const UINT32* arcs, UINT64 count) {
  if (oid.Count != count) return false;
  for (UINT64 i = 0; i < count; ++i) {
    if (oid.Arcs[i] != arcs[i]) return false;
  }
  return true;
}

bool OidStartsWith(const DerOid& oid, const UINT32* arcs, UINT64 count) {
  if (oid.Count < count) return false;
  for (UINT64 i = 0; i < count; ++i) {
    if (oid.Arcs[i] != arcs[i]) return false;
  }
  return true;
}

}  // namespace

int DerReadElement(const UINT8* data, UINT64 length, DerElement* element) {
  if (element == nullptr) return -1;
  SetMem(element, sizeof(*element), 0);
  if (data == nullptr || length == 0) return -1;

  UINT64 pos = 0;
  const UINT8 id = data[pos++];
  element->Identifier = id;
  element->Class = UINT8(id >> 6);
  element->Constructed = UINT8((id >> 5) & 1);
  if ((id & 0x1F) == 0x1F) {
    // High tag number: base-128, most significant first, while bit 7 is set.
    UINT32 tag = 0;
    for (;;) {
      if (pos >= length) return -1;
      const UINT8 b = data[pos++];
      tag = (tag << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    element->Tag = tag;
  } else {
    element->Tag = id & 0x1F;
  }

  if (pos >= length) return -1;
  const UINT8 first = data[pos++];
  UINT32 len = 0;
  if (first < 0x80) {
    len = first;
  } else if (first == 0xFF) {
    return -1;
  } else {
    // 0x80 (indefinite form) has no length bytes and reads as length 0.
    const UINT32 count = first & 0x7F;
    if (count > 4) return -1;
    for (UINT32 i = 0; i < count; ++i) {
      if (pos >= length) return -1;
      len = (len << 8) | data[pos++];
    }
  }
  if (len > length - pos) return -1;
  element->Content = data + pos;
  element->Length = len;

  if (IsUniversal(*element, DER_TAG_BOOLEAN)) {
    if (len != 1 || (element->Content[0] != 0x00 && element->Content[0] != 0xFF)) return -1;
  }
  return 0;
}

int DerDecodeOid(const UINT8* content, UINT64 length, DerOid* oid) {
  if (oid == nullptr) return -1;
  SetMem(oid, sizeof(*oid), 0);
  if (length == 0) return 0;
  if (content == nullptr) return -1;
  UINT64 pos = 0;
  bool first = true;
  while (pos < length) {
    UINT32 value = 0;
    for (;;) {
      if (pos >= length) return -1;  // sub-identifier cut off by the end of the content
      const UINT8 b = content[pos++];
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      // The first sub-identifier carries two arcs: 40 x first + second.
      UINT32 top = value / 40;
      if (top > 2) top = 2;
      if (oid->Count + 2 > DER_OID_MAX_ARCS) return -1;
      oid->Arcs[oid->Count++] = top;
      oid->Arcs[oid->Count++] = value - 40 * top;
      first = false;
    } else {
      if (oid->Count >= DER_OID_MAX_ARCS) return -1;
      oid->Arcs[oid->Count++] = value;
    }
  }
  return 0;
}

// ==== times ============================================================================

int ParseDecimalField(const UINT8* text, UINT32 width, UINT32* value) {
  if (text == nullptr || value == nullptr || width > 15) return -1;
  char buffer[16] = {};
  CopyMem(buffer, text, width);
  const char* p = buffer;
  while (*p == ' ' || *p == '\t') ++p;
  while (*p == '0') ++p;
  UINT32 v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + UINT32(*p - '0');
    ++p;
  }
  *value = v;
  return 0;
}

int DateToSeconds(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute,
                  UINT32 second, UINT32* seconds) {
  if (seconds == nullptr) return -1;
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return -1;
  }
  // 32-bit unsigned on purpose: the field is u32 and the sum wraps.
  UINT32 total = 0;
  for (UINT32 y = 1970; y < year; ++y) total += (IsLeapYear(y) ? 366u : 365u) * 86400u;
  total += (((DaysBeforeMonth(year, month) + day - 1) * 24 + hour) * 60 + minute) * 60 + second;
  *seconds = total;
  return 0;
}

int DerTimeToSeconds(const UINT8* text, UINT64 length, UINT32 tag, UINT32* seconds) {
  if (text == nullptr || seconds == nullptr) return -1;
  UINT32 year = 0;
  const UINT8* fields = nullptr;
  if (tag == DER_TAG_UTC_TIME) {
    if (length != 13 || text[12] != 'Z') return -1;
    UINT32 yy = 0;
    if (ParseDecimalField(text, 2, &yy) != 0) return -1;
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    fields = text + 2;
  } else if (tag == DER_TAG_GENERALIZED_TIME) {
    // YYYYMMDDHHMMSS then at least the 'Z': a shorter time would leave its
    // fields beyond the element, so it is refused instead of read.
    if (length < 15 || text[length - 1] != 'Z') return -1;
    if (ParseDecimalField(text, 4, &year) != 0) return -1;
    fields = text + 4;
  } else {
    return -1;
  }
  UINT32 month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (ParseDecimalField(fields + 0, 2, &month) != 0 || ParseDecimalField(fields + 2, 2, &day) != 0 ||
      ParseDecimalField(fields + 4, 2, &hour) != 0 || ParseDecimalField(fields + 6, 2, &minute) != 0 ||
      ParseDecimalField(fields + 8, 2, &second) != 0) {
    return -1;
  }
  UINT32 value = 0;
  if (DateToSeconds(year, month, day, hour, minute, second, &value) == 0) {
    *seconds = value;
    return 0;
  }
  // Before 1970 is not an error: such a time is 0.  An invalid date from 1970 on is.
  if (year < 1970) {
    *seconds = 0;
    return 0;
  }
  return -1;
}

UINT32 BitStringToUint32(const UINT8* content, UINT64 length) {
  if (content == nullptr) return 0;
  UINT32 result = 0;
  // Byte 0 is the unused-bits count; named bit n (from the most significant
  // bit of the first value byte) becomes bit n of the result.
  for (UINT64 i = 1; i < length && i <= 4; ++i) {
    UINT8 b = content[i];
    UINT8 reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
      reversed = UINT8((reversed << 1) | (b & 1));
      b = UINT8(b >> 1);
    }
    result |= UINT32(reversed) << (8 * (i - 1));
  }
  return result;
}

// ==== X.509 ============================================================================

namespace {

constexpr UINT32 kOidAttrPrefix[] = {2, 5, 4};
constexpr UINT32 kOidDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 kOidEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};
constexpr UINT32 kOidKeyUsage[] = {2, 5, 29, 15};
constexpr UINT32 kOidBasicConstraints[] = {2, 5, 29, 19};

constexpr UINT32 kAttrEmail = 0xFFFFFFFF;  // not a name attribute code: goes to Email

// The X509_ATTR_* code of a name attribute, kAttrEmail, or 0 for one that is skipped.
UINT32 RecogniseAttribute(const DerOid& oid) {
  if (oid.Count == 4 && OidStartsWith(oid, kOidAttrPrefix, 3)) {
    switch (oid.Arcs[3]) {
      case 3: return X509_ATTR_COMMON_NAME;
      case 6: return X509_ATTR_COUNTRY;
      case 7: return X509_ATTR_LOCALITY;
      case 8: return X509_ATTR_STATE_OR_PROVINCE;
      case 10: return X509_ATTR_ORGANIZATION;
      case 11: return X509_ATTR_ORGANIZATIONAL_UNIT;
      default: return 0;
    }
  }
  if (OidIs(oid, kOidDomainComponent, 7)) return X509_ATTR_DOMAIN_COMPONENT;
  if (OidIs(oid, kOidEmailAddress, 7)) return kAttrEmail;
  return 0;
}

// `e` was read at data: a universal SEQUENCE lying within data + length whose
// first inner element is an OBJECT IDENTIFIER.  The parameters are not looked at.
[[nodiscard]] int ParseAlgorithmIdentifier(const UINT8* data, UINT64 length, DerOid* oid,
                                           const UINT8** next, const DerElement& e) {
  if (!IsUniversal(e, DER_TAG_SEQUENCE)) return -1;
  if (ElementEnd(e) > data + length) return -1;
  *next = ElementEnd(e);
  DerElement inner;
  if (DerReadElement(e.Content, e.Length, &inner) != 0) return -1;
  const UINT8* oidEnd = nullptr;
  return DerReadOid(oid, &oidEnd, inner);
}

[[nodiscard]] int ParseName(CertPool* pool, const UINT8* data, UINT64 length, X509Name* name,
                            const UINT8** next) {
  DerElement seq;
  if (DerReadElement(data, length, &seq) != 0 || !IsUniversal(seq, DER_TAG_SEQUENCE)) return -1;
  const UINT8* end = ElementEnd(seq);
  *next = end;
  const UINT8* p = seq.Content;
  while (p < end) {
    DerElement set;
    if (ReadAt(p, end, &set) != 0 || !IsUniversal(set, DER_TAG_SET)) return -1;
    p = ElementEnd(set);
    // Only the first AttributeTypeAndValue of a SET is read.
    DerElement atv;
    if (DerReadElement(set.Content, set.Length, &atv) != 0 || !IsUniversal(atv, DER_TAG_SEQUENCE)) {
      return -1;
    }
    DerElement oidElement;
    if (DerReadElement(atv.Content, atv.Length, &oidElement) != 0) return -1;
    DerOid oid;
    const UINT8* valueAt = nullptr;
    if (DerReadOid(&oid, &valueAt, oidElement) != 0) return -1;
    DerElement value;
    if (ReadAt(valueAt, ElementEnd(atv), &value) != 0 || value.Class != DER_CLASS_UNIVERSAL) return -1;

    const UINT32 code = RecogniseAttribute(oid);
    if (code == 0) continue;
    if (code == kAttrEmail) {
      // The last emailAddress of the name wins; its value is copied unchanged.
      CertPoolFree(pool, const_cast<char*>(name->Email));
      name->Email = nullptr;
      char* copy = static_cast<char*>(CertPoolAlloc(pool, UINT64(value.Length) + 1));
      if (copy == nullptr) return -1;
      CopyMem(copy, value.Content, value.Length);
      copy[value.Length] = 0;
      name->Email = copy;
      continue;
    }
    if (name->Count >= X509_NAME_MAX_ATTRIBUTES) return -1;
    char* copy = static_cast<char*>(CertPoolAlloc(pool, UINT64(value.Length) + 1));
    if (copy == nullptr) return -1;
    // Zero bytes are dropped, so BMPString text of ASCII characters becomes 8-bit text.
    UINT64 n = 0;
    for (UINT32 i = 0; i < value.Length; ++i) {
      if (value.Content[i] != 0) copy[n++] = char(value.Content[i]);
    }
    copy[n] = 0;
    name->Attributes[name->Count].Type = code;
    name->Attributes[name->Count].Value = copy;
    ++name->Count;
  }
  return 0;
}

[[nodiscard]] int ParseValidity(const UINT8* data, UINT64 length, X509Certificate* cert,
                                const UINT8** next) {
  DerElement seq;
  if (DerReadElement(data, length, &seq) != 0 || !IsUniversal(seq, DER_TAG_SEQUENCE)) return -1;
  const UINT8* end = ElementEnd(seq);
  *next = end;
  DerElement notBefore;
  if (ReadAt(seq.Content, end, &notBefore) != 0 || notBefore.Class != DER_CLASS_UNIVERSAL) return -1;
  if (DerTimeToSeconds(notBefore.Content, notBefore.Length, notBefore.Tag, &cert->NotBefore) != 0) {
    return -1;
  }
  DerElement notAfter;
  if (ReadAt(ElementEnd(notBefore), end, &notAfter) != 0 || notAfter.Class != DER_CLASS_UNIVERSAL) {
    return -1;
  }
  return DerTimeToSeconds(notAfter.Content, notAfter.Length, notAfter.Tag, &cert->NotAfter);
}

[[nodiscard]] int ParseSubjectPublicKeyInfo(const UINT8* data, UINT64 length, X509Certificate* cert,
                                            const UINT8** next) {
  DerElement seq;
  if (DerReadElement(data, length, &seq) != 0 || !IsUniversal(seq, DER_TAG_SEQUENCE)) return -1;
  const UINT8* end = ElementEnd(seq);
  *next = end;
  DerElement algorithm;
  if (ReadAt(seq.Content, end, &algorithm) != 0) return -1;
  const UINT8* p = nullptr;
  if (ParseAlgorithmIdentifier(seq.Content, seq.Length, &cert->PublicKeyAlgorithm, &p, algorithm) != 0) {
    return -1;
  }
  DerElement key;
  if (ReadAt(p, end, &key) != 0 || !IsUniversal(key, DER_TAG_BIT_STRING) || key.Length < 1) return -1;
  // Unlike the certificate's signature, the key's unused-bits byte may be anything.
  cert->PublicKey = key.Content + 1;
  cert->PublicKeyLength = key.Length - 1;
  return 0;
}

[[nodiscard]] int ParseBasicConstraints(X509Certificate* cert, const UINT8* data, UINT64 length) {
  DerElement seq;
  if (DerReadElement(data, length, &seq) != 0 || !IsUniversal(seq, DER_TAG_SEQUENCE)) return -1;
  cert->Flags |= CERT_FLAG_BASIC_CONSTRAINTS;
  if (seq.Length == 0) return 0;
  const UINT8* end = ElementEnd(seq);
  DerElement e;
  if (ReadAt(seq.Content, end, &e) != 0 || e.Class != DER_CLASS_UNIVERSAL) return -1;
  if (e.Tag == DER_TAG_BOOLEAN) {
    cert->CA = e.Content[0];
    if (ElementEnd(e) == end) return 0;
    if (ReadAt(ElementEnd(e), end, &e) != 0 || e.Class != DER_CLASS_UNIVERSAL) return -1;
  }
  if (e.Tag != DER_TAG_INTEGER) return -1;
  // Big-endian into 32 bits: earlier bytes shift out when there are more than four.
  UINT32 pathLen = 0;
  for (UINT32 i = 0; i < e.Length; ++i) pathLen = (pathLen << 8) | e.Content[i];
  cert->PathLen = pathLen;
  cert->Flags |= CERT_FLAG_PATH_LEN;
  return 0;
}

[[nodiscard]] int ParseExtensions(X509Certificate* cert, const UINT8* data, UINT64 length) {
  DerElement seq;
  if (DerReadElement(data, length, &seq) != 0 || !IsUniversal(seq, DER_TAG_SEQUENCE)) return -1;
  const UINT8* end = ElementEnd(seq);
  const UINT8* p = seq.Content;
  while (p < end) {
    DerElement extension;
    if (ReadAt(p, end, &extension) != 0 || !IsUniversal(extension, DER_TAG_SEQUENCE)) return -1;
    p = ElementEnd(extension);
    const UINT8* extensionEnd = ElementEnd(extension);

    DerElement oidElement;
    if (DerReadElement(extension.Content, extension.Length, &oidElement) != 0) return -1;
    DerOid oid;
    const UINT8* q = nullptr;
    if (DerReadOid(&oid, &q, oidElement) != 0) return -1;
    DerElement value;
    if (ReadAt(q, extensionEnd, &value) != 0 || value.Class != DER_CLASS_UNIVERSAL) return -1;
    if (value.Tag == DER_TAG_BOOLEAN) {
      // An explicit critical field must say TRUE; FALSE would be DER's default, never encoded.
      if (value.Content[0] != 0xFF) return -1;
      if (ReadAt(ElementEnd(value), extensionEnd, &value) != 0) return -1;
    }
    if (!IsUniversal(value, DER_TAG_OCTET_STRING)) return -1;

    if (OidStartsWith(oid, kOidKeyUsage, 4)) {
      DerElement bits;
      if (DerReadElement(value.Content, value.Length, &bits) != 0 ||
          !IsUniversal(bits, DER_TAG_BIT_STRING) || bits.Length < 1) {
        return -1;
      }
      cert->Flags |= CERT_FLAG_KEY_USAGE;
      cert->KeyUsage = BitStringToUint32(bits.Content, bits.Length);
    } else if (OidStartsWith(oid, kOidBasicConstraints, 4)) {
      if (ParseBasicConstraints(cert, value.Content, value.Length) != 0) return -1;
    }
  }
  return 0;
}

[[nodiscard]] int ParseTbsCertificate(CertPool* pool, const UINT8* data, UINT64 length,
                                      X509Certificate* cert, const UINT8** next) {
  DerElement tbs;
  if (DerReadElement(data, length, &tbs) != 0 || !IsUniversal(tbs, DER_TAG_SEQUENCE)) return -1;
  const UINT8* tbsEnd = ElementEnd(tbs);
  *next = tbsEnd;

  DerElement e;
  if (ReadAt(tbs.Content, tbsEnd, &e) != 0) return -1;
  if (e.Class == DER_CLASS_CONTEXT) {
    // [n] of any tag number wraps the version; the serial follows its one-byte value.
    DerElement version;
    if (DerReadElement(e.Content, e.Length, &version) != 0 || !IsUniversal(version, DER_TAG_INTEGER) ||
        version.Length != 1 || version.Content[0] > 2) {
      return -1;
    }
    cert->Version = version.Content[0];
    if (ReadAt(version.Content + 1, tbsEnd, &e) != 0) return -1;
  } else {
    cert->Version = 0;
  }

  if (!IsUniversal(e, DER_TAG_INTEGER) || e.Length < 1 || e.Length > 20) return -1;
  UINT32 skip = 0;
  while (skip < e.Length && e.Content[skip] == 0) ++skip;
  cert->SerialLength = e.Length - skip;
  CopyMem(cert->Serial, e.Content + skip, cert->SerialLength);

  const UINT8* p = ElementEnd(e);
  if (ReadAt(p, tbsEnd, &e) != 0) return -1;
  if (ParseAlgorithmIdentifier(p, UINT64(tbsEnd - p), &cert->TbsSignatureAlgorithm, &p, e) != 0) return -1;
  if (ParseName(pool, p, UINT64(tbsEnd - p), &cert->Issuer, &p) != 0) return -1;
  if (ParseValidity(p, UINT64(tbsEnd - p), cert, &p) != 0) return -1;
  if (ParseName(pool, p, UINT64(tbsEnd - p), &cert->Subject, &p) != 0) return -1;
  if (ParseSubjectPublicKeyInfo(p, UINT64(tbsEnd - p), cert, &p) != 0) return -1;

  // A version 1 certificate may carry anything after its key.
  if (p == tbsEnd || cert->Version == 0) return 0;

  if (ReadAt(p, tbsEnd, &e) != 0 || e.Class != DER_CLASS_CONTEXT) return -1;
  for (UINT32 uniqueId = 1; uniqueId <= 2; ++uniqueId) {
    if (e.Tag != uniqueId) continue;
    // issuerUniqueID [1], then subjectUniqueID [2]: skipped.
    p = ElementEnd(e);
    if (p == tbsEnd) return 0;
    if (ReadAt(p, tbsEnd, &e) != 0 || e.Class != DER_CLASS_CONTEXT) return -1;
  }
  if (e.Tag != 3) return 0;
  if (cert->Version != 2) return -1;  // extensions exist only in version 3
  return ParseExtensions(cert, e.Content, e.Length);
}

}  // namespace

X509Certificate* ParseX509Certificate(CertPool* pool, const UINT8* der, UINT64 length) {
  void* block = CertPoolAlloc(pool, sizeof(X509Certificate));
  if (block == nullptr) return nullptr;
  X509Certificate* cert = new (block) X509Certificate{};
  cert->Der = der;

  DerElement outer;
  if (DerReadElement(der, length, &outer) != 0 || !IsUniversal(outer, DER_TAG_SEQUENCE)) return nullptr;
  const UINT8* end = ElementEnd(outer);
  cert->TotalLength = UINT64(end - der);
  cert->TbsOffset = UINT64(outer.Content - der);

  const UINT8* p = nullptr;
  if (ParseTbsCertificate(pool, outer.Content, outer.Length, cert, &p) != 0) return nullptr;
  cert->TbsLength = UINT64(p - outer.Content);

  DerElement algorithm;
  if (ReadAt(p, end, &algorithm) != 0) return nullptr;
  if (ParseAlgorithmIdentifier(p, UINT64(end - p), &cert->SignatureAlgorithm, &p, algorithm) != 0) {
    return nullptr;
  }
  DerElement signature;
  if (ReadAt(p, end, &signature) != 0 || !IsUniversal(signature, DER_TAG_BIT_STRING) ||
      signature.Length < 1 || signature.Content[0] != 0) {
    return nullptr;
  }
  cert->Signature = signature.Content + 1;
  cert->SignatureLength = signature.Length - 1;
  return cert;
}
