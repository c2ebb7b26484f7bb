#pragma once
// The relation: the one interface through which the layers above address
// anything that has columns and numbered records, the stored table
// (TdbBaseTable.h) as well as a view over another relation
// (TTdbVirtualRelation below).
//
// A relation gives
//   - its identity (standard name, catalog index, rights, kind flags);
//   - field access by field number (1..ColumnCount, in column order) on any
//     record buffer of the relation's record size: typed, as a data value, as
//     text, and memo and blob values through the table's memo and blob files;
//   - the record operations (init, read, append, replace, delete, navigation,
//     count) with uniqueness, check constraints, referential-integrity events,
//     transaction logging and full-text maintenance done by the stored table;
//   - change notification of the accessors (cursors) working on it.
//
// Errors: operations return 0 (or a record number, a length) on success and
// minus an engine reason on failure, with the failure recorded in the
// session's last-error record (LastError()). Reasons used here: 4 an index
// refused a key, 5 an index refused to drop one, 19 no such record, 30 a
// unique index holds the key for another record, 55 text is no value of the
// column's type, 95 an index cannot be opened, 160 no write right, 167 a
// check constraint is violated, 171 the data file is full; table-lock
// refusals 103-105.
//
// Thread safety: a relation is used by its session's thread; listeners are
// called synchronously in the thread that made the change.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbRedoLog.h"
#include "engine/table/TdbDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

class TTdbRelation;
class TTdbMemoFile;
class TTdbBlobFile;
class TTdbIndexFile;
class TTdbIndexKeyHost;

// Told of the record changes of a relation. Accessors register through
// AddAccessor (silenced while notifications are disabled), other listeners
// through AddListener (always told). Called after the change is complete and
// the table's write lock is given back; a listener must not change the
// relation from inside a call.
class TTdbRelationListener {
 public:
  virtual ~TTdbRelationListener() = default;
  // Record RecNo was deleted and record MovedRecNo now has the number RecNo
  // (0 when the deleted record was the last one and nothing moved).
  virtual void RecordDeleted(int32_t RecNo, int32_t MovedRecNo) {
    (void)RecNo;
    (void)MovedRecNo;
  }
  // The relation changed: RecNo 0 after an append (the records and count may
  // differ), else record RecNo was replaced.
  virtual void RelationChanged(int32_t RecNo) { (void)RecNo; }
  // Every record is gone.
  virtual void RelationEmptied() {}
};

// The two modes of the integrity-rule events: asked whether the change may
// happen (no other table is changed), then told to carry out the rules'
// actions (cascades, set null) once the change is stored.
enum TTdbIntegrityRuleMode : uint8_t { tirmCheck, tirmExecute };

// Called once per foreign key (its number in ForeignKeys(), from 0) with the
// record about to be stored; 0 or minus a reason (recorded by the callee).
using TTdbCheckReferentialIntegrityEvent =
    std::function<int16_t(TTdbRelation& Relation, int32_t ForeignKeyNo, const uint8_t* RecBuffer)>;
// Carries out (or checks) the integrity rules of a change in other tables.
// Insert: RecBuffer the new record, OrigRecBuffer null. Update: the new and
// the original record. Delete: RecBuffer the record deleted, OrigRecBuffer
// null. 0 or minus a reason (recorded by the callee).
using TTdbIntegrityRulesEvent =
    std::function<int16_t(TTdbRelation& Relation, TTdbIntegrityRuleMode Mode,
                          const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer)>;

// Columns of the calculation purposes present among the columns.
using TTdbCalculationPurposes = uint8_t;  // bit (1 << TTdbCalculationPurpose)

class TTdbRelation {
 public:
  TTdbRelation();
  virtual ~TTdbRelation();
  TTdbRelation(const TTdbRelation&) = delete;
  TTdbRelation& operator=(const TTdbRelation&) = delete;

  // ---------------------------------------------------------------------
  // Identity

