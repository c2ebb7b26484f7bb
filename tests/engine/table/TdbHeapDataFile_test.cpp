#include "engine/table/TdbHeapDataFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// One column of the test table: code, nullable, and a type parameter
// (string length, float scale, time precision, binary size).
struct ColumnSpec {
  int16_t Code;
  const char16_t* Name;
  bool Nullable;
  int32_t Param;
  uint32_t Extra;  // further option bits
  const char16_t* Calculation;
};

// Every type a level can hold. Levels 2-4 read null-in-value types back as
// nullable, so those are nullable here.
std::vector<ColumnSpec> ColumnSet(int16_t Level) {
  const bool old = Level <= 4;
  std::vector<ColumnSpec> s = {
      {tctRecordId, u"Id", false, 0, 0x40, nullptr},
      {tctChar, u"Kennung", false, 0, 0, nullptr},
      {tctString, u"Name", false, 30, 0, nullptr},
      {tctInt16, u"Anzahl", true, 0, 0, nullptr},
      {tctFloat, u"Betrag", true, 2, 0, nullptr},
      {tctByte, u"Stufe", false, 0, 0, nullptr},
      {tctBoolean, u"Aktiv", false, 0, 0, nullptr},
      {tctDate, u"Geboren", old, 0, 0, nullptr},
      {tctMemo, u"Notiz", old, 0, 0, nullptr},
      {tctEnum, u"Farbe", old, 0, 0, nullptr},
      {tctLink, u"Kunde", old, 0, 0, nullptr},
      {tctBlob, u"Bild", old, 0, 0, nullptr},
      {tctRelation, u"Posten", old, 0, 0, nullptr},
      {tctTime, u"Beginn", true, 3, 0, nullptr},
      {tctInt16, u"Doppelt", false, 0, 0x01, u"Anzahl * 2"},
  };
  if (Level >= 3) {
    // Level-2 entries hold widths up to 256 only.
    s.push_back({tctString, u"Langtext", false, 300, 0, nullptr});
    s.push_back({tctLongInt, u"Summe", true, 0, 0, nullptr});
    s.push_back({tctDateTime, u"Geaendert", old, 0, 0, nullptr});
    s.push_back({tctWideString, u"Titel", false, 12, 0, nullptr});
    s.push_back({tctWideMemo, u"Beschreibung", old, 0, 0, nullptr});
    s.push_back({tctInt64, u"Gross", false, 0, 0, nullptr});
    s.push_back({tctGuid, u"Schluessel", Level >= 4, 0, 0, nullptr});
    s.push_back({tctBinary, u"Roh", false, 8, 0, nullptr});
  }
  if (Level >= 4) s.push_back({tctLongInt, u"Vorgabe", false, 0, 0, u"42"});
  if (Level >= 5) s.push_back({tctTime, u"Dauer", false, 1, 0, nullptr});
  return s;
}

std::unique_ptr<TTdbColumnDef> MakeColumn(const ColumnSpec& C, int16_t Level) {
  const uint32_t opts = (C.Nullable ? cdoNullable : 0) | C.Extra;
  std::unique_ptr<TTdbColumnDef> d;
  switch (C.Code) {
    case tctString:
    case tctWideString:
      d = CreateStringColumnDef(C.Name, C.Code, C.Param, C.Nullable, u"", Level, opts);
      break;
    case tctMemo:
    case tctWideMemo:
      d = CreateStringColumnDef(C.Name, C.Code, INT32_MAX, C.Nullable, u"", Level, opts);
      break;
    case tctFloat:
      d = CreateColumnDef(C.Name, TTdbDataType::GetFloatType(C.Nullable, C.Param, Level), opts);
      static_cast<TTdbNumberColumnDef*>(d.get())->FScale = static_cast<int16_t>(C.Param);
      break;
    case tctDate:
    case tctDateTime:
      d = CreateColumnDef(C.Name,
                          TTdbDataType::GetDateTimeType(C.Code, C.Nullable, 4, false, Level), opts);
      break;
    case tctTime:
      d = CreateColumnDef(
          C.Name,
          TTdbDataType::GetDateTimeType(tctTime, C.Nullable, static_cast<int16_t>(C.Param),
                                        C.Nullable, Level),
          opts);
      static_cast<TTdbTimeColumnDef*>(d.get())->FPrecision = static_cast<int16_t>(C.Param);
      break;
    case tctEnum:
      d = CreateColumnDef(
          C.Name,
          TTdbDataType::GetEnumType(u"", {u"rot", u"gruen", u"blau"}, false, C.Nullable, Level),
          opts);
      break;
    case tctBlob:
    case tctBinary:
      d = CreateColumnDef(C.Name, TTdbDataType::GetBinaryType(C.Code, C.Nullable, C.Param, Level),
                          opts);
      break;
    default:
      d = CreateColumnDef(C.Name, TTdbDataType::GetDataType(C.Code, C.Nullable, Level), opts);
      break;
  }
  if (C.Calculation) d->SetCalculationSource(C.Calculation);
  if (auto* a = dynamic_cast<TTdbAdlColumnDef*>(d.get()))
    a->LinkedTable = C.Code == tctLink ? u"Kunden" : u"Posten";
  if (auto* r = dynamic_cast<TTdbRecordIdColumnDef*>(d.get())) {
    r->IndexSpec = u"Id";
    r->StartValue = 100;
    if (Level >= 5) r->IdOptions = 0x5A;
  }
  return d;
}

TTdbColumnDefs Columns(int16_t Level) {
  TTdbColumnDefs defs;
  for (const auto& c : ColumnSet(Level)) defs.Add(MakeColumn(c, Level));
  return defs;
}

TTdbColumnDefs OneColumn(int16_t Level, int32_t Length = 96) {
  TTdbColumnDefs defs;
  defs.Add(CreateStringColumnDef(u"Text", tctString, Length, false, u"", Level, 0));
  return defs;
}

std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// A data file in a temporary folder of the operating system's files.
class DataFileTest : public ::testing::Test {
 protected:
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord LastError;

