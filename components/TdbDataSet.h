#pragma once
// The database and table components: TTdbDatabase opens one database through
// an engine session; TTdbTable binds a dataset to one stored table of it.
//
// TTdbDatabase owns its session while connected and passes its settings to
// the engine in a fixed order at connect. Every database component is in one
// process-wide registry (own lock) through which datasets find their database
// by name and engine callbacks find their component by session handle.
//
// Failed engine calls raise ETdbError (the call's TdbError code and minus the
// session's last reason, message "<activity>: <code text>. <reason text>") or,
// for handle and communication codes, EDatabaseError. Refused property
// changes raise EDatabaseError.
//
// Thread safety: the registry may be used from any thread; each component is
// used by one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/DbFramework.h"
#include "components/TdbFieldTypes.h"
#include "components/TdbRecordImage.h"
#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/dwCrypt.h"

namespace tdb::ds {

enum TTdbFlushMode : uint8_t { tfmDefault, tfmSecure, tfmFast };
// The engine's database kinds under the components' names.
using TTdbDatabaseType = tdb::TTdbDatabaseType;
constexpr TTdbDatabaseType dbtDirectory = tdb::dbtDbDirectory;
using tdb::dbtSingleFile;
enum TTdbTransIsolation : uint8_t { ttiDirtyRead, ttiReadCommitted, ttiRepeatableRead };
enum TTdbAccessRight : uint8_t { tarAppend = 1, tarEdit = 2, tarDelete = 4, tarIndex = 8 };
constexpr uint8_t kAllAccessRights = tarAppend | tarEdit | tarDelete | tarIndex;
enum TTdbTableOpenMode : uint8_t { tomDefault, tomForce };
enum TOutOfTableState : uint8_t { ootNone, ootBOT, ootEOT };
enum TTdbFilterMethod : uint8_t { tfeDefault, tfeAuto, tfeStatic, tfeIncremental };

// Asks for a table password: set Key and Retry := true to have it tried.
using TTdbPasswordEvent = std::function<void(TComponent* Sender, const std::u16string& TableName,
                                             std::u16string& Key, bool& Retry)>;

// The process-wide password handler asked when a database has none. Empty:
// none installed.
void SetUnitPasswordHandler(TTdbPasswordEvent Handler);

class TTdbDatabase;
class TTdbDataSet;

class TTdbBaseTableDef {
 public:
  TTdbBaseTableDef(TTdbDatabase* Owner, std::u16string Name)
      : FOwner(Owner), FName(std::move(Name)) {}
  const std::u16string& Name() const { return FName; }
  bool UseEditLocks() const { return FUseEditLocks; }
  // Applied to the open relation at once while the database is connected.
  void SetUseEditLocks(bool Value);

 private:
  TTdbDatabase* FOwner;
  std::u16string FName;
  bool FUseEditLocks = false;
};

// Tables registered at every connect, in order.
class TTdbBaseTableDefs {
 public:
  explicit TTdbBaseTableDefs(TTdbDatabase* Owner) : FOwner(Owner) {}
  TTdbBaseTableDef& AddTableDef(const std::u16string& Name);
  // Index of the definition named Name (case-insensitive), -1 when none.
  int IndexOf(const std::u16string& Name) const;
  TTdbBaseTableDef* Find(const std::u16string& Name);
  int Count() const { return static_cast<int>(FItems.size()); }
  TTdbBaseTableDef& operator[](int i) { return *FItems.at(static_cast<size_t>(i)); }
  void Clear() { FItems.clear(); }

 private:
  TTdbDatabase* FOwner;
  std::vector<std::unique_ptr<TTdbBaseTableDef>> FItems;
};

class TTdbDatabase : public TCustomConnection {
 public:
  // Registers the component. Defaults: not connected, empty location,
  // IndexPageSize 4096, BlobBlockSize 512, CacheSizeKB 40960,
  // LockingTimeout 20000, AutoCreateIndexes on, no OnPassword.
  explicit TTdbDatabase(TComponent* Owner = nullptr);
  // Disconnects (errors are dropped) and leaves the registry.
  ~TTdbDatabase() override;
  TTdbDatabase(const TTdbDatabase&) = delete;
  TTdbDatabase& operator=(const TTdbDatabase&) = delete;

