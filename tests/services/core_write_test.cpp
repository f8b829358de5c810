// The core write: create, update, append and delete in the right store, the
// defaults rules, the lookup passes around a rebuilt store, compaction and the
// squeeze, and the storage information measured on a compacted copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "services/core_write.h"
#include "services/defaults_image.h"
#include "services/set_variable.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/scan.h"
#include "store/record.h"
#include "platform/mem.h"
#include "writer/query_info.h"
#include "support/host_checks.h"
#include "support/write_path.h"
#include "writer/memory_device.h"
#include "writer/scratch.h"
#include "writer/status_codes.h"

namespace {

constexpr EFI_GUID kVendor = {0xC0DE0001, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
// Under CarryOverList's "*" entry for this GUID.
constexpr EFI_GUID kProtected = {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};

EFI_STATUS Core(WritePath& w, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                const Bytes& data, UINT64 size = ~UINT64(0)) {
  return CoreSetVariable(w.d, name.c_str(), &guid, attributes, size == ~UINT64(0) ? data.size() : size,
                         data.empty() ? nullptr : data.data());
}

Bytes Value(WritePath& w, const std::u16string& name, const EFI_GUID& guid) {
  Bytes v;
  EXPECT_EQ(w.Get(name, guid, &v), EFI_SUCCESS) << std::string(name.begin(), name.end());
  return v;
}

Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i);
  return b;
}

// A nested defaults image holding the given vendor variables (NV+BS+RT).
Bytes DefaultsImage(size_t size, const std::vector<std::pair<std::u16string, Bytes>>& vars,
                    const EFI_GUID& guid = kVendor) {
  ImageBuilder b(size);
  for (const auto& [name, data] : vars) b.Head(name, guid, NVAR_FLAG_RUNTIME, data);
  return b.Copy();
}

// ---- a store device whose medium can change under the driver ----------------------------

struct Medium {
  int verifyFailures = 0;  // VerifyArea answers EFI_DEVICE_ERROR this many more times
  int verifyCalls = 0;
  Bytes reload;            // what LoadArea puts into the image (empty: leaves it)
};
Medium gMedium;

DeviceStatus MediumVerify(Driver&, const StoreDevice*, UINT8*) {
  ++gMedium.verifyCalls;
  if (gMedium.verifyFailures > 0) {
    --gMedium.verifyFailures;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}
DeviceStatus MediumLoad(Driver&, const StoreDevice*, UINT8* image, UINT64 size, bool, UINT32*) {
  if (!gMedium.reload.empty()) std::memcpy(image, gMedium.reload.data(), std::min<UINT64>(size, gMedium.reload.size()));
  return EFI_SUCCESS;
}
const StoreDevice& MediumDevice() {
  static const StoreDevice device = [] {
    StoreDevice t = MemoryStoreDevice;
    t.VerifyArea = MediumVerify;
    t.LoadArea = MediumLoad;
    return t;
  }();
  return device;
}

// ---- create, update, append, delete ----------------------------------------------------

TEST(CoreWrite, CreateUpdateAppendDelete) {
  WritePath w;
  auto before = w.fw.Snapshot();
  EXPECT_EQ(Core(w, u"V", kVendor, 0x07, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"V", kVendor), (Bytes{1, 2}));
  EXPECT_EQ(Core(w, u"V", kVendor, 0x07, {3}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"V", kVendor), (Bytes{3}));
  EXPECT_EQ(Core(w, u"V", kVendor, 0x47, {4, 5}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"V", kVendor), (Bytes{3, 4, 5}));
  // The same value again writes nothing.
  const Bytes image = WritePath::ImageOf(w.Nv());
  EXPECT_EQ(Core(w, u"V", kVendor, 0x07, {3, 4, 5}), EFI_SUCCESS);
  EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);
  // Volatile variables go to the volatile store.
  EXPECT_EQ(Core(w, u"T", kVendor, 0x06, {9}), EFI_SUCCESS);
  EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);
  EXPECT_EQ(Value(w, u"T", kVendor), Bytes{9});
  EXPECT_EQ(Core(w, u"V", kVendor, 0x07, {}), EFI_SUCCESS);
  EXPECT_EQ(w.Get(u"V", kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_NO_LEAKS_SINCE(w.fw, before);
}

TEST(CoreWrite, DataSizeLimits) {
  WritePath w;
  // 0x10000 is refused before any validation, even of attributes 0x80.
  EXPECT_EQ(Core(w, u"Big", kVendor, 0x87, {1}, 0x10000), EFI_OUT_OF_RESOURCES);
  // 0xFFFF passes the size check: the attribute rules answer.
  EXPECT_EQ(Core(w, u"Big", kVendor, 0x87, {1}, 0xFFFF), EFI_INVALID_PARAMETER);
}

// No record of 0xFFFF data bytes can exist (the Size field is 16 bits): the
// write is refused at once, without a compaction, whatever the free space.
TEST(CoreWrite, RecordLargerThanTheSizeFieldIsRefusedWithoutCompaction) {
  ImageBuilder b(0x4000);
  auto& gone = b.Head(u"Gone", kVendor, NVAR_FLAG_RUNTIME, {1});
  b.Delete(gone);
  b.Head(u"Kept", kVendor, NVAR_FLAG_RUNTIME, {2});
  WritePathOptions o;
  o.NvImage = b.Copy();
  o.NvDevice = &MediumDevice();
  WritePath w(o);
  gMedium = {};
  const Bytes big(0xFFFF, 0x5A);
  const Bytes image = WritePath::ImageOf(w.Nv());
  EXPECT_EQ(Core(w, u"Huge", kVendor, 0x07, big), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Core(w, u"Kept", kVendor, 0x07, big), EFI_OUT_OF_RESOURCES);
  // An append whose old and new data together overflow a continuation record.
  EXPECT_EQ(Core(w, u"Kept", kVendor, 0x47, Bytes(0xFFF5, 1)), EFI_OUT_OF_RESOURCES);
  // Only the lookups' store checks ran: no failed compaction's recovery.
  EXPECT_EQ(gMedium.verifyCalls, 3);
  EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);  // the deleted record is still there: no rewrite
  // A record that could exist but does not fit goes through compaction and fails there.
  EXPECT_EQ(Core(w, u"Large", kVendor, 0x07, Bytes(0x5000, 1)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gMedium.verifyCalls, 5);
  EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);  // a failed compaction leaves the store as it was
}

