// The NameIndex and FindVariable.
#include <cstdio>

#include "store_test_util.h"

namespace {

// Puts variables into store images built in memory, opens them as a list of stores, and checks
// that lookups through the hash index agree with a search of the stores. A typical test adds heads
// to the builders of a ThreeStores, calls Open, then asks NameIndexLookup, FindVariable or
// ReadInternal. After Open, a record is edited in the builder first, then NameIndexInsert or
// NameIndexRemove follows; leaving that call out tests the fallback. The incomplete flag tells
// whether a miss in the index still needs the search. Numbered supplies distinct names, such as
// "A0005" from 'A' and 5.
std::u16string Numbered(char16_t first, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", n);
  std::u16string s(1, first);
  for (const char* p = buf; *p; ++p) s.push_back(char16_t(*p));
  return s;
}

// A name handed in and a head record that stores it hash alike, in either name form.
TEST(NameIndex, NameAndRecordHashAlike) {
  ImageBuilder b(1024);
  auto& narrow = b.Head(u"Boot0001", kGuid0, 0, {1});
  RecordOptions wide;
  wide.nameForm = NameForm::Ucs2;
  auto& ucs2 = b.Head(u"Boot0001", kGuid0, 0, {1}, wide);
  auto& accent = b.Head(u"Caf\u00e9", kGuid0, 0, {1});
  auto& other = b.Head(u"Boot0001", kGuid1, 0, {1});
  RecordOptions open;
  // With no terminator and no value, the record ends right after the last letter, so nothing
  // inside it closes the name.
  open.terminate = false;
  auto& unterminated = b.Head(u"Open", kGuid0, 0, {}, open);
  VarStore s = b.Store();
  struct Case {
    const Rec* record;
    const char16_t* name;
    const EFI_GUID* guid;
  } cases[] = {{&narrow, u"Boot0001", &kGuid0}, {&ucs2, u"Boot0001", &kGuid0},
               {&accent, u"Caf\u00e9", &kGuid0}, {&other, u"Boot0001", &kGuid1}};
  for (const Case& c : cases) {
    UINT32 h = 0;
    ASSERT_TRUE(RecordNameGuidHash(b.At(*c.record), s, &h));
    EXPECT_EQ(h, NameGuidHash(c.name, c.guid));
  }
  UINT32 h = 0;
  EXPECT_FALSE(RecordNameGuidHash(b.At(unterminated), s, &h)) << "no name: no hash";
  // Case and GUID both enter the hash. Two unlike inputs can still share a 32-bit value, so these
  // checks hold for these names and do not replace a comparison of the names.
  EXPECT_NE(NameGuidHash(u"Boot0001", &kGuid0), NameGuidHash(u"boot0001", &kGuid0));
  EXPECT_NE(NameGuidHash(u"Boot0001", &kGuid0), NameGuidHash(u"Boot0001", &kGuid1));
}

TEST(NameIndex, NamesDifferingInCaseAreTwoVariables) {
  ThreeStores t;
  auto& upper = t.main.Head(u"Boot0001", kGuid0, 0, {1});
  auto& lower = t.main.Head(u"boot0001", kGuid0, 0, {2});
  t.Open();
  NameIndex* ix = ActiveNameIndex(t.td.d);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->NodesUsed, 3u);  // both, and "StdDefaults"
  VarStore* s = nullptr;
  bool incomplete = true;
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Boot0001", &kGuid0, nullptr, &s, &incomplete);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Record, t.main.At(upper));
  n = NameIndexLookup(t.td.d, u"boot0001", &kGuid0, nullptr, &s, &incomplete);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Record, t.main.At(lower));
  EXPECT_EQ(ReadInternal(t.td.d, u"boot0001", kGuid0), (Bytes{2}));
}

