// Collations: the built-in folding collation and locale collations through
// the platform's locale-aware comparison.
#include <array>
#include <string>
#include <type_traits>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"
#include "platform/Locale.h"

namespace tdb {

namespace {

// Character 127 sorts after every UTF-16 code unit.
constexpr uint32_t kAfterAll = 0x10000;

struct TFold {
  uint32_t Char;  // folded character (upper-cased in the case-insensitive table)
  bool Accented;  // folded from an accented letter
};

uint8_t AnsiUpper(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint8_t>(c - 0x20);
  switch (c) {
    case 0x9A:
      return 0x8A;  // š
    case 0x9C:
      return 0x8C;  // œ
    case 0x9E:
      return 0x8E;  // ž
    case 0xFF:
      return 0x9F;  // ÿ
    default:
      return c;
  }
}

// The base letter of an accented Windows-1252 letter, 0 for other bytes.
uint8_t BaseLetter(uint8_t c) {
  if (c >= 0xC0 && c <= 0xC6) return 'A';
  if (c == 0xC7) return 'C';
  if (c >= 0xC8 && c <= 0xCB) return 'E';
  if (c >= 0xCC && c <= 0xCF) return 'I';
  if (c == 0xD0) return 'D';
  if (c == 0xD1) return 'N';
  if ((c >= 0xD2 && c <= 0xD6) || c == 0xD8) return 'O';
  if (c >= 0xD9 && c <= 0xDC) return 'U';
  if (c == 0xDD || c == 0x9F) return 'Y';
  if (c == 0x8A) return 'S';
  if (c == 0x8C) return 'O';
  if (c >= 0xE0 && c <= 0xE6) return 'a';
  if (c == 0xE7) return 'c';
  if (c >= 0xE8 && c <= 0xEB) return 'e';
  if (c >= 0xEC && c <= 0xEF) return 'i';
  if (c == 0xF0) return 'd';
  if (c == 0xF1) return 'n';
  if ((c >= 0xF2 && c <= 0xF6) || c == 0xF8) return 'o';
  if (c >= 0xF9 && c <= 0xFC) return 'u';
  if (c == 0xFD || c == 0xFF) return 'y';
  if (c == 0x9A) return 's';
  if (c == 0x9C) return 'o';
  return 0;
}

// Fold tables for the 8-bit range: [0] keeps case, [1] upper-cases. "ß" is
// handled by the iterator because it depends on the ligature option.
struct TFoldTables {
  std::array<TFold, 256> T[2];
  TFoldTables() {
    for (int upper = 0; upper < 2; ++upper) {
      for (int i = 0; i < 256; ++i) {
        const uint8_t c = static_cast<uint8_t>(i);
        TFold f{c, false};
        if (c == '^') {
          f.Char = ' ';
        } else if (c == 0x7F) {
          f.Char = kAfterAll;
        } else if (const uint8_t b = BaseLetter(c); b != 0) {
          f = {b, true};
        }
        if (upper && f.Char < 256) f.Char = AnsiUpper(static_cast<uint8_t>(f.Char));
        T[upper][i] = f;
      }
    }
  }
};

const TFoldTables& FoldTables() {
  static const TFoldTables t;
  return t;
}

// Yields the folded characters of a text one by one.
template <typename CharT>
class TFolder {
 public:
  TFolder(const CharT* P, size_t N, TStrCmpOptions Options)
      : FP(P),
        FN(N),
        FUpper(!(Options & scoCaseSensitive)),
        FLigature(Options & scoLigatureSensitive),
        FTable(FoldTables().T[FUpper ? 1 : 0].data()) {}

  bool Next(uint32_t& C, bool& Accented) {
    if (FPendingS) {
      FPendingS = false;
      C = FUpper ? 'S' : 's';
      Accented = false;
      return true;
    }
    if (FI >= FN) return false;
    const uint32_t u = static_cast<std::make_unsigned_t<CharT>>(FP[FI++]);
    if (u == 0xDF) {  // ß
      C = FUpper ? 'S' : 's';
      Accented = FLigature;
      FPendingS = !FLigature;
      return true;
    }
    if (u < 256) {
      const TFold& f = FTable[u];
      C = f.Char;
      Accented = f.Accented;
      return true;
    }
    C = FUpper ? plat::UpperCaseChar(static_cast<char16_t>(u)) : u;
    Accented = false;
    return true;
  }

