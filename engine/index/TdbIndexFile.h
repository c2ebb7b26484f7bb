#pragma once
// Index files: one index of a table in a file of its own.
//
// Page 0 holds the file's identity, the tree header and the index
// definition; the entries live in a tree (TTdbBTree, or TTdbBPlusTree for the
// variable-size indexes of level-6 tables) over the rest of the pages.
//
// Page 0, levels 4-6: magic number (15021999 B-tree, 2791733449 B+ tree) at
// 0, the table level at 4, the tree header at 6 (24 or 22 bytes), then the
// definition area: entry count (32-bit) at +0, a byte at +4 that is written
// 0 and never read, IsCalculated at +5, IsUnique at +6, LevelCount at +7, the
// level records (5 bytes each) or the expression from +9, then FSize (16-bit).
// Levels 1-3: no magic; the 14-byte tree header at 0, then the 50-byte
// definition vector (which carries the unique flag), a byte written 0 and
// never read, the entry count at +51 and FSize (32-bit) at +55.
//
// A B+ tree keeps each entry at the length it was inserted with: FSize when
// one record changed (Add_Index, Ersetze_Index), the key's exact length + 4
// when a build (BulkInsert) put it there.
//
// The entries are ordered by IndexLess over the definition bound to the
// table's columns (SetTableColumns); an owner may supply its own comparison.
// Nothing reaches the disk before Flush (BulkInsert also writes while it
// builds, so that a large build does not hold the whole file in the cache).
//
// Errors: operations return 0 or minus an engine reason and report the
// failure through the error function (by default into the last-error record
// given at construction) with the index name, or the file name for 28 and 37
// from Open: 4 create, 10 close, 28 unreadable page 0 or a definition that
// does not fit, 37 missing file, 52 a foreign exception in a build, 61 too
// many levels, 90 insert, delete or flush, 91 a failed read during a find,
// 95 a lost index. Every count and length read from page 0 is checked
// against the page and the format's limits; a damaged file gives 28 or 91,
// never a crash.
//
// Thread safety: none; the table uses an index file under its locks, one
// thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbIndexKeys.h"
#include "engine/index/TdbTreeBase.h"
#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

class TTdbClientStorage;
class TTdbStoragePageSite;
class TdwFileSystem;

constexpr uint32_t kTdbBTreeIndexMagic = 15021999;         // 0x00E537AF
constexpr uint32_t kTdbBPlusTreeIndexMagic = 2791733449u;  // 0xA66678C9

enum TTdbIndexKind { tikUnknown, tikUser, tikTemporary, tikAdl, tikConstraint };

// The kind an index has by its name at a table level. Prefixes and
// extensions compare without regard to case, except "tmp", which must match
// exactly.
TTdbIndexKind GetIndexKind(const std::u16string& Name, int16_t TableLevel);
// Link and constraint indexes are kept by the engine itself.
inline bool IsAutomaticIndexKind(TTdbIndexKind Kind) {
  return Kind == tikAdl || Kind == tikConstraint;
}

// Receives a failure: the engine reason and its message arguments.
using TTdbErrorFunction = std::function<void(int16_t Code, const TdbFmtArgs& Params)>;
// Fills Item (FSize bytes) and ItemSize with the next entry of a build and
// sets Ordered when entries come in index order; false when none is left.
using TTdbGetIndexItemFunction =
    std::function<bool(void* Param, uint8_t* Item, int32_t& ItemSize, bool& Ordered)>;
// Progress of a build: Step entries of Count done.
using TTdbProgressFunc = std::function<void(int32_t Step, int32_t Count)>;

class TTdbIndexFile {
 public:
  // Services (not owned, may be null) receives failures unless an error
  // function is set. Version is the table level. Storage is owned; it names
  // the file and carries the file system and (level 6) the table's cipher.
  TTdbIndexFile(TTdbLastErrorRecord* Services, int16_t Version,
                std::unique_ptr<TTdbClientStorage> Storage);
  ~TTdbIndexFile();
  TTdbIndexFile(const TTdbIndexFile&) = delete;
  TTdbIndexFile& operator=(const TTdbIndexFile&) = delete;

