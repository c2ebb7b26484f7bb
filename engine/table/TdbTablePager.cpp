// The lock protocol of a stored table and its page journal. The contract is
// in the header.
#include "engine/table/TdbTablePager.h"

#include "engine/table/TdbPageJournal.h"
#include "platform/Clock.h"

namespace tdb {

TTdbTablePager::TTdbTablePager(TTdbPagerHost& Host) : FHost(Host) {}

TTdbTablePager::~TTdbTablePager() = default;

void TTdbTablePager::SetLockFile(TTdbLockFile* LockFile) {
  FLockFile = LockFile;
  FUnlockAction = tltNone;
}

TdwFileSystem* TTdbTablePager::PageFS() {
  TdwFileSystem* real = FHost.PagerFileSystem();
  if (!FJournal || &FJournal->Real() != real) FJournal = std::make_unique<TTdbPageJournal>(*real);
  return FJournal.get();
}

std::u16string TTdbTablePager::JournalName() {
  return TTdbPageJournal::NameFor(FHost.PagerDataFileName());
}

// ---------------------------------------------------------------------------
// Taking and giving back the lock-file lock

TTdbTableLockType TTdbTablePager::NeededLock() const {
  if (FWriteLocks > 0) return tltWrite;
  if (FUpgradeLocks > 0) return tltUpgrade;
  if (FReadLocks > 0) return tltRead;
  return tltNone;
}

void TTdbTablePager::ForgetLocks() {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  FReadLocks = FUpgradeLocks = FWriteLocks = FExclusiveLocks = 0;
}

int16_t TTdbTablePager::RequestLock(TTdbTableLockType Wanted, bool Wait) {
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
    return FHost.PagerFail(e);
  }
  if (!ok) return FHost.PagerFail(104, u"");
  FUnlockAction = Wanted;
  // Whoever takes a lock first after a writer died puts its pages back,
  // before anybody reads or writes them.
  if (int16_t r = RecoverJournalLeft(Wanted); r < 0) return r;
  AfterLock();
  return 0;
}

int16_t TTdbTablePager::AdoptLock() {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (!FLockFile || FLockFile->TableLock() <= FUnlockAction) return 0;
  FUnlockAction = FLockFile->TableLock();
  if (int16_t r = RecoverJournalLeft(FUnlockAction); r < 0) return r;
  AfterLock();
  return 0;
}

void TTdbTablePager::AfterLock() {
  if (!FLockFile || !FHost.PagerFilesOpen()) return;
  // The header was read under the header lock by the step that took the
  // lock; no writer can have come in since, so it is not read again.
  if (FLockFile->ChangedSinceNoticed() || FLockFile->TableIndexCount() > FHost.PagerKnownIndexes())
    FHost.PagerReload();
}

void TTdbTablePager::Release(TTdbTableLockType To) {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (!FLockFile || !FLockFile->LoggedIn() || FUnlockAction <= To) return;
  // A transaction keeps its write lock to its end: nobody else may see or
  // move its records, and its journal must stay the only one.
  if (FHost.PagerTransactionLogged() && FUnlockAction == tltWrite && To < tltWrite) return;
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

bool TTdbTablePager::YieldLock() {
  return FLockFile && !FHost.PagerSessionInTransaction() && !FHost.PagerTransactionLogged() &&
         FYieldOneIn != 0 && plat::RandomBelow(FYieldOneIn) == 0 && NeededLock() < FUnlockAction;
}

int16_t TTdbTablePager::BeginRead(bool Wait) {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (NeededLock() == tltNone && FUnlockAction == tltNone) {
    if (int16_t r = RequestLock(tltRead, Wait); r < 0) return r;
  }
  ++FReadLocks;
  return 0;
}

void TTdbTablePager::EndRead() {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (FReadLocks > 0) --FReadLocks;
  FUnlockTime = plat::TickCount();
  if (YieldLock()) {
    Release(NeededLock());
    plat::SleepMs(5);
  }
  LetGoUnlessKept();
}

int16_t TTdbTablePager::BeginUpgrade(bool Wait) {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0 && FLockFile)
    return FHost.PagerFail(104, u"");
  if (int16_t r = RequestLock(tltUpgrade, Wait); r < 0) return r;
  ++FUpgradeLocks;
  return 0;
}

void TTdbTablePager::EndUpgrade() {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (FUpgradeLocks > 0) --FUpgradeLocks;
  FUnlockTime = plat::TickCount();
  LetGoUnlessKept();
}

int16_t TTdbTablePager::BeginWrite(bool Wait) {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (FWriteError) {
    const int16_t e = FWriteError;
    FWriteError = 0;
    return FHost.PagerFail(e, FHost.PagerDataFileName());
  }
  if (FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0 && FLockFile)
    return FHost.PagerFail(104, u"");
  if (int16_t r = RequestLock(tltWrite, Wait); r < 0) return r;
  // Outside a transaction the pages written while the lock is held are
  // journalled too, so that they reach the files whole or not at all.
  ArmJournal();
  ++FWriteLocks;
  return 0;
}

