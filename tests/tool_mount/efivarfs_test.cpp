// The efivarfs semantics of `smmvar mount`, without FUSE: EfivarFs over the
// Client, over the tool tests' fake driver booted on the sample image.
#include <gtest/gtest.h>

#include <cerrno>

#include "smmvar/views/decode.h"
#include "smmvar/mount/efivarfs.h"
#include "smmvar/image/image_file.h"
#include "tool_test_util.h"

using namespace smmvar;

namespace {

const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The sample's vendor GUID (BoardSerial, Setup).
const char* kVendor = "5a6b7c8d-1e2f-4a3b-9c0d-1e2f3a4b5c6d";

std::string File(const std::string& name, const char* guid = kGlobal) { return name + "-" + guid; }

// Content(0x07, {5, 0}) is six bytes: four of attributes, then the two of data. Files are read and
// written in this form, so expected contents and sizes count those four bytes too.
Bytes Content(uint32_t attributes, Bytes data) { return EfivarfsEncode(attributes, data); }

// Each test gets its own scratch image with a driver booted over it, and calls the file system's
// methods directly. They return 0 or a positive errno, unlike system calls, so results are
// compared with the errno itself.
class EfivarFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.Path("nvram.img");
    // The built-in sample, made through the fake driver on first use.
    RunResult r = RunSmmvar(&host, {"info"}, image);
    ASSERT_EQ(0, r.code) << r.err;
    Boot();
  }

  // Boots the fake driver over the image's bytes again and opens a new file system.
  void Boot(bool runtime = false, bool readOnly = false) {
    // Taken down from the top: the file system holds a reference to the client, and the client
    // talks through the driver's Comm(). Resetting the driver first would leave both pointing at a
    // destroyed object.
    fs.reset();
    client.reset();
    driver.reset();
    // Read again from the image, not kept from the last boot, so a second Boot() sees what the
    // previous driver wrote through its sink, and what a tool run changed in between.
    flash = ReadBytes(image);
    std::string reason;
    ASSERT_TRUE(LocateRegion(flash, std::nullopt, region, reason)) << reason;
    // As the mount does: the driver's changes go to the image file at once.
    file = std::make_unique<ImageFile>();
    ASSERT_TRUE(file->Open(image, !readOnly, reason)) << reason;
    BootRequest req;
    req.flash = flash;
    // Without a sink the driver has no way to write its changes to the image, so a read-only boot
    // works on the bytes in memory.
    req.sink = readOnly ? nullptr : file.get();
    req.region = region;
    EFI_STATUS st;
    driver = host.Boot(req, st, reason);
    ASSERT_TRUE(driver) << reason;
    client = std::make_unique<Client>(driver->Comm());
    // Boot services end before the file system is built, so it never sees the boot-time variables
    // in a runtime test.
    if (runtime) {
      ASSERT_EQ(EFI_SUCCESS, client->ExitBootServices());
    }
    EfivarFs::Options o;
    o.readOnly = readOnly;
    // Small enough for a test to exceed: 4096 data bytes and the attributes make 4100.
    o.writeLimit = 4096;
    // The commit callback counts its calls and answers an errno: 0 while the image file has
    // recorded no failure, EIO after one. Since commits is not reset by Boot(), it covers the
    // whole test.
    fs = std::make_unique<EfivarFs>(*client, o, [this] {
      ++commits;
      return file->Failure().empty() ? 0 : EIO;
    });
  }

  uint64_t Inode(const std::string& file) {
    EfivarStat st;
    EXPECT_EQ(0, fs->Lookup(file, st)) << file;
    return st.inode;
  }
  Bytes ReadFileOf(const std::string& file) {
    Bytes b;
    EXPECT_EQ(0, fs->Read(Inode(file), b)) << file;
    return b;
  }
  // Goes to Write without Open, so these tests meet Write's own checks and not the ones made when
  // a file is opened.
  int WriteFileOf(const std::string& file, const Bytes& content) {
    return fs->Write(Inode(file), content.data(), content.size());
  }
  // Compare this with an earlier reading, not with zero: the host lives through SetUp and each
  // Boot(), so its counts carry over.
  int Sets() { return host.requests[0xC000000000000002ull]; }

  // Members are destroyed in reverse order, so the scratch directory goes last, after the file
  // system, client, driver and image file that depend on it.
  ScratchDir dir;
  FakeDriverHost host;
  std::string image;
  Bytes flash;
  StoreRegion region;
  std::unique_ptr<ImageFile> file;  // outlives the driver that writes it
  std::unique_ptr<BootedDriver> driver;
  std::unique_ptr<Client> client;
  std::unique_ptr<EfivarFs> fs;
  int commits = 0;
};

}  // namespace

