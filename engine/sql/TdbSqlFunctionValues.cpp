// Text, number and calendar computations of the SQL functions. The contract
// is in TdbSqlFunctionValues.h.
#include "engine/sql/TdbSqlFunctionValues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// Raises error 171 with the function's name, the error the header promises for any result that
// would grow past Limit.
[[noreturn]] void TooLong(const char16_t* Name) { throw ETdbEngine(171, Name); }

}  // namespace

// Count is capped at S.size() before the cast to size_t, so a huge Count cannot wrap; substr then
// clips at the end. Example: S "abcdef", Pos 3, Count 2 gives from 2 and "cd".
std::u16string SqlSubString(const std::u16string& S, int64_t Pos, int64_t Count) {
  if (Pos < 1 || Pos > static_cast<int64_t>(S.size())) return {};
  const size_t from = static_cast<size_t>(Pos - 1);
  // A negative Count takes everything from Pos on, so Pos 3 gives "cdef".
  if (Count < 0) return S.substr(from);
  return S.substr(from,
                  static_cast<size_t>(std::min<int64_t>(Count, static_cast<int64_t>(S.size()))));
}

// b moves right and e moves left, and the trailing loop stops at b, so a text made only of C
// becomes empty. Example: "xxaxx" with C 'x' and both flags gives b 2, e 3 and "a".
std::u16string SqlTrim(const std::u16string& S, char16_t C, bool Leading, bool Trailing) {
  size_t b = 0, e = S.size();
  if (Leading)
    while (b < e && S[b] == C) ++b;
  if (Trailing)
    while (e > b && S[e - 1] == C) --e;
  return S.substr(b, e - b);
}

std::u16string SqlExchange(const std::u16string& S, const std::u16string& A,
                           const std::u16string& B, size_t Limit, const char16_t* Name) {
  // An empty A would match at every position, so S comes back unchanged and Limit is not checked.
  if (A.empty()) return S;
  std::u16string out;
  size_t p = 0;
  for (;;) {
    const size_t q = S.find(A, p);
    if (q == std::u16string::npos) break;
    out.append(S, p, q - p);
    out += B;
    p = q + A.size();
    // Checked after each replacement so that a growing result stops early instead of being built
    // in full first.
    if (out.size() > Limit) TooLong(Name);
  }
  out.append(S, p, std::u16string::npos);
  // The tail after the last match can also push the result past Limit.
  if (out.size() > Limit) TooLong(Name);
  return out;
}

std::u16string SqlFillStr(const std::u16string& S, const std::u16string& F, int64_t N, size_t Limit,
                          const char16_t* Name) {
  // F is cycled from index 0. Example: S "ab", F "xy", N 5 gives "abxyx". An unchanged S skips the
  // Limit check.
  if (F.empty() || N <= static_cast<int64_t>(S.size())) return S;
  // Refused before any allocation, since N is the final length.
  if (N > static_cast<int64_t>(Limit)) TooLong(Name);
  std::u16string out = S;
  for (size_t i = 0; static_cast<int64_t>(out.size()) < N; ++i) out += F[i % F.size()];
  return out;
}

std::u16string SqlNTimes(const std::u16string& S, int64_t N, size_t Limit, const char16_t* Name) {
  if (N < 1 || S.empty()) return {};
  // Dividing Limit by S.size() avoids the overflow that N * S.size() could cause. Example: Limit
  // 10 and S "abc" allow N up to 3.
  if (N > static_cast<int64_t>(Limit / S.size())) TooLong(Name);
  std::u16string out;
  for (int64_t i = 0; i < N; ++i) out += S;
  return out;
}

std::u16string SqlStr(double X, int64_t Width, int64_t Decimals, const std::u16string& Thousands,
                      const std::u16string& Fill, const std::u16string& Point, size_t Limit) {
  // Decimals outside 0..11 are clamped, so -2 acts as 0 and 20 acts as 11.
  const int dec = static_cast<int>(std::clamp<int64_t>(Decimals, 0, 11));
  if (!std::isfinite(X)) throw ETdbEngine(43, u"STR");
  // Fixed notation of a double holds at most 309 digits before the point.
  char buf[400];
  // 400 bytes hold a sign, 309 digits, the point and 11 decimals; snprintf rounds to dec decimals.
  std::snprintf(buf, sizeof buf, "%.*f", dec, X);
  std::u16string s = plat::FromUtf8(buf);
  if (dec > 0) {
    const size_t dot = s.find(u'.');
    if (dot != std::u16string::npos) {
      if (!Point.empty()) s[dot] = Point[0];
      if (!Thousands.empty()) {
        // Leftwards from the point: a separator goes before every third
        // digit that has a digit in front of it.
        size_t digits = 0;
        // i walks from the point towards the start, and s[i-1] is the digit being counted. Example
        // "1234567.50": at the third digit "5" goes in before it, giving "1234,567.50"; at the
        // sixth, "1,234,567.50". Inserts land right of i, so the positions still to be visited do
        // not move. A leading '-' is no digit, so "-123.00" gets no separator.
        for (size_t i = dot; i > 0; --i) {
          if (++digits % 3 == 0 && i - 1 > 0 && s[i - 2] >= u'0' && s[i - 2] <= u'9')
            s.insert(i - 1, 1, Thousands[0]);
        }
      }
    }
  }
  // The length is checked before padding; width is clamped to Limit, so padding alone cannot pass
  // Limit.
  if (s.size() > Limit) TooLong(u"STR");
  const size_t width =
      static_cast<size_t>(std::clamp<int64_t>(Width, 0, static_cast<int64_t>(Limit)));
  if (!Fill.empty() && s.size() < width) s.insert(0, width - s.size(), Fill[0]);
  return s;
}

