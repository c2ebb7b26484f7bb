// The full-text fixture's own bytes, checked against offsets and values
// worked out by hand from the index file's layout: page 0's fields, entries
// of every width, a tall tree walked page by page, the enciphered tiles of a
// level-6 table, the words of a table, and the damage it is asked for.
#include <gtest/gtest.h>
#include <gcrypt.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/TdbFixtureBuilder.h"
#include "tests/support/TdbFullTextFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace tdbfixture;

// Reads Width bytes at At as an unsigned little-endian number, starting from the highest byte and
// shifting left. For example, bytes 0x01 0x02 read with width 2 give 0x0201 = 513. B.at throws
// std::out_of_range past the end, so a wrong offset fails loudly.
int64_t Le(const std::string& B, int64_t At, int Width) {
  uint64_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(B.at(At + i));
  return static_cast<int64_t>(v);
}

TEST(FullTextFixture, PageZeroAndALeafLieWhereTheLayoutPutsThem) {
  FullTextSpec s;
  s.Columns = {2, 3};
  s.DictionaryName = "Worte";
  // Postings are {record, frequency, column mask}. On page 1 they come out sorted by word id, then
  // record: haus (id 1) records 1 and 2, then baum (id 2) record 1. Baum's frequency of 300 does
  // not fit one byte and is stored as 255.
  s.Words = {{u"baum", 2, {{1, 300, 3}}}, {u"haus", 1, {{2, 1, 2}, {1, 3, 1}}}};
  const BuiltFullText b = BuildFullText(s);
  const std::string& B = b.Bytes;
  ASSERT_EQ(B, b.Plain) << "no cipher";
  ASSERT_EQ(B.size(), 8192u);
  // Offsets follow from the layout. The 73 two-byte separators from 38 end at 184, where the name
  // length sits. The 5-byte name runs from 186 to 190, and the two-byte auto-insert flag ends the
  // header at 193. Each item on page 1 is 14 bytes: a 4-byte child and a 10-byte key of record,
  // word, frequency and mask. So items start at 4102, 4116 and 4130, and the 4090 bytes after the
  // page's 6-byte header hold 292 items, twice the order of 146.
  const struct {
    int64_t At;
    int Width;
    int64_t Want;
    const char* What;
  } fields[] = {
      {0, 4, 15021999, "magic"},
      {4, 2, 6, "level"},
      {6, 4, 4096, "page size"},
      {10, 2, 10, "key size"},
      {12, 2, 14, "item size"},
      {14, 2, 1, "height"},
      {16, 4, 1, "page count"},
      {20, 2, 146, "order"},
      {22, 2, 292, "capacity"},
      {24, 4, 0, "free list"},
      {30, 2, 2, "columns"},
      {32, 2, 2, "first column"},
      {34, 2, 3, "second column"},
      {36, 2, 73, "separators"},
      {38, 2, 1, "first separator"},
      {38 + 2 * 30, 2, 0x1F, "last control character"},
      {38 + 2 * 31, 2, 0xA0, "no-break space"},
      {38 + 2 * 32, 2, 0x20, "space"},
      {38 + 2 * 72, 2, 0x7C, "last separator"},
      {184, 2, 5, "dictionary name length"},
      {191, 2, 1, "auto-insert"},
      // Page 1, the only leaf: (id 1, rec 1), (id 1, rec 2), (id 2, rec 1).
      {4096, 4, 0, "leftmost child"},
      {4100, 2, 3, "count"},
      {4102, 4, 0, "item 1 child"},
      {4106, 4, 1, "item 1 record"},
      {4110, 4, 1, "item 1 word"},
      {4114, 1, 3, "item 1 frequency"},
      {4115, 1, 1, "item 1 mask"},
      {4120, 4, 2, "item 2 record"},
      {4124, 4, 1, "item 2 word"},
      {4129, 1, 2, "item 2 mask"},
      {4134, 4, 1, "item 3 record"},
      {4138, 4, 2, "item 3 word"},
      {4142, 1, 255, "item 3 frequency, capped"},
      {4143, 1, 3, "item 3 mask"},
  };
  for (const auto& f : fields) EXPECT_EQ(Le(B, f.At, f.Width), f.Want) << f.What;
  EXPECT_EQ(B.substr(186, 5), "Worte");
  EXPECT_EQ(b.HeaderEnd, 193);
  // Everything from the header's end through the leaf's leftmost child at 4096 to 4099 is zero,
  // since a leaf has no children.
  EXPECT_EQ(B.find_first_not_of('\0', 193), 4100u) << "zero up to the leaf's count";
}

