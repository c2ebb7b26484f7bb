#include "engine/session/TdbAccessor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/storage/TdbIndexFile.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/dwBytes.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Clock.h"

namespace tdb {

namespace {

bool IsContentColumn(int16_t T) { return T == tctMemo || T == tctBlob || T == tctWideMemo; }
// Columns without a value reference into the record.
bool HasNoReference(int16_t T) { return IsContentColumn(T) || T == tctRelation; }

// The stored table under a relation (views forward to their base), or null.
TTdbBaseTable* StoredTable(TTdbRelation& R) {
  TTdbRelation* r = &R;
  for (int depth = 0; depth < 16 && r; ++depth) {
    if (auto* t = dynamic_cast<TTdbBaseTable*>(r)) return t;
    auto* v = dynamic_cast<TTdbVirtualRelation*>(r);
    r = v ? &v->Base() : nullptr;
  }
  return nullptr;
}

// Resolves index layouts for the key routines through the relation.
class TRelationKeyHost : public TTdbIndexKeyHost {
 public:
  explicit TRelationKeyHost(TTdbRelation& R) : FRelation(R) {}
  int32_t LinkedRecordNo(int16_t LinkedRltnIdx, int32_t RecordId) override {
    TTdbBaseTable* t = StoredTable(FRelation);
    return t ? t->LinkedRecordNo(LinkedRltnIdx, RecordId) : 0;
  }
  const TTdbKeyLayout* GetIndexLayout(int16_t IndexNo) override {
    if (FRelation.EnsureIndexOpen(IndexNo) < 0) return nullptr;
    TTdbIndexFile* f = FRelation.IndexFile(IndexNo);
    return f ? f->Layout() : nullptr;
  }

 private:
  TTdbRelation& FRelation;
};

// Holds a table lock for a scope; Result is the request's.
class TReadLock {
 public:
  explicit TReadLock(TTdbRelation& R) : FRelation(R), FResult(R.BeginRead(true)) {}
  ~TReadLock() {
    if (FResult >= 0) FRelation.EndRead();
  }
  int16_t Result() const { return FResult; }

 private:
  TTdbRelation& FRelation;
  int16_t FResult;
};

class TUpgradeLock {
 public:
  explicit TUpgradeLock(TTdbRelation& R) : FRelation(R), FResult(R.BeginUpgrade(true)) {}
  ~TUpgradeLock() {
    if (FResult >= 0) FRelation.EndUpgrade();
  }
  int16_t Result() const { return FResult; }

 private:
  TTdbRelation& FRelation;
  int16_t FResult;
};

}  // namespace

// ---------------------------------------------------------------------------
// TTdbBookmarkList

void TTdbBookmarkList::Grow() {
  const int32_t cap = FCapacity == 0 ? 1024 : FCapacity * 2;
  FData.resize(static_cast<size_t>(cap), 0);
  FCapacity = cap;
}

void TTdbBookmarkList::Trim() {
  while (FSize > 0 && FData[FSize - 1] <= 0) --FSize;
}

void TTdbBookmarkList::Append(int32_t RecNo) {
  if (RecNo <= 0) return;
  if (FSize == FCapacity) Grow();
  FData[FSize++] = RecNo;
  ++FCount;
}

void TTdbBookmarkList::Delete(int32_t RecNo) { DeleteAt(Find(RecNo)); }

void TTdbBookmarkList::DeleteAt(int32_t Index) {
  if (Index < 0 || Index >= FSize || FData[Index] <= 0) return;
  FData[Index] = 0;
  --FCount;
  Trim();
}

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

int32_t TTdbBookmarkList::FindPrev(int32_t Index) const {
  for (int32_t i = std::min(Index, FSize) - 1; i >= 0; --i)
    if (FData[i] > 0) return i;
  return -1;
}

int32_t TTdbBookmarkList::FindSequence(int32_t RecNo) const {
  if (RecNo <= 0) return -1;
  int32_t live = 0;
  for (int32_t i = 0; i < FSize; ++i) {
    if (FData[i] == RecNo) return live;
    if (FData[i] > 0) ++live;
  }
  return -1;
}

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
  std::stable_sort(FData.begin(), FData.begin() + FSize, Less);
}

void TTdbBookmarkList::CopyFrom(const TTdbBookmarkList& Source) {
  if (&Source == this) {
    Compress();
    return;
  }
  Clear();
  for (int32_t i = 0; i < Source.FSize; ++i) Append(Source.FData[i]);
}

int32_t TTdbBookmarkList::WriteTo(uint8_t* Buffer) const {
  int32_t n = 0;
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] > 0) WriteLE32(Buffer + 4 * n++, static_cast<uint32_t>(FData[i]));
  return n;
}

namespace {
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
  for (int32_t i = FSize - 1; i >= 0; --i)
    if (FData[i] > 0 && !BitSet(Bits, BitCount, FData[i])) DeleteAt(i);
}

void TTdbBookmarkList::Clear() {
  std::fill(FData.begin(), FData.begin() + FSize, 0);
  FSize = 0;
  FCount = 0;
}

int32_t TTdbBookmarkList::GetItem(int32_t Index) const {
  return Index >= 0 && Index < FSize ? FData[Index] : 0;
}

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
// TTdbAccessor: life

TTdbAccessor::TTdbAccessor(TTdbRelation& Relation, std::u16string Tag)
    : FRelation(&Relation),
      FTag(std::move(Tag)),
      FBookmarks(std::make_unique<TTdbBookmarkList>()),
      FFullTextResult(std::make_unique<TTdbFulltextResult>()) {
  const int32_t size = std::max<int32_t>(FRelation->RecordSize(), 0);
  FCurrentRecBuf.assign(static_cast<size_t>(size), 0);
  FWorkRecBuf.assign(static_cast<size_t>(size), 0);
  const TTdbColumnDefs& c = FRelation->Columns();
  FFields.resize(static_cast<size_t>(c.Count()));
  for (int32_t i = 0; i < c.Count(); ++i)
    if (!HasNoReference(c[i]->ColumnType()) && c[i]->Position + c[i]->Size <= size)
      c[i]->SetReference(FFields[static_cast<size_t>(i)], FCurrentRecBuf.data());
  FRelation->AddAccessor(this);
}

TTdbAccessor::~TTdbAccessor() {
  // Gives back an edit lock or a reserved record id (a closed relation
  // has given back everything already).
  if (FCurrentEditState != esBrowse && FRelation->Active()) Cancel();
  FRelation->RemoveAccessor(this);
}

std::unique_ptr<TTdbAccessor> TTdbAccessor::CreateClone(TTdbAccessor& Accessor) {
  auto a = std::make_unique<TTdbAccessor>(*Accessor.FRelation, Accessor.FTag);
  a->FIsUnidirectional = Accessor.FIsUnidirectional;
  a->FLockingTimeout = Accessor.FLockingTimeout;
  a->FLockingTimeoutSource = Accessor.FLockingTimeoutSource;
  return a;
}

int16_t TTdbAccessor::Fail(int16_t Reason, const std::u16string& Argument) {
  if (TTdbLastErrorRecord* e = FRelation->LastError()) e->SetLastError(Reason, Argument);
  return static_cast<int16_t>(-Reason);
}

int16_t TTdbAccessor::Fail(const ETdbEngine& E) {
  if (TTdbLastErrorRecord* e = FRelation->LastError()) e->SetLastError(E);
  return static_cast<int16_t>(-E.FCode);
}

void TTdbAccessor::SetPosition(int32_t RecNo) {
  FCurrentRecordNo = RecNo;
  FCurrentRecBufUpdated = false;
}

void TTdbAccessor::SaveSpot(TSpot& S) const {
  S.RecordNo = FCurrentRecordNo;
  S.SequenceNo = FCurrentSequenceNo;
  S.BookmarkSlot = FBookmarkSlot;
  if (FCurrentAccessType == tatIndex)
    S.IndexInfo.assign(FCurrentIndexInfo.Data(), FCurrentIndexInfo.Data() + FKeySize);
  else
    S.IndexInfo.clear();
}

