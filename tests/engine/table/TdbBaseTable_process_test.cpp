// Stored tables shared by real processes: one session follows another's
// appends, index entries and record moves without reopening, and a session
// killed inside a transaction is undone by the next opener.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <utility>

#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbPageJournal.h"
#include "platform/Clock.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

// Polls every 2 ms until the file exists or Ms milliseconds have passed; unsigned tick subtraction
// keeps the elapsed time right across a tick wraparound. The processes here signal each other only
// through such empty marker files, so a false return means the other side stopped or failed.
bool WaitForFile(const std::string& Path, uint32_t Ms = 20000) {
  for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < Ms; plat::SleepMs(2))
    if (std::filesystem::exists(Path)) return true;
  return false;
}

// A session of a child process on the folder Dir.
struct ChildSession {
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;
  std::string Dir;
  // The connection id is the process id, so the parent and each child appear to the lock file as
  // separate connections.
  explicit ChildSession(std::string D) : Dir(std::move(D)) {
    Session.LastError = &Err;
    Session.ConnectionId = plat::CurrentProcessId();
    Session.SessionName = u"child";
  }
  // Returns nullptr when Open or Setup fails; callers turn that into a distinct exit code.
  std::unique_ptr<TTdbBaseTable> Open(const std::string& Name) {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(U(Dir + "/" + Name));
    t->SetRights(0x000F);
    if (t->Open(false) < 0 || t->Setup(false) < 0) return nullptr;
    return t;
  }
};

// Gives the lock-file lock back as the unlock thread would.
void ReleaseLocks(TTdbBaseTable& T) { T.CheckUnlock(plat::TickCount() + 1000); }

// Renders moves as "from>to;" in call order, e.g. {(4,1)} gives "4>1;", so whole sequences compare
// as strings.
std::string MovesText(const std::vector<std::pair<int32_t, int32_t>>& Moves) {
  std::ostringstream s;
  for (auto& m : Moves) s << m.first << ">" << m.second << ";";
  return s.str();
}

}  // namespace

// args: folder. Appends three records, waits, deletes record 1.
TDB_CHILD(appender) {
  // Each failing step returns its own exit code, so the parent's WaitChild check shows where the
  // child stopped.
  ChildSession c(args.at(0));
  auto t = c.Open("t");
  if (!t) return 2;
  for (const char16_t* n : {u"Xaver", u"Bea", u"Moritz"})
    if (AddRecord(*t, n) < 0) return 3;
  // The "-" before the column sorts descending: the parent expects ByChild to walk Xaver 2, Moritz
  // 4, Bea 3, Anna 1.
  if (t->CreateUserIndex(u"ByChild", u"-Name", false) < 0) return 7;
  // The lock is given back before the marker is written, so the parent's BeginRead after it does
  // not wait on this session.
  ReleaseLocks(*t);
  tdbtest::WriteFileBytes(c.Dir + "/appended", "");
  if (!WaitForFile(c.Dir + "/go")) return 4;
  // Deleting record 1 moves the last record, 4, into its slot; the parent must see exactly "4>1;".
  if (t->DeleteRecord(1) < 0) return 5;
  ReleaseLocks(*t);
  tdbtest::WriteFileBytes(c.Dir + "/deleted", "");
  // The child keeps its session open until the parent has checked everything, then exits with 0.
  if (!WaitForFile(c.Dir + "/end")) return 6;
  return 0;
}

