/*
 * Wraps a real file system and counts writes, flushes and cuts per kind on files whose expanded
 * name matches the filter. When armed, it turns the N-th counted operation of the armed kinds into
 * a failure, a process exit or a simulated crash. Each mutating call runs Hit before the real call
 * and Performed after it, and once FCrashed is set those calls report success without touching the
 * file. In power-cut mode, Track records a file's durable content when it is first opened or
 * created, Flush refreshes it, rename and delete move or drop it, and PowerCut writes it back.
 * FHandles maps handles to names so per-handle calls can be filtered and tracked by name.
 */
#include "tests/support/FaultFileSystem.h"

#include <algorithm>

#include "engine/storage/TdbCommon.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace tdbtest {

namespace {
// Maps the bit values 1, 2 and 4 to count slots 0, 1 and 2; any value other than write or flush
// lands in slot 2.
int OpIndex(FaultOp Op) { return Op == kFaultWrite ? 0 : Op == kFaultFlush ? 1 : 2; }
}  // namespace

// Resets the counts and failures but not FCrashed or FStopAfterPending, so arming again does not
// undo a crash.
void FaultFileSystem::Arm(int64_t N, FaultAction Action, unsigned Ops) {
  FAction = Action;
  FArmedAt = N;
  FArmedOps = Ops;
  FArmedCount = 0;
  FCounts[0] = FCounts[1] = FCounts[2] = 0;
  FFailures = 0;
}

// Sums the per-kind counts whose bits are set; with counts write 5, flush 2, cut 1,
// Count(kFaultWrite | kFaultFlush) gives 7.
int64_t FaultFileSystem::Count(unsigned Ops) const {
  int64_t n = 0;
  if (Ops & kFaultWrite) n += FCounts[0];
  if (Ops & kFaultFlush) n += FCounts[1];
  if (Ops & kFaultTruncate) n += FCounts[2];
  return n;
}

// The filter is checked first, so unmatched files are neither counted nor faulted. Every matched
// operation raises its own kind's count, but only armed kinds advance n. With Arm(3, Fail,
// kFaultWrite), the third write fails while flushes leave n alone.
bool FaultFileSystem::Hit(FaultOp Op, const std::u16string& Name) {
  if (!FFilter.empty() && Name.find(FFilter) == std::u16string::npos) return false;
  ++FCounts[OpIndex(Op)];
  if (!(FArmedOps & Op)) return false;
  const int64_t n = ++FArmedCount;
  switch (FAction) {
    case FaultAction::None:
      return false;
    case FaultAction::Fail:
    case FaultAction::FailFromOn:
      // For FailFromOn every n from N onwards fails, as a full disk would.
      if (n == FArmedAt || (FAction == FaultAction::FailFromOn && n > FArmedAt)) {
        ++FFailures;
        FReal.SetLastError(plat::kErrDiskFull);
        return true;
      }
      return false;
    case FaultAction::StopBefore:
      if (n == FArmedAt) plat::ExitNow(kFaultStopExitCode);
      return false;
    case FaultAction::StopAfter:
      // Assigned on every armed operation, so only the N-th leaves it set; Performed then exits
      // after the real operation is done.
      FStopAfterPending = n == FArmedAt;
      return false;
    case FaultAction::CrashBefore:
      // Returns false, so callers must test FCrashed right after Hit and drop the operation.
      if (n != FArmedAt) return false;
      if (FPowerCutMode) PowerCut();
      FCrashed = true;
      return false;
  }
  return false;
}

void FaultFileSystem::Performed() {
  if (FStopAfterPending) plat::ExitNow(kFaultStopExitCode);
}

std::u16string FaultFileSystem::NameOf(int32_t Handle) const {
  const auto it = FHandles.find(Handle);
  return it == FHandles.end() ? std::u16string() : it->second;
}

