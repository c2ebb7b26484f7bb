// A cursor's filters by SQL condition: incremental and static filters in the
// active slot, filters prepared in the user slot and switched on and off,
// condition operations on the marks, and the records a filter shows against
// the condition evaluated record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/session/TdbAccessor.h"
#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbCursor.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

// Number of records in the test table; Satisfying evaluates exactly records 1..kRecords.
constexpr int32_t kRecords = 40;
// Mode values passed to TdbTableSetSQLFilter; the tests also use 3, 6 and 7 as mark operations and
// 4 as a rejected mode.
constexpr int16_t kStatic = 1, kIncremental = 15;

using Recs = std::vector<int32_t>;

// Both ends are inclusive, so Range(36, 40) holds five records, and From > To gives an empty
// vector.
Recs Range(int32_t From, int32_t To) {
  Recs r;
  for (int32_t i = From; i <= To; ++i) r.push_back(i);
  return r;
}

// Records "r00001".."r00040" (Id i, Name in record order) with the index
// ByName, open through a table handle.
struct Filtered {
  // Declared before T, so T is destroyed first, while the session and database it uses still
  // exist.
  Database Db;
  Session S;
  int16_t Rltn = 0;
  std::unique_ptr<Table> T;

  // The table must exist in Db before the session opens it by name; the Table object then wraps
  // the relation number returned by OpenTable.
  Filtered() {
    Db.MakeTable(TableSpec("personen", kRecords, true));
    EXPECT_EQ(S.Open(Db), 0);
    Rltn = S.OpenTable("personen");
    T = std::make_unique<Table>(Rltn);
  }
  // Handle used by every Tdb* call in the tests.
  int32_t H() const { return T->Hdl(); }
  // Looks up the cursor object behind the handle, so tests can inspect its filter slots and marks
  // directly.
  TTdbCursor& Cursor() const { return *TCursorTable::Instance().Get(H()); }
  TTdbCatalogSession& CatalogSession() const {
    // A reference dynamic_cast throws std::bad_cast if the local session is not a catalog session.
    return dynamic_cast<TTdbCatalogSession&>(*TdbLocalSession(S.Hdl()));
  }

  // With Background false the filter goes into the active slot; with true it is prepared in the
  // user slot, or applied to the marks for the mark modes. Returns 0 on success and -44 on
  // failure.
  int16_t Set(const char16_t* Text, int16_t Mode, bool Background = false) const {
    return TdbTableSetSQLFilter(H(), Text, Mode, Background);
  }
  // The records the cursor shows, walked forward from First.
  Recs Forward() const {
    // The loop ends on the first negative result from First or MoveBy, so an empty view yields an
    // empty vector.
    Recs r;
    for (int32_t m = TdbTableFirst(H()); m >= 0; m = TdbTableMoveBy(H(), 1))
      r.push_back(TdbTableGetRecNo(H()));
    return r;
  }
  Recs Backward() const {
    Recs r;
    // Same walk as Forward from the other end; tests compare it with the reversed forward list.
    for (int32_t m = TdbTableLast(H()); m >= 0; m = TdbTableMoveBy(H(), -1))
      r.push_back(TdbTableGetRecNo(H()));
    return r;
  }
  Recs Marks() const { return Cursor().GetMarks(); }

  // The records for which Text holds, each evaluated on its own.
  Recs Satisfying(const std::u16string& Text) const {
    // The reference result comes from the condition itself, not from any filter.
    TTdbCursor& c = Cursor();
    // A separate accessor on the same relation, so moving it to each record leaves the cursor's
    // position and filters untouched.
    TTdbAccessor probe(c.Relation(), u"probe");
    auto ctx = MakeConditionContext(CatalogSession(), c.RltnIdx(), probe);
    std::unique_ptr<TTdbCondition> cond =
        CatalogSession().FConditionFactory->CreateCondition(ctx, Text, tesTdbSQL, 0);
    Recs r;
    for (int32_t i = 1; i <= kRecords; ++i) {
      // Every record 1..kRecords must be reachable, because the probe accessor has no filter.
      EXPECT_GE(probe.GotoRecord(i), 0);
      if (cond->Evaluate()) r.push_back(i);
    }
    return r;
  }
};