  // A closed copy on Storage with the same name, file name, kind, access
  // flags, table columns and comparison, and a copy of the definition.
  static std::unique_ptr<TTdbIndexFile> CreateCopy(const TTdbIndexFile& IndexFile,
                                                   std::unique_ptr<TTdbClientStorage> Storage);

  void SetName(const std::u16string& Name) { FName = Name; }
  const std::u16string& Name() const { return FName; }
  const std::u16string& FileName() const;
  void SetKind(TTdbIndexKind Kind) { FKind = Kind; }
  TTdbIndexKind Kind() const { return FKind; }
  // Sets IsUnique; an open writable file stores it at once.
  void SetUnique(bool Value);
  // Sets FIsPrimary and IsUnique.
  void SetPrimary(bool Value);
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  void SetOnError(TTdbErrorFunction OnError) { FOnError = std::move(OnError); }
  // The columns keys are cut from and compared by (not owned; they must
  // outlive the open file). Without them a comparison must be set.
  void SetTableColumns(const TTdbColumnDefs* Columns) { FColumns = Columns; }
  const TTdbColumnDefs* TableColumns() const { return FColumns; }
  // Replaces IndexLess; Z is then the definition. Set before NewStorage/Open.
  void SetCompareFunction(TVglFun Compare) { FCompareFunction = std::move(Compare); }
  // Adopts a copy of IndexDef: 0, or -61 for more levels than the table
  // level allows.
  int16_t SetIndexDefinition(const TTdbSortDef& IndexDef);
  // Null until a definition is set or read.
  const TTdbSortDef* IndexDef() const { return FIndexDef.get(); }
  // The definition bound to the table's columns while open with columns set.
  const TTdbKeyLayout* Layout() const { return FLayout.get(); }
  // Name equals this index's name without regard to case; a ".ind" or
  // ".tdbi" extension of Name is dropped first.
  bool IsSameName(const std::u16string& Name) const;
  // Page size for a new file meant to hold Capacity entries.
  int32_t CalcPageSizeForCapacity(int32_t Capacity) const;
  // A new entry buffer of FSize bytes (zeroed).
  std::vector<uint8_t> CreateLongIndexInfo() const;
  // Work buffer Index (0..4) of FSize bytes, made on first use; null for
  // another index or without a definition.
  uint8_t* GetWorkInfo(int Index);

  // Creates the file with an empty tree for the definition set before:
  // 0, or -4 (the file is then closed).
  int16_t NewStorage(int16_t Version, int32_t PageSize);
  // Opens the existing file and reads the definition back: 0; -37 (file
  // missing; marked lost), -28 (page 0 unreadable or the definition does not
  // fit the columns; closed and marked lost).
  int16_t Open();
  // For an open calculated index: compiles its expression when needed,
  // prepares it for the table and binds the layout to its result type, so
  // that keys can be cut. 0 for any other index; minus the reason (recorded)
  // when the expression does not compile or fit.
  int16_t PrepareExpression(const TTdbIndexDefContext& Context);
  // Closes the file and releases the definition, the tree and page 0; with
  // Update pending changes are written first (when writable). 0, or -10.
  int16_t Close(bool Update = true);
  // Writes pending changes (nothing when read-only): 0, or -90.
  int16_t Flush();
  // Drops changes not yet written.
  void Undo();
  // Forgets cached pages, so the next access reads what others wrote.
  void Update();
  void UpdateDir();
  // Empties the tree; the entry count becomes 0. 0, -95, or -90.
  int16_t Clear_Index();

