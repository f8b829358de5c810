// The communication buffer: requests as the peer writes them for the
// operating system's variable calls, raised as software SMIs through the host
// firmware.  Every buffer is a heap block of exactly the request's size, so
// AddressSanitizer reports a read past a request; private copies come from the
// simulated SMRAM, whose blocks are fenced the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/comm_buffer.h"
#include "driver/startup.h"
#include "services/set_variable.h"
#include "store/name_index.h"
#include "support/host_checks.h"
#include "support/write_path.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// ---- building requests --------------------------------------------------------------

void Put64(Bytes& b, size_t at, UINT64 v) { std::memcpy(b.data() + at, &v, 8); }
void Put32(Bytes& b, size_t at, UINT32 v) { std::memcpy(b.data() + at, &v, 4); }
void PutGuid(Bytes& b, size_t at, const EFI_GUID& g) { std::memcpy(b.data() + at, &g, 16); }
UINT64 Get64(const uint8_t* p) {
  UINT64 v;
  std::memcpy(&v, p, 8);
  return v;
}
UINT32 Get32(const uint8_t* p) {
  UINT32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// GET / SET: the 48-byte header, the name bytes, the value bytes.
Bytes VariableRequest(UINT64 command, const EFI_GUID& guid, UINT32 attributes, UINT64 nameSizeField,
                      const Bytes& name, UINT64 dataSizeField, const Bytes& data) {
  Bytes b(48, 0);
  Put64(b, 0, command);
  PutGuid(b, 8, guid);
  Put32(b, 24, attributes);
  Put64(b, 32, nameSizeField);
  Put64(b, 40, dataSizeField);
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// NEXT / LOCK: the 32-byte header, then the name bytes.
Bytes NameRequest(UINT64 command, UINT64 nameSizeField, const EFI_GUID& guid, const Bytes& name) {
  Bytes b(32, 0);
  Put64(b, 0, command);
  Put64(b, 8, nameSizeField);
  PutGuid(b, 16, guid);
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

Bytes QueryRequest(UINT32 attributes, size_t size = 40) {
  Bytes b(size, 0);
  Put64(b, 0, COMM_QUERY_VARIABLE_INFO);
  Put32(b, 8, attributes);
  return b;
}

// A request in a heap block of exactly its size (plus `offset` bytes in front,
// to place it at an unaligned address), raised as an SMI.
struct Sent {
  std::unique_ptr<uint8_t[]> block;
  uint8_t* buffer;
  UINTN size;
  EFI_STATUS raised;
  UINT64 Status() const { return Get64(buffer + ((8 - reinterpret_cast<uintptr_t>(buffer) % 8) % 8)); }
  const uint8_t* At(size_t offset) const { return buffer + offset; }
};

Sent Send(WritePath& w, const Bytes& request, size_t offset = 0) {
  Sent s;
  s.block.reset(new uint8_t[offset + request.size()]);
  s.buffer = s.block.get() + offset;
  std::memcpy(s.buffer, request.data(), request.size());
  s.size = request.size();
  s.raised = w.fw.RaiseSmi(DRIVER_GUID, s.buffer, &s.size);
  return s;
}

// ---- every command, as the operating system's calls arrive ----------------------------

TEST(CommBuffer, EveryCommandAsTheOperatingSystemCallsArrive) {
  WritePath w;
  auto before = w.fw.Snapshot();

  // SetVariable("Counter", vendor, NV+BS+RT, 3 bytes).
  const Bytes name = NameBytes(u"Counter");
  Sent set = Send(w, VariableRequest(COMM_SET_VARIABLE, kVendor, 0x07, name.size(), name, 3, {7, 8, 9}));
  EXPECT_EQ(set.raised, EFI_SUCCESS);  // the handler always answers success
  EXPECT_EQ(set.Status(), EFI_SUCCESS);

  // GetVariable into a 3-byte room.
  Sent get = Send(w, VariableRequest(COMM_GET_VARIABLE, kVendor, 0, name.size(), name, 3, {0, 0, 0}));
  EXPECT_EQ(get.Status(), EFI_SUCCESS);
  EXPECT_EQ(Get32(get.At(24)), 0x07u);
  EXPECT_EQ(Get64(get.At(40)), 3u);
  EXPECT_EQ(Bytes(get.At(48 + name.size()), get.At(48 + name.size() + 3)), (Bytes{7, 8, 9}));

  // GetNextVariableName from the empty name, into a 64-byte name buffer.
  Bytes empty(64, 0);
  Sent next = Send(w, NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 64, EFI_GUID{}, empty));
  EXPECT_EQ(next.Status(), EFI_SUCCESS);
  EXPECT_EQ(Get64(next.At(8)), name.size());
  EXPECT_EQ(Bytes(next.At(32), next.At(32 + name.size())), name);
  EFI_GUID guid;
  std::memcpy(&guid, next.At(16), 16);
  EXPECT_TRUE(GuidEquals(&guid, &kVendor));
  // ... and from there: the enumeration is complete.
  Bytes current = name;
  current.resize(64, 0);
  Sent last = Send(w, NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 64, kVendor, current));
  EXPECT_EQ(last.Status(), EFI_NOT_FOUND);

  // QueryVariableInfo of the non-volatile store.
  Sent query = Send(w, QueryRequest(0x07));
  EXPECT_EQ(query.Status(), EFI_SUCCESS);
  EXPECT_EQ(Get64(query.At(16)), w.Nv().Size);
  EXPECT_GT(Get64(query.At(24)), 0u);
  EXPECT_LT(Get64(query.At(24)), w.Nv().Size);
  // Room for a new variable under a new GUID: its header, index and table entry.
  EXPECT_EQ(Get64(query.At(32)), std::min<UINT64>(Get64(query.At(24)) - 27, 0xFFFE - 26));

  // RequestVariableLock before ready-to-lock.
  Sent lock = Send(w, NameRequest(COMM_REQUEST_LOCK, name.size(), kVendor, name));
  EXPECT_EQ(lock.Status(), EFI_SUCCESS);

  // Deleting through the buffer: attributes 0, no data.
  Sent del = Send(w, VariableRequest(COMM_SET_VARIABLE, kVendor, 0, name.size(), name, 0, {}));
  EXPECT_EQ(del.Status(), EFI_SUCCESS);
  EXPECT_EQ(w.Get(u"Counter", kVendor, nullptr), EFI_NOT_FOUND);

  // ExitBootServices: the NameIndex stays, so that runtime lookups do not walk the stores.
  ASSERT_NE(ActiveNameIndex(w.d), nullptr);
  Bytes exit(8, 0);
  Put64(exit, 0, COMM_EXIT_BOOT_SERVICES);
  Sent ebs = Send(w, exit);
  EXPECT_EQ(ebs.Status(), EFI_SUCCESS);
  EXPECT_TRUE(w.d.BootServicesEnded);
  EXPECT_NE(ActiveNameIndex(w.d), nullptr);
  Sent set2 = Send(w, VariableRequest(COMM_SET_VARIABLE, kVendor, 0x07, name.size(), name, 1, {5}));
  EXPECT_EQ(set2.Status(), EFI_SUCCESS);
  Bytes value;
  EXPECT_EQ(w.Get(u"Counter", kVendor, &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{5});

  EXPECT_NO_LEAKS_SINCE(w.fw, before);
}

// ---- the size and layout rules ---------------------------------------------------------

struct LayoutCase {
  const char* what;
  Bytes request;
  EFI_STATUS expected;
};

Bytes Unterminated(const std::u16string& s) {
  Bytes b = NameBytes(s);
  b.resize(b.size() - 2);
  return b;
}

std::vector<LayoutCase> LayoutCases() {
  const Bytes ab = NameBytes(u"AB");                  // 6 bytes
  const Bytes abc = NameBytes(u"ABC");                // 8 bytes
  const Bytes earlyNul = {'A', 0, 0, 0, 'B', 0};       // a terminator, then a last unit that is not 0
  const Bytes noNul = Unterminated(u"ABC");           // 6 bytes, no terminator at all
  Bytes seven = ab;
  seven.push_back(0);                                  // 7 bytes
  std::vector<LayoutCase> c = {
      // COMM_GET_VARIABLE
      {"get: header only", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 0, {}, 0, {}), EFI_INVALID_PARAMETER},
      {"get: name size 0", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 0, ab, 6, {}), EFI_INVALID_PARAMETER},
      {"get: name size 7", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 7, seven, 0, {}), EFI_INVALID_PARAMETER},
      {"get: name size past the request", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 8, ab, 0, {}),
       EFI_INVALID_PARAMETER},
      {"get: last unit not 0", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 6, earlyNul, 0, {}),
       EFI_INVALID_PARAMETER},
      {"get: no terminator", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 6, noNul, 0, {}), EFI_INVALID_PARAMETER},
      {"get: 10 bytes of room, data size 8", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 6, ab, 8, Bytes(10)),
       EFI_INVALID_PARAMETER},
      {"get: 8 bytes of room, data size 10", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 6, ab, 10, Bytes(8)),
       EFI_INVALID_PARAMETER},
      {"get: exact layout, absent variable", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 6, ab, 4, Bytes(4)),
       EFI_NOT_FOUND},
      // COMM_SET_VARIABLE
      {"set: header only", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 0, {}, 0, {}), EFI_INVALID_PARAMETER},
      {"set: name size 7", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 7, seven, 0, {}), EFI_INVALID_PARAMETER},
      {"set: name size 1", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 1, {0}, 0, {}), EFI_INVALID_PARAMETER},
      {"set: last unit not 0", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, earlyNul, 1, {1}),
       EFI_INVALID_PARAMETER},
      {"set: no terminator", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, noNul, 1, {1}), EFI_INVALID_PARAMETER},
      {"set: data size short of the request", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, ab, 1, {1, 2}),
       EFI_INVALID_PARAMETER},
      {"set: data size past the request", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, ab, 3, {1, 2}),
       EFI_INVALID_PARAMETER},
      {"set: huge name size", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, ~UINT64(1), ab, 0, {}),
       EFI_INVALID_PARAMETER},
      {"set: huge data size", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, ab, ~UINT64(0), {1}),
       EFI_INVALID_PARAMETER},
      {"set: exact layout", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, ab, 2, {1, 2}), EFI_SUCCESS},
      {"set: exact layout, attribute rules apply", VariableRequest(COMM_SET_VARIABLE, kVendor, 5, 6, ab, 1, {1}),
       EFI_INVALID_PARAMETER},
      // COMM_GET_NEXT_VARIABLE_NAME
      {"next: header only", NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 0, kVendor, {}), EFI_INVALID_PARAMETER},
      {"next: size field short of the request", NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 6, kVendor, abc),
       EFI_INVALID_PARAMETER},
      {"next: size field past the request", NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 8, kVendor, ab),
       EFI_INVALID_PARAMETER},
      {"next: 1-byte buffer", NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 1, kVendor, {0}), EFI_INVALID_PARAMETER},
      {"next: no terminator inside", NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 6, kVendor, noNul),
       EFI_INVALID_PARAMETER},
      {"next: odd buffer of 7 with a terminator", NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 7, kVendor, Bytes(7, 0)),
       EFI_NOT_FOUND},  // accepted: the store is empty
      {"next: odd buffer of 3, terminator in the only whole unit",
       NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 3, kVendor, {0, 0, 'X'}), EFI_NOT_FOUND},
      {"next: odd buffer of 3, terminator only half inside",
       NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 3, kVendor, {'X', 0, 0}), EFI_INVALID_PARAMETER},
      // COMM_REQUEST_LOCK
      {"lock: header only", NameRequest(COMM_REQUEST_LOCK, 0, kVendor, {}), EFI_INVALID_PARAMETER},
      {"lock: name size 7", NameRequest(COMM_REQUEST_LOCK, 7, kVendor, seven), EFI_INVALID_PARAMETER},
      {"lock: name size field short", NameRequest(COMM_REQUEST_LOCK, 6, kVendor, abc), EFI_INVALID_PARAMETER},
      {"lock: last unit not 0", NameRequest(COMM_REQUEST_LOCK, 6, kVendor, earlyNul), EFI_INVALID_PARAMETER},
      {"lock: no terminator", NameRequest(COMM_REQUEST_LOCK, 6, kVendor, noNul), EFI_INVALID_PARAMETER},
      {"lock: empty name", NameRequest(COMM_REQUEST_LOCK, 2, kVendor, {0, 0}), EFI_INVALID_PARAMETER},
      {"lock: exact layout", NameRequest(COMM_REQUEST_LOCK, 6, kVendor, ab), EFI_SUCCESS},
      // fixed-size commands and unknown codes
      {"query: 48 bytes", QueryRequest(0x07, 48), EFI_INVALID_PARAMETER},
      {"query: 32 bytes", QueryRequest(0x07, 32), EFI_INVALID_PARAMETER},
      {"query: runtime access alone", QueryRequest(0x04), EFI_INVALID_PARAMETER},
      {"query: boot-service access alone", QueryRequest(0x02), EFI_SUCCESS},
  };
  Bytes exit16(16, 0), unknown(8, 0), exit8(8, 0);
  Put64(exit16, 0, COMM_EXIT_BOOT_SERVICES);
  Put64(unknown, 0, COMM_EXIT_BOOT_SERVICES + 1);
  Put64(exit8, 0, COMM_EXIT_BOOT_SERVICES);
  c.push_back({"exit boot services: 16 bytes", exit16, EFI_INVALID_PARAMETER});
  c.push_back({"command one above the last", unknown, EFI_INVALID_PARAMETER});
  c.push_back({"exit boot services: 8 bytes", exit8, EFI_SUCCESS});
  return c;
}

