/*
 * Provides the field overrides for table dataset columns. String and wide string fields on a Link
 * column pass their integer value to and from the dataset; on other columns they parse or format
 * decimal text. The 64-bit integer field converts each variant alternative itself. The blob field
 * moves a wide memo's content as raw UTF-16 bytes through a blob stream and sends text variants
 * for plain memos to the framework's 8-bit path.
 */
#include "components/TdbFields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "components/TdbBlobStream.h"
#include "components/TdbDataSet.h"

namespace tdb::ds {

namespace {

// The table dataset of a field on a Link column; null for any other field.
TTdbDataSet* LinkDataSet(TField& F) {
  auto* ds = dynamic_cast<TTdbDataSet*>(F.DataSet());
  // A field on any other dataset class, or on a column of another type, gives null and keeps the
  // framework behaviour.
  return ds && ds->FieldDataType(&F) == dtLink ? ds : nullptr;
}

int32_t ParseInteger(TField& F, const std::u16string& Text) {
  // Empty text reads as 0 rather than raising.
  if (Text.empty()) return 0;
  std::string s;
  // Characters outside ASCII become '?', which makes the whole-text check below fail, so such text
  // always raises.
  for (char16_t c : Text) s += c < 128 ? static_cast<char>(c) : '?';
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // Trailing characters or values outside 32 bits raise: "12x" and "3000000000" fail, while "-5"
  // gives -5.
  if (end != s.c_str() + s.size() || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError(u"'" + Text + u"' is not a valid integer value for field '" +
                        F.DisplayName() + u"'");
  return static_cast<int32_t>(v);
}

}  // namespace

int32_t TTdbStringField::AsInteger() {
  if (TTdbDataSet* ds = LinkDataSet(*this)) return ds->GetLinkData(this);
  return ParseInteger(*this, AsString());
}

void TTdbStringField::SetAsInteger(int32_t Value) {
  if (TTdbDataSet* ds = LinkDataSet(*this)) return ds->SetLinkData(this, Value);
  SetAsString(TdbFormat(u"%d", {Value}));
}

int32_t TTdbWideStringField::AsInteger() {
  if (TTdbDataSet* ds = LinkDataSet(*this)) return ds->GetLinkData(this);
  return ParseInteger(*this, AsString());
}

void TTdbWideStringField::SetAsInteger(int32_t Value) {
  if (TTdbDataSet* ds = LinkDataSet(*this)) return ds->SetLinkData(this, Value);
  SetAsString(TdbFormat(u"%d", {Value}));
}

void TTdbLargeIntField::SetAsVariant(const TVariant& Value) {
  if (VarIsNull(Value)) {
    Clear();
  } else if (const auto* b = std::get_if<bool>(&Value)) {
    SetAsLargeInt(*b ? 1 : 0);
  } else if (const auto* i = std::get_if<int64_t>(&Value)) {
    SetAsLargeInt(*i);
  } else if (const auto* d = std::get_if<double>(&Value)) {
    // Values at or beyond 2^63 in magnitude, and NaN or infinity, raise. The rest round under the
    // current rounding mode, by default half to even, so 2.5 becomes 2.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2233720368547758e18)
      throw EConvertError(u"Could not convert variant to 64-bit integer");
    SetAsLargeInt(static_cast<int64_t>(std::nearbyint(*d)));
  } else {
    // std::get throws std::bad_variant_access if Value holds an alternative not tested above other
    // than text.
    const std::u16string& s = std::get<std::u16string>(Value);
    std::string a;
    for (char16_t c : s) a += c < 128 ? static_cast<char>(c) : '?';
    char* end = nullptr;
    // errno is cleared so that ERANGE reports only this call's overflow. Unlike ParseInteger,
    // empty text raises here.
    errno = 0;
    const long long v = std::strtoll(a.c_str(), &end, 10);
    if (a.empty() || end != a.c_str() + a.size() || errno == ERANGE)
      throw EConvertError(u"Could not convert variant of type (String) into type (Int64)");
    SetAsLargeInt(v);
  }
}

std::u16string TTdbBlobField::ReadUtf16() {
  TTdbBlobStream s(static_cast<TTdbDataSet*>(DataSet()), this, TBlobStreamMode::bmRead);
  const std::vector<uint8_t> bytes = s.ReadAll();
  // An odd trailing byte is dropped, so 5 bytes give 2 characters; the bytes are copied in host
  // order.
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void TTdbBlobField::WriteUtf16(const std::u16string& Text) {
  TTdbBlobStream s(static_cast<TTdbDataSet*>(DataSet()), this, TBlobStreamMode::bmWrite);
  // Empty text writes no bytes to the stream.
  if (!Text.empty()) s.Write(Text.data(), static_cast<int64_t>(Text.size() * 2));
}

std::u16string TTdbBlobField::AsString() {
  // Only wide memos are read as UTF-16; every other blob type uses the framework's conversion.
  if (DataType() == TFieldType::ftWideMemo) return ReadUtf16();
  return TBlobField::AsString();
}

void TTdbBlobField::SetAsString(const std::u16string& Value) {
  if (DataType() == TFieldType::ftWideMemo) return WriteUtf16(Value);
  TBlobField::SetAsString(Value);
}

TVariant TTdbBlobField::AsVariant() {
  if (IsNull()) return {};
  if (DataType() == TFieldType::ftWideMemo) return ReadUtf16();
  // Blobs that are not wide memos give their content as a text variant.
  return TBlobField::AsString();
}

void TTdbBlobField::SetAsVariant(const TVariant& Value) {
  // A memo holds 8-bit text: UTF-16 bytes there would read back garbled.
  if (const auto* s = std::get_if<std::u16string>(&Value))
    return DataType() == TFieldType::ftMemo ? TBlobField::SetAsString(*s) : WriteUtf16(*s);
  // Variants that are not text go to the framework unchanged.
  TBlobField::SetAsVariant(Value);
}

}  // namespace tdb::ds
