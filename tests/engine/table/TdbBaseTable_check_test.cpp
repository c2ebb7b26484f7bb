// Check on tables damaged on purpose: every damage is reported with its
// finding, and none crashes or hangs the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbPageJournal.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

// A table of 600 records with blobs of one to three blocks, an index by name
// and every second record deleted again (so the blob file has a free list).
struct Damaged : Folder {
  // Slot number that CreateUserIndex returned for the index by name; it stays -1 until Make has
  // run.
  int16_t ByName = -1;
  // Names come from (i*7919)%1000, so i=1 gives 919 and i=2 gives 838, and key order differs from
  // insertion order. Blob sizes cycle 100, 600, 1100 bytes for i%3 = 0, 1, 2, each filled with one
  // letter.
  void Make() {
    auto t = Create("t", 6);
    for (int i = 0; i < 600; ++i)
      AddRecord(
          *t, u"a rather long name number " + U(std::to_string((i * 7919) % 1000)),
          std::string(static_cast<size_t>(100 + (i % 3) * 500), static_cast<char>('a' + i % 26)));
    // The index is created after all records exist, so it has to take in every stored record at
    // once.
    ByName = t->CreateUserIndex(u"ByName", u"Name", false);
    ASSERT_GE(ByName, 0);
    // DeleteRecord gets 1, 4, 7, up to 58 (20 calls). The freed blob chains give the blob and memo
    // files the free list that FreeListWithCycleIsFound walks.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(t->DeleteRecord(1 + i * 3), 0);
  }
  // Each call opens the table anew from the files on disk, so it sees any bytes written with Put.
  // Check is expected to return 0 even when it reports findings; if Open fails, the result is an
  // empty list.
  std::vector<TTdbCheckFinding> Run() {
    std::vector<TTdbCheckFinding> out;
    auto t = Open("t", 0x0000);
    EXPECT_TRUE(t) << plat::ToUtf8(Err.FLastErrorMsg);
    if (t) {
      EXPECT_EQ(t->Check(out), 0);
    }
    return out;
  }
  // Bytes and Put read and write a table file as raw bytes, past the table, so a test can damage
  // it.
  std::string Bytes(const std::string& Name) { return tdbtest::ReadFileBytes(Dir.File(Name)); }
  void Put(const std::string& Name, const std::string& B) {
    tdbtest::WriteFileBytes(Dir.File(Name), B);
  }
};

// Object must match exactly, but Text only by its start. An empty TextStart therefore matches any
// finding on that object, which the tests use to assert that an object has no finding at all.
bool Has(const std::vector<TTdbCheckFinding>& F, const std::u16string& Object,
         const std::u16string& TextStart) {
  return std::any_of(F.begin(), F.end(), [&](const TTdbCheckFinding& x) {
    return x.Object == Object && x.Text.compare(0, TextStart.size(), TextStart) == 0;
  });
}

// One line per finding with its severity. It serves as the failure message, and
// HealthyTableHasNoFinding compares it with "" so that any finding fails and is shown.
std::string Dump(const std::vector<TTdbCheckFinding>& F) {
  std::string s;
  for (auto& x : F)
    s += plat::ToUtf8(x.Table + u" " + x.Object + u" " + x.Text) + " (" +
         std::to_string(x.Severity) + ")\n";
  return s;
}

// Le32At and SetLe32 read and write a little-endian 32-bit word at a byte offset of a file image.
uint32_t Le32At(const std::string& B, size_t At) {
  return ReadLE32(reinterpret_cast<const uint8_t*>(B.data()) + At);
}
void SetLe32(std::string& B, size_t At, uint32_t V) {
  WriteLE32(reinterpret_cast<uint8_t*>(&B[At]), V);
}

TEST(TableCheck, HealthyTableHasNoFinding) {
  Damaged d;
  d.Make();
  EXPECT_EQ(Dump(d.Run()), "");
}

