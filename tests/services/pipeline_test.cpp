// The SetVariable pipeline around the core write: validation, the lock list,
// the Super I/O brackets, the hook chains and the copy-back to the peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "writer/copy_back.h"
#include "host/superio.h"
#include "services/core_write.h"
#include "services/pipeline.h"
#include "services/set_variable.h"
#include "store/lock_list.h"
#include "support/write_path.h"

namespace {

constexpr EFI_GUID kVendor = {0x91BE0001, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

// ---- recording hooks -----------------------------------------------------------------

struct HookCall {
  std::string hook;
  std::u16string name;
  UINT32 attributes;
  UINT64 size;
  EFI_STATUS status;  // post-set hooks: the status they were given
};
std::vector<HookCall> gCalls;
EFI_STATUS gAnswer[4];  // what each test hook answers

template <int I>
EFI_STATUS PreHook(Driver&, const CHAR16* name, const EFI_GUID*, UINT32 attributes, UINT64 size,
                   const void*) {
  gCalls.push_back({"pre" + std::to_string(I), name, attributes, size, 0});
  return gAnswer[I];
}
template <int I>
EFI_STATUS PostHook(Driver&, const CHAR16* name, const EFI_GUID*, UINT32 attributes, UINT64 size,
                    const void*, EFI_STATUS status) {
  gCalls.push_back({"post" + std::to_string(I), name, attributes, size, status});
  return gAnswer[I];
}

const PreSetHook kPreChain[] = {PreHook<0>, PreHook<1>, nullptr};
const PostSetHook kPostChain[] = {PostHook<2>, PostHook<3>, nullptr};

std::vector<std::string> CalledHooks() {
  std::vector<std::string> out;
  for (const HookCall& c : gCalls) out.push_back(c.hook);
  return out;
}

class Pipeline : public testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    for (EFI_STATUS& a : gAnswer) a = EFI_UNSUPPORTED;
    chip = std::make_shared<host::SuperIo>();
    w.fw.Ports().Attach({0x2E, 0x2F}, chip);
    w.d.Services.SetHooks = kPreChain;
    w.d.Services.PostSetHooks = kPostChain;
  }
  EFI_STATUS Write(const std::u16string& name, UINT32 attributes, const Bytes& data) {
    return SetVariablePipeline(w.d, name.c_str(), &kVendor, attributes, data.size(),
                               data.empty() ? nullptr : data.data());
  }
  size_t PortWrites(UINT16 port, UINT8 value) {
    size_t n = 0;
    for (const host::PortAccess& a : w.fw.Ports().Log()) n += a.IsWrite && a.Port == port && a.Value == value;
    return n;
  }
  bool BracketedOnce() {
    // Two probes (one per sequence), the delay of the closing one, two closing 0xAA.
    return PortWrites(0xED, 0x55) == 10 && PortWrites(0x2E, 0xAA) == 2 && PortWrites(0x2E, 0x87) == 4;
  }

  WritePath w;
  std::shared_ptr<host::SuperIo> chip;
};

TEST_F(Pipeline, NoHookTakesTheRequest) {
  EXPECT_EQ(Write(u"Plain", 0x07, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"pre0", "pre1", "post2", "post3"}));
  EXPECT_EQ(gCalls[2].status, EFI_SUCCESS);
  EXPECT_EQ(gCalls[2].size, 2u);
  Bytes v;
  EXPECT_EQ(w.Get(u"Plain", kVendor, &v), EFI_SUCCESS);
  EXPECT_EQ(v, (Bytes{1, 2}));
  EXPECT_TRUE(BracketedOnce());
  EXPECT_FALSE(chip->ConfigurationOpen());
}

// A hook that answers EFI_SUCCESS without writing (as the boot-flow hook does).
TEST_F(Pipeline, HookTakesTheRequestWithSuccess) {
  gAnswer[1] = EFI_SUCCESS;
  EXPECT_EQ(Write(u"Claimed", 0x03, {1}), EFI_SUCCESS);
  EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"pre0", "pre1", "post2", "post3"}));
  EXPECT_EQ(gCalls[2].status, EFI_SUCCESS);
  EXPECT_EQ(w.Get(u"Claimed", kVendor, nullptr), EFI_NOT_FOUND);  // the core write did not run
  // Copied back as for a write; a hook may have touched either store, so both go.
  EXPECT_EQ(w.peerSync[1], PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE);
  EXPECT_TRUE(BracketedOnce());
}

