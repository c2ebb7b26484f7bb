// Sessions through the handle interface: the session table, settings and
// opening a database at a location.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "engine/session/TdbInterface.h"
#include "engine/storage/TdbPageMan.h"
#include "platform/Files.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }
// A one-character string holding the platform separator, appended to build locations that end in a
// separator and paths that the engine reports with one.
const std::u16string kSep(1, plat::PathSeparator());

// A session deleted when the test ends, whatever happens.
class Session {
 public:
  // TdbCreateSession may return a negative code instead of a handle, so the destructor deletes
  // only positive handles and a failed create leaves nothing to free.
  Session() : FHdl(TdbCreateSession(u"")) {}
  ~Session() {
    if (FHdl > 0) TdbSessDelete(FHdl);
  }
  int16_t Hdl() const { return FHdl; }
  // The result of TdbLocalSession is dereferenced as it comes, so this may only be called while
  // the handle names a live session.
  TTdbLocalSession& Local() const { return *TdbLocalSession(FHdl); }
  int16_t Open(const std::u16string& Location, uint16_t Attributes = 0) {
    // Opens with no key and a cache size of 40960; the catalog test below shows the fourth
    // argument becomes the key and the fifth the cache size.
    return TdbSessOpenDb(FHdl, Location.c_str(), u"", u"", 40960, Attributes);
  }
  // Reads the code and message of the session's last error and fails the test, without stopping
  // it, if the query itself does not return 0. The length passed is one less than the buffer's
  // 512.
  int16_t LastReason(std::u16string* Msg = nullptr) const {
    int16_t code = 0;
    char16_t buf[512];
    EXPECT_EQ(TdbSessGetLastError(FHdl, &code, buf, 511), 0);
    if (Msg) *Msg = buf;
    return code;
  }

 private:
  int16_t FHdl;
};

// Whether the page manager's registry holds a file system under Key (the
// reference the lookup takes is given back).
bool Registered(const std::u16string& Key) {
  TTdbPageManager& pm = TTdbPageManager::Instance();
  TdwFileSystem* fs = pm.GetFileSystem(Key);
  // A lookup that finds the file system holds a reference to it, so it is given straight back;
  // otherwise the check itself would keep the folder registered.
  if (fs) pm.ReleaseFileSystem(fs);
  return fs != nullptr;
}

std::vector<std::string> Listing(const fs::path& Dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(Dir)) names.push_back(e.path().string());
  // Directory iteration order is unspecified, so the names are sorted before two listings are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SessionTable, HundredSessionsThenFullAndFreedHandlesAreReused) {
  std::vector<int16_t> handles;
  for (int i = 0; i < 100; ++i) {
    const int16_t h = TdbCreateSession(u"");
    // Handles are handed out in order from 1, so the i-th create returns i + 1.
    ASSERT_EQ(h, i + 1);
    handles.push_back(h);
  }
  // With all 100 slots taken, a further create returns -53 and the table does not grow.
  EXPECT_EQ(TdbCreateSession(u""), -53);
  EXPECT_EQ(TSessionList::Instance().SlotCount(), 100);

  EXPECT_EQ(TdbSessDelete(7), 0);
  // A handle that was already deleted names no session, so deleting it again gives -105.
  EXPECT_EQ(TdbSessDelete(7), -105);
  // The freed slot 7 is handed out again; the next create still finds the table full.
  EXPECT_EQ(TdbCreateSession(u""), 7);
  EXPECT_EQ(TdbCreateSession(u""), -53);

  // handles still lists 7, which now names the session created in the freed slot, so this frees
  // all 100. With every slot free the lowest handle, 1, comes first again.
  for (int16_t h : handles) EXPECT_EQ(TdbSessDelete(h), 0);
  EXPECT_EQ(TdbCreateSession(u""), 1);
  // Leaves the session table empty, which tests that expect handle 1 rely on.
  EXPECT_EQ(TdbSessDelete(1), 0);
}

TEST(SessionTable, ServerLocationFailsWithoutTakingASlot) {
  EXPECT_EQ(TdbCreateSession(u"kunden@server"), -108);
  Session s;
  // Handle 1 shows that the refused server location took no slot.
  EXPECT_EQ(s.Hdl(), 1);
}

