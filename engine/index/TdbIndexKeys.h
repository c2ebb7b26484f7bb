#pragma once
// Index entries: how a key is cut from a record, how two entries compare, and
// how partial keys and search texts become entries to search with.
//
// An entry is the record number (signed 32-bit, little-endian) followed by the
// key: one slice per level of the index definition, in level order, each in
// its column's record layout. A fixed-size definition keeps every level at a
// fixed offset; a variable-size one (string levels of level-6 tables and of
// calculated string indexes) stores only the presence byte, length prefix and
// characters of a string level, and its slices are measured while comparing.
//
// Comparisons work on the raw slices in place and allocate nothing for
// column lists of ANSI text and numbers. Every length read from a key is
// checked against its level: a key that runs past its slice raises
// ETdbEngine 95 (index corrupt), never a read beyond the entry.
//
// Entry buffers passed to these routines hold FSize bytes (the definition's
// entry size). Not thread-safe per layout; layouts are read-only once made.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

// Largest key (without the record number).
constexpr int32_t kMaxIndexKeySize = 32768;

// The record number of an entry.
int32_t GetDateiVerweis(const uint8_t* IndexInfo);
void SetDateiVerweis(uint8_t* IndexInfo, int32_t RecordNo);

// An entry buffer: the record number and up to kMaxIndexKeySize key bytes.
// Entries of relation tables read the same bytes as AdlRecNo, ADL_Nr, Rec_Nr
// (signed 32-bit each) and Mask (16-bit).
class TTdbLongIndexInfo {
 public:
  explicit TTdbLongIndexInfo(int32_t Size = 4 + kMaxIndexKeySize);
  uint8_t* Data() { return FBytes.data(); }
  const uint8_t* Data() const { return FBytes.data(); }
  int32_t Size() const { return static_cast<int32_t>(FBytes.size()); }
  int32_t DateiVerweis() const { return GetDateiVerweis(Data()); }
  void SetDateiVerweis(int32_t RecordNo) { tdb::SetDateiVerweis(Data(), RecordNo); }
  uint8_t* Key() { return FBytes.data() + 4; }
  const uint8_t* Key() const { return FBytes.data() + 4; }
  int32_t AdlRecNo() const;
  int32_t ADL_Nr() const;
  int32_t Rec_Nr() const;
  uint16_t Mask() const;

 private:
  std::vector<uint8_t> FBytes;
};

// One level of a key layout.
struct TTdbKeyLevel {
  int16_t TypeCode = 0;  // the column's type code, tctLinkKey, or the fitted result type
  int16_t ColumnNo = 0;  // from 1; 0 for a calculated level
  int32_t Offset = 0;    // offset in the key in the fixed-size form
  int32_t Size = 0;      // level size
  bool HasNullByte = false;
  bool Descending = false;
  bool Measured = false;  // a string level of a variable-size definition
  uint32_t LocaleId = 0;
  TStrCmpOptions Options = 0;
  const TTdbColumnDef* Column = nullptr;  // null for calculated levels
  const TTdbDataType* Type = nullptr;     // the column's type or the fitted result type
};

// An index definition bound to its table's columns and level, checked once
// and used for every key of the index. The definition and the columns must
// outlive the layout and stay unchanged while it is used.
class TTdbKeyLayout {
 public:
  // CalculatedType is the fitted result type of a calculated index (see
  // FitIndexResultType); without it the type of a prepared expression is
  // fitted, or else derived from the level's code and size, and then keys
  // can only be compared, not built. Raises
  // ETdbEngine 13 when the levels do not fit the columns or the entry size.
  TTdbKeyLayout(const TTdbSortDef& Def, const TTdbColumnDefs& Columns, int16_t TableLevel,
                const TTdbDataType* CalculatedType = nullptr, int16_t RltnIdx = 0);

  const TTdbSortDef& Def() const { return *FDef; }
  const TTdbColumnDefs& Columns() const { return *FColumns; }
  int16_t TableLevel() const { return FTableLevel; }
  int16_t RltnIdx() const { return FRltnIdx; }
  int32_t FSize() const { return FDef->FSize; }
  bool IsCalculated() const { return FDef->IsCalculated; }
  bool IsVarSize() const { return FDef->IsVarSize; }
  const std::vector<TTdbKeyLevel>& Levels() const { return FLevels; }
  int32_t LevelCount() const { return static_cast<int32_t>(FLevels.size()); }
  // Whether keys can be built: a column list, or a calculated index whose
  // result type is known.
  bool CanBuild() const { return FCanBuild; }

  // The length of level L's slice starting at P (measured for a variable-size
  // string level). Raises ETdbEngine 95 when its lengths run past the level.
  int32_t SliceLength(const TTdbKeyLevel& L, const uint8_t* P) const;
  // The key length (without record number) of a key of at most KeyLen bytes;
  // raises ETdbEngine 95 when a slice runs past KeyLen or its level.
  int32_t MeasureKey(const uint8_t* Key, int32_t KeyLen) const;

 private:
  const TTdbSortDef* FDef;
  const TTdbColumnDefs* FColumns;
  int16_t FTableLevel;
  int16_t FRltnIdx;
  std::vector<TTdbKeyLevel> FLevels;
  bool FCanBuild = true;
  [[noreturn]] void Mismatch() const;
};

