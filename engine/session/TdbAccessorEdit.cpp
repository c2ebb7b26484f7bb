// Editing through an accessor: appending, editing under the record's edit
// lock, posting, cancelling and deleting, and writing a record as another.
// The contract is in TdbAccessor.h.
#include "engine/session/TdbAccessor.h"

#include <cstring>
#include <string>

#include "engine/session/TdbAccessorParts.h"
#include "engine/storage/TdbLocks.h"
#include "platform/Clock.h"

namespace tdb {

using accessor_parts::IsContentColumn;
using accessor_parts::StoredTable;
using accessor_parts::TReadLock;
using accessor_parts::TUpgradeLock;

// ---------------------------------------------------------------------------
// Editing

void TTdbAccessor::ClearWork() {
  // Resets the work record number to -1 and the reserved id to 0 without giving the id back or
  // releasing an edit lock. Cancel and Post do those steps before calling this.
  ClearPending();
  FWorkRecordNo = -1;
  FWorkRecordId = 0;
  FCurrentEditState = esBrowse;
}

// Returns 0 when the record may be edited: edit locks are off, there is no logged-in lock file, or
// the lock was taken. Returns -105 when LockRecord refuses, which Edit treats as retryable. An
// engine exception becomes the result of Fail.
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

// Releases the lock only when the lock file holds exactly this record, so a call after a skipped
// or failed lock does nothing. An exception from UnlockRecord is recorded through Fail and not
// passed on.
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

// Hands a reserved auto-number back to the stored table only when an id was reserved and the
// relation has a record-id column. The id is cleared once given back, so a second call does
// nothing.
void TTdbAccessor::GiveBackRecordId() {
  if (FWorkRecordId <= 0 || FRelation->RecordIdFieldNo() == 0) return;
  if (TTdbBaseTable* t = StoredTable(*FRelation)) t->CancelAutoNum(FWorkRecordId);
  FWorkRecordId = 0;
}

// Starts a new record in the work buffer: any edit in progress is cancelled, the buffer is
// initialised and the new-record formulas run, then the accessor sits on kTdbNewRecordNo with no
// sequence number. The record-id value that InitRecord put in the buffer is kept in FWorkRecordId.
// Cancel can then give it back, and AppendRecord can reconcile it with the id that is finally
// stored.
int16_t TTdbAccessor::Append() {
  // Without the right the append starts, and storing it fails the same way.
  if ((FRelation->Rights() & 0x0001) == 0) Fail(34);
  if (FCurrentEditState != esBrowse) Cancel();
  // Read after any Cancel, so an abandoned earlier append has already restored its own saved
  // position.
  const int32_t saved = FCurrentRecordNo;
  int16_t r = FRelation->InitRecord(FWorkRecBuf.data(), true);
  // Default values and formulas of a new record.
  if (r == 0) r = FRelation->CalcFormulas(FWorkRecBuf.data(), TTdbRelation::kTdbFormulasOnNew);
  // On failure only the work buffer has changed; the edit state, position and saved record number
  // are untouched.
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

// Starts an append whose fields copy the current record, except the record-id column, which keeps
// the id Append reserved. Content columns are read before Append moves the position, and they are
// attached as pending contents of the new record.
int16_t TTdbAccessor::AppendDuplicate() {
  if ((FRelation->Rights() & 0x0001) == 0) Fail(34);
  if (FCurrentEditState != esBrowse) Cancel();
  // The record that was current, with its contents, before the append
  // replaces the position.
  const uint8_t* cur = GetRecordPtr();
  // With no current record, the relation's last error code is returned negated, or -19 when there
  // is none.
  if (!cur) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  // Copied because Append overwrites the work buffer and moves the position, either of which can
  // change what cur points to.
  std::vector<uint8_t> source(cur, cur + FCurrentRecBuf.size());
  const int32_t count = FRelation->ColumnCount();
  TTdbBlobDataList contents;
  // Contents exist only for a stored record. On the new record or before the first record, none
  // are read.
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
    // Content columns keep Append's values in the buffer; their data comes from the pending
    // contents added below.
    if (t == tctRecordId || IsContentColumn(t)) continue;
    std::memcpy(FWorkRecBuf.data() + c->Position, source.data() + c->Position,
                static_cast<size_t>(c->Size));
  }
  // Each content read above becomes pending data for its column and is written with the record on
  // Post.
  for (TTdbBlobData& d : contents) NewPending(static_cast<int16_t>(d.FieldNo)).Data = std::move(d);
  return 0;
}

// Needs the edit right (bit 0x0002), while appending needs 0x0001. Only -105 (lock held elsewhere)
// is retried, every 20 × kLockBaseDelayMs, until the elapsed ticks reach LockingTimeout(). After
// that it fails with 105.
int16_t TTdbAccessor::Edit() {
  if ((FRelation->Rights() & 0x0002) == 0) return Fail(160, FRelation->TableName());
  if (FCurrentEditState != esBrowse) Cancel();
  const int32_t recNo = FCurrentRecordNo;
  if (recNo < 1 || recNo > FRelation->HighestRecordNo()) return Fail(19);
  const uint32_t start = plat::TickCount();
  for (;;) {
    int16_t r;
    {
      // The read lock is held for one attempt only and is released before sleeping.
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
  // The work buffer starts as a copy of the freshly read record. FCurrentRecBuf keeps the original
  // for Post.
  std::memcpy(FWorkRecBuf.data(), FCurrentRecBuf.data(), FWorkRecBuf.size());
  FWorkRecordNo = recNo;
  // Editing reserves no record id, so Cancel has none to give back.
  FWorkRecordId = 0;
  ClearPending();
  FCurrentEditState = esEdit;
  return 0;
}

// Runs the on-change formulas and then writes the work buffer over FWorkRecordNo, all under an
// upgrade lock. OrigRecBuffer, the record as read, is passed along with the pending contents.
int16_t TTdbAccessor::ReplaceRecord(const uint8_t* OrigRecBuffer) {
  TUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  if (int16_t r = FRelation->CalcFormulas(FWorkRecBuf.data(), TTdbRelation::kTdbFormulasOnChange);
      r < 0)
    return r;
  return FRelation->ReplaceRecord(FWorkRecBuf.data(), OrigRecBuffer, PendingList(), FWorkRecordNo);
}

// Returns the new record number or a negative error. Afterwards the stored id is compared with the
// reserved one. For example, reserved 42 with a stored 40 gives 42 back, while a stored 45 makes
// the table adjust its counter from the buffer.
int32_t TTdbAccessor::AppendRecord() {
  if ((FRelation->Rights() & 0x0001) == 0) return Fail(34);
  if (int16_t r = FRelation->CalcFormulas(FWorkRecBuf.data(), TTdbRelation::kTdbFormulasOnAppend);
      r < 0)
    return r;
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
  // Reached only on success. After a failed store the id stays reserved, so Cancel can still give
  // it back.
  FWorkRecordId = 0;
  return recNo;
}

int16_t TTdbAccessor::Post() {
  switch (FCurrentEditState) {
    case esEdit: {
      const int32_t recNo = FWorkRecordNo;
      // The edit must still be on the record it locked. Any move since Edit makes Post fail with
      // 19.
      if (recNo < 1 || recNo > FRelation->HighestRecordNo() || recNo != FCurrentRecordNo)
        return Fail(19, AnsiToWide(std::to_string(FCurrentRecordNo)));
      // The record as read, for the integrity rules; GetRecordPtr would give
      // the work buffer here.
      if (!FCurrentRecBufUpdated) {
        if (int16_t r = UpdateRecBuf(); r < 0) return r;
      }
      if (int16_t r = ReplaceRecord(FCurrentRecBuf.data()); r < 0) return r;
      // The lock is released only after a successful replace. On failure the edit stays open and
      // locked.
      EndEditLock(recNo);
      break;
    }
    case esAppend: {
      // On failure the append stays open with its reserved id.
      const int32_t recNo = AppendRecord();
      if (recNo < 0) return static_cast<int16_t>(recNo);
      ClearWork();
      SetPosition(recNo);
      // The new record's place in the view is not known yet, so GetSequenceNo recomputes it.
      FCurrentSequenceNo = kTdbSeqUnknown;
      FBookmarkSlot = -1;
      FRecordDeleted = false;
      if (FCurrentAccessType == tatIndex) ComputeCurrentIndexInfo();
      FCurrentRecBufUpdated = false;
      return 0;
    }
    default:
      // Posting while browsing is an error.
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

// For an edit, releases the lock and keeps the position. For an append, gives back the reserved id
// and returns to the record that was current before Append, or to before the first record if that
// number is gone. Browsing only clears the work state.
int16_t TTdbAccessor::Cancel() {
  if (FCurrentEditState == esEdit) {
    EndEditLock(FWorkRecordNo);
  } else if (FCurrentEditState == esAppend) {
    GiveBackRecordId();
    const int32_t back = FSavedRecordNo;
    ClearWork();
    if (back > 0 && back <= FRelation->HighestRecordNo()) {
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

// Deletes the current record under an upgrade lock. The accessor stays on its number with
// FRecordDeleted set, so a second delete fails with 19 until a move clears the mark. An edit in
// progress is cancelled; an append is not.
int16_t TTdbAccessor::DeleteRecord() {
  TUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const int32_t recNo = FCurrentRecordNo;
  if (FRecordDeleted || recNo < 1 || recNo > FRelation->HighestRecordNo())
    return Fail(19, AnsiToWide(std::to_string(recNo)));
  if (FCurrentEditState == esEdit) Cancel();
  const uint8_t* p = GetRecordPtr();
  if (!p) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  // The deleted record's contents stay in the work buffer and its number stays in FSavedRecordNo.
  std::memcpy(FWorkRecBuf.data(), p, FWorkRecBuf.size());
  FSavedRecordNo = recNo;
  const int16_t r = FRelation->DeleteRecord(FWorkRecBuf.data(), recNo);
  if (r < 0) {
    // If the failed delete left the accessor elsewhere, it goes back to the record.
    if (FCurrentRecordNo != recNo) GotoRecord(recNo);
    return r;
  }
  FRecordDeleted = true;
  return 0;
}

// Writes the record GetRecordPtr gives as another record. A RecordNo of 0 appends it and returns
// the new number; 1..HighestRecordNo replaces that record. For each content column, pending data
// takes precedence over the stored contents.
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
    // The copy's block index is zeroed, so the copy refers to none of the source record's blocks.
    FRelation->SetBlockIdx(rec.data(), i, 0);
    contents.push_back(std::move(d));
  }
  if (RecordNo == 0) return FRelation->AppendRecord(rec.data(), contents);
  if (RecordNo < 1 || RecordNo > FRelation->HighestRecordNo())
    return Fail(19, AnsiToWide(std::to_string(RecordNo)));
  // The target keeps its own blocks; the new contents replace their values.
  std::vector<uint8_t> old(rec.size());
  if (int16_t r = FRelation->ReadRecord(RecordNo, old.data()); r < 0) return r;
  // Each content column takes the target's own block index from the target's old record.
  for (const TTdbBlobData& d : contents)
    FRelation->SetBlockIdx(rec.data(), d.FieldNo, FRelation->GetBlockIdx(old.data(), d.FieldNo));
  // The upgrade lock covers only the write; the old record was read before it was taken.
  TUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  return FRelation->ReplaceRecord(rec.data(), old.data(), contents, RecordNo);
}

}  // namespace tdb
