// Comparison of values and the collations that order text.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"
#include "platform/Text.h"

namespace tdb {
namespace {

// Collapses any int to -1, 0 or 1 (for example Sign(-42) is -1), so the tests can check the
// direction of comparison functions whose results may have any magnitude.
int Sign(int X) { return (X > 0) - (X < 0); }

TEST(Compare, NullComparedWithAnythingIsUnknown) {
  // Every type here is nullable (second argument true), so SetNull below is valid for each of
  // them, including a string type with a locale collation.
  const TTdbDataType* types[] = {
      TTdbDataType::GetDataType(tctInt16, true, 6),
      TTdbDataType::GetDataType(tctFloat, true, 6),
      TTdbDataType::GetDataType(tctDate, true, 6),
      TTdbDataType::GetDataType(tctGuid, true, 6),
      TTdbDataType::GetStringType(tctString, true, 10, u"", 6),
      TTdbDataType::GetStringType(tctWideString, true, 10, u"de-DE", 6),
  };
  for (const auto* t : types) {
    TTdbDataValue null, value;
    t->SetNull(null);
    t->GetMaximum(value);
    // Null against a value gives tcrUnknown in either order, and null against null is also
    // tcrUnknown rather than tcrEqual; the SQL name in the message tells which type failed.
    EXPECT_EQ(TTdbDataType::Compare(null, value, *t, *t, 0), tcrUnknown)
        << plat::ToUtf8(t->GetSqlName());
    EXPECT_EQ(TTdbDataType::Compare(value, null, *t, *t, 0), tcrUnknown);
    EXPECT_EQ(TTdbDataType::Compare(null, null, *t, *t, 0), tcrUnknown);
    TTdbDataValue empty;
    // A default-constructed value described by the null type must give tcrUnknown against a typed
    // value, with the null type on either side.
    EXPECT_EQ(TTdbDataType::Compare(empty, value, *TTdbDataType::GetNullType(), *t, 0), tcrUnknown);
    EXPECT_EQ(TTdbDataType::Compare(value, empty, *t, *TTdbDataType::GetNullType(), 0), tcrUnknown);
  }
}

TEST(Compare, NumbersAcrossIntegerAndFloatTypesWithTolerance) {
  const auto* i16 = TTdbDataType::GetDataType(tctInt16, false, 6);
  const auto* i64 = TTdbDataType::GetDataType(tctInt64, false, 6);
  const auto* f = TTdbDataType::GetDataType(tctFloat, false, 6);
  TTdbDataValue a, b, x, y;
  i16->SetInteger(a, -5);
  i64->SetInteger(b, 3);
  // Integers of different widths compare by value: -5 in Int16 is less than 3 in Int64, and the
  // reversed call gives the mirrored result.
  EXPECT_EQ(TTdbDataType::Compare(a, b, *i16, *i64, 0), tcrLess);
  EXPECT_EQ(TTdbDataType::Compare(b, a, *i64, *i16, 0), tcrGreater);
  f->SetDouble(x, 3.0);
  // An integer and a float compare by numeric value, so 3 and 3.0 are equal.
  EXPECT_EQ(TTdbDataType::Compare(b, x, *i64, *f, 0), tcrEqual);
  EXPECT_EQ(TTdbDataType::Compare(x, a, *f, *i16, 0), tcrGreater);

  // The cases fix the float tolerance from both sides: a relative gap near 1e-15 (1e16 against
  // 1e16 * (1 + 1e-15)) counts as equal, while 1e-7 (1.0 against 1.0000001) does not. Near zero, 0
  // against 1e-16 is equal, but 1e-10 against 2e-10 stays less.
  struct {
    double X, Y;
    int Want;
  } cases[] = {{1.0, 1.0 + 1e-16, tcrEqual}, {1.0, 1.0000001, tcrLess},
               {0.0, 1e-16, tcrEqual},       {1e-10, 2e-10, tcrLess},
               {-1e300, 1e300, tcrLess},     {1e16, 1e16 * (1 + 1e-15), tcrEqual}};
  for (const auto& c : cases) {
    f->SetDouble(x, c.X);
    f->SetDouble(y, c.Y);
    EXPECT_EQ(TTdbDataType::Compare(x, y, *f, *f, 0), c.Want) << c.X << " " << c.Y;
  }
}

// Data4[0], Data4[2] and Data4[7] are bytes 8, 10 and 15 of the 16-byte GUID, after the four bytes
// of Data1 and two each of Data2 and Data3.
TEST(Compare, GuidsOrderByTheirFieldsThenTheLastBytesBackwards) {
  const auto* g = TTdbDataType::GetDataType(tctGuid, false, 6);
  auto guid = [](uint32_t d1, uint16_t d2, uint8_t b8, uint8_t b10, uint8_t b15) {
    TTdbGuid x;
    x.Data1 = d1;
    x.Data2 = d2;
    x.Data4[0] = b8;
    x.Data4[2] = b10;
    x.Data4[7] = b15;
    return x;
  };
  // Each case differs in one field and puts larger values in the later fields of the losing side.
  // This proves the earlier field alone decides: 0x100 beats 0xFF even though B has 9 in every
  // later byte.
  struct {
    TTdbGuid A, B;
    int Want;
  } cases[] = {
      {guid(0x100, 0, 0, 0, 0), guid(0xFF, 9, 9, 9, 9), tcrGreater},  // data1 as a number
      {guid(1, 0x0100, 0, 0, 0), guid(1, 0x00FF, 9, 9, 9), tcrGreater},
      {guid(1, 1, 5, 0, 0), guid(1, 1, 4, 9, 9), tcrGreater},
      {guid(1, 1, 1, 9, 1), guid(1, 1, 1, 0, 2), tcrLess},  // byte 15 before byte 10
      {guid(1, 1, 1, 9, 1), guid(1, 1, 1, 9, 1), tcrEqual},
  };
  for (const auto& c : cases) {
    TTdbDataValue a, b;
    g->SetGuid(a, c.A);
    g->SetGuid(b, c.B);
    EXPECT_EQ(TTdbDataType::Compare(a, b, *g, *g, 0), c.Want) << plat::ToUtf8(GuidToString(c.A));
  }
}

TEST(Compare, DatesMeetTimeStampsAndTimesOnlyTimes) {
  const auto* d = TTdbDataType::GetDataType(tctDate, false, 6);
  const auto* dt = TTdbDataType::GetDataType(tctDateTime, false, 6);
  const auto* t = TTdbDataType::GetDateTimeType(tctTime, false, 4, false, 6);
  TTdbDataValue date, stamp, time;
  d->SetDate(date, EncodeDate(2025, 2, 1));
  dt->SetTimeStamp(stamp, {EncodeDate(2025, 2, 1), 0});
  // A date equals a time stamp on the same day whose time part is 0; a time part of 1 makes the
  // stamp greater.
  EXPECT_EQ(TTdbDataType::Compare(date, stamp, *d, *dt, 0), tcrEqual);
  dt->SetTimeStamp(stamp, {EncodeDate(2025, 2, 1), 1});
  EXPECT_EQ(TTdbDataType::Compare(date, stamp, *d, *dt, 0), tcrLess);
  EXPECT_EQ(TTdbDataType::Compare(stamp, date, *dt, *d, 0), tcrGreater);
  d->SetDate(date, EncodeDate(2024, 12, 31));
  EXPECT_EQ(TTdbDataType::Compare(date, stamp, *d, *dt, 0), tcrLess);
  t->SetTime(time, 0);
  // A time has no day, so it is not comparable with a date. Compare must throw with this exact
  // message, and reaching FAIL means it returned instead.
  EXPECT_FALSE(TTdbDataType::CanCompare(*t, *d));
  try {
    TTdbDataType::Compare(time, date, *t, *d, 0);
    FAIL();
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.Message(), u"Cannot compare these types");
  }
  // A damaged time stamp is reported, not compared as garbage.
  std::vector<uint8_t> bad = {0xFF, 0x01, 0, 0, 0, 0, 0, 0};  // month 15
  TTdbDataValue badStamp;
  dt->SetReference(badStamp, bad.data());
  // Comparing the damaged stamp must throw ETdbEngine rather than return any order.
  EXPECT_THROW(TTdbDataType::Compare(badStamp, stamp, *dt, *dt, 0), ETdbEngine);
}

TEST(Compare, CharAndStringMeetThroughTheMirror) {
  const auto* c = TTdbDataType::GetDataType(tctChar, false, 6);
  const auto* s = TTdbDataType::GetStringType(tctString, false, 5, u"", 6);
  TTdbDataValue a, b;
  c->SetAnsiString(a, "b");
  s->SetAnsiString(b, "ab");
  // CanCompareTo reports false for a char against a string, yet the static Compare still orders
  // them in both argument orders. "b" is greater than "ab" because the first characters b and a
  // decide.
  EXPECT_FALSE(c->CanCompareTo(*s));
  EXPECT_EQ(TTdbDataType::Compare(a, b, *c, *s, 0), tcrGreater);
  EXPECT_EQ(TTdbDataType::Compare(b, a, *s, *c, 0), tcrLess);
}

// Sign is the expected sign of A against B; the test also requires the opposite sign for B against
// A.
struct CollCase {
  const char16_t* A;
  const char16_t* B;
  TStrCmpOptions Options;
  int Sign;
};

// Ligature- and accent-sensitive but case-insensitive. ParseCollationName gives these same options
// for an empty name.
const TStrCmpOptions kDefault = scoLigatureSensitive | scoAccentSensitive;

// Options 0 is identifier comparison. Under kDefault, ß folds to s, so "Straße" reads as "Strase":
// at the fifth letter e is below s, so it is less than "Strasse". Against "Strase" the base
// letters tie and the accent makes it greater.
const CollCase kBuiltIn[] = {
    {u"Name", u"NAME", 0, 0},
    {u"Name", u"NAME", scoCaseSensitive, 1},
    {u"Stra\u00DFe", u"Strasse", 0, 0},          // identifiers: ß = ss
    {u"Stra\u00DFe", u"Strasse", kDefault, -1},  // values: ß folds to s
    {u"Stra\u00DFe", u"Strase", kDefault, 1},    // ... and counts as accented
    {u"M\u00FCller", u"Muller", kDefault, 1},
    {u"M\u00FCller", u"Muller", scoLigatureSensitive, 0},
    {u"M\u00FCller", u"Mumm", kDefault, -1},          // the base letter decides first
    {u"\u00E9a", u"e\u00E1", kDefault, 1},            // the earlier accent is greater
    {u"\u00E9\u00E9", u"\u00E8\u00E9", kDefault, 0},  // accents at the same place cancel
    {u"abc", u"ABCD", kDefault, -1},
    {u"a^b", u"a b", kDefault, 0},
    {u"a\u007F", u"a\u00FF", kDefault, 1},  // 127 sorts after everything
    {u"\u007F", u"\u4E2D", kDefault, 1},
    {u"\u00C6", u"a", 0, 0},
    {u"\u00F0", u"D", 0, 0},
    {u"\u03B1", u"\u0391", 0, 0},  // above 255: Unicode upper case
    {u"\u03B1", u"\u0391", scoCaseSensitive, 1},
    {u"", u"", kDefault, 0},
    {u"", u"a", kDefault, -1},
};

// Each case is checked in both orders, then again through the ANSI function when both texts
// survive conversion.
TEST(Collation, BuiltInFoldsCaseAccentsAndLigatures) {
  for (const auto& c : kBuiltIn) {
    EXPECT_EQ(Sign(CompareTdbWide(c.A, c.B, c.Options)), c.Sign)
        << plat::ToUtf8(c.A) << " / " << plat::ToUtf8(c.B) << " options " << int(c.Options);
    EXPECT_EQ(Sign(CompareTdbWide(c.B, c.A, c.Options)), -c.Sign);
    // ANSI text orders the same way where it can hold the characters.
    const std::u16string a = c.A, b = c.B;
    // A '?' in the converted text is taken as a character the ANSI code page could not hold. This
    // skips the Greek and CJK cases, and any text that really contains '?'.
    if (WideToAnsi(a).find('?') == std::string::npos &&
        WideToAnsi(b).find('?') == std::string::npos) {
      EXPECT_EQ(Sign(CompareTdbAnsi(WideToAnsi(a), WideToAnsi(b), c.Options)), c.Sign)
          << plat::ToUtf8(c.A) << " / " << plat::ToUtf8(c.B);
    }
  }
  // Windows-1252 letters beyond Latin-1 fold too in ANSI text.
  EXPECT_EQ(CompareTdbAnsi("\x8A", "s", 0), 0);
  EXPECT_EQ(CompareTdbAnsi("\x9F", "y", 0), 0);
  // Identifier comparison ignores case and treats ß as ss, but texts of different length such as
  // "Name" and "Namen" stay different.
  EXPECT_TRUE(SameIdentifier(u"Stra\u00DFe", u"STRASSE"));
  EXPECT_FALSE(SameIdentifier(u"Name", u"Namen"));
}

// The table-driven loop of the built-in collation and the summaries used for
// sorting must give exactly the order of the character-by-character loop.
TEST(Collation, BuiltInFastPathAndSortSummaryKeepTheOrder) {
  // The list holds empty text, embedded NULs (built with explicit lengths so they are kept), and
  // texts of eight and nine characters sharing a start. "\xDF" "a" is split into two literals
  // because "\xDFa" would be read as a single hex escape.
  std::vector<std::string> texts = {"",
                                    " ",
                                    "^",
                                    "a",
                                    "A",
                                    "\xE4",
                                    "\xC4",
                                    "ae",
                                    "AE",
                                    "\xDF",
                                    "ss",
                                    "SS",
                                    "s",
                                    "\xDF"
                                    "a",
                                    "ssa",
                                    "sa",
                                    "\x7F",
                                    "\xFF",
                                    "\x9F",
                                    "y",
                                    "Y",
                                    "\xFD",
                                    "\xB5",
                                    "\xB5\xB5",
                                    "\xFF\xFF",
                                    "\x7F\x7F",
                                    std::string(1, '\0'),
                                    std::string("a\0", 2),
                                    "abcdefgh",
                                    "abcdefghi",
                                    "abcdefg\xE9",
                                    "ABCDEFGHz",
                                    "abcdefgh\xDF",
                                    "abcdefghss",
                                    "\x8A\x9A\x8C\x9C"};
  // A fixed seed makes the random texts the same on every run, so a failure can be repeated.
  std::mt19937 rng(131213u);
  // The alphabet mixes letters that fold together under some options with control and symbol
  // bytes.
  const char kAlphabet[] = "aAzZeE sS^\xDF\xE4\xC4\xE9\xC9\xFF\x9F\x7F\xB5\x80\xF7\xD7\x01";
  // Shared starts make many pairs agree for several characters, so their order is decided deep
  // inside the texts.
  const std::string common[] = {"", "x", "abcdefgh"};
  for (int i = 0; i < 700; ++i) {
    std::string s = common[rng() % 3];
    const size_t n = rng() % 12;
    // sizeof minus one leaves out the literal's terminating NUL.
    for (size_t j = 0; j < n; ++j) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    // Every seventh text gets one arbitrary byte from 0 to 255, which can be NUL or a byte outside
    // the alphabet.
    if (i % 7 == 0) s += static_cast<char>(rng() % 256);
    texts.push_back(s);
  }
  // The eight option values 0 to 7 cover every combination of the three lowest option bits. With
  // 35 fixed and 700 random texts, that is 735 × 735 × 8 = 4,321,800 comparisons.
  for (int opt = 0; opt < 8; ++opt) {
    const auto o = static_cast<TStrCmpOptions>(opt);
    for (const std::string& a : texts) {
      // The prefix of a is computed once per outer text rather than once per pair.
      const uint64_t pa = TdbAnsiSortPrefix(a, o);
      for (const std::string& b : texts) {
        // CompareTdbAnsiFolded is the reference that the table-driven CompareTdbAnsi must match in
        // sign. ASSERT stops at the first mismatch instead of flooding the output.
        const int slow = CompareTdbAnsiFolded(a, b, o);
        const int fast = CompareTdbAnsi(a, b, o);
        ASSERT_EQ((fast > 0) - (fast < 0), (slow > 0) - (slow < 0))
            << "options " << opt << " \"" << a << "\" vs \"" << b << "\"";
        const uint64_t pb = TdbAnsiSortPrefix(b, o);
        // Only a strictly smaller prefix is checked: it must mean a sorts before b, while equal
        // prefixes leave the order to the full comparison. Since every pair also appears reversed,
        // this covers the greater case too.
        if (pa < pb) {
          ASSERT_LT(slow, 0) << "options " << opt << " \"" << a << "\" vs \"" << b << "\"";
        }
      }
    }
  }
}

TEST(Collation, StringColumnsCompareWithTheirCollation) {
  const auto* plain = TTdbDataType::GetStringType(tctString, false, 20, u"", 6);
  TTdbDataValue a, b;
  plain->SetWideString(a, u"Stra\u00DFe");
  plain->SetWideString(b, u"Strasse");
  // An empty collation orders values like kDefault, so ß reads as s and "Straße" is less than
  // "Strasse".
  EXPECT_EQ(TTdbDataType::Compare(a, b, *plain, *plain, 0), tcrLess);
  plain->SetWideString(a, u"NAME");
  plain->SetWideString(b, u"name");
  EXPECT_EQ(TTdbDataType::Compare(a, b, *plain, *plain, 0), tcrEqual);
  // Caller options are added to the collation's own.
  EXPECT_EQ(TTdbDataType::Compare(a, b, *plain, *plain, scoCaseSensitive), tcrLess);
  // ANSI and UTF-16 columns compare with each other.
  const auto* wide = TTdbDataType::GetStringType(tctWideString, false, 20, u"", 6);
  wide->SetWideString(b, u"Nam\u00C9");
  // After case folding, "NAME" and "NamÉ" differ only by the accent, so the accented text is
  // greater.
  EXPECT_EQ(TTdbDataType::Compare(a, b, *plain, *wide, 0), tcrLess);
}

// Builds a column type of the given code and collation and returns the seven words sorted and
// joined with single spaces. stable_sort keeps the input order of words the collation calls equal,
// which the _AI expectation depends on.
std::string SortedWith(const char16_t* Collation, int16_t Code) {
  const auto* t = TTdbDataType::GetStringType(Code, false, 20, Collation, 6);
  std::vector<std::u16string> words = {u"Zebra", u"\u00D6l",    u"apfel", u"\u00C5sa",
                                       u"Ost",   u"\u00C4pfel", u"Apfel"};
  std::stable_sort(words.begin(), words.end(), [&](const auto& A, const auto& B) {
    TTdbDataValue a, b;
    t->SetWideString(a, A);
    t->SetWideString(b, B);
    // The comparator reports only tcrLess, which gives the strict ordering that stable_sort
    // requires.
    return TTdbDataType::Compare(a, b, *t, *t, 0) == tcrLess;
  });
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + plat::ToUtf8(w);
  return s;
}

TEST(Collation, LocaleCollationsOrderByTheirLanguageCaseAndAccents) {
  // ANSI and UTF-16 columns must produce the same order. Under sv-SE, Å, Ä and Ö sort after Z.
  for (int16_t code : {tctString, tctWideString}) {
    EXPECT_EQ(SortedWith(u"de-DE", code), "apfel Apfel Äpfel Åsa Öl Ost Zebra");
    EXPECT_EQ(SortedWith(u"sv-SE", code), "apfel Apfel Ost Zebra Åsa Äpfel Öl");
    // Accent-insensitive makes apfel, Äpfel and Apfel one, so their input
    // order stays.
    EXPECT_EQ(SortedWith(u"de-DE_AI", code), "apfel Äpfel Apfel Åsa Öl Ost Zebra");
  }
  // Locale collations put lower case first when case decides: "abc" is less than "ABC" under _CS.
  // The built-in collation does the opposite, ranking "Name" above "NAME".
  struct {
    const char16_t* Collation;
    const char16_t *A, *B;
    int Want;
  } cases[] = {
      {u"de-DE", u"abc", u"ABC", tcrEqual},
      {u"de-DE_CI_AS", u"abc", u"ABC", tcrEqual},
      {u"de-DE_CS", u"abc", u"ABC", tcrLess},
      {u"de-DE", u"\u00C4pfel", u"Apfel", tcrGreater},
      {u"de-DE_AI", u"\u00C4pfel", u"Apfel", tcrEqual},
      {u"de-DE_CS_AI", u"\u00C4pfel", u"apfel", tcrGreater},
      {u"de-DE_CS_AI", u"\u00C4pfel", u"Apfel", tcrEqual},
  };
  for (const auto& c : cases) {
    // A length of 9 holds every word in the cases.
    const auto* t = TTdbDataType::GetStringType(tctWideString, false, 9, c.Collation, 6);
    TTdbDataValue a, b;
    t->SetWideString(a, c.A);
    t->SetWideString(b, c.B);
    EXPECT_EQ(TTdbDataType::Compare(a, b, *t, *t, 0), c.Want)
        << plat::ToUtf8(c.Collation) << " " << plat::ToUtf8(c.A) << " " << plat::ToUtf8(c.B);
  }
}

TEST(Collation, NamesAndTheirErrors) {
  // An empty name selects locale 0 with the default options.
  EXPECT_EQ(ParseCollationName(u"").LocaleId, 0u);
  EXPECT_EQ(ParseCollationName(u"").Options, kDefault);
  const TTdbCollation de = ParseCollationName(u"de-DE");
  EXPECT_EQ(de.LocaleId, 0x0407u);
  EXPECT_EQ(de.Options & (scoCaseSensitive | scoAccentSensitive), scoAccentSensitive);
  EXPECT_EQ(ParseCollationName(u"de-DE_CS_AI").Options & (scoCaseSensitive | scoAccentSensitive),
            scoCaseSensitive);
  // A decimal number is taken as the locale id itself: 1053 is 0x041D.
  EXPECT_EQ(ParseCollationName(u"1053").LocaleId, 0x041Du);  // a Windows locale id
  // "de-DE_AI_CS" is rejected even though "de-DE_CS_AI" parses, so the order of the suffixes
  // matters. Every bad name gives code 138 with the name quoted.
  for (const char16_t* bad : {u"Klingonisch", u"de-DE_AI_CS", u"_CS", u"xx-YY"}) {
    try {
      ParseCollationName(bad);
      ADD_FAILURE() << plat::ToUtf8(bad);
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, 138);
      EXPECT_EQ(e.Message(), u"Collation \"" + std::u16string(bad) + u"\" does not exist");
    }
  }
  // Creating a string type checks its collation name and throws the same way.
  EXPECT_THROW(TTdbDataType::GetStringType(tctString, false, 5, u"Klingonisch", 6), ETdbEngine);
}

