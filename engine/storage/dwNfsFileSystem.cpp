#include "engine/storage/dwNfsFileSystem.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "engine/storage/TdbCommon.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/NfsClient.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// Compared character by character, ignoring case, against a location's prefix; kSchemeLength must
// equal its length without the terminator.
constexpr char16_t kScheme[] = u"nfs://";
constexpr size_t kSchemeLength = 6;

// Lowers ASCII letters only, which is all the scheme needs; every other character passes
// unchanged.
char16_t Lower(char16_t C) { return C >= u'A' && C <= u'Z' ? static_cast<char16_t>(C + 32) : C; }

std::u16string WithoutTrailingSlashes(std::u16string S) {
  while (S.size() > kSchemeLength && S.back() == u'/') S.pop_back();
  return S;
}

// Windows-style wildcard match of one name: * any run, ? one character;
// "*.*" matches every name.
bool WildMatch(const std::u16string& Pattern, const std::u16string& Name) {
  if (Pattern == u"*.*" || Pattern == u"*") return true;
  // star is the pattern index of the last '*' seen and mark the name index where its current match
  // ends; names are compared exactly, with case. Trace: "*.tdb" against "a.tdb" sets star 0, fails
  // on '.' against 'a', lets the star take "a", then matches ".tdb".
  size_t p = 0, n = 0, star = std::u16string::npos, mark = 0;
  while (n < Name.size()) {
    if (p < Pattern.size() && (Pattern[p] == u'?' || Pattern[p] == Name[n])) {
      ++p;
      ++n;
    } else if (p < Pattern.size() && Pattern[p] == u'*') {
      // Takes the star as matching nothing yet and remembers where to resume.
      star = p++;
      mark = n;
    } else if (star != std::u16string::npos) {
      // Backtracks: the last star takes one more name character, and the rest of the pattern is
      // retried after it.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == u'*') ++p;
  return p == Pattern.size();
}

bool HasWildcards(const std::u16string& S) {
  return S.find_first_of(u"*?") != std::u16string::npos;
}

// A name for the server's client table that no other client of any machine
// has: the machine's name, a random number of this process and a count.
std::string NewClientName() {
  // Built once per process from the machine name and 64 random bits, so that two processes on one
  // machine differ.
  static const std::string process = [] {
    std::random_device rd;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return plat::ToUtf8(plat::LocalComputerName()) + "-" + buf;
  }();
  static std::atomic<uint32_t> counter{0};
  // Atomic, so threads opening files at the same moment still get distinct names; the first call
  // ends in "-1".
  return "tdb-" + process + "-" + std::to_string(++counter);
}

// The entries a search matched, taken at FindFirstFile, held by TdwFindFileRec::VirtDir and walked
// by DirIndex.
struct TFindState {
  std::vector<TdwFindFileRec> Entries;
};

}  // namespace

bool IsNfsLocation(const std::u16string& Location) {
  if (Location.size() <= kSchemeLength) return false;
  for (size_t i = 0; i < kSchemeLength; ++i)
    if (Lower(Location[i]) != kScheme[i]) return false;
  return true;
}

bool NfsSupported() { return plat::NfsAvailable(); }

bool SplitNfsLocation(const std::u16string& Location, std::u16string& Server,
                      std::u16string& Path) {
  if (!IsNfsLocation(Location)) return false;
  const std::u16string rest = Location.substr(kSchemeLength);
  const size_t slash = rest.find(u'/');
  Server = rest.substr(0, slash);
  std::u16string path = slash == std::u16string::npos ? std::u16string() : rest.substr(slash);
  while (!path.empty() && path.back() == u'/') path.pop_back();
  Path = path.empty() ? std::u16string(1, u'/') : path;
  return !Server.empty();
}

// One open file: a connection of its own, so its locks are its own.
struct TNfsOpenFile {
  std::unique_ptr<plat::NfsConnection> Conn;
  plat::NfsFile* File = nullptr;
  // Taken by each call on this file and by the renewer, so a renewal never overlaps a read, a
  // write or a lock.
  std::mutex Guard;  // the caller's call or the lease thread
  // The (start, count) ranges granted through this file. CloseFile releases them, and UnlockFile
  // accepts only a range listed here.
  std::vector<std::pair<uint64_t, uint64_t>> Locks;
  // Tick count of the last call; RenewLoop subtracts it unsigned, so a wrap of the tick counter
  // does no harm.
  std::atomic<uint32_t> LastUse{0};
  // The lease could not be kept: the server may have given the locks to
  // another machine, so nothing more goes through this file.
  std::atomic<bool> Lost{false};
  // Set for every file open at the time when one of them is lost: a broken
  // link or an ended lease is the machine's, and a file that happened to be
  // idle may have lost its locks just the same.
  std::shared_ptr<std::atomic<bool>> LinkLost;

  bool IsLost() const { return Lost || (LinkLost && *LinkLost); }
  void MarkLost() {
    Lost = true;
    if (LinkLost) *LinkLost = true;
  }
};

struct TdwNfsFileSystem::TImpl {
  std::string Server, Root;
  bool Valid = false;
  // Defaults until Connect or NewSibling copy the public settings in; OpenRemote mounts with
  // TimeoutMs.
  int32_t TimeoutMs = 5000;
  int32_t RenewMs = 1000;

  std::mutex MetaGuard;
  // The connection for calls by path. It is mounted lazily under MetaGuard and dropped by Close.
  std::unique_ptr<plat::NfsConnection> Meta;

  std::mutex TableGuard;
  std::map<int32_t, std::shared_ptr<TNfsOpenFile>> Files;
  // Shared by the files open together; a file opened after a loss starts a
  // new generation with a lease of its own.
  std::shared_ptr<std::atomic<bool>> LinkLost = std::make_shared<std::atomic<bool>>(false);
  // Starts at 1 and goes back to 1 on overflow, so every handle stays positive for IsValidHandle.
  int32_t NextHandle = 1;

  std::mutex StopGuard;
  std::condition_variable StopSignal;
  bool Stop = false;
  std::thread Renewer;

  // The thread captures this, so it must be joined before the members it uses are destroyed.
  ~TImpl() { StopRenewer(); }

  // The caller holds MetaGuard. A failed mount leaves Meta null, returns null, and is tried again
  // on the next call.
  plat::NfsConnection* MetaConnection() {
    if (!Meta) Meta = plat::NfsConnection::Mount(Server, Root, NewClientName(), TimeoutMs);
    return Meta.get();
  }

  // The shared pointer keeps the file alive for the caller even when CloseFile removes it from the
  // table meanwhile. An unknown handle yields null with an invalid-handle error, and WithFile
  // answers that with its failure value.
  std::shared_ptr<TNfsOpenFile> Find(int32_t Handle) {
    std::lock_guard lock(TableGuard);
    auto it = Files.find(Handle);
    if (it == Files.end()) {
      plat::SetLastFileError(plat::kErrInvalidHandle);
      return nullptr;
    }
    return it->second;
  }

  // Called from OpenRemote under TableGuard, so at most one thread is started; after StopRenewer
  // has joined it, the next open starts a new one.
  void StartRenewer() {
    if (Renewer.joinable()) return;
    Renewer = std::thread([this] { RenewLoop(); });
  }

  void StopRenewer() {
    {
      std::lock_guard lock(StopGuard);
      // Stop is set under StopGuard before the notify, so the waiting loop cannot miss it between
      // its check and its wait.
      Stop = true;
    }
    StopSignal.notify_all();
    if (Renewer.joinable()) Renewer.join();
  }

  // Every open file that was idle for a renewal pause sends one call that
  // renews its lease; one that cannot is lost for good.
  void RenewLoop() {
    // A quarter of RenewMs, at least 50 ms: with RenewMs 1000 the loop wakes every 250 ms, so an
    // idle file is renewed within about 1250 ms of its last use.
    const auto pause = std::chrono::milliseconds(std::max(50, RenewMs / 4));
    std::unique_lock lock(StopGuard);
    while (!StopSignal.wait_for(lock, pause, [this] { return Stop; })) {
      // Releases StopGuard during a pass, so StopRenewer can set Stop at once; its join then waits
      // for the pass to end.
      lock.unlock();
      std::vector<std::shared_ptr<TNfsOpenFile>> open;
      {
        std::lock_guard table(TableGuard);
        for (auto& [h, f] : Files) open.push_back(f);
      }
      for (auto& f : open) {
        if (f->IsLost()) continue;
        const uint32_t now = plat::TickCount();
        if (now - f->LastUse < static_cast<uint32_t>(RenewMs)) continue;
        // Never waits behind a caller; a caller's call updates LastUse itself.
        std::unique_lock use(f->Guard, std::try_to_lock);
        if (!use.owns_lock()) continue;  // a call is under way and renews it
        // Closed since the list was taken.
        if (!f->Conn || !f->File || f->IsLost()) continue;
        // A failed renewal also flags the file's whole generation through MarkLost; LastUse is
        // reset either way, so the next try comes only after RenewMs.
        if (!f->Conn->Renew(f->File)) f->MarkLost();
        f->LastUse = plat::TickCount();
      }
      lock.lock();
    }
  }
};

TdwNfsFileSystem::TdwNfsFileSystem(std::u16string Location)
    : FLocation(WithoutTrailingSlashes(std::move(Location))), FImpl(std::make_unique<TImpl>()) {
  std::u16string server, path;
  FImpl->Valid = SplitNfsLocation(FLocation, server, path);
  FImpl->Server = plat::ToUtf8(server);
  FImpl->Root = plat::ToUtf8(path);
}

TdwNfsFileSystem::~TdwNfsFileSystem() { Close(); }

bool TdwNfsFileSystem::Connect() {
  if (!FImpl->Valid) {
    SetLastError(plat::kErrPathNotFound);
    return false;
  }
  // Copies the public settings into the shared state; Connect must run before the first open for
  // them to take effect.
  FImpl->TimeoutMs = FTimeoutMs;
  FImpl->RenewMs = FRenewMs;
  std::lock_guard lock(FImpl->MetaGuard);
  return FImpl->MetaConnection() != nullptr;
}

// The sibling has its own table, metadata connection and renewer. The settings are copied into
// both places because the sibling has not been through Connect.
std::unique_ptr<TdwFileSystem> TdwNfsFileSystem::NewSibling() const {
  auto fs = std::make_unique<TdwNfsFileSystem>(FLocation);
  fs->FTimeoutMs = FTimeoutMs;
  fs->FRenewMs = FRenewMs;
  fs->FImpl->TimeoutMs = FTimeoutMs;
  fs->FImpl->RenewMs = FRenewMs;
  return fs;
}

void TdwNfsFileSystem::Close() {
  // The handles are collected first because CloseFile takes TableGuard itself.
  std::vector<int32_t> handles;
  {
    std::lock_guard lock(FImpl->TableGuard);
    for (auto& [h, f] : FImpl->Files) handles.push_back(h);
  }
  for (int32_t h : handles) CloseFile(h);
  // Stopped only after the files are closed. Stop is reset at the end so that a renewer started by
  // a later open does not exit at once.
  FImpl->StopRenewer();
  std::lock_guard lock(FImpl->MetaGuard);
  FImpl->Meta.reset();
  // A later use starts over.
  std::lock_guard stop(FImpl->StopGuard);
  FImpl->Stop = false;
}

std::string TdwNfsFileSystem::LastNfsError() { return plat::NfsLastError(); }

std::u16string TdwNfsFileSystem::ExpandFileName(const std::u16string& FileName) {
  // A full NFS location passes unchanged. Otherwise leading "./" and slashes are dropped, so "a",
  // "/a" and "./a" all become FLocation + "/a", and "" gives FLocation + "/". ".." is left for
  // RemotePath to refuse.
  if (IsNfsLocation(FileName)) return FileName;
  std::u16string rest = FileName;
  while (rest.size() >= 2 && rest[0] == u'.' && rest[1] == u'/') rest.erase(0, 2);
  while (!rest.empty() && rest[0] == u'/') rest.erase(0, 1);
  return rest.empty() ? FLocation + u"/" : FLocation + u"/" + rest;
}

// Always by name: Device and Inode stay 0, the handle is ignored, and names compare exactly, with
// case.
TdwFileKey TdwNfsFileSystem::FileKey(const std::u16string& FileName, int32_t) {
  TdwFileKey k;
  k.Name = WithoutTrailingSlashes(ExpandFileName(FileName));
  return k;
}

namespace {
// The path below the mounted folder ("/..."), or false (error 3) for a name
// outside it.
bool RemotePath(const std::u16string& Location, const std::u16string& Expanded, std::string& Out) {
  const std::u16string full = WithoutTrailingSlashes(Expanded);
  if (full.size() < Location.size()) {
    plat::SetLastFileError(plat::kErrPathNotFound);
    return false;
  }
  for (size_t i = 0; i < Location.size(); ++i)
    if ((i < kSchemeLength ? Lower(full[i]) != Lower(Location[i]) : full[i] != Location[i])) {
      plat::SetLastFileError(plat::kErrPathNotFound);
      return false;
    }
  std::u16string rest = full.substr(Location.size());
  if (!rest.empty() && rest[0] != u'/') {
    plat::SetLastFileError(plat::kErrPathNotFound);
    return false;
  }
  // Never step out of the shared folder.
  for (size_t at = 0; at < rest.size();) {
    const size_t next = std::min(rest.find(u'/', at + 1), rest.size());
    if (rest.substr(at, next - at) == u"/..") {
      plat::SetLastFileError(plat::kErrPathNotFound);
      return false;
    }
    at = next;
  }
  Out = rest.empty() ? "/" : plat::ToUtf8(rest);
  return true;
}
}  // namespace

int32_t TdwNfsFileSystem::OpenFile(const std::u16string& FilePath, int32_t Mode) {
  // Only the access bits matter beyond this range check: access 1 or 2 opens for writing.
  const int32_t access = Mode & 3;
  if (access == 3 || Mode > 0x4F) {
    SetLastError(plat::kErrInvalidParameter);
    return kInvalidHandle;
  }
  return OpenRemote(FilePath, access != 0, false);
}

int32_t TdwNfsFileSystem::CreateFile(const std::u16string& FilePath) {
  return OpenRemote(FilePath, true, true);
}

int32_t TdwNfsFileSystem::OpenRemote(const std::u16string& FilePath, bool Write, bool Create) {
  std::string path;
  if (!FImpl->Valid || !RemotePath(FLocation, ExpandFileName(FilePath), path))
    return kInvalidHandle;
  auto f = std::make_shared<TNfsOpenFile>();
  // A connection per file, under a new client name, so the server sees each file's locks as
  // belonging to a client of their own.
  f->Conn =
      plat::NfsConnection::Mount(FImpl->Server, FImpl->Root, NewClientName(), FImpl->TimeoutMs);
  if (!f->Conn) return kInvalidHandle;
  // A read-only open passes false for ForLocks.
  f->File = f->Conn->Open(path, Write, Create, false, Create, /*ForLocks=*/Write);
  if (!f->File) return kInvalidHandle;
  f->LastUse = plat::TickCount();
  std::lock_guard lock(FImpl->TableGuard);
  // Once the current generation is lost, the new file gets a fresh flag, so it is not born lost.
  if (*FImpl->LinkLost) FImpl->LinkLost = std::make_shared<std::atomic<bool>>(false);
  f->LinkLost = FImpl->LinkLost;
  const int32_t h = FImpl->NextHandle++;
  if (FImpl->NextHandle < 1) FImpl->NextHandle = 1;
  FImpl->Files[h] = std::move(f);
  FImpl->StartRenewer();
  return h;
}

namespace {
// Runs Call on the open file unless its lease is lost; marks the use.
template <class F>
auto WithFile(const std::shared_ptr<TNfsOpenFile>& File, F Call, decltype(Call()) Failure) {
  // A null file means Find has already set the invalid-handle error.
  if (!File) return Failure;
  std::lock_guard lock(File->Guard);
  if (!File->Conn || !File->File) {
    plat::SetLastFileError(plat::kErrInvalidHandle);
    return Failure;
  }
  if (File->IsLost()) {
    plat::SetLastFileError(plat::kErrIoDevice);
    return Failure;
  }
  // Cleared so that the check below sees only this call's error.
  plat::SetLastFileError(0);
  auto r = Call();
  File->LastUse = plat::TickCount();
  // A timeout, a broken link or a lost lease: the server may have given this
  // file's locks to another machine meanwhile, so it stays closed for good.
  if (r == Failure && plat::LastFileError() == plat::kErrIoDevice) File->MarkLost();
  return r;
}
}  // namespace

int32_t TdwNfsFileSystem::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  // A negative position or a count of zero or less returns 0 without asking the server.
  if (Pos < 0) return 0;
  if (Count <= 0) return 0;
  auto f = FImpl->Find(Handle);
  return WithFile(
      f,
      [&] {
        const int64_t r =
            f->Conn->Read(f->File, static_cast<uint64_t>(Pos), Data, static_cast<uint64_t>(Count));
        return static_cast<int32_t>(r);
      },
      -1);
}

