/*
 * Maps the dataset's column types to framework field types and to engine column type codes through
 * a table indexed by the type's value, and maps back from framework field types and from engine
 * codes through switches. Going from dataset type to engine code and back returns the same type
 * for every entry except dtUnknown, dtInteger and dtDate. dtEnum, dtLink and dtRelation are shown
 * as wide strings.
 */
#include "components/TdbFieldTypes.h"

namespace tdb::ds {

namespace {

// One row of kTypes: the framework type a column is shown as and the engine code it is stored
// with.
struct TypeRow {
  TFieldType Field;
  int16_t Engine;
};

// By TTdbDataType value.
constexpr TypeRow kTypes[kTdbDataTypeCount] = {
    {TFieldType::ftUnknown, -1},   {TFieldType::ftString, 1},      {TFieldType::ftInteger, 16},
    {TFieldType::ftSmallint, 2},   {TFieldType::ftFloat, 3},       {TFieldType::ftByte, 4},
    {TFieldType::ftBoolean, 5},    {TFieldType::ftDate, 6},        {TFieldType::ftMemo, 7},
    {TFieldType::ftWideString, 8}, {TFieldType::ftAutoInc, 9},     {TFieldType::ftWideString, 10},
    {TFieldType::ftBlob, 11},      {TFieldType::ftTime, 13},       {TFieldType::ftWideString, 12},
    {TFieldType::ftDateTime, 17},  {TFieldType::ftWideString, 18}, {TFieldType::ftWideMemo, 19},
    {TFieldType::ftLargeint, 20},  {TFieldType::ftGuid, 21},
};

}  // namespace

TFieldType FieldTypeOf(TTdbDataType T) {
  // TTdbDataType is unsigned, so this one check covers every value above 19.
  return T < kTdbDataTypeCount ? kTypes[T].Field : TFieldType::ftUnknown;
}

int16_t EngineTypeOf(TTdbDataType T) { return T < kTdbDataTypeCount ? kTypes[T].Engine : -1; }

TTdbDataType DataTypeOfFieldType(TFieldType F) {
  // Several framework types fold into one dataset type, for example ftCurrency and ftBCD into
  // dtFloat. The framework never produces dtEnum, dtLink or dtRelation, and any unlisted type
  // gives dtUnknown.
  switch (F) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
      return dtString;
    case TFieldType::ftSmallint:
      return dtSmallInt;
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
      return dtInteger;
    case TFieldType::ftBoolean:
      return dtBoolean;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
      return dtFloat;
    case TFieldType::ftDate:
      return dtDate;
    case TFieldType::ftTime:
      return dtTime;
    case TFieldType::ftDateTime:
      return dtDateTime;
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftTypedBinary:
      return dtBlob;
    case TFieldType::ftAutoInc:
      return dtAutoInc;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
      return dtMemo;
    case TFieldType::ftWideString:
    case TFieldType::ftFixedWideChar:
      return dtWideString;
    case TFieldType::ftLargeint:
      return dtLargeInt;
    case TFieldType::ftGuid:
      return dtGuid;
    case TFieldType::ftWideMemo:
      return dtWideMemo;
    case TFieldType::ftByte:
      return dtByte;
    default:
      return dtUnknown;
  }
}

TTdbDataType DataTypeOfEngineType(int16_t EngineType) {
  // High-byte flags are ignored, so 0x0110 reads as 16 and gives dtInteger. Codes 8, 10 and 12
  // give dtEnum, dtLink and dtRelation, matching the codes kTypes assigns to those types.
  switch (EngineType & 0xFF) {
    case 1:
      return dtString;
    case 2:
      return dtSmallInt;
    case 3:
      return dtFloat;
    case 4:
      return dtByte;
    case 5:
      return dtBoolean;
    case 7:
      return dtMemo;
    case 8:
      return dtEnum;
    case 9:
      return dtAutoInc;
    case 10:
      return dtLink;
    case 11:
      return dtBlob;
    case 12:
      return dtRelation;
    case 13:
      return dtTime;
    case 16:
      return dtInteger;
    case 17:
      return dtDateTime;
    case 18:
      return dtWideString;
    case 19:
      return dtWideMemo;
    case 20:
      return dtLargeInt;
    case 21:
      return dtGuid;
    default:
      return dtDate;
  }
}

}  // namespace tdb::ds
