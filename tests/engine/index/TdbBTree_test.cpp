/*
 * Checks TTdbBTree in the 32-bit format (version 6, offset 6) and the 16-bit format (version 3,
 * offset 0), using fixed-size entries whose first four bytes hold the key. BTreeTest rebuilds the
 * tree in a shared t.idx so RawPage can flush and cut one page out of the file. The layout tests
 * read each format's header in page 0 and its node pages, where every item is a child page number
 * followed by the entry. The BTreeDamage fixture builds a tree at least four levels high, writes
 * bad bytes into it through Reopen, and checks that the operations refuse them.
 */
#include "engine/index/TdbBTree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "tests/engine/index/TreeModel.h"

using namespace tdb;
using namespace treemodel;

namespace {

class BTreeTest : public TreeFileTest<TTdbBTree> {
 protected:
  int16_t Version = 6;
  int32_t Offset = 6;
  int32_t KeySize = 28;

  void Make(int16_t V, int32_t PageSize = 256, int32_t Key = 28) {
    T.reset();
    if (St) St->Close();
    Version = V;
    // The offset follows the version, and NewTree uses the same pair, so a reopened tree reads the
    // same format.
    Offset = V >= 4 ? 6 : 0;
    KeySize = Key;
    St = E.CreateShared(u"t.idx");  // the tests read the file raw
    T = std::make_unique<TTdbBTree>(St.get(), Offset, Version, LessByKey);
    // Entries have the fixed size KeySize, which is set before New formats the file.
    T->SetItemSize(KeySize);
    T->New(PageSize, nullptr);
    // A nonzero TreeError means New refused the page size; NewRefusesUnusablePageSizes expects 98
    // in that case.
    ASSERT_EQ(T->TreeError(), 0);
  }
  std::unique_ptr<TTdbBTree> NewTree() override {
    return std::make_unique<TTdbBTree>(St.get(), Offset, Version, LessByKey);
  }
  std::vector<uint8_t> Key(uint32_t K) const override { return MakeEntry(K, KeySize); }
  void Put(uint32_t K) override { T->Insert(Key(K).data(), KeySize); }
  bool Del(uint32_t K) override { return T->Delete(Key(K).data()); }
  // A node page's bytes as the file holds them.
  std::string RawPage(int32_t PageNo) {
    T->Flush();
    const std::string raw = tdbtest::ReadFileBytes(E.Dir.File("t.idx"));
    const int32_t ps = T->PageSize();
    return raw.substr(static_cast<size_t>(PageNo) * ps, static_cast<size_t>(ps));
  }
};

// ---------------------------------------------------------------------------
// Layout

TEST_F(BTreeTest, FirstInsertMakesPage1ALeafRootInBothFormats) {
  for (const int16_t v : {6, 3}) {
    Make(v);
    Put(42);
    EXPECT_EQ(T->Height(), 1);
    EXPECT_EQ(T->NodePageCount(), 1);
    const std::string h = RawPage(0), p = RawPage(1);
    const bool wide = v >= 4;
    // An item is the entry plus its child page number, 4 bytes wide in the 32-bit format and 2 in
    // the 16-bit one.
    const int32_t itemSize = KeySize + (wide ? 4 : 2);
    // Order is half the items that fit after the page's leftmost child and count. In version 6
    // this is (256 - 6) / 32 = 7 items, so order 3; in version 3 it is (256 - 4) / 30 = 8 items,
    // so order 4.
    const int32_t order = ((256 - (wide ? 6 : 4)) / itemSize) / 2;
    if (wide) {
      EXPECT_EQ(I32(h, 6), 256);
      EXPECT_EQ(U16(h, 10), KeySize);
      EXPECT_EQ(U16(h, 12), itemSize);
      EXPECT_EQ(U16(h, 14), 1);  // height
      EXPECT_EQ(I32(h, 16), 1);  // page count
      EXPECT_EQ(U16(h, 20), order);
      EXPECT_EQ(U16(h, 22), 2 * order);
      EXPECT_EQ(I32(h, 24), 0);  // free list
      EXPECT_EQ(I32(p, 0), 0);   // leftmost child
      EXPECT_EQ(U16(p, 4), 1);   // count
      EXPECT_EQ(I32(p, 6), 0);   // the item's child
      EXPECT_EQ(I32(p, 10), 42);
    } else {
      EXPECT_EQ(U16(h, 0), 256);
      EXPECT_EQ(U16(h, 2), KeySize);
      EXPECT_EQ(U16(h, 4), itemSize);
      EXPECT_EQ(U16(h, 6), 1);
      EXPECT_EQ(U16(h, 8), 1);
      EXPECT_EQ(U16(h, 10), order);
      EXPECT_EQ(U16(h, 12), 2 * order);
      EXPECT_EQ(U16(h, 254), 0);  // free list in the last two bytes of page 0
      EXPECT_EQ(U16(p, 0), 0);
      EXPECT_EQ(U16(p, 2), 1);
      EXPECT_EQ(U16(p, 4), 0);
      EXPECT_EQ(I32(p, 6), 42);
    }
  }
}

TEST_F(BTreeTest, RootSplitKeepsPage1AsRootWithOneSeparator) {
  Make(6);
  const int32_t cap = T->PageCapacity(), o = T->Order();
  // With order 3 the capacity is 6, so the seventh key, 70, splits the root.
  for (int32_t i = 1; i <= cap + 1; ++i) Put(static_cast<uint32_t>(i * 10));
  EXPECT_EQ(T->Height(), 2);
  EXPECT_EQ(T->NodePageCount(), 3);
  // The new right page is page 2; page 1's old content moved to page 3.
  const std::string root = RawPage(1), left = RawPage(3), right = RawPage(2);
  // Page 1 stays the root. Its leftmost child is page 3, which holds the old lower half, and its
  // single item points to page 2.
  EXPECT_EQ(I32(root, 0), 3);
  EXPECT_EQ(U16(root, 4), 1);
  EXPECT_EQ(I32(root, 6), 2);
  // The median of 10 to 70 is the fourth key, 40, which leaves three entries on each side.
  EXPECT_EQ(I32(root, 10), (o + 1) * 10);  // the median
  EXPECT_EQ(U16(left, 4), o);
  EXPECT_EQ(U16(right, 4), o);
  EXPECT_EQ(Count(), cap + 1);
}

TEST_F(BTreeTest, EqualEntryIsNotInsertedTwice) {
  Make(6);
  Put(5);
  // The equal second entry is dropped without an error, unlike in the B+ tree, which stores it
  // again.
  Put(5);
  EXPECT_EQ(Count(), 1);
}

TEST_F(BTreeTest, DeletingTheLastEntryLeavesAnEmptyPage1) {
  Make(6);
  Put(1);
  EXPECT_TRUE(Del(1));
  EXPECT_FALSE(Del(1));
  // Unlike the B+ tree, an emptied B-tree keeps height 1 and its page 1.
  EXPECT_EQ(T->Height(), 1);
  EXPECT_EQ(T->NodePageCount(), 1);
  uint8_t buf[64];
  EXPECT_EQ(T->FindFirst(buf, sizeof buf), 1);
  EXPECT_EQ(T->FindLast(buf, sizeof buf), 1);
  EXPECT_EQ(T->Find(Key(1).data(), buf, sizeof buf), 1);
  EXPECT_EQ(T->CalcItemSequenceNo(Key(1).data()), 0);
  Put(7);
  EXPECT_EQ(Count(), 1);
}

TEST_F(BTreeTest, FindsAnswerTheirCodesAtTheEdges) {
  Make(6);
  uint8_t buf[64];
  // Before the first insert the height is 0 and Find answers -1, while an emptied tree answers 1.
  EXPECT_EQ(T->Find(Key(1).data(), buf, sizeof buf), -1);  // height 0
  EXPECT_EQ(T->FindFirst(buf, sizeof buf), 1);
  EXPECT_EQ(T->FindNext(Key(1).data(), buf, sizeof buf), -1);
  for (uint32_t k = 10; k <= 400; k += 10) Put(k);
  ASSERT_GE(T->Height(), 2);
  EXPECT_EQ(T->FindNext(Key(15).data(), buf, sizeof buf), -1);
  EXPECT_EQ(T->FindPrev(Key(15).data(), buf, sizeof buf), -1);
  EXPECT_EQ(T->FindNext(Key(400).data(), buf, sizeof buf), 1);
  EXPECT_EQ(T->FindPrev(Key(10).data(), buf, sizeof buf), 1);
  EXPECT_EQ(T->Find(Key(15).data(), buf, sizeof buf), 0);
  EXPECT_EQ(KeyOf(buf), 20u);
  EXPECT_EQ(T->Find(Key(401).data(), buf, sizeof buf), 1);
  // A key below the first entry finds that first entry.
  EXPECT_EQ(T->Find(Key(0).data(), buf, sizeof buf), 0);
  EXPECT_EQ(KeyOf(buf), 10u);
}

TEST_F(BTreeTest, SequenceNumberIsExactUpTo1000PagesAndEstimatedAbove) {
  // A split adds one page, or more when it climbs: take the first insert
  // order whose tree passes through 1000 and then 1001 pages.
  uint32_t k = 0;
  bool found = false;
  for (uint32_t seed = 1; seed < 40 && !found; ++seed) {
    Make(6);
    std::mt19937 rng(seed);
    k = 0;
    while (T->NodePageCount() < 1000) Put(rng() % 100000), ++k;
    if (T->NodePageCount() != 1000) continue;
    uint8_t first[64];
    ASSERT_EQ(T->FindFirst(first, sizeof first), 0);
    // At exactly 1000 pages the numbers are exact: the first entry is 1 and the last equals the
    // count.
    EXPECT_EQ(T->CalcItemSequenceNo(first), 1);
    uint8_t last[64];
    ASSERT_EQ(T->FindLast(last, sizeof last), 0);
    EXPECT_EQ(T->CalcItemSequenceNo(last), Count());
    while (T->NodePageCount() == 1000) Put(rng() % 100000), ++k;
    found = T->NodePageCount() == 1001;
  }
  ASSERT_TRUE(found);
  const int32_t pc = T->NodePageCount();
  // The estimate: the probe's place among page 1's items.
  const std::string root = RawPage(1);
  const int32_t n = U16(root, 4);
  const uint32_t probe = 50000;
  int32_t p = 0;
  for (int32_t i = 1; i <= n; ++i)
    if (static_cast<uint32_t>(I32(root, 6 + (i - 1) * (KeySize + 4) + 4)) <= probe) p = i;
  // Example: with order 3, pc 1001, and p 2 of n 4, this gives round(1001 × 1.5 × 3 × 2 / 4) + 1 =
  // round(2252.25) + 1 = 2253.
  const int32_t want = static_cast<int32_t>(std::nearbyint(pc * 1.5 * T->Order() * p / n)) + 1;
  EXPECT_EQ(T->CalcItemSequenceNo(Key(probe).data()), want);
}

TEST_F(BTreeTest, ClearAndFlushLeaveOnePage) {
  Make(6, 8192);
  for (uint32_t k = 0; k < 3000; ++k) Put(k);
  T->Flush();
  ASSERT_GT(St->PageCount(), 2);
  T->Clear();
  T->Flush();
  EXPECT_EQ(St->PageCount(), 1);
  EXPECT_EQ(tdbtest::ReadFileBytes(E.Dir.File("t.idx")).size(), 8192u);
  // Clear leaves height 0, unlike deleting the last entry, which keeps height 1.
  EXPECT_EQ(T->Height(), 0);
  Put(3);
  EXPECT_EQ(Count(), 1);
}

TEST_F(BTreeTest, FreedPagesAreReusedBySplits) {
  for (const int16_t v : {6, 3}) {
    Make(v);
    for (uint32_t k = 0; k < 300; ++k) Put(k);
    // Deleting every even key empties pages and puts them on the free list.
    for (uint32_t k = 0; k < 300; k += 2) ASSERT_TRUE(Del(k));
    const int32_t head = T->FreeListHead();
    ASSERT_NE(head, 0);
    const int32_t pages = T->NodePageCount();
    uint32_t k = 1000;
    while (k < 1100 && T->FreeListHead() == head) Put(k++);
    EXPECT_NE(T->FreeListHead(), head);
    EXPECT_EQ(T->NodePageCount(), pages);
    // The 150 odd keys that remain plus the k - 1000 new ones.
    EXPECT_EQ(Count(), static_cast<int32_t>(150 + k - 1000));
  }
}

TEST_F(BTreeTest, RunningOutOfPageNumbersRaises171) {
  // (256 - 4) / 122 gives two items a page, so every few inserts need a new page.
  Make(3, 256, 120);  // two entries a page
  try {
    for (uint32_t k = 0; k < 200000; ++k) Put(k);
    FAIL() << "no limit reached";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 171);
  }
  // The 16-bit format stops at 32766 node pages and raises 171 for the next page.
  EXPECT_EQ(T->NodePageCount(), 32766);
}

