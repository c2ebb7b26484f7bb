#pragma once
// Helpers shared by the source files of TTdbAccessor (TdbAccessor*.cpp);
// nothing outside them includes this header.
#include <cstdint>

#include "engine/index/TdbIndexFile.h"
#include "engine/session/TdbAccessor.h"
#include "engine/table/TdbBaseTable.h"

namespace tdb::accessor_parts {

inline bool IsContentColumn(int16_t T) { return T == tctMemo || T == tctBlob || T == tctWideMemo; }
// Columns without a value reference into the record.
inline bool HasNoReference(int16_t T) { return IsContentColumn(T) || T == tctRelation; }

// The stored table under a relation (views forward to their base), or null.
inline TTdbBaseTable* StoredTable(TTdbRelation& R) {
  TTdbRelation* r = &R;
  for (int depth = 0; depth < 16 && r; ++depth) {
    if (auto* t = dynamic_cast<TTdbBaseTable*>(r)) return t;
    auto* v = dynamic_cast<TTdbVirtualRelation*>(r);
    r = v ? &v->Base() : nullptr;
  }
  return nullptr;
}

// Resolves index layouts for the key routines through the relation.
class TRelationKeyHost : public TTdbIndexKeyHost {
 public:
  explicit TRelationKeyHost(TTdbRelation& R) : FRelation(R) {}
  int32_t LinkedRecordNo(int16_t LinkedRltnIdx, int32_t RecordId) override {
    TTdbBaseTable* t = StoredTable(FRelation);
    return t ? t->LinkedRecordNo(LinkedRltnIdx, RecordId) : 0;
  }
  const TTdbKeyLayout* GetIndexLayout(int16_t IndexNo) override {
    if (FRelation.EnsureIndexOpen(IndexNo) < 0) return nullptr;
    TTdbIndexFile* f = FRelation.IndexFile(IndexNo);
    return f ? f->Layout() : nullptr;
  }

 private:
  TTdbRelation& FRelation;
};

// Holds a table lock for a scope; Result is the request's.
class TReadLock {
 public:
  explicit TReadLock(TTdbRelation& R) : FRelation(R), FResult(R.BeginRead(true)) {}
  ~TReadLock() {
    if (FResult >= 0) FRelation.EndRead();
  }
  int16_t Result() const { return FResult; }

 private:
  TTdbRelation& FRelation;
  int16_t FResult;
};

class TUpgradeLock {
 public:
  explicit TUpgradeLock(TTdbRelation& R) : FRelation(R), FResult(R.BeginUpgrade(true)) {}
  ~TUpgradeLock() {
    if (FResult >= 0) FRelation.EndUpgrade();
  }
  int16_t Result() const { return FResult; }

 private:
  TTdbRelation& FRelation;
  int16_t FResult;
};

}  // namespace tdb::accessor_parts
