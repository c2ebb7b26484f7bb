#pragma once
// What a condition of the expression layer sees of the open tables, and the
// factory through which the session builds conditions from text.
//
// A context names the tables a condition may read (sources), each with its
// columns and a way to reach its current record, and the session's choices
// that matter to conditions. The session layer fills a context from its
// catalog and accessors; a tool may fill one over a bare data file. The
// expression layer implements TTdbConditionFactory and never sees the
// session's own types.
//
// Thread safety: a context and the conditions built on it belong to the one
// thread that uses the session.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/TdbRelation.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

// One table a condition may read.
struct TTdbConditionSource {
  int16_t RltnIdx = 0;  // the table's catalog index (any number unique in the context)
  std::u16string Name;  // the table's name, for qualified column names
  const TTdbColumnDefs* Columns = nullptr;  // never null in use
  int16_t TableLevel = 6;
  // The relation behind the source: memo and blob values and the choice of
  // an index need it. Null for a source over bare records.
  TTdbRelation* Relation = nullptr;
  // The current record; null (or a null result) reads every column as null.
  std::function<const uint8_t*()> CurrentRecord;
  // A record lent for one evaluation (TTdbCondition::Evaluate(RltnIdx,
  // RecBuffer)); it hides CurrentRecord while set.
  const uint8_t* LentRecord = nullptr;
  // The table's next record id (CURRENTRECORDID reads it); unset reads 0.
  std::function<int32_t()> NextRecordId;

  const uint8_t* Record() const {
    if (LentRecord) return LentRecord;
    return CurrentRecord ? CurrentRecord() : nullptr;
  }
};

class TTdbConditionContext {
 public:
  std::vector<std::unique_ptr<TTdbConditionSource>> FSources;
  // The table a condition is prepared for (its filter's or search's table).
  int16_t FPrimaryRltnIdx = 0;
  // Whether a search may create a temporary index when no index serves it.
  bool FAutoCreateIndexes = false;

  TTdbConditionSource* Find(int16_t RltnIdx) const {
    for (const auto& s : FSources)
      if (s->RltnIdx == RltnIdx) return s.get();
    return nullptr;
  }
  TTdbConditionSource& Add(std::unique_ptr<TTdbConditionSource> Source) {
    FSources.push_back(std::move(Source));
    return *FSources.back();
  }
};

// Builds conditions from text for the cursors of a session (installed on the
// session). The engine's own condition language and SQL search conditions
// live in the expression layer, which implements this.
class TTdbConditionFactory {
 public:
  virtual ~TTdbConditionFactory() = default;
  // A condition for Text written in Syntax, prepared with Options
  // (TTdbPrepareOption bits) against Context's primary table and evaluated
  // on the current records of Context's sources; the condition keeps
  // Context. Raises ETdbEngine (or a compile error derived from it) when
  // the text does not compile or does not fit the table (187 for a syntax
  // the factory does not know).
  virtual std::unique_ptr<TTdbCondition> CreateCondition(
      std::shared_ptr<TTdbConditionContext> Context, const std::u16string& Text,
      TTdbExpressionSyntax Syntax, uint32_t Options) = 0;
};

}  // namespace tdb
