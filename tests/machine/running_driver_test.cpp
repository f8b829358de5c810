// The running driver on a booted machine: the board hooks in the request
// path, the ready-to-lock notification, the end of boot services, and the
// host parts the machine is made of (CMOS, peer, board service).
#include <gtest/gtest.h>

#include <cstring>

#include "machine_fixture.h"
#include "services/secure_boot_hooks.h"
#include "services/board_hooks.h"
#include "services/set_variable.h"
#include "store/scan.h"
#include "support/host_checks.h"

namespace machinetest {
namespace {

// Boots simulated machines over temporary images and checks what callers see when a request passes
// through the running driver. In the driver tests a machine is built from options, started with
// Boot() or with PowerOn() and StartDriver(), and then driven through a CommClient or through the
// published function pointers. The outcome is read from three sides: the returned status and data,
// the driver state behind D(), and the records kept by the peer, board, flash and firmware parts.
// Order matters, because ready-to-lock and the end of boot services change the answers to the same
// request for the rest of the test. The last group exercises the CMOS, peer and board parts
// themselves, since the driver tests rely on what they report.
const EFI_GUID kVendor = kGuid2;

// ---- the board hooks through the communication buffer ---------------------------------

TEST(RunningDriver, ADroppedBootFlowLeavesTheOldValueAndAnotherIsStored) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  ASSERT_EQ(c.Set(u"BootFlow", BOOT_FLOW_GUID, NV_BS_RT, {2, 0, 0, 0}), EFI_SUCCESS);
  // Byte 1 of the item control decides the fate of a later BootFlow value of 6: with 0 here the
  // write is dropped, with 1 further down it is stored.
  ASSERT_EQ(c.Set(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, NV_BS_RT, Bytes{1, 0, 0}), EFI_SUCCESS);
  // Clears what the two setup writes left behind, so the flags checked below can come only from
  // the dropped write.
  m.PeerDriver()->SyncFlags()[1] = 0;

