// Positioning an accessor: the filtered moves, sequence numbers, record
// counts and validity of a record in the view, and finding records by key.
// The contract is in TdbAccessor.h.
#include "engine/session/TdbAccessor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/session/TdbAccessorParts.h"

namespace tdb {

using accessor_parts::TReadLock;
using accessor_parts::TRelationKeyHost;

// ---------------------------------------------------------------------------
// Filtered moves

int16_t TTdbAccessor::TestFilter() {
  // A record passes when there is no filter, and the new record being appended always passes.
  // Otherwise the result is 1 or 0, or a negative Fail code when evaluation throws.
  if (!FFilter || FCurrentRecordNo == kTdbNewRecordNo) return 1;
  try {
    return FFilter->Evaluate() ? 1 : 0;
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
}

// Moves the sequence number along only when it is known (positive). On the new record it becomes
// kTdbSeqNone, and any value that is not positive is left as it is.
void TTdbAccessor::CountStep(int32_t By) {
  if (FCurrentRecordNo == kTdbNewRecordNo)
    FCurrentSequenceNo = kTdbSeqNone;
  else if (FCurrentSequenceNo > 0)
    FCurrentSequenceNo += By;
}

// Counts the path before filtering. In record order the range is clipped to 1..RecordCount: lower
// bound 5 with no upper bound and 20 records gives 20 - 5 + 1 = 16. Bookmarks give their count,
// and an index gives its item count unless a range makes the count unknown.
int32_t TTdbAccessor::UnfilteredPathCount() {
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const int32_t n = FRelation->RecordCount();
      const int32_t lo = std::max(FRangeLowerBound.DateiVerweis(), 1);
      const int32_t hi =
          FRangeUpperBound.DateiVerweis() > 0 ? std::min(FRangeUpperBound.DateiVerweis(), n) : n;
      return std::max(hi - lo + 1, 0);
    }
    case tatBookmarks:
      return FBookmarks->Count();
    case tatIndex: {
      if (HasRange()) return kTdbSeqUnknown;
      TTdbIndexFile* f = CurrentIndex();
      return f ? f->ItemCount() : kTdbSeqUnknown;
    }
    default:
      return 0;
  }
}

// Before the first record. The next forward Step sets the sequence number to 1 on the first record
// it reaches.
void TTdbAccessor::ToBoT() {
  SetPosition(kTdbBoT);
  FCurrentSequenceNo = kTdbSeqUnknown;
  FBookmarkSlot = -1;
  FRecordDeleted = false;
}

// Moves to the first record on the path that passes the filter, counting sequence numbers from 1.
// Running off the end leaves the accessor before the first record, and a path error of -19 is
// reported through Fail(19).
int16_t TTdbAccessor::First() {
  int16_t r = PathFirst();
  if (r < 0) {
    ToBoT();
    return r == -19 ? Fail(19) : r;
  }
  // The new record has no sequence number.
  FCurrentSequenceNo = FCurrentRecordNo == kTdbNewRecordNo ? kTdbSeqNone : 1;
  // A record whose test raises is passed over like a rejected one.
  while (TestFilter() != 1) {
    r = PathNext();
    if (r < 0) {
      ToBoT();
      return r == -19 ? Fail(19) : r;
    }
    CountStep(1);
  }
  FRecordDeleted = false;
  return 0;
}

int16_t TTdbAccessor::Last() {
  int16_t r = PathLast();
  if (r < 0) {
    ToBoT();
    return r == -19 ? Fail(19) : r;
  }
  // The last record's sequence number is the unfiltered count when that is known. Each
  // filtered-out record passed going backwards lowers it by one.
  const int32_t n = UnfilteredPathCount();
  FCurrentSequenceNo = n > 0 ? n : kTdbSeqUnknown;
  while (TestFilter() != 1) {
    r = PathPrior();
    if (r < 0) {
      ToBoT();
      return r == -19 ? Fail(19) : r;
    }
    CountStep(-1);
  }
  FRecordDeleted = false;
  return 0;
}

