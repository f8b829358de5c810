/*
 * Turns a DER certificate into an X509Certificate record whose storage comes from a fixed-size
 * block pool. ParseX509Certificate takes the record's block, then walks the structure strictly
 * left to right: each reader checks one element against the end of its parent and hands back,
 * through `next`, the position where the following reader starts. DerReadElement does all header
 * decoding; the time, OID and bit-string helpers turn content bytes into numbers. The pool must
 * have been laid out by CertPoolInit, but its first reset happens by itself on the first
 * allocation. Records and name strings share that pool, so a reset invalidates all of them
 * together.
 */
#include "secureboot/x509.h"

#include <new>

#include "platform/mem.h"
#include "secureboot/efi_time.h"
#include "state/driver.h"

// ==== CertPool =========================================================================

EFI_STATUS CertPoolCreate(Driver& d) {
  // Without a platform allocator, d.SecureBoot.Pool is left as it was.
  if (d.Platform == nullptr || d.Platform->SmmAllocatePool == nullptr) return EFI_NOT_READY;
  void* region = nullptr;
  // The region comes from SMM pool like every other allocation the driver
  // keeps for its lifetime; it is never given back.
  EFI_STATUS status = d.Platform->SmmAllocatePool(d.Platform->Context, EfiRuntimeServicesData,
                                                  CERT_POOL_REGION_SIZE, &region);
  if (EFI_ERROR(status)) return status;
  // A success status with no region still counts as failure, so a null pool is never stored along
  // with EFI_SUCCESS.
  if (region == nullptr) return EFI_OUT_OF_RESOURCES;
  d.SecureBoot.Pool = CertPoolInit(region);
  return EFI_SUCCESS;
}

CertPool* CertPoolInit(void* region) {
  if (region == nullptr) return nullptr;
  UINT8* base = static_cast<UINT8*>(region);
  // Only the header is written here. The data area may hold anything until CertPoolReset zeroes
  // it, which the null Current triggers on the first allocation.
  CertPool* pool = new (region) CertPool{};
  pool->DataStart = base + sizeof(CertPool);
  pool->DataSize = CERT_POOL_REGION_SIZE - sizeof(CertPool);
  pool->Current = nullptr;
  // Last is fixed for the pool's life: region offset 65536 - 16 = 65520. It is both the first
  // descriptor slot used and the upper end of each descriptor scan.
  pool->Last =
      reinterpret_cast<CertDescriptor*>(base + CERT_POOL_REGION_SIZE - sizeof(CertDescriptor));
  return pool;
}

void CertPoolReset(CertPool* pool) {
  if (pool == nullptr) return;
  // The descriptors lie inside the data area, so this forgets them too.
  SetMem(pool->DataStart, pool->DataSize, 0);
  // Current == Last with Units 0 is the reset state. CertPoolAlloc recognises it by the zero Units
  // and fills this slot itself instead of moving one down. The zeroing must come first, or it
  // would wipe these fields.
  pool->Current = pool->Last;
  pool->Last->Block = pool->DataStart;
  pool->Last->Units = 0;
  pool->Last->InUse = 0;
}

