#pragma once
// The file abstraction every engine file is reached through.
//
// TdwFileSystem offers handle-based, positioned, unbuffered reads and writes,
// byte-range locks and directory enumeration. TdwOSFileSystem serves the
// operating system's files; a single-file container implements the same
// interface for its inner files.
//
// Errors: operations that return handles, counts or Booleans do not raise for
// ordinary failures; they return -1, 0 or false and leave a Windows error
// number as GetLastError (per thread), also on POSIX: 2 not found, 3 path not
// found, 5 access denied, 32 sharing violation, 33 lock violation, 183
// already exists. GetFileSize and SetFileSize raise (see there).
//
// Byte-range locks (LockFile) hold on every implementation:
//   1. locks on overlapping ranges through different handles conflict, also
//      when both handles belong to one process;
//   2. a lock dies with its handle and with its process;
//   3. a refused lock returns 0 at once, it never waits;
//   4. a lock may cover bytes beyond the end of the file.
//
// Thread safety: file-system objects hold no locks; callers serialise their
// use. TdwCriticalSection is the engine's recursive in-process lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {
class FileSearch;
}

namespace tdb {

class TTdbEncryption;

// OpenMode: access in the low two bits, sharing allowed to others in bits 4..7.
constexpr int32_t kOpenRead = 0x00;
constexpr int32_t kOpenWrite = 0x01;
constexpr int32_t kOpenReadWrite = 0x02;
constexpr int32_t kShareExclusive = 0x10;  // 0x00 is exclusive, too
constexpr int32_t kShareDenyWrite = 0x20;  // others may read
constexpr int32_t kShareDenyRead = 0x30;   // others may write
constexpr int32_t kShareDenyNone = 0x40;   // others may read and write
// Understood by the stream constructors only: create the file.
constexpr int32_t kModeCreate = 0xFF00;

constexpr int32_t kInvalidHandle = -1;

// Attribute bits of an enumeration.
constexpr int32_t kFaReadOnly = 0x01;
constexpr int32_t kFaHidden = 0x02;
constexpr int32_t kFaSysFile = 0x04;
constexpr int32_t kFaVolumeId = 0x08;
constexpr int32_t kFaDirectory = 0x10;
constexpr int32_t kFaArchive = 0x20;
constexpr int32_t kFaSymLink = 0x400;  // never descended by DeleteDirectoryContents
constexpr int32_t kFaAnyFile = 0x3F;

// Error code a file system reports when it cannot lock.
constexpr int32_t kNoLockingSupport = 1000;

// Enumeration state filled by FindFirstFile / FindNextFile.
struct TdwFindFileRec {
  uint32_t Time = 0;  // packed local date-time of the last write
  int64_t Size = 0;
  int32_t Attr = 0;
  std::u16string Name;  // without path
  int32_t ExcludeAttr = 0;
  std::shared_ptr<plat::FileSearch> FindHandle;  // OS enumeration, null when none
  int32_t DirIndex = 0;                          // position inside a virtual directory
  std::shared_ptr<void> VirtDir;                 // the virtual directory being listed
  std::u16string PathPattern;
};

// One buffer of FileReadV.
struct TdwReadSlice {
  void* Data = nullptr;
  int32_t Count = 0;
};

// One buffer of FileWriteV.
struct TdwWriteSlice {
  const void* Data = nullptr;
  int32_t Count = 0;
};

// What tells one file of a file system from another (FileKey): two keys are
// equal exactly when they name the same file.
struct TdwFileKey {
  std::u16string Name;  // the file known by its name: how the file system compares names
  uint64_t Device = 0;  // else by its identity
  uint64_t Inode = 0;
  bool operator==(const TdwFileKey&) const = default;
};

class TdwFileSystem {
 public:
  TdwFileSystem() = default;
  virtual ~TdwFileSystem() = default;
  TdwFileSystem(const TdwFileSystem&) = delete;
  TdwFileSystem& operator=(const TdwFileSystem&) = delete;

  // Set: OpenFile opens every file unshared, whatever the mode asks.
  bool FPhysicallyExclusive = false;