TEST(SessionTable, NewSessionHasARandomStationNamedByItsNumber) {
  Session s;
  const TTdbServices& sv = *s.Local().FServices;
  EXPECT_NE(sv.FStation, 0u);
  // The station lies strictly between 0 and 2147483647, so the cast to int32_t below keeps its
  // value and sign.
  EXPECT_LT(sv.FStation, 2147483647u);
  EXPECT_EQ(sv.FIDName, U16(std::to_string(sv.FStation)));
  EXPECT_EQ(s.Local().FConnectionId, static_cast<int32_t>(sv.FStation));
  EXPECT_EQ(sv.FSessionHdl, s.Hdl());
}

// Every session operation with a handle that names no session, and those that
// need an open database with a session that has none.
TEST(SessionInterface, InvalidHandlesAndClosedDatabasesGive105) {
  // closed is a live session with no database open; it is the only live session, so closed.Hdl() +
  // 1 names none.
  Session closed;
  TTdbNetParams params{};
  const std::vector<std::pair<const char*, std::function<int16_t(int16_t)>>> anySession = {
      {"Delete", [](int16_t h) { return TdbSessDelete(h); }},
      {"GetDefaultNetParams", [&](int16_t h) { return TdbSessGetDefaultNetParams(h, &params); }},
      {"SetNetParams", [&](int16_t h) { return TdbSessSetNetParams(h, &params); }},
      {"SetPasswordCallback", [](int16_t h) { return TdbSessSetPasswordCallback(h, nullptr); }},
      {"SetSettings", [](int16_t h) { return TdbSessSetSettings(h, true, false, true, 5); }},
      {"SetLogLevel", [](int16_t h) { return TdbSessSetLogLevel(h, 0); }},
      {"OpenDb", [](int16_t h) { return TdbSessOpenDb(h, u"/", u"", u"", 0, 0); }},
      {"CloseDb", [](int16_t h) { return TdbSessCloseDb(h); }},
      {"GetLastError", [](int16_t h) { return TdbSessGetLastError(h, nullptr, nullptr, 0); }},
      {"GetDbInfo", [](int16_t h) { return TdbSessGetDbInfo(h, nullptr); }},
      {"DeleteDatabase", [](int16_t h) { return TdbSessDeleteDatabase(h, u"", u""); }},
      {"ExistsTable", [](int16_t h) { return TdbSessExistsTable(h, u"t"); }},
      {"CloseUnneededTables", [](int16_t h) { return TdbSessCloseUnneededTables(h); }},
      {"RemoveTable", [](int16_t h) { return TdbSessRemoveTable(h, u"t"); }},
      {"EndTransaction", [](int16_t h) { return TdbSessEndTransaction(h); }},
      {"CompressDatabase", [](int16_t h) { return TdbSessCompressDatabase(h); }},
      {"RegisterModifications", [](int16_t h) { return TdbSessRegisterModifications(h); }},
  };
  const std::vector<std::pair<const char*, std::function<int16_t(int16_t)>>> openDatabase = {
      {"SetSystemSettings", [](int16_t h) { return TdbSessSetSystemSettings(h, 4096, 1024); }},
      {"GetIsolationLevel", [](int16_t h) { return TdbSessGetIsolationLevel(h); }},
      {"IsSingleFile", [](int16_t h) { return TdbSessIsSingleFile(h); }},
      {"GetTableNames",
       [](int16_t h) { return static_cast<int16_t>(TdbSessGetTableNames(h, nullptr, 0)); }},
      {"DeleteTable", [](int16_t h) { return TdbSessDeleteTable(h, u"t", u""); }},
      {"RenameTable", [](int16_t h) { return TdbSessRenameTable(h, u"t", u"u", u""); }},
      {"BeginTransaction", [](int16_t h) { return TdbSessBeginTransaction(h); }},
      {"CancelTransaction", [](int16_t h) { return TdbSessCancelTransaction(h); }},
  };
  // The bad handles are zero, a negative value, the free handle after closed's, and 101, beyond
  // the 100 slots.
  for (int16_t bad : {int16_t(0), int16_t(-1), int16_t(closed.Hdl() + 1), int16_t(101)}) {
    for (const auto& [name, op] : anySession) EXPECT_EQ(op(bad), -105) << name << " " << bad;
    for (const auto& [name, op] : openDatabase) EXPECT_EQ(op(bad), -105) << name << " " << bad;
  }
  // Operations that need an open database give -105 also for a live session that has none.
  for (const auto& [name, op] : openDatabase) EXPECT_EQ(op(closed.Hdl()), -105) << name;
  // Without a database these find nothing to do.
  EXPECT_EQ(TdbSessExistsTable(closed.Hdl(), u"t"), 0);
  EXPECT_EQ(TdbSessEndTransaction(closed.Hdl()), 0);
  EXPECT_EQ(TdbSessRegisterModifications(closed.Hdl()), 0);
  TTdbDatabaseInfo info{};
  // Without a database the info reports management level 0 and encryption method 1.
  EXPECT_EQ(TdbSessGetDbInfo(closed.Hdl(), &info), 0);
  EXPECT_EQ(info.ManagementLevel, 0);
  EXPECT_EQ(info.EncryptionMethod, 1);
  EXPECT_EQ(closed.Local().FServices->DefBlobBlockSize, 512);
}

