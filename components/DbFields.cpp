/*
 * Converts field values between typed getters and setters (integer, float, boolean, text, date and
 * time, variant, blob) and the raw buffers a TDataSet holds. Each TField getter fetches bytes
 * through GetData, which asks the owning dataset, and decodes them by FDataType. Each setter
 * range-checks and encodes the value, then hands it to SetData. String, wide-string and blob
 * fields override the text paths; blobs move their bytes through a TStream from the dataset rather
 * than a fixed buffer. Dates are day numbers counted from 1 January of year 1, where that day is
 * 1. A process-wide exception handler sits behind a mutex.
 */
#include "components/DbFields.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "components/DbFramework.h"
#include "engine/storage/TdbCodePages.h"

namespace tdb::ds {

namespace {

constexpr int64_t kMsPerDay = 86400000;

std::u16string Ascii(const std::string& S) { return std::u16string(S.begin(), S.end()); }

// Any character above 127 becomes '?', so it stops strtod or strtoll there and the text is
// rejected as invalid.
std::string Narrow(const std::u16string& S) {
  std::string out;
  for (char16_t c : S) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

bool IsIntegerType(TFieldType T) {
  return T == TFieldType::ftSmallint || T == TFieldType::ftInteger || T == TFieldType::ftWord ||
         T == TFieldType::ftAutoInc || T == TFieldType::ftLargeint || T == TFieldType::ftByte;
}

// Days from 1 January 1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t Y, int64_t M, int64_t D) {
  // Counts January and February as the end of the previous year, so each year starts in March and
  // a leap day falls last. For example, 1970-03-01 gives era 4, yoe 370, doy 0, doe 135139, so
  // 584388 + 135139 - 719468 = 59, which is 31 + 28 days.
  Y -= M <= 2;
  const int64_t era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t yoe = Y - era * 400;
  const int64_t doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t Z, int32_t& Y, int32_t& M, int32_t& D) {
  // Inverse of DaysFromCivil. Z = 0 shifts to 719468, giving era 4, doe 135080, yoe 369, doy 306
  // and mp 10. That yields D = 1, M = 1 and Y = 369 + 1600 + 1 = 1970.
  Z += 719468;
  const int64_t era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t doe = Z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  D = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  M = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  Y = static_cast<int32_t>(yoe + era * 400 + (M <= 2));
}

// Offset that makes EncodeDayNumber(1, 1, 1) equal 1 and DecodeDayNumber(1) return 0001-01-01.
const int64_t kDayOne = DaysFromCivil(1, 1, 1);

std::u16string DateText(int32_t Day) {
  int32_t y, m, d;
  DecodeDayNumber(Day, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  return Ascii(buf);
}

// 3723004 ms prints as "01:02:03.004".
std::u16string TimeText(int32_t Ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", Ms / 3600000, Ms / 60000 % 60,
                Ms / 1000 % 60, Ms % 1000);
  return Ascii(buf);
}

}  // namespace

namespace {
std::mutex& HandlerLock() {
  static std::mutex m;
  return m;
}
std::function<void(const std::exception&)>& Handler() {
  static std::function<void(const std::exception&)> h;
  return h;
}
}  // namespace

void SetApplicationExceptionHandler(std::function<void(const std::exception&)> Handler_) {
  std::lock_guard<std::mutex> g(HandlerLock());
  Handler() = std::move(Handler_);
}

// Copies the handler under the lock and calls it after releasing it. A handler may then call
// SetApplicationExceptionHandler without blocking on the non-recursive mutex. If no handler is
// set, nothing happens.
void HandleApplicationException(const std::exception& E) {
  std::function<void(const std::exception&)> h;
  {
    std::lock_guard<std::mutex> g(HandlerLock());
    h = Handler();
  }
  if (h) h(E);
}

int32_t EncodeDayNumber(int32_t Year, int32_t Month, int32_t Day) {
  return static_cast<int32_t>(DaysFromCivil(Year, Month, Day) - kDayOne + 1);
}

void DecodeDayNumber(int32_t DayNumber, int32_t& Year, int32_t& Month, int32_t& Day) {
  CivilFromDays(kDayOne + DayNumber - 1, Year, Month, Day);
}

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  // Size is the position Seek reports at the end. The current position is restored afterwards, so
  // a caller's read position is kept.
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return end;
}

