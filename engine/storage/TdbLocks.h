#pragma once
// The lock file through which every session of every program that opens a
// table in shared mode coordinates.
//
// Lock file ("<base>.net", ".rnt" or ".tdbl"): a 30-byte header with the
// table's lock counters and change count, then one 56-byte slot per session.
// Other programs on other machines read and write the same file, so the
// layout and every byte-range lock below are a protocol and never change:
//   bytes 0..3                 held during every read or change of the file,
//                              and for the whole of an exclusive use;
//   byte 30 + 56*i + 55        held by the living session of slot i.
// A session reads and writes only the first 55 bytes of any slot except its
// own at login, so it never touches a vital byte that another holds.
//
// Move file ("<base>.mov", ".rmv", ".tdbv"): 8-byte entries (ToRecNo,
// FromRecNo) appended by the session that moved a record, replayed by the
// others.
//
// Thread safety: one object is used by one thread at a time (its table
// serialises calls). Two objects, in one process or in several, coordinate
// only through the file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/dwFileSystem.h"

namespace tdb {

enum TTdbTableLockType : uint8_t { tltNone = 0, tltRead = 1, tltUpgrade = 2, tltWrite = 3 };

inline constexpr uint32_t kLockFileTag = 0x834BCF55;
inline constexpr uint16_t kLockFileVersion = 7;
inline constexpr int kLockHeaderSize = 30;
inline constexpr int kLockSlotSize = 56;
// Part of a slot that sessions other than its owner read and write.
inline constexpr int kLockSlotDataSize = 55;
inline constexpr int kLockNameMax = 40;

// Timing of the lock protocol.
inline constexpr uint32_t kLockBaseDelayMs = 5;
inline constexpr int kTableLockTries = 4000;
// The longest a lock file waits for anything unless told otherwise: the
// session's default locking time-out.
inline constexpr uint32_t kLockDefaultWaitMs = 20000;
// How often a waiting table lock looks for holders that died meanwhile.
inline constexpr uint32_t kDeadSessionCheckMs = 1000;
// Every peer holds the header lock for each of its operations; a wait for it
// is never cut below this, whatever the limit.
inline constexpr uint32_t kLockHeaderWaitMinMs = 1000;

// The lock file's header.
struct TTdbTableLockData {
  uint32_t Tag = 0;
  uint16_t Version = 0;
  int64_t ChangeCount = 0;  // raised whenever an upgrade or write lock is given up
  uint16_t IndexCount = 0;
  uint16_t ReadLocks = 0;
  uint16_t UpgradeLocks = 0;
  uint16_t WriteLocks = 0;
  uint16_t LockWaiters = 0;
  uint16_t WriteWaiters = 0;
  uint16_t ItemCount = 0;  // slots in the file, used or free
  uint16_t SessionCount = 0;

  static TTdbTableLockData FromBytes(const uint8_t* P);  // 30 bytes
  void ToBytes(uint8_t* P) const;                        // 30 bytes
};

// One session slot.
struct TTdbSessionLockData {
  int64_t Id = 0;    // 0: free slot
  std::string Name;  // 8-bit text, at most 40 bytes
  uint8_t TableLock = tltNone;
  uint8_t DesiredLock = tltNone;
  int32_t EditRecNo = 0;
  uint8_t VitalSign = 0;