// One entry is removed through the index file alone, so the table and the other index stay as they
// were.
TEST(TableCheck, MissingIndexEntryIsFound) {
  Damaged d;
  d.Make();
  {
    auto t = d.Open("t");
    ASSERT_TRUE(t);
    const int16_t no = t->GetIndexNo(u"ByName");
    ASSERT_NE(t->GetIndexLayout(no), nullptr);
    TTdbIndexFile& f = *t->IndexFile(no);
    std::vector<uint8_t> key = f.CreateLongIndexInfo();
    // Erster_Index then Naechster_Index leaves key on the second entry in key order, and
    // Loesche_Index removes that entry.
    ASSERT_EQ(f.Erster_Index(key.data()), 0);
    ASSERT_EQ(f.Naechster_Index(key.data()), 0);
    ASSERT_EQ(f.Loesche_Index(key.data()), 0);
    // Flush writes the change to disk before the block ends and Run opens the files anew.
    ASSERT_EQ(f.Flush(), 0);
  }
  const auto found = d.Run();
  EXPECT_TRUE(Has(found, u"ByName", u"Index has wrong number of items")) << Dump(found);
  EXPECT_TRUE(Has(found, u"ByName", u"Index does not include all table records")) << Dump(found);
  // sys_Inr was not touched, so an empty text prefix asserts that it has no finding of any kind.
  EXPECT_FALSE(Has(found, u"sys_Inr", u"")) << Dump(found);
}

// An entry whose record number was changed keeps its place in the tree and
// the index its count: only the record it names shows the damage.
TEST(TableCheck, EntryNamingTheWrongRecordIsFound) {
  struct Case {
    const char16_t* Index;
    int32_t RecordNo;  // the entry of record 7 is made to name this one
    std::vector<std::u16string> Expected;
  };
  // 0 and 268435782 name no existing record, while 8 names a real one, which then holds two
  // entries.
  const Case cases[] = {
      {u"ByName",
       0,
       {u"Entry names record 0, which does not exist, in index ByName.",
        u"Record 7 - Has no entry in index ByName."}},
      {u"ByName",
       268435782,
       {u"Entry names record 268435782, which does not exist, in index ByName.",
        u"Record 7 - Has no entry in index ByName."}},
      {u"ByName", 8, {u"Record 7 - Has no entry in index ByName."}},
      {u"sys_Inr",
       0,
       {u"Entry names record 0, which does not exist, in index sys_Inr.",
        u"Record 7 - Has no entry in index sys_Inr."}},
      {u"sys_Inr",
       268435782,
       {u"Entry names record 268435782, which does not exist, in index sys_Inr.",
        u"Record 7 - Has no entry in index sys_Inr."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Index) + " " + std::to_string(c.RecordNo));
    Damaged d;
    d.Make();
    {
      auto t = d.Open("t");
      ASSERT_TRUE(t);
      const int16_t no = t->GetIndexNo(c.Index);
      ASSERT_NE(t->GetIndexLayout(no), nullptr);
      TTdbIndexFile& f = *t->IndexFile(no);
      std::vector<uint8_t> key = f.CreateLongIndexInfo();
      int16_t r = f.Erster_Index(key.data());
      while (r == 0 && GetDateiVerweis(key.data()) != 7) r = f.Naechster_Index(key.data());
      ASSERT_EQ(r, 0);
      std::vector<uint8_t> changed = key;
      // Only the record-number word at the start of the copy changes; the key bytes after it stay
      // as they were.
      WriteLE32(changed.data(), static_cast<uint32_t>(c.RecordNo));
      // Ersetze_Index swaps the old entry for the changed one, using the size of the original
      // entry.
      ASSERT_EQ(f.Ersetze_Index(key.data(), changed.data(), f.EntrySize(key.data())), 0);
      ASSERT_EQ(f.Flush(), 0);
    }
    const auto found = d.Run();
    for (const auto& text : c.Expected)
      EXPECT_TRUE(Has(found, c.Index, text)) << plat::ToUtf8(text) << "\n" << Dump(found);
    // record 8 then has two entries, one of them with record 7's key
    if (c.RecordNo == 8) {
      EXPECT_TRUE(Has(found, c.Index, u"Record 8 - ")) << Dump(found);
    }
    // The index that was not changed must have no finding at all.
    EXPECT_FALSE(Has(found, c.Index == std::u16string(u"ByName") ? u"sys_Inr" : u"ByName", u""))
        << Dump(found);
  }
}

