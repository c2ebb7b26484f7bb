// Runs the built tdbcheck over folders of tables, healthy and damaged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "engine/storage/dwBytes.h"
#include "platform/Process.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

using tdbtest::ToolRun;

ToolRun RunTool(const Folder& F, const std::vector<std::string>& Args) {
  return tdbtest::RunBuiltTool("tdbcheck", F.Dir.Str(), Args);
}

// Two tables with records, blobs and an index.
void Fill(Folder& F) {
  for (const char* name : {"personen", "akten"}) {
    auto t = F.Create(name, 6);
    for (int i = 0; i < 40; ++i)
      AddRecord(*t, u"n" + U(std::to_string(i)), std::string(600 + i, 'x'));
    ASSERT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
  }
}

TEST(TdbCheckTool, HealthyFolderReportsNothingAndChangesNothing) {
  Folder f;
  Fill(f);
  // another session has the table open for writing meanwhile
  f.Session.ConnectionId = 4711;
  auto writer = f.Open("personen");
  ASSERT_TRUE(writer);
  const std::string before = tdbtest::ReadFileBytes(f.Dir.File("personen.tdbt"));
  auto r = RunTool(f, {f.Dir.Str()});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  r = RunTool(f, {f.Dir.Str(), "--json"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "[]\n");
  EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("personen.tdbt")) == before);
  // the writer is not kept out afterwards
  EXPECT_GT(AddRecord(*writer, u"spaeter"), 0);
  writer.reset();
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> Snapshot(const Folder& F) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(F.Dir.Str()))
    out[e.path().filename().string()] = tdbtest::ReadFileBytes(e.path().string());
  return out;
}

// A check reports what it finds before anything could change it, and
// changes nothing: no index is built anew, no file made or removed.
TEST(TdbCheckTool, DamagedIndexIsReportedAndLeftAsItIs) {
  struct Case {
    const char* What;
    const char* File;
    bool Remove;  // else its magic number is zeroed
    const char* Line;
  };
  const Case cases[] = {
      {"record-id index, magic zeroed", "personen!sys_Inr.tdbi", false,
       "personen\tsys_Inr\t1\tIndex cannot be opened (error 28)\n"},
      {"user index, magic zeroed", "personen!ByName.tdbi", false,
       "personen\tByName\t1\tIndex cannot be opened (error 28)\n"},
      {"record-id index missing", "personen!sys_Inr.tdbi", true,
       "personen\tsys_Inr\t1\tIndex cannot be found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Folder f;
    Fill(f);
    if (c.Remove) {
      std::filesystem::remove(f.Dir.File(c.File));
    } else {
      std::string b = tdbtest::ReadFileBytes(f.Dir.File(c.File));
      b.replace(0, 4, std::string(4, '\0'));
      tdbtest::WriteFileBytes(f.Dir.File(c.File), b);
    }
    const auto before = Snapshot(f);
    auto r = RunTool(f, {f.Dir.Str()});
    EXPECT_EQ(r.Exit, 1) << r.Err;
    EXPECT_NE(r.Out.find(c.Line), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("akten"), std::string::npos) << r.Out;
    EXPECT_TRUE(Snapshot(f) == before);
  }
}

TEST(TdbCheckTool, DamageGivesExit1AndOneLinePerFinding) {
  Folder f;
  Fill(f);
  // cut the chain of the first blob of "akten"
  std::string b = tdbtest::ReadFileBytes(f.Dir.File("akten.tdbb"));
  int32_t first = 0;
  {
    auto t = f.Open("akten", 0x0000);
    ASSERT_TRUE(t);
    std::vector<uint8_t> rec(t->RecordSize());
    ASSERT_EQ(t->ReadRecord(1, rec.data()), 0);
    TTdbDataValue v;
    t->Columns()[3]->SetReference(v, rec.data());
    first = static_cast<int32_t>(t->Columns()[3]->DataType->GetInteger(v));
  }
  WriteLE32(reinterpret_cast<uint8_t*>(&b[static_cast<size_t>(first) * 512]), 0x00FFFFF0);
  tdbtest::WriteFileBytes(f.Dir.File("akten.tdbb"), b);
  const std::string data = tdbtest::ReadFileBytes(f.Dir.File("akten.tdbt"));
  auto r = RunTool(f, {f.Dir.Str()});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_NE(r.Out.find("akten\tBlob\t2\tRecord 1, field Bild - Points to non-existing block.\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Out.find("personen"), std::string::npos) << r.Out;
  r = RunTool(f, {f.Dir.File("akten.tdbt"), "--json"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Out.find("{\"table\": \"akten\", \"object\": \"Blob\", \"severity\": 2, \"text\": "
                       "\"Record 1, field Bild - Points to non-existing block.\"}"),
            std::string::npos)
      << r.Out;
  EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("akten.tdbt")) == data);
}

TEST(TdbCheckTool, TableThatCannotBeOpenedGivesExit2) {
  Folder f;
  Fill(f);
  std::filesystem::remove(f.Dir.File("personen.tdbm"));
  auto r = RunTool(f, {f.Dir.Str()});
  EXPECT_EQ(r.Exit, 2);
  EXPECT_NE(r.Err.find("personen.tdbt: cannot be examined: error 31"), std::string::npos) << r.Err;
  r = RunTool(f, {});
  EXPECT_EQ(r.Exit, 2);
}

}  // namespace
