// The search: roots, walk order, cancel, repeated searches, closing.
#include <gtest/gtest.h>

#include <QMetaObject>

#include "finder/s_haupt.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "tests/finder/FinderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using findertest::FakeDrives;
using findertest::PlantMarker;
using plat::DriveType;

// Tests the finder window's folder search against a fake drive table. Each test registers roots
// with a drive type over real folders in a temporary directory, plants data markers, clicks the
// search button and then reads the grid columns, labels and buttons. The fake steers the walk
// through OnList, which runs at each folder listing, and through its sets of unreadable,
// unlistable and throwing folders and its device ids; its Listed record shows which folders were
// listed. Cancels and closes are queued calls that run when the search pumps events, and
// subclasses that override EvaluateFolder observe the evaluation of each folder. Two tests walk a
// real directory tree instead of the fake.
std::u16string U(const fs::path& P) { return P.u16string(); }
QString Q(const fs::path& P) { return QString::fromStdU16String(P.u16string()); }

class SearchTest : public testing::Test {
 protected:
  // The fake is shared with the window, so a test may change it after the window exists, as the
  // device and cancel tests do between searches.
  SearchTest() : Drives(std::make_shared<FakeDrives>()) {}
  // Built on first use, with settings under the temporary folder and the product reported as not
  // running; tests that construct their own subclass window never create this one.
  Tanwendung& Window() {
    if (!FWindow) {
      TanwendungDeps Deps;
      Deps.Drives = Drives;
      Deps.SettingsBase = QString::fromStdString(Temp.Str()) + "/";
      Deps.ProductRunning = [] { return false; };
      FWindow = std::make_unique<Tanwendung>(Deps);
    }
    return *FWindow;
  }
  QStringList Column(int Col) {
    QStringList L;
    // Starts at grid row 1, because row 0 is not a result; a search that finds nothing still
    // leaves one empty row 1.
    for (int r = 1; r < Window().sg->RowCount(); ++r) L << Window().sg->Cells(Col, r);
    return L;
  }
  // Clicks the search button from inside the running search, at its next event pump.
  void ClickSearchSoon() {
    // W is captured as a pointer, so the queued lambda still reaches the window after this method
    // has returned.
    Tanwendung* W = &Window();
    QMetaObject::invokeMethod(
        W->bsuchen, [W] { W->bsuchen->click(); }, Qt::QueuedConnection);
  }

  tdbtest::TempDir Temp;
  std::shared_ptr<FakeDrives> Drives;
  std::unique_ptr<Tanwendung> FWindow;
};

TEST_F(SearchTest, NoDataFolderLeavesOneEmptyRowAndSelectionDisabled) {
  fs::create_directories(Temp.Path() / "a/b");
  Drives->AddRoot(U(Temp.Path()), DriveType::Fixed, Temp.Path());
  // bsuchenClick runs the whole search before it returns, so every check after it sees the state
  // at the search's end.
  Window().bsuchenClick();
  EXPECT_EQ(Window().sg->RowCount(), 2);
  EXPECT_EQ(Column(0), QStringList{""});
  EXPECT_EQ(Column(1), QStringList{""});
  EXPECT_EQ(Window().lgefunden->text(), "0 Datenordner gefunden");
  EXPECT_FALSE(Window().lgefunden->isHidden());
  EXPECT_FALSE(Window().bwaehlen->isEnabled());
  EXPECT_EQ(Window().bsuchen->text(), "Tessaro-Daten suchen");
  EXPECT_TRUE(Window().lsuche1->isHidden());
  EXPECT_TRUE(Window().lsuche2->isHidden());
  EXPECT_EQ(Drives->Listed.size(), 3u);  // root, a, a/b
}

