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

TEST(Text, NamesKeepTheirBytesAndShowUnreadableOnesAsReplacements) {
  // Every byte alone, and sequences that are no UTF-8, come back unchanged.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string kNames[] = {all,
                                "Latin1_\xe4",
                                "\xC0\xAF",
                                "\xED\xA0\x80",
                                "a\xC3",
                                "Gr\xC3\xBC\xC3\x9F"
                                "e",
                                "\xF0\x9F\x98\x80\xE4",
                                "\xEF\xBF\xBD"};
  for (const std::string& n : kNames) EXPECT_EQ(plat::NameToNative(plat::NameFromNative(n)), n);
  // Valid UTF-8 is its text; a byte that is none becomes the surrogate carrying it.
  EXPECT_EQ(plat::NameFromNative("Gr\xC3\xBC\xC3\x9F"
                                 "e"),
            u"Grüße");
  EXPECT_EQ(plat::NameFromNative("Latin1_\xe4"), u"Latin1_\xDCE4");
  EXPECT_EQ(plat::DisplayName(u"Latin1_\xDCE4/\U0001F600"), u"Latin1_\uFFFD/\U0001F600");
  EXPECT_EQ(plat::DisplayName(std::u16string(1, u'\xD800')), u"\uFFFD");
  // Text conversions stay as they were: replacements, never raw bytes.
  EXPECT_EQ(plat::ToUtf8(u"\xDCE4"), "\xEF\xBF\xBD");
  EXPECT_EQ(plat::FromUtf8("\xe4"), u"\uFFFD");
}
