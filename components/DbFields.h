#pragma once
// The field objects of the dataset framework: one object per column of an
// open dataset, through which an application reads and writes the column's
// value in the current record, and the stream a blob field is read and
// written through.
//
// A field holds no value of its own. Reading asks the dataset to fill a
// buffer in the field type's native layout (GetFieldData); writing hands the
// dataset such a buffer, or none for null (SetFieldData). Native layouts:
//   ftString      zero-terminated 8-bit text, Size + 1 bytes
//   ftWideString  zero-terminated UTF-16 text, Size + 1 units
//   ftSmallint / ftInteger, ftAutoInc / ftLargeint   int16 / int32 / int64
//   ftWord        uint16;  ftByte  uint8;  ftBoolean  int16 (0 or 1)
//   ftFloat       double
//   ftDate        int32 day number: 1 is 1 January of year 1
//   ftTime        int32 milliseconds since midnight
//   ftDateTime    double milliseconds: day number * 86400000 + time of day
//   ftGuid        38-character braced text, zero-terminated 8-bit
//   ftMemo, ftWideMemo, ftBlob   none: their content goes through a stream
//
// Errors: EConvertError for a value a field type cannot take, EDatabaseError
// for what the dataset refuses. Not thread-safe, as the dataset.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/storage/TdbCommon.h"

namespace tdb::ds {

class TDataSet;

// A value that cannot be converted to or from a field's type.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

enum class TFieldType {
  ftUnknown,
  ftString,
  ftFixedChar,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftTypedBinary,
  ftWideString,
  ftFixedWideChar,
  ftLargeint,
  ftGuid,
  ftWideMemo,
  ftByte,
  ftVariant,
};

// Null, or one value of a Boolean, integer, float or text.
using TVariant = std::variant<std::monostate, bool, int64_t, double, std::u16string>;
inline bool VarIsNull(const TVariant& V) { return std::holds_alternative<std::monostate>(V); }

// Days and milliseconds of a date, time or date-time field.
struct TTimeStamp {
  int32_t Date = 0;  // day number, 1 = 1 January of year 1; 0 with a time only
  int32_t Time = 0;  // milliseconds since midnight
  bool operator==(const TTimeStamp&) const = default;
};

// The application's handler of exceptions that cannot be passed on (a
// stream's destructor). Without one they are dropped. Thread-safe.
void SetApplicationExceptionHandler(std::function<void(const std::exception&)> Handler);
void HandleApplicationException(const std::exception& E);

// Day numbers of proleptic Gregorian dates (1 = 1 January of year 1).
int32_t EncodeDayNumber(int32_t Year, int32_t Month, int32_t Day);
void DecodeDayNumber(int32_t DayNumber, int32_t& Year, int32_t& Month, int32_t& Day);

enum class TBlobStreamMode { bmRead, bmWrite, bmReadWrite };
enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A stream of bytes with a position.
class TStream {
 public:
  virtual ~TStream() = default;
  // Copies at most Count bytes from the position; the number copied.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes Count bytes at the position; the number written.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual void SetSize(int64_t /*NewSize*/) {}
  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  int64_t Size();
  // Everything from the position on.
  std::vector<uint8_t> ReadAll();
};

class TField {
 public:
  using TFieldNotifyEvent = std::function<void(TField& Sender)>;