  // Directory against which relative paths resolve; here a single delimiter.
  virtual std::u16string BaseDirectory() const;
  // Tile size for the page manager.
  virtual int32_t GetPageSize();
  virtual void SetPageSize(int32_t PageSize);
  virtual void SetLastError(int32_t ErrorCode);
  // Make the file system usable / release it.
  virtual void Open();
  virtual void Close();
  virtual bool SupportsExclusiveFiles();
  // Last error number of the calling thread.
  virtual int32_t GetLastError();

  // Creates or truncates a file, opened read/write and unshared. -1 on failure.
  virtual int32_t CreateFile(const std::u16string& FilePath) = 0;
  // Opens an existing file with an OpenMode. -1 on failure, also for an
  // access of 3 or a mode above 0x4F.
  virtual int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) = 0;
  // Reads up to Count bytes at Pos: the count read, or a negative value.
  virtual int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) = 0;
  // Writes Count bytes at Pos: the count written, or a negative value.
  virtual int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) = 0;
  // Reads the bytes from Pos on into Slices one after the other, as one
  // FileRead into their concatenation would: the count read (short only at
  // the end of the file), or a negative value (also when the slices together
  // exceed 2 GiB - 1). This default reads slice by slice through FileRead.
  virtual int32_t FileReadV(int32_t Handle, int64_t Pos, const TdwReadSlice* Slices,
                            int32_t SliceCount);
  // True when FileReadV reads many small slices about as fast as one
  // FileRead of their bytes; this default reads slice by slice: false.
  virtual bool ScattersInOneCall();
  // Writes Slices one after the other from Pos on, as one FileWrite of their
  // concatenation would: the count written, or a negative value (also when
  // the slices together exceed 2 GiB - 1). This default joins the slices in
  // a buffer and makes that one FileWrite, so a file system that filters
  // FileWrite sees the same writes either way.
  virtual int32_t FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                             int32_t SliceCount);
  // Hints that the file will be read in order from Pos on; nothing happens
  // where the file system cannot take the hint.
  virtual void AdviseSequential(int32_t Handle, int64_t Pos);
  // Raises Exception when the size cannot be determined.
  virtual int64_t GetFileSize(int32_t Handle) = 0;
  // Only ever shortens: a Size at or above the current size does nothing.
  // Raises EInOutError when cutting fails.
  virtual void SetFileSize(int32_t Handle, int64_t Size) = 0;
  // Makes what was written through Handle durable (survives a power cut):
  // true, or false with GetLastError set. This default has nothing to do.
  virtual bool FlushFile(int32_t Handle);
  // True when Pos is at or beyond the size.
  virtual bool EndOfFile(int32_t Handle, int64_t Pos);
  // Closes a valid handle; an invalid one is ignored.
  virtual void CloseFile(int32_t Handle) = 0;
  // Locks bytes StartPos..EndPos-1: 1 granted, 0 refused, other values an error.
  virtual int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) = 0;
  // Releases such a lock: 1 done, 0 not.
  virtual int32_t UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) = 0;
  virtual bool CreateDir(const std::u16string& DirPath) = 0;
  virtual bool RemoveDir(const std::u16string& DirPath) = 0;
  // Starts enumerating a path pattern. Attr kFaDirectory includes directories
  // (also kFaHidden, kFaSysFile). True when an entry was found; then call
  // FindFileClose when done.
  virtual bool FindFirstFile(const std::u16string& Path, int32_t Attr, TdwFindFileRec& F) = 0;
  virtual bool FindNextFile(TdwFindFileRec& F) = 0;
  virtual void FindFileClose(TdwFindFileRec& F) = 0;
  virtual bool DeleteFile(const std::u16string& FileName) = 0;
  // Removes all content where supported; 0 and nothing done otherwise.
  virtual int32_t Clear();
  virtual bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) = 0;
  // Full path of a name.
  virtual std::u16string ExpandFileName(const std::u16string& FileName);
  // The key of a file, from the open Handle when it is valid, else from
  // FileName. Here the expanded name without regard to case.
  virtual TdwFileKey FileKey(const std::u16string& FileName, int32_t Handle = kInvalidHandle);
  // Makes sure a directory path exists; here nothing is done and true returned.
  virtual bool ForcePath(const std::u16string& DirPath);

  // Files that several programs create on demand and share (lock and move
  // files of a table).
  //
  // Creates FilePath only when nothing of that name exists, writes the Size
  // bytes of Data into it and closes it, never replacing a file another
  // program created meanwhile: 1 created, 0 the name exists already, -1
  // failure (GetLastError tells; a file not written whole is removed). Here:
  // a check, then CreateFile, for files that no other program creates.
  virtual int32_t CreateNewFile(const std::u16string& FilePath, const void* Data, int32_t Size);
  // Whether the file open as Handle is still the one named FilePath: false
  // once it was deleted or replaced by another of the same name. Here true,
  // for files that are never deleted under an open handle.
  virtual bool IsFileAtPath(int32_t Handle, const std::u16string& FilePath);
  // A new file system of the same kind over the same base directory, for a
  // session's own handles beside the shared one (its lock files); null when
  // the kind has none, and the caller makes a plain one.
  virtual std::unique_ptr<TdwFileSystem> NewSibling() const { return nullptr; }

  static bool IsValidHandle(int32_t Handle) { return Handle >= 0; }
  // Below 1000 the platform's text; 1000 "No locking support"; else "Unknown reason".
  std::u16string GetErrorMessage(int32_t ErrorCode);
  // An existing entry that is not a directory.
  virtual bool FileExists(const std::u16string& FileName);
  // An existing directory (a trailing delimiter is ignored).
  bool DirectoryExists(const std::u16string& DirName);
  // Copies Source to Target (or into Target when that is a directory) in
  // chunks of 4096 bytes. True when the whole file was copied.
  bool CopyFile(const std::u16string& Source, const std::u16string& Target);
  // Copies the directory tree SrcDirName of FileSystem to DstDirName here.
  // Raises EInOutError when a directory or file cannot be made or read.
  void CopyFrom(TdwFileSystem& FileSystem, const std::u16string& SrcDirName,
                const std::u16string& DstDirName);
};

