// Tables through the handle interface: opening a table in a session, table
// handles over it, counting, moving, reading and changing records, marks,
// order and range, locks, and the handle rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "engine/session/TdbCursor.h"
#include "platform/Clock.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

// One open table of a fresh database, with a table handle over it.
struct Opened {
  Database Db;
  Session S;
  int16_t Rltn = 0;
  std::unique_ptr<Table> T;

  // Each step is checked but the constructor does not stop, so a failure shows up both here and in
  // the test using it.
  explicit Opened(const TableSpec& Spec) {
    Db.MakeTable(Spec);
    EXPECT_EQ(S.Open(Db), 0);
    Rltn = S.OpenTable(Spec.Name);
    // gtest builds the streamed message only when the check fails, so the session's reason text is
    // fetched only then.
    EXPECT_GT(Rltn, 0) << plat::ToUtf8([&] {
      std::u16string m;
      S.LastReason(&m);
      return m;
    }());
    // T wraps the relation handle in a table handle, which starts before the first record.
    T = std::make_unique<Table>(Rltn);
    EXPECT_GT(T->Hdl(), 0);
  }
  int32_t H() const { return T->Hdl(); }
  // Record gives a zeroed buffer sized by the handle's record size. Callers rely on that size for
  // every get and set.
  std::vector<uint8_t> Record() const {
    return std::vector<uint8_t>(static_cast<size_t>(TdbTableGetRecordSize(H())));
  }
  // The Name column of the current record.
  std::u16string CurrentName() const {
    // A failed read returns "<error>", so a comparison of names fails visibly instead of reading
    // an unfilled buffer.
    std::vector<uint8_t> rec = Record();
    int32_t no = 0;
    if (TdbTableGetRecord(H(), rec.data(), static_cast<int32_t>(rec.size()), &no) != 0)
      return u"<error>";
    return GetName(Columns(), rec.data());
  }
  // Appends a record named Name through the handle: 0 or the failing code.
  int16_t Append(const std::u16string& Name) const {
    if (int16_t r = TdbTableAppend(H()); r != 0) return r;
    std::vector<uint8_t> rec = Record();
    TdbTableGetRecord(H(), rec.data(), static_cast<int32_t>(rec.size()), nullptr);
    SetName(Columns(), rec.data(), Name);
    TdbTableSetRecord(H(), rec.data(), static_cast<int32_t>(rec.size()));
    return TdbTableAppendConfirm(H());
  }
};

// --- the road of the finder: open, handle, count, close

TEST(TableRoad, OpenCountAndCloseATable) {
  Opened o({"personen", 7});
  // The finder takes the name in another case and with the file extension, and still returns the
  // relation opened as "personen".
  EXPECT_EQ(TdbSessFindRltnHdl(o.S.Hdl(), u"PERSONEN.dat"), o.Rltn);
  EXPECT_EQ(TdbTableGetRltnHdl(o.H()), o.Rltn);
  EXPECT_EQ(TdbTableGetRecordCount(o.H()), 7);
  EXPECT_EQ(TdbRltnRecordCount(o.Rltn), 7);
  EXPECT_EQ(TdbTableGetNumFields(o.H()), 5);
  // A new handle is before the first record.
  EXPECT_EQ(TdbTableGetRecNo(o.H()), -1);

  // Closing needs the handle gone first.
  EXPECT_EQ(TdbRltnClose(o.Rltn), -51);
  // The refused close leaves the relation open, as the finder shows next.
  EXPECT_EQ(o.S.LastReason(), 175);
  EXPECT_EQ(TdbSessFindRltnHdl(o.S.Hdl(), u"personen"), o.Rltn);
  // The released handle is deleted here, so T no longer owns it. With no handle left, the close
  // succeeds.
  EXPECT_EQ(TdbTableDelete(o.T->Release()), 0);
  EXPECT_EQ(TdbRltnClose(o.Rltn), 0);
  // After the close the finder answers 0 for the name. The relation handle now gives -101 for
  // counts and -17 when a table handle is asked for.
  EXPECT_EQ(TdbSessFindRltnHdl(o.S.Hdl(), u"personen"), 0);
  EXPECT_EQ(TdbRltnRecordCount(o.Rltn), -101);
  EXPECT_EQ(TdbTableCreate(o.Rltn, u"x"), -17);
}

TEST(TableRoad, OpenFailuresGiveTheirCodesAndReasons) {
  Database db;
  db.MakeTable({"geheim", 2, false, u"Schluessel1"});
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  struct Case {
    const char* Table;
    const char16_t* Key;
    int16_t Result, Reason;
  } cases[] = {
      {"fehlt", u"", -1, 37},
      {"geheim", u"falsch", -12, 38},
  };
  // A table that does not exist gives -1 with reason 37. A wrong key gives -12 with reason 38.
  for (const Case& c : cases) {
    EXPECT_EQ(s.OpenTable(c.Table, c.Key), c.Result) << c.Table;
    EXPECT_EQ(s.LastReason(), c.Reason) << c.Table;
  }
  // The earlier failures leave the session usable: with the right key the same table opens.
  EXPECT_GT(s.OpenTable("geheim", u"Schluessel1"), 0);
}

TEST(TableRoad, HandlesOfAClosedDatabaseAreInvalid) {
  Opened o({"personen", 3});
  // The handle is taken out of T before the close, because closing the database deletes it itself.
  const int32_t h = o.T->Release();
  EXPECT_EQ(TdbSessCloseDb(o.S.Hdl()), 0);
  EXPECT_EQ(TdbTableCreate(o.Rltn, u"x"), -17);
  // Closing the database deleted the table handle.
  EXPECT_EQ(TdbTableGetRecordCount(h), -101);
  // With no database open, the finder gives -105 instead of the 0 it gives for a name that is not
  // open.
  EXPECT_EQ(TdbSessFindRltnHdl(o.S.Hdl(), u"personen"), -105);
}

TEST(TableRoad, InvalidTableHandlesGiveMinus101) {
  Opened o({"personen", 3});
  // A handle that was given and then deleted must be as invalid as one never given.
  const int32_t gone = TdbTableCreate(o.Rltn, u"gone");
  ASSERT_GT(gone, 0);
  ASSERT_EQ(TdbTableDelete(gone), 0);
  // Zero, negative, too large, and deleted handles all count as -101.
  for (int32_t h : {0, -1, 70000, 65536, gone}) EXPECT_EQ(TdbTableGetRecordCount(h), -101) << h;
  // A second delete of the same handle is refused, not repeated.
  EXPECT_EQ(TdbTableDelete(gone), -101);
}

// --- moving

TEST(TableMoves, PositionsAndTheirCodes) {
  Opened o({"personen", 5});
  const int32_t h = o.H();
  // Success codes differ by call: First and Last give 1, MoveBy gives 0, SetRecNo gives the number
  // it moved to.
  EXPECT_EQ(TdbTableFirst(h), 1);
  EXPECT_EQ(TdbTableGetRecNo(h), 1);
  EXPECT_EQ(TdbTableMoveBy(h, 2), 0);
  EXPECT_EQ(TdbTableGetRecNo(h), 3);
  EXPECT_EQ(o.CurrentName(), RecordName(3));
  // From record 3, moving by 10 would pass record 5, so the move is refused with -11.
  EXPECT_EQ(TdbTableMoveBy(h, 10), -11);
  EXPECT_EQ(TdbTableLast(h), 1);
  EXPECT_EQ(TdbTableGetRecNo(h), 5);
  EXPECT_EQ(TdbTableSetRecNo(h, 2), 2);
  EXPECT_EQ(o.CurrentName(), RecordName(2));
  // -2 and 6 both lie outside 1..5.
  EXPECT_EQ(TdbTableSetRecNo(h, -2), -11);
  EXPECT_EQ(TdbTableSetRecNo(h, 6), -11);
  EXPECT_EQ(TdbTableGetRecNo(h), 2);  // a failed jump keeps the position
  // -1 is accepted as the position before the first record and returns 0, not a record number.
  EXPECT_EQ(TdbTableSetRecNo(h, -1), 0);
  EXPECT_EQ(TdbTableGetRecNo(h), -1);
  // In record order the sequence number and the record number agree: sequence 4 is record 4.
  EXPECT_EQ(TdbTableSetSequenceNo(h, 4), 4);
  EXPECT_EQ(TdbTableGetRecNo(h), 4);
  EXPECT_EQ(TdbTableGetSequenceNo(h), 4);
  EXPECT_EQ(TdbTableIsSequenced(h), 1);
}

