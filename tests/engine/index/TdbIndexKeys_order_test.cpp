// Property: ordering entries with IndexLess gives the order of the records by
// the definition's columns under the data types' own comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "engine/index/TdbIndexKeys.h"

namespace tdb {
namespace {

// Builds one column set for a given table level, covering every type FillRandom has a generator
// for, strings with several collations and one 300-character string. Only the text columns change
// nullability with the level; SAi and SCsAi stay non-nullable at every level.
struct Fixture {
  int16_t Level;
  TTdbColumnDefs Cols;

  explicit Fixture(int16_t L) : Level(L) {
    const bool n = L >= 4;  // strings are nullable from level 4 on
    // The nullable flag goes both into the data type and into the cdoNullable option, so the type
    // and the column definition agree on whether a presence byte exists.
    auto plain = [&](const char16_t* Name, int16_t Code, bool Nullable) {
      Cols.Add(CreateColumnDef(Name, TTdbDataType::GetDataType(Code, Nullable, L),
                               Nullable ? cdoNullable : 0));
    };
    auto text = [&](const char16_t* Name, int16_t Code, int32_t Len, bool Nullable,
                    const char16_t* Collation) {
      Cols.Add(CreateStringColumnDef(Name, Code, Len, Nullable, Collation, L,
                                     Nullable ? cdoNullable : 0));
    };
    plain(u"I16", tctInt16, true);
    text(u"S", tctString, 12, n, u"");
    text(u"SDe", tctString, 8, n, u"de-DE");
    text(u"WCs", tctWideString, 8, n, u"de-DE_CS");
    text(u"SAi", tctString, 6, false, u"de-DE_AI");
    Cols.Add(CreateColumnDef(u"F", TTdbDataType::GetFloatType(true, 2, L), cdoNullable));
    plain(u"D", tctDate, true);
    plain(u"G", tctGuid, true);
    plain(u"L", tctLongInt, false);
    plain(u"DT", tctDateTime, true);
    plain(u"T", tctTime, true);
    Cols.Add(CreateColumnDef(u"T2", TTdbDataType::GetDateTimeType(tctTime, false, 2, false, L), 0));
    plain(u"I64", tctInt64, true);
    plain(u"B", tctBoolean, true);
    plain(u"C", tctChar, false);
    text(u"W", tctWideString, 6, n, u"");
    text(u"SLong", tctString, 300, n, u"");
    text(u"SCsAi", tctString, 5, false, u"de-DE_CS_AI");
  }
};

const char16_t* const kPieces[] = {u"a",      u"A", u"\u00E4", u"\u00C4", u"\u00DF",  u"ss",
                                   u"s",      u"e", u"\u00E9", u"^",      u" ",       u"z",
                                   u"\u0152", u"o", u"\u007F", u"\u00FF", u"abcdefgh"};

// Draws a piece count from 0 to MaxPieces and joins that many random pieces. A count of 0 yields
// the empty string, so empty texts occur among the records.
std::u16string RandomText(std::mt19937& R, int MaxPieces) {
  std::u16string s;
  const int n = std::uniform_int_distribution<int>(0, MaxPieces)(R);
  for (int i = 0; i < n; ++i)
    s += kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(R)];
  return s;
}

// Writes one random value into this column's slice of the record through a reference at
// C.Position. Values come from small sets so that equal keys are frequent and the record-number
// tie-break is exercised.
void FillRandom(const TTdbColumnDef& C, uint8_t* Rec, std::mt19937& R) {
  const TTdbDataType* t = C.DataType;
  TTdbDataValue v;
  t->SetReference(v, Rec + C.Position);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(R); };
  // A nullable column gets null with probability one in six; the value bytes are then left as the
  // zeroed record has them.
  if (t->FNullable && pick(6) == 0) {
    t->SetNull(v);
    return;
  }
  switch (t->FColumnType) {
    case tctInt16:
      t->SetInteger(v, std::vector<int64_t>{-32768, -5, 0, 3, 32767}[static_cast<size_t>(pick(5))]);
      break;
    case tctLongInt:
      t->SetInteger(v, pick(7) - 3);
      break;
    case tctInt64:
      t->SetInteger(v, std::vector<int64_t>{INT64_MIN, -1, 0, 1LL << 40,
                                            INT64_MAX}[static_cast<size_t>(pick(5))]);
      break;
    case tctBoolean:
      t->SetInteger(v, pick(2));
      break;
    case tctFloat:
      t->SetDouble(
          v, std::vector<double>{-1e15, -2.5, 0, 0.125, 3, 7e9}[static_cast<size_t>(pick(6))]);
      break;
    case tctDate:
      t->SetDate(v, EncodeDate(1990 + pick(3), 1 + pick(12), 1 + pick(28)));
      break;
    case tctDateTime:
      // Only two years, two months and three time parts are drawn, so many timestamps tie.
      t->SetTimeStamp(v, {EncodeDate(2000 + pick(2), 1 + pick(2), 1), pick(3) * 1000});
      break;
    case tctTime:
      // Times are 0, 97, 194, 291 or 388 minutes.
      t->SetTime(v, pick(5) * kTicksPerMinute * 97);
      break;
    // Only a few bytes spread over Data1, Data2 and Data4 vary, so the comparison depends on the
    // order in which the GUID's parts are compared.
    case tctGuid: {
      TTdbGuid g;
      g.Data1 = static_cast<uint32_t>(pick(3)) << 24;
      g.Data2 = static_cast<uint16_t>(pick(2));
      g.Data4[7] = static_cast<uint8_t>(pick(3) * 100);
      g.Data4[2] = static_cast<uint8_t>(pick(2));
      t->SetGuid(v, g);
      break;
    }
    case tctChar:
      t->SetWideString(v, std::u16string(1, u"aAz\u00E4"[pick(4)]));
      break;
    case tctString:
    case tctWideString:
      // Columns over 100 bytes, here SLong, get up to 6 pieces; the others get up to 4.
      t->SetWideString(v, RandomText(R, C.Size > 100 ? 6 : 4));
      break;
    default:
      // FAIL returns from this void function, so an unknown type leaves the column untouched and
      // fails the test.
      FAIL() << "no generator for type " << t->FColumnType;
  }
}

