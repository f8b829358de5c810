// Sessions end to end: the tool's session command over the real driver booted
// on the simulated machine, as a conformance script drives it.  Each script
// has one request per line and no blank lines, so that answer i is line i + 1.
#include <gtest/gtest.h>

#include <set>

#include "session_test_util.h"
#include "smmvar/machine/machine_host.h"
#include "support/secureboot_kit.h"

using namespace smmvar;

namespace {

// Also compared as text with the GUIDs that next prints, so its spelling has to match the tool's
// output.
const char* const kVendor = "5A6B7C8D-1E2F-4A3B-9C0D-1E2F3A4B5C6D";

// The last entry gets its newline too, so more requests can be appended to the result, as the
// enumeration test does.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Looks for the second space, the one that ends the name: "get Blob --size 4" is cut after "Blob"
// and its options follow the GUID. A request without options gets the GUID at its end. A quoted
// name with a space in it would be cut in the middle.
std::string V(const std::string& request) {
  // "get X" -> "get X <vendor>": the vendor GUID after the name.
  size_t space = request.find(' ', request.find(' ') + 1);
  if (space == std::string::npos) return request + " " + kVendor;
  return request.substr(0, space) + " " + kVendor + request.substr(space);
}

// The tool's own machine host, counting its boots.
class CountingMachineHost : public DriverHost {
 public:
  // Counts attempts, so a boot that fails is included.
  std::unique_ptr<BootedDriver> Boot(const BootRequest& request, EFI_STATUS& status, std::string& reason) override {
    ++boots;
    return machine.Boot(request, status, reason);
  }
  int boots = 0;

 private:
  MachineHost machine;
};

// Each test gets its own scratch directory and host. Several Run calls in one test share the image
// file, which carries the flash from one session to the next, and they add to the same boot count.
// The directory is declared before the image path because the path is made from it.
class SessionMachine : public ::testing::Test {
 protected:
  SessionMachine() : image(dir.Image()) {}

  // Runs one session and checks only that the tool itself worked: exit code 0 and no "error" in an
  // answer. A refusal by the driver is an ordinary answer with a status, left to the test. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  SessionRun Run(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--image", image, "session"};
    args.insert(args.end(), extra.begin(), extra.end());
    SessionRun r = RunSession(&host, args, script);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    for (const JsonValue& o : r.objects) EXPECT_FALSE(Has(o, "error")) << Str(o, "error");
    return r;
  }

  SessionScratch dir;
  CountingMachineHost host;
  std::string image;
};

// An index past the last answer gives "(none)", so a session that stopped early fails the
// comparison instead of reading outside the vector.
std::string St(const SessionRun& r, size_t i) { return i < r.objects.size() ? Str(r.objects[i], "status") : "(none)"; }

}  // namespace