TEST(NameIndex, NamesMatchExactly) {
  ThreeStores t;
  t.main.Head(u"SetupX", kGuid0, 0, {1});
  t.main.Head(u"VeryLongName", kGuid0, 0, {2});  // 12 characters: the prefix holds 1..7
  t.main.Head(u"Caf\u00e9", kGuid0, 0, {3});       // one-byte form, U+00E9 at position 3
  t.Open();
  struct Case {
    const char16_t* name;
    bool found;
  };
  // Near misses of the stored names: shorter, longer, in another case, and "VeryLongNamf", which
  // differs at position 11, past the prefix, so a lookup that compared the prefix alone would
  // accept it. "Cafe" checks that U+00E9 is not folded to a plain letter.
  const Case cases[] = {
      {u"SetupX", true},         {u"Setup", false},   {u"SetupXY", false},
      {u"VeryLongName", true},   {u"VeryLongNamf", false}, {u"VeryLon", false},
      {u"Caf\u00e9", true},      {u"Cafe", false},    {u"CAF\u00e9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    bool incomplete = true;
    UINTN ns = 0;
    NameIndexNode* n = NameIndexLookup(t.td.d, c.name, &kGuid0, &ns, nullptr, &incomplete);
    EXPECT_EQ(n != nullptr, c.found);
    EXPECT_FALSE(incomplete) << "every variable has a node: a miss is trusted";
  }
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Caf\u00e9", &kGuid0, nullptr, nullptr, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(MatchVariable(n->Record, u"Caf\u00e9", &kGuid0, nullptr, *t.m));
}

// The node area is sized from the stores of the list: one node per
// NAME_INDEX_BYTES_PER_NODE bytes of the writable stores, at least NAME_INDEX_MIN_NODES.
// The driver's main store over `main` and its volatile store over `vol`, with no index yet.
VarStore& OpenMainAndVolatile(TestDriver& td, ImageBuilder& main, ImageBuilder& vol) {
  VarStore& m = td.AddStore(main.Store(VARSTORE_NON_VOLATILE));
  td.SetNvStore(m);
  td.SetVolatileStore(td.AddStore(vol.Store(0)));
  return m;
}

TEST(NameIndex, NodeAreaIsSizedFromTheStores) {
  struct Case {
    size_t mainSize;
    UINT64 nodes;
  } cases[] = {{0x8000, NAME_INDEX_MIN_NODES}, {0x100000, (0x100000 + 4096) / NAME_INDEX_BYTES_PER_NODE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mainSize);
    ImageBuilder main(c.mainSize), vol(4096);
    TestDriver td;
    OpenMainAndVolatile(td, main, vol);
    ASSERT_TRUE(NameIndexCreate(td.d));
    NameIndex* ix = ActiveNameIndex(td.d);
    EXPECT_EQ(ix->NodeCount, c.nodes);
    EXPECT_GE(2 * UINT64(ix->BucketCapacity), ix->NodeCount) << "room for a bucket per two nodes";
    EXPECT_EQ(ix->BucketCapacity & (ix->BucketCapacity - 1), 0u) << "a power of two";
    EXPECT_EQ(ix->BucketMask & (ix->BucketMask + 1), 0u) << "a power of two";
    EXPECT_LE(UINT64(ix->BucketMask) + 1, ix->BucketCapacity);
  }
}

// A large store holding few bytes of records starts on few buckets (the
// rest of the bucket room is never written); as copies are entered the
// buckets double in place, every chain holding only nodes of its hash, and
// every answer stays that of the store.
TEST(NameIndex, BucketsStartFromTheRecordsAndDoubleAsNodesFill) {
  ImageBuilder main(0x800000), vol(4096);
  const int kVariables = 6000;  // one-byte values: fewer bytes per head than the first buckets assume
  for (int i = 0; i < kVariables; ++i) main.Head(Numbered(u'A', i), kGuid0, 0, {uint8_t(i)});
  TestDriver td;
  VarStore& m = OpenMainAndVolatile(td, main, vol);
  ASSERT_TRUE(NameIndexCreate(td.d));
  NameIndex* ix = ActiveNameIndex(td.d);
  const UINT64 first = UINT64(ix->BucketMask) + 1;
  EXPECT_LT(first, ix->BucketCapacity) << "sized from the written records, not the store";
  EXPECT_LT(first, 4 * UINT64(kVariables)) << "so that entering them must double the buckets";

  RebuildNameIndex(td.d);
  const UINT64 buckets = UINT64(ix->BucketMask) + 1;
  EXPECT_GT(buckets, first);
  EXPECT_LE(buckets, ix->BucketCapacity);
  EXPECT_EQ(ix->BucketMask & (ix->BucketMask + 1), 0u) << "a power of two";
  EXPECT_EQ(ix->NodesUsed, UINT32(kVariables));
  EXPECT_LE(4 * UINT64(ix->NodesUsed), buckets) << "short chains";
  UINT64 counted = 0, chained = 0;
  for (UINT64 b = 0; b < buckets; ++b) {
    counted += ix->Buckets[b].Count;
    for (UINT32 n = ix->Buckets[b].Head; n != NAME_INDEX_NO_NODE; n = ix->Nodes[n - 1].Next) {
      EXPECT_EQ(ix->Nodes[n - 1].Hash & ix->BucketMask, b) << "node " << n << " in its hash's chain";
      ++chained;
    }
  }
  EXPECT_EQ(counted, UINT64(kVariables));
  EXPECT_EQ(chained, UINT64(kVariables));
  for (int i = 0; i < kVariables; i += 13) {
    std::u16string name = Numbered(u'A', i);
    bool incomplete = true;
    NameIndexNode* n = NameIndexLookup(td.d, name.c_str(), &kGuid0, nullptr, nullptr, &incomplete);
    ASSERT_NE(n, nullptr) << i;
    EXPECT_FALSE(incomplete);
    EXPECT_EQ(n->Record, FindVariableInStore(name.c_str(), &kGuid0, nullptr, m));
  }
  bool incomplete = true;
  EXPECT_EQ(NameIndexLookup(td.d, u"Absent", &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_FALSE(incomplete);
}

// A store of more variables than the first node area holds: the index moves
// into a larger area, every copy gets a node, the answers stay those of the
// stores, and the area stays within one node per smallest record.
TEST(NameIndex, FullNodeAreaGrows) {
  ThreeStores t;
  const int kVariables = 1500;  // above NAME_INDEX_MIN_NODES, the 32 KiB store's first area
  for (int i = 0; i < kVariables; ++i) t.main.Head(Numbered(u'A', i), kGuid0, 0, {uint8_t(i)});
  // A variable with two live heads in one store: the later one is its copy.
  t.main.Head(u"Twice", kGuid1, 0, {1});
  auto& later = t.main.Head(u"Twice", kGuid1, 0, {2});
  t.Open(false);
  ASSERT_TRUE(NameIndexCreate(t.td.d));
  NameIndex* ix = ActiveNameIndex(t.td.d);
  ASSERT_EQ(ix->NodeCount, NAME_INDEX_MIN_NODES);
  const UINT8* firstArea = ix->Area;
  RebuildNameIndex(t.td.d);
  EXPECT_NE(ix->Area, firstArea) << "moved into a larger area";
  EXPECT_EQ(ix->NodesUsed, UINT32(kVariables) + 2) << "every copy has its node (and StdDefaults)";
  EXPECT_LE(UINT64(ix->NodeCount), (t.m->Size + t.v->Size) / NVAR_MIN_SIZE + 3);
  EXPECT_EQ(ix->BucketMask & (ix->BucketMask + 1), 0u) << "a power of two";
  UINT64 counted = 0;
  for (UINT64 b = 0; b <= ix->BucketMask; ++b) counted += ix->Buckets[b].Count;
  EXPECT_EQ(counted, UINT64(ix->NodesUsed)) << "no copy without a node";
  for (int i = 0; i < kVariables; i += 7) {
    std::u16string name = Numbered(u'A', i);
    bool incomplete = true;
    NameIndexNode* n = NameIndexLookup(t.td.d, name.c_str(), &kGuid0, nullptr, nullptr, &incomplete);
    ASSERT_NE(n, nullptr) << i;
    EXPECT_FALSE(incomplete);
    EXPECT_EQ(n->Record, FindVariableInStore(name.c_str(), &kGuid0, nullptr, *t.m));
  }
  bool incomplete = true;
  NameIndexNode* twice = NameIndexLookup(t.td.d, u"Twice", &kGuid1, nullptr, nullptr, &incomplete);
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->Record, t.main.At(later));
  EXPECT_EQ(NameIndexLookup(t.td.d, u"Absent", &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_FALSE(incomplete) << "a miss is trusted";
}

// When SMRAM refuses a larger area, copies are counted without a node and
// their buckets answer through the stores.
TEST(NameIndex, FullNodeAreaThatCannotGrowCountsWithoutNodesAndFallsBackToTheStores) {
  ThreeStores t;
  const int kVariables = int(NAME_INDEX_MIN_NODES);  // with "StdDefaults": one copy more than nodes
  std::vector<const Rec*> recs;
  for (int i = 0; i < kVariables; ++i) recs.push_back(&t.main.Head(Numbered(u'A', i), kGuid0, 0, {uint8_t(i)}));
  t.Open(false);
  ASSERT_TRUE(NameIndexCreate(t.td.d));
  t.td.fw.Mem().FailAllocationsFrom(1);
  RebuildNameIndex(t.td.d);
  t.td.fw.Mem().StopFailing();
  NameIndex* ix = ActiveNameIndex(t.td.d);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(ix->NodeCount, NAME_INDEX_MIN_NODES);
  EXPECT_EQ(ix->NodesUsed, ix->NodeCount);
  UINT64 counted = 0;
  for (UINT64 b = 0; b <= ix->BucketMask; ++b) counted += ix->Buckets[b].Count;
  EXPECT_EQ(counted, UINT64(kVariables) + 1) << "every copy is counted, with or without a node";

  // The copy entered last ("StdDefaults", after the main store's heads) has no node.
  bool incomplete = false;
  EXPECT_EQ(NameIndexLookup(t.td.d, u"StdDefaults", &DEFAULTS_VENDOR_GUID, nullptr, nullptr, &incomplete),
            nullptr);
  EXPECT_TRUE(incomplete) << "its chain is shorter than its Count";
  UINT8* head = nullptr;
  VarStore* store = nullptr;
  ASSERT_TRUE(FindVariable(t.td.d, u"StdDefaults", &DEFAULTS_VENDOR_GUID, nullptr, &head, nullptr, &store,
                           nullptr, nullptr, nullptr));
  EXPECT_EQ(store, t.m);
  EXPECT_EQ(FindVariableInStore(u"StdDefaults", &DEFAULTS_VENDOR_GUID, nullptr, *t.m), head);
  // A name that shares its bucket is answered by the list search too; one in
  // another bucket has a trusted answer.
  const UINT32 uncovered = NameGuidHash(u"StdDefaults", &DEFAULTS_VENDOR_GUID) & ix->BucketMask;
  std::u16string same, other;
  for (int i = 0; same.empty() || other.empty(); ++i) {
    std::u16string probe = Numbered(u'Z', i);
    ((NameGuidHash(probe.c_str(), &kGuid0) & ix->BucketMask) == uncovered ? same : other) = probe;
  }
  EXPECT_EQ(NameIndexLookup(t.td.d, same.c_str(), &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete);
  EXPECT_FALSE(FindVariable(t.td.d, same.c_str(), &kGuid0, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr));
  EXPECT_EQ(NameIndexLookup(t.td.d, other.c_str(), &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_FALSE(incomplete);

  // A released node goes to the free list and is handed out again.
  std::u16string fifth = Numbered(u'A', 5);
  NameIndexRemove(t.td.d, fifth.c_str(), &kGuid0, *t.m);
  EXPECT_EQ(ix->FreeCount, 1u);
  std::u16string last = Numbered(u'A', kVariables - 1);
  ASSERT_NE(NameIndexLookup(t.td.d, last.c_str(), &kGuid0, nullptr, nullptr, nullptr), nullptr);
  NameIndexInsert(t.td.d, t.main.At(*recs[5]), *t.m);
  EXPECT_EQ(ix->FreeCount, 0u);
  EXPECT_NE(NameIndexLookup(t.td.d, fifth.c_str(), &kGuid0, nullptr, nullptr, nullptr), nullptr);
  // Every variable reads its value, with a node or without.
  EXPECT_EQ(ReadInternal(t.td.d, fifth.c_str(), kGuid0), (Bytes{5}));
  EXPECT_EQ(ReadInternal(t.td.d, last.c_str(), kGuid0), (Bytes{uint8_t(kVariables - 1)}));
}

TEST(NameIndex, EarliestStoreAnswers) {
  ThreeStores t;
  auto& innerLang = t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.inner.Head(u"OnlyDefault", kGuid1, 0, {7});
  t.Open();
  // Each copy has a node of its own; the main store's comes first in the list.
  bool answered = false;
  // Store index 1 is the defaults store, behind the main store at 0. Asking for it by index must
  // give its own copy, although the main store's copy comes before it in the list.
  UINT8* inDefaults = NameIndexFindInStore(t.td.d, u"Lang", &kGuid1, 1, &answered);
  EXPECT_TRUE(answered);
  // The record is addressed inside the opened defaults store, as Begin plus its offset in the
  // inner image.
  EXPECT_EQ(inDefaults, t.std_->Begin + innerLang.offset);
  VarStore* s = nullptr;
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Lang", &kGuid1, nullptr, &s, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(s, t.m);
  EXPECT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'e', 'n'}));
  EXPECT_EQ(ReadInternal(t.td.d, u"OnlyDefault", kGuid1), (Bytes{7}));
}

TEST(NameIndex, DeletingAMainVariableLeavesTheDefaultAnswering) {
  ThreeStores t;
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  auto& mainLang = t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.Open();
  ASSERT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'e', 'n'}));
  t.main.Delete(mainLang);
  // Delete marks the record in the image, and this call then drops the node of that store. The
  // default's node has the same name and GUID and must stay.
  NameIndexRemove(t.td.d, u"Lang", &kGuid1, *t.m);
  VarStore* s = nullptr;
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Lang", &kGuid1, nullptr, &s, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(s, t.std_);
  EXPECT_EQ(n->StoreIndex, 1u);
  EXPECT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'d', 'e'}));
  // The main store's node went to the free list; without a default nothing answers.
  EXPECT_EQ(ActiveNameIndex(t.td.d)->FreeCount, 1u);
  auto& solo = t.main.Head(u"Solo", kGuid1, 0, {1});
  FollowBuilder(*t.m, t.main);
  NameIndexInsert(t.td.d, t.main.At(solo), *t.m);
  t.main.Delete(solo);
  NameIndexRemove(t.td.d, u"Solo", &kGuid1, *t.m);
  // The node freed by "Lang" was not reused: while the area has room, a new entry takes a fresh
  // node. So the second removal raises the count from 1 to 2.
  EXPECT_EQ(ActiveNameIndex(t.td.d)->FreeCount, 2u);
  bool incomplete = true;
  EXPECT_EQ(NameIndexLookup(t.td.d, u"Solo", &kGuid1, nullptr, nullptr, &incomplete), nullptr);
  // The removal also has to lower the bucket's Count; left too high, it would make this miss look
  // incomplete.
  EXPECT_FALSE(incomplete);
  EXPECT_EQ(ReadInternal(t.td.d, u"Solo", kGuid1), Bytes{});
}