TEST(CommBuffer, SizeAndLayoutRules) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.what);
    WritePath w;
    auto before = w.fw.Snapshot();
    Sent s = Send(w, c.request);
    EXPECT_EQ(s.raised, EFI_SUCCESS);
    EXPECT_EQ(s.Status(), c.expected);
    EXPECT_NO_LEAKS_SINCE(w.fw, before);  // every private copy given back
    // Exit boot services only when the request was right.
    EXPECT_EQ(w.d.BootServicesEnded, std::string(c.what) == "exit boot services: 8 bytes");
  }
}

// The odd-sized buffer of GetNextVariableName returns a name that fits it.
TEST(CommBuffer, NextNameIntoAnOddBuffer) {
  WritePath w;
  ASSERT_EQ(w.Set(u"AB", kVendor, 0x07, {1}), EFI_SUCCESS);
  Sent s = Send(w, NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 7, kVendor, Bytes(7, 0)));
  EXPECT_EQ(s.Status(), EFI_SUCCESS);
  EXPECT_EQ(Get64(s.At(8)), 6u);
  EXPECT_EQ(Bytes(s.At(32), s.At(38)), NameBytes(u"AB"));
  // Too small a buffer: the size needed, and the name buffer left alone.
  Sent small = Send(w, NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 5, kVendor, Bytes(5, 0)));
  EXPECT_EQ(small.Status(), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Get64(small.At(8)), 6u);
  EXPECT_EQ(Bytes(small.At(32), small.At(37)), Bytes(5, 0));
}

