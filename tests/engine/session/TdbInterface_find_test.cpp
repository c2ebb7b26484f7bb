// Finding records through a table handle: searches by condition (over a
// condition factory standing in for the expression layer) and the lookups of
// Link columns between display texts and record ids.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/TdbAccessor.h"
#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbCursor.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

// Condition texts of the stand-in language: a name prefix matches the
// records whose Name begins with it; "!" raises on every record; "?" does
// not compile.
class PrefixCondition : public TTdbCondition {
 public:
  PrefixCondition(std::shared_ptr<TTdbConditionContext> Context, std::u16string Text)
      : FContext(std::move(Context)), FText(std::move(Text)) {}
  const std::u16string& GetSource() const override { return FText; }
  TTdbExpressionSyntax GetSyntax() const override { return tesTdbPL; }
  void Prepare(int16_t, uint32_t) override {}
  void Unprepare() override {}
  bool IsPrepared() const override { return true; }
  std::unique_ptr<TTdbCondition> Clone() const override {
    return std::make_unique<PrefixCondition>(FContext, FText);
  }
  bool Evaluate() override {
    if (FText == u"!") throw ETdbEngine(44, u"Name");
    TTdbConditionSource& s = *FContext->Find(FContext->FPrimaryRltnIdx);
    std::u16string name;
    s.Relation->GetAsStringW(s.Record(), 2, name);
    return name.compare(0, FText.size(), FText) == 0;
  }
  bool Evaluate(int16_t, uint8_t*) override { return Evaluate(); }

 private:
  std::shared_ptr<TTdbConditionContext> FContext;
  std::u16string FText;
};

struct PrefixFactory : TTdbConditionFactory {
  std::unique_ptr<TTdbCondition> CreateCondition(std::shared_ptr<TTdbConditionContext> Context,
                                                 const std::u16string& Text,
                                                 TTdbExpressionSyntax Syntax,
                                                 uint32_t Options) override {
    LastRltnIdx = Context->FPrimaryRltnIdx;
    LastSyntax = Syntax;
    LastOptions = Options;
    if (Text == u"?") throw ETdbEngine(25, Text);
    return std::make_unique<PrefixCondition>(std::move(Context), Text);
  }
  int16_t LastRltnIdx = 0;
  TTdbExpressionSyntax LastSyntax = tesTdbPL;
  uint32_t LastOptions = 0;
};

TTdbCatalogSession& CatalogSession(const Session& S) {
  return dynamic_cast<TTdbCatalogSession&>(*TdbLocalSession(S.Hdl()));
}

struct Searchable {
  Database Db;
  Session S;
  int16_t Rltn = 0;
  std::unique_ptr<Table> T;
  std::shared_ptr<PrefixFactory> Factory = std::make_shared<PrefixFactory>();

  Searchable() {
    Db.MakeTable({"personen", 6});
    EXPECT_EQ(S.Open(Db), 0);
    Rltn = S.OpenTable("personen");
    T = std::make_unique<Table>(Rltn);
    CatalogSession(S).FConditionFactory = Factory;
  }
  int32_t H() const { return T->Hdl(); }
  TTdbAccessor& DefaultAccessor() const {
    return *CatalogSession(S).Catalog().GetAccessor(TRelationList::GetRltnIdx(Rltn));
  }
};