TEST(NameIndex, NodeOnADeletedHeadAnswersThroughTheStores) {
  ThreeStores t;
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  auto& mainLang = t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.Open();
  t.main.Delete(mainLang);  // no NameIndexRemove: the node still names the deleted head
  // The read must not hand out 'e','n' from the stale node. The head it names is no longer live,
  // so the stores are searched, and that search reaches the default.
  EXPECT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'d', 'e'}));
}

TEST(NameIndex, StaleNodeIsAMissWithIncomplete) {
  ThreeStores t;
  auto& r = t.main.Head(u"Gone", kGuid0, 0, {1});
  t.inner.Head(u"Gone", kGuid0, 0, {2});
  t.Open();
  VarStore* s = nullptr;
  ASSERT_NE(NameIndexLookup(t.td.d, u"Gone", &kGuid0, nullptr, &s, nullptr), nullptr);
  EXPECT_EQ(s, t.m);
  t.main.At(r)[0] = 0;  // the image changed under the node: no longer a record
  bool incomplete = false;
  // The default has a node under the same name too, but the lookup does not answer with it. A node
  // whose record no longer checks turns the result into an incomplete miss, which leaves the
  // answer to the search.
  EXPECT_EQ(NameIndexLookup(t.td.d, u"Gone", &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete);
  // The list search answers: the default.
  ASSERT_TRUE(FindVariable(t.td.d, u"Gone", &kGuid0, nullptr, nullptr, nullptr, &s, nullptr, nullptr,
                           nullptr));
  EXPECT_EQ(s, t.std_);
  EXPECT_EQ(ReadInternal(t.td.d, u"Gone", kGuid0), (Bytes{2}));
}

TEST(NameIndex, CachedChainEndMovesForward) {
  ThreeStores t;
  auto& h = t.main.Head(u"Counter", kGuid0, 0, {1});
  t.Open();
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Counter", &kGuid0, nullptr, nullptr, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Newest, t.main.At(h));
  auto& c1 = t.main.Update(h, {2});
  auto& c2 = t.main.Update(h, {3});
  FollowBuilder(*t.m, t.main);
  EXPECT_EQ(ReadInternal(t.td.d, u"Counter", kGuid0), (Bytes{3}));
  // The node taken before the updates now names the second one, although the index was not told of
  // them: reading brought the cached end forward along the chain.
  EXPECT_EQ(n->Newest, t.main.At(c2));
  (void)c1;
  UINT8 *fh, *fe;
  ASSERT_TRUE(FindVariable(t.td.d, u"Counter", &kGuid0, nullptr, &fh, &fe, nullptr, nullptr, nullptr,
                           nullptr));
  EXPECT_EQ(fh, t.main.At(h));
  EXPECT_EQ(fe, t.main.At(c2));
}

// "MfgDefaults" first: the first copy is the default, the writable copy the main store's.
TEST(FindVariable, FirstAndWritableCopies) {
  ImageBuilder mfgInner(1024), stdInner(1024);
  mfgInner.Head(u"Both", kGuid1, 0, {'m'});
  stdInner.Head(u"StdOnly", kGuid1, 0, {'s'});
  ImageBuilder main(0x4000), vol(1024);
  auto& mainBoth = main.Head(u"Both", kGuid1, 0, {'n'});
  // The defaults images are stored as the values of ordinary variables in the main store, so their
  // own records must be complete before they are copied here.
  main.Head(u"MfgDefaults", DEFAULTS_VENDOR_GUID, 0, mfgInner.Copy());
  main.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, stdInner.Copy());
  auto& volOnly = vol.Head(u"VolOnly", kGuid1, 0, {'v'});

  // A fresh driver is built for both rounds. The second has no index, so FindVariable searches the
  // stores, and the same table must hold.
  for (bool withIndex : {true, false}) {
    SCOPED_TRACE(withIndex ? "through the index" : "through the stores");
    TestDriver td;
    VarStore mainStore = main.Store(VARSTORE_NON_VOLATILE | VARSTORE_SKIP_SHADOWED);
    VarStore mfg{}, std_{};
    ASSERT_NE(FindDefaultsStore(u"MfgDefaults", mainStore, mfg), nullptr);
    ASSERT_NE(FindDefaultsStore(u"StdDefaults", mainStore, std_), nullptr);
    // The order of these calls is the search order: the "MfgDefaults" store, the main store, the
    // "StdDefaults" store, then the volatile store.
    VarStore& sMfg = td.AddStore(mfg);
    VarStore& sMain = td.AddStore(mainStore);
    VarStore& sStd = td.AddStore(std_);
    VarStore& sVol = td.AddStore(vol.Store(0));
    if (withIndex) {
      ASSERT_TRUE(NameIndexCreate(td.d));
      RebuildNameIndex(td.d);
    }
    struct Case {
      const char16_t* name;
      VarStore* first;
      VarStore* writable;
      UINT8* writableHead;
    };
    // "Both" has two copies and so two different answers. "StdOnly" lives in a defaults store
    // alone, which is not writable, so it has no writable copy.
    const Case cases[] = {
        {u"Both", &sMfg, &sMain, main.At(mainBoth)},
        {u"StdOnly", &sStd, nullptr, nullptr},
        {u"VolOnly", &sVol, &sVol, vol.At(volOnly)},
    };
    for (const Case& c : cases) {
      UINT8 *fh = nullptr, *fe = nullptr, *wh = nullptr, *we = nullptr;
      // ws starts at a value no store has, so a null for "StdOnly" proves that FindVariable wrote
      // it.
      VarStore *fs = nullptr, *ws = reinterpret_cast<VarStore*>(1);
      UINTN ns = 0;
      ASSERT_TRUE(FindVariable(td.d, c.name, &kGuid1, &ns, &fh, &fe, &fs, &wh, &we, &ws));
      EXPECT_EQ(fs, c.first);
      EXPECT_EQ(ws, c.writable);
      EXPECT_EQ(wh, c.writableHead);
      EXPECT_NE(fh, nullptr);
      EXPECT_EQ(fe, fh);
      EXPECT_EQ(we, c.writableHead);
      // The size is in bytes and counts the terminator, with one byte a character in this form: 5
      // for "Both".
      EXPECT_EQ(ns, std::char_traits<char16_t>::length(c.name) + 1);
      // Asking for the first copy only.
      fs = nullptr;
      ASSERT_TRUE(FindVariable(td.d, c.name, &kGuid1, nullptr, nullptr, nullptr, &fs, nullptr, nullptr,
                               nullptr));
      EXPECT_EQ(fs, c.first);
    }
    EXPECT_EQ(ReadInternal(td.d, u"Both", kGuid1), (Bytes{'m'})) << "the first copy is read";
    UINT8* wh = reinterpret_cast<UINT8*>(1);
    EXPECT_FALSE(FindVariable(td.d, u"None", &kGuid1, nullptr, nullptr, nullptr, nullptr, &wh, nullptr,
                              nullptr));
    EXPECT_EQ(wh, nullptr);
  }
}

