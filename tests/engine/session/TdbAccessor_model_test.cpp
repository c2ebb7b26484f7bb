// Random moves of one accessor on every access path, with records appended
// and deleted meanwhile through a second accessor, checked after every step
// against a model of the expected position and sequence number.
//
// TDB_MODEL_ROUNDS (environment) sets the number of rounds; the default run
// takes a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/session/TdbAccessor.h"
#include "tests/engine/session/AccessorFixture.h"

using namespace tdb;
using namespace acc;

namespace {

// The three kinds of access path a round puts accessor a on: record-number order, the ByNum index
// (optionally limited to a range of Num), or the accessor's own bookmark list.
enum class PathKind { Records, Index, Bookmarks };

// One round's path. Text() labels the trace, e.g. "index reverse range 3..10".
struct Path {
  PathKind Kind = PathKind::Records;
  bool Reverse = false;
  bool Ranged = false;  // index paths only
  // Inclusive bounds on Num, read by InRange only while Ranged is set.
  int32_t Lo = 0, Hi = 0;
  std::string Text() const {
    std::ostringstream s;
    s << (Kind == PathKind::Records ? "records"
          : Kind == PathKind::Index ? "index"
                                    : "bookmarks")
      << (Reverse ? " reverse" : "");
    if (Ranged) s << " range " << Lo << ".." << Hi;
    return s.str();
  }
};

// The table's content (Num by record number), the accessor's bookmarks and
// its expected position.
struct Model {
  // Num of record r at Nums[r - 1]. Record numbers stay dense from 1 because Delete moves the last
  // record into the gap.
  std::vector<int32_t> Nums;
  // Record numbers in the accessor's bookmark order, usually only some of the records.
  std::vector<int32_t> Bookmarks;
  Path P;
  // The record the accessor should be on, or kTdbBoT before the first move and after the path
  // empties.
  int32_t Cur = kTdbBoT;

  int32_t Count() const { return static_cast<int32_t>(Nums.size()); }
  // Index order is by Num, with the record number breaking ties. For example, Nums {4, 2, 4} gives
  // the order 2, 1, 3.
  bool IndexLess(int32_t A, int32_t B) const {
    return Nums[A - 1] != Nums[B - 1] ? Nums[A - 1] < Nums[B - 1] : A < B;
  }
  // Both bounds count as inside. Without a range every record is inside.
  bool InRange(int32_t R) const {
    return !P.Ranged || (Nums[R - 1] >= P.Lo && Nums[R - 1] <= P.Hi);
  }
  // The records of the path in path order.
  std::vector<int32_t> Order() const {
    std::vector<int32_t> out;
    if (P.Kind == PathKind::Bookmarks) {
      // The bookmark path ignores the range and keeps the list's order as it is.
      out = Bookmarks;
    } else {
      // The record path takes every record. The index path takes only those inside the range, then
      // sorts them by IndexLess.
      for (int32_t r = 1; r <= Count(); ++r)
        if (P.Kind == PathKind::Records || InRange(r)) out.push_back(r);
      if (P.Kind == PathKind::Index)
        std::sort(out.begin(), out.end(), [&](int32_t a, int32_t b) { return IndexLess(a, b); });
    }
    // Reversal comes after sorting, so a reverse index path starts at the largest Num and, among
    // equal Nums, the highest record number.
    if (P.Reverse) std::reverse(out.begin(), out.end());
    return out;
  }
  int32_t SeqOf(int32_t R) const {
    const std::vector<int32_t> o = Order();
    const auto it = std::find(o.begin(), o.end(), R);
    // The 1-based position along the path, or kTdbSeqNone when R is not on it (outside the range,
    // or not bookmarked).
    return it == o.end() ? kTdbSeqNone : static_cast<int32_t>(it - o.begin()) + 1;
  }