  // Reads the first 55 bytes (the vital byte is not part of them).
  static TTdbSessionLockData FromBytes(const uint8_t* P);
  void ToBytes(uint8_t* P) const;  // 56 bytes
};

// What GetLockInfo reports about one slot.
struct TTdbUserInfo {
  std::string Name;  // 8-bit text
  uint32_t Id = 0;   // low 32 bits of the slot's Id
  bool InUse = false;
  int32_t LockKind = 0;  // 0 none, 1 read, 2 upgrade, -1 write
  int32_t Reserved = 0;
  int32_t EditRecNo = 0;
};

struct TTdbTableUsage {
  static constexpr int kMaxUsers = 1000;
  int32_t ItemCount = 0;
  int32_t UserCount = 0;
  int32_t ReadCount = 0;
  int32_t UpgradeCount = 0;
  int32_t WriteCount = 0;
  int32_t WaitCount = 0;
  int32_t WaitWriteCount = 0;
  uint32_t UpdateCount = 0;            // low 32 bits of the change count
  std::vector<TTdbUserInfo> UserInfo;  // one per slot, in slot order, at most kMaxUsers
};

// File names by table kind. TableLevel 6 is the newest kind; IsRelTable marks
// a relation table of an older level.
std::u16string LockFileNameFor(const std::u16string& BaseFileName, int16_t TableLevel,
                               bool IsRelTable);
std::u16string MoveFileNameFor(const std::u16string& BaseFileName, int16_t TableLevel,
                               bool IsRelTable);

// One session's entry in one table's lock file.
//
// Errors are raised as ETdbEngine: 115 when the lock file cannot be created,
// 106 when it cannot be opened, 185 when it is not a lock file of this
// version, 109 when its slots hold conflicting locks, 104 when another
// session keeps the lock file's header locked beyond the wait limit (an
// exclusive use, or a peer that hangs). Refused locks are results (false),
// never exceptions.
//
// No wait is unbounded: every retry loop ends after the wait limit
// (SetWaitLimit) at the latest.
class TTdbLockFile {
 public:
  // FileSystem is not owned and must outlive the object. SessionId is the
  // session's station number; SessionName is cut to 40 characters of 8-bit text.
  TTdbLockFile(TdwFileSystem* FileSystem, int64_t SessionId, const std::u16string& SessionName);
  // Logs out when logged in; errors are swallowed.
  ~TTdbLockFile();
  TTdbLockFile(const TTdbLockFile&) = delete;
  TTdbLockFile& operator=(const TTdbLockFile&) = delete;

  // The longest any one wait may take, in ms: for the header lock (never
  // below kLockHeaderWaitMinMs), for a table lock, and for the files at
  // login. The table sets its session's locking time-out; a negative value
  // counts as 0. Default kLockDefaultWaitMs.
  void SetWaitLimit(int32_t Ms) { FWaitLimitMs = Ms < 0 ? 0u : static_cast<uint32_t>(Ms); }
  uint32_t WaitLimit() const { return FWaitLimitMs; }

  // Takes a slot in the table's lock file, creating the file when missing,
  // and opens the move file. The base name is the table's path without
  // extension. Raises 106, 115 or 185 (see above); nothing is held then.
  // Lock tltRead also takes the read lock in the same round when no writer
  // holds or awaits the table (TableLock tells); it is never waited for.
  void LogIn(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable,
             TTdbTableLockType Lock = tltNone);
  // Gives the slot back. The last session out deletes the lock and move files.
  void LogOut();
  bool LoggedIn() const { return FSessionDataPos >= 0; }

