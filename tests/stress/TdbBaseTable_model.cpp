// The long run of the table model test: 50,000 random appends, replaces and
// deletes (TDB_MODEL_STEPS to change), verified every 1,000 steps.
//
// Run: TdbBaseTable_model [--gtest_filter=...]
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/engine/table/TableModel.h"

namespace {

TEST(TableModelStress, FiftyThousandRandomChanges) {
  const char* s = std::getenv("TDB_MODEL_STEPS");
  const int steps = s && std::atoi(s) > 0 ? std::atoi(s) : 50000;
  tablemodel::Run(7, steps, 1000);
}

TEST(TableModelStress, FiftyThousandRandomChangesOverABPlusDataFile) {
  const char* s = std::getenv("TDB_MODEL_STEPS");
  const int steps = s && std::atoi(s) > 0 ? std::atoi(s) : 50000;
  tablemodel::Run(8, steps, 1000, true);
}

}  // namespace
