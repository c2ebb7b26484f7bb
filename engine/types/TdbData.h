#pragma once
// Column types, values and collations of the table engine.
//
// A record is a fixed-length byte array; every column owns one slice of it.
// The data type objects here know the byte layout of one column type at one
// table level (including the presence byte of nullable columns), read and
// write values through it, compare, convert and calculate with values, and
// give the text forms of values.
//
// Data type objects are immutable flyweights. They are obtained only through
// the static factories of TTdbDataType, live until the process ends and may be
// shared freely between threads and tables. A TTdbDataValue is a plain value
// object owned by its user; one that references record bytes is valid only
// while the record buffer it points into is unchanged.
//
// Errors: every failure raises ETdbEngine. Failures that have no reason of
// their own ("Is not an integer.", "Cannot compare these types", ...) carry
// reason 135, whose message is the text as it stands.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/TdbCodePages.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Column type codes (stored in table definitions)

constexpr int16_t tctNull = -1;  // the type of the literal NULL
constexpr int16_t tctChar = 0;
constexpr int16_t tctString = 1;
constexpr int16_t tctInt16 = 2;
constexpr int16_t tctFloat = 3;
constexpr int16_t tctByte = 4;
constexpr int16_t tctBoolean = 5;
constexpr int16_t tctDate = 6;
constexpr int16_t tctMemo = 7;
constexpr int16_t tctEnum = 8;
constexpr int16_t tctRecordId = 9;
constexpr int16_t tctLink = 10;
constexpr int16_t tctBlob = 11;
constexpr int16_t tctRelation = 12;
constexpr int16_t tctTime = 13;
// 14 and 15 are unused codes.
constexpr int16_t tctLongInt = 16;
constexpr int16_t tctDateTime = 17;
constexpr int16_t tctWideString = 18;
constexpr int16_t tctWideMemo = 19;
constexpr int16_t tctInt64 = 20;
constexpr int16_t tctGuid = 21;
constexpr int16_t tctBinary = 22;  // bounded binary, MaxSize + 4 bytes

// True for the codes 0..13 and 16..22.
bool IsKnownColumnType(int16_t ColumnType);
// The engine's own name of a code ("Int16", "WideString", ...); empty for
// codes without one.
std::u16string ColumnTypeName(int16_t ColumnType);

// Whether a column of this code may be nullable with a presence byte at a
// table level (levels 4-6: all but RecordId; levels 1-3 also not Char, String
// and WideString).
bool MayHaveNullByte(int16_t ColumnType, int16_t Level);
// Codes that encode null in the value itself and never carry a presence byte
// by the general rule (Date, Memo, Enum, Link, Blob, Relation, DateTime,
// WideMemo).
bool EncodesNullInValue(int16_t ColumnType);

// ---------------------------------------------------------------------------
// String comparison options and results

using TStrCmpOptions = uint8_t;
constexpr TStrCmpOptions scoCaseSensitive = 0x01;
constexpr TStrCmpOptions scoLigatureSensitive = 0x02;
constexpr TStrCmpOptions scoAccentSensitive = 0x04;

// Four-valued comparison result of CompareTo / Compare.
constexpr int tcrUnknown = 0;  // either side null
constexpr int tcrLess = 1;
constexpr int tcrEqual = 2;
constexpr int tcrGreater = 3;

// ---------------------------------------------------------------------------
// Plain value types

// A GUID in its native layout: Data1 little-endian 32-bit, Data2 and Data3
// little-endian 16-bit, Data4 as is.
struct TTdbGuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  bool operator==(const TTdbGuid&) const = default;
};
void WriteGuid(uint8_t* P, const TTdbGuid& G);
TTdbGuid ReadGuid(const uint8_t* P);
// Order of stored GUIDs: bytes 0-3 as unsigned 32-bit, then 4-5, 6-7, 8-9 as
// unsigned 16-bit, then bytes 15 down to 10. Negative, 0 or positive.
int CompareGuidBytes(const uint8_t* A, const uint8_t* B);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::u16string GuidToString(const TTdbGuid& G);
// The braced 38-character form (hex digits of either case); false otherwise.
bool GuidFromString(std::u16string_view S, TTdbGuid& G);

struct TTdbTimeStamp {
  int32_t Date = 0;  // date code
  int32_t Time = 0;  // milliseconds since midnight
  bool operator==(const TTdbTimeStamp&) const = default;
};

// ---------------------------------------------------------------------------
// Dates and times