  // Also sets DatabaseName while that is empty.
  void SetName(const std::u16string& Value) override;

  int16_t Handle() const { return FSessionHdl; }
  uint32_t ConnectionId() const { return FConnectionId; }
  TComponent* Owner() const { return FOwner; }
  bool Automatic() const { return FAutomatic; }

  const std::u16string& DatabaseName() const { return FDatabaseName; }
  // Refused while connected; with AutoDatabaseName the session number is appended.
  void SetDatabaseName(const std::u16string& Value);
  bool AutoDatabaseName() const { return FAutoDatabaseName; }
  void SetAutoDatabaseName(bool Value);
  const std::u16string& Location() const { return FLocation; }
  void SetLocation(const std::u16string& Value);  // refused while connected
  const std::u16string& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(const std::u16string& Value);  // refused while connected
  // A connect without Exclusive whose database is not accessible shared
  // (-58: read-only media and shares) is tried once more read-only and
  // exclusive; when that succeeds both flags stay set.
  bool Exclusive() const { return FExclusive; }
  // A change while connected disconnects first.
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  // Disconnects first when connected, also when Value is the current one.
  void SetReadOnly(bool Value);
  TTdbDatabaseType DatabaseType() const { return FDatabaseType; }
  void SetDatabaseType(TTdbDatabaseType Value);  // a change while connected disconnects first
  TTdbFlushMode FlushMode() const { return FFlushMode; }
  void SetFlushMode(TTdbFlushMode Value) { FFlushMode = Value; }
  int32_t IndexPageSize() const { return FIndexPageSize; }
  void SetIndexPageSize(int32_t Value);  // sent to a connected session at once
  int32_t BlobBlockSize() const { return FBlobBlockSize; }
  void SetBlobBlockSize(int32_t Value);  // as IndexPageSize
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);  // a change is sent to a connected session
  bool CaretSwitch() const { return FCaretSwitch; }
  void SetCaretSwitch(bool Value);
  bool AutoCreateIndexes() const { return FAutoCreateIndexes; }
  void SetAutoCreateIndexes(bool Value);
  bool SharedReadOnly() const { return FSharedReadOnly; }
  void SetSharedReadOnly(bool Value) { FSharedReadOnly = Value; }
  int32_t LogLevel() const { return FLogLevel; }
  void SetLogLevel(int32_t Value);  // passed to a connected session at once
  TTdbTransIsolation TransIsolation() const { return FTransIsolation; }
  void SetTransIsolation(TTdbTransIsolation Value) { FTransIsolation = Value; }

  // Plain fields: a change takes effect at the next connect.
  std::u16string ConnectionName;
  std::u16string UserName;
  std::u16string Password;
  int32_t CacheSizeKB = 40960;
  int32_t LockingTimeout = 20000;
  int32_t ServerTimeout = 0;  // 0: the engine's default, taken at connect
  // Used by CreateDatabase; every connect overwrites them with the engine's values.
  TTdbManagementLevel ManagementLevel = tmlUnmanaged;
  TTdbEncryptionMethod EncryptionMethod = temDefault;

  TTdbPasswordEvent OnPassword;
  TTdbBaseTableDefs& TableDefs() { return FTableDefs; }

