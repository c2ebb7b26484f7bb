// The case counts: each data folder found is opened as a database and the
// record count of its table "personen" minus one fills its third cell.
#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>
#include <map>

#include "engine/table/TdbBaseTable.h"
#include "finder/s_haupt.h"
#include "finder/tools.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/finder/FinderTestSupport.h"
#include "tests/finder/OsTreeDrives.h"
#include "tests/support/PersonenTable.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/TdbFixtureBuilder.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace tdb;

// The key that Write enciphers every folder with by default and that the window gets as its
// database password unless a test changes Password first, so those folders count; a folder written
// under another key, as "fremdes-passwort" below, shows an empty cell.
const std::u16string kPassword = u"Fall-Passwort 42";

// Each test gets its own temporary folder; the window is built lazily on the first Window() call,
// so a test can still change Password or pass its own drives before that call.
class EvaluateTest : public testing::Test {
 protected:
  Tanwendung& Window(std::shared_ptr<plat::DriveSystem> Drives = nullptr) {
    if (!FWindow) {
      TanwendungDeps Deps;
      Deps.Drives = Drives ? Drives : std::make_shared<findertest::OsTreeDrives>(Root());
      Deps.SettingsBase = QString::fromStdString(Temp.Str()) + "/";
      Deps.ProductRunning = [] { return false; };
      Deps.DatabasePassword = QString::fromStdU16String(Password);
      FWindow = std::make_unique<Tanwendung>(Deps);
    }
    return *FWindow;
  }
  // Root is the tree the default drives expose; Folder gives a folder below it as UTF-8, the same
  // form the grid's first cell holds and the want maps use as keys.
  fs::path Root() const { return Temp.Path() / "tree"; }
  std::string Folder(const std::string& Name) const { return tdbtest::Utf8(Root() / Name); }
  // WritePersonen returns an empty string on success, else a message. A fatal ASSERT in this void
  // helper returns only from Write, so the calling test goes on after a failed write.
  void Write(const std::string& Name, int Records, int16_t Level = 6,
             TdwEncryptionMethod Method = emRijndael, const std::u16string& Key = kPassword) {
    ASSERT_EQ(tdbtest::WritePersonen(Folder(Name), Level, Method, Key, Records), "") << Name;
  }
  // Path of each row → its case cell.
  std::map<std::string, std::string> Cells() {
    // Rows 1 to FoundCount are read; row numbers follow the order in which rows were added. Two
    // rows with the same path would collapse into one key.
    std::map<std::string, std::string> m;
    for (int r = 1; r <= Window().FoundCount; ++r)
      m[Window().sg->Cells(0, r).toStdString()] = Window().sg->Cells(2, r).toStdString();
    return m;
  }

  // Members are destroyed in reverse order, so FWindow, declared last, is gone before Temp.
  tdbtest::TempDir Temp;
  std::u16string Password = kPassword;
  std::unique_ptr<Tanwendung> FWindow;
};

