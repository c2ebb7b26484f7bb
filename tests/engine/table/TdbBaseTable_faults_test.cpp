// One append, one replace and one delete inside a transaction, committed,
// or each on its own, cut at every write they make: the write fails (the
// session then rolls back), or the process dies there, or the power fails
// there and every write not made durable is lost; and cut at every flush they
// make, which fails. Reopened (an interrupted transaction is undone from its
// log), the table holds the state before or the state after the change,
// never anything between; indexes and memo and blob files agree with the
// records, and the check finds nothing.
//
// Shared, the same runs have a session in another process beside them that
// keeps appending (each record committed) and reading the whole table,
// before the cut and after it: it is the one that meets what the cut left.
// Its committed records must all be there, and the cut change whole or
// absent beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/table/TdbBaseTable.h"
#include "platform/Clock.h"
#include "tests/engine/table/TableModel.h"
#include "tests/support/FaultFileSystem.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using tdbtest::FaultAction;
using tdbtest::FaultFileSystem;
using namespace tablemodel;

namespace {

// What a table holds, as its reader sees it.
struct Content {
  std::map<int32_t, Row> Rows;  // by record id
  std::map<int32_t, std::string> Memo, Blob;
  bool operator==(const Content&) const = default;
};

// The peer's records have keys from here on; the cut changes' are below.
constexpr int32_t kPeerKeys = 10000;

// A table's records by key, without their ids (which depend on who appended
// first): the peer's records apart.
struct ByKey {
  std::map<int32_t, std::tuple<int16_t, std::string, std::string>> Own;
  std::set<int32_t> Peer;
  bool operator==(const ByKey&) const = default;
};

ByKey KeyView(const Content& C) {
  ByKey v;
  for (const auto& [id, r] : C.Rows) {
    if (r.Key >= kPeerKeys)
      v.Peer.insert(r.Key);
    else
      v.Own[r.Key] = {r.Grp, C.Memo.at(id), C.Blob.at(id)};
  }
  return v;
}

const char* kNoStop = "-";

// The session beside the cut one. Args: folder, first key, rounds, stop file
// name (or kNoStop: the rounds and no more). Each round appends a record in a
// transaction, notes its key in "peer.log" once committed, reads every record
// with its memo and blob, and gives the table's lock back.
int PeerRounds(const std::vector<std::string>& Args) {
  const std::string dir = Args.at(0);
  int32_t key = std::stoi(Args.at(1));
  const int rounds = std::stoi(Args.at(2));
  const std::string stop = Args.at(3) == kNoStop ? std::string() : dir + "/" + Args.at(3);
  TdwOSFileSystem fs;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.ConnectionId = plat::CurrentProcessId();
  session.SessionName = u"peer";
  auto t = std::make_unique<TTdbBaseTable>(session);
  t->SetFileSystem(&fs);
  t->SetFileName(plat::FromUtf8(dir + "/t.tdbt"));
  t->SetRights(0x000F);
  auto failed = [&](const char* What) {
    std::cerr << "peer: " << What << ": " << plat::ToUtf8(err.FLastErrorMsg) << "\n";
    return 2;
  };
  if (t->Open(false) < 0 || t->Setup(false) < 0) return failed("open");
  const uint32_t t0 = plat::TickCount();
  for (int i = 0; stop.empty() ? i < rounds : !(i >= rounds && std::filesystem::exists(stop));
       ++i) {
    if (plat::TickCount() - t0 > 60000) return failed("no stop");
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    if (t->InitRecord(rec.data(), true) < 0) return failed("init");
    t->SetInt32(rec.data(), kKey, key, false);
    t->SetInt16(rec.data(), kGrp, 9, false);
    TTdbBlobDataList b = {{kNotiz, tablemodel::Content(key, 400, true), {}},
                          {kBild, tablemodel::Content(key + 1, 2100), {}}};
    session.InTransaction = true;
    if (t->AppendRecord(rec.data(), b) < 0) return failed("append");
    if (t->CommitModifications() < 0) return failed("commit");
    session.InTransaction = false;
    std::ofstream(dir + "/peer.log", std::ios::app) << key++ << "\n";
    if (t->BeginRead(true) < 0) return failed("read lock");
    std::string m, bl;
    for (int32_t no = t->GetFirstRecordNo(); no > 0; no = t->GetNextRecordNo(no))
      if (t->ReadRecord(no, rec.data()) < 0 || t->ReadMemoString(rec.data(), kNotiz, m) < 0 ||
          t->ReadBlobData(rec.data(), kBild, bl) < 0) {
        t->EndRead();
        return failed("read");
      }
    t->EndRead();
    t->CheckUnlock(plat::TickCount() + 1000);
    plat::SleepMs(1 + plat::RandomBelow(8));  // a user's pace: others get their turn
  }
  return 0;
}

TDB_CHILD(faultpeer) { return PeerRounds(args); }

enum class Op { Append, Replace, Delete };
enum class Cut { FailWrite, Crash, PowerCut, FailFlush };

const char* Name(Op O) {
  return O == Op::Append ? "append" : O == Op::Replace ? "replace" : "delete";
}
const char* Name(Cut C) {
  return C == Cut::FailWrite  ? "failed write"
         : C == Cut::Crash    ? "crash"
         : C == Cut::PowerCut ? "power cut"
                              : "failed flush";
}

class TableFaults : public ::testing::Test {
 protected:
  tdbtest::TempDir Dir;
  TdwOSFileSystem Os;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;
  std::map<std::string, std::string> Before;  // the files before the change
  // Inside a transaction (committed), or a single change on its own, whose
  // write at the end of the change is its commit; Secure: secure flushing.
  bool InTx = true;
  bool Secure = false;
  // Shared: the table has a lock file (on the real file system: its locks go
  // with the process), and a peer runs beside each cut.
  bool Shared = false;
  // The table keeps its records in a B+ data file (record numbers are ids).
  bool BPlus = false;
  int32_t PeerKey = kPeerKeys;
  std::set<int32_t> PeerCommitted;