void TTdbAccessor::RestoreSpot(const TSpot& S) {
  if (S.RecordNo != FCurrentRecordNo) SetPosition(S.RecordNo);
  FCurrentSequenceNo = S.SequenceNo;
  FBookmarkSlot = S.BookmarkSlot;
  if (FCurrentAccessType == tatIndex && S.IndexInfo.size() == static_cast<size_t>(FKeySize))
    std::memcpy(FCurrentIndexInfo.Data(), S.IndexInfo.data(), static_cast<size_t>(FKeySize));
}

void TTdbAccessor::Push() {
  TSavedState s;
  SaveSpot(s.Spot);
  s.AccessType = FCurrentAccessType;
  s.IndexNo = FCurrentIndexNo;
  s.Reverse = FReverse;
  s.Lower.assign(FRangeLowerBound.Data(), FRangeLowerBound.Data() + FKeySize);
  s.Upper.assign(FRangeUpperBound.Data(), FRangeUpperBound.Data() + FKeySize);
  FStack.push_back(std::move(s));
}

bool TTdbAccessor::Pop() {
  if (FStack.empty()) return false;
  TSavedState s = std::move(FStack.back());
  FStack.pop_back();
  if (s.AccessType != FCurrentAccessType || s.IndexNo != FCurrentIndexNo) {
    try {
      BindPath(s.AccessType, s.IndexNo, s.Reverse);
    } catch (const ETdbEngine& e) {
      // The index went away meanwhile: record order is always there.
      Fail(e);
      BindPath(tatRecordNo, kTdbNoIndexNo, false);
      ToBoT();
      return true;
    }
  }
  FReverse = s.Reverse;
  if (s.Lower.size() == static_cast<size_t>(FKeySize)) {
    std::memcpy(FRangeLowerBound.Data(), s.Lower.data(), s.Lower.size());
    std::memcpy(FRangeUpperBound.Data(), s.Upper.data(), s.Upper.size());
  }
  RestoreSpot(s.Spot);
  return true;
}

void TTdbAccessor::Reset() {
  if (FCurrentEditState != esBrowse) Cancel();
  BindPath(tatRecordNo, kTdbNoIndexNo, false);
  ToBoT();
  FFilter.reset();
  FBookmarks->Clear();
  FFullTextResult->Clear();
}

int16_t TTdbAccessor::TakeOver(TTdbAccessor& Source, TTdbTakeOverMode Mode) {
  if (&Source == this) return 0;
  int16_t result = 0;
  if (Source.FCurrentRecordNo > 0 && !Source.FCurrentRecBufUpdated) result = Source.UpdateRecBuf();
  FCurrentRecordNo = Source.FCurrentRecordNo;
  FCurrentSequenceNo = Source.FCurrentSequenceNo;
  FRecordDeleted = Source.FRecordDeleted;
  if (Source.FCurrentRecBuf.size() == FCurrentRecBuf.size()) {
    std::memcpy(FCurrentRecBuf.data(), Source.FCurrentRecBuf.data(), FCurrentRecBuf.size());
    FCurrentRecBufUpdated = Source.FCurrentRecBufUpdated && result == 0;
  } else {
    FCurrentRecBufUpdated = false;
  }
  FPendingBlobs = Source.FPendingBlobs;
  if (Mode == tomMove || Mode == tomCopy) {
    FWorkRecordNo = Source.FWorkRecordNo;
    FWorkRecordId = Source.FWorkRecordId;
    if (Source.FWorkRecBuf.size() == FWorkRecBuf.size()) FWorkRecBuf = Source.FWorkRecBuf;
    FSavedRecordNo = Source.FSavedRecordNo;
    FCurrentEditState = Source.FCurrentEditState;
    FIsUnidirectional = Source.FIsUnidirectional;
    FCurrentAccessType = Source.FCurrentAccessType;
    FCurrentIndexNo = Source.FCurrentIndexNo;
    FReverse = Source.FReverse;
    FKeySize = Source.FKeySize;
    FLayout = Source.FLayout;
    FCurrentIndexInfo = Source.FCurrentIndexInfo;
    FScratch = TTdbLongIndexInfo(FKeySize);
    FRangeLowerBound = Source.FRangeLowerBound;
    FRangeUpperBound = Source.FRangeUpperBound;
    FBookmarkSlot = Source.FBookmarkSlot;
    if (Mode == tomCopy) {
      FBookmarks->CopyFrom(*Source.FBookmarks);
    } else {
      FBookmarks = std::move(Source.FBookmarks);
      Source.FBookmarks = std::make_unique<TTdbBookmarkList>();
    }
  } else {
    // An ordinal on another path means nothing on this one.
    if (FCurrentAccessType != Source.FCurrentAccessType ||
        FCurrentIndexNo != Source.FCurrentIndexNo || FReverse != Source.FReverse || HasRange() ||
        Source.HasRange())
      FCurrentSequenceNo = kTdbSeqUnknown;
    FBookmarkSlot = -1;
    if (FCurrentAccessType == tatIndex && FCurrentRecordNo > 0) ComputeCurrentIndexInfo();
  }
  return result;
}

// ---------------------------------------------------------------------------
// Access path

TTdbSortNo TTdbAccessor::AccessId() const {
  switch (FCurrentAccessType) {
    case tatBookmarks:
      return kTdbSortBookmarks;
    case tatIndex:
      return FCurrentIndexNo;
    default:
      return kTdbSortRecordNo;
  }
}

void TTdbAccessor::BindPath(TTdbAccessType AccessType, uint8_t IndexNo, bool Reverse) {
  int32_t size = 4;
  const TTdbKeyLayout* layout = nullptr;
  if (AccessType == tatIndex) {
    TTdbIndexFile* f = FRelation->IndexFile(IndexNo);
    if (!f) throw ETdbEngine(95, u"");
    if (FRelation->EnsureIndexOpen(IndexNo) < 0 || !f->Layout()) throw ETdbEngine(95, f->Name());
    layout = f->Layout();
    size = f->IndSize();
  } else {
    IndexNo = AccessType == tatBookmarks ? kTdbBookmarkIndexNo : kTdbNoIndexNo;
  }
  FCurrentAccessType = AccessType;
  FCurrentIndexNo = IndexNo;
  FReverse = Reverse;
  FLayout = layout;
  if (size != FKeySize || FCurrentIndexInfo.Size() != size) {
    FKeySize = size;
    FCurrentIndexInfo = TTdbLongIndexInfo(size);
    FScratch = TTdbLongIndexInfo(size);
    FRangeLowerBound = TTdbLongIndexInfo(size);
    FRangeUpperBound = TTdbLongIndexInfo(size);
  } else {
    std::memset(FRangeLowerBound.Data(), 0, static_cast<size_t>(size));
    std::memset(FRangeUpperBound.Data(), 0, static_cast<size_t>(size));
  }
  FBookmarkSlot = -1;
}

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
  return r < 0 ? static_cast<int16_t>(r) : 0;
}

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
    if (FCurrentRecordNo > 0 && BookmarkSlotOfCurrent() < 0 && First() < 0) ToBoT();
    return;
  }
  if (AccessId < 0 || AccessId > 255) throw ETdbEngine(95, u"");
  BindPath(tatIndex, static_cast<uint8_t>(AccessId), Reverse);
  FCurrentSequenceNo = kTdbSeqUnknown;
  ComputeCurrentIndexInfo();
}

void TTdbAccessor::SetAccess(TTdbAccessType AccessType, uint8_t IndexNo, bool Reverse) {
  if (AccessType == tatRecordNo || AccessType == tatNone || IndexNo == kTdbNoIndexNo)
    SetAccess(kTdbSortRecordNo, Reverse);
  else if (AccessType == tatBookmarks || IndexNo == kTdbBookmarkIndexNo)
    SetAccess(kTdbSortBookmarks, Reverse);
  else
    SetAccess(static_cast<TTdbSortNo>(IndexNo), Reverse);
}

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
    return Fail(e);
  }
}

