#include "finder/s_haupt.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "finder/Datum_f.h"
#include "finder/String_f.h"
#include "finder/meldung.h"
#include "finder/tools.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

const QString kSearchCaption = QStringLiteral("Tessaro-Daten suchen");
const QString kCancelCaption = QStringLiteral("Suche abbrechen");
const std::u16string kMarker = u"personen.dat";

// The tick counter as the progress label sees it: advancing in steps of
// 40 ms, so the label and the rows held back are drawn 25 times a second at
// most. More often cost the search more than its walk: each drawing of the
// window takes milliseconds, and a folder takes microseconds.
constexpr uint32_t kProgressStepMs = 40;
uint32_t ProgressTick() { return plat::TickCount() / kProgressStepMs; }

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

namespace {

// The data folders' database password, built at run time from its parts. The
// parts stand here and nowhere else; a site whose folders use another
// password sets it through SUCHE_TESSARO_PASSWORD or the configuration file.
constexpr int kPasswordNumber1 = 1957;
constexpr int kPasswordNumber2 = 2004;
const QString kPasswordWord1 = QStringLiteral("Rente");
const QString kPasswordWord2 = QStringLiteral("Berater");

QString BuiltInDatabasePassword() {
  return kPasswordWord1 + QString::number(kPasswordNumber1) + kPasswordWord2 +
         QString::number(kPasswordNumber2);
}

// Only the given folders, each searched like a drive of its own.
class LimitedDrives : public plat::DriveSystem {
 public:
  LimitedDrives(std::shared_ptr<plat::DriveSystem> Base, const QStringList& Roots)
      : FBase(std::move(Base)) {
    const char16_t Delim = FBase->Separator();
    for (const QString& R : Roots) {
      std::u16string Path = R.toStdU16String();
      while (Path.size() > 1 && Path.back() == Delim) Path.pop_back();
      if (Path.empty()) continue;
      plat::DriveRoot Root{Path, plat::DriveType::Fixed, 0};
      // The walk stays on the device of the folder itself.
      const size_t Cut = Path.find_last_of(Delim);
      plat::DirEntry Entry;
      if (Cut != std::u16string::npos && Cut + 1 < Path.size() &&
          FBase->FindEntry(Cut == 0 ? Path.substr(0, 1) : Path.substr(0, Cut), Path.substr(Cut + 1),
                           Entry))
        Root.DeviceId = Entry.DeviceId;
      FRoots.push_back(Root);
    }
  }
  std::vector<plat::DriveRoot> Roots() override { return FRoots; }
  bool FindEntry(const std::u16string& Folder, const std::u16string& Name,
                 plat::DirEntry& Out) override {
    return FBase->FindEntry(Folder, Name, Out);
  }
  bool List(const std::u16string& Folder,
            const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FBase->List(Folder, Visit);
  }
  bool ListForWalk(const std::u16string& Folder,
                   const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FBase->ListForWalk(Folder, Visit);
  }
  char16_t Separator() const override { return FBase->Separator(); }
  bool FolderId(const std::u16string& Path, plat::FolderIdentity& Out) override {
    return FBase->FolderId(Path, Out);
  }
  std::unique_ptr<plat::FolderWalk> Walk(const plat::DriveRoot& Root) override {
    return FBase->Walk(Root);
  }

 private:
  std::shared_ptr<plat::DriveSystem> FBase;
  std::vector<plat::DriveRoot> FRoots;
};

}  // namespace

std::shared_ptr<plat::DriveSystem> LimitedDriveSystem(std::shared_ptr<plat::DriveSystem> Base,
                                                      const QStringList& Roots) {
  return std::make_shared<LimitedDrives>(std::move(Base), Roots);
}

QString FinderConfigFile() {
  const QString Base = SpecialFolderPath(0x1A);
  if (Base.isEmpty()) return QString();
  return Base + QStringLiteral("suche_tessaro_daten") + PathDelim() +
         QStringLiteral("suche_tessaro_daten.ini");
}