  TableFaults() {
    Session.LastError = &Err;
    Session.SessionName = u"faults";
  }
  std::u16string Path() { return plat::FromUtf8(Dir.File("t")) + u".tdbt"; }

  std::unique_ptr<TTdbBaseTable> Open(TdwFileSystem& Fs) {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(Path());
    t->SetRights((Shared ? 0x000F : kTdbNewTableRights) | (Secure ? kTdbRightSecureFlush : 0));
    Session.ConnectionId = Shared ? plat::CurrentProcessId() : 1;
    Session.LockFileSystem = Shared ? &Os : nullptr;
    int16_t r = t->Open(false);
    if (r == 0) r = t->Setup(false);
    EXPECT_EQ(r, 0) << plat::ToUtf8(Err.FLastErrorMsg);
    return r == 0 ? std::move(t) : nullptr;
  }

  // Three records with memo and blob values of several blocks.
  void Make() {
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
      std::filesystem::remove(e.path());
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Os);
    t->SetFileName(Path());
    t->SetLevel(6);
    t->SetCapacity(100);
    t->ColumnDefs() = ModelColumns(BPlus);
    ASSERT_EQ(t->NewFile(&Os, {}, {}, {}), 0);
    ASSERT_EQ(t->DataFile()->CanDelete(), BPlus);
    ASSERT_GE(t->CreateUserIndex(u"ByKey", u"Key", true), 0);
    ASSERT_GE(t->CreateUserIndex(u"ByGrp", u"Grp", false), 0);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(Add(*t, i * 100, i % 2, i), i);
    t.reset();
    Before = Files();
  }