// Date code = year * 512 + month * 32 + day; 0 is no date.
constexpr int32_t kDefaultDate = 545;   // 1 January of year 1
constexpr int32_t kMaxDate = 5119903;   // 31 December 9999
constexpr int64_t kTicksPerMs = 10000;  // 100 ns ticks
constexpr int64_t kTicksPerMinute = 600000000;
constexpr int64_t kTicksPerDay = 864000000000;
constexpr int64_t kMaxTimeTicks = kTicksPerDay - 1;
constexpr int32_t kMsPerDay = 86400000;

bool IsLeapYear(int32_t Year);
int32_t DaysInMonth(int32_t Year, int32_t Month);              // 0 for a month outside 1..12
int32_t EncodeDate(int32_t Year, int32_t Month, int32_t Day);  // no check
// Splits a date code; false when it is no valid date of years 1..9999.
bool DecodeDate(int32_t Code, int32_t& Year, int32_t& Month, int32_t& Day);
// Serial day number counted from 1 January of year 0 (= day 1), proleptic
// Gregorian. Only for valid codes (DecodeDate true).
int64_t DateToDays(int32_t Code);
// The date code of a serial day number; 0 when outside years 1..9999.
int32_t DaysToDate(int64_t Days);

// Text forms. Dates: "dd.mm.yyyy". Times by precision 1..4: "hh", "hh:nn",
// "hh:nn:ss", "hh:nn:ss.zzz". Time stamps: date "_" time at precision 4.
std::u16string DateToText(int32_t Code);
std::u16string TimeToText(int64_t Ticks, int16_t Precision);
std::u16string TimeStampToText(const TTdbTimeStamp& T);
// Parses "d.m.y", "m/d/y" or "y-m-d" (one- or two-digit years are 20yy below
// 30, else 19yy); false for anything else or a day the month lacks.
bool TextToDate(std::u16string_view S, int32_t& Code);
// Parses "h", "h:n", "h:n:s" or "h:n:s.z" into ticks; false otherwise.
bool TextToTime(std::u16string_view S, int64_t& Ticks);
// A date and an optional time separated by the first "_" or blank.
bool TextToTimeStamp(std::u16string_view S, TTdbTimeStamp& T);

// ---------------------------------------------------------------------------
// 8-bit text

// Windows-1252 <-> UTF-16 and OEM 850 <-> Windows-1252: see TdbCodePages.h.

// ---------------------------------------------------------------------------
// Collations

// A collation: locale id 0 is the built-in collation, otherwise a platform
// locale; options are the collation's own.
struct TTdbCollation {
  uint32_t LocaleId = 0;
  TStrCmpOptions Options = scoLigatureSensitive | scoAccentSensitive;
};

// Parses a collation name: empty means the built-in collation; otherwise an
// optional "_AS"/"_AI" suffix, before it an optional "_CS"/"_CI" suffix, and a
// locale name the platform knows ("de-DE", "sv_SE"). Throws ETdbEngine 138
// for an unknown name.
TTdbCollation ParseCollationName(std::u16string_view Name);

// Collation comparisons: negative, 0 or positive. LocaleId 0 is the built-in
// collation. A locale collation raises reason 135 when the locale is not
// supported on this computer. A string whose last character is a zero
// character (a range bound) sorts right after the text before that zero and
// before every longer string that begins with that text.
int CompareAnsiStrings(std::string_view A, std::string_view B, uint32_t LocaleId,
                       TStrCmpOptions Options);
int CompareWideStrings(std::u16string_view A, std::u16string_view B, uint32_t LocaleId,
                       TStrCmpOptions Options);
// The built-in collation alone.
int CompareTdbAnsi(std::string_view A, std::string_view B, TStrCmpOptions Options);
int CompareTdbWide(std::u16string_view A, std::u16string_view B, TStrCmpOptions Options);
// CompareTdbAnsi's character-by-character loop alone, without its table
// lookups; gives the same results (the tests hold them against each other).
int CompareTdbAnsiFolded(std::string_view A, std::string_view B, TStrCmpOptions Options);
// A summary of the first seven folded characters of an 8-bit text (63 bits)
// that keeps the built-in collation's order: a smaller summary means a
// smaller text; equal summaries say nothing.
uint64_t TdbAnsiSortPrefix(std::string_view A, TStrCmpOptions Options);

// Identifiers (column, index names, Boolean words): built-in collation without
// options, i.e. case- and accent-insensitive with "ß" = "ss".
int CompareIdentifiers(std::u16string_view A, std::u16string_view B);
bool SameIdentifier(std::u16string_view A, std::u16string_view B);

// ---------------------------------------------------------------------------
// Values

