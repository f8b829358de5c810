// Booting the driver over image files on a host::Machine: formatting a blank
// region, taking over one an earlier boot wrote, the "NvramMailBox" hand-over
// and the peer's images, the store orders of StoreFlags, the hand-over size,
// and what start-up publishes.
#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "store/lookup.h"
#include "writer/compaction.h"
#include "writer/init_stores.h"
#include "writer/memory_device.h"

namespace machinetest {
namespace {

const EFI_GUID kVendor = kGuid0;

// Which of the two areas of a region the state bytes say is in use.
struct AreaStates {
  UINT8 main;
  UINT8 backup;
};
AreaStates StatesOf(const Bytes& region, size_t areaSize = kAreaSize) {
  return {AreaState(region.data()), AreaState(region.data() + areaSize)};
}

// ---- blank and written regions ---------------------------------------------------------

TEST(Boot, ABlankRegionIsFormattedAndServes) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);

  // The pair was formatted: one empty area in use, the other retired.
  Bytes region = m.FlashBytes();
  AreaStates s = StatesOf(region);
  EXPECT_TRUE((s.main == AREA_IN_USE && s.backup == AREA_RETIRED) ||
              (s.main == AREA_RETIRED && s.backup == AREA_IN_USE))
      << int(s.main) << " " << int(s.backup);
  const VarStore& nv = *m.D().Store.List.NvStore;
  EXPECT_EQ(nv.Size, kAreaSize);
  EXPECT_EQ(nv.HeaderSize, kPrefix);
  EXPECT_EQ(nv.FreePtr, nv.Begin + kPrefix);

  CommClient c(m);
  EXPECT_TRUE(c.List().empty());
  ASSERT_EQ(c.Set(u"First", kVendor, NV_BS_RT, Str("one")), EFI_SUCCESS);
  CommGet r = c.Get(u"First", kVendor);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.attributes, NV_BS_RT);
  EXPECT_EQ(r.data, Str("one"));
}

TEST(Boot, ARegionWrittenByAnEarlierBootIsTakenOverUnchanged) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  ASSERT_EQ(c.Set(u"Kept", kVendor, NV_BS_RT, Str("value")), EFI_SUCCESS);
  m.PowerOff();
  Bytes before = image.Read();

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.FlashBytes(), before);  // nothing formatted, nothing rewritten
  CommClient again(m);
  CommGet r = again.Get(u"Kept", kVendor);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.data, Str("value"));
}

// ---- the hand-over from the peer ---------------------------------------------------------

TEST(Boot, TheMailBoxIsGoneAfterStartUpAndItsAbsenceStopsStartUp) {
  TempImage image;
  {
    host::Machine m(Options(image));
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(m.Fw().Runtime().Find(u"NvramMailBox", DRIVER_GUID), nullptr);
    EXPECT_EQ(m.PeerDriver()->ReadyCalls(), 1u);
    EXPECT_EQ(m.Fw().Smi().CountFor(DRIVER_GUID), 1u);
  }
  host::MachineOptions o = Options(image);
  o.Peer = false;
  host::Machine m(o);
  EXPECT_EQ(m.Boot(), EFI_NOT_FOUND);
  // Nothing was published and no request is served.
  EXPECT_EQ(m.SmmVariable(), nullptr);
  EXPECT_EQ(m.DriverVariable(), nullptr);
  EXPECT_EQ(m.StoreReplacement(), nullptr);
  EXPECT_EQ(m.RuntimeAccess(), nullptr);
  EXPECT_EQ(m.Fw().Smi().CountFor(DRIVER_GUID), 0u);
}

TEST(Boot, AMailBoxOfAnotherSizeStopsStartUp) {
  TempImage image;
  for (size_t size : {16u, 32u}) {
    SCOPED_TRACE(size);
    host::Machine m(Options(image));
    m.PowerOn();
    host::Peer::PublishBytes(m.Fw().Runtime(), Bytes(size, 0));
    EXPECT_NE(m.StartDriver(), EFI_SUCCESS);
    EXPECT_EQ(m.SmmVariable(), nullptr);
  }
}

TEST(Boot, ThePeersVolatileImageIsTakenOver) {
  TempImage image;
  host::Machine m(Options(image));
  m.PowerOn();
  ImageBuilder vol(host::Peer::kVolatileSize);
  vol.Head(u"PeerMade", kVendor, NVAR_FLAG_RUNTIME, Str("early"));
  m.PeerDriver()->SetVolatileImage(vol.Copy());
  ASSERT_EQ(m.StartDriver(), EFI_SUCCESS);

  CommClient c(m);
  CommGet r = c.Get(u"PeerMade", kVendor);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.attributes, BS_RT);
  EXPECT_EQ(r.data, Str("early"));
  // The taken-over store takes new records behind the peer's.
  ASSERT_EQ(c.Set(u"Later", kVendor, BS_RT, Str("x")), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"PeerMade", kVendor).data, Str("early"));
  EXPECT_EQ(c.Get(u"Later", kVendor).data, Str("x"));
}

