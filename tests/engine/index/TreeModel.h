#pragma once
// What the tests of both trees share: entries ordered by a number, a fixture
// over one tree file, and a randomized model run (random inserts, deletes and
// finds against std::multiset, with the whole tree compared to the model at
// every checkpoint after it was written to disk and opened again).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/TdbTreeBase.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace treemodel {

using namespace tdb;

// Entries order by the 32-bit number in their first four bytes.
inline uint32_t KeyOf(const void* P) { return ReadLE32(static_cast<const uint8_t*>(P)); }
inline bool LessByKey(const void* X, const void* Y, const void*, uint32_t, bool&) {
  return KeyOf(X) < KeyOf(Y);
}

// The entry of Value: its key, then bytes derived from it, Size bytes in all.
inline std::vector<uint8_t> MakeEntry(uint32_t Value, int32_t Size) {
  std::vector<uint8_t> e(static_cast<size_t>(std::max(Size, 4)));
  WriteLE32(e.data(), Value);
  for (size_t i = 4; i < e.size(); ++i) e[i] = static_cast<uint8_t>(Value * 131 + i * 7);
  return e;
}

// A folder with a private page manager.
struct Env {
  tdbtest::TempDir Dir;
  TTdbPageManager PM;
  TdwOSFileSystem FS{plat::FromUtf8(Dir.Str())};

  Env() { PM.RegisterClient(1, 40960); }
  std::unique_ptr<TTdbClientStorage> Create(const std::u16string& Name) {
    auto s = std::make_unique<TTdbClientStorage>(PM, &FS, Name, 1);
    s->NewStorage();
    return s;
  }
  // A new storage reopened shared, so that a test may read its file raw while
  // it is open: Windows lets nobody open a file held unshared.
  std::unique_ptr<TTdbClientStorage> CreateShared(const std::u16string& Name) {
    auto s = Create(Name);
    s->Close();
    s->Open(false, false);
    return s;
  }
  std::unique_ptr<TTdbClientStorage> Open(const std::u16string& Name) {
    auto s = std::make_unique<TTdbClientStorage>(PM, &FS, Name, 1);
    s->Open(false, false);
    return s;
  }
};

// One tree of class Tree on the file t.idx of a private folder. The test's
// fixture makes the first tree and says how the entry of number K goes in and
// out.
template <typename Tree>
class TreeFileTest : public ::testing::Test {
 protected:
  Env E;
  std::unique_ptr<TTdbClientStorage> St;
  std::unique_ptr<Tree> T;

  // A tree object on St, not yet opened (Reopen opens it).
  virtual std::unique_ptr<Tree> NewTree() = 0;
  virtual std::vector<uint8_t> Key(uint32_t K) const = 0;
  virtual void Put(uint32_t K) = 0;
  virtual bool Del(uint32_t K) = 0;

  // Flushes, closes, lets Patch change the file, and opens it again.
  void Reopen(const std::function<void(std::string&)>& Patch = nullptr) {
    T->Flush();
    T->Close();
    T.reset();
    St->Close();
    if (Patch) {
      std::string bytes = tdbtest::ReadFileBytes(E.Dir.File("t.idx"));
      Patch(bytes);
      tdbtest::WriteFileBytes(E.Dir.File("t.idx"), bytes);
    }
    St = E.Open(u"t.idx");
    T = NewTree();
    T->Open(nullptr);
  }
  int32_t Count() {
    int32_t n = 0, wrong = 0;
    T->Check(n, wrong);
    EXPECT_EQ(wrong, 0);
    return n;
  }
  static int32_t I32(const std::string& S, size_t At) {
    return ReadLEI32(reinterpret_cast<const uint8_t*>(S.data()) + At);
  }
  static int32_t U16(const std::string& S, size_t At) {
    return ReadLE16(reinterpret_cast<const uint8_t*>(S.data()) + At);
  }

  // On a damaged tree: every operation either works or raises, none crashes
  // or loops. Walks forwards, and backwards too when WalkBack (else only
  // finds the last entry); then inserts and deletes Changes entries each.
  void TryEveryOperation(bool WalkBack, uint32_t Changes) {
    uint8_t buf[64];
    int32_t n, wrong;
    auto tryIt = [](auto F) {
      try {
        F();
      } catch (const Exception&) {
      }
    };
    tryIt([&] { T->Check(n, wrong); });
    tryIt([&] {
      int steps = 0;
      for (int16_t r = T->FindFirst(buf, sizeof buf); r == 0 && steps < 5000; ++steps)
        r = T->FindNext(buf, buf, sizeof buf);
    });
    if (WalkBack) {
      tryIt([&] {
        int steps = 0;
        for (int16_t r = T->FindLast(buf, sizeof buf); r == 0 && steps < 5000; ++steps)
          r = T->FindPrev(buf, buf, sizeof buf);
      });
    } else {
      tryIt([&] { T->FindLast(buf, sizeof buf); });
    }
    tryIt([&] { T->Find(Key(301).data(), buf, sizeof buf); });
    tryIt([&] { T->CalcItemSequenceNo(Key(300).data()); });
    tryIt([&] { T->FindBySequenceNo(300, buf, sizeof buf); });
    for (uint32_t k = 0; k < Changes; ++k) tryIt([&] { Put(k * 3 + 1); });
    for (uint32_t k = 0; k < Changes; ++k) tryIt([&] { Del(k * 3); });
  }