// A tagged value. ColumnType is 0 when the value is empty (no value at all),
// otherwise 1 + the code of the type that wrote it, with bit 15 set when the
// value references bytes that live elsewhere (normally a record slice).
// The payload is the value in the record layout of its type (presence byte
// included); unbounded texts and binaries (memo, blob) hold their content.
// A value is read and written only through the data type it belongs to.
class TTdbDataValue {
 public:
  static constexpr int16_t kReference = static_cast<int16_t>(0x8000);

  int16_t ColumnType = 0;

  TTdbDataValue() = default;
  TTdbDataValue(const TTdbDataValue& Other);
  TTdbDataValue& operator=(const TTdbDataValue& Other);
  TTdbDataValue(TTdbDataValue&&) noexcept = default;
  TTdbDataValue& operator=(TTdbDataValue&&) noexcept = default;

  void InitValue();  // empty, owns nothing
  bool IsEmpty() const { return ColumnType == 0; }
  bool IsReference() const { return (ColumnType & kReference) != 0; }

  // The slice in record layout: the referenced bytes or the owned ones.
  uint8_t* Slice() { return IsReference() ? FRef : FBytes.data(); }
  const uint8_t* Slice() const { return IsReference() ? FRef : FBytes.data(); }

  // Payload; use the data type's operations instead.
  uint8_t* FRef = nullptr;
  std::vector<uint8_t> FBytes;
  std::string FContent;      // unbounded ANSI text or binary
  std::u16string FWContent;  // unbounded UTF-16 text
  bool FHasContent = false;
  void* FObject = nullptr;
};

// ---------------------------------------------------------------------------
// Data types

enum TTdbBinaryOperator {
  dboPlus,
  dboMinus,
  dboMultiply,
  dboDivide,
  dboDiv,
  dboMod,
  dboAnd,
  dboOr
};
enum TTdbUnaryOperator { duoMinus, duoNot, duoInc, duoStringUpper, duoStringLower };

struct TTdbEnumItem {
  std::u16string Name;
  int32_t Value = 0;
};

class TTdbStringType;
class TTdbFloatType;
class TTdbDateTimeType;
class TTdbEnumType;
class TTdbBinaryType;

class TTdbDataType {
 public:
  int16_t FLevel;       // table level 1..6
  int16_t FColumnType;  // code
  bool FNullable;

  virtual ~TTdbDataType() = default;
  TTdbDataType(const TTdbDataType&) = delete;
  TTdbDataType& operator=(const TTdbDataType&) = delete;

  // --- Factories (thread-safe; never return a new object for an existing key)

