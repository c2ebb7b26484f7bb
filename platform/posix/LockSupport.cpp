/*
 * Creates a file only when it does not already exist and writes all of its data, removing the file
 * again if any write or the close fails. It also probes whether a single byte of an existing file
 * can be write-locked. Errno values are mapped to platform error codes and stored with
 * SetLastFileError.
 */
#include "platform/LockSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"
#include "platform/Text.h"

namespace plat {

namespace {

// Errno values not listed here become kErrGenFailure.
int32_t CreateErrorCode(int e) {
  switch (e) {
    case EEXIST:
      return kErrFileExists;
    case ENOENT:
    case ENOTDIR:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrDiskFull;
    case ENAMETOOLONG:
      return kErrFilenameTooLong;
    case EMFILE:
    case ENFILE:
      return kErrTooManyOpenFiles;
    default:
      return kErrGenFailure;
  }
}

}  // namespace

// Returns 1 on success, 0 when the path already exists, and -1 on any other failure.
int CreateNewFileWith(const std::u16string& Path, const void* Data, int64_t Size) {
  const std::string p = NameToNative(Path);
  int fd;
  do {
    // O_EXCL makes open fail with EEXIST if the path exists, so an existing file is never
    // overwritten.
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastFileError(CreateErrorCode(errno));
    return errno == EEXIST ? 0 : -1;
  }
  const auto* b = static_cast<const char*>(Data);
  int64_t done = 0;
  while (done < Size) {
    const ssize_t n = pwrite(fd, b + done, static_cast<size_t>(Size - done), done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as ENOSPC, which keeps the loop from spinning.
    if (n <= 0) {
      const int e = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(p.c_str());
      SetLastFileError(CreateErrorCode(e));
      return -1;
    }
    done += n;
  }
  // Close can report deferred write errors, so the new file is unlinked here too.
  if (close(fd) != 0) {
    const int e = errno;
    unlink(p.c_str());
    SetLastFileError(CreateErrorCode(e));
    return -1;
  }
  return 1;
}

RawByteLock::RawByteLock(const std::u16string& Path)
    : FHandle(open(ToUtf8(Path).c_str(), O_RDWR | O_CLOEXEC)) {}

RawByteLock::~RawByteLock() {
  if (FHandle >= 0) close(static_cast<int>(FHandle));
}

bool RawByteLock::IsOpen() const { return FHandle >= 0; }

// Returns 1 if the byte at Offset could be locked and then released, 0 if another open file
// description holds a conflicting lock, and -1 on other errors.
int RawByteLock::LockUnlock(uint64_t Offset) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(Offset);
  fl.l_len = 1;
  if (fcntl(static_cast<int>(FHandle), F_OFD_SETLK, &fl) != 0)
    return errno == EAGAIN || errno == EACCES ? 0 : -1;
  fl.l_type = F_UNLCK;
  return fcntl(static_cast<int>(FHandle), F_OFD_SETLK, &fl) == 0 ? 1 : -1;
}

}  // namespace plat