TEST(FullTextFixture, AnIndexWithoutWordsIsPageZeroAlone) {
  FullTextSpec s;
  s.Columns = {4};
  s.AutoInsert = false;
  const BuiltFullText b = BuildFullText(s);
  // Even with no pages beyond page 0 the file keeps its full 8192 bytes.
  EXPECT_EQ(b.Bytes.size(), 8192u);
  EXPECT_EQ(Le(b.Bytes, 14, 2), 0) << "height";
  EXPECT_EQ(Le(b.Bytes, 16, 4), 0) << "page count";
  EXPECT_EQ(Le(b.Bytes, b.HeaderEnd - 2, 2), 0) << "auto-insert off";
  EXPECT_EQ(b.Bytes.find_first_not_of('\0', b.HeaderEnd), std::string::npos);
}

TEST(FullTextFixture, EntryWidthsFollowLevelAndColumnCount) {
  const struct {
    int16_t Level;
    int Columns;
    int KeySize;
    int32_t Frequency;
    int64_t StoredFrequency;
  } cases[] = {
      {6, 8, 10, 300, 255}, {6, 9, 12, 40000, 32767}, {6, 16, 12, 7, 7},
      {6, 17, 14, 7, 7},    {6, 32, 14, 7, 7},        {6, 33, 18, 7, 7},
      {6, 64, 18, 7, 7},    {5, 9, 10, 300, 300},     {4, 3, 10, 300, 300},
  };
  for (const auto& c : cases) {
    FullTextSpec s;
    s.TableLevel = c.Level;
    // Columns are numbered 2 to Columns + 1. lastColumn is the mask bit of the last one; it is
    // joined with bit 0 so both ends of the mask are stored.
    for (int i = 1; i <= c.Columns; ++i) s.Columns.push_back(static_cast<int16_t>(i + 1));
    const uint64_t lastColumn = uint64_t{1} << (c.Columns - 1);
    s.Words = {{u"w", 9, {{4, c.Frequency, lastColumn | 1}}}};
    const BuiltFullText b = BuildFullText(s);
    EXPECT_EQ(Le(b.Bytes, 10, 2), c.KeySize) << c.Level << "/" << c.Columns;
    EXPECT_EQ(Le(b.Bytes, 12, 2), c.KeySize + 4);
    // The first key on page 1 comes after the page's 6-byte header and the item's 4-byte child.
    // Record is at entry, word at entry + 4 and frequency at entry + 8.
    const int64_t entry = 4096 + 6 + 4;
    // Only a level-6 key of 10 bytes keeps a one-byte frequency, so 300 is stored as 255. Other
    // keys store two bytes, which caps 40000 at 32767 and leaves 300 whole below level 6.
    const int freq = c.KeySize == 10 && c.Level == 6 ? 1 : 2;
    EXPECT_EQ(Le(b.Bytes, entry + 8, freq), c.StoredFrequency) << c.Level << "/" << c.Columns;
    // The mask fills the rest of the key: 10 - 8 - 1 = 1 byte for up to 8 columns, 12 - 8 - 2 = 2
    // bytes for 16, 4 bytes for 32 and 8 bytes for 64.
    if (c.Level == 6) {
      EXPECT_EQ(Le(b.Bytes, entry + 8 + freq, c.KeySize - 8 - freq),
                static_cast<int64_t>(lastColumn | 1));
    }
    // Columns, then (level 6) separators, dictionary name and flag.
    const int64_t after = 32 + 2 * c.Columns;
    EXPECT_EQ(Le(b.Bytes, after, 2), c.Level == 6 ? 73 : 5) << "separators or name length";
  }
}

// Walks the tree from page 1 as the layout describes it, collecting entries
// in key order and the depth of every leaf.
void Walk(const BuiltFullText& B, int32_t Page, int Depth, std::vector<std::string>& Entries,
          std::vector<int>& LeafDepths, int& Pages) {
  // A failed ASSERT here returns only from this call, so the outer calls go on but the test is
  // marked failed. Pages must lie in 1 to PageCount and hold 1 to PageCapacity items.
  ASSERT_GE(Page, 1);
  ASSERT_LE(Page, B.PageCount);
  ++Pages;
  const int64_t at = B.PageOffset(Page);
  const int64_t n = Le(B.Plain, at + 4, 2);
  ASSERT_GE(n, 1);
  ASSERT_LE(n, B.PageCapacity);
  const int32_t left = static_cast<int32_t>(Le(B.Plain, at, 4));
  // A zero leftmost child marks a leaf. Its depth is recorded so the test can check that every
  // leaf lies on the same level.
  if (left == 0) LeafDepths.push_back(Depth);
  // Left subtree first, then each item followed by its right subtree. This in-order walk yields
  // keys in ascending order for a well-built tree.
  if (left != 0) Walk(B, left, Depth + 1, Entries, LeafDepths, Pages);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t item = at + 6 + i * B.ItemSize;
    Entries.push_back(B.Plain.substr(static_cast<size_t>(item + 4), B.KeySize));
    const int32_t child = static_cast<int32_t>(Le(B.Plain, item, 4));
    // Within one page, either every child is zero or none is; a mix would be neither a leaf nor an
    // inner page.
    ASSERT_EQ(child == 0, left == 0) << "page " << Page;
    if (child != 0) Walk(B, child, Depth + 1, Entries, LeafDepths, Pages);
  }
}

