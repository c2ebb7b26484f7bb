// Tables laid out byte by byte by the fixture builder, which shares no code
// with the engine's writer, opened by the engine: as a stored table (every
// field of every record read back) and through the handle interface (the
// record count, as the finder asks for it).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/TdbFixtureBuilder.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace tdbfixture;
using tdb::TTdbBaseTable;

// Two overloads turning UTF-8 text or a file-system path into the UTF-16 the engine takes.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
std::u16string U(const fs::path& P) { return plat::FromUtf8(tdbtest::Utf8(P)); }

// Maps a fixture cipher to the engine's encryption method. Only Classic depends on the level.
tdb::TdwEncryptionMethod EngineMethod(Cipher C, int16_t Level) {
  switch (C) {
    case Cipher::None:
      return tdb::emNone;
    case Cipher::Protection:
      return tdb::emProtection;
    case Cipher::Classic:
      // Level 5 and up use emClassic5, levels below emClassic1.
      return Level >= 5 ? tdb::emClassic5 : tdb::emClassic1;
    case Cipher::Fast:
      return tdb::emFast;
    case Cipher::Blowfish:
      return tdb::emBlowfish;
    case Cipher::Rijndael:
      return tdb::emRijndael;
  }
  // Reached only for a value outside the enumerators.
  return tdb::emNone;
}

// The ciphers tried per level: up to level 3 None, Protection and Classic; level 4 all but
// Classic; levels 5 and 6 all six.
std::vector<Cipher> CiphersOf(int16_t Level) {
  if (Level <= 3) return {Cipher::None, Cipher::Protection, Cipher::Classic};
  if (Level == 4)
    return {Cipher::None, Cipher::Protection, Cipher::Fast, Cipher::Blowfish, Cipher::Rijndael};
  return {Cipher::None, Cipher::Protection, Cipher::Classic,
          Cipher::Fast, Cipher::Blowfish,   Cipher::Rijndael};
}

// The one key every encrypted fixture is written and opened with.
const std::u16string kKey = u"Geheim;4711";

// A folder for fixtures, and the stored-table layer opened on it.
struct Bench {
  tdbtest::TempDir Dir;
  tdb::TdwOSFileSystem Fs;
  tdb::TTdbLastErrorRecord Err;
  tdb::TTdbTableSession Session;
  // Points the session at Err, so LastMessage reports the engine's last error text.
  Bench() {
    Session.LastError = &Err;
    Session.SessionName = u"fixtures";
  }
  std::string LastMessage() const { return plat::ToUtf8(Err.FLastErrorMsg); }
  // Opens and sets up the table in DataFile; null with Result set otherwise.
  std::unique_ptr<TTdbBaseTable> Open(const fs::path& DataFile, Cipher Method, int16_t Level,
                                      const std::u16string& Key, int16_t& Result) {
    // A fresh table on the OS file system for each call.
    auto t = std::make_unique<TTdbBaseTable>(Session);
    t->SetFileSystem(&Fs);
    t->SetFileName(U(DataFile));
    // Write-mask rights. A key is set only for encrypted fixtures, since None needs none.
    t->SetRights(tdb::kTdbRightsWriteMask);
    if (Method != Cipher::None) t->SetKey(EngineMethod(Method, Level), Key);
    Result = t->Open(false);
    if (Result == 0) Result = t->Setup(false);
    // Any negative result from Open or Setup returns null, with Result telling which failure it
    // was.
    if (Result < 0) return nullptr;
    return t;
  }
};

// The record count through the handle interface, as the finder reads it:
// a session on the folder, the table opened with the key. Negative: the
// failing call's result.
int32_t CountThroughHandles(const fs::path& Folder, const std::string& Table,
                            const std::u16string& Key) {
  // A session handle of 0 or below is a failure and is returned as the result.
  const int16_t sess = tdb::TdbCreateSession(u"");
  if (sess <= 0) return sess;
  // The database location is the folder path with a trailing separator.
  std::u16string location = U(Folder) + plat::PathSeparator();
  int32_t r = tdb::TdbSessOpenDb(sess, location.c_str(), u"", u"", 4096, 0);
  if (r == 0) {
    const std::u16string name = U(Table);
    const int16_t rltn =
        tdb::TdbSessOpenTable(sess, name.c_str(), Key.c_str(), tdb::kTdbRightsAll, true, false);
    // A relation handle above 0 is asked for its record count; otherwise its own non-positive
    // value is returned.
    r = rltn > 0 ? tdb::TdbRltnRecordCount(rltn) : rltn;
  }
  // The session is deleted whether opening succeeded or not.
  tdb::TdbSessDelete(sess);
  return r;
}

// --- comparing a field the engine reads with the value the fixture holds

std::string Latin1(const std::u16string& S) {
  // Keeps the low byte of each UTF-16 unit, the 8-bit form that memo text is compared in.
  std::string r;
  for (char16_t c : S) r.push_back(static_cast<char>(c));
  return r;
}

// Two bytes per unit, low first: the form that wide memo values are compared in when read from the
// blob file.
std::string Utf16Le(const std::u16string& S) {
  std::string r;
  for (char16_t c : S) {
    r.push_back(static_cast<char>(c & 0xFF));
    r.push_back(static_cast<char>(c >> 8));
  }
  return r;
}

