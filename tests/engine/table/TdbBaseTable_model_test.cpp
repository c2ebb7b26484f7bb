// Random appends, replaces and deletes against an in-memory model (see
// TableModel.h). The default run is short; tests/stress/TdbBaseTable_model
// runs the long one, and TDB_MODEL_STEPS sets the length here too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/engine/table/TableModel.h"

namespace {

int Steps(int Default) {
  const char* s = std::getenv("TDB_MODEL_STEPS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : Default;
}

TEST(TableModel, RandomChangesKeepRecordsIndexesAndValuesEqualToTheModel) {
  for (uint32_t seed : {1u, 2u}) tablemodel::Run(seed, Steps(4000), 1000);
}

// The same over a B+ data file, whose record numbers are record ids.
TEST(TableModel, OverABPlusDataFile) {
  for (uint32_t seed : {3u, 4u}) tablemodel::Run(seed, Steps(4000), 1000, true);
}

}  // namespace
