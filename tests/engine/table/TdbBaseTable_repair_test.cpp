// The repair of damaged tables: records are kept, what is derived from them
// is built anew, and the table checks clean afterwards.
#include <gtest/gtest.h>

#include "platform/Program.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "engine/storage/dwBytes.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbTableRepair.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

struct Repaired {
  int16_t Result = 0;
  std::vector<std::string> Actions;
  std::string Remaining;
};

Repaired Repair(Folder& F, const std::string& Name) {
  Repaired out;
  TTdbTableRepair repair(F.Session, F.Fs);
  repair.Stamp = u"2026-12-13T203000";
  repair.OnAction = [&](const std::u16string& A) { out.Actions.push_back(plat::ToUtf8(A)); };
  std::vector<TTdbCheckFinding> remaining;
  out.Result = repair.Run(F.Path(Name), remaining);
  if (getenv("SHOWREPAIR"))
    for (auto& a : out.Actions) std::cerr << "  " << a << "\n";
  for (const auto& f : remaining) out.Remaining += plat::ToUtf8(f.Object + u": " + f.Text) + "\n";
  return out;
}

bool Said(const Repaired& R, const std::string& Start) {
  return std::any_of(R.Actions.begin(), R.Actions.end(),
                     [&](const std::string& A) { return A.rfind(Start, 0) == 0; });
}

std::string All(const Repaired& R) {
  std::string s;
  for (const auto& a : R.Actions) s += a + "\n";
  return s + R.Remaining;
}

// A value as a test reports it: its size and a checksum.
std::string Sum(const std::string& V) {
  uint32_t h = 2166136261u;
  for (unsigned char c : V) h = (h ^ c) * 16777619u;
  return std::to_string(V.size()) + "/" + std::to_string(h);
}

// Each record: "id name", its memo and its blob value (summed).
using Row = std::tuple<std::string, std::string, std::string>;
std::vector<Row> Content(Folder& F, const std::string& Name) {
  std::vector<Row> out;
  auto t = F.Open(Name, 0x0000);
  if (!t) return {{"<cannot be opened>", "", ""}};
  std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
  for (int32_t no = 1; no <= t->RecordCount(); ++no) {
    std::string memo, blob;
    EXPECT_EQ(t->ReadRecord(no, rec.data()), 0);
    EXPECT_EQ(t->ReadBlobData(rec.data(), 3, memo), 0);
    EXPECT_EQ(t->ReadBlobData(rec.data(), 4, blob), 0);
    out.emplace_back(std::to_string(IdOf(*t, no)) + " " + plat::ToUtf8(NameOf(*t, no)), Sum(memo),
                     Sum(blob));
  }
  return out;
}

void Make(Folder& F, int Records) {
  auto t = F.Create("t", 6);
  for (int i = 0; i < Records; ++i)
    AddRecord(*t, u"name " + U(std::to_string(i)),
              std::string(static_cast<size_t>(100 + (i % 3) * 500), static_cast<char>('a' + i)));
  ASSERT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
  for (int i = 0; i < Records / 4; ++i) ASSERT_EQ(t->DeleteRecord(1 + i * 2), 0);
}

uint32_t Le32At(const std::string& B, size_t At) {
  return ReadLE32(reinterpret_cast<const uint8_t*>(B.data()) + At);
}

// Two records share the blocks of one value, and the free lists run in a
// circle: every value keeps its content, in blocks of its own.
TEST(TableRepair, SharedBlocksAndBrokenFreeListsAreBuiltAnew) {
  Folder f;
  Make(f, 40);
  {
    auto t = f.Open("t");
    ASSERT_TRUE(t);
    std::vector<uint8_t> one(t->RecordSize()), two(t->RecordSize());
    ASSERT_EQ(t->ReadRecord(4, one.data()), 0);
    ASSERT_EQ(t->ReadRecord(5, two.data()), 0);
    for (int col : {2, 3}) {
      const TTdbColumnDef& c = *t->Columns()[col];
      std::copy(one.begin() + c.Position, one.begin() + c.Position + c.Size,
                two.begin() + c.Position);
    }
    ASSERT_EQ(t->DataFile()->WriteRecord(5, two.data()), 0);
    ASSERT_EQ(t->Flush(), 0);
  }
  for (auto [file, size] : {std::pair{"t.tdbb", 512u}, std::pair{"t.tdbm", 256u}}) {
    std::string b = tdbtest::ReadFileBytes(f.Dir.File(file));
    const uint32_t head = Le32At(b, 0);
    ASSERT_LE(head, Le32At(b, 4)) << file << ": the free list is not empty";
    WriteLE32(reinterpret_cast<uint8_t*>(&b[head * size]),
              head);  // its first block links to itself
    tdbtest::WriteFileBytes(f.Dir.File(file), b);
  }
  // record 5 keeps its id and name and holds record 4's values
  auto expected = Content(f, "t");
  std::get<1>(expected[4]) = std::get<1>(expected[3]);
  std::get<2>(expected[4]) = std::get<2>(expected[3]);

  const Repaired r = Repair(f, "t");
  EXPECT_EQ(r.Result, 0) << All(r);
  EXPECT_TRUE(Said(r, "Gave record 5, field Notiz a copy of its value")) << All(r);
  EXPECT_TRUE(Said(r, "Gave record 5, field Bild a copy of its value")) << All(r);
  EXPECT_TRUE(Said(r, "Rebuilt the free list of the memo file")) << All(r);
  EXPECT_TRUE(Said(r, "Rebuilt the free list of the blob file")) << All(r);
  EXPECT_EQ(Content(f, "t"), expected);
  // the values are no longer shared: a change of one leaves the other
  auto t = f.Open("t");
  ASSERT_TRUE(t);
  std::vector<uint8_t> rec(t->RecordSize());
  ASSERT_EQ(t->ReadRecord(5, rec.data()), 0);
  TTdbBlobDataList v(1);
  v[0].FieldNo = 4;
  v[0].AnsiData = "neu";
  ASSERT_EQ(t->ReplaceRecord(rec.data(), nullptr, v, 5), 0);
  t.reset();
  const auto now = Content(f, "t");
  EXPECT_EQ(now[3], expected[3]);
}

