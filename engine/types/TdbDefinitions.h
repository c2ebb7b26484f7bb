#pragma once
// Column definitions: the columns of a table with their types, record widths
// and positions.
//
// A record is the columns' slices laid end to end without gaps: the first
// column starts at byte 0 and every other one where the previous ends. A
// TTdbColumnDefs owns its definitions and keeps the positions right whenever a
// column is added, replaced or changed through it.
//
// Data types are shared flyweights (TdbData.h); a definition only points at
// one. Not thread-safe: a definition list belongs to its table object.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"

namespace tdb {

// Option bits of TTdbColumnDef::Options.
constexpr uint32_t cdoFormula = 0x01;          // the calculation is a formula, not only a default
constexpr uint32_t cdoRangeRecord = 0x02;      // levels 2-4: the column carries a range record
constexpr uint32_t cdoOnAppend = 0x04;         // with cdoFormula: evaluated only on append
constexpr uint32_t cdoHasNullByte = 0x08;      // the slice has a presence byte
constexpr uint32_t cdoNullable = 0x20;         // nullable
constexpr uint32_t cdoUnique = 0x40;           // RecordId: unique id index; Link: no link index
constexpr uint32_t cdoCurrentEncoding = 0x80;  // level 4: option word in the current encoding

// When a column's calculation is evaluated.
enum TTdbCalculationPurpose { clpNone, clpInitialization, clpAppending, clpUpdating };

// Most characters a column name may have.
constexpr size_t kMaxColumnNameLength = 40;
// Most columns of a table and largest record.
constexpr int32_t kMaxColumnCount = 1000;
constexpr int32_t kMaxRecordSize = 32767;

class TTdbColumnDef {
 public:
  std::unique_ptr<TTdbCalculation> FCalculation;  // formula or default value; may be null
  std::u16string Name;
  const TTdbDataType* DataType;  // shared flyweight, never null
  int16_t Size;                  // record width
  uint32_t Options;
  int32_t Position = 0;  // byte offset in the record; set by TTdbColumnDefs
  int16_t BaseRltnIdx = 0;
  int16_t BaseFieldNo = 0;
  // Levels 2-4: the column's 16-byte range record (cdoRangeRecord), kept as
  // read so that it is written back unchanged.
  std::vector<uint8_t> FRangeRecord;

  // Size from the type (4 for Memo, Blob and WideMemo). Options are taken as
  // given except cdoHasNullByte, which is recomputed from the type.
  TTdbColumnDef(const std::u16string& Name, const TTdbDataType* DataType, uint32_t Options);
  virtual ~TTdbColumnDef() = default;

  // A deep copy (the calculation cloned).
  virtual std::unique_ptr<TTdbColumnDef> Clone() const;
  // Moves the column to another table level: the type's sibling of that
  // level, then Size and cdoHasNullByte from it. Callers holding the column in
  // a TTdbColumnDefs use its SetTableLevel, which also moves the positions.
  virtual void SetTableLevel(int16_t Level);
  // Appends the definition (without its calculation object; the source text
  // is kept) to Out. LoadColumnDef reads it back.
  virtual void SaveToStream(std::vector<uint8_t>& Out) const;
  // Reads what SaveToStream of this subclass added after the common part;
  // false when the bytes are malformed or end early.
  virtual bool LoadFromStream(const uint8_t*& P, const uint8_t* End);

  // Swaps in the nullable or non-nullable sibling type, recomputes Size and
  // sets cdoNullable and cdoHasNullByte to match.
  void SetNullable(bool Value, int16_t TableLevel);

  int16_t ColumnType() const { return DataType->FColumnType; }
  bool IsNullable() const { return (Options & cdoNullable) != 0; }
  TTdbCalculationPurpose CalculationPurpose() const;
  // The formula or default-value source text kept with the definition; the
  // calculation's source when there is one.
  const std::u16string& CalculationSource() const;
  void SetCalculationSource(const std::u16string& Source) { FCalculationSource = Source; }

  // Record access: V refers to this column's slice in Record.
  void SetReference(TTdbDataValue& V, uint8_t* Record) const {
    DataType->SetReference(V, Record + Position);
  }
  bool IsNull(const uint8_t* Record) const;