  // The standard name (file name without folder and without ".dat"/".tdbt").
  const std::u16string& StdName() const { return FStdName; }
  // The name errors are reported with (the stored table: its full file name).
  virtual std::u16string TableName() { return FStdName; }
  virtual int16_t TableLevel() = 0;
  // Open and usable.
  virtual bool Active() const = 0;
  uint16_t Rights() const { return FRights; }
  bool ReadOnly() const { return (FRights & 0x000F) == 0; }
  // The relation's index in its session's catalog (1..254), 0 before it is
  // entered there.
  int16_t RltnIdx() const { return FRltnIdx; }
  void SetRltnIdx(int16_t Idx) { FRltnIdx = Idx; }
  bool IsRelFile() const { return FIsRelFile; }
  bool HasLinkField() const { return FHasLinkField; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  bool UseEditLocks() const { return FUseEditLocks; }
  void SetUseEditLocks(bool Value) { FUseEditLocks = Value; }
  // The session's last-error record; null only for a relation used without
  // a session (then failures are only returned).
  virtual TTdbLastErrorRecord* LastError() = 0;

  // ---------------------------------------------------------------------
  // Columns (field numbers 1..ColumnCount)

  virtual const TTdbColumnDefs& Columns() { return FColumnDefs; }
  int32_t ColumnCount() { return Columns().Count(); }
  // Null for a number outside 1..ColumnCount.
  const TTdbColumnDef* GetColumnDef(int32_t FieldNo);
  // Name, byte position in the record, record width, type code of a field;
  // empty / -1 / 0 / tctNull for a number outside 1..ColumnCount.
  std::u16string GetFieldName(int32_t FieldNo);
  int32_t GetFieldPos(int32_t FieldNo);
  int32_t GetFieldSize(int32_t FieldNo);
  int16_t GetDataType(int32_t FieldNo);
  // Whether the field's options contain every bit of Option (cdo*).
  bool IsOptionSet(int32_t FieldNo, uint32_t Option);
  // The first field named S (exactly with CaseSensitive, else by the engine
  // collation without case), or 0.
  int32_t FindColumn(std::u16string_view S, bool CaseSensitive);
  // Field number of the RecordId column, 0 when none; memo / blob columns.
  int16_t RecordIdFieldNo() const { return FRecordIdFieldNo; }
  bool HasMemo() const { return FHasMemo; }
  bool HasBlob() const { return FHasBlob; }
  TTdbCalculationPurposes CalculationPurposes() const { return FCalculationPurposes; }
  // Recomputes the derived column facts above (RecordIdFieldNo, HasMemo,
  // HasBlob, CalculationPurposes, HasLinkField) and sizes the record buffer;
  // called whenever the columns change.
  void ColumnsChanged();

  // ---------------------------------------------------------------------
  // Typed field access. Getters deliver the field's value and return true
  // when the field has one (false for null, then the value is the type's
  // zero). Setters store the value, or null with Undefined (the presence
  // byte becomes 0; a field without one stores the value given, a DateTime
  // 0/0). A field number outside 1..ColumnCount or a type that cannot carry
  // the value raises ETdbEngine (44 type mismatch, 52 bad field).

  bool GetAnsiString(const uint8_t* Buffer, int32_t FieldNo, std::string& Value);
  // Char from no text stores a blank.
  void SetAnsiString(uint8_t* Buffer, int32_t FieldNo, const std::string& Value, bool Undefined);
  bool GetWideString(const uint8_t* Buffer, int32_t FieldNo, std::u16string& Value);
  void SetWideString(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Value, bool Undefined);
  bool GetBoolean(const uint8_t* Buffer, int32_t FieldNo, bool& Value);
  void SetBoolean(uint8_t* Buffer, int32_t FieldNo, bool Value, bool Undefined);
  // Byte, Enum.
  bool GetUInt8(const uint8_t* Buffer, int32_t FieldNo, uint8_t& Value);
  void SetUInt8(uint8_t* Buffer, int32_t FieldNo, uint8_t Value, bool Undefined);
  bool GetInt16(const uint8_t* Buffer, int32_t FieldNo, int16_t& Value);
  void SetInt16(uint8_t* Buffer, int32_t FieldNo, int16_t Value, bool Undefined);
  // LongInt, RecordId, a Date's code, memo and blob block numbers.
  bool GetInt32(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value);
  void SetInt32(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined);
  bool GetInt64(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value);
  void SetInt64(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined);
  bool GetDouble(const uint8_t* Buffer, int32_t FieldNo, double& Value);
  void SetDouble(uint8_t* Buffer, int32_t FieldNo, double Value, bool Undefined);
  // Time, in 100 ns ticks since midnight.
  bool GetTicks(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value);
  void SetTicks(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined);
  bool GetTimeStamp(const uint8_t* Buffer, int32_t FieldNo, TTdbTimeStamp& Value);
  void SetTimeStamp(uint8_t* Buffer, int32_t FieldNo, const TTdbTimeStamp& Value, bool Undefined);
  bool GetLink(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value);
  void SetLink(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined);
  bool GetGuid(const uint8_t* Buffer, int32_t FieldNo, TTdbGuid& Value);
  void SetGuid(uint8_t* Buffer, int32_t FieldNo, const TTdbGuid& Value, bool Undefined);
  // The first block number of a Memo, Blob or WideMemo field (0: no value).
  int32_t GetBlockIdx(const uint8_t* Buffer, int32_t FieldNo);
  void SetBlockIdx(uint8_t* Buffer, int32_t FieldNo, int32_t BlockIdx);
  // The RecordId column's value (0 without such a column).
  int32_t GetRecordId(const uint8_t* Buffer);
  void SetRecordId(uint8_t* Buffer, int32_t RecordId);

  // ---------------------------------------------------------------------
  // Value access

  // Assigns the field's value, converted, to Value of type DataType (Value
  // then owns its bytes). 0, or minus the reason (44 no conversion, 52 bad
  // field), recorded.
  int16_t GetValue(const uint8_t* Buffer, int32_t FieldNo, TTdbDataValue& Value,
                   const TTdbDataType& DataType);
  // Converts Value of type DataType and stores it into the field. 0, or minus
  // the reason, recorded; the field is unchanged on failure.
  int16_t SetValue(uint8_t* Buffer, int32_t FieldNo, const TTdbDataValue& Value,
                   const TTdbDataType& DataType);
  // SetValue for calculation results.
  int16_t PutValue(uint8_t* Buffer, int32_t FieldNo, const TTdbDataValue& Value,
                   const TTdbDataType& DataType);
  // Computes the prepared calculations of the columns whose purpose Mode
  // names (bits 1 << (purpose - 1): 1 default values, 2 formulas of appends,
  // 4 formulas of every change) on Buffer, in column order, and stores the
  // results. 0, or minus the reason of the first that fails (recorded).
  // Columns without a prepared calculation keep their value.
  int16_t CalcFormulas(uint8_t* Buffer, uint8_t Mode);
  static constexpr uint8_t kTdbFormulasOnNew = 7;     // a record being started
  static constexpr uint8_t kTdbFormulasOnAppend = 6;  // a new record being stored
  static constexpr uint8_t kTdbFormulasOnChange = 4;  // a changed record being stored

  // ---------------------------------------------------------------------
  // Text access

  // The field's text in the system's ANSI code page (see the table of forms
  // in the source); true when it is not empty. Null gives "".
  bool GetAsStringA(const uint8_t* Buffer, int32_t FieldNo, std::string& S);
  // The type's ConvertToString of the field; "" and false for null.
  bool GetAsStringW(const uint8_t* Buffer, int32_t FieldNo, std::u16string& S);
  // Parses S into the field; a null S stores null. Memo, Blob, WideMemo and
  // Relation fields are left alone. Text that is no value of the type:
  // -55 "Number expected" with the text, " -> " and the type's name, field
  // unchanged.
  int16_t SetAsStringA(uint8_t* Buffer, int32_t FieldNo, bool Undefined, const std::string* S);
  int16_t SetAsStringA(uint8_t* Buffer, int32_t FieldNo, const std::string& S) {
    return SetAsStringA(Buffer, FieldNo, false, &S);
  }
  // WideString fields take S as it is; every other type goes through the
  // ANSI form.
  int16_t SetAsStringW(uint8_t* Buffer, int32_t FieldNo, bool Undefined, const std::u16string* S);
  int16_t SetAsStringW(uint8_t* Buffer, int32_t FieldNo, const std::u16string& S) {
    return SetAsStringW(Buffer, FieldNo, false, &S);
  }

  // ---------------------------------------------------------------------
  // Memo and blob values: the value whose first block number is in the field,
  // through the table's memo file (Memo) or blob file (Blob, WideMemo). A
  // relation without the file gives -31 (memo) / -111 (blob).

  virtual TTdbMemoFile* Memo() { return nullptr; }
  virtual TTdbBlobFile* Blob() { return nullptr; }
  // Length in bytes (WideMemo: in characters), or minus a reason.
  int32_t GetMemoLength(const uint8_t* Buffer, int32_t FieldNo);
  int16_t ReadMemoString(const uint8_t* Buffer, int32_t FieldNo, std::string& S);
  int32_t GetBlobLength(const uint8_t* Buffer, int32_t FieldNo);
  // The first two bytes of the value as a 16-bit number (0 when shorter).
  int32_t GetBlobType(const uint8_t* Buffer, int32_t FieldNo);
  int16_t ReadBlobData(const uint8_t* Buffer, int32_t FieldNo, std::string& Data);
  int16_t ReadBlobDataWide(const uint8_t* Buffer, int32_t FieldNo, std::u16string& Data);
  // Store a value in a new chain and put its first block number (0 for an
  // empty value) into Buffer, under the table's write lock. The chain the
  // field named before is left alone: it belongs to the stored record, and
  // ReplaceRecord gives it back once the record no longer names it. Prefer
  // the Blobs of AppendRecord / ReplaceRecord, which write and free in one
  // step. 0 or minus a reason.
  int16_t WriteMemoString(uint8_t* Buffer, int32_t FieldNo, const std::string& S);
  int16_t WriteBlobData(uint8_t* Buffer, int32_t FieldNo, const std::string& Data);
  int16_t WriteBlobDataWide(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Data);

  // ---------------------------------------------------------------------
  // Records

  virtual int32_t RecordSize() = 0;
  virtual int32_t RecordCount() = 0;
  // Zero-fills Buffer and sets the non-nullable Date and DateTime columns to
  // 1 January of year 1; with Preset draws a record id.
  virtual int16_t InitRecord(uint8_t* Buffer, bool Preset) = 0;
  // Record RecNo (1..RecordCount) into Buffer, under a read lock. 0 or minus
  // a reason (19 no such record).
  virtual int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) = 0;
  // Stores Buffer as a new record, with the memo and blob values of Blobs
  // (their first block numbers go into Buffer). The new record number, or
  // minus a reason; on failure the data file, the indexes, the memo and blob
  // files and the count are as before.
  virtual int32_t AppendRecord(uint8_t* RecBuffer, const TTdbBlobDataList& Blobs) = 0;
  // Replaces record RecNo by RecBuffer with the memo and blob values of
  // Blobs. OrigRecBuffer is the record as the caller read it (given to the
  // update-integrity rules; null: the stored one). Every index whose key
  // changed is updated: -4 when an add failed, -5 when a delete failed (the
  // other indexes are still updated). 0 or minus a reason.
  virtual int16_t ReplaceRecord(uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                                const TTdbBlobDataList& Blobs, int32_t RecNo) = 0;
  // Deletes record RecNo (RecBuffer receives it); the last record moves into
  // its number (listeners are told). 0 or minus a reason.
  virtual int16_t DeleteRecord(uint8_t* RecBuffer, int32_t RecNo) = 0;
  // The same without pending memo or blob values / without caring for the
  // deleted record's content.
  int32_t AppendRecord(uint8_t* RecBuffer) { return AppendRecord(RecBuffer, {}); }
  int16_t ReplaceRecord(int32_t RecNo, uint8_t* RecBuffer) {
    return ReplaceRecord(RecBuffer, nullptr, {}, RecNo);
  }
  int16_t DeleteRecord(int32_t RecNo);
  // Navigation by record number: 1 / the count / RecNo+1 / RecNo-1, or -19
  // when there is no such record.
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  // The largest number a record may have: the count, or, where record
  // numbers are record ids with gaps, the last record's.
  virtual int32_t HighestRecordNo() { return RecordCount(); }

