/*
 * Supplies the default lookup by position, which walks from the smallest entry with FindNext until
 * it reaches the wanted one.
 */
#include "engine/index/TdbTreeBase.h"

namespace tdb {

TTdbTreeBase::~TTdbTreeBase() = default;

int16_t TTdbTreeBase::FindBySequenceNo(int32_t SequenceNo, void* Item, int32_t MaxSize) {
  if (SequenceNo < 1) return 1;
  int16_t r = FindFirst(Item, MaxSize);
  // Item serves as both input and output, so SequenceNo 3 takes FindFirst and then two FindNext
  // calls, and any failure stops the walk.
  for (int32_t i = 1; r == 0 && i < SequenceNo; ++i) r = FindNext(Item, Item, MaxSize);
  return r == 0 ? 0 : 1;
}

}  // namespace tdb