TEST(CommBuffer, GetWithoutRoomReportsSizeAndAttributes) {
  WritePath w;
  ASSERT_EQ(w.Set(u"AB", kVendor, 0x07, {1, 2, 3, 4, 5}), EFI_SUCCESS);
  const Bytes ab = NameBytes(u"AB");
  Sent s = Send(w, VariableRequest(COMM_GET_VARIABLE, kVendor, 0, ab.size(), ab, 0, {}));
  EXPECT_EQ(s.size, 48 + ab.size());
  EXPECT_EQ(s.Status(), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Get64(s.At(40)), 5u);
  EXPECT_EQ(Get32(s.At(24)), 0x07u);
}

// A buffer at an address ending in 4 with 44 bytes: 40 remain after alignment.
TEST(CommBuffer, RequestStartsAtTheAlignedAddress) {
  WritePath w;
  Bytes raw(44, 0);
  Bytes q = QueryRequest(0x03);
  std::memcpy(raw.data() + 4, q.data(), q.size());
  // Place the block so that the buffer address ends in 4.
  std::unique_ptr<uint8_t[]> block(new uint8_t[4 + 44]);
  uint8_t* buffer = block.get() + 4;
  ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer) % 8, 4u);
  std::memcpy(buffer, raw.data(), raw.size());
  UINTN size = 44;
  w.fw.RaiseSmi(DRIVER_GUID, buffer, &size);
  EXPECT_EQ(Get64(buffer + 4), EFI_SUCCESS);
  EXPECT_EQ(Get64(buffer + 4 + 16), w.Nv().Size);
  // One byte fewer leaves 39: a query of the wrong size.
  std::memcpy(buffer, raw.data(), raw.size());
  size = 43;
  w.fw.RaiseSmi(DRIVER_GUID, buffer, &size);
  EXPECT_EQ(Get64(buffer + 4), EFI_INVALID_PARAMETER);
  // 11 bytes leave 7 after alignment: no request at all, nothing written.
  std::memcpy(buffer, raw.data(), raw.size());
  size = 11;
  w.fw.RaiseSmi(DRIVER_GUID, buffer, &size);
  EXPECT_EQ(Get64(buffer + 4), COMM_QUERY_VARIABLE_INFO);
}