  // A new database at Location with ManagementLevel, EncryptionMethod and
  // Password, through a session of its own that is deleted afterwards.
  void CreateDatabase();
  // Deletes the database at Location with Password, through a session of
  // its own that is deleted afterwards.
  void DeleteDatabase();
  // Closes every registered dataset, the last first.
  void CloseDataSets();
  // Notices changes by other sessions and re-reads every open dataset in
  // browse state whose view changed. Must be connected.
  void RefreshDataSets();
  // Opens TableName in the session (empty key, all rights) / closes it.
  void AddTable(const std::u16string& TableName);
  void RemoveTable(const std::u16string& TableName);
  // The relation handle of TableName, opened when needed. Must be connected.
  int16_t OpenTable(const std::u16string& TableName, const std::u16string& Key, bool Exclusive,
                    uint8_t AccessRights, TTdbFlushMode FlushMode);
  void Compress();  // must be connected
  void Backup(const std::u16string& Target, TTdbDatabaseType Type);
  // Transactions over the session's tables; each must be connected.
  void StartTransaction();
  void Commit();
  void Rollback();
  // False when disconnected.
  bool InTransaction() const;
  // One line "TTdbDataBase.<property>=<description>" per published property.
  static void GetPropertyDescriptions(std::vector<std::u16string>& List);
  // Closes the session's tables that no dataset uses. Must be connected.
  void CloseCachedTables();
  // The database's table names (without system tables; with them the list is
  // only cleared). Connects for the call when disconnected and disconnects
  // again afterwards.
  void GetTableNames(std::vector<std::u16string>& List, bool SystemTables = false);

  // The database named Name (case-insensitive) among all registered ones;
  // null when none; EDatabaseError when more than one matches.
  static TTdbDatabase* FindDatabase(const std::u16string& Name);
  // Flags of an open: 0xF8F0, rights 1..8, 0x100 exclusive, 0x200 secure flush.
  uint16_t OpenTableFlags(bool Exclusive, uint8_t AccessRights, TTdbFlushMode FlushMode) const;
  // The relation handle of TableName in this session, opening it when it is
  // not open yet; a negative code on failure.
  int16_t OpenRelation(const std::u16string& TableName, std::u16string Key, bool Force,
                       uint16_t Flags);
  // Raises "Cannot perform this action on a disconnected database" when disconnected.
  void CheckConnected() const;

  // A database made on demand for a dataset; frees itself when its last
  // dataset unregisters.
  static TTdbDatabase* CreateAutomatic(const std::u16string& Name);
  void UnRegisterClient(TDataSet* DataSet) override;

  // The engine's password callback: routes to the database of SessHdl.
  static int16_t EnginePasswordCallback(int16_t SessHdl, const char16_t* TableName,
                                        char16_t* Password);
  // The engine's record-deletion callback: routes to the dataset of TableHdl.
  static void EngineTableCallback(int16_t SessHdl, int32_t TableHdl, int32_t DeletedRecordNo,
                                  int32_t MovedRecordNo);

 protected:
  bool GetConnected() const override { return FSessionHdl > 0; }
  void DoConnect() override;
  void DoDisconnect() override;
  void Loaded() override;

 private:
  friend class TTdbBaseTableDef;
  void SendSettings();
  void SendSystemSettings();
  void ApplyEditLocks(const TTdbBaseTableDef& Def);

  int16_t FSessionHdl = 0;
  bool FAutomatic = false;
  uint32_t FConnectionId = 0;
  std::u16string FPrivateDir;
  std::u16string FDatabaseName;
  int32_t FSessionNumber = 0;
  std::u16string FLocation;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FCaseSensitive = false;
  bool FCaretSwitch = false;
  bool FAutoCreateIndexes = true;
  TTdbFlushMode FFlushMode = tfmDefault;
  bool FSharedReadOnly = false;
  TTdbDatabaseType FDatabaseType = dbtDirectory;
  bool FAutoDatabaseName = false;
  int32_t FBlobBlockSize = 512;
  int32_t FIndexPageSize = 4096;
  TTdbTransIsolation FTransIsolation = ttiDirtyRead;
  int32_t FLogLevel = 0;
  TTdbBaseTableDefs FTableDefs{this};
  TComponent* FOwner;
};

// Record information kept behind the engine's record image in each buffer.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

// What a failed field write does next: raise, end silently, or go on.
enum TDataAction : uint8_t { daFail, daAbort, daRetry };

