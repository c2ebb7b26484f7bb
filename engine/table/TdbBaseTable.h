#pragma once
// The stored table: one per open table and session. It owns everything kept
// for one table: the data file, the memo and blob files, the index files in
// numbered slots, its entry in the table's lock file and its transaction log.
//
// Files of table N in folder D (levels 1-5 / level 6):
//   data        D/N.dat (a relation table D/N.rel)  / D/N.tdbt
//   memo, blob  D/N.mmo, D/N.blb                    / D/N.tdbm, D/N.tdbb
//   index I     levels 4-5 D/N!I.ind, 2-3 D/I(.ind)  / D/N!I.tdbi
//   relation table of Relation column C: D/C.rel    / D/N!rel_C.tdbt
// Lock, move and log files are named by TdbLocks and TdbRedoLog.
//
// Lifecycle: constructed -> Open (files open, no lock held) -> Setup (index
// slots registered, an interrupted transaction undone) -> record and index
// operations -> Close. A failed Open leaves the table closed; it may be
// opened again.
//
// Errors: operations return 0 (or a slot or record number) or minus an
// engine reason, and record the failure in the session's last-error record.
//
// Sharing: another session of this or another process keeps its own table
// object; they coordinate only through the lock file (table locks, change
// counter, index count, record moves). Without a lock file (exclusive or
// shared read-only rights) every lock succeeds at once.
//
// Locks, the page journal and the recovery of a dead writer's pages are the
// table's pager's (TdbTablePager.h, with the contract of who holds which lock
// when and what is durable when); the table keeps records, indexes and the
// transaction log on top of it.
//
// Thread safety: a table is used by its session's thread; CheckUnlock may run
// on the session's unlock thread (the pager's mutex serialises them).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/index/TdbFullTextIndex.h"
#include "engine/index/TdbIndexFile.h"
#include "engine/storage/TdbBlobFile.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/TdbRedoLog.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbDataFile.h"
#include "engine/table/TdbRelation.h"
#include "engine/table/TdbTablePager.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

// Rights bits of an open table.
constexpr uint16_t kTdbRightsWriteMask = 0x000F;
constexpr uint16_t kTdbRightDrawIds = 0x0001;
constexpr uint16_t kTdbRightDropIndexes = 0x0008;
constexpr uint16_t kTdbRightExclusive = 0x0100;
constexpr uint16_t kTdbRightSecureFlush = 0x0200;
constexpr uint16_t kTdbRightSharedReadOnly = 0x0400;
constexpr uint16_t kTdbNewTableRights = 0x010F;

// Index slots per table.
constexpr int16_t kTdbMaxIndexSlots = 50;
int16_t MaxIndexSlots(int16_t Level);

// Find options of FindIndex.
constexpr uint8_t tifoExact = 0x01;
constexpr uint8_t tifoNoOpen = 0x02;
constexpr uint8_t tifoCreate = 0x04;
constexpr uint8_t tifoNoReverse = 0x08;
constexpr uint8_t tifoIncludeSpecial = 0x10;

// How a data file name is completed when it has no extension.
enum class TTdbNameUse { Open, Exists, Create };

// The data file for Name: an extension is kept; otherwise Open tries ".dat"
// then ".tdbt", Exists ".tdbt" then ".dat", Create uses ".tdbt" at level 6,
// ".rel" for a relation table, else ".dat".
std::u16string FindDataFileName(TdwFileSystem& FileSystem, const std::u16string& Name,
                                TTdbNameUse Use, int16_t Level = 6, bool IsRelTable = false);
// File names of a table's parts. DataFileName is the full data file name.
std::u16string MemoFileNameFor(const std::u16string& DataFileName, int16_t Level);
std::u16string BlobFileNameFor(const std::u16string& DataFileName, int16_t Level);
std::u16string IndexFileNameFor(const std::u16string& DataFileName, int16_t Level,
                                const std::u16string& IndexName);
std::u16string FullTextFileNameFor(const std::u16string& DataFileName, int16_t Level,
                                   const std::u16string& IndexName);
// The relation table of Relation column Column of the table in DataFileName.
std::u16string RelationTableFileNameFor(const std::u16string& DataFileName, int16_t Level,
                                        const std::u16string& Column);
