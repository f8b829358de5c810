// GetVariable with its hooks, GetNextVariableName across the StoreList, runtime-only
// visibility, NameSize, and the variable lock list.
#include <cstring>

#include "store_test_util.h"

namespace {

using Names = std::vector<std::u16string>;

// ---- get hooks ----------------------------------------------------------------

int gPassCalls = 0;
int gClaimCalls = 0;

// EFI_UNSUPPORTED is how a get hook declines: GetVariable goes on to the next hook and, when no
// hook claims the name, to the stores. The counter is what lets HookChain show that this hook ran
// even when the one after it gave the answer.
EFI_STATUS PassHook(Driver&, const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*) {
  ++gPassCalls;
  return EFI_UNSUPPORTED;
}

// Answers "Hooked" itself and refuses "Refused"; leaves everything else alone.
EFI_STATUS ClaimHook(Driver&, const CHAR16* name, const EFI_GUID*, UINT32* attributes, UINTN* dataSize,
                     void* data) {
  ++gClaimCalls;
  if (std::u16string(name) == u"Refused") return EFI_SECURITY_VIOLATION;
  if (std::u16string(name) != u"Hooked") return EFI_UNSUPPORTED;
  // The attributes are written before the size check, so a caller whose buffer is too small still
  // learns them. The data pointer is touched only after that check, so a size query may pass a
  // null buffer.
  if (attributes != nullptr) *attributes = 0x06;
  if (*dataSize < 1) {
    *dataSize = 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  *dataSize = 1;
  static_cast<UINT8*>(data)[0] = 0x42;
  return EFI_SUCCESS;
}

// The null entry ends the chain. PassHook stands first on purpose: ClaimHook can be reached only
// if EFI_UNSUPPORTED from the hook before it keeps the chain going.
const GetHook kTestChain[] = {&PassHook, &ClaimHook, nullptr};

TEST(GetVariable, HookChain) {
  ThreeStores t;
  t.main.Head(u"Hooked", kGuid0, 0, {1});  // the hook answers before the store is read
  t.main.Head(u"Plain", kGuid0, NVAR_FLAG_RUNTIME, {2, 3});
  t.Open();
  t.td.d.Store.GetHookChain = kTestChain;
  struct Case {
    const char16_t* name;
    bool withBuffer;
    UINTN size;
    EFI_STATUS status;
    UINTN sizeAfter;
    int hookCalls;  // calls of each hook
  };
  // Any hook status other than EFI_UNSUPPORTED is final. "Refused" comes back as
  // EFI_SECURITY_VIOLATION with the size still 8, and "Hooked" comes back with size 1. "Plain" and
  // "Absent" pass both hooks and are settled by the stores, giving the 2 stored bytes or
  // EFI_NOT_FOUND with the size unchanged.
  const Case cases[] = {
      {u"Hooked", true, 8, EFI_SUCCESS, 1, 1},
      {u"Plain", true, 8, EFI_SUCCESS, 2, 1},
      {u"Refused", true, 8, EFI_SECURITY_VIOLATION, 8, 1},
      {u"Absent", true, 8, EFI_NOT_FOUND, 8, 1},
      {u"Plain", false, 5, EFI_INVALID_PARAMETER, 5, 0},  // refused before any hook runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    // The counters are globals shared with the other tests, so they start again at 0 for each
    // case; otherwise the expected count of 1 would hold only for the first.
    gPassCalls = gClaimCalls = 0;
    Bytes buf(c.size);
    UINTN size = c.size;
    UINT32 attributes = 0;
    EXPECT_EQ(GetVariable(t.td.d, c.name, &kGuid0, &attributes, &size, c.withBuffer ? buf.data() : nullptr),
              c.status);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(gPassCalls, c.hookCalls);
    EXPECT_EQ(gClaimCalls, c.hookCalls);
    if (c.status == EFI_SUCCESS) {
      // The store holds 1 for "Hooked" and the hook writes 0x42, so the value itself tells which
      // of the two answered. For "Plain" the first stored byte, 2, must arrive.
      EXPECT_EQ(buf[0], std::u16string(c.name) == u"Hooked" ? 0x42 : 2);
    }
  }
}

TEST(GetVariable, MissingArguments) {
  ThreeStores t;
  t.main.Head(u"V", kGuid0, 0, {1});
  t.Open();
  t.td.d.Store.GetHookChain = kTestChain;
  gPassCalls = 0;
  UINTN size = 1;
  UINT8 b;
  EXPECT_EQ(GetVariable(t.td.d, nullptr, &kGuid0, nullptr, &size, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(t.td.d, u"V", nullptr, nullptr, &size, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(t.td.d, u"V", &kGuid0, nullptr, nullptr, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableInternal(t.td.d, u"V", nullptr, nullptr, &size, &b), EFI_INVALID_PARAMETER);
  // The test chain is installed although no hook should run: a count of 0 shows that missing
  // arguments are turned away before the chain, so a hook may rely on getting a name, a GUID and a
  // size pointer from GetVariable.
  EXPECT_EQ(gPassCalls, 0);
}

TEST(GetVariable, SizeQueryReportsSizeAndAttributes) {
  ThreeStores t;
  t.main.Head(u"Four", kGuid0, NVAR_FLAG_RUNTIME, {1, 2, 3, 4});
  t.vol.Head(u"VolFour", kGuid0, 0, {1, 2, 3, 4});
  t.Open();
  // The expected attributes combine the store with the record's flag. "Four" sits in the
  // non-volatile store and has the runtime flag, giving the UEFI bits 1 + 2 + 4 = 0x07. "VolFour"
  // is volatile without that flag, which leaves only boot-service access, 0x02.
  for (auto [name, attr] : {std::pair{u"Four", 0x07u}, std::pair{u"VolFour", 0x02u}}) {
    UINTN size = 0;
    UINT32 attributes = 0;
    // A null buffer is accepted here because the size is 0, the usual UEFI way to ask for the
    // length. The same null buffer with a size of 5 is EFI_INVALID_PARAMETER in HookChain.
    EXPECT_EQ(GetVariable(t.td.d, name, &kGuid0, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(attributes, attr);
    UINT8 buf[4];
    size = 4;
    attributes = 0;
    EXPECT_EQ(GetVariable(t.td.d, name, &kGuid0, &attributes, &size, buf), EFI_SUCCESS);
    EXPECT_EQ(attributes, attr);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
  }
}

TEST(GetVariable, FirstCopyInListOrderWins) {
  ThreeStores t;
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.Open();
  EXPECT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'e', 'n'}));
}

TEST(GetVariable, MfgDefaultsFirstIsRead) {
  // The list is built by hand because the order matters: the nested image found inside the main
  // store is added ahead of the main store itself, so its copy of "Lang" is met first and 'm','f'
  // hides 'e','n'.
  ImageBuilder mfgInner(512), main(4096), vol(512);
  mfgInner.Head(u"Lang", kGuid1, 0, {'m', 'f'});
  main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  main.Head(u"MfgDefaults", DEFAULTS_VENDOR_GUID, 0, mfgInner.Copy());
  TestDriver td;
  VarStore m = main.Store(VARSTORE_NON_VOLATILE | VARSTORE_SKIP_SHADOWED);
  VarStore mfg{};
  ASSERT_NE(FindDefaultsStore(u"MfgDefaults", m, mfg), nullptr);
  td.AddStore(mfg);
  td.AddStore(m);
  td.AddStore(vol.Store(0));
  EXPECT_EQ(ReadInternal(td.d, u"Lang", kGuid1), (Bytes{'m', 'f'}));
  // Enumeration yields the name once (the main store skips what "MfgDefaults" yielded).
  EXPECT_EQ(EnumerateAll(td.d), (Names{u"Lang", u"MfgDefaults"}));
}

// ---- the store orders of the StoreList ------------------------------------------------

struct OrderCase {
  const char* what;
  const char* order;  // 'M' "MfgDefaults", 'S' "StdDefaults", 'N' main, 'V' volatile
  // 0x01 is used where the main store comes first and 0x05 where a defaults store stands before
  // it. In the 0x05 orders the main store must leave out names already yielded: with "MNSV",
  // "Both" comes from "MfgDefaults", and the main store then adds only "MainOnly" and the two
  // defaults variables.
  uint8_t mainKind;
  uint8_t bothValue;  // which copy of "Both" GetVariable reads
  Names names;
};

TEST(StoreOrders, ReadsAndEnumeration) {
  ImageBuilder mfgInner(512), stdInner(512), main(4096), vol(512);
  mfgInner.Head(u"Both", kGuid1, 0, {'m'});
  mfgInner.Head(u"MfgOnly", kGuid1, 0, {1});
  stdInner.Head(u"Both", kGuid1, 0, {'s'});
  stdInner.Head(u"StdOnly", kGuid1, 0, {2});
  // The record is kept so that its address can be compared later with the writable record
  // FindVariable reports. The value alone could not prove which store that record lies in.
  auto& mainBoth = main.Head(u"Both", kGuid1, 0, {'n'});
  main.Head(u"MainOnly", kGuid1, 0, {3});
  main.Head(u"MfgDefaults", DEFAULTS_VENDOR_GUID, 0, mfgInner.Copy());
  main.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, stdInner.Copy());
  vol.Head(u"VolOnly", kGuid1, 0, {4});
  const OrderCase cases[] = {
      {"main, StdDefaults, volatile", "NSV", 0x01, 'n',
       {u"Both", u"MainOnly", u"MfgDefaults", u"StdDefaults", u"StdOnly", u"VolOnly"}},
      {"MfgDefaults, main, StdDefaults, volatile", "MNSV", 0x05, 'm',
       {u"Both", u"MfgOnly", u"MainOnly", u"MfgDefaults", u"StdDefaults", u"StdOnly", u"VolOnly"}},
      {"MfgDefaults, StdDefaults, main, volatile", "MSNV", 0x05, 'm',
       {u"Both", u"MfgOnly", u"StdOnly", u"MainOnly", u"MfgDefaults", u"StdDefaults", u"VolOnly"}},
      {"StdDefaults, main, volatile", "SNV", 0x05, 's',
       {u"Both", u"StdOnly", u"MainOnly", u"MfgDefaults", u"StdDefaults", u"VolOnly"}},
  };
  for (const OrderCase& c : cases) {
    for (bool withIndex : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (withIndex ? ", with the index" : ", without the index"));
      TestDriver td;
      VarStore m = main.Store(c.mainKind);
      VarStore mfg{}, std_{};
      ASSERT_NE(FindDefaultsStore(u"MfgDefaults", m, mfg), nullptr);
      ASSERT_NE(FindDefaultsStore(u"StdDefaults", m, std_), nullptr);
      // Points at the list's own entry, not at the local copy m, since FindVariable reports a
      // store by the address of its entry. It is used after later stores have been added, so
      // adding a store must not move the earlier entries. Each order string needs an 'N', or the
      // pointer would still be null when it is dereferenced below.
      VarStore* mainEntry = nullptr;
      for (const char* o = c.order; *o; ++o) {
        switch (*o) {
          case 'M': td.AddStore(mfg); break;
          case 'S': td.AddStore(std_); break;
          case 'N': mainEntry = &td.AddStore(m); break;
          case 'V': td.SetVolatileStore(td.AddStore(vol.Store(0))); break;
        }
      }
      td.SetNvStore(*mainEntry);
      // The index is filled once the list is complete. Both passes share the same expectations, so
      // a lookup through the index and one that walks the stores must agree on the winning copy
      // and on the order of names.
      if (withIndex) {
        ASSERT_TRUE(NameIndexCreate(td.d));
        RebuildNameIndex(td.d);
      }
      EXPECT_EQ(ReadInternal(td.d, u"Both", kGuid1), (Bytes{c.bothValue}));
      UINT8* writable = nullptr;
      VarStore* writableStore = nullptr;
      // Reading and writing look for different copies. With "SNV" a read returns 's' from
      // "StdDefaults", yet the writable record is still the one in the main store, because an
      // update has to land there and not in a defaults image.
      ASSERT_TRUE(FindVariable(td.d, u"Both", &kGuid1, nullptr, nullptr, nullptr, nullptr, &writable, nullptr,
                               &writableStore));
      EXPECT_EQ(writable, main.At(mainBoth));
      EXPECT_EQ(writableStore, mainEntry);
      EXPECT_EQ(EnumerateAll(td.d), c.names);
    }
  }
}

// ---- enumeration ----------------------------------------------------------------

TEST(GetNextVariableName, AcrossMainStdDefaultsAndVolatile) {
  ThreeStores t;
  t.main.Head(u"Alpha", kGuid0, 0, {1});
  t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});     // shadowed by the main store: yielded once
  t.inner.Head(u"Timeout", kGuid1, 0, {5});
  t.inner.Head(u"Alpha", kGuid1, 0, {1});           // other GUID: another variable
  t.vol.Head(u"Lang", kGuid1, 0, {'v'});            // volatile: another variable
  t.vol.Head(u"VolOnly", kGuid0, 0, {9});
  t.Open();
  std::vector<EFI_GUID> guids;
  EFI_STATUS last = EFI_SUCCESS;
  Names names = EnumerateAll(t.td.d, &guids, &last);
  // The main store yields "Alpha", "Lang" and the "StdDefaults" variable that holds the nested
  // image. That image adds "Timeout" and its own "Alpha", which has another GUID, and the volatile
  // store adds the last two. Shadowing thus compares name and GUID together and does not reach
  // into the volatile store.
  EXPECT_EQ(names, (Names{u"Alpha", u"Lang", u"StdDefaults", u"Timeout", u"Alpha", u"Lang", u"VolOnly"}));
  EXPECT_EQ(last, EFI_NOT_FOUND);
  ASSERT_EQ(guids.size(), 7u);
  EXPECT_TRUE(GuidEquals(&guids[3], &kGuid1));
  EXPECT_TRUE(GuidEquals(&guids[4], &kGuid1));
  EXPECT_TRUE(GuidEquals(&guids[6], &kGuid0));
  EXPECT_EQ(t.td.d.Store.List.NextNameStoreIndex, 0u);
}

