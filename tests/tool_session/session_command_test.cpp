// The session command over a recording stand-in driver: the bytes of every
// request (decoded here with raw offsets, not with the tool's structs), the
// pointers of every SMM call, what of each answer is printed, and how a
// session goes on, stops, reboots and keeps the flash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "session_fake.h"
#include "session_test_util.h"
#include "smmvar/session/session_script.h"

using namespace smmvar;

namespace {

// The command word stands at offset 0 of a request and the answer's status replaces it in place. A
// word that is unchanged after the call therefore means that nobody answered.
constexpr uint64_t kGet = 0xC000000000000000ull, kNext = 0xC000000000000001ull, kSet = 0xC000000000000002ull,
                   kQuery = 0xC000000000000003ull, kLock = 0xC000000000000004ull, kExit = 0xC000000000000005ull;

// memcpy is used because a request may lie at a misaligned address, where a direct 8-byte load
// would be undefined. Values are taken in the host's byte order, and the byte strings in the tests
// below are little-endian.
uint64_t U64(const uint8_t* p, size_t off) {
  uint64_t v;
  std::memcpy(&v, p + off, 8);
  return v;
}
uint32_t U32(const uint8_t* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
void Put64(uint8_t* p, size_t off, uint64_t v) { std::memcpy(p + off, &v, 8); }
void Put32(uint8_t* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }

// The terminator is counted in: u"Ab" gives 6 bytes, which is the name size that the requests
// below carry.
Bytes Ucs2(const std::u16string& s) { return Ucs2Bytes(s, true); }

// A GetVariable answer for one variable, as the handler gives it: the
// request's fields at their offsets, the value written into the room.
struct OneVariable {
  std::u16string name = u"Ab";
  Bytes value{1, 2, 3, 4};
  uint32_t attributes = 7;

  // Offsets used: command and status 0, attributes 24, name size 32, data size 40, name 48, then
  // the room for the value. The GUID at 8 is not compared here, so a test that cares about it
  // checks the recorded request.
  void Answer(uint8_t* p, size_t size) const {
    if (U64(p, 0) != kGet) return;
    const uint64_t nameSize = U64(p, 32), dataSize = U64(p, 40);
    // The two sizes must fill the request exactly. The terms are subtracted one at a time, each
    // after its bound was tested, so a huge name size cannot wrap round. A 57-byte request with a
    // 6-byte name leaves 3, which must be the data size; a 54-byte one that claims 5 leaves 0 and
    // is refused.
    if (size < 48 || nameSize > size - 48 || size - 48 - nameSize != dataSize) {
      Put64(p, 0, EFI_INVALID_PARAMETER);
      return;
    }
    if (Bytes(p + 48, p + 48 + nameSize) != Ucs2(name)) {
      Put64(p, 0, EFI_NOT_FOUND);
      return;
    }
    // Attributes and the real size are stored before the room is compared, so a too-small answer
    // carries both as well.
    Put32(p, 24, attributes);
    Put64(p, 40, value.size());
    if (dataSize < value.size()) {
      Put64(p, 0, EFI_BUFFER_TOO_SMALL);
      return;
    }
    std::memcpy(p + 48 + nameSize, value.data(), value.size());
    Put64(p, 0, EFI_SUCCESS);
  }
};

// An enumeration over a fixed list, as GetNextVariableName answers it.
struct NameList {
  std::vector<std::u16string> names;

  // The index after the given name; -1: not terminated or not in the list.
  int After(const uint8_t* name, size_t room) const {
    // A unit counts if both of its bytes lie inside the room, so half a terminator does not end
    // the name. With room 3 and the bytes A 0 0, unit 1 would need byte 3 and the result is -1;
    // with room 9 and A followed by zeros, unit 1 is the terminator.
    size_t units = 0;
    while (2 * units + 1 < room && (name[2 * units] | name[2 * units + 1])) ++units;
    if (2 * units + 1 >= room) return -1;
    std::u16string given = Ucs2FromBytes(name, 2 * units);
    // The empty name starts the enumeration at index 0.
    if (given.empty()) return 0;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == given) return int(i) + 1;
    return -1;
  }
  // On entry nameSize is the buffer's room; on success and on too small it becomes the size that
  // the next name needs. Giving the last name yields an index equal to the list's length, which
  // means the end.
  EFI_STATUS Next(uint8_t* name, uint64_t& nameSize, EFI_GUID& guid) const {
    int i = After(name, nameSize);
    if (i < 0) return EFI_INVALID_PARAMETER;
    if (size_t(i) >= names.size()) {
      // At the end the name is emptied, while nameSize and guid keep what the caller sent.
      name[0] = name[1] = 0;
      return EFI_NOT_FOUND;
    }
    Bytes b = Ucs2(names[size_t(i)]);
    uint64_t room = nameSize;
    // The needed size is stored before the comparison so that a caller can retry with it. The
    // 300-character name needs 301 units, or 602 bytes, and does not fit in 512. Name and GUID
    // stay untouched in that case.
    nameSize = b.size();
    if (b.size() > room) return EFI_BUFFER_TOO_SMALL;
    std::memcpy(name, b.data(), b.size());
    guid = kGlobalVariableGuid;
    return EFI_SUCCESS;
  }
  // Here the name size is at 8, the GUID at 16 and the name at 32, unlike the layout of get and
  // set.
  void Answer(uint8_t* p, size_t size) const {
    if (U64(p, 0) != kNext) return;
    uint64_t n = U64(p, 8);
    // The bound is tested first so that size - 32 cannot wrap; the name buffer must then fill the
    // rest of the request exactly.
    if (size <= 32 || size - 32 != n) {
      Put64(p, 0, EFI_INVALID_PARAMETER);
      return;
    }
    EFI_GUID g;
    std::memcpy(&g, p + 16, 16);
    EFI_STATUS st = Next(p + 32, n, g);
    // GUID and size are copied back whatever the status is, and the status goes last over the
    // command word.
    std::memcpy(p + 16, &g, 16);
    Put64(p, 8, n);
    Put64(p, 0, st);
  }
};

// Takes everything from the offset to the request's end, so the name field must be the last text
// in it; the expected names below come without the terminator and the room behind it.
std::string SentName(const FakeSessionHost::Sent& s, size_t offset) {
  return Ucs2ToUtf8(Ucs2FromBytes(s.bytes.data() + offset, s.bytes.size() - offset));
}

}  // namespace