 private:
  const CharT* FP;
  size_t FN;
  size_t FI = 0;
  bool FUpper;
  bool FLigature;
  bool FPendingS = false;
  const TFold* FTable;
};

// One table per case and ligature option giving every 8-bit character its
// folded character shifted left by one, with the accent flag in bit 0; "ß"
// without the ligature option folds to two characters and is kSplit.
constexpr uint32_t kSplit = 0xFFFFFFFFu;
struct TPackedFolds {
  std::array<uint32_t, 256> T[4];
  TPackedFolds() {
    for (int o = 0; o < 4; ++o) {
      const TStrCmpOptions opt = static_cast<TStrCmpOptions>(((o & 1) ? 0 : scoCaseSensitive) |
                                                             ((o & 2) ? scoLigatureSensitive : 0));
      for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        TFolder<char> f(&c, 1, opt);
        uint32_t ch = 0, ch2 = 0;
        bool acc = false, acc2 = false;
        f.Next(ch, acc);
        T[o][i] = f.Next(ch2, acc2) ? kSplit : (ch << 1 | (acc ? 1u : 0u));
      }
    }
  }
};

const uint32_t* PackedFolds(TStrCmpOptions Options) {
  static const TPackedFolds t;
  return t.T[(Options & scoCaseSensitive ? 0 : 1) | (Options & scoLigatureSensitive ? 2 : 0)]
      .data();
}

template <typename CharT>
int CompareFolded(const CharT* A, size_t NA, const CharT* B, size_t NB, TStrCmpOptions Options);

// 8-bit text folds character by character through a table; a "ß" that
// becomes two characters hands the rest to the general loop.
int CompareAnsiFast(const char* A, size_t NA, const char* B, size_t NB, TStrCmpOptions Options) {
  const uint32_t* t = PackedFolds(Options);
  const size_t n = NA < NB ? NA : NB;
  int accent = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t wa = t[static_cast<uint8_t>(A[i])], wb = t[static_cast<uint8_t>(B[i])];
    if (wa == kSplit || wb == kSplit) return CompareFolded(A, NA, B, NB, Options);
    if ((wa >> 1) != (wb >> 1)) return (wa >> 1) < (wb >> 1) ? -1 : 1;
    if (accent == 0 && ((wa ^ wb) & 1)) accent = (wa & 1) ? 1 : -1;
  }
  // Every remaining character folds to at least one character.
  if (NA != NB) return NA > NB ? 1 : -1;
  return (Options & scoAccentSensitive) ? accent : 0;
}

template <typename CharT>
int CompareTdb(const CharT* A, size_t NA, const CharT* B, size_t NB, TStrCmpOptions Options) {
  // Equal leading characters fold alike on both sides (their accents cancel
  // out), so only the rest needs folding.
  size_t same = 0;
  const size_t n = NA < NB ? NA : NB;
  while (same < n && A[same] == B[same]) ++same;
  if constexpr (sizeof(CharT) == 1)
    return CompareAnsiFast(A + same, NA - same, B + same, NB - same, Options);
  else
    return CompareFolded(A + same, NA - same, B + same, NB - same, Options);
}

