/*
 * Implements the session and statement entry points of the handle interface. Each call maps a
 * 16-bit session handle to its local session through the process-wide session table and checks
 * that the session exists, and for some calls that its database is open. It then forwards to the
 * session or its catalog and folds the outcome into a fixed error code. Statements live in a
 * separate process-wide slot list keyed by handle, and closing, reopening or deleting a session
 * frees that session's statements first and then its table handles. The first use of the session
 * table also registers a lookup that lets other components read a session's last error.
 */
#include "engine/session/TdbInterface.h"

#include <algorithm>

#include "engine/session/TdbTableInterface.h"
#include "platform/Clock.h"

namespace tdb {

namespace {

// Answer of every entry point whose handle names no local session, and of the calls that need an
// open database when the session's database is closed.
constexpr int16_t kInvalidSession = -105;

// Lets every entry point build a string from caller text without checking it for null first.
std::u16string TextOf(const char16_t* Text) { return Text ? std::u16string(Text) : u""; }

// The session table, with the component routines' last-error lookup
// registered once.
TSessionList& Sessions() {
  // A function-local static initializer runs once, even when several threads reach it together, so
  // the lookup is registered a single time and later calls only return the table.
  static const bool registered = [] {
    SetTdbLastErrorLookup([](int16_t SessHdl) -> std::optional<TdbSessionLastError> {
      // A session that is not local, or has no services, gives no error record, so the lookup
      // answers nothing for it.
      TTdbLocalSession* s = TdbLocalSession(SessHdl);
      if (!s || !s->FServices) return std::nullopt;
      const TTdbServices& sv = *s->FServices;
      return TdbSessionLastError{sv.FLastErrorCode, sv.FLastErrorMsg, sv.FLastErrorLine,
                                 sv.FLastErrorPos};
    });
    return true;
  }();
  (void)registered;
  return TSessionList::Instance();
}

// The local session of an open database, null otherwise.
TTdbLocalSession* OpenSession(int16_t SessHdl) {
  // A session that exists but has no open database gives null here, so callers answer -105 exactly
  // as for an unknown handle.
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  return s && s->GetIsOpen() ? s : nullptr;
}

// Zeros all Capacity characters, then copies at most Capacity - 1, so the field always ends in a
// zero and no stale text remains. For example, "Undefined" in 41 characters fills 9 and leaves 32
// zeros. Capacity must be at least 1.
void CopyFixed(char16_t* Dest, size_t Capacity, std::u16string_view Text) {
  std::fill(Dest, Dest + Capacity, u'\0');
  std::copy_n(Text.begin(), std::min(Text.size(), Capacity - 1), Dest);
}

}  // namespace

// ---------------------------------------------------------------------------
// Statements

namespace {
// Statement handles are slot index + 1, so this is also the most slots the list grows to.
constexpr int32_t kMaxStatementHandles = 65535;
}  // namespace

TStatementList& TStatementList::Instance() {
  // The list belongs to the process-table registry, so its lifetime and teardown order follow that
  // registry.
  return TTdbProcessTables::Instance().Get<TStatementList>();
}

TStatementList::~TStatementList() { Teardown(); }

// Anything a statement destructor throws is swallowed, because an exception escaping a noexcept
// function ends the process. The slots remain but are empty, and the next search for a free slot
// starts at 0.
void TStatementList::Teardown() noexcept {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  for (auto& s : FSlots) {
    try {
      s.reset();
    } catch (...) {
      // Process end: nothing is left to report to.
    }
  }
  FFirstFree = 0;
}

int32_t TStatementList::Add(std::unique_ptr<TTdbStatement> Statement) {
  if (!Statement) return -2;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  // The search starts at FFirstFree, below which no slot is empty. For example, slots [A, empty,
  // C] with FFirstFree 1 put the statement in slot 1, return handle 2 and set FFirstFree to 2.
  for (size_t i = FFirstFree; i < FSlots.size(); ++i) {
    if (!FSlots[i]) {
      FSlots[i] = std::move(Statement);
      FFirstFree = i + 1;
      return static_cast<int32_t>(i + 1);
    }
  }
  // No empty slot was found and the list is full. FFirstFree moves to the end so later searches go
  // straight to this check, and Statement is freed when it goes out of scope.
  if (FSlots.size() >= static_cast<size_t>(kMaxStatementHandles)) {
    FFirstFree = FSlots.size();
    return -2;
  }
  // The appended slot is the last one, so its handle equals the new size; a list of 3 grows to 4
  // and hands out handle 4.
  FSlots.push_back(std::move(Statement));
  FFirstFree = FSlots.size();
  return static_cast<int32_t>(FSlots.size());
}

TTdbStatement* TStatementList::Get(int32_t StmtHdl) const {
  // Out-of-range handles are rejected before locking; the lock then covers the size check and the
  // read against concurrent Add and Delete.
  if (StmtHdl < 1 || StmtHdl > kMaxStatementHandles) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  const auto i = static_cast<size_t>(StmtHdl - 1);
  return i < FSlots.size() ? FSlots[i].get() : nullptr;
}

bool TStatementList::Delete(int32_t StmtHdl) {
  // Checked first so that an unknown handle or an empty slot returns false without anything being
  // moved.
  if (!Get(StmtHdl)) return false;
  std::unique_ptr<TTdbStatement> gone;
  {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    gone = std::move(FSlots[static_cast<size_t>(StmtHdl - 1)]);
    // Keeps the rule that no empty slot lies below FFirstFree, so the next Add reuses this handle.
    FFirstFree = std::min(FFirstFree, static_cast<size_t>(StmtHdl - 1));
  }
  // Freed outside the lock: a statement may close tables of its session.
  gone.reset();
  return true;
}

void TStatementList::DeleteOfSession(int16_t SessHdl) {
  // Relocks for each handle so that every statement is destroyed outside the lock, as in Delete.
  // The size is read again on each pass, and the loop ends at the first handle beyond the list.
  for (int32_t h = 1;; ++h) {
    std::unique_ptr<TTdbStatement> gone;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      if (static_cast<size_t>(h) > FSlots.size()) return;
      auto& slot = FSlots[static_cast<size_t>(h - 1)];
      // Only statements of SessHdl are taken out; all others keep their slots and their handles.
      if (slot && slot->SessionHdl() == SessHdl) {
        gone = std::move(slot);
        FFirstFree = std::min(FFirstFree, static_cast<size_t>(h - 1));
      }
    }
    gone.reset();
  }
}

