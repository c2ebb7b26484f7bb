/*
 * Gives the storage engine a file layer it can swap out: paths, handles, positioned reads and
 * writes, range locks and directory searches. TdwFileSystem supplies defaults built only on its
 * own virtual primitives, and TdwOSFileSystem maps those primitives onto platform calls after
 * expanding each path against its base directory. Streams sit on top of a file system and a
 * handle. TdwFileSystemStream raises exceptions; TdwFileSystemTdbStream returns error codes, opens
 * its file lazily, deciphers and enciphers units through a cipher object, and counts nested locks.
 * TdwBufferedFileStream reads through its own buffer straight from the platform, and the directory
 * helpers create path chains and empty directory trees.
 */
#include "engine/storage/dwFileSystem.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwCrypt.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/LockSupport.h"

namespace tdb {

namespace {

// '/' is accepted on every platform as well as the platform's own separator, so "a/b" is split the
// same way where the separator is a backslash.
bool IsDelimiter(char16_t C) { return C == u'/' || C == plat::PathSeparator(); }

// Drive and share prefixes exist only where the separator is a backslash.
bool HasDrivePrefix(const std::u16string& P) {
  // Example on a backslash platform: "c:x" is true and "1:" is false. Where the separator is '/',
  // this is always false.
  return plat::PathSeparator() == u'\\' && P.size() >= 2 && P[1] == u':' &&
         ((P[0] >= u'A' && P[0] <= u'Z') || (P[0] >= u'a' && P[0] <= u'z'));
}

// Only the drive letter and colon are tested, so "C:data" counts as absolute, the same as "\data"
// or "/data".
bool IsAbsolute(const std::u16string& P) {
  return (!P.empty() && IsDelimiter(P[0])) || HasDrivePrefix(P);
}

// At least one character is kept, so "/" stays "/", "//" becomes "/" and "a//" becomes "a". An
// empty text stays empty.
std::u16string WithoutTrailingDelimiters(std::u16string P) {
  while (P.size() > 1 && IsDelimiter(P.back())) P.pop_back();
  return P;
}

// Dir joined with Name by one delimiter, of the kind Dir already uses.
std::u16string JoinPath(const std::u16string& Dir, const std::u16string& Name) {
  // An empty Dir gives Name unchanged, not "/Name".
  if (Dir.empty()) return Name;
  if (IsDelimiter(Dir.back())) return Dir + Name;
  // Both separators are searched on every platform. "C:/data" with "x" gives "C:/data/x", and
  // "data" (no separator at all) uses the platform separator.
  const auto pos = Dir.find_last_of(u"/\\");
  const char16_t sep = pos != std::u16string::npos ? Dir[pos] : plat::PathSeparator();
  return Dir + sep + Name;
}

std::u16string ExtractFileName(const std::u16string& P) {
  // On backslash platforms ':' also ends the directory part, so "C:x.db" yields "x.db". A path
  // ending in a separator yields the empty text.
  const auto pos = P.find_last_of(plat::PathSeparator() == u'\\' ? u"/\\:" : u"/");
  return pos == std::u16string::npos ? P : P.substr(pos + 1);
}

plat::FileShare ShareOf(int32_t ShareBits) {
  // Any value other than the three named share constants, combinations included, falls to
  // Exclusive.
  switch (ShareBits) {
    case kShareDenyWrite:
      return plat::FileShare::DenyWrite;
    case kShareDenyRead:
      return plat::FileShare::DenyRead;
    case kShareDenyNone:
      return plat::FileShare::DenyNone;
    default:
      return plat::FileShare::Exclusive;
  }
}

// Opens an OS file with an OpenMode; -1 with last error 87 for a bad mode.
int32_t OpenWithMode(const std::u16string& Path, int32_t Mode, bool ForceExclusive) {
  // The low two bits of Mode are the access (0 read, 1 write, 2 read-write) and bits 4 to 7 are
  // the share. Access 3, a negative Mode or one above 0x4F is refused before the platform is
  // asked.
  const int32_t access = Mode & 3;
  if (Mode < 0 || Mode > 0x4F || access == 3) {
    plat::SetLastFileError(plat::kErrInvalidParameter);
    return kInvalidHandle;
  }
  // ForceExclusive replaces whatever share bits Mode carried.
  const int32_t share = ForceExclusive ? kShareExclusive : (Mode & 0xF0);
  const plat::FileAccess a = access == 0   ? plat::FileAccess::Read
                             : access == 1 ? plat::FileAccess::Write
                                           : plat::FileAccess::ReadWrite;
  return plat::OpenFile(Path, a, ShareOf(share));
}

std::u16string ErrorText(TdwFileSystem& FS, int32_t Code) { return FS.GetErrorMessage(Code); }

}  // namespace

// ---------------------------------------------------------------------------
// TdwFileSystem

std::u16string TdwFileSystem::BaseDirectory() const {
  // The default base directory is the root, a single separator.
  return std::u16string(1, plat::PathSeparator());
}
// The defaults below are no-ops or fixed answers. The base class reports no exclusive files and a
// fixed 8192-byte page size.
int32_t TdwFileSystem::GetPageSize() { return 8192; }
void TdwFileSystem::SetPageSize(int32_t) {}
void TdwFileSystem::SetLastError(int32_t ErrorCode) { plat::SetLastFileError(ErrorCode); }
void TdwFileSystem::Open() {}
void TdwFileSystem::Close() {}
bool TdwFileSystem::SupportsExclusiveFiles() { return false; }
int32_t TdwFileSystem::GetLastError() { return plat::LastFileError(); }
// A position equal to the size counts as the end, so a read there yields nothing.
bool TdwFileSystem::EndOfFile(int32_t Handle, int64_t Pos) { return Pos >= GetFileSize(Handle); }
int32_t TdwFileSystem::Clear() { return 0; }

namespace {
// The slices' total, or -1 when a count is negative or the total exceeds a transfer's range.
template <class Slice>
int64_t SliceTotal(const Slice* Slices, int32_t SliceCount) {
  // A null Slices array is accepted only when SliceCount is zero.
  if (SliceCount < 0 || (SliceCount > 0 && !Slices)) return -1;
  int64_t total = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    if (Slices[i].Count < 0) return -1;
    total += Slices[i].Count;
    // The total is checked after each addition so that it always fits the int32 that FileRead and
    // FileWrite take. Example: two slices of 0x60000000 reach 0xC0000000, which is above
    // INT32_MAX, so -1 is returned. The int64 sum cannot overflow first, because each count is at
    // most INT32_MAX.
    if (total > INT32_MAX) return -1;
  }
  return total;
}
}  // namespace