  static int32_t Add(TTdbBaseTable& T, int32_t Key, int16_t Grp, uint32_t Seed) {
    std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
    EXPECT_EQ(T.InitRecord(rec.data(), true), 0);
    T.SetInt32(rec.data(), kKey, Key, false);
    T.SetInt16(rec.data(), kGrp, Grp, false);
    TTdbBlobDataList b = {{kNotiz, tablemodel::Content(Seed, 700 + Seed, true), {}},
                          {kBild, tablemodel::Content(Seed + 50, 1500 + 100 * Seed), {}}};
    return T.AppendRecord(rec.data(), b);
  }

  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
      out[tdbtest::Utf8(e.path().filename())] = tdbtest::ReadFileBytes(tdbtest::Utf8(e.path()));
    return out;
  }
  void Restore() {
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
      if (!Before.count(tdbtest::Utf8(e.path().filename()))) std::filesystem::remove(e.path());
    for (const auto& [name, bytes] : Before) tdbtest::WriteFileBytes(Dir.File(name), bytes);
  }

  // The change and its commit. False when a step reported a failure.
  bool Change(TTdbBaseTable& T, Op O) {
    std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
    switch (O) {
      case Op::Append:
        if (Add(T, 999, 7, 9) < 0) return false;
        break;
      case Op::Replace: {
        if (T.ReadRecord(2, rec.data()) < 0) return false;
        T.SetInt32(rec.data(), kKey, 150, false);
        T.SetInt16(rec.data(), kGrp, 5, false);
        TTdbBlobDataList b = {{kNotiz, tablemodel::Content(77, 300, true), {}},
                              {kBild, tablemodel::Content(78, 2600), {}}};
        if (T.ReplaceRecord(rec.data(), nullptr, b, 2) < 0) return false;
        break;
      }
      case Op::Delete:
        if (T.DeleteRecord(rec.data(), 1) < 0) return false;
        break;
    }
    return !InTx || T.CommitModifications() == 0;
  }

  // Reads the table back and checks that it agrees with itself.
  Content Read(TTdbBaseTable& T) {
    Content c;
    std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
    std::vector<std::pair<int32_t, int32_t>> byKey, byGrp;
    int32_t walked = 0;
    for (int32_t no = T.GetFirstRecordNo(); no > 0 && walked++ < T.RecordCount();
         no = T.GetNextRecordNo(no)) {
      EXPECT_EQ(T.ReadRecord(no, rec.data()), 0);
      const int32_t id = T.GetRecordId(rec.data());
      Row r;
      T.GetInt32(rec.data(), kKey, r.Key);
      T.GetInt16(rec.data(), kGrp, r.Grp);
      EXPECT_TRUE(c.Rows.emplace(id, r).second) << "id " << id << " twice";
      EXPECT_EQ(T.ReadMemoString(rec.data(), kNotiz, c.Memo[id]), 0);
      EXPECT_EQ(T.ReadBlobData(rec.data(), kBild, c.Blob[id]), 0);
      byKey.emplace_back(r.Key, no);
      byGrp.emplace_back(r.Grp, no);
    }
    std::sort(byKey.begin(), byKey.end());
    std::sort(byGrp.begin(), byGrp.end());
    std::vector<int32_t> k, g;
    for (auto& p : byKey) k.push_back(p.second);
    for (auto& p : byGrp) g.push_back(p.second);
    EXPECT_EQ(basetable::WalkIndex(T, T.GetIndexNo(u"ByKey")), k);
    EXPECT_EQ(basetable::WalkIndex(T, T.GetIndexNo(u"ByGrp")), g);
    std::vector<TTdbCheckFinding> findings;
    EXPECT_EQ(T.Check(findings), 0);
    for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
    return c;
  }

  Content ReadFolder() {
    auto t = Open(Os);
    if (!t) return {};
    return Read(*t);
  }

  // Runs the change once without faults: the state after it and the number
  // of writes it makes (commit included).
  int64_t CleanRun(Op O, Content& After, int64_t& Flushes) {
    Restore();
    FaultFileSystem fs(Os);
    auto t = Open(fs);
    if (!t) return 0;
    fs.Arm(0, FaultAction::None);
    Session.InTransaction = InTx;
    EXPECT_TRUE(Change(*t, O)) << plat::ToUtf8(Err.FLastErrorMsg);
    Session.InTransaction = false;
    // Shared, a change on its own is written when the table is closed.
    t.reset();
    const int64_t writes = fs.Count(tdbtest::kFaultWrite);
    Flushes = fs.Count(tdbtest::kFaultFlush);
    After = ReadFolder();
    return writes;
  }

  // --- the peer
  int PeerLines() {
    const std::string log = tdbtest::ReadFileBytes(Dir.File("peer.log"));
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  bool WaitPeerLines(int N) {
    for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < 60000; plat::SleepMs(2))
      if (PeerLines() >= N) return true;
    return false;
  }
  // A peer of two rounds, to its end: the one before a power cut died with
  // the power, the one after it came with the restart.
  void PeerAlone(int32_t FirstKey) {
    auto c = tdbtest::SpawnChild("faultpeer", {Dir.Str(), std::to_string(FirstKey), "2", kNoStop});
    EXPECT_EQ(plat::WaitChild(c), 0) << "the peer failed";
  }
  // Before the cut: a peer running beside it (or, for a power cut, one that
  // ran before).
  std::optional<plat::ChildProcess> PeerBefore(bool PowerCut) {
    if (!Shared) return std::nullopt;
    if (PowerCut) {
      PeerAlone(kPeerKeys);
      return std::nullopt;
    }
    auto c = tdbtest::SpawnChild("faultpeer", {Dir.Str(), std::to_string(kPeerKeys), "2", "stop"});
    EXPECT_TRUE(WaitPeerLines(2)) << "the peer did not begin";
    return c;
  }
  // After the cut: two more rounds of the peer. Its committed keys.
  std::set<int32_t> PeerAfter(std::optional<plat::ChildProcess>& Peer) {
    if (!Shared) return {};
    if (Peer) {
      EXPECT_TRUE(WaitPeerLines(PeerLines() + 2)) << "the peer stopped after the cut";
      tdbtest::WriteFileBytes(Dir.File("stop"), "");
      EXPECT_EQ(plat::WaitChild(*Peer), 0) << "the peer failed";
    } else {
      PeerAlone(kPeerKeys + 1000);
    }
    std::set<int32_t> keys;
    std::istringstream log(tdbtest::ReadFileBytes(Dir.File("peer.log")));
    for (int32_t k; log >> k;) keys.insert(k);
    return keys;
  }

  // The table now against the states before and after the change (Done: it
  // was reported done); a shared one also holds exactly the peer's records.
  void Expect(bool Done, const Content& Prior, const Content& After,
              const std::set<int32_t>& PeerKeys) {
    const Content now = ReadFolder();
    if (!Shared) {
      if (Done)
        EXPECT_TRUE(now == After) << "a change reported as done is not there";
      else
        EXPECT_TRUE(now == Prior || now == After) << "the table is neither before nor after";
      return;
    }
    ByKey v = KeyView(now);
    EXPECT_EQ(v.Peer, PeerKeys) << "the peer's committed records";
    v.Peer.clear();
    if (Done)
      EXPECT_TRUE(v == KeyView(After)) << "a change reported as done is not there";
    else
      EXPECT_TRUE(v == KeyView(Prior) || v == KeyView(After))
          << "the table is neither before nor after";
  }

  // A committed change survives a power cut right after the commit.
  void DurableRun(Op O, const Content& Prior, const Content& After) {
    SCOPED_TRACE(std::string(Name(O)) + ", power cut after the commit");
    Restore();
    auto peer = PeerBefore(true);
    {
      FaultFileSystem fs(Os);
      fs.SetPowerCutMode(true);
      auto t = Open(fs);
      ASSERT_TRUE(t);
      Session.InTransaction = InTx;
      EXPECT_TRUE(Change(*t, O));
      Session.InTransaction = false;
      fs.PowerCut();
      t.reset();
    }
    const auto peerKeys = PeerAfter(peer);
    Expect(true, Prior, After, peerKeys);
  }

  // The change cut at write N.
  void CutRun(Op O, Cut C, int64_t N, const Content& Prior, const Content& After) {
    SCOPED_TRACE(std::string(Name(O)) + ", " + Name(C) + " at write " + std::to_string(N));
    Restore();
    auto peer = PeerBefore(C == Cut::PowerCut);
    bool done = false;
    {
      FaultFileSystem fs(Os);
      fs.SetPowerCutMode(C == Cut::PowerCut);
      auto t = Open(fs);
      ASSERT_TRUE(t);
      const bool fails = C == Cut::FailWrite || C == Cut::FailFlush;
      fs.Arm(N, fails ? FaultAction::Fail : FaultAction::CrashBefore,
             C == Cut::FailFlush ? tdbtest::kFaultFlush : tdbtest::kFaultWrite);
      Session.InTransaction = InTx;
      done = Change(*t, O);
      // A session that saw its change fail rolls the transaction back.
      if (!done && !fs.Crashed()) t->UndoModifications();
      Session.InTransaction = false;
      // Shared, a change outside a transaction reaches the files when the
      // table's lock is given back; a failure there refuses the next change.
      if (done && Shared && !InTx && !fs.Crashed()) {
        t->CheckUnlock(plat::TickCount() + 1000);
        if (t->BeginWrite(true) < 0)
          done = false;
        else
          t->EndWrite();
      }
      t.reset();
      if (!fails) done = false;  // the dead process learned nothing
    }
    Err.ClearLastError();
    const auto peerKeys = PeerAfter(peer);
    Expect(done, Prior, After, peerKeys);
  }

  void Run(Op O) {
    Make();
    const Content prior = ReadFolder();
    Content after;
    int64_t flushes = 0;
    const int64_t writes = CleanRun(O, after, flushes);
    ASSERT_FALSE(after == prior);
    // Outside a transaction only secure flushing makes a change durable, and
    // whole after a power cut; any change is whole after its process dies.
    const bool durable = InTx || Secure;
    ASSERT_GT(writes, 0);
    if (durable) {
      ASSERT_GT(flushes, 0);
    }
    if (durable) DurableRun(O, prior, after);
    for (Cut c : {Cut::FailWrite, Cut::Crash, Cut::PowerCut, Cut::FailFlush})
      for (int64_t n = 1; n <= (c == Cut::FailFlush ? flushes : writes); ++n) {
        if (c == Cut::PowerCut && !durable) break;
        CutRun(O, c, n, prior, after);
        if (HasFailure()) return;
      }
    std::cout << Name(O) << (InTx ? " in a transaction" : " on its own")
              << (Secure ? ", secure" : "") << (Shared ? ", beside a peer" : ", alone") << ": "
              << writes << " writes, " << flushes << " flushes, "
              << (durable ? 3 : 2) * writes + flushes << " cut points\n";
  }
};

