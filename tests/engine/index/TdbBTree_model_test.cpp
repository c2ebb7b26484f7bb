// Random inserts, deletes and finds on small pages against std::set, for the
// 16-bit and the 32-bit formats.
#include "engine/index/TdbBTree.h"

#include <gtest/gtest.h>

#include "tests/engine/index/TreeModel.h"

using namespace tdb;
using namespace treemodel;

namespace {

// Builds a model run for one B-tree format: fixed-size entries, keys below 6000, and a tree made
// with the given offset and version on each storage the runner supplies.
ModelRun BTreeRun(int16_t Version, int32_t Offset, int32_t KeySize, uint32_t Seed) {
  ModelRun r;
  r.Seed = Seed;
  r.KeySpace = 6000;
  // Every entry has KeySize bytes, whatever its key.
  r.SizeOf = [KeySize](uint32_t) { return KeySize; };
  r.Make = [=](TTdbClientStorage* S) -> std::unique_ptr<TTdbTreeBase> {
    auto t = std::make_unique<TTdbBTree>(S, Offset, Version, LessByKey);
    t->SetItemSize(KeySize);
    return t;
  };
  // Above 1000 node pages the answer is an estimate.
  r.ExactSequence = [](TTdbTreeBase& T) {
    // Only trees of at most 1000 node pages report an exact sequence number.
    return static_cast<TTdbBTree&>(T).NodePageCount() <= 1000;
  };
  return r;
}

TEST(BTreeModel, Version3SixteenBitPagesFollowTheModel) { RunModel(BTreeRun(3, 0, 28, 7)); }

TEST(BTreeModel, Version2WithoutFreeListFollowsTheModel) { RunModel(BTreeRun(2, 0, 28, 11)); }

TEST(BTreeModel, Version6FollowsTheModel) { RunModel(BTreeRun(6, 6, 28, 3)); }

TEST(BTreeModel, ReplacedEntriesFollowTheModel) {
  for (const int16_t v : {6, 3}) {
    // Offset 6 goes with version 4 and up and 0 with lower versions, as in the other B-tree tests.
    ModelRun r = BTreeRun(v, v >= 4 ? 6 : 0, 28, 9);
    r.Ops = 60000;
    r.ReplacePct = 15;
    RunModel(r);
  }
}

TEST(BTreeModel, ChangesRightAfterAFindFollowTheModel) {
  for (const int16_t v : {6, 3}) {
    ModelRun r = BTreeRun(v, v >= 4 ? 6 : 0, 28, 5);
    r.Ops = 60000;
    // FollowPct is set to 80 here, while the other runs leave it at its default.
    r.FollowPct = 80;
    RunModel(r);
  }
}

}  // namespace
