#pragma once
// A folder of stored tables for the base-table tests: a table with a record
// id, a name, a memo and a blob column, records written through the table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace basetable {

using namespace tdb;

inline std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// Columns: Id (RecordId), Name (String(30)), with Memo: Notiz (Memo) and
// Bild (Blob).
inline TTdbColumnDefs StandardColumns(int16_t Level, bool WithMemo = true) {
  const bool old = Level <= 4;
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, Level), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", Level, 0));
  if (WithMemo) {
    defs.Add(CreateStringColumnDef(u"Notiz", tctMemo, INT32_MAX, old, u"", Level,
                                   old ? cdoNullable : 0));
    defs.Add(CreateColumnDef(u"Bild", TTdbDataType::GetBinaryType(tctBlob, old, 0, Level),
                             old ? cdoNullable : 0));
  }
  return defs;
}

struct Folder {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;

  Folder() {
    Session.LastError = &Err;
    Session.SessionName = u"test";
  }
  std::u16string Path(const std::string& Name) const { return U(Dir.File(Name)); }

  // A new table, open (exclusive rights) and set up.
  std::unique_ptr<TTdbBaseTable> Create(const std::string& Name, int16_t Level,
                                        bool WithMemo = true, TTdbKeyDefs Keys = {}) {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(Path(Name));
    t->SetLevel(Level);
    t->SetCapacity(1000);
    t->ColumnDefs() = StandardColumns(Level, WithMemo);
    EXPECT_EQ(t->NewFile(&Fs, {}, Keys, {}), 0) << plat::ToUtf8(Err.FLastErrorMsg);
    return t;
  }
  // Opens with the rights given; null with Result set on failure.
  std::unique_ptr<TTdbBaseTable> Open(const std::string& Name, uint16_t Rights = 0x000F,
                                      bool Force = false, int16_t* Result = nullptr) {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(Path(Name));
    t->SetRights(Rights);
    int16_t r = t->Open(Force);
    if (r == 0) r = t->Setup(Force);
    if (Result) *Result = r;
    if (r < 0) return nullptr;
    return t;
  }
};

// Appends a record named Name with a drawn id and, when the table has them,
// a memo and a blob value.
inline int32_t AddRecord(TTdbBaseTable& T, const std::u16string& Name,
                         const std::string& BlobBytes = {}) {
  std::vector<uint8_t> rec(T.RecordSize());
  EXPECT_EQ(T.InitRecord(rec.data(), true), 0);
  const TTdbColumnDefs& c = T.Columns();
  TTdbDataValue v;
  c[1]->SetReference(v, rec.data());
  c[1]->DataType->SetWideString(v, Name);
  if (T.Blob() && !BlobBytes.empty()) {
    const int32_t b =
        T.Blob()->WriteData(0, BlobBytes.data(), static_cast<int32_t>(BlobBytes.size()));
    EXPECT_GT(b, 0);
    c[3]->SetReference(v, rec.data());
    c[3]->DataType->SetInteger(v, b);
  }
  if (T.Memo() && !BlobBytes.empty()) {
    const int32_t b = T.Memo()->WriteString(0, BlobBytes);
    EXPECT_GT(b, 0);
    c[2]->SetReference(v, rec.data());
    c[2]->DataType->SetInteger(v, b);
  }
  return T.AppendRecord(rec.data());
}

inline std::u16string NameOf(TTdbBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> rec(T.RecordSize());
  if (T.ReadRecord(RecNo, rec.data()) < 0) return u"<unreadable>";
  TTdbDataValue v;
  T.Columns()[1]->SetReference(v, rec.data());
  return T.Columns()[1]->DataType->GetWideString(v);
}

inline int32_t IdOf(TTdbBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> rec(T.RecordSize());
  if (T.ReadRecord(RecNo, rec.data()) < 0) return -1;
  TTdbDataValue v;
  T.Columns()[0]->SetReference(v, rec.data());
  return static_cast<int32_t>(T.Columns()[0]->DataType->GetInteger(v));
}

// The record numbers of an index in key order.
inline std::vector<int32_t> Walk(TTdbIndexFile& F) {
  std::vector<int32_t> out;
  std::vector<uint8_t> key = F.CreateLongIndexInfo();
  for (int16_t r = F.Erster_Index(key.data()); r == 0 && out.size() < 100000;
       r = F.Naechster_Index(key.data()))
    out.push_back(GetDateiVerweis(key.data()));
  return out;
}

// The same for index slot No of T, opened first as any user would.
inline std::vector<int32_t> WalkIndex(TTdbBaseTable& T, int16_t No) {
  if (!T.GetIndexLayout(No)) return {-1};
  return Walk(*T.IndexFile(No));
}

}  // namespace basetable
