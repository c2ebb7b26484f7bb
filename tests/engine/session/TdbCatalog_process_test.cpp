// Catalogs of real processes on one folder: the unlock thread gives an idle
// session's table lock back so that another process can write, and sessions
// of two processes follow each other's appends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbInterface.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {

std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

bool WaitForFile(const std::string& Path, uint32_t Ms = 20000) {
  for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < Ms; plat::SleepMs(2))
    if (fs::exists(tdbtest::PathOf(Path))) return true;
  return false;
}

// A session of this process with its database open on Folder.
class Db {
 public:
  explicit Db(const std::string& Folder) : FHdl(TdbCreateSession(u"")) {
    const std::u16string f = U(Folder);
    FOk = FHdl > 0 && TdbSessOpenDb(FHdl, f.c_str(), u"", u"", 4096, 0) == 0;
  }
  ~Db() {
    if (FHdl > 0) TdbSessDelete(FHdl);
  }
  bool Ok() const { return FOk; }
  int16_t Hdl() const { return FHdl; }
  TTdbCatalog& Cat() { return *TdbSessionCatalog(FHdl); }
  TTdbBaseTable* Table(const std::u16string& Name) {
    const int16_t idx = Cat().TryOpenTable(Name, u"", 15, true, false);
    return idx > 0 ? Cat().GetBaseTable(idx) : nullptr;
  }
  int32_t Append(const std::u16string& Table, const std::u16string& Name) {
    TTdbBaseTable* t = this->Table(Table);
    if (!t) return -1;
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    t->InitRecord(rec.data(), true);
    t->SetWideString(rec.data(), t->FindColumn(u"Name", false), Name, false);
    return t->AppendRecord(rec.data());
  }
  // The count another session may have changed: read under a read lock.
  int32_t Count(const std::u16string& Table) {
    TTdbBaseTable* t = this->Table(Table);
    if (!t || t->BeginRead(true) < 0) return -1;
    const int32_t n = t->RecordCount();
    t->EndRead();
    return n;
  }

 private:
  int16_t FHdl;
  bool FOk = false;
};

void CreateTable(const std::string& Folder, const std::u16string& Name) {
  Db db(Folder);
  ASSERT_TRUE(db.Ok());
  TTdbCreateTableArgs a;
  a.StoragePath = Name;
  a.ColumnDefs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  a.ColumnDefs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  ASSERT_EQ(db.Cat().CreateTable(a), 0);
}

std::vector<std::string> LockFiles(const std::string& Folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tdbtest::PathOf(Folder)))
    if (e.path().extension() == ".tdbl") out.push_back(tdbtest::Utf8(e.path().filename()));
  return out;
}

}  // namespace

// args: folder. Asks for the write lock without waiting until it gets it;
// writes "refused" after the first refusal. Exit 0 once granted, 2 when not
// granted within 10 s.
TDB_CHILD(writer) {
  const std::string dir = args.at(0);
  Db db(dir);
  if (!db.Ok()) return 3;
  TTdbBaseTable* t = db.Table(u"t");
  if (!t) return 4;
  bool refused = false;
  for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < 10000; plat::SleepMs(1)) {
    if (t->BeginWrite(false) == 0) {
      t->EndWrite();
      return refused ? 0 : 5;
    }
    if (!refused) tdbtest::WriteFileBytes(dir + "/refused", "");
    refused = true;
  }
  return 2;
}

