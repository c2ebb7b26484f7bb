#pragma once
// A file system for tests that passes every call to a real one and injects
// the faults a crash-safe caller must survive: a failing write, flush or cut
// (disk full), a process that stops at one of them, and a power cut that
// loses every write not yet flushed.
//
// Counting: writes (FileWrite, CreateNewFile), flushes (Flush, FlushAll) and
// cuts (SetFileSize calls that shorten the file) on files whose expanded name
// contains the filter fragment are counted from 1 since the last Arm. The
// fault hits the N-th counted operation of the kinds armed.
//
// Failures look like the real file system's: FileWrite returns -1 and
// CreateNewFile -1 with error 112 (disk full) as GetLastError, SetFileSize
// raises EInOutError "Cannot set end of of file" with 112, Flush returns
// false with 112. Nothing of a failed operation reaches the file.
//
// Power cut: the file-system interface has no flush, so Flush here is the
// point a caller declares its writes durable. With SetPowerCutMode on, the
// content of every file opened or created through this object is kept as it
// was at its last flush (when never flushed: as at its first open, or as
// before its first create here, empty when it did not exist). PowerCut puts every such file back to
// that content, the worst a power cut can do, and from then on drops every write, cut and flush
// (the dead process's last calls) until Restart. Directory entries (create, delete, rename) count
// as durable at once.
//
// Thread safety: none; one thread uses the object (as the real one requires).
#include <cstdint>
#include <map>
#include <string>

#include "engine/storage/dwFileSystem.h"

namespace tdbtest {

enum FaultOp : unsigned {
  kFaultWrite = 1,
  kFaultFlush = 2,
  kFaultTruncate = 4,
  kFaultAnyOp = 7,
};

enum class FaultAction {
  None,
  Fail,        // the N-th operation fails, later ones pass
  FailFromOn,  // the N-th and every later one fail (a full disk)
  StopBefore,  // the process ends without performing the N-th operation
  StopAfter,   // the process ends right after performing it
  // The process dies without performing the N-th operation, but keeps
  // running in this test: from then on every write, cut, flush, create,
  // delete and rename is dropped (reported as done) until Restart. In
  // power-cut mode every tracked file is first put back to its last flush.
  CrashBefore,
};

// Exit code of a process stopped by StopBefore / StopAfter.
constexpr int kFaultStopExitCode = 86;

class FaultFileSystem : public tdb::TdwForwardingFileSystem {
 public:
  // Real is not owned and must outlive this object.
  explicit FaultFileSystem(tdb::TdwFileSystem& Real) : TdwForwardingFileSystem(Real) {}

  // Counts only files whose expanded name contains Fragment; empty: all.
  void SetFilter(std::u16string Fragment) { FFilter = std::move(Fragment); }
  // Restarts the count at 0 and arms Action at the N-th (1-based) counted
  // operation of the kinds in Ops. Action None only counts.
  void Arm(int64_t N, FaultAction Action, unsigned Ops = kFaultAnyOp);
  void Disarm() { FAction = FaultAction::None; }
  // Counted operations since the last Arm, of the kinds in Ops.
  int64_t Count(unsigned Ops = kFaultAnyOp) const;
  // Operations that failed through the armed fault.
  int64_t Failures() const { return FFailures; }

  // The durable point of the file open as Handle (see the header). False
  // with 112 when a fault fails it. FlushFile is the same, as the engine
  // calls it.
  bool Flush(int32_t Handle);
  bool FlushFile(int32_t Handle) override { return Flush(Handle); }
  // Flush for every open file, one after the other; false when one failed.
  bool FlushAll();

  // Must be set before the files are opened.
  void SetPowerCutMode(bool On) { FPowerCutMode = On; }
  // Puts every tracked file back to its last flushed content; then drops
  // writes, cuts and flushes until Restart. Raises EInOutError when a file
  // cannot be put back.
  void PowerCut();
  bool Crashed() const { return FCrashed; }
  // Lets writes through again; the files' present content is their durable one.
  void Restart() { FCrashed = false; }

  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  // Joined into one FileWrite, so that a vectored write counts as one write.
  int32_t FileWriteV(int32_t Handle, int64_t Pos, const tdb::TdwWriteSlice* Slices,
                     int32_t SliceCount) override {
    return TdwFileSystem::FileWriteV(Handle, Pos, Slices, SliceCount);
  }
  void SetFileSize(int32_t Handle, int64_t Size) override;
  void CloseFile(int32_t Handle) override;
  bool DeleteFile(const std::u16string& FileName) override;
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  int32_t CreateNewFile(const std::u16string& FilePath, const void* Data, int32_t Size) override;

 private:
  struct TrackedFile {
    std::string Durable;  // content at the last flush
  };
  // What the armed fault does to an operation of kind Op on the file Name:
  // true when it must fail; ends the process for StopBefore. Call Performed
  // afterwards for StopAfter.
  bool Hit(FaultOp Op, const std::u16string& Name);
  void Performed();
  std::u16string NameOf(int32_t Handle) const;
  // The file's present content through Handle; false when it cannot be read.
  bool ReadAll(int32_t Handle, std::string& Content);
  // The same through a read handle of our own.
  bool ReadByName(const std::u16string& Name, std::string& Content);
  // Registers Handle and, in power-cut mode, the file's durable content when
  // it is new to us: Content, or else what the file holds now.
  void Track(const std::u16string& Name, int32_t Handle, const std::string* Content);

  std::u16string FFilter;
  FaultAction FAction = FaultAction::None;
  unsigned FArmedOps = kFaultAnyOp;
  int64_t FArmedAt = 0;
  int64_t FCounts[3] = {0, 0, 0};  // write, flush, truncate
  int64_t FArmedCount = 0;         // counted operations of the armed kinds
  int64_t FFailures = 0;
  bool FStopAfterPending = false;
  bool FPowerCutMode = false;
  bool FCrashed = false;
  std::map<int32_t, std::u16string> FHandles;  // open handle -> expanded name
  std::map<std::u16string, TrackedFile> FTracked;
};

}  // namespace tdbtest
