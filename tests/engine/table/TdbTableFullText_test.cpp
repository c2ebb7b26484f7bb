// Full-text indexes of a stored table: entries kept current through appends,
// replaces and deletes (against a model), search expressions, auto-insert,
// persistence, and damaged index files.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/engine/table/FullTextFolder.h"

using namespace basetable;

namespace {

TEST(TableFullText, EntryCountsOccurrencesAndMarksTheColumn) {
  FullTextFolder f;
  f.MakeTable(6);
  ASSERT_EQ(f.Append("Haus Haus, Haus", "Garten"), 1);
  TTdbFulltextIndex& ix = *f.T->FullTextIndex(0);
  EXPECT_EQ(ix.EntrySize(), 10);
  int32_t freq = 0;
  uint64_t mask = 0;
  ASSERT_TRUE(ix.FindEntry(1, f.WordId("haus"), freq, mask));
  EXPECT_EQ(freq, 3);
  EXPECT_EQ(mask, 0x01u);  // Titel only
  ASSERT_TRUE(ix.FindEntry(1, f.WordId("garten"), freq, mask));
  EXPECT_EQ(freq, 1);
  EXPECT_EQ(mask, 0x02u);  // Inhalt only

  // The word moves to the other column: the mask follows, the count too.
  ASSERT_EQ(f.Replace(1, "Dach", "Haus Garten"), 0);
  ASSERT_TRUE(ix.FindEntry(1, f.WordId("haus"), freq, mask));
  EXPECT_EQ(freq, 1);
  EXPECT_EQ(mask, 0x02u);
  // Gone from the record: the entry goes with its frequency 0.
  ASSERT_EQ(f.Replace(1, "Dach", "Garten"), 0);
  EXPECT_FALSE(ix.FindEntry(1, f.WordId("haus"), freq, mask));
  EXPECT_EQ(f.Find("haus"), std::vector<int32_t>{});
  EXPECT_EQ(f.Find("dach"), std::vector<int32_t>{1});
}

TEST(TableFullText, OlderLevelsKeepNoMaskAndCountEveryColumn) {
  FullTextFolder f;
  f.MakeTable(5);
  ASSERT_EQ(f.Append("Haus", "Haus Haus"), 1);
  TTdbFulltextIndex& ix = *f.T->FullTextIndex(0);
  EXPECT_EQ(ix.EntrySize(), 10);  // 8 + 2-byte frequency, no mask
  int32_t freq = 0;
  uint64_t mask = 0;
  ASSERT_TRUE(ix.FindEntry(1, f.WordId("haus"), freq, mask));
  EXPECT_EQ(freq, 3);
  EXPECT_EQ(f.Find("haus", {u"Titel"}), std::vector<int32_t>{1});
  EXPECT_EQ(f.Find("haus", {u"Inhalt"}), std::vector<int32_t>{1});
}

TEST(TableFullText, UnknownWordsStayOutWithoutAutoInsert) {
  FullTextFolder f;
  f.MakeTable(6, /*AutoInsert=*/false);
  // Only words already in the dictionary are indexed.
  ASSERT_EQ(f.T->FullTextIndex(0)->Dictionary()->Append(u"bekannt"), 1);
  ASSERT_EQ(f.Append("bekannt unbekannt", ""), 1);
  EXPECT_EQ(f.WordId("unbekannt"), 0);
  EXPECT_EQ(f.Find("bekannt"), std::vector<int32_t>{1});
  EXPECT_EQ(f.Find("unbekannt"), std::vector<int32_t>{});
  int32_t items = 0, wrong = 0;
  f.T->FullTextIndex(0)->CheckTree(items, wrong);
  EXPECT_EQ(items, 1);
}

TEST(TableFullText, SearchExpressions) {
  FullTextFolder f;
  f.MakeTable(6);
  ASSERT_EQ(f.Append("Apfel", ""), 1);
  ASSERT_EQ(f.Append("Birne", ""), 2);
  ASSERT_EQ(f.Append("Apfel Kirsche", ""), 3);
  ASSERT_EQ(f.Append("Pflaume", "Hausboot"), 4);
  ASSERT_EQ(f.Append("Haus", "Hauptstadt"), 5);
  ASSERT_EQ(f.Append("Baum", "Haushalt Apfel"), 6);
  struct Case {
    const char* Expr;
    std::vector<int32_t> Found;
  };
  const Case cases[] = {
      {"apfel+birne, -kirsche", {1, 2, 6}},
      {"apfel + birne , - kirsche", {1, 2, 6}},
      {"apfel/birne -kirsche", {1, 2, 6}},
      {"apfel kirsche", {3}},  // the comma between terms may be left out
      {"apfel, kirsche", {3}},
      {"+apfel", {1, 3, 6}},
      {"-apfel", {2, 4, 5}},
      {"hau*", {4, 5, 6}},  // haus, hausboot, hauptstadt, haushalt
      {"haus*", {4, 5, 6}},
      {"hau?", {5}},
      {"*boot", {4}},
      {"h*t", {4, 5, 6}},    // hausboot, hauptstadt, haushalt
      {"APFEL", {1, 3, 6}},  // the dictionary's collation ignores case
      {"nichts", {}},
      {"nichts*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Find(c.Expr), c.Found) << c.Expr;
  // Column restriction: apfel occurs in Inhalt only in record 6.
  EXPECT_EQ(f.Find("apfel", {u"Inhalt"}), std::vector<int32_t>{6});
  EXPECT_EQ(f.Find("apfel", {u"Titel"}), (std::vector<int32_t>{1, 3}));
  for (const char* bad : {"", "apfel+", "-", "+", "apfel -", ", ,"})
    EXPECT_EQ(f.Find(bad), std::vector<int32_t>{-128}) << bad;
}

TEST(TableFullText, SurvivesReopenAndIsListedWithTheTable) {
  FullTextFolder f;
  f.MakeTable(6);
  ASSERT_EQ(f.Append("eins zwei", "drei"), 1);
  f.T->Close();
  f.T = f.Open("texte");
  ASSERT_TRUE(f.T);
  ASSERT_EQ(f.T->FullTextIndexCount(), 1);
  EXPECT_EQ(f.Find("drei"), std::vector<int32_t>{1});
  ASSERT_EQ(f.Append("vier", "zwei"), 2);
  EXPECT_EQ(f.Find("zwei"), (std::vector<int32_t>{1, 2}));
  std::vector<std::u16string> files;
  f.T->GetFileNames(files);
  EXPECT_NE(std::find(files.begin(), files.end(), f.Path("texte!Volltext.tdbf")), files.end());
  std::vector<TTdbCheckFinding> findings;
  ASSERT_EQ(f.T->Check(findings), 0);
  EXPECT_TRUE(findings.empty()) << plat::ToUtf8(findings[0].Text);
  // Emptying the table empties the index.
  EXPECT_EQ(f.T->ClearDat(), 2);
  EXPECT_EQ(f.Find("zwei"), std::vector<int32_t>{});
}

// Random appends, replaces and deletes; every 1000 steps each word's records
// from the index, per column and in all, equal the model's.
TEST(TableFullText, ModelOfRandomChanges) {
  FullTextFolder f;
  f.MakeTable(6);
  const std::vector<std::string> vocab = [] {
    std::vector<std::string> v;
    const char* stems[] = {"haus", "baum", "wald", "feld", "berg", "see", "weg", "tor"};
    const char* ends[] = {"", "e", "en", "boot", "halt", "stadt", "er"};
    for (const char* s : stems)
      for (const char* e : ends) v.push_back(std::string(s) + e);
    return v;
  }();
  std::mt19937 rng(4711);
  auto text = [&](int MaxWords) {
    std::string s;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(MaxWords + 1));
    const char* seps[] = {" ", ", ", ". ", "-", "\n", " (", ") "};
    for (int i = 0; i < n; ++i) {
      if (i) s += seps[rng() % 7];
      std::string w = vocab[rng() % vocab.size()];
      if (rng() % 5 == 0) w[0] = static_cast<char>(w[0] - 32);  // case does not matter
      s += w;
    }
    return s;
  };
  struct Rec {
    std::string Titel, Inhalt;
  };
  std::vector<Rec> model;
  auto words = [&](const std::string& S) {
    std::set<std::string> out;
    std::string w;
    for (char c : S + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!w.empty()) {
        out.insert(w);
        w.clear();
      }
    }
    return out;
  };
  auto verify = [&](int Step) {
    for (const std::string& w : vocab) {
      std::vector<int32_t> inTitel, inInhalt, inAll;
      for (size_t i = 0; i < model.size(); ++i) {
        const bool a = words(model[i].Titel).count(w) > 0;
        const bool b = words(model[i].Inhalt).count(w) > 0;
        if (a) inTitel.push_back(static_cast<int32_t>(i + 1));
        if (b) inInhalt.push_back(static_cast<int32_t>(i + 1));
        if (a || b) inAll.push_back(static_cast<int32_t>(i + 1));
      }
      ASSERT_EQ(f.Find(w), inAll) << "step " << Step << " word " << w;
      ASSERT_EQ(f.Find(w, {u"Titel"}), inTitel) << "step " << Step << " word " << w;
      ASSERT_EQ(f.Find(w, {u"Inhalt"}), inInhalt) << "step " << Step << " word " << w;
    }
    std::vector<TTdbCheckFinding> findings;
    ASSERT_EQ(f.T->Check(findings), 0);
    ASSERT_TRUE(findings.empty()) << "step " << Step << ": " << plat::ToUtf8(findings[0].Text);
  };
  for (int step = 1; step <= 3000; ++step) {
    const unsigned op = rng() % 10;
    if (model.empty() || op < 4) {
      Rec r{text(6), text(12)};
      ASSERT_EQ(f.Append(r.Titel, r.Inhalt), static_cast<int32_t>(model.size() + 1));
      model.push_back(r);
    } else if (op < 7) {
      const size_t i = rng() % model.size();
      Rec r{text(6), text(12)};
      if (rng() % 3 == 0) r.Inhalt = model[i].Inhalt;  // one column unchanged
      ASSERT_EQ(f.Replace(static_cast<int32_t>(i + 1), r.Titel, r.Inhalt), 0);
      model[i] = r;
    } else {
      const size_t i = rng() % model.size();
      ASSERT_EQ(f.Delete(static_cast<int32_t>(i + 1)), 0);
      model[i] = model.back();  // the last record moves into the hole
      model.pop_back();
    }
    if (step % 1000 == 0) {
      verify(step);
      if (HasFatalFailure()) return;
    }
  }
}

// Every entry of the first full-text index: (word identifier, record) to
// (frequency, mask), read through the dictionary's words.
std::map<std::pair<int32_t, int32_t>, std::pair<int32_t, uint64_t>> AllEntries(FullTextFolder& F) {
  TTdbFulltextIndex& ix = *F.T->FullTextIndex(0);
  std::set<int32_t> ids;
  ix.Dictionary()->Scan(u"", [&](const std::u16string&, int32_t Id) {
    ids.insert(Id);
    return true;
  });
  std::map<std::pair<int32_t, int32_t>, std::pair<int32_t, uint64_t>> out;
  for (int32_t id : ids)
    ix.WordEntries(id, ~uint64_t{0}, [&](int32_t Rec, int32_t Freq) {
      int32_t f = 0;
      uint64_t m = 0;
      EXPECT_TRUE(ix.FindEntry(Rec, id, f, m));
      out[{id, Rec}] = {Freq, m};
    });
  int32_t items = 0, wrong = 0;
  ix.CheckTree(items, wrong);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(static_cast<size_t>(items), out.size());
  return out;
}

TEST(TableFullText, BuildingFromTheRecordsGivesTheEntriesChangesGive) {
  // The entries that appends, replaces and deletes left must be what building
  // the index from the records gives: at once, through the pending changes
  // when the build's memory runs out, and into a new file. The texts hold
  // spellings the dictionary takes for one word, words it cuts to one,
  // frequencies beyond the cap, words in both columns and empty records.
  const std::string longA = std::string(40, 'q') + "eins", longB = std::string(40, 'q') + "zwei";
  for (const int16_t level : {6, 5}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    FullTextFolder f;
    f.MakeTable(level);
    std::string often;
    for (int i = 0; i < 300; ++i) often += "oft ";
    ASSERT_EQ(f.Append("Haus HAUS haus", "Garten haus"), 1);
    ASSERT_EQ(f.Append(longA + " " + longB, longA), 2);
    ASSERT_EQ(f.Append("oft", often), 3);
    ASSERT_EQ(f.Append("", ""), 4);
    std::mt19937 rng(7);
    const char* vocab[] = {"baum", "Baum", "wald", "feld", "berg", "see", "weg", "tor", "oft"};
    auto text = [&] {
      std::string s;
      for (unsigned n = rng() % 12; n > 0; --n) s += std::string(vocab[rng() % 9]) + " ";
      return s;
    };
    for (int i = 5; i <= 400; ++i) ASSERT_EQ(f.Append(text(), text()), i);
    for (int i = 0; i < 100; ++i) {
      const auto no =
          static_cast<int32_t>(rng() % static_cast<unsigned>(f.T->RecordCount() - 4) + 5);
      if (i % 3 == 0)
        ASSERT_EQ(f.Delete(no), 0);
      else
        ASSERT_EQ(f.Replace(no, text(), text()), 0);
    }
    const auto changed = AllEntries(f);
    ASSERT_GT(changed.size(), 1000u);
    int32_t freq = 0;
    uint64_t mask = 0;
    ASSERT_TRUE(f.T->FullTextIndex(0)->FindEntry(3, f.WordId("oft"), freq, mask));
    EXPECT_EQ(freq, 255);

    ASSERT_EQ(f.T->RebuildFullTextIndex(0), 0);
    EXPECT_EQ(AllEntries(f), changed);
    f.T->FullTextIndex(0)->SetBuildMemory(1);
    ASSERT_EQ(f.T->RebuildFullTextIndex(0), 0);
    EXPECT_EQ(AllEntries(f), changed);
    ASSERT_EQ(f.T->RebuildFullTextIndex(0, /*NewFile=*/true), 0);
    EXPECT_EQ(AllEntries(f), changed);
    EXPECT_EQ(f.Find("haus"), std::vector<int32_t>{1});
    EXPECT_EQ(f.Find(longB), std::vector<int32_t>{2});
    std::vector<TTdbCheckFinding> findings;
    ASSERT_EQ(f.T->Check(findings), 0);
    EXPECT_TRUE(findings.empty());
  }
}

TEST(TableFullText, BuildingAddsUnknownWordsInWordOrder) {
  // A new index over records whose words the dictionary does not know: the
  // words are added once each, in word order, whichever record held them first.
  FullTextFolder f;
  f.MakeTable(6);
  ASSERT_EQ(f.Append("zebra Apfel", "mango"), 1);
  ASSERT_EQ(f.Append("apfel birne", "ZEBRA"), 2);
  ASSERT_EQ(f.T->DeleteFullTextIndex(u"Volltext"), 0);
  f.T->Close();
  f.MakeDictionary("neu");
  f.T = f.Open("texte");
  ASSERT_TRUE(f.T);
  ASSERT_EQ(f.T->CreateFullTextIndex(u"Volltext", {u"Titel", u"Inhalt"}, u"neu"), 0);
  std::vector<std::pair<std::u16string, int32_t>> words;
  f.T->FullTextIndex(0)->Dictionary()->Scan(u"", [&](const std::u16string& W, int32_t Id) {
    words.emplace_back(W, Id);
    return true;
  });
  const std::vector<std::pair<std::u16string, int32_t>> expected = {
      {u"Apfel", 1}, {u"birne", 2}, {u"mango", 3}, {u"zebra", 4}};
  EXPECT_EQ(words, expected);
  EXPECT_EQ(f.Find("apfel"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(f.Find("zebra -mango"), std::vector<int32_t>{2});
}

TEST(TableFullText, LocaleDictionariesTakeLigaturesSpeltOut) {
  // Under a locale collation the words meet the dictionary with their
  // ligatures written out, from the records and in searches alike, whether
  // the index is built from the records or kept current; the built-in
  // collation keeps them as written.
  for (const std::u16string collation : {u"de-DE", u""}) {
    SCOPED_TRACE(plat::ToUtf8(collation));
    FullTextFolder f;
    {
      auto d = std::make_unique<TTdbBaseTable>(f.Session);
      d->SetFileSystem(&f.Fs);
      d->SetFileName(f.Path("woerter"));
      d->SetLevel(6);
      d->ColumnDefs().Add(CreateStringColumnDef(u"Wort", tctString, 40, false, collation, 6, 0));
      ASSERT_EQ(d->NewFile(&f.Fs, {}, {}, {}), 0);
      ASSERT_GE(d->CreateUserIndex(u"ByWort", u"Wort", false), 0);
      d->Close();
    }
    f.T = std::make_unique<TTdbBaseTable>(f.Session);
    f.T->SetFileSystem(&f.Fs);
    f.T->SetFileName(f.Path("texte"));
    f.T->SetLevel(6);
    f.T->ColumnDefs().Add(
        CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
    f.T->ColumnDefs().Add(CreateStringColumnDef(u"Titel", tctString, 60, false, u"", 6, 0));
    f.T->ColumnDefs().Add(CreateStringColumnDef(u"Inhalt", tctMemo, INT32_MAX, false, u"", 6, 0));
    ASSERT_EQ(f.T->NewFile(&f.Fs, {}, {}, {}), 0);
    // Records in Windows-1252 (\xE6 ae, \xDF sharp s, \x9C oe), searches in UTF-8.
    ASSERT_EQ(f.Append("Encyclop\xE6"
                       "dia Stra\xDF"
                       "e",
                       "\x9Cuvre"),
              1);
    ASSERT_EQ(f.T->CreateFullTextIndex(u"Volltext", {u"Titel", u"Inhalt"}, u"woerter"), 0);
    ASSERT_EQ(f.Append("Encyclopaedia",
                       "Stra\xDF"
                       "e"),
              2);
    std::set<std::u16string> words;
    f.T->FullTextIndex(0)->Dictionary()->Scan(u"", [&](const std::u16string& W, int32_t) {
      words.insert(W);
      return true;
    });
    const bool locale = !collation.empty();
    const std::set<std::u16string> expected =
        locale ? std::set<std::u16string>{u"Encyclopaedia", u"oeuvre", u"Strasse"}
               : std::set<std::u16string>{u"Encyclopaedia", u"Encyclop\u00e6dia", u"\u0153uvre",
                                          u"Stra\u00dfe"};
    EXPECT_EQ(words, expected);
    EXPECT_EQ(f.Find("encyclop\xC3\xA6"
                     "dia"),
              locale ? (std::vector<int32_t>{1, 2}) : std::vector<int32_t>{1});
    EXPECT_EQ(f.Find("strasse"), locale ? (std::vector<int32_t>{1, 2}) : std::vector<int32_t>{});
    EXPECT_EQ(f.Find("stra\xC3\x9F"
                     "e"),
              (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(f.Find("\xC5\x93"
                     "u*"),
              std::vector<int32_t>{1});
    std::vector<TTdbCheckFinding> findings;
    ASSERT_EQ(f.T->Check(findings), 0);
    EXPECT_TRUE(findings.empty());
  }
}

TEST(TableFullText, CreationRefusals) {
  FullTextFolder f;
  f.MakeTable(6);
  struct Case {
    std::u16string Name;
    std::vector<std::u16string> Columns;
    std::u16string Dictionary;
    int16_t Result;
  };
  const Case cases[] = {
      {u"Volltext", {u"Titel"}, u"woerter", -23},  // taken
      {u"Neu", {u"Id"}, u"woerter", -52},          // not a text column
      {u"Neu", {u"Fehlt"}, u"woerter", -52},
      {u"Neu", {u"Titel"}, u"fehlt", -37},  // no dictionary table
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.T->CreateFullTextIndex(c.Name, c.Columns, c.Dictionary), c.Result)
        << plat::ToUtf8(c.Name);
  // A dictionary without an index on its word column is refused.
  auto d = f.Create("ohneindex", 6, false);
  d->Close();
  EXPECT_EQ(f.T->CreateFullTextIndex(u"Neu", {u"Titel"}, u"ohneindex"), -6);
  EXPECT_EQ(f.T->FullTextIndexCount(), 1);
}

TEST(TableFullText, DamagedIndexFileIsAnErrorAndCheckReportsIt) {
  FullTextFolder f;
  f.MakeTable(6);
  for (int i = 0; i < 300; ++i)
    ASSERT_GT(f.Append("wort" + std::to_string(i % 50), "text nummer " + std::to_string(i)), 0);
  f.T->Close();
  f.T.reset();
  const std::string file = f.Dir.File("texte!Volltext.tdbf");
  const std::string good = tdbtest::ReadFileBytes(file);
  ASSERT_GT(good.size(), 8192u);

  // Page 0 that cannot describe an index: the table does not open, unless forced.
  std::string bad = good;
  bad[6 + 24] = '\x7F';  // column count 127
  tdbtest::WriteFileBytes(file, bad);
  int16_t r = 0;
  EXPECT_EQ(f.Open("texte", 0x000F, false, &r), nullptr);
  EXPECT_EQ(r, -28);
  f.T = f.Open("texte", 0x000F, true, &r);
  ASSERT_TRUE(f.T);
  std::vector<TTdbCheckFinding> findings;
  ASSERT_EQ(f.T->Check(findings), 0);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Text, u"Index cannot be found");
  f.T.reset();

  // Entry pages overwritten: check and search end in findings and errors.
  bad = good;
  for (size_t i = 4096 + 6; i < bad.size(); i += 7) bad[i] = static_cast<char>(i * 31);
  tdbtest::WriteFileBytes(file, bad);
  f.T = f.Open("texte", 0x000F, false, &r);
  ASSERT_TRUE(f.T) << r;
  findings.clear();
  ASSERT_EQ(f.T->Check(findings), 0);
  ASSERT_FALSE(findings.empty());
  for (const char* e : {"wort7", "text", "wort*", "-wort1"}) {
    const auto found = f.Find(e);
    (void)found;  // any result or error, but no crash or hang
  }
}

TEST(TableFullText, TransactionUndoTakesTheWordsBack) {
  FullTextFolder f;
  f.MakeTable(6);
  ASSERT_EQ(f.Append("alt", "bleibt"), 1);
  ASSERT_EQ(f.Append("zweiter", "satz"), 2);
  f.Session.InTransaction = true;
  ASSERT_EQ(f.Append("neu", "kommt"), 3);
  ASSERT_EQ(f.Replace(1, "anders", "bleibt"), 0);
  ASSERT_EQ(f.Delete(2), 0);  // record 3 moves to 2
  EXPECT_EQ(f.Find("neu"), std::vector<int32_t>{2});
  ASSERT_EQ(f.T->UndoModifications(), 0);
  f.Session.InTransaction = false;
  EXPECT_EQ(f.Find("alt"), std::vector<int32_t>{1});
  EXPECT_EQ(f.Find("anders"), std::vector<int32_t>{});
  EXPECT_EQ(f.Find("zweiter"), std::vector<int32_t>{2});
  EXPECT_EQ(f.Find("neu"), std::vector<int32_t>{});
  std::vector<TTdbCheckFinding> findings;
  ASSERT_EQ(f.T->Check(findings), 0);
  EXPECT_TRUE(findings.empty()) << plat::ToUtf8(findings[0].Text);
}

}  // namespace
