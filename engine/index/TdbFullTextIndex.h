#pragma once
// Full-text indexes: which words occur in which records of a table.
//
// A full-text index has two halves. The dictionary is an ordinary table with
// one row per known word (its first column) and an index on that column; the
// index reaches it only through TTdbFullTextDictionary, which the table layer
// implements. The index file holds one entry per word and record: record
// number (32-bit), word identifier (32-bit), how often the word occurs in the
// record (F bytes) and a mask of the indexed columns it occurs in (M bytes).
// Entries are ordered by word identifier, then record number.
//
// Page 0: magic 15021999 at 0, the table level at 4, the B-tree header at 6,
// then the column count C (16-bit), C column numbers (16-bit), at level 6 the
// separators (16-bit count and UTF-16 units), the dictionary's name (16-bit
// length and 8-bit characters) and the auto-insert flag (16-bit).
// F and M: below level 6 F = 2, M = 0 (an entry counts in every column); at
// level 6 F = 1, M = 1 for up to 8 columns, else F = 2 and M = 2, 4 or 8 for
// up to 16, 32 or 64 columns.
//
// Changes are collected per word and record (InsertStrings, RemoveStrings,
// UpdateStrings) and written by ApplyScan, which looks every word up in the
// dictionary once; DiscardScan forgets them. Nothing reaches the disk before
// Flush.
//
// Errors: raised as ETdbEngine. Open: 28 with the file name for a file that
// cannot be opened or whose page 0 cannot describe an index (every count and
// length is checked against page 0). SetColumns: 117 for more than 64
// columns; SetSeparators: 117 below level 6. ApplyScan: kTdbSilentReason when
// the dictionary cannot be write-locked. A search expression that cannot be
// read: 128. A damaged tree raises the tree's errors; nothing crashes or
// loops on a damaged file.
//
// Thread safety: none; the index belongs to one table object of one session.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/index/TdbBTree.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbRedoLog.h"
#include "engine/types/TdbData.h"

namespace tdb {

class TTdbClientStorage;
class TTdbStoragePageSite;

constexpr uint32_t kTdbFullTextMagic = 15021999;
constexpr int32_t kTdbFullTextMaxColumns = 64;

// The dictionary of a full-text index, as the index needs it. Words are
// passed as UTF-16; a narrow dictionary converts them.
class TTdbFullTextDictionary {
 public:
  virtual ~TTdbFullTextDictionary() = default;
  // The word column holds UTF-16 text.
  virtual bool Wide() = 0;
  // The word column's collation and comparison options.
  virtual uint32_t LocaleId() = 0;
  virtual TStrCmpOptions Options() = 0;
  // Write lock on the dictionary table: 0 or minus a reason.
  virtual int16_t BeginWrite() = 0;
  virtual void EndWrite() = 0;
  // Read lock around searches: 0 or minus a reason.
  virtual int16_t BeginRead() { return 0; }
  virtual void EndRead() {}
  // The identifier of Word's row, 0 when the word is unknown.
  virtual int32_t Lookup(const std::u16string& Word) = 0;
  // Appends a row for Word: its identifier, or minus a reason.
  virtual int32_t Append(const std::u16string& Word) = 0;
  // Visits the words in word order from the first that does not sort before
  // From, until Visit returns false.
  virtual void Scan(const std::u16string& From,
                    const std::function<bool(const std::u16string& Word, int32_t Id)>& Visit) = 0;
};

// One record found by a search and its rank.
struct TTdbFullTextHit {
  int32_t RecNo = 0;
  int32_t Rank = 0;
};

class TTdbFulltextIndex {
 public:
  // Storage is owned: it names the file and carries the file system and (at
  // level 6) the table's cipher.
  TTdbFulltextIndex(const std::u16string& Name, std::unique_ptr<TTdbClientStorage> Storage,
                    int16_t TableLevel);
  ~TTdbFulltextIndex();
  TTdbFulltextIndex(const TTdbFulltextIndex&) = delete;
  TTdbFulltextIndex& operator=(const TTdbFulltextIndex&) = delete;