TEST(CommBuffer, RefusedOrTooSmallBuffersAreLeftAlone) {
  WritePath w;
  const Bytes ab = NameBytes(u"AB");
  const Bytes request = VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, ab, 1, {1});
  // The validator refuses.
  w.validator.SetRefuseAll(true);
  Sent refused = Send(w, request);
  EXPECT_EQ(refused.Status(), COMM_SET_VARIABLE);
  w.validator.SetRefuseAll(false);
  // No validator was found at start-up.
  w.d.Startup.CommBufferValidator = nullptr;
  Sent none = Send(w, request);
  EXPECT_EQ(none.Status(), COMM_SET_VARIABLE);
  w.d.Startup.CommBufferValidator = w.validator.Protocol();
  // A buffer inside SMRAM.
  void* smram = nullptr;
  ASSERT_EQ(w.fw.Ops()->SmmAllocatePool(w.fw.Ops()->Context, EfiRuntimeServicesData, request.size(), &smram),
            EFI_SUCCESS);
  std::memcpy(smram, request.data(), request.size());
  UINTN size = request.size();
  w.fw.RaiseSmi(DRIVER_GUID, smram, &size);
  EXPECT_EQ(Get64(static_cast<uint8_t*>(smram)), COMM_SET_VARIABLE);
  ASSERT_EQ(w.fw.Ops()->SmmFreePool(w.fw.Ops()->Context, smram), EFI_SUCCESS);
  // Fewer than 8 bytes.
  Sent tiny = Send(w, Bytes(request.begin(), request.begin() + 7));
  EXPECT_EQ(std::memcmp(tiny.buffer, request.data(), 7), 0);
  EXPECT_EQ(w.Get(u"AB", kVendor, nullptr), EFI_NOT_FOUND);  // nothing was written
}