// Issues one FileRead per non-empty slice at the running offset and returns the bytes read.
// Example: slices of 10 and 20 bytes with 15 bytes left in the file read 10, then 5, then stop,
// giving 15.
int32_t TdwFileSystem::FileReadV(int32_t Handle, int64_t Pos, const TdwReadSlice* Slices,
                                 int32_t SliceCount) {
  if (SliceTotal(Slices, SliceCount) < 0) return -1;
  int32_t done = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    if (Slices[i].Count == 0) continue;
    const int32_t n = FileRead(Handle, Pos + done, Slices[i].Data, Slices[i].Count);
    // A result larger than the request is treated as a failure, so the count returned never
    // exceeds the slices' total.
    if (n < 0 || n > Slices[i].Count) return -1;
    done += n;
    if (n < Slices[i].Count) break;  // end of the file
  }
  return done;
}

// The base FileReadV loops, so it never scatters in one call.
bool TdwFileSystem::ScattersInOneCall() { return false; }

int32_t TdwFileSystem::FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                                  int32_t SliceCount) {
  const int64_t total = SliceTotal(Slices, SliceCount);
  if (total < 0) return -1;
  // A single slice goes straight through without a copy.
  if (SliceCount == 1) return FileWrite(Handle, Pos, Slices[0].Data, Slices[0].Count);
  // Otherwise all slices are joined so the file sees one FileWrite call. With no slices, the total
  // is 0 and FileWrite gets a zero count.
  std::vector<uint8_t> joined(static_cast<size_t>(total));
  size_t at = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    // Zero-count slices are not copied, so their Data may be null.
    if (Slices[i].Count > 0) std::memcpy(joined.data() + at, Slices[i].Data, Slices[i].Count);
    at += static_cast<size_t>(Slices[i].Count);
  }
  return FileWrite(Handle, Pos, joined.data(), static_cast<int32_t>(total));
}

void TdwFileSystem::AdviseSequential(int32_t, int64_t) {}
std::u16string TdwFileSystem::ExpandFileName(const std::u16string& FileName) { return FileName; }
// The base class creates nothing and reports success.
bool TdwFileSystem::ForcePath(const std::u16string&) { return true; }

// The handle is ignored. Names that differ only in the case of ASCII or Latin-1 letters get one
// key, so "data.db" and "DATA.DB" count as the same file.
TdwFileKey TdwFileSystem::FileKey(const std::u16string& FileName, int32_t) {
  // ASCII and Latin-1 letters, as the engine's other file-name comparisons.
  TdwFileKey key;
  key.Name = ExpandFileName(FileName);
  for (char16_t& c : key.Name)
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
      c = static_cast<char16_t>(c - 32);
  return key;
}

std::u16string TdwFileSystem::GetErrorMessage(int32_t ErrorCode) {
  // Codes below 1000 are the platform's. Of the engine's own codes, only kNoLockingSupport has a
  // text of its own.
  if (ErrorCode < 1000) return plat::FileErrorText(ErrorCode);
  if (ErrorCode == kNoLockingSupport) return u"No locking support";
  return u"Unknown reason";
}

bool TdwFileSystem::FileExists(const std::u16string& FileName) {
  TdwFindFileRec f;
  // Attribute 0 asks for plain files. The result also checks the directory bit, whatever the
  // search let through.
  const bool found = FindFirstFile(FileName, 0, f);
  const bool result = found && (f.Attr & kFaDirectory) == 0;
  // The search is closed only when something was found; a failed FindFirstFile leaves nothing open
  // in the OS version.
  if (found) FindFileClose(f);
  return result;
}

bool TdwFileSystem::DirectoryExists(const std::u16string& DirName) {
  TdwFindFileRec f;
  // Trailing delimiters are dropped, so "data/" is searched as "data".
  const bool found = FindFirstFile(WithoutTrailingDelimiters(DirName), kFaDirectory, f);
  const bool result = found && (f.Attr & kFaDirectory) != 0;
  if (found) FindFileClose(f);
  return result;
}

bool TdwFileSystem::CopyFile(const std::u16string& Source, const std::u16string& Target) {
  std::u16string target = Target;
  // A Target that names an existing directory receives the file under the source's own name.
  if (DirectoryExists(Target)) target = JoinPath(Target, ExtractFileName(Source));
  const int32_t src = OpenFile(Source, kOpenRead);
  if (!IsValidHandle(src)) return false;
  const int32_t dst = CreateFile(target);
  if (!IsValidHandle(dst)) {
    CloseFile(src);
    return false;
  }
  constexpr int32_t kChunk = 4096;
  std::vector<uint8_t> buf(kChunk);
  bool result = false;
  int64_t pos = 0;
  for (;;) {
    const int32_t n = FileRead(src, pos, buf.data(), kChunk);
    if (n < 0) break;
    // A zero-byte read writes nothing. Any write shorter than the read ends the copy as a failure.
    if (n > 0 && FileWrite(dst, pos, buf.data(), n) != n) break;
    pos += n;
    // A short chunk is taken as the end of the source. Example: 10000 bytes copy as 4096, 4096 and
    // 1808. A file that is an exact multiple of 4096 ends with one extra read returning 0. A
    // failed copy leaves the partly written target in place.
    if (n < kChunk) {
      result = true;
      break;
    }
  }
  CloseFile(dst);
  CloseFile(src);
  return result;
}

