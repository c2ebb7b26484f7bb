#pragma once
// The B+ data file: a level-6 table's records as the entries of a B+ tree
// ordered by record id, so that a record can be deleted without moving
// another and a record's number is its record id.
//
// Layout (all integers little-endian; P is the page size, held by the tree
// header):
//   0     magic 20012002
//   4     table level (always 6)
//   6     next record id
//   10    encryption method byte (as in the heap file's level 5-6 header)
//   11    the 22-byte B+ tree header (page count, height, root, free list,
//         page size, item count)
//   33    the 4502-byte index-name region of the heap file's level 5-6 header
//   4535  length D of the definition area, then the definition area as the
//         heap file keeps it (the stream enciphered as one block, padded)
// Design choices this format leaves open, made so that another program can
// find everything from the bytes above:
// - A header longer than page 0: the header fills pages 0..K-1, K = (4539 +
//   D) / P; D is padded so that the header ends on a page boundary. The tree
//   header's page count includes those pages and the tree never uses them
//   (its pages begin at K); a link into them is damage.
// - The cipher: the first four bytes of an entry (the record id, which the
//   tree sorts by) stay plain; the remaining RecordSize - 4 bytes are
//   enciphered as one block with the table's cipher, as a heap record slot is.
// - Page size: 4096 while a record fits a quarter of such a page beside a
//   separator's child number (records up to 1016 bytes); larger records take
//   the smallest power of two up to 65536 that holds them. A table whose
//   record needs more is given a heap data file (TdbUsesBPlusDataFile).
// - Record ids are unique and positive: an insert or write that would store a
//   second entry under one id, or an id below 1, is refused.
// The file on disk is the tree's page count long; longer files are read.
//
// Errors as TTdbDataFile (TdbDataFile.h). Open raises ETdbEngine 124 when the
// first word is not 20012002 (the caller tries the other kind), 134 for a
// level other than 6, a page size or tree header that cannot be right, or a
// definition whose first column is no RecordId; 2 for a file that ends
// before its header or tree pages; 38 for a cipher that cannot be set up.
// A damaged tree page found later makes the operation fail with -2 (reads,
// moves) or -3 (changes); no walk follows a link outside the tree's pages or
// runs longer than the page count allows.
//
// Thread safety: none; the table calls it under its table locks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/TdbDataFile.h"

namespace tdb {

class TTdbBPlusTree;

constexpr uint32_t kTdbBPlusDataFileMagic = 20012002;
constexpr int32_t kTdbBPlusTreeHeaderOffset = 11;
constexpr int32_t kTdbBPlusIndexNamesOffset = 33;
constexpr int32_t kTdbBPlusDefinitionLengthOffset = 4535;
constexpr int32_t kTdbBPlusDefinitionOffset = 4539;
constexpr int32_t kTdbBPlusMaxPageSize = 65536;

// Page size a B+ data file with records of RecordSize bytes gets, or 0 when
// no page size holds them.
int32_t TdbBPlusPageSizeFor(int32_t RecordSize);
// Whether a new table of Level with the columns ColumnDefs is kept in a B+
// data file: level 6, a 4-byte RecordId named "_XXX" (in any case) as the
// first column, and a record a page can hold.
bool TdbUsesBPlusDataFile(int16_t Level, const TTdbColumnDefs& ColumnDefs);

// Whether the file's first word is a B+ data file's magic number (false
// when it cannot be read).
bool IsBPlusDataFile(TdwFileSystem& FileSystem, const std::u16string& FileName);

class TTdbBPlusDataFile : public TTdbDataFile {
 public:
  TTdbBPlusDataFile(TTdbLastErrorRecord* Services, TdwFileSystem* FileSystem,
                    std::u16string FileName, int16_t ClientHdl = 1);
  ~TTdbBPlusDataFile() override;

  bool CanDelete() const override { return true; }
  // Page size x the tree's page count.
  int64_t StorageSize() const override;
  // The tree's item count.
  int32_t RecordCount() const override;
  int64_t IndexNamesOffset() const override { return kTdbBPlusIndexNamesOffset; }
  int32_t IndexNamesLength() const override { return kTdbL5IndexNamesLength; }
  // None: 0.
  int64_t RecordCountOffset() const override { return 0; }
  int64_t NextRecordIdOffset() const override { return 6; }
  // Pages 0..HeaderPages()-1 hold the header.
  int32_t HeaderPages() const { return FHeaderPages; }
  TTdbBPlusTree& Tree() { return *FTree; }