// A defaults image built outside the driver may store a name in the other
// form: it is still the variable the main store shadows.
TEST(GetNextVariableName, ANameInTheOtherFormIsYieldedOnce) {
  for (bool withIndex : {true, false}) {
    SCOPED_TRACE(withIndex ? "index" : "store walks");
    ThreeStores t;
    RecordOptions wide;
    wide.nameForm = NameForm::Ucs2;
    RecordOptions narrow;
    narrow.nameForm = NameForm::Ascii;
    // The two variables cross over: "Lang" is narrow in the main store and wide in the defaults,
    // and "Timeout" is the reverse. A comparison that handled only one direction would yield one
    // of them twice.
    t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'}, narrow);
    t.main.Head(u"Timeout", kGuid1, 0, {1}, wide);
    t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'}, wide);
    t.inner.Head(u"Timeout", kGuid1, 0, {5}, narrow);
    t.Open(withIndex);
    EXPECT_EQ(EnumerateAll(t.td.d), (Names{u"Lang", u"Timeout", u"StdDefaults"}));
    EXPECT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'e', 'n'}));
    EXPECT_EQ(ReadInternal(t.td.d, u"Timeout", kGuid1), (Bytes{1}));
  }
}

TEST(GetNextVariableName, EndOfEnumerationStartsOver) {
  ThreeStores t;
  t.main.Head(u"One", kGuid0, 0, {1});
  t.vol.Head(u"Two", kGuid0, 0, {2});
  t.Open();
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof name;
  ASSERT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"One");
  // The size is both input and output: a successful call replaces it with the length of the
  // returned name. Without resetting it, the next longer name would fail with
  // EFI_BUFFER_TOO_SMALL. The call below yields "StdDefaults", which stands between "One" and
  // "Two".
  size = sizeof name;
  ASSERT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_SUCCESS);
  size = sizeof name;
  ASSERT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Two");
  EXPECT_EQ(t.td.d.Store.List.NextNameStoreIndex, 2u);
  EXPECT_EQ(t.v->EnumCursor, t.v->FirstRecord);
  size = sizeof name;
  EXPECT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_NOT_FOUND);
  // The end of the enumeration empties the caller's name and also resets the store index and the
  // volatile store's cursor. The same buffer can therefore go straight into another call, which
  // begins again at "One".
  EXPECT_EQ(name[0], 0) << "the caller's name starts with 0";
  EXPECT_EQ(t.td.d.Store.List.NextNameStoreIndex, 0u);
  EXPECT_EQ(t.v->EnumCursor, nullptr);
  size = sizeof name;
  ASSERT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"One");
}