// The data folders of every level and every cipher the engine writes, and
// damaged ones, below Root; each folder's name → the case cell it must show.
// The classic ciphers take the number after the key's last ";".
const std::u16string kTreePassword = u"Rente;1957";
// The record count starts at 1 and grows by 3 per case, so every folder has its own count and a
// count read from the wrong folder shows: 1 → "0", 4 → "3", 7 → "6", up to the 21st case with 61 →
// "60". Each folder lies at Root/stufeN/Name.
std::map<std::string, std::string> MakeLevelsAndCiphersTree(const fs::path& Root) {
  struct Case {
    int16_t Level;
    TdwEncryptionMethod Method;
    const char* Name;
  };
  const Case cases[] = {
      {2, emNone, "keine"},        {2, emProtection, "schutz"}, {2, emClassic1, "klassisch"},
      {3, emNone, "keine"},        {3, emProtection, "schutz"}, {3, emClassic1, "klassisch"},
      {4, emNone, "keine"},        {4, emProtection, "schutz"}, {4, emFast, "schnell"},
      {4, emBlowfish, "blowfish"}, {4, emRijndael, "rijndael"}, {5, emNone, "keine"},
      {5, emProtection, "schutz"}, {5, emFast, "schnell"},      {5, emBlowfish, "blowfish"},
      {5, emRijndael, "rijndael"}, {6, emNone, "keine"},        {6, emProtection, "schutz"},
      {6, emFast, "schnell"},      {6, emBlowfish, "blowfish"}, {6, emRijndael, "rijndael"},
  };
  std::map<std::string, std::string> want;
  int records = 1;
  for (const Case& c : cases) {
    const fs::path folder = Root / ("stufe" + std::to_string(c.Level)) / c.Name;
    const std::string err =
        tdbtest::WritePersonen(tdbtest::Utf8(folder), c.Level, c.Method, kTreePassword, records);
    if (!err.empty()) return {{"cannot write " + tdbtest::Utf8(folder), err}};
    // The cell must show the count minus one, e.g. 4 records → "3".
    want[tdbtest::Utf8(folder)] = std::to_string(records - 1);
    records += 3;
  }
  // Damaged: a broken magic number, a level above 6, a header cut short, an
  // empty file, and a table whose cipher key is another.
  const auto damage = [&](const std::string& Name, int16_t Level,
                          const std::function<void(std::string&)>& Change) {
    const fs::path folder = Root / "beschaedigt" / Name;
    // The result of the write is not checked here; each damaged folder starts from four
    // Rijndael-enciphered records before its bytes are changed.
    tdbtest::WritePersonen(tdbtest::Utf8(folder), Level, emRijndael, kTreePassword, 4);
    const std::string file = tdbtest::Utf8(folder / "personen.dat");
    std::string bytes = tdbtest::ReadFileBytes(file);
    Change(bytes);
    tdbtest::WriteFileBytes(file, bytes);
    // A damaged folder must leave its cell empty rather than show a count.
    want[tdbtest::Utf8(folder)] = "";
  };
  damage("magie", 6, [](std::string& B) { B[0] = 'X'; });
  damage("stufe7", 6, [](std::string& B) { B[4] = 7; });
  damage("abgeschnitten", 5, [](std::string& B) { B.resize(100); });
  damage("leer", 4, [](std::string& B) { B.clear(); });
  const fs::path other = Root / "beschaedigt" / "anderer-schluessel";
  // Written with its own key, not kTreePassword, so the window's key does not fit this table.
  tdbtest::WritePersonen(tdbtest::Utf8(other), 6, emBlowfish, u"Fremd;1", 4);
  want[tdbtest::Utf8(other)] = "";
  return want;
}

// args: folder. Writes the tree of MakeLevelsAndCiphersTree (for runs of the
// finder by hand) and prints each folder with the cell it must show.
TDB_CHILD(maketree) {
  // The map comes back sorted by path, so the lines are printed in that order.
  const auto want = MakeLevelsAndCiphersTree(tdbtest::PathOf(args.at(0)));
  for (const auto& [folder, cell] : want) std::printf("%s | %s\n", folder.c_str(), cell.c_str());
  return 0;
}

TEST_F(EvaluateTest, EveryLevelAndCipherIsCountedAndDamagedFoldersStayEmpty) {
  const auto want = MakeLevelsAndCiphersTree(Root());
  // rfind with position 0 returns 0 only when the first key starts with the prefix; an error map
  // has a single entry, so that entry is the first.
  ASSERT_NE(want.begin()->first.rfind("cannot write", 0), 0u) << want.begin()->second;
  // Set before the first Window() call, since the window reads the password only when it is built.
  Password = kTreePassword;
  Window().bsuchenClick();
  EXPECT_EQ(Cells(), want);
}

// The same for a tree whose files were laid out byte by byte apart from the
// engine's writer (nullable texts with values in record 1, nested folders,
// files cut short), one of its folders one the user may only read.
TEST_F(EvaluateTest, EveryFolderOfATreeWrittenApartFromTheEngineIsCounted) {
  // Maps each folder of the written tree to the cell it must show, an empty string for folders
  // that must not count.
  const auto want = tdbfixture::WriteFinderTree(Root());
  ASSERT_FALSE(want.empty());
  std::string readOnly;
  // Picks a counted folder below "stufe5"; if several match, the last in path order wins.
  for (const auto& [folder, cell] : want)
    if (folder.find("stufe5") != std::string::npos && !cell.empty()) readOnly = folder;
  ASSERT_FALSE(readOnly.empty());
  Password = tdbfixture::kFinderTreePassword;
  // The folder stays read-only for the rest of the test; the path is given with its trailing
  // separator.
  tdbtest::ReadOnlyFolder guard(plat::FromUtf8(readOnly) + plat::PathSeparator());
  Window().bsuchenClick();
  EXPECT_EQ(Cells(), want);
}