TEST(TableMoves, AnEmptyTableHasNoFirstRecord) {
  Opened o({"leer", 0});
  EXPECT_EQ(TdbTableFirst(o.H()), -11);
  EXPECT_EQ(TdbTableLast(o.H()), -11);
  EXPECT_EQ(TdbTableGetRecordCount(o.H()), 0);
}

// --- editing

TEST(TableEdits, AppendEditAndDeleteThroughTheHandle) {
  Opened o({"personen", 2});
  const int32_t h = o.H();
  // The appended record becomes number 3 and the handle stays on it.
  ASSERT_EQ(o.Append(u"neu"), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 3);
  EXPECT_EQ(TdbTableGetRecNo(h), 3);
  EXPECT_EQ(o.CurrentName(), u"neu");

  ASSERT_EQ(TdbTableSetRecNo(h, 1), 1);
  ASSERT_EQ(TdbTableEdit(h), 0);
  std::vector<uint8_t> rec = o.Record();
  TdbTableGetRecord(h, rec.data(), static_cast<int32_t>(rec.size()), nullptr);
  SetName(Columns(), rec.data(), u"geaendert");
  ASSERT_EQ(TdbTableSetRecord(h, rec.data(), static_cast<int32_t>(rec.size())), 0);
  // While an edit is open, an append confirm is refused with -57 and the edit stays open for its
  // own confirm.
  EXPECT_EQ(TdbTableAppendConfirm(h), -57);  // editing, not appending
  ASSERT_EQ(TdbTableEditConfirm(h), 0);
  EXPECT_EQ(o.CurrentName(), u"geaendert");
  // A cancel with no edit open succeeds, while a confirm or an append cancel with nothing begun
  // gives -57.
  EXPECT_EQ(TdbTableEditCancel(h), 0);  // nothing to cancel
  EXPECT_EQ(TdbTableEditConfirm(h), -57);
  EXPECT_EQ(TdbTableAppendCancel(h), -57);

  // Deleting record 1 of 3 moves the last record into the gap, so numbers stay 1..2 and record 1
  // now holds "neu".
  ASSERT_EQ(TdbTableDeleteRecord(h), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 2);
  ASSERT_EQ(TdbTableSetRecNo(h, 1), 1);
  EXPECT_EQ(o.CurrentName(), u"neu");  // the last record moved into number 1
  EXPECT_EQ(TdbTableCanModify(h), 1);
}

TEST(TableEdits, AReadOnlyTableCannotBeEdited) {
  Database db;
  db.MakeTable({"personen", 2});
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  // The rights passed here leave the table unmodifiable, as TdbTableCanModify reports.
  const int16_t r = s.OpenTable("personen", u"", 8);
  ASSERT_GT(r, 0);
  Table t(r);
  EXPECT_EQ(TdbTableCanModify(t.Hdl()), 0);
  ASSERT_EQ(TdbTableFirst(t.Hdl()), 1);
  // Edit and append are refused with different codes. Confirm and cancel give -57 because nothing
  // was begun, and the count is unchanged.
  EXPECT_EQ(TdbTableEdit(t.Hdl()), -31);
  EXPECT_EQ(TdbTableAppend(t.Hdl()), -25);
  EXPECT_EQ(TdbTableAppendConfirm(t.Hdl()), -57);
  EXPECT_EQ(TdbTableAppendCancel(t.Hdl()), -57);
  EXPECT_EQ(TdbTableGetRecordCount(t.Hdl()), 2);
}

TEST(TableEdits, ARecordAnotherSessionEditsCannotBeEdited) {
  Database db;
  db.MakeTable({"personen", 3});
  Session a, b;
  ASSERT_EQ(a.Open(db), 0);
  ASSERT_EQ(b.Open(db), 0);
  // Session b waits up to 300 ticks for a record that another session holds before it refuses.
  ASSERT_EQ(TdbSessSetSettings(b.Hdl(), false, false, true, 300), 0);
  const int16_t ra = a.OpenTable("personen"), rb = b.OpenTable("personen");
  // Edit locks are needed on both relations for an edit in one session to block the same record in
  // the other.
  ASSERT_EQ(TdbRltnActivateEditLocks(ra, true), 0);
  ASSERT_EQ(TdbRltnActivateEditLocks(rb, true), 0);
  Table ta(ra), tb(rb);
  ASSERT_EQ(TdbTableSetRecNo(ta.Hdl(), 2), 2);
  ASSERT_EQ(TdbTableSetRecNo(tb.Hdl(), 2), 2);
  ASSERT_EQ(TdbTableEdit(ta.Hdl()), 0);
  const uint32_t start = plat::TickCount();
  EXPECT_EQ(TdbTableEdit(tb.Hdl()), -31);
  EXPECT_GE(plat::TickCount() - start, 300u);  // refused once the time-out passed
  // Another record is free.
  ASSERT_EQ(TdbTableSetRecNo(tb.Hdl(), 3), 3);
  EXPECT_EQ(TdbTableEdit(tb.Hdl()), 0);
  EXPECT_EQ(TdbTableEditCancel(tb.Hdl()), 0);
  EXPECT_EQ(TdbTableEditCancel(ta.Hdl()), 0);
  // Once a cancelled its edit, record 2 is free for b.
  ASSERT_EQ(TdbTableSetRecNo(tb.Hdl(), 2), 2);
  EXPECT_EQ(TdbTableEdit(tb.Hdl()), 0);
  EXPECT_EQ(TdbTableEditCancel(tb.Hdl()), 0);
}

TEST(TableEdits, EmptyingATableClearsEveryHandlesMarks) {
  Opened o({"personen", 4});
  // A second handle on the same relation holds its own marks.
  Table other(o.Rltn, u"other");
  ASSERT_EQ(TdbTableAddMark(other.Hdl(), 2), 0);
  ASSERT_EQ(TdbTableSetRecNo(o.H(), 3), 3);
  // Emptying through one handle clears the marks of every handle on the table and puts this one
  // before the first record.
  ASSERT_EQ(TdbTableEmpty(o.H()), 0);
  EXPECT_EQ(TdbTableGetRecordCount(o.H()), 0);
  EXPECT_EQ(TdbTableGetRecNo(o.H()), -1);
  EXPECT_EQ(TdbTableGetNumMarks(other.Hdl()), 0);
  EXPECT_EQ(TdbTableFirst(other.Hdl()), -11);
  ASSERT_EQ(o.Append(u"neu"), 0);
  // The first record appended after emptying gets id 1.
  EXPECT_EQ(TdbTableGetAutoNo(o.H()), 1);  // ids start again
}

TEST(TableEdits, EmptyingNeedsTheRightToDelete) {
  Database db;
  db.MakeTable({"personen", 2});
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  // These rights do not include the one emptying needs. The call gives -20 with reason 34 and both
  // records stay.
  Table t(s.OpenTable("personen", u"", 8 | 1 | 2));
  EXPECT_EQ(TdbTableEmpty(t.Hdl()), -20);
  EXPECT_EQ(s.LastReason(), 34);
  EXPECT_EQ(TdbTableGetRecordCount(t.Hdl()), 2);
}

// --- memo and blob columns