QString FinderDatabasePassword() {
  if (qEnvironmentVariableIsSet("SUCHE_TESSARO_PASSWORD"))
    return qEnvironmentVariable("SUCHE_TESSARO_PASSWORD");
  const QString Config = FinderConfigFile();
  if (!Config.isEmpty() && QFileInfo::exists(Config)) {
    QSettings Ini(Config, QSettings::IniFormat);
    const QVariant Value = Ini.value(QStringLiteral("Datenbank/Passwort"));
    if (Value.isValid()) return Value.toString();
  }
  return BuiltInDatabasePassword();
}

TanwendungDeps DefaultTanwendungDeps() {
  TanwendungDeps Deps;
  std::shared_ptr<plat::DriveSystem> Os = plat::CreateOsDriveSystem();
  const QString Roots = qEnvironmentVariable("SUCHE_TESSARO_ROOTS");
  if (!Roots.isEmpty())
    Deps.Drives = LimitedDriveSystem(Os, Roots.split(QDir::listSeparator(), Qt::SkipEmptyParts));
  else
    Deps.Drives = Os;
  Deps.SettingsBase = SpecialFolderPath(0x1A);
  Deps.ProductRunning = [] { return plat::IsProductRunning(); };
  Deps.DatabasePassword = FinderDatabasePassword();
  return Deps;
}

void StartUnattendedSearch(Tanwendung& Window, std::FILE* Out) {
  Window.OnSearchEnded = [&Window, Out] {
    std::fprintf(Out, "search ended: %s\n", qPrintable(Window.lgefunden->text()));
    for (int r = 1; r < Window.sg->RowCount(); ++r)
      std::fprintf(Out, "%s | %s | %s\n", qPrintable(Window.sg->Cells(0, r)),
                   qPrintable(Window.sg->Cells(1, r)), qPrintable(Window.sg->Cells(2, r)));
    std::fflush(Out);
    // After the handler that ran the search has returned.
    QTimer::singleShot(0, &Window, [&Window] {
      Window.WaitForEvaluation();
      Window.close();
    });
  };
  QTimer::singleShot(300, Window.bsuchen, [&Window] { Window.bsuchen->click(); });
}

void PrepareFinderProcess() {
  // Scaling would stretch every pixel position of the layout by the density's
  // factor, and at fractional factors the grid's right and bottom borders fall
  // between pixels. The factors set by hand for all programs are scaling too.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  for (const char* Factor : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
                             "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_DEVICE_PIXEL_RATIO"})
    qunsetenv(Factor);
}

// The evaluations run one at a time on one thread, started with the first
// and ended with the window: a thread per folder cost more than counting it.
// Done, Cell and Error are written by that thread under Mutex; the UI thread
// reads them once it has seen Done.
struct Tanwendung::TEvaluation {
  std::thread Thread;
  std::mutex Mutex;
  std::condition_variable Finished;
  std::condition_variable Work;
  std::function<void()> Job;  // under Mutex: the next evaluation
  bool Quit = false;          // under Mutex: the thread ends when idle
  bool Done = false;          // under Mutex
  bool Running = false;       // UI thread: started and not yet joined
  bool Awaited = false;       // UI thread: EvaluateFolder waits for this one
  int Row = 0;
  uint32_t Search = 0;
  QString Cell;
  std::exception_ptr Error;
};

