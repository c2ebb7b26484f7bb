/*
 * Puts Win32 file calls behind plain int32 handles and a per-thread error code. Handles travel as
 * int32 values converted with HandleToLong and LongToHandle. Every failing call stores its system
 * error where LastFileError reads it, so callers check the return value first and then ask for the
 * code. Reads and writes name their offset in an OVERLAPPED structure instead of moving a file
 * pointer. Folder searches return FileSearch objects whose Next yields one entry per call.
 */
#include <windows.h>

// Our operations carry the plain names that <windows.h> maps to macros.
#undef CreateFile
#undef DeleteFile
#undef CreateDirectory
#undef RemoveDirectory
#undef SetFileAttributes
#undef CreateSymbolicLink

#include <algorithm>
#include <memory>
#include <string>

#include "platform/Files.h"

namespace plat {

namespace {

// thread_local keeps one thread's failure from overwriting the code another thread is about to
// read.
thread_local int32_t tLastError = 0;

void Fail() { tLastError = static_cast<int32_t>(::GetLastError()); }

const wchar_t* W(const std::u16string& S) { return reinterpret_cast<const wchar_t*>(S.c_str()); }

// Reverses HandleToLong: the int32 handed to callers is the handle itself, not an index into a
// table.
HANDLE H(int32_t Handle) { return LongToHandle(Handle); }

int32_t FromHandle(HANDLE Handle) {
  // Failure becomes -1 with the error recorded, which is the value every open in this file
  // returns.
  if (Handle == INVALID_HANDLE_VALUE) {
    Fail();
    return -1;
  }
  return HandleToLong(Handle);
}

uint32_t PackFileTime(const FILETIME& Ft) {
  // A time that cannot be converted is packed as the earliest value PackDateTime allows.
  SYSTEMTIME utc{}, local{};
  // The time-zone rules of that date, not of today.
  if (!FileTimeToSystemTime(&Ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return PackDateTime(1980, 1, 1, 0, 0, 0);
  return PackDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                      local.wSecond);
}

}  // namespace

int32_t LastFileError() { return tLastError; }
void SetLastFileError(int32_t Code) { tLastError = Code; }

std::u16string FileErrorText(int32_t Code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(Code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::u16string text;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates buf, which LocalFree releases below.
  if (n > 0 && buf) text.assign(reinterpret_cast<const char16_t*>(buf), n);
  if (buf) LocalFree(buf);
  // System messages end in a line break; it is trimmed so the text can be embedded in other
  // messages.
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' '))
    text.pop_back();
  if (text.empty()) {
    const std::string s = "Unknown error " + std::to_string(Code) + ".";
    text.assign(s.begin(), s.end());
  }
  return text;
}

// CREATE_ALWAYS creates a missing file and truncates an existing one to zero length.
int32_t CreateFile(const std::u16string& Path) {
  // Share mode 0: a file that another handle has open fails with a sharing
  // violation before it is truncated.
  return FromHandle(CreateFileW(W(Path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
}

// OPEN_EXISTING makes a missing file fail rather than be created.
int32_t OpenFile(const std::u16string& Path, FileAccess Access, FileShare Share) {
  DWORD access = 0;
  switch (Access) {
    case FileAccess::Read:
      access = GENERIC_READ;
      break;
    case FileAccess::Write:
      access = GENERIC_WRITE;
      break;
    case FileAccess::ReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  DWORD share = 0;
  // FileShare names what others are denied, while Win32 names what they are allowed: DenyWrite
  // lets other handles read only.
  switch (Share) {
    case FileShare::Exclusive:
      share = 0;
      break;
    case FileShare::DenyWrite:
      share = FILE_SHARE_READ;
      break;
    case FileShare::DenyRead:
      share = FILE_SHARE_WRITE;
      break;
    case FileShare::DenyNone:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
  }
  return FromHandle(
      CreateFileW(W(Path), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Loops until Count bytes are read or the end of the file is reached, and returns the number read,
// which is short only at the end. An OVERLAPPED offset places each read without using the handle's
// file pointer.
int64_t ReadAt(int32_t Handle, int64_t Pos, void* Data, int64_t Count) {
  if (Pos < 0 || Count < 0) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  auto* p = static_cast<char*>(Data);
  int64_t done = 0;
  while (done < Count) {
    const uint64_t at = static_cast<uint64_t>(Pos + done);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    // ReadFile takes a 32-bit count, so each call asks for at most 1 GiB; a 3 GiB request takes
    // three calls.
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(Count - done, 0x40000000));
    DWORD got = 0;
    if (!ReadFile(H(Handle), p + done, want, &got, &ov)) {
      // A read that starts at or past the end fails with ERROR_HANDLE_EOF; that counts as end of
      // file, not as an error.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      Fail();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Fills the slices in order from consecutive offsets and returns the total. A short slice ends the
// read, and any failure returns -1 even after earlier slices were filled.
int64_t ReadAtV(int32_t Handle, int64_t Pos, const IoSlice* Slices, int32_t SliceCount) {
  if (Pos < 0 || SliceCount < 0 || (SliceCount > 0 && !Slices)) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  // Scatter reads of Win32 need unbuffered handles; one positioned read per slice.
  int64_t done = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    if (Slices[i].Count < 0) {
      tLastError = kErrInvalidParameter;
      return -1;
    }
    const int64_t n = ReadAt(Handle, Pos + done, Slices[i].Data, Slices[i].Count);
    if (n < 0) return -1;
    done += n;
    // Example: slices of 100 and 50 bytes at 60 bytes before the end give 60, and the second slice
    // is never read.
    if (n < Slices[i].Count) break;  // end of the file
  }
  return done;
}

// Tells callers that ReadAtV issues several system reads, so it is not atomic.
bool ReadAtVInOneCall() { return false; }

bool AdviseSequential(int32_t, int64_t, int64_t) {
  // Only the open flag FILE_FLAG_SEQUENTIAL_SCAN says this on Windows.
  return false;
}

// Unlike ReadAt, a failure after some bytes are written returns that count, with the error still
// recorded, so callers can see how much landed.
int64_t WriteAt(int32_t Handle, int64_t Pos, const void* Data, int64_t Count) {
  if (Pos < 0 || Count < 0) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  const auto* p = static_cast<const char*>(Data);
  int64_t done = 0;
  while (done < Count) {
    const uint64_t at = static_cast<uint64_t>(Pos + done);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(Count - done, 0x40000000));
    DWORD put = 0;
    if (!WriteFile(H(Handle), p + done, want, &put, &ov)) {
      Fail();
      return done > 0 ? done : -1;
    }
    if (put == 0) break;
    done += put;
  }
  return done;
}

// Every slice count is checked before anything is written, so bad input leaves the file untouched.
int64_t WriteAtV(int32_t Handle, int64_t Pos, const IoSlice* Slices, int32_t SliceCount) {
  if (Pos < 0 || SliceCount < 0 || (SliceCount > 0 && !Slices)) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  for (int32_t i = 0; i < SliceCount; ++i)
    if (Slices[i].Count < 0) {
      tLastError = kErrInvalidParameter;
      return -1;
    }
  // Gather writes of Win32 need unbuffered handles; one positioned write per slice.
  int64_t done = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    const int64_t n = WriteAt(Handle, Pos + done, Slices[i].Data, Slices[i].Count);
    // Partial progress is returned as a count, not as -1.
    if (n < 0) return done > 0 ? done : -1;
    done += n;
    if (n < Slices[i].Count) break;
  }
  return done;
}

int64_t FileSize(int32_t Handle) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(H(Handle), &size)) {
    Fail();
    return -1;
  }
  return size.QuadPart;
}

// Moves the end of the file to Size, which truncates or extends it without using the file pointer.
bool SetFileEnd(int32_t Handle, int64_t Size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = Size;
  if (!SetFileInformationByHandle(H(Handle), FileEndOfFileInfo, &info, sizeof(info))) {
    Fail();
    return false;
  }
  return true;
}

bool FlushFile(int32_t Handle) {
  if (!FlushFileBuffers(H(Handle))) {
    Fail();
    return false;
  }
  return true;
}

bool CloseFile(int32_t Handle) {
  // A negative handle is rejected without a system call; any failure reports kErrInvalidHandle,
  // not the system's code.
  if (Handle < 0 || !CloseHandle(H(Handle))) {
    tLastError = kErrInvalidHandle;
    return false;
  }
  return true;
}

// Returns 1 when the range is locked, 0 when another handle already holds part of it, and -1 for
// any other failure. The 64-bit start and length are split into low and high DWORD halves.
int LockRange(int32_t Handle, uint64_t Start, uint64_t Length) {
  if (Length == 0) {
    tLastError = kErrInvalidParameter;
    return -1;
  }
  if (::LockFile(H(Handle), static_cast<DWORD>(Start), static_cast<DWORD>(Start >> 32),
                 static_cast<DWORD>(Length), static_cast<DWORD>(Length >> 32)))
    return 1;
  const DWORD e = ::GetLastError();
  tLastError = static_cast<int32_t>(e);
  return e == ERROR_LOCK_VIOLATION ? 0 : -1;
}

bool UnlockRange(int32_t Handle, uint64_t Start, uint64_t Length) {
  if (!::UnlockFile(H(Handle), static_cast<DWORD>(Start), static_cast<DWORD>(Start >> 32),
                    static_cast<DWORD>(Length), static_cast<DWORD>(Length >> 32))) {
    Fail();
    return false;
  }
  return true;
}

namespace {
// Device is the volume serial and Inode the 64-bit file index, which together tell whether two
// paths or handles name the same file.
bool IdentityOf(HANDLE Handle, FileIdentity& Out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(Handle, &info)) {
    Fail();
    return false;
  }
  Out.Device = info.dwVolumeSerialNumber;
  Out.Inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  Out.LinkCount = info.nNumberOfLinks;
  // A file deleted while open keeps its last link until the final handle
  // closes; it is gone for everyone else already.
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(Handle, FileStandardInfo, &standard, sizeof(standard)) &&
      standard.DeletePending)
    Out.LinkCount = 0;
  return true;
}
}  // namespace

bool HandleIdentity(int32_t Handle, FileIdentity& Out) { return IdentityOf(H(Handle), Out); }

bool PathIdentity(const std::u16string& Path, FileIdentity& Out) {
  // Access 0 with backup semantics opens folders as well as files, and full sharing keeps the
  // probe from blocking others.
  const HANDLE h = CreateFileW(W(Path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Fail();
    return false;
  }
  const bool ok = IdentityOf(h, Out);
  CloseHandle(h);
  return ok;
}

bool FileNamesIgnoreCase() { return true; }

bool DeleteFile(const std::u16string& Path) {
  if (!DeleteFileW(W(Path))) {
    Fail();
    return false;
  }
  return true;
}

bool RenameFile(const std::u16string& OldPath, const std::u16string& NewPath) {
  if (!MoveFileW(W(OldPath), W(NewPath))) {
    Fail();
    return false;
  }
  return true;
}

bool CreateDirectory(const std::u16string& Path) {
  if (!CreateDirectoryW(W(Path), nullptr)) {
    Fail();
    return false;
  }
  return true;
}

bool RemoveDirectory(const std::u16string& Path) {
  if (!RemoveDirectoryW(W(Path))) {
    Fail();
    return false;
  }
  return true;
}

bool CreateSymbolicLink(const std::u16string& Target, const std::u16string& Link, bool Directory) {
  // Windows takes only backslashes in a link's target.
  std::u16string target = Target;
  std::replace(target.begin(), target.end(), u'/', u'\\');
  const DWORD flags =
      (Directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(W(Link), W(target), flags)) {
    Fail();
    return false;
  }
  return true;
}

// For a link, opening follows it, so the target's attributes come back with
// FILE_ATTRIBUTE_REPARSE_POINT added; when the target cannot be opened, the link's own attributes
// come back. On failure INVALID_FILE_ATTRIBUTES is returned and the error recorded.
uint32_t FileAttributes(const std::u16string& Path) {
  const DWORD a = GetFileAttributesW(W(Path));
  if (a == INVALID_FILE_ATTRIBUTES) {
    Fail();
    return a;
  }
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return a;
  // A link reports what it points to; a dangling one reports itself.
  const HANDLE h = CreateFileW(W(Path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return a;
  FILE_BASIC_INFO target{};
  const bool ok = GetFileInformationByHandleEx(h, FileBasicInfo, &target, sizeof(target));
  CloseHandle(h);
  return ok ? (target.FileAttributes | FILE_ATTRIBUTE_REPARSE_POINT) : a;
}

// Restores the previous error code, so a probe does not replace the error a caller is about to
// report.
uint32_t PeekFileAttributes(const std::u16string& Path) {
  const int32_t before = LastFileError();
  const uint32_t a = FileAttributes(Path);
  SetLastFileError(before);
  return a;
}

bool SetFileAttributes(const std::u16string& Path, uint32_t Attributes) {
  // 0 becomes FILE_ATTRIBUTE_NORMAL, the value Win32 uses for a file with no other attributes.
  if (!SetFileAttributesW(W(Path), Attributes == 0 ? FILE_ATTRIBUTE_NORMAL : Attributes)) {
    Fail();
    return false;
  }
  return true;
}

std::u16string TempPath() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // A failed call, or a path longer than the buffer (n > MAX_PATH), falls back to a fixed folder.
  if (n == 0 || n > MAX_PATH) return u"C:\\Windows\\Temp\\";
  return std::u16string(reinterpret_cast<const char16_t*>(buf), n);
}

char16_t PathSeparator() { return u'\\'; }

std::u16string FullPathName(const std::u16string& Path) {
  // The first call returns the needed size including the terminator; the second returns the length
  // without it.
  const DWORD n = GetFullPathNameW(W(Path), 0, nullptr, nullptr);
  if (n == 0) return Path;
  std::wstring buf(n, L'\0');
  const DWORD m = GetFullPathNameW(W(Path), n, buf.data(), nullptr);
  // m >= n means the result no longer fits, for example after the current folder changed between
  // calls; the input is then returned unchanged.
  if (m == 0 || m >= n) return Path;
  return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), m);
}

// Packs the FAT date in the high 16 bits (years since 1980 in bits 9 to 15, month in 5 to 8, day
// in 0 to 4) and the time in the low 16 bits (hour in 11 to 15, minute in 5 to 10, seconds halved
// in 0 to 4). Second 59 is stored as 29.
uint32_t PackDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  if (Year < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  // Seven bits hold year offsets 0 to 127, so later years are clamped to 2107.
  if (Year > 2107) Year = 2107;
  const uint32_t date = static_cast<uint32_t>((Year - 1980) << 9 | Month << 5 | Day);
  const uint32_t time = static_cast<uint32_t>(Hour << 11 | Minute << 5 | Second / 2);
  return date << 16 | time;
}

namespace {

// A drive or share root: FindFirstFileW lists below a root but never finds
// the root itself.
class RootSearch : public FileSearch {
 public:
  // Yields exactly one entry, the root, then fails with ERROR_NO_MORE_FILES as a real search
  // would.
  RootSearch(std::u16string Name, uint32_t Attributes, uint32_t Time)
      : FName(std::move(Name)), FAttributes(Attributes), FTime(Time) {}
  bool Next(FoundFile& Out) override {
    if (FDone) {
      tLastError = ERROR_NO_MORE_FILES;
      return false;
    }
    FDone = true;
    Out.Name = FName;
    Out.Attributes = FAttributes;
    Out.Size = 0;
    Out.Time = FTime;
    return true;
  }

 private:
  std::u16string FName;
  uint32_t FAttributes;
  uint32_t FTime;
  bool FDone = false;
};

bool IsSeparator(char16_t C) { return C == u'\\' || C == u'/'; }

// "\", "X:" or a share "\\server\share", once trailing separators are gone.
bool IsRoot(const std::u16string& P) {
  if (P.size() == 1 && IsSeparator(P[0])) return true;
  if (P.size() == 2 && P[1] == u':') return true;
  // The shortest share root has five characters, two separators plus one-letter server and share
  // names: "\\a\b". "\\srv\sh" is a root, while "\\srv\sh\x" and "\\\sh" are not.
  if (P.size() < 5 || !IsSeparator(P[0]) || !IsSeparator(P[1])) return false;
  const size_t server = P.find_first_of(u"\\/", 2);
  return server != std::u16string::npos && server > 2 && server + 1 < P.size() &&
         P.find_first_of(u"\\/", server + 1) == std::u16string::npos;
}

// Owns the find handle and closes it on destruction, so the search must be dropped to release it.
class WinSearch : public FileSearch {
 public:
  WinSearch(HANDLE Find, const WIN32_FIND_DATAW& First) : FFind(Find), FData(First) {}
  ~WinSearch() override { FindClose(FFind); }
  bool Next(FoundFile& Out) override {
    if (FPending) {
      FPending = false;
    } else if (!FindNextFileW(FFind, &FData)) {
      Fail();
      return false;
    }
    Out.Name.assign(reinterpret_cast<const char16_t*>(FData.cFileName));
    Out.Attributes = FData.dwFileAttributes;
    // Folders report size 0, and files join the high and low halves into one 64-bit size.
    Out.Size = (FData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? 0
                   : static_cast<int64_t>((static_cast<uint64_t>(FData.nFileSizeHigh) << 32) |
                                          FData.nFileSizeLow);
    Out.Time = PackFileTime(FData.ftLastWriteTime);
    return true;
  }

 private:
  HANDLE FFind;
  WIN32_FIND_DATAW FData;
  // FPending makes the first Next return the entry FindFirstFileW already read before
  // FindNextFileW is called.
  bool FPending = true;  // the entry FindFirstFileW returned
};

}  // namespace

// Returns nullptr with the error recorded when nothing matches or the path cannot be searched.
// Trailing separators are stripped, but never the last character, so "\" survives.
std::unique_ptr<FileSearch> StartFileSearch(const std::u16string& Pattern) {
  // "C:\data\" names the folder, as on POSIX; FindFirstFileW would fail on it.
  std::u16string p = Pattern;
  while (p.size() > 1 && IsSeparator(p.back())) p.pop_back();
  if (IsRoot(p)) {
    // "C:\" reduces to "C:" and is looked up as "C:\", while "\" stays as it is.
    const std::u16string root = IsSeparator(p.back()) ? p : p + u'\\';
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(W(root), GetFileExInfoStandard, &info)) {
      Fail();
      return nullptr;
    }
    return std::make_unique<RootSearch>(root, info.dwFileAttributes,
                                        PackFileTime(info.ftLastWriteTime));
  }
  WIN32_FIND_DATAW data{};
  const HANDLE h = FindFirstFileW(W(p), &data);
  if (h == INVALID_HANDLE_VALUE) {
    Fail();
    return nullptr;
  }
  return std::make_unique<WinSearch>(h, data);
}

}  // namespace plat