// The reference order of one column: nulls first (from level 4 on, and for
// types that hold null in their value); at levels 1-3 a presence byte
// carries no order, so a null counts as the zero value it stores.
int CompareColumn(const TTdbColumnDef& C, uint8_t* A, uint8_t* B, int16_t Level) {
  const TTdbDataType* t = C.DataType;
  // The column's bytes are copied so that the presence byte can be overwritten below without
  // changing the record itself.
  std::vector<uint8_t> sa(A + C.Position, A + C.Position + C.Size);
  std::vector<uint8_t> sb(B + C.Position, B + C.Position + C.Size);
  // Marking both copies as present makes IsNull false, so the stored value bytes (zero for a null)
  // are compared, as the keys at these levels do.
  if (Level <= 3 && t->GetHasNullByte()) {
    *t->NullBytePtr(sa.data()) = 1;
    *t->NullBytePtr(sb.data()) = 1;
  }
  TTdbDataValue va, vb;
  t->SetReference(va, sa.data());
  t->SetReference(vb, sb.data());
  const bool na = t->IsNull(va), nb = t->IsNull(vb);
  // Two nulls tie here, so the next column, or finally the record number, decides.
  if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
  const int r = t->CompareTo(va, vb, *t, 0);
  return r == tcrLess ? -1 : (r == tcrGreater ? 1 : 0);
}