TEST(SessionInterface, NetParamsTakeStationDirectoriesAndAFullLengthName) {
  tdbtest::TempDir dir;
  Session s;
  TTdbNetParams p{};
  // A session's defaults are NetDirs "AUTO", station name "Undefined" and a server time-out of
  // 20000.
  ASSERT_EQ(TdbSessGetDefaultNetParams(s.Hdl(), &p), 0);
  EXPECT_EQ(std::u16string(p.NetDirs), u"AUTO");
  EXPECT_EQ(std::u16string(p.StationName), u"Undefined");
  EXPECT_EQ(p.ServerTimeout, 20000);

  // 41 characters fill the field with no room for a terminator.
  const std::u16string name = u"user-Haupt (a-computer-name-that-is-long)";
  ASSERT_EQ(name.size(), 41u);
  std::copy(name.begin(), name.end(), p.StationName);
  p.ReadOnlyDirs[0] = u'X';  // right behind the name: must not be read as part of it
  p.StationNo = 12345;
  // p was zeroed by its braces, so whatever the copy leaves unwritten stays zero.
  const std::u16string priv = U16(dir.File("priv"));
  std::copy(priv.begin(), priv.end(), p.PrivateDir);
  ASSERT_EQ(TdbSessSetNetParams(s.Hdl(), &p), 0);

  const TTdbServices& sv = *s.Local().FServices;
  EXPECT_EQ(sv.FIDName, name);
  // The station number given here replaces the random one and also becomes the connection id.
  EXPECT_EQ(sv.FStation, 12345u);
  EXPECT_EQ(s.Local().FConnectionId, 12345);
  // FGetCD is taken from ReadOnlyDirs, so "X" shows the name was not read on into that field;
  // FNetDrv comes from NetDirs.
  EXPECT_EQ(sv.FGetCD, u"X");
  EXPECT_EQ(sv.FNetDrv, u"AUTO");
  // The private folder gets a trailing separator and is created on disk.
  EXPECT_EQ(sv.FPrivateDir, priv + kSep);
  EXPECT_TRUE(fs::is_directory(dir.File("priv")));

  // An empty private folder falls back to the platform's temporary path.
  p.PrivateDir[0] = 0;
  ASSERT_EQ(TdbSessSetNetParams(s.Hdl(), &p), 0);
  EXPECT_EQ(sv.FPrivateDir, plat::TempPath());
}

// Only the address of this callback is compared; it is never called here.
int16_t NoPassword(int16_t, const char16_t*, char16_t*) { return 1; }

