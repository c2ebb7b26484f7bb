#pragma once
// Condition and value-expression trees of the engine's SQL dialect.
//
// A tree is built by the SQL parser (TdbSqlParser.h) or by hand, prepared
// once against a condition context (every node gets its data type; columns
// are looked up in the context's tables), then calculated / evaluated any
// number of times on the tables' current records. Trees print themselves as
// SQL text and as text of the engine's own condition language.
//
// Conditions have three truth values: a comparison with a null is unknown.
// Unknown keeps its identity inside NOT, AND and OR and counts as false only
// for the caller at the top.
//
// Value chains: an additive chain is a term, optionally an operator and the
// rest; the parser stores the rest of a subtraction with its first operator
// inverted (a - b + c as a - (b - c)), so the chain computes from left to
// right. A multiplicative chain is computed from left to right directly.
//
// Errors: ETdbEngine with the engine's reasons (44 type mismatch, 50 unknown
// identifier, 144 type not known, 137/140/158/46 literals that are no value
// of their type, 161 no value). Nodes own their children; a tree belongs to
// one thread.
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/TdbConditionContext.h"
#include "engine/types/TdbData.h"

namespace tdb {

using TTdbDataBinaryOperator = TTdbBinaryOperator;

enum TTdbComparisonOperator {
  tcoNone,
  tcoIsNull,
  tcoIsNotNull,
  tcoEqual,
  tcoEqualNull,
  tcoUnequal,
  tcoLess,
  tcoLessOrEqual,
  tcoGreater,
  tcoGreaterOrEqual,
  tcoIn,
  tcoBetween,
  tcoLike,
  tcoHas,
  tcoContains,
  tcoFullTextRank,
  tcoExists
};

enum TSqlFactorSign { sfsNone, sfsMinus, sfsPlus };

enum TTdbSimpleFactorType {
  sftUnknown,
  sftFunction,
  sftExpression,
  sftLiteral,
  sftColumn,
  sftParameter,
  sftOuterReference
};

enum TTdbTruth { ttFalse, ttTrue, ttUnknown };

// The catalog indexes whose current records a calculation read.
using TTdbRltnSet = std::bitset<256>;

// What Prepare needs: the tables and the prepare options (tpo* bits).
struct TTdbPrepareScope {
  TTdbConditionContext* Context = nullptr;
  uint32_t Options = 0;
};

class TTdbExpression;
class TTdbSearchCondition;
class TTdbFunction;

// The standard functions of the SQL dialect.
enum TFunctionId {
  sftNone,
  sftMax,
  sftMin,
  sftMaxN,
  sftMinN,
  sftFirst,
  sftLast,
  sftAvg,
  sftSum,
  sftCeiling,
  sftCount,
  sftPick,
  sftUpper,
  sftLower,
  sftExtract,
  sftExtractYear,
  sftExtractMonth,
  sftExtractDay,
  sftExtractWeekDay,
  sftExtractWeekDayName,
  sftExtractHour,
  sftExtractMillisecond,
  sftExtractMinute,
  sftExtractSecond,
  sftExtractWeek,
  sftFloor,
  sftFullTextRank,
  sftLog,
  sftSubString,
  sftTrim,
  sftTrimBoth,
  sftTrimLeading,
  sftTrimTrailing,
  sftCast,
  sftRealVal,
  sftChr,
  sftLen,
  sftAbs,
  sftExp,
  sftFrac,
  sftInt,
  sftRound,
  sftSqrt,
  sftRandom,
  sftLikeLower,
  sftLikeUpper,
  sftChar_Length,
  sftExchange,
  sftFillStr,
  sftStr,
  sftDigitStr,
  sftNTimes,
  sftCurrent_Date,
  sftCurrent_Time,
  sftCurrent_Timestamp,
  sftCurrentRecordId
};

// SQL data type names (the target of CAST).
enum TTdbSqlType {
  sqlNone,
  sqlInteger,
  sqlSmallInt,
  sqlByte,
  sqlDouble,
  sqlChar,
  sqlVarChar,
  sqlTime,
  sqlDate,
  sqlTimeStamp,
  sqlBoolean,
  sqlAutoInc,
  sqlLongVarChar,
  sqlLongVarBinary,
  sqlWChar,
  sqlVarWChar,
  sqlLongVarWChar,
  sqlBigInt,
  sqlLink,
  sqlRelation,
  sqlEnum,
  sqlGuid
};

// --- value expressions

class TTdbFactor {
 public:
  TSqlFactorSign FSign = sfsNone;
  const TTdbDataType* FDataType = nullptr;  // after Prepare

