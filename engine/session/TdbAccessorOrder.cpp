// The access path of an accessor: record, bookmark or index order, its
// range and filter, and the raw steps along it. The contract is in TdbAccessor.h.
#include "engine/session/TdbAccessor.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/session/TdbAccessorParts.h"

namespace tdb {

using accessor_parts::TRelationKeyHost;

// ---------------------------------------------------------------------------
// Access path

TTdbSortNo TTdbAccessor::AccessId() const {
  // Record order is the default, so `tatNone` also reports `kTdbSortRecordNo`; only an index path
  // gives back its own number.
  switch (FCurrentAccessType) {
    case tatBookmarks:
      return kTdbSortBookmarks;
    case tatIndex:
      return FCurrentIndexNo;
    default:
      return kTdbSortRecordNo;
  }
}

// Index paths open the index and take its layout and entry size; other paths use a 4-byte key (a
// record number) and no layout. The current range is always dropped, either with fresh buffers or
// by zeroing the bounds, and the cached bookmark slot is forgotten.
void TTdbAccessor::BindPath(TTdbAccessType AccessType, uint8_t IndexNo, bool Reverse) {
  int32_t size = 4;
  const TTdbKeyLayout* layout = nullptr;
  if (AccessType == tatIndex) {
    TTdbIndexFile* f = FRelation->IndexFile(IndexNo);
    // No index file under that number: error 95 with no name; a file that will not open or has no
    // layout reports its name.
    if (!f) throw ETdbEngine(95, u"");
    if (FRelation->EnsureIndexOpen(IndexNo) < 0 || !f->Layout()) throw ETdbEngine(95, f->Name());
    layout = f->Layout();
    size = f->IndSize();
  } else {
    // The caller's `IndexNo` is ignored here and replaced by the sentinel of the path, so only
    // index paths keep a real index number.
    IndexNo = AccessType == tatBookmarks ? kTdbBookmarkIndexNo : kTdbNoIndexNo;
  }
  FCurrentAccessType = AccessType;
  FCurrentIndexNo = IndexNo;
  FReverse = Reverse;
  FLayout = layout;
  // All four key buffers are reallocated together because later code copies `FKeySize` bytes into
  // each of them. The second test catches a current-entry buffer whose size no longer matches even
  // when `FKeySize` does.
  if (size != FKeySize || FCurrentIndexInfo.Size() != size) {
    FKeySize = size;
    FCurrentIndexInfo = TTdbLongIndexInfo(size);
    FScratch = TTdbLongIndexInfo(size);
    FRangeLowerBound = TTdbLongIndexInfo(size);
    FRangeUpperBound = TTdbLongIndexInfo(size);
  } else {
    // Same size: the buffers are kept, only the bounds are cleared; the current entry and scratch
    // keep their bytes until they are next written.
    std::memset(FRangeLowerBound.Data(), 0, static_cast<size_t>(size));
    std::memset(FRangeUpperBound.Data(), 0, static_cast<size_t>(size));
  }
  // -1 forces `BookmarkSlotOfCurrent` to look the slot up again.
  FBookmarkSlot = -1;
}

// Rebuilds the index entry of the current record so that `IndexStep` can step from it. Returns 0
// off index paths. With no current record (below 1) the entry is zeroed. If the record cannot be
// read, it returns the relation's last error code negated, or -19 when there is none.
int16_t TTdbAccessor::ComputeCurrentIndexInfo() {
  if (FCurrentAccessType != tatIndex) return 0;
  if (FCurrentRecordNo < 1) {
    std::memset(FCurrentIndexInfo.Data(), 0, static_cast<size_t>(FKeySize));
    return 0;
  }
  const uint8_t* rec = GetRecordPtr();
  if (!rec) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  const int32_t r =
      FRelation->CalcIndexEntry(rec, FCurrentIndexNo, FCurrentRecordNo, FCurrentIndexInfo.Data());
  // Positive results of `CalcIndexEntry` count as success.
  return r < 0 ? static_cast<int16_t>(r) : 0;
}

// Index-number sentinels are first mapped to sort-number sentinels, so either form picks the same
// path; every branch leaves the sequence number unknown.
void TTdbAccessor::SetAccess(TTdbSortNo AccessId, bool Reverse) {
  if (AccessId == kTdbBookmarkIndexNo) AccessId = kTdbSortBookmarks;
  if (AccessId == kTdbNoIndexNo) AccessId = kTdbSortRecordNo;
  if (AccessId == kTdbSortRecordNo) {
    BindPath(tatRecordNo, kTdbNoIndexNo, Reverse);
    FCurrentSequenceNo = kTdbSeqUnknown;
    return;
  }
  if (AccessId == kTdbSortBookmarks) {
    BindPath(tatBookmarks, kTdbBookmarkIndexNo, Reverse);
    FCurrentSequenceNo = kTdbSeqUnknown;
    // After switching to bookmarks, a current record that is not in the list moves the accessor to
    // the first bookmark, or to BoT if the list is empty; `First` runs only when the slot lookup
    // fails.
    if (FCurrentRecordNo > 0 && BookmarkSlotOfCurrent() < 0 && First() < 0) ToBoT();
    return;
  }
  // Checked before the narrowing cast, so 256 cannot wrap to index 0.
  if (AccessId < 0 || AccessId > 255) throw ETdbEngine(95, u"");
  BindPath(tatIndex, static_cast<uint8_t>(AccessId), Reverse);
  FCurrentSequenceNo = kTdbSeqUnknown;
  // Keeps the current record but gives it its entry in the new index, so the next step continues
  // from it; the result is ignored.
  ComputeCurrentIndexInfo();
}

void TTdbAccessor::SetAccess(TTdbAccessType AccessType, uint8_t IndexNo, bool Reverse) {
  // `kTdbNoIndexNo` forces record order even when the type says bookmarks or index; the bookmark
  // index number forces bookmarks for any type but record order.
  if (AccessType == tatRecordNo || AccessType == tatNone || IndexNo == kTdbNoIndexNo)
    SetAccess(kTdbSortRecordNo, Reverse);
  else if (AccessType == tatBookmarks || IndexNo == kTdbBookmarkIndexNo)
    SetAccess(kTdbSortBookmarks, Reverse);
  else
    SetAccess(static_cast<TTdbSortNo>(IndexNo), Reverse);
}

// Only conditions that are also a `TTdbIndexBoundsSource` can choose an index; for any other
// condition, or when no index from 0 to 253 is found, it returns 0 and leaves the path as it was.
// Otherwise it binds that index in forward order and sets the found bounds, where an empty bound
// vector leaves that side open.
int16_t TTdbAccessor::SetBestAccess(TTdbCondition& Condition) {
  auto* source = dynamic_cast<TTdbIndexBoundsSource*>(&Condition);
  if (!source) return 0;
  try {
    int16_t no = -1;
    std::vector<uint8_t> lower, upper;
    if (!source->FindBestIndexAndBounds(*FRelation, no, lower, upper) || no < 0 || no > 253)
      return 0;
    SetAccess(no, false);
    return SetRange(static_cast<uint8_t>(no), lower.empty() ? nullptr : lower.data(),
                    upper.empty() ? nullptr : upper.data());
  } catch (const ETdbEngine& e) {
    // Engine errors from choosing or binding the index become an error result instead of escaping.
    return Fail(e);
  }
}

// ---------------------------------------------------------------------------
// Range and filter

int16_t TTdbAccessor::SetRange(uint8_t IndexNo, const uint8_t* Lower, const uint8_t* Upper) {
  // A range on an index path must name the current index, and bookmark paths take no range; both
  // fail with 15. In record order `IndexNo` is not checked.
  if (FCurrentAccessType == tatIndex && IndexNo != FCurrentIndexNo) return Fail(15, u"");
  if (FCurrentAccessType == tatBookmarks) return Fail(15, u"");
  uint8_t* lo = FRangeLowerBound.Data();
  uint8_t* hi = FRangeUpperBound.Data();
  // Both bounds are zeroed first, so a null bound, or one whose record reference is 0, leaves that
  // side open.
  std::memset(lo, 0, static_cast<size_t>(FKeySize));
  std::memset(hi, 0, static_cast<size_t>(FKeySize));
  // Record order copies only the 4-byte record number; index order copies the whole entry.
  const size_t n = static_cast<size_t>(FCurrentAccessType == tatIndex ? FKeySize : 4);
  if (Lower && GetDateiVerweis(Lower) != 0) std::memcpy(lo, Lower, n);
  if (Upper && GetDateiVerweis(Upper) != 0) std::memcpy(hi, Upper, n);
  FCurrentSequenceNo = kTdbSeqUnknown;
  return 0;
}

int16_t TTdbAccessor::SetRange(uint8_t IndexNo, const std::u16string* Lower,
                               const std::u16string* Upper, char16_t Separator) {
  // Text bounds exist only for the current index. Each text is turned into a key entry with
  // `StringToIndex`, using 1 for the lower bound and `INT32_MAX` for the upper. Error -28 becomes
  // 95; other errors report their code together with the offending text.
  if (FCurrentAccessType != tatIndex || IndexNo != FCurrentIndexNo) return Fail(15, u"");
  TRelationKeyHost host(*FRelation);
  std::vector<uint8_t> lo(static_cast<size_t>(FKeySize), 0), hi(lo.size(), 0);
  if (Lower) {
    const int16_t r = StringToIndex(host, IndexNo, *Lower, 1, Separator, lo.data());
    if (r < 0) return r == -28 ? Fail(95, u"") : Fail(-r, *Lower);
  }
  if (Upper) {
    const int16_t r = StringToIndex(host, IndexNo, *Upper, INT32_MAX, Separator, hi.data());
    if (r < 0) return r == -28 ? Fail(95, u"") : Fail(-r, *Upper);
  }
  // A null text pointer leaves that side of the range open.
  return SetRange(IndexNo, Lower ? lo.data() : nullptr, Upper ? hi.data() : nullptr);
}

void TTdbAccessor::GetRange(TTdbLongIndexInfo& Lower, TTdbLongIndexInfo& Upper) const {
  Lower = FRangeLowerBound;
  Upper = FRangeUpperBound;
}

// Returns early when no bound is set, so the sequence number stays known.
void TTdbAccessor::ClearRange() {
  if (!HasRange()) return;
  std::memset(FRangeLowerBound.Data(), 0, static_cast<size_t>(FKeySize));
  std::memset(FRangeUpperBound.Data(), 0, static_cast<size_t>(FKeySize));
  FCurrentSequenceNo = kTdbSeqUnknown;
}

// Only the record-reference part of each bound is tested; other bytes of a bound do not make a
// range.
bool TTdbAccessor::HasRange() const {
  return FRangeLowerBound.DateiVerweis() != 0 || FRangeUpperBound.DateiVerweis() != 0;
}

// The accessor owns the filter, and the previous one is destroyed here; `ExchangeFilter` instead
// hands the previous one back to the caller.
void TTdbAccessor::SetFilter(std::unique_ptr<TTdbCondition> Condition) {
  FFilter = std::move(Condition);
}

std::unique_ptr<TTdbCondition> TTdbAccessor::ExchangeFilter(
    std::unique_ptr<TTdbCondition> Condition) {
  std::swap(FFilter, Condition);
  return Condition;
}
// ---------------------------------------------------------------------------
// Raw steps by access path. A raw step changes the position only when it
// succeeds; -19 when it finds nothing.

int16_t TTdbAccessor::RawEnd(bool Last) {
  // Record order starts at the lower bound or the first record. Its last position is the upper
  // bound clamped to the highest record number, or the last record. Example: upper bound 900 with
  // highest record 700 gives 700.
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const int32_t n = FRelation->HighestRecordNo();
      const int32_t lo = FRangeLowerBound.DateiVerweis();
      const int32_t hi = FRangeUpperBound.DateiVerweis();
      int32_t r;
      if (!Last)
        r = lo > 0 ? lo : FRelation->GetFirstRecordNo();
      else
        r = hi > 0 ? std::min(hi, n) : FRelation->GetLastRecordNo();
      // Catches an empty table (first or last below 1) and a bound that lies beyond the table;
      // position stays unchanged.
      if (r < 1 || r > n || (lo > 0 && r < lo) || (hi > 0 && r > hi)) return -19;
      SetPosition(r);
      return 0;
    }
    case tatBookmarks: {
      // `FindFirst`/`FindLast` skip holes, and the slot found is cached for the next step.
      const int32_t slot = Last ? FBookmarks->FindLast() : FBookmarks->FindFirst();
      if (slot < 0) return -19;
      FBookmarkSlot = slot;
      SetPosition(FBookmarks->GetItem(slot));
      return 0;
    }
    case tatIndex:
      return IndexEnd(Last);
    default:
      return -19;
  }
}

