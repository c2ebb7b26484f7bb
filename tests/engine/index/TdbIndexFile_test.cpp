/*
 * Tests the table index file through its public calls: how page 0 is laid out at each level and
 * read back, how index names map to kinds, the tree's entry operations checked against a sorted
 * copy, how variable-size entries lie on the pages, and builds through ErzeugeIndexFile with
 * progress, spill batches, failure cleanup, repair and lock results. CheckIndexOpen is tested on
 * lost, missing and no-longer-fitting files, together with damaged headers, calculated expressions
 * and BulkInsert fed by producers that lie. Fill makes the same records on every run. OneByOne
 * builds the expected walk one entry at a time. EntriesOnPages reads entry lengths straight from
 * the file's bytes, so storage checks do not depend on the reader code.
 */
#include "engine/index/TdbIndexFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "engine/storage/dwBytes.h"
#include "tests/engine/index/IndexTable.h"

using namespace tdb;
using namespace indextable;

namespace {

std::u16string NameOf(int I) {
  static const char16_t* kNames[] = {u"Meier", u"Müller",  u"Schmidt", u"abel", u"Zander",
                                     u"",      u"Özdemir", u"Becker",  u"meier"};
  return std::u16string(kNames[I % 9]) +
         (I % 3 ? u"" : u" " + plat::FromUtf8(std::to_string(I % 17)));
}

void Fill(Table& T, int N) {
  // Numbers are i * 7919 mod 1000. They are distinct for the first 1000 records and repeat after
  // that, e.g. 0, 919, 838.
  for (int i = 0; i < N; ++i) T.AddRecord((i * 7919) % 1000, NameOf(i));
}

// The index built entry by entry through Add_Index, as single record changes do.
std::vector<int32_t> OneByOne(Table& T, int16_t No) {
  TTdbIndexFile& f = *T.Files[No];
  // Fresh storage sized for 1000 entries. The buffer from GetWorkInfo(0) is reused for every
  // record.
  EXPECT_EQ(f.NewStorage(T.Level, f.CalcPageSizeForCapacity(1000)), 0);
  uint8_t* e = f.GetWorkInfo(0);
  for (int32_t n = 1; n <= T.RecordCount(); ++n) {
    // Record n gets number n, so the numbers in a walk are 1-based positions in T.Records.
    CalcIndexInfo(T.Records[n - 1].data(), *f.Layout(), n, e);
    EXPECT_EQ(f.Add_Index(e, f.IndSize()), 0);
  }
  // The walk is taken while the file is still open, and the item count must equal the record
  // count.
  auto walk = Walk(f);
  EXPECT_EQ(f.ItemCount(), T.RecordCount());
  f.Close();
  return walk;
}

std::string FileBytes(Table& T, const std::u16string& Name) {
  return tdbtest::ReadFileBytes(T.PathOf(Name));
}

}  // namespace

// Expected page-0 shape for one level and index spec. Without a magic the file starts with the
// tree header, and the definition follows at 14.
struct FormatCase {
  int16_t Level;
  const char16_t* Spec;
  uint32_t Magic;  // 0: none
  int32_t Area;    // start of the definition area
};
// At level 6 the specs with Name get the B+ magic and "Nr" alone the B-tree one. Levels 4 and 5
// get the B-tree magic even with Name; levels 2 and 3 get none.
const FormatCase kFormats[] = {
    {6, u"Name", kTdbBPlusTreeIndexMagic, 28},
    {6, u"Nr", kTdbBTreeIndexMagic, 30},
    {6, u"-Nr, Name", kTdbBPlusTreeIndexMagic, 28},
    {5, u"Name, Nr", kTdbBTreeIndexMagic, 30},
    {4, u"Nr", kTdbBTreeIndexMagic, 30},
    {3, u"Nr, Name", 0, 14},
    {2, u"Name", 0, 14},
};

