// The container fixture's own bytes, checked against offsets and values
// worked out by hand from the container layout: header fields, allocation
// chains, directory entries, the free list, and the damage it is asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TdbContainerFixture.h"
#include "tests/support/TdbFixtureBuilder.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace tdbfixture;

// Reads Width bytes little-endian from At, starting with the highest byte. For example, bytes 01
// 02 00 00 at width 4 give 0x0201 = 513. B.at throws if the field runs past the end.
int64_t Le(const std::string& B, int64_t At, int Width) {
  uint64_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(B.at(At + i));
  // Width 4 goes through int32_t, so stored 0xFFFFFFFF reads as -1 and 0x80000000 reads as
  // INT32_MIN. This lets the tables below list table ends and empty markers as signed values.
  if (Width == 4) return static_cast<int32_t>(v);
  return static_cast<int64_t>(v);
}

// Takes the 8 little-endian bytes as the bit pattern of a double. memcpy avoids aliasing the
// integer as a double.
double Dbl(const std::string& B, int64_t At) {
  uint64_t v = static_cast<uint64_t>(Le(B, At, 8));
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// Byte i is (i*7+Seed) mod 251. A tile of 8192 bytes shifts this by 8192*7 mod 251 = 116, so a
// tile copied to the wrong place shows up as different bytes.
std::string Pattern(size_t N, int Seed) {
  std::string s(N, '\0');
  for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>((i * 7 + Seed) % 251);
  return s;
}

TEST(ContainerFixture, AnEmptyDescriptionIsANewContainerInWholeTiles) {
  const std::string fresh = NewContainerBytes();
  // One master tile and a single 109-byte root entry, not padded to a second whole tile.
  ASSERT_EQ(fresh.size(), 8192u + 109u);
  EXPECT_EQ(Le(fresh, 0, 4), 971273601);
  EXPECT_EQ(Le(fresh, 12, 4), 2);
  EXPECT_EQ(Le(fresh, 16, 4), 109);
  // 0x80000000 in the free-list field means the list is empty. Later tests write this as
  // INT32_MIN.
  EXPECT_EQ(static_cast<uint32_t>(Le(fresh, 20, 4)), 0x80000000u);
  EXPECT_EQ(Le(fresh, 1024, 4), -1);
  EXPECT_EQ(Le(fresh, 1028, 4), -1);
  EXPECT_EQ(Le(fresh, 8192 + 105, 4), -1);

  // The builder's output starts with the same bytes and pads them with zeros to whole tiles.
  const BuiltContainer b = BuildContainer({});
  ASSERT_EQ(b.Bytes.size(), 2u * 8192u);
  EXPECT_EQ(b.Bytes.substr(0, fresh.size()), fresh);
  EXPECT_EQ(b.Bytes.find_first_not_of('\0', fresh.size()), std::string::npos);
}

TEST(ContainerFixture, FilesAndADirectoryLieWhereTheLayoutPutsThem) {
  ContainerSpec s;
  const std::string a = Pattern(10000, 1);
  s.Entries = {{"a.dat", a}, {"sub/b.dat", "hello"}, {"c.dat", ""}};
  s.ChangeCounter = 77;
  const BuiltContainer b = BuildContainer(s);
  const std::string& B = b.Bytes;
  // Tiles: 0 master, 1 root, 2-3 a.dat, 4 sub, 5 b.dat; c.dat has none.
  ASSERT_EQ(B.size(), 6u * 8192u);
  const struct {
    int64_t At;
    int Width;
    int64_t Want;
    const char* What;
  } fields[] = {
      {0, 4, 971273601, "magic"},
      {4, 4, 1, "version"},
      {8, 4, 8192, "tile size"},
      {12, 4, 6, "tile count"},
      {16, 4, 3 * 109, "root size"},
      {20, 4, INT32_MIN, "free list empty"},
      {24, 4, 77, "change counter"},
      {1024 + 0, 4, -1, "fat 0"},
      {1024 + 4, 4, -1, "fat 1"},
      {1024 + 8, 4, 3, "fat 2 -> 3"},
      {1024 + 12, 4, -1, "fat 3"},
      {1024 + 16, 4, -1, "fat 4"},
      {1024 + 20, 4, -1, "fat 5"},
      {8192 + 80, 1, 0, "a.dat attributes"},
      {8192 + 81, 8, 10000, "a.dat size"},
      {8192 + 105, 4, 2, "a.dat first tile"},
      {8192 + 109 + 80, 1, 1, "sub attributes"},
      {8192 + 109 + 81, 8, 109, "sub size"},
      {8192 + 109 + 105, 4, 4, "sub first tile"},
      {8192 + 218 + 81, 8, 0, "c.dat size"},
      {8192 + 218 + 105, 4, -1, "c.dat first tile"},
      {4 * 8192 + 81, 8, 5, "b.dat size"},
      {4 * 8192 + 105, 4, 5, "b.dat first tile"},
  };
  // Each entry is 109 bytes: name at 0, attribute byte at 80, 8-byte size at 81, created and
  // changed doubles at 89 and 97, first tile at 105.
  for (const auto& f : fields) EXPECT_EQ(Le(B, f.At, f.Width), f.Want) << f.What;
  // Bytes 28 to 1023 hold nothing in this container; the allocation table starts at 1024.
  EXPECT_EQ(B.find_first_not_of('\0', 28), 1024u) << "header zero up to the allocation table";
  EXPECT_EQ(std::string(B.data() + 8192, 6), std::string("a.dat\0", 6));
  EXPECT_EQ(std::string(B.data() + 8192 + 109, 4), std::string("sub\0", 4));
  EXPECT_EQ(std::string(B.data() + 4 * 8192, 6), std::string("b.dat\0", 6));
  EXPECT_EQ(Dbl(B, 8192 + 89), s.Created);
  EXPECT_EQ(Dbl(B, 8192 + 97), s.Changed);
  EXPECT_EQ(B.substr(2 * 8192, 8192), a.substr(0, 8192));
  EXPECT_EQ(B.substr(3 * 8192, 10000 - 8192), a.substr(8192));
  EXPECT_EQ(B.substr(5 * 8192, 5), "hello");
  // Offsets are keyed with a backslash even though the spec used a slash.
  EXPECT_EQ(b.EntryOffsets.at("sub\\b.dat"), 4 * 8192);
  // Position 9000 lies past the first 8192 bytes, so it falls 808 bytes into a.dat's second tile,
  // tile 3.
  EXPECT_EQ(b.OffsetIn("a.dat", 9000), 3 * 8192 + 9000 - 8192);
}

TEST(ContainerFixture, InterleavedChainsAndTheFreeListFollowTheTable) {
  ContainerSpec s;
  s.Entries = {{"x", Pattern(3 * 8192 - 10, 2)}, {"y", Pattern(2 * 8192, 3)}};
  s.FreeTiles = 2;
  s.Interleave = true;
  s.Slack = 0xA5;
  s.LockAreaFill = 0x5A;
  const BuiltContainer b = BuildContainer(s);
  const std::string& B = b.Bytes;
  // Handed out in turn: free 2, x 3, y 4, free 5, x 6, y 7, x 8.
  EXPECT_EQ(b.Chains.at("x"), (std::vector<int32_t>{3, 6, 8}));
  EXPECT_EQ(b.Chains.at("y"), (std::vector<int32_t>{4, 7}));
  EXPECT_EQ(b.FreeList, (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(Le(B, 12, 4), 9);
  EXPECT_EQ(Le(B, 20, 4), 2) << "free list head";
  // Tile 2 chains to free tile 5, x runs 3 to 6 to 8, and y runs 4 to 7. Tiles 5, 7 and 8 end
  // their chains, and tiles 0 and 1 each form a chain of one.
  const int32_t fat[] = {-1, -1, 5, 6, 7, -1, 8, -1, -1};
  for (int t = 0; t < 9; ++t) EXPECT_EQ(Le(B, 1024 + 4 * t, 4), fat[t]) << "tile " << t;
  // The 256 bytes just below the table at 1024 are the lock area and take LockAreaFill.
  EXPECT_EQ(B.substr(768, 256), std::string(256, '\x5A'));
  EXPECT_EQ(Le(B, 0, 4), 971273601) << "the lock area leaves the header alone";
  EXPECT_EQ(B.substr(2 * 8192, 8192), std::string(8192, '\xA5')) << "a free tile";
  // x holds 3*8192-10 bytes, so its last tile 8 ends with 10 bytes of slack fill.
  EXPECT_EQ(B.substr(8 * 8192 + 8192 - 10, 10), std::string(10, '\xA5')) << "slack of x";
  EXPECT_EQ(B.substr(8 * 8192, 8192 - 10), s.Entries[0].Bytes.substr(2 * 8192));
}

TEST(ContainerFixture, TheMasterFileTakesASecondTileFrom1793Tiles) {
  const struct {
    int32_t FileTiles, TileCount;
    std::vector<int32_t> Master;
  } cases[] = {
      {1790, 1792, {0}},  // 1024 + 4 x 1792 = 8192 still fits
      {1791, 1794, {0, 1793}},
  };
  // Each table entry takes 4 bytes from offset 1024. Tile 0 holds 1792 entries; one more tile
  // moves entries into a second master tile, which itself needs an entry, giving 1794 tiles.
  for (const auto& c : cases) {
    ContainerSpec s;
    s.Entries = {{"big", std::string(static_cast<size_t>(c.FileTiles) * 8192, 'b')}};
    const BuiltContainer b = BuildContainer(s);
    EXPECT_EQ(b.TileCount, c.TileCount) << c.FileTiles;
    EXPECT_EQ(Le(b.Bytes, 12, 4), c.TileCount);
    EXPECT_EQ(b.Chains.at("<FAT>"), c.Master);
    // Entry 0 is the master file's own chain: -1 while it has one tile, otherwise its link to tile
    // 1793.
    EXPECT_EQ(Le(b.Bytes, 1024, 4), c.Master.size() == 1 ? -1 : c.Master[1]);
    // The entry of the last file tile, beyond byte 8192 of the master file
    // once the table grows.
    const int32_t lastFileTile = 1 + c.FileTiles;
    // File tiles start at 2, so the last is 1 + FileTiles, and each earlier tile links to the next
    // one.
    EXPECT_EQ(Le(b.Bytes, b.FatOffset(lastFileTile), 4), -1);
    EXPECT_EQ(Le(b.Bytes, b.FatOffset(lastFileTile - 1), 4), lastFileTile);
    if (c.Master.size() == 2) {
      // Entry 1792 is the first that does not fit in tile 0, so it opens tile 1793.
      EXPECT_EQ(b.FatOffset(1792), int64_t{1793} * 8192);
      EXPECT_EQ(Le(b.Bytes, int64_t{1793} * 8192 + 4, 4), -1) << "the master's own last tile";
    }
  }
}

TEST(ContainerFixture, ClearedRootEntriesComeFirst) {
  ContainerSpec s;
  s.Entries = {{"t.dat", "abc"}};
  s.ClearedEntries = 2;
  const BuiltContainer b = BuildContainer(s);
  // The two cleared entries count toward the root size.
  EXPECT_EQ(Le(b.Bytes, 16, 4), 3 * 109);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(b.Bytes[8192 + 109 * i], '\0');
    EXPECT_EQ(Le(b.Bytes, 8192 + 109 * i + 105, 4), INT32_MIN);
  }
  // Cleared entries come before the real ones, so t.dat is the third slot. Its first tile is 2,
  // since the cleared slots take no tiles.
  EXPECT_EQ(b.EntryOffsets.at("t.dat"), 8192 + 2 * 109);
  EXPECT_EQ(Le(b.Bytes, 8192 + 218 + 105, 4), 2);
}

TEST(ContainerFixture, DamageChangesOnlyTheNamedBytes) {
  ContainerSpec s;
  s.Entries = {{"x", Pattern(3 * 8192 - 10, 2)}, {"y", Pattern(2 * 8192, 3)}};
  s.FreeTiles = 2;
  s.Interleave = true;
  const BuiltContainer good = BuildContainer(s);
  // y's entry follows x's at ex + 109.
  const int64_t ex = good.EntryOffsets.at("x");
  const struct {
    ContainerDamage How;
    const char* Path;
    int64_t At;
    int Width;
    int64_t Want;
  } cases[] = {
      {ContainerDamage::NewerVersion, "", 4, 4, 2},
      {ContainerDamage::ChainCycle, "x", 1024 + 4 * 8, 4, 3},
      {ContainerDamage::ChainPastEnd, "y", 1024 + 4 * 4, 4, 9 + 5},
      {ContainerDamage::SizePastChain, "x", ex + 81, 8, 3 * 8192 + 1},
      {ContainerDamage::SharedStart, "y", ex + 109 + 105, 4, 1},
      {ContainerDamage::FreeListCycle, "", 1024 + 4 * 5, 4, 2},
      {ContainerDamage::RootSizePastChain, "", 16, 4, 8192 + 109},
      {ContainerDamage::TileCountPastEnd, "", 12, 4, 10},
  };
  // The wanted values come from the interleaved layout: x is 3,6,8, y is 4,7, the free list is
  // 2,5, and there are 9 tiles. For example, ChainCycle points x's last tile back to 3, and
  // ChainPastEnd sends y's first link to 14.
  for (const auto& c : cases) {
    std::string bad = DamageContainer(good, c.How, c.Path);
    ASSERT_EQ(bad.size(), good.Bytes.size());
    EXPECT_EQ(Le(bad, c.At, c.Width), c.Want) << static_cast<int>(c.How);
    // Putting the damaged field back from good makes the whole-file compare catch any other byte
    // that changed.
    std::memcpy(bad.data() + c.At, good.Bytes.data() + c.At, static_cast<size_t>(c.Width));
    EXPECT_EQ(bad, good.Bytes) << "other bytes changed, damage " << static_cast<int>(c.How);
  }
  // Eight tiles cut in half leave four.
  EXPECT_EQ(DamageContainer(good, ContainerDamage::CutInHalf).size(), 4u * 8192u);
  const std::string magic = DamageContainer(good, ContainerDamage::BadMagic);
  EXPECT_NE(Le(magic, 0, 4), 971273601);
  // A container with no free tiles has no free list to bend, so this damage is refused.
  EXPECT_THROW(DamageContainer(BuildContainer({}), ContainerDamage::FreeListCycle),
               std::invalid_argument);
}

TEST(ContainerFixture, ATableFolderGoesInWithItsFilesUnchanged) {
  TableSpec t;
  t.Name = "kunden";
  t.Columns = {Col(kLongInt, "Nr"), StringCol("Name", 20), Col(kMemo, "Notiz", true)};
  for (int i = 1; i <= 40; ++i)
    t.Records.push_back({int64_t{i}, std::u16string(u"Kunde"), std::u16string(300, u'x')});
  tdbtest::TempDir dir;
  Write(t, dir.Path() / "db");

  ContainerSpec fromFolder, fromTable;
  AddFolder(fromFolder, dir.Path() / "db");
  AddTable(fromTable, t);
  const BuiltContainer a = BuildContainer(fromFolder);
  // A folder and a table spec give the same bytes only if the files go in with the same contents
  // and in the same order.
  EXPECT_EQ(a.Bytes, BuildContainer(fromTable).Bytes) << "same files, same order";

  const BuiltTable built = Build(t);
  const struct {
    const char* Path;
    const std::string* Bytes;
  } files[] = {{"kunden.tdbt", &built.Data}, {"kunden.tdbm", &built.Memo}};
  for (const auto& f : files) {
    ASSERT_TRUE(a.EntryOffsets.count(f.Path)) << f.Path;
    EXPECT_EQ(Le(a.Bytes, a.EntryOffsets.at(f.Path) + 81, 8),
              static_cast<int64_t>(f.Bytes->size()));
    std::string back;
    // Each file is rebuilt byte by byte through OffsetIn. This checks both the chain and the
    // offset mapping.
    for (int64_t pos = 0; pos < static_cast<int64_t>(f.Bytes->size()); ++pos)
      back.push_back(a.Bytes[static_cast<size_t>(a.OffsetIn(f.Path, pos))]);
    EXPECT_EQ(back, *f.Bytes) << f.Path;
  }
}

TEST(ContainerFixture, RefusesWhatTheFormatCannotHold) {
  // Cases: an 80-byte name that reaches the attribute byte at 80, an empty name, a path under a
  // plain file, and paths that clash with one another.
  const std::vector<ContainerEntry> bad[] = {
      {{std::string(80, 'n'), "x"}},
      {{"", "x"}},
      {{"a", "x"}, {"a\\b", "y"}},
      {{"a", "x"}, {"A/", "y"}, {"a", "z"}},
  };
  for (const auto& entries : bad) {
    ContainerSpec s;
    s.Entries = entries;
    EXPECT_THROW(BuildContainer(s), std::invalid_argument) << entries[0].Path;
  }
}

}  // namespace
