// Index entries: building keys, their order at every table level, search keys
// and damaged keys.
#include "engine/index/TdbIndexKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "engine/storage/dwBytes.h"

namespace tdb {
namespace {

// A small table: columns, record buffers, index definitions and their layouts.
class Table : public TTdbIndexKeyHost {
 public:
  int16_t Level;
  TTdbColumnDefs Cols;
  // Definitions and Layouts share indices; the slot that Index returns selects both.
  std::vector<std::unique_ptr<TTdbSortDef>> Defs;
  std::vector<std::unique_ptr<TTdbKeyLayout>> Layouts;
  std::map<int32_t, int32_t> LinkedIds;  // record id -> record number in the linked table

  explicit Table(int16_t Level) : Level(Level) {}
  void Add(std::unique_ptr<TTdbColumnDef> C) { Cols.Add(std::move(C)); }
  void AddPlain(const char16_t* Name, int16_t Code, bool Nullable) {
    Add(CreateColumnDef(Name, TTdbDataType::GetDataType(Code, Nullable, Level),
                        Nullable ? cdoNullable : 0));
  }
  void AddString(const char16_t* Name, int16_t Code, int32_t Len, bool Nullable,
                 const char16_t* Collation = u"") {
    Add(CreateStringColumnDef(Name, Code, Len, Nullable, Collation, Level,
                              Nullable ? cdoNullable : 0));
  }
  // Index slot of a new definition (0-based).
  int16_t Index(const std::u16string& Spec) {
    TTdbIndexDefContext ctx;
    ctx.Columns = &Cols;
    ctx.TableLevel = Level;
    std::unique_ptr<TTdbSortDef> d;
    EXPECT_EQ(CalcIndexDefinition(ctx, Spec, false, d), 0) << "spec";
    d->Name = u"idx";
    // The layout is built before the definition is moved into Defs. Moving the unique_ptr does not
    // move the definition object itself.
    Layouts.push_back(std::make_unique<TTdbKeyLayout>(*d, Cols, Level));
    Defs.push_back(std::move(d));
    return static_cast<int16_t>(Layouts.size() - 1);
  }
  const TTdbKeyLayout& K(int16_t I) { return *Layouts[static_cast<size_t>(I)]; }

  // Records start zero-filled; a column that is never set keeps zero bytes, including a zero
  // presence byte.
  std::vector<uint8_t> NewRecord() const {
    return std::vector<uint8_t>(static_cast<size_t>(Cols.GetRecordSize()), 0);
  }
  // The column definition's SetReference takes the record start, not the column's own offset.
  TTdbDataValue Ref(std::vector<uint8_t>& Rec, int Col) {
    TTdbDataValue v;
    Cols[Col]->SetReference(v, Rec.data());
    return v;
  }
  void SetInt(std::vector<uint8_t>& Rec, int Col, int64_t X) {
    auto v = Ref(Rec, Col);
    Cols[Col]->DataType->SetInteger(v, X);
  }
  void SetText(std::vector<uint8_t>& Rec, int Col, const std::u16string& X) {
    auto v = Ref(Rec, Col);
    Cols[Col]->DataType->SetWideString(v, X);
  }
  void SetNull(std::vector<uint8_t>& Rec, int Col) {
    auto v = Ref(Rec, Col);
    Cols[Col]->DataType->SetNull(v);
  }
  std::vector<uint8_t> Entry(int16_t I, std::vector<uint8_t>& Rec, int32_t RecNo) {
    // The 0xEE fill leaves any byte that CalcIndexInfo does not write visible. Passing this
    // supplies link-key lookups to the build.
    std::vector<uint8_t> e(static_cast<size_t>(K(I).FSize()), 0xEE);
    CalcIndexInfo(Rec.data(), K(I), RecNo, e.data(), this);
    return e;
  }

