#pragma once
// The data file of a table: a header that identifies the file and its table
// level, says how the table is protected, counts the records, names the
// table's index files and holds the table's whole definition, followed by the
// records as fixed-size slots.
//
// TTdbDataFile is the abstract base of the data-file kinds; the heap file
// (TdbHeapDataFile.h) is the kind every table uses. The file is one flat byte
// sequence reached through the page manager; the header and the records
// ignore page boundaries.
//
// Layout by level (all integers little-endian):
//   levels 2-4  a header read and written strictly in sequence (ANSI texts,
//               46/54-byte or variable column entries); records follow it
//               without padding;
//   levels 5-6  a fixed header of 4529 bytes, then the definition as one
//               enciphered UTF-16 stream padded so that the records begin on
//               a multiple of 8192.
// The record count is never enciphered: ReadTableRecordCount reads it without
// a password.
//
// Errors: operations that return int16_t give 0 (or a positive result) or
// minus an engine reason and record the failure in the session's last-error
// record when one was given; Open and the header reads raise ETdbEngine:
//   2   the file cannot be read (also: it ends inside the header),
//   3   it cannot be written,
//   37  it does not exist, 115 it cannot be opened as asked,
//   38  wrong password or key, damaged signature,
//   72  it already exists (NewFile),
//   117 the level cannot hold the cipher or a feature of the definition,
//   124 no magic number (level 1 or not a table file),
//   134 level above 6 or an inconsistent header,
//   186 a password the cipher cannot use.
// Whatever a file holds, opening it ends in one of these errors: every length,
// count and offset read from it is checked against the file's size and the
// format's limits before it is used.
//
// Thread safety: none of its own. The table calls a data file only under its
// table locks, one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tdb {

class TdwCryptor;
class TdwFileSystem;
class TTdbClientStorage;
class TTdbStoragePageSite;
class TTdbLastErrorRecord;
class TTdbColumnDefs;

constexpr uint32_t kTdbDataFileMagic = 0xFF57AA64;
constexpr int16_t kTdbMinDataFileLevel = 2;
constexpr int16_t kTdbMaxDataFileLevel = 6;
constexpr int32_t kTdbMaxColumns = 1000;
constexpr int32_t kTdbMaxRecordSize = 32767;
constexpr int32_t kTdbDefaultCapacity = 10000000;  // levels 2 and 3 store none
constexpr int32_t kTdbMaxIndexNameLength = 44;
// Page size a new data file is created with.
constexpr int32_t kTdbDataFilePageSize = 4096;
// Fixed offsets of the level 5 and 6 header.
constexpr int32_t kTdbL5MethodOffset = 6;
constexpr int32_t kTdbL5CountOffset = 7;
constexpr int32_t kTdbL5NextRecordIdOffset = 15;
constexpr int32_t kTdbL5IndexNamesOffset = 23;
constexpr int32_t kTdbL5IndexNamesLength = 4502;
constexpr int32_t kTdbL5DefinitionLengthOffset = 4525;
constexpr int32_t kTdbL5DefinitionOffset = 4529;

// Length of the definition area of a level 5-6 header for a definition
// stream of StreamLength bytes: padded so that the records begin on a multiple
// of 8192 with more than 8 KB and at most 16 KB of room after the stream.
inline int64_t TdbDefinitionAreaLength(int64_t StreamLength) {
  return 8192 * ((kTdbL5DefinitionOffset + StreamLength + 16384) / 8192) - kTdbL5DefinitionOffset;
}

// Maximum number of index names a level can list (15 at levels 2-3, 50 above).
int32_t MaxIndexNames(int16_t Level);

// Every index file lies beside its data file, so a name the index-name region
// of a table of level Level lists must be a bare file name there, the same on
// every system that shares the folder. The fault of Name, or null when it is
// none: a path separator ("/" or "\"), a drive or stream colon, "..", a
// character no file name may hold (controls, < > " | ? *), or, at levels 1-3
// where the name is the file's whole name, a device name (CON, NUL, COM1,
// ...). An empty name (an unused entry) has none.
const char16_t* StoredIndexNameFault(const std::u16string& Name, int16_t Level);
// Raises ETdbEngine 134 (a damaged header) whose message names the data file
// FileName, the index name and its fault, when Name has one.
void CheckStoredIndexName(const std::u16string& Name, int16_t Level,
                          const std::u16string& FileName);

