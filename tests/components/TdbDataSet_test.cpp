// The database component: connecting to a folder, the settings it passes,
// refused changes, the registry and the password callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/TdbDataSet.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using namespace tdb::ds;

namespace {

// Converts the UTF-8 paths of the temporary folders into the UTF-16 strings that the component
// setters take.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// The message of what F raises, or "no exception".
template <typename E, typename F>
std::string Raised(F&& Fn) {
  // Only exceptions of type E are caught and turned into their message; any other type leaves the
  // lambda and fails the test, so each call checks the exception's type as well as its text.
  try {
    Fn();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

// A fresh component is not connected, so these checks read the values it is constructed with, with
// no engine session behind them.
TEST(TdbDatabase, StartsWithTheDocumentedDefaults) {
  TTdbDatabase db;
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Handle(), 0);
  EXPECT_EQ(db.Location(), u"");
  EXPECT_EQ(db.IndexPageSize(), 4096);
  EXPECT_EQ(db.BlobBlockSize(), 512);
  EXPECT_EQ(db.CacheSizeKB, 40960);
  EXPECT_EQ(db.LockingTimeout, 20000);
  EXPECT_FALSE(db.CaseSensitive());
  EXPECT_FALSE(db.CaretSwitch());
  EXPECT_TRUE(db.AutoCreateIndexes());
  EXPECT_FALSE(db.Exclusive());
  EXPECT_FALSE(db.ReadOnly());
  EXPECT_EQ(db.FlushMode(), tfmDefault);
  EXPECT_EQ(db.DatabaseType(), dbtDirectory);
  EXPECT_FALSE(db.OnPassword);
  EXPECT_EQ(db.TableDefs().Count(), 0);
  db.SetName(u"Db1");
  EXPECT_EQ(db.DatabaseName(), u"Db1") << "an empty database name follows the component's name";
  // The first SetName filled the still empty database name. From then on the name is set and no
  // longer follows the component, so renaming leaves Db1.
  db.SetName(u"Db2");
  EXPECT_EQ(db.DatabaseName(), u"Db1");
}

TEST(TdbDatabase, ConnectsToAFolderTakesTheServerDefaultAndDisconnects) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  db.SetName(u"ConnectDb");
  db.SetLocation(U(dir.Str()));
  db.ConnectionName = u"anna-Haupt (PC01)";
  std::vector<std::string> events;
  db.BeforeConnect = [&](TCustomConnection&) { events.push_back("before connect"); };
  db.AfterConnect = [&](TCustomConnection&) { events.push_back("after connect"); };
  db.BeforeDisconnect = [&](TCustomConnection&) { events.push_back("before disconnect"); };
  db.AfterDisconnect = [&](TCustomConnection&) { events.push_back("after disconnect"); };
  // Zero before the connect, so the 20000 seen afterwards comes from the engine's default filled
  // in while connecting.
  ASSERT_EQ(db.ServerTimeout, 0);
  db.SetConnected(true);
  ASSERT_TRUE(db.Connected());
  EXPECT_GT(db.Handle(), 0);
  EXPECT_EQ(db.ServerTimeout, 20000) << "0 takes the engine's default";
  EXPECT_NE(db.ConnectionId(), 0u);
  EXPECT_EQ(db.DatabaseType(), dbtDirectory);
  // Looks the engine session up by handle, so the test can see which settings the component handed
  // over: station name, station number, locking timeout and blob block size.
  TTdbLocalSession* s = TdbLocalSession(db.Handle());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->FServices->FIDName, u"anna-Haupt (PC01)") << "the connection is the station name";
  EXPECT_EQ(s->FServices->FStation, db.ConnectionId());
  EXPECT_EQ(s->FServices->FLockingTimeout, 20000);
  EXPECT_EQ(s->FServices->DefBlobBlockSize, 512);
  // Kept because Handle() drops to 0 on disconnect. The old value then proves the session itself
  // is gone, not just forgotten by the component.
  const int16_t hdl = db.Handle();
  db.SetConnected(false);
  EXPECT_EQ(db.Handle(), 0);
  EXPECT_EQ(TdbLocalSession(hdl), nullptr) << "the session is deleted";
  EXPECT_EQ(events, (std::vector<std::string>{"before connect", "after connect",
                                              "before disconnect", "after disconnect"}));
}

