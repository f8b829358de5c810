// Protected-name lists, keep filters and the "BootOrder" carry-over.
#include <gtest/gtest.h>

#include <cstdio>

#include "writer/protected_lists.h"
#include "support/image_builder.h"
#include "writer/scratch.h"
#include "writer_fixture.h"

namespace {

using writertest::Bytes;
using writertest::Listing;
using writertest::MemStore;
using writertest::Put;
using writertest::Value;
using writertest::WriterRig;

// Tests which variables survive when a store is rebuilt, squeezed or reset to defaults. Name and
// GUID pairs are first checked against the lists directly, then through the keep filters and
// chains that also look at a defaults store. The carry-over tests run CopyVariables with a filter
// that keeps nothing, so whatever reaches the target was put there by the hooks. Those hooks reach
// the two stores through a getter and a copier, which the last test drives by hand. Copies borrow
// scratch buffers from the driver, and the carry-over tests check that these are given back.
constexpr EFI_GUID kSecureBootSetup = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID kSqueezeVendor = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

TEST(ProtectedLists, MatchNameGuidList) {
  struct Case {
    const char* what;
    const CHAR16* name;
    const EFI_GUID* guid;
    // Expected answers for the same pair from CarryOverList and SqueezeKeepList, which differ on
    // purpose: "pk" fails the exact, case-sensitive name in the first but still matches under the
    // global GUID in the second.
    bool carry, squeeze;
  } cases[] = {
      {"db through the image-security *", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, false},
      {"db under the global GUID", u"db", &EFI_GLOBAL_VARIABLE, false, true},
      {"PK", u"PK", &EFI_GLOBAL_VARIABLE, true, true},
      {"pk in lower case", u"pk", &EFI_GLOBAL_VARIABLE, false, true},
      {"a literal * without a * entry", u"*", &kSecureBootSetup, false, false},
      {"SecureBootSetup", u"SecureBootSetup", &kSecureBootSetup, true, false},
      {"a longer name", u"SecureBootSetupX", &kSecureBootSetup, false, false},
      {"a shorter name", u"SecureBoot", &kSecureBootSetup, false, false},
      {"the squeeze vendor", u"Anything", &kSqueezeVendor, false, true},
      {"an unlisted GUID", u"KEK", &kGuid0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchNameGuidList(CarryOverList, c.name, c.guid), c.carry) << c.what;
    EXPECT_EQ(MatchNameGuidList(SqueezeKeepList, c.name, c.guid), c.squeeze) << c.what;
  }
  // A null name, GUID or list is answered with false, so callers get "not listed" instead of a
  // crash.
  EXPECT_FALSE(MatchNameGuidList(CarryOverList, nullptr, &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(MatchNameGuidList(CarryOverList, u"PK", nullptr));
  EXPECT_FALSE(MatchNameGuidList(nullptr, u"PK", &EFI_GLOBAL_VARIABLE));
  // A null Name ends a list, so this one holds only its terminator and matches nothing.
  const NameGuidEntry empty[] = {{nullptr, {}}};
  EXPECT_FALSE(MatchNameGuidList(empty, u"PK", &EFI_GLOBAL_VARIABLE));
  size_t n = 0;
  while (CarryOverList[n].Name) ++n;
  // Pins the number of entries before the terminator; adding or removing a carried name has to be
  // reflected here.
  EXPECT_EQ(n, 15u);
}

// Both halves must match: the exact name, case included, and the defaults vendor GUID.
TEST(ProtectedLists, IsDefaultsVariable) {
  EXPECT_TRUE(IsDefaultsVariable(u"StdDefaults", &DEFAULTS_VENDOR_GUID));
  EXPECT_TRUE(IsDefaultsVariable(u"MfgDefaults", &DEFAULTS_VENDOR_GUID));
  EXPECT_FALSE(IsDefaultsVariable(u"StdDefaults", &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(IsDefaultsVariable(u"stddefaults", &DEFAULTS_VENDOR_GUID));
  EXPECT_FALSE(IsDefaultsVariable(nullptr, &DEFAULTS_VENDOR_GUID));
}

// A StoreList of main and "StdDefaults" (holding "Setup" and "PK").
struct DefaultsList {
  WriterRig rig;
  ImageBuilder defaults{1024};
  // Describes bytes that live in the builder above, so the builder has to stay alive as long as
  // this store is used.
  VarStore defaultsStore{};
  MemStore main{4096};
  DefaultsList() {
    defaults.Head(u"Setup", kGuid0, 0, {1});
    defaults.Head(u"PK", EFI_GLOBAL_VARIABLE, 0, {2});
    defaultsStore = defaults.Scanned(VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS | VARSTORE_SKIP_SHADOWED);
    StoreList& l = rig.d.Store.List;
    l.Entries[0] = main.S();
    l.Entries[1] = defaultsStore;
    l.Count = 2;
    l.NvStore = &l.Entries[0];
  }
};

TEST(ProtectedLists, IsDefaultsOrHasDefault) {
  DefaultsList t;
  Driver& d = t.rig.d;
  EXPECT_TRUE(IsDefaultsOrHasDefault(d, u"Setup", &kGuid0));
  EXPECT_FALSE(IsDefaultsOrHasDefault(d, u"Setup", &kGuid1));
  EXPECT_FALSE(IsDefaultsOrHasDefault(d, u"OnlyInMain", &kGuid0));
  // The defaults store has no record of this name; a defaults variable counts by its own identity.
  EXPECT_TRUE(IsDefaultsOrHasDefault(d, u"StdDefaults", &DEFAULTS_VENDOR_GUID));
  // The squeeze chain keeps it, the rebuild chain does not.
  EXPECT_TRUE(AnyKeepFilter(d, SqueezeKeepChain, u"Setup", &kGuid0));
  EXPECT_FALSE(AnyKeepFilter(d, RebuildKeepChain, u"Setup", &kGuid0));
  // KEK has no default in this fixture, so the rebuild chain keeps it on other grounds than the
  // defaults store.
  EXPECT_TRUE(AnyKeepFilter(d, RebuildKeepChain, u"KEK", &EFI_GLOBAL_VARIABLE));
  // A null chain has no filters and therefore keeps nothing.
  EXPECT_FALSE(AnyKeepFilter(d, nullptr, u"KEK", &EFI_GLOBAL_VARIABLE));
}

TEST(ProtectedLists, KeepForDefaultsReset) {
  DefaultsList t;
  Driver& d = t.rig.d;
  struct Case {
    // The rows read like two bits: 1 keeps variables that have no default, 2 keeps key variables
    // such as PK and KEK. Mode 3 therefore keeps PK although it has a default, while mode 1 drops
    // it and mode 0 drops both kinds. StdDefaults and MfgDefaults are dropped even in mode 3.
    UINT32 mode;
    const CHAR16* name;
    const EFI_GUID* guid;
    bool keep;
  } cases[] = {
      {1, u"NoDefault", &kGuid0, true},  {1, u"Setup", &kGuid0, false},     {1, u"PK", &EFI_GLOBAL_VARIABLE, false},
      {3, u"PK", &EFI_GLOBAL_VARIABLE, true}, {3, u"Setup", &kGuid0, false}, {3, u"NoDefault", &kGuid0, true},
      {2, u"NoDefault", &kGuid0, false}, {2, u"KEK", &EFI_GLOBAL_VARIABLE, true},
      {0, u"NoDefault", &kGuid0, false}, {0, u"PK", &EFI_GLOBAL_VARIABLE, false},
      {3, u"StdDefaults", &DEFAULTS_VENDOR_GUID, false}, {3, u"MfgDefaults", &DEFAULTS_VENDOR_GUID, false},
  };
  for (const Case& c : cases) {
    DefaultsResetArgument arg{&t.defaultsStore, c.mode};
    // The label is the mode and the first character of the name, for example "2 K" for the KEK
    // row.
    EXPECT_EQ(KeepForDefaultsReset(d, &arg, c.name, c.guid), c.keep) << int(c.mode) << " " << char(c.name[0]);
  }
  // Without a defaults store nothing has a default, so mode 1 keeps even Setup.
  DefaultsResetArgument noDefaults{nullptr, 1};
  EXPECT_TRUE(KeepForDefaultsReset(d, &noDefaults, u"Setup", &kGuid0));
  EXPECT_TRUE(KeepForDefaultsReset(d, nullptr, u"Setup", &kGuid0));
  // The defaults variables are refused even when there is no argument to consult.
  EXPECT_FALSE(KeepForDefaultsReset(d, nullptr, u"StdDefaults", &DEFAULTS_VENDOR_GUID));
}

bool KeepNothing(Driver&, const void*, const CHAR16*, const EFI_GUID*) { return false; }

Bytes Order(std::initializer_list<uint16_t> entries) {
  Bytes b;
  // Low byte first, as the order is stored: 0x00AB becomes AB 00.
  for (uint16_t e : entries) b.push_back(uint8_t(e)), b.push_back(uint8_t(e >> 8));
  return b;
}

// Runs the rebuild carry-over chain alone (the copy keeps nothing itself).
std::vector<std::string> CarryOver(WriterRig& rig, MemStore& from, MemStore& to, EFI_STATUS* status = nullptr) {
  EFI_STATUS s = CopyVariables(rig.d, from.S(), to.S(), KeepNothing, nullptr, RebuildCarryOverChain);
  if (status) *status = s;
  // Checked on each run, failing ones included, because a buffer not returned would be missing for
  // later copies.
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
  return Listing(to.S());
}

TEST(CarryOverBootOrder, CarriesTheOrderAndItsOptions) {
  WriterRig rig;
  MemStore from(8192), to(8192);
  const EFI_GUID& g = EFI_GLOBAL_VARIABLE;
  ASSERT_EQ(Put(rig.d, from.S(), u"BootOrder", g, Order({0x0001, 0x00AB})), EFI_SUCCESS);
  ASSERT_EQ(Put(rig.d, from.S(), u"Boot0001", g, {0x11}), EFI_SUCCESS);
  // Not named in the order, so it must stay behind.
  ASSERT_EQ(Put(rig.d, from.S(), u"Boot0002", g, {0x22}), EFI_SUCCESS);
  ASSERT_EQ(Put(rig.d, from.S(), u"Boot00AB", g, {0xAB}), EFI_SUCCESS);
  ASSERT_EQ(Put(rig.d, from.S(), u"Boot00ab", g, {0xBA}), EFI_SUCCESS);  // not the formatted name
  EFI_STATUS s;
  // The order comes first, then its options in the order's sequence. Names are formatted with
  // upper-case hex digits, so entry 0x00AB finds Boot00AB and not Boot00ab.
  EXPECT_EQ(CarryOver(rig, from, to, &s),
            (std::vector<std::string>{"BootOrder:0100ab00", "Boot0001:11", "Boot00AB:ab"}));
  EXPECT_EQ(s, EFI_SUCCESS);
  // Again: everything is there already, which is no error.
  EXPECT_EQ(CarryOver(rig, from, to, &s).size(), 3u);
  // On the second run each copy meets a variable that is already in the target, and the hook must
  // not report that as a failure.
  EXPECT_EQ(s, EFI_SUCCESS);
}

TEST(CarryOverBootOrder, MissingOptionsOddSizesAndLargeOrders) {
  const EFI_GUID& g = EFI_GLOBAL_VARIABLE;
  {  // option 0003 missing: still a success
    WriterRig rig;
    MemStore from(8192), to(8192);
    ASSERT_EQ(Put(rig.d, from.S(), u"BootOrder", g, Order({1, 3})), EFI_SUCCESS);
    ASSERT_EQ(Put(rig.d, from.S(), u"Boot0001", g, {1}), EFI_SUCCESS);
    EFI_STATUS s;
    // The order is copied unchanged, still naming option 3, which has no record.
    EXPECT_EQ(CarryOver(rig, from, to, &s), (std::vector<std::string>{"BootOrder:01000300", "Boot0001:01"}));
    EXPECT_EQ(s, EFI_SUCCESS);
  }
  {  // an odd size: the last byte is ignored
    WriterRig rig;
    MemStore from(8192), to(8192);
    // Three bytes give one whole entry, 0x0002. The trailing 05 must not be read as Boot0005, yet
    // the copied order keeps all three bytes.
    ASSERT_EQ(Put(rig.d, from.S(), u"BootOrder", g, {0x02, 0x00, 0x05}), EFI_SUCCESS);
    ASSERT_EQ(Put(rig.d, from.S(), u"Boot0002", g, {2}), EFI_SUCCESS);
    ASSERT_EQ(Put(rig.d, from.S(), u"Boot0005", g, {5}), EFI_SUCCESS);
    EXPECT_EQ(CarryOver(rig, from, to), (std::vector<std::string>{"BootOrder:020005", "Boot0002:02"}));
  }
  {  // 120 bytes of zeros: the order and option 0000
    WriterRig rig;
    MemStore from(8192), to(8192);
    // Sixty entries that all name option 0000: the first copies it and the repeats find it
    // present, which is no error.
    ASSERT_EQ(Put(rig.d, from.S(), u"BootOrder", g, Bytes(120, 0)), EFI_SUCCESS);
    ASSERT_EQ(Put(rig.d, from.S(), u"Boot0000", g, {1}), EFI_SUCCESS);
    EFI_STATUS s;
    EXPECT_EQ(CarryOver(rig, from, to, &s), (std::vector<std::string>{"BootOrder:" + std::string(240, '0'), "Boot0000:01"}));
    EXPECT_EQ(s, EFI_SUCCESS);
  }
  {  // no BootOrder at all
    WriterRig rig;
    MemStore from(8192), to(8192);
    ASSERT_EQ(Put(rig.d, from.S(), u"Boot0000", g, {1}), EFI_SUCCESS);
    // Options are found only through the order, so Boot0000 alone is not carried.
    EXPECT_TRUE(CarryOver(rig, from, to).empty());
  }
  {  // a copy error other than present/missing is passed on: the target is full
    WriterRig rig;
    // The BootOrder record takes 11 + 10 + 2 = 23 bytes plus 16 for its new GUID, but 48 bytes
    // leave only 48 - 16 - 10 = 22.
    MemStore from(8192), to(48);
    ASSERT_EQ(Put(rig.d, from.S(), u"BootOrder", g, Order({1})), EFI_SUCCESS);
    EFI_STATUS s;
    CarryOver(rig, from, to, &s);
    EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
  }
}

// A machine with more than fifty boot options: every option of a long order
// is carried, also while the copy's caller holds a scratch image of its own
// (a compaction's squeeze, a recovery), as the callers of the carry-over do.
TEST(CarryOverBootOrder, ALongOrderCarriesEveryOption) {
  const EFI_GUID& g = EFI_GLOBAL_VARIABLE;
  WriterRig rig;
  MemStore from(0x8000), to(0x8000);
  std::vector<uint16_t> numbers;
  // Options 0x0100 to 0x014F, making an order of 160 bytes.
  for (uint16_t n = 0; n < 80; ++n) numbers.push_back(uint16_t(0x100 + n));
  Bytes order;
  for (uint16_t n : numbers) order.push_back(uint8_t(n)), order.push_back(uint8_t(n >> 8));
  ASSERT_EQ(Put(rig.d, from.S(), u"BootOrder", g, order), EFI_SUCCESS);
  for (uint16_t n : numbers) {
    char name[9];
    std::snprintf(name, sizeof name, "Boot%04X", n);
    // The data is the low byte of the number, so Boot014F holds 4f. The temporary string lives
    // until the end of this statement, long enough for the call.
    ASSERT_EQ(Put(rig.d, from.S(), std::u16string(name, name + 8).c_str(), g, {uint8_t(n)}), EFI_SUCCESS);
  }
  // Scratch buffers are limited, so holding one checks that the nested copies manage with what is
  // left.
  UINT8* held = ScratchTake(rig.d, 1);  // the caller's image
  ASSERT_NE(held, nullptr);
  // Called directly because the CarryOver helper expects no scratch in use, while one is held
  // here.
  EFI_STATUS s = CopyVariables(rig.d, from.S(), to.S(), KeepNothing, nullptr, RebuildCarryOverChain);
  EXPECT_EQ(s, EFI_SUCCESS);
  ScratchGive(rig.d, held);
  EXPECT_EQ(rig.d.Writer.ScratchInUse, 0);
  std::vector<std::string> carried = Listing(to.S());
  // The 80 options and the order itself.
  ASSERT_EQ(carried.size(), numbers.size() + 1);
  EXPECT_EQ(carried.front().substr(0, 10), "BootOrder:");
  EXPECT_EQ(carried.back(), "Boot014F:4f");
}

EFI_STATUS HookFails(Driver&, const CarryOverStores*, GetFromSourceFn, CopyToTargetFn) { return EFI_ABORTED; }
// A global, since the hooks are plain function pointers and cannot capture a counter.
int gLaterHookCalls = 0;
EFI_STATUS LaterHook(Driver&, const CarryOverStores*, GetFromSourceFn, CopyToTargetFn) {
  ++gLaterHookCalls;
  return EFI_SUCCESS;
}

TEST(CarryOverHooks, ChainsAndAccessors) {
  WriterRig rig;
  Driver& d = rig.d;
  EXPECT_EQ(RunCarryOverHooks(d, nullptr, nullptr, GetFromSourceStore, CopyToTargetStore), EFI_SUCCESS);
  // The same hook stands before and after the failing one: a count of 1 shows that the chain stops
  // at the first error and returns its status. The null entry ends the chain.
  const CarryOverHook chain[] = {LaterHook, HookFails, LaterHook, nullptr};
  gLaterHookCalls = 0;
  EXPECT_EQ(RunCarryOverHooks(d, chain, nullptr, GetFromSourceStore, CopyToTargetStore), EFI_ABORTED);
  EXPECT_EQ(gLaterHookCalls, 1);

  // Without a copy in progress the accessors refuse.
  UINTN size = 0;
  EXPECT_EQ(GetFromSourceStore(d, nullptr, u"X", &kGuid0, nullptr, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(CopyToTargetStore(d, nullptr, u"X", &kGuid0), EFI_UNSUPPORTED);

  MemStore from(4096), to(4096);
  ASSERT_EQ(Put(d, from.S(), u"X", kGuid0, {1, 2}), EFI_SUCCESS);
  const CarryOverStores stores = {&from.S(), &to.S(), nullptr};
  EXPECT_EQ(GetFromSourceStore(d, &stores, nullptr, &kGuid0, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  UINT32 attrs = 0;
  UINT8 buf[4];
  // In and out: the buffer's capacity of 4 goes in, the value's length of 2 comes back.
  size = sizeof(buf);
  EXPECT_EQ(GetFromSourceStore(d, &stores, u"X", &kGuid0, &attrs, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(CopyToTargetStore(d, &stores, u"X", &kGuid0), EFI_SUCCESS);
  // Present and missing have statuses of their own, which lets a hook such as the BootOrder one
  // pass over them and still report a real copy error.
  EXPECT_EQ(CopyToTargetStore(d, &stores, u"X", &kGuid0), EFI_ALREADY_STARTED);
  EXPECT_EQ(CopyToTargetStore(d, &stores, u"Y", &kGuid0), EFI_NOT_FOUND);
  EXPECT_EQ(Value(to.S(), u"X", kGuid0), (Bytes{1, 2}));
}

}  // namespace