void TTdbTablePager::EndWrite() {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (FWriteLocks > 0) --FWriteLocks;
  FUnlockTime = plat::TickCount();
  // With a lock file the changes are written when the lock is given up,
  // unless each change must be durable when it returns.
  if (FWriteLocks == 0 && FHost.PagerFilesOpen() && SettlesEachChange() &&
      !FHost.PagerSessionInTransaction())
    Settle();
  if (YieldLock()) {
    Release(NeededLock());
    plat::SleepMs(5);
  }
  LetGoUnlessKept();
}

void TTdbTablePager::LetGoUnlessKept() {
  // A transaction keeps what it took to its end, as CheckUnlock leaves it.
  if (!FLockFile || NeededLock() >= FUnlockAction || FHost.PagerSessionInTransaction() ||
      FHost.PagerTransactionLogged())
    return;
  if (!FHost.PagerKeepLocks()) Release(NeededLock());
}

int16_t TTdbTablePager::BeginExclusive() {
  std::lock_guard<std::recursive_mutex> g(FMutex);
  if (FExclusiveLocks == 0 && FLockFile) {
    bool ok = false;
    try {
      ok = FLockFile->LockExclusive();
    } catch (const std::exception&) {
    }
    if (!ok) return FHost.PagerFail(103, FHost.PagerDataFileName());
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

void TTdbTablePager::EndExclusive() {
  std::lock_guard<std::recursive_mutex> g(FMutex);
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

void TTdbTablePager::CheckUnlock(uint32_t Ticks) {
  std::unique_lock<std::recursive_mutex> g(FMutex, std::defer_lock);
  bool got = false;
  for (int i = 0; i < 3 && !(got = g.try_lock()); ++i) plat::SleepMs(5);
  if (!got) return;
  if (FHost.PagerSessionInTransaction() || FHost.PagerTransactionLogged()) return;
  if (static_cast<uint32_t>(Ticks - FUnlockTime) < 10) return;
  if (NeededLock() < FUnlockAction) Release(NeededLock());
}

// ---------------------------------------------------------------------------
// The page journal

int16_t TTdbTablePager::RecoverJournalLeft(TTdbTableLockType Held) {
  // A reader cannot write the files back; it reads what is there.
  TdwFileSystem* fs = FHost.PagerFileSystem();
  if (FHost.PagerReadOnly() || !fs || (FJournal && FJournal->Active())) return 0;
  if (!fs->FileExists(JournalName())) return 0;
  if (!FLockFile || Held == tltWrite) return RecoverJournalNow();
  // Only the write lock keeps every other session out of the files: the
  // lock held is given up for it, and taken back after.
  int16_t r = 0;
  try {
    FLockFile->UnlockTable(Held, tltNone);
    FUnlockAction = tltNone;
    if (!FLockFile->LockTable(tltNone, tltWrite, false)) {
      if (!FLockFile->LockTable(tltNone, Held, false)) return FHost.PagerFail(104, u"");
      FUnlockAction = Held;
      return 0;  // somebody else writes; whoever writes first recovers
    }
    FUnlockAction = tltWrite;
    r = RecoverJournalNow();
    FLockFile->UnlockTable(tltWrite, Held);
    FLockFile->SetChangeCount(FLockFile->TableChangeCount());
    FUnlockAction = Held;
  } catch (const ETdbEngine& e) {
    return FHost.PagerFail(e);
  }
  return r;
}

int16_t TTdbTablePager::RecoverJournalNow() {
  const int j = TTdbPageJournal::Recover(*FHost.PagerFileSystem(), JournalName());
  // A damaged journal stays for the repair; nothing may write over the
  // pages it would put back.
  if (j < 0) return FHost.PagerFail(3, JournalName());
  if (j == 0) return 0;
  return FHost.PagerRecovered();
}

void TTdbTablePager::ArmJournal() {
  if (FHost.PagerReadOnly() || FHost.PagerTransactionLogged() || !FHost.PagerFilesOpen()) return;
  PageFS();
  if (!FJournal->Active() && !FJournal->Armed())
    FJournal->Arm(JournalName(), FHost.PagerSecureFlush());
}

int16_t TTdbTablePager::Settle() {
  // Secure flushing makes the files durable before the journal goes.
  const int16_t f = FHost.PagerFlush(false);
  // A transaction's journal ends with the transaction.
  if (!FJournal || FHost.PagerTransactionLogged()) return f;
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

void TTdbTablePager::RollBackPages() {
  // Changes not yet written are dropped; written ones are put back.
  FHost.PagerDropCached();
  if (FJournal && FJournal->RollBack() >= 0) FHost.PagerReload();
}

void TTdbTablePager::EndIdleJournal() {
  if (FJournal && !FJournal->Active()) FJournal->End();
}

bool TTdbTablePager::SettlesEachChange() { return !FLockFile || FHost.PagerSecureFlush(); }

int16_t TTdbTablePager::TakeWriteError() {
  if (!SettlesEachChange() || FWriteLocks > 0 || FWriteError == 0) return 0;
  const int16_t e = FWriteError;
  FWriteError = 0;
  return FHost.PagerFail(e, FHost.PagerDataFileName());
}

}  // namespace tdb
