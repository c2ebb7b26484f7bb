/*
 * Checks that an engine exception keeps its code and builds its message from that code's reason,
 * and that CheckTdb throws on -37 and returns 5 unchanged.
 */
#include "engine/session/TdbCommon.h"

#include <gtest/gtest.h>

namespace tdb {
namespace {

TEST(EngineException, FillsReasonFormat) {
  ETdbEngine e(37, u"C:\\x");
  EXPECT_EQ(e.FCode, 37);
  EXPECT_EQ(e.Message(), u"File not found or access denied: \"C:\\x\"");
  EXPECT_THROW(CheckTdb(-37, {u"x"}), ETdbEngine);
  EXPECT_EQ(CheckTdb(5), 5);
}

}  // namespace
}  // namespace tdb