int32_t TdwNfsFileSystem::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  // Unlike FileRead, a negative position or count is an error here.
  if (Pos < 0 || Count < 0) {
    SetLastError(plat::kErrInvalidParameter);
    return -1;
  }
  if (Count == 0) return 0;
  auto f = FImpl->Find(Handle);
  return WithFile(
      f,
      [&] {
        const int64_t r =
            f->Conn->Write(f->File, static_cast<uint64_t>(Pos), Data, static_cast<uint64_t>(Count));
        return static_cast<int32_t>(r);
      },
      -1);
}

int64_t TdwNfsFileSystem::GetFileSize(int32_t Handle) {
  auto f = FImpl->Find(Handle);
  const int64_t size = WithFile(
      f,
      [&]() -> int64_t {
        plat::NfsStat st;
        if (!f->Conn->Stat(f->File, st)) return -1;
        return static_cast<int64_t>(st.Size);
      },
      int64_t{-1});
  // Any failure raises, also a lost file or an unknown handle, with the last file error in the
  // message.
  if (size < 0)
    throw Exception(TdbFormat(u"Cannot determine file size (%d).", {plat::LastFileError()}));
  return size;
}

void TdwNfsFileSystem::SetFileSize(int32_t Handle, int64_t Size) {
  // Only shortens. With a size of 100, Size 40 cuts the file, while 100 or 150 do nothing, and a
  // negative Size is ignored. GetFileSize may raise first for a bad handle.
  if (Size < 0 || Size >= GetFileSize(Handle)) return;
  auto f = FImpl->Find(Handle);
  if (!WithFile(
          f, [&] { return f->Conn->Truncate(f->File, static_cast<uint64_t>(Size)); }, false))
    throw EInOutError(u"Cannot set end of of file", plat::LastFileError());
}

