#pragma once
// The catalog of a local session: the tables the session has open, each under
// a catalog index 1..254, and the database-level operations on tables.
//
// A table is opened by name (a standard name, a file name or a full path; see
// StdTableName) with a key and a rights word, entered under the first free
// index, given a default accessor named "Session_Default" and published in the
// process-wide relation table under its relation handle
// (TRelationList::CalcRltnHdl(session, index)). Two names denote the same
// table when their standard names are equal ignoring case.
//
// Errors: every operation returning int16_t gives 0 (or a catalog index) on
// success and minus an engine reason on failure, the reason recorded in the
// session's services first. Boolean and list results have no failure value.
//
// Lifecycle: created with the session (closed); Open (from the session's
// OpenDb) makes it open: the relation-list lock exists, the session is a cache
// client of the page manager and the unlock thread runs. Close ends all of it
// and leaves no relation, accessor, static link or relation handle behind.
//
// Thread safety: a catalog serves its session's one client thread and its own
// unlock thread. The relation-list lock (recursive) is held while a relation
// is entered or freed and for each pass of the unlock thread, so that thread
// never sees a half-entered or half-freed table. Every other operation runs on
// the client thread without it.
#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/TdbLocSess.h"
#include "engine/storage/dwCrypt.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

class TTdbRelation;
class TTdbAccessor;

// Highest catalog index; index 0 means none, 255 is never used.
constexpr int16_t kTdbMaxRltnIdx = 254;
// Relation handle = (session handle - 1) * kTdbRltnHdlFactor + catalog index.
constexpr int16_t kTdbRltnHdlFactor = 256;
// Name of the default accessor the catalog keeps per open table.
inline constexpr char16_t kTdbDefaultAccessorTag[] = u"Session_Default";
// Milliseconds between two passes of the unlock thread.
constexpr uint32_t kTdbUnlockIntervalMs = 5;
// For this long after it opens, a catalog gives each lock back when the
// operation that took it ends, and starts no unlock thread: a short
// connection (a folder counted and closed) pays a lock-file round, not a
// thread. The first lock left after that starts the thread.
constexpr uint32_t kTdbEagerUnlockMs = 20;

// The process-wide relation table: every open relation of every local session
// under its relation handle. Slots 0..25601.
//
// Thread safety: each catalog writes only the slots of its own session (under
// its relation-list lock); a slot is read and written atomically, so any
// thread may look a handle up.
class TRelationList : public TTdbProcessTable {
 public:
  static constexpr int32_t kSlots = 25602;
  static constexpr TTdbProcessTableKind kKind = TTdbProcessTableKind::Relations;

  // The process's table (TTdbProcessTables), torn down after the sessions.
  static TRelationList& Instance();

  // (SessHdl - 1) * 256 + RltnIdx for RltnIdx > 0; RltnIdx unchanged otherwise.
  static int16_t CalcRltnHdl(int16_t SessHdl, int16_t RltnIdx);
  static int16_t GetSessionHandle(int16_t RltnHdl) { return RltnHdl / kTdbRltnHdlFactor + 1; }
  static int16_t GetRltnIdx(int16_t RltnHdl) { return RltnHdl % kTdbRltnHdlFactor; }
  // CalcRltnHdl(SessHdl, 254): the handle of a session's temporary relation.
  static int16_t GetTemporaryHandle(int16_t SessHdl) {
    return CalcRltnHdl(SessHdl, kTdbMaxRltnIdx);
  }

  // The relation under RltnHdl; null for an empty slot or a handle outside
  // the table.
  TTdbRelation* GetRelation(int16_t RltnHdl) const;
  // Handles outside the table are ignored.
  void SetRelation(int16_t RltnHdl, TTdbRelation* Relation);
  void RemoveRelation(int16_t RltnHdl) { SetRelation(RltnHdl, nullptr); }
  // 1 <= RltnHdl <= CalcRltnHdl(100, 64), the slot holds a relation and the
  // relation is active (its files are open).
  bool IsValidRltnHdl(int16_t RltnHdl) const;
  // Empties every slot. The relations belong to their catalogs, which have
  // taken their handles out already when the sessions went before.
  void Teardown() noexcept override;