// Reads through FileSystem and writes through this file system, so a tree can move between two
// file systems.
void TdwFileSystem::CopyFrom(TdwFileSystem& FileSystem, const std::u16string& SrcDirName,
                             const std::u16string& DstDirName) {
  const std::u16string dst = WithoutTrailingDelimiters(DstDirName);
  // Only the top target directory may already exist. Subdirectories below it go through CreateDir
  // alone, whose failure throws.
  if (!DirectoryExists(dst) && !CreateDir(dst))
    throw EInOutError(TdbFormat(u"Cannot create directory \"%s\".", {dst}), GetLastError());

  struct Entry {
    std::u16string Name;
    bool IsDir;
  };
  // Entries are collected first, so the search is closed before any recursion or file handle
  // opens.
  std::vector<Entry> entries;
  TdwFindFileRec f;
  // kFaDirectory lets subdirectories into the search as well as files.
  if (FileSystem.FindFirstFile(JoinPath(SrcDirName, u"*"), kFaDirectory, f)) {
    do {
      // "." and ".." would copy the directory itself or its parent.
      if (f.Name == u"." || f.Name == u"..") continue;
      entries.push_back({f.Name, (f.Attr & kFaDirectory) != 0});
    } while (FileSystem.FindNextFile(f));
    FileSystem.FindFileClose(f);
  }

  constexpr int32_t kChunk = 32768;
  // Allocated on the first file and reused for every later one.
  std::vector<uint8_t> buf;
  for (const Entry& e : entries) {
    const std::u16string from = JoinPath(SrcDirName, e.Name);
    const std::u16string to = JoinPath(dst, e.Name);
    if (e.IsDir) {
      if (!CreateDir(to))
        throw EInOutError(TdbFormat(u"Cannot create directory \"%s\".", {to}), GetLastError());
      CopyFrom(FileSystem, from, to);
      continue;
    }
    const int32_t src = FileSystem.OpenFile(from, kOpenRead);
    if (!IsValidHandle(src))
      throw EInOutError(TdbFormat(u"Cannot open source file \"%s\".", {from}),
                        FileSystem.GetLastError());
    const int32_t out = CreateFile(to);
    if (!IsValidHandle(out)) {
      // The error is taken before CloseFile, so the close cannot replace it.
      const int32_t err = GetLastError();
      FileSystem.CloseFile(src);
      throw EInOutError(TdbFormat(u"Cannot create file \"%s\".", {to}), err);
    }
    buf.resize(kChunk);
    int64_t pos = 0;
    for (;;) {
      const int32_t n = FileSystem.FileRead(src, pos, buf.data(), kChunk);
      // A failed transfer must not pass for a finished copy.
      if (n < 0 || (n > 0 && FileWrite(out, pos, buf.data(), n) != n)) {
        const bool readFailed = n < 0;
        // The error number comes from whichever file system failed.
        const int32_t err = readFailed ? FileSystem.GetLastError() : GetLastError();
        CloseFile(out);
        FileSystem.CloseFile(src);
        if (readFailed)
          throw EInOutError(TdbFormat(u"Cannot read source file \"%s\".", {from}), err);
        throw EInOutError(TdbFormat(u"Cannot write file \"%s\".", {to}), err);
      }
      pos += n;
      // The same short-read rule as in CopyFile, in 32 KiB chunks.
      if (n < kChunk) break;
    }
    CloseFile(out);
    FileSystem.CloseFile(src);
  }
}

// ---------------------------------------------------------------------------
// TdwOSFileSystem

int32_t TdwOSFileSystem::GetPageSize() { return 8192; }
void TdwOSFileSystem::SetPageSize(int32_t) {}
void TdwOSFileSystem::SetLastError(int32_t ErrorCode) { plat::SetLastFileError(ErrorCode); }
int32_t TdwOSFileSystem::GetLastError() { return plat::LastFileError(); }
// Paired with FPhysicallyExclusive, which OpenFile honours.
bool TdwOSFileSystem::SupportsExclusiveFiles() { return true; }

// Example: base "/srv/db/" and "../x.db" give "/srv/x.db". "./" is dropped once at the start, and
// each leading "../" removes one component of the base. A ".." later in the name is left as it is.
std::u16string TdwOSFileSystem::ExpandFileName(const std::u16string& FileName) {
  if (FBaseDirectory.empty()) return FileName;
  if (IsAbsolute(FileName)) return FileName;
  const char16_t sep = plat::PathSeparator();
  std::u16string base = FBaseDirectory;
  while (!base.empty() && IsDelimiter(base.back())) base.pop_back();
  // An empty name gives the base directory with one separator, such as "/srv/db/".
  if (FileName.empty()) return base + sep;
  size_t at = 0;
  if (FileName.size() >= 2 && FileName[0] == u'.' && IsDelimiter(FileName[1])) at = 2;
  while (FileName.size() >= at + 3 && FileName[at] == u'.' && FileName[at + 1] == u'.' &&
         IsDelimiter(FileName[at + 2])) {
    at += 3;
    // Going above the root stays at the root.
    const auto pos = base.find_last_of(u"/\\");
    // Example with drives: base "C:\db" and "..\x" give "C:\x". Base "/srv" with "../../x" shrinks
    // to the empty text and yields "/x".
    if (pos != std::u16string::npos && IsDelimiter(base[pos])) base.resize(pos);
  }
  return base + sep + FileName.substr(at);
}

// A file is identified by device and file number, taken from the handle when it is valid and from
// the expanded name otherwise.
TdwFileKey TdwOSFileSystem::FileKey(const std::u16string& FileName, int32_t Handle) {
  // Asking must not disturb the error a caller is about to report.
  const int32_t error = plat::LastFileError();
  plat::FileIdentity id;
  const bool known = IsValidHandle(Handle) ? plat::HandleIdentity(Handle, id)
                                           : plat::PathIdentity(ExpandFileName(FileName), id);
  // Restored whether or not the identity was found.
  plat::SetLastFileError(error);
  // Some network file systems report no file number (zero); two files there
  // would look like one, so such a file is known by its name instead.
  if (!known || id.Inode == 0) {
    // Where file names ignore case, the upper-cased name of the base class is used. Elsewhere the
    // expanded name is taken exactly as it is.
    if (plat::FileNamesIgnoreCase()) return TdwFileSystem::FileKey(FileName, Handle);
    TdwFileKey key;
    key.Name = ExpandFileName(FileName);
    return key;
  }
  TdwFileKey key;
  key.Device = id.Device;
  key.Inode = id.Inode;
  return key;
}

int32_t TdwOSFileSystem::CreateFile(const std::u16string& FilePath) {
  return plat::CreateFile(ExpandFileName(FilePath));
}

int32_t TdwOSFileSystem::OpenFile(const std::u16string& FilePath, int32_t Mode) {
  // Physically exclusive: unshared whatever was asked.
  return OpenWithMode(ExpandFileName(FilePath), Mode, FPhysicallyExclusive);
}

// A negative position reads nothing and is not an error. A negative Count fails with -1, and a
// zero Count returns 0 without calling the platform.
int32_t TdwOSFileSystem::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  if (Pos < 0) return 0;  // the position cannot be reached
  if (Count <= 0) return Count == 0 ? 0 : -1;
  // The result cannot exceed Count, an int32, so the narrowing keeps its value.
  return static_cast<int32_t>(plat::ReadAt(Handle, Pos, Data, Count));
}

int32_t TdwOSFileSystem::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  if (Pos < 0) return 0;
  if (Count <= 0) return Count == 0 ? 0 : -1;
  return static_cast<int32_t>(plat::WriteAt(Handle, Pos, Data, Count));
}