TEST(Boot, APeerStoreOfAnotherSizeStopsStartUp) {
  TempImage image;
  {
    host::Machine m(Options(image));
    m.PowerOn();
    m.PeerDriver()->VolatileStore().Size = 0x8000;
    EXPECT_EQ(m.StartDriver(), EFI_INVALID_PARAMETER);
  }
  host::Machine m(Options(image, STORE_FLAG_MEMORY_ONLY));
  m.PowerOn();
  m.PeerDriver()->NvStore().Size = kAreaSize / 2;
  EXPECT_EQ(m.StartDriver(), EFI_INVALID_PARAMETER);
}

TEST(Boot, ABlankRegionIsNotRepairedInMemoryOnlyMode) {
  TempImage image;
  host::Machine m(Options(image, STORE_FLAG_MEMORY_ONLY));
  EXPECT_EQ(m.Boot(), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(m.FlashPart()->Stats().CallsOf(host::Flash::Op::Write), 0u);
  EXPECT_EQ(m.FlashPart()->Stats().CallsOf(host::Flash::Op::Erase), 0u);
}

TEST(Boot, APeerNvImageIsTakenOverOnlyForAMemoryOnlyStore) {
  TempImage image;
  {
    host::Machine m(Options(image));
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);  // formats the region
    ASSERT_EQ(CommClient(m).Set(u"OnFlash", kVendor, NV_BS_RT, Str("flash")), EFI_SUCCESS);
  }
  // The peer's copy differs from the flash: it has a variable of its own.
  for (bool memoryOnly : {false, true}) {
    SCOPED_TRACE(memoryOnly ? "memory only" : "flash");
    host::Machine m(Options(image, memoryOnly ? STORE_FLAG_MEMORY_ONLY : 0));
    m.PowerOn();
    host::Peer& peer = *m.PeerDriver();
    Bytes nv = peer.NvBytes();
    ImageBuilder extra(kAreaSize, kPrefix);
    // The peer's copy: its own header and records, one record more than the flash holds.
    std::copy(nv.begin(), nv.begin() + kPrefix, extra.Data());
    extra.Head(u"PeerOnly", kVendor, NVAR_FLAG_RUNTIME, Str("peer"));
    peer.SetNvImage(extra.Copy(), kPrefix);
    ASSERT_EQ(m.StartDriver(), EFI_SUCCESS);
    CommClient c(m);
    EXPECT_EQ(c.Get(u"PeerOnly", kVendor).status, memoryOnly ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(c.Get(u"OnFlash", kVendor).status, memoryOnly ? EFI_NOT_FOUND : EFI_SUCCESS);
  }
}

TEST(Boot, AMemoryOnlyStoreNeverWritesTheFlash) {
  TempImage image;
  {
    host::Machine m(Options(image));
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  }
  Bytes before = image.Read();
  host::Machine m(Options(image, STORE_FLAG_MEMORY_ONLY));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  ASSERT_EQ(c.Set(u"InMemory", kVendor, NV_BS_RT, Str("m")), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"InMemory", kVendor).data, Str("m"));
  EXPECT_EQ(m.FlashPart()->Stats().CallsOf(host::Flash::Op::Write), 0u);
  EXPECT_EQ(m.FlashPart()->Stats().CallsOf(host::Flash::Op::Erase), 0u);
  m.PowerOff();
  EXPECT_EQ(image.Read(), before);
}

// ---- store orders ------------------------------------------------------------------------------

// A main store holding "MfgDefaults" and "StdDefaults", each with its own value
// of "Shared", and a value of its own.
Bytes DefaultsRegion() {
  ImageBuilder main(kAreaSize, kPrefix);
  main.Head(u"MfgDefaults", DEFAULTS_VENDOR_GUID, 0,
            DefaultsImage({{u"Shared", kVendor, NVAR_FLAG_RUNTIME, Str("mfg")},
                           {u"OnlyMfg", kVendor, NVAR_FLAG_RUNTIME, Str("m")}}));
  main.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0,
            DefaultsImage({{u"Shared", kVendor, NVAR_FLAG_RUNTIME, Str("std")},
                           {u"OnlyStd", kVendor, NVAR_FLAG_RUNTIME, Str("s")}}));
  main.Head(u"Shared", kVendor, NVAR_FLAG_RUNTIME, Str("main"));
  return Region(AreaBytes(main));
}