TEST(GetNextVariableName, NameFromAnotherStoreRestartsTheSearch) {
  ThreeStores t;
  t.main.Head(u"M1", kGuid0, 0, {1});
  t.main.Head(u"M2", kGuid0, 0, {1});
  t.vol.Head(u"V1", kGuid0, 0, {2});
  t.Open();
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  UINTN size;
  // Four calls yield "M1", "M2", "StdDefaults" and "V1", which leaves the index at 2, the volatile
  // store. The remembered index is only a hint: a name that store does not hold must be searched
  // for from the first store again.
  for (int i = 0; i < 4; ++i) {
    size = sizeof name;
    ASSERT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_SUCCESS);
  }
  ASSERT_EQ(std::u16string(name), u"V1");
  ASSERT_EQ(t.td.d.Store.List.NextNameStoreIndex, 2u);
  // The caller passes a main-store name while the index names the volatile store.
  std::memcpy(name, u"M1", 6);
  guid = kGuid0;
  size = sizeof name;
  ASSERT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"M2");
  EXPECT_EQ(t.td.d.Store.List.NextNameStoreIndex, 0u);
  // A name no store holds.
  std::memcpy(name, u"Nope", 10);
  size = sizeof name;
  EXPECT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.td.d.Store.List.NextNameStoreIndex, 0u);
  EXPECT_EQ(std::u16string(name), u"Nope") << "an error leaves the caller's name as it came";
}

