// A stored table's transactions: the log of its changes, begun with the
// first change, committed or undone record by record, and undone for a
// session that died; and what the table's pager asks of the table.
#include <cstring>

#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbPageJournal.h"
#include "engine/types/TdbData.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Transactions

int16_t TTdbBaseTable::CommitModifications() {
  // The unlock thread must not end the journal or give the lock back while
  // the transaction ends.
  std::lock_guard<std::recursive_mutex> g(FPager.Mutex());
  if (!FRedoLog) return 0;
  if (int16_t r = BeginWrite(true); r < 0) return r;
  // The changes are durable before the log that could undo them goes; when
  // that fails, the transaction can still be rolled back.
  if (Flush(true) < 0) {
    EndWrite();
    return Fail(3, FFileName);
  }
  // Values of records deleted inside the transaction were kept for an undo;
  // once the log is gone their chains are free. The journal still covers
  // freeing them: a crash meanwhile puts the pages back to the start.
  std::vector<std::vector<uint8_t>> deleted;
  if (FMemo || FBlob)
    while (FRedoLog->ReadPriorAction())
      if (FRedoLog->FLastActionKind == takDelete) deleted.push_back(FRedoLog->FLastActionRecBuffer);
  const int16_t r = FRedoLog->Erase();
  FRedoLog.reset();
  for (const auto& rec : deleted) FreeValues(rec.data());
  const int16_t f = deleted.empty() ? 0 : Flush(true);
  EndWrite();
  // A journal kept after a failed flush goes when the table closes.
  TTdbPageJournal* journal = FPager.Journal();
  if (f == 0 && journal && !journal->End()) return Fail(3, FFileName);
  return r < 0 || f < 0 ? Fail(3, FFileName) : 0;
}

int16_t TTdbBaseTable::UndoModifications() {
  std::lock_guard<std::recursive_mutex> g(FPager.Mutex());
  if (!FRedoLog) return 0;
  if (int16_t r = BeginWrite(true); r < 0) return r;
  // A damaged log undoes nothing: half a transaction undone is worse than
  // none. It stays for whoever repairs the table, and the table reports it.
  if (!FRedoLog->CheckEntries()) {
    const std::u16string name = FRedoLog->FileName();
    FRedoLog->Close();
    FRedoLog.reset();
    EndWrite();
    return Fail(2, name);
  }
  FRollingBack = true;
  int16_t result = 0;
  std::vector<uint8_t> cur(RecordSize());
  while (result == 0 && FRedoLog->ReadPriorAction()) {
    const int32_t no = FRedoLog->FLastActionRecordNo;
    uint8_t* logged = FRedoLog->FLastActionRecBuffer.data();
    const int32_t count = FDataFile->RecordCount();
    // The full-text indexes follow every undone change, as they followed the change.
    const bool ft = HasFullTextIndexes();
    // Where numbers are record ids (CanDelete), records keep their numbers
    // and nothing moves into a gap.
    const bool ids = FDataFile->CanDelete();
    try {
      switch (FRedoLog->FLastActionKind) {
        case takInsert:
          if (ids ? no >= 1 && FDataFile->ReadRecord(no, cur.data()) == 0
                  : no >= 1 && no <= count) {
            if (ft && (ids || FDataFile->ReadRecord(no, cur.data()) == 0))
              FullTextRemove(no, cur.data());
            result = DeleteRaw(no, true);
          }
          break;
        case takUpdate:
          if (!MayBeRecordNo(no)) {
            result = -19;
            break;
          }
          result = FDataFile->ReadRecord(no, cur.data());
          if (result == 0 && ft) FullTextRemove(no, cur.data());
          if (result == 0) result = RestoreValues(cur.data(), logged);
          if (result == 0) result = ReplaceRaw(no, logged);
          if (result == 0 && ft) FullTextAdd(ids ? AppendedRecordNo(logged) : no, logged);
          break;
        case takDelete:
          if (ids || no > count) {
            const int32_t at = AppendedRecordNo(logged);
            result = AppendRaw(logged);
            if (result == 0 && ft) FullTextAdd(at, logged);
          } else if (no >= 1) {
            result = FDataFile->ReadRecord(no, cur.data());
            if (result == 0) result = ReplaceRaw(no, logged);
            if (result == 0) result = AppendRaw(cur.data());
            if (result == 0 && ft) {
              FullTextRemove(no, cur.data());
              FullTextAdd(count + 1, cur.data());
              FullTextAdd(no, logged);
            }
            if (result == 0 && FLockFile) FLockFile->AddRecordMove(no, count + 1);
          } else {
            result = -19;
          }
          break;
        default:
          break;
      }
      if (ft) {
        if (result == 0)
          FullTextApply();
        else
          FullTextDiscard();
      }
    } catch (const ETdbEngine& e) {
      if (ft) FullTextDiscard();
      result = static_cast<int16_t>(-e.FCode);
    }
  }
  FRollingBack = false;
  // The undone state is durable before the log goes: a crash in between
  // undoes the same changes again.
  if (result == 0) result = Flush(true);
  FRedoLog->Erase();
  FRedoLog.reset();
  TTdbPageJournal* journal = FPager.Journal();
  if (journal && journal->Active()) {
    // An undo that stopped half way is finished from the journal, which
    // holds every page as the transaction found it.
    if (result < 0 || !journal->End()) {
      FPager.RollBackPages();
      if (!journal->Active()) result = 0;
    }
  }
  EndWrite();
  return result;
}