Tanwendung::Tanwendung(TanwendungDeps Deps, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FDeps(std::move(Deps)),
      FEval(std::make_unique<TEvaluation>()) {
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

  using namespace tdb::ds;
  Db_Haupt = std::make_unique<TTdbDatabase>(nullptr);
  Db_Haupt->SetName(u"Db_Haupt");
  Db_Haupt->SetDatabaseName(u"Db_Haupt");
  Db_Haupt->SetLocation(plat::PathSeparator() == u'\\' ? u"C:\\Rentenberechnungsdaten\\berater"
                                                       : u"/Rentenberechnungsdaten/berater");
  Db_Haupt->SetExclusive(false);
  Db_Haupt->SetReadOnly(false);
  Db_Haupt->SetDatabaseType(dbtDirectory);
  Db_Haupt->SetFlushMode(tfmSecure);
  Db_Haupt->SetIndexPageSize(4096);
  Db_Haupt->SetBlobBlockSize(512);
  for (auto* Table : {&Tbl_Pers, &Tbl_Temp}) {
    *Table = std::make_unique<TTdbTable>();
    (*Table)->SetDatabaseName(u"Db_Haupt");
    (*Table)->SetTableName(u"personen");
    (*Table)->FlushMode = tfmSecure;
  }
  Tbl_Pers->SetName(u"Tbl_Pers");
  Tbl_Temp->SetName(u"Tbl_Temp");

  if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
    // Centred; on a screen too small for it, from the screen's top left corner,
    // so that the title bar and the search button stay reachable.
    const QRect Desk = Screen->availableGeometry();
    move(Desk.x() + std::max(0, (Desk.width() - width()) / 2),
         Desk.y() + std::max(0, (Desk.height() - height()) / 2));
  }
  FormCreate();
}

Tanwendung::~Tanwendung() {
  // The evaluation uses the components: it ends (bounded by the engine's
  // locking time-out) before they go. Its posted result dies with the window.
  if (FEval->Thread.joinable()) {
    {
      std::lock_guard<std::mutex> g(FEval->Mutex);
      FEval->Quit = true;
    }
    FEval->Work.notify_all();
    FEval->Thread.join();
  }
  FEval->Running = false;
  // Gives the folder's lock-file slot back now, while everything else is still there.
  try {
    Tbl_Pers->Close();
    Tbl_Temp->Close();
    Db_Haupt->SetConnected(false);
  } catch (const std::exception&) {
  }
}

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
  ++FSearchNumber;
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
    ShortenForLabel(lsuche2, ReadableName(Folder), 40);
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
  const QString Shown = ReadableName(Path.toStdU16String());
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

void Tanwendung::EvaluateFolder(const QString& Path) {
  // The components serve one evaluation at a time: one that a cancel left
  // running ends first, unless the user cancels again.
  if (!AwaitEvaluation()) return;
  StartEvaluation(Path, ConnectionName());
  TEvaluation& E = *FEval;
  E.Awaited = true;
  {
    // Most folders are counted within a few milliseconds: no events for them.
    std::unique_lock<std::mutex> g(E.Mutex);
    E.Finished.wait_for(g, std::chrono::milliseconds(10), [&E] { return E.Done; });
  }
  if (!FinishEvaluation()) {
    // A long one: the rows held back for the next tick step are drawn now.
    ReleaseRowPainting();
    AwaitEvaluation();
  }
  E.Awaited = false;
  if (!E.Running && E.Error) {
    const std::exception_ptr Error = E.Error;
    E.Error = nullptr;
    std::rethrow_exception(Error);
  }
}

bool Tanwendung::Evaluating() const { return FEval->Running; }

