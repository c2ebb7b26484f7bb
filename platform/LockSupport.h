#pragma once
// File creation that never replaces an existing file, for files that several
// programs create on demand and share (lock and move files), and the bare
// system lock call that benchmarks measure the lock layers against.
//
// Thread safety: may be called from any thread.
#include <cstdint>
#include <string>

namespace plat {

// Creates Path only when nothing of that name exists, writes the Size bytes
// of Data into it and closes it; other openers may have the file open already
// while the bytes are written. Returns 1 when created, 0 when the name exists
// already (last file error 80), -1 on any other failure (last file error
// set; a file created but not written whole is removed again).
int CreateNewFileWith(const std::u16string& Path, const void* Data, int64_t Size);

// A file opened read/write on a descriptor of its own, outside the handle
// table of Files.h, whose one-byte locks are the system call alone: an
// open-file-description lock (POSIX) or LockFile/UnlockFile (Windows). For
// benchmark baselines only; the engine locks through Files.h.
class RawByteLock {
 public:
  explicit RawByteLock(const std::u16string& Path);
  ~RawByteLock();
  RawByteLock(const RawByteLock&) = delete;
  RawByteLock& operator=(const RawByteLock&) = delete;

  bool IsOpen() const;
  // Locks byte Offset for writing and releases it again: 1 done, 0 refused
  // (another holder), -1 failure.
  int LockUnlock(uint64_t Offset);

 private:
  intptr_t FHandle;
};

}  // namespace plat
