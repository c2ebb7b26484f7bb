#include "engine/table/TdbBPlusDataFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "engine/index/TdbBPlusTree.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// "_XXX" and a text of Payload characters: 1000 bytes leave four
// records to a leaf, so a few dozen records build a tree of height 3.
TTdbColumnDefs Columns(int32_t Payload = 996, const char16_t* IdName = u"_XXX") {
  TTdbColumnDefs defs;
  auto id = CreateColumnDef(IdName, TTdbDataType::GetDataType(tctRecordId, false, 6), 0);
  static_cast<TTdbRecordIdColumnDef*>(id.get())->StartValue = 1;
  defs.Add(std::move(id));
  defs.Add(CreateStringColumnDef(u"Daten", tctString, Payload, false, u"", 6, 0));
  return defs;
}

class BPlusDataFileTest : public ::testing::Test {
 protected:
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord LastError;

  std::string Path() { return Dir.File("t.tdbt"); }
  std::unique_ptr<TTdbBPlusDataFile> File() {
    return std::make_unique<TTdbBPlusDataFile>(&LastError, &Fs, plat::FromUtf8(Path()));
  }
  int Open(TTdbBPlusDataFile& F, TdwCryptor* Cryptor, bool ReadOnly = false) {
    int32_t capacity;
    std::u16string collation;
    TTdbUserTypes types;
    TTdbColumnDefs columns;
    TTdbCheckDefs checks;
    TTdbKeyDefs keys;
    TTdbForeignKeyDefs fks;
    try {
      return F.Open(ReadOnly, false, Cryptor, capacity, collation, types, columns, checks, keys,
                    fks);
    } catch (const ETdbEngine& e) {
      return e.FCode;
    }
  }
  int16_t Create(TTdbBPlusDataFile& F, TdwCryptor* Cryptor, const TTdbColumnDefs& Defs) {
    return F.NewFile(6, Cryptor, 5000, u"", {}, Defs, {}, {}, {});
  }
  // Record Id whose payload bytes are Id's low byte plus their position.
  std::vector<uint8_t> Record(TTdbBPlusDataFile& F, int32_t Id) {
    std::vector<uint8_t> r(F.RecordSize());
    WriteLE32(r.data(), static_cast<uint32_t>(Id));
    for (size_t i = 4; i < r.size(); ++i) r[i] = static_cast<uint8_t>(Id + i);
    return r;
  }
  // Ids in file order by GetFirst/GetNext, bounded.
  std::vector<int32_t> Walk(TTdbBPlusDataFile& F) {
    std::vector<int32_t> ids;
    for (int32_t r = F.GetFirstRecordNo(); r > 0 && ids.size() < 100000; r = F.GetNextRecordNo(r))
      ids.push_back(r);
    return ids;
  }
  std::vector<int32_t> WalkBack(TTdbBPlusDataFile& F) {
    std::vector<int32_t> ids;
    for (int32_t r = F.GetLastRecordNo(); r > 0 && ids.size() < 100000; r = F.GetPrevRecordNo(r))
      ids.insert(ids.begin(), r);
    return ids;
  }
  // A closed file with records 1..Count, then every third deleted.
  std::map<int32_t, std::vector<uint8_t>> MakeWithGaps(int32_t Count, TdwCryptor* Cryptor) {
    std::map<int32_t, std::vector<uint8_t>> kept;
    auto f = File();
    EXPECT_EQ(Create(*f, Cryptor, Columns()), 0);
    for (int32_t id = 1; id <= Count; ++id) {
      auto r = Record(*f, id);
      EXPECT_EQ(f->InsertRecord(r.data()), id);
      kept[id] = r;
    }
    for (int32_t id = 3; id <= Count; id += 3) {
      EXPECT_EQ(f->DeleteRecord(id), 0);
      kept.erase(id);
    }
    EXPECT_EQ(f->Flush(), 0);
    f->Close();
    return kept;
  }
  std::string Bytes() { return tdbtest::ReadFileBytes(Path()); }
  void PutLE32(size_t At, int32_t V) {
    std::string b = Bytes();
    WriteLE32(reinterpret_cast<uint8_t*>(b.data()) + At, static_cast<uint32_t>(V));
    tdbtest::WriteFileBytes(Path(), b);
  }
};