  // Plain types. Returns nullptr for codes that need more (1, 8, 18, 22), for
  // 14, 15 and unknown codes. Float gets scale 0; Time precision 4 with a
  // presence byte when nullable; Date and DateTime none.
  static const TTdbDataType* GetDataType(int16_t ColumnType, bool Nullable, int16_t Level);
  // As above, and String/WideString/binary 22 with the maximum length derived
  // from a stored column width (built-in collation). Throws 189 for a width
  // that gives no valid length.
  static const TTdbDataType* GetDataType(int16_t ColumnType, bool Nullable, int32_t Size,
                                         int16_t Level);
  // Codes 1, 18 (MaxLength 1..32764 resp. 1..16382, else 189) and 7, 19 (any
  // MaxLength; unbounded). Throws 138 for an unknown collation name.
  static const TTdbStringType* GetStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                                             const std::u16string& CollationName, int16_t Level);
  static const TTdbFloatType* GetFloatType(bool Nullable, int16_t Scale, int16_t Level);
  // Codes 6, 13, 17. Precision matters for Time (1..4). HasNullByte only has an
  // effect on a nullable type; Date and DateTime at level 6 never carry one.
  static const TTdbDateTimeType* GetDateTimeType(int16_t ColumnType, bool Nullable,
                                                 int16_t Precision, bool HasNullByte,
                                                 int16_t Level);
  // Items get the values 1..n in the given order.
  static const TTdbEnumType* GetEnumType(const std::u16string& Name,
                                         const std::vector<std::u16string>& ItemNames, bool Flags,
                                         bool Nullable, int16_t Level);
  // Code 11 (Blob, unbounded) or 22 with MaxSize bytes.
  static const TTdbBinaryType* GetBinaryType(int16_t ColumnType, bool Nullable, int32_t MaxSize,
                                             int16_t Level);
  static const TTdbDataType* GetNullType();

  // Siblings that differ only in the one attribute.
  virtual const TTdbDataType* GetNullableType(bool Nullable) const = 0;
  virtual const TTdbDataType* GetLevelType(int16_t Level) const = 0;

  // --- Size and names

  // The record width (presence byte included).
  virtual int32_t GetDataSize() const = 0;
  // Whether the slice carries a presence byte (last byte at levels 1-5,
  // first byte at level 6).
  virtual bool GetHasNullByte() const;
  virtual std::u16string GetSqlName() const;
  virtual std::u16string GetScriptName() const;

  // --- Values

  virtual void GetDefault(TTdbDataValue& V) const;
  virtual void GetMaximum(TTdbDataValue& V) const;
  virtual void GetMinimum(TTdbDataValue& V) const;
  // Bytes the value occupies: its record width, or for owned memo and blob
  // content the length of that content (UTF-16 texts count 2 per unit).
  virtual int32_t GetSize(const TTdbDataValue& V) const;
  // Writes V into a record slice of this type (GetDataSize bytes); an empty
  // value is written as all zero. Raises 44 for a value that has no slice of
  // this shape (owned memo or blob content).
  virtual void CopyTo(const TTdbDataValue& V, uint8_t* Dest) const;
  // V refers to Bytes (a slice of this type); setters then write through.
  virtual void SetReference(TTdbDataValue& V, uint8_t* Bytes) const;
  virtual void SetReference(TTdbDataValue& V, TTdbDataValue& Other) const;
  virtual void DoneValue(TTdbDataValue& V) const;
  // Dest := Src, both of this type.
  virtual void Assign(TTdbDataValue& Dest, const TTdbDataValue& Src) const;
  virtual bool IsNull(const TTdbDataValue& V) const;
  // Throws 47 when the type is not nullable.
  virtual void SetNull(TTdbDataValue& V) const;

  virtual void SetInteger(TTdbDataValue& V, int64_t X) const;
  virtual int64_t GetInteger(const TTdbDataValue& V) const;
  virtual void SetDouble(TTdbDataValue& V, double X) const;
  virtual double GetDouble(const TTdbDataValue& V) const;
  virtual void SetGuid(TTdbDataValue& V, const TTdbGuid& X) const;
  virtual TTdbGuid GetGuid(const TTdbDataValue& V) const;
  virtual void SetTime(TTdbDataValue& V, int64_t Ticks) const;
  virtual int64_t GetTime(const TTdbDataValue& V) const;
  virtual void SetDate(TTdbDataValue& V, int32_t Code) const;
  virtual int32_t GetDate(const TTdbDataValue& V) const;
  virtual void SetTimeStamp(TTdbDataValue& V, const TTdbTimeStamp& X) const;
  virtual TTdbTimeStamp GetTimeStamp(const TTdbDataValue& V) const;
  virtual void SetAnsiString(TTdbDataValue& V, const std::string& X) const;
  virtual void SetAnsiString(TTdbDataValue& V, const char* P, size_t Len) const;
  virtual void SetAnsiStringRef(TTdbDataValue& V, const std::string& X) const;
  virtual std::string GetAnsiString(const TTdbDataValue& V) const;
  // The stored characters in place (no copy; valid while the bytes are).
  virtual std::string_view GetPAnsiChar(const TTdbDataValue& V) const;
  virtual void SetWideString(TTdbDataValue& V, const std::u16string& X) const;
  virtual void SetWideString(TTdbDataValue& V, const char16_t* P, size_t Len) const;
  virtual std::u16string GetWideString(const TTdbDataValue& V) const;
  virtual void SetObject(TTdbDataValue& V, void* X) const;
  virtual void* GetObject(const TTdbDataValue& V) const;
  virtual void SetBytes(TTdbDataValue& V, const std::vector<uint8_t>& X) const;
  virtual std::vector<uint8_t> GetBytes(const TTdbDataValue& V) const;

  // --- Comparison

  virtual bool CanCompareTo(const TTdbDataType& Other) const;
  // tcrUnknown when either side is null, else tcrLess/tcrEqual/tcrGreater.
  // Options are OR-ed into a string type's collation options.
  virtual int CompareTo(const TTdbDataValue& This, const TTdbDataValue& Other,
                        const TTdbDataType& OtherType, TStrCmpOptions Options) const;
  // Type1.CompareTo when Type1 can compare to Type2, else Type2's mirrored;
  // raises "Cannot compare these types" otherwise.
  static int Compare(const TTdbDataValue& Value1, const TTdbDataValue& Value2,
                     const TTdbDataType& Type1, const TTdbDataType& Type2, TStrCmpOptions Options);
  static bool CanCompare(const TTdbDataType& Type1, const TTdbDataType& Type2);

  // --- Conversion

  virtual bool CanConvertTo(const TTdbDataType& To) const;
  virtual bool CanConvertFrom(const TTdbDataType& From) const;
  virtual void ConvertTo(const TTdbDataValue& From, TTdbDataValue& To, const TTdbDataType& ToType,
                         bool Explicitly) const;
  virtual void ConvertFrom(TTdbDataValue& To, const TTdbDataValue& From,
                           const TTdbDataType& FromType, bool Explicitly) const;
  // Null gives the empty string. Raises 52 for types without a text form.
  virtual std::u16string ConvertToString(const TTdbDataValue& V) const;
  // Raises the type's conversion error for text it cannot read; empty text is
  // null (47 when the type is not nullable).
  virtual void ConvertFromString(TTdbDataValue& V, std::u16string_view S) const;
  // Raises 44 "Type mismatch: <from>-><to>" when neither type converts.
  static void Convert(const TTdbDataValue& FromValue, TTdbDataValue& ToValue,
                      const TTdbDataType& FromType, const TTdbDataType& ToType, bool Explicitly);

  // --- Arithmetic

  // The widest type of this type's family (Int64 for integers, WideString for
  // texts, the type itself otherwise), nullable as this type.
  virtual const TTdbDataType* GetSuperType() const;
  // Result type of a unary operator, nullptr when not supported.
  virtual const TTdbDataType* GetResultDataType(TTdbUnaryOperator Op) const;
  // Result type of This Op Other, nullptr when not supported.
  virtual const TTdbDataType* GetResultDataTypeWith(TTdbBinaryOperator Op,
                                                    const TTdbDataType& Other) const;
  // Result := This Op Other into a value of ResultType (from
  // GetResultDataTypeWith). A null operand gives null.
  virtual void CalculateWith(TTdbBinaryOperator Op, const TTdbDataValue& This,
                             const TTdbDataType& OtherType, const TTdbDataValue& Other,
                             const TTdbDataType& ResultType, TTdbDataValue& Result) const;
  virtual void CalculateWith(TTdbUnaryOperator Op, const TTdbDataValue& This,
                             const TTdbDataType& ResultType, TTdbDataValue& Result) const;

  // --- Layout helpers for this type's slices

  // The value part of a slice (after a level-6 presence byte).
  const uint8_t* ValuePart(const uint8_t* Slice) const;
  uint8_t* ValuePart(uint8_t* Slice) const;
  // The presence byte of a slice; only when GetHasNullByte().
  uint8_t* NullBytePtr(uint8_t* Slice) const;
  const uint8_t* NullBytePtr(const uint8_t* Slice) const;

  // Whether this type is of a text family (Char, String, Memo, WideString,
  // WideMemo) and whether of an integer code (2, 4, 5, 9, 10, 16, 20).
  bool IsText() const;
  bool IsInteger() const;

 protected:
  TTdbDataType(int16_t ColumnType, bool Nullable, int16_t Level);
  // Owned slice of this type's size, created zero-filled when missing or of a
  // different type; the referenced slice for a reference.
  uint8_t* WritableSlice(TTdbDataValue& V) const;
  // Marks the value as present (sets the presence byte when there is one) and
  // returns the value part.
  uint8_t* BeginWrite(TTdbDataValue& V) const;
  // The value part to read, or nullptr when V is empty.
  const uint8_t* ReadPart(const TTdbDataValue& V) const;
  bool PresenceSaysNull(const TTdbDataValue& V) const;
  [[noreturn]] void Fail(const char16_t* Text) const;
  // The registry key (type-specific).
  virtual std::u16string Key() const;
  friend class TTdbTypeRegistry;
};