int16_t TdbStmtDelete(int32_t StmtHdl) {
  // Both an out-of-range handle and an empty slot make Delete return false, and both map to -104.
  return TStatementList::Instance().Delete(StmtHdl) ? 0 : -104;
}

// ---------------------------------------------------------------------------
// Sessions

TTdbLocalSession* TdbLocalSession(int16_t SessHdl) {
  // A session that is not a TTdbLocalSession, such as a remote one, gives null through the
  // dynamic_cast.
  return dynamic_cast<TTdbLocalSession*>(Sessions().GetSession(SessHdl));
}

int16_t TdbCreateSession(const char16_t* Location) {
  const std::u16string loc = TextOf(Location);
  std::unique_ptr<TTdbSession> session;
  // Any at sign anywhere in the text selects a remote session. Every other text, including an
  // empty one, gives a catalog session.
  if (loc.find(u'@') != std::u16string::npos)
    session = std::make_unique<TTdbRemoteSession>(loc);
  else
    session = std::make_unique<TTdbCatalogSession>();
  // The raw pointer is taken before ownership moves into the list, because Initialize must run
  // after the handle is known.
  TTdbSession* s = session.get();
  TSessionList& list = Sessions();
  const int16_t hdl = list.AddSession(std::move(session));
  // A negative handle means the list took no slot, and the session is never initialized.
  if (hdl < 0) return -53;
  // Initialize needs the handle the list just assigned, so it cannot run before AddSession.
  const int16_t result = s->Initialize(hdl);
  if (result < 0) {
    // The caller never learns the handle, so the slot must not stay taken.
    list.DeleteSession(hdl);
    return result;
  }
  return hdl;
}

int16_t TdbSessDelete(int16_t SessHdl) {
  TSessionList& list = Sessions();
  // Unknown handles are rejected before any statement or table handle is touched.
  if (!list.ExistsSessionHdl(SessHdl)) return kInvalidSession;
  // Statements and table handles go first: they work on the session's tables,
  // and none may outlive the session whose handle the next session reuses.
  TStatementList::Instance().DeleteOfSession(SessHdl);
  TdbDeleteSessionTableHandles(SessHdl);
  list.DeleteSession(SessHdl);
  return 0;
}