// A file system that passes every call on to another one, for wrappers that
// watch or change a few calls and leave the rest as they are. NewSibling is
// not passed on: a wrapper's siblings would be the other one's.
class TdwForwardingFileSystem : public TdwFileSystem {
 public:
  // Real is not owned and must outlive this object.
  explicit TdwForwardingFileSystem(TdwFileSystem& Real) : FReal(Real) {}
  TdwFileSystem& Real() { return FReal; }

  std::u16string BaseDirectory() const override { return FReal.BaseDirectory(); }
  int32_t GetPageSize() override { return FReal.GetPageSize(); }
  void SetPageSize(int32_t PageSize) override { FReal.SetPageSize(PageSize); }
  void SetLastError(int32_t ErrorCode) override { FReal.SetLastError(ErrorCode); }
  void Open() override { FReal.Open(); }
  void Close() override { FReal.Close(); }
  bool SupportsExclusiveFiles() override { return FReal.SupportsExclusiveFiles(); }
  int32_t GetLastError() override { return FReal.GetLastError(); }
  int32_t CreateFile(const std::u16string& FilePath) override { return FReal.CreateFile(FilePath); }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    return FReal.OpenFile(FilePath, Mode);
  }
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override {
    return FReal.FileRead(Handle, Pos, Data, Count);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    return FReal.FileWrite(Handle, Pos, Data, Count);
  }
  int32_t FileReadV(int32_t Handle, int64_t Pos, const TdwReadSlice* Slices,
                    int32_t SliceCount) override {
    return FReal.FileReadV(Handle, Pos, Slices, SliceCount);
  }
  bool ScattersInOneCall() override { return FReal.ScattersInOneCall(); }
  int32_t FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                     int32_t SliceCount) override {
    return FReal.FileWriteV(Handle, Pos, Slices, SliceCount);
  }
  void AdviseSequential(int32_t Handle, int64_t Pos) override {
    FReal.AdviseSequential(Handle, Pos);
  }
  int64_t GetFileSize(int32_t Handle) override { return FReal.GetFileSize(Handle); }
  void SetFileSize(int32_t Handle, int64_t Size) override { FReal.SetFileSize(Handle, Size); }
  bool FlushFile(int32_t Handle) override { return FReal.FlushFile(Handle); }
  bool EndOfFile(int32_t Handle, int64_t Pos) override { return FReal.EndOfFile(Handle, Pos); }
  void CloseFile(int32_t Handle) override { FReal.CloseFile(Handle); }
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override {
    return FReal.LockFile(Handle, StartPos, EndPos, WriteLock);
  }
  int32_t UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override {
    return FReal.UnlockFile(Handle, StartPos, EndPos, WriteLock);
  }
  bool CreateDir(const std::u16string& DirPath) override { return FReal.CreateDir(DirPath); }
  bool RemoveDir(const std::u16string& DirPath) override { return FReal.RemoveDir(DirPath); }
  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TdwFindFileRec& F) override {
    return FReal.FindFirstFile(Path, Attr, F);
  }
  bool FindNextFile(TdwFindFileRec& F) override { return FReal.FindNextFile(F); }
  bool FileExists(const std::u16string& FileName) override { return FReal.FileExists(FileName); }
  void FindFileClose(TdwFindFileRec& F) override { FReal.FindFileClose(F); }
  bool DeleteFile(const std::u16string& FileName) override { return FReal.DeleteFile(FileName); }
  int32_t Clear() override { return FReal.Clear(); }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override {
    return FReal.RenameFile(OldName, NewName);
  }
  std::u16string ExpandFileName(const std::u16string& FileName) override {
    return FReal.ExpandFileName(FileName);
  }
  TdwFileKey FileKey(const std::u16string& FileName, int32_t Handle = kInvalidHandle) override {
    return FReal.FileKey(FileName, Handle);
  }
  bool ForcePath(const std::u16string& DirPath) override { return FReal.ForcePath(DirPath); }
  int32_t CreateNewFile(const std::u16string& FilePath, const void* Data, int32_t Size) override {
    return FReal.CreateNewFile(FilePath, Data, Size);
  }
  bool IsFileAtPath(int32_t Handle, const std::u16string& FilePath) override {
    return FReal.IsFileAtPath(Handle, FilePath);
  }

 protected:
  TdwFileSystem& FReal;
};