std::vector<uint8_t> TStream::ReadAll() {
  std::vector<uint8_t> out;
  uint8_t chunk[65536];
  for (;;) {
    // Reads in 64 KiB chunks until Read returns zero or a negative count. A negative count ends
    // the loop like end of stream, and the bytes read so far are kept.
    const int64_t n = Read(chunk, sizeof chunk);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

// ---------------------------------------------------------------------------
// TField

TField::TField(TDataSet* DataSet, TFieldType DataType) : FDataSet(DataSet), FDataType(DataType) {}

int32_t TField::DataSize() const {
  // Buffer bytes for one value. Text types reserve a terminator, for example an ftString of Size
  // 30 takes 31 bytes and an ftWideString 62. Booleans take 2 bytes, matching the int16_t used by
  // AsBoolean. Types not listed report 0.
  switch (FDataType) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
      return FSize + 1;
    case TFieldType::ftWideString:
    case TFieldType::ftFixedWideChar:
      return (FSize + 1) * 2;
    case TFieldType::ftGuid:
      return 39;
    case TFieldType::ftSmallint:
    case TFieldType::ftWord:
    case TFieldType::ftBoolean:
      return 2;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
      return 4;
    case TFieldType::ftLargeint:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftDateTime:
      return 8;
    case TFieldType::ftByte:
      return 1;
    default:
      return 0;
  }
}

bool TField::GetData(void* Buffer) { return FDataSet->GetFieldData(this, Buffer); }

void TField::SetData(const void* Buffer) { FDataSet->SetFieldData(this, Buffer); }

// Null means the dataset reports no data when asked without a buffer.
bool TField::IsNull() { return !GetData(nullptr); }

void TField::Validate() {
  if (OnValidate) OnValidate(*this);
}

void TField::AccessError(const char16_t* TypeName) const {
  throw EConvertError(u"Cannot access field '" + DisplayName() + u"' as type " + TypeName);
}

bool TField::GetInt64(int64_t& Value) {
  uint8_t buf[8] = {};
  Value = 0;
  // A text or GUID field fills more than the 8 bytes here: its type is
  // refused before any value is fetched (null still reads as 0).
  if (!IsIntegerType(FDataType) && FDataType != TFieldType::ftBoolean) {
    // A null non-integer field returns false with Value 0 instead of raising the type error.
    if (IsNull()) return false;
    AccessError(u"Integer");
  }
  if (!GetData(buf)) return false;
  switch (FDataType) {
    case TFieldType::ftSmallint: {
      int16_t v;
      std::memcpy(&v, buf, 2);
      Value = v;
      break;
    }
    case TFieldType::ftWord:
    // Booleans are read as an unsigned 16-bit value, so a stored 1 gives 1.
    case TFieldType::ftBoolean: {
      uint16_t v;
      std::memcpy(&v, buf, 2);
      Value = v;
      break;
    }
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: {
      int32_t v;
      std::memcpy(&v, buf, 4);
      Value = v;
      break;
    }
    case TFieldType::ftLargeint:
      std::memcpy(&Value, buf, 8);
      break;
    case TFieldType::ftByte:
      Value = buf[0];
      break;
    default:
      AccessError(u"Integer");
  }
  return true;
}

void TField::SetInt64(int64_t Value) {
  uint8_t buf[8] = {};
  // Checks against the target type's range before narrowing. For example, 256 on an ftByte throws
  // "256 is not a valid value for field '...'. The allowed range is 0 to 255". The buffer is
  // zeroed, so unused bytes are stored as 0.
  auto range = [&](int64_t Lo, int64_t Hi) {
    if (Value < Lo || Value > Hi)
      throw EConvertError(Ascii(std::to_string(Value)) + u" is not a valid value for field '" +
                          DisplayName() + u"'. The allowed range is " + Ascii(std::to_string(Lo)) +
                          u" to " + Ascii(std::to_string(Hi)));
  };
  switch (FDataType) {
    case TFieldType::ftSmallint: {
      range(INT16_MIN, INT16_MAX);
      const int16_t v = static_cast<int16_t>(Value);
      std::memcpy(buf, &v, 2);
      break;
    }
    case TFieldType::ftWord: {
      range(0, UINT16_MAX);
      const uint16_t v = static_cast<uint16_t>(Value);
      std::memcpy(buf, &v, 2);
      break;
    }
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: {
      range(INT32_MIN, INT32_MAX);
      const int32_t v = static_cast<int32_t>(Value);
      std::memcpy(buf, &v, 4);
      break;
    }
    case TFieldType::ftLargeint:
      std::memcpy(buf, &Value, 8);
      break;
    case TFieldType::ftByte:
      range(0, 255);
      buf[0] = static_cast<uint8_t>(Value);
      break;
    case TFieldType::ftBoolean: {
      // Any nonzero value is stored as 1.
      const int16_t v = Value != 0;
      std::memcpy(buf, &v, 2);
      break;
    }
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: {
      // Float, currency and BCD fields take an integer as a double.
      const double d = static_cast<double>(Value);
      std::memcpy(buf, &d, 8);
      break;
    }
    default:
      AccessError(u"Integer");
  }
  SetData(buf);
}

std::u16string TField::AsString() {
  switch (FDataType) {
    case TFieldType::ftBoolean:
      return IsNull() ? u"" : (AsBoolean() ? u"True" : u"False");
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: {
      double d = 0;
      if (!GetData(&d)) return u"";
      char buf[40];
      // Uses 15 significant digits, so 0.1 prints as "0.1" instead of showing binary rounding
      // noise.
      std::snprintf(buf, sizeof buf, "%.15g", d);
      return Ascii(buf);
    }
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: {
      if (IsNull()) return u"";
      const TTimeStamp t = AsTimeStamp();
      if (FDataType == TFieldType::ftDate) return DateText(t.Date);
      if (FDataType == TFieldType::ftTime) return TimeText(t.Time);
      return DateText(t.Date) + u" " + TimeText(t.Time);
    }
    default: {
      if (!IsIntegerType(FDataType)) AccessError(u"String");
      int64_t v;
      return GetInt64(v) ? Ascii(std::to_string(v)) : u"";
    }
  }
}

void TField::SetAsString(const std::u16string& Value) {
  // Empty text clears the field instead of parsing.
  if (Value.empty()) {
    Clear();
    return;
  }
  const std::string s = Narrow(Value);
  const auto invalid = [&](const char16_t* Kind) {
    throw EConvertError(u"'" + Value + u"' is not a valid " + Kind);
  };
  switch (FDataType) {
    case TFieldType::ftBoolean:
      if (s == "True" || s == "true" || s == "TRUE")
        SetAsBoolean(true);
      else if (s == "False" || s == "false" || s == "FALSE")
        SetAsBoolean(false);
      else
        invalid(u"boolean value");
      return;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: {
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // The whole text must parse. strtod skips leading whitespace, so " 1.5" is accepted, but
      // "1.5 " and "1,5" are rejected.
      if (end != s.c_str() + s.size()) invalid(u"floating point value");
      SetAsFloat(d);
      return;
    }
    default: {
      if (!IsIntegerType(FDataType)) AccessError(u"String");
      char* end = nullptr;
      // Base 10 only, so "0x10" stops at 'x' and is rejected.
      const long long v = std::strtoll(s.c_str(), &end, 10);
      if (end != s.c_str() + s.size()) invalid(u"integer value");
      SetInt64(v);
    }
  }
}

int32_t TField::AsInteger() {
  const int64_t v = AsLargeInt();
  // Fails for values outside 32 bits, such as an ftLargeint holding 2^31.
  if (v < INT32_MIN || v > INT32_MAX) AccessError(u"Integer");
  return static_cast<int32_t>(v);
}

void TField::SetAsInteger(int32_t Value) { SetAsLargeInt(Value); }

int64_t TField::AsLargeInt() {
  // A float is rounded half away from zero, so 2.5 gives 3 and -2.5 gives -3. Other types go
  // through GetInt64, where null reads as 0.
  if (FDataType == TFieldType::ftFloat) return static_cast<int64_t>(std::llround(AsFloat()));
  int64_t v;
  GetInt64(v);
  return v;
}

void TField::SetAsLargeInt(int64_t Value) { SetInt64(Value); }

double TField::AsFloat() {
  if (FDataType == TFieldType::ftFloat || FDataType == TFieldType::ftCurrency ||
      FDataType == TFieldType::ftBCD) {
    double d = 0;
    return GetData(&d) ? d : 0.0;
  }
  int64_t v;
  GetInt64(v);
  return static_cast<double>(v);
}

void TField::SetAsFloat(double Value) {
  if (FDataType == TFieldType::ftFloat || FDataType == TFieldType::ftCurrency ||
      FDataType == TFieldType::ftBCD) {
    SetData(&Value);
    return;
  }
  if (!IsIntegerType(FDataType)) AccessError(u"Float");
  // Rounds the same way as AsLargeInt, then SetInt64 applies the type's range check.
  SetInt64(static_cast<int64_t>(std::llround(Value)));
}

bool TField::AsBoolean() {
  if (FDataType != TFieldType::ftBoolean) AccessError(u"Boolean");
  int16_t v = 0;
  return GetData(&v) && v != 0;
}

void TField::SetAsBoolean(bool Value) {
  if (FDataType != TFieldType::ftBoolean) AccessError(u"Boolean");
  const int16_t v = Value ? 1 : 0;
  SetData(&v);
}

TTimeStamp TField::AsTimeStamp() {
  TTimeStamp t;
  switch (FDataType) {
    case TFieldType::ftDate:
      GetData(&t.Date);
      break;
    case TFieldType::ftTime:
      GetData(&t.Time);
      break;
    case TFieldType::ftDateTime: {
      double ms = 0;
      if (GetData(&ms)) {
        // A date-time is stored as milliseconds in a double and split into whole days and the
        // remainder. For example, 2 * 86400000 + 5000 gives Date 2 and Time 5000. A null leaves
        // the default TTimeStamp.
        const int64_t whole = static_cast<int64_t>(ms);
        t.Date = static_cast<int32_t>(whole / kMsPerDay);
        t.Time = static_cast<int32_t>(whole % kMsPerDay);
      }
      break;
    }
    default:
      AccessError(u"DateTime");
  }
  return t;
}

void TField::SetAsTimeStamp(const TTimeStamp& Value) {
  switch (FDataType) {
    case TFieldType::ftDate:
      SetData(&Value.Date);
      break;
    case TFieldType::ftTime:
      SetData(&Value.Time);
      break;
    case TFieldType::ftDateTime: {
      // Inverse of the split in AsTimeStamp.
      const double ms = static_cast<double>(Value.Date) * kMsPerDay + Value.Time;
      SetData(&ms);
      break;
    }
    default:
      AccessError(u"DateTime");
  }
}

TVariant TField::AsVariant() {
  if (IsNull()) return {};
  switch (FDataType) {
    case TFieldType::ftBoolean:
      return AsBoolean();
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
      return AsFloat();
    default:
      if (IsIntegerType(FDataType)) return AsLargeInt();
      // Types with no numeric form, such as dates and times, come back as their AsString text.
      return AsString();
  }
}

void TField::SetAsVariant(const TVariant& Value) {
  if (VarIsNull(Value)) {
    Clear();
  } else if (const bool* b = std::get_if<bool>(&Value)) {
    // A bool assigned to a non-boolean field is stored as 0 or 1 through the integer path, which
    // also works for float fields.
    if (FDataType == TFieldType::ftBoolean)
      SetAsBoolean(*b);
    else
      SetAsLargeInt(*b ? 1 : 0);
  } else if (const int64_t* i = std::get_if<int64_t>(&Value)) {
    SetAsLargeInt(*i);
  } else if (const double* d = std::get_if<double>(&Value)) {
    SetAsFloat(*d);
  } else {
    SetAsString(std::get<std::u16string>(Value));
  }
}

// ---------------------------------------------------------------------------
// TStringField, TWideStringField

std::u16string TStringField::AsString() {
  // Sized by DataSize, which is Size + 1, and at least 1. Forcing the last byte to 0 bounds the
  // text even if the stored value lacks a terminator.
  std::vector<char> buf(static_cast<size_t>(std::max(DataSize(), 1)), 0);
  if (!GetData(buf.data())) return u"";
  buf.back() = 0;
  return AnsiToWide(std::string_view(buf.data()));
}

void TStringField::SetAsString(const std::u16string& Value) {
  std::string s = WideToAnsi(Value);
  // Truncates after conversion to Size bytes, so the text and its terminator fit the DataSize
  // buffer.
  if (s.size() > static_cast<size_t>(std::max(Size(), 0))) s.resize(static_cast<size_t>(Size()));
  SetData(s.c_str());
}

std::u16string TWideStringField::AsString() {
  // Size + 1 code units matches the (Size + 1) * 2 bytes from DataSize. The last unit is forced to
  // 0 for the same bounding reason.
  std::vector<char16_t> buf(static_cast<size_t>(std::max(Size(), 0)) + 1, 0);
  if (!GetData(buf.data())) return u"";
  buf.back() = 0;
  return std::u16string(buf.data());
}

void TWideStringField::SetAsString(const std::u16string& Value) { SetData(Value.c_str()); }

// ---------------------------------------------------------------------------
// TBlobField

std::vector<uint8_t> TBlobField::AsBytes() {
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmRead);
  // Without a stream, the value reads as empty.
  return s ? s->ReadAll() : std::vector<uint8_t>{};
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& Bytes) {
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
  // The stream is still opened for writing when Bytes is empty; nothing is written to it then.
  if (s && !Bytes.empty()) s->Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

std::u16string TBlobField::AsString() {
  const std::vector<uint8_t> b = AsBytes();
  // Uses the byte count, not a terminator, so zero bytes inside the blob are passed on to
  // AnsiToWide.
  return AnsiToWide(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void TBlobField::SetAsString(const std::u16string& Value) {
  const std::string s = WideToAnsi(Value);
  SetAsBytes(std::vector<uint8_t>(s.begin(), s.end()));
}

TVariant TBlobField::AsVariant() {
  if (IsNull()) return {};
  return AsString();
}

void TBlobField::SetAsVariant(const TVariant& Value) {
  if (VarIsNull(Value)) {
    // Null is written as an empty byte list. Any value other than text or null is refused as not a
    // blob.
    SetAsBytes({});
  } else if (const auto* s = std::get_if<std::u16string>(&Value)) {
    SetAsString(*s);
  } else {
    AccessError(u"Blob");
  }
}

}  // namespace tdb::ds