TEST(TableBlobs, WrittenInChunksAndReadInOne) {
  Opened o({"personen", 1});
  const int32_t h = o.H();
  ASSERT_EQ(TdbTableFirst(h), 1);
  // Outside an edit no blob column takes content.
  for (int16_t f : {3, 4, 5}) EXPECT_EQ(TdbTableInitSetBlob(h, f, 4), -57) << f;
  ASSERT_EQ(TdbTableEdit(h), 0);
  struct Case {
    int16_t Field;
    int32_t Size;
    int16_t Result;
  } bad[] = {{5, 7, -10}, {2, 4, -10}, {0, 4, -10}, {6, 4, -10}, {4, -1, -10}};
  for (const Case& c : bad)
    EXPECT_EQ(TdbTableInitSetBlob(h, c.Field, c.Size), c.Result) << c.Field << " " << c.Size;

  const uint8_t blob[] = {5, 0, 'A', 'B', 'C'};
  // Five bytes are announced for field 4, then written as chunks of 2 and 3 at offsets 0 and 2.
  ASSERT_EQ(TdbTableInitSetBlob(h, 4, 5), 0);
  uint8_t none[5];
  // While a write transfer is open, a read gets -56 and the write stays open.
  EXPECT_EQ(TdbTablePerformGetBlob(h, none, 5), -56);  // a writing transfer is no reading one
  // A refresh while editing keeps the edit.
  EXPECT_EQ(TdbTableRefresh(h, true), 0);
  EXPECT_EQ(TdbTableSetBlobChunk(h, blob, 0, 2), 0);
  // Offset 2 plus length 4 would end at 6, past the 5 bytes announced, so -103. The next chunk of
  // 3 ends exactly at 5.
  EXPECT_EQ(TdbTableSetBlobChunk(h, blob + 2, 2, 4), -103);  // beyond the size given
  EXPECT_EQ(TdbTableSetBlobChunk(h, blob + 2, 2, 3), 0);
  EXPECT_EQ(TdbTableDoneSetBlob(h), 0);
  // SetBlob writes the memo in one call, with no separate transfer steps.
  ASSERT_EQ(TdbTableSetBlob(h, 3, reinterpret_cast<const uint8_t*>("Notiz"), 5), 0);
  // Unsaved content shows as reference -1 in the record copy.
  std::vector<uint8_t> rec = o.Record();
  ASSERT_EQ(TdbTableGetRecord(h, rec.data(), static_cast<int32_t>(rec.size()), nullptr), 0);
  int32_t ref = 0;
  // Reads the 4-byte reference at memo column 3's position in the record copy.
  std::memcpy(&ref, rec.data() + Columns()[3]->Position, 4);
  EXPECT_EQ(ref, -1);
  // Passed back as it came, the copy keeps the unsaved content.
  ASSERT_EQ(TdbTableSetRecord(h, rec.data(), static_cast<int32_t>(rec.size())), 0);
  ASSERT_EQ(TdbTableEditConfirm(h), 0);

  int16_t type = -1;
  // InitGetBlob returns the size to read: 3 bytes of type 5 for field 4.
  ASSERT_EQ(TdbTableInitGetBlob(h, 4, 0, &type), 3);
  EXPECT_EQ(type, 5);
  uint8_t small[2], out[3];
  // A 2-byte buffer is too small for 3. The transfer survives, because the next read with 3 bytes
  // succeeds.
  EXPECT_EQ(TdbTablePerformGetBlob(h, small, 2), -103);
  ASSERT_EQ(TdbTablePerformGetBlob(h, out, 3), 0);
  EXPECT_EQ(std::string(out, out + 3), "ABC");
  // One full read ends a read transfer.
  EXPECT_EQ(TdbTablePerformGetBlob(h, out, 3), -56);  // the transfer has ended
  // The memo written with SetBlob reads back as 5 bytes of type 0.
  ASSERT_EQ(TdbTableInitGetBlob(h, 3, 0, &type), 5);
  EXPECT_EQ(type, 0);
  char memo[5];
  ASSERT_EQ(TdbTablePerformGetBlob(h, reinterpret_cast<uint8_t*>(memo), 5), 0);
  EXPECT_EQ(std::string(memo, 5), "Notiz");
  EXPECT_EQ(TdbTableInitGetBlob(h, 2, 0, &type), -10);
  ASSERT_EQ(TdbTableInitGetBlob(h, 4, 0, &type), 3);
  // The read transfer opened here refuses a write chunk with -56.
  EXPECT_EQ(TdbTableSetBlobChunk(h, blob, 0, 1), -56);  // a reading transfer takes nothing
}

// --- marks and the deletion notice

std::vector<std::vector<int32_t>> gNotices;
// Notice stores the callback's four arguments in order: session, handle, deleted record, moved
// record.
void Notice(int16_t SessHdl, int32_t TableHdl, int32_t Deleted, int32_t Moved) {
  gNotices.push_back({SessHdl, TableHdl, Deleted, Moved});
}

TEST(TableMarks, ADeletionMovesTheMarkOfTheMovedRecord) {
  // Ten records, and marks on records 10 and 5 of handle h.
  Opened o({"personen", 10});
  const int32_t h = o.H();
  Table other(o.Rltn, u"other");
  gNotices.clear();
  ASSERT_EQ(TdbTableSetChangeCallback(h, Notice), 0);
  ASSERT_EQ(TdbTableAddMark(h, 10), 0);
  ASSERT_EQ(TdbTableAddMark(h, 5), 0);
  // Deleting through another handle of the same table notifies this one.
  ASSERT_EQ(TdbTableSetRecNo(other.Hdl(), 3), 3);
  // Deleting record 3 moves record 10 into number 3. The mark on 10 follows it to 3, and h's
  // callback gets session, h, 3, 10.
  ASSERT_EQ(TdbTableDeleteRecord(other.Hdl()), 0);
  EXPECT_EQ(TdbTableIsMarked(h, 3), 1);
  EXPECT_EQ(TdbTableIsMarked(h, 10), 0);
  EXPECT_EQ(TdbTableIsMarked(h, 5), 1);
  ASSERT_EQ(gNotices.size(), 1u);
  EXPECT_EQ(gNotices[0], (std::vector<int32_t>{o.S.Hdl(), h, 3, 10}));
  ASSERT_EQ(TdbTableSetRecNo(h, 3), 3);
  // Number 3 now holds the record that had been number 10.
  EXPECT_EQ(o.CurrentName(), RecordName(10));
}

TEST(TableMarks, MarksBecomeTheBrowsedSetAndComeBack) {
  Opened o({"personen", 6});
  const int32_t h = o.H();
  // Marks 5, 2 and 4 are added, and toggling 4 removes it. That leaves 5 and 2 in the order they
  // were added.
  for (int32_t r : {5, 2, 4}) ASSERT_EQ(TdbTableAddMark(h, r), 0);
  ASSERT_EQ(TdbTableToggleMark(h, 4), 0);
  EXPECT_EQ(TdbTableGetNumMarks(h), 2);
  int32_t marks[2] = {};
  // A buffer for 1 mark cannot take 2, so -103.
  EXPECT_EQ(TdbTableGetMarks(h, marks, 1), -103);
  EXPECT_EQ(TdbTableGetMarks(h, marks, 2), 2);
  EXPECT_EQ(marks[0], 5);
  EXPECT_EQ(marks[1], 2);

  // Switching to the marks needs the second argument true; without it the same access name gives
  // -15.
  EXPECT_EQ(TdbTableSetAccess(h, u"Markierung", false), -15);
  ASSERT_EQ(TdbTableSetAccess(h, u"Markierung", true), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 2);
  EXPECT_EQ(TdbTableFirst(h), 1);
  // The browsed set follows the marks' order: 5 first, then 2.
  EXPECT_EQ(TdbTableGetRecNo(h), 5);
  EXPECT_EQ(TdbTableMoveBy(h, 1), 0);
  EXPECT_EQ(TdbTableGetRecNo(h), 2);
  EXPECT_EQ(TdbTableMoveBy(h, 1), -11);
  EXPECT_EQ(TdbTableGetNumMarks(h), 0);  // the marks are the browsed list now

  // Returning to record order gives all 6 records again and restores the two marks.
  ASSERT_EQ(TdbTableSetAccess(h, u"Nummer", true), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 6);
  EXPECT_EQ(TdbTableGetNumMarks(h), 2);
  EXPECT_EQ(TdbTableIsMarked(h, 5), 1);
  EXPECT_EQ(TdbTableSetAccess(h, u"GibtEsNicht", false), -15);
}

