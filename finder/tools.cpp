#include "finder/tools.h"

#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "finder/meldung.h"
#include "platform/System.h"

QChar PathDelim() { return QDir::separator(); }

QString IncludeTrailingSeparator(const QString& Path) {
  if (!Path.isEmpty() && Path.back() == PathDelim()) return Path;
  return Path + PathDelim();
}

QString SpecialFolderPath(int FolderId) {
  const QString Folder = QString::fromStdU16String(plat::SpecialFolderPath(FolderId));
  return Folder.isEmpty() ? QString() : IncludeTrailingSeparator(Folder);
}

QString CurrentUserName() {
  const QString Name = QString::fromStdU16String(plat::CurrentUserName());
  if (Name.isEmpty()) ShowErrorMessage(QStringLiteral("GetUserName failed!"), nullptr);
  return Name;
}

QString LocalComputerName() { return QString::fromStdU16String(plat::LocalComputerName()); }

void ShortenForLabel(QLabel* Label, const QString& Text, int TailLength) {
  const QFontMetrics Metrics(Label->font());
  const int Room = Label->width();
  Label->setText(ShortenedText(
      Text, TailLength, [&](const QString& S) { return Metrics.horizontalAdvance(S) <= Room; }));
}

QString ShortenedText(const QString& Text, int TailLength,
                      const std::function<bool(const QString&)>& Fits) {
  // Widths grow with the text, so a prefix that is too wide already tells;
  // a long path is never measured whole.
  const auto WholeFits = [&] {
    for (qsizetype Try = 64; Try < Text.size(); Try *= 2)
      if (!Fits(Text.left(Try))) return false;
    return Fits(Text);
  };
  if (WholeFits()) return Text;
  const qsizetype Tail = TailLength + 1;
  if (Text.size() < Tail + 5) {
    const QString Dots = QStringLiteral("....");
    QString End = Text;
    while (!End.isEmpty() && !Fits(Dots + End)) End.remove(0, 1);
    return Dots + End;
  }
  // Four dots right before the tail, and as much of the prefix as fits: the
  // longest prefix, as dropping its last character until the whole fits would
  // give. The search doubles a prefix that fits and then halves the gap, so
  // only texts about the label's width are measured.
  const QString End = QStringLiteral("....") + Text.right(Tail);
  const qsizetype Longest = Text.size() - Tail - 4;
  const auto FitsWith = [&](qsizetype Keep) { return Fits(Text.left(Keep) + End); };
  qsizetype Good = 0;  // fits, or nothing is left to drop
  qsizetype Bad = Longest + 1;
  for (qsizetype Try = 16; Try <= Longest; Try *= 2) {
    if (!FitsWith(Try)) {
      Bad = Try;
      break;
    }
    Good = Try;
  }
  if (Bad == Longest + 1) {
    if (FitsWith(Longest)) return Text.left(Longest) + End;
    Bad = Longest;
  }
  while (Bad - Good > 1) {
    const qsizetype Mid = Good + (Bad - Good) / 2;
    (FitsWith(Mid) ? Good : Bad) = Mid;
  }
  return Text.left(Good) + End;
}

namespace {

struct CommonSizes {
  int Proportional, Fixed, Dpi;
};

const CommonSizes& Sizes() {
  static const CommonSizes S = [] {
    int Dpi = 96;
    if (const QScreen* Screen = QGuiApplication::primaryScreen())
      Dpi = qRound(Screen->logicalDotsPerInch());
    // The window is laid out in pixels at every density, so its texts keep
    // their pixel heights too: the sizes at 96 dots per inch, or the smaller
    // ones at 120, which come to the same pixels.
    return Dpi == 120 ? CommonSizes{8, 9, 120} : CommonSizes{10, 11, 96};
  }();
  return S;
}

// Point size to pixel height: rounded, at the density the sizes are meant for.
int PixelHeight(int Points) { return (Points * Sizes().Dpi + 36) / 72; }

QFont MakeFont(const QStringList& Families, int Points, QFont::StyleHint Hint) {
  QFont F(Families.front());
  // Where the first family is missing, the next ones keep texts about as wide
  // as the fixed layout expects.
  F.setFamilies(Families);
  F.setStyleHint(Hint);
  F.setPixelSize(std::max(1, PixelHeight(Points)));
  return F;
}

}  // namespace

QStringList ProportionalFamilies() {
  return {QStringLiteral("Segoe UI"), QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
          QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")};
}

QFont CommonProportionalFont(int Sizing) {
  return MakeFont(ProportionalFamilies(), Sizes().Proportional + Sizing, QFont::SansSerif);
}

QFont CommonFixedFont(int Sizing) {
  QFont F = MakeFont({QStringLiteral("Consolas"), QStringLiteral("Liberation Mono"),
                      QStringLiteral("DejaVu Sans Mono")},
                     Sizes().Fixed + Sizing, QFont::Monospace);
  F.setFixedPitch(true);
  return F;
}
