// The catalog of a session: opening tables by name, rights, listing,
// creating, deleting and renaming tables, transactions and closing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbInterface.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {

// Converts UTF-8 test strings to the UTF-16 strings that the catalog and session calls take for
// table names, keys and folder paths.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
// A one-character string holding the platform's path separator, used to build full-path spellings
// such as folder + separator + "Kunden.dat" and the search pattern in the listing test.
const std::u16string kSep(1, plat::PathSeparator());

// The names in a folder, sorted.
std::set<std::string> Listing(const std::string& Dir) {
  // A std::set keeps the names sorted, so two listings of the same folder compare equal whatever
  // order the directory iterator returns; the read-only test relies on this to prove that nothing
  // was written.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(tdbtest::PathOf(Dir)))
    out.insert(tdbtest::Utf8(e.path().filename()));
  return out;
}

// With WithId the record-id column "Id" comes first, so "Name" is field 2; without it "Name" is
// field 1. The foreign-key and view tests index fields by these positions.
TTdbColumnDefs Columns(int16_t Level, bool WithId = false) {
  TTdbColumnDefs defs;
  if (WithId)
    defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, Level), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", Level, 0));
  return defs;
}

// A session with its database open on a fresh folder.
class Catalog : public ::testing::Test {
 protected:
  // Each test gets its own "db" folder inside the temporary directory and a new session whose
  // database is opened there with attributes 0.
  Catalog() {
    fs::create_directory(FDir.File("db"));
    FFolder = U(FDir.File("db"));
    FHdl = TdbCreateSession(u"");
    Reopen(0);
  }
  // Deleting the session also closes its database, so tests that open tables need no cleanup of
  // their own.
  ~Catalog() override { TdbSessDelete(FHdl); }

  // The same session handle is opened again, and the catalog pointer is fetched anew after each
  // open. A failing ASSERT here returns only from this helper, not from the calling test.
  void Reopen(uint16_t Attributes, const std::u16string& Key = u"") {
    ASSERT_EQ(TdbSessOpenDb(FHdl, FFolder.c_str(), u"", Key.c_str(), 4096, Attributes), 0);
    FCat = TdbSessionCatalog(FHdl);
    ASSERT_NE(FCat, nullptr);
  }
  // Returns CreateTable's result: 0 on success or a negative code, which several tests compare
  // against exact values.
  int16_t Create(const std::u16string& Path, int16_t Level = 6, bool WithId = false,
                 TTdbEncryptionMethod Method = temDefault, const std::u16string& Key = u"") {
    TTdbCreateTableArgs a;
    a.StoragePath = Path;
    a.Level = Level;
    // Only the column types are clamped into 1..6: a table level of 0 or 7 still goes to
    // CreateTable unchanged, so the level-0 case can show that such a table ends up at level 6.
    a.ColumnDefs = Columns(Level == 0 || Level > 6 ? 6 : Level, WithId);
    a.Capacity = 1000;
    a.EncryptionMethod = Method;
    a.Key = Key;
    return FCat->CreateTable(a);
  }
  // Rights 15 is what a plain database hands back unchanged, as the first row of the attributes
  // test shows.
  int16_t Open(const std::u16string& Name, uint16_t Rights = 15) {
    return FCat->OpenTable(Name, u"", Rights, true, false, false);
  }
  // Reads only the numeric code of the session's last error; the null text buffer of size 0 asks
  // for no message.
  int16_t LastReason() const {
    int16_t code = 0;
    TdbSessGetLastError(FHdl, &code, nullptr, 0);
    return code;
  }
  bool Exists(const std::string& Name) const { return fs::exists(FDir.File("db/" + Name)); }
  // AppendRecord's result is the new record number (1 for the first append, then 2), which the
  // transaction and delete tests assert.
  int32_t Append(int16_t Idx, const std::u16string& Name) {
    TTdbRelation* r = FCat->GetRelation(Idx);
    std::vector<uint8_t> rec(static_cast<size_t>(r->RecordSize()));
    r->InitRecord(rec.data(), true);
    r->SetWideString(rec.data(), r->FindColumn(u"Name", false), Name, false);
    return r->AppendRecord(rec.data());
  }

  // The temporary directory holds the "db" folder and any extra folders a test makes (backup
  // target, private folder, managed databases).
  tdbtest::TempDir FDir;
  std::u16string FFolder;
  int16_t FHdl = 0;
  // Refreshed by Reopen; tests that open a database by direct calls store it again themselves.
  TTdbCatalog* FCat = nullptr;
};

// The table is created at level 5 and then looked up through spellings that differ in case, add an
// extension, or give the full path. Each of them must resolve to the same relation index.
TEST_F(Catalog, EverySpellingOfAnOpenTableFindsIt) {
  ASSERT_EQ(Create(u"Kunden", 5), 0);
  const int16_t idx = Open(u"Kunden");
  ASSERT_GT(idx, 0);
  EXPECT_EQ(FCat->GetBaseTable(idx)->Level(), 5);
  for (const std::u16string& name :
       {std::u16string(u"KUNDEN"), std::u16string(u"kunden.DAT"), FFolder + kSep + u"Kunden.dat"}) {
    const std::string n = plat::ToUtf8(name);
    EXPECT_EQ(FCat->FindRltnIdx(name), idx) << n;
    EXPECT_EQ(FCat->TryOpenTable(name, u"", 15, true, false), idx) << n;
    // OpenTable refuses a table that is already open with -35 and records that code as the last
    // reason. TryOpenTable, two lines up, returns the existing index for the same name instead.
    EXPECT_EQ(Open(name), -35) << n;
    EXPECT_EQ(LastReason(), -35);
    EXPECT_EQ(FCat->AddTable(name, u"", 15, false), -35) << n;
  }
  // None of the spellings added a second relation, and a name that is only a prefix ("Kunde")
  // finds nothing.
  EXPECT_EQ(FCat->GetRelationCount(), 1);
  EXPECT_EQ(FCat->FindRltnIdx(u"Kunde"), 0);
  // One default accessor per open table, and no other user.
  ASSERT_NE(FCat->GetAccessor(idx), nullptr);
  EXPECT_EQ(FCat->GetRelation(idx)->ClientAccessors().size(), 1u);
  EXPECT_EQ(FCat->AccessorSet().Indices(), std::vector<int16_t>{idx});
  const int16_t hdl = FCat->CalcRltnHdl(idx);
  // The session-wide handle packs the session and the index: with FHdl 1 and idx 1 it is 0*256+1 =
  // 1, and with FHdl 2 and idx 3 it would be 259.
  EXPECT_EQ(hdl, (FHdl - 1) * 256 + idx);
  EXPECT_EQ(TRelationList::Instance().GetRelation(hdl), FCat->GetRelation(idx));
  EXPECT_TRUE(TRelationList::Instance().IsValidRltnHdl(hdl));
}