  // ---------------------------------------------------------------------
  // Checks a stored table makes before a change (public for the layers that
  // check a record before they store it). 0 or minus the reason, recorded.

  // For every unique index: no entry with the record's key belongs to
  // another record than RecNo (RecNo: the number the record has or will
  // get). 30 with the index's specification, 95 an index cannot be opened.
  virtual int16_t CheckUniqueness(const uint8_t* RecBuffer, int32_t RecNo);
  // Every check condition holds on the record: 167 with the condition's text
  // for the first false one; an engine error of the evaluation as it is.
  virtual int16_t CheckConstraints(uint8_t* RecBuffer);
  // FOnCheckReferentialIntegrity for every foreign key; the first negative
  // result is returned.
  virtual int16_t CheckReferentialIntegrity(const uint8_t* RecBuffer);
  // The conditions CheckConstraints evaluates, one per check constraint of
  // the table, compiled by the expression layer (prepared against this
  // relation's catalog index). Replaces the ones installed before.
  void SetCheckConditions(std::vector<std::unique_ptr<TTdbCondition>> Conditions);
  size_t CheckConditionCount() const { return FCheckConditions.size(); }
  // The check constraints and foreign keys the relation has (as stored).
  virtual const TTdbCheckDefs& CheckDefs();
  virtual const TTdbForeignKeyDefs& ForeignKeys();