// One link of a Relation column: the record id it had when read, the one it
// has now (0: none) and the linked record's display text.
struct TRelation {
  int32_t OldRecordId = 0;
  int32_t NewRecordId = 0;
  std::u16string Indication;
};
using TRelations = std::vector<TRelation>;

// Asked for a link text that matches no record exactly (or every text, with
// ResolveAlways): set RecordId and Cancel := false to take it.
using TTdbResolveLinkEvent =
    std::function<void(TTdbDataSet& Sender, int32_t FieldNo, const std::u16string& LinkInfo,
                       int32_t& RecordId, bool& Cancel)>;
// Told of a failed conversion of a field write; Action starts as daFail.
using TTdbWriteFieldErrorEvent = std::function<void(TTdbDataSet& Sender, TField* Field,
                                                    const std::exception& E, TDataAction& Action)>;

class TTdbDataSet : public TDataSet {
 public:
  TTdbDataSet();
  ~TTdbDataSet() override;

  int32_t Handle() const { return FTableHdl; }
  const std::u16string& DatabaseName() const { return FDatabaseName; }
  // A change closes an open dataset, forgets the resolved database, stores
  // the name without one trailing separator and opens the dataset again.
  void SetDatabaseName(const std::u16string& Value);
  // The resolved database, found by name or made automatically, and connected.
  TTdbDatabase* Database();
  // "6.1.15/8.2.0"; writing is accepted and ignored.
  std::u16string Version() const;
  void SetVersion(const std::u16string&) {}
  TTdbFilterMethod FilterMethod = tfeDefault;

  void SetFiltered(bool Value) override;
  void SetOnFilterRecord(TFilterRecordEvent Value) override;

  // The record number of the current record (the bookmark); inside
  // OnFilterRecord, that of the record under test.
  int32_t RecordNo();
  void SetRecordNo(int32_t Value);
  // The engine's record image of the current record.
  const uint8_t* RecordImage() const { return ActiveBuffer(); }
  int32_t RecordImageSize() const { return FRecordSize; }
  // Raw column value of the current record (by field definition).
  std::vector<uint8_t> FieldBytes(int FieldIndex) const;
  // Writes raw column bytes into the current buffer (edit or insert state).
  void SetFieldBytes(int FieldIndex, const std::vector<uint8_t>& Bytes);
  TTdbDataType FieldType(int FieldIndex) const;
  // Record information of a buffer, for the deletion callback and tests.
  int32_t BufferRecordNo(const uint8_t* Buffer) const;
  bool BufferDeleted(const uint8_t* Buffer) const;

  // --- Field values (TdbDataSetFields.cpp)
  //
  // Reading and writing a column of the current record in the native layouts
  // of DbFields.h. Writing needs the edit or insert state (the filter and
  // key states for keys and filters) and raises EDatabaseError
  // "Datenmenge weder im Editier- noch im Einfügemodus" otherwise, "Feld '%s'
  // muss einen Wert haben" for null in a required field and "Feld '%s' kann
  // nicht verändert werden" for a read-only one. A failed conversion goes to
  // OnWriteFieldError when assigned. The record reaches the table at Post.
  // A stored time or time stamp whose time of day lies outside one day
  // reads as null.
  bool GetFieldData(TField* Field, void* Buffer) override;
  void SetFieldData(TField* Field, const void* Buffer) override;
  // A TTdbBlobStream over Field in the current record.
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  // Makes Field's content name the file FileName, stored relative to the
  // database's location. EDatabaseError for an empty name.
  void LinkBlob(TField* Field, const std::u16string& FileName);
  // The file name a linked content names; empty for an embedded content.
  std::u16string GetLinkedBlobFileName(TField* Field);
  // The record id a Link column holds / stores one (0: null).
  // EDatabaseError "Field %s is not a link field" on another column.
  int32_t GetLinkData(TField* Field);
  void SetLinkData(TField* Field, int32_t RecordId);
  TTdbDataType FieldDataType(const TField* Field) const;
  // The links of a Relation column in the current record; null when the
  // record has none.
  const TRelations* RelationsOf(TField* Field);
  // Every link text goes through OnResolveLink, also one that matches.
  bool ResolveAlways = false;
  TTdbResolveLinkEvent OnResolveLink;
  TTdbWriteFieldErrorEvent OnWriteFieldError;

