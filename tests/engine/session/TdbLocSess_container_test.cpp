// A single-file database: tables of every level with indexes, memos and
// blobs inside one container, opened through a session with the lock files
// beside it, and shared by processes that append and read at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/dwCompoundFile.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Clock.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

// A container and the lock files' folder, and table objects on them.
struct Container {
  std::string Dir;
  std::string Path;
  TdwCompoundFileIntf Fs;
  TdwOSFileSystem LockFs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;

  explicit Container(const std::string& D)
      : Dir(D), Path(D + "/db.tdbd"), Fs(U(Path)), LockFs(U(D)) {
    Session.LastError = &Err;
    Session.ConnectionId = plat::CurrentProcessId();
    Session.SessionName = u"test";
    Session.LockFileSystem = &LockFs;
    if (!std::filesystem::exists(Path)) Fs.NewFile();
    Fs.Open();
  }
  ~Container() { Fs.Close(); }

  std::unique_ptr<TTdbBaseTable> Create(const std::string& Name, int16_t Level) {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(U(Name));
    t->SetLevel(Level);
    t->SetCapacity(100000);
    t->ColumnDefs() = StandardColumns(Level);
    EXPECT_EQ(t->NewFile(&Fs, {}, {}, {}), 0) << plat::ToUtf8(Err.FLastErrorMsg);
    return t;
  }
  std::unique_ptr<TTdbBaseTable> Open(const std::string& Name) {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(U(Name));
    t->SetRights(0x000F);
    if (t->Open(false) < 0 || t->Setup(false) < 0) return nullptr;
    return t;
  }
};

std::string Blob(int32_t I) {
  return std::string(static_cast<size_t>(100 + I % 900), 'a' + I % 26);
}

// The blob and memo values of a record, as AddRecord wrote them.
int64_t Field(TTdbBaseTable& T, int32_t RecNo, int Col) {
  std::vector<uint8_t> rec(T.RecordSize());
  if (T.ReadRecord(RecNo, rec.data()) < 0) return -1;
  TTdbDataValue v;
  T.Columns()[Col]->SetReference(v, rec.data());
  return T.Columns()[Col]->DataType->GetInteger(v);
}
std::string BlobOf(TTdbBaseTable& T, int32_t RecNo) {
  std::string s;
  if (!T.Blob() || T.Blob()->ReadString(static_cast<int32_t>(Field(T, RecNo, 3)), s) != 0)
    return "<unreadable>";
  return s;
}
std::string MemoOf(TTdbBaseTable& T, int32_t RecNo) {
  std::string s;
  if (!T.Memo() || T.Memo()->ReadString(static_cast<int32_t>(Field(T, RecNo, 2)), s) != 0)
    return "<unreadable>";
  return s;
}

// Severe findings of a table check, as text.
std::string Problems(TTdbBaseTable& T) {
  std::vector<TTdbCheckFinding> f;
  std::string s;
  if (T.Check(f) < 0) s += "check failed; ";
  for (const auto& x : f)
    if (x.Severity > 0) s += plat::ToUtf8(x.Object + u": " + x.Text) + "; ";
  return s;
}

int32_t ContainerDefects(const std::string& Path) {
  TdwCompoundFileIntf c(U(Path));
  return c.PerformCheck([](const std::u16string& P, const std::u16string& M) {
    ADD_FAILURE() << plat::ToUtf8(P + u": " + M);
  });
}

}  // namespace

TEST(SingleFileDatabase, HoldsTablesOfEveryLevelAndOpensThroughASession) {
  tdbtest::TempDir d;
  const int16_t levels[] = {2, 3, 4, 5, 6};
  {
    Container c(d.Str());
    for (const int16_t level : levels) {
      const std::string name = "t" + std::to_string(level) + (level == 6 ? ".tdbt" : ".dat");
      auto t = c.Create(name, level);
      ASSERT_TRUE(t) << name;
      // Level 3 keeps no index of this kind.
      if (level != 3) {
        ASSERT_GE(t->CreateIndex(u"ByName", u"Name", false), 0) << name;
      }
      for (int32_t i = 1; i <= 300; ++i)
        ASSERT_EQ(AddRecord(*t, u"n" + U(std::to_string(1000 - i)), Blob(i)), i) << name;
      EXPECT_EQ(Problems(*t), "") << name;
      t->Close();
      auto again = c.Open(name);
      ASSERT_TRUE(again) << name;
      EXPECT_EQ(again->RecordCount(), 300) << name;
      EXPECT_EQ(NameOf(*again, 17), u"n983") << name;
      EXPECT_EQ(BlobOf(*again, 17), Blob(17)) << name;
      EXPECT_EQ(MemoOf(*again, 250), Blob(250)) << name;
      EXPECT_EQ(Problems(*again), "") << name;
    }
  }
  // Nothing of the tables lives outside the container but their lock files.
  for (const auto& e : std::filesystem::directory_iterator(d.Path())) {
    const std::string ext = e.path().extension().string();
    EXPECT_TRUE(ext == ".tdbd" || ext == ".net" || ext == ".tdbl") << e.path();
  }
  EXPECT_EQ(ContainerDefects(d.File("db.tdbd")), 0);

  // Through the handle interface, by the container's name and without its extension.
  for (const std::string& loc : {d.File("db.tdbd"), d.File("db")}) {
    const int16_t s = TdbCreateSession(u"");
    ASSERT_GT(s, 0);
    const std::u16string l = U(loc);
    ASSERT_EQ(TdbSessOpenDb(s, l.c_str(), u"", u"", 4096, 0), 0) << loc;
    EXPECT_EQ(TdbSessIsSingleFile(s), 1);
    const int16_t r = TdbSessOpenTable(s, u"t6", u"", kTdbRightsAll, true, false);
    ASSERT_GT(r, 0);
    EXPECT_EQ(TdbRltnRecordCount(r), 300);
    EXPECT_TRUE(std::filesystem::exists(tdbtest::PathOf(d.File("t6.tdbl"))));
    TdbSessDelete(s);
  }
  // A missing container without an extension is a missing database.
  const int16_t s = TdbCreateSession(u"");
  const std::u16string missing = U(d.File("nothing"));
  EXPECT_EQ(TdbSessOpenDb(s, missing.c_str(), u"", u"", 4096, 0), -58);
  TdbSessDelete(s);
}

