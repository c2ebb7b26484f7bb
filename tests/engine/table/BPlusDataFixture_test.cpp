// The table builder's B+ data files, checked against offsets and values
// worked out by hand from the file's layout: header and tree header fields,
// a leaf's slots, a tall tree walked page by page and leaf by leaf, records
// and the definition deciphered with the block ciphers directly, and the
// damage it is asked for.
#include <gtest/gtest.h>
#include <gcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TdbFixtureBuilder.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace tdbfixture;

// Reads Width bytes at At as a little-endian number, highest byte first, shifting each one up:
// bytes 0x34 0x12 at width 2 give 0x1234. Width 4 is sign-extended through int32_t, while widths 1
// and 2 stay unsigned. B.at throws std::out_of_range when a field runs past the data.
int64_t Le(const std::string& B, int64_t At, int Width) {
  uint64_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(B.at(At + i));
  if (Width == 4) return static_cast<int32_t>(v);
  return static_cast<int64_t>(v);
}

// Level 6, a RecordId and a String(20): records of 4 + 21 bytes.
TableSpec Names(const std::vector<int64_t>& Ids) {
  TableSpec t;
  t.Name = "namen";
  t.BPlus = true;
  t.Columns = {Col(kRecordId, "_XXX"), StringCol("Name", 20)};
  // Each name is N plus the letter at id mod 26, so id 2 is named Nc and id 9 is named Nj.
  for (int64_t id : Ids)
    t.Records.push_back({id, u"N" + std::u16string(1, char16_t(u'a' + id % 26))});
  return t;
}

TEST(BPlusDataFixture, HeaderAndLeafLieWhereTheLayoutPutsThem) {
  TableSpec t = Names({9, 2, 5});
  t.NextRecordId = 10;
  t.IndexNames = {u"idx"};
  const BuiltTable b = Build(t);
  const std::string& B = b.Data;
  ASSERT_EQ(b.RecordSize, 25);
  // The definition runs from 4539 to the end of page 1: two header pages.
  ASSERT_EQ(b.BPlus.HeaderPages, 2);
  // The three 4096-byte pages make 12288 bytes, rounded up to the next multiple of 8192.
  ASSERT_EQ(B.size(), 16384u) << "three pages, padded to whole tiles";
  // Leaf slots count back from the page's end. The entry count sits in the last two bytes, with
  // the end of entry k two bytes per entry before it, so entry 0 ends at 8 + 25 = 33, entry 1 at
  // 58 and entry 2 at 83. The definition length is the rest of page 1: 8192 - 4539 = 3653.
  const struct {
    int64_t At;
    int Width;
    int64_t Want;
    const char* What;
  } fields[] = {
      {0, 4, 20012002, "magic"},
      {4, 2, 6, "level"},
      {6, 4, 10, "next record id"},
      {10, 1, 1, "method: none"},
      {11, 4, 3, "page count"},
      {15, 2, 1, "height"},
      {17, 4, 2, "root"},
      {21, 4, 0, "free list"},
      {25, 4, 4096, "page size"},
      {29, 4, 3, "item count"},
      {33, 2, 1, "index names"},
      {35, 2, 3, "first name's length"},
      {37, 2, 'i', "first name"},
      {4535, 4, 8192 - 4539, "definition length"},
      {4539, 2, 40, "signature length"},
      {4539 + 2 + 2 * 7, 2, 't', "signature letter 7"},
      // The leaf, page 2: no neighbours, entries 2, 5, 9 from offset 8.
      {8192, 4, 0, "previous leaf"},
      {8196, 4, 0, "next leaf"},
      {8200, 4, 2, "first record id"},
      {8204, 1, 2, "first name's length"},
      {8200 + 25, 4, 5, "second record id"},
      {8200 + 50, 4, 9, "third record id"},
      {8192 + 4094, 2, 3, "entry count"},
      {8192 + 4092, 2, 33, "end of entry 0"},
      {8192 + 4090, 2, 58, "end of entry 1"},
      {8192 + 4088, 2, 83, "end of entry 2"},
  };
  for (const auto& f : fields) EXPECT_EQ(Le(B, f.At, f.Width), f.Want) << f.What;
  // 8205 is the leaf's first record at 8200, plus the 4-byte id, plus the name's length byte; with
  // no cipher, the name Nc of id 2 reads plainly.
  EXPECT_EQ(B.substr(8205, 2), "Nc") << "record 2's name, plain";
  EXPECT_EQ(b.RecordArea, 8192);
  EXPECT_EQ(b.CountOffset, 29);
}