TEST(FullTextFixture, SmallPagesGiveATallTreeWithEveryEntryInOrder) {
  for (bool reverse : {false, true}) {
    FullTextSpec s;
    s.Columns = {2};
    // Items are 14 bytes, so the 250 bytes after the page header fit 17. Order 8 keeps 16 entries
    // a page, just as 4096-byte pages give 292 entries with order 146.
    s.PageSize = 256;  // order 8: 16 entries a page
    s.ReversePages = reverse;
    // Words are added with ids from 40 down to 1, ten records each, so the builder must sort them.
    // Entry i then holds word i / 10 + 1, record i % 10 + 1 and the sum of the two as frequency.
    for (int32_t id = 40; id >= 1; --id) {
      FullTextWord w{u"w", id, {}};
      for (int32_t rec = 1; rec <= 10; ++rec) w.Postings.push_back({rec, id + rec, 1});
      s.Words.push_back(w);
    }
    const BuiltFullText b = BuildFullText(s);
    EXPECT_EQ(b.Order, 8);
    EXPECT_EQ(b.Height, 3) << "400 entries need more than 16 + 17 x 16";
    EXPECT_EQ(Le(b.Bytes, 14, 2), 3);
    EXPECT_EQ(Le(b.Bytes, 16, 4), b.PageCount);
    // The file holds page 0 and PageCount pages of 256 bytes, rounded up to whole 8192-byte tiles.
    // For example, 41 pages would be 10496 bytes, which rounds to 16384.
    EXPECT_EQ(static_cast<int64_t>(b.Bytes.size()), ((b.PageCount + 1) * 256 + 8191) / 8192 * 8192);
    std::vector<std::string> entries;
    std::vector<int> depths;
    int pages = 0;
    Walk(b, 1, 1, entries, depths, pages);
    EXPECT_EQ(pages, b.PageCount);
    ASSERT_EQ(entries.size(), 400u);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(Le(entries[i], 4, 4), static_cast<int64_t>(i / 10 + 1)) << i;
      EXPECT_EQ(Le(entries[i], 0, 4), static_cast<int64_t>(i % 10 + 1)) << i;
      EXPECT_EQ(Le(entries[i], 8, 1), static_cast<int64_t>(i / 10 + 1 + i % 10 + 1)) << i;
    }
    for (int d : depths) EXPECT_EQ(d, 3);
    // With ReversePages, the first page below the root takes the highest page number, so the walk
    // follows children out of file order.
    if (reverse) {
      EXPECT_EQ(b.Levels[1].front(), b.PageCount) << "first page after the root";
    }
  }
}

// The first 8 bytes of a tile under the table's Blowfish cipher, worked out
// from the algorithm: key MD5 of the UTF-16 pass phrase, chaining value the
// encryption of the zero block.
std::string FirstBlowfishBlock(const std::u16string& Phrase, const std::string& Plain8) {
  // The pass phrase is hashed as UTF-16 little-endian bytes, low byte first.
  std::string le;
  for (char16_t c : Phrase) le += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  unsigned char key[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, key, le.data(), le.size());
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_BLOWFISH, GCRY_CIPHER_MODE_ECB, 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key, 16), 0u);
  unsigned char iv[8] = {0}, block[8];
  // Encrypting the zero block in place gives the chaining value. It is XORed into the first plain
  // block before that block is encrypted too, the first step of CBC done on an ECB handle.
  gcry_cipher_encrypt(h, iv, 8, nullptr, 0);
  for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(Plain8[i]) ^ iv[i];
  gcry_cipher_encrypt(h, block, 8, nullptr, 0);
  gcry_cipher_close(h);
  return std::string(reinterpret_cast<char*>(block), 8);
}

