// The accessor on a stored table: positions and sequence numbers on every
// access path, filters, the deletion notice, editing with memo and blob
// contents, record sets; and the bookmark list underneath.
#include "engine/session/TdbAccessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/session/AccessorFixture.h"

using namespace tdb;
using namespace acc;

namespace {

// Num of record i: ByNum orders the records differently from record order.
// Records 1..10 get 70 30 100 60 20 90 50 10 80 40.
int32_t NumFor(int i) { return (i * 7) % 11 * 10; }

// Builds a fresh table with the ByNum index and Records rows whose Num comes from NumFor.
// AddRecord must hand back the numbers 1, 2, 3 in order, because the cases name records by number.
// With 10 records, ByNum order is records 8 5 2 10 7 4 1 9 6 3 for Num 10 up to 100.
struct Fixture {
  Folder F;
  std::unique_ptr<TTdbBaseTable> T;
  int16_t Idx = -1;
  explicit Fixture(int Records) {
    T = F.Create();
    // Idx is the slot the cases pass to SetAccess, SetRange and LocateRecord. Idx + 1 and 40 serve
    // as slots without this index.
    Idx = ByNum(*T);
    for (int i = 1; i <= Records; ++i) EXPECT_EQ(AddRecord(*T, NumFor(i)), i);
  }
  int32_t Num(TTdbAccessor& A) { return static_cast<int32_t>(A.GetLongValue(fNum)); }
  // The records in ByNum order (ascending Num).
  std::vector<int32_t> ByNumOrder() {
    // Sorting the record numbers by their stored Num gives the reference order for index paths.
    // For 10 records it is 8 5 2 10 7 4 1 9 6 3, so order[3] is record 10 (Num 40).
    std::vector<int32_t> recs;
    for (int32_t r = 1; r <= T->RecordCount(); ++r) recs.push_back(r);
    std::sort(recs.begin(), recs.end(),
              [&](int32_t a, int32_t b) { return NumOf(*T, a) < NumOf(*T, b); });
    return recs;
  }
};

// Walks A from First with Next and gives the Num values met.
std::vector<int32_t> WalkNums(TTdbAccessor& A) {
  // The 1000-entry cap ends the walk even if Next kept returning 0, so a looping path shows up as
  // a failed comparison rather than a hang. Any nonzero result, such as -19 at the end, stops it.
  std::vector<int32_t> out;
  for (int16_t r = A.First(); r == 0 && out.size() < 1000; r = A.Next())
    out.push_back(static_cast<int32_t>(A.GetLongValue(fNum)));
  return out;
}

struct Case {
  const char* Name;
  int Records;
  std::function<void(Fixture&)> Run;
};

const Case kCases[] = {
    {"a new accessor is before the first record and Next goes to the first", 10,
     [](Fixture& x) {
       TTdbAccessor a(*x.T, u"t");
       EXPECT_EQ(a.GetRecordNo(), kTdbBoT);
       EXPECT_EQ(a.Prior(), -19);
       EXPECT_EQ(a.Next(), 0);
       EXPECT_EQ(a.GetRecordNo(), 1);
       EXPECT_EQ(a.GetSequenceNo(), 1);
     }},
    {"every move on an empty relation gives -19", 0,
     [](Fixture& x) {
       // With no records, every move gives -19, including MoveBy(0) and GotoSequenceNo on an index
       // path. The position stays at BoT, and the folder's error record holds the positive code
       // 19.
       TTdbAccessor a(*x.T, u"t");
       EXPECT_EQ(a.First(), -19);
       EXPECT_EQ(a.Last(), -19);
       EXPECT_EQ(a.Next(), -19);
       EXPECT_EQ(a.MoveBy(0), -19);
       EXPECT_EQ(a.GetRecordNo(), kTdbBoT);
       a.SetAccess(x.Idx, false);
       EXPECT_EQ(a.First(), -19);
       EXPECT_EQ(a.GotoSequenceNo(3), -19);
       EXPECT_EQ(x.F.Err.FLastErrorCode, 19);
     }},
    {"deleting record 3 of 10 moves an accessor on 10 to 3 with its bookmark and tells the owner",
     10,
     [](Fixture& x) {
       // b deletes record 3, and the last record, 10, is moved into the freed number. So a,
       // standing on 10, is renumbered to 3. Its bookmark 10 becomes 3 while 5 is untouched, and
       // its FOnRecordDeleted gets the pair (3, 10).
       TTdbAccessor a(*x.T, u"t"), b(*x.T, u"t");
       std::vector<std::pair<int32_t, int32_t>> told;
       a.FOnRecordDeleted = [&](int32_t n, int32_t m) { told.emplace_back(n, m); };
       ASSERT_EQ(a.GotoRecord(10), 0);
       a.Bookmarks().Append(10);
       a.Bookmarks().Append(5);
       ASSERT_EQ(b.GotoRecord(3), 0);
       ASSERT_EQ(b.DeleteRecord(), 0);
       EXPECT_EQ(a.GetRecordNo(), 3);
       EXPECT_EQ(x.Num(a), NumFor(10));
       EXPECT_EQ(a.Bookmarks().Items(), (std::vector<int32_t>{3, 5}));
       EXPECT_EQ(told, (std::vector<std::pair<int32_t, int32_t>>{{3, 10}}));
       // The deleting accessor stays on number 3, which now holds the moved
       // record; deleting again without a move is refused.
       EXPECT_EQ(b.GetRecordNo(), 3);
       EXPECT_EQ(b.DeleteRecord(), -19);
       EXPECT_EQ(x.T->RecordCount(), 9);
     }},
    {"deleting the current record on an index path goes to the next entry", 10,
     [](Fixture& x) {
       // Forward, the third entry is Num 30; the delete lands on 40 and Next gives 50. In reverse,
       // the third is Num 80; the delete lands on 70, then 60. The sequence number stays 3 because
       // the following entry takes the deleted one's place.
       for (bool reverse : {false, true}) {
         SCOPED_TRACE(reverse ? "reverse" : "forward");
         TTdbAccessor a(*x.T, u"t");
         a.SetAccess(x.Idx, reverse);
         ASSERT_EQ(a.First(), 0);
         ASSERT_EQ(a.MoveBy(2), 0);
         const int32_t gone = x.Num(a);
         ASSERT_EQ(a.DeleteRecord(), 0);
         EXPECT_EQ(x.Num(a), reverse ? gone - 10 : gone + 10);
         EXPECT_EQ(a.GetSequenceNo(), 3);
         EXPECT_EQ(a.Next(), 0);
         EXPECT_EQ(x.Num(a), reverse ? gone - 20 : gone + 20);
       }
     }},
    {"deleting the last entry of a bookmark path goes back to the one before", 10,
     [](Fixture& x) {
       // Bookmarks 4 7 2 form the path, so Last is record 2. Deleting it drops 2 from the list
       // and, with nothing after it, steps back to 7. The record moved into number 2 is 10, which
       // is not in the list, so 4 and 7 keep their numbers.
       TTdbAccessor a(*x.T, u"t");
       for (int32_t r : {4, 7, 2}) a.Bookmarks().Append(r);
       a.SetAccess(kTdbSortBookmarks, false);
       ASSERT_EQ(a.Last(), 0);
       ASSERT_EQ(a.GetRecordNo(), 2);
       ASSERT_EQ(a.DeleteRecord(), 0);  // record 10 moves into number 2
       EXPECT_EQ(a.GetRecordNo(), 7);
       EXPECT_EQ(a.Bookmarks().Items(), (std::vector<int32_t>{4, 7}));
       EXPECT_EQ(a.Prior(), 0);
       EXPECT_EQ(a.GetRecordNo(), 4);
     }},
    {"a filter that accepts every second record gives sequence numbers 1, 3, 5", 10,
     [](Fixture& x) {
       // The filter accepts odd record ids. Sequence numbers on record order count every record,
       // accepted or not, so accepted records 1, 3 and 5 carry sequence numbers 1, 3 and 5.
       TTdbAccessor a(*x.T, u"t");
       a.SetFilter(std::make_unique<TestCondition>(
           a, [](TTdbAccessor& A) { return A.GetRecordId() % 2 == 1; }));
       std::vector<int32_t> recs, seqs;
       for (int16_t r = a.First(); r == 0 && recs.size() < 3; r = a.Next()) {
         recs.push_back(a.GetRecordNo());
         seqs.push_back(a.CurrentSequenceNo());
       }
       EXPECT_EQ(recs, (std::vector<int32_t>{1, 3, 5}));
       EXPECT_EQ(seqs, (std::vector<int32_t>{1, 3, 5}));
       // Backwards from the end: 9 is the last accepted, 10 counted.
       ASSERT_EQ(a.Last(), 0);
       EXPECT_EQ(a.GetRecordNo(), 9);
       EXPECT_EQ(a.CurrentSequenceNo(), 9);
       // A failing Next leaves the accessor where it was.
       ASSERT_EQ(a.GotoRecord(9), 0);
       EXPECT_EQ(a.Next(), -19);
       EXPECT_EQ(a.GetRecordNo(), 9);
     }},
    {"MoveBy(0) on a record the filter no longer accepts goes on, or to the last accepted", 10,
     [](Fixture& x) {
       // The filter reads the set by reference, so erasing from it changes what is accepted
       // without another SetFilter. MoveBy(0) re-checks the current record. At 4, still accepted,
       // it stays. With 4 gone it moves on to 6. With 6 and 8 also gone nothing lies ahead, so it
       // falls back to 2, the last accepted before it. From BoT it gives -19.
       TTdbAccessor a(*x.T, u"t");
       std::set<int32_t> accepted{2, 4, 6, 8};
       a.SetFilter(std::make_unique<TestCondition>(
           a, [&](TTdbAccessor& A) { return accepted.count(A.GetRecordNo()) > 0; }));
       ASSERT_EQ(a.GotoRecord(4), 0);
       EXPECT_EQ(a.MoveBy(0), 0);
       EXPECT_EQ(a.GetRecordNo(), 4);
       accepted.erase(4);
       EXPECT_EQ(a.MoveBy(0), 0);
       EXPECT_EQ(a.GetRecordNo(), 6);
       accepted.erase(6);
       accepted.erase(8);
       EXPECT_EQ(a.MoveBy(0), 0);
       EXPECT_EQ(a.GetRecordNo(), 2);
       a.ToBoT();
       EXPECT_EQ(a.MoveBy(0), -19);
     }},
    {"a filter that raises ends Next with its reason; First passes over such records", 5,
     [](Fixture& x) {
       TTdbAccessor a(*x.T, u"t");
       // An ETdbEngine thrown by the filter on record 2 ends Next with the negated code, -44, and
       // leaves the accessor on 1. The second filter throws for records 1 and 2. First treats them
       // as not accepted and lands on 3, whose sequence number is 3 because record order counts
       // the records passed.
       a.SetFilter(std::make_unique<TestCondition>(a, [](TTdbAccessor& A) -> bool {
         if (A.GetRecordNo() == 2) throw ETdbEngine(44, u"x");
         return true;
       }));
       ASSERT_EQ(a.First(), 0);
       EXPECT_EQ(a.Next(), -44);
       EXPECT_EQ(a.GetRecordNo(), 1);
       ASSERT_EQ(a.GotoRecord(2), 0);
       a.SetFilter(std::make_unique<TestCondition>(a, [](TTdbAccessor& A) -> bool {
         if (A.GetRecordNo() < 3) throw ETdbEngine(44, u"x");
         return true;
       }));
       EXPECT_EQ(a.First(), 0);
       EXPECT_EQ(a.GetRecordNo(), 3);
       EXPECT_EQ(a.CurrentSequenceNo(), 3);
       (void)x;
     }},
    {"SetBlob with 05 00 41 42 43 reads back as type 5, size 3, bytes 41 42 43", 3,
     [](Fixture& x) {
       // The content starts with a two-byte type, low byte first: 05 00 is type 5, and the other
       // three bytes are the data. GetBlobChunk(2, 5) asks for five bytes from offset 2, but only
       // one of the three is left, so it returns 1.
       TTdbAccessor a(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(2), 0);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.SetBlob(fBild, std::string("\x05\x00\x41\x42\x43", 5)), 0);
       int32_t type = -1;
       EXPECT_EQ(a.InitGetBlob(fBild, type), 3);
       EXPECT_EQ(type, 5);
       uint8_t bytes[8] = {};
       EXPECT_EQ(a.GetBlobChunk(0, 3, bytes), 3);
       EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "ABC");
       EXPECT_EQ(a.GetBlobChunk(2, 5, bytes), 1);  // only what is there
       a.DoneGetBlob();
       ASSERT_EQ(a.Post(), 0);
       // Stored with the record: another accessor reads it back.
       TTdbAccessor b(*x.T, u"t");
       ASSERT_EQ(b.GotoRecord(2), 0);
       EXPECT_EQ(b.GetBlobType(fBild), 5);
       EXPECT_EQ(b.GetBlobSize(fBild), 3);
       std::string whole;
       EXPECT_EQ(b.GetBlob(fBild, whole), 0);
       EXPECT_EQ(whole, std::string("\x05\x00\x41\x42\x43", 5));
       // fNotiz was never set on record 2, and record 1 never got a blob, so both sizes are 0.
       EXPECT_EQ(b.GetBlobSize(fNotiz), 0);
       ASSERT_EQ(b.GotoRecord(1), 0);
       EXPECT_EQ(b.GetBlobSize(fBild), 0);
     }},
    {"memo contents travel in chunks and are written by Post only", 2,
     [](Fixture& x) {
       // Outside Edit, SetMemo gives -19. InitGetBlob on fNum, a column that is neither memo nor
       // blob, gives -168. InitSetBlob fixes the total at 6 bytes. Chunks may arrive out of order,
       // but one reaching past the end (offset 4 plus 3 bytes is 7, more than 6) gives -43.
       TTdbAccessor a(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(1), 0);
       EXPECT_EQ(a.SetMemo(fNotiz, "no edit"), -19);
       int32_t type;
       EXPECT_EQ(a.InitGetBlob(fNum, type), -168);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.InitSetBlob(fNotiz, 6), 0);
       EXPECT_EQ(a.SetBlobChunk(3, 3, reinterpret_cast<const uint8_t*>("def")), 0);
       EXPECT_EQ(a.SetBlobChunk(0, 3, reinterpret_cast<const uint8_t*>("abc")), 0);
       EXPECT_EQ(a.SetBlobChunk(4, 3, reinterpret_cast<const uint8_t*>("xyz")), -43);
       a.DoneSetBlob();
       // b sees an empty memo until Post. Even after Post it must drop its buffered record with
       // InvalidateRecBuf before "abcdef" shows.
       TTdbAccessor b(*x.T, u"t");
       ASSERT_EQ(b.GotoRecord(1), 0);
       std::string memo;
       EXPECT_EQ(b.GetMemo(fNotiz, memo), 0);
       EXPECT_EQ(memo, "");
       ASSERT_EQ(a.Post(), 0);
       b.InvalidateRecBuf();
       EXPECT_EQ(b.GetMemo(fNotiz, memo), 0);
       EXPECT_EQ(memo, "abcdef");
       // Emptying the content clears the stored value.
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.SetMemo(fNotiz, ""), 0);
       EXPECT_EQ(a.GetBlobSize(fNotiz), 0);
       ASSERT_EQ(a.Post(), 0);
       b.InvalidateRecBuf();
       EXPECT_EQ(b.GetMemo(fNotiz, memo), 0);
       EXPECT_EQ(memo, "");
     }},
    {"GotoSequenceNo on an index path at or beyond the count goes to the last record", 10,
     [](Fixture& x) {
       // GotoSequenceNo returns the record it lands on. Any number from 10 up gives the last
       // entry, and a negative one gives the first. In reverse, sequence n is order[10 - n], so 4
       // gives order[6] and 6 gives order[4].
       const std::vector<int32_t> order = x.ByNumOrder();
       for (bool reverse : {false, true}) {
         SCOPED_TRACE(reverse ? "reverse" : "forward");
         TTdbAccessor a(*x.T, u"t");
         a.SetAccess(x.Idx, reverse);
         const int32_t last = reverse ? order.front() : order.back();
         EXPECT_EQ(a.GotoSequenceNo(10), last);
         EXPECT_EQ(a.GotoSequenceNo(25), last);
         EXPECT_EQ(a.GetSequenceNo(), 10);
         EXPECT_EQ(a.GotoSequenceNo(4), reverse ? order[6] : order[3]);
         EXPECT_EQ(a.GetSequenceNo(), 4);
         EXPECT_EQ(a.GotoSequenceNo(6), reverse ? order[4] : order[5]);
         EXPECT_EQ(a.GotoSequenceNo(-3), reverse ? order.back() : order.front());
         // Worked out on demand after a jump.
         ASSERT_EQ(a.GotoRecord(order[7]), 0);
         EXPECT_EQ(a.CurrentSequenceNo(), kTdbSeqUnknown);
         EXPECT_EQ(a.GetSequenceNo(), reverse ? 3 : 8);
         EXPECT_EQ(a.Next(), 0);
         EXPECT_EQ(a.GetRecordNo(), reverse ? order[6] : order[8]);
       }
     }},
    {"GotoRecord(0) gives -19 outside an append and the new record during one", 10,
     [](Fixture& x) {
       // Before any Append, record number 0, 11 (beyond the count) and -2 all give -19 and leave
       // the accessor on 6.
       TTdbAccessor a(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(6), 0);
       EXPECT_EQ(a.GotoRecord(0), -19);
       EXPECT_EQ(a.GotoRecord(11), -19);
       EXPECT_EQ(a.GotoRecord(-2), -19);
       EXPECT_EQ(a.GetRecordNo(), 6);
       ASSERT_EQ(a.Append(), 0);
       EXPECT_EQ(a.GetRecordNo(), 0);
       // During an append the accessor may visit stored records, but writes there give -19.
       // GotoRecord(0), or Next past record 10, returns to the new record, which reports number 0.
       // Cancel goes back to 6, where Append was called, and afterwards 0 is refused again.
       ASSERT_EQ(a.GotoRecord(2), 0);
       EXPECT_EQ(a.WriteInt32(fNum, 5), -19);  // not on the new record
       EXPECT_EQ(a.GotoRecord(0), 0);
       EXPECT_EQ(a.GetRecordNo(), 0);
       EXPECT_EQ(a.WriteInt32(fNum, 5), 0);
       EXPECT_EQ(x.Num(a), 5);
       // Walking off the end reaches the new record too.
       ASSERT_EQ(a.GotoRecord(10), 0);
       EXPECT_EQ(a.Next(), 0);
       EXPECT_EQ(a.GetRecordNo(), 0);
       EXPECT_EQ(a.Cancel(), 0);
       EXPECT_EQ(a.GetRecordNo(), 6);  // where the append started
       EXPECT_EQ(a.GotoRecord(0), -19);
     }},
    {"Post of an append makes the new record current; Cancel gives its record id back", 10,
     [](Fixture& x) {
       // On the ByNum path the appended record gets id 11 and, after Post, number 11. Num 55 sorts
       // after 50 and before 60, making it sixth (10 20 30 40 50 55). Cancel returns the id, so
       // both later appends see 12. Post with nothing pending gives -19.
       TTdbAccessor a(*x.T, u"t");
       a.SetAccess(x.Idx, false);
       ASSERT_EQ(a.First(), 0);
       ASSERT_EQ(a.Append(), 0);
       EXPECT_EQ(a.EditState(), esAppend);
       const int32_t id = a.GetRecordId();
       EXPECT_EQ(id, 11);
       ASSERT_EQ(a.WriteInt32(fNum, 55), 0);
       ASSERT_EQ(a.SetMemo(fNotiz, "neu"), 0);
       ASSERT_EQ(a.Post(), 0);
       EXPECT_EQ(a.EditState(), esBrowse);
       EXPECT_EQ(a.GetRecordNo(), 11);
       EXPECT_EQ(a.GetSequenceNo(), 6);  // between 50 and 60
       EXPECT_EQ(a.Next(), 0);
       EXPECT_EQ(x.Num(a), 60);
       std::string memo;
       ASSERT_EQ(a.GotoRecord(11), 0);
       EXPECT_EQ(a.GetMemo(fNotiz, memo), 0);
       EXPECT_EQ(memo, "neu");
       ASSERT_EQ(a.Append(), 0);
       EXPECT_EQ(a.GetRecordId(), 12);
       ASSERT_EQ(a.Cancel(), 0);
       EXPECT_EQ(a.GetRecordNo(), 11);
       ASSERT_EQ(a.Append(), 0);
       EXPECT_EQ(a.GetRecordId(), 12);
       ASSERT_EQ(a.Cancel(), 0);
       EXPECT_EQ(a.Post(), -19);
     }},
    {"AppendDuplicate copies every column but the record id, memo and blob included", 3,
     [](Fixture& x) {
       // The duplicate of record 2 takes Num 30, the memo and the blob, but gets the new id 4 and,
       // after Post, number 4. Deleting record 2 moves record 4 into that number, and b still
       // reads its memo there.
       TTdbAccessor a(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(2), 0);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.SetMemo(fNotiz, "Notiz zwei"), 0);
       ASSERT_EQ(a.SetBlob(fBild, std::string("\x07\x00zz", 4)), 0);
       ASSERT_EQ(a.Post(), 0);
       ASSERT_EQ(a.AppendDuplicate(), 0);
       EXPECT_EQ(x.Num(a), NumFor(2));
       EXPECT_EQ(a.GetRecordId(), 4);
       ASSERT_EQ(a.Post(), 0);
       EXPECT_EQ(a.GetRecordNo(), 4);
       std::string memo, blob;
       EXPECT_EQ(a.GetMemo(fNotiz, memo), 0);
       EXPECT_EQ(a.GetBlob(fBild, blob), 0);
       EXPECT_EQ(memo, "Notiz zwei");
       EXPECT_EQ(blob, std::string("\x07\x00zz", 4));
       // Separate contents: deleting the original leaves the copy's intact.
       ASSERT_EQ(a.GotoRecord(2), 0);
       ASSERT_EQ(a.DeleteRecord(), 0);  // record 4 moves into number 2
       TTdbAccessor b(*x.T, u"t");
       ASSERT_EQ(b.GotoRecord(2), 0);
       EXPECT_EQ(b.GetRecordId(), 4);
       EXPECT_EQ(b.GetMemo(fNotiz, memo), 0);
       EXPECT_EQ(memo, "Notiz zwei");
     }},
    {"Edit and Post move the record to its new place on the index path", 10,
     [](Fixture& x) {
       // Sequence 3 on ByNum is record 2 (Num 30). Posting Num 95 takes 30 out and places 95 after
       // 90, making it ninth, so Next gives 100. Cancel on record 1 leaves both the stored value
       // and the accessor's view at 70.
       TTdbAccessor a(*x.T, u"t");
       a.SetAccess(x.Idx, false);
       ASSERT_EQ(a.GotoSequenceNo(3), 2);  // Num 30
       ASSERT_EQ(a.Edit(), 0);
       EXPECT_EQ(a.EditState(), esEdit);
       EXPECT_EQ(a.WorkRecordNo(), 2);
       ASSERT_EQ(a.WriteInt32(fNum, 95), 0);
       ASSERT_EQ(a.Post(), 0);
       EXPECT_EQ(NumOf(*x.T, 2), 95);
       EXPECT_EQ(a.GetSequenceNo(), 9);
       EXPECT_EQ(a.Next(), 0);
       EXPECT_EQ(x.Num(a), 100);
       EXPECT_EQ(WalkNums(a), (std::vector<int32_t>{10, 20, 40, 50, 60, 70, 80, 90, 95, 100}));
       // Cancel drops the change.
       ASSERT_EQ(a.GotoRecord(1), 0);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.WriteInt32(fNum, 1), 0);
       ASSERT_EQ(a.Cancel(), 0);
       EXPECT_EQ(NumOf(*x.T, 1), 70);
       EXPECT_EQ(x.Num(a), 70);
     }},
    {"ranges bound index walks in both directions and as texts", 10,
     [](Fixture& x) {
       // The bounds are inclusive text keys with ';' as separator, so "30" to "70" gives five
       // records. Sequence numbers count from the range start: 2 is record 10 (Num 40), and 50
       // goes to the last in range, record 1 (Num 70). Record 3 fails IsValidRecord because its
       // Num 100 lies outside.
       TTdbAccessor a(*x.T, u"t");
       a.SetAccess(x.Idx, false);
       const std::u16string lo = u"30", hi = u"70";
       ASSERT_EQ(a.SetRange(static_cast<uint8_t>(x.Idx), &lo, &hi, u';'), 0);
       EXPECT_TRUE(a.HasRange());
       EXPECT_EQ(WalkNums(a), (std::vector<int32_t>{30, 40, 50, 60, 70}));
       EXPECT_EQ(a.GetRecordCount(), 5);
       EXPECT_EQ(a.GotoSequenceNo(2), 10);  // Num 40
       EXPECT_EQ(a.GotoSequenceNo(50), 1);  // Num 70, the last of the range
       ASSERT_EQ(a.GotoRecord(4), 0);       // Num 60
       EXPECT_EQ(a.GetSequenceNo(), 4);
       EXPECT_TRUE(a.IsValidRecord());
       EXPECT_FALSE(a.IsValidRecord(3, nullptr, nullptr));  // Num 100
       a.SetAccess(x.Idx, true);                            // a new path clears the range
       EXPECT_FALSE(a.HasRange());
       // In reverse, the same range walks 70 down to 30, so record 4 (Num 60) is second. A lower
       // bound "95" alone leaves only 100. An upper bound "30" alone, in reverse, walks 30 20 10.
       // A slot one past Idx gives -15.
       ASSERT_EQ(a.SetRange(static_cast<uint8_t>(x.Idx), &lo, &hi, u';'), 0);
       EXPECT_EQ(WalkNums(a), (std::vector<int32_t>{70, 60, 50, 40, 30}));
       ASSERT_EQ(a.GotoRecord(4), 0);
       EXPECT_EQ(a.GetSequenceNo(), 2);
       const std::u16string big = u"95";
       ASSERT_EQ(a.SetRange(static_cast<uint8_t>(x.Idx), &big, nullptr, u';'), 0);
       EXPECT_EQ(WalkNums(a), (std::vector<int32_t>{100}));
       ASSERT_EQ(a.SetRange(static_cast<uint8_t>(x.Idx), nullptr, &lo, u';'), 0);
       EXPECT_EQ(WalkNums(a), (std::vector<int32_t>{30, 20, 10}));
       EXPECT_EQ(a.SetRange(static_cast<uint8_t>(x.Idx + 1), &lo, &hi, u';'), -15);
       // Record order takes record numbers as bounds.
       a.SetAccess(kTdbSortRecordNo, false);
       // On record order the bounds are 4-byte key buffers holding record numbers set by
       // SetDateiVerweis. Passed with kTdbNoIndexNo, bounds 3 and 5 give records 3, 4 and 5 and a
       // count of 3.
       TTdbLongIndexInfo l(4), u(4);
       l.SetDateiVerweis(3);
       u.SetDateiVerweis(5);
       ASSERT_EQ(a.SetRange(kTdbNoIndexNo, l.Data(), u.Data()), 0);
       std::vector<int32_t> recs;
       for (int16_t r = a.First(); r == 0; r = a.Next()) recs.push_back(a.GetRecordNo());
       EXPECT_EQ(recs, (std::vector<int32_t>{3, 4, 5}));
       EXPECT_EQ(a.GetRecordCount(), 3);
     }},
    {"LocateRecord finds a record by its exact key", 10,
     [](Fixture& x) {
       // An exact key that is found returns 1 and moves to record 4 (Num 60), leaving record order
       // as the access type. "65" returns 0 and keeps the position. Slot 40 has no index and gives
       // -95.
       TTdbAccessor a(*x.T, u"t");
       EXPECT_EQ(a.LocateRecord(static_cast<uint8_t>(x.Idx), u"60", u';'), 1);
       EXPECT_EQ(a.GetRecordNo(), 4);
       EXPECT_EQ(a.AccessType(), tatRecordNo);
       EXPECT_EQ(a.LocateRecord(static_cast<uint8_t>(x.Idx), u"65", u';'), 0);
       EXPECT_EQ(a.GetRecordNo(), 4);
       EXPECT_EQ(a.LocateRecord(40, u"60", u';'), -95);
     }},
    {"Push and Pop restore path, range and position; Reset forgets them", 10,
     [](Fixture& x) {
       // Reverse ByNum below "80" walks 80 (record 9), then 70 (record 1), so sequence 2 is record
       // 1. Pop restores what Push saved once; a second Pop finds nothing. Next then continues in
       // reverse to 60. Reset drops the filter, bookmarks, range and path, and returns to BoT.
       TTdbAccessor a(*x.T, u"t");
       a.SetAccess(x.Idx, true);
       const std::u16string hi = u"80";
       ASSERT_EQ(a.SetRange(static_cast<uint8_t>(x.Idx), nullptr, &hi, u';'), 0);
       ASSERT_EQ(a.GotoSequenceNo(2), 1);  // Num 70
       a.Push();
       a.SetAccess(kTdbSortRecordNo, false);
       ASSERT_EQ(a.Last(), 0);
       EXPECT_TRUE(a.Pop());
       EXPECT_FALSE(a.Pop());
       EXPECT_EQ(a.AccessId(), x.Idx);
       EXPECT_TRUE(a.Reverse());
       EXPECT_EQ(a.GetRecordNo(), 1);
       EXPECT_EQ(a.CurrentSequenceNo(), 2);
       EXPECT_EQ(a.Next(), 0);
       EXPECT_EQ(x.Num(a), 60);
       a.SetFilter(std::make_unique<TestCondition>(a, [](TTdbAccessor&) { return true; }));
       a.Bookmarks().Append(1);
       a.Reset();
       EXPECT_EQ(a.AccessType(), tatRecordNo);
       EXPECT_EQ(a.GetRecordNo(), kTdbBoT);
       EXPECT_FALSE(a.HasRange());
       EXPECT_EQ(a.Filter(), nullptr);
       EXPECT_EQ(a.Bookmarks().Count(), 0);
     }},
    {"TakeOver copies the position; tomMove takes the bookmarks, tomCopy copies them", 10,
     [](Fixture& x) {
       // a walks bookmarks 9 3 5 and sits on 3 at sequence 2. tomIgnore gives b only the position,
       // on record order, where record 3 is third. tomCopy also gives c the bookmark path, so Next
       // reaches 5 while a keeps its three entries. tomMove empties a's list into b, whose Prior
       // reaches 9.
       TTdbAccessor a(*x.T, u"t"), b(*x.T, u"t"), c(*x.T, u"t");
       for (int32_t r : {9, 3, 5}) a.Bookmarks().Append(r);
       a.SetAccess(kTdbSortBookmarks, false);
       ASSERT_EQ(a.GotoSequenceNo(2), 3);
       EXPECT_EQ(b.TakeOver(a, tomIgnore), 0);
       EXPECT_EQ(b.GetRecordNo(), 3);
       EXPECT_EQ(b.AccessType(), tatRecordNo);
       EXPECT_EQ(b.GetSequenceNo(), 3);  // its own path's ordinal, not a's 2
       EXPECT_EQ(x.Num(b), NumFor(3));
       EXPECT_EQ(c.TakeOver(a, tomCopy), 0);
       EXPECT_EQ(c.AccessType(), tatBookmarks);
       EXPECT_EQ(c.Next(), 0);
       EXPECT_EQ(c.GetRecordNo(), 5);
       EXPECT_EQ(a.Bookmarks().Count(), 3);
       EXPECT_EQ(b.TakeOver(a, tomMove), 0);
       EXPECT_EQ(b.Bookmarks().Items(), (std::vector<int32_t>{9, 3, 5}));
       EXPECT_EQ(a.Bookmarks().Count(), 0);
       EXPECT_EQ(b.Prior(), 0);
       EXPECT_EQ(b.GetRecordNo(), 9);
     }},
    {"record sets: append by a condition on its best index, intersect, remove, sort", 10,
     [](Fixture& x) {
       // Without a best index, the condition is evaluated on all 10 records in record order. It
       // collects those with Num of at least 50: 1(70), 3(100), 4(60), 6(90), 7(50), 9(80).
       TTdbAccessor a(*x.T, u"t"), ref(*x.T, u"t");
       TestCondition big(a, [](TTdbAccessor& A) { return A.GetLongValue(fNum) >= 50; });
       TTdbBookmarkList set;
       ASSERT_EQ(a.AppendBookmarks(big, nullptr, set), 0);
       EXPECT_EQ(set.Items(), (std::vector<int32_t>{1, 3, 4, 6, 7, 9}));
       EXPECT_EQ(big.Evaluations, 10);
       EXPECT_EQ(a.AccessType(), tatRecordNo);
       // With an index range named by the condition only the range is read,
       // in index order; the reference accessor's view limits the records.
       TTdbLongIndexInfo lo(x.T->IndexFile(x.Idx)->IndSize());
       const std::u16string fifty = u"50";
       ref.SetAccess(x.Idx, false);
       ASSERT_EQ(ref.SetRange(static_cast<uint8_t>(x.Idx), &fifty, nullptr, u';'), 0);
       TTdbLongIndexInfo refLo(lo.Size()), refHi(lo.Size());
       ref.GetRange(refLo, refHi);
       // With BestIndex set, only entries from Num 50 up are read, giving 6 evaluations. Of those,
       // only records on ref's bookmark list (6 and 1) are kept, in index order: 1 (70), then 6
       // (90).
       big.BestIndex = x.Idx;
       big.BestLower.assign(refLo.Data(), refLo.Data() + refLo.Size());
       big.Evaluations = 0;
       ref.Bookmarks().Clear();
       for (int32_t r : {6, 1}) ref.Bookmarks().Append(r);
       ref.SetAccess(kTdbSortBookmarks, false);
       set.Clear();
       ASSERT_EQ(a.AppendBookmarks(big, &ref, set), 0);
       EXPECT_EQ(big.Evaluations, 6);
       EXPECT_EQ(set.Items(), (std::vector<int32_t>{1, 6}));  // Num 70 then 90
       // After appending 2, 4 and 8, intersecting keeps entries that satisfy the condition, in
       // list order: 1, 6, 4. Records 2 (Num 30) and 8 (Num 10) drop out. RemoveBookmarks then
       // removes the odd numbers, leaving 6 and 4.
       for (int32_t r : {2, 4, 8}) set.Append(r);
       ASSERT_EQ(a.IntersectBookmarks(big, set), 0);
       EXPECT_EQ(set.Items(), (std::vector<int32_t>{1, 6, 4}));
       TestCondition odd(a, [](TTdbAccessor& A) { return A.GetRecordNo() % 2 == 1; });
       ASSERT_EQ(a.RemoveBookmarks(odd, set), 0);
       EXPECT_EQ(set.Items(), (std::vector<int32_t>{6, 4}));
       // The list 6 4 10 3 8 ascending by Num gives 8 10 4 6 3. An empty column name sorts by
       // record number instead.
       a.Bookmarks().CopyFrom(set);
       for (int32_t r : {10, 3, 8}) a.Bookmarks().Append(r);
       ASSERT_EQ(a.SortBookmarks(u"Num"), 0);  // 90 60 40 100 10
       EXPECT_EQ(a.Bookmarks().Items(), (std::vector<int32_t>{8, 10, 4, 6, 3}));
       ASSERT_EQ(a.SortBookmarks(u""), 0);
       EXPECT_EQ(a.Bookmarks().Items(), (std::vector<int32_t>{3, 4, 6, 8, 10}));
     }},
    {"FindFirstCommonRecord walks the other accessor and moves only when asked", 10,
     [](Fixture& x) {
       // mine walks bookmarks 7 2 9 from 7, and other walks ByNum from record 8. The first record
       // in other's walk that is also on mine's path is 2. With false the call is true but mine
       // stays on 7. With true it moves to 2, its second bookmark. Once the list is emptied and
       // BookmarksChanged is called, nothing is found.
       TTdbAccessor mine(*x.T, u"t"), other(*x.T, u"t");
       for (int32_t r : {7, 2, 9}) mine.Bookmarks().Append(r);
       mine.SetAccess(kTdbSortBookmarks, false);
       ASSERT_EQ(mine.GotoSequenceNo(1), 7);
       other.SetAccess(x.Idx, false);  // 10(8) 20(5) 30(2) ...
       EXPECT_TRUE(mine.FindFirstCommonRecord(other, false));
       EXPECT_EQ(mine.GetRecordNo(), 7);
       EXPECT_TRUE(mine.FindFirstCommonRecord(other, true));
       EXPECT_EQ(mine.GetRecordNo(), 2);
       EXPECT_EQ(mine.GetSequenceNo(), 2);
       mine.Bookmarks().Clear();
       mine.BookmarksChanged();
       EXPECT_FALSE(mine.FindFirstCommonRecord(other, true));
     }},
    {"a path on a slot without an index raises 95 and keeps the old path", 3,
     [](Fixture& x) {
       // Slot 40 makes SetAccess throw ETdbEngine with code 95 instead of returning a code. The
       // ByNum path stays, and First still works.
       TTdbAccessor a(*x.T, u"t");
       a.SetAccess(x.Idx, false);
       try {
         a.SetAccess(40, false);
         ADD_FAILURE() << "no exception";
       } catch (const ETdbEngine& e) {
         EXPECT_EQ(e.FCode, 95);
       }
       EXPECT_EQ(a.AccessId(), x.Idx);
       EXPECT_EQ(a.First(), 0);
     }},
    {"a Post that fails keeps the edit, so that it can be posted again", 3,
     [](Fixture& x) {
       // The accessor may leave the work record while editing, but Post then gives -19 and keeps
       // the edit on record 2. Back there it shows the unposted 7, and a second Post stores it.
       TTdbAccessor a(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(2), 0);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.WriteInt32(fNum, 7), 0);
       ASSERT_EQ(a.GotoRecord(3), 0);
       EXPECT_EQ(a.Post(), -19);
       EXPECT_EQ(a.EditState(), esEdit);
       EXPECT_EQ(a.WorkRecordNo(), 2);
       ASSERT_EQ(a.GotoRecord(2), 0);
       EXPECT_EQ(x.Num(a), 7);  // the work record
       EXPECT_EQ(a.Post(), 0);
       EXPECT_EQ(NumOf(*x.T, 2), 7);
     }},
    {"a record deleted while edited is not overwritten by the Post; a moved one is followed", 10,
     [](Fixture& x) {
       // b deletes record 3 while a edits it, and record 10 moves into number 3. a's Post gives
       // -19, so record 3 keeps record 10's Num 40 rather than 1. Later, a edits record 9, the
       // last of nine. When b deletes 5, record 9 moves into 5, the work record follows, and the
       // Post lands there.
       TTdbAccessor a(*x.T, u"t"), b(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(3), 0);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.WriteInt32(fNum, 1), 0);
       ASSERT_EQ(b.GotoRecord(3), 0);
       ASSERT_EQ(b.DeleteRecord(), 0);  // record 10 moves into number 3
       EXPECT_EQ(a.Post(), -19);
       EXPECT_EQ(NumOf(*x.T, 3), NumFor(10));
       EXPECT_EQ(a.Cancel(), 0);
       // Editing the last record while another is deleted: the edit follows
       // it to its new number.
       ASSERT_EQ(a.GotoRecord(9), 0);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.WriteInt32(fNum, 2), 0);
       ASSERT_EQ(b.GotoRecord(5), 0);
       ASSERT_EQ(b.DeleteRecord(), 0);  // record 9 moves into number 5
       EXPECT_EQ(a.WorkRecordNo(), 5);
       EXPECT_EQ(a.Post(), 0);
       EXPECT_EQ(NumOf(*x.T, 5), 2);
       EXPECT_EQ(x.T->RecordCount(), 8);
     }},
    {"values go in as text or converted values and come out the same", 2,
     [](Fixture& x) {
       // SetAsStringW needs Edit and gives -55 for text that does not convert to Num. SetValue
       // with a wide-string type converts "123" to the integer 123, and GetValue with that type
       // converts it back to text.
       TTdbAccessor a(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(1), 0);
       const std::u16string name = u"M\u00fcller";
       EXPECT_EQ(a.SetAsStringW(fName, &name), -19);  // not editing
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.SetAsStringW(fName, &name), 0);
       const std::u16string notANumber = u"zwölf";
       EXPECT_EQ(a.SetAsStringW(fNum, &notANumber), -55);
       TTdbDataValue v;
       const TTdbDataType& text = *TTdbDataType::GetDataType(tctWideString, false, 40, 6);
       text.SetWideString(v, u"123");
       ASSERT_EQ(a.SetValue(fNum, v, text), 0);
       ASSERT_EQ(a.Post(), 0);
       std::u16string s;
       EXPECT_TRUE(a.GetAsString(fName, s));
       EXPECT_EQ(s, name);
       EXPECT_EQ(a.GetLongValue(fNum), 123);
       TTdbDataValue got;
       EXPECT_TRUE(a.GetValue(fNum, got, &text));
       EXPECT_EQ(text.GetWideString(got), u"123");
       int32_t id = 0;
       EXPECT_TRUE(a.ReadInt32(fId, id));
       EXPECT_EQ(id, 1);
       // GetFieldValue gives a value for Num and null for fNotiz here. GetRecord copies the raw
       // buffer, sized by RecordSize, and the table reads id 1 from it.
       ASSERT_NE(a.GetFieldValue(fNum), nullptr);
       EXPECT_EQ(a.GetFieldValue(fNotiz), nullptr);
       std::vector<uint8_t> rec(static_cast<size_t>(x.T->RecordSize()));
       EXPECT_EQ(a.GetRecord(rec.data()), 0);
       EXPECT_EQ(x.T->GetRecordId(rec.data()), 1);
     }},
    {"copies of a record get memo and blob contents of their own", 2,
     [](Fixture& x) {
       // WriteTo(0) stores a copy of record 1 as a new record and returns its number, 3.
       // WriteTo(2) overwrites record 2 and returns 0. AssignRecordFrom copies a's record into b's
       // append, which becomes record 4.
       TTdbAccessor a(*x.T, u"t"), b(*x.T, u"t");
       ASSERT_EQ(a.GotoRecord(1), 0);
       ASSERT_EQ(a.Edit(), 0);
       ASSERT_EQ(a.SetMemo(fNotiz, "eins"), 0);
       ASSERT_EQ(a.Post(), 0);
       EXPECT_EQ(a.WriteTo(0), 3);  // a copy of record 1 as record 3
       EXPECT_EQ(a.WriteTo(2), 0);  // and over record 2
       ASSERT_EQ(b.Append(), 0);
       ASSERT_EQ(b.AssignRecordFrom(a, false), 0);
       ASSERT_EQ(b.Post(), 0);
       EXPECT_EQ(b.GetRecordNo(), 4);
       EXPECT_EQ(b.GetRecordId(), 3);  // its own id
       EXPECT_EQ(x.Num(b), NumFor(1));
       // Deleting the original frees only its own blocks, which the next
       // content takes.
       ASSERT_EQ(a.DeleteRecord(), 0);  // record 4 moves into number 1
       // The new memo "fremd" reuses only the blocks the deleted record freed, so records 1 to 3
       // all still read "eins".
       ASSERT_EQ(a.Append(), 0);
       ASSERT_EQ(a.SetMemo(fNotiz, "fremd"), 0);
       ASSERT_EQ(a.Post(), 0);
       std::string memo;
       for (int32_t r = 1; r <= 3; ++r) {
         SCOPED_TRACE(r);
         ASSERT_EQ(b.GotoRecord(r), 0);
         EXPECT_EQ(b.GetMemo(fNotiz, memo), 0);
         EXPECT_EQ(memo, "eins");
       }
       ASSERT_EQ(b.GotoRecord(2), 0);
       EXPECT_EQ(b.GetRecordId(), 1);  // replaced as a whole, id included
       EXPECT_EQ(x.Num(b), NumFor(1));
     }},
    {"Edit needs the write right and a record", 3,
     [](Fixture& x) {
       // Edit gives -19 at BoT. After SetRights(0x0001), Edit on a record gives -160 and the state
       // stays browse.
       TTdbAccessor a(*x.T, u"t");
       EXPECT_EQ(a.Edit(), -19);  // at BoT
       x.T->SetRights(0x0001);
       ASSERT_EQ(a.GotoRecord(1), 0);
       EXPECT_EQ(a.Edit(), -160);
       EXPECT_EQ(a.EditState(), esBrowse);
     }},
};