  // An unknown record id maps to record number 0.
  int32_t LinkedRecordNo(int16_t, int32_t RecordId) override {
    auto it = LinkedIds.find(RecordId);
    return it == LinkedIds.end() ? 0 : it->second;
  }
  // An index number outside the built layouts gives nullptr.
  const TTdbKeyLayout* GetIndexLayout(int16_t IndexNo) override {
    if (IndexNo < 0 || IndexNo >= static_cast<int16_t>(Layouts.size())) return nullptr;
    return Layouts[static_cast<size_t>(IndexNo)].get();
  }
};

// IndexLess's unique flag is not looked at; callers get only the ordering.
bool Less(const std::vector<uint8_t>& X, const std::vector<uint8_t>& Y, const TTdbKeyLayout& K) {
  bool unique = true;
  return IndexLess(X.data(), Y.data(), K, 0, unique);
}

// The record numbers of the entries in IndexLess order.
std::vector<int32_t> Order(std::vector<std::vector<uint8_t>> Entries, const TTdbKeyLayout& K) {
  std::sort(Entries.begin(), Entries.end(),
            [&](const auto& a, const auto& b) { return Less(a, b, K); });
  std::vector<int32_t> r;
  for (const auto& e : Entries) r.push_back(GetDateiVerweis(e.data()));
  return r;
}

TEST(IndexOrder, NullSortsFirstFromLevelFourAndIsZeroBelow) {
  for (int16_t level : {2, 3, 4, 5, 6}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    Table t(level);
    t.AddPlain(u"Zahl", tctInt16, true);
    // The text column is nullable only from level 4 on.
    t.AddString(u"Name", tctString, 10, level >= 4);
    const int16_t byNum = t.Index(u"Zahl"), byName = t.Index(u"Name");
    auto r = t.NewRecord();
    std::vector<std::vector<uint8_t>> nums, names;
    // Records 1..5: null, -32768, 0, 7, null.
    const int64_t values[] = {0, -32768, 0, 7, 0};
    for (int32_t i = 0; i < 5; ++i) {
      r = t.NewRecord();
      if (i == 0 || i == 4)
        t.SetNull(r, 0);
      else
        t.SetInt(r, 0, values[i]);
      // Record numbers run 5 down to 1, so the nulls get numbers 5 and 1, and -32768, 0 and 7 get
      // 4, 3 and 2.
      nums.push_back(t.Entry(byNum, r, 5 - i));  // record numbers against insertion order
    }
    if (level >= 4) {
      // The nulls (1 and 5, tied and ordered by record number) come first, then -32768 (4), 0 (3)
      // and 7 (2).
      EXPECT_EQ(Order(nums, t.K(byNum)), (std::vector<int32_t>{1, 5, 4, 3, 2}));
    } else {
      // Keys carry no null: a null and a 0 are the same key.
      EXPECT_EQ(Order(nums, t.K(byNum)), (std::vector<int32_t>{4, 1, 3, 5, 2}));
      // Entry 0 holds a null and entry 2 holds a real 0; both give the same key.
      EXPECT_TRUE(IsSameIndexKey(nums[0].data(), nums[2].data(), t.K(byNum)));
    }
    if (level >= 4) {
      // Null before the empty string and before every text; two nulls are equal.
      const char16_t* texts[] = {u"b", u"", nullptr, u"a", nullptr};
      for (int32_t i = 0; i < 5; ++i) {
        r = t.NewRecord();
        if (texts[i])
          t.SetText(r, 1, texts[i]);
        else
          t.SetNull(r, 1);
        // Record numbers follow the texts: "b" 1, "" 2, null 3, "a" 4, null 5, giving the expected
        // order 3, 5, 2, 4, 1.
        names.push_back(t.Entry(byName, r, i + 1));
      }
      EXPECT_EQ(Order(names, t.K(byName)), (std::vector<int32_t>{3, 5, 2, 4, 1}));
      bool unique = true;
      // The two null keys tie. IndexLess still orders record 3 before 5 and clears unique to
      // report the tie.
      EXPECT_TRUE(IndexLess(names[2].data(), names[4].data(), t.K(byName), 0, unique));
      EXPECT_FALSE(unique);
      EXPECT_TRUE(IsSameIndexKey(names[2].data(), names[4].data(), t.K(byName)));
      // A null and the empty string are different keys.
      EXPECT_FALSE(IsSameIndexKey(names[2].data(), names[1].data(), t.K(byName)));
    }
  }
}

TEST(IndexOrder, DescendingLevelsInvertOnlyThemselves) {
  for (int16_t level : {3, 6}) {
    Table t(level);
    t.AddPlain(u"A", tctInt16, false);
    t.AddPlain(u"B", tctLongInt, false);
    // A ascends and B descends. Rows 1 to 5 give A=0 first (3), then A=1 with B 9 (2) before the
    // two fives (1, 4), then A=2 (5).
    const int16_t idx = t.Index(u"A, -B");
    const int64_t rows[][2] = {{1, 5}, {1, 9}, {0, 1}, {1, 5}, {2, -3}};
    std::vector<std::vector<uint8_t>> e;
    for (int32_t i = 0; i < 5; ++i) {
      auto r = t.NewRecord();
      t.SetInt(r, 0, rows[i][0]);
      t.SetInt(r, 1, rows[i][1]);
      e.push_back(t.Entry(idx, r, i + 1));
    }
    EXPECT_EQ(Order(e, t.K(idx)), (std::vector<int32_t>{3, 2, 1, 4, 5})) << level;
    // FindSortKeyDiff gives the first level that differs: B (level 1) for rows 1 and 2, A (level
    // 0) for rows 1 and 3.
    EXPECT_EQ(FindSortKeyDiff(e[0].data(), e[1].data(), t.K(idx)), 1);
    EXPECT_EQ(FindSortKeyDiff(e[0].data(), e[2].data(), t.K(idx)), 0);
    // Rows 1 and 4 have equal keys and count as the same info despite their record numbers 1 and
    // 4. Setting entry 4's record number to 0 makes them differ.
    EXPECT_TRUE(IsSameIndexInfo(e[0].data(), e[3].data(), t.K(idx)));
    SetDateiVerweis(e[3].data(), 0);
    EXPECT_FALSE(IsSameIndexInfo(e[0].data(), e[3].data(), t.K(idx)));
  }
}

TEST(IndexOrder, EachTypeCodeComparesItsValues) {
  struct Case {
    int16_t Type;
    std::vector<uint8_t> A, B;
    int Sign;
    int16_t Level = 6;
    bool NullByte = false;
    int32_t FieldSize = 0;  // 0: the slice length
  } cases[] = {
      {tctChar, {0xE4}, {0x61}, 1},
      {tctByte, {200}, {100}, 1},
      {tctInt16, {0x00, 0x80}, {0xFF, 0x7F}, -1},                // -32768 < 32767
      {tctLongInt, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}, -1},  // -1 < 0
      {tctInt64, {0, 0, 0, 0, 0, 0, 0, 0x80}, {1, 0, 0, 0, 0, 0, 0, 0}, -1},
      {tctTime, {0x10, 0x00}, {0x0F, 0x00}, 1},      // 16-bit below 4 bytes
      {tctTime, {0, 0, 0, 0x80}, {1, 0, 0, 0}, -1},  // 32-bit from 4 bytes
      {tctDateTime, {1, 0, 0, 0, 9, 0, 0, 0}, {1, 0, 0, 0, 10, 0, 0, 0}, -1},
      {tctDateTime, {2, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 10, 0, 0, 0}, 1},
      {tctEnum, {3}, {3}, 0},
      {tctBlob, {1, 0, 0, 0}, {2, 0, 0, 0}, 0},  // not comparable: equal
      // Presence byte first at level 6, last at levels 4-5; null first, two nulls equal.
      {tctInt16, {0, 0x00, 0x80}, {1, 0x00, 0x80}, -1, 6, true},
      {tctInt16, {0, 5, 0}, {0, 9, 0}, 0, 6, true},
      {tctInt16, {0x00, 0x80, 1}, {5, 0, 0}, 1, 5, true},
      {tctInt16, {5, 0, 0}, {5, 0, 1}, -1, 4, true},
      // Levels 1-3: values first, then the presence bytes.
      {tctInt16, {5, 0, 1}, {5, 0, 0}, 1, 3, true},
      {tctInt16, {4, 0, 1}, {5, 0, 0}, -1, 3, true},
      // String: 1-byte prefix up to 256 bytes without presence byte, 2 bytes from 257.
      {tctString, {2, 'a', 'b', 'x'}, {1, 'b', 'a', 'x'}, -1},
      {tctString, {1, 0, 'b'}, {2, 0, 'a', 'b'}, 1, 6, false, 257},
      {tctString, {1, 1, 0, 'b'}, {1, 2, 0, 'a', 'b'}, 1, 6, true, 258},
      {tctString, {1, 1, 'b', 0}, {1, 2, 'a', 'b'}, 1, 6, true, 257},
      {tctWideString, {1, 0, 0x61, 0}, {1, 0, 0x42, 0}, -1},  // case-insensitive by default
      {tctGuid,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       -1},
  };
  for (const auto& c : cases) {
    // A FieldSize of 0 means the field size is the length of A's bytes.
    const int32_t fs = c.FieldSize ? c.FieldSize : static_cast<int32_t>(c.A.size());
    const int r = CompareFields(c.A.data(), c.B.data(), c.Type, static_cast<int32_t>(c.A.size()),
                                static_cast<int32_t>(c.B.size()), fs, c.NullByte, 0, 0, c.Level);
    // Only the sign of CompareFields is checked, normalised to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.Sign) << "type " << c.Type << " level " << c.Level;
  }
  // Not-a-number never compares equal.
  uint8_t nan[8], one[8];
  WriteLEDouble(nan, std::nan(""));
  WriteLEDouble(one, 1.0);
  // With NaN on either side the result is -1 in both directions.
  EXPECT_EQ(CompareFields(nan, one, tctFloat, 8, 8, 8, false, 0, 0, 6), -1);
  EXPECT_EQ(CompareFields(one, nan, tctFloat, 8, 8, 8, false, 0, 0, 6), -1);
}

TEST(IndexOrder, GuidsCompareFirstFieldFirstAndLastBytesLast) {
  Table t(6);
  t.AddPlain(u"G", tctGuid, false);
  const int16_t idx = t.Index(u"G");
  // A shorter initializer leaves the remaining bytes of the std::array zero. The 16 bytes are
  // copied to the column's position.
  auto entryOf = [&](std::array<uint8_t, 16> b, int32_t n) {
    auto r = t.NewRecord();
    std::memcpy(r.data() + t.Cols[0]->Position, b.data(), 16);
    return t.Entry(idx, r, n);
  };
  std::vector<std::vector<uint8_t>> e = {
      entryOf({0, 0, 0, 2}, 1),                                            // Data1 = 0x02000000
      entryOf({0xFF, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, 2),  // Data1 = 0x010000FF
      entryOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 1}, 3),        // byte 15 decides
      entryOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 4),
      entryOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 5),  // byte 9 before 10-15
  };
  // Data1, read little-endian, puts 2 (0x010000FF) before 1 (0x02000000). Among the zero Data1
  // values, byte 15 outranks byte 10 (3 before 4), and byte 9 outranks bytes 10-15 (5 last).
  EXPECT_EQ(Order(e, t.K(idx)), (std::vector<int32_t>{3, 4, 5, 2, 1}));
}