TEST(SessionInterface, SettingsAndCallbackAreStored) {
  tdbtest::TempDir dir;
  Session s;
  const TTdbServices& sv = *s.Local().FServices;
  ASSERT_EQ(TdbSessSetSettings(s.Hdl(), true, true, false, 2500), 0);
  EXPECT_TRUE(sv.FCaseSensitive);
  EXPECT_FALSE(sv.FAutoCreateIndexes);
  EXPECT_EQ(sv.FLockingTimeout, 2500);
  ASSERT_EQ(TdbSessSetPasswordCallback(s.Hdl(), NoPassword), 0);
  EXPECT_EQ(sv.FPasswordCallback, &NoPassword);

  // System settings need an open database (they are in the openDatabase list above), so the folder
  // is opened first. A directory database is not single-file, so IsSingleFile gives 0.
  ASSERT_EQ(s.Open(U16(dir.Str())), 0);
  ASSERT_EQ(TdbSessSetSystemSettings(s.Hdl(), 2048, 1024), 0);
  EXPECT_EQ(sv.DefIndPageSize, 2048);
  EXPECT_EQ(sv.DefBlobBlockSize, 1024);
  EXPECT_EQ(TdbSessGetIsolationLevel(s.Hdl()), 0);
  EXPECT_EQ(TdbSessIsSingleFile(s.Hdl()), 0);
}

TEST(SessionInterface, UncreatableLogStillSucceedsWithReason3) {
  tdbtest::TempDir dir;
  Session s;
  // Set directly, without SetNetParams, so the folder is not created and the log file cannot be
  // made.
  s.Local().FServices->FPrivateDir = U16(dir.File("gone")) + kSep;
  // The call still returns 0, but it records reason -3 and the log level stays at 0.
  EXPECT_EQ(TdbSessSetLogLevel(s.Hdl(), 4), 0);
  EXPECT_EQ(s.LastReason(), -3);
  EXPECT_EQ(s.Local().FServices->LogLevel(), 0);
}

class OpenDatabase : public ::testing::Test {
 protected:
  // The database folder Kunde is made inside the temporary folder; FFolder holds its path without
  // a trailing separator.
  OpenDatabase() {
    fs::create_directory(FDir.File("Kunde"));
    FFolder = U16(FDir.File("Kunde"));
  }
  // A directory database's control file is named after its folder, with the extension .tdbd.
  std::string ControlFile() const { return FDir.File("Kunde/Kunde.tdbd"); }

  tdbtest::TempDir FDir;
  std::u16string FFolder;
  // Declared after FDir, so it is destroyed first: the session is deleted before the temporary
  // folder goes.
  Session FSession;
};

TEST_F(OpenDatabase, DirectoryGetsOneControlFileWithOrWithoutTrailingSeparator) {
  for (const std::u16string& loc : {FFolder, FFolder + kSep}) {
    ASSERT_EQ(FSession.Open(loc), 0);
    EXPECT_TRUE(FSession.Local().GetIsOpen());
    EXPECT_EQ(tdbtest::ReadFileBytes(ControlFile()),
              "Tdb database control file for directory-based database");
    EXPECT_EQ(Listing(FDir.Path() / "Kunde"), std::vector<std::string>{ControlFile()});
    ASSERT_EQ(TdbSessCloseDb(FSession.Hdl()), 0);
    EXPECT_FALSE(FSession.Local().GetIsOpen());
    // Removing the control file makes the second pass show it is created again, with the same
    // content, when the location ends in a separator.
    fs::remove(ControlFile());
  }
}

TEST_F(OpenDatabase, SecondOpenLeavesTheControlFileAlone) {
  ASSERT_EQ(FSession.Open(FFolder), 0);
  ASSERT_EQ(TdbSessCloseDb(FSession.Hdl()), 0);
  tdbtest::WriteFileBytes(ControlFile(), "changed by someone");
  // An existing control file is neither rewritten nor checked for its content.
  ASSERT_EQ(FSession.Open(FFolder), 0);
  EXPECT_EQ(tdbtest::ReadFileBytes(ControlFile()), "changed by someone");
}

TEST_F(OpenDatabase, LocationNamingATableFileOpensItsDirectory) {
  // The file's bytes do not matter; only its existence in the folder does.
  tdbtest::WriteFileBytes(FDir.File("Kunde/personen.dat"), std::string(64, '\x11'));
  ASSERT_EQ(FSession.Open(FFolder + kSep + u"personen.dat"), 0);
  // The catalog's location is the folder itself, without a separator or the file name.
  EXPECT_EQ(FSession.Local().FCatalog->FLocation, FFolder);
  EXPECT_EQ(TdbSessIsSingleFile(FSession.Hdl()), 0);
  EXPECT_TRUE(fs::exists(ControlFile()));
}