// What an ended session left is reported, and neither applied nor removed:
// a check changes no file.
TEST(TableCheck, LeftLogAndJournalAreReportedNotApplied) {
  // header plus insert3 form the log that the whole-log case expects to be read as whole. Three
  // extra bytes make it torn, and eight 'x' in place of header make it another format.
  const std::string header("\xB0\xC0\xD0\xE0\0\0\0\0", 8);
  const std::string insert3("\x00\x03\x00\x00\x00\x05\x00\x00\x00", 9);
  // A journal entry that puts back the first byte of the data file as it is.
  auto journal = [](Folder& F, const std::u16string& Name) {
    // The journal entry is built from the data file's current size and first byte.
    const std::string data = tdbtest::ReadFileBytes(F.Dir.File("t.tdbt"));
    // The entry gets the expanded file name, offset 0, the data file's size and its first byte,
    // after the "TdbJrnl1" prefix.
    return "TdbJrnl1" + TTdbPageJournal::LayOutEntry(F.Fs.ExpandFileName(Name), 0,
                                                     static_cast<int64_t>(data.size()),
                                                     data.substr(0, 1));
  };
  struct Case {
    const char* What;
    const char* File;
    std::function<std::string(Folder&)> Bytes;
    const char16_t* Object;
    int16_t Severity;
    const char16_t* Text;
  };
  // The last case names a file outside the table's folder. That journal is expected as damaged
  // with severity 2, not as a journal to apply.
  const Case cases[] = {
      {"a whole log", "t.tdbr", [&](Folder&) { return header + insert3; }, u"Log", 1,
       u"Transaction log of an ended session is left"},
      {"a torn log", "t.tdbr", [&](Folder&) { return header + insert3 + "\x01\x02\x03"; }, u"Log",
       2, u"Transaction log is damaged"},
      {"a log of another format", "t.tdbr", [&](Folder&) { return std::string(8, 'x') + insert3; },
       u"Log", 1, u"Transaction log of another format"},
      {"a whole journal", "t.tdbt-journal", [&](Folder& F) { return journal(F, F.Path("t.tdbt")); },
       u"Journal", 1, u"Page journal of an interrupted transaction is left"},
      {"a journal naming a file elsewhere", "t.tdbt-journal",
       [&](Folder& F) { return journal(F, F.Path("../victim")); }, u"Journal", 2,
       u"Page journal is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Folder f;
    {
      // The table is closed at the end of this block, before the left-over file is written beside
      // it.
      auto t = f.Create("t", 6);
      for (const char16_t* n : {u"A", u"B", u"C"}) AddRecord(*t, n);
    }
    // Bytes is called only after the table exists, because the journal cases read t.tdbt.
    const std::string left = c.Bytes(f);
    tdbtest::WriteFileBytes(f.Dir.File(c.File), left);
    // A copy of the data file taken before the check, to show afterwards that the check wrote
    // nothing to it.
    const std::string data = tdbtest::ReadFileBytes(f.Dir.File("t.tdbt"));
    std::vector<TTdbCheckFinding> found;
    {
      // The table is opened by hand rather than through Folder::Open, so that SetCheckMode(true)
      // comes before Open and Setup gets Force as true.
      auto t = std::make_unique<TTdbBaseTable>(f.Session);
      t->SetFileSystem(&f.Fs);
      t->SetFileName(f.Path("t"));
      t->SetRights(0x0000);
      t->SetCheckMode(true);
      ASSERT_EQ(t->Open(false), 0) << plat::ToUtf8(f.Err.FLastErrorMsg);
      ASSERT_EQ(t->Setup(true), 0);
      ASSERT_EQ(t->Check(found), 0);
      // The count stays at the three records written, so the left log was not applied.
      EXPECT_EQ(t->RecordCount(), 3);
    }
    ASSERT_EQ(found.size(), 1u) << Dump(found);
    EXPECT_TRUE(Has(found, c.Object, c.Text)) << Dump(found);
    EXPECT_EQ(found[0].Severity, c.Severity);
    EXPECT_EQ(found[0].ObjectKind, 1);
    // Both the left file and the data file must be byte for byte as they were before the check.
    EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File(c.File)) == left);
    EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("t.tdbt")) == data);
  }
}