  // The moves; each gives the expected result and updates Cur.
  int16_t First() {
    const auto o = Order();
    Cur = o.empty() ? kTdbBoT : o.front();
    // On an empty path the move fails with -19 and the position falls back to BoT.
    return o.empty() ? -19 : 0;
  }
  int16_t Last() {
    const auto o = Order();
    Cur = o.empty() ? kTdbBoT : o.back();
    return o.empty() ? -19 : 0;
  }
  int16_t Step(bool Forward) {
    const auto o = Order();
    // From BoT only a forward step succeeds, and it lands on the path's first record. Prior fails
    // and Cur stays at BoT.
    if (Cur == kTdbBoT) {
      if (!Forward || o.empty()) return -19;
      Cur = o.front();
      return 0;
    }
    const auto it = std::find(o.begin(), o.end(), Cur);
    const int64_t i = (it - o.begin()) + (Forward ? 1 : -1);
    // A step past either end fails and leaves Cur where it was.
    if (i < 0 || i >= static_cast<int64_t>(o.size())) return -19;
    Cur = o[static_cast<size_t>(i)];
    return 0;
  }
  int16_t MoveBy(int32_t Delta) {
    // MoveBy 0 does not move. It fails only when there is no current record.
    if (Delta == 0) return Cur == kTdbBoT ? -19 : 0;
    for (int32_t i = 0; i < std::abs(Delta); ++i)
      if (Step(Delta > 0) < 0) return -19;
    return 0;
  }
  // Result: the record reached or -19.
  int32_t GotoSequenceNo(int32_t S) {
    const auto o = Order();
    const int32_t n = static_cast<int32_t>(o.size());
    // On the index path the sequence number is clamped. With n = 4, S = 7 goes to the last record
    // and S = -1 to the first. An empty path fails through First or Last.
    if (P.Kind == PathKind::Index) {
      if (S <= 1) return First() < 0 ? -19 : Cur;
      if (S >= n) return Last() < 0 ? -19 : Cur;
      return Cur = o[static_cast<size_t>(S - 1)];
    }
    // Only the record path treats -1 as a move back to BoT, and the result is kTdbBoT itself.
    if (P.Kind == PathKind::Records && S == -1) {
      Cur = kTdbBoT;
      return kTdbBoT;
    }
    // The other paths fail without moving when S lies outside 1..n, so S = 0 fails on a bookmark
    // path.
    if (S < 1 || S > n) return -19;
    return Cur = o[static_cast<size_t>(S - 1)];
  }

  // Record N deleted; the last record moves into number N.
  void Delete(int32_t N) {
    const int32_t m = Count();
    // Taken before the change, so the Bookmarks case can find the deleted record's neighbours
    // along the old path.
    const std::vector<int32_t> before = Order();
    const int32_t oldNum = Nums[N - 1];
    // Mirrors the table's swap-remove. Nums {10, 20, 30, 40} with record 2 deleted becomes {10,
    // 40, 30}: old record 4 is now record 2.
    Nums[N - 1] = Nums[m - 1];
    Nums.pop_back();
    const int32_t count = Count();
    // Maps an old record number to its new one: only the former last record m changes, to N.
    auto renumber = [&](int32_t R) { return R == m ? N : R; };
    if (Cur == N) {
      switch (P.Kind) {
        case PathKind::Records:
          // On the record path the position stays at N, which now holds the moved record. If N was
          // the last, it falls back to the new last: count 4, delete 4 gives 3.
          if (count < 1)
            Cur = kTdbBoT;
          else if (N > count)
            Cur = count;
          break;
        case PathKind::Bookmarks: {
          const auto it = std::find(before.begin(), before.end(), N);
          const size_t i = static_cast<size_t>(it - before.begin());
          // The next bookmark along the old path, else the previous one, else BoT. The result is
          // renumbered in case it was the moved last record.
          if (i + 1 < before.size())
            Cur = renumber(before[i + 1]);
          else if (i > 0)
            Cur = renumber(before[i - 1]);
          else
            Cur = kTdbBoT;
          break;
        }
        case PathKind::Index: {
          // The entry that follows the deleted one (OldNum, N) along the
          // path, in the new state; else the path's last.
          const auto after = Order();
          int32_t found = kTdbBoT;
          for (int32_t r : after) {
            // Compares each remaining entry with the deleted entry's key (oldNum, N). Because the
            // moved record now sits at N, an equal Num at r == N counts as beyond.
            const bool beyond = Nums[r - 1] != oldNum ? Nums[r - 1] > oldNum : r >= N;
            // On a reverse path, the first entry not beyond the key is the one that follows along
            // the path.
            if (P.Reverse ? !beyond : beyond) {
              found = r;
              break;
            }
          }
          // If nothing follows, the position goes to the path's last entry, or to BoT when the
          // path is empty.
          Cur = found != kTdbBoT ? found : (after.empty() ? kTdbBoT : after.back());
          break;
        }
      }
    } else if (Cur == m) {
      // The accessor stays on the moved record under its new number.
      Cur = N;
    }
    // The deleted record's bookmark goes, and the former last record's bookmark is renumbered to
    // N. This is the list the bookmark check compares with.
    auto b = std::find(Bookmarks.begin(), Bookmarks.end(), N);
    if (b != Bookmarks.end()) Bookmarks.erase(b);
    for (int32_t& r : Bookmarks)
      if (r == m) r = N;
  }
};

// One seeded round: a fresh table with the ByNum index, accessor a on the chosen path and accessor
// b for appends and deletes, with the Model tracking both.
struct Runner {
  Folder F;
  std::unique_ptr<TTdbBaseTable> T;
  int16_t Idx = -1;
  std::mt19937 Rnd;
  Model M;