 private:
  std::array<std::atomic<TTdbRelation*>, kSlots> FSlots{};
};

// The default accessors of a catalog (or another set of accessors): at most
// one per catalog index, kept in the order in which they were added. The set
// owns its accessors.
class TTdbAccessorSet {
 public:
  explicit TTdbAccessorSet(bool Default);
  ~TTdbAccessorSet();
  TTdbAccessorSet(const TTdbAccessorSet&) = delete;
  TTdbAccessorSet& operator=(const TTdbAccessorSet&) = delete;

  // Stores Accessor under RltnIdx (1..254), replacing and freeing one there,
  // and appends the index to the order. The first index added is the primary one.
  void Add(int16_t RltnIdx, std::unique_ptr<TTdbAccessor> Accessor);
  // Frees the accessor of RltnIdx and closes the gap in the order; nothing
  // when there is none.
  void Delete(int16_t RltnIdx);
  // The accessor of RltnIdx; null when none.
  TTdbAccessor* Get(int16_t RltnIdx) const;
  // Catalog indices in the order added.
  const std::vector<int16_t>& Indices() const { return FRltnIdxVector; }
  int32_t Count() const { return static_cast<int32_t>(FRltnIdxVector.size()); }
  int16_t PrimaryRltnIdx() const { return FPrimaryRltnIdx; }
  bool IsDefault() const { return FDefault; }
  // Frees every accessor.
  void Clear();

 private:
  bool FDefault;
  std::array<std::unique_ptr<TTdbAccessor>, kTdbMaxRltnIdx + 1> FAccessors;
  std::vector<int16_t> FRltnIdxVector;
  int16_t FPrimaryRltnIdx = 0;
};

// One static link between open tables: a Link column (IsRelation false) of
// the table at FromIdx points to the table at ToIdx; a Relation column
// (IsRelation true) goes through the relation table at RelTableIdx to the
// table at ToIdx. An index is 0 while that table is not open.
struct TTdbStaticLink {
  int16_t FromIdx = 0;
  int16_t FieldNo = 0;  // 1-based column of the table at FromIdx
  bool IsRelation = false;
  int16_t ToIdx = 0;
  int16_t RelTableIdx = 0;
  std::u16string ToName;        // standard name of the table at the other end
  std::u16string RelTableName;  // standard name of the relation table
};

// The static links between the open tables of a catalog, recomputed from the
// tables' Link and Relation columns whenever a table comes or goes.
class TTdbAdlModel {
 public:
  void Clear() { FLinks.clear(); }
  void Add(TTdbStaticLink Link) { FLinks.push_back(std::move(Link)); }
  // Drops every link from the table at RltnIdx and forgets RltnIdx as the
  // target or relation table of the others.
  void DropIndex(int16_t RltnIdx);
  // Drops the links from the table at RltnIdx only.
  void DropLinksFrom(int16_t RltnIdx);
  // Links from the table at RltnIdx.
  std::vector<TTdbStaticLink> LinksFrom(int16_t RltnIdx) const;
  // Whether another table's Relation column uses the table at RltnIdx as its
  // relation table.
  bool IsRelationTable(int16_t RltnIdx) const;
  const std::vector<TTdbStaticLink>& Links() const { return FLinks; }

 private:
  std::vector<TTdbStaticLink> FLinks;
};

// Which relation tables of a table's Relation columns go with it.
enum TTdbRelFieldsMode : int16_t {
  trfNone = 0,  // none
  trfAll = 1,   // all of them
  trfList = 2,  // all except those of the columns named in RelFieldsToSave
};

// One index a new table gets (CreateTable).
struct TTdbNewIndexDef {
  std::u16string Name;
  std::u16string Specification;
  bool Unique = false;
};

// What CreateTable makes.
struct TTdbCreateTableArgs {
  std::u16string StoragePath;  // bare name (placed in the database) or a path
  std::u16string Collation;    // empty: the default
  // The existing table when the new one serves a restructure, else null.
  TTdbRelation* BaseRelation = nullptr;
  TTdbRelFieldsMode RelFieldsMode = trfAll;
  std::vector<TTdbNewIndexDef> IndexDefs;
  TTdbForeignKeyDefs ForeignKeyDefs;
  TTdbCheckDefs CheckDefs;
  TTdbKeyDefs KeyDefs;
  TTdbColumnDefs ColumnDefs;
  int32_t Capacity = kTdbDefaultCapacity;
  int16_t Level = 6;  // outside 1..6: 6
  std::u16string Key;
  TTdbEncryptionMethod EncryptionMethod = temDefault;  // temDefault: the database's
};

