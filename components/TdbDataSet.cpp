/*
 * Connects table datasets to a database engine through sessions, relation handles and table
 * cursors. Each TTdbDatabase registers itself in a process-wide list under a mutex. The list
 * serves name lookup, automatic databases and the engine's static password and deletion callbacks,
 * which find their database by session handle. Connecting creates a session, sets its network
 * parameters, opens the database and then opens the declared tables. A dataset resolves or creates
 * its database, opens a relation and a cursor, and lays out its record buffer. Records then move
 * between engine and buffer on fetch, edit, insert, post and delete, with a 10-byte information
 * block kept behind each image.
 */
#include "components/TdbDataSet.h"

#include <algorithm>
#include <cstring>

#include "platform/Files.h"

namespace tdb::ds {

namespace {

// The database registry: every TTdbDatabase of the process.
std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
std::vector<TTdbDatabase*>& Registry() {
  // Holds raw pointers; each database adds itself in its constructor and removes itself in its
  // destructor, both under RegistryLock.
  static std::vector<TTdbDatabase*> list;
  return list;
}

std::mutex& UnitHandlerLock() {
  static std::mutex m;
  return m;
}
TTdbPasswordEvent& UnitHandler() {
  static TTdbPasswordEvent handler;
  return handler;
}
// Returns a copy taken under the lock, so callers run the handler without holding it.
TTdbPasswordEvent CurrentUnitHandler() {
  std::lock_guard<std::mutex> g(UnitHandlerLock());
  return UnitHandler();
}

// Only ASCII letters fold, so SameText treats "Abc" and "aBC" as equal but compares other
// characters exactly.
char16_t Lower(char16_t C) { return (C >= u'A' && C <= u'Z') ? static_cast<char16_t>(C + 32) : C; }

bool SameText(const std::u16string& A, const std::u16string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

// Text up to the first zero, at most Max characters.
std::u16string Fixed(const char16_t* Chars, size_t Max) {
  // Chars must hold a zero or at least Max characters; an unterminated 41-character name with Max
  // 41 yields all 41.
  size_t n = 0;
  while (n < Max && Chars[n] != 0) ++n;
  return std::u16string(Chars, n);
}

void CopyFixed(const std::u16string& Text, char16_t* Dest, size_t Max) {
  // Dest needs room for Max + 1 characters because the terminator goes at index n; a 50-character
  // text with Max 40 stores 40 characters and a zero at 40.
  const size_t n = std::min(Text.size(), Max);
  std::copy_n(Text.data(), n, Dest);
  Dest[n] = 0;
}

// Splits comma text: items separated by commas, an item in double quotes may
// hold commas and blanks ("" is one quote).
std::vector<std::u16string> SplitCommaText(const std::u16string& Text) {
  std::vector<std::u16string> out;
  size_t i = 0;
  // Example: a, "b,c" ,d gives a, b,c and d; a,,b gives an empty middle item; a trailing comma
  // adds no empty item.
  while (i < Text.size()) {
    while (i < Text.size() && Text[i] == u' ') ++i;
    if (i >= Text.size()) break;
    std::u16string item;
    if (Text[i] == u'"') {
      ++i;
      while (i < Text.size()) {
        if (Text[i] == u'"') {
          if (i + 1 < Text.size() && Text[i + 1] == u'"') {
            item += u'"';
            i += 2;
            continue;
          }
          // A lone quote closes the item, and the text after it up to the next comma is skipped,
          // so "ab"x gives ab.
          ++i;
          break;
        }
        item += Text[i++];
      }
      while (i < Text.size() && Text[i] != u',') ++i;
    } else {
      while (i < Text.size() && Text[i] != u',') item += Text[i++];
      while (!item.empty() && item.back() == u' ') item.pop_back();
    }
    out.push_back(item);
    if (i < Text.size() && Text[i] == u',') ++i;
  }
  return out;
}

// Link columns open their tables with the table; a chain of links deeper
// than this is refused rather than followed without end.
constexpr int kMaxLinkDepth = 32;
// Column count a table may report before its descriptions are fetched.
constexpr int32_t kMaxColumns = 4096;

int16_t Code16(int32_t Result) {
  // Keeps the sign of a 32-bit engine result for error reporting: -70000 becomes -32768.
  return static_cast<int16_t>(std::clamp<int32_t>(Result, INT16_MIN, INT16_MAX));
}

}  // namespace

void SetUnitPasswordHandler(TTdbPasswordEvent Handler) {
  // Serves every database without an OnPassword of its own; replaced under its lock so
  // CurrentUnitHandler never sees a half-written handler.
  std::lock_guard<std::mutex> g(UnitHandlerLock());
  UnitHandler() = std::move(Handler);
}

// ---------------------------------------------------------------------------
// Table definitions

void TTdbBaseTableDef::SetUseEditLocks(bool Value) {
  FUseEditLocks = Value;
  // Applied at once only when the owner is connected; otherwise DoConnect applies it after opening
  // the table.
  if (FOwner && FOwner->Connected()) FOwner->ApplyEditLocks(*this);
}

TTdbBaseTableDef& TTdbBaseTableDefs::AddTableDef(const std::u16string& Name) {
  // Names are not checked for duplicates; IndexOf and Find return the first match, compared
  // case-insensitively over ASCII.
  FItems.push_back(std::make_unique<TTdbBaseTableDef>(FOwner, Name));
  return *FItems.back();
}

int TTdbBaseTableDefs::IndexOf(const std::u16string& Name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i]->Name(), Name)) return static_cast<int>(i);
  return -1;
}

TTdbBaseTableDef* TTdbBaseTableDefs::Find(const std::u16string& Name) {
  const int i = IndexOf(Name);
  return i < 0 ? nullptr : FItems[static_cast<size_t>(i)].get();
}

// ---------------------------------------------------------------------------
// TTdbDatabase

TTdbDatabase::TTdbDatabase(TComponent* Owner) : FOwner(Owner) {
  std::lock_guard<std::mutex> g(RegistryLock());
  // Registered before it can connect, so DoConnect, FindDatabase and the engine callbacks can see
  // it.
  Registry().push_back(this);
}

TTdbDatabase::~TTdbDatabase() {
  FAutomatic = false;  // no self-destruction while closing
  try {
    SetConnected(false);
  } catch (...) {
    // A destructor cannot report; the session is gone either way below.
  }
  if (FSessionHdl > 0) {
    TdbSessDelete(FSessionHdl);
    FSessionHdl = 0;
  }
  // Removed last, under the lock, so callbacks stop finding this object before it is freed.
  std::lock_guard<std::mutex> g(RegistryLock());
  auto& r = Registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void TTdbDatabase::SetName(const std::u16string& Value) {
  TComponent::SetName(Value);
  // The component name becomes the database name only while none is set.
  if (FDatabaseName.empty()) FDatabaseName = Value;
}

void TTdbDatabase::CheckConnected() const {
  if (FSessionHdl <= 0)
    throw EDatabaseError(u"Cannot perform this action on a disconnected database");
}

void TTdbDatabase::SetDatabaseName(const std::u16string& Value) {
  if (Connected()) throw EDatabaseError(u"Cannot change the database name when connected");
  // With AutoDatabaseName on, the session number is appended: "Main" with number 2 becomes
  // "Main_2".
  FDatabaseName = FAutoDatabaseName ? TdbFormat(u"%s_%d", {Value, FSessionNumber}) : Value;
}

void TTdbDatabase::SetAutoDatabaseName(bool Value) {
  if (Value == FAutoDatabaseName) return;
  if (Connected()) throw EDatabaseError(u"Cannot change the database name when connected");
  if (!Value) {
    FAutoDatabaseName = false;
    return;
  }
  // Picks one above the highest number among the other registered databases: others with 0 and 2
  // give 3, and "Db" becomes "Db_3". Another database with the same owner is refused. Turning the
  // flag off leaves the suffixed name in place.
  int32_t highest = -1;
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (TTdbDatabase* db : Registry()) {
      if (db == this) continue;
      if (FOwner && db->FOwner == FOwner)
        throw EDatabaseError(
            u"Cannot enable AutoSessionName property with more than one session on a form or "
            u"data-module");
      highest = std::max(highest, db->FSessionNumber);
    }
  }
  FSessionNumber = highest + 1;
  FAutoDatabaseName = true;
  FDatabaseName = TdbFormat(u"%s_%d", {FDatabaseName, FSessionNumber});
}

