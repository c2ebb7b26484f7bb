// The full-text index file on its own: entry layout by level and column
// count, page 0 written and read back, words and separators, searches over a
// dictionary held in memory, and page 0 damaged in the ways a reader meets.
#include "engine/index/TdbFullTextIndex.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// Words in code-unit order, case folded to lower ASCII as the built-in
// collation's case-insensitive comparison sees them.
class MemoryDictionary : public TTdbFullTextDictionary {
 public:
  // Keys are the folded words, so "Rot" and "rot" share one id; the value is the id that Append
  // handed out.
  std::map<std::u16string, int32_t> Words;
  // Ids start at 1, which leaves 0 free to mean "not found" in Lookup.
  int32_t NextId = 1;
  // Only A to Z are folded, by adding 32. Any other letter keeps its case, so "Äpfel" and "äpfel"
  // stay two keys.
  static std::u16string Key(std::u16string W) {
    for (auto& c : W)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return W;
  }
  bool Wide() override { return true; }
  uint32_t LocaleId() override { return 0; }
  TStrCmpOptions Options() override { return scoLigatureSensitive | scoAccentSensitive; }
  int16_t BeginWrite() override { return 0; }
  void EndWrite() override {}
  int32_t Lookup(const std::u16string& W) override {
    auto it = Words.find(Key(W));
    return it == Words.end() ? 0 : it->second;
  }
  // A word that is already present gets a fresh id that overwrites the old one. NextId advances on
  // every call.
  int32_t Append(const std::u16string& W) override { return Words[Key(W)] = NextId++; }
  void Scan(const std::u16string& From,
            const std::function<bool(const std::u16string&, int32_t)>& Visit) override {
    // Starts at the first key not before the folded From and walks in std::map order, which is
    // code-unit order. Visit returning false ends the walk.
    for (auto it = Words.lower_bound(Key(From)); it != Words.end(); ++it)
      if (!Visit(it->first, it->second)) return;
  }
};

// Each fixture has its own temporary directory, and every file made through Make lives in it.
struct IndexFolder {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  std::u16string File(const std::string& N) { return plat::FromUtf8(Dir.File(N)); }
  // Returns a new index object named "FT" over file N. Level applies to a file about to be made;
  // Open takes the level stored in the file.
  std::unique_ptr<TTdbFulltextIndex> Make(const std::string& N, int16_t Level) {
    return std::make_unique<TTdbFulltextIndex>(
        u"FT", std::make_unique<TTdbClientStorage>(&Fs, File(N), 1), Level);
  }
};

// Column numbers 1 to N; N = 0 gives an empty list.
std::vector<int16_t> Cols(int N) {
  std::vector<int16_t> c;
  for (int i = 1; i <= N; ++i) c.push_back(static_cast<int16_t>(i));
  return c;
}