class TTdbNullType : public TTdbDataType {
 public:
  explicit TTdbNullType() : TTdbDataType(tctNull, true, 6) {}
  const TTdbDataType* GetNullableType(bool) const override { return this; }
  const TTdbDataType* GetLevelType(int16_t) const override { return this; }
  int32_t GetDataSize() const override { return 0; }
  bool GetHasNullByte() const override { return false; }
  void GetDefault(TTdbDataValue& V) const override { V.InitValue(); }
  void SetReference(TTdbDataValue& V, uint8_t* Bytes) const override;
  void SetReference(TTdbDataValue& V, TTdbDataValue& Other) const override;
  bool IsNull(const TTdbDataValue&) const override { return true; }
  void SetNull(TTdbDataValue& V) const override { V.InitValue(); }
  void CopyTo(const TTdbDataValue&, uint8_t*) const override {}
  void Assign(TTdbDataValue& Dest, const TTdbDataValue&) const override { Dest.InitValue(); }
  bool CanCompareTo(const TTdbDataType&) const override { return true; }
  int CompareTo(const TTdbDataValue&, const TTdbDataValue&, const TTdbDataType&,
                TStrCmpOptions) const override {
    return tcrUnknown;
  }
  std::u16string ConvertToString(const TTdbDataValue&) const override { return {}; }
  void ConvertFromString(TTdbDataValue& V, std::u16string_view) const override { V.InitValue(); }
};