// Both files exist, yet Open("a") yields the level-5 table, so the .dat file wins over the .tdbt.
// The listing shows "a" twice because the extensions are stripped.
TEST_F(Catalog, DatFileBesideTdbtIsOpenedAndBothAreListed) {
  ASSERT_EQ(Create(u"a.dat", 5), 0);
  ASSERT_EQ(Create(u"a", 6), 0);  // a.tdbt
  ASSERT_TRUE(Exists("a.dat") && Exists("a.tdbt"));
  const int16_t idx = Open(u"a");
  ASSERT_GT(idx, 0);
  EXPECT_EQ(FCat->GetBaseTable(idx)->Level(), 5);
  std::vector<std::u16string> names;
  FCat->GetTableNames(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), u"a"), 2);
  EXPECT_TRUE(FCat->ExistsTable(u"a"));
  // ExistsTable accepts the bare name and the .tdbt name, but not a .rel name for a table that has
  // no such file.
  EXPECT_TRUE(FCat->ExistsTable(u"a.tdbt"));
  EXPECT_FALSE(FCat->ExistsTable(u"b"));
  EXPECT_FALSE(FCat->ExistsTable(u"a.rel"));
}

// The written files include system names in two spellings of case, a non-table file, and a
// directory named like a table. Only x.dat, y.tdbt and z.rel may come back.
TEST_F(Catalog, ListingKeepsTableFilesButNoSystemNames) {
  for (const char* f : {"sys_UserTables.dat", "x.dat", "y.tdbt", "z.rel", "note.txt", "SYS_x.tdbt"})
    tdbtest::WriteFileBytes(FDir.File(std::string("db/") + f), "x");
  fs::create_directory(FDir.File("db/w.dat"));
  // The order is the folder listing's.
  std::vector<std::u16string> expected;
  auto search = plat::StartFileSearch(FFolder + kSep + u"*.*");
  ASSERT_TRUE(search);
  plat::FoundFile f;
  const std::set<std::u16string> keep = {u"x.dat", u"y.tdbt", u"z.rel"};
  while (search->Next(f))
    if (keep.count(f.Name)) expected.push_back(f.Name == u"z.rel" ? f.Name : f.Name.substr(0, 1));
  std::vector<std::u16string> names;
  FCat->GetTableNames(names);
  EXPECT_EQ(names, expected);

  char16_t buf[64];
  // "x;y;z.rel" is 1+1+1+1+5 = 9 characters with two ';' separators, whatever order the folder
  // gives.
  EXPECT_EQ(TdbSessGetTableNames(FHdl, buf, 63), 9);  // x,y,z.rel in some order
  EXPECT_EQ(std::u16string(buf).size(), 9u);
  EXPECT_EQ(std::count(buf, buf + 9, u';'), 2);
  // Items containing a blank or a quote are quoted, and an inner quote is doubled: d"e becomes
  // "d""e".
  EXPECT_EQ(TdbCommaText({u"a b", u"c", u"d\"e"}), u"\"a b\",c,\"d\"\"e\"");
}

TEST_F(Catalog, DatabaseAttributesDecideTheTableRights) {
  struct Case {
    uint16_t Attributes;
    uint16_t Asked;
    uint16_t Rights;
  };
  const Case cases[] = {
      {0, 15, 15},
      {0, 0x400, 0},                       // shared read-only needs such a database
      {kTdbOpenReadOnly, 15, 0},           // read-only clears the access bits
      {kTdbOpenExclusive, 15, 0x10F},      // exclusive adds 0x100
      {kTdbOpenSharedReadOnly, 0, 0x400},  // no access bit left: shared read-only
      {kTdbOpenSharedReadOnly, 15, 15},    // access bits left: not
      {kTdbOpenReadOnly | kTdbOpenSharedReadOnly, 15, 0x400},
      {kTdbOpenDeepFlush, 15, 15},  // deep flush only through TryOpenTable
  };
  ASSERT_EQ(Create(u"t"), 0);
  // The same session is reopened with each attribute set, and the table is opened again asking for
  // Asked rights. The rights that result depend on both values.
  for (const Case& c : cases) {
    Reopen(c.Attributes);
    const int16_t idx = Open(u"t", c.Asked);
    ASSERT_GT(idx, 0) << c.Attributes;
    EXPECT_EQ(FCat->GetRelation(idx)->Rights(), c.Rights)
        << "attributes " << c.Attributes << " asked " << c.Asked;
  }
  // Through TryOpenTable, deep flush adds 0x200 to the asked rights: 15 | 0x200 = 0x20F, while
  // OpenTable in the loop kept 15.
  Reopen(kTdbOpenDeepFlush);
  const int16_t idx = FCat->TryOpenTable(u"t", u"", 15, true, false);
  ASSERT_GT(idx, 0);
  EXPECT_EQ(FCat->GetRelation(idx)->Rights(), 0x20F);
}

// A failed open takes no relation slot, so the first table opened afterwards still gets index 1.
TEST_F(Catalog, MissingTableGives37AndLeavesNoIndexTaken) {
  EXPECT_EQ(Open(u"gibtsnicht"), -37);
  EXPECT_EQ(LastReason(), -37);
  EXPECT_EQ(FCat->TryOpenTable(u"gibtsnicht", u"", 15, true, false), -37);
  EXPECT_EQ(FCat->GetRelationCount(), 0);
  ASSERT_EQ(Create(u"t"), 0);
  EXPECT_EQ(Open(u"t"), 1);
}

// RemoveTable on a table that is not open succeeds. On an open one, here named in a different
// case, it closes the relation and frees its handle but keeps the file.
TEST_F(Catalog, RemoveTableClosesButNeverDeletes) {
  ASSERT_EQ(Create(u"t"), 0);
  EXPECT_EQ(FCat->RemoveTable(u"t"), 0);  // not open
  EXPECT_TRUE(Exists("t.tdbt"));
  const int16_t idx = Open(u"t");
  ASSERT_GT(idx, 0);
  EXPECT_EQ(TdbSessRemoveTable(FHdl, u"T"), 0);
  EXPECT_EQ(FCat->GetRelation(idx), nullptr);
  EXPECT_FALSE(TRelationList::Instance().IsValidRltnHdl(FCat->CalcRltnHdl(idx)));
  EXPECT_TRUE(Exists("t.tdbt"));
  EXPECT_EQ(Open(u"t"), idx);  // the index is free again
}

