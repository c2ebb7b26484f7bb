#pragma once
// The operating system's files, for the engine's file-system layer.
//
// Handles are 32-bit signed integers, valid when >= 0; every failed open or
// create returns -1. Failures leave a Windows error number as the calling
// thread's last file error (LastFileError), on every platform, so the engine
// compares one set of numbers: 2 not found, 3 path not found, 5 access
// denied, 32 sharing violation, 33 lock violation, 183 already exists, ...
//
// Sharing. On Windows the share flags of the open. On POSIX every handle
// holds a non-blocking open-file-description lock on the one byte at
// kShareLockOffset: a shared open a read lock, an exclusive open a write lock.
// An exclusive open therefore fails while any other handle (of any process)
// has the file open, and shared opens succeed together.
//
// Byte-range locks behave as Windows LockFile on every platform: a lock
// belongs to its handle, conflicts with every other handle's lock (also in the
// same process) and with an overlapping lock of the same handle, is refused at
// once, may lie beyond the end of the file, and dies with its handle or
// process. An unlock must name exactly a range that the handle locked.
//
// Thread safety: every function may be called from any thread; one handle is
// used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// Windows error numbers reported by the file operations.
constexpr int32_t kErrFileNotFound = 2;
constexpr int32_t kErrPathNotFound = 3;
constexpr int32_t kErrTooManyOpenFiles = 4;
constexpr int32_t kErrAccessDenied = 5;
constexpr int32_t kErrInvalidHandle = 6;
constexpr int32_t kErrNotEnoughMemory = 8;
constexpr int32_t kErrNotSameDevice = 17;
constexpr int32_t kErrWriteProtect = 19;
constexpr int32_t kErrGenFailure = 31;
constexpr int32_t kErrSharingViolation = 32;
constexpr int32_t kErrLockViolation = 33;
constexpr int32_t kErrFileExists = 80;
constexpr int32_t kErrInvalidParameter = 87;
constexpr int32_t kErrDiskFull = 112;
constexpr int32_t kErrDirNotEmpty = 145;
constexpr int32_t kErrNotLocked = 158;
constexpr int32_t kErrAlreadyExists = 183;
constexpr int32_t kErrFilenameTooLong = 206;
constexpr int32_t kErrIoDevice = 1117;

// Last file error of the calling thread (0 after no failure yet).
int32_t LastFileError();
void SetLastFileError(int32_t Code);

// The system's text for a Windows error number, without trailing line break.
std::u16string FileErrorText(int32_t Code);

// Byte that carries the share mode on POSIX: far above any data and any
// lock-protocol range. Every program sharing our files uses the same byte.
constexpr uint64_t kShareLockOffset = 0x4000000000000000ull;

enum class FileAccess { Read, Write, ReadWrite };
enum class FileShare {
  Exclusive,  // no other opener
  DenyWrite,  // others may read
  DenyRead,   // others may write
  DenyNone,   // others may read and write
};

// Creates Path or truncates the existing file, opened for reading and writing
// and unshared. An existing file that another handle has open is left
// untouched (sharing violation).
int32_t CreateFile(const std::u16string& Path);

// Opens an existing file.
int32_t OpenFile(const std::u16string& Path, FileAccess Access, FileShare Share);

// Positioned I/O; the handle keeps no position that callers rely on. Returns
// the count transferred (short at the end of the file), or -1.
int64_t ReadAt(int32_t Handle, int64_t Pos, void* Data, int64_t Count);
int64_t WriteAt(int32_t Handle, int64_t Pos, const void* Data, int64_t Count);

// One buffer of a vectored transfer.
struct IoSlice {
  void* Data = nullptr;
  int64_t Count = 0;
};
// Reads the bytes from Pos on into the slices one after the other, as ReadAt
// into their concatenation would, in as few system calls as the system
// allows: the count read (short only at the end of the file), or -1.
int64_t ReadAtV(int32_t Handle, int64_t Pos, const IoSlice* Slices, int32_t SliceCount);
// True where ReadAtV takes many slices in one system call; false where it
// reads slice by slice (Windows scatters only into unbuffered handles), so
// that a caller may prefer one read and a copy.
bool ReadAtVInOneCall();
// Writes the slices one after the other from Pos on, as WriteAt of their
// concatenation would, in as few system calls as the system allows (the
// slices are only read): the count written, or -1 when nothing was.
int64_t WriteAtV(int32_t Handle, int64_t Pos, const IoSlice* Slices, int32_t SliceCount);