// A blob file whose block size cannot be read is left as it is: with a
// wrong block size every link would be written into the middle of a block.
TEST(TableRepair, BlobFileWithUnreadableBlockSizeIsLeftAlone) {
  Folder f;
  Make(f, 12);
  std::string b = tdbtest::ReadFileBytes(f.Dir.File("t.tdbb"));
  WriteLE32(reinterpret_cast<uint8_t*>(&b[8]), 70000);
  tdbtest::WriteFileBytes(f.Dir.File("t.tdbb"), b);
  const Repaired r = Repair(f, "t");
  EXPECT_EQ(r.Result, 1) << All(r);
  EXPECT_TRUE(Said(r, "Could not rebuild the free list of the blob file (error 113)")) << All(r);
  EXPECT_NE(r.Remaining.find("Blob: Storage file is corrupt"), std::string::npos) << All(r);
  EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("t.tdbb")) == b);
}

// A session that ended inside a transaction left its log, whole, and no
// journal (as another program leaves it): the repair undoes it, and the
// values of the records it deleted are still there to come back.
TEST(TableRepair, WholeLogOfAnEndedSessionIsUndone) {
  if (plat::RunsOnWindows())
    GTEST_SKIP() << "Windows lets nobody copy the files a living table holds unshared";
  Folder f, crashed;
  {
    auto t = f.Create("t", 6);
    for (const char16_t* n : {u"A", u"B", u"C", u"D"})
      AddRecord(*t, n, std::string(1100, static_cast<char>(n[0])));  // three blocks each
  }
  const auto before = Content(f, "t");
  {
    auto t = f.Open("t", 0x010F);
    ASSERT_TRUE(t);
    f.Session.InTransaction = true;
    // Record 4's values shrink to one block, the rest of their chains goes
    // free; the undo writes them whole again, into blocks from the free list.
    std::vector<uint8_t> rec(t->RecordSize());
    ASSERT_EQ(t->ReadRecord(4, rec.data()), 0);
    TTdbBlobDataList v(2);
    v[0].FieldNo = 3;
    v[0].AnsiData = "m";
    v[1].FieldNo = 4;
    v[1].AnsiData = "b";
    ASSERT_EQ(t->ReplaceRecord(rec.data(), nullptr, v, 4), 0);
    // Record 2's chains stay while the transaction runs.
    ASSERT_EQ(t->DeleteRecord(2), 0);
    ASSERT_EQ(t->Flush(true), 0);
    // the files as a process that dies now leaves them
    for (const auto& e : std::filesystem::directory_iterator(f.Dir.Path())) {
      const std::string n = e.path().filename().string();
      if (n.find("-journal") == std::string::npos)
        std::filesystem::copy_file(e.path(), crashed.Dir.File(n));
    }
    ASSERT_EQ(t->UndoModifications(), 0);
    f.Session.InTransaction = false;
  }
  ASSERT_TRUE(std::filesystem::exists(crashed.Dir.File("t.tdbr")));
  const Repaired r = Repair(crashed, "t");
  EXPECT_EQ(r.Result, 0) << All(r);
  EXPECT_TRUE(Said(r, "Undid the changes of the transaction")) << All(r);
  EXPECT_FALSE(std::filesystem::exists(crashed.Dir.File("t.tdbr")));
  EXPECT_EQ(Content(crashed, "t"), before);
  // no copy is kept once the undo has succeeded
  for (const auto& e : std::filesystem::directory_iterator(crashed.Dir.Path()))
    EXPECT_NE(e.path().extension(), ".bad") << e.path();
}

// A user index whose file is gone or unreadable takes its definition with
// it: it leaves the table's index list, its file kept aside.
TEST(TableRepair, UserIndexWithoutDefinitionLeavesTheList) {
  struct Case {
    const char* What;
    bool Remove;
    const char* Action;
  };
  const Case cases[] = {
      {"file missing", true,
       "Took index ByName, whose file is missing and its definition with it, off the table's "
       "index list"},
      {"magic zeroed", false,
       "Took index ByName, whose definition cannot be read, off the table's index list; its "
       "file is moved aside to t!ByName.tdbi.2026-12-13T203000.bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Folder f;
    Make(f, 20);
    const auto before = Content(f, "t");
    const std::string file = f.Dir.File("t!ByName.tdbi");
    std::string bytes = tdbtest::ReadFileBytes(file);
    if (c.Remove) {
      std::filesystem::remove(file);
    } else {
      bytes.replace(0, 4, std::string(4, '\0'));
      tdbtest::WriteFileBytes(file, bytes);
    }
    const Repaired r = Repair(f, "t");
    EXPECT_EQ(r.Result, 0) << All(r);
    EXPECT_TRUE(Said(r, c.Action)) << All(r);
    if (!c.Remove) {
      EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("t!ByName.tdbi.2026-12-13T203000.bad")) ==
                  bytes);
    }
    auto t = f.Open("t");
    ASSERT_TRUE(t);
    EXPECT_LT(t->GetIndexNo(u"ByName"), 0);
    EXPECT_TRUE(t->DataFile()->IndexNames().empty());
    t.reset();
    EXPECT_EQ(Content(f, "t"), before);
  }
}

}  // namespace