TEST(TdbDatabase, AMissingFolderFailsWithReason37AndLeavesNoSession) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  db.SetName(u"MissingDb");
  // The path ends in a separator and names no existing folder. The error message must quote it
  // exactly as given, separator included.
  const std::u16string loc = U(dir.File("nicht-da")) + plat::PathSeparator();
  db.SetLocation(loc);
  try {
    db.SetConnected(true);
    FAIL() << "connected to a missing folder";
  } catch (const ETdbError& e) {
    // The component's reason and the engine's own code differ here, so both are checked
    // separately.
    EXPECT_EQ(e.Reason(), -37);
    EXPECT_EQ(e.TdbError(), -58);
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Opening database \"" + plat::ToUtf8(loc) + "\": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("File not found or access denied"), std::string::npos) << msg;
  }
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Handle(), 0);
  // The retry read-only and exclusive failed too, so neither flag stays set.
  EXPECT_FALSE(db.ReadOnly());
  EXPECT_FALSE(db.Exclusive());
}

TEST(TdbDatabase, ADuplicateNameFailsNamingTheSecondComponent) {
  tdbtest::TempDir dir;
  TTdbDatabase a, b;
  a.SetName(u"ErsteDb");
  b.SetName(u"ZweiteDb");
  a.SetDatabaseName(u"Gemeinsam");
  b.SetDatabaseName(u"Gemeinsam");
  a.SetLocation(U(dir.Str()));
  b.SetLocation(U(dir.Str()));
  a.SetConnected(true);
  // Both components share the database name, yet the message names the second component, whose
  // connect failed.
  EXPECT_EQ(Raised<EDatabaseError>([&] { b.SetConnected(true); }),
            "Duplicate database name: \"ZweiteDb\"");
  EXPECT_FALSE(b.Connected());
  // Names differing in case are different at connect, but one for lookup.
  b.SetDatabaseName(u"gemeinsam");
  b.SetConnected(true);
  EXPECT_TRUE(b.Connected());
  // Lookup ignores case. With two connected components whose names differ only in case, it raises
  // rather than picking one.
  EXPECT_EQ(Raised<EDatabaseError>([&] { TTdbDatabase::FindDatabase(u"GEMEINSAM"); }),
            "Database name \"GEMEINSAM\" is not unique");
  // Disconnect first, because the name cannot change while connected, as the refusal test below
  // shows. After renaming, only the first component matches, and an unknown name gives nullptr
  // rather than an error.
  b.SetConnected(false);
  b.SetDatabaseName(u"Andere");
  EXPECT_EQ(TTdbDatabase::FindDatabase(u"GEMEINSAM"), &a);
  EXPECT_EQ(TTdbDatabase::FindDatabase(u"Keine"), nullptr);
}

TEST(TdbDatabase, SettingExclusiveAndReadOnlyToTheirValuesWhileConnected) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  db.SetName(u"FlagsDb");
  db.SetLocation(U(dir.Str()));
  db.SetConnected(true);
  db.SetExclusive(false);
  EXPECT_TRUE(db.Connected()) << "an unchanged Exclusive keeps the connection";
  // ReadOnly differs from Exclusive here: setting it to the same value still drops the session, so
  // the next step must reconnect before testing a real change.
  db.SetReadOnly(false);
  EXPECT_FALSE(db.Connected()) << "ReadOnly disconnects even when unchanged";
  db.SetConnected(true);
  db.SetExclusive(true);
  EXPECT_FALSE(db.Connected()) << "a changed Exclusive disconnects first";
  EXPECT_TRUE(db.Exclusive());
}