TEST(IndexFile, PageZeroFollowsTheLevelAndIsReadBack) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(testing::Message() << "level " << c.Level << " " << plat::ToUtf8(c.Spec));
    Table t(c.Level);
    t.StandardColumns();
    Fill(t, 50);
    TTdbIndexFile& f = t.Register(1, u"Idx", c.Spec, /*Unique=*/true);
    const TTdbSortDef want = *f.IndexDef();
    // Builds index 1 with no progress callback; the file is left closed afterwards.
    ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
    EXPECT_FALSE(f.IsOpen);

    const std::string b = FileBytes(t, u"Idx");
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    if (c.Magic) {
      EXPECT_EQ(ReadLE32(p), c.Magic);
      EXPECT_EQ(ReadLE16(p + 4), c.Level);
      // From the area start: entry count (4 bytes), an unused byte at +4, the unique flag at +6
      // and the level count at +7.
      EXPECT_EQ(ReadLE32(p + c.Area), 50u) << "entry count";
      EXPECT_EQ(p[c.Area + 4], 0) << "the unused byte stays 0";
      EXPECT_EQ(p[c.Area + 6], 1) << "IsUnique";
      EXPECT_EQ(ReadLE16(p + c.Area + 7), want.LevelCount);
    } else {
      // Without a magic: 4096 first, then the sort vector at 14, a 0 at 14 + 50, the count at 14 +
      // 51 and the entry size at 14 + 55.
      EXPECT_EQ(ReadLE16(p), 4096) << "the tree header comes first";
      uint8_t vec[kSortVectorSize];
      want.GetVectorData(vec);
      EXPECT_EQ(std::memcmp(p + 14, vec, kSortVectorSize), 0);
      EXPECT_EQ(p[14 + 50], 0);
      EXPECT_EQ(ReadLE32(p + 14 + 51), 50u);
      EXPECT_EQ(ReadLE32(p + 14 + 55), static_cast<uint32_t>(want.FSize));
    }

    ASSERT_EQ(f.Open(), 0);
    bool rev = false;
    EXPECT_TRUE(f.IndexDef()->Equals(want, false, rev));
    EXPECT_TRUE(f.Unique());
    EXPECT_EQ(f.IndSize(), want.FSize);
    EXPECT_EQ(f.IsBPlusTree(), c.Magic == kTdbBPlusTreeIndexMagic);
    // Version is the level for files with a magic and 1 for the rest.
    EXPECT_EQ(f.Version(), c.Magic ? c.Level : 1);
    EXPECT_EQ(f.ItemCount(), 50);
    EXPECT_EQ(Walk(f).size(), 50u);
    f.Close();
  }
}

TEST(IndexFile, UniqueFlagLivesInTheDefinitionAreaNotAtTheHeaderOffset) {
  Table t(6);
  t.StandardColumns();
  TTdbIndexFile& f = t.Register(1, u"Idx", u"Nr");
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
  // A file whose unused byte holds 1 is not unique; its flag byte decides.
  std::string b = FileBytes(t, u"Idx");
  // 30 is the area of the B-tree file that "Nr" gives at level 6. +4 is the unused byte, +6 the
  // flag.
  b[30 + 4] = 1;
  tdbtest::WriteFileBytes(t.PathOf(u"Idx"), b);
  ASSERT_EQ(f.Open(), 0);
  EXPECT_FALSE(f.Unique());
  // Close writes the flag at +6 and puts 0 back into the unused byte.
  f.SetUnique(true);
  f.Close();
  b = FileBytes(t, u"Idx");
  EXPECT_EQ(b[30 + 6], 1);
  EXPECT_EQ(b[30 + 4], 0);
  ASSERT_EQ(f.Open(), 0);
  EXPECT_TRUE(f.Unique());
  f.Close();
}

TEST(IndexFile, TenLevelIndexAtLevelThreeLosesItsUniqueFlag) {
  // Ten Int16 columns at level 3, which has no magic. Registered unique, yet the reopened
  // ten-level file reads back as not unique.
  Table t(3);
  for (int i = 0; i < 10; ++i)
    t.Cols.Add(CreateColumnDef(u"C" + plat::FromUtf8(std::to_string(i)),
                               TTdbDataType::GetDataType(tctInt16, false, 3), 0));
  std::u16string spec;
  for (int i = 0; i < 10; ++i) spec += (i ? u"," : u"") + plat::FromUtf8("C" + std::to_string(i));
  TTdbIndexFile& f = t.Register(1, u"Ten", spec, /*Unique=*/true);
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
  ASSERT_EQ(f.Open(), 0);
  EXPECT_EQ(f.IndexDef()->LevelCount, 10);
  EXPECT_FALSE(f.Unique());
  f.Close();
  // Nine levels keep it in the terminator.
  TTdbIndexFile& g = t.Register(2, u"Nine", spec.substr(0, spec.rfind(u',')), true);
  ASSERT_EQ(ErzeugeIndexFile(t, 2, 0, false, {}), 0);
  ASSERT_EQ(g.Open(), 0);
  EXPECT_TRUE(g.Unique());
  g.Close();
}

TEST(IndexFile, TooManyLevelsAreRefused) {
  Table t(3);
  t.StandardColumns();
  // Made directly on a storage, without Register. Eleven levels return -61, and the error object
  // holds 61.
  TTdbIndexFile f(&t.Err, 3, t.NewStorage(u"x"));
  f.SetName(u"x");
  TTdbSortDef d(u"x");
  d.LevelCount = 11;
  EXPECT_EQ(f.SetIndexDefinition(d), -61);
  EXPECT_EQ(t.Err.FLastErrorCode, 61);
}

struct KindCase {
  const char16_t* Name;
  int16_t Level;
  TTdbIndexKind Kind;
};
// The "sys_" prefix matches in any case, while "TMP" marks a temporary index only in lower case.
// At level 6 any extension gives a user index. At level 3, ".$1i" is temporary, ".inr", ".ID" and
// ".in7" are ADL, and ".in0" and ".xyz" are unknown.
const KindCase kKinds[] = {
    {u"sys_In0", 6, tikConstraint},
    {u"sys_In3", 6, tikAdl},
    {u"SYS_in12", 5, tikAdl},
    {u"sys_In", 6, tikConstraint},
    {u"sys_Id", 6, tikAdl},
    {u"sys_INR", 4, tikAdl},
    {u"sys_Primary", 6, tikConstraint},
    {u"TMPx", 6, tikUser},
    {u"tmpx", 6, tikTemporary},
    {u"Name.ind", 6, tikUser},
    {u"sys_In1.x", 6, tikUser},
    {u"Kunde", 6, tikUser},
    {u"kunde", 3, tikUser},
    {u"kunde.IND", 3, tikUser},
    {u"kunde.$$i", 3, tikUser},
    {u"kunde.$1i", 3, tikTemporary},
    {u"kunde.inr", 2, tikAdl},
    {u"kunde.ID", 3, tikAdl},
    {u"kunde.in7", 3, tikAdl},
    {u"kunde.in0", 3, tikUnknown},
    {u"kunde.xyz", 3, tikUnknown},
};