// Takes its argument by value, so the caller's vector is not changed.
Recs Reversed(Recs R) {
  std::reverse(R.begin(), R.end());
  return R;
}

TEST(CursorSqlFilter, ActiveFiltersShowTheMatchingRecordsBothWays) {
  Filtered f;
  struct Case {
    const char16_t* Text;
    Recs Expected;
  } cases[] = {
      {u"Id > 35", Range(36, 40)},
      {u"Name = 'r00007'", {7}},
      {u"Id < 3 OR Id >= 39", {1, 2, 39, 40}},
      {u"Name LIKE 'r0001%' AND NOT Id = 12", {10, 11, 13, 14, 15, 16, 17, 18, 19}},
      {u"Id > 100", {}},
  };
  // All cases run on one fixture; case two showing only 7 after case one showed 36..40 proves each
  // Set replaces the active filter instead of narrowing it.
  for (int16_t mode : {kIncremental, kStatic}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(plat::ToUtf8(c.Text) + " mode " + std::to_string(mode));
      ASSERT_EQ(f.Set(c.Text, mode), 0);
      EXPECT_EQ(f.Cursor().ActiveFilterKind(), mode == kStatic ? tfkStatic : tfkIncremental);
      EXPECT_EQ(f.Forward(), c.Expected);
      EXPECT_EQ(f.Backward(), Reversed(c.Expected));
      // The count covers only the records the filter shows, e.g. 5 for Id > 35.
      EXPECT_EQ(TdbTableGetRecordCount(f.H()), static_cast<int32_t>(c.Expected.size()));
      // A position the filter does not show is never reached.
      EXPECT_EQ(TdbTableSetRecNo(f.H(), 5), -11);
    }
  }
}

TEST(CursorSqlFilter, StaticFilterFollowsTheCursorOrderAndIsASnapshot) {
  Filtered f;
  const char16_t* text = u"Name >= 'r00030' AND Name < 'r00034'";
  // With this index the walk is by name, and the result 33, 32, 31, 30 shows the order is
  // descending.
  ASSERT_EQ(TdbTableSetIndex(f.H(), u"ByName", true), 0);
  ASSERT_EQ(f.Set(text, kStatic), 0);
  EXPECT_EQ(f.Forward(), Recs({33, 32, 31, 30}));

  // A record changed after the filter was set stays in it: the set was
  // built once. An incremental filter tests it again.
  ASSERT_EQ(TdbTableSetRecNo(f.H(), 31), 31);
  ASSERT_EQ(TdbTableEdit(f.H()), 0);
  std::vector<uint8_t> rec(static_cast<size_t>(TdbTableGetRecordSize(f.H())));
  ASSERT_EQ(TdbTableGetRecord(f.H(), rec.data(), static_cast<int32_t>(rec.size()), nullptr), 0);
  // "zzz" sorts after "r00034", so the condition no longer holds for record 31.
  SetName(f.Cursor().Relation().Columns(), rec.data(), u"zzz");
  ASSERT_EQ(TdbTableSetRecord(f.H(), rec.data(), static_cast<int32_t>(rec.size())), 0);
  ASSERT_EQ(TdbTableEditConfirm(f.H()), 0);
  EXPECT_EQ(f.Forward(), Recs({33, 32, 31, 30}));
  // Setting the same text incrementally re-evaluates record 31 and drops it.
  ASSERT_EQ(f.Set(text, kIncremental), 0);
  EXPECT_EQ(f.Forward(), Recs({33, 32, 30}));
}

