// SQL calculations: what they compute and how they refuse, and calculated
// indexes of stored tables that are built from them and kept current.
#include "engine/sql/TdbSqlCalculation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/index/TdbIndexKeys.h"
#include "engine/sql/TdbSqlParser.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
std::string Utf8(const std::u16string& S) { return plat::ToUtf8(S); }

// Three nullable columns at the given level: two LongInt, a and b, and a String of width 10, s.
TTdbColumnDefs Columns(int16_t Level) {
  TTdbColumnDefs d;
  d.Add(CreateColumnDef(u"a", TTdbDataType::GetDataType(tctLongInt, true, Level), cdoNullable));
  d.Add(CreateColumnDef(u"b", TTdbDataType::GetDataType(tctLongInt, true, Level), cdoNullable));
  d.Add(CreateStringColumnDef(u"s", tctString, 10, true, u"", Level, cdoNullable));
  return d;
}

// A stored table whose session compiles index expressions as SQL.
struct StoredTable {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;
  std::unique_ptr<TTdbBaseTable> T;
  int16_t Level;

  explicit StoredTable(int16_t L) : Level(L) {
    // Err receives the messages of failing table calls, which the assertions below print.
    Session.LastError = &Err;
    Session.SessionName = u"test";
    Session.ConnectionId = 1;
    // The table asks this factory for a compiler when it must cut keys from an index expression;
    // the last test clears it.
    Session.MakeIndexCompiler =
        [](TTdbRelation& R) -> std::unique_ptr<TTdbIndexExpressionCompiler> {
      return TTdbSqlIndexCompiler::ForRelation(R);
    };
    T = Make();
    T->ColumnDefs() = Columns(Level);
    EXPECT_EQ(T->NewFile(&Fs, {}, {}, {}), 0) << Utf8(Err.FLastErrorMsg);
  }
  // Used both when the table is created and when it is reopened, so both objects name the same
  // file, level and relation index 3. That 3 is the relation the calculations are prepared and
  // computed for.
  std::unique_ptr<TTdbBaseTable> Make() {
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(U(Dir.File("t")));
    t->SetLevel(Level);
    t->SetCapacity(1000);
    t->SetRltnIdx(3);
    return t;
  }
  // The old object is closed before a new one opens the same file. Open and then Setup must both
  // return 0. No column definitions are set here.
  void Reopen() {
    T->Close();
    T = Make();
    T->SetRights(kTdbNewTableRights);
    ASSERT_EQ(T->Open(false), 0) << Utf8(Err.FLastErrorMsg);
    ASSERT_EQ(T->Setup(false), 0) << Utf8(Err.FLastErrorMsg);
  }
  // Only builds a record and appends nothing; the tests also use it as the old image for replace
  // and delete. SetInt32 counts columns from 1, while Columns()[2] counts from 0, so both name the
  // third column, s.
  std::vector<uint8_t> Record(int32_t A, int32_t B, const char16_t* S) {
    std::vector<uint8_t> rec(static_cast<size_t>(T->RecordSize()));
    EXPECT_EQ(T->InitRecord(rec.data(), false), 0);
    T->SetInt32(rec.data(), 1, A, false);
    T->SetInt32(rec.data(), 2, B, false);
    TTdbDataValue v;
    const TTdbColumnDef& c = *T->Columns()[2];
    c.SetReference(v, rec.data());
    c.DataType->SetWideString(v, S);
    return rec;
  }
  int32_t Append(int32_t A, int32_t B, const char16_t* S) {
    auto rec = Record(A, B, S);
    return T->AppendRecord(rec.data());
  }
  // The values of column a of the records in the order of index IndexNo.
  std::vector<int32_t> InIndexOrder(int16_t IndexNo) {
    std::vector<int32_t> out;
    EXPECT_EQ(T->EnsureIndexOpen(IndexNo), 0) << Utf8(Err.FLastErrorMsg);
    TTdbIndexFile* f = T->IndexFile(IndexNo);
    std::vector<uint8_t> key = f->CreateLongIndexInfo();
    std::vector<uint8_t> rec(static_cast<size_t>(T->RecordSize()));
    for (int16_t r = f->Erster_Index(key.data()); r == 0; r = f->Naechster_Index(key.data())) {
      EXPECT_EQ(T->ReadRecord(GetDateiVerweis(key.data()), rec.data()), 0);
      int32_t a = 0;
      T->GetInt32(rec.data(), 1, a);
      out.push_back(a);
    }
    // The count must equal ItemCount, so an entry the walk skipped would show.
    EXPECT_EQ(static_cast<int32_t>(out.size()), f->ItemCount());
    return out;
  }
  void ExpectCheckClean() {
    std::vector<TTdbCheckFinding> found;
    ASSERT_EQ(T->Check(found), 0);
    // Check returning 0 is not enough: each finding it reports is a failure.
    for (const auto& f : found) ADD_FAILURE() << Utf8(f.Object) << ": " << Utf8(f.Text);
  }
};