TEST_F(OpenDatabase, MissingLocationGives58WithReason37AndCreatesNothing) {
  struct Case {
    std::u16string Location;
    std::u16string Reported;  // path named by reason 37
  };
  const std::u16string gone = U16(FDir.File("gone"));
  // A location ending in a separator and one without are both reported with ".tdbd" added; a
  // location naming a file is reported as it stands, whether or not its folder exists.
  const Case cases[] = {
      {gone + kSep, gone + kSep + u".tdbd"},
      {gone, gone + u".tdbd"},
      {U16(FDir.File("x.dat")), U16(FDir.File("x.dat"))},
      {gone + kSep + u"x.dat", gone + kSep + u"x.dat"},
  };
  const auto before = Listing(FDir.Path());
  for (const Case& c : cases) {
    EXPECT_EQ(FSession.Open(c.Location), -58) << std::string(c.Location.begin(), c.Location.end());
    std::u16string msg;
    EXPECT_EQ(FSession.LastReason(&msg), -37);
    EXPECT_NE(msg.find(u"\"" + c.Reported + u"\""), std::u16string::npos);
    EXPECT_FALSE(FSession.Local().GetIsOpen());
    // -105 shows that no database was left open.
    EXPECT_EQ(TdbSessGetIsolationLevel(FSession.Hdl()), -105);
  }
  // The unchanged listing shows that no failed open created a folder or a control file.
  EXPECT_EQ(Listing(FDir.Path()), before);
}

TEST_F(OpenDatabase, ComponentsSeeTheRecordedReasonOfAFailedOpen) {
  ASSERT_EQ(FSession.Open(U16(FDir.File("gone"))), -58);
  try {
    // RaiseTdbError builds its exception from the reason and message the failed open recorded in
    // the session.
    RaiseTdbError(FSession.Hdl(), u"Connect", -58);
  } catch (const ETdbError& e) {
    EXPECT_EQ(e.TdbError(), -58);
    EXPECT_EQ(e.Reason(), -37);
    EXPECT_NE(e.Message().find(u"File not found or access denied"), std::u16string::npos);
  }
}

TEST_F(OpenDatabase, RelativeLocationsRaise191) {
  for (const std::u16string& loc :
       {std::u16string(u"Kunde"), std::u16string(u"Kunde.tdbd"), u"Daten" + kSep + u"Kunde"}) {
    try {
      FSession.Open(loc);
      ADD_FAILURE() << "no exception";
    } catch (const ETdbEngine& e) {
      // Relative locations throw an ETdbEngine with the positive code 191 rather than returning a
      // negative code, and its message quotes the location.
      EXPECT_EQ(e.FCode, 191);
      EXPECT_NE(e.Message().find(u"\"" + loc + u"\""), std::u16string::npos);
    }
    EXPECT_FALSE(FSession.Local().GetIsOpen());
  }
}

TEST_F(OpenDatabase, DamagedContainerFileIsNotFound) {
  // A container begins with its magic number; the rest of this header is void.
  tdbtest::WriteFileBytes(FDir.File("Kunde.tdbd"),
                          std::string("\x81\x75\xE4\x39", 4) + std::string(8188, '\0'));
  EXPECT_EQ(FSession.Open(U16(FDir.File("Kunde.tdbd"))), -58);
  std::u16string msg;
  EXPECT_EQ(FSession.LastReason(&msg), -37);
  EXPECT_NE(msg.find(u"Kunde.tdbd"), std::u16string::npos);
  EXPECT_FALSE(FSession.Local().GetIsOpen());
}