// The 32-bit little-endian block number at the start of a memo or blob field. The top byte is
// widened to unsigned before the shift, so bit 31 can be set without overflowing int.
int32_t StoredBlock(const uint8_t* Slice) {
  return static_cast<int32_t>(Slice[0] | Slice[1] << 8 | Slice[2] << 16 |
                              static_cast<uint32_t>(Slice[3]) << 24);
}

// The first three GUID fields read little-endian from bytes 0 to 7; the last eight bytes are
// copied as they stand.
tdb::TTdbGuid GuidOf(const std::string& B) {
  const auto* p = reinterpret_cast<const uint8_t*>(B.data());
  tdb::TTdbGuid g;
  g.Data1 = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  g.Data2 = static_cast<uint16_t>(p[4] | p[5] << 8);
  g.Data3 = static_cast<uint16_t>(p[6] | p[7] << 8);
  std::memcpy(g.Data4.data(), p + 8, 8);
  return g;
}

// Empty when field Col of Record reads as Want, else what it read instead.
std::string Mismatch(TTdbBaseTable& T, const tdb::TTdbColumnDef& Col, uint8_t* Record,
                     const Value& Want) {
  // SetReference points the value at this column's bytes inside Record, so the type reads from
  // there.
  tdb::TTdbDataValue v;
  Col.SetReference(v, Record);
  const tdb::TTdbDataType& dt = *Col.DataType;
  try {
    // A monostate expectation means null. Any other expectation must find a value, and it is then
    // compared by the column's type.
    const bool null = dt.IsNull(v);
    if (std::holds_alternative<std::monostate>(Want))
      return null ? "" : "not null: " + plat::ToUtf8(dt.ConvertToString(v));
    if (null) return "null";
    std::string got;
    switch (Col.ColumnType()) {
      case kChar:
      case kString:
      case kWideString: {
        const std::u16string s = dt.GetWideString(v);
        if (s != std::get<std::u16string>(Want)) got = "text \"" + plat::ToUtf8(s) + "\"";
        break;
      }
      case kInt16:
      case kByte:
      case kBoolean:
      case kLongInt:
      case kRecordId:
      case kInt64:
      case kEnum:
      case kLink: {
        const int64_t i = dt.GetInteger(v);
        if (i != std::get<int64_t>(Want)) got = "integer " + std::to_string(i);
        break;
      }
      case kDate: {
        const int32_t d = dt.GetDate(v);
        if (d != std::get<int64_t>(Want)) got = "date code " + std::to_string(d);
        break;
      }
      case kTime: {
        const int64_t ticks = dt.GetTime(v);
        // The fixture holds times in milliseconds while GetTime returns ticks, so the expectation
        // is scaled by kTicksPerMs.
        if (ticks != std::get<int64_t>(Want) * tdb::kTicksPerMs)
          got = "time ticks " + std::to_string(ticks);
        break;
      }
      case kDateTime: {
        const tdb::TTdbTimeStamp s = dt.GetTimeStamp(v);
        const Stamp& w = std::get<Stamp>(Want);
        // The stamp's Time is compared with the fixture's Ms directly, without scaling.
        if (s.Date != w.Date || s.Time != w.Ms)
          got = "stamp " + std::to_string(s.Date) + "/" + std::to_string(s.Time);
        break;
      }
      case kFloat: {
        const double d = dt.GetDouble(v);
        if (d != std::get<double>(Want)) got = "double " + std::to_string(d);
        break;
      }
      case kGuid:
        // The fixture's 16 raw bytes are turned into a GUID before comparing.
        if (!(dt.GetGuid(v) == GuidOf(std::get<std::string>(Want))))
          got = "guid " + plat::ToUtf8(tdb::GuidToString(dt.GetGuid(v)));
        break;
      case kMemo: {
        std::string s;
        // The field holds a block number in the memo file. Without a memo file, the read counts as
        // failed with -1.
        const int16_t r =
            T.Memo() ? T.Memo()->ReadString(StoredBlock(Record + Col.Position), s) : -1;
        if (r < 0) return "memo unreadable: " + std::to_string(r);
        if (s != Latin1(std::get<std::u16string>(Want))) got = "memo \"" + s + "\"";
        break;
      }
      case kBlob:
      case kWideMemo: {
        std::string s;
        const int16_t r =
            T.Blob() ? T.Blob()->ReadString(StoredBlock(Record + Col.Position), s) : -1;
        if (r < 0) return "blob unreadable: " + std::to_string(r);
        // Blob values compare as raw bytes, wide memos as their UTF-16LE text.
        const std::string want = Col.ColumnType() == kBlob
                                     ? std::get<std::string>(Want)
                                     : Utf16Le(std::get<std::u16string>(Want));
        if (s != want) got = "blob of " + std::to_string(s.size()) + " bytes";
        break;
      }
      default:
        // A column type without a branch is reported as a mismatch, so it is never passed unseen.
        got = "no comparison for type " + std::to_string(Col.ColumnType());
    }
    return got;
  } catch (const std::exception& e) {
    // An exception from a getter becomes a mismatch text rather than ending the test.
    return std::string("raised: ") + e.what();
  }
}