// Follows the tree from the root: every leaf on one level, every separator
// the first record id of the subtree to its right; then the leaf chain from
// the first leaf. Returns the record ids met along the chain.
struct Walker {
  const std::string& B;
  const BPlusInfo& I;
  int32_t RecordSize;
  std::vector<int> LeafDepths;
  // Descends through each inner page's leftmost child, held in its first four bytes, down to leaf
  // depth. It then reads the leaf's first record id at offset 8, past the previous and next links.
  int32_t FirstId(int32_t Page, int Depth) const {
    const int64_t at = I.PageOffset(Page);
    if (Depth == I.Height) return static_cast<int32_t>(Le(B, at + 8, 4));
    return FirstId(static_cast<int32_t>(Le(B, at, 4)), Depth + 1);
  }
  // An inner entry spans RecordSize + 4 bytes: a record whose id is the separator, then the child
  // page in its last four bytes. Entries start after the leftmost child at offset 4, and each slot
  // holds an entry's end. A failed ASSERT leaves only the current call, so the outer pages are
  // still walked.
  void Down(int32_t Page, int Depth) {
    ASSERT_GE(Page, I.HeaderPages);
    ASSERT_LT(Page, I.PageCount);
    const int64_t at = I.PageOffset(Page);
    const int64_t n = Le(B, at + I.PageSize - 2, 2);
    ASSERT_GE(n, 1);
    if (Depth == I.Height) {
      LeafDepths.push_back(Depth);
      return;
    }
    Down(static_cast<int32_t>(Le(B, at, 4)), Depth + 1);
    int64_t start = 4;
    for (int64_t k = 1; k <= n; ++k) {
      const int64_t end = Le(B, at + I.PageSize - 2 - 2 * k, 2);
      ASSERT_EQ(end - start, RecordSize + 4) << "page " << Page;
      const int32_t child = static_cast<int32_t>(Le(B, at + end - 4, 4));
      EXPECT_EQ(Le(B, at + start, 4), FirstId(child, Depth + 1)) << "separator on page " << Page;
      Down(child, Depth + 1);
      start = end;
    }
  }
  // Follows next links at offset 4 from the leftmost leaf until a zero, checking that each
  // previous link names the leaf just left (zero for the first). The 100000 cap ends a chain that
  // loops.
  std::vector<int32_t> Chain() const {
    std::vector<int32_t> ids;
    int32_t leaf = I.Levels.back().front(), prev = 0;
    while (leaf != 0 && ids.size() < 100000) {
      const int64_t at = I.PageOffset(leaf);
      EXPECT_EQ(Le(B, at, 4), prev) << "previous link of " << leaf;
      const int64_t n = Le(B, at + I.PageSize - 2, 2);
      for (int64_t k = 0; k < n; ++k)
        ids.push_back(static_cast<int32_t>(Le(B, at + 8 + k * RecordSize, 4)));
      prev = leaf;
      leaf = static_cast<int32_t>(Le(B, at + 4, 4));
    }
    return ids;
  }
};

// Sixty ids at three to a leaf make 20 leaves. Two separators give an inner page three children,
// so 20 leaves need 7 inner pages, 7 need 3, and 3 need the root: height 4 and 31 tree pages, plus
// 2 header pages and 2 free pages.
TEST(BPlusDataFixture, FewEntriesAPageGiveATallTreeInRecordIdOrder) {
  std::vector<int64_t> ids;
  for (int64_t id = 119; id >= 1; id -= 2) ids.push_back(id);  // 60 ids with gaps, backwards
  for (bool reverse : {false, true}) {
    TableSpec t = Names(ids);
    t.BPlusPages.MaxLeafEntries = 3;
    t.BPlusPages.MaxInnerEntries = 2;
    t.BPlusPages.FreePages = 2;
    t.BPlusPages.ReversePages = reverse;
    const BuiltTable b = Build(t);
    const BPlusInfo& I = b.BPlus;
    // 20 leaves; 7, 3 and 1 inner pages above them.
    EXPECT_EQ(I.Height, 4);
    ASSERT_EQ(I.Levels.size(), 4u);
    EXPECT_EQ(I.Levels[3].size(), 20u);
    EXPECT_EQ(I.Levels[2].size(), 7u);
    EXPECT_EQ(I.Levels[1].size(), 3u);
    EXPECT_EQ(I.PageCount, 2 + 2 + 31);
    EXPECT_EQ(Le(b.Data, 11, 4), I.PageCount);
    EXPECT_EQ(Le(b.Data, 15, 2), 4);
    EXPECT_EQ(Le(b.Data, 17, 4), I.Root);
    EXPECT_EQ(Le(b.Data, 29, 4), 60);
    // Laid out forward, the root is the last page, 35 - 1 = 34; reversed, it comes right after the
    // header and the two free pages.
    EXPECT_EQ(I.Root, reverse ? 4 : 34);
    // Free pages 2 and 3, linked from the header.
    EXPECT_EQ(Le(b.Data, 21, 4), 2);
    EXPECT_EQ(Le(b.Data, 2 * 4096, 4), 3);
    EXPECT_EQ(Le(b.Data, 3 * 4096, 4), 0);
    Walker w{b.Data, I, b.RecordSize, {}};
    w.Down(I.Root, 1);
    EXPECT_EQ(w.LeafDepths.size(), 20u);
    const std::vector<int32_t> chain = w.Chain();
    ASSERT_EQ(chain.size(), 60u);
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i], static_cast<int32_t>(2 * i + 1));
  }
}