// Expected cells: 1 record → "0", 12 → "11", 0 records → "-1" (zero minus one), a wrong key or a
// file that is no table → "". All eight folders are found, so the label reads 8 and the choose
// button is enabled even though four cells stay empty.
TEST_F(EvaluateTest, EachFolderShowsItsCasesAndFailuresLeaveTheCellEmpty) {
  Write("eins", 1);
  Write("zwoelf", 12);
  Write("leer", 0);
  Write("fremdes-passwort", 3, 6, emRijndael, u"anderes");
  Write("danach", 5);
  for (const char* Name : {"keine-tabelle", "leere-datei", "abgeschnitten"})
    fs::create_directories(Root() / Name);
  // 3000 bytes of 'x': a file of this name that is no table.
  tdbtest::WriteFileBytes(Folder("keine-tabelle") + "/personen.dat", std::string(3000, 'x'));
  tdbtest::WriteFileBytes(Folder("leere-datei") + "/personen.dat", "");
  // Half a header: the file begins as a table and breaks off.
  tdbtest::WriteFileBytes(Folder("abgeschnitten") + "/personen.dat",
                          tdbtest::ReadFileBytes(Folder("danach") + "/personen.dat").substr(0, 40));

  Window().bsuchenClick();

  const std::map<std::string, std::string> want = {
      {Folder("eins"), "0"},       {Folder("zwoelf"), "11"},
      {Folder("leer"), "-1"},      {Folder("fremdes-passwort"), ""},
      {Folder("danach"), "4"},     {Folder("keine-tabelle"), ""},
      {Folder("leere-datei"), ""}, {Folder("abgeschnitten"), ""},
  };
  EXPECT_EQ(Cells(), want);
  EXPECT_EQ(Window().lgefunden->text(), QStringLiteral("8 Datenordner gefunden"));
  EXPECT_TRUE(Window().bwaehlen->isEnabled());
}

// A personen table whose records lie in a B+ data file, enciphered or not,
// with gaps in its record numbers after deletes, counts as any other.
TEST_F(EvaluateTest, ATableKeptInABPlusDataFileIsCounted) {
  // 40 records in a B+ data file with records 3, 17 and 40 deleted leaves 37 records, so the cell
  // reads 36; the unenciphered file with 2 records reads 1.
  ASSERT_EQ(tdbtest::WritePersonen(Folder("baum"), 6, emRijndael, kPassword, 40, "personen.dat",
                                   true, {3, 17, 40}),
            "");
  ASSERT_EQ(
      tdbtest::WritePersonen(Folder("baum-offen"), 6, emNone, kPassword, 2, "personen.dat", true),
      "");
  for (const char* name : {"baum", "baum-offen"}) {
    // Both files must begin with these four bytes, so the count is checked on the B+ form and not
    // on a plain table.
    const std::string head = tdbtest::ReadFileBytes(Folder(name) + "/personen.dat").substr(0, 4);
    ASSERT_EQ(head, std::string("\xE2\x5B\x31\x01", 4)) << name;  // 20012002
  }
  Window().bsuchenClick();
  const std::map<std::string, std::string> want = {{Folder("baum"), "36"},
                                                   {Folder("baum-offen"), "1"}};
  EXPECT_EQ(Cells(), want);
}