// Every field of every record, and the column layout, as the fixture has them.
void ExpectTableHolds(TTdbBaseTable& T, const TableSpec& Spec, const BuiltTable& Built,
                      int32_t Records) {
  // Count, column count and record size are asserted first, so a layout mismatch stops before any
  // record is read.
  ASSERT_EQ(T.RecordCount(), Records);
  ASSERT_EQ(T.Columns().Count(), static_cast<int>(Spec.Columns.size()));
  ASSERT_EQ(T.RecordSize(), Built.RecordSize);
  for (size_t c = 0; c < Spec.Columns.size(); ++c) {
    const tdb::TTdbColumnDef& col = *T.Columns()[static_cast<int>(c)];
    EXPECT_EQ(plat::ToUtf8(col.Name), Spec.Columns[c].Name);
    EXPECT_EQ(col.ColumnType(), Spec.Columns[c].Type) << Spec.Columns[c].Name;
    // Positions and widths must match the layout the fixture builder computed, column by column.
    EXPECT_EQ(col.Position, Built.Positions[c]) << Spec.Columns[c].Name;
    EXPECT_EQ(col.Size, Built.Widths[c]) << Spec.Columns[c].Name;
  }
  std::vector<uint8_t> rec(static_cast<size_t>(Built.RecordSize));
  for (int32_t r = 1; r <= Records; ++r) {
    // Records are read by number from 1, and record r is matched with Spec.Records[r - 1].
    ASSERT_EQ(T.ReadRecord(r, rec.data()), 0) << "record " << r;
    for (size_t c = 0; c < Spec.Columns.size(); ++c)
      EXPECT_EQ(Mismatch(T, *T.Columns()[static_cast<int>(c)], rec.data(),
                         Spec.Records[static_cast<size_t>(r - 1)][c]),
                "")
          << "record " << r << ", column " << Spec.Columns[c].Name;
  }
}

// --- the table of every type

std::vector<Column> EveryTypeColumns(int16_t Level) {
  // Levels up to 3 count as old: there the char and text columns are not nullable, and Uhr is
  // stored in 3 bytes instead of 4.
  const bool old = Level <= 3;
  // Level 2 limits the long text Lang to 255 characters, the other levels take 300.
  std::vector<Column> c = {
      Col(kInt16, "Nr"),
      Col(kChar, "Zeichen", !old),
      StringCol("Text", 20, !old),
      StringCol("Lang", Level == 2 ? 255 : 300, !old),
      Col(kInt16, "Kurz", true),
      FloatCol("Zahl", 2, true),
      Col(kByte, "Klein", true),
      Col(kBoolean, "Ja", true),
      Col(kDate, "Tag", true),
      Col(kMemo, "Notiz", true),
      EnumCol("Farbe", {"rot", "gruen", "blau"}, true),
      Col(kBlob, "Bild", true),
      TimeCol("Uhr", old ? 3 : 4, true),
      TimeCol("Minute", 2, true),
      StringCol("Name", 12),
  };
  // Six more types from level 4 on: long integers, time stamps, wide strings, wide memos, 64-bit
  // integers and GUIDs.
  if (!old) {
    c.push_back(Col(kLongInt, "Ganz", true));
    c.push_back(Col(kDateTime, "Moment", true));
    c.push_back(WideStringCol("Breit", 10, true));
    c.push_back(Col(kWideMemo, "Brief", true));
    c.push_back(Col(kInt64, "Gross", true));
    c.push_back(Col(kGuid, "Kennung", true));
  }
  return c;
}

// Repeatable bytes: byte i is (31 i + Seed) mod 256, so seed 5 gives 5, 36, 67, and each seed
// gives other content.
std::string Pattern(size_t N, int Seed) {
  std::string s(N, '\0');
  for (size_t i = 0; i < N; ++i)
    s[i] = static_cast<char>((i * 31 + static_cast<size_t>(Seed)) & 0xFF);
  return s;
}