bool TdwNfsFileSystem::FlushFile(int32_t Handle) {
  auto f = FImpl->Find(Handle);
  return WithFile(
      f, [&] { return f->Conn->Sync(f->File); }, false);
}

void TdwNfsFileSystem::CloseFile(int32_t Handle) {
  std::shared_ptr<TNfsOpenFile> f;
  {
    // Removed from the table first, so no new call or renewal pass can find the file. Taking Guard
    // then waits for one already under way.
    std::lock_guard lock(FImpl->TableGuard);
    auto it = FImpl->Files.find(Handle);
    if (it == FImpl->Files.end()) return;
    f = std::move(it->second);
    FImpl->Files.erase(it);
  }
  std::lock_guard lock(f->Guard);
  // A lost file sends nothing more to the server; its connection is dropped either way.
  if (!f->IsLost()) {
    // The server keeps locks past a close otherwise, until the lease ends.
    for (auto& [start, count] : f->Locks) f->Conn->Unlock(f->File, start, count);
    f->Conn->Close(f->File);
  }
  // Nulling these lets the renewer and any WithFile still holding the pointer see the file as
  // closed.
  f->File = nullptr;
  f->Conn.reset();
}

namespace {
// As the OS file system: the low 32 bits of both ends, the length in 32-bit
// arithmetic, so that every program computes the same bytes.
bool RangeOf(int64_t StartPos, int64_t EndPos, uint64_t& Start, uint64_t& Count) {
  // Example: StartPos 0x100000010 and EndPos 0x100000020 give Start 0x10 and Count 0x10. An EndPos
  // below StartPos wraps: 10 and 5 give a Count of 0xFFFFFFFB. A zero count is refused: LockFile
  // returns -1, UnlockFile 0.
  const uint32_t lo = static_cast<uint32_t>(StartPos);
  const uint32_t hi = static_cast<uint32_t>(EndPos);
  Start = lo;
  Count = static_cast<uint32_t>(hi - lo);
  if (Count == 0) {
    plat::SetLastFileError(plat::kErrInvalidParameter);
    return false;
  }
  return true;
}
}  // namespace

