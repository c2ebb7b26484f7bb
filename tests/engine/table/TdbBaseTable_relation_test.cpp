// The stored table's record pipeline as a relation: a refused change leaves
// every file as it was, only changed keys are touched, memo and blob values
// travel with the record, and constraints and integrity events are asked.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/index/TdbTreeBase.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbRelation.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

using namespace tdb;
using namespace basetable;

namespace {

constexpr int kId = 1, kName = 2, kNotiz = 3, kBild = 4;

std::vector<uint8_t> Record(TTdbBaseTable& T, int32_t Id, const std::string& Name) {
  std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
  EXPECT_EQ(T.InitRecord(rec.data(), false), 0);
  T.SetRecordId(rec.data(), Id);
  EXPECT_EQ(T.SetAsStringA(rec.data(), kName, Name), 0);
  return rec;
}

int32_t Append(TTdbBaseTable& T, int32_t Id, const std::string& Name,
               const TTdbBlobDataList& Blobs = {}) {
  std::vector<uint8_t> rec = Record(T, Id, Name);
  return T.AppendRecord(rec.data(), Blobs);
}

TTdbBlobDataList Values(const std::string& Memo, const std::string& Blob) {
  TTdbBlobDataList b(2);
  b[0].FieldNo = kNotiz;
  b[0].AnsiData = Memo;
  b[1].FieldNo = kBild;
  b[1].AnsiData = Blob;
  return b;
}

std::string Field(TTdbBaseTable& T, int32_t RecNo, int F) {
  std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
  if (T.ReadRecord(RecNo, rec.data()) < 0) return "<unreadable>";
  std::string s;
  if (F == kNotiz || F == kBild)
    T.ReadBlobData(rec.data(), F, s);
  else
    T.GetAsStringA(rec.data(), F, s);
  return s;
}

void ExpectClean(TTdbBaseTable& T) {
  std::vector<TTdbCheckFinding> findings;
  EXPECT_EQ(T.Check(findings), 0);
  for (auto& x : findings) ADD_FAILURE() << plat::ToUtf8(x.Object + u": " + x.Text);
}

// Every file of the table, byte for byte, read while the table is closed.
std::map<std::string, std::string> Files(Folder& F) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(F.Dir.Path()))
    out[tdbtest::Utf8(e.path().filename())] = tdbtest::ReadFileBytes(tdbtest::Utf8(e.path()));
  return out;
}

struct RelationPipeline : ::testing::Test {
  Folder F;
  std::unique_ptr<TTdbBaseTable> T;
  int16_t ByName = -1, ById = -1;

  // Names A, B, C with ids 1..3, memo and blob values; ByName unique or not.
  void Make(bool UniqueName) {
    T = F.Create("t", 6);
    ASSERT_TRUE(T);
    ASSERT_GE(T->CreateUserIndex(u"ByName", u"Name", UniqueName), 0);
    ASSERT_GE(T->CreateUserIndex(u"ById", u"Id", false), 0);
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Append(*T, i + 1, names[i], Values(std::string("memo ") + names[i], "blob")),
                i + 1);
    Reopen();
  }
  void Reopen() {
    T.reset();
    T = F.Open("t");
    ASSERT_TRUE(T);
    ByName = T->GetIndexNo(u"ByName");
    ById = T->GetIndexNo(u"ById");
    ASSERT_GE(ByName, 0);
    ASSERT_GT(ById, ByName);  // ById is the later slot
  }
  // Makes the index of slot No refuse every change, as a damaged file would.
  void Break(int16_t No) {
    ASSERT_EQ(T->EnsureIndexOpen(No), 0);
    T->IndexFile(No)->Tree()->Close();
  }
  // Drops the table object without writing through the broken index.
  void DropBroken(int16_t No) {
    T->IndexFile(No)->IsOpen = false;
    T.reset();
  }
};

TEST_F(RelationPipeline, AUniqueViolationLeavesFilesIndexesAndCountUnchanged) {
  Make(true);
  T.reset();
  const auto before = Files(F);
  Reopen();
  EXPECT_EQ(Append(*T, 9, "B", Values("other memo", "other blob")), -30);
  EXPECT_EQ(F.Err.FLastErrorCode, 30);
  EXPECT_EQ(T->RecordCount(), 3);
  std::vector<uint8_t> rec = Record(*T, 2, "A");  // record 2 renamed to record 1's name
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 2), -30);
  EXPECT_EQ(Field(*T, 2, kName), "B");
  T.reset();
  EXPECT_TRUE(Files(F) == before);
  Reopen();
  ExpectClean(*T);
}

TEST_F(RelationPipeline, AKeyLeadsToItsRecord) {
  Make(false);
  EXPECT_EQ(Append(*T, 4, "B"), 4);
  std::vector<uint8_t> key = Record(*T, 0, "B");
  EXPECT_EQ(T->LocateKey(ByName, key.data()), 2);  // the first of the equal keys
  key = Record(*T, 0, "BB");
  EXPECT_EQ(T->LocateKey(ByName, key.data()), -19);
  key = Record(*T, 3, "");
  EXPECT_EQ(T->LocateKey(ById, key.data()), 3);
  ASSERT_EQ(T->DeleteRecord(1), 0);  // 4 moves into 1
  key = Record(*T, 4, "");
  EXPECT_EQ(T->LocateKey(ById, key.data()), 1);
}