TEST(SessionCommand, GetOverTheCommBufferSendsTheCallersSizes) {
  SessionScratch dir;
  FakeSessionHost host;
  OneVariable var;
  host.comm = [&](uint8_t* p, size_t n) { var.Answer(p, n); };
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"},
                            "get Ab global --size 3\n"
                            "get Ab global --size 4\n"
                            "get Ab global --no-buffer --size 5\n"
                            "get Ab global\n"
                            "get Nope global\n");
  // An EFI error is a valid answer to a request, so the exit code stays 0 although three of the
  // five lines end in one.
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.objects.size(), 5u);
  ASSERT_EQ(host.sent.size(), 6u);  // the last-but-one asks twice: size first, then the value

  // One byte too small: the room and the data size field are both 3.
  const FakeSessionHost::Sent& s0 = host.sent[0];
  EXPECT_EQ(s0.bytes.size(), 48u + 6 + 3);
  EXPECT_EQ(U64(s0.bytes.data(), 0), kGet);
  EXPECT_EQ(std::memcmp(s0.bytes.data() + 8, &kGlobalVariableGuid, 16), 0);
  EXPECT_EQ(U64(s0.bytes.data(), 32), 6u);
  EXPECT_EQ(U64(s0.bytes.data(), 40), 3u);
  EXPECT_EQ(SentName(s0, 48), "Ab");
  EXPECT_EQ(s0.misalign, 0u);
  const JsonValue& tooSmall = r.objects[0];
  EXPECT_EQ(Num(tooSmall, "line"), 1);
  EXPECT_EQ(Str(tooSmall, "request"), "get");
  EXPECT_EQ(Str(tooSmall, "via"), "comm");
  EXPECT_EQ(Str(tooSmall, "status"), "EFI_BUFFER_TOO_SMALL");
  // The value is 2^63 + 5. A double cannot hold it exactly, so it is compared as the text on the
  // line and not as a parsed number.
  EXPECT_EQ(RawNumber(r.lines[0], "statusValue"), "9223372036854775813");
  // This is the size the variable needs, taken from the answer, and not the 3 that was asked with.
  EXPECT_EQ(Num(tooSmall, "size"), 4);
  EXPECT_EQ(Str(tooSmall, "attributes"), "NV,BS,RT");
  EXPECT_EQ(Num(tooSmall, "attributesValue"), 7);
  EXPECT_FALSE(Has(tooSmall, "data"));

  // The exact size.
  EXPECT_EQ(Str(r.objects[1], "status"), "EFI_SUCCESS");
  EXPECT_EQ(RawNumber(r.lines[1], "statusValue"), "0");
  EXPECT_EQ(Str(r.objects[1], "data"), "01020304");

  // No buffer: the request ends after the name while the field says 5.
  EXPECT_EQ(host.sent[2].bytes.size(), 48u + 6);
  EXPECT_EQ(U64(host.sent[2].bytes.data(), 40), 5u);
  // The fake refuses it because no bytes follow the name while the field claims 5.
  EXPECT_EQ(Str(r.objects[2], "status"), "EFI_INVALID_PARAMETER");

  // Large enough: size 0 without room, then exactly the size asked for.
  EXPECT_EQ(host.sent[3].bytes.size(), 48u + 6);
  EXPECT_EQ(U64(host.sent[3].bytes.data(), 40), 0u);
  EXPECT_EQ(host.sent[4].bytes.size(), 48u + 6 + 4);
  EXPECT_EQ(U64(host.sent[4].bytes.data(), 40), 4u);
  EXPECT_EQ(Str(r.objects[3], "status"), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[3], "data"), "01020304");

  // Not found: no attributes, no data.
  EXPECT_EQ(Str(r.objects[4], "status"), "EFI_NOT_FOUND");
  EXPECT_FALSE(Has(r.objects[4], "attributes"));
  EXPECT_FALSE(Has(r.objects[4], "data"));
}