  std::string PathOf(const std::string& Name = "t.dat") { return Dir.File(Name); }
  std::unique_ptr<TTdbHeapDataFile> File(const std::string& Name = "t.dat") {
    return std::make_unique<TTdbHeapDataFile>(&LastError, &Fs, U(PathOf(Name)));
  }

  struct Opened {
    int32_t Capacity = 0;
    std::u16string Collation;
    TTdbUserTypes Types;
    TTdbColumnDefs Columns;
    TTdbCheckDefs Checks;
    TTdbKeyDefs Keys;
    TTdbForeignKeyDefs ForeignKeys;
  };
  // Opens and returns the reason of the engine error, 0 on success.
  int Open(TTdbHeapDataFile& F, TdwCryptor* Cryptor, Opened& O, bool ReadOnly = false,
           bool Exclusive = false) {
    try {
      return F.Open(ReadOnly, Exclusive, Cryptor, O.Capacity, O.Collation, O.Types, O.Columns,
                    O.Checks, O.Keys, O.ForeignKeys);
    } catch (const ETdbEngine& e) {
      return e.FCode;
    }
  }
  int Open(TTdbHeapDataFile& F, TdwCryptor* Cryptor) {
    Opened o;
    return Open(F, Cryptor, o);
  }
  int16_t Create(TTdbHeapDataFile& F, int16_t Level, TdwCryptor* Cryptor,
                 const TTdbColumnDefs& Defs) {
    return F.NewFile(Level, Cryptor, 5000, u"", {}, Defs, {}, {}, {});
  }
  // A closed file of Level with Count records of one 96-character column.
  void Make(int16_t Level, int32_t Count, TdwCryptor* Cryptor = nullptr) {
    auto f = File();
    ASSERT_EQ(Create(*f, Level, Cryptor, OneColumn(Level)), 0);
    std::vector<uint8_t> rec(f->RecordSize());
    for (int32_t i = 1; i <= Count; ++i) {
      std::fill(rec.begin(), rec.end(), static_cast<uint8_t>(i));
      ASSERT_EQ(f->InsertRecord(rec.data()), i);
    }
    ASSERT_EQ(f->Flush(), 0);
    f->Close();
  }
  std::string Bytes() { return tdbtest::ReadFileBytes(PathOf()); }
  void Patch(size_t At, const std::string& With) {
    std::string b = Bytes();
    b.replace(At, With.size(), With);
    tdbtest::WriteFileBytes(PathOf(), b);
  }
};

std::string Le16(uint16_t V) { return {static_cast<char>(V & 0xFF), static_cast<char>(V >> 8)}; }
std::string Le32(uint32_t V) {
  return Le16(static_cast<uint16_t>(V)) + Le16(static_cast<uint16_t>(V >> 16));
}

void ExpectSameColumns(const TTdbColumnDefs& A, const TTdbColumnDefs& B, int16_t Level) {
  ASSERT_EQ(A.Count(), B.Count());
  for (int32_t i = 0; i < A.Count(); ++i) {
    const TTdbColumnDef& a = *A[i];
    const TTdbColumnDef& b = *B[i];
    SCOPED_TRACE(plat::ToUtf8(a.Name) + " level " + std::to_string(Level));
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.ColumnType(), b.ColumnType());
    EXPECT_EQ(a.Size, b.Size);
    EXPECT_EQ(a.Position, b.Position);
    // Old levels keep the unique flag of a RecordId in the nibble's
    // presence bit, which also reads as nullable.
    const uint32_t nullableToo =
        Level <= 3 && a.ColumnType() == tctRecordId && (a.Options & cdoUnique) ? cdoNullable : 0;
    EXPECT_EQ((a.Options & 0x7F) | nullableToo, b.Options & 0x7F);
    EXPECT_EQ(a.DataType->GetHasNullByte(), b.DataType->GetHasNullByte());
    EXPECT_EQ(a.CalculationSource(), b.CalculationSource());
    if (auto* s = dynamic_cast<const TTdbStringType*>(a.DataType); s && !s->IsUnbounded()) {
      EXPECT_EQ(s->FMaxLength, static_cast<const TTdbStringType*>(b.DataType)->FMaxLength);
    }
    if (auto* f = dynamic_cast<const TTdbFloatType*>(a.DataType)) {
      EXPECT_EQ(f->FScale, static_cast<const TTdbFloatType*>(b.DataType)->FScale);
    }
    if (auto* t = dynamic_cast<const TTdbDateTimeType*>(a.DataType)) {
      EXPECT_EQ(t->FPrecision, static_cast<const TTdbDateTimeType*>(b.DataType)->FPrecision);
    }
    if (auto* e = dynamic_cast<const TTdbEnumType*>(a.DataType)) {
      auto* eb = static_cast<const TTdbEnumType*>(b.DataType);
      ASSERT_EQ(e->FEnumItems.size(), eb->FEnumItems.size());
      for (size_t k = 0; k < e->FEnumItems.size(); ++k)
        EXPECT_EQ(e->FEnumItems[k].Name, eb->FEnumItems[k].Name);
    }
    if (auto* l = dynamic_cast<const TTdbAdlColumnDef*>(&a)) {
      EXPECT_EQ(l->LinkedTable, dynamic_cast<const TTdbAdlColumnDef&>(b).LinkedTable);
    }
    if (auto* r = dynamic_cast<const TTdbRecordIdColumnDef*>(&a)) {
      EXPECT_EQ(r->IndexSpec, dynamic_cast<const TTdbRecordIdColumnDef&>(b).IndexSpec);
      EXPECT_EQ(r->IdOptions, dynamic_cast<const TTdbRecordIdColumnDef&>(b).IdOptions);
    }
  }
}

struct MethodCase {
  int16_t Level;
  TdwEncryptionMethod Method;
  const char16_t* Key;
};

std::vector<MethodCase> RoundTripCases() {
  std::vector<MethodCase> r;
  for (int16_t level = 2; level <= 6; ++level) {
    r.push_back({level, emNone, u""});
    r.push_back({level, emProtection, u"Geheim"});
    if (level <= 3) {
      r.push_back({level, emClassic1, u"geheim;4711"});
    } else {
      r.push_back({level, emFast, u"schnell"});
      r.push_back({level, emBlowfish, u"fisch"});
      r.push_back({level, emRijndael, u"rijndael mit Umlaut ä"});
    }
  }
  return r;
}

}  // namespace