// The transaction log of the table in DataFileName, its level class taken
// from the name alone (a log may have to be found before the file is read).
std::u16string RedoLogNameOfDataFile(const std::u16string& DataFileName);
// The standard name: the file name without directory, and without ".dat" or
// ".tdbt" (other extensions stay).
std::u16string StdTableName(const std::u16string& DataFileName);

// What a table needs of its session. The session layer fills it; tests set
// it directly.
struct TTdbTableSession {
  TTdbLastErrorRecord* LastError = nullptr;  // never null in use
  int16_t ClientHdl = 1;
  int64_t ConnectionId = 1;  // 0: the session has none (error 107 at a shared open)
  std::u16string SessionName;
  std::u16string PrivateDirectory;  // temporary files; empty: the system's
  int32_t BlobBlockSize = kTdbDefaultBlobBlockSize;
  // Changes are logged for undo while true (an isolation level other than none).
  bool InTransaction = false;
  // How long a wait for the lock file may last, in ms (the session's
  // locking time-out).
  int32_t LockingTimeout = 20000;
  // The file system lock files live on; null: the table's.
  TdwFileSystem* LockFileSystem = nullptr;
  // Called with (Step, StepCount) during Check; a result of 1 stops it.
  std::function<int(int32_t, int32_t)> Progress;
  // Asked when an operation ends holding a lock-file lock it no longer needs:
  // true lets the lock linger until something calls CheckUnlock (the
  // catalog's unlock thread, which the call may start); false gives it back
  // at once. Null: it lingers.
  std::function<bool()> KeepLocks;
  // Makes the compiler of a table's index expressions (the expression
  // layer's); null: calculated indexes are refused with 187.
  std::function<std::unique_ptr<TTdbIndexExpressionCompiler>(TTdbRelation&)> MakeIndexCompiler;
};

// One finding of Check.
struct TTdbCheckFinding {
  std::u16string Table;
  // 1 transaction log or page journal, 2 the data file's record tree, 3
  // index, 4 memo or blob storage
  int16_t ObjectKind = 0;
  std::u16string Object;  // "Log", "Journal", "Data", the index name, "Memo" or "Blob"
  int16_t Severity = 0;   // 0 note, 1 or 2
  std::u16string Text;
};