TEST_F(Pipeline, HookErrorEndsTheChainAndIsReturned) {
  gAnswer[0] = EFI_WRITE_PROTECTED;
  EXPECT_EQ(Write(u"Refused", 0x07, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"pre0", "post2", "post3"}));
  EXPECT_EQ(gCalls[1].status, EFI_WRITE_PROTECTED);
  EXPECT_EQ(w.Get(u"Refused", kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(BracketedOnce());   // the closing sequence runs after an error too
  EXPECT_EQ(w.peerSync[1], 0);    // nothing copied
}

TEST_F(Pipeline, PostHooksCannotChangeTheStatus) {
  gAnswer[2] = EFI_DEVICE_ERROR;  // answered by the first post hook: the walk stops
  EXPECT_EQ(Write(u"Kept", 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"pre0", "pre1", "post2"}));
  gCalls.clear();
  gAnswer[0] = EFI_ACCESS_DENIED;
  gAnswer[2] = EFI_SUCCESS;
  EXPECT_EQ(Write(u"Kept", 0x07, {2}), EFI_ACCESS_DENIED);
  EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"pre0", "post2"}));
}

TEST_F(Pipeline, WarningsCountAsSuccess) {
  gAnswer[0] = EFI_WARN_STALE_DATA;
  EXPECT_EQ(Write(u"Warned", 0x06, {1}), EFI_WARN_STALE_DATA);
  EXPECT_EQ(w.peerSync[1], PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE);  // a hook's answer
}