TEST(TableMarks, MarksOutsideTheRecordsAreRefusedWithReason19) {
  Opened o({"personen", 3});
  // With 3 records, 0, 4 and -1 are outside 1..3. Each is refused with -100 and reason 19.
  for (int32_t r : {0, 4, -1}) {
    EXPECT_EQ(TdbTableAddMark(o.H(), r), -100) << r;
    EXPECT_EQ(o.S.LastReason(), 19);
  }
  // A refused mark leaves nothing marked.
  EXPECT_EQ(TdbTableIsMarked(o.H(), 0), 0);
  EXPECT_EQ(TdbTableGetNumMarks(o.H()), 0);
}

TEST(TableMarks, ActivatedMarksFilterTheView) {
  Opened o({"personen", 5});
  const int32_t h = o.H();
  for (int32_t r : {4, 1}) ASSERT_EQ(TdbTableAddMark(h, r), 0);
  ASSERT_EQ(TdbTableActivateFilter(h, true), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 2);
  // Last lands on record 1, the mark added after 4. So the filtered view follows the marks' list
  // order, not record order.
  ASSERT_EQ(TdbTableLast(h), 1);
  EXPECT_EQ(TdbTableGetRecNo(h), 1);
  // Turning the filter off shows all 5 records and keeps the marks, unlike switching access to the
  // marks.
  ASSERT_EQ(TdbTableActivateFilter(h, false), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 5);
  EXPECT_EQ(TdbTableGetNumMarks(h), 2);
}

TEST(TableMarks, GotoMarkAndDeleteMarkedRecords) {
  Opened o({"personen", 8});
  const int32_t h = o.H();
  // With no marks there is nothing to go to: -11.
  EXPECT_EQ(TdbTableGotoMark(h, 1, true), -11);  // no marks
  for (int32_t r : {3, 8, 6}) ASSERT_EQ(TdbTableAddMark(h, r), 0);
  // GotoMark goes by record order among marks 3, 6 and 8. 1 with true goes to the first (3), 1
  // with false to the next after the current one (6), and -1 with true to the last (8).
  ASSERT_EQ(TdbTableGotoMark(h, 1, true), 1);
  EXPECT_EQ(TdbTableGetRecNo(h), 3);
  ASSERT_EQ(TdbTableGotoMark(h, 1, false), 1);
  EXPECT_EQ(TdbTableGetRecNo(h), 6);
  ASSERT_EQ(TdbTableGotoMark(h, -1, true), 1);
  EXPECT_EQ(TdbTableGetRecNo(h), 8);

  // After marks 3, 8 and 6 are deleted, records 1, 2, 4, 5 and 7 remain. Each deletion fills its
  // gap with the last record, so 7 ends up as number 3 and the order is 1, 2, 7, 4, 5.
  ASSERT_EQ(TdbTableDeleteMarkedRecs(h, nullptr), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 5);
  EXPECT_EQ(TdbTableGetNumMarks(h), 0);
  std::vector<std::u16string> names;
  // The walk continues while First returns 1 or MoveBy returns 0, and stops at the first failure
  // code.
  for (int32_t r = TdbTableFirst(h); r == 1 || r == 0; r = TdbTableMoveBy(h, 1))
    names.push_back(o.CurrentName());
  EXPECT_EQ(names, (std::vector<std::u16string>{RecordName(1), RecordName(2), RecordName(7),
                                                RecordName(4), RecordName(5)}));
}

// --- order and range

TEST(TableOrder, IndexOrderAndItsRange) {
  Database db;
  db.MakeTable({"personen", 0, true});
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  const int16_t r = s.OpenTable("personen");
  ASSERT_GT(r, 0);
  Table t(r);
  const int32_t h = t.Hdl();
  Opened* unused = nullptr;
  (void)unused;
  // Names appended out of order.
  for (const char16_t* n : {u"d", u"b", u"e", u"a", u"c"}) {
    ASSERT_EQ(TdbTableAppend(h), 0);
    std::vector<uint8_t> rec(static_cast<size_t>(TdbTableGetRecordSize(h)));
    TdbTableGetRecord(h, rec.data(), static_cast<int32_t>(rec.size()), nullptr);
    SetName(Columns(), rec.data(), n);
    TdbTableSetRecord(h, rec.data(), static_cast<int32_t>(rec.size()));
    ASSERT_EQ(TdbTableAppendConfirm(h), 0);
  }
  // walk concatenates the Name of every record the handle shows, in its current order and range.
  auto walk = [&] {
    std::u16string out;
    std::vector<uint8_t> rec(static_cast<size_t>(TdbTableGetRecordSize(h)));
    for (int32_t m = TdbTableFirst(h); m >= 0; m = TdbTableMoveBy(h, 1)) {
      TdbTableGetRecord(h, rec.data(), static_cast<int32_t>(rec.size()), nullptr);
      out += GetName(Columns(), rec.data());
    }
    return out;
  };
  // lo and hi are whole records with only Name set, used as the range's lower and upper bounds.
  std::vector<uint8_t> lo(static_cast<size_t>(TdbTableGetRecordSize(h))), hi = lo;
  SetName(Columns(), lo.data(), u"b");
  SetName(Columns(), hi.data(), u"d");
  const auto size = static_cast<int32_t>(lo.size());

  // A range needs an index order; in record order it is refused with -15 and the view stays in
  // append order.
  EXPECT_EQ(TdbTableSetRange(h, lo.data(), hi.data(), size, 0, 0), -15);  // record order
  EXPECT_EQ(walk(), u"dbeac");
  // An unknown index name gives -16.
  EXPECT_EQ(TdbTableSetIndex(h, u"Fehlt", false), -16);
  ASSERT_EQ(TdbTableSetIndex(h, u"ByName", false), 0);
  EXPECT_EQ(walk(), u"abcde");
  ASSERT_EQ(TdbTableSetRecNo(h, 5), 5);                 // "c"
  // Setting the index already in force keeps the handle on record 5 ("c") instead of moving it.
  EXPECT_EQ(TdbTableSetIndex(h, u"ByName", false), 0);  // in force: nothing changes
  EXPECT_EQ(TdbTableGetRecNo(h), 5);
  // With the second argument true the same index runs backwards.
  ASSERT_EQ(TdbTableSetIndex(h, u"ByName", true), 0);
  EXPECT_EQ(walk(), u"edcba");
  ASSERT_EQ(TdbTableSetIndex(h, u"ByName", false), 0);

  // A record size one short of the real one is refused with -103.
  EXPECT_EQ(TdbTableSetRange(h, lo.data(), hi.data(), size - 1, 0, 0), -103);
  ASSERT_EQ(TdbTableSetRange(h, lo.data(), hi.data(), size, 0, 0), 0);
  // The range includes both bounds: "b" through "d" shows b, c and d.
  EXPECT_EQ(walk(), u"bcd");
  // A new range replaces the one in force; a refused one leaves it.
  SetName(Columns(), lo.data(), u"d");
  SetName(Columns(), hi.data(), u"z");
  ASSERT_EQ(TdbTableSetRange(h, lo.data(), hi.data(), size, 0, 0), 0);
  EXPECT_EQ(walk(), u"de");
  EXPECT_EQ(TdbTableSetRange(h, lo.data(), hi.data(), size - 1, 0, 0), -103);
  EXPECT_EQ(walk(), u"de");
  SetName(Columns(), lo.data(), u"b");
  SetName(Columns(), hi.data(), u"d");
  ASSERT_EQ(TdbTableSetRange(h, lo.data(), hi.data(), size, 0, 0), 0);
  EXPECT_EQ(walk(), u"bcd");
  EXPECT_EQ(TdbTableGetRecordCount(h), 3);  // counted by walking
  ASSERT_EQ(TdbTableClearRange(h), 0);
  EXPECT_EQ(TdbTableGetRecordCount(h), 5);
  // An empty index name returns to record order, and the range is gone as well.
  ASSERT_EQ(TdbTableSetIndex(h, u"", false), 0);
  EXPECT_EQ(walk(), u"dbeac");
  // Sorting by the Name column gives the same order as the ByName index.
  ASSERT_EQ(TdbTableSetSortOrder(h, u"Name"), 0);
  EXPECT_EQ(walk(), u"abcde");
}

