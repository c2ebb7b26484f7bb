#pragma once
// A folder on an NFSv4 server, reached without the kernel's NFS client, so
// that sessions on several machines share one folder through the server's
// own byte-range locks.
//
// A location names such a folder as nfs://SERVER/PATH (PATH as the server's
// NFSv4 namespace shows it, e.g. nfs://10.0.0.1/share/data). Every name the
// file system is given lies inside that folder: either the full URL of a file
// below it, or a path relative to it.
//
// Locks hold across machines as TdwFileSystem promises (exclusive, refused
// at once, may lie beyond the end), with two limits of the network:
//   - a lock lives as long as the client's lease on the server; a thread of
//     the file system keeps the lease of every open file while the process
//     lives, so a killed or cut-off machine's locks go after one lease;
//   - a machine cut off for longer than a lease has lost its locks: every
//     later operation on its open files fails (error 1117) instead of
//     working on data another machine may have changed meanwhile.
// Each open file has a connection of its own, so that a lock belongs to its
// handle as on a local disk.
//
// Errors: as TdwFileSystem, with Windows error numbers (2, 3, 5, 33, 80, 145,
// 1117 for a lost lease, a timeout or a broken link).
//
// Thread safety: as every file system, callers serialise their calls; the
// lease thread only touches files that no call is using at the moment.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/storage/dwFileSystem.h"

namespace tdb {

// True when Location has the form nfs://SERVER/... (the scheme in any case).
bool IsNfsLocation(const std::u16string& Location);

// Whether this build can reach NFS folders.
bool NfsSupported();

// Splits nfs://SERVER/PATH into server and path ("/" when none); false when
// Location is no such URL or the server is empty.
bool SplitNfsLocation(const std::u16string& Location, std::u16string& Server, std::u16string& Path);

class TdwNfsFileSystem : public TdwFileSystem {
 public:
  // Nothing is contacted before Connect.
  explicit TdwNfsFileSystem(std::u16string Location);
  ~TdwNfsFileSystem() override;

  // Mounts the folder: false (GetLastError tells) when the server cannot be
  // reached or the folder is missing.
  bool Connect();

  // Milliseconds a call waits for the server before it fails with 1117; and
  // the pause after which an idle open file renews its lease. Set before
  // Connect.
  int32_t FTimeoutMs = 5000;
  int32_t FRenewMs = 1000;

  std::u16string BaseDirectory() const override { return FLocation; }
  std::unique_ptr<TdwFileSystem> NewSibling() const override;
  int32_t GetPageSize() override { return 8192; }
  void SetPageSize(int32_t) override {}
  void Close() override;
  // No open share modes over the network.
  bool SupportsExclusiveFiles() override { return false; }

  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override;
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  // Raises Exception "Cannot determine file size (%d)." on failure.
  int64_t GetFileSize(int32_t Handle) override;
  // Raises EInOutError "Cannot set end of of file" when cutting fails.
  void SetFileSize(int32_t Handle, int64_t Size) override;
  bool FlushFile(int32_t Handle) override;
  // Gives back the handle's locks first, so that none outlives it.
  void CloseFile(int32_t Handle) override;
  // Every lock is exclusive; an empty range is refused with -1.
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  int32_t UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  bool CreateDir(const std::u16string& DirPath) override;
  bool RemoveDir(const std::u16string& DirPath) override;
  // Patterns with * and ? in the last component; names compare exactly.
  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TdwFindFileRec& F) override;
  bool FindNextFile(TdwFindFileRec& F) override;
  void FindFileClose(TdwFindFileRec& F) override;
  bool DeleteFile(const std::u16string& FileName) override;
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  // A relative name joins the location with "/"; a URL stays as it is.
  std::u16string ExpandFileName(const std::u16string& FileName) override;
  // The expanded name, compared exactly.
  TdwFileKey FileKey(const std::u16string& FileName, int32_t Handle = kInvalidHandle) override;
  bool ForcePath(const std::u16string& DirPath) override;
  // An exclusive create on the server.
  int32_t CreateNewFile(const std::u16string& FilePath, const void* Data, int32_t Size) override;
  // By the file's number on the server; false once it was removed.
  bool IsFileAtPath(int32_t Handle, const std::u16string& FilePath) override;

  // The server's error text of the last failed call of this thread, for
  // messages and tests.
  static std::string LastNfsError();

 private:
  int32_t OpenRemote(const std::u16string& FilePath, bool Write, bool Create);

  struct TImpl;
  std::u16string FLocation;
  std::unique_ptr<TImpl> FImpl;
};

// A connected file system for an nfs:// location; null (GetLastError of the
// OS layer tells) when the build has no NFS client or the folder cannot be
// reached.
std::unique_ptr<TdwFileSystem> MakeNfsFileSystem(const std::u16string& Location);

}  // namespace tdb