// Record Nr of the every-type table: Kind 0 nulls wherever a column takes
// them, 1 and 2 two sets of values (2 fills texts to their capacity and
// spreads memo and blob values over several blocks).
Record EveryTypeRecord(const std::vector<Column>& Cols, int16_t Level, int Nr, int Kind) {
  Record r;
  for (const Column& c : Cols) {
    // Kind 0 leaves a field null when its column is nullable. At level 3 and below it also does so
    // for date, memo, enum and blob columns.
    const bool valueFree =
        Kind == 0 && (c.Nullable || (Level <= 3 && (c.Type == kDate || c.Type == kMemo ||
                                                    c.Type == kEnum || c.Type == kBlob)));
    if (valueFree) {
      r.push_back(Value{});
      continue;
    }
    const bool two = Kind == 2;
    const std::string name = c.Name;
    // Values are chosen by column name. Kind 2 takes limits and long values: 32767, 255, Lang
    // filled to MaxLength, a 600-character memo with a second line, and 1000 blob bytes. Kind 1
    // takes short ordinary values, and a name without a value fails the test.
    if (name == "Nr")
      r.push_back(int64_t{Nr});
    else if (name == "Zeichen")
      r.push_back(std::u16string(two ? u"\u20ac" : u"X"));
    else if (name == "Text")
      r.push_back(std::u16string(two ? u"Zwanzig Zeichen lang" : u"Anna M\u00fcller"));
    else if (name == "Lang")
      r.push_back(std::u16string(two ? static_cast<size_t>(c.MaxLength) : 3, u'L'));
    else if (name == "Kurz")
      r.push_back(int64_t{two ? 32767 : -1234});
    else if (name == "Zahl")
      r.push_back(two ? -0.125 : 3.25);
    else if (name == "Klein")
      r.push_back(int64_t{two ? 255 : 7});
    else if (name == "Ja")
      r.push_back(int64_t{two ? 0 : 1});
    else if (name == "Tag")
      r.push_back(int64_t{two ? DateCode(9999, 12, 31) : DateCode(2024, 2, 29)});
    else if (name == "Notiz")
      r.push_back(two ? std::u16string(600, u'm') + u"\r\nEnde" : u"Erste Zeile\r\nzweite Zeile");
    else if (name == "Farbe")
      r.push_back(int64_t{two ? 3 : 1});
    else if (name == "Bild")
      r.push_back(Pattern(two ? 1000 : 10, Nr));
    else if (name == "Uhr")
      r.push_back(int64_t{two ? 86399999 : 49512345});
    else if (name == "Minute")
      r.push_back(int64_t{two ? 0 : 510 * 60000});
    else if (name == "Name")
      r.push_back(std::u16string(two ? u"Preis 5 \u20ac" : u"Eins"));
    else if (name == "Ganz")
      r.push_back(int64_t{two ? 2147483647 : -2000000000});
    else if (name == "Moment")
      r.push_back(two ? Stamp{DateCode(1999, 12, 31), 86399999} : Stamp{DateCode(2001, 9, 11), 1});
    else if (name == "Breit")
      r.push_back(std::u16string(two ? u"\u03a9mega Stra" : u"Stra\u00dfe"));
    else if (name == "Brief")
      r.push_back(two ? std::u16string(300, u'\u20ac') : std::u16string(u"\u03a9 und \u00e4"));
    else if (name == "Gross")
      r.push_back(int64_t{two ? INT64_MIN + 1 : 9000000000000000000});
    else if (name == "Kennung")
      r.push_back(Pattern(16, two ? 99 : 5));
    else
      ADD_FAILURE() << "no value for " << name;
  }
  return r;
}

// One run of the every-type test: the level, the cipher, and whether record 1 or record 2 holds
// the first nulls.
struct TypesCase {
  int16_t Level;
  Cipher Method;
  bool NullsFirst;  // record 1 null wherever it can be, the last record holding values
};

// Lets gtest print a case readably in failure messages.
void PrintTo(const TypesCase& C, std::ostream* Out) {
  *Out << "level " << C.Level << ", " << CipherName(C.Method)
       << (C.NullsFirst ? ", nulls in record 1" : ", values in record 1");
}

// The parameter part of the test name, built from level, cipher name and null placement.
std::string CaseName(const testing::TestParamInfo<TypesCase>& I) {
  return "Level" + std::to_string(I.param.Level) + "_" + CipherName(I.param.Method) +
         (I.param.NullsFirst ? "_NullsInRecord1" : "_ValuesInRecord1");
}

// Every level from 2 to 6 with each of its ciphers, twice: (3 + 3 + 5 + 6 + 6) × 2 = 46 cases.
std::vector<TypesCase> TypesCases() {
  std::vector<TypesCase> out;
  for (int16_t level = 2; level <= 6; ++level)
    for (Cipher c : CiphersOf(level))
      for (bool nullsFirst : {false, true}) out.push_back({level, c, nullsFirst});
  return out;
}

class EveryType : public testing::TestWithParam<TypesCase> {};

TEST_P(EveryType, EachFieldOfEachRecordReadsAsWritten) {
  const TypesCase& c = GetParam();
  TableSpec spec;
  spec.Level = c.Level;
  spec.Name = "alles";
  spec.Method = c.Method;
  spec.Key = kKey;
  spec.Columns = EveryTypeColumns(c.Level);
  // Row 0 gives records 1 to 4 the kinds 1, 0, 2, 0, and row 1 gives 0, 1, 0, 2; NullsFirst picks
  // the row.
  const int kinds[2][4] = {{1, 0, 2, 0}, {0, 1, 0, 2}};
  for (int i = 0; i < 4; ++i)
    spec.Records.push_back(EveryTypeRecord(spec.Columns, c.Level, i + 1, kinds[c.NullsFirst][i]));
  Bench b;
  // The fixture builder writes the files; w holds the data path and the layout it built.
  const WrittenTable w = Write(spec, b.Dir.Path());
  {
    int16_t r = 0;
    auto t = b.Open(w.DataPath, c.Method, c.Level, kKey, r);
    ASSERT_EQ(r, 0) << b.LastMessage();
    ExpectTableHolds(*t, spec, w.Built, 4);
  }
  // Opened through the handle interface as well: unencrypted fixtures pass an empty key.
  EXPECT_EQ(CountThroughHandles(b.Dir.Path(), "alles", c.Method == Cipher::None ? u"" : kKey), 4);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryType, testing::ValuesIn(TypesCases()), CaseName);

// --- B+ data files: records are tree entries ordered by record id