TEST(Boot, StoreOrdersFollowTheStoreFlags) {
  struct Case {
    UINT32 flags;
    std::vector<UINT8> kinds;        // Entries' Kind, in order
    std::vector<const char*> roles;  // "mfg", "std", "main", "vol"
    const char* shared;              // what GetVariable("Shared") answers
  };
  const Case cases[] = {
      {0x00, {0x01, 0x07, 0x00}, {"main", "std", "vol"}, "main"},
      {0x01, {0x07, 0x05, 0x07, 0x00}, {"mfg", "main", "std", "vol"}, "mfg"},
      {0x04, {0x07, 0x05, 0x00}, {"std", "main", "vol"}, "std"},
      {0x05, {0x07, 0x07, 0x05, 0x00}, {"mfg", "std", "main", "vol"}, "mfg"},
      {STORE_FLAG_MEMORY_ONLY, {0x01, 0x07, 0x00}, {"main", "std", "vol"}, "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "StoreFlags 0x" << std::hex << c.flags);
    TempImage image;
    image.Write(DefaultsRegion());
    host::Machine m(Options(image, c.flags));
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    const StoreList& list = m.D().Store.List;
    ASSERT_EQ(list.Count, c.kinds.size());
    const VarStore& nv = *list.NvStore;
    for (UINT32 i = 0; i < list.Count; ++i) {
      const VarStore& e = list.Entries[i];
      EXPECT_EQ(e.Kind, c.kinds[i]) << i;
      std::string role = c.roles[i];
      if (role == "main") {
        EXPECT_EQ(&e, list.NvStore);
      }
      if (role == "vol") {
        EXPECT_EQ(&e, list.VolatileStore);
      }
      if (role == "mfg" || role == "std") {
        // A view into the data of its variable inside the main store's image.
        EXPECT_GT(e.Begin, nv.Begin);
        EXPECT_LT(e.Begin, nv.Begin + nv.Size);
        EXPECT_EQ(e.Device, nullptr);
        VarStore probe{};
        ASSERT_NE(FindDefaultsStore(role == "mfg" ? u"MfgDefaults" : u"StdDefaults", nv, probe), nullptr);
        EXPECT_EQ(probe.Begin, e.Begin);
      }
    }
    EXPECT_EQ(nv.Device == &m.D().Writer.FlashDevice.Ops, (c.flags & STORE_FLAG_MEMORY_ONLY) == 0);
    CommClient client(m);
    EXPECT_EQ(client.Get(u"Shared", kVendor).data, Str(c.shared));
    // Every name once, whichever store it comes from.
    size_t shared = 0;
    for (const CommName& n : client.List()) shared += n.name == u"Shared";
    EXPECT_EQ(shared, 1u);
  }
}

// With STORE_FLAG_MFG_DEFAULTS set but no "MfgDefaults" in the store, the list
// holds only the "StdDefaults" view; re-opening the views after a compaction must
// re-open it over "StdDefaults" again, not over the absent "MfgDefaults".
TEST(Boot, TheStdDefaultsViewSurvivesACompactionWithoutMfgDefaults) {
  ImageBuilder main(kAreaSize, kPrefix);
  main.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0,
            DefaultsImage({{u"OnlyStd", kVendor, NVAR_FLAG_RUNTIME, Str("s")}}));
  main.Head(u"Own", kVendor, NVAR_FLAG_RUNTIME, Str("o"));
  TempImage image;
  image.Write(Region(AreaBytes(main)));
  host::Machine m(Options(image, STORE_FLAG_MFG_DEFAULTS));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  ASSERT_EQ(c.Get(u"OnlyStd", kVendor).data, Str("s"));
  ASSERT_EQ(m.CompactMainStore(), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"OnlyStd", kVendor).data, Str("s"));
  EXPECT_EQ(c.Get(u"Own", kVendor).data, Str("o"));
}

// ---- the hand-over block ---------------------------------------------------------------------