// Each case gets its own Fixture, with its own folder and table, so no case sees another's
// records, rights or contents. SCOPED_TRACE tags failures with the case name.
TEST(Accessor, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    Fixture x(c.Records);
    c.Run(x);
  }
}

// --- the bookmark list

// Over a B+ data file record numbers are record ids: moves in record order
// step over the gaps deletes leave, and a record numbered above the count is
// reached, edited and deleted like any other.
TEST(Accessor, RecordOrderOverABPlusDataFileStepsOverGaps) {
  // Create(true) gives a table whose data file can delete. Records Num 10 to 80 get numbers 1 to
  // 8. Deleting 2, 3 and 7 leaves gaps that walks step over both ways, and the count becomes 5.
  Folder f;
  auto t = f.Create(true);
  ASSERT_TRUE(t->DataFile()->CanDelete());
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(AddRecord(*t, i * 10), i);
  std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
  for (int32_t no : {2, 3, 7}) ASSERT_EQ(t->DeleteRecord(rec.data(), no), 0);
  TTdbAccessor a(*t, u"t");
  std::vector<int32_t> nos;
  for (int16_t r = a.First(); r == 0 && nos.size() < 100; r = a.Next())
    nos.push_back(a.GetRecordNo());
  EXPECT_EQ(nos, (std::vector<int32_t>{1, 4, 5, 6, 8}));
  nos.clear();
  for (int16_t r = a.Last(); r == 0 && nos.size() < 100; r = a.Prior())
    nos.push_back(a.GetRecordNo());
  EXPECT_EQ(nos, (std::vector<int32_t>{8, 6, 5, 4, 1}));
  EXPECT_EQ(a.GetRecordCount(), 5);
  // Positions in record order count records, not numbers.
  const int32_t ids[] = {1, 4, 5, 6, 8};
  // GotoSequenceNo(seq) reaches the seq-th surviving record, for example 3 goes to record 5, and
  // GotoRecord on that number gives seq back. Sequence 6 is past the five records and gives a
  // negative result.
  for (int32_t seq = 1; seq <= 5; ++seq) {
    ASSERT_EQ(a.GotoSequenceNo(seq), ids[seq - 1]) << seq;
    EXPECT_EQ(a.GetRecordNo(), ids[seq - 1]) << seq;
    ASSERT_EQ(a.GotoRecord(ids[seq - 1]), 0);
    EXPECT_EQ(a.GetSequenceNo(), seq) << ids[seq - 1];
  }
  EXPECT_LT(a.GotoSequenceNo(6), 0);
  ASSERT_EQ(a.GotoRecord(8), 0);
  EXPECT_EQ(a.GetLongValue(fNum), 80);
  // Beyond the last id there is no record; a gap is found missing on reading.
  EXPECT_NE(a.GotoRecord(9), 0);
  // Deleting record 8 through the table leaves record 6 at its number with Num 60. The Fixture
  // tables above instead move the last record into the freed number. The count drops to 4.
  EXPECT_EQ(NumOf(*t, 8), 80);
  ASSERT_EQ(t->DeleteRecord(rec.data(), 8), 0);
  EXPECT_EQ(NumOf(*t, 6), 60);
  EXPECT_EQ(t->RecordCount(), 4);
}

