#pragma once
// Stand-ins for the table-handle operations of the engine interface that the
// components call, until the cursor layer provides them. Each stand-in
// answers as the interface does for a session without that table: no
// relation, no table handle. Removed when the real operations arrive.
#include <cstdint>

#include "engine/session/TdbInterface.h"

namespace tdb {

// What TdbSessGetDbInfo reports of an open database.
struct TTdbDbInfo {
  int16_t ManagementLevel = 0;
  uint8_t EncryptionMethod = 1;  // temNone
};

// One column of a table (the interface's 4612-byte record).
struct TTdbFieldSpec {
  int16_t No;
  char16_t Name[41];
  uint8_t Options;
  char16_t RangeOrFormula[256];
  char16_t SelectOrLink[2001];
  int16_t FldType;
  int32_t Param;
  int16_t InternalPosition;
  int16_t InternalSize;
};

struct TTdbTableInfo {
  char16_t FileName[256];
  int16_t Level;
  char16_t Language[41];
  uint8_t EncryptionMethod;
  int32_t Capacity;
};

using TTdbTableCallback = void (*)(int16_t SessHdl, int32_t TableHdl, int32_t DeletedRecordNo,
                                   int32_t MovedRecordNo);

int16_t TdbSessGetDbInfo(int16_t SessHdl, TTdbDbInfo* DbInfo);
int16_t TdbSessFindRltnHdl(int16_t SessHdl, const char16_t* Name);
int16_t TdbSessOpenTable(int16_t SessHdl, const char16_t* TableName, const char16_t* Key,
                         uint16_t Rights, bool WithRelTables, bool Force);
int16_t TdbSessCloseUnneededTables(int16_t SessHdl);
int32_t TdbSessGetTableNames(int16_t SessHdl, char16_t* Names, int32_t MaxLen);
int16_t TdbRltnActivateEditLocks(int16_t RltnHdl, bool Active);
int16_t TdbRltnGetTableInfo(int16_t RltnHdl, TTdbTableInfo* Info);
int32_t TdbTableCreate(int16_t RltnHdl, const char16_t* Name);
int16_t TdbTableDelete(int32_t TableHdl);
int32_t TdbTableGetRecordCount(int32_t TableHdl);
int32_t TdbTableFirst(int32_t TableHdl);
int32_t TdbTableLast(int32_t TableHdl);
int32_t TdbTableMoveBy(int32_t TableHdl, int32_t Delta);
int16_t TdbTableGetRecord(int32_t TableHdl, uint8_t* Buffer, int32_t RecBufSize, int32_t* CurRecno);
int16_t TdbTableSetRecord(int32_t TableHdl, const uint8_t* Buffer, int32_t RecBufSize);
int32_t TdbTableGetRecNo(int32_t TableHdl);
int32_t TdbTableSetRecNo(int32_t TableHdl, int32_t RecNo);
int16_t TdbTableGetNumFields(int32_t TableHdl);
int16_t TdbTableGetFieldSpecs(int32_t TableHdl, TTdbFieldSpec* FieldSpecs);
int16_t TdbTableGetRecordSize(int32_t TableHdl);
int16_t TdbTableGetRltnVersion(int32_t TableHdl);
int16_t TdbTableCanModify(int32_t TableHdl);
int16_t TdbTableSetChangeCallback(int32_t TableHdl, TTdbTableCallback Callback);
int16_t TdbTableIsSequenced(int32_t TableHdl);
int32_t TdbTableGetSequenceNo(int32_t TableHdl);
int32_t TdbTableSetSequenceNo(int32_t TableHdl, int32_t SequenceNo);
int16_t TdbTableSetIndex(int32_t TableHdl, const char16_t* IndexName, bool Reverse);
int16_t TdbTableEdit(int32_t TableHdl);
int16_t TdbTableEditConfirm(int32_t TableHdl);
int16_t TdbTableEditCancel(int32_t TableHdl);
int16_t TdbTableAppend(int32_t TableHdl);
int16_t TdbTableAppendDuplicate(int32_t TableHdl);
int16_t TdbTableAppendConfirm(int32_t TableHdl);
int16_t TdbTableAppendCancel(int32_t TableHdl);
int16_t TdbTableDeleteRecord(int32_t TableHdl);

}  // namespace tdb