class TTdbUnlockThread;

class TTdbCatalog : public TTdbCatalogBase {
 public:
  // A closed catalog on the session's services (not owned).
  explicit TTdbCatalog(TTdbServices& Services);
  // Closes the catalog.
  ~TTdbCatalog() override;

  TTdbManagementLevel FManagementLevel = tmlUnmanaged;

  // --- the session's side (TTdbCatalogBase)
  // Open and Close.
  void OpenCatalog() override { Open(); }
  void CloseCatalog() noexcept override { Close(); }
  // Creates sys_UserTables (Name, FileName, Key; capacity 1000) and
  // sys_UserColumns (Table, Name, DataType, Param, SelectOfLink,
  // RangeOrFormula, Default; capacity 10000). Raises ETdbEngine.
  void CreateSystemTables(TTdbEncryptionMethod EncryptionMethod,
                          const std::u16string& Key) override;
  // Managed with the method of sys_UserTables, or unmanaged and none.
  TTdbDatabaseInfo GetDbInfo() const override;
  // Opens every table, then deletes the open tables from the highest index
  // down, pass after pass (at most as many passes as tables were open). The
  // result of the last deletion.
  int16_t DeleteAllTables() override;

  // Stores Location; a non-empty one whose directory part is relative raises
  // ETdbEngine 191 and leaves the location unchanged.
  void SetLocation(const std::u16string& Location);
  // Opens the system tables of a managed database (a failure raises the
  // silent ETdbEngine, the reason recorded) and registers the page-cache
  // client. The unlock thread starts with the first lock a table keeps.
  void Open();
  // Stops the unlock thread, closes every table, unregisters the cache
  // client; no relation, accessor, static link or relation handle stays.
  // Never throws.
  void Close() noexcept;
  bool IsOpen() const { return FRelationListSync != nullptr; }
  // The unlock thread has started (see kTdbEagerUnlockMs).
  bool UnlockThreadRuns() const { return FUnlockThreadRuns.load(std::memory_order_acquire); }
  // The key for tables opened without their own: FKey while closed; the key
  // of sys_UserTables when open and managed; empty when open and unmanaged.
  std::u16string GetKey() const;

  // --- the registry of open tables
  // Opens a table as described in the file comment. Rights: bits 0..3 access
  // (cleared in a read-only database unless Internal), 0x100 exclusive (set in
  // an exclusive database), 0x200 deep flush, 0x400 shared read-only (set in a
  // shared read-only database when no access bit remains). A table that may
  // not be written opens read-only; one whose folder takes no lock file
  // either opens read-only without it (0x400 added). With WithRelTables the
  // tables its Link and Relation columns name are opened too; a failure
  // closes what the call opened unless Force. In an unmanaged database the names sys_UserTables,
  // sys_UserColumns, sys_UserTableConstraints, sys_UserKeyColumns,
  // sys_UserCheckConstraints, sys_UserReferentialConstraints, sys_UserIndexes
  // and sys_UserIndexColumns without a file open a read-only view of the open
  // tables' definitions, taken when it is opened. The catalog index, or: -94
  // no free index (unused tables are closed first), -35 already open, -37 no
  // such file, -38 wrong key, or the table's failure.
  int16_t OpenTable(const std::u16string& StoragePath, const std::u16string& Key, uint16_t Rights,
                    bool WithRelTables, bool Force, bool Internal);
  // OpenTable with relation tables, not internal; a managed database
  // registers a new user table in sys_UserTables and sys_UserColumns.
  int16_t AddTable(const std::u16string& TableFileName, const std::u16string& Key, uint16_t Rights,
                   bool Force);
  // The index of the table when it is open already; otherwise OpenTable (not
  // forced, 0x200 added in a deep-flush database). A missing writable file
  // (-37) is tried read-only unless MustBeWritable. While the key is wrong
  // (-38) and the session has a password callback answering 0, the open is
  // tried again with the callback's password.
  int16_t TryOpenTable(const std::u16string& TableName, const std::u16string& Key, uint16_t Rights,
                       bool WithRelTables, bool MustBeWritable);
  // Enters a relation built elsewhere (a query result, a table being
  // created): its index, or -94 when none is free even after closing unused
  // tables. The catalog owns the relation from then on, also on failure.
  int16_t AddRelation(std::unique_ptr<TTdbRelation> Relation);
  // Opens every table GetTableNames lists (empty key, rights 15, with
  // relation tables); failures are ignored.
  void OpenAllTables();