  // ---------------------------------------------------------------------
  // Indexes (numbers 0..IndexSlotCount-1; see TdbBaseTable.h for the stored
  // table's slots)

  virtual int16_t IndexSlotCount() { return 0; }
  // The index object of slot IndexNo, or null.
  virtual TTdbIndexFile* IndexFile(int16_t IndexNo) {
    (void)IndexNo;
    return nullptr;
  }
  // Opens index IndexNo when it is not open: 0, or -95 when it cannot be.
  virtual int16_t EnsureIndexOpen(int16_t IndexNo);
  // The entry of RecBuffer as record RecNo in index IndexNo (record number
  // then key, Info as long as the index's CreateLongIndexInfo): the key
  // length, or minus a reason.
  virtual int32_t CalcIndexEntry(const uint8_t* RecBuffer, int16_t IndexNo, int32_t RecNo,
                                 uint8_t* Info);
  // The record whose entry in index IndexNo has the key KeyRecord gives that
  // index (the lowest record number among equal keys), under a read lock:
  // its number, -19 when there is none, or minus a reason (95).
  int32_t LocateKey(int16_t IndexNo, const uint8_t* KeyRecord);
  // The slot whose index serves Def (tifo* options), -1 when none.
  virtual int16_t FindIndex(const TTdbSortDef& Def, uint8_t Options, bool& Reverse) {
    (void)Def;
    (void)Options;
    Reverse = false;
    return -1;
  }
  // The slot of the index named IndexName, -1 when none.
  virtual int16_t GetIndexNo(const std::u16string& IndexName) {
    (void)IndexName;
    return -1;
  }
  int16_t PrimIndexNo() const { return FPrimIndexNo; }
  int16_t IdIndexNo() const { return FIdIndexNo; }
  int16_t InrIndexNo() const { return FInrIndexNo; }
  int16_t LastIndexNo() const { return FLastIndexNo; }
  // Whether full-text indexes exist (their maintenance hooks run only then).
  virtual bool HasFullTextIndexes() { return false; }

