// Record sets: the bookmark list, the bookmarks and full-text result of an
// accessor, and filling, sorting and thinning bookmark lists by condition.
// The contract is in TdbAccessor.h.
#include "engine/session/TdbAccessor.h"

#include <algorithm>
#include <cstring>

#include "engine/session/TdbAccessorParts.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

using accessor_parts::StoredTable;
using accessor_parts::TReadLock;

// ---------------------------------------------------------------------------
// TTdbBookmarkList

void TTdbBookmarkList::Grow() {
  // The first growth gives 1024 slots, then capacity doubles (1024, 2048, …); new slots are 0.
  const int32_t cap = FCapacity == 0 ? 1024 : FCapacity * 2;
  FData.resize(static_cast<size_t>(cap), 0);
  FCapacity = cap;
}

// Only trailing holes are dropped, so `FSize` ends at the last live slot; holes in the middle
// stay.
void TTdbBookmarkList::Trim() {
  while (FSize > 0 && FData[FSize - 1] <= 0) --FSize;
}

// Non-positive numbers are never stored, so a value of 0 always means a hole. `FCount` counts live
// entries and `FSize` counts used slots, holes included; duplicates are not checked.
void TTdbBookmarkList::Append(int32_t RecNo) {
  if (RecNo <= 0) return;
  if (FSize == FCapacity) Grow();
  FData[FSize++] = RecNo;
  ++FCount;
}

void TTdbBookmarkList::Delete(int32_t RecNo) { DeleteAt(Find(RecNo)); }

// Deleting leaves a hole instead of shifting, so the slot numbers of other entries (such as a
// cached cursor slot) stay valid; empty or out-of-range slots are ignored, which keeps `FCount`
// correct.
void TTdbBookmarkList::DeleteAt(int32_t Index) {
  if (Index < 0 || Index >= FSize || FData[Index] <= 0) return;
  FData[Index] = 0;
  --FCount;
  Trim();
}

// Linear search that returns the first matching slot.
int32_t TTdbBookmarkList::Find(int32_t RecNo) const {
  if (RecNo <= 0) return -1;
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] == RecNo) return i;
  return -1;
}

int32_t TTdbBookmarkList::FindFirst() const { return FindNext(-1); }

int32_t TTdbBookmarkList::FindLast() const { return FindPrev(FSize); }

int32_t TTdbBookmarkList::FindNext(int32_t Index) const {
  for (int32_t i = std::max(Index + 1, 0); i < FSize; ++i)
    if (FData[i] > 0) return i;
  return -1;
}

// `min` clamps a start beyond `FSize`, which lets `FindLast` pass `FSize`.
int32_t TTdbBookmarkList::FindPrev(int32_t Index) const {
  for (int32_t i = std::min(Index, FSize) - 1; i >= 0; --i)
    if (FData[i] > 0) return i;
  return -1;
}

// Returns the 0-based count of live entries before the first match; for slots [7,0,9], record 9
// gives 1.
int32_t TTdbBookmarkList::FindSequence(int32_t RecNo) const {
  if (RecNo <= 0) return -1;
  int32_t live = 0;
  for (int32_t i = 0; i < FSize; ++i) {
    if (FData[i] == RecNo) return live;
    if (FData[i] > 0) ++live;
  }
  return -1;
}

// `SequenceNo` is 1-based; for slots [7,0,9], sequence 2 gives slot 2.
int32_t TTdbBookmarkList::SlotOfSequence(int32_t SequenceNo) const {
  if (SequenceNo < 1 || SequenceNo > FCount) return -1;
  if (FCount == FSize) return SequenceNo - 1;  // no holes
  int32_t live = 0;
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] > 0 && ++live == SequenceNo) return i;
  return -1;
}

void TTdbBookmarkList::Flip(int32_t RecNo) {
  const int32_t i = Find(RecNo);
  if (i >= 0)
    DeleteAt(i);
  else
    Append(RecNo);
}

// An index outside the used slots appends; otherwise the tail shifts right by one slot.
void TTdbBookmarkList::InsertAt(int32_t Index, int32_t RecNo) {
  if (RecNo <= 0) return;
  if (Index < 0 || Index >= FSize) {
    Append(RecNo);
    return;
  }
  if (FSize == FCapacity) Grow();
  std::memmove(&FData[Index + 1], &FData[Index], sizeof(int32_t) * (FSize - Index));
  FData[Index] = RecNo;
  ++FSize;
  ++FCount;
}

// Live entries keep their order and `FCount` is unchanged. The freed tail is zeroed so that slots
// past `FSize` stay 0 for later growth and appends.
void TTdbBookmarkList::Compress() {
  int32_t to = 0;
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] > 0) FData[to++] = FData[i];
  std::fill(FData.begin() + to, FData.begin() + FSize, 0);
  FSize = to;
}

