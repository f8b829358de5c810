// The memory-overwrite-request lock and the two published SetVariable entries:
// each test is a sequence of requests with the status and the stored value
// expected after each one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/startup.h"
#include "services/set_variable.h"
#include "store/lock_list.h"
#include "support/write_path.h"

namespace {

// Sends variable writes through SetVariable and SmmSetVariable and checks both the answer and what
// ends up stored. Most tests list their requests as Step rows, which RunSteps sends in order to
// one WritePath, so a row depends on the state its predecessors left. OnReadyToLock is the turning
// point: before it the lock, the control and a name on the lock list take ordinary writes, and
// after it their special rules apply. MorLockArmed raises that event in SetUp, while the last two
// tests make their calls directly.
enum class Entry { Set, Smm };
// LockOtherGuid pairs the lock's name with kOther, to show that the name alone does not bring the
// lock's rules into play.
enum class Var { Lock, Control, LockOtherGuid };

constexpr EFI_GUID kOther = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
// Both markers are negative, so neither can be mistaken for an expected byte value of 0 to 255.
constexpr int kAbsent = -2;
constexpr int kUnchecked = -1;

struct Step {
  const char* what;
  Entry entry;
  Var var;
  UINT32 attributes;
  Bytes data;
  EFI_STATUS expected;
  int stored = kUnchecked;  // the variable's one-byte value afterwards, or kAbsent
  // For example, {1} with noData sends size 1 and a null pointer.
  bool noData = false;      // pass no data pointer with data.size() as the size
  UINT64 size = ~UINT64(0);  // the size passed, when it differs from data.size()
};

const CHAR16* NameOf(Var v) { return v == Var::Control ? MOR_CONTROL_NAME : MOR_LOCK_NAME; }
const EFI_GUID& GuidOf(Var v) {
  return v == Var::Control ? MOR_CONTROL_GUID : v == Var::Lock ? MOR_LOCK_GUID : kOther;
}

// Keys differ only in their first byte, so Key(1) and Key(9) have the same valid length but do not
// match.
Bytes Key(uint8_t first) { return Bytes{first, 2, 3, 4, 5, 6, 7, 8}; }

// A wrong status or value is reported and the run goes on, but a failed read-back returns from
// here and skips the remaining steps. The calling test still continues after that return.
void RunSteps(WritePath& w, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const UINT64 size = s.size != ~UINT64(0) ? s.size : s.data.size();
    // Empty data becomes a null pointer with size 0, the form the deletion steps use.
    const void* data = s.noData || s.data.empty() ? nullptr : s.data.data();
    const CHAR16* name = NameOf(s.var);
    EFI_STATUS status = s.entry == Entry::Set
                            ? SetVariable(w.d, name, &GuidOf(s.var), s.attributes, size, data)
                            : SmmSetVariable(w.d, name, &GuidOf(s.var), s.attributes, size, data);
    EXPECT_EQ(status, s.expected);
    if (s.stored == kUnchecked) continue;
    Bytes value;
    // The value is read back after refused requests too, which shows that a refusal left the old
    // value in place.
    EFI_STATUS read = w.Get(name, GuidOf(s.var), &value);
    if (s.stored == kAbsent) {
      EXPECT_EQ(read, EFI_NOT_FOUND);
    } else {
      ASSERT_EQ(read, EFI_SUCCESS);
      // The whole value is compared with a single byte, so a step that stores two bytes has to
      // leave stored unchecked.
      EXPECT_EQ(value, Bytes{uint8_t(s.stored)});
    }
  }
}