  // Reads and validates header and tree header (errors above), sets the
  // cryptor's method and initialises it and fills the lists as the heap file
  // does.
  int16_t Open(bool ReadOnly, bool Exclusive, TdwCryptor* Cryptor, int32_t& Capacity,
               std::u16string& CollationName, TTdbUserTypes& Types, TTdbColumnDefs& ColumnDefs,
               TTdbCheckDefs& CheckDefs, TTdbKeyDefs& KeyDefs,
               TTdbForeignKeyDefs& ForeignKeyDefs) override;
  void Close() override;
  // Empties the tree; the header pages stay.
  int16_t Clear() override;
  // Writes the pending changes and cuts the file to the tree's pages.
  int16_t Flush() override;
  void Undo() override;
  // Forgets the cached pages, so that another session's changes show.
  void Invalidate() override;
  bool CanAppend() const override;
  // Record ids of the first, last, next (the smallest above RecNo) and
  // previous (the largest below RecNo) record; -19 when there is none, -2
  // when a damaged page stops the search. RecNo need not be a record's id.
  int32_t GetFirstRecordNo() const override;
  int32_t GetNextRecordNo(int32_t RecNo) const override;
  int32_t GetPrevRecordNo(int32_t RecNo) const override;
  int32_t GetLastRecordNo() const override;
  // The record whose id is RecNo, deciphered: 0, -19 when there is none, -2.
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override;
  // Replaces record RecNo by Buffer (left unchanged), which moves it when its
  // record id differs: 0; -19 no record RecNo; -30 another record has the new
  // id; -3 an id below 1 or a failed write.
  int16_t WriteRecord(int32_t RecNo, uint8_t* Buffer) override;
  // Stores the record under its record id and returns that id; -30 when a
  // record with it exists, -3 for an id below 1 or a failed write.
  int32_t InsertRecord(uint8_t* RecBuffer) override;
  // Removes record RecNo: 0, -19 when there is none, -3.
  int16_t DeleteRecord(int32_t RecNo) override;
  void ReadIndexNames() override;
  int16_t WriteIndexNames() override;
  void DeleteIndexName(int32_t IndexNo) override;

  // Structure check for tools: walks the tree in key order and the chain of
  // next-leaf links from the first leaf, each bounded by the page count.
  // Empty when both agree with each other and with the item count, the
  // entries ascend strictly and every id is positive; otherwise what is
  // wrong.
  std::u16string CheckTree();

 private:
  // NewFile (TTdbDataFile) through this: creates the file with an empty tree and flushes it.
  // Returns 0 or minus the reason: 117 a level other than 6, a first column that is no RecordId
  // ("First column must be a record id"), a record no page can hold, or a
  // cipher level 6 cannot hold; 186 an unusable password; 59, 134, 72, 3
  // and 35 as the heap file. A file that fails while written is deleted.
  int16_t DoNewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                    const std::u16string& CollationName, const TTdbUserTypes& Types,
                    const TTdbColumnDefs& ColumnDefs, const TTdbCheckDefs& CheckDefs,
                    const TTdbKeyDefs& KeyDefs, const TTdbForeignKeyDefs& ForeignKeyDefs,
                    bool& Created) override;
  bool Ciphered() const;
  // The entry of id RecNo into FTempItem: true when it exists.
  bool FindEntry(int32_t RecNo) const;
  // Buffer enciphered for the tree, in FCipherBuffer.
  const uint8_t* ToEntry(const uint8_t* Buffer);
  int32_t IdOf(const uint8_t* Item) const;

  std::unique_ptr<TTdbBPlusTree> FTree;
  mutable std::vector<uint8_t> FTempItem;  // a record-sized entry buffer
  // The id of the whole entry FTempItem holds (0: none), so that reading the
  // record a move just found costs no second search. Any change forgets it.
  mutable int32_t FTempId = 0;
  std::vector<uint8_t> FCipherBuffer;
  int32_t FPageSize = 0;
  int32_t FHeaderPages = 1;
  std::u16string FRecordIdName;
};

}  // namespace tdb
