// Random inserts (equal entries included), deletes and finds of entries of
// 4 to 40 bytes on small pages against std::multiset.
#include "engine/index/TdbBPlusTree.h"

#include <gtest/gtest.h>

#include "tests/engine/index/TreeModel.h"

using namespace tdb;
using namespace treemodel;

namespace {

TEST(BPlusTreeModel, VaryingEntriesFollowTheModel) {
  ModelRun r;
  r.Seed = 5;
  r.KeySpace = 3000;
  r.Multi = true;
  r.InsertPct = 40;  // deletes outweigh inserts, so equal entries stay few
  r.SizeOf = [](uint32_t K) { return static_cast<int32_t>(4 + (K * 7) % 37); };
  r.Make = [](TTdbClientStorage* S) -> std::unique_ptr<TTdbTreeBase> {
    return std::make_unique<TTdbBPlusTree>(S, 6, LessByKey);
  };
  RunModel(r);
}

// Replacing by an entry of the same size can happen in place; of another
// size it cannot.
TEST(BPlusTreeModel, ReplacedEntriesFollowTheModel) {
  for (const bool sameSize : {true, false}) {
    ModelRun r;
    r.Seed = 8;
    r.KeySpace = 3000;
    r.Multi = true;
    r.InsertPct = 40;
    r.ReplacePct = 15;
    r.Ops = 60000;
    r.SizeOf = [sameSize](uint32_t K) {
      return sameSize ? 12 : static_cast<int32_t>(4 + (K * 7) % 37);
    };
    r.Make = [](TTdbClientStorage* S) -> std::unique_ptr<TTdbTreeBase> {
      return std::make_unique<TTdbBPlusTree>(S, 6, LessByKey);
    };
    RunModel(r);
  }
}

}  // namespace
