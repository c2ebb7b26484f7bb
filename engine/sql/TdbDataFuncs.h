#pragma once
// The engine's function library as SQL calls it: trigonometry, text, date
// and time functions and NewGuid, one constant object per function in one
// process-wide list.
//
// A function declares a column type per parameter and how many must be
// given; the SQL node completes the rest with default values, computes the
// arguments (a null one makes the result null before the library is asked)
// and hands the values in their own types to Calculate, which reads them as
// the declared types. Failures are ETdbEngine: 137 "y-m-d" and 140
// "h:m:s.ms" for a date or time that does not exist, 171 for a text longer
// than the result type holds, 44 for an argument the declared type cannot
// take.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/types/TdbData.h"

namespace tdb {

enum TTdbDataFuncId {
  dfiSin,
  dfiCos,
  dfiAtan,
  dfiAscii,
  dfiPos,
  dfiScan,
  dfiLeftStr,
  dfiRightStr,
  dfiFillStr,
  dfiHexStr,
  dfiYear,
  dfiMonth,
  dfiWeek,
  dfiDayOfWeek,
  dfiWeekDayNo,
  dfiDay,
  dfiHour,
  dfiMinute,
  dfiSecond,
  dfiMillisecond,
  dfiCombineDateTime,
  dfiMakeTime,
  dfiMakeDate,
  dfiMakeTimeStamp,
  dfiTimeStr,
  dfiDateStr,
  dfiDateTimeStr,
  dfiNewGuid
};

class TTdbDataFunc {
 public:
  TTdbDataFuncId FId;
  std::u16string FClassName;
  std::u16string FName;
  std::vector<int16_t> FParameterColumnTypes;  // one per parameter
  int16_t FMinParameters;
  int16_t FResultColumnType;

  // Every function, in TTdbDataFuncId order. Immutable; shared by all threads.
  static const std::vector<TTdbDataFunc>& List();
  // The first function of that name (compared ignoring case); false when none.
  static bool FindDataFunc(const std::u16string& Name, const TTdbDataFunc*& DataFunc);

  int16_t GetMaxParams() const { return static_cast<int16_t>(FParameterColumnTypes.size()); }
  // The declared column type of a parameter (from 0); -1 beyond the last.
  int16_t GetParameterColumnType(int16_t ParamIndex) const;
  // The declared type of a parameter as a nullable level-6 data type, the
  // type of its default value.
  const TTdbDataType* GetParameterType(int16_t ParamIndex) const;
  // Whether an argument of Type can be read as parameter ParamIndex.
  bool AcceptsArgument(int16_t ParamIndex, const TTdbDataType& Type) const;
  // The result type for arguments of these types: nullable, except NewGuid's.
  const TTdbDataType* CalcResultType(const std::vector<const TTdbDataType*>& ParameterTypes) const;
  // Result := the function of Parameters (none of them null), a value of
  // ResultType.
  void Calculate(const std::vector<TTdbDataValue>& Parameters,
                 const std::vector<const TTdbDataType*>& ParameterTypes,
                 const TTdbDataType& ResultType, TTdbDataValue& Result) const;
};

}  // namespace tdb