struct PageSizeCase {
  int16_t Version;
  int32_t MaxKeySize, Capacity, PageSize;
};
const PageSizeCase kPageSizes[] = {
    {6, 8, 1000, 4096},         // 341 entries fit
    {6, 200, 1000, 8192},       // 20 entries at 4096, 40 at 8192
    {3, 8, 1000000, 4096},      // 409 * 65535 pages of capacity
    {3, 100, 10000000, 16384},  // capacity wants more, the format stops at 16384
    {6, 20000, 10, 1048576},    // 39 entries of 20004 bytes
};

TEST(BTreePageSize, NewFilesHoldAtLeast39EntriesAPage) {
  // PageSizeFor picks the page size from the version, the largest key and the capacity.
  for (const auto& c : kPageSizes)
    EXPECT_EQ(TTdbBTree::PageSizeFor(c.Version, c.MaxKeySize, c.Capacity), c.PageSize)
        << "version " << c.Version << " key " << c.MaxKeySize;
}

TEST_F(BTreeTest, NewRefusesUnusablePageSizes) {
  St = E.Create(u"t.idx");
  // Each of these is refused with TreeError 98: 255 for version 6, 32768 for version 3 and
  // 16777217 for version 6.
  for (const auto& [v, ps] : {std::pair<int16_t, int32_t>{6, 255}, {3, 32768}, {6, 16777217}}) {
    TTdbBTree t(St.get(), 6, v, LessByKey);
    t.SetItemSize(28);
    t.New(ps, nullptr);
    EXPECT_EQ(t.TreeError(), 98) << ps;
  }
}