TEST(GetNextVariableName, BufferTooSmallAsksForTheUcs2Size) {
  ThreeStores t;
  t.main.Head(u"Seven77", kGuid0, 0, {1});  // one-byte form, 7 characters
  t.Open();
  CHAR16 name[8] = {0};
  EFI_GUID guid{};
  // The name takes 8 bytes in its stored form but is returned as UCS-2: 7 characters and a
  // terminator make 16 bytes, so 15 is one too few. "StdDefaults" has 11 characters and needs 24.
  UINTN size = 15;
  EXPECT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(name[0], 0);
  size = 16;
  ASSERT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Seven77");
  EXPECT_EQ(size, 16u);
  // With a name given: too small for the next ("StdDefaults") keeps the caller's name intact.
  size = 16;
  EXPECT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(std::u16string(name), u"Seven77");
}

TEST(GetNextVariableName, NameNotTerminatedWithinNameSize) {
  ThreeStores t;
  t.main.Head(u"AB", kGuid0, 0, {1});
  t.Open();
  CHAR16 name[8] = {u'A', u'B', 0};
  EFI_GUID guid = kGuid0;
  UINTN size = 4;  // "AB" needs 6 bytes with its terminator
  EXPECT_EQ(GetNextVariableName(t.td.d, &size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(t.td.d, nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(t.td.d, &size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(t.td.d, &size, name, nullptr), EFI_INVALID_PARAMETER);
}

// The caller's buffer is exactly nameSize bytes on the heap (placed at an even or
// an odd address): AddressSanitizer reports any byte read outside it.
TEST(GetNextVariableName, ReadsNothingOutsideTheCallersBuffer) {
  ThreeStores t;
  t.main.Head(u"AB", kGuid0, 0, {1});
  t.main.Head(u"CD", kGuid0, 0, {2});
  t.Open();
  struct Case {
    const char* what;
    Bytes name;  // the caller's buffer, exactly
    EFI_STATUS status;
    const char16_t* after;  // the name written back, if any
  };
  const Case cases[] = {
      {"exactly sized", {'A', 0, 'B', 0, 0, 0}, EFI_SUCCESS, u"CD"},
      {"odd size, terminated", {'A', 0, 'B', 0, 0, 0, 0x77}, EFI_SUCCESS, u"CD"},
      {"odd size, terminator half outside", {'A', 0, 'B', 0, 0}, EFI_INVALID_PARAMETER, nullptr},
      {"unterminated", {'A', 0, 'B', 0}, EFI_INVALID_PARAMETER, nullptr},
      {"one byte", {0}, EFI_INVALID_PARAMETER, nullptr},
      {"no bytes", {}, EFI_INVALID_PARAMETER, nullptr},
      {"empty name, too small for the first", {0, 0}, EFI_BUFFER_TOO_SMALL, u""},
      {"empty name, odd buffer", {0, 0, 0x55}, EFI_BUFFER_TOO_SMALL, u""},
  };
  for (bool odd : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (odd ? ", odd address" : ""));
      // The remembered index would otherwise carry over from the case before, and a case's result
      // would depend on its place in the table.
      t.td.d.Store.List.NextNameStoreIndex = 0;
      // For the odd address the block gets one extra byte in front and the buffer starts after it.
      // The buffer's end is the block's end either way, so a read past the end is reported in both
      // passes.
      std::unique_ptr<uint8_t[]> block(new uint8_t[c.name.size() + (odd ? 1 : 0)]);
      uint8_t* buf = block.get() + (odd ? 1 : 0);
      // An empty vector may give a null data pointer, which memcpy must not be handed even for
      // zero bytes.
      if (!c.name.empty()) std::memcpy(buf, c.name.data(), c.name.size());
      UINTN size = c.name.size();
      EFI_GUID guid = kGuid0;
      EXPECT_EQ(GetNextVariableName(t.td.d, &size, reinterpret_cast<CHAR16*>(buf), &guid), c.status);
      if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{'C', 0, 'D', 0, 0, 0}));
      } else if (c.status == EFI_BUFFER_TOO_SMALL) {
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(Bytes(buf, buf + c.name.size()), c.name) << "nothing written";
      } else {
        EXPECT_EQ(size, c.name.size());
      }
    }
  }
}