int16_t TdbSessGetDefaultNetParams(int16_t SessHdl, TTdbNetParams* Params) {
  if (!TdbLocalSession(SessHdl)) return kInvalidSession;
  // A null Params still passes the handle check and returns 0 with nothing written.
  if (!Params) return 0;
  *Params = TTdbNetParams{};
  // Both fields are filled to the given capacity, zeros past the text, after the whole structure
  // was reset to its defaults.
  CopyFixed(Params->NetDirs, 256, u"AUTO");
  CopyFixed(Params->StationName, 41, u"Undefined");
  // Drawn anew on every call, independent of the station number the session already holds.
  Params->StationNo = plat::RandomBelow(2147483647u);
  Params->ServerTimeout = 20000;
  return 0;
}

int16_t TdbSessSetNetParams(int16_t SessHdl, const TTdbNetParams* Params) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  // A null Params leaves the session's network settings as they were and still returns 0.
  if (Params) s->SetNetParams(*Params);
  return 0;
}

int16_t TdbSessSetPasswordCallback(int16_t SessHdl, PasswordCallback Callback) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  s->FServices->FPasswordCallback = Callback;
  return 0;
}

int16_t TdbSessSetSystemSettings(int16_t SessHdl, int32_t IndPageSize, int32_t BlobBlockSize) {
  // Unlike the other setters, this one needs an open database; both values go into the session's
  // services unchecked for range.
  TTdbLocalSession* s = OpenSession(SessHdl);
  if (!s) return kInvalidSession;
  s->FServices->DefIndPageSize = IndPageSize;
  s->FServices->DefBlobBlockSize = BlobBlockSize;
  return 0;
}

int16_t TdbSessSetSettings(int16_t SessHdl, bool CaseSensitive, bool /*CaretSwitch*/,
                           bool AutoCreateIndexes, int32_t LockingTimeout) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  s->FServices->FCaseSensitive = CaseSensitive;
  s->FServices->FAutoCreateIndexes = AutoCreateIndexes;
  s->FServices->FLockingTimeout = LockingTimeout;
  return 0;
}

int16_t TdbSessSetLogLevel(int16_t SessHdl, int16_t Level) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  s->FServices->SetLogLevel(Level);
  return 0;
}

int16_t TdbSessOpenDb(int16_t SessHdl, const char16_t* Location, const char16_t* /*UserName*/,
                      const char16_t* Password, int32_t CacheSize, uint16_t Attributes) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  const std::u16string loc = TextOf(Location);
  // A location that is not absolute throws here, before the open database or the catalog settings
  // change; an empty location passes.
  CheckDatabaseLocation(loc);
  // Opening over an open database would lose its file-system references.
  if (s->GetIsOpen()) {
    TStatementList::Instance().DeleteOfSession(SessHdl);
    TdbDeleteSessionTableHandles(SessHdl);
    s->CloseDb();
  }
  // These catalog fields are what OpenDb reads; each attribute bit sets one flag independently of
  // the others.
  TTdbCatalogBase& cat = *s->FCatalog;
  cat.FLocation = loc;
  cat.FKey = TextOf(Password);
  cat.FExclusive = (Attributes & kTdbOpenExclusive) != 0;
  cat.FReadOnly = (Attributes & kTdbOpenReadOnly) != 0;
  cat.FDeepFlush = (Attributes & kTdbOpenDeepFlush) != 0;
  cat.FSharedReadOnly = (Attributes & kTdbOpenSharedReadOnly) != 0;
  cat.FCacheSize = CacheSize;
  int16_t result = s->OpenDb();
  // Any non-negative result of OpenDb is success and is reported as 0.
  if (result >= 0) return 0;
  // A silent failure (the system tables) was recorded by the failing open.
  if (result == -kTdbSilentReason) result = static_cast<int16_t>(-s->FServices->FLastErrorCode);
  // Reasons 37 and 38 map to -58 and anything else to -53. For example, a result of -38 returns
  // -58, and -130 returns -53.
  return result == -37 || result == -38 ? -58 : -53;
}

