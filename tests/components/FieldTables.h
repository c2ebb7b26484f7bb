#pragma once
// Tables for the field tests of the table dataset, made by the engine's
// catalog in a fresh directory database: "Person" (record ids 1..3 named
// Anna, Bert, Carl; the record-id index is keyed by Name) and, at a given
// level, "Alles" with one column of every stored type, its Link column
// pointing into Person. Header only.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/TdbDataSet.h"
#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbInterface.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace fieldtest {

using namespace tdb;
using namespace tdb::ds;

inline std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// Nullable where the level lets the type be.
inline bool CanBeNull(int16_t Type, int16_t Level) {
  return Type != tctRecordId && (Level >= 4 || (Type != tctString && Type != tctWideString));
}

inline std::unique_ptr<TTdbColumnDef> Column(const std::u16string& Name,
                                             const tdb::TTdbDataType* Type, int16_t Level) {
  const bool nullable = CanBeNull(Type->FColumnType, Level);
  return CreateColumnDef(Name, Type, nullable ? cdoNullable : 0);
}

inline std::unique_ptr<TTdbColumnDef> Adl(const std::u16string& Name, int16_t Type,
                                          const std::u16string& Target, int16_t Level) {
  auto c = Column(Name, tdb::TTdbDataType::GetDataType(Type, true, Level), Level);
  static_cast<TTdbAdlColumnDef&>(*c).LinkedTable = Target;
  return c;
}

// The columns of Alles at Level, in this order; level 2 tables have no
// types above 15 (LongInt, DateTime, WideString, WideMemo, Int64, Guid).
inline void AllesColumns(TTdbColumnDefs& All, int16_t L) {
  using T = tdb::TTdbDataType;
  struct Filter {
    TTdbColumnDefs& Defs;
    int16_t Level;
    void Add(std::unique_ptr<TTdbColumnDef> D) {
      if (Level > 2 || D->ColumnType() <= 15) Defs.Add(std::move(D));
    }
  } C{All, L};
  C.Add(CreateColumnDef(u"Id", T::GetDataType(tctRecordId, false, L), 0));
  C.Add(CreateStringColumnDef(u"S", tctString, 20, CanBeNull(tctString, L), u"", L,
                              CanBeNull(tctString, L) ? cdoNullable : 0));
  C.Add(CreateStringColumnDef(u"W", tctWideString, 20, CanBeNull(tctWideString, L), u"", L,
                              CanBeNull(tctWideString, L) ? cdoNullable : 0));
  C.Add(Column(u"I16", T::GetDataType(tctInt16, true, L), L));
  C.Add(Column(u"I32", T::GetDataType(tctLongInt, true, L), L));
  C.Add(Column(u"I64", T::GetDataType(tctInt64, true, L), L));
  C.Add(Column(u"F", T::GetFloatType(true, 2, L), L));
  C.Add(Column(u"By", T::GetDataType(tctByte, true, L), L));
  C.Add(Column(u"Bo", T::GetDataType(tctBoolean, true, L), L));
  C.Add(Column(u"D", T::GetDataType(tctDate, true, L), L));
  C.Add(Column(u"T2", T::GetDateTimeType(tctTime, true, 2, true, L), L));
  C.Add(Column(u"T4", T::GetDateTimeType(tctTime, true, 4, true, L), L));
  C.Add(Column(u"DT", T::GetDataType(tctDateTime, true, L), L));
  C.Add(Column(u"E", T::GetEnumType(u"Farbe", {u"rot", u"grün", u"blau"}, false, true, L), L));
  C.Add(Column(u"G", T::GetDataType(tctGuid, true, L), L));
  C.Add(CreateStringColumnDef(u"M", tctMemo, 0, true, u"", L, cdoNullable));
  C.Add(CreateStringColumnDef(u"WM", tctWideMemo, 0, true, u"", L, cdoNullable));
  C.Add(Column(u"Bl", T::GetBinaryType(tctBlob, true, 0, L), L));
  C.Add(Adl(u"L", tctLink, u"Person", L));
}

// A fresh database folder with Person; Db is connected to it.
class FieldFixture : public testing::Test {
 protected:
  void SetUp() override {
    Db.SetName(u"FieldDb");
    Db.SetLocation(U(Dir.Str()) + plat::PathSeparator());
    Db.Open();
    TTdbCreateTableArgs person;
    person.StoragePath = u"Person";
    person.ColumnDefs.Add(
        CreateColumnDef(u"Id", tdb::TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
    person.ColumnDefs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
    dynamic_cast<TTdbRecordIdColumnDef&>(*person.ColumnDefs[0]).IndexSpec = u"Name";
    ASSERT_EQ(Catalog().CreateTable(person), 0);
    auto p = Table(u"Person");
    p->Open();
    for (const char16_t* name : {u"Anna", u"Bert", u"Carl"}) {
      p->Append();
      p->FieldByName(u"Name")->SetAsString(name);
      p->Post();
    }
  }

  TTdbCatalog& Catalog() { return *TdbSessionCatalog(Db.Handle()); }

  // Makes a table of Columns at Level.
  void Make(const std::u16string& Name, int16_t Level,
            const std::function<void(TTdbColumnDefs&)>& Columns) {
    TTdbCreateTableArgs a;
    a.StoragePath = Name;
    a.Level = Level;
    Columns(a.ColumnDefs);
    ASSERT_EQ(Catalog().CreateTable(a), 0) << "level " << Level;
  }

  std::unique_ptr<TTdbTable> Table(const std::u16string& Name) {
    auto t = std::make_unique<TTdbTable>();
    t->SetName(u"T" + Name);
    t->SetDatabaseName(u"FieldDb");
    t->SetTableName(Name);
    return t;
  }

  // Closes everything, so that the next open reads the files afresh.
  void Reconnect() {
    Db.Close();
    Db.Open();
  }

  tdbtest::TempDir Dir;
  TTdbDatabase Db;
};

template <typename F>
std::string Raised(F&& Fn) {
  try {
    Fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace fieldtest