 protected:
  TTdbColumnDef(const TTdbColumnDef& Other);
  // Sets cdoHasNullByte from the type (never for Memo, Blob, WideMemo).
  void UpdateNullByteOption();
  std::u16string FCalculationSource;
};

// Char, String, Memo, WideString, WideMemo.
class TTdbTextColumnDef : public TTdbColumnDef {
 public:
  std::u16string FCollationName;
  TTdbTextColumnDef(const std::u16string& Name, const TTdbDataType* DataType, uint32_t Options);
  std::unique_ptr<TTdbColumnDef> Clone() const override;
};

// Float.
class TTdbNumberColumnDef : public TTdbColumnDef {
 public:
  int16_t FScale;
  TTdbNumberColumnDef(const std::u16string& Name, const TTdbDataType* DataType, uint32_t Options);
  std::unique_ptr<TTdbColumnDef> Clone() const override;
};

// Time.
class TTdbTimeColumnDef : public TTdbColumnDef {
 public:
  int16_t FPrecision;
  TTdbTimeColumnDef(const std::u16string& Name, const TTdbDataType* DataType, uint32_t Options);
  std::unique_ptr<TTdbColumnDef> Clone() const override;
};

// Enum.
class TTdbEnumColumnDef : public TTdbColumnDef {
 public:
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  const TTdbEnumType* EnumType() const { return static_cast<const TTdbEnumType*>(DataType); }
};

// Link and Relation: the linked table.
class TTdbAdlColumnDef : public TTdbColumnDef {
 public:
  std::u16string LinkedTable;
  int16_t LinkedRltnIdx = 0;
  int16_t RelatedRltnIdx = 0;
  int16_t LinkIndexNo = 0;
  int16_t LinkColumnNo = 0;
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  void SaveToStream(std::vector<uint8_t>& Out) const override;
  bool LoadFromStream(const uint8_t*& P, const uint8_t* End) override;
};

// RecordId: the index specification records are identified by, and the first id.
class TTdbRecordIdColumnDef : public TTdbColumnDef {
 public:
  std::u16string IndexSpec;
  int32_t StartValue = 1;
  uint8_t IdOptions = 0;  // the stored record-id options byte, kept as read
  // Levels 2-4: the 50-byte record-id index vector as read (empty when none),
  // written back unchanged while it still describes IndexSpec.
  std::vector<uint8_t> IndexVector;
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  void SaveToStream(std::vector<uint8_t>& Out) const override;
  bool LoadFromStream(const uint8_t*& P, const uint8_t* End) override;
};

// A definition of the subclass the type's code asks for; null for codes
// above 21, for 14 and 15 and for a null type.
std::unique_ptr<TTdbColumnDef> CreateColumnDef(const std::u16string& Name,
                                               const TTdbDataType* DataType, uint32_t Options);
// A String, WideString, Memo or WideMemo column. Throws as GetStringType.
std::unique_ptr<TTdbColumnDef> CreateStringColumnDef(const std::u16string& Name, int16_t ColumnType,
                                                     int32_t MaxLength, bool Nullable,
                                                     const std::u16string& CollationName,
                                                     int16_t Level, uint32_t Options);
// Reads one definition written by SaveToStream; null when the bytes are
// malformed, end early or name an unknown type. Never reads past End.
std::unique_ptr<TTdbColumnDef> LoadColumnDef(const uint8_t*& P, const uint8_t* End);

class TTdbColumnDefs {
 public:
  std::vector<std::unique_ptr<TTdbColumnDef>> FColumns;

  TTdbColumnDefs() = default;
  TTdbColumnDefs(const TTdbColumnDefs& Other);  // deep copy
  TTdbColumnDefs& operator=(const TTdbColumnDefs& Other);
  TTdbColumnDefs(TTdbColumnDefs&&) = default;
  TTdbColumnDefs& operator=(TTdbColumnDefs&&) = default;

  int32_t Count() const { return static_cast<int32_t>(FColumns.size()); }
  // Index 0 .. Count-1.
  TTdbColumnDef* Get(int32_t Index) const { return FColumns[static_cast<size_t>(Index)].get(); }
  TTdbColumnDef* operator[](int32_t Index) const { return Get(Index); }

  // Appends; returns the new column's index. A null Def is ignored (-1).
  int32_t Add(std::unique_ptr<TTdbColumnDef> Def);
  void Insert(int32_t Index, std::unique_ptr<TTdbColumnDef> Def);
  void Replace(int32_t Index, std::unique_ptr<TTdbColumnDef> Def);
  void Delete(int32_t Index);
  void Clear() { FColumns.clear(); }
  // Recomputes the positions from Index onward (after a Size change).
  void ColumnDefChanged(int32_t Index);
  // Every column to another level, positions recomputed.
  void SetTableLevel(int16_t Level);

