#pragma once
// A whole database in one file: a container of inner files and directories.
//
// The container file is cut into tiles of 8192 bytes. Each inner file is a
// chain of tiles linked through an allocation table that the master file
// (the chain starting at tile 0, whose first 28 bytes are the header) holds;
// directories are inner files of 109-byte entries, the root being the chain
// starting at tile 1. Bytes 768..1023 of the container are the lock area:
// one writer or up to ten readers of all processes, through byte-range locks.
//
// TdwCompoundFileIntf is a TdwFileSystem over one container: one object per
// user. Users of one process share one open container (TdwCompoundFileImpl)
// and take turns through its critical section; a write excludes every other
// user of the process. Physical locks outlive the calls that took them: a
// background thread gives them up about 50 ms after the last user finished,
// and only then do a writer's changes reach the disk. A process that finds
// the change counter raised by another one rereads everything it cached.
//
// Errors: the file-system operations return -1, 0 or false and leave a
// platform error number as GetLastError: 1 rename across directories, 2 not
// found (or a directory not empty or the root), 3 path not found, 6 invalid
// handle, 13 the container is damaged, 32 the container lock could not be
// taken or the file is in use, 183 the directory exists. Usage errors raise
// EInOutError, a damaged or unusable container EdwCompoundFileError.
// Nothing read from the container is trusted: chains are bounded by the tile
// count, so cycles and links past the end end in errors.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/dwFileSystem.h"

namespace tdb {

constexpr uint32_t kCompoundMagic = 971273601u;  // 0x39E47581
constexpr int32_t kCompoundVersion = 1;
constexpr int32_t kCompoundTileSize = 8192;
constexpr int32_t kCompoundHeaderSize = 1024;  // header and lock area before the table
constexpr int32_t kCompoundEntrySize = 109;
constexpr int32_t kCompoundMaxName = 79;
constexpr int32_t kCompoundLockStart = 768;
constexpr int32_t kCompoundLockBytes = 10;
constexpr int32_t kCompoundLockAreaEnd = 1024;
constexpr int32_t kCompoundNoTile = -1;
constexpr int32_t kCompoundCleared = static_cast<int32_t>(0x80000000u);

enum TdwPhysicalLockType { pltNone, pltRead, pltWrite };

class TdwCompoundFileImpl;
class TdwVirtualDirectory;

// Slot flags of a cached tile.
constexpr uint32_t kSlotFree = 1;
constexpr uint32_t kSlotNoPlace = 2;  // waits for a tile until the file commits
constexpr uint32_t kSlotModified = 4;
constexpr uint32_t kSlotKept = 8;  // tile 0 of the master file

// One cached tile of an inner file.
struct TdwTileSlot {
  int32_t TileNo = kCompoundNoTile;
  int64_t StartPos = 0;  // file position of the tile's first byte
  uint32_t Flags = 0;
  std::vector<uint8_t> Data;
};

// One open inner file of a container, shared by every handle of the process.
class TdwVirtualFile {
 public:
  TdwVirtualFile(TdwCompoundFileImpl& Owner, TdwVirtualDirectory* Directory, int32_t DirIndex,
                 int32_t StartPageNo, int64_t Size);
  virtual ~TdwVirtualFile() = default;

  // Up to Count bytes at Pos, stopping at the size: the count copied.
  int32_t Read(int64_t Pos, void* Data, int32_t Count);
  // Writes at Pos; a Pos past the end first fills the gap with zeros.
  void Write(int64_t Pos, const void* Data, int32_t Count);
  // Cuts or extends the chain; new bytes read as zeros.
  void SetSize(int64_t NewSize);
  // Writes modified and waiting tiles and the entry; false when nothing changed.
  void Commit();
  // Forgets every cached tile and the chain (another process wrote).
  virtual void DropCache();
  bool HasChanges() const;

  TdwCompoundFileImpl& FCompoundFile;
  TdwVirtualDirectory* FDirectory;  // null for the master file and the root
  int32_t FDirIndex;
  int32_t FStartPageNo;
  int64_t FSize;
  int32_t FRefCount = 0;
  // A handle of this process opened it unshared: others of the process are
  // refused, as the operating system refuses them for its files.
  bool FUnshared = false;
  bool FCommitting = false;
  bool FIsDirectory = false;
  std::u16string FKey;  // upper-case path in the process's list