TEST(IndexKind, FollowsTheName) {
  for (const auto& c : kKinds)
    EXPECT_EQ(GetIndexKind(c.Name, c.Level), c.Kind)
        << plat::ToUtf8(c.Name) << " level " << c.Level;
  EXPECT_TRUE(IsAutomaticIndexKind(tikAdl));
  EXPECT_TRUE(IsAutomaticIndexKind(tikConstraint));
  EXPECT_FALSE(IsAutomaticIndexKind(tikTemporary));
}

// Case is ignored, and the .tdbi and .IND extensions are dropped before comparing; .dat is not,
// and "kunden" is another name.
TEST(IndexFile, SameNameDropsIndexExtensions) {
  Table t(6);
  TTdbIndexFile f(&t.Err, 6, t.NewStorage(u"x"));
  f.SetName(u"Kunde");
  EXPECT_TRUE(f.IsSameName(u"KUNDE"));
  EXPECT_TRUE(f.IsSameName(u"kunde.tdbi"));
  EXPECT_TRUE(f.IsSameName(u"kunde.IND"));
  EXPECT_FALSE(f.IsSameName(u"kunde.dat"));
  EXPECT_FALSE(f.IsSameName(u"kunden"));
}

// Entry operations on both trees: walks, finds and counts against a model.
TEST(IndexFile, EntryOperationsAnswerAsTheTreeHoldsThem) {
  for (const char16_t* spec : {u"Nr", u"Name"}) {
    SCOPED_TRACE(plat::ToUtf8(spec));
    Table t(6);
    t.StandardColumns();
    Fill(t, 300);
    TTdbIndexFile& f = t.Register(1, u"Idx", spec);
    ASSERT_EQ(f.NewStorage(6, f.CalcPageSizeForCapacity(1000)), 0);
    EXPECT_EQ(f.IsBPlusTree(), std::u16string(spec) == u"Name");
    // k is a key buffer for walking. On an empty index, first and last both return 1.
    std::vector<uint8_t> k = f.CreateLongIndexInfo();
    EXPECT_EQ(f.Erster_Index(k.data()), 1);
    EXPECT_EQ(f.Letzter_Index(k.data()), 1);

    std::vector<std::vector<uint8_t>> entries;
    for (int32_t n = 1; n <= 300; ++n) {
      std::vector<uint8_t> e = f.CreateLongIndexInfo();
      const int16_t len = CalcIndexInfo(t.Records[n - 1].data(), *f.Layout(), n, e.data());
      // 4 + len is the exact entry length, counting the record-number part read by GetDateiVerweis
      // as well as the key.
      ASSERT_EQ(f.Add_Index(e.data(), 4 + len), 0);
      entries.push_back(e);
    }
    EXPECT_EQ(f.ItemCount(), 300);
    auto sorted = entries;
    // stable_sort keeps equal keys in insertion order, which is ascending record number, and the
    // walk must match that.
    std::stable_sort(sorted.begin(), sorted.end(), [&](auto& a, auto& b) {
      bool u = true;
      return IndexLess(a.data(), b.data(), *f.Layout(), 0, u);
    });
    std::vector<int32_t> want;
    for (auto& e : sorted) want.push_back(GetDateiVerweis(e.data()));
    EXPECT_EQ(Walk(f), want);

    std::vector<int32_t> back;
    // Walks back while the calls return 0; reversed, it must equal the forward walk.
    for (int16_t r = f.Letzter_Index(k.data()); r == 0; r = f.Vorheriger_Index(k.data()))
      back.push_back(GetDateiVerweis(k.data()));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);

    // An entry not in the index: -1 from Naechster, the key left alone; Suche
    // finds the first entry not before it.
    std::vector<uint8_t> absent = sorted[100];
    // Record number 100000 belongs to no record. Naechster and Vorheriger answer -1 and leave the
    // key bytes as they were.
    SetDateiVerweis(absent.data(), 100000);
    const std::vector<uint8_t> before = absent;
    EXPECT_EQ(f.Naechster_Index(absent.data()), -1);
    EXPECT_EQ(f.Vorheriger_Index(absent.data()), -1);
    EXPECT_EQ(absent, before);
    // Suche answers 0 and writes the entry found into the key. Since 100000 is above every real
    // record number, that is the first entry after the group of keys equal to sorted[100];
    // firstAfter skips that group.
    EXPECT_EQ(f.Suche_Index(absent.data()), 0);
    int firstAfter = 101;
    while (firstAfter < 300 &&
           IsSameIndexKey(sorted[firstAfter].data(), sorted[100].data(), *f.Layout()))
      ++firstAfter;
    // If the group runs to the end of the index, nothing follows it and the check is skipped.
    if (firstAfter < 300) {
      EXPECT_EQ(GetDateiVerweis(absent.data()), want[firstAfter]);
    }

    // Deletes move the count only when an entry went.
    EXPECT_EQ(f.Loesche_Index(sorted[0].data()), 0);
    // Deleting the same entry twice still answers 0, but the count falls only once.
    EXPECT_EQ(f.Loesche_Index(sorted[0].data()), 0);
    EXPECT_EQ(f.ItemCount(), 299);
    EXPECT_EQ(f.Erster_Index(k.data()), 0);
    EXPECT_EQ(GetDateiVerweis(k.data()), want[1]);
    EXPECT_EQ(f.Clear_Index(), 0);
    EXPECT_EQ(f.ItemCount(), 0);
    EXPECT_EQ(f.Erster_Index(k.data()), 1);
    EXPECT_EQ(f.Close(), 0);
    // After Close every operation answers -95.
    EXPECT_EQ(f.Add_Index(k.data(), f.IndSize()), -95);
    EXPECT_EQ(f.Erster_Index(k.data()), -95);
  }
}

