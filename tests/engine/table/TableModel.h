#pragma once
// A stored table driven by random appends, replaces and deletes beside an
// in-memory model of what it must hold. The table has a record id, a unique
// index (Key), a non-unique one (Grp), a memo and a blob column; memo and
// blob contents are rebuilt from a seed, so the model stays small.
//
// Every CheckEvery steps the table is compared with the model: each record
// by its record id (all columns, memo and blob bytes), the unique index's
// walk against the model's keys in order, the non-unique index's walk
// against the model's groups in order (equal groups by record number), and
// Check must find nothing. Refused changes (a key another record holds) are
// part of the mix and must change nothing.
//
// With BPlus the record id column is named "_XXX", which gives the table a
// B+ data file: record numbers are then the record ids, with gaps after
// deletes, and nothing moves when a record is deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/table/TdbBaseTable.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

namespace tablemodel {

using namespace tdb;

constexpr int kId = 1, kKey = 2, kGrp = 3, kNotiz = 4, kBild = 5;

inline TTdbColumnDefs ModelColumns(bool BPlus = false) {
  const int16_t L = 6;
  TTdbColumnDefs d;
  d.Add(CreateColumnDef(BPlus ? u"_XXX" : u"Id", TTdbDataType::GetDataType(tctRecordId, false, L),
                        0));
  d.Add(CreateColumnDef(u"Key", TTdbDataType::GetDataType(tctLongInt, false, L), 0));
  d.Add(CreateColumnDef(u"Grp", TTdbDataType::GetDataType(tctInt16, false, L), 0));
  d.Add(CreateStringColumnDef(u"Notiz", tctMemo, INT32_MAX, false, u"", L, 0));
  d.Add(CreateColumnDef(u"Bild", TTdbDataType::GetBinaryType(tctBlob, false, 0, L), 0));
  return d;
}

// Bytes of a value: Len bytes from Seed; text (letters, blanks,
// stops; a memo keeps the product's line-break convention) for a memo, any bytes for a blob.
inline std::string Content(uint32_t Seed, uint32_t Len, bool Text = false) {
  std::string s(Len, '\0');
  uint32_t x = Seed * 2654435761u + 1;
  for (uint32_t i = 0; i < Len; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
    if (Text) s[i] = "abcdefghijklmnopqrstuvwxyz .,\xe4"[x % 30];
  }
  return s;
}

struct Row {
  int32_t Key = 0;
  int16_t Grp = 0;
  uint32_t MemoSeed = 0, MemoLen = 0, BlobSeed = 0, BlobLen = 0;
  bool operator==(const Row&) const = default;
};

class Driver {
 public:
  Driver(basetable::Folder& F, uint32_t Seed, bool BPlus = false)
      : FF(F), FRand(Seed), FBPlus(BPlus) {
    FT = std::make_unique<TTdbBaseTable>(F.Session);
    FT->SetFileSystem(&F.Fs);
    FT->SetFileName(F.Path("model"));
    FT->SetLevel(6);
    FT->SetCapacity(1000);
    FT->ColumnDefs() = ModelColumns(BPlus);
    EXPECT_EQ(FT->NewFile(&F.Fs, {}, {}, {}), 0) << plat::ToUtf8(F.Err.FLastErrorMsg);
    EXPECT_GE(FT->CreateUserIndex(u"ByKey", u"Key", true), 0);
    EXPECT_GE(FT->CreateUserIndex(u"ByGrp", u"Grp", false), 0);
    FByKey = FT->GetIndexNo(u"ByKey");
    FByGrp = FT->GetIndexNo(u"ByGrp");
  }

  TTdbBaseTable& Table() { return *FT; }
  const std::map<int32_t, Row>& Model() const { return FModel; }
  int64_t Refused() const { return FRefused; }

  // One random step; false (with a test failure) when the table answered
  // otherwise than the model says.
  bool Step() {
    const int count = FT->RecordCount();
    const int op = Pick(100);
    if (count == 0 || op < 45) return Append();
    if (op < 75) return Replace(NthRecordNo(Pick(count)));
    return Delete(NthRecordNo(Pick(count)));
  }

  // The number of the N-th record (from 0) in record-number order.
  int32_t NthRecordNo(int N) const {
    if (!FBPlus) return N + 1;
    auto it = FModel.begin();
    std::advance(it, N);
    return it->first;
  }