TEST_F(SessionMachine, GetAnswersTooSmallWithTheSizeAndAttributesAndSucceedsAtTheExactSize) {
  SessionRun r = Run(Lines({
      V("set Blob NV,BS,RT 0102030405"),
      V("get Blob --size 4"),                       // one byte too small
      V("get Blob --size 5"),                       // exactly
      V("get Blob --no-buffer"),                    // size 0, no buffer
      V("get Blob --smm --size 4 --no-attributes"),
      V("get Blob --smm --no-buffer --size 5"),     // no buffer but a size
      V("get Blob"),
  }));
  ASSERT_EQ(r.objects.size(), 7u);
  EXPECT_EQ(St(r, 0), "EFI_SUCCESS");
  const JsonValue& small = r.objects[1];
  EXPECT_EQ(Str(small, "status"), "EFI_BUFFER_TOO_SMALL");
  // This is 2^63 + 5, the error bit of a 64-bit EFI_STATUS plus code 5. It is compared as text
  // because a double, with 53 significant bits, would round it.
  EXPECT_EQ(RawNumber(r.lines[1], "statusValue"), "9223372036854775813");
  EXPECT_EQ(Num(small, "size"), 5);
  EXPECT_EQ(Str(small, "attributes"), "NV,BS,RT");
  EXPECT_FALSE(Has(small, "data"));
  EXPECT_EQ(St(r, 2), "EFI_SUCCESS");
  EXPECT_EQ(Num(r.objects[2], "size"), 5);
  EXPECT_EQ(Str(r.objects[2], "data"), "0102030405");
  EXPECT_EQ(St(r, 3), "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(Num(r.objects[3], "size"), 5);
  EXPECT_EQ(Str(r.objects[3], "attributes"), "NV,BS,RT");
  EXPECT_EQ(St(r, 4), "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(Str(r.objects[4], "via"), "smm");
  EXPECT_EQ(Num(r.objects[4], "size"), 5);
  EXPECT_FALSE(Has(r.objects[4], "attributes"));
  // Five bytes would be enough for the data, so it is the absent buffer that is refused. With size
  // 0 the same absent buffer is a valid way to ask for the size, as answer 3 shows.
  EXPECT_EQ(St(r, 5), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(Str(r.objects[6], "data"), "0102030405");
}

TEST_F(SessionMachine, NextEnumeratesEveryVariableThenAnswersNotFoundAndStartsOver) {
  std::string script = Lines({V("set First NV,BS,RT 01"), V("set Second BS,RT 02"), V("set Third NV,BS 03")});
  // Has to cover two walks and the EFI_NOT_FOUND between them. With W names the last check needs
  // 43 > 3 + W + 1 + W, so up to 19 names fit.
  for (int i = 0; i < 40; ++i) script += "next\n";
  SessionRun r = Run(script);
  ASSERT_EQ(r.objects.size(), 43u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(St(r, i), "EFI_SUCCESS");
  // Every name once, then EFI_NOT_FOUND, then the same walk again.
  size_t end = 3;
  std::vector<std::string> walk;
  for (; end < r.objects.size() && St(r, end) == "EFI_SUCCESS"; ++end)
    walk.push_back(Str(r.objects[end], "name") + "/" + Str(r.objects[end], "guid"));
  // A walk that used up the script without reaching its end would make the index below invalid.
  ASSERT_LT(end, r.objects.size());
  EXPECT_EQ(St(r, end), "EFI_NOT_FOUND");
  std::set<std::string> unique(walk.begin(), walk.end());
  // A set drops repeats, so equal sizes mean that no name and GUID pair came twice. Variables
  // other than the three set here may be in the walk.
  EXPECT_EQ(unique.size(), walk.size());
  for (const char* n : {"First", "Second", "Third"}) EXPECT_EQ(unique.count(std::string(n) + "/" + kVendor), 1u) << n;
  for (size_t i = 0; i < walk.size() && end + 1 + i < r.objects.size(); ++i)
    EXPECT_EQ(Str(r.objects[end + 1 + i], "name") + "/" + Str(r.objects[end + 1 + i], "guid"), walk[i]);
  // The loop above stops quietly when the answers run out, so this makes sure that the whole
  // second walk was compared.
  ASSERT_GT(r.objects.size(), end + 1 + walk.size()) << "the script is too short for two walks";
}

// Sizes are in bytes and names in two-byte characters: "AB" takes 4 bytes and its terminator 2
// more, so --size 4 cuts the terminator off. The variable AB is set first, so that the refusal
// cannot come from an unknown name. The last request shows that an odd size such as 513 is
// accepted.
TEST_F(SessionMachine, NextWithTheCallersNameBuffer) {
  SessionRun r = Run(Lines({
      V("set AB NV,BS,RT 01"),
      V("next AB --size 4"),    // "AB" without its terminator: no name
      "next --size 2",          // the empty name fits; the first name does not
      "next \"\" 00000000-0000-0000-0000-000000000000 --size 513",
  }));
  ASSERT_EQ(r.objects.size(), 4u);
  EXPECT_EQ(St(r, 1), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 2), "EFI_BUFFER_TOO_SMALL");
  EXPECT_GT(Num(r.objects[2], "size"), 2);
  EXPECT_EQ(St(r, 3), "EFI_SUCCESS");
  // The size returned covers the terminator: a name of 5 characters gives 2 * (5 + 1) = 12.
  EXPECT_EQ(Num(r.objects[3], "size"), 2 * (Str(r.objects[3], "name").size() + 1));
}

TEST_F(SessionMachine, AVolatileVariableLivesUntilReboot) {
  SessionRun r = Run(Lines({
      V("set Vol BS,RT 0a"),
      V("set Kept NV,BS,RT 0b"),
      V("get Vol"),
      "reboot",
      V("get Vol"),
      V("get Kept"),
  }));
  ASSERT_EQ(r.objects.size(), 6u);
  EXPECT_EQ(St(r, 0), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[2], "data"), "0a");
  EXPECT_EQ(Str(r.objects[2], "attributes"), "BS,RT");
  EXPECT_EQ(Str(r.objects[3], "request"), "reboot");
  EXPECT_EQ(St(r, 3), "EFI_SUCCESS");
  EXPECT_EQ(St(r, 4), "EFI_NOT_FOUND");
  EXPECT_EQ(Str(r.objects[5], "data"), "0b");
  EXPECT_EQ(host.boots, 2);

  // The file kept the flash: a new session reads the non-volatile one.
  r = Run(Lines({V("get Kept"), V("get Vol")}));
  EXPECT_EQ(Str(r.objects[0], "data"), "0b");
  EXPECT_EQ(St(r, 1), "EFI_NOT_FOUND");
  // --no-write: a reboot keeps what the session wrote (the flash in memory,
  // not the file's pages again); the next session does not see it.
  r = Run(Lines({V("set Gone NV,BS,RT 0c"), "reboot", V("get Gone")}), {"--no-write"});
  ASSERT_EQ(r.objects.size(), 3u);
  EXPECT_EQ(Str(r.objects[2], "data"), "0c");
  r = Run(V("get Gone") + "\n");
  EXPECT_EQ(St(r, 0), "EFI_NOT_FOUND");
}

// BsOnly lacks the RT attribute, so it disappears once boot services end, while RtToo stays
// readable. The variable is hidden and not deleted: allow-all brings its data back, and switching
// allow-all off hides it again.
TEST_F(SessionMachine, ABootServiceVariableIsHiddenAtRuntimeAndShownAgainWithAllowAll) {
  SessionRun r = Run(Lines({
      V("set BsOnly NV,BS 01"),
      V("set RtToo NV,BS,RT 02"),
      "exit-boot-services",
      V("get BsOnly"),
      V("get RtToo"),
      V("next BsOnly"),         // not a visible name
      V("get BsOnly --smm"),    // hidden for SMM callers too
      "allow-all on",
      V("get BsOnly"),
      V("next BsOnly"),
      "allow-all off",
      V("get BsOnly"),
  }));
  ASSERT_EQ(r.objects.size(), 12u);
  EXPECT_EQ(St(r, 2), "EFI_SUCCESS");
  EXPECT_EQ(St(r, 3), "EFI_NOT_FOUND");
  EXPECT_EQ(Str(r.objects[4], "data"), "02");
  // next has to start from a name the caller can see, so a hidden one is an invalid parameter and
  // not the end of the walk.
  EXPECT_EQ(St(r, 5), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 6), "EFI_NOT_FOUND");
  EXPECT_EQ(St(r, 7), "EFI_SUCCESS");
  EXPECT_TRUE(r.objects[7].Find("allowAll")->boolean);
  EXPECT_EQ(Str(r.objects[8], "data"), "01");
  // BsOnly is now a valid starting point. Whether another variable follows it is left open, so
  // both EFI_SUCCESS and EFI_NOT_FOUND would pass.
  EXPECT_NE(St(r, 9), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 11), "EFI_NOT_FOUND");
}