int16_t TTdbAccessor::RawStep(bool Forward) {
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const int32_t n = FRelation->HighestRecordNo();
      // The relation gives the next or previous record, and then the same range check as `RawEnd`
      // applies, so stepping past a bound yields -19 with the position unchanged.
      const int32_t r = Forward ? FRelation->GetNextRecordNo(FCurrentRecordNo)
                                : FRelation->GetPrevRecordNo(FCurrentRecordNo);
      const int32_t lo = FRangeLowerBound.DateiVerweis();
      const int32_t hi = FRangeUpperBound.DateiVerweis();
      if (r < 1 || r > n || (lo > 0 && r < lo) || (hi > 0 && r > hi)) return -19;
      SetPosition(r);
      return 0;
    }
    case tatBookmarks: {
      const int32_t at = BookmarkSlotOfCurrent();
      // A record that is not in the list starts the list over.
      if (at < 0) return RawEnd(FReverse);
      // `Forward` is the physical direction in the list; callers have already folded `FReverse`
      // into it.
      const int32_t slot = Forward ? FBookmarks->FindNext(at) : FBookmarks->FindPrev(at);
      if (slot < 0) return -19;
      FBookmarkSlot = slot;
      SetPosition(FBookmarks->GetItem(slot));
      return 0;
    }
    case tatIndex:
      return IndexStep(Forward);
    default:
      return -19;
  }
}

