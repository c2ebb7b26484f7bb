#include "finder/s_haupt.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <exception>
#include <vector>

#include "finder/Datum_f.h"
#include "finder/meldung.h"
#include "finder/tools.h"
#include "platform/Clock.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

const QString kSearchCaption = QStringLiteral("Tessaro-Daten suchen");
const QString kCancelCaption = QStringLiteral("Suche abbrechen");
const std::u16string kMarker = u"personen.dat";

// The tick counter as the progress label sees it: advancing in steps of the
// usual system timer (16 ms), so the label is redrawn some 60 times a second
// at most, even where the clock itself counts single milliseconds.
uint32_t ProgressTick() { return plat::TickCount() & ~uint32_t{15}; }

bool Searchable(plat::DriveType Type) {
  switch (Type) {
    case plat::DriveType::Unknown:
    case plat::DriveType::NoRootDir:
    case plat::DriveType::Removable:
    case plat::DriveType::CdRom:
      return false;
    default:
      return true;
  }
}

TQeLabel* MakeLabel(QWidget* Parent, int Left, int Top, int Width, int Height,
                    const QString& Caption, bool AutoSize) {
  auto* Label = new TQeLabel(Parent);
  Label->SetAutoSize(AutoSize);
  Label->SetBounds(Left, Top, Width, Height);
  Label->SetCaption(Caption);
  return Label;
}

}  // namespace

TanwendungDeps DefaultTanwendungDeps() {
  TanwendungDeps Deps;
  Deps.Drives = plat::CreateOsDriveSystem();
  Deps.SettingsBase = SpecialFolderPath(0x1A);
  Deps.ProductRunning = [] { return plat::IsProductRunning(); };
  return Deps;
}

void PrepareFinderProcess() {
  // Scaling would stretch every pixel position of the layout by the density's
  // factor, and at fractional factors the grid's right and bottom borders fall
  // between pixels.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
}

Tanwendung::Tanwendung(TanwendungDeps Deps, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FDeps(std::move(Deps)) {
  setObjectName(QStringLiteral("anwendung"));
  setWindowTitle(QStringLiteral("suche Tessaro-Daten"));
  QFont WindowFont(QStringLiteral("Segoe UI"));
  WindowFont.setFamilies(ProportionalFamilies());
  WindowFont.setStyleHint(QFont::SansSerif);
  WindowFont.setPixelSize(11);
  setFont(WindowFont);
  resize(812, 534);

  QeLabel1 = MakeLabel(
      this, 8, 8, 796, 73,
      QStringLiteral("Mit diesem Programm können alle Laufwerke Ihres Computers nach Tessaro-Daten "
                     "durchsucht werden. Für jeden gefundenen Datenordner wird angezeigt, wann die "
                     "Daten zuletzt geändert wurden und wie viele Fälle dort abgespeichert sind. "
                     "Wählen Sie den Ordner aus, den Tessaro  beim nächsten Start verwenden soll."),
      false);
  QeLabel1->setWordWrap(true);

  bsuchen = new TqeBitBtn(this);
  bsuchen->setGeometry(297, 94, 217, 41);
  bsuchen->setText(kSearchCaption);
  bsuchen->OnClick = [this] { bsuchenClick(); };

  lsuche1 = MakeLabel(this, 8, 165, 70, 17, QStringLiteral("Durchsuche:"), true);
  lsuche1->hide();
  lsuche2 = MakeLabel(this, 87, 165, 717, 16, QStringLiteral("Durchsuche:"), false);
  lsuche2->hide();
  QeLabel2 =
      MakeLabel(this, 8, 213, 203, 17, QStringLiteral("Wählen Sie einen Datenordner aus:"), true);
  lgefunden = MakeLabel(this, 616, 213, 188, 16, QStringLiteral("0 Datenordner gefunden"), false);
  lgefunden->setAlignment(Qt::AlignRight | Qt::AlignTop);
  lgefunden->hide();

  sg = new TqeStringGrid(this);
  sg->setGeometry(8, 235, 796, 201);
  sg->setSelectionBehavior(QAbstractItemView::SelectRows);
  sg->setSelectionMode(QAbstractItemView::ContiguousSelection);
  sg->SetColCount(3);
  sg->SetRowCount(2);
  sg->SetDefaultRowHeight(20);
  sg->ColJustify = {QStringLiteral("L"), QStringLiteral("R"), QStringLiteral("R")};

  bwaehlen = new TqeBitBtn(this);
  bwaehlen->setGeometry(297, 459, 217, 49);
  bwaehlen->setText(
      QStringLiteral("den oben gewählten Ordner beim nächsten Tessaro-Start verwenden"));
  bwaehlen->SetWordWrap(true);
  bwaehlen->setEnabled(false);
  bwaehlen->OnClick = [this] { bwaehlenClick(); };

  setTabOrder(bsuchen, sg);
  setTabOrder(sg, bwaehlen);
  bsuchen->setFocus(Qt::OtherFocusReason);

  if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
    const QRect Desk = Screen->availableGeometry();
    move(Desk.x() + (Desk.width() - width()) / 2, Desk.y() + (Desk.height() - height()) / 2);
  }
  FormCreate();
}