int16_t TTdbAccessor::SetRange(uint8_t IndexNo, const uint8_t* Lower, const uint8_t* Upper) {
  if (FCurrentAccessType == tatIndex && IndexNo != FCurrentIndexNo) return Fail(15, u"");
  if (FCurrentAccessType == tatBookmarks) return Fail(15, u"");
  uint8_t* lo = FRangeLowerBound.Data();
  uint8_t* hi = FRangeUpperBound.Data();
  std::memset(lo, 0, static_cast<size_t>(FKeySize));
  std::memset(hi, 0, static_cast<size_t>(FKeySize));
  const size_t n = static_cast<size_t>(FCurrentAccessType == tatIndex ? FKeySize : 4);
  if (Lower && GetDateiVerweis(Lower) != 0) std::memcpy(lo, Lower, n);
  if (Upper && GetDateiVerweis(Upper) != 0) std::memcpy(hi, Upper, n);
  FCurrentSequenceNo = kTdbSeqUnknown;
  return 0;
}

int16_t TTdbAccessor::SetRange(uint8_t IndexNo, const std::u16string* Lower,
                               const std::u16string* Upper, char16_t Separator) {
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
  return SetRange(IndexNo, Lower ? lo.data() : nullptr, Upper ? hi.data() : nullptr);
}

void TTdbAccessor::GetRange(TTdbLongIndexInfo& Lower, TTdbLongIndexInfo& Upper) const {
  Lower = FRangeLowerBound;
  Upper = FRangeUpperBound;
}

void TTdbAccessor::ClearRange() {
  if (!HasRange()) return;
  std::memset(FRangeLowerBound.Data(), 0, static_cast<size_t>(FKeySize));
  std::memset(FRangeUpperBound.Data(), 0, static_cast<size_t>(FKeySize));
  FCurrentSequenceNo = kTdbSeqUnknown;
}

bool TTdbAccessor::HasRange() const {
  return FRangeLowerBound.DateiVerweis() != 0 || FRangeUpperBound.DateiVerweis() != 0;
}

void TTdbAccessor::SetFilter(std::unique_ptr<TTdbCondition> Condition) {
  FFilter = std::move(Condition);
}

std::unique_ptr<TTdbCondition> TTdbAccessor::ExchangeFilter(
    std::unique_ptr<TTdbCondition> Condition) {
  std::swap(FFilter, Condition);
  return Condition;
}

void TTdbAccessor::SetBookmarks(std::unique_ptr<TTdbBookmarkList> List) {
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

void TTdbAccessor::BookmarksChanged() {
  FBookmarkSlot = -1;
  if (FCurrentAccessType == tatBookmarks) FCurrentSequenceNo = kTdbSeqUnknown;
}

void TTdbAccessor::AddFullTextResult(const TTdbFulltextResult& Result) {
  for (int32_t r : Result.Items())
    if (FFullTextResult->Find(r) < 0) FFullTextResult->Append(r);
}

void TTdbAccessor::ClearFullTextResults() { FFullTextResult->Clear(); }

// ---------------------------------------------------------------------------
// Raw steps by access path. A raw step changes the position only when it
// succeeds; -19 when it finds nothing.

int16_t TTdbAccessor::RawEnd(bool Last) {
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const int32_t n = FRelation->RecordCount();
      const int32_t lo = FRangeLowerBound.DateiVerweis();
      const int32_t hi = FRangeUpperBound.DateiVerweis();
      int32_t r;
      if (!Last)
        r = lo > 0 ? lo : FRelation->GetFirstRecordNo();
      else
        r = hi > 0 ? std::min(hi, n) : FRelation->GetLastRecordNo();
      if (r < 1 || r > n || (lo > 0 && r < lo) || (hi > 0 && r > hi)) return -19;
      SetPosition(r);
      return 0;
    }
    case tatBookmarks: {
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
      const int32_t n = FRelation->RecordCount();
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

int16_t TTdbAccessor::PathFirst() { return RawEnd(FReverse); }
int16_t TTdbAccessor::PathLast() { return RawEnd(!FReverse); }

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
    SetPosition(kTdbNewRecordNo);
    return 0;
  }
  return r;
}

int16_t TTdbAccessor::PathPrior() {
  if (FCurrentRecordNo == kTdbBoT) return -19;
  if (FCurrentRecordNo == kTdbNewRecordNo) return PathLast();
  return RawStep(FReverse);
}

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
  if (FRelation->EnsureIndexOpen(FCurrentIndexNo) < 0) return nullptr;
  TTdbIndexFile* f = FRelation->IndexFile(FCurrentIndexNo);
  // The index file may have been opened again since the path was set.
  if (f) FLayout = f->Layout();
  return f && FLayout ? f : nullptr;
}

bool TTdbAccessor::AboveUpper(const uint8_t* Entry) const {
  if (FRangeUpperBound.DateiVerweis() == 0 || !FLayout) return false;
  bool unique = true;
  return IndexLess(FRangeUpperBound.Data(), Entry, *FLayout, 0, unique);
}

bool TTdbAccessor::BelowLower(const uint8_t* Entry) const {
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
  SetPosition(GetDateiVerweis(e));
  return 0;
}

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

// ---------------------------------------------------------------------------
// Filtered moves

int16_t TTdbAccessor::TestFilter() {
  if (!FFilter || FCurrentRecordNo == kTdbNewRecordNo) return 1;
  try {
    return FFilter->Evaluate() ? 1 : 0;
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
}

void TTdbAccessor::CountStep(int32_t By) {
  if (FCurrentRecordNo == kTdbNewRecordNo)
    FCurrentSequenceNo = kTdbSeqNone;
  else if (FCurrentSequenceNo > 0)
    FCurrentSequenceNo += By;
}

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

void TTdbAccessor::ToBoT() {
  SetPosition(kTdbBoT);
  FCurrentSequenceNo = kTdbSeqUnknown;
  FBookmarkSlot = -1;
  FRecordDeleted = false;
}

int16_t TTdbAccessor::First() {
  int16_t r = PathFirst();
  if (r < 0) {
    ToBoT();
    return r == -19 ? Fail(19) : r;
  }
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
    if (from == kTdbBoT && FCurrentRecordNo > 0)
      FCurrentSequenceNo = 1;
    else if (from == kTdbNewRecordNo && FCurrentRecordNo > 0)
      FCurrentSequenceNo = std::max(UnfilteredPathCount(), kTdbSeqUnknown);
    else
      CountStep(Forward ? 1 : -1);
    const int16_t a = TestFilter();
    if (a == 1) break;
    if (a < 0) {
      RestoreSpot(FStepStart);
      return a;
    }
  }
  FRecordDeleted = false;
  return 0;
}

int16_t TTdbAccessor::Next() { return Step(true); }
int16_t TTdbAccessor::Prior() { return Step(false); }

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
  if (FCurrentRecordNo > FRelation->RecordCount()) ToBoT();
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

int16_t TTdbAccessor::GotoRecord(int32_t RecordNo) {
  if (RecordNo < kTdbBoT || RecordNo > FRelation->RecordCount()) return Fail(19);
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
  SetPosition(RecordNo);
  FCurrentSequenceNo = kTdbSeqUnknown;
  FRecordDeleted = false;
  FBookmarkSlot = -1;
  if (FCurrentAccessType == tatIndex) return ComputeCurrentIndexInfo();
  return 0;
}