// Every level with every method it allows: definition, records, count, record
// ids, index names and the table's constraints come back as written; records
// lie enciphered one unit each.
TEST_F(DataFileTest, EveryLevelAndMethodRoundTrips) {
  for (const MethodCase& mc : RoundTripCases()) {
    SCOPED_TRACE("level " + std::to_string(mc.Level) + " method " + std::to_string(mc.Method));
    std::filesystem::remove(PathOf());
    const TTdbColumnDefs defs = Columns(mc.Level);
    TTdbCheckDefs checks;
    TTdbKeyDefs keys;
    TTdbForeignKeyDefs fks;
    TTdbUserTypes types;
    if (mc.Level >= 4) {
      checks = {{u"Positiv", u"Anzahl >= 0"}};
      keys = {{true, u"Primaer", u"Id"}, {false, u"NameKey", u"Name,Kennung"}};
      fks = {{u"ZumKunden", u"Kunde", u"Kunden", u"Id", tiaCascade, tiaSetNull}};
    }
    if (mc.Level >= 6) types = {{u"Geld", 3, 3}};

    TdwCryptor cw(mc.Method, mc.Key);
    auto f = File();
    f->IndexNames() = {u"NameIdx", u"Datum"};
    ASSERT_EQ(f->NewFile(mc.Level, &cw, 777, u"", types, defs, checks, keys, fks), 0)
        << plat::ToUtf8(LastError.FLastErrorMsg);
    ASSERT_EQ(f->RecordSize(), defs.GetRecordSize());
    EXPECT_EQ(f->ObtainNewRecordId(), 100);
    EXPECT_EQ(f->ObtainNewRecordId(), 101);
    std::mt19937 rng(mc.Level * 10 + mc.Method);
    std::vector<std::vector<uint8_t>> recs(3, std::vector<uint8_t>(f->RecordSize()));
    for (auto& r : recs) {
      for (auto& b : r) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> before = r;
      ASSERT_GT(f->InsertRecord(r.data()), 0);
      EXPECT_EQ(r, before) << "the caller's buffer stays plain";
    }
    ASSERT_EQ(f->Flush(), 0);
    const int64_t offset = f->FileOffset();
    if (mc.Level >= 5) {
      EXPECT_EQ(offset % 8192, 0);
    }
    f->Close();

    // On disk each record is its plain image enciphered as one unit.
    const std::string disk = Bytes();
    TdwCryptor ref(mc.Method, mc.Key);
    ASSERT_TRUE(ref.Initialize());
    for (size_t i = 0; i < recs.size(); ++i) {
      std::vector<uint8_t> expect = recs[i];
      ref.EncryptBlock(expect.data(), expect.size());
      ASSERT_GE(disk.size(), offset + (i + 1) * expect.size());
      EXPECT_EQ(0,
                std::memcmp(disk.data() + offset + i * expect.size(), expect.data(), expect.size()))
          << "record " << i + 1;
    }

    TdwCryptor cr(emNone, mc.Key);
    auto g = File();
    Opened o;
    ASSERT_EQ(Open(*g, &cr, o), 0) << plat::ToUtf8(LastError.FLastErrorMsg);
    EXPECT_EQ(cr.EncryptionMethod(), mc.Method);
    EXPECT_EQ(g->Version(), mc.Level);
    EXPECT_EQ(g->RecordCount(), 3);
    EXPECT_EQ(g->FileOffset(), offset);
    EXPECT_EQ(o.Capacity, mc.Level >= 4 ? 777 : kTdbDefaultCapacity);
    ExpectSameColumns(defs, o.Columns, mc.Level);
    EXPECT_EQ(o.Checks, checks);
    EXPECT_EQ(o.Keys, keys);
    EXPECT_EQ(o.ForeignKeys, fks);
    EXPECT_EQ(o.Types, types);
    EXPECT_EQ(g->IndexNames(), (std::vector<std::u16string>{u"NameIdx", u"Datum"}));
    EXPECT_EQ(g->ReadNextRecordId(), 102);
    EXPECT_EQ(g->RecordIdPosition(), 0);
    for (int32_t n = 1; n <= 3; ++n) {
      std::vector<uint8_t> r(g->RecordSize());
      ASSERT_EQ(g->ReadRecord(n, r.data()), 0);
      EXPECT_EQ(r, recs[n - 1]) << "record " << n;
    }
    g->Close();
  }
}

// Every level: a wrong key or password is refused with 38; so is a missing
// one where the table needs a key.
TEST_F(DataFileTest, WrongPasswordIsRefused) {
  for (const MethodCase& mc : RoundTripCases()) {
    if (mc.Method == emNone) continue;
    SCOPED_TRACE("level " + std::to_string(mc.Level) + " method " + std::to_string(mc.Method));
    std::filesystem::remove(PathOf());
    TdwCryptor cw(mc.Method, mc.Key);
    Make(mc.Level, 2, &cw);
    for (const char16_t* wrong : {u"falsch", u"", u"falsch;4712"}) {
      TdwCryptor cr(emNone, wrong);
      auto g = File();
      EXPECT_EQ(Open(*g, &cr), 38) << plat::ToUtf8(wrong);
    }
    TdwCryptor right(emNone, mc.Key);
    auto g = File();
    EXPECT_EQ(Open(*g, &right), 0);
  }
}

// Passwords of levels 2 and 3 compare in upper case; a protection password
// that contains ';' still opens its table.
TEST_F(DataFileTest, OldLevelPasswordsCompareInUpperCase) {
  for (int16_t level : {2, 3}) {
    for (const char16_t* key : {u"Geheim", u"ab;cd"}) {
      std::filesystem::remove(PathOf());
      TdwCryptor cw(emProtection, key);
      Make(level, 1, &cw);
      std::u16string upper = key;
      for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
      TdwCryptor cr(emNone, upper);
      auto g = File();
      EXPECT_EQ(Open(*g, &cr), 0) << "level " << level << " " << plat::ToUtf8(key);
    }
  }
}