TEST(NameIndex, SwitchedOffGivesTheSameAnswers) {
  ThreeStores t;
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  t.inner.Head(u"Timeout", kGuid1, 0, {5});
  t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  auto& boot = t.main.Head(u"BootOrder", kGuid0, NVAR_FLAG_RUNTIME, {1, 0});
  t.main.Update(boot, {2, 0, 1, 0});
  t.vol.Head(u"VolVar", kGuid0, 0, {9});
  // The same name and GUID in the volatile and the main store: two variables,
  // of which the main store's comes first in the list.
  t.vol.Head(u"Twice", kGuid0, 0, {'v'});
  t.main.Head(u"Twice", kGuid0, 0, {'n'});
  t.Open();
  // "Absent" is in no store, while "Lang" with kGuid0 fails on the GUID alone; both must give the
  // same result with and without the index.
  const std::pair<const char16_t*, EFI_GUID> names[] = {
      {u"Lang", kGuid1}, {u"Timeout", kGuid1}, {u"BootOrder", kGuid0}, {u"VolVar", kGuid0},
      {u"Absent", kGuid0}, {u"Lang", kGuid0}, {u"Twice", kGuid0}};
  std::vector<Bytes> before;
  std::vector<EFI_STATUS> statuses;
  for (auto& [n, g] : names) {
    EFI_STATUS s;
    before.push_back(ReadInternal(t.td.d, n, g, &s));
    statuses.push_back(s);
  }
  NameIndexSwitchOff(t.td.d);
  EXPECT_EQ(ActiveNameIndex(t.td.d), nullptr);
  RebuildNameIndex(t.td.d);  // does nothing once switched off
  EXPECT_EQ(ActiveNameIndex(t.td.d), nullptr);
  for (size_t i = 0; i < std::size(names); ++i) {
    EFI_STATUS s;
    EXPECT_EQ(ReadInternal(t.td.d, names[i].first, names[i].second, &s), before[i]);
    EXPECT_EQ(s, statuses[i]);
  }
  // Fixed expectations are needed as well, since two rounds that were wrong in the same way would
  // still agree. Positions follow the names table: 2 is "BootOrder", 4 is "Absent", 6 is "Twice".
  EXPECT_EQ(before[2], (Bytes{2, 0, 1, 0}));
  EXPECT_EQ(statuses[4], EFI_NOT_FOUND);
  EXPECT_EQ(before[6], Bytes{'n'});
}