int16_t TdbSessCreateDatabase(int16_t SessHdl, int16_t DbType, const char16_t* DbName,
                              int16_t ManagementLevel, int16_t SecurityLevel, const char16_t* Key) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  try {
    // A DbType other than single file means directory, and a ManagementLevel other than managed
    // means unmanaged. SecurityLevel is passed on as an encryption method.
    return s->CreateDatabase(DbType == dbtSingleFile ? dbtSingleFile : dbtDbDirectory,
                             TextOf(DbName),
                             ManagementLevel == tmlManaged ? tmlManaged : tmlUnmanaged,
                             static_cast<TTdbEncryptionMethod>(SecurityLevel), TextOf(Key));
  } catch (const ETdbEngine& e) {
    // Engine exceptions are recorded as the last error and reported as -54. Other exceptions, such
    // as the one thrown for an open session, reach the caller.
    s->FServices->SetLastError(e);
    return -54;
  }
}

int16_t TdbSessCloseDb(int16_t SessHdl) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  // Statements, then table handles: both work on the session's tables.
  TStatementList::Instance().DeleteOfSession(SessHdl);
  TdbDeleteSessionTableHandles(SessHdl);
  // The session's CloseDb decides the result, which is 0 even when no database was open.
  return s->CloseDb();
}

int16_t TdbSessGetIsolationLevel(int16_t SessHdl) {
  TTdbLocalSession* s = OpenSession(SessHdl);
  if (!s) return kInvalidSession;
  return s->FServices->FIsolationLevel;
}

int16_t TdbSessIsSingleFile(int16_t SessHdl) {
  TTdbLocalSession* s = OpenSession(SessHdl);
  if (!s) return kInvalidSession;
  // Reads the type that the last open recorded in the services; a directory database gives 0.
  return s->FServices->FDataBaseType == dbtSingleFile ? 1 : 0;
}

int16_t TdbSessGetLastError(int16_t SessHdl, int16_t* ErrCode, char16_t* ErrMsg, uint16_t MaxLen) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  // Reasons are kept positive in the services and reported negated, so no error gives 0.
  if (ErrCode) *ErrCode = static_cast<int16_t>(-s->FServices->FLastErrorCode);
  TdbCopyToBuffer(s->FServices->FLastErrorMsg, ErrMsg, MaxLen);
  return 0;
}

TTdbCatalog* TdbSessionCatalog(int16_t SessHdl) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  // A catalog that is only a TTdbCatalogBase gives null here, just like an unknown handle.
  return s ? dynamic_cast<TTdbCatalog*>(s->FCatalog.get()) : nullptr;
}

TTdbCatalog* TdbOpenCatalog(int16_t SessHdl) {
  TTdbLocalSession* s = OpenSession(SessHdl);
  return s ? dynamic_cast<TTdbCatalog*>(s->FCatalog.get()) : nullptr;
}

// A name is quoted when it is empty or holds a blank, comma, semicolon or double quote, and inner
// quotes are doubled. For example, {a, b c, x"y, empty} gives a,"b c","x""y","".
std::u16string TdbCommaText(const std::vector<std::u16string>& Names) {
  std::u16string out;
  for (size_t i = 0; i < Names.size(); ++i) {
    if (i > 0) out += u',';
    const std::u16string& n = Names[i];
    if (n.find_first_of(u" ,;\"") == std::u16string::npos && !n.empty()) {
      out += n;
      continue;
    }
    out += u'"';
    for (char16_t c : n) {
      if (c == u'"') out += u'"';
      out += c;
    }
    out += u'"';
  }
  return out;
}

int16_t TdbSessGetDbInfo(int16_t SessHdl, TTdbDatabaseInfo* DbInfo) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  if (DbInfo) *DbInfo = s->FCatalog->GetDbInfo();
  return 0;
}

int16_t TdbSessDeleteDatabase(int16_t SessHdl, const char16_t* DbName, const char16_t* Key) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  if (!s) return kInvalidSession;
  return s->DeleteDatabase(TextOf(DbName), TextOf(Key)) < 0 ? -51 : 0;
}

int32_t TdbSessGetTableNames(int16_t SessHdl, char16_t* Names, int32_t MaxLen) {
  TTdbCatalog* c = TdbOpenCatalog(SessHdl);
  if (!c) return kInvalidSession;
  std::vector<std::u16string> names;
  c->GetTableNames(names);
  const std::u16string text = TdbCommaText(names);
  // Commas, including any inside quoted names, become semicolons only in the copy. The copy has
  // the same length, so the returned size also fits the semicolon text and lets a caller size a
  // buffer and call again.
  if (MaxLen > 0 && Names) {
    std::u16string copy = text;
    std::replace(copy.begin(), copy.end(), u',', u';');
    // The copy routine takes a 16-bit length, so larger buffers still receive at most 65535
    // characters.
    TdbCopyToBuffer(copy, Names, static_cast<uint16_t>(std::min<int32_t>(MaxLen, 65535)));
  }
  return static_cast<int32_t>(text.size());
}