int32_t TTdbAccessor::GotoSequenceNo(int32_t SequenceNo) {
  int16_t r = 0;
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      if (SequenceNo < 1) {
        r = GotoRecord(SequenceNo);
        break;
      }
      if (SequenceNo > UnfilteredPathCount()) return Fail(19);
      const int32_t n = FRelation->RecordCount();
      const int32_t lo = std::max(FRangeLowerBound.DateiVerweis(), 1);
      const int32_t hi =
          FRangeUpperBound.DateiVerweis() > 0 ? std::min(FRangeUpperBound.DateiVerweis(), n) : n;
      r = GotoRecord(FReverse ? hi - SequenceNo + 1 : lo + SequenceNo - 1);
      if (r == 0) FCurrentSequenceNo = SequenceNo;
      break;
    }
    case tatBookmarks: {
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
      if (count >= 0 && SequenceNo >= count) {
        r = Last();
        break;
      }
      TReadLock lock(*FRelation);
      if (lock.Result() < 0) return lock.Result();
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

int32_t TTdbAccessor::GetSequenceNo() {
  if (FCurrentSequenceNo == kTdbSeqUnknown) FCurrentSequenceNo = ComputeSequenceNo();
  return FCurrentSequenceNo;
}

int32_t TTdbAccessor::ComputeSequenceNo() {
  const int32_t cur = FCurrentRecordNo;
  if (cur < 1) return kTdbSeqNone;
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const int32_t lo = std::max(FRangeLowerBound.DateiVerweis(), 1);
      if (!FReverse) return cur - lo + 1;
      const int32_t n = FRelation->RecordCount();
      const int32_t hi =
          FRangeUpperBound.DateiVerweis() > 0 ? std::min(FRangeUpperBound.DateiVerweis(), n) : n;
      return hi - cur + 1;
    }
    case tatBookmarks: {
      const int32_t before = FBookmarks->FindSequence(cur);
      if (before < 0) return kTdbSeqNone;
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
  for (int16_t r = First(); r == 0 && FCurrentRecordNo > 0; r = Next()) ++n;
  RestoreSpot(here);
  FRecordDeleted = deleted;
  return n;
}

bool TTdbAccessor::IsValidRecord() { return IsValidRecord(FCurrentRecordNo, nullptr, nullptr); }

bool TTdbAccessor::IsValidRecord(int32_t RecordNo, const uint8_t* RecBuffer,
                                 const uint8_t* IndexInfo) {
  if (RecordNo < 0 || RecordNo > FRelation->RecordCount()) return false;
  if (RecordNo == kTdbNewRecordNo)
    return FCurrentEditState == esAppend && FWorkRecordNo == kTdbNewRecordNo;
  if (FCurrentAccessType == tatBookmarks && FBookmarks->Find(RecordNo) < 0) return false;
  if (FCurrentAccessType == tatRecordNo) {
    const int32_t lo = FRangeLowerBound.DateiVerweis(), hi = FRangeUpperBound.DateiVerweis();
    if ((lo > 0 && RecordNo < lo) || (hi > 0 && RecordNo > hi)) return false;
  }
  const bool here = RecordNo == FCurrentRecordNo;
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
  FCurrentRecBufUpdated = true;
  const int16_t a = TestFilter();
  FCurrentRecordNo = saved;
  std::memcpy(FCurrentRecBuf.data(), keep.data(), keep.size());
  FCurrentRecBufUpdated = updated;
  return a == 1;
}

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
    if (FCurrentIndexNo == IndexNo)
      std::memcpy(FCurrentIndexInfo.Data(), found.data(), static_cast<size_t>(FKeySize));
    else
      ComputeCurrentIndexInfo();
  }
  return 1;
}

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

// ---------------------------------------------------------------------------
// Record sets

