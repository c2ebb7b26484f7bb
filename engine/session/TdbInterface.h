#pragma once
// The session operations of the engine's handle interface.
//
// Every operation takes a session handle (1..100) and returns a 16-bit
// TdbError code: 0 or a positive value on success, -105 when the handle names
// no session (or, where noted, names one whose database is not open). Texts
// are zero-terminated wide strings; a null text counts as empty. The precise
// reason of a failure stays recorded in the session for TdbSessGetLastError.
//
// Thread safety: the session table is process-wide and may be used from any
// thread; one session is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbLocSess.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Statements

// An SQL statement of one session, as the statement layer implements it. The
// statement list owns it; destroying it frees everything it holds, while its
// session's tables are still open.
class TTdbStatement {
 public:
  virtual ~TTdbStatement() = default;
  // The handle of the session the statement belongs to.
  virtual int16_t SessionHdl() const = 0;
};

// The process-wide statement list: slot i holds the statement of statement
// handle i + 1 (1..65535). A freed slot is taken again by the next statement.
// Handles above 65535 would belong to remote sessions; this engine has none,
// so they name no statement.
//
// Thread safety: one recursive lock guards every operation. A statement is
// used by its session's client thread only.
class TStatementList : public TTdbProcessTable {
 public:
  static constexpr TTdbProcessTableKind kKind = TTdbProcessTableKind::Statements;
  // The process's list (TTdbProcessTables), torn down after the cursors and
  // before the sessions.
  static TStatementList& Instance();
  ~TStatementList() override;

  // Takes Statement into the first empty slot: its handle; -2 when all
  // 65535 slots are taken (Statement is freed then).
  int32_t Add(std::unique_ptr<TTdbStatement> Statement);
  // The statement of StmtHdl; null for 0, negative or remote handles, an
  // empty slot, or one beyond the list.
  TTdbStatement* Get(int32_t StmtHdl) const;
  // Frees the statement of StmtHdl and empties its slot; false when there is
  // none.
  bool Delete(int32_t StmtHdl);
  // Frees every statement of session SessHdl, from the first slot on.
  void DeleteOfSession(int16_t SessHdl);
  // Frees every statement.
  void Teardown() noexcept override;

 private:
  mutable std::recursive_mutex FLock;
  std::vector<std::unique_ptr<TTdbStatement>> FSlots;
  size_t FFirstFree = 0;  // no empty slot below it
};

// Frees the statement and empties its slot; the handle goes to the next
// statement made. 0; -104 for a handle that names no statement.
int16_t TdbStmtDelete(int32_t StmtHdl);

// ---------------------------------------------------------------------------
// Sessions

// A new session for Location: its handle 1..100, or -53 when 100 sessions
// exist. A location with an at sign names a database server; this build has no
// server transport, so such a session fails with -108 and takes no slot.
int16_t TdbCreateSession(const char16_t* Location);
// Frees the session's statements and table handles, closes its database and
// frees the session; its handle is free for the next TdbCreateSession. 0.
int16_t TdbSessDelete(int16_t SessHdl);

// Fills Params with the defaults: NetDirs "AUTO", StationName "Undefined",
// a fresh random StationNo, ServerTimeout 20000, other texts empty. 0.
int16_t TdbSessGetDefaultNetParams(int16_t SessHdl, TTdbNetParams* Params);
// Takes station number and name, directories and the private directory
// (TTdbLocalSession::SetNetParams). 0.
int16_t TdbSessSetNetParams(int16_t SessHdl, const TTdbNetParams* Params);
// Stores the callback the session asks for table passwords. 0.
int16_t TdbSessSetPasswordCallback(int16_t SessHdl, PasswordCallback Callback);
// Stores the page size of new indexes (kept only) and the block size of new
// blob and memo files. 0; -105 unless the database is open.
int16_t TdbSessSetSystemSettings(int16_t SessHdl, int32_t IndPageSize, int32_t BlobBlockSize);
// Stores case sensitivity, automatic index creation and the locking time-out
// (ms); CaretSwitch only matters to database servers. 0.
int16_t TdbSessSetSettings(int16_t SessHdl, bool CaseSensitive, bool CaretSwitch,
                           bool AutoCreateIndexes, int32_t LockingTimeout);
// The session log's level (TTdbServices::SetLogLevel). 0, also when the log
// file cannot be created (reason 3 recorded).
int16_t TdbSessSetLogLevel(int16_t SessHdl, int16_t Level);

// Opens the database at Location (TTdbLocalSession::OpenDb) with Password as
// its key, CacheSize KiB of cache and the OpenAttributes bits; a database
// still open in the session is closed first. UserName only matters to
// database servers. 0; -58 for reasons 37 and 38 (not found); -53 for every
// other failure. Throws ETdbEngine 191 for a relative location or a bare name.
int16_t TdbSessOpenDb(int16_t SessHdl, const char16_t* Location, const char16_t* UserName,
                      const char16_t* Password, int32_t CacheSize, uint16_t Attributes);
