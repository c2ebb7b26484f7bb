/*
 * Creates a file only when none exists and fills it with the given bytes, and wraps a file handle
 * whose one-byte lock serves as a probe. CreateNewFileWith returns 1 when it made and filled the
 * file, 0 when the file already existed, and -1 on any other failure, recording the error code
 * through SetLastFileError each time a call fails. A failed write or close deletes the new file
 * again. RawByteLock opens an existing file with full sharing, and LockUnlock locks one byte and
 * releases it at once, so it only tells whether another handle holds that byte.
 */
#include "platform/LockSupport.h"

#include <windows.h>

#include "platform/Files.h"

namespace plat {

int CreateNewFileWith(const std::u16string& Path, const void* Data, int64_t Size) {
  const auto* name = reinterpret_cast<const wchar_t*>(Path.c_str());
  // CREATE_NEW never replaces a file; full sharing lets a concurrent opener in
  // while the bytes are written (it sees a short file and waits).
  HANDLE h =
      CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    SetLastFileError(static_cast<int32_t>(e));
    // Both "exists" codes give 0, so a caller can tell losing a creation race from a real failure.
    return (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) ? 0 : -1;
  }
  const auto* b = static_cast<const char*>(Data);
  int64_t done = 0;
  while (done < Size) {
    // WriteFile takes a DWORD count, so the data goes in pieces of at most 0x40000000 bytes; a
    // Size of three such units takes three calls.
    const DWORD chunk = static_cast<DWORD>(Size - done > 0x40000000 ? 0x40000000 : Size - done);
    DWORD written = 0;
    // A success that wrote nothing would loop forever, so it counts as a failure, reported as
    // kErrDiskFull when the system gave no error code.
    if (!WriteFile(h, b + done, chunk, &written, nullptr) || written == 0) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      // The short file is removed so that nobody later finds it and takes it as complete.
      DeleteFileW(name);
      SetLastFileError(e != 0 ? static_cast<int32_t>(e) : kErrDiskFull);
      return -1;
    }
    done += written;
  }
  if (!CloseHandle(h)) {
    SetLastFileError(static_cast<int32_t>(GetLastError()));
    DeleteFileW(name);
    return -1;
  }
  return 1;
}

RawByteLock::RawByteLock(const std::u16string& Path)
    : FHandle(reinterpret_cast<intptr_t>(
          CreateFileW(reinterpret_cast<const wchar_t*>(Path.c_str()), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

RawByteLock::~RawByteLock() {
  if (IsOpen()) CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

bool RawByteLock::IsOpen() const {
  return reinterpret_cast<HANDLE>(FHandle) != INVALID_HANDLE_VALUE;
}

int RawByteLock::LockUnlock(uint64_t Offset) {
  const HANDLE h = reinterpret_cast<HANDLE>(FHandle);
  const DWORD lo = static_cast<DWORD>(Offset), hi = static_cast<DWORD>(Offset >> 32);
  // 0 means another handle holds the byte; on success the byte is released at once and 1 returned.
  if (!::LockFile(h, lo, hi, 1, 0)) return GetLastError() == ERROR_LOCK_VIOLATION ? 0 : -1;
  return ::UnlockFile(h, lo, hi, 1, 0) ? 1 : -1;
}

}  // namespace plat