TEST(CursorSqlFilter, BackgroundFilterWaitsForActivationAndComesBack) {
  for (int16_t mode : {kIncremental, kStatic}) {
    SCOPED_TRACE(mode);
    Filtered f;
    const TTdbFilterKind kind = mode == kStatic ? tfkStatic : tfkIncremental;
    // A background filter only fills the user slot; the cursor still shows all 40 records.
    ASSERT_EQ(f.Set(u"Id <= 4", mode, true), 0);
    EXPECT_EQ(f.Cursor().UserFilterKind(), kind);
    EXPECT_EQ(f.Cursor().ActiveFilterKind(), tfkNone);
    EXPECT_EQ(f.Forward(), Range(1, kRecords));

    // Record 20 fails Id <= 4, so activation must move the cursor, and it lands on record 1.
    ASSERT_EQ(TdbTableSetRecNo(f.H(), 20), 20);
    ASSERT_EQ(TdbTableActivateFilter(f.H(), true), 0);
    EXPECT_EQ(f.Cursor().ActiveFilterKind(), kind);
    EXPECT_EQ(f.Cursor().UserFilterKind(), tfkNone);
    // The record the cursor was on is no longer shown: it moved into the view.
    EXPECT_EQ(TdbTableGetRecNo(f.H()), 1);
    EXPECT_EQ(f.Forward(), Range(1, 4));

    // Deactivating moves the filter back into the user slot rather than discarding it, so it can
    // be activated again.
    ASSERT_EQ(TdbTableActivateFilter(f.H(), false), 0);
    EXPECT_EQ(f.Cursor().ActiveFilterKind(), tfkNone);
    EXPECT_EQ(f.Cursor().UserFilterKind(), kind);
    EXPECT_EQ(f.Forward(), Range(1, kRecords));

    ASSERT_EQ(TdbTableActivateFilter(f.H(), true), 0);
    EXPECT_EQ(f.Forward(), Range(1, 4));

    // A second background filter replaces the prepared one, not the active one.
    ASSERT_EQ(TdbTableActivateFilter(f.H(), false), 0);
    ASSERT_EQ(f.Set(u"Id = 9", mode, true), 0);
    ASSERT_EQ(TdbTableActivateFilter(f.H(), true), 0);
    EXPECT_EQ(f.Forward(), Recs({9}));
  }
}

TEST(CursorSqlFilter, SwitchingAnIncrementalFilterOffKeepsTheMarks) {
  Filtered f;
  ASSERT_EQ(TdbTableAddMark(f.H(), 3), 0);
  ASSERT_EQ(TdbTableAddMark(f.H(), 17), 0);
  // The incremental filter is set while marks exist; switching it off must not clear them.
  ASSERT_EQ(f.Set(u"Id > 10", kIncremental), 0);
  ASSERT_EQ(TdbTableActivateFilter(f.H(), false), 0);
  EXPECT_EQ(f.Marks(), Recs({3, 17}));
  EXPECT_EQ(f.Cursor().UserFilterKind(), tfkIncremental);
}

