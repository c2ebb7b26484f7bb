#pragma once
// The field classes a table dataset makes for its columns, where the
// framework's own behaviour does not fit the engine's columns:
// - string and wide string fields read and write a Link column's record id
//   as their integer value;
// - a 64-bit integer field takes a variant as a 64-bit integer;
// - a blob field reads and writes a wide memo's content as UTF-16 text, and
//   a text variant as UTF-16 text on every blob column.
// Errors as the framework's fields. Not thread-safe.
#include "components/DbFields.h"

namespace tdb::ds {

class TTdbDataSet;

class TTdbStringField : public TStringField {
 public:
  explicit TTdbStringField(TDataSet* DataSet) : TStringField(DataSet) {}
  int32_t AsInteger() override;
  void SetAsInteger(int32_t Value) override;
};

class TTdbWideStringField : public TWideStringField {
 public:
  explicit TTdbWideStringField(TDataSet* DataSet) : TWideStringField(DataSet) {}
  int32_t AsInteger() override;
  void SetAsInteger(int32_t Value) override;
  // Passed on unchanged to the framework's wide string field.
  void SetAsWideString(const std::u16string& Value) override {
    TWideStringField::SetAsWideString(Value);
  }
};

class TTdbLargeIntField : public TLargeintField {
 public:
  explicit TTdbLargeIntField(TDataSet* DataSet) : TLargeintField(DataSet) {}
  void SetAsVariant(const TVariant& Value) override;
};

class TTdbBlobField : public TBlobField {
 public:
  TTdbBlobField(TDataSet* DataSet, TFieldType Type) : TBlobField(DataSet, Type) {}
  std::u16string AsString() override;
  void SetAsString(const std::u16string& Value) override;
  TVariant AsVariant() override;
  void SetAsVariant(const TVariant& Value) override;

 private:
  // The whole content as UTF-16 / written as UTF-16.
  std::u16string ReadUtf16();
  void WriteUtf16(const std::u16string& Text);
};

}  // namespace tdb::ds
