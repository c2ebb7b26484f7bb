// The table component over stored tables: open and close, counting (plain
// and through the record filter), moving, bookmarks, edits, passwords and
// the relation that outlives a close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "components/TdbDataSet.h"
#include "engine/session/TdbCatalog.h"
#include "engine/table/TdbRelation.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/PersonenTable.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using namespace tdb::ds;

namespace {

std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
const std::u16string kKey = u"Schlüssel 7";

// A folder with personen (Records records, numbered 1..Records) and a
// database component connected to it; tables made by Table() use it.
class TableTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tdbtest::WritePersonen(Dir.Str(), 6, emRijndael, kKey, 5), "");
    Db.SetName(u"TableTestDb");
    Db.SetLocation(U(Dir.Str()));
    Db.Password = kKey;
  }
  std::unique_ptr<TTdbTable> Table(const std::u16string& Name = u"personen") {
    auto t = std::make_unique<TTdbTable>();
    t->SetName(u"Tbl");
    t->SetDatabaseName(u"TableTestDb");
    t->SetTableName(Name);
    t->Password = kKey;
    return t;
  }
  // The record numbers met from First to the end.
  static std::vector<int32_t> Walk(TTdbTable& T) {
    std::vector<int32_t> nos;
    for (T.First(); !T.Eof() && nos.size() < 100; T.Next()) nos.push_back(T.RecordNo());
    return nos;
  }

  tdbtest::TempDir Dir;
  TTdbDatabase Db;
};

