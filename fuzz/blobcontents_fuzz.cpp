// Reads arbitrary bytes as the record image and the memo, wide memo and blob
// contents of a table dataset's current record, through the field objects,
// the blob stream and the record-image functions, as a dataset does with a
// record another program wrote. Nothing may crash, hang, read outside the
// record or its contents, or allocate beyond them; every value read keeps to
// its field's layout: texts fit the field's size, a present date is a day of
// the years 1..9999, a present time is a time of day, a present time stamp
// is the stored date and time of day, an enumeration reads as one of its
// items, a field without a number refuses to give one, a blob stream yields
// exactly the content's bytes behind its header word and linked name.
//
// Once per process a database with a table of every column type is made at
// each level 2..6 (in a folder of the process's own), with
// one record; each input overwrites that record's buffer and cached
// contents.
//
// Input: byte 0 chooses the level (modulo the number of tables). Then the
// contents of M (memo), WM (wide memo) and Bl (blob), each a 16-bit
// little-endian length (cut to what is left) and the bytes; the Bl content
// is the cached form, the header word first. Then two 16-bit seek offsets.
// The rest overwrites the record image from its first byte; what it leaves
// keeps the fixture record's values.
//
// Seeds: run once with TDB_BLOBCONTENTS_SEEDS=<dir> to write, per level, the
// fixture record with embedded, linked and cut blob contents. Inputs that
// once went wrong are in fuzz/regressions/blobcontents/; run them as
// `blobcontents_fuzz fuzz/regressions/blobcontents/*`.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/TdbBlobStream.h"
#include "components/TdbDataSet.h"
#include "components/TdbFields.h"
#include "components/TdbRecordImage.h"
#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbInterface.h"
#include "engine/storage/TdbCodePages.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Files.h"
#include "platform/Text.h"

using namespace tdb;
using namespace tdb::ds;

namespace {

constexpr int32_t kLastDay = 3652059;  // 31 December 9999
constexpr int32_t kMsPerDay = 86400000;
const std::vector<std::u16string> kColours = {u"rot", u"grün", u"blau"};

// Lets the target see the dataset's column slices.
class FuzzTable : public TTdbTable {
 public:
  const std::vector<TTdbColumnSlice>& Slices() const { return FColumns; }
};

bool CanBeNull(int16_t Type, int16_t Level) {
  return Type != tctRecordId && (Level >= 4 || (Type != tctString && Type != tctWideString));
}

std::unique_ptr<TTdbColumnDef> Column(const std::u16string& Name, const tdb::TTdbDataType* Type,
                                      int16_t Level) {
  return CreateColumnDef(Name, Type, CanBeNull(Type->FColumnType, Level) ? cdoNullable : 0);
}

std::unique_ptr<TTdbColumnDef> Text(const std::u16string& Name, int16_t Type, int32_t Length,
                                    int16_t Level) {
  const bool null = CanBeNull(Type, Level);
  return CreateStringColumnDef(Name, Type, Length, null, u"", Level, null ? cdoNullable : 0);
}

// One column of every stored type, strings with a 1- and a 2-byte length;
// level 2 has no types above 15 and no strings that long.
void Columns(TTdbColumnDefs& All, int16_t L) {
  using T = tdb::TTdbDataType;
  std::vector<std::unique_ptr<TTdbColumnDef>> c;
  c.push_back(CreateColumnDef(u"Id", T::GetDataType(tctRecordId, false, L), 0));
  c.push_back(Text(u"S", tctString, 20, L));
  if (L > 2) c.push_back(Text(u"S300", tctString, 300, L));
  c.push_back(Text(u"W", tctWideString, 20, L));
  c.push_back(Text(u"W300", tctWideString, 300, L));
  c.push_back(Column(u"I16", T::GetDataType(tctInt16, true, L), L));
  c.push_back(Column(u"I32", T::GetDataType(tctLongInt, true, L), L));
  c.push_back(Column(u"I64", T::GetDataType(tctInt64, true, L), L));
  c.push_back(Column(u"F", T::GetFloatType(true, 2, L), L));
  c.push_back(Column(u"By", T::GetDataType(tctByte, true, L), L));
  c.push_back(Column(u"Bo", T::GetDataType(tctBoolean, true, L), L));
  c.push_back(Column(u"D", T::GetDataType(tctDate, true, L), L));
  c.push_back(Column(u"T2", T::GetDateTimeType(tctTime, true, 2, true, L), L));
  c.push_back(Column(u"T4", T::GetDateTimeType(tctTime, true, 4, true, L), L));
  c.push_back(Column(u"DT", T::GetDataType(tctDateTime, true, L), L));
  c.push_back(Column(u"E", T::GetEnumType(u"Farbe", kColours, false, true, L), L));
  c.push_back(Column(u"G", T::GetDataType(tctGuid, true, L), L));
  c.push_back(Text(u"M", tctMemo, 0, L));
  c.push_back(Text(u"WM", tctWideMemo, 0, L));
  c.push_back(Column(u"Bl", T::GetBinaryType(tctBlob, true, 0, L), L));
  auto link = Column(u"L", T::GetDataType(tctLink, true, L), L);
  static_cast<TTdbAdlColumnDef&>(*link).LinkedTable = u"Person";
  c.push_back(std::move(link));
  for (auto& d : c)
    if (L > 2 || d->ColumnType() <= 15) All.Add(std::move(d));
}

struct Level {
  int16_t Number;
  std::unique_ptr<FuzzTable> Table;
  std::vector<uint8_t> Image;  // the fixture record as stored
};

struct Env {
  fuzz::ProcessFolder Folder{"blobcontents_fuzz_"};
  TTdbDatabase Db;
  std::vector<Level> Levels;