// With Background true, mode 3 removes matching marks, 6 keeps only matching marks and 7 adds
// matching records, each leaving the user slot as tfkBookmarks.
TEST(CursorSqlFilter, ConditionOperationsOnTheMarks) {
  struct Case {
    const char* Name;
    int16_t Mode;
    const char16_t* Text;
    const char16_t* ActiveFilter;  // null: none
    Recs Expected;
  } cases[] = {
      {"remove matching", 3, u"Id > 30", nullptr, {1, 2, 3}},
      {"keep matching", 6, u"Id > 30", nullptr, {35, 36}},
      {"add matching", 7, u"Id > 37", nullptr, {1, 2, 3, 35, 36, 38, 39, 40}},
      {"add only what the view shows", 7, u"Id > 37", u"Id < 40", {1, 2, 3, 35, 36, 38, 39}},
      {"already marked once", 7, u"Id <= 2", nullptr, {1, 2, 3, 35, 36}},
      {"empty text leaves the marks", 3, u"", nullptr, {1, 2, 3, 35, 36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh fixture per case, so every case starts from the same five marks.
    Filtered f;
    for (int32_t m : {1, 2, 3, 35, 36}) ASSERT_EQ(TdbTableAddMark(f.H(), m), 0);
    if (c.ActiveFilter) {
      ASSERT_EQ(f.Set(c.ActiveFilter, kIncremental), 0);
    }
    ASSERT_EQ(f.Set(c.Text, c.Mode, true), 0);
    EXPECT_EQ(f.Marks(), c.Expected);
    EXPECT_EQ(f.Cursor().UserFilterKind(), tfkBookmarks);
  }
  // Without Background the marks are left alone.
  Filtered f;
  ASSERT_EQ(TdbTableAddMark(f.H(), 5), 0);
  // Mode 7 with Background false returns 0 but changes no marks.
  ASSERT_EQ(f.Set(u"Id > 0", 7, false), 0);
  EXPECT_EQ(f.Marks(), Recs({5}));
}

TEST(CursorSqlFilter, EmptyTextRemovesTheFilter) {
  // Both an empty string and a null pointer count as empty text, for either slot.
  for (const char16_t* empty : {u"", static_cast<const char16_t*>(nullptr)}) {
    for (int16_t mode : {kIncremental, kStatic}) {
      SCOPED_TRACE(mode);
      Filtered f;
      ASSERT_EQ(f.Set(u"Id > 35", mode), 0);
      ASSERT_EQ(f.Set(empty, mode), 0);
      EXPECT_EQ(f.Cursor().ActiveFilterKind(), tfkNone);
      EXPECT_EQ(f.Forward(), Range(1, kRecords));

      ASSERT_EQ(f.Set(u"Id > 35", mode, true), 0);
      ASSERT_EQ(f.Set(empty, mode, true), 0);
      EXPECT_EQ(f.Cursor().UserFilterKind(), tfkNone);
      // Activating an emptied user slot succeeds and shows every record.
      ASSERT_EQ(TdbTableActivateFilter(f.H(), true), 0);
      EXPECT_EQ(f.Forward(), Range(1, kRecords));
    }
  }
}

TEST(CursorSqlFilter, FailuresLeaveThePreviousFilter) {
  struct Case {
    const char* Name;
    const char16_t* Text;
    int16_t Mode;
    int16_t Reason;
  } cases[] = {
      {"does not parse", u"Id >>> 3", kIncremental, 25},
      {"does not parse, static", u"Id = (", kStatic, 25},
      {"unknown mode", u"Id > 1", 4, 49},
  };
  for (const Case& c : cases) {
    for (bool background : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (background ? " background" : ""));
      Filtered f;
      // An active filter and a prepared one are both set up so a failed Set can be shown to touch
      // neither slot.
      ASSERT_EQ(f.Set(u"Id > 35", kIncremental), 0);
      ASSERT_EQ(f.Set(u"Id = 1", kStatic, true), 0);
      EXPECT_EQ(f.Set(c.Text, c.Mode, background), -44);
      EXPECT_EQ(f.S.LastReason(), c.Reason);
      // The active Id > 35 filter still applies after the failure.
      EXPECT_EQ(f.Forward(), Range(36, 40));
      EXPECT_EQ(f.Cursor().UserFilterKind(), tfkStatic);
      // The prepared Id = 1 filter is still there and can be activated.
      ASSERT_EQ(TdbTableActivateFilter(f.H(), true), 0);
      EXPECT_EQ(f.Forward(), Recs({1}));
    }
  }
}

TEST(CursorSqlFilter, EngineLanguageIsNotAvailable) {
  Filtered f;
  try {
    // Called on the cursor directly because it reports this as an exception with code 187 rather
    // than a return value.
    f.Cursor().SetUserSqlFilter(u"Id > 3", tesTdbPL, kIncremental, false);
    ADD_FAILURE() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 187);
  }
  // The failed call leaves the active slot empty.
  EXPECT_EQ(f.Cursor().ActiveFilterKind(), tfkNone);
}