int32_t TdwNfsFileSystem::LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  uint64_t start = 0, count = 0;
  if (!RangeOf(StartPos, EndPos, start, count)) return -1;
  auto f = FImpl->Find(Handle);
  return WithFile(
      f,
      [&] {
        // WriteLock is ignored. Only a grant (1) is recorded; a refusal (0) or an error leaves
        // Locks as it was, and a range granted twice is listed twice.
        const int32_t r = f->Conn->Lock(f->File, start, count);
        if (r == 1) f->Locks.emplace_back(start, count);
        return r;
      },
      -1);
}

int32_t TdwNfsFileSystem::UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  uint64_t start = 0, count = 0;
  if (!RangeOf(StartPos, EndPos, start, count)) return 0;
  auto f = FImpl->Find(Handle);
  return WithFile(
      f,
      [&] {
        // Only a range granted exactly as given can be released; part of a range gets the
        // not-locked error. One of several equal entries is removed per call.
        auto it = std::find(f->Locks.begin(), f->Locks.end(), std::make_pair(start, count));
        if (it == f->Locks.end()) {
          plat::SetLastFileError(plat::kErrNotLocked);
          return 0;
        }
        if (!f->Conn->Unlock(f->File, start, count)) return 0;
        f->Locks.erase(it);
        return 1;
      },
      0);
}