// An unenciphered level-6 table: method byte 1, an empty password field, a
// readable signature; any key opens it.
TEST_F(DataFileTest, PlainLevel6HeaderIsReadableWithAnyKey) {
  Make(6, 0);
  const std::string b = Bytes();
  EXPECT_EQ(b.substr(0, 6), std::string("\x64\xAA\x57\xFF\x06\x00", 6));
  EXPECT_EQ(b[6], 1);
  EXPECT_EQ(b.substr(4529, 2), Le16(40));
  EXPECT_EQ(b[4529 + 2 + 2 * 7], 't');
  EXPECT_EQ(b[4529 + 2 + 2 * 24], 'd');
  EXPECT_EQ(b[4529 + 2 + 2 * 37], 'b');
  EXPECT_EQ(b.substr(4529 + 82, 82), std::string(82, '\0'));
  TdwCryptor any(emNone, u"beliebig");
  auto g = File();
  EXPECT_EQ(Open(*g, &any), 0);
}

// The definition area is padded so that records begin on an 8 KB boundary
// with more than 8 KB and at most 16 KB of room; 50 index names leave the
// definition length where it always is.
TEST_F(DataFileTest, DefinitionAreaPaddingAndIndexNames) {
  EXPECT_EQ(TdbDefinitionAreaLength(1000), 11855);
  EXPECT_EQ(kTdbL5DefinitionOffset + TdbDefinitionAreaLength(1000), 16384);
  for (int64_t s : {0, 1, 3663, 3664, 20000})
    EXPECT_EQ((kTdbL5DefinitionOffset + TdbDefinitionAreaLength(s)) % 8192, 0) << s;

  auto f = File();
  for (int i = 0; i < 50; ++i) f->IndexNames().push_back(u"Index" + U(std::to_string(i)));
  ASSERT_EQ(Create(*f, 5, nullptr, Columns(5)), 0);
  const int64_t offset = f->FileOffset();
  f->Close();
  const std::string b = Bytes();
  EXPECT_EQ(ReadLE16(reinterpret_cast<const uint8_t*>(b.data()) + 23), 50);
  EXPECT_EQ(ReadLE32(reinterpret_cast<const uint8_t*>(b.data()) + 4525), offset - 4529);
  auto g = File();
  ASSERT_EQ(Open(*g, nullptr), 0);
  ASSERT_EQ(g->IndexNames().size(), 50u);
  EXPECT_EQ(g->IndexNames()[49], u"Index49");

  // In place: one more does not fit, fewer are rewritten.
  g->IndexNames().push_back(u"Zuviel");
  EXPECT_EQ(g->WriteIndexNames(), -117);
  g->IndexNames().resize(2);
  g->DeleteIndexName(1);
  ASSERT_EQ(g->WriteIndexNames(), 0);
  g->IndexNames().clear();
  g->ReadIndexNames();
  EXPECT_EQ(g->IndexNames(), std::vector<std::u16string>{u"Index1"});
}