// Moves one record along the path, repeating until a record passes the filter. With a filter, the
// starting spot is saved so that running out or a throwing test returns to it. Without a filter, a
// failed move is not restored.
int16_t TTdbAccessor::Step(bool Forward) {
  const bool filtered = FFilter != nullptr;
  if (filtered) SaveSpot(FStepStart);
  for (;;) {
    const int32_t from = FCurrentRecordNo;
    const int16_t r = Forward ? PathNext() : PathPrior();
    if (r < 0) {
      if (filtered) RestoreSpot(FStepStart);
      return r == -19 ? Fail(19) : r;
    }
    // Coming from before the first record, the first record reached is sequence 1. Leaving the new
    // record takes the unfiltered path count, kept no lower than kTdbSeqUnknown.
    if (from == kTdbBoT && FCurrentRecordNo > 0)
      FCurrentSequenceNo = 1;
    else if (from == kTdbNewRecordNo && FCurrentRecordNo > 0)
      FCurrentSequenceNo = std::max(UnfilteredPathCount(), kTdbSeqUnknown);
    else
      CountStep(Forward ? 1 : -1);
    const int16_t a = TestFilter();
    if (a == 1) break;
    if (a < 0) {
      // A filter that throws ends the move back at the starting spot. This is reachable only with
      // a filter, since TestFilter returns 1 when there is none.
      RestoreSpot(FStepStart);
      return a;
    }
  }
  FRecordDeleted = false;
  return 0;
}

int16_t TTdbAccessor::Next() { return Step(true); }
int16_t TTdbAccessor::Prior() { return Step(false); }

// A positive or negative delta steps one record at a time and stops at the first error, leaving
// the accessor on the last record reached. Zero re-checks the current record: if it fails the
// filter, the next passing record is taken, or the last one when none follows.
int16_t TTdbAccessor::MoveBy(int32_t Delta) {
  if (Delta > 0) {
    for (int32_t i = 0; i < Delta; ++i)
      if (int16_t r = Next(); r < 0) return r;
    return 0;
  }
  if (Delta < 0) {
    for (int32_t i = 0; i > Delta; --i)
      if (int16_t r = Prior(); r < 0) return r;
    return 0;
  }
  // A number past the highest record counts as before the first, which then fails with 19.
  if (FCurrentRecordNo > FRelation->HighestRecordNo()) ToBoT();
  if (FCurrentRecordNo == kTdbBoT) return Fail(19);
  const int16_t a = TestFilter();
  if (a == 1) {
    FRecordDeleted = false;
    return 0;
  }
  const int16_t r = Next();
  if (r == -19) return Last();
  return r;
}

// Accepts kTdbBoT, the new record only while appending, and numbers up to HighestRecordNo. No
// filter or range check is made here. Going to the record that is already current only clears the
// deleted mark.
int16_t TTdbAccessor::GotoRecord(int32_t RecordNo) {
  if (RecordNo < kTdbBoT || RecordNo > FRelation->HighestRecordNo()) return Fail(19);
  if (RecordNo == kTdbBoT) {
    ToBoT();
    return 0;
  }
  if (RecordNo == FCurrentRecordNo) {
    FRecordDeleted = false;
    return 0;
  }
  if (RecordNo == kTdbNewRecordNo) {
    if (FCurrentEditState != esAppend || FWorkRecordNo != kTdbNewRecordNo) return Fail(19);
    SetPosition(kTdbNewRecordNo);
    FCurrentSequenceNo = kTdbSeqNone;
    FRecordDeleted = false;
    return 0;
  }
  // On an index path the current entry is recomputed; the sequence number is left for
  // GetSequenceNo.
  SetPosition(RecordNo);
  FCurrentSequenceNo = kTdbSeqUnknown;
  FRecordDeleted = false;
  FBookmarkSlot = -1;
  if (FCurrentAccessType == tatIndex) return ComputeCurrentIndexInfo();
  return 0;
}