struct BPlusCase {
  // The cipher the tree's pages are written with.
  Cipher Method;
  // Entries per leaf and per inner page, kept small so 60 records give a tree of three or more
  // levels.
  int32_t MaxLeaf, MaxInner;
  // Asks the builder for reversed page order.
  bool Reverse;
};

// Every type of level 6 behind the record id, with ids that leave gaps.
TableSpec BPlusSpec(const BPlusCase& C, int32_t Records) {
  TableSpec spec;
  spec.Level = 6;
  spec.Name = "baum";
  spec.Method = C.Method;
  spec.Key = kKey;
  spec.BPlus = true;
  spec.BPlusPages.MaxLeafEntries = C.MaxLeaf;
  spec.BPlusPages.MaxInnerEntries = C.MaxInner;
  spec.BPlusPages.ReversePages = C.Reverse;
  // The record-id column comes first, followed by every level-6 type.
  spec.Columns = {Col(kRecordId, "_XXX")};
  for (const Column& c : EveryTypeColumns(6)) spec.Columns.push_back(c);
  // The value columns after the id, handed to EveryTypeRecord so the id is not assigned a value
  // there.
  const std::vector<Column> rest(spec.Columns.begin() + 1, spec.Columns.end());
  for (int i = 0; i < Records; ++i) {
    // Ids step by 3 from 1 and jump a further 40 past the middle. With 60 records, i = 30 gives 91
    // and i = 31 gives 134, the last being 218.
    Record r = {int64_t{3 * i + 1 + (i > Records / 2 ? 40 : 0)}};
    // The value kinds cycle 0, 1, 2 along the records.
    for (const Value& v : EveryTypeRecord(rest, 6, i + 1, i % 3)) r.push_back(v);
    spec.Records.push_back(std::move(r));
  }
  // The next id, 3 × 60 + 100 = 280, lies beyond every stored id.
  spec.NextRecordId = 3 * Records + 100;
  return spec;
}

// The record numbers of a walk through the table, at most Limit of them.
std::vector<int32_t> Walk(TTdbBaseTable& T, size_t Limit) {
  std::vector<int32_t> nos;
  // Limit bounds the walk, so a next-record chain that loops still ends.
  for (int32_t n = T.GetFirstRecordNo(); n > 0 && nos.size() < Limit; n = T.GetNextRecordNo(n))
    nos.push_back(n);
  return nos;
}

class BPlusFixtures : public testing::TestWithParam<BPlusCase> {};

TEST_P(BPlusFixtures, EveryRecordReadsUnderItsIdAndTheTreeChecksClean) {
  const BPlusCase& c = GetParam();
  const TableSpec spec = BPlusSpec(c, 60);
  Bench b;
  const WrittenTable w = Write(spec, b.Dir.Path());
  // The builder's own height must reach 3, so inner pages are covered, not just a root over
  // leaves.
  ASSERT_GE(w.Built.BPlus.Height, 3) << "a tree of three levels or more";
  {
    int16_t r = 0;
    auto t = b.Open(w.DataPath, c.Method, 6, kKey, r);
    ASSERT_EQ(r, 0) << b.LastMessage();
    ASSERT_EQ(t->RecordCount(), 60);
    std::vector<int32_t> ids;
    for (const Record& rec : spec.Records)
      ids.push_back(static_cast<int32_t>(std::get<int64_t>(rec[0])));
    // Record numbers are the ids themselves, so the walk must give the spec's ids in order.
    EXPECT_EQ(Walk(*t, 1000), ids) << "record numbers are the ids, ascending";
    std::vector<uint8_t> rec(static_cast<size_t>(w.Built.RecordSize));
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(t->ReadRecord(ids[i], rec.data()), 0) << "id " << ids[i];
      for (size_t k = 0; k < spec.Columns.size(); ++k)
        EXPECT_EQ(Mismatch(*t, *t->Columns()[static_cast<int>(k)], rec.data(), spec.Records[i][k]),
                  "")
            << "id " << ids[i] << ", column " << spec.Columns[k].Name;
    }
    // Id 2 falls in a gap between the ids 1 and 4, so reading it must fail.
    EXPECT_LT(t->ReadRecord(2, rec.data()), 0) << "a gap holds no record";
    std::vector<tdb::TTdbCheckFinding> findings;
    ASSERT_EQ(t->Check(findings), 0);
    // gtest builds the message only on failure, when the list is not empty, so findings[0] exists
    // there.
    EXPECT_TRUE(findings.empty()) << plat::ToUtf8(findings[0].Text);
  }
  EXPECT_EQ(CountThroughHandles(b.Dir.Path(), "baum", c.Method == Cipher::None ? u"" : kKey), 60);
}