  // On a new, empty tree: Undo forgets what was not flushed, and a clone on a
  // second client of the same file sees the same tree.
  void ExpectUndoForgetsUnwrittenChangesAndACloneReadsTheFile() {
    for (uint32_t k = 0; k < 500; ++k) Put(k);
    T->Flush();
    for (uint32_t k = 500; k < 900; ++k) Put(k);
    for (uint32_t k = 0; k < 100; ++k) ASSERT_TRUE(Del(k));
    T->Undo();
    EXPECT_EQ(Count(), 500);
    T->Update();
    T->Preload();
    EXPECT_EQ(Count(), 500);
    uint8_t buf[64];
    ASSERT_EQ(T->FindLast(buf, sizeof buf), 0);
    EXPECT_EQ(KeyOf(buf), 499u);

    TTdbClientStorage other(E.PM, &E.FS, u"t.idx", 2);
    other.Open(true, false);
    auto c = T->Clone(&other);
    c->Open(nullptr);
    int32_t n = 0, wrong = 0;
    c->Check(n, wrong);
    EXPECT_EQ(n, 500);
    EXPECT_EQ(c->PageSize(), T->PageSize());
    c->Close();
  }
};

struct ModelRun {
  int Ops = 200000;
  int CheckEvery = 1000;
  uint32_t KeySpace = 6000;
  int InsertPct = 50;  // then deletes up to DeletePct, finds for the rest
  int DeletePct = 85;
  // Share of finds followed at once by a change there, as a table does: an
  // insert of the key searched for (after its uniqueness check) or a delete
  // of the entry found.
  int FollowPct = 0;
  // Share of the finds' turn given to replacing an entry by one a little
  // larger or smaller (as renumbering a moved record does).
  int ReplacePct = 0;
  bool Multi = false;  // entries equal to one held are stored again
  int32_t PageSize = 256;
  uint32_t Seed = 1;
  std::function<int32_t(uint32_t)> SizeOf;
  std::function<std::unique_ptr<TTdbTreeBase>(TTdbClientStorage*)> Make;
  // Whether the tree answers exact sequence numbers right now.
  std::function<bool(TTdbTreeBase&)> ExactSequence = [](TTdbTreeBase&) { return true; };
  int MinHeight = 4;
};

// Walks the tree forwards and backwards and compares it with the model.
inline void CompareWithModel(TTdbTreeBase& T, const std::multiset<uint32_t>& Model,
                             const ModelRun& R, std::mt19937& Rng, int Op, int& SeqChecks) {
  int32_t count = -1, wrong = -1;
  T.Check(count, wrong);
  ASSERT_EQ(count, static_cast<int32_t>(Model.size())) << "op " << Op;
  std::vector<uint32_t> distinct;
  for (auto it = Model.begin(); it != Model.end(); it = Model.upper_bound(*it))
    distinct.push_back(*it);
  // Equal neighbours count as out of order.
  ASSERT_EQ(wrong, static_cast<int32_t>(Model.size() - distinct.size())) << "op " << Op;

  uint8_t buf[512];
  std::vector<uint32_t> walk;
  for (int16_t r = T.FindFirst(buf, sizeof buf); r == 0; r = T.FindNext(buf, buf, sizeof buf)) {
    const uint32_t k = KeyOf(buf);
    const auto want = MakeEntry(k, R.SizeOf(k));
    ASSERT_EQ(std::memcmp(buf, want.data(), want.size()), 0) << "entry " << k << " op " << Op;
    walk.push_back(k);
    ASSERT_LE(walk.size(), distinct.size()) << "op " << Op;
  }
  ASSERT_EQ(walk, distinct) << "forward walk, op " << Op;
  walk.clear();
  for (int16_t r = T.FindLast(buf, sizeof buf); r == 0; r = T.FindPrev(buf, buf, sizeof buf)) {
    walk.push_back(KeyOf(buf));
    ASSERT_LE(walk.size(), distinct.size()) << "op " << Op;
  }
  std::reverse(walk.begin(), walk.end());
  ASSERT_EQ(walk, distinct) << "backward walk, op " << Op;
  // Positions counted through the tree (equal entries each count) land on
  // the model's entry there, the last one included, and nowhere past it.
  const std::vector<uint32_t> all(Model.begin(), Model.end());
  const int32_t size = static_cast<int32_t>(all.size());
  for (int i = 0; i < 6 && size > 0; ++i) {
    const int32_t at = i == 0 ? size : 1 + static_cast<int32_t>(Rng() % all.size());
    ASSERT_EQ(T.FindBySequenceNo(at, buf, sizeof buf), 0) << "position " << at << " op " << Op;
    ASSERT_EQ(KeyOf(buf), all[static_cast<size_t>(at - 1)]) << "position " << at << " op " << Op;
  }
  ASSERT_EQ(T.FindBySequenceNo(size + 1, buf, sizeof buf), 1) << "op " << Op;
  ASSERT_EQ(T.FindBySequenceNo(0, buf, sizeof buf), 1) << "op " << Op;

  if (!distinct.empty() && R.ExactSequence(T)) {
    for (int i = 0; i < 6; ++i) {
      const uint32_t k = distinct[Rng() % distinct.size()];
      const auto e = MakeEntry(k, R.SizeOf(k));
      const auto rank = std::distance(Model.begin(), Model.lower_bound(k)) + 1;
      ASSERT_EQ(T.CalcItemSequenceNo(e.data()), rank) << "key " << k << " op " << Op;
      ++SeqChecks;
    }
  }
}