void* CertPoolAlloc(CertPool* pool, UINT64 size) {
  if (pool == nullptr) return nullptr;
  if (pool->Current == nullptr) CertPoolReset(pool);
  // Checked before rounding, so the addition below cannot wrap and the unit count fits the UINT8
  // field. The largest request is 255 * 128 = 32640 bytes.
  if (size > CERT_POOL_MAX_UNITS * CERT_POOL_UNIT) return nullptr;
  // Rounds up: 128 bytes take 1 unit, 129 take 2.
  UINT64 units = (size + CERT_POOL_UNIT - 1) / CERT_POOL_UNIT;
  // A request of 0 bytes takes one unit: a zero-unit block would share its
  // address with the next one carved.
  if (units == 0) units = 1;

  // First fit among the blocks carved since the last reset; a block is reused whole.
  for (CertDescriptor* desc = pool->Current; desc <= pool->Last; ++desc) {
    // In the reset state the only descriptor has Units 0, so it can never match a request, which
    // is at least 1 unit. A reused block keeps its original Units even when the request is
    // smaller.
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
  // With Units 0 this is DataStart itself; afterwards it is the first byte past the newest block.
  uintptr_t block =
      reinterpret_cast<uintptr_t>(current->Block) + uintptr_t(current->Units) * CERT_POOL_UNIT;
  uintptr_t slot =
      reinterpret_cast<uintptr_t>(current) - (current->Units == 0 ? 0 : sizeof(CertDescriptor));
  // The block must end strictly below its own descriptor; merely touching it is refused. Nothing
  // has been written yet, so a refused request leaves the pool unchanged and smaller ones may
  // still succeed.
  if (block + units * CERT_POOL_UNIT >= slot) return nullptr;
  CertDescriptor* desc = reinterpret_cast<CertDescriptor*>(slot);
  desc->Block = reinterpret_cast<UINT8*>(block);
  desc->Units = UINT8(units);
  desc->InUse = 1;
  // Moved only once the descriptor is complete, since the scans here and in CertPoolFree start
  // from Current.
  pool->Current = desc;
  return desc->Block;
}

void CertPoolFree(CertPool* pool, void* block) {
  if (pool == nullptr || pool->Current == nullptr || block == nullptr) return;
  for (CertDescriptor* desc = pool->Current; desc <= pool->Last; ++desc) {
    // Only the exact start address of a block matches; a pointer into its middle is ignored. The
    // InUse test makes a second free of the same block do nothing.
    if (desc->InUse != 0 && desc->Block == block) {
      // Units and Block stay in the descriptor, so the block keeps its size and place for the next
      // first-fit search.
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

// One past the last content byte, which is also where the next sibling element would start.
const UINT8* ElementEnd(const DerElement& e) { return e.Content + e.Length; }

// Reads the element at p, bounded by end.
[[nodiscard]] EFI_STATUS ReadAt(const UINT8* p, const UINT8* end, DerElement* e) {
  // Keeps end - p from wrapping to a huge length. When p equals end the length is 0 and
  // DerReadElement refuses it, so a missing mandatory element is an error.
  if (p > end) return EFI_INVALID_PARAMETER;
  return DerReadElement(p, UINT64(end - p), e);
}

// A universal OBJECT IDENTIFIER with content; Next = its end.
[[nodiscard]] EFI_STATUS DerReadOid(DerOid* oid, const UINT8** next, const DerElement& e) {
  // The empty case is refused here because DerDecodeOid accepts it as an OID with no arcs.
  if (!IsUniversal(e, DER_TAG_OID) || e.Length == 0) return EFI_INVALID_PARAMETER;
  *next = ElementEnd(e);
  return DerDecodeOid(e.Content, e.Length, oid);
}

bool OidIs(const DerOid& oid, const UINT32* arcs, UINT64 count) {
  // Equal counts are required, so a longer OID that merely begins with these arcs does not match;
  // OidStartsWith is the one that accepts it.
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

EFI_STATUS DerReadElement(const UINT8* data, UINT64 length, DerElement* element) {
  if (element == nullptr) return EFI_INVALID_PARAMETER;
  // Clears the caller's element before the input is checked. Callers may pass an element whose own
  // end supplied `data`, because that pointer was computed before the call.
  SetMem(element, sizeof(*element), 0);
  if (data == nullptr || length == 0) return EFI_INVALID_PARAMETER;

  UINT64 pos = 0;
  const UINT8 id = data[pos++];
  element->Identifier = id;
  // For example, 0x30 splits into class 0, constructed 1 and tag 16, a universal SEQUENCE.
  element->Class = UINT8(id >> 6);
  element->Constructed = UINT8((id >> 5) & 1);
  // Five set tag bits mean that the number follows in further bytes: 0x1F 0x81 0x01 gives (1 << 7)
  // | 1 = 129.
  if ((id & 0x1F) == 0x1F) {
    // High tag number: base-128, most significant first, while bit 7 is set.
    UINT32 tag = 0;
    for (;;) {
      if (pos >= length) return EFI_INVALID_PARAMETER;
      const UINT8 b = data[pos++];
      tag = (tag << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    element->Tag = tag;
  } else {
    element->Tag = id & 0x1F;
  }

  if (pos >= length) return EFI_INVALID_PARAMETER;
  const UINT8 first = data[pos++];
  UINT32 len = 0;
  // Below 0x80 the byte is the length itself; otherwise its low seven bits say how many length
  // bytes follow.
  if (first < 0x80) {
    len = first;
  } else if (first == 0xFF) {
    return EFI_INVALID_PARAMETER;
  } else {
    // 0x80 (indefinite form) has no length bytes and reads as length 0.
    const UINT32 count = first & 0x7F;
    // Four bytes are the most that fit the 32-bit length.
    if (count > 4) return EFI_INVALID_PARAMETER;
    for (UINT32 i = 0; i < count; ++i) {
      if (pos >= length) return EFI_INVALID_PARAMETER;
      // Big-endian: 0x82 0x01 0x0A gives (1 << 8) | 10 = 266.
      len = (len << 8) | data[pos++];
    }
  }
  // pos never exceeds length here, so the subtraction cannot wrap. Bytes left over after the
  // element are not an error; they belong to the caller's next read.
  if (len > length - pos) return EFI_INVALID_PARAMETER;
  element->Content = data + pos;
  element->Length = len;

  // Because a BOOLEAN is known to hold exactly one byte, 0x00 or 0xFF, ParseBasicConstraints and
  // ParseExtensions read Content[0] without checking the length again.
  if (IsUniversal(*element, DER_TAG_BOOLEAN)) {
    if (len != 1 || (element->Content[0] != 0x00 && element->Content[0] != 0xFF))
      return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DerDecodeOid(const UINT8* content, UINT64 length, DerOid* oid) {
  if (oid == nullptr) return EFI_INVALID_PARAMETER;
  SetMem(oid, sizeof(*oid), 0);
  if (length == 0) return EFI_SUCCESS;
  if (content == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 pos = 0;
  bool first = true;
  while (pos < length) {
    UINT32 value = 0;
    for (;;) {
      if (pos >= length)
        return EFI_INVALID_PARAMETER;  // sub-identifier cut off by the end of the content
      const UINT8 b = content[pos++];
      // Seven bits per byte, most significant first: 0x86 0xF7 0x0D gives 6 * 16384 + 119 * 128 +
      // 13 = 113549.
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      // The first sub-identifier carries two arcs: 40 x first + second.
      UINT32 top = value / 40;
      // Under first arc 2 the second arc may exceed 39, so the quotient is capped. 0x2A (42) gives
      // 1.2 and 0x55 (85) gives 2.5, while 0x88 0x37 (1079) gives 2.999 rather than 26.39.
      if (top > 2) top = 2;
      // Both arcs must fit before either is stored, so Count never passes the array size.
      if (oid->Count + 2 > DER_OID_MAX_ARCS) return EFI_INVALID_PARAMETER;
      oid->Arcs[oid->Count++] = top;
      oid->Arcs[oid->Count++] = value - 40 * top;
      first = false;
    } else {
      if (oid->Count >= DER_OID_MAX_ARCS) return EFI_INVALID_PARAMETER;
      oid->Arcs[oid->Count++] = value;
    }
  }
  return EFI_SUCCESS;
}

// ==== times ============================================================================

EFI_STATUS ParseDecimalField(const UINT8* text, UINT32 width, UINT32* value) {
  // At most 15 characters are copied into the 16-byte buffer, so a zero byte always ends the scans
  // below.
  if (text == nullptr || value == nullptr || width > 15) return EFI_INVALID_PARAMETER;
  char buffer[16] = {};
  // The copy isolates the field. In the source the next field's digits follow directly and would
  // be read as part of this number.
  CopyMem(buffer, text, width);
  const char* p = buffer;
  while (*p == ' ' || *p == '\t') ++p;
  while (*p == '0') ++p;
  UINT32 v = 0;
  // Stops at the first character that is not a digit, without an error. A field with no digits
  // gives 0, which DateToSeconds refuses as a month or day.
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + UINT32(*p - '0');
    ++p;
  }
  *value = v;
  return EFI_SUCCESS;
}

EFI_STATUS DateToSeconds(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute,
                         UINT32 second, UINT32* seconds) {
  if (seconds == nullptr) return EFI_INVALID_PARAMETER;
  // Second 60 is let through, as in a leap second, and counts as the first second of the next
  // minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  // 32-bit unsigned on purpose: the field is u32 and the sum wraps.
  UINT32 total = 0;
  // Adds whole years before the given one: 1972 adds 365 + 365 days, 63072000 seconds. The given
  // year's own leap day is left to DaysBeforeMonth, which is why that call takes the year.
  for (UINT32 y = 1970; y < year; ++y) total += (IsLeapYear(y) ? 366u : 365u) * 86400u;
  total += (((DaysBeforeMonth(year, month) + day - 1) * 24 + hour) * 60 + minute) * 60 + second;
  *seconds = total;
  return EFI_SUCCESS;
}

EFI_STATUS DerTimeToSeconds(const UINT8* text, UINT64 length, UINT32 tag, UINT32* seconds) {
  if (text == nullptr || seconds == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 year = 0;
  const UINT8* fields = nullptr;
  if (tag == DER_TAG_UTC_TIME) {
    // Exactly YYMMDDHHMMSSZ: twelve digits' room and the Z. Forms without seconds or with a time
    // offset are refused.
    if (length != 13 || text[12] != 'Z') return EFI_INVALID_PARAMETER;
    UINT32 yy = 0;
    if (EFI_ERROR(ParseDecimalField(text, 2, &yy))) return EFI_INVALID_PARAMETER;
    // The two-digit year pivots at 50: 49 means 2049 and 50 means 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    fields = text + 2;
  } else if (tag == DER_TAG_GENERALIZED_TIME) {
    // YYYYMMDDHHMMSS then at least the 'Z': a shorter time would leave its
    // fields beyond the element, so it is refused instead of read.
    if (length < 15 || text[length - 1] != 'Z') return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(ParseDecimalField(text, 4, &year))) return EFI_INVALID_PARAMETER;
    fields = text + 4;
  } else {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // From here both formats are alike: five two-character fields, starting at the month.
  if (EFI_ERROR(ParseDecimalField(fields + 0, 2, &month)) ||
      EFI_ERROR(ParseDecimalField(fields + 2, 2, &day)) ||
      EFI_ERROR(ParseDecimalField(fields + 4, 2, &hour)) ||
      EFI_ERROR(ParseDecimalField(fields + 6, 2, &minute)) ||
      EFI_ERROR(ParseDecimalField(fields + 8, 2, &second))) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 value = 0;
  // DateToSeconds fails both for an early year and for a field out of range, so the year is tested
  // afterwards to tell them apart. For years before 1970 the other fields therefore do not matter.
  if (!EFI_ERROR(DateToSeconds(year, month, day, hour, minute, second, &value))) {
    *seconds = value;
    return EFI_SUCCESS;
  }
  // Before 1970 is not an error: such a time is 0.  An invalid date from 1970 on is.
  if (year < 1970) {
    *seconds = 0;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

UINT32 BitStringToUint32(const UINT8* content, UINT64 length) {
  if (content == nullptr) return 0;
  UINT32 result = 0;
  // Byte 0 is the unused-bits count; named bit n (from the most significant
  // bit of the first value byte) becomes bit n of the result.
  for (UINT64 i = 1; i < length && i <= 4; ++i) {
    // Content 0x01 0x06 is one value byte, 00000110. Reversed it is 01100000, so the result is
    // 0x60: named bits 5 and 6.
    UINT8 b = content[i];
    UINT8 reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
      reversed = UINT8((reversed << 1) | (b & 1));
      b = UINT8(b >> 1);
    }
    // The first value byte fills bits 0 to 7, the second bits 8 to 15, and so on. Value bytes
    // after the fourth are ignored, and content with only the count byte gives 0.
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

// Must stay nonzero and apart from the X509_ATTR_* codes, since ParseName tests for 0, then for
// this value, and stores anything else as Type.
constexpr UINT32 kAttrEmail = 0xFFFFFFFF;  // not a name attribute code: goes to Email

// The X509_ATTR_* code of a name attribute, kAttrEmail, or 0 for one that is skipped.
UINT32 RecogniseAttribute(const DerOid& oid) {
  // Exactly four arcs, so Arcs[3] is the final one. The case labels below are that arc, not the
  // X509_ATTR_* codes they map to.
  if (oid.Count == 4 && OidStartsWith(oid, kOidAttrPrefix, 3)) {
    switch (oid.Arcs[3]) {
      case 3:
        return X509_ATTR_COMMON_NAME;
      case 6:
        return X509_ATTR_COUNTRY;
      case 7:
        return X509_ATTR_LOCALITY;
      case 8:
        return X509_ATTR_STATE_OR_PROVINCE;
      case 10:
        return X509_ATTR_ORGANIZATION;
      case 11:
        return X509_ATTR_ORGANIZATIONAL_UNIT;
      default:
        // EFI_SUCCESS is 0, which is the "skipped" answer ParseName looks for.
        return EFI_SUCCESS;
    }
  }
  if (OidIs(oid, kOidDomainComponent, 7)) return X509_ATTR_DOMAIN_COMPONENT;
  if (OidIs(oid, kOidEmailAddress, 7)) return kAttrEmail;
  return EFI_SUCCESS;
}

// `e` was read at data: a universal SEQUENCE lying within data + length whose
// first inner element is an OBJECT IDENTIFIER.  The parameters are not looked at.
[[nodiscard]] EFI_STATUS ParseAlgorithmIdentifier(const UINT8* data, UINT64 length, DerOid* oid,
                                                  const UINT8** next, const DerElement& e) {
  if (!IsUniversal(e, DER_TAG_SEQUENCE)) return EFI_INVALID_PARAMETER;
  // `e` was read by the caller, so its end is checked again against the range given here.
  if (ElementEnd(e) > data + length) return EFI_INVALID_PARAMETER;
  *next = ElementEnd(e);
  DerElement inner;
  if (EFI_ERROR(DerReadElement(e.Content, e.Length, &inner))) return EFI_INVALID_PARAMETER;
  const UINT8* oidEnd = nullptr;
  // oidEnd is dropped on purpose: the caller continues after the whole SEQUENCE, which steps over
  // the parameters.
  return DerReadOid(oid, &oidEnd, inner);
}

[[nodiscard]] EFI_STATUS ParseName(CertPool* pool, const UINT8* data, UINT64 length, X509Name* name,
                                   const UINT8** next) {
  DerElement seq;
  if (EFI_ERROR(DerReadElement(data, length, &seq)) || !IsUniversal(seq, DER_TAG_SEQUENCE))
    return EFI_INVALID_PARAMETER;
  const UINT8* end = ElementEnd(seq);
  *next = end;
  const UINT8* p = seq.Content;
  // An empty SEQUENCE is an acceptable name and leaves Count 0 and Email null.
  while (p < end) {
    DerElement set;
    if (EFI_ERROR(ReadAt(p, end, &set)) || !IsUniversal(set, DER_TAG_SET))
      return EFI_INVALID_PARAMETER;
    // Advanced before the contents are looked at, so each `continue` below moves on to the next
    // SET.
    p = ElementEnd(set);
    // Only the first AttributeTypeAndValue of a SET is read.
    DerElement atv;
    if (EFI_ERROR(DerReadElement(set.Content, set.Length, &atv)) ||
        !IsUniversal(atv, DER_TAG_SEQUENCE)) {
      return EFI_INVALID_PARAMETER;
    }
    DerElement oidElement;
    if (EFI_ERROR(DerReadElement(atv.Content, atv.Length, &oidElement)))
      return EFI_INVALID_PARAMETER;
    DerOid oid;
    const UINT8* valueAt = nullptr;
    if (EFI_ERROR(DerReadOid(&oid, &valueAt, oidElement))) return EFI_INVALID_PARAMETER;
    DerElement value;
    // Any universal type is taken as the value; the string type itself is not checked.
    if (EFI_ERROR(ReadAt(valueAt, ElementEnd(atv), &value)) || value.Class != DER_CLASS_UNIVERSAL)
      return EFI_INVALID_PARAMETER;

    const UINT32 code = RecogniseAttribute(oid);
    // The skip comes after the structure checks, so an attribute of an unknown type must still be
    // well formed.
    if (code == 0) continue;
    if (code == kAttrEmail) {
      // The last emailAddress of the name wins; its value is copied unchanged.
      CertPoolFree(pool, const_cast<char*>(name->Email));
      name->Email = nullptr;
      char* copy = static_cast<char*>(CertPoolAlloc(pool, UINT64(value.Length) + 1));
      if (copy == nullptr) return EFI_INVALID_PARAMETER;
      CopyMem(copy, value.Content, value.Length);
      copy[value.Length] = 0;
      name->Email = copy;
      continue;
    }
    // Only stored attributes count toward the 20; skipped ones and email addresses do not.
    if (name->Count >= X509_NAME_MAX_ATTRIBUTES) return EFI_INVALID_PARAMETER;
    // One extra byte for the terminator, added in 64 bits so that the largest 32-bit length cannot
    // wrap to 0.
    char* copy = static_cast<char*>(CertPoolAlloc(pool, UINT64(value.Length) + 1));
    if (copy == nullptr) return EFI_INVALID_PARAMETER;
    // Zero bytes are dropped, so BMPString text of ASCII characters becomes 8-bit text.
    UINT64 n = 0;
    for (UINT32 i = 0; i < value.Length; ++i) {
      // The bytes 00 41 00 42 become "AB". n never passes value.Length, so the terminator fits.
      if (value.Content[i] != 0) copy[n++] = char(value.Content[i]);
    }
    copy[n] = 0;
    name->Attributes[name->Count].Type = code;
    name->Attributes[name->Count].Value = copy;
    ++name->Count;
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS ParseValidity(const UINT8* data, UINT64 length, X509Certificate* cert,
                                       const UINT8** next) {
  DerElement seq;
  if (EFI_ERROR(DerReadElement(data, length, &seq)) || !IsUniversal(seq, DER_TAG_SEQUENCE))
    return EFI_INVALID_PARAMETER;
  const UINT8* end = ElementEnd(seq);
  *next = end;
  DerElement notBefore;
  // The class is tested because DerTimeToSeconds sees only the tag number, and a context-specific
  // element could carry the same number.
  if (EFI_ERROR(ReadAt(seq.Content, end, &notBefore)) || notBefore.Class != DER_CLASS_UNIVERSAL)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(
          DerTimeToSeconds(notBefore.Content, notBefore.Length, notBefore.Tag, &cert->NotBefore))) {
    return EFI_INVALID_PARAMETER;
  }
  DerElement notAfter;
  if (EFI_ERROR(ReadAt(ElementEnd(notBefore), end, &notAfter)) ||
      notAfter.Class != DER_CLASS_UNIVERSAL) {
    return EFI_INVALID_PARAMETER;
  }
  // The two times are not compared with each other, and anything after the second one in the
  // SEQUENCE is not read.
  return DerTimeToSeconds(notAfter.Content, notAfter.Length, notAfter.Tag, &cert->NotAfter);
}

[[nodiscard]] EFI_STATUS ParseSubjectPublicKeyInfo(const UINT8* data, UINT64 length,
                                                   X509Certificate* cert, const UINT8** next) {
  DerElement seq;
  if (EFI_ERROR(DerReadElement(data, length, &seq)) || !IsUniversal(seq, DER_TAG_SEQUENCE))
    return EFI_INVALID_PARAMETER;
  const UINT8* end = ElementEnd(seq);
  *next = end;
  DerElement algorithm;
  if (EFI_ERROR(ReadAt(seq.Content, end, &algorithm))) return EFI_INVALID_PARAMETER;
  const UINT8* p = nullptr;
  if (EFI_ERROR(ParseAlgorithmIdentifier(seq.Content, seq.Length, &cert->PublicKeyAlgorithm, &p,
                                         algorithm))) {
    return EFI_INVALID_PARAMETER;
  }
  DerElement key;
  // At least the unused-bits byte must be there, or the length below would wrap. A key of 0 bytes
  // after it is accepted.
  if (EFI_ERROR(ReadAt(p, end, &key)) || !IsUniversal(key, DER_TAG_BIT_STRING) || key.Length < 1)
    return EFI_INVALID_PARAMETER;
  // Unlike the certificate's signature, the key's unused-bits byte may be anything.
  cert->PublicKey = key.Content + 1;
  cert->PublicKeyLength = key.Length - 1;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS ParseBasicConstraints(X509Certificate* cert, const UINT8* data,
                                               UINT64 length) {
  DerElement seq;
  if (EFI_ERROR(DerReadElement(data, length, &seq)) || !IsUniversal(seq, DER_TAG_SEQUENCE))
    return EFI_INVALID_PARAMETER;
  // Set before the contents are read, so an empty SEQUENCE still records that the extension is
  // present, with CA left at 0.
  cert->Flags |= CERT_FLAG_BASIC_CONSTRAINTS;
  if (seq.Length == 0) return EFI_SUCCESS;
  const UINT8* end = ElementEnd(seq);
  DerElement e;
  if (EFI_ERROR(ReadAt(seq.Content, end, &e)) || e.Class != DER_CLASS_UNIVERSAL)
    return EFI_INVALID_PARAMETER;
  if (e.Tag == DER_TAG_BOOLEAN) {
    cert->CA = e.Content[0];
    // cA alone ends the extension here; without a path length, CERT_FLAG_PATH_LEN stays clear and
    // tells an absent value from a PathLen of 0.
    if (ElementEnd(e) == end) return EFI_SUCCESS;
    if (EFI_ERROR(ReadAt(ElementEnd(e), end, &e)) || e.Class != DER_CLASS_UNIVERSAL)
      return EFI_INVALID_PARAMETER;
  }
  // Reached with the first element when cA is absent, or with the one after it. Either way it must
  // be the path length.
  if (e.Tag != DER_TAG_INTEGER) return EFI_INVALID_PARAMETER;
  // Big-endian into 32 bits: earlier bytes shift out when there are more than four.
  UINT32 pathLen = 0;
  for (UINT32 i = 0; i < e.Length; ++i) pathLen = (pathLen << 8) | e.Content[i];
  cert->PathLen = pathLen;
  cert->Flags |= CERT_FLAG_PATH_LEN;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS ParseExtensions(X509Certificate* cert, const UINT8* data, UINT64 length) {
  DerElement seq;
  if (EFI_ERROR(DerReadElement(data, length, &seq)) || !IsUniversal(seq, DER_TAG_SEQUENCE))
    return EFI_INVALID_PARAMETER;
  const UINT8* end = ElementEnd(seq);
  const UINT8* p = seq.Content;
  while (p < end) {
    DerElement extension;
    if (EFI_ERROR(ReadAt(p, end, &extension)) || !IsUniversal(extension, DER_TAG_SEQUENCE))
      return EFI_INVALID_PARAMETER;
    // Moved on first, so an extension that is not recognised below is passed over whole, whether
    // or not it is marked critical.
    p = ElementEnd(extension);
    const UINT8* extensionEnd = ElementEnd(extension);

    DerElement oidElement;
    if (EFI_ERROR(DerReadElement(extension.Content, extension.Length, &oidElement)))
      return EFI_INVALID_PARAMETER;
    DerOid oid;
    const UINT8* q = nullptr;
    if (EFI_ERROR(DerReadOid(&oid, &q, oidElement))) return EFI_INVALID_PARAMETER;
    DerElement value;
    if (EFI_ERROR(ReadAt(q, extensionEnd, &value)) || value.Class != DER_CLASS_UNIVERSAL)
      return EFI_INVALID_PARAMETER;
    if (value.Tag == DER_TAG_BOOLEAN) {
      // An explicit critical field must say TRUE; FALSE would be DER's default, never encoded.
      if (value.Content[0] != 0xFF) return EFI_INVALID_PARAMETER;
      // `value` is reused for the element after the critical field; its old end is computed before
      // the call overwrites it.
      if (EFI_ERROR(ReadAt(ElementEnd(value), extensionEnd, &value))) return EFI_INVALID_PARAMETER;
    }
    if (!IsUniversal(value, DER_TAG_OCTET_STRING)) return EFI_INVALID_PARAMETER;

    if (OidStartsWith(oid, kOidKeyUsage, 4)) {
      DerElement bits;
      // The OCTET STRING's content is itself DER, so a new read starts inside it, bounded by its
      // length.
      if (EFI_ERROR(DerReadElement(value.Content, value.Length, &bits)) ||
          !IsUniversal(bits, DER_TAG_BIT_STRING) || bits.Length < 1) {
        return EFI_INVALID_PARAMETER;
      }
      cert->Flags |= CERT_FLAG_KEY_USAGE;
      cert->KeyUsage = BitStringToUint32(bits.Content, bits.Length);
    } else if (OidStartsWith(oid, kOidBasicConstraints, 4)) {
      if (EFI_ERROR(ParseBasicConstraints(cert, value.Content, value.Length)))
        return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS ParseTbsCertificate(CertPool* pool, const UINT8* data, UINT64 length,
                                             X509Certificate* cert, const UINT8** next) {
  DerElement tbs;
  if (EFI_ERROR(DerReadElement(data, length, &tbs)) || !IsUniversal(tbs, DER_TAG_SEQUENCE))
    return EFI_INVALID_PARAMETER;
  const UINT8* tbsEnd = ElementEnd(tbs);
  *next = tbsEnd;

  DerElement e;
  if (EFI_ERROR(ReadAt(tbs.Content, tbsEnd, &e))) return EFI_INVALID_PARAMETER;
  // The first element is either the version wrapper or, when the version is left out, already the
  // serial number.
  if (e.Class == DER_CLASS_CONTEXT) {
    // [n] of any tag number wraps the version; the serial follows its one-byte value.
    DerElement version;
    if (EFI_ERROR(DerReadElement(e.Content, e.Length, &version)) ||
        !IsUniversal(version, DER_TAG_INTEGER) || version.Length != 1 || version.Content[0] > 2) {
      return EFI_INVALID_PARAMETER;
    }
    cert->Version = version.Content[0];
    if (EFI_ERROR(ReadAt(version.Content + 1, tbsEnd, &e))) return EFI_INVALID_PARAMETER;
  } else {
    // An absent version means version 1, stored as 0.
    cert->Version = 0;
  }

  // The upper limit matches the 20-byte Serial array. It is applied before leading zeros are
  // dropped, so the copy below always fits.
  if (!IsUniversal(e, DER_TAG_INTEGER) || e.Length < 1 || e.Length > 20)
    return EFI_INVALID_PARAMETER;
  UINT32 skip = 0;
  while (skip < e.Length && e.Content[skip] == 0) ++skip;
  // A serial of 00 8F 12 is stored as 8F 12 with length 2; one made only of zero bytes gets length
  // 0.
  cert->SerialLength = e.Length - skip;
  CopyMem(cert->Serial, e.Content + skip, cert->SerialLength);

  const UINT8* p = ElementEnd(e);
  if (EFI_ERROR(ReadAt(p, tbsEnd, &e))) return EFI_INVALID_PARAMETER;
  // p goes in by value and comes back through &p just past the element. The calls below hand it on
  // the same way, so their order is the field order of the structure and must not change.
  if (EFI_ERROR(
          ParseAlgorithmIdentifier(p, UINT64(tbsEnd - p), &cert->TbsSignatureAlgorithm, &p, e)))
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(ParseName(pool, p, UINT64(tbsEnd - p), &cert->Issuer, &p)))
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(ParseValidity(p, UINT64(tbsEnd - p), cert, &p))) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(ParseName(pool, p, UINT64(tbsEnd - p), &cert->Subject, &p)))
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(ParseSubjectPublicKeyInfo(p, UINT64(tbsEnd - p), cert, &p)))
    return EFI_INVALID_PARAMETER;

  // A version 1 certificate may carry anything after its key.
  if (p == tbsEnd || cert->Version == 0) return EFI_SUCCESS;

  if (EFI_ERROR(ReadAt(p, tbsEnd, &e)) || e.Class != DER_CLASS_CONTEXT)
    return EFI_INVALID_PARAMETER;
  // Each pass handles one tag, in ascending order. With [1] present, `e` becomes the next element
  // and the second pass tests that one; with [2] first, the first pass does nothing.
  for (UINT32 uniqueId = 1; uniqueId <= 2; ++uniqueId) {
    if (e.Tag != uniqueId) continue;
    // issuerUniqueID [1], then subjectUniqueID [2]: skipped.
    p = ElementEnd(e);
    if (p == tbsEnd) return EFI_SUCCESS;
    if (EFI_ERROR(ReadAt(p, tbsEnd, &e)) || e.Class != DER_CLASS_CONTEXT)
      return EFI_INVALID_PARAMETER;
  }
  // An element with any other tag ends the parse successfully, and the rest of the TBSCertificate
  // is not read.
  if (e.Tag != 3) return EFI_SUCCESS;
  if (cert->Version != 2) return EFI_INVALID_PARAMETER;  // extensions exist only in version 3
  return ParseExtensions(cert, e.Content, e.Length);
}

}  // namespace

X509Certificate* ParseX509Certificate(CertPool* pool, const UINT8* der, UINT64 length) {
  void* block = CertPoolAlloc(pool, sizeof(X509Certificate));
  // The record takes 1056 bytes, so 9 units. Blocks taken by a parse that fails later stay in use
  // until CertPoolReset.
  if (block == nullptr) return nullptr;
  // Zeroes each field, so whatever the certificate leaves out, such as Flags, CA, Email or the
  // name counts, reads as 0 or null.
  X509Certificate* cert = new (block) X509Certificate{};
  cert->Der = der;

  DerElement outer;
  if (EFI_ERROR(DerReadElement(der, length, &outer)) || !IsUniversal(outer, DER_TAG_SEQUENCE))
    return nullptr;
  const UINT8* end = ElementEnd(outer);
  cert->TotalLength = UINT64(end - der);
  // The length of the outer header: 4 for a certificate that starts 30 82 xx xx.
  cert->TbsOffset = UINT64(outer.Content - der);

  const UINT8* p = nullptr;
  if (EFI_ERROR(ParseTbsCertificate(pool, outer.Content, outer.Length, cert, &p))) return nullptr;
  // p is now the end of the TBSCertificate, so TbsOffset and TbsLength together delimit its exact
  // bytes, header included, within Der.
  cert->TbsLength = UINT64(p - outer.Content);

  DerElement algorithm;
  if (EFI_ERROR(ReadAt(p, end, &algorithm))) return nullptr;
  // Stored apart from TbsSignatureAlgorithm; the two are not compared.
  if (EFI_ERROR(
          ParseAlgorithmIdentifier(p, UINT64(end - p), &cert->SignatureAlgorithm, &p, algorithm))) {
    return nullptr;
  }
  DerElement signature;
  // The unused-bits byte must be 0, so the signature is a whole number of bytes. Anything after it
  // inside the outer SEQUENCE is not read.
  if (EFI_ERROR(ReadAt(p, end, &signature)) || !IsUniversal(signature, DER_TAG_BIT_STRING) ||
      signature.Length < 1 || signature.Content[0] != 0) {
    return nullptr;
  }
  // Points into the caller's bytes, like PublicKey and Der, so `der` must outlive any use of these
  // fields.
  cert->Signature = signature.Content + 1;
  cert->SignatureLength = signature.Length - 1;
  return cert;
}