TEST(TableCheck, IndexWithSwappedPagesIsFound) {
  Damaged d;
  d.Make();
  int32_t pageSize = 0;
  {
    auto t = d.Open("t");
    ASSERT_TRUE(t);
    const int16_t no = t->GetIndexNo(u"ByName");
    ASSERT_NE(t->GetIndexLayout(no), nullptr);
    // The page size is taken from the opened index's storage so the swap below hits whole pages.
    pageSize = t->IndexFile(no)->Storage().PageSize();
  }
  std::string b = d.Bytes("t!ByName.tdbi");
  const size_t p = static_cast<size_t>(pageSize);
  ASSERT_GE(b.size(), 3 * p);
  // Page 1 is copied first, since the first replace overwrites it with page 2.
  std::string page1 = b.substr(p, p);
  b.replace(p, p, b.substr(2 * p, p));
  b.replace(2 * p, p, page1);
  d.Put("t!ByName.tdbi", b);
  const auto found = d.Run();
  // Any finding on ByName that starts with "Index" passes; which one the swap causes is left open.
  EXPECT_TRUE(Has(found, u"ByName", u"Index")) << Dump(found);
}

TEST(TableCheck, CutBlobChainIsFound) {
  Damaged d;
  d.Make();
  // first is the number of the blob's first block, read from record 3's Bild column.
  int32_t first = 0;
  {
    auto t = d.Open("t");
    ASSERT_TRUE(t);
    // record 3 holds a blob of 1100 bytes: three blocks
    std::vector<uint8_t> rec(t->RecordSize());
    ASSERT_EQ(t->ReadRecord(3, rec.data()), 0);
    TTdbDataValue v;
    t->Columns()[3]->SetReference(v, rec.data());
    first = static_cast<int32_t>(t->Columns()[3]->DataType->GetInteger(v));
    ASSERT_EQ(t->Blob()->CalcBlobLength(first), 1100);
  }
  std::string b = d.Bytes("t.tdbb");
  // Block number first starts at byte first*512, so this overwrites the first word of record 3's
  // first block.
  SetLe32(b, static_cast<size_t>(first) * 512, 0x00FFFFF0);  // a block far beyond the file
  d.Put("t.tdbb", b);
  const auto found = d.Run();
  EXPECT_TRUE(Has(found, u"Blob", u"Record 3, field Bild - Points to non-existing block."))
      << Dump(found);
}

TEST(TableCheck, BlockUsedTwiceIsFound) {
  Damaged d;
  d.Make();
  {
    auto t = d.Open("t");
    ASSERT_TRUE(t);
    std::vector<uint8_t> one(t->RecordSize()), two(t->RecordSize());
    ASSERT_EQ(t->ReadRecord(4, one.data()), 0);
    ASSERT_EQ(t->ReadRecord(5, two.data()), 0);
    const TTdbColumnDef& c = *t->Columns()[3];
    // Record 4's Bild field, its blob reference, is copied into record 5, so both records name one
    // chain.
    std::copy(one.begin() + c.Position, one.begin() + c.Position + c.Size,
              two.begin() + c.Position);
    // Written past the table, which would give back the chain the record
    // no longer names.
    ASSERT_EQ(t->DataFile()->WriteRecord(5, two.data()), 0);
    // Flush writes the changed record to disk before Run opens the table anew.
    ASSERT_EQ(t->Flush(), 0);
  }
  const auto found = d.Run();
  EXPECT_TRUE(Has(found, u"Blob", u"Record 5, field Bild - Block is used twice.")) << Dump(found);
  // the chain record 5 had is now in no chain and not free
  EXPECT_TRUE(Has(found, u"Blob", u"Unused block not in freelist")) << Dump(found);
}