TEST(BookmarkList, HolesTrimSearchAndSequence) {
  // Append(0) is ignored, so there are five entries in an initial 1024 slots. Delete(3) leaves a
  // hole in slot 1 (Size 5, Count 4), and deleting the absent 42 changes nothing. Find(9) gives
  // slot 2, FindSequence(9) gives 1, and SlotOfSequence(2) gives slot 2. FindNext and FindPrev
  // skip the hole.
  TTdbBookmarkList l;
  for (int32_t r : {5, 3, 9, 7, 1}) l.Append(r);
  l.Append(0);  // not a record
  EXPECT_EQ(l.Count(), 5);
  EXPECT_EQ(l.Capacity(), 1024);
  l.Delete(3);
  l.Delete(42);
  EXPECT_EQ(l.Size(), 5);
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l.Find(9), 2);
  EXPECT_EQ(l.Find(3), -1);
  EXPECT_EQ(l.Find(0), -1);
  EXPECT_EQ(l.FindSequence(9), 1);
  EXPECT_EQ(l.FindSequence(3), -1);
  EXPECT_EQ(l.SlotOfSequence(2), 2);
  EXPECT_EQ(l.FindNext(0), 2);
  EXPECT_EQ(l.FindPrev(2), 0);
  // Emptying slots 4 and 3 leaves trailing holes, which are trimmed, so Size is 3 and the last
  // live slot is 2. Flip removes 9, which is present, and adds 4, which is not, leaving 5 4.
  l.DeleteAt(4);
  l.DeleteAt(3);  // trailing holes go
  EXPECT_EQ(l.Size(), 3);
  EXPECT_EQ(l.FindLast(), 2);
  l.Flip(9);
  l.Flip(4);
  EXPECT_EQ(l.Items(), (std::vector<int32_t>{5, 4}));
  // InsertAt(1, 8) shifts 4 right, and a slot past the end (99) appends. SetItem with -1 turns
  // slot 0 into a hole. Sort orders the list and drops holes. WriteTo writes 4-byte values low
  // byte first, so 4 and 8 appear at offsets 4 and 8.
  l.InsertAt(1, 8);
  l.InsertAt(99, 2);
  EXPECT_EQ(l.Items(), (std::vector<int32_t>{5, 8, 4, 2}));
  l.SetItem(0, -1);
  EXPECT_EQ(l.Count(), 3);
  l.Sort();
  EXPECT_EQ(l.Size(), 3);
  EXPECT_EQ(l.Items(), (std::vector<int32_t>{2, 4, 8}));
  uint8_t out[12];
  EXPECT_EQ(l.WriteTo(out), 3);
  EXPECT_EQ(out[4], 4);
  EXPECT_EQ(out[8], 8);
}