// The operating system's files.
class TdwOSFileSystem : public TdwFileSystem {
 public:
  TdwOSFileSystem() = default;
  explicit TdwOSFileSystem(std::u16string BaseDir) : FBaseDirectory(std::move(BaseDir)) {}

  // Stored as given; empty: paths are used as given.
  void SetBaseDirectory(const std::u16string& Value) { FBaseDirectory = Value; }
  std::u16string BaseDirectory() const override { return FBaseDirectory; }
  std::unique_ptr<TdwFileSystem> NewSibling() const override {
    return std::make_unique<TdwOSFileSystem>(FBaseDirectory);
  }

  // 8192; SetPageSize is ignored.
  int32_t GetPageSize() override;
  void SetPageSize(int32_t PageSize) override;
  void SetLastError(int32_t ErrorCode) override;
  int32_t GetLastError() override;
  bool SupportsExclusiveFiles() override;

  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override;
  // Return 0 when Pos is negative, the count otherwise, -1 on failure.
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  // One vectored read of the system. Subclasses read slice by slice through
  // their FileRead unless they override FileReadV themselves.
  int32_t FileReadV(int32_t Handle, int64_t Pos, const TdwReadSlice* Slices,
                    int32_t SliceCount) override;
  // Where the system scatters in one call, and for this class itself only.
  bool ScattersInOneCall() override;
  // One vectored write of the system, under the same rule as FileReadV.
  int32_t FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                     int32_t SliceCount) override;
  void AdviseSequential(int32_t Handle, int64_t Pos) override;
  // Raises Exception "Windows cannot determine file size (%d)." on failure.
  int64_t GetFileSize(int32_t Handle) override;
  // Raises EInOutError "Cannot set end of of file" when cutting fails.
  void SetFileSize(int32_t Handle, int64_t Size) override;
  bool FlushFile(int32_t Handle) override;
  void CloseFile(int32_t Handle) override;
  // The range is taken from the low 32 bits of both positions; every lock is
  // exclusive, whatever WriteLock says. An empty range is refused.
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  int32_t UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  bool CreateDir(const std::u16string& DirPath) override;
  bool RemoveDir(const std::u16string& DirPath) override;
  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TdwFindFileRec& F) override;
  // One look-up of the name, where a search would also look at the folder
  // of a missing file.
  bool FileExists(const std::u16string& FileName) override;
  bool FindNextFile(TdwFindFileRec& F) override;
  void FindFileClose(TdwFindFileRec& F) override;
  bool DeleteFile(const std::u16string& FileName) override;
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  // Resolves against the base directory: an absolute path (leading
  // delimiter, or a drive or share prefix where the platform has them) stays;
  // otherwise one leading "./" is dropped, each leading "../" removes the
  // base's last component, and the rest follows a single delimiter. An empty
  // path gives the base with a trailing delimiter.
  std::u16string ExpandFileName(const std::u16string& FileName) override;
  // The file's volume and file number, so that one file under two names
  // (links, another spelling) is one file. A missing file, or one whose file
  // system reports no file number, is known by its expanded name: compared
  // as the base does where the system's names ignore case, else exactly.
  TdwFileKey FileKey(const std::u16string& FileName, int32_t Handle = kInvalidHandle) override;
  // Creates every missing directory of the path.
  bool ForcePath(const std::u16string& DirPath) override;

  // Files shared with other programs: an exclusive create of the system;
  // identity of the open file against the one at the path (true when the
  // system cannot tell).
  int32_t CreateNewFile(const std::u16string& FilePath, const void* Data, int32_t Size) override;
  bool IsFileAtPath(int32_t Handle, const std::u16string& FilePath) override;

 protected:
  std::u16string FBaseDirectory;
};