int32_t TdwOSFileSystem::FileReadV(int32_t Handle, int64_t Pos, const TdwReadSlice* Slices,
                                   int32_t SliceCount) {
  // A subclass that filters FileRead (faults, counting, another cipher) must
  // see every read, so only this class itself reads in one call.
  if (typeid(*this) != typeid(TdwOSFileSystem))
    return TdwFileSystem::FileReadV(Handle, Pos, Slices, SliceCount);
  // The same checks as the base class: a negative count, or a total beyond int32, gives -1.
  if (SliceTotal(Slices, SliceCount) < 0) return -1;
  if (Pos < 0) return 0;  // as FileRead: the position cannot be reached
  // The slices keep their order. The platform fills them from consecutive file bytes starting at
  // Pos.
  std::vector<plat::IoSlice> io(static_cast<size_t>(SliceCount));
  for (int32_t i = 0; i < SliceCount; ++i) io[i] = {Slices[i].Data, Slices[i].Count};
  return static_cast<int32_t>(plat::ReadAtV(Handle, Pos, io.data(), SliceCount));
}

// Mirrors the typeid test in FileReadV. A subclass reads slice by slice through the base class, so
// it reports false.
bool TdwOSFileSystem::ScattersInOneCall() {
  return typeid(*this) == typeid(TdwOSFileSystem) && plat::ReadAtVInOneCall();
}

int32_t TdwOSFileSystem::FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                                    int32_t SliceCount) {
  // A subclass that filters FileWrite must see every write.
  if (typeid(*this) != typeid(TdwOSFileSystem))
    return TdwFileSystem::FileWriteV(Handle, Pos, Slices, SliceCount);
  if (SliceTotal(Slices, SliceCount) < 0) return -1;
  if (Pos < 0) return 0;  // as FileWrite: the position cannot be reached
  std::vector<plat::IoSlice> io(static_cast<size_t>(SliceCount));
  // The platform only reads the slices' bytes.
  for (int32_t i = 0; i < SliceCount; ++i)
    io[i] = {const_cast<void*>(Slices[i].Data), Slices[i].Count};
  return static_cast<int32_t>(plat::WriteAtV(Handle, Pos, io.data(), SliceCount));
}

void TdwOSFileSystem::AdviseSequential(int32_t Handle, int64_t Pos) {
  // Pos is forwarded with a length of 0.
  plat::AdviseSequential(Handle, Pos, 0);
}

int64_t TdwOSFileSystem::GetFileSize(int32_t Handle) {
  // A negative size from the platform throws with the platform's last error.
  // TdwFileSystemTdbStream catches this and turns it into a code.
  const int64_t size = plat::FileSize(Handle);
  if (size < 0)
    throw Exception(
        TdbFormat(u"Windows cannot determine file size (%d).", {plat::LastFileError()}));
  return size;
}

void TdwOSFileSystem::SetFileSize(int32_t Handle, int64_t Size) {
  // Only shrinks. Example: for a 100-byte file, Size 100 or 150 changes nothing, and Size 40 cuts
  // the file to 40 bytes.
  if (Size < 0 || Size >= GetFileSize(Handle)) return;
  if (!plat::SetFileEnd(Handle, Size))
    throw EInOutError(u"Cannot set end of of file", plat::LastFileError());
}

void TdwOSFileSystem::CloseFile(int32_t Handle) {
  // Invalid handles are ignored.
  if (IsValidHandle(Handle)) plat::CloseFile(Handle);
}

namespace {
// The range of LockFile / UnlockFile: low 32 bits of both ends, length in
// 32-bit arithmetic.
bool LockRangeOf(int64_t StartPos, int64_t EndPos, uint64_t& Start, uint64_t& Length) {
  // Example: StartPos 0 and EndPos 1 give start 0, length 1. StartPos 0x100000005 and EndPos
  // 0x100000007 give start 5, length 2. An end below the start within 32 bits wraps: 10 to 4 gives
  // length 0xFFFFFFFA.
  const uint32_t lo = static_cast<uint32_t>(StartPos);
  const uint32_t hi = static_cast<uint32_t>(EndPos);
  Start = lo;
  Length = static_cast<uint32_t>(hi - lo);
  // Equal low halves give an empty range, which is refused.
  if (Length == 0) {
    plat::SetLastFileError(plat::kErrInvalidParameter);
    return false;
  }
  return true;
}
}  // namespace

int32_t TdwOSFileSystem::LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  uint64_t start = 0, length = 0;
  // A refused range gives -1. Otherwise the platform's result is returned unchanged, and the write
  // flag is not used.
  if (!LockRangeOf(StartPos, EndPos, start, length)) return -1;
  return plat::LockRange(Handle, start, length);
}

int32_t TdwOSFileSystem::UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  uint64_t start = 0, length = 0;
  // A refused range reports 0, the same as a failed unlock.
  if (!LockRangeOf(StartPos, EndPos, start, length)) return 0;
  return plat::UnlockRange(Handle, start, length) ? 1 : 0;
}

bool TdwOSFileSystem::CreateDir(const std::u16string& DirPath) {
  return plat::CreateDirectory(ExpandFileName(DirPath));
}

bool TdwOSFileSystem::RemoveDir(const std::u16string& DirPath) {
  return plat::RemoveDirectory(ExpandFileName(DirPath));
}

bool TdwOSFileSystem::FindFirstFile(const std::u16string& Path, int32_t Attr, TdwFindFileRec& F) {
  // Any search still held by F is closed before F is reset.
  FindFileClose(F);
  F = TdwFindFileRec{};
  // The special attributes the caller did not ask for are excluded. Example: Attr 0 skips hidden,
  // system, volume and directory entries; Attr kFaDirectory lets directories through but still
  // skips hidden and system ones. Plain files are never excluded.
  F.ExcludeAttr = ~Attr & (kFaHidden | kFaSysFile | kFaVolumeId | kFaDirectory);
  F.PathPattern = ExpandFileName(Path);
  std::unique_ptr<plat::FileSearch> search = plat::StartFileSearch(F.PathPattern);
  if (!search) return false;
  // Shared, so copies of F use the same search, which ends when the last copy lets go.
  F.FindHandle = std::shared_ptr<plat::FileSearch>(search.release());
  // The first acceptable entry is fetched now. If there is none, the search is closed and
  // file-not-found is set.
  if (FindNextFile(F)) return true;
  FindFileClose(F);
  plat::SetLastFileError(plat::kErrFileNotFound);
  return false;
}