 protected:
  friend class TdwCompoundFileImpl;
  // The tile of index Index in the chain (loading the chain as needed), or
  // kCompoundNoTile beyond its end. Raises EdwCompoundFileError on damage.
  int32_t TileOfIndex(int32_t Index);
  // The caller overwrites the first Covered bytes at once: a tile covered
  // whole is not read, and a new tile is zeroed only past them.
  TdwTileSlot& SlotFor(int32_t Index, bool ForWrite, int32_t Covered = 0);
  // Drops slots of tile index >= FirstIndex, without writing them.
  void DropSlotsFrom(int32_t FirstIndex);

  int32_t FCommittedStart;  // start tile and size as the entry holds them
  int64_t FCommittedSize;
  std::vector<int32_t> FChain;  // tiles known so far, in order
  bool FChainComplete = false;
  TdwTileSlot* Cached(int32_t Index) const {
    return Index >= 0 && static_cast<size_t>(Index) < FSlots.size()
               ? FSlots[static_cast<size_t>(Index)].get()
               : nullptr;
  }
  TdwTileSlot& PutSlot(int32_t Index, std::unique_ptr<TdwTileSlot> Slot);
  void DropSlot(int32_t Index);
  // Marks the slot modified and notes its index once.
  void MarkDirty(int32_t Index, TdwTileSlot& Slot);
  // Forgets noted indexes whose slots are gone or clean.
  void KeepOnlyDirty();

  std::vector<std::unique_ptr<TdwTileSlot>> FSlots;  // by tile index; null where not cached
  size_t FSlotCount = 0;
  std::vector<int32_t> FDirty;  // tile indexes of the modified slots, each once
};

// An inner file read as 109-byte entries.
class TdwVirtualDirectory : public TdwVirtualFile {
 public:
  using TdwVirtualFile::TdwVirtualFile;
  struct Entry {
    std::string Name;  // 8-bit characters; empty for a free entry
    uint8_t Attr = 0;
    int64_t Size = 0;
    double Created = 0, Changed = 0;
    int32_t FirstTile = kCompoundNoTile;
  };
  int32_t EntryCount() { return static_cast<int32_t>(FSize / kCompoundEntrySize); }
  Entry ReadEntry(int32_t Index);
  void WriteEntry(int32_t Index, const Entry& E);
  // First entry from Start on matching Pattern (equal names without regard
  // to case, or any used entry for a pattern beginning with "*"); -1 if none.
  int32_t Find(const std::string& Pattern, int32_t Start = 0);
  // Takes the first free entry or appends one; its index.
  int32_t AddEntry(const std::string& Name, uint8_t Attr, int32_t FirstTile);
  void ClearEntry(int32_t Index);
};

// The master file: header and allocation table.
class TdwMasterFile : public TdwVirtualFile {
 public:
  using TdwVirtualFile::TdwVirtualFile;
  int32_t HeaderField(int32_t Offset);
  void SetHeaderField(int32_t Offset, int32_t Value);
  int32_t TileCount() { return HeaderField(12); }
  // Allocation-table entry of Tile (bounded by the tile count).
  int32_t Next(int32_t Tile);
  void SetNext(int32_t Tile, int32_t Value);
  // The tile holding position Pos of the chain starting at StartTileNo.
  int32_t CalcTileNo(int32_t StartTileNo, int64_t Pos);
  void DropCache() override;
};

// Called for each defect PerformCheck finds.
using TdwCompoundDefectHandler =
    std::function<void(const std::u16string& FilePath, const std::u16string& Msg)>;

// One container file open in this process; shared by its users.
class TdwCompoundFileImpl {
 public:
  TdwCompoundFileImpl(std::u16string FileName, bool ReadOnly, bool Exclusive);
  ~TdwCompoundFileImpl();