TEST(BookmarkList, GrowsByDoublingAndConvertsBitArrays) {
  // 2500 appends double the capacity from 1024 to 4096. Bits are read low bit first, with bit k of
  // the array standing for record k + 1. 0b00100101 sets bits 0, 2 and 5, giving records 1, 3 and
  // 6, and the second byte's bit 7 gives 16. Reading only 8 bits drops 16. CopyFrom gives a list
  // that Clear on the source leaves intact, and FindFirst on an empty list gives -1.
  TTdbBookmarkList l;
  for (int32_t r = 1; r <= 2500; ++r) l.Append(r);
  EXPECT_EQ(l.Capacity(), 4096);
  EXPECT_EQ(l.Count(), 2500);
  const uint8_t bits[2] = {0b00100101, 0b10000000};  // records 1, 3, 6, 16
  l.IntersectWithBitArray(bits, 16);
  EXPECT_EQ(l.Items(), (std::vector<int32_t>{1, 3, 6, 16}));
  l.CopyFromBitArray(bits, 8);
  EXPECT_EQ(l.Items(), (std::vector<int32_t>{1, 3, 6}));
  TTdbBookmarkList copy;
  copy.CopyFrom(l);
  l.Clear();
  EXPECT_EQ(copy.Items(), (std::vector<int32_t>{1, 3, 6}));
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.FindFirst(), -1);
}

}  // namespace