int16_t TTdbAccessor::SortBookmarks(const std::u16string& SortOrder) {
  BookmarksChanged();
  if (SortOrder.empty()) {
    FBookmarks->Sort();
    return 0;
  }
  TTdbBaseTable* t = StoredTable(*FRelation);
  if (!t) return Fail(6, SortOrder);
  bool reverse = false;
  const int16_t no = t->FindIndex(SortOrder, tifoCreate, true, reverse);
  if (no < 0) return no;
  TTdbIndexFile* f = FRelation->IndexFile(no);
  if (!f || FRelation->EnsureIndexOpen(no) < 0 || !f->Layout()) return Fail(95, u"");
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  // Each record's entry once, then the index's order on them.
  FBookmarks->Compress();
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

int16_t TTdbAccessor::AppendBookmarks(TTdbCondition& Condition, TTdbAccessor* Reference,
                                      TTdbBookmarkList& Bookmarks) {
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  int16_t result = SetBestAccess(Condition);
  if (result == 0) {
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

// ---------------------------------------------------------------------------
// Notices of the relation

void TTdbAccessor::RecordDeleted(int32_t RecNo, int32_t MovedRecNo) {
  const int32_t n = RecNo;
  const int32_t m = MovedRecNo > 0 && MovedRecNo != RecNo ? MovedRecNo : 0;
  const int32_t count = FRelation->RecordCount();
  if (n > 0 && FCurrentRecordNo == n) {
    FCurrentRecBufUpdated = false;
    FCurrentSequenceNo = kTdbSeqUnknown;
    switch (FCurrentAccessType) {
      case tatRecordNo:
        // Number N now holds the record moved into it, or lies beyond the end.
        if (count < 1)
          ToBoT();
        else if (n > count)
          SetPosition(count);
        break;
      case tatBookmarks: {
        // The next entry along the path, else the one before, else BoT.
        const int32_t at = BookmarkSlotOfCurrent();
        int32_t slot = -1;
        if (at >= 0) {
          slot = FReverse ? FBookmarks->FindPrev(at) : FBookmarks->FindNext(at);
          if (slot < 0) slot = FReverse ? FBookmarks->FindNext(at) : FBookmarks->FindPrev(at);
        }
        if (slot >= 0) {
          SetPosition(FBookmarks->GetItem(slot));
          FBookmarkSlot = slot;
        } else {
          ToBoT();
        }
        break;
      }
      case tatIndex: {
        // The entry that follows the deleted one along the path, else the
        // path's last, else BoT.
        TTdbIndexFile* f = CurrentIndex();
        bool placed = false;
        if (f) {
          uint8_t* e = FScratch.Data();
          std::memcpy(e, FCurrentIndexInfo.Data(), static_cast<size_t>(FKeySize));
          try {
            int16_t r = f->Suche_Index(e);
            if (FReverse) {
              if (r == 0)
                r = f->Vorheriger_Index(e);
              else if (r == 1)
                r = f->Letzter_Index(e);
            }
            if (r == 0 && InRange(e)) {
              std::memcpy(FCurrentIndexInfo.Data(), e, static_cast<size_t>(FKeySize));
              SetPosition(GetDateiVerweis(e));
              placed = true;
            }
          } catch (const ETdbEngine& x) {
            Fail(x);
          }
        }
        if (!placed && PathLast() < 0) ToBoT();
        break;
      }
      default:
        ToBoT();
    }
  } else if (FCurrentAccessType != tatRecordNo || FReverse) {
    // Records before the current one on the path may have gone.
    FCurrentSequenceNo = kTdbSeqUnknown;
  }
  // The record being edited is gone; its number now names another record,
  // which a Post must not overwrite.
  if (n > 0 && FCurrentEditState == esEdit && FWorkRecordNo == n) {
    EndEditLock(n);
    FWorkRecordNo = -1;
  }
  if (m > 0) {
    if (FCurrentRecordNo == m) {
      FCurrentRecordNo = n;
      if (FCurrentAccessType == tatIndex) FCurrentIndexInfo.SetDateiVerweis(n);
      if (FCurrentAccessType == tatRecordNo) FCurrentSequenceNo = kTdbSeqUnknown;
    }
    if (FWorkRecordNo == m) FWorkRecordNo = n;
    if (FSavedRecordNo == m) FSavedRecordNo = n;
    for (TSavedState& s : FStack)
      if (s.Spot.RecordNo == m) s.Spot.RecordNo = n;
  }
  for (TTdbBookmarkList* list : {FBookmarks.get(), FFullTextResult.get()}) {
    if (n > 0) list->Delete(n);
    if (m > 0) {
      const int32_t i = list->Find(m);
      if (i >= 0) list->SetItem(i, n);
    }
  }
  if (FCurrentRecordNo > count && FCurrentRecordNo > 0) ToBoT();
  if (FOnRecordDeleted) FOnRecordDeleted(RecNo, MovedRecNo);
}

void TTdbAccessor::RelationChanged(int32_t RecNo) {
  FCurrentRecBufUpdated = false;
  // A new record may come before the current one on an index or a reversed
  // record path.
  if (FCurrentAccessType == tatIndex || (FCurrentAccessType == tatRecordNo && FReverse))
    FCurrentSequenceNo = kTdbSeqUnknown;
  if (FOnRelationChanged) FOnRelationChanged(RecNo);
}

void TTdbAccessor::RelationEmptied() {
  // No record number means anything any more.
  if (FCurrentRecordNo > 0) ToBoT();
  FBookmarks->Clear();
  FFullTextResult->Clear();
  FCurrentRecBufUpdated = false;
  if (FOnRelationEmptied) FOnRelationEmptied();
}

// ---------------------------------------------------------------------------
// Record buffers

uint8_t* TTdbAccessor::GetRecordPtr() {
  if (FCurrentEditState != esBrowse && FCurrentRecordNo == FWorkRecordNo) return FWorkRecBuf.data();
  if (FLentRecBuf) return FLentRecBuf;
  if (!FCurrentRecBufUpdated && UpdateRecBuf() < 0) return nullptr;
  return FCurrentRecBuf.data();
}

uint8_t* TTdbAccessor::GetRecordPtrExc() {
  uint8_t* p = GetRecordPtr();
  if (!p) {
    TTdbLastErrorRecord* e = FRelation->LastError();
    if (e && e->FLastErrorCode > 0)
      throw ETdbEngine::WithMessage(e->FLastErrorCode, e->FLastErrorMsg);
    throw ETdbEngine(19, u"");
  }
  return p;
}

int16_t TTdbAccessor::UpdateRecBuf() {
  int16_t r;
  if (FCurrentRecordNo < 1)
    r = FRelation->InitRecord(FCurrentRecBuf.data(), false);
  else
    r = FRelation->ReadRecord(FCurrentRecordNo, FCurrentRecBuf.data());
  FCurrentRecBufUpdated = r >= 0;
  return r < 0 ? r : 0;
}

void TTdbAccessor::SwitchRecBuffer(uint8_t* Buffer) { FLentRecBuf = Buffer; }

void TTdbAccessor::UnswitchRecBuffer() { FLentRecBuf = nullptr; }

int16_t TTdbAccessor::GetRecord(uint8_t* RecBuffer) {
  const uint8_t* p = GetRecordPtr();
  if (!p) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  std::memcpy(RecBuffer, p, FCurrentRecBuf.size());
  return 0;
}

int16_t TTdbAccessor::SetRecord(const uint8_t* RecBuffer) {
  if (uint8_t* w = WritableRecord()) {
    std::memcpy(w, RecBuffer, FWorkRecBuf.size());
    return 0;
  }
  uint8_t* target = FLentRecBuf ? FLentRecBuf : FCurrentRecBuf.data();
  std::memcpy(target, RecBuffer, FCurrentRecBuf.size());
  if (!FLentRecBuf) FCurrentRecBufUpdated = true;
  return 0;
}

int16_t TTdbAccessor::InitRecord(bool Preset) {
  if (uint8_t* w = WritableRecord()) return FRelation->InitRecord(w, Preset);
  const int16_t r = FRelation->InitRecord(FCurrentRecBuf.data(), Preset);
  FCurrentRecBufUpdated = r >= 0;
  return r;
}

uint8_t* TTdbAccessor::WritableRecord() {
  if (FCurrentEditState == esBrowse || FCurrentRecordNo != FWorkRecordNo) return nullptr;
  return FWorkRecBuf.data();
}

// ---------------------------------------------------------------------------
// Values

int32_t TTdbAccessor::GetRecordId() {
  const uint8_t* p = GetRecordPtr();
  return p ? FRelation->GetRecordId(p) : 0;
}

int16_t TTdbAccessor::SetRecordId(int32_t RecordId) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    FRelation->SetRecordId(w, RecordId);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  return 0;
}

bool TTdbAccessor::ReadInt32(int16_t FieldNo, int32_t& Value) {
  Value = 0;
  const uint8_t* p = GetRecordPtr();
  if (!p) return false;
  try {
    return FRelation->GetInt32(p, FieldNo, Value);
  } catch (const ETdbEngine& e) {
    Fail(e);
    return false;
  }
}

int16_t TTdbAccessor::WriteInt32(int16_t FieldNo, int32_t Value, bool Undefined) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    FRelation->SetInt32(w, FieldNo, Value, Undefined);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  return 0;
}

bool TTdbAccessor::GetValue(int16_t FieldNo, TTdbDataValue& Value, const TTdbDataType* DataType) {
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  const uint8_t* p = GetRecordPtr();
  if (!c || !p) {
    Value.InitValue();
    return false;
  }
  const TTdbDataType& type = DataType ? *DataType : *c->DataType;
  if (FRelation->GetValue(p, FieldNo, Value, type) < 0) {
    Value.InitValue();
    return false;
  }
  try {
    return !Value.IsEmpty() && !type.IsNull(Value);
  } catch (const ETdbEngine&) {
    return true;
  }
}

int16_t TTdbAccessor::SetValue(int16_t FieldNo, const TTdbDataValue& Value,
                               const TTdbDataType& DataType) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  if (!c) return Fail(52, u"field number " + AnsiToWide(std::to_string(FieldNo)));
  if (Value.IsEmpty()) {
    try {
      TTdbDataValue ref;
      c->SetReference(ref, w);
      c->DataType->SetNull(ref);
    } catch (const ETdbEngine& e) {
      return Fail(e);
    }
    return 0;
  }
  return FRelation->SetValue(w, FieldNo, Value, DataType);
}

int64_t TTdbAccessor::GetLongValue(int16_t FieldNo) {
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  uint8_t* p = GetRecordPtr();
  if (!c || !p || HasNoReference(c->ColumnType())) return 0;
  try {
    TTdbDataValue ref;
    c->SetReference(ref, p);
    return c->DataType->IsNull(ref) ? 0 : c->DataType->GetInteger(ref);
  } catch (const ETdbEngine& e) {
    Fail(e);
    return 0;
  }
}

bool TTdbAccessor::GetAsString(int16_t FieldNo, std::u16string& S) {
  S.clear();
  const uint8_t* p = GetRecordPtr();
  if (!p) return false;
  try {
    return FRelation->GetAsStringW(p, FieldNo, S);
  } catch (const ETdbEngine& e) {
    Fail(e);
    return false;
  }
}

int16_t TTdbAccessor::SetAsStringA(int16_t FieldNo, const std::string* S) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    return FRelation->SetAsStringA(w, FieldNo, S == nullptr, S);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
}

int16_t TTdbAccessor::SetAsStringW(int16_t FieldNo, const std::u16string* S) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    return FRelation->SetAsStringW(w, FieldNo, S == nullptr, S);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
}

const TTdbDataValue* TTdbAccessor::GetFieldValue(int16_t FieldNo) {
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  if (!c || HasNoReference(c->ColumnType())) return nullptr;
  uint8_t* p = GetRecordPtr();
  if (!p) return nullptr;
  TTdbDataValue& v = FFields[static_cast<size_t>(FieldNo - 1)];
  c->SetReference(v, p);
  return &v;
}

int16_t TTdbAccessor::PutFieldValue(int16_t FieldNo, const TTdbDataValue& Value,
                                    const TTdbDataType& DataType) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  return FRelation->PutValue(w, FieldNo, Value, DataType);
}

// ---------------------------------------------------------------------------
// Memo and blob contents

int16_t TTdbAccessor::CheckBlobField(int16_t FieldNo, int16_t& ColumnType) {
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  ColumnType = c ? c->ColumnType() : tctNull;
  if (!IsContentColumn(ColumnType)) return Fail(168, FRelation->GetFieldName(FieldNo));
  return 0;
}