void TTdbBookmarkList::Sort() {
  Compress();
  std::sort(FData.begin(), FData.begin() + FSize);
}

void TTdbBookmarkList::SortBy(const std::function<bool(int32_t, int32_t)>& Less) {
  Compress();
  // The sort is stable, so records that compare equal keep their list order.
  std::stable_sort(FData.begin(), FData.begin() + FSize, Less);
}

void TTdbBookmarkList::CopyFrom(const TTdbBookmarkList& Source) {
  // Copying onto itself would clear the source first, so it only compacts.
  if (&Source == this) {
    Compress();
    return;
  }
  Clear();
  for (int32_t i = 0; i < Source.FSize; ++i) Append(Source.FData[i]);
}

// Writes the live entries packed as 32-bit little-endian values and returns their count; the
// buffer must hold 4 × `FCount` bytes.
int32_t TTdbBookmarkList::WriteTo(uint8_t* Buffer) const {
  int32_t n = 0;
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] > 0) WriteLE32(Buffer + 4 * n++, static_cast<uint32_t>(FData[i]));
  return n;
}

namespace {
// Record r is bit r−1, lowest bit first within each byte: record 10 is bit 1 of byte 1. Numbers
// outside 1..`BitCount` count as clear.
bool BitSet(const uint8_t* Bits, int32_t BitCount, int32_t RecNo) {
  const int32_t i = RecNo - 1;
  return i >= 0 && i < BitCount && (Bits[i / 8] & (1u << (i % 8))) != 0;
}
}  // namespace

void TTdbBookmarkList::CopyFromBitArray(const uint8_t* Bits, int32_t BitCount) {
  Clear();
  for (int32_t r = 1; r <= BitCount; ++r)
    if (BitSet(Bits, BitCount, r)) Append(r);
}

void TTdbBookmarkList::IntersectWithBitArray(const uint8_t* Bits, int32_t BitCount) {
  // The walk runs backward because `DeleteAt` trims trailing holes, which only shrinks `FSize`
  // past slots already visited.
  for (int32_t i = FSize - 1; i >= 0; --i)
    if (FData[i] > 0 && !BitSet(Bits, BitCount, FData[i])) DeleteAt(i);
}

void TTdbBookmarkList::Clear() {
  // Capacity is kept; only the used slots are zeroed.
  std::fill(FData.begin(), FData.begin() + FSize, 0);
  FSize = 0;
  FCount = 0;
}

int32_t TTdbBookmarkList::GetItem(int32_t Index) const {
  return Index >= 0 && Index < FSize ? FData[Index] : 0;
}

// Keeps `FCount` right for both the old and the new value; a non-positive value makes a hole.
void TTdbBookmarkList::SetItem(int32_t Index, int32_t Value) {
  if (Index < 0 || Index >= FSize) return;
  if (FData[Index] > 0) --FCount;
  FData[Index] = Value > 0 ? Value : 0;
  if (Value > 0) ++FCount;
  Trim();
}

std::vector<int32_t> TTdbBookmarkList::Items() const {
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(FCount));
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] > 0) out.push_back(FData[i]);
  return out;
}
// ---------------------------------------------------------------------------
// Bookmarks and the full-text result of an accessor

void TTdbAccessor::SetBookmarks(std::unique_ptr<TTdbBookmarkList> List) {
  // A null list is replaced by an empty one, so `FBookmarks` is never null.
  FBookmarks = List ? std::move(List) : std::make_unique<TTdbBookmarkList>();
  BookmarksChanged();
}

std::unique_ptr<TTdbBookmarkList> TTdbAccessor::ExchangeBookmarks(
    std::unique_ptr<TTdbBookmarkList> List) {
  if (!List) List = std::make_unique<TTdbBookmarkList>();
  std::swap(FBookmarks, List);
  BookmarksChanged();
  return List;
}

// The cached slot, and on a bookmark path the sequence number, refer to the old list.
void TTdbAccessor::BookmarksChanged() {
  FBookmarkSlot = -1;
  if (FCurrentAccessType == tatBookmarks) FCurrentSequenceNo = kTdbSeqUnknown;
}

void TTdbAccessor::AddFullTextResult(const TTdbFulltextResult& Result) {
  // Each item is checked against the whole result with `Find`, so the merge adds no duplicates but
  // costs time in proportion to both sizes.
  for (int32_t r : Result.Items())
    if (FFullTextResult->Find(r) < 0) FFullTextResult->Append(r);
}

void TTdbAccessor::ClearFullTextResults() { FFullTextResult->Clear(); }
// ---------------------------------------------------------------------------
// Record sets