// The index-name region read again (another session added an index) holds a
// name that leads out of the folder: damage, and the names read before stay.
TEST_F(DataFileTest, IndexNamesReadAgainRefuseANameThatLeavesTheFolder) {
  for (const int16_t level : {3, 6}) {
    std::filesystem::remove(PathOf());
    auto f = File();
    f->IndexNames() = {u"Gut"};
    ASSERT_EQ(Create(*f, level, nullptr, OneColumn(level)), 0);
    f->IndexNames() = {u"Gut", u"../Weg"};
    ASSERT_EQ(f->WriteIndexNames(), 0);
    f->IndexNames() = {u"Gut"};
    try {
      f->ReadIndexNames();
      ADD_FAILURE() << "level " << level << ": read";
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, 134);
      EXPECT_NE(std::string(e.what()).find("\"../Weg\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(f->IndexNames(), std::vector<std::u16string>{u"Gut"});
    ASSERT_EQ(f->Flush(), 0);
    f->Close();
    auto g = File();
    EXPECT_EQ(Open(*g, nullptr), 134) << "level " << level;
  }
}

// Header checks: each damage ends in its engine error, never a crash.
TEST_F(DataFileTest, DamagedHeadersAreRefusedWithTheirReason) {
  struct Case {
    const char* What;
    int16_t Level;
    size_t At;
    std::string With;
    int Reason;
  };
  const Case cases[] = {
      {"wrong magic", 4, 0, "\x65", 124},
      {"level 1", 4, 4, Le16(1), 124},
      {"level 7", 5, 4, Le16(7), 134},
      {"level -3", 5, 4, Le16(0xFFFD), 134},
      {"L2 record size 0", 2, 10, Le16(0), 134},
      {"L3 column count 0", 3, 16, Le16(0), 134},
      {"L4 column count 1001", 4, 16, Le16(1001), 134},
      {"L4 capacity 0", 4, 18, Le32(0), 134},
      {"L4 record size disagrees", 4, 14, Le16(98), 38},  // the check block says so first
      {"L3 record size disagrees", 3, 14, Le16(98), 134},
      {"L3 16 index names", 3, 18, Le16(16), 134},
      {"L5 51 index names", 5, 23, Le16(51), 134},
      {"L5 index name too long", 5, 23, Le16(1) + Le16(45), 134},
      {"L6 definition beyond the file", 6, 4525, Le32(0x7FFFFFFF), 134},
      {"L6 definition too short", 6, 4525, Le32(10), 134},
      {"L6 damaged signature", 6, 4529 + 2 + 14, Le16('x'), 38},
      {"L5 signature length", 5, 4529, Le16(41), 38},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(PathOf());
    Make(c.Level, 3);
    Patch(c.At, c.With);
    auto g = File();
    EXPECT_EQ(Open(*g, nullptr), c.Reason) << c.What;
    g->Close();
  }
}

// Whatever bytes a file holds, opening it and reading its records ends in a
// result or an engine error: valid files of every level with bytes changed,
// runs overwritten and tails cut off.
TEST_F(DataFileTest, DamagedFilesEndInEngineErrors) {
  std::mt19937 rng(4711);
  for (int16_t level = 2; level <= 6; ++level) {
    std::filesystem::remove(PathOf());
    TdwCryptor c(level <= 3 ? emNone : emFast, u"k");
    auto f = File();
    ASSERT_EQ(Create(*f, level, &c, Columns(level)), 0);
    std::vector<uint8_t> rec(f->RecordSize(), 0x55);
    for (int i = 0; i < 3; ++i) f->InsertRecord(rec.data());
    ASSERT_EQ(f->Flush(), 0);
    const int64_t end = f->StorageSize();
    f->Close();
    const std::string good = Bytes().substr(0, static_cast<size_t>(end));
    for (int round = 0; round < 60; ++round) {
      std::string b = good;
      const size_t headerEnd = std::min<size_t>(b.size(), level >= 5 ? 4529 + 600 : 3000);
      switch (round % 3) {
        case 0:
          for (int k = 0; k < 4; ++k) b[rng() % headerEnd] = static_cast<char>(rng());
          break;
        case 1: {
          const size_t at = rng() % headerEnd;
          for (size_t k = at; k < std::min(b.size(), at + 8); ++k) b[k] = static_cast<char>(0xFF);
          break;
        }
        default:
          b.resize(rng() % b.size());
          break;
      }
      tdbtest::WriteFileBytes(PathOf(), b);
      TdwCryptor r(emNone, u"k");
      auto g = File();
      Opened o;
      const int reason = Open(*g, &r, o);
      if (reason == 0) {
        std::vector<uint8_t> buf(g->RecordSize());
        for (int32_t n = 1; n <= std::min(g->RecordCount(), 10); ++n) g->ReadRecord(n, buf.data());
      } else {
        EXPECT_TRUE(reason == 2 || reason == 38 || reason == 124 || reason == 134 ||
                    reason == 138 || reason == 189)
            << "level " << level << " round " << round << " reason " << reason;
      }
      g->Close();
    }
  }
}

// Level 7 is refused from its first six bytes, before anything else is read.
TEST_F(DataFileTest, Level7IsRefusedBeforeAnythingElseIsRead) {
  tdbtest::WriteFileBytes(PathOf(), std::string("\x64\xAA\x57\xFF\x07\x00", 6));
  auto g = File();
  EXPECT_EQ(Open(*g, nullptr), 134);
  g->Close();
  tdbtest::WriteFileBytes(PathOf(), std::string("\x64\xAA\x57", 3));
  EXPECT_EQ(Open(*File(), nullptr), 2);
  tdbtest::WriteFileBytes(PathOf(), "");
  EXPECT_EQ(Open(*File(), nullptr), 2);
  std::filesystem::remove(PathOf());
  EXPECT_EQ(Open(*File(), nullptr), 37);
}

// A level-4 file cut inside its record area opens with the complete records;
// the lowered count is written back by an exclusive open only (not when shared
// or read-only).
TEST_F(DataFileTest, TruncatedLevel4FileKeepsItsCompleteRecords) {
  Make(4, 10);
  int64_t offset;
  uint16_t size;
  {
    auto f = File();
    ASSERT_EQ(Open(*f, nullptr), 0);
    offset = f->FileOffset();
    size = f->RecordSize();
  }
  std::filesystem::resize_file(PathOf(), offset + 6 * size + size / 2);
  for (bool readOnly : {true, false}) {
    auto f = File();
    Opened o;
    ASSERT_EQ(Open(*f, nullptr, o, readOnly), 0);
    EXPECT_EQ(f->RecordCount(), 6);
    ASSERT_EQ(f->Flush(), 0);
    f->Close();
    EXPECT_EQ(ReadLE32(reinterpret_cast<const uint8_t*>(Bytes().data()) + 10), 10u)
        << "a read-only or shared open leaves the file alone";
  }
  auto f = File();
  Opened o;
  ASSERT_EQ(Open(*f, nullptr, o, false, true), 0);
  EXPECT_EQ(f->RecordCount(), 6);
  std::vector<uint8_t> r(size);
  ASSERT_EQ(f->ReadRecord(6, r.data()), 0);
  EXPECT_EQ(r[0], 6);
  ASSERT_EQ(f->Flush(), 0);
  f->Close();
  int16_t level;
  int32_t count;
  ASSERT_EQ(ReadTableRecordCount(Fs, U(PathOf()), level, count), 0);
  EXPECT_EQ(count, 6);
}

// The count is read from the first bytes without any password, at every level.
TEST_F(DataFileTest, RecordCountIsReadWithoutPassword) {
  for (int16_t level = 2; level <= 6; ++level) {
    std::filesystem::remove(PathOf());
    TdwCryptor c(level <= 3 ? emClassic1 : emBlowfish, u"x;77");
    Make(level, 4, &c);
    int16_t lv;
    int32_t count;
    ASSERT_EQ(ReadTableRecordCount(Fs, U(PathOf()), lv, count), 0) << level;
    EXPECT_EQ(lv, level);
    EXPECT_EQ(count, 4);
  }
  Patch(0, "X");
  int16_t lv;
  int32_t count;
  EXPECT_EQ(ReadTableRecordCount(Fs, U(PathOf()), lv, count), -124);
  EXPECT_EQ(ReadTableRecordCount(Fs, U(PathOf("none.dat")), lv, count), -37);
}

// Creating refuses ciphers the level cannot hold, unusable passwords and
// existing files, and leaves nothing behind when it fails.
TEST_F(DataFileTest, CreateRefusals) {
  struct Case {
    int16_t Level;
    TdwEncryptionMethod Method;
    const char16_t* Key;
    int16_t Result;
    const char* Feature;
  };
  const Case cases[] = {
      {3, emRijndael, u"k", -117, "Strong encryption"},
      {2, emFast, u"k", -117, "Strong encryption"},
      {5, emClassic5, u"a;1", -117, "Classic encryption"},
      {4, emClassic1, u"a;1", -117, "Classic encryption"},
      {4, emProtection, u"", -186, nullptr},
      {3, emClassic1, u"a;zwoelf", -186, nullptr},
      {6, emBlowfish, u"", -186, nullptr},
  };
  for (const Case& c : cases) {
    TdwCryptor cr(c.Method, c.Key);
    auto f = File();
    EXPECT_EQ(Create(*f, c.Level, &cr, OneColumn(c.Level)), c.Result) << c.Level;
    if (c.Feature) {
      EXPECT_NE(LastError.FLastErrorMsg.find(U(c.Feature)), std::u16string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(PathOf()));
  }
  tdbtest::WriteFileBytes(PathOf(), "fremd");
  auto f = File();
  EXPECT_EQ(Create(*f, 6, nullptr, OneColumn(6)), -72);
  EXPECT_EQ(Bytes(), "fremd") << "an existing file is never touched";

  // A definition the level cannot store is refused instead of dropped.
  std::filesystem::remove(PathOf());
  TTdbKeyDefs keys = {{true, u"P", u"Text"}};
  EXPECT_EQ(File()->NewFile(3, nullptr, 1, u"", {}, OneColumn(3), {}, keys, {}), -117);
  EXPECT_FALSE(std::filesystem::exists(PathOf()));
}

// The range records of old levels are written and read back unchanged; they
// cannot be made up for a column that has none.
TEST_F(DataFileTest, RangeRecordsAreHandedOnUnchanged) {
  for (int16_t level : {2, 3, 4}) {
    std::filesystem::remove(PathOf());
    TTdbColumnDefs defs;
    defs.Add(
        CreateColumnDef(u"A", TTdbDataType::GetDataType(tctInt16, false, level), cdoRangeRecord));
    defs.Add(CreateColumnDef(u"B", TTdbDataType::GetDataType(tctByte, false, level), 0));
    defs.Add(
        CreateColumnDef(u"C", TTdbDataType::GetDataType(tctByte, false, level), cdoRangeRecord));
    EXPECT_EQ(Create(*File(), level, nullptr, defs), -117);
    std::vector<std::array<uint8_t, 16>> ranges(2);
    for (int i = 0; i < 16; ++i) {
      ranges[0][i] = static_cast<uint8_t>(i);
      ranges[1][i] = static_cast<uint8_t>(0xF0 + i);
    }
    defs[0]->FRangeRecord.assign(ranges[0].begin(), ranges[0].end());
    defs[2]->FRangeRecord.assign(ranges[1].begin(), ranges[1].end());
    auto f = File();
    ASSERT_EQ(Create(*f, level, nullptr, defs), 0);
    f->Close();
    Opened o;
    ASSERT_EQ(Open(*f, nullptr, o), 0);
    EXPECT_EQ(f->RangeRecords(), ranges) << level;
    EXPECT_EQ(o.Columns[2]->Options & cdoRangeRecord, cdoRangeRecord);
    EXPECT_EQ(o.Columns[2]->FRangeRecord, defs[2]->FRangeRecord);
    EXPECT_TRUE(o.Columns[1]->FRangeRecord.empty());
  }
}

// A level-4 option word written without the current-encoding marker is an old
// option nibble: its presence bit makes a Link column unique and nullable.
TEST_F(DataFileTest, Level4OptionWordWithoutMarkerIsAnOldNibble) {
  struct Case {
    int16_t Code;
    uint32_t Stored;
    uint32_t Read;
  };
  const Case cases[] = {
      {tctLink, 0x08, cdoUnique | cdoNullable},
      {tctLink, 0x00, cdoNullable},  // Link encodes null in its value
      {tctInt16, 0x01, cdoFormula},
      {tctInt16, 0x28 | cdoCurrentEncoding, cdoNullable | cdoHasNullByte},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(PathOf());
    TTdbColumnDefs defs;
    const bool nullable = (c.Read & cdoNullable) != 0;
    defs.Add(CreateColumnDef(u"L", TTdbDataType::GetDataType(c.Code, nullable, 4), c.Read));
    if (c.Read & cdoFormula) defs[0]->SetCalculationSource(u"1");
    ASSERT_EQ(Create(*File(), 4, nullptr, defs), 0);
    // Entry of the first column: name length and name, width - 1, type, options.
    const size_t options = 22 + 2252 + 2 + 1 + 2 + 1;
    ASSERT_EQ(static_cast<uint8_t>(Bytes()[options - 1]), c.Code);
    Patch(options, Le32(c.Stored));
    auto g = File();
    Opened o;
    ASSERT_EQ(Open(*g, nullptr, o), 0) << c.Code << " " << c.Stored;
    EXPECT_EQ(o.Columns[0]->Options, c.Read) << c.Code << " " << c.Stored;
  }
}

// Column names of old levels are cut to their identifier; empty and repeated
// names become unique.
TEST_F(DataFileTest, ColumnNamesAreRepaired) {
  TTdbColumnDefs defs;
  for (const char16_t* name : {u"Name", u"Strasse", u"STRASSE", u"Mit Leer", u"", u"x__", u"!"})
    defs.Add(CreateColumnDef(name, TTdbDataType::GetDataType(tctInt16, false, 4), 0));
  ASSERT_EQ(Create(*File(), 4, nullptr, defs), 0);
  auto g = File();
  Opened o;
  ASSERT_EQ(Open(*g, nullptr, o), 0);
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < o.Columns.Count(); ++i) names.push_back(o.Columns[i]->Name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Name", u"Strasse", u"STRASSE_2", u"Mit",
                                                u"Column6", u"x", u"Column8"}));
  g->Close();

  // A thousand equal names: unique, cut to 40 characters, and quickly.
  std::filesystem::remove(PathOf());
  TTdbColumnDefs many;
  const std::u16string long40(40, u'L');
  for (int i = 0; i < 1000; ++i)
    many.Add(CreateColumnDef(long40, TTdbDataType::GetDataType(tctByte, false, 4), 0));
  ASSERT_EQ(Create(*File(), 4, nullptr, many), 0);
  Opened m;
  ASSERT_EQ(Open(*g, nullptr, m), 0);
  ASSERT_EQ(m.Columns.Count(), 1000);
  EXPECT_EQ(m.Columns[1]->Name, std::u16string(38, u'L') + u"_2");
  EXPECT_EQ(m.Columns[999]->Name, std::u16string(35, u'L') + u"_1000");
}

