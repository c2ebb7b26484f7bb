#pragma once
// A calculation written in SQL (a value expression), and the compiler of
// index expressions that tables use for their calculated indexes.
//
// Lifecycle of a calculation: made over a condition context with its text;
// Prepare reads the text as one value expression that must end with the
// text (parse errors pass as ESqlParser / ETdbSqlUnexpectedToken, both
// ETdbEngine), types it against the context's tables and takes its type as
// the result type; Calculate then computes it on the tables' current
// records, or on a record buffer lent for the one call (given back also on
// failure). Unprepare frees the tree. A value of a column may refer into
// the record it was read from: it is valid while that record is.
//
// Thread safety: a calculation belongs to the one thread that uses it.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/TdbExpression.h"
#include "engine/table/TdbConditionContext.h"
#include "engine/table/TdbRelation.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

class TTdbSqlCalculation : public TTdbCalculation {
 public:
  TTdbSqlCalculation(std::shared_ptr<TTdbConditionContext> Context, std::u16string Source);

  const std::u16string& GetSource() const override { return FSource; }
  TTdbExpressionSyntax GetSyntax() const override { return tesTdbSQL; }
  // RltnIdx becomes the context's primary table (a context of one table
  // serves any number).
  void Prepare(int16_t RltnIdx, uint32_t Options) override;
  void Prepare(uint32_t Options);
  void Unprepare() override;
  bool IsPrepared() const override { return FExpression != nullptr; }
  std::unique_ptr<TTdbCalculation> Clone() const override;
  const TTdbDataType* GetResultType() const override { return FResultType; }
  // A result type other than the tree's: values are converted into it.
  void ForceResultType(const TTdbDataType* Type) { FResultType = Type; }
  // Another SQL calculation with a syntactically equal tree (both prepared).
  bool IsSame(const TTdbCalculation& Other) const override;
  void Calculate(TTdbDataValue& Result) override;
  void Calculate(int16_t RltnIdx, uint8_t* RecBuffer, TTdbDataValue& Result) override;

  TTdbExpression* Expression() const { return FExpression.get(); }
  // The tables the calculation may read.
  const TTdbRltnSet& UsedRelations() const { return FUsedRelations; }

 private:
  std::shared_ptr<TTdbConditionContext> FContext;
  std::u16string FSource;
  std::unique_ptr<TTdbExpression> FExpression;
  const TTdbDataType* FResultType = nullptr;
  TTdbRltnSet FUsedRelations;
};

// Reads one value expression that must end with the text.
std::unique_ptr<TTdbExpression> ParseSqlExpression(const std::u16string& Text);

// Compiles SQL index expressions over a context; the engine's procedural
// language is refused with reason 187, a text that does not read with the
// parser's error.
class TTdbSqlIndexCompiler : public TTdbIndexExpressionCompiler {
 public:
  explicit TTdbSqlIndexCompiler(std::shared_ptr<TTdbConditionContext> Context);
  // A compiler over the one relation Relation (its columns; the records a
  // key is cut from are lent to each calculation). Relation must outlive it.
  static std::unique_ptr<TTdbSqlIndexCompiler> ForRelation(TTdbRelation& Relation);
  std::unique_ptr<TTdbCalculation> Compile(const std::u16string& Source, int16_t TableLevel,
                                           TTdbExpressionSyntax Syntax) override;

 private:
  std::shared_ptr<TTdbConditionContext> FContext;
};

}  // namespace tdb
