#pragma once
// The heap data file: the records of a table as an array of fixed-size slots
// after the header, numbered 1..RecordCount by position.
//
// Records are appended at the end and deleted by dropping the last slot, so
// the file is always exactly RecordCount slots long after its header and
// numbers stay dense: deleting record n moves the last record into slot n
// first (the table's job; DeleteRecord only drops the last slot). A stable
// identity is the RecordId column.
//
// Each record slot is enciphered as one unit with the table's cipher; the
// caller's buffers always hold plain records. The count is written to the
// header after every change, so that other sessions can read it without
// reopening; nothing reaches the disk before Flush.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/TdbDataFile.h"

namespace tdb {

// Status of navigation past either end.
constexpr int16_t kTdbRecordNotFound = -19;

class TTdbHeapDataFile : public TTdbDataFile {
 public:
  using TTdbDataFile::TTdbDataFile;
  ~TTdbHeapDataFile() override;

  bool CanDelete() const override { return false; }
  int64_t StorageSize() const override;
  int32_t RecordCount() const override { return FFileSize; }
  int64_t NextRecordIdOffset() const override;
  // Offset of the first record slot.
  int64_t FileOffset() const { return FFileOffset; }

  // Reads and validates the header (see TdbDataFile.h for the errors), sets
  // the cryptor's method and initialises it, fills the given lists, Capacity
  // and CollationName, and keeps level, record size, count, index names and
  // the offset of the first record. A stored count larger than the complete
  // slots in the file is lowered to them; it is written back only when the
  // file is opened Exclusive and not ReadOnly (else the next change, made
  // under the table's write lock, saves it). Returns 0 or raises ETdbEngine.
  int16_t Open(bool ReadOnly, bool Exclusive, TdwCryptor* Cryptor, int32_t& Capacity,
               std::u16string& CollationName, TTdbUserTypes& Types, TTdbColumnDefs& ColumnDefs,
               TTdbCheckDefs& CheckDefs, TTdbKeyDefs& KeyDefs,
               TTdbForeignKeyDefs& ForeignKeyDefs) override;
  void Close() override;
  // Writes back a count lowered at open that no change has saved yet; the
  // table calls it at close while it holds the table alone.
  int16_t Truncate() override;
  // Count 0; the storage shrinks to the pages of the header.
  int16_t Clear() override;
  // Drops the cached pages and reads the count from the header again,
  // lowered to the complete slots in the file (nothing is written). Raises
  // ETdbEngine 2 (unreadable) or 134 (a negative count).
  void Invalidate() override;
  bool CanAppend() const override { return FFileSize < 2147483647; }
  // 1, or -19 when empty.
  int32_t GetFirstRecordNo() const override;
  int32_t GetNextRecordNo(int32_t RecNo) const override;
  int32_t GetPrevRecordNo(int32_t RecNo) const override;
  int32_t GetLastRecordNo() const override;
  // Reads slot RecNo (not checked against the count) into Buffer
  // (RecordSize bytes) and deciphers it. -2 when the slot lies beyond the
  // file or cannot be read.
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override;
  // Writes Buffer (left unchanged) enciphered into slot RecNo; -3 for RecNo
  // below 1 or a failed write. Slots beyond the end start zero-filled.
  int16_t WriteRecord(int32_t RecNo, uint8_t* Buffer) override;
  // Appends: the new record number, or a negative status.
  int32_t InsertRecord(uint8_t* RecBuffer) override;
  // Drops the last slot, whatever RecNo is.
  int16_t DeleteRecord(int32_t RecNo) override;
  // Raises ETdbEngine 2 or 134 (a damaged region, or a name that is no bare
  // file name: CheckStoredIndexName).
  void ReadIndexNames() override;
  // -117 when the names do not fit the level's region (count or length),
  // -3 when the region cannot be written.
  int16_t WriteIndexNames() override;
  // Removes entry IndexNo (1-based) from IndexNames only.
  void DeleteIndexName(int32_t IndexNo) override;

  // The 16-byte range records of a level 2-4 table, in column order, as read
  // (the column definitions carry them too, and NewFile writes those).
  const std::vector<std::array<uint8_t, 16>>& RangeRecords() const { return FBerList; }
  // The stored record-id options byte (levels 5-6) and the record-id index
  // vector (levels 2-4), kept as read.
  uint8_t RecordIdOptions() const { return FRecordIdOptions; }

 private:
  // Writes the count and fits the storage to the slots in use; -3 when the
  // pages they need do not fit a storage's 32-bit page count.
  int16_t SaveCount();
  // Complete record slots in a file of FileSize bytes.
  int32_t SlotsIn(int64_t FileSize) const;
  int64_t CountOffset() const;
  // NewFile (TTdbDataFile) through this: creates the file with a header for Level (2..6) and record
  // count 0 and flushes it, so that the file on disk is complete. The cryptor (null: no protection)
  // holds method and key and is initialised here; a RecordId column's start value becomes the next
  // record id, and the index names set beforehand are listed. Returns 0 or minus the reason: 117 a
  // cipher or a part of the definition the level cannot hold (keys, checks and foreign keys below
  // level 4, default values and type codes the old entries cannot store, range records a column
  // does not carry), 186 an unusable password, 59 more than 1000 columns or 32767 bytes, 134 no
  // columns or a level outside 2..6, 72 the file exists, 3 it cannot be written, 35 this object has
  // a file open (which stays open and untouched). A file that fails while being written is deleted;
  // an existing one is never touched.
  int16_t DoNewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                    const std::u16string& CollationName, const TTdbUserTypes& Types,
                    const TTdbColumnDefs& ColumnDefs, const TTdbCheckDefs& CheckDefs,
                    const TTdbKeyDefs& KeyDefs, const TTdbForeignKeyDefs& ForeignKeyDefs,
                    bool& Created) override;

  int32_t FFileSize = 0;    // record count
  int64_t FFileOffset = 0;  // first record slot
  std::vector<std::array<uint8_t, 16>> FBerList;
  std::array<uint8_t, 50> FRecordIdVector{};
  uint8_t FRecordIdOptions = 0;
  bool FHasNextRecordIdField = false;
  bool FCountLowered = false;          // lowered at open, not yet written back
  std::vector<uint8_t> FCipherBuffer;  // a record on its way to the file
};

}  // namespace tdb