// 2 records → "1" and 7 → "6". After the second row only the second folder is connected, with one
// dataset open and Tbl_Temp inactive.
TEST_F(EvaluateTest, TwoFoldersInARowLeaveOnlyTheSecondOpen) {
  Write("erster", 2);
  Write("zweiter", 7);
  Tanwendung& W = Window();
  W.AddFolderRow(QString::fromStdString(Folder("erster")), QDateTime::currentDateTime());
  W.AddFolderRow(QString::fromStdString(Folder("zweiter")), QDateTime::currentDateTime());
  EXPECT_EQ(W.sg->Cells(2, 1), QStringLiteral("1"));
  EXPECT_EQ(W.sg->Cells(2, 2), QStringLiteral("6"));
  EXPECT_TRUE(W.Db_Haupt->Connected());
  EXPECT_EQ(W.Db_Haupt->Location(), plat::FromUtf8(Folder("zweiter")) + plat::PathSeparator());
  EXPECT_TRUE(W.Tbl_Pers->Active());
  EXPECT_FALSE(W.Tbl_Temp->Active());
  EXPECT_EQ(W.Db_Haupt->DataSetCount(), 1);

  // The first folder's table is closed: another program may have it alone.
  TdwOSFileSystem fsys;
  TTdbLastErrorRecord err;
  TTdbTableSession other;
  other.LastError = &err;
  TTdbBaseTable t(other);
  t.SetFileSystem(&fsys);
  t.SetFileName(plat::FromUtf8(Folder("erster") + "/personen.dat"));
  t.SetKey(emRijndael, kPassword);
  t.SetRights(0x010F);
  EXPECT_EQ(t.Open(false), 0) << plat::ToUtf8(err.FLastErrorMsg);
  t.Close();
}

// Counts 4 → "3" and 9 → "8". ReadOnly and Exclusive are set before any row; afterwards Exclusive
// is reset while ReadOnly stays, so the table cannot be changed.
TEST_F(EvaluateTest, AReadOnlyConnectionStaysReadOnlyForTheFoldersAfterIt) {
  // As a connect that fell back to read-only and exclusive leaves it.
  Write("erster", 4);
  Write("zweiter", 9);
  Tanwendung& W = Window();
  W.Db_Haupt->SetReadOnly(true);
  W.Db_Haupt->SetExclusive(true);
  W.AddFolderRow(QString::fromStdString(Folder("erster")), QDateTime::currentDateTime());
  W.AddFolderRow(QString::fromStdString(Folder("zweiter")), QDateTime::currentDateTime());
  EXPECT_EQ(W.sg->Cells(2, 1), QStringLiteral("3"));
  EXPECT_EQ(W.sg->Cells(2, 2), QStringLiteral("8"));
  EXPECT_TRUE(W.Db_Haupt->ReadOnly()) << "the finder resets only Exclusive";
  EXPECT_FALSE(W.Db_Haupt->Exclusive());
  EXPECT_FALSE(W.Tbl_Pers->CanModify());
}

// A managed data folder on a medium that may be read but not written: the
// connect falls back to read-only and exclusive and the count is right; the
// folders after it are opened read-only too, and still counted, also one more
// on such a medium.
TEST_F(EvaluateTest, AFolderThatCannotBeWrittenIsCountedAndLeavesTheRunReadOnly) {
  // Counts 4 → 3, 9 → 8, 2 → 1 and 6 → 5 in rows 1 to 4, in the order the rows are added.
  Write("nurlesen", 4);
  Write("zweiter", 9);
  Write("dritter", 2);
  Write("vierter", 6);
  for (const char* Name : {"nurlesen", "vierter"}) {
    // Creating a managed Rijndael database makes "nurlesen" and "vierter" managed folders; the
    // assertion checks that its system table file now exists.
    tdb::ds::TTdbDatabase creator;
    creator.SetLocation(plat::FromUtf8(Folder(Name)));
    creator.ManagementLevel = tmlManaged;
    creator.EncryptionMethod = temRijndael;
    creator.Password = kPassword;
    creator.CreateDatabase();
    ASSERT_TRUE(fs::exists(Root() / Name / "sys_UserTables.tdbt"));
  }
  Tanwendung& W = Window();
  {
    // The guard is kept to this block, so only this folder is read-only while it is evaluated.
    tdbtest::ReadOnlyFolder readOnly(plat::FromUtf8(Folder("nurlesen")) + plat::PathSeparator());
    W.AddFolderRow(QString::fromStdString(Folder("nurlesen")), QDateTime::currentDateTime());
    EXPECT_EQ(W.sg->Cells(2, 1), QStringLiteral("3"));
    EXPECT_TRUE(W.Db_Haupt->ReadOnly());
    EXPECT_TRUE(W.Db_Haupt->Exclusive());
    W.Db_Haupt->SetConnected(false);  // gives the folder back before its guard ends
  }
  W.AddFolderRow(QString::fromStdString(Folder("zweiter")), QDateTime::currentDateTime());
  EXPECT_EQ(W.sg->Cells(2, 2), QStringLiteral("8"));
  EXPECT_FALSE(W.Tbl_Pers->CanModify());
  W.AddFolderRow(QString::fromStdString(Folder("dritter")), QDateTime::currentDateTime());
  EXPECT_EQ(W.sg->Cells(2, 3), QStringLiteral("1"));
  EXPECT_FALSE(W.Tbl_Pers->CanModify());
  EXPECT_TRUE(W.Db_Haupt->ReadOnly()) << "the finder resets only Exclusive";
  EXPECT_FALSE(W.Db_Haupt->Exclusive());
  {
    tdbtest::ReadOnlyFolder readOnly(plat::FromUtf8(Folder("vierter")) + plat::PathSeparator());
    W.AddFolderRow(QString::fromStdString(Folder("vierter")), QDateTime::currentDateTime());
    EXPECT_EQ(W.sg->Cells(2, 4), QStringLiteral("5"));
    EXPECT_TRUE(W.Db_Haupt->Exclusive());
    W.Db_Haupt->SetConnected(false);
  }
}

