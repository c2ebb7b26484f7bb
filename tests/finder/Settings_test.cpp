// Selecting a folder writes it into the product's settings file.
#include <gtest/gtest.h>

#include "finder/s_haupt.h"
#include "tests/finder/FinderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using findertest::DialogAnswerer;

// Tests selecting a grid row, which writes that row's folder as the data key under its section in
// a settings file below the settings base, then asks whether to close the window. Every test
// starts from a shown window that holds two folder rows. A DialogAnswerer supplies the dialogs'
// answers in order and records each dialog's title, text, captions and focus. The cases are a new
// file, an existing file with other content, an empty row, a missing settings folder, a running
// product and a read-only file, checked through the file's bytes and the folder's contents.
class SettingsTest : public testing::Test {
 protected:
  SettingsTest() {
    TanwendungDeps Deps;
    Deps.Drives = std::make_shared<findertest::FakeDrives>();
    Deps.SettingsBase = QString::fromStdString(Temp.Str()) + "/";
    // The lambda reads the member at each selection, so a test may set ProductRunning after the
    // window is built.
    Deps.ProductRunning = [this] { return ProductRunning; };
    Window = std::make_unique<Tanwendung>(Deps);
    // The two rows become grid rows 1 and 2, both with the same fixed UTC time.
    Window->AddFolderRow("/daten/erste", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC));
    Window->AddFolderRow("/daten/zweite", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC));
    Window->show();
  }
  // Tests that expect the write to succeed create this folder themselves; the setup never does.
  fs::path Folder() const { return Temp.Path() / "Tessaro"; }
  std::string File() const { return (Folder() / "TessaroUser.ini").string(); }
  void Select(int Row) { Window->sg->SetRow(Row); }

  tdbtest::TempDir Temp;
  bool ProductRunning = false;
  std::unique_ptr<Tanwendung> Window;
};

// %1 takes the chosen folder, and each \r starts a new line in the dialog text.
const QString kQuestion =
    "Der Datenordner für den nächsten Tessaro-Start wurde erfolgreich geändert.\r\rOrdner: %1\r\r"
    "Möchten Sie das Suchprogramm nun schließen?";

TEST_F(SettingsTest, CreatesTheFileAndStaysOpenOnNein) {
  fs::create_directories(Folder());
  EXPECT_EQ(Window->SettingsFile(), QString::fromStdString(File()));
  Select(2);
  DialogAnswerer Answers({mrNo});
  Window->bwaehlenClick();
  const std::string Ini = tdbtest::ReadFileBytes(File());
  EXPECT_NE(Ini.find("[Ordner]"), std::string::npos) << Ini;
  EXPECT_NE(Ini.find("Daten=/daten/zweite"), std::string::npos) << Ini;
  ASSERT_EQ(Answers.Seen.size(), 1u);
  EXPECT_EQ(Answers.Seen[0].Title, "Warnung");
  EXPECT_EQ(Answers.Seen[0].Text, kQuestion.arg("/daten/zweite"));
  // The question offers Ja and Nein and gives the Yes button the focus.
  EXPECT_EQ(Answers.Seen[0].Captions, (QStringList{"&Ja", "&Nein"}));
  EXPECT_EQ(Answers.Seen[0].Focused, "Yes");
  EXPECT_TRUE(Window->isVisible());
}

TEST_F(SettingsTest, ChangesOnlyItsKeyAndClosesOnJa) {
  fs::create_directories(Folder());
  // Section and key are written in lower case, with CRLF endings and other keys before and after
  // the value.
  const std::string Before =
      "[Allgemein]\r\nName=Anna\r\n[ordner]\r\nAlt=1\r\ndaten=/"
      "vorher\r\nNach=2\r\n[Ende]\r\nZ=3\r\n";
  tdbtest::WriteFileBytes(File(), Before);
  Select(1);
  // The answers are used in order: No for the first question and Yes for the second.
  DialogAnswerer Answers({mrNo, mrYes});
  Window->bwaehlenClick();
  const std::string First = tdbtest::ReadFileBytes(File());
  Select(2);
  Window->bwaehlenClick();  // a second selection overwrites the value again
  const std::string Second = tdbtest::ReadFileBytes(File());

  const auto With = [&](const std::string& Value) {
    std::string S = Before;
    // 13 is the length of "daten=/vorher". The expected file differs from Before only in that
    // line, now written with the key Daten, so the key is matched without regard to case while
    // every other byte, line endings included, stays as it was.
    return S.replace(S.find("daten=/vorher"), 13, "Daten=" + Value);
  };
  EXPECT_EQ(First, With("/daten/erste"));
  EXPECT_EQ(Second, With("/daten/zweite"));
  ASSERT_EQ(Answers.Seen.size(), 2u);
  EXPECT_FALSE(Window->isVisible());  // Ja closes the window
}