TEST(CommBuffer, FailedPrivateCopiesAreOutOfResources) {
  const Bytes ab = NameBytes(u"AB");
  struct Case {
    const char* what;
    Bytes request;
    uint64_t failing;  // which allocation of the request fails
  } cases[] = {
      {"set: the name copy", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, ab, 2, {1, 2}), 1},
      {"set: the data copy", VariableRequest(COMM_SET_VARIABLE, kVendor, 7, 6, ab, 2, {1, 2}), 2},
      {"get: the name copy", VariableRequest(COMM_GET_VARIABLE, kVendor, 0, 6, ab, 2, {0, 0}), 1},
      {"next: the name copy", NameRequest(COMM_GET_NEXT_VARIABLE_NAME, 6, kVendor, Bytes(6, 0)), 1},
      {"lock: the name copy", NameRequest(COMM_REQUEST_LOCK, 6, kVendor, ab), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePath w;
    auto before = w.fw.Snapshot();
    w.fw.Mem().FailNthAllocation(c.failing, host::kSmmPool);
    Sent s = Send(w, c.request);
    w.fw.Mem().StopFailing();
    EXPECT_EQ(s.Status(), EFI_OUT_OF_RESOURCES);
    EXPECT_NO_LEAKS_SINCE(w.fw, before);
  }
}

