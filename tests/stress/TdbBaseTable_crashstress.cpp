// Four processes change one shared table (two indexes, a memo column) in
// transactions that they commit or roll back, while one of them is killed
// with SIGKILL every few seconds and started again, for TDB_STRESS_SECONDS
// (default 600). Each process logs what it is about to commit and whether it
// did; afterwards every committed change is in the table, no rolled-back
// one is, and the check finds nothing. Run by hand; prints runs and kills.
// TDB_STRESS_BPLUS=1 keeps the table in a B+ data file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "tests/engine/table/TableModel.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using namespace tablemodel;

namespace {

constexpr int kWorkers = 4;

uint32_t Seconds() {
  const char* s = std::getenv("TDB_STRESS_SECONDS");
  return s ? static_cast<uint32_t>(std::atoi(s)) : 600;
}

std::string LogOf(const std::string& Dir, int W) { return Dir + "/log" + std::to_string(W); }

// A worker's committed records: key -> group, replayed from its log. A
// transaction whose outcome the log does not tell (the process died while it
// ended) is returned in Open; Ops of it in OpenOps.
struct Replay {
  std::map<int32_t, int16_t> Rows;
  std::vector<std::string> OpenOps;
  int32_t NextKey = 0;
};

void Apply(std::map<int32_t, int16_t>& Rows, const std::string& Op) {
  std::istringstream s(Op);
  char kind = 0;
  int32_t key = 0, grp = 0;
  s >> kind >> key >> grp;
  if (kind == 'A' || kind == 'R') Rows[key] = static_cast<int16_t>(grp);
  if (kind == 'D') Rows.erase(key);
}

Replay ReadLog(const std::string& Path) {
  Replay r;
  std::ifstream in(Path);
  std::string line;
  std::vector<std::string> pending;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == 'P') {
      pending.clear();
      open = true;
    } else if (line[0] == 'C') {
      for (auto& op : pending) Apply(r.Rows, op);
      pending.clear();
      open = false;
    } else if (line[0] == 'U') {
      pending.clear();
      open = false;
    } else if (open) {
      pending.push_back(line);
      std::istringstream s(line);
      char k;
      int32_t key;
      s >> k >> key;
      if (k == 'A') r.NextKey = std::max(r.NextKey, key + 1);
    }
  }
  if (open) r.OpenOps = pending;
  return r;
}

int32_t FindKey(TTdbBaseTable& T, int32_t Key) {
  std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t no = T.GetFirstRecordNo(); no > 0; no = T.GetNextRecordNo(no)) {
    if (T.ReadRecord(no, rec.data()) < 0) return -1;
    int32_t k = 0;
    if (T.GetInt32(rec.data(), kKey, k) && k == Key) return no;
  }
  return 0;
}

// Worker W's records in the table: key -> group.
std::map<int32_t, int16_t> RowsOf(TTdbBaseTable& T, int W) {
  // One read lock for the whole scan: another session's delete moves records.
  std::map<int32_t, int16_t> out;
  // Writers that follow each other keep a reader waiting; it asks again.
  int tries = 0;
  while (T.BeginRead(true) < 0)
    if (++tries == 10) return {{-1, -1}};
  std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t no = T.GetFirstRecordNo(); no > 0; no = T.GetNextRecordNo(no)) {
    if (T.ReadRecord(no, rec.data()) < 0) continue;
    int32_t key = 0;
    int16_t grp = 0;
    T.GetInt32(rec.data(), kKey, key);
    T.GetInt16(rec.data(), kGrp, grp);
    if (key / 1000000 == W + 1) out[key] = grp;
  }
  T.EndRead();
  return out;
}

// What Have holds that Want does not, and the other way round.
std::string Diff(const std::map<int32_t, int16_t>& Have, const std::map<int32_t, int16_t>& Want) {
  std::ostringstream s;
  for (auto& [k, g] : Have)
    if (!Want.count(k) || Want.at(k) != g) s << " +" << k << "/" << g;
  for (auto& [k, g] : Want)
    if (!Have.count(k) || Have.at(k) != g) s << " -" << k << "/" << g;
  return s.str();
}

}  // namespace