TEST_P(BPlusFixtures, DamagedTreesEndInErrorsOrFindings) {
  const BPlusCase& c = GetParam();
  const TableSpec spec = BPlusSpec(c, 60);
  Bench b;
  const WrittenTable w = Write(spec, b.Dir.Path());
  // Each damage overwrites the data file with bytes made from the built layout, so every case
  // starts from the undamaged tree.
  for (BPlusDamage how :
       {BPlusDamage::CutInHalf, BPlusDamage::ChildPastEnd, BPlusDamage::ChildInHeader,
        BPlusDamage::NextLeafLoop, BPlusDamage::CountPastPage, BPlusDamage::EntryPastPage,
        BPlusDamage::Unsorted, BPlusDamage::RootPastEnd, BPlusDamage::HeightPastTree,
        BPlusDamage::ItemCountPastTree, BPlusDamage::Level7}) {
    SCOPED_TRACE(static_cast<int>(how));
    tdbtest::WriteFileBytes(tdbtest::Utf8(w.DataPath), DamageBPlus(w.Built, how));
    int16_t r = 0;
    auto t = b.Open(w.DataPath, c.Method, 6, kKey, r);
    // Refusing at open is one accepted outcome; a table that opens must fail its check or report
    // findings.
    if (!t) {
      EXPECT_LT(r, 0);
      continue;
    }
    std::vector<tdb::TTdbCheckFinding> findings;
    const int16_t checked = t->Check(findings);
    EXPECT_TRUE(checked < 0 || !findings.empty()) << "the damage is seen";
    // Walking and reading end, whatever they find.
    std::vector<uint8_t> rec(static_cast<size_t>(w.Built.RecordSize));
    // Read results are ignored: only that walking and reading return is tested.
    for (int32_t n : Walk(*t, 1000)) t->ReadRecord(n, rec.data());
  }
}

// Three page shapes, one with reversed page order, each under a different cipher.
INSTANTIATE_TEST_SUITE_P(Fixtures, BPlusFixtures,
                         testing::Values(BPlusCase{Cipher::None, 3, 3, false},
                                         BPlusCase{Cipher::Blowfish, 4, 2, true},
                                         BPlusCase{Cipher::Rijndael, 2, 3, false}));

// --- a nullable text read while the table is opened

struct TextCase {
  // Levels 4 to 6, where the presence byte and the first-record check both apply.
  int16_t Level;
  int16_t Type;  // String or WideString
  Cipher Method;
};

// Each level's ciphers for both text types: (5 + 6 + 6) × 2 = 34 cases.
std::vector<TextCase> TextCases() {
  std::vector<TextCase> out;
  for (int16_t level = 4; level <= 6; ++level)
    for (int16_t type : {kString, kWideString})
      for (Cipher c : CiphersOf(level)) out.push_back({level, type, c});
  return out;
}

void PrintTo(const TextCase& C, std::ostream* Out) {
  *Out << "level " << C.Level << (C.Type == kString ? ", String, " : ", WideString, ")
       << CipherName(C.Method);
}

class NullableTextInRecord1 : public testing::TestWithParam<TextCase> {};

// Opening checks record 1 against the key: a value in a nullable text
// column there must be taken from the slice's first byte at levels 4-5 and
// after the presence byte at level 6.
TEST_P(NullableTextInRecord1, OpensAndReadsBack) {
  const TextCase& c = GetParam();
  TableSpec spec;
  spec.Level = c.Level;
  spec.Name = "text";
  spec.Method = c.Method;
  spec.Key = kKey;
  Column text = c.Type == kString ? StringCol("Wert", 20, true) : WideStringCol("Wert", 20, true);
  // An Int16 number, then the nullable text column under test.
  spec.Columns = {Col(kInt16, "Nr"), text};
  // 19 characters: a length read from the presence byte (1) or from a text
  // byte would exceed nothing or everything, so both misreadings show.
  spec.Records = {{int64_t{1}, std::u16string(u"Hallo Welt, hallo!!")},
                  {int64_t{2}, Value{}},
                  {int64_t{3}, std::u16string(u"drei")}};
  Bench b;
  const WrittenTable w = Write(spec, b.Dir.Path());
  int16_t r = 0;
  auto t = b.Open(w.DataPath, c.Method, c.Level, kKey, r);
  ASSERT_EQ(r, 0) << b.LastMessage();
  // Opening has already passed the first-record check; all three records must also read back.
  ExpectTableHolds(*t, spec, w.Built, 3);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NullableTextInRecord1, testing::ValuesIn(TextCases()),
                         [](const testing::TestParamInfo<TextCase>& I) {
                           return "Level" + std::to_string(I.param.Level) +
                                  (I.param.Type == kString ? "_String_" : "_WideString_") +
                                  CipherName(I.param.Method);
                         });

// --- columns that only some writers give

// Date and DateTime columns may carry a presence byte below level 6 (option
// 0x08), and Link columns keep record ids with 0 as null.
TEST(FixtureColumns, DatesWithPresenceBytesAndLinksReadBack) {
  // Level 2 to 6 each in a fresh folder, with one encrypted table per level.
  for (int16_t level = 2; level <= 6; ++level) {
    SCOPED_TRACE(std::string("level ") + std::to_string(level));
    TableSpec spec;
    spec.Level = level;
    spec.Name = "spalten";
    // Levels up to 3 take Classic, higher levels Blowfish.
    spec.Method = level <= 3 ? Cipher::Classic : Cipher::Blowfish;
    spec.Key = kKey;
    Column tag = Col(kDate, "Tag", true);
    // Asks the builder to write a presence byte for the date column.
    tag.DatePresenceByte = true;
    spec.Columns = {Col(kInt16, "Nr"), tag, Col(kLink, "Vorgaenger", true)};
    if (level >= 4) {
      Column moment = Col(kDateTime, "Moment", true);
      moment.DatePresenceByte = true;
      spec.Columns.push_back(moment);
    }
    // Record Nr with either a date, a link to Nr + 10 and, from level 4, a stamp, or nulls in all
    // three.
    const auto row = [&](int Nr, bool Values) {
      Record r = {int64_t{Nr}, Values ? Value{int64_t{DateCode(1957, 3, 25)}} : Value{},
                  Values ? Value{int64_t{Nr + 10}} : Value{}};
      if (level >= 4) r.push_back(Values ? Value{Stamp{DateCode(2000, 1, 1), 1000}} : Value{});
      return r;
    };
    // The null record sits between two records that hold values.
    spec.Records = {row(1, true), row(2, false), row(3, true)};
    Bench b;
    const WrittenTable w = Write(spec, b.Dir.Path());
    int16_t r = 0;
    auto t = b.Open(w.DataPath, spec.Method, level, kKey, r);
    ASSERT_EQ(r, 0) << b.LastMessage();
    ExpectTableHolds(*t, spec, w.Built, 3);
  }
}

