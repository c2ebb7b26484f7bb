// The session table under clients on several threads: every live session
// holds its own handle, none is handed out twice, and the table never grows
// beyond 100 slots.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/session/TdbInterface.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

TEST(SessionThreads, ConcurrentClientsNeverShareAHandle) {
  tdbtest::TempDir dir;
  const std::u16string folder = U16(dir.Str());
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> owners[kTdbMaxSessions + 1] = {};
  std::atomic<int> failures{0};

  auto client = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      const int16_t h = TdbCreateSession(u"");
      if (h < 1 || h > kTdbMaxSessions) {
        ++failures;
        continue;
      }
      if (owners[h].exchange(id + 1) != 0) ++failures;  // someone else holds it
      // Each client configures and opens its own session meanwhile.
      if (TdbSessSetSettings(h, false, false, true, id) != 0) ++failures;
      if (round % 10 == 0 && TdbSessOpenDb(h, folder.c_str(), u"", u"", 1024, 0) != 0) ++failures;
      if (TdbLocalSession(h)->FServices->FLockingTimeout != id) ++failures;
      owners[h].store(0);
      if (TdbSessDelete(h) != 0) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(client, i);
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(TSessionList::Instance().SlotCount(), kThreads);
  for (int h = 1; h <= kTdbMaxSessions; ++h)
    EXPECT_FALSE(TSessionList::Instance().ExistsSessionHdl(h));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / (dir.Path().filename().string() + ".tdbd")));
}

}  // namespace
