// Runs the built tdbcheck (and tdbinfo) on a single-file database: the
// container's own check, its tables, one table by CONTAINER::TABLE, and a
// repair inside the container.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCompoundFile.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

// A container with two tables that have records, memos, blobs and an index.
std::string MakeContainer(const tdbtest::TempDir& D) {
  Folder f;
  for (const char* name : {"personen", "akten"}) {
    auto t = f.Create(name, 6);
    for (int i = 0; i < 40; ++i)
      AddRecord(*t, u"n" + U(std::to_string(i)), std::string(600 + i, 'x'));
    EXPECT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
  }
  const std::string path = D.File("db.tdbd");
  TdwCompoundFileIntf c(U(path));
  c.NewFile();
  c.Open();
  TdwOSFileSystem os;
  for (const auto& e : std::filesystem::directory_iterator(f.Dir.Path())) {
    const std::string ext = e.path().extension().string();
    if (ext == ".tdbl") continue;
    const std::string bytes = tdbtest::ReadFileBytes(e.path().string());
    const int32_t h = c.CreateFile(u"\\" + U(e.path().filename().string()));
    EXPECT_EQ(c.FileWrite(h, 0, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    c.CloseFile(h);
  }
  c.Close();
  return path;
}

}  // namespace

TEST(TdbCheckTool, ContainerAndItsTablesCheckClean) {
  tdbtest::TempDir d;
  const std::string box = MakeContainer(d);
  auto r = tdbtest::RunBuiltTool("tdbcheck", d.Str(), {box});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "");
  r = tdbtest::RunBuiltTool("tdbcheck", d.Str(), {box + "::personen.tdbt"});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  r = tdbtest::RunBuiltTool("tdbcheck", d.Str(), {box + "::nichts.tdbt"});
  EXPECT_EQ(r.Exit, 2);
  // The lock files lie beside the container, and are gone again.
  EXPECT_FALSE(std::filesystem::exists(tdbtest::PathOf(d.File("personen.tdbl"))));
  if (tdbtest::BuiltToolExists("tdbinfo")) {
    r = tdbtest::RunBuiltTool("tdbinfo", d.Str(), {box + "::akten.tdbt"});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_NE(r.Out.find("40"), std::string::npos) << r.Out;
  }
}

TEST(TdbCheckTool, DamagedContainerIsReportedAndRepairWorksInside) {
  tdbtest::TempDir d;
  const std::string box = MakeContainer(d);
  // A chain of tiles that no directory entry names is a defect of the
  // container itself.
  {
    TdwCompoundFileIntf c(U(box));
    c.Open();
    const int32_t h = c.CreateFile(u"\\orphan.bin");
    const std::string junk(9000, 'j');
    c.FileWrite(h, 0, junk.data(), static_cast<int32_t>(junk.size()));
    c.CloseFile(h);
    c.Close();
  }
  std::string bytes = tdbtest::ReadFileBytes(box);
  // Clear the orphan's directory entry name: its tiles belong to nobody now.
  for (size_t at = 8192; at + 109 <= 2 * 8192; at += 109)
    if (bytes.compare(at, 10, "orphan.bin") == 0) bytes[at] = '\0';
  tdbtest::WriteFileBytes(box, bytes);
  auto r = tdbtest::RunBuiltTool("tdbcheck", d.Str(), {box});
  EXPECT_EQ(r.Exit, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Container\t2\t"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("no corresponding directory entry"), std::string::npos) << r.Out;

  // A lost index inside the container is built anew by --repair.
  tdbtest::TempDir d2;
  const std::string box2 = MakeContainer(d2);
  {
    TdwCompoundFileIntf c(U(box2));
    c.Open();
    TdwFindFileRec f;
    std::vector<std::u16string> indexes;
    if (c.FindFirstFile(u"\\*", 0, f)) {
      do
        if (f.Name.find(u"personen") == 0 && f.Name.ends_with(u".tdbi")) indexes.push_back(f.Name);
      while (c.FindNextFile(f));
      c.FindFileClose(f);
    }
    ASSERT_FALSE(indexes.empty());
    for (const auto& n : indexes) {
      const int32_t h = c.OpenFile(u"\\" + n, kOpenReadWrite);
      c.FileWrite(h, 0, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
      c.CloseFile(h);
    }
    c.Close();
  }
  r = tdbtest::RunBuiltTool("tdbcheck", d2.Str(), {box2 + "::personen.tdbt"});
  EXPECT_NE(r.Exit, 0) << r.Out << r.Err;
  r = tdbtest::RunBuiltTool("tdbcheck", d2.Str(), {"--repair", box2});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  r = tdbtest::RunBuiltTool("tdbcheck", d2.Str(), {box2});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
}
