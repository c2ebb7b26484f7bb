#pragma once
// A condition given as SQL text (cursor filters and searches in SQL
// syntax), the index choice for it, and the condition factory that the
// session installs.
//
// Lifecycle: created over a condition context with its text; Prepare parses
// (a parse error becomes reason 25 with the parser's message and where it
// stopped), optimises and types the tree against the context's tables;
// Evaluate then answers for the tables' current records (unknown counts as
// false). An empty text is true. FindBestIndexAndBounds picks an index of a
// relation that serves the condition and the key range it implies; the
// range is never narrower than the records the condition accepts, so a
// walk over it that evaluates the condition finds the same records.
//
// Thread safety: one thread (the session's).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/TdbExpression.h"
#include "engine/table/TdbConditionContext.h"
#include "engine/table/TdbRelation.h"

namespace tdb {

// How one column of a table is restricted by a condition.
struct TTdbFieldRating {
  int16_t FieldNo = 0;
  int16_t JoinedRltnIdx = 0;  // 0: compared with a constant
  int16_t Rating = 0;         // 4 equal, 3 range or prefix, 2 closed side, 1 open side
  bool IsFixed = false;
  TTdbExpression* LowerBound = nullptr;  // not owned: nodes of the condition
  TTdbExpression* UpperBound = nullptr;
};

struct TTdbTableRating {
  int16_t RltnIdx = 0;
  std::vector<TTdbFieldRating> FieldRatings;
};

class TTdbSqlCondition : public TTdbCondition, public TTdbIndexBoundsSource {
 public:
  TTdbSqlCondition(std::shared_ptr<TTdbConditionContext> Context, std::u16string Source);
  // Over a tree already built (its SQL text becomes the source).
  TTdbSqlCondition(std::shared_ptr<TTdbConditionContext> Context,
                   std::unique_ptr<TTdbSearchCondition> SearchCondition);

  const std::u16string& GetSource() const override { return FSource; }
  TTdbExpressionSyntax GetSyntax() const override { return tesTdbSQL; }
  // RltnIdx becomes the context's primary table.
  void Prepare(int16_t RltnIdx, uint32_t Options) override;
  void Prepare(uint32_t Options);
  void Unprepare() override;
  bool IsPrepared() const override { return FPrepared; }
  std::unique_ptr<TTdbCondition> Clone() const override;
  bool Evaluate() override;
  bool Evaluate(int16_t RltnIdx, uint8_t* RecBuffer) override;
  // Three-valued, with the tables read.
  TTdbTruth EvaluateTruth(TTdbRltnSet* Read = nullptr);

  // The index of Relation (a table of the context) that serves the
  // condition best and the entries bounding its range; false when none
  // helps. A temporary index is created when the context allows it and no
  // existing index is good enough.
  bool FindBestIndexAndBounds(TTdbRelation& Relation, int16_t& IndexNo, std::vector<uint8_t>& Lower,
                              std::vector<uint8_t>& Upper) override;

  TTdbSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  TTdbConditionContext& Context() const { return *FContext; }
  uint32_t Options() const { return FOptions; }

  // The ratings of the columns of table RltnIdx; none for a condition with
  // OR at the top.
  static void CalculateFieldRatings(TTdbSearchCondition& Condition, int16_t RltnIdx,
                                    uint32_t Options, std::vector<TTdbFieldRating>& Ratings);
  // The score of an index definition for the ratings (0: no use).
  static int32_t ScoreIndex(const TTdbSortDef& Def, const std::vector<TTdbFieldRating>& Ratings);
  // The chosen index slot, or 255 for none. Candidate receives the
  // definition built from the best rated columns (null when none).
  static int16_t FindBestIndex(TTdbRelation& Relation, const TTdbColumnDefs& Columns,
                               int16_t TableLevel, std::vector<TTdbFieldRating> Ratings,
                               bool AutoCreate, int32_t* Score = nullptr);

 private:
  std::shared_ptr<TTdbConditionContext> FContext;
  std::u16string FSource;
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;
  uint32_t FOptions = 0;
  bool FPrepared = false;
};

// Builds SQL conditions (syntax tesTdbSQL) for the cursors of a session; the
// engine's own condition language is not available here (reason 187).
class TTdbSqlConditionFactory : public TTdbConditionFactory {
 public:
  std::unique_ptr<TTdbCondition> CreateCondition(std::shared_ptr<TTdbConditionContext> Context,
                                                 const std::u16string& Text,
                                                 TTdbExpressionSyntax Syntax,
                                                 uint32_t Options) override;
};

// Parses Text as a search condition; ESqlParser / ETdbSqlUnexpectedToken on
// failure.
std::unique_ptr<TTdbSearchCondition> ParseSqlCondition(const std::u16string& Text,
                                                       bool LocalFormats);

}  // namespace tdb