TEST(SessionCommand, GetThroughSmmPassesThePointersAsAsked) {
  SessionScratch dir;
  FakeSessionHost host;
  // The pointers are valid just during the call, so what is kept is whether each was null, plus
  // copies of the size and the name.
  struct Call {
    bool attributes, data;
    uint64_t size;
    std::u16string name;
  };
  std::vector<Call> calls;
  host.smmGet = [&](CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, void* data) -> EFI_STATUS {
    calls.push_back({attributes != nullptr, data != nullptr, *dataSize, name});
    EXPECT_TRUE(SameGuid(*guid, kGlobalVariableGuid));
    // No buffer with a nonzero size is an invalid parameter. No buffer with size 0 goes on and
    // ends as too small, which is the usual way to ask for the size.
    if (!data && *dataSize) return EFI_INVALID_PARAMETER;
    if (attributes) *attributes = 3;
    // The caller's room is saved before the real size overwrites it. Past the room check data
    // cannot be null, because null with a nonzero size was refused above.
    const uint64_t room = *dataSize;
    *dataSize = 2;
    if (room < 2) return EFI_BUFFER_TOO_SMALL;
    static_cast<uint8_t*>(data)[0] = 0xAB;
    static_cast<uint8_t*>(data)[1] = 0xCD;
    return EFI_SUCCESS;
  };
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"},
                            "get Ab global --smm --no-buffer --no-attributes\n"
                            "get Ab global --smm --size 0\n"
                            "get Ab global --smm --no-buffer --size 5\n"
                            "get Ab global --smm\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // Four lines make five calls: the last line gives no size, so it asks once for the size
  // (calls[3]) and then again with the 2 bytes it was told (calls[4]).
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(host.sent.empty());  // nothing went through the communication buffer
  EXPECT_FALSE(calls[0].attributes);
  EXPECT_FALSE(calls[0].data);
  EXPECT_EQ(calls[0].name, u"Ab");
  EXPECT_EQ(Str(r.objects[0], "via"), "smm");
  EXPECT_EQ(Str(r.objects[0], "status"), "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(Num(r.objects[0], "size"), 2);
  EXPECT_FALSE(Has(r.objects[0], "attributes"));
  // A buffer of 0 bytes is a buffer, not none.
  EXPECT_TRUE(calls[1].attributes);
  EXPECT_TRUE(calls[1].data);
  EXPECT_EQ(calls[1].size, 0u);
  EXPECT_EQ(Str(r.objects[1], "attributes"), "NV,BS");
  EXPECT_FALSE(calls[2].data);
  EXPECT_EQ(calls[2].size, 5u);
  EXPECT_EQ(Str(r.objects[2], "status"), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(calls[4].size, 2u);
  EXPECT_EQ(Str(r.objects[3], "data"), "abcd");
}

TEST(SessionCommand, NextContinuesRestartsAndCutsTheNameToTheBuffer) {
  SessionScratch dir;
  FakeSessionHost host;
  // With terminators the names take 4, 8 and 602 bytes; the sizes in the lines below are chosen
  // around these.
  NameList list{{u"A", u"Bee", std::u16string(300, u'x')}};
  host.comm = [&](uint8_t* p, size_t n) { list.Answer(p, n); };
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"},
                            "next\n"             // A
                            "next\n"             // Bee
                            "next\n"             // the long name: 512 bytes are too few, then 602
                            "next\n"             // EFI_NOT_FOUND
                            "next\n"             // A again
                            "next AB global --size 4\n"  // no terminator inside 4 bytes
                            "next --size 4\n"    // after A: Bee needs 8
                            "next A global --size 9\n");  // odd is fine
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.objects.size(), 8u);
  auto status = [&](size_t i) { return Str(r.objects[i], "status"); };
  EXPECT_EQ(status(0), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[0], "name"), "A");
  EXPECT_EQ(Str(r.objects[0], "guid"), GuidText(kGlobalVariableGuid));
  EXPECT_EQ(Num(r.objects[0], "size"), 4);
  EXPECT_EQ(Str(r.objects[1], "name"), "Bee");
  EXPECT_EQ(Str(r.objects[2], "name"), std::string(300, 'x'));
  EXPECT_EQ(Num(r.objects[2], "size"), 602);
  EXPECT_EQ(status(3), "EFI_NOT_FOUND");
  EXPECT_FALSE(Has(r.objects[3], "name"));
  EXPECT_EQ(Str(r.objects[4], "name"), "A");
  // A, 0, B, 0 fills the 4 bytes, so the fake finds no terminator and refuses the name.
  EXPECT_EQ(status(5), "EFI_INVALID_PARAMETER");
  // The refused line before this one did not move the position, which is still after A from the
  // fifth line. Bee takes 3 units and a terminator, 8 bytes. A size given on the line is final, so
  // there is no retry.
  EXPECT_EQ(status(6), "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(Num(r.objects[6], "size"), 8);
  EXPECT_EQ(status(7), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[7], "name"), "Bee");

  // The requests: 512-byte buffers by default, the name with its terminator
  // at offset 32, the GUID of the previous answer at 16.
  ASSERT_EQ(host.sent.size(), 9u);
  EXPECT_EQ(host.sent[0].bytes.size(), 32u + 512);
  EXPECT_EQ(U64(host.sent[0].bytes.data(), 8), 512u);
  EXPECT_EQ(host.sent[0].bytes[32], 0);
  EXPECT_EQ(SentName(host.sent[1], 32), "A");
  EXPECT_EQ(std::memcmp(host.sent[1].bytes.data() + 16, &kGlobalVariableGuid, 16), 0);
  EXPECT_EQ(host.sent[3].bytes.size(), 32u + 602);  // the retry with the size asked for
  EXPECT_EQ(host.sent[5].bytes[32], 0);              // the restart sends the empty name
  // The whole request byte for byte: command 0xC000000000000001 and name size 4 in little-endian,
  // the GUID, then the name cut to 4 bytes without a terminator, 36 bytes in all.
  Bytes cut = {0x01, 0, 0, 0, 0, 0, 0, 0xC0, 4, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&kGlobalVariableGuid);
  cut.insert(cut.end(), g, g + 16);
  cut.insert(cut.end(), {'A', 0, 'B', 0});
  EXPECT_EQ(host.sent[6].bytes, cut);
  EXPECT_EQ(host.sent[8].bytes.size(), 32u + 9);
  // The 9-byte buffer holds A, its terminator and zeros, so the odd last byte does no harm.
  EXPECT_EQ(Bytes(host.sent[8].bytes.begin() + 32, host.sent[8].bytes.end()), (Bytes{'A', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SessionCommand, NextThroughSmmUsesAnExactNameBuffer) {
  SessionScratch dir;
  FakeSessionHost host;
  NameList list{{u"A", u"Bee"}};
  std::vector<uint64_t> sizes;
  host.smmNext = [&](UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
    sizes.push_back(*nameSize);
    // Next wants a reference to uint64_t, and UINTN need not be that very type, so the size goes
    // through a local and back.
    uint64_t n = *nameSize;
    EFI_STATUS st = list.Next(reinterpret_cast<uint8_t*>(name), n, *guid);
    *nameSize = n;
    return st;
  };
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "next --smm\nnext --smm --size 3\nnext --smm\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The size passed is the whole buffer: 512 by default, or the 3 from the line. The refused
  // second line leaves the position after A, so the third line yields Bee.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{512, 3, 512}));
  EXPECT_EQ(Str(r.objects[0], "name"), "A");
  EXPECT_EQ(Str(r.objects[1], "status"), "EFI_INVALID_PARAMETER");  // "A" and half a terminator
  EXPECT_EQ(Str(r.objects[2], "name"), "Bee");
  EXPECT_TRUE(host.sent.empty());
}

TEST(SessionCommand, RawIsPlacedByteForByteAndPrintedAsTheHandlerLeftIt) {
  SessionScratch dir;
  FakeSessionHost host;
  // A query handler: the request starts at the address aligned up to 8 and
  // must be exactly 40 bytes.
  host.comm = [](uint8_t* p, size_t size) {
    // The outer % 8 turns the 8 that an aligned address would give into 0. An address ending in 4
    // gives 8 - 4 = 4.
    size_t skip = (8 - reinterpret_cast<uintptr_t>(p) % 8) % 8;
    // With less than 8 bytes after the skip there is no place for a status, so the buffer is left
    // as it came.
    if (size < skip + 8) return;
    uint8_t* q = p + skip;
    size -= skip;
    if (U64(q, 0) != kQuery) return Put64(q, 0, EFI_INVALID_PARAMETER);
    if (size != 40) return Put64(q, 0, EFI_INVALID_PARAMETER);
    Put64(q, 16, 0x1000);
    Put64(q, 24, 0x800);
    Put64(q, 32, 0x400);
    Put64(q, 0, EFI_SUCCESS);
  };
  // 8 bytes of command, 4 of attributes, 4 more and 48 digits for 24 zero bytes make the 40 that
  // the handler wants.
  const std::string query = "03000000000000c0 07000000 00000000 " + std::string(48, '0');
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"},
                            "raw ffffffff " + query + " --align 4\n"  // 44 bytes: 40 after alignment
                            "raw " + query + " 0000000000000000\n"    // 48 bytes
                            "raw 0300000000\n"                         // too short to answer
                            "raw 06000000000000c0\n");                 // a code above the six
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(host.sent.size(), 4u);
  // The four ff bytes move the query to the next address that is a multiple of 8: at misalignment
  // 4, 44 bytes less the skip of 4 leave 40. The next line sends 48 bytes from an aligned address
  // and is refused for its length.
  EXPECT_EQ(host.sent[0].misalign, 4u);
  EXPECT_TRUE(host.sent[0].placed);
  EXPECT_EQ(host.sent[0].bytes.size(), 44u);
  EXPECT_EQ(host.sent[1].misalign, 0u);
  const JsonValue& ok = r.objects[0];
  EXPECT_EQ(Str(ok, "request"), "raw");
  EXPECT_EQ(Num(ok, "size"), 44);
  EXPECT_EQ(Num(ok, "align"), 4);
  EXPECT_TRUE(ok.Find("answered")->boolean);
  // The status is looked for where the aligned request starts, at byte 4 of this buffer, and not
  // at byte 0, which still holds ff.
  EXPECT_EQ(Str(ok, "status"), "EFI_SUCCESS");
  // The filler comes back unchanged, then the status 0, the attributes 7, and the three sizes in
  // little-endian: 0x1000 prints as 0010000000000000.
  EXPECT_EQ(Str(ok, "buffer"), "ffffffff" "0000000000000000" "07000000" "00000000" "0010000000000000"
                               "0008000000000000" "0004000000000000");
  EXPECT_EQ(Str(r.objects[1], "status"), "EFI_INVALID_PARAMETER");
  // Five bytes cannot hold a status, so the line has answered false and no status at all, while
  // the bytes are still printed.
  EXPECT_FALSE(r.objects[2].Find("answered")->boolean);
  EXPECT_FALSE(Has(r.objects[2], "status"));
  EXPECT_EQ(Str(r.objects[2], "buffer"), "0300000000");
  EXPECT_EQ(Str(r.objects[3], "status"), "EFI_INVALID_PARAMETER");
}

TEST(SessionCommand, EveryOtherRequestReachesItsDoor) {
  SessionScratch dir;
  FakeSessionHost host;
  host.comm = [](uint8_t* p, size_t) {
    // The command has to be tested before the status replaces it. The same goes for the last line,
    // whose right side is read before Put64 writes.
    if (U64(p, 0) == kQuery) {
      Put64(p, 16, 100);
      Put64(p, 24, 50);
      Put64(p, 32, 10);
    }
    Put64(p, 0, U64(p, 0) == kLock ? EFI_ACCESS_DENIED : EFI_SUCCESS);
  };
  // data is kept beside bytes because a null pointer and a buffer of 0 bytes would both give an
  // empty copy.
  struct SmmSet {
    uint32_t attributes;
    uint64_t size;
    bool data;
    Bytes bytes;
  };
  std::vector<SmmSet> smmSets;
  host.smmSet = [&](CHAR16* name, EFI_GUID*, UINT32 attributes, UINTN size, void* data) {
    EXPECT_EQ(std::u16string(name), u"X");
    const uint8_t* d = static_cast<const uint8_t*>(data);
    smmSets.push_back({attributes, size, data != nullptr, d ? Bytes(d, d + size) : Bytes{}});
    // This differs from the success that the communication buffer answers, so the printed status
    // shows which door the request took.
    return EFI_WRITE_PROTECTED;
  };
  host.smmQuery = [](UINT32 attributes, UINT64* a, UINT64* b, UINT64* c) {
    EXPECT_EQ(attributes, 2u);
    *a = 7, *b = 8, *c = 9;
    return EFI_SUCCESS;
  };
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"},
                            "set X global NV,BS,RT 0102\n"
                            "set X global NV,BS,RT 0102 --smm\n"
                            "delete X global\n"
                            "delete X global BS --smm\n"
                            "query NV,BS,RT\n"
                            "query BS --smm\n"
                            "lock X global\n"
                            "ready-to-lock\n"
                            "exit-boot-services\n"
                            "allow-all on\n"
                            "allow-all off\n");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.objects.size(), 11u);

  // Of the eleven lines, five go through the communication buffer: set, delete, query, lock and
  // exit-boot-services. The three with --smm go to the SMM entries, and ready-to-lock and the two
  // allow-all lines are direct calls.
  ASSERT_EQ(host.sent.size(), 5u);
  const uint8_t* set = host.sent[0].bytes.data();
  // The name X takes 4 bytes with its terminator, so the data starts at 48 + 4 = 52.
  EXPECT_EQ(host.sent[0].bytes.size(), 48u + 4 + 2);
  EXPECT_EQ(U64(set, 0), kSet);
  EXPECT_EQ(U32(set, 24), 7u);
  EXPECT_EQ(U64(set, 32), 4u);
  EXPECT_EQ(U64(set, 40), 2u);
  EXPECT_EQ(set[52], 1);
  EXPECT_EQ(set[53], 2);
  const uint8_t* del = host.sent[1].bytes.data();
  // A delete is a set with attributes 0 and data size 0, and nothing follows the name.
  EXPECT_EQ(host.sent[1].bytes.size(), 48u + 4);
  EXPECT_EQ(U64(del, 0), kSet);
  EXPECT_EQ(U32(del, 24), 0u);
  EXPECT_EQ(U64(del, 40), 0u);
  EXPECT_EQ(host.sent[2].bytes.size(), 40u);
  EXPECT_EQ(U64(host.sent[2].bytes.data(), 0), kQuery);
  EXPECT_EQ(U32(host.sent[2].bytes.data(), 8), 7u);
  // A lock request has a 32-byte head with the name size at 8.
  EXPECT_EQ(host.sent[3].bytes.size(), 32u + 4);
  EXPECT_EQ(U64(host.sent[3].bytes.data(), 0), kLock);
  EXPECT_EQ(U64(host.sent[3].bytes.data(), 8), 4u);
  EXPECT_EQ(host.sent[4].bytes.size(), 8u);
  EXPECT_EQ(U64(host.sent[4].bytes.data(), 0), kExit);

  ASSERT_EQ(smmSets.size(), 2u);
  EXPECT_EQ(smmSets[0].attributes, 7u);
  EXPECT_EQ(smmSets[0].bytes, (Bytes{1, 2}));
  EXPECT_EQ(smmSets[1].attributes, 2u);
  EXPECT_EQ(smmSets[1].size, 0u);
  // A delete through SMM passes a null data pointer, not an empty buffer.
  EXPECT_FALSE(smmSets[1].data);
  EXPECT_EQ(host.readyToLock, 1);
  EXPECT_EQ(host.allowAll, (std::vector<bool>{true, false}));

  EXPECT_EQ(Str(r.objects[0], "status"), "EFI_SUCCESS");
  EXPECT_EQ(Str(r.objects[1], "status"), "EFI_WRITE_PROTECTED");
  EXPECT_EQ(Str(r.objects[1], "via"), "smm");
  EXPECT_EQ(Num(r.objects[4], "maximumStorageSize"), 100);
  EXPECT_EQ(Num(r.objects[4], "remainingStorageSize"), 50);
  EXPECT_EQ(Num(r.objects[4], "maximumVariableSize"), 10);
  EXPECT_EQ(Num(r.objects[5], "maximumVariableSize"), 9);
  EXPECT_EQ(Str(r.objects[6], "status"), "EFI_ACCESS_DENIED");
  EXPECT_EQ(Str(r.objects[7], "request"), "ready-to-lock");
  EXPECT_EQ(Str(r.objects[9], "request"), "allow-all");
  EXPECT_TRUE(r.objects[9].Find("allowAll")->boolean);
}