TEST_F(SessionMachine, TheLockListRefusesSetAfterReadyToLockButNotSmmSetVariable) {
  SessionRun r = Run(Lines({
      V("set Guarded NV,BS,RT 01"),
      V("lock Guarded"),
      V("set Guarded NV,BS,RT 02"),        // before ready-to-lock the list is not enforced
      "ready-to-lock",
      V("set Guarded NV,BS,RT 03"),
      V("delete Guarded"),
      V("set Guarded NV,BS,RT 04 --smm"),
      V("get Guarded"),
      V("lock Other"),                     // too late for new entries
      V("set Free NV,BS,RT 05"),           // not in the list
  }));
  ASSERT_EQ(r.objects.size(), 10u);
  EXPECT_EQ(St(r, 1), "EFI_SUCCESS");
  EXPECT_EQ(St(r, 2), "EFI_SUCCESS");
  EXPECT_EQ(St(r, 3), "EFI_SUCCESS");
  EXPECT_EQ(St(r, 4), "EFI_WRITE_PROTECTED");
  EXPECT_EQ(St(r, 5), "EFI_WRITE_PROTECTED");
  EXPECT_EQ(St(r, 6), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[6], "via"), "smm");
  // Shows that the SMM write took effect and did not merely report success.
  EXPECT_EQ(Str(r.objects[7], "data"), "04");
  EXPECT_EQ(St(r, 8), "EFI_ACCESS_DENIED");
  // The refusals above go by name: a variable outside the list can still be created after
  // ready-to-lock.
  EXPECT_EQ(St(r, 9), "EFI_SUCCESS");
}