// Records: navigation, appending, replacing, and deleting by dropping the last
// slot after the table moved the last record into the hole.
TEST_F(DataFileTest, RecordsAreDenseSlots) {
  TdwCryptor c(emRijndael, u"k");
  auto f = File();
  ASSERT_EQ(Create(*f, 6, &c, OneColumn(6, 20)), 0);
  EXPECT_EQ(f->GetFirstRecordNo(), -19);
  EXPECT_EQ(f->GetLastRecordNo(), -19);
  EXPECT_EQ(f->GetNextRecordNo(0), -19);
  std::vector<uint8_t> r(f->RecordSize());
  for (uint8_t i = 1; i <= 3; ++i) {
    std::fill(r.begin(), r.end(), i);
    ASSERT_EQ(f->InsertRecord(r.data()), i);
  }
  EXPECT_EQ(f->GetFirstRecordNo(), 1);
  EXPECT_EQ(f->GetNextRecordNo(2), 3);
  EXPECT_EQ(f->GetNextRecordNo(3), -19);
  EXPECT_EQ(f->GetPrevRecordNo(1), -19);
  EXPECT_EQ(f->GetLastRecordNo(), 3);
  EXPECT_EQ(f->WriteRecord(0, r.data()), -3);

  // Delete record 2 of 3.
  ASSERT_EQ(f->ReadRecord(3, r.data()), 0);
  ASSERT_EQ(f->WriteRecord(2, r.data()), 0);
  ASSERT_EQ(f->DeleteRecord(2), 0);
  EXPECT_EQ(f->RecordCount(), 2);
  EXPECT_EQ(f->StorageSize(), f->FileOffset() + 2 * f->RecordSize());
  ASSERT_EQ(f->ReadRecord(2, r.data()), 0);
  EXPECT_EQ(r[0], 3);
  // Deleting the last one only drops its slot.
  ASSERT_EQ(f->DeleteRecord(2), 0);
  ASSERT_EQ(f->ReadRecord(1, r.data()), 0);
  EXPECT_EQ(r[0], 1);
  ASSERT_EQ(f->Flush(), 0);
  const int64_t end = f->StorageSize();
  f->Close();
  EXPECT_GE(static_cast<int64_t>(Bytes().size()), end);
  EXPECT_LT(static_cast<int64_t>(Bytes().size()), end + 8192) << "the file shrank";

  ASSERT_EQ(Open(*f, &c), 0);
  EXPECT_EQ(f->RecordCount(), 1);
  ASSERT_EQ(f->Clear(), 0);
  EXPECT_EQ(f->GetFirstRecordNo(), -19);
}

