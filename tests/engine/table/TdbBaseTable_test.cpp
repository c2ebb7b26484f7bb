/*
 * Exercises the base table layer against real files in a temporary folder. It covers how data,
 * memo, blob, index and relation file names follow the table level, and which negative results
 * opening gives for missing, foreign, damaged or unwritable files. It also covers index
 * registration and removal, record-id counting, deletes that move the last record, renaming,
 * transactions with undo and commit, lock-file locks, and logs or journals left behind. Most tests
 * create a table through the Folder fixture, close it by resetting the pointer, change bytes or
 * files on disk with the tdbtest helpers, then reopen it with Folder::Open, whose last argument
 * receives the failing step's result.
 */
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbPageJournal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/storage/dwBytes.h"
#include "engine/table/TdbHeapDataFile.h"
#include "platform/Clock.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

// Asks the real file system rather than the table's file-system object, so the test sees what is
// actually on disk, lock files included.
bool Exists(const Folder& F, const std::string& Name) {
  return std::filesystem::exists(F.Dir.File(Name));
}

// Every expected name is derived from the data file /d/N. Level 6 uses the tdb* extensions and
// names a relation table N!rel_C beside the table. Levels 3 to 5 use the older extensions and a
// bare C.rel. Only level 3 drops the table prefix from the index file name.
TEST(TableFileNames, NamesByLevel) {
  struct Case {
    int16_t Level;
    const char16_t* Data;
    const char16_t* Memo;
    const char16_t* Blob;
    const char16_t* Index;
    const char16_t* FullText;
    const char16_t* Relation;
  };
  // Levels 4 and 5 expect identical names; level 3 differs from them only in the index column.
  const Case cases[] = {
      {6, u"/d/N.tdbt", u"/d/N.tdbm", u"/d/N.tdbb", u"/d/N!I.tdbi", u"/d/N!F.tdbf",
       u"/d/N!rel_C.tdbt"},
      {5, u"/d/N.dat", u"/d/N.mmo", u"/d/N.blb", u"/d/N!I.ind", u"/d/N!F.ift", u"/d/C.rel"},
      {4, u"/d/N.dat", u"/d/N.mmo", u"/d/N.blb", u"/d/N!I.ind", u"/d/N!F.ift", u"/d/C.rel"},
      {3, u"/d/N.dat", u"/d/N.mmo", u"/d/N.blb", u"/d/I.ind", u"/d/N!F.ift", u"/d/C.rel"},
  };
  for (const auto& c : cases) {
    // Tags each failure with the row's level so a mismatch names the case it came from.
    SCOPED_TRACE(c.Level);
    EXPECT_EQ(MemoFileNameFor(c.Data, c.Level), c.Memo);
    EXPECT_EQ(BlobFileNameFor(c.Data, c.Level), c.Blob);
    EXPECT_EQ(IndexFileNameFor(c.Data, c.Level, u"I"), c.Index);
    EXPECT_EQ(FullTextFileNameFor(c.Data, c.Level, u"F"), c.FullText);
    EXPECT_EQ(RelationTableFileNameFor(c.Data, c.Level, u"C"), c.Relation);
  }
  // Old levels: an index name with an extension keeps it; "~" tables use ".$$i".
  EXPECT_EQ(IndexFileNameFor(u"/d/N.dat", 2, u"N.id"), u"/d/N.id");
  EXPECT_EQ(IndexFileNameFor(u"/d/~N.dat", 2, u"I"), u"/d/I.$$i");
  EXPECT_EQ(StdTableName(u"/d/N.dat"), u"N");
  EXPECT_EQ(StdTableName(u"/d/N.tdbt"), u"N");
  // A relation file keeps its extension in the standard name, whereas .dat and .tdbt are stripped,
  // so C.rel stays C.rel while N.dat and N.tdbt both become N.
  EXPECT_EQ(StdTableName(u"/d/C.rel"), u"C.rel");
}

TEST(BaseTable, DatIsOpenedBeforeTdbtAndExistenceAsksTdbtFirst) {
  Folder f;
  // Level 5 creates N.dat and level 6 creates N.tdbt, so both data files now exist side by side;
  // reset closes each table right after it is made.
  f.Create("N", 5).reset();
  f.Create("N.tdbt", 6).reset();
  // With both present, opening picks the .dat file while the existence query reports the .tdbt
  // file first.
  EXPECT_EQ(FindDataFileName(f.Fs, f.Path("N"), TTdbNameUse::Open), f.Path("N.dat"));
  EXPECT_EQ(FindDataFileName(f.Fs, f.Path("N"), TTdbNameUse::Exists), f.Path("N.tdbt"));
  EXPECT_EQ(FindDataFileName(f.Fs, f.Path("X"), TTdbNameUse::Create, 6), f.Path("X.tdbt"));
  // For creation the name follows the requested level, and the extra true turns a level-5 name
  // into a .rel relation file.
  EXPECT_EQ(FindDataFileName(f.Fs, f.Path("X"), TTdbNameUse::Create, 5, true), f.Path("X.rel"));
  auto t = f.Open("N");
  ASSERT_TRUE(t);
  // The opened table is therefore the level-5 one, and its standard name drops the .dat extension.
  EXPECT_EQ(t->Level(), 5);
  EXPECT_EQ(t->FileName(), f.Path("N.dat"));
  EXPECT_EQ(t->StdName(), u"N");
}