TEST_F(SessionMachine, TheMemoryOverwriteRequestLockSequence) {
  // Each string is a name followed by a short word that the tool takes in place of the vendor
  // GUID, so V is not used here.
  const std::string ctl = "MemoryOverwriteRequestControl mor", lock = "MemoryOverwriteRequestControlLock morlock";
  SessionRun r = Run(Lines({
      "set " + ctl + " NV,BS,RT 10",          // 0: before ready-to-lock an ordinary variable
      "ready-to-lock",                        // 1
      "get " + lock,                          // 2: reset to 0
      "set " + ctl + " NV,BS,RT 10",          // 3: not a valid value
      "set " + ctl + " NV,BS,RT 11",          // 4
      "delete " + ctl,                        // 5
      "delete " + lock,                       // 6
      "set " + lock + " NV,BS,RT 01",         // 7: locked, without a key
      "get " + lock,                          // 8
      "set " + ctl + " NV,BS,RT 00",          // 9
      "set " + ctl + " NV,BS,RT 00 --smm",    // 10: SMM callers meet the lock too
      "set " + lock + " NV,BS,RT 00",         // 11
      "reboot",                               // 12
      "ready-to-lock",                        // 13
      "get " + lock,                          // 14: unlocked again
      "set " + lock + " NV,BS,RT 1122334455667788",  // 15: locked with a key
      "get " + lock,                          // 16
      "set " + lock + " NV,BS,RT 1122334455667799",  // 17: a wrong key
      "set " + lock + " NV,BS,RT 1122334455667788",  // 18: one attempt per key
      "reboot",                               // 19
      "ready-to-lock",                        // 20
      "set " + lock + " NV,BS,RT 1122334455667788",  // 21
      "set " + lock + " NV,BS,RT 1122334455667788",  // 22: the right key unlocks
      "get " + lock,                          // 23
      "set " + ctl + " NV,BS,RT 01",          // 24
  }));
  // The checks below use the numbers written beside the script lines, so a request added in the
  // middle shifts all those after it.
  ASSERT_EQ(r.objects.size(), 25u);
  EXPECT_EQ(St(r, 0), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[2], "data"), "00");
  // The same value was stored by request 0, so the value check starts with ready-to-lock.
  EXPECT_EQ(St(r, 3), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 4), "EFI_SUCCESS");
  EXPECT_EQ(St(r, 5), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 6), "EFI_WRITE_PROTECTED");
  EXPECT_EQ(St(r, 7), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[8], "data"), "01");
  EXPECT_EQ(St(r, 9), "EFI_ACCESS_DENIED");
  EXPECT_EQ(St(r, 10), "EFI_ACCESS_DENIED");
  EXPECT_EQ(St(r, 11), "EFI_ACCESS_DENIED");
  // The reboot and the new ready-to-lock cleared the lock of request 7, which no request could
  // undo within that boot.
  EXPECT_EQ(Str(r.objects[14], "data"), "00");
  EXPECT_EQ(St(r, 15), "EFI_SUCCESS");
  // Reading the lock gives its state and not the key: 00 is unlocked, 01 locked without a key, 02
  // locked with one.
  EXPECT_EQ(Str(r.objects[16], "data"), "02");
  EXPECT_EQ(St(r, 17), "EFI_ACCESS_DENIED");
  // This is the right key, but the wrong one in request 17 used up the only attempt, and the lock
  // now holds until the reboot.
  EXPECT_EQ(St(r, 18), "EFI_ACCESS_DENIED");
  // The same eight bytes do two things: on an open lock they set the key, and in request 22 they
  // match it and open the lock. Request 24 then shows that the control variable can be written
  // again.
  EXPECT_EQ(St(r, 21), "EFI_SUCCESS");
  EXPECT_EQ(St(r, 22), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[23], "data"), "00");
  EXPECT_EQ(St(r, 24), "EFI_SUCCESS");
}