  // The table equals the model; Check is clean.
  void Verify(const std::string& Where) {
    SCOPED_TRACE(Where);
    ASSERT_EQ(FT->RecordCount(), static_cast<int32_t>(FModel.size()));
    std::vector<uint8_t> rec(static_cast<size_t>(FT->RecordSize()));
    std::map<int32_t, int32_t> recNoOf;  // id -> record number
    int32_t walked = 0;
    for (int32_t no = FT->GetFirstRecordNo(); no > 0; no = FT->GetNextRecordNo(no)) {
      ASSERT_LE(++walked, FT->RecordCount());
      ASSERT_EQ(FT->ReadRecord(no, rec.data()), 0);
      const int32_t id = FT->GetRecordId(rec.data());
      ASSERT_TRUE(!FBPlus || id == no) << "record " << no << " has id " << id;
      auto it = FModel.find(id);
      ASSERT_NE(it, FModel.end()) << "record " << no << " has unknown id " << id;
      ASSERT_TRUE(recNoOf.emplace(id, no).second) << "id " << id << " twice";
      ASSERT_EQ(Read(rec.data()), it->second) << "record " << no << " id " << id;
      std::string memo, blob;
      ASSERT_EQ(FT->ReadMemoString(rec.data(), kNotiz, memo), 0);
      ASSERT_EQ(FT->ReadBlobData(rec.data(), kBild, blob), 0);
      {
        const std::string want = Content(it->second.MemoSeed, it->second.MemoLen, true);
        size_t at = 0;
        while (at < memo.size() && at < want.size() && memo[at] == want[at]) ++at;
        ASSERT_TRUE(memo == want) << "memo of " << id << ": " << memo.size() << " bytes, want "
                                  << want.size() << ", first difference at " << at;
      }
      ASSERT_TRUE(blob == Content(it->second.BlobSeed, it->second.BlobLen)) << "blob of " << id;
    }
    ASSERT_EQ(walked, FT->RecordCount());
    // Index walks in the model's order.
    std::vector<std::pair<int32_t, int32_t>> byKey;  // key, record number
    std::vector<std::pair<int32_t, int32_t>> byGrp;  // group, record number
    for (const auto& [id, row] : FModel) {
      byKey.emplace_back(row.Key, recNoOf[id]);
      byGrp.emplace_back(row.Grp, recNoOf[id]);
    }
    std::sort(byKey.begin(), byKey.end());
    std::sort(byGrp.begin(), byGrp.end());
    std::vector<int32_t> wantKey, wantGrp;
    for (auto& p : byKey) wantKey.push_back(p.second);
    for (auto& p : byGrp) wantGrp.push_back(p.second);
    ASSERT_EQ(basetable::WalkIndex(*FT, FByKey), wantKey);
    ASSERT_EQ(basetable::WalkIndex(*FT, FByGrp), wantGrp);
    std::vector<TTdbCheckFinding> findings;
    ASSERT_EQ(FT->Check(findings), 0);
    for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
  }

 private:
  int Pick(int N) { return static_cast<int>(FRand() % static_cast<uint32_t>(N)); }

  // Mostly small values, now and then none or a large one.
  uint32_t Length(uint32_t Small, uint32_t Large) {
    const int p = Pick(20);
    if (p == 0) return 0;
    if (p == 1) return Large / 2 + FRand() % Large;
    return FRand() % Small;
  }

  Row Read(const uint8_t* Rec) {
    Row r;
    FT->GetInt32(Rec, kKey, r.Key);
    FT->GetInt16(Rec, kGrp, r.Grp);
    const int32_t id = FT->GetRecordId(Rec);
    auto it = FModel.find(id);
    if (it != FModel.end()) {  // lengths and seeds are the model's; bytes are compared apart
      r.MemoSeed = it->second.MemoSeed;
      r.MemoLen = it->second.MemoLen;
      r.BlobSeed = it->second.BlobSeed;
      r.BlobLen = it->second.BlobLen;
    }
    return r;
  }

  bool KeyTaken(int32_t Key, int32_t ExceptId) const {
    for (const auto& [id, row] : FModel)
      if (row.Key == Key && id != ExceptId) return true;
    return false;
  }