TEST(IndexKeys, VariableSizeStringsAreCompactAndMeasured) {
  Table t(6);
  t.AddString(u"Name", tctString, 300, true);
  t.AddPlain(u"Nr", tctInt16, false);
  t.AddString(u"W", tctWideString, 5, true);
  const int16_t idx = t.Index(u"Name, Nr, W");
  ASSERT_TRUE(t.K(idx).IsVarSize());
  // The maximum entry size: the 4-byte record number followed by the largest size of each level.
  EXPECT_EQ(t.K(idx).FSize(), 4 + 303 + 2 + 13);
  auto r = t.NewRecord();
  t.SetText(r, 0, u"abc");
  t.SetInt(r, 1, 7);
  t.SetNull(r, 2);
  std::vector<uint8_t> e(static_cast<size_t>(t.K(idx).FSize()), 0xEE);
  // Returns the key bytes written after the record number. Name takes a presence byte, a 2-byte
  // length (the column is over 256 bytes) and "abc"; Nr takes 2 bytes; the null W takes only its
  // presence byte.
  EXPECT_EQ(CalcIndexInfo(r.data(), t.K(idx), 42, e.data()), 1 + 2 + 3 + 2 + 1);
  const uint8_t want[] = {42, 0, 0, 0, 1, 3, 0, 'a', 'b', 'c', 7, 0, 0, 0};
  EXPECT_EQ(0, memcmp(e.data(), want, sizeof want));
  // Measuring from the key start, past the record number, finds the same 9 bytes, although the
  // buffer allows the maximum.
  EXPECT_EQ(t.K(idx).MeasureKey(e.data() + 4, t.K(idx).FSize() - 4), 9);

  // A shorter key on one side still compares level by level.
  auto r2 = t.NewRecord();
  t.SetText(r2, 0, u"abcd");
  t.SetInt(r2, 1, 1);
  t.SetText(r2, 2, u"x");
  auto e2 = t.Entry(idx, r2, 1);
  // "abc" is a prefix of "abcd", so the entries already differ at level 0 despite Nr 7 against 1.
  EXPECT_TRUE(Less(e, e2, t.K(idx)));
  EXPECT_EQ(FindSortKeyDiff(e.data(), e2.data(), t.K(idx)), 0);
}