TEST(Boot, AHandOverSizeOf0x8000GivesA0x8000StoreAndAPoolOf0x10000Buffers) {
  TempImage image;
  host::MachineOptions o = Options(image);
  o.AreaSize = 0x8000;
  host::Machine m(o);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  const StoreList& list = m.D().Store.List;
  EXPECT_EQ(list.NvStore->Size, 0x8000u);
  EXPECT_EQ(list.ScratchSize, 3u * 0x10000);
  EXPECT_EQ(ReadU64(m.FlashBytes().data() + 32), 0x8000u);  // FvLength of the formatted area
  CommClient c(m);
  EXPECT_EQ(c.Set(u"Small", kVendor, NV_BS_RT, Bytes(100, 1)), EFI_SUCCESS);
  m.PowerOff();

  // An area whose FvLength is not the block's size stops start-up.
  o.HobSize = 0x4000;
  host::Machine wrong(o);
  EXPECT_EQ(wrong.Boot(), EFI_INVALID_PARAMETER);
}

TEST(Boot, BadHandOverBlocksStopStartUp) {
  TempImage image;
  struct Case {
    const char* what;
    std::optional<UINT64> main;
    std::optional<UINT32> size;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"main area 0", UINT64(0), std::nullopt, EFI_INVALID_PARAMETER},
      {"size 0", std::nullopt, UINT32(0), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::MachineOptions o = Options(image);
    o.HobMainArea = c.main;
    o.HobSize = c.size;
    host::Machine m(o);
    EXPECT_EQ(m.Boot(), c.expected);
  }
  host::MachineOptions o = Options(image);
  host::Machine m(o);
  m.PowerOn();
  (void)m.Fw().Smm().Uninstall(m.Fw().Smm().HandlesFor(FLASH_ACCESS_PROTOCOL_GUID).at(0), FLASH_ACCESS_PROTOCOL_GUID);
  EXPECT_EQ(m.StartDriver(), EFI_NOT_FOUND);
}

TEST(Boot, WithoutAHandOverBlockTheStoreIsInMemoryAndGetsTheFactoryDefaults) {
  host::MachineOptions o;
  o.StoreHob = false;
  ImageBuilder file(0x1000);
  file.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0,
            DefaultsImage({{u"Lang", EFI_GLOBAL_VARIABLE, NVAR_FLAG_RUNTIME, Str("eng")}}));
  o.DefaultsFile = file.Copy();
  for (bool withFile : {true, false}) {
    SCOPED_TRACE(withFile ? "defaults file" : "no defaults file");
    if (!withFile) o.DefaultsFile.reset();
    // Store initialisation on its own: a 0x30000-byte memory store, reset from the file.
    host::Machine m(o);
    m.PowerOn();
    Driver& d = m.D();
    d.Startup.HobList = m.Fw().HobList();
    ASSERT_EQ(InitStores(d), EFI_SUCCESS);
    const StoreList& list = d.Store.List;
    EXPECT_EQ(list.StoreFlags, STORE_FLAG_MEMORY_ONLY);
    EXPECT_EQ(list.NvStore->Size, 0x30000u);
    EXPECT_EQ(list.NvStore->Device, &MemoryStoreDevice);
    EXPECT_EQ(m.FlashPart(), nullptr);
    UINT8 lang[3] = {};
    UINTN size = sizeof lang;
    UINT32 attributes = 0;
    EFI_STATUS s = GetVariableInternal(d, u"Lang", &EFI_GLOBAL_VARIABLE, &attributes, &size, lang);
    if (withFile) {
      ASSERT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(Bytes(lang, lang + 3), Str("eng"));
      EXPECT_EQ(attributes, NV_BS_RT);
      EXPECT_EQ(list.Count, 3u);  // main, "StdDefaults", volatile
    } else {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      EXPECT_EQ(list.NvStore->FreePtr, list.NvStore->FirstRecord);  // the store stays empty
      EXPECT_EQ(list.Count, 2u);
    }
  }
  // A whole start-up then takes the peer's copy of the memory store over.
  host::Machine m(o);
  m.PowerOn();
  ImageBuilder peerNv(0x30000);
  peerNv.Head(u"FromPeer", kVendor, NVAR_FLAG_RUNTIME, Str("p"));
  m.PeerDriver()->SetNvImage(peerNv.Copy(), 0);
  ASSERT_EQ(m.StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(CommClient(m).Get(u"FromPeer", kVendor).data, Str("p"));
}

TEST(Boot, AResetAskedForByTheBlockIsClearedThere) {
  TempImage image;
  image.Write(DefaultsRegion());
  host::Machine m(Options(image, STORE_FLAG_RESET_DEFAULTS));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.HobStoreFlags() & STORE_FLAG_RESET_DEFAULTS, 0u);
  EXPECT_EQ(m.D().Store.List.StoreFlags & STORE_FLAG_RESET_DEFAULTS, 0u);
  // "Shared" has a default: the reset dropped the main store's value.
  EXPECT_EQ(CommClient(m).Get(u"Shared", kVendor).data, Str("std"));
}

