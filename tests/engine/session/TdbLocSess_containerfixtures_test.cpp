// Containers laid out by the independent builder, read by the engine: the
// container's files and directories as the builder put them, its check
// clean, damaged containers refused or reported, and tables inside opened
// as a single-file database through the handle interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/dwCompoundFile.h"
#include "platform/Text.h"
#include "tests/support/TdbContainerFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace tdb;
namespace fx = tdbfixture;

// Converts a UTF-8 std::string to the UTF-16 form that the container and session calls take for
// paths and names.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// Byte i is (i * 131 + Seed * 17) mod 251. For Seed 1 this gives 17 at i = 0 and 148 at i = 1.
// Each file therefore gets its own sequence, so bytes read from the wrong chain or offset fail the
// comparison.
std::string Pattern(size_t Size, int Seed) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>((i * 131 + Seed * 17) % 251);
  return s;
}

// An empty file, a one-byte file, larger files and a file two directories deep, plus an empty
// directory (the third member marks an entry as a directory, as the read loop shows). Also free
// tiles and cleared entries. Interleave is the only switch between the two runs.
fx::ContainerSpec Files(bool Interleave) {
  fx::ContainerSpec spec;
  spec.Entries = {{"leer.dat", ""},
                  {"eins.dat", Pattern(1, 1)},
                  {"kachel.dat", Pattern(8192, 2)},
                  {"lang.dat", Pattern(30000, 3)},
                  {"unter\\tief\\mitte.dat", Pattern(9000, 4)},
                  {"unter\\leer", "", true}};
  spec.FreeTiles = 3;
  spec.ClearedEntries = 2;
  spec.Interleave = Interleave;
  spec.Slack = 0xA5;
  return spec;
}

// A negative handle yields "<missing>" and a byte count that differs from the size yields
// "<short>", so either failure shows up as a mismatch against the expected bytes. An empty file
// skips FileRead, and its count of 0 then equals the size of 0.
std::string Read(TdwCompoundFileIntf& C, const std::string& Name) {
  const int32_t h = C.OpenFile(U("\\" + Name), kOpenRead);
  if (h < 0) return "<missing>";
  std::string s(static_cast<size_t>(C.GetFileSize(h)), '\0');
  const int32_t n = s.empty() ? 0 : C.FileRead(h, 0, s.data(), static_cast<int32_t>(s.size()));
  C.CloseFile(h);
  return n == static_cast<int32_t>(s.size()) ? s : "<short>";
}

TEST(ContainerFixtures, FilesDirectoriesAndFreeTilesReadAsBuilt) {
  // Each layout is built in its own temporary directory, so the second run never sees the first
  // run's container.
  for (bool interleave : {false, true}) {
    SCOPED_TRACE(interleave ? "interleaved chains" : "chains in order");
    tdbtest::TempDir dir;
    const std::string path = dir.File("db.tdbd");
    const fx::ContainerSpec spec = Files(interleave);
    const fx::BuiltContainer built = fx::WriteContainer(spec, path);
    ASSERT_TRUE(TdwCompoundFileIntf::IsCompoundFile(U(path)));
    {
      // The inner scope closes this handle before the check below opens the same path again.
      TdwCompoundFileIntf c(U(path), true);
      c.Open();
      for (const fx::ContainerEntry& e : spec.Entries) {
        if (!e.Directory) {
          EXPECT_EQ(Read(c, e.Path), e.Bytes) << e.Path;
        }
      }
      // The expected counts come from what the builder actually laid out, not from the spec's
      // FreeTiles.
      EXPECT_EQ(c.GetTileCount(), built.TileCount);
      EXPECT_EQ(c.GetFreePagesCount(), static_cast<int32_t>(built.FreeList.size()));
      std::vector<std::string> names;
      TdwFindFileRec f;
      // Only the two directories directly under "unter" are listed: "mitte.dat" lies one level
      // deeper. They must come back in the order the spec added them.
      if (c.FindFirstFile(u"\\unter\\*", 0x10, f)) {
        do names.push_back(plat::ToUtf8(f.Name));
        while (c.FindNextFile(f));
        // The search is closed only when FindFirstFile succeeded and started one.
        c.FindFileClose(f);
      }
      EXPECT_EQ(names, (std::vector<std::string>{"tief", "leer"}));
      c.Close();
    }
    TdwCompoundFileIntf check(U(path));
    std::vector<std::string> defects;
    // The callback collects every defect as "path: message". The return value is the defect count,
    // which must be 0 for an undamaged container.
    EXPECT_EQ(check.PerformCheck([&](const std::u16string& P, const std::u16string& M) {
      defects.push_back(plat::ToUtf8(P + u": " + M));
    }),
              0);
    // The streamed message is built only when the expectation fails, so defects[0] is read only
    // when the list has entries.
    EXPECT_TRUE(defects.empty()) << defects[0];
  }
}