TEST(SqlCalculation, ComputesOnALentRecordAndConvertsToAForcedType) {
  StoredTable s(6);
  auto calc = TTdbSqlIndexCompiler::ForRelation(*s.T)->Compile(u"a * 10 - b + 1", 6, tesTdbSQL);
  calc->Prepare(99, 0);  // a context of one table serves any number
  ASSERT_TRUE(calc->IsPrepared());
  EXPECT_EQ(calc->GetResultType()->FColumnType, tctInt64);
  auto rec = s.Record(4, 3, u"x");
  TTdbDataValue v;
  // With a = 4 and b = 3: 4 * 10 - 3 + 1 = 38.
  calc->Calculate(3, rec.data(), v);
  EXPECT_EQ(calc->GetResultType()->GetInteger(v), 38);

  auto* sql = static_cast<TTdbSqlCalculation*>(calc.get());
  const TTdbDataType* text = TTdbDataType::GetStringType(tctString, true, 20, u"", 6);
  // The same calculation now converts its result to a string type, so 38 comes back as the text
  // "38".
  sql->ForceResultType(text);
  calc->Calculate(3, rec.data(), v);
  EXPECT_EQ(Utf8(text->ConvertToString(v)), "38");

  auto copy = calc->Clone();
  copy->Prepare(3, 0);
  EXPECT_TRUE(copy->IsSame(*calc));
  // a * 10 - (b + 1) gives 36 for the same record and counts as a different calculation.
  auto other = TTdbSqlIndexCompiler::ForRelation(*s.T)->Compile(u"a * 10 - (b + 1)", 6, tesTdbSQL);
  other->Prepare(3, 0);
  EXPECT_FALSE(other->IsSame(*calc));
}

TEST(SqlCalculation, TextsThatDoNotReadOrFitAreRefused) {
  StoredTable s(6);
  auto compiler = TTdbSqlIndexCompiler::ForRelation(*s.T);
  struct Case {
    const char16_t* Text;
    int16_t Reason;
    bool AtCompile;
  } cases[] = {
      {u"1 2", 56, true},  // a calculation must end with the text
      {u"a +", 56, true},
      {u"x * 2", 50, false},  // the column is looked up when prepared
      {u"s * 2", 44, false},
      {u"UPPER(a)", 44, false},  // a function given an argument it cannot take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    try {
      // A case refused at Compile jumps to the catch before the EXPECT_FALSE. Any other case must
      // compile, and then Prepare must throw, or ADD_FAILURE is reached.
      auto calc = compiler->Compile(c.Text, 6, tesTdbSQL);
      EXPECT_FALSE(c.AtCompile);
      calc->Prepare(3, 0);
      ADD_FAILURE() << "prepared";
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, c.Reason) << Utf8(e.Message());
    }
  }
  // The SQL compiler refuses a text of the tesTdbPL language.
  EXPECT_THROW(compiler->Compile(u"a * 2", 5, tesTdbPL), ETdbEngine);
}

