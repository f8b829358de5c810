// Protocol databases, notifications, boot-service calls, configuration tables, SMI handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/platform.h"
#include "support/host_checks.h"

namespace {

using host::Firmware;

// Checks the simulated firmware of the host platform, mainly by calling its services through the
// PlatformOps table as a driver would and then comparing the results with what the firmware's own
// model objects report. Each fixture test starts from a new Firmware, so databases, tables and
// handler lists filled by one test do not reach the next. Callbacks are plain functions without a
// user pointer, so they write into file-level vectors, which outlive a test and have to be emptied
// before use. Several tests take a memory snapshot first and compare against it after the calls,
// so the order of setup, snapshot and call matters.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// Differs from kGuidA in the last byte alone, so a lookup that compared just part of the GUID
// would mix the two up and fail these tests.
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

// What the notification functions saw; the functions are plain EFIAPI
// pointers as the core registers them, so they report through this.
struct Seen {
  // Points at a string literal, so it stays valid after the callback returns; the tests compare it
  // by content.
  const char* who;
  EFI_GUID protocol;
  void* interface;
  EFI_HANDLE handle;
};
// Entries are appended in call order, which is how the tests prove the order of notifications.
std::vector<Seen> gSeen;
// Lets NotifyChain reach the firmware under test, since a notification receives no context
// argument. It points at the running fixture's member, so it is valid only while that test runs.
Firmware* gFw = nullptr;
// Two objects used for their distinct addresses; their values are not read.
int gIfaceA = 1, gIfaceB = 2;

// Copies the GUID instead of keeping the pointer, so the record does not depend on how long the
// caller's GUID lives.
EFI_STATUS EFIAPI NotifyOne(const EFI_GUID* p, void* i, EFI_HANDLE h) {
  gSeen.push_back({"one", *p, i, h});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NotifyTwo(const EFI_GUID* p, void* i, EFI_HANDLE h) {
  gSeen.push_back({"two", *p, i, h});
  return EFI_SUCCESS;
}
// On A, installs B: notifications nest.
EFI_STATUS EFIAPI NotifyChain(const EFI_GUID* p, void* i, EFI_HANDLE h) {
  // Recorded before the nested install, so "chain" stands ahead of whatever the notifications for
  // B add.
  gSeen.push_back({"chain", *p, i, h});
  // A null handle asks the install to create a new one, so B does not land on the handle that A
  // was installed on.
  EFI_HANDLE nh = nullptr;
  const PlatformOps* ops = gFw->Ops();
  return ops->SmmInstallProtocolInterface(ops->Context, &nh, &kGuidB, &gIfaceB);
}

// GoogleTest builds a new fixture object for each test, which gives each one its own Firmware. The
// member order matters: ops is initialised from fw, so fw has to be declared first.
class Protocols : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vector is global and would otherwise still hold the records of the preceding test.
    gSeen.clear();
    gFw = &fw;
  }
  Firmware fw;
  const PlatformOps* ops = fw.Ops();
};