  // Inserts Item, the entry of one changed record (FSize bytes in the
  // buffer), and raises the entry count. Both trees store it at FSize bytes,
  // as every program that shares the file does; only a B+ index whose FSize
  // exceeds what a page takes stores the entry's measured length. ItemSize
  // is kept for callers; the index file sizes the entry itself.
  // 0, -95 lost or not open, -90.
  int16_t Add_Index(const uint8_t* Item, int32_t ItemSize);
  // Deletes the entry equal to Key; the count goes down when one was
  // deleted. 0, -95, -90.
  int16_t Loesche_Index(const uint8_t* Key);
  // Puts Item (stored as by Add_Index) in the place of the entry
  // equal to Key, as Loesche_Index then Add_Index would; cheaper when only
  // the record number changes. 0, -95, -90.
  int16_t Ersetze_Index(const uint8_t* Key, const uint8_t* Item, int32_t ItemSize);
  // Key (FSize bytes) receives the first or last entry: 0, 1 when empty,
  // -91 read failure, -95.
  int16_t Erster_Index(uint8_t* Key);
  int16_t Letzter_Index(uint8_t* Key);
  // Key receives the next or previous entry: 0, 1 at the end, -1 when Key is
  // not in the index (Key unchanged), -91, -95.
  int16_t Naechster_Index(uint8_t* Key);
  int16_t Vorheriger_Index(uint8_t* Key);
  // Key receives the first entry that does not sort before it: 0, 1 when
  // none, -1 on an empty B-tree, -91, -95.
  int16_t Suche_Index(uint8_t* Key);
  // Key receives the entry at the 1-based position SequenceNo in key order:
  // 0, 1 when there are fewer entries, -91, -95.
  int16_t IndexAtSequenceNo(int32_t SequenceNo, uint8_t* Key);
  // The length of the entry in Item (FSize for fixed-size indexes, measured
  // for variable-size ones). Raises ETdbEngine 95 for a malformed entry.
  int32_t EntrySize(const uint8_t* Item) const;

  // Fills the tree from GetIndexItemFunc with Param, reporting progress at
  // 0, every 1000 entries and at Count. 0, or minus the reason (recorded):
  // an engine exception's, 52 for any other, 95 when not open.
  int16_t BulkInsert(void* Param, int32_t Count, const TTdbGetIndexItemFunction& GetIndexItemFunc,
                     const TTdbProgressFunc& ProgressFunc);

  // The entry count kept in page 0 (0 while closed).
  int32_t ItemCount();
  int32_t IndSize() const { return FIndexDef ? FIndexDef->FSize : 0; }
  bool Unique() const { return FIndexDef && FIndexDef->IsUnique; }
  bool MustBeUnique() const { return Unique() || FIsPrimary; }
  bool IsPrimary() const { return FIsPrimary; }
  bool Calculated() const { return IsOpen && FIndexDef && FIndexDef->IsCalculated; }
  bool IsAutomatic() const { return IsAutomaticIndexKind(FKind); }
  // The tree's version while open, else the table level.
  int16_t Version() const;
  int16_t TableLevel() const { return FVersion; }
  TTdbTreeBase* Tree() { return BTree.get(); }
  bool IsBPlusTree() const { return FIsBPlus; }
  TTdbClientStorage& Storage() { return *FStorage; }

  bool IsOpen = false;
  bool IsLost = false;

 private:
  void Report(int16_t Code, const std::u16string& Argument);
  // Bytes a single change stores Item with.
  int32_t ChangedEntrySize(const uint8_t* Item) const;
  int16_t NotUsable();
  void MakeTree(bool BPlus, int32_t Offset, int16_t TreeVersion);
  void BindLayout();
  void ComputeOffsets();
  void WriteDefinition();
  void ReadDefinition();
  void WriteItemCount(int32_t Count);
  void CloseQuietly();
  int32_t DefinitionArea() const;
  bool Compare(const void* X, const void* Y, uint32_t Options, bool& Equal) const;