TEST(FullTextIndex, EntryLayoutByLevelAndColumnCount) {
  struct Case {
    int16_t Level;
    int Columns;
    int32_t Freq, Mask, MaxFreq;
  };
  // Each row gives level and column count, then the expected frequency size, mask size and largest
  // frequency. Below level 6 there is no mask. At level 6, 1 to 8 columns give 1-byte frequency
  // and mask, 9 to 16 give 2 and 2, 17 to 32 give 2 and 4, and 33 to 64 give 2 and 8.
  const Case cases[] = {
      {4, 3, 2, 0, 255},    {5, 40, 2, 0, 255},   {6, 1, 1, 1, 255},
      {6, 8, 1, 1, 255},    {6, 9, 2, 2, 32767},  {6, 16, 2, 2, 32767},
      {6, 17, 2, 4, 32767}, {6, 33, 2, 8, 32767}, {6, 64, 2, 8, 32767},
  };
  IndexFolder f;
  for (const auto& c : cases) {
    auto ix = f.Make("x.tdbf", c.Level);
    ix->SetColumns(Cols(c.Columns));
    ix->SetDictionaryName(u"woerter");
    ix->NewFile();
    ix->Close();
    ix = f.Make("x.tdbf", 6);  // the level comes from the file
    ix->Open();
    EXPECT_EQ(ix->TableLevel(), c.Level);
    EXPECT_EQ(ix->Columns(), Cols(c.Columns));
    EXPECT_EQ(ix->FrequencySize(), c.Freq) << c.Level << "/" << c.Columns;
    EXPECT_EQ(ix->MaskSize(), c.Mask) << c.Level << "/" << c.Columns;
    // For example, level 6 with 17 columns gives 8 + 2 + 4 = 14 bytes.
    EXPECT_EQ(ix->EntrySize(), 8 + c.Freq + c.Mask);
    EXPECT_EQ(ix->MaxFrequency(), c.MaxFreq);
    EXPECT_EQ(ix->DictionaryName(), u"woerter");
    EXPECT_TRUE(ix->AutoInsert());
    ix->Close();
  }
  auto ix = f.Make("y.tdbf", 6);
  // 65 is one past the largest row above. SetColumns itself refuses it, before any file exists.
  try {
    ix->SetColumns(Cols(65));
    ADD_FAILURE() << "65 columns taken";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 117);
  }
}

TEST(FullTextIndex, PageZeroAsLaidOut) {
  IndexFolder f;
  auto ix = f.Make("p.tdbf", 6);
  ix->SetColumns({3, 5});
  ix->SetDictionaryName(u"Dict");
  ix->SetAutoInsert(false);
  ix->NewFile();
  ix->SetSeparators(u" ;");
  ix->Close();
  // The bytes are read from disk after Close, so the checks below see exactly what a later reader
  // gets.
  const std::string b = tdbtest::ReadFileBytes(f.Dir.File("p.tdbf"));
  ASSERT_GE(b.size(), 4096u);
  auto p = reinterpret_cast<const uint8_t*>(b.data());
  EXPECT_EQ(ReadLE32(p), 15021999u);
  EXPECT_EQ(ReadLE16(p + 4), 6);
  // The level sits at offset 4 and a header follows from offset 6. The column list starts at 6 +
  // 24 = 30.
  EXPECT_EQ(ReadLEI32(p + 6), 4096);   // tree page size
  EXPECT_EQ(ReadLE16(p + 6 + 4), 10);  // entry size 8 + 1 + 1
  size_t at = 6 + 24;
  // The column count, then the columns in the order SetColumns got them.
  EXPECT_EQ(ReadLE16(p + at), 2);
  EXPECT_EQ(ReadLE16(p + at + 2), 3);
  EXPECT_EQ(ReadLE16(p + at + 4), 5);
  at += 6;
  // separators: the 32 mandatory ones, then ' ' and ';'
  ASSERT_EQ(ReadLE16(p + at), 34);
  // The first mandatory separator is 1 and the 32nd (index 31) is 0xA0. The two added ones follow,
  // with ';' at index 33.
  EXPECT_EQ(ReadLE16(p + at + 2), 1);
  EXPECT_EQ(ReadLE16(p + at + 2 + 31 * 2), 0xA0);
  EXPECT_EQ(ReadLE16(p + at + 2 + 33 * 2), ';');
  // Skips the count and the 34 two-byte separators: 36 + 2 + 68 = 106.
  at += 2 + 34 * 2;
  ASSERT_EQ(ReadLE16(p + at), 4);
  // The dictionary name takes one byte per character after its length, unlike the separators,
  // which take two.
  EXPECT_EQ(b.substr(at + 2, 4), "Dict");
  EXPECT_EQ(ReadLE16(p + at + 6), 0);  // auto-insert off

  // A level 5 file accepts NewFile but refuses new separators with 117.
  auto old = f.Make("o.ift", 5);
  old->SetColumns({2});
  old->NewFile();
  try {
    old->SetSeparators(u" ");
    ADD_FAILURE() << "separators changed below level 6";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 117);
  }
}

