/*
 * Checks TTdbBPlusTree on 256-byte pages through both its raw file layout and its public calls,
 * using entries whose first four bytes hold the key and whose length varies with the key.
 * BPlusTreeTest rebuilds the tree in a shared storage file t.idx so Raw can flush and read the
 * file bytes directly. The offsets the tests read spell out the header and the page layout, with
 * 16-bit entry end offsets growing down from the page end. The damage fixture builds a tree at
 * least four levels high, has Reopen hand the file bytes to a lambda before reopening, and then
 * runs TryEveryOperation.
 */
#include "engine/index/TdbBPlusTree.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/engine/index/TreeModel.h"

using namespace tdb;
using namespace treemodel;

namespace {

class BPlusTreeTest : public TreeFileTest<TTdbBPlusTree> {
 protected:
  int32_t PageSize = 256;

  void Make(int32_t Ps = 256) {
    // The old tree goes before its storage is closed, and the new storage replaces St before a
    // tree is built on it.
    T.reset();
    if (St) St->Close();
    PageSize = Ps;
    St = E.CreateShared(u"t.idx");  // the tests read the file raw
    // The same constant 6 and comparator are used in NewTree, so a reopened tree reads the file
    // the same way.
    T = std::make_unique<TTdbBPlusTree>(St.get(), 6, LessByKey);
    // New formats the file with page size Ps; NewTree only builds a tree over the file that
    // already exists.
    T->New(Ps, nullptr);
  }
  std::unique_ptr<TTdbBPlusTree> NewTree() override {
    return std::make_unique<TTdbBPlusTree>(St.get(), 6, LessByKey);
  }
  // Entry lengths run from 4 to 24 bytes; key 7 gives 11 and key 3 gives 7, as the layout test
  // expects.
  static int32_t SizeOf(uint32_t K) { return static_cast<int32_t>(4 + K % 21); }
  std::vector<uint8_t> Key(uint32_t K) const override { return MakeEntry(K, SizeOf(K)); }
  void Put(uint32_t K) override { T->Insert(Key(K).data(), SizeOf(K)); }
  bool Del(uint32_t K) override { return T->Delete(Key(K).data()); }
  std::string Raw() {
    // Flushing first makes the file hold pages that are still only in memory.
    T->Flush();
    return tdbtest::ReadFileBytes(E.Dir.File("t.idx"));
  }
};

TEST_F(BPlusTreeTest, NewTreeHeaderAndFirstLeafLayout) {
  Make();
  std::string raw = Raw();
  // A new tree has only the header page, with height 0, no root and no free pages.
  EXPECT_EQ(I32(raw, 6), 1);     // page count
  EXPECT_EQ(U16(raw, 10), 0);    // height
  EXPECT_EQ(I32(raw, 12), 0);    // root
  EXPECT_EQ(I32(raw, 16), 0);    // free list
  EXPECT_EQ(I32(raw, 20), 256);  // page size
  EXPECT_EQ(I32(raw, 24), 0);    // entries
  Put(7);                        // 11 bytes
  // Key 3 sorts before 7, so it is stored at byte 8, behind the two 4-byte leaf links, and key 7
  // follows at 8 + 7 = 15.
  Put(3);                        // 7 bytes, goes in front
  raw = Raw();
  EXPECT_EQ(I32(raw, 6), 2);
  EXPECT_EQ(U16(raw, 10), 1);
  EXPECT_EQ(I32(raw, 12), 1);
  EXPECT_EQ(I32(raw, 24), 2);
  const std::string leaf = raw.substr(256, 256);
  EXPECT_EQ(I32(leaf, 0), 0);             // previous leaf
  EXPECT_EQ(I32(leaf, 4), 0);             // next leaf
  // The count is in the last two bytes, and each entry's end offset sits two bytes lower than the
  // one before: 15 for entry 0 and 26 for entry 1.
  EXPECT_EQ(U16(leaf, 254), 2);           // count
  EXPECT_EQ(U16(leaf, 252), 8 + 7);       // end of entry 0
  EXPECT_EQ(U16(leaf, 250), 8 + 7 + 11);  // end of entry 1
  EXPECT_EQ(I32(leaf, 8), 3);
  EXPECT_EQ(I32(leaf, 15), 7);
}

TEST_F(BPlusTreeTest, RootSplitAppendsANewRootAboveTheOldOne) {
  Make();
  uint32_t k = 0;
  while (T->Height() < 2) Put(k++);
  const std::string raw = Raw();
  // The new root was appended first (page 2), then the new leaf (page 3).
  EXPECT_EQ(T->RootPage(), 2);
  EXPECT_EQ(T->PageCount(), 4);
  const std::string root = raw.substr(2 * 256, 256), left = raw.substr(256, 256),
                    right = raw.substr(3 * 256, 256);
  // The root's first four bytes name its leftmost child, the old leaf on page 1; its one separator
  // begins at byte 4 and ends in the 4-byte child page number.
  EXPECT_EQ(I32(root, 0), 1);
  ASSERT_EQ(U16(root, 254), 1);
  const int32_t end = U16(root, 252);
  EXPECT_EQ(I32(root, end - 4), 3);        // child of the separator
  EXPECT_EQ(I32(root, 4), I32(right, 8));  // separator = first entry of the new leaf
  EXPECT_EQ(I32(left, 4), 3);              // leaf links
  EXPECT_EQ(I32(right, 0), 1);
  EXPECT_EQ(Count(), static_cast<int32_t>(k));
}

TEST_F(BPlusTreeTest, DeletingTheLastEntryEmptiesAndShrinksTheFile) {
  Make();
  Put(1);
  EXPECT_TRUE(Del(1));
  EXPECT_FALSE(Del(1));
  EXPECT_EQ(T->Height(), 0);
  EXPECT_EQ(T->RootPage(), 0);
  // Emptying the tree drops the leaf as well, leaving only the header page. Find and FindFirst
  // then answer 1, and the sequence number of a missing entry is 0.
  EXPECT_EQ(T->PageCount(), 1);
  EXPECT_EQ(T->ItemCount(), 0);
  uint8_t buf[64];
  EXPECT_EQ(T->Find(Key(1).data(), buf, sizeof buf), 1);
  EXPECT_EQ(T->FindFirst(buf, sizeof buf), 1);
  EXPECT_EQ(T->CalcItemSequenceNo(Key(1).data()), 0);
}

TEST_F(BPlusTreeTest, FindsAnswerTheirCodesAtTheEdges) {
  Make();
  uint8_t buf[64];
  EXPECT_EQ(T->FindNext(Key(1).data(), buf, sizeof buf), -1);
  for (uint32_t k = 10; k <= 2000; k += 10) Put(k);
  ASSERT_GE(T->Height(), 3);
  // FindNext and FindPrev of a key that is not held answer -1, and they answer 1 past the last or
  // before the first entry. Find of a missing key answers 0 with the next larger entry, or 1 when
  // no larger entry exists.
  EXPECT_EQ(T->FindNext(Key(15).data(), buf, sizeof buf), -1);
  EXPECT_EQ(T->FindPrev(Key(15).data(), buf, sizeof buf), -1);
  EXPECT_EQ(T->FindNext(Key(2000).data(), buf, sizeof buf), 1);
  EXPECT_EQ(T->FindPrev(Key(10).data(), buf, sizeof buf), 1);
  EXPECT_EQ(T->Find(Key(15).data(), buf, sizeof buf), 0);
  EXPECT_EQ(KeyOf(buf), 20u);
  EXPECT_EQ(T->LastItemSize(), SizeOf(20));
  EXPECT_EQ(T->Find(Key(2001).data(), buf, sizeof buf), 1);
  // The keys are 10, 20, and so on, so 300 is the 30th entry; 301 is not held and gets 0.
  EXPECT_EQ(T->CalcItemSequenceNo(Key(300).data()), 30);
  EXPECT_EQ(T->CalcItemSequenceNo(Key(301).data()), 0);
}

TEST_F(BPlusTreeTest, EqualEntriesAreStoredAgainAndDeletedOneByOne) {
  Make();
  for (uint32_t k = 0; k < 300; ++k) Put(k);
  // Key 150 now occurs 41 times: once from the loop and 40 more from here.
  for (int i = 0; i < 40; ++i) Put(150);  // spans several leaves
  EXPECT_EQ(T->ItemCount(), 340);
  int32_t n, wrong;
  T->Check(n, wrong);
  EXPECT_EQ(n, 340);
  // Check counts one equal neighbour pair for each extra copy.
  EXPECT_EQ(wrong, 40);  // equal neighbours
  uint8_t buf[64];
  ASSERT_EQ(T->FindNext(Key(150).data(), buf, sizeof buf), 0);
  EXPECT_EQ(KeyOf(buf), 151u);
  ASSERT_EQ(T->FindPrev(Key(150).data(), buf, sizeof buf), 0);
  EXPECT_EQ(KeyOf(buf), 149u);
  // Key 151 follows keys 0 to 149 (150 entries) and the 41 copies of 150, so its place is 150 + 41
  // + 1 = 192.
  EXPECT_EQ(T->CalcItemSequenceNo(Key(151).data()), 192);
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(Del(150)) << i;
  EXPECT_FALSE(Del(150));
  EXPECT_EQ(Count(), 299);
  EXPECT_EQ(T->ItemCount(), 299);
}

TEST_F(BPlusTreeTest, FreedMiddlePagesAreNeverReused) {
  Make();
  for (uint32_t k = 0; k < 2000; ++k) Put(k);
  // Deleting the middle third empties pages and puts them on the free list.
  for (uint32_t k = 500; k < 1000; ++k) ASSERT_TRUE(Del(k));
  const int32_t head = T->FreeListHead();
  ASSERT_NE(head, 0);
  const int32_t pages = T->PageCount();
  for (uint32_t k = 500; k < 1000; ++k) Put(k);
  // Inserting the same keys again leaves the free-list head as it was and grows the file instead.
  EXPECT_EQ(T->FreeListHead(), head);
  EXPECT_GT(T->PageCount(), pages);
  EXPECT_EQ(Count(), 2000);
  EXPECT_EQ(T->ItemCount(), 2000);
}

TEST_F(BPlusTreeTest, ClearAndFlushLeaveOnePage) {
  Make(8192);
  for (uint32_t k = 0; k < 3000; ++k) Put(k);
  T->Flush();
  ASSERT_GT(St->PageCount(), 2);
  T->Clear();
  T->Flush();
  EXPECT_EQ(St->PageCount(), 1);
  EXPECT_EQ(tdbtest::ReadFileBytes(E.Dir.File("t.idx")).size(), 8192u);
  EXPECT_EQ(T->ItemCount(), 0);
  // After Clear the root is page 1, not 0 as after deleting the last entry, and it stays page 1
  // after the next insert.
  EXPECT_EQ(T->RootPage(), 1);
  Put(3);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(T->RootPage(), 1);
}

// Appending in order splits full pages where the new entry goes at the end;
// the split point must stay inside the page.
TEST_F(BPlusTreeTest, AppendingInOrderNeverOverfillsAPage) {
  for (const int32_t size : {4, 20, 60}) {
    Make();
    std::vector<uint8_t> e(static_cast<size_t>(size), 0xAB);
    for (uint32_t k = 0; k < 3000; ++k) {
      // The key goes in the first four bytes and the rest stays 0xAB, so entries arrive in
      // ascending order.
      WriteLE32(e.data(), k);
      T->Insert(e.data(), size);
    }
    // Reopening reads the tree back from the file, so the count checks what was written.
    Reopen();
    EXPECT_EQ(Count(), 3000) << size;
    // Deletes in descending order until the tree is empty and back at height 0.
    for (uint32_t k = 3000; k-- > 0;) {
      WriteLE32(e.data(), k);
      ASSERT_TRUE(T->Delete(e.data())) << k;
    }
    EXPECT_EQ(T->Height(), 0);
    EXPECT_EQ(T->ItemCount(), 0);
  }
}

// A full leaf of tiny entries ending in a large one, and a large entry
// appended behind it: the split point falls on the last entry, and moving it
// one further would leave the page.
TEST_F(BPlusTreeTest, SplitAtTheEndOfAPageStaysInsideIt) {
  St = E.Create(u"t.idx");
  T = std::make_unique<TTdbBPlusTree>(
      St.get(), 6, [](const void* X, const void* Y, const void*, uint32_t, bool&) {
        return *static_cast<const uint8_t*>(X) < *static_cast<const uint8_t*>(Y);
      });
  T->New(256, nullptr);
  std::vector<uint8_t> e(60, 0xEE);
  // 45 one-byte entries (3 bytes each with their slot) plus one 60-byte entry (62 bytes), with 10
  // bytes of links and count, use 207 of 256 bytes. A second 62-byte entry does not fit, so it
  // splits the page at its end.
  for (uint8_t k = 0; k < 45; ++k) T->Insert(&k, 1);
  e[0] = 100;
  T->Insert(e.data(), 60);
  ASSERT_EQ(T->Height(), 1);
  e[0] = 200;
  T->Insert(e.data(), 60);
  EXPECT_EQ(T->Height(), 2);
  int32_t n = 0, wrong = 0;
  T->Check(n, wrong);
  // 45 small entries and the two large ones.
  EXPECT_EQ(n, 47);
  EXPECT_EQ(wrong, 0);
  uint8_t buf[64];
  ASSERT_EQ(T->FindLast(buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 200);
  EXPECT_EQ(T->LastItemSize(), 60);
}

TEST_F(BPlusTreeTest, OversizedEntryIsRefused) {
  Make();
  std::vector<uint8_t> e(200, 1);
  EXPECT_THROW(T->Insert(e.data(), T->MaxItemSize() + 1), ETdbTreeError);
  EXPECT_EQ(T->ItemCount(), 0);
}

TEST_F(BPlusTreeTest, UndoForgetsUnwrittenChangesAndACloneReadsTheFile) {
  Make();
  ExpectUndoForgetsUnwrittenChangesAndACloneReadsTheFile();
}

// ---------------------------------------------------------------------------
// Damage

class BPlusTreeDamage : public BPlusTreeTest {
 protected:
  void SetUp() override {
    Make();
    // Keys are multiples of 3, so later inserts of k * 3 + 1 fall between them.
    for (uint32_t k = 0; k < 1500; ++k) Put(k * 3);
    ASSERT_GE(T->Height(), 4);
  }
  void Exercise() { TryEveryOperation(true, 300); }
  int32_t Root() { return T->RootPage(); }
};

TEST_F(BPlusTreeDamage, CountBeyondThePageIsRefused) {
  const int32_t root = Root();
  Reopen([&](std::string& b) {
    // Writes 500 into the root's count, which is the last two bytes of its page.
    WriteLE16(reinterpret_cast<uint8_t*>(&b[static_cast<size_t>(root) * 256 + 254]), 500);
  });
  int32_t n, wrong;
  EXPECT_THROW(T->Check(n, wrong), ETdbTreeError);
  EXPECT_THROW(Put(1), ETdbTreeError);
  Exercise();
}

TEST_F(BPlusTreeDamage, SlotsOutOfOrderAreRefusedBeforeAChange) {
  Reopen([&](std::string& b) {
    // In every leaf-sized page, make the first slot point past the second.
    for (size_t p = 1; p * 256 < b.size(); ++p)
      WriteLE16(reinterpret_cast<uint8_t*>(&b[p * 256 + 252]), 200);
  });
  Exercise();
}

TEST_F(BPlusTreeDamage, ChildCycleIsRefusedNotFollowed) {
  const int32_t root = Root();
  Reopen([&](std::string& b) {
    // The root's first four bytes, its leftmost child, now point back to the root itself.
    WriteLE32(reinterpret_cast<uint8_t*>(&b[static_cast<size_t>(root) * 256]), root);
  });
  uint8_t buf[64];
  EXPECT_THROW(T->FindFirst(buf, sizeof buf), ETdbTreeError);
  Exercise();
}

TEST_F(BPlusTreeDamage, RootBeyondTheFileIsRefused) {
  // Byte 12 holds the root page number, here set far past the end of the file.
  Reopen([&](std::string& b) { WriteLE32(reinterpret_cast<uint8_t*>(&b[12]), 1 << 20); });
  uint8_t buf[64];
  EXPECT_THROW(T->FindFirst(buf, sizeof buf), ETdbTreeError);
  Exercise();
}

TEST_F(BPlusTreeDamage, FreeListIntoTheTreeIsHarmless) {
  const int32_t root = Root();
  // Byte 16 holds the free-list head, now naming the root; inserts still work because new pages
  // are not taken from the free list, as FreedMiddlePagesAreNeverReused shows.
  Reopen([&](std::string& b) { WriteLE32(reinterpret_cast<uint8_t*>(&b[16]), root); });
  for (uint32_t k = 0; k < 1500; ++k) Put(k * 3 + 1);
  EXPECT_EQ(Count(), 3000);
}

TEST_F(BPlusTreeDamage, RandomBytesInPagesNeverCrash) {
  std::mt19937 rng(4);
  for (int round = 0; round < 20; ++round) {
    // Picks a page from 1 to PageCount - 1, never the header page 0.
    const size_t page = 1 + rng() % static_cast<uint32_t>(T->PageCount() - 1);
    Reopen([&](std::string& b) {
      for (int i = 0; i < 256; ++i) b[page * 256 + i] = static_cast<char>(rng());
    });
    Exercise();
  }
}

}  // namespace
