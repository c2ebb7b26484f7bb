// Index names read from a data file never lead outside the table's folder:
// a name in the index-name region that is no bare file name is damage, at
// every level, and files elsewhere stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "engine/table/TdbDataFile.h"
#include "platform/Program.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace basetable;
namespace fs = std::filesystem;

namespace {

std::string Le16(uint16_t V) { return {static_cast<char>(V & 0xFF), static_cast<char>(V >> 8)}; }

// The index-name region of a data file of Level listing Name alone: at levels
// 2-4 a count and slots of a length byte and 44 ANSI bytes, at levels 5-6 a
// count and slots of a 16-bit length and 44 UTF-16 units.
size_t RegionOffset(int16_t Level) {
  return Level >= 5 ? 23 : Level == 4 ? 22 : Level == 3 ? 18 : 14;
}
std::string RegionListing(int16_t Level, const std::string& Name) {
  std::string r = Le16(1);
  if (Level >= 5) {
    r += Le16(static_cast<uint16_t>(Name.size()));
    for (const char c : Name) r += Le16(static_cast<uint8_t>(c));
  } else {
    r += static_cast<char>(Name.size());
    r += Name;
  }
  return r;
}

struct Planted {
  std::map<std::string, std::string> Files;  // path -> bytes
  void Plant(const fs::path& Path) {
    fs::create_directories(Path.parent_path());
    const std::string p = tdbtest::Utf8(Path);
    tdbtest::WriteFileBytes(p, "planted " + p);
    Files[p] = "planted " + p;
  }
  void ExpectUntouched(const std::string& Case) const {
    for (const auto& [path, bytes] : Files)
      EXPECT_EQ(tdbtest::ReadFileBytes(path), bytes) << Case << ": " << path;
  }
};

}  // namespace

TEST(StoredIndexNames, OnlyBareFileNamesPass) {
  struct Case {
    const char16_t* Name;
    int16_t Level;
    bool Passes;
  };
  const Case cases[] = {
      {u"", 6, true},  // an unused entry
      {u"ByName", 6, true},
      {u"tmp001", 6, true},
      {u"personen.in1", 3, true},
      {u"kunde.$01", 3, true},
      {u"Übersicht", 5, true},
      {u"Con", 6, true},  // part of "N!Con.tdbi" there
      {u"../x.ind", 3, false},
      {u"..", 3, false},
      {u"a..b", 6, false},
      {u"sub/x.ind", 4, false},
      {u"sub\\x.ind", 6, false},
      {u"/x.ind", 5, false},
      {u"C:x.ind", 3, false},
      {u"x.ind:stream", 6, false},
      {u"x\x01.ind", 3, false},
      {u"x\x7F", 6, false},
      {u"a|b", 6, false},
      {u"a*", 4, false},
      {u"a?b", 5, false},
      {u"a<b>", 6, false},
      {u"a\"b", 6, false},
      {u"CON", 3, false},
      {u"nul.ind", 2, false},
      {u"com1", 3, false},
      {u"LPT9.ind", 3, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StoredIndexNameFault(c.Name, c.Level) == nullptr, c.Passes)
        << plat::ToUtf8(c.Name) << " at level " << c.Level;
}

// A table whose index-name region lists a name that leads elsewhere does not
// open (forced or not): the header is damaged, and the error names the index
// name and why. Nothing outside the folder is read or changed, not even a
// file a temporary index name points at (a temporary index is deleted when
// the table closes).
TEST(StoredIndexNames, ANameLeadingOutOfTheFolderIsDamageAndNoFileThereIsTouched) {
  const std::string names[] = {"../x.ind",  "sub/x.ind", "sub\\x.ind", "C:x.ind",
                               "x\x01.ind", "../x.$01",  "..\\x.ind"};
  for (const int16_t level : {2, 3, 4, 5, 6}) {
    for (const std::string& name : names) {
      const std::string what = "level " + std::to_string(level) + ", \"" + name + "\"";
      Folder f;
      fs::create_directories(f.Dir.Path() / "tbl");
      const std::string table = level >= 6 ? "tbl/t.tdbt" : "tbl/t.dat";
      f.Create(table, level, false)->Close();
      Planted planted;
      for (const char* p : {"x.ind", "x.$01", "tbl/sub/x.ind"})
        planted.Plant(f.Dir.Path() / tdbtest::PathOf(p));
      if (!plat::RunsOnWindows())  // names this system can hold in the folder itself
        for (const char* p : {"sub\\x.ind", "C:x.ind", "x\x01.ind", "..\\x.ind"})
          planted.Plant(f.Dir.Path() / "tbl" / p);
      const std::string data = f.Dir.File(table);
      std::string bytes = tdbtest::ReadFileBytes(data);
      const std::string listing = RegionListing(static_cast<int16_t>(level), name);
      bytes.replace(RegionOffset(static_cast<int16_t>(level)), listing.size(), listing);
      tdbtest::WriteFileBytes(data, bytes);

      for (const bool force : {false, true}) {
        int16_t r = 0;
        auto t = f.Open(table, 0x000F, force, &r);
        EXPECT_EQ(t, nullptr) << what;
        if (t) t->Close();
        EXPECT_EQ(r, -134) << what << (force ? ", forced" : "");
        const std::string msg = plat::ToUtf8(f.Err.FLastErrorMsg);
        std::string shown = name;
        if (const size_t c = shown.find('\x01'); c != std::string::npos)
          shown.replace(c, 1, "\\x01");
        EXPECT_NE(msg.find("index name \"" + shown + "\""), std::string::npos)
            << what << ": " << msg;
      }
      planted.ExpectUntouched(what);
    }
  }
}