bool TdwOSFileSystem::FileExists(const std::u16string& FileName) {
  // Wildcard names cannot be looked up by attributes, so they go through a search.
  if (FileName.find_first_of(u"*?") != std::u16string::npos)
    return TdwFileSystem::FileExists(FileName);
  const uint32_t a = plat::PeekFileAttributes(ExpandFileName(FileName));
  // What a search for the name skips (hidden and system entries) is not found either.
  return a != plat::kFileAttrInvalid &&
         (a & (plat::kFileAttrDirectory | plat::kFileAttrHidden | plat::kFileAttrSystem |
               static_cast<uint32_t>(kFaVolumeId))) == 0;
}

bool TdwOSFileSystem::FindNextFile(TdwFindFileRec& F) {
  // Returns false when F has no open search.
  if (!F.FindHandle) return false;
  plat::FoundFile found;
  while (F.FindHandle->Next(found)) {
    // Entries carrying any excluded bit are passed over until an acceptable one or the end.
    if (static_cast<int32_t>(found.Attributes) & F.ExcludeAttr) continue;
    F.Name = found.Name;
    F.Attr = static_cast<int32_t>(found.Attributes);
    F.Size = found.Size;
    F.Time = found.Time;
    return true;
  }
  return false;
}

// Frees the search only when no other copy of F still holds it.
void TdwOSFileSystem::FindFileClose(TdwFindFileRec& F) { F.FindHandle.reset(); }

bool TdwOSFileSystem::DeleteFile(const std::u16string& FileName) {
  return plat::DeleteFile(ExpandFileName(FileName));
}

bool TdwOSFileSystem::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  return plat::RenameFile(ExpandFileName(OldName), ExpandFileName(NewName));
}

bool TdwOSFileSystem::ForcePath(const std::u16string& DirPath) {
  return CreatePathDirectories(ExpandFileName(DirPath));
}

// ---------------------------------------------------------------------------
// Files that several programs create on demand and share

int32_t TdwFileSystem::CreateNewFile(const std::u16string& FilePath, const void* Data,
                                     int32_t Size) {
  // Returns 1 when created, 0 when the file already existed (with kErrFileExists set) and -1 on
  // failure. The existence check and the creation are separate calls; the OS file system overrides
  // this with one platform call.
  if (FileExists(FilePath)) {
    SetLastError(plat::kErrFileExists);
    return 0;
  }
  const int32_t h = CreateFile(FilePath);
  if (!IsValidHandle(h)) return -1;
  // A Size of 0 or below writes nothing and counts as complete.
  const bool whole = Size <= 0 || FileWrite(h, 0, Data, Size) == Size;
  CloseFile(h);
  if (whole) return 1;
  // Taken before DeleteFile, so the caller sees the failed write's error and not the delete's. The
  // partly written file is removed.
  const int32_t err = GetLastError();
  DeleteFile(FilePath);
  SetLastError(err);
  return -1;
}

// The base class cannot tell and assumes yes.
bool TdwFileSystem::IsFileAtPath(int32_t, const std::u16string&) { return true; }

bool TdwFileSystem::FlushFile(int32_t) { return true; }

bool TdwOSFileSystem::FlushFile(int32_t Handle) { return plat::FlushFile(Handle); }

int32_t TdwOSFileSystem::CreateNewFile(const std::u16string& FilePath, const void* Data,
                                       int32_t Size) {
  // A negative Size is treated as 0.
  return plat::CreateNewFileWith(ExpandFileName(FilePath), Data, Size < 0 ? 0 : Size);
}

bool TdwOSFileSystem::IsFileAtPath(int32_t Handle, const std::u16string& FilePath) {
  plat::FileIdentity open, named;
  // When the open file's identity is unknown, the answer is yes.
  if (!plat::HandleIdentity(Handle, open)) return true;  // cannot tell
  // A link count of zero means the open file has no name left in any directory.
  if (open.LinkCount == 0) return false;
  // The name no longer leads to any file, or the lookup failed.
  if (!plat::PathIdentity(ExpandFileName(FilePath), named)) return false;
  return open.SameFile(named);
}

// ---------------------------------------------------------------------------
// TdwFileSystemStream

TdwFileSystemStream::TdwFileSystemStream(const std::u16string& FileName, int32_t Mode,
                                         TdwFileSystem* FileSystem)
    : FFileName(FileName), FFileSystem(FileSystem) {
  // kModeCreate creates the file. Every other mode is passed to OpenFile.
  if (Mode == kModeCreate) {
    FHandle = FFileSystem->CreateFile(FileName);
    if (!TdwFileSystem::IsValidHandle(FHandle)) {
      // Read at once, before ExpandFileName or ErrorText can change it.
      const int32_t err = FFileSystem->GetLastError();
      const std::u16string msg =
          TdbFormat(u"Cannot create file \"%s\". %s",
                    {FFileSystem->ExpandFileName(FileName), ErrorText(*FFileSystem, err)});
      // Already-exists and not-found get their own exception types, so callers can react to them.
      // Every other error gets the generic create or open error.
      if (err == plat::kErrAlreadyExists) throw EdwFileAlreadyExistsError(msg);
      throw EFCreateError(msg);
    }
  } else {
    FHandle = FFileSystem->OpenFile(FileName, Mode);
    if (!TdwFileSystem::IsValidHandle(FHandle)) {
      const int32_t err = FFileSystem->GetLastError();
      const std::u16string msg =
          TdbFormat(u"Cannot open file \"%s\". %s",
                    {FFileSystem->ExpandFileName(FileName), ErrorText(*FFileSystem, err)});
      if (err == plat::kErrFileNotFound) throw EdwFileNotFoundError(msg);
      throw EFOpenError(msg);
    }
  }
}

// Adopts the handle, which the destructor closes. The file name stays empty.
TdwFileSystemStream::TdwFileSystemStream(int32_t Handle, TdwFileSystem* FileSystem)
    : FHandle(Handle), FFileSystem(FileSystem) {}

std::unique_ptr<TdwFileSystemStream> TdwFileSystemStream::CreateFromHandle(
    int32_t Handle, TdwFileSystem* FileSystem) {
  return std::unique_ptr<TdwFileSystemStream>(new TdwFileSystemStream(Handle, FileSystem));
}

TdwFileSystemStream::~TdwFileSystemStream() {
  if (TdwFileSystem::IsValidHandle(FHandle)) FFileSystem->CloseFile(FHandle);
}

int32_t TdwFileSystemStream::Read(void* Buffer, int32_t Count) {
  // The position moves only by bytes actually transferred. A failure (-1) or 0 leaves it
  // unchanged.
  const int32_t n = FFileSystem->FileRead(FHandle, FPosition, Buffer, Count);
  if (n > 0) FPosition += n;
  return n;
}