TEST(CursorSqlFilter, CloseEmptiesBothSlots) {
  Filtered f;
  ASSERT_EQ(TdbTableAddMark(f.H(), 2), 0);
  ASSERT_EQ(f.Set(u"Id > 35", kIncremental), 0);
  // Close clears both slots, the marks and the accessor's filter; after Open all 40 records show
  // again.
  f.Cursor().Close();
  EXPECT_EQ(f.Cursor().ActiveFilterKind(), tfkNone);
  EXPECT_EQ(f.Cursor().UserFilterKind(), tfkNone);
  EXPECT_EQ(f.Cursor().GetNumMarks(), 0);
  EXPECT_EQ(f.Cursor().Accessor().Filter(), nullptr);
  f.Cursor().Open();
  EXPECT_EQ(f.Forward(), Range(1, kRecords));
}

// Random conditions over both columns: what the filters show is what the
// condition accepts record by record.
TEST(CursorSqlFilter, FiltersAgreeWithTheConditionPerRecord) {
  Filtered f;
  // A fixed seed makes every run generate the same 40 conditions.
  std::mt19937 rng(20261214);
  // Returns a value in 0..N-1 by taking the generator's output modulo N.
  auto pick = [&](int N) { return static_cast<int>(rng() % static_cast<unsigned>(N)); };
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  auto atom = [&]() -> std::string {
    // n ranges over 0..43, so some constants fall outside the records 1..40.
    const int n = pick(kRecords + 4);
    switch (pick(4)) {
      case 0:
        return std::string("Id ") + ops[pick(6)] + " " + std::to_string(n);
      case 1: {
        char buf[16];
        // Builds names in the record format, e.g. n = 7 gives r00007; n = 43 gives a name past the
        // last record.
        std::snprintf(buf, sizeof buf, "r%05d", n);
        return std::string("Name ") + ops[pick(6)] + " '" + buf + "'";
      }
      case 2:
        // The prefix digit is 0..4, e.g. 'r0001%' matches records 10..19 and 'r0004%' matches only
        // 40.
        return "Name LIKE 'r000" + std::to_string(pick(5)) + "%'";
      default:
        // The upper bound is n plus 0..9, so the range may hold a single value.
        return "Id BETWEEN " + std::to_string(n) + " AND " + std::to_string(n + pick(10));
    }
  };
  // Held in a std::function so the lambda can call itself; depth is capped at 3 and each level
  // stops early with one chance in three.
  std::function<std::string(int)> expr = [&](int Depth) -> std::string {
    if (Depth == 0 || pick(3) == 0) return atom();
    switch (pick(3)) {
      case 0:
        return "(" + expr(Depth - 1) + ") AND (" + expr(Depth - 1) + ")";
      case 1:
        return "(" + expr(Depth - 1) + ") OR (" + expr(Depth - 1) + ")";
      default:
        return "NOT (" + expr(Depth - 1) + ")";
    }
  };
  int partial = 0;  // conditions that select some but not all records
  for (int i = 0; i < 40; ++i) {
    const std::u16string text = U(expr(3));
    SCOPED_TRACE(plat::ToUtf8(text));
    // The expected set is computed once and used for both modes.
    const Recs expected = f.Satisfying(text);
    if (!expected.empty() && expected.size() < static_cast<size_t>(kRecords)) ++partial;
    for (int16_t mode : {kIncremental, kStatic}) {
      // On failure the session's last reason is printed to identify the rejected text.
      ASSERT_EQ(f.Set(text.c_str(), mode), 0) << f.S.LastReason();
      EXPECT_EQ(f.Forward(), expected);
      EXPECT_EQ(f.Backward(), Reversed(expected));
    }
  }
  // The generator must not drift into conditions that decide nothing.
  EXPECT_GT(partial, 10);
}

}  // namespace