TEST(FullTextFixture, ALevel6TableCipherEnciphersEveryTileOnItsOwn) {
  FullTextSpec s;
  s.Columns = {2};
  s.PageSize = 256;
  s.Method = Cipher::Blowfish;
  s.Key = u"Geheim";
  // 600 words on 256-byte pages fill enough pages to span at least two 8192-byte tiles, as the
  // assertion below requires.
  for (int32_t id = 1; id <= 600; ++id) s.Words.push_back({u"w", id, {{1, 1, 1}}});
  const BuiltFullText b = BuildFullText(s);
  ASSERT_GE(b.Bytes.size(), 2u * 8192u);
  // Each tile's first block matches a chain started from that tile's own plain bytes, so no tile
  // depends on the one before it.
  for (size_t tile = 0; tile < b.Bytes.size() / 8192; ++tile)
    EXPECT_EQ(b.Bytes.substr(tile * 8192, 8),
              FirstBlowfishBlock(s.Key, b.Plain.substr(tile * 8192, 8)))
        << "tile " << tile;
  s.TableLevel = 5;
  const BuiltFullText old = BuildFullText(s);
  EXPECT_EQ(old.Bytes, old.Plain) << "index files below level 6 are not enciphered";
}

TEST(FullTextFixture, TheWordsOfATableAreCountedPerRecordAndColumn) {
  TableSpec t;
  t.Name = "buecher";
  t.Columns = {Col(kLongInt, "Nr"), StringCol("Titel", 40), Col(kMemo, "Text", true)};
  t.Records = {{int64_t{1}, std::u16string(u"Haus am See"), std::u16string(u"Das Haus, das Haus.")},
               {int64_t{2}, std::u16string(u"See"), Value{}}};
  // Titel and Text are the second and third columns, so their numbers are 2 and 3 and their mask
  // bits 1 and 2.
  const FullTextSpec s = FullTextOf(t, {"Titel", "Text"});
  EXPECT_EQ(s.Columns, (std::vector<int16_t>{2, 3}));
  // Words in code-unit order get the identifiers 1..n.
  const std::vector<std::tuple<std::u16string, int32_t, std::vector<std::tuple<int, int, int>>>>
      want = {{u"Das", 1, {{1, 1, 2}}},
              {u"Haus", 2, {{1, 3, 3}}},
              {u"See", 3, {{1, 1, 1}, {2, 1, 1}}},
              {u"am", 4, {{1, 1, 1}}},
              {u"das", 5, {{1, 1, 2}}}};
  // Words keep their case, so Das and das differ, and code-unit order puts capitals first. Haus
  // occurs once in the title and twice in the text of record 1, giving frequency 3 and mask 3.
  // Record 2 has an empty text, so See has mask 1 there.
  ASSERT_EQ(s.Words.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [word, id, postings] = want[i];
    EXPECT_EQ(s.Words[i].Word, word);
    EXPECT_EQ(s.Words[i].Id, id);
    ASSERT_EQ(s.Words[i].Postings.size(), postings.size());
    for (size_t k = 0; k < postings.size(); ++k) {
      const auto& [rec, freq, mask] = postings[k];
      EXPECT_EQ(s.Words[i].Postings[k].RecordNo, rec);
      EXPECT_EQ(s.Words[i].Postings[k].Frequency, freq);
      EXPECT_EQ(s.Words[i].Postings[k].Columns, static_cast<uint64_t>(mask));
    }
  }

  tdbtest::TempDir dir;
  // Writes the table, the full-text index and the dictionary files into the folder. The index
  // file's bytes must equal those BuildFullText produced.
  const WrittenFullText w = WriteTableWithFullText(t, "Volltext", {"Titel", "Text"}, dir.Path());
  EXPECT_EQ(w.IndexPath.filename().string(), "buecher!Volltext.tdbf");
  const std::string index = tdbtest::ReadFileBytes(tdbtest::Utf8(w.IndexPath));
  EXPECT_EQ(index, w.Built.Bytes);
  const std::string table = tdbtest::ReadFileBytes(tdbtest::Utf8(w.TablePath));
  // The table file lists the index by name: a count at 23, a name length at 25, and 13 UTF-16
  // units from 27.
  EXPECT_EQ(Le(table, 23, 2), 1) << "one listed index";
  EXPECT_EQ(Le(table, 25, 2), 13);
  std::u16string listed;
  for (int i = 0; i < 13; ++i) listed.push_back(static_cast<char16_t>(Le(table, 27 + 2 * i, 2)));
  EXPECT_EQ(listed, u"Volltext.tdbf");
  const std::string dict = tdbtest::ReadFileBytes(tdbtest::Utf8(w.DictionaryPath));
  EXPECT_EQ(w.DictionaryPath.filename().string(), "worte.tdbt");
  EXPECT_EQ(Le(dict, 7, 4), 5) << "one dictionary row per word";
  // With 5 as the third argument, the name takes the .ift extension instead of .tdbf.
  EXPECT_EQ(FullTextFileName("t", "f", 5), "t!f.ift");
}