int32_t TdwFileSystemStream::Write(const void* Buffer, int32_t Count) {
  const int32_t n = FFileSystem->FileWrite(FHandle, FPosition, Buffer, Count);
  if (n > 0) FPosition += n;
  return n;
}

void TdwFileSystemStream::ReadBuffer(void* Buffer, int32_t Count) {
  // A zero Count makes no call. A partial read has already moved the position when the exception
  // is raised.
  if (Count != 0 && Read(Buffer, Count) != Count) throw EStreamError(u"Stream read error");
}

void TdwFileSystemStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EStreamError(u"Stream write error");
}

// No range check. On the OS file system, a negative position then makes reads and writes transfer
// nothing.
int64_t TdwFileSystemStream::Seek(int64_t Offset, TdwSeekOrigin Origin) {
  switch (Origin) {
    case TdwSeekOrigin::soBeginning:
      FPosition = Offset;
      break;
    case TdwSeekOrigin::soCurrent:
      FPosition += Offset;
      break;
    case TdwSeekOrigin::soEnd:
      FPosition = FFileSystem->GetFileSize(FHandle) + Offset;
      break;
  }
  return FPosition;
}

int64_t TdwFileSystemStream::Size() { return FFileSystem->GetFileSize(FHandle); }

void TdwFileSystemStream::SetSize(int64_t Value) { FFileSystem->SetFileSize(FHandle, Value); }

// 1 is true, 0 is false and any other result is thrown with its code. Example: Length 0 is refused
// by the OS file system with -1, so it throws here.
bool TdwFileSystemStream::LockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  const int32_t r = FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, ForWrite);
  if (r == 1) return true;
  if (r == 0) return false;
  throw EStreamError(TdbFormat(u"Cannot lock storage \"%s\"; error code = %d", {FFileName, r}));
}

bool TdwFileSystemStream::UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  return FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, ForWrite) == 1;
}

// Probes by taking a write lock. A failure or error counts as locked, and a successful probe is
// released at once.
bool TdwFileSystemStream::IsRangeLocked(int64_t StartPos, int64_t Length) {
  if (FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, true) <= 0) return true;
  FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, true);
  return false;
}

// ---------------------------------------------------------------------------
// TdwFileSystemTdbStream

TdwFileSystemTdbStream::TdwFileSystemTdbStream(TdwFileSystem* FileSystem)
    : FFileSystem(FileSystem) {}

TdwFileSystemTdbStream::~TdwFileSystemTdbStream() { Close(); }

// Reopens with the stored name and mode whenever the handle was dropped, as after a short read,
// Erase or Close.
bool TdwFileSystemTdbStream::EnsureOpen() {
  if (FHandle >= 0) return true;
  FHandle = FFileSystem->OpenFile(FFileName, FFileMode);
  if (FHandle >= 0) return true;
  // Any negative result is normalised to kInvalidHandle.
  FHandle = kInvalidHandle;
  Fail(kStreamOpenFailed);
  return false;
}

int16_t TdwFileSystemTdbStream::Reset(const std::u16string& Name, int32_t Access) {
  Close();
  FFileName = Name;
  FFileMode = Access;
  // 0 on success, else the negated stored error number.
  return EnsureOpen() ? 0 : static_cast<int16_t>(-FError);
}

int16_t TdwFileSystemTdbStream::Rewrite(const std::u16string& Name, int32_t Access,
                                        TTdbLowFileRights) {
  Close();
  FFileName = Name;
  FFileMode = Access;
  // The file is created and closed straight away. EnsureOpen then opens it again with the
  // requested access mode.
  const int32_t h = FFileSystem->CreateFile(Name);
  if (h < 0) return Fail(kStreamWriteFailed);
  FFileSystem->CloseFile(h);
  return EnsureOpen() ? 0 : static_cast<int16_t>(-FError);
}

int16_t TdwFileSystemTdbStream::ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) {
  // A negative length is refused before the file is touched.
  if (N < 0) return Fail(kStreamShortRead);
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  // A stale error number must not turn an end-of-file into a lock violation.
  FFileSystem->SetLastError(0);
  const int32_t n = FFileSystem->FileRead(FHandle, Ab, V, N);
  if (n != N) {
    // A lock violation keeps the handle, so the caller may retry.
    if (FFileSystem->GetLastError() == plat::kErrLockViolation) return Fail(kStreamLockViolation);
    // Any other short read drops the handle so the next call reopens the file. The locks counted
    // by FLockCount belonged to that handle and are forgotten with it.
    FFileSystem->CloseFile(FHandle);
    FHandle = kInvalidHandle;
    FLockCount = 0;
    return Fail(kStreamShortRead);
  }
  // The whole read is deciphered as one unit, so N and Ab must match a unit as it was written;
  // part of a unit does not decipher correctly. A stream without a cipher object returns the bytes
  // as read.
  if (Encrypted && FEncryption && N > 0)
    FEncryption->DecryptBlock(static_cast<uint8_t*>(V), static_cast<size_t>(N));
  return 0;
}

int16_t TdwFileSystemTdbStream::WriteRaw(int64_t Ab, int32_t N, const void* V) {
  // The same refusal and error handling as ReadNBytes, for writes.
  if (N < 0) return Fail(kStreamWriteFailed);
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  FFileSystem->SetLastError(0);
  const int32_t n = FFileSystem->FileWrite(FHandle, Ab, V, N);
  if (n != N) {
    if (FFileSystem->GetLastError() == plat::kErrLockViolation) return Fail(kStreamLockViolation);
    FFileSystem->CloseFile(FHandle);
    FHandle = kInvalidHandle;
    FLockCount = 0;
    return Fail(kStreamWriteFailed);
  }
  return 0;
}

int16_t TdwFileSystemTdbStream::WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) {
  if (Encrypted && FEncryption && N > 0) {
    // Enciphered in a scratch copy: the caller's bytes stay plain.
    const auto* p = static_cast<const uint8_t*>(V);
    // The member buffer is reused across calls and keeps the size of the largest unit written.
    FEncryptBuffer.assign(p, p + N);
    FEncryption->EncryptBlock(FEncryptBuffer.data(), FEncryptBuffer.size());
    return WriteRaw(Ab, N, FEncryptBuffer.data());
  }
  return WriteRaw(Ab, N, V);
}

// Always writes the bytes unchanged, whether or not a cipher object is set.
int16_t TdwFileSystemTdbStream::TestNBytes(int64_t Ab, int32_t N, const void* V) {
  return WriteRaw(Ab, N, V);
}

int64_t TdwFileSystemTdbStream::Size() {
  // The negated error number is returned as a size.
  if (!EnsureOpen()) return -FError;
  try {
    return FFileSystem->GetFileSize(FHandle);
  } catch (const std::exception&) {
    // A size the platform cannot report becomes the short-read code.
    return Fail(kStreamShortRead);
  }
}