TEST_F(SearchTest, ListsDataFoldersOuterFirstWithTheirTimes) {
  // "/" stands for the temporary folder: a root's rows are "/" and "/x", never "//x".
  const fs::path R = Temp.Path() / "root";
  // The root itself is a data folder, and so are folders nested inside other data folders, which
  // shows that a found folder is still walked into.
  PlantMarker(R);
  PlantMarker(R / "a");
  PlantMarker(R / "a/b");
  PlantMarker(R / "c");
  fs::create_directories(R / "d/e");
  Drives->AddRoot(u"/", DriveType::Fixed, R);
  // Times is keyed by the marker file's path, so only /a gets this time and the other rows show
  // the fake's shared time.
  Drives->Times[u"/a/personen.dat"] = {2023, 12, 31, 23, 59, 59};
  Window().bsuchenClick();
  EXPECT_EQ(Column(0), (QStringList{"/", "/a", "/a/b", "/c"}));
  EXPECT_EQ(Column(1), (QStringList{"05.03.2024 09:07:03", "31.12.2023 23:59:59",
                                    "05.03.2024 09:07:03", "05.03.2024 09:07:03"}));
  EXPECT_EQ(Column(2), (QStringList{"", "", "", ""}));
  EXPECT_EQ(Window().FoundCount, 4);
  EXPECT_EQ(Window().lgefunden->text(), "4 Datenordner gefunden");
  EXPECT_TRUE(Window().bwaehlen->isEnabled());
  // The walk went on below the data folders.
  EXPECT_NE(std::find(Drives->Listed.begin(), Drives->Listed.end(), u"/d/e"), Drives->Listed.end());
}

TEST_F(SearchTest, SearchesFixedRemoteAndRamRootsOnly) {
  struct Root {
    const char* Name;
    DriveType Type;
    bool Searched;
  };
  // Type 7 lies past every named type and is still searched, so only the unknown, no-root,
  // removable and CD types are left out.
  const Root Roots[] = {
      {"unknown", DriveType::Unknown, false},     {"noroot", DriveType::NoRootDir, false},
      {"removable", DriveType::Removable, false}, {"fixed", DriveType::Fixed, true},
      {"remote", DriveType::Remote, true},        {"cdrom", DriveType::CdRom, false},
      {"ram", DriveType::RamDisk, true},          {"newer", static_cast<DriveType>(7), true},
  };
  QStringList Expected;
  for (const Root& Rt : Roots) {
    const fs::path P = Temp.Path() / Rt.Name;
    PlantMarker(P);
    Drives->AddRoot(U(P), Rt.Type, P);
    // Expected follows the order in which the roots are added, so the roots must be searched in
    // table order.
    if (Rt.Searched) Expected << Q(P);
  }
  Window().bsuchenClick();
  EXPECT_EQ(Column(0), Expected);
}

TEST_F(SearchTest, SkipsUnreadableFoldersAndOtherDevices) {
  const fs::path R = Temp.Path();
  PlantMarker(R / "a");            // unreadable
  PlantMarker(R / "b/sub");        // readable, below the unreadable one in order
  PlantMarker(R / "mnt");          // another device mounted here
  PlantMarker(R / "same");         // reports the root's device
  PlantMarker(R / "xonly");        // may be looked into but not listed ...
  PlantMarker(R / "xonly/below");  // ... so nothing below it is found
  // The last argument gives the root device id 1; a folder that reports another id is skipped,
  // while one that reports 1 or reports nothing is walked.
  Drives->AddRoot(U(R), DriveType::Fixed, R, 1);
  Drives->Unreadable.insert(U(R / "a"));
  Drives->Unlistable.insert(U(R / "xonly"));
  Drives->Devices[U(R / "mnt")] = 2;
  Drives->Devices[U(R / "same")] = 1;
  Window().bsuchenClick();
  // a is missing although b/sub, which comes after it, is found; mnt is skipped; xonly is found
  // but xonly/below is not.
  EXPECT_EQ(Column(0), (QStringList{Q(R / "b/sub"), Q(R / "same"), Q(R / "xonly")}));

  // With the root's device unknown, nothing is taken for another device.
  Drives->Table[0].DeviceId = 0;
  Window().bsuchenClick();
  EXPECT_EQ(Column(0), (QStringList{Q(R / "b/sub"), Q(R / "mnt"), Q(R / "same"), Q(R / "xonly")}));
}

TEST_F(SearchTest, CancelKeepsTheRowsFoundAndEnablesSelection) {
  const fs::path R = Temp.Path();
  for (const char* Name : {"a", "b", "c", "d"}) PlantMarker(R / Name);
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  // If the walk reached this second root it would find c again, so its absence shows that the
  // cancel also stops later roots.
  Drives->AddRoot(U(R / "c"), DriveType::Fixed, R / "c");  // a later root is not searched either
  Drives->OnList = [&](const std::u16string& Folder) {
    if (Folder == U(R / "b")) ClickSearchSoon();
  };
  Window().bsuchenClick();
  // The click arrives while "c" is visited: c is found but no longer added.
  EXPECT_EQ(Column(0), (QStringList{Q(R / "a"), Q(R / "b")}));
  EXPECT_EQ(Window().lgefunden->text(), "2 Datenordner gefunden");
  EXPECT_TRUE(Window().bwaehlen->isEnabled());
  EXPECT_EQ(Window().bsuchen->text(), "Tessaro-Daten suchen");
  EXPECT_FALSE(Window().CancelRequested);
  // The walk stopped before c was ever listed.
  EXPECT_EQ(Drives->Listed.back(), U(R / "b"));

  // A further click starts a whole new search.
  Drives->OnList = nullptr;
  // click() goes through the button's signal, the way a user's click does; there are five rows
  // because the second root finds c once more.
  Window().bsuchen->click();
  EXPECT_EQ(Column(0), (QStringList{Q(R / "a"), Q(R / "b"), Q(R / "c"), Q(R / "d"), Q(R / "c")}));
}