  // ---------------------------------------------------------------------
  // Table locks (counted; see TdbBaseTable.h). A relation without locks
  // grants them at once.

  virtual int16_t BeginRead(bool Wait = true) {
    (void)Wait;
    return 0;
  }
  virtual void EndRead() {}
  virtual int16_t BeginUpgrade(bool Wait = true) {
    (void)Wait;
    return 0;
  }
  virtual void EndUpgrade() {}
  virtual int16_t BeginWrite(bool Wait = true) {
    (void)Wait;
    return 0;
  }
  virtual void EndWrite() {}
  // Takes notice of other sessions' changes (0 or minus a reason).
  virtual int16_t UpdateTable() { return 0; }
  // Gives back lock-file locks no longer needed (the unlock thread).
  virtual void CheckUnlock(uint32_t Ticks) { (void)Ticks; }
  virtual void Close() {}

  // ---------------------------------------------------------------------
  // Notification

  // Accessors are told of changes unless notifications are disabled; not
  // owned, removed before they die.
  void AddAccessor(TTdbRelationListener* Accessor);
  void RemoveAccessor(TTdbRelationListener* Accessor);
  // False: one more disable (nested); true: one disable less.
  void EnableNotifications(bool Enabled);
  bool NotificationsEnabled() const { return FNotificationDisableCount <= 0; }
  // Other listeners are always told; not owned.
  void AddListener(TTdbRelationListener* Listener);
  void RemoveListener(TTdbRelationListener* Listener);
  const std::vector<TTdbRelationListener*>& ClientAccessors() const { return FClientAccessors; }