// args: folder, worker number, seconds.
TDB_CHILD(crashworker) {
  const std::string dir = args.at(0);
  const int w = std::stoi(args.at(1));
  const uint32_t until = plat::TickCount() + static_cast<uint32_t>(std::stoul(args.at(2))) * 1000;
  Replay mine = ReadLog(LogOf(dir, w));
  // A transaction the last run did not finish either happened or not: the
  // table tells, and the log says so before anything else happens.
  TdwOSFileSystem fs;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.ConnectionId = plat::CurrentProcessId();
  session.SessionName = u"worker" + plat::FromUtf8(std::to_string(w));
  auto t = std::make_unique<TTdbBaseTable>(session);
  t->SetFileSystem(&fs);
  t->SetFileName(plat::FromUtf8(dir + "/t.tdbt"));
  // Half of the workers flush securely, as the finder's database does.
  t->SetRights(w % 2 ? 0x020F : 0x000F);
  // Writers that follow each other without a pause keep a reader out (a
  // waiting writer goes first): the open is tried again meanwhile.
  for (int tries = 0;; ++tries) {
    if (t->Open(false) == 0 && t->Setup(false) == 0) break;
    if (err.FLastErrorCode != 104 || tries == 5) {
      std::cerr << "worker " << w << " cannot open: " << plat::ToUtf8(err.FLastErrorMsg) << "\n";
      return 2;
    }
    t->Close();
  }
  std::ofstream log(LogOf(dir, w), std::ios::app);
  if (!mine.OpenOps.empty()) {
    std::map<int32_t, int16_t> after = mine.Rows;
    for (auto& op : mine.OpenOps) Apply(after, op);
    const std::map<int32_t, int16_t> have = RowsOf(*t, w);
    if (have == after) {
      log << "C" << std::endl;
      mine.Rows = after;
    } else if (have == mine.Rows) {
      log << "U" << std::endl;
    } else {
      std::cerr << "worker " << w
                << ": the unfinished transaction is half there:" << Diff(have, mine.Rows)
                << "; ops:";
      for (auto& op : mine.OpenOps) std::cerr << " [" << op << "]";
      std::cerr << "\n";
      return 4;
    }
  }
  std::mt19937 rng(static_cast<uint32_t>(plat::CurrentProcessId()));
  int32_t nextKey = std::max(mine.NextKey, (w + 1) * 1000000);
  std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
  while (static_cast<int32_t>(until - plat::TickCount()) > 0) {
    if (std::filesystem::exists(dir + "/stop")) break;
    session.InTransaction = true;
    // The write lock for the whole transaction: a record found by its key
    // keeps its number until the transaction ends.
    if (t->BeginWrite(true) < 0) {
      session.InTransaction = false;
      continue;
    }
    log << "P" << std::endl;
    std::map<int32_t, int16_t> after = mine.Rows;
    bool ok = true;
    const int ops = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < ops && ok; ++i) {
      const unsigned pick = rng() % 10;
      if (pick < 5 || after.empty()) {
        const int32_t key = nextKey++;
        const int16_t grp = static_cast<int16_t>(rng() % 50);
        log << "A " << key << " " << grp << std::endl;
        ok = t->InitRecord(rec.data(), true) == 0;
        t->SetInt32(rec.data(), kKey, key, false);
        t->SetInt16(rec.data(), kGrp, grp, false);
        TTdbBlobDataList b = {
            {kNotiz, Content(static_cast<uint32_t>(key), 100 + key % 900, true), {}}};
        ok = ok && t->AppendRecord(rec.data(), b) > 0;
        if (ok) after[key] = grp;
      } else {
        auto it = after.begin();
        std::advance(it, static_cast<long>(rng() % after.size()));
        const int32_t key = it->first;
        const int32_t no = FindKey(*t, key);
        ok = no > 0 && t->ReadRecord(no, rec.data()) == 0;
        if (!ok) {
          std::cerr << "worker " << w << ": committed key " << key << " is missing\n";
          return 5;
        }
        if (pick < 8) {
          const int16_t grp = static_cast<int16_t>(rng() % 50);
          log << "R " << key << " " << grp << std::endl;
          t->SetInt16(rec.data(), kGrp, grp, false);
          TTdbBlobDataList b = {
              {kNotiz, Content(static_cast<uint32_t>(key + grp), 50 + grp * 7, true), {}}};
          ok = t->ReplaceRecord(rec.data(), nullptr, b, no) == 0;
          if (ok) after[key] = grp;
        } else {
          log << "D " << key << std::endl;
          ok = t->DeleteRecord(rec.data(), no) == 0;
          if (ok) after.erase(key);
        }
      }
    }
    const bool commit = ok && rng() % 4 != 0;
    if (commit && t->CommitModifications() == 0) {
      log << "C" << std::endl;
      mine.Rows = after;
    } else {
      if (t->UndoModifications() < 0) {
        std::cerr << "worker " << w << ": rollback failed: " << plat::ToUtf8(err.FLastErrorMsg)
                  << "\n";
        return 6;
      }
      log << "U" << std::endl;
      if (const auto have = RowsOf(*t, w); have != mine.Rows) {
        std::cerr << "worker " << w << ": a rollback left" << Diff(have, mine.Rows) << "\n";
        return 7;
      }
    }
    t->EndWrite();
    session.InTransaction = false;
    t->CheckUnlock(plat::TickCount() + 1000);
  }
  return 0;
}