  // The caller is told the write succeeded although nothing is stored. Only the read that follows,
  // still giving 2, shows the drop.
  EXPECT_EQ(c.Set(u"BootFlow", BOOT_FLOW_GUID, NV_BS_RT, {6, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"BootFlow", BOOT_FLOW_GUID).data, (Bytes{2, 0, 0, 0}));
  // Answered as a write by a hook: the copy-back ran, for both images.
  EXPECT_EQ(m.PeerDriver()->SyncFlags()[1], PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE);

  // The item control still drops a 6 at this point, so storing a 5 shows that the hook looks at
  // the value and does not block the variable as a whole.
  EXPECT_EQ(c.Set(u"BootFlow", BOOT_FLOW_GUID, NV_BS_RT, {5, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"BootFlow", BOOT_FLOW_GUID).data, (Bytes{5, 0, 0, 0}));
  // Once the item control says otherwise, a 6 is stored too.
  ASSERT_EQ(c.Set(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, NV_BS_RT, Bytes{1, 1, 0}), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"BootFlow", BOOT_FLOW_GUID, NV_BS_RT, {6, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"BootFlow", BOOT_FLOW_GUID).data, (Bytes{6, 0, 0, 0}));
}

TEST(RunningDriver, SetupWritesAreReportedToTheBoardAndReadsCarryItsValues) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  Bytes setup(0xCBD, 0);
  // Each byte holds the low byte of its own offset, so a slice reported from a slightly wrong
  // offset would not compare equal. For example, offset 0xCB5 holds 0xB5.
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = uint8_t(i);
  ASSERT_EQ(c.Set(u"Setup", BOARD_SETUP_GUID, NV_BS_RT, setup), EFI_SUCCESS);
  std::vector<UINT64> reported;
  for (const auto& call : m.Board().CheckCalls()) {
    reported.push_back(call.BoardSettingId);
    // The board must be given exactly the bytes written at the offset it is told. Offset plus Size
    // has to stay within the 0xCBD bytes of the variable for this slice to be valid.
    EXPECT_EQ(call.Bytes, Bytes(setup.begin() + call.Offset, setup.begin() + call.Offset + call.Size));
  }
  // The whole list is compared, so a missing, extra, repeated or reordered report fails the test.
  EXPECT_EQ(reported, (std::vector<UINT64>{0x800000000000700Bull, 0x800000000000700Cull, 0x8000000100007009ull,
                                           0x8000000000007011ull, 0x8000000000007012ull, 0x8000000000007013ull,
                                           0x8000000000007014ull, 0x8000000000007017ull}));
  // A refused write (a volatile rewrite of a non-volatile variable) reports nothing.
  m.Board().ClearCalls();
  // The data is the same as before and only the attributes differ, so the refusal comes from the
  // attributes. The empty call list then shows that the board is not told of a write that did not
  // take place.
  EXPECT_EQ(c.Set(u"Setup", BOARD_SETUP_GUID, BS_RT, setup), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(m.Board().CheckCalls().empty());

  // From here the board supplies one byte of its own for this setting. The read must show it at
  // offset 0xCB5 in place of the written 0xB5, with the other bytes as written.
  m.Board().SetValue(0x800000000000700Bull, {0xEE});
  CommGet r = c.Get(u"Setup", BOARD_SETUP_GUID);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  Bytes expected = setup;
  expected[0xCB5] = 0xEE;
  EXPECT_EQ(r.data, expected);
  m.Board().ClearAnswers();
}

TEST(RunningDriver, TheSavedSetupAnswersThroughTheCommunicationBuffer) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  Bytes saved(163);
  // The pattern starts at 0x80 so that a position can be told from its value. The slice expected
  // below, offsets 1 to 81, runs from 0x81 to 0xD1 and leaves out byte 0.
  for (size_t i = 0; i < saved.size(); ++i) saved[i] = uint8_t(0x80 + i);
  ASSERT_EQ(c.Set(u"SaveZORVEXSetup", SAVE_ZORVEX_SETUP_GUID, NV_BS_RT, saved), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"VORNPSWFlagTable", VORN_PSW_FLAG_TABLE_GUID, NV_BS_RT, Bytes{1, 0}), EFI_SUCCESS);
  // The hook answers only a read with a buffer: a size query (no data room)
  // goes on to the store, which holds no "ZORVEXSetup".
  CommGet probe = c.Get(u"ZORVEXSetup", ZORVEX_SETUP_GUID, 0);
  EXPECT_EQ(probe.status, EFI_NOT_FOUND);
  // With 100 bytes of room the 81-byte answer fits, and it is built from the saved variable, since
  // no variable of the requested name was ever written.
  CommGet r = c.Get(u"ZORVEXSetup", ZORVEX_SETUP_GUID, 100);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.attributes, 0x07u);
  EXPECT_EQ(r.data, Bytes(saved.begin() + 1, saved.begin() + 82));
  // 80 bytes of room: the size needed, nothing written past the room.
  CommGet small = c.Get(u"ZORVEXSetup", ZORVEX_SETUP_GUID, 80);
  EXPECT_EQ(small.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.size, 81u);
}

// ---- ready-to-lock and the end of boot services ------------------------------------------