TEST(IndexOrderProperty, IndexLessSortsLikeTheColumnsCompareTo) {
  for (int16_t level = 2; level <= 6; ++level) {
    Fixture f(level);
    // The seed differs by level, so each level gets its own reproducible records.
    std::mt19937 rng(20261213u + static_cast<unsigned>(level));
    const int kRecords = 160;
    std::vector<std::vector<uint8_t>> recs(
        kRecords, std::vector<uint8_t>(static_cast<size_t>(f.Cols.GetRecordSize())));
    for (auto& r : recs)
      for (int c = 0; c < f.Cols.Count(); ++c) FillRandom(*f.Cols[c], r.data(), rng);
    // Record numbers in another order than the records were made.
    std::vector<int32_t> recNo(kRecords);
    // Record numbers 1 to 160 are shuffled, so the final tie-break by record number does not
    // follow the record order.
    std::iota(recNo.begin(), recNo.end(), 1);
    std::shuffle(recNo.begin(), recNo.end(), rng);

    TTdbIndexDefContext ctx;
    ctx.Columns = &f.Cols;
    ctx.TableLevel = level;
    // With 18 columns, rounds 0-17 put each column first once and rounds 18-23 repeat the first
    // six.
    for (int round = 0; round < 24; ++round) {
      // Every column once as the first level, then random definitions of 2-4 levels.
      std::vector<int> cols = {round % f.Cols.Count()};
      // One to three more levels are added; a column may appear more than once.
      const int more = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int i = 0; i < more; ++i)
        cols.push_back(std::uniform_int_distribution<int>(0, f.Cols.Count() - 1)(rng));
      std::u16string spec;
      std::vector<bool> desc;
      for (size_t i = 0; i < cols.size(); ++i) {
        // Each level is descending with probability one in three and is then written with a
        // leading minus.
        desc.push_back(std::uniform_int_distribution<int>(0, 2)(rng) == 0);
        if (i) spec += u",";
        if (desc.back()) spec += u"-";
        spec += f.Cols[cols[i]]->Name;
      }
      std::unique_ptr<TTdbSortDef> def;
      ASSERT_EQ(CalcIndexDefinition(ctx, spec, false, def), 0);
      TTdbKeyLayout k(*def, f.Cols, level);

      std::vector<std::vector<uint8_t>> entries;
      for (int i = 0; i < kRecords; ++i) {
        std::vector<uint8_t> e(static_cast<size_t>(def->FSize));
        CalcIndexInfo(recs[static_cast<size_t>(i)].data(), k, recNo[static_cast<size_t>(i)],
                      e.data());
        entries.push_back(std::move(e));
      }
      // The unique flag is discarded here; only the ordering matters.
      std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        bool unique = true;
        return IndexLess(a.data(), b.data(), k, 0, unique);
      });
      // The sort summary of an entry never contradicts the order.
      for (size_t i = 1; i < entries.size(); ++i)
        ASSERT_LE(IndexSortPrefix(entries[i - 1].data(), k), IndexSortPrefix(entries[i].data(), k))
            << "level " << level << " spec " << std::string(spec.begin(), spec.end())
            << " position " << i;
      // Builds the expected order independently of the keys: column by column through
      // CompareColumn, negated for descending levels.
      std::vector<int> order(kRecords);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](int a, int b) {
        for (size_t i = 0; i < cols.size(); ++i) {
          int r = CompareColumn(*f.Cols[cols[i]], recs[static_cast<size_t>(a)].data(),
                                recs[static_cast<size_t>(b)].data(), level);
          if (desc[i]) r = -r;
          if (r) return r < 0;
        }
        // Full ties fall back to ascending record number. The entries must use the same tie-break,
        // or equal keys would make the positions differ.
        return recNo[static_cast<size_t>(a)] < recNo[static_cast<size_t>(b)];
      });
      for (int i = 0; i < kRecords; ++i) {
        // Position by position, the record number stored in the sorted entry must be that of the
        // record in the reference order.
        ASSERT_EQ(GetDateiVerweis(entries[static_cast<size_t>(i)].data()),
                  recNo[static_cast<size_t>(order[static_cast<size_t>(i)])])
            << "level " << level << " spec " << std::string(spec.begin(), spec.end())
            << " position " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tdb