// ---- what start-up publishes ------------------------------------------------------------------

TEST(Boot, PublishesThreeProtocolsOnOneHandleAndTheRuntimeAccessSwitch) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::ProtocolDatabase& smm = m.Fw().Smm();
  auto handles = smm.HandlesFor(SMM_VARIABLE_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(smm.HandlesFor(DRIVER_GUID), handles);
  EXPECT_EQ(smm.HandlesFor(STORE_REPLACEMENT_PROTOCOL_GUID), handles);
  EXPECT_EQ(m.Fw().SmmTables().SizeOf(RUNTIME_ACCESS_CONTROL_GUID), 8u);

  // The SMM interface and the driver's own differ only in SetVariable.
  const VariableServicesProtocol* smmVar = m.SmmVariable();
  const VariableServicesProtocol* own = m.DriverVariable();
  EXPECT_EQ(smmVar->GetVariable, own->GetVariable);
  EXPECT_EQ(smmVar->GetNextVariableName, own->GetNextVariableName);
  EXPECT_EQ(smmVar->QueryVariableInfo, own->QueryVariableInfo);
  EXPECT_NE(smmVar->SetVariable, own->SetVariable);

  // A write through one interface is read through the other and the comm buffer.
  CHAR16 name[] = u"Direct";
  EFI_GUID guid = kVendor;
  UINT8 value[] = {4, 2};
  ASSERT_EQ(smmVar->SetVariable(name, &guid, NV_BS_RT, sizeof value, value), EFI_SUCCESS);
  UINT8 out[2] = {};
  UINTN size = sizeof out;
  UINT32 attributes = 0;
  ASSERT_EQ(own->GetVariable(name, &guid, &attributes, &size, out), EFI_SUCCESS);
  EXPECT_EQ(attributes, NV_BS_RT);
  EXPECT_EQ(CommClient(m).Get(u"Direct", kVendor).data, (Bytes{4, 2}));
}

TEST(Boot, OnlyTheSmmCopyOfTheRuntimeServicesTableIsPatched) {
  TempImage image;
  struct Case {
    host::RuntimeTablePlace place;
    bool patched;
  };
  for (Case c : {Case{host::RuntimeTablePlace::InSmram, true}, Case{host::RuntimeTablePlace::OutsideSmram, false},
                 Case{host::RuntimeTablePlace::None, false}}) {
    SCOPED_TRACE(int(c.place));
    host::MachineOptions o = Options(image);
    o.RuntimeTable = c.place;
    host::Machine m(o);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EFI_RUNTIME_SERVICES* rt = m.SmmRuntimeServices();
    if (c.place == host::RuntimeTablePlace::None) {
      EXPECT_EQ(rt, nullptr);
      continue;
    }
    const VariableServicesProtocol* own = m.DriverVariable();
    if (c.patched) {
      EXPECT_EQ(rt->GetVariable, own->GetVariable);
      EXPECT_EQ(rt->GetNextVariableName, own->GetNextVariableName);
      EXPECT_EQ(rt->SetVariable, own->SetVariable);
      EXPECT_EQ(rt->QueryVariableInfo, own->QueryVariableInfo);
    } else {
      EXPECT_EQ(rt->GetVariable, nullptr);
      EXPECT_EQ(rt->SetVariable, nullptr);
      EXPECT_EQ(rt->QueryVariableInfo, nullptr);
    }
  }
}

TEST(Boot, AFailingReadyFunctionStopsStartUp) {
  TempImage image;
  host::Machine m(Options(image));
  m.PowerOn();
  m.PeerDriver()->SetReadyStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(m.StartDriver(), EFI_DEVICE_ERROR);
  EXPECT_EQ(m.PeerDriver()->ReadyCalls(), 1u);
  EXPECT_EQ(m.SmmVariable(), nullptr);
  // The handler registered before the ready function serves nothing of a
  // driver whose start-up failed.
  CommClient c(m);
  EXPECT_EQ(c.Set(u"AfterFailure", kVendor, NV_BS_RT, Str("x")), EFI_NO_RESPONSE);
  EXPECT_EQ(c.Get(u"AfterFailure", kVendor).status, EFI_NO_RESPONSE);
}

TEST(Boot, WithoutTheValidatorTheDriverStartsAndIgnoresEveryRequest) {
  TempImage image;
  host::MachineOptions o = Options(image);
  o.CommValidator = false;
  host::Machine m(o);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CommClient(m).Set(u"Ignored", kVendor, NV_BS_RT, Str("x")), EFI_NO_RESPONSE);
}

}  // namespace
}  // namespace machinetest
