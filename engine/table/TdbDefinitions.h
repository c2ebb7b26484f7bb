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
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/TdbData.h"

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

}  // namespace tdb