bool TdwNfsFileSystem::CreateDir(const std::u16string& DirPath) {
  std::string path;
  if (!RemotePath(FLocation, ExpandFileName(DirPath), path)) return false;
  // Held across the lazy mount and the call, so calls by path never overlap on the shared
  // connection.
  std::lock_guard lock(FImpl->MetaGuard);
  plat::NfsConnection* c = FImpl->MetaConnection();
  return c && c->MakeDirectory(path);
}

bool TdwNfsFileSystem::RemoveDir(const std::u16string& DirPath) {
  std::string path;
  if (!RemotePath(FLocation, ExpandFileName(DirPath), path)) return false;
  std::lock_guard lock(FImpl->MetaGuard);
  plat::NfsConnection* c = FImpl->MetaConnection();
  return c && c->RemoveDirectory(path);
}

bool TdwNfsFileSystem::DeleteFile(const std::u16string& FileName) {
  std::string path;
  if (!RemotePath(FLocation, ExpandFileName(FileName), path)) return false;
  std::lock_guard lock(FImpl->MetaGuard);
  plat::NfsConnection* c = FImpl->MetaConnection();
  return c && c->Remove(path);
}

bool TdwNfsFileSystem::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  std::string from, to;
  if (!RemotePath(FLocation, ExpandFileName(OldName), from) ||
      !RemotePath(FLocation, ExpandFileName(NewName), to))
    return false;
  std::lock_guard lock(FImpl->MetaGuard);
  plat::NfsConnection* c = FImpl->MetaConnection();
  return c && c->Rename(from, to);
}