TEST_F(Pipeline, RefusedBeforeAnyHookOrPortAccess) {
  struct Case {
    const char* what;
    const CHAR16* name;
    const EFI_GUID* guid;
    EFI_STATUS expected;
  } cases[] = {
      {"empty name", u"", &kVendor, EFI_INVALID_PARAMETER},
      {"null GUID", u"X", nullptr, EFI_INVALID_PARAMETER},
  };
  const UINT8 one = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetVariablePipeline(w.d, c.name, c.guid, 0x07, 1, &one), c.expected);
  }
  // A locked variable after ready-to-lock, a deletion included.
  ASSERT_EQ(RequestVariableLock(w.d, u"Locked", &kVendor), EFI_SUCCESS);
  w.d.ReadyToLockReached = true;
  EXPECT_EQ(Write(u"Locked", 0x07, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"Locked", 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_TRUE(w.fw.Ports().Log().empty());
}

TEST_F(Pipeline, FailedCoreWriteStillGetsBothSequences) {
  EXPECT_EQ(Write(u"Missing", 0x07, {}), EFI_NOT_FOUND);  // deleting what does not exist
  EXPECT_TRUE(BracketedOnce());
  EXPECT_EQ(gCalls.back().status, EFI_NOT_FOUND);
  EXPECT_EQ(w.peerSync[1], 0);
}

TEST_F(Pipeline, ConfigurationModeAlreadyOpenIsLeftOpen) {
  chip->SetConfigurationOpen(true);
  EXPECT_EQ(Write(u"Open", 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(PortWrites(0x2E, 0xAA), 0u);
  EXPECT_TRUE(chip->ConfigurationOpen());
}

// ---- copy-back ------------------------------------------------------------------------

class CopyBack : public testing::Test {
 protected:
  EFI_STATUS Write(const std::u16string& name, UINT32 attributes, const Bytes& data) {
    return SetVariable(w.d, name.c_str(), &kVendor, attributes, data.size(),
                       data.empty() ? nullptr : data.data());
  }
  bool PeerNvMatches() { return w.peerNv == WritePath::ImageOf(w.Nv()); }
  bool PeerVolatileMatches() { return w.peerVolatile == WritePath::ImageOf(w.Volatile()); }
  // The peer's copies are lost (zeroed); the driver is told so, and its next
  // copy of each image is whole.
  void ForgetCopies() {
    std::fill(w.peerNv.begin(), w.peerNv.end(), 0);
    std::fill(w.peerVolatile.begin(), w.peerVolatile.end(), 0);
    NoteImageReplaced(w.d, w.Nv());
    NoteImageReplaced(w.d, w.Volatile());
    w.peerSync[1] = 0;
  }
  WritePath w;
};

TEST_F(CopyBack, ImagesFollowTheKindOfWrite) {
  struct Case {
    const char* what;
    std::u16string name;
    UINT32 attributes;
    Bytes data;
    UINT8 copied;
  } cases[] = {
      {"volatile write", u"Vol", 0x06, {1}, PEER_SYNC_COPIED_VOLATILE},
      {"non-volatile write", u"Nv", 0x07, {1}, PEER_SYNC_COPIED_NV},
      {"non-volatile append", u"Nv", 0x47, {2}, PEER_SYNC_COPIED_NV},
      {"deletion", u"Nv", 0x07, {}, PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE},
      {"no boot-service access: a deletion", u"Vol", 0x01, {5}, PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetCopies();
    ASSERT_EQ(Write(c.name, c.attributes, c.data), EFI_SUCCESS);
    EXPECT_EQ(w.peerSync[1], c.copied);
    EXPECT_EQ(PeerNvMatches(), (c.copied & PEER_SYNC_COPIED_NV) != 0);
    EXPECT_EQ(PeerVolatileMatches(), (c.copied & PEER_SYNC_COPIED_VOLATILE) != 0);
  }
}

// A write a pre-set hook handled may have changed variables of both stores (the
// Secure Boot hooks do), so both images reach the peer.
TEST_F(CopyBack, AWriteAHookHandledCopiesBothImages) {
  const PreSetHook claim[] = {
      [](Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINT64 size,
         const void* data) { return CoreSetVariable(d, name, guid, attributes, size, data); },
      nullptr};
  w.d.Services.SetHooks = claim;
  ForgetCopies();
  ASSERT_EQ(Write(u"Key", 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(w.peerSync[1], PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE);
  EXPECT_TRUE(PeerNvMatches());
  EXPECT_TRUE(PeerVolatileMatches());
}

TEST_F(CopyBack, NothingAfterAFailedWrite) {
  EXPECT_EQ(Write(u"Bad", 0x05, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Write(u"Absent", 0x07, {}), EFI_NOT_FOUND);
  EXPECT_EQ(w.peerSync[1], 0);
  EXPECT_TRUE(PeerNvMatches());  // nothing changed, nothing to copy
  EXPECT_TRUE(PeerVolatileMatches());
}

// A request can store a change and then fail in a later step (a key stored,
// then its mode change refused or its vendor-keys write failing): the peer's
// copy of the changed store follows all the same.
TEST_F(CopyBack, AFailedRequestThatChangedAStoreIsCopiedBack) {
  const PreSetHook storeThenFail[] = {
      [](Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINT64 size,
         const void* data) {
        EFI_STATUS s = CoreSetVariable(d, name, guid, attributes, size, data);
        return EFI_ERROR(s) ? s : EFI_DEVICE_ERROR;
      },
      nullptr};
  w.d.Services.SetHooks = storeThenFail;
  EXPECT_EQ(Write(u"Key", 0x07, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(w.peerSync[1], PEER_SYNC_COPIED_NV);
  EXPECT_TRUE(PeerNvMatches());
  EXPECT_TRUE(PeerVolatileMatches());
  // Mirroring stopped by the peer: not even then.
  w.peerSync[0] = 1;
  w.peerSync[1] = 0;
  EXPECT_EQ(Write(u"Key2", 0x07, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(w.peerSync[1], 0);
  EXPECT_FALSE(PeerNvMatches());
}

TEST_F(CopyBack, PeerStopsMirroringForGood) {
  w.peerSync[0] = 1;
  EXPECT_EQ(Write(u"A", 0x07, {1}), EFI_SUCCESS);  // the write itself succeeds
  EXPECT_TRUE(w.d.Startup.CopyBackDisabled);
  EXPECT_EQ(w.peerSync[1], 0);
  w.peerSync[0] = 0;  // the peer clears the byte again: mirroring stays stopped
  EXPECT_EQ(Write(u"B", 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(w.peerSync[1], 0);
  EXPECT_FALSE(PeerNvMatches());
  // The store replacement service copies without these checks.
  CopyBackStores(w.d, true, true);
  EXPECT_EQ(w.peerSync[1], PEER_SYNC_COPIED_NV | PEER_SYNC_COPIED_VOLATILE);
  EXPECT_TRUE(PeerNvMatches());
  EXPECT_TRUE(PeerVolatileMatches());
}

TEST_F(CopyBack, SizeMismatchStopsMirroring) {
  struct Case {
    const char* what;
    UINT64 PeerStores::*field;
  } cases[] = {{"non-volatile size", &PeerStores::PeerNvSize}, {"volatile size", &PeerStores::PeerVolatileSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePath fresh;
    fresh.d.Startup.Peer.*c.field += 0x1000;
    const Bytes untouched = fresh.peerNv;
    const UINT8 one = 1;
    EXPECT_EQ(SetVariable(fresh.d, u"A", &kVendor, 0x07, 1, &one), EFI_SUCCESS);
    EXPECT_EQ(fresh.peerSync[0], 1);
    EXPECT_EQ(fresh.peerSync[1], 0);
    EXPECT_TRUE(fresh.d.Startup.CopyBackDisabled);
    EXPECT_EQ(fresh.peerNv, untouched);
  }
  WritePath header;
  header.d.Startup.Peer.PeerNvHeaderSize += 1;
  CopyBackStores(header.d, true, true);
  EXPECT_EQ(header.peerSync[0], 1);
  EXPECT_EQ(header.peerSync[1], 0);
}

}  // namespace