void TTdbDatabase::SetLocation(const std::u16string& Value) {
  if (Connected()) throw EDatabaseError(u"Cannot change location while database is open");
  FLocation = Value;
}

void TTdbDatabase::SetPrivateDir(const std::u16string& Value) {
  if (Connected()) throw EDatabaseError(u"Cannot change private directory while database is open");
  FPrivateDir = Value;
}

void TTdbDatabase::SetExclusive(bool Value) {
  if (Value == FExclusive) return;
  // Takes effect only at the next connect, which is why the database disconnects first.
  SetConnected(false);
  FExclusive = Value;
}

void TTdbDatabase::SetReadOnly(bool Value) {
  // Disconnects even when the value is unchanged.
  SetConnected(false);
  FReadOnly = Value;
}

void TTdbDatabase::SetDatabaseType(TTdbDatabaseType Value) {
  if (Value == FDatabaseType) return;
  SetConnected(false);
  FDatabaseType = Value;
}

void TTdbDatabase::SendSystemSettings() {
  // While disconnected the values are only stored; DoConnect sends them after opening.
  if (!Connected()) return;
  CheckTdbError(TdbSessSetSystemSettings(FSessionHdl, FIndexPageSize, FBlobBlockSize), FSessionHdl,
                u"Setting system settings");
}

void TTdbDatabase::SendSettings() {
  if (!Connected()) return;
  CheckTdbError(TdbSessSetSettings(FSessionHdl, FCaseSensitive, FCaretSwitch, FAutoCreateIndexes,
                                   LockingTimeout),
                FSessionHdl, u"Setting session settings");
}

void TTdbDatabase::SetIndexPageSize(int32_t Value) {
  FIndexPageSize = Value;
  SendSystemSettings();
}

void TTdbDatabase::SetBlobBlockSize(int32_t Value) {
  FBlobBlockSize = Value;
  SendSystemSettings();
}

void TTdbDatabase::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  SendSettings();
}

void TTdbDatabase::SetCaretSwitch(bool Value) {
  if (Value == FCaretSwitch) return;
  FCaretSwitch = Value;
  SendSettings();
}

void TTdbDatabase::SetAutoCreateIndexes(bool Value) {
  if (Value == FAutoCreateIndexes) return;
  FAutoCreateIndexes = Value;
  SendSettings();
}

void TTdbDatabase::SetLogLevel(int32_t Value) {
  FLogLevel = Value;
  // Only the low 16 bits reach the engine, so 0x10005 sends 5.
  if (Connected()) TdbSessSetLogLevel(FSessionHdl, static_cast<int16_t>(Value & 0xFFFF));
}

void TTdbDatabase::Loaded() { TCustomConnection::Loaded(); }

void TTdbDatabase::DoConnect() {
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    // Names are compared exactly here, not case-insensitively as in FindDatabase, and only
    // connected databases count; the message names this component.
    for (TTdbDatabase* db : Registry())
      if (db != this && db->FDatabaseName == FDatabaseName && db->FSessionHdl > 0)
        throw EDatabaseError(TdbFormat(u"Duplicate database name: \"%s\"", {Name()}));
  }

  const int16_t hdl = TdbCreateSession(FLocation.c_str());
  CheckTdbError(hdl, 0, u"Connecting to database \"%s\"", {FLocation});
  // The handle is stored only after CheckTdbError accepts it.
  FSessionHdl = hdl;

  // Until the database is open a failure leaves no session behind.
  const auto dropSession = [this] {
    TdbSessDelete(FSessionHdl);
    FSessionHdl = 0;
  };
  try {
    TTdbNetParams params{};
    CheckTdbError(TdbSessGetDefaultNetParams(hdl, &params), hdl, u"Connecting to database \"%s\"",
                  {FLocation});
    params.NetDirs[0] = 0;
    CopyFixed(FPrivateDir, params.PrivateDir, 255);
    // The engine's station name holds 41 characters; a longer name is cut there.
    CopyFixed(ConnectionName.substr(0, 40), params.StationName, 40);
    // The station number the engine reports becomes the connection id.
    FConnectionId = params.StationNo;
    // A zero ServerTimeout adopts the engine default; any other value overrides it.
    if (ServerTimeout == 0)
      ServerTimeout = params.ServerTimeout;
    else
      params.ServerTimeout = ServerTimeout;
    CheckTdbError(TdbSessSetNetParams(hdl, &params), hdl, u"Connecting to database \"%s\"",
                  {FLocation});
    CheckTdbError(TdbSessSetPasswordCallback(hdl, &TTdbDatabase::EnginePasswordCallback), hdl,
                  u"Connecting to database \"%s\"", {FLocation});
    // The session keeps the sizes for its database; it answers -105 before
    // one is open, which changes nothing here.
    TdbSessSetSystemSettings(hdl, FIndexPageSize, FBlobBlockSize);

    uint16_t attrs = 0;
    if (FReadOnly) attrs |= kTdbOpenReadOnly;
    if (FExclusive) attrs |= kTdbOpenExclusive;
    if (FFlushMode == tfmSecure) attrs |= kTdbOpenDeepFlush;
    if (FSharedReadOnly) attrs |= kTdbOpenSharedReadOnly;
    int16_t r = TdbSessOpenDb(hdl, FLocation.c_str(), UserName.c_str(), Password.c_str(),
                              CacheSizeKB, attrs);
    // On result -58 for a non-exclusive open, the open is retried read-only and exclusive; success
    // switches both properties on, so later connects keep that mode.
    if (r == -58 && !FExclusive) {
      // A folder that refuses shared writing may still be read alone. A
      // connection left read-only by such a fallback needs it again for the
      // next folder on the same medium, or that one would stay unopened.
      r = TdbSessOpenDb(hdl, FLocation.c_str(), UserName.c_str(), Password.c_str(), CacheSizeKB,
                        attrs | kTdbOpenReadOnly | kTdbOpenExclusive);
      if (r == 0) {
        FReadOnly = true;
        FExclusive = true;
      }
    }
    // Any nonzero result raises, and the handler below drops the session before rethrowing.
    if (r != 0) RaiseTdbErrorFmt(hdl, u"Opening database \"%s\"", {FLocation}, r);
  } catch (...) {
    dropSession();
    throw;
  }

  // The settings the database was opened with: the sizes only count now.
  TdbSessSetSystemSettings(hdl, FIndexPageSize, FBlobBlockSize);
  TTdbDatabaseInfo info;
  CheckTdbError(TdbSessGetDbInfo(hdl, &info), hdl, u"Getting database information");
  // Read back from the opened database, these replace the values CreateDatabase would use.
  ManagementLevel = static_cast<TTdbManagementLevel>(info.ManagementLevel);
  EncryptionMethod = static_cast<TTdbEncryptionMethod>(info.EncryptionMethod);
  SendSettings();
  TdbSessSetLogLevel(hdl, static_cast<int16_t>(FLogLevel & 0xFFFF));
  // DatabaseType follows the opened database rather than the value set before connecting.
  FDatabaseType = TdbSessIsSingleFile(hdl) == 1 ? dbtSingleFile : dbtDirectory;

  // Each declared table opens with all access rights and gets its edit-lock setting; a failure
  // here raises outside the try above, so the session is not dropped.
  for (int i = 0; i < FTableDefs.Count(); ++i) {
    const TTdbBaseTableDef& def = FTableDefs[i];
    const int16_t rl =
        OpenRelation(def.Name(), u"", false, OpenTableFlags(false, kAllAccessRights, tfmDefault));
    if (rl < 1) RaiseTdbErrorFmt(hdl, u"Opening table \"%s\"", {def.Name()}, rl < 0 ? rl : -1);
    ApplyEditLocks(def);
  }
}