  virtual ~TTdbFactor() = default;
  virtual std::unique_ptr<TTdbFactor> Clone() const = 0;
  virtual bool IsSyntacticallyEqual(const TTdbFactor& Other) const = 0;
  virtual void Prepare(const TTdbPrepareScope& Scope) = 0;
  // The value into Result (of FDataType); Read collects the tables read.
  virtual void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) = 0;
  virtual std::u16string GetSqlText() const = 0;
  virtual std::u16string GetEasyText() const = 0;
  virtual bool GetIsConstant() const = 0;
};

// A leaf (literal, column, parameter) or a parenthesised expression.
class TTdbSimpleFactor : public TTdbFactor {
 public:
  TTdbSimpleFactorType FType = sftUnknown;
  std::u16string FColumnNameOrLiteral;  // column name, or the literal's text
  int32_t FLiteralSize = 0;
  int16_t FLiteralColumnType = tctNull;  // the literal's type before binding
  TTdbDataValue FLiteralValue;
  bool FLiteralHasValue = false;  // converted (numbers at once, text when prepared)
  std::u16string FParameterName;
  std::unique_ptr<TTdbExpression> FExpression;
  std::unique_ptr<TTdbFunction> FSqlFunction;  // a function call (sftFunction)
  // A column: the table it is read from and its field number (from 1).
  TTdbConditionSource* FSource = nullptr;
  int16_t FRltnPos = 0;
  int16_t FFieldNo = 0;
  // The column or type a bare literal was bound to (SetReferenceExpression).
  const TTdbDataType* FBoundType = nullptr;

  // Construction helpers.
  static std::unique_ptr<TTdbSimpleFactor> CreateColumnReference(const std::u16string& Name);
  // A literal of Text, of the column type ColumnType (String, WideString,
  // Boolean, Date, Time, DateTime; converted when prepared).
  static std::unique_ptr<TTdbSimpleFactor> CreateLiteral(const std::u16string& Text,
                                                         int16_t ColumnType);
  // A literal holding Value of DataType (its text: "NULL" or the type's form).
  static std::unique_ptr<TTdbSimpleFactor> CreateLiteral(const TTdbDataValue& Value,
                                                         const TTdbDataType& DataType);
  static std::unique_ptr<TTdbSimpleFactor> CreateNull();
  static std::unique_ptr<TTdbSimpleFactor> CreateExpression(std::unique_ptr<TTdbExpression> E);
  static std::unique_ptr<TTdbSimpleFactor> CreateFunction(std::unique_ptr<TTdbFunction> F);

  TTdbSimpleFactor();
  ~TTdbSimpleFactor() override;

  std::unique_ptr<TTdbFactor> Clone() const override;
  bool IsSyntacticallyEqual(const TTdbFactor& Other) const override;
  void Prepare(const TTdbPrepareScope& Scope) override;
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) override;
  std::u16string GetSqlText() const override;
  std::u16string GetEasyText() const override;
  bool GetIsConstant() const override;
  bool IsNullLiteral() const { return FType == sftLiteral && FLiteralColumnType == tctNull; }
  // A bare literal or parameter takes the type of its partner in a comparison.
  void SetReferenceExpression(const TTdbDataType* PartnerType);

 private:
  void PrepareLiteral(const TTdbPrepareScope& Scope);
  void PrepareColumn(const TTdbPrepareScope& Scope);
};

// A multiplicative chain: factor, then optionally an operator and the rest.
class TTdbTerm {
 public:
  std::unique_ptr<TTdbFactor> FFactor;
  std::unique_ptr<TTdbTerm> FTerm;
  TTdbDataBinaryOperator FOperator = dboMultiply;
  const TTdbDataType* FDataType = nullptr;  // of the whole chain from here

  std::unique_ptr<TTdbTerm> Clone() const;
  bool IsSyntacticallyEqual(const TTdbTerm& Other) const;
  void Prepare(const TTdbPrepareScope& Scope);
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read);
  std::u16string GetSqlText() const;
  std::u16string GetEasyText() const;
  bool GetIsConstant() const;

 private:
  // The type after each step of the left-to-right computation.
  std::vector<const TTdbDataType*> FStepTypes;
};

