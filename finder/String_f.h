#pragma once
// Number texts of the finder.
#include <QString>
#include <cstdint>

// The decimal form of Value, filled with leading zeros to at least Width
// characters; never cut when it needs more (ZeroPad(7, 2) == "07",
// ZeroPad(2024, 2) == "2024"). A negative value keeps its sign in front of
// the zeros (ZeroPad(-5, 3) == "-05").
QString ZeroPad(int64_t Value, int Width);