  // Raises EdwCompoundFileError "Cannot open file %s." / "Cannot lock file
  // %s." / "File %s is not a valid Compound file." / "Do not support Compound
  // file version %d (%s).".
  void Open();
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  int16_t AddClient();
  void RemoveClient(int16_t Client);
  bool BeginRead(int16_t Client);
  bool BeginWrite(int16_t Client);
  void EndRead(int16_t Client);
  void EndWrite(int16_t Client);
  // Gives up physical locks nobody needs; false when the section is busy.
  bool ReleaseIdleLocks(bool Wait);

  // Path helpers; paths are relative to the root, "\" or "/" separated.
  TdwVirtualDirectory* Root() { return FRootDir; }
  // The directory that Path names, or null (error 3).
  TdwVirtualDirectory* DirectoryOf(const std::vector<std::string>& Parts, size_t Count);
  TdwVirtualFile* OpenVirtual(TdwVirtualDirectory* Dir, int32_t Index, bool IsDir,
                              const std::u16string& Key);
  TdwVirtualFile* FindOpen(const std::u16string& Key);
  void DropVirtual(TdwVirtualFile* File);
  bool HasOpenFiles();

  // Allocation: n tiles after tile After (negative: the chain is empty); the
  // new tiles in order.
  std::vector<int32_t> Allocate(int32_t n, int32_t After);
  // Frees the chain from Tile on.
  void FreeChain(int32_t Tile);
  void ShrinkTail();
  void CommitAll();
  void Refresh();

  // Raw tile I/O on the container.
  void ReadTile(int32_t Tile, uint8_t* Data);
  void WriteTile(int32_t Tile, const uint8_t* Data);
  // Reads Count tiles that lie side by side from First on.
  void ReadTiles(int32_t First, int32_t Count, uint8_t* Data);
  // A slot with a tile's room, its bytes undefined; Recycle keeps given-back
  // slots for reuse, up to a bound.
  std::unique_ptr<TdwTileSlot> NewSlot();
  void Recycle(std::unique_ptr<TdwTileSlot> Slot);
  // Writes the slots' tiles, which lie side by side from the first one's
  // place on, in one call (tile 0 only alone); FileStart names the file in
  // the error.
  void WriteTiles(const std::vector<TdwTileSlot*>& Run, int32_t FileStart);

  std::u16string FFileName;
  int32_t FTileSize = kCompoundTileSize;
  int32_t FHandle = kInvalidHandle;
  TdwOSFileSystem FOS;
  TdwMasterFile* FMasterFile = nullptr;
  TdwVirtualDirectory* FRootDir = nullptr;
  std::vector<std::unique_ptr<TdwVirtualFile>> FVirtualFiles;
  std::vector<int32_t> FLocks;  // per client: read count low, write count high; -1 free
  int32_t FLockPosition = kCompoundLockStart;
  TdwPhysicalLockType FPhysicalLockType = pltNone;
  bool FReadOnly;
  bool FExclusive;
  std::u16string FDelimiter = u"\\";
  std::recursive_mutex FCriticalSection;
  int32_t FClients = 0;  // users sharing this open container
  std::vector<std::unique_ptr<TdwTileSlot>> FSpareSlots;

 private:
  int32_t TakePhysicalLock(bool Write);
  void GivePhysicalLock();
  void StartThread();
  void StopThread();

  std::thread FCompoundFileThread;
  std::mutex FThreadMutex;
  std::condition_variable FThreadWake;
  bool FThreadStop = false;
  std::u16string FThreadError;
};

// The file system over one container file, for one user.
class TdwCompoundFileIntf : public TdwFileSystem {
 public:
  explicit TdwCompoundFileIntf(std::u16string FileName, bool ReadOnly = false,
                               bool Exclusive = false);
  // Raises EdwCompoundFileError "Must close compound file before destroying
  // it." from Close's caller's view: call Close first.
  ~TdwCompoundFileIntf() override;