TEST(RunningDriver, ReadyToLockArmsTheLockListAndTheMemoryOverwriteLock) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  ASSERT_EQ(c.Set(u"Locked", kVendor, NV_BS_RT, {1}), EFI_SUCCESS);
  // Accepted before ready-to-lock, and the write on the next line still passes. The same entry is
  // what refuses the write of 3 later on.
  ASSERT_EQ(c.Lock(u"Locked", kVendor), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"Locked", kVendor, NV_BS_RT, {2}), EFI_SUCCESS);  // not enforced yet

  m.ReadyToLock();
  EXPECT_TRUE(m.D().ReadyToLockReached);
  // This test has written neither memory-overwrite variable so far, so both must exist with the
  // value 0 without a caller's help.
  EXPECT_EQ(c.Get(u"MemoryOverwriteRequestControlLock", MOR_LOCK_GUID).data, Bytes{0});
  EXPECT_EQ(c.Get(u"MemoryOverwriteRequestControl", MOR_CONTROL_GUID).data, Bytes{0});
  EXPECT_EQ(c.Set(u"Locked", kVendor, NV_BS_RT, {3}), EFI_WRITE_PROTECTED);
  // The lock list takes no new entries after ready-to-lock, even for a variable that does not
  // exist.
  EXPECT_EQ(c.Lock(u"Other", kVendor), EFI_ACCESS_DENIED);
  // Other SMM drivers are exempt through the SMM interface.
  const VariableServicesProtocol* smm = m.SmmVariable();
  CHAR16 name[] = u"Locked";
  EFI_GUID guid = kVendor;
  UINT8 value = 4;
  EXPECT_EQ(smm->SetVariable(name, &guid, NV_BS_RT, 1, &value), EFI_SUCCESS);
  // The stored value was 2, because the write of 3 was refused. A 4 can therefore have come only
  // through the SMM interface.
  EXPECT_EQ(c.Get(u"Locked", kVendor).data, Bytes{4});
  // The memory-overwrite lock is armed.
  ASSERT_EQ(c.Set(u"MemoryOverwriteRequestControlLock", MOR_LOCK_GUID, NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(c.Set(u"MemoryOverwriteRequestControl", MOR_CONTROL_GUID, NV_BS_RT, {1}), EFI_ACCESS_DENIED);
}

TEST(RunningDriver, TheEndOfBootServicesHidesBootServiceVariables) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  ASSERT_EQ(c.Set(u"Bs", kVendor, NV_BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"Rt", kVendor, NV_BS_RT, {2}), EFI_SUCCESS);
  // Checked before the transition as well, so that the flag found set afterwards is known to have
  // been set by it.
  EXPECT_FALSE(m.D().Startup.LibraryBootServicesEnded);
  ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(m.D().BootServicesEnded);
  EXPECT_TRUE(m.D().Startup.LibraryBootServicesEnded);
  // The name index stays, so that the operating system's lookups do not walk
  // the stores; it finds hidden variables as the walk does, and they stay hidden.
  EXPECT_NE(m.D().Store.Index, nullptr);
  EXPECT_EQ(c.Get(u"Bs", kVendor).status, EFI_NOT_FOUND);
  EXPECT_EQ(c.Get(u"Rt", kVendor).data, Bytes{2});
  EXPECT_EQ(c.Set(u"Rt", kVendor, NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(c.Get(u"Rt", kVendor).data, Bytes{3});
  // The variable is hidden, yet the write is not treated as creating a new one: attributes without
  // runtime access are refused once boot services have ended.
  EXPECT_EQ(c.Set(u"Bs", kVendor, NV_BS, {4}), EFI_INVALID_PARAMETER);
  size_t bs = 0, rt = 0;
  // Counts matches instead of stopping at the first. "Rt" was rewritten above, so a superseded
  // record that still showed up in the listing would make the count 2.
  for (const CommName& n : c.List()) {
    bs += n.name == u"Bs";
    rt += n.name == u"Rt";
  }
  EXPECT_EQ(bs, 0u);
  EXPECT_EQ(rt, 1u);
  EXPECT_TRUE(m.Fw().Faults().Entries().empty());  // no boot service called after their end
}

TEST(RunningDriver, RequestsGiveEveryPrivateCopyBack) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  // Taken after the client exists, so that only what the requests allocate is compared.
  auto before = m.Fw().Snapshot();
  ASSERT_EQ(c.Set(u"Copy", kVendor, NV_BS_RT, Bytes(300, 1)), EFI_SUCCESS);
  (void)c.Get(u"Copy", kVendor);
  (void)c.List();
  (void)c.Query(NV_BS_RT);
  (void)c.Set(u"Copy", kVendor, BS_RT, {1});  // refused
  EXPECT_NO_LEAKS_SINCE(m.Fw(), before);
}

TEST(RunningDriver, AFailedStartUpGivesTheSmramDescriptorsBack) {
  TempImage image;
  host::MachineOptions o = Options(image);
  // Without a peer the start-up fails partway with EFI_NOT_FOUND, which is the path where the
  // SMRAM descriptors have to be released.
  o.Peer = false;
  host::Machine m(o);
  EXPECT_EQ(m.Boot(), EFI_NOT_FOUND);
  EXPECT_EQ(m.D().Startup.SmramRanges, nullptr);
  EXPECT_EQ(m.BootStatus(), EFI_NOT_FOUND);
}

// Takes the place of a single platform operation, so its signature has to match that member of
// PlatformOps.
EFI_STATUS RefuseConfigurationTable(void*, const EFI_GUID*, void*, UINTN) { return EFI_OUT_OF_RESOURCES; }

// The last step of start-up fails after the runtime-services table was
// patched and the protocols installed: whatever was published answers
// EFI_NOT_READY, and nothing reaches the stores.
TEST(RunningDriver, AStartUpThatFailsLateLeavesNothingThatAnswersAsADriver) {
  TempImage image;
  PlatformOps ops{};  // outlives the machine, whose driver uses it
  host::Machine m(Options(image));
  // Power-on and driver start are separate steps here, because the platform table must be swapped
  // after the firmware exists and before the driver uses it.
  m.PowerOn();
  // Copies the working operations first and then replaces one, so start-up runs normally up to the
  // refused call.
  ops = *m.Fw().Ops();
  ops.SmmInstallConfigurationTable = RefuseConfigurationTable;
  m.D().Platform = &ops;
  ASSERT_EQ(m.StartDriver(), EFI_OUT_OF_RESOURCES);
  // Start-up may have used the flash. Resetting here makes the zero write and erase counts at the
  // end speak only for the requests below.
  m.FlashPart()->ResetCounters();
  // The function pointers called below take no machine argument, so the machine has to be selected
  // beforehand.
  m.Select();

  CHAR16 name[] = u"Probe";
  EFI_GUID guid = kVendor;
  UINT8 value = 1;
  UINT32 attributes = 0;
  UINTN size = 1;
  UINT64 maximum = 0, remaining = 0, largest = 0;
  // One row for each place where the variable functions were published. The field types come from
  // the protocol, so the runtime-services functions must have the same signatures to be stored
  // here.
  struct Published {
    const char* what;
    decltype(VariableServicesProtocol::GetVariable) get;
    decltype(VariableServicesProtocol::GetNextVariableName) next;
    decltype(VariableServicesProtocol::SetVariable) set;
    decltype(VariableServicesProtocol::QueryVariableInfo) query;
  };
  ASSERT_NE(m.SmmVariable(), nullptr);
  ASSERT_NE(m.DriverVariable(), nullptr);
  ASSERT_NE(m.SmmRuntimeServices(), nullptr);
  const EFI_RUNTIME_SERVICES& rt = *m.SmmRuntimeServices();
  const Published published[] = {
      {"SMM variable protocol", m.SmmVariable()->GetVariable, m.SmmVariable()->GetNextVariableName,
       m.SmmVariable()->SetVariable, m.SmmVariable()->QueryVariableInfo},
      {"driver's protocol", m.DriverVariable()->GetVariable, m.DriverVariable()->GetNextVariableName,
       m.DriverVariable()->SetVariable, m.DriverVariable()->QueryVariableInfo},
      {"SMM runtime services", rt.GetVariable, rt.GetNextVariableName, rt.SetVariable, rt.QueryVariableInfo},
  };
  for (const Published& p : published) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(p.set(name, &guid, NV_BS_RT, 1, &value), EFI_NOT_READY);
    EXPECT_EQ(p.get(name, &guid, &attributes, &size, &value), EFI_NOT_READY);
    // The size is an in-out parameter, so it is set again on each pass. For u"Probe" it is 12
    // bytes: five characters and the terminator, two bytes each.
    UINTN nameSize = sizeof name;
    EXPECT_EQ(p.next(&nameSize, name, &guid), EFI_NOT_READY);
    EXPECT_EQ(p.query(NV_BS_RT, &maximum, &remaining, &largest), EFI_NOT_READY);
  }
  const StoreReplacementProtocol* replacement = m.StoreReplacement();
  ASSERT_NE(replacement, nullptr);
  Bytes caller(kAreaSize, 0xFF);
  EXPECT_EQ(replacement->MergeIntoImage(replacement, caller.data(), caller.size(), true), EFI_NOT_READY);
  EXPECT_EQ(replacement->SwitchFlashAreas(replacement, m.MainArea(), 0, kAreaSize), EFI_NOT_READY);
  CommClient c(m);
  // The communication buffer gets no answer at all, unlike the published functions, which are
  // still callable and return EFI_NOT_READY.
  EXPECT_EQ(c.Set(u"Probe", kVendor, NV_BS_RT, {1}), EFI_NO_RESPONSE);
  m.ReadyToLock();
  EXPECT_FALSE(m.D().ReadyToLockReached);
  EXPECT_EQ(m.FlashPart()->Stats().CallsOf(host::Flash::Op::Write), 0u);
  EXPECT_EQ(m.FlashPart()->Stats().CallsOf(host::Flash::Op::Erase), 0u);
}

