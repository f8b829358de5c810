/*
 * Serialises variables into a store image in memory, growing records up from byte 0 and the GUID
 * table down from the end. BuildStoreImage gives each variable a table index, has BuildHeadRecord
 * encode it, and appends the result to one run of records. Everything is checked before the output
 * is touched, so a failed call leaves the caller's buffer as it was and sets only the reason.
 */
#include "smmvar/image/store_builder.h"

#include <cstring>

#include "store/format.h"

namespace smmvar {

namespace {
bool OneByteName(std::u16string_view n) {
  for (char16_t c : n)
    if (c >= 0x100) return false;
  return true;
}
}  // namespace

Bytes BuildHeadRecord(const BuildVariable& v, int guidIndex) {
  // The ten header bytes are reserved here and filled last, because the size field counts the name
  // and data appended below.
  Bytes r(10, 0);
  uint8_t flags = NVAR_FLAG_VALID;
  if (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) flags |= NVAR_FLAG_RUNTIME;
  if (v.attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) flags |= NVAR_FLAG_HW_ERROR_RECORD;
  bool ascii = OneByteName(v.name);
  if (ascii) flags |= NVAR_FLAG_ASCII_NAME;
  if (guidIndex < 0) {
    flags |= NVAR_FLAG_GUID;
    const uint8_t* g = reinterpret_cast<const uint8_t*>(&v.guid);
    r.insert(r.end(), g, g + 16);
  } else {
    r.push_back(uint8_t(guidIndex));
  }
  if (ascii) {
    for (char16_t c : v.name) r.push_back(uint8_t(c));
    r.push_back(0);
  } else {
    Bytes n = Ucs2Bytes(v.name, true);
    r.insert(r.end(), n.begin(), n.end());
  }
  r.insert(r.end(), v.data.begin(), v.data.end());
  uint32_t sig = NVAR_SIGNATURE;
  std::memcpy(r.data(), &sig, 4);
  // The size is stored low byte first in 16 bits. A one-byte name of 4 characters with a table
  // index and 4 data bytes gives 10 + 1 + 5 + 4 = 20, stored as 14 00 hex. BuildStoreImage checks
  // the full size afterwards.
  r[4] = uint8_t(r.size()), r[5] = uint8_t(r.size() >> 8);
  r[6] = r[7] = r[8] = 0xFF;
  r[9] = flags;
  return r;
}

bool BuildStoreImage(const std::vector<BuildVariable>& vars, uint64_t size, Bytes& out, std::string& reason) {
  std::vector<EFI_GUID> guids;
  Bytes records;
  for (const BuildVariable& v : vars) {
    if (v.attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
      reason = "'" + Ucs2ToUtf8(v.name) + "': authenticated variables cannot be placed in a defaults store image";
      return false;
    }
    int index = -1;
    for (size_t i = 0; i < guids.size(); ++i)
      if (SameGuid(guids[i], v.guid)) index = int(i);
    // A full table is no error: index stays -1 and the record carries its GUID inline.
    if (index < 0 && guids.size() < GUID_TABLE_MAX_ENTRIES) {
      guids.push_back(v.guid);
      index = int(guids.size() - 1);
    }
    Bytes r = BuildHeadRecord(v, index);
    if (r.size() > NVAR_MAX_SIZE) {
      reason = "'" + Ucs2ToUtf8(v.name) + "' is too large for one record (" + std::to_string(r.size()) +
               " bytes, at most " + std::to_string(NVAR_MAX_SIZE) + ")";
      return false;
    }
    records.insert(records.end(), r.begin(), r.end());
  }
  // Two records of 20 and 30 bytes sharing one GUID need 50 + 16 = 66 bytes, and size 0 then makes
  // the image 82.
  uint64_t need = records.size() + 16 * guids.size();
  // Erased bytes behind the last record end every walk there, before the
  // walk could reach the GUID table's bytes.
  if (size == 0) size = need + 16;
  if (need > size) {
    reason = "the variables need " + std::to_string(need) + " bytes, the store has " + std::to_string(size);
    return false;
  }
  out.assign(size, 0xFF);
  std::memcpy(out.data(), records.data(), records.size());
  // Entry 0 takes the last 16 bytes, entry 1 the 16 below them.
  for (size_t i = 0; i < guids.size(); ++i) std::memcpy(out.data() + size - 16 * (i + 1), &guids[i], 16);
  return true;
}

}  // namespace smmvar