TEST(TableProcesses, ReaderFollowsAppendsIndexesAndMovesWithoutReopening) {
  Folder f;
  f.Session.ConnectionId = plat::CurrentProcessId();
  f.Create("t", 6).reset();
  auto t = f.Open("t");
  ASSERT_TRUE(t);
  ASSERT_EQ(AddRecord(*t, u"Anna"), 1);
  const int16_t byName = t->CreateUserIndex(u"ByName", u"Name", false);
  ASSERT_GE(byName, 0);
  ReleaseLocks(*t);
  std::vector<std::pair<int32_t, int32_t>> moves;
  // Records the moves this session learns of from the other session's deletes; its own first
  // record is not affected by this callback.
  t->FOnRecordMove = [&](int32_t From, int32_t To) { moves.emplace_back(From, To); };

  auto child = tdbtest::SpawnChild("appender", {f.Dir.Str()});
  ASSERT_TRUE(WaitForFile(f.Dir.File("appended")));
  // BeginRead is where the other session's appends and its new index become visible, without
  // reopening.
  ASSERT_EQ(t->BeginRead(), 0);
  EXPECT_EQ(t->RecordCount(), 4);
  // Anna 1, Xaver 2, Bea 3, Moritz 4: by name 1, 3, 4, 2
  EXPECT_EQ(WalkIndex(*t, byName), (std::vector<int32_t>{1, 3, 4, 2}));
  EXPECT_EQ(NameOf(*t, 4), u"Moritz");
  // an index the other session created meanwhile is registered
  const int16_t byChild = t->GetIndexNo(u"ByChild");
  ASSERT_GE(byChild, 0);
  EXPECT_EQ(WalkIndex(*t, byChild), (std::vector<int32_t>{2, 4, 3, 1}));
  t->EndRead();
  ReleaseLocks(*t);

  tdbtest::WriteFileBytes(f.Dir.File("go"), "");
  ASSERT_TRUE(WaitForFile(f.Dir.File("deleted")));
  ASSERT_EQ(t->BeginRead(), 0);
  EXPECT_EQ(t->RecordCount(), 3);
  EXPECT_EQ(MovesText(moves), "4>1;");
  EXPECT_EQ(NameOf(*t, 1), u"Moritz");
  // After the move the slots hold Moritz 1, Xaver 2, Bea 3, so ascending names give 3, 1, 2 and
  // ByChild, descending, gives 2, 1, 3.
  EXPECT_EQ(WalkIndex(*t, byName), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(WalkIndex(*t, byChild), (std::vector<int32_t>{2, 1, 3}));
  t->EndRead();
  ReleaseLocks(*t);
  tdbtest::WriteFileBytes(f.Dir.File("end"), "");
  EXPECT_EQ(plat::WaitChild(child), 0);
}

// args: folder, rounds. Deletes record 1 on each of its turns and writes the
// moves it replayed into "seen_child".
TDB_CHILD(deleter) {
  ChildSession c(args.at(0));
  auto t = c.Open("t");
  if (!t) return 2;
  std::vector<std::pair<int32_t, int32_t>> seen;
  // Collects the parent's moves as this session replays them; they are written to "seen_child" at
  // the end for the parent to compare.
  t->FOnRecordMove = [&](int32_t From, int32_t To) { seen.emplace_back(From, To); };
  tdbtest::WriteFileBytes(c.Dir + "/opened", "");
  const int rounds = std::stoi(args.at(1));
  for (int k = 0; k < rounds; ++k) {
    if (!WaitForFile(c.Dir + "/turn_c" + std::to_string(k))) return 3;
    if (t->DeleteRecord(1) < 0) return 4;
    ReleaseLocks(*t);
    tdbtest::WriteFileBytes(c.Dir + "/turn_p" + std::to_string(k), "");
  }
  // the parent's last moves
  if (!WaitForFile(c.Dir + "/turn_c" + std::to_string(rounds))) return 5;
  // The parent's last round of deletes happens after this child's last turn; this read replays it
  // before the moves are written out.
  if (t->BeginRead() < 0) return 6;
  t->EndRead();
  tdbtest::WriteFileBytes(c.Dir + "/seen_child", MovesText(seen));
  return 0;
}

TEST(TableProcesses, SessionsDeletingInTurnReplayEveryMoveOfTheOther) {
  Folder f;
  f.Session.ConnectionId = plat::CurrentProcessId();
  f.Create("t", 6, false).reset();
  auto t = f.Open("t");
  ASSERT_TRUE(t);
  const int rounds = 6;
  // 26 records: each of the 6 rounds removes three (two here, one in the child), leaving 8, so no
  // delete hits the last record.
  for (int i = 0; i < 4 * rounds + 2; ++i) AddRecord(*t, u"r" + U(std::to_string(i)));
  ReleaseLocks(*t);
  std::vector<std::pair<int32_t, int32_t>> seen;
  t->FOnRecordMove = [&](int32_t From, int32_t To) { seen.emplace_back(From, To); };

  auto child = tdbtest::SpawnChild("deleter", {f.Dir.Str(), std::to_string(rounds)});
  ASSERT_TRUE(WaitForFile(f.Dir.File("opened")));
  std::string expectChild, expectParent;
  for (int k = 0; k < rounds; ++k) {
    // two deletes here, then one there
    for (int d = 0; d < 2; ++d) {
      // Deleting record 1 + d moves the last record into its slot; e.g. in round 0 the count is 26
      // and then 25, so the child must replay "26>1;25>2;".
      const int32_t last = t->RecordCount();
      ASSERT_EQ(t->DeleteRecord(1 + d), 0)
          << "round " << k << " " << plat::ToUtf8(f.Err.FLastErrorMsg);
      expectChild += std::to_string(last) + ">" + std::to_string(1 + d) + ";";
    }
    ReleaseLocks(*t);
    tdbtest::WriteFileBytes(f.Dir.File("turn_c" + std::to_string(k)), "");
    ASSERT_TRUE(WaitForFile(f.Dir.File("turn_p" + std::to_string(k))));
    ASSERT_EQ(t->BeginRead(), 0);
    t->EndRead();
    // The child deleted record 1 when the table held one more record than now; in round 0 that is
    // 24 before and 23 after, so "24>1;".
    expectParent += std::to_string(t->RecordCount() + 1) + ">1;";
  }
  tdbtest::WriteFileBytes(f.Dir.File("turn_c" + std::to_string(rounds)), "");
  EXPECT_EQ(plat::WaitChild(child), 0);
  EXPECT_EQ(MovesText(seen), expectParent);
  EXPECT_EQ(tdbtest::ReadFileBytes(f.Dir.File("seen_child")), expectChild);
}

// args: folder, marker. Changes the table inside a transaction, flushes the
// changes to the files and waits to be killed.
TDB_CHILD(dieintransaction) {
  ChildSession c(args.at(0));
  // InTransaction is set before Open, so every change below is logged and undoable.
  c.Session.InTransaction = true;
  auto t = c.Open("t");
  if (!t) return 2;
  std::vector<uint8_t> rec(t->RecordSize());
  t->InitRecord(rec.data(), false);
  TTdbDataValue v;
  t->Columns()[0]->SetReference(v, rec.data());
  t->Columns()[0]->DataType->SetInteger(v, 1);
  t->Columns()[1]->SetReference(v, rec.data());
  t->Columns()[1]->DataType->SetWideString(v, u"Neu");
  const std::string blob(3000, 'q');
  t->Columns()[3]->SetReference(v, rec.data());
  // The blob column holds the number WriteData returns for the 3000 bytes written to the blob
  // file.
  t->Columns()[3]->DataType->SetInteger(v, t->Blob()->WriteData(0, blob.data(), 3000));
  // The parent made three records, so the append must land at 4.
  if (t->AppendRecord(rec.data()) != 4) return 3;
  if (t->ReadRecord(1, rec.data()) < 0) return 4;
  t->Columns()[1]->SetReference(v, rec.data());
  t->Columns()[1]->DataType->SetWideString(v, u"Geaendert");
  if (t->ReplaceRecord(1, rec.data()) < 0) return 5;
  if (t->DeleteRecord(2) < 0) return 6;
  // Flush puts the changed pages into the files while the log exists; the parent checks both
  // before the kill.
  if (t->Flush() < 0) return 7;
  tdbtest::WriteFileBytes(args.at(1), "");
  // The child never returns; only the kill ends it, so the transaction is never committed or
  // undone by this process.
  for (;;) plat::SleepMs(1000);
}

TEST(TableProcesses, TransactionOfAKilledSessionIsUndoneByTheNextOpener) {
  Folder f;
  f.Session.ConnectionId = plat::CurrentProcessId();
  {
    auto t = f.Create("t", 6);
    AddRecord(*t, u"Anna", std::string(1500, 'a'));
    AddRecord(*t, u"Bert", std::string(700, 'b'));
    AddRecord(*t, u"Cleo", "c");
    ASSERT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
  }
  const std::string before = tdbtest::ReadFileBytes(f.Dir.File("t.tdbt"));
  auto child = tdbtest::SpawnChild("dieintransaction", {f.Dir.Str(), f.Dir.File("ready")});
  ASSERT_TRUE(WaitForFile(f.Dir.File("ready")));
  EXPECT_FALSE(tdbtest::ReadFileBytes(f.Dir.File("t.tdbt")) == before);
  EXPECT_TRUE(std::filesystem::exists(f.Dir.File("t.tdbr")));
  plat::KillChild(child);
  // 128 + 9 is the status for a child killed by signal 9 (SIGKILL).
  EXPECT_EQ(plat::WaitChild(child), 128 + 9);

  {
    auto t = f.Open("t");
    ASSERT_TRUE(t) << plat::ToUtf8(f.Err.FLastErrorMsg);
    // Opening undid the dead session's transaction and removed its log.
    EXPECT_FALSE(std::filesystem::exists(f.Dir.File("t.tdbr")));
    ASSERT_EQ(t->RecordCount(), 3);
    EXPECT_EQ(NameOf(*t, 1), u"Anna");
    EXPECT_EQ(NameOf(*t, 2), u"Bert");
    EXPECT_EQ(NameOf(*t, 3), u"Cleo");
    EXPECT_EQ(WalkIndex(*t, t->GetIndexNo(u"ByName")), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(WalkIndex(*t, t->InrIndexNo()), (std::vector<int32_t>{1, 2, 3}));
    std::vector<uint8_t> rec(t->RecordSize());
    // Sizes and fill bytes match the three AddRecord calls above, so the child's blob writes must
    // not have touched them.
    const char fill[] = {'a', 'b', 'c'};
    const size_t sizes[] = {1500, 700, 1};
    for (int32_t no = 1; no <= 3; ++no) {
      ASSERT_EQ(t->ReadRecord(no, rec.data()), 0);
      TTdbDataValue v;
      t->Columns()[3]->SetReference(v, rec.data());
      std::string s;
      ASSERT_EQ(
          t->Blob()->ReadString(static_cast<int32_t>(t->Columns()[3]->DataType->GetInteger(v)), s),
          0);
      EXPECT_EQ(s, std::string(sizes[no - 1], fill[no - 1]));
    }
    std::vector<TTdbCheckFinding> findings;
    EXPECT_EQ(t->Check(findings), 0);
    for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
  }
  const std::string after = tdbtest::ReadFileBytes(f.Dir.File("t.tdbt"));
  EXPECT_EQ(after.size(), before.size());
  // Scans for the first differing byte; reaching before.size() means the undo restored the data
  // file byte for byte.
  size_t at = 0;
  while (at < after.size() && at < before.size() && after[at] == before[at]) ++at;
  EXPECT_EQ(at, before.size()) << "first difference at byte " << at << " before "
                               << int(uint8_t(before[at])) << " after " << int(uint8_t(after[at]));
}

// A session that had the table open before a writer died takes the write lock
// next: it must put the dead writer's pages back before it writes its own,
// or a later opener's recovery undoes its committed record.
TEST(TableProcesses, ASurvivorRecoversTheDeadWritersPagesBeforeItWrites) {
  Folder f;
  f.Session.ConnectionId = plat::CurrentProcessId();
  {
    auto t = f.Create("t", 6);
    for (const char16_t* n : {u"Anna", u"Bert", u"Cleo"}) AddRecord(*t, n, "x");
  }
  // The survivor opens before the writer dies, so it does not come through a fresh open's
  // recovery.
  auto survivor = f.Open("t");
  ASSERT_TRUE(survivor);
  ASSERT_EQ(survivor->RecordCount(), 3);
  // Gives the lock back so the child can take the write lock.
  ReleaseLocks(*survivor);

  auto child = tdbtest::SpawnChild("dieintransaction", {f.Dir.Str(), f.Dir.File("ready")});
  ASSERT_TRUE(WaitForFile(f.Dir.File("ready")));
  plat::KillChild(child);
  EXPECT_EQ(plat::WaitChild(child), 128 + 9);
  // Somebody's login clears the dead slot, as any other session's would.
  {
    // A separate lock-file login under another connection id.
    TdwOSFileSystem fs;
    TTdbLockFile other(&fs, 4711, u"other");
    other.LogIn(f.Path("t"), 6, false);
    other.LogOut();
  }
  // Dora lands at 4 only if the child's record 4 is gone again, i.e. the survivor put the dead
  // writer's pages back first.
  ASSERT_EQ(AddRecord(*survivor, u"Dora", "y"), 4) << plat::ToUtf8(f.Err.FLastErrorMsg);
  ReleaseLocks(*survivor);
  survivor.reset();

  auto t = f.Open("t");
  ASSERT_TRUE(t) << plat::ToUtf8(f.Err.FLastErrorMsg);
  ASSERT_EQ(t->RecordCount(), 4);
  EXPECT_EQ(NameOf(*t, 1), u"Anna");
  // Records 1 and 2 keep the names from before the child's replace and delete, and Dora survives
  // the reopen's recovery.
  EXPECT_EQ(NameOf(*t, 2), u"Bert");
  EXPECT_EQ(NameOf(*t, 4), u"Dora");
  std::vector<TTdbCheckFinding> findings;
  EXPECT_EQ(t->Check(findings), 0);
  for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
}

// Runs a hook when the page journal is deleted: the moment between the end
// of a commit and the journal's removal, where another session may open.
class JournalDeleteHook : public TdwForwardingFileSystem {
 public:
  explicit JournalDeleteHook(TdwFileSystem& Real) : TdwForwardingFileSystem(Real) {}
  std::function<void()> Hook;
  bool DeleteFile(const std::u16string& F) override {
    // The hook is swapped out before it runs, so it fires only for the first journal deletion and
    // not for any later one.
    if (Hook && F.ends_with(u"-journal")) std::exchange(Hook, nullptr)();
    return FReal.DeleteFile(F);
  }
};

TEST(TableProcesses, AJournalFoundWhileACommitEndsUndoesNothing) {
  Folder f;
  f.Session.ConnectionId = plat::CurrentProcessId();
  f.Create("t", 6).reset();
  // Starts negative so the EXPECT_GE below fails if the hook never ran.
  int found = -2;
  JournalDeleteHook hook(f.Fs);
  {
    // A copy of the fixture's session with its own transaction flag; the fixture session stays
    // outside any transaction.
    TTdbTableSession writer = f.Session;
    writer.InTransaction = true;
    auto t = std::make_unique<TTdbBaseTable>(writer);
    t->SetFileSystem(&hook);
    t->SetFileName(f.Path("t"));
    t->SetRights(0x000F);
    ASSERT_EQ(t->Open(false), 0);
    ASSERT_EQ(t->Setup(false), 0);
    for (const char16_t* n : {u"Anna", u"Bert", u"Cleo", u"Dora"}) AddRecord(*t, n);
    // Another process that meets the journal now, its writer's handle closed,
    // takes it for a dead writer's.
    hook.Hook = [&] {
      // Runs recovery on the journal of t.tdbt at the moment the commit is about to delete it.
      found = TTdbPageJournal::Recover(f.Fs, TTdbPageJournal::NameFor(f.Path("t.tdbt")));
    };
    ASSERT_EQ(t->CommitModifications(), 0);
    writer.InTransaction = false;
    ReleaseLocks(*t);
  }
  EXPECT_GE(found, 0);
  auto t = f.Open("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RecordCount(), 4) << "the committed transaction was undone";
}

// Giving a lock back now and then to let others in never happens inside a
// transaction: nobody may write between its changes and its end.
TEST(TableProcesses, ATransactionKeepsItsWriteLockThroughReads) {
  Folder f;
  f.Session.ConnectionId = plat::CurrentProcessId();
  f.Create("t", 6).reset();
  TTdbTableSession writer = f.Session;
  writer.InTransaction = true;
  auto t = std::make_unique<TTdbBaseTable>(writer);
  t->SetFileSystem(&f.Fs);
  t->SetFileName(f.Path("t"));
  t->SetRights(0x000F);
  ASSERT_EQ(t->Open(false), 0);
  ASSERT_EQ(t->Setup(false), 0);
  TTdbTableSession otherSession = f.Session;
  // A different connection id makes the second table a separate session for the lock file.
  otherSession.ConnectionId += 1;
  auto o = std::make_unique<TTdbBaseTable>(otherSession);
  o->SetFileSystem(&f.Fs);
  o->SetFileName(f.Path("t"));
  o->SetRights(0x000F);
  ASSERT_EQ(o->Open(false), 0);
  ASSERT_EQ(o->Setup(false), 0);
  t->SetLockYield(1);  // every end of a lock would give it back
  ASSERT_EQ(AddRecord(*t, u"Anna"), 1);
  std::vector<uint8_t> rec(t->RecordSize());
  // Each read ends a lock, which with a yield of 1 would otherwise hand it back.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t->ReadRecord(1, rec.data()), 0);
  t->CheckUnlock(plat::TickCount() + 1000);
  // Even after CheckUnlock the transaction still holds the write lock.
  EXPECT_EQ(t->UnlockAction(), tltWrite);

  EXPECT_EQ(o->BeginRead(false), -104) << "another session got into the transaction's table";
  // Undoing the uncommitted append leaves the table empty, which shows the write lock held
  // throughout.
  ASSERT_EQ(t->UndoModifications(), 0);
  EXPECT_EQ(t->RecordCount(), 0);
}