TEST(TdbDatabase, RefusesChangesThatNeedTheSessionClosed) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  db.SetName(u"RefuseDb");
  db.SetLocation(U(dir.Str()));
  db.SetConnected(true);
  EXPECT_EQ(Raised<EDatabaseError>([&] { db.SetLocation(u"/x"); }),
            "Cannot change location while database is open");
  EXPECT_EQ(Raised<EDatabaseError>([&] { db.SetPrivateDir(u"/x"); }),
            "Cannot change private directory while database is open");
  EXPECT_EQ(Raised<EDatabaseError>([&] { db.SetDatabaseName(u"x"); }),
            "Cannot change the database name when connected");
  // The refused setter leaves the old location in place.
  EXPECT_EQ(db.Location(), U(dir.Str()));
  db.SetConnected(false);
  // CloseCachedTables needs a live session; when disconnected it raises instead of doing nothing.
  EXPECT_EQ(Raised<EDatabaseError>([&] { db.CloseCachedTables(); }),
            "Cannot perform this action on a disconnected database");
}

TEST(TdbDatabase, AStoredConnectedIsAppliedWhenLoadingEnds) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  // While loading, SetConnected only records the wish, because name and location may arrive later
  // in the stored order. EndLoading then connects with every property set.
  db.BeginLoading();
  db.SetConnected(true);  // read from the form before the location
  db.SetName(u"LoadedDb");
  db.SetLocation(U(dir.Str()));
  EXPECT_FALSE(db.Connected());
  db.EndLoading();
  EXPECT_TRUE(db.Connected());
}

TEST(TdbDatabase, GetTableNamesConnectsOnlyForTheCall) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  db.SetName(u"NamesDb");
  db.SetLocation(U(dir.Str()));
  // Prefilled with a stale entry, so the test proves the list is cleared before filling rather
  // than appended to.
  std::vector<std::u16string> names{u"alt"};
  db.GetTableNames(names);
  EXPECT_FALSE(db.Connected());
  EXPECT_TRUE(names.empty()) << "an empty folder has no tables";
  names = {u"alt"};
  db.GetTableNames(names, true);
  EXPECT_TRUE(names.empty()) << "with system tables the list is only cleared";
  EXPECT_FALSE(db.Connected());
}

TEST(TdbDatabase, ComposesTableOpenFlags) {
  struct Case {
    bool DbExclusive;
    TTdbFlushMode DbFlush;
    bool Exclusive;
    uint8_t Rights;
    TTdbFlushMode Flush;
    uint16_t Flags;
  };
  // Each row gives the database's Exclusive and FlushMode, then the table's own Exclusive, access
  // rights and flush mode, and the flag word OpenTableFlags must return for them.
  const Case cases[] = {
      {false, tfmDefault, false, 0, tfmDefault, 0xF8F0},
      {false, tfmDefault, false, kAllAccessRights, tfmDefault, 0xF8FF},
      {false, tfmDefault, false, tarEdit | tarIndex, tfmFast, 0xF8FA},
      {false, tfmDefault, true, 0, tfmDefault, 0xF9F0},
      {true, tfmDefault, false, 0, tfmDefault, 0xF9F0},
      {false, tfmSecure, false, 0, tfmDefault, 0xFAF0},
      {false, tfmSecure, false, 0, tfmFast, 0xF8F0},
      {false, tfmFast, false, tarAppend, tfmSecure, 0xFAF1},
  };
  for (const Case& c : cases) {
    // A fresh component per row keeps one row's settings out of the next; composing the flags
    // needs no connection.
    TTdbDatabase db;
    db.SetExclusive(c.DbExclusive);
    db.SetFlushMode(c.DbFlush);
    EXPECT_EQ(db.OpenTableFlags(c.Exclusive, c.Rights, c.Flush), c.Flags)
        << "db exclusive " << c.DbExclusive << " db flush " << int(c.DbFlush) << " exclusive "
        << c.Exclusive << " rights " << int(c.Rights) << " flush " << int(c.Flush);
  }
}