enum class TdwSeekOrigin { soBeginning, soCurrent, soEnd };

// A stream over one file of a file system (the table's lock file).
// Destroying it closes a valid handle.
class TdwFileSystemStream {
 public:
  // Mode kModeCreate creates the file, any other Mode opens it. Raises
  // EdwFileAlreadyExistsError / EFCreateError "Cannot create file "%s". %s",
  // EdwFileNotFoundError / EFOpenError "Cannot open file "%s". %s".
  TdwFileSystemStream(const std::u16string& FileName, int32_t Mode, TdwFileSystem* FileSystem);
  // Wraps a handle that is already open; the stream closes it.
  static std::unique_ptr<TdwFileSystemStream> CreateFromHandle(int32_t Handle,
                                                               TdwFileSystem* FileSystem);
  virtual ~TdwFileSystemStream();
  TdwFileSystemStream(const TdwFileSystemStream&) = delete;
  TdwFileSystemStream& operator=(const TdwFileSystemStream&) = delete;

  // At the position, which advances by the count transferred (-1: nothing).
  int32_t Read(void* Buffer, int32_t Count);
  int32_t Write(const void* Buffer, int32_t Count);
  // Raise EStreamError unless all Count bytes move.
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
  // The new position; soEnd counts from GetFileSize.
  int64_t Seek(int64_t Offset, TdwSeekOrigin Origin);
  int64_t Position() const { return FPosition; }
  void SetPosition(int64_t Value) { FPosition = Value; }
  int64_t Size();
  // Cuts the file (never extends it).
  void SetSize(int64_t Value);

  // True when granted, false when refused; raises EStreamError "Cannot lock
  // storage "%s"; error code = %d" on any other result.
  bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite);
  bool UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite);
  // True when another handle holds a lock on any byte of the range (also one
  // of this process).
  bool IsRangeLocked(int64_t StartPos, int64_t Length);

  int32_t Handle() const { return FHandle; }
  const std::u16string& FileName() const { return FFileName; }
  TdwFileSystem* FileSystem() const { return FFileSystem; }

 protected:
  TdwFileSystemStream(int32_t Handle, TdwFileSystem* FileSystem);

  std::u16string FFileName;
  int32_t FHandle = kInvalidHandle;
  int64_t FPosition = 0;
  TdwFileSystem* FFileSystem = nullptr;  // not owned
};