TEST_F(SessionMachine, RawRequestsOfWrongSizesAreAnsweredInvalidParameter) {
  // Bytes in memory order, so the command 03000000000000c0 reads as 0xC000000000000003. The total
  // is 8 + 4 + 4 + 24 = 40 bytes, since 48 hex digits are 24 bytes.
  const std::string query = "03000000000000c0 07000000 00000000 " + std::string(48, '0');  // 40 bytes
  // A GetVariable header: command, GUID, attributes and reserved, name size 6, data size 8.
  const std::string get = "00000000000000c0 " + std::string(48, '0') + " 0600000000000000 0800000000000000";
  SessionRun r = Run(Lines({
      V("set BsOnly NV,BS 01"),
      "raw " + query + " 0000000000000000",                 // 1: a query of 48 bytes
      "raw 05000000000000c0 0000000000000000",              // 2: exit-boot-services of 16 bytes
      V("get BsOnly"),                                      // 3: boot services still run
      "raw ffffffff " + query + " --align 4",               // 4: 44 bytes at ...4: 40 after alignment
      "raw " + get + " 41004200 0000 " + std::string(20, '0'),  // 5: "AB", 10 bytes of room, data size 8
      "raw 06000000000000c0",                               // 6: one above the six commands
      "raw ffffffff 03000000000000c0 07000000 00000000 " + std::string(32, '0') + " --align 4",  // 7: 32 after alignment
      "raw 03000000",                                       // 8: fewer than 8 bytes
  }));
  ASSERT_EQ(r.objects.size(), 9u);
  EXPECT_EQ(St(r, 1), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 2), "EFI_INVALID_PARAMETER");
  // BsOnly would be hidden if request 2 had ended boot services, so the refused request had no
  // effect.
  EXPECT_EQ(Str(r.objects[3], "data"), "01");
  // The buffer starts 4 bytes past a multiple of 8, so rounding up skips the 4 bytes of ffffffff
  // and leaves 44 - 4 = 40, the exact size of a query. Request 7 sends 36 bytes the same way and
  // is left with 32, too few.
  EXPECT_EQ(St(r, 4), "EFI_SUCCESS");
  // The outputs landed at the aligned request's offsets 16, 24 and 32.
  const std::string buffer = Str(r.objects[4], "buffer");
  // 44 bytes as hex digits.
  ASSERT_EQ(buffer.size(), 88u);
  EXPECT_EQ(buffer.substr(0, 8), "ffffffff");
  // 8 digits for the skipped bytes, then 32 digits for offset 16, then the 16 digits of a 64-bit
  // value.
  EXPECT_NE(buffer.substr(8 + 32, 16), std::string(16, '0'));  // maximum storage size
  // The header, the name and the data come to 48 + 6 + 8 = 62 bytes, but 64 are sent. Room to
  // spare does not make the size acceptable.
  EXPECT_EQ(St(r, 5), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 6), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(St(r, 7), "EFI_INVALID_PARAMETER");
  // Too short to hold a command, so there is no status to check and the bytes come back unchanged.
  EXPECT_FALSE(r.objects[8].Find("answered")->boolean);
  EXPECT_EQ(Str(r.objects[8], "buffer"), "03000000");
}