TEST(Compare, MinimumAndMaximumBoundEveryValue) {
  struct {
    const TTdbDataType* Type;
    const char16_t* Text;
  } cases[] = {
      {TTdbDataType::GetDataType(tctInt16, false, 6), u"-32768"},
      {TTdbDataType::GetDataType(tctFloat, false, 6), u"-1e15"},
      {TTdbDataType::GetDataType(tctDate, false, 6), u"31.12.9999"},
      {TTdbDataType::GetDataType(tctChar, false, 6), u"\u00FF"},
      {TTdbDataType::GetStringType(tctString, false, 4, u"", 6), u"zzzz"},
      {TTdbDataType::GetStringType(tctString, false, 4, u"", 6), u"\u00FF\u00FF\u00FF\u00FF"},
      {TTdbDataType::GetStringType(tctWideString, false, 4, u"", 6), u"\u4E2D"},
      {TTdbDataType::GetStringType(tctWideString, false, 4, u"de-DE", 6), u"\u00FF\u4E2D"},
      {TTdbDataType::GetStringType(tctString, false, 4, u"de-DE", 6), u"zzzz"},
      {TTdbDataType::GetStringType(tctString, false, 4, u"de-DE", 6), u"\u00B5\u00B5z"},
      {TTdbDataType::GetStringType(tctString, false, 4, u"de-DE", 6), u"\u00B5\u00B5\u00B5"},
      {TTdbDataType::GetStringType(tctWideString, false, 4, u"de-DE", 6), u"\uFFFEz"},
      {TTdbDataType::GetStringType(tctWideString, false, 4, u"sv-SE", 6), u"\u00F6\u00F6"},
  };
  for (const auto& c : cases) {
    TTdbDataValue lo, hi, v;
    c.Type->GetMinimum(lo);
    c.Type->GetMaximum(hi);
    c.Type->ConvertFromString(v, c.Text);
    const std::string what = plat::ToUtf8(c.Type->GetSqlName()) + " " + plat::ToUtf8(c.Text);
    // Checking "not greater" and "not less" lets a value equal to a bound pass. The texts are
    // among the latest-sorting values each type and collation can hold.
    EXPECT_NE(TTdbDataType::Compare(lo, v, *c.Type, *c.Type, 0), tcrGreater) << what;
    EXPECT_NE(TTdbDataType::Compare(hi, v, *c.Type, *c.Type, 0), tcrLess) << what;
  }
}