// OpenDataFolder returns 0 on success, and the stored location gets exactly one separator
// appended.
TEST_F(EvaluateTest, TheLocationOfAFolderEndsInOneSeparator) {
  Write("ordner", 1);
  Tanwendung& W = Window();
  const std::u16string sep(1, plat::PathSeparator());
  EXPECT_EQ(W.OpenDataFolder(QString::fromStdString(Folder("ordner")), false), 0);
  EXPECT_EQ(W.Db_Haupt->Location(), plat::FromUtf8(Folder("ordner")) + sep);
  // A drive root ("C:" on Windows, "/" here) becomes the root with its separator.
  const QString DriveRoot =
      plat::PathSeparator() == u'/' ? QStringLiteral("/") : QStringLiteral("C:");
  // The result is not checked for the drive root; only its location, the connection name (user,
  // "-Haupt (", computer, ")") and that it is not exclusive are.
  W.OpenDataFolder(DriveRoot, false);
  EXPECT_EQ(W.Db_Haupt->Location(), IncludeTrailingSeparator(DriveRoot).toStdU16String());
  EXPECT_EQ(W.Db_Haupt->ConnectionName, (CurrentUserName() + QStringLiteral("-Haupt (") +
                                         LocalComputerName() + QStringLiteral(")"))
                                            .toStdU16String());
  EXPECT_FALSE(W.Db_Haupt->Exclusive());
}

// A folder that does not exist gives 4 and leaves the database neither connected nor read-only.
TEST_F(EvaluateTest, AFolderThatVanishedOrCannotBeReadReportsNotFound) {
  Tanwendung& W = Window();
  // Gone between the walk and the evaluation.
  EXPECT_EQ(W.OpenDataFolder(QString::fromStdString(Folder("weg")), false), 4);
  EXPECT_FALSE(W.Db_Haupt->Connected());
  EXPECT_FALSE(W.Db_Haupt->ReadOnly());

  Write("gesperrt", 3);
  // With all permissions removed the table can no longer be seen unless this user bypasses
  // permissions; then the result must be 4 or 1.
  fs::permissions(Root() / "gesperrt", fs::perms::none);
  const bool Readable = fs::exists(Root() / "gesperrt" / "personen.dat");
  if (!Readable) {
    const int r = W.OpenDataFolder(QString::fromStdString(Folder("gesperrt")), false);
    EXPECT_TRUE(r == 4 || r == 1) << r;
  }
  // Permissions are restored before any skip, so no path leaves the folder locked.
  fs::permissions(Root() / "gesperrt", fs::perms::owner_all);
  if (Readable) GTEST_SKIP() << "this user reads folders without permissions (administrator)";
}