  // The index of the open table whose standard name equals Name's ignoring
  // case; 0 when none.
  int16_t FindRltnIdx(const std::u16string& Name) const;
  TTdbRelation* FindRelation(const std::u16string& Name) const;
  // The relation handle of RltnIdx in this session.
  int16_t CalcRltnHdl(int16_t RltnIdx) const;
  // The relation at RltnIdx; null outside 1..254 or for a free index.
  TTdbRelation* GetRelation(int16_t RltnIdx) const;
  // The same when it is a stored table, else null.
  TTdbBaseTable* GetBaseTable(int16_t RltnIdx) const;
  // The default accessor of RltnIdx; null when none.
  TTdbAccessor* GetAccessor(int16_t RltnIdx) const;
  TTdbAccessorSet& AccessorSet() { return FAccessorSet; }
  const TTdbAdlModel& AdlModel() const { return FAdlModel; }
  // Number of open relations.
  int16_t GetRelationCount() const;
  // Indices of the open relations, ascending.
  std::vector<int16_t> OpenIndices() const;

  // -175 (not recorded) when the relation at RltnIdx is in use: a cursor besides
  // the default accessor works on it, it is the base of a virtual relation,
  // or it is the relation table of another open table's Relation column.
  // Otherwise 0.
  int16_t InUseCheck(int16_t RltnIdx);
  // Closes the relation at RltnIdx unless it is in use (after closing unused
  // temporary tables): -175 then, the table stays open. A temporary table is
  // deleted with its files instead. WithRelFields closes the relation tables
  // of its Relation columns that are not in use; Remove frees the index.
  int16_t TryCloseRelation(int16_t RltnIdx, bool WithRelFields, bool Remove);
  // Closes every table not in use, pass after pass until a pass closes
  // nothing; only temporary tables when TemporaryOnly; sys_ tables only with
  // IncludeSystem.
  void CloseUnneededTables(bool TemporaryOnly, bool IncludeSystem);
  // Resolves the Link and Relation columns of every open table from FromIdx on.
  void CheckFiles(int16_t FromIdx);

  // --- names
  // Unmanaged: the standard names of the data files (.dat, .tdbt, .rel) in
  // the database folder, in the order of the listing, except sys_ names.
  // Managed: the names listed in sys_UserTables.
  void GetTableNames(std::vector<std::u16string>& Names);
  // Whether the table's data file exists: with an extension that file, else
  // Name.tdbt, then Name.dat.
  bool ExistsTable(const std::u16string& Name);
  // Forgets the table: unregisters it in a managed database and closes it
  // when open (-175 when in use). Its files stay. 0 also for a table not open.
  int16_t RemoveTable(const std::u16string& Name);
  // Deletes the table and (unless RelFieldsMode is trfNone) the relation
  // tables of its Relation columns. Opens it first when needed (writable).
  // -155 not a stored table, -175 in use, -103 another user has it open.
  // A file that cannot be deleted records 155 and the others still go.
  int16_t DeleteTable(const std::u16string& Name, const std::u16string& Key,
                      TTdbRelFieldsMode RelFieldsMode,
                      const std::vector<std::u16string>& RelFieldsToSave);
  // The same for the table open at RltnIdx; the index is freed.
  int16_t DeleteTable(int16_t RltnIdx, TTdbRelFieldsMode RelFieldsMode,
                      const std::vector<std::u16string>& RelFieldsToSave);
  // Renames every file of the table and of its relation tables; a table that
  // was open is open again under the new name with its rights. -35 when a
  // table of the new name is open.
  int16_t RenameTable(const std::u16string& OldName, const std::u16string& NewName,
                      const std::u16string& Key);
  // Creates a new table and leaves it closed: 0 or minus a reason (117 no
  // columns, 58 extension does not suit the level, 173 bad name, 35 open,
  // 138 unknown collation, 72 exists, ...).
  int16_t CreateTable(const TTdbCreateTableArgs& Args);
  // Creates, opens and marks temporary a table in the private directory named
  // Name + "_" + 8 random letters: its index, or -60.
  int16_t CreateAndOpenTempTable(const std::u16string& Name, const TTdbColumnDefs& Columns);

