#pragma once
// The pager of one open table: the table's lock in the shared lock file, the
// page journal that makes the writes of its pages whole, and the recovery of
// a journal that a writer which died left behind. The table's records,
// indexes and transaction log stand on it, as a tree stands on its pager;
// it knows of the table only what TTdbPagerHost tells.
//
// Who holds what, and what is durable when:
// - Pages of the table's files are written only under the write lock (or
//   exclusive use, or exclusive rights), and only while the page journal
//   (<data file>-journal) holds what they replace: inside a transaction
//   from its first change to its end, outside one from the first page
//   written under the write lock to the giving up of that lock.
// - Before the write lock is given up, the changes are written and the
//   journal is made void, durably for a durable one, while it is still
//   held; if that fails the pages go back to where the journal began, and
//   the lock stays held while a journal cannot be voided.
// - A transaction keeps its write lock until it commits or rolls back; no
//   lock is given back inside one (not even to let others in).
// - A journal left by a writer that died is put back by the first session
//   that takes a lock after it, under the write lock (raising a lower lock
//   for it), before anything is read or written; the host then voids that
//   writer's transaction log and reads the files again.
// - Durable: a commit; outside a transaction a change only with secure
//   flushing. Whole: every change, after its process dies; after a power
//   cut a commit, and outside a transaction only with secure flushing.
//
// Locks are counted per kind; only a change of level reaches the lock file.
// Refusals: 104 (103 for exclusive use). Without a lock file (exclusive or
// shared read-only rights) every lock succeeds at once. The changes are
// written when the last write lock ends without a lock file or with secure
// flushing, else when the lock-file lock is given up.
//
// Thread safety: used by the table's session thread; CheckUnlock may run on
// the session's unlock thread. Mutex() serialises them, and the host holds it
// while it ends a transaction or flushes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/dwFileSystem.h"

namespace tdb {

class TTdbPageJournal;

// What the pager needs of the table it serves.
class TTdbPagerHost {
 public:
  virtual ~TTdbPagerHost() = default;
  // Where the table's files are, and how they are opened.
  virtual TdwFileSystem* PagerFileSystem() = 0;
  virtual std::u16string PagerDataFileName() = 0;
  virtual bool PagerReadOnly() = 0;
  virtual bool PagerSecureFlush() = 0;
  virtual bool PagerFilesOpen() = 0;
  // Whether a lock no longer needed may linger until CheckUnlock; false:
  // it is given back when the operation ends.
  virtual bool PagerKeepLocks() = 0;
  // A transaction runs: its log exists, or the session is in one (the log
  // then begins with the first change).
  virtual bool PagerTransactionLogged() = 0;
  virtual bool PagerSessionInTransaction() = 0;
  // Writes what the table's files hold in their caches; Durable: synced.
  // 0 or -3 (the pager's write error is then set).
  virtual int16_t PagerFlush(bool Durable) = 0;
  // Drops what the files hold in their caches, unwritten.
  virtual void PagerDropCached() = 0;
  // Reads the table's state from the files again (other sessions' changes).
  virtual int16_t PagerReload() = 0;
  // A dead writer's journal was put back: its transaction log is void.
  virtual int16_t PagerRecovered() = 0;
  // Index files the table knows (a larger count in the lock file: new ones).
  virtual int16_t PagerKnownIndexes() = 0;
  // Records the failure as the session's last error: minus the reason.
  virtual int16_t PagerFail(int16_t Reason, const std::u16string& Argument) = 0;
  virtual int16_t PagerFail(const ETdbEngine& E) = 0;
};

class TTdbTablePager {
 public:
  // Host is not owned and must outlive the pager.
  explicit TTdbTablePager(TTdbPagerHost& Host);
  ~TTdbTablePager();
  TTdbTablePager(const TTdbTablePager&) = delete;
  TTdbTablePager& operator=(const TTdbTablePager&) = delete;

