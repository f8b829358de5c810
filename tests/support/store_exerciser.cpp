/*
 * Drives the store's read functions over one image in two stages: on a bare VarStore, then through
 * a driver whose list holds the same bytes as its main store. The stages share only the image and
 * the ExerciseResult; each scans the image into a VarStore of its own. Nearly all answers are
 * dropped, because what counts is that the reads take place. A run fails here in one of two ways,
 * both ending in abort(): a walk takes more steps than the image has room for records, or the name
 * index cannot be created.
 */
#include "support/store_exerciser.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "store/store.h"
#include "support/test_driver.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ExerciseStore: %s\n", what);
  std::abort();
}

// Names are at most 0xFFFE bytes of record; a UCS-2 copy of a one-byte name doubles.
constexpr size_t kNameBuffer = 2 * 0x10000;

void ReadEveryRecord(VarStore& s, ExerciseResult& r) {
  // Every step moves forward by at least NVAR_MIN_SIZE bytes.
  size_t cap = s.Size / NVAR_MIN_SIZE + 2;
  UINT8* rec = s.FirstRecord;
  // FirstRecord is not taken to be well formed. When the check fails, NextRecord picks the start,
  // so the readers below get only records that passed the check or that NextRecord returned.
  if (!IsWellFormedRecord(rec, s)) rec = NextRecord(rec, s);
  for (size_t steps = 0; rec != nullptr; rec = NextRecord(rec, s)) {
    // Counted before the test, so cap records are accepted and one more aborts.
    if (++steps > cap) Fail("NextRecord walk does not end");
    ++r.wellFormedRecords;
    (void)TrailerChecksum(rec);
    (void)ChainEnd(rec, s);
    (void)RecordGuid(rec, s);
    (void)RecordTrailer(rec, s, nullptr);
    UINT32 hash = 0;
    (void)RecordNameGuidHash(rec, s, &hash);
    UINT32 attributes = 0;
    (void)RecordAttributes(rec, s, &attributes);
    UINTN dataSize = 0;
    // These sizes need not match the record's real name. The last one, 0x10000, is larger than any
    // name a record can hold.
    for (UINTN nameSize : {UINTN(0), UINTN(1), UINTN(7), UINTN(0x10000)})
      (void)GetVariableData(rec, nameSize, &dataSize, s);
  }
}

void ReadEveryHead(VarStore& s, ExerciseResult& r) {
  size_t cap = s.Size / NVAR_MIN_SIZE + 2;
  // kNameBuffer counts bytes, 0x20000 of them, so the array has 0x10000 CHAR16 units.
  std::unique_ptr<CHAR16[]> name(new CHAR16[kNameBuffer / 2]);
  std::unique_ptr<UINT8[]> data(new UINT8[0x10000]);
  size_t steps = 0;
  for (UINT8* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) {
    if (++steps > cap) Fail("NextVariable walk does not end");
    ++r.liveHeads;
    (void)SameVariable(h, s, h, s);
    UINTN nameSize = kNameBuffer;
    EFI_GUID guid{};
    VarStore copy = s;  // EmitVariableName moves the cursor; keep the walk's store as it is
    // A head whose name cannot be emitted still counts in liveHeads, but the lookups below need
    // its name and GUID, so they are skipped.
    if (EmitVariableName(h, name.get(), &nameSize, &guid, copy, false) != EFI_SUCCESS) continue;
    UINTN storedSize = 0;
    (void)MatchVariable(h, name.get(), &guid, &storedSize, s);
    (void)FindVariableInStore(name.get(), &guid, nullptr, s);
    UINT32 attributes = 0;
    UINTN size = 0x10000;
    UINT8* head = nullptr;
    (void)GetVariableFromStore(name.get(), &guid, &attributes, &size, data.get(), s, &head);
    // The read before this one used size as in and out, so it is set again. Size 0 with no buffer
    // makes this a pure size query.
    size = 0;
    (void)GetVariableFromStore(name.get(), &guid, &attributes, &size, nullptr, s, nullptr);
  }
}

// The name and GUID buffers are the cursor: each call reads the previous variable from them and
// writes the next one back. An empty name starts the walk, and any status but success ends it.
void EnumerateStore(VarStore& s, std::vector<std::u16string>& out) {
  size_t cap = s.Size / NVAR_MIN_SIZE + 2;
  std::unique_ptr<CHAR16[]> name(new CHAR16[kNameBuffer / 2]);
  name[0] = 0;
  EFI_GUID guid{};
  for (size_t steps = 0;; ++steps) {
    if (steps > cap) Fail("NextVariableNameInStore does not end");
    UINTN nameSize = kNameBuffer;
    if (NextVariableNameInStore(&nameSize, name.get(), &guid, s) != EFI_SUCCESS) break;
    out.emplace_back(name.get());
  }
}