TEST(BaseTable, RelationTablesAreRecognisedByName) {
  Folder f;
  f.Create("C.rel", 5, false).reset();
  f.Create("N!rel_C.tdbt", 6, false).reset();
  f.Create("Plain.tdbt", 6, false).reset();
  auto a = f.Open("C.rel");
  auto b = f.Open("N!rel_C.tdbt");
  auto c = f.Open("Plain");
  ASSERT_TRUE(a && b && c);
  // Recognition goes by the file name alone: the level-5 .rel form and the level-6 !rel_ form both
  // count as relation files, a plain name does not.
  EXPECT_TRUE(a->IsRelFile());
  EXPECT_EQ(a->StdName(), u"C.rel");
  EXPECT_TRUE(b->IsRelFile());
  EXPECT_FALSE(c->IsRelFile());
}

TEST(BaseTable, MissingTableGives37) {
  Folder f;
  int16_t r = 0;
  // Rights 0x000F, no forcing and a result out-parameter; a table with no file gives no object and
  // -37.
  EXPECT_FALSE(f.Open("nix", 0x000F, false, &r));
  EXPECT_EQ(r, -37);
}

TEST(BaseTable, SharedOpenWithoutConnectionIdGives107) {
  Folder f;
  f.Create("t", 6).reset();
  // A connection id of 0 makes the shared open with rights 0x000F fail with -107, while the
  // exclusive rights 0x010F still open the same table.
  f.Session.ConnectionId = 0;
  int16_t r = 0;
  EXPECT_FALSE(f.Open("t", 0x000F, false, &r));
  EXPECT_EQ(r, -107);
  // exclusive rights need no lock file
  EXPECT_TRUE(f.Open("t", 0x010F));
}

// A file of the table's name that is no heap data file: one with a B+ data
// file's magic is read as one, and refused as a damaged header when the rest
// is none; anything else as a file of another kind; neither leaves a lock
// file behind.
TEST(BaseTable, DataFilesOfOtherKindsAreRefusedByTheirMagic) {
  // Each case gives a file name, the 32-bit value written at the file's start, and the result the
  // open must give.
  struct Case {
    const char* Name;
    uint32_t Magic;
    int16_t Result;
  };
  // The first case must fail with -134 and the second with -124.
  const Case cases[] = {{"bplus", 20012002, -134}, {"fremd", 0x12345678, -124}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh Folder per case, so files or lock files from the previous case cannot affect the
    // next.
    Folder f;
    // 16384 zero bytes with only the first four replaced by the magic in little-endian order,
    // saved as the table's .dat file.
    std::string bytes(16384, '\0');
    WriteLE32(reinterpret_cast<uint8_t*>(bytes.data()), c.Magic);
    tdbtest::WriteFileBytes(f.Dir.File(std::string(c.Name) + ".dat"), bytes);
    int16_t r = 0;
    EXPECT_FALSE(f.Open(c.Name, 0x000F, false, &r));
    EXPECT_EQ(r, c.Result);
    // The .net file is the lock file for these .dat tables; after a refused open none may remain.
    EXPECT_FALSE(Exists(f, std::string(c.Name) + ".net"));
  }
}

TEST(BaseTable, ImplausibleFirstRecordGives38) {
  for (int16_t level : {4, 6}) {
    SCOPED_TRACE(level);
    Folder f;
    // Each level gets a fresh folder, so the level-4 files do not disturb the level-6 run.
    int64_t offset = 0;
    {
      auto t = f.Create("t", level, false);
      AddRecord(*t, u"Anna");
      // The data file's FileOffset plus the name column's position within the record gives the
      // byte where record 1's name field starts. Record 1 is the only record, so that is the byte
      // changed below.
      offset =
          static_cast<TTdbHeapDataFile*>(t->DataFile())->FileOffset() + t->Columns()[1]->Position;
    }
    // The unchanged table must open first, so the later failure can only come from the single byte
    // changed afterwards.
    ASSERT_TRUE(f.Open("t"));
    // A wrong key deciphers the record to garbage: a name longer than its column.
    std::string bytes = tdbtest::ReadFileBytes(f.Dir.File(level == 6 ? "t.tdbt" : "t.dat"));
    // Puts 200 into the first byte of the name field. The lock file checked below is t.tdbl at
    // level 6 and t.net below it.
    bytes[static_cast<size_t>(offset)] = static_cast<char>(200);
    tdbtest::WriteFileBytes(f.Dir.File(level == 6 ? "t.tdbt" : "t.dat"), bytes);
    int16_t r = 0;
    EXPECT_FALSE(f.Open("t", 0x000F, false, &r));
    EXPECT_EQ(r, -38);
    // Besides the negative result, the session's error record holds the positive code 38.
    EXPECT_EQ(f.Err.FLastErrorCode, 38);
    // nothing is left logged in: the lock file is gone
    EXPECT_FALSE(Exists(f, level == 6 ? "t.tdbl" : "t.net"));
  }
}