// A check constraint.
struct TTdbCheckDef {
  std::u16string Name;
  std::u16string Condition;
  bool operator==(const TTdbCheckDef&) const = default;
};
using TTdbCheckDefs = std::vector<TTdbCheckDef>;

// A candidate key; Columns is the comma-separated column list.
struct TTdbKeyDef {
  bool Primary = false;
  std::u16string Name;
  std::u16string Columns;
  bool operator==(const TTdbKeyDef&) const = default;
};
using TTdbKeyDefs = std::vector<TTdbKeyDef>;

enum TTdbIntegrityAction : uint8_t {
  tiaReject = 0,
  tiaSetNull = 1,
  tiaSetDefault = 2,
  tiaCascade = 3
};

// A foreign key; column lists are comma-separated. Actions are kept as
// stored, so that values this engine does not know survive a rewrite.
struct TTdbForeignKeyDef {
  std::u16string Name;
  std::u16string Columns;
  std::u16string ParentTable;
  std::u16string ParentColumns;
  uint8_t UpdateAction = tiaReject;
  uint8_t DeleteAction = tiaReject;
  bool operator==(const TTdbForeignKeyDef&) const = default;
};
using TTdbForeignKeyDefs = std::vector<TTdbForeignKeyDef>;

// A user-defined type listed by a level-6 definition.
struct TTdbUserType {
  std::u16string Name;
  int16_t TypeCode = 0;
  int16_t SuperTypeCode = 0;
  bool operator==(const TTdbUserType&) const = default;
};
using TTdbUserTypes = std::vector<TTdbUserType>;

// The level and record count of a data file, read from the first bytes of
// the file without a password and without the page manager. The file is
// opened read-only and shared and closed again. Returns 0, or minus the
// reason: 37 missing or not openable, 2 too short, 124 no magic number, 134
// a level above 6 (also below 2).
int16_t ReadTableRecordCount(TdwFileSystem& FileSystem, const std::u16string& FileName,
                             int16_t& Level, int32_t& RecordCount);

// Base of the data-file kinds.
//
// Lifecycle: constructed closed (level -1) -> Open or NewFile -> records and
// header fields -> Close. A failed Open leaves the object to be closed by its
// owner; a failed NewFile deletes the half-written file.
class TTdbDataFile {
 public:
  // FileSystem is not owned and must outlive the object; Services (may be
  // null) receives the failures the operations report. ClientHdl is the
  // session handle the page manager files changes under.
  TTdbDataFile(TTdbLastErrorRecord* Services, TdwFileSystem* FileSystem, std::u16string FileName,
               int16_t ClientHdl = 1);
  virtual ~TTdbDataFile();
  TTdbDataFile(const TTdbDataFile&) = delete;
  TTdbDataFile& operator=(const TTdbDataFile&) = delete;

  // Table level, -1 while closed.
  int16_t Version() const { return FLevel; }
  const std::u16string& FileName() const { return FFileName; }
  uint16_t RecordSize() const { return FRecordSize; }
  // Byte position of the RecordId column in a record (-1 when none).
  int64_t RecordIdPosition() const { return FRecordIdPosition; }
  // Index names read from the header, or to be written by WriteIndexNames.
  std::vector<std::u16string>& IndexNames() { return FIndexNames; }
  const std::vector<std::u16string>& IndexNames() const { return FIndexNames; }
  TTdbClientStorage& Storage() { return *FStorage; }

  virtual bool CanDelete() const = 0;
  virtual bool IsOpen() const;
  virtual int64_t StorageSize() const = 0;
  virtual int32_t RecordCount() const = 0;

  // Layout of the in-place fields for the file's level.
  virtual int64_t IndexNamesOffset() const;
  virtual int32_t IndexNamesLength() const;
  virtual int64_t RecordCountOffset() const;
  // -1 at levels 2-4 for a table without a RecordId column (no such field).
  virtual int64_t NextRecordIdOffset() const = 0;