TEST(IndexKeys, DamagedKeysAreReportedNeverReadPastTheirSlice) {
  Table t(6);
  t.AddString(u"Name", tctString, 10, false);
  t.AddString(u"W", tctWideString, 4, true);
  t.AddPlain(u"Nr", tctLongInt, false);
  const int16_t idx = t.Index(u"Name, W, Nr");
  auto r = t.NewRecord();
  t.SetText(r, 0, u"abc");
  t.SetText(r, 1, u"de");
  // The good key is laid out as: Name length byte at 4 and "abc", W presence byte at 8, a 2-byte W
  // length at 9-10 and "de" in 4 bytes, then the 4-byte Nr.
  const auto good = t.Entry(idx, r, 1);
  struct Damage {
    size_t Offset;
    uint8_t Byte;
  } damages[] = {
      {4, 11},     // String length beyond its 10 characters
      {4, 255},    //
      {9, 5},      // WideString length beyond 4 units (after a valid 3-character string)
      {10, 0x80},  // 16-bit length with a high byte
  };
  for (const auto& d : damages) {
    // Each damaged key in an exactly sized heap buffer, so ASan sees any overread.
    std::vector<uint8_t> bad(good);
    bad[d.Offset] = d.Byte;
    auto x = std::make_unique<uint8_t[]>(bad.size());
    std::memcpy(x.get(), bad.data(), bad.size());
    bool unique = true;
    // try/catch instead of EXPECT_THROW lets the error code of the thrown ETdbEngine be checked as
    // well.
    try {
      IndexLess(x.get(), good.data(), t.K(idx), 0, unique);
      ADD_FAILURE() << "no error for damage at " << d.Offset;
    } catch (const ETdbEngine& E) {
      EXPECT_EQ(E.FCode, 95);
    }
    EXPECT_THROW(t.K(idx).MeasureKey(x.get() + 4, t.K(idx).FSize() - 4), ETdbEngine);
  }
  // A key cut short by its page.
  EXPECT_THROW(t.K(idx).MeasureKey(good.data() + 4, 5), ETdbEngine);
  // 4 bytes for the Name length byte plus "abc", 1 for W's presence byte, 2 for W's length, 4 for
  // "de", and 4 for Nr.
  EXPECT_EQ(t.K(idx).MeasureKey(good.data() + 4, t.K(idx).FSize() - 4), 4 + 1 + 2 + 4 + 4);

  // Fixed-size keys: a String level whose length byte exceeds the level.
  Table f(5);
  f.AddString(u"Name", tctString, 10, true);
  const int16_t fi = f.Index(u"Name");
  auto fr = f.NewRecord();
  f.SetText(fr, 0, u"x");
  auto fe = f.Entry(fi, fr, 1), fb = fe;
  // At level 5 the presence byte comes last, so byte 4 is the length byte; 11 exceeds the column's
  // 10 characters.
  fb[4] = 11;
  bool unique = true;
  EXPECT_THROW(IndexLess(fb.data(), fe.data(), f.K(fi), 0, unique), ETdbEngine);
  EXPECT_THROW(CompareFields(fb.data() + 4, fe.data() + 4, tctString, 0, 12, 12, true, 0, 0, 5),
               ETdbEngine);

  // Definitions that do not fit the table are refused before any key is read.
  TTdbSortDef d(*t.Defs[static_cast<size_t>(idx)]);
  d.Items[2].Size = 2;
  EXPECT_THROW(TTdbKeyLayout(d, t.Cols, 6), ETdbEngine);
  d = *t.Defs[static_cast<size_t>(idx)];
  d.FSize = 10;
  EXPECT_THROW(TTdbKeyLayout(d, t.Cols, 6), ETdbEngine);
  d = *t.Defs[static_cast<size_t>(idx)];
  d.Items[0].Size = 0;
  EXPECT_THROW(TTdbKeyLayout(d, t.Cols, 6), ETdbEngine);
}