int16_t TTdbAccessor::SortBookmarks(const std::u16string& SortOrder) {
  BookmarksChanged();
  // With no sort order the list is sorted by record number.
  if (SortOrder.empty()) {
    FBookmarks->Sort();
    return 0;
  }
  TTdbBaseTable* t = StoredTable(*FRelation);
  if (!t) return Fail(6, SortOrder);
  bool reverse = false;
  // `FindIndex` also reports whether the order runs backward; the comparison below swaps its
  // arguments for that.
  const int16_t no = t->FindIndex(SortOrder, tifoCreate, true, reverse);
  if (no < 0) return no;
  TTdbIndexFile* f = FRelation->IndexFile(no);
  if (!f || FRelation->EnsureIndexOpen(no) < 0 || !f->Layout()) return Fail(95, u"");
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  // Each record's entry once, then the index's order on them.
  FBookmarks->Compress();
  // Under the read lock, each bookmarked record gets its index entry. Positions are then sorted by
  // these entries, and the list is rebuilt only after every read and comparison has succeeded, so
  // an error leaves it as it was.
  const std::vector<int32_t> recs = FBookmarks->Items();
  const size_t size = static_cast<size_t>(f->IndSize());
  std::vector<uint8_t> entries(recs.size() * size);
  std::vector<uint8_t> rec(FCurrentRecBuf.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    if (int16_t r = FRelation->ReadRecord(recs[i], rec.data()); r < 0) return r;
    const int32_t k = FRelation->CalcIndexEntry(rec.data(), no, recs[i], &entries[i * size]);
    if (k < 0) return static_cast<int16_t>(k);
  }
  std::vector<size_t> order(recs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const TTdbKeyLayout& layout = *f->Layout();
  try {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      bool unique = true;
      return reverse ? IndexLess(&entries[b * size], &entries[a * size], layout, 0, unique)
                     : IndexLess(&entries[a * size], &entries[b * size], layout, 0, unique);
    });
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  FBookmarks->Clear();
  for (size_t i : order) FBookmarks->Append(recs[i]);
  return 0;
}

// Matches are added to `Bookmarks` without clearing it. When `Reference` is given, it must also
// accept the record. The walk uses the best index for the condition; if `SetBestAccess` fails,
// nothing is walked. Either way, the accessor ends on record order at BoT with no range.
int16_t TTdbAccessor::AppendBookmarks(TTdbCondition& Condition, TTdbAccessor* Reference,
                                      TTdbBookmarkList& Bookmarks) {
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  int16_t result = SetBestAccess(Condition);
  if (result == 0) {
    // The walk stops at the first failed step or at a position below 1, such as the new record.
    for (int16_t r = First(); r == 0 && FCurrentRecordNo > 0; r = Next()) {
      bool holds;
      try {
        holds = Condition.Evaluate();
      } catch (const ETdbEngine& e) {
        result = Fail(e);
        break;
      }
      if (holds &&
          (!Reference || Reference->IsValidRecord(FCurrentRecordNo, GetRecordPtr(), nullptr)))
        Bookmarks.Append(FCurrentRecordNo);
    }
  }
  BindPath(tatRecordNo, kTdbNoIndexNo, false);
  ToBoT();
  return result;
}

int16_t TTdbAccessor::IntersectBookmarks(TTdbCondition& Condition, TTdbBookmarkList& Bookmarks) {
  return DeleteBookmarksWhere(Condition, false, Bookmarks);
}

int16_t TTdbAccessor::RemoveBookmarks(TTdbCondition& Condition, TTdbBookmarkList& Bookmarks) {
  return DeleteBookmarksWhere(Condition, true, Bookmarks);
}

// Deletes every entry whose condition result equals `Holds`: intersect passes false and keeps
// matches, while remove passes true. The walk runs from last to first so trimming never moves an
// unvisited slot. `Push`/`Pop` restore the position, and the first error stops the walk.
int16_t TTdbAccessor::DeleteBookmarksWhere(TTdbCondition& Condition, bool Holds,
                                           TTdbBookmarkList& Bookmarks) {
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  Push();
  int16_t result = 0;
  for (int32_t i = Bookmarks.FindLast(); i >= 0; i = Bookmarks.FindPrev(i)) {
    if ((result = GotoRecord(Bookmarks.GetItem(i))) < 0) break;
    bool holds;
    try {
      holds = Condition.Evaluate();
    } catch (const ETdbEngine& e) {
      result = Fail(e);
      break;
    }
    if (holds == Holds) Bookmarks.DeleteAt(i);
  }
  Pop();
  return result;
}

}  // namespace tdb