TEST_F(SettingsTest, EmptyCurrentRowWritesAnEmptyValue) {
  fs::create_directories(Folder());
  // SetRowCount(2) leaves row 1 as the only data row, and its folder cell is then emptied.
  Window->sg->SetRowCount(2);
  Window->sg->SetCells(0, 1, QString());
  DialogAnswerer Answers({mrNo});
  Window->bwaehlenClick();
  const std::string Ini = tdbtest::ReadFileBytes(File());
  // Either line ending is accepted for the newly written key.
  EXPECT_TRUE(Ini.find("Daten=\n") != std::string::npos ||
              Ini.find("Daten=\r\n") != std::string::npos)
      << Ini;
  EXPECT_EQ(Answers.Seen.at(0).Text, kQuestion.arg(""));
}

TEST_F(SettingsTest, MissingSettingsFolderIsReportedAndNotCreated) {
  DialogAnswerer Answers({mrOk});
  Window->bwaehlenClick();
  ASSERT_EQ(Answers.Seen.size(), 1u);  // no question after the failure
  EXPECT_EQ(Answers.Seen[0].Title, "Fehler");
  EXPECT_EQ(Answers.Seen[0].Captions, QStringList{"&OK"});
  const QString Dir = QString::fromStdString(Folder().string());
  EXPECT_EQ(Answers.Seen[0].Text,
            "Kann " + Dir + "/TessaroUser.ini im Ordner " + Dir +
                " nicht schreiben!\r\rEventuell ist die Festplatte überfüllt oder eine andere "
                "Anwendung bearbeitet diese Datei im Augenblick!");
  // The failed write must not create the settings folder as a side effect.
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_TRUE(Window->isVisible());
}

TEST_F(SettingsTest, RunningProductLeavesTheFileAlone) {
  fs::create_directories(Folder());
  tdbtest::WriteFileBytes(File(), "[Ordner]\r\nDaten=/alt\r\n");
  ProductRunning = true;
  DialogAnswerer Answers({mrOk});
  Window->bwaehlenClick();
  ASSERT_EQ(Answers.Seen.size(), 1u);
  EXPECT_EQ(Answers.Seen[0].Title, "Fehler");
  EXPECT_EQ(Answers.Seen[0].Captions, QStringList{"&OK"});
  EXPECT_EQ(Answers.Seen[0].Text,
            "Das Rentenberechnungsprogramm ist parallel aktiv!\r\rBitte beenden Sie erst Tessaro, "
            "bevor Sie einen anderen Datenordner wählen!");
  EXPECT_EQ(tdbtest::ReadFileBytes(File()), "[Ordner]\r\nDaten=/alt\r\n");
  EXPECT_EQ(fs::directory_iterator(Folder())->path().filename(),
            "TessaroUser.ini");  // no stray temp file
}

TEST_F(SettingsTest, ReadOnlyFileIsReportedAndKept) {
  // Read-only binds every user, the administrator too: the file stays as it was.
  fs::create_directories(Folder());
  const std::string Before = "[Ordner]\r\nDaten=/alt\r\n";
  tdbtest::WriteFileBytes(File(), Before);
  fs::permissions(File(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path Twin = Temp.Path() / "twin.ini";  // the same file while it is not replaced
  // The hard link stays equivalent to the file only while that same file is kept, so a write that
  // replaces the file would break the equivalence checked below.
  fs::create_hard_link(File(), Twin);
  DialogAnswerer Answers({mrOk});
  Window->bwaehlenClick();
  ASSERT_EQ(Answers.Seen.size(), 1u);  // the error, no question
  EXPECT_EQ(Answers.Seen[0].Title, "Fehler");
  EXPECT_TRUE(Answers.Seen[0].Text.startsWith("Kann " + Window->SettingsFile() + " im Ordner "));
  EXPECT_EQ(tdbtest::ReadFileBytes(File()), Before);
  EXPECT_TRUE(fs::equivalent(File(), Twin));  // not replaced either
  EXPECT_EQ(fs::status(File()).permissions(),
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The folder holds exactly one entry, the settings file; twin.ini lies outside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1);
  EXPECT_TRUE(Window->isVisible());
}

}  // namespace