class TTdbBaseTable : public TTdbRelation,
                      public TTdbIndexTable,
                      public TTdbIndexKeyHost,
                      private TTdbPagerHost {
 public:
  // Session is not owned and must outlive the table.
  explicit TTdbBaseTable(TTdbTableSession& Session);
  ~TTdbBaseTable() override;
  TTdbBaseTable(const TTdbBaseTable&) = delete;
  TTdbBaseTable& operator=(const TTdbBaseTable&) = delete;

  // --- configuration before Open or NewFile
  void SetFileSystem(TdwFileSystem* FileSystem) { FFileSystem = FileSystem; }
  void SetFileName(const std::u16string& Name) { FFileName = Name; }
  void SetRights(uint16_t Rights) { FRights = Rights; }
  // Check mode: indexes are registered and opened, but never built or
  // rebuilt; one that is missing or damaged stays closed, for Check to
  // report. With read-only rights such a table changes no file of its own.
  void SetCheckMode(bool Value) { FCheckMode = Value; }
  bool CheckMode() const { return FCheckMode; }
  void SetLevel(int16_t Level) { FLevel = Level; }
  void SetCapacity(int32_t Capacity) { FCapacity = Capacity; }
  void SetCollationName(const std::u16string& Name) { FCollationName = Name; }
  const std::u16string& CollationName() const { return FCollationName; }
  TdwEncryptionMethod EncryptionMethod() const { return FCryptor.EncryptionMethod(); }
  // The password and cipher method (emNone: none).
  void SetKey(TdwEncryptionMethod Method, const std::u16string& Key);
  TTdbColumnDefs& ColumnDefs() { return FColumnDefs; }

  // --- opening and closing
  // Opens the table's files (see the file comment); on failure everything is
  // closed again. Errors: 37 no data file, 107 no connection id, 115 no write
  // access, 1 the file cannot be opened, 38 the key does not fit the records,
  // 31 / 111 memo / blob file (skipped with Force), and the data file's.
  int16_t Open(bool Force);
  // Registers the listed and system indexes and undoes a transaction an
  // ended session left behind. 0 or minus a reason.
  int16_t Setup(bool Force);
  // Compiles and prepares the column formulas and default values through
  // the session's compiler (Setup does it); one that does not compile or fit
  // is left uncomputed.
  void PrepareColumnCalculations();
  // Deletes unused temporary indexes when it can, gives back every lock and
  // closes every file. Unflushed changes are written first.
  void Close() override;
  // Creates the files of a new table from the column definitions, level,
  // capacity, collation and key set before; the table is then open
  // (exclusive, rights 0x010F) and set up. 72 when the data file exists.
  int16_t NewFile(TdwFileSystem* FileSystem, const TTdbCheckDefs& CheckDefs,
                  const TTdbKeyDefs& KeyDefs, const TTdbForeignKeyDefs& ForeignKeyDefs);
  // Renames every file of the table (directory and extension of NewName are
  // ignored) and opens it again. -3 when a file cannot be renamed.
  int16_t Rename(const std::u16string& NewName);
  // Deletes every record, restarts record ids at 1, empties memo and blob
  // files and every index. The former record count, or minus a reason.
  int32_t ClearDat();
  // Data file, index files, memo file, blob file, in this order.
  void GetFileNames(std::vector<std::u16string>& FileList);
  // Writes the names of the user and temporary indexes into the data file.
  int16_t WriteIndNames();
  // Writes every pending change of the table's files (the transaction log's
  // entries first); with Durable they are made durable, too. -3 (write
  // error 3).
  int16_t Flush(bool Durable = false);

  bool Active() const override { return FDataFile && FDataFile->IsOpen(); }
  int16_t Level() const { return FLevel; }
  const std::u16string& FileName() const { return FFileName; }
  std::u16string PhysicalDirectory() const;
  bool Exclusive() const { return (FRights & kTdbRightExclusive) != 0; }
  bool HasMemoFile() const { return FMemo != nullptr; }
  bool HasBlobFile() const { return FBlob != nullptr; }
  TTdbMemoFile* Memo() override { return FMemo.get(); }
  TTdbBlobFile* Blob() override { return FBlob.get(); }
  TTdbDataFile* DataFile() { return FDataFile.get(); }
  TTdbLockFile* LockFile() { return FLockFile.get(); }
  const TTdbKeyDefs& KeyDefs() const { return FKeyDefs; }

  // --- records (the stored part of the relation operations)
  // Zero-fills Buffer, sets non-nullable Date and DateTime columns to
  // 1 January of year 1, and with Preset draws a record id.
  int16_t InitRecord(uint8_t* Buffer, bool Preset) override;
  // Draws the next record id into the RecordId column. 64 no such column,
  // 160 no right to draw ids.
  int16_t SetAutoNum(uint8_t* Buffer);
  int16_t CancelAutoNum(int32_t RecordId);
  // Raises the next record id above the record's id.
  int16_t AdjustRecordId(const uint8_t* Buffer);
  // Next record id := largest id in the record-number index + 1.
  int16_t RecalcAutoInc();
  int16_t SetNextRecordId(int32_t Value);
  int32_t NextRecordId();
  // Appends (new number), replaces or deletes under a write lock, keeping
  // every index, the memo and blob files and the full-text indexes; a delete
  // moves the last record into the hole and publishes the move. Inside a
  // transaction the change is logged first. See TdbRelation.h for the
  // contracts.
  int32_t AppendRecord(uint8_t* RecBuffer, const TTdbBlobDataList& Blobs) override;
  int16_t ReplaceRecord(uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                        const TTdbBlobDataList& Blobs, int32_t RecNo) override;
  int16_t DeleteRecord(uint8_t* RecBuffer, int32_t RecNo) override;
  using TTdbRelation::AppendRecord;
  using TTdbRelation::DeleteRecord;
  using TTdbRelation::ReplaceRecord;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  int32_t HighestRecordNo() override;
  const TTdbCheckDefs& CheckDefs() override { return FChecks; }
  const TTdbForeignKeyDefs& ForeignKeys() override { return FForeignKeyDefs; }

  // --- transactions
  // Erases the log of the changes made since the transaction began.
  int16_t CommitModifications();
  // Undoes them backwards; stops at the first error. The log is erased.
  int16_t UndoModifications();

  // --- table locks: the pager's (see TdbTablePager.h). Refusal: 104 (103
  // for exclusive use).
  int16_t BeginRead(bool Wait = true) override;
  void EndRead() override;
  int16_t BeginUpgrade(bool Wait = true) override;
  void EndUpgrade() override;
  int16_t BeginWrite(bool Wait = true) override;
  void EndWrite() override;
  // Takes a read lock and gives it back, so that the table takes notice of
  // the file: true when another session changed the table since this one
  // last did, or the record count moved; false also when no read lock was given.
  bool NoticeChanges();
  // Runs Work under the write lock (waiting for it); an engine error it
  // raises is recorded and returned as minus its reason.
  template <class Work>
  int16_t UnderWriteLock(Work&& W) {
    if (int16_t r = BeginWrite(true); r < 0) return r;
    int16_t r = 0;
    try {
      W();
    } catch (const ETdbEngine& e) {
      r = Fail(e.FCode, FFileName);
    }
    EndWrite();
    return r;
  }
  int16_t BeginExclusive();
  void EndExclusive();
  // Lowers the lock-file lock to what the counts still need once 10 ms have
  // passed since the last release. Called periodically.
  void CheckUnlock(uint32_t Ticks) override;
  TTdbTableLockType UnlockAction() const { return FPager.UnlockAction(); }
  // Outside a transaction, a read or write lock that ends is given back to
  // the lock file at once, so that other sessions get a turn, once in OneIn
  // times (3000 by default; 0 never, 1 always).
  void SetLockYield(uint32_t OneIn) { FPager.SetLockYield(OneIn); }
  // Table locks this session holds, by kind (client thread only).
  int32_t ReadLockCount() const { return FPager.ReadLockCount(); }
  int32_t WriteLockCount() const { return FPager.WriteLockCount(); }
  // The table's cipher: method and key it was opened or created with.
  const TdwCryptor& Cryptor() const { return FCryptor; }
  // Takes notice of other sessions' changes: new count, new indexes, record
  // moves (reported through FOnRecordMove). 52 for an invalid move.
  int16_t UpdateTable() override;

  // --- indexes
  TTdbIndexFile* IndexFile(int16_t IndexNo) override;
  int16_t IndexSlotCount() override { return MaxIndexSlots(FLevel); }
  int16_t EnsureIndexOpen(int16_t IndexNo) override;
  int16_t InitSystemIndexes(const TTdbKeyDefs& KeyDefs);
  int16_t FindIndex(const TTdbSortDef& IndexDef, uint8_t Options, bool& Reverse) override;
  // A sort order text; with Check: the reading error or -6 when none fits.
  int16_t FindIndex(const std::u16string& SortOrder, uint8_t Options, bool Check, bool& Reverse);
  int16_t GetIndexNo(const std::u16string& IndexName) override;
  int16_t CreateUserIndex(const std::u16string& IndexName, const std::u16string& IndexSpec,
                          bool Unique, int32_t Capacity = 0, const TTdbProgressFunc& ProgFun = {});
  int16_t CreateIndex(const std::u16string& IndexName, const std::u16string& Specification,
                      bool Unique, int32_t Capacity = 0, const TTdbProgressFunc& ProgFun = {});
  int16_t CreateIndex(const TTdbSortDef& IndexDef, int32_t Capacity,
                      const TTdbProgressFunc& ProgFun);
  int16_t CreateTempIndex(const TTdbSortDef& IndexDef);
  int16_t NewIndex(const std::u16string& IndexName, const TTdbSortDef& IndexDef, int32_t Capacity,
                   const TTdbProgressFunc& ProgFun);
  int16_t InitIndex(const std::u16string& IndexName, const TTdbSortDef& IndexDef);
  int16_t IndexAdded();
  int16_t DeleteIndex(int16_t IndexNo);
  int16_t CreateFastRelIndex(int16_t IndexNo, int16_t MaskNr);

  // --- full-text indexes (TdbTableFullText.cpp)
  // Creates full-text index Name over the columns named (text, memo and wide
  // memo columns) with the dictionary table DictionaryName of the same
  // folder, fills it from the records and lists it in the data file. 23 when
  // the name is taken, 22 when the file exists, 52 for a column that cannot
  // be indexed, 117 for more than 64 columns, 6 when the dictionary has no
  // index on its word column, or the failure opening the dictionary.
  int16_t CreateFullTextIndex(const std::u16string& Name,
                              const std::vector<std::u16string>& ColumnNames,
                              const std::u16string& DictionaryName, bool AutoInsert = true);
  // Closes full-text index Name, deletes its file and takes it off the list.
  int16_t DeleteFullTextIndex(const std::u16string& Name);
  int32_t FullTextIndexCount() const { return static_cast<int32_t>(FFullTexts.size()); }
  // Null outside 0..FullTextIndexCount()-1 or while the index is lost.
  TTdbFulltextIndex* FullTextIndex(int32_t I);
  // The name of full-text index I (also while lost); empty outside the range.
  std::u16string FullTextIndexName(int32_t I) const {
    return I >= 0 && I < FullTextIndexCount() ? FFullTexts[static_cast<size_t>(I)].Name
                                              : std::u16string();
  }
  // The position of full-text index Name (without regard to case), -1 when none.
  int32_t FindFullTextIndex(const std::u16string& Name) const;
  // Runs a search expression through full-text index Name over the columns
  // named (all indexed columns when empty), under a read lock. 36 unknown
  // index, 95 lost, 128 an expression that cannot be read, 52 a column the
  // index does not hold.
  int16_t FullTextSearch(const std::u16string& Name, const std::u16string& Expression,
                         const std::vector<std::u16string>& ColumnNames,
                         std::vector<TTdbFullTextHit>& Hits);
  // Empties full-text index I and fills it again from the records; with
  // NewFile the file is made anew first with the definition it held (for a
  // tree too damaged to be emptied).
  int16_t RebuildFullTextIndex(int32_t I, bool NewFile = false);
  bool HasFullTextIndexes() override { return !FFullTexts.empty(); }

  // --- verification
  // Examines, under a read lock, a transaction log or page journal that an
  // ended session left, memo and blob storage, and every index: each entry
  // against the key of the record it names, each record against its entry.
  // One finding per damage (see TTdbCheckFinding); nothing is changed. 0, or
  // minus a reason when the table cannot be examined at all.
  int16_t Check(std::vector<TTdbCheckFinding>& Findings);

  // Accessors of the table: asked before an index is deleted (false: in
  // use), told after.
  std::function<bool(int16_t IndexNo)> FCanDropIndex;
  std::function<void(int16_t IndexNo)> FOnIndexDropped;
  // Record moves of other sessions (From -> To), replayed into cursors.
  std::function<void(int32_t FromRecNo, int32_t ToRecNo)> FOnRecordMove;
  // Any record change of this table.
  std::function<void()> FOnRecordChange;

  // --- TTdbIndexTable
  int16_t TableLevel() override { return FLevel; }
  std::u16string TableName() override { return FStdName; }
  int32_t Capacity() override { return FCapacity; }
  int32_t RecordCount() override;
  int32_t RecordSize() override;
  const TTdbColumnDefs& Columns() override { return FColumnDefs; }
  TTdbLastErrorRecord* LastError() override { return FSession.LastError; }
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override;
  int32_t NextRecordNo(int32_t RecNo) override;
  std::unique_ptr<TTdbSortDef> SystemIndexDefinition(int16_t IndexNo) override;
  int16_t LockTable(bool Write) override;
  void UnlockTable(bool Write) override;
  std::u16string PrivateDirectory() override { return FSession.PrivateDirectory; }
  TTdbIndexKeyHost* KeyHost() override { return this; }
  // Made on first use by the session's MakeIndexCompiler.
  TTdbIndexExpressionCompiler* Compiler() override;
  int16_t ExpressionRltnIdx() override { return RltnIdx(); }
  // --- TTdbIndexKeyHost
  int32_t LinkedRecordNo(int16_t, int32_t) override { return 0; }
  const TTdbKeyLayout* GetIndexLayout(int16_t IndexNo) override;

 protected:
  TTdbIndexKeyHost* KeyHostOf() override { return this; }
  void FullTextAdd(int32_t RecNo, const uint8_t* RecBuffer) override;
  void FullTextRemove(int32_t RecNo, const uint8_t* RecBuffer) override;
  void FullTextApply() override;
  void FullTextDiscard() override;

 private:
  int16_t OpenTableFiles(bool Force);
  void CloseTableFiles();
  int16_t Fail(int16_t Reason, const std::u16string& Argument);
  int16_t Fail(int16_t Reason) { return Fail(Reason, FStdName); }
  // An engine error raised below: recorded, and minus its reason.
  int16_t Fail(const ETdbEngine& E);
  TdwFileSystem* LockFS() {
    return FSession.LockFileSystem ? FSession.LockFileSystem : FFileSystem;
  }
  std::u16string LockBaseName() const;
  bool CheckKeyPlausible();
  // Whether RecNo can name a record: 1..RecordCount in a heap file; any
  // positive number where record numbers are record ids (the file then
  // answers whether the record exists).
  bool MayBeRecordNo(int32_t RecNo);
  // The number a record appended from Buffer gets: RecordCount + 1, or its
  // record id where numbers are record ids.
  int32_t AppendedRecordNo(const uint8_t* Buffer);
  // Every record number in ascending order.
  std::vector<int32_t> RecordNumbers();
  std::unique_ptr<TTdbSortDef> Definition(const std::u16string& Spec, bool Unique,
                                          const std::u16string& Name);
  TTdbIndexDefContext DefContext();
  std::unique_ptr<TTdbIndexFile> MakeIndexFile(const std::u16string& Name,
                                               const std::u16string& FileName);
  std::u16string IndexFileName(const std::u16string& IndexName) const;
  std::u16string SystemIndexName(int Which, int n = 0) const;  // 0 inr, 1 id, 2 link n
  int16_t FindRegistered(const std::u16string& Name) const;
  int16_t DeleteUnusedTempIndexes();
  void RemoveInd(int16_t IndexNo);
  bool OpenIndex(int16_t IndexNo);
  // The entry of Buffer as record RecNo in open index IndexNo into Info, its
  // size into Size. Raises ETdbEngine when the key cannot be cut.
  bool IndexEntry(int16_t IndexNo, int32_t RecNo, const uint8_t* Buffer, std::vector<uint8_t>& Info,
                  int32_t& Size);
  // Adds the record's keys to every open index; when one refuses, the keys
  // added before are removed again and 4 is the result.
  int16_t IndexInsert(int32_t RecNo, uint8_t* Buffer);
  // Files the keys of record Buffer, stored as record From, under record To.
  int16_t IndexRenumber(int32_t From, int32_t To, const uint8_t* Buffer);
  // Removes the record's keys from the open indexes before slot End, quietly.
  void IndexRemoveUpTo(int32_t RecNo, const uint8_t* Buffer, int16_t End);
  int16_t IndexRemove(int32_t RecNo, uint8_t* Buffer);
  // Re-keys record RecNo from Old to New in every index whose entry changed:
  // 0, or -5 / -4 when a delete / add failed (the other indexes still done).
  int16_t IndexUpdate(int32_t RecNo, const uint8_t* Old, const uint8_t* New);
  int16_t RebuildIndexes();
  // The record as record RecordCount + 1: keys first, then the data file;
  // keys are taken back when the record cannot be stored.
  int16_t AppendRaw(uint8_t* Buffer);
  int16_t DeleteRaw(int32_t RecNo, bool FreeValues, int32_t* Moved = nullptr);
  int16_t ReplaceRaw(int32_t RecNo, uint8_t* Buffer);
  void FreeValues(const uint8_t* Buffer);
  struct PendingChain {
    TTdbBlockedBinaryFile* File;
    int32_t Block;
  };
  TTdbBlockedBinaryFile* ValueFile(int16_t ColumnType);
  // Writes the values of Blobs (over Stored's chains, or new ones when Stored
  // is null) and puts the first block numbers into Buffer; new chains are
  // listed in Made.
  int16_t StoreValues(uint8_t* Buffer, const uint8_t* Stored, const TTdbBlobDataList& Blobs,
                      std::vector<PendingChain>& Made);
  // The stored values of the value fields listed.
  int16_t ReadValues(const uint8_t* Stored, const std::vector<int32_t>& Fields,
                     TTdbBlobDataList& Values);
  template <class Op>
  auto Guarded(Op&& O) -> decltype(O());
  int32_t DoAppendRecord(uint8_t* Buffer, const TTdbBlobDataList& Blobs,
                         std::vector<PendingChain>& Made);
  int16_t DoReplaceRecord(uint8_t* Buffer, const uint8_t* OrigRecBuffer,
                          const TTdbBlobDataList& Blobs, int32_t RecNo);
  int16_t DoDeleteRecord(uint8_t* RecBuffer, int32_t RecNo);
  int16_t RestoreValues(const uint8_t* Current, uint8_t* Logged);
  int16_t EnsureRedoLog();
  int16_t RecoverRedoLog();
  // --- TTdbPagerHost
  TdwFileSystem* PagerFileSystem() override;
  std::u16string PagerDataFileName() override;
  bool PagerReadOnly() override;
  bool PagerSecureFlush() override;
  bool PagerFilesOpen() override;
  bool PagerKeepLocks() override;
  bool PagerTransactionLogged() override;
  bool PagerSessionInTransaction() override;
  int16_t PagerFlush(bool Durable) override;
  void PagerDropCached() override;
  int16_t PagerReload() override;
  int16_t PagerRecovered() override;
  int16_t PagerKnownIndexes() override;
  int16_t PagerFail(int16_t Reason, const std::u16string& Argument) override;
  int16_t PagerFail(const ETdbEngine& E) override;
  void CheckBlockFile(TTdbBlockedBinaryFile& File, bool IsMemo,
                      std::vector<TTdbCheckFinding>& Findings);
  void CheckIndex(int16_t IndexNo, std::vector<TTdbCheckFinding>& Findings);
  void CheckLeftFiles(std::vector<TTdbCheckFinding>& Findings);
  // Opens index IndexNo as it is, without building it: 0, or minus the
  // reason (the index then stays closed and is marked lost).
  int16_t OpenIndexAsIs(int16_t IndexNo);
  friend class TTdbTableRepair;

  // The file system the table's files are reached through: journalled.
  TdwFileSystem* PageFS() { return FPager.PageFS(); }

  TTdbTableSession& FSession;
  TdwFileSystem* FFileSystem = nullptr;  // not owned
  TTdbTablePager FPager{*this};          // its journal outlives every file opened through it
  std::u16string FFileName;
  int16_t FLevel = 6;
  int32_t FCapacity = kTdbDefaultCapacity;
  std::u16string FCollationName;
  TdwCryptor FCryptor;
  TTdbUserTypes FTypes;
  TTdbKeyDefs FKeyDefs;
  TTdbCheckDefs FChecks;
  TTdbForeignKeyDefs FForeignKeyDefs;
  std::unique_ptr<TTdbDataFile> FDataFile;
  std::unique_ptr<TTdbRedoLog> FRedoLog;
  bool FRollingBack = false;
  int32_t FFlushCounter = 0;
  std::unique_ptr<TTdbMemoFile> FMemo;
  std::unique_ptr<TTdbBlobFile> FBlob;
  std::vector<std::unique_ptr<TTdbIndexFile>> FIndexFiles;  // by slot
  std::vector<std::u16string> FSystemSpecs;                 // by slot; system definitions
  std::unique_ptr<TTdbLockFile> FLockFile;
  bool FCheckMode = false;
  std::vector<uint8_t> FWorkBuffer;
  // Full-text indexes by position, each with its dictionary (null while lost).
  struct TFullTextSlot {
    std::u16string Name;
    std::unique_ptr<TTdbFullTextDictionary> Dictionary;
    std::unique_ptr<TTdbFulltextIndex> Index;
    int16_t Error = 0;  // why it is lost
  };
  std::vector<TFullTextSlot> FFullTexts;
  // Opens the listed full-text index Name with its dictionary; a failure
  // leaves the slot lost and is returned.
  int16_t OpenFullText(TFullTextSlot& Slot);
  std::unique_ptr<TTdbFullTextDictionary> OpenDictionary(const std::u16string& Name,
                                                         int16_t& Result);
  void CloseFullTexts();
  // The texts of the record's indexed columns, memo values read from their files.
  int16_t FullTextTexts(const uint8_t* RecBuffer, TTdbBlobDataList& Texts);
  void CheckFullText(TFullTextSlot& Slot, std::vector<TTdbCheckFinding>& Findings);
  // Reused by the record changes, so that none allocates: index entries
  // (the old and the new one of a change) and the records a delete moves.
  std::vector<uint8_t> FEntryA, FEntryB, FDeleted, FMoved;
  std::unique_ptr<TTdbIndexExpressionCompiler> FCompiler;
};

}  // namespace tdb