  explicit Runner(uint32_t Seed) : Rnd(Seed) {
    T = F.Create();
    Idx = ByNum(*T);
  }
  // A value in [0, N), or 0 for any N up to 0.
  int32_t Below(int32_t N) { return N <= 0 ? 0 : static_cast<int32_t>(Rnd() % N); }

  void Append(TTdbAccessor& B) {
    // Num values 0..29 give many duplicates, which exercises the tie-breaking by record number.
    const int32_t num = Below(30);
    ASSERT_EQ(B.Append(), 0);
    ASSERT_EQ(B.WriteInt32(fNum, num), 0);
    ASSERT_EQ(B.Post(), 0);
    M.Nums.push_back(num);
    // An appended record must get the next record number, which equals the new count.
    ASSERT_EQ(B.GetRecordNo(), M.Count());
  }

  void Round(int Steps) {
    TTdbAccessor a(*T, u"a"), b(*T, u"b");
    // Each round starts with between 5 and 44 records.
    const int initial = 5 + Below(40);
    for (int i = 0; i < initial; ++i) Append(b);
    // The path.
    Path& p = M.P;
    p.Kind = static_cast<PathKind>(Below(3));
    p.Reverse = Below(2) == 1;
    if (p.Kind == PathKind::Index) {
      a.SetAccess(Idx, p.Reverse);
      // Ranged is drawn and stored in the same step. Lo falls in 0..24 and Hi in Lo..Lo+14, both
      // handed to SetRange as decimal text.
      if ((p.Ranged = Below(2) == 1)) {
        p.Lo = Below(25);
        p.Hi = p.Lo + Below(15);
        const std::u16string lo = plat::FromUtf8(std::to_string(p.Lo));
        const std::u16string hi = plat::FromUtf8(std::to_string(p.Hi));
        ASSERT_EQ(a.SetRange(static_cast<uint8_t>(Idx), &lo, &hi, u';'), 0);
      }
    } else if (p.Kind == PathKind::Bookmarks) {
      for (int32_t r = 1; r <= M.Count(); ++r)
        if (Below(3) > 0) M.Bookmarks.push_back(r);
      std::shuffle(M.Bookmarks.begin(), M.Bookmarks.end(), Rnd);
      for (int32_t r : M.Bookmarks) a.Bookmarks().Append(r);
      a.SetAccess(kTdbSortBookmarks, p.Reverse);
    } else {
      a.SetAccess(kTdbSortRecordNo, p.Reverse);
    }
    SCOPED_TRACE(p.Text());
    // A fresh accessor starts at BoT on every path.
    ASSERT_EQ(a.GetRecordNo(), kTdbBoT);

    for (int step = 0; step < Steps; ++step) {
      std::ostringstream what;
      int32_t got = 0, want = 0;
      // Of the 12 draws, Next, append and delete (values 10 and 11) each take two. Every other
      // move takes one.
      switch (Below(12)) {
        case 0:
          what << "First";
          got = a.First(), want = M.First();
          break;
        case 1:
          what << "Last";
          got = a.Last(), want = M.Last();
          break;
        case 2:
        case 3:
          what << "Next";
          got = a.Next(), want = M.Step(true);
          break;
        case 4:
          what << "Prior";
          got = a.Prior(), want = M.Step(false);
          break;
        case 5: {
          const int32_t d = Below(11) - 5;
          what << "MoveBy " << d;
          got = a.MoveBy(d), want = M.MoveBy(d);
          break;
        }
        case 6: {
          // Draws from -1 up to size + 2, so both ends, the clamping on the index path and the BoT
          // case on the record path all occur.
          const int32_t s = Below(static_cast<int32_t>(M.Order().size()) + 4) - 1;
          what << "GotoSequenceNo " << s;
          got = a.GotoSequenceNo(s), want = M.GotoSequenceNo(s);
          break;
        }
        case 7: {
          const auto o = M.Order();
          // A skipped step runs no checks. This happens when there is no record to go to, or none
          // to delete.
          if (o.empty()) continue;
          const int32_t r = o[static_cast<size_t>(Below(static_cast<int32_t>(o.size())))];
          what << "GotoRecord " << r;
          got = a.GotoRecord(r), want = 0;
          // GotoRecord to a record on the path must succeed, and it makes that record current.
          M.Cur = r;
          break;
        }
        case 8:
        case 9:
          what << "append";
          Append(b);
          break;
        default: {
          if (M.Count() == 0) continue;
          const int32_t n = 1 + Below(M.Count());
          what << "delete " << n << " (last " << M.Count() << ")";
          // The delete goes through b, and a must then follow the position the model derives in
          // Delete.
          ASSERT_EQ(b.GotoRecord(n), 0);
          ASSERT_EQ(b.DeleteRecord(), 0);
          M.Delete(n);
          break;
        }
      }
      // The trace is added after the step, so a failed check names the step that caused it.
      SCOPED_TRACE(::testing::Message() << "step " << step << ": " << what.str());
      ASSERT_EQ(got, want);
      ASSERT_EQ(T->RecordCount(), M.Count());
      ASSERT_EQ(a.GetRecordNo(), M.Cur);
      if (M.Cur > 0) {
        ASSERT_EQ(a.GetSequenceNo(), M.SeqOf(M.Cur));
        // Checks both the position and that the accessor's buffer holds the current record's Num.
        ASSERT_EQ(a.GetLongValue(fNum), M.Nums[M.Cur - 1]);
      }
      if (p.Kind == PathKind::Bookmarks) {
        ASSERT_EQ(a.Bookmarks().Items(), M.Bookmarks);
      }
    }
  }
};

TEST(AccessorModel, RandomMovesFollowAppendsAndDeletesOnEveryPath) {
  int rounds = 40;
  // The environment variable overrides the 40 rounds. Values below 1, and text atoi reads as 0,
  // give one round.
  if (const char* env = std::getenv("TDB_MODEL_ROUNDS")) rounds = std::max(1, std::atoi(env));
  for (int i = 0; i < rounds; ++i) {
    // Consecutive fixed seeds make any failing round repeatable from its trace.
    const uint32_t seed = 20261213u + static_cast<uint32_t>(i);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Runner r(seed);
    r.Round(300);
    // A failed ASSERT inside Runner returns only from that helper, so the loop stops here instead
    // of running on.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