  // ---------------------------------------------------------------------
  // Integrity events, installed by the catalog (unset: nothing to check).

  TTdbCheckReferentialIntegrityEvent FOnCheckReferentialIntegrity;
  TTdbIntegrityRulesEvent FOnExecuteInsertIntegrityRules;  // for the statement layer
  TTdbIntegrityRulesEvent FOnExecuteUpdateIntegrityRules;
  TTdbIntegrityRulesEvent FOnExecuteDeleteIntegrityRules;

  // The relations this one is built from (catalog indexes); a stored table:
  // itself once entered.
  std::vector<int16_t> FBaseRelations;
  // Guards UpdateTable against re-entry.
  bool FUpdating = false;
  // A link relation set up directly (catalog bookkeeping).
  bool DirectLinkSet = false;

 protected:
  // Full-text maintenance of a record change, called only while
  // HasFullTextIndexes(): the record's words are added or removed as pending
  // changes, which are then applied, or discarded when the change fails.
  virtual void FullTextAdd(int32_t RecNo, const uint8_t* RecBuffer) {
    (void)RecNo;
    (void)RecBuffer;
  }
  virtual void FullTextRemove(int32_t RecNo, const uint8_t* RecBuffer) {
    (void)RecNo;
    (void)RecBuffer;
  }
  virtual void FullTextApply() {}
  virtual void FullTextDiscard() {}
  // Resolves link keys of index entries; null when the relation has none.
  virtual TTdbIndexKeyHost* KeyHostOf() { return nullptr; }
  // Records Reason with Argument in LastError(); returns -Reason.
  int16_t RelFail(int16_t Reason, const std::u16string& Argument);
  // Tells the listeners (and, unless disabled, the accessors).
  void NotifyDeleted(int32_t RecNo, int32_t MovedRecNo);
  void NotifyChanged(int32_t RecNo);
  void NotifyEmptied();
  // The column of a field number; raises ETdbEngine 52 outside 1..ColumnCount.
  const TTdbColumnDef& Column(int32_t FieldNo);

