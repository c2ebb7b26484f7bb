// Text and path helpers of the finder.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>

#include "finder/Datum_f.h"
#include "finder/String_f.h"
#include "finder/tools.h"

namespace {

TEST(ZeroPad, FillsWithZerosAndNeverCuts) {
  struct Case {
    int64_t Value;
    int Width;
    const char* Text;
  };
  const Case Cases[] = {
      {5, 2, "05"},      {7, 2, "07"},      {2024, 4, "2024"},
      {2024, 2, "2024"}, {0, 3, "000"},     {12, 0, "12"},
      {-5, 3, "-05"},    {-123, 2, "-123"}, {INT64_MIN, 1, "-9223372036854775808"}};
  for (const Case& C : Cases)
    EXPECT_EQ(ZeroPad(C.Value, C.Width), QString::fromLatin1(C.Text))
        << C.Value << " width " << C.Width;
}

TEST(ReadableName, ShowsBytesThatAreNoTextAsWindows1252) {
  struct Case {
    std::u16string Name;  // as the walk carries it: bytes that are no UTF-8 as U+DC80..U+DCFF
    std::u16string Shown;
  };
  const Case Cases[] = {
      {u"Daten_\xDCE4\xDCF6_alt", u"Daten_\u00E4\u00F6_alt"},  // Latin-1 "äö"
      {u"\xDC80\xDC8A\xDC9F\xDCA0\xDCFF", u"\u20AC\u0160\u0178\u00A0\u00FF"},
      {u"a\xDC81"
       u"b\xDC8D\xDC8F\xDC90\xDC9D",
       u"a\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD"},                           // no character
      {u"\xDCC3\xDCA4", u"\u00C3\u00A4"},                              // each byte for itself
      {u"Gr\u00FC\u00DFe \U0001F600", u"Gr\u00FC\u00DFe \U0001F600"},  // text stays text
      {u"x\xD800"
       u"y\xDC00"
       u"z\xDBFF",
       u"x\uFFFDy\uFFFDz\uFFFD"},  // other lone surrogates
      {u"", u""},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(ReadableName(C.Name), QString::fromStdU16String(C.Shown))
        << QString::fromStdU16String(C.Shown).toStdString();
}

TEST(DateTimeText, DropsMillisecondsWithoutRounding) {
  struct Case {
    QDate Date;
    QTime Time;
    const char* Text;
  };
  const Case Cases[] = {
      {QDate(2024, 3, 5), QTime(9, 7, 3, 999), "05.03.2024 09:07:03"},
      {QDate(2023, 12, 31), QTime(23, 59, 59, 999), "31.12.2023 23:59:59"},
      {QDate(1899, 12, 30), QTime(0, 0), "30.12.1899 00:00:00"},
      {QDate(987, 1, 2), QTime(1, 2, 3), "02.01.0987 01:02:03"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(DateTimeText(QDateTime(C.Date, C.Time, Qt::UTC)), QString::fromLatin1(C.Text));
}

TEST(DateTimeText, KeepsListingTimesAsTheyStand) {
  // A wall time that does not exist in some zones (a spring-forward gap) is shown unchanged.
  EXPECT_EQ(DateTimeText(ToDateTime({2024, 3, 31, 2, 30, 0})), "31.03.2024 02:30:00");
  // An impossible time from the listing becomes the zero date.
  EXPECT_EQ(DateTimeText(ToDateTime({2024, 2, 30, 10, 0, 0})), "30.12.1899 00:00:00");
}

TEST(IncludeTrailingSeparator, AddsExactlyOneSeparator) {
  const QString D = PathDelim();
  EXPECT_EQ(IncludeTrailingSeparator(QString()), D);
  EXPECT_EQ(IncludeTrailingSeparator(D), D);
  EXPECT_EQ(IncludeTrailingSeparator("daten"), "daten" + D);
  EXPECT_EQ(IncludeTrailingSeparator("daten" + D), "daten" + D);
  // Only the last character counts: a separator elsewhere changes nothing.
  EXPECT_EQ(IncludeTrailingSeparator(D + "a" + D + "b"), D + "a" + D + "b" + D);
}

class ShortenForLabelTest : public testing::Test {
 protected:
  void SetUp() override {
    Label.setFont(CommonProportionalFont());
    Label.resize(450, 16);
  }
  int Width(const QString& S) const { return QFontMetrics(Label.font()).horizontalAdvance(S); }
  QLabel Label;
};

TEST_F(ShortenForLabelTest, TextThatFitsStaysUntouched) {
  const QString Text = "/a/b..../c";
  ASSERT_LE(Width(Text), Label.width());
  ShortenForLabel(&Label, Text, 40);
  EXPECT_EQ(Label.text(), Text);
}

TEST_F(ShortenForLabelTest, KeepsTheTailAfterFourDotsAndShrinksThePrefix) {
  QString Text;
  for (int i = 0; i < 30; ++i) Text += QStringLiteral("/ordner%1").arg(i);
  ASSERT_GT(Width(Text), Label.width());
  ShortenForLabel(&Label, Text, 40);
  const QString Shown = Label.text();
  EXPECT_LE(Width(Shown), Label.width());
  EXPECT_TRUE(Shown.endsWith("...." + Text.right(41))) << Shown.toStdString();
  const QString Prefix = Shown.left(Shown.size() - 45);
  EXPECT_TRUE(Text.startsWith(Prefix));
  // Greedy: one more character of the prefix would not fit.
  EXPECT_GT(Width(Text.left(Prefix.size() + 1) + "...." + Text.right(41)), Label.width());
}

TEST_F(ShortenForLabelTest, EndsOnTextsThatCanNotFit) {
  Label.resize(20, 16);
  const QString Long = QString(80, u'W');
  ShortenForLabel(&Label, Long, 40);
  EXPECT_TRUE(Label.text().endsWith("...." + Long.right(41)));  // nothing left before the dots
  ShortenForLabel(&Label, QString(30, u'W'), 40);               // shorter than the tail
  EXPECT_TRUE(Label.text().startsWith("...."));
  EXPECT_LE(Label.text().size(), 30 + 4);
}

// Every character 7 pixels wide, in a label of the progress label's width;
// counts the characters measured.
struct CountingMeasure {
  qsizetype Measured = 0;
  bool operator()(const QString& S) {
    Measured += S.size();
    return S.size() * 7 <= 717;
  }
};

TEST(ShortenedText, MeasuresAboutWhatFitsHoweverLongThePath) {
  for (const int Length : {60, 200, 4000, 40000}) {
    QString Path;
    while (Path.size() < Length) Path += QStringLiteral("/o%1").arg(Path.size());
    Path.truncate(Length);
    CountingMeasure Count;
    const QString Shown = ShortenedText(Path, 40, [&Count](const QString& S) { return Count(S); });
    // The one-character-at-a-time result: the longest prefix that fits.
    if (Length * 7 <= 717)
      EXPECT_EQ(Shown, Path);
    else
      EXPECT_EQ(Shown, Path.left(717 / 7 - 45) + "...." + Path.right(41)) << Length;
    EXPECT_LT(Count.Measured, 3000) << "measured for a path of " << Length;
  }
  // A text shorter than the tail that does not fit keeps as much of its end as fits.
  EXPECT_EQ(
      ShortenedText(QString(30, u'x'), 40, [](const QString& S) { return S.size() * 30 <= 717; }),
      "...." + QString(19, u'x'));
}

}  // namespace
