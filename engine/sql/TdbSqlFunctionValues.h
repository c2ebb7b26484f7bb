#pragma once
// The computations behind the SQL functions and the function library, on
// plain texts, numbers and serial day numbers, apart from values and types.
//
// Texts count UTF-16 code units as characters. A result that would grow past
// Limit characters raises ETdbEngine 171 naming the function, so that a
// count taken from the data can neither exhaust memory nor be cut silently.
#include <cstdint>
#include <string>

namespace tdb {

// The characters of S from position Pos (from 1) on, at most Count of them;
// a negative Count means up to the end; Pos below 1 or beyond the end gives
// the empty text.
std::u16string SqlSubString(const std::u16string& S, int64_t Pos, int64_t Count);
// S without the leading and/or trailing runs of C.
std::u16string SqlTrim(const std::u16string& S, char16_t C, bool Leading, bool Trailing);
// S with every occurrence of A replaced by B, from left to right without
// overlap, case-sensitive; an empty A leaves S as it is.
std::u16string SqlExchange(const std::u16string& S, const std::u16string& A,
                           const std::u16string& B, size_t Limit, const char16_t* Name);
// S lengthened to N characters with the characters of F in turn; S of N or
// more characters, or an empty F, leaves S as it is.
std::u16string SqlFillStr(const std::u16string& S, const std::u16string& F, int64_t N, size_t Limit,
                          const char16_t* Name);
// S repeated N times (empty for N below 1).
std::u16string SqlNTimes(const std::u16string& S, int64_t N, size_t Limit, const char16_t* Name);
// X in fixed notation with Decimals (0..11) decimals, Point's first character
// as the decimal point, Thousands' first character between groups of three
// digits (only with decimals), left-filled to Width with Fill's first
// character. A width above Limit is taken as Limit.
std::u16string SqlStr(double X, int64_t Width, int64_t Decimals, const std::u16string& Thousands,
                      const std::u16string& Fill, const std::u16string& Point, size_t Limit);
// The digits of |trunc(X)| (limited to 2147483647) as words joined by "*".
std::u16string SqlDigitStr(double X);
// 1 for Monday up to 7 for Sunday, of a serial day number.
int32_t SqlWeekDay(int64_t Days);
// The ISO 8601 week number of a serial day number.
int32_t SqlIsoWeek(int64_t Days);
// The position (from 1) of the first A in S, 0 when none (also for an empty A).
int64_t SqlPos(const std::u16string& A, const std::u16string& S);
// The number of occurrences of A in S, overlapping ones included (0 for an
// empty A).
int64_t SqlScan(const std::u16string& A, const std::u16string& S);
// V in upper-case hexadecimal (two's complement for negative values) with at
// least min(Digits, 16) digits.
std::u16string SqlHexStr(int64_t V, int64_t Digits);
// The fixed prefix of a LIKE pattern: up to the first "%" or "_" that does
// not follow Escape, escape characters dropped (Escape 0: none).
std::u16string SqlLikePrefix(const std::u16string& Pattern, char16_t Escape);

}  // namespace tdb