// A range makes the count a walk, but only below 10000 records.
TEST(TableOrder, ARangedCountWalksBelowTenThousandRecords) {
  struct Case {
    int32_t Records, Count;
  } cases[] = {{9999, 9999}, {10000, -1}};
  for (const Case& c : cases) {
    Database db;
    db.MakeTable({"gross", c.Records, true});
    Session s;
    ASSERT_EQ(s.Open(db), 0);
    Table t(s.OpenTable("gross"));
    ASSERT_EQ(TdbTableSetIndex(t.Hdl(), u"ByName", false), 0);
    std::vector<uint8_t> lo(static_cast<size_t>(TdbTableGetRecordSize(t.Hdl()))), hi = lo;
    SetName(Columns(), lo.data(), u"r");
    SetName(Columns(), hi.data(), u"s");
    ASSERT_EQ(
        TdbTableSetRange(t.Hdl(), lo.data(), hi.data(), static_cast<int32_t>(lo.size()), 1, 1), 0);
    EXPECT_EQ(TdbTableGetRecordCount(t.Hdl()), c.Count) << c.Records;
  }
}

// --- master and detail

// The record numbers a cursor shows, in its order.
std::vector<int32_t> RecNosInView(int32_t Hdl) {
  std::vector<int32_t> out;
  for (int32_t r = TdbTableFirst(Hdl); r >= 0; r = TdbTableMoveBy(Hdl, 1))
    out.push_back(TdbTableGetRecNo(Hdl));
  return out;
}

// Three parent records and seven children linked to them (child n to parent
// (n - 1) % 3 + 1), both open in one session.
struct MasterAndDetail {
  Database Db;
  Session S;
  std::unique_ptr<Table> Master, Detail;

  // If the session does not open, the constructor returns with Master and Detail still empty, and
  // Opened reports it.
  MasterAndDetail() {
    Db.MakeTable({"eltern", 3});
    TableSpec kinder("kinder", 7);
    kinder.LinkTo = "eltern";
    Db.MakeTable(kinder);
    if (S.Open(Db) != 0) return;
    Master = std::make_unique<Table>(S.OpenTable("eltern"));
    Detail = std::make_unique<Table>(S.OpenTable("kinder"));
  }
  // Master is checked before any handle is read, so a failed constructor gives false instead of a
  // null dereference.
  bool Opened() const { return Master && Master->Hdl() > 0 && Detail->Hdl() > 0; }
};