// The index is built from the records there are, follows appends, replaces
// and deletes (the last record moving into the hole), and opens again with
// the table; every step leaves Check clean.
TEST(SqlCalculatedIndex, IsBuiltAndKeptCurrentAtLevels5And6) {
  for (int16_t level : {int16_t(5), int16_t(6)}) {
    SCOPED_TRACE(level);
    StoredTable s(level);
    // Keys of b * 10 - a for these three records: 89, 8 and 47, so the index order is 2, 3, 1.
    ASSERT_GT(s.Append(1, 9, u"c"), 0);
    ASSERT_GT(s.Append(2, 1, u"a"), 0);
    ASSERT_GT(s.Append(3, 5, u"b"), 0);
    // Keys b * 10 - a: 89, 8, 47.
    const int16_t byExpr = s.T->CreateUserIndex(u"ByExpr", u"(b * 10 - a)", false);
    ASSERT_GE(byExpr, 0) << Utf8(s.Err.FLastErrorMsg);
    // Keys "cx", "ax" and "bx" also sort as 2, 3, 1.
    const int16_t byText = s.T->CreateUserIndex(u"ByText", u"(s || 'x')", false);
    ASSERT_GE(byText, 0) << Utf8(s.Err.FLastErrorMsg);
    EXPECT_EQ(s.InIndexOrder(byExpr), (std::vector<int32_t>{2, 3, 1}));
    EXPECT_EQ(s.InIndexOrder(byText), (std::vector<int32_t>{2, 3, 1}));
    // The key size depends on the level, as these two sums expect.
    EXPECT_EQ(s.T->IndexFile(byExpr)->IndexDef()->FSize, level == 6 ? 4 + 9 : 4 + 256);

    ASSERT_GT(s.Append(4, 0, u"d"), 0);  // key -4
    EXPECT_EQ(s.InIndexOrder(byExpr), (std::vector<int32_t>{4, 2, 3, 1}));
    auto old = s.Record(1, 9, u"c");
    auto now = s.Record(1, 2, u"e");  // key 19
    // The new key is 19, between 8 and 47, so record 1 moves from last to third. Its text becomes
    // "ex", which sorts after "dx".
    ASSERT_EQ(s.T->ReplaceRecord(now.data(), old.data(), {}, 1), 0) << Utf8(s.Err.FLastErrorMsg);
    EXPECT_EQ(s.InIndexOrder(byExpr), (std::vector<int32_t>{4, 2, 1, 3}));
    EXPECT_EQ(s.InIndexOrder(byText), (std::vector<int32_t>{2, 3, 4, 1}));
    auto gone = s.Record(2, 1, u"a");
    // Deleting the record with key 8 leaves -4, 19, 47.
    ASSERT_EQ(s.T->DeleteRecord(gone.data(), 2), 0) << Utf8(s.Err.FLastErrorMsg);
    EXPECT_EQ(s.InIndexOrder(byExpr), (std::vector<int32_t>{4, 1, 3}));
    s.ExpectCheckClean();

    s.Reopen();
    EXPECT_EQ(s.InIndexOrder(byExpr), (std::vector<int32_t>{4, 1, 3}));
    ASSERT_GT(s.Append(5, 5, u"a"), 0);  // key 45
    EXPECT_EQ(s.InIndexOrder(byExpr), (std::vector<int32_t>{4, 1, 5, 3}));
    // The text order is now "ax" (5), "bx" (3), "dx" (4), "ex" (1).
    EXPECT_EQ(s.InIndexOrder(byText), (std::vector<int32_t>{5, 3, 4, 1}));
    s.ExpectCheckClean();
  }
}

// A session without the SQL layer cannot cut the keys: the index is refused
// instead of being filled with wrong ones.
TEST(SqlCalculatedIndex, WithoutACompilerTheTableRefusesTheIndex) {
  StoredTable s(6);
  ASSERT_GT(s.Append(1, 2, u"a"), 0);
  // The index is created while the compiler is still set. Only opening it after the reopen meets
  // the missing factory.
  const int16_t no = s.T->CreateUserIndex(u"ByExpr", u"(a + b)", false);
  ASSERT_GE(no, 0);
  s.Session.MakeIndexCompiler = nullptr;
  s.Reopen();
  EXPECT_LT(s.T->EnsureIndexOpen(no), 0);
}

}  // namespace