// Int16, Byte, Boolean, RecordId, Link, LongInt, Int64.
class TTdbIntegerType : public TTdbDataType {
 public:
  TTdbIntegerType(int16_t ColumnType, bool Nullable, int16_t Level)
      : TTdbDataType(ColumnType, Nullable, Level) {}
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override;
  int64_t MinValue() const;
  int64_t MaxValue() const;
  void GetMaximum(TTdbDataValue& V) const override;
  void GetMinimum(TTdbDataValue& V) const override;
  bool IsNull(const TTdbDataValue& V) const override;
  void SetNull(TTdbDataValue& V) const override;
  // Raises 81 outside the code's range (Boolean stores any non-zero as 1).
  void SetInteger(TTdbDataValue& V, int64_t X) const override;
  int64_t GetInteger(const TTdbDataValue& V) const override;
  void SetDouble(TTdbDataValue& V, double X) const override;
  bool CanCompareTo(const TTdbDataType& Other) const override;
  double GetDouble(const TTdbDataValue& V) const override;
};

class TTdbFloatType : public TTdbDataType {
 public:
  int16_t FPrecision = 15;
  int16_t FScale;
  TTdbFloatType(bool Nullable, int16_t Scale, int16_t Level)
      : TTdbDataType(tctFloat, Nullable, Level), FScale(Scale) {}
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override { return 8 + (GetHasNullByte() ? 1 : 0); }
  void GetMaximum(TTdbDataValue& V) const override;
  void GetMinimum(TTdbDataValue& V) const override;
  void SetInteger(TTdbDataValue& V, int64_t X) const override;
  int64_t GetInteger(const TTdbDataValue& V) const override;
  void SetDouble(TTdbDataValue& V, double X) const override;
  bool CanCompareTo(const TTdbDataType& Other) const override;
  double GetDouble(const TTdbDataValue& V) const override;

 protected:
  std::u16string Key() const override;
};

class TTdbCharType : public TTdbDataType {
 public:
  TTdbCharType(bool Nullable, int16_t Level) : TTdbDataType(tctChar, Nullable, Level) {}
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override { return 1 + (GetHasNullByte() ? 1 : 0); }
  void GetMaximum(TTdbDataValue& V) const override;  // byte 255
  void SetAnsiString(TTdbDataValue& V, const char* P, size_t Len) const override;
  std::string GetAnsiString(const TTdbDataValue& V) const override;
  std::string_view GetPAnsiChar(const TTdbDataValue& V) const override;
  void SetWideString(TTdbDataValue& V, const char16_t* P, size_t Len) const override;
  std::u16string GetWideString(const TTdbDataValue& V) const override;
  bool CanCompareTo(const TTdbDataType& Other) const override;
  using TTdbDataType::SetAnsiString;
  using TTdbDataType::SetWideString;
};

// Base of the ANSI and UTF-16 string types, bounded (String, WideString) and
// unbounded (Memo, WideMemo).
class TTdbStringType : public TTdbDataType {
 public:
  int32_t FMaxLength;  // characters; INT32_MAX for Memo/WideMemo
  std::u16string FCollationName;
  uint32_t FLocaleId;
  TStrCmpOptions FStrCmpOptions;

  TTdbStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                 const std::u16string& CollationName, const TTdbCollation& Collation,
                 int16_t Level);
  bool IsUnbounded() const { return FColumnType == tctMemo || FColumnType == tctWideMemo; }
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override;
  std::u16string GetSqlName() const override;
  // Length prefix width of the bounded layouts (1 or 2 bytes).
  int32_t PrefixSize() const;
  // The full capacity of a character that sorts after the others in the
  // collation (127 in the built-in one; for locales U+FFFF, or the micro sign
  // in ANSI text, the last of Windows-1252); an upper bound for index ranges.
  // Locale comparisons put a text of only these characters after every other
  // on every system.
  void GetMaximum(TTdbDataValue& V) const override;
  bool IsNull(const TTdbDataValue& V) const override;
  void SetNull(TTdbDataValue& V) const override;
  // Block number of an unbounded column's slice (Memo, WideMemo).
  void SetInteger(TTdbDataValue& V, int64_t X) const override;
  int64_t GetInteger(const TTdbDataValue& V) const override;
  bool CanCompareTo(const TTdbDataType& Other) const override;
  int CompareTo(const TTdbDataValue& This, const TTdbDataValue& Other,
                const TTdbDataType& OtherType, TStrCmpOptions Options) const override;

 protected:
  std::u16string Key() const override;
};