  int32_t FNotificationDisableCount = 0;
  std::vector<TTdbRelationListener*> FClientAccessors;  // not owned
  std::vector<TTdbRelationListener*> FListeners;        // not owned
  std::u16string FStdName;
  TTdbColumnDefs FColumnDefs;
  uint16_t FRights = 0x000F;
  bool FUseEditLocks = false;
  int16_t FRecordIdFieldNo = 0;
  bool FHasMemo = false;
  bool FHasBlob = false;
  TTdbCalculationPurposes FCalculationPurposes = 0;
  std::vector<uint8_t> FRecBuffer;  // one record, owned
  // Reused by the uniqueness check and DeleteRecord(RecNo), so that a record
  // change allocates nothing for them.
  std::vector<uint8_t> FUniqueEntry, FUniqueFound, FDeleteBuffer;
  int16_t FInrIndexNo = -1;
  int16_t FIdIndexNo = -1;
  int16_t FPrimIndexNo = -1;
  int16_t FLastIndexNo = -1;
  int16_t FRltnIdx = 0;
  bool FIsRelFile = false;
  bool FHasLinkField = false;
  bool FTemporary = false;
  std::vector<std::unique_ptr<TTdbCondition>> FCheckConditions;
};

// A view: a relation that forwards every record, lock, index and memo/blob
// call to its base relation, which must outlive it. Its columns are the
// base's unless others of the same record layout are given.
class TTdbVirtualRelation : public TTdbRelation {
 public:
  explicit TTdbVirtualRelation(TTdbRelation& Base);
  TTdbVirtualRelation(TTdbRelation& Base, TTdbColumnDefs Columns);
  ~TTdbVirtualRelation() override;

  TTdbRelation& Base() { return FBase; }