TEST(IndexKeys, SearchBoundsFromPartialKeys) {
  for (int16_t level : {3, 6}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    Table t(level);
    t.AddPlain(u"A", tctLongInt, false);
    t.AddPlain(u"B", tctInt16, false);
    t.AddPlain(u"C", tctInt16, false);
    t.AddString(u"S", tctString, 5, false);
    const int16_t idx = t.Index(u"A, B, -C, S");
    auto r = t.NewRecord();
    t.SetInt(r, 0, 12);
    t.SetInt(r, 1, 99);
    t.SetInt(r, 2, 99);
    t.SetText(r, 3, u"zz");
    auto e = t.Entry(idx, r, 3);
    auto lo = e, hi = e;
    // Only level A is kept; the other levels are filled with the bounds for lower (false) or upper
    // (true) searches.
    ASSERT_EQ(CompleteIndexInfo(t, lo.data(), idx, 1, false), 0);
    ASSERT_EQ(CompleteIndexInfo(t, hi.data(), idx, 1, true), 0);
    const uint8_t* kl = lo.data() + 4;
    const uint8_t* kh = hi.data() + 4;
    // A is 4 bytes at the key start, and B and C follow at offsets 4 and 6. The offsets are the
    // same at levels 3 and 6.
    EXPECT_EQ(ReadLEI32(kl), 12);
    EXPECT_EQ(ReadLEI32(kh), 12);
    EXPECT_EQ(ReadLEI16(kl + 4), -32768);
    EXPECT_EQ(ReadLEI16(kh + 4), 32767);  // ascending, upper: the maximum
    EXPECT_EQ(ReadLEI16(kl + 6), 32767);  // descending, lower: also the maximum
    EXPECT_EQ(ReadLEI16(kh + 6), -32768);
    // The record number passed to Entry stays in the bound.
    EXPECT_EQ(GetDateiVerweis(lo.data()), 3);
    // Every entry with A = 12 lies between the bounds.
    EXPECT_TRUE(Less(lo, e, t.K(idx)) || IsSameIndexKey(lo.data(), e.data(), t.K(idx)));
    EXPECT_TRUE(Less(e, hi, t.K(idx)) || IsSameIndexKey(hi.data(), e.data(), t.K(idx)));
    // There is no index 7, so -28 comes back.
    EXPECT_EQ(CompleteIndexInfo(t, lo.data(), 7, 1, false), -28);
  }
}