// An additive chain: term, then optionally dboPlus / dboMinus and the rest.
class TTdbExpression {
 public:
  std::unique_ptr<TTdbTerm> FTerm;
  std::unique_ptr<TTdbExpression> FExpression;
  TTdbDataBinaryOperator FOperator = dboPlus;
  const TTdbDataType* FDataType = nullptr;
  TTdbDataValue ResultValue;
  // A bare literal's factor after Prepare (its value is read in place).
  TTdbSimpleFactor* FLiteral = nullptr;

  // A chain of one factor.
  static std::unique_ptr<TTdbExpression> CreateSimple(std::unique_ptr<TTdbFactor> Factor);
  static std::unique_ptr<TTdbExpression> CreateLiteral(const std::u16string& Text,
                                                       int16_t ColumnType);
  static std::unique_ptr<TTdbExpression> CreateColumn(const std::u16string& Name);
  // Swaps dboPlus and dboMinus of the first operator (used when this chain
  // is the rest of a subtraction).
  void InvertOperation();

  std::unique_ptr<TTdbExpression> Clone() const;
  bool IsSyntacticallyEqual(const TTdbExpression& Other) const;
  void Prepare(const TTdbPrepareScope& Scope);
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read = nullptr);
  // The value without a copy where it is a literal, else calculated into
  // Scratch. Valid while Scratch and the current records are.
  const TTdbDataValue& Value(TTdbDataValue& Scratch, TTdbRltnSet* Read = nullptr);
  std::u16string GetSqlText() const;
  std::u16string GetEasyText() const;
  bool GetIsConstant() const;
  // The single simple factor of a chain without operators and sign, or null.
  TTdbSimpleFactor* SingleFactor() const;
  bool GetIsLiteral() const;
  bool GetIsColumnName() const;
};

// The list of an IN.
class TTdbSqlValueSet {
 public:
  std::vector<std::unique_ptr<TTdbExpression>> FExpressions;
  std::unique_ptr<TTdbSqlValueSet> Clone() const;
  std::u16string GetSqlText() const;
  std::u16string GetEasyText() const;
};

// --- function calls
//
// The parser builds these nodes; they print, copy and compare themselves,
// Prepare types them (FResultType) and Calculate computes them. Before a
// function that is no aggregate computes, its arguments are computed in
// order, and the first null argument makes the result null. Failures are
// ETdbEngine: 44 for arguments of the wrong type, 43 and 81 for values out
// of range, 137 and 140 for no valid date or time, 171 for a text result
// longer than its type holds, 88 for an unknown table.

// A function call with its arguments (owned, in order).
class TTdbFunction {
 public:
  bool FRaise = false;
  char16_t FDecimalChar = u',';
  std::vector<std::unique_ptr<TTdbExpression>> FArgumentList;
  const TTdbDataType* FResultType = nullptr;  // after Prepare

  virtual ~TTdbFunction();
  virtual std::unique_ptr<TTdbFunction> Clone() const = 0;
  virtual bool IsSyntacticallyEqual(const TTdbFunction& Other) const;
  // Prepares the arguments, then types the call (FResultType).
  virtual void Prepare(const TTdbPrepareScope& Scope);
  virtual void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) = 0;
  virtual std::u16string GetSqlText() const = 0;
  virtual std::u16string GetEasyText() const;
  // A call of constants is constant, except where the function says otherwise.
  virtual bool GetIsConstant() const;
  // Aggregates: the statement layer resets them once before a group and
  // lets them take every row of it; computing one gives its accumulator.
  virtual bool GetIsAggregation() const { return false; }
  virtual void ResetAggregations() {}
  virtual void CalcAggregations(TTdbRltnSet* Read) { (void)Read; }
  void AddArgument(std::unique_ptr<TTdbExpression> E) { FArgumentList.push_back(std::move(E)); }

 protected:
  void CopyTo(TTdbFunction& Copy) const;
  std::u16string ArgumentsText(bool Easy) const;
};

// A standard function of the dialect (ABS, LTRIM, COUNT, EXTRACT, ...).
// Missing arguments are added when it is prepared: SUBSTRING's count -1, a
// trim's empty character text, STR's 0, 0 and three empty texts.
class TSqlStdFunction : public TTdbFunction {
 public:
  TFunctionId FSqlFunction = sftNone;
  // Aggregates: the accumulator (MAX, MIN, SUM, COUNT, AVG's sum) and AVG's
  // count, with their types.
  TTdbDataValue FValue1, FValue2;
  const TTdbDataType* FDataType1 = nullptr;
  const TTdbDataType* FDataType2 = nullptr;

