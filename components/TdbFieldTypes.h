#pragma once
// The dataset components' column types and how they map to the engine's
// column type codes and to the framework's field types.
//
// The numbers of TTdbDataType are stored by applications (field definitions
// kept with a form) and must not change.
#include <cstdint>

#include "components/DbFields.h"

namespace tdb::ds {

enum TTdbDataType : uint8_t {
  dtUnknown = 0,
  dtString = 1,
  dtInteger = 2,
  dtSmallInt = 3,
  dtFloat = 4,
  dtByte = 5,
  dtBoolean = 6,
  dtDate = 7,
  dtMemo = 8,
  dtEnum = 9,
  dtAutoInc = 10,
  dtLink = 11,
  dtBlob = 12,
  dtTime = 13,
  dtRelation = 14,
  dtDateTime = 15,
  dtWideString = 16,
  dtWideMemo = 17,
  dtLargeInt = 18,
  dtGuid = 19,
};
constexpr int kTdbDataTypeCount = 20;

// The framework field type a column of type T is shown as.
TFieldType FieldTypeOf(TTdbDataType T);
// The engine's column type code of T; -1 for dtUnknown and values above 19.
int16_t EngineTypeOf(TTdbDataType T);
// The type a field definition made with framework type F gets.
TTdbDataType DataTypeOfFieldType(TFieldType F);
// The type of an engine column type word (its low byte counts): the codes
// without a type of their own (0, 6, 14, 15, 22 and others) read as dtDate.
TTdbDataType DataTypeOfEngineType(int16_t EngineType);

}  // namespace tdb::ds