  TTdbLastErrorRecord* FServices;  // not owned
  TTdbIndexKind FKind = tikUnknown;
  int16_t FVersion;
  std::unique_ptr<TTdbSortDef> FIndexDef;
  std::unique_ptr<TTdbKeyLayout> FLayout;
  std::vector<uint8_t> FWorkInfos[5];
  int32_t FIsUniqueOffset = -1;  // the byte written 0 and ignored on reading
  int32_t FItemCountOffset = -1;
  std::u16string FName;
  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbStoragePageSite> FPageSite;  // page 0 while open
  bool FReadOnly = false;
  bool FExclusive = false;
  TTdbErrorFunction FOnError;
  TVglFun FCompareFunction;
  TVglFun FLess;             // the entries' order, as the trees use it
  int32_t FAppendRecNo = 0;  // the entry an ordered build appends, 0 when none
  bool FIsPrimary = false;
  bool FWideFormat = true;  // page 0 with magic number (levels 4-6)
  bool FIsBPlus = false;
  const TTdbColumnDefs* FColumns = nullptr;
  std::unique_ptr<TTdbTreeBase> BTree;
};

// ---------------------------------------------------------------------------
// Sorting the entries of a build

// Sorts entries of up to MaxItemSize bytes without holding more than about
// BatchLimit bytes of them in memory: each full batch is sorted and written
// as a run to a temporary file in TempDirectory (the system's temporary
// folder when empty; FileSystem null: the operating system's); SortStart
// then merges the runs. The files are removed
// by ClearSort and the destructor, also after a failure.
//
// Errors: a temporary file that cannot be written or read back raises
// ETdbEngine 3 or 2 with its name.
class TTdbSorter {
 public:
  using TLess = std::function<bool(const uint8_t* X, const uint8_t* Y)>;
  static constexpr int64_t kDefaultBatchLimit = 41943040;

  TTdbSorter(TdwFileSystem* FileSystem, std::u16string TempDirectory, int32_t MaxItemSize,
             int64_t BatchLimit = kDefaultBatchLimit);
  ~TTdbSorter();
  TTdbSorter(const TTdbSorter&) = delete;
  TTdbSorter& operator=(const TTdbSorter&) = delete;

  // Resets to an empty sorter.
  void InitSort() { ClearSort(); }
  // Appends an entry (Size 1..MaxItemSize); Less must be set (SetLess)
  // before a batch fills up.
  void ToSort(const uint8_t* Item, int32_t Size);
  void SetLess(TLess Less) { FLess = std::move(Less); }
  // Optional: a summary of each entry that keeps the order (Prefix(X) <
  // Prefix(Y) means X sorts before Y; equal summaries say nothing). Entries
  // are summarised as they are added, so set it before the first ToSort;
  // most comparisons of a batch then need no look at the entries.
  using TPrefix = std::function<uint64_t(const uint8_t* Item)>;
  void SetPrefix(TPrefix Prefix) { FPrefix = std::move(Prefix); }
  // Sorts what was added (stable: equal entries keep their order) and
  // starts reading from the smallest.
  void SortStart(TLess Less);
  // Copies the next entry into Item (at most MaxSize bytes) and returns its
  // size, or -1 when none is left.
  int32_t FromSort(uint8_t* Item, int32_t MaxSize);
  bool SortEmpty() const;
  // Reads from the smallest entry again.
  void ToStart();
  void ExitSort() { ClearSort(); }
  // Frees the entries and removes the temporary files.
  void ClearSort();
  // Runs written to temporary files so far.
  int32_t RunCount() const { return static_cast<int32_t>(FRuns.size()); }
  int64_t BatchBytes() const { return static_cast<int64_t>(FData.size()); }

 private:
  struct TRef {
    uint64_t Prefix;
    uint32_t Offset;
    int32_t Size;
  };
  struct TRun;
  void SortBatch();
  void SpillBatch();
  void StartMerge();
  bool FillHead(size_t Run);