// --- keys

TEST(FixtureKeys, AnotherKeyIsRefusedWith38) {
  for (int16_t level = 2; level <= 6; ++level)
    for (Cipher c : CiphersOf(level)) {
      // Tables without a cipher have no key to refuse.
      if (c == Cipher::None) continue;
      SCOPED_TRACE(std::string("level ") + std::to_string(level) + " " + CipherName(c));
      TableSpec spec;
      spec.Level = level;
      spec.Method = c;
      spec.Key = kKey;
      spec.Columns = {Col(kInt16, "Nr"), StringCol("Name", 20)};
      spec.Records = {{int64_t{1}, std::u16string(u"eins")}};
      Bench b;
      const WrittenTable w = Write(spec, b.Dir.Path());
      int16_t r = 0;
      // Another password and another code: the classic methods of levels 5-6
      // verify only the code.
      EXPECT_FALSE(b.Open(w.DataPath, c, level, u"Anders;4712", r));
      EXPECT_EQ(r, -38) << b.LastMessage();
      // The right key must still open the same files.
      EXPECT_TRUE(b.Open(w.DataPath, c, level, kKey, r)) << b.LastMessage();
    }
}

// --- damaged files

TableSpec SmallTable(int16_t Level, Cipher Method) {
  TableSpec spec;
  spec.Level = Level;
  spec.Name = "kaputt";
  spec.Method = Method;
  spec.Key = kKey;
  // Memo values make the small table use a memo file, which the memo damage test cuts.
  spec.Columns = {Col(kInt16, "Nr"), StringCol("Name", 20), Col(kMemo, "Notiz", true)};
  // Records 1 to 4; odd records carry a 300-character memo and even ones a null memo.
  for (int i = 1; i <= 4; ++i)
    spec.Records.push_back({int64_t{i}, u"Satz " + std::u16string(1, char16_t(u'0' + i)),
                            i % 2 ? Value{std::u16string(300, u'n')} : Value{}});
  return spec;
}

// One cipher valid at each level: Classic up to level 3, Rijndael above.
Cipher SomeCipher(int16_t Level) { return Level <= 3 ? Cipher::Classic : Cipher::Rijndael; }

// A data file that breaks off inside its header is refused with an error.
TEST(FixtureDamage, AHeaderCutShortIsRefused) {
  for (int16_t level = 2; level <= 6; ++level)
    for (Cipher c : {Cipher::None, SomeCipher(level)}) {
      const TableSpec spec = SmallTable(level, c);
      // Build lays out the table without writing it, giving the offset where the record area
      // starts.
      const int64_t area = Build(spec).RecordArea;
      // Cuts at small fixed offsets, at half the record area's offset, and one byte short of it.
      // Levels 5 and 6 add four more offsets.
      std::vector<int64_t> cuts = {0, 3, 4, 6, 9, area / 2, area - 1};
      if (level >= 5) cuts.insert(cuts.end(), {25, 4525, 4529, 4600});
      for (int64_t cut : cuts) {
        SCOPED_TRACE(std::string("level ") + std::to_string(level) + " " + CipherName(c) +
                     ", cut at " + std::to_string(cut));
        Bench b;
        const WrittenTable w = Write(spec, b.Dir.Path());
        // Every cut starts from freshly written files in a new folder.
        CutFile(w.DataPath, static_cast<uint64_t>(cut));
        int16_t r = 0;
        EXPECT_FALSE(b.Open(w.DataPath, c, level, kKey, r));
        EXPECT_LT(r, 0);
      }
    }
}

