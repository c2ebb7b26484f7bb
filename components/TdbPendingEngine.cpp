/*
 * Defines the engine's table and relation operations with fixed results and no table access. Each
 * call on a table or relation handle returns -101, except the relation info and table create
 * calls, which return -17. Opening a table and finding a relation handle depend on whether
 * TdbLocalSession accepts the session: if it does they answer -1 and 0, and otherwise -105. None
 * of these results is positive, so any caller that needs a positive handle or a non-negative
 * result takes its failure path.
 */
#include "components/TdbPendingEngine.h"

namespace tdb {

int16_t TdbSessOpenTable(int16_t SessHdl, const char16_t*, const char16_t*, uint16_t, bool, bool) {
  return TdbLocalSession(SessHdl) ? -1 : -105;
}
int16_t TdbSessFindRltnHdl(int16_t SessHdl, const char16_t*) {
  return TdbLocalSession(SessHdl) ? 0 : -105;
}
int16_t TdbRltnGetTableInfo(int16_t, TTdbTableInfo*) { return -17; }
int32_t TdbTableCreate(int16_t, const char16_t*) { return -17; }
int16_t TdbTableGetRltnHdl(int32_t) { return -101; }
int16_t TdbTableDelete(int32_t) { return -101; }
int32_t TdbTableGetRecordCount(int32_t) { return -101; }
int32_t TdbTableFirst(int32_t) { return -101; }
int32_t TdbTableLast(int32_t) { return -101; }
int32_t TdbTableMoveBy(int32_t, int32_t) { return -101; }
int16_t TdbTableGetRecord(int32_t, uint8_t*, int32_t, int32_t*) { return -101; }
int16_t TdbTableSetRecord(int32_t, const uint8_t*, int32_t) { return -101; }
int32_t TdbTableGetRecNo(int32_t) { return -101; }
int32_t TdbTableSetRecNo(int32_t, int32_t) { return -101; }
int16_t TdbTableGetNumFields(int32_t) { return -101; }
int16_t TdbTableGetFieldSpecs(int32_t, TTdbFieldSpec*, int32_t) { return -101; }
int32_t TdbTableGetRecordSize(int32_t) { return -101; }
int16_t TdbTableCanModify(int32_t) { return -101; }
int16_t TdbTableSetChangeCallback(int32_t, TTdbTableCallback) { return -101; }
int16_t TdbTableIsSequenced(int32_t) { return -101; }
int32_t TdbTableGetSequenceNo(int32_t) { return -101; }
int32_t TdbTableSetSequenceNo(int32_t, int32_t) { return -101; }
int16_t TdbTableSetIndex(int32_t, const char16_t*, bool) { return -101; }
int16_t TdbTableEdit(int32_t) { return -101; }
int16_t TdbTableEditConfirm(int32_t) { return -101; }
int16_t TdbTableEditCancel(int32_t) { return -101; }
int16_t TdbTableAppend(int32_t) { return -101; }
int16_t TdbTableAppendDuplicate(int32_t) { return -101; }
int16_t TdbTableAppendConfirm(int32_t) { return -101; }
int16_t TdbTableAppendCancel(int32_t) { return -101; }
int16_t TdbTableDeleteRecord(int32_t) { return -101; }

}  // namespace tdb