  TTdbBlobDataList Values(Row& R, bool Memo, bool Blob) {
    TTdbBlobDataList b;
    if (Memo) {
      R.MemoSeed = FRand();
      R.MemoLen = Length(400, 20000);
      b.push_back({kNotiz, Content(R.MemoSeed, R.MemoLen, true), {}});
    }
    if (Blob) {
      R.BlobSeed = FRand();
      R.BlobLen = Length(3000, 150000);
      b.push_back({kBild, Content(R.BlobSeed, R.BlobLen), {}});
    }
    return b;
  }

  bool Append() {
    std::vector<uint8_t> rec(static_cast<size_t>(FT->RecordSize()));
    EXPECT_EQ(FT->InitRecord(rec.data(), true), 0);
    Row row;
    row.Key = Pick(kKeySpace);
    row.Grp = static_cast<int16_t>(Pick(25));
    FT->SetInt32(rec.data(), kKey, row.Key, false);
    FT->SetInt16(rec.data(), kGrp, row.Grp, false);
    const TTdbBlobDataList blobs = Values(row, Pick(3) > 0, Pick(3) > 0);
    const int32_t id = FT->GetRecordId(rec.data());
    const int32_t r = FT->AppendRecord(rec.data(), blobs);
    if (KeyTaken(row.Key, -1)) {
      ++FRefused;
      EXPECT_EQ(r, -30) << "append of a taken key " << row.Key;
      return r == -30;
    }
    EXPECT_EQ(r, FBPlus ? id : FT->RecordCount()) << "append of key " << row.Key;
    if (r <= 0) return false;
    FModel[id] = row;
    return true;
  }

  bool Replace(int32_t No) {
    std::vector<uint8_t> rec(static_cast<size_t>(FT->RecordSize()));
    EXPECT_EQ(FT->ReadRecord(No, rec.data()), 0);
    const int32_t id = FT->GetRecordId(rec.data());
    Row row = FModel[id];
    const int what = Pick(4);
    if (what == 0) row.Key = Pick(kKeySpace);
    if (what <= 1) row.Grp = static_cast<int16_t>(Pick(25));
    FT->SetInt32(rec.data(), kKey, row.Key, false);
    FT->SetInt16(rec.data(), kGrp, row.Grp, false);
    const TTdbBlobDataList blobs = Values(row, what >= 2 && Pick(2), what >= 2 && Pick(2));
    const int16_t r = FT->ReplaceRecord(rec.data(), nullptr, blobs, No);
    if (KeyTaken(row.Key, id)) {
      ++FRefused;
      EXPECT_EQ(r, -30) << "replace with a taken key " << row.Key;
      return r == -30;
    }
    EXPECT_EQ(r, 0) << "replace of record " << No;
    if (r < 0) return false;
    FModel[id] = row;
    return true;
  }

  bool Delete(int32_t No) {
    std::vector<uint8_t> rec(static_cast<size_t>(FT->RecordSize()));
    const int16_t r = FT->DeleteRecord(rec.data(), No);
    EXPECT_EQ(r, 0) << "delete of record " << No;
    if (r < 0) return false;
    FModel.erase(FT->GetRecordId(rec.data()));
    return true;
  }

  static constexpr int kKeySpace = 4000;
  basetable::Folder& FF;
  std::mt19937 FRand;
  bool FBPlus;
  std::unique_ptr<TTdbBaseTable> FT;
  int16_t FByKey = -1, FByGrp = -1;
  std::map<int32_t, Row> FModel;  // by record id
  int64_t FRefused = 0;
};

// Runs Steps random steps, verifying every CheckEvery and at the end.
inline void Run(uint32_t Seed, int Steps, int CheckEvery, bool BPlus = false) {
  basetable::Folder f;
  Driver d(f, Seed, BPlus);
  ASSERT_EQ(d.Table().DataFile()->CanDelete(), BPlus);
  for (int i = 1; i <= Steps; ++i) {
    ASSERT_TRUE(d.Step()) << "step " << i << " seed " << Seed;
    if (i % CheckEvery == 0 || i == Steps) {
      d.Verify("step " + std::to_string(i) + " seed " + std::to_string(Seed));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(d.Refused(), 0);  // the mix did meet taken keys
}

}  // namespace tablemodel