  // The lock file of a shared table (not owned; null: none). Setting one
  // forgets the level held in the old one.
  void SetLockFile(TTdbLockFile* LockFile);
  // The file system every file of the table is opened through: the host's,
  // journalled. The journal outlives every file opened through it.
  TdwFileSystem* PageFS();
  // The journal, when PageFS made one (the host's transactions begin and end
  // it); null before.
  TTdbPageJournal* Journal() { return FJournal.get(); }
  std::u16string JournalName();
  std::recursive_mutex& Mutex() { return FMutex; }

  // Takes over the lock that the lock file's login took (none: nothing to
  // do), as if RequestLock had taken it: a dead writer's journal goes back
  // first. The counts stay; the next Begin counts it.
  int16_t AdoptLock();
  // Each End gives the lock-file lock back down to what the counts still need
  // when the host keeps no lock lingering; else CheckUnlock does it later.
  int16_t BeginRead(bool Wait);
  void EndRead();
  // An upgrade or write lock is refused (104) while only read locks are held:
  // two readers raising theirs would wait for each other.
  int16_t BeginUpgrade(bool Wait);
  void EndUpgrade();
  // Refused with a write error left by a failed flush (once).
  int16_t BeginWrite(bool Wait);
  void EndWrite();
  // Exclusive use of the lock file; a dead writer's journal goes back first.
  int16_t BeginExclusive();
  void EndExclusive();
  // Lowers the lock-file lock to what the counts still need once 10 ms have
  // passed since the last release; never inside a transaction.
  void CheckUnlock(uint32_t Ticks);
  // Gives the lock-file lock back down to To (writing the changes first),
  // and down to what the counts still need.
  void Release(TTdbTableLockType To);
  void ReleaseUnneeded() { Release(NeededLock()); }
  // Forgets every counted lock (a failed open, a close); Release gives the
  // lock-file lock back then.
  void ForgetLocks();
  TTdbTableLockType NeededLock() const;
  TTdbTableLockType UnlockAction() const { return FUnlockAction; }
  // Outside a transaction, a read or write lock that ends is given back to
  // the lock file at once, so that other sessions get a turn, once in OneIn
  // times (3000 by default; 0 never, 1 always).
  void SetLockYield(uint32_t OneIn) { FYieldOneIn = OneIn; }
  int32_t ReadLockCount() const { return FReadLocks; }
  int32_t WriteLockCount() const { return FWriteLocks; }

  // Writes the changes and voids the journal of changes made outside a
  // transaction (kept open, idle, without a lock file: nobody else opens the
  // table then). On failure the pages go back to where the journal began:
  // -3. A transaction's journal is left to its end.
  int16_t Settle();
  // Drops unwritten changes and puts the journal's pages back.
  void RollBackPages();
  // Puts back a journal found now, the caller holding the write lock or
  // exclusive rights: 0, or -3 for a damaged one (it stays for the repair).
  int16_t RecoverJournalNow();
  // Ends an idle journal (closing).
  void EndIdleJournal();
  // A failed flush: the next write lock is refused with Reason.
  void SetWriteError(int16_t Reason) { FWriteError = Reason; }
  // Where each change is written when it ends: a failed write of a change
  // that ended: 0, or the failure recorded and returned (once).
  int16_t TakeWriteError();

 private:
  int16_t RequestLock(TTdbTableLockType Wanted, bool Wait);
  int16_t RecoverJournalLeft(TTdbTableLockType Held);
  void ArmJournal();
  void AfterLock();
  bool YieldLock();
  // Gives back what the counts no longer need unless the host keeps it.
  void LetGoUnlessKept();
  bool SettlesEachChange();

  TTdbPagerHost& FHost;
  std::unique_ptr<TTdbPageJournal> FJournal;
  std::recursive_mutex FMutex;
  TTdbLockFile* FLockFile = nullptr;
  int32_t FReadLocks = 0;
  int32_t FUpgradeLocks = 0;
  int32_t FWriteLocks = 0;
  int32_t FExclusiveLocks = 0;
  // Written under FMutex; read by UnlockAction from any thread.
  std::atomic<TTdbTableLockType> FUnlockAction{tltNone};
  uint32_t FUnlockTime = 0;
  uint32_t FYieldOneIn = 3000;
  int16_t FWriteError = 0;
};

}  // namespace tdb