  // True when FileName cannot be opened; else whether it starts with the magic.
  static bool IsCompoundFile(const std::u16string& FileName);
  // Creates a new, empty container at FFileName (EdwCompoundFileError
  // "Cannot create file %s.").
  void NewFile();
  // Only while closed: "Compound file is already open." otherwise.
  void SetSharedAccess(bool Value);
  bool HasOpenFiles();
  bool IsOpen() const { return FCompoundFileImpl != nullptr; }
  const std::u16string& FileName() const { return FFileName; }

  bool BeginRead();
  bool BeginWrite();
  void EndRead();
  void EndWrite();

  void ExportFile(const std::u16string& FilePath, const std::u16string& Target);
  void ExportFiles(const std::u16string& Mask, const std::u16string& DirName, bool Recurse);
  // Checks the closed container; the number of defects.
  int32_t PerformCheck(const TdwCompoundDefectHandler& OnCompoundFileDefect);
  // Rewrites the container without free tiles, keeping the old one under
  // the name with ".bak" before the extension. Refused (EInOutError "Cannot
  // compress with open files.") while a file of it is open or anybody else,
  // in this process or another, has it open.
  void Compress();

  // Inspection.
  void GetPageData(int32_t PageNo, std::vector<uint8_t>& Data);
  int32_t GetFirstPageNo(const std::u16string& FilePath);
  int32_t GetFreeListPage();
  int32_t GetSuccessorPage(int32_t PageNo);
  int32_t GetFreePagesCount();
  int32_t GetTileCount();

  // TdwFileSystem
  std::u16string BaseDirectory() const override { return u"\\"; }
  int32_t GetPageSize() override { return kCompoundTileSize; }
  void SetPageSize(int32_t) override {}
  void SetLastError(int32_t ErrorCode) override { FLastError = ErrorCode; }
  // Joins an open container of the same name (shared access) or opens it.
  void Open() override;
  void Close() override;
  bool SupportsExclusiveFiles() override { return false; }
  // The last error of this object, reset to 0 by asking.
  int32_t GetLastError() override;
  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override;
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  int32_t FileReadV(int32_t Handle, int64_t Pos, const TdwReadSlice* Slices,
                    int32_t SliceCount) override;
  int32_t FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                     int32_t SliceCount) override;
  int64_t GetFileSize(int32_t Handle) override;
  // Cuts or extends the file (extended bytes read as zeros).
  void SetFileSize(int32_t Handle, int64_t Size) override;
  // Commits the container's changes and makes them durable.
  bool FlushFile(int32_t Handle) override;
  bool EndOfFile(int32_t Handle, int64_t Pos) override;
  void CloseFile(int32_t Handle) override;
  // The range is ignored: the whole container's read or write lock.
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  int32_t UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  bool CreateDir(const std::u16string& DirPath) override;
  bool RemoveDir(const std::u16string& DirPath) override;
  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TdwFindFileRec& F) override;
  bool FindNextFile(TdwFindFileRec& F) override;
  void FindFileClose(TdwFindFileRec& F) override;
  bool DeleteFile(const std::u16string& FileName) override;
  int32_t Clear() override { return 0; }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  std::u16string ExpandFileName(const std::u16string& FileName) override;
  TdwFileKey FileKey(const std::u16string& FileName, int32_t Handle = kInvalidHandle) override;
  bool ForcePath(const std::u16string& DirPath) override;

  bool FSharedAccess = true;

 private:
  TdwVirtualFile* FileOf(int32_t Handle);
  // A handle for File, or -1 (error 32) when the file is open unshared or
  // Unshared is asked while it is open.
  int32_t AddHandle(TdwVirtualFile* File, bool Unshared);
  void CheckOpen(bool ForWriting);
  template <class R, class F>
  R Locked(bool Write, R Failed, F Body);
  bool Fail(int32_t Error) {
    FLastError = Error;
    return false;
  }

  TdwCompoundFileImpl* FCompoundFileImpl = nullptr;
  int16_t FClientHdl = -1;
  bool FReadOnly;
  bool FExclusive;
  std::vector<TdwVirtualFile*> FFileHandles;  // handle = position + 32
  std::u16string FDelimiter = u"\\";
  int32_t FLastError = 0;
  int32_t FPageSize = kCompoundTileSize;
  std::u16string FFileName;
};

}  // namespace tdb