// The general loop: the folded characters one by one.
template <typename CharT>
int CompareFolded(const CharT* A, size_t NA, const CharT* B, size_t NB, TStrCmpOptions Options) {
  TFolder<CharT> fa(A, NA, Options), fb(B, NB, Options);
  int accent = 0;
  for (;;) {
    uint32_t ca = 0, cb = 0;
    bool aa = false, ab = false;
    const bool ha = fa.Next(ca, aa);
    const bool hb = fb.Next(cb, ab);
    if (!ha || !hb) {
      if (ha) return 1;
      if (hb) return -1;
      break;
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    // The side whose accented character comes first is greater; accents at the
    // same place on both sides cancel out.
    if (accent == 0 && aa != ab) accent = aa ? 1 : -1;
  }
  return (Options & scoAccentSensitive) ? accent : 0;
}

const plat::LocaleCollator* CollatorFor(uint32_t LocaleId, TStrCmpOptions Options) {
  const plat::LocaleCollator* c = plat::GetLocaleCollator(
      LocaleId, (Options & scoCaseSensitive) != 0, (Options & scoAccentSensitive) != 0);
  if (c == nullptr) {
    throw ETdbEngine(135,
                     TdbFormat(u"Locale %d (%s) is not supported on this computer.",
                               {static_cast<int64_t>(LocaleId), plat::LocaleNameFromId(LocaleId)}));
  }
  return c;
}

// A text ending in a zero character (a range bound) sorts right after the
// text before the zero and before every longer text that begins with it.
int CompareBound(const plat::LocaleCollator* C, std::u16string_view Prefix, std::u16string_view S) {
  if (S.size() >= Prefix.size() &&
      plat::CompareWithCollator(C, Prefix, S.substr(0, Prefix.size())) == 0)
    return S.size() == Prefix.size() ? 1 : -1;
  const int r = plat::CompareWithCollator(C, Prefix, S);
  return r != 0 ? r : 1;
}

// The upper bound of a locale collation (GetMaximum): a text of U+FFFF only.
// U+FFFF is a noncharacter that Windows' comparison gives no weight at all, so
// that the bound would sort first there; here it sorts last on every system.
bool IsUpperBound(std::u16string_view S) {
  if (S.empty()) return false;
  for (char16_t c : S)
    if (c != u'\xFFFF') return false;
  return true;
}

int CompareLocale(const plat::LocaleCollator* C, std::u16string_view A, std::u16string_view B) {
  const bool ba = IsUpperBound(A), bb = IsUpperBound(B);
  if (ba || bb) {
    if (ba && bb) return A.size() < B.size() ? -1 : (A.size() > B.size() ? 1 : 0);
    return ba ? 1 : -1;
  }
  for (;;) {
    const bool za = !A.empty() && A.back() == 0;
    const bool zb = !B.empty() && B.back() == 0;
    if (za && zb) {
      A.remove_suffix(1);
      B.remove_suffix(1);
      continue;
    }
    if (za) return CompareBound(C, A.substr(0, A.size() - 1), B);
    if (zb) return -CompareBound(C, B.substr(0, B.size() - 1), A);
    return plat::CompareWithCollator(C, A, B);
  }
}

// ANSI text for a locale comparison. Its upper bound is a text of micro signs
// (0xB5, the last character of Windows-1252 in POSIX's collation); it becomes
// the wide bound, so a text of micro signs only sorts last on every system.
std::u16string LocaleAnsiText(std::string_view Ansi) {
  std::u16string wide = AnsiToWide(Ansi);
  if (!Ansi.empty() && Ansi.find_first_not_of('\xB5') == std::string_view::npos)
    wide.assign(Ansi.size(), u'\xFFFF');
  return wide;
}

bool EndsWithCI(std::u16string_view S, std::u16string_view Suffix) {
  if (S.size() < Suffix.size()) return false;
  S = S.substr(S.size() - Suffix.size());
  for (size_t i = 0; i < S.size(); ++i) {
    char16_t a = S[i], b = Suffix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

TTdbCollation ParseCollationName(std::u16string_view Name) {
  TTdbCollation c;
  if (Name.empty()) return c;
  std::u16string_view rest = Name;
  bool caseSensitive = false, accentSensitive = true;
  if (EndsWithCI(rest, u"_AS")) {
    rest.remove_suffix(3);
  } else if (EndsWithCI(rest, u"_AI")) {
    accentSensitive = false;
    rest.remove_suffix(3);
  }
  if (EndsWithCI(rest, u"_CS")) {
    caseSensitive = true;
    rest.remove_suffix(3);
  } else if (EndsWithCI(rest, u"_CI")) {
    rest.remove_suffix(3);
  }
  c.Options = scoLigatureSensitive | (caseSensitive ? scoCaseSensitive : 0) |
              (accentSensitive ? scoAccentSensitive : 0);
  if (rest.size() == 3 && EndsWithCI(rest, u"TDB")) {
    c.LocaleId = 0;  // the built-in collation named explicitly
    return c;
  }
  uint32_t id = 0;
  bool digits = !rest.empty() && rest.size() <= 9;
  for (char16_t ch : rest) digits = digits && ch >= u'0' && ch <= u'9';
  if (digits) {
    for (char16_t ch : rest) id = id * 10 + static_cast<uint32_t>(ch - u'0');
    if (plat::LocaleNameFromId(id).empty()) id = 0;
  } else {
    id = plat::LocaleIdFromName(rest);
  }
  if (id == 0) throw ETdbEngine(138, std::u16string(Name));
  c.LocaleId = id;
  return c;
}

int CompareTdbAnsi(std::string_view A, std::string_view B, TStrCmpOptions Options) {
  return CompareTdb(A.data(), A.size(), B.data(), B.size(), Options);
}

int CompareTdbWide(std::u16string_view A, std::u16string_view B, TStrCmpOptions Options) {
  return CompareTdb(A.data(), A.size(), B.data(), B.size(), Options);
}

int CompareTdbAnsiFolded(std::string_view A, std::string_view B, TStrCmpOptions Options) {
  return CompareFolded(A.data(), A.size(), B.data(), B.size(), Options);
}

uint64_t TdbAnsiSortPrefix(std::string_view A, TStrCmpOptions Options) {
  // Nine bits a character: 0 ends the text, every folded 8-bit character is
  // its code + 1, and character 127 (after all) is 257.
  TFolder<char> f(A.data(), A.size(), Options);
  uint64_t p = 0;
  for (int i = 0; i < 7; ++i) {
    uint32_t c = 0;
    bool acc = false;
    const uint64_t w = !f.Next(c, acc) ? 0 : (c < 256 ? c + 1 : 257);
    p = p << 9 | w;
  }
  return p;
}

int CompareAnsiStrings(std::string_view A, std::string_view B, uint32_t LocaleId,
                       TStrCmpOptions Options) {
  if (LocaleId == 0) return CompareTdbAnsi(A, B, Options);
  return CompareLocale(CollatorFor(LocaleId, Options), LocaleAnsiText(A), LocaleAnsiText(B));
}

int CompareWideStrings(std::u16string_view A, std::u16string_view B, uint32_t LocaleId,
                       TStrCmpOptions Options) {
  if (LocaleId == 0) return CompareTdbWide(A, B, Options);
  return CompareLocale(CollatorFor(LocaleId, Options), A, B);
}

int CompareIdentifiers(std::u16string_view A, std::u16string_view B) {
  return CompareTdbWide(A, B, 0);
}

bool SameIdentifier(std::u16string_view A, std::u16string_view B) {
  return CompareTdbWide(A, B, 0) == 0;
}

}  // namespace tdb