// Ending with no transaction running is accepted. A second begin is refused with -183 by the
// catalog and with -63 by the session call. The isolation level reads 1 only while a transaction
// runs.
TEST_F(Catalog, TransactionsNestNotAndCancelUndoesAppends) {
  EXPECT_EQ(FCat->EndTransaction(true), 0);  // none running: nothing
  ASSERT_EQ(FCat->BeginTransaction(), 0);
  EXPECT_EQ(TdbSessGetIsolationLevel(FHdl), 1);
  EXPECT_EQ(FCat->BeginTransaction(), -183);
  EXPECT_EQ(LastReason(), -183);
  EXPECT_EQ(TdbSessBeginTransaction(FHdl), -63);
  EXPECT_EQ(FCat->EndTransaction(true), 0);
  EXPECT_EQ(TdbSessGetIsolationLevel(FHdl), 0);

  ASSERT_EQ(Create(u"t", 6, true), 0);
  const int16_t idx = Open(u"t");
  ASSERT_GT(idx, 0);
  ASSERT_EQ(Append(idx, u"bleibt"), 1);
  ASSERT_EQ(TdbSessBeginTransaction(FHdl), 0);
  ASSERT_EQ(Append(idx, u"geht"), 2);
  // Cancelling undoes the append made inside the transaction, so the count stays 1 and the next
  // append gets number 2 again.
  ASSERT_EQ(TdbSessCancelTransaction(FHdl), 0);
  EXPECT_EQ(FCat->GetRelation(idx)->RecordCount(), 1);
  ASSERT_EQ(TdbSessBeginTransaction(FHdl), 0);
  ASSERT_EQ(Append(idx, u"kommt"), 2);
  ASSERT_EQ(TdbSessEndTransaction(FHdl), 0);
  EXPECT_EQ(FCat->GetRelation(idx)->RecordCount(), 2);
}

// A read lock taken inside the transaction blocks its end with -170. Once the lock is released,
// the same end succeeds.
TEST_F(Catalog, EndingATransactionWhileALockIsHeldGives170) {
  ASSERT_EQ(Create(u"t"), 0);
  const int16_t idx = Open(u"t");
  ASSERT_EQ(FCat->BeginTransaction(), 0);
  ASSERT_EQ(FCat->AcquireReadLocks({idx}), 0);
  EXPECT_EQ(FCat->EndTransaction(true), -170);
  EXPECT_EQ(LastReason(), -170);
  FCat->ReleaseReadLocks({idx});
  EXPECT_EQ(FCat->EndTransaction(true), 0);
}

// Marks a relation as used by a cursor besides the catalog's own accessor.
struct FakeCursor : TTdbRelationListener {};

// 254 tables are opened and each is given a second accessor, so no relation counts as unused. The
// 255th open then fails with -94.
TEST_F(Catalog, TheTwoHundredFiftyFifthTableNeedsAnUnusedOne) {
  constexpr int kTables = 254;
  for (int i = 1; i <= kTables + 1; ++i) ASSERT_EQ(Create(u"t" + U(std::to_string(i))), 0) << i;
  // Sized once before any pointer into it is registered: growing the vector later would move the
  // objects that the relations point to.
  std::vector<FakeCursor> cursors(kTables * 2);
  for (int i = 1; i <= kTables; ++i) {
    const int16_t idx = Open(u"t" + U(std::to_string(i)));
    ASSERT_EQ(idx, i);
    TTdbRelation* r = FCat->GetRelation(idx);
    // Fake cursors are added until the relation has two accessors. Because the catalog's default
    // accessor already counts as one, normally only slot i*2-2 is used.
    for (int k = 0; r->ClientAccessors().size() < 2; ++k) r->AddAccessor(&cursors[i * 2 - 2 + k]);
  }
  EXPECT_EQ(Open(u"t255"), -94);
  EXPECT_EQ(LastReason(), -94);
  // With no output buffers the call itself returns 0, although the recorded code is -94.
  EXPECT_EQ(TdbSessGetLastError(FHdl, nullptr, nullptr, 0), 0);

  // An unused temporary table is deleted and its index taken.
  TTdbRelation* r = FCat->GetRelation(7);
  while (r->ClientAccessors().size() > 1) r->RemoveAccessor(r->ClientAccessors().back());
  // Relation 7 now has only its default accessor and is temporary, so opening t255 deletes its
  // file and reuses index 7.
  r->SetTemporary(true);
  EXPECT_EQ(Open(u"t255"), 7);
  EXPECT_FALSE(Exists("t7.tdbt"));
  // Every remaining fake cursor is detached before the vector is destroyed. The membership check
  // skips relations that no longer hold it, such as the t255 relation now at index 7.
  for (int i = 1; i <= kTables; ++i) {
    TTdbRelation* o = FCat->GetRelation(static_cast<int16_t>(i));
    for (FakeCursor* c : {&cursors[i * 2 - 2], &cursors[i * 2 - 1]})
      if (o && std::count(o->ClientAccessors().begin(), o->ClientAccessors().end(), c))
        o->RemoveAccessor(c);
  }
}

TEST_F(Catalog, CreateTableLevelsAndNames) {
  struct Case {
    std::u16string Path;
    int16_t Level;
    int16_t Result;
    const char* File;  // what appears, "" for nothing
  };
  // Levels 0 and 7 both yield a .tdbt file. A blank in the name is refused at level 3 but accepted
  // at level 6. A "~" name at level 3 yields .dat. An extension that does not match the level
  // gives -58, and a name that already exists gives -72.
  const Case cases[] = {
      {u"nullstufe", 0, 0, "nullstufe.tdbt"},
      {u"siebenstufe", 7, 0, "siebenstufe.tdbt"},
      {u"mit blank", 3, -173, ""},
      {u"~temp", 3, 0, "~temp.dat"},
      {u"mit blank", 6, 0, "mit blank.tdbt"},
      {u"alt.tdbt", 5, -58, ""},
      {u"neu.dat", 6, -58, ""},
      {u"beziehung.rel", 4, 0, "beziehung.rel"},
      {u"3d", 2, -173, ""},
      {u"nullstufe", 6, -72, ""},  // exists
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Create(c.Path, c.Level), c.Result) << plat::ToUtf8(c.Path) << " " << c.Level;
    if (*c.File) {
      EXPECT_TRUE(Exists(c.File)) << c.File;
    }
  }
  // The refused level-3 "mit blank" attempt left no .dat file behind.
  EXPECT_FALSE(Exists("mit blank.dat"));
  int16_t idx = Open(u"nullstufe");
  ASSERT_GT(idx, 0);
  EXPECT_EQ(FCat->GetBaseTable(idx)->Level(), 6);
  // An open table is refused with -35, the same code as a second open, rather than -72.
  EXPECT_EQ(Create(u"nullstufe"), -35);  // open

  TTdbCreateTableArgs none;
  none.StoragePath = u"leer";
  // A table with no columns gives -117, and an unknown collation gives -138; neither leaves a
  // file.
  EXPECT_EQ(FCat->CreateTable(none), -117);
  TTdbCreateTableArgs bad;
  bad.StoragePath = u"sortiert";
  bad.ColumnDefs = Columns(6);
  bad.Collation = u"xx-NOWHERE";
  EXPECT_EQ(FCat->CreateTable(bad), -138);
  EXPECT_FALSE(Exists("leer.tdbt") || Exists("sortiert.tdbt"));
}

