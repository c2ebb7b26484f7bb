#pragma once
// The finder's window: searches every searchable root folder by folder for
// data folders (folders that directly hold "personen.dat"), lists them with
// the time of their personen.dat, and writes the chosen one into the
// product's per-user settings file.
//
// Everything runs on the UI thread. A search runs inside the search button's
// click handler and processes pending events once per folder, so clicks
// (cancel, select, closing the window) are handled re-entrantly while it runs.
#include <QDateTime>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

// The operating system's drives, SpecialFolderPath(0x1A) and the product probe.
TanwendungDeps DefaultTanwendungDeps();

// Call once before the application object is made. The window is laid out in
// pixels and keeps that layout at every screen density.
void PrepareFinderProcess();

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
  // Fills the case count of row FoundCount; the base leaves it empty.
  virtual void EvaluateFolder(const QString& Path);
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
  void RunSearch();
  void EndSearch();
  // The walk itself, on a path buffer that each level extends and gives back.
  void WalkFolder(plat::FolderWalk& Walk, std::u16string& Folder);
  // Rows found within one tick step are drawn together at the next step
  // instead of one full grid redraw each.
  void HoldRowPainting();
  void ReleaseRowPainting();
  TanwendungDeps FDeps;
  uint64_t FRootDevice = 0;  // device of the root being walked; 0: unknown
  bool FCloseWhenIdle = false;
  bool FRowPaintingHeld = false;
};
