#include "platform/LockSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"
#include "platform/Text.h"

namespace plat {

namespace {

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

int CreateNewFileWith(const std::u16string& Path, const void* Data, int64_t Size) {
  const std::string p = NameToNative(Path);
  int fd;
  do {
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
    if (n <= 0) {
      const int e = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(p.c_str());
      SetLastFileError(CreateErrorCode(e));
      return -1;
    }
    done += n;
  }
  if (close(fd) != 0) {
    const int e = errno;
    unlink(p.c_str());
    SetLastFileError(CreateErrorCode(e));
    return -1;
  }
  return 1;
}

}  // namespace plat