Tanwendung::~Tanwendung() = default;

void Tanwendung::FormCreate() {
  sg->setColumnWidth(0, 565);
  sg->setColumnWidth(1, 125);
  sg->setColumnWidth(2, 80);
  sg->SetCells(0, 0, QStringLiteral("Datenordner"));
  sg->SetCells(1, 0, QStringLiteral("letzte Änderung"));
  sg->SetCells(2, 0, QStringLiteral("Anzahl Fälle"));
  CancelRequested = false;
}

bool Tanwendung::Searching() const { return bsuchen->text() == kCancelCaption; }

void Tanwendung::bsuchenClick() {
  // The caption is the search state: a click while searching only asks the walk to stop.
  if (Searching()) {
    CancelRequested = true;
    return;
  }
  LastProgressTick = 0;
  lsuche2->SetCaption(QString());
  lsuche1->show();
  lsuche2->show();
  lgefunden->SetCaption(QStringLiteral("0 Datenordner gefunden"));
  lgefunden->show();
  FoundCount = 0;
  sg->SetRowCount(2);
  for (int c = 0; c < 3; ++c) {
    sg->SetCells(c, 1, QString());
    sg->SetObjects(c, 1, QVariant());
  }
  bsuchen->setText(kCancelCaption);

  QString Failure;
  try {
    RunSearch();
  } catch (const std::exception& E) {
    Failure = QString::fromUtf8(E.what());
  }
  EndSearch();
  if (!Failure.isEmpty()) ShowErrorMessage(Failure, this);
  if (OnSearchEnded) OnSearchEnded();
  if (FCloseWhenIdle) {
    FCloseWhenIdle = false;
    close();
  }
}

void Tanwendung::RunSearch() {
  for (const plat::DriveRoot& Root : FDeps.Drives->Roots()) {
    if (!Searchable(Root.Type)) continue;
    if (CancelRequested) break;
    FRootDevice = Root.DeviceId;
    SearchFolder(QString::fromStdU16String(Root.Path));
    if (CancelRequested) break;
  }
}

void Tanwendung::EndSearch() {
  ReleaseRowPainting();
  bsuchen->setText(kSearchCaption);
  lsuche1->hide();
  lsuche2->hide();
  bwaehlen->setEnabled(FoundCount > 0);
  CancelRequested = false;
}

void Tanwendung::SearchFolder(const QString& Path) {
  std::u16string Folder = Path.toStdU16String();
  const std::unique_ptr<plat::FolderWalk> Walk =
      FDeps.Drives->Walk({Folder, plat::DriveType::Fixed, FRootDevice});
  WalkFolder(*Walk, Folder);
}

void Tanwendung::WalkFolder(plat::FolderWalk& Walk, std::u16string& Folder) {
  if (ProgressTick() != LastProgressTick) {
    ReleaseRowPainting();
    ShortenForLabel(lsuche2, QString::fromStdU16String(plat::DisplayName(Folder)), 40);
    LastProgressTick = ProgressTick();
  }
  QCoreApplication::processEvents();
  if (CancelRequested) return;  // nothing of this folder is added once a cancel is in

  // Names first, descend after. The listing also tells whether the marker
  // can be here, so the lookup (which the listing can't replace: it gives the
  // time, and decides on case as the platform does) runs only then, or when
  // the folder can't be listed.
  std::vector<std::u16string> Children;
  bool MarkerSeen = false;
  const bool Listed = Walk.List(
      kMarker, [this] { return !CancelRequested; }, Children, MarkerSeen);
  plat::DirEntry Marker;
  if ((MarkerSeen || !Listed) && Walk.Find(kMarker, Marker) && !CancelRequested)
    AddFolderRow(QString::fromStdU16String(Folder), ToDateTime(Marker.LastWrite));
  if (CancelRequested || Children.empty()) return;

  const size_t Length = Folder.size();
  const char16_t Delim = FDeps.Drives->Separator();
  if (Folder.empty() || Folder.back() != Delim) Folder += Delim;
  const size_t Joined = Folder.size();
  for (size_t i = 0; i < Children.size(); ++i) {
    if (CancelRequested) break;
    if (!Walk.Enter(i)) continue;  // vanished, no access or another device: nothing to add
    Folder.resize(Joined);
    Folder += Children[i];
    WalkFolder(Walk, Folder);
    Walk.Leave();
  }
  Folder.resize(Length);
}