// Levels 2-4: a record area that breaks off is opened with the count of the
// whole records, and that count is written back.
TEST(FixtureDamage, ARecordAreaCutShortKeepsTheWholeRecordsUpToLevel4) {
  for (int16_t level = 2; level <= 4; ++level)
    for (Cipher c : {Cipher::None, SomeCipher(level)}) {
      SCOPED_TRACE(std::string("level ") + std::to_string(level) + " " + CipherName(c));
      TableSpec spec = SmallTable(level, c);
      Bench b;
      const WrittenTable w = Write(spec, b.Dir.Path());
      // Cuts after two whole records plus three bytes of the third.
      CutFile(w.DataPath, static_cast<uint64_t>(w.Built.RecordArea + 2 * w.Built.RecordSize + 3));
      int16_t r = 0;
      {
        auto t = b.Open(w.DataPath, c, level, kKey, r);
        ASSERT_EQ(r, 0) << b.LastMessage();
        // Only the first two records are expected back.
        spec.Records.resize(2);
        ExpectTableHolds(*t, spec, w.Built, 2);
      }
      const std::string bytes = tdbtest::ReadFileBytes(tdbtest::Utf8(w.DataPath));
      ASSERT_GT(bytes.size(), static_cast<size_t>(w.Built.CountOffset + 4));
      // The file must still reach the count's four bytes; the count's low byte, read at
      // CountOffset, must now be 2.
      EXPECT_EQ(static_cast<uint8_t>(bytes[static_cast<size_t>(w.Built.CountOffset)]), 2);
    }
}

// Levels 5-6: whatever count the table opens with, a record whose slot the
// file does not hold must not read as if it were there.
TEST(FixtureDamage, ARecordAreaCutShortNeverReadsMissingRecordsAtLevels5And6) {
  for (int16_t level = 5; level <= 6; ++level)
    for (Cipher c : {Cipher::None, Cipher::Rijndael}) {
      SCOPED_TRACE(std::string("level ") + std::to_string(level) + " " + CipherName(c));
      const TableSpec spec = SmallTable(level, c);
      Bench b;
      const WrittenTable w = Write(spec, b.Dir.Path());
      CutFile(w.DataPath, static_cast<uint64_t>(w.Built.RecordArea + 2 * w.Built.RecordSize + 3));
      int16_t r = 0;
      auto t = b.Open(w.DataPath, c, level, kKey, r);
      if (!t) {
        EXPECT_LT(r, 0);
        continue;
      }
      std::vector<uint8_t> rec(static_cast<size_t>(w.Built.RecordSize));
      // The count may stay above 2, but records 3 and 4 must still fail to read.
      EXPECT_LE(t->RecordCount(), 4);
      for (int32_t n = 1; n <= 4; ++n) {
        const int16_t got = t->ReadRecord(n, rec.data());
        if (n <= 2)
          EXPECT_EQ(got, 0) << "record " << n;
        else
          EXPECT_LT(got, 0) << "record " << n << " lies past the end of the file";
      }
    }
}

// A memo file that breaks off: inside its header the table is refused; inside
// a value's chain the value reads as an error, never as a shorter or other text.
TEST(FixtureDamage, AMemoFileCutShortFailsWithAnError) {
  for (int16_t level = 2; level <= 6; ++level)
    for (Cipher c : {Cipher::None, SomeCipher(level)}) {
      SCOPED_TRACE(std::string("level ") + std::to_string(level) + " " + CipherName(c));
      const TableSpec spec = SmallTable(level, c);
      {
        Bench b;
        const WrittenTable w = Write(spec, b.Dir.Path());
        // 100 bytes end the memo file inside its header, and the open then gives -31.
        CutFile(w.MemoPath, 100);
        int16_t r = 0;
        EXPECT_FALSE(b.Open(w.DataPath, c, level, kKey, r));
        EXPECT_EQ(r, -31) << b.LastMessage();
      }
      {
        Bench b;
        const WrittenTable w = Write(spec, b.Dir.Path());
        CutFile(w.MemoPath, 256 * 2 + 10);  // header, the first block of record 1's value, a bit
        int16_t r = 0;
        auto t = b.Open(w.DataPath, c, level, kKey, r);
        if (!t) {
          EXPECT_LT(r, 0);
          continue;
        }
        std::vector<uint8_t> rec(static_cast<size_t>(w.Built.RecordSize));
        ASSERT_EQ(t->ReadRecord(1, rec.data()), 0);
        std::string memo;
        // Record 1's memo block number is taken from the record, and reading its cut chain must
        // fail.
        EXPECT_LT(t->Memo()->ReadString(StoredBlock(rec.data() + w.Built.Positions[2]), memo), 0)
            << "read " << memo.size() << " bytes";
      }
    }
}

// --- the finder's tree

TEST(FinderTree, EveryFolderOpensWithTheCountItPromises) {
  tdbtest::TempDir dir;
  // A map from folder path to the text of the expected value. An empty text means opening that
  // folder must fail.
  const auto want = WriteFinderTree(dir.Path());
  ASSERT_FALSE(want.empty());
  // Every folder holding personen.dat is listed, and no other.
  size_t dataFolders = 0;
  // Walks the whole tree and counts every folder holding personen.dat, each of which must be in
  // the map.
  for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
    if (e.path().filename() == "personen.dat") {
      ++dataFolders;
      EXPECT_TRUE(want.count(tdbtest::Utf8(e.path().parent_path()))) << e.path();
    }
  EXPECT_EQ(dataFolders, want.size());
  // Each folder is opened through handles with the tree's password.
  for (const auto& [folder, cell] : want) {
    const int32_t count =
        CountThroughHandles(tdbtest::PathOf(folder), "personen", kFinderTreePassword);
    // The stored text is one less than the count the handles report, so a count of 5 must match
    // the text "4".
    if (cell.empty())
      EXPECT_LT(count, 0) << folder;
    else
      EXPECT_EQ(std::to_string(count - 1), cell) << folder;
  }
}

}  // namespace