int16_t TTdbBaseTable::RestoreValues(const uint8_t* Current, uint8_t* Logged) {
  // The record keeps its current memo and blob chains; a value the log holds
  // is written back into them.
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    const TTdbColumnDef& c = *FColumnDefs[i];
    const int16_t t = c.ColumnType();
    if (t != tctMemo && t != tctBlob && t != tctWideMemo) continue;
    std::memcpy(Logged + c.Position, Current + c.Position, static_cast<size_t>(c.Size));
    const auto& blobs = FRedoLog->FLastActionBlobs;
    if (static_cast<size_t>(i + 1) >= blobs.size() || blobs[i + 1].FieldNo != i + 1) continue;
    const TTdbBlobData& b = blobs[i + 1];
    TTdbDataValue v;
    c.SetReference(v, Logged);
    const int32_t old = static_cast<int32_t>(c.DataType->GetInteger(v));
    int32_t block;
    if (t == tctMemo) {
      if (!FMemo) continue;
      block = FMemo->WriteString(old, b.AnsiData);
    } else {
      if (!FBlob) continue;
      std::string bytes = b.AnsiData;
      if (t == tctWideMemo) {
        bytes.clear();
        for (char16_t ch : b.WideData) {
          bytes += static_cast<char>(ch & 0xFF);
          bytes += static_cast<char>(ch >> 8);
        }
      }
      block = FBlob->WriteData(old, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    if (block < 0) return static_cast<int16_t>(block);
    c.DataType->SetInteger(v, block);
  }
  return 0;
}

int16_t TTdbBaseTable::RecoverRedoLog() {
  const std::u16string name = RedoLogNameFor(FFileName, FLevel, FIsRelFile && FLevel <= 5);
  if (!FFileSystem->FileExists(name)) return 0;
  // A living session in a transaction holds the write lock; a log that is
  // left when the lock is free belongs to a session that ended.
  if (BeginWrite(false) < 0) {
    if (FSession.LastError) FSession.LastError->ClearLastError();
    return 0;
  }
  auto log = std::make_unique<TTdbRedoLog>(FFileSystem, FFileName, FLevel,
                                           FIsRelFile && FLevel <= 5, RecordSize());
  int16_t r = 0;
  if (log->Open() == 0) {
    FRedoLog = std::move(log);
    r = UndoModifications();
  } else {
    log->Erase();
  }
  EndWrite();
  return r;
}

int16_t TTdbBaseTable::EnsureRedoLog() {
  if (!FSession.InTransaction || FRollingBack || FRedoLog) return 0;
  // Pages written outside the transaction are completed and their journal
  // ended first: the transaction's journal begins where they end. Changes
  // still in the cache become part of the transaction.
  FPager.PageFS();
  TTdbPageJournal& journal = *FPager.Journal();
  if (journal.Active() && FPager.Settle() < 0) return Fail(3, FFileName);
  journal.End();  // disarms
  FRedoLog = std::make_unique<TTdbRedoLog>(FFileSystem, FFileName, FLevel,
                                           FIsRelFile && FLevel <= 5, RecordSize());
  if (int16_t r = FRedoLog->NewFile(); r < 0) {
    FRedoLog.reset();
    return Fail(3, FFileName);
  }
  // The log undoes changes record by record; the journal keeps what the
  // pages held, for a process that dies while it writes them.
  if (!journal.Begin(FPager.JournalName())) {
    FRedoLog->Erase();
    FRedoLog.reset();
    return Fail(3, FFileName);
  }
  // Entries are written in runs; a page they undo is never written before them.
  FRedoLog->SetHoldEntries(true);
  journal.SetBeforeWrite([this] { return !FRedoLog || FRedoLog->WriteOut() == 0; });
  return 0;
}

// ---------------------------------------------------------------------------
// What the pager asks of the table

TdwFileSystem* TTdbBaseTable::PagerFileSystem() { return FFileSystem; }
std::u16string TTdbBaseTable::PagerDataFileName() { return FFileName; }
bool TTdbBaseTable::PagerReadOnly() { return ReadOnly(); }
bool TTdbBaseTable::PagerSecureFlush() { return (FRights & kTdbRightSecureFlush) != 0; }
bool TTdbBaseTable::PagerFilesOpen() { return Active(); }
bool TTdbBaseTable::PagerKeepLocks() { return !FSession.KeepLocks || FSession.KeepLocks(); }
bool TTdbBaseTable::PagerTransactionLogged() { return FRedoLog != nullptr; }
bool TTdbBaseTable::PagerSessionInTransaction() { return FSession.InTransaction; }
int16_t TTdbBaseTable::PagerFlush(bool Durable) { return Flush(Durable); }
int16_t TTdbBaseTable::PagerReload() { return UpdateTable(); }
int16_t TTdbBaseTable::PagerFail(int16_t Reason, const std::u16string& Argument) {
  return Fail(Reason, Argument);
}
int16_t TTdbBaseTable::PagerFail(const ETdbEngine& E) { return Fail(E); }

void TTdbBaseTable::PagerDropCached() {
  try {
    if (FDataFile) FDataFile->Undo();
    for (auto& f : FIndexFiles)
      if (f && f->IsOpen) f->Undo();
    if (FMemo) FMemo->Undo();
    if (FBlob) FBlob->Undo();
  } catch (const std::exception&) {
  }
}

int16_t TTdbBaseTable::PagerKnownIndexes() {
  int16_t own = 0;
  for (auto& f : FIndexFiles)
    if (f) ++own;
  return own;
}

int16_t TTdbBaseTable::PagerRecovered() {
  // The dead transaction is gone from the pages, and with it what its log
  // would undo.
  const std::u16string log = RedoLogNameOfDataFile(FFileName);
  if (FFileSystem->FileExists(log) && !FFileSystem->DeleteFile(log)) return Fail(3, log);
  // What this session cached of the files is older than what they hold now.
  return UpdateTable();
}

// ---------------------------------------------------------------------------
// Table locks: the pager's

int16_t TTdbBaseTable::BeginRead(bool Wait) { return FPager.BeginRead(Wait); }
void TTdbBaseTable::EndRead() { FPager.EndRead(); }
int16_t TTdbBaseTable::BeginUpgrade(bool Wait) { return FPager.BeginUpgrade(Wait); }
void TTdbBaseTable::EndUpgrade() { FPager.EndUpgrade(); }
int16_t TTdbBaseTable::BeginWrite(bool Wait) { return FPager.BeginWrite(Wait); }
void TTdbBaseTable::EndWrite() { FPager.EndWrite(); }
int16_t TTdbBaseTable::BeginExclusive() { return FPager.BeginExclusive(); }
void TTdbBaseTable::EndExclusive() { FPager.EndExclusive(); }
void TTdbBaseTable::CheckUnlock(uint32_t Ticks) { FPager.CheckUnlock(Ticks); }
int16_t TTdbBaseTable::LockTable(bool Write) { return Write ? BeginWrite(true) : BeginRead(true); }
void TTdbBaseTable::UnlockTable(bool Write) { Write ? EndWrite() : EndRead(); }

bool TTdbBaseTable::NoticeChanges() {
  // The background unlock thread gives locks back and notes the change count
  // under the same mutex: what was seen before must be read under it too.
  std::lock_guard<std::recursive_mutex> g(FPager.Mutex());
  if (!FLockFile) return false;
  const int32_t before = RecordCount();
  const int64_t seen = FLockFile->ChangeCount();
  if (BeginRead(true) < 0) return false;
  const bool changed = FLockFile->TableChangeCount() != seen || RecordCount() != before;
  EndRead();
  return changed;
}

}  // namespace tdb
