/*
 * Implements the file layer on POSIX with Windows semantics. Failures are stored as Windows error
 * numbers in a per-thread last error. Handles are the raw descriptors, registered in a
 * mutex-guarded table that records the access the caller asked for and the byte ranges it has
 * locked. Opening takes an OFD lock on one byte at kShareLockOffset to act as a share mode,
 * LockRange adds one OFD lock per range, and CloseFile drops the entry and closes the descriptor.
 * Transfers check the table, then repeat pread/pwrite or preadv/pwritev across EINTR and short
 * counts. File searches match Windows wildcards over readdir.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/Text.h"

namespace plat {

namespace {

// Kept per thread, so one thread's failure never overwrites another's. Failing calls set it;
// successful calls leave it as it was.
thread_local int32_t tLastError = 0;

// Windows error number of an errno value.
int32_t FromErrno(int e) {
  // Any errno not listed here becomes kErrGenFailure.
  switch (e) {
    case 0:
      return 0;
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrAccessDenied;
    case EBADF:
      return kErrInvalidHandle;
    case EMFILE:
    case ENFILE:
      return kErrTooManyOpenFiles;
    case ENOMEM:
      return kErrNotEnoughMemory;
    case EXDEV:
      return kErrNotSameDevice;
    case EROFS:
      return kErrWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return kErrSharingViolation;
    case EAGAIN:
      return kErrLockViolation;
    case EEXIST:
      return kErrAlreadyExists;
    case EINVAL:
    case EOVERFLOW:
      return kErrInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrDiskFull;
    case ENOTEMPTY:
      return kErrDirNotEmpty;
    case ENAMETOOLONG:
      return kErrFilenameTooLong;
    case EIO:
      return kErrIoDevice;
    default:
      return kErrGenFailure;
  }
}

// Must run before anything else can change errno.
void FailErrno() { tLastError = FromErrno(errno); }

// Names need not be UTF-8: a name read from the system converts back to its own bytes.
std::string Native(const std::u16string& Path) { return NameToNative(Path); }

// A missing file and a missing folder on the way differ on Windows (2 and 3);
// POSIX says ENOENT for both.
void FailOpenErrno(const std::string& Path) {
  // errno is saved first because the stat below overwrites it.
  const int e = errno;
  if (e == ENOENT) {
    const auto slash = Path.find_last_of('/');
    // Example: for "/a/b/f", if "/a/b" is missing or is not a directory, the result is
    // path-not-found. A name with no slash, or with only a leading one such as "/f", keeps
    // file-not-found.
    if (slash != std::string::npos && slash > 0) {
      struct stat st {};
      if (stat(Path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        tLastError = kErrPathNotFound;
        return;
      }
    }
  }
  tLastError = FromErrno(e);
}

// Per-handle state the kernel does not keep for us: the access asked for (a
// handle may be opened read/write only so that it can carry write locks) and
// the ranges it locked, so that locks behave per handle as Windows LockFile.
struct Range {
  // Covers the half-open span [Start, Start + Length).
  uint64_t Start, Length;
  // Example: [10,15) and [14,20) overlap because 14 < 15 and 10 < 20, while [15,20) does not.
  // LockRange keeps Start + Length within LLONG_MAX, so the sum cannot wrap.
  bool Overlaps(uint64_t S, uint64_t L) const { return S < Start + Length && Start < S + L; }
};
// CanRead and CanWrite hold what the caller asked for; Locks lists this handle's ranges in the
// order they were taken.
struct HandleInfo {
  bool CanRead = false;
  bool CanWrite = false;
  bool WriteLocks = false;  // the descriptor is writable, so it can carry write locks
  std::vector<Range> Locks;
};

std::mutex gHandlesMutex;
// A function-local static built on first use. Every access goes through gHandlesMutex.
std::unordered_map<int, HandleInfo>& Handles() {
  static std::unordered_map<int, HandleInfo> handles;
  return handles;
}

// Copies only the flags and not Locks, so the caller keeps nothing that refers into the table once
// the mutex is released.
bool Lookup(int32_t Handle, HandleInfo& Out) {
  std::lock_guard<std::mutex> g(gHandlesMutex);
  auto it = Handles().find(Handle);
  if (it == Handles().end()) return false;
  Out.CanRead = it->second.CanRead;
  Out.CanWrite = it->second.CanWrite;
  Out.WriteLocks = it->second.WriteLocks;
  return true;
}

enum class Need { Handle, Read, Write };

// Looks the handle up and checks that it may read or write as needed; sets
// the last error when it may not.
bool CheckHandle(int32_t Handle, Need What) {
  // Need::Handle only requires that the handle is registered.
  HandleInfo info;
  if (!Lookup(Handle, info)) {
    tLastError = kErrInvalidHandle;
    return false;
  }
  if ((What == Need::Read && !info.CanRead) || (What == Need::Write && !info.CanWrite)) {
    tLastError = kErrAccessDenied;
    return false;
  }
  return true;
}

// One OFD lock request; true when done.
bool OfdLock(int Fd, short Type, uint64_t Start, uint64_t Length) {
  // F_OFD_SETLK does not wait: a conflict fails at once with EAGAIN or EACCES. OFD locks belong to
  // the open file description, so two handles in this same process conflict just as two processes
  // would. l_pid must be 0 for OFD requests.
  struct flock fl {};
  fl.l_type = Type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(Start);
  fl.l_len = static_cast<off_t>(Length);
  fl.l_pid = 0;
  int r;
  do {
    r = fcntl(Fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Takes the share lock of a fresh descriptor; closes it and reports a sharing
// violation when another handle's share lock conflicts.
int32_t Register(int Fd, bool CanRead, bool CanWrite, bool FdReadable, bool FdWritable,
                 bool Exclusive) {
  bool locked;
  // A read lock and a write lock on the share byte conflict. An exclusive opener's write lock
  // therefore shuts out every readable opener, and any reader's lock makes an exclusive open fail.
  if (Exclusive) {
    // An exclusive open of a file that we may not write can hold only a read
    // lock: it then keeps writers out, but not other readers.
    locked = OfdLock(Fd, FdWritable ? F_WRLCK : F_RDLCK, kShareLockOffset, 1);
  } else if (FdReadable) {
    locked = OfdLock(Fd, F_RDLCK, kShareLockOffset, 1);
  } else {
    // A write-only descriptor cannot carry a read lock: it only checks that
    // no exclusive opener is there, and holds nothing.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kShareLockOffset);
    fl.l_len = 1;
    errno = 0;
    // Only a successful query that reports F_UNLCK counts as no conflict.
    locked = fcntl(Fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
    // A query that worked but found a conflict leaves errno at 0, so EAGAIN is set so that the
    // code below reports a sharing violation.
    if (!locked && errno == 0) errno = EAGAIN;
  }
  if (!locked) {
    const int e = errno;
    close(Fd);
    tLastError = (e == EAGAIN || e == EACCES || e == 0) ? kErrSharingViolation : FromErrno(e);
    return -1;
  }
  std::lock_guard<std::mutex> g(gHandlesMutex);
  // A reused descriptor number may find an old entry here; resetting it drops any stale Locks.
  HandleInfo& info = Handles()[Fd];
  info = HandleInfo{};
  info.CanRead = CanRead;
  info.CanWrite = CanWrite;
  info.WriteLocks = FdWritable;
  return Fd;
}

int OpenFd(const std::string& Path, int Flags) {
  int fd;
  do {
    // The 0666 mode only matters with O_CREAT, and the umask still narrows it.
    fd = open(Path.c_str(), Flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory is rejected with EISDIR, which FromErrno maps to access denied; every other kind of
// file passes.
bool IsRegularOrOther(int Fd) {
  struct stat st {};
  if (fstat(Fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return true;
}

}  // namespace

int32_t LastFileError() { return tLastError; }
void SetLastFileError(int32_t Code) { tLastError = Code; }

std::u16string FileErrorText(int32_t Code) {
  switch (Code) {
    case 0:
      return u"The operation completed successfully.";
    case 1:
      return u"Incorrect function.";
    case kErrFileNotFound:
      return u"The system cannot find the file specified.";
    case kErrPathNotFound:
      return u"The system cannot find the path specified.";
    case kErrTooManyOpenFiles:
      return u"The system cannot open the file.";
    case kErrAccessDenied:
      return u"Access is denied.";
    case kErrInvalidHandle:
      return u"The handle is invalid.";
    case kErrNotEnoughMemory:
      return u"Not enough memory resources are available to process this command.";
    case kErrNotSameDevice:
      return u"The system cannot move the file to a different disk drive.";
    case kErrWriteProtect:
      return u"The media is write protected.";
    case kErrGenFailure:
      return u"A device attached to the system is not functioning.";
    case kErrSharingViolation:
      return u"The process cannot access the file because it is being used by another process.";
    case kErrLockViolation:
      return u"The process cannot access the file because another process has locked a portion "
             u"of the file.";
    case 38:
      return u"Reached the end of the file.";
    case kErrFileExists:
      return u"The file exists.";
    case kErrInvalidParameter:
      return u"The parameter is incorrect.";
    case kErrDiskFull:
      return u"There is not enough space on the disk.";
    case kErrDirNotEmpty:
      return u"The directory is not empty.";
    case kErrNotLocked:
      return u"The segment is already unlocked.";
    case kErrAlreadyExists:
      return u"Cannot create a file when that file already exists.";
    case kErrFilenameTooLong:
      return u"The filename or extension is too long.";
    case kErrIoDevice:
      return u"The request could not be performed because of an I/O device error.";
    default:
      // Example: code 9999 gives "Unknown error 9999.".
      return u"Unknown error " + FromUtf8(std::to_string(Code)) + u".";
  }
}

int32_t CreateFile(const std::u16string& Path) {
  const std::string p = Native(Path);
  // Truncate only after the exclusive share lock is ours: a file that another
  // handle has open must not lose its content to a failed create.
  const int fd = OpenFd(p, O_RDWR | O_CREAT);
  if (fd < 0) {
    FailOpenErrno(p);
    return -1;
  }
  if (!IsRegularOrOther(fd)) {
    FailErrno();
    close(fd);
    return -1;
  }
  // On failure Register has already closed fd and set the error.
  const int32_t h = Register(fd, true, true, true, true, true);
  if (h < 0) return -1;
  if (ftruncate(fd, 0) != 0) {
    FailErrno();
    // CloseFile both removes the table entry and closes fd, so fd is not closed a second time
    // here.
    CloseFile(h);
    return -1;
  }
  return h;
}

int32_t OpenFile(const std::u16string& Path, FileAccess Access, FileShare Share) {
  const std::string p = Native(Path);
  const bool canRead = Access != FileAccess::Write;
  const bool canWrite = Access != FileAccess::Read;
  // Open read/write where the file allows it, so that the handle can carry
  // write locks (LockRange is always exclusive); what the caller asked for is
  // enforced on every transfer.
  int fd = OpenFd(p, O_RDWR);
  bool fdWritable = fd >= 0;
  if (fd < 0) {
    const int e = errno;
    // Only permission-type failures get a retry with a narrower mode; others, such as ENOENT, fail
    // at once.
    if (e != EACCES && e != EPERM && e != EROFS && e != ETXTBSY && e != EISDIR) {
      FailOpenErrno(p);
      return -1;
    }
    // A read/write request cannot be narrowed, so it fails with the first error.
    if (canRead && canWrite) {
      errno = e;
      FailOpenErrno(p);
      return -1;
    }
    fd = OpenFd(p, canWrite ? O_WRONLY : O_RDONLY);
    // On the retry a write request opens O_WRONLY, so fdWritable is true and fdReadable is false;
    // a read request opens O_RDONLY.
    fdWritable = canWrite;
    if (fd < 0) {
      FailOpenErrno(p);
      return -1;
    }
  }
  if (!IsRegularOrOther(fd)) {
    FailErrno();
    close(fd);
    return -1;
  }
  const bool exclusive = Share == FileShare::Exclusive;
  // Example: Read access on a read-only file. O_RDWR fails with EACCES and O_RDONLY succeeds, so
  // fdWritable is false, fdReadable is true, and the share byte gets a read lock.
  const bool fdReadable = fdWritable ? true : canRead;
  return Register(fd, canRead, canWrite, fdReadable, fdWritable, exclusive);
}

int64_t ReadAt(int32_t Handle, int64_t Pos, void* Data, int64_t Count) {
  if (!CheckHandle(Handle, Need::Read)) return -1;
  if (Pos < 0 || Count < 0) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  auto* p = static_cast<char*>(Data);
  int64_t done = 0;
  while (done < Count) {
    const ssize_t n =
        pread(Handle, p + done, static_cast<size_t>(Count - done), static_cast<off_t>(Pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno();
      // A read error drops any bytes already read and returns -1, unlike WriteAt.
      return -1;
    }
    // End of file: the result is smaller than Count, possibly 0.
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {
// The vectored transfers: the slices are checked and gathered, then Call
// (preadv or pwritev) is repeated until every byte moved, the file ended or
// an error came; a short transfer leaves the rest of a slice to the next call.
// On an error the result is -1, or what moved before it when KeepPartial.
template <typename Call>
int64_t TransferAtV(int32_t Handle, int64_t Pos, const IoSlice* Slices, int32_t SliceCount,
                    bool KeepPartial, Call SystemCall) {
  if (Pos < 0 || SliceCount < 0 || (SliceCount > 0 && !Slices)) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  std::vector<iovec> iov;
  iov.reserve(static_cast<size_t>(SliceCount));
  int64_t total = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    // Rejects a negative slice, and any slice that would push the total past INT64_MAX.
    if (Slices[i].Count < 0 || total > INT64_MAX - Slices[i].Count) {
      tLastError = kErrInvalidParameter;
      return -1;
    }
    total += Slices[i].Count;
    // Zero-length slices are left out of iov.
    if (Slices[i].Count > 0)
      iov.push_back(iovec{Slices[i].Data, static_cast<size_t>(Slices[i].Count)});
  }
  size_t first = 0;
  int64_t done = 0;
  while (first < iov.size()) {
    // At most IOV_MAX vectors go into one call; the rest are taken by the following iterations.
    const int cnt = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = SystemCall(Handle, iov.data() + first, cnt, static_cast<off_t>(Pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno();
      return KeepPartial && done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
    // Example: slices of 100 and 50 bytes with n = 120. The first slice is used up with 20 bytes
    // left over, so the second is advanced by 20 and has 30 bytes to go.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return done;
}
}  // namespace

int64_t ReadAtV(int32_t Handle, int64_t Pos, const IoSlice* Slices, int32_t SliceCount) {
  if (!CheckHandle(Handle, Need::Read)) return -1;
  return TransferAtV(Handle, Pos, Slices, SliceCount, false, ::preadv);
}

bool ReadAtVInOneCall() { return true; }

bool AdviseSequential(int32_t Handle, int64_t Pos, int64_t Length) {
  if (Pos < 0 || Length < 0) return false;
  // No table check is made here; the call is only a hint to the kernel.
  return posix_fadvise(Handle, static_cast<off_t>(Pos), static_cast<off_t>(Length),
                       POSIX_FADV_SEQUENTIAL) == 0;
}

int64_t WriteAt(int32_t Handle, int64_t Pos, const void* Data, int64_t Count) {
  if (!CheckHandle(Handle, Need::Write)) return -1;
  if (Pos < 0 || Count < 0) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  const auto* p = static_cast<const char*>(Data);
  int64_t done = 0;
  while (done < Count) {
    const ssize_t n =
        pwrite(Handle, p + done, static_cast<size_t>(Count - done), static_cast<off_t>(Pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno();
      // A write error keeps the count already written when there is one.
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t WriteAtV(int32_t Handle, int64_t Pos, const IoSlice* Slices, int32_t SliceCount) {
  if (!CheckHandle(Handle, Need::Write)) return -1;
  return TransferAtV(Handle, Pos, Slices, SliceCount, true, ::pwritev);
}

int64_t FileSize(int32_t Handle) {
  if (!CheckHandle(Handle, Need::Handle)) return -1;
  struct stat st {};
  if (fstat(Handle, &st) != 0) {
    FailErrno();
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

bool SetFileEnd(int32_t Handle, int64_t Size) {
  if (!CheckHandle(Handle, Need::Write)) return false;
  if (Size < 0) {
    tLastError = kErrInvalidParameter;
    return false;
  }
  int r;
  do {
    r = ftruncate(Handle, static_cast<off_t>(Size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    FailErrno();
    return false;
  }
  return true;
}

bool FlushFile(int32_t Handle) {
  if (!CheckHandle(Handle, Need::Handle)) return false;
  // fsync flushes both the data and the metadata of the file.
  if (fsync(Handle) != 0) {
    FailErrno();
    return false;
  }
  return true;
}

bool CloseFile(int32_t Handle) {
  {
    std::lock_guard<std::mutex> g(gHandlesMutex);
    auto it = Handles().find(Handle);
    if (it == Handles().end()) {
      tLastError = kErrInvalidHandle;
      return false;
    }
    // Erasing the entry drops the recorded ranges; the kernel releases the OFD locks when the
    // descriptor closes.
    Handles().erase(it);
    // Closed under the table lock, so that a new open cannot be given the
    // number and register it before this entry is gone. Closing the last
    // descriptor of the open file description drops its locks.
    close(Handle);
  }
  return true;
}

int LockRange(int32_t Handle, uint64_t Start, uint64_t Length) {
  // Length 0 is rejected. The end must stay within LLONG_MAX: for example, Start = LLONG_MAX with
  // Length 1 fails because 1 > LLONG_MAX - LLONG_MAX.
  if (Length == 0 || Start > static_cast<uint64_t>(LLONG_MAX) ||
      Length > static_cast<uint64_t>(LLONG_MAX) - Start) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  std::lock_guard<std::mutex> g(gHandlesMutex);
  auto it = Handles().find(Handle);
  if (it == Handles().end()) {
    tLastError = kErrInvalidHandle;
    return -1;
  }
  HandleInfo& info = it->second;
  // OFD locks held on the same description merge instead of conflicting, so an overlap with this
  // handle's own range is caught here. The result is 1 when taken, 0 on a conflict and -1 on an
  // error.
  for (const Range& r : info.Locks) {
    if (r.Overlaps(Start, Length)) {
      tLastError = kErrLockViolation;
      return 0;
    }
  }
  // A descriptor that may not be written carries read locks only: they keep
  // writers out but not other readers.
  if (!OfdLock(Handle, info.WriteLocks ? F_WRLCK : F_RDLCK, Start, Length)) {
    // The table mutex stays held across the fcntl, which does not block.
    const int e = errno;
    if (e == EAGAIN || e == EACCES) {
      tLastError = kErrLockViolation;
      return 0;
    }
    tLastError = FromErrno(e);
    return -1;
  }
  info.Locks.push_back(Range{Start, Length});
  return 1;
}

// Only a range that exactly matches one taken by LockRange is released. For example, after locking
// (0,10), unlocking (0,5) reports kErrNotLocked.
bool UnlockRange(int32_t Handle, uint64_t Start, uint64_t Length) {
  std::lock_guard<std::mutex> g(gHandlesMutex);
  auto it = Handles().find(Handle);
  if (it == Handles().end()) {
    tLastError = kErrInvalidHandle;
    return false;
  }
  auto& locks = it->second.Locks;
  for (size_t i = 0; i < locks.size(); ++i) {
    if (locks[i].Start == Start && locks[i].Length == Length) {
      if (!OfdLock(Handle, F_UNLCK, Start, Length)) {
        FailErrno();
        return false;
      }
      locks.erase(locks.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  tLastError = kErrNotLocked;
  return false;
}

namespace {
void FillIdentity(const struct stat& St, FileIdentity& Out) {
  Out.Device = static_cast<uint64_t>(St.st_dev);
  Out.Inode = static_cast<uint64_t>(St.st_ino);
  // The link count is cut to 32 bits.
  Out.LinkCount = static_cast<uint32_t>(St.st_nlink);
}
}  // namespace

bool HandleIdentity(int32_t Handle, FileIdentity& Out) {
  if (!CheckHandle(Handle, Need::Handle)) return false;
  struct stat st {};
  if (fstat(Handle, &st) != 0) {
    FailErrno();
    return false;
  }
  FillIdentity(st, Out);
  return true;
}

// stat follows links, so this gives the identity of the target rather than of the link.
bool PathIdentity(const std::u16string& Path, FileIdentity& Out) {
  const std::string p = Native(Path);
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) {
    FailOpenErrno(p);
    return false;
  }
  FillIdentity(st, Out);
  return true;
}

bool FileNamesIgnoreCase() { return false; }

bool DeleteFile(const std::u16string& Path) {
  const std::string p = Native(Path);
  struct stat st {};
  // unlink would remove nothing else, but Windows refuses directories with 5.
  if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    tLastError = kErrAccessDenied;
    return false;
  }
  if (unlink(p.c_str()) != 0) {
    FailOpenErrno(p);
    return false;
  }
  return true;
}

bool RenameFile(const std::u16string& OldPath, const std::u16string& NewPath) {
  const std::string o = Native(OldPath), n = Native(NewPath);
  // Windows MoveFile never replaces; rename(2) would.
  struct stat st {};
  // lstat does not follow links, so any existing entry, even a dangling link, counts as taken.
  if (lstat(n.c_str(), &st) == 0) {
    tLastError = kErrAlreadyExists;
    return false;
  }
  if (rename(o.c_str(), n.c_str()) != 0) {
    // The error is mapped against the old path.
    FailOpenErrno(o);
    return false;
  }
  return true;
}

bool CreateDirectory(const std::u16string& Path) {
  const std::string p = Native(Path);
  // The 0777 mode is narrowed by the umask.
  if (mkdir(p.c_str(), 0777) != 0) {
    FailOpenErrno(p);
    return false;
  }
  return true;
}

bool RemoveDirectory(const std::u16string& Path) {
  const std::string p = Native(Path);
  if (rmdir(p.c_str()) != 0) {
    if (errno == ENOTDIR) {
      tLastError = 267;  // ERROR_DIRECTORY: not a directory
      return false;
    }
    FailOpenErrno(p);
    return false;
  }
  return true;
}

namespace {
// Lst may carry an lstat result the caller already has; every caller here passes null. StOut
// receives the stat of whatever the entry resolves to, or of the link itself when it dangles. The
// result is kFileAttrInvalid when lstat fails.
uint32_t AttributesOf(const std::string& Path, const struct stat* Lst, struct stat* StOut) {
  struct stat lst {};
  if (Lst) {
    lst = *Lst;
  } else if (lstat(Path.c_str(), &lst) != 0) {
    return kFileAttrInvalid;
  }
  uint32_t attr = 0;
  struct stat st = lst;
  if (S_ISLNK(lst.st_mode)) {
    attr |= kFileAttrReparsePoint;
    // A dangling link is still an entry; it reports as a plain file.
    if (stat(Path.c_str(), &st) != 0) st = lst;
  }
  if (S_ISDIR(st.st_mode)) {
    attr |= kFileAttrDirectory;
  } else {
    // Everything that is not a directory gets Archive, including devices, sockets and pipes.
    attr |= kFileAttrArchive;
  }
  // Only the owner's write bit decides; a directory is never read-only.
  if (!S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0) attr |= kFileAttrReadOnly;
  if (StOut) *StOut = st;
  return attr;
}

// Uses the local time of the last modification, and 1980-01-01 00:00:00 when conversion fails.
uint32_t PackedTime(const struct stat& St) {
  const time_t t = St.st_mtim.tv_sec;
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return PackDateTime(1980, 1, 1, 0, 0, 0);
  return PackDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                      lt.tm_sec);
}
}  // namespace

// The directory flag is ignored, since a POSIX link does not record one. The target is stored as
// given.
bool CreateSymbolicLink(const std::u16string& Target, const std::u16string& Link, bool) {
  if (symlink(Native(Target).c_str(), Native(Link).c_str()) != 0) {
    FailErrno();
    return false;
  }
  return true;
}

uint32_t FileAttributes(const std::u16string& Path) {
  const std::string p = Native(Path);
  const uint32_t a = AttributesOf(p, nullptr, nullptr);
  if (a == kFileAttrInvalid) FailOpenErrno(p);
  return a;
}

// Unlike FileAttributes, this leaves the last error unchanged when it fails.
uint32_t PeekFileAttributes(const std::u16string& Path) {
  return AttributesOf(Native(Path), nullptr, nullptr);
}

bool SetFileAttributes(const std::u16string& Path, uint32_t Attributes) {
  const std::string p = Native(Path);
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) {
    FailOpenErrno(p);
    return false;
  }
  if (S_ISLNK(st.st_mode)) return true;  // links carry no permissions of their own
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears all three write bits; clearing it restores only the owner's bit.
  // Example: 0644 becomes 0444, and 0444 becomes 0644.
  if (Attributes & kFileAttrReadOnly)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  // chmod is skipped when the mode does not change.
  if (mode != (st.st_mode & 07777) && chmod(p.c_str(), mode) != 0) {
    FailErrno();
    return false;
  }
  return true;
}

std::u16string TempPath() {
  const char* t = std::getenv("TMPDIR");
  // Uses TMPDIR when it is set and non-empty, otherwise /tmp, always with a trailing slash.
  std::string p = (t && *t) ? t : "/tmp";
  if (p.back() != '/') p += '/';
  return NameFromNative(p);
}

char16_t PathSeparator() { return u'/'; }

std::u16string FullPathName(const std::u16string& Path) {
  // An absolute path is returned as it is. A relative one is joined to the working directory
  // without resolving "." or "..", and it is returned unchanged if getcwd fails.
  if (!Path.empty() && Path[0] == u'/') return Path;
  std::vector<char> buf(PATH_MAX);
  if (!getcwd(buf.data(), buf.size())) return Path;
  std::u16string cwd = NameFromNative(buf.data());
  if (cwd.empty() || cwd.back() != u'/') cwd += u'/';
  return cwd + Path;
}

// Packs a DOS date and time, with seconds in 2-second units. Example: 2024-03-05 14:30:45 gives
// date (44<<9)|(3<<5)|5 = 22629 and time (14<<11)|(30<<5)|22 = 29654, combined as 22629<<16 |
// 29654. Years above 2107 are clamped to fit the 7-bit year field.
uint32_t PackDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  if (Year < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  if (Year > 2107) Year = 2107;
  const uint32_t date = static_cast<uint32_t>((Year - 1980) << 9 | Month << 5 | Day);
  const uint32_t time = static_cast<uint32_t>(Hour << 11 | Minute << 5 | Second / 2);
  return date << 16 | time;
}

namespace {

// Windows-style wildcard match: * any run, ? one character; "*.*" is "*".
bool WildMatch(const char* P, const char* S) {
  // Backtracks to the last '*': after a mismatch, the star takes one more character. Example:
  // "*.txt" against "a.b.txt" fails at 'b' and retries until ".txt" lines up. Bytes compare
  // case-sensitively; StartFileSearch turns "*.*" into "*".
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*S) {
    if (*P == '?' || *P == *S) {
      ++P;
      ++S;
    } else if (*P == '*') {
      star = P++;
      resume = S;
    } else if (star) {
      P = star + 1;
      S = ++resume;
    } else {
      return false;
    }
  }
  while (*P == '*') ++P;
  // Trailing stars match the empty rest.
  return *P == 0;
}

// Owns the DIR and closes it in the destructor. Next gives matching entries in readdir order,
// including "." and ".." when the pattern matches them.
class DirSearch : public FileSearch {
 public:
  DirSearch(DIR* D, std::string Folder, std::string Pattern)
      : FDir(D), FFolder(std::move(Folder)), FPattern(std::move(Pattern)) {}
  ~DirSearch() override { closedir(FDir); }
  bool Next(FoundFile& Out) override {
    for (;;) {
      errno = 0;
      struct dirent* e = readdir(FDir);
      // A null result with errno still 0 means the listing ended.
      if (!e) {
        tLastError = errno ? FromErrno(errno) : 18;  // ERROR_NO_MORE_FILES
        return false;
      }
      if (!WildMatch(FPattern.c_str(), e->d_name)) continue;
      const std::string full = FFolder + e->d_name;
      struct stat st {};
      const uint32_t attr = AttributesOf(full, nullptr, &st);
      if (attr == kFileAttrInvalid) continue;  // gone meanwhile
      Out.Name = NameFromNative(e->d_name);
      Out.Attributes = attr;
      // A directory reports size 0.
      Out.Size = (attr & kFileAttrDirectory) ? 0 : static_cast<int64_t>(st.st_size);
      Out.Time = PackedTime(st);
      return true;
    }
  }

 private:
  DIR* FDir;
  std::string FFolder;  // with trailing '/'
  std::string FPattern;
};

// Gives its stored entry once; after that it fails with 18, the same as an exhausted DirSearch.
class SingleSearch : public FileSearch {
 public:
  explicit SingleSearch(FoundFile F) : FFile(std::move(F)) {}
  bool Next(FoundFile& Out) override {
    if (FDone) {
      tLastError = 18;
      return false;
    }
    FDone = true;
    Out = FFile;
    return true;
  }

 private:
  FoundFile FFile;
  bool FDone = false;
};

}  // namespace

std::unique_ptr<FileSearch> StartFileSearch(const std::u16string& Pattern) {
  std::string p = Native(Pattern);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.empty()) {
    // "/" alone: the root itself.
    struct stat st {};
    if (stat("/", &st) != 0) {
      FailErrno();
      return nullptr;
    }
    FoundFile f;
    f.Name = u"/";
    f.Attributes = kFileAttrDirectory;
    f.Time = PackedTime(st);
    return std::make_unique<SingleSearch>(f);
  }
  // With no wildcard in the last part, the path is looked up directly, following links, rather
  // than listed, and a missing path fails at once. Wildcards in the folder part are never
  // expanded.
  if (last.find_first_of("*?") == std::string::npos) {
    const std::string& full = p;
    struct stat st {};
    const uint32_t attr = AttributesOf(full, nullptr, &st);
    if (attr == kFileAttrInvalid) {
      FailOpenErrno(full);
      return nullptr;
    }
    FoundFile f;
    f.Name = NameFromNative(last);
    f.Attributes = attr;
    f.Size = (attr & kFileAttrDirectory) ? 0 : static_cast<int64_t>(st.st_size);
    f.Time = PackedTime(st);
    return std::make_unique<SingleSearch>(f);
  }
  if (last == "*.*") last = "*";
  DIR* d = opendir(folder.c_str());
  if (!d) {
    // A missing folder, or a path part that is not a folder, reports path-not-found.
    tLastError = (errno == ENOENT || errno == ENOTDIR) ? kErrPathNotFound : FromErrno(errno);
    return nullptr;
  }
  return std::make_unique<DirSearch>(d, folder, last);
}

}  // namespace plat