// ---- the store each write may use ------------------------------------------------------

TEST(CoreWrite, VariablesDoNotMoveBetweenStores) {
  WritePath w;
  ASSERT_EQ(Core(w, u"Nv", kVendor, 0x07, {1}), EFI_SUCCESS);
  ASSERT_EQ(Core(w, u"Vol", kVendor, 0x06, {1}), EFI_SUCCESS);
  EXPECT_EQ(Core(w, u"Nv", kVendor, 0x06, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core(w, u"Vol", kVendor, 0x07, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value(w, u"Nv", kVendor), Bytes{1});
  EXPECT_EQ(Value(w, u"Vol", kVendor), Bytes{1});
}

TEST(CoreWrite, DeletionRules) {
  ImageBuilder nested(256);
  nested.Head(u"OnlyDefault", kVendor, NVAR_FLAG_RUNTIME, {7});
  ImageBuilder b(0x4000);
  b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, NVAR_FLAG_RUNTIME, nested.Copy());
  WritePathOptions o;
  o.NvImage = b.Copy();
  WritePath w(o);
  ASSERT_NE(w.StdDefaults(), nullptr);

  ASSERT_EQ(Core(w, u"A", kVendor, 0x07, {1}), EFI_SUCCESS);
  ASSERT_EQ(Core(w, u"B", kVendor, 0x07, {1}), EFI_SUCCESS);
  ASSERT_EQ(Core(w, u"C", kVendor, 0x06, {1}), EFI_SUCCESS);
  struct Case {
    const char* what;
    std::u16string name;
    const EFI_GUID* guid;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"attributes 0 with data", u"A", &kVendor, 0, {5, 5}, EFI_SUCCESS},
      {"no boot-service access", u"B", &kVendor, 0x01, {5}, EFI_SUCCESS},
      {"missing variable", u"Nope", &kVendor, 0x07, {}, EFI_NOT_FOUND},
      {"a default cannot be deleted", u"OnlyDefault", &kVendor, 0x07, {}, EFI_NOT_FOUND},
      {"StdDefaults", u"StdDefaults", &DEFAULTS_VENDOR_GUID, 0x07, {}, EFI_WRITE_PROTECTED},
      {"volatile deletion", u"C", &kVendor, 0x06, {}, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Core(w, c.name, *c.guid, c.attributes, c.data), c.expected);
  }
  EXPECT_EQ(w.Get(u"A", kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(w.Get(u"B", kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(w.Get(u"C", kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Value(w, u"OnlyDefault", kVendor), Bytes{7});
}

TEST(CoreWrite, RuntimeRulesAfterBootServicesEnded) {
  WritePath w;
  ASSERT_EQ(Core(w, u"BootOnly", kVendor, 0x03, {1}), EFI_SUCCESS);
  ASSERT_EQ(Core(w, u"Runtime", kVendor, 0x07, {1}), EFI_SUCCESS);
  ASSERT_EQ(Core(w, u"Vol", kVendor, 0x06, {1}), EFI_SUCCESS);
  w.d.BootServicesEnded = true;
  EXPECT_EQ(Core(w, u"BootOnly", kVendor, 0x07, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core(w, u"BootOnly", kVendor, 0, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core(w, u"Vol", kVendor, 0, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core(w, u"Runtime", kVendor, 0x07, {2}), EFI_SUCCESS);
  EXPECT_EQ(Core(w, u"Runtime", kVendor, 0, {}), EFI_SUCCESS);
  w.d.RuntimeAccessRequired = false;  // the runtime-access switch lets boot-service variables through
  EXPECT_EQ(Core(w, u"BootOnly", kVendor, 0x03, {2}), EFI_SUCCESS);
}

// ---- defaults ----------------------------------------------------------------------------

class Defaults : public testing::Test {
 protected:
  static WritePathOptions Options(UINT32 flags = 0) {
    ImageBuilder b(0x4000);
    b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, NVAR_FLAG_RUNTIME,
           DefaultsImage(512, {{u"Setup", {1, 2, 3}}, {u"Lang", {4}}}));
    WritePathOptions o;
    o.NvImage = b.Copy();
    o.StoreFlags = flags;
    return o;
  }
};

TEST_F(Defaults, ValueEqualToItsDefaultIsNotStored) {
  WritePath w(Options());
  const Bytes image = WritePath::ImageOf(w.Nv());
  EXPECT_EQ(Core(w, u"Setup", kVendor, 0x07, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);
}

// An append to a variable that exists only as a default appends to the
// default's value, whether the record is written in place or into a
// compacted copy.
TEST_F(Defaults, AppendToADefaultAppendsToItsValue) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "in place" : "through compaction");
    WritePath w(Options());
    if (!clean) w.Nv().FreePtr[0] = 0x00;  // debris at the free pointer
    EXPECT_EQ(Core(w, u"Lang", kVendor, 0x47, {5}), EFI_SUCCESS);
    EXPECT_EQ(Value(w, u"Lang", kVendor), (Bytes{4, 5}));
    EXPECT_EQ(Value(w, u"Setup", kVendor), (Bytes{1, 2, 3}));
  }
}

TEST_F(Defaults, AnotherValueShadowsTheDefault) {
  WritePath w(Options());
  EXPECT_EQ(Core(w, u"Setup", kVendor, 0x07, {9}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"Setup", kVendor), Bytes{9});
  UINTN size = 8;
  Bytes buffer(8);
  UINT8* head = nullptr;
  EXPECT_EQ(GetVariableFromStore(u"Setup", &kVendor, nullptr, &size, buffer.data(), w.Nv(), &head), EFI_SUCCESS);
  EXPECT_EQ(size, 1u);
  // Deleting the stored value brings the default back.
  EXPECT_EQ(Core(w, u"Setup", kVendor, 0x07, {}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"Setup", kVendor), (Bytes{1, 2, 3}));
  // ... and a variable that exists only as a default cannot be deleted.
  EXPECT_EQ(Core(w, u"Setup", kVendor, 0x07, {}), EFI_NOT_FOUND);
}

TEST_F(Defaults, VolatileWriteOverADefaultIsRefused) {
  WritePath w(Options());
  EXPECT_EQ(Core(w, u"Setup", kVendor, 0x06, {9}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value(w, u"Setup", kVendor), (Bytes{1, 2, 3}));
}

// With StdDefaults ahead of the main store the default keeps winning reads.
TEST_F(Defaults, DefaultsFirstKeepsTheDefaultVisible) {
  WritePath w(Options(STORE_FLAG_DEFAULTS_FIRST));
  EXPECT_EQ(Core(w, u"Setup", kVendor, 0x07, {9}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"Setup", kVendor), (Bytes{1, 2, 3}));
  UINTN size = 8;
  Bytes buffer(8);
  EXPECT_EQ(GetVariableFromStore(u"Setup", &kVendor, nullptr, &size, buffer.data(), w.Nv(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 9);
}

TEST_F(Defaults, RewritingStdDefaultsIsChecked) {
  WritePath w(Options());
  // Another value of a same-sized variable: accepted, and the defaults store re-opened.
  Bytes changed = DefaultsImage(512, {{u"Setup", {7, 7, 7}}, {u"Lang", {4}}});
  EXPECT_EQ(Core(w, u"StdDefaults", DEFAULTS_VENDOR_GUID, 0x07, changed), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"Setup", kVendor), (Bytes{7, 7, 7}));
  // One more variable: refused, nothing changes.
  Bytes added = DefaultsImage(512, {{u"Setup", {7, 7, 7}}, {u"Lang", {4}}, {u"New", {1}}});
  EXPECT_EQ(Core(w, u"StdDefaults", DEFAULTS_VENDOR_GUID, 0x07, added), EFI_ACCESS_DENIED);
  EXPECT_EQ(w.Get(u"New", kVendor, nullptr), EFI_NOT_FOUND);
}

// An append to "StdDefaults" makes the current image followed by the new bytes
// the new defaults store; checking the appended bytes alone says nothing about
// it.  Here they are the same variables in another order: the GUID table at
// the end of the combined image then re-labels the current records, and
// "Setup" moves from its vendor GUID to EFI_GLOBAL_VARIABLE.
TEST_F(Defaults, AppendToStdDefaultsIsRefused) {
  ImageBuilder current(256);
  current.Head(u"Setup", kVendor, NVAR_FLAG_RUNTIME, {1, 2, 3});
  current.Head(u"Lang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, {4});
  ImageBuilder reordered(256);
  reordered.Head(u"Lang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, {4});
  reordered.Head(u"Setup", kVendor, NVAR_FLAG_RUNTIME, {1, 2, 3});
  ImageBuilder b(0x4000);
  b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, NVAR_FLAG_RUNTIME, current.Copy());
  WritePathOptions o;
  o.NvImage = b.Copy();
  WritePath w(o);
  const Bytes image = WritePath::ImageOf(w.Nv());
  EXPECT_EQ(Core(w, u"StdDefaults", DEFAULTS_VENDOR_GUID, 0x47, reordered.Copy()), EFI_ACCESS_DENIED);
  EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);
  EXPECT_EQ(Value(w, u"Setup", kVendor), (Bytes{1, 2, 3}));
  EXPECT_EQ(w.Get(u"Setup", EFI_GLOBAL_VARIABLE, nullptr), EFI_NOT_FOUND);
}

// ---- the new defaults image against the current one ---------------------------------------

TEST(ValidateDefaultsStoreImage, Table) {
  auto withPlatformLang = [](size_t size, const Bytes& lang, const Bytes& platformLang, const Bytes& setup,
                             bool extra, UINT8 setupFlags) {
    ImageBuilder b(size);
    b.Head(u"Lang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, lang);
    b.Head(u"PlatformLang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, platformLang);
    b.Head(u"Setup", kVendor, setupFlags, setup);
    if (extra) b.Head(u"Extra", kVendor, NVAR_FLAG_RUNTIME, {1});
    return b.Copy();
  };
  const Bytes current = withPlatformLang(600, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', 0}, {1, 2, 3}, false,
                                         NVAR_FLAG_RUNTIME);
  // "Setup" left out; the image keeps its size (its free space grows).
  auto withoutSetup = [] {
    ImageBuilder b(600);
    b.Head(u"Lang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, {'e', 'n'});
    b.Head(u"PlatformLang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, {'e', 'n', '-', 'U', 'S', 0});
    return b.Copy();
  };
  struct Case {
    const char* what;
    Bytes image;
    bool lockSetup;
    EFI_STATUS expected;
  } cases[] = {
      {"one value changed", withPlatformLang(600, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', 0}, {9, 9, 9}, false,
                                              NVAR_FLAG_RUNTIME), false, EFI_SUCCESS},
      {"a variable added", withPlatformLang(600, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', 0}, {1, 2, 3}, true,
                                             NVAR_FLAG_RUNTIME), false, EFI_ACCESS_DENIED},
      {"an attribute changed", withPlatformLang(600, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', 0}, {1, 2, 3}, false, 0),
       false, EFI_ACCESS_DENIED},
      {"Lang resized", withPlatformLang(601, {'e', 'n', 'g'}, {'e', 'n', '-', 'U', 'S', 0}, {1, 2, 3}, false,
                                        NVAR_FLAG_RUNTIME), false, EFI_ACCESS_DENIED},
      {"a locked value changed", withPlatformLang(600, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', 0}, {9, 9, 9}, false,
                                                  NVAR_FLAG_RUNTIME), true, EFI_ACCESS_DENIED},
      {"a locked value kept", withPlatformLang(600, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', 0}, {1, 2, 3}, false,
                                               NVAR_FLAG_RUNTIME), true, EFI_SUCCESS},
      {"PlatformLang and the image grow by 2",
       withPlatformLang(602, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', '-', 'x', 0}, {1, 2, 3}, false, NVAR_FLAG_RUNTIME),
       false, EFI_SUCCESS},
      {"PlatformLang grows by 2, the image by 4",
       withPlatformLang(604, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', '-', 'x', 0}, {1, 2, 3}, false, NVAR_FLAG_RUNTIME),
       false, EFI_ACCESS_DENIED},
      {"a variable removed, the image as large", withoutSetup(), false, EFI_ACCESS_DENIED},
      {"a locked variable removed, the image as large", withoutSetup(), true, EFI_ACCESS_DENIED},
      {"the image grows, no variable does",
       withPlatformLang(616, {'e', 'n'}, {'e', 'n', '-', 'U', 'S', 0}, {1, 2, 3}, false, NVAR_FLAG_RUNTIME), false,
       EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(0x4000);
    b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, NVAR_FLAG_RUNTIME, current);
    WritePathOptions o;
    o.NvImage = b.Copy();
    WritePath w(o);
    if (c.lockSetup) {
      ASSERT_EQ(RequestVariableLock(w.d, u"Setup", &kVendor), EFI_SUCCESS);
      w.d.ReadyToLockReached = true;
    }
    auto image = ExactCopy(c.image);
    auto before = w.fw.Snapshot();
    EXPECT_EQ(ValidateDefaultsStoreImage(w.d, u"StdDefaults", c.image.size(), image.get()), c.expected);
    EXPECT_NO_LEAKS_SINCE(w.fw, before);
    EXPECT_NE(ScratchTake(w.d, 1), nullptr);  // the three buffers were given back
    EXPECT_NE(ScratchTake(w.d, 1), nullptr);
    EXPECT_NE(ScratchTake(w.d, 1), nullptr);
  }
  // No current defaults store of that name.
  WritePath bare;
  auto image = ExactCopy(current);
  EXPECT_EQ(ValidateDefaultsStoreImage(bare.d, u"StdDefaults", current.size(), image.get()), EFI_NOT_FOUND);
}

// ---- an update with other attributes does not depend on the free space ------------------

TEST(CoreWrite, AttributeChangeRefusedWhateverTheFreeSpace) {
  enum class Space { Clean, Dirty, Full };
  for (Space space : {Space::Clean, Space::Dirty, Space::Full}) {
    SCOPED_TRACE(int(space));
    WritePathOptions o;
    o.NvSize = 0x2000;
    WritePath w(o);
    ASSERT_EQ(Core(w, u"Runtime", kVendor, 0x07, Bytes(16, 1)), EFI_SUCCESS);
    ASSERT_EQ(Core(w, u"BootOnly", kVendor, 0x03, Bytes(16, 1)), EFI_SUCCESS);
    ASSERT_EQ(Core(w, u"HwErrRec0001", EFI_HARDWARE_ERROR_VARIABLE, 0x0F, Bytes(16, 1)), EFI_SUCCESS);
    if (space == Space::Dirty) {
      w.Nv().FreePtr[0] = 0x00;  // debris of a failed write at the free pointer
    } else if (space == Space::Full) {
      ASSERT_EQ(Core(w, u"Pad", kVendor, 0x07, Bytes(0x2000 - 250, 2)), EFI_SUCCESS);
    }
    const Bytes image = WritePath::ImageOf(w.Nv());
    struct Change {
      const char* what;
      std::u16string name;
      const EFI_GUID* guid;
      UINT32 stored;
      UINT32 attributes;
    } changes[] = {
        {"runtime access dropped", u"Runtime", &kVendor, 0x07, 0x03},
        {"runtime access added", u"BootOnly", &kVendor, 0x03, 0x07},
        {"hardware-error record dropped", u"HwErrRec0001", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 0x07},
    };
    for (const Change& c : changes) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Core(w, c.name, *c.guid, c.attributes, Bytes(200, 3)), EFI_INVALID_PARAMETER);
      EXPECT_EQ(WritePath::ImageOf(w.Nv()), image);
      UINT32 attributes = 0;
      Bytes v;
      ASSERT_EQ(w.Get(c.name, *c.guid, &v, &attributes), EFI_SUCCESS);
      EXPECT_EQ(attributes, c.stored);
      EXPECT_EQ(v, Bytes(16, 1));
    }
  }
}

// ---- lookup passes around a rebuilt store ----------------------------------------------

TEST(CoreWrite, StoreRebuiltOnceTheWriteGoesOn) {
  ImageBuilder first(0x4000);
  first.Head(u"X", kVendor, NVAR_FLAG_RUNTIME, {1});
  // The medium, as another writer left it: another variable first, X further on.
  ImageBuilder medium(0x4000);
  medium.Head(u"Other", kVendor, NVAR_FLAG_RUNTIME, Filled(40, 0));
  medium.Head(u"X", kVendor, NVAR_FLAG_RUNTIME, {1});
  WritePathOptions o;
  o.NvImage = first.Copy();
  o.NvDevice = &MediumDevice();
  WritePath w(o);
  gMedium = {};
  gMedium.verifyFailures = 1;
  gMedium.reload = medium.Copy();
  auto before = w.fw.Snapshot();
  EXPECT_EQ(Core(w, u"X", kVendor, 0x07, {2, 2}), EFI_SUCCESS);
  EXPECT_EQ(gMedium.verifyCalls, 2);  // once per lookup pass
  EXPECT_EQ(Value(w, u"X", kVendor), (Bytes{2, 2}));
  EXPECT_EQ(Value(w, u"Other", kVendor), Filled(40, 0));
  EXPECT_EQ(w.Names(), (std::vector<std::u16string>{u"Other", u"X"}));
  EXPECT_NO_LEAKS_SINCE(w.fw, before);
}

TEST(CoreWrite, StoreRebuiltTwiceIsADeviceError) {
  ImageBuilder first(0x4000);
  first.Head(u"X", kVendor, NVAR_FLAG_RUNTIME, {1});
  WritePathOptions o;
  o.NvImage = first.Copy();
  o.NvDevice = &MediumDevice();
  WritePath w(o);
  gMedium = {};
  gMedium.verifyFailures = 2;
  EXPECT_EQ(Core(w, u"X", kVendor, 0x07, {2}), EFI_DEVICE_ERROR);
  EXPECT_EQ(gMedium.verifyCalls, 2);
  EXPECT_EQ(Value(w, u"X", kVendor), Bytes{1});
}

// ---- a write that landed although the medium reported a failure -------------------------

// One write reaches the medium and is then reported failed, as a program whose
// verification failed although the bytes landed: the signature of a new
// record (the record is complete and visible) or the 3-byte link of a
// continuation (the new value is current), or the flags byte of a deletion
// (the one 1-byte write below the free pointer: the variable is gone).
enum class Landing { None, Signature, Link, Deletion };
Landing gLandThenFail = Landing::None;
DeviceStatus LandThenFailWrite(Driver& d, const StoreDevice* device, UINT8* address, UINT64 length,
                               const void* source) {
  const bool deletion = length == 1 && address < d.Store.List.NvStore->FreePtr;
  const DeviceStatus written = MemoryStoreDevice.WriteBytes(d, device, address, length, source);
  const bool hit = (gLandThenFail == Landing::Signature && length == 4 && ReadU32(source) == NVAR_SIGNATURE) ||
                   (gLandThenFail == Landing::Link && length == 3) ||
                   (gLandThenFail == Landing::Deletion && deletion);
  if (hit) {
    gLandThenFail = Landing::None;
    return EFI_DEVICE_ERROR;
  }
  return written;
}
const StoreDevice& LandThenFailDevice() {
  static const StoreDevice device = [] {
    StoreDevice t = MemoryStoreDevice;
    t.WriteBytes = LandThenFailWrite;
    return t;
  }();
  return device;
}

int HeadsOf(VarStore& store, const CHAR16* name, const EFI_GUID& guid) {
  int heads = 0;
  for (UINT8* r = FirstVariable(store); r != nullptr; r = NextVariable(r, store)) {
    heads += MatchVariable(r, name, &guid, nullptr, store);
  }
  return heads;
}

// The failure is reported, but the NameIndex must follow the store: a lookup
// that missed the new record would let the next write create a second copy,
// and a compaction or a store walk would then bring the older value back.
TEST(CoreWrite, NewRecordThatLandedDespiteAReportedFailureStaysTheOnlyCopy) {
  WritePathOptions o;
  o.NvDevice = &LandThenFailDevice();
  WritePath w(o);
  ASSERT_EQ(Core(w, u"Other", kVendor, 0x07, {7}), EFI_SUCCESS);
  gLandThenFail = Landing::Signature;
  EXPECT_EQ(Core(w, u"New", kVendor, 0x07, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(gLandThenFail, Landing::None);
  EXPECT_EQ(Value(w, u"New", kVendor), Bytes{1});
  EXPECT_EQ(Core(w, u"New", kVendor, 0x07, {2}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"New", kVendor), Bytes{2});
  EXPECT_EQ(HeadsOf(w.Nv(), u"New", kVendor), 1);
  // A walk of the stores, as after the end of boot services, agrees.
  NameIndexSwitchOff(w.d);
  EXPECT_EQ(Value(w, u"New", kVendor), Bytes{2});
}

// A deletion whose flags byte landed: the NameIndex must not keep answering
// the deleted head, or the next write would continue a deleted variable and
// its value would vanish at the next start.
TEST(CoreWrite, DeletionThatLandedDespiteAReportedFailureIsGone) {
  WritePathOptions o;
  o.NvDevice = &LandThenFailDevice();
  WritePath w(o);
  ASSERT_EQ(Core(w, u"V", kVendor, 0x07, {1}), EFI_SUCCESS);
  gLandThenFail = Landing::Deletion;
  EXPECT_EQ(Core(w, u"V", kVendor, 0x07, {}), EFI_DEVICE_ERROR);
  EXPECT_EQ(gLandThenFail, Landing::None);
  EXPECT_EQ(w.Get(u"V", kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Core(w, u"V", kVendor, 0x07, {2}), EFI_SUCCESS);
  EXPECT_EQ(Value(w, u"V", kVendor), Bytes{2});
  NameIndexSwitchOff(w.d);
  EXPECT_EQ(Value(w, u"V", kVendor), Bytes{2});
}

// A new "StdDefaults" image whose link landed is the current defaults store:
// reads of the defaults see its values at once.
TEST(CoreWrite, DefaultsImageThatLandedDespiteAReportedFailureIsViewed) {
  ImageBuilder b(0x4000);
  b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, NVAR_FLAG_RUNTIME, DefaultsImage(256, {{u"Setup", {1, 2, 3}}}));
  WritePathOptions o;
  o.NvImage = b.Copy();
  o.NvDevice = &LandThenFailDevice();
  WritePath w(o);
  ASSERT_EQ(Value(w, u"Setup", kVendor), (Bytes{1, 2, 3}));
  gLandThenFail = Landing::Link;
  EXPECT_EQ(Core(w, u"StdDefaults", DEFAULTS_VENDOR_GUID, 0x07, DefaultsImage(256, {{u"Setup", {7, 7, 7}}})),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(gLandThenFail, Landing::None);
  EXPECT_EQ(Value(w, u"Setup", kVendor), (Bytes{7, 7, 7}));
}

// ---- compaction and the squeeze --------------------------------------------------------

TEST(CoreWrite, FullStoreCompactsAndTheWriteSucceeds) {
  WritePathOptions o;
  o.NvSize = 0x2000;
  WritePath w(o);
  ASSERT_EQ(Core(w, u"Keep", kVendor, 0x07, {0xAB}), EFI_SUCCESS);
  // Superseded values fill the store.
  int updates = 0;
  for (;; ++updates) {
    const UINT8* freePtr = w.Nv().FreePtr;
    ASSERT_EQ(Core(w, u"Churn", kVendor, 0x07, Filled(500, UINT8(updates))), EFI_SUCCESS);
    if (w.Nv().FreePtr < freePtr) break;  // this write needed a compaction
    ASSERT_LT(updates, 100);
  }
  EXPECT_GT(updates, 10);
  EXPECT_EQ(Value(w, u"Churn", kVendor), Filled(500, UINT8(updates)));
  EXPECT_EQ(Value(w, u"Keep", kVendor), Bytes{0xAB});
  EXPECT_EQ(w.Names(), (std::vector<std::u16string>{u"Keep", u"Churn"}));
}

// A 16 KiB store over b's image, topped up with "Pad" (under kVendor, with
// `attributes`) until `leave` bytes of the room QueryVariableInfo reports remain.
std::unique_ptr<WritePath> ToppedUp(ImageBuilder& b, UINT32 attributes, UINT64 leave) {
  WritePathOptions o;
  o.NvSize = 0x4000;
  o.NvImage = b.Copy();
  auto w = std::make_unique<WritePath>(o);
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  EXPECT_EQ(QueryVariableInfo(w->d, 0x07, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
  // "Pad" (3 characters, 1-byte GUID index): a record of 15 + n bytes fits while
  // 15 + n <= remaining.
  EXPECT_GT(remaining, 15 + leave + 45);
  EXPECT_EQ(Core(*w, u"Pad", kVendor, attributes, Bytes(remaining - 15 - leave, 0xEE)), EFI_SUCCESS);
  return w;
}

class Squeeze : public testing::Test {
 protected:
  // A full store: protected, global and defaulted variables among unprotected
  // vendor ones, topped up so that after a full compaction fewer than 50 bytes
  // remain for a new record.
  void SetUp() override {
    ImageBuilder b(0x4000);
    b.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, NVAR_FLAG_RUNTIME, DefaultsImage(256, {{u"Setup", {1}}}));
    b.Head(u"BootOrder", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, {1, 0, 3, 0});
    b.Head(u"Boot0001", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Filled(40, 1));
    b.Head(u"Boot0003", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Filled(40, 3));
    b.Head(u"Anything", kProtected, NVAR_FLAG_RUNTIME, Filled(30, 4));
    b.Head(u"Setup", kVendor, NVAR_FLAG_RUNTIME, Filled(300, 5));
    for (int i = 0; i < 10; ++i) {
      std::u16string name = u"Fill" + std::u16string(1, char16_t(u'0' + i));
      b.Head(name, kVendor, NVAR_FLAG_RUNTIME, Filled(1100, UINT8(i)));
    }
    w = ToppedUp(b, 0x07, 40);
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    ASSERT_EQ(QueryVariableInfo(w->d, 0x07, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
    ASSERT_LT(remaining, 60u);
  }
  std::vector<std::u16string> Remaining() {
    auto names = w->Names();
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<WritePath> w;
};

TEST_F(Squeeze, LargeUnprotectedVariableGetsNoSqueeze) {
  const Bytes image = WritePath::ImageOf(w->Nv());
  EXPECT_EQ(Core(*w, u"Large", kVendor, 0x07, Bytes(2000, 1)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(WritePath::ImageOf(w->Nv()), image);
  EXPECT_EQ(Value(*w, u"Fill0", kVendor), Filled(1100, 0));
}

TEST_F(Squeeze, LargeGlobalVariableGetsTheSqueeze) {
  EXPECT_EQ(Core(*w, u"Boot0009", EFI_GLOBAL_VARIABLE, 0x07, Bytes(2000, 9)), EFI_SUCCESS);
  EXPECT_EQ(Value(*w, u"Boot0009", EFI_GLOBAL_VARIABLE), Bytes(2000, 9));
  EXPECT_EQ(Remaining(), (std::vector<std::u16string>{u"Anything", u"Boot0001", u"Boot0003", u"Boot0009",
                                                      u"BootOrder", u"Setup", u"StdDefaults"}));
}

TEST_F(Squeeze, SmallVariableSqueezesOutTheUnprotected) {
  auto before = w->fw.Snapshot();
  EXPECT_EQ(Core(*w, u"Small", kVendor, 0x07, Bytes(100, 7)), EFI_SUCCESS);
  EXPECT_EQ(Value(*w, u"Small", kVendor), Bytes(100, 7));
  EXPECT_EQ(Remaining(), (std::vector<std::u16string>{u"Anything", u"Boot0001", u"Boot0003", u"BootOrder",
                                                      u"Setup", u"Small", u"StdDefaults"}));
  EXPECT_EQ(Value(*w, u"Setup", kVendor), Filled(300, 5));      // kept: it has a default
  EXPECT_EQ(Value(*w, u"Boot0003", EFI_GLOBAL_VARIABLE), Filled(40, 3));
  EXPECT_NO_LEAKS_SINCE(w->fw, before);
}

// For an update the growth over the stored value decides, not the new size:
// an unprotected 1,100-byte variable growing by less than 512 bytes gets the
// squeeze, one growing by 512 or more does not.
TEST_F(Squeeze, AnUpdateIsJudgedByItsGrowth) {
  struct Case {
    const char* what;
    size_t size;
    EFI_STATUS expected;
  } cases[] = {
      {"grows by 300 bytes", 1400, EFI_SUCCESS},
      {"grows by 511 bytes", 1611, EFI_SUCCESS},
      {"grows by 512 bytes", 1612, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const Bytes image = WritePath::ImageOf(w->Nv());
    EXPECT_EQ(Core(*w, u"Fill0", kVendor, 0x07, Bytes(c.size, 0x42)), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(Value(*w, u"Fill0", kVendor), Bytes(c.size, 0x42));
      EXPECT_EQ(w->Get(u"Fill1", kVendor, nullptr), EFI_NOT_FOUND);  // squeezed out
      EXPECT_EQ(Remaining(), (std::vector<std::u16string>{u"Anything", u"Boot0001", u"Boot0003", u"BootOrder",
                                                          u"Fill0", u"Setup", u"StdDefaults"}));
    } else {
      EXPECT_EQ(WritePath::ImageOf(w->Nv()), image);
      EXPECT_EQ(Value(*w, u"Fill0", kVendor), Filled(1100, 0));
    }
  }
}

// The variable being written is one the squeeze carries over by itself: the
// carry-over must not bring its old value back beside the new one.
TEST_F(Squeeze, RewritingBootOrderKeepsTheNewValue) {
  Bytes order(100, 0);
  order[0] = 3;  // Boot0003 first, then zeros: Boot0000 does not exist
  EXPECT_EQ(Core(*w, u"BootOrder", EFI_GLOBAL_VARIABLE, 0x07, order), EFI_SUCCESS);
  EXPECT_EQ(Value(*w, u"BootOrder", EFI_GLOBAL_VARIABLE), order);
  EXPECT_EQ(Remaining(), (std::vector<std::u16string>{u"Anything", u"Boot0001", u"Boot0003", u"BootOrder",
                                                      u"Setup", u"StdDefaults"}));
  // One record of it in the store.
  int heads = 0;
  for (UINT8* r = FirstVariable(w->Nv()); r != nullptr; r = NextVariable(r, w->Nv())) {
    heads += MatchVariable(r, u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, w->Nv());
  }
  EXPECT_EQ(heads, 1);
}

// The squeeze drops only what the caller could have deleted itself.  A full
// 16 KiB store: an authenticated variable, a boot-services-only one (shim's
// MokList), runtime vendor variables, and a pad that leaves no room.  A new
// 100-byte runtime variable then gets the squeeze; each drop is reported.
class SqueezeBounds : public testing::Test {
 protected:
  static constexpr EFI_GUID kShim = {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};
  void Build(bool runtimeFill) {
    ImageBuilder b(0x4000);
    RecordOptions signedRecord;
    signedRecord.trailer = Trailer::AuthHead(0x20, 1, {});
    b.Head(u"Signed", kVendor, NVAR_FLAG_RUNTIME | NVAR_FLAG_AUTH_WRITE, Filled(2000, 1), signedRecord);
    b.Head(u"MokList", kShim, 0, Filled(2000, 2));
    // Runtime vendor variables, or (runtimeFill false) boot-services ones the
    // runtime caller cannot reach.
    for (int i = 0; i < 7; ++i)
      b.Head(u"Fill" + std::u16string(1, char16_t(u'0' + i)), kVendor, runtimeFill ? NVAR_FLAG_RUNTIME : 0,
             Filled(1500, UINT8(i)));
    w = ToppedUp(b, runtimeFill ? 0x07 : 0x03, 0);
    w->fw.StatusCodeLog().Clear();
  }
  size_t Reported(UINT32 value) { return w->fw.StatusCodeLog().Count(STATUS_REFUSAL_TYPE, value); }
  // Every name, also those a runtime caller is not shown.
  std::vector<std::u16string> Remaining() {
    const bool ended = w->d.BootServicesEnded;
    w->d.BootServicesEnded = false;
    auto names = w->Names();
    w->d.BootServicesEnded = ended;
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<WritePath> w;
};

TEST_F(SqueezeBounds, KeepsWhatTheCallerCouldNotDelete) {
  struct Case {
    const char* what;
    bool runtime;  // the write comes after ExitBootServices
    std::vector<std::u16string> kept;
  } cases[] = {
      {"during boot services: the authenticated variable stays", false, {u"Signed", u"Small"}},
      {"after ExitBootServices: the boot-services variable stays too", true, {u"MokList", u"Signed", u"Small"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(true);
    w->d.BootServicesEnded = c.runtime;
    const size_t before = Remaining().size();
    ASSERT_EQ(Core(*w, u"Small", kVendor, 0x07, Bytes(100, 7)), EFI_SUCCESS);
    EXPECT_EQ(Remaining(), c.kept);
    EXPECT_EQ(Value(*w, u"Small", kVendor), Bytes(100, 7));
    EXPECT_EQ(Reported(STATUS_SQUEEZE_DROPPED), before + 1 - c.kept.size());
  }
}

// After ExitBootServices, a store full of what the caller cannot delete:
// the write is refused and nothing is lost.
TEST_F(SqueezeBounds, AWriteThatStillDoesNotFitIsOutOfResources) {
  Build(false);
  w->d.BootServicesEnded = true;
  const Bytes image = WritePath::ImageOf(w->Nv());
  EXPECT_EQ(Core(*w, u"Small", kVendor, 0x07, Bytes(100, 7)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(WritePath::ImageOf(w->Nv()), image);
  EXPECT_EQ(Reported(STATUS_SQUEEZE_DROPPED), 0u);
}

// The driver's own writes never squeeze: on the full store the memory-overwrite
// records of ready-to-lock do not fit, are skipped and reported, and nothing is lost.
TEST_F(SqueezeBounds, TheDriversOwnWritesNeverSqueeze) {
  Build(true);
  const Bytes image = WritePath::ImageOf(w->Nv());
  EXPECT_EQ(OnReadyToLock(w->d), EFI_SUCCESS);
  EXPECT_EQ(WritePath::ImageOf(w->Nv()), image);
  EXPECT_EQ(Reported(STATUS_OWN_WRITE_SKIPPED), 2u);
  EXPECT_EQ(Reported(STATUS_SQUEEZE_DROPPED), 0u);
  EXPECT_EQ(w->Get(MOR_CONTROL_NAME, MOR_CONTROL_GUID, nullptr), EFI_NOT_FOUND);
}

// In a store edited offline a write that would squeeze is refused, nothing dropped.
TEST_F(SqueezeBounds, AStoreEditedOfflineRefusesTheSqueeze) {
  Build(true);
  w->d.Store.List.StoreFlags |= STORE_FLAG_NO_SQUEEZE;
  const Bytes image = WritePath::ImageOf(w->Nv());
  EXPECT_EQ(Core(*w, u"Small", kVendor, 0x07, Bytes(100, 7)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(WritePath::ImageOf(w->Nv()), image);
  EXPECT_EQ(Reported(STATUS_REFUSED_SQUEEZE), 1u);
  EXPECT_EQ(Reported(STATUS_SQUEEZE_DROPPED), 0u);
}

// ---- storage information ----------------------------------------------------------------

TEST(QueryVariableInfo, ArgumentRules) {
  WritePath w;
  UINT64 a = 0, b = 0, c = 0;
  EXPECT_EQ(QueryVariableInfo(w.d, 0, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(w.d, EFI_VARIABLE_RUNTIME_ACCESS, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(w.d, 0x87, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(w.d, 0x07, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(w.d, 0x07, &a, nullptr, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(w.d, 0x07, &a, &b, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(w.d, EFI_VARIABLE_BOOTSERVICE_ACCESS, &a, &b, &c), EFI_SUCCESS);
  EXPECT_EQ(a, w.Volatile().Size);
  EXPECT_EQ(QueryVariableInfo(w.d, 0x3F, &a, &b, &c), EFI_SUCCESS);  // auth and hardware-error bits
  EXPECT_EQ(a, w.Nv().Size);
}

TEST(QueryVariableInfo, MaximumVariableSize) {
  struct Case {
    size_t storeSize;
    UINT64 remaining;
    UINT64 maximumVariable;
  } cases[] = {
      // The store less one GUID slot and a blank header the writer keeps.
      {100026, 100000, 65508},  // 0xFFFE - 26: the largest record with its GUID inline
      {46, 20, 0},
      {26 + 27, 27, 0},  // a new GUID takes a 10-byte header, its index and a table entry
      {26 + 28, 28, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storeSize);
    WritePathOptions o;
    o.NvSize = c.storeSize;
    WritePath w(o);
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    auto before = w.fw.Snapshot();
    ASSERT_EQ(QueryVariableInfo(w.d, 0x03, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
    EXPECT_EQ(maxStorage, c.storeSize);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(maxVariable, c.maximumVariable);
    EXPECT_NO_LEAKS_SINCE(w.fw, before);
  }
}

TEST(QueryVariableInfo, ReportsTheRoomACompactionRecovers) {
  ImageBuilder b(0x2000);
  auto& churn = b.Head(u"Churn", kVendor, NVAR_FLAG_RUNTIME, Filled(400, 0));
  for (int i = 1; i < 8; ++i) b.Update(churn, Filled(400, UINT8(i)));
  auto& gone = b.Head(u"Gone", kProtected, NVAR_FLAG_RUNTIME, Filled(1000, 0));
  b.Delete(gone);
  WritePathOptions o;
  o.NvSize = 0x2000;
  o.NvImage = b.Copy();
  WritePath w(o);
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  ASSERT_EQ(QueryVariableInfo(w.d, 0x07, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
  // One head of "Churn" with the newest value, one GUID in the table, one
  // more slot and the blank header the writer keeps behind the last record.
  const UINT64 compacted = 10 + 1 + 6 + 400;
  EXPECT_EQ(remaining, 0x2000 - compacted - 16 * 2 - 10);
  const UINT64 atFreePointer = UINT64(w.Nv().Begin + w.Nv().Size - w.Nv().FreePtr);
  EXPECT_GT(remaining, atFreePointer);
  EXPECT_NE(ScratchTake(w.d, 1), nullptr);  // the scratch image was given back
}

// The room reported is room a write can take: a record of exactly that size
// under a GUID the store holds, that less the 16-byte table entry under a new
// GUID, and a variable whose name (UCS-2, terminator included) and data take
// MaximumVariableSize bytes, under a new GUID.  Each leaves no room for more.
TEST(QueryVariableInfo, TheReportedRoomIsWritable) {
  const EFI_GUID kOther = {0xC0DE00FF, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 1}};
  enum Take { Record, RecordUnderANewGuid, LargestVariable };
  for (Take take : {Record, RecordUnderANewGuid, LargestVariable}) {
    SCOPED_TRACE(int(take));
    WritePathOptions o;
    o.NvSize = 0x1000;
    WritePath w(o);
    ASSERT_EQ(Core(w, u"Held", kVendor, 0x07, Filled(300, 1)), EFI_SUCCESS);
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    ASSERT_EQ(QueryVariableInfo(w.d, 0x07, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
    // "Room": 10-byte header, 1-byte GUID index, the name's 5 bytes.
    const UINT64 data = take == Record ? remaining - 16 : take == RecordUnderANewGuid ? remaining - 16 - 16
                                                                                      : maxVariable - 10;
    EXPECT_EQ(Core(w, u"Room", take == Record ? kVendor : kOther, 0x07, Filled(data, 2)), EFI_SUCCESS)
        << data << " bytes in " << remaining << " reported";
    ASSERT_EQ(QueryVariableInfo(w.d, 0x07, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
    EXPECT_LT(remaining, 10u + 1 + 2 + 1);
    EXPECT_EQ(maxVariable, 0u);
  }
}

// A variable of exactly MaximumVariableSize (its name in UCS-2 with the
// terminator, as callers count it, and its data) is written as it is, with
// every other variable kept: for narrow and UCS-2 names, under a GUID the
// store holds or a new one, with the GUID table full (a new GUID then goes
// inline) or not, in a store that the report or the 16-bit record size bounds.
TEST(QueryVariableInfo, AVariableOfTheMaximumSizeFitsWithNothingDropped) {
  struct Fill {
    const char* what;
    size_t storeSize;
    int guids;      // distinct GUIDs, one variable each beyond the first
    int variables;  // under the first GUID, every fourth updated once
  } fills[] = {
      {"16 KiB, 80 variables", 0x4000, 1, 80},
      {"16 KiB, the GUID table full", 0x4000, 256, 20},
      {"128 KiB, a few variables", 0x20000, 1, 5},
      {"128 KiB, the GUID table full", 0x20000, 256, 5},
  };
  const std::u16string names[] = {u"A", u"\u0141", u"Room", u"\u0141\u00F3d\u017A-Wroc\u0142aw-Gda\u0144sk"};
  auto guidOf = [](int i) {
    EFI_GUID g = kVendor;
    g.Data1 = 0xA0000000u + UINT32(i);
    return g;
  };
  for (const Fill& f : fills) {
    for (const std::u16string& name : names) {
      for (bool newGuid : {false, true}) {
        SCOPED_TRACE(std::string(f.what) + (newGuid ? ", new GUID, " : ", held GUID, ") + std::to_string(name.size()) +
                     "-character name " + (name[0] < 0x100 ? "(narrow)" : "(UCS-2)"));
        WritePathOptions o;
        o.NvSize = f.storeSize;
        WritePath w(o);
        std::vector<std::tuple<std::u16string, EFI_GUID, Bytes>> held;
        for (int i = 0; i < f.variables; ++i) {
          std::u16string n = u"Var" + std::u16string(1, char16_t(u'A' + i / 26)) + char16_t(u'a' + i % 26);
          held.emplace_back(n, guidOf(0), Filled(90 + i % 7, UINT8(i)));
        }
        for (int g = 1; g < f.guids; ++g) held.emplace_back(u"G", guidOf(g), Filled(1, UINT8(g)));
        for (const auto& [n, g, v] : held) ASSERT_EQ(Core(w, n, g, 0x07, v), EFI_SUCCESS);
        for (size_t i = 0; i < held.size() && i < size_t(f.variables); i += 4) {
          std::get<2>(held[i]) = Filled(std::get<2>(held[i]).size() + 3, 0x55);
          ASSERT_EQ(Core(w, std::get<0>(held[i]), std::get<1>(held[i]), 0x07, std::get<2>(held[i])), EFI_SUCCESS);
        }
        UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
        ASSERT_EQ(QueryVariableInfo(w.d, 0x07, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
        const UINT64 nameSize = 2 * (name.size() + 1);
        ASSERT_GT(maxVariable, nameSize);
        const EFI_GUID guid = newGuid ? guidOf(999) : guidOf(0);
        const Bytes data = Filled(maxVariable - nameSize, 0x77);
        EXPECT_EQ(Core(w, name, guid, 0x07, data), EFI_SUCCESS)
            << maxVariable << " reported, " << remaining << " bytes of room";
        EXPECT_EQ(Value(w, name, guid), data);
        for (const auto& [n, g, v] : held) EXPECT_EQ(Value(w, n, g), v);
        EXPECT_EQ(w.Names().size(), held.size() + 1);
      }
    }
  }
}

}  // namespace
