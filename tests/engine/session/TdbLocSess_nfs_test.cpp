// A folder on an NFS server as a session's location (nfs://SERVER/PATH);
// sessions on a real server are run by tests/multihost.
#include <gtest/gtest.h>

#include "engine/session/TdbInterface.h"

using namespace tdb;

namespace {

TEST(NfsFileSystem, ASessionOnAnUnreachableShareReportsTheFolderMissing) {
  const int16_t s = TdbCreateSession(u"");
  ASSERT_GT(s, 0);
  EXPECT_LT(TdbSessOpenDb(s, u"nfs://127.0.0.1/share/data", u"", u"", 4096, 0), 0);
  int16_t code = 0;
  char16_t msg[256] = {};
  TdbSessGetLastError(s, &code, msg, 255);
  EXPECT_EQ(code, -37);
  TdbSessDelete(s);
}

}  // namespace