TTdbAccessor::TPendingBlob* TTdbAccessor::FindPending(int16_t FieldNo) {
  for (TPendingBlob& p : FPendingBlobs)
    if (p.Data.FieldNo == FieldNo) return &p;
  return nullptr;
}

TTdbAccessor::TPendingBlob& TTdbAccessor::NewPending(int16_t FieldNo) {
  TPendingBlob* slot = nullptr;
  for (TPendingBlob& p : FPendingBlobs)
    if (p.Data.FieldNo <= 0) {
      slot = &p;
      break;
    }
  if (!slot) slot = &FPendingBlobs.emplace_back();
  slot->Data.FieldNo = FieldNo;
  slot->Data.AnsiData.clear();
  slot->Data.WideData.clear();
  slot->Transient = false;
  return *slot;
}

namespace {
void FreeEntry(TTdbBlobData& D) {
  D.FieldNo = 0;
  D.AnsiData.clear();
  D.AnsiData.shrink_to_fit();
  D.WideData.clear();
  D.WideData.shrink_to_fit();
}
}  // namespace

void TTdbAccessor::ClearPending() {
  FPendingBlobs.clear();
  FBlobTransferFieldNo = 0;
}

TTdbBlobDataList TTdbAccessor::PendingList() const {
  TTdbBlobDataList out;
  for (const TPendingBlob& p : FPendingBlobs)
    if (p.Data.FieldNo > 0 && !p.Transient) out.push_back(p.Data);
  return out;
}

int16_t TTdbAccessor::ReadContent(int16_t FieldNo, TPendingBlob& Entry) {
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const uint8_t* p = GetRecordPtr();
  if (!p) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  if (FRelation->GetBlockIdx(p, FieldNo) == 0) return 0;  // no value stored
  switch (type) {
    case tctMemo:
      return FRelation->ReadMemoString(p, FieldNo, Entry.Data.AnsiData);
    case tctBlob:
      return FRelation->ReadBlobData(p, FieldNo, Entry.Data.AnsiData);
    default:
      return FRelation->ReadBlobDataWide(p, FieldNo, Entry.Data.WideData);
  }
}

namespace {
// The type word and the size after it of a content of column type T.
void ContentShape(int16_t T, const TTdbBlobData& D, int32_t& Type, int32_t& Size) {
  Type = 0;
  if (T == tctWideMemo) {
    Size = static_cast<int32_t>(D.WideData.size() * 2);
  } else if (T == tctBlob) {
    if (D.AnsiData.size() < 2) {
      Size = 0;
    } else {
      Type = ReadLE16(reinterpret_cast<const uint8_t*>(D.AnsiData.data()));
      Size = static_cast<int32_t>(D.AnsiData.size() - 2);
    }
  } else {
    Size = static_cast<int32_t>(D.AnsiData.size());
  }
}
}  // namespace

int32_t TTdbAccessor::InitGetBlob(int16_t FieldNo, int32_t& BlobType) {
  BlobType = 0;
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  DoneGetBlob();
  TPendingBlob* p = FindPending(FieldNo);
  if (!p) {
    TPendingBlob read;
    read.Data.FieldNo = FieldNo;
    read.Transient = true;
    if (int16_t r = ReadContent(FieldNo, read); r < 0) return r;
    TPendingBlob& slot = NewPending(FieldNo);
    slot = std::move(read);
    p = &slot;
  }
  int32_t size;
  ContentShape(type, p->Data, BlobType, size);
  if (size < 1) {
    // Nothing to transfer; a pending empty content stays (it clears the value).
    if (p->Transient) FreeEntry(p->Data);
    return 0;
  }
  FBlobTransferFieldNo = FieldNo;
  FBlobTransferWriting = false;
  FBlobTransferTransient = p->Transient;
  return size;
}

int32_t TTdbAccessor::GetBlobChunk(int32_t Start, int32_t Size, uint8_t* Buffer) {
  if (FBlobTransferFieldNo == 0 || FBlobTransferWriting) return 0;
  TPendingBlob* p = FindPending(FBlobTransferFieldNo);
  int16_t type;
  if (!p || CheckBlobField(FBlobTransferFieldNo, type) < 0) return 0;
  int32_t blobType, total;
  ContentShape(type, p->Data, blobType, total);
  if (Start < 0 || Size < 1 || Start >= total) return 0;
  const int32_t n = std::min(Size, total - Start);
  if (type == tctWideMemo) {
    for (int32_t i = 0; i < n; ++i) {
      const char16_t ch = p->Data.WideData[static_cast<size_t>((Start + i) / 2)];
      Buffer[i] = static_cast<uint8_t>((Start + i) % 2 == 0 ? ch & 0xFF : ch >> 8);
    }
  } else {
    const size_t from = static_cast<size_t>(Start) + (type == tctBlob ? 2 : 0);
    std::memcpy(Buffer, p->Data.AnsiData.data() + from, static_cast<size_t>(n));
  }
  return n;
}

void TTdbAccessor::DoneGetBlob() {
  if (FBlobTransferFieldNo != 0 && !FBlobTransferWriting && FBlobTransferTransient)
    if (TPendingBlob* p = FindPending(FBlobTransferFieldNo)) FreeEntry(p->Data);
  if (!FBlobTransferWriting) FBlobTransferFieldNo = 0;
}

int16_t TTdbAccessor::InitSetBlob(int16_t FieldNo, int32_t Size) {
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  if (!WritableRecord()) return Fail(19);
  DoneGetBlob();
  TPendingBlob* p = FindPending(FieldNo);
  if (!p) p = &NewPending(FieldNo);
  p->Transient = false;
  Size = std::max(Size, 0);
  if (type == tctWideMemo) {
    p->Data.WideData.assign(static_cast<size_t>(Size / 2), u'\0');
    p->Data.AnsiData.clear();
  } else {
    p->Data.AnsiData.assign(static_cast<size_t>(Size), '\0');
    p->Data.WideData.clear();
  }
  FBlobTransferFieldNo = Size > 0 ? FieldNo : 0;
  FBlobTransferWriting = Size > 0;
  FBlobTransferTransient = false;
  return 0;
}

int16_t TTdbAccessor::SetBlobChunk(int32_t Start, int32_t Size, const uint8_t* Buffer) {
  if (FBlobTransferFieldNo == 0 || !FBlobTransferWriting) return Fail(19);
  TPendingBlob* p = FindPending(FBlobTransferFieldNo);
  int16_t type;
  if (!p || CheckBlobField(FBlobTransferFieldNo, type) < 0) return Fail(19);
  const int64_t total = type == tctWideMemo ? static_cast<int64_t>(p->Data.WideData.size()) * 2
                                            : static_cast<int64_t>(p->Data.AnsiData.size());
  if (Start < 0 || Size < 0 || Start + static_cast<int64_t>(Size) > total)
    return Fail(43, AnsiToWide(std::to_string(Start) + "+" + std::to_string(Size)));
  if (type == tctWideMemo) {
    for (int32_t i = 0; i < Size; ++i) {
      char16_t& ch = p->Data.WideData[static_cast<size_t>((Start + i) / 2)];
      if ((Start + i) % 2 == 0)
        ch = static_cast<char16_t>((ch & 0xFF00) | Buffer[i]);
      else
        ch = static_cast<char16_t>((ch & 0x00FF) | (Buffer[i] << 8));
    }
  } else if (Size > 0) {
    std::memcpy(p->Data.AnsiData.data() + Start, Buffer, static_cast<size_t>(Size));
  }
  return 0;
}

void TTdbAccessor::DoneSetBlob() {
  if (FBlobTransferWriting) FBlobTransferFieldNo = 0;
  FBlobTransferWriting = false;
}

template <typename TText>
int16_t TTdbAccessor::GetContent(int16_t FieldNo, TText& Text, TText TTdbBlobData::*Part) {
  Text.clear();
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  if (TPendingBlob* p = FindPending(FieldNo)) {
    Text = p->Data.*Part;
    return 0;
  }
  TPendingBlob read;
  const int16_t r = ReadContent(FieldNo, read);
  Text = std::move(read.Data.*Part);
  return r < 0 ? r : 0;
}