  // Changes this session's table lock from FromLock (the one it holds) to
  // ToLock. Without Immediate, a refused lock is retried as a registered
  // waiter (a waiting writer keeps new readers out), up to kTableLockTries
  // times and no longer than the wait limit. A fresh upgrade or write lock
  // queues behind writers already waiting (Immediate: refused then).
  bool LockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock, bool Immediate);
  // Gives up FromLock and takes ToLock (tltNone, tltRead or tltUpgrade).
  // Giving up an upgrade or write lock raises the change count.
  void UnlockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock);
  TTdbTableLockType TableLock() const { return FTableLock; }

  // True when this is the only living session; the header lock then stays
  // held, which stops every other session, until UnlockExclusive.
  bool LockExclusive();
  void UnlockExclusive();

  // One record lock per session. False when another session holds RecordNo
  // (after two tries, and a third when dead sessions were cleared meanwhile).
  bool LockRecord(int32_t RecordNo);
  void UnlockRecord(int32_t RecordNo);
  // Moves every session's lock on FromRecNo to ToRecNo.
  void SwitchRecordLock(int32_t FromRecNo, int32_t ToRecNo);
  int32_t GetLockedRecord() const { return FSessionLockData.EditRecNo; }

  // True when another session changed the table since this one last took
  // notice (SetChangeCount).
  bool CheckUpdate();
  // The same by the header as last read (a lock taken or changed reads it).
  bool ChangedSinceNoticed() const { return FTableLockData.ChangeCount > FChangeCount; }
  int64_t TableChangeCount() const { return FTableLockData.ChangeCount; }
  uint16_t TableIndexCount() const { return FTableLockData.IndexCount; }
  uint16_t SessionCount() const { return FTableLockData.SessionCount; }
  int64_t ChangeCount() const { return FChangeCount; }
  void SetChangeCount(int64_t Value) { FChangeCount = Value; }

  void WriteIndexCount(uint16_t IndexCount);

  // Publishes that record FromRecNo is now ToRecNo; this session does not
  // replay its own moves.
  void AddRecordMove(int32_t FromRecNo, int32_t ToRecNo);
  // The next move published by another session, if any.
  bool ReadRecordMove(int32_t& FromRecNo, int32_t& ToRecNo);

  void GetLockInfo(TTdbTableUsage& TableUsage);

  // Clears the slots of sessions whose program ended without logging out and
  // recounts the header; true when slots were cleared (FOnHijack is called).
  // Raises 109 when the living slots hold conflicting locks.
  bool CheckSessions();

  // The header lock; nests. Entering reads the header and the own slot.
  void EnterLockFile();
  void LeaveLockFile();

  // Called after dead sessions were cleared.
  std::function<void()> FOnHijack;

  const std::u16string& LockFileName() const { return FLockFileName; }
  const std::u16string& MoveFileName() const { return FMoveFileName; }
  int32_t SessionDataPos() const { return FSessionDataPos; }
  const TTdbTableLockData& TableLockData() const { return FTableLockData; }

 private:
  enum class TOpenResult { Opened, Missing, Busy };
  enum class THeaderState { Ok, Short, Invalid };
  TOpenResult OpenLockFile();
  void CreateLockFile();
  bool IsStillAtPath();
  void OpenMoveFile();
  void CloseFiles();
  // Takes the header lock (when not inside yet) and reads the header; raises
  // 104 when the lock stays refused for HeaderWaitMs.
  THeaderState EnterRaw();
  // The wait limit, but never below kLockHeaderWaitMinMs.
  uint32_t HeaderWaitMs() const;
  THeaderState ReadHeader();
  void WriteHeader();
  TTdbSessionLockData ReadSlot(int32_t Index);
  // The header and slot Index (below kSlotsReadWithHeader) in one read.
  THeaderState ReadHeaderAndSlot(int32_t Index, TTdbSessionLockData& Slot);
  // The own slot's first 55 bytes, then the header.
  void WriteOwnSlotAndHeader();
  // Whole: all 56 bytes (only the own slot at login), else the first 55.
  void WriteSlot(int32_t Index, const TTdbSessionLockData& Data, bool Whole);
  void WriteOwnSlot() { WriteSlot(FSessionDataPos, FSessionLockData, false); }
  int64_t NetFileSize();
  // ItemCount, bounded by the slots the file really holds.
  int32_t SlotsInFile();
  bool TryTableLock(TTdbTableLockType FromLock, TTdbTableLockType ToLock);
  bool TryRecordLock(int32_t RecordNo);
  // Clears the own DesiredLock and gives back the header's waiter counts.
  void TakeBackWaiter(TTdbTableLockType ToLock);
  void ForceLeave();
  // A write to the lock file failed: error 115.
  [[noreturn]] void FailWrite();

  TdwFileSystem* FFileSystem;
  int64_t FSessionId;
  std::string FSessionName;
  std::u16string FLockFileName;
  std::u16string FMoveFileName;
  std::unique_ptr<TdwFileSystemStream> FNetFile;
  std::unique_ptr<TdwFileSystemTdbStream> FMovFile;
  int64_t FChangeCount = 0;
  TTdbTableLockData FTableLockData;
  TTdbTableLockType FTableLock = tltNone;
  int32_t FSessionDataPos = -1;
  TTdbSessionLockData FSessionLockData;
  int64_t FMovePos = 0;
  int32_t FEntered = 0;
  uint32_t FWaitLimitMs = kLockDefaultWaitMs;
};

}  // namespace tdb
