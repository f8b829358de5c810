// sample-list: opens the built-in sample store image with the driver's store
// reader and lists its live variables: name, vendor GUID, attributes, size.
#include <cstdio>
#include <string>
#include <vector>

#include "host/guid.h"
#include "sample-list/sample_image.h"
#include "store/record.h"
#include "store/scan.h"

namespace {

// The stored name as UTF-8, read inside the record only.
std::string StoredName(const UINT8* head) {
  UINT32 at = RecordNameOffset(head), size = RecordSize(head);
  bool ascii = RecordFlags(head) & NVAR_FLAG_ASCII_NAME;
  std::string out;
  // A unit is read only if all of it lies within the record, so a name with no terminator ends at
  // the record's last whole unit.
  while (at + (ascii ? 1 : 2) <= size) {
    char32_t c = ascii ? head[at] : char32_t(ReadU16(head + at));
    at += ascii ? 1 : 2;
    if (c == 0) break;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Two-byte form: 0xE9 gives C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      // Three-byte form: 0x20AC gives E2 82 AC.
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Size of the stored name, terminator included (as MatchVariable reports it).
UINTN StoredNameSize(const UINT8* head) {
  UINT32 start = RecordNameOffset(head), at = start, size = RecordSize(head);
  bool ascii = RecordFlags(head) & NVAR_FLAG_ASCII_NAME;
  while (at + (ascii ? 1 : 2) <= size) {
    bool end = ascii ? head[at] == 0 : ReadU16(head + at) == 0;
    at += ascii ? 1 : 2;
    if (end) break;
  }
  // Counts bytes in the stored encoding: "Lang" gives 5 as ASCII and 10 as 16-bit units. Without a
  // terminator it is the whole units that fit.
  return at - start;
}

// Puts the raw value before the names, so bits missing from the table still show in the hex: 7
// gives "0x00000007 NV+BS+RT".
std::string AttributeText(UINT32 a) {
  static const struct {
    UINT32 bit;
    const char* name;
  } kNames[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
                {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
                {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"}};
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", a);
  std::string out = hex;
  std::string names;
  for (const auto& n : kNames)
    if (a & n.bit) names += names.empty() ? n.name : std::string("+") + n.name;
  return out + " " + names;
}

}  // namespace

int main() {
  std::vector<uint8_t> image = sample::BuildSampleStore();
  VarStore store{};
  // The store only points into the vector, so image must stay alive and keep its size while the
  // store is in use.
  store.Begin = image.data();
  store.Size = image.size();
  store.HeaderSize = 0;
  store.Kind = VARSTORE_NON_VOLATILE;
  // Runs once the fields above are set and before the walk below.
  ScanStore(store);

  std::printf("sample store: %zu bytes\n", image.size());
  std::printf("%-16s %-36s  %-22s %s\n", "Name", "GUID", "Attributes", "Size");
  int count = 0;
  for (UINT8* h = FirstVariable(store); h != nullptr; h = NextVariable(h, store)) {
    UINT32 attributes = 0;
    EFI_STATUS s = RecordAttributes(h, store, &attributes);
    UINTN dataSize = 0;
    const UINT8* guid = RecordGuid(h, store);
    // The checks short-circuit, so the data is looked up only when the attributes and GUID were
    // found. A record failing one of them is listed by offset and left out of the count.
    if (EFI_ERROR(s) || guid == nullptr || GetVariableData(h, StoredNameSize(h), &dataSize, store) == nullptr) {
      std::printf("%-16s (unreadable record at offset 0x%zx)\n", StoredName(h).c_str(), size_t(h - image.data()));
      continue;
    }
    EFI_GUID g;
    // The GUID is copied out because its bytes in the record need not be aligned for EFI_GUID.
    CopyMem(&g, guid, sizeof g);
    std::printf("%-16s %-36s  %-22s %llu\n", StoredName(h).c_str(), host::GuidToString(g).c_str(),
                AttributeText(attributes).c_str(), static_cast<unsigned long long>(dataSize));
    count += 1;
  }
  std::printf("%d variables\n", count);
  // Exit status 1 means no record could be fully read, even if unreadable ones were listed.
  return count > 0 ? 0 : 1;
}
