// NfsClient over libnfs 4.0 (NFSv4.0). The library has faults that decide
// the shape of this file:
//   - an unlock through nfs_fcntl loses the lock state: unlocks go through
//     nfs_lockf at the position of the range;
//   - a file's first lock request that is refused leaves a state behind that
//     spoils every later request on it: each file takes and gives back a lock
//     on a byte of its own far above any data right after opening, so its
//     lock state exists before any real request;
//   - after a lock, later opens through the same connection are refused
//     (the open sequence numbers no longer match): a file that is locked
//     gets a connection of its own;
//   - its default client name is the same for equal process ids, which
//     repeat across machines in containers: the caller names each client.
// A refused lock is told from a failure by the server's status in the
// library's error text (NFS4ERR_DENIED), which is all the library gives.
#include <sys/time.h>  // libnfs.h needs struct timeval first

#include <errno.h>
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/Files.h"
#include "platform/NfsClient.h"

namespace plat {

class NfsFile {
 public:
  struct nfsfh* Fh = nullptr;
};

namespace {

// The directory type of nfsdirent (NF3DIR, kept for NFSv4 listings, too).
constexpr uint32_t NFS_DIRENT_DIR = 2;

thread_local std::string tError;

int32_t WinError(int Err) {
  switch (Err < 0 ? -Err : Err) {
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrAccessDenied;
    case EEXIST:
      return kErrFileExists;
    case ENOSPC:
    case EDQUOT:
      return kErrDiskFull;
    case ENOTEMPTY:
      return kErrDirNotEmpty;
    case ENAMETOOLONG:
      return kErrFilenameTooLong;
    default:
      return kErrIoDevice;
  }
}

uint32_t PackTime(uint64_t Seconds) {
  const time_t t = static_cast<time_t>(Seconds);
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return PackDateTime(1980, 1, 1, 0, 0, 0);
  return PackDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                      lt.tm_sec);
}

void ToStat(const struct nfs_stat_64& S, NfsStat& Out) {
  Out.Size = S.nfs_size;
  Out.Inode = S.nfs_ino;
  Out.LinkCount = S.nfs_nlink;
  Out.Directory = (S.nfs_mode & S_IFMT) == S_IFDIR;
  Out.PackedTime = PackTime(S.nfs_mtime);
}

// The far byte each file locks once after opening; random per file so that
// two clients opening at once never meet on it.
uint64_t PrimingByte() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return 0x3F00000000000000ull + (gen() & 0xFFFFFFFFFFull);
}

// One call moves at most Most bytes: the library encodes a request into a
// buffer of 4 KiB, so that larger writes fail to encode, whatever the server
// allows.
uint64_t Chunk(uint64_t ServerMax, uint64_t Most) {
  return ServerMax == 0 || ServerMax > Most ? Most : ServerMax;
}
constexpr uint64_t kReadMost = 32768;
constexpr uint64_t kWriteMost = 3072;

}  // namespace

struct NfsConnection::TState {
  struct nfs_context* Nfs = nullptr;

  // Sets the thread's errors from a failed call's result.
  bool Fail(int Result) {
    const char* text = Nfs ? nfs_get_error(Nfs) : nullptr;
    tError = text ? text : std::strerror(Result < 0 ? -Result : Result);
    SetLastFileError(WinError(Result));
    static const bool trace = std::getenv("TDB_NFS_TRACE") != nullptr;
    if (trace) {
      struct timespec t {};
      clock_gettime(CLOCK_MONOTONIC, &t);
      std::fprintf(stderr, "nfs %ld.%03ld: %s\n", static_cast<long>(t.tv_sec), t.tv_nsec / 1000000,
                   tError.c_str());
    }
    return false;
  }
};

bool NfsAvailable() { return true; }

std::string NfsLastError() { return tError; }