  TdwFileSystem* FFileSystem;  // not owned
  std::unique_ptr<TdwFileSystem> FOwnFileSystem;
  std::u16string FTempDirectory;
  int32_t FMaxItemSize;
  int64_t FBatchLimit;
  TLess FLess;
  TPrefix FPrefix;
  std::vector<uint8_t> FData;  // the current batch, entries end to end
  std::vector<TRef> FItems;
  size_t FPos = 0;  // next entry of the batch when nothing was spilled
  std::vector<std::unique_ptr<TRun>> FRuns;
  std::vector<size_t> FHeap;  // runs with a pending entry (merge order)
  bool FSorted = false;
  uint32_t FSerial = 0;
};

// ---------------------------------------------------------------------------
// Building and opening on demand: what the table gives

// The narrow view of a table that builds and opens its index files. The
// relation layer implements it; tests use a small double.
class TTdbIndexTable {
 public:
  virtual ~TTdbIndexTable() = default;
  virtual int16_t TableLevel() = 0;
  // The table's name, for errors.
  virtual std::u16string TableName() = 0;
  // Entries a new index file is sized for.
  virtual int32_t Capacity() = 0;
  virtual int32_t RecordCount() = 0;
  virtual int32_t RecordSize() = 0;
  virtual const TTdbColumnDefs& Columns() = 0;
  // Reads record RecNo (1..RecordCount) into Buffer: 0 or minus a reason.
  virtual int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) = 0;
  // The number of the record after RecNo (the first for 0), or negative when
  // none follows. Record numbers run 1..RecordCount unless a table keeps
  // them as record ids, with gaps.
  virtual int32_t NextRecordNo(int32_t RecNo) {
    return RecNo >= 0 && RecNo < RecordCount() ? RecNo + 1 : -19;
  }
  // The index object of slot IndexNo, or null.
  virtual TTdbIndexFile* IndexFile(int16_t IndexNo) = 0;
  // The definition the table derives for a system index's name (used when
  // an automatic index's file no longer fits); null when it has none.
  virtual std::unique_ptr<TTdbSortDef> SystemIndexDefinition(int16_t IndexNo) = 0;
  // Table locks: 0 or a negative reason (returned unchanged by callers).
  virtual int16_t LockTable(bool Write) = 0;
  virtual void UnlockTable(bool Write) = 0;
  // The session's private directory for temporary files; empty for the
  // system's temporary folder.
  virtual std::u16string PrivateDirectory() = 0;
  // The session's last-error record (may be null).
  virtual TTdbLastErrorRecord* LastError() = 0;
  // Resolves link keys; null when the table has none.
  virtual TTdbIndexKeyHost* KeyHost() { return nullptr; }
  // The expression layer, for calculated indexes; null without one.
  virtual TTdbIndexExpressionCompiler* Compiler() { return nullptr; }
  // The relation index expressions are prepared against.
  virtual int16_t ExpressionRltnIdx() { return 0; }
  virtual bool CaseSensitive() { return false; }
};

// Builds index IndexNo from the table's records. Without Repair a new file
// is created (Capacity < 1: the table's) under a read lock; with Repair the
// open index is emptied and refilled under a write lock. The file is closed
// afterwards. 0, or minus the reason: NewStorage's, -9999 when the table
// refuses the definition or the index cannot be opened for a repair, a lock
// result, or BulkInsert's.
int16_t ErzeugeIndexFile(TTdbIndexTable& Table, int16_t IndexNo, int32_t Capacity, bool Repair,
                         const TTdbProgressFunc& ProgFun,
                         int64_t BatchLimit = TTdbSorter::kDefaultBatchLimit);
// Opens index IndexNo when it is not open and answers whether it is open.
// A lost index fails with 95; an automatic index that is missing or does not
// fit is rebuilt from the records (and opened again). Result receives 0 or
// minus the reason. CheckSize is accepted for callers; it changes nothing.
bool CheckIndexOpen(TTdbIndexTable& Table, int16_t IndexNo, bool CheckSize, int16_t& Result);
// As above; raises the silent ETdbEngine 9999 when the index cannot be opened.
void CheckIndexOpen(TTdbIndexTable& Table, int16_t IndexNo, bool CheckSize = false);

}  // namespace tdb