TEST(FullTextFixture, DamageChangesOnlyTheNamedBytes) {
  FullTextSpec s;
  s.Columns = {2};
  s.PageSize = 256;
  for (int32_t id = 1; id <= 400; ++id) s.Words.push_back({u"w", id, {{1, 1, 1}}});
  const BuiltFullText good = BuildFullText(s);
  ASSERT_GE(good.Height, 2);
  // This is the offset of the first key on the first leaf; the page's 6-byte header and the item's
  // 4-byte child come before it.
  const int64_t leaf = good.PageOffset(good.Levels.back().front()) + 10;
  // Page 1 starts at 256, so the root's leftmost child sits at 256 and its count at 260, and 17 is
  // one more than the 16 a page holds. PageCountPastEnd claims five pages more than the file has
  // after page 0, and HeightPastTree one level more than was built. Unsorted swaps the words of
  // the leaf's first two items, at leaf + 4 and leaf + 14 + 4.
  const struct {
    FullTextDamage How;
    int64_t At;
    int Width;
    int64_t Want;
  } cases[] = {
      {FullTextDamage::ChildPastEnd, 256, 4, good.PageCount + 7},
      {FullTextDamage::ChildIsRoot, 256, 4, 1},
      {FullTextDamage::CountPastCapacity, 256 + 4, 2, 17},
      {FullTextDamage::PageCountPastEnd, 16, 4,
       static_cast<int64_t>(good.Bytes.size()) / 256 - 1 + 5},
      {FullTextDamage::HeightPastTree, 14, 2, good.Height + 1},
      {FullTextDamage::Unsorted, leaf + 4, 4, 2},  // word 2 now first
      {FullTextDamage::Unsorted, leaf + 14 + 4, 4, 1},
  };
  // Unsorted changes two keys, so it skips the byte comparison. For every other damage, copying
  // the good bytes back over the named field must restore the whole file, which proves nothing
  // else changed.
  for (const auto& c : cases) {
    std::string bad = DamageFullText(s, good, c.How);
    ASSERT_EQ(bad.size(), good.Bytes.size());
    EXPECT_EQ(Le(bad, c.At, c.Width), c.Want) << static_cast<int>(c.How);
    if (c.How == FullTextDamage::Unsorted) continue;
    std::memcpy(bad.data() + c.At, good.Bytes.data() + c.At, static_cast<size_t>(c.Width));
    EXPECT_EQ(bad, good.Bytes) << "other bytes changed, damage " << static_cast<int>(c.How);
  }
  // CutInHalf keeps page 0 and the first half of the pages, rounded down.
  EXPECT_EQ(DamageFullText(s, good, FullTextDamage::CutInHalf).size(),
            static_cast<size_t>(256 * (1 + good.PageCount / 2)));
  // Three words fit one page, so the root is a leaf with no child pointer to redirect, and
  // ChildIsRoot is refused.
  FullTextSpec one = s;
  one.Words.resize(3);
  EXPECT_THROW(DamageFullText(one, BuildFullText(one), FullTextDamage::ChildIsRoot),
               std::invalid_argument);
}

TEST(FullTextFixture, RefusesWhatTheFormatCannotHold) {
  const auto with = [](auto Change) {
    FullTextSpec s;
    s.Columns = {2};
    s.Words = {{u"w", 1, {{1, 1, 1}}}};
    Change(s);
    return s;
  };
  // Each spec changes one field of an otherwise valid spec, so the throw can only come from that
  // change. The changes are level 3, 65 columns, a 3000-byte page, a zero frequency, a mask bit
  // past the only column, and a second posting for the same record.
  const FullTextSpec bad[] = {
      with([](FullTextSpec& s) { s.TableLevel = 3; }),
      with([](FullTextSpec& s) { s.Columns.assign(65, 2); }),
      with([](FullTextSpec& s) { s.PageSize = 3000; }),
      with([](FullTextSpec& s) { s.Words[0].Postings[0].Frequency = 0; }),
      with([](FullTextSpec& s) { s.Words[0].Postings[0].Columns = 2; }),
      with([](FullTextSpec& s) {
        s.Words[0].Postings.push_back({1, 2, 1});
      }),
  };
  for (const FullTextSpec& s : bad) EXPECT_THROW(BuildFullText(s), std::invalid_argument);
}

}  // namespace