// A volatile and a non-volatile variable of the same name and GUID: a deletion
// from one store takes that store's node, and the other variable keeps being
// answered by its own node.
TEST(NameIndex, NamesakesOfBothVolatilitiesKeepTheirOwnNodes) {
  for (bool deleteVolatile : {true, false}) {
    SCOPED_TRACE(deleteVolatile ? "volatile copy deleted" : "main copy deleted");
    ThreeStores t;
    auto& v = t.vol.Head(u"Twice", kGuid0, 0, {'v'});
    auto& m = t.main.Head(u"Twice", kGuid0, 0, {'n'});
    t.Open();
    if (deleteVolatile) {
      t.vol.Delete(v);
      // Name and GUID are the same for both variables, so the store argument is what selects the
      // node to drop.
      NameIndexRemove(t.td.d, u"Twice", &kGuid0, *t.v);
    } else {
      t.main.Delete(m);
      NameIndexRemove(t.td.d, u"Twice", &kGuid0, *t.m);
    }
    VarStore* s = nullptr;
    bool incomplete = true;
    NameIndexNode* n = NameIndexLookup(t.td.d, u"Twice", &kGuid0, nullptr, &s, &incomplete);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(s, deleteVolatile ? t.m : t.v);
    EXPECT_TRUE(IsLiveHead(n->Record));
    EXPECT_EQ(ReadInternal(t.td.d, u"Twice", kGuid0), (Bytes{uint8_t(deleteVolatile ? 'n' : 'v')}));
  }
}

