#pragma once
// A database folder with tables written through the stored-table layer, and
// sessions of the handle interface opened on it.
//
// Table columns: 1 Id (RecordId), 2 Name (String(30)), 3 Notiz (Memo),
// 4 Bild (Blob), 5 Text (WideMemo); optionally the index "ByName" on Name.
// Record i (1-based) is named "r" + i, zero-padded to five digits, so that
// name order is record order.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace tabletest {

using namespace tdb;

inline std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

inline std::u16string RecordName(int32_t I) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "r%05d", static_cast<int>(I));
  return U(buf);
}

struct TableSpec {
  TableSpec(std::string N, int32_t R = 0, bool I = false, std::u16string K = {})
      : Name(std::move(N)), Records(R), WithIndex(I), Key(std::move(K)) {}
  std::string Name;
  int32_t Records;
  bool WithIndex;      // the index "ByName" on Name
  std::u16string Key;  // non-empty: the table is encrypted with it
  // Non-empty: a sixth column "Eltern" links to this table; record i points
  // at record id (i - 1) % 3 + 1 there.
  std::string LinkTo;
  // Non-empty: the index specification records are identified by (the
  // record-id index), e.g. "Name".
  std::u16string IdSpec;
};

inline TTdbColumnDefs Columns() {
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  defs.Add(CreateStringColumnDef(u"Notiz", tctMemo, INT32_MAX, false, u"", 6, 0));
  defs.Add(CreateColumnDef(u"Bild", TTdbDataType::GetBinaryType(tctBlob, false, 0, 6), 0));
  defs.Add(CreateStringColumnDef(u"Text", tctWideMemo, INT32_MAX, false, u"", 6, 0));
  return defs;
}

// Sets the Name column of a record buffer of the table.
inline void SetName(const TTdbColumnDefs& C, uint8_t* Rec, const std::u16string& Name) {
  TTdbDataValue v;
  C[1]->SetReference(v, Rec);
  C[1]->DataType->SetWideString(v, Name);
}

inline std::u16string GetName(const TTdbColumnDefs& C, uint8_t* Rec) {
  TTdbDataValue v;
  C[1]->SetReference(v, Rec);
  return C[1]->DataType->GetWideString(v);
}

// A folder holding tables; sessions open it as a directory database.
class Database {
 public:
  Database() { FErr.FLastErrorCode = 0; }
  std::u16string Location() const {
    return U(FDir.Str()) + std::u16string(1, plat::PathSeparator());
  }
  std::string Path(const std::string& Name) const { return FDir.File(Name); }

  // Writes a new table as Spec asks.
  void MakeTable(const TableSpec& Spec) {
    TdwOSFileSystem fs;
    TTdbTableSession session;
    session.LastError = &FErr;
    session.SessionName = u"maker";
    TTdbBaseTable t(session);
    t.SetFileSystem(&fs);
    t.SetFileName(U(FDir.File(Spec.Name + ".dat")));
    t.SetLevel(6);
    t.SetCapacity(100000);
    if (!Spec.Key.empty()) t.SetKey(emBlowfish, Spec.Key);
    t.ColumnDefs() = Columns();
    if (!Spec.IdSpec.empty())
      dynamic_cast<TTdbRecordIdColumnDef&>(*t.ColumnDefs()[0]).IndexSpec = Spec.IdSpec;
    if (!Spec.LinkTo.empty()) {
      auto link = CreateColumnDef(u"Eltern", TTdbDataType::GetDataType(tctLink, false, 6), 0);
      static_cast<TTdbAdlColumnDef&>(*link).LinkedTable = U(Spec.LinkTo);
      t.ColumnDefs().Add(std::move(link));
    }
    ASSERT_EQ(t.NewFile(&fs, {}, {}, {}), 0) << plat::ToUtf8(FErr.FLastErrorMsg);
    if (Spec.WithIndex) {
      ASSERT_GE(t.CreateIndex(u"ByName", u"Name", false), 0);
    }
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    for (int32_t i = 1; i <= Spec.Records; ++i) {
      ASSERT_EQ(t.InitRecord(rec.data(), true), 0);
      SetName(t.Columns(), rec.data(), RecordName(i));
      if (!Spec.LinkTo.empty()) t.SetLink(rec.data(), 6, (i - 1) % 3 + 1, false);
      ASSERT_EQ(t.AppendRecord(rec.data()), i);
    }
    t.Close();
  }

 private:
  tdbtest::TempDir FDir;
  TTdbLastErrorRecord FErr;
};

// A session of the interface, deleted at the end whatever happens.
class Session {
 public:
  Session() : FHdl(TdbCreateSession(u"")) {}
  ~Session() {
    if (FHdl > 0) TdbSessDelete(FHdl);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  int16_t Hdl() const { return FHdl; }
  int16_t Open(const Database& Db) {
    return TdbSessOpenDb(FHdl, Db.Location().c_str(), u"", u"", 4096, 0);
  }
  // The session's last reason (positive), and its text.
  int16_t LastReason(std::u16string* Msg = nullptr) const {
    int16_t code = 0;
    char16_t buf[512];
    TdbSessGetLastError(FHdl, &code, buf, 511);
    if (Msg) *Msg = buf;
    return static_cast<int16_t>(-code);
  }
  int16_t OpenTable(const std::string& Name, const std::u16string& Key = u"",
                    uint16_t Rights = kTdbRightsAll) {
    const std::u16string n = U(Name);
    return TdbSessOpenTable(FHdl, n.c_str(), Key.c_str(), Rights, true, false);
  }

 private:
  int16_t FHdl;
};

// A table handle deleted at the end.
class Table {
 public:
  Table(int16_t RltnHdl, const char16_t* Name = u"test") : FHdl(TdbTableCreate(RltnHdl, Name)) {}
  ~Table() {
    if (FHdl > 0) TdbTableDelete(FHdl);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  int32_t Hdl() const { return FHdl; }
  int32_t Release() {
    const int32_t h = FHdl;
    FHdl = 0;
    return h;
  }

 private:
  int32_t FHdl;
};

}  // namespace tabletest