TEST_F(TableFaults, AnAppendIsWholeOrAbsentAfterAFaultAtAnyWrite) { Run(Op::Append); }
TEST_F(TableFaults, AReplaceIsWholeOrAbsentAfterAFaultAtAnyWrite) { Run(Op::Replace); }
TEST_F(TableFaults, ADeleteIsWholeOrAbsentAfterAFaultAtAnyWrite) { Run(Op::Delete); }

TEST_F(TableFaults, AChangeOutsideATransactionIsWholeOrAbsentAfterAFaultAtAnyWrite) {
  InTx = false;
  for (bool secure : {false, true})
    for (Op o : {Op::Append, Op::Replace, Op::Delete}) {
      SCOPED_TRACE(secure ? "secure" : "default");
      Secure = secure;
      Run(o);
      if (HasFailure()) return;
    }
}

// The same cuts over a B+ data file, where a delete moves no record.
TEST_F(TableFaults, OverABPlusDataFileAChangeIsWholeOrAbsentAfterAFaultAtAnyWrite) {
  BPlus = true;
  for (Op o : {Op::Append, Op::Replace, Op::Delete}) {
    Run(o);
    if (HasFailure()) return;
  }
}

// Beside a peer in another process, for each change: in a transaction, on its
// own, and on its own with secure flushing.
class SharedTableFaults : public TableFaults, public ::testing::WithParamInterface<Op> {};