  // Position of the last column + its Size; 0 without columns.
  int32_t GetRecordSize() const;
  // Index of the column named Name (engine collation, case-insensitive), -1.
  int32_t Find(std::u16string_view Name) const;
  // The first column of that code, or null.
  TTdbColumnDef* FindFirst(int16_t ColumnType) const;
  // 0, or -59 when there are more than 1000 columns or the record would be
  // larger than 32767 bytes.
  int16_t CheckLimits() const;
};

// ---------------------------------------------------------------------------
// Index definitions

// Level type code of a link key: the record number a linked table gives to a
// record id (indexes of relation tables only).
constexpr int16_t tctLinkKey = 25;

// Limits by table level.
constexpr int kMaxSortLevels = 256;
constexpr int kSortVectorSize = 50;           // stored form of levels 1-3
constexpr int kSortVectorExpressionMax = 44;  // characters of expression text in it
// Levels per index: 10 at table levels 1-3, 256 from level 4 on.
int16_t GetMaxIndLevelCount(int16_t TableLevel);
// Entry size (record number included): 512 at levels 1-3, 32767 from level 4 on.
int32_t GetMaxIndSize(int16_t TableLevel);
// Characters of an index expression: 40 at levels 1-3, 255 from level 4 on.
int16_t GetMaxIndexExpressionLength(int16_t TableLevel);
// Whether a column of this code may be a level (not Memo, Blob, Relation, WideMemo).
bool CanIndexColumnType(int16_t ColumnType);

// A definition with a name (indexes are named by theirs).
class TTdbNamedDef {
 public:
  std::u16string Name;
  explicit TTdbNamedDef(std::u16string Name = {}) : Name(std::move(Name)) {}
  virtual ~TTdbNamedDef() = default;
};

// One level of an index definition.
struct TTdbSortItem {
  uint8_t ColumnType = 0;  // the column's type code, or tctLinkKey
  int16_t ColumnNo = 0;    // from 1; 0 for the level of a calculated index
  int16_t Size = 0;        // bytes in a fixed-size key
  bool Descending = false;
  bool operator==(const TTdbSortItem&) const = default;
};

// The definition of one index: a list of columns (levels) or one expression.
//
// A definition alone does not know its table; reading it from text, checking
// it and cutting keys need the table's columns and level (see
// CalcIndexDefinition below and TdbIndexKeys.h). Not thread-safe.
class TTdbSortDef : public TTdbNamedDef {
 public:
  std::u16string FSource;  // column list, or the expression without parentheses and "@"
  bool IsUnique = false;
  bool IsVarSize = false;  // string levels occupy only their stored length in a key
  bool IsCalculated = false;
  int16_t LevelCount = 0;
  std::array<TTdbSortItem, kMaxSortLevels> Items{};
  std::unique_ptr<TTdbCalculation> FCalculation;  // calculated indexes; may be null until compiled
  int32_t FSize = 0;                              // entry size, record number included
  // Language of the expression of a calculated definition (FCalculation's
  // when there is one).
  TTdbExpressionSyntax FSyntax = tesTdbPL;

  // An empty definition.
  explicit TTdbSortDef(std::u16string Name = {});
  // A deep copy (the calculation cloned).
  TTdbSortDef(const TTdbSortDef& Other);
  TTdbSortDef& operator=(const TTdbSortDef& Other);
  // A calculated definition over a compiled expression; its levels are filled
  // by CalcIndexDefinition(Context, Def).
  TTdbSortDef(std::u16string Name, std::unique_ptr<TTdbCalculation> Calculation, bool Unique);
  // A definition to be filled from Source by CalcIndexDefinition(Context, Def).
  TTdbSortDef(std::u16string Name, std::u16string Source, bool Unique, bool Calculated);

  virtual std::unique_ptr<TTdbSortDef> Clone() const;
  // Back to an empty definition (the name stays).
  void Clear();
  // The expression's text for a calculated index, else FSource.
  const std::u16string& GetSource() const;
  TTdbExpressionSyntax GetSyntax() const;

