// Runs the built tdbinfo over index files the engine wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/index/TdbIndexFile.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

using tdbtest::ToolRun;

// Every tdbinfo run in this file goes through here, with the temp dir's path as the tool's second
// argument.
ToolRun RunTool(const tdbtest::TempDir& Dir, const std::vector<std::string>& Args) {
  return tdbtest::RunBuiltTool("tdbinfo", Dir.Str(), Args);
}

// A table of a name and a nullable number, and the index Spec over its records.
void WriteTableAndIndex(const tdbtest::TempDir& Dir, int16_t Level, TdwCryptor* Cryptor,
                        const std::u16string& Spec, bool Unique) {
  TdwOSFileSystem fs;
  TTdbColumnDefs defs;
  defs.Add(CreateStringColumnDef(u"Name", tctString, 40, false, u"", Level, 0));
  defs.Add(
      CreateColumnDef(u"Anzahl", TTdbDataType::GetDataType(tctInt16, true, Level), cdoNullable));
  TTdbHeapDataFile f(nullptr, &fs, plat::FromUtf8(Dir.File("t.dat")));
  ASSERT_EQ(f.NewFile(Level, Cryptor, 100, u"", {}, defs, {}, {}, {}), 0);
  // Copies of the record bytes are kept because the index entries are computed from them after the
  // table is closed.
  std::vector<std::vector<uint8_t>> recs;
  auto add = [&](const char16_t* Name, int Count) {
    // A fresh zeroed buffer each call keeps the two records' bytes apart.
    std::vector<uint8_t> rec(f.RecordSize(), 0);
    TTdbDataValue v;
    defs[0]->SetReference(v, rec.data());
    defs[0]->DataType->SetWideString(v, Name);
    defs[1]->SetReference(v, rec.data());
    if (Count < 0)
      defs[1]->DataType->SetNull(v);
    else
      defs[1]->DataType->SetInteger(v, Count);
    ASSERT_GT(f.InsertRecord(rec.data()), 0);
    recs.push_back(rec);
  };
  // Records get numbers 1, 2 and 3 in insert order. Sorted by Name they come out as Adam (3),
  // Jürgen (2) and Meier (1), the order the entries test expects.
  add(u"Meier, \"Hans\"", 3);
  add(u"Jürgen", -1);
  add(u"Adam", 7);
  ASSERT_EQ(f.Flush(), 0);
  f.Close();

  // The spec is compiled against these columns at the table's level. A nonzero return or an empty
  // def stops the helper.
  TTdbIndexDefContext ctx;
  ctx.Columns = &defs;
  ctx.TableLevel = Level;
  std::unique_ptr<TTdbSortDef> def;
  ASSERT_EQ(CalcIndexDefinition(ctx, Spec, Unique, def), 0);
  TTdbLastErrorRecord err;
  // The cryptor is handed to the index storage only at level 6 and above. Lower levels write the
  // index unencrypted even when the table was encrypted.
  TTdbIndexFile index(&err, Level,
                      std::make_unique<TTdbClientStorage>(&fs, plat::FromUtf8(Dir.File("Idx.tdbi")),
                                                          1, Level >= 6 ? Cryptor : nullptr));
  index.SetName(u"Idx");
  index.SetTableColumns(&defs);
  ASSERT_EQ(index.SetIndexDefinition(*def), 0);
  // The page size of 4096 is the "Page size: 4096" the tool must report, and the damage test below
  // relies on it as a page offset.
  ASSERT_EQ(index.NewStorage(Level, 4096), 0);
  // Each entry is built in work buffer 0 with record number i + 1, matching the insert order. The
  // length passed to Add_Index is the key length from CalcIndexInfo plus 4.
  for (size_t i = 0; i < recs.size(); ++i) {
    uint8_t* e = index.GetWorkInfo(0);
    const int16_t len =
        CalcIndexInfo(recs[i].data(), *index.Layout(), static_cast<int32_t>(i + 1), e);
    ASSERT_EQ(index.Add_Index(e, 4 + len), 0);
  }
  ASSERT_EQ(index.Close(), 0);
}

}  // namespace

