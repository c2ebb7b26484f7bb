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
  const auto Fits = [&](const QString& S) { return Metrics.horizontalAdvance(S) <= Room; };
  if (Fits(Text)) {
    Label->setText(Text);
    return;
  }
  QString S = Text;
  const qsizetype Tail = TailLength + 1;
  if (S.size() >= Tail + 5) {
    // Four dots right before the tail, then shrink the prefix from its end.
    for (qsizetype i = S.size() - Tail - 4; i < S.size() - Tail; ++i) S[i] = u'.';
    while (!Fits(S) && S.size() - Tail - 4 > 0) S.remove(S.size() - Tail - 5, 1);
  } else {
    const QString Dots = QStringLiteral("....");
    QString End = S;
    while (!End.isEmpty() && !Fits(Dots + End)) End.remove(0, 1);
    S = Dots + End;
  }
  Label->setText(S);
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
    return Dpi == 120 ? CommonSizes{8, 9, Dpi} : CommonSizes{10, 11, Dpi};
  }();
  return S;
}

// Point size to pixel height as the sizes were meant: rounded, at the screen's density.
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