TEST(IndexKeys, SearchKeysFromText) {
  Table t(6);
  t.AddPlain(u"Nr", tctInt16, false);
  t.AddString(u"Name", tctString, 20, true);
  t.AddPlain(u"Tag", tctDate, true);
  const int16_t idx = t.Index(u"Nr, Name, -Tag");
  auto r = t.NewRecord();
  t.SetInt(r, 0, 5);
  t.SetText(r, 1, u"Meier");
  {
    auto v = t.Ref(r, 2);
    t.Cols[2]->DataType->SetDate(v, EncodeDate(2020, 2, 1));
  }
  const auto rec = t.Entry(idx, r, 9);
  std::vector<uint8_t> s(static_cast<size_t>(t.K(idx).FSize()), 0);
  // A positive result means success. The text fills levels in order, and with record number 9 the
  // result equals the record's entry.
  ASSERT_GT(StringToIndex(t, idx, u"5;Meier;1.2.2020", 9, u';', s.data()), 0);
  EXPECT_TRUE(IsSameIndexInfo(s.data(), rec.data(), t.K(idx)));
  // Missing levels: the lowest entry for record number 1 on a descending
  // level is its maximum, the highest for 2147483647 on an ascending one.
  ASSERT_GT(StringToIndex(t, idx, u"5;Meier", 1, u';', s.data()), 0);
  EXPECT_TRUE(Less(s, rec, t.K(idx)));
  ASSERT_GT(StringToIndex(t, idx, u"5", INT32_MAX, u';', s.data()), 0);
  EXPECT_TRUE(Less(rec, s, t.K(idx)));
  ASSERT_GT(StringToIndex(t, idx, u"5", 1, u';', s.data()), 0);
  EXPECT_TRUE(Less(s, rec, t.K(idx)));
  // Index 5 does not exist and gives the same -28 as CompleteIndexInfo does.
  EXPECT_EQ(StringToIndex(t, 5, u"5", 1, u';', s.data()), -28);
  // Text that cannot be read as Nr's Int16 value gives a negative result.
  EXPECT_LT(StringToIndex(t, idx, u"fünf", 1, u';', s.data()), 0);

  // Values come back out of the entry; the column's level and offset.
  TTdbDataValue v;
  // Column numbers are 1-based here: 2 is Name and 1 is Nr.
  ASSERT_TRUE(GetValueFromIndex(t, idx, rec.data(), 2, v));
  EXPECT_EQ(t.Cols[1]->DataType->GetWideString(v), u"Meier");
  ASSERT_TRUE(GetValueFromIndex(t, idx, rec.data(), 1, v));
  EXPECT_EQ(t.Cols[0]->DataType->GetInteger(v), 5);
  int32_t pos;
  // Tag is the third level and starts after Nr's 2 bytes and Name's 22 (20 characters, a length
  // byte and a presence byte). A column with no level gives -1.
  EXPECT_EQ(FindIndexField(t, 3, idx, pos), 3);
  EXPECT_EQ(pos, 2 + 22);
  EXPECT_EQ(FindIndexField(t, 4, idx, pos), -1);
  auto back = t.NewRecord();
  ASSERT_EQ(WriteIndexInfo(t, idx, rec.data(), back.data()), 0);
  // The values written back into an empty record rebuild the same entry byte for byte.
  EXPECT_EQ(t.Entry(idx, back, 9), rec);

  EXPECT_FALSE(IsSortInfoNull(r.data(), t.K(idx)));
  auto empty = t.NewRecord();
  t.SetInt(empty, 0, 0);
  t.SetNull(empty, 1);
  // With Name null and Tag left zero-filled, both levels of Name, Tag are null and the result is
  // true.
  EXPECT_FALSE(IsSortInfoNull(empty.data(), t.K(idx)));  // Nr is never null
  const int16_t nameTag = t.Index(u"Name, Tag");
  EXPECT_TRUE(IsSortInfoNull(empty.data(), t.K(nameTag)));
}

// Definitions read from index files may cut a String level short of its
// column: the key keeps the characters that fit, with the level's own prefix.
TEST(IndexKeys, ShortStringLevelsKeepTheCharactersThatFit) {
  for (int32_t len : {30, 300}) {  // one- and two-byte length prefix in the record
    SCOPED_TRACE(testing::Message() << "column length " << len);
    Table t(5);
    t.AddString(u"Name", tctString, len, true);
    const int16_t full = t.Index(u"Name");
    TTdbSortDef def(*t.Defs[static_cast<size_t>(full)]);
    def.Items[0].Size = 11;  // 9 characters, length byte and presence byte
    def.FSize = def.CalcSize(5);
    TTdbKeyLayout k(def, t.Cols, 5);
    std::vector<std::vector<uint8_t>> e;
    const char16_t* texts[] = {u"abcdefghiZZ", u"abcdefghiAA", nullptr, u"abcdefgh", u"b"};
    for (int i = 0; i < 5; ++i) {
      auto r = t.NewRecord();
      if (texts[i])
        t.SetText(r, 0, texts[i]);
      else
        t.SetNull(r, 0);
      std::vector<uint8_t> x(static_cast<size_t>(def.FSize), 0xEE);
      // The fixed level size, 11, is returned for every text, null included.
      EXPECT_EQ(CalcIndexInfo(r.data(), k, i + 1, x.data()), 11);
      e.push_back(x);
    }
    EXPECT_EQ(e[0][4], 9);   // the stored length lowered to what fits
    EXPECT_EQ(e[0][14], 1);  // the column's presence byte last
    EXPECT_TRUE(IsSameIndexKey(e[0].data(), e[1].data(), k));
    // Null (3) sorts first from level 4, then "abcdefgh" (4). The two cut texts tie and follow by
    // record number (1, 2), and "b" (5) comes last.
    EXPECT_EQ(Order(e, k), (std::vector<int32_t>{3, 4, 1, 2, 5}));
  }
}