TEST(TableLinks, ADetailShowsTheRecordsOfItsMasterRecord) {
  MasterAndDetail f;
  ASSERT_TRUE(f.Opened());
  const int32_t m = f.Master->Hdl(), d = f.Detail->Hdl();
  auto view = [d] { return RecNosInView(d); };
  struct Case {
    int32_t Parent;
    std::vector<int32_t> Children;
  } cases[] = {{1, {1, 4, 7}}, {2, {2, 5}}, {3, {3, 6}}, {0, {}}, {-1, {}}, {9, {}}};
  for (const Case& c : cases) {
    // With both texts empty the detail is linked through its link column.
    ASSERT_EQ(TdbTableLink(d, m, c.Parent, u"", u""), 0) << c.Parent;
    EXPECT_EQ(view(), c.Children) << c.Parent;
    EXPECT_EQ(TdbTableGetRecordCount(d), static_cast<int32_t>(c.Children.size())) << c.Parent;
  }
  // A record appended to the detail belongs to the master record.
  ASSERT_EQ(TdbTableLink(d, m, 2, u"", u""), 0);
  ASSERT_EQ(TdbTableAppend(d), 0);
  ASSERT_EQ(TdbTableAppendConfirm(d), 0);
  // The record appended under parent 2 is number 8 and shows with 2 and 5.
  EXPECT_EQ(view(), (std::vector<int32_t>{2, 5, 8}));
  // Unlinked, the detail shows the whole table again.
  ASSERT_EQ(TdbTableLink(d, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(TdbTableGetRecordCount(d), 8);
  // A master that names no cursor is invalid.
  EXPECT_EQ(TdbTableLink(d, 70000, 1, u"", u""), -101);
}

// A link text joins columns of the two tables by equal values.
TEST(TableLinks, ALinkTextJoinsByEqualColumnValues) {
  MasterAndDetail f;
  ASSERT_TRUE(f.Opened());
  const int32_t m = f.Master->Hdl(), d = f.Detail->Hdl();
  auto view = [d] { return RecNosInView(d); };
  struct Case {
    const char16_t* Text;
    int32_t Parent;
    int16_t Result;
    std::vector<int32_t> Children;  // the view afterwards
  } cases[] = {
      {u"kinder.Name, Eltern = eltern.Name, Id", 0, 0, {}},
      {u"kinder.Eltern = eltern.Id", 1, 0, {1, 4, 7}},
      {u"Eltern.Id=Kinder.Eltern", 2, 0, {2, 5}},  // either side first, any case
      {u"kinder.Name = eltern.Name", 2, 0, {2}},   // records named alike
      {u"kinder.Name, Eltern = eltern.Name, Id", 3, 0, {3}},
      // Refused links leave the last one in force.
      {u"kinder.Name", 1, -151, {3}},
      {u"kinder.Name = fremd.Name", 1, -151, {3}},
      {u"kinder.Name = eltern.Name = x", 1, -151, {3}},
      {u"kinder. = eltern.Name", 1, -151, {3}},
      {u"kinder.Fehlt = eltern.Name", 1, -83, {3}},
      {u"kinder.Name, Id = eltern.Name", 1, -57, {3}},
      {u"kinder.Notiz = eltern.Notiz", 1, -146, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text));
    EXPECT_EQ(TdbTableLink(d, m, c.Parent, u"", c.Text), c.Result);
    // A refused link records the reason equal to its negated result.
    if (c.Result < 0) {
      EXPECT_EQ(f.S.LastReason(), -c.Result);
    }
    EXPECT_EQ(view(), c.Children);
  }
  // A record appended through a joined view takes the master's values.
  ASSERT_EQ(TdbTableLink(d, m, 3, u"", u"kinder.Name = eltern.Name"), 0);
  ASSERT_EQ(TdbTableAppend(d), 0);
  ASSERT_EQ(TdbTableAppendConfirm(d), 0);
  EXPECT_EQ(view(), (std::vector<int32_t>{3, 8}));
}

TEST(TableLinks, AMasterOfAnotherSessionIsRefused) {
  Database db;
  db.MakeTable({"eltern", 3});
  TableSpec kinder("kinder", 3);
  kinder.LinkTo = "eltern";
  db.MakeTable(kinder);
  Session a, b;
  ASSERT_EQ(a.Open(db), 0);
  ASSERT_EQ(b.Open(db), 0);
  Table master(a.OpenTable("eltern")), detail(b.OpenTable("kinder"));
  // The master belongs to another session. The link is refused with -16, reason 16, and the detail
  // shows all 3 records.
  EXPECT_EQ(TdbTableLink(detail.Hdl(), master.Hdl(), 1, u"", u""), -16);
  EXPECT_EQ(b.LastReason(), 16);
  EXPECT_EQ(TdbTableGetRecordCount(detail.Hdl()), 3);
}

// --- locks

TEST(TableLocks, AWriteLockHeldElsewhereIsRefusedAtOnce) {
  Database db;
  db.MakeTable({"personen", 1});
  Session a, b;
  ASSERT_EQ(a.Open(db), 0);
  ASSERT_EQ(b.Open(db), 0);
  Table ta(a.OpenTable("personen")), tb(b.OpenTable("personen"));
  // With a wait of 0, a's lock of kind 2 makes b's requests of both kinds fail at once with -47.
  ASSERT_EQ(TdbTableLock(ta.Hdl(), 2, 0), 0);
  EXPECT_EQ(TdbTableLock(tb.Hdl(), 2, 0), -47);
  EXPECT_EQ(TdbTableLock(tb.Hdl(), 1, 0), -47);
  ASSERT_EQ(TdbTableUnlock(ta.Hdl(), 2), 0);
  // The lock file lets go a moment after the last release: wait for it.
  EXPECT_EQ(TdbTableLock(tb.Hdl(), 1, 2000), 0);
  // Now b holds kind 1 and a's request for kind 2 is refused.
  EXPECT_EQ(TdbTableLock(ta.Hdl(), 2, 0), -47);
  // A handle deleted while it holds a lock gives the lock back.
  TdbTableDelete(tb.Release());
  EXPECT_EQ(TdbTableLock(ta.Hdl(), 2, 2000), 0);
  EXPECT_EQ(TdbTableUnlock(ta.Hdl(), 2), 0);
}

// --- columns

TEST(TableColumns, FieldSpecsDescribeTheColumns) {
  Opened o({"personen", 0});
  std::vector<TTdbFieldSpec> specs(5);
  // A buffer for 4 specs cannot take 5 columns, so -103.
  EXPECT_EQ(TdbTableGetFieldSpecs(o.H(), specs.data(), 4), -103);
  ASSERT_EQ(TdbTableGetFieldSpecs(o.H(), specs.data(), 5), 0);
  const TTdbColumnDefs cols = Columns();
  for (int i = 0; i < 5; ++i) {
    // Field numbers are 1-based, so spec i describes column i + 1.
    EXPECT_EQ(specs[i].No, i + 1);
    EXPECT_EQ(std::u16string(specs[i].Name), cols[i]->Name);
    EXPECT_EQ(specs[i].FldType, cols[i]->ColumnType());
    EXPECT_EQ(specs[i].InternalPosition, cols[i]->Position);
    EXPECT_EQ(specs[i].InternalSize, cols[i]->Size);
  }
  TTdbFieldSpec one{};
  // Field numbers run 1..5; 0 and 6 are refused.
  EXPECT_EQ(TdbTableGetFieldSpec(o.H(), 6, &one), -10);
  EXPECT_EQ(TdbTableGetFieldSpec(o.H(), 0, &one), -10);
  // Column names are matched without regard to case.
  EXPECT_EQ(TdbTableGetFieldNo(o.H(), u"bild"), 4);
  EXPECT_EQ(TdbTableGetFieldNo(o.H(), u"fehlt"), -10);
  EXPECT_EQ(TdbTableGetDataType(o.H(), 3), tctMemo);
  char16_t name[4];
  // With room for 3 characters, "Name" is cut to "Nam" plus the terminator in the 4-element
  // buffer.
  ASSERT_EQ(TdbTableGetFieldName(o.H(), 2, name, 3), 0);
  EXPECT_EQ(std::u16string(name), u"Nam");
  TTdbRltnInfo info{};
  ASSERT_EQ(TdbRltnGetInfo(o.Rltn, &info), 0);
  EXPECT_EQ(info.nFields, 5);
  EXPECT_EQ(info.RecSize, TdbTableGetRecordSize(o.H()));
  EXPECT_TRUE(info.MemoOkay);
  EXPECT_GT(info.FSize, 0);
  EXPECT_GE(info.TotalSize, info.FSize);
  TTdbTableInfo tinfo{};
  ASSERT_EQ(TdbRltnGetTableInfo(o.Rltn, &tinfo), 0);
  EXPECT_EQ(tinfo.Level, 6);
  EXPECT_EQ(plat::ToUtf8(tinfo.FileName), o.Db.Path("personen.dat"));
}

// --- arguments the interface refuses

// Every operation with a table handle that names no cursor.
TEST(TableHandles, EveryOperationRefusesAnInvalidHandle) {
  Opened o({"personen", 2});
  const int32_t gone = TdbTableCreate(o.Rltn, u"gone");
  ASSERT_EQ(TdbTableDelete(gone), 0);
  uint8_t buf[8] = {};
  int32_t n = 0;
  int16_t type = 0;
  char16_t text[8];
  TTdbFieldSpec spec{};
  for (int32_t h : {0, -5, 65536, 70000, 0x10001, gone}) {
    SCOPED_TRACE(h);
    // Every call is evaluated first and then checked in order; the index in the message names the
    // call that did not give -101.
    const int32_t results[] = {TdbTableDelete(h),
                               TdbTableGetRltnHdl(h),
                               TdbTableGetRltnName(h, text, 7),
                               TdbTableGetRecordCount(h),
                               TdbTableGetNumFields(h),
                               TdbTableGetRecordSize(h),
                               TdbTableGetFieldSpec(h, 1, &spec),
                               TdbTableGetFieldSpecs(h, &spec, 1),
                               TdbTableGetFieldName(h, 1, text, 7),
                               TdbTableGetFieldNo(h, u"Name"),
                               TdbTableGetDataType(h, 1),
                               TdbTableFirst(h),
                               TdbTableLast(h),
                               TdbTableMoveBy(h, 1),
                               TdbTableSetRecNo(h, 1),
                               TdbTableGetRecNo(h),
                               TdbTableIsSequenced(h),
                               TdbTableGetSequenceNo(h),
                               TdbTableSetSequenceNo(h, 1),
                               TdbTableGetRecord(h, buf, 8, &n),
                               TdbTableSetRecord(h, buf, 8),
                               TdbTableAppend(h),
                               TdbTableAppendDuplicate(h),
                               TdbTableAppendConfirm(h),
                               TdbTableAppendCancel(h),
                               TdbTableEdit(h),
                               TdbTableEditConfirm(h),
                               TdbTableEditCancel(h),
                               TdbTableDeleteRecord(h),
                               TdbTableCanModify(h),
                               TdbTableInitGetBlob(h, 3, 0, &type),
                               TdbTablePerformGetBlob(h, buf, 8),
                               TdbTableInitSetBlob(h, 3, 2),
                               TdbTableSetBlobChunk(h, buf, 0, 2),
                               TdbTableDoneSetBlob(h),
                               TdbTableSetBlob(h, 3, buf, 2),
                               TdbTableSetIndex(h, u"", false),
                               TdbTableSetSortOrder(h, u""),
                               TdbTableSetAccess(h, u"", false),
                               TdbTableSetRange(h, buf, buf, 8, 0, 0),
                               TdbTableClearRange(h),
                               TdbTableActivateFilter(h, true),
                               TdbTableRefresh(h, true),
                               TdbTableAddMark(h, 1),
                               TdbTableRemoveMark(h, 1),
                               TdbTableToggleMark(h, 1),
                               TdbTableUnmark(h),
                               TdbTableIsMarked(h, 1),
                               TdbTableGetNumMarks(h),
                               TdbTableGetMarks(h, &n, 1),
                               TdbTableGotoMark(h, 1, true),
                               TdbTableDeleteMarkedRecs(h, nullptr),
                               TdbTableLock(h, 1, 0),
                               TdbTableUnlock(h, 1),
                               TdbTableSetChangeCallback(h, nullptr),
                               TdbTableLink(h, 0, 0, u"", u""),
                               TdbTableGetEnumValue(h, 1, u"x"),
                               TdbTableGetRltnVersion(h),
                               TdbTableGetAutoNo(h),
                               TdbTableSetAutoNo(h, 1),
                               TdbTableClone(h),
                               TdbTableLocateRec1(h, u"x", 5),
                               TdbTableLocateRec2(h, u"x", 1, 5),
                               TdbTableLocateRec3(h, u"x", 1, 5, &n),
                               TdbTableGetLinkInfo1(h, 1, 1, text),
                               TdbTableFindLinkedRecordId(h, 1, u"x", &type)};
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], -101) << "call " << i;
  }
  TTdbRltnInfo info{};
  TTdbTableInfo tinfo{};
  // closed names a relation index of the session with no table behind it. Each relation call gives
  // -17, except the record count, which gives -101.
  const int16_t closed = o.Rltn + 1;  // an index of the session with no table
  for (int16_t r : {int16_t{0}, int16_t{-3}, closed, int16_t{25409}, int16_t{32000}}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(TdbRltnClose(r), -17);
    EXPECT_EQ(TdbRltnRecordCount(r), -101);
    EXPECT_EQ(TdbRltnGetInfo(r, &info), -17);
    EXPECT_EQ(TdbRltnGetTableInfo(r, &tinfo), -17);
    EXPECT_EQ(TdbRltnGetName(r, text, 7), -17);
    EXPECT_EQ(TdbRltnActivateEditLocks(r, true), -17);
    EXPECT_EQ(TdbRltnGetIndexNames(r, text, 7), -17);
    EXPECT_EQ(TdbRltnCreateIndex(r, u"i", u"Name", false), -17);
    EXPECT_EQ(TdbRltnDeleteIndex(r, u"i"), -17);
    EXPECT_EQ(TdbRltnRecalcAutoInc(r), -17);
    EXPECT_EQ(TdbTableCreate(r, u"x"), -17);
  }
  // Statement handles: never given, remote forms, and table handles.
  for (int32_t st : {0, -1, 65535, 65536, 70000, 0x10001, o.H()})
    EXPECT_EQ(TdbStmtDelete(st), -104) << st;
  // Session handles 0, 101 and -1 open no database here and give -105.
  for (int16_t s : {int16_t{0}, int16_t{101}, int16_t{-1}}) {
    EXPECT_EQ(TdbSessOpenTable(s, u"personen", u"", 15, true, false), -105);
    EXPECT_EQ(TdbSessAddTable(s, u"personen"), -105);
    EXPECT_EQ(TdbSessFindRltnHdl(s, u"personen"), -105);
  }
}