void TTdbDatabase::ApplyEditLocks(const TTdbBaseTableDef& Def) {
  const int16_t rl = TdbSessFindRltnHdl(FSessionHdl, Def.Name().c_str());
  // A zero handle is turned into -17 so it raises like an engine error; a positive handle passes
  // as success.
  CheckTdbError(rl > 0 ? int16_t{0} : (rl < 0 ? rl : int16_t{-17}), FSessionHdl,
                u"Setting table properties");
  CheckTdbError(TdbRltnActivateEditLocks(rl, Def.UseEditLocks()), FSessionHdl,
                u"Setting table properties");
}

void TTdbDatabase::DoDisconnect() {
  const bool automatic = FAutomatic;
  FAutomatic = false;  // closing its datasets must not free it meanwhile
  try {
    CloseDataSets();
  } catch (...) {
    // The flag is restored on both paths so an automatic database can still free itself later.
    FAutomatic = automatic;
    throw;
  }
  FAutomatic = automatic;
  // Neither result is checked, so the session is always deleted and the handle cleared.
  TdbSessCloseDb(FSessionHdl);
  TdbSessDelete(FSessionHdl);
  FSessionHdl = 0;
}

void TTdbDatabase::CloseDataSets() {
  // Walks backwards and rechecks the count, because closing a dataset can unregister it and shrink
  // the list.
  for (int i = DataSetCount() - 1; i >= 0; --i) {
    if (i >= DataSetCount()) continue;
    DataSets(i)->Close();
  }
}

void TTdbDatabase::DeleteDatabase() {
  if (Connected()) throw EDatabaseError(u"Cannot change the database name when connected");
  // Uses a temporary session deleted on both paths; refused while connected.
  const int16_t hdl = TdbCreateSession(FLocation.c_str());
  CheckTdbError(hdl, 0, u"Establishing session \"%s\"", {FLocation});
  try {
    const int16_t r = TdbSessDeleteDatabase(hdl, FLocation.c_str(), Password.c_str());
    if (r < 0) RaiseTdbErrorFmt(hdl, u"Deleting database \"%s\"", {FLocation}, r);
  } catch (...) {
    TdbSessDelete(hdl);
    throw;
  }
  TdbSessDelete(hdl);
}

void TTdbDatabase::RefreshDataSets() {
  CheckConnected();
  // The refreshes that follow act only on datasets in browse state.
  TdbSessRegisterModifications(FSessionHdl);
  for (int i = 0; i < DataSetCount(); ++i)
    if (auto* ds = dynamic_cast<TTdbDataSet*>(DataSets(i))) ds->RefreshCursor();
}

void TTdbDatabase::AddTable(const std::u16string& TableName) {
  CheckTdbError(TdbSessAddTable(FSessionHdl, TableName.c_str()), FSessionHdl, u"Adding table");
}

void TTdbDatabase::RemoveTable(const std::u16string& TableName) {
  CheckTdbError(TdbSessRemoveTable(FSessionHdl, TableName.c_str()), FSessionHdl, u"Removing table");
}

int16_t TTdbDatabase::OpenTable(const std::u16string& TableName, const std::u16string& Key,
                                bool Exclusive, uint8_t AccessRights, TTdbFlushMode FlushMode) {
  CheckConnected();
  const int16_t rl =
      OpenRelation(TableName, Key, false, OpenTableFlags(Exclusive, AccessRights, FlushMode));
  if (rl < 1) RaiseTdbErrorFmt(FSessionHdl, u"Opening table \"%s\"", {TableName}, rl < 0 ? rl : -1);
  return rl;
}

void TTdbDatabase::Compress() {
  CheckConnected();
  CheckTdbError(TdbSessCompressDatabase(FSessionHdl), FSessionHdl, u"Compressing database");
}

void TTdbDatabase::Backup(const std::u16string& Target, TTdbDatabaseType Type) {
  CheckTdbError(TdbSessBackupDatabase(FSessionHdl, static_cast<int16_t>(Type), Target.c_str()),
                FSessionHdl, u"Backing up database %s", {FLocation});
}

void TTdbDatabase::StartTransaction() {
  CheckConnected();
  CheckTdbError(TdbSessBeginTransaction(FSessionHdl), FSessionHdl, u"Starting transaction");
}

void TTdbDatabase::Commit() {
  CheckConnected();
  CheckTdbError(TdbSessEndTransaction(FSessionHdl), FSessionHdl, u"Committing transaction");
}

void TTdbDatabase::Rollback() {
  CheckConnected();
  CheckTdbError(TdbSessCancelTransaction(FSessionHdl), FSessionHdl, u"Rolling-back transaction");
}

bool TTdbDatabase::InTransaction() const {
  if (!Connected()) return false;
  const int16_t level = TdbSessGetIsolationLevel(FSessionHdl);
  CheckTdbError(level, FSessionHdl, u"Checking transaction state");
  // Any positive isolation level counts as an open transaction; a disconnected database reports
  // none.
  return level > 0;
}

void TTdbDatabase::GetPropertyDescriptions(std::vector<std::u16string>& List) {
  for (const char16_t* p : {u"AutoDatabaseName", u"Connected", u"DatabaseName", u"Location",
                            u"PrivateDir", u"Exclusive", u"ReadOnly", u"DatabaseType", u"FlushMode",
                            u"IndexPageSize", u"BlobBlockSize", u"AfterConnect", u"BeforeConnect",
                            u"AfterDisconnect", u"BeforeDisconnect", u"OnPassword"}) {
    const std::u16string name = p;
    // Each entry reads TTdbDataBase.<name>=<text>, and only DatabaseName has its own text.
    List.push_back(u"TTdbDataBase." + name + u"=" +
                   (name == u"DatabaseName" ? u"Name der Datenbank" : u"X"));
  }
}

void TTdbDatabase::CloseCachedTables() {
  CheckConnected();
  CheckTdbError(TdbSessCloseUnneededTables(FSessionHdl), FSessionHdl, u"Closing tables");
}

void TTdbDatabase::GetTableNames(std::vector<std::u16string>& List, bool SystemTables) {
  List.clear();
  // System tables are not listed; the list is only cleared.
  if (SystemTables) return;
  const bool wasConnected = Connected();
  // Connects just for this call and restores the disconnected state on both paths.
  if (!wasConnected) SetConnected(true);
  try {
    // The extra character beyond the 40960 passed keeps Fixed inside the buffer. Semicolons become
    // commas so names separated by either are split.
    std::vector<char16_t> buffer(40961, 0);
    const int32_t n = TdbSessGetTableNames(FSessionHdl, buffer.data(), 40960);
    // A negative result leaves the list empty.
    if (n >= 0) {
      std::u16string text = Fixed(buffer.data(), 40960);
      std::replace(text.begin(), text.end(), u';', u',');
      List = SplitCommaText(text);
    }
  } catch (...) {
    if (!wasConnected) SetConnected(false);
    throw;
  }
  if (!wasConnected) SetConnected(false);
}