  Env() {
    Db.SetName(u"FuzzDb");
    Db.SetLocation(plat::FromUtf8(Folder.Path) + plat::PathSeparator());
    Db.Open();
    TTdbCatalog& catalog = *TdbSessionCatalog(Db.Handle());
    TTdbCreateTableArgs person;
    person.StoragePath = u"Person";
    person.ColumnDefs.Add(
        CreateColumnDef(u"Id", tdb::TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
    person.ColumnDefs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
    dynamic_cast<TTdbRecordIdColumnDef&>(*person.ColumnDefs[0]).IndexSpec = u"Name";
    FUZZ_REQUIRE(catalog.CreateTable(person) == 0);
    {
      auto p = Open(u"Person");
      for (const char16_t* name : {u"Anna", u"Bert", u"Carl"}) {
        p->Append();
        p->FieldByName(u"Name")->SetAsString(name);
        p->Post();
      }
    }
    for (int16_t level = 2; level <= 6; ++level) {
      const std::u16string name = u"Alles" + plat::FromUtf8(std::to_string(level));
      TTdbCreateTableArgs a;
      a.StoragePath = name;
      a.Level = level;
      Columns(a.ColumnDefs, level);
      FUZZ_REQUIRE(catalog.CreateTable(a) == 0);
      Level l{level, Open(name), {}};
      Fill(*l.Table);
      l.Table->First();
      const uint8_t* image = l.Table->RecordImage();
      l.Image.assign(image, image + l.Table->RecordImageSize());
      Levels.push_back(std::move(l));
    }
    FUZZ_REQUIRE(!Levels.empty());
  }

  std::unique_ptr<FuzzTable> Open(const std::u16string& Name) {
    auto t = std::make_unique<FuzzTable>();
    t->SetName(u"T" + Name);
    t->SetDatabaseName(u"FuzzDb");
    t->SetTableName(Name);
    t->Open();
    return t;
  }

  // One record with a value in every column.
  static void Fill(FuzzTable& T) {
    T.Append();
    const auto set = [&](const char16_t* Name, const TVariant& V) {
      if (TField* f = T.FindField(Name)) f->SetAsVariant(V);
    };
    set(u"S", std::u16string(u"Grüße"));
    set(u"S300", std::u16string(280, u'x'));
    set(u"W", std::u16string(u"Ωmega"));
    set(u"W300", std::u16string(290, u'✓'));
    set(u"I16", int64_t{-32768});
    set(u"I32", int64_t{2147483647});
    set(u"I64", int64_t{-9007199254740993});
    set(u"F", 3.25);
    set(u"By", int64_t{255});
    set(u"Bo", true);
    set(u"E", std::u16string(u"grün"));
    set(u"G", std::u16string(u"{0123ABCD-4567-89EF-0011-223344556677}"));
    set(u"L", std::u16string(u"Bert"));
    if (TField* f = T.FindField(u"D")) f->SetAsTimeStamp({EncodeDayNumber(2024, 2, 29), 0});
    if (TField* f = T.FindField(u"T2")) f->SetAsTimeStamp({0, 49500000});
    if (TField* f = T.FindField(u"T4")) f->SetAsTimeStamp({0, 45296789});
    if (TField* f = T.FindField(u"DT"))
      f->SetAsTimeStamp({EncodeDayNumber(1999, 12, 31), 45296789});
    set(u"M", std::u16string(u"Notiz"));
    set(u"WM", std::u16string(u"Breit"));
    static_cast<TBlobField*>(T.FieldByName(u"Bl"))->SetAsBytes({1, 2, 3});
    T.Post();
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

// Takes a 16-bit length and that many bytes (cut to what is left).
std::vector<uint8_t> TakeContent(const uint8_t*& P, const uint8_t* End) {
  if (End - P < 2) {
    P = End;
    return {};
  }
  const size_t n = std::min<size_t>(P[0] | (P[1] << 8), static_cast<size_t>(End - P - 2));
  std::vector<uint8_t> out(P + 2, P + 2 + n);
  P += 2 + n;
  return out;
}

int16_t TakeOffset(const uint8_t*& P, const uint8_t* End) {
  if (End - P < 2) {
    P = End;
    return 0;
  }
  const int16_t v = static_cast<int16_t>(P[0] | (P[1] << 8));
  P += 2;
  return v;
}

// Every reader of the record image on every slice of the table, with the
// presence byte first and last, with and without one, and null taken as
// every type that keeps it in the value.
void ReadSlices(const uint8_t* Image, const std::vector<TTdbColumnSlice>& Slices) {
  static constexpr int16_t kNullInValue[] = {6, 7, 8, 9, 10, 11, 17, 19};
  for (TTdbColumnSlice c : Slices) {
    for (const int16_t level : {int16_t{5}, int16_t{6}}) {
      c.Level = level;
      for (const bool presence : {false, true}) {
        c.HasNullByte = presence;
        const int32_t room = ValueSize(c);
        FUZZ_REQUIRE(room >= 0 && room <= c.Size);
        HasValue(Image, c);
        const int16_t own = c.EngineType;
        for (const int16_t type : kNullInValue) {
          c.EngineType = type;
          HasValue(Image, c);
        }
        c.EngineType = own;
        for (const int width : {1, 2, 4, 8}) ReadInt(Image, c, width);
        ReadFloat(Image, c);
        FUZZ_REQUIRE(static_cast<int32_t>(ReadAnsi(Image, c).size()) <= room);
        FUZZ_REQUIRE(static_cast<int32_t>(ReadWide(Image, c).size()) <=
                     std::max(0, (room - 2) / 2));
        const int32_t param = c.Param;
        for (c.Param = 2; c.Param <= 4; c.Param += 2) ReadTimeTicks(Image, c);
        c.Param = param;
        int32_t y, m, d;
        const int32_t code = static_cast<int32_t>(ReadInt(Image, c, 4));
        if (DecodeDateCode(code, y, m, d)) {
          FUZZ_REQUIRE(y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31);
          FUZZ_REQUIRE(EncodeDateCode(y, m, d) == code);
        }
      }
    }
  }
}

// Reads the blob field through a stream and checks it against the content.
void ReadBlob(FuzzTable& T, TField* F, const std::vector<uint8_t>& Content, int16_t SeekA,
              int16_t SeekB) {
  const bool blob = T.FieldDataType(F) == dtBlob;
  int64_t start = 0;
  TTdbBlobFormat format = tbfUnknown;
  bool embedded = true;
  if (blob && Content.size() >= 2) {
    SplitBlobHeaderWord(static_cast<int16_t>(Content[0] | (Content[1] << 8)), format, embedded);
    const size_t n = Content.size() >= 4 ? (Content[2] | (Content[3] << 8)) : 0;
    start = embedded ? 2 : static_cast<int64_t>(std::min(4 + n, Content.size()));
  }
  const int64_t size = static_cast<int64_t>(Content.size());
  const std::vector<uint8_t> data(Content.begin() + start, Content.end());
  {
    TTdbBlobStream s(&T, F, TBlobStreamMode::bmRead);
    FUZZ_REQUIRE(s.Opened());
    FUZZ_REQUIRE(s.Format() == format && s.Embedded() == embedded);
    FUZZ_REQUIRE(s.Size() == size - start);
    FUZZ_REQUIRE(s.ReadAll() == data);
    uint8_t buf[64];
    FUZZ_REQUIRE(s.Read(buf, sizeof buf) == 0);
    for (const auto& [offset, origin] : {std::pair{int64_t{SeekA}, TSeekOrigin::soBeginning},
                                         std::pair{int64_t{SeekB}, TSeekOrigin::soCurrent},
                                         std::pair{int64_t{SeekA}, TSeekOrigin::soEnd}}) {
      const int64_t pos = s.Seek(offset, origin);
      FUZZ_REQUIRE(pos >= 0);
      const int64_t n = s.Read(buf, sizeof buf);
      FUZZ_REQUIRE(n == std::clamp<int64_t>(size - start - pos, 0, sizeof buf));
      if (n > 0) FUZZ_REQUIRE(std::equal(buf, buf + n, Content.begin() + start + pos));
    }
    for (const int64_t k : {int64_t{0}, int64_t{1}, size, size + 3, int64_t{SeekA}}) {
      const std::u16string w = s.ReadWideString(k);
      FUZZ_REQUIRE(static_cast<int64_t>(w.size()) == (k > 0 ? (k + 1) / 2 : 0));
    }
  }
  // The name is read by the header word alone, on any blob type.
  const std::u16string name = T.GetLinkedBlobFileName(F);
  if (Content.size() <= 4 || (Content[0] & 1) == 0)
    FUZZ_REQUIRE(name.empty());
  else
    FUZZ_REQUIRE(name.size() == std::min<size_t>(Content[2] | (Content[3] << 8), size - 4));

  auto* field = static_cast<TTdbBlobField*>(F);
  FUZZ_REQUIRE(field->AsBytes() == data);
  const std::u16string text = field->AsString();
  if (field->DataType() == TFieldType::ftWideMemo) FUZZ_REQUIRE(text.size() == data.size() / 2);
  const TVariant v = field->AsVariant();
  FUZZ_REQUIRE(VarIsNull(v) == field->IsNull());
}

// Every value of a column field through the framework's accessors.
void ReadField(FuzzTable& T, TField* F) {
  const bool null = F->IsNull();
  try {
    const TVariant v = F->AsVariant();
    FUZZ_REQUIRE(VarIsNull(v) == null);
  } catch (const tdb::Exception&) {
    // A link id the linked table cannot show, a type without a variant.
  }
  try {
    const std::u16string s = F->AsString();
    if (F->DataType() == TFieldType::ftString || F->DataType() == TFieldType::ftWideString)
      FUZZ_REQUIRE(static_cast<int64_t>(s.size()) <= std::max(F->Size(), 0));
    if (T.FieldDataType(F) == dtEnum)
      FUZZ_REQUIRE(s.empty() || std::find(kColours.begin(), kColours.end(), s) != kColours.end());
    if (T.FieldDataType(F) == dtGuid && !null) FUZZ_REQUIRE(s.size() == 38);
  } catch (const tdb::Exception&) {
  }
  // Numbers from any field: a type without one is refused, never read
  // into a buffer too small for it.
  for (const auto& read : {+[](TField& G) { G.AsInteger(); }, +[](TField& G) { G.AsLargeInt(); },
                           +[](TField& G) { G.AsFloat(); }}) {
    try {
      read(*F);
    } catch (const tdb::Exception&) {
    }
  }
  switch (F->DataType()) {
    case TFieldType::ftDate:
      if (!null) {
        const TTimeStamp t = F->AsTimeStamp();
        FUZZ_REQUIRE(t.Date >= 1 && t.Date <= kLastDay);
      }
      break;
    case TFieldType::ftDateTime:
      // A present time stamp is the stored date and time of day, unchanged.
      if (!null) {
        const TTimeStamp t = F->AsTimeStamp();
        const TTdbColumnSlice& c = T.Slices()[static_cast<size_t>(F->FieldNo() - 1)];
        const uint8_t* image = T.RecordImage();
        int32_t y, m, d;
        FUZZ_REQUIRE(DecodeDateCode(static_cast<int32_t>(ReadInt(image, c, 4)), y, m, d));
        FUZZ_REQUIRE(t.Date == EncodeDayNumber(y, m, d));
        FUZZ_REQUIRE(t.Time == ReadInt(image, c, 8) >> 32);
      }
      break;
    case TFieldType::ftTime:
      if (!null) {
        const int32_t ms = F->AsTimeStamp().Time;
        FUZZ_REQUIRE(ms >= 0 && ms < kMsPerDay);
      }
      break;
    case TFieldType::ftFloat:
      F->AsFloat();
      F->AsLargeInt();
      break;
    case TFieldType::ftBoolean:
      F->AsBoolean();
      break;
    default:
      break;
  }
  if (T.FieldDataType(F) == dtLink) T.GetLinkData(F);
}

void WriteSeeds(const char* Dir) {
  Env& env = TheEnv();
  const std::vector<std::vector<uint8_t>> blobs = {
      {},
      {14, 0, 'P', 'N', 'G'},                 // PNG, embedded
      {1, 0, 3, 0, 'a', '.', 'b', 'X', 'Y'},  // linked, data after the name
      {1, 0, 200, 0, 'a', '.', 'b'},          // a name cut short
      {0xFF, 0xFF, 0xFF, 0xFF, 'n'},          // negative word, longest name
  };
  for (size_t l = 0; l < env.Levels.size(); ++l) {
    for (size_t b = 0; b < blobs.size(); ++b) {
      std::string s(1, static_cast<char>(l));
      const auto put = [&](const std::vector<uint8_t>& C) {
        s += static_cast<char>(C.size() & 0xFF);
        s += static_cast<char>(C.size() >> 8);
        s.append(C.begin(), C.end());
      };
      put({'N', 'o', 't', 'i', 'z'});
      put({'B', 0, 'r', 0, 0x34, 0xD8, 0x1E, 0xDD});
      put(blobs[b]);
      s += std::string("\x05\x00\xfd\xff", 4);
      s.append(env.Levels[l].Image.begin(), env.Levels[l].Image.end());
      std::ofstream(std::string(Dir) + "/level" + std::to_string(env.Levels[l].Number) + "_" +
                        std::to_string(b),
                    std::ios::binary)
          << s;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TDB_BLOBCONTENTS_SEEDS")) WriteSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  Env& env = TheEnv();
  Level& level = env.Levels[Data[0] % env.Levels.size()];
  FuzzTable& t = *level.Table;
  const uint8_t* p = Data + 1;
  const uint8_t* end = Data + Size;
  std::vector<uint8_t> contents[3];
  for (auto& c : contents) c = TakeContent(p, end);
  const int16_t seekA = TakeOffset(p, end);
  const int16_t seekB = TakeOffset(p, end);

  uint8_t* image = t.ActiveBuffer();
  std::memcpy(image, level.Image.data(), level.Image.size());
  std::memcpy(image, p, std::min(level.Image.size(), static_cast<size_t>(end - p)));

  const char16_t* const blobs[3] = {u"M", u"WM", u"Bl"};
  for (int i = 0; i < 3; ++i) {
    TField* f = t.FindField(blobs[i]);
    if (!f) continue;  // no wide memo at level 2
    std::vector<uint8_t>* cached = t.BlobContent(image, f);
    FUZZ_REQUIRE(cached != nullptr);
    *cached = contents[i];
  }

  ReadSlices(image, t.Slices());
  for (int i = 0; i < t.FieldCount(); ++i) {
    TField* f = t.Fields(i);
    const ds::TTdbDataType type = t.FieldDataType(f);
    if (type == dtMemo || type == dtWideMemo || type == dtBlob) {
      const int k = type == dtMemo ? 0 : type == dtWideMemo ? 1 : 2;
      ReadBlob(t, f, contents[k], seekA, seekB);
    } else {
      ReadField(t, f);
    }
  }
  return 0;
}