// Null pointers and buffers too small on a valid handle: refused, nothing
// written beyond what the caller gave.
TEST(TableHandles, NullPointersAndSmallBuffersAreRefused) {
  Opened o({"personen", 2});
  const int32_t h = o.H();
  ASSERT_EQ(TdbTableFirst(h), 1);
  const int32_t size = TdbTableGetRecordSize(h);
  // The buffer is 4 bytes larger than a record and filled with 0xAB, so any write in a refused
  // call or past the record shows.
  std::vector<uint8_t> rec(static_cast<size_t>(size) + 4, 0xAB);
  EXPECT_EQ(TdbTableGetRecord(h, nullptr, size, nullptr), -103);
  EXPECT_EQ(TdbTableGetRecord(h, rec.data(), size - 1, nullptr), -103);
  // The refused read wrote nothing.
  EXPECT_EQ(rec[0], 0xAB);
  EXPECT_EQ(TdbTableGetRecord(h, rec.data(), size, nullptr), 0);  // number not wanted
  // The byte just past the record size is untouched.
  EXPECT_EQ(rec[static_cast<size_t>(size)], 0xAB);
  EXPECT_EQ(TdbTableSetRecord(h, nullptr, size), -103);
  EXPECT_EQ(TdbTableSetRecord(h, rec.data(), 3), -103);
  EXPECT_EQ(TdbTableGetFieldSpec(h, 1, nullptr), -103);
  EXPECT_EQ(TdbTableGetFieldSpecs(h, nullptr, 5), -103);
  EXPECT_EQ(TdbTableGetFieldName(h, 1, nullptr, 5), -103);
  EXPECT_EQ(TdbTableGetRltnName(h, nullptr, 5), -103);
  // A null column name is treated as an unknown column: -10, not -103.
  EXPECT_EQ(TdbTableGetFieldNo(h, nullptr), -10);
  EXPECT_EQ(TdbTableSetRange(h, nullptr, rec.data(), size, 0, 0), -103);
  // With no marks nothing is written, so a null buffer is accepted.
  EXPECT_EQ(TdbTableGetMarks(h, nullptr, 0), 0);  // no marks: nothing to write
  ASSERT_EQ(TdbTableAddMark(h, 1), 0);
  EXPECT_EQ(TdbTableGetMarks(h, nullptr, 5), -103);
  EXPECT_EQ(TdbRltnGetInfo(o.Rltn, nullptr), -103);
  EXPECT_EQ(TdbRltnGetTableInfo(o.Rltn, nullptr), -103);
  EXPECT_EQ(TdbRltnGetName(o.Rltn, nullptr, 4), -103);
  // A null buffer for index names returns only the length, which is 0 with no index.
  EXPECT_EQ(TdbRltnGetIndexNames(o.Rltn, nullptr, 4), 0);  // only the length
  EXPECT_EQ(TdbTableGetAccess(h, nullptr, 4), -103);
  EXPECT_EQ(TdbTableInitGetBlob(h, 3, 0, nullptr), 0);  // the type is optional
  // The memo is empty, so a read of 0 bytes into null succeeds and ends the transfer; the next
  // read gives -56.
  EXPECT_EQ(TdbTablePerformGetBlob(h, nullptr, 0), 0);  // an empty memo
  EXPECT_EQ(TdbTablePerformGetBlob(h, nullptr, 0), -56);
  EXPECT_EQ(TdbTableSetBlobChunk(h, nullptr, 0, 4), -103);
  EXPECT_EQ(TdbTableSetBlob(h, 3, nullptr, 4), -103);
  ASSERT_EQ(TdbTableEdit(h), 0);
  // During an edit, a null pointer with size 0 sets the memo empty.
  EXPECT_EQ(TdbTableSetBlob(h, 3, nullptr, 0), 0);  // empties the memo
  EXPECT_EQ(TdbTableEditCancel(h), 0);
  // Null texts count as empty.
  EXPECT_EQ(TdbTableSetIndex(h, nullptr, false), 0);
  EXPECT_EQ(TdbTableSetAccess(h, nullptr, false), 0);
  // A null table name is opened as an unknown table, giving -1.
  EXPECT_EQ(TdbSessOpenTable(o.S.Hdl(), nullptr, nullptr, 15, true, false), -1);
  EXPECT_EQ(TdbSessFindRltnHdl(o.S.Hdl(), nullptr), 0);
  EXPECT_EQ(TdbTableGetLinkInfo1(h, 1, 1, nullptr), -103);
  EXPECT_EQ(TdbTableFindLinkedRecordId(h, 2, nullptr, nullptr), -10);  // kind is optional
  int32_t found = 0;
  // This session has no condition factory, so both searches fail with -44. found is set to -1 and
  // the handle stays on record 1.
  EXPECT_EQ(TdbTableLocateRec3(h, nullptr, 0, 5, nullptr), -44);  // no condition language here
  EXPECT_EQ(TdbTableLocateRec3(h, nullptr, 0, 5, &found), -44);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(TdbTableGetRecNo(h), 1);
  // A null name for a new handle is accepted.
  const int32_t named = TdbTableCreate(o.Rltn, nullptr);
  EXPECT_GT(named, 0);
  TdbTableDelete(named);
}

TEST(TableColumns, RecordIdsLevelAndEnumLookups) {
  Opened o({"personen", 3});
  const int32_t h = o.H();
  EXPECT_EQ(TdbTableGetRltnVersion(h), 6);
  // Before the first record the id is 0.
  EXPECT_EQ(TdbTableGetAutoNo(h), 0);  // before the first record
  ASSERT_EQ(TdbTableSetRecNo(h, 2), 2);
  EXPECT_EQ(TdbTableGetAutoNo(h), 2);
  // An id can be set only while appending; otherwise -57.
  EXPECT_EQ(TdbTableSetAutoNo(h, 50), -57);
  ASSERT_EQ(TdbTableAppend(h), 0);
  const int32_t drawn = TdbTableGetAutoNo(h);
  EXPECT_GT(drawn, 3);
  // The id drawn by the append, above the existing 3, is replaced by 50 before the confirm, and
  // the stored record keeps 50.
  ASSERT_EQ(TdbTableSetAutoNo(h, 50), 0);
  ASSERT_EQ(TdbTableAppendConfirm(h), 0);
  EXPECT_EQ(TdbTableGetAutoNo(h), 50);
  EXPECT_EQ(TdbTableGetEnumValue(h, 2, u"x"), -10);  // Name is no Enum column
  EXPECT_EQ(TdbTableGetEnumValue(h, 9, u"x"), -10);
}

TEST(TableHandles, AClonedHandleStartsWhereItsSourceIsAndMovesAlone) {
  Opened o({"personen", 5, true});
  const int32_t h = o.H();
  // Backwards by name, the clone copies the position on record 3, the mark on 4 and the order. Its
  // next record is 2, while the source stays on 3.
  ASSERT_EQ(TdbTableSetIndex(h, u"ByName", true), 0);
  ASSERT_EQ(TdbTableSetRecNo(h, 3), 3);
  ASSERT_EQ(TdbTableAddMark(h, 4), 0);
  const int32_t c = TdbTableClone(h);
  ASSERT_GT(c, 0);
  EXPECT_EQ(TdbTableGetRecNo(c), 3);
  EXPECT_EQ(TdbTableIsMarked(c, 4), 1);
  ASSERT_EQ(TdbTableMoveBy(c, 1), 0);
  EXPECT_EQ(TdbTableGetRecNo(c), 2);  // backwards by name, like its source
  EXPECT_EQ(TdbTableGetRecNo(h), 3);
  EXPECT_EQ(TdbTableDelete(c), 0);
  EXPECT_EQ(TdbTableClone(70000), -101);
}