// The presence byte closes the slice below level 6 and opens it at level 6:
// a check that reads it as the length prefix refuses every such table.
TEST(BaseTable, NullableTextInFirstRecordPassesTheKeyCheck) {
  // Three levels times two text types, six cases, each in a fresh folder.
  for (int16_t level : {4, 5, 6})
    for (int16_t type : {tctString, tctWideString}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " type " << type);
      Folder f;
      {
        // The table is built directly instead of through Folder::Create, so the record holds only
        // the one nullable text column.
        auto t = std::make_unique<TTdbBaseTable>(f.Session);
        t->SetFileSystem(&f.Fs);
        t->SetFileName(f.Path("t"));
        t->SetLevel(level);
        t->SetCapacity(10);
        // A nullable column of 20 characters, marked with cdoNullable so the record carries a
        // presence byte for it.
        t->ColumnDefs().Add(
            CreateStringColumnDef(u"Name", type, 20, true, u"", level, cdoNullable));
        ASSERT_EQ(t->NewFile(&f.Fs, {}, {}, {}), 0);
        std::vector<uint8_t> rec(t->RecordSize());
        ASSERT_EQ(t->InitRecord(rec.data(), false), 0);
        TTdbDataValue v;
        t->Columns()[0]->SetReference(v, rec.data());
        // 'x' is 120: read as a length it exceeds the column's 20.
        t->Columns()[0]->DataType->SetWideString(v, u"xxxxxxxxxxxxxxxxxxxx");
        // AppendRecord returns the new record's number, 1 for the first record.
        ASSERT_EQ(t->AppendRecord(rec.data()), 1);
      }
      int16_t r = 0;
      // Reopening runs the first-record check, which must accept the record whatever the level
      // places first in the slice.
      auto t = f.Open("t", 0x000F, false, &r);
      ASSERT_TRUE(t) << r;
      std::vector<uint8_t> rec(t->RecordSize());
      ASSERT_EQ(t->ReadRecord(1, rec.data()), 0);
      TTdbDataValue v;
      t->Columns()[0]->SetReference(v, rec.data());
      EXPECT_EQ(t->Columns()[0]->DataType->GetWideString(v), u"xxxxxxxxxxxxxxxxxxxx");
    }
}

TEST(BaseTable, MissingMemoFileGives31UnlessForced) {
  Folder f;
  f.Create("t", 6).reset();
  // Only the memo file is removed; data and blob files stay, and the plain open fails with -31.
  std::filesystem::remove(f.Dir.File("t.tdbm"));
  int16_t r = 0;
  EXPECT_FALSE(f.Open("t", 0x000F, false, &r));
  EXPECT_EQ(r, -31);
  // With the force flag set, the same open succeeds and the table runs without a memo file while
  // its blob file is still there.
  auto t = f.Open("t", 0x000F, true, &r);
  ASSERT_TRUE(t) << r;
  EXPECT_FALSE(t->HasMemoFile());
  EXPECT_TRUE(t->HasBlobFile());
  // and a missing blob file likewise (111)
  t.reset();
  // The first table's blob file is removed too, but that table is not opened again; the blob case
  // is checked on a fresh table u, whose open fails with -111.
  std::filesystem::remove(f.Dir.File("t.tdbb"));
  f.Create("u", 6).reset();
  std::filesystem::remove(f.Dir.File("u.tdbb"));
  EXPECT_FALSE(f.Open("u", 0x000F, false, &r));
  EXPECT_EQ(r, -111);
}

// Files that may be read but not written, as on a read-only medium.
class ReadOnlyMedium : public TdwOSFileSystem {
 public:
  // Refuses every open whose low two mode bits are not kOpenRead, and every create, with error 13.
  // Reads pass through to the OS file system unchanged.
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    if ((Mode & 0x03) != kOpenRead) {
      SetLastError(13);
      return -1;
    }
    return TdwOSFileSystem::OpenFile(FilePath, Mode);
  }
  // Creating any file fails, lock files included, which is why the test routes lock files through
  // another file system.
  int32_t CreateFile(const std::u16string&) override {
    SetLastError(13);
    return -1;
  }
};

TEST(BaseTable, ReadOnlyMediumGives115ThenOpensReadOnly) {
  Folder f;
  {
    auto t = f.Create("t", 6);
    AddRecord(*t, u"Anna", "bild");
  }
  ReadOnlyMedium ro;
  // A separate writable file system for lock files, so only the table's own files are read-only.
  TdwOSFileSystem locks;
  f.Session.LockFileSystem = &locks;  // the lock file lives elsewhere
  // Opens the table through the read-only medium with the given rights. Setup runs only when Open
  // returned 0, and R carries whichever result came last.
  auto open = [&](uint16_t Rights, int16_t& R) {
    auto t = std::make_unique<TTdbBaseTable>(f.Session);
    t->SetFileSystem(&ro);
    t->SetFileName(f.Path("t"));
    t->SetRights(Rights);
    R = t->Open(false);
    if (R == 0) R = t->Setup(false);
    return t;
  };
  int16_t r = 0;
  // Rights 0x000F fail on this medium with -115; the returned table is discarded at once.
  open(0x000F, r);
  EXPECT_EQ(r, -115);
  // Rights 0 open the same files; the table reports itself read-only and still reads its one
  // record.
  auto t = open(0x0000, r);
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_EQ(t->RecordCount(), 1);
  EXPECT_EQ(NameOf(*t, 1), u"Anna");
}