std::unique_ptr<NfsConnection> NfsConnection::Mount(const std::string& Server,
                                                    const std::string& Path,
                                                    const std::string& ClientName,
                                                    int32_t TimeoutMs) {
  std::unique_ptr<NfsConnection> c(new NfsConnection);
  c->FState = std::make_unique<TState>();
  TState& s = *c->FState;
  s.Nfs = nfs_init_context();
  if (!s.Nfs) {
    tError = "cannot create an NFS context";
    SetLastFileError(kErrNotEnoughMemory);
    return nullptr;
  }
  nfs_set_version(s.Nfs, 4);  // NFSv4.0
  nfs4_set_client_name(s.Nfs, ClientName.c_str());
  // Whole seconds only; never wait forever on a vanished server.
  nfs_set_timeout(s.Nfs, TimeoutMs < 1000 ? 1000 : (TimeoutMs + 999) / 1000 * 1000);
  // A reconnect would come back without the locks it held; fail instead.
  nfs_set_autoreconnect(s.Nfs, 0);
  const int r = nfs_mount(s.Nfs, Server.c_str(), Path.c_str());
  if (r != 0) {
    s.Fail(r);
    return nullptr;
  }
  return c;
}

NfsConnection::~NfsConnection() {
  if (FState && FState->Nfs) nfs_destroy_context(FState->Nfs);
}

NfsFile* NfsConnection::Open(const std::string& Path, bool Write, bool Create, bool Exclusive,
                             bool Truncate, bool ForLocks) {
  TState& s = *FState;
  struct nfsfh* fh = nullptr;
  int flags = Write ? O_RDWR : O_RDONLY;
  int r;
  if (Create) {
    if (Exclusive) flags |= O_EXCL;
    r = nfs_create(s.Nfs, Path.c_str(), flags, 0644, &fh);
    // The library's create refuses an existing file even without O_EXCL.
    if (r == -EEXIST && !Exclusive)
      r = nfs_open(s.Nfs, Path.c_str(), flags | (Truncate ? O_TRUNC : 0), &fh);
  } else {
    if (Truncate) flags |= O_TRUNC;
    r = nfs_open(s.Nfs, Path.c_str(), flags, &fh);
  }
  if (r != 0) {
    s.Fail(r);
    return nullptr;
  }
  auto* f = new NfsFile;
  f->Fh = fh;
  if (ForLocks) {
    // See the head of the file: the lock state must exist before a refusal.
    const uint64_t b = PrimingByte();
    if (Lock(f, b, 1) == 1) Unlock(f, b, 1);
  }
  return f;
}

void NfsConnection::Close(NfsFile* File) {
  if (!File) return;
  nfs_close(FState->Nfs, File->Fh);
  delete File;
}