TEST(SessionCommand, AnUnansweredRequestReadsAsNoResponse) {
  SessionScratch dir;
  FakeSessionHost host;  // no responder: every request keeps its command code
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "get X global --size 4\nset X global BS 00\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The first word still holds the command code, and the session reports that as no response
  // instead of printing the code as a status.
  EXPECT_EQ(Str(r.objects[0], "status"), "EFI_NO_RESPONSE");
  // The size field in the buffer is the request's own 4 and not an answer, so it must not be
  // printed.
  EXPECT_FALSE(Has(r.objects[0], "size"));
  EXPECT_EQ(Str(r.objects[1], "status"), "EFI_NO_RESPONSE");
}

TEST(SessionCommand, ALineThatCannotRunPrintsAnErrorAndTheSessionGoesOn) {
  SessionScratch dir;
  FakeSessionHost host;
  host.offerSmmServices = false;
  OneVariable var;
  host.comm = [&](uint8_t* p, size_t n) { var.Answer(p, n); };
  // Line numbers count comments and blank lines, hence 2, 3, 5 and 6 below. The last line ends in
  // \r\n, and the \r must not reach the size.
  const std::string script = dir.Write("s.txt",
                                       "# a comment\n"
                                       "get Ab global --size 4\n"
                                       "bogus request\n"
                                       "\n"
                                       "get Ab global --smm\n"
                                       "get Ab global --size 4\r\n");
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session", script});
  // One line that could not run makes the exit code 2, even though later lines succeeded.
  EXPECT_EQ(r.code, 2);
  ASSERT_EQ(r.objects.size(), 4u);
  EXPECT_EQ(Num(r.objects[0], "line"), 2);
  EXPECT_EQ(Num(r.objects[1], "line"), 3);
  EXPECT_NE(Str(r.objects[1], "error").find("unknown request 'bogus'"), std::string::npos);
  EXPECT_EQ(Str(r.objects[1], "text"), "bogus request");
  EXPECT_EQ(Num(r.objects[2], "line"), 5);
  EXPECT_NE(Str(r.objects[2], "error").find("SMM variable protocol"), std::string::npos);
  EXPECT_EQ(Num(r.objects[3], "line"), 6);
  EXPECT_EQ(Str(r.objects[3], "status"), "EFI_SUCCESS");

  // --strict: the first one ends the session.
  host.sent.clear();
  r = RunSession(&host, {"--image", dir.Path("nvram.img"), "session", "--strict", script});
  EXPECT_EQ(r.code, 2);
  ASSERT_EQ(r.objects.size(), 2u);
  EXPECT_EQ(Num(r.objects[1], "line"), 3);
  EXPECT_EQ(host.sent.size(), 1u);
}