TEST(FullTextIndex, WordsSplitAtTheLevelsSeparators) {
  IndexFolder f;
  struct Case {
    int16_t Level;
    const char16_t* Text;
    std::vector<std::u16string> Words;
  };
  // At level 6, '?', '*', the no-break space U+00A0 and the quotes U+201E and U+201C split words;
  // at level 5 they stay inside them. Text of whitespace only gives no words, not one empty word.
  const Case cases[] = {
      {6, u"Haus, Baum.Wald", {u"Haus", u"Baum", u"Wald"}},
      {6, u"wer? wie*", {u"wer", u"wie"}},  // '?' and '*' separate at level 6
      {5, u"wer? wie*", {u"wer?", u"wie*"}},
      {6, u"a\u00A0b\u201Ec\u201C", {u"a", u"b", u"c"}},
      {5, u"a\u00A0b", {u"a\u00A0b"}},
      {6, u"  \t\r\n ", {}},
  };
  for (const auto& c : cases) {
    auto ix = f.Make("w.tdbf", c.Level);
    EXPECT_EQ(ix->SplitWords(c.Text), c.Words) << c.Level;
  }
}

TEST(FullTextIndex, DamagedPageZeroIsInconsistentDefinition) {
  IndexFolder f;
  {
    auto ix = f.Make("g.tdbf", 6);
    ix->SetColumns({1, 2});
    ix->SetDictionaryName(u"woerter");
    ix->NewFile();
    ix->Close();
  }
  // Bytes of a valid level 6 file with two columns. Each damage below starts again from a fresh
  // copy of them.
  const std::string good = tdbtest::ReadFileBytes(f.Dir.File("g.tdbf"));
  struct Damage {
    const char* What;
    size_t At;
    std::string Bytes;
  };
  // Offsets follow PageZeroAsLaidOut: 4 is the level, 10 the entry size (10 for two columns), 30
  // the column count, 32 the first column, and 36 the separator count after two columns.
  const Damage damages[] = {
      {"magic", 0, "\x01\x02\x03\x04"},
      {"level 7", 4, std::string("\x07\x00", 2)},
      {"level 1", 4, std::string("\x01\x00", 2)},
      {"column count 65", 30, std::string("\x41\x00", 2)},
      {"column count negative", 30, std::string("\xFF\xFF", 2)},
      {"column 0", 32, std::string("\x00\x00", 2)},
      {"entry size", 10, std::string("\x0C\x00", 2)},
      {"separator count past the page", 36, std::string("\xFF\x7F", 2)},
  };
  for (const auto& d : damages) {
    std::string b = good;
    b.replace(d.At, d.Bytes.size(), d.Bytes);
    tdbtest::WriteFileBytes(f.Dir.File("d.tdbf"), b);
    auto ix = f.Make("d.tdbf", 6);
    // Every damage must make Open throw code 28 and leave the index closed.
    try {
      ix->Open();
      ADD_FAILURE() << d.What << " opened";
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, 28) << d.What;
    }
    EXPECT_FALSE(ix->IsOpen());
  }
  // Twenty bytes stop before the column list at 30. For this file and for a file that does not
  // exist, only the exception type is checked.
  tdbtest::WriteFileBytes(f.Dir.File("short.tdbf"), good.substr(0, 20));
  auto ix = f.Make("short.tdbf", 6);
  EXPECT_THROW(ix->Open(), ETdbEngine);
  auto missing = f.Make("none.tdbf", 6);
  EXPECT_THROW(missing->Open(), ETdbEngine);
}