  const std::u16string& Name() const { return FName; }
  const std::u16string& FileName() const;
  int16_t TableLevel() const { return FTableLevel; }
  bool IsOpen() const { return FIsOpen; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  void SetExclusive(bool Value) { FExclusive = Value; }

  // --- definition (before NewFile, or after Open)
  // The indexed columns (table column numbers) in index order; 117 above 64.
  void SetColumns(const std::vector<int16_t>& Columns);
  const std::vector<int16_t>& Columns() const { return FColumns; }
  bool IncludesColumn(int16_t ColumnNo) const;
  // The mask bits of the given table columns (0 for columns not indexed).
  uint64_t CalcColumnMask(const std::vector<int16_t>& ColumnNos) const;
  // The mask of every indexed column.
  uint64_t AllColumnsMask() const;
  // The characters between words; the mandatory control characters and the
  // no-break space are always among them. 117 below level 6.
  void SetSeparators(const std::u16string& Separators);
  const std::u16string& Separators() const { return FSeparatorsW; }
  void SetDictionaryName(const std::u16string& Name) { FDictionaryName = Name; }
  const std::u16string& DictionaryName() const { return FDictionaryName; }
  void SetAutoInsert(bool Value);
  bool AutoInsert() const { return FAutoInsert; }
  // Not owned; must outlive its use. Searches and ApplyScan need it.
  void SetDictionary(TTdbFullTextDictionary* Dictionary);
  TTdbFullTextDictionary* Dictionary() const { return FDictionary; }
  // Entry layout.
  int32_t FrequencySize() const { return FFreqSize; }
  int32_t MaskSize() const { return FMaskSize; }
  int32_t EntrySize() const { return 8 + FFreqSize + FMaskSize; }
  // The largest frequency an entry keeps.
  int32_t MaxFrequency() const;

  // --- file
  // Creates the file (page size 4096) with the definition set before; raises
  // the page manager's or the tree's error (the file is then closed).
  void NewFile();
  // Opens the file and reads the definition; 28 (closed again) on failure.
  void Open();
  void Preload();
  // Gives back everything; pending words are dropped. Unflushed changes of a
  // writable file are written first unless Update is false.
  void Close(bool Update = true);
  void Flush();
  void Clear();
  void Update();
  void UpdateDir();
  void Undo();
  // Entries, by walking the tree.
  void CheckTree(int32_t& ItemCount, int32_t& WrongSortCount);

  // --- changes
  // Texts are the record's values by field number; only indexed columns
  // count. Wide texts are taken when WideData is set, else AnsiData.
  void InsertStrings(const TTdbBlobDataList& Texts, int32_t RecordNo);
  void RemoveStrings(const TTdbBlobDataList& Texts, int32_t RecordNo);
  void UpdateStrings(const TTdbBlobDataList& OldTexts, const TTdbBlobDataList& NewTexts,
                     int32_t RecordNo);
  // Forgets pending changes.
  void StartScan();
  void DiscardScan() { StartScan(); }
  bool HasPendingWords() const { return !FKeywords.empty(); }
  int32_t GetCurrentWordCount() const { return static_cast<int32_t>(FKeywords.size()); }
  // Pending references of words in more than Limit records are dropped.
  void EliminateFrequentWords(int32_t Limit);
  // Writes the pending changes through the dictionary; Progress(Done, Total)
  // every 100 words. The pending changes are gone afterwards, also on error.
  void ApplyScan(const std::function<void(int32_t Done, int32_t Total)>& Progress = {});

  // --- building the entries of every record at once
  // BeginBuild, then BuildRecord for the records in ascending record order,
  // then FinishBuild: the same entries and dictionary rows as InsertStrings
  // of every record and one ApplyScan, but each word is looked up once and
  // each page of an empty tree written once. A tree that is not empty, or
  // more entries than the build keeps in memory, go on through the pending
  // changes, applied every few thousand records. Errors as ApplyScan; after
  // an error DiscardBuild forgets what was collected.
  void BeginBuild();
  void BuildRecord(const TTdbBlobDataList& Texts, int32_t RecordNo);
  void FinishBuild();
  void DiscardBuild();
  // What a build keeps in memory before it goes on through the pending
  // changes (256 MiB unless set; building the tree takes as much again).
  void SetBuildMemory(int64_t Bytes) { FBuildMemory = Bytes; }

  // --- reading
  // The words of Text, split at the separators and normalised.
  std::vector<std::u16string> SplitWords(const std::u16string& Text) const;
  // The next dictionary word from Word (exclusive when Next) that matches
  // Pattern ("*" any run, "?" one character): its identifier and the word in
  // Word, 0 when none.
  int32_t FindWord(const std::u16string& Pattern, std::u16string& Word, bool Next);
  // Every dictionary word matching Pattern, with its identifier.
  std::vector<std::pair<std::u16string, int32_t>> MatchingWords(const std::u16string& Pattern);
  // The records holding word WordId in a column of ColumnMask (below level 6
  // every entry counts), ascending, each with its frequency.
  void WordEntries(int32_t WordId, uint64_t ColumnMask,
                   const std::function<void(int32_t RecNo, int32_t Frequency)>& Visit);
  // Runs SearchExpression over the columns of ColumnMask (0: all). Records of
  // a term that only excludes are taken from 1..RecordCount. The records come
  // ascending, each once; 128 for an expression that cannot be read.
  void Search(const std::u16string& SearchExpression, uint64_t ColumnMask, int32_t RecordCount,
              std::vector<TTdbFullTextHit>& Result);
  // The entry (RecNo, WordId) read back: frequency and mask; false when none.
  bool FindEntry(int32_t RecNo, int32_t WordId, int32_t& Frequency, uint64_t& Mask);

 private:
  struct TKeywordRef {
    int32_t RecNo = 0;
    int32_t FreqChange = 0;  // within -32768..32767
    int32_t Added = 0;       // occurrences inserted: the least the new frequency is
    int16_t LastColumn = -1;
    int32_t ColumnCount = 0;
    uint64_t Touched = 0;
    uint64_t Present = 0;
  };
  struct TKeywordNode {
    std::vector<TKeywordRef> Refs;
    int32_t LastRef = -1;
  };
  struct TWordLess {
    const TTdbFulltextIndex* Owner;
    bool operator()(const std::u16string& A, const std::u16string& B) const {
      return Owner->CompareWords(A, B) < 0;
    }
  };

  int CompareWords(const std::u16string& A, const std::u16string& B) const;
  // Whether Word changes when normalised.
  bool Folds(std::u16string_view Word) const;
  std::u16string Normalize(const std::u16string& Word) const;
  bool IsSeparator(char16_t C) const;
  void ComputeLayout();
  void BuildColumnMap();
  void WriteDefinition();
  void ReadDefinition();
  void MakeTree();
  void CollectWords(const TTdbBlobDataList& Texts, int32_t RecordNo, int Sign);
  void AddOccurrence(const std::u16string& Word, int32_t RecordNo, int16_t Column, int Sign);
  void PutEntry(uint8_t* E, int32_t RecNo, int32_t WordId, int32_t Frequency, uint64_t Mask) const;
  int32_t EntryFrequency(const uint8_t* E) const;
  uint64_t EntryMask(const uint8_t* E) const;
  bool Matches(const std::u16string& Pattern, const std::u16string& Word) const;
  // The records of WordId in ColumnMask, ascending, appended to Into.
  void WordRecords(int32_t WordId, uint64_t ColumnMask, std::vector<int32_t>& Into);
  // Visit(record, frequency) for each entry of WordId in record order whose
  // mask meets ColumnMask; 95 when the order is broken (a damaged tree).
  template <class F>
  void ScanWord(int32_t WordId, uint64_t ColumnMask, F Visit);
  void LoadBuild();
  void CheckOpen() const;

  std::u16string FName;
  int16_t FTableLevel;
  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbStoragePageSite> FPageSite;
  bool FReadOnly = false;
  bool FExclusive = false;
  int32_t FPageSize = 4096;
  std::u16string FDictionaryName;
  bool FWideDictionary = false;
  bool FIsOpen = false;
  TTdbFullTextDictionary* FDictionary = nullptr;
  std::unique_ptr<TTdbBTree> FTree;
  std::map<std::u16string, TKeywordNode, TWordLess> FKeywords;
  // The node of each spelling met, so that a word seen before needs no
  // collation comparison (map nodes stay where they are).
  std::unordered_map<std::u16string, TKeywordNode*> FSpellings;
  void ClearKeywords() {
    FKeywords.clear();
    FSpellings.clear();
  }
  std::u16string FSeparatorsW;
  std::vector<bool> FSeparatorSet;  // by code unit
  bool FAutoInsert = true;
  std::vector<uint64_t> FColumnMap;  // by table column number
  std::vector<int16_t> FColumns;
  int32_t FFreqSize = 2;
  int32_t FMaskSize = 0;
  uint32_t FLocaleId = 0;
  TStrCmpOptions FStrCmpOptions = 0;
  std::vector<uint8_t> FEntryA, FEntryB;

  // The build: the spellings met (their characters one after another in
  // FBuildText), an open-addressing table over them, and the entries of the
  // records in record order, in blocks, with the spelling's number where the
  // word identifier goes.
  struct TBuildWord {
    uint32_t At = 0;
    uint32_t Length = 0;
    int32_t LastRecNo = 0;  // the record whose entry for the word is LastEntry
    int64_t LastEntry = 0;
  };
  int32_t BuildSlot(std::u16string_view Word);
  uint8_t* BuildEntry(int64_t I) {
    return FBuildLog[static_cast<size_t>(I / FBuildPerBlock)].get() +
           (I % FBuildPerBlock) * EntrySize();
  }
  bool FBuilding = false;      // collecting in FBuildLog
  bool FBuildPending = false;  // going on through the pending changes
  int32_t FBuildRecords = 0;   // records since the pending changes were applied
  int64_t FBuildMemory = int64_t{256} << 20;
  std::vector<TBuildWord> FBuildWords;
  std::u16string FBuildText;
  std::vector<uint64_t> FBuildTable;  // per bucket: hash << 32 | spelling + 1, 0 when free
  std::vector<std::unique_ptr<uint8_t[]>> FBuildLog;
  int64_t FBuildPerBlock = 0;
  int64_t FBuildEntries = 0;
};

// The default separators of a table level.
std::u16string DefaultFullTextSeparators(int16_t TableLevel);

}  // namespace tdb