// A line longer than any request can be ends the session with an error, at
// its limit: a script without a newline (/dev/zero) is not read on for ever.
TEST(SessionCommand, ALineLongerThanAnyRequestStopsTheSession) {
  SessionScratch dir;
  FakeSessionHost host;
  host.offerSmmServices = false;
  OneVariable var;
  host.comm = [&](uint8_t* p, size_t n) { var.Answer(p, n); };
  const std::string script = dir.Write("long.txt", "get Ab global --size 4\nset " + std::string(kSessionMaxLine, 'a') +
                                                       "\nget Ab global --size 4\n");
  for (const std::string& input : {script, std::string("/dev/zero")}) {
    SCOPED_TRACE(input);
    host.sent.clear();
    SessionRun r = RunSession(&host, {"--image", dir.Image(), "session", input});
    EXPECT_EQ(r.code, 2);
    ASSERT_FALSE(r.objects.empty());
    const JsonValue& last = r.objects.back();
    EXPECT_EQ(Num(last, "line"), input == script ? 2 : 1);
    EXPECT_NE(Str(last, "error").find("longer than any request can be"), std::string::npos) << Str(last, "error");
    EXPECT_EQ(host.sent.size(), input == script ? 1u : 0u);  // nothing after it runs
  }
}

TEST(SessionCommand, ALineThatIsNotUtf8IsStillPrintedAsJson) {
  SessionScratch dir;
  FakeSessionHost host;
  // The bytes ff and fe never occur in UTF-8. Each is printed as a question mark, because a JSON
  // line has to be valid UTF-8 for a reader to parse it.
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "get \"\xff\xfe\" global\n");
  EXPECT_EQ(r.code, 2);
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(Str(r.objects[0], "text"), "get \"??\" global");
  EXPECT_NE(Str(r.objects[0], "error").find("NAME"), std::string::npos);
}