std::u16string SqlDigitStr(double X) {
  static const char16_t* kWords[] = {u"zero", u"one", u"two",   u"three", u"four",
                                     u"five", u"six", u"seven", u"eight", u"nine"};
  double a = std::fabs(std::trunc(X));
  // The negated test also catches NaN and infinity. Example: 305.7 gives "305" and
  // "three*zero*five".
  if (!(a <= 2147483647.0)) a = 2147483647.0;  // NaN too
  const std::string digits = std::to_string(static_cast<int64_t>(a));
  std::u16string out;
  for (char c : digits) {
    if (!out.empty()) out += u'*';
    out += kWords[c - '0'];
  }
  return out;
}

// Day 0 gives (4 % 7) + 1 = 5; Days 3 gives 1, a Monday.
int32_t SqlWeekDay(int64_t Days) { return static_cast<int32_t>((Days + 4) % 7 + 1); }

namespace {
// The Thursday of the week that holds the day.
int64_t Thursday(int64_t Days) { return Days - (Days + 4) % 7 + 3; }
}  // namespace

// The ISO year of a day is the year of its week's Thursday. January 4 always lies in week 1, so
// the week number is the count of whole weeks between the two Thursdays, plus one.
int32_t SqlIsoWeek(int64_t Days) {
  const int64_t t = Thursday(Days);
  int32_t y = 0, m = 0, d = 0;
  if (!DecodeDate(DaysToDate(t), y, m, d)) return 0;  // outside years 1..9999
  // Example: if t is 14 days after the Thursday of January 4's week, the result is 14 / 7 + 1 = 3.
  return static_cast<int32_t>((t - Thursday(DateToDays(EncodeDate(y, 1, 4)))) / 7 + 1);
}

int64_t SqlPos(const std::u16string& A, const std::u16string& S) {
  if (A.empty()) return 0;
  const size_t p = S.find(A);
  return p == std::u16string::npos ? 0 : static_cast<int64_t>(p) + 1;
}

int64_t SqlScan(const std::u16string& A, const std::u16string& S) {
  if (A.empty()) return 0;
  int64_t n = 0;
  // The search restarts one unit after each match, so overlapping matches count: A "aa" in S
  // "aaaa" matches at 0, 1 and 2 and gives 3.
  for (size_t p = S.find(A); p != std::u16string::npos; p = S.find(A, p + 1)) ++n;
  return n;
}

std::u16string SqlHexStr(int64_t V, int64_t Digits) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  // The cast keeps the bits, so -1 gives sixteen 'F'. The do-while writes "0" for 0.
  uint64_t u = static_cast<uint64_t>(V);
  std::u16string s;
  do {
    s.insert(s.begin(), kHex[u & 15]);
    u >>= 4;
  } while (u);
  // Digits is clamped to 0..16, so it only adds leading zeros and never cuts digits.
  const size_t want = static_cast<size_t>(std::clamp<int64_t>(Digits, 0, 16));
  if (s.size() < want) s.insert(0, want - s.size(), u'0');
  return s;
}

std::u16string SqlLikePrefix(const std::u16string& Pattern, char16_t Escape) {
  std::u16string out;
  for (size_t i = 0; i < Pattern.size(); ++i) {
    const char16_t c = Pattern[i];
    // The escape copies the next character even if it is '%' or '_'; a trailing escape is dropped.
    // Example: "ab\%c%" with '\' gives "ab%c".
    if (Escape && c == Escape) {
      if (i + 1 < Pattern.size()) out += Pattern[++i];
      continue;
    }
    if (c == u'%' || c == u'_') break;
    out += c;
  }
  return out;
}

}  // namespace tdb