TEST(TableLocate, ModeFiveMovesToTheRecordFoundOtherModesStay) {
  Searchable s;
  struct Case {
    const char16_t* Text;
    int16_t Mode;
    int16_t Result;
    int32_t Found;   // the record the search reports
    int32_t RecNo;   // the cursor's position afterwards (it starts on 2)
    int16_t Reason;  // recorded, 0: none asked for
  } cases[] = {
      {u"r00004", 5, 1, 4, 4, 0},    {u"r00004", 0, 1, 4, 2, 0},
      {u"r00004", 0x35, 1, 4, 4, 0},  // option bits do not change the mode
      {u"r00004", 15, 1, 4, 2, 0},   {u"r0000", 5, 1, 1, 1, 0},
      {u"x", 5, 0, -1, 2, 0},        {u"!", 5, -44, -1, 2, 44},
      {u"?", 5, -44, -1, 2, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text) + " mode " + std::to_string(c.Mode));
    ASSERT_EQ(TdbTableSetRecNo(s.H(), 2), 2);
    int32_t found = 0;
    EXPECT_EQ(TdbTableLocateRec3(s.H(), c.Text, tesTdbPL, c.Mode, &found), c.Result);
    EXPECT_EQ(found, c.Found);
    EXPECT_EQ(TdbTableGetRecNo(s.H()), c.RecNo);
    if (c.Reason) {
      EXPECT_EQ(s.S.LastReason(), c.Reason);
    }
    // The catalog's default accessor is left as it was found: no filter,
    // record order, before the first record.
    EXPECT_EQ(s.DefaultAccessor().Filter(), nullptr);
    EXPECT_EQ(s.DefaultAccessor().AccessType(), tatRecordNo);
    EXPECT_EQ(s.DefaultAccessor().GetRecordNo(), -1);
  }
}

TEST(TableLocate, OnlyRecordsTheViewShowsAreFound) {
  Searchable s;
  const int32_t h = s.H();
  for (int32_t m : {5, 3}) ASSERT_EQ(TdbTableAddMark(h, m), 0);
  ASSERT_EQ(TdbTableActivateFilter(h, true), 0);
  EXPECT_EQ(TdbTableLocateRec1(h, u"r0000", 5), 1);
  EXPECT_EQ(TdbTableGetRecNo(h), 3);  // the first in record order among 5 and 3
  EXPECT_EQ(TdbTableLocateRec1(h, u"r00004", 5), 0);
  EXPECT_EQ(TdbTableGetRecNo(h), 3);
}

TEST(TableLocate, TheFactoryGetsSyntaxOptionsAndTable) {
  Searchable s;
  struct Case {
    int16_t Mode;
    uint32_t Options;
  } cases[] = {{5, 0},
               {0x15, tpoCaseInsensitive},
               {0x25, tpoUseJokers},
               {0x45, tpoLocalFormats},  // no native jokers for searches
               {0x75, tpoCaseInsensitive | tpoUseJokers | tpoLocalFormats}};
  for (const Case& c : cases) {
    EXPECT_EQ(TdbTableLocateRec2(s.H(), u"r00001", tesTdbSQL, c.Mode), 1) << c.Mode;
    EXPECT_EQ(s.Factory->LastOptions, c.Options) << c.Mode;
    EXPECT_EQ(s.Factory->LastSyntax, tesTdbSQL);
    EXPECT_EQ(s.Factory->LastRltnIdx, TRelationList::GetRltnIdx(s.Rltn));
  }
  EXPECT_EQ(TdbTableLocateRec1(s.H(), u"r00001", 5), 1);
  EXPECT_EQ(s.Factory->LastSyntax, tesTdbPL);
}

// Without a condition language nothing can be searched, and the search says
// so instead of reporting that nothing matched.
TEST(TableLocate, WithoutFactoryOrWithABadSyntaxTheSearchFails) {
  Searchable s;
  ASSERT_EQ(TdbTableSetRecNo(s.H(), 2), 2);
  EXPECT_EQ(TdbTableLocateRec2(s.H(), u"r00001", 7, 5), -44);
  EXPECT_EQ(s.S.LastReason(), 49);
  CatalogSession(s.S).FConditionFactory.reset();
  int32_t found = 0;
  EXPECT_EQ(TdbTableLocateRec3(s.H(), u"r00001", tesTdbSQL, 5, &found), -44);
  std::u16string msg;
  EXPECT_EQ(s.S.LastReason(&msg), 187);
  EXPECT_NE(msg.find(u"conditions"), std::u16string::npos);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(TdbTableGetRecNo(s.H()), 2);
}