void Tanwendung::WaitForEvaluation() {
  while (!FinishEvaluation()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool Tanwendung::AwaitEvaluation() {
  while (!FinishEvaluation()) {
    if (CancelRequested) return false;
    // The evaluation posts its end, which wakes this wait.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void Tanwendung::StartEvaluation(const QString& Path, const std::u16string& Connection) {
  TEvaluation& E = *FEval;
  E.Done = false;
  E.Running = true;
  E.Row = FoundCount;
  E.Search = FSearchNumber;
  E.Cell.clear();
  E.Error = nullptr;
  std::function<void()> Job = [this, Path, Connection] {
    QString Cell;
    std::exception_ptr Error;
    try {
      Cell = CountCases(Path, Connection);
    } catch (...) {
      Error = std::current_exception();
    }
    TEvaluation& E = *FEval;
    {
      std::lock_guard<std::mutex> g(E.Mutex);
      E.Cell = Cell;
      E.Error = Error;
      E.Done = true;
    }
    E.Finished.notify_all();
    QMetaObject::invokeMethod(
        this, [this] { FinishEvaluation(); }, Qt::QueuedConnection);
  };
  {
    std::lock_guard<std::mutex> g(E.Mutex);
    E.Job = std::move(Job);
  }
  if (!E.Thread.joinable()) {
    E.Thread = std::thread([&E] {
      std::unique_lock<std::mutex> g(E.Mutex);
      for (;;) {
        E.Work.wait(g, [&E] { return E.Quit || E.Job; });
        if (!E.Job) return;
        const std::function<void()> Next = std::move(E.Job);
        E.Job = nullptr;
        g.unlock();
        Next();
        g.lock();
      }
    });
  }
  E.Work.notify_one();
}

bool Tanwendung::FinishEvaluation() {
  TEvaluation& E = *FEval;
  if (!E.Running) return true;
  {
    std::lock_guard<std::mutex> g(E.Mutex);
    if (!E.Done) return false;
  }
  E.Running = false;
  // A later search has cleared the grid: the count belongs to no row of it.
  if (E.Search == FSearchNumber && !E.Cell.isEmpty()) sg->SetCells(2, E.Row, E.Cell);
  if (E.Error && !E.Awaited) {
    // Its search has moved on: the failure is still told, not dropped.
    const std::exception_ptr Error = E.Error;
    E.Error = nullptr;
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& Failure) {
      ShowErrorMessage(QString::fromUtf8(Failure.what()), this);
    }
  }
  return true;
}

QString Tanwendung::CountCases(const QString& Path, const std::u16string& Connection) {
  // Errors of the closes change nothing: the next open starts afresh.
  try {
    Tbl_Pers->Close();
    Tbl_Temp->Close();
  } catch (const std::exception&) {
  }
  if (ConnectDataFolder(Path, false, Connection) != 0) return QString();
  try {
    Tbl_Pers->SetTableName(u"personen");
    Tbl_Pers->Open();
    const int32_t Count = Tbl_Pers->RecordCount();
    // A negative count is an engine code, not a number of records.
    if (Count >= 0) return QString::number(Count - 1);
  } catch (const tdb::Exception&) {
    // Any engine or component failure leaves the cell empty; the search goes on.
  }
  return QString();
}

std::u16string Tanwendung::ConnectionName() const {
  // Asked once: the names stay for the life of the process, and each
  // evaluation needs them. A failed user name is asked (and told) again.
  if (!FConnectionName.empty()) return FConnectionName;
  const QString User = CurrentUserName();
  std::u16string Name =
      (User + QStringLiteral("-Haupt (") + LocalComputerName() + QStringLiteral(")"))
          .toStdU16String();
  if (!User.isEmpty()) FConnectionName = Name;
  return Name;
}

int Tanwendung::OpenDataFolder(const QString& Path, bool Exclusive) {
  WaitForEvaluation();
  return ConnectDataFolder(Path, Exclusive, ConnectionName());
}

int Tanwendung::ConnectDataFolder(const QString& Path, bool Exclusive,
                                  const std::u16string& Connection) {
  try {
    Db_Haupt->SetConnected(false);
    Db_Haupt->SetLocation(IncludeTrailingSeparator(Path).toStdU16String());
    const std::u16string Password = FDeps.DatabasePassword.toStdU16String();
    Db_Haupt->Password = Password;
    Tbl_Pers->Password = Password;
    Tbl_Temp->Password = Password;
    Db_Haupt->SetExclusive(Exclusive);
    Db_Haupt->ConnectionName = Connection;
    Db_Haupt->SetConnected(true);
    return 0;
  } catch (const tdb::ETdbError& E) {
    return static_cast<uint16_t>(E.Reason()) == 0xFFDB ? 4 : 1;
  } catch (const tdb::Exception&) {
    return 1;
  }
}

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
    const auto Shown = [](const QString& Path) { return ReadableName(Path.toStdU16String()); };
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