TEST(CatalogProcesses, AYoungCatalogGivesLocksBackAtOnceAndStartsTheThreadLater) {
  tdbtest::TempDir dir;
  CreateTable(dir.Str(), u"t");
  const uint32_t opened = plat::TickCount();
  Db db(dir.Str());
  ASSERT_TRUE(db.Ok());
  TTdbBaseTable* t = db.Table(u"t");
  ASSERT_NE(t, nullptr);
  // Just opened (a folder counted and closed): every read gives its lock
  // back when it ends, and no thread is started for it. A machine too slow
  // to get here while the catalog is young shows only the later part.
  EXPECT_EQ(db.Count(u"t"), 0);
  if (plat::TickCount() - opened < kTdbEagerUnlockMs) {
    EXPECT_EQ(t->UnlockAction(), tltNone);
    EXPECT_FALSE(db.Cat().UnlockThreadRuns());
    // A transaction keeps what it read to its end, young catalog or not.
    ASSERT_EQ(TdbSessBeginTransaction(db.Hdl()), 0);
    EXPECT_EQ(db.Count(u"t"), 0);
    EXPECT_EQ(t->UnlockAction(), tltRead);
    ASSERT_EQ(TdbSessEndTransaction(db.Hdl()), 0);
  }

  // Later, a lock outlives its read and the unlock thread gives it back.
  plat::SleepMs(kTdbEagerUnlockMs + 5);
  EXPECT_EQ(db.Count(u"t"), 0);
  EXPECT_TRUE(db.Cat().UnlockThreadRuns());
  bool released = false;
  for (uint32_t t0 = plat::TickCount(); !released && plat::TickCount() - t0 < 5000;
       plat::SleepMs(2))
    released = t->UnlockAction() == tltNone;
  EXPECT_TRUE(released);
}

TEST(CatalogProcesses, IdleReadLockGoesBackSoAnotherProcessCanWrite) {
  tdbtest::TempDir dir;
  CreateTable(dir.Str(), u"t");
  Db db(dir.Str());
  ASSERT_TRUE(db.Ok());
  TTdbBaseTable* t = db.Table(u"t");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->BeginRead(true), 0);

  auto child = tdbtest::SpawnChild("writer", {dir.Str()});
  // While the read lock is held the writer is refused ...
  ASSERT_TRUE(WaitForFile(dir.File("refused")));
  // ... and once it is no longer needed, this session gives it back without
  // being asked: it only sleeps here.
  t->EndRead();
  const uint32_t t0 = plat::TickCount();
  EXPECT_EQ(plat::WaitChild(child), 0);
  EXPECT_LT(plat::TickCount() - t0, 5000u);
}

// args: folder. Appends "C1" once the parent's two sessions have appended,
// then waits until they have appended again and checks that it sees four.
TDB_CHILD(neighbour) {
  const std::string dir = args.at(0);
  {
    Db db(dir);
    if (!db.Ok()) return 3;
    if (!WaitForFile(dir + "/parent_appended")) return 4;
    if (db.Count(u"t") != 2) return 5;
    if (db.Append(u"t", u"C1") != 3) return 6;
    tdbtest::WriteFileBytes(dir + "/child_appended", "");
    if (!WaitForFile(dir + "/parent_appended_again")) return 7;
    if (db.Count(u"t") != 4) return 8;
  }
  return 0;
}

TEST(CatalogProcesses, SessionsOfTwoProcessesSeeEachOthersAppendsAndLeaveNoLockFile) {
  tdbtest::TempDir dir;
  CreateTable(dir.Str(), u"t");
  auto child = tdbtest::SpawnChild("neighbour", {dir.Str()});
  {
    Db a(dir.Str()), b(dir.Str());
    ASSERT_TRUE(a.Ok() && b.Ok());
    ASSERT_EQ(a.Append(u"t", u"A1"), 1);
    EXPECT_EQ(b.Count(u"t"), 1);
    ASSERT_EQ(b.Append(u"t", u"B1"), 2);
    EXPECT_EQ(a.Count(u"t"), 2);
    tdbtest::WriteFileBytes(dir.File("parent_appended"), "");

    ASSERT_TRUE(WaitForFile(dir.File("child_appended")));
    EXPECT_EQ(a.Count(u"t"), 3);
    EXPECT_EQ(b.Count(u"t"), 3);
    ASSERT_EQ(a.Append(u"t", u"A2"), 4);
    EXPECT_EQ(b.Count(u"t"), 4);
    tdbtest::WriteFileBytes(dir.File("parent_appended_again"), "");
    EXPECT_EQ(plat::WaitChild(child), 0);
  }
  EXPECT_EQ(LockFiles(dir.Str()), std::vector<std::string>{});
}