TEST_P(SharedTableFaults, AChangeIsWholeOrAbsentAndThePeersRecordsStay) {
  Shared = true;
  for (auto [tx, secure] : {std::pair{true, false}, {false, false}, {false, true}}) {
    SCOPED_TRACE(tx ? "in a transaction" : secure ? "on its own, secure" : "on its own");
    InTx = tx;
    Secure = secure;
    Run(GetParam());
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, SharedTableFaults,
                         ::testing::Values(Op::Append, Op::Replace, Op::Delete),
                         [](const auto& I) { return std::string(Name(I.param)); });

// Notes, at every write to a table file while a transaction log exists,
// whether the log on disk already holds the entries of the changes made so
// far: a reader that undoes a dead session's changes from the log alone must
// find an entry for every change in the pages it meets.
class LogOrderFs : public TdwOSFileSystem {
 public:
  std::string LogPath;
  int64_t LoggedBytes = 0;  // what the log must hold by now
  int64_t PageWrites = 0, Early = 0;

  int32_t CreateFile(const std::u16string& F) override {
    return Track(TdwOSFileSystem::CreateFile(F), F);
  }
  int32_t OpenFile(const std::u16string& F, int32_t Mode) override {
    return Track(TdwOSFileSystem::OpenFile(F, Mode), F);
  }
  void CloseFile(int32_t H) override {
    FNames.erase(H);
    TdwOSFileSystem::CloseFile(H);
  }
  int32_t FileWrite(int32_t H, int64_t Pos, const void* Data, int32_t Count) override {
    Note(H);
    return TdwOSFileSystem::FileWrite(H, Pos, Data, Count);
  }
  int32_t FileWriteV(int32_t H, int64_t Pos, const TdwWriteSlice* Slices, int32_t N) override {
    Note(H);
    return TdwOSFileSystem::FileWriteV(H, Pos, Slices, N);
  }

 private:
  int32_t Track(int32_t H, const std::u16string& F) {
    if (IsValidHandle(H)) FNames[H] = plat::ToUtf8(F);
    return H;
  }
  void Note(int32_t H) {
    const std::string& name = FNames[H];
    if (name.ends_with(".tdbr") || name.ends_with("-journal")) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(LogPath, ec);
    if (ec) return;  // no transaction runs
    ++PageWrites;
    if (static_cast<int64_t>(size) < LoggedBytes) ++Early;
  }
  std::map<int32_t, std::string> FNames;
};

TEST_F(TableFaults, NoPageIsWrittenBeforeTheLogEntriesThatUndoIt) {
  Make();
  LogOrderFs fs;
  fs.LogPath = Dir.File("t.tdbr");
  auto t = Open(fs);
  ASSERT_TRUE(t);
  Session.InTransaction = true;
  // Each append logs one entry of 9 bytes after the 8-byte header. The pages
  // are written now and then inside the transaction, as when the table's
  // lock is given up, long before the entries would fill the log's memory.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(Add(*t, 1000 + i, 3, 11 + i), 4 + i) << plat::ToUtf8(Err.FLastErrorMsg);
    fs.LoggedBytes = 8 + 9 * (i + 1);
    if (i % 50 == 49) {
      ASSERT_EQ(t->Flush(false), 0);
    }
  }
  EXPECT_EQ(t->CommitModifications(), 0);
  Session.InTransaction = false;
  EXPECT_GT(fs.PageWrites, 0) << "no page was written inside the transaction";
  EXPECT_EQ(fs.Early, 0) << "of " << fs.PageWrites << " page writes";
}

}  // namespace