int16_t TTdbAccessor::GetMemo(int16_t FieldNo, std::string& Text) {
  return GetContent(FieldNo, Text, &TTdbBlobData::AnsiData);
}

int16_t TTdbAccessor::GetBlob(int16_t FieldNo, std::string& Bytes) {
  return GetMemo(FieldNo, Bytes);
}

int16_t TTdbAccessor::GetWideMemo(int16_t FieldNo, std::u16string& Text) {
  return GetContent(FieldNo, Text, &TTdbBlobData::WideData);
}

int16_t TTdbAccessor::SetMemo(int16_t FieldNo, const std::string& Text) {
  const int32_t n = static_cast<int32_t>(Text.size());
  if (int16_t r = InitSetBlob(FieldNo, n); r < 0) return r;
  int16_t r = n > 0 ? SetBlobChunk(0, n, reinterpret_cast<const uint8_t*>(Text.data())) : 0;
  DoneSetBlob();
  return r;
}

int16_t TTdbAccessor::SetBlob(int16_t FieldNo, const std::string& Bytes) {
  return SetMemo(FieldNo, Bytes);
}

int16_t TTdbAccessor::SetWideMemo(int16_t FieldNo, const std::u16string& Text) {
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  if (type != tctWideMemo) return Fail(168, FRelation->GetFieldName(FieldNo));
  if (int16_t r = InitSetBlob(FieldNo, static_cast<int32_t>(Text.size() * 2)); r < 0) return r;
  FindPending(FieldNo)->Data.WideData = Text;
  DoneSetBlob();
  return 0;
}

int32_t TTdbAccessor::GetBlobType(int16_t FieldNo) {
  int32_t type = 0;
  const int32_t size = InitGetBlob(FieldNo, type);
  DoneGetBlob();
  return size < 0 ? size : type;
}

int32_t TTdbAccessor::GetBlobSize(int16_t FieldNo) {
  int32_t type = 0;
  const int32_t size = InitGetBlob(FieldNo, type);
  DoneGetBlob();
  return size;
}

// ---------------------------------------------------------------------------
// Copying records between accessors

int16_t TTdbAccessor::AssignRecordFrom(TTdbAccessor& Source, bool CopyRecordId) {
  return AssignFields(Source, nullptr, CopyRecordId);
}

int16_t TTdbAccessor::AssignRecordFrom(TTdbAccessor& Source, const std::vector<int16_t>& Mapping,
                                       bool CopyRecordId) {
  return AssignFields(Source, &Mapping, CopyRecordId);
}

int16_t TTdbAccessor::TransferRecordFrom(TTdbAccessor& Source,
                                         const std::vector<int16_t>& Mapping) {
  return AssignFields(Source, &Mapping, true);
}