TEST_F(BTreeTest, UndoForgetsUnwrittenChangesAndACloneReadsTheFile) {
  Make(6);
  ExpectUndoForgetsUnwrittenChangesAndACloneReadsTheFile();
}

// ---------------------------------------------------------------------------
// Damage

class BTreeDamage : public BTreeTest {
 protected:
  void SetUp() override {
    Make(6);
    // 600 keys at six items a page give height at least 4, and the multiples of 3 leave gaps for
    // later inserts.
    for (uint32_t k = 0; k < 600; ++k) Put(k * 3);
    ASSERT_GE(T->Height(), 4);
  }
  void Exercise() { TryEveryOperation(false, 200); }
};

TEST_F(BTreeDamage, CountBeyondCapacityRaisesTheOperationsErrors) {
  // Byte 4 of page 1 is the root's count, here set to 999, far above its capacity of 6.
  Reopen([&](std::string& b) { WriteLE16(reinterpret_cast<uint8_t*>(&b[256 * 1 + 4]), 999); });
  int32_t n, wrong;
  uint8_t buf[64];
  EXPECT_THROW(T->Check(n, wrong), ETdbTreeError);
  EXPECT_THROW(T->FindFirst(buf, sizeof buf), ETdbTreeError);
  try {
    Put(1);
    FAIL() << "insert went through";
  } catch (const ETdbTreeError& e) {
    // The insert fails while finding its start node, with tree error 1, and the delete then raises
    // engine code 5.
    EXPECT_EQ(e.Message(), u"BTree error while searching start node for insertion");
    EXPECT_EQ(e.FTreeError, 1);
  }
  try {
    Del(3);
    FAIL() << "delete went through";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 5);
  }
}