void ExerciseDriver(uint8_t* image, size_t size, uint32_t headerSize, uint8_t kind,
                    ExerciseResult& r) {
  host::FirmwareOptions small;
  small.SmramSize = 1 << 20;  // the node area and little else
  TestDriver td(small);
  VarStore main{};
  main.Begin = image;
  main.Size = size;
  main.HeaderSize = headerSize;
  main.Kind = kind;
  ScanStore(main);
  // The driver is given the address of the list entry, not of the local, so everything after this
  // must go through m.
  VarStore& m = td.AddStore(main);
  td.SetNvStore(m);
  VarStore defaults{};
  if (FindDefaultsStore(u"StdDefaults", m, defaults) != nullptr) {
    td.AddStore(defaults);
    VarStore& view = td.d.Store.List.Entries[td.d.Store.List.Count - 1];
    // The counts of the defaults view go into a throwaway result, which keeps r's totals those of
    // the main store alone.
    ExerciseResult nested;
    ReadEveryRecord(view, nested);
    ReadEveryHead(view, nested);
  }
  std::unique_ptr<UINT8[]> volatileImage(new UINT8[256]);
  // All 0xFF is the erased state, so the scan finds a volatile store with no variables.
  for (size_t i = 0; i < 256; ++i) volatileImage[i] = 0xFF;
  VarStore vol{};
  vol.Begin = volatileImage.get();
  vol.Size = 256;
  ScanStore(vol);
  td.SetVolatileStore(td.AddStore(vol));

  if (!NameIndexCreate(td.d)) Fail("no node area");
  RebuildNameIndex(td.d);

  std::unique_ptr<CHAR16[]> name(new CHAR16[kNameBuffer / 2]);
  std::unique_ptr<UINT8[]> data(new UINT8[0x10000]);
  EFI_GUID firstGuid{};
  // Pass 0 walks with the index on and records the names. It ends by switching the index off, so
  // pass 1 repeats the same lookups without it and adds nothing to driverNames.
  for (int pass = 0; pass < 2; ++pass) {
    name[0] = 0;
    EFI_GUID guid{};
    // Twice the bound for one store, since the list can hold both the main store and a defaults
    // view of the same image.
    size_t cap = 2 * (size / NVAR_MIN_SIZE + 2);
    for (size_t steps = 0;; ++steps) {
      if (steps > cap) Fail("GetNextVariableName does not end");
      UINTN nameSize = kNameBuffer;
      if (GetNextVariableName(td.d, &nameSize, name.get(), &guid) != EFI_SUCCESS) break;
      if (pass == 0) {
        if (r.driverNames.empty()) firstGuid = guid;
        r.driverNames.emplace_back(name.get());
      }
      UINT32 attributes = 0;
      UINTN dataSize = 0x10000;
      (void)GetVariableInternal(td.d, name.get(), &guid, &attributes, &dataSize, data.get());
      UINTN nameLen = 0;
      UINT8 *fh, *fe, *wh, *we;
      VarStore *fs, *ws;
      (void)FindVariable(td.d, name.get(), &guid, &nameLen, &fh, &fe, &fs, &wh, &we, &ws);
    }
    // Take the first variable out of the index, then look everything up again without it.
    if (!r.driverNames.empty() && pass == 0) {
      std::u16string first = r.driverNames.front();
      EFI_GUID g = firstGuid;
      UINTN ns = 0;
      UINT8* h = nullptr;
      VarStore* fs = nullptr;
      if (FindVariable(td.d, first.c_str(), &g, &ns, &h, nullptr, &fs, nullptr, nullptr, nullptr))
        NameIndexRemove(td.d, first.c_str(), &g, *fs);
    }
    NameIndexSwitchOff(td.d);
  }
}

}  // namespace

ExerciseResult ExerciseStore(uint8_t* image, size_t size, uint32_t headerSize, uint8_t kind) {
  ExerciseResult r;
  VarStore s{};
  s.Begin = image;
  s.Size = size;
  s.HeaderSize = headerSize;
  s.Kind = kind;
  ScanStore(s);
  ReadEveryRecord(s, r);
  ReadEveryHead(s, r);
  EnumerateStore(s, r.names);
  ExerciseDriver(image, size, headerSize, kind, r);
  return r;
}