// Deciphers the whole blocks of Bytes with the table's block cipher as the
// cipher's algorithm says: CBC from the encryption of the zero block, key the
// MD5 of the UTF-16 pass phrase.
std::string DecipherBlocks(int Algo, const std::u16string& Phrase, const std::string& Bytes) {
  std::string le;
  for (char16_t c : Phrase) le += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  unsigned char key[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, key, le.data(), le.size());
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, Algo, GCRY_CIPHER_MODE_ECB, 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key, 16), 0u);
  const size_t n = gcry_cipher_get_algo_blklen(Algo);
  std::string chain(n, '\0');
  gcry_cipher_encrypt(h, chain.data(), n, nullptr, 0);
  std::string out;
  for (size_t at = 0; at + n <= Bytes.size(); at += n) {
    std::string block = Bytes.substr(at, n);
    gcry_cipher_decrypt(h, block.data(), n, nullptr, 0);
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>(block[i] ^ chain[i]);
    out += block;
    chain = Bytes.substr(at, n);
  }
  gcry_cipher_close(h);
  return out;
}

// Records 7 and 3 lie as 3 then 7 on the leaf, 45 bytes apart, with both ids plain. The tail after
// id 7 deciphers to length byte 0x14 (twenty) followed by the name, and 21 bytes fit in what both
// block sizes return.
TEST(BPlusDataFixture, RecordTailsAndTheDefinitionAreEncipheredRecordIdsStayPlain) {
  const struct {
    Cipher Method;
    int Algo;
    int Byte;
  } cases[] = {{Cipher::Blowfish, GCRY_CIPHER_BLOWFISH, 5},
               {Cipher::Rijndael, GCRY_CIPHER_AES128, 6}};
  for (const auto& c : cases) {
    TableSpec t;
    t.Name = "geheim";
    t.BPlus = true;
    t.Method = c.Method;
    t.Key = u"Schluessel";
    t.Columns = {Col(kRecordId, "_XXX"), StringCol("Name", 40)};  // 4 + 41 bytes
    t.Records = {{int64_t{7}, std::u16string(u"Erster Name mit Text")},
                 {int64_t{3}, std::u16string(u"Zweiter")}};
    const BuiltTable b = Build(t);
    const std::string& B = b.Data;
    EXPECT_EQ(Le(B, 10, 1), c.Byte);
    const int64_t leaf = b.BPlus.PageOffset(b.BPlus.Levels.back().front());
    EXPECT_EQ(Le(B, leaf + 8, 4), 3);
    EXPECT_EQ(Le(B, leaf + 8 + 45, 4), 7);
    const std::string tail = DecipherBlocks(c.Algo, t.Key, B.substr(leaf + 8 + 45 + 4, 41));
    EXPECT_EQ(tail.substr(0, 21), std::string("\x14") + "Erster Name mit Text") << c.Byte;
    const std::string def = DecipherBlocks(c.Algo, t.Key, B.substr(4539, 32));
    EXPECT_EQ(Le(def, 0, 2), 40) << "signature length, deciphered";
    EXPECT_EQ(Le(def, 2 + 2 * 7, 2), 't');
  }
}

// With no records, the file is only its two header pages, with a page count of 2 and zero height,
// root and item count.
TEST(BPlusDataFixture, AnEmptyFileHasOnlyItsHeader) {
  const BuiltTable b = Build(Names({}));
  EXPECT_EQ(Le(b.Data, 11, 4), 2);
  EXPECT_EQ(Le(b.Data, 15, 2), 0);
  EXPECT_EQ(Le(b.Data, 17, 4), 0);
  EXPECT_EQ(Le(b.Data, 29, 4), 0);
  EXPECT_EQ(b.Data.size(), 8192u);
}