TEST_F(SearchTest, SecondSearchClearsTheGridAndKeepsSelectionUntilItsEnd) {
  const fs::path R = Temp.Path();
  PlantMarker(R / "a");
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  Window().bsuchenClick();
  ASSERT_TRUE(Window().bwaehlen->isEnabled());
  // Without the marker the second search finds nothing, so the button's state at its end differs
  // from its state during the search.
  fs::remove(R / "a/personen.dat");

  struct During {
    bool Enabled, Cancel, LabelsShown;
    int Rows;
    QString Cell, Found, Progress;
  };
  std::vector<During> Seen;
  // Samples the window's state at each folder listing of the second search.
  Drives->OnList = [&](const std::u16string&) {
    Tanwendung& W = Window();
    Seen.push_back({W.bwaehlen->isEnabled(), W.bsuchen->text() == "Suche abbrechen",
                    !W.lsuche1->isHidden() && !W.lsuche2->isHidden(), W.sg->RowCount(),
                    W.sg->Cells(0, 1), W.lgefunden->text(), W.lsuche2->text()});
  };
  Window().bsuchenClick();
  ASSERT_FALSE(Seen.empty());
  // During the search, selection stays enabled from the first search, the button offers to cancel,
  // the grid is back to one empty row and the count reads zero.
  EXPECT_TRUE(Seen[0].Enabled);
  EXPECT_TRUE(Seen[0].Cancel);
  EXPECT_TRUE(Seen[0].LabelsShown);
  EXPECT_EQ(Seen[0].Rows, 2);
  EXPECT_EQ(Seen[0].Cell, "");
  EXPECT_EQ(Seen[0].Found, "0 Datenordner gefunden");
  EXPECT_EQ(Seen[0].Progress, Q(R));  // the first folder is shown at once
  EXPECT_FALSE(Window().bwaehlen->isEnabled());
}

TEST_F(SearchTest, TheRowTheSelectionWritesIsShownSelectedAfterEverySearch) {
  const fs::path R = Temp.Path();
  for (const char* Name : {"a", "b", "c"}) PlantMarker(R / Name);
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  Tanwendung& W = Window();
  const auto Selected = [&W] {
    QList<int> Rows;
    // Adding one turns each selected model row into the grid row number that SetRow and Row use,
    // so the two can be compared below.
    for (const QModelIndex& I : W.sg->selectionModel()->selectedRows()) Rows << I.row() + 1;
    return Rows;
  };
  W.bsuchenClick();
  EXPECT_EQ(Selected(), QList<int>{1});
  // The user picks the last row; the next search starts over at row 1.
  struct Pick {
    int Row;
    const char* Why;
  };
  // Row 3 is gone after the grid is rebuilt, and row 1 checks that a selection already on the
  // first row is shown again as well.
  for (const Pick& P : {Pick{3, "a row the new search clears"}, Pick{1, "the first row"}}) {
    W.sg->SetRow(P.Row);
    ASSERT_EQ(Selected(), QList<int>{P.Row}) << P.Why;
    W.bsuchenClick();
    EXPECT_EQ(W.sg->Row(), 1) << P.Why;
    EXPECT_EQ(Selected(), QList<int>{1}) << P.Why;
  }
}

