// Locale lookup and locale-aware comparison of the platform layer.
#include "platform/Locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace {

// Sorts a copy of Words by the sign of CompareWithCollator. The sort is stable, so words the
// collator calls equal keep their input order.
std::vector<std::u16string> Sorted(std::vector<std::u16string> Words,
                                   const plat::LocaleCollator* C) {
  std::stable_sort(Words.begin(), Words.end(), [&](const auto& A, const auto& B) {
    return plat::CompareWithCollator(C, A, B) < 0;
  });
  return Words;
}

std::string Joined(const std::vector<std::u16string>& Words) {
  std::string s;
  // Joins the words with single spaces after converting each to UTF-8. The separator is added only
  // once s holds text, so a first word whose UTF-8 is empty gets no space before the next word.
  for (const auto& w : Words) s += (s.empty() ? "" : " ") + plat::ToUtf8(w);
  return s;
}

// Names map to ids whether they use a dash or an underscore, and in any letter case. Spaces, extra
// parts, non-ASCII letters and unknown names all give 0, and id 0 yields no collator.
TEST(Locale, WindowsNamesAndIdsMapBothWays) {
  EXPECT_EQ(plat::LocaleIdFromName(u"de-DE"), 0x0407u);
  EXPECT_EQ(plat::LocaleIdFromName(u"de_DE"), 0x0407u);
  EXPECT_EQ(plat::LocaleIdFromName(u"sv-SE"), 0x041Du);
  EXPECT_EQ(plat::LocaleIdFromName(u"en-US"), 0x0409u);
  EXPECT_EQ(plat::LocaleIdFromName(u"de"), 0x0007u);  // neutral names keep their neutral id
  EXPECT_EQ(plat::LocaleIdFromName(u"DE-de"), 0x0407u);
  EXPECT_EQ(plat::LocaleIdFromName(u"zh-CN"), 0x0804u);
  EXPECT_EQ(plat::LocaleNameFromId(0x0407), u"de-DE");
  for (const char16_t* bad :
       {u"", u"xx-YY", u"Klingonisch", u"de DE", u"de-DE\u00E4", u"de-DE_AI", u"de-AT-x"})
    EXPECT_EQ(plat::LocaleIdFromName(bad), 0u) << plat::ToUtf8(bad);
  EXPECT_EQ(plat::GetLocaleCollator(0, false, true), nullptr);
}

TEST(Locale, GermanAndSwedishOrderUmlautsDifferently) {
  const std::vector<std::u16string> words = {u"Zebra",    u"\u00D6l", u"Apfel",
                                             u"\u00C5sa", u"Ost",     u"\u00C4pfel"};
  const auto* de = plat::GetLocaleCollator(plat::LocaleIdFromName(u"de-DE"), false, true);
  const auto* sv = plat::GetLocaleCollator(plat::LocaleIdFromName(u"sv-SE"), false, true);
  ASSERT_NE(de, nullptr);
  ASSERT_NE(sv, nullptr);
  // German sorts Ä and Å in with A and sorts Ö in with O. Swedish instead places Å, Ä and Ö after
  // Z, in that order.
  EXPECT_EQ(Joined(Sorted(words, de)), "Apfel Äpfel Åsa Öl Ost Zebra");
  EXPECT_EQ(Joined(Sorted(words, sv)), "Apfel Ost Zebra Åsa Äpfel Öl");
  // The same collator comes back for the same locale and options.
  EXPECT_EQ(de, plat::GetLocaleCollator(0x0407, false, true));
}

TEST(Locale, CaseAndAccentSensitivityFollowTheOptions) {
  const uint32_t de = 0x0407;
  // Case and Accent are the two options passed to GetLocaleCollator. With Accent false, "Muller"
  // and "Müller" compare equal. With Case true, lower case sorts before upper.
  struct {
    bool Case, Accent;
    const char16_t *A, *B;
    int Sign;
  } cases[] = {
      {false, true, u"abc", u"ABC", 0},
      {true, true, u"abc", u"ABC", -1},
      {false, true, u"Muller", u"M\u00FCller", -1},
      {false, false, u"Muller", u"M\u00FCller", 0},
      {true, false, u"muller", u"M\u00FCller", -1},
      {true, false, u"Muller", u"M\u00FCller", 0},
  };
  for (const auto& c : cases) {
    const auto* coll = plat::GetLocaleCollator(de, c.Case, c.Accent);
    ASSERT_NE(coll, nullptr);
    const int r = plat::CompareWithCollator(coll, c.A, c.B);
    // Reduces any comparison result to its sign, so the collator may return any magnitude. For
    // example, r = -5 gives (0) - (1) = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.Sign) << plat::ToUtf8(c.A) << " vs " << plat::ToUtf8(c.B)
                                         << " case " << c.Case << " accent " << c.Accent;
  }
}

TEST(Locale, UpperAndLowerCaseOfSingleUnits) {
  EXPECT_EQ(plat::UpperCaseChar(u'a'), u'A');
  EXPECT_EQ(plat::UpperCaseChar(u'\u00E4'), u'\u00C4');
  EXPECT_EQ(plat::UpperCaseChar(u'\u03B1'), u'\u0391');
  EXPECT_EQ(plat::UpperCaseChar(u'1'), u'1');
  // U+0178 lower-cases to U+00FF in a different block, so a simple offset within one block would
  // not produce it.
  EXPECT_EQ(plat::LowerCaseChar(u'\u0178'), u'\u00FF');
}

}  // namespace

TEST(Locale, LigaturesAreSpeltOut) {
  struct Case {
    std::u16string In, Out;
  };
  const Case cases[] = {
      {u"Encyclop\u00e6dia", u"Encyclopaedia"},
      {u"Stra\u00dfe", u"Strasse"},
      {u"\u00c6RA \u0152uvre \u0153il", u"AERA OEuvre oeil"},
      {u"\ufb01nden \ufb00 \ufb03 \ufb06", u"finden ff ffi st"},
      {u"\u0132sselmeer \u01c6", u"IJsselmeer d\u017e"},
      {u"\u00e4\u00f6\u00fc \u00e9 plain *?",
       u"\u00e4\u00f6\u00fc \u00e9 plain *?"},  // no ligatures
      {u"", u""},
  };
  // Capital ligatures spell out with a capital first letter only (Œ becomes "OE", Æ becomes "AE").
  // ß becomes "ss". Text without ligatures, including the empty string, comes back unchanged. Both
  // sides are compared as UTF-8 so that a failure prints readable text.
  for (const Case& c : cases)
    EXPECT_EQ(plat::ToUtf8(plat::ExpandLigatures(c.In)), plat::ToUtf8(c.Out)) << plat::ToUtf8(c.In);
}
