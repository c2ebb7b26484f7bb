#pragma once
// Data folders for the component and finder tests: a table "personen" of a
// given level, cipher and record count, written by the engine's own table
// layer as the product would. Header only: the tests that use it link the
// engine anyway.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace tdbtest {

// Columns: Nr (Int16), Name (String(30)). Records are numbered 1..Records and
// named "Fall <n>". Returns empty text, or the engine's message on failure.
// With Deleted, records of those numbers are deleted again; with BPlus (level
// 6) a record id "_XXX" leads the columns, which keeps the records in a B+
// data file, numbered by their ids.
inline std::string WritePersonen(const std::string& Folder, int16_t Level,
                                 tdb::TdwEncryptionMethod Method, const std::u16string& Key,
                                 int Records, const std::string& FileName = "personen.dat",
                                 bool BPlus = false, const std::vector<int>& Deleted = {}) {
  using namespace tdb;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(plat::FromUtf8(Folder)), ec);
  TdwOSFileSystem fs;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.SessionName = u"writer";
  TTdbBaseTable t(session);
  t.SetFileSystem(&fs);
  t.SetFileName(plat::FromUtf8(Folder) + plat::PathSeparator() + plat::FromUtf8(FileName));
  t.SetLevel(Level);
  t.SetCapacity(100000);
  if (Method != emNone) t.SetKey(Method, Key);
  if (BPlus)
    t.ColumnDefs().Add(
        CreateColumnDef(u"_XXX", TTdbDataType::GetDataType(tctRecordId, false, Level), 0));
  const int first = BPlus ? 1 : 0;
  t.ColumnDefs().Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctInt16, false, Level), 0));
  t.ColumnDefs().Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", Level, 0));
  if (t.NewFile(&fs, {}, {}, {}) != 0) return "create: " + plat::ToUtf8(err.FLastErrorMsg);
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  for (int i = 1; i <= Records; ++i) {
    if (t.InitRecord(rec.data(), true) < 0) return "init: " + plat::ToUtf8(err.FLastErrorMsg);
    TTdbDataValue v;
    const TTdbColumnDefs& c = t.Columns();
    c[first]->SetReference(v, rec.data());
    c[first]->DataType->SetInteger(v, i);
    c[first + 1]->SetReference(v, rec.data());
    c[first + 1]->DataType->SetWideString(v, u"Fall " + plat::FromUtf8(std::to_string(i)));
    if (t.AppendRecord(rec.data()) <= 0) return "append: " + plat::ToUtf8(err.FLastErrorMsg);
  }
  for (const int no : Deleted)
    if (t.DeleteRecord(rec.data(), no) < 0) return "delete: " + plat::ToUtf8(err.FLastErrorMsg);
  if (t.Flush() < 0) return "flush: " + plat::ToUtf8(err.FLastErrorMsg);
  t.Close();
  return {};
}

}  // namespace tdbtest