// Tells the system that Length bytes from Pos (0: to the end) will be read
// in order, so that it reads ahead generously. Only a hint: false when it is
// not taken, which callers may ignore.
bool AdviseSequential(int32_t Handle, int64_t Pos, int64_t Length);

// Size in bytes, or -1.
int64_t FileSize(int32_t Handle);
// Sets the end of the file at Size (shortens or extends).
bool SetFileEnd(int32_t Handle, int64_t Size);
// Forces written data to the disk.
bool FlushFile(int32_t Handle);
// Closes the handle and releases its locks. False for an invalid handle.
bool CloseFile(int32_t Handle);

// Locks Length bytes from Start for this handle: 1 granted, 0 refused (last
// error 33), -1 failure (for example an invalid handle).
int LockRange(int32_t Handle, uint64_t Start, uint64_t Length);
// Releases exactly a range this handle locked. False otherwise (last error 158).
bool UnlockRange(int32_t Handle, uint64_t Start, uint64_t Length);

// Identity of an open file or a path: another file, or the same file deleted
// (LinkCount 0) or replaced, compares different.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;  // Windows: the file index
  uint32_t LinkCount = 0;
  bool operator==(const FileIdentity&) const = default;
  // Same file object, whatever its link count.
  bool SameFile(const FileIdentity& O) const { return Device == O.Device && Inode == O.Inode; }
};
bool HandleIdentity(int32_t Handle, FileIdentity& Out);
bool PathIdentity(const std::u16string& Path, FileIdentity& Out);
// True where the system's file names ignore case (Windows): there a file is
// known by its name compared without regard to case. Elsewhere names that
// differ in case are different files.
bool FileNamesIgnoreCase();

// Windows attribute bits.
constexpr uint32_t kFileAttrReadOnly = 0x01;
constexpr uint32_t kFileAttrHidden = 0x02;
constexpr uint32_t kFileAttrSystem = 0x04;
constexpr uint32_t kFileAttrDirectory = 0x10;
constexpr uint32_t kFileAttrArchive = 0x20;
constexpr uint32_t kFileAttrReparsePoint = 0x400;  // a symbolic link or junction
constexpr uint32_t kFileAttrInvalid = 0xFFFFFFFFu;

bool DeleteFile(const std::u16string& Path);
// Renames or moves; fails when NewPath exists.
bool RenameFile(const std::u16string& OldPath, const std::u16string& NewPath);
bool CreateDirectory(const std::u16string& Path);  // 183 when it exists
bool RemoveDirectory(const std::u16string& Path);  // only an empty directory
// Creates a symbolic link at Link that points to Target (as given: relative
// targets resolve against the link's folder). Directory says that the target
// is a folder (Windows keeps two kinds of link). Windows needs developer mode
// or the privilege to create links: false and last error 1314 otherwise.
bool CreateSymbolicLink(const std::u16string& Target, const std::u16string& Link, bool Directory);
// kFileAttrInvalid when the path does not exist. A symbolic link reports
// kFileAttrReparsePoint plus what it points to.
uint32_t FileAttributes(const std::u16string& Path);
// The same, but the last error is left as it was: a missing path costs no
// look at its folder.
uint32_t PeekFileAttributes(const std::u16string& Path);
// Only the read-only bit is applied on POSIX (the owner's write permission).
bool SetFileAttributes(const std::u16string& Path, uint32_t Attributes);
// The folder for temporary files, with a trailing separator.
std::u16string TempPath();
// The path separator: u'\\' on Windows, u'/' on POSIX.
char16_t PathSeparator();
// Path made absolute against the current directory (no link is resolved).
std::u16string FullPathName(const std::u16string& Path);

// One entry of an enumeration.
struct FoundFile {
  std::u16string Name;  // without path
  uint32_t Attributes = 0;
  int64_t Size = 0;
  uint32_t Time = 0;  // local last-write time, packed date-time (date high, time low)
};

// Enumeration of a path pattern: a folder and a last part that may hold the
// wildcards * and ? ("*.*" matches every name). A last part without wildcards
// finds that one entry, also a directory. "." and ".." are reported where the
// system has them; callers skip them.
class FileSearch {
 public:
  virtual ~FileSearch() = default;
  // The next entry; false at the end.
  virtual bool Next(FoundFile& Out) = 0;
};
// Null (last error 2 or 3) when nothing can be listed.
std::unique_ptr<FileSearch> StartFileSearch(const std::u16string& Pattern);

// Packs a local date and time into the enumeration's 32-bit form; years
// before 1980 give 1980-01-01 00:00:00.
uint32_t PackDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second);

}  // namespace plat
