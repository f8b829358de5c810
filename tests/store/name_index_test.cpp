// The NameIndex and FindVariable.
#include <cstdio>

#include "store_test_util.h"

namespace {

std::u16string Numbered(char16_t first, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", n);
  std::u16string s(1, first);
  for (const char* p = buf; *p; ++p) s.push_back(char16_t(*p));
  return s;
}

TEST(NameIndex, Buckets) {
  struct Case {
    char16_t first;
    UINT32 bucket;
  };
  const Case cases[] = {{u'A', 0},  {u'a', 0},  {u'B', 1},  {u'b', 1},   {u'Z', 25},     {u'z', 25},
                        {u'_', 26}, {u'0', 26}, {u'@', 26}, {u'[', 26},  {u'`', 26},     {u'{', 26},
                        {0xE9, 26}, {0x100, 26}, {0, 26},   {0x141, 26}, {u'A' + 0x100, 26}};
  for (const Case& c : cases) EXPECT_EQ(NameIndexBucketOf(c.first), c.bucket) << int(c.first);

  ImageBuilder b(1024);
  auto& one = b.Head(u"boot", kGuid0, 0, {1});
  RecordOptions wide;
  wide.nameForm = NameForm::Ucs2;
  auto& two = b.Head(u"Boot", kGuid0, 0, {1}, wide);
  auto& under = b.Head(u"_x", kGuid0, 0, {1});
  auto& empty = b.Head(u"", kGuid0, 0, {1});
  VarStore s = b.Store();
  EXPECT_EQ(NameIndexBucket(b.At(one), s), 1u);
  EXPECT_EQ(NameIndexBucket(b.At(two), s), 1u);
  EXPECT_EQ(NameIndexBucket(b.At(under), s), 26u);
  EXPECT_EQ(NameIndexBucket(b.At(empty), s), 26u);
}

TEST(NameIndex, CaseOfTheFirstLetterSharesABucketButNotAVariable) {
  ThreeStores t;
  auto& upper = t.main.Head(u"Boot0001", kGuid0, 0, {1});
  auto& lower = t.main.Head(u"boot0001", kGuid0, 0, {2});
  t.Open();
  NameIndex* ix = ActiveNameIndex(t.td.d);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->Buckets[1].Count, 2u);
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

TEST(NameIndex, PrefixSelectsCandidates) {
  ThreeStores t;
  t.main.Head(u"SetupX", kGuid0, 0, {1});
  t.main.Head(u"VeryLongName", kGuid0, 0, {2});  // 12 characters: the prefix holds 1..7
  t.main.Head(u"Caf\u00e9", kGuid0, 0, {3});       // one-byte form, U+00E9 at position 3
  t.Open();
  struct Case {
    const char16_t* name;
    bool found;
  };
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
    EXPECT_FALSE(incomplete) << "every variable of the bucket has a node: a miss is trusted";
  }
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Caf\u00e9", &kGuid0, nullptr, nullptr, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Prefix[0], u'a');
  EXPECT_EQ(n->Prefix[2], 0xE9);
  EXPECT_EQ(n->Prefix[3], 0);
}

TEST(NameIndex, FullNodeAreaCountsWithoutNodesAndFallsBackToTheStores) {
  ThreeStores t;
  const int kVariables = int(NAME_INDEX_NODES) + 1;  // 1,171
  std::vector<const Rec*> recs;
  for (int i = 0; i < kVariables; ++i) recs.push_back(&t.main.Head(Numbered(u'A', i), kGuid0, 0, {uint8_t(i)}));
  t.Open();
  NameIndex* ix = ActiveNameIndex(t.td.d);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->Buckets[0].Count, UINT64(kVariables));
  EXPECT_EQ(ix->NodeAreaUsed, NAME_INDEX_NODES * sizeof(NameIndexNode));
  UINT64 nodes = 0;
  for (NameIndexNode* n = ix->Buckets[0].Head; n; n = n->Next) ++nodes;
  EXPECT_EQ(nodes, NAME_INDEX_NODES);

  std::u16string last = Numbered(u'A', kVariables - 1);
  bool incomplete = false;
  EXPECT_EQ(NameIndexLookup(t.td.d, last.c_str(), &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete) << "1,170 nodes visited, Count 1,171";
  UINT8* head = nullptr;
  VarStore* store = nullptr;
  ASSERT_TRUE(FindVariable(t.td.d, last.c_str(), &kGuid0, nullptr, &head, nullptr, &store, nullptr,
                           nullptr, nullptr));
  EXPECT_EQ(head, t.main.At(*recs.back()));
  EXPECT_EQ(store, t.m);
  EXPECT_EQ(ReadInternal(t.td.d, last.c_str(), kGuid0), (Bytes{uint8_t(kVariables - 1)}));
  // A name in the bucket that no store holds is answered by the list search too.
  EXPECT_EQ(NameIndexLookup(t.td.d, u"Absent", &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete);
  EXPECT_FALSE(FindVariable(t.td.d, u"Absent", &kGuid0, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr));
  // Another bucket is unaffected: its miss is trusted.
  EXPECT_EQ(NameIndexLookup(t.td.d, u"Bee", &kGuid0, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_FALSE(incomplete);

  // A released node goes to the free list and is handed out again.
  std::u16string fifth = Numbered(u'A', 5);
  NameIndexRemove(t.td.d, fifth.c_str(), &kGuid0, *t.m);
  EXPECT_EQ(ix->FreeCount, 1u);
  EXPECT_EQ(ix->Buckets[0].Count, UINT64(kVariables - 1));
  NameIndexInsert(t.td.d, t.main.At(*recs.back()), *t.m);
  EXPECT_EQ(ix->FreeCount, 0u);
  EXPECT_NE(NameIndexLookup(t.td.d, last.c_str(), &kGuid0, nullptr, nullptr, nullptr), nullptr);
  // The variable that lost its node is still found (Count says a node is missing).
  EXPECT_EQ(ReadInternal(t.td.d, fifth.c_str(), kGuid0), (Bytes{5}));
}

TEST(NameIndex, EarliestStoreWinsTheNode) {
  ThreeStores t;
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.inner.Head(u"OnlyDefault", kGuid1, 0, {7});
  t.Open();
  NameIndex* ix = ActiveNameIndex(t.td.d);
  EXPECT_EQ(ix->Buckets[NameIndexBucketOf(u'L')].Count, 1u) << "one node for both copies";
  VarStore* s = nullptr;
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Lang", &kGuid1, nullptr, &s, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(s, t.m);
  EXPECT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'e', 'n'}));
  EXPECT_EQ(ReadInternal(t.td.d, u"OnlyDefault", kGuid1), (Bytes{7}));
}