TEST(NameIndex, NoNodeAreaMeansNoIndex) {
  ThreeStores t;
  t.main.Head(u"X", kGuid0, 0, {1});
  t.Open(false);
  t.td.FailAllocationAfter(1);
  EXPECT_FALSE(NameIndexCreate(t.td.d));
  EXPECT_EQ(ActiveNameIndex(t.td.d), nullptr);
  RebuildNameIndex(t.td.d);
  NameIndexInsert(t.td.d, t.m->FirstRecord, *t.m);
  bool incomplete = false;
  EXPECT_EQ(NameIndexLookup(t.td.d, u"X", &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  // A missing index answers like an incomplete one, which sends the caller on to the stores, and
  // the read below still finds the value 1.
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(ReadInternal(t.td.d, u"X", kGuid0), (Bytes{1}));
}

TEST(NameIndex, StoreOutsideTheListIsNotEntered) {
  ThreeStores t;
  t.Open();
  ImageBuilder scratch(1024);
  auto& r = scratch.Head(u"Scratch", kGuid0, 0, {1});
  // This store is made by hand and not added to the driver's list, so a node for it would have no
  // StoreIndex to name.
  VarStore s = scratch.Store();
  const UINT32 used = ActiveNameIndex(t.td.d)->NodesUsed;
  NameIndexInsert(t.td.d, scratch.At(r), s);
  NameIndexUpdate(t.td.d, scratch.At(r), s);
  EXPECT_EQ(ActiveNameIndex(t.td.d)->NodesUsed, used);
  EXPECT_EQ(NameIndexLookup(t.td.d, u"Scratch", &kGuid0, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