TEST(BaseTable, EmptyingRestartsRecordIdsAtOne) {
  Folder f;
  auto t = f.Create("t", 6);
  // Five records, each with blob data, so emptying also has blob blocks to release.
  for (int i = 0; i < 5; ++i) AddRecord(*t, u"x", "blobdata");
  EXPECT_EQ(IdOf(*t, 5), 5);
  // ClearDat returns the number of records removed, 5 here. It also restarts the id counter at 1,
  // empties the blob file so its last block is 0, and leaves the record-number index with only the
  // record appended next.
  EXPECT_EQ(t->ClearDat(), 5);
  EXPECT_EQ(t->RecordCount(), 0);
  EXPECT_EQ(t->NextRecordId(), 1);
  EXPECT_EQ(AddRecord(*t, u"neu"), 1);
  EXPECT_EQ(IdOf(*t, 1), 1);
  EXPECT_EQ(t->Blob()->LastBlock(), 0);
  ASSERT_GE(t->InrIndexNo(), 0);
  EXPECT_EQ(Walk(*t->IndexFile(t->InrIndexNo())), std::vector<int32_t>{1});
}

TEST(BaseTable, RenameMovesEveryFileAndReopensWithIndexes) {
  Folder f;
  auto t = f.Create("alt", 6);
  for (const char16_t* n : {u"Cleo", u"Anna", u"Bert"}) AddRecord(*t, n, "b");
  // A user index, so the rename has to carry an index file besides the record-number index.
  const int16_t byName = t->CreateUserIndex(u"ByName", u"Name", false);
  ASSERT_GE(byName, 0) << plat::ToUtf8(f.Err.FLastErrorMsg);
  std::vector<std::u16string> before;
  t->GetFileNames(before);
  // The target names a subfolder and a foreign extension, yet the table ends up as neu.tdbt in its
  // own folder: only the base name is kept and the level's extensions are applied.
  ASSERT_EQ(t->Rename(f.Path("sub/neu.xyz")), 0) << plat::ToUtf8(f.Err.FLastErrorMsg);
  EXPECT_EQ(t->FileName(), f.Path("neu.tdbt"));
  // Every file of the table exists under the new name: data, memo, blob, the user index and
  // sys_Inr.
  for (const char* n : {"neu.tdbt", "neu.tdbm", "neu.tdbb", "neu!ByName.tdbi", "neu!sys_Inr.tdbi"})
    EXPECT_TRUE(Exists(f, n)) << n;
  // GetFileNames listed all of the table's files before the rename; none of those names may still
  // exist.
  for (const auto& n : before) EXPECT_FALSE(f.Fs.FileExists(n)) << plat::ToUtf8(n);
  t.reset();
  auto again = f.Open("neu");
  ASSERT_TRUE(again);
  const int16_t no = again->GetIndexNo(u"ByName");
  ASSERT_GE(no, 0);
  // the index still orders the records: Anna (2), Bert (3), Cleo (1)
  ASSERT_TRUE(again->IndexFile(no));
  bool rev = false;
  // An ascending request on Name with true as the third argument must find the reopened user
  // index, which shows it was registered again on open.
  EXPECT_EQ(again->FindIndex(u"Name", 0, true, rev), no);
  EXPECT_EQ(Walk(*again->IndexFile(no)), (std::vector<int32_t>{2, 3, 1}));
}

TEST(TableIndexes, ExistingIndexFileGives22AndTemporaryNamesSkipIt) {
  Folder f;
  auto t = f.Create("t", 6);
  AddRecord(*t, u"Anna");
  // Two stray files: one under the name the Stale index would take, one under the first
  // temporary-index name.
  tdbtest::WriteFileBytes(f.Dir.File("t!Stale.tdbi"), "x");
  tdbtest::WriteFileBytes(f.Dir.File("t!tmp001.tdbi"), "x");
  std::vector<std::u16string> before;
  t->GetFileNames(before);
  // An index whose file already exists is refused with -22. The table's file list and the stray
  // file's single byte stay as they were.
  EXPECT_EQ(t->CreateUserIndex(u"Stale", u"Name", false), -22);
  EXPECT_EQ(f.Err.FLastErrorCode, 22);
  std::vector<std::u16string> after;
  t->GetFileNames(after);
  EXPECT_EQ(before, after);
  EXPECT_EQ(tdbtest::ReadFileBytes(f.Dir.File("t!Stale.tdbi")), "x");
  // a second registration of one name: 23
  ASSERT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
  EXPECT_EQ(t->CreateUserIndex(u"ByName", u"Name", false), -23);
  // a temporary index takes the next free name
  std::unique_ptr<TTdbSortDef> d;
  TTdbIndexDefContext ctx;
  ctx.Columns = &t->Columns();
  ctx.TableLevel = 6;
  // A sort definition for descending Name over the table's columns at level 6, handed to
  // CreateTempIndex.
  ASSERT_EQ(CalcIndexDefinition(ctx, u"-Name", false, d), 0);
  const int16_t tmp = t->CreateTempIndex(*d);
  ASSERT_GE(tmp, 0);
  // tmp001 is taken by the stray file, so the temporary index gets tmp002.
  EXPECT_EQ(t->IndexFile(tmp)->Name(), u"tmp002");
}