int16_t TdwFileSystemTdbStream::Cut(int64_t Pos) {
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  try {
    // On the OS file system this only ever shrinks the file. A Pos at or beyond the size does
    // nothing.
    FFileSystem->SetFileSize(FHandle, Pos);
  } catch (const std::exception&) {
    return Fail(kStreamWriteFailed);
  }
  return 0;
}

int16_t TdwFileSystemTdbStream::Erase() {
  // Our own handle would keep the file from being deleted on some platforms.
  if (FHandle >= 0) {
    FFileSystem->CloseFile(FHandle);
    FHandle = kInvalidHandle;
    FLockCount = 0;
  }
  // The handle stays closed, so a later call reopens the file only if it still exists.
  if (!FFileSystem->DeleteFile(FFileName)) return Fail(kStreamWriteFailed);
  return 0;
}

void TdwFileSystemTdbStream::Close() {
  if (FHandle >= 0) FFileSystem->CloseFile(FHandle);
  FHandle = kInvalidHandle;
  FLockCount = 0;  // the handle took its locks with it
  // A stale error cannot reach a later Reset or Rewrite.
  FError = 0;
}

int16_t TdwFileSystemTdbStream::Lock() {
  // Nested locks only count. The file lock is taken on the first one and held until the matching
  // last Unlock.
  if (FLockCount > 0) {
    ++FLockCount;
    return 1;
  }
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  // Access bits other than read-only ask for a write lock on byte 0.
  const bool write = (FFileMode & 3) != 0;
  for (int32_t attempt = 1; attempt <= FLockTries; ++attempt) {
    // 1 means taken, 0 means busy and worth another try, and anything else is an error.
    const int32_t r = FFileSystem->LockFile(FHandle, 0, 1, write);
    if (r == 1) {
      ++FLockCount;
      return 1;
    }
    if (r != 0) return Fail(kStreamLockError);
    // Between tries the thread sleeps FLockPauseMinMs plus a random amount below the span, so
    // waiting processes do not retry in step. A span of 0 is raised to 1 first.
    if (attempt < FLockTries)
      plat::SleepMs(FLockPauseMinMs + plat::RandomBelow(std::max<uint32_t>(FLockPauseSpanMs, 1)));
  }
  // All tries busy, or FLockTries of 0 or below, which makes no attempt at all.
  return Fail(kStreamLockViolation);
}

void TdwFileSystemTdbStream::Unlock() {
  // Surplus unlocks are ignored.
  if (FLockCount <= 0) return;
  // Only the last unlock releases byte 0. If the handle was dropped meanwhile, the count just goes
  // down.
  if (--FLockCount == 0 && FHandle >= 0)
    FFileSystem->UnlockFile(FHandle, 0, 1, (FFileMode & 3) != 0);
}

bool TdwFileSystemTdbStream::LockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  if (!EnsureOpen()) return false;
  // Unlike TdwFileSystemStream, errors fold into false here rather than throwing.
  return FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, ForWrite) == 1;
}

bool TdwFileSystemTdbStream::UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  // Without a handle, nothing is held and nothing is opened.
  if (FHandle < 0) return false;
  return FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, ForWrite) == 1;
}

bool TdwFileSystemTdbStream::IsRangeLocked(int64_t StartPos, int64_t Length) {
  // A file that cannot be opened is reported as locked.
  if (!EnsureOpen()) return true;
  if (FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, true) <= 0) return true;
  FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, true);
  return false;
}

// ---------------------------------------------------------------------------
// TdwBufferedFileStream

TdwBufferedFileStream::TdwBufferedFileStream(const std::u16string& AFileName, int32_t Mode,
                                             int32_t BufferSizeKB)
    : FFileName(AFileName) {
  // Used only in error messages; the file itself is opened by the name as given.
  const std::u16string full = plat::FullPathName(AFileName);
  // Example: Mode 0xFF02 creates the file. Mode 0x0102 opens with mode 0x02 and is never forced
  // exclusive.
  if (((Mode >> 8) & 0xFF) == 0xFF) {
    FFileHandle = plat::CreateFile(AFileName);
    if (FFileHandle < 0)
      throw EFCreateError(TdbFormat(u"Cannot create file stream %s: %s.",
                                    {full, plat::FileErrorText(plat::LastFileError())}));
  } else {
    FFileHandle = OpenWithMode(AFileName, Mode & 0xFF, false);
    if (FFileHandle < 0)
      throw EFOpenError(TdbFormat(u"Cannot open file stream %s: %s.",
                                  {full, plat::FileErrorText(plat::LastFileError())}));
  }
  // At least 1 KiB and at most 64 MiB, so that the size stays a sane int32.
  const int32_t kb = std::clamp<int32_t>(BufferSizeKB, 1, 65536);
  // Example: BufferSizeKB 0 gives 1 KiB and 100000 gives 64 MiB.
  FBuffer.resize(static_cast<size_t>(kb) * 1024);
}

TdwBufferedFileStream::~TdwBufferedFileStream() {
  if (FFileHandle >= 0) plat::CloseFile(FFileHandle);
}

// Refills the buffer from the file at FPosition whenever it is used up. Example with a 1024-byte
// buffer: 1500 bytes from 0 copy 1024, refill at 1024 and copy 476. A short total means the end of
// the file or a failed read.
int32_t TdwBufferedFileStream::Read(void* Buffer, int32_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  int32_t total = 0;
  while (Count > 0 && FPosition < INT32_MAX) {
    if (FBufferPosition >= FBufferEnd) {
      const int64_t n = plat::ReadAt(FFileHandle, FPosition, FBuffer.data(),
                                     static_cast<int64_t>(FBuffer.size()));
      if (n <= 0) break;
      FBufferPosition = 0;
      FBufferEnd = static_cast<int32_t>(n);
    }
    int32_t k = std::min(Count, FBufferEnd - FBufferPosition);
    // Keeps FPosition from passing INT32_MAX, where the loop stops.
    k = std::min(k, INT32_MAX - FPosition);
    std::memcpy(out + total, FBuffer.data() + FBufferPosition, static_cast<size_t>(k));
    FBufferPosition += k;
    FPosition += k;
    total += k;
    Count -= k;
  }
  return total;
}