// StreamError values of TTdbStream.
constexpr int16_t kStreamOk = 0;
constexpr int16_t kStreamOpenFailed = 1;
constexpr int16_t kStreamShortRead = 2;
constexpr int16_t kStreamWriteFailed = 3;  // also create, cut, delete
constexpr int16_t kStreamLockError = 6;
constexpr int16_t kStreamLockViolation = 9;  // also: whole-file lock not obtained

enum TTdbLowFileRight : uint8_t {
  lfrReadUser = 0x01,
  lfrWriteUser = 0x02,
  lfrReadGroup = 0x04,
  lfrWriteGroup = 0x08,
  lfrReadOthers = 0x10,
  lfrWriteOthers = 0x20,
};
using TTdbLowFileRights = uint8_t;  // a set of TTdbLowFileRight

// An engine stream that reports failures as small numbers: every operation
// that can fail sets FError and returns its negation (0 success). Never
// raises for I/O failures.
class TTdbStream {
 public:
  TTdbStream() = default;
  virtual ~TTdbStream() = default;
  TTdbStream(const TTdbStream&) = delete;
  TTdbStream& operator=(const TTdbStream&) = delete;

  int16_t StreamError() const { return FError; }
  // Cipher for the Encrypted transfers; not owned, null for none.
  void SetEncryption(TTdbEncryption* Value) { FEncryption = Value; }
  TTdbEncryption* Encryption() const { return FEncryption; }

  virtual int16_t Reset(const std::u16string& Name, int32_t Access) = 0;
  virtual int16_t Rewrite(const std::u16string& Name, int32_t Access, TTdbLowFileRights Rights) = 0;
  // N bytes at Ab into V; deciphered in place as one unit when Encrypted.
  virtual int16_t ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) = 0;
  // N bytes of V at Ab; enciphered on the way when Encrypted (V stays plain).
  virtual int16_t WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) = 0;
  // Writes without encipherment.
  virtual int16_t TestNBytes(int64_t Ab, int32_t N, const void* V) = 0;
  // The size, or the negated error.
  virtual int64_t Size() = 0;
  virtual int16_t Cut(int64_t Pos) = 0;
  virtual int16_t Erase() = 0;
  virtual void Close() = 0;
  // Nested whole-file lock: 1 when held (also nested), else the negated error.
  virtual int16_t Lock() = 0;
  virtual void Unlock() = 0;
  virtual bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite) = 0;
  virtual bool UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) = 0;
  virtual bool IsRangeLocked(int64_t StartPos, int64_t Length) = 0;

 protected:
  int16_t Fail(int16_t Error) {
    FError = Error;
    return static_cast<int16_t>(-Error);
  }

  int16_t FError = 0;
  TTdbEncryption* FEncryption = nullptr;  // not owned
  std::vector<uint8_t> FEncryptBuffer;
};

// TTdbStream over a file of a file system (move file, transaction log). A
// closed handle is reopened with the stored name and mode by the next read,
// write, size or cut.
class TdwFileSystemTdbStream : public TTdbStream {
 public:
  explicit TdwFileSystemTdbStream(TdwFileSystem* FileSystem);
  ~TdwFileSystemTdbStream() override;