  // The content of memo or blob Field in Buffer, read from the table on
  // first use; null for a column that is no memo or blob column. Valid until
  // the next call that changes the dataset's buffers.
  std::vector<uint8_t>* BlobContent(const uint8_t* Buffer, TField* Field);
  // Marks the content as changed: Post writes it.
  void BlobContentChanged(const uint8_t* Buffer, TField* Field);
  // Raises unless Field may be written now (state and read-only checks).
  void CheckFieldWritable(TField* Field, bool ForStream);

  // Re-reads the view when another session changed it (browse state only).
  void RefreshCursor();
  // Called through the registry when the cursor reports a deleted record.
  void RecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo);

 protected:
  friend class TTdbDatabase;
  int16_t SessionHdl() const { return FDatabase ? FDatabase->Handle() : 0; }
  // Resolves and connects the database.
  void ResolveDatabase();
  // Unregisters from the database and forgets it.
  void ReleaseDatabase();
  // The cursor steps shared by every dataset over a table handle.
  void OpenCursorSteps();
  void CloseCursorSteps();
  void ReadFieldDefs();

  int32_t GetRecordSize() override;
  void InternalInitRecord(uint8_t* Buffer) override;
  void ClearCalcFields(uint8_t* Buffer) override;
  void InternalFirst() override;
  void InternalLast() override;
  TGetResult GetRecord(uint8_t* Buffer, TGetMode Mode, bool DoCheck) override;
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;
  void SetRecNoImpl(int32_t Value) override;
  bool GetCanModify() override { return FCanModify; }
  void InternalEdit() override;
  void InternalInsert() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void GetBookmarkData(const uint8_t* Buffer, uint8_t* Data) override;
  void InternalGotoBookmark(const uint8_t* Data) override;
  void InternalInitFieldDefs() override;
  std::unique_ptr<TField> CreateField(const TFieldDef& Def) override;

  uint16_t FRecordSize = 0;
  uint16_t FCalcFieldsSize = 0;
  uint16_t FBlobCacheOfs = 0, FRelationsOfs = 0, FRecInfoOfs = 0, FRecBufSize = 0;
  int32_t FFilteredRecordCount = -1;
  std::vector<uint8_t> FFieldBuffer;  // 512-byte work buffer while open
  int32_t FCopyBaseRecordNo = 0;
  int32_t FTableLevel = 0;
  bool FCanModify = false;
  bool FSequenced = false;
  int32_t FTableHdl = 0;
  std::u16string FDatabaseName;
  TTdbDatabase* FDatabase = nullptr;
  TOutOfTableState FOutOfTableState = ootBOT;
  bool FFilterUpdated = false;
  std::vector<TTdbDataType> FFieldTypes;
  std::vector<TTdbColumnSlice> FColumns;

 private:
  // A buffer's cached blob contents and relation links, in slots the
  // buffer's indexes name. A slot serves only the buffer it was taken for,
  // so an index left in a copied or restored buffer finds nothing.
  struct TBlobCacheEntry {
    bool Loaded = false;
    bool Changed = false;
    std::vector<uint8_t> Data;
  };
  template <typename T>
  struct TOwnedSlot {
    const uint8_t* Owner = nullptr;
    T Value{};
  };
  std::vector<TOwnedSlot<std::vector<TBlobCacheEntry>>> FBlobInfoList;
  std::vector<TOwnedSlot<std::vector<TRelations>>> FRelationInfoList;
  template <typename T>
  T* Slot(std::vector<TOwnedSlot<T>>& List, const uint8_t* Buffer, uint16_t Ofs, bool Create);
  template <typename T>
  void ReleaseSlot(std::vector<TOwnedSlot<T>>& List, uint8_t* Buffer, uint16_t Ofs);
  // Lets go of the buffer's cached contents and links.
  void ReleaseBufferCaches(uint8_t* Buffer);
  // Writes the changed contents of the active buffer into the record being
  // edited or appended.
  void PostBlobContents();
  // The buffer field values are read from / written to in this state.
  uint8_t* FieldBuffer() const;
  // Presence byte and value of calculated Field in FieldBuffer(); null when
  // the field lies outside the buffer's area of calculated fields.
  uint8_t* CalcSlot(const TField* Field) const;
  const TTdbColumnSlice* Column(const TField* Field) const;
  // Converts Buffer into the record image (the conversion step of SetFieldData).
  void WriteColumn(TField* Field, const TTdbColumnSlice& C, TTdbDataType Type, const void* Buffer);
  // The display text of record RecordId that column FieldNo links to.
  std::u16string LinkText(int32_t FieldNo, int32_t RecordId, bool& Present);
  // The record id of link text Text for column FieldNo; false when it stays
  // unresolved.
  bool ResolveLinkText(int32_t FieldNo, const std::u16string& Text, int32_t& RecordId);
  void WriteRelationText(TField* Field, const std::u16string& Text);
  // The links of every Relation column of Buffer's record: read from the
  // relation tables on first use for a stored record; created empty with
  // Create for a new one. Null for a new record without Create.
  std::vector<TRelations>* RelationLists(const uint8_t* Buffer, bool Create);
  // Stores the changed links of Buffer's record (after the record itself).
  void PostRelations(const uint8_t* Buffer);
  // Deletes the links of the record with id Owner (after the record itself).
  void DeleteRelations(int32_t Owner);
  // The record id of Buffer's record; 0 without a record id column.
  int32_t OwnerRecordId(const uint8_t* Buffer) const;

  struct RecInfo {
    int32_t SequenceNo;
    uint8_t BookmarkFlag;
    int32_t RecordNo;
    uint8_t Deleted;
  };
  RecInfo ReadInfo(const uint8_t* Buffer) const;
  void WriteInfo(uint8_t* Buffer, const RecInfo& Info) const;
  // One fetch without the filter.
  TGetResult FetchRaw(uint8_t* Buffer, TGetMode Mode, bool DoCheck);
  // Moves the cursor to the record of the active buffer.
  void SetToActive(const char16_t* Context);
};