// Returns the record number reached, not 0, or a negative error.
int32_t TTdbAccessor::GotoSequenceNo(int32_t SequenceNo) {
  int16_t r = 0;
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      // Numbers below 1 are passed to GotoRecord as record numbers.
      if (SequenceNo < 1) {
        r = GotoRecord(SequenceNo);
        break;
      }
      if (SequenceNo > UnfilteredPathCount()) return Fail(19);
      if (SparseRecordNos()) {
        // Numbers with gaps: the SequenceNo-th record is found by walking.
        const int32_t no = NthSparseRecordNo(SequenceNo);
        if (no < 1) return Fail(19);
        r = GotoRecord(no);
        if (r == 0) FCurrentSequenceNo = SequenceNo;
        break;
      }
      const int32_t n = FRelation->RecordCount();
      const int32_t lo = std::max(FRangeLowerBound.DateiVerweis(), 1);
      const int32_t hi =
          FRangeUpperBound.DateiVerweis() > 0 ? std::min(FRangeUpperBound.DateiVerweis(), n) : n;
      // With bounds 5..20 and SequenceNo 3, forward gives record 5 + 3 - 1 = 7 and reverse gives
      // 20 - 3 + 1 = 18.
      r = GotoRecord(FReverse ? hi - SequenceNo + 1 : lo + SequenceNo - 1);
      if (r == 0) FCurrentSequenceNo = SequenceNo;
      break;
    }
    case tatBookmarks: {
      // When reversed, sequence 1 is the last bookmark: with 10 bookmarks, 3 maps to the 8th.
      const int32_t live = FReverse ? FBookmarks->Count() - SequenceNo + 1 : SequenceNo;
      const int32_t slot = FBookmarks->SlotOfSequence(live);
      if (slot < 0) return Fail(19);
      SetPosition(FBookmarks->GetItem(slot));
      FBookmarkSlot = slot;
      FCurrentSequenceNo = SequenceNo;
      FRecordDeleted = false;
      break;
    }
    case tatIndex: {
      if (SequenceNo <= 1) {
        r = First();
        break;
      }
      const int32_t count = GetRecordCount();
      // A request at or beyond the filtered count goes straight to the last record. A count of -1
      // (too many to count) skips this shortcut.
      if (count >= 0 && SequenceNo >= count) {
        r = Last();
        break;
      }
      TReadLock lock(*FRelation);
      if (lock.Result() < 0) return lock.Result();
      // Every entry of the index is on the path: the tree counts its way
      // to the one asked for instead of stepping entry by entry. (Backwards
      // needs the exact count, which not every tree keeps: that walks.)
      if (!FFilter && !HasRange() && !FReverse) {
        TTdbIndexFile* f = CurrentIndex();
        if (!f) return Fail(95);
        uint8_t* e = FScratch.Data();
        const int16_t found = f->IndexAtSequenceNo(SequenceNo, e);
        if (found < 0) return found == -95 ? Fail(95) : found;
        if (found == 0) {
          std::memcpy(FCurrentIndexInfo.Data(), e, static_cast<size_t>(FKeySize));
          SetPosition(GetDateiVerweis(e));
          FCurrentSequenceNo = SequenceNo;
          FRecordDeleted = false;
          FBookmarkSlot = -1;
          break;
        }
      }
      // Otherwise the walk starts from whichever of first, last or the current known position is
      // nearest. With count 100, current 60 and target 70, the distances are 69, 30 and 10, so it
      // steps 10 forward from here.
      const int32_t fromFirst = SequenceNo - 1;
      const int32_t fromLast = count >= 0 ? count - SequenceNo : INT32_MAX;
      const int32_t fromHere = FCurrentRecordNo > 0 && FCurrentSequenceNo > 0
                                   ? std::abs(SequenceNo - FCurrentSequenceNo)
                                   : INT32_MAX;
      if (fromHere < fromFirst && fromHere < fromLast) {
        r = MoveBy(SequenceNo - FCurrentSequenceNo);
      } else if (fromLast < fromFirst) {
        r = Last();
        if (r == 0) r = MoveBy(-fromLast);
      } else {
        r = First();
        if (r == 0) r = MoveBy(fromFirst);
      }
      // Running out of records leaves the last one reached.
      if (r == -19 && FCurrentRecordNo > 0) r = 0;
      break;
    }
    default:
      return Fail(19);
  }
  if (r < 0) return r;
  return FCurrentRecordNo;
}

// Record numbers have gaps when the highest number exceeds the count, so positions cannot be
// computed arithmetically.
bool TTdbAccessor::SparseRecordNos() {
  return FRelation->HighestRecordNo() != FRelation->RecordCount();
}