TEST(RunningDriver, CompactMainStoreLeavesOneRecordPerVariable) {
  TempImage image;
  host::Machine m(Options(image));
  EXPECT_EQ(m.CompactMainStore(), EFI_NOT_STARTED);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  CommClient c(m);
  for (UINT8 i = 0; i < 10; ++i) ASSERT_EQ(c.Set(u"Often", kVendor, NV_BS_RT, Bytes(100, i)), EFI_SUCCESS);
  ASSERT_EQ(c.Set(u"Dropped", kVendor, NV_BS_RT, {1}), EFI_SUCCESS);
  ASSERT_EQ(c.Delete(u"Dropped", kVendor), EFI_SUCCESS);
  // A reference to the driver's own store, not a copy, so FreePtr shows the effect of the
  // compaction. It is not used after the second boot.
  const VarStore& nv = *m.D().Store.List.NvStore;
  const UINT8* before = nv.FreePtr;
  auto snapshot = m.Fw().Snapshot();
  ASSERT_EQ(m.CompactMainStore(), EFI_SUCCESS);
  EXPECT_NO_LEAKS_SINCE(m.Fw(), snapshot);
  // The free space must begin lower than before: nine superseded values of "Often" and the deleted
  // "Dropped" no longer take up room.
  EXPECT_LT(nv.FreePtr, before);
  EXPECT_EQ(c.Get(u"Often", kVendor).data, Bytes(100, 9));
  EXPECT_EQ(c.Get(u"Dropped", kVendor).status, EFI_NOT_FOUND);
  size_t records = 0;
  // Walks the raw records, because reads by name would not reveal superseded or deleted ones. The
  // null check ends the walk when NextRecord yields no further record.
  for (UINT8* r = nv.FirstRecord; r != nullptr && r < nv.FreePtr; r = NextRecord(r, nv)) ++records;
  EXPECT_EQ(records, 1u);
  // A new start-up must accept the compacted store and find the last value, which shows that the
  // result does not live in the driver's memory alone.
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CommClient(m).Get(u"Often", kVendor).data, Bytes(100, 9));
}