class TTdbTable : public TTdbDataSet {
 public:
  TTdbTable();
  ~TTdbTable() override;

  const std::u16string& TableName() const { return FTableName; }
  // While loading stored as is; else a different name (exact comparison)
  // needs the dataset closed. The current name changes nothing.
  void SetTableName(const std::u16string& Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);  // the dataset must be closed
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);  // the dataset must be closed
  int32_t TableLevel() const { return FTableLevelProp; }
  void SetTableLevel(int32_t Value);  // 1..6, else EDatabaseError
  TTdbFlushMode FlushMode = tfmDefault;
  TTdbTableOpenMode OpenMode = tomDefault;
  // The table password; assigning it has no other effect.
  std::u16string Password;
  const std::u16string& IndexName() const { return FIndexName; }
  void SetIndexName(const std::u16string& Value);
  int32_t Capacity = 10000000;
  const std::u16string& Collation() const { return FCollation; }
  TTdbEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
  int16_t RltnHdl() const { return FRltnHdl; }

 protected:
  void InternalOpen() override;
  void InternalClose() override;

 private:
  std::u16string FTableName;
  bool FExclusive = false;
  bool FReadOnly = false;
  int32_t FTableLevelProp = 6;
  std::u16string FIndexName;
  std::u16string FCollation;
  TTdbEncryptionMethod FEncryptionMethod = temDefault;
  int16_t FRltnHdl = 0;
};

}  // namespace tdb::ds
