// Refused writes say which of the driver's checks refused them, in text and
// JSON, through the binary: the signer that is not trusted (with its
// subject), a timestamp not later than the stored one (with both), the
// attributes a standard name needs, the stored attributes, a read-only
// variable, and (in a session, where they can be reached) the lock list, the
// memory-overwrite-request lock and an append to a defaults store.
#include <gtest/gtest.h>

#include "binary_fixture.h"
#include "support/secureboot_kit.h"

using namespace bintest;
using namespace smmvar;

namespace {

// The shell runs the real binary here, so test inputs must exist as files on disk and results are
// read back from its exit code and captured stderr.
class Refusals : public SmmvarBinary {
 protected:
  // Writes the file before returning its path, so a call can stand inside the command string being
  // built and the file is there by the time the command runs.
  std::string File(const std::string& name, const Bytes& bytes) {
    WriteBytes(P(name), bytes);
    return P(name);
  }
  // Parses the whole of stderr as one JSON document. It uses EXPECT because the ASSERT macros of
  // GoogleTest return without a value and so do not compile in a function that returns one.
  JsonValue ErrorObject(const RunResult& r) {
    JsonValue v;
    std::string reason;
    EXPECT_TRUE(ParseJson(r.err, v, reason)) << reason << "\n" << r.err;
    return v;
  }
};

}  // namespace

// Each refused write below is built to fail one check only: the wrong signer comes with a newer
// timestamp, and the old timestamp comes with the right signer. That way the message proves which
// check fired.
TEST_F(Refusals, SecureBootRefusalsNameTheSignerOrBothTimestamps) {
  sbtest::SecureBootKit kit;
  sbtest::KeyPair pk = kit.SelfSigned("PK", "/CN=Refusal PK/");
  sbtest::KeyPair kek = kit.IssuedBy("KEK", pk, "/CN=Refusal KEK/");
  sbtest::KeyPair attacker = kit.SelfSigned("attacker", "/CN=Attacker/");
  const std::string img = Sample();
  // KEK goes in before PK because enrolling PK ends setup mode. The two timestamps differ,
  // 10:00:00 for KEK and 10:00:02 for PK, so a message that quotes the wrong variable's stored
  // time shows up.
  ASSERT_EQ(0, On(img, "secureboot enroll --kek " + File("KEK.auth", kit.SignEfiSigList("KEK", kit.CertToEsl(kek, kOwner), pk,
                                                                                        "2024-03-01 10:00:00")))
                   .code);
  ASSERT_EQ(0, On(img, "secureboot enroll --pk " + File("PK.auth", kit.SignEfiSigList("PK", kit.CertToEsl(pk, kOwner), pk,
                                                                                      "2024-03-01 10:00:02")))
                   .code);
  // Taken after both enrolments. The refused runs that follow must leave exactly these bytes,
  // which is checked once after the last of them.
  const Bytes before = ReadBytes(img);

  // A db signed by a key that is neither in KEK nor PK.
  const std::string evil = File("evil.auth", kit.SignEfiSigList("db", kit.CertToEsl(attacker, kOwner), attacker, "2024-03-02 00:00:00"));
  // The payload is dated 2024-03-02, a day after both enrolments, so its time cannot be what
  // refuses it.
  RunResult r = On(img, "secureboot enroll --db " + evil);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_SECURITY_VIOLATION: enrolling db from " + evil +
                             ": signed by /CN=Attacker, which is not a key of KEK or PK (KEK: /CN=Refusal KEK; PK: /CN=Refusal PK)"))
      << r.err;
  // The same command can run twice because a refusal changes nothing. The second run checks that
  // the JSON form carries the check's name and the subject as separate fields.
  JsonValue e = ErrorObject(On(img, "--json secureboot enroll --db " + evil));
  EXPECT_EQ("signer", e.Find("check")->text);
  EXPECT_EQ("/CN=Attacker", e.Find("signer")->text);

  // A KEK signed by somebody other than the PK.
  r = On(img, "secureboot enroll --kek " + File("kek2.auth", kit.SignEfiSigList("KEK", kit.CertToEsl(attacker, kOwner), kek,
                                                                               "2024-03-02 00:00:00")));
  // The signer is the enrolled KEK, which would do for db but not for KEK itself. The message
  // therefore names only the PK as acceptable, where the db message named both.
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "signed by /CN=Refusal KEK, which is not the platform key (PK: /CN=Refusal PK)")) << r.err;

  // A replayed, older PK.
  const std::string old = File("old.auth", kit.SignEfiSigList("PK", kit.CertToEsl(pk, kOwner), pk, "2024-03-01 09:00:00"));
  // Signed by the right key, so only the time is left to object to: 09:00:00 is earlier than the
  // 10:00:02 stored with PK.
  r = On(img, "secureboot enroll --pk " + old);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "its timestamp 2024-03-01 09:00:00 UTC is not later than the stored one, 2024-03-01 10:00:02 UTC")) << r.err;
  e = ErrorObject(On(img, "--json secureboot enroll --pk " + old));
  EXPECT_EQ("timestamp", e.Find("check")->text);
  EXPECT_EQ("2024-03-01 09:00:00 UTC", e.Find("timestamp")->text);
  EXPECT_EQ("2024-03-01 10:00:02 UTC", e.Find("storedTimestamp")->text);

  // An unsigned write outside setup mode.
  WriteBytes(P("attacker.der"), attacker.CertDer);
  // A bare DER certificate is a payload without a signature. The image has a PK by now, so the
  // driver asks for one.
  r = On(img, "secureboot enroll --db " + P("attacker.der"));
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "the write carries no signature, and it must be signed by a key of KEK or PK")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));

  // The keys travel with export and import: into a fresh image in setup mode,
  // PK last, and the new image is in user mode with the same keys.
  ASSERT_EQ(0, On(img, "export " + P("keys")).code);
  // The new image has no PK yet, so the import starts in setup mode.
  ASSERT_EQ(0, Run("create " + P("fresh.img")).code);
  r = On(P("fresh.img"), "import " + P("keys"));
  ASSERT_EQ(0, r.code) << r.err;
  JsonValue sb = Json(P("fresh.img"), "secureboot status");
  // Zero means user mode: the import has reached and stored PK.
  EXPECT_EQ(0u, Num(sb, {"setupMode"}));
  // This compares only how many databases there are. The next check looks into one of them, to see
  // that the KEK entry still carries its certificate.
  EXPECT_EQ(Json(img, "secureboot status").Find("databases")->items.size(), sb.Find("databases")->items.size());
  EXPECT_TRUE(Has(Find(*sb.Find("databases"), "name", "KEK")->Find("entries")->items.at(0).Find("subject")->text, "Refusal KEK"));
}