// args: folder, records to append. Holds personen open as another program
// would and appends records one by one, giving its locks back after each.
TDB_CHILD(personenwriter) {
  // The session carries this process's id and its own name, so its locks belong to a separate
  // connection from the finder's.
  TdwOSFileSystem fsys;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.ConnectionId = plat::CurrentProcessId();
  session.SessionName = u"Schreiber";
  TTdbBaseTable t(session);
  t.SetFileSystem(&fsys);
  t.SetFileName(plat::FromUtf8(args.at(0) + "/personen.dat"));
  t.SetKey(emRijndael, kPassword);
  t.SetRights(0x000F);
  // Exit code 2 if the table cannot be opened or set up, 3 if a record cannot be initialised, 4 if
  // an append fails.
  if (t.Open(false) < 0 || t.Setup(false) < 0) return 2;
  // An empty file "open" in the parent folder tells the test the table is open; the test polls
  // Root()/open for it.
  tdbtest::WriteFileBytes(args.at(0) + "/../open", "");
  const int n = std::stoi(args.at(1));
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  for (int i = 0; i < n; ++i) {
    if (t.InitRecord(rec.data(), true) < 0) return 3;
    TTdbDataValue v;
    // Each new record is numbered one past the current count; on top of the 10 records written
    // first this gives 11, 12, and so on, with the text "Fall" plus the same number in column 1.
    const int32_t nr = t.RecordCount() + 1;
    t.Columns()[0]->SetReference(v, rec.data());
    t.Columns()[0]->DataType->SetInteger(v, nr);
    t.Columns()[1]->SetReference(v, rec.data());
    t.Columns()[1]->DataType->SetWideString(v, u"Fall " + plat::FromUtf8(std::to_string(nr)));
    if (t.AppendRecord(rec.data()) <= 0) return 4;
    // Locks are given back with a deadline of one second from now before the next append.
    t.CheckUnlock(plat::TickCount() + 1000);
    plat::SleepMs(1);
  }
  t.Close();
  return 0;
}

// 10 records are written first, and the writer appends 150 more.
TEST_F(EvaluateTest, AFolderBeingWrittenByAnotherProgramCountsConsistentlyAndStaysIntact) {
  Write("geteilt", 10);
  const int Appends = 150;
  auto Child = tdbtest::SpawnChild("personenwriter", {Folder("geteilt"), std::to_string(Appends)});
  // Waits up to 20000 ticks for the writer's marker file.
  for (uint32_t t0 = plat::TickCount(); !fs::exists(Root() / "open");) {
    ASSERT_LT(plat::TickCount() - t0, 20000u) << "the writer did not start";
    plat::SleepMs(2);
  }
  Tanwendung& W = Window();
  // 9 is the count 10 records show, so no evaluation may show less.
  int Last = 9;
  for (int i = 0; i < 40; ++i) {
    W.AddFolderRow(QString::fromStdString(Folder("geteilt")), QDateTime::currentDateTime());
    bool Ok = false;
    // Each AddFolderRow adds a row, so the newest one is row FoundCount. Every count must be a
    // number, never drop below the one before it, and stay at most 10 + 150 − 1 = 159.
    const int Shown = W.sg->Cells(2, W.FoundCount).toInt(&Ok);
    ASSERT_TRUE(Ok) << "evaluation " << i << " left the cell empty";
    EXPECT_GE(Shown, Last) << "a count went back";
    EXPECT_LE(Shown, 10 + Appends - 1);
    Last = Shown;
  }
  EXPECT_EQ(plat::WaitChild(Child), 0);
  // The window lets go of the table and the connection before the file is reopened for the check.
  W.Tbl_Pers->Close();
  W.Db_Haupt->SetConnected(false);

  // Every record the two programs wrote is there, in order, as written.
  TdwOSFileSystem fsys;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  TTdbBaseTable t(session);
  t.SetFileSystem(&fsys);
  t.SetFileName(plat::FromUtf8(Folder("geteilt") + "/personen.dat"));
  t.SetKey(emRijndael, kPassword);
  t.SetRights(0x0108);
  ASSERT_EQ(t.Open(false), 0) << plat::ToUtf8(err.FLastErrorMsg);
  ASSERT_EQ(t.Setup(false), 0);
  // All 160 records must be there, and record r must hold the text "Fall r".
  ASSERT_EQ(t.RecordCount(), 10 + Appends);
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  for (int32_t r = 1; r <= t.RecordCount(); ++r) {
    ASSERT_EQ(t.ReadRecord(r, rec.data()), 0);
    TTdbDataValue v;
    t.Columns()[1]->SetReference(v, rec.data());
    ASSERT_EQ(t.Columns()[1]->DataType->GetWideString(v),
              u"Fall " + plat::FromUtf8(std::to_string(r)));
  }
  t.Close();
}