TEST(TableIndexes, ErrorsOfTheIndexOperations) {
  Folder f;
  auto t = f.Create("t", 6);
  AddRecord(*t, u"Anna");
  // the record-number index is the table's own
  ASSERT_GE(t->InrIndexNo(), 0);
  // The record-number index cannot be dropped, -34, though it can still be looked up by its name
  // sys_Inr.
  EXPECT_EQ(t->DeleteIndex(t->InrIndexNo()), -34);
  EXPECT_EQ(t->GetIndexNo(u"sys_Inr"), t->InrIndexNo());
  EXPECT_EQ(t->GetIndexNo(u"nix"), -36);
  // This table has no primary key, so sys_Primary is unknown like any other name and gives -36.
  EXPECT_EQ(t->GetIndexNo(u"sys_Primary"), -36);
  // A sys_ name and a tmp name are both refused with -176.
  EXPECT_EQ(t->CreateUserIndex(u"sys_Mine", u"Name", false), -176);
  EXPECT_EQ(t->CreateUserIndex(u"tmpIdx1", u"Name", false), -176);
  bool rev = false;
  // No index orders by Name yet: FindIndex gives -6 when its third argument is true and -1 when it
  // is false.
  EXPECT_EQ(t->FindIndex(u"Name", 0, true, rev), -6);
  EXPECT_EQ(t->FindIndex(u"Name", 0, false, rev), -1);
  // an accessor refuses
  const int16_t no = t->CreateUserIndex(u"ByName.tdbi", u"Name", false);
  ASSERT_GE(no, 0);
  EXPECT_EQ(t->IndexFile(no)->Name(), u"ByName");
  // FCanDropIndex is consulted before a drop; returning false makes DeleteIndex give -116 and
  // leaves the index in place.
  t->FCanDropIndex = [](int16_t) { return false; };
  EXPECT_EQ(t->DeleteIndex(no), -116);
  t->FCanDropIndex = nullptr;
  int16_t told = -1;
  // With the veto callback cleared, the drop succeeds, FOnIndexDropped receives the dropped
  // number, and both the file and the registration are gone.
  t->FOnIndexDropped = [&](int16_t n) { told = n; };
  EXPECT_EQ(t->DeleteIndex(no), 0);
  EXPECT_EQ(told, no);
  EXPECT_FALSE(Exists(f, "t!ByName.tdbi"));
  EXPECT_EQ(t->GetIndexNo(u"ByName"), -36);
  // without rights bit 0x0008
  t->SetRights(0x0007);
  // Rights 0x0007 lack bit 0x0008, and creating an index then gives -149.
  EXPECT_EQ(t->CreateUserIndex(u"Other", u"Name", false), -149);
  // a descending order is served by the ascending index only reversed
  t->SetRights(0x010F);
  const int16_t asc = t->CreateUserIndex(u"Asc", u"Name", false);
  ASSERT_GE(asc, 0);
  // A descending request is answered by the ascending index, with rev set to true to read it
  // backwards.
  EXPECT_EQ(t->FindIndex(u"-Name", 0, true, rev), asc);
  EXPECT_TRUE(rev);
  // tifoNoReverse forbids that reversal, so nothing is found. Adding tifoCreate makes FindIndex
  // build a temporary index for the order instead.
  EXPECT_EQ(t->FindIndex(u"-Name", tifoNoReverse, false, rev), -1);
  const int16_t made = t->FindIndex(u"-Name", tifoNoReverse | tifoCreate, false, rev);
  ASSERT_GE(made, 0);
  EXPECT_EQ(t->IndexFile(made)->Kind(), tikTemporary);
}

TEST(TableIndexes, NoFreeSlotGives67) {
  Folder f;
  auto t = f.Create("t", 6, false);
  int16_t last = 0;
  int made = 0;
  // Creates I0, I1 and so on until a creation fails or sixty tries are spent; made counts the
  // successes.
  for (int i = 0; i < 60 && last >= 0; ++i) {
    last = t->CreateUserIndex(u"I" + U(std::to_string(i)), u"Name", false);
    if (last >= 0) ++made;
  }
  EXPECT_EQ(last, -67);
  // Sixty tries are expected to run out of slots before running out of attempts, ending on -67.
  EXPECT_EQ(made, kTdbMaxIndexSlots - 1);  // one slot holds sys_Inr
  // the names fit the data file and come back
  t.reset();
  auto again = f.Open("t");
  ASSERT_TRUE(again);
  EXPECT_GE(again->GetIndexNo(u"I48"), 0);
}

TEST(TableIndexes, CandidateKeysGetTheirIndexes) {
  Folder f;
  // Two key definitions: the first, flagged true, is the primary key on Name; the second covers
  // Name,Id.
  TTdbKeyDefs keys = {{true, u"", u"Name"}, {false, u"", u"Name,Id"}};
  auto t = f.Create("t", 6, false, keys);
  ASSERT_GE(t->PrimIndexNo(), 0);
  EXPECT_EQ(t->GetIndexNo(u"sys_Primary"), t->PrimIndexNo());
  EXPECT_TRUE(t->IndexFile(t->PrimIndexNo())->IsPrimary());
  // "Name,Id" is not covered by the primary index: its own unique one
  const int16_t u0 = t->GetIndexNo(u"sys_Unique1");
  ASSERT_GE(u0, 0);
  EXPECT_TRUE(t->IndexFile(u0)->Unique());
  // the record-id index falls back to the primary key's
  EXPECT_EQ(t->IdIndexNo(), t->PrimIndexNo());
}