// An index is a file beside the data file, its name read back from the
// header: a name that would not be read back is refused before any file.
TEST_F(Catalog, CreateTableRefusesIndexNamesThatAreNoBareFileNames) {
  // Each index definition pairs an index name with a column. A bad second name fails the whole
  // call with -176 before even the table file is written, while a good name yields
  // "table!index.tdbi".
  TTdbCreateTableArgs a;
  a.StoragePath = u"mitindex";
  a.ColumnDefs = Columns(6);
  a.Capacity = 1000;
  for (const char16_t* name : {u"../Weg", u"Unter/Weg", u"Was?"}) {
    a.IndexDefs = {{u"Gut", u"Name"}, {name, u"Name"}};
    EXPECT_EQ(FCat->CreateTable(a), -176) << plat::ToUtf8(name);
    EXPECT_FALSE(Exists("mitindex.tdbt"));
  }
  a.IndexDefs = {{u"Gut", u"Name"}};
  ASSERT_EQ(FCat->CreateTable(a), 0);
  EXPECT_TRUE(Exists("mitindex!Gut.tdbi"));
  EXPECT_GT(Open(u"mitindex"), 0);
}

// Opening without a key fails with -38. The callback then supplies keys until one works or it
// declines.
TEST_F(Catalog, WrongTableKeyAsksThePasswordCallbackUntilItGivesUp) {
  ASSERT_EQ(Create(u"geheim", 6, false, temBlowfish, u"Sesam"), 0);
  EXPECT_EQ(Open(u"geheim"), -38);
  EXPECT_EQ(LastReason(), -38);

  // The lambda must be captureless to pass as the callback, so its state lives in statics, which
  // are reset before each use.
  static int calls;
  static std::u16string lastTable;
  calls = 0;
  TdbSessSetPasswordCallback(
      FHdl, [](int16_t, const char16_t* Table, char16_t* Password) -> int16_t {
        ++calls;
        lastTable = Table;
        // The buffer arrives full of 'XX' characters and a terminator.
        if (Password[0] != 0x5858 || Password[254] != 0x5858 || Password[255] != 0) return 9;
        // Two wrong answers and then the right one: the catalog keeps asking, giving 3 calls.
        const std::u16string answer = calls < 3 ? u"falsch" : u"Sesam";
        std::copy(answer.begin(), answer.end(), Password);
        Password[answer.size()] = 0;
        return 0;
      });
  const int16_t idx = FCat->TryOpenTable(u"geheim", u"", 15, true, false);
  EXPECT_GT(idx, 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(lastTable, u"geheim");
  // Closing the table makes the following TryOpenTable calls open it afresh and ask for the key
  // again.
  ASSERT_EQ(FCat->TryCloseRelation(idx, true, true), 0);

  // A callback that returns 1 gives up, so the open fails with -38 after a single call. An
  // explicit key then opens the table without help.
  TdbSessSetPasswordCallback(FHdl, [](int16_t, const char16_t*, char16_t*) -> int16_t {
    ++calls;
    return 1;
  });
  calls = 0;
  EXPECT_EQ(FCat->TryOpenTable(u"geheim", u"", 15, true, false), -38);
  EXPECT_EQ(calls, 1);
  EXPECT_GT(FCat->TryOpenTable(u"geheim", u"Sesam", 15, true, false), 0);
}

TEST_F(Catalog, DeleteTableTakesItsFilesAndRenameMovesThem) {
  ASSERT_EQ(Create(u"alt", 6, true), 0);
  int16_t idx = Open(u"alt");
  ASSERT_GT(idx, 0);
  ASSERT_EQ(Append(idx, u"eins"), 1);
  // Renaming moves the file, and the table stays open under the new name with its one record.
  ASSERT_EQ(TdbSessRenameTable(FHdl, u"alt", u"neu", u""), 0);
  EXPECT_FALSE(Exists("alt.tdbt"));
  EXPECT_TRUE(Exists("neu.tdbt"));
  idx = FCat->FindRltnIdx(u"neu");  // open again under the new name
  ASSERT_GT(idx, 0);
  EXPECT_EQ(FCat->GetRelation(idx)->RecordCount(), 1);
  EXPECT_EQ(FCat->FindRltnIdx(u"alt"), 0);

  ASSERT_EQ(Create(u"daneben", 6), 0);
  ASSERT_GT(Open(u"daneben"), 0);
  // Renaming onto a name that is open gives -35.
  EXPECT_EQ(FCat->RenameTable(u"neu", u"daneben", u""), -35);

  std::vector<std::u16string> files;
  // The file names are taken while the table exists, so each can be checked after the delete.
  FCat->GetBaseTable(idx)->GetFileNames(files);
  ASSERT_GE(files.size(), 1u);
  EXPECT_EQ(TdbSessDeleteTable(FHdl, u"neu", u""), 0);
  EXPECT_EQ(FCat->FindRltnIdx(u"neu"), 0);
  for (const auto& f : files) EXPECT_FALSE(Exists(plat::ToUtf8(f))) << plat::ToUtf8(f);
  EXPECT_FALSE(Exists("neu.tdbl"));
  // A second delete finds nothing and gives -51.
  EXPECT_EQ(TdbSessDeleteTable(FHdl, u"neu", u""), -51);
}

TEST_F(Catalog, DeleteTableRefusesATableAnotherSessionHasOpen) {
  ASSERT_EQ(Create(u"t"), 0);
  const int16_t other = TdbCreateSession(u"");
  ASSERT_EQ(TdbSessOpenDb(other, FFolder.c_str(), u"", u"", 4096, 0), 0);
  TTdbCatalog* oc = TdbSessionCatalog(other);
  ASSERT_GT(oc->OpenTable(u"t", u"", 15, true, false, false), 0);
  // The call returns -51 while the session's last reason is -103. Once the other session is gone,
  // the delete succeeds.
  EXPECT_EQ(TdbSessDeleteTable(FHdl, u"t", u""), -51);
  EXPECT_EQ(LastReason(), -103);
  EXPECT_TRUE(Exists("t.tdbt"));
  TdbSessDelete(other);
  EXPECT_EQ(TdbSessDeleteTable(FHdl, u"t", u""), 0);
  EXPECT_FALSE(Exists("t.tdbt"));
}

// Closing the database empties the catalog, invalidates every relation handle in the global list,
// and leaves no .tdbl lock file.
TEST_F(Catalog, ClosingLeavesNoRelationHandleBehind) {
  std::vector<int16_t> handles;
  for (const char16_t* n : {u"a", u"b", u"c"}) {
    ASSERT_EQ(Create(n), 0);
    const int16_t idx = Open(n);
    ASSERT_GT(idx, 0);
    handles.push_back(FCat->CalcRltnHdl(idx));
  }
  for (int16_t h : handles) EXPECT_TRUE(TRelationList::Instance().IsValidRltnHdl(h));
  ASSERT_EQ(TdbSessCloseDb(FHdl), 0);
  EXPECT_FALSE(FCat->IsOpen());
  EXPECT_EQ(FCat->GetRelationCount(), 0);
  for (int16_t h : handles) EXPECT_EQ(TRelationList::Instance().GetRelation(h), nullptr);
  EXPECT_FALSE(Exists("a.tdbl") || Exists("b.tdbl") || Exists("c.tdbl"));
}

// Table a has two fake cursors beside its default accessor, so CloseUnneededTables closes only b.
// Closing a directly gives -175 until the cursors are removed.
TEST_F(Catalog, CloseUnneededTablesKeepsTablesInUse) {
  for (const char16_t* n : {u"a", u"b"}) ASSERT_EQ(Create(n), 0);
  const int16_t a = Open(u"a");
  const int16_t b = Open(u"b");
  FakeCursor c1, c2;
  TTdbRelation* ra = FCat->GetRelation(a);
  ra->AddAccessor(&c1);
  ra->AddAccessor(&c2);
  EXPECT_EQ(TdbSessCloseUnneededTables(FHdl), 0);
  EXPECT_EQ(FCat->GetRelation(b), nullptr);
  ASSERT_EQ(FCat->GetRelation(a), ra);
  EXPECT_EQ(FCat->TryCloseRelation(a, true, true), -175);
  EXPECT_EQ(LastReason(), -175);
  ra->RemoveAccessor(&c1);
  ra->RemoveAccessor(&c2);
  EXPECT_EQ(FCat->TryCloseRelation(a, true, true), 0);
}

// The backup opens every table in the folder (the relation count becomes 2 though only a was
// opened) and copies each file byte for byte, without lock files.
TEST_F(Catalog, BackupCopiesEveryTableIntoANewFolder) {
  ASSERT_EQ(Create(u"a", 6, true), 0);
  ASSERT_EQ(Create(u"b.dat", 5), 0);
  const int16_t a = Open(u"a");
  ASSERT_EQ(Append(a, u"eins"), 1);
  const std::u16string target = U(FDir.File("sicherung"));
  ASSERT_EQ(TdbSessBackupDatabase(FHdl, 0, target.c_str()), 0);
  EXPECT_EQ(FCat->GetRelationCount(), 2);  // every table was opened
  for (const char* f : {"a.tdbt", "b.dat"}) {
    const std::string copy = tdbtest::ReadFileBytes(FDir.File(std::string("sicherung/") + f));
    EXPECT_FALSE(copy.empty()) << f;
    EXPECT_TRUE(copy == tdbtest::ReadFileBytes(FDir.File(std::string("db/") + f))) << f;
  }
  EXPECT_FALSE(fs::exists(FDir.File("sicherung/a.tdbl")));
  // A target that exists fails with -100, and -72 is recorded as the reason.
  EXPECT_EQ(TdbSessBackupDatabase(FHdl, 0, target.c_str()), -100);  // exists
  EXPECT_EQ(LastReason(), -72);
  // The read locks went back: another session may write.
  const int16_t other = TdbCreateSession(u"");
  ASSERT_EQ(TdbSessOpenDb(other, FFolder.c_str(), u"", u"", 4096, 0), 0);
  TTdbCatalog* oc = TdbSessionCatalog(other);
  const int16_t oa = oc->OpenTable(u"a", u"", 15, true, false, false);
  ASSERT_GT(oa, 0);
  // A second session can take the write lock on a, so the backup released the read locks it took.
  EXPECT_EQ(oc->GetBaseTable(oa)->BeginWrite(true), 0);
  oc->GetBaseTable(oa)->EndWrite();
  TdbSessDelete(other);
}

// Deleting the database removes the files in its folder, including non-table files, but keeps
// subfolders and their contents. The session stays closed.
TEST_F(Catalog, DeleteDatabaseEmptiesTheFolderButKeepsFoldersInIt) {
  ASSERT_EQ(Create(u"a", 6, true), 0);
  ASSERT_EQ(Create(u"b.dat", 5), 0);
  tdbtest::WriteFileBytes(FDir.File("db/note.txt"), "x");
  fs::create_directory(FDir.File("db/sub"));
  tdbtest::WriteFileBytes(FDir.File("db/sub/keep.dat"), "x");
  ASSERT_EQ(TdbSessCloseDb(FHdl), 0);
  EXPECT_EQ(TdbSessDeleteDatabase(FHdl, FFolder.c_str(), u""), 0);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(FDir.Path() / "db"))
    left.push_back(tdbtest::Utf8(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.dat", "sub"}));
  EXPECT_FALSE(TdbLocalSession(FHdl)->GetIsOpen());
  // Nothing there: the open fails and nothing is deleted.
  EXPECT_EQ(TdbSessDeleteDatabase(FHdl, U(FDir.File("gone")).c_str(), u""), -51);
  EXPECT_TRUE(fs::exists(FDir.File("db/sub/keep.dat")));
}

}  // namespace

namespace {

// The static_cast assumes that CreateColumnDef returns a TTdbAdlColumnDef for the relation and
// link types used here; LinkedTable names the table the column points to.
std::unique_ptr<TTdbColumnDef> AdlColumn(const std::u16string& Name, int16_t Type,
                                         const std::u16string& Target) {
  auto c = CreateColumnDef(Name, TTdbDataType::GetDataType(Type, false, 6), 0);
  static_cast<TTdbAdlColumnDef&>(*c).LinkedTable = Target;
  return c;
}

// A relation column creates its own table "owner!rel_column.tdbt" at creation time, yet creation
// opens no table.
TEST_F(Catalog, RelationColumnsBringTheirRelationTablesAlong) {
  ASSERT_EQ(Create(u"Person", 6, true), 0);
  TTdbCreateTableArgs a;
  a.StoragePath = u"Kunde";
  a.ColumnDefs = Columns(6, true);
  a.ColumnDefs.Add(AdlColumn(u"Betreuer", tctRelation, u"Person"));
  a.ColumnDefs.Add(AdlColumn(u"Werber", tctLink, u"Person"));
  ASSERT_EQ(FCat->CreateTable(a), 0);
  ASSERT_TRUE(Exists("Kunde!rel_Betreuer.tdbt"));
  EXPECT_EQ(FCat->GetRelationCount(), 0);  // a new table stays closed
  // A relation table exists already: refused.
  a.StoragePath = u"Kunde2";
  tdbtest::WriteFileBytes(FDir.File("db/Kunde2!rel_Betreuer.tdbt"), "x");
  // A relation table file that already exists fails the create with -72.
  EXPECT_EQ(FCat->CreateTable(a), -72);
  // Relation columns need a record id.
  a.StoragePath = u"Kunde3";
  a.ColumnDefs.Delete(0);
  // Deleting column 0 removes the record-id column, and without it relation columns are refused
  // with -64.
  EXPECT_EQ(FCat->CreateTable(a), -64);

  // Opening the owner opens the linked table and the relation table; the
  // static links tie them together.
  const int16_t k = Open(u"Kunde");
  ASSERT_GT(k, 0);
  const int16_t p = FCat->FindRltnIdx(u"Person");
  const int16_t rel = FCat->FindRltnIdx(u"Kunde!rel_Betreuer");
  ASSERT_GT(p, 0);
  ASSERT_GT(rel, 0);
  TTdbRelation* rt = FCat->GetRelation(rel);
  EXPECT_EQ(rt->ColumnCount(), 2);
  EXPECT_EQ(rt->GetFieldName(1), u"O-Kunde");
  EXPECT_EQ(rt->GetFieldName(2), u"R-Person");
  // Links are listed in column order: the relation column goes through the relation table, and the
  // link column points directly at Person.
  const auto links = FCat->AdlModel().LinksFrom(k);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(links[0].IsRelation);
  EXPECT_EQ(links[0].RelTableIdx, rel);
  EXPECT_EQ(links[0].ToIdx, p);
  EXPECT_FALSE(links[1].IsRelation);
  EXPECT_EQ(links[1].ToIdx, p);

  // The relation table belongs to its open owner.
  EXPECT_EQ(FCat->TryCloseRelation(rel, true, true), -175);
  EXPECT_EQ(FCat->GetRelation(rel), rt);
  // Closing the owner with its relation fields takes the relation table too.
  ASSERT_EQ(FCat->TryCloseRelation(k, true, true), 0);
  EXPECT_EQ(FCat->FindRltnIdx(u"Kunde!rel_Betreuer"), 0);
  EXPECT_GT(FCat->FindRltnIdx(u"Person"), 0);

  // Deleting the owner deletes the relation table, not the related table.
  EXPECT_EQ(TdbSessDeleteTable(FHdl, u"Kunde", u""), 0);
  EXPECT_FALSE(Exists("Kunde.tdbt"));
  EXPECT_FALSE(Exists("Kunde!rel_Betreuer.tdbt"));
  EXPECT_TRUE(Exists("Person.tdbt"));
}

// Management level 1 creates a managed database. Its system tables open with it at indices 1 and
// 2, and a new table is registered only through AddTable.
TEST_F(Catalog, ManagedDatabaseRegistersAddedTablesAndOpensThemAll) {
  const std::u16string loc = U(FDir.File("verwaltet"));
  ASSERT_EQ(TdbSessCloseDb(FHdl), 0);
  ASSERT_EQ(TdbSessCreateDatabase(FHdl, 0, loc.c_str(), 1, 0, u""), 0);
  ASSERT_EQ(TdbSessOpenDb(FHdl, loc.c_str(), u"", u"", 4096, 0), 0);
  FCat = TdbSessionCatalog(FHdl);
  EXPECT_EQ(FCat->FManagementLevel, tmlManaged);
  EXPECT_EQ(FCat->FindRltnIdx(u"sys_UserTables"), 1);
  EXPECT_EQ(FCat->FindRltnIdx(u"sys_UserColumns"), 2);
  ASSERT_EQ(Create(u"Kunde", 6, true), 0);
  ASSERT_GT(FCat->AddTable(u"Kunde", u"", 15, false), 0);
  std::vector<std::u16string> names;
  FCat->GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Kunde"});
  // sys_UserColumns holds one row for each of Kunde's two columns, Id and Name.
  EXPECT_EQ(FCat->GetRelation(2)->RecordCount(), 2);  // one row per column

  // Opening the database again opens every registered table.
  ASSERT_EQ(TdbSessCloseDb(FHdl), 0);
  ASSERT_EQ(TdbSessOpenDb(FHdl, loc.c_str(), u"", u"", 4096, 0), 0);
  // The reopen opened the registered table after the two system tables, so its index is above 2.
  EXPECT_GT(FCat->FindRltnIdx(u"Kunde"), 2);
  // Removing forgets the registration but keeps the files.
  EXPECT_EQ(FCat->RemoveTable(u"Kunde"), 0);
  names.clear();
  FCat->GetTableNames(names);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(FCat->GetRelation(2)->RecordCount(), 0);
  EXPECT_TRUE(fs::exists(FDir.File("verwaltet/Kunde.tdbt")));
}

}  // namespace

namespace {

// The same nullable primary-key column is created at levels 5 and 6: it stays nullable at level 5
// and loses that flag at level 6.
TEST_F(Catalog, PrimaryKeyColumnsHoldNoNullFromLevelSix) {
  for (int16_t level : {int16_t(5), int16_t(6)}) {
    TTdbCreateTableArgs a;
    a.StoragePath = level == 6 ? u"sechs" : u"fuenf.dat";
    a.Level = level;
    a.ColumnDefs.Add(
        CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctInt16, true, level), cdoNullable));
    a.KeyDefs = {{true, u"", u"Nr"}};
    ASSERT_EQ(FCat->CreateTable(a), 0) << level;
    const int16_t idx = Open(a.StoragePath);
    ASSERT_GT(idx, 0);
    EXPECT_EQ(FCat->GetRelation(idx)->GetColumnDef(1)->IsNullable(), level < 6) << level;
  }
}

