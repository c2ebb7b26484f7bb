#include <gtest/gtest.h>

#include "platform/Text.h"

TEST(Text, Utf8RoundTripAndInvalidInput) {
  const std::u16string s = u"Fälle €\U0001F600";
  EXPECT_EQ(plat::FromUtf8(plat::ToUtf8(s)), s);
  EXPECT_EQ(plat::ToUtf8(u"Straße"),
            "Stra\xC3\x9F"
            "e");
  // Truncated, overlong and surrogate encodings each become one replacement.
  EXPECT_EQ(plat::FromUtf8("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(plat::FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(plat::FromUtf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(plat::ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}