TEST(SessionCommand, WithoutSessionAccessRawAndAllowAllCannotRun) {
  SessionScratch dir;
  FakeSessionHost host;
  host.offerAccess = false;
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "raw 0500000000000000c0\nallow-all on\nquery BS --smm\n");
  EXPECT_EQ(r.code, 2);
  ASSERT_EQ(r.objects.size(), 3u);
  // All three need session access: raw for its placement, allow-all for the switch and --smm for
  // the protocol.
  for (const JsonValue& o : r.objects) EXPECT_TRUE(Has(o, "error"));
  // raw does not fall back to the ordinary transport, which could not honour an alignment.
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.allowAll.empty());
}

TEST(SessionCommand, RebootBootsAgainOverTheSameFlashAndTheFileKeepsIt) {
  SessionScratch dir;
  FakeSessionHost host;
  // Each boot leaves its number in one byte counted back from 0x10000: boot 1 writes 1 to the last
  // byte and boot 2 writes 2 to the one before it.
  host.writeOnBoot = true;
  NameList list{{u"A", u"Bee"}};
  host.comm = [&](uint8_t* p, size_t n) { list.Answer(p, n); };
  const std::string image = dir.Image();
  const Bytes before = ReadBytes(image);
  SessionRun r = RunSession(&host, {"--image", image, "session"}, "next\nreboot\nnext\n");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.objects.size(), 3u);
  EXPECT_EQ(Str(r.objects[1], "request"), "reboot");
  EXPECT_EQ(Str(r.objects[1], "status"), "EFI_SUCCESS");
  EXPECT_EQ(host.boots, 2);
  EXPECT_EQ(host.liveDrivers, 0);  // powered off at the end
  // The second boot started from the flash the first one left.
  const size_t end = 0x10000;
  // The snapshot is taken before that boot's own mark is written, so the first shows an erased
  // byte and the second shows the mark of boot 1.
  EXPECT_EQ(host.flashAtBoot[0][end - 1], 0xFF);
  EXPECT_EQ(host.flashAtBoot[1][end - 1], 1);
  // A new boot, a new enumeration: the empty name again.
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1].bytes[32], 0);
  EXPECT_EQ(Str(r.objects[2], "name"), "A");
  // The file has what both boots wrote, and nothing else changed.
  Bytes after = ReadBytes(image);
  EXPECT_EQ(after[end - 1], 1);
  EXPECT_EQ(after[end - 2], 2);
  // Putting 0xFF back over the two marks lets the rest be compared with the original in one step.
  after[end - 1] = after[end - 2] = 0xFF;
  EXPECT_EQ(after, before);

  // --no-write: the driver's flash changes, the file does not.
  r = RunSession(&host, {"--image", image, "session", "--no-write"}, "reboot\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The mark of a third boot would land 3 bytes from the end; 0xFF there shows that the file was
  // not touched.
  EXPECT_EQ(ReadBytes(image)[end - 3], 0xFF);
}