// The records of the record-order path in order, within the range's record
// numbers; at most the table's count, whatever a damaged file says.
std::vector<int32_t> TTdbAccessor::SparsePath() {
  std::vector<int32_t> nos;
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return nos;
  const int32_t lo = std::max(FRangeLowerBound.DateiVerweis(), 1);
  const int32_t hi =
      FRangeUpperBound.DateiVerweis() > 0 ? FRangeUpperBound.DateiVerweis() : INT32_MAX;
  const int32_t count = FRelation->RecordCount();
  for (int32_t no = FRelation->GetFirstRecordNo();
       no > 0 && no <= hi && static_cast<int32_t>(nos.size()) < count;
       no = FRelation->GetNextRecordNo(no))
    if (no >= lo) nos.push_back(no);
  if (FReverse) std::reverse(nos.begin(), nos.end());
  return nos;
}

// Returns 0 when the path has fewer records than asked for. The path is rebuilt on every call.
int32_t TTdbAccessor::NthSparseRecordNo(int32_t SequenceNo) {
  const std::vector<int32_t> nos = SparsePath();
  return SequenceNo >= 1 && SequenceNo <= static_cast<int32_t>(nos.size())
             ? nos[static_cast<size_t>(SequenceNo - 1)]
             : 0;
}

// A linear search over a freshly built path; a record outside it gets kTdbSeqNone.
int32_t TTdbAccessor::SparseSequenceNo(int32_t RecordNo) {
  const std::vector<int32_t> nos = SparsePath();
  const auto at = std::find(nos.begin(), nos.end(), RecordNo);
  return at == nos.end() ? kTdbSeqNone : static_cast<int32_t>(at - nos.begin()) + 1;
}

// The sequence number is computed lazily and kept until a move sets it back to unknown.
int32_t TTdbAccessor::GetSequenceNo() {
  if (FCurrentSequenceNo == kTdbSeqUnknown) FCurrentSequenceNo = ComputeSequenceNo();
  return FCurrentSequenceNo;
}

// Computes the current record's position in the view, ignoring the filter. Index paths count tree
// positions relative to the range: forward, the position is measured from the first entry found
// for the lower bound; reversed, it is counted back from the entry the upper-bound search settles
// on, stepped back when that entry lies above the bound.
int32_t TTdbAccessor::ComputeSequenceNo() {
  const int32_t cur = FCurrentRecordNo;
  if (cur < 1) return kTdbSeqNone;
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      if (SparseRecordNos()) return SparseSequenceNo(cur);
      const int32_t lo = std::max(FRangeLowerBound.DateiVerweis(), 1);
      // Lower bound 5 and record 9 give 9 - 5 + 1 = 5.
      if (!FReverse) return cur - lo + 1;
      const int32_t n = FRelation->RecordCount();
      const int32_t hi =
          FRangeUpperBound.DateiVerweis() > 0 ? std::min(FRangeUpperBound.DateiVerweis(), n) : n;
      return hi - cur + 1;
    }
    case tatBookmarks: {
      const int32_t before = FBookmarks->FindSequence(cur);
      if (before < 0) return kTdbSeqNone;
      // FindSequence gives the number of bookmarks before the record: 0 gives sequence 1, or
      // Count() when reversed.
      return FReverse ? FBookmarks->Count() - before : before + 1;
    }
    case tatIndex: {
      TReadLock lock(*FRelation);
      if (lock.Result() < 0) return kTdbSeqNone;
      TTdbIndexFile* f = CurrentIndex();
      if (!f || !f->Tree()) return kTdbSeqNone;
      try {
        TTdbTreeBase& t = *f->Tree();
        const int32_t pos = t.CalcItemSequenceNo(FCurrentIndexInfo.Data());
        if (pos < 1) return kTdbSeqNone;
        uint8_t* e = FScratch.Data();
        if (!FReverse) {
          if (FRangeLowerBound.DateiVerweis() == 0) return pos;
          std::memcpy(e, FRangeLowerBound.Data(), static_cast<size_t>(FKeySize));
          if (f->Suche_Index(e) != 0) return kTdbSeqNone;
          const int32_t start = t.CalcItemSequenceNo(e);
          return start > 0 && pos >= start ? pos - start + 1 : kTdbSeqNone;
        }
        int32_t end = f->ItemCount();
        if (FRangeUpperBound.DateiVerweis() != 0) {
          std::memcpy(e, FRangeUpperBound.Data(), static_cast<size_t>(FKeySize));
          int16_t r = f->Suche_Index(e);
          if (r == 0 && AboveUpper(e))
            r = f->Vorheriger_Index(e);
          else if (r == 1)
            r = f->Letzter_Index(e);
          if (r != 0) return kTdbSeqNone;
          end = t.CalcItemSequenceNo(e);
        }
        return end >= pos ? end - pos + 1 : kTdbSeqNone;
      } catch (const ETdbEngine& x) {
        Fail(x);
        return kTdbSeqNone;
      }
    }
    default:
      return kTdbSeqNone;
  }
}