// The table side of key building: linked tables for link keys and the index
// slots that the routines taking an index number look up.
class TTdbIndexKeyHost {
 public:
  virtual ~TTdbIndexKeyHost() = default;
  // The record number that linked relation LinkedRltnIdx gives to RecordId
  // through its record-id index; 0 when it has none or no record has that id.
  virtual int32_t LinkedRecordNo(int16_t LinkedRltnIdx, int32_t RecordId) = 0;
  // The layout of index slot IndexNo; null when the index cannot be opened.
  virtual const TTdbKeyLayout* GetIndexLayout(int16_t IndexNo) = 0;
};

// Builds the entry of a record into IndexInfo (FSize bytes): the record
// number, then the key; bytes after the key are zero. Returns the key length.
// A calculated index evaluates its prepared expression on RecBuffer (raises
// ETdbEngine 187 when the layout has no fitted type or no expression). Host
// resolves link keys; without one they are 0.
int16_t CalcIndexInfo(uint8_t* RecBuffer, const TTdbKeyLayout& IndexDef, int32_t RecordNo,
                      uint8_t* IndexInfo, TTdbIndexKeyHost* Host = nullptr);
// The entry of the record-id index: the record number and the id.
void CalcRecordIdIndexInfo(int32_t RecordId, int32_t RecordNo, uint8_t* IndexInfo);

// One level: negative, 0 or positive. Value1/Value2 are the slices (presence
// byte included), DataSize1/2 their lengths, FieldSize the level size.
// Raises ETdbEngine 95 when a slice is too short for its type or its length
// prefix runs past it.
int CompareFields(const uint8_t* Value1, const uint8_t* Value2, int16_t DataType, int32_t DataSize1,
                  int32_t DataSize2, int32_t FieldSize, bool HasNullByte, uint32_t LocaleId,
                  TStrCmpOptions Options, int16_t TableLevel);
// The order of every index: true when entry X sorts before entry Y. Options
// are added to every level's own. Equal keys set Unique to false and are
// ordered by record number.
bool IndexLess(const uint8_t* X, const uint8_t* Y, const TTdbKeyLayout& Z, TStrCmpOptions Options,
               bool& Unique);
// An order-preserving summary of an entry's first level for sorting: when
// IndexSortPrefix(X) < IndexSortPrefix(Y), IndexLess(X, Y, Z, 0, ...) is
// true; equal summaries say nothing. Levels it cannot summarise (locale
// collations, wide strings, floating point, ...) give 0 for every entry.
// Raises ETdbEngine 95 where IndexLess would.
uint64_t IndexSortPrefix(const uint8_t* X, const TTdbKeyLayout& Z);
// How many leading levels of two entries' keys are equal (directions and
// record numbers ignored); LevelCount when all are.
int32_t FindSortKeyDiff(const uint8_t* Value1, const uint8_t* Value2, const TTdbKeyLayout& SortDef);
bool IsSameIndexKey(const uint8_t* Value1, const uint8_t* Value2, const TTdbKeyLayout& IndexDef);
// Same key, and Value2 names a record (record number not 0).
bool IsSameIndexInfo(const uint8_t* Value1, const uint8_t* Value2, const TTdbKeyLayout& IndexDef);

// A search entry from text: Str split at Separator, one part per level,
// converted with the level's type. Levels without a part get their maximum
// when (ascending and RecordNo is 2147483647) or (descending and RecordNo is
// 1), else their minimum. Returns the key length, -28 when the index cannot
// be opened, or minus the conversion's reason.
int16_t StringToIndex(TTdbIndexKeyHost& Host, int16_t IndexNo, std::u16string_view Str,
                      int32_t RecordNo, char16_t Separator, uint8_t* IndexInfo);
// Completes a partial entry: levels after the first LevelCount become their
// type's minimum when their descending flag equals Upper, else the maximum,
// and the entry is built again with its record number. 0, or -28.
int16_t CompleteIndexInfo(TTdbIndexKeyHost& Host, uint8_t* IndexInfo, int16_t IndexNo,
                          int16_t LevelCount, bool Upper);
// Copies each level's value into its column in Buffer (a record); strings
// are stored again through the column's type, so that they are well formed.
// Link keys and calculated indexes write nothing. 0, or -28.
int16_t WriteIndexInfo(TTdbIndexKeyHost& Host, int16_t IndexNo, const uint8_t* IndexInfo,
                       uint8_t* Buffer);
// Copies column FieldNo's value (an owned copy) out of an entry; false for a
// calculated index, a column that is no full-size level, and at table levels
// 1-3 for a column with a presence byte (keys carry no null there).
bool GetValueFromIndex(TTdbIndexKeyHost& Host, int16_t IndexNo, const uint8_t* IndexInfo,
                       int16_t FieldNo, TTdbDataValue& Value);
// The level (from 1) of column FieldNo and its offset in the fixed-size key;
// -1 when the column is no level, -28 when the index cannot be opened.
int16_t FindIndexField(TTdbIndexKeyHost& Host, int16_t FieldNo, int16_t IndexNo, int32_t& Pos);
// True when every level's column is null in the record (false for
// calculated indexes).
bool IsSortInfoNull(const uint8_t* RecordPtr, const TTdbKeyLayout& SortDef);

}  // namespace tdb
