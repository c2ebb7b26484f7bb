// Runs the built tdbcopy: a folder of tables of every level and cipher into
// a new container and back into a new folder gives the same files.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "engine/storage/dwCompoundFile.h"
#include "platform/Text.h"
#include "tests/engine/table/TdbBaseTableFixture.h"
#include "tests/support/TdbFixtureBuilder.h"

using namespace tdb;
namespace fx = tdbfixture;

namespace {

// The same password is passed when building the container and when copying back out.
const char kKey[] = "geheim";

// Every table file of a folder with its bytes (lock and control files left out).
std::map<std::string, std::string> TableFiles(const std::filesystem::path& Dir) {
  // Keying by file name makes the comparison independent of directory order. Lock, control and
  // container files are left out because they are not table data.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(Dir)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".net" || ext == ".tdbl" || ext == ".tdbd") continue;
    out[e.path().filename().string()] = tdbtest::ReadFileBytes(e.path().string());
  }
  return out;
}

// A classic-enciphered table: its password carries a code, so it goes alone.
void BuildClassic(const std::filesystem::path& Dir) {
  fx::TableSpec s;
  s.Level = 5;
  s.Name = "klassisch";
  s.Method = fx::Cipher::Classic;
  s.Key = u"geheim;1234";
  s.Columns = {fx::StringCol("Name", 20), fx::Col(fx::kMemo, "Notiz")};
  // The memo lengths grow from 30 to 980 characters over the 20 records (30 + 19 * 50).
  for (int i = 0; i < 20; ++i)
    s.Records.push_back({std::u16string(u"k") + plat::FromUtf8(std::to_string(i)),
                         std::u16string(static_cast<size_t>(30 + i * 50), u'q')});
  fx::Write(s, Dir);
}

void BuildSource(const std::filesystem::path& Dir) {
  struct LevelCiphers {
    int16_t Level;
    std::vector<fx::Cipher> Ciphers;
  } all[] = {
      {2, {fx::Cipher::None, fx::Cipher::Protection}},
      {3, {fx::Cipher::None, fx::Cipher::Protection}},
      {4, {fx::Cipher::None, fx::Cipher::Fast, fx::Cipher::Blowfish, fx::Cipher::Rijndael}},
      {5, {fx::Cipher::None, fx::Cipher::Blowfish}},
      {6, {fx::Cipher::None, fx::Cipher::Protection, fx::Cipher::Fast, fx::Cipher::Rijndael}},
  };
  // Five levels with 2, 2, 4, 2 and 4 ciphers give 14 generated tables, plus the indexed one
  // below.
  for (const auto& lc : all)
    for (const fx::Cipher c : lc.Ciphers) {
      fx::TableSpec s;
      s.Level = lc.Level;
      s.Name = "t" + std::to_string(lc.Level) + fx::CipherName(c);
      // Any character that is not a letter or digit becomes 'x', so the name built from the cipher
      // name stays a plain file name.
      for (auto& ch : s.Name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = 'x';
      s.Method = c;
      s.Key = c == fx::Cipher::Classic ? u"geheim;1234" : u"geheim";
      s.Columns = {fx::StringCol("Name", 20), fx::Col(fx::kMemo, "Notiz", lc.Level <= 4),
                   fx::Col(fx::kBlob, "Bild", lc.Level <= 4)};
      // The blobs grow from 100 to 8800 bytes (100 + 29 * 300), and record i's blob is filled with
      // the byte value i.
      for (int i = 0; i < 30; ++i)
        s.Records.push_back(
            {std::u16string(u"n") + plat::FromUtf8(std::to_string(i)),
             std::u16string(static_cast<size_t>(50 + i * 40), u'm'),
             std::string(static_cast<size_t>(100 + i * 300), static_cast<char>(i))});
      fx::Write(s, Dir);
    }
  // And one with an index, written by the engine.
  basetable::Folder f;
  auto t = f.Create("indexed", 6);
  for (int i = 0; i < 200; ++i)
    basetable::AddRecord(*t, u"x" + plat::FromUtf8(std::to_string(i)), std::string(700, 'b'));
  ASSERT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
  // The table is closed so its files are complete before they are copied. Its lock file is
  // skipped.
  t->Close();
  for (const auto& e : std::filesystem::directory_iterator(f.Dir.Path()))
    if (e.path().stem() == "indexed" && e.path().extension() != ".tdbl")
      std::filesystem::copy_file(e.path(), Dir / e.path().filename());
}

}  // namespace

TEST(TdbCopyTool, FolderToContainerAndBackKeepsEveryFile) {
  tdbtest::TempDir d;
  const auto src = d.Path() / "src";
  BuildSource(src);
  const std::string box = d.File("box.tdbd");
  auto r = tdbtest::RunBuiltTool("tdbcopy", d.Str(), {src.string(), box, "--password", kKey});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  ASSERT_TRUE(std::filesystem::exists(box));
  TdwCompoundFileIntf c(plat::FromUtf8(box));
  // The new container must pass its own structural check before anything is read back out of it.
  EXPECT_EQ(c.PerformCheck(nullptr), 0);

  const std::string back = d.File("back");
  r = tdbtest::RunBuiltTool("tdbcopy", d.Str(), {box, back, "--password", kKey});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const auto want = TableFiles(src);
  const auto got = TableFiles(back);
  EXPECT_GE(want.size(), 30u);
  ASSERT_EQ(got.size(), want.size());
  // Every source file must come back with identical bytes, not just with the same name.
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
  // A target that exists is refused and left alone.
  r = tdbtest::RunBuiltTool("tdbcopy", d.Str(), {src.string(), back});
  EXPECT_EQ(r.Exit, 2);
  r = tdbtest::RunBuiltTool("tdbcopy", d.Str(), {src.string(), box});
  EXPECT_EQ(r.Exit, 2);

  const auto classic = d.Path() / "classic";
  BuildClassic(classic);
  const std::string box2 = d.File("classic.tdbd"), back2 = d.File("classic-back");
  // The classic table is copied through its own container with its own password, which carries the
  // ";1234" part.
  r = tdbtest::RunBuiltTool("tdbcopy", d.Str(),
                            {classic.string(), box2, "--password", "geheim;1234"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  r = tdbtest::RunBuiltTool("tdbcopy", d.Str(), {box2, back2, "--password", "geheim;1234"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(TableFiles(classic) == TableFiles(back2));
  // A wrong password opens nothing and says so.
  r = tdbtest::RunBuiltTool("tdbcopy", d.Str(), {box2, d.File("x"), "--password", "falsch"});
  EXPECT_EQ(r.Exit, 1);
  // With a wrong password the copy exits with 1, and the message names the table that could not be
  // opened.
  EXPECT_NE(r.Err.find("klassisch"), std::string::npos) << r.Err;
}