TEST(IndexKeys, OldLevelsKeepNoNullInKeysAndRefuseNullableValues) {
  Table t(3);
  t.AddPlain(u"Nr", tctInt16, true);
  const int16_t idx = t.Index(u"Nr");
  auto r = t.NewRecord();
  t.SetInt(r, 0, 4);
  const auto e = t.Entry(idx, r, 1);
  // The 4-byte record number and the 2-byte value take bytes 0-5, so byte 6 is the presence byte
  // after the value.
  EXPECT_EQ(e[6], 0);  // the presence byte is cleared in the key
  TTdbDataValue v;
  // With no null in the key, the value cannot be read back and the call returns false.
  EXPECT_FALSE(GetValueFromIndex(t, idx, e.data(), 1, v));
}

// Link keys: the record number the linked table gives to the stored record id.
TEST(IndexKeys, LinkKeysResolveRecordIds) {
  Table t(6);
  t.AddPlain(u"AdlRecNo", tctLongInt, false);
  t.AddPlain(u"RecNr", tctLongInt, false);
  const int16_t idx = t.Index(u"AdlRecNo, RecNr");
  // Both levels are switched to link keys after Index has run, so the layout is rebuilt for the
  // build to see them.
  t.Defs.back()->Items[0].ColumnType = static_cast<uint8_t>(tctLinkKey);
  t.Defs.back()->Items[1].ColumnType = static_cast<uint8_t>(tctLinkKey);
  t.Layouts.back() = std::make_unique<TTdbKeyLayout>(*t.Defs.back(), t.Cols, 6);
  t.LinkedIds = {{100, 7}, {200, 3}};
  auto r = t.NewRecord();
  t.SetInt(r, 0, 100);
  t.SetInt(r, 1, 999);  // no record has that id
  auto e = t.Entry(idx, r, 1);
  // Id 100 maps to 7 through LinkedRecordNo; the unknown id 999 gives 0.
  EXPECT_EQ(ReadLEI32(e.data() + 4), 7);
  EXPECT_EQ(ReadLEI32(e.data() + 8), 0);
  t.SetInt(r, 0, -5);  // ids below 1 are no ids
  EXPECT_EQ(ReadLEI32(t.Entry(idx, r, 1).data() + 4), 0);
}

// A calculated index whose expression doubles column 1.
class Doubled : public TTdbCalculation {
 public:
  const TTdbDataType* Type;
  explicit Doubled(const TTdbDataType* T) : Type(T) {}
  const std::u16string& GetSource() const override { return FSource; }
  TTdbExpressionSyntax GetSyntax() const override { return tesTdbSQL; }
  // Prepare only sets the flag that IsPrepared reports.
  void Prepare(int16_t, uint32_t) override { FPrepared = true; }
  void Unprepare() override { FPrepared = false; }
  bool IsPrepared() const override { return FPrepared; }
  // The copy shares Type and copies FSource and the prepared flag.
  std::unique_ptr<TTdbCalculation> Clone() const override {
    return std::make_unique<Doubled>(*this);
  }
  const TTdbDataType* GetResultType() const override { return Type; }
  // Two calculations count as the same when their sources match.
  bool IsSame(const TTdbCalculation& O) const override { return O.GetSource() == FSource; }
  void Calculate(TTdbDataValue&) override {}
  void Calculate(int16_t, uint8_t* Rec, TTdbDataValue& Result) override {
    // Column 1 is a nullable Float at the start of the record.
    const TTdbDataType* f = TTdbDataType::GetFloatType(true, 0, Type->FLevel);
    TTdbDataValue in;
    f->SetReference(in, Rec);
    if (f->IsNull(in))
      Type->SetNull(Result);
    else
      Type->SetDouble(Result, 2 * f->GetDouble(in));
  }
  std::u16string FSource = u"Betrag * 2";
  bool FPrepared = false;
};