class TTdbAnsiStringType : public TTdbStringType {
 public:
  using TTdbDataType::SetAnsiString;
  using TTdbDataType::SetWideString;
  using TTdbStringType::TTdbStringType;
  // Writing truncates silently to the capacity; bytes after the stored
  // length keep what they held.
  void SetAnsiString(TTdbDataValue& V, const char* P, size_t Len) const override;
  std::string GetAnsiString(const TTdbDataValue& V) const override;
  std::string_view GetPAnsiChar(const TTdbDataValue& V) const override;
  void SetWideString(TTdbDataValue& V, const char16_t* P, size_t Len) const override;
  std::u16string GetWideString(const TTdbDataValue& V) const override;
};

class TTdbWideStringType : public TTdbStringType {
 public:
  using TTdbDataType::SetAnsiString;
  using TTdbDataType::SetWideString;
  using TTdbStringType::TTdbStringType;
  void SetAnsiString(TTdbDataValue& V, const char* P, size_t Len) const override;
  std::string GetAnsiString(const TTdbDataValue& V) const override;
  void SetWideString(TTdbDataValue& V, const char16_t* P, size_t Len) const override;
  std::u16string GetWideString(const TTdbDataValue& V) const override;
};

// Date, Time, DateTime.
class TTdbDateTimeType : public TTdbDataType {
 public:
  int16_t FPrecision;  // Time 1..4; Date and DateTime 4
  bool FHasNullByte;

  TTdbDateTimeType(int16_t ColumnType, bool Nullable, int16_t Precision, bool HasNullByte,
                   int16_t Level)
      : TTdbDataType(ColumnType, Nullable, Level),
        FPrecision(Precision),
        FHasNullByte(HasNullByte) {}
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override;
  bool GetHasNullByte() const override { return FHasNullByte; }
  void GetDefault(TTdbDataValue& V) const override;
  void GetMaximum(TTdbDataValue& V) const override;
  void GetMinimum(TTdbDataValue& V) const override;
  bool IsNull(const TTdbDataValue& V) const override;
  void SetNull(TTdbDataValue& V) const override;
  void SetTime(TTdbDataValue& V, int64_t Ticks) const override;
  int64_t GetTime(const TTdbDataValue& V) const override;
  void SetDate(TTdbDataValue& V, int32_t Code) const override;
  int32_t GetDate(const TTdbDataValue& V) const override;
  void SetTimeStamp(TTdbDataValue& V, const TTdbTimeStamp& X) const override;
  TTdbTimeStamp GetTimeStamp(const TTdbDataValue& V) const override;
  bool CanCompareTo(const TTdbDataType& Other) const override;
  int CompareTo(const TTdbDataValue& This, const TTdbDataValue& Other,
                const TTdbDataType& OtherType, TStrCmpOptions Options) const override;

 protected:
  std::u16string Key() const override;
};

class TTdbEnumType : public TTdbDataType {
 public:
  std::u16string FName;
  bool FFlags;
  std::vector<TTdbEnumItem> FEnumItems;

  TTdbEnumType(const std::u16string& Name, const std::vector<std::u16string>& ItemNames, bool Flags,
               bool Nullable, int16_t Level);
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override { return 1; }
  void GetDefault(TTdbDataValue& V) const override;
  void GetMaximum(TTdbDataValue& V) const override;
  void GetMinimum(TTdbDataValue& V) const override;
  bool IsNull(const TTdbDataValue& V) const override;
  void SetNull(TTdbDataValue& V) const override;
  // The item value; raises for values that name no item.
  void SetInteger(TTdbDataValue& V, int64_t X) const override;
  int64_t GetInteger(const TTdbDataValue& V) const override;
  // 0 when no item has that name (engine collation).
  bool CanCompareTo(const TTdbDataType& Other) const override;
  int32_t FindItem(std::u16string_view Name) const;

 protected:
  std::u16string Key() const override;
};

class TTdbGuidType : public TTdbDataType {
 public:
  TTdbGuidType(bool Nullable, int16_t Level) : TTdbDataType(tctGuid, Nullable, Level) {}
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override { return 16 + (GetHasNullByte() ? 1 : 0); }
  void GetMaximum(TTdbDataValue& V) const override;
  void SetGuid(TTdbDataValue& V, const TTdbGuid& X) const override;
  bool CanCompareTo(const TTdbDataType& Other) const override;
  TTdbGuid GetGuid(const TTdbDataValue& V) const override;
};