// Logical ends are mapped through `FReverse`: on a reversed path, "first" is the physical last
// entry.
int16_t TTdbAccessor::PathFirst() { return RawEnd(FReverse); }
int16_t TTdbAccessor::PathLast() { return RawEnd(!FReverse); }

// From BoT the walk starts at the first entry, and nothing follows the new record. Logical forward
// is physical `!FReverse`.
int16_t TTdbAccessor::PathNext() {
  int16_t r;
  if (FCurrentRecordNo == kTdbBoT)
    r = PathFirst();
  else if (FCurrentRecordNo == kTdbNewRecordNo)
    return -19;
  else
    r = RawStep(!FReverse);
  // Walking off the end while a new record is in progress reaches it.
  if (r == -19 && FCurrentEditState == esAppend && FWorkRecordNo == kTdbNewRecordNo) {
    // Only the "nothing found" result (-19) leads to the record being appended; other errors are
    // passed back unchanged.
    SetPosition(kTdbNewRecordNo);
    return 0;
  }
  return r;
}

int16_t TTdbAccessor::PathPrior() {
  // From the new record, going back reaches the last entry of the path, so an appended record sits
  // after it.
  if (FCurrentRecordNo == kTdbBoT) return -19;
  if (FCurrentRecordNo == kTdbNewRecordNo) return PathLast();
  return RawStep(FReverse);
}