// Record numbers are record ids: deleting leaves the others' numbers alone,
// and changing an id moves the record to its new place.
TEST_F(BPlusDataFileTest, RecordNumbersAreRecordIds) {
  auto f = File();
  ASSERT_EQ(Create(*f, nullptr, Columns()), 0);
  EXPECT_EQ(f->GetFirstRecordNo(), -19);
  EXPECT_EQ(f->GetLastRecordNo(), -19);
  EXPECT_EQ(f->GetNextRecordNo(0), -19);
  for (int32_t id : {10, 20, 30}) {
    auto r = Record(*f, id);
    ASSERT_EQ(f->InsertRecord(r.data()), id);
  }
  ASSERT_EQ(f->DeleteRecord(20), 0);
  EXPECT_EQ(f->RecordCount(), 2);
  EXPECT_EQ(Walk(*f), (std::vector<int32_t>{10, 30}));
  std::vector<uint8_t> buf(f->RecordSize());
  ASSERT_EQ(f->ReadRecord(30, buf.data()), 0);
  EXPECT_EQ(buf, Record(*f, 30));
  EXPECT_EQ(f->ReadRecord(20, buf.data()), -19);
  EXPECT_EQ(f->DeleteRecord(20), -19);

  // A changed id moves the record; its payload goes with it.
  auto moved = Record(*f, 10);
  WriteLE32(moved.data(), 40);
  ASSERT_EQ(f->WriteRecord(10, moved.data()), 0);
  EXPECT_EQ(Walk(*f), (std::vector<int32_t>{30, 40}));
  ASSERT_EQ(f->ReadRecord(40, buf.data()), 0);
  EXPECT_EQ(buf, moved);
  // Neighbours of numbers that are no record's.
  EXPECT_EQ(f->GetNextRecordNo(35), 40);
  EXPECT_EQ(f->GetPrevRecordNo(35), 30);
  EXPECT_EQ(f->GetPrevRecordNo(30), -19);
  EXPECT_EQ(f->GetNextRecordNo(40), -19);
  EXPECT_EQ(f->GetPrevRecordNo(1000), 40);
}

// One id is one record: an insert or a write that would file a second
// record under an existing id is refused and changes nothing.
TEST_F(BPlusDataFileTest, RefusesDuplicateAndNonPositiveIds) {
  auto f = File();
  ASSERT_EQ(Create(*f, nullptr, Columns()), 0);
  auto a = Record(*f, 1), b = Record(*f, 2);
  ASSERT_EQ(f->InsertRecord(a.data()), 1);
  ASSERT_EQ(f->InsertRecord(b.data()), 2);
  auto dup = Record(*f, 2);
  dup[10] ^= 0xFF;
  EXPECT_EQ(f->InsertRecord(dup.data()), -30);
  EXPECT_EQ(f->WriteRecord(1, dup.data()), -30);
  auto zero = Record(*f, 0);
  EXPECT_EQ(f->InsertRecord(zero.data()), -3);
  EXPECT_EQ(f->WriteRecord(1, zero.data()), -3);
  EXPECT_EQ(f->WriteRecord(7, a.data()), -19);
  EXPECT_EQ(f->RecordCount(), 2);
  std::vector<uint8_t> buf(f->RecordSize());
  ASSERT_EQ(f->ReadRecord(1, buf.data()), 0);
  EXPECT_EQ(buf, a);
  ASSERT_EQ(f->ReadRecord(2, buf.data()), 0);
  EXPECT_EQ(buf, b);
}

// Deep trees, plain and enciphered, with gaps after deletes: reopened, they
// read, count, walk both ways and check clean; the cipher leaves only the id
// readable in the file.
TEST_F(BPlusDataFileTest, DeepTreesWithGapsReopen) {
  struct Case {
    TdwEncryptionMethod Method;
    const char16_t* Key;
  } cases[] = {{emNone, u""}, {emBlowfish, u"geheim"}, {emRijndael, u"geheim"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Method));
    std::filesystem::remove(Path());
    TdwCryptor cw(c.Method, c.Key);
    const auto kept = MakeWithGaps(300, c.Method == emNone ? nullptr : &cw);
    TdwCryptor cr(emNone, c.Key);
    auto f = File();
    ASSERT_EQ(Open(*f, &cr), 0);
    EXPECT_GE(f->Tree().Height(), 3);
    EXPECT_GE(f->HeaderPages(), 2);
    EXPECT_EQ(f->RecordCount(), static_cast<int32_t>(kept.size()));
    std::vector<int32_t> ids;
    for (const auto& [id, rec] : kept) ids.push_back(id);
    EXPECT_EQ(Walk(*f), ids);
    EXPECT_EQ(WalkBack(*f), ids);
    std::vector<uint8_t> buf(f->RecordSize());
    for (const auto& [id, rec] : kept) {
      ASSERT_EQ(f->ReadRecord(id, buf.data()), 0);
      ASSERT_EQ(buf, rec) << id;
    }
    EXPECT_EQ(f->CheckTree(), u"");
    f->Close();
    // The payload of record 1 stands in the file only without a cipher.
    const std::string bytes = Bytes();
    const auto& one = kept.at(1);
    const std::string payload(one.begin() + 4, one.begin() + 40);
    EXPECT_EQ(bytes.find(payload) != std::string::npos, c.Method == emNone);
  }
}