namespace {

TEST(Accessor, WideMemoTravelsAsLittleEndianBytes) {
  // A hand-built level-6 table has a record-id column and a wide memo column, which the blob calls
  // address as columns 1 and 2. If NewFile fails, the folder's last error message is printed.
  Folder f;
  auto t = std::make_unique<TTdbBaseTable>(f.Session);
  t->SetFileSystem(&f.Fs);
  t->SetFileName(f.Path());
  t->SetLevel(6);
  t->ColumnDefs().Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  t->ColumnDefs().Add(CreateStringColumnDef(u"Text", tctWideMemo, INT32_MAX, false, u"", 6, 0));
  ASSERT_EQ(t->NewFile(&f.Fs, {}, {}, {}), 0) << plat::ToUtf8(f.Err.FLastErrorMsg);
  TTdbAccessor a(*t, u"t");
  ASSERT_EQ(a.Append(), 0);
  // "Aß€" written in three odd-sized chunks.
  const uint8_t bytes[] = {0x41, 0x00, 0xDF, 0x00, 0xAC, 0x20};
  // The six bytes are UTF-16 units, low byte first: 0x0041, 0x00DF, 0x20AC. The chunks cover
  // offsets 0, 1 to 3, and 4 to 5. SetBlob on column 1, the record id, gives -168.
  ASSERT_EQ(a.InitSetBlob(2, 6), 0);
  EXPECT_EQ(a.SetBlobChunk(0, 1, bytes), 0);
  EXPECT_EQ(a.SetBlobChunk(1, 3, bytes + 1), 0);
  EXPECT_EQ(a.SetBlobChunk(4, 2, bytes + 4), 0);
  a.DoneSetBlob();
  EXPECT_EQ(a.SetBlob(1, "x"), -168);
  ASSERT_EQ(a.Post(), 0);
  // GetWideMemo decodes the bytes back to the three characters. InitGetBlob reports 6 bytes and
  // type 0. A 10-byte request from offset 3 returns the 3 bytes left, the first being the high
  // byte of 0x00DF.
  TTdbAccessor b(*t, u"t");
  ASSERT_EQ(b.First(), 0);
  std::u16string text;
  EXPECT_EQ(b.GetWideMemo(2, text), 0);
  EXPECT_EQ(text, u"A\u00df\u20ac");
  int32_t type = -1;
  EXPECT_EQ(b.InitGetBlob(2, type), 6);
  EXPECT_EQ(type, 0);
  uint8_t out[6] = {};
  EXPECT_EQ(b.GetBlobChunk(3, 10, out), 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x00, 0xAC, 0x20}));
  b.DoneGetBlob();
}

}  // namespace