// Tries the cheapest guesses first: the cached slot, then slot `sequence−1` on a forward path,
// then a linear search. A wrong guess is caught by comparing record numbers, and the result,
// including -1, is cached.
int32_t TTdbAccessor::BookmarkSlotOfCurrent() {
  const int32_t cur = FCurrentRecordNo;
  if (cur < 1) return -1;
  if (FBookmarkSlot >= 0 && FBookmarks->GetItem(FBookmarkSlot) == cur) return FBookmarkSlot;
  if (FCurrentSequenceNo > 0 && !FReverse && FBookmarks->GetItem(FCurrentSequenceNo - 1) == cur)
    return FBookmarkSlot = FCurrentSequenceNo - 1;
  return FBookmarkSlot = FBookmarks->Find(cur);
}

// --- index order

TTdbIndexFile* TTdbAccessor::CurrentIndex() {
  // Opens the index on every call and refreshes `FLayout`; a null result leads the index steps to
  // return -95.
  if (FRelation->EnsureIndexOpen(FCurrentIndexNo) < 0) return nullptr;
  TTdbIndexFile* f = FRelation->IndexFile(FCurrentIndexNo);
  // The index file may have been opened again since the path was set.
  if (f) FLayout = f->Layout();
  return f && FLayout ? f : nullptr;
}