// A wrong key shows at the definition's signature; a level other than 6
// and a foreign first word are refused before anything else is read.
TEST_F(BPlusDataFileTest, RefusesForeignHeaders) {
  TdwCryptor cw(emBlowfish, u"richtig");
  MakeWithGaps(10, &cw);
  const std::string good = Bytes();
  struct Case {
    const char* What;
    size_t At;
    int32_t Value;
    int Reason;
  } cases[] = {
      {"level 7", 4, 7 | (good[6] & 0xFF) << 16 | (good[7] & 0xFF) << 24, 134},
      {"level 5", 4, 5 | (good[6] & 0xFF) << 16 | (good[7] & 0xFF) << 24, 134},
      {"heap magic", 0, static_cast<int32_t>(kTdbDataFileMagic), 124},
      {"page size 1000", 25, 1000, 134},
      {"page count below the header", 11, 1, 134},
      {"root in the header", 17, 1, 134},
      {"page count beyond the file", 11, 100000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    tdbtest::WriteFileBytes(Path(), good);
    PutLE32(c.At, c.Value);
    TdwCryptor cr(emNone, u"richtig");
    auto f = File();
    EXPECT_EQ(Open(*f, &cr), c.Reason);
    f->Close();
  }
  tdbtest::WriteFileBytes(Path(), good);
  TdwCryptor wrong(emNone, u"falsch");
  auto f = File();
  EXPECT_EQ(Open(*f, &wrong), 38);
}

// Damaged files end in errors: opening fails, or reading, walking and the
// check report the damage; nothing hangs or crashes.
TEST_F(BPlusDataFileTest, DamagedTreesEndInErrors) {
  MakeWithGaps(300, nullptr);
  const std::string good = Bytes();
  int32_t root, pageSize, headerPages, pageCount, height;
  {
    auto f = File();
    ASSERT_EQ(Open(*f, nullptr), 0);
    root = f->Tree().RootPage();
    pageSize = f->Tree().PageSize();
    headerPages = f->HeaderPages();
    pageCount = f->Tree().PageCount();
    height = f->Tree().Height();
    f->Close();
  }
  const size_t rootAt = static_cast<size_t>(root) * pageSize;
  const int32_t child = ReadLEI32(reinterpret_cast<const uint8_t*>(good.data()) + rootAt);
  const size_t childAt = static_cast<size_t>(child) * pageSize;
  // The first leaf: follow leftmost children down from the root.
  int32_t leaf = root;
  for (int32_t l = 1; l < height; ++l)
    leaf = ReadLEI32(reinterpret_cast<const uint8_t*>(good.data()) +
                     static_cast<size_t>(leaf) * pageSize);
  struct Case {
    const char* What;
    std::function<void(std::string&)> Damage;
  } cases[] = {
      {"cut short", [&](std::string& B) { B.resize(B.size() - pageSize); }},
      {"child outside the file",
       [&](std::string& B) { WriteLE32(reinterpret_cast<uint8_t*>(B.data()) + rootAt, 99999); }},
      {"child into the header",
       [&](std::string& B) { WriteLE32(reinterpret_cast<uint8_t*>(B.data()) + rootAt, 1); }},
      {"child is the root (a cycle)",
       [&](std::string& B) { WriteLE32(reinterpret_cast<uint8_t*>(B.data()) + childAt, root); }},
      {"next-leaf loop",
       [&](std::string& B) {
         WriteLE32(reinterpret_cast<uint8_t*>(B.data()) + static_cast<size_t>(leaf) * pageSize + 4,
                   leaf);
       }},
      {"leaf count beyond its page",
       [&](std::string& B) {
         WriteLE16(reinterpret_cast<uint8_t*>(B.data()) + static_cast<size_t>(leaf) * pageSize +
                       pageSize - 2,
                   0x7FFF);
       }},
  };
  ASSERT_GE(height, 3);
  ASSERT_GE(pageCount, headerPages + 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::string b = good;
    c.Damage(b);
    tdbtest::WriteFileBytes(Path(), b);
    auto f = File();
    if (const int r = Open(*f, nullptr); r != 0) {
      EXPECT_TRUE(r == 2 || r == 134) << r;
      continue;
    }
    // Open took it: the damage must show in the walk or the check.
    std::vector<uint8_t> buf(f->RecordSize());
    const auto ids = Walk(*f);
    bool failed = ids.size() != 200u;
    for (int32_t id : {1, 150, 299})
      if (f->ReadRecord(id, buf.data()) < 0) failed = true;
    EXPECT_TRUE(failed || !f->CheckTree().empty());
    auto r = Record(*f, 1000);
    f->InsertRecord(r.data());
    f->DeleteRecord(2);
    f->Close();
  }
}

// Creation refuses what the tree cannot order or hold; the choice of the
// kind follows name, type, level and record size.
TEST_F(BPlusDataFileTest, CreationRules) {
  TTdbColumnDefs textFirst;
  textFirst.Add(CreateStringColumnDef(u"Text", tctString, 20, false, u"", 6, 0));
  textFirst.Add(CreateColumnDef(u"_XXX", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  auto f = File();
  EXPECT_EQ(Create(*f, nullptr, textFirst), -117);
  EXPECT_EQ(f->NewFile(5, nullptr, 5000, u"", {}, Columns(), {}, {}, {}), -117);
  EXPECT_FALSE(std::filesystem::exists(Path()));

  EXPECT_TRUE(TdbUsesBPlusDataFile(6, Columns()));
  EXPECT_TRUE(TdbUsesBPlusDataFile(6, Columns(996, u"_xxx")));
  EXPECT_FALSE(TdbUsesBPlusDataFile(5, Columns()));
  EXPECT_FALSE(TdbUsesBPlusDataFile(6, Columns(996, u"Id")));
  EXPECT_FALSE(TdbUsesBPlusDataFile(6, textFirst));
  EXPECT_TRUE(TdbUsesBPlusDataFile(6, Columns(16000)));
  EXPECT_FALSE(TdbUsesBPlusDataFile(6, Columns(16380)));
  EXPECT_EQ(TdbBPlusPageSizeFor(1016), 4096);
  EXPECT_EQ(TdbBPlusPageSizeFor(1017), 8192);

  // Large records take larger pages and still reopen.
  ASSERT_EQ(Create(*f, nullptr, Columns(16000)), 0);
  for (int32_t id = 1; id <= 20; ++id) {
    auto r = Record(*f, id);
    ASSERT_EQ(f->InsertRecord(r.data()), id);
  }
  ASSERT_EQ(f->Flush(), 0);
  f->Close();
  auto g = File();
  ASSERT_EQ(Open(*g, nullptr), 0);
  EXPECT_EQ(g->Tree().PageSize(), 65536);
  EXPECT_EQ(g->RecordCount(), 20);
  std::vector<uint8_t> buf(g->RecordSize());
  ASSERT_EQ(g->ReadRecord(17, buf.data()), 0);
  EXPECT_EQ(buf, Record(*g, 17));
  EXPECT_EQ(g->CheckTree(), u"");
}

// Against a model: random inserts, deletes, moves and clears, with a
// reopen now and then, keep the file equal to a map of id -> record and the
// file length equal to the tree's pages.
TEST_F(BPlusDataFileTest, FollowsAModel) {
  std::mt19937 rng(37);
  std::map<int32_t, std::vector<uint8_t>> model;
  auto f = File();
  ASSERT_EQ(Create(*f, nullptr, Columns(196)), 0);
  std::vector<uint8_t> buf(f->RecordSize());
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    const int32_t id = 1 + static_cast<int32_t>(rng() % 600);
    if (op < 50) {
      auto r = Record(*f, id);
      r[5] = static_cast<uint8_t>(step);
      const int32_t got = f->InsertRecord(r.data());
      if (model.count(id)) {
        ASSERT_EQ(got, -30);
      } else {
        ASSERT_EQ(got, id);
        model[id] = r;
      }
    } else if (op < 80) {
      ASSERT_EQ(f->DeleteRecord(id), model.erase(id) ? 0 : -19);
    } else if (op < 95 && !model.empty()) {
      const int32_t from = model.begin()->first;
      auto r = model.begin()->second;
      WriteLE32(r.data(), id);
      const int16_t got = f->WriteRecord(from, r.data());
      if (id != from && model.count(id)) {
        ASSERT_EQ(got, -30);
      } else {
        ASSERT_EQ(got, 0);
        model.erase(from);
        model[id] = r;
      }
    } else if (op == 99) {
      ASSERT_EQ(f->Clear(), 0);
      model.clear();
    } else {
      ASSERT_EQ(f->Flush(), 0);
      f->Close();
      f = File();
      ASSERT_EQ(Open(*f, nullptr), 0);
      // The file keeps whole tiles of the page cache.
      const auto size = static_cast<int64_t>(Bytes().size());
      EXPECT_GE(size, f->StorageSize());
      EXPECT_LT(size, f->StorageSize() + 65536);
    }
    ASSERT_EQ(f->RecordCount(), static_cast<int32_t>(model.size()));
  }
  std::vector<int32_t> ids;
  for (const auto& [id, rec] : model) {
    ids.push_back(id);
    ASSERT_EQ(f->ReadRecord(id, buf.data()), 0);
    ASSERT_EQ(buf, rec);
  }
  EXPECT_EQ(Walk(*f), ids);
  EXPECT_EQ(f->CheckTree(), u"");
}

}  // namespace
