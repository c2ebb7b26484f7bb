#pragma once
// Number texts and readable names of the finder.
#include <QString>
#include <cstdint>
#include <string_view>

// The decimal form of Value, filled with leading zeros to at least Width
// characters; never cut when it needs more (ZeroPad(7, 2) == "07",
// ZeroPad(2024, 2) == "2024"). A negative value keeps its sign in front of
// the zeros (ZeroPad(-5, 3) == "-05").
QString ZeroPad(int64_t Value, int Width);

// A folder name or path for people to read. The walk carries each byte of a
// name that is no UTF-8 as the lone surrogate U+DC80..U+DCFF; such a byte is
// shown as the Windows-1252 character of that byte (the code page that old
// programs of the platform wrote names in), and the five bytes without a
// character there, like any other lone surrogate, as U+FFFD. Everything else
// stays as it is.
QString ReadableName(std::u16string_view Name);