int16_t TdbSessExistsTable(int16_t SessHdl, const char16_t* TableName) {
  // Needs only an existing session with a full catalog, not an open database.
  TTdbCatalog* c = TdbSessionCatalog(SessHdl);
  if (!c) return kInvalidSession;
  return c->ExistsTable(TextOf(TableName)) ? 1 : 0;
}

int16_t TdbSessCloseUnneededTables(int16_t SessHdl) {
  TTdbCatalog* c = TdbSessionCatalog(SessHdl);
  if (!c) return kInvalidSession;
  // A closed catalog is left alone, and the call still reports 0.
  if (c->IsOpen()) c->CloseUnneededTables(false, false);
  return 0;
}

int16_t TdbSessRemoveTable(int16_t SessHdl, const char16_t* TableName) {
  TTdbCatalog* c = TdbSessionCatalog(SessHdl);
  if (!c) return kInvalidSession;
  return c->RemoveTable(TextOf(TableName)) < 0 ? -100 : 0;
}

int16_t TdbSessDeleteTable(int16_t SessHdl, const char16_t* PathName, const char16_t* Key) {
  TTdbCatalog* c = TdbOpenCatalog(SessHdl);
  if (!c) return kInvalidSession;
  // Reason 38 maps to -12 and every other failure to -51.
  const int16_t r = c->DeleteTable(TextOf(PathName), TextOf(Key), trfAll, {});
  if (r >= 0) return 0;
  return r == -38 ? -12 : -51;
}

int16_t TdbSessRenameTable(int16_t SessHdl, const char16_t* OldTableName,
                           const char16_t* NewTableName, const char16_t* Key) {
  TTdbCatalog* c = TdbOpenCatalog(SessHdl);
  if (!c) return kInvalidSession;
  return c->RenameTable(TextOf(OldTableName), TextOf(NewTableName), TextOf(Key)) < 0 ? -100 : 0;
}

int16_t TdbSessBeginTransaction(int16_t SessHdl) {
  TTdbCatalog* c = TdbOpenCatalog(SessHdl);
  if (!c) return kInvalidSession;
  return c->BeginTransaction() < 0 ? -63 : 0;
}

int16_t TdbSessEndTransaction(int16_t SessHdl) {
  // Only ending needs no open database. The same EndTransaction serves end (true) and cancel
  // (false).
  TTdbCatalog* c = TdbSessionCatalog(SessHdl);
  if (!c) return kInvalidSession;
  return c->EndTransaction(true) < 0 ? -63 : 0;
}

int16_t TdbSessCancelTransaction(int16_t SessHdl) {
  TTdbCatalog* c = TdbOpenCatalog(SessHdl);
  if (!c) return kInvalidSession;
  return c->EndTransaction(false) < 0 ? -63 : 0;
}

int16_t TdbSessCompressDatabase(int16_t SessHdl) {
  TTdbCatalog* c = TdbSessionCatalog(SessHdl);
  if (!c) return kInvalidSession;
  return c->CompressDatabase() < 0 ? -100 : 0;
}

int16_t TdbSessRegisterModifications(int16_t SessHdl) {
  TTdbCatalog* c = TdbSessionCatalog(SessHdl);
  if (!c) return kInvalidSession;
  // A closed catalog is never asked and gives 0.
  return c->IsOpen() && c->RegisterModifications() ? 1 : 0;
}

int16_t TdbSessBackupDatabase(int16_t SessHdl, int16_t DbType, const char16_t* BackupPath) {
  TTdbLocalSession* s = TdbLocalSession(SessHdl);
  // Both are needed: the session to record an exception, and the full catalog to make the copy.
  TTdbCatalog* c = TdbSessionCatalog(SessHdl);
  if (!s || !c) return kInvalidSession;
  try {
    const int16_t r = c->BackupDatabase(DbType == dbtSingleFile ? dbtSingleFile : dbtDbDirectory,
                                        TextOf(BackupPath));
    return r < 0 ? -100 : 0;
  } catch (const ETdbEngine& e) {
    s->FServices->SetLastError(e);
    return -100;
  }
}

int16_t TdbGetVersion() { return 8200; }
int16_t TdbGetTableLevel() { return 6; }

}  // namespace tdb