TEST(NameIndex, DeletingAMainVariableRepointsItsNodeAtTheDefault) {
  ThreeStores t;
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  auto& mainLang = t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.Open();
  ASSERT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'e', 'n'}));
  t.main.Delete(mainLang);
  NameIndexRemove(t.td.d, u"Lang", &kGuid1, *t.m);
  VarStore* s = nullptr;
  NameIndexNode* n = NameIndexLookup(t.td.d, u"Lang", &kGuid1, nullptr, &s, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(s, t.std_);
  EXPECT_EQ(n->StoreIndex, 1u);
  EXPECT_EQ(ReadInternal(t.td.d, u"Lang", kGuid1), (Bytes{'d', 'e'}));
  // Without a default the node goes to the free list.
  auto& solo = t.main.Head(u"Solo", kGuid1, 0, {1});
  FollowBuilder(*t.m, t.main);
  NameIndexInsert(t.td.d, t.main.At(solo), *t.m);
  t.main.Delete(solo);
  NameIndexRemove(t.td.d, u"Solo", &kGuid1, *t.m);
  EXPECT_EQ(ActiveNameIndex(t.td.d)->FreeCount, 1u);
  EXPECT_EQ(ActiveNameIndex(t.td.d)->Buckets[NameIndexBucketOf(u'S')].Count, 1u);  // "StdDefaults"
  EXPECT_EQ(ReadInternal(t.td.d, u"Solo", kGuid1), Bytes{});
}

TEST(NameIndex, NodeOnADeletedHeadAnswersThroughTheStores) {
  ThreeStores t;
  t.inner.Head(u"Lang", kGuid1, 0, {'d', 'e'});
  auto& mainLang = t.main.Head(u"Lang", kGuid1, 0, {'e', 'n'});
  t.Open();
  t.main.Delete(mainLang);  // no NameIndexRemove: the node still names the deleted head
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
  main.Head(u"MfgDefaults", DEFAULTS_VENDOR_GUID, 0, mfgInner.Copy());
  main.Head(u"StdDefaults", DEFAULTS_VENDOR_GUID, 0, stdInner.Copy());
  auto& volOnly = vol.Head(u"VolOnly", kGuid1, 0, {'v'});

  for (bool withIndex : {true, false}) {
    SCOPED_TRACE(withIndex ? "through the index" : "through the stores");
    TestDriver td;
    VarStore mainStore = main.Store(VARSTORE_NON_VOLATILE | VARSTORE_SKIP_SHADOWED);
    VarStore mfg{}, std_{};
    ASSERT_NE(FindDefaultsStore(u"MfgDefaults", mainStore, mfg), nullptr);
    ASSERT_NE(FindDefaultsStore(u"StdDefaults", mainStore, std_), nullptr);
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
    const Case cases[] = {
        {u"Both", &sMfg, &sMain, main.At(mainBoth)},
        {u"StdOnly", &sStd, nullptr, nullptr},
        {u"VolOnly", &sVol, &sVol, vol.At(volOnly)},
    };
    for (const Case& c : cases) {
      UINT8 *fh = nullptr, *fe = nullptr, *wh = nullptr, *we = nullptr;
      VarStore *fs = nullptr, *ws = reinterpret_cast<VarStore*>(1);
      UINTN ns = 0;
      ASSERT_TRUE(FindVariable(td.d, c.name, &kGuid1, &ns, &fh, &fe, &fs, &wh, &we, &ws));
      EXPECT_EQ(fs, c.first);
      EXPECT_EQ(ws, c.writable);
      EXPECT_EQ(wh, c.writableHead);
      EXPECT_NE(fh, nullptr);
      EXPECT_EQ(fe, fh);
      EXPECT_EQ(we, c.writableHead);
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
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(ReadInternal(t.td.d, u"X", kGuid0), (Bytes{1}));
}

TEST(NameIndex, StoreOutsideTheListIsNotEntered) {
  ThreeStores t;
  t.Open();
  ImageBuilder scratch(1024);
  auto& r = scratch.Head(u"Scratch", kGuid0, 0, {1});
  VarStore s = scratch.Store();
  NameIndexInsert(t.td.d, scratch.At(r), s);
  NameIndexUpdate(t.td.d, scratch.At(r), s);
  EXPECT_EQ(ActiveNameIndex(t.td.d)->Buckets[NameIndexBucketOf(u'S')].Count, 1u);  // "StdDefaults" only
}

}  // namespace