void TTdbDatabase::CreateDatabase() {
  if (Connected()) throw EDatabaseError(u"Cannot change the database name when connected");
  // Uses a temporary session and the current DatabaseType, ManagementLevel and EncryptionMethod;
  // the session is deleted on both paths.
  const int16_t hdl = TdbCreateSession(FLocation.c_str());
  CheckTdbError(hdl, 0, u"Establishing session \"%s\"", {FLocation});
  int16_t r = 0;
  try {
    r = TdbSessCreateDatabase(hdl, static_cast<int16_t>(FDatabaseType), FLocation.c_str(),
                              static_cast<int16_t>(ManagementLevel),
                              static_cast<int16_t>(EncryptionMethod), Password.c_str());
    if (r < 0) RaiseTdbErrorFmt(hdl, u"Creating database \"%s\"", {FLocation}, r);
  } catch (...) {
    TdbSessDelete(hdl);
    throw;
  }
  TdbSessDelete(hdl);
}

TTdbDatabase* TTdbDatabase::FindDatabase(const std::u16string& Name) {
  std::lock_guard<std::mutex> g(RegistryLock());
  TTdbDatabase* found = nullptr;
  for (TTdbDatabase* db : Registry()) {
    // Matches case-insensitively; a second match raises instead of choosing one, and no match
    // returns null.
    if (!SameText(db->FDatabaseName, Name)) continue;
    if (found) throw EDatabaseError(TdbFormat(u"Database name \"%s\" is not unique", {Name}));
    found = db;
  }
  return found;
}

TTdbDatabase* TTdbDatabase::CreateAutomatic(const std::u16string& Name) {
  // Unowned and flagged automatic, so it frees itself when its last dataset unregisters; Name
  // serves as both database name and location.
  auto* db = new TTdbDatabase(nullptr);
  db->FAutomatic = true;
  db->FDatabaseName = Name;
  db->FLocation = Name;
  return db;
}

void TTdbDatabase::UnRegisterClient(TDataSet* DataSet) {
  TCustomConnection::UnRegisterClient(DataSet);
  // After this delete the caller must not touch the object.
  if (FAutomatic && DataSetCount() == 0) delete this;
}

uint16_t TTdbDatabase::OpenTableFlags(bool Exclusive, uint8_t AccessRights,
                                      TTdbFlushMode FlushMode) const {
  // The base bits are fixed. Access rights are masked with kAllAccessRights, 0x100 is added when
  // the call or the database is exclusive, and 0x200 for secure flushing, where tfmDefault defers
  // to the database mode. Example: rights 0, shared, default mode on a secure database gives
  // 0xFAF0.
  uint16_t flags = 0xF8F0;
  flags |= AccessRights & kAllAccessRights;
  if (Exclusive || FExclusive) flags |= 0x100;
  if (FlushMode == tfmSecure || (FlushMode == tfmDefault && FFlushMode == tfmSecure))
    flags |= 0x200;
  return flags;
}

namespace {

int16_t OpenRelationAt(TTdbDatabase& Db, const std::u16string& TableName, std::u16string Key,
                       bool Force, uint16_t Flags, int Depth);

// Opens the tables that the link columns of RltnHdl refer to.
void OpenLinkedTables(TTdbDatabase& Db, int16_t RltnHdl, const std::u16string& TableName,
                      const std::u16string& Key, bool Force, uint16_t Flags, int Depth) {
  // The temporary cursor only reads the column specs and is deleted before the nested opens.
  const int32_t tmp = TdbTableCreate(RltnHdl, u"CheckRelationOpen_Temp");
  if (tmp <= 0) return;
  std::vector<TTdbFieldSpec> specs;
  const int16_t n = TdbTableGetNumFields(tmp);
  // A count outside 1..kMaxColumns, or a failed spec read, leaves no columns to follow.
  if (n > 0 && n <= kMaxColumns) {
    specs.resize(static_cast<size_t>(n));
    if (TdbTableGetFieldSpecs(tmp, specs.data(), n) < 0) specs.clear();
  }
  TdbTableDelete(tmp);

  const size_t cut = TableName.find_last_of(u"/\\");
  // Linked names resolve against TableName's directory including its separator, so a link to items
  // from data/orders opens data/items.
  const std::u16string dir = cut == std::u16string::npos ? u"" : TableName.substr(0, cut + 1);
  for (const TTdbFieldSpec& s : specs) {
    if (s.FldType != 10 && s.FldType != 12) continue;
    const std::u16string linked = Fixed(s.SelectOrLink, 2001);
    if (linked.empty()) continue;
    const std::u16string path = dir + linked;
    // Relations already open are skipped, which also ends cycles between tables; results of the
    // nested opens are ignored.
    if (TdbSessFindRltnHdl(Db.Handle(), path.c_str()) > 0) continue;
    OpenRelationAt(Db, path, Key, Force, Flags, Depth + 1);
  }
}

int16_t OpenRelationAt(TTdbDatabase& Db, const std::u16string& TableName, std::u16string Key,
                       bool Force, uint16_t Flags, int Depth) {
  const int16_t sess = Db.Handle();
  const int16_t found = TdbSessFindRltnHdl(sess, TableName.c_str());
  // An open relation is returned before the depth check, so the depth limit only bounds new opens.
  if (found > 0) return found;
  if (Depth > kMaxLinkDepth) return -1;

  int16_t r = 0;
  for (;;) {
    // Result -2 gets one retry after closing cached tables. Result -12 clears the key and asks the
    // database's OnPassword, else the unit handler, and repeats while the handler sets retry,
    // using the key it supplied. Any other result ends the loop.
    r = TdbSessOpenTable(sess, TableName.c_str(), Key.c_str(), Flags, true, Force);
    if (r == -2) {
      Db.CloseCachedTables();
      r = TdbSessOpenTable(sess, TableName.c_str(), Key.c_str(), Flags, true, Force);
      break;
    }
    if (r != -12) break;
    Key.clear();
    bool retry = false;
    if (Db.OnPassword) {
      Db.OnPassword(&Db, TableName, Key, retry);
    } else if (const TTdbPasswordEvent unit = CurrentUnitHandler()) {
      unit(&Db, TableName, Key, retry);
    }
    if (!retry) break;
  }
  // Linked tables open with the key that succeeded for this one.
  if (r > 0) OpenLinkedTables(Db, r, TableName, Key, Force, Flags, Depth);
  return r;
}

}  // namespace

int16_t TTdbDatabase::OpenRelation(const std::u16string& TableName, std::u16string Key, bool Force,
                                   uint16_t Flags) {
  CheckConnected();
  // Recursion starts at depth 0; OpenRelationAt counts one level per link followed.
  return OpenRelationAt(*this, TableName, std::move(Key), Force, Flags, 0);
}

int16_t TTdbDatabase::EnginePasswordCallback(int16_t SessHdl, const char16_t* TableName,
                                             char16_t* Password) {
  TTdbPasswordEvent handler;
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (TTdbDatabase* db : Registry())
      if (db->FSessionHdl == SessHdl && db->OnPassword) {
        handler = db->OnPassword;
        break;
      }
  }
  // The handler runs outside the lock: it may well look up databases itself.
  if (!handler) handler = CurrentUnitHandler();
  // Returns 1 when no handler exists or it declines. Otherwise it copies up to 80 characters of
  // the key plus a terminator into Password and returns 0.
  if (!handler) return 1;
  std::u16string key;
  bool retry = false;
  handler(nullptr, TableName ? std::u16string(TableName) : std::u16string(), key, retry);
  if (!retry) return 1;
  if (Password) CopyFixed(key, Password, 80);
  return 0;
}

