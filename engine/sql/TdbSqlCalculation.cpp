// SQL calculations and the index expression compiler. The contract is in
// TdbSqlCalculation.h.
#include "engine/sql/TdbSqlCalculation.h"

#include <utility>

#include "engine/sql/TdbSqlParser.h"
#include "engine/storage/TdbCommon.h"

namespace tdb {

// Reads Text as one expression; ParseEnd after ParseExpression makes any text left after the
// expression an error, so "a + b c" is refused rather than read as "a + b".
std::unique_ptr<TTdbExpression> ParseSqlExpression(const std::u16string& Text) {
  TSqlParser p;
  p.FStatementText = Text;
  p.InitParsing();
  std::unique_ptr<TTdbExpression> e = p.ParseExpression();
  p.ParseEnd();
  return e;
}

TTdbSqlCalculation::TTdbSqlCalculation(std::shared_ptr<TTdbConditionContext> Context,
                                       std::u16string Source)
    : FContext(std::move(Context)), FSource(std::move(Source)) {}

void TTdbSqlCalculation::Prepare(int16_t RltnIdx, uint32_t Options) {
  if (FContext) {
    // When RltnIdx names no table of the context but the context holds exactly one source, that
    // source's index is used instead, so a one-table context accepts any index.
    if (!FContext->Find(RltnIdx) && FContext->FSources.size() == 1)
      RltnIdx = FContext->FSources[0]->RltnIdx;
    FContext->FPrimaryRltnIdx = RltnIdx;
  }
  Prepare(Options);
}

void TTdbSqlCalculation::Prepare(uint32_t Options) {
  // The old tree is dropped first, so a parse or typing error leaves the calculation unprepared
  // rather than keeping the earlier tree.
  Unprepare();
  std::unique_ptr<TTdbExpression> e = ParseSqlExpression(FSource);
  TTdbPrepareScope scope{FContext.get(), Options};
  e->Prepare(scope);
  if (!e->FDataType) throw ETdbEngine(144, FSource);
  FUsedRelations.reset();
  if (FContext)
    for (const auto& s : FContext->FSources)
      FUsedRelations.set(static_cast<size_t>(s->RltnIdx) & 255);
  // The tree's type replaces any type set earlier by ForceResultType, so a forced type has to be
  // set after Prepare.
  FResultType = e->FDataType;
  FExpression = std::move(e);
}

void TTdbSqlCalculation::Unprepare() {
  FExpression.reset();
  FResultType = nullptr;
}

std::unique_ptr<TTdbCalculation> TTdbSqlCalculation::Clone() const {
  // The copy shares the context and takes only the text, so it starts unprepared.
  return std::make_unique<TTdbSqlCalculation>(FContext, FSource);
}

bool TTdbSqlCalculation::IsSame(const TTdbCalculation& Other) const {
  auto* o = dynamic_cast<const TTdbSqlCalculation*>(&Other);
  if (!o) return false;
  if (FExpression && o->FExpression) return FExpression->IsSyntacticallyEqual(*o->FExpression);
  // Unprepared: compare what the texts read as.
  try {
    return ParseSqlExpression(FSource)->IsSyntacticallyEqual(*ParseSqlExpression(o->FSource));
  } catch (const ETdbEngine&) {
    // If either text does not parse, the calculations are the same only when their texts are equal
    // character for character.
    return FSource == o->FSource;
  }
}

void TTdbSqlCalculation::Calculate(TTdbDataValue& Result) {
  if (!FExpression) throw ETdbEngine(161, FSource);
  // Type pointers are compared: with no forced type the value goes straight into Result, otherwise
  // it is computed into scratch and converted.
  if (FResultType == FExpression->FDataType) {
    FExpression->Calculate(Result);
    return;
  }
  TTdbDataValue scratch;
  FExpression->Calculate(scratch);
  Result.InitValue();
  FResultType->ConvertFrom(Result, scratch, *FExpression->FDataType, true);
}

void TTdbSqlCalculation::Calculate(int16_t RltnIdx, uint8_t* RecBuffer, TTdbDataValue& Result) {
  TTdbConditionSource* s = FContext ? FContext->Find(RltnIdx) : nullptr;
  // An index the context does not know falls back to the primary table.
  if (!s && FContext) s = FContext->Find(FContext->FPrimaryRltnIdx);
  if (!s) {
    Calculate(Result);
    return;
  }
  // The earlier lent record is saved and put back on both the normal and the failing path, so
  // nested calls on the same source restore each other's buffer.
  const uint8_t* before = s->LentRecord;
  s->LentRecord = RecBuffer;
  try {
    Calculate(Result);
  } catch (...) {
    s->LentRecord = before;
    throw;
  }
  s->LentRecord = before;
}

TTdbSqlIndexCompiler::TTdbSqlIndexCompiler(std::shared_ptr<TTdbConditionContext> Context)
    : FContext(std::move(Context)) {}

std::unique_ptr<TTdbSqlIndexCompiler> TTdbSqlIndexCompiler::ForRelation(TTdbRelation& Relation) {
  auto ctx = std::make_shared<TTdbConditionContext>();
  auto src = std::make_unique<TTdbConditionSource>();
  src->RltnIdx = Relation.RltnIdx();
  src->Name = Relation.StdName();
  src->Columns = &Relation.Columns();
  src->TableLevel = Relation.TableLevel();
  src->Relation = &Relation;
  ctx->Add(std::move(src));
  ctx->FPrimaryRltnIdx = Relation.RltnIdx();
  return std::make_unique<TTdbSqlIndexCompiler>(std::move(ctx));
}

std::unique_ptr<TTdbCalculation> TTdbSqlIndexCompiler::Compile(const std::u16string& Source,
                                                               int16_t TableLevel,
                                                               TTdbExpressionSyntax Syntax) {
  (void)TableLevel;
  if (Syntax != tesTdbSQL) throw ETdbEngine(187, u"procedural expression \"" + Source + u"\"");
  // Parsed only to refuse bad text now; the tree is discarded and read again on Prepare.
  ParseSqlExpression(Source);  // a text that does not read is refused here
  return std::make_unique<TTdbSqlCalculation>(FContext, Source);
}

}  // namespace tdb