  // --- transactions and locks over all open tables
  // -183 when a transaction runs; else the isolation level becomes
  // read-committed and every table logs its changes.
  int16_t BeginTransaction();
  // Nothing at isolation level none. -170 while a table still holds a read
  // lock or more than one write lock. Otherwise ends the transaction, commits
  // (or undoes) every stored table's changes, stopping at the first failure,
  // and gives every remaining write lock back.
  int16_t EndTransaction(bool Commit);
  // Table locks on the listed indices; a failure gives back what the call took.
  int16_t AcquireReadLocks(const std::vector<int16_t>& Indices);
  int16_t AcquireWriteLocks(const std::vector<int16_t>& Indices);
  void ReleaseReadLocks(const std::vector<int16_t>& Indices);
  void ReleaseWriteLocks(const std::vector<int16_t>& Indices);
  // True when another session changed any open stored table since this one
  // last looked.
  bool RegisterModifications();

  // --- whole database
  // A directory database has nothing to compact: 0. A single-file one
  // closes every table nobody needs, system tables too, and rebuilds its
  // container without free tiles: 0, or -100 with reason 3 and the
  // container's name when it cannot (a table still open, another user of the
  // container, a failed write).
  int16_t CompressDatabase();
  // Copies every file of every open, non-temporary stored table (all tables
  // of an unmanaged database are opened first) under read locks into a new
  // folder Path, or with DatabaseType dbtSingleFile into a new container
  // Path (".tdbd" added when Path has no extension). -72 when the target
  // exists, -3 / -2 for a file that cannot be created / read. The read locks
  // are given back in every case.
  int16_t BackupDatabase(TTdbDatabaseType DatabaseType, const std::u16string& Path);
  // Examines the table at RltnIdx (TTdbBaseTable::Check): 0 or minus a reason.
  int16_t CheckTable(int16_t RltnIdx, std::vector<TTdbCheckFinding>& Findings);

  // What every stored table of this catalog knows of its session; refreshed
  // from the services whenever a table is opened.
  TTdbTableSession& TableSession() { return FTableSession; }

 private:
  friend class TTdbUnlockThread;

