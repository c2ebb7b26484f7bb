// The process-wide statement list: statement handles, their validation and
// reuse, and the order in which closing a session's database frees its
// statements and table handles. Statements are stand-ins for the statement
// layer's objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/session/TdbInterface.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

// What a statement saw of its session when it was freed.
struct Freed {
  std::string Name;
  int32_t Count;       // its table handle's record count (-101: handle gone)
  int16_t SingleFile;  // TdbSessIsSingleFile (-105: database closed)
};

class FakeStatement : public TTdbStatement {
 public:
  FakeStatement(std::string Name, int16_t SessHdl, int32_t TableHdl, std::vector<Freed>* Log)
      : FName(std::move(Name)), FSessHdl(SessHdl), FTableHdl(TableHdl), FLog(Log) {}
  ~FakeStatement() override {
    if (FLog)
      FLog->push_back({FName, TdbTableGetRecordCount(FTableHdl), TdbSessIsSingleFile(FSessHdl)});
  }
  int16_t SessionHdl() const override { return FSessHdl; }

 private:
  std::string FName;
  int16_t FSessHdl;
  int32_t FTableHdl;
  std::vector<Freed>* FLog;
};

struct TwoSessions {
  Database Db;
  Session A, B;
  std::unique_ptr<Table> TA, TB;
  TwoSessions() {
    Db.MakeTable({"personen", 3});
    EXPECT_EQ(A.Open(Db), 0);
    EXPECT_EQ(B.Open(Db), 0);
    TA = std::make_unique<Table>(A.OpenTable("personen"));
    TB = std::make_unique<Table>(B.OpenTable("personen"));
  }
};

int32_t AddStatement(std::string Name, int16_t SessHdl, int32_t TableHdl, std::vector<Freed>* Log) {
  return TStatementList::Instance().Add(
      std::make_unique<FakeStatement>(std::move(Name), SessHdl, TableHdl, Log));
}

TEST(StatementList, HandlesAreCheckedAndFreedSlotsReused) {
  std::vector<Freed> log;  // outlives the sessions, whose end frees statements
  TwoSessions s;
  TStatementList& list = TStatementList::Instance();
  const int32_t a = AddStatement("a", s.A.Hdl(), s.TA->Hdl(), &log);
  const int32_t b = AddStatement("b", s.A.Hdl(), s.TA->Hdl(), &log);
  ASSERT_GT(a, 0);
  ASSERT_EQ(b, a + 1);
  ASSERT_NE(list.Get(a), nullptr);
  // Never given, out of range, or above 65535 (a remote session's form,
  // also when its high word names a local session): no statement.
  for (int32_t h : {0, -1, 65535, 65536, 70000, 0x10000 + s.A.Hdl()}) {
    EXPECT_EQ(list.Get(h), nullptr) << h;
    EXPECT_EQ(TdbStmtDelete(h), -104) << h;
  }
  ASSERT_EQ(TdbStmtDelete(a), 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Name, "a");
  EXPECT_EQ(list.Get(a), nullptr);
  EXPECT_EQ(TdbStmtDelete(a), -104);  // deleted
  EXPECT_EQ(AddStatement("c", s.A.Hdl(), s.TA->Hdl(), &log), a);
  EXPECT_EQ(list.Add(nullptr), -2);
  ASSERT_EQ(TdbSessCloseDb(s.A.Hdl()), 0);
  EXPECT_EQ(list.Get(b), nullptr);
}

// Closing a database frees its statements first, from the first slot on,
// while their table handles and tables are still there; then the table
// handles; statements of other sessions stay.
TEST(StatementList, ClosingADatabaseFreesItsStatementsFirst) {
  std::vector<Freed> log;  // outlives the sessions, whose end frees statements
  TwoSessions s;
  const int32_t a1 = AddStatement("a1", s.A.Hdl(), s.TA->Hdl(), &log);
  const int32_t b1 = AddStatement("b1", s.B.Hdl(), s.TB->Hdl(), &log);
  const int32_t a2 = AddStatement("a2", s.A.Hdl(), s.TA->Hdl(), &log);
  ASSERT_EQ(TdbStmtDelete(a1), 0);
  log.clear();
  const int32_t a3 = AddStatement("a3", s.A.Hdl(), s.TA->Hdl(), &log);  // takes a1's slot
  ASSERT_EQ(a3, a1);

  ASSERT_EQ(TdbSessCloseDb(s.A.Hdl()), 0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Name, "a3");
  EXPECT_EQ(log[1].Name, "a2");
  for (const Freed& f : log) {
    EXPECT_EQ(f.Count, 3) << f.Name;       // its table handle still worked
    EXPECT_EQ(f.SingleFile, 0) << f.Name;  // the database was still open
  }
  EXPECT_EQ(TdbTableGetRecordCount(s.TA->Hdl()), -101);
  for (int32_t h : {a3, a2}) EXPECT_EQ(TdbStmtDelete(h), -104);
  EXPECT_NE(TStatementList::Instance().Get(b1), nullptr);
  EXPECT_EQ(TdbTableGetRecordCount(s.TB->Hdl()), 3);
}

// A deleted session leaves no statement behind: its handle goes to the next
// session, which must not find the old one's statements.
TEST(StatementList, DeletingASessionFreesItsStatements) {
  std::vector<Freed> log;  // outlives the sessions, whose end frees statements
  TwoSessions s;
  const int32_t b1 = AddStatement("b1", s.B.Hdl(), s.TB->Hdl(), &log);
  const int16_t sessB = s.B.Hdl();
  ASSERT_EQ(TdbSessDelete(sessB), 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Count, 3);  // before the table handles
  EXPECT_EQ(TStatementList::Instance().Get(b1), nullptr);
  EXPECT_EQ(TdbStmtDelete(b1), -104);
  const int16_t again = TdbCreateSession(u"");
  EXPECT_EQ(again, sessB);
  TdbSessDelete(again);
}

TEST(StatementList, FullAfter65535StatementsThenAFreedHandleIsReused) {
  TStatementList& list = TStatementList::Instance();
  std::vector<int32_t> mine;
  int32_t h;
  while ((h = AddStatement("n", 100, 0, nullptr)) > 0) mine.push_back(h);
  EXPECT_EQ(h, -2);
  EXPECT_EQ(list.Get(65535) != nullptr, true);
  ASSERT_EQ(TdbStmtDelete(5), 0);
  EXPECT_EQ(AddStatement("n", 100, 0, nullptr), 5);
  for (int32_t x : mine) TdbStmtDelete(x);
  EXPECT_EQ(list.Get(5), nullptr);
}

}  // namespace