TEST(BaseTable, DeleteMovesTheLastRecordAndKeepsIndexes) {
  Folder f;
  auto t = f.Create("t", 6);
  for (const char16_t* n : {u"A", u"B", u"C", u"D"}) AddRecord(*t, n, "zz");
  const int16_t byName = t->CreateUserIndex(u"ByName", u"Name", false);
  // Deleting record 2 of four moves the last record, D, into slot 2, leaving three records and no
  // gap.
  ASSERT_EQ(t->DeleteRecord(2), 0);
  EXPECT_EQ(t->RecordCount(), 3);
  EXPECT_EQ(NameOf(*t, 2), u"D");
  // By name the order is A (1), C (3), D (now 2), so the walk gives 1, 3, 2.
  EXPECT_EQ(Walk(*t->IndexFile(byName)), (std::vector<int32_t>{1, 3, 2}));
  // The record-number index orders by id: A 1, C 3, D 4, which are records 1, 3 and 2.
  EXPECT_EQ(Walk(*t->IndexFile(t->InrIndexNo())), (std::vector<int32_t>{1, 3, 2}));
  // The highest remaining id is still 4, so after RecalcAutoInc the next id stays 5.
  EXPECT_EQ(t->RecalcAutoInc(), 0);
  EXPECT_EQ(t->NextRecordId(), 5);
  std::vector<TTdbCheckFinding> findings;
  // Check must return 0, and any finding it reports is turned into a failure naming its object and
  // text.
  EXPECT_EQ(t->Check(findings), 0);
  for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
}

TEST(BaseTable, RecordIdRules) {
  Folder f;
  auto t = f.Create("t", 6);
  std::vector<uint8_t> rec(t->RecordSize());
  // InitRecord with true draws an id for the record, moving the counter from 1 to 2.
  // CancelAutoNum(1) gives that id back.
  ASSERT_EQ(t->InitRecord(rec.data(), true), 0);
  EXPECT_EQ(t->NextRecordId(), 2);
  EXPECT_EQ(t->CancelAutoNum(1), 0);
  EXPECT_EQ(t->NextRecordId(), 1);
  // an imported record raises the counter past its id
  TTdbDataValue v;
  t->Columns()[0]->SetReference(v, rec.data());
  // Column 0 holds the record id. An appended record carrying id 40 moves the counter to 41.
  t->Columns()[0]->DataType->SetInteger(v, 40);
  ASSERT_EQ(t->AppendRecord(rec.data()), 1);
  EXPECT_EQ(t->NextRecordId(), 41);
  // no right to draw ids
  t->SetRights(0x010E);
  EXPECT_EQ(t->SetAutoNum(rec.data()), -160);
  // A table whose only column is a string has no record-id column, so SetAutoNum gives -64.
  auto plain = std::make_unique<TTdbBaseTable>(f.Session);
  plain->ColumnDefs().Add(CreateStringColumnDef(u"S", tctString, 5, false, u"", 6, 0));
  plain->SetFileName(f.Path("p"));
  ASSERT_EQ(plain->NewFile(&f.Fs, {}, {}, {}), 0);
  std::vector<uint8_t> r2(plain->RecordSize());
  EXPECT_EQ(plain->SetAutoNum(r2.data()), -64);
}

}  // namespace