int32_t TdwBufferedFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  // Writes that would end beyond INT32_MAX are refused with 0. Writes go straight to the file and
  // are never buffered.
  if (static_cast<int64_t>(FPosition) + Count > INT32_MAX) return 0;
  const int64_t n = plat::WriteAt(FFileHandle, FPosition, Buffer, Count);
  // Written bytes would be stale in the read buffer.
  FBufferPosition = FBufferEnd = 0;
  if (n <= 0) return 0;
  FPosition += static_cast<int32_t>(n);
  return static_cast<int32_t>(n);
}

int32_t TdwBufferedFileStream::Seek(int32_t Offset, TdwSeekOrigin Origin) {
  int64_t target = 0;
  switch (Origin) {
    case TdwSeekOrigin::soBeginning:
      target = Offset;
      break;
    case TdwSeekOrigin::soCurrent:
      // The only seek that keeps the read buffer.
      if (Offset == 0) return FPosition;
      target = static_cast<int64_t>(FPosition) + Offset;
      break;
    case TdwSeekOrigin::soEnd: {
      const int64_t size = plat::FileSize(FFileHandle);
      if (size < 0) return -1;
      target = size + Offset;
      break;
    }
  }
  // A target outside 0..INT32_MAX gives -1 and leaves the position and buffer unchanged.
  if (target < 0 || target > INT32_MAX) return -1;
  FPosition = static_cast<int32_t>(target);
  FBufferPosition = FBufferEnd = 0;
  return FPosition;
}

// ---------------------------------------------------------------------------
// Directory helpers

namespace {

bool IsOsDirectory(const std::u16string& P) {
  // Asks the platform with the path as given, with no base-directory expansion.
  const uint32_t a = plat::FileAttributes(P);
  return a != plat::kFileAttrInvalid && (a & plat::kFileAttrDirectory) != 0;
}

bool IsBareDrive(const std::u16string& P) {
  // Accepts "C:", "C:\" and "C:/". The character before ':' is not checked, whatever the platform.
  if (P.size() < 2 || P[1] != u':') return false;
  return P.size() == 2 || (P.size() == 3 && (P[2] == u'\\' || P[2] == u'/'));
}

// The root directory above an absolute path: "/" or, with drives, "X:\".
std::u16string RootOf(const std::u16string& P) {
  if (HasDrivePrefix(P)) return P.substr(0, 2) + plat::PathSeparator();
  return std::u16string(1, plat::PathSeparator());
}

}  // namespace

// Creates parents first, then the path itself. Example: "/a/b/c" recurses to "/a", which has no
// parent to make, then creates "/a", "/a/b" and "/a/b/c".
bool CreatePathDirectories(const std::u16string& Path) {
  std::u16string p = Path;
  // One trailing delimiter is removed, so "/a/b/" makes "/a/b".
  if (!p.empty() && IsDelimiter(p.back())) p.pop_back();
  if (p.empty()) return true;
  if (IsOsDirectory(p)) return true;
  // Roots and bare drives are accepted as they are; other short names are made.
  if (p.size() < 3 && (IsDelimiter(p[0]) || HasDrivePrefix(p))) return true;
  // On backslash platforms either separator splits; elsewhere only '/' does.
  const auto pos = p.find_last_of(plat::PathSeparator() == u'\\' ? u"/\\" : u"/");
  if (pos != std::u16string::npos && pos > 0) {
    if (!CreatePathDirectories(p.substr(0, pos))) return false;
  }
  // Success also when the directory exists afterwards, as when another process created it first.
  return plat::CreateDirectory(p) || IsOsDirectory(p);
}

// Empties the directory but keeps it. Relative paths, the root, bare drives and non-directories
// return false untouched. Failures while deleting throw.
bool DeleteDirectoryContents(const std::u16string& Path, bool Recurse) {
  if (Path.empty()) return false;
  // Must be absolute: a leading delimiter, or a drive with its root, or a share.
  const bool driveRooted = HasDrivePrefix(Path) && Path.size() >= 3 && IsDelimiter(Path[2]);
  if (!(IsDelimiter(Path[0]) || driveRooted)) return false;
  const std::u16string dir = WithoutTrailingDelimiters(Path);
  // "/" and "//" reduce to a single delimiter here.
  if (dir.size() == 1 && IsDelimiter(dir[0])) return false;
  if (IsBareDrive(Path) || IsBareDrive(dir)) return false;
  if (!IsOsDirectory(dir)) return false;
  // "/..", "/./" or a link to the root name the root, too.
  plat::FileIdentity self, root;
  // Compares file identities, so any spelling of the root is refused.
  if (plat::PathIdentity(dir, self) && plat::PathIdentity(RootOf(dir), root) && self.SameFile(root))
    return false;

  TdwOSFileSystem fs;
  struct Entry {
    std::u16string Name;
    int32_t Attr;
  };
  std::vector<Entry> entries;
  TdwFindFileRec f;
  // Hidden and system entries are always included, so they are deleted too. Subdirectories are
  // included only with Recurse; without it they stay.
  const int32_t attr = kFaHidden | kFaSysFile | (Recurse ? kFaDirectory : 0);
  if (fs.FindFirstFile(JoinPath(dir, u"*"), attr, f)) {
    do {
      if (f.Name == u"." || f.Name == u"..") continue;
      entries.push_back({f.Name, f.Attr});
    } while (fs.FindNextFile(f));
    fs.FindFileClose(f);
  }

  for (const Entry& e : entries) {
    const std::u16string full = JoinPath(dir, e.Name);
    // Tested before the directory bit, so a link to a directory loses only the link.
    if (e.Attr & kFaSymLink) {
      // The link goes, never what it points to.
      if (!plat::DeleteFile(full) && !plat::RemoveDirectory(full))
        throw Exception(TdbFormat(u"Cannot delete file \"%s\".", {full}));
    } else if (e.Attr & kFaDirectory) {
      // Directories whose names start with '.' are left in place.
      if (e.Name[0] == u'.') continue;
      // Descends recursively into every subdirectory, then removes the emptied one.
      DeleteDirectoryContents(full, true);
      if (!plat::RemoveDirectory(full))
        throw Exception(TdbFormat(u"Cannot remove directory \"%s\".", {full}));
    } else {
      // Attributes are cleared first so that one such as read-only does not stop the delete.
      plat::SetFileAttributes(full, 0);
      if (!plat::DeleteFile(full))
        throw Exception(TdbFormat(u"Cannot delete file \"%s\".", {full}));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TdwCriticalSection

void TdwCriticalSection::Enter(bool) { FMutex.lock(); }
// Returns false at once when another holder has it. The flag argument is not used.
bool TdwCriticalSection::TryEnter(bool) { return FMutex.try_lock(); }
void TdwCriticalSection::Leave(bool) { FMutex.unlock(); }

}  // namespace tdb