// Creates a database (TTdbLocalSession::CreateDatabase): DbType 0 directory,
// 1 single file; ManagementLevel 0 unmanaged, 1 managed; SecurityLevel the
// encryption method of the system tables. 0 or -54. Throws Exception while
// the session's database is open.
int16_t TdbSessCreateDatabase(int16_t SessHdl, int16_t DbType, const char16_t* DbName,
                              int16_t ManagementLevel, int16_t SecurityLevel, const char16_t* Key);
// Frees the session's statements, then its table handles, then closes its
// database. 0.
int16_t TdbSessCloseDb(int16_t SessHdl);
// The transaction isolation level 0..3; -105 unless the database is open.
int16_t TdbSessGetIsolationLevel(int16_t SessHdl);
// 1 when the open database is a container file, else 0; -105 unless open.
int16_t TdbSessIsSingleFile(int16_t SessHdl);

// Management level and encryption method of the database; a session whose
// database is not open reports unmanaged (0) and none (1). 0.
int16_t TdbSessGetDbInfo(int16_t SessHdl, TTdbDatabaseInfo* DbInfo);
// Deletes the database at DbName (TTdbLocalSession::DeleteDatabase): 0, or
// -51 when it fails. A file that cannot be deleted raises Exception.
int16_t TdbSessDeleteDatabase(int16_t SessHdl, const char16_t* DbName, const char16_t* Key);

// The database's table names as one text, the names separated by ";" (a
// name with a blank, ";" or '"' in double quotes): at most MaxLen characters
// and a zero go into Names (nothing when MaxLen is 0 or less). 32-bit: the
// length of the whole text; -105 unless the database is open.
int32_t TdbSessGetTableNames(int16_t SessHdl, char16_t* Names, int32_t MaxLen);
// 1 when the table's data file exists, else 0.
int16_t TdbSessExistsTable(int16_t SessHdl, const char16_t* TableName);
// Closes every table no cursor and no other table needs. 0.
int16_t TdbSessCloseUnneededTables(int16_t SessHdl);
// Closes and forgets the table, keeping its files. 0, or -100.
int16_t TdbSessRemoveTable(int16_t SessHdl, const char16_t* TableName);
// Deletes the table with its files and relation tables. 0; -12 for a wrong
// key; -51 for every other failure; -105 unless the database is open.
int16_t TdbSessDeleteTable(int16_t SessHdl, const char16_t* PathName, const char16_t* Key);
// Renames the table's files. 0, or -100; -105 unless the database is open.
int16_t TdbSessRenameTable(int16_t SessHdl, const char16_t* OldTableName,
                           const char16_t* NewTableName, const char16_t* Key);
// Transactions over all open tables: 0, or -63 (the reason recorded). Begin
// and cancel give -105 unless the database is open.
int16_t TdbSessBeginTransaction(int16_t SessHdl);
int16_t TdbSessEndTransaction(int16_t SessHdl);
int16_t TdbSessCancelTransaction(int16_t SessHdl);
// 0 for a directory database; -100 when compacting fails.
int16_t TdbSessCompressDatabase(int16_t SessHdl);
// 1 when another session changed any open table since this session last
// looked, else 0.
int16_t TdbSessRegisterModifications(int16_t SessHdl);
// Copies the files of every table into a new folder BackupPath (DbType 0).
// 0, or -100 (an engine exception is recorded).
int16_t TdbSessBackupDatabase(int16_t SessHdl, int16_t DbType, const char16_t* BackupPath);

// The session's last error: ErrCode := minus the reason (0 when none), at
// most MaxLen characters of its text and a zero into ErrMsg. 0; the session
// need not be open.
int16_t TdbSessGetLastError(int16_t SessHdl, int16_t* ErrCode, char16_t* ErrMsg, uint16_t MaxLen);

// 8200: engine version 8.2.0.
int16_t TdbGetVersion();
// 6: the newest table level.
int16_t TdbGetTableLevel();

// The local session of SessHdl, null when the handle names none.
TTdbLocalSession* TdbLocalSession(int16_t SessHdl);
// The catalog of SessHdl's local session, null when the handle names none.
TTdbCatalog* TdbSessionCatalog(int16_t SessHdl);
// The same for a session whose database is open.
TTdbCatalog* TdbOpenCatalog(int16_t SessHdl);

// The comma text of Names: joined by ",", a name holding a blank, a comma, a
// semicolon or '"' put in double quotes (inner quotes doubled).
std::u16string TdbCommaText(const std::vector<std::u16string>& Names);

}  // namespace tdb
