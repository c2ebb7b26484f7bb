#include "engine/storage/TdbLocks.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/TdbCodePages.h"
#include "platform/Clock.h"

namespace tdb {

namespace {

constexpr int32_t kSharedReadWrite = kShareDenyNone | kOpenReadWrite;

// Error numbers of the file-system layer.
constexpr int32_t kErrFileNotFound = 2;
constexpr int32_t kErrPathNotFound = 3;
constexpr int32_t kErrSharingViolation = 32;
constexpr int32_t kErrLockViolation = 33;

// A creator may still be writing a new lock file's header, or hold it open
// unshared for a moment; such states are waited out for this long.
constexpr uint32_t kTransientWaitMs = 2000;
// Logins restarted because the file was deleted under them; each restart
// means another session finished, so this is only a guard against a loop.
constexpr int kMaxLoginRestarts = 10000;
constexpr uint32_t kMoveFileWaitMs = 10000;

// 2..6 ms, so that waiting sessions do not retry in step.
void RetryWait() { plat::SleepMs(2 + plat::RandomBelow(5)); }

int64_t SlotPos(int32_t Index) {
  return kLockHeaderSize + static_cast<int64_t>(kLockSlotSize) * Index;
}
int64_t VitalPos(int32_t Index) { return SlotPos(Index) + kLockSlotDataSize; }
// Slots near enough to the header to be read with it in one request; the
// bytes between are only read, never written back.
constexpr int32_t kSlotsReadWithHeader = 8;

uint16_t Dec(uint16_t V) { return V > 0 ? static_cast<uint16_t>(V - 1) : 0; }
uint16_t Inc(uint16_t V) { return V < 0xFFFF ? static_cast<uint16_t>(V + 1) : V; }
// The change count comes from the file: wrap like every peer does, never overflow.
int64_t Next(int64_t Count) { return static_cast<int64_t>(static_cast<uint64_t>(Count) + 1); }

std::u16string DirectoryOf(const std::u16string& Name) {
  const size_t sep = Name.find_last_of(u"/\\");
  return sep == std::u16string::npos ? std::u16string() : Name.substr(0, sep + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Layouts

TTdbTableLockData TTdbTableLockData::FromBytes(const uint8_t* P) {
  TTdbTableLockData d;
  d.Tag = ReadLE32(P + 0);
  d.Version = ReadLE16(P + 4);
  d.ChangeCount = ReadLEI64(P + 6);
  d.IndexCount = ReadLE16(P + 14);
  d.ReadLocks = ReadLE16(P + 16);
  d.UpgradeLocks = ReadLE16(P + 18);
  d.WriteLocks = ReadLE16(P + 20);
  d.LockWaiters = ReadLE16(P + 22);
  d.WriteWaiters = ReadLE16(P + 24);
  d.ItemCount = ReadLE16(P + 26);
  d.SessionCount = ReadLE16(P + 28);
  return d;
}

void TTdbTableLockData::ToBytes(uint8_t* P) const {
  WriteLE32(P + 0, Tag);
  WriteLE16(P + 4, Version);
  WriteLE64(P + 6, static_cast<uint64_t>(ChangeCount));
  WriteLE16(P + 14, IndexCount);
  WriteLE16(P + 16, ReadLocks);
  WriteLE16(P + 18, UpgradeLocks);
  WriteLE16(P + 20, WriteLocks);
  WriteLE16(P + 22, LockWaiters);
  WriteLE16(P + 24, WriteWaiters);
  WriteLE16(P + 26, ItemCount);
  WriteLE16(P + 28, SessionCount);
}

TTdbSessionLockData TTdbSessionLockData::FromBytes(const uint8_t* P) {
  TTdbSessionLockData d;
  d.Id = ReadLEI64(P + 0);
  const size_t len = std::min<size_t>(P[8], kLockNameMax);
  d.Name.assign(reinterpret_cast<const char*>(P + 9), len);
  d.TableLock = P[49];
  d.DesiredLock = P[50];
  d.EditRecNo = ReadLEI32(P + 51);
  return d;
}

void TTdbSessionLockData::ToBytes(uint8_t* P) const {
  std::memset(P, 0, kLockSlotSize);
  WriteLE64(P + 0, static_cast<uint64_t>(Id));
  const size_t len = std::min<size_t>(Name.size(), kLockNameMax);
  P[8] = static_cast<uint8_t>(len);
  std::memcpy(P + 9, Name.data(), len);
  P[49] = TableLock;
  P[50] = DesiredLock;
  WriteLE32(P + 51, static_cast<uint32_t>(EditRecNo));
  P[55] = VitalSign;
}

std::u16string LockFileNameFor(const std::u16string& BaseFileName, int16_t TableLevel,
                               bool IsRelTable) {
  if (TableLevel >= 6) return BaseFileName + u".tdbl";
  return BaseFileName + (IsRelTable ? u".rnt" : u".net");
}

std::u16string MoveFileNameFor(const std::u16string& BaseFileName, int16_t TableLevel,
                               bool IsRelTable) {
  if (TableLevel >= 6) return BaseFileName + u".tdbv";
  return BaseFileName + (IsRelTable ? u".rmv" : u".mov");
}

// ---------------------------------------------------------------------------
// TTdbLockFile

namespace {

// Leaves the lock file when the scope ends, also by an exception.
class TEntered {
 public:
  explicit TEntered(TTdbLockFile& F) : FFile(&F) { F.EnterLockFile(); }
  ~TEntered() {
    if (FFile) FFile->LeaveLockFile();
  }
  void Keep() { FFile = nullptr; }
  TEntered(const TEntered&) = delete;
  TEntered& operator=(const TEntered&) = delete;

 private:
  TTdbLockFile* FFile;
};

}  // namespace

TTdbLockFile::TTdbLockFile(TdwFileSystem* FileSystem, int64_t SessionId,
                           const std::u16string& SessionName)
    : FFileSystem(FileSystem),
      FSessionId(SessionId),
      FSessionName(WideToAnsi(SessionName).substr(0, kLockNameMax)) {}

TTdbLockFile::~TTdbLockFile() {
  try {
    LogOut();
  } catch (...) {
    // The platform gives back every lock with the handle.
  }
  CloseFiles();
}

void TTdbLockFile::FailWrite() { throw ETdbEngine(115, {FLockFileName}); }

int64_t TTdbLockFile::NetFileSize() { return FFileSystem->GetFileSize(FNetFile->Handle()); }

TTdbLockFile::THeaderState TTdbLockFile::ReadHeader() {
  uint8_t b[kLockHeaderSize];
  const int32_t n = FFileSystem->FileRead(FNetFile->Handle(), 0, b, kLockHeaderSize);
  if (n != kLockHeaderSize) return THeaderState::Short;
  FTableLockData = TTdbTableLockData::FromBytes(b);
  if (FTableLockData.Tag != kLockFileTag || FTableLockData.Version != kLockFileVersion)
    return THeaderState::Invalid;
  return THeaderState::Ok;
}

void TTdbLockFile::WriteHeader() {
  uint8_t b[kLockHeaderSize];
  FTableLockData.ToBytes(b);
  if (FFileSystem->FileWrite(FNetFile->Handle(), 0, b, kLockHeaderSize) != kLockHeaderSize)
    FailWrite();
}

TTdbLockFile::THeaderState TTdbLockFile::ReadHeaderAndSlot(int32_t Index,
                                                           TTdbSessionLockData& Slot) {
  uint8_t b[kLockHeaderSize + kLockSlotSize * kSlotsReadWithHeader];
  const int32_t end = static_cast<int32_t>(VitalPos(Index));
  const int32_t n = FFileSystem->FileRead(FNetFile->Handle(), 0, b, end);
  if (n < kLockHeaderSize) return THeaderState::Short;
  FTableLockData = TTdbTableLockData::FromBytes(b);
  if (FTableLockData.Tag != kLockFileTag || FTableLockData.Version != kLockFileVersion)
    return THeaderState::Invalid;
  // A slot cut short by a broken writer reads as free.
  Slot = n == end ? TTdbSessionLockData::FromBytes(b + SlotPos(Index)) : TTdbSessionLockData{};
  return THeaderState::Ok;
}

void TTdbLockFile::WriteOwnSlotAndHeader() {
  if (FSessionDataPos != 0) {
    WriteOwnSlot();
    WriteHeader();
    return;
  }
  // The first slot follows the header: both in one write, the same bytes.
  uint8_t b[kLockHeaderSize + kLockSlotSize];
  FTableLockData.ToBytes(b);
  FSessionLockData.ToBytes(b + kLockHeaderSize);
  constexpr int32_t len = kLockHeaderSize + kLockSlotDataSize;
  if (FFileSystem->FileWrite(FNetFile->Handle(), 0, b, len) != len) FailWrite();
}

TTdbSessionLockData TTdbLockFile::ReadSlot(int32_t Index) {
  uint8_t b[kLockSlotSize] = {};
  const int32_t n = FFileSystem->FileRead(FNetFile->Handle(), SlotPos(Index), b, kLockSlotDataSize);
  // A slot cut short by a broken writer reads as free.
  if (n != kLockSlotDataSize) return TTdbSessionLockData{};
  return TTdbSessionLockData::FromBytes(b);
}

void TTdbLockFile::WriteSlot(int32_t Index, const TTdbSessionLockData& Data, bool Whole) {
  uint8_t b[kLockSlotSize];
  Data.ToBytes(b);
  const int32_t len = Whole ? kLockSlotSize : kLockSlotDataSize;
  if (FFileSystem->FileWrite(FNetFile->Handle(), SlotPos(Index), b, len) != len) FailWrite();
}

int32_t TTdbLockFile::SlotsInFile() {
  const int64_t size = NetFileSize();
  const int64_t inFile = size < kLockHeaderSize ? 0 : (size - kLockHeaderSize) / kLockSlotSize;
  return static_cast<int32_t>(std::min<int64_t>(FTableLockData.ItemCount, inFile));
}

uint32_t TTdbLockFile::HeaderWaitMs() const { return std::max(FWaitLimitMs, kLockHeaderWaitMinMs); }

TTdbLockFile::THeaderState TTdbLockFile::EnterRaw() {
  THeaderState state = THeaderState::Ok;
  if (FEntered == 0) {
    // Held longer than a peer's operation takes: an exclusive use or a hung
    // peer. Give up after the limit rather than hang the caller with it.
    const uint32_t started = plat::TickCount();
    while (!FNetFile->LockRange(0, 4, true)) {
      if (plat::TickCount() - started >= HeaderWaitMs()) throw ETdbEngine(104, std::u16string());
      RetryWait();
    }
    try {
      TTdbSessionLockData own;
      if (FSessionDataPos >= 0 && FSessionDataPos < kSlotsReadWithHeader) {
        state = ReadHeaderAndSlot(FSessionDataPos, own);
      } else {
        state = ReadHeader();
        if (state == THeaderState::Ok && FSessionDataPos >= 0) own = ReadSlot(FSessionDataPos);
      }
      if (state == THeaderState::Ok && FSessionDataPos >= 0) {
        FSessionLockData.TableLock = own.TableLock;
        FSessionLockData.DesiredLock = own.DesiredLock;
        // Another session may have moved our record lock (SwitchRecordLock).
        FSessionLockData.EditRecNo = own.EditRecNo;
      }
    } catch (...) {
      FNetFile->UnlockRange(0, 4, true);
      throw;
    }
  }
  ++FEntered;
  return state;
}

void TTdbLockFile::EnterLockFile() {
  if (!FNetFile) throw ETdbEngine(106, std::u16string(u"not logged in"));
  if (EnterRaw() != THeaderState::Ok) {
    ForceLeave();
    throw ETdbEngine(185, {FLockFileName});
  }
}

void TTdbLockFile::LeaveLockFile() {
  if (FEntered <= 0) return;
  if (--FEntered == 0) FNetFile->UnlockRange(0, 4, true);
}

void TTdbLockFile::ForceLeave() {
  if (FEntered > 0 && FNetFile) {
    FEntered = 0;
    try {
      FNetFile->UnlockRange(0, 4, true);
    } catch (...) {
    }
  }
  FEntered = 0;
}

TTdbLockFile::TOpenResult TTdbLockFile::OpenLockFile() {
  const int32_t h = FFileSystem->OpenFile(FLockFileName, kSharedReadWrite);
  if (TdwFileSystem::IsValidHandle(h)) {
    FNetFile = TdwFileSystemStream::CreateFromHandle(h, FFileSystem);
    return TOpenResult::Opened;
  }
  const int32_t e = FFileSystem->GetLastError();
  if (e == kErrFileNotFound || e == kErrPathNotFound) return TOpenResult::Missing;
  // Held unshared for a moment, by a creator of another program.
  if (e == kErrSharingViolation || e == kErrLockViolation) return TOpenResult::Busy;
  throw ETdbEngine(106, FFileSystem->GetErrorMessage(e));
}

void TTdbLockFile::CreateLockFile() {
  TTdbTableLockData header;
  header.Tag = kLockFileTag;
  header.Version = kLockFileVersion;
  uint8_t b[kLockHeaderSize];
  header.ToBytes(b);
  // Never truncate a lock file that another session created meanwhile.
  int32_t created = FFileSystem->CreateNewFile(FLockFileName, b, kLockHeaderSize);
  // The folder is made only when missing: it nearly always holds the table.
  if (created < 0 && FFileSystem->GetLastError() == kErrPathNotFound &&
      FFileSystem->ForcePath(DirectoryOf(FLockFileName)))
    created = FFileSystem->CreateNewFile(FLockFileName, b, kLockHeaderSize);
  if (created < 0) throw ETdbEngine(115, {FLockFileName});
}

bool TTdbLockFile::IsStillAtPath() {
  return FFileSystem->IsFileAtPath(FNetFile->Handle(), FLockFileName);
}

void TTdbLockFile::CloseFiles() {
  ForceLeave();
  FMovFile.reset();
  FNetFile.reset();
}

void TTdbLockFile::LogIn(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable,
                         TTdbTableLockType Lock) {
  if (LoggedIn()) LogOut();
  CloseFiles();
  FLockFileName = LockFileNameFor(BaseFileName, TableLevel, IsRelTable);
  FMoveFileName = MoveFileNameFor(BaseFileName, TableLevel, IsRelTable);

  const uint32_t transientLimit = std::min(kTransientWaitMs, HeaderWaitMs());
  uint32_t transientSince = 0;
  bool transient = false;
  auto waitTransient = [&](int16_t Reason) {
    const uint32_t now = plat::TickCount();
    if (!transient) {
      transient = true;
      transientSince = now;
    } else if (now - transientSince > transientLimit) {
      if (Reason == 185) throw ETdbEngine(185, {FLockFileName});
      throw ETdbEngine(106, FFileSystem->GetErrorMessage(kErrSharingViolation));
    }
    RetryWait();
  };

  const uint32_t loginStarted = plat::TickCount();
  for (int restarts = 0;; ++restarts) {
    if (restarts > kMaxLoginRestarts ||
        (restarts > 0 && plat::TickCount() - loginStarted > HeaderWaitMs()))
      throw ETdbEngine(106, std::u16string(u"lock file keeps changing"));
    const TOpenResult opened = OpenLockFile();
    if (opened == TOpenResult::Missing) {
      CreateLockFile();
      transient = false;
      continue;  // open it shared, whoever created it
    }
    if (opened == TOpenResult::Busy) {
      waitTransient(106);
      continue;
    }
    const THeaderState state = EnterRaw();
    // The last session out deletes the file while holding bytes 0..3: a
    // handle opened before that now names a deleted (or replaced) file.
    if (!IsStillAtPath()) {
      CloseFiles();
      transient = false;
      RetryWait();
      continue;
    }
    if (state == THeaderState::Short) {
      CloseFiles();
      waitTransient(185);
      continue;
    }
    if (state == THeaderState::Invalid) {
      CloseFiles();
      throw ETdbEngine(185, {FLockFileName});
    }
    break;
  }

  try {
    CheckSessions();
    int32_t pos = -1;
    const int32_t inFile = SlotsInFile();
    for (int32_t i = 0; i < inFile && pos < 0; ++i)
      if (ReadSlot(i).Id == 0) pos = i;
    if (pos < 0) {
      if (FTableLockData.ItemCount == 0xFFFF)
        throw ETdbEngine(106, std::u16string(u"no free session slot"));
      pos = FTableLockData.ItemCount;
      FTableLockData.ItemCount = static_cast<uint16_t>(pos + 1);
    }
    FSessionLockData = TTdbSessionLockData{};
    FSessionLockData.Id = FSessionId;
    FSessionLockData.Name = FSessionName;
    FSessionLockData.VitalSign = 255;
    // The same bytes as a login followed by a lock, in one hold of the header.
    const bool locked = Lock == tltRead && TryTableLock(tltNone, tltRead);
    WriteSlot(pos, FSessionLockData, true);
    FTableLockData.SessionCount = Inc(FTableLockData.SessionCount);
    WriteHeader();
    FNetFile->LockRange(VitalPos(pos), 1, true);
    FSessionDataPos = pos;
    FTableLock = locked ? tltRead : tltNone;
    FChangeCount = 0;
    LeaveLockFile();
  } catch (...) {
    FSessionDataPos = -1;
    CloseFiles();
    throw;
  }

  try {
    OpenMoveFile();
  } catch (...) {
    try {
      LogOut();
    } catch (...) {
    }
    CloseFiles();
    throw;
  }
}

void TTdbLockFile::OpenMoveFile() {
  FMovFile = std::make_unique<TdwFileSystemTdbStream>(FFileSystem);
  const uint32_t started = plat::TickCount();
  const uint32_t limit = std::min(kMoveFileWaitMs, HeaderWaitMs());
  while (FMovFile->Reset(FMoveFileName, kSharedReadWrite) != 0) {
    // Bounded also when the name cannot be opened although it exists (a folder).
    if (plat::TickCount() - started > limit)
      throw ETdbEngine(106, FFileSystem->GetErrorMessage(FFileSystem->GetLastError()));
    // Another session may append to a move file it just created; never truncate.
    const int32_t created = FFileSystem->CreateNewFile(FMoveFileName, nullptr, 0);
    if (created < 0) throw ETdbEngine(115, {FMoveFileName});
    if (created > 0) continue;
    RetryWait();  // it exists but cannot be opened just now
  }
  const int64_t size = FMovFile->Size();
  FMovePos = size < 0 ? 0 : size;
}

void TTdbLockFile::LogOut() {
  if (!LoggedIn() || !FNetFile) {
    CloseFiles();
    FSessionDataPos = -1;
    return;
  }
  bool last = false;
  bool lockDeleted = false;
  try {
    if (EnterRaw() == THeaderState::Ok) {
      FNetFile->UnlockRange(VitalPos(FSessionDataPos), 1, true);
      WriteSlot(FSessionDataPos, TTdbSessionLockData{}, false);
      FTableLockData.SessionCount = Dec(FTableLockData.SessionCount);
      WriteHeader();
      const int32_t own = FSessionDataPos;
      FSessionDataPos = -1;
      try {
        CheckSessions();
      } catch (const ETdbEngine&) {
        // Conflicting slots of others do not keep this session in.
      }
      (void)own;
      last = FTableLockData.SessionCount == 0;
      if (last) {
        // Delete while still holding bytes 0..3, so that no session can
        // log into the file between the decision and the deletion.
        FMovFile.reset();
        FFileSystem->DeleteFile(FMoveFileName);
        lockDeleted = FFileSystem->DeleteFile(FLockFileName);
      }
    }
  } catch (...) {
    FSessionDataPos = -1;
    CloseFiles();
    throw;
  }
  FSessionDataPos = -1;
  FTableLock = tltNone;
  CloseFiles();
  // Where an open file cannot be deleted, it is only deleted after closing;
  // such platforms refuse the deletion while another session has it open.
  if (last && !lockDeleted) FFileSystem->DeleteFile(FLockFileName);
}

bool TTdbLockFile::CheckSessions() {
  TEntered entered(*this);
  const int64_t size = NetFileSize();
  TTdbTableLockData counts = FTableLockData;
  counts.ReadLocks = counts.UpgradeLocks = counts.WriteLocks = 0;
  counts.LockWaiters = counts.WriteWaiters = counts.SessionCount = 0;
  bool removed = false;
  bool itemsCut = false;
  const char16_t* conflict = nullptr;
  const int32_t items = FTableLockData.ItemCount;
  for (int32_t i = 0; i < items; ++i) {
    if (size < SlotPos(i + 1)) {
      const int64_t fit = size < kLockHeaderSize ? 0 : (size - kLockHeaderSize) / kLockSlotSize;
      counts.ItemCount = static_cast<uint16_t>(fit);
      itemsCut = true;
      FFileSystem->SetFileSize(FNetFile->Handle(), SlotPos(static_cast<int32_t>(fit)));
      break;
    }
    const TTdbSessionLockData slot = ReadSlot(i);
    if (slot.Id == 0) continue;
    const bool living = i == FSessionDataPos || FNetFile->IsRangeLocked(VitalPos(i), 1);
    if (!living) {
      WriteSlot(i, TTdbSessionLockData{}, false);
      removed = true;
      continue;
    }
    counts.SessionCount = Inc(counts.SessionCount);
    if (slot.DesiredLock != tltNone) counts.LockWaiters = Inc(counts.LockWaiters);
    if (slot.DesiredLock == tltWrite) counts.WriteWaiters = Inc(counts.WriteWaiters);
    switch (slot.TableLock) {
      case tltRead:
        if (counts.WriteLocks) conflict = u"net file contains read and write locks";
        counts.ReadLocks = Inc(counts.ReadLocks);
        break;
      case tltUpgrade:
        if (counts.UpgradeLocks || counts.WriteLocks)
          conflict = u"net file contains upgrade and write locks";
        counts.UpgradeLocks = Inc(counts.UpgradeLocks);
        break;
      case tltWrite:
        if (counts.ReadLocks || counts.UpgradeLocks || counts.WriteLocks)
          conflict = u"net file contains read and write locks";
        counts.WriteLocks = Inc(counts.WriteLocks);
        break;
      default:
        break;
    }
  }
  if (conflict) throw ETdbEngine(109, std::u16string(conflict));
  const TTdbTableLockData& h = FTableLockData;
  if (itemsCut || h.ReadLocks != counts.ReadLocks || h.UpgradeLocks != counts.UpgradeLocks ||
      h.WriteLocks != counts.WriteLocks || h.LockWaiters != counts.LockWaiters ||
      h.WriteWaiters != counts.WriteWaiters || h.SessionCount != counts.SessionCount) {
    FTableLockData = counts;
    WriteHeader();
  }
  if (removed && FOnHijack) FOnHijack();
  return removed;
}

bool TTdbLockFile::TryTableLock(TTdbTableLockType FromLock, TTdbTableLockType ToLock) {
  // Works on copies: a refused attempt leaves nothing half changed.
  TTdbTableLockData h = FTableLockData;
  int64_t noticed = FChangeCount;
  switch (ToLock) {
    case tltRead:
      if (h.WriteLocks != 0 || h.WriteWaiters != 0) return false;
      h.ReadLocks = Inc(h.ReadLocks);
      break;
    case tltUpgrade:
      if (FromLock == tltRead) {
        if (h.UpgradeLocks + h.WriteLocks != 0) return false;
        h.ReadLocks = Dec(h.ReadLocks);
      } else if (FromLock != tltNone) {
        return false;
      }
      if (h.UpgradeLocks != 0 || h.WriteLocks != 0) return false;
      h.UpgradeLocks = 1;
      break;
    case tltWrite:
      if (FromLock == tltRead || FromLock == tltUpgrade) {
        if (h.ReadLocks + h.UpgradeLocks + h.WriteLocks > 1) return false;
        if (FromLock == tltRead) {
          h.ReadLocks = Dec(h.ReadLocks);
        } else {
          h.UpgradeLocks = 0;
          h.ChangeCount = Next(h.ChangeCount);
          noticed = h.ChangeCount;
        }
      } else if (FromLock == tltWrite) {
        return false;
      }
      if (h.ReadLocks != 0 || h.UpgradeLocks != 0 || h.WriteLocks != 0) return false;
      h.WriteLocks = 1;
      break;
    default:
      return false;
  }
  FTableLockData = h;
  FChangeCount = noticed;
  FSessionLockData.TableLock = ToLock;
  return true;
}

bool TTdbLockFile::LockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock, bool Immediate) {
  TEntered entered(*this);
  // A session that asks afresh for a lock to write under queues behind the
  // writers already waiting: one that gives its lock back and takes it again
  // at once would otherwise keep them out for as long as it keeps writing.
  const bool queue =
      FromLock == tltNone && ToLock >= tltUpgrade && FTableLockData.WriteWaiters != 0;
  if (!queue && TryTableLock(FromLock, ToLock)) {
    WriteOwnSlotAndHeader();
    FTableLock = ToLock;
    return true;
  }
  if (Immediate) return false;

  // A registered waiter that stays behind keeps every reader out for as long
  // as this session lives: take the entries back on every way out.
  class TWaiter {
   public:
    TWaiter(TTdbLockFile& F, TTdbTableLockType ToLock) : FFile(F), FToLock(ToLock) {
      FFile.FSessionLockData.DesiredLock = ToLock;
      FFile.FTableLockData.LockWaiters = Inc(FFile.FTableLockData.LockWaiters);
      if (ToLock == tltWrite)
        FFile.FTableLockData.WriteWaiters = Inc(FFile.FTableLockData.WriteWaiters);
      try {
        FFile.WriteOwnSlot();
        FFile.WriteHeader();
      } catch (...) {
        TryTakeBack();
        throw;
      }
    }
    void Withdraw() {
      FFile.TakeBackWaiter(FToLock);
      FDone = true;
    }
    ~TWaiter() {
      if (!FDone) TryTakeBack();
    }
    TWaiter(const TWaiter&) = delete;
    TWaiter& operator=(const TWaiter&) = delete;

   private:
    void TryTakeBack() {
      try {
        FFile.TakeBackWaiter(FToLock);
      } catch (...) {
        // The failure that ended the wait is the one the caller sees; a mark
        // that cannot be taken back now goes with the slot at logout.
      }
    }
    TTdbLockFile& FFile;
    TTdbTableLockType FToLock;
    bool FDone = false;
  };
  TWaiter waiter(*this, ToLock);

  bool ok = false;
  const uint32_t started = plat::TickCount();
  uint32_t checked = started;
  for (int i = 0; i < kTableLockTries && !ok; ++i) {
    if (plat::TickCount() - started >= FWaitLimitMs) break;
    LeaveLockFile();
    RetryWait();
    EnterLockFile();
    ok = TryTableLock(FromLock, ToLock);
    // A holder that died keeps its slot until someone clears it, and on a
    // network share its byte locks only go when its lease runs out, long
    // after the login looked: look again now and then while waiting.
    if (!ok && plat::TickCount() - checked >= kDeadSessionCheckMs) {
      checked = plat::TickCount();
      if (CheckSessions()) ok = TryTableLock(FromLock, ToLock);
    }
  }
  if (!ok && CheckSessions()) ok = TryTableLock(FromLock, ToLock);

  waiter.Withdraw();
  if (ok) FTableLock = ToLock;
  return ok;
}

void TTdbLockFile::TakeBackWaiter(TTdbTableLockType ToLock) {
  // Enters afresh when the failure left the header lock: the counts must be
  // those of the file now, not of the copy read before the failure.
  TEntered entered(*this);
  FSessionLockData.DesiredLock = tltNone;
  WriteOwnSlot();
  FTableLockData.LockWaiters = Dec(FTableLockData.LockWaiters);
  if (ToLock == tltWrite) FTableLockData.WriteWaiters = Dec(FTableLockData.WriteWaiters);
  WriteHeader();
}

void TTdbLockFile::UnlockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock) {
  TEntered entered(*this);
  TTdbTableLockData& h = FTableLockData;
  switch (FromLock) {
    case tltRead:
      h.ReadLocks = Dec(h.ReadLocks);
      break;
    case tltUpgrade:
    case tltWrite:
      if (FromLock == tltUpgrade)
        h.UpgradeLocks = 0;
      else
        h.WriteLocks = 0;
      h.ChangeCount = Next(h.ChangeCount);
      FChangeCount = h.ChangeCount;  // our own change is not foreign
      break;
    default:
      break;
  }
  FSessionLockData.TableLock = tltNone;
  if (ToLock == tltRead) {
    h.ReadLocks = Inc(h.ReadLocks);
    FSessionLockData.TableLock = tltRead;
  } else if (ToLock == tltUpgrade) {
    h.UpgradeLocks = 1;
    FSessionLockData.TableLock = tltUpgrade;
  }
  WriteOwnSlotAndHeader();
  FTableLock = static_cast<TTdbTableLockType>(FSessionLockData.TableLock);
}

bool TTdbLockFile::LockExclusive() {
  EnterLockFile();
  bool ok = false;
  try {
    CheckSessions();
    ok = LoggedIn() && FTableLockData.SessionCount == 1;
  } catch (const ETdbEngine&) {
    ok = false;
  } catch (...) {
    LeaveLockFile();
    throw;
  }
  if (!ok) LeaveLockFile();
  return ok;
}

void TTdbLockFile::UnlockExclusive() { LeaveLockFile(); }

bool TTdbLockFile::TryRecordLock(int32_t RecordNo) {
  if (FTableLockData.WriteLocks != 0 && FTableLock != tltWrite) return false;
  const int32_t inFile = SlotsInFile();
  for (int32_t i = 0; i < inFile; ++i) {
    if (i == FSessionDataPos) continue;
    if (ReadSlot(i).EditRecNo == RecordNo) return false;
  }
  FSessionLockData.EditRecNo = RecordNo;
  WriteOwnSlot();
  return true;
}

bool TTdbLockFile::LockRecord(int32_t RecordNo) {
  // Free slots hold record number 0: only real records can be locked.
  if (RecordNo <= 0 || !LoggedIn()) return false;
  TEntered entered(*this);
  if (TryRecordLock(RecordNo)) return true;
  LeaveLockFile();
  RetryWait();
  EnterLockFile();
  if (TryRecordLock(RecordNo)) return true;
  return CheckSessions() && TryRecordLock(RecordNo);
}

void TTdbLockFile::UnlockRecord(int32_t RecordNo) {
  (void)RecordNo;
  if (!LoggedIn()) return;
  TEntered entered(*this);
  FSessionLockData.EditRecNo = 0;
  WriteOwnSlot();
}

void TTdbLockFile::SwitchRecordLock(int32_t FromRecNo, int32_t ToRecNo) {
  // Record number 0 stands for "no record": never move free slots' zeros.
  if (FromRecNo <= 0 || !LoggedIn()) return;
  TEntered entered(*this);
  const int32_t inFile = SlotsInFile();
  for (int32_t i = 0; i < inFile; ++i) {
    TTdbSessionLockData slot = i == FSessionDataPos ? FSessionLockData : ReadSlot(i);
    if (slot.EditRecNo != FromRecNo) continue;
    slot.EditRecNo = ToRecNo;
    if (i == FSessionDataPos) {
      FSessionLockData.EditRecNo = ToRecNo;
      WriteOwnSlot();
    } else {
      WriteSlot(i, slot, false);
    }
  }
}

bool TTdbLockFile::CheckUpdate() {
  TEntered entered(*this);
  return FTableLockData.ChangeCount > FChangeCount;
}

void TTdbLockFile::WriteIndexCount(uint16_t IndexCount) {
  TEntered entered(*this);
  FTableLockData.IndexCount = IndexCount;
  WriteHeader();
}

void TTdbLockFile::AddRecordMove(int32_t FromRecNo, int32_t ToRecNo) {
  if (!FMovFile) return;
  // Under the header lock, so that two appenders never write the same place.
  TEntered entered(*this);
  const int64_t size = FMovFile->Size();
  if (size < 0) throw ETdbEngine(115, {FMoveFileName});
  uint8_t b[8];
  WriteLE32(b, static_cast<uint32_t>(ToRecNo));
  WriteLE32(b + 4, static_cast<uint32_t>(FromRecNo));
  if (FMovFile->WriteNBytes(size, 8, b, false) != 0) throw ETdbEngine(115, {FMoveFileName});
  FMovePos = size + 8;
}

bool TTdbLockFile::ReadRecordMove(int32_t& FromRecNo, int32_t& ToRecNo) {
  if (!FMovFile) return false;
  const int64_t size = FMovFile->Size();
  // A whole entry only: its writer may still be appending the rest.
  if (size < 0 || FMovePos + 8 > size) return false;
  uint8_t b[8];
  if (FMovFile->ReadNBytes(FMovePos, 8, b, false) != 0) return false;
  ToRecNo = ReadLEI32(b);
  FromRecNo = ReadLEI32(b + 4);
  FMovePos += 8;
  return true;
}

void TTdbLockFile::GetLockInfo(TTdbTableUsage& TableUsage) {
  TEntered entered(*this);
  const TTdbTableLockData& h = FTableLockData;
  TableUsage = TTdbTableUsage{};
  TableUsage.ItemCount = h.ItemCount;
  TableUsage.UserCount = h.SessionCount;
  TableUsage.ReadCount = h.ReadLocks;
  TableUsage.UpgradeCount = h.UpgradeLocks;
  TableUsage.WriteCount = h.WriteLocks;
  TableUsage.WaitCount = h.LockWaiters;
  TableUsage.WaitWriteCount = h.WriteWaiters;
  TableUsage.UpdateCount = static_cast<uint32_t>(static_cast<uint64_t>(h.ChangeCount));
  const int32_t n = std::min(SlotsInFile(), TTdbTableUsage::kMaxUsers);
  for (int32_t i = 0; i < n; ++i) {
    const TTdbSessionLockData s = i == FSessionDataPos ? FSessionLockData : ReadSlot(i);
    TTdbUserInfo u;
    u.Name = s.Name;
    u.Id = static_cast<uint32_t>(static_cast<uint64_t>(s.Id));
    u.InUse = s.Id != 0;
    u.LockKind = s.TableLock == tltWrite ? -1 : (s.TableLock <= tltUpgrade ? s.TableLock : 0);
    u.EditRecNo = s.EditRecNo;
    TableUsage.UserInfo.push_back(std::move(u));
  }
}

}  // namespace tdb