int64_t NfsConnection::Read(NfsFile* File, uint64_t Pos, void* Data, uint64_t Count) {
  TState& s = *FState;
  const uint64_t most = Chunk(nfs_get_readmax(s.Nfs), kReadMost);
  uint64_t done = 0;
  while (done < Count) {
    const uint64_t n = Count - done < most ? Count - done : most;
    const int r = nfs_pread(s.Nfs, File->Fh, Pos + done, n, static_cast<char*>(Data) + done);
    if (r < 0) return s.Fail(r) ? -1 : -1;
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t NfsConnection::Write(NfsFile* File, uint64_t Pos, const void* Data, uint64_t Count) {
  TState& s = *FState;
  const uint64_t most = Chunk(nfs_get_writemax(s.Nfs), kWriteMost);
  uint64_t done = 0;
  while (done < Count) {
    const uint64_t n = Count - done < most ? Count - done : most;
    const int r = nfs_pwrite(s.Nfs, File->Fh, Pos + done, n, static_cast<const char*>(Data) + done);
    if (r <= 0) {
      s.Fail(r < 0 ? r : -EIO);
      return -1;
    }
    done += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(done);
}

bool NfsConnection::Stat(NfsFile* File, NfsStat& Out) {
  struct nfs_stat_64 st {};
  const int r = nfs_fstat64(FState->Nfs, File->Fh, &st);
  if (r != 0) return FState->Fail(r);
  ToStat(st, Out);
  return true;
}

bool NfsConnection::Stat(const std::string& Path, NfsStat& Out) {
  struct nfs_stat_64 st {};
  const int r = nfs_stat64(FState->Nfs, Path.c_str(), &st);
  if (r != 0) return FState->Fail(r);
  ToStat(st, Out);
  return true;
}

bool NfsConnection::Truncate(NfsFile* File, uint64_t Size) {
  const int r = nfs_ftruncate(FState->Nfs, File->Fh, Size);
  return r == 0 || FState->Fail(r);
}

bool NfsConnection::Sync(NfsFile* File) {
  const int r = nfs_fsync(FState->Nfs, File->Fh);
  return r == 0 || FState->Fail(r);
}

int32_t NfsConnection::Lock(NfsFile* File, uint64_t Start, uint64_t Count) {
  TState& s = *FState;
  uint64_t at = 0;
  int r = nfs_lseek(s.Nfs, File->Fh, static_cast<int64_t>(Start), SEEK_SET, &at);
  if (r == 0) r = nfs_lockf(s.Nfs, File->Fh, NFS4_F_TLOCK, Count);
  if (r == 0) return 1;
  s.Fail(r);
  if (tError.find("NFS4ERR_DENIED") != std::string::npos) {
    SetLastFileError(kErrLockViolation);
    return 0;
  }
  return -1;
}

bool NfsConnection::Unlock(NfsFile* File, uint64_t Start, uint64_t Count) {
  TState& s = *FState;
  uint64_t at = 0;
  int r = nfs_lseek(s.Nfs, File->Fh, static_cast<int64_t>(Start), SEEK_SET, &at);
  if (r == 0) r = nfs_lockf(s.Nfs, File->Fh, NFS4_F_ULOCK, Count);
  return r == 0 || s.Fail(r);
}

bool NfsConnection::Renew(NfsFile* File) {
  // A read carries the open state; a bare attribute call would not renew.
  char b = 0;
  const int r = nfs_pread(FState->Nfs, File->Fh, 0, 1, &b);
  return r >= 0 || FState->Fail(r);
}

bool NfsConnection::MakeDirectory(const std::string& Path) {
  const int r = nfs_mkdir(FState->Nfs, Path.c_str());
  return r == 0 || FState->Fail(r);
}

bool NfsConnection::RemoveDirectory(const std::string& Path) {
  const int r = nfs_rmdir(FState->Nfs, Path.c_str());
  return r == 0 || FState->Fail(r);
}

bool NfsConnection::Remove(const std::string& Path) {
  const int r = nfs_unlink(FState->Nfs, Path.c_str());
  return r == 0 || FState->Fail(r);
}

bool NfsConnection::Rename(const std::string& From, const std::string& To) {
  const int r = nfs_rename(FState->Nfs, From.c_str(), To.c_str());
  return r == 0 || FState->Fail(r);
}

bool NfsConnection::List(const std::string& Path, std::vector<NfsDirEntry>& Out) {
  TState& s = *FState;
  Out.clear();
  struct nfsdir* dir = nullptr;
  const int r = nfs_opendir(s.Nfs, Path.c_str(), &dir);
  if (r != 0) return s.Fail(r);
  while (struct nfsdirent* e = nfs_readdir(s.Nfs, dir)) {
    if (!e->name || !std::strcmp(e->name, ".") || !std::strcmp(e->name, "..")) continue;
    NfsDirEntry d;
    d.Name = e->name;
    d.Stat.Size = e->size;
    d.Stat.Inode = e->inode;
    d.Stat.LinkCount = e->nlink;
    d.Stat.Directory = e->type == NFS_DIRENT_DIR || (e->mode & S_IFMT) == S_IFDIR;
    d.Stat.PackedTime = PackTime(static_cast<uint64_t>(e->mtime.tv_sec));
    Out.push_back(std::move(d));
  }
  nfs_closedir(s.Nfs, dir);
  return true;
}

}  // namespace plat
