#pragma once
// A level-6 table "personen" kept in a B+ data file for the tool tests: a
// record id "_XXX", a number and a wide text, so that a few dozen records
// build a tree of height 3 or more; records 1..Records with every seventh
// deleted again, and an index by Nr.
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"

namespace bplustool {

// Empty text, or what failed.
inline std::string WriteTable(const std::string& Dir, int Records,
                              tdb::TdwEncryptionMethod Method = tdb::emNone,
                              const std::u16string& Key = u"") {
  using namespace tdb;
  TdwOSFileSystem fs;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.SessionName = u"writer";
  TTdbBaseTable t(session);
  t.SetFileSystem(&fs);
  t.SetFileName(plat::FromUtf8(Dir + "/personen.tdbt"));
  t.SetLevel(6);
  t.SetCapacity(1000);
  if (Method != emNone) t.SetKey(Method, Key);
  t.ColumnDefs().Add(CreateColumnDef(u"_XXX", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  t.ColumnDefs().Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
  t.ColumnDefs().Add(CreateStringColumnDef(u"Name", tctString, 900, false, u"", 6, 0));
  if (t.NewFile(&fs, {}, {}, {}) != 0) return "create: " + plat::ToUtf8(err.FLastErrorMsg);
  if (t.CreateUserIndex(u"ByNr", u"Nr", false) < 0) return "index";
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  for (int i = 1; i <= Records; ++i) {
    if (t.InitRecord(rec.data(), true) < 0) return "init";
    t.SetInt32(rec.data(), 2, i * 10, false);
    TTdbDataValue v;
    t.Columns()[2]->SetReference(v, rec.data());
    t.Columns()[2]->DataType->SetWideString(v, u"Fall " + plat::FromUtf8(std::to_string(i)));
    if (t.AppendRecord(rec.data()) != i) return "append: " + plat::ToUtf8(err.FLastErrorMsg);
  }
  for (int i = 7; i <= Records; i += 7)
    if (t.DeleteRecord(rec.data(), i) < 0) return "delete: " + plat::ToUtf8(err.FLastErrorMsg);
  if (t.Flush() < 0) return "flush";
  t.Close();
  return {};
}

}  // namespace bplustool