// Key management from setup without signatures ("SystemAccess" 00, BS only)
// after ready-to-lock: code outside SMM cannot switch it on, the firmware's
// own SMM code can; before ready-to-lock nothing is refused.
TEST_F(SessionMachine, SetupKeyManagementAfterReadyToLockOnlyForSmmCallers) {
  sbtest::SecureBootKit kit;
  const EFI_GUID owner = {0x5EC0B007, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
  sbtest::KeyPair pk = kit.SelfSigned("PK", "/CN=Session PK/");
  sbtest::KeyPair kek = kit.IssuedBy("KEK", pk, "/CN=Session KEK/");
  sbtest::KeyPair stranger = kit.SelfSigned("stranger", "/CN=Stranger/");
  // Puts the bytes in the scratch directory and returns the path, which the script passes to set
  // after an "@".
  auto file = [&](const std::string& name, const sbtest::Bytes& bytes) {
    sbtest::WriteFile(dir.Path(name), bytes);
    return dir.Path(name);
  };
  const sbtest::Bytes kekEsl = kit.CertToEsl(kek, owner), strangerEsl = kit.CertToEsl(stranger, owner);
  // PK signs itself and then signs the KEK list, whose timestamp is one second later.
  const std::string pkAuth = file("PK.auth", kit.SignEfiSigList("PK", kit.CertToEsl(pk, owner), pk, "2024-05-01 00:00:00"));
  const std::string kekAuth = file("KEK.auth", kit.SignEfiSigList("KEK", kekEsl, pk, "2024-05-01 00:00:01"));
  // Replaces the KEK with a certificate that PK did not sign, in a list signed by that same
  // stranger. Its timestamp is later than the enrolled one, so a refusal comes from the signature
  // and not from the time.
  const std::string evilAuth = file("evil.auth", kit.SignEfiSigList("KEK", strangerEsl, stranger, "2024-05-02 00:00:00"));
  const std::string access = "set SystemAccess E770BB69-BCB4-4D04-9E97-23FF9456FEAC BS 00";

  // accessStatus is expected for both setup variables, keyStatus for the stranger's KEK update,
  // and kekAfter points to the list that must be stored at the end.
  struct Case {
    const char* name;
    bool readyToLock;
    const char* via;  // "" or " --smm"
    const char* accessStatus;
    const char* keyStatus;
    const sbtest::Bytes* kekAfter;
  } cases[] = {
      {"after ready-to-lock, from outside SMM", true, "", "EFI_WRITE_PROTECTED", "EFI_SECURITY_VIOLATION", &kekEsl},
      {"after ready-to-lock, from SMM", true, " --smm", "EFI_SUCCESS", "EFI_SUCCESS", &strangerEsl},
      {"before ready-to-lock", false, "", "EFI_SUCCESS", "EFI_SUCCESS", &strangerEsl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each case, because keys enrolled by one case would still be in the flash
    // for the next. The option is part of the file name, which keeps the two locked cases apart.
    image = dir.Image(std::string("keys-") + (c.readyToLock ? "locked" : "open") + c.via + ".img");
    // Without ready-to-lock a get takes its place, so that the answers have the same indices in
    // all cases.
    SessionRun r = Run(Lines({
        "set PK global NV,BS,RT,AT @" + pkAuth,
        "set KEK global NV,BS,RT,AT @" + kekAuth,
        c.readyToLock ? "ready-to-lock" : "get KEK global --size 0",
        access + c.via,
        "set SecureBootSetup sbsetup NV,BS,RT 00010100040404" + std::string(c.via),
        "set KEK global NV,BS,RT,AT @" + evilAuth + c.via,
        "get KEK global",
    }));
    ASSERT_EQ(r.objects.size(), 7u);
    EXPECT_EQ(St(r, 0), "EFI_SUCCESS");
    EXPECT_EQ(St(r, 1), "EFI_SUCCESS");
    EXPECT_EQ(St(r, 3), c.accessStatus);
    EXPECT_EQ(St(r, 4), c.accessStatus);
    // Where the setup variables were refused, the signature is still checked and the update fails.
    // Where they were accepted, the very same file replaces the KEK.
    EXPECT_EQ(St(r, 5), c.keyStatus);
    // Compared inside EXPECT_TRUE so that a failure names the key found instead of printing two
    // long hex strings.
    EXPECT_TRUE(Str(r.objects[6], "data") == HexString(*c.kekAfter))
        << "KEK holds the " << (c.kekAfter == &kekEsl ? "stranger's" : "enrolled") << " key";
  }
}