TEST(ContainerFixtures, DamagedContainersAreRefusedOrReported) {
  tdbtest::TempDir dir;
  const std::string path = dir.File("db.tdbd");
  const fx::ContainerSpec spec = Files(false);
  // The undamaged image is built once in memory. Each case writes a damaged copy of it over the
  // same path.
  const fx::BuiltContainer good = fx::BuildContainer(spec);
  const struct {
    fx::ContainerDamage How;
    const char* Path;
  } cases[] = {{fx::ContainerDamage::CutInHalf, ""},
               {fx::ContainerDamage::BadMagic, ""},
               {fx::ContainerDamage::NewerVersion, ""},
               {fx::ContainerDamage::ChainCycle, "lang.dat"},
               {fx::ContainerDamage::ChainPastEnd, "lang.dat"},
               {fx::ContainerDamage::SizePastChain, "kachel.dat"},
               {fx::ContainerDamage::SharedStart, "lang.dat"},
               {fx::ContainerDamage::FreeListCycle, ""},
               {fx::ContainerDamage::RootSizePastChain, ""},
               {fx::ContainerDamage::TileCountPastEnd, ""}};
  // Path names the file whose chain or size is damaged. It is empty where the damage is to the
  // container as a whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.How));
    tdbtest::WriteFileBytes(path, fx::DamageContainer(good, c.How, c.Path));
    int32_t defects = 0;
    // The damage counts as seen either when the constructor throws (recorded as -1) or when the
    // check returns a nonzero count.
    try {
      TdwCompoundFileIntf check(U(path));
      defects = check.PerformCheck(nullptr);
    } catch (const std::exception&) {
      defects = -1;  // refused at once
    }
    EXPECT_NE(defects, 0) << "the damage is seen";
    // Opening and reading every file ends, in data or in an error.
    try {
      TdwCompoundFileIntf c(U(path), true);
      c.Open();
      for (const fx::ContainerEntry& e : spec.Entries)
        if (!e.Directory) Read(c, e.Path);
    } catch (const std::exception&) {
    }
  }
}

// Tables of levels 3, 5 and 6 plus a B+ table, each with 25 records, are placed in one container.
// The session must then see the container as a single-file database holding all four.
TEST(ContainerFixtures, TablesInsideOpenAsASingleFileDatabase) {
  tdbtest::TempDir dir;
  fx::ContainerSpec spec;
  const struct {
    const char* Name;
    int16_t Level;
    bool BPlus;
  } tables[] = {{"t3", 3, false}, {"t5", 5, false}, {"t6", 6, false}, {"b6", 6, true}};
  for (const auto& t : tables) {
    fx::TableSpec table;
    table.Name = t.Name;
    table.Level = t.Level;
    table.BPlus = t.BPlus;
    // Only the B+ table gets a leading record-id column. Each of its records therefore starts with
    // one extra value.
    if (t.BPlus) table.Columns.push_back(fx::Col(fx::kRecordId, "_XXX"));
    table.Columns.push_back(fx::StringCol("Name", 20));
    table.Columns.push_back(fx::Col(fx::kMemo, "Notiz", true));
    for (int i = 0; i < 25; ++i) {
      fx::Record r;
      // The record ids are the odd numbers 1, 3, … 49 (2 * i + 1).
      if (t.BPlus) r.push_back(int64_t{2 * i + 1});
      r.push_back(U("n" + std::to_string(i)));
      r.push_back(U("notiz " + std::to_string(i)));
      table.Records.push_back(std::move(r));
    }
    fx::AddTable(spec, table);
  }
  fx::WriteContainer(spec, dir.File("db.tdbd"));
  const int16_t s = TdbCreateSession(u"");
  ASSERT_GT(s, 0);
  const std::u16string loc = U(dir.File("db.tdbd"));
  // The location given is the container file itself, and 0 is the success result.
  ASSERT_EQ(TdbSessOpenDb(s, loc.c_str(), u"", u"", 4096, 0), 0);
  EXPECT_EQ(TdbSessIsSingleFile(s), 1);
  for (const auto& t : tables) {
    const std::u16string name = U(t.Name);
    const int16_t r = TdbSessOpenTable(s, name.c_str(), u"", kTdbRightsAll, true, false);
    ASSERT_GT(r, 0) << t.Name;
    // Each table must report all 25 records it was built with.
    EXPECT_EQ(TdbRltnRecordCount(r), 25) << t.Name;
  }
  TdbSessDelete(s);
}

}  // namespace