  explicit TSqlStdFunction(TFunctionId Id) : FSqlFunction(Id) {}
  std::unique_ptr<TTdbFunction> Clone() const override;
  bool IsSyntacticallyEqual(const TTdbFunction& Other) const override;
  void Prepare(const TTdbPrepareScope& Scope) override;
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) override;
  std::u16string GetSqlText() const override;
  std::u16string GetEasyText() const override;
  bool GetIsConstant() const override;
  bool GetIsAggregation() const override;
  void ResetAggregations() override;
  void CalcAggregations(TTdbRltnSet* Read) override;
  // The first name of the function table for Id ("" when none).
  static std::u16string FunctionName(TFunctionId Id);

 protected:
  std::u16string Text(bool Easy) const;

 private:
  void PrepareAggregate();
  void AddMissingArguments();
  // Computes a function that is no aggregate from its argument values.
  void Compute(const std::vector<TTdbDataValue>& Args, TTdbDataValue& Result);
};

// One row of the function-name table: a name, its function and how many
// arguments a call takes (CAST, CURRENTRECORDID, EXTRACT, SUBSTRING and TRIM
// have forms of their own).
struct TSqlFunctionRow {
  const char16_t* Name;
  TFunctionId Function;
  int16_t Min, Max;
};
// The row of Name (compared ignoring case), or null.
const TSqlFunctionRow* FindFunctionRow(const std::u16string& Name);
// The position of the first row of Function in the table, or -1.
int32_t FindFunction(TFunctionId Function);

// The type-name table: the SQL type of Name (ignoring case) or sqlNone; the
// first name of a type ("" when none); the column type a SQL type stands for
// (-1 for sqlNone).
TTdbSqlType FindSqlType(const std::u16string& Name);
std::u16string GetSqlTypeName(TTdbSqlType SqlType);
int16_t GetTdbType(TTdbSqlType SqlType);

// The target type of a CAST.
struct TTdbSqlColumnDefinition {
  std::u16string FColumnName;
  TTdbSqlType FSqlType = sqlNone;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  std::u16string FStringParam;
  bool FMayBeNull = true;
  bool FExpressionIsDefault = false;
  bool operator==(const TTdbSqlColumnDefinition&) const = default;
  // As written in a CAST: "VARCHAR(20)", "DOUBLE PRECISION(2)", "DATE NOT NULL".
  std::u16string GetSqlText() const;
};

class TSqlCastFunction : public TSqlStdFunction {
 public:
  TTdbSqlColumnDefinition FTargetType;
  bool FReverseConversion = false;

  TSqlCastFunction() : TSqlStdFunction(sftCast) {}
  std::unique_ptr<TTdbFunction> Clone() const override;
  bool IsSyntacticallyEqual(const TTdbFunction& Other) const override;
  // The target type (level 6); 44 "<from>-><to>" when neither type converts
  // to the other.
  void Prepare(const TTdbPrepareScope& Scope) override;
  // A value the target does not take gives null, or the target's default
  // when it is not nullable.
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) override;
  std::u16string GetSqlText() const override;
};

// CURRENTRECORDID(table): the last record id the table gave (its next record
// id minus one, at least 0), a LongInt that is never null.
class TSqlCurrentRecordIdFunction : public TSqlStdFunction {
 public:
  TTdbConditionSource* FContext = nullptr;  // the table's source, after Prepare
  int16_t FRltnIdx = 0;

  TSqlCurrentRecordIdFunction() : TSqlStdFunction(sftCurrentRecordId) {}
  std::unique_ptr<TTdbFunction> Clone() const override;
  // 88 when the context holds no table of that name.
  void Prepare(const TTdbPrepareScope& Scope) override;
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) override;
  bool GetIsConstant() const override { return false; }
};

class TTdbDataFunc;

// A call of the engine's function library (Sin, Pos, MakeDate, ...). Prepare
// completes the arguments with default values of the parameters' declared
// types up to the function's maximum count.
class TTdbPlFunction : public TTdbFunction {
 public:
  const TTdbDataFunc* FDataFunc = nullptr;  // process-wide, never null

  explicit TTdbPlFunction(const TTdbDataFunc* DataFunc) : FDataFunc(DataFunc) {}
  std::unique_ptr<TTdbFunction> Clone() const override;
  bool IsSyntacticallyEqual(const TTdbFunction& Other) const override;
  void Prepare(const TTdbPrepareScope& Scope) override;
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) override;
  std::u16string GetSqlText() const override;
  bool GetIsConstant() const override;
};