  // The index text (its specification). Readable: names as written (else "${name}");
  // FieldNumbers: column numbers instead of names ("$n" unless Readable);
  // WithSize 0: no sizes, 1: ":n" for levels shorter than their column, 2:
  // ":n" for every level; Reverse: "-" marks the ascending levels instead.
  // TableLevel decides the "@" of an expression in the procedural language.
  std::u16string CalcSpecification(const TTdbColumnDefs& Columns, bool Readable, bool FieldNumbers,
                                   int WithSize, bool Reverse, int16_t TableLevel) const;
  // Whether this index can serve the order Wanted: same expression, or the
  // wanted columns as the first levels here. Reverse tells that the index is
  // to be read backwards (only when AllowReverse).
  bool Covers(const TTdbSortDef& Wanted, bool AllowReverse, bool& Reverse) const;
  // Same expression, or the same levels (type, column, size, direction).
  // Reverse is always False.
  bool Equals(const TTdbSortDef& Other, bool AllowReverse, bool& Reverse) const;

  // The 50-byte stored form of table levels 1-3. Throws ETdbEngine 61 for more
  // than ten levels, 98 for an expression longer than 44 characters.
  void GetVectorData(uint8_t* Vector) const;
  // Reads the 50-byte form: levels, unique flag and FSize, or for a
  // calculated index its result type, size and expression (procedural
  // language; compile it with CalcIndexDefinition). Never reads past the 50
  // bytes. False (and the definition cleared) when a level is malformed.
  bool SetVectorData(const uint8_t* Vector);

  // 4 + the level sizes; for a calculated index 4 + 256 at table levels 1-5
  // and 4 + its level's size at level 6.
  int32_t CalcSize(int16_t TableLevel) const;
};

// Compiles index expressions. The expression layer implements it; tables
// without one refuse calculated indexes.
class TTdbIndexExpressionCompiler {
 public:
  virtual ~TTdbIndexExpressionCompiler() = default;
  // Compiles Source for a table level in a language. Raises ETdbEngine (or
  // ETdbCompilerError) when the text is no valid expression.
  virtual std::unique_ptr<TTdbCalculation> Compile(const std::u16string& Source, int16_t TableLevel,
                                                   TTdbExpressionSyntax Syntax) = 0;
};

// The table side of reading and checking index definitions.
struct TTdbIndexDefContext {
  const TTdbColumnDefs* Columns = nullptr;  // never null in use
  int16_t TableLevel = 6;
  bool CaseSensitive = false;                       // how column names compare
  TTdbLastErrorRecord* LastError = nullptr;         // where failures are recorded; may be null
  TTdbIndexExpressionCompiler* Compiler = nullptr;  // null: calculated indexes give 187
  int16_t RltnIdx = 0;                              // the relation expressions are prepared against
};

// The type a calculated index stores for an expression of type Result at a
// table level, or null when such a result cannot be indexed.
const TTdbDataType* FitIndexResultType(const TTdbDataType* Result, int16_t TableLevel);

// A definition from a specification: "(expression)" or a comma-separated
// column list ("Name", "$Name", "${Name}:30", "3", "$3", "-Name" for
// descending). Returns 0 with IndexDef set, or minus the last error met
// (98 invalid item or unknown column, 61 too many levels, 187 calculated
// index without an expression layer, the expression's own reason) with
// IndexDef null; every error met is recorded.
int16_t CalcIndexDefinition(const TTdbIndexDefContext& Context,
                            const std::u16string& IndexSpecification, bool Unique,
                            std::unique_ptr<TTdbSortDef>& IndexDef);
// Fills the levels and FSize of IndexDef from its source (its expression when
// calculated); as above, but IndexDef stays (cleared of levels on failure).
int16_t CalcIndexDefinition(const TTdbIndexDefContext& Context, TTdbSortDef& IndexDef);
// The definition's specification text (see TTdbSortDef::CalcSpecification).
std::u16string CalcIndexSpecification(const TTdbIndexDefContext& Context,
                                      const TTdbSortDef& IndexDef, bool Readable, bool FieldNumbers,
                                      int WithSize, bool Reverse);
// Whether a definition fits the table: levels against their columns (98),
// variable size only at level 6 (117), entry size (11). A calculated
// definition is compiled when needed, prepared and fitted again. Records the
// failure and returns false.
bool CheckIndexDefinition(const TTdbIndexDefContext& Context, const TTdbSortDef& IndexDefinition);

}  // namespace tdb
