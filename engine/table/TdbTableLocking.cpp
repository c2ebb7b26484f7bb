// The lock protocol of a stored table, its transactions and the recovery of
// what a session that died left: table locks in the lock file, the page
// journal that makes page writes whole, the transaction log's commit and
// rollback. The contract is in TdbBaseTable.h, beside the lock operations.
#include <cstring>

#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbPageJournal.h"
#include "engine/types/TdbData.h"
#include "platform/Clock.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Transactions

int16_t TTdbBaseTable::CommitModifications() {
  // The unlock thread must not end the journal or give the lock back while
  // the transaction ends.
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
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
  if (f == 0 && FJournal && !FJournal->End()) return Fail(3, FFileName);
  return r < 0 || f < 0 ? Fail(3, FFileName) : 0;
}

int16_t TTdbBaseTable::UndoModifications() {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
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
    switch (FRedoLog->FLastActionKind) {
      case takInsert:
        if (no >= 1 && no <= count) result = DeleteRaw(no, true);
        break;
      case takUpdate:
        if (no < 1 || no > count) {
          result = -19;
          break;
        }
        result = FDataFile->ReadRecord(no, cur.data());
        if (result == 0) result = RestoreValues(cur.data(), logged);
        if (result == 0) result = ReplaceRaw(no, logged);
        break;
      case takDelete:
        if (no > count) {
          result = AppendRaw(logged);
        } else if (no >= 1) {
          result = FDataFile->ReadRecord(no, cur.data());
          if (result == 0) result = ReplaceRaw(no, logged);
          if (result == 0) result = AppendRaw(cur.data());
          if (result == 0 && FLockFile) FLockFile->AddRecordMove(no, count + 1);
        } else {
          result = -19;
        }
        break;
      default:
        break;
    }
  }
  FRollingBack = false;
  // The undone state is durable before the log goes: a crash in between
  // undoes the same changes again.
  if (result == 0) result = Flush(true);
  FRedoLog->Erase();
  FRedoLog.reset();
  if (FJournal && FJournal->Active()) {
    // An undo that stopped half way is finished from the journal, which
    // holds every page as the transaction found it.
    if (result < 0 || !FJournal->End()) {
      RollBackPages();
      if (!FJournal->Active()) result = 0;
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

// ---------------------------------------------------------------------------
// Table locks

TTdbTableLockType TTdbBaseTable::NeededLock() const {
  if (FWriteLocks > 0) return tltWrite;
  if (FUpgradeLocks > 0) return tltUpgrade;
  if (FReadLocks > 0) return tltRead;
  return tltNone;
}

int16_t TTdbBaseTable::RequestLock(TTdbTableLockType Wanted, bool Wait) {
  if (!FLockFile || Wanted <= FUnlockAction) return 0;
  bool ok = false;
  try {
    if (FUnlockAction != tltNone) {
      // convert without waiting; else go down to what the counts hold and ask again
      ok = FLockFile->LockTable(FUnlockAction, Wanted, true);
      if (!ok) {
        // Going down lets other sessions in: they must find this one's
        // changes in the files, so Release writes them first.
        const TTdbTableLockType held = NeededLock();
        if (held < FUnlockAction) Release(held);
      }
    }
    if (!ok) ok = FLockFile->LockTable(FUnlockAction, Wanted, !Wait);
  } catch (const ETdbEngine& e) {
    if (FSession.LastError) FSession.LastError->SetLastError(e);
    return static_cast<int16_t>(-e.FCode);
  }
  if (!ok) return Fail(104, u"");
  FUnlockAction = Wanted;
  // Whoever takes a lock first after a writer died puts its pages back,
  // before anybody reads or writes them.
  if (int16_t r = RecoverJournalLeft(Wanted); r < 0) return r;
  AfterLock();
  return 0;
}

std::u16string TTdbBaseTable::JournalName() const { return TTdbPageJournal::NameFor(FFileName); }

int16_t TTdbBaseTable::RecoverJournalLeft(TTdbTableLockType Held) {
  // A reader cannot write the files back; it reads what is there.
  if (ReadOnly() || !FFileSystem || (FJournal && FJournal->Active())) return 0;
  if (!FFileSystem->FileExists(JournalName())) return 0;
  if (!FLockFile || Held == tltWrite) return RecoverJournalNow();
  // Only the write lock keeps every other session out of the files: the
  // lock held is given up for it, and taken back after.
  int16_t r = 0;
  try {
    FLockFile->UnlockTable(Held, tltNone);
    FUnlockAction = tltNone;
    if (!FLockFile->LockTable(tltNone, tltWrite, false)) {
      if (!FLockFile->LockTable(tltNone, Held, false)) return Fail(104, u"");
      FUnlockAction = Held;
      return 0;  // somebody else writes; whoever writes first recovers
    }
    FUnlockAction = tltWrite;
    r = RecoverJournalNow();
    FLockFile->UnlockTable(tltWrite, Held);
    FLockFile->SetChangeCount(FLockFile->TableChangeCount());
    FUnlockAction = Held;
  } catch (const ETdbEngine& e) {
    if (FSession.LastError) FSession.LastError->SetLastError(e);
    return static_cast<int16_t>(-e.FCode);
  }
  return r;
}

int16_t TTdbBaseTable::RecoverJournalNow() {
  const int j = TTdbPageJournal::Recover(*FFileSystem, JournalName());
  // A damaged journal stays for the repair; nothing may write over the
  // pages it would put back.
  if (j < 0) return Fail(3, JournalName());
  if (j == 0) return 0;
  // The dead transaction is gone from the pages, and with it what its log
  // would undo.
  const std::u16string log = RedoLogNameOfDataFile(FFileName);
  if (FFileSystem->FileExists(log) && !FFileSystem->DeleteFile(log)) return Fail(3, log);
  // What this session cached of the files is older than what they hold now.
  return UpdateTable();
}

void TTdbBaseTable::ArmJournal() {
  if (ReadOnly() || FRedoLog || !Active()) return;
  PageFS();
  if (!FJournal->Active() && !FJournal->Armed())
    FJournal->Arm(JournalName(), (FRights & kTdbRightSecureFlush) != 0);
}

int16_t TTdbBaseTable::Settle() {
  // Secure flushing makes the files durable before the journal goes.
  const int16_t f = Flush(false);
  // A transaction's journal ends with the transaction.
  if (!FJournal || FRedoLog) return f;
  // Nobody else opens a table without a lock file: its journal stays open.
  const bool keep = !FLockFile;
  if (!FJournal->Active()) {
    FJournal->End(keep);  // disarms
    return f;
  }
  if (f == 0 && FJournal->End(keep)) return 0;
  // The files may hold part of the changes: back to where the journal began.
  RollBackPages();
  return -3;
}

void TTdbBaseTable::RollBackPages() {
  // Changes not yet written are dropped; written ones are put back.
  try {
    if (FDataFile) FDataFile->Undo();
    for (auto& f : FIndexFiles)
      if (f && f->IsOpen) f->Undo();
    if (FMemo) FMemo->Undo();
    if (FBlob) FBlob->Undo();
  } catch (const std::exception&) {
  }
  if (FJournal && FJournal->RollBack() >= 0) UpdateTable();
}

void TTdbBaseTable::AfterLock() {
  if (!FLockFile || !FDataFile) return;
  int16_t own = 0;
  for (auto& f : FIndexFiles)
    if (f) ++own;
  if (FLockFile->CheckUpdate() || FLockFile->TableIndexCount() > own) UpdateTable();
}

void TTdbBaseTable::Release(TTdbTableLockType To) {
  if (!FLockFile || !FLockFile->LoggedIn() || FUnlockAction <= To) return;
  // A transaction keeps its write lock to its end: nobody else may see or
  // move its records, and its journal must stay the only one.
  if (FRedoLog && FUnlockAction == tltWrite && To < tltWrite) return;
  // Giving up a write or upgrade lock raises the change count, upon which
  // other sessions read the files again: the changes must be there by then,
  // and the journal that could undo them void.
  if (FUnlockAction >= tltUpgrade && Settle() < 0 && FJournal && FJournal->Active()) return;
  try {
    FLockFile->UnlockTable(FUnlockAction, To);
    if (FUnlockAction >= tltUpgrade) FLockFile->SetChangeCount(FLockFile->TableChangeCount());
  } catch (const std::exception&) {
  }
  FUnlockAction = To;
}

int16_t TTdbBaseTable::TakeWriteError() {
  if (FLockFile || FWriteLocks > 0 || FWriteError == 0) return 0;
  const int16_t e = FWriteError;
  FWriteError = 0;
  return Fail(e, FFileName);
}

bool TTdbBaseTable::YieldLock() {
  return FLockFile && !FSession.InTransaction && !FRedoLog && FYieldOneIn != 0 &&
         plat::RandomBelow(FYieldOneIn) == 0 && NeededLock() < FUnlockAction;
}

int16_t TTdbBaseTable::BeginRead(bool Wait) {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (NeededLock() == tltNone && FUnlockAction == tltNone) {
    if (int16_t r = RequestLock(tltRead, Wait); r < 0) return r;
  }
  ++FReadLocks;
  return 0;
}

bool TTdbBaseTable::NoticeChanges() {
  // The background unlock thread gives locks back and notes the change count
  // under the same mutex: what was seen before must be read under it too.
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (!FLockFile) return false;
  const int32_t before = RecordCount();
  const int64_t seen = FLockFile->ChangeCount();
  if (BeginRead(true) < 0) return false;
  const bool changed = FLockFile->TableChangeCount() != seen || RecordCount() != before;
  EndRead();
  return changed;
}

void TTdbBaseTable::EndRead() {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (FReadLocks > 0) --FReadLocks;
  FUnlockTime = plat::TickCount();
  if (YieldLock()) {
    Release(NeededLock());
    plat::SleepMs(5);
  }
}

int16_t TTdbBaseTable::BeginUpgrade(bool Wait) {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  // A read lock cannot be raised in the lock file (deadlock between two
  // readers); without one there is nobody to wait for.
  if (FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0 && FLockFile) return Fail(104, u"");
  if (int16_t r = RequestLock(tltUpgrade, Wait); r < 0) return r;
  ++FUpgradeLocks;
  return 0;
}

void TTdbBaseTable::EndUpgrade() {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (FUpgradeLocks > 0) --FUpgradeLocks;
  FUnlockTime = plat::TickCount();
}

int16_t TTdbBaseTable::BeginWrite(bool Wait) {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (FWriteError) {
    const int16_t e = FWriteError;
    FWriteError = 0;
    return Fail(e, FFileName);
  }
  if (FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0 && FLockFile) return Fail(104, u"");
  if (int16_t r = RequestLock(tltWrite, Wait); r < 0) return r;
  // Outside a transaction the pages written while the lock is held are
  // journalled too, so that they reach the files whole or not at all.
  ArmJournal();
  ++FWriteLocks;
  return 0;
}

void TTdbBaseTable::EndWrite() {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (FWriteLocks > 0) --FWriteLocks;
  FUnlockTime = plat::TickCount();
  // With a lock file the changes are written when the lock is given up.
  if (FWriteLocks == 0 && Active() && !FLockFile && !FSession.InTransaction) Settle();
  if (YieldLock()) {
    Release(NeededLock());
    plat::SleepMs(5);
  }
}

int16_t TTdbBaseTable::BeginExclusive() {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (FExclusiveLocks == 0 && FLockFile) {
    bool ok = false;
    try {
      ok = FLockFile->LockExclusive();
    } catch (const std::exception&) {
    }
    if (!ok) return Fail(103, FStdName);
    // Alone in the table: a dead writer's pages go back now.
    if (int16_t r = RecoverJournalLeft(tltWrite); r < 0) {
      try {
        FLockFile->UnlockExclusive();
      } catch (const std::exception&) {
      }
      return r;
    }
    AfterLock();
  }
  ++FExclusiveLocks;
  return 0;
}

void TTdbBaseTable::EndExclusive() {
  std::lock_guard<std::recursive_mutex> g(FLockingMutex);
  if (FExclusiveLocks == 0) return;
  if (--FExclusiveLocks > 0) return;
  Settle();
  if (FLockFile) {
    try {
      FLockFile->UnlockExclusive();
    } catch (const std::exception&) {
    }
  }
  FUnlockTime = plat::TickCount();
}

void TTdbBaseTable::CheckUnlock(uint32_t Ticks) {
  std::unique_lock<std::recursive_mutex> g(FLockingMutex, std::defer_lock);
  bool got = false;
  for (int i = 0; i < 3 && !(got = g.try_lock()); ++i) plat::SleepMs(5);
  if (!got) return;
  if (FSession.InTransaction || FRedoLog) return;
  if (static_cast<uint32_t>(Ticks - FUnlockTime) < 10) return;
  if (NeededLock() < FUnlockAction) Release(NeededLock());
}

int16_t TTdbBaseTable::LockTable(bool Write) { return Write ? BeginWrite(true) : BeginRead(true); }

void TTdbBaseTable::UnlockTable(bool Write) { Write ? EndWrite() : EndRead(); }

}  // namespace tdb