// ---- the Secure Boot key hook claims any image-security name -----------------------------------

TEST(RunningDriver, TheKeyHookClaimsEveryImageSecurityName) {
  TempImage image;
  host::Machine m(Options(image));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  const Bytes notAnAuthentication(40, 0);
  m.Select();
  // The core write's own refusal comes back (its attribute rules know no such
  // name): the hook took the request over instead of leaving it to the chain.
  EXPECT_EQ(SecureBootKeySetHook(m.D(), u"anyname", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27,
                                 notAnAuthentication.size(), notAnAuthentication.data()),
            EFI_INVALID_PARAMETER);
  // The attributes 0x27 are non-volatile, boot service, runtime and time-based authenticated. They
  // suit "db", so the request gets past the attribute rules and fails on its contents instead.
  EXPECT_EQ(SecureBootKeySetHook(m.D(), u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27,
                                 notAnAuthentication.size(), notAnAuthentication.data()),
            EFI_SECURITY_VIOLATION);
  // The name alone is not enough: "PK" under another GUID is not claimed, and EFI_UNSUPPORTED
  // leaves the request to others.
  EXPECT_EQ(SecureBootKeySetHook(m.D(), u"PK", &kVendor, 0x27, notAnAuthentication.size(),
                                 notAnAuthentication.data()),
            EFI_UNSUPPORTED);
}

// ---- the host parts ------------------------------------------------------------------------------

TEST(HostParts, TheCmosKeepsItsRegistersAcrossPowerCycles) {
  TempImage image;
  host::Machine m(Options(image));
  m.PowerOn();
  host::PortBus& ports = m.Fw().Ports();
  ports.Write8(0x70, 0x80 | 0x78);  // NMI masked, register 0x78
  ports.Write8(0x71, 0x04);
  EXPECT_TRUE(m.CmosRam().NmiMasked());
  EXPECT_EQ(m.CmosRam().Register(0x78), 0x04);
  EXPECT_EQ(ports.Read8(0x70), 0xFF);  // the index port is write-only
  m.PowerOff();
  m.PowerOn();
  // Bit 7 of the index port is the NMI mask and the lower seven bits select the register. Writing
  // 0x78 without 0x80 selects the same register as before and also lifts the mask.
  m.Fw().Ports().Write8(0x70, 0x78);
  EXPECT_EQ(m.Fw().Ports().Read8(0x71), 0x04);
  EXPECT_FALSE(m.CmosRam().NmiMasked());
}

