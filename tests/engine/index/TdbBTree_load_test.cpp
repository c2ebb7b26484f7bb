// A B-tree filled from sorted entries at once (LoadSorted) and walked from a
// key (ScanFrom): trees of every height whose pages inserts and deletes then
// work on, input that is refused, and walks from every kind of place.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "engine/index/TdbBTree.h"
#include "tests/engine/index/TreeModel.h"

using namespace tdb;
using namespace treemodel;

namespace {

class BTreeLoad : public TreeFileTest<TTdbBTree> {
 protected:
  int16_t Version = 6;
  int32_t KeySize = 28;  // 256-byte pages: 6 entries a page in version 6, 8 in version 3

  void Make(int16_t V) {
    T.reset();
    if (St) St->Close();
    Version = V;
    St = E.CreateShared(u"t.idx");
    T = NewTree();
    T->SetItemSize(KeySize);
    T->New(256, nullptr);
    ASSERT_EQ(T->TreeError(), 0);
  }
  std::unique_ptr<TTdbBTree> NewTree() override {
    return std::make_unique<TTdbBTree>(St.get(), Version >= 4 ? 6 : 0, Version, LessByKey);
  }
  std::vector<uint8_t> Key(uint32_t K) const override { return MakeEntry(K, KeySize); }
  void Put(uint32_t K) override { T->Insert(Key(K).data(), KeySize); }
  bool Del(uint32_t K) override { return T->Delete(Key(K).data()); }

  // Loads the even numbers 0, 2, .. 2 (N - 1).
  void LoadEven(uint32_t N) {
    uint32_t k = 0;
    T->LoadSorted(N, [&](uint8_t* Entry) {
      const auto e = Key(2 * k++);
      std::memcpy(Entry, e.data(), e.size());
    });
  }
  std::vector<uint32_t> Walk(uint32_t From, size_t Most = SIZE_MAX) {
    std::vector<uint32_t> seen;
    T->ScanFrom(Key(From).data(), [&](const uint8_t* E) {
      EXPECT_EQ(std::memcmp(E, Key(KeyOf(E)).data(), static_cast<size_t>(KeySize)), 0);
      seen.push_back(KeyOf(E));
      return seen.size() < Most;
    });
    return seen;
  }
  // Every node page but the root holds Order..2 * Order items, the root at least one.
  void ExpectPagesHalfFull() {
    T->Flush();
    const std::string raw = tdbtest::ReadFileBytes(E.Dir.File("t.idx"));
    const int32_t ps = T->PageSize(), countAt = Version >= 4 ? 4 : 2;
    for (int32_t p = 1; p <= T->NodePageCount(); ++p) {
      const int32_t n = U16(raw, static_cast<size_t>(p) * ps + countAt);
      EXPECT_LE(n, T->PageCapacity()) << "page " << p;
      EXPECT_GE(n, p == 1 ? 1 : T->Order()) << "page " << p;
    }
  }
};

TEST_F(BTreeLoad, TreesOfEverySizeAreWholeAndTakeLaterChanges) {
  for (const int16_t v : {6, 3}) {
    Make(v);
    // Sizes at the edges of heights 1 to 4: a tree of height h holds at most
    // (capacity + 1)^h - 1 entries.
    const uint32_t b = static_cast<uint32_t>(T->PageCapacity()) + 1;
    struct Case {
      uint32_t Count;
      int32_t Height;
    };
    const Case cases[] = {{1, 1},         {b - 1, 1},         {b, 2},
                          {b * b - 1, 2}, {b * b, 3},         {b * b * b - 1, 3},
                          {b * b * b, 4}, {b * b * b * 3, 4}, {b * b * b * b, 5}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "version " << v << ", " << c.Count << " entries");
      Make(v);
      LoadEven(c.Count);
      EXPECT_EQ(T->Height(), c.Height);
      EXPECT_EQ(Count(), static_cast<int32_t>(c.Count));
      ExpectPagesHalfFull();
      Reopen();
      EXPECT_EQ(Count(), static_cast<int32_t>(c.Count));
      // Inserts between the loaded entries and deletes of loaded ones, against a model.
      std::set<uint32_t> model;
      for (uint32_t k = 0; k < c.Count; ++k) model.insert(2 * k);
      std::mt19937 rng(c.Count);
      for (int op = 0; op < 3000; ++op) {
        const uint32_t k = rng() % (2 * c.Count + 2);
        if (rng() % 2) {
          Put(k);
          model.insert(k);
        } else {
          EXPECT_EQ(Del(k), model.erase(k) == 1) << k;
        }
      }
      EXPECT_EQ(Count(), static_cast<int32_t>(model.size()));
      EXPECT_EQ(Walk(0), std::vector<uint32_t>(model.begin(), model.end()));
    }
  }
}

TEST_F(BTreeLoad, RefusesATreeThatIsNotEmptyAndEntriesOutOfOrder) {
  Make(6);
  Put(5);
  try {
    LoadEven(10);
    FAIL() << "loaded into a tree that holds an entry";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 90);
  }
  EXPECT_EQ(Count(), 1);

  for (const std::vector<uint32_t>& keys : {std::vector<uint32_t>{1, 2, 3, 3, 4},
                                            std::vector<uint32_t>{1, 2, 30, 29, 40, 41, 42, 43}}) {
    Make(6);
    size_t i = 0;
    try {
      T->LoadSorted(static_cast<int64_t>(keys.size()), [&](uint8_t* Entry) {
        const auto e = Key(keys[i++]);
        std::memcpy(Entry, e.data(), e.size());
      });
      FAIL() << "loaded entries out of order";
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, 90);
    }
    // Nothing of it counts: the tree is empty and works as a new one.
    EXPECT_EQ(T->Height(), 0);
    EXPECT_EQ(Count(), 0);
    Put(7);
    EXPECT_EQ(Walk(0), std::vector<uint32_t>{7});
  }
}

TEST_F(BTreeLoad, ScanStartsAtTheFirstEntryNotBeforeTheKey) {
  for (const int16_t v : {6, 3}) {
    Make(v);
    LoadEven(400);  // 0 .. 798, three levels
    ASSERT_GE(T->Height(), 3);
    // Keys held in inner pages and leaves, keys between entries, before the
    // first and after the last.
    for (uint32_t from = 0; from <= 800; ++from) {
      const std::vector<uint32_t> seen = Walk(from);
      const uint32_t first = (from + 1) / 2 * 2;
      ASSERT_EQ(seen.size(), first > 798 ? 0u : (798 - first) / 2 + 1) << from;
      if (!seen.empty()) {
        EXPECT_EQ(seen.front(), first) << from;
      }
      for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 2) << from;
    }
    EXPECT_EQ(Walk(301, 3), (std::vector<uint32_t>{302, 304, 306}));
  }
  Make(6);
  EXPECT_TRUE(Walk(0).empty());
}

}  // namespace