TEST(BPlusDataFixture, LargeRecordsTakeLargerPages) {
  const struct {
    int32_t Length;  // String length: record size 4 + 1 or 2 + length
    int32_t Page;
  } cases[] = {{200, 4096}, {1010, 4096}, {1011, 8192}, {4000, 16384}, {16370, 65536}};
  for (const auto& c : cases) {
    TableSpec t;
    t.BPlus = true;
    t.Columns = {Col(kRecordId, "_XXX"), StringCol("Text", c.Length)};
    t.Records = {{int64_t{1}, std::u16string(u"x")}};
    const BuiltTable b = Build(t);
    EXPECT_EQ(b.BPlus.PageSize, c.Page) << c.Length;
    EXPECT_EQ(Le(b.Data, 25, 4), c.Page);
    EXPECT_EQ(b.Data.size() % 8192, 0u);
  }
}

// Thirty ids 3 to 90 at four to a leaf, with three children to an inner page, need a tree of
// height 3 or more. Each damage's named bytes are copied back from the good file, after which the
// whole file must match it again.
TEST(BPlusDataFixture, DamageChangesOnlyTheNamedBytes) {
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 30; ++id) ids.push_back(id * 3);
  TableSpec t = Names(ids);
  t.BPlusPages.MaxLeafEntries = 4;
  t.BPlusPages.MaxInnerEntries = 2;
  const BuiltTable good = Build(t);
  const BPlusInfo& I = good.BPlus;
  ASSERT_GE(I.Height, 3);
  const int64_t root = I.PageOffset(I.Root);
  const int64_t first = I.PageOffset(I.Levels.back().front());
  const int64_t last = I.PageOffset(I.Levels.back().back());
  // Offsets assume the 4096-byte pages that 25-byte records get. first + 4094 is the first leaf's
  // entry count, and 8 bytes before it is the end of entry 3. In the header, 4, 15, 17 and 29 are
  // level, height, root and item count.
  const struct {
    BPlusDamage How;
    int64_t At;
    int Width;
    int64_t Want;
  } cases[] = {
      {BPlusDamage::ChildPastEnd, root, 4, I.PageCount + 3},
      {BPlusDamage::ChildInHeader, root, 4, 0},
      {BPlusDamage::NextLeafLoop, last + 4, 4, I.Levels.back().front()},
      {BPlusDamage::CountPastPage, first + 4094, 2, 2048},
      {BPlusDamage::EntryPastPage, first + 4094 - 2 * 4, 2, 4096},
      {BPlusDamage::RootPastEnd, 17, 4, I.PageCount},
      {BPlusDamage::HeightPastTree, 15, 2, I.Height + 1},
      {BPlusDamage::ItemCountPastTree, 29, 4, 31},
      {BPlusDamage::Level7, 4, 2, 7},
      {BPlusDamage::Unsorted, first + 8, 4, 6},
  };
  for (const auto& c : cases) {
    std::string bad = DamageBPlus(good, c.How);
    ASSERT_EQ(bad.size(), good.Data.size());
    EXPECT_EQ(Le(bad, c.At, c.Width), c.Want) << static_cast<int>(c.How);
    // Unsorted swaps the first leaf's ids 3 and 6, so it changes more than one field and skips the
    // copy-back check.
    if (c.How == BPlusDamage::Unsorted) {
      EXPECT_EQ(Le(bad, first + 8 + 25, 4), 3);
      continue;
    }
    std::memcpy(bad.data() + c.At, good.Data.data() + c.At, static_cast<size_t>(c.Width));
    EXPECT_EQ(bad, good.Data) << "other bytes changed, damage " << static_cast<int>(c.How);
  }
  EXPECT_LT(DamageBPlus(good, BPlusDamage::CutInHalf).size(), good.Data.size());
  EXPECT_THROW(DamageBPlus(Build(Names({1})), BPlusDamage::ChildInHeader), std::invalid_argument);
}

// Each spec breaks one rule: level 5, a LongInt first column despite the name _XXX, id 4 given
// twice, and id 0.
TEST(BPlusDataFixture, RefusesWhatTheFileCannotHold) {
  TableSpec level5 = Names({1});
  level5.Level = 5;
  TableSpec noId = Names({1});
  noId.Columns[0] = Col(kLongInt, "_XXX");
  TableSpec twice = Names({4, 4});
  TableSpec zero = Names({0});
  for (const TableSpec& t : {level5, noId, twice, zero})
    EXPECT_THROW(Build(t), std::invalid_argument);
}

// The file on disk must hold exactly the built bytes.
TEST(BPlusDataFixture, WrittenUnderTheLevel6DataFileName) {
  tdbtest::TempDir dir;
  const WrittenTable w = Write(Names({1, 2}), dir.Path());
  EXPECT_EQ(w.DataPath.filename().string(), "namen.tdbt");
  EXPECT_EQ(tdbtest::ReadFileBytes(tdbtest::Utf8(w.DataPath)), w.Built.Data);
}

}  // namespace