TEST(TdbInfoIndex, PrintsTheIndexAndWalksItsEntries) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  struct Case {
    int16_t Level;
    const char* Tree;
  };
  // Level 6 must report a B+ tree and levels 5 and 3 a B-tree. Level 3 runs without any cryptor.
  for (const Case& c : {Case{6, "B+ tree"}, Case{5, "B-tree"}, Case{3, "B-tree"}}) {
    SCOPED_TRACE(c.Level);
    tdbtest::TempDir dir;
    TdwCryptor cryptor(c.Level <= 3 ? emNone : emRijndael, u"pw");
    WriteTableAndIndex(dir, c.Level, c.Level <= 3 ? nullptr : &cryptor, u"Name, -Anzahl", true);
    const ToolRun r = RunTool(
        dir, {dir.File("Idx.tdbi"), "--table", dir.File("t.dat"), "--password", "pw", "--entries"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    const std::string lvl = std::to_string(c.Level);
    // The version equals the level at levels 4 to 6 and reads 1 at level 3. All three records fit
    // on one page, so the height is 1.
    EXPECT_NE(r.Out.find("Kind: user\nLevel: " + lvl + "\nTree: " + c.Tree +
                         "\nVersion: " + (c.Level <= 3 ? "1" : lvl) +
                         "\nPage size: 4096\nHeight: 1\n"
                         "Definition: Name, -Anzahl\nUnique: " +
                         (c.Level <= 3 ? "yes" : "yes") + "\nEntries: 3\n"),
              std::string::npos)
        << r.Out;
    // At levels 1-3 keys carry no null: the null count reads as 0.
    EXPECT_NE(
        r.Out.find("record,Name,Anzahl\r\n3,Adam,7\r\n2,Jürgen," +
                   std::string(c.Level <= 3 ? "0" : "") + "\r\n1,\"Meier, \"\"Hans\"\"\",3\r\n"),
        std::string::npos)
        << r.Out;
  }
}

TEST(TdbInfoIndex, DamagedOrMissingIndexGivesTheEngineReason) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  // This is an unencrypted level 5 index on Anzahl alone, so each key is the 3 bytes of a nullable
  // Int16.
  WriteTableAndIndex(dir, 5, nullptr, u"Anzahl", false);
  const std::vector<std::string> args = {"--table", dir.File("t.dat"), "--entries"};
  // The lambda puts the index path first, then the shared --table and --entries arguments.
  auto with = [&args](const std::string& Index) {
    std::vector<std::string> all{Index};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  std::string bytes = tdbtest::ReadFileBytes(dir.File("Idx.tdbi"));
  const std::string before = bytes;
  bytes[4] = 9;  // a level no file has
  tdbtest::WriteFileBytes(dir.File("Idx.tdbi"), bytes);
  ToolRun r = RunTool(dir, with(dir.File("Idx.tdbi")));
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err.rfind("tdbinfo: error 28: ", 0), 0u) << r.Err;
  // The tool only reads, so the damaged bytes are still exactly as written.
  EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("Idx.tdbi")), bytes) << "only read";

  // Entries out of order end the walk with the corrupt-index reason.
  bytes = before;
  const int32_t page = 4096, item = 4 + 4 + 3;  // child, record number, nullable Int16
  // The item's own layout comment gives the offsets: the key comes 8 bytes into each item, and the
  // next item begins `item` bytes later. Swapping the 3 key bytes of two neighbours on the page at
  // offset 4096 leaves valid keys in the wrong order.
  for (int i = 0; i < 3; ++i) std::swap(bytes[page + 6 + 8 + i], bytes[page + 6 + item + 8 + i]);
  tdbtest::WriteFileBytes(dir.File("Idx.tdbi"), bytes);
  r = RunTool(dir, with(dir.File("Idx.tdbi")));
  EXPECT_EQ(r.Exit, 1) << r.Out;
  EXPECT_EQ(r.Err.rfind("tdbinfo: error 95: ", 0), 0u) << r.Err;

  r = RunTool(dir, with(dir.File("fehlt.tdbi")));
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err.rfind("tdbinfo: error 37: ", 0), 0u) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("fehlt.tdbi")));

  // An index without --table is a usage error, which exits with 2.
  EXPECT_EQ(RunTool(dir, {dir.File("Idx.tdbi"), "--entries"}).Exit, 2);
}