TEST_F(BTreeDamage, ChildCycleIsRefusedNotFollowed) {
  // Page 1's leftmost child pointing to page 1 itself, then to its own child's parent.
  Reopen([&](std::string& b) { WriteLE32(reinterpret_cast<uint8_t*>(&b[256]), 1); });
  int32_t n, wrong;
  EXPECT_THROW(T->Check(n, wrong), ETdbTreeError);
  Exercise();
}

TEST_F(BTreeDamage, ChildBeyondTheTreeIsTreeError2) {
  // A leftmost child of 99999 lies past the tree, and reaching it gives tree error 2.
  Reopen([&](std::string& b) { WriteLE32(reinterpret_cast<uint8_t*>(&b[256]), 99999); });
  uint8_t buf[64];
  try {
    T->FindFirst(buf, sizeof buf);
    FAIL();
  } catch (const ETdbTreeError& e) {
    EXPECT_EQ(e.FTreeError, 2);
  }
  Exercise();
}

TEST_F(BTreeDamage, FreeListIntoTheTreeIsNotUsedForSplits) {
  // The free-list head names page 1, the root.
  Reopen([&](std::string& b) { WriteLE32(reinterpret_cast<uint8_t*>(&b[6 + 18]), 1); });
  const int32_t before = Count();
  int refused = 0;
  for (uint32_t k = 0; k < 600; ++k) {
    try {
      Put(k * 3 + 1);
    } catch (const ETdbEngine& e) {
      // Only inserts whose split would take page 1 from the free list fail with code 90; all the
      // others are counted.
      EXPECT_EQ(e.FCode, 90);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(Count(), before + 600 - refused);
}

TEST_F(BTreeDamage, RandomBytesInNodesNeverCrash) {
  std::mt19937 rng(9);
  for (int round = 0; round < 20; ++round) {
    // Picks a node page from 1 to NodePageCount, never the header page 0.
    const int32_t page =
        1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(T->NodePageCount()));
    Reopen([&](std::string& b) {
      for (int i = 0; i < 256; ++i)
        b[static_cast<size_t>(page) * 256 + i] = static_cast<char>(rng());
    });
    Exercise();
  }
}

}  // namespace