// The image stays the same through the whole table, since each case is refused. The cases
// therefore do not depend on their order, and one comparison at the end covers them together.
TEST_F(Refusals, AttributeRefusalsSayWhatTheVariableNeeds) {
  const std::string img = Sample();
  const Bytes before = ReadBytes(img);
  // args is the command line after the image. status and check are compared exactly with the JSON
  // fields, and message is a part of the text output. BoardSerial shows why check matters: it is
  // stored with NV,BS and the write asks for NV,BS,RT, which gives "stored-attributes" where a
  // wrong set for a standard name gives "attributes".
  struct Case {
    std::string args, status, check, message;
  } cases[] = {
      {"set BootOrder --attrs NV,BS --data-hex 0100", "EFI_INVALID_PARAMETER", "attributes",
       "'BootOrder' is a variable of the UEFI standard and takes NV,BS,RT, not NV,BS"},
      {"set dbx --attrs NV,BS,RT --data-hex 00", "EFI_INVALID_PARAMETER", "attributes",
       "'dbx' is a variable of the UEFI standard and takes NV,BS,RT,AT, not NV,BS,RT"},
      {"set BoardSerial --attrs NV,BS,RT --string x", "EFI_INVALID_PARAMETER", "stored-attributes",
       "the stored variable has NV,BS and a write must keep them"},
      {"set Note --guid " + std::string(kVendor) + " --attrs NV,RT --string x", "EFI_INVALID_PARAMETER", "attributes",
       "no variable takes NV,RT now: RT needs BS"},
      {"set Note --guid " + std::string(kVendor) + " --attrs BS,RT --string x --runtime", "EFI_INVALID_PARAMETER", "attributes",
       "after ExitBootServices only non-volatile variables with runtime access are written"},
      {"set Vendorish --guid global --string x", "EFI_INVALID_PARAMETER", "attributes",
       "global holds only the variables the UEFI standard defines, and 'Vendorish' is none of them"},
      {"set SetupMode --data-hex 00", "EFI_WRITE_PROTECTED", "read-only",
       "'SetupMode' is made by the firmware once per boot and read-only after that"},
  };
  // Each case runs twice, as text and as JSON, so the two forms cannot drift apart.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    RunResult r = On(img, k.args);
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Has(r.err, "smmvar: " + k.status + ": ")) << r.err;
    EXPECT_TRUE(Has(r.err, k.message)) << r.err;
    JsonValue e = ErrorObject(On(img, "--json " + k.args));
    EXPECT_EQ(k.status, e.Find("status")->text);
    EXPECT_EQ(k.check, e.Find("check")->text);
  }
  // The first case also says what would have been accepted: BootOrder was given NV,BS and the
  // field answers NV,BS,RT.
  EXPECT_EQ("NV,BS,RT", ErrorObject(On(img, "--json " + cases[0].args)).Find("required")->text);
  EXPECT_EQ(before, ReadBytes(img));
}