// The entries of a B+ index file as the bytes lie, in key order: the
// length of every leaf entry (its slot minus the slot before it) and of every
// separator of the inner pages.
struct StoredEntries {
  // Entry lengths of leaf pages and of inner pages, each list in key order.
  std::vector<int32_t> Leaf, Inner;
};
// Header fields: tree height at 10, root page at 12, page size at 20. Bytes that are too short or
// lack the B+ magic give empty lists.
StoredEntries EntriesOnPages(const std::string& Bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(Bytes.data());
  StoredEntries out;
  if (Bytes.size() < 28 || ReadLE32(b) != kTdbBPlusTreeIndexMagic) return out;
  const int32_t height = ReadLE16(b + 6 + 4);
  const int32_t root = ReadLEI32(b + 6 + 6);
  const int32_t pageSize = ReadLEI32(b + 6 + 14);
  const auto page = [&](int32_t No) {
    // A page past the end of the file is reported as a failure, but its pointer is still returned.
    EXPECT_LE(static_cast<size_t>(No + 1) * pageSize, Bytes.size()) << "page " << No;
    return b + static_cast<size_t>(No) * pageSize;
  };
  // Lengths of the entries of a page whose entries begin at Io.
  const auto lengths = [&](const uint8_t* P, int32_t Io, std::vector<int32_t>& Into) {
    // The last 2 bytes of a page hold n. Slot k, at pageSize - 2 - 2k, holds where entry k ends,
    // so each length is that end minus the one before, starting from Io.
    const int32_t n = ReadLE16(P + pageSize - 2);
    int32_t start = Io;
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t end = ReadLE16(P + pageSize - 2 - 2 * k);
      Into.push_back(end - start);
      start = end;
    }
  };
  // Down the leftmost children, every level's pages along the way.
  int32_t no = root;
  // Inner entries start at 4, after the leftmost child number at 0; leaf entries start at 8, with
  // the next leaf's number at 4. Page number 0 ends the chain, and guard stops after 10000 leaves.
  for (int32_t level = 0; level < height && no > 0; ++level) {
    const uint8_t* p = page(no);
    if (level == height - 1) {
      for (int guard = 0; no > 0 && guard < 10000; ++guard) {
        lengths(page(no), 8, out.Leaf);
        no = ReadLEI32(page(no) + 4);
      }
    } else {
      lengths(p, 4, out.Inner);
      no = ReadLEI32(p);
    }
  }
  return out;
}