int16_t TTdbAccessor::AssignFields(TTdbAccessor& Source, const std::vector<int16_t>* Mapping,
                                   bool CopyRecordId) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  const uint8_t* src = Source.GetRecordPtr();
  if (!src) return Fail(19);
  TTdbRelation& from = *Source.FRelation;
  const int32_t count = FRelation->ColumnCount();
  int16_t result = 0;
  for (int32_t i = 1; i <= count && result == 0; ++i) {
    const TTdbColumnDef* c = FRelation->GetColumnDef(i);
    int32_t s;
    if (Mapping)
      s = static_cast<size_t>(i - 1) < Mapping->size() ? (*Mapping)[static_cast<size_t>(i - 1)] : 0;
    else
      s = from.FindColumn(c->Name, false);
    const TTdbColumnDef* sc = s > 0 ? from.GetColumnDef(s) : nullptr;
    if (!sc) continue;
    const int16_t t = c->ColumnType();
    if (t == tctRelation || sc->ColumnType() == tctRelation) continue;
    if (t == tctRecordId && !CopyRecordId) continue;
    if (IsContentColumn(t) || IsContentColumn(sc->ColumnType())) {
      if (!IsContentColumn(t) || !IsContentColumn(sc->ColumnType())) continue;
      std::string a;
      std::u16string wide;
      if (sc->ColumnType() == tctWideMemo)
        result = Source.GetWideMemo(static_cast<int16_t>(s), wide);
      else
        result = Source.GetMemo(static_cast<int16_t>(s), a);
      if (result < 0) break;
      if (t == tctWideMemo)
        result = SetWideMemo(static_cast<int16_t>(i),
                             sc->ColumnType() == tctWideMemo ? wide : AnsiToWide(a));
      else
        result = SetMemo(static_cast<int16_t>(i),
                         sc->ColumnType() == tctWideMemo ? WideToAnsi(wide) : a);
      continue;
    }
    TTdbDataValue v;
    if ((result = from.GetValue(src, s, v, *sc->DataType)) < 0) break;
    result = FRelation->SetValue(w, i, v, *sc->DataType);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Editing

void TTdbAccessor::ClearWork() {
  ClearPending();
  FWorkRecordNo = -1;
  FWorkRecordId = 0;
  FCurrentEditState = esBrowse;
}

int16_t TTdbAccessor::CheckEditLock(int32_t RecNo) {
  if (!FRelation->UseEditLocks()) return 0;
  TTdbBaseTable* t = StoredTable(*FRelation);
  TTdbLockFile* lf = t ? t->LockFile() : nullptr;
  // Without a lock file the table is not shared: nobody else can edit.
  if (!lf || !lf->LoggedIn()) return 0;
  try {
    if (lf->LockRecord(RecNo)) return 0;
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  return -105;
}

void TTdbAccessor::EndEditLock(int32_t RecNo) {
  if (!FRelation->UseEditLocks()) return;
  TTdbBaseTable* t = StoredTable(*FRelation);
  TTdbLockFile* lf = t ? t->LockFile() : nullptr;
  if (!lf || !lf->LoggedIn() || lf->GetLockedRecord() != RecNo) return;
  try {
    lf->UnlockRecord(RecNo);
  } catch (const ETdbEngine& e) {
    Fail(e);
  }
}

void TTdbAccessor::GiveBackRecordId() {
  if (FWorkRecordId <= 0 || FRelation->RecordIdFieldNo() == 0) return;
  if (TTdbBaseTable* t = StoredTable(*FRelation)) t->CancelAutoNum(FWorkRecordId);
  FWorkRecordId = 0;
}

int16_t TTdbAccessor::Append() {
  // Without the right the append starts, and storing it fails the same way.
  if ((FRelation->Rights() & 0x0001) == 0) Fail(34);
  if (FCurrentEditState != esBrowse) Cancel();
  const int32_t saved = FCurrentRecordNo;
  const int16_t r = FRelation->InitRecord(FWorkRecBuf.data(), true);
  if (r < 0) return r;
  FSavedRecordNo = saved;
  FWorkRecordNo = kTdbNewRecordNo;
  FWorkRecordId =
      FRelation->RecordIdFieldNo() != 0 ? FRelation->GetRecordId(FWorkRecBuf.data()) : 0;
  FCurrentEditState = esAppend;
  ClearPending();
  SetPosition(kTdbNewRecordNo);
  FCurrentSequenceNo = kTdbSeqNone;
  FRecordDeleted = false;
  return 0;
}

int16_t TTdbAccessor::AppendDuplicate() {
  if ((FRelation->Rights() & 0x0001) == 0) Fail(34);
  if (FCurrentEditState != esBrowse) Cancel();
  // The record that was current, with its contents, before the append
  // replaces the position.
  const uint8_t* cur = GetRecordPtr();
  if (!cur) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  std::vector<uint8_t> source(cur, cur + FCurrentRecBuf.size());
  const int32_t count = FRelation->ColumnCount();
  TTdbBlobDataList contents;
  if (FCurrentRecordNo > 0) {
    for (int32_t i = 1; i <= count; ++i) {
      if (!IsContentColumn(FRelation->GetDataType(i))) continue;
      TPendingBlob read;
      read.Data.FieldNo = i;
      if (int16_t r = ReadContent(static_cast<int16_t>(i), read); r < 0) return r;
      contents.push_back(std::move(read.Data));
    }
  }
  if (int16_t r = Append(); r < 0) return r;
  for (int32_t i = 1; i <= count; ++i) {
    const TTdbColumnDef* c = FRelation->GetColumnDef(i);
    const int16_t t = c->ColumnType();
    if (t == tctRecordId || IsContentColumn(t)) continue;
    std::memcpy(FWorkRecBuf.data() + c->Position, source.data() + c->Position,
                static_cast<size_t>(c->Size));
  }
  for (TTdbBlobData& d : contents) NewPending(static_cast<int16_t>(d.FieldNo)).Data = std::move(d);
  return 0;
}

int16_t TTdbAccessor::Edit() {
  if ((FRelation->Rights() & 0x0002) == 0) return Fail(160, FRelation->TableName());
  if (FCurrentEditState != esBrowse) Cancel();
  const int32_t recNo = FCurrentRecordNo;
  if (recNo < 1 || recNo > FRelation->RecordCount()) return Fail(19);
  const uint32_t start = plat::TickCount();
  for (;;) {
    int16_t r;
    {
      TReadLock lock(*FRelation);
      r = lock.Result() < 0 ? lock.Result() : CheckEditLock(recNo);
    }
    if (r == 0) break;
    if (r != -105) return r;
    if (plat::TickCount() - start >= static_cast<uint32_t>(LockingTimeout())) return Fail(105);
    plat::SleepMs(20 * kLockBaseDelayMs);
  }
  // The record as it is now, under the lock.
  if (int16_t r = UpdateRecBuf(); r < 0) {
    EndEditLock(recNo);
    return r;
  }
  std::memcpy(FWorkRecBuf.data(), FCurrentRecBuf.data(), FWorkRecBuf.size());
  FWorkRecordNo = recNo;
  FWorkRecordId = 0;
  ClearPending();
  FCurrentEditState = esEdit;
  return 0;
}

int16_t TTdbAccessor::ReplaceRecord(const uint8_t* OrigRecBuffer) {
  TUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  return FRelation->ReplaceRecord(FWorkRecBuf.data(), OrigRecBuffer, PendingList(), FWorkRecordNo);
}

int32_t TTdbAccessor::AppendRecord() {
  if ((FRelation->Rights() & 0x0001) == 0) return Fail(34);
  const int32_t recNo = FRelation->AppendRecord(FWorkRecBuf.data(), PendingList());
  if (recNo < 0) return recNo;
  if (FWorkRecordId > 0 && FRelation->RecordIdFieldNo() != 0) {
    if (TTdbBaseTable* t = StoredTable(*FRelation)) {
      const int32_t stored = FRelation->GetRecordId(FWorkRecBuf.data());
      // The reserved id went unused, or the record brought a higher one.
      if (stored < FWorkRecordId)
        t->CancelAutoNum(FWorkRecordId);
      else if (stored > FWorkRecordId)
        t->AdjustRecordId(FWorkRecBuf.data());
    }
  }
  FWorkRecordId = 0;
  return recNo;
}

int16_t TTdbAccessor::Post() {
  switch (FCurrentEditState) {
    case esEdit: {
      const int32_t recNo = FWorkRecordNo;
      if (recNo < 1 || recNo > FRelation->RecordCount() || recNo != FCurrentRecordNo)
        return Fail(19, AnsiToWide(std::to_string(FCurrentRecordNo)));
      // The record as read, for the integrity rules; GetRecordPtr would give
      // the work buffer here.
      if (!FCurrentRecBufUpdated) {
        if (int16_t r = UpdateRecBuf(); r < 0) return r;
      }
      if (int16_t r = ReplaceRecord(FCurrentRecBuf.data()); r < 0) return r;
      EndEditLock(recNo);
      break;
    }
    case esAppend: {
      const int32_t recNo = AppendRecord();
      if (recNo < 0) return static_cast<int16_t>(recNo);
      ClearWork();
      SetPosition(recNo);
      FCurrentSequenceNo = kTdbSeqUnknown;
      FBookmarkSlot = -1;
      FRecordDeleted = false;
      if (FCurrentAccessType == tatIndex) ComputeCurrentIndexInfo();
      FCurrentRecBufUpdated = false;
      return 0;
    }
    default:
      return Fail(19);
  }
  ClearWork();
  FCurrentRecBufUpdated = false;
  // The record's key may have changed.
  if (FCurrentAccessType == tatIndex) {
    ComputeCurrentIndexInfo();
    FCurrentSequenceNo = kTdbSeqUnknown;
  }
  return 0;
}

int16_t TTdbAccessor::Cancel() {
  if (FCurrentEditState == esEdit) {
    EndEditLock(FWorkRecordNo);
  } else if (FCurrentEditState == esAppend) {
    GiveBackRecordId();
    const int32_t back = FSavedRecordNo;
    ClearWork();
    if (back > 0 && back <= FRelation->RecordCount()) {
      SetPosition(back);
      FCurrentSequenceNo = kTdbSeqUnknown;
      FBookmarkSlot = -1;
      if (FCurrentAccessType == tatIndex) ComputeCurrentIndexInfo();
    } else {
      ToBoT();
    }
    return 0;
  }
  ClearWork();
  return 0;
}

int16_t TTdbAccessor::DeleteRecord() {
  TUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const int32_t recNo = FCurrentRecordNo;
  if (FRecordDeleted || recNo < 1 || recNo > FRelation->RecordCount())
    return Fail(19, AnsiToWide(std::to_string(recNo)));
  if (FCurrentEditState == esEdit) Cancel();
  const uint8_t* p = GetRecordPtr();
  if (!p) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  std::memcpy(FWorkRecBuf.data(), p, FWorkRecBuf.size());
  FSavedRecordNo = recNo;
  const int16_t r = FRelation->DeleteRecord(FWorkRecBuf.data(), recNo);
  if (r < 0) {
    if (FCurrentRecordNo != recNo) GotoRecord(recNo);
    return r;
  }
  FRecordDeleted = true;
  return 0;
}

int32_t TTdbAccessor::WriteTo(int32_t RecordNo) {
  const uint8_t* p = GetRecordPtr();
  if (!p) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  std::vector<uint8_t> rec(p, p + FCurrentRecBuf.size());
  // The copy gets contents of its own: two records never share memo or blob
  // blocks (deleting one would free the other's).
  TTdbBlobDataList contents;
  const int32_t count = FRelation->ColumnCount();
  for (int32_t i = 1; i <= count; ++i) {
    if (!IsContentColumn(FRelation->GetDataType(i))) continue;
    TTdbBlobData d;
    d.FieldNo = i;
    if (TPendingBlob* pending = FindPending(static_cast<int16_t>(i))) {
      d = pending->Data;
    } else {
      TPendingBlob read;
      if (int16_t r = ReadContent(static_cast<int16_t>(i), read); r < 0) return r;
      d.AnsiData = std::move(read.Data.AnsiData);
      d.WideData = std::move(read.Data.WideData);
    }
    d.FieldNo = i;
    FRelation->SetBlockIdx(rec.data(), i, 0);
    contents.push_back(std::move(d));
  }
  if (RecordNo == 0) return FRelation->AppendRecord(rec.data(), contents);
  if (RecordNo < 1 || RecordNo > FRelation->RecordCount())
    return Fail(19, AnsiToWide(std::to_string(RecordNo)));
  // The target keeps its own blocks; the new contents replace their values.
  std::vector<uint8_t> old(rec.size());
  if (int16_t r = FRelation->ReadRecord(RecordNo, old.data()); r < 0) return r;
  for (const TTdbBlobData& d : contents)
    FRelation->SetBlockIdx(rec.data(), d.FieldNo, FRelation->GetBlockIdx(old.data(), d.FieldNo));
  TUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  return FRelation->ReplaceRecord(rec.data(), old.data(), contents, RecordNo);
}

}  // namespace tdb