template <typename F>
std::string Raised(F&& Fn) {
  try {
    Fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST_F(TableTest, OpensCountsWalksAndCloses) {
  auto t = Table();
  t->Open();
  EXPECT_TRUE(t->Active());
  EXPECT_TRUE(Db.Connected()) << "the database connects on demand";
  EXPECT_GT(t->Handle(), 0);
  EXPECT_EQ(t->RecordCount(), 5);
  EXPECT_EQ(Walk(*t), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(t->FieldDefs().Count(), 2);
  EXPECT_EQ(t->FieldDefs()[0].Name, u"Nr");
  EXPECT_EQ(t->FieldType(0), dtSmallInt);
  EXPECT_EQ(t->FieldDefs()[1].Name, u"Name");
  EXPECT_EQ(t->FieldType(1), dtString);
  EXPECT_EQ(t->FieldDefs()[1].Size, 30);
  EXPECT_EQ(t->EncryptionMethod(), temRijndael);
  EXPECT_EQ(Db.DataSetCount(), 1);
  t->Close();
  EXPECT_EQ(t->Handle(), 0);
  EXPECT_EQ(Db.DataSetCount(), 0);
  EXPECT_TRUE(Db.Connected());
}

TEST_F(TableTest, FilteredCountWalksOnceKeepsThePositionAndIsCached) {
  auto t = Table();
  t->Open();
  int asked = 0;
  // Records 2 and 4 pass.
  t->SetOnFilterRecord([&](TDataSet& D, bool& Accept) {
    ++asked;
    Accept = static_cast<TTdbTable&>(D).RecordNo() % 2 == 0;
  });
  EXPECT_EQ(t->RecordCount(), 5) << "without Filtered the handler is not asked";
  t->First();
  t->Next();
  t->Next();
  const int32_t before = t->RecordNo();
  asked = 0;
  t->SetFiltered(true);
  const int32_t at = t->RecordNo();
  asked = 0;
  const int32_t n = t->RecordCount();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(asked, 5) << "each record is shown once";
  EXPECT_EQ(t->RecordNo(), at) << "the current record stays";
  asked = 0;
  EXPECT_EQ(t->RecordCount(), 2);
  EXPECT_EQ(asked, 0) << "the second count comes from the cache";
  EXPECT_EQ(before, 3);
  EXPECT_EQ(Walk(*t), (std::vector<int32_t>{2, 4}));
}

TEST_F(TableTest, AssigningTheSameTableNameLeavesAnOpenTableOpen) {
  auto t = Table();
  int closes = 0;
  t->BeforeClose = [&](TDataSet&) { ++closes; };
  t->Open();
  t->SetTableName(u"personen");
  EXPECT_TRUE(t->Active());
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(Raised([&] { t->SetTableName(u"andere"); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(t->TableName(), u"personen");
}

TEST_F(TableTest, CloseAndReopenReuseTheRelation) {
  auto t = Table();
  t->Open();
  const int16_t rl = t->RltnHdl();
  ASSERT_GT(rl, 0);
  t->Close();
  EXPECT_EQ(TdbSessFindRltnHdl(Db.Handle(), u"personen"), rl) << "the relation stays open";
  t->Open();
  EXPECT_EQ(t->RltnHdl(), rl);
  EXPECT_EQ(t->RecordCount(), 5);
  // Disconnecting closes the tables of the database and the relation with it.
  Db.SetConnected(false);
  EXPECT_FALSE(t->Active());
}

// A managed database in a folder that may be read but not written cannot be
// opened shared (-58); the component opens it exclusive and read-only
// instead, keeps both flags, and its tables count as usual.
TEST_F(TableTest, AFolderThatCannotBeOpenedSharedIsOpenedExclusiveAndReadOnly) {
  Db.ManagementLevel = tmlManaged;
  Db.EncryptionMethod = temRijndael;
  Db.CreateDatabase();
  ASSERT_TRUE(std::filesystem::exists(Dir.File("sys_UserTables.tdbt")));
  tdbtest::ReadOnlyFolder readOnly(U(Dir.Str()));
  ASSERT_TRUE(readOnly.Registered());
  ASSERT_FALSE(Db.ReadOnly());
  ASSERT_FALSE(Db.Exclusive());
  Db.SetConnected(true);
  EXPECT_TRUE(Db.Connected());
  EXPECT_TRUE(Db.ReadOnly());
  EXPECT_TRUE(Db.Exclusive());
  EXPECT_EQ(Db.ManagementLevel, tmlManaged);
  auto t = Table();
  t->Open();
  EXPECT_EQ(t->RecordCount(), 5);
  EXPECT_FALSE(t->CanModify());
  t->Close();
  Db.SetConnected(false);
  // Both flags stay, so the next connect opens read-only and exclusive at once.
  EXPECT_TRUE(Db.ReadOnly());
  EXPECT_TRUE(Db.Exclusive());
  // Read-only alone cannot open it either; the connect adds exclusive again.
  Db.SetExclusive(false);
  Db.SetConnected(true);
  EXPECT_TRUE(Db.Connected());
  EXPECT_TRUE(Db.ReadOnly());
  EXPECT_TRUE(Db.Exclusive());
  t->Open();
  EXPECT_EQ(t->RecordCount(), 5);
}

// A folder of plain tables that may be read but not written takes no lock
// file: the table opens read-only without one, counts, and leaves the folder
// as it was. A read-only connection (as the finder keeps after such a folder)
// opens it the same way.
TEST_F(TableTest, AFolderThatMayBeReadButNotWrittenOpensItsTableReadOnly) {
  const auto before = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
      names.push_back(tdbtest::Utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }();
  tdbtest::ReadOnlyFolder readOnly(U(Dir.Str()));
  ASSERT_TRUE(readOnly.Registered());
  for (const bool readOnlyConnection : {false, true}) {
    Db.SetReadOnly(readOnlyConnection);
    auto t = Table();
    t->Open();
    EXPECT_EQ(t->RecordCount(), 5) << readOnlyConnection;
    EXPECT_FALSE(t->CanModify());
    EXPECT_FALSE(Db.Exclusive());
    EXPECT_EQ(Walk(*t), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    t->Close();
    Db.SetConnected(false);
  }
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
    after.push_back(tdbtest::Utf8(e.path().filename()));
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << "no lock, move or control file";
}

// args: a folder that holds personen with 5 records. Counts it as an
// ordinary user whom the folder's permissions allow reading only. Exit 0
// when the count is right; 77 when the process cannot shed administrator
// rights, 78 when permissions do not stop it.
TDB_CHILD(countreadonly) {
  if (!plat::DropAdministratorRights()) return 77;
  const std::string folder = args.at(0);
  if (std::ofstream(tdbtest::PathOf(folder) / "probe.txt")) return 78;
  try {
    TTdbDatabase db;
    db.SetName(u"ReadOnlyDb");
    db.SetLocation(U(folder));
    db.Password = kKey;
    TTdbTable t;
    t.SetDatabaseName(u"ReadOnlyDb");
    t.SetTableName(u"personen");
    t.Password = kKey;
    t.Open();
    if (t.CanModify()) return 4;
    return t.RecordCount() == 5 ? 0 : 5;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}

// The same with real permissions: a folder of another user, or a share
// mounted read-only, refuses the lock file to a user who may read it.
TEST(ReadOnlyPermissions, AnOrdinaryUserCountsAFolderHeMayOnlyRead) {
  if (plat::RunsOnWindows()) GTEST_SKIP() << "Windows has no permission bits to take away";
  tdbtest::TempDir dir;
  const std::string folder = dir.File("nurlesen");
  ASSERT_EQ(tdbtest::WritePersonen(folder, 6, emRijndael, kKey, 5), "");
  namespace fs = std::filesystem;
  const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const auto enterable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(dir.Path(), readable | enterable | fs::perms::owner_write);
  fs::permissions(tdbtest::PathOf(folder), readable | enterable);
  fs::permissions(tdbtest::PathOf(folder) / "personen.dat", readable);
  plat::ChildProcess child = tdbtest::SpawnChild("countreadonly", {folder});
  const int rc = plat::WaitChild(child);
  if (rc == 77) GTEST_SKIP() << "this process cannot run as an ordinary user";
  if (rc == 78) GTEST_SKIP() << "permission bits don't stop this user";
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(tdbtest::PathOf(folder) / "personen.net"));
}

TEST_F(TableTest, AMissingTableAndAWrongPasswordRaiseWithTheirReasons) {
  auto missing = Table(u"fehlt");
  try {
    missing->Open();
    FAIL() << "opened a missing table";
  } catch (const ETdbError& e) {
    EXPECT_EQ(e.Reason(), -37);
    EXPECT_EQ(std::string(e.what()).rfind("Opening table \"fehlt\": ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(missing->Active());

  auto wrong = Table();
  wrong->Password = u"falsch";
  EXPECT_THROW(wrong->Open(), ETdbError);
  EXPECT_FALSE(wrong->Active());

  // The password event is asked and its key tried.
  std::vector<std::u16string> asked;
  Db.OnPassword = [&](TComponent* Sender, const std::u16string& Table, std::u16string& Key,
                      bool& Retry) {
    EXPECT_EQ(Sender, &Db);
    asked.push_back(Table);
    Key = kKey;
    Retry = true;
  };
  wrong->Open();
  EXPECT_TRUE(wrong->Active());
  EXPECT_EQ(asked, (std::vector<std::u16string>{u"personen"}));
  EXPECT_EQ(wrong->RecordCount(), 5);
}

TEST_F(TableTest, BookmarksAndRecordNumbersFindTheirRecord) {
  auto t = Table();
  t->Open();
  t->First();
  t->MoveBy(3);
  EXPECT_EQ(t->RecordNo(), 4);
  EXPECT_EQ(t->RecNo(), 4);
  const TBookmark mark = t->GetBookmark();
  t->First();
  t->GotoBookmark(mark);
  EXPECT_EQ(t->RecordNo(), 4);
  t->SetRecordNo(2);
  EXPECT_EQ(t->RecordNo(), 2);
  EXPECT_EQ(Raised([&] { t->SetRecordNo(9); }).find("Setting to record number 9"), 0u);
  EXPECT_EQ(t->RecordNo(), 2) << "a failed move keeps the record";
  t->Last();
  EXPECT_EQ(t->RecordNo(), 5);
  t->Next();
  EXPECT_TRUE(t->Eof());
}

TEST_F(TableTest, InsertPostAndDeleteReachTheTableAndOtherCursorsHearOfDeletions) {
  auto t = Table();
  t->Open();
  auto other = Table();
  other->SetName(u"Tbl2");
  other->Open();
  other->SetRecordNo(5);

  t->Append();
  std::vector<uint8_t> nr = t->FieldBytes(0);
  t->SetFieldBytes(0, nr);
  t->Post();
  EXPECT_EQ(t->RecordCount(), 6);
  EXPECT_EQ(t->RecordNo(), 6);

  // Deleting record 5 moves the last record (6) into its number.
  t->SetRecordNo(5);
  t->Delete();
  EXPECT_EQ(t->RecordCount(), 5);
  EXPECT_TRUE(other->BufferDeleted(other->ActiveBuffer()))
      << "the other cursor's record is marked deleted";
  EXPECT_EQ(Raised([&] { other->Edit(); }), "This record has been deleted");
}

TEST_F(TableTest, TableDefsAreOpenedAtConnectAndTableNamesListed) {
  std::vector<std::u16string> names;
  Db.GetTableNames(names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"personen"}));
  EXPECT_FALSE(Db.Connected());
  // The definitions open without a key: an enciphered table asks for one.
  Db.OnPassword = [](TComponent*, const std::u16string&, std::u16string& Key, bool& Retry) {
    Key = kKey;
    Retry = true;
  };
  Db.TableDefs().AddTableDef(u"personen").SetUseEditLocks(true);
  Db.SetConnected(true);
  const int16_t rl = TdbSessFindRltnHdl(Db.Handle(), u"personen");
  ASSERT_GT(rl, 0);
  EXPECT_TRUE(TRelationList::Instance().GetRelation(rl)->UseEditLocks());
  Db.TableDefs()[0].SetUseEditLocks(false);
  EXPECT_FALSE(TRelationList::Instance().GetRelation(rl)->UseEditLocks()) << "applied at once";
}

TEST_F(TableTest, ATableWithoutADatabaseComponentMakesOneAndFreesIt) {
  TTdbTable t;
  t.SetDatabaseName(U(Dir.Str()) + plat::PathSeparator());
  t.SetTableName(u"personen");
  t.Password = kKey;
  t.Open();
  TTdbDatabase* automatic = TTdbDatabase::FindDatabase(U(Dir.Str()));
  ASSERT_NE(automatic, nullptr);
  EXPECT_TRUE(automatic->Automatic());
  EXPECT_EQ(automatic->Location(), U(Dir.Str()));
  EXPECT_EQ(t.RecordCount(), 5);
  t.Close();
  EXPECT_EQ(TTdbDatabase::FindDatabase(U(Dir.Str())), nullptr) << "freed with its last dataset";
}

}  // namespace

namespace {

TEST_F(TableTest, ARolledBackAppendIsGoneAndAnotherSessionsAppendIsSeenAfterRefresh) {
  auto t = Table();
  t->Open();
  EXPECT_FALSE(Db.InTransaction());
  Db.StartTransaction();
  EXPECT_TRUE(Db.InTransaction());
  t->Append();
  t->Post();
  EXPECT_EQ(t->RecordCount(), 6);
  Db.Rollback();
  EXPECT_FALSE(Db.InTransaction());
  t->First();
  EXPECT_EQ(t->RecordCount(), 5);

  // A second database component is a second session on the same folder.
  TTdbDatabase other;
  other.SetName(u"OtherSessionDb");
  other.SetLocation(U(Dir.Str()));
  TTdbTable writer;
  writer.SetDatabaseName(u"OtherSessionDb");
  writer.SetTableName(u"personen");
  writer.Password = kKey;
  writer.Open();
  writer.Append();
  writer.Post();
  writer.Close();
  Db.RefreshDataSets();
  EXPECT_EQ(t->RecordCount(), 6);
}

TEST(TdbDatabaseText, PropertyDescriptionsInTheirOrder) {
  std::vector<std::u16string> lines;
  TTdbDatabase::GetPropertyDescriptions(lines);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], u"TTdbDataBase.AutoDatabaseName=X");
  EXPECT_EQ(lines[2], u"TTdbDataBase.DatabaseName=Name der Datenbank");
  EXPECT_EQ(lines[15], u"TTdbDataBase.OnPassword=X");
}

}  // namespace
