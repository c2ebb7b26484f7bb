// SQL conditions, the choice of an index for them, and the condition
// factory. The contract is in TdbSqlCondition.h.
#include "engine/sql/TdbSqlCondition.h"

#include <algorithm>
#include <cfloat>

#include "engine/index/TdbIndexFile.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/sql/TdbSqlParser.h"
#include "engine/storage/TdbCommon.h"
#include "platform/Text.h"

namespace tdb {

// A fresh parser is built for each call, so no parse state carries over from one text to the next;
// its errors leave this function unchanged.
std::unique_ptr<TTdbSearchCondition> ParseSqlCondition(const std::u16string& Text,
                                                       bool LocalFormats) {
  TSqlParser p;
  p.FStatementText = Text;
  p.FAllowLocalFormats = LocalFormats;
  return p.ParseCondition();
}

// The tree is built only by Prepare; until then the condition is unprepared and EvaluateTruth
// throws.
TTdbSqlCondition::TTdbSqlCondition(std::shared_ptr<TTdbConditionContext> Context,
                                   std::u16string Source)
    : FContext(std::move(Context)), FSource(std::move(Source)) {}

// When SearchCondition is null the source is empty, which Prepare treats as blank and so true. The
// object still starts unprepared, and Prepare parses FSource again and replaces the given tree.
TTdbSqlCondition::TTdbSqlCondition(std::shared_ptr<TTdbConditionContext> Context,
                                   std::unique_ptr<TTdbSearchCondition> SearchCondition)
    : FContext(std::move(Context)),
      FSource(SearchCondition ? SearchCondition->GetSqlText() : u""),
      FSearchCondition(std::move(SearchCondition)) {}

// The primary table is stored in the shared context before preparing, so every condition sharing
// that context sees the change.
void TTdbSqlCondition::Prepare(int16_t RltnIdx, uint32_t Options) {
  FContext->FPrimaryRltnIdx = RltnIdx;
  Prepare(Options);
}

void TTdbSqlCondition::Prepare(uint32_t Options) {
  // Cleared first so that a parse or prepare failure below leaves the condition unprepared, and
  // EvaluateTruth then refuses to run.
  FPrepared = false;
  FOptions = Options;
  // An empty text or one made only of spaces, tabs and line breaks means no condition: no tree is
  // kept and evaluation yields true.
  const bool blank = std::all_of(FSource.begin(), FSource.end(), [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
  });
  if (blank) {
    FSearchCondition.reset();
    FPrepared = true;
    return;
  }
  try {
    FSearchCondition = ParseSqlCondition(FSource, (Options & tpoLocalFormats) != 0);
  } catch (const ESqlParser& e) {
    // Where the text went wrong belongs to the message: the caller may only
    // show this one line.
    const std::u16string where = u" at line " + plat::FromUtf8(std::to_string(e.FErrorLineNo)) +
                                 u", column " + plat::FromUtf8(std::to_string(e.FErrorCharNo));
    throw ETdbEngine(25, e.Message() + where);
  }
  // Optimize runs before Prepare, so typing works on the rewritten tree rather than the parsed
  // one.
  FSearchCondition->Optimize();
  TTdbPrepareScope scope{FContext.get(), Options};
  FSearchCondition->Prepare(scope);
  FPrepared = true;
}

// Drops the tree but keeps FSource, so a later Prepare can rebuild it.
void TTdbSqlCondition::Unprepare() {
  FPrepared = false;
  FSearchCondition.reset();
}

// The copy reparses the source instead of copying the tree, and shares the context. It is prepared
// with the same options only when this one is, and the context's primary table is left as it is.
std::unique_ptr<TTdbCondition> TTdbSqlCondition::Clone() const {
  auto c = std::make_unique<TTdbSqlCondition>(FContext, FSource);
  if (FPrepared) c->Prepare(FOptions);
  return c;
}

// Throws reason 7 with the source text when unprepared. A blank condition (no tree) is true for
// any record. Read is handed on to the tree's evaluation.
TTdbTruth TTdbSqlCondition::EvaluateTruth(TTdbRltnSet* Read) {
  if (!FPrepared) throw ETdbEngine(7, FSource);
  if (!FSearchCondition) return ttTrue;
  return FSearchCondition->Evaluate(Read);
}

// Unknown counts as false, the same as false itself.
bool TTdbSqlCondition::Evaluate() { return EvaluateTruth() == ttTrue; }

// Lends RecBuffer as the record of table RltnIdx for one evaluation. The previous lent record is
// put back on both the normal and the exception path, so later evaluations see the old record. A
// table that the context does not know falls back to the current records.
bool TTdbSqlCondition::Evaluate(int16_t RltnIdx, uint8_t* RecBuffer) {
  TTdbConditionSource* s = FContext->Find(RltnIdx);
  if (!s) return Evaluate();
  const uint8_t* before = s->LentRecord;
  s->LentRecord = RecBuffer;
  try {
    const bool r = Evaluate();
    s->LentRecord = before;
    return r;
  } catch (...) {
    s->LentRecord = before;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Rating

namespace {

// Turns NOT of a comparison into the opposite comparison, e.g. NOT a < 5 rates as a >= 5.
// Operators with no opposite here give tcoNone, which RateTerm skips.
TTdbComparisonOperator Negated(TTdbComparisonOperator Op) {
  switch (Op) {
    case tcoIsNull:
      return tcoIsNotNull;
    case tcoIsNotNull:
      return tcoIsNull;
    case tcoEqual:
      return tcoUnequal;
    case tcoUnequal:
      return tcoEqual;
    case tcoLess:
      return tcoGreaterOrEqual;
    case tcoGreaterOrEqual:
      return tcoLess;
    case tcoLessOrEqual:
      return tcoGreater;
    case tcoGreater:
      return tcoLessOrEqual;
    default:
      return tcoNone;
  }
}

// Gives the operator as seen from the other side, used when the constant stands on the left: 5 < a
// is rated as a > 5. Equality kinds are symmetric and stay unchanged. Anything else gives tcoNone,
// which RateComparison ignores.
TTdbComparisonOperator Mirrored(TTdbComparisonOperator Op) {
  switch (Op) {
    case tcoLess:
      return tcoGreater;
    case tcoGreater:
      return tcoLess;
    case tcoLessOrEqual:
      return tcoGreaterOrEqual;
    case tcoGreaterOrEqual:
      return tcoLessOrEqual;
    case tcoEqual:
    case tcoEqualNull:
    case tcoUnequal:
      return Op;
    default:
      return tcoNone;
  }
}

// The column of table RltnIdx that E is alone, or null.
TTdbSimpleFactor* ColumnOf(const TTdbExpression* E, int16_t RltnIdx) {
  // Null when E is not a single factor, is not a column, or is a column of another table.
  if (!E) return nullptr;
  TTdbSimpleFactor* f = E->SingleFactor();
  if (!f || f->FType != sftColumn || !f->FSource || f->FSource->RltnIdx != RltnIdx) return nullptr;
  return f;
}

// True for a constant expression other than a lone NULL literal; only such values can become fixed
// index bounds.
bool IsConstantNotNull(const TTdbExpression* E) {
  if (!E || !E->GetIsConstant()) return false;
  TTdbSimpleFactor* f = E->SingleFactor();
  return !(f && f->IsNullLiteral());
}

// Whether the index order of Column serves comparisons made with Options:
// texts compared ignoring case need an index that ignores case too.
bool OrderServes(const TTdbColumnDef& Column, uint32_t Options, bool Prefix) {
  // Non-text columns always serve. With tpoCaseInsensitive, a case-sensitive text column is
  // refused, because its order does not match comparisons that ignore case.
  auto* s = dynamic_cast<const TTdbStringType*>(Column.DataType);
  if (!s) return true;
  if ((Options & tpoCaseInsensitive) && (s->FStrCmpOptions & scoCaseSensitive)) return false;
  // A prefix keeps its words together only in the built-in collation.
  return !Prefix || s->FLocaleId == 0;
}

// Keeps at most one constant rating per field; entries with a JoinedRltnIdx are passed over.
// Example: a >= 1 adds rating 2 with only a lower bound. A later a <= 9 has only an upper bound,
// so it joins that entry, which becomes rating 3 with both bounds. Otherwise a strictly higher
// rating replaces the rating and both bounds, and an equal or lower one is dropped.
void AddRating(std::vector<TTdbFieldRating>& Ratings, int16_t FieldNo, int16_t Rating,
               TTdbExpression* Lower, TTdbExpression* Upper) {
  for (TTdbFieldRating& r : Ratings) {
    if (r.FieldNo != FieldNo || r.JoinedRltnIdx != 0) continue;
    // A lower bound joining an upper one (or the reverse) makes a range.
    const bool joins = (Lower && !Upper && r.UpperBound && !r.LowerBound) ||
                       (Upper && !Lower && r.LowerBound && !r.UpperBound);
    if (joins && r.Rating < 3) {
      r.Rating = 3;
      if (Lower) r.LowerBound = Lower;
      if (Upper) r.UpperBound = Upper;
    } else if (Rating > r.Rating) {
      r.Rating = Rating;
      r.LowerBound = Lower;
      r.UpperBound = Upper;
    }
    return;
  }
  TTdbFieldRating n;
  n.FieldNo = FieldNo;
  n.Rating = Rating;
  n.LowerBound = Lower;
  n.UpperBound = Upper;
  Ratings.push_back(n);
}

void RateComparison(TTdbSimpleFactor& Column, TTdbComparisonOperator Op, TTdbExpression* Value,
                    uint32_t Options, std::vector<TTdbFieldRating>& Ratings) {
  // FFieldNo is one-based, hence the -1. A column whose type cannot be indexed, or whose order
  // does not match the options, adds no rating.
  const TTdbColumnDef& c = *Column.FSource->Columns->Get(Column.FFieldNo - 1);
  if (!CanIndexColumnType(c.ColumnType()) || !OrderServes(c, Options, false)) return;
  // Equality pins both bounds to Value (rating 4). Inclusive sides rate 2 and strict sides rate 1,
  // and each sets only the bound on its own side.
  switch (Op) {
    case tcoEqual:
    case tcoEqualNull:
      AddRating(Ratings, Column.FFieldNo, 4, Value, Value);
      break;
    case tcoLessOrEqual:
      AddRating(Ratings, Column.FFieldNo, 2, nullptr, Value);
      break;
    case tcoGreaterOrEqual:
      AddRating(Ratings, Column.FFieldNo, 2, Value, nullptr);
      break;
    case tcoLess:
      AddRating(Ratings, Column.FFieldNo, 1, nullptr, Value);
      break;
    case tcoGreater:
      AddRating(Ratings, Column.FFieldNo, 1, Value, nullptr);
      break;
    default:
      break;
  }
}

void RateTerm(TTdbBooleanTerm& Term, int16_t RltnIdx, uint32_t Options,
              std::vector<TTdbFieldRating>& Ratings) {
  // Walks the AND chain of the term. Each link's factor is rated on its own, and the ratings
  // accumulate in Ratings.
  for (TTdbBooleanTerm* t = &Term; t; t = t->FBooleanTerm.get()) {
    TTdbBooleanFactor& f = *t->FBooleanFactor;
    // A parenthesised condition counts only when it is not negated and has no OR at its top, so
    // its own AND chain restricts the same records.
    if (f.FSearchCondition) {
      if (!f.FIsNot && !f.FSearchCondition->HasOr())
        RateTerm(*f.FSearchCondition->FBooleanTerm, RltnIdx, Options, Ratings);
      continue;
    }
    TTdbComparisonOperator op = f.FComparisonOperator;
    // BETWEEN with constant, non-null ends rates as two sides: FExpressionRightEx as the lower
    // bound and FExpressionRight as the upper. AddRating joins them into a range of rating 3. NOT
    // BETWEEN rates nothing.
    if (op == tcoBetween) {
      TTdbSimpleFactor* col = ColumnOf(f.FExpressionLeft.get(), RltnIdx);
      if (f.FIsNot || !col || !IsConstantNotNull(f.FExpressionRightEx.get()) ||
          !IsConstantNotNull(f.FExpressionRight.get()))
        continue;
      RateComparison(*col, tcoGreaterOrEqual, f.FExpressionRightEx.get(), Options, Ratings);
      RateComparison(*col, tcoLessOrEqual, f.FExpressionRight.get(), Options, Ratings);
      continue;
    }
    // LIKE qualifies only with a literal pattern that starts with a fixed character and has no
    // escape character, on a column whose type folds case. Example: 'ab%' qualifies and '%ab' does
    // not. The pattern itself is stored as both bounds, and FindBestIndexAndBounds turns it into a
    // prefix range.
    if (op == tcoLike) {
      TTdbSimpleFactor* col = ColumnOf(f.FExpressionLeft.get(), RltnIdx);
      TTdbSimpleFactor* pat = f.FExpressionRight ? f.FExpressionRight->SingleFactor() : nullptr;
      if (f.FIsNot || !col || !pat || pat->FType != sftLiteral || pat->IsNullLiteral()) continue;
      const std::u16string& p = pat->FColumnNameOrLiteral;
      if (p.empty() || p[0] == u'%' || p[0] == u'_' || f.FLikeEscapeChar) continue;
      const TTdbColumnDef& c = *col->FSource->Columns->Get(col->FFieldNo - 1);
      if (!CanIndexColumnType(c.ColumnType()) || !OrderServes(c, Options, true)) continue;
      // LIKE folds case where the collation does; the index must too.
      if (auto* s = dynamic_cast<const TTdbStringType*>(c.DataType);
          !s || (s->FStrCmpOptions & scoCaseSensitive))
        continue;
      AddRating(Ratings, col->FFieldNo, 3, f.FExpressionRight.get(), f.FExpressionRight.get());
      continue;
    }
    // Negation is applied before the sides are checked, so NOT a <> 3 rates like a = 3.
    if (f.FIsNot) op = Negated(op);
    if (op == tcoNone) continue;
    // Rates a column on the left with a constant on the right, or a constant on the left with a
    // non-text column on the right (mirrored). A comparison between two columns or two expressions
    // rates nothing.
    if (TTdbSimpleFactor* col = ColumnOf(f.FExpressionLeft.get(), RltnIdx);
        col && IsConstantNotNull(f.FExpressionRight.get())) {
      RateComparison(*col, op, f.FExpressionRight.get(), Options, Ratings);
    } else if (TTdbSimpleFactor* col2 = ColumnOf(f.FExpressionRight.get(), RltnIdx);
               col2 && IsConstantNotNull(f.FExpressionLeft.get()) && !col2->FDataType->IsText()) {
      // A text constant on the left compares in its own collation, which
      // need not be the index's.
      RateComparison(*col2, Mirrored(op), f.FExpressionLeft.get(), Options, Ratings);
    }
  }
}

}  // namespace

// With OR at the top, the AND chain no longer restricts every accepted record, so no ratings are
// given.
void TTdbSqlCondition::CalculateFieldRatings(TTdbSearchCondition& Condition, int16_t RltnIdx,
                                             uint32_t Options,
                                             std::vector<TTdbFieldRating>& Ratings) {
  if (Condition.HasOr()) return;
  RateTerm(*Condition.FBooleanTerm, RltnIdx, Options, Ratings);
}

int32_t TTdbSqlCondition::ScoreIndex(const TTdbSortDef& Def,
                                     const std::vector<TTdbFieldRating>& Ratings) {
  // Calculated index definitions never score.
  if (Def.IsCalculated) return 0;
  // Descending levels would need their bounds exchanged and their nulls
  // placed; such indexes are left to the walk without a range.
  for (int16_t i = 0; i < Def.LevelCount; ++i)
    if (Def.Items[static_cast<size_t>(i)].Descending) return 0;
  // Levels weigh 100, 50, 25, 12, 6, 3 and 1, and the loop stops when the weight reaches 0. The
  // first level without a rating ends the sum. Example: an index on $3,$5 with ratings 4 and 2
  // scores 4*100 + 2*50 = 500, while an index whose first column is unrated scores 0.
  int32_t score = 0, weight = 100;
  for (int16_t i = 0; i < Def.LevelCount && weight > 0; ++i, weight /= 2) {
    const int16_t col = Def.Items[static_cast<size_t>(i)].ColumnNo;
    auto r = std::find_if(Ratings.begin(), Ratings.end(),
                          [&](const TTdbFieldRating& R) { return R.FieldNo == col; });
    if (r == Ratings.end()) break;
    score += r->Rating * weight;
  }
  return score;
}

int16_t TTdbSqlCondition::FindBestIndex(TTdbRelation& Relation, const TTdbColumnDefs& Columns,
                                        int16_t TableLevel, std::vector<TTdbFieldRating> Ratings,
                                        bool AutoCreate, int32_t* Score) {
  // Score reports 0 unless an index is found.
  if (Score) *Score = 0;
  // Stable sort with the highest rating first; ties keep the order in which the condition rated
  // them.
  std::stable_sort(
      Ratings.begin(), Ratings.end(),
      [](const TTdbFieldRating& A, const TTdbFieldRating& B) { return A.Rating > B.Rating; });
  // Builds a definition text from at most two of the best rated indexable columns, e.g. "$3,$5"
  // for fields 3 and 5.
  std::u16string spec;
  int levels = 0;
  for (const TTdbFieldRating& r : Ratings) {
    if (levels == 2) break;
    if (!CanIndexColumnType(Columns.Get(r.FieldNo - 1)->ColumnType())) continue;
    spec += (levels++ ? u",$" : u"$") + plat::FromUtf8(std::to_string(r.FieldNo));
  }
  // With no indexable rated column, 255 means no index.
  if (!levels) return 255;
  TTdbIndexDefContext ctx;
  ctx.Columns = &Columns;
  ctx.TableLevel = TableLevel;
  std::unique_ptr<TTdbSortDef> candidate;
  if (CalcIndexDefinition(ctx, spec, false, candidate) < 0 || !candidate) return 255;
  // An existing index must score more than half of what this ideal definition would score.
  // Example: an ideal of 500 sets the bar at 250. An index on $3 alone (400) is then taken, while
  // one on $5 alone (200) is not.
  int32_t best = ScoreIndex(*candidate, Ratings) / 2;
  int16_t choice = 255;
  // Every slot is tried and opened if needed; slots that fail to open or have no definition are
  // skipped. A later slot must beat the current best strictly, so among equal scores the first
  // slot wins.
  for (int16_t i = 0; i < Relation.IndexSlotCount(); ++i) {
    if (!Relation.IndexFile(i) || Relation.EnsureIndexOpen(i) < 0) continue;
    TTdbIndexFile* f = Relation.IndexFile(i);
    if (!f || !f->IndexDef()) continue;
    const int32_t s = ScoreIndex(*f->IndexDef(), Ratings);
    if (s > best) {
      best = s;
      choice = i;
    }
  }
  if (choice != 255) {
    if (Score) *Score = best;
    return best >= 1 ? choice : 255;
  }
  // An index is created only when no existing one beats the bar, auto-creation is allowed and the
  // relation is writable.
  if (!AutoCreate || Relation.ReadOnly()) return 255;
  bool reverse = false;
  // The created index must match the candidate exactly; a result in reverse order is refused. Its
  // score is the candidate's full score, not half.
  const int16_t made =
      Relation.FindIndex(*candidate, tifoExact | tifoCreate | tifoNoReverse, reverse);
  if (made < 0 || reverse) return 255;
  if (Score) *Score = ScoreIndex(*candidate, Ratings);
  return made;
}

namespace {

// Writes the bound E (converted to the column's type) into Rec; false when
// the value does not survive the conversion unchanged, so that no bound
// narrower than the condition is used.
bool WriteBound(TTdbExpression* E, const TTdbColumnDef& C, uint8_t* Rec) {
  // E is calculated without a record, which is why only constant bounds are rated. A null or empty
  // value, a failing conversion, or a converted value that compares unequal to the original gives
  // false. The caller then falls back to the column's lowest or highest key, which widens the
  // range.
  try {
    TTdbDataValue v;
    E->Calculate(v, nullptr);
    const TTdbDataType& from = *E->FDataType;
    if (v.IsEmpty() || from.IsNull(v)) return false;
    TTdbDataValue to;
    TTdbDataType::Convert(v, to, from, *C.DataType, false);
    if (TTdbDataType::Compare(to, v, *C.DataType, from, 0) != tcrEqual) return false;
    TTdbDataValue slot;
    C.SetReference(slot, Rec);
    C.DataType->Assign(slot, to);
    return true;
  } catch (const ETdbEngine&) {
    return false;
  }
}

// The lowest key a column can have in an index: null where keys keep it.
void WriteLowest(const TTdbColumnDef& C, uint8_t* Rec, int16_t TableLevel) {
  TTdbDataValue slot;
  C.SetReference(slot, Rec);
  // Null is written as the lowest key when the column is nullable and either the table level is 4
  // or higher or its type has no null byte; otherwise the type's minimum is written. Float columns
  // use -DBL_MAX instead of the type's minimum.
  if (C.IsNullable() && (TableLevel >= 4 || !C.DataType->GetHasNullByte())) {
    C.DataType->SetNull(slot);
    return;
  }
  TTdbDataValue v;
  if (C.ColumnType() == tctFloat)
    C.DataType->SetDouble(v, -DBL_MAX);
  else
    C.DataType->GetMinimum(v);
  C.DataType->Assign(slot, v);
}

void WriteHighest(const TTdbColumnDef& C, uint8_t* Rec) {
  TTdbDataValue slot, v;
  C.SetReference(slot, Rec);
  // Float columns use DBL_MAX instead of the type's maximum.
  if (C.ColumnType() == tctFloat)
    C.DataType->SetDouble(v, DBL_MAX);
  else
    C.DataType->GetMaximum(v);
  C.DataType->Assign(slot, v);
}

// The fixed start of a LIKE pattern (up to its first wildcard).
std::u16string LikePrefix(const std::u16string& P, char16_t Escape) {
  // Stops at the first unescaped % or _. Example: "ab%c" gives "ab", and with Escape '\' the
  // pattern "a\%b%" gives "a%b". An escape as the last character is kept as an ordinary character,
  // and Escape 0 means no escape character.
  std::u16string s;
  for (size_t i = 0; i < P.size(); ++i) {
    if (Escape && P[i] == Escape && i + 1 < P.size()) {
      s += P[++i];
      continue;
    }
    if (P[i] == u'%' || P[i] == u'_') break;
    s += P[i];
  }
  return s;
}

}  // namespace

bool TTdbSqlCondition::FindBestIndexAndBounds(TTdbRelation& Relation, int16_t& IndexNo,
                                              std::vector<uint8_t>& Lower,
                                              std::vector<uint8_t>& Upper) {
  // IndexNo stays 255 on every false return.
  IndexNo = 255;
  if (!FPrepared || !FSearchCondition) return false;
  TTdbConditionSource* src = nullptr;
  // Finds the source for Relation among the context's tables; when several refer to it, the last
  // one is used.
  for (const auto& s : FContext->FSources)
    if (s->Relation == &Relation) src = s.get();
  if (!src) return false;
  std::vector<TTdbFieldRating> ratings;
  CalculateFieldRatings(*FSearchCondition, src->RltnIdx, FOptions, ratings);
  if (ratings.empty()) return false;
  const int16_t no = FindBestIndex(Relation, *src->Columns, src->TableLevel, ratings,
                                   FContext->FAutoCreateIndexes);
  if (no == 255) return false;
  TTdbIndexFile* f = Relation.IndexFile(no);
  if (!f || !f->IndexDef()) return false;
  const TTdbSortDef& def = *f->IndexDef();
  // Both key records start as initialised records of the relation, and each index level then
  // writes its column into them.
  std::vector<uint8_t> lo(static_cast<size_t>(Relation.RecordSize()), 0), hi(lo);
  Relation.InitRecord(lo.data(), false);
  Relation.InitRecord(hi.data(), false);
  // Levels are filled in index order. A level with no rating or an unusable bound takes the
  // column's lowest and highest values, so the range stays at least as wide as the condition.
  for (int16_t i = 0; i < def.LevelCount; ++i) {
    const int16_t col = def.Items[static_cast<size_t>(i)].ColumnNo;
    const TTdbColumnDef& c = *src->Columns->Get(col - 1);
    auto r = std::find_if(ratings.begin(), ratings.end(),
                          [&](const TTdbFieldRating& R) { return R.FieldNo == col; });
    bool haveLo = false, haveHi = false;
    if (r != ratings.end()) {
      // A LIKE pattern bounds by its fixed prefix.
      TTdbSimpleFactor* pat =
          r->LowerBound && r->LowerBound == r->UpperBound ? r->LowerBound->SingleFactor() : nullptr;
      bool isLike = false;
      if (pat && pat->FType == sftLiteral && c.DataType->IsText()) {
        const std::u16string& text = pat->FColumnNameOrLiteral;
        isLike = text.find_first_of(u"%_") != std::u16string::npos;
      }
      if (isLike) {
        // The prefix is taken with no escape character, since RateTerm rates no pattern that has
        // one.
        const std::u16string prefix = LikePrefix(pat->FColumnNameOrLiteral, 0);
        auto pe = TTdbExpression::CreateLiteral(prefix, tctWideString);
        TTdbPrepareScope scope{FContext.get(), FOptions};
        pe->Prepare(scope);
        haveLo = WriteBound(pe.get(), c, lo.data());
        // The highest text that begins with the prefix.
        TTdbDataValue mx;
        c.DataType->GetMaximum(mx);
        std::u16string top = c.DataType->GetWideString(mx);
        if (top.size() > prefix.size()) {
          auto ue =
              TTdbExpression::CreateLiteral(prefix + top.substr(prefix.size()), tctWideString);
          ue->Prepare(scope);
          haveHi = WriteBound(ue.get(), c, hi.data());
        }
      } else {
        // Other ratings use their own bounds; a one-sided rating leaves the other side at the
        // column's extreme.
        if (r->LowerBound) haveLo = WriteBound(r->LowerBound, c, lo.data());
        if (r->UpperBound) haveHi = WriteBound(r->UpperBound, c, hi.data());
      }
    }
    if (!haveLo) WriteLowest(c, lo.data(), src->TableLevel);
    if (!haveHi) WriteHighest(c, hi.data());
  }
  // Lower and Upper are sized by the index file and then filled as index entries from the two
  // records. If either entry fails, the result is false and IndexNo stays 255.
  Lower = f->CreateLongIndexInfo();
  Upper = f->CreateLongIndexInfo();
  if (Relation.CalcIndexEntry(lo.data(), no, 1, Lower.data()) < 0 ||
      Relation.CalcIndexEntry(hi.data(), no, INT32_MAX, Upper.data()) < 0)
    return false;
  IndexNo = no;
  return true;
}

// ---------------------------------------------------------------------------
// Factory

std::unique_ptr<TTdbCondition> TTdbSqlConditionFactory::CreateCondition(
    std::shared_ptr<TTdbConditionContext> Context, const std::u16string& Text,
    TTdbExpressionSyntax Syntax, uint32_t Options) {
  // Only SQL syntax is built; any other syntax gives reason 187.
  if (Syntax != tesTdbSQL) throw ETdbEngine(187, u"conditions in the engine's own language");
  // Read before Context is moved into the condition, after which the pointer is empty.
  const int16_t primary = Context->FPrimaryRltnIdx;
  auto c = std::make_unique<TTdbSqlCondition>(std::move(Context), Text);
  // Preparing here makes parse errors surface from CreateCondition as reason 25.
  c->Prepare(primary, Options);
  return c;
}

}  // namespace tdb