// Record ids: a revoked number is handed out again only while it was the last.
TEST_F(DataFileTest, RevokedRecordIdIsReused) {
  auto f = File();
  ASSERT_EQ(Create(*f, 4, nullptr, Columns(4)), 0);
  EXPECT_EQ(f->ObtainNewRecordId(), 100);
  EXPECT_EQ(f->ObtainNewRecordId(), 101);
  f->RevokeRecordId(101);
  EXPECT_EQ(f->ObtainNewRecordId(), 101);
  EXPECT_EQ(f->ObtainNewRecordId(), 102);
  f->RevokeRecordId(101);
  EXPECT_EQ(f->ObtainNewRecordId(), 103);
}

// Two objects on one file share its storage: a count changed by one is seen
// by the other after Invalidate.
TEST_F(DataFileTest, InvalidateRereadsTheCount) {
  Make(5, 2);
  auto a = File();
  auto b = File();
  ASSERT_EQ(Open(*a, nullptr), 0);
  ASSERT_EQ(Open(*b, nullptr), 0);
  std::vector<uint8_t> r(a->RecordSize(), 9);
  ASSERT_EQ(b->InsertRecord(r.data()), 3);
  ASSERT_EQ(b->Flush(), 0);
  EXPECT_EQ(a->RecordCount(), 2);
  a->Invalidate();
  EXPECT_EQ(a->RecordCount(), 3);
}

// NewFile on an object whose file is open is refused, whatever the level, and
// the open table stays as it was: on disk and in use.
TEST_F(DataFileTest, NewFileOnAnOpenFileLeavesTheTableAlone) {
  for (int16_t level : {9, 6, 4}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::filesystem::remove(PathOf());
    Make(5, 5);
    const std::string before = Bytes();
    auto f = File();
    ASSERT_EQ(Open(*f, nullptr), 0);
    EXPECT_EQ(Create(*f, level, nullptr, OneColumn(6)), -35);
    ASSERT_TRUE(f->IsOpen());
    EXPECT_EQ(f->RecordCount(), 5);
    std::vector<uint8_t> r(f->RecordSize());
    ASSERT_EQ(f->ReadRecord(5, r.data()), 0);
    EXPECT_EQ(r[0], 5);
    ASSERT_EQ(f->Flush(), 0);
    f->Close();
    ASSERT_TRUE(std::filesystem::exists(PathOf()));
    EXPECT_EQ(Bytes(), before);
  }
}