// Reads in chunks of at most 1 MB; a 2.5 MB file takes reads of 1, 1 and 0.5 MB. An empty file
// gives empty content and true, and any short read of zero or less gives false.
bool FaultFileSystem::ReadAll(int32_t Handle, std::string& Content) {
  const int64_t size = FReal.GetFileSize(Handle);
  if (size < 0 || size > (int64_t{1} << 30)) return false;  // test files are small
  Content.assign(static_cast<size_t>(size), '\0');
  int64_t done = 0;
  while (done < size) {
    const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 20));
    const int32_t n = FReal.FileRead(Handle, done, Content.data() + done, chunk);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Reads through a separate handle opened for shared reading, for files whose own handle cannot
// read.
bool FaultFileSystem::ReadByName(const std::u16string& Name, std::string& Content) {
  const int32_t h = FReal.OpenFile(Name, tdb::kOpenRead | tdb::kShareDenyNone);
  const bool read = IsValidHandle(h) && ReadAll(h, Content);
  FReal.CloseFile(h);
  return read;
}

// Every handle is recorded, but durable content only in power-cut mode and only the first time a
// name is seen, so a second open does not overwrite content kept since the last flush.
void FaultFileSystem::Track(const std::u16string& Name, int32_t Handle,
                            const std::string* Content) {
  FHandles[Handle] = Name;
  if (!FPowerCutMode || FTracked.count(Name)) return;
  TrackedFile file;
  if (Content) {
    file.Durable = *Content;
  } else if (!ReadAll(Handle, file.Durable) && !ReadByName(Name, file.Durable)) {
    // A file opened without read access is read through a handle of our own.
    throw tdb::EInOutError(u"Fault file system: cannot read the file to track it",
                           FReal.GetLastError());
  }
  FTracked[Name] = std::move(file);
}

// After a crash, create fails with disk full instead of being reported as done.
int32_t FaultFileSystem::CreateFile(const std::u16string& FilePath) {
  if (FCrashed) {
    FReal.SetLastError(plat::kErrDiskFull);
    return -1;
  }
  const std::u16string name = FReal.ExpandFileName(FilePath);
  // Creating truncates: the durable content is the one before, until a flush.
  std::string before;
  // Reads the old content before the truncating create; for a file that did not exist, before
  // stays empty, so its durable content is empty.
  if (FPowerCutMode && !FTracked.count(name) && FileExists(FilePath) && !ReadByName(name, before))
    throw tdb::EInOutError(u"Fault file system: cannot read the file to track it",
                           FReal.GetLastError());
  const int32_t h = FReal.CreateFile(FilePath);
  if (IsValidHandle(h)) Track(name, h, &before);
  return h;
}

int32_t FaultFileSystem::OpenFile(const std::u16string& FilePath, int32_t Mode) {
  // The exclusivity setting is copied to the real file system before each open.
  FReal.FPhysicallyExclusive = FPhysicallyExclusive;
  const int32_t h = FReal.OpenFile(FilePath, Mode);
  if (IsValidHandle(h)) Track(FReal.ExpandFileName(FilePath), h, nullptr);
  return h;
}

int32_t FaultFileSystem::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  // FCrashed is tested twice: before Hit when already dead, and after it when CrashBefore struck
  // at this very write. Both report Count as written.
  if (FCrashed) return Count;
  if (Hit(kFaultWrite, NameOf(Handle))) return -1;
  if (FCrashed) return Count;  // died at this write
  const int32_t n = FReal.FileWrite(Handle, Pos, Data, Count);
  Performed();
  return n;
}

void FaultFileSystem::SetFileSize(int32_t Handle, int64_t Size) {
  if (FCrashed) return;
  // Only a call that cuts is an operation; the real one ignores the others.
  if (Size < 0 || Size >= FReal.GetFileSize(Handle)) return;
  if (Hit(kFaultTruncate, NameOf(Handle)))
    throw tdb::EInOutError(u"Cannot set end of of file", plat::kErrDiskFull);
  if (FCrashed) return;
  FReal.SetFileSize(Handle, Size);
  Performed();
}

// Makes the file's present content its durable content by reading it whole; files not tracked only
// pass through Hit and Performed.
bool FaultFileSystem::Flush(int32_t Handle) {
  if (FCrashed) return true;
  const std::u16string name = NameOf(Handle);
  if (Hit(kFaultFlush, name)) return false;
  if (FCrashed) return true;
  const auto it = FTracked.find(name);
  if (it != FTracked.end() && !ReadAll(Handle, it->second.Durable))
    throw tdb::EInOutError(u"Fault file system: cannot read the file to flush it",
                           FReal.GetLastError());
  Performed();
  return true;
}