// Blob (11, unbounded: a block number in the record) and bounded binary (22).
class TTdbBinaryType : public TTdbDataType {
 public:
  int32_t FMaxSize;  // code 22 only

  TTdbBinaryType(int16_t ColumnType, bool Nullable, int32_t MaxSize, int16_t Level)
      : TTdbDataType(ColumnType, Nullable, Level), FMaxSize(MaxSize) {}
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override;
  bool IsNull(const TTdbDataValue& V) const override;
  void SetNull(TTdbDataValue& V) const override;
  // Block number of a Blob slice.
  void SetInteger(TTdbDataValue& V, int64_t X) const override;
  int64_t GetInteger(const TTdbDataValue& V) const override;
  // Code 22 stores a 32-bit length and at most MaxSize bytes (longer input is
  // refused with reason 81, so that no data is silently lost).
  void SetBytes(TTdbDataValue& V, const std::vector<uint8_t>& X) const override;
  std::vector<uint8_t> GetBytes(const TTdbDataValue& V) const override;

 protected:
  std::u16string Key() const override;
};

class TTdbRelationType : public TTdbDataType {
 public:
  TTdbRelationType(bool Nullable, int16_t Level) : TTdbDataType(tctRelation, Nullable, Level) {}
  const TTdbDataType* GetNullableType(bool Nullable) const override;
  const TTdbDataType* GetLevelType(int16_t Level) const override;
  int32_t GetDataSize() const override { return 0; }
  bool IsNull(const TTdbDataValue&) const override { return true; }
  void SetNull(TTdbDataValue&) const override {}
};

// String widths: the maximum length that a stored String/WideString column
// width gives (0 when none).
int32_t StringLengthFromSize(int16_t ColumnType, bool HasNullByte, int32_t Size);

// ---------------------------------------------------------------------------
// Calculations and conditions of the engine's expression languages

enum TTdbExpressionSyntax { tesTdbPL, tesTdbSQL };

// Prepare options of the expression layer (bits of the Options of Prepare).
enum TTdbPrepareOption : uint32_t {
  tpoCaseInsensitive = 0x01,  // text comparisons ignore case
  tpoUseJokers = 0x02,        // "=" with a text ending in "*" compares as LIKE
  tpoLocalFormats = 0x04,     // literals may use the platform's number and date formats
  tpoNativeJokers = 0x08,     // the engine's own wildcard characters
};

// What formulas and conditions share. Lifecycle: made from source text for a
// table level and syntax, prepared against a relation (column names resolve
// then), evaluated any number of times on the relation's current record or on
// a given record buffer, and unprepared. Implementations live with their
// languages.
class TTdbCompiledExpression {
 public:
  virtual ~TTdbCompiledExpression() = default;
  // The source text as written.
  virtual const std::u16string& GetSource() const = 0;
  virtual TTdbExpressionSyntax GetSyntax() const = 0;
  // Resolves names against relation RltnIdx of the session's catalog; the
  // options are the prepare options of the expression layer. Raises
  // ETdbEngine (or a compile error) when the expression does not fit.
  virtual void Prepare(int16_t RltnIdx, uint32_t Options) = 0;
  virtual void Unprepare() = 0;
  virtual bool IsPrepared() const = 0;
};

// A compiled formula: column formulas and default values, calculated indexes.
class TTdbCalculation : public TTdbCompiledExpression {
 public:
  virtual std::unique_ptr<TTdbCalculation> Clone() const = 0;
  // Valid after Prepare.
  virtual const TTdbDataType* GetResultType() const = 0;
  virtual bool IsSame(const TTdbCalculation& Other) const = 0;
  // Evaluates on the prepared relation's current record into Result (of the
  // result type).
  virtual void Calculate(TTdbDataValue& Result) = 0;
  // As above on RecBuffer instead of the current record.
  virtual void Calculate(int16_t RltnIdx, uint8_t* RecBuffer, TTdbDataValue& Result) = 0;
};

// A compiled condition: check constraints, filters; its result is a truth value.
class TTdbCondition : public TTdbCompiledExpression {
 public:
  virtual std::unique_ptr<TTdbCondition> Clone() const = 0;
  // Evaluates on the current records of the prepared relations; raises
  // ETdbEngine when it cannot.
  virtual bool Evaluate() = 0;
  virtual bool Evaluate(int16_t RltnIdx, uint8_t* RecBuffer) = 0;
};

}  // namespace tdb
