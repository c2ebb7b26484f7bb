#pragma once
// The page journal of a table ("<data file>-journal").
//
// TTdbPageJournal is the file system the table's data, index, memo and blob
// files are reached through. It passes every call on; while a transaction
// runs it first copies the bytes each write or cut is about to replace into
// the journal and makes that copy durable. A transaction whose process died
// while its pages were being written is so put back, page for page, to the
// state it began with, whatever part of the pages reached the disk.
//
// Journal layout: "TdbJrnl1", then entries: name length (UTF-16 units, 4),
// name, offset (8), file size before (8), count (4), the bytes, checksum (4)
// over the entry. The name is the file's full name as the real file system
// expands it; every file a table journals lies in the folder of its journal.
// A torn last entry is ignored: its write had not begun.
//
// Thread safety: one object is used by one thread at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine/storage/dwFileSystem.h"

namespace tdb {

class TTdbPageJournal : public TdwForwardingFileSystem {
 public:
  static constexpr char kMagic[9] = "TdbJrnl1";
  // Recover refuses a journal with more entries or files than these: no
  // transaction of a table writes that many, and its index stays small.
  static constexpr size_t kMaxEntries = size_t{1} << 22;
  static constexpr size_t kMaxFiles = 1024;

  explicit TTdbPageJournal(TdwFileSystem& Real) : TdwForwardingFileSystem(Real) {}
  // A journal still active here (its End failed) is left for recovery.
  ~TTdbPageJournal() override;

  static std::u16string NameFor(const std::u16string& DataFileName) {
    return DataFileName + u"-journal";
  }

  // Starts journalling into a new journal, held unshared until End. A
  // durable journal makes each copy durable before the write it precedes,
  // so that a power cut finds it; any journal survives its process's death.
  bool Begin(const std::u16string& Name, bool Durable = true);
  // Journals from the next write or cut on: Begin then happens on demand, so
  // that holding the right to write costs nothing until a page is written.
  // A write that cannot begin the journal fails.
  void Arm(const std::u16string& Name, bool Durable);
  bool Armed() const { return FArmed; }
  bool Active() const { return IsValidHandle(FHandle) && !FIdle; }
  bool Durable() const { return FDurable; }
  // Called before every write or cut of the table's files while journalling;
  // a false result fails that write. The table writes out the log entries
  // that undo the pages about to be written.
  void SetBeforeWrite(std::function<bool()> BeforeWrite) { FBeforeWrite = std::move(BeforeWrite); }
  // Makes what was written to the table's files durable. Files nothing was
  // written to since their last sync are left alone: a table that was only
  // read costs no sync.
  bool SyncAll();
  // Ends journalling: from now on a crash keeps the pages written. The
  // journal is first made void on disk (durably, for a durable one) while it
  // is still held, so that no other process can take it for a dead writer's
  // between its close and its deletion, then closed and deleted. False when
  // it could not be made void: it then stays held and active, and must
  // neither be given up nor left behind as valid (see RollBack).
  bool End() { return End(false); }
  // As End; with KeepOpen the journal is only cut back to its header, which
  // undoes nothing, and stays held for the next Begin: for a table nobody
  // else opens, so that each change costs no creating and deleting.
  bool End(bool KeepOpen);
  // Puts the files back to what they held when the journal began, ends it
  // and deletes it; the caller drops what it cached of them. As Recover.
  int RollBack();

  // Puts the files back that a journal left by a dead process names and
  // deletes it: 1 when there was one (its transaction is then gone from the
  // files, also when none of its pages had been written), 0 when there is
  // none or its writer still holds it, -1 when a file could not be put back
  // or the journal is damaged. A damaged journal is left in place and nothing
  // of it is applied: an entry that names a file outside the journal's
  // folder (or the journal itself), an entry whose checksum holds but whose
  // offset or size cannot be, a size before that the journal's bytes cannot
  // fill, too many entries or files. A torn last entry is no damage.
  static int Recover(TdwFileSystem& Real, const std::u16string& Name);
  // One journal entry as it is written: Name's length and units, Offset,
  // SizeBefore, the byte count, Bytes and the checksum over all of it.
  static std::string LayOutEntry(const std::u16string& Name, int64_t Offset, int64_t SizeBefore,
                                 const std::string& Bytes);

  // The real file system is opened and closed by its owner.
  void Open() override {}
  void Close() override {}
  int32_t CreateFile(const std::u16string& FilePath) override {
    return Track(FReal.CreateFile(FilePath), FilePath);
  }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    // The real file system's own setting holds: it is shared by the tables
    // of every thread, so the wrapper never writes to it.
    return Track(FReal.OpenFile(FilePath, Mode), FilePath);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  int32_t FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                     int32_t SliceCount) override;
  void SetFileSize(int32_t Handle, int64_t Size) override;
  void CloseFile(int32_t Handle) override {
    FNames.erase(Handle);
    FUnsynced.erase(Handle);
    FReal.CloseFile(Handle);
  }

 private:
  bool Journalling() const { return FArmed || Active(); }
  bool BeforeWrite() {
    if (FArmed && !Active() && !Begin(FName, FDurable)) return false;
    return !FBeforeWrite || FBeforeWrite();
  }
  int32_t Track(int32_t Handle, const std::u16string& FilePath) {
    if (IsValidHandle(Handle)) FNames[Handle] = FReal.ExpandFileName(FilePath);
    return Handle;
  }
  bool Keep(int32_t Handle, int64_t Pos, int32_t Count);
  bool Save(int32_t Handle, const std::u16string& Name, int64_t Pos, int32_t Count);

  static constexpr int64_t kBlock = 4096;
  struct TFile {
    int64_t SizeAtStart = 0;
    std::set<int64_t> Saved;  // blocks already journalled
  };
  std::map<std::u16string, TFile> FFiles;    // files touched by the transaction
  std::map<int32_t, std::u16string> FNames;  // handles of the table's files
  std::set<int32_t> FUnsynced;               // handles written to since their last sync
  std::u16string FName;
  int32_t FHandle = kInvalidHandle;
  bool FDurable = true;
  bool FArmed = false;
  bool FIdle = false;  // held open after End(true), journalling nothing
  int64_t FPos = 0;
  std::function<bool()> FBeforeWrite;
};

}  // namespace tdb
