// Builds an index of 2,000,000 entries (more than one sort batch) and checks
// that it walks as the same entries inserted one by one, and that the build's
// memory stays bounded. Run by hand: it takes about a minute.
//
//   build/default/tests/stress/TdbIndexFile_bigbuild
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/index/TdbIndexFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

constexpr int32_t kRecords = 2000000;

// Peak resident memory of the process so far, in MB (Linux).
double PeakRssMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// Records made on demand, so the table itself holds no memory.
class GeneratedTable : public TTdbIndexTable {
 public:
  tdbtest::TempDir Dir, Private;
  TTdbPageManager PM;
  TdwOSFileSystem FS{plat::FromUtf8(Dir.Str())};
  TTdbColumnDefs Cols;
  TTdbLastErrorRecord Err;
  std::unique_ptr<TTdbIndexFile> Files[3];

  GeneratedTable() {
    PM.RegisterClient(1, 16384);
    Cols.Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
    Cols.Add(CreateStringColumnDef(u"Name", tctString, 30, true, u"", 6, cdoNullable));
  }
  void Make(int16_t No, const std::u16string& Name) {
    Files[No] = std::make_unique<TTdbIndexFile>(
        &Err, 6, std::make_unique<TTdbClientStorage>(PM, &FS, Name + u".tdbi", 1));
    Files[No]->SetName(Name);
    Files[No]->SetTableColumns(&Cols);
    TTdbIndexDefContext ctx;
    ctx.Columns = &Cols;
    ctx.TableLevel = 6;
    std::unique_ptr<TTdbSortDef> d;
    ASSERT_EQ(CalcIndexDefinition(ctx, u"Name", false, d), 0);
    Files[No]->SetIndexDefinition(*d);
  }

  int16_t TableLevel() override { return 6; }
  std::u16string TableName() override { return u"big"; }
  int32_t Capacity() override { return kRecords; }
  int32_t RecordCount() override { return kRecords; }
  int32_t RecordSize() override { return Cols.GetRecordSize(); }
  const TTdbColumnDefs& Columns() override { return Cols; }
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
    std::fill(Buffer, Buffer + RecordSize(), 0);
    uint32_t h = static_cast<uint32_t>(RecNo) * 2654435761u;
    std::u16string name(16 + h % 15, u'a');
    // Few distinct prefixes, so equal keys are common and order by record number.
    for (size_t i = 0; i < name.size(); ++i) {
      name[i] =
          static_cast<char16_t>(u'a' + (i < 3 ? (h >> (8 + 3 * i)) % 7 : (h >> (i % 24)) % 26));
    }
    if (h % 1000 == 0) name.resize(2);
    TTdbDataValue v;
    Cols[0]->SetReference(v, Buffer);
    Cols[0]->DataType->SetInteger(v, RecNo);
    Cols[1]->SetReference(v, Buffer);
    Cols[1]->DataType->SetWideString(v, name);
    return 0;
  }
  TTdbIndexFile* IndexFile(int16_t IndexNo) override { return Files[IndexNo].get(); }
  std::unique_ptr<TTdbSortDef> SystemIndexDefinition(int16_t) override { return nullptr; }
  int16_t LockTable(bool) override { return 0; }
  void UnlockTable(bool) override {}
  std::u16string PrivateDirectory() override { return plat::FromUtf8(Private.Str()); }
  TTdbLastErrorRecord* LastError() override { return &Err; }
};

}  // namespace

TEST(IndexFileBigBuild, TwoMillionEntriesWalkAsInsertedOneByOne) {
  GeneratedTable t;
  t.Make(1, u"Bulk");
  t.Make(2, u"Single");
  const double before = PeakRssMB();
  uint32_t t0 = plat::TickCount();
  int32_t last = -1;
  ASSERT_EQ(ErzeugeIndexFile(t, 1, 0, false, [&](int32_t Step, int32_t) { last = Step; }), 0);
  const uint32_t buildMs = plat::TickCount() - t0;
  const double peak = PeakRssMB();
  EXPECT_EQ(last, kRecords);
  std::printf("build of %d entries: %.1f s, peak RSS %.0f MB (%.0f MB before the build)\n",
              kRecords, buildMs / 1000.0, peak, before);
  EXPECT_LT(peak, 200.0);

  // The same entries one by one, flushed now and then like a long session.
  TTdbIndexFile& s = *t.Files[2];
  ASSERT_EQ(s.NewStorage(6, s.CalcPageSizeForCapacity(kRecords)), 0);
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  t0 = plat::TickCount();
  int64_t entryBytes = 0;
  for (int32_t n = 1; n <= kRecords; ++n) {
    t.ReadRecord(n, rec.data());
    uint8_t* e = s.GetWorkInfo(0);
    entryBytes += 4 + CalcIndexInfo(rec.data(), *s.Layout(), n, e);
    ASSERT_EQ(s.Add_Index(e, s.IndSize()), 0);
    if (n % 200000 == 0) {
      ASSERT_EQ(s.Flush(), 0);
    }
  }
  std::printf("one by one: %.1f s\n", (plat::TickCount() - t0) / 1000.0);
  // The build had to sort more than one batch.
  EXPECT_GT(entryBytes, TTdbSorter::kDefaultBatchLimit);

  TTdbIndexFile& b = *t.Files[1];
  ASSERT_EQ(b.Open(), 0);
  EXPECT_EQ(b.ItemCount(), kRecords);
  EXPECT_EQ(s.ItemCount(), kRecords);
  std::vector<uint8_t> kb = b.CreateLongIndexInfo(), ks = s.CreateLongIndexInfo();
  int16_t rb = b.Erster_Index(kb.data()), rs = s.Erster_Index(ks.data());
  int32_t n = 0;
  while (rb == 0 && rs == 0) {
    ASSERT_EQ(GetDateiVerweis(kb.data()), GetDateiVerweis(ks.data())) << "entry " << n;
    ++n;
    rb = b.Naechster_Index(kb.data());
    rs = s.Naechster_Index(ks.data());
  }
  EXPECT_EQ(rb, 1);
  EXPECT_EQ(rs, 1);
  EXPECT_EQ(n, kRecords);
  b.Close();
  s.Close();
}