TEST(TableCheck, FreeListWithCycleIsFound) {
  struct Case {
    const char* File;
    uint32_t BlockSize;
    const char16_t* Object;
  };
  for (const Case c : {Case{"t.tdbb", 512, u"Blob"}, Case{"t.tdbm", 256, u"Memo"}}) {
    SCOPED_TRACE(c.File);
    Damaged d;
    d.Make();
    std::string b = d.Bytes(c.File);
    // Word 4 of the file is read as the last block number and word 0 as the head of the free list.
    const uint32_t lastBlock = Le32At(b, 4);
    uint32_t n = Le32At(b, 0);
    ASSERT_LE(n, lastBlock) << "the free list is not empty";
    // the last free block points back to the first
    const uint32_t head = n;
    // Each link is masked to its low 28 bits, and the walk stops at 0 or past the last block;
    // guard bounds the loop.
    for (int guard = 0; guard < 100000; ++guard) {
      const uint32_t next = Le32At(b, n * c.BlockSize) & 0x0FFFFFFF;
      if (next == 0 || next > lastBlock) break;
      n = next;
    }
    // The last free block found now links back to the head, which closes a cycle.
    SetLe32(b, n * c.BlockSize, head);
    d.Put(c.File, b);
    const auto found = d.Run();
    EXPECT_TRUE(Has(found, c.Object, u"Freelist contains cycles")) << Dump(found);
  }
}

TEST(TableCheck, ProgressCanEndTheCheck) {
  Damaged d;
  d.Make();
  int calls = 0;
  // The callback counts its calls and returns 1 at step 2, which ends the check.
  d.Session.Progress = [&](int32_t Step, int32_t Count) {
    ++calls;
    EXPECT_EQ(Count, 4);  // memo, blob, sys_Inr, ByName
    return Step == 2 ? 1 : 0;
  };
  const auto found = d.Run();
  // Two calls show that the check stopped at the call that returned 1, and the only finding left
  // is the severity-0 note of the stop.
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(found.size(), 1u) << Dump(found);
  EXPECT_EQ(found[0].Text, u"user terminated table analysis");
  EXPECT_EQ(found[0].Severity, 0);
}

}  // namespace

namespace {

// Random bytes written over the blob, memo and index files: whatever Check
// finds, it ends and reports through findings, never by crashing.
TEST(TableCheck, RandomDamageNeverCrashesTheCheck) {
  Damaged d;
  {
    auto t = d.Create("t", 6);
    // Eighty records with blobs of 50, 450, 850 or 1250 bytes, then an index by name and ten
    // deletions.
    for (int i = 0; i < 80; ++i)
      AddRecord(*t, u"name " + U(std::to_string((i * 37) % 100)),
                std::string(static_cast<size_t>(50 + (i % 4) * 400), 'q'));
    ASSERT_GE(t->CreateUserIndex(u"ByName", u"Name", false), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(t->DeleteRecord(1 + i * 5), 0);
  }
  const char* files[] = {"t.tdbb", "t.tdbm", "t!ByName.tdbi", "t!sys_Inr.tdbi"};
  std::map<std::string, std::string> good;
  for (const char* f : files) good[f] = d.Bytes(f);
  // A fixed seed for a linear congruential generator makes every run damage the same bytes. The
  // shift drops the low bits, whose period is short in such generators.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 120; ++round) {
    const std::string name = files[round % 4];
    std::string b = good[name];
    // Each round overwrites 1 to 16 bytes at drawn offsets with drawn values.
    const int flips = 1 + static_cast<int>(next() % 16);
    for (int k = 0; k < flips && !b.empty(); ++k)
      b[next() % b.size()] = static_cast<char>(next() & 0xFF);
    d.Put(name, b);
    std::vector<TTdbCheckFinding> found;
    auto t = d.Open("t", 0x0000);
    // Neither the result nor the findings are checked: the round passes if Check ends.
    if (t) t->Check(found);  // a file too damaged to open is a result, too
    t.reset();
    // The good bytes are put back, so each round damages a single file starting from an undamaged
    // state.
    d.Put(name, good[name]);
  }
}

}  // namespace