TEST(FullTextIndex, ChangesThroughTheKeywordBuffer) {
  IndexFolder f;
  MemoryDictionary dict;
  auto ix = f.Make("k.tdbf", 6);
  // Mask bits follow the order given here: column 2 is bit 1 and column 4 is bit 2, as the masks 3
  // and 1 below show.
  ix->SetColumns({2, 4});
  ix->NewFile();
  ix->SetDictionary(&dict);
  // Builds a two-field list with A for field 2 and B for field 4, matching the index's columns.
  auto texts = [](const char16_t* A, const char16_t* B) {
    TTdbBlobDataList l(2);
    l[0].FieldNo = 2;
    l[0].WideData = A;
    l[1].FieldNo = 4;
    l[1].WideData = B;
    return l;
  };
  ix->InsertStrings(texts(u"rot rot", u"rot blau"), 7);
  ix->InsertStrings(texts(u"gelb", u""), 8);
  // Three distinct words are buffered (rot, blau, gelb) before ApplyScan stores them.
  EXPECT_EQ(ix->GetCurrentWordCount(), 3);
  ix->ApplyScan();
  EXPECT_FALSE(ix->HasPendingWords());
  int32_t freq = 0;
  uint64_t mask = 0;
  ASSERT_TRUE(ix->FindEntry(7, dict.Lookup(u"rot"), freq, mask));
  // 3 = two "rot" in column 2 plus one in column 4; mask 3 = both column bits.
  EXPECT_EQ(freq, 3);
  EXPECT_EQ(mask, 3u);
  // Same text again: nothing changes; column 4 loses "rot": its bit goes.
  ix->UpdateStrings(texts(u"rot rot", u"rot blau"), texts(u"rot rot", u"blau"), 7);
  ix->ApplyScan();
  ASSERT_TRUE(ix->FindEntry(7, dict.Lookup(u"rot"), freq, mask));
  EXPECT_EQ(freq, 2);
  EXPECT_EQ(mask, 1u);
  // A frequent word's pending changes can be dropped before they apply.
  for (int32_t r = 20; r < 30; ++r) ix->InsertStrings(texts(u"oft", r < 23 ? u"selten" : u""), r);
  // With limit 5, "oft" (ten records) is dropped before it reaches the dictionary, while "selten"
  // (three records) stays.
  ix->EliminateFrequentWords(5);
  ix->ApplyScan();
  EXPECT_EQ(dict.Lookup(u"oft"), 0);
  EXPECT_GT(dict.Lookup(u"selten"), 0);
  std::vector<TTdbFullTextHit> hits;
  // Neither record holds both words, yet both are hits: 7 for "blau" and 8 for "gelb".
  ix->Search(u"blau+gelb", 0, 100, hits);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].RecNo, 7);
  EXPECT_EQ(hits[0].Rank, 100);
  EXPECT_EQ(hits[1].RecNo, 8);
  // Frequencies stop at the entry's largest value.
  std::u16string many;
  // 300 times "x" in column 2, above the 255 limit of a two-column level 6 entry (one frequency
  // byte).
  for (int i = 0; i < 300; ++i) many += u"x ";
  ix->InsertStrings(texts(many.c_str(), u""), 9);
  ix->ApplyScan();
  ASSERT_TRUE(ix->FindEntry(9, dict.Lookup(u"x"), freq, mask));
  EXPECT_EQ(freq, 255);
  // The capped count is no base for arithmetic: 300 become 10, not 255 - 290.
  ix->UpdateStrings(texts(many.c_str(), u""), texts(u"x x x x x x x x x x", u""), 9);
  ix->ApplyScan();
  ASSERT_TRUE(ix->FindEntry(9, dict.Lookup(u"x"), freq, mask));
  EXPECT_EQ(freq, 10);
  std::u16string word;
  // "s*" finds "selten", the first dictionary word from "s" on, and returns its id.
  EXPECT_EQ(ix->FindWord(u"s*", word, false), dict.Lookup(u"selten"));
  EXPECT_EQ(word, u"selten");
  EXPECT_EQ(ix->FindWord(u"s*", word, true), 0);
}

}  // namespace