void Tanwendung::AddFolderRow(const QString& Path, const QDateTime& LastWrite) {
  if (Searching()) HoldRowPainting();
  ++FoundCount;
  sg->SetRowCount(FoundCount + 1);
  // The cell shows the path; the path itself, which opens the folder, is kept
  // with it where the two differ (names whose bytes are no text).
  const QString Shown = QString::fromStdU16String(plat::DisplayName(Path.toStdU16String()));
  sg->SetCells(0, FoundCount, Shown);
  sg->SetObjects(0, FoundCount, Shown == Path ? QVariant() : QVariant(Path));
  sg->SetCells(1, FoundCount, DateTimeText(LastWrite));
  lgefunden->SetCaption(QString::number(FoundCount) + QStringLiteral(" Datenordner gefunden"));
  EvaluateFolder(Path);
}

void Tanwendung::HoldRowPainting() {
  if (FRowPaintingHeld) return;
  FRowPaintingHeld = true;
  // Updates asked for meanwhile are dropped; enabling again redraws the whole
  // grid and label once, which is what each added row cost before.
  sg->setUpdatesEnabled(false);
  lgefunden->setUpdatesEnabled(false);
}

void Tanwendung::ReleaseRowPainting() {
  if (!FRowPaintingHeld) return;
  FRowPaintingHeld = false;
  sg->setUpdatesEnabled(true);
  lgefunden->setUpdatesEnabled(true);
}

void Tanwendung::EvaluateFolder(const QString& /*Path*/) {}

QString Tanwendung::SettingsFolder() const {
  return FDeps.SettingsBase + QStringLiteral("Tessaro");
}

QString Tanwendung::SettingsFile() const {
  return SettingsFolder() + PathDelim() + QStringLiteral("TessaroUser.ini");
}

void Tanwendung::bwaehlenClick() {
  if (FDeps.ProductRunning && FDeps.ProductRunning()) {
    ShowErrorMessage(QStringLiteral("Das Rentenberechnungsprogramm ist parallel aktiv!\r\r"
                                    "Bitte beenden Sie erst Tessaro, bevor Sie einen anderen "
                                    "Datenordner wählen!"),
                     nullptr);
    return;
  }
  const uint16_t OldMode = plat::SetProcessErrorMode(1);
  const QVariant Kept = sg->Objects(0, sg->Row());
  const QString Folder = Kept.isValid() ? Kept.toString() : sg->Cells(0, sg->Row());
  const QString Shown = sg->Cells(0, sg->Row());
  const QString Dir = SettingsFolder();
  const QString File = SettingsFile();
  if (!plat::WriteIniString(File.toStdU16String(), u"Ordner", u"Daten", Folder.toStdU16String())) {
    const auto Shown = [](const QString& Path) {
      return QString::fromStdU16String(plat::DisplayName(Path.toStdU16String()));
    };
    ShowErrorMessage(QStringLiteral("Kann ") + Shown(File) + QStringLiteral(" im Ordner ") +
                         Shown(Dir) + QStringLiteral(" nicht schreiben!\r\r") +
                         QStringLiteral("Eventuell ist die Festplatte überfüllt oder eine andere") +
                         QStringLiteral(" Anwendung bearbeitet diese Datei im Augenblick!"),
                     nullptr);
    plat::SetProcessErrorMode(OldMode);
    return;
  }
  plat::SetProcessErrorMode(OldMode);
  const int Answer =
      AskYesNo(QStringLiteral(
                   "Der Datenordner für den nächsten Tessaro-Start wurde erfolgreich geändert.\r\r"
                   "Ordner: ") +
                   Shown + QStringLiteral("\r\r") +
                   QStringLiteral("Möchten Sie das Suchprogramm nun schließen?"),
               mrYes);
  if (Answer == mrYes) close();
}

bool Tanwendung::event(QEvent* Event) {
  // A dialog opened inside the walk stops it until it closes: show the rows
  // found so far meanwhile.
  if (Event->type() == QEvent::WindowBlocked) ReleaseRowPainting();
  return QWidget::event(Event);
}

void Tanwendung::closeEvent(QCloseEvent* Event) {
  // The search runs below us on the stack: let it unwind first, then close.
  if (Searching()) {
    CancelRequested = true;
    FCloseWhenIdle = true;
    Event->ignore();
    return;
  }
  QWidget::closeEvent(Event);
}
