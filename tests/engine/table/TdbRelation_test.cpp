// Field access by number on a relation: text in and out by column type, the
// typed accessors' null rule, listeners, and a view forwarding to its base.
#include "engine/table/TdbRelation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

using namespace tdb;

namespace {

// Records kept in memory; enough of a relation to exercise field access and
// notification without files.
class MemoryRelation : public TTdbRelation {
 public:
  // The column definitions are put in place before ColumnsChanged is called, so whatever the base
  // class derives from them sees the final set.
  explicit MemoryRelation(TTdbColumnDefs Columns) {
    FColumnDefs = std::move(Columns);
    FStdName = u"mem";
    ColumnsChanged();
  }
  // LastError hands out this record, and the tests read the error code from it after a failure,
  // for example 55 when the returned result is -55.
  TTdbLastErrorRecord Err;
  // One byte vector per record, each RecordSize bytes long; record number N lives in Rows[N - 1]
  // because record numbers start at 1.
  std::vector<std::vector<uint8_t>> Rows;

  int16_t TableLevel() override { return 6; }
  bool Active() const override { return true; }
  TTdbLastErrorRecord* LastError() override { return &Err; }
  int32_t RecordSize() override { return FColumnDefs.GetRecordSize(); }
  int32_t RecordCount() override { return static_cast<int32_t>(Rows.size()); }
  // Zero-fills a record buffer, so an empty record holds zeros in every field; the bool argument
  // is not used.
  int16_t InitRecord(uint8_t* Buffer, bool) override {
    std::memset(Buffer, 0, static_cast<size_t>(RecordSize()));
    return 0;
  }
  // Only numbers from 1 to RecordCount are records; anything else fails through RelFail with 19,
  // which a caller sees as -19, as the view test expects for record 2 of one.
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
    if (RecNo < 1 || RecNo > RecordCount()) return RelFail(19, u"");
    std::memcpy(Buffer, Rows[RecNo - 1].data(), Rows[RecNo - 1].size());
    return 0;
  }
  // The new record's number is the new count, so the first append returns 1; the change notice
  // carries 0, which the listener tests log as "chg 0".
  int32_t AppendRecord(uint8_t* RecBuffer, const TTdbBlobDataList&) override {
    Rows.emplace_back(RecBuffer, RecBuffer + RecordSize());
    NotifyChanged(0);
    return RecordCount();
  }
  // The notice carries the replaced record's number, so replacing record 2 is heard as "chg 2".
  int16_t ReplaceRecord(uint8_t* RecBuffer, const uint8_t*, const TTdbBlobDataList&,
                        int32_t RecNo) override {
    if (RecNo < 1 || RecNo > RecordCount()) return RelFail(19, u"");
    Rows[RecNo - 1].assign(RecBuffer, RecBuffer + RecordSize());
    NotifyChanged(RecNo);
    return 0;
  }
  // The removed record is first copied out to the caller, then the last record moves into the
  // hole. The notice gives the deleted number and the number the moved record had, or 0 when the
  // deleted record was itself the last one: deleting 1 of 2 is "del 1 2", deleting the only record
  // is "del 1 0".
  int16_t DeleteRecord(uint8_t* RecBuffer, int32_t RecNo) override {
    if (RecNo < 1 || RecNo > RecordCount()) return RelFail(19, u"");
    std::memcpy(RecBuffer, Rows[RecNo - 1].data(), Rows[RecNo - 1].size());
    const int32_t last = RecordCount();
    Rows[RecNo - 1] = Rows.back();
    Rows.pop_back();
    NotifyDeleted(RecNo, RecNo == last ? 0 : last);
    return 0;
  }
  using TTdbRelation::AppendRecord;
  using TTdbRelation::DeleteRecord;
  using TTdbRelation::ReplaceRecord;
  // Navigation runs 1, 2, ..., RecordCount, and -19 marks that there is no such record, both on an
  // empty relation and past either end.
  int32_t GetFirstRecordNo() override { return Rows.empty() ? -19 : 1; }
  int32_t GetNextRecordNo(int32_t R) override { return R < RecordCount() ? R + 1 : -19; }
  int32_t GetPrevRecordNo(int32_t R) override { return R >= 2 ? R - 1 : -19; }
  int32_t GetLastRecordNo() override { return Rows.empty() ? -19 : RecordCount(); }
};