// The private folder is set through the session's net parameters. The temporary table is created
// there under "Sort_" plus eight characters plus ".tdbt", with rights 0x109.
TEST_F(Catalog, TemporaryTableLivesInThePrivateFolderAndGoesWhenClosed) {
  const std::string priv = FDir.File("privat");
  fs::create_directory(tdbtest::PathOf(priv));
  TTdbNetParams p{};
  ASSERT_EQ(TdbSessGetDefaultNetParams(FHdl, &p), 0);
  const std::u16string privU = U(priv);
  std::copy(privU.begin(), privU.end(), p.PrivateDir);
  ASSERT_EQ(TdbSessSetNetParams(FHdl, &p), 0);

  const int16_t idx = FCat->CreateAndOpenTempTable(u"Sort", Columns(6));
  ASSERT_GT(idx, 0);
  TTdbBaseTable* t = FCat->GetBaseTable(idx);
  EXPECT_TRUE(t->Temporary());
  EXPECT_EQ(t->Rights(), 0x109);
  const std::u16string file = t->FileName();
  const std::u16string prefix = privU + kSep + u"Sort_";
  ASSERT_EQ(file.substr(0, prefix.size()), prefix);
  EXPECT_EQ(file.size(), prefix.size() + 8 + 5);  // 8 letters and ".tdbt"
  EXPECT_TRUE(fs::exists(tdbtest::PathOf(plat::ToUtf8(file))));
  ASSERT_EQ(Append(idx, u"eins"), 1);

  // Closing the temporary table deletes its file, leaving the private folder empty.
  EXPECT_EQ(FCat->TryCloseRelation(idx, true, true), 0);
  EXPECT_EQ(FCat->GetRelation(idx), nullptr);
  EXPECT_TRUE(fs::is_empty(tdbtest::PathOf(priv)));
}

}  // namespace