bool TdwNfsFileSystem::ForcePath(const std::u16string& DirPath) {
  std::string path;
  if (!RemotePath(FLocation, ExpandFileName(DirPath), path)) return false;
  std::lock_guard lock(FImpl->MetaGuard);
  plat::NfsConnection* c = FImpl->MetaConnection();
  if (!c) return false;
  // at starts after the root slash and stops before each later slash and at the end: "/a/b" checks
  // "/a", then "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    plat::NfsStat st;
    if (c->Stat(part, st)) {
      if (!st.Directory) {
        plat::SetLastFileError(plat::kErrPathNotFound);
        return false;
      }
      continue;
    }
    // A failed create is accepted when a directory of that name exists afterwards, for instance
    // made by another client meanwhile.
    if (!c->MakeDirectory(part) && !(c->Stat(part, st) && st.Directory)) return false;
  }
  return true;
}

bool TdwNfsFileSystem::FindFirstFile(const std::u16string& Path, int32_t Attr, TdwFindFileRec& F) {
  FindFileClose(F);
  F = TdwFindFileRec{};
  // The bits among hidden, system, volume and directory that Attr does not ask for. With Attr 0,
  // directories and dot names are skipped.
  F.ExcludeAttr = ~Attr & (kFaHidden | kFaSysFile | kFaVolumeId | kFaDirectory);
  F.PathPattern = ExpandFileName(Path);
  const std::u16string full = WithoutTrailingSlashes(F.PathPattern);
  const size_t slash = full.rfind(u'/');
  const std::u16string dir = full.substr(0, slash), mask = full.substr(slash + 1);
  auto state = std::make_shared<TFindState>();
  auto add = [&](const std::u16string& Name, const plat::NfsStat& St) {
    TdwFindFileRec r;
    r.Name = Name;
    r.Size = static_cast<int64_t>(St.Size);
    r.Time = St.PackedTime;
    // Entries are directory or archive only; a name starting with '.' counts as hidden.
    r.Attr = St.Directory ? kFaDirectory : kFaArchive;
    if (!Name.empty() && Name[0] == u'.') r.Attr |= kFaHidden;
    if (r.Attr & F.ExcludeAttr) return;
    state->Entries.push_back(std::move(r));
  };
  {
    std::lock_guard lock(FImpl->MetaGuard);
    plat::NfsConnection* c = FImpl->MetaConnection();
    if (!c) return false;
    std::string remote;
    if (!HasWildcards(mask)) {
      // One name: asked for directly, which also serves the shared folder itself.
      plat::NfsStat st;
      if (!RemotePath(FLocation, full, remote) || !c->Stat(remote, st)) return false;
      add(mask, st);
    } else {
      std::vector<plat::NfsDirEntry> entries;
      if (!RemotePath(FLocation, dir, remote) || !c->List(remote, entries)) return false;
      for (const auto& e : entries) {
        const std::u16string name = plat::FromUtf8(e.Name);
        if (WildMatch(mask, name)) add(name, e.Stat);
      }
    }
  }
  F.VirtDir = state;
  F.DirIndex = 0;
  // The first entry goes through FindNextFile; an empty list ends as file not found, with the
  // state released.
  if (FindNextFile(F)) return true;
  FindFileClose(F);
  SetLastError(plat::kErrFileNotFound);
  return false;
}