TEST_F(Protocols, InstallLocateAndHandleRules) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(ops->SmmInstallProtocolInterface(ops->Context, &h, &kGuidA, &gIfaceA), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  // A second protocol on the same handle; the same one twice is refused.
  EFI_HANDLE same = h;
  // Works on a copy of the handle, so the next check can tell whether the call replaced it; a
  // non-null handle must come back unchanged.
  EXPECT_EQ(ops->SmmInstallProtocolInterface(ops->Context, &same, &kGuidB, &gIfaceB), EFI_SUCCESS);
  EXPECT_EQ(same, h);
  // The interface pointer differs from the one installed before, yet the call is refused: handle
  // and GUID together must be unique, whatever the interface.
  EXPECT_EQ(ops->SmmInstallProtocolInterface(ops->Context, &same, &kGuidA, &gIfaceB), EFI_INVALID_PARAMETER);
  // A handle the database never made is refused.
  int bogus;
  // A valid, non-null address that no install returned, so the refusal has to come from looking
  // the handle up and not from a null check.
  EFI_HANDLE wrong = &bogus;
  EXPECT_EQ(ops->SmmInstallProtocolInterface(ops->Context, &wrong, &kGuidA, &gIfaceA), EFI_INVALID_PARAMETER);

  void* found = nullptr;
  EXPECT_EQ(ops->SmmLocateProtocol(ops->Context, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &gIfaceA);
  // A later instance on another handle does not shadow the first.
  EFI_HANDLE h2 = fw.Smm().InstallNew(kGuidA, &gIfaceB);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(ops->SmmLocateProtocol(ops->Context, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &gIfaceA);
  // Handles are listed in order of installation, which is also why locating the protocol gives the
  // first one.
  EXPECT_EQ(fw.Smm().HandlesFor(kGuidA), (std::vector<EFI_HANDLE>{h, h2}));
  // Uninstalling the first makes the second the answer.
  EXPECT_EQ(fw.Smm().Uninstall(h, kGuidA), EFI_SUCCESS);
  EXPECT_EQ(ops->SmmLocateProtocol(ops->Context, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &gIfaceB);
  EXPECT_TRUE(fw.Smm().IsHandle(h));  // still carries B
  EXPECT_EQ(fw.Smm().Uninstall(h, kGuidB), EFI_SUCCESS);
  EXPECT_FALSE(fw.Smm().IsHandle(h));  // its last protocol is gone
  EXPECT_EQ(fw.Smm().Uninstall(h2, kGuidA), EFI_SUCCESS);
  // With both instances gone the lookup fails and also clears the output, which still held gIfaceB
  // from the call before.
  EXPECT_EQ(ops->SmmLocateProtocol(ops->Context, &kGuidA, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  // A tag protocol with no interface is found, with a null interface.
  fw.Smm().InstallNew(kGuidB, nullptr);
  // Preset to a non-null address, so the null seen below must have been written by the successful
  // call.
  found = &bogus;
  EXPECT_EQ(ops->SmmLocateProtocol(ops->Context, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);

  // The SMM and boot-services databases are separate.
  EXPECT_EQ(ops->LocateProtocol(ops->Context, &kGuidB, &found), EFI_NOT_FOUND);
}

TEST_F(Protocols, NotificationsRunForLaterInstallsInRegistrationOrder) {
  // The handle is not needed later; the install is here to show that registering does not replay
  // protocols that already exist.
  EFI_HANDLE early = fw.Smm().InstallNew(kGuidA, &gIfaceB);  // before any registration
  ASSERT_EQ(ops->SmmRegisterProtocolNotify(ops->Context, &kGuidA, NotifyOne), EFI_SUCCESS);
  ASSERT_EQ(ops->SmmRegisterProtocolNotify(ops->Context, &kGuidA, NotifyTwo), EFI_SUCCESS);
  ASSERT_EQ(ops->SmmRegisterProtocolNotify(ops->Context, &kGuidB, NotifyOne), EFI_SUCCESS);
  EXPECT_EQ(ops->SmmRegisterProtocolNotify(ops->Context, &kGuidA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gSeen.empty()) << "an install made before registering must not notify";
  (void)early;

  EFI_HANDLE h = nullptr;
  ASSERT_EQ(ops->SmmInstallProtocolInterface(ops->Context, &h, &kGuidA, &gIfaceA), EFI_SUCCESS);
  // Two records, not three: NotifyOne is also registered for B, and that registration must stay
  // silent for an install of A.
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_STREQ(gSeen[0].who, "one");
  EXPECT_STREQ(gSeen[1].who, "two");
  for (const Seen& s : gSeen) {
    EXPECT_TRUE(host::SameGuid(s.protocol, kGuidA));
    EXPECT_EQ(s.interface, &gIfaceA);
    EXPECT_EQ(s.handle, h);
  }
  // A boot-services install of the same GUID does not reach SMM notifications.
  fw.Boot().InstallNew(kGuidA, &gIfaceA);
  // The count is still the two from the SMM install, so the boot-services install added nothing.
  EXPECT_EQ(gSeen.size(), 2u);
}

// Installing A runs NotifyChain, which installs B from inside the callback, and that runs
// NotifyTwo. The firmware therefore has to cope with its database growing while it is still
// notifying.
TEST_F(Protocols, NotificationMayInstallAndNotifyFurther) {
  ASSERT_EQ(ops->SmmRegisterProtocolNotify(ops->Context, &kGuidA, NotifyChain), EFI_SUCCESS);
  ASSERT_EQ(ops->SmmRegisterProtocolNotify(ops->Context, &kGuidB, NotifyTwo), EFI_SUCCESS);
  fw.Smm().InstallNew(kGuidA, &gIfaceA);
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_STREQ(gSeen[0].who, "chain");
  EXPECT_STREQ(gSeen[1].who, "two");
  // The second record carries the interface of the nested install of B, not the gIfaceA that
  // started the chain.
  EXPECT_EQ(gSeen[1].interface, &gIfaceB);
}

TEST_F(Protocols, BootServicesLocateHandlesAndGiveTheBufferBack) {
  EFI_HANDLE h1 = fw.Boot().InstallNew(kGuidA, &gIfaceA);
  EFI_HANDLE h2 = fw.Boot().InstallNew(kGuidA, &gIfaceB);
  // Taken after the installs, so memory they may have used does not count and the handle array is
  // the one new allocation.
  auto before = fw.Snapshot();

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(ops->LocateHandleBuffer(ops->Context, &kGuidA, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  // The array is boot-services pool the caller must give back.
  EXPECT_FALSE(fw.Mem().InSmram(handles));
  ASSERT_EQ(fw.Mem().OutstandingSince(before).size(), 1u);
  EXPECT_EQ(fw.Mem().OutstandingSince(before)[0].Kind, host::MemKind::BootPool);
  void* iface = nullptr;
  EXPECT_EQ(ops->HandleProtocol(ops->Context, handles[1], &kGuidA, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceB);
  // The handle is valid but carries just A, so the answer is EFI_UNSUPPORTED and not the
  // EFI_NOT_FOUND that a failed search gives.
  EXPECT_EQ(ops->HandleProtocol(ops->Context, handles[1], &kGuidB, &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(ops->FreePool(ops->Context, handles), EFI_SUCCESS);
  EXPECT_NO_LEAKS_SINCE(fw, before);

  // Nothing found: no buffer is made.
  EXPECT_EQ(ops->LocateHandleBuffer(ops->Context, &kGuidB, &count, &handles), EFI_NOT_FOUND);
  // Both outputs are overwritten on failure: count was 2 and handles still held the freed array,
  // which a caller could otherwise use or free again.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(handles, nullptr);
  // No memory for the array.
  fw.Mem().FailNthAllocation(1);
  // GUID A does have two handles, so the search succeeds and the failure comes from allocating the
  // result array.
  EXPECT_EQ(ops->LocateHandleBuffer(ops->Context, &kGuidA, &count, &handles), EFI_OUT_OF_RESOURCES);
  EXPECT_NO_LEAKS_SINCE(fw, before);
}

TEST_F(Protocols, BootServicesEndAtExitBootServices) {
  fw.Boot().InstallNew(kGuidA, &gIfaceA);
  ASSERT_EQ(ops->SmmRegisterProtocolNotify(ops->Context, &host::SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, NotifyOne),
            EFI_SUCCESS);
  void* pending;
  // Allocated while boot services still exist, so that the later FreePool is refused because of
  // the timing and not because of a bad pointer.
  ASSERT_EQ(fw.Mem().AllocatePool(host::MemKind::BootPool, EfiBootServicesData, 8, &pending), EFI_SUCCESS);

  fw.ExitBootServices();
  ASSERT_EQ(gSeen.size(), 1u);  // SMM code hears of it through its notification
  EXPECT_TRUE(fw.BootServicesEnded());
  // Taken after the exit and before the three refused calls, so the checks below see just what
  // those calls caused.
  auto before = fw.Snapshot();
  void* iface = nullptr;
  UINTN count;
  EFI_HANDLE* handles;
  EXPECT_EQ(ops->LocateProtocol(ops->Context, &kGuidA, &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(ops->LocateHandleBuffer(ops->Context, &kGuidA, &count, &handles), EFI_UNSUPPORTED);
  EXPECT_EQ(ops->FreePool(ops->Context, pending), EFI_UNSUPPORTED);
  // Each of the three late calls leaves one fault entry in addition to its error status, in call
  // order.
  EXPECT_EQ(fw.Faults().Count(), 3u);
  EXPECT_NE(fw.Faults().Entries()[0].find("LocateProtocol called after ExitBootServices"), std::string::npos);
  // Between the snapshot and this check lie just the three refused calls, and they are enough to
  // make it fail. A test using this check therefore also notices boot services called too late.
  EXPECT_FALSE(NoLeaksSince(fw, before));
  // SMM services go on.
  void* p;
  EXPECT_EQ(ops->SmmAllocatePool(ops->Context, EfiRuntimeServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(ops->SmmFreePool(ops->Context, p), EFI_SUCCESS);
}

TEST_F(Protocols, ConfigurationTablesInstallReplaceAndRemove) {
  int t1 = 0, t2 = 0;
  EXPECT_EQ(ops->SmmFindConfigurationTable(ops->Context, &kGuidA), nullptr);
  EXPECT_EQ(ops->SmmInstallConfigurationTable(ops->Context, &kGuidA, &t1, 8), EFI_SUCCESS);
  EXPECT_EQ(ops->SmmFindConfigurationTable(ops->Context, &kGuidA), &t1);
  EXPECT_EQ(fw.SmmTables().SizeOf(kGuidA), 8u);
  // The same GUID again replaces both pointer and size; the count of 1 below shows that no second
  // entry was added.
  EXPECT_EQ(ops->SmmInstallConfigurationTable(ops->Context, &kGuidA, &t2, 4), EFI_SUCCESS);
  EXPECT_EQ(ops->SmmFindConfigurationTable(ops->Context, &kGuidA), &t2);
  EXPECT_EQ(fw.SmmTables().Count(), 1u);
  // A null table means removal, so removing the same GUID a second time has nothing to find and
  // reports that.
  EXPECT_EQ(ops->SmmInstallConfigurationTable(ops->Context, &kGuidA, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(ops->SmmFindConfigurationTable(ops->Context, &kGuidA), nullptr);
  EXPECT_EQ(ops->SmmInstallConfigurationTable(ops->Context, &kGuidA, nullptr, 0), EFI_NOT_FOUND);
  // The system table is another one, and holds the DXE services table from the start.
  EXPECT_EQ(ops->FindSystemConfigurationTable(ops->Context, &kGuidA), nullptr);
  EXPECT_NE(ops->FindSystemConfigurationTable(ops->Context, &DXE_SERVICES_TABLE_GUID), nullptr);
  EXPECT_EQ(ops->SmmFindConfigurationTable(ops->Context, &DXE_SERVICES_TABLE_GUID), nullptr);
}

// The SMI handlers under a GUID get the buffer and its size as given.
struct SmiSeen {
  EFI_HANDLE dispatch;
  // The pointer as the handler received it, compared with the caller's array to show that the
  // buffer is passed through and not copied.
  void* buffer;
  // The size on entry, saved before the handler may change it through the pointer.
  UINTN size;
};
std::vector<SmiSeen> gSmi;
EFI_STATUS EFIAPI HandlerSmall(EFI_HANDLE dispatch, const void*, void* buffer, UINTN* size) {
  gSmi.push_back({dispatch, buffer, *size});
  *size = 4;  // a handler may answer a new size
  return EFI_SUCCESS;
}
// Leaves the size alone and returns an error, to show that a handler's status travels back to
// whoever raised the SMI.
EFI_STATUS EFIAPI HandlerRefuse(EFI_HANDLE dispatch, const void*, void* buffer, UINTN* size) {
  gSmi.push_back({dispatch, buffer, *size});
  return EFI_ACCESS_DENIED;
}

TEST_F(Protocols, RaisingAnSmiCallsTheHandlersOfItsGuid) {
  // The fixture empties gSeen but not this vector, so the test does it itself.
  gSmi.clear();
  EFI_HANDLE d1 = nullptr, d2 = nullptr;
  ASSERT_EQ(ops->SmiHandlerRegister(ops->Context, HandlerSmall, &kGuidA, &d1), EFI_SUCCESS);
  ASSERT_EQ(ops->SmiHandlerRegister(ops->Context, HandlerRefuse, &kGuidB, &d2), EFI_SUCCESS);
  EXPECT_EQ(ops->SmiHandlerRegister(ops->Context, nullptr, &kGuidB, &d2), EFI_INVALID_PARAMETER);
  EXPECT_NE(d1, d2);

  uint8_t buffer[32] = {};
  UINTN size = sizeof buffer;
  EXPECT_EQ(fw.RaiseSmi(kGuidA, buffer, &size), EFI_SUCCESS);
  ASSERT_EQ(gSmi.size(), 1u);
  EXPECT_EQ(gSmi[0].dispatch, d1);
  EXPECT_EQ(gSmi[0].buffer, buffer);
  EXPECT_EQ(gSmi[0].size, 32u);
  // The handler saw 32 on entry and wrote 4, and the caller's variable has to show that answer.
  EXPECT_EQ(size, 4u);

  size = 8;
  EXPECT_EQ(fw.RaiseSmi(kGuidB, buffer, &size), EFI_ACCESS_DENIED);
  EXPECT_EQ(gSmi.size(), 2u);
  constexpr EFI_GUID kNobody = {0x99, 0, 0, {0}};
  EXPECT_EQ(fw.RaiseSmi(kNobody, buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(fw.Smi().Unregister(d1), EFI_SUCCESS);
  EXPECT_EQ(fw.RaiseSmi(kGuidA, buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(gSmi.size(), 2u);
  // Raised counts attempts, not handler runs: four SMIs were raised, two of them with no handler,
  // which is why gSmi holds just two records.
  EXPECT_EQ(fw.Smi().Raised(), 4u);
}

TEST_F(Protocols, MemorySpaceDescriptorComesFromTheMapWhileDxeServicesExist) {
  // Covers 0xFF000000 up to and including 0xFFFFFFFF, so it ends exactly at 4 GiB.
  ASSERT_TRUE(fw.MemorySpace().Add(0xFF000000, 0x1000000));
  EXPECT_FALSE(fw.MemorySpace().Add(0xFFF00000, 0x10000));            // overlaps
  // The base plus 0x20000 passes 2^64 and comes out as 0x10000, so an end computed without an
  // overflow check would look smaller than the base.
  EXPECT_FALSE(fw.MemorySpace().Add(0xFFFFFFFFFFFF0000ull, 0x20000));  // wraps
  EXPECT_FALSE(fw.MemorySpace().Add(0x1000, 0));
  ASSERT_TRUE(fw.MemorySpace().Add(0xFE000000, 0x1000000));  // right below: touches, no overlap

  struct Case {
    EFI_PHYSICAL_ADDRESS address;
    EFI_STATUS status;
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length;
  };
  // Probes the middle, first and last byte of the upper range, then 0xFEFFFFFF, the last byte of
  // the lower one. 0x100000000 is one past the upper range, which shows that the end is exclusive.
  const Case cases[] = {
      {0xFF800000, EFI_SUCCESS, 0xFF000000, 0x1000000},
      {0xFF000000, EFI_SUCCESS, 0xFF000000, 0x1000000},
      {0xFFFFFFFF, EFI_SUCCESS, 0xFF000000, 0x1000000},
      {0xFEFFFFFF, EFI_SUCCESS, 0xFE000000, 0x1000000},
      {0x100000000, EFI_NOT_FOUND, 0, 0},
      {0, EFI_NOT_FOUND, 0, 0},
  };
  for (const Case& c : cases) {
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    EXPECT_EQ(ops->GetMemorySpaceDescriptor(ops->Context, c.address, &base, &length), c.status) << c.address;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(length, c.length);
  }
  EFI_PHYSICAL_ADDRESS base;
  UINT64 length;
  // Installing null removes the table. The ranges are still in the map, but the descriptor call
  // now refuses an address that it answered a moment ago.
  fw.SystemTables().Install(DXE_SERVICES_TABLE_GUID, nullptr);
  EXPECT_EQ(ops->GetMemorySpaceDescriptor(ops->Context, 0xFF800000, &base, &length), EFI_UNSUPPORTED);
}

TEST_F(Protocols, RuntimeVariablesHoldTheMailboxWithUefiRules) {
  constexpr EFI_GUID kDriver = {0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
  std::vector<uint8_t> mailbox(24);
  for (size_t i = 0; i < mailbox.size(); ++i) mailbox[i] = uint8_t(i);
  fw.Runtime().Put(u"NvramMailBox", kDriver, 0x07, mailbox);

  uint8_t buf[24] = {};
  // One byte short of the 24 stored, so the call must fail and report the full size through this
  // variable.
  UINTN size = 23;
  UINT32 attrs = 0;
  EXPECT_EQ(ops->RuntimeGetVariable(ops->Context, u"NvramMailBox", &kDriver, &attrs, &size, buf),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 24u);
  size = 24;
  EXPECT_EQ(ops->RuntimeGetVariable(ops->Context, u"NvramMailBox", &kDriver, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), mailbox);
  // Variable names are compared with case, and the next call shows that the GUID has to match as
  // well.
  EXPECT_EQ(ops->RuntimeGetVariable(ops->Context, u"nvrammailbox", &kDriver, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(ops->RuntimeGetVariable(ops->Context, u"NvramMailBox", &kGuidA, nullptr, &size, buf), EFI_NOT_FOUND);

  // Attributes 0 and size 0 delete; a second delete finds nothing.
  EXPECT_EQ(ops->RuntimeSetVariable(ops->Context, u"NvramMailBox", &kDriver, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.Runtime().Find(u"NvramMailBox", kDriver), nullptr);
  EXPECT_EQ(ops->RuntimeSetVariable(ops->Context, u"NvramMailBox", &kDriver, 0, 0, nullptr), EFI_NOT_FOUND);
  // Four reads and two writes made through the ops table; the direct Put and Find leave no record.
  // Index 4 below is therefore the first delete.
  EXPECT_EQ(fw.Runtime().Calls().size(), 6u);
  EXPECT_TRUE(fw.Runtime().Calls()[4].IsSet);
  EXPECT_EQ(fw.Runtime().Calls()[4].Name, u"NvramMailBox");

  // A test's own function replaces the map.
  fw.Runtime().OnGet([](const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*) { return EFI_DEVICE_ERROR; });
  EXPECT_EQ(ops->RuntimeGetVariable(ops->Context, u"NvramMailBox", &kDriver, nullptr, &size, buf), EFI_DEVICE_ERROR);
  // The call is still logged when a test's function answers it, with the status that function
  // returned.
  EXPECT_EQ(fw.Runtime().Calls().back().Status, EFI_DEVICE_ERROR);
}

TEST_F(Protocols, StatusCodesAreRecordedWithTheirChannel) {
  ops->ReportStatusCode(ops->Context, 0x80000002, 0x01040006);
  fw.SetInSmm(false);
  EXPECT_FALSE(ops->InSmm(ops->Context));
  ops->ReportStatusCode(ops->Context, 0x80000002, 0x01040006);
  ASSERT_EQ(fw.StatusCodeLog().Records().size(), 2u);
  EXPECT_TRUE(fw.StatusCodeLog().Records()[0].InSmm);
  EXPECT_FALSE(fw.StatusCodeLog().Records()[1].InSmm);
  // Count goes by type and value alone, so it adds the record made inside SMM to the one made
  // outside.
  EXPECT_EQ(fw.StatusCodeLog().Count(0x80000002, 0x01040006), 2u);
  EXPECT_EQ(fw.StatusCodeLog().Count(0x80000002, 0x01040007), 0u);
}

// Guards against state shared between instances: what is installed in one firmware, or its leaving
// boot services, must not show in the other.
TEST(Firmwares, AreIndependentInOneProcess) {
  Firmware a, b;
  a.Smm().InstallNew(kGuidA, &gIfaceA);
  void* found;
  EXPECT_EQ(b.Ops()->SmmLocateProtocol(b.Ops()->Context, &kGuidA, &found), EFI_NOT_FOUND);
  EXPECT_EQ(a.Ops()->SmmLocateProtocol(a.Ops()->Context, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_NE(a.Ops()->Context, b.Ops()->Context);
  a.ExitBootServices();
  EXPECT_FALSE(b.BootServicesEnded());
}

}  // namespace