// The lock accepts 5, two bytes and a deletion here, all of which are refused once the event has
// passed. The last step fails on general grounds: 0x05 asks for runtime access without
// boot-service access.
TEST(MorLock, BeforeReadyToLockBothAreOrdinaryVariables) {
  WritePath w;
  RunSteps(w, {
             {"lock, any value", Entry::Set, Var::Lock, 0x07, {5}, EFI_SUCCESS, 5},
             {"lock, two bytes", Entry::Set, Var::Lock, 0x07, {5, 6}, EFI_SUCCESS},
             {"lock deleted", Entry::Set, Var::Lock, 0x07, {}, EFI_SUCCESS, kAbsent},
             {"control, other attributes", Entry::Set, Var::Control, 0x03, {0x10}, EFI_SUCCESS, 0x10},
             {"control deleted", Entry::Smm, Var::Control, 0, {}, EFI_SUCCESS, kAbsent},
             {"attribute rules still apply", Entry::Set, Var::Control, 0x05, {1}, EFI_INVALID_PARAMETER},
         });
  EXPECT_FALSE(w.d.Services.MorLockActive);
}

TEST(MorLock, ReadyToLockResetsTheLockAndCreatesTheControl) {
  WritePath w;
  // Starting from 1 makes the later 0 proof of a reset; without this write, it could just as well
  // be a newly created variable.
  ASSERT_EQ(w.Set(MOR_LOCK_NAME, MOR_LOCK_GUID, 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(OnReadyToLock(w.d), EFI_SUCCESS);
  EXPECT_TRUE(w.d.ReadyToLockReached);
  EXPECT_TRUE(w.d.Services.MorLockActive);
  Bytes v;
  ASSERT_EQ(w.Get(MOR_LOCK_NAME, MOR_LOCK_GUID, &v), EFI_SUCCESS);
  EXPECT_EQ(v, Bytes{0});
  UINT32 attributes = 0;
  ASSERT_EQ(w.Get(MOR_CONTROL_NAME, MOR_CONTROL_GUID, &v, &attributes), EFI_SUCCESS);
  EXPECT_EQ(v, Bytes{0});
  EXPECT_EQ(attributes, 0x07u);

  // An existing control value is left as it is.
  WritePath w2;
  // A nonzero value is needed, since a control recreated as 0 would otherwise look the same as one
  // left alone.
  ASSERT_EQ(w2.Set(MOR_CONTROL_NAME, MOR_CONTROL_GUID, 0x07, {0x11}), EFI_SUCCESS);
  ASSERT_EQ(OnReadyToLock(w2.d), EFI_SUCCESS);
  ASSERT_EQ(w2.Get(MOR_CONTROL_NAME, MOR_CONTROL_GUID, &v), EFI_SUCCESS);
  EXPECT_EQ(v, Bytes{0x11});
}

class MorLockArmed : public testing::Test {
 protected:
  // The event leaves lock and control both at 0, the values the first steps of these tests rely
  // on. If it fails, the test body is not run.
  void SetUp() override { ASSERT_EQ(OnReadyToLock(w.d), EFI_SUCCESS); }
  WritePath w;
};

// Once the lock holds 1, no request here releases it: 0, a key and a second 1 are all denied,
// through either entry. The control keeps the 0x01 it was given while unlocked.
TEST_F(MorLockArmed, LockWithoutKey) {
  RunSteps(w, {
             {"control 0x01 while unlocked", Entry::Set, Var::Control, 0x07, {0x01}, EFI_SUCCESS, 0x01},
             {"lock 0 while unlocked", Entry::Set, Var::Lock, 0x07, {0}, EFI_SUCCESS, 0},
             {"lock 1", Entry::Set, Var::Lock, 0x07, {1}, EFI_SUCCESS, 1},
             {"control while locked", Entry::Set, Var::Control, 0x07, {0x00}, EFI_ACCESS_DENIED, 0x01},
             {"control while locked, from SMM", Entry::Smm, Var::Control, 0x07, {0x00}, EFI_ACCESS_DENIED},
             {"unlock by writing 0", Entry::Set, Var::Lock, 0x07, {0}, EFI_ACCESS_DENIED, 1},
             {"a key while locked without one", Entry::Set, Var::Lock, 0x07, Key(1), EFI_ACCESS_DENIED, 1},
             {"lock 1 again", Entry::Smm, Var::Lock, 0x07, {1}, EFI_ACCESS_DENIED, 1},
         });
}

// While a key is set the lock reads 2, so the key itself is not exposed. A one-byte write is
// denied without using up the attempt, as K still unlocks right after it. A wrong key does use it
// up: after Key(9), even the right Key(1) is denied and the control stays locked.
TEST_F(MorLockArmed, LockWithKey) {
  RunSteps(w, {
             {"lock with key K", Entry::Set, Var::Lock, 0x07, Key(1), EFI_SUCCESS, 2},
             {"control while locked", Entry::Set, Var::Control, 0x07, {0x01}, EFI_ACCESS_DENIED, 0},
             {"size 1 while locked with key", Entry::Set, Var::Lock, 0x07, {0}, EFI_ACCESS_DENIED, 2},
             {"unlock with K", Entry::Set, Var::Lock, 0x07, Key(1), EFI_SUCCESS, 0},
             {"control while unlocked", Entry::Set, Var::Control, 0x07, {0x11}, EFI_SUCCESS, 0x11},
             {"lock with K again, from SMM", Entry::Smm, Var::Lock, 0x07, Key(1), EFI_SUCCESS, 2},
             {"a wrong key", Entry::Set, Var::Lock, 0x07, Key(9), EFI_ACCESS_DENIED, 2},
             {"K after a wrong key", Entry::Set, Var::Lock, 0x07, Key(1), EFI_ACCESS_DENIED, 2},
             {"control stays locked", Entry::Set, Var::Control, 0x07, {0x00}, EFI_ACCESS_DENIED, 0x11},
         });
  EXPECT_EQ(w.d.Services.MorLockKey, 0u);  // the key is never kept past its one attempt
}

TEST_F(MorLockArmed, ZeroKeyLocksForGood) {
  RunSteps(w, {
             {"lock with a zero key", Entry::Set, Var::Lock, 0x07, Bytes(8, 0), EFI_SUCCESS, 2},
             {"the zero key again", Entry::Set, Var::Lock, 0x07, Bytes(8, 0), EFI_ACCESS_DENIED, 2},
         });
}

// Both variables start at 0 and every refusal must leave 0, so a step that wrongly got through
// would show at once. The status depends on the variable: deleting the lock gives
// EFI_WRITE_PROTECTED, deleting the control EFI_INVALID_PARAMETER. Control value 0x10, accepted
// before ready-to-lock, is now refused, while 0x11 is stored.
TEST_F(MorLockArmed, RefusedRequests) {
  RunSteps(w, {
             {"lock: size without data", Entry::Set, Var::Lock, 0x07, {1}, EFI_INVALID_PARAMETER, 0, true},
             {"lock: attributes 0", Entry::Set, Var::Lock, 0, {1}, EFI_WRITE_PROTECTED, 0},
             {"lock: size 0", Entry::Set, Var::Lock, 0x07, {}, EFI_WRITE_PROTECTED, 0},
             {"lock: deleted from SMM", Entry::Smm, Var::Lock, 0, {}, EFI_WRITE_PROTECTED, 0},
             {"lock: attributes 0x03", Entry::Set, Var::Lock, 0x03, {1}, EFI_INVALID_PARAMETER, 0},
             {"lock: size 2", Entry::Set, Var::Lock, 0x07, {1, 0}, EFI_INVALID_PARAMETER, 0},
             {"lock: value 2", Entry::Set, Var::Lock, 0x07, {2}, EFI_INVALID_PARAMETER, 0},
             {"control: 0x10", Entry::Set, Var::Control, 0x07, {0x10}, EFI_INVALID_PARAMETER, 0},
             {"control: 0x02", Entry::Set, Var::Control, 0x07, {0x02}, EFI_INVALID_PARAMETER, 0},
             {"control: 0x21", Entry::Smm, Var::Control, 0x07, {0x21}, EFI_INVALID_PARAMETER, 0},
             {"control: deleted", Entry::Set, Var::Control, 0x07, {}, EFI_INVALID_PARAMETER, 0},
             {"control: attributes 0", Entry::Set, Var::Control, 0, {1}, EFI_INVALID_PARAMETER, 0},
             {"control: two bytes", Entry::Set, Var::Control, 0x07, {1, 1}, EFI_INVALID_PARAMETER, 0},
             {"control: 0x11", Entry::Set, Var::Control, 0x07, {0x11}, EFI_SUCCESS, 0x11},
             {"lock name under another GUID is ordinary", Entry::Set, Var::LockOtherGuid, 0x03, {9},
              EFI_SUCCESS, 9},
         });
}

// ---- the lock list with the two entries ------------------------------------------------

TEST(LockList, SetVariableAgainstSmmSetVariable) {
  constexpr EFI_GUID kVendor = {0x10C4ED00, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  WritePath w;
  // Registering the name does not block writes by itself; the refusals start only after
  // OnReadyToLock below.
  ASSERT_EQ(RequestVariableLock(w.d, u"Frozen", &kVendor), EFI_SUCCESS);
  const Bytes one = {1};
  // Before ready-to-lock both go through.
  EXPECT_EQ(SetVariable(w.d, u"Frozen", &kVendor, 0x07, 1, one.data()), EFI_SUCCESS);
  EXPECT_EQ(SmmSetVariable(w.d, u"Frozen", &kVendor, 0x07, 1, one.data()), EFI_SUCCESS);
  ASSERT_EQ(OnReadyToLock(w.d), EFI_SUCCESS);
  const Bytes two = {2};
  EXPECT_EQ(SetVariable(w.d, u"Frozen", &kVendor, 0x07, 1, two.data()), EFI_WRITE_PROTECTED);
  // Deletion is tried in both forms, size 0 here and attributes 0 next, since either would
  // otherwise remove the locked variable.
  EXPECT_EQ(SetVariable(w.d, u"Frozen", &kVendor, 0x07, 0, nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetVariable(w.d, u"Frozen", &kVendor, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  Bytes v;
  ASSERT_EQ(w.Get(u"Frozen", kVendor, &v), EFI_SUCCESS);
  EXPECT_EQ(v, one);
  // Other SMM drivers are exempt, and the list is enforced again afterwards.
  EXPECT_EQ(SmmSetVariable(w.d, u"Frozen", &kVendor, 0x07, 1, two.data()), EFI_SUCCESS);
  EXPECT_TRUE(w.d.Store.LockListEnforced);
  ASSERT_EQ(w.Get(u"Frozen", kVendor, &v), EFI_SUCCESS);
  // Reading back 2 shows that the SMM write really reached the store and did not merely return
  // success.
  EXPECT_EQ(v, two);
  EXPECT_EQ(SetVariable(w.d, u"Frozen", &kVendor, 0x07, 1, one.data()), EFI_WRITE_PROTECTED);
  // The same name under another GUID is not locked.
  EXPECT_EQ(SetVariable(w.d, u"Frozen", &kOther, 0x07, 1, one.data()), EFI_SUCCESS);
}

// The published entries reach the driver through gDriver.
TEST(SetVariableEntries, PublishedEntriesUseTheCurrentDriver) {
  // The entries below take no driver argument, so w has to exist before they are called; finding
  // both names in it shows that they reached this driver.
  WritePath w;
  UINT8 value = 3;
  EXPECT_EQ(SetVariableEntry(const_cast<CHAR16*>(u"Pub"), const_cast<EFI_GUID*>(&kOther), 0x07, 1, &value),
            EFI_SUCCESS);
  EXPECT_EQ(SmmSetVariableEntry(const_cast<CHAR16*>(u"Pub2"), const_cast<EFI_GUID*>(&kOther), 0x07, 1, &value),
            EFI_SUCCESS);
  // The names are compared as an exact list, so this check has to come before the ready-to-lock
  // call, which creates the control variable.
  EXPECT_EQ(w.Names(), (std::vector<std::u16string>{u"Pub", u"Pub2"}));
  EXPECT_EQ(OnReadyToLockNotify(&SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(w.d.Services.MorLockActive);
}

}  // namespace