// True only when the entry sorts strictly after the upper bound, so an entry equal to the bound is
// inside; with no bound or no layout it is false.
bool TTdbAccessor::AboveUpper(const uint8_t* Entry) const {
  if (FRangeUpperBound.DateiVerweis() == 0 || !FLayout) return false;
  bool unique = true;
  return IndexLess(FRangeUpperBound.Data(), Entry, *FLayout, 0, unique);
}

bool TTdbAccessor::BelowLower(const uint8_t* Entry) const {
  // Mirror of `AboveUpper`: true only when the entry sorts strictly before the lower bound.
  if (FRangeLowerBound.DateiVerweis() == 0 || !FLayout) return false;
  bool unique = true;
  return IndexLess(Entry, FRangeLowerBound.Data(), *FLayout, 0, unique);
}

bool TTdbAccessor::InRange(const uint8_t* Entry) const {
  return !AboveUpper(Entry) && !BelowLower(Entry);
}

namespace {
// 1: nothing there; -1: an entry that is no longer in the index.
int16_t IndexEndResult(int16_t R) { return R == 1 || R == -1 ? -19 : R; }
}  // namespace

// Works in `FScratch` and copies to the current entry only after every check passes, so a failure
// leaves position and entry as they were. The first entry is searched from the lower bound (or
// taken as the index's first) and rejected if above the upper bound. The last entry is searched
// from the upper bound and rejected if below the lower bound.
int16_t TTdbAccessor::IndexEnd(bool Last) {
  TTdbIndexFile* f = CurrentIndex();
  if (!f) return -95;
  uint8_t* e = FScratch.Data();
  int16_t r;
  try {
    if (!Last) {
      if (FRangeLowerBound.DateiVerweis() != 0) {
        std::memcpy(e, FRangeLowerBound.Data(), static_cast<size_t>(FKeySize));
        r = f->Suche_Index(e);
      } else {
        r = f->Erster_Index(e);
      }
      if (r != 0) return IndexEndResult(r);
      if (AboveUpper(e)) return -19;
    } else {
      if (FRangeUpperBound.DateiVerweis() != 0) {
        std::memcpy(e, FRangeUpperBound.Data(), static_cast<size_t>(FKeySize));
        r = f->Suche_Index(e);
        // An entry found beyond the upper bound is stepped back once; a search that found nothing
        // at or after the bound (1) falls back to the index's last entry.
        if (r == 0 && AboveUpper(e))
          r = f->Vorheriger_Index(e);
        else if (r == 1)
          r = f->Letzter_Index(e);
      } else {
        r = f->Letzter_Index(e);
      }
      if (r != 0) return IndexEndResult(r);
      if (BelowLower(e)) return -19;
    }
  } catch (const ETdbEngine& x) {
    return Fail(x);
  }
  std::memcpy(FCurrentIndexInfo.Data(), e, static_cast<size_t>(FKeySize));
  // The record number to move to is taken from the reference stored inside the entry.
  SetPosition(GetDateiVerweis(e));
  return 0;
}

// Steps from a copy of the current entry. If that entry has left the index (-1), it searches for
// its key: forward, the search result is the next entry; backward, it steps back from the result,
// or takes the last entry when nothing lies after the key. Only the bound in the direction of
// travel is checked.
int16_t TTdbAccessor::IndexStep(bool Forward) {
  TTdbIndexFile* f = CurrentIndex();
  if (!f) return -95;
  uint8_t* e = FScratch.Data();
  std::memcpy(e, FCurrentIndexInfo.Data(), static_cast<size_t>(FKeySize));
  int16_t r;
  try {
    r = Forward ? f->Naechster_Index(e) : f->Vorheriger_Index(e);
    if (r == -1) {
      // The current entry left the index (its record was changed or
      // deleted): go on from where it stood.
      r = f->Suche_Index(e);
      if (!Forward) {
        if (r == 0)
          r = f->Vorheriger_Index(e);
        else if (r == 1)
          r = f->Letzter_Index(e);
      }
    }
    if (r != 0) return IndexEndResult(r);
    if (Forward ? AboveUpper(e) : BelowLower(e)) return -19;
  } catch (const ETdbEngine& x) {
    return Fail(x);
  }
  std::memcpy(FCurrentIndexInfo.Data(), e, static_cast<size_t>(FKeySize));
  SetPosition(GetDateiVerweis(e));
  return 0;
}

}  // namespace tdb