TEST_F(RelationPipeline, ARecordMayKeepItsOwnUniqueKey) {
  Make(true);
  std::vector<uint8_t> rec(static_cast<size_t>(T->RecordSize()));
  ASSERT_EQ(T->ReadRecord(2, rec.data()), 0);
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, Values("new memo", ""), 2), 0);
  EXPECT_EQ(Field(*T, 2, kNotiz), "new memo");
  EXPECT_EQ(Field(*T, 2, kBild), "");
  EXPECT_EQ(Append(*T, 4, "D"), 4);
  ExpectClean(*T);
}

TEST_F(RelationPipeline, WhenALaterIndexRefusesTheEarlierOnesLoseTheKeyAgain) {
  Make(false);
  const std::vector<int32_t> byName = WalkIndex(*T, ByName);
  const std::vector<int32_t> inr = WalkIndex(*T, T->InrIndexNo());
  Break(ById);
  EXPECT_EQ(Append(*T, 4, "AA", Values("m", "b")), -4);
  EXPECT_EQ(F.Err.FLastErrorCode, 4);
  EXPECT_EQ(T->RecordCount(), 3);
  EXPECT_EQ(WalkIndex(*T, ByName), byName);
  EXPECT_EQ(WalkIndex(*T, T->InrIndexNo()), inr);
  DropBroken(ById);
  Reopen();
  EXPECT_EQ(T->RecordCount(), 3);
  ExpectClean(*T);
}

TEST_F(RelationPipeline, AReplaceTouchesOnlyTheIndexesWhoseKeyChanged) {
  Make(false);
  Break(ById);
  std::vector<uint8_t> rec(static_cast<size_t>(T->RecordSize()));
  ASSERT_EQ(T->ReadRecord(1, rec.data()), 0);
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 1), 0);  // itself: no index at all
  ASSERT_EQ(T->SetAsStringA(rec.data(), kName, std::string("Z")), 0);
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 1), 0);  // ById's key is the same
  EXPECT_EQ(WalkIndex(*T, ByName), (std::vector<int32_t>{2, 3, 1}));
  T->SetRecordId(rec.data(), 7);
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 1), -4);  // ById refuses the new key
  DropBroken(ById);
  Reopen();
  // The refused replace has stored the record all the same, and ById still
  // holds its old key: the check names exactly that entry. (A refused
  // replace ought to leave the record as it was; until it does, this is
  // what a check must find.)
  std::vector<TTdbCheckFinding> findings;
  EXPECT_EQ(T->Check(findings), 0);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Object, u"ById");
  EXPECT_EQ(findings[0].Text, u"Record 1 - Its entry holds another key in index ById.");
}

TEST_F(RelationPipeline, MemoAndBlobValuesTravelWithTheRecord) {
  Make(false);
  EXPECT_EQ(Field(*T, 1, kNotiz), "memo A");
  EXPECT_EQ(Field(*T, 3, kBild), "blob");
  const std::string big(200000, 'x');
  std::vector<uint8_t> rec(static_cast<size_t>(T->RecordSize()));
  ASSERT_EQ(T->ReadRecord(2, rec.data()), 0);
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, Values("", big), 2), 0);
  EXPECT_EQ(Field(*T, 2, kNotiz), "");
  EXPECT_EQ(Field(*T, 2, kBild), big);
  EXPECT_EQ(T->GetBlobLength(rec.data(), kBild), 200000);
  std::string s;
  EXPECT_FALSE(T->GetAsStringA(rec.data(), kNotiz, s));
  EXPECT_TRUE(T->GetAsStringA(rec.data(), kBild, s));
  EXPECT_EQ(s, "Blob");
  ASSERT_EQ(T->DeleteRecord(1), 0);  // C moves into 1
  EXPECT_EQ(Field(*T, 1, kNotiz), "memo C");
  EXPECT_EQ(Field(*T, 2, kBild), big);
  ExpectClean(*T);
  ASSERT_EQ(T->DeleteRecord(2), 0);
  ASSERT_EQ(T->DeleteRecord(1), 0);
  EXPECT_EQ(Append(*T, 5, "E", Values("m", "b")), 1);
  ExpectClean(*T);
}

struct Recorder : TTdbRelationListener {
  std::vector<std::string> Seen;
  void RecordDeleted(int32_t N, int32_t M) override {
    Seen.push_back("del " + std::to_string(N) + " " + std::to_string(M));
  }
  void RelationChanged(int32_t N) override { Seen.push_back("chg " + std::to_string(N)); }
};