TEST_F(OpenDatabase, SessionsShareTheFolderFileSystemUntilTheLastCloses) {
  Session other;
  ASSERT_EQ(FSession.Open(FFolder), 0);
  ASSERT_EQ(other.Open(FFolder), 0);
  TTdbServices& a = *FSession.Local().FServices;
  TTdbServices& b = *other.Local().FServices;
  // Both sessions get the same OS file system for the folder, and for a directory database it also
  // serves the data files; each session has its own lock file system, based at the folder.
  EXPECT_EQ(a.FOSFileSystem, b.FOSFileSystem);
  EXPECT_EQ(a.FDataFileSystem, a.FOSFileSystem);
  EXPECT_NE(a.FLockFileSystem.get(), b.FLockFileSystem.get());
  EXPECT_EQ(a.FLockFileSystem->BaseDirectory(), FFolder);

  ASSERT_EQ(TdbSessCloseDb(FSession.Hdl()), 0);
  // Closing clears this session's pointers, but the folder stays registered while the other
  // session has it open.
  EXPECT_EQ(a.FDataFileSystem, nullptr);
  EXPECT_EQ(a.FLockFileSystem, nullptr);
  EXPECT_TRUE(Registered(FFolder));
  // Deleting an open session closes its database.
  ASSERT_EQ(TdbSessDelete(other.Hdl()), 0);
  EXPECT_FALSE(Registered(FFolder));
}

TEST_F(OpenDatabase, ReopeningElsewhereGivesTheFirstFolderBack) {
  fs::create_directory(FDir.File("Andere"));
  ASSERT_EQ(FSession.Open(FFolder), 0);
  ASSERT_EQ(FSession.Open(U16(FDir.File("Andere"))), 0);
  // Opening a new location closes the first database, so its folder leaves the registry.
  EXPECT_FALSE(Registered(FFolder));
  EXPECT_TRUE(fs::exists(FDir.File("Andere/Andere.tdbd")));
}

TEST_F(OpenDatabase, OpenAttributesReachTheCatalog) {
  // The fifth argument becomes the cache size and the fourth the key; the four attribute bits set
  // four catalog flags.
  ASSERT_EQ(TdbSessOpenDb(FSession.Hdl(), FFolder.c_str(), u"", u"geheim", 1234, 1 | 2 | 4 | 8), 0);
  const TTdbCatalogBase& cat = *FSession.Local().FCatalog;
  EXPECT_EQ(cat.FKey, u"geheim");
  EXPECT_EQ(cat.FCacheSize, 1234);
  EXPECT_TRUE(cat.FReadOnly && cat.FExclusive && cat.FDeepFlush && cat.FSharedReadOnly);
  // cat is read again after this open, so the test relies on the session keeping the same catalog
  // object. Bit 2 alone sets only FExclusive and clears the other three flags.
  ASSERT_EQ(FSession.Open(FFolder, 2), 0);
  EXPECT_TRUE(cat.FExclusive);
  EXPECT_FALSE(cat.FReadOnly || cat.FDeepFlush || cat.FSharedReadOnly);
}

// A catalog whose open fails: the reason stays recorded and the folder is
// given back.
class FailingCatalog : public TTdbCatalogBase {
 public:
  using TTdbCatalogBase::TTdbCatalogBase;
  int16_t FReason = 38;
  // Throws from inside the open with whatever reason the test set, so each step the session takes
  // after a failed catalog open can be checked.
  void OpenCatalog() override { throw ETdbEngine(FReason, u"sys_UserTables"); }
};
class FailingSession : public TTdbLocalSession {
 protected:
  // The session builds its catalog through this factory, so Initialize gives it a FailingCatalog.
  std::unique_ptr<TTdbCatalogBase> CreateCatalog() override {
    return std::make_unique<FailingCatalog>(*FServices);
  }
};

TEST_F(OpenDatabase, CatalogFailureIsRecordedAndGivesTheFilesBack) {
  FailingSession s;
  ASSERT_EQ(s.Initialize(99), 0);
  for (int16_t reason : {int16_t(38), int16_t(130)}) {
    // The cast holds because CreateCatalog built a FailingCatalog.
    static_cast<FailingCatalog&>(*s.FCatalog).FReason = reason;
    s.FCatalog->FLocation = FFolder;
    // OpenDb returns the negated reason, while the services record it as a positive last error
    // code; the lock file system is dropped and the folder leaves the registry.
    EXPECT_EQ(s.OpenDb(), -reason);
    EXPECT_EQ(s.FServices->FLastErrorCode, reason);
    EXPECT_FALSE(s.GetIsOpen());
    EXPECT_EQ(s.FServices->FLockFileSystem, nullptr);
    EXPECT_FALSE(Registered(FFolder));
  }
}

}  // namespace