// Single record changes store every entry of a variable-size index at the
// index's entry size, as the other programs that share the files do; a build
// stores each at its exact length. Both are found again by the bytes.
TEST(IndexFile, VarSizeEntriesTakeTheEntrySizeFromASingleChangeAndTheirLengthFromABuild) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 300);
  TTdbIndexFile& single = t.Register(1, u"Single", u"Name");
  ASSERT_EQ(single.NewStorage(6, single.CalcPageSizeForCapacity(1000)), 0);
  ASSERT_TRUE(single.IsBPlusTree());
  const int32_t fsize = single.IndSize();
  std::vector<int32_t> lengths;  // exact lengths, as the table hands them over
  for (int32_t n = 1; n <= 300; ++n) {
    std::vector<uint8_t> e = single.CreateLongIndexInfo();
    const int32_t len = 4 + CalcIndexInfo(t.Records[n - 1].data(), *single.Layout(), n, e.data());
    ASSERT_LT(len, fsize);
    lengths.push_back(len);
    // Nine records in ten are added directly. Every tenth is first added under number n + 1000 and
    // then replaced by its real entry through Ersetze_Index.
    if (n % 10 != 0) {
      ASSERT_EQ(single.Add_Index(e.data(), len), 0);
    } else {
      // A record moved into another number replaces its entry.
      std::vector<uint8_t> old = e;
      SetDateiVerweis(old.data(), n + 1000);
      ASSERT_EQ(single.Add_Index(old.data(), len), 0);
      ASSERT_EQ(single.Ersetze_Index(old.data(), e.data(), len), 0);
    }
  }
  ASSERT_EQ(single.Close(), 0);
  const StoredEntries s = EntriesOnPages(FileBytes(t, u"Single"));
  ASSERT_EQ(s.Leaf.size(), 300u);
  EXPECT_FALSE(s.Inner.empty()) << "300 entries of this size fill more than one page";
  // All 300 leaf entries take fsize bytes, though each was handed over at its shorter length.
  EXPECT_EQ(std::count(s.Leaf.begin(), s.Leaf.end(), fsize), 300);
  EXPECT_EQ(std::count(s.Inner.begin(), s.Inner.end(), fsize + 4),
            static_cast<std::ptrdiff_t>(s.Inner.size()))
      << "a separator is a leaf entry and a child number";

  t.Register(2, u"Built", u"Name");
  // A build stores entries at their exact lengths. Lengths are compared sorted because leaves are
  // in key order, not record order.
  ASSERT_EQ(ErzeugeIndexFile(t, 2, 0, false, {}), 0);
  StoredEntries b = EntriesOnPages(FileBytes(t, u"Built"));
  std::vector<int32_t> sortedLengths = lengths;
  std::sort(sortedLengths.begin(), sortedLengths.end());
  std::sort(b.Leaf.begin(), b.Leaf.end());
  EXPECT_EQ(b.Leaf, sortedLengths);

  // A change after the build adds one entry of the entry size.
  TTdbIndexFile& built = *t.Files[2];
  ASSERT_EQ(built.Open(), 0);
  std::vector<uint8_t> e = built.CreateLongIndexInfo();
  // Record 0's data under number 301; exactly one leaf entry takes fsize, and the built ones keep
  // their lengths.
  const int32_t len = 4 + CalcIndexInfo(t.Records[0].data(), *built.Layout(), 301, e.data());
  ASSERT_EQ(built.Add_Index(e.data(), len), 0);
  ASSERT_EQ(built.Close(), 0);
  b = EntriesOnPages(FileBytes(t, u"Built"));
  EXPECT_EQ(b.Leaf.size(), 301u);
  EXPECT_EQ(std::count(b.Leaf.begin(), b.Leaf.end(), fsize), 1);
}

// New files get pages that hold many entries of the entry size; a file with
// pages of 4096 bytes (as another program may have made it) and a wider entry
// size keeps single changes possible: such entries are stored at their
// length, which every reader measures.
TEST(IndexFile, VarSizeEntriesWiderThanAPageTakesAreStoredAtTheirLength) {
  Table t(6);
  // Four nullable wide strings of 255 characters make the entry size large.
  for (const char16_t* c : {u"A", u"B", u"C", u"D"})
    t.Cols.Add(CreateStringColumnDef(c, tctWideString, 255, true, u"", 6, cdoNullable));
  std::vector<uint8_t> rec(static_cast<size_t>(t.Cols.GetRecordSize()), 0);
  TTdbDataValue v;
  // Only column A gets a value ("kurz"); the other columns stay zero bytes.
  t.Cols[0]->SetReference(v, rec.data());
  t.Cols[0]->DataType->SetWideString(v, u"kurz");
  t.Records.push_back(rec);
  TTdbIndexFile& f = t.Register(1, u"Wide", u"A, B, C, D");
  ASSERT_EQ(f.NewStorage(6, 4096), 0);
  ASSERT_TRUE(f.IsBPlusTree());
  ASSERT_GT(f.IndSize(), 1024) << "wider than a quarter of a 4096-byte page";
  std::vector<uint8_t> e = f.CreateLongIndexInfo();
  const int32_t len = 4 + CalcIndexInfo(t.Records[0].data(), *f.Layout(), 1, e.data());
  ASSERT_EQ(f.Add_Index(e.data(), f.IndSize()), 0);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(EntriesOnPages(FileBytes(t, u"Wide")).Leaf, std::vector<int32_t>{len});
}

TEST(IndexFile, BuildReportsProgressEveryThousandEntries) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 2500);
  t.Register(1, u"Idx", u"Name, Nr");
  std::vector<int32_t> steps;
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false,
                             [&](int32_t Step, int32_t Count) {
                               EXPECT_EQ(Count, 2500);
                               steps.push_back(Step);
                             }),
            0);
  // Step 0 first, then every thousand, then the final count 2500; Count is always the total. One
  // read lock is taken, and Held is back to 0.
  EXPECT_EQ(steps, (std::vector<int32_t>{0, 1000, 2000, 2500}));
  EXPECT_EQ(t.Held, 0);
  EXPECT_EQ(t.ReadLocks, 1);
}