bool TdwNfsFileSystem::FindNextFile(TdwFindFileRec& F) {
  auto* state = static_cast<TFindState*>(F.VirtDir.get());
  if (!state || F.DirIndex < 0 || F.DirIndex >= static_cast<int32_t>(state->Entries.size()))
    return false;
  // Copies only the entry fields; ExcludeAttr and PathPattern stay as FindFirstFile set them. Past
  // the end it returns false without setting an error.
  const TdwFindFileRec& e = state->Entries[static_cast<size_t>(F.DirIndex++)];
  F.Name = e.Name;
  F.Size = e.Size;
  F.Time = e.Time;
  F.Attr = e.Attr;
  return true;
}

void TdwNfsFileSystem::FindFileClose(TdwFindFileRec& F) {
  F.VirtDir.reset();
  F.DirIndex = 0;
}

int32_t TdwNfsFileSystem::CreateNewFile(const std::u16string& FilePath, const void* Data,
                                        int32_t Size) {
  std::string path;
  if (!RemotePath(FLocation, ExpandFileName(FilePath), path)) return -1;
  std::lock_guard lock(FImpl->MetaGuard);
  plat::NfsConnection* c = FImpl->MetaConnection();
  if (!c) return -1;
  // An exclusive create on the shared connection, so it fails when another client created the name
  // first.
  plat::NfsFile* f = c->Open(path, true, true, true, false);
  if (!f) {
    const int32_t err = plat::LastFileError();
    // Both "exists" codes the client may report are answered as file exists, with 0.
    if (err == plat::kErrFileExists || err == plat::kErrAlreadyExists) {
      SetLastError(plat::kErrFileExists);
      return 0;
    }
    return -1;
  }
  // A Size of 0 or less writes nothing and counts as whole. The error is read before Close can
  // change it.
  const bool whole = Size <= 0 || c->Write(f, 0, Data, static_cast<uint64_t>(Size)) == Size;
  const int32_t err = plat::LastFileError();
  c->Close(f);
  if (whole) return 1;
  // A partly written file is removed, so that no other program finds a partial file under the
  // name.
  c->Remove(path);
  SetLastError(err);
  return -1;
}

bool TdwNfsFileSystem::IsFileAtPath(int32_t Handle, const std::u16string& FilePath) {
  std::string path;
  if (!RemotePath(FLocation, ExpandFileName(FilePath), path)) return false;
  auto f = FImpl->Find(Handle);
  plat::NfsStat open;
  if (!WithFile(
          f, [&] { return f->Conn->Stat(f->File, open); }, false))
    return false;
  // A link count of 0 means the file was deleted while open. Otherwise the inode found by name
  // must equal the open file's; a missing name also gives false.
  if (open.LinkCount == 0) return false;
  plat::NfsStat named;
  std::lock_guard lock(FImpl->MetaGuard);
  plat::NfsConnection* c = FImpl->MetaConnection();
  return c && c->Stat(path, named) && named.Inode == open.Inode;
}

std::unique_ptr<TdwFileSystem> MakeNfsFileSystem(const std::u16string& Location) {
  auto fs = std::make_unique<TdwNfsFileSystem>(Location);
  // Null when the location is invalid or the metadata mount fails; GetLastError and LastNfsError
  // tell why.
  if (!fs->Connect()) return nullptr;
  return fs;
}

}  // namespace tdb