TEST_F(RelationPipeline, AccessorsAreToldOfEveryStoredChangeAndNotOfRefusedOnes) {
  Make(true);
  Recorder r;
  T->AddAccessor(&r);
  EXPECT_EQ(Append(*T, 4, "D"), 4);
  EXPECT_EQ(Append(*T, 5, "D"), -30);
  std::vector<uint8_t> rec = Record(*T, 2, "BB");
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 2), 0);
  EXPECT_EQ(T->DeleteRecord(1), 0);
  EXPECT_EQ(T->DeleteRecord(3), 0);  // the last one: nothing moves
  EXPECT_EQ(T->DeleteRecord(9), -19);
  EXPECT_EQ(r.Seen, (std::vector<std::string>{"chg 0", "chg 2", "del 1 4", "del 3 0"}));
  T->RemoveAccessor(&r);
}

// A condition of the expression layer, as a test double: the record's name
// must not be the one given; "!" makes the evaluation itself fail.
class NameIsNot : public TTdbCondition {
 public:
  NameIsNot(TTdbRelation& R, std::string Bad) : FR(R), FBad(std::move(Bad)) {}
  std::unique_ptr<TTdbCondition> Clone() const override {
    return std::make_unique<NameIsNot>(FR, FBad);
  }
  bool Evaluate() override { return true; }
  bool Evaluate(int16_t, uint8_t* Rec) override {
    std::string s;
    FR.GetAsStringA(Rec, kName, s);
    if (s == "!") throw ETdbEngine(44, u"evaluation");
    return s != FBad;
  }
  const std::u16string& GetSource() const override { return FSource; }
  TTdbExpressionSyntax GetSyntax() const override { return tesTdbSQL; }
  void Prepare(int16_t, uint32_t) override {}
  void Unprepare() override {}
  bool IsPrepared() const override { return true; }

 private:
  TTdbRelation& FR;
  std::string FBad;
  std::u16string FSource = u"Name <> 'Bad'";
};

TEST_F(RelationPipeline, CheckConstraintsAndIntegrityEventsCanRefuseAChange) {
  Make(false);
  std::vector<std::unique_ptr<TTdbCondition>> checks;
  checks.push_back(std::make_unique<NameIsNot>(*T, "Bad"));
  T->SetCheckConditions(std::move(checks));
  EXPECT_EQ(Append(*T, 4, "Bad"), -167);
  EXPECT_NE(F.Err.FLastErrorMsg.find(u"Name <> 'Bad'"), std::u16string::npos);
  EXPECT_EQ(Append(*T, 4, "!"), -44);
  std::vector<uint8_t> rec = Record(*T, 1, "Bad");
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 1), -167);
  EXPECT_EQ(T->RecordCount(), 3);

  std::vector<std::string> calls;
  T->FOnExecuteUpdateIntegrityRules = [&](TTdbRelation&, TTdbIntegrityRuleMode M, const uint8_t*,
                                          const uint8_t* Orig) -> int16_t {
    calls.push_back(std::string(M == tirmCheck ? "check " : "exec ") + (Orig ? "orig" : "-"));
    return 0;
  };
  T->FOnExecuteDeleteIntegrityRules = [&](TTdbRelation& R, TTdbIntegrityRuleMode M,
                                          const uint8_t* Rec, const uint8_t*) -> int16_t {
    std::string s;
    R.GetAsStringA(Rec, kName, s);
    calls.push_back(std::string(M == tirmCheck ? "check del " : "exec del ") + s);
    return s == "A" ? -77 : 0;  // records named A have children
  };
  rec = Record(*T, 1, "AA");
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 1), 0);
  EXPECT_EQ(T->DeleteRecord(2), 0);
  rec = Record(*T, 1, "A");
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 1), 0);
  EXPECT_EQ(T->DeleteRecord(1), -77);
  EXPECT_EQ(T->RecordCount(), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"check orig", "exec orig", "check del B", "exec del B",
                                             "check orig", "exec orig", "check del A"}));
  ExpectClean(*T);
}

// A flush cut the emptied data file back to its header; the next record
// must still find room at the end.
TEST(RelationRecords, AReopenedTableThatWasEmptiedTakesNewRecords) {
  Folder f;
  f.Create("s", 6, false).reset();
  auto t = f.Open("s");
  ASSERT_EQ(AddRecord(*t, u"A"), 1);
  ASSERT_EQ(AddRecord(*t, u"B"), 2);
  ASSERT_EQ(t->DeleteRecord(1), 0);
  ASSERT_EQ(t->DeleteRecord(1), 0);
  EXPECT_EQ(AddRecord(*t, u"C"), 1) << plat::ToUtf8(f.Err.FLastErrorMsg);
  EXPECT_EQ(NameOf(*t, 1), u"C");
}

TEST_F(RelationPipeline, ReplacingNeedsTheWriteRight) {
  Make(false);
  T.reset();
  T = F.Open("t", 0x0001);
  ASSERT_TRUE(T);
  std::vector<uint8_t> rec = Record(*T, 1, "X");
  EXPECT_EQ(T->ReplaceRecord(rec.data(), nullptr, {}, 1), -160);
  EXPECT_EQ(Field(*T, 1, kName), "A");
}

}  // namespace
