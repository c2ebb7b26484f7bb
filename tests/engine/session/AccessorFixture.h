#pragma once
// A stored table for the accessor tests: a record id, a name, a number with
// an index on it, a memo and a blob column.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/TdbAccessor.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace acc {

using namespace tdb;

enum Field : int16_t { fId = 1, fName, fNum, fNotiz, fBild };

// With BPlus the record id is named "_XXX": the table keeps its records in a
// B+ data file, numbered by their ids.
inline TTdbColumnDefs Columns(bool BPlus = false) {
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(BPlus ? u"_XXX" : u"Id",
                           TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  defs.Add(CreateColumnDef(u"Num", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
  defs.Add(CreateStringColumnDef(u"Notiz", tctMemo, INT32_MAX, false, u"", 6, 0));
  defs.Add(CreateColumnDef(u"Bild", TTdbDataType::GetBinaryType(tctBlob, false, 0, 6), 0));
  return defs;
}

// A folder with table "t"; Open gives a table object of this process on it.
struct Folder {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;

  explicit Folder(int64_t ConnectionId = 1) {
    Session.LastError = &Err;
    Session.SessionName = u"test";
    Session.ConnectionId = ConnectionId;
  }
  std::u16string Path() const { return plat::FromUtf8(Dir.File("t")); }

  // Creates the table with index "ByNum" on Num; it stays open exclusively.
  std::unique_ptr<TTdbBaseTable> Create(bool BPlus = false) {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(Path());
    t->SetLevel(6);
    t->SetCapacity(100000);
    t->ColumnDefs() = Columns(BPlus);
    EXPECT_EQ(t->NewFile(&Fs, {}, {}, {}), 0) << plat::ToUtf8(Err.FLastErrorMsg);
    EXPECT_GE(t->CreateUserIndex(u"ByNum", u"Num", false), 0) << plat::ToUtf8(Err.FLastErrorMsg);
    return t;
  }
  // Opens the existing table shared (all write rights).
  std::unique_ptr<TTdbBaseTable> OpenShared() {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(Path());
    t->SetRights(0x000F);
    if (t->Open(false) < 0 || t->Setup(false) < 0) return nullptr;
    return t;
  }
};

inline int16_t ByNum(TTdbBaseTable& T) { return T.GetIndexNo(u"ByNum"); }

// Appends a record with a drawn id, the name and the number.
inline int32_t AddRecord(TTdbBaseTable& T, int32_t Num, const std::u16string& Name = u"") {
  std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
  EXPECT_EQ(T.InitRecord(rec.data(), true), 0);
  T.SetInt32(rec.data(), fNum, Num, false);
  T.SetWideString(rec.data(), fName,
                  Name.empty() ? u"r" + plat::FromUtf8(std::to_string(Num)) : Name, false);
  return T.AppendRecord(rec.data());
}

inline int32_t NumOf(TTdbBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
  if (T.ReadRecord(RecNo, rec.data()) < 0) return INT32_MIN;
  int32_t v = 0;
  T.GetInt32(rec.data(), fNum, v);
  return v;
}

// A condition over one accessor's current record, for filters and record
// sets; it may name an index range for SetBestAccess.
class TestCondition : public TTdbCondition, public TTdbIndexBoundsSource {
 public:
  using Predicate = std::function<bool(TTdbAccessor&)>;
  TestCondition(TTdbAccessor& A, Predicate P) : FAccessor(&A), FPredicate(std::move(P)) {}

  const std::u16string& GetSource() const override { return FSource; }
  TTdbExpressionSyntax GetSyntax() const override { return tesTdbSQL; }
  void Prepare(int16_t, uint32_t) override {}
  void Unprepare() override {}
  bool IsPrepared() const override { return true; }
  std::unique_ptr<TTdbCondition> Clone() const override {
    return std::make_unique<TestCondition>(*this);
  }
  bool Evaluate() override {
    ++Evaluations;
    return FPredicate(*FAccessor);
  }
  bool Evaluate(int16_t, uint8_t*) override { return Evaluate(); }
  bool FindBestIndexAndBounds(TTdbRelation&, int16_t& IndexNo, std::vector<uint8_t>& Lower,
                              std::vector<uint8_t>& Upper) override {
    if (BestIndex < 0) return false;
    IndexNo = BestIndex;
    Lower = BestLower;
    Upper = BestUpper;
    return true;
  }

  int Evaluations = 0;
  int16_t BestIndex = -1;
  std::vector<uint8_t> BestLower, BestUpper;

 private:
  TTdbAccessor* FAccessor;
  Predicate FPredicate;
  std::u16string FSource = u"test";
};

}  // namespace acc