namespace {

TEST_F(Catalog, ForeignKeysNeedTheirParentAndFollowItsChanges) {
  TTdbCreateTableArgs land;
  land.StoragePath = u"Land";
  land.ColumnDefs.Add(CreateStringColumnDef(u"Code", tctString, 3, false, u"", 6, 0));
  land.KeyDefs = {{true, u"", u"Code"}};
  ASSERT_EQ(FCat->CreateTable(land), 0);

  // Each child table has a nullable Land column that references Land.Code. Key changes cascade,
  // and OnDelete chooses between rejecting and cascading a parent delete.
  auto child = [](const std::u16string& Name, uint8_t OnDelete) {
    TTdbCreateTableArgs a;
    a.StoragePath = Name;
    a.ColumnDefs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
    a.ColumnDefs.Add(CreateStringColumnDef(u"Land", tctString, 3, true, u"", 6, cdoNullable));
    TTdbForeignKeyDef fk;
    fk.Columns = u"Land";
    fk.ParentTable = u"Land";
    fk.ParentColumns = u"Code";
    fk.DeleteAction = OnDelete;
    fk.UpdateAction = tiaCascade;
    a.ForeignKeyDefs = {fk};
    return a;
  };
  // A foreign key is checked against its parent at creation, so the create fails with -88 until
  // Land is open.
  EXPECT_EQ(FCat->CreateTable(child(u"Kunde", tiaReject)), -88);  // the parent must be open
  const int16_t l = Open(u"Land");
  ASSERT_GT(l, 0);
  ASSERT_EQ(FCat->CreateTable(child(u"Kunde", tiaReject)), 0);
  ASSERT_EQ(FCat->CreateTable(child(u"Auftrag", tiaCascade)), 0);
  const int16_t k = Open(u"Kunde");
  const int16_t a = Open(u"Auftrag");
  ASSERT_GT(k, 0);
  ASSERT_GT(a, 0);
  // An unnamed foreign key is given the name FK1.
  EXPECT_EQ(FCat->GetRelation(k)->ForeignKeys().at(0).Name, u"FK1");

  TTdbRelation& lr = *FCat->GetRelation(l);
  TTdbRelation& kr = *FCat->GetRelation(k);
  TTdbRelation& ar = *FCat->GetRelation(a);
  auto add = [](TTdbRelation& R, const std::vector<std::pair<int32_t, std::u16string>>& Values) {
    std::vector<uint8_t> rec(static_cast<size_t>(R.RecordSize()));
    R.InitRecord(rec.data(), true);
    for (const auto& [f, v] : Values) R.SetAsStringW(rec.data(), f, v);
    return R.AppendRecord(rec.data());
  };
  auto text = [](TTdbRelation& R, int32_t RecNo, int32_t Field) {
    std::vector<uint8_t> rec(static_cast<size_t>(R.RecordSize()));
    R.ReadRecord(RecNo, rec.data());
    std::u16string s;
    // A field with no value comes back as "<null>", so a null can be told apart from an empty
    // string.
    return R.GetAsStringW(rec.data(), Field, s) ? s : u"<null>";
  };
  ASSERT_EQ(add(lr, {{1, u"DE"}}), 1);
  EXPECT_EQ(add(kr, {{1, u"Anna"}, {2, u"DE"}}), 1);
  // A key with no parent row is refused with -179, while a record whose key is null needs no
  // parent.
  EXPECT_EQ(add(kr, {{1, u"Bert"}, {2, u"FR"}}), -179);
  EXPECT_EQ(LastReason(), -179);
  EXPECT_EQ(add(kr, {{1, u"Cora"}}), 2);  // no key: no parent needed
  EXPECT_EQ(add(ar, {{1, u"A-1"}, {2, u"DE"}}), 1);

  // A rejecting rule keeps the parent.
  EXPECT_EQ(lr.DeleteRecord(1), -180);
  EXPECT_EQ(lr.RecordCount(), 1);
  // A changed key reaches the children.
  std::vector<uint8_t> rec(static_cast<size_t>(lr.RecordSize()));
  ASSERT_EQ(lr.ReadRecord(1, rec.data()), 0);
  lr.SetAsStringW(rec.data(), 1, u"AT");
  ASSERT_EQ(lr.ReplaceRecord(1, rec.data()), 0);
  // The new key AT reaches the referencing records of both children. Cora's null key stays null.
  EXPECT_EQ(text(kr, 1, 2), u"AT");
  EXPECT_EQ(text(kr, 2, 2), u"<null>");
  EXPECT_EQ(text(ar, 1, 2), u"AT");
  // Once no rejecting child is left, a cascading one goes with its parent.
  ASSERT_EQ(kr.DeleteRecord(1), 0);
  ASSERT_EQ(lr.DeleteRecord(1), 0);
  EXPECT_EQ(ar.RecordCount(), 0);
  EXPECT_EQ(kr.RecordCount(), 1);
}

}  // namespace