// A record count beyond the slots in the file is lowered to them at every
// level, on Open and on Invalidate, so that saving the count neither cuts the
// file nor pads it. Only an exclusive, writable open writes the lowered count
// back; otherwise the next change under the table's write lock saves it.
TEST_F(DataFileTest, DamagedCountIsBoundedByTheFileAtEveryLevel) {
  auto storedCount = [&](size_t At) {
    return ReadLE32(reinterpret_cast<const uint8_t*>(Bytes().data()) + At);
  };
  for (int16_t level = 2; level <= 6; ++level) {
    for (uint32_t bogus : {0x7FFFFF00u, 1000u}) {
      SCOPED_TRACE("level " + std::to_string(level) + " count " + std::to_string(bogus));
      std::filesystem::remove(PathOf());
      Make(level, 5);
      const size_t countAt = level >= 5 ? 7 : level >= 3 ? 10 : 6;
      const size_t size = Bytes().size();
      Patch(countAt, Le32(bogus));
      // The slots the file has room for (the file ends on a whole tile). Asks
      // the size without opening the file: Windows lets nobody open a file
      // held unshared, as the exclusive open below holds it.
      auto slots = [&](const TTdbHeapDataFile& F) {
        const auto bytes = static_cast<int64_t>(std::filesystem::file_size(PathOf()));
        return static_cast<int32_t>((bytes - F.FileOffset()) / F.RecordSize());
      };
      int32_t whole;
      {
        auto f = File();
        ASSERT_EQ(Open(*f, nullptr), 0);
        whole = slots(*f);
        ASSERT_GE(whole, 5);
        EXPECT_EQ(f->RecordCount(), whole);
        ASSERT_EQ(f->Flush(), 0);
      }
      EXPECT_EQ(Bytes().size(), size) << "a shared open writes nothing";
      EXPECT_EQ(storedCount(countAt), bogus);

      auto f = File();
      ASSERT_EQ(Open(*f, nullptr), 0);
      ASSERT_EQ(f->DeleteRecord(whole), 0);
      ASSERT_EQ(f->Flush(), 0);
      // Neither cut nor padded (checked before the file is read whole).
      const auto now = static_cast<int64_t>(std::filesystem::file_size(PathOf()));
      ASSERT_LE(now, static_cast<int64_t>(size));
      ASSERT_GE(now, f->FileOffset() + static_cast<int64_t>(whole - 1) * f->RecordSize());
      EXPECT_EQ(storedCount(countAt), static_cast<uint32_t>(whole - 1));

      // Another writer damages the field while the table is open.
      Patch(countAt, Le32(bogus));
      f->Invalidate();
      EXPECT_LE(f->RecordCount(), slots(*f));
      f->Close();

      Opened o;
      auto g = File();
      ASSERT_EQ(Open(*g, nullptr, o, false, true), 0);
      const int32_t lowered = slots(*g);
      EXPECT_EQ(g->RecordCount(), lowered);
      ASSERT_EQ(g->Flush(), 0);
      g->Close();
      EXPECT_EQ(storedCount(countAt), static_cast<uint32_t>(lowered))
          << "an exclusive open writes the lowered count back";
    }
  }
}

// Recreating a level 2-4 table from the definition it was opened with writes
// the record-id index vector back byte for byte, descending levels and
// calculated indexes included; a changed index specification is written anew.
TEST_F(DataFileTest, RecordIdVectorIsWrittenBackAsRead) {
  auto defsOf = [](int16_t Level) {
    TTdbColumnDefs defs;
    auto rid = CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, Level), 0);
    static_cast<TTdbRecordIdColumnDef*>(rid.get())->IndexSpec = u"Id";
    defs.Add(std::move(rid));
    defs.Add(CreateStringColumnDef(u"Name", tctString, 20, false, u"", Level, 0));
    defs.Add(
        CreateColumnDef(u"Zahl", TTdbDataType::GetDataType(tctInt16, true, Level), cdoNullable));
    return defs;
  };
  auto vectorOf = [](const std::string& File, int64_t Offset) {
    return File.substr(static_cast<size_t>(Offset - 54), 50);
  };
  for (int16_t level : {2, 3, 4}) {
    const TTdbColumnDefs defs = defsOf(level);
    const uint16_t nameSize = static_cast<uint16_t>(defs[1]->Size);
    // Name descending, then Id; unique. And a calculated index of 20 bytes.
    const std::string descending = Le16(0x8002) + Le16(nameSize) + std::string(1, tctString) +
                                   Le16(1) + Le16(static_cast<uint16_t>(defs[0]->Size)) +
                                   std::string(1, tctRecordId) + std::string(4, '\0') + "\xFF" +
                                   std::string(35, '\0');
    const std::string calculated = Le16(0xFFFF) + Le16(20) + std::string(1, tctString) +
                                   "\x0BUPPER(Name)" + std::string(33, '\0');
    for (const std::string& vector : {descending, calculated}) {
      SCOPED_TRACE("level " + std::to_string(level) + (vector == calculated ? " calc" : " desc"));
      ASSERT_EQ(vector.size(), 50u);
      std::filesystem::remove(PathOf());
      std::filesystem::remove(PathOf("neu.dat"));
      std::filesystem::remove(PathOf("anders.dat"));
      int64_t offset;
      {
        auto f = File();
        ASSERT_EQ(Create(*f, level, nullptr, defs), 0);
        offset = f->FileOffset();
        ASSERT_EQ(f->Flush(), 0);
      }
      Patch(static_cast<size_t>(offset - 54), vector);
      Opened o;
      auto f = File();
      ASSERT_EQ(Open(*f, nullptr, o), 0);

      auto again = File("neu.dat");
      ASSERT_EQ(again->NewFile(level, nullptr, o.Capacity, o.Collation, {}, o.Columns, {}, {}, {}),
                0);
      ASSERT_EQ(again->FileOffset(), offset);
      ASSERT_EQ(again->Flush(), 0);
      again->Close();  // a new file is held unshared, and Windows can't read it raw then
      EXPECT_EQ(vectorOf(tdbtest::ReadFileBytes(PathOf("neu.dat")), offset), vector);

      auto* rid = dynamic_cast<TTdbRecordIdColumnDef*>(o.Columns[0]);
      ASSERT_NE(rid, nullptr);
      rid->IndexSpec = u"Zahl";
      auto other = File("anders.dat");
      ASSERT_EQ(other->NewFile(level, nullptr, o.Capacity, o.Collation, {}, o.Columns, {}, {}, {}),
                0);
      ASSERT_EQ(other->Flush(), 0);
      other->Close();
      const std::string rebuilt = vectorOf(tdbtest::ReadFileBytes(PathOf("anders.dat")), offset);
      EXPECT_EQ(rebuilt.substr(0, 2), Le16(3)) << "the new specification names Zahl";
    }
  }
}