TEST(Collation, AnUnsupportedLocaleIdIsReported) {
  try {
    CompareWideStrings(u"a", u"b", 0xFFFF, 0);
    FAIL();
  } catch (const ETdbEngine& e) {
    // The message shows the id in decimal, 0xFFFF being 65535, and the parentheses here stay
    // empty.
    EXPECT_EQ(e.Message(), u"Locale 65535 () is not supported on this computer.");
  }
}

TEST(Collation, ARangeBoundEndingInZeroSortsNextToItsPrefix) {
  const uint32_t de = 0x0407;
  // The NUL is appended as a character to a std::u16string so it stays part of the text; a
  // char16_t pointer would end there.
  const std::u16string bound = std::u16string(u"m\u00FCl") + u'\0';
  struct {
    const char16_t* Other;
    int Sign;  // bound vs other
  } cases[] = {{u"m\u00FCl", 1}, {u"m\u00FCller", -1}, {u"M\u00FClheim", -1},
               {u"mum", -1},     {u"mak", 1},          {u"m\u00FCk", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(CompareWideStrings(bound, c.Other, de, kDefault)), c.Sign)
        << plat::ToUtf8(c.Other);
    EXPECT_EQ(Sign(CompareWideStrings(c.Other, bound, de, kDefault)), -c.Sign);
  }
  EXPECT_EQ(CompareWideStrings(bound, bound, de, kDefault), 0);
  // The ANSI comparison keeps the same rule: "ab" plus NUL sorts before "abc".
  EXPECT_EQ(Sign(CompareAnsiStrings(std::string("ab") + '\0', "abc", de, kDefault)), -1);
}

}  // namespace
}  // namespace tdb