inline void RunModel(const ModelRun& R) {
  Env env;
  auto storage = env.Create(u"model.idx");
  auto tree = R.Make(storage.get());
  tree->New(R.PageSize, nullptr);
  std::multiset<uint32_t> model;
  std::mt19937 rng(R.Seed);
  uint8_t buf[512];
  int maxHeight = 0, seqChecks = 0;
  for (int op = 1; op <= R.Ops; ++op) {
    const uint32_t k = rng() % R.KeySpace;
    const auto e = MakeEntry(k, R.SizeOf(k));
    const int kind = static_cast<int>(rng() % 100);
    if (kind < R.InsertPct) {
      tree->Insert(e.data(), static_cast<int32_t>(e.size()));
      if (R.Multi || !model.count(k)) model.insert(k);
    } else if (kind >= 100 - R.ReplacePct) {
      const uint32_t k2 = rng() % 2 ? k + 1 + rng() % 3 : (k >= 3 ? k - 1 - rng() % 3 : k + 7);
      const auto e2 = MakeEntry(k2, R.SizeOf(k2));
      const auto it = model.find(k);
      ASSERT_EQ(tree->Replace(e.data(), e2.data(), static_cast<int32_t>(e2.size())),
                it != model.end())
          << "replace " << k << " by " << k2 << " op " << op;
      if (it != model.end()) model.erase(it);
      if (R.Multi || !model.count(k2)) model.insert(k2);
    } else if (kind < R.DeletePct) {
      const auto it = model.find(k);
      ASSERT_EQ(tree->Delete(e.data()), it != model.end()) << "delete " << k << " op " << op;
      if (it != model.end()) model.erase(it);
    } else {
      const auto it = model.lower_bound(k);
      const int16_t r = tree->Find(e.data(), buf, sizeof buf);
      if (model.empty() && tree->Height() == 0) {
        ASSERT_TRUE(r == 1 || r == -1) << "op " << op;
      } else if (it == model.end()) {
        ASSERT_EQ(r, 1) << "find " << k << " op " << op;
      } else {
        ASSERT_EQ(r, 0) << "find " << k << " op " << op;
        ASSERT_EQ(KeyOf(buf), *it) << "find " << k << " op " << op;
      }
      if (static_cast<int>(rng() % 100) < R.FollowPct) {
        if (rng() % 2 == 0 || it == model.end()) {
          tree->Insert(e.data(), static_cast<int32_t>(e.size()));
          if (R.Multi || !model.count(k)) model.insert(k);
        } else {
          const uint32_t f = *it;
          const auto fe = MakeEntry(f, R.SizeOf(f));
          ASSERT_TRUE(tree->Delete(fe.data())) << "delete found " << f << " op " << op;
          model.erase(model.find(f));
        }
      }
    }
    maxHeight = std::max(maxHeight, tree->Height());
    if (op % R.CheckEvery == 0) {
      // What the file holds, opened again, must be the model.
      tree->Flush();
      tree->Close();
      tree.reset();
      storage->Close();
      storage = env.Open(u"model.idx");
      tree = R.Make(storage.get());
      tree->Open(nullptr);
      CompareWithModel(*tree, model, R, rng, op, seqChecks);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::printf("model: %zu entries at the end, height up to %d, %d sequence numbers checked\n",
              model.size(), maxHeight, seqChecks);
  EXPECT_GE(maxHeight, R.MinHeight);
  EXPECT_GT(seqChecks, 0);
}

}  // namespace treemodel
