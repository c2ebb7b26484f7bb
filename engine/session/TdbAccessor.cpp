// The accessor's life: construction, saved positions, taking over another
// accessor's state, and following the relation's notices of deleted, changed
// and emptied records. The other parts of the class are in TdbAccessor*.cpp;
// the contract is in TdbAccessor.h.
#include "engine/session/TdbAccessor.h"

#include <algorithm>
#include <cstring>

#include "engine/session/TdbAccessorParts.h"

namespace tdb {

using accessor_parts::HasNoReference;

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
  // A storage that fails here has failed for the relation as well, whose
  // next use reports it; a destructor has no one to tell.
  if (FCurrentEditState != esBrowse && FRelation->Active()) {
    try {
      Cancel();
    } catch (const std::exception&) {
    }
  }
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

}  // namespace tdb