TEST(TableOrder, IndexesMadeListedAndDeletedThroughTheRelation) {
  Opened o({"personen", 4});
  char16_t names[64];
  // With no index the list is empty and its length 0.
  EXPECT_EQ(TdbRltnGetIndexNames(o.Rltn, names, 63), 0);
  ASSERT_EQ(TdbRltnCreateIndex(o.Rltn, u"ByName", u"Name", false), 0);
  ASSERT_EQ(TdbRltnCreateIndex(o.Rltn, u"Both", u"Name,Id", true), 0);
  // An index on a column that does not exist is refused with -100.
  EXPECT_EQ(TdbRltnCreateIndex(o.Rltn, u"Bad", u"Fehlt", false), -100);
  // "ByName;Both" is 6 + 1 + 4 = 11 characters, and its length is returned.
  EXPECT_EQ(TdbRltnGetIndexNames(o.Rltn, names, 63), 11);
  EXPECT_EQ(std::u16string(names), u"ByName;Both");
  // With room for 4 the text is cut to "ByNa", but the full length 11 is still returned.
  EXPECT_EQ(TdbRltnGetIndexNames(o.Rltn, names, 4), 11);
  EXPECT_EQ(std::u16string(names), u"ByNa");

  char16_t access[32];
  ASSERT_EQ(TdbTableGetAccess(o.H(), access, 31), 0);
  EXPECT_EQ(std::u16string(access), u"Nummer");
  ASSERT_EQ(TdbTableSetIndex(o.H(), u"ByName", false), 0);
  ASSERT_EQ(TdbTableGetAccess(o.H(), access, 31), 0);
  EXPECT_EQ(std::u16string(access), u"ByName");
  // An index that a handle is using cannot be deleted: -27.
  EXPECT_EQ(TdbRltnDeleteIndex(o.Rltn, u"ByName"), -27);  // in use by the handle
  EXPECT_EQ(TdbRltnDeleteIndex(o.Rltn, u"Fehlt"), -16);
  ASSERT_EQ(TdbTableSetIndex(o.H(), u"", false), 0);
  EXPECT_EQ(TdbRltnDeleteIndex(o.Rltn, u"ByName"), 0);
  // Only "Both" is left, 4 characters long.
  EXPECT_EQ(TdbRltnGetIndexNames(o.Rltn, names, 63), 4);
  EXPECT_EQ(TdbTableSetIndex(o.H(), u"ByName", false), -16);
}

// The name of an index is its file's, read back from the header when the
// table opens: one that is no bare file name is refused, and the table still
// opens afterwards.
TEST(TableOrder, AnIndexNameThatIsNoBareFileNameIsRefused) {
  Opened o({"personen", 2});
  // Names with a path part or a character not allowed in a file name are refused with -100 and
  // reason 176, and no index is created.
  for (const char16_t* name : {u"../Weg", u"Unter/Weg", u"Was?", u"C:Weg"}) {
    EXPECT_EQ(TdbRltnCreateIndex(o.Rltn, name, u"Name", false), -100) << plat::ToUtf8(name);
    EXPECT_EQ(o.S.LastReason(), 176);
  }
  char16_t names[64];
  EXPECT_EQ(TdbRltnGetIndexNames(o.Rltn, names, 63), 0);
  // The handle is dropped first, because a relation with a table handle open cannot be closed.
  o.T.reset();
  ASSERT_EQ(TdbRltnClose(o.Rltn), 0);
  EXPECT_GT(o.S.OpenTable("personen"), 0);
}

TEST(TableMarks, MarksSetAsAListAndSortedByAnIndexOrder) {
  Opened o({"personen", 6, true});
  const int32_t h = o.H();
  // On 6 records, 9 and 0 are dropped and the others keep the order given: 2, 5, 3.
  const int32_t given[] = {2, 9, 5, 0, 3};
  EXPECT_EQ(TdbTableSetMarks(h, nullptr, 2), -103);
  ASSERT_EQ(TdbTableSetMarks(h, given, 5), 0);
  int32_t marks[4] = {};
  ASSERT_EQ(TdbTableGetMarks(h, marks, 4), 3);
  EXPECT_EQ(std::vector<int32_t>(marks, marks + 3), (std::vector<int32_t>{2, 5, 3}));
  // An empty order sorts the marks by record number. "-Name" sorts them backwards by name: 5, 3,
  // 2.
  ASSERT_EQ(TdbTableSortMarkedRecs(h, u""), 0);
  ASSERT_EQ(TdbTableGetMarks(h, marks, 4), 3);
  EXPECT_EQ(std::vector<int32_t>(marks, marks + 3), (std::vector<int32_t>{2, 3, 5}));
  ASSERT_EQ(TdbTableSortMarkedRecs(h, u"-Name"), 0);
  ASSERT_EQ(TdbTableGetMarks(h, marks, 4), 3);
  EXPECT_EQ(std::vector<int32_t>(marks, marks + 3), (std::vector<int32_t>{5, 3, 2}));
  EXPECT_EQ(TdbTableSortMarkedRecs(h, u"Notiz"), -100);  // no index can order by a memo
}

TEST(TableColumns, RecordsFoundByTheirRecordId) {
  Opened o({"personen", 5});
  const int32_t h = o.H();
  ASSERT_EQ(TdbTableSetRecNo(h, 2), 2);
  // Here record ids equal record numbers: id 4 is record 4.
  EXPECT_EQ(TdbTableGotoAutoNo(h, 4), 4);
  EXPECT_EQ(TdbTableGetRecNo(h), 4);
  // An unknown id gives -11 and the handle stays on record 4.
  EXPECT_EQ(TdbTableGotoAutoNo(h, 77), -11);
  EXPECT_EQ(TdbTableGetRecNo(h), 4);
  ASSERT_EQ(TdbTableSetNextRecordId(h, 100), 0);
  ASSERT_EQ(TdbTableAppend(h), 0);
  EXPECT_EQ(TdbTableGetAutoNo(h), 100);
  ASSERT_EQ(TdbTableAppendConfirm(h), 0);
  // After recalculation the next id follows the highest one stored, 100, so the next append draws
  // 101.
  ASSERT_EQ(TdbRltnRecalcAutoInc(o.Rltn), 0);
  ASSERT_EQ(TdbTableAppend(h), 0);
  EXPECT_EQ(TdbTableGetAutoNo(h), 101);
  EXPECT_EQ(TdbTableAppendCancel(h), 0);
  // The cancelled append left no record. Id 100 is record 6, the one appended after the five.
  EXPECT_EQ(TdbTableGotoAutoNo(h, 100), 6);
}

// --- the cursor table

// Fills the cursor table; run apart from the other tests because it holds
// every table handle of the process meanwhile.
TEST(TableHandles, AllHandlesTakenThenAFreedOneIsReused) {
  Opened o({"personen", 1});
  std::vector<int32_t> mine;
  int32_t h;
  while ((h = TdbTableCreate(o.Rltn, u"many")) > 0) mine.push_back(h);
  EXPECT_EQ(h, -2);
  EXPECT_EQ(mine.size() + 1, static_cast<size_t>(kTdbMaxTableHandles));  // with o's own
  // Handle 5 is freed and given out again on the next create; after that the table is full once
  // more.
  ASSERT_EQ(TdbTableDelete(5), 0);
  EXPECT_EQ(TdbTableCreate(o.Rltn, u"again"), 5);
  EXPECT_EQ(TdbTableCreate(o.Rltn, u"full"), -2);
  // Newest first: each handle leaves the end of its table's list of cursors.
  for (auto x = mine.rbegin(); x != mine.rend(); ++x) TdbTableDelete(*x);
  // Deleting every extra handle leaves o's own handle working, with its one record.
  EXPECT_EQ(TdbTableGetRecordCount(o.H()), 1);
}

}  // namespace