void TTdbDatabase::EngineTableCallback(int16_t SessHdl, int32_t TableHdl, int32_t DeletedRecordNo,
                                       int32_t MovedRecordNo) {
  // The lock is held for the whole walk, and std::mutex is not recursive, so code reached from
  // here must not take it again.
  std::lock_guard<std::mutex> g(RegistryLock());
  for (TTdbDatabase* db : Registry()) {
    if (db->FSessionHdl != SessHdl) continue;
    for (int i = 0; i < db->DataSetCount(); ++i) {
      auto* ds = dynamic_cast<TTdbDataSet*>(db->DataSets(i));
      if (ds && ds->FTableHdl == TableHdl) ds->RecordDeleted(DeletedRecordNo, MovedRecordNo);
    }
  }
}

// ---------------------------------------------------------------------------
// TTdbDataSet

TTdbDataSet::TTdbDataSet() = default;

TTdbDataSet::~TTdbDataSet() {
  try {
    // Closing first lets the cursor go before the database is released.
    Close();
  } catch (...) {
    // Nothing to report to from a destructor.
  }
  ReleaseDatabase();
}

std::u16string TTdbDataSet::Version() const {
  const int v = TdbGetVersion();
  // The first three parts are fixed; engine version v splits into thousands, hundreds and units,
  // so 1234 gives 1.2.4.
  return TdbFormat(u"%d.%d.%d/%d.%d.%d", {6, 1, 15, v / 1000, (v % 1000) / 100, v % 10});
}

void TTdbDataSet::SetDatabaseName(const std::u16string& Value) {
  if (Value == FDatabaseName) return;
  const bool wasActive = Active();
  if (wasActive) Close();
  // Let go before the name changes, so the next open resolves the new name.
  ReleaseDatabase();
  std::u16string name = Value;
  // One trailing platform separator is stripped; with / as separator, "data/" and "data" name the
  // same database.
  if (!name.empty() && name.back() == plat::PathSeparator()) name.pop_back();
  FDatabaseName = name;
  if (wasActive) Open();
}

void TTdbDataSet::ResolveDatabase() {
  if (!FDatabase) {
    FDatabase = TTdbDatabase::FindDatabase(FDatabaseName);
    if (!FDatabase) FDatabase = TTdbDatabase::CreateAutomatic(FDatabaseName);
  }
  // Connects on every call, also for a database found earlier.
  FDatabase->SetConnected(true);
}

TTdbDatabase* TTdbDataSet::Database() {
  ResolveDatabase();
  return FDatabase;
}

void TTdbDataSet::ReleaseDatabase() {
  TTdbDatabase* db = FDatabase;
  // Cleared first so the dataset never holds a pointer to a database freed inside
  // UnRegisterClient.
  FDatabase = nullptr;
  if (db) db->UnRegisterClient(this);  // an automatic database may free itself here
}

void TTdbDataSet::SetFiltered(bool Value) {
  // -1 marks the cached filtered count as unknown, so GetRecordCount scans again.
  if (Value && !Filtered()) FFilteredRecordCount = -1;
  TDataSet::SetFiltered(Value);
}

void TTdbDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  if (Filtered()) FFilteredRecordCount = -1;
  TDataSet::SetOnFilterRecord(std::move(Value));
}

TTdbDataSet::RecInfo TTdbDataSet::ReadInfo(const uint8_t* Buffer) const {
  RecInfo info{};
  const uint8_t* p = Buffer + FRecInfoOfs;
  // The 10-byte block holds the sequence number at 0, the bookmark flag at 4, the record number at
  // 5 and the deleted flag at 9. It is copied bytewise because its offset may be unaligned.
  std::memcpy(&info.SequenceNo, p, 4);
  info.BookmarkFlag = p[4];
  std::memcpy(&info.RecordNo, p + 5, 4);
  info.Deleted = p[9];
  return info;
}

void TTdbDataSet::WriteInfo(uint8_t* Buffer, const RecInfo& Info) const {
  uint8_t* p = Buffer + FRecInfoOfs;
  std::memcpy(p, &Info.SequenceNo, 4);
  p[4] = Info.BookmarkFlag;
  std::memcpy(p + 5, &Info.RecordNo, 4);
  p[9] = Info.Deleted;
}

int32_t TTdbDataSet::BufferRecordNo(const uint8_t* Buffer) const {
  return Buffer ? ReadInfo(Buffer).RecordNo : 0;
}

bool TTdbDataSet::BufferDeleted(const uint8_t* Buffer) const {
  return Buffer && ReadInfo(Buffer).Deleted != 0;
}

int32_t TTdbDataSet::GetRecordSize() { return FRecBufSize; }

void TTdbDataSet::ClearCalcFields(uint8_t* Buffer) {
  // Calculated fields sit directly behind the record image.
  if (Buffer && FCalcFieldsSize > 0) std::memset(Buffer + FRecordSize, 0, FCalcFieldsSize);
}

void TTdbDataSet::InternalInitRecord(uint8_t* Buffer) {
  // Caches are released while their index slots still hold values; afterwards both slots hold -1.
  ReleaseBufferCaches(Buffer);
  std::memset(Buffer, 0, FRecBufSize);
  const int32_t none = -1;
  std::memcpy(Buffer + FBlobCacheOfs, &none, 4);
  std::memcpy(Buffer + FRelationsOfs, &none, 4);
}

void TTdbDataSet::OpenCursorSteps() {
  FCanModify = TdbTableCanModify(FTableHdl) > 0;
  // Asked once: the deletion callback runs under the registry lock and calls no engine.
  FSequenced = TdbTableIsSequenced(FTableHdl) == 1;
  TdbTableSetChangeCallback(FTableHdl, &TTdbDatabase::EngineTableCallback);
  FDatabase->RegisterClient(this);
  // A bookmark is the 4-byte record number, as GetBookmarkData writes it.
  SetBookmarkSize(4);
  ReadFieldDefs();

  FTableLevel = TdbTableGetRltnVersion(FTableHdl);
  const int32_t size = TdbTableGetRecordSize(FTableHdl);
  // The buffer adds its own 18 bytes behind the image and counts in 16 bits.
  if (size <= 0 || size > 65535 - 18)
    RaiseTdbError(SessionHdl(), u"Opening table", size < 0 ? Code16(size) : int16_t{-100});
  FRecordSize = static_cast<uint16_t>(size);
  for (TTdbColumnSlice& c : FColumns) {
    c.Level = static_cast<int16_t>(FTableLevel);
    // A column that claims bytes outside the image reads as null.
    if (c.Offset + c.Size > FRecordSize) c.Size = 0;
  }
  // Record image, calculated fields, blob cache index, link cache index,
  // record information.
  const int32_t calc = CalcFieldsSize();
  if (FRecordSize + calc > 65535 - 18) RaiseTdbError(SessionHdl(), u"Opening table", int16_t{-100});
  FCalcFieldsSize = static_cast<uint16_t>(calc);
  FBlobCacheOfs = static_cast<uint16_t>(FRecordSize + calc);
  FRelationsOfs = static_cast<uint16_t>(FBlobCacheOfs + 4);
  FRecInfoOfs = static_cast<uint16_t>(FRelationsOfs + 4);
  FRecBufSize = static_cast<uint16_t>(FRecInfoOfs + 10);
  FFieldBuffer.assign(512, 0);
  FFilterUpdated = false;
  FFilteredRecordCount = -1;
}