TEST(SessionCommand, ARebootThatDoesNotStartEndsTheSession) {
  SessionScratch dir;
  FakeSessionHost host;
  // Boot 1 is the start of the session and boot 2 is the reboot line.
  host.failBootNumber = 2;
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "reboot\nquery BS\n");
  // The exit code is 1 here and not the 2 of a line that cannot run. The session has no driver
  // left, so the query is not attempted and prints nothing.
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(Str(r.objects[0], "status"), "EFI_VOLUME_CORRUPTED");
  EXPECT_EQ(Str(r.objects[0], "reason"), "no valid area");
  EXPECT_TRUE(host.sent.empty());
}

TEST(SessionCommand, QuitEndsTheSession) {
  SessionScratch dir;
  FakeSessionHost host;
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "quit\nquery BS\n");
  EXPECT_EQ(r.code, 0);
  // quit itself prints no result object, and the query after it is not read as a request.
  EXPECT_TRUE(r.objects.empty());
  EXPECT_TRUE(host.sent.empty());
}

TEST(SessionCommand, AtATerminalThePromptPrintsReadableLines) {
  SessionScratch dir;
  FakeSessionHost host;
  OneVariable var;
  host.comm = [&](uint8_t* p, size_t n) { var.Answer(p, n); };
  // json is false because this output is not JSON and could not be parsed into objects; the checks
  // use the plain lines.
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "get Ab global --size 3\nnope\nhelp\n",
                            /*stdinTerminal=*/true, /*json=*/false);
  ASSERT_EQ(r.code, 2);
  // Three lines of input give two lines of output: the prompt and the help go to the error stream,
  // which keeps the output to results and errors of requests.
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "EFI_BUFFER_TOO_SMALL  via: comm  name: Ab  guid: " + GuidText(kGlobalVariableGuid) +
                            "  size: 4  attributes: NV,BS,RT");
  EXPECT_NE(r.lines[1].find("error: unknown request 'nope'"), std::string::npos);
  EXPECT_NE(r.err.find("smmvar> "), std::string::npos);
  EXPECT_NE(r.err.find("allow-all on|off"), std::string::npos);  // help

  // --json keeps JSON lines at a terminal too.
  r = RunSession(&host, {"--image", dir.Path("nvram.img"), "session", "--json"}, "get Ab global --size 3\n", true);
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(Str(r.objects[0], "status"), "EFI_BUFFER_TOO_SMALL");
}