namespace {

class CreateDatabase : public ::testing::Test {
 protected:
  int16_t Create(int16_t Type, const std::u16string& Name, int16_t Managed = 0) {
    // The last two arguments are passed as 0 and an empty string on every call.
    return TdbSessCreateDatabase(FSession.Hdl(), Type, Name.c_str(), Managed, 0, u"");
  }
  tdbtest::TempDir FDir;
  Session FSession;
};

TEST_F(CreateDatabase, DirectoryIsMadeWithItsParentsAndMayExist) {
  const std::u16string deep = U16(FDir.File("a/b/Kunde"));
  EXPECT_EQ(Create(0, deep), 0);
  EXPECT_TRUE(fs::is_directory(FDir.File("a/b/Kunde")));
  EXPECT_EQ(Create(0, deep), 0);
  // Creating twice succeeds; the second time the folder already exists.
  EXPECT_TRUE(fs::is_empty(FDir.File("a/b/Kunde")));  // the control file comes with the first open
  tdbtest::WriteFileBytes(FDir.File("file"), "x");
  // A path running through a regular file cannot become a directory, so -54.
  EXPECT_EQ(Create(0, U16(FDir.File("file/Kunde"))), -54);
}

TEST_F(CreateDatabase, SingleFileDatabaseIsANewContainer) {
  EXPECT_EQ(Create(1, U16(FDir.File("neu/Kunde"))), 0);
  // The new container sits beside the given name with ".tdbd" added and is 8192 + 109 bytes long.
  EXPECT_EQ(fs::file_size(FDir.File("neu/Kunde.tdbd")), 8192u + 109u);
  EXPECT_EQ(FSession.Open(U16(FDir.File("neu/Kunde"))), 0);
  EXPECT_EQ(TdbSessIsSingleFile(FSession.Hdl()), 1);
  // The database is closed before the next create, which is refused while one is open.
  FSession.Local().CloseDb();
  tdbtest::WriteFileBytes(FDir.File("da.tdbd"), "x");
  // Clearing first means the reason 0 below shows that the refusal recorded nothing.
  FSession.Local().FServices->ClearLastError();
  EXPECT_EQ(Create(1, U16(FDir.File("da"))), -54);  // exists: refused before anything else
  EXPECT_EQ(FSession.LastReason(), 0);
}

TEST_F(CreateDatabase, ManagedDatabaseGetsItsSystemTablesAndOpensManaged) {
  const std::u16string loc = U16(FDir.File("verwaltet"));
  ASSERT_EQ(Create(0, loc, 1), 0);
  // Creating a managed database leaves the session closed and keeps no folder registered.
  EXPECT_FALSE(FSession.Local().GetIsOpen());
  EXPECT_FALSE(Registered(loc));
  EXPECT_TRUE(fs::exists(FDir.File("verwaltet/sys_UserTables.tdbt")));
  EXPECT_TRUE(fs::exists(FDir.File("verwaltet/sys_UserColumns.tdbt")));

  TTdbDatabaseInfo info{};
  ASSERT_EQ(TdbSessGetDbInfo(FSession.Hdl(), &info), 0);
  EXPECT_EQ(info.ManagementLevel, 0);  // nothing open yet
  EXPECT_EQ(info.EncryptionMethod, 1);
  ASSERT_EQ(FSession.Open(loc), 0);
  ASSERT_EQ(TdbSessGetDbInfo(FSession.Hdl(), &info), 0);
  // Management level 1 shows only once the database is open.
  EXPECT_EQ(info.ManagementLevel, 1);
  EXPECT_EQ(info.EncryptionMethod, 1);
  // The system tables are no user tables.
  char16_t names[64];
  EXPECT_EQ(TdbSessGetTableNames(FSession.Hdl(), names, 63), 0);
}

TEST_F(CreateDatabase, RefusedWhileADatabaseIsOpen) {
  ASSERT_EQ(FSession.Open(U16(FDir.Str())), 0);
  // Creating while a database is open throws rather than returning a code, and nothing is made on
  // disk.
  EXPECT_THROW(Create(0, U16(FDir.File("x"))), Exception);
  EXPECT_FALSE(fs::exists(FDir.File("x")));
}

}  // namespace