// CASE: the THEN list holds one more entry than the WHEN list when an ELSE
// was given.
class TTdbSqlCaseOperation : public TTdbFactor {
 public:
  std::vector<std::unique_ptr<TTdbSearchCondition>> FWhenConditions;
  std::vector<std::unique_ptr<TTdbExpression>> FThenExpressions;

  TTdbSqlCaseOperation();
  ~TTdbSqlCaseOperation() override;
  void AddWhenCondition(std::unique_ptr<TTdbSearchCondition> C);
  void AddThenExpression(std::unique_ptr<TTdbExpression> E);
  std::unique_ptr<TTdbFactor> Clone() const override;
  bool IsSyntacticallyEqual(const TTdbFactor& Other) const override;
  void Prepare(const TTdbPrepareScope& Scope) override;
  void Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) override;
  std::u16string GetSqlText() const override;
  std::u16string GetEasyText() const override;
  bool GetIsConstant() const override;

 private:
  // The common type of the THEN and ELSE values, before the sign.
  const TTdbDataType* FValueType = nullptr;
};

// --- conditions

// One comparison, or a parenthesised condition (FSearchCondition).
class TTdbBooleanFactor {
 public:
  std::unique_ptr<TTdbExpression> FExpressionRight;
  std::unique_ptr<TTdbExpression> FExpressionRightEx;  // the lower bound of a BETWEEN
  std::unique_ptr<TTdbSqlValueSet> FValueSet;
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;
  uint32_t FOptions = 0;
  bool FIsNot = false;
  TTdbComparisonOperator FComparisonOperator = tcoNone;
  char16_t FLikeEscapeChar = 0;
  std::unique_ptr<TTdbExpression> FExpressionLeft;

  std::unique_ptr<TTdbBooleanFactor> Clone() const;
  bool IsSyntacticallyEqual(const TTdbBooleanFactor& Other) const;
  void Prepare(const TTdbPrepareScope& Scope);
  TTdbTruth Evaluate(TTdbRltnSet* Read);
  std::u16string GetSqlText() const;
  std::u16string GetEasyText() const;

 private:
  TTdbTruth Compare(TTdbRltnSet* Read);
  // Three-valued comparison of the left value with Right (tcr*).
  int CompareValues(const TTdbDataValue& L, const TTdbDataType& LT, const TTdbDataValue& R,
                    const TTdbDataType& RT) const;
  bool Like(const std::u16string& Text, const std::u16string& Pattern, bool Fold) const;
  bool FoldCase(const TTdbDataType& T) const;
};

// An AND chain.
class TTdbBooleanTerm {
 public:
  std::unique_ptr<TTdbBooleanFactor> FBooleanFactor;
  std::unique_ptr<TTdbBooleanTerm> FBooleanTerm;

  std::unique_ptr<TTdbBooleanTerm> Clone() const;
  bool IsSyntacticallyEqual(const TTdbBooleanTerm& Other) const;
  void Prepare(const TTdbPrepareScope& Scope);
  TTdbTruth Evaluate(TTdbRltnSet* Read);
  std::u16string GetSqlText() const;
  std::u16string GetEasyText() const;
  // Replaces every parenthesised factor that holds a single factor by that
  // factor and optimises the conditions inside parentheses.
  void Normalize();
};

// An OR chain.
class TTdbSearchCondition {
 public:
  std::unique_ptr<TTdbBooleanTerm> FBooleanTerm;
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;

  static std::unique_ptr<TTdbSearchCondition> CreateSimple(std::unique_ptr<TTdbBooleanTerm> Term);
  std::unique_ptr<TTdbSearchCondition> Clone() const;
  bool IsSyntacticallyEqual(const TTdbSearchCondition& Other) const;
  void Prepare(const TTdbPrepareScope& Scope);
  TTdbTruth Evaluate(TTdbRltnSet* Read = nullptr);
  std::u16string GetSqlText() const;
  std::u16string GetEasyText() const;
  // Normalises the chains and folds a = b OR (a IS NULL AND b IS NULL) into
  // one comparison with tcoEqualNull.
  void Optimize();
  // A condition whose single AND chain holds this condition and Other, each
  // as a parenthesised factor.
  std::unique_ptr<TTdbSearchCondition> AppendFactor(const TTdbSearchCondition& Other) const;
  bool HasOr() const { return FSearchCondition != nullptr; }
};

}  // namespace tdb