namespace {

TEST_F(Catalog, ManagedDatabaseOpensOnlyWithItsKeyAndMayBeTriedAgain) {
  const std::u16string loc = U(FDir.File("geschuetzt"));
  ASSERT_EQ(TdbSessCloseDb(FHdl), 0);
  ASSERT_EQ(TdbSessCreateDatabase(FHdl, 0, loc.c_str(), 1, temBlowfish, u"Sesam"), 0);
  // A wrong key fails the open with -58 and records -38. Neither the session nor the catalog stays
  // open, so the same handle can be opened again with the right key.
  EXPECT_EQ(TdbSessOpenDb(FHdl, loc.c_str(), u"", u"falsch", 4096, 0), -58);
  EXPECT_EQ(LastReason(), -38);
  EXPECT_FALSE(TdbLocalSession(FHdl)->GetIsOpen());
  EXPECT_FALSE(FCat->IsOpen());
  ASSERT_EQ(TdbSessOpenDb(FHdl, loc.c_str(), u"", u"Sesam", 4096, 0), 0);
  EXPECT_TRUE(FCat->IsOpen());
  TTdbDatabaseInfo info{};
  ASSERT_EQ(TdbSessGetDbInfo(FHdl, &info), 0);
  EXPECT_EQ(info.ManagementLevel, 1);
  EXPECT_EQ(info.EncryptionMethod, temBlowfish);
  // New tables take the database's method and key.
  ASSERT_EQ(Create(u"Kunde"), 0);
  const int16_t k = Open(u"Kunde");
  ASSERT_GT(k, 0);
  // The table takes the database's method, reported through the cryptor's own enum as emBlowfish.
  EXPECT_EQ(FCat->GetBaseTable(k)->Cryptor().EncryptionMethod(), emBlowfish);
}

// A folder that may be read but not written (read-only media and shares)
// takes no lock file, so a managed database, whose system tables open with
// the database, cannot open shared; it says "not found or access denied"
// (-58) and opens exclusive and read-only, which needs no lock file. An
// unmanaged one opens shared all the same: only its control file is missing.
TEST_F(Catalog, ReadOnlyFolderOpensManagedDatabasesOnlyExclusiveAndReadOnly) {
  struct Case {
    const char* Name;
    bool Managed;
    uint16_t Attributes;
    int16_t Result;
    int16_t Reason;  // recorded when Result is not 0
  };
  // Managed databases fail with -58 (reason -37) unless opened read-only and exclusive; an
  // unmanaged folder opens shared.
  const Case cases[] = {
      {"verwaltet-geteilt", true, 0, -58, -37},
      {"verwaltet-nurlesen", true, kTdbOpenReadOnly, -58, -37},
      {"verwaltet-exklusiv", true, kTdbOpenReadOnly | kTdbOpenExclusive, 0, 0},
      {"frei-geteilt", false, 0, 0, 0},
  };
  ASSERT_EQ(TdbSessCloseDb(FHdl), 0);
  // Each case gets a fresh folder, a managed database or a plain folder, and its listing is taken
  // before the folder is made read-only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string loc = U(FDir.File(c.Name));
    if (c.Managed) {
      ASSERT_EQ(TdbSessCreateDatabase(FHdl, 0, loc.c_str(), 1, temBlowfish, u"Sesam"), 0);
    } else {
      ASSERT_TRUE(fs::create_directory(FDir.File(c.Name)));
    }
    const auto before = Listing(FDir.File(c.Name));
    {
      // The folder is read-only only within this block; the database is closed before the block
      // ends.
      tdbtest::ReadOnlyFolder readOnly(loc);
      ASSERT_TRUE(readOnly.Registered());
      EXPECT_EQ(TdbSessOpenDb(FHdl, loc.c_str(), u"", u"Sesam", 4096, c.Attributes), c.Result);
      if (c.Result == 0) {
        EXPECT_TRUE(FCat->IsOpen());
        EXPECT_EQ(FCat->FManagementLevel, c.Managed ? tmlManaged : tmlUnmanaged);
        if (c.Managed) {
          TTdbBaseTable* t = FCat->GetBaseTable(1);
          ASSERT_NE(t, nullptr);
          EXPECT_EQ(t->StdName(), u"sys_UserTables");
          EXPECT_TRUE(t->ReadOnly());
          // The system table opened with the exclusive right bit set, read-only, and empty.
          EXPECT_EQ(t->Rights() & kTdbRightExclusive, kTdbRightExclusive);
          EXPECT_EQ(t->RecordCount(), 0);
        }
      } else {
        EXPECT_EQ(LastReason(), c.Reason);
        EXPECT_FALSE(TdbLocalSession(FHdl)->GetIsOpen());
      }
      ASSERT_EQ(TdbSessCloseDb(FHdl), 0);
    }
    // The listing after the block equals the one before, so no open, failed or not, wrote a file.
    EXPECT_EQ(Listing(FDir.File(c.Name)), before) << "nothing written";
  }
}

}  // namespace