TEST(TdbDatabase, ThePasswordCallbackAsksTheDatabaseOfTheSession) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  db.SetName(u"PwDb");
  db.SetLocation(U(dir.Str()));
  db.SetConnected(true);
  std::u16string asked;
  db.OnPassword = [&](TComponent* Sender, const std::u16string& Table, std::u16string& Key,
                      bool& Retry) {
    // Called directly with a session handle, the callback finds the database owning that session
    // and calls its handler with no sender.
    EXPECT_EQ(Sender, nullptr);
    asked = Table;
    Key = std::u16string(100, u'k');
    Retry = true;
  };
  // 256 units hold the longest key the callback writes: the 100-unit key cut to 80, as checked
  // below, plus its terminator.
  char16_t buffer[256];
  // 0 follows a handler that supplied a key and set Retry; the calls below that yield 1 have no
  // handler or never set Retry.
  EXPECT_EQ(TTdbDatabase::EnginePasswordCallback(db.Handle(), u"personen", buffer), 0);
  EXPECT_EQ(asked, u"personen");
  EXPECT_EQ(std::u16string(buffer), std::u16string(80, u'k')) << "the key is cut at 80";

  // This handler gives a key but never sets Retry, and the callback reports 1.
  db.OnPassword = [](TComponent*, const std::u16string&, std::u16string& Key, bool&) {
    Key = u"nein";
  };
  EXPECT_EQ(TTdbDatabase::EnginePasswordCallback(db.Handle(), u"personen", buffer), 1);

  // Without a handler of its own the unit-wide one is asked.
  db.OnPassword = nullptr;
  // Neither the component nor the unit has a handler, so there is no one to ask and the result is
  // again 1.
  EXPECT_EQ(TTdbDatabase::EnginePasswordCallback(db.Handle(), u"personen", buffer), 1);
  SetUnitPasswordHandler([](TComponent*, const std::u16string&, std::u16string& Key, bool& Retry) {
    Key = u"geheim";
    Retry = true;
  });
  EXPECT_EQ(TTdbDatabase::EnginePasswordCallback(db.Handle(), u"personen", buffer), 0);
  EXPECT_EQ(std::u16string(buffer), u"geheim");
  // The unit handler is process-wide state, so it is cleared to keep later tests from being
  // answered by it.
  SetUnitPasswordHandler(nullptr);
}

TEST(TdbTable, AnEmptyTableNameRaisesBeforeTheDatabaseIsTouched) {
  tdbtest::TempDir dir;
  TTdbDatabase db;
  db.SetName(u"EmptyNameDb");
  db.SetLocation(U(dir.Str()));
  TTdbTable t;
  t.SetName(u"Tbl_Leer");
  t.SetDatabaseName(u"EmptyNameDb");
  // The message names the table component. Open raises before connecting, which the last check
  // confirms.
  EXPECT_EQ(Raised<EDatabaseError>([&] { t.Open(); }), "No table name defined for \"Tbl_Leer\".");
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(db.Connected()) << "nothing reached the engine";
}

TEST(TdbTable, PropertyRules) {
  TTdbTable t;
  EXPECT_EQ(t.Version(), u"6.1.15/8.2.0");
  // The setter is accepted but leaves the version unchanged.
  t.SetVersion(u"1.0");
  EXPECT_EQ(t.Version(), u"6.1.15/8.2.0");
  EXPECT_EQ(t.TableLevel(), 6);
  EXPECT_EQ(t.Capacity, 10000000);
  EXPECT_FALSE(t.Exclusive());
  EXPECT_FALSE(t.ReadOnly());
  EXPECT_EQ(t.FlushMode, tfmDefault);
  // Levels 1 and 6 are the ends of the accepted range; 0, 7 and -1 fall outside it and raise.
  for (int level : {1, 6}) {
    t.SetTableLevel(level);
    EXPECT_EQ(t.TableLevel(), level);
  }
  for (int level : {0, 7, -1}) EXPECT_THROW(t.SetTableLevel(level), EDatabaseError) << level;
  // Built from the platform separator so the check holds with either platform's separator.
  const std::u16string sep(1, plat::PathSeparator());
  t.SetDatabaseName(u"Ordner" + sep);
  EXPECT_EQ(t.DatabaseName(), u"Ordner") << "one trailing separator goes";
}

}  // namespace