  int16_t FirstFreeIndex() const;
  // Enters Relation under RltnIdx: relation list, FLegalFiles, relation
  // handle, all under the relation-list lock.
  void EnterRelation(int16_t RltnIdx, std::unique_ptr<TTdbRelation> Relation);
  // Frees the index: relation handle, default accessor, FLegalFiles, the
  // relation object, its static links; under the relation-list lock.
  void FreeRelation(int16_t RltnIdx);
  int16_t CloseRelation(int16_t RltnIdx, bool WithRelFields, bool Remove);
  void CloseRelations(std::bitset<256> Indices);
  void CloseOpenedSince(const std::bitset<256>& Before);
  int16_t OpenRelTables(int16_t RltnIdx);
  void AddDefaultAccessor(int16_t RltnIdx);
  void RefreshTableSession();
  // The file system holding Name: the operating system's for a name with a
  // directory, the database's for a bare name.
  TdwFileSystem* FileSystemFor(const std::u16string& Name) const;
  // The data file of Name in that file system (.dat then .tdbt); empty when
  // it does not exist.
  std::u16string LocateTable(const std::u16string& Name) const;
  void RegisterInSystemTables(int16_t RltnIdx);
  void UnregisterInSystemTables(const std::u16string& StdName);
  // The read view named Name (one of the eight system-table names, any
  // case) over the open tables; null for any other name.
  std::unique_ptr<TTdbRelation> BuildSystemView(const std::u16string& Name);
  // Closes the system-table views nobody uses.
  void CloseSystemViews();
  // The referential-integrity events every stored table of the catalog gets.
  void InstallIntegrityEvents(TTdbRelation& Relation);
  // A child record's foreign key ForeignKeyNo names a parent record: 0, or
  // -184 (no parent table), -179 (no parent record), recorded.
  int16_t CheckForeignKey(TTdbRelation& Child, int32_t ForeignKeyNo, const uint8_t* RecBuffer);
  // The rules of the foreign keys of open tables whose parent is Parent,
  // for a parent record OldRec that is deleted (NewRec null) or replaced by
  // NewRec: checking refuses (-180) where a rejecting rule finds child
  // records; executing deletes (cascade) or updates (cascade, set null) them.
  int16_t ParentRules(TTdbRelation& Parent, TTdbIntegrityRuleMode Mode, const uint8_t* OldRec,
                      const uint8_t* NewRec);
  // Runs one pass of the unlock thread.
  void UnlockPass();
  // Whether a table may keep a lock it no longer needs (see kTdbEagerUnlockMs);
  // starts the unlock thread when it does. False when the thread can't start.
  bool KeepLocks();
  void SetInTransaction(bool Value);

  std::array<std::unique_ptr<TTdbRelation>, 256> FRelations;
  TTdbAccessorSet FAccessorSet{true};
  TTdbAdlModel FAdlModel;
  std::unique_ptr<std::recursive_mutex> FRelationListSync;
  std::unique_ptr<TTdbUnlockThread> FUnlockThread;
  std::atomic<bool> FUnlockThreadRuns{false};
  std::mutex FUnlockThreadStart;
  uint32_t FOpenTicks = 0;
  bool FClosing = false;  // no thread starts while the tables close
  std::bitset<256> FLegalFiles;
  // Tables the unlock thread may visit: open and set up. A table is opened,
  // set up and closed outside the relation-list lock, so it joins only when
  // ready and leaves (under the lock) before it closes.
  std::bitset<256> FUnlockable;
  bool FCacheRegistered = false;
  // A relation table is being created (its data file gets .rel below level 6).
  bool FCreatingRelTable = false;
  TTdbTableSession FTableSession;
};

// The background thread of an open catalog: every kTdbUnlockIntervalMs it
// asks every stored table to give back lock-file locks idle long enough.
// Exceptions of a table are swallowed.
class TTdbUnlockThread {
 public:
  explicit TTdbUnlockThread(TTdbCatalog& Catalog);
  // Terminate.
  ~TTdbUnlockThread();
  TTdbUnlockThread(const TTdbUnlockThread&) = delete;
  TTdbUnlockThread& operator=(const TTdbUnlockThread&) = delete;
  // Asks the thread to end and waits until it has ended. A thread left to
  // end on its own may still be waking when the process exits, and the
  // mutex it then takes cannot be had any more on every system (Windows
  // refuses the event behind it to a process that is ending).
  void Terminate();

 private:
  // What the thread shares with its owner.
  struct TShared {
    std::mutex Mutex;  // held for each whole pass
    std::condition_variable Wake;
    bool Terminated = false;
  };
  static void Run(std::shared_ptr<TShared> Shared, TTdbCatalog* Catalog);

  std::shared_ptr<TShared> FShared;
  std::thread FThread;
};

// The local session with the catalog of open tables.
class TTdbConditionFactory;

class TTdbCatalogSession : public TTdbLocalSession {
 public:
  // The session's conditions come from the SQL layer's factory.
  TTdbCatalogSession();
  TTdbCatalog& Catalog() { return static_cast<TTdbCatalog&>(*FCatalog); }

  // Builds the conditions the session's cursors search with from their text
  // (see TdbConditionContext.h); the SQL layer's by default. Null: no
  // condition language is available and searches fail with reason 187.
  std::shared_ptr<TTdbConditionFactory> FConditionFactory;

 protected:
  std::unique_ptr<TTdbCatalogBase> CreateCatalog() override;
};

}  // namespace tdb