TEST(HostParts, ThePeersMailBoxNamesItsRecordsSyncBytesAndReadyFunction) {
  host::Peer peer(0x4000, 96);
  MailBoxData mb = peer.MailBox();
  const UINT8* list = reinterpret_cast<const UINT8*>(mb.PeerStoreList);
  EXPECT_EQ(list, reinterpret_cast<const UINT8*>(&peer.List()));
  // The store pointers are read at fixed byte offsets, eight bytes apart, so a change in the
  // layout of the list fails here even if its members still agree with each other.
  const VarStore* nv = reinterpret_cast<const VarStore*>(ReadU64(list + 0x2E0));
  const VarStore* vol = reinterpret_cast<const VarStore*>(ReadU64(list + 0x2E8));
  EXPECT_EQ(nv->Begin, peer.NvImage());
  EXPECT_EQ(nv->Size, 0x4000u);
  EXPECT_EQ(nv->HeaderSize, 96u);
  EXPECT_EQ(vol->Begin, peer.VolatileImage());
  EXPECT_EQ(vol->Size, host::Peer::kVolatileSize);
  EXPECT_EQ(mb.PeerSyncFlags, reinterpret_cast<uintptr_t>(peer.SyncFlags()));
  peer.SetReadyStatus(EFI_NOT_READY);
  // The mailbox carries the function as a plain integer, so it is cast back before the call. The
  // answer is the status set just before, and the call is counted.
  EXPECT_EQ(reinterpret_cast<PeerReadyFunction>(mb.PeerReadyFunction)(), EFI_NOT_READY);
  EXPECT_EQ(peer.ReadyCalls(), 1u);
  // Two peers reach their own ready functions.
  host::Peer other(0x4000, 96);
  EXPECT_NE(other.ReadyFunction(), peer.ReadyFunction());
  // The second peer still answers with its default, though the first was set to EFI_NOT_READY, so
  // neither status nor call count is shared.
  EXPECT_EQ(other.ReadyFunction()(), EFI_SUCCESS);
  EXPECT_EQ(other.ReadyCalls(), 1u);
  EXPECT_EQ(peer.ReadyCalls(), 1u);
}

TEST(HostParts, TheBoardServiceAnswersWhatATestSets) {
  host::BoardSettings board;
  BoardSettingsService* svc = board.Service();
  const BoardVariableRow& row = BoardVariableTable[0];
  const void* value = nullptr;
  UINT64 size = 0;
  EXPECT_EQ(svc->GetSetting(&row, &value, &size), EFI_NOT_FOUND);
  board.SetValue(row.BoardSettingId, {7});
  ASSERT_EQ(svc->GetSetting(&row, &value, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(*static_cast<const UINT8*>(value), 7);
  // A set status takes precedence over the value given earlier, so a failing read can be simulated
  // without removing the value.
  board.SetGetStatus(row.BoardSettingId, EFI_DEVICE_ERROR);
  EXPECT_EQ(svc->GetSetting(&row, &value, &size), EFI_DEVICE_ERROR);
  UINT8 bytes[] = {1};
  EXPECT_EQ(svc->CheckSetting(&row, bytes, 1), EFI_SUCCESS);
  board.SetCheckStatus(row.BoardSettingId, EFI_WRITE_PROTECTED);
  EXPECT_EQ(svc->CheckSetting(&row, bytes, 1), EFI_WRITE_PROTECTED);
  // Refused checks are recorded like accepted ones; entry 1 is the call that got
  // EFI_WRITE_PROTECTED.
  ASSERT_EQ(board.CheckCalls().size(), 2u);
  EXPECT_EQ(board.CheckCalls()[1].Bytes, Bytes{1});
  host::BoardSettings second;
  EXPECT_NE(second.Service(), svc);
}

}  // namespace
}  // namespace machinetest