  // See TTdbHeapDataFile.
  virtual int16_t Open(bool ReadOnly, bool Exclusive, TdwCryptor* Cryptor, int32_t& Capacity,
                       std::u16string& CollationName, TTdbUserTypes& Types,
                       TTdbColumnDefs& ColumnDefs, TTdbCheckDefs& CheckDefs, TTdbKeyDefs& KeyDefs,
                       TTdbForeignKeyDefs& ForeignKeyDefs) = 0;
  // Creates the file of the kind; a failure deletes what this call created.
  int16_t NewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                  const std::u16string& CollationName, const TTdbUserTypes& Types,
                  const TTdbColumnDefs& ColumnDefs, const TTdbCheckDefs& CheckDefs,
                  const TTdbKeyDefs& KeyDefs, const TTdbForeignKeyDefs& ForeignKeyDefs);
  // Frees the header lists and the page cursor and closes the storage
  // (unflushed changes are lost).
  virtual void Close();
  virtual int16_t Clear() = 0;
  // Nothing to do; 0.
  virtual int16_t Truncate();
  // Writes the pending changes; -3 when the storage cannot write them.
  virtual int16_t Flush();
  // Forgets the pending changes.
  virtual void Undo();
  virtual void Invalidate() = 0;
  // Reopens the file handle so that size and time become visible to other machines.
  virtual void UpdateDir();
  virtual bool CanAppend() const = 0;
  virtual int32_t GetFirstRecordNo() const = 0;
  virtual int32_t GetNextRecordNo(int32_t RecNo) const = 0;
  virtual int32_t GetPrevRecordNo(int32_t RecNo) const = 0;
  virtual int32_t GetLastRecordNo() const = 0;
  virtual int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) = 0;
  virtual int16_t WriteRecord(int32_t RecNo, uint8_t* Buffer) = 0;
  virtual int32_t InsertRecord(uint8_t* RecBuffer) = 0;
  virtual int16_t DeleteRecord(int32_t RecNo) = 0;
  virtual void ReadIndexNames() = 0;
  virtual int16_t WriteIndexNames() = 0;
  virtual void DeleteIndexName(int32_t IndexNo) = 0;

  // Reads the next-record-id field, writes it + 1 and returns the value read.
  int32_t ObtainNewRecordId();
  // Gives back the last number handed out: when the field holds RecordId + 1,
  // RecordId is written back; otherwise nothing happens.
  void RevokeRecordId(int32_t RecordId);
  // The start value a following NewFile writes (a RecordId column's start
  // value takes precedence).
  void SetNextRecordId(int32_t RecordId) { FNextRecordId = RecordId; }
  // The field in the file (0 when the level keeps none). Raises ETdbEngine 2.
  int32_t ReadNextRecordId();
  // Raises ETdbEngine 3 when the field cannot be written.
  void WriteNextRecordId(int32_t RecordId);

 protected:
  // Byte ranges of the file through the page cursors. ReadBytes raises
  // ETdbEngine 2 when the range lies beyond the storage or the storage fails;
  // WriteBytes raises ETdbEngine 3 and extends the storage with zero pages.
  void ReadBytes(int64_t Offset, void* Dest, int64_t Count);
  void WriteBytes(int64_t Offset, const void* Source, int64_t Count);
  void ReadHeaderBytes(int64_t Offset, void* Dest, int64_t Count);
  void WriteHeaderBytes(int64_t Offset, const void* Source, int64_t Count);
  // Records Reason (with the file name) in the services and returns -Reason.
  // The kind's creation; Created is set once the file exists.
  virtual int16_t DoNewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                            const std::u16string& CollationName, const TTdbUserTypes& Types,
                            const TTdbColumnDefs& ColumnDefs, const TTdbCheckDefs& CheckDefs,
                            const TTdbKeyDefs& KeyDefs, const TTdbForeignKeyDefs& ForeignKeyDefs,
                            bool& Created) = 0;
  // Creates the file, which must not exist (72; 3 when it cannot be made),
  // and a new storage of PageSize over it; Created is set once the file exists.
  void CreateStorage(int32_t PageSize, bool& Created);
  int16_t Report(int16_t Reason);
  int16_t Report(int16_t Reason, const std::u16string& Argument);
  int16_t ReportArgs(int16_t Reason, const std::vector<std::u16string>& Arguments);
  [[noreturn]] void Raise(int16_t Reason);

  TTdbLastErrorRecord* FServices;  // not owned
  TdwFileSystem* FFileSystem;      // not owned
  std::u16string FFileName;
  int16_t FLevel = -1;
  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbStoragePageSite> FPage;        // records
  std::unique_ptr<TTdbStoragePageSite> FHeaderPage;  // header fields
  TdwCryptor* FCryptor = nullptr;                    // not owned
  std::vector<std::u16string> FIndexNames;
  int32_t FNextRecordId = 1;
  uint16_t FRecordSize = 0;
  int64_t FRecordIdPosition = -1;
  bool FReadOnly = false;

 private:
  void Transfer(TTdbStoragePageSite& Site, int64_t Offset, uint8_t* Data, int64_t Count,
                bool Write);
};

}  // namespace tdb