  TField(TDataSet* DataSet, TFieldType DataType);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* DataSet() const { return FDataSet; }
  TFieldType DataType() const { return FDataType; }
  const std::u16string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::u16string& Value) { FFieldName = Value; }
  // The display label, the field name while none is set.
  const std::u16string& DisplayName() const {
    return FDisplayLabel.empty() ? FFieldName : FDisplayLabel;
  }
  void SetDisplayLabel(const std::u16string& Value) { FDisplayLabel = Value; }
  // Column number 1..n; 0 or below for a field the framework calculates.
  int32_t FieldNo() const { return FFieldNo; }
  void SetFieldNo(int32_t Value) { FFieldNo = Value; }
  int32_t Size() const { return FSize; }
  void SetSize(int32_t Value) { FSize = Value; }
  bool Required() const { return FRequired; }
  void SetRequired(bool Value) { FRequired = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  // True for a field calculated inside the dataset: its value is not stored.
  bool InternalCalcField() const { return FInternalCalc; }
  void SetInternalCalcField(bool Value) { FInternalCalc = Value; }
  // A field the dataset's OnCalcFields calculates (field number 0): its
  // presence byte and value sit CalcOffset bytes into the buffer's area of
  // calculated fields.
  bool Calculated() const { return FFieldNo <= 0; }
  int32_t CalcOffset() const { return FCalcOffset; }
  void SetCalcOffset(int32_t Value) { FCalcOffset = Value; }
  // Set when a value was written since the record was read.
  bool Modified() const { return FModified; }
  void SetModified(bool Value) { FModified = Value; }

  // Bytes of the native buffer (0 for blob types).
  int32_t DataSize() const;
  // Fills Buffer (may be null) with the value; false when it is null.
  bool GetData(void* Buffer);
  // Stores the value in Buffer; null stores null.
  void SetData(const void* Buffer);

  bool IsNull();
  void Clear() { SetData(nullptr); }

  virtual std::u16string AsString();
  virtual void SetAsString(const std::u16string& Value);
  // Numbers of a field whose type has none (text, GUID, date) raise
  // EConvertError unless the field is null (0); subclasses may parse text.
  virtual int32_t AsInteger();
  virtual void SetAsInteger(int32_t Value);
  virtual int64_t AsLargeInt();
  virtual void SetAsLargeInt(int64_t Value);
  virtual double AsFloat();
  virtual void SetAsFloat(double Value);
  virtual bool AsBoolean();
  virtual void SetAsBoolean(bool Value);
  // Date, time and date-time fields.
  TTimeStamp AsTimeStamp();
  void SetAsTimeStamp(const TTimeStamp& Value);
  virtual TVariant AsVariant();
  virtual void SetAsVariant(const TVariant& Value);

  // Called before a value is stored; may raise to refuse it.
  TFieldNotifyEvent OnValidate;
  // Called after a value was stored.
  TFieldNotifyEvent OnChange;
  // Runs OnValidate.
  void Validate();

 protected:
  // Raises EConvertError "Cannot access field '%s' as type %s".
  [[noreturn]] void AccessError(const char16_t* TypeName) const;
  // The value as a 64-bit integer, for the integer types; false when null.
  bool GetInt64(int64_t& Value);
  void SetInt64(int64_t Value);

 private:
  TDataSet* FDataSet;
  TFieldType FDataType;
  std::u16string FFieldName, FDisplayLabel;
  int32_t FFieldNo = 0;
  int32_t FSize = 0;
  bool FRequired = false;
  bool FReadOnly = false;
  bool FInternalCalc = false;
  int32_t FCalcOffset = 0;
  bool FModified = false;
};

class TStringField : public TField {
 public:
  explicit TStringField(TDataSet* DataSet, TFieldType Type = TFieldType::ftString)
      : TField(DataSet, Type) {}
  std::u16string AsString() override;
  void SetAsString(const std::u16string& Value) override;
};

class TWideStringField : public TField {
 public:
  explicit TWideStringField(TDataSet* DataSet) : TField(DataSet, TFieldType::ftWideString) {}
  std::u16string AsString() override;
  void SetAsString(const std::u16string& Value) override;
  std::u16string AsWideString() { return AsString(); }
  virtual void SetAsWideString(const std::u16string& Value) { SetAsString(Value); }
};

class TLargeintField : public TField {
 public:
  explicit TLargeintField(TDataSet* DataSet) : TField(DataSet, TFieldType::ftLargeint) {}
};

// Memo, wide memo and blob fields: their content through the dataset's
// blob stream.
class TBlobField : public TField {
 public:
  TBlobField(TDataSet* DataSet, TFieldType Type) : TField(DataSet, Type) {}
  // The whole content as bytes / writes Bytes as the whole content.
  std::vector<uint8_t> AsBytes();
  void SetAsBytes(const std::vector<uint8_t>& Bytes);
  // Memo content: 8-bit text as Windows-1252.
  std::u16string AsString() override;
  void SetAsString(const std::u16string& Value) override;
  TVariant AsVariant() override;
  void SetAsVariant(const TVariant& Value) override;
};

}  // namespace tdb::ds