void TTdbDataSet::CloseCursorSteps() {
  FFieldBuffer.clear();
  FFieldTypes.clear();
  FColumns.clear();
  FBlobInfoList.clear();
  FRelationInfoList.clear();
  // The cursor goes before the database is let go: an automatic database
  // disconnects when its last dataset leaves, which would orphan the handle.
  if (FTableHdl > 0) {
    TdbTableDelete(FTableHdl);
    FTableHdl = 0;
  }
  ReleaseDatabase();
}

void TTdbDataSet::InternalInitFieldDefs() {
  // Without an open cursor the current definitions stay as they are.
  if (FTableHdl > 0) ReadFieldDefs();
}

void TTdbDataSet::ReadFieldDefs() {
  FieldDefs().Clear();
  FFieldTypes.clear();
  FColumns.clear();
  const int16_t n = TdbTableGetNumFields(FTableHdl);
  if (n < 0) RaiseTdbError(SessionHdl(), u"Reading field definitions", n);
  // Counts above kMaxColumns raise -100 before any allocation.
  if (n > kMaxColumns) RaiseTdbError(SessionHdl(), u"Reading field definitions", -100);
  std::vector<TTdbFieldSpec> specs(static_cast<size_t>(n));
  if (n > 0) {
    const int16_t r = TdbTableGetFieldSpecs(FTableHdl, specs.data(), n);
    if (r < 0) RaiseTdbError(SessionHdl(), u"Reading field definitions", r);
  }
  for (int i = 0; i < n; ++i) {
    const TTdbFieldSpec& s = specs[static_cast<size_t>(i)];
    // Names are read up to 41 characters or the first zero.
    TFieldDef& d = FieldDefs().Add(Fixed(s.Name, 41));
    const TTdbDataType type = DataTypeOfEngineType(s.FldType);
    d.DataType = type;
    d.FieldType = FieldTypeOf(type);
    d.FieldNo = d.InitialFieldNo = i + 1;
    // Option bits: 0x01 read-only, 0x08 null byte, 0x20 nullable. An AutoInc column is required
    // when 0x40 is set; any other column is required when 0x20 is clear.
    d.ReadOnly = (s.Options & 0x01) != 0;
    d.Required = type == dtAutoInc ? (s.Options & 0x40) != 0 : (s.Options & 0x20) == 0;
    // A column that claims bytes outside the record is kept at zero width.
    d.Offset = static_cast<uint16_t>(s.InternalPosition);
    d.BufSize = static_cast<uint16_t>(s.InternalSize);
    switch (type) {
      case dtString:
      case dtWideString:
        d.Size = s.Param;
        break;
      case dtFloat:
      case dtTime:
        d.Precision = s.Param;
        break;
      case dtEnum:
        // Enum, link, relation and GUID columns get fixed display sizes; the first three also keep
        // their selection or link text.
        d.Size = 40;
        d.Specification = Fixed(s.SelectOrLink, 2001);
        break;
      case dtAutoInc:
        d.ReadOnly = true;
        break;
      case dtLink:
        d.Size = 255;
        d.Specification = Fixed(s.SelectOrLink, 2001);
        break;
      case dtRelation:
        d.Size = 8192;
        d.Specification = Fixed(s.SelectOrLink, 2001);
        break;
      case dtGuid:
        d.Size = 38;
        break;
      default:
        break;
    }
    FFieldTypes.push_back(type);
    TTdbColumnSlice c;
    // Only the low byte of the engine type is kept; Level is filled in by OpenCursorSteps.
    c.EngineType = static_cast<int16_t>(s.FldType & 0xFF);
    c.Offset = d.Offset;
    c.Size = d.BufSize;
    c.HasNullByte = (s.Options & 0x08) != 0;
    c.Nullable = (s.Options & 0x20) != 0;
    c.Param = s.Param;
    FColumns.push_back(c);
  }
}

TTdbDataType TTdbDataSet::FieldType(int FieldIndex) const {
  // at throws std::out_of_range for an index beyond the columns read.
  return FFieldTypes.at(static_cast<size_t>(FieldIndex));
}

std::vector<uint8_t> TTdbDataSet::FieldBytes(int FieldIndex) const {
  const TFieldDef& d = const_cast<TTdbDataSet*>(this)->FieldDefs()[FieldIndex];
  // In filter state the filter buffer is read; a slice reaching past the image yields an empty
  // vector.
  const uint8_t* buf = State() == TDataSetState::dsFilter ? FilterBuffer() : ActiveBuffer();
  if (!buf || d.Offset + d.BufSize > FRecordSize) return {};
  return std::vector<uint8_t>(buf + d.Offset, buf + d.Offset + d.BufSize);
}

void TTdbDataSet::SetFieldBytes(int FieldIndex, const std::vector<uint8_t>& Bytes) {
  if (State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert)
    throw EDatabaseError(u"Dataset not in edit or insert mode");
  const TFieldDef& d = FieldDefs()[FieldIndex];
  if (d.ReadOnly) throw EDatabaseError(TdbFormat(u"Field '%s' cannot be modified", {d.Name}));
  if (d.Offset + d.BufSize > FRecordSize) return;
  uint8_t* buf = ActiveBuffer();
  // The slice is zeroed first, so shorter input leaves a zero tail and longer input is cut:
  // BufSize 4 with bytes 01 02 stores 01 02 00 00.
  std::memset(buf + d.Offset, 0, d.BufSize);
  std::memcpy(buf + d.Offset, Bytes.data(), std::min<size_t>(Bytes.size(), d.BufSize));
}

void TTdbDataSet::InternalFirst() {
  TdbTableFirst(FTableHdl);
  // ootBOT makes the next gmNext call TdbTableFirst instead of moving by one.
  FOutOfTableState = ootBOT;
}

void TTdbDataSet::InternalLast() {
  // In insert state the cursor goes to record number 0 instead of the last record.
  if (State() == TDataSetState::dsInsert)
    TdbTableSetRecNo(FTableHdl, 0);
  else
    TdbTableLast(FTableHdl);
  FOutOfTableState = ootEOT;
}

TGetResult TTdbDataSet::FetchRaw(uint8_t* Buffer, TGetMode Mode, bool DoCheck) {
  int32_t r = 0;
  TGetResult result = TGetResult::grOK;
  switch (Mode) {
    case TGetMode::gmCurrent:
      r = TdbTableMoveBy(FTableHdl, 0);
      // -11 maps to grBOF when the state is before the first record, else to grEOF.
      if (r == -11)
        result = FOutOfTableState == ootBOT ? TGetResult::grBOF : TGetResult::grEOF;
      else if (r < 0)
        result = TGetResult::grError;
      break;
    case TGetMode::gmNext:
      r = FOutOfTableState == ootBOT ? TdbTableFirst(FTableHdl) : TdbTableMoveBy(FTableHdl, 1);
      if (r == -11)
        result = TGetResult::grEOF;
      else if (r < 0)
        result = TGetResult::grError;
      break;
    case TGetMode::gmPrior:
      r = FOutOfTableState == ootEOT ? TdbTableLast(FTableHdl) : TdbTableMoveBy(FTableHdl, -1);
      if (r == -11)
        result = TGetResult::grBOF;
      else if (r < 0)
        result = TGetResult::grError;
      break;
  }
  if (result == TGetResult::grOK) {
    FOutOfTableState = ootNone;
    ReleaseBufferCaches(Buffer);
    int32_t recNo = 0;
    const int16_t g = TdbTableGetRecord(FTableHdl, Buffer, FRecordSize, &recNo);
    if (g < 0) RaiseTdbError(SessionHdl(), u"Fetching records", g);
    RecInfo info{};
    info.SequenceNo = 0;
    // A record number of 0 or less marks the buffer as inserted; SequenceNo 0 stays until GetRecNo
    // fills it in.
    info.BookmarkFlag = recNo > 0 ? bfCurrent : bfInserted;
    info.RecordNo = recNo;
    info.Deleted = 0;
    WriteInfo(Buffer, info);
    return result;
  }
  // Any non-OK result leaves a freshly initialised buffer, and errors raise only when DoCheck is
  // set.
  InternalInitRecord(Buffer);
  if (result == TGetResult::grError && DoCheck)
    RaiseTdbError(SessionHdl(), u"Fetching record", Code16(r));
  return result;
}

