/*
 * Turns numbers into zero-filled text and turns names from the folder walk into readable text.
 * ZeroPad builds the digits from the magnitude and puts the sign in front of the fill.
 * ReadableName copies ordinary characters and well-formed surrogate pairs unchanged, maps each
 * lone surrogate standing for a raw byte through arithmetic or a 32-entry table, and shows every
 * other lone surrogate as U+FFFD.
 */
#include "finder/String_f.h"

QString ZeroPad(int64_t Value, int Width) {
  const bool Negative = Value < 0;
  // Via the unsigned magnitude, so the smallest value has a magnitude too.
  const uint64_t Magnitude = Negative ? 0 - static_cast<uint64_t>(Value) : Value;
  QString Digits = QString::number(Magnitude);
  // The sign takes one of the Width places. For ZeroPad(-5, 3), the digits are "5" and the fill is
  // 3 - 1 - 1 = 1, which gives "-05".
  const int Fill = Width - static_cast<int>(Digits.size()) - (Negative ? 1 : 0);
  if (Fill > 0) Digits.prepend(QString(Fill, QLatin1Char('0')));
  if (Negative) Digits.prepend(QLatin1Char('-'));
  return Digits;
}

namespace {

// Windows-1252 0x80..0x9F; 0: no character. 0xA0..0xFF are U+00A0..U+00FF.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool IsHighSurrogate(char16_t C) { return C >= 0xD800 && C <= 0xDBFF; }
bool IsLowSurrogate(char16_t C) { return C >= 0xDC00 && C <= 0xDFFF; }

}  // namespace

QString ReadableName(std::u16string_view Name) {
  QString Out;
  Out.reserve(static_cast<qsizetype>(Name.size()));
  for (size_t i = 0; i < Name.size(); ++i) {
    const char16_t C = Name[i];
    // Only a high surrogate followed directly by a low one is a real character; both halves are
    // copied and the index skips the pair.
    if (IsHighSurrogate(C) && i + 1 < Name.size() && IsLowSurrogate(Name[i + 1])) {
      Out += QChar(C);
      Out += QChar(Name[++i]);
      continue;
    }
    if (!IsHighSurrogate(C) && !IsLowSurrogate(C)) {
      Out += QChar(C);
      continue;
    }
    char16_t Shown = 0xFFFD;
    // U+DCA0..U+DCFF map by subtraction, e.g. U+DCE9 becomes U+00E9. U+DC80..U+DC9F go through the
    // table, where a 0 entry leaves U+FFFD.
    if (C >= 0xDCA0 && C <= 0xDCFF)
      Shown = static_cast<char16_t>(C - 0xDC00);
    else if (C >= 0xDC80 && C <= 0xDC9F && kCp1252High[C - 0xDC80] != 0)
      Shown = kCp1252High[C - 0xDC80];
    Out += QChar(Shown);
  }
  return Out;
}
