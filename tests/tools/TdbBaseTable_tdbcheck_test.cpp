// Runs the built tdbcheck over folders of tables, healthy and damaged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "engine/storage/dwBytes.h"
#include "engine/table/TdbPageJournal.h"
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

// Names and ids of the records of a table, in record order.
std::vector<std::u16string> Records(Folder& F, const std::string& Name) {
  std::vector<std::u16string> out;
  auto t = F.Open(Name, 0x0000);
  if (!t) return {u"<cannot be opened>"};
  for (int32_t no = 1; no <= t->RecordCount(); ++no)
    out.push_back(U(std::to_string(IdOf(*t, no))) + u" " + NameOf(*t, no));
  return out;
}

// The files of the folder whose names begin with Prefix and end with ".bad".
std::vector<std::string> MovedAside(const Folder& F, const std::string& Prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(F.Dir.Str())) {
    const std::string n = e.path().filename().string();
    if (n.rfind(Prefix, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".bad") == 0)
      out.push_back(n);
  }
  return out;
}

// A table that no session can open for writing, or whose index is damaged:
// the repair moves aside what it cannot apply, builds the index anew, and
// the table then opens for writing, checks clean and holds every record.
TEST(TdbCheckTool, RepairMakesADamagedTableUsableAndKeepsEveryRecord) {
  const std::string logHeader("\xB0\xC0\xD0\xE0\0\0\0\0", 8);
  const std::string insert3("\x00\x03\x00\x00\x00\x05\x00\x00\x00", 9);
  struct Case {
    const char* What;
    const char* File;
    int16_t OpenBefore;  // the result of an open for writing before the repair
    const char* Action;  // the start of the line the repair writes
    const char* Kept;    // the prefix of the moved-aside file, or null
  };
  const Case cases[] = {
      {"torn log", "personen.tdbr", -2,
       "personen: Moved the transaction log, which is damaged and cannot be undone, aside to "
       "personen.tdbr.",
       "personen.tdbr."},
      {"damaged journal", "personen.tdbt-journal", -3,
       "personen: Moved the page journal, which cannot be applied, aside to "
       "personen.tdbt-journal.",
       "personen.tdbt-journal."},
      {"record-id index, magic zeroed", "personen!sys_Inr.tdbi", 0,
       "personen: Rebuilt index sys_Inr from the data file (40 entries)", nullptr},
      {"user index naming record 0", "personen!ByName.tdbi", 0,
       "personen: Rebuilt index ByName from the data file (40 entries)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Folder f;
    Fill(f);
    const auto before = Records(f, "personen");
    ASSERT_EQ(before.size(), 40u);
    std::string left;
    const std::string file = f.Dir.File(c.File);
    if (std::string(c.What) == "torn log") {
      left = logHeader + insert3 + "\x01\x02\x03";  // the last entry's end never came
    } else if (std::string(c.What) == "damaged journal") {
      // one whole entry that names a file outside the table's folder
      left = "TdbJrnl1" + TTdbPageJournal::LayOutEntry(U(f.Dir.File("../elsewhere")), 0, 0, "");
    } else if (std::string(c.What) == "user index naming record 0") {
      auto t = f.Open("personen");
      ASSERT_TRUE(t);
      const int16_t no = t->GetIndexNo(u"ByName");
      ASSERT_NE(t->GetIndexLayout(no), nullptr);
      TTdbIndexFile& x = *t->IndexFile(no);
      std::vector<uint8_t> key = x.CreateLongIndexInfo(), changed;
      ASSERT_EQ(x.Erster_Index(key.data()), 0);
      changed = key;
      WriteLE32(changed.data(), 0);
      ASSERT_EQ(x.Ersetze_Index(key.data(), changed.data(), x.EntrySize(key.data())), 0);
      ASSERT_EQ(x.Flush(), 0);
    } else {
      left = tdbtest::ReadFileBytes(file);
      left.replace(0, 4, std::string(4, '\0'));
    }
    if (!left.empty()) tdbtest::WriteFileBytes(file, left);
    EXPECT_EQ(RunTool(f, {f.Dir.File("personen.tdbt")}).Exit, 1);
    if (c.OpenBefore < 0) {
      int16_t r = 0;
      EXPECT_FALSE(f.Open("personen", 0x000F, false, &r));
      EXPECT_EQ(r, c.OpenBefore);
      EXPECT_FALSE(f.Open("personen", 0x000F, true, &r));  // forced, too
    }
    const std::string akten = tdbtest::ReadFileBytes(f.Dir.File("akten.tdbt"));

    auto r = RunTool(f, {"--repair", f.Dir.Str()});
    EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(c.Action), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("personen: checks clean\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("akten: checks clean\n"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("akten: Re"), std::string::npos) << r.Out;  // nothing done there
    if (c.Kept) {
      const auto kept = MovedAside(f, c.Kept);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File(kept[0])) == left);
      EXPECT_FALSE(std::filesystem::exists(file));
    }

    int16_t o = 0;
    auto t = f.Open("personen", 0x000F, false, &o);
    ASSERT_TRUE(t) << o << " " << plat::ToUtf8(f.Err.FLastErrorMsg);
    EXPECT_GT(AddRecord(*t, u"danach"), 0);
    t.reset();
    auto after = Records(f, "personen");
    ASSERT_EQ(after.size(), 41u);
    after.pop_back();
    EXPECT_TRUE(after == before);
    r = RunTool(f, {f.Dir.Str()});
    EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("akten.tdbt")) == akten);
  }
}

// A table another session has open is left alone, and the session named.
TEST(TdbCheckTool, RepairRefusesATableInUseAndNamesWhoHasIt) {
  Folder f;
  Fill(f);
  tdbtest::WriteFileBytes(f.Dir.File("personen.tdbr"),
                          std::string("\xB0\xC0\xD0\xE0\0\0\0\0\x07", 9));
  f.Session.ConnectionId = 4711;
  f.Session.SessionName = u"Meier-Haupt (PC7)";
  auto other = f.Open("akten");
  ASSERT_TRUE(other);
  const auto before = Snapshot(f);
  auto r = RunTool(f, {"--repair", f.Dir.Str()});
  EXPECT_EQ(r.Exit, 3) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("akten.tdbt: not repaired: in use by Meier-Haupt (PC7)\n"),
            std::string::npos)
      << r.Err;
  // the other table was free and is repaired
  EXPECT_NE(r.Out.find("personen: Moved the transaction log"), std::string::npos) << r.Out;
  auto now = Snapshot(f);
  EXPECT_TRUE(now["akten.tdbt"] == before.at("akten.tdbt"));
  EXPECT_TRUE(now["akten!ByName.tdbi"] == before.at("akten!ByName.tdbi"));
  other.reset();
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