TGetResult TTdbDataSet::GetRecord(uint8_t* Buffer, TGetMode Mode, bool DoCheck) {
  // Records RecordAccepted refuses are skipped by fetching again in the same direction; a refused
  // current record reports grError.
  for (;;) {
    const TGetResult r = FetchRaw(Buffer, Mode, DoCheck);
    if (r != TGetResult::grOK) return r;
    if (RecordAccepted(Buffer)) return r;
    if (Mode == TGetMode::gmCurrent) return TGetResult::grError;
  }
}

int32_t TTdbDataSet::GetRecordCount() {
  // Without a filter handler the engine count is used directly.
  if (!Filtered() || !OnFilterRecord()) return TdbTableGetRecordCount(FTableHdl);
  if (FFilteredRecordCount >= 0) return FFilteredRecordCount;

  // Counts by a full scan into a scratch buffer from before the first record, restoring the engine
  // position and out-of-table state on both paths; the count stays cached until reset to -1.
  std::vector<uint8_t> scratch(FRecBufSize);
  InternalInitRecord(scratch.data());
  const int32_t recNo = TdbTableGetRecNo(FTableHdl);
  const TOutOfTableState saved = FOutOfTableState;
  int32_t count = 0;
  FOutOfTableState = ootBOT;
  try {
    while (GetRecord(scratch.data(), TGetMode::gmNext, true) == TGetResult::grOK) ++count;
  } catch (...) {
    TdbTableSetRecNo(FTableHdl, recNo);
    FOutOfTableState = saved;
    throw;
  }
  TdbTableSetRecNo(FTableHdl, recNo);
  FOutOfTableState = saved;
  FFilteredRecordCount = count;
  return count;
}

int32_t TTdbDataSet::GetRecNo() {
  uint8_t* buf = ActiveBuffer();
  if (!buf || IsEmpty()) return 0;
  RecInfo info = ReadInfo(buf);
  if (info.SequenceNo == 0) {
    if (TdbTableIsSequenced(FTableHdl) == 1) {
      // The cursor stands on the active record between two moves.
      info.SequenceNo = TdbTableGetSequenceNo(FTableHdl);
    } else {
      // Unsequenced tables number rows by their record number.
      info.SequenceNo = info.RecordNo;
    }
    WriteInfo(buf, info);
  }
  return info.SequenceNo;
}

int32_t TTdbDataSet::RecordNo() {
  CheckActive();
  if (State() == TDataSetState::dsFilter) return ReadInfo(FilterBuffer()).RecordNo;
  return IsEmpty() ? 0 : ReadInfo(ActiveBuffer()).RecordNo;
}

void TTdbDataSet::SetRecordNo(int32_t Value) {
  CheckBrowseMode();
  const int32_t r = TdbTableSetRecNo(FTableHdl, Value);
  // The engine returns the record number reached: a negative result raises its error, and any
  // other mismatch raises not found.
  if (r != Value) {
    if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Setting to record number %d", {Value}, Code16(r));
    throw EDatabaseError(TdbFormat(u"Record %d not found", {Value}));
  }
  FOutOfTableState = ootNone;
  Resync();
}

void TTdbDataSet::SetRecNoImpl(int32_t Value) {
  // Sequenced tables are positioned by sequence number, others by record number.
  if (TdbTableIsSequenced(FTableHdl) != 1) {
    SetRecordNo(Value);
    return;
  }
  const int32_t r = TdbTableSetSequenceNo(FTableHdl, Value);
  if (r != Value) {
    if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Setting to record number %d", {Value}, Code16(r));
    throw EDatabaseError(TdbFormat(u"Record %d not found", {Value}));
  }
  FOutOfTableState = ootNone;
  Resync();
}

void TTdbDataSet::SetToActive(const char16_t* Context) {
  const int32_t recNo = ReadInfo(ActiveBuffer()).RecordNo;
  const int32_t r = TdbTableSetRecNo(FTableHdl, recNo);
  if (r < 0) RaiseTdbError(SessionHdl(), Context, Code16(r));
}

void TTdbDataSet::InternalEdit() {
  if (ReadInfo(ActiveBuffer()).Deleted) throw EDatabaseError(u"This record has been deleted");
  SetToActive(u"Entering record");
  const int16_t r = TdbTableEdit(FTableHdl);
  // Contents read before the lock may be another session's old ones.
  if (r >= 0) ReleaseBufferCaches(ActiveBuffer());
  if (r < 0) RaiseTdbError(SessionHdl(), u"Entering record", r);
  // The record as the edit lock found it, which another session may have changed.
  int32_t recNo = 0;
  // The information block is saved before the fetch and written back after it, keeping the
  // buffer's record number and flags.
  const RecInfo info = ReadInfo(ActiveBuffer());
  const int16_t g = TdbTableGetRecord(FTableHdl, ActiveBuffer(), FRecordSize, &recNo);
  if (g < 0) {
    // The edit is released before raising, so no lock stays behind.
    TdbTableEditCancel(FTableHdl);
    RaiseTdbError(SessionHdl(), u"Entering record", g);
  }
  WriteInfo(ActiveBuffer(), info);
}

void TTdbDataSet::InternalInsert() {
  int16_t r = 0;
  // A positive FCopyBaseRecordNo appends a duplicate of that record instead of an empty one.
  if (FCopyBaseRecordNo > 0) {
    TdbTableSetRecNo(FTableHdl, FCopyBaseRecordNo);
    r = TdbTableAppendDuplicate(FTableHdl);
  } else {
    r = TdbTableAppend(FTableHdl);
  }
  if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Inserting record into dataset %s", {Name()}, r);
  int32_t recNo = 0;
  const int16_t g = TdbTableGetRecord(FTableHdl, ActiveBuffer(), FRecordSize, &recNo);
  if (g < 0) {
    // The append is cancelled before raising.
    TdbTableAppendCancel(FTableHdl);
    RaiseTdbErrorFmt(SessionHdl(), u"Inserting record into dataset %s", {Name()}, g);
  }
  // A new buffer carries record number 0 and sequence number 0 until it is posted.
  RecInfo info{};
  info.BookmarkFlag = bfInserted;
  WriteInfo(ActiveBuffer(), info);
}

void TTdbDataSet::InternalPost() {
  // Posting can change which records pass the filter, so the cached count is dropped.
  FFilteredRecordCount = -1;
  if (State() == TDataSetState::dsEdit) {
    // Blob contents are written before the record image, and link columns only after the record is
    // confirmed.
    SetToActive(u"Writing record");
    PostBlobContents();
    int16_t r = TdbTableSetRecord(FTableHdl, ActiveBuffer(), FRecordSize);
    if (r >= 0) r = TdbTableEditConfirm(FTableHdl);
    if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Writing record to dataset %s", {Name()}, r);
    PostRelations(ActiveBuffer());
  } else {
    PostBlobContents();
    int16_t r = TdbTableSetRecord(FTableHdl, ActiveBuffer(), FRecordSize);
    if (r >= 0) r = TdbTableAppendConfirm(FTableHdl);
    if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Appending record to dataset %s", {Name()}, r);
    // The cursor now stands on the appended record.
    FOutOfTableState = ootNone;
    PostRelations(ActiveBuffer());
  }
}

