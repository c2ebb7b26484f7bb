// Four client threads, each with its own session and table handle on the
// same table, append, read and count for TDB_STRESS_SECONDS (default 10);
// the table then holds exactly what they appended. Build with the tsan
// preset to have the run checked for data races.
#include <cstdlib>

#include "tests/engine/session/TableWorkload.h"

namespace {

uint32_t Seconds() {
  const char* s = std::getenv("TDB_STRESS_SECONDS");
  return s ? static_cast<uint32_t>(std::atoi(s)) : 10;
}

TEST(TableStress, SessionsOnThreadsAppendReadAndCountTheSameTable) {
  tabletest::RunTableWorkload(4, Seconds() * 1000);
}

}  // namespace