TEST(TableCrashStress, KilledWritersLoseNoCommittedRecordAndKeepNoRolledBackOne) {
  tdbtest::TempDir dir;
  {
    TdwOSFileSystem fs;
    TTdbLastErrorRecord err;
    TTdbTableSession session;
    session.LastError = &err;
    TTdbBaseTable t(session);
    t.SetFileSystem(&fs);
    t.SetFileName(plat::FromUtf8(dir.File("t.tdbt")));
    t.SetLevel(6);
    t.SetCapacity(100000);
    const char* bplus = std::getenv("TDB_STRESS_BPLUS");
    t.ColumnDefs() = ModelColumns(bplus && *bplus == '1');
    ASSERT_EQ(t.NewFile(&fs, {}, {}, {}), 0);
    ASSERT_GE(t.CreateUserIndex(u"ByKey", u"Key", true), 0);
    ASSERT_GE(t.CreateUserIndex(u"ByGrp", u"Grp", false), 0);
  }
  const uint32_t seconds = Seconds();
  const std::string left = std::to_string(seconds + 5);
  std::vector<plat::ChildProcess> kids;
  for (int w = 0; w < kWorkers; ++w)
    kids.push_back(tdbtest::SpawnChild("crashworker", {dir.Str(), std::to_string(w), left}));
  std::mt19937 rng(12345);
  int kills = 0, runs = kWorkers;
  const uint32_t start = plat::TickCount();
  while (plat::TickCount() - start < seconds * 1000) {
    plat::SleepMs(2000 + rng() % 2000);
    const int w = static_cast<int>(rng() % kWorkers);
    plat::KillChild(kids[static_cast<size_t>(w)]);
    plat::WaitChild(kids[static_cast<size_t>(w)]);
    ++kills;
    kids[static_cast<size_t>(w)] =
        tdbtest::SpawnChild("crashworker", {dir.Str(), std::to_string(w), left});
    ++runs;
  }
  tdbtest::WriteFileBytes(dir.File("stop"), "");
  for (auto& k : kids) EXPECT_EQ(plat::WaitChild(k), 0);
  std::cout << runs << " worker runs, " << kills << " kills in " << seconds << " s\n";

  TdwOSFileSystem fs;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.ConnectionId = plat::CurrentProcessId();
  TTdbBaseTable t(session);
  t.SetFileSystem(&fs);
  t.SetFileName(plat::FromUtf8(dir.File("t.tdbt")));
  t.SetRights(0x000F);
  ASSERT_EQ(t.Open(false), 0) << plat::ToUtf8(err.FLastErrorMsg);
  ASSERT_EQ(t.Setup(false), 0) << plat::ToUtf8(err.FLastErrorMsg);
  std::map<int32_t, int16_t> table;
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  for (int32_t no = t.GetFirstRecordNo(); no > 0; no = t.GetNextRecordNo(no)) {
    ASSERT_EQ(t.ReadRecord(no, rec.data()), 0);
    int32_t key = 0;
    int16_t grp = 0;
    t.GetInt32(rec.data(), kKey, key);
    t.GetInt16(rec.data(), kGrp, grp);
    EXPECT_TRUE(table.emplace(key, grp).second) << "key " << key << " twice";
  }
  size_t committed = 0;
  for (int w = 0; w < kWorkers; ++w) {
    Replay r = ReadLog(LogOf(dir.Str(), w));
    std::map<int32_t, int16_t> after = r.Rows;
    for (auto& op : r.OpenOps) Apply(after, op);
    std::map<int32_t, int16_t> have;
    for (auto& [key, grp] : table)
      if (key / 1000000 == w + 1) have[key] = grp;
    EXPECT_TRUE(have == r.Rows || (!r.OpenOps.empty() && have == after))
        << "worker " << w << ": " << have.size() << " records in the table, " << r.Rows.size()
        << " committed";
    committed += r.Rows.size();
  }
  std::vector<TTdbCheckFinding> findings;
  EXPECT_EQ(t.Check(findings), 0);
  for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
  std::cout << table.size() << " records in the table, " << committed << " committed by the logs\n";
}