// ---- the handler acts on what it read first -------------------------------------------

// Runs inside the driver's SMM pool allocations.
std::function<void(uint64_t call)> gOnAllocate;
const PlatformOps* gRealOps = nullptr;
EFI_STATUS InterceptAllocatePool(void* ctx, EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  static uint64_t calls = 0;
  if (gOnAllocate) gOnAllocate(++calls);
  return gRealOps->SmmAllocatePool(ctx, type, size, buffer);
}

TEST(CommBuffer, ActsOnTheValuesReadFirst) {
  WritePath w;
  PlatformOps ops = *w.fw.Ops();
  gRealOps = w.fw.Ops();
  ops.SmmAllocatePool = InterceptAllocatePool;
  w.d.Platform = &ops;

  const Bytes name = NameBytes(u"First");   // 12 bytes
  const Bytes other = NameBytes(u"Other");  // as long
  Bytes request = VariableRequest(COMM_SET_VARIABLE, kVendor, 0x07, name.size(), name, 4, {1, 2, 3, 4});
  std::unique_ptr<uint8_t[]> block(new uint8_t[request.size()]);
  uint8_t* buffer = block.get();
  std::memcpy(buffer, request.data(), request.size());

  // The outside world rewrites the buffer while the handler takes its copies:
  // in the name copy's allocation the header, in the data copy's allocation
  // the name.  The sizes written would, if believed, send every read far past
  // the request.
  uint64_t first = 0;
  gOnAllocate = [&](uint64_t call) {
    if (first == 0) first = call;
    const uint64_t n = call - first + 1;
    if (n == 1) {
      EFI_GUID g = kVendor;
      g.Data1 ^= 0xFFFF;
      std::memcpy(buffer + 8, &g, 16);               // GUID
      UINT32 a = 0x01;
      std::memcpy(buffer + 24, &a, 4);               // attributes
      UINT64 big = 0x7FFFFFFF;
      std::memcpy(buffer + 32, &big, 8);             // name size
      std::memcpy(buffer + 40, &big, 8);             // data size
    } else if (n == 2) {
      std::memcpy(buffer + 48, other.data(), other.size());  // the name was copied already
    }
  };
  UINTN size = request.size();
  auto before = w.fw.Snapshot();
  w.fw.RaiseSmi(DRIVER_GUID, buffer, &size);
  gOnAllocate = nullptr;
  w.d.Platform = w.fw.Ops();
  ASSERT_NE(first, 0u);  // the handler made its copies through the platform

  EXPECT_EQ(Get64(buffer), EFI_SUCCESS);
  Bytes value;
  UINT32 attributes = 0;
  EXPECT_EQ(w.Get(u"First", kVendor, &value, &attributes), EFI_SUCCESS);
  EXPECT_EQ(value, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(w.Get(u"Other", kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_NO_LEAKS_SINCE(w.fw, before);
}

// ---- the lock list and ready-to-lock through the buffer --------------------------------

TEST(CommBuffer, LockRequestsAfterReadyToLockAreDenied) {
  WritePath w;
  const Bytes name = NameBytes(u"Locked");
  EXPECT_EQ(Send(w, NameRequest(COMM_REQUEST_LOCK, name.size(), kVendor, name)).Status(), EFI_SUCCESS);
  ASSERT_EQ(OnReadyToLock(w.d), EFI_SUCCESS);
  const Bytes late = NameBytes(u"Late");
  EXPECT_EQ(Send(w, NameRequest(COMM_REQUEST_LOCK, late.size(), kVendor, late)).Status(), EFI_ACCESS_DENIED);
  // The locked variable is refused through the buffer (the lock list is enforced there).
  EXPECT_EQ(Send(w, VariableRequest(COMM_SET_VARIABLE, kVendor, 7, name.size(), name, 1, {1})).Status(),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Send(w, VariableRequest(COMM_SET_VARIABLE, kVendor, 7, late.size(), late, 1, {1})).Status(),
            EFI_SUCCESS);
}

}  // namespace