  // Stores name and mode and opens (error 1).
  int16_t Reset(const std::u16string& Name, int32_t Access) override;
  // Stores them, creates the file (error 3), closes and reopens it with the
  // stored mode (error 1). Rights are not used by the OS file system.
  int16_t Rewrite(const std::u16string& Name, int32_t Access, TTdbLowFileRights Rights) override;
  // A short read is error 2 and closes the handle (error 9 on a lock violation).
  int16_t ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) override;
  // A short write is error 3 and closes the handle (error 9 on a lock violation).
  int16_t WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) override;
  int16_t TestNBytes(int64_t Ab, int32_t N, const void* V) override;
  int64_t Size() override;
  int16_t Cut(int64_t Pos) override;
  int16_t Erase() override;
  // Closes the handle and clears the error.
  void Close() override;
  // Byte 0, tried up to 1000 times with 100..199 ms pauses: error 6 when the
  // lock call fails, error 9 after the last refusal.
  int16_t Lock() override;
  void Unlock() override;
  // A lock call error is answered false.
  bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite) override;
  bool UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) override;
  bool IsRangeLocked(int64_t StartPos, int64_t Length) override;

  int32_t Handle() const { return FHandle; }
  bool IsOpen() const { return FHandle >= 0; }
  const std::u16string& FileName() const { return FFileName; }
  int32_t FileMode() const { return FFileMode; }
  int32_t LockCount() const { return FLockCount; }

  // Tries and pause of Lock; tests shorten them.
  int32_t FLockTries = 1000;
  uint32_t FLockPauseMinMs = 100;
  uint32_t FLockPauseSpanMs = 100;

 protected:
  // Opens with the stored name and mode when closed; false (error 1) when that fails.
  bool EnsureOpen();
  int16_t WriteRaw(int64_t Ab, int32_t N, const void* V);

  TdwFileSystem* FFileSystem = nullptr;  // not owned
  int32_t FHandle = kInvalidHandle;
  std::u16string FFileName;
  int32_t FFileMode = 0;
  int32_t FLockCount = 0;
};

// A read-buffered file stream over the OS files (text import). Reads are
// served from a buffer of BufferSizeKB KiB; writes go through unbuffered.
class TdwBufferedFileStream {
 public:
  // A Mode whose high byte is 0xFF creates the file, any other opens it (low
  // byte as OpenMode). Raises EFCreateError "Cannot create file stream %s:
  // %s." / EFOpenError "Cannot open file stream %s: %s.".
  TdwBufferedFileStream(const std::u16string& AFileName, int32_t Mode, int32_t BufferSizeKB);
  ~TdwBufferedFileStream();
  TdwBufferedFileStream(const TdwBufferedFileStream&) = delete;
  TdwBufferedFileStream& operator=(const TdwBufferedFileStream&) = delete;

  // Up to Count bytes; fewer at the end of the file.
  int32_t Read(void* Buffer, int32_t Count);
  // Writes at the position; 0 on failure.
  int32_t Write(const void* Buffer, int32_t Count);
  // The new position, -1 when it would lie before the start or beyond 2 GiB.
  int32_t Seek(int32_t Offset, TdwSeekOrigin Origin);
  int32_t Position() const { return FPosition; }
  const std::u16string& FileName() const { return FFileName; }

 private:
  std::u16string FFileName;
  int32_t FFileHandle = kInvalidHandle;
  std::vector<uint8_t> FBuffer;
  int32_t FBufferPosition = 0;  // next byte to serve from FBuffer
  int32_t FPosition = 0;        // stream position
  int32_t FBufferEnd = 0;       // bytes valid in FBuffer
};

// Creates the directory Path and every missing parent (OS files). A path
// shorter than three characters (after dropping a trailing delimiter) or an
// existing directory is accepted as it is. False when creating one fails.
bool CreatePathDirectories(const std::u16string& Path);

// Deletes the files of the directory Path (OS files) and, with Recurse, its
// subdirectories whose names do not begin with "." with everything in them;
// Path itself stays. A symbolic link is removed, never followed. Refuses
// (false, nothing deleted) a relative or empty path, a root ("/", "\", a bare
// drive) and anything that is not an existing directory. Raises Exception
// "Cannot delete file "%s"." / "Cannot remove directory "%s".".
bool DeleteDirectoryContents(const std::u16string& Path, bool Recurse);

// Recursive in-process lock. The reader/writer flag is accepted and ignored:
// every holder is exclusive.
class TdwCriticalSection {
 public:
  void Enter(bool ForWriting = true);
  bool TryEnter(bool ForWriting = true);
  void Leave(bool ForWriting = true);

 private:
  std::recursive_mutex FMutex;
};

}  // namespace tdb