TEST(EfivarfsErrno, FirmwareStatusesMapAsLinuxEfivarfsReportsThem) {
  // Several statuses share an errno, so the mapping cannot be reversed. A warning such as
  // EFI_WARN_STALE_DATA counts as success and must not fail a write.
  const std::pair<EFI_STATUS, int> cases[] = {
      {EFI_SUCCESS, 0},
      {EFI_WARN_STALE_DATA, 0},
      {EFI_INVALID_PARAMETER, EINVAL},
      {EFI_WRITE_PROTECTED, EPERM},
      {EFI_SECURITY_VIOLATION, EACCES},
      {EFI_ACCESS_DENIED, EACCES},
      {EFI_OUT_OF_RESOURCES, ENOSPC},
      {EFI_NOT_FOUND, ENOENT},
      {EFI_DEVICE_ERROR, EIO},
      {EFI_NO_RESPONSE, EIO},
      {EFI_ABORTED, EINTR},
      {EFI_UNSUPPORTED, EINVAL},
      {EFI_BAD_BUFFER_SIZE, EINVAL},
  };
  for (auto [status, err] : cases) EXPECT_EQ(err, ErrnoOfStatus(status)) << StatusName(status);
}

TEST(EfivarfsRemovable, OnlyTheBootManagerVariablesAndCrashRecords) {
  const EFI_GUID crash = {0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};
  // The pairs mark the edges of the match. "Boot" passes without a number, "ConOut" passes but the
  // longer "ConOutDevX" does not, and "Lan" is no match for "Lang". "Boot0001" under another GUID
  // is refused, so the name alone is not enough.
  const struct {
    std::u16string name;
    EFI_GUID guid;
    bool removable;
  } cases[] = {
      {u"Boot0001", kGlobalVariableGuid, true},     {u"BootOrder", kGlobalVariableGuid, true},
      {u"BootNext", kGlobalVariableGuid, true},     {u"Boot", kGlobalVariableGuid, true},
      {u"Driver0003", kGlobalVariableGuid, true},   {u"Timeout", kGlobalVariableGuid, true},
      {u"ConOut", kGlobalVariableGuid, true},       {u"ConOutDevX", kGlobalVariableGuid, false},
      {u"Lang", kGlobalVariableGuid, true},         {u"Lan", kGlobalVariableGuid, false},
      {u"SecureBoot", kGlobalVariableGuid, false},  {u"PK", kGlobalVariableGuid, false},
      {u"db", kImageSecurityDatabaseGuid, false},   {u"Boot0001", kDeploymentModeGuid, false},
      {u"dump-type0-1-1", crash, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.removable, IsRemovableVariable(c.name, c.guid)) << NameText(c.name);
}

TEST_F(EfivarFsTest, ListsEveryVariableOnceUnderItsLowerCaseName) {
  // Two more: one whose name cannot be a file name, one beyond ASCII.
  for (const char* name : {"a/b", "Caf\xC3\xA9"})
    ASSERT_EQ(0, RunSmmvar(&host, {"--image", image, "set", name, "--guid", kVendor, "--attrs", "NV,BS,RT", "--data-hex", "01"}, image).code);
  // The tool changed the image in runs of its own; the driver booted in SetUp still holds the
  // older bytes, so a new boot is needed to see the two names.
  Boot();
  std::vector<std::pair<std::string, uint64_t>> files;
  ASSERT_EQ(0, fs->List(files));
  std::vector<std::string> names;
  for (auto& [n, ino] : files) names.push_back(n);
  for (const std::string& want : {File("Boot0001"), File("Boot0002"), File("BootOrder"), File("Timeout"),
                                  File("BoardSerial", kVendor), File("Setup", kVendor), File("Lang"),
                                  File("Caf\xC3\xA9", kVendor)})
    EXPECT_EQ(1, std::count(names.begin(), names.end(), want)) << want;
  std::vector<VariableName> vars;
  ASSERT_EQ(EFI_SUCCESS, client->ListVariables(vars));
  EXPECT_EQ(vars.size() - 1, files.size());  // all but "a/b"
  for (auto& [n, ino] : files) {
    EXPECT_EQ(std::string::npos, n.find('/')) << n;
    EXPECT_EQ(ino, Inode(n)) << n;  // each name keeps its inode
  }
  EXPECT_EQ(Content(0x07, {1}), ReadFileOf(File("Caf\xC3\xA9", kVendor)));
}

TEST_F(EfivarFsTest, LookupTakesTheGuidInEitherCaseAndRefusesOtherNames) {
  EfivarStat lower, upper;
  ASSERT_EQ(0, fs->Lookup(File("Timeout"), lower));
  ASSERT_EQ(0, fs->Lookup("Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", upper));
  EXPECT_EQ(lower.inode, upper.inode);
  EfivarStat st;
  // In turn: no GUID, an empty name, a wrong separator, a GUID one digit short, and a well-formed
  // name with no variable behind it. A malformed name gets the same ENOENT as a missing one.
  for (const std::string& bad : {std::string("Timeout"), std::string("-") + kGlobal, std::string("Timeout_") + kGlobal,
                                 File("Timeout", "8be4df61-93ca-11d2-aa0d-00e098032b8"), File("Nothing")})
    EXPECT_EQ(ENOENT, fs->Lookup(bad, st)) << bad;
}

TEST_F(EfivarFsTest, ReadingGivesTheAttributesThenTheDataAndTheSizeIsFourMore) {
  EXPECT_EQ(Content(0x07, {5, 0}), ReadFileOf(File("Timeout")));
  EXPECT_EQ(Content(0x07, {1, 0, 2, 0}), ReadFileOf(File("BootOrder")));
  EfivarStat st;
  ASSERT_EQ(0, fs->Lookup(File("BoardSerial", kVendor), st));
  // "SN-0042" is seven characters and a closing zero, eight bytes of data after the four of
  // attributes.
  EXPECT_EQ(4u + 8u, st.size);
  EXPECT_EQ(Content(0x03, {'S', 'N', '-', '0', '0', '4', '2', 0}), ReadFileOf(File("BoardSerial", kVendor)));
}

TEST_F(EfivarFsTest, OneWriteIsOneSetVariableAndAppendWriteAppends) {
  int sets = Sets();
  ASSERT_EQ(0, WriteFileOf(File("BootOrder"), Content(0x07, {2, 0, 1, 0})));
  EXPECT_EQ(sets + 1, Sets());
  EXPECT_EQ(1, commits);
  // The append bit is an instruction for this one write and is not stored. {2, 0, 1, 0} gains {3,
  // 0}, and the attributes read back as 0x07.
  ASSERT_EQ(0, WriteFileOf(File("BootOrder"), Content(0x07 | EFI_VARIABLE_APPEND_WRITE, {3, 0})));
  EXPECT_EQ(Content(0x07, {2, 0, 1, 0, 3, 0}), ReadFileOf(File("BootOrder")));
  EfivarStat st;
  ASSERT_EQ(0, fs->Lookup(File("BootOrder"), st));
  EXPECT_EQ(4u + 6u, st.size);
  // The driver kept it: a new boot over the image reads it back.
  Boot();
  EXPECT_EQ(Content(0x07, {2, 0, 1, 0, 3, 0}), ReadFileOf(File("BootOrder")));
}

TEST_F(EfivarFsTest, MalformedWritesNeverReachTheDriver) {
  const struct {
    Bytes content;
    int err;
  } cases[] = {
      {{0x07, 0, 0}, EINVAL},                  // shorter than the attributes
      {{}, EINVAL},                            // empty
      {Content(0x80 | 0x07, {1, 0}), EINVAL},  // an attribute bit efivarfs does not know
      {Content(0x07, Bytes(4096, 1)), EFBIG},  // beyond the largest write taken whole
  };
  // Taken before the loop, so an unchanged count shows that all four were turned down ahead of the
  // driver.
  int sets = Sets();
  for (const auto& c : cases) EXPECT_EQ(c.err, WriteFileOf(File("Timeout"), c.content));
  EXPECT_EQ(sets, Sets());
  EXPECT_EQ(0, commits);
  EXPECT_EQ(Content(0x07, {5, 0}), ReadFileOf(File("Timeout")));
}

TEST_F(EfivarFsTest, RefusalsReachTheCallerAsErrnoAndLeaveTheVariableAsItWas) {
  const std::pair<EFI_STATUS, int> cases[] = {
      {EFI_WRITE_PROTECTED, EPERM},     {EFI_SECURITY_VIOLATION, EACCES}, {EFI_OUT_OF_RESOURCES, ENOSPC},
      {EFI_INVALID_PARAMETER, EINVAL},  {EFI_NOT_FOUND, ENOENT},          {EFI_DEVICE_ERROR, EIO},
  };
  const Bytes before = ReadBytes(image);
  for (auto [status, err] : cases) {
    // Makes the fake answer this status for Timeout. Removing a variable also goes through the
    // driver, so Unlink meets the same refusal as the write.
    host.refuse[u"Timeout"] = status;
    EXPECT_EQ(err, WriteFileOf(File("Timeout"), Content(0x07, {9, 0}))) << StatusName(status);
    EXPECT_EQ(err, fs->Unlink(File("Timeout"))) << StatusName(status);
    EXPECT_EQ(Content(0x07, {5, 0}), ReadFileOf(File("Timeout"))) << StatusName(status);
  }
  // From here the fake's planned answers are gone, and the next refusal comes from the driver's
  // own rules.
  host.refuse.clear();
  // The driver's own refusal: a non-volatile variable cannot become volatile.
  EXPECT_EQ(EINVAL, WriteFileOf(File("Timeout"), Content(0x06, {9, 0})));
  EXPECT_EQ(Content(0x07, {5, 0}), ReadFileOf(File("Timeout")));
  // The commit callback runs for accepted changes; after nothing but refusals it has not been
  // called once.
  EXPECT_EQ(0, commits);
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(EfivarFsTest, ACreatedEntryIsEmptyUntilItsFirstWriteMakesTheVariable) {
  const std::string name = File("Color", kVendor);
  EfivarStat st;
  EXPECT_EQ(EINVAL, fs->Create("Color", st));
  // The text after the dash has the 36 characters of a GUID, so a check of length alone would
  // accept it.
  EXPECT_EQ(EINVAL, fs->Create(std::string("Color-") + "not-a-guid-at-all-not-a-guid-at-all0", st));
  EXPECT_EQ(EEXIST, fs->Create(File("Timeout"), st));
  int sets = Sets();
  ASSERT_EQ(0, fs->Create(name, st));
  EXPECT_EQ(0u, st.size);
  EXPECT_EQ(EEXIST, fs->Create(name, st));
  // Listed, empty, and not known to the driver yet.
  std::vector<std::pair<std::string, uint64_t>> files;
  ASSERT_EQ(0, fs->List(files));
  EXPECT_EQ(1, std::count_if(files.begin(), files.end(), [&](auto& f) { return f.first == name; }));
  EXPECT_TRUE(ReadFileOf(name).empty());
  EXPECT_EQ(sets, Sets());
  // Seven bytes: four of attributes and three of data. This first write is what sends the variable
  // to the driver.
  ASSERT_EQ(0, fs->Write(st.inode, Content(0x07, {'r', 'e', 'd'}).data(), 7));
  EXPECT_EQ(Content(0x07, {'r', 'e', 'd'}), ReadFileOf(name));
  Bytes data;
  // Asks the driver through the client, past the file system, so an entry held only there would
  // not pass. The GUID is kVendor in binary form.
  EXPECT_EQ(EFI_SUCCESS, client->GetVariable(u"Color", {0x5A6B7C8D, 0x1E2F, 0x4A3B, {0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}},
                                             nullptr, data));
  // An entry removed before any write never reaches the driver; as a new
  // file of a name efivarfs does not list as removable it is immutable first.
  ASSERT_EQ(0, fs->Create(File("Scratch", kVendor), st));
  // Read again because the write to Color has raised the count since the last reading.
  sets = Sets();
  EXPECT_EQ(EPERM, fs->Unlink(File("Scratch", kVendor)));
  ASSERT_EQ(0, fs->SetFlags(st.inode, 0));
  EXPECT_EQ(0, fs->Unlink(File("Scratch", kVendor)));
  EXPECT_EQ(sets, Sets());
  EXPECT_EQ(ENOENT, fs->Lookup(File("Scratch", kVendor), st));
}

TEST_F(EfivarFsTest, ImmutableFilesAreNeitherWrittenNorRemovedUntilTheFlagIsCleared) {
  const std::string serial = File("BoardSerial", kVendor);
  uint64_t ino = Inode(serial);
  uint32_t flags = 0;
  ASSERT_EQ(0, fs->GetFlags(ino, flags));
  EXPECT_EQ(kFsImmutableFlag, flags);
  // The flag stops opening for writing, truncating and unlinking, while opening for reading still
  // works.
  EXPECT_EQ(EPERM, fs->Open(ino, true));
  EXPECT_EQ(0, fs->Open(ino, false));
  EXPECT_EQ(EPERM, fs->Truncate(ino));
  EXPECT_EQ(EPERM, fs->Unlink(serial));
  // A request with a flag other than the immutable one is refused as a whole, even though it also
  // names the immutable flag.
  EXPECT_EQ(EOPNOTSUPP, fs->SetFlags(ino, kFsImmutableFlag | 0x20));
  ASSERT_EQ(0, fs->SetFlags(ino, 0));
  EXPECT_EQ(0, fs->Open(ino, true));
  ASSERT_EQ(0, fs->Unlink(serial));
  EfivarStat st;
  EXPECT_EQ(ENOENT, fs->Lookup(serial, st));
  // Made again, it is immutable again, as a new efivarfs file is.
  ASSERT_EQ(0, fs->Create(serial, st));
  EXPECT_TRUE(st.immutable);
  // The boot manager's variables are not immutable.
  ASSERT_EQ(0, fs->GetFlags(Inode(File("BootOrder")), flags));
  EXPECT_EQ(0u, flags);
  EXPECT_EQ(0, fs->Unlink(File("Boot0002")));
  EXPECT_EQ(ENOENT, fs->Lookup(File("Boot0002"), st));
}

TEST_F(EfivarFsTest, AReadOnlyMountRefusesEveryChangeAndSendsNoWrite) {
  Boot(false, true);
  const Bytes before = ReadBytes(image);
  int sets = Sets();
  uint64_t ino = Inode(File("BootOrder"));
  EfivarStat st;
  EXPECT_EQ(EROFS, fs->Open(ino, true));
  // BootOrder is not immutable, so EROFS here comes from the mount being read-only and not from
  // the file's flag.
  EXPECT_EQ(EROFS, fs->Write(ino, Content(0x07, {2, 0}).data(), 6));
  EXPECT_EQ(EROFS, fs->Truncate(ino));
  EXPECT_EQ(EROFS, fs->Unlink(File("BootOrder")));
  EXPECT_EQ(EROFS, fs->Create(File("New"), st));
  EXPECT_EQ(EROFS, fs->SetFlags(ino, kFsImmutableFlag));
  EXPECT_EQ(Content(0x07, {1, 0, 2, 0}), ReadFileOf(File("BootOrder")));
  EXPECT_EQ(sets, Sets());
  EXPECT_EQ(0, commits);
  EXPECT_EQ(before, ReadBytes(image));
}

TEST_F(EfivarFsTest, TheRuntimeViewShowsOnlyRuntimeVariables) {
  Boot(true);
  std::vector<std::pair<std::string, uint64_t>> files;
  ASSERT_EQ(0, fs->List(files));
  // BoardSerial has attributes 0x03, which lack the runtime bit 0x04, so it disappears once boot
  // services have ended.
  for (auto& [n, ino] : files) {
    EXPECT_NE(File("BoardSerial", kVendor), n);
    EXPECT_NE(File("Setup", kVendor), n);
  }
  EfivarStat st;
  EXPECT_EQ(ENOENT, fs->Lookup(File("BoardSerial", kVendor), st));
  EXPECT_EQ(0, fs->Lookup(File("BootOrder"), st));
  // A boot-services-only write is the driver's to refuse at runtime.
  ASSERT_EQ(0, fs->Create(File("Late", kVendor), st));
  EXPECT_EQ(EINVAL, fs->Write(st.inode, Content(0x03, {1}).data(), 5));
}

TEST_F(EfivarFsTest, AChangeTheGuardRefusesNeverReachesTheDriver) {
  int asked = 0;
  // The comma expression counts the call and then returns EIO, which the file system hands to its
  // caller unchanged.
  fs->SetChangeGuard([&] { return ++asked, EIO; });
  int sets = Sets();
  EXPECT_EQ(EIO, WriteFileOf(File("Timeout"), Content(0x07, {9, 0})));
  EXPECT_EQ(EIO, fs->Unlink(File("Timeout")));
  // One question for the write and one for the unlink.
  EXPECT_EQ(2, asked);
  EXPECT_EQ(sets, Sets());
  EXPECT_EQ(Content(0x07, {5, 0}), ReadFileOf(File("Timeout")));
  // Entries that never reached the driver need no guard.
  EfivarStat st;
  // A Boot#### name is removable, so the unlink below needs no SetFlags first, unlike Scratch in
  // the test of created entries.
  ASSERT_EQ(0, fs->Create(File("Boot0009"), st));
  EXPECT_EQ(0, fs->Unlink(File("Boot0009")));
  EXPECT_EQ(2, asked);
}

TEST_F(EfivarFsTest, StatfsAnswersTheNonVolatileStoreFigures) {
  EfivarFsInfo info;
  ASSERT_EQ(0, fs->StatFs(info));
  VariableInfo q;
  // Asked with the attributes 0x07 and with no write in between, so both figures must match
  // exactly.
  ASSERT_EQ(EFI_SUCCESS, client->QueryVariableInfo(0x07, q));
  EXPECT_EQ(q.maximumStorageSize, info.maximumStorageSize);
  EXPECT_EQ(q.remainingStorageSize, info.remainingStorageSize);
  EXPECT_GT(info.maximumStorageSize, 0u);
}