TEST(NameSize, Table) {
  const CHAR16 s[] = {u'A', u'B', 0, u'C'};
  struct Case {
    UINT64 maxBytes;
    UINT64 result;
  };
  // The result counts the terminator, so "AB" gives 6, and characters after the terminator are not
  // counted. When no whole terminator lies within maxBytes the result is maxBytes + 1: a limit of
  // 5 cuts the terminator in half and gives 6. A result above the limit therefore means the name
  // is not terminated.
  const Case cases[] = {{0, 1}, {1, 2}, {4, 5}, {5, 6}, {6, 6}, {7, 6}, {8, 6}};
  for (const Case& c : cases) EXPECT_EQ(NameSize(s, c.maxBytes), c.result) << c.maxBytes;
  EXPECT_EQ(NameSize(nullptr, 10), 0u);
}

TEST(GetNextVariableName, NextVariableNameInStoreEnumeratesOneStore) {
  ImageBuilder b(1024);
  b.Head(u"One", kGuid0, 0, {1});
  auto& gone = b.Head(u"Gone", kGuid0, 0, {1});
  b.Delete(gone);
  b.Head(u"Two", kGuid1, 0, {2});
  VarStore s = b.Store();
  CHAR16 name[32] = {0};
  EFI_GUID guid{};
  Names names;
  for (;;) {
    UINTN size = sizeof name;
    // The name and GUID of one round are the starting point of the next, so neither is cleared in
    // the loop. The deleted "Gone" between the two live records must not stop the walk.
    EFI_STATUS st = NextVariableNameInStore(&size, name, &guid, s);
    if (st != EFI_SUCCESS) {
      EXPECT_EQ(st, EFI_NOT_FOUND);
      break;
    }
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (Names{u"One", u"Two"}));
  EXPECT_EQ(s.EnumCursor, nullptr);
}

