#pragma once
// The finder's window: searches every searchable root folder by folder for
// data folders (folders that directly hold "personen.dat"), lists them with
// the time of their personen.dat, and writes the chosen one into the
// product's per-user settings file.
//
// The window runs on the UI thread. A search runs inside the search button's
// click handler and processes pending events once per folder, so clicks
// (cancel, select, closing the window) are handled re-entrantly while it runs.
// A folder is evaluated on a thread of its own, as opening a table may wait
// for another program's lock for as long as the engine's locking time-out:
// meanwhile the window keeps processing events, and a cancel ends the search
// at once. The database and table components are used by one thread at a
// time: by the evaluation while it runs, by the UI thread otherwise.
#include <QDateTime>
#include <QWidget>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "components/TdbDataSet.h"
#include "finder/QeEdit.h"
#include "platform/Drives.h"

// What the window talks to outside itself; tests pass their own.
struct TanwendungDeps {
  std::shared_ptr<plat::DriveSystem> Drives;
  // The roaming application-data folder with a trailing separator; empty:
  // the settings path becomes relative.
  QString SettingsBase;
  // True while the product runs (then the settings file is left alone).
  std::function<bool()> ProductRunning;
  // The password of the data folders' database and tables.
  QString DatabasePassword = QString();
};

// The operating system's drives (only the folders of SUCHE_TESSARO_ROOTS when
// that is set), SpecialFolderPath(0x1A), the product probe and the database
// password of FinderDatabasePassword.
TanwendungDeps DefaultTanwendungDeps();

// The password the product's data folders use: SUCHE_TESSARO_PASSWORD when
// set, else the entry Passwort in section [Datenbank] of the finder's own
// configuration file (FinderConfigFile) when present, else the built-in one.
QString FinderDatabasePassword();
// The finder's own configuration file: "suche_tessaro_daten.ini" in the folder
// "suche_tessaro_daten" of the roaming application-data folder.
QString FinderConfigFile();

// Drives limited to Roots: each folder is one root of type fixed, searched in
// the order given; the listings are Base's. A root keeps no trailing
// separator, except one that is nothing else ("/").
std::shared_ptr<plat::DriveSystem> LimitedDriveSystem(std::shared_ptr<plat::DriveSystem> Base,
                                                      const QStringList& Roots);

// Call once before the application object is made. The window is laid out in
// pixels and keeps that layout at every screen density.
void PrepareFinderProcess();

class Tanwendung;

// An unattended run (screenshots, smoke tests): starts a search at once and,
// when it ends, prints "search ended: " with the found-label's text and then
// one line per row with its three cells separated by " | " to Out; then
// closes the window, which gives the last folder's database back, so that
// the application's event loop ends (exit status 0).
void StartUnattendedSearch(Tanwendung& Window, std::FILE* Out);

class Tanwendung : public QWidget {
 public:
  explicit Tanwendung(TanwendungDeps Deps, QWidget* Parent = nullptr);
  ~Tanwendung() override;

  TQeLabel* QeLabel1;
  TqeBitBtn* bsuchen;
  TQeLabel* lsuche1;
  TQeLabel* lsuche2;
  TQeLabel* QeLabel2;
  TQeLabel* lgefunden;
  TqeStringGrid* sg;
  TqeBitBtn* bwaehlen;
  // Declared before the tables: they are destroyed first and leave it.
  std::unique_ptr<tdb::ds::TTdbDatabase> Db_Haupt;
  std::unique_ptr<tdb::ds::TTdbTable> Tbl_Pers;
  std::unique_ptr<tdb::ds::TTdbTable> Tbl_Temp;

  // Column widths, header texts, idle state.
  void FormCreate();
  // Starts a search, or requests the end of the running one.
  void bsuchenClick();
  // Walks Path and, depth first, every folder below it on the same device.
  void SearchFolder(const QString& Path);
  // Appends a row for a data folder and evaluates it. Path is the folder's
  // path as the walk built it (see plat::NameFromNative); the cell shows it
  // readable and keeps Path as its object when the two differ.
  void AddFolderRow(const QString& Path, const QDateTime& LastWrite);
  // Opens Path as a database and writes the record count of its table
  // "personen" minus one into the case cell of row FoundCount; leaves the
  // cell empty when the folder or the table can't be opened. Never raises an
  // engine or component error, so a folder never stops the search. Runs the
  // evaluation on its own thread and processes events until it ends, or
  // until the search is cancelled: then the evaluation goes on alone, and its
  // count still fills the cell when it arrives while the grid shows the same
  // search. Other errors of the evaluation are raised here, or shown in a
  // message when nobody waits for it any more.
  virtual void EvaluateFolder(const QString& Path);
  // Connects Db_Haupt to Path (the previous folder's connection is closed
  // first): 0 connected, 4 when the engine reported "File not found or access
  // denied" (reason -37), 1 for any other engine or component error. Waits
  // for a running evaluation first.
  int OpenDataFolder(const QString& Path, bool Exclusive);
  // True while an evaluation runs (a cancelled search may leave one behind).
  bool Evaluating() const;
  // Processes events until no evaluation runs any more; the components are
  // then free for this thread.
  void WaitForEvaluation();
  // Writes the selected folder into the settings file.
  void bwaehlenClick();

  bool Searching() const;
  // The settings file and its folder, as bwaehlenClick uses them.
  QString SettingsFolder() const;
  QString SettingsFile() const;

  // Called when a search has ended and the window is idle again.
  std::function<void()> OnSearchEnded;

  bool CancelRequested = false;
  int32_t FoundCount = 0;
  uint32_t LastProgressTick = 0;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  bool event(QEvent* Event) override;

 private:
  struct TEvaluation;
  void RunSearch();
  void EndSearch();
  // The connection name: user "-Haupt (" computer ")". Asks the user name,
  // whose failure shows a message: UI thread only.
  std::u16string ConnectionName() const;
  int ConnectDataFolder(const QString& Path, bool Exclusive, const std::u16string& Connection);
  // The evaluation itself, on its own thread: the case cell's text, empty
  // when the folder can't be counted.
  QString CountCases(const QString& Path, const std::u16string& Connection);
  void StartEvaluation(const QString& Path, const std::u16string& Connection);
  // Takes in a finished evaluation (joins its thread, fills its cell): true
  // when none runs any more.
  bool FinishEvaluation();
  // Processes events until the running evaluation ends; false when a cancel
  // came first.
  bool AwaitEvaluation();
  // The walk itself, on a path buffer that each level extends and gives back.
  void WalkFolder(plat::FolderWalk& Walk, std::u16string& Folder);
  // Rows found within one tick step are drawn together at the next step
  // instead of one full grid redraw each.
  void HoldRowPainting();
  void ReleaseRowPainting();
  TanwendungDeps FDeps;
  std::unique_ptr<TEvaluation> FEval;
  uint32_t FSearchNumber = 0;  // counts the searches; an evaluation fills cells of its own only
  uint64_t FRootDevice = 0;    // device of the root being walked; 0: unknown
  bool FCloseWhenIdle = false;
  bool FRowPaintingHeld = false;
  mutable std::u16string FConnectionName;  // UI thread: once the user name was found
};