// Field numbers start at 1 and follow the column order that Columns() adds, so each enumerator is
// the column's number; GetColumnDef(0) has no column.
enum Field {
  fBool = 1,
  fDate,
  fInt16,
  fFloat2,
  fFloat,
  fEnum,
  fTime,
  fStamp,
  fString,
  fChar,
  fLong,
  fInt64,
  fGuid,
  fWide,
  fByte,
  fNullInt,
};

// Builds one column per Field enumerator, in the same order, all at level 6; only the last one, N,
// is nullable and so carries a presence byte.
TTdbColumnDefs Columns() {
  const int16_t L = 6;
  TTdbColumnDefs d;
  d.Add(CreateColumnDef(u"B", TTdbDataType::GetDataType(tctBoolean, false, L), 0));
  d.Add(CreateColumnDef(u"D", TTdbDataType::GetDataType(tctDate, false, L), 0));
  d.Add(CreateColumnDef(u"I", TTdbDataType::GetDataType(tctInt16, false, L), 0));
  d.Add(CreateColumnDef(u"F2", TTdbDataType::GetFloatType(false, 2, L), 0));
  d.Add(CreateColumnDef(u"F", TTdbDataType::GetFloatType(false, 0, L), 0));
  // Columns are indexed from 0 here while field numbers start at 1, hence fFloat - 1 selects
  // column F.
  static_cast<TTdbNumberColumnDef*>(d[fFloat - 1])->FScale = -1;  // no fixed scale
  // The enum's stored values follow the name order: stored value 1 reads as rot and 2 as gruen,
  // which the text cases and the nullable enum test rely on.
  d.Add(CreateColumnDef(
      u"E", TTdbDataType::GetEnumType(u"Farbe", {u"rot", u"gruen"}, false, false, L), 0));
  d.Add(CreateColumnDef(u"T", TTdbDataType::GetDateTimeType(tctTime, false, 4, false, L), 0));
  d.Add(CreateColumnDef(u"S", TTdbDataType::GetDataType(tctDateTime, false, L), 0));
  d.Add(CreateStringColumnDef(u"Name", tctString, 20, false, u"", L, 0));
  d.Add(CreateColumnDef(u"C", TTdbDataType::GetDataType(tctChar, false, L), 0));
  d.Add(CreateColumnDef(u"L", TTdbDataType::GetDataType(tctLongInt, false, L), 0));
  d.Add(CreateColumnDef(u"X", TTdbDataType::GetDataType(tctInt64, false, L), 0));
  d.Add(CreateColumnDef(u"G", TTdbDataType::GetDataType(tctGuid, false, L), 0));
  d.Add(CreateStringColumnDef(u"W", tctWideString, 10, false, u"", L, 0));
  d.Add(CreateColumnDef(u"Y", TTdbDataType::GetDataType(tctByte, false, L), 0));
  d.Add(CreateColumnDef(u"N", TTdbDataType::GetDataType(tctInt16, true, L), cdoNullable));
  return d;
}

// Each test gets its own relation and one record buffer, zeroed and sized by the relation's record
// size.
struct RelationTest : ::testing::Test {
  MemoryRelation R{Columns()};
  std::vector<uint8_t> Rec = std::vector<uint8_t>(static_cast<size_t>(R.RecordSize()), 0);
  // Reads a field as text and drops the getter's result, so a null field compares as an empty
  // string.
  std::string Text(int F) {
    std::string s;
    R.GetAsStringA(Rec.data(), F, s);
    return s;
  }
};