bool FaultFileSystem::FlushAll() {
  bool ok = true;
  // One flush per file, through any of its handles.
  std::map<std::u16string, int32_t> files;
  // Keeps the first handle per name, the lowest since FHandles is ordered, so each file is flushed
  // once.
  for (const auto& [h, name] : FHandles) files.emplace(name, h);
  // Flush comes before && so every file is still flushed after an earlier one failed.
  for (const auto& [name, h] : files) ok = Flush(h) && ok;
  return ok;
}

void FaultFileSystem::CloseFile(int32_t Handle) {
  // Closing neither counts nor drops tracked content, so a closed file is still put back by
  // PowerCut.
  FHandles.erase(Handle);
  FReal.CloseFile(Handle);
}

bool FaultFileSystem::DeleteFile(const std::u16string& FileName) {
  if (FCrashed) return true;
  // Tracked content is dropped only when the delete succeeded.
  const bool done = FReal.DeleteFile(FileName);
  if (done) FTracked.erase(FReal.ExpandFileName(FileName));
  return done;
}

bool FaultFileSystem::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  if (FCrashed) return true;
  const bool done = FReal.RenameFile(OldName, NewName);
  if (!done) return false;
  const std::u16string from = FReal.ExpandFileName(OldName), to = FReal.ExpandFileName(NewName);
  // Any entry under the target name is dropped first, since the rename replaced that file. Open
  // handles take the new name so later flushes still find the entry.
  FTracked.erase(to);
  if (const auto it = FTracked.find(from); it != FTracked.end()) {
    FTracked[to] = std::move(it->second);
    FTracked.erase(from);
  }
  for (auto& [h, name] : FHandles)
    if (name == from) name = to;
  return true;
}

int32_t FaultFileSystem::CreateNewFile(const std::u16string& FilePath, const void* Data,
                                       int32_t Size) {
  const std::u16string name = FReal.ExpandFileName(FilePath);
  // A create with no data is not counted as a write.
  if (!FCrashed && Size > 0 && Hit(kFaultWrite, name)) return -1;
  if (FCrashed) {
    FReal.SetLastError(plat::kErrDiskFull);
    return -1;
  }
  const int32_t r = FReal.CreateNewFile(FilePath, Data, Size);
  // Its content is durable: the file is written whole before others use it.
  if (r == 1 && FPowerCutMode) {
    // A return of 1 means created; in power-cut mode the data counts as durable at once.
    FTracked[name].Durable.assign(static_cast<const char*>(Data), Size > 0 ? Size : 0);
  }
  if (Size > 0) Performed();
  return r;
}

void FaultFileSystem::PowerCut() {
  for (const auto& [name, file] : FTracked) {
    const int32_t size = static_cast<int32_t>(file.Durable.size());
    auto putBack = [&](int32_t H) {
      // A file with empty durable content is only cut to size 0.
      if (size > 0 && FReal.FileWrite(H, 0, file.Durable.data(), size) != size) return false;
      FReal.SetFileSize(H, size);
      return true;
    };
    // Through a handle of our own; where the file is held unshared, through
    // one of the open ones that can write.
    bool done = false;
    // A shared handle of our own is tried first; failing that, any open handle on the name is
    // tried. If none can write, an exception is raised.
    const int32_t own = FReal.OpenFile(name, tdb::kOpenReadWrite | tdb::kShareDenyNone);
    if (IsValidHandle(own)) {
      done = putBack(own);
      FReal.CloseFile(own);
    }
    for (auto it = FHandles.begin(); !done && it != FHandles.end(); ++it)
      if (it->second == name) done = putBack(it->first);
    if (!done)
      throw tdb::EInOutError(u"Fault file system: cannot put a file back", FReal.GetLastError());
  }
  // Set only after every file is restored, so the restoring writes go straight to the real file
  // system.
  FCrashed = true;
}

}  // namespace tdbtest