// Without a filter, the count comes straight from the path, except for an index with a range.
// Otherwise the filtered path is walked, which is refused with -1 when the relation has 10000
// records or more.
int32_t TTdbAccessor::GetRecordCount() {
  if (!FFilter) {
    switch (FCurrentAccessType) {
      case tatRecordNo:
        if (!HasRange()) return FRelation->RecordCount();
        return UnfilteredPathCount();
      case tatBookmarks:
        return FBookmarks->Count();
      case tatIndex:
        if (!HasRange()) {
          TTdbIndexFile* f = CurrentIndex();
          return f ? f->ItemCount() : -95;
        }
        break;
      default:
        return 0;
    }
  }
  if (FRelation->RecordCount() >= 10000) return -1;
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  TSpot here;
  SaveSpot(here);
  const bool deleted = FRecordDeleted;
  int32_t n = 0;
  // Counting uses First and Next, which move the accessor; the spot and the deleted mark are put
  // back afterwards.
  for (int16_t r = First(); r == 0 && FCurrentRecordNo > 0; r = Next()) ++n;
  RestoreSpot(here);
  FRecordDeleted = deleted;
  return n;
}

bool TTdbAccessor::IsValidRecord() { return IsValidRecord(FCurrentRecordNo, nullptr, nullptr); }

// Tells whether a record belongs to the current view: within bounds, the new record only during an
// append, in the bookmarks, inside the record-order or index range, and passing the filter.
// RecBuffer and IndexInfo, when given, spare reading them.
bool TTdbAccessor::IsValidRecord(int32_t RecordNo, const uint8_t* RecBuffer,
                                 const uint8_t* IndexInfo) {
  if (RecordNo < 0 || RecordNo > FRelation->HighestRecordNo()) return false;
  if (RecordNo == kTdbNewRecordNo)
    return FCurrentEditState == esAppend && FWorkRecordNo == kTdbNewRecordNo;
  if (FCurrentAccessType == tatBookmarks && FBookmarks->Find(RecordNo) < 0) return false;
  if (FCurrentAccessType == tatRecordNo) {
    const int32_t lo = FRangeLowerBound.DateiVerweis(), hi = FRangeUpperBound.DateiVerweis();
    if ((lo > 0 && RecordNo < lo) || (hi > 0 && RecordNo > hi)) return false;
  }
  const bool here = RecordNo == FCurrentRecordNo;
  // Without an index range only the filter is left to check. For the current record with no buffer
  // given, the filter can run directly.
  if (!HasRange() || FCurrentAccessType != tatIndex) {
    if (!FFilter) return true;
    if (here && !RecBuffer) return TestFilter() == 1;
  }
  // The record's own buffer and entry.
  std::vector<uint8_t> rec;
  if (!RecBuffer) {
    if (here) {
      RecBuffer = GetRecordPtr();
      if (!RecBuffer) return false;
    } else {
      rec.resize(FCurrentRecBuf.size());
      if (FRelation->ReadRecord(RecordNo, rec.data()) < 0) return false;
      RecBuffer = rec.data();
    }
  }
  if (FCurrentAccessType == tatIndex && HasRange()) {
    std::vector<uint8_t> entry;
    if (!IndexInfo) {
      if (here) {
        IndexInfo = FCurrentIndexInfo.Data();
      } else {
        entry.resize(static_cast<size_t>(FKeySize));
        // The entry is computed from the record's buffer for the current index, to test it against
        // the range.
        if (FRelation->CalcIndexEntry(RecBuffer, FCurrentIndexNo, RecordNo, entry.data()) < 0)
          return false;
        IndexInfo = entry.data();
      }
    }
    if (!CurrentIndex() || !InRange(IndexInfo)) return false;
  }
  if (!FFilter) return true;
  if (here && RecBuffer == GetRecordPtr()) return TestFilter() == 1;
  // The filter reads the current record: lend it the one asked about.
  const int32_t saved = FCurrentRecordNo;
  const bool updated = FCurrentRecBufUpdated;
  std::vector<uint8_t> keep(FCurrentRecBuf);
  std::memcpy(FCurrentRecBuf.data(), RecBuffer, FCurrentRecBuf.size());
  FCurrentRecordNo = RecordNo;
  // Marked as updated so the lent buffer stands as the current record's contents while the filter
  // runs.
  FCurrentRecBufUpdated = true;
  const int16_t a = TestFilter();
  FCurrentRecordNo = saved;
  std::memcpy(FCurrentRecBuf.data(), keep.data(), keep.size());
  FCurrentRecBufUpdated = updated;
  return a == 1;
}