TEST(SessionCommand, NamesThatNeedEscapingStayOneJsonLine) {
  SessionScratch dir;
  FakeSessionHost host;
  OneVariable var;
  // The name has four characters: Q, a quote, a backslash and a tab.
  var.name = u"Q\"\\\t";
  host.comm = [&](uint8_t* p, size_t n) { var.Answer(p, n); };
  SessionRun r = RunSession(&host, {"--image", dir.Image(), "session"}, "get \"Q\\\"\\\\\t\" global\n");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(Str(r.objects[0], "name"), "Q\"\\\t");
  EXPECT_EQ(Str(r.objects[0], "status"), "EFI_SUCCESS");
}

TEST(SessionCommand, ImagesAndScriptsThatCannotBeUsed) {
  SessionScratch dir;
  FakeSessionHost host;
  const std::string image = dir.Image();
  SessionRun r = RunSession(&host, {"--image", image, "session", dir.Path("missing.txt")});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("cannot read the script"), std::string::npos);
  // The script is opened before the driver is booted, so a missing one leaves the image alone.
  EXPECT_EQ(host.boots, 0);

  // A session writes the flash back to its image, so a read-only file is refused before the boot,
  // and the message names the option that makes it usable.
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  r = RunSession(&host, {"--image", image, "session"}, "query BS\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--no-write"), std::string::npos);
  EXPECT_EQ(host.boots, 0);
  r = RunSession(&host, {"--image", image, "session", "--no-write"}, "query BS\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // The count is still 1 after three runs, since the first two ended before any boot.
  EXPECT_EQ(host.boots, 1);
}