namespace {

// Reads records 1..RecordCount and turns every field 1..ColumnCount into a string, giving one row
// of text per record.
std::vector<std::vector<std::u16string>> Rows(TTdbRelation& R) {
  std::vector<std::vector<std::u16string>> out;
  std::vector<uint8_t> rec(static_cast<size_t>(R.RecordSize()));
  for (int32_t i = 1; i <= R.RecordCount(); ++i) {
    EXPECT_EQ(R.ReadRecord(i, rec.data()), 0);
    std::vector<std::u16string> row;
    for (int32_t f = 1; f <= R.ColumnCount(); ++f) {
      std::u16string s;
      R.GetAsStringW(rec.data(), f, s);
      row.push_back(s);
    }
    out.push_back(row);
  }
  return out;
}

// In an unmanaged database the sys_ names open read-only views built from the tables the catalog
// has added. Their names are matched regardless of case and reported in their standard spelling.
TEST_F(Catalog, UnmanagedDatabaseShowsItsOpenTablesThroughSystemViews) {
  TTdbCreateTableArgs a;
  a.StoragePath = u"Kunde";
  a.ColumnDefs = Columns(6, true);
  a.KeyDefs = {{true, u"", u"Name"}};
  a.CheckDefs = {{u"", u"Name <> ''"}};
  ASSERT_EQ(FCat->CreateTable(a), 0);
  ASSERT_GT(FCat->AddTable(u"Kunde", u"", 15, false), 0);

  const int16_t tables = Open(u"SYS_USERTABLES");
  ASSERT_GT(tables, 0);
  TTdbRelation& t = *FCat->GetRelation(tables);
  EXPECT_EQ(t.StdName(), u"sys_UserTables");
  ASSERT_EQ(Rows(t).size(), 1u);
  EXPECT_EQ(Rows(t)[0][0], u"Kunde");
  // The view's third column is empty for Kunde here although Kunde has a primary key.
  EXPECT_EQ(Rows(t)[0][2], u"");  // no key shown
  EXPECT_NE(FCat->GetAccessor(tables), nullptr);

  const int16_t columns = Open(u"sys_UserColumns");
  ASSERT_GT(columns, 0);
  const auto cols = Rows(*FCat->GetRelation(columns));
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0][1], u"Id");
  EXPECT_EQ(cols[0][2], u"9");
  EXPECT_EQ(cols[1][1], u"Name");

  const int16_t constraints = Open(u"sys_UserTableConstraints");
  ASSERT_GT(constraints, 0);
  const auto cons = Rows(*FCat->GetRelation(constraints));
  // The primary key comes first; the unnamed check is named Check1.
  ASSERT_EQ(cons.size(), 2u);
  EXPECT_EQ(cons[0][2], u"PRIMARY KEY");
  EXPECT_EQ(cons[1][1], u"Check1");
  EXPECT_EQ(cons[1][2], u"CHECK");

  // Views are read-only and never listed; other sys_ names do not exist.
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  // Appending to a view fails with -160. Views are not listed, and an unknown sys_ name gives -37.
  EXPECT_EQ(t.AppendRecord(rec.data()), -160);
  std::vector<std::u16string> names;
  FCat->GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Kunde"});
  EXPECT_EQ(Open(u"sys_Other"), -37);
  // Forgetting a table closes the views, which would show it still.
  EXPECT_EQ(FCat->RemoveTable(u"Kunde"), 0);
  EXPECT_EQ(FCat->FindRltnIdx(u"sys_UserTables"), 0);
  EXPECT_EQ(FCat->GetRelationCount(), 0);
}

}  // namespace