TEST_F(SearchTest, FoundRowsAreDrawnWhileTheWalkGoesOnAndAfterEveryEnd) {
  const fs::path R = Temp.Path();
  for (const char* Name : {"a", "b", "c", "d"}) PlantMarker(R / Name);
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  Tanwendung& W = Window();
  // The window is shown, because updates only matter for a visible widget.
  W.show();
  // A widget with updates disabled is not drawn, so both must be enabled for the rows and the
  // count to be on screen.
  const auto Drawn = [&] { return W.sg->updatesEnabled() && W.lgefunden->updatesEnabled(); };

  // Rows found together are drawn together, but a tick step later at the latest.
  bool DrawnMidway = false;
  Drives->OnList = [&](const std::u16string& Folder) {
    // The 40 ms pause at b is longer than one redraw step, so by the time c is listed the rows
    // found so far must be drawn.
    if (Folder == U(R / "b")) plat::SleepMs(40);
    if (Folder == U(R / "c")) DrawnMidway = Drawn();
  };
  W.bsuchenClick();
  EXPECT_TRUE(DrawnMidway);
  EXPECT_TRUE(Drawn());

  Drives->OnList = [&](const std::u16string& Folder) {
    if (Folder == U(R / "b")) ClickSearchSoon();
  };
  W.bsuchenClick();
  EXPECT_EQ(W.FoundCount, 2);
  EXPECT_TRUE(Drawn()) << "after a cancel";

  Drives->OnList = nullptr;
  Drives->Throwing.insert(U(R / "c"));
  // The single Ok answer goes to the error message raised by the throwing listing of c.
  findertest::DialogAnswerer Answers({mrOk});
  W.bsuchenClick();
  EXPECT_EQ(Answers.Seen.size(), 1u);
  EXPECT_TRUE(Drawn()) << "after a failure";
}

// Evaluating a folder may end in a message while the search runs.
class ComplainingWindow : public Tanwendung {
 public:
  using Tanwendung::Tanwendung;
  void EvaluateFolder(const QString& Path) override { ShowErrorMessage(Path, this); }
};

TEST_F(SearchTest, ADialogDuringTheSearchShowsTheRowsFoundSoFar) {
  const fs::path R = Temp.Path();
  PlantMarker(R / "a");
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  // Deps are given in order: the drives, an empty settings base and a product-running check that
  // answers no.
  ComplainingWindow W({Drives, QString(), [] { return false; }});
  W.show();
  bool Drawn = false;
  // The hook runs when the message dialog appears and records whether the grid and the count are
  // drawn at that moment.
  findertest::DialogAnswerer Answers(
      {mrOk},
      {[&](TMsgForm*) { Drawn = W.sg->updatesEnabled() && W.lgefunden->updatesEnabled(); }});
  W.bsuchenClick();
  ASSERT_EQ(Answers.Seen.size(), 1u);
  EXPECT_EQ(Answers.Seen[0].Text, Q(R / "a"));
  EXPECT_TRUE(Drawn);
}

class RecordingWindow : public Tanwendung {
 public:
  using Tanwendung::Tanwendung;
  void EvaluateFolder(const QString& Path) override {
    // Records the path, FoundCount and the grid cell at row FoundCount, which shows that the
    // folder's row was already added and numbered FoundCount.
    Calls << QStringLiteral("%1 %2 %3").arg(Path).arg(FoundCount).arg(sg->Cells(0, FoundCount));
    // Writes FoundCount times 10 into column 2: 10 for row 1 and 20 for row 2.
    sg->SetCells(2, FoundCount, QString::number(FoundCount * 10));
  }
  QStringList Calls;
};

TEST_F(SearchTest, EvaluatesEachFolderAfterItsRowIsAdded) {
  const fs::path R = Temp.Path();
  PlantMarker(R / "a");
  PlantMarker(R / "b");
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  RecordingWindow W({Drives, QString(), [] { return false; }});
  W.bsuchenClick();
  EXPECT_EQ(W.Calls,
            (QStringList{Q(R / "a") + " 1 " + Q(R / "a"), Q(R / "b") + " 2 " + Q(R / "b")}));
  EXPECT_EQ(W.sg->Cells(2, 1), "10");
  EXPECT_EQ(W.sg->Cells(2, 2), "20");
}

TEST_F(SearchTest, ClosingTheWindowEndsTheSearchFirst) {
  const fs::path R = Temp.Path();
  for (const char* Name : {"a", "b", "c"}) PlantMarker(R / Name);
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  Window().show();
  Drives->OnList = [&](const std::u16string& Folder) {
    if (Folder == U(R / "a")) {
      Tanwendung* W = &Window();
      QMetaObject::invokeMethod(
          W, [W] { W->close(); }, Qt::QueuedConnection);
    }
  };
  Window().bsuchenClick();
  EXPECT_FALSE(Window().isVisible());
  // Only a was found, so the search ended as soon as the queued close was handled.
  EXPECT_EQ(Column(0), QStringList{Q(R / "a")});
  EXPECT_EQ(Window().bsuchen->text(), "Tessaro-Daten suchen");
}