// Builds over batches that spill to disk give the walk of inserting entries one
// by one, and leave no temporary file behind.
TEST(IndexFile, BuildInSpilledBatchesMatchesInsertingOneByOne) {
  struct Case {
    int16_t Level;
    const char16_t* Spec;
    int64_t Batch;
  };
  // Batch limits below the default force spills; the last case uses kDefaultBatchLimit.
  for (const Case& c : {Case{6, u"Name", 4000}, Case{6, u"Nr, -Name", 1500}, Case{5, u"Name", 3000},
                        Case{3, u"Nr", 700}, Case{6, u"Name", TTdbSorter::kDefaultBatchLimit}}) {
    SCOPED_TRACE(testing::Message() << c.Level << " " << plat::ToUtf8(c.Spec) << " " << c.Batch);
    Table t(c.Level);
    t.StandardColumns();
    Fill(t, 1500);
    t.Register(1, u"A", c.Spec);
    t.Register(2, u"B", c.Spec);
    // Index 2, with the same spec, gives the reference walk through Add_Index. Index 1 is built
    // with the batch limit c.Batch.
    const auto want = OneByOne(t, 2);
    ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}, c.Batch), 0);
    TTdbIndexFile& f = *t.Files[1];
    ASSERT_EQ(f.Open(), 0);
    EXPECT_EQ(f.ItemCount(), 1500);
    EXPECT_EQ(Walk(f), want);
    int32_t n = 0, wrong = 0;
    // Check counts the entries and the wrong ones it finds; there must be 1500 and 0.
    f.Tree()->Check(n, wrong);
    EXPECT_EQ(n, 1500);
    EXPECT_EQ(wrong, 0);
    f.Close();
    EXPECT_EQ(t.PrivateFileCount(), 0);
  }
}

TEST(IndexFile, FailedBuildRemovesItsTemporaryFiles) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 1000);
  // A read failing at record 900 makes the build return -2 and set error 2. It also leaves no
  // private files, nothing held and the index closed.
  t.FailReadAt = 900;
  t.Register(1, u"Idx", u"Name");
  EXPECT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}, 2000), -2);
  EXPECT_EQ(t.Err.FLastErrorCode, 2);
  EXPECT_EQ(t.PrivateFileCount(), 0);
  EXPECT_EQ(t.Held, 0);
  EXPECT_FALSE(t.Files[1]->IsOpen);
}

TEST(IndexFile, SorterSpillsBatchesAndMergesThemStably) {
  tdbtest::TempDir dir;
  // Compares only byte 4, whose values run 0 to 19, so ties are many. The first 4 bytes hold the
  // input position i, which shows whether ties keep their order.
  auto less = [](const uint8_t* X, const uint8_t* Y) { return X[4] < Y[4]; };
  // Entries of 5 to 12 bytes, 200 of them, must give more than ten runs with the limits 16 and 50.
  TTdbSorter s(nullptr, plat::FromUtf8(dir.Str()), 16, 50);
  s.SetLess(less);
  std::vector<std::vector<uint8_t>> in;
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> e(5 + rng() % 8);
    WriteLE32(e.data(), static_cast<uint32_t>(i));
    for (size_t j = 4; j < e.size(); ++j) e[j] = static_cast<uint8_t>(rng() % 20);
    s.ToSort(e.data(), static_cast<int32_t>(e.size()));
    in.push_back(e);
  }
  EXPECT_GT(s.RunCount(), 10);
  s.SortStart(less);
  std::stable_sort(in.begin(), in.end(), [](auto& a, auto& b) { return a[4] < b[4]; });
  // Each pass reads all entries in stable order, then -1. ToStart rewinds, so the second pass
  // gives the same order.
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t buf[16];
    for (auto& e : in) {
      ASSERT_EQ(s.FromSort(buf, 16), static_cast<int32_t>(e.size()));
      EXPECT_EQ(std::memcmp(buf, e.data(), e.size()), 0);
    }
    EXPECT_EQ(s.FromSort(buf, 16), -1);
    EXPECT_TRUE(s.SortEmpty());
    s.ToStart();
  }
  s.ClearSort();
  // ClearSort leaves the spill directory empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Str()));
}

TEST(IndexFile, RepairRefillsTheOpenIndexUnderAWriteLock) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 100);
  TTdbIndexFile& f = t.Register(1, u"Idx", u"Name");
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
  Fill(t, 50);
  // 50 more records, then a repair (true) refills the existing index to 150 under one write lock.
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, true, {}), 0);
  EXPECT_EQ(t.WriteLocks, 1);
  ASSERT_EQ(f.Open(), 0);
  EXPECT_EQ(f.ItemCount(), 150);
  EXPECT_EQ(Walk(f).size(), 150u);
  f.Close();
}

TEST(IndexFile, LockRefusalIsReturnedUnchanged) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 10);
  t.Register(1, u"Idx", u"Nr");
  // The lock result -29 comes back from ErzeugeIndexFile as it is, and the index stays closed.
  t.LockResult = -29;
  EXPECT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), -29);
  EXPECT_FALSE(t.Files[1]->IsOpen);
}

TEST(CheckIndexOpen, AutomaticIndexIsRebuiltWhenItsFileIsMissing) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 120);
  TTdbIndexFile& f = t.Register(1, u"sys_In1", u"Name");
  ASSERT_TRUE(f.IsAutomatic());
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
  std::filesystem::remove(t.PathOf(u"sys_In1"));
  int16_t r = 0;
  // The file of an automatic index is removed; CheckIndexOpen rebuilds it from the 120 records and
  // answers true with r = 0.
  EXPECT_TRUE(CheckIndexOpen(t, 1, false, r));
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(f.IsOpen);
  EXPECT_FALSE(f.IsLost);
  EXPECT_EQ(f.ItemCount(), 120);
  EXPECT_EQ(Walk(f).size(), 120u);
  EXPECT_EQ(t.Held, 0);
  f.Close();
}