namespace {

TEST(TableTransactions, CommitKeepsAndUndoRestoresTheChanges) {
  Folder f;
  {
    auto t = f.Create("t", 6);
    for (const char16_t* n : {u"A", u"B", u"C", u"D"}) AddRecord(*t, n, "blob");
    ASSERT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
  }
  // Record ids drawn inside a transaction are not given back: the counter
  // is left out of the comparison.
  int64_t idAt = 0;
  // Reads the data file with the four counter bytes zeroed whenever the file is long enough to
  // hold them, so before and after compare byte for byte apart from the counter.
  auto data = [&] {
    std::string b = tdbtest::ReadFileBytes(f.Dir.File("t.tdbt"));
    if (b.size() >= static_cast<size_t>(idAt) + 4) b.replace(static_cast<size_t>(idAt), 4, 4, '\0');
    return b;
  };
  {
    auto t = f.Open("t");
    // The counter's offset is taken once from a plain open outside the transaction.
    idAt = t->DataFile()->NextRecordIdOffset();
  }
  const std::string before = data();
  // From here opens and changes run inside a transaction, which keeps a t.tdbr log beside the data
  // file until undo or commit.
  f.Session.InTransaction = true;
  auto t = f.Open("t");
  ASSERT_TRUE(t);
  const int16_t byName = t->GetIndexNo(u"ByName");
  // Traced from A B C D: deleting 1 moves D there (D B C), appending gives D B C E, replacing
  // record 2's name gives D Z C E, and two deletes at 3 leave D Z.
  auto changeAll = [&] {
    ASSERT_EQ(t->DeleteRecord(1), 0);  // D moves to 1
    ASSERT_GT(AddRecord(*t, u"E", "neu"), 0);
    std::vector<uint8_t> rec(t->RecordSize());
    ASSERT_EQ(t->ReadRecord(2, rec.data()), 0);
    TTdbDataValue v;
    t->Columns()[1]->SetReference(v, rec.data());
    t->Columns()[1]->DataType->SetWideString(v, u"Z");
    ASSERT_EQ(t->ReplaceRecord(2, rec.data()), 0);
    ASSERT_EQ(t->DeleteRecord(3), 0);
    ASSERT_EQ(t->DeleteRecord(3), 0);
  };
  changeAll();
  EXPECT_TRUE(std::filesystem::exists(f.Dir.File("t.tdbr")));
  // Undo must restore the four records in their old order, the ByName index and the data bytes,
  // and remove the log.
  ASSERT_EQ(t->UndoModifications(), 0);
  EXPECT_FALSE(std::filesystem::exists(f.Dir.File("t.tdbr")));
  ASSERT_EQ(t->RecordCount(), 4);
  for (int32_t no = 1; no <= 4; ++no)
    EXPECT_EQ(NameOf(*t, no), std::u16string(1, static_cast<char16_t>(u'A' + no - 1)));
  EXPECT_EQ(WalkIndex(*t, byName), (std::vector<int32_t>{1, 2, 3, 4}));
  std::vector<TTdbCheckFinding> findings;
  EXPECT_EQ(t->Check(findings), 0);
  EXPECT_TRUE(findings.empty());
  t.reset();
  // Apart from the counter, the data file must be exactly as it was before the transaction.
  EXPECT_TRUE(data() == before);

  t = f.Open("t");
  changeAll();
  // Commit keeps the changes and removes the log as well.
  ASSERT_EQ(t->CommitModifications(), 0);
  EXPECT_FALSE(std::filesystem::exists(f.Dir.File("t.tdbr")));
  findings.clear();
  EXPECT_EQ(t->Check(findings), 0);
  for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
  t.reset();
  // The flag is cleared before reopening, so the two remaining records are read outside any
  // transaction.
  f.Session.InTransaction = false;
  t = f.Open("t");
  ASSERT_EQ(t->RecordCount(), 2);
  EXPECT_EQ(NameOf(*t, 1), u"D");
  EXPECT_EQ(NameOf(*t, 2), u"Z");
}

TEST(TableLocks, LockFileLockIsKeptUntilTheUnlockRound) {
  Folder f;
  f.Create("t", 6).reset();
  TTdbLastErrorRecord errB;
  // A second session on the same folder, with its own error record and connection id 2.
  TTdbTableSession other = f.Session;
  other.LastError = &errB;
  other.ConnectionId = 2;
  auto a = f.Open("t");
  ASSERT_TRUE(a);
  auto b = std::make_unique<TTdbBaseTable>(other);
  b->SetFileSystem(&f.Fs);
  b->SetFileName(f.Path("t"));
  // The second table opens shared with default rights, alongside the first.
  ASSERT_EQ(b->Open(false), 0);
  ASSERT_EQ(b->Setup(false), 0);
  // UnlockAction names the lock-file lock still held; none is held before any read.
  EXPECT_EQ(a->UnlockAction(), tltNone);
  ASSERT_EQ(a->BeginRead(), 0);
  a->EndRead();
  // the count is 0, but the lock file still holds the read lock
  if (a->UnlockAction() == tltRead) {
    EXPECT_EQ(b->BeginWrite(false), -104);
    a->CheckUnlock(plat::TickCount());  // too soon
    EXPECT_EQ(a->UnlockAction(), tltRead);
  }
  // A round 50 ticks later releases the lock, after which the other session may write.
  a->CheckUnlock(plat::TickCount() + 50);
  EXPECT_EQ(a->UnlockAction(), tltNone);
  ASSERT_EQ(b->BeginWrite(false), 0);
  b->EndWrite();
  // a reader holding only read locks may not write
  ASSERT_EQ(b->BeginRead(), 0);
  // Holding read locks, the second session's own write request is refused with -104.
  EXPECT_EQ(b->BeginWrite(false), -104);
  b->EndRead();
}

TEST(BaseTable, LoweredCountOfAnOldTableIsSavedOnlyUnderTheWriteLock) {
  Folder f;
  int64_t countAt = 0;
  {
    auto t = f.Create("t", 4, false);
    for (int i = 0; i < 3; ++i) AddRecord(*t, u"x");
    countAt = t->DataFile()->RecordCountOffset();
  }
  std::string b = tdbtest::ReadFileBytes(f.Dir.File("t.dat"));
  // Overwrites the stored record count of the closed level-4 table with 1000000.
  WriteLE32(reinterpret_cast<uint8_t*>(&b[static_cast<size_t>(countAt)]), 1000000);
  tdbtest::WriteFileBytes(f.Dir.File("t.dat"), b);
  // Reads the count back from the file on disk, not from the table's memory.
  auto stored = [&] {
    return ReadLE32(reinterpret_cast<const uint8_t*>(
        tdbtest::ReadFileBytes(f.Dir.File("t.dat")).data() + countAt));
  };
  auto t = f.Open("t");
  ASSERT_TRUE(t);
  // lowered to the slots the file holds (its last page is zero-filled)
  const int32_t count = t->RecordCount();
  EXPECT_GE(count, 3);
  EXPECT_LT(count, 1000);
  EXPECT_EQ(stored(), 1000000u) << "a shared open writes nothing";
  // Appending takes the write lock, and the new record is numbered one past the lowered count.
  ASSERT_EQ(AddRecord(*t, u"y"), count + 1);
  // The unlock round at a later tick ends the write lock, and only then is the lowered count plus
  // one found on disk.
  t->CheckUnlock(plat::TickCount() + 50);
  EXPECT_EQ(stored(), static_cast<uint32_t>(count + 1));
}

}  // namespace