TEST(IndexKeys, CalculatedKeysStoreTheFittedValue) {
  for (int16_t level : {5, 6}) {
    Table t(level);
    t.AddPlain(u"Betrag", tctFloat, true);
    const TTdbDataType* result = TTdbDataType::GetFloatType(true, 0, level);
    TTdbSortDef def(u"calc", std::make_unique<Doubled>(result), false);
    const TTdbDataType* fitted = FitIndexResultType(result, level);
    def.LevelCount = 1;
    def.Items[0] = {tctFloat, 0, static_cast<int16_t>(fitted->GetDataSize()), false};
    def.FSize = def.CalcSize(level);
    EXPECT_EQ(def.FSize, level == 6 ? 13 : 260);
    TTdbKeyLayout k(def, t.Cols, level, fitted);
    auto r = t.NewRecord();
    std::vector<uint8_t> e(static_cast<size_t>(def.FSize));
    EXPECT_THROW(CalcIndexInfo(r.data(), k, 1, e.data()), ETdbEngine);  // not prepared
    // CanBuild is checked on fresh layouts before and after Prepare.
    EXPECT_FALSE(TTdbKeyLayout(def, t.Cols, level).CanBuild());
    def.FCalculation->Prepare(0, 0);
    EXPECT_TRUE(TTdbKeyLayout(def, t.Cols, level).CanBuild());
    std::vector<std::vector<uint8_t>> entries;
    // The results are 6, -2, 0 and 200, and the fifth record has a null input.
    const double values[] = {3, -1, 0, 100};
    for (int i = 0; i < 5; ++i) {
      r = t.NewRecord();
      auto v = t.Ref(r, 0);
      if (i < 4)
        t.Cols[0]->DataType->SetDouble(v, values[i]);
      else
        t.Cols[0]->DataType->SetNull(v);
      // Each call returns the fitted type's size, and e is reused for every record.
      EXPECT_EQ(CalcIndexInfo(r.data(), k, i + 1, e.data()), fitted->GetDataSize());
      entries.push_back(e);
    }
    TTdbDataValue v;
    fitted->SetReference(v, entries[0].data() + 4);
    // Record 1 stores 3 doubled.
    EXPECT_EQ(fitted->GetDouble(v), 6.0);
    // A null result sorts first at level 6; below, it is stored as 0.
    EXPECT_EQ(Order(entries, k), level == 6 ? (std::vector<int32_t>{5, 2, 3, 1, 4})
                                            : (std::vector<int32_t>{2, 3, 5, 1, 4}));
  }
}

// A calculated index over a text result: the text of column 1.
class TextOf : public Doubled {
 public:
  using Doubled::Doubled;
  void Calculate(int16_t, uint8_t* Rec, TTdbDataValue& Result) override {
    // Reads the record start as an 8-character String without presence byte and returns its text
    // as the result.
    const TTdbDataType* s = TTdbDataType::GetStringType(tctString, false, 8, u"", 6);
    TTdbDataValue in;
    s->SetReference(in, Rec);
    Type->SetAnsiString(Result, s->GetAnsiString(in));
  }
};

// A kept text result without a presence byte compares from its first byte:
// the length is not taken for a presence flag.
TEST(IndexKeys, CalculatedTextWithoutPresenceByteKeepsItsOrder) {
  Table t(6);
  t.AddString(u"Name", tctString, 8, false);
  const TTdbDataType* result = TTdbDataType::GetStringType(tctString, false, 20, u"", 6);
  const TTdbDataType* fitted = FitIndexResultType(result, 6);
  // At level 6 the 20-character String result is kept as it is, with no fitted copy.
  ASSERT_EQ(fitted, result);
  TTdbSortDef def(u"calc", std::make_unique<TextOf>(result), false);
  def.LevelCount = 1;
  def.Items[0] = {tctString, 0, static_cast<int16_t>(fitted->GetDataSize()), false};
  def.IsVarSize = true;
  def.FSize = def.CalcSize(6);
  def.FCalculation->Prepare(0, 0);
  TTdbKeyLayout k(def, t.Cols, 6);
  std::vector<std::vector<uint8_t>> entries;
  const char16_t* texts[] = {u"b", u"", u"ab", u"a", u""};
  for (int i = 0; i < 5; ++i) {
    auto r = t.NewRecord();
    t.SetText(r, 0, texts[i]);
    std::vector<uint8_t> e(static_cast<size_t>(def.FSize));
    CalcIndexInfo(r.data(), k, i + 1, e.data());
    entries.push_back(e);
  }
  // Records 1 to 5 hold "b", "", "ab", "a" and "". The empty texts (2, 5) come first, then "a"
  // (4), "ab" (3) and "b" (1).
  EXPECT_EQ(Order(entries, k), (std::vector<int32_t>{2, 5, 4, 3, 1}));
  // "ab" takes one length byte plus two text bytes.
  EXPECT_EQ(k.MeasureKey(entries[2].data() + 4, def.FSize - 4), 3);
}

}  // namespace
}  // namespace tdb