// The script's order matters. Guarded is created, put on the lock list and then closed off by
// ready-to-lock before the write that must fail. The lock variable is likewise set before the
// control variable it protects.
TEST_F(Refusals, ASessionNamesTheLockListTheMorLockAndADefaultsAppend) {
  const std::string img = Sample();
  const std::string script = std::string("set Guarded ") + kVendor + " NV,BS 01\n"
                             "lock Guarded " + kVendor + "\n"
                             "ready-to-lock\n"
                             "set Guarded " + kVendor + " NV,BS 02\n"
                             "set MemoryOverwriteRequestControlLock morlock NV,BS,RT 0102030405060708\n"
                             "set MemoryOverwriteRequestControl mor NV,BS,RT 01\n"
                             "set StdDefaults defaults NV,BS,RT,AP 00\n"
                             "set Other " + kVendor + " NV,BS 01\n";
  WriteBytes(P("script"), Bytes(script.begin(), script.end()));
  // The exit code is 0 although three commands are refused: a session reports a refusal in that
  // command's output line and goes on with the next.
  RunResult r = On(img, "session " + P("script") + " --no-write");
  ASSERT_EQ(0, r.code) << r.err;
  std::vector<JsonValue> lines;
  std::istringstream in(r.out);
  // The session prints one JSON object per line, so each line is parsed by itself.
  for (std::string line; std::getline(in, line);) {
    JsonValue v;
    std::string reason;
    ASSERT_TRUE(ParseJson(line, v, reason)) << reason;
    lines.push_back(v);
  }
  // Eight commands give eight lines, so an index below is the command's position in the script,
  // counted from 0. A refused command still takes its line.
  ASSERT_EQ(8u, lines.size());
  // Gives "(none)" where the object has no check field, so that an accepted command can be
  // compared in the same way as a refused one.
  auto check = [&](size_t i) { return lines[i].Find("check") ? lines[i].Find("check")->text : std::string("(none)"); };
  // Command 3 writes Guarded again, after commands 1 and 2 have locked it.
  EXPECT_EQ("lock-list", check(3));
  EXPECT_EQ("EFI_WRITE_PROTECTED", lines[3].Find("status")->text);
  EXPECT_EQ("(none)", check(4));  // the lock, taken with a key
  // Command 4 set the lock with an eight-byte key, so command 5 can no longer change the control
  // variable.
  EXPECT_EQ("mor-lock", check(5));
  // The AP in command 6 makes the write an append, and that is what the defaults store refuses.
  EXPECT_EQ("defaults-append", check(6));
  // Other has the same vendor GUID as Guarded and is written after the lock, so the lock holds for
  // one variable and not for its whole GUID.
  EXPECT_EQ("(none)", check(7));  // accepted
}