void TTdbDataSet::InternalCancel() {
  if (State() == TDataSetState::dsEdit) {
    const int16_t r = TdbTableEditCancel(FTableHdl);
    if (r < 0) RaiseTdbError(SessionHdl(), u"Cancelling record", r);
  } else if (State() == TDataSetState::dsInsert) {
    // The buffer is handed back before the append is cancelled; only the cancel's result is
    // checked.
    TdbTableSetRecord(FTableHdl, ActiveBuffer(), FRecordSize);
    const int16_t r = TdbTableAppendCancel(FTableHdl);
    if (r < 0) RaiseTdbError(SessionHdl(), u"Cancelling Record", r);
  }
}

void TTdbDataSet::InternalDelete() {
  if (!FCanModify) throw EDatabaseError(u"Cannot modify a read-only dataset");
  if (ReadInfo(ActiveBuffer()).Deleted) throw EDatabaseError(u"This record has been deleted");
  // A pending edit is cancelled before deleting.
  if (State() == TDataSetState::dsEdit) TdbTableEditCancel(FTableHdl);
  SetToActive(u"Deleting record");
  // The owner id is read while the record still exists and is then used to delete its linked
  // entries.
  const int32_t owner = OwnerRecordId(ActiveBuffer());
  const int16_t r = TdbTableDeleteRecord(FTableHdl);
  if (r < 0) RaiseTdbError(SessionHdl(), u"Deleting record", r);
  DeleteRelations(owner);
  FFilteredRecordCount = -1;
  // An empty table leaves the dataset after the end.
  if (TdbTableGetRecordCount(FTableHdl) == 0) FOutOfTableState = ootEOT;
}

void TTdbDataSet::GetBookmarkData(const uint8_t* Buffer, uint8_t* Data) {
  const int32_t recNo = ReadInfo(Buffer).RecordNo;
  std::memcpy(Data, &recNo, 4);
}

void TTdbDataSet::InternalGotoBookmark(const uint8_t* Data) {
  int32_t recNo = 0;
  std::memcpy(&recNo, Data, 4);
  const int32_t r = TdbTableSetRecNo(FTableHdl, recNo);
  if (r < 0) RaiseTdbError(SessionHdl(), u"Going to bookmark", Code16(r));
  FOutOfTableState = ootNone;
}

void TTdbDataSet::RefreshCursor() {
  if (FTableHdl <= 0 || State() != TDataSetState::dsBrowse) return;
  // Only browse-state datasets with an open cursor refresh, and they resync only on a positive
  // result.
  if (TdbTableRefresh(FTableHdl, true) > 0) Resync();
}

void TTdbDataSet::RecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) {
  // Called from the engine's deletion callback under the registry lock; it only changes the active
  // buffer's information block.
  uint8_t* buf = ActiveBuffer();
  if (!buf || FRecBufSize == 0) return;
  RecInfo info = ReadInfo(buf);
  if (info.RecordNo == DeletedRecordNo) {
    info.Deleted = 1;
  } else if (MovedRecordNo > 0 && info.RecordNo == MovedRecordNo) {
    // Example: with deleted 5 and moved 9, a buffer on record 9 takes number 5, and its sequence
    // number too unless the table is sequenced.
    info.RecordNo = DeletedRecordNo;
    if (!FSequenced) info.SequenceNo = DeletedRecordNo;
  }
  WriteInfo(buf, info);
}

// ---------------------------------------------------------------------------
// TTdbTable

TTdbTable::TTdbTable() = default;

TTdbTable::~TTdbTable() {
  try {
    Close();
  } catch (...) {
    // Nothing to report to from a destructor.
  }
}

void TTdbTable::SetTableName(const std::u16string& Value) {
  // While loading, the name is stored without the inactive check.
  if (Loading()) {
    FTableName = Value;
    return;
  }
  if (Value == FTableName) return;
  CheckInactive();
  FTableName = Value;
}

void TTdbTable::SetExclusive(bool Value) {
  CheckInactive();
  FExclusive = Value;
}

void TTdbTable::SetReadOnly(bool Value) {
  CheckInactive();
  FReadOnly = Value;
}

void TTdbTable::SetTableLevel(int32_t Value) {
  // Only levels 1 to 6 are accepted; the value is just stored.
  if (Value < 1 || Value > 6) throw EDatabaseError(TdbFormat(u"Invalid table level %d", {Value}));
  FTableLevelProp = Value;
}

void TTdbTable::SetIndexName(const std::u16string& Value) {
  FIndexName = Value;
  if (Active() && FTableHdl > 0) {
    // An open table must be in browse mode; after the index switch it moves to the first record.
    CheckBrowseMode();
    const int16_t r = TdbTableSetIndex(FTableHdl, FIndexName.c_str(), false);
    if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Setting index \"%s\"", {FIndexName}, r);
    First();
  }
}

void TTdbTable::InternalOpen() {
  if (FTableName.empty())
    throw EDatabaseError(TdbFormat(u"No table name defined for \"%s\".", {Name()}));
  ResolveDatabase();
  TTdbDatabase& db = *FDatabase;

  const bool force = OpenMode == tomForce;
  int16_t rl = db.OpenRelation(FTableName, Password, force,
                               db.OpenTableFlags(FExclusive, kAllAccessRights, FlushMode));
  // A -1 result for a writable table is retried with access rights 0.
  if (rl == -1 && !FReadOnly && !db.ReadOnly())
    rl = db.OpenRelation(FTableName, Password, force, db.OpenTableFlags(FExclusive, 0, FlushMode));
  if (rl < 1)
    RaiseTdbErrorFmt(db.Handle(), u"Opening table \"%s\"", {FTableName}, rl < 0 ? rl : -1);
  FRltnHdl = rl;

  // Component Orders gives the cursor name CompTable_Orders; an unnamed one on table items gives
  // CompTable_For_items.
  const std::u16string cursorName =
      Name().empty() ? u"CompTable_For_" + FTableName : u"CompTable_" + Name();
  const int32_t th = TdbTableCreate(FRltnHdl, cursorName.c_str());
  if (th <= 0) RaiseTdbErrorFmt(db.Handle(), u"Opening Tdb table %s", {FTableName}, Code16(th));
  FTableHdl = th;

  // From here on a failure closes the cursor and releases the database through CloseCursorSteps.
  try {
    OpenCursorSteps();
    TTdbTableInfo info{};
    // A failed info read leaves collation, encryption method and capacity unchanged.
    if (TdbRltnGetTableInfo(FRltnHdl, &info) >= 0) {
      FCollation = Fixed(info.Language, 41);
      FEncryptionMethod = static_cast<TTdbEncryptionMethod>(info.EncryptionMethod);
      Capacity = info.Capacity;
    }
    // The modify right from OpenCursorSteps is narrowed by the table's ReadOnly property.
    FCanModify = FCanModify && !FReadOnly;
    if (!FIndexName.empty()) {
      const int16_t r = TdbTableSetIndex(FTableHdl, FIndexName.c_str(), false);
      if (r < 0) RaiseTdbErrorFmt(db.Handle(), u"Setting index \"%s\"", {FIndexName}, r);
    }
    // Leaves the cursor before the first record, so the first gmNext fetch reads record one.
    InternalFirst();
  } catch (...) {
    CloseCursorSteps();
    throw;
  }
}

void TTdbTable::InternalClose() { CloseCursorSteps(); }

}  // namespace tdb::ds
