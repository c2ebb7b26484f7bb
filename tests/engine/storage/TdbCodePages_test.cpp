// Fixed code-page tables: Windows-1252 <-> UTF-16 and OEM 850 <-> Windows-1252.
#include "engine/storage/TdbCodePages.h"

#include <gtest/gtest.h>

#include <string>

namespace tdb {
namespace {

TEST(CodePages, UnassignedAnsiBytesAreTheControlCharactersOfTheirNumber) {
  // As the system's 1252 conversion has them, so that stored text holding
  // them survives a read and a write, and peers see the same characters.
  for (uint8_t b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
    EXPECT_EQ(AnsiCharToWide(b), static_cast<char16_t>(b)) << int(b);
    EXPECT_EQ(WideCharToAnsi(static_cast<char16_t>(b)), b) << int(b);
  }
  // Their assigned neighbours are the usual characters.
  EXPECT_EQ(AnsiCharToWide(0x80), u'\u20AC');
  EXPECT_EQ(AnsiCharToWide(0x8E), u'\u017D');
  EXPECT_EQ(AnsiCharToWide(0x9F), u'\u0178');
  // C1 controls that 1252 assigns to other characters are not in the table.
  EXPECT_EQ(WideCharToAnsi(u'\u0080'), '?');
  EXPECT_EQ(WideCharToAnsi(u'\u009F'), '?');
}

TEST(CodePages, AnsiAndUtf16RoundTripEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(WideToAnsi(AnsiToWide(std::string(1, c))), std::string(1, c)) << b;
  }
  EXPECT_EQ(AnsiToWide("\x80\x8A\xE4"), u"\u20AC\u0160\u00E4");
  EXPECT_EQ(WideToAnsi(u"\u4E2D\U0001F600"), "??");
}

TEST(CodePages, Oem850MapsToAnsiAndBack) {
  EXPECT_EQ(OemToAnsiChar(0x8E), 0xC4);  // Ä
  EXPECT_EQ(OemToAnsiChar(0xE1), 0xDF);  // ß
  EXPECT_EQ(OemToAnsiChar(0x9F), 0x83);  // ƒ
  EXPECT_EQ(OemToAnsiChar(0x0F), 0xA4);  // drawn as ¤
  EXPECT_EQ(OemToAnsiChar(0x14), 0xB6);  // ¶
  EXPECT_EQ(OemToAnsiChar(0x15), 0xA7);  // §
  // Every ANSI byte survives the trip through OEM, except the three control
  // characters whose OEM positions hold the graphic characters above.
  for (int b = 0; b < 256; ++b)
    if (b != 0x0F && b != 0x14 && b != 0x15) {
      EXPECT_EQ(OemToAnsiChar(AnsiToOemChar(static_cast<uint8_t>(b))), b) << b;
    }
}

}  // namespace
}  // namespace tdb