// The password comes from the environment variable first, then from Passwort in the configuration
// file's [Datenbank] section, else from the built-in value, which must not be empty.
// XDG_CONFIG_HOME points into a temporary folder so the configuration file lies there.
TEST(FinderPassword, TheEnvironmentOverridesTheConfigurationFile) {
  tdbtest::TempDir Dir;
  const QByteArray OldXdg = qgetenv("XDG_CONFIG_HOME");
  const bool HadEnv = qEnvironmentVariableIsSet("SUCHE_TESSARO_PASSWORD");
  const QByteArray OldEnv = qgetenv("SUCHE_TESSARO_PASSWORD");
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(Dir.Str()));
  qunsetenv("SUCHE_TESSARO_PASSWORD");

  const QString BuiltIn = FinderDatabasePassword();
  EXPECT_FALSE(BuiltIn.isEmpty());
  EXPECT_TRUE(FinderConfigFile().startsWith(QString::fromStdString(Dir.Str())));
  QDir().mkpath(QFileInfo(FinderConfigFile()).path());
  tdbtest::WriteFileBytes(FinderConfigFile().toStdString(),
                          "[Datenbank]\nPasswort=aus der Datei\n");
  EXPECT_EQ(FinderDatabasePassword(), QStringLiteral("aus der Datei"));
  qputenv("SUCHE_TESSARO_PASSWORD", "aus der Umgebung");
  EXPECT_EQ(FinderDatabasePassword(), QStringLiteral("aus der Umgebung"));
  qunsetenv("SUCHE_TESSARO_PASSWORD");
  // A file without a [Datenbank] section falls back to the built-in value.
  tdbtest::WriteFileBytes(FinderConfigFile().toStdString(), "[Anderes]\nPasswort=x\n");
  EXPECT_EQ(FinderDatabasePassword(), BuiltIn);

  // Restores the environment; a password variable that was not set before stays unset.
  qputenv("XDG_CONFIG_HOME", OldXdg);
  if (HadEnv) qputenv("SUCHE_TESSARO_PASSWORD", OldEnv);
}

// Only x and z are given as roots, so y's marker is never found: the walk finds 2 folders, z
// before x as given and not in name order. The trailing separator given with Z is dropped from its
// root path.
TEST(FinderRoots, OnlyTheGivenFoldersAreSearchedInTheirOrder) {
  tdbtest::TempDir Dir;
  for (const char* Name : {"x/daten", "y/daten", "z/daten"})
    findertest::PlantMarker(Dir.Path() / Name);
  const QString Sep = QString(PathDelim());
  const QString X = QString::fromStdString(Dir.File("x")),
                Z = QString::fromStdString(Dir.File("z"));
  auto Drives = LimitedDriveSystem(plat::CreateOsDriveSystem(), {Z + Sep, X});
  const auto Roots = Drives->Roots();
  ASSERT_EQ(Roots.size(), 2u);
  EXPECT_EQ(QString::fromStdU16String(Roots[0].Path), Z) << "no trailing separator";
  EXPECT_EQ(QString::fromStdU16String(Roots[1].Path), X);

  TanwendungDeps Deps;
  Deps.Drives = Drives;
  Deps.ProductRunning = [] { return false; };
  Tanwendung W(Deps);
  W.bsuchenClick();
  ASSERT_EQ(W.FoundCount, 2);
  EXPECT_EQ(W.sg->Cells(0, 1), Z + Sep + QStringLiteral("daten"));
  EXPECT_EQ(W.sg->Cells(0, 2), X + Sep + QStringLiteral("daten"));
}

}  // namespace