  std::u16string TableName() override { return FBase.TableName(); }
  int16_t TableLevel() override { return FBase.TableLevel(); }
  bool Active() const override { return FBase.Active(); }
  TTdbLastErrorRecord* LastError() override { return FBase.LastError(); }
  const TTdbColumnDefs& Columns() override;
  TTdbMemoFile* Memo() override { return FBase.Memo(); }
  TTdbBlobFile* Blob() override { return FBase.Blob(); }
  int32_t RecordSize() override { return FBase.RecordSize(); }
  int32_t RecordCount() override { return FBase.RecordCount(); }
  int16_t InitRecord(uint8_t* Buffer, bool Preset) override {
    return FBase.InitRecord(Buffer, Preset);
  }
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
    return FBase.ReadRecord(RecNo, Buffer);
  }
  int32_t AppendRecord(uint8_t* RecBuffer, const TTdbBlobDataList& Blobs) override {
    return FBase.AppendRecord(RecBuffer, Blobs);
  }
  int16_t ReplaceRecord(uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                        const TTdbBlobDataList& Blobs, int32_t RecNo) override {
    return FBase.ReplaceRecord(RecBuffer, OrigRecBuffer, Blobs, RecNo);
  }
  int16_t DeleteRecord(uint8_t* RecBuffer, int32_t RecNo) override {
    return FBase.DeleteRecord(RecBuffer, RecNo);
  }
  using TTdbRelation::AppendRecord;
  using TTdbRelation::DeleteRecord;
  using TTdbRelation::ReplaceRecord;
  int32_t GetFirstRecordNo() override { return FBase.GetFirstRecordNo(); }
  int32_t GetNextRecordNo(int32_t RecNo) override { return FBase.GetNextRecordNo(RecNo); }
  int32_t GetPrevRecordNo(int32_t RecNo) override { return FBase.GetPrevRecordNo(RecNo); }
  int32_t GetLastRecordNo() override { return FBase.GetLastRecordNo(); }
  int32_t HighestRecordNo() override { return FBase.HighestRecordNo(); }
  int16_t CheckUniqueness(const uint8_t* RecBuffer, int32_t RecNo) override {
    return FBase.CheckUniqueness(RecBuffer, RecNo);
  }
  int16_t CheckConstraints(uint8_t* RecBuffer) override {
    return FBase.CheckConstraints(RecBuffer);
  }
  int16_t CheckReferentialIntegrity(const uint8_t* RecBuffer) override {
    return FBase.CheckReferentialIntegrity(RecBuffer);
  }
  const TTdbCheckDefs& CheckDefs() override { return FBase.CheckDefs(); }
  const TTdbForeignKeyDefs& ForeignKeys() override { return FBase.ForeignKeys(); }
  int16_t IndexSlotCount() override { return FBase.IndexSlotCount(); }
  TTdbIndexFile* IndexFile(int16_t IndexNo) override { return FBase.IndexFile(IndexNo); }
  int16_t EnsureIndexOpen(int16_t IndexNo) override { return FBase.EnsureIndexOpen(IndexNo); }
  int32_t CalcIndexEntry(const uint8_t* RecBuffer, int16_t IndexNo, int32_t RecNo,
                         uint8_t* Info) override {
    return FBase.CalcIndexEntry(RecBuffer, IndexNo, RecNo, Info);
  }
  int16_t FindIndex(const TTdbSortDef& Def, uint8_t Options, bool& Reverse) override {
    return FBase.FindIndex(Def, Options, Reverse);
  }
  int16_t GetIndexNo(const std::u16string& IndexName) override {
    return FBase.GetIndexNo(IndexName);
  }
  bool HasFullTextIndexes() override { return FBase.HasFullTextIndexes(); }
  int16_t BeginRead(bool Wait = true) override { return FBase.BeginRead(Wait); }
  void EndRead() override { FBase.EndRead(); }
  int16_t BeginUpgrade(bool Wait = true) override { return FBase.BeginUpgrade(Wait); }
  void EndUpgrade() override { FBase.EndUpgrade(); }
  int16_t BeginWrite(bool Wait = true) override { return FBase.BeginWrite(Wait); }
  void EndWrite() override { FBase.EndWrite(); }
  int16_t UpdateTable() override { return FBase.UpdateTable(); }

 private:
  // Passes the base's notices on to this view's own listeners.
  class Relay : public TTdbRelationListener {
   public:
    explicit Relay(TTdbVirtualRelation& Owner) : FOwner(Owner) {}
    void RecordDeleted(int32_t RecNo, int32_t MovedRecNo) override {
      FOwner.NotifyDeleted(RecNo, MovedRecNo);
    }
    void RelationChanged(int32_t RecNo) override { FOwner.NotifyChanged(RecNo); }
    void RelationEmptied() override { FOwner.NotifyEmptied(); }

   private:
    TTdbVirtualRelation& FOwner;
  };

  TTdbRelation& FBase;
  bool FOwnColumns = false;
  Relay FRelay;
};

// What a condition may offer an accessor's SetBestAccess besides being
// evaluated: the index of Relation that serves it best, with the key bounds
// it implies (entries of that index; an empty vector or DateiVerweis 0:
// open). Conditions of the expression layer implement it next to
// TTdbCondition.
class TTdbIndexBoundsSource {
 public:
  virtual ~TTdbIndexBoundsSource() = default;
  // False when no index helps.
  virtual bool FindBestIndexAndBounds(TTdbRelation& Relation, int16_t& IndexNo,
                                      std::vector<uint8_t>& Lower, std::vector<uint8_t>& Upper) = 0;
};

}  // namespace tdb