TEST(CheckIndexOpen, UserIndexWithoutFileGives37ThenLost95) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 10);
  TTdbIndexFile& f = t.Register(1, u"Kunde", u"Name");
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
  std::filesystem::remove(t.PathOf(u"Kunde"));
  int16_t r = 0;
  // The first call gives -37 (error 37) and marks the index lost. The second gives -95, and the
  // form without r throws kTdbSilentReason.
  EXPECT_FALSE(CheckIndexOpen(t, 1, false, r));
  EXPECT_EQ(r, -37);
  EXPECT_EQ(t.Err.FLastErrorCode, 37);
  EXPECT_TRUE(f.IsLost);
  EXPECT_FALSE(CheckIndexOpen(t, 1, false, r));
  EXPECT_EQ(r, -95);
  EXPECT_EQ(t.Err.FLastErrorCode, 95);
  try {
    CheckIndexOpen(t, 1);
    ADD_FAILURE() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, kTdbSilentReason);
  }
  EXPECT_EQ(t.Held, 0);
}

TEST(CheckIndexOpen, DefinitionThatNoLongerFitsIsRebuiltOnlyForAutomaticIndexes) {
  for (const char16_t* name : {u"sys_Primary", u"Kunde"}) {
    SCOPED_TRACE(plat::ToUtf8(name));
    Table t(6);
    t.StandardColumns();
    Fill(t, 30);
    TTdbIndexFile& f = t.Register(1, name, u"Nr");
    ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
    // Column 1 becomes a Float: the stored LongInt level no longer fits.
    t.Cols.Replace(0, CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctInt16, false, 6), 0));
    for (auto& rec : t.Records) rec.resize(static_cast<size_t>(t.Cols.GetRecordSize()));
    int16_t r = 0;
    const bool open = CheckIndexOpen(t, 1, false, r);
    // The automatic index is rebuilt with the new type and all 30 entries. The user index gives
    // -28 and is marked lost.
    if (f.IsAutomatic()) {
      EXPECT_TRUE(open);
      EXPECT_EQ(r, 0);
      EXPECT_EQ(f.IndexDef()->Items[0].ColumnType, tctInt16);
      EXPECT_EQ(f.ItemCount(), 30);
    } else {
      EXPECT_FALSE(open);
      EXPECT_EQ(r, -28);
      EXPECT_TRUE(f.IsLost);
    }
    f.Close();
  }
}

TEST(IndexFile, DamagedPageZeroGives28AndMarksTheIndexLost) {
  struct Patch {
    const char* What;
    int At;
    uint8_t Byte;
  };
  // Single-byte patches: the version at 4, a page-size byte at 8, the level count at 30 + 7 and
  // the key size at 10. Each must give -28 on Open, a lost and closed index, and error 28.
  for (const Patch& p : {Patch{"version", 4, 9}, Patch{"page size", 6 + 2, 0x7F},
                         Patch{"level count", 30 + 7, 0xFF}, Patch{"key size", 6 + 4, 3}}) {
    SCOPED_TRACE(p.What);
    Table t(6);
    t.StandardColumns();
    Fill(t, 20);
    TTdbIndexFile& f = t.Register(1, u"Idx", u"Nr");
    ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, {}), 0);
    std::string b = FileBytes(t, u"Idx");
    b[static_cast<size_t>(p.At)] = static_cast<char>(p.Byte);
    tdbtest::WriteFileBytes(t.PathOf(u"Idx"), b);
    EXPECT_EQ(f.Open(), -28);
    EXPECT_TRUE(f.IsLost);
    EXPECT_FALSE(f.IsOpen);
    EXPECT_EQ(t.Err.FLastErrorCode, 28);
  }
}