TEST(GetNextVariableName, StepsOverNamesWithoutTerminator) {
  ImageBuilder b(1024);
  b.Head(u"One", kGuid0, 0, {1});
  RecordOptions o;
  o.terminate = false;
  b.Head(u"Broken", kGuid0, 0, {}, o);
  b.Head(u"Two", kGuid0, 0, {2});
  TestDriver td;
  td.AddStore(b.Store());
  EXPECT_EQ(EnumerateAll(td.d), (Names{u"One", u"Two"}));
}

// An empty name given back means "start over": a stored variable with an empty
// name is never yielded, or every enumeration reaching it would begin again forever.
TEST(GetNextVariableName, NeverYieldsAnEmptyName) {
  ThreeStores t;
  t.main.Head(u"First", kGuid0, 0, {1});
  t.main.Head(u"", kGuid0, 0, {2});
  t.vol.Head(u"", kGuid1, 0, {3});
  t.Open();
  EFI_STATUS last = EFI_SUCCESS;
  EXPECT_EQ(EnumerateAll(t.td.d, nullptr, &last), (Names{u"First", u"StdDefaults"}));
  EXPECT_EQ(last, EFI_NOT_FOUND);
  // It can still be read by its (empty) name.
  EXPECT_EQ(ReadInternal(t.td.d, u"", kGuid0), (Bytes{2}));
}

// ---- runtime-only mode -------------------------------------------------------------