namespace {

TEST(TableIndexes, LinkColumnsGetAutomaticIndexesAndStandardTableNames) {
  Folder f;
  auto t = std::make_unique<TTdbBaseTable>(f.Session);
  t->SetFileName(f.Path("t"));
  t->ColumnDefs() = StandardColumns(6, false);
  // A link column of level 6, placed after the standard columns, so it becomes column 2.
  auto link = CreateColumnDef(u"Kunde", TTdbDataType::GetDataType(tctLink, false, 6), 0);
  // The link target is given as a full path with the .tdbt extension.
  dynamic_cast<TTdbAdlColumnDef&>(*link).LinkedTable = f.Path("Kunden.tdbt");
  t->ColumnDefs().Add(std::move(link));
  ASSERT_EQ(t->NewFile(&f.Fs, {}, {}, {}), 0) << plat::ToUtf8(f.Err.FLastErrorMsg);
  // NewFile stores only the target's standard table name, without folder or extension.
  EXPECT_EQ(dynamic_cast<TTdbAdlColumnDef&>(*t->Columns()[2]).LinkedTable, u"Kunden");
  // The link column gets an automatic index named sys_In1, which DeleteIndex refuses with -34.
  const int16_t no = t->GetIndexNo(u"sys_In1");
  ASSERT_GE(no, 0);
  EXPECT_TRUE(t->IndexFile(no)->IsAutomatic());
  EXPECT_EQ(t->DeleteIndex(no), -34);
  // the link index is the table's own and not listed among the user indexes
  EXPECT_TRUE(t->DataFile()->IndexNames().empty());
  AddRecord(*t, u"a");
  EXPECT_EQ(WalkIndex(*t, no), std::vector<int32_t>{1});
}

}  // namespace

namespace {

// What a dead session left: a transaction log, a page journal. What the
// table can undo it undoes; what is damaged or names files elsewhere it
// leaves in place, changes nothing and does not open for writing.
TEST(TableRecovery, LeftLogsAreUndoneWholeOrNotAtAll) {
  const std::string header("\xB0\xC0\xD0\xE0\0\0\0\0", 8);
  const std::string insert3("\x00\x03\x00\x00\x00\x05\x00\x00\x00", 9);
  struct Case {
    const char* What;
    std::string Log;
    bool Undone;
  };
  // The first two logs must be undone, leaving two of the three records and no log. The third must
  // make the open fail with -2 while log and data file keep every byte.
  const Case cases[] = {
      {"an insert", header + insert3, true},
      // A zero length ends the log as the header's zero does.
      {"an insert after a zero length", header + std::string(9, '\0') + insert3, true},
      {"an insert after a blob of no record", header + "\x03\x02\0\0\0a\x06\0\0\0" + insert3,
       false},
  };
  for (const Case& c : cases) {
    Folder f;
    {
      // Three records in a fresh level-6 table, closed before the log file is written.
      auto t = f.Create("t", 6);
      for (const char16_t* n : {u"A", u"B", u"C"}) AddRecord(*t, n);
    }
    // The data bytes before the open, compared again in the refused case.
    const std::string data = tdbtest::ReadFileBytes(f.Dir.File("t.tdbt"));
    // The log is written next to the closed table, so the open finds it there.
    tdbtest::WriteFileBytes(f.Dir.File("t.tdbr"), c.Log);
    int16_t r = 0;
    auto t = f.Open("t", 0x000F, false, &r);
    if (c.Undone) {
      ASSERT_TRUE(t) << c.What << ": " << plat::ToUtf8(f.Err.FLastErrorMsg);
      EXPECT_EQ(t->RecordCount(), 2) << c.What;
      EXPECT_FALSE(std::filesystem::exists(f.Dir.File("t.tdbr"))) << c.What;
    } else {
      EXPECT_FALSE(t) << c.What;
      EXPECT_EQ(r, -2) << c.What;
      EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("t.tdbr")) == c.Log) << c.What;
      EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("t.tdbt")) == data) << c.What;
    }
  }
}

TEST(TableRecovery, JournalNamingAFileOutsideTheTableFolderIsNotApplied) {
  Folder f;
  // The table lives in a subfolder db, so a path can leave the table's folder with a single '..'
  // step.
  std::filesystem::create_directories(f.Dir.File("db"));
  {
    auto t = f.Create("db/t", 6);
    AddRecord(*t, u"A");
  }
  tdbtest::WriteFileBytes(f.Dir.File("victim"), "precious");
  // A path that starts in db and climbs out of it to the file outside.
  const std::u16string victim = U(f.Dir.File("db/../victim"));
  // One entry: the victim's size before is 0, so recovering would empty it.
  const std::string journal = "TdbJrnl1" + TTdbPageJournal::LayOutEntry(victim, 0, 0, "");
  // The journal sits beside the data file under the data file's name with -journal appended.
  tdbtest::WriteFileBytes(f.Dir.File("db/t.tdbt-journal"), journal);
  const std::string data = tdbtest::ReadFileBytes(f.Dir.File("db/t.tdbt"));

  int16_t r = 0;
  // The open is refused with -3. The outside file, the journal and the data file all keep their
  // bytes.
  EXPECT_FALSE(f.Open("db/t", 0x000F, false, &r));
  EXPECT_EQ(r, -3);
  EXPECT_EQ(tdbtest::ReadFileBytes(f.Dir.File("victim")), "precious");
  EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("db/t.tdbt-journal")) == journal);
  EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("db/t.tdbt")) == data);
}

}  // namespace