// The expression of a calculated index is stored with "@" for the procedural
// language from level 5 on, and read back in the language it was written in.
TEST(IndexFile, CalculatedIndexKeepsItsExpressionLanguage) {
  struct Case {
    int16_t Level;
    TTdbExpressionSyntax Syntax;
    const char16_t* Stored;
  };
  // From level 5 on, procedural-language source is stored with "@"; level 4 and SQL store it
  // plain. Reading back always gives the source without "@", along with its syntax.
  for (const Case& c : {Case{5, tesTdbPL, u"@Nr * 2"}, Case{4, tesTdbPL, u"Nr * 2"},
                        Case{6, tesTdbSQL, u"Nr * 2"}, Case{6, tesTdbPL, u"@Nr * 2"}}) {
    SCOPED_TRACE(testing::Message() << c.Level << " " << plat::ToUtf8(c.Stored));
    Table t(c.Level);
    t.StandardColumns();
    TTdbSortDef d(u"Calc");
    d.IsCalculated = true;
    d.FSource = u"Nr * 2";
    d.FSyntax = c.Syntax;
    d.LevelCount = 1;
    d.Items[0].ColumnType = tctFloat;
    // The Float item takes 9 bytes at level 6 and 8 below, and FSize follows from CalcSize.
    d.Items[0].Size = c.Level >= 6 ? 9 : 8;
    d.FSize = d.CalcSize(c.Level);
    TTdbIndexFile f(&t.Err, c.Level, t.NewStorage(u"Calc"));
    f.SetName(u"Calc");
    f.SetTableColumns(&t.Cols);
    ASSERT_EQ(f.SetIndexDefinition(d), 0);
    ASSERT_EQ(f.NewStorage(c.Level, 4096), 0);
    ASSERT_EQ(f.Close(), 0);
    const std::string b = FileBytes(t, u"Calc");
    // B-tree area: the calculated flag at +5, the column type at +9, the expression length at +12,
    // its two-byte characters from +14, then FSize.
    const int area = 30;
    const std::u16string stored = c.Stored;
    EXPECT_EQ(static_cast<uint8_t>(b[area + 5]), 1);
    EXPECT_EQ(static_cast<uint8_t>(b[area + 9]), tctFloat);
    ASSERT_EQ(ReadLE16(reinterpret_cast<const uint8_t*>(b.data()) + area + 12), stored.size());
    for (size_t i = 0; i < stored.size(); ++i)
      EXPECT_EQ(ReadLE16(reinterpret_cast<const uint8_t*>(b.data()) + area + 14 + 2 * i),
                stored[i]);
    EXPECT_EQ(ReadLE16(reinterpret_cast<const uint8_t*>(b.data()) + area + 14 + 2 * stored.size()),
              d.FSize);
    ASSERT_EQ(f.Open(), 0);
    EXPECT_TRUE(f.Calculated());
    EXPECT_EQ(f.IndexDef()->FSource, u"Nr * 2");
    EXPECT_EQ(f.IndexDef()->FSyntax, c.Syntax);
    EXPECT_EQ(f.IndSize(), d.FSize);
    f.Close();
  }
}

// A producer that claims order it does not keep, or repeats a record number,
// still gives a tree in index order: the append shortcut checks each entry.
TEST(IndexFile, BulkInsertTrustsNoProducerBlindly) {
  Table t(6);
  t.StandardColumns();
  Fill(t, 600);
  TTdbIndexFile& f = t.Register(1, u"Idx", u"Name");
  ASSERT_EQ(f.NewStorage(6, 4096), 0);
  std::vector<std::vector<uint8_t>> entries;
  for (int32_t n = 1; n <= 600; ++n) {
    std::vector<uint8_t> e = f.CreateLongIndexInfo();
    CalcIndexInfo(t.Records[n - 1].data(), *f.Layout(), n, e.data());
    entries.push_back(e);
  }
  auto less = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    bool u = true;
    return IndexLess(a.data(), b.data(), *f.Layout(), 0, u);
  };
  // entries sorted by the index's own comparison, equal keys by record number, is the "ordered"
  // input.
  std::stable_sort(entries.begin(), entries.end(), less);
  f.Close(false);
  struct Case {
    const char* What;
    std::function<void(std::vector<std::vector<uint8_t>>&)> Change;
  };
  const Case cases[] = {
      {"ordered", [](auto&) {}},
      {"one entry out of place", [](auto& E) { std::swap(E[300], E[100]); }},
      {"shuffled", [](auto& E) { std::shuffle(E.begin() + 50, E.end(), std::mt19937(9)); }},
      // The largest entry again with a smaller key: its record number is taken.
      {"record number twice",
       [](auto& E) {
         auto e = E.front();
         SetDateiVerweis(e.data(), GetDateiVerweis(E.back().data()));
         E.push_back(e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto in = entries;
    c.Change(in);
    // The definition is set again and the storage made anew for every case, so each one starts
    // from an empty tree.
    TTdbSortDef d = *t.Def(u"Name");
    d.Name = u"Idx";
    ASSERT_EQ(f.SetIndexDefinition(d), 0);
    ASSERT_EQ(f.NewStorage(6, 4096), 0);
    size_t next = 0;
    ASSERT_EQ(f.BulkInsert(nullptr, static_cast<int32_t>(in.size()),
                           [&](void*, uint8_t* Item, int32_t& Size, bool& Ordered) {
                             if (next >= in.size()) return false;
                             std::copy(in[next].begin(), in[next].end(), Item);
                             Size = f.EntrySize(Item);
                             Ordered = true;
                             ++next;
                             return true;
                           },
                           {}),
              0);
    int32_t n = 0, wrong = 0;
    f.Tree()->Check(n, wrong);
    EXPECT_EQ(n, static_cast<int32_t>(in.size()));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(f.ItemCount(), n);
    // The expected walk is the stable sort of the changed input. The tree must come out in index
    // order whatever the producer claimed.
    auto want = in;
    std::stable_sort(want.begin(), want.end(), less);
    std::vector<int32_t> recs;
    for (auto& e : want) recs.push_back(GetDateiVerweis(e.data()));
    EXPECT_EQ(Walk(f), recs);
    f.Close(false);
  }
}