TEST(RuntimeOnly, HidesBootServiceVariables) {
  ThreeStores t;
  t.main.Head(u"Rt", kGuid0, NVAR_FLAG_RUNTIME, {1});
  t.main.Head(u"BsOnly", kGuid0, 0, {2});
  t.main.Head(u"Hidden", kGuid1, 0, {3});       // first copy lacks the runtime flag...
  t.inner.Head(u"Hidden", kGuid1, NVAR_FLAG_RUNTIME, {4});  // ...so this one is not consulted
  t.vol.Head(u"VolRt", kGuid0, NVAR_FLAG_RUNTIME, {5});
  t.vol.Head(u"VolBs", kGuid0, 0, {6});
  t.Open();
  Driver& d = t.td.d;
  EXPECT_EQ(EnumerateAll(d), (Names{u"Rt", u"BsOnly", u"Hidden", u"StdDefaults", u"VolRt", u"VolBs"}));

  // Runtime-only mode takes two conditions: boot services have ended and RuntimeAccessRequired is
  // set. The end of this test clears the second one and sees all six names again.
  d.BootServicesEnded = true;
  ASSERT_TRUE(RuntimeOnly(d));
  EFI_STATUS s;
  EXPECT_EQ(ReadInternal(d, u"Rt", kGuid0, &s), (Bytes{1}));
  ReadInternal(d, u"BsOnly", kGuid0, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  // The lookup settles on the first copy in list order and only then checks whether it is visible.
  // A hidden first copy gives EFI_NOT_FOUND; it does not fall through to the runtime copy in the
  // defaults.
  ReadInternal(d, u"Hidden", kGuid1, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  ReadInternal(d, u"VolBs", kGuid0, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  // "Hidden" of "StdDefaults" is shadowed by the main store's copy, visible or not.
  EXPECT_EQ(EnumerateAll(d), (Names{u"Rt", u"VolRt"}));

  CHAR16 name[32];
  std::memcpy(name, u"BsOnly", 14);
  EFI_GUID guid = kGuid0;
  UINTN size = sizeof name;
  // A hidden variable cannot serve as a starting point either. It gets the same status as a name
  // no store holds, so the caller cannot tell the two apart.
  EXPECT_EQ(GetNextVariableName(d, &size, name, &guid), EFI_INVALID_PARAMETER);

  d.RuntimeAccessRequired = false;  // the switch lifts runtime-only mode
  EXPECT_EQ(ReadInternal(d, u"BsOnly", kGuid0, &s), (Bytes{2}));
  EXPECT_EQ(EnumerateAll(d).size(), 6u);
}

// ---- variable lock list ---------------------------------------------------------------

UINT64 Header(const Driver& d, size_t offset) { return ReadU64(d.Store.VariableLockList + offset); }

TEST(VariableLockList, EntrySizes) {
  TestDriver td;
  ASSERT_EQ(InitVariableLockList(td.d), EFI_SUCCESS);
  UINT8* list = td.d.Store.VariableLockList;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Header(td.d, 0), reinterpret_cast<UINT64>(list) + 24);
  EXPECT_EQ(Header(td.d, 8), 0x17FE8u);
  EXPECT_EQ(Header(td.d, 16), 0u);
  struct Case {
    const char16_t* name;
    UINT64 entrySize;
  };
  // An entry is an 8-byte size, a 16-byte GUID and the name with its terminator, rounded up to a
  // multiple of 8. "ABC" needs 24 + 8 = 32 and fits exactly, "ABCD" needs 34 and takes 40, and
  // "TenLetters" needs 46 and takes 48.
  const Case cases[] = {{u"A", 32}, {u"AB", 32}, {u"ABC", 32}, {u"ABCD", 40}, {u"Lock5", 40},
                        {u"TenLetters", 48}};
  UINT64 at = 24;
  for (const Case& c : cases) {
    ASSERT_EQ(RequestVariableLock(td.d, c.name, &kGuid1), EFI_SUCCESS);
    const UINT8* e = list + at;
    EXPECT_EQ(ReadU64(e), c.entrySize) << std::char_traits<char16_t>::length(c.name);
    EXPECT_TRUE(GuidEquals(e + 8, &kGuid1));
    size_t n = 2 * (std::char_traits<char16_t>::length(c.name) + 1);
    EXPECT_EQ(std::memcmp(e + 24, c.name, n), 0);
    at += c.entrySize;
    EXPECT_EQ(Header(td.d, 0), reinterpret_cast<UINT64>(list) + at);
  }
  EXPECT_EQ(Header(td.d, 16), std::size(cases));
}

TEST(VariableLockList, RequestsAndChecks) {
  TestDriver td;
  Driver& d = td.d;
  EXPECT_EQ(RequestVariableLock(d, u"Early", &kGuid0), EFI_OUT_OF_RESOURCES) << "no list yet";
  EXPECT_EQ(CheckVariableLockList(d, u"Early", &kGuid0), EFI_SUCCESS);
  ASSERT_EQ(InitVariableLockList(d), EFI_SUCCESS);
  EXPECT_EQ(RequestVariableLock(d, u"", &kGuid0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestVariableLock(d, u"Lock", nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(RequestVariableLock(d, u"Locked", &kGuid0), EFI_SUCCESS);
  ASSERT_EQ(RequestVariableLock(d, u"Locked", &kGuid0), EFI_SUCCESS);  // duplicates are kept
  EXPECT_EQ(Header(d, 16), 2u);

  EXPECT_EQ(CheckVariableLockList(d, u"Locked", &kGuid0), EFI_SUCCESS) << "not before ready-to-lock";
  // The flag divides two phases: before it locks can be requested but are not enforced, after it
  // they are enforced and no more are accepted. That is why "Late" is refused here and later
  // checks as unlocked.
  d.ReadyToLockReached = true;
  EXPECT_EQ(RequestVariableLock(d, u"Late", &kGuid0), EFI_ACCESS_DENIED);
  struct Case {
    const char16_t* name;
    const EFI_GUID* guid;
    EFI_STATUS status;
  };
  // Only an exact match of name and GUID is protected: a different case, another GUID, a prefix or
  // a longer name all pass.
  const Case cases[] = {
      {u"Locked", &kGuid0, EFI_WRITE_PROTECTED}, {u"locked", &kGuid0, EFI_SUCCESS},
      {u"Locked", &kGuid1, EFI_SUCCESS},         {u"Lock", &kGuid0, EFI_SUCCESS},
      {u"LockedX", &kGuid0, EFI_SUCCESS},        {u"", &kGuid0, EFI_SUCCESS},
      {u"Late", &kGuid0, EFI_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckVariableLockList(d, c.name, c.guid), c.status);
  d.Store.LockListEnforced = false;  // while SmmSetVariable runs
  EXPECT_EQ(CheckVariableLockList(d, u"Locked", &kGuid0), EFI_SUCCESS);
}

TEST(VariableLockList, FillsUpToItsLimit) {
  TestDriver td;
  ASSERT_EQ(InitVariableLockList(td.d), EFI_SUCCESS);
  UINT8* list = td.d.Store.VariableLockList;
  // 40-byte entries in 0x17FE8 - 24 bytes: an entry is accepted while the room
  // left is at least 24 + 12 bytes.
  UINT64 room = 0x17FE8 - 24;
  // The room is 98280 - 24 = 98256 bytes. (98256 - 36) / 40 gives 2455, and the entry that still
  // finds 56 bytes makes it 2456. They use 98240 bytes and leave the 16 checked below.
  UINT64 expected = (room - 36) / 40 + 1;
  UINT64 n = 0;
  char16_t name[6] = u"K0000";
  EFI_STATUS s;
  while ((s = RequestVariableLock(td.d, name, &kGuid2)) == EFI_SUCCESS) {
    ++n;
    // One letter changes per round while the length stays at 5, so every entry takes 40 bytes and
    // the count can be computed. A repeated name would do no harm, since duplicates are stored as
    // well.
    name[1 + (n % 4)] = char16_t(u'A' + (n % 26));
  }
  EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(n, expected);
  EXPECT_LE(Header(td.d, 0), reinterpret_cast<UINT64>(list) + 0x17FE8);
  // A name that still fits the last bytes: 16 bytes of room are too few for any entry.
  EXPECT_EQ(reinterpret_cast<UINT64>(list) + 0x17FE8 - Header(td.d, 0), 16u);
  EXPECT_EQ(RequestVariableLock(td.d, u"Z", &kGuid2), EFI_OUT_OF_RESOURCES);
  td.d.ReadyToLockReached = true;
  // "K0000" was the first name requested, before the loop changed any letter. Finding it shows
  // that a full list is still enforced and that the refused requests did not damage its start.
  EXPECT_EQ(CheckVariableLockList(td.d, u"K0000", &kGuid2), EFI_WRITE_PROTECTED);
}

TEST(VariableLockList, AllocationFailureIsReported) {
  TestDriver td;
  td.FailAllocationAfter(1);
  EXPECT_EQ(InitVariableLockList(td.d), EFI_OUT_OF_RESOURCES);
  // The pointer must stay null after a failure, because null is the state in which requests report
  // EFI_OUT_OF_RESOURCES and checks let every name through, as RequestsAndChecks shows before its
  // list exists.
  EXPECT_EQ(td.d.Store.VariableLockList, nullptr);
}

}  // namespace