// Text in, stored value, text out.
struct TextCase {
  int Field;
  const char* In;
  const char* Out;
};
// Each row is stored into a freshly zeroed record and read back; Out is the text the type gives
// back, not necessarily the text that went in.
const TextCase kTexts[] = {
    {fBool, "Ja", "True"},
    {fBool, "True", "True"},
    {fBool, "ja", "False"},  // exact spelling only
    {fBool, "true", "False"},
    {fDate, "31.12.2020 23:00", "01.01.2021"},  // after noon: the next day
    {fDate, "31.12.2020 11:00", "31.12.2020"},
    {fDate, "2020-02-29", "29.02.2020"},
    {fInt16, "12.5", "13"},  // rounded
    {fInt16, "-7", "-7"},
    {fFloat2, "3.14159", "3.14"},
    {fFloat, "0.5", "0.5"},
    {fEnum, "gruen", "gruen"},
    {fEnum, "\x01", "rot"},  // the stored value itself
    {fTime, "01.01.2000 13:45:10.250", "13:45:10.250"},
    {fStamp, "24.12.2019_18:30", "24.12.2019_18:30:00.000"},
    {fString, "M\xfcller", "M\xfcller"},
    {fChar, "", " "},  // no text: a blank
    {fLong, "123456.4", "123456"},
    {fInt64, "-9000000000000", "-9000000000000"},
    {fGuid, "{01234567-89AB-CDEF-0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    {fWide, "gr\xfc\xdf", "gr\xfc\xdf"},
    {fByte, "255", "255"},
};

TEST_F(RelationTest, TextIsParsedAndWrittenByColumnType) {
  for (const TextCase& c : kTexts) {
    // Zeroing before each case keeps a value left by the previous case from showing through.
    std::fill(Rec.begin(), Rec.end(), 0);
    EXPECT_EQ(R.SetAsStringA(Rec.data(), c.Field, std::string(c.In)), 0)
        << "field " << c.Field << " text " << c.In;
    EXPECT_EQ(Text(c.Field), c.Out) << "field " << c.Field << " text " << c.In;
  }
}

// A stored enum value given as its own byte goes where the level keeps the
// value: before the presence byte below level 6, after it at level 6.
TEST(RelationText, NullableEnumTakesItsStoredValueAtEveryLevel) {
  // Levels 4 and 5 keep the stored value before the presence byte and level 6 after it, so the
  // same text must land on the right byte at each level.
  for (int16_t level : {4, 5, 6}) {
    SCOPED_TRACE(level);
    TTdbColumnDefs d;
    d.Add(CreateColumnDef(
        u"E", TTdbDataType::GetEnumType(u"Farbe", {u"rot", u"gruen"}, false, true, level),
        cdoNullable));
    MemoryRelation r{std::move(d)};
    std::vector<uint8_t> rec(static_cast<size_t>(r.RecordSize()), 0);
    // The text is the stored value itself, the second one, which reads back as gruen.
    ASSERT_EQ(r.SetAsStringA(rec.data(), 1, std::string("\x02")), 0);
    std::string s;
    EXPECT_TRUE(r.GetAsStringA(rec.data(), 1, s));
    EXPECT_EQ(s, "gruen");
  }
}

// Text that is no value of the type: -55, the field keeps its value.
struct BadCase {
  int Field;
  const char* Keep;
  const char* Bad;
};
// Each bad text is outside its type: 70000 exceeds an int16, 256 exceeds a byte, 1e12 exceeds a
// long, 1.5 is no int64, "2,5" uses a comma, 31.02.2003 is no date, "blau" is no enum name,
// "{0123}" is too short for a guid, and the empty text is refused because the int16 field has no
// presence byte to hold a null.
const BadCase kBad[] = {
    {fInt16, "42", "zwölf"}, {fInt16, "42", "70000"},
    {fInt16, "42", ""},      {fByte, "7", "256"},
    {fLong, "5", "1e12"},    {fInt64, "5", "1.5"},
    {fFloat, "2.5", "2,5"},  {fDate, "01.02.2003", "31.02.2003"},
    {fEnum, "rot", "blau"},  {fGuid, "{01234567-89AB-CDEF-0123-456789ABCDEF}", "{0123}"},
};

TEST_F(RelationTest, TextThatIsNoValueFailsWith55AndLeavesTheField) {
  for (const BadCase& c : kBad) {
    // A known good value is stored first, so the later comparison shows that the failed text left
    // it untouched.
    ASSERT_EQ(R.SetAsStringA(Rec.data(), c.Field, std::string(c.Keep)), 0) << c.Keep;
    // The whole record is kept, not only the field, so a bad text that touched neighbouring bytes
    // would also show.
    const std::vector<uint8_t> before = Rec;
    EXPECT_EQ(R.SetAsStringA(Rec.data(), c.Field, std::string(c.Bad)), -55)
        << "field " << c.Field << " text " << c.Bad;
    EXPECT_EQ(R.Err.FLastErrorCode, 55);
    EXPECT_EQ(Rec, before) << "field " << c.Field << " text " << c.Bad;
  }
}

TEST_F(RelationTest, NoTextStoresNullAndNullReadsAsEmpty) {
  ASSERT_EQ(R.SetAsStringA(Rec.data(), fNullInt, std::string("5")), 0);
  int16_t v = 0;
  EXPECT_TRUE(R.GetInt16(Rec.data(), fNullInt, v));
  EXPECT_EQ(v, 5);
  // With no text given, the nullable field is set to null through its presence byte.
  EXPECT_EQ(R.SetAsStringA(Rec.data(), fNullInt, false, nullptr), 0);
  EXPECT_FALSE(R.GetInt16(Rec.data(), fNullInt, v));
  std::string s = "x";
  // A null field makes the string getters return false and also clear their output, so the "x" put
  // in beforehand must be gone.
  EXPECT_FALSE(R.GetAsStringA(Rec.data(), fNullInt, s));
  EXPECT_EQ(s, "");
  std::u16string w = u"x";
  EXPECT_FALSE(R.GetAsStringW(Rec.data(), fNullInt, w));
  EXPECT_EQ(w, u"");
  // Undefined on a field without a presence byte keeps the value given.
  R.SetInt16(Rec.data(), fInt16, 9, true);
  EXPECT_TRUE(R.GetInt16(Rec.data(), fInt16, v));
  EXPECT_EQ(v, 9);
}

TEST_F(RelationTest, WideTextGoesStraightIntoWideStringsAndThroughAnsiElsewhere) {
  EXPECT_EQ(R.SetAsStringW(Rec.data(), fWide, std::u16string(u"\u20ac\u4e2d")), 0);
  std::u16string w;
  EXPECT_TRUE(R.GetWideString(Rec.data(), fWide, w));
  EXPECT_EQ(w, u"\u20ac\u4e2d");  // a character outside Windows-1252 survives
  // Outside wide-string columns the wide text is converted and parsed as ordinary text, so 17
  // reaches the int16 column.
  EXPECT_EQ(R.SetAsStringW(Rec.data(), fInt16, std::u16string(u"17")), 0);
  EXPECT_EQ(Text(fInt16), "17");
}

TEST_F(RelationTest, FieldsAreFoundByNameAndNumber) {
  // The second argument asks for an exact case match: "name" finds column Name only when case is
  // ignored, and 0 means not found.
  EXPECT_EQ(R.FindColumn(u"name", false), fString);
  EXPECT_EQ(R.FindColumn(u"name", true), 0);
  EXPECT_EQ(R.FindColumn(u"Name", true), fString);
  EXPECT_EQ(R.GetFieldName(fInt16), u"I");
  EXPECT_EQ(R.GetDataType(fEnum), tctEnum);
  EXPECT_EQ(R.GetColumnDef(0), nullptr);
  EXPECT_EQ(R.GetColumnDef(R.ColumnCount() + 1), nullptr);
  // An unknown field number fails with -52 through the text setter but throws ETdbEngine through
  // the typed setter.
  EXPECT_EQ(R.SetAsStringA(Rec.data(), 99, std::string("1")), -52);
  EXPECT_THROW(R.SetInt16(Rec.data(), 99, 1, false), ETdbEngine);
}

TEST_F(RelationTest, ValuesConvertInAndOutAndAFailedConversionLeavesTheField) {
  // A value of the int64 type is converted into the long column and back again, so 1234 comes back
  // unchanged.
  const TTdbDataType& i64 = *TTdbDataType::GetDataType(tctInt64, false, 6);
  TTdbDataValue v;
  i64.SetInteger(v, 1234);
  EXPECT_EQ(R.SetValue(Rec.data(), fLong, v, i64), 0);
  TTdbDataValue out;
  EXPECT_EQ(R.GetValue(Rec.data(), fLong, out, i64), 0);
  EXPECT_EQ(i64.GetInteger(out), 1234);
  const std::vector<uint8_t> before = Rec;
  const TTdbDataType& g = *TTdbDataType::GetDataType(tctGuid, false, 6);
  TTdbDataValue gv;
  g.SetGuid(gv, TTdbGuid{1, 2, 3, {}});
  // A guid has no conversion to a date, so SetValue fails with a negative result and the record
  // bytes stay as they were.
  EXPECT_LT(R.SetValue(Rec.data(), fDate, gv, g), 0);
  EXPECT_EQ(Rec, before);
}

// Logs every notice as a short line, so a whole sequence of notices can be compared at once.
struct Recorder : TTdbRelationListener {
  std::vector<std::string> Seen;
  void RecordDeleted(int32_t N, int32_t M) override {
    Seen.push_back("del " + std::to_string(N) + " " + std::to_string(M));
  }
  void RelationChanged(int32_t N) override { Seen.push_back("chg " + std::to_string(N)); }
  void RelationEmptied() override { Seen.push_back("empty"); }
};

// Two appends reach both recorders as "chg 0". With notifications switched off, the replace
// reaches only the listener as "chg 2". Deleting record 1 of 2 reaches both as "del 1 2". After
// RemoveAccessor, the last append reaches only the listener.
TEST_F(RelationTest, AccessorsHearChangesUnlessSilencedListenersAlways) {
  Recorder acc, lis;
  R.AddAccessor(&acc);
  R.AddListener(&lis);
  R.AppendRecord(Rec.data());
  R.AppendRecord(Rec.data());
  R.EnableNotifications(false);
  R.ReplaceRecord(2, Rec.data());
  R.EnableNotifications(true);
  R.DeleteRecord(1);
  R.RemoveAccessor(&acc);
  R.AppendRecord(Rec.data());
  EXPECT_EQ(acc.Seen, (std::vector<std::string>{"chg 0", "chg 0", "del 1 2"}));
  EXPECT_EQ(lis.Seen, (std::vector<std::string>{"chg 0", "chg 0", "chg 2", "del 1 2", "chg 0"}));
}

TEST_F(RelationTest, AViewForwardsRecordsAndRelaysNotices) {
  Recorder lis;
  {
    // The view works on R, so records appended through it land in R, and R's notices are relayed
    // to the view's accessors.
    TTdbVirtualRelation view(R);
    view.AddAccessor(&lis);
    R.SetInt16(Rec.data(), fInt16, 3, false);
    EXPECT_EQ(view.AppendRecord(Rec.data()), 1);
    EXPECT_EQ(R.RecordCount(), 1);
    EXPECT_EQ(view.GetLastRecordNo(), 1);
    std::vector<uint8_t> got(Rec.size());
    EXPECT_EQ(view.ReadRecord(1, got.data()), 0);
    int16_t v = 0;
    EXPECT_TRUE(view.GetInt16(got.data(), fInt16, v));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(view.ReadRecord(2, got.data()), -19);
    EXPECT_EQ(view.FindColumn(u"Name", false), fString);
    // Deleting R's only record is relayed through the view as "del 1 0".
    R.DeleteRecord(1);
  }
  // Once the view is destroyed, this append must not reach lis, so the log holds only the two
  // notices heard while the view lived.
  R.AppendRecord(Rec.data());  // the view is gone; its relay must be too
  EXPECT_EQ(lis.Seen, (std::vector<std::string>{"chg 0", "del 1 0"}));
}

}  // namespace