// Looks up IndexString in index IndexNo. Returns 1 and moves to the first record whose key equals
// it, 0 when none matches (the position stays), or negative on error. A conversion result of -28
// is reported as index error 95.
int16_t TTdbAccessor::LocateRecord(uint8_t IndexNo, const std::u16string& IndexString,
                                   char16_t Separator) {
  TTdbIndexFile* f = FRelation->IndexFile(IndexNo);
  if (!f || FRelation->EnsureIndexOpen(IndexNo) < 0 || !f->Layout())
    return Fail(95, f ? f->Name() : std::u16string());
  TRelationKeyHost host(*FRelation);
  std::vector<uint8_t> key = f->CreateLongIndexInfo();
  std::vector<uint8_t> found(key.size());
  const int16_t k = StringToIndex(host, IndexNo, IndexString, 1, Separator, key.data());
  if (k < 0) return k == -28 ? Fail(95, f->Name()) : Fail(-k, IndexString);
  std::memcpy(found.data(), key.data(), key.size());
  try {
    TReadLock lock(*FRelation);
    if (lock.Result() < 0) return lock.Result();
    // The search can land on a neighbouring entry; only an equal key counts as found.
    if (f->Suche_Index(found.data()) != 0) return 0;
    if (!IsSameIndexKey(found.data(), key.data(), *f->Layout())) return 0;
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  const int32_t recNo = GetDateiVerweis(found.data());
  if (recNo < 1) return 0;
  SetPosition(recNo);
  FCurrentSequenceNo = kTdbSeqUnknown;
  FRecordDeleted = false;
  FBookmarkSlot = -1;
  if (FCurrentAccessType == tatIndex) {
    // On the same index the found entry becomes the current one; on another index it is
    // recomputed.
    if (FCurrentIndexNo == IndexNo)
      std::memcpy(FCurrentIndexInfo.Data(), found.data(), static_cast<size_t>(FKeySize));
    else
      ComputeCurrentIndexInfo();
  }
  return 1;
}

// Finds the first record of Accessor's view that is also valid in this view, and moves there when
// Move is set. Any error other than running out of records (-19) throws a silent engine error.
bool TTdbAccessor::FindFirstCommonRecord(TTdbAccessor& Accessor, bool Move) {
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) throw ETdbEngine(kTdbSilentReason);
  if (&Accessor == this) {
    // Walking itself: its own view decides, and it comes back unless moving.
    Push();
    const int16_t r = First();
    if (r < 0 && r != -19) {
      Pop();
      throw ETdbEngine(kTdbSilentReason);
    }
    // Dropping the pushed spot keeps the position First reached; Pop returns to where it was.
    if (r == 0 && Move)
      FStack.pop_back();
    else
      Pop();
    return r == 0;
  }
  int32_t found = 0;
  int16_t r = Accessor.First();
  while (r == 0) {
    const int32_t recNo = Accessor.FCurrentRecordNo;
    if (recNo > 0 && IsValidRecord(recNo, Accessor.GetRecordPtr(), nullptr)) {
      found = recNo;
      break;
    }
    r = Accessor.Next();
  }
  if (r < 0 && r != -19) throw ETdbEngine(kTdbSilentReason);
  if (found > 0 && Move) GotoRecord(found);
  return found > 0;
}

}  // namespace tdb