TEST_F(SearchTest, AFailingListingEndsTheSearchWithAMessage) {
  const fs::path R = Temp.Path();
  PlantMarker(R);
  PlantMarker(R / "a");
  PlantMarker(R / "b");
  Drives->AddRoot(U(R), DriveType::Fixed, R);
  // Listing a throws with the text "listing failed", which the test expects as the message under
  // the error title.
  Drives->Throwing.insert(U(R / "a"));
  findertest::DialogAnswerer Answers({mrOk});
  Window().bsuchenClick();
  ASSERT_EQ(Answers.Seen.size(), 1u);
  EXPECT_EQ(Answers.Seen[0].Title, "Fehler");
  EXPECT_EQ(Answers.Seen[0].Text, "listing failed");
  EXPECT_EQ(Window().bsuchen->text(), "Tessaro-Daten suchen");
  EXPECT_TRUE(Window().lsuche2->isHidden());
  EXPECT_EQ(Column(0), QStringList{Q(R)});  // found before the failure; "b" never reached
  EXPECT_TRUE(Window().bwaehlen->isEnabled());
}

TEST_F(SearchTest, ListsADataFolderReachableOnlyThroughALink) {
  tdbtest::TempDir Outside;
  PlantMarker(Outside.Path() / "daten");
  fs::create_directories(Temp.Path() / "baum/ordner");
  // verweis leads out of the tree to a data folder outside it, and zurueck leads back to the
  // tree's top, which forms a cycle.
  if (!tdbtest::MakeSymlink(Outside.File("daten"), Temp.File("baum/ordner/verweis"), true) ||
      !tdbtest::MakeSymlink(Temp.File("baum"), Temp.File("baum/ordner/zurueck"), true))
    GTEST_SKIP() << tdbtest::kNoSymlinks;
  auto Os = std::make_shared<findertest::OsTreeDrives>(Temp.Path() / "baum");
  RecordingWindow W({Os, QString(), [] { return false; }});
  W.bsuchenClick();
  // The expected path is joined with the drive system's own separator.
  const QString Sep = QString(QChar(Os->Separator()));
  EXPECT_EQ(W.sg->Cells(0, 1), Q(Temp.Path() / "baum") + Sep + "ordner" + Sep + "verweis");
  EXPECT_EQ(W.FoundCount, 1) << "the link back up is not followed";
}

TEST_F(SearchTest, FindsFoldersWhoseNamesAreNotUtf8AndWritesTheirOwnBytes) {
  // ISO-8859-1 "Latin1_ä": not UTF-8. Neither the folder nor one below it may be lost.
  const std::string Native = Temp.Str() + "/Latin1_\xe4";
  PlantMarker(fs::path(Native));
  PlantMarker(fs::path(Native + "/unter"));
  auto Drives = std::make_shared<findertest::OsTreeDrives>(Temp.Path());
  // The settings base is needed here because the test later writes the selection.
  RecordingWindow W({Drives, QString::fromStdString(Temp.Str()) + "/", [] { return false; }});
  W.bsuchenClick();
  // The byte is shown as the Windows-1252 character it stands for there.
  const QString Shown = Q(Temp.Path()) + QStringLiteral("/Latin1_\u00E4");
  ASSERT_EQ(W.FoundCount, 2);
  EXPECT_EQ(W.sg->Cells(0, 1), Shown);
  EXPECT_EQ(W.sg->Cells(0, 2), Shown + "/unter");
  // The evaluation gets the path that opens the folder.
  ASSERT_EQ(W.Calls.size(), 2);
  // The path part of the second call, turned back into native bytes, must equal the folder's
  // native name.
  EXPECT_EQ(plat::NameToNative(W.Calls[1].section(' ', 0, 0).toStdU16String()), Native + "/unter");
  // The settings file gets the name that opens the folder: its own bytes.
  fs::create_directories(Temp.Path() / "Tessaro");
  // Row 2 is the subfolder; answering No to the question keeps the window open.
  W.sg->SetRow(2);
  findertest::DialogAnswerer Answers({mrNo});
  W.bwaehlenClick();
  const std::string Ini =
      tdbtest::ReadFileBytes((Temp.Path() / "Tessaro/TessaroUser.ini").string());
  EXPECT_NE(Ini.find("Daten=" + Native + "/unter\n"), std::string::npos) << Ini;
  ASSERT_EQ(Answers.Seen.size(), 1u);
  EXPECT_NE(Answers.Seen[0].Text.indexOf(Shown + "/unter"), -1);
}

}  // namespace