// The session's own factory reads SQL search conditions; the engine's own
// condition language is not available and says so.
TEST(TableLocate, SqlConditionsThroughTheSessionsOwnFactory) {
  Database db;
  db.MakeTable({"personen", 6, true});
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  Table t(s.OpenTable("personen"));
  struct Case {
    const char16_t* Text;
    int16_t Syntax;
    int16_t Mode;
    int16_t Result;
    int32_t Found;
    int16_t Reason;
  } cases[] = {
      {u"Name = 'r00004'", tesTdbSQL, 5, 1, 4, 0},
      {u"Name > 'r00002' AND Name < 'r00004'", tesTdbSQL, 5, 1, 3, 0},
      {u"name = 'R0000*'", tesTdbSQL, 0x25, 1, 1, 0},  // jokers
      {u"Name = 'R0000*'", tesTdbSQL, 5, 0, -1, 0},
      {u"Name = 'x' OR Id = 2", tesTdbSQL, 5, 1, 2, 0},
      {u"Name = ", tesTdbSQL, 5, -44, -1, 25},
      {u"Nme = 'r00001'", tesTdbSQL, 5, -44, -1, 50},
      {u"Name = 'r00001'", tesTdbPL, 5, -44, -1, 187},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text));
    int32_t found = 0;
    EXPECT_EQ(TdbTableLocateRec3(t.Hdl(), c.Text, c.Syntax, c.Mode, &found), c.Result);
    EXPECT_EQ(found, c.Found);
    if (c.Reason) {
      EXPECT_EQ(s.LastReason(), c.Reason);
    }
  }
}

// --- Link columns

struct Linked {
  Database Db;
  Session S;
  std::unique_ptr<Table> Kinder, Waisen, Eltern;

  explicit Linked(const std::u16string& IdSpec) {
    TableSpec eltern("eltern", 3);
    eltern.IdSpec = IdSpec;
    Db.MakeTable(eltern);
    TableSpec kinder("kinder", 4);
    kinder.LinkTo = "eltern";
    Db.MakeTable(kinder);
    TableSpec waisen("waisen", 1);
    waisen.LinkTo = "fehlt";  // no such table
    Db.MakeTable(waisen);
    EXPECT_EQ(S.Open(Db), 0);
    Kinder = std::make_unique<Table>(S.OpenTable("kinder"));  // opens eltern with it
    Eltern = std::make_unique<Table>(TdbSessFindRltnHdl(S.Hdl(), u"eltern"));
    Waisen = std::make_unique<Table>(S.OpenTable("waisen"));
  }
};

std::u16string LinkText(int32_t H, int16_t FieldNo, int32_t Id, int16_t* Result) {
  char16_t text[256];
  *Result = TdbTableGetLinkInfo1(H, FieldNo, Id, text);
  return text;
}