// args: folder, first record number, count. Appends with memo and blob,
// reading the table between appends.
TDB_CHILD(container_appender) {
  Container c(args.at(0));
  auto t = c.Open("shared.tdbt");
  if (!t) return 2;
  const int32_t first = std::stoi(args.at(1)), n = std::stoi(args.at(2));
  int32_t seen = 0;
  for (int32_t i = first; i < first + n; ++i) {
    if (AddRecord(*t, u"p" + U(std::to_string(i)), Blob(i)) < 0) return 3;
    const int32_t count = t->RecordCount();
    if (count < seen) return 4;  // the count never goes back
    seen = count;
    if (NameOf(*t, count) == u"<unreadable>") return 5;
    t->CheckUnlock(plat::TickCount() + 1000);
  }
  t->Close();
  return 0;
}

TEST(SingleFileDatabase, TwoProcessesAppendAndReadAtOnce) {
  tdbtest::TempDir d;
  {
    Container c(d.Str());
    auto t = c.Create("shared.tdbt", 6);
    ASSERT_GE(t->CreateIndex(u"ByName", u"Name", false), 0);
    t->Close();
  }
  auto a = tdbtest::SpawnChild("container_appender", {d.Str(), "1", "400"});
  auto b = tdbtest::SpawnChild("container_appender", {d.Str(), "1001", "400"});
  EXPECT_EQ(plat::WaitChild(a), 0);
  EXPECT_EQ(plat::WaitChild(b), 0);
  {
    Container c(d.Str());
    auto t = c.Open("shared.tdbt");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->RecordCount(), 800);
    EXPECT_EQ(Problems(*t), "");
  }
  EXPECT_EQ(ContainerDefects(d.File("db.tdbd")), 0);
}

TEST(SingleFileDatabase, CompressDropsTheFreeTilesOfADeletedTable) {
  tdbtest::TempDir d;
  const std::string path = d.File("db.tdbd");
  {
    // The deleted table's tiles lie before the kept one's: they stay free
    // in the middle of the container until it is compressed.
    Container c(d.Str());
    for (const std::string name : {"gone.tdbt", "kept.tdbt"}) {
      auto t = c.Create(name, 6);
      ASSERT_GE(t->CreateIndex(u"ByName", u"Name", false), 0);
      for (int32_t i = 1; i <= 400; ++i)
        ASSERT_EQ(AddRecord(*t, u"n" + U(std::to_string(1000 - i)), Blob(i)), i) << name;
      t->Close();
    }
  }
  const int16_t s = TdbCreateSession(u"");
  ASSERT_GT(s, 0);
  const std::u16string loc = U(path);
  ASSERT_EQ(TdbSessOpenDb(s, loc.c_str(), u"", u"", 4096, 0), 0);
  ASSERT_EQ(TdbSessDeleteTable(s, u"gone", u""), 0);
  const auto sizeBefore = std::filesystem::file_size(tdbtest::PathOf(path));

  // Another user of the container would go on in the old file: refused, and
  // the session goes on as before.
  {
    TdwCompoundFileIntf other(loc);
    other.SetSharedAccess(false);
    other.Open();
    EXPECT_EQ(TdbSessCompressDatabase(s), -100);
    int16_t reason = 0;
    TdbSessGetLastError(s, &reason, nullptr, 0);
    EXPECT_EQ(reason, -3);
    other.Close();
  }
  EXPECT_EQ(std::filesystem::file_size(tdbtest::PathOf(path)), sizeBefore);

  ASSERT_EQ(TdbSessCompressDatabase(s), 0);
  EXPECT_LT(std::filesystem::file_size(tdbtest::PathOf(path)), sizeBefore);
  EXPECT_TRUE(std::filesystem::exists(tdbtest::PathOf(d.File("db.bak.tdbd"))));
  // The session reads the compressed container.
  const int16_t r = TdbSessOpenTable(s, u"kept", u"", kTdbRightsAll, true, false);
  ASSERT_GT(r, 0);
  EXPECT_EQ(TdbRltnRecordCount(r), 400);
  EXPECT_EQ(TdbSessExistsTable(s, u"gone"), 0);
  TdbSessDelete(s);

  {
    Container c(d.Str());
    auto t = c.Open("kept.tdbt");
    ASSERT_TRUE(t);
    EXPECT_EQ(NameOf(*t, 17), u"n983");
    EXPECT_EQ(BlobOf(*t, 17), Blob(17));
    EXPECT_EQ(MemoOf(*t, 250), Blob(250));
    EXPECT_EQ(Problems(*t), "");
    t->Close();
    EXPECT_EQ(c.Fs.GetFreePagesCount(), 0);
  }
  EXPECT_EQ(ContainerDefects(path), 0);
}