TEST(TableLinkColumns, IdsAndDisplayTextsResolveBothWays) {
  constexpr int16_t kEltern = 6;
  struct Case {
    std::u16string IdSpec;
    std::u16string Text2;  // the display text of parent record id 2
  } cases[] = {{u"Name", u"r00002"}, {u"", u"2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.IdSpec));
    Linked db(c.IdSpec);
    const int32_t h = db.Kinder->Hdl();
    int16_t r = 0;
    EXPECT_EQ(LinkText(h, kEltern, 2, &r), c.Text2);
    EXPECT_EQ(r, 0);
    int16_t kind = -1;
    EXPECT_EQ(TdbTableFindLinkedRecordId(h, kEltern, c.Text2.c_str(), &kind), 2);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(TdbTableFindLinkedRecordId(h, kEltern, u"zzz", &kind), -11);
    EXPECT_EQ(kind, 0);
    // An id that no parent has has no text.
    LinkText(h, kEltern, 99, &r);
    EXPECT_EQ(r, -10);
    EXPECT_EQ(db.S.LastReason(), 19);
    // Record ids lead to their records whatever the record-id index is keyed by.
    EXPECT_EQ(TdbTableGotoAutoNo(db.Eltern->Hdl(), 3), 3);
  }
  Linked db(u"Name");
  const int32_t h = db.Kinder->Hdl();
  int16_t kind = -1;
  // A text that only begins a display text is a weaker match; so is one in
  // another case.
  EXPECT_EQ(TdbTableFindLinkedRecordId(h, kEltern, u"r0000", &kind), 1);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(TdbTableFindLinkedRecordId(h, kEltern, u"R00003", &kind), 3);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(TdbTableFindLinkedRecordId(h, kEltern, u"", &kind), -11);
  EXPECT_EQ(TdbTableFindLinkedRecordId(h, kEltern, u"r00003", nullptr), 3);
}

TEST(TableLinkColumns, OtherColumnsAndUnopenedTablesAreRefused) {
  Linked db(u"Name");
  int16_t r = 0, kind = 0;
  std::u16string msg;
  for (int16_t field : {int16_t{2}, int16_t{0}, int16_t{9}}) {
    SCOPED_TRACE(field);
    LinkText(db.Kinder->Hdl(), field, 1, &r);
    EXPECT_EQ(r, -10);
    EXPECT_EQ(db.S.LastReason(&msg), 49);
    EXPECT_NE(msg.find(u"#" + U(std::to_string(field))), std::u16string::npos);
    EXPECT_EQ(TdbTableFindLinkedRecordId(db.Kinder->Hdl(), field, u"r00001", &kind), -10);
    EXPECT_EQ(db.S.LastReason(), 49);
  }
  // The table the link column of "waisen" points into does not exist.
  LinkText(db.Waisen->Hdl(), 6, 1, &r);
  EXPECT_EQ(r, -10);
  EXPECT_EQ(db.S.LastReason(), 88);
  EXPECT_EQ(TdbTableFindLinkedRecordId(db.Waisen->Hdl(), 6, u"r00001", &kind), -1);
  EXPECT_EQ(db.S.LastReason(&msg), 88);
  EXPECT_NE(msg.find(u"fehlt"), std::u16string::npos);
}

// A Relation column resolves in its related table as a Link column does in
// its linked one.
TEST(TableLinkColumns, RelationColumnsResolveInTheirRelatedTable) {
  Database db;
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  TTdbCatalog& cat = *TdbSessionCatalog(s.Hdl());
  auto column = [](const std::u16string& Name, int16_t Type, const std::u16string& Target) {
    auto c = CreateColumnDef(Name, TTdbDataType::GetDataType(Type, false, 6), 0);
    static_cast<TTdbAdlColumnDef&>(*c).LinkedTable = Target;
    return c;
  };
  TTdbCreateTableArgs person;
  person.StoragePath = u"Person";
  person.ColumnDefs.Add(
      CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  person.ColumnDefs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  dynamic_cast<TTdbRecordIdColumnDef&>(*person.ColumnDefs[0]).IndexSpec = u"Name";
  ASSERT_EQ(cat.CreateTable(person), 0);
  TTdbCreateTableArgs kunde;
  kunde.StoragePath = u"Kunde";
  kunde.ColumnDefs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  kunde.ColumnDefs.Add(column(u"Betreuer", tctRelation, u"Person"));
  ASSERT_EQ(cat.CreateTable(kunde), 0);

  Table k(s.OpenTable("Kunde"));
  Table p(TdbSessFindRltnHdl(s.Hdl(), u"Person"));
  ASSERT_GT(p.Hdl(), 0);
  for (const char16_t* name : {u"Anna", u"Bert"}) {
    ASSERT_EQ(TdbTableAppend(p.Hdl()), 0);
    std::vector<uint8_t> rec(static_cast<size_t>(TdbTableGetRecordSize(p.Hdl())));
    TdbTableGetRecord(p.Hdl(), rec.data(), static_cast<int32_t>(rec.size()), nullptr);
    SetName(Columns(), rec.data(), name);
    TdbTableSetRecord(p.Hdl(), rec.data(), static_cast<int32_t>(rec.size()));
    ASSERT_EQ(TdbTableAppendConfirm(p.Hdl()), 0);
  }
  int16_t r = 0, kind = 0;
  EXPECT_EQ(LinkText(k.Hdl(), 2, 2, &r), u"Bert");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(TdbTableFindLinkedRecordId(k.Hdl(), 2, u"Anna", &kind), 1);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(TdbTableFindLinkedRecordId(k.Hdl(), 1, u"Anna", &kind), -10);  // the record id
}

}  // namespace
